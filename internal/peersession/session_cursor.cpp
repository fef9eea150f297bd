// Shared-cursor lanes over datagram channels.
#include "internal/peersession/session.h"
#include "internal/peersession/session_internal.h"

namespace kestry::peersession {

// Answers the shared-cursor calls that request, open, send or build with ErrState, so no lane
// state comes into being and only the sample queue needs teardown.
struct Session::CursorLane {};

base::Result<base::Bytes> Session::RequestCursor(uint32_t) { return ErrState; }
base::Result<base::Bytes> Session::OpenCursorLane(base::ByteView) { return ErrState; }
base::Result<bool> Session::SendCursor(base::ByteView, uint32_t, uint32_t, uint32_t) {
  return ErrState;
}

base::Error Session::buildCursorLaneLocked(const std::shared_ptr<Stream>&) { return ErrState; }
void Session::closeCursorLocked(const std::shared_ptr<Stream>&) {}
void Session::cleanupCursor() {
  // Popped samples are discarded, so those still waiting are gone before the queue closes.
  while (cursors_.TryPop()) {
  }
  cursors_.Close();
}

}  // namespace kestry::peersession
