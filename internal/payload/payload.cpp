#include "internal/payload/payload.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "internal/base/defer.h"
#include "internal/payload/labels.h"

namespace kestry::payload {

static_assert(InboundReplayWindow == InboundWindow::kWidth);

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMaxCounter = std::numeric_limits<uint64_t>::max();

base::Error SystemEntropy(base::MutableByteView out) { return base::crypto::RandomFill(out); }

std::string Concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

}  // namespace

// ---- Gate ----

Channel::Gate::Gate() { token_.TryPush(0).IgnoreError(); }

void Channel::Gate::Lock() {
  for (;;) {
    if (token_.TryPop()) return;
    base::WaitAny({&token_});
  }
}

void Channel::Gate::Unlock() { token_.TryPush(0).IgnoreError(); }

base::Error Channel::Gate::LockContext(const base::Context& ctx, const base::Event& closed) {
  for (;;) {
    if (token_.TryPop()) {
      if (ctx.IsDone()) {
        Unlock();
        return ctx.Err();
      }
      if (closed.IsSet()) {
        Unlock();
        return ErrChannelClosed;
      }
      return base::Error();
    }
    int ready = base::WaitAny({&closed, &ctx.Done(), &token_});
    if (ready == 0) return ErrChannelClosed;
    if (ready == 1) return ctx.Err();
  }
}

// ---- Opening ----

base::Result<std::unique_ptr<Channel>> Open(const base::Context& ctx,
                                            std::shared_ptr<FrameTransport> transport,
                                            base::ByteView secret, std::string_view role) {
  return OpenWithOptions(ctx, std::move(transport), secret, role, OpenOptions{});
}

base::Result<std::unique_ptr<Channel>> OpenPeerSessionV2(const base::Context& ctx,
                                                         std::shared_ptr<FrameTransport> transport,
                                                         base::ByteView secret,
                                                         std::string_view role) {
  OpenOptions options;
  options.peer_session_v2 = true;
  return OpenWithOptions(ctx, std::move(transport), secret, role, options);
}

