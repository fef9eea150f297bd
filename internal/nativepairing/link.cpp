/*
 * Sets up a direct peer connection between two holders of a secret, using a room on a rendezvous
 * service to carry the signals. connect derives the room from the secret, obtains admission,
 * builds the room client and the peer, joins the room and starts the pump thread; then it waits
 * for the direct path. The pump feeds room signals to the peer, while the peer's own signals leave
 * through detachableSignalSender. A persistent link leaves the room once the path is up, a
 * temporary one stays in it until it is closed or its lifetime ends.
 */
#include <utility>

#include "internal/base/context.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/protocol/nativeadmission/nativeadmission.h"
#include "internal/serviceorigins/serviceorigins.h"

namespace kestry::nativepairing {
namespace na = protocol::nativeadmission;

// The shared lock is held during send_ as well, so sends may overlap each other but not a Detach.
// After the detach a candidate is dropped as if sent, since the path is up without it; other
// signals fail, because the peer would wait for an answer that cannot come.
base::Error detachableSignalSender::Send(const base::Context& ctx,
                                         const signaling::Signal& signal) {
  base::ReaderLock lock(mu_);
  if (detached_) {
    if (signal.Type == "candidate") return base::Error();
    return ErrRendezvousDetached;
  }
  return send_(ctx, signal);
}

// Waits for sends in progress; once it returns, send_ is not entered again. Calling it from within
// send_ would deadlock.
void detachableSignalSender::Detach() {
  base::WriterLock lock(mu_);
  detached_ = true;
}

Link::Link(base::ContextPtr ctx, base::CancelFunc cancel, bool creator)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), creator_(creator) {}

Link::~Link() { Close().IgnoreError(); }

// Joins no thread, so the pump can call it on itself. Either pointer may still be null if set-up
// ended early.
void Link::closeOnce() {
  std::call_once(once_, [&] {
    cancel_();
    if (peer_) peer_->Close().IgnoreError();
    if (client_) client_->Close().IgnoreError();
  });
}

base::Error Link::Close() {
  closeOnce();
  std::thread closer;
  {
    base::MutexLock lock(closer_->mu);
    closer_->closed = true;
    // The thread is taken out under the lock but joined outside it, as the cancel callback takes
    // the same lock. With closed set, a later callback starts no new thread.
    closer.swap(closer_->thread);
  }
  if (closer.joinable()) closer.join();
  base::MutexLock lock(pump_mu_);
  // The cancel in closeOnce wakes the pump, so this join ends. The id check keeps the pump from
  // joining itself.
  if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
  return base::Error();
}

void Link::pump() {
  bool offered = false;
  base::Error failure;
  auto& states = client_->States();
  auto& signals = client_->Signals();
  auto& errors = client_->Errors();
  // Takes one item a pass and starts again from the top, so an error goes before waiting signals,
  // and signals before states. With one error and two signals queued, the error ends the loop and
  // the signals stay unhandled.
  for (;;) {
    if (ctx_->IsDone()) return;
    if (auto report = errors.TryPop()) {
      failure = report->Err;
      break;
    }
    if (auto signal = signals.TryPop()) {
      if (base::Error err = peer_->HandleSignal(*ctx_, *signal)) {
        failure = err;
        break;
      }
      continue;
    }
    if (auto state = states.TryPop()) {
      // Only the creator offers, and once: of ready, waiting, ready, the first ready starts the
      // peer and the second is ignored.
      if (creator_ && !offered && *state == rendezvous::StateReady) {
        offered = true;
        if (base::Error err = peer_->Start(*ctx_)) {
          failure = err;
          break;
        }
      }
      continue;
    }
    // Reached only when the three pops found nothing, so what was queued before a close is still
    // handled.
    if (errors.IsClosed() || signals.IsClosed() || states.IsClosed()) {
      failure = ErrRendezvousClosed;
      break;
    }
    base::WaitAny({&ctx_->Done(), &errors, &signals, &states});
  }
  // Once the path is direct, losing the room is no failure; a persistent link closes it on
  // purpose.
  if (peer_->State().Kind == webrtcpeer::StateKind::kDirect) {
    // The path no longer needs the room.
    sender_->Detach();
    return;
  }
  // Only the first failure counts.
  failures_.TryPush(rendezvous::Report{failure}).IgnoreError();
  // Must follow the push: closing the peer ends the wait in connect, which then looks in failures_
  // for the reason.
  closeOnce();
}

