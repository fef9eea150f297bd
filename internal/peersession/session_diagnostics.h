// The diagnostics family of the session (device health, network
// diagnostics, service status, log tail): what one such stream keeps, and the
// event queues the family hands to the caller. Private to the session's
// source files.
//
// Threads: a stream's diagnostics state is built under the session's `mu_`
// before the record enters the stream table, and closed under `mu_`; its
// pointers do not change after that. The stream's receiver thread opens the
// peer's frames through the receive pacer and the receiver; the caller's
// thread that holds the operation lock collects and seals with the producing
// end through the producer pacer. The ends, the pacers and the collect bucket
// lock themselves; the activity and the log-production stop are behind the
// stream's own leaf lock. The feeds' queues lock themselves, but whether an
// event may still be pushed onto them is decided with the stream table, so
// pushes and removals happen under `mu_`.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_DIAGNOSTICS_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_DIAGNOSTICS_H_

#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/token_bucket.h"
#include "internal/logtail/logtail.h"
#include "internal/peersession/family.h"
#include "internal/peersession/pacer.h"
#include "internal/peersession/session.h"
#include "internal/peersession/stream_activity.h"
#include "internal/protocol/logtail/logtail.h"

namespace kestry::peersession {

struct DiagnosticFeeds;
class LogEnds;

// The feature's own ends of one diagnostics stream: the receiver always (the
// consumer opens the peer's frames with it, the producer re-opens its own for
// the bundle cache), the sender or log adapter only where this side produces.
class DiagnosticEnds {
 public:
  virtual ~DiagnosticEnds() = default;
  virtual bool Producer() const = 0;
  // Opens `frame` with the stream's receiver and returns the value's
  // canonical record. `*newest_only` tells whether the record replaces what
  // was kept before (snapshots) or joins it (log events).
  virtual base::Result<base::Bytes> Capture(base::ByteView frame, bool* newest_only) = 0;
  // Closes the sender (or adapter), then the receiver, and removes the
  // stream's undelivered events from `feeds`. Idempotent; the objects stay
  // allocated, as a receive loop may still hold the record.
  virtual void Close(DiagnosticFeeds& feeds, const base::Bytes& stream_id) = 0;
};

// The events of the diagnostics family, each queue closed by teardown.
struct DiagnosticFeeds {
  base::Queue<HealthEvent> health{8};
  base::Queue<NetworkEvent> network{8};
  base::Queue<ServiceEvent> service{8};
  base::Queue<LogEvent> logs{32};
  // Drains and closes every queue, wiping what was left.
  void Close();
};

struct DiagnosticStream {
  // Set while the record is built; fixed from then on.
  std::unique_ptr<DiagnosticEnds> ends;
  // The log tail's ends, when the stream is a log stream (owned by `ends`).
  LogEnds* log = nullptr;
  std::unique_ptr<ReceivePacer> receive_pacer;
  std::unique_ptr<ProducerPacer> producer_pacer;  // producing side only
  // One collect per descriptor interval; snapshot features only.
  std::unique_ptr<base::TokenBucket> collect_rate;
  // The last collect that went out or accepted frame, on the diagnostics
  // clock; the sweep closes the stream once it is too old.
  StreamActivity activity;

  // Ends log production for good: pressure (`pressure` true), or a local
  // source failure `err`.
  void StopLog(bool pressure, const base::Error& err) {
    base::MutexLock lock(mu_);
    if (pressure) {
      log_pressure_ = true;
    } else {
      log_stopped_ = err;
    }
  }
  // Why log production has ended: ErrAdapterPressure after pressure, the
  // source's failure otherwise; empty while it goes on.
  base::Error LogStopped() const {
    base::MutexLock lock(mu_);
    if (log_pressure_) return logtail::ErrAdapterPressure;
    return log_stopped_;
  }

 private:
  mutable base::Mutex mu_;  // a leaf
  bool log_pressure_ GUARDED_BY(mu_) = false;
  base::Error log_stopped_ GUARDED_BY(mu_);
};

namespace diagnostics {

// The diagnostics family's hooks in the session's table.
class DiagnosticsFamily final : public Family {
 public:
  explicit DiagnosticsFamily(Session& session) : s_(session) {}
  static FamilyRegistration Registration();

  base::Error BuildStreamLocked(const StreamPtr& stream) override;
  void StreamClosingLocked(const StreamPtr& stream, CloseList& closes) override;
  bool IdleLocked(const Stream& stream) override;
  // A log tail this side would produce needs a log source.
  base::Error ApproveLocked(const protocol::featurecap::Request& request) override;
  void Cleanup() override;

 private:
  Session& s_;
};

}  // namespace diagnostics

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_SESSION_DIAGNOSTICS_H_