base::Result<std::unique_ptr<Channel>> OpenWithOptions(const base::Context& ctx,
                                                       std::shared_ptr<FrameTransport> transport,
                                                       base::ByteView secret, std::string_view role,
                                                       const OpenOptions& options) {
  if (!transport) return ErrTransportInvalid;
  if (secret.size() != InvitationBytes) return ErrInvalidInvitationLength;
  KESTRY_ASSIGN_OR_RETURN(DirectionSet dirs, Directions(role));
  const Entropy entropy = options.entropy ? options.entropy : Entropy(SystemEntropy);
  const Timings& timings = options.timings;

  // Not started: destroying it on a failed opening leaves the transport
  // alone, and the nonces are wiped by their own destructors.
  std::unique_ptr<Channel> ch(new Channel());
  ch->transport_ = transport;
  ch->role_ = std::string(role);
  ch->expected_role_ = std::string(dirs.expected_role);
  ch->out_dir_ = dirs.outgoing;
  ch->in_dir_ = dirs.incoming;
  ch->timings_ = timings;
  ch->now_ = options.now;

  {
    base::ByteView salt = base::AsBytes(kBootstrapSalt);
    KESTRY_ASSIGN_OR_RETURN(
        base::crypto::AesGcm out,
        DeriveAEAD(secret, salt, Concat(kBootstrapLabelPrefix, dirs.out_label)));
    KESTRY_ASSIGN_OR_RETURN(base::crypto::AesGcm in,
                            DeriveAEAD(secret, salt, Concat(kBootstrapLabelPrefix, dirs.in_label)));
    ch->bootstrap_outgoing_.emplace(std::move(out));
    ch->bootstrap_incoming_.emplace(std::move(in));
  }

  ch->local_nonce_ = base::SecretBytes(NonceBytes);
  if (base::Error err = entropy(ch->local_nonce_.mutable_view())) {
    return base::Wrap(ErrEntropyFailed, err);
  }
  if (base::Error err = entropy(base::MutableByteView(ch->bootstrap_salt_))) {
    return base::Wrap(ErrEntropyFailed, err);
  }
  ch->local_nonce_text_ = EncodeNonce(ch->local_nonce_.view());

  // The handshake. `acked_remote` is the remote nonce text this side last
  // acknowledged in a hello that was sent successfully; `peer_acked_local`
  // whether the latest accepted hello acknowledged the local nonce.
  std::string acked_remote;
  bool peer_acked_local = false;
  auto hello_step = [&]() -> base::Error {
    std::optional<std::string> ack;
    if (!ch->remote_nonce_text_.empty()) ack = ch->remote_nonce_text_;
    base::Error err = ch->SendHello(&ctx, ack);
    if (!err && ack) acked_remote = *ack;
    return err;
  };

  base::Queue<base::Bytes>& frames = transport->Incoming();
  const std::vector<const base::Waitable*> sources = {&ctx.Done(), &frames, &transport->Done()};

  const base::TimePoint start = base::Clock::now();
  const base::TimePoint deadline = start + timings.handshake_timeout;
  base::TimePoint next_tick = start + timings.handshake_interval;
  if (hello_step() && ctx.IsDone()) return ErrHandshakeAborted;
  for (;;) {
    if (!ch->remote_nonce_text_.empty() && peer_acked_local &&
        acked_remote == ch->remote_nonce_text_) {
      break;
    }
    const base::TimePoint now = base::Clock::now();
    if (now >= deadline) return ErrHandshakeTimeout;
    if (now >= next_tick) {
      hello_step().IgnoreError();
      next_tick = now + timings.handshake_interval;
      continue;
    }
    int ready = base::WaitAny(sources, std::min(deadline, next_tick));
    if (ready < 0) continue;
    if (ready == 0) return ErrHandshakeAborted;
    if (ready == 2) return ErrTransportClosed;
    std::optional<base::Bytes> frame = frames.TryPop();
    if (!frame) {
      if (frames.IsClosed()) return ErrTransportClosed;
      continue;
    }
    base::Result<OpenedFrame> opened =
        OpenFrame(*ch->bootstrap_incoming_, ch->in_dir_, std::move(*frame));
    if (!opened.ok()) continue;
    base::Result<Hello> hello = ParseHello(opened->plaintext.view(), ch->expected_role_);
    opened->plaintext.Wipe();
    if (!hello.ok()) continue;
    base::Result<base::SecretBytes> nonce = DecodeNonce(hello->nonce);
    if (!nonce.ok()) continue;
    const bool acks_local = hello->acknowledge == ch->local_nonce_text_;
    if (ch->remote_nonce_text_.empty() || (hello->nonce != ch->remote_nonce_text_ && acks_local)) {
      // Adopt the first nonce, or replace it by one that acknowledges ours.
      ch->remote_nonce_ = std::move(nonce).value();
      ch->remote_nonce_text_ = hello->nonce;
    } else if (hello->nonce != ch->remote_nonce_text_) {
      continue;  // another nonce that does not know ours: ignored
    }
    ch->remote_bootstrap_salt_ = opened->salt;
    hello_step().IgnoreError();
    peer_acked_local = acks_local;
  }

  // Session keys from both nonces, ordered by role.
  base::crypto::Digest32 session_salt =
      ch->role_ == kRoleInitiator ? SessionSalt(ch->local_nonce_.view(), ch->remote_nonce_.view())
                                  : SessionSalt(ch->remote_nonce_.view(), ch->local_nonce_.view());
  base::Defer wipe_salt([&] { base::Wipe(session_salt); });
  {
    KESTRY_ASSIGN_OR_RETURN(
        base::crypto::AesGcm out,
        DeriveAEAD(secret, session_salt, Concat(kSessionLabelPrefix, dirs.out_label)));
    KESTRY_ASSIGN_OR_RETURN(
        base::crypto::AesGcm in,
        DeriveAEAD(secret, session_salt, Concat(kSessionLabelPrefix, dirs.in_label)));
    ch->outgoing_.emplace(std::move(out));
    ch->incoming_.emplace(std::move(in));
  }
  if (base::Error err = entropy(base::MutableByteView(ch->out_salt_))) {
    return base::Wrap(ErrEntropyFailed, err);
  }
  if (options.peer_session_v2) {
    KESTRY_ASSIGN_OR_RETURN(base::SecretBytes v2, DeriveV2Material(secret, session_salt));
    base::MutexLock lock(ch->v2_mu_);  // nothing else sees ch yet
    ch->v2_material_ = std::move(v2);
  }
  ch->linger_until_ = ch->Now() + timings.handshake_linger;
  ch->Start();
  return ch;
}

