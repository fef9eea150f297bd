// The diagnostic-bundle family of the session: the prepared bundle, the
// caches of what the producing diagnostics streams have sent, and the queue
// of received documents. Private to the session's source files.
//
// Threads: the caller's threads prepare and request (under the operation
// lock), and send chunks on a producing stream; a consuming stream's
// receiver thread opens chunks and fills the documents queue; the
// housekeeping tick drops a prepared bundle or a stream whose sources or
// time have run out.
//
// What stays under the session's `mu_`: the prepared bundle, the caches and
// a bundle stream's sources and closed mark. Each of them is only meaningful
// while the diagnostics streams it came from are still the table's records,
// and a source's close must drop them in the same step as it leaves the
// table. A bundle stream's activity is behind its own leaf lock; its sender,
// receiver, pacer and chunk context are fixed once built and lock
// themselves (the pacer and the sender are used only by the caller holding
// the operation lock).
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_BUNDLE_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_BUNDLE_H_

#include <array>
#include <cstddef>
#include <map>
#include <memory>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/base/token_bucket.h"
#include "internal/peersession/family.h"
#include "internal/peersession/session.h"
#include "internal/peersession/stream_activity.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"

namespace kestry::peersession {

// Health, network, logs, service: the sections a bundle may carry.
inline constexpr size_t kBundleSections = 4;

struct Session::BundleFamily {
  // Guarded by the session's `mu_`: both are checked against the stream
  // table whenever they are used.
  std::shared_ptr<PreparedBundle> prepared;
  // What each producing diagnostics stream has sent, by stream id.
  std::map<base::Bytes, std::shared_ptr<DiagnosticCache>> caches;
  base::Queue<BundleEvent> documents{1};
};

struct Session::BundleStream {
  // The producer holds the sender, the consumer the receiver.
  std::unique_ptr<protocol::diagnosticbundle::Sender> sender;
  std::unique_ptr<protocol::diagnosticbundle::Receiver> receiver;
  // The producer's copy, for measuring chunks.
  protocol::diagnosticbundle::Context context;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  // The last chunk sent or accepted, on the diagnostics clock.
  StreamActivity activity;
  std::unique_ptr<base::TokenBucket> pacer;
  // Guarded by the session's `mu_`: the diagnostics streams the bundle was
  // built from, and whether this stream's feature state was released.
  std::array<std::shared_ptr<Stream>, kBundleSections> sources;
  bool closed = false;
  ~BundleStream();
};

namespace bundle {

// The diagnostic-bundle family's hooks in the session's table.
class BundleFamily final : public Family {
 public:
  explicit BundleFamily(Session& session) : s_(session) {}
  static FamilyRegistration Registration();

  base::Error BuildStreamLocked(const StreamPtr& stream) override;
  void StreamClosingLocked(const StreamPtr& stream, CloseList& closes) override;
  bool SendRetiredLocked(const Stream& stream, Time now) override;
  void TickLocked(Time now, CloseList& closes) override;
  void Cleanup() override;

 private:
  Session& s_;
};

}  // namespace bundle

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_SESSION_BUNDLE_H_
