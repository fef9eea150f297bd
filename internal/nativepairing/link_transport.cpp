#include "internal/nativepairing/link_transport.h"

#include <utility>

namespace kestry::nativepairing {

LinkTransport::LinkTransport(LinkPtr link) : link_(std::move(link)) {}

LinkTransport::~LinkTransport() { (void)Close(); }

base::Error LinkTransport::Close() {
  std::call_once(once_, [this] { link_->Close().IgnoreError(); });
  return base::Error();
}

base::Queue<base::Bytes>& LinkTransport::IncomingFrames() {
  return link_->Peer()->IncomingFrames();
}

base::Error LinkTransport::SendFrame(const base::Context& ctx, base::Bytes frame) {
  return link_->Peer()->SendFrame(ctx, std::move(frame));
}

const base::Event* LinkTransport::Done() const { return link_->Peer()->Done(); }

}  // namespace kestry::nativepairing