base::Error Channel::SendHello(const base::Context* ctx,
                               const std::optional<std::string>& acknowledge) {
  std::string json = WriteHello(Hello{role_, local_nonce_text_, acknowledge});
  if (bootstrap_counter_ == kMaxCounter) {
    base::Wipe(json);
    return ErrCounterExhausted;
  }
  base::Result<base::Bytes> frame = SealFrame(*bootstrap_outgoing_, out_dir_, bootstrap_salt_,
                                              bootstrap_counter_, base::AsBytes(json));
  base::Wipe(json);
  if (!frame.ok()) return frame.error();
  ++bootstrap_counter_;
  if (ctx == nullptr) return transport_->TrySend(*frame);
  return transport_->Send(*ctx, *frame);
}

void Channel::Start() {
  opener_ = std::make_shared<Opener>();
  {
    base::MutexLock lock(opener_->mu);
    opener_->channel = this;
  }
  started_ = true;
  incoming_plain_.SetPopHook(
      [opener = opener_](const base::SecretBytes&) { Opener::Kick(opener); });
  transport_->Incoming().SetReadyHook([opener = opener_] { Opener::Kick(opener); });
  // Frames that came after the handshake and before the hook.
  Opener::Kick(opener_);
}

Channel::~Channel() {
  if (started_) Close().IgnoreError();
}

// ---- Sending ----

base::Error Channel::Send(const base::Context& ctx, base::ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > MaxPlaintextBytes) return ErrPlaintextSizeInvalid;
  if (done_.IsSet()) return ErrChannelClosed;
  if (base::Error err = gate_.LockContext(ctx, done_)) return err;
  base::Defer unlock([this] { UnlockGate(true); });
  if (done_.IsSet()) return ErrChannelClosed;
  if (ctx.IsDone()) return ctx.Err();
  if (counter_ == kMaxCounter) return ErrCounterExhausted;
  base::Result<base::Bytes> frame = SealFrame(*outgoing_, out_dir_, out_salt_, counter_, plaintext);
  if (!frame.ok()) return frame.error();
  ++counter_;  // used up even if the transport fails
  return transport_->Send(ctx, *frame);
}

base::Error Channel::TrySend(base::ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > MaxPlaintextBytes) return ErrPlaintextSizeInvalid;
  if (done_.IsSet()) return ErrChannelClosed;
  if (!gate_.TryLock()) {
    // Another sender (or the answer to a late hello) holds the gate: the
    // holder fires the writable hook as it lets go, so a refusal here is
    // always followed by a wake-up. The second try closes the race with a
    // holder that let go before it could see the flag. The flag stays when
    // the second try wins: another TrySend may have set it meanwhile, and
    // this one's release is then its wake-up (one to spare costs a retry).
    gate_refused_.store(true);
    if (!gate_.TryLock()) return base::ErrWouldBlock;
  }
  base::Defer unlock([this] { UnlockGate(false); });
  if (done_.IsSet()) return ErrChannelClosed;
  if (counter_ == kMaxCounter) return ErrCounterExhausted;
  base::Result<base::Bytes> frame = SealFrame(*outgoing_, out_dir_, out_salt_, counter_, plaintext);
  if (!frame.ok()) return frame.error();
  base::Error err = transport_->TrySend(*frame);
  // A frame that did not leave used nothing: the gate kept the counter ours.
  if (base::Is(err, base::ErrWouldBlock)) return err;
  ++counter_;
  return err;
}

