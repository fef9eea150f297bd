// The invitation handshake and the three-word flow of the engine.
#include <utility>

#include "internal/chat/engine.h"
#include "internal/chat/secure.h"
#include "internal/chat/wire.h"
#include "internal/shortpairing/shortpairing.h"

namespace kestry::chat {

using base::Error;
using base::Result;

namespace {

constexpr size_t kMaxChain = 256;

// Closes the connection when the context ends and when the scope does.
class ConnGuard {
 public:
  ConnGuard(const base::ContextPtr& ctx, ConnPtr conn) : ctx_(ctx), conn_(std::move(conn)) {
    hook_ = ctx_->OnCancel([c = conn_] { c->Close(); });
  }
  ~ConnGuard() {
    ctx_->RemoveOnCancel(hook_);
    conn_->Close();
  }
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;

 private:
  base::ContextPtr ctx_;
  ConnPtr conn_;
  uint64_t hook_ = 0;
};

Packet Ready(const std::string& conv) {
  Packet p = Typed("ready");
  p.Conversation = conv;
  return p;
}

}  // namespace

Error Engine::inviteConnect(const base::ContextPtr& ctx, invitation* in, bool creator) {
  base::SecretBytes secret;
  std::string conv;
  {
    std::lock_guard<std::mutex> lock(mu_);
    secret = in->secret.Clone();
    conv = in->view.Conversation;
  }
  if (!dial_) return Error::New(std::string(CodeConnectionFailed));
  KESTRY_ASSIGN_OR_RETURN(ConnPtr dialled, dial_(ctx, secret.view(), creator));
  secret.Wipe();
  ConnGuard guard(ctx, dialled);
  KESTRY_ASSIGN_OR_RETURN(Secured tls, secure(ctx, dialled, store_->Identity(), creator, ""));
  ConnGuard tls_guard(ctx, tls.conn);
  Wire w(tls.conn);
  if (creator) return inviteCreator(w, tls.peer, in, conv);
  return inviteJoiner(w, tls.peer, in);
}

Error Engine::inviteCreator(Wire& w, const Member& peer, invitation* in, const std::string& conv) {
  const Member self = store_->Self();
  KESTRY_ASSIGN_OR_RETURN(Packet hello, w.read());
  if (hello.Type != "hello" || !hello.Member || !peerText(*hello.Member) ||
      !validMember(*hello.Member) || hello.Member->ID != peer.ID || hello.Member->ID == self.ID) {
    return ErrDenied;
  }
  const Member joiner = *hello.Member;
  KESTRY_ASSIGN_OR_RETURN(std::vector<Manifest> chain, pendingMember(conv, joiner));
  Packet mine = Typed("hello");
  mine.Member = self;
  KESTRY_RETURN_IF_ERROR(w.send(mine));
  for (Manifest& m : chain) {
    Packet p = Typed("manifest");
    p.Manifest = std::move(m);
    KESTRY_RETURN_IF_ERROR(w.send(p));
  }
  KESTRY_RETURN_IF_ERROR(w.send(Ready(conv)));
  KESTRY_ASSIGN_OR_RETURN(Packet confirm, w.read());
  if (confirm.Type != "ready" || confirm.Conversation != conv) return ErrInvalid;
  KESTRY_RETURN_IF_ERROR(addMember(conv, joiner).error());
  KESTRY_RETURN_IF_ERROR(w.send(Ready(conv)));
  invitePhase(in, PhaseConnected, "");
  // Give the joiner's last read time to take the final "ready" before the
  // link goes: whatever it does next (or nothing) ends this.
  w.conn()->SetReadDeadline(base::Clock::now() + options_.creator_linger);
  (void)w.read();
  return Error();
}

Error Engine::inviteJoiner(Wire& w, const Member& peer, invitation* in) {
  const Member self = store_->Self();
  Packet mine = Typed("hello");
  mine.Member = self;
  KESTRY_RETURN_IF_ERROR(w.send(mine));
  KESTRY_ASSIGN_OR_RETURN(Packet hello, w.read());
  if (hello.Type != "hello" || !hello.Member || !peerText(*hello.Member) ||
      hello.Member->ID != peer.ID || !validMember(*hello.Member)) {
    return ErrDenied;
  }
  std::vector<Manifest> chain;
  std::string conv;
  bool ready = false;
  while (chain.size() <= kMaxChain) {
    KESTRY_ASSIGN_OR_RETURN(Packet p, w.read());
    if (p.Type == "ready") {
      conv = p.Conversation;
      ready = true;
      break;
    }
    if (p.Type != "manifest" || !p.Manifest || !peerText(*p.Manifest) || !p.Manifest->valid() ||
        p.Manifest->Owner != peer.ID) {
      return ErrDenied;
    }
    chain.push_back(std::move(*p.Manifest));
  }
  if (!ready || chain.empty() || chain.size() > kMaxChain || chain.back().ID != conv) {
    return ErrInvalid;
  }
  const Member* listed = chain.back().Find(self.ID);
  if (listed == nullptr || listed->Exchange != self.Exchange) return ErrDenied;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].ID != conv || chain[i].Epoch != static_cast<int64_t>(i) + 1) return ErrInvalid;
  }
  KESTRY_RETURN_IF_ERROR(w.send(Ready(conv)));
  w.conn()->SetReadDeadline(base::Clock::now() + options_.joiner_ready_wait);
  KESTRY_ASSIGN_OR_RETURN(Packet final_ready, w.read());
  if (final_ready.Type != "ready" || final_ready.Conversation != conv) return ErrInvalid;
  // Paused until the whole chain and its policy are in, so a half-stored
  // conversation never connects.
  KESTRY_RETURN_IF_ERROR(store_->SetFlag(conv, true, false));
  for (const Manifest& m : chain) KESTRY_RETURN_IF_ERROR(store_->PutManifest(m));
  std::string expiry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    expiry = in->expiry;
  }
  KESTRY_RETURN_IF_ERROR(
      store_->SetConnectionExpiry(conv, expiry.empty() ? kPermanent : expiry, now()));
  KESTRY_RETURN_IF_ERROR(store_->SetFlag(conv, false, false));
  std::lock_guard<std::mutex> lock(mu_);
  in->view.Conversation = conv;
  return Error();
}

