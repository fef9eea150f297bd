/*
 * Forwards the frame calls to the Peer of the owned link, so the queue and the end event handed
 * out are the Peer's own and not copies. Close goes to the link instead.
 */
#include "internal/nativepairing/link_transport.h"

#include <utility>

namespace kestry::nativepairing {

LinkTransport::LinkTransport(LinkPtr link) : link_(std::move(link)) {}

LinkTransport::~LinkTransport() { (void)Close(); }

base::Error LinkTransport::Close() {
  // A second caller arriving meanwhile waits here until the first has finished.
  std::call_once(once_, [this] { link_->Close().IgnoreError(); });
  return base::Error();
}

base::Queue<base::Bytes>& LinkTransport::Incoming() { return link_->Peer()->Incoming(); }

base::Error LinkTransport::Send(const base::Context& ctx, base::ByteView frame) {
  return link_->Peer()->Send(ctx, frame);
}

base::Error LinkTransport::TrySend(base::ByteView frame) { return link_->Peer()->TrySend(frame); }

void LinkTransport::SetWritableHook(std::function<void()> hook) {
  link_->Peer()->SetWritableHook(std::move(hook));
}

const base::Event& LinkTransport::Done() const { return link_->Peer()->Done(); }

}  // namespace kestry::nativepairing