void Channel::SetWritableHook(std::function<void()> hook) {
  auto shared = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
  {
    base::MutexLock lock(writable_mu_);
    writable_hook_ = shared;
  }
  if (shared) {
    transport_->SetWritableHook([shared] { (*shared)(); });
  } else {
    transport_->SetWritableHook(nullptr);
  }
}

void Channel::ReleaseGate() {
  gate_.Unlock();
  if (!gate_refused_.exchange(false)) return;
  std::shared_ptr<std::function<void()>> hook;
  {
    base::MutexLock lock(writable_mu_);
    hook = writable_hook_;
  }
  if (hook) (*hook)();
}

void Channel::UnlockGate(bool may_wait) {
  ReleaseGate();
  if (answer_owed_.load()) AnswerOwed(may_wait);
}

void Channel::AnswerOwed(bool may_wait) {
  while (answer_owed_.load()) {
    // Whoever holds the gate answers on its way out.
    if (!gate_.TryLock()) return;
    bool blocked = false;
    // The nonce texts change only under the gate (Close wipes them).
    if (answer_owed_.exchange(false) && !done_.IsSet()) {
      const base::TimePoint now = Now();
      if (!last_bootstrap_response_ ||
          now - *last_bootstrap_response_ >= timings_.linger_answer_gap) {
        base::Error err;
        if (may_wait) {
          auto [ctx, cancel] =
              base::WithTimeout(base::Background(), timings_.linger_answer_timeout);
          err = SendHello(ctx.get(), remote_nonce_text_);
          cancel();
        } else {
          err = SendHello(nullptr, remote_nonce_text_);
        }
        if (base::Is(err, base::ErrWouldBlock)) {
          // No room now: the next sender, which may wait, answers.
          answer_owed_.store(true);
          blocked = true;
        } else {
          last_bootstrap_response_ = now;
        }
      }
    }
    ReleaseGate();
    if (blocked) return;
  }
}

// ---- Receiving ----

void Channel::Opener::Kick(const std::shared_ptr<Opener>& opener) {
  Channel* ch;
  {
    base::MutexLock lock(opener->mu);
    if (opener->channel == nullptr) return;
    if (opener->opening) {
      opener->again = true;
      return;
    }
    opener->opening = true;
    opener->thread = std::this_thread::get_id();
    ch = opener->channel;
  }
  for (;;) {
    const bool stays = ch->Drain(*opener);
    base::MutexLock lock(opener->mu);
    if (!stays || opener->channel == nullptr || !opener->again) {
      opener->opening = false;
      opener->thread = std::thread::id();
      opener->cv.notify_all();
      return;
    }
    opener->again = false;
  }
}

bool Channel::Drain(Opener& opener) {
  base::Queue<base::Bytes>& frames = transport_->Incoming();
  for (;;) {
    if (done_.IsSet()) return true;
    // Looked at before the queue: a frame that arrived before the end is
    // then seen below and handled, not left behind.
    const bool ended = frames.IsClosed() || transport_->Done().IsSet();
    if (incoming_plain_.Size() >= incoming_plain_.Capacity()) {
      // Full and ended: a stalled consumer does not keep the channel open.
      // Full only: the frames stay with the transport, whose bound holds
      // the sender back, until the consumer's next take comes back here.
      if (transport_->Done().IsSet()) EndReceive();
      return true;
    }
    if (std::optional<base::Bytes> frame = frames.TryPop()) {
      if (!HandleFrame(opener, std::move(*frame))) return false;
      continue;
    }
    if (ended) EndReceive();
    return true;
  }
}

