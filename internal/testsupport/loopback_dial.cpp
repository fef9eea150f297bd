#include "internal/testsupport/loopback_dial.h"

#include "internal/base/context.h"

namespace kestry::testsupport {

chat::Dial LoopbackDialer::Dial() {
  return [this](const base::ContextPtr& ctx, base::ByteView secret, bool initiator) {
    return dial(ctx, secret, initiator);
  };
}

base::Result<chat::ConnPtr> LoopbackDialer::dial(const base::ContextPtr& ctx, base::ByteView secret,
                                                 bool initiator) {
  ++attempts_;
  if (unreachable_) return base::Error::New("LOOPBACK_UNREACHABLE");
  return meeting_.Meet(ctx, secret, initiator, [this] {
    auto pair = chat::SocketPair();
    if (pair.ok()) connected_ += 2;
    return pair;
  });
}

}  // namespace kestry::testsupport