Error Engine::words(const base::ContextPtr& ctx, invitation* in, bool creator) {
  if (!ShortDial) return Error::New(std::string(CodeWordsUnavailable));
  std::string typed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    typed = in->view.Words;
  }
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes locator, shortpairing::LocatorSecret(typed));
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<shortpairing::Transport> transport,
                          ShortDial(ctx, locator.view(), creator));
  struct Closer {
    std::shared_ptr<shortpairing::Transport> t;
    ~Closer() { (void)t->Close(); }
  } transport_closer{transport};
  auto attached =
      shortpairing::Session::Attach(ctx, creator, typed, transport, options_.short_session);
  if (!attached.ok()) return attached.error();
  std::shared_ptr<shortpairing::Session> session(std::move(*attached));
  {
    std::lock_guard<std::mutex> lock(mu_);
    in->short_ = session;
  }
  struct Detach {
    Engine* e;
    invitation* in;
    std::shared_ptr<shortpairing::Session> s;
    ~Detach() {
      {
        std::lock_guard<std::mutex> lock(e->mu_);
        in->short_.reset();
      }
      s->Close();
    }
  } detach{this, in, session};

  bool approved = false;
  for (;;) {
    const shortpairing::Snapshot v = session->State();
    base::SecretBytes copy;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (in->view.Phase != PhaseConnected) {
        in->view.Code = v.VerificationCode;
        in->view.VerificationDeadline = v.Deadline;
        in->view.AttemptsRemaining = v.AttemptsRemaining;
        if (v.Phase == "verification" || v.Phase == "exhausted") {
          in->view.Phase = std::string(creator ? PhaseVerifyDisplay : PhaseVerifyInput);
        }
      }
      copy = in->secret.Clone();
    }
    if (creator && v.Phase == "approval" && !approved) {
      Error err = session->Approve(copy.view(), "collaboration");
      copy.Wipe();
      if (err) return err;
      approved = true;
    }
    copy.Wipe();
    if (v.Phase == "completed") {
      if (creator) return Error();
      KESTRY_ASSIGN_OR_RETURN(shortpairing::DeliveredSecret delivered, session->TakeSecret());
      if (delivered.Mode != "collaboration") {
        delivered.Secret.Wipe();
        return ErrDenied;
      }
      std::lock_guard<std::mutex> lock(mu_);
      in->secret = std::move(delivered.Secret);
      return Error();
    }
    if (Error err = session->Err()) return err;
    const int which = base::WaitAny({&base::ContextDone(*ctx), &session->Done()},
                                    base::Clock::now() + options_.words_poll);
    if (which == 0) return ctx->Err();
    if (which == 1 && session->State().Phase != "completed") break;
  }
  if (Error err = session->Err()) return err;
  return Error::New(std::string(CodeWordsClosed));
}

}  // namespace kestry::chat