bool Channel::HandleFrame(Opener& opener, base::Bytes frame) {
  if (Now() < linger_until_ && HandleLingeringHello(frame)) return true;
  base::Result<OpenedFrame> opened = OpenFrame(*incoming_, in_dir_, std::move(frame));
  if (!opened.ok()) return true;  // dropped without a word
  bool accepted;
  {
    base::MutexLock lock(receive_mu_);
    accepted = inbound_.Accept(opened->salt, opened->counter);
  }
  if (!accepted) return true;  // the plaintext is wiped with `opened`
  // Only the opener adds and it saw room, so the push cannot find the queue
  // full. A closed queue refuses it and wipes it.
  incoming_plain_.TryPush(std::move(opened->plaintext)).IgnoreError();
  // The consumer's ready hook ran in the push and may have closed us.
  return !opener.Gone();
}

void Channel::EndReceive() {
  {
    base::MutexLock lock(v2_mu_);
    done_.Set();
    v2_material_.Wipe();
  }
  incoming_plain_.Close();
}

bool Channel::HandleLingeringHello(base::ByteView frame) {
  if (remote_bootstrap_salt_) {
    std::optional<Salt> salt = FrameSalt(frame);
    if (!salt || *salt != *remote_bootstrap_salt_) return false;
  }
  // On a copy: a frame that is not a hello must reach the data path intact.
  base::Result<OpenedFrame> opened = OpenFrame(*bootstrap_incoming_, in_dir_, frame);
  if (!opened.ok()) return false;  // not a hello: the data path decides
  // Consumed from here on, answered or not.
  base::Result<Hello> hello = ParseHello(opened->plaintext.view(), expected_role_);
  opened->plaintext.Wipe();
  if (!hello.ok()) return true;
  // Close wipes the nonce texts only after the opening has stopped.
  if (done_.IsSet() || hello->nonce != remote_nonce_text_ ||
      hello->acknowledge != local_nonce_text_) {
    return true;
  }
  answer_owed_.store(true);
  AnswerOwed(false);
  return true;
}

// ---- Closing and the v2 hand-over ----

base::Error Channel::Close() {
  {
    base::MutexLock lock(v2_mu_);
    done_.Set();
    v2_material_.Wipe();
  }
  // No frame is opened once this returns: the opening in progress on
  // another thread is waited for; one on this thread (a consumer's hook
  // that closes) stops when the hook returns.
  transport_->Incoming().SetReadyHook(nullptr);
  SetWritableHook(nullptr);
  if (opener_) {
    base::MutexLock lock(opener_->mu);
    while (opener_->opening && opener_->thread != std::this_thread::get_id()) {
      lock.Wait(opener_->cv);
    }
    opener_->channel = nullptr;
  }
  CloseOnce();
  incoming_plain_.Close();
  return close_err_;
}

void Channel::CloseOnce() {
  std::call_once(close_once_, [this] {
    close_err_ = transport_->Close();
    gate_.Lock();
    base::Wipe(out_salt_);
    base::Wipe(bootstrap_salt_);
    local_nonce_.Wipe();
    remote_nonce_.Wipe();
    base::Wipe(local_nonce_text_);
    base::Wipe(remote_nonce_text_);
    gate_.Unlock();
  });
}

base::Result<PeerSessionV2Keying> Channel::ClaimPeerSessionV2Keying(std::string_view role) {
  base::MutexLock lock(v2_mu_);
  if (done_.IsSet()) return ErrV2SessionClosed;
  if (role != role_) return ErrV2SessionRoleMismatch;
  if (v2_material_.size() != V2MaterialBytes) return ErrV2SessionExportUnavailable;
  PeerSessionV2Keying keying;
  keying.RootKey = base::SecretBytes(v2_material_.view().first(32));
  keying.AttemptID = base::SecretBytes(v2_material_.view().subspan(32, 16));
  keying.Generation = 1;
  v2_material_.Wipe();
  return keying;
}

}  // namespace kestry::payload
