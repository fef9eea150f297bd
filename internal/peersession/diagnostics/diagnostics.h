// The diagnostics family of the session (device health, network
// diagnostics, service status, log tail): what one such stream keeps, the
// event queues the family hands to the caller, the collects and sends of the
// producing side and the receive pacer the stream loop opens frames through.
// Private to the session's source files.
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
#ifndef KESTRY_INTERNAL_PEERSESSION_DIAGNOSTICS_DIAGNOSTICS_H_
#define KESTRY_INTERNAL_PEERSESSION_DIAGNOSTICS_DIAGNOSTICS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

namespace kestry::peersession::diagnostics {

class DiagnosticsFamily;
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
  // stream's undelivered events from the family's queues. Idempotent; the
  // objects stay allocated, as a receive loop may still hold the record.
  virtual void Close(DiagnosticsFamily& family, const base::Bytes& stream_id) = 0;
};

struct DiagnosticStream : FamilyState {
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

class DiagnosticsFamily final : public Family {
 public:
  explicit DiagnosticsFamily(Session& session) : s_(session) {}

  // The family's features and maker, for families.cpp.
  static FamilyRegistration Registration();
  // The session's diagnostics family.
  static DiagnosticsFamily& Of(Session& session);
  // Whether `stream` is a diagnostics stream with its state built, and that
  // state.
  static bool Owns(const Stream& stream);
  static DiagnosticStream& StateOf(const Stream& stream);

  base::Error BuildStreamLocked(const StreamPtr& stream) override;
  void StreamClosingLocked(const StreamPtr& stream, CloseList& closes) override;
  bool IdleLocked(const Stream& stream) override;
  // The producing side never receives on its own diagnostics stream, and
  // no frame is longer than the records' largest.
  bool FrameAllowed(const Stream& stream, size_t bytes) override;
  // Frames pass the stream's receive pacer before they are opened.
  base::Error ReceiveFrame(const StreamPtr& stream,
                           const std::function<base::Error()>& open) override;
  // A snapshot receiver's own idle or duration limit.
  bool ReceiveLimit(const Stream& stream, const base::Error& err) override;
  // A log tail this side would produce needs a log source.
  base::Error ApproveLocked(const protocol::featurecap::Request& request) override;
  // Drains and closes every queue, wiping what was left.
  void Cleanup() override;

  // The operations behind the session's public diagnostics calls.
  base::Result<base::Bytes> RequestHealth();
  base::Result<base::Bytes> RequestNetwork();
  base::Result<base::Bytes> RequestService();
  base::Result<base::Bytes> RequestLog(uint32_t max_bytes);
  base::Error CollectHealth(base::ByteView stream_id);
  base::Error CollectNetwork(base::ByteView stream_id);
  base::Error CollectService(base::ByteView stream_id);
  base::Result<bool> CollectLog(base::ByteView stream_id);
  // The producing streams of `feature`, for the Collectible calls.
  std::vector<base::Bytes> Collectible(protocol::featurecap::Feature feature);

  // The family's events. Whether an event may still be pushed is decided
  // with the stream table, so pushes and removals happen under the
  // session's `mu_`.
  base::Queue<HealthEvent> health{8};
  base::Queue<NetworkEvent> network{8};
  base::Queue<ServiceEvent> service{8};
  base::Queue<LogEvent> logs{32};

 private:
  // The snapshot features (device health, network diagnostics, service
  // status), told apart by `Traits`.
  template <typename Traits>
  base::Error buildSnapshotStreamLocked(const StreamPtr& stream) REQUIRES(s_.mu_);
  base::Error buildLogStreamLocked(const StreamPtr& stream) REQUIRES(s_.mu_);
  // Pacers and activity of a diagnostics stream.
  void buildPacingLocked(DiagnosticStream& diagnostic, bool producer, uint32_t interval_ms)
      REQUIRES(s_.mu_);
  template <typename Traits>
  using CollectFunc = std::function<base::Result<base::Bytes>(const base::Context* ctx,
                                                              typename Traits::Sender& sender)>;
  // The collect operation of the snapshot features: collects and seals with
  // `collect` once the pacer and the interval let a frame out at once.
  template <typename Traits>
  base::Error collectSnapshot(base::ByteView stream_id, const CollectFunc<Traits>& collect);
  // The collect and send on the stream the two above found.
  template <typename Traits>
  base::Error collectSnapshotOn(const StreamPtr& stream, const CollectFunc<Traits>& collect);
  base::Result<bool> collectLogOn(const StreamPtr& stream);
  // Reserves, waits for the session limiter, then sends one sealed
  // diagnostics frame through the producer pacer; what went out is captured
  // for the bundle. A failure after the seal fails the session.
  base::Error sendDiagnosticFrame(const base::Context& ctx, const StreamPtr& stream,
                                  base::ByteView sealed);
  // Whether this side may produce on `stream` now: a diagnostics stream
  // that `fits`, accepted on its channel, its grant active. Under mu_.
  static bool producingLocked(const Stream& stream, Time now, bool (*fits)(const Stream&));
  // The context a frame produced at `start` goes out under: it ends at the
  // grant's expiry or at the send deadline, whichever comes first. ErrState
  // when the grant ends within its tail.
  using SendWindow = std::pair<base::ContextPtr, base::CancelFunc>;
  base::Result<SendWindow> sendWindow(const Stream& stream, Time start);

  Session& s_;
};

}  // namespace kestry::peersession::diagnostics

#endif  // KESTRY_INTERNAL_PEERSESSION_DIAGNOSTICS_DIAGNOSTICS_H_
