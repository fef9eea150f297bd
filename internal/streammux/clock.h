// Time as the multiplexer and the network session see it: a "now" and
// one-shot timers, so that keepalives, open and close time-outs, deadlines
// and idle time-outs can run on a manual clock in tests.
#ifndef KESTRY_INTERNAL_STREAMMUX_CLOCK_H_
#define KESTRY_INTERNAL_STREAMMUX_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"

namespace kestry::streammux {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::TimePoint Now() = 0;
  // Runs `fn` once, at or after `when`, on a thread of the clock's (never
  // inside Schedule). `fn` must not block.
  virtual uint64_t Schedule(base::TimePoint when, std::function<void()> fn) = 0;
  // After Cancel returns the callback is not running and will not run,
  // unless Cancel is called from inside that very callback. Unknown and
  // already-fired ids are ignored.
  virtual void Cancel(uint64_t id) = 0;
};

// The steady clock with the process-wide timer thread.
Clock& RealClock();

// A clock that moves only when a test advances it. Callbacks run on the
// thread that calls Advance, in time order, without the clock's lock held.
class ManualClock final : public Clock {
 public:
  ManualClock() : now_(base::Clock::now()) {}

  base::TimePoint Now() override;
  uint64_t Schedule(base::TimePoint when, std::function<void()> fn) override;
  void Cancel(uint64_t id) override;

  // Moves time forward by `d`, running every callback that falls due.
  void Advance(base::Clock::duration d);
  // Number of timers not yet fired or cancelled.
  size_t PendingTimers();
  // Waits in real time (at most `limit`) until `count` pending timers are
  // due exactly `after` from the clock's now. Lets a test be sure that
  // components have armed their timers before advancing past them.
  bool WaitForTimer(base::Clock::duration after,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitForTimers(1, after, limit);
  }
  bool WaitForTimers(size_t count, base::Clock::duration after,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Entry {
    base::TimePoint when;
    std::function<void()> fn;
  };
  base::Mutex mu_;
  std::condition_variable cv_;
  base::TimePoint now_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Entry> timers_ GUARDED_BY(mu_);
  uint64_t running_ GUARDED_BY(mu_) = 0;
  std::thread::id runner_ GUARDED_BY(mu_);
};

// One deadline of a connection or stream. Set arms it; when it passes,
// Expired() turns true and `on_expire` runs (from the clock's thread, or from
// Set itself for a time already past). `on_expire` must not block and must
// not call Set.
class Deadline {
 public:
  Deadline(Clock& clock, std::function<void()> on_expire)
      : clock_(clock), on_expire_(std::move(on_expire)) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();

  // Arms the deadline for `when`, or clears it for std::nullopt. Setting a
  // new time clears an earlier expiry.
  void Set(std::optional<base::TimePoint> when);
  bool Expired() const;

 private:
  Clock& clock_;
  std::function<void()> on_expire_;
  base::Mutex set_mu_;  // serialises Set; never taken by the timer callback
  mutable base::Mutex mu_;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool expired_ GUARDED_BY(mu_) = false;
  uint64_t timer_ GUARDED_BY(mu_) = 0;
};

}  // namespace kestry::streammux

#endif  // KESTRY_INTERNAL_STREAMMUX_CLOCK_H_
