// The diagnostics family of the session (device health, network
// diagnostics, service status, log tail): what one such stream keeps, and the
// event queues the family hands to the caller. Private to the session's
// source files.
//
// Threads: the ends are built and closed under the session's `mu_`; a
// stream's receiver thread opens frames with them, a caller's thread seals
// with the producing end. The ends lock themselves.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_DIAGNOSTICS_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_DIAGNOSTICS_H_

#include <memory>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/token_bucket.h"
#include "internal/logtail/logtail.h"
#include "internal/peersession/pacer.h"
#include "internal/peersession/session.h"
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
  std::unique_ptr<DiagnosticEnds> ends;
  // The log tail's ends, when the stream is a log stream (owned by `ends`).
  LogEnds* log = nullptr;
  std::unique_ptr<ReceivePacer> receive_pacer;
  std::unique_ptr<ProducerPacer> producer_pacer;  // producing side only
  // One collect per descriptor interval; snapshot features only.
  std::unique_ptr<base::TokenBucket> collect_rate;
  // Everything below is guarded by the session's `mu_`.
  PacerTime activity;  // on the diagnostics clock
  // Log production ended for good: pressure, or a local source failure.
  bool log_pressure = false;
  base::Error log_stopped;
};

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_SESSION_DIAGNOSTICS_H_
