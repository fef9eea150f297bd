// Per-stream pacers of the diagnostics streams: they hold frames to the
// minimum interval of the stream's descriptor.
//
// ReceivePacer sits between a stream's receive task and the feature
// receiver: a frame is handed over no sooner than one interval after the
// previous one was accepted (an early frame waits; it is not refused).
// ProducerPacer lets one send at a time go out, one interval after the
// previous send completed.
//
// Both refuse (ErrState) once their context ended, when the clock reads
// earlier than a reading they already took, or when `live` says the stream
// is gone. A timed wait that wakes before the clock has reached its target
// simply waits again: an early wake-up is never a pacing error.
//
// Threads: a ReceivePacer is driven by its stream's receiver thread, a
// ProducerPacer by the caller's thread that collects; Close may come from
// any thread and wakes a wait. `live` runs on the waiting thread.
#ifndef KESTRY_INTERNAL_PEERSESSION_PACER_H_
#define KESTRY_INTERNAL_PEERSESSION_PACER_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"

namespace kestry::peersession {

using PacerTime = std::chrono::steady_clock::time_point;
using PacerClock = std::function<PacerTime()>;
// Whether the stream is still live at the given time.
using LiveFunc = std::function<bool(PacerTime)>;

class ReceivePacer {
 public:
  // `parent` absent: a context that never ends. `clock` absent: the steady
  // clock. A negative interval counts as 0.
  ReceivePacer(const base::ContextPtr& parent, PacerClock clock,
               std::chrono::milliseconds interval);
  ~ReceivePacer();
  ReceivePacer(const ReceivePacer&) = delete;
  ReceivePacer& operator=(const ReceivePacer&) = delete;

  // Waits for the stream's turn, then runs `receive` (whose error passes
  // through unchanged, leaving the pacing as it was). The lock is held for
  // the whole call, the wait and the callback included.
  base::Error Receive(const LiveFunc& live, const std::function<base::Error()>& receive);
  void Close();

 private:
  base::Mutex mu_;
  const PacerClock clock_;
  const std::chrono::milliseconds interval_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::optional<PacerTime> ready_at_ GUARDED_BY(mu_);
  std::optional<PacerTime> last_observed_ GUARDED_BY(mu_);
};

class ProducerPacer {
 public:
  ProducerPacer(const base::ContextPtr& parent, PacerClock clock,
                std::chrono::milliseconds interval);
  ~ProducerPacer();
  ProducerPacer(const ProducerPacer&) = delete;
  ProducerPacer& operator=(const ProducerPacer&) = delete;

  // Waits until this side may send. The end of `ctx` returns its own error.
  base::Error Wait(const base::Context& ctx, const LiveFunc& live);
  // Records that a send completed now.
  base::Error Complete();
  // Wait, `send`, Complete, serialised per pacer. A failed send does not
  // delay the next one.
  base::Error Send(const base::Context& ctx, const LiveFunc& live,
                   const std::function<base::Error()>& send);
  // Whether a send could start now without waiting (the next frame must not
  // be sealed before the pacer is ready).
  bool ReadyNow();
  void Close();

 private:
  base::Mutex mu_;
  base::Mutex send_mu_;
  const PacerClock clock_;
  const std::chrono::milliseconds interval_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::optional<PacerTime> ready_at_ GUARDED_BY(mu_);
  std::optional<PacerTime> last_observed_ GUARDED_BY(mu_);
};

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_PACER_H_
