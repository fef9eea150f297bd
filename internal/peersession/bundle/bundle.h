// The diagnostic-bundle family of the session: the prepared bundle, the
// caches of what the producing diagnostics streams have sent, the queue of
// received documents, and the chunked bundle streams' sends. Private to the
// session's source files.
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
#ifndef KESTRY_INTERNAL_PEERSESSION_BUNDLE_BUNDLE_H_
#define KESTRY_INTERNAL_PEERSESSION_BUNDLE_BUNDLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/token_bucket.h"
#include "internal/peersession/family.h"
#include "internal/peersession/session.h"
#include "internal/peersession/stream_activity.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"

namespace kestry::peersession::bundle {

// Health, network, logs, service: the sections a bundle may carry.
inline constexpr size_t kBundleSections = 4;

// The values captured from one producing diagnostics stream, the bundle
// this side prepared, and one assembled from the caches (bundle.cpp).
struct DiagnosticCache;
struct PreparedBundle;
struct AssembledBundle;

struct BundleStream : FamilyState {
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
  std::array<std::shared_ptr<Family::Stream>, kBundleSections> sources;
  bool closed = false;
  ~BundleStream() override;
};

class BundleFamily final : public Family {
 public:
  explicit BundleFamily(Session& session) : s_(session) {}

  // The family's features and maker, for families.cpp.
  static FamilyRegistration Registration();
  // The session's bundle family.
  static BundleFamily& Of(Session& session);
  // Whether `stream` is a bundle stream with its state built, and that
  // state.
  static bool Owns(const Stream& stream);
  static BundleStream& StateOf(const Stream& stream);

  base::Error BuildStreamLocked(const StreamPtr& stream) override;
  // Any closing record may be a bundle's source.
  void StreamClosingLocked(const StreamPtr& stream, CloseList& closes) override;
  // A bundle stream is over, too, once it was closed for good or one of its
  // sources has gone.
  bool SendRetiredLocked(const Stream& stream, Time now) override;
  // Drops a prepared bundle or a stream whose sources or time have run out.
  void TickLocked(Time now, CloseList& closes) override;
  // Drops the prepared bundle and the caches, then drains and closes the
  // queue.
  void Cleanup() override;

  // The operations behind the session's public bundle calls.
  base::Result<protocol::diagnosticbundle::ResourceDescriptor> PrepareBundle(uint32_t section_mask);
  base::Result<base::Bytes> RequestBundle();
  base::Result<bool> SendBundleChunk(base::ByteView stream_id);
  base::Error CancelBundles();
  // Keeps a copy of a diagnostics frame this side has just sent, re-opened
  // with the stream's own receiver; an error fails the send. With the
  // session's `mu_` held, as the hooks (it asserts it).
  base::Error CaptureLocked(const StreamPtr& stream, base::ByteView frame);

  // The received documents.
  base::Queue<BundleEvent> documents{1};

 private:
  base::Error buildBundleStreamLocked(const StreamPtr& stream) REQUIRES(s_.mu_);
  // Releases a closing bundle stream's state and its waiting document.
  void closeBundleLocked(const StreamPtr& stream) REQUIRES(s_.mu_);
  void tickBundleLocked(Time now, CloseList& closes) REQUIRES(s_.mu_);
  void cleanupBundle();
  // Builds a bundle from the caches of the live producing streams; takes the
  // operation try-lock and `mu_` itself.
  base::Result<AssembledBundle> assembleBundle(uint32_t section_mask);
  // Whether `stream` is still the table's record for its id with an active
  // grant.
  bool recordLiveLocked(const Stream* stream, Time now) REQUIRES(s_.mu_);
  bool bundleSourceLiveLocked(const StreamPtr& stream, Time now) REQUIRES(s_.mu_);
  bool preparedBundleLiveLocked(Time now) REQUIRES(s_.mu_);
  void clearPreparedBundleLocked() REQUIRES(s_.mu_);
  // A closing stream: forgets its cache, drops the prepared bundle and
  // closes the bundle streams built from it.
  void dropBundleSourceLocked(const StreamPtr& stream, CloseList& closes) REQUIRES(s_.mu_);
  // Seals and sends the next chunk on a stream SendBundleChunk found.
  base::Result<bool> sendBundleChunkOn(const StreamPtr& stream);
  // Closes a bundle stream after a failed chunk send; without `mu_`.
  base::Error closeBundleStream(const StreamPtr& stream);

  Session& s_;
  // Guarded by the session's `mu_`: both are checked against the stream
  // table whenever they are used.
  std::shared_ptr<PreparedBundle> prepared_;
  // What each producing diagnostics stream has sent, by stream id.
  std::map<base::Bytes, std::shared_ptr<DiagnosticCache>> caches_;
};

}  // namespace kestry::peersession::bundle

#endif  // KESTRY_INTERNAL_PEERSESSION_BUNDLE_BUNDLE_H_
