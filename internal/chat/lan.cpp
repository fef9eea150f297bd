/*
 * Gives out secured connections to known peers on the local network, using a TCP listener and
 * addresses found by discovery. In each pair the device with the lower ID waits and the other
 * dials, so the two don't open a link each. A waiting Dial parks a Handover in waiting_, where the
 * accepting side's handshake task offers its connection. mu_ guards that map, the hints and the
 * status flags; a Handover has its own lock, and the two are not held together.
 */
#include "internal/chat/lan.h"

#include <errno.h>

#include "internal/chat/secure.h"
#include "internal/devicediscovery/devicediscovery.h"

namespace kestry::chat {

bool addressInUse(int sys_errno) { return sys_errno == EADDRINUSE || sys_errno == 10048; }

base::Result<ListenerPtr> listenTCP(std::string_view address, bool* fallback) {
  *fallback = false;
  int sys_errno = 0;
  base::Result<ListenerPtr> l = ListenTCP(address, &sys_errno);
  if (l.ok() || !addressInUse(sys_errno)) return l;
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return l;
  std::string host(address.substr(0, colon));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  base::Result<ListenerPtr> any = ListenTCP(host + ":0");
  if (!any.ok()) return base::Join(l.error(), any.error());
  *fallback = true;
  return any;
}

base::Result<std::unique_ptr<LAN>> OpenLAN(const base::ContextPtr& ctx, Store* store,
                                           std::string_view address, bool discover,
                                           const LANOptions& options) {
  serveDiscovery serve = [](const base::ContextPtr& c, std::string_view bind, uint16_t port,
                            std::function<void()> ready) {
    return devicediscovery::ServeWithReady(c, bind, port, ready);
  };
  return openLANWith(ctx, store, address, discover, kDiscoveryBind, serve, devicediscovery::Find,
                     defaultDiscoveryRetryInterval, options);
}

base::Result<std::unique_ptr<LAN>> openLANWith(const base::ContextPtr& ctx, Store* store,
                                               std::string_view address, bool discover,
                                               std::string_view discovery_bind,
                                               serveDiscovery serve, findDiscovery find,
                                               std::chrono::milliseconds retry_interval,
                                               const LANOptions& options) {
  bool fallback = false;
  KESTRY_ASSIGN_OR_RETURN(ListenerPtr listener, listenTCP(address, &fallback));
  std::unique_ptr<LAN> lan(new LAN());
  auto [lan_ctx, cancel] = base::WithCancel(ctx);
  lan->ctx_ = lan_ctx;
  lan->cancel_ = cancel;
  lan->store_ = store;
  lan->listener_ = std::move(listener);
  lan->listenerFallback_ = fallback;
  lan->options_ = options;
  lan->serve_ = serve;
  lan->discoveryBind_ = std::string(discovery_bind);
  lan->serveRetryInterval_ =
      retry_interval.count() > 0
          ? retry_interval
          : std::chrono::duration_cast<std::chrono::milliseconds>(defaultDiscoveryRetryInterval);
  if (!discover) {
    lan->ready_.Set();
  } else if (!serve || !find) {
    lan->listener_->Close();
    cancel();
    return base::Error::New(std::string(kLANDiscoveryConfigInvalid));
  } else {
    lan->find_ = find;
  }
  // The tasks keep a raw pointer, which stays valid when the unique_ptr moves to the caller. The
  // settings they read without a lock are stored above, before the first task starts.
  LAN* self = lan.get();
  self->tasks_.Spawn("chat-lan-accept", [self] { self->accept(); });
  if (discover) {
    self->tasks_.Spawn("chat-lan-serve", [self] { self->runDiscoveryServe(); });
    self->tasks_.Spawn("chat-lan-find", [self] { self->refresh(); });
  }
  return lan;
}

LAN::~LAN() { Close(); }

void LAN::Close() {
  // Cancelling ends the waits and closing the listener ends Accept, so the tasks can finish when
  // tasks_ is closed. A second caller waits in call_once until the first is done.
  std::call_once(close_once_, [&] {
    cancel_();
    listener_->Close();
    tasks_.Close();
  });
}

std::string LAN::Address() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }

LANStatus LAN::status() {
  base::MutexLock lock(mu_);
  LANStatus s;
  s.Listener = "listening";
  s.ListenerFallback = listenerFallback_;
  if (discoveryServeFailed_ || discoveryFindFailed_) {
    s.DiscoveryError = std::string(kLANDiscoveryUnavailable);
  }
  return s;
}

// One conversation is enough: its latest manifest must list both sides, it must be neither paused
// nor left, and the store must allow a connection now. With an unreadable store nobody is known.
bool LAN::known(std::string_view id) {
  base::Result<Chains> chains = store_->Manifests();
  if (!chains.ok()) return false;
  const std::string& self = store_->Self().ID;
  if (id == self) return false;
  for (const auto& [conv, chain] : *chains) {
    if (chain.empty()) continue;
    const Manifest& latest = chain.back();
    Flags flags = store_->Flags(conv);
    if (flags.paused || flags.left) continue;
    if (!latest.Find(self) || !latest.Find(id)) continue;
    if (store_->ConnectionAllowed(conv, store_->Now())) return true;
  }
  return false;
}

void LAN::accept() {
  Listener* l = listener_.get();
  // Cancelling the parent context has to close the listener, or Accept would go on waiting.
  uint64_t reg = ctx_->OnCancel([l] { l->Close(); });
  for (;;) {
    base::Result<ConnPtr> conn = listener_->Accept();
    if (!conn.ok()) break;
    // fetch_add returns the count before this connection: with 4 of 4 slots in use it returns 4,
    // so the connection is closed and the count put back.
    if (slots_used_.fetch_add(1) >= options_.handshake_slots) {
      slots_used_.fetch_sub(1);
      (*conn)->Close();
      continue;
    }
    ConnPtr c = *conn;
    tasks_.Spawn("chat-lan-secure", [this, c] {
      handshake(c);
      slots_used_.fetch_sub(1);
    });
  }
  ctx_->RemoveOnCancel(reg);
}

void LAN::handshake(ConnPtr conn) {
  auto [hctx, cancel] = base::WithTimeout(ctx_, options_.handshake);
  bool owned = false;
  SecureOptions so;
  so.handshake_timeout = options_.handshake;
  base::Result<Secured> s = secure(hctx, conn, store_->Identity(), true, "", so);
  // No peer ID is passed to secure here, so the peer is checked afterwards. One with a lower ID is
  // dropped, because in that pair this side dials.
  if (s.ok() && known(s->peer.ID) && store_->Self().ID < s->peer.ID) {
    std::shared_ptr<Handover> h;
    {
      base::MutexLock lock(mu_);
      auto it = waiting_.find(s->peer.ID);
      if (it != waiting_.end()) h = it->second;
    }
    if (h) {
      base::MutexLock lock(h->mu);
      if (!h->gone && !h->offered && !h->taken) {
        h->offered = s->conn;
        (void)h->poke.TryPush(1);
        const auto deadline = hctx->Deadline().value_or(base::Clock::now());
        // The wait ends when the waiting Dial takes the connection or gives up, or at the
        // deadline. taken is read again after a timeout, so a take at the last moment still
        // counts.
        while (!h->taken && !h->gone) {
          if (lock.WaitUntil(h->cv, deadline) == std::cv_status::timeout) break;
        }
        owned = h->taken;
        if (!owned) h->offered.reset();
      }
    }
  }
  cancel();
  if (!owned) conn->Close();
}

base::Result<ConnPtr> LAN::Dial(const base::ContextPtr& ctx, const Member& p) {
  // Hints are empty before the first discovery round, so a dial would find no address. This wait
  // isn't part of the dial timeout.
  base::WaitAny({&ctx_->Done(), &ctx->Done(), &ready_});
  if (ctx_->IsDone()) return ctx_->Err();
  if (ctx->IsDone()) return ctx->Err();
  if (!known(p.ID)) return ErrDenied;
  auto [bound, cancel] = base::WithTimeout(ctx, options_.dial);
  base::Result<ConnPtr> r = store_->Self().ID < p.ID ? waitFor(bound, p) : connectOut(bound, p);
  cancel();
  return r;
}

