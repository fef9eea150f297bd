// The diagnostic bundle: capture of sent diagnostics, preparation, request,
// the chunked bundle stream and its delivery.
#include "internal/peersession/session.h"
#include "internal/peersession/session_internal.h"

namespace kestry::peersession {

// Answers the bundle calls for preparing, requesting, opening, sending and cancelling with
// ErrState, and keeps real work for cleanup, which empties the queue of received documents before
// closing it.
struct Session::BundleStream {};
struct Session::PreparedBundle {};

base::Result<protocol::diagnosticbundle::ResourceDescriptor> Session::PrepareBundle(uint32_t) {
  return ErrState;
}
base::Result<base::Bytes> Session::RequestBundle() { return ErrState; }
base::Result<base::Bytes> Session::OpenBundleStream(base::ByteView) { return ErrState; }
base::Result<bool> Session::SendBundleChunk(base::ByteView) { return ErrState; }
base::Error Session::CancelBundles() { return ErrState; }

base::Error Session::buildBundleStreamLocked(const std::shared_ptr<Stream>&) { return ErrState; }
void Session::closeBundleLocked(const std::shared_ptr<Stream>&) {}
void Session::tickBundleLocked(Time, CloseList&) {}
void Session::cleanupBundle() {
  // TryPop yields an empty result once nothing is queued, which ends the loop. Each stream id and
  // document is wiped before its event is released.
  while (auto e = bundles_.TryPop()) {
    base::Wipe(e->StreamID);
    base::Wipe(e->Document);
  }
  bundles_.Close();
}

}  // namespace kestry::peersession