namespace {

// The set-up bound of a persistent link. Whichever of the timer and the
// returning connect takes the lock first decides; an established link is
// never cancelled by it.
struct SetupBound {
  base::Mutex mu;
  bool returned GUARDED_BY(mu) = false;
  bool fired GUARDED_BY(mu) = false;
};

}  // namespace

// Does the work of the four public entry points. setup_bound counts only for a persistent link; a
// temporary one is limited by TemporaryLifetime, which goes on running after set-up.
base::Result<LinkPtr> connect(const base::ContextPtr& ctx, const Config& config,
                              base::ByteView secret, bool creator, bool persistent,
                              webrtcpeer::Options peer_options,
                              std::chrono::milliseconds setup_bound) {
  if (!ctx || secret.size() != SecretBytes) return ErrConfigurationInvalid;
  // An unset service is reported as such before the issuer or the room is
  // tried: neither could be reached.
  for (const auto* origin : {&config.Issuer, &config.Origin}) {
    if (base::Error err = serviceorigins::Require(*origin ? &**origin : nullptr)) return err;
  }
  base::ContextPtr link_ctx;
  base::CancelFunc cancel;
  auto bound = std::make_shared<SetupBound>();
  uint64_t timer = 0;
  if (persistent) {
    // No deadline here, as it would end the link later on. The timer bounds set-up alone, and its
    // callback shares ownership of bound because it may run after connect has returned.
    std::tie(link_ctx, cancel) = base::WithCancel(ctx);
    timer = base::Timer::Schedule(base::Clock::now() + setup_bound, [bound, cancel] {
      {
        base::MutexLock lock(bound->mu);
        if (bound->returned) return;
        bound->fired = true;
      }
      cancel();
    });
  } else {
    std::tie(link_ctx, cancel) = base::WithTimeout(ctx, config.Timings.TemporaryLifetime);
  }
  auto fail = [&](const base::Error& err) -> base::Error {
    cancel();
    if (timer) base::Timer::Cancel(timer);
    return err;
  };

  const uint32_t role = creator ? na::RoleCreator : na::RoleJoiner;
  const std::string_view peer_role = creator ? webrtcpeer::RoleInitiator : webrtcpeer::RoleJoiner;
  auto room = signaling::DeriveRoomID(secret);
  if (!room.ok()) return fail(room.error());
  auto headers = rendezvous::AcquireAdmission(link_ctx, config.Issuer ? &*config.Issuer : nullptr,
                                              *room, role, config.Issuers, config.HTTPTransport);
  if (!headers.ok()) return fail(headers.error());
  auto codec = signaling::NewCodec(secret, peer_role);
  if (!codec.ok()) return fail(codec.error());
  auto client =
      rendezvous::Client::New(config.Origin ? &*config.Origin : nullptr, *room,
                              std::shared_ptr<signaling::Codec>(std::move(*codec)), *headers);
  if (!client.ok()) return fail(client.error());
  std::shared_ptr<rendezvous::Client> room_client = std::move(*client);
  auto sender = std::make_shared<detachableSignalSender>(
      [room_client](const base::Context& c, const signaling::Signal& s) {
        return room_client->SendSignal(c, s);
      });

  if (config.Diagnostics) peer_options.StreamChannels = webrtcpeer::DefaultStreamChannelOptions();
  auto peer = webrtcpeer::New(
      peer_role,
      [sender](const base::Context& c, const signaling::Signal& s) { return sender->Send(c, s); },
      std::move(peer_options));
  // No Link owns the room client yet, so it is closed by hand.
  if (!peer.ok()) {
    room_client->Close().IgnoreError();
    return fail(peer.error());
  }

  LinkPtr link(new Link(link_ctx, cancel, creator));
  link->peer_ = *peer;
  link->client_ = room_client;
  link->sender_ = sender;
  // Closing blocks (the room waits for its reader), and cancel callbacks
  // must not: the closing runs on a thread of its own, which the link's
  // Close joins. Weak references, so a link closed and gone is not kept
  // alive by its context.
  std::weak_ptr<webrtcpeer::Peer> weak_peer = link->peer_;
  std::weak_ptr<rendezvous::Client> weak_client = room_client;
  const uint64_t on_cancel = link_ctx->OnCancel([weak_peer, weak_client, closer = link->closer_] {
    base::MutexLock lock(closer->mu);
    // After Close the Peer and the room are closed already.
    if (closer->closed || closer->thread.joinable()) return;
    closer->thread = std::thread([weak_peer, weak_client] {
      if (auto p = weak_peer.lock()) p->Close().IgnoreError();
      if (auto c = weak_client.lock()) c->Close().IgnoreError();
    });
  });

  if (base::Error err = room_client->Connect(*link_ctx)) {
    // Removed first, so that the cancel in Close does not start a closing thread.
    link_ctx->RemoveOnCancel(on_cancel);
    link->Close().IgnoreError();
    return fail(err);
  }
  {
    base::MutexLock lock(link->pump_mu_);
    // The thread holds a plain pointer; the link's destructor joins it through Close.
    link->pump_ = std::thread([l = link.get()] { l->pump(); });
  }

  auto [state, wait_err] = link->peer_->WaitDirect(*link_ctx, 0);
  (void)state;
  if (wait_err) {
    link->Close().IgnoreError();
    // Close has joined the pump, so its failure, if there is one, is already queued. It names the
    // cause, where wait_err may only say that the peer was closed.
    if (auto failure = link->failures_.TryPop()) return fail(failure->Err);
    return fail(wait_err);
  }
  if (persistent) {
    // Detached before the room closes, so late candidates are dropped instead of failing on a
    // closed room.
    link->sender_->Detach();
    room_client->Close().IgnoreError();
  }
  bool late = false;
  {
    base::MutexLock lock(bound->mu);
    // If returned is set first, the timer callback leaves without cancelling. If fired came first,
    // the context is being cancelled and the link cannot be handed out.
    bound->returned = true;
    late = bound->fired;
  }
  if (timer) base::Timer::Cancel(timer);
  if (late) {
    // The bound ran out as the path came up: the link is being cancelled.
    link->Close().IgnoreError();
    return fail(base::ErrCanceled);
  }
  return link;
}

base::Result<LinkPtr> Connect(const base::ContextPtr& ctx, const Config& config,
                              base::ByteView secret, bool creator) {
  return connect(ctx, config, secret, creator, false, {}, {});
}

base::Result<LinkPtr> ConnectPersistent(const base::ContextPtr& ctx, const Config& config,
                                        base::ByteView secret, bool creator) {
  return connect(ctx, config, secret, creator, true, {}, config.Timings.PersistentSetup);
}

base::Result<LinkPtr> ConnectSession(const base::ContextPtr& ctx, const Config& config,
                                     base::ByteView secret, bool creator) {
  return connect(ctx, config, secret, creator, true, {}, config.Timings.SessionSetup);
}

base::Result<LinkPtr> ConnectSessionWithOptions(const base::ContextPtr& ctx, const Config& config,
                                                base::ByteView secret, bool creator,
                                                const ConnectSessionOptions& options) {
  webrtcpeer::Options peer_options;
  peer_options.ControlChannel = options.ControlChannel;
  return connect(ctx, config, secret, creator, true, std::move(peer_options),
                 config.Timings.SessionSetup);
}

}  // namespace kestry::nativepairing