base::Result<ConnPtr> LAN::waitFor(const base::ContextPtr& bound, const Member& p) {
  auto h = std::make_shared<Handover>();
  {
    base::MutexLock lock(mu_);
    if (waiting_.count(p.ID)) return ErrDenied;
    waiting_.emplace(p.ID, h);
  }
  ConnPtr got;
  base::Error err;
  for (;;) {
    base::WaitAny({&ctx_->Done(), &bound->Done(), &h->poke});
    (void)h->poke.TryPop();
    base::MutexLock lock(h->mu);
    // Checked before the contexts, so a connection that arrives together with the timeout is still
    // taken.
    if (h->offered) {
      got = std::move(h->offered);
      h->taken = true;
      h->cv.notify_all();
      break;
    }
    if (ctx_->IsDone()) {
      err = ctx_->Err();
      break;
    }
    if (bound->IsDone()) {
      err = bound->Err();
      break;
    }
  }
  {
    // Tells a handshake that has an offer open, or comes late with one, to close its connection
    // itself.
    base::MutexLock lock(h->mu);
    h->gone = true;
    h->cv.notify_all();
  }
  {
    base::MutexLock lock(mu_);
    waiting_.erase(p.ID);
  }
  if (err) return err;
  // The conversation may have been paused or left during the wait. Once taken, the connection is
  // no longer the handshake's to close, so it is closed here.
  if (!known(p.ID)) {
    got->Close();
    return ErrDenied;
  }
  return got;
}

base::Result<ConnPtr> LAN::connectOut(const base::ContextPtr& bound, const Member& p) {
  std::vector<std::string> hints;
  {
    base::MutexLock lock(mu_);
    hints = hints_;
  }
  for (const std::string& hint : hints) {
    if (bound->IsDone()) break;
    auto [hctx, cancel] = base::WithTimeout(bound, options_.hint);
    base::Result<ConnPtr> tcp = DialTCP(hctx, hint);
    if (tcp.ok()) {
      SecureOptions so;
      so.handshake_timeout = options_.hint;
      // A hint is a bare address that doesn't say who listens there, so the handshake is given the
      // ID it must meet.
      base::Result<Secured> s = secure(hctx, *tcp, store_->Identity(), false, p.ID, so);
      if (s.ok()) {
        if (known(p.ID)) {
          cancel();
          return s->conn;
        }
        s->conn->Close();
      }
    }
    cancel();
  }
  return base::Error::New(std::string(kLANPeerUnreachable));
}

void LAN::refreshDiscovery() {
  // The search runs without mu_, so status and dials aren't held up. A failed search empties the
  // hints instead of keeping old addresses.
  base::Result<std::vector<std::string>> found = find_(ctx_);
  base::MutexLock lock(mu_);
  hints_ = found.ok() ? *found : std::vector<std::string>();
  if (!ctx_->IsDone()) discoveryFindFailed_ = !found.ok();
}

void LAN::refresh() {
  // The first round counts as done even when it fails, so dials don't wait for a success.
  refreshDiscovery();
  ready_.Set();
  while (!base::SleepFor(*ctx_, options_.refresh)) refreshDiscovery();
}

void LAN::discoveryServeReady() {
  base::MutexLock lock(mu_);
  if (!ctx_->IsDone()) discoveryServeFailed_ = false;
}

void LAN::discoveryServeFailure() {
  base::MutexLock lock(mu_);
  if (!ctx_->IsDone()) discoveryServeFailed_ = true;
}

void LAN::runDiscoveryServe() {
  const uint16_t port = listener_->Port();
  for (;;) {
    // Serving should last until the context ends, so an earlier return counts as a failure, with
    // or without an error. The flag stays set until a later attempt reports ready.
    serve_(ctx_, discoveryBind_, port, [this] { discoveryServeReady(); }).IgnoreError();
    if (ctx_->IsDone()) return;
    discoveryServeFailure();
    if (base::SleepFor(*ctx_, serveRetryInterval_)) return;
  }
}

}  // namespace kestry::chat
