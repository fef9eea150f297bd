#include "internal/testsupport/loopback_dial.h"

#include <algorithm>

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
  if (ctx->IsDone()) return ctx->Err();
  auto self = std::make_shared<Waiter>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      std::shared_ptr<Waiter> w = *it;
      if (w->initiator == initiator ||
          !std::equal(w->secret.begin(), w->secret.end(), secret.begin(), secret.end())) {
        continue;
      }
      KESTRY_ASSIGN_OR_RETURN(auto pair, chat::SocketPair());
      waiting_.erase(it);
      w->conn = pair.first;
      w->met.Set();
      connected_ += 2;
      return pair.second;
    }
    self->secret.assign(secret.begin(), secret.end());
    self->initiator = initiator;
    waiting_.push_back(self);
  }
  base::WaitAny({&base::ContextDone(*ctx), &self->met});
  std::lock_guard<std::mutex> lock(mu_);
  if (self->met.IsSet()) return self->conn;
  waiting_.remove(self);
  return ctx->Err();
}

}  // namespace kestry::testsupport
