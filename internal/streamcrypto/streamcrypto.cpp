/*
 * Derives one AES-GCM key per direction from a shared secret and carries sealed frames over a
 * FrameTransport. NewWithEntropy checks its input, builds both ciphers, draws the outgoing salt
 * and then sets the hooks that drive reception. A ready frame, or a consumer's take, calls
 * Core::Kick, which opens frames in order, passes them through the replay window and queues the
 * plaintexts. Senders take turns through a one-token slot, which also guards the outgoing cipher.
 * The channel ends through Core::Terminate, and the first reason given stays.
 */
#include "internal/streamcrypto/streamcrypto.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "internal/base/byte_reader.h"
#include "internal/base/defer.h"
#include "internal/base/encoding.h"
#include "internal/base/thread_annotations.h"
#include "internal/protocol/keycontext/keycontext.h"
#include "internal/sealedframe/sealedframe.h"
#include "internal/streamcrypto/labels.h"

namespace kestry::streamcrypto {

namespace {

namespace keycontext = protocol::keycontext;

constexpr uint64_t kMaxCounter = std::numeric_limits<uint64_t>::max();
constexpr size_t kMinFrameBytes = HeaderBytes + 1 + GCMTagBytes;
base::Error SystemEntropy(base::MutableByteView out) { return base::crypto::RandomFill(out); }

base::Result<base::crypto::AesGcm> DeriveAEAD(base::ByteView secret, base::ByteView context) {
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes key, DeriveKey(secret, context));
  base::Result<base::crypto::AesGcm> cipher = base::crypto::AesGcm::New(key.view());
  // Wiped before the result is looked at, so that success and failure both pass through it.
  key.Wipe();
  if (!cipher.ok()) return base::Wrap(ErrCipherInitFailed, cipher.error());
  return cipher;
}

// The cipher of one direction, from that direction's key context.
base::Result<base::crypto::AesGcm> DirectionAEAD(base::ByteView secret, const Binding& binding,
                                                 uint32_t direction) {
  KESTRY_ASSIGN_OR_RETURN(base::Bytes context, MarshalStreamContext(binding, direction));
  base::Result<base::crypto::AesGcm> cipher = DeriveAEAD(secret, context);
  base::Wipe(context);
  return cipher;
}

}  // namespace

base::Result<base::Bytes> MarshalStreamContext(const Binding& binding, uint32_t direction) {
  keycontext::Context context;
  context.Scope = keycontext::ScopeStreamDirection;
  context.Generation = binding.Generation;
  context.Feature = binding.Feature;
  context.GrantID = binding.GrantID;
  context.StreamID = binding.StreamID;
  // The direction is the only field in which a channel's two contexts differ, so it alone makes
  // the two keys differ.
  context.Direction = direction;
  context.KeyEpoch = 0;
  base::Result<base::Bytes> out = keycontext::Marshal(context);
  base::Wipe(context.GrantID);
  base::Wipe(context.StreamID);
  return out;
}

base::Result<base::SecretBytes> DeriveKey(base::ByteView secret, base::ByteView context) {
  // The info is the 33-byte label followed by the context: a 100-byte context makes 133 bytes and
  // starts at offset 33.
  base::SecretBytes info(kKeyInfoLabel.size() + context.size());
  std::memcpy(info.data(), kKeyInfoLabel.data(), kKeyInfoLabel.size());
  if (!context.empty()) {
    std::memcpy(info.data() + kKeyInfoLabel.size(), context.data(), context.size());
  }
  base::SecretBytes key(base::crypto::kAesGcmKeySize);
  base::Error err =
      base::crypto::HkdfSha256(secret, base::AsBytes(kKeySalt), info.view(), key.mutable_view());
  info.Wipe();
  if (err) return base::Wrap(ErrKeyDerivationFailed, err);
  return key;
}

base::Result<base::Bytes> SealFrame(base::crypto::AesGcm& cipher, uint8_t direction,
                                    const Salt& salt, uint64_t counter, base::ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > MaxPlaintextBytes) return ErrPlaintextSize;
  return sealedframe::Seal(cipher, WireVersion, direction, salt, counter, plaintext);
}

std::optional<OpenedFrame> OpenFrame(base::crypto::AesGcm& cipher, uint8_t expected_direction,
                                     base::Bytes frame) {
  // Size, version and direction are checked before the cipher does any work; the direction test
  // turns away a frame sent back to its own sender. Each failure gives the same std::nullopt,
  // without a cause.
  base::ByteReader r(frame);
  uint8_t version = 0, direction = 0;
  if (frame.size() < HeaderBytes + GCMTagBytes || frame.size() > MaxFrameBytes ||
      !r.ReadU8(&version) || !r.ReadU8(&direction) || version != WireVersion ||
      direction != expected_direction) {
    return std::nullopt;
  }
  OpenedFrame out;
  // Decrypts within `frame`, which from here on holds the plaintext alone, so the size test below
  // is on the plaintext.
  if (!sealedframe::OpenInPlace(cipher, frame, out.salt, out.counter)) return std::nullopt;
  // An empty plaintext (a 30-byte frame) authenticates but is refused.
  if (frame.empty() || frame.size() > MaxPlaintextBytes) {
    base::Wipe(frame);
    return std::nullopt;
  }
  out.plaintext = base::SecretBytes(std::move(frame));
  return out;
}

std::optional<OpenedFrame> OpenFrame(base::crypto::AesGcm& cipher, uint8_t expected_direction,
                                     base::ByteView frame) {
  // Opening works in place, so a borrowed view has to be copied first.
  return OpenFrame(cipher, expected_direction, base::Bytes(frame.begin(), frame.end()));
}

// ---- The shared core ----

static_assert(ReplayWindow == sealedframe::InboundWindow::kWidth);

// The state that the hooks of the transport and the queue reach. It is held by shared_ptr so that
// a hook already running keeps it alive while the Channel is being destroyed.
struct Channel::Core {
  std::shared_ptr<FrameTransport> transport;
  // No mutex guards it: the `opening` flag lets one thread at a time into Drain.
  std::optional<base::crypto::AesGcm> incoming;  // the one opener only
  uint8_t incoming_direction = 0;

  mutable base::Mutex state_mu;
  bool closed GUARDED_BY(state_mu) = false;
  base::Error term_err GUARDED_BY(state_mu);
  uint64_t counter GUARDED_BY(state_mu) = 0;
  Salt outgoing_salt GUARDED_BY(state_mu){};
  sealedframe::InboundWindow inbound GUARDED_BY(state_mu);
  bool opening GUARDED_BY(state_mu) = false;  // a thread is in Kick
  bool again GUARDED_BY(state_mu) = false;    // Kick asked meanwhile

  base::Queue<base::SecretBytes> incoming_queue{MaxReceiveQueue};
  base::Event done;

  // Opens what can be opened now. A call while another thread (or this one,
  // from a hook further down) is opening only asks that opener to look again,
  // so frames are opened one at a time and in order, and nobody waits.
  void Kick();
  void Drain();
  void HandleFrame(base::Bytes frame);
  bool AcceptInboundLocked(const Salt& salt, uint64_t counter) REQUIRES(state_mu);
  void Terminate(const base::Error& err);
};

void Channel::Core::Kick() {
  {
    base::MutexLock lock(state_mu);
    if (opening) {
      // Example: A is in Drain when B calls. B sets `again` and returns; A finishes, finds it set,
      // clears it and drains once more.
      again = true;
      return;
    }
    opening = true;
  }
  for (;;) {
    Drain();
    base::MutexLock lock(state_mu);
    // The test of `again` and the reset of `opening` share one lock hold. Were they apart, a call
    // falling between them would only set the flag, and its frame would lie unopened until the
    // next hook.
    if (!again) {
      opening = false;
      return;
    }
    again = false;
  }
}

void Channel::Core::Drain() {
  base::Queue<base::Bytes>& frames = transport->Incoming();
  for (;;) {
    if (done.IsSet()) return;
    // A consumer that falls behind stops the opening, not the channel:
    // frames stay with the transport, whose own flow control holds the
    // sender back; the consumer's next take comes back here.
    if (!incoming_queue.RoomSignal().Ready()) return;
    if (std::optional<base::Bytes> frame = frames.TryPop()) {
      HandleFrame(std::move(*frame));
      continue;
    }
    // Empty but open: the transport's ready hook starts the next drain. A close is noticed only
    // here, after the room check, so frames still waiting are opened before ErrTransportClosed
    // ends the channel.
    if (!frames.IsClosed()) return;
    // The last frames may have come just before the close.
    if (std::optional<base::Bytes> frame = frames.TryPop()) {
      HandleFrame(std::move(*frame));
      continue;
    }
    Terminate(ErrTransportClosed);
    return;
  }
}

void Channel::Core::HandleFrame(base::Bytes frame) {
  if (frame.size() > MaxFrameBytes) return;
  // A frame that does not open is dropped and the channel goes on. The replay window is asked only
  // after the tag has been verified, so a forged counter cannot move it.
  std::optional<OpenedFrame> opened = OpenFrame(*incoming, incoming_direction, std::move(frame));
  if (!opened) return;
  {
    base::MutexLock lock(state_mu);
    if (!AcceptInboundLocked(opened->salt, opened->counter)) return;  // wiped with `opened`
  }
  // The one opener took the frame only with room in the queue and consumers
  // only make more, so the push cannot find it full; pushed outside the
  // lock because the queue's ready hook runs the consumer's code.
  base::Error push_err = incoming_queue.TryPush(std::move(opened->plaintext));
  // Other push errors are ignored: another thread may have closed the queue through Terminate
  // since the lock was released.
  if (base::Is(push_err, base::ErrQueueFull)) Terminate(ErrReceiveQueueFull);
}

bool Channel::Core::AcceptInboundLocked(const Salt& salt, uint64_t counter) {
  // Terminate wipes the window, so it must not be consulted after that.
  if (closed) return false;
  return inbound.Accept(salt, counter);
}

void Channel::Core::Terminate(const base::Error& err) {
  {
    base::MutexLock lock(state_mu);
    // Later calls change nothing: if the transport closed first, a Close afterwards leaves
    // ErrTransportClosed in term_err.
    if (closed) return;
    closed = true;
    term_err = err;
    base::Wipe(outgoing_salt);
    inbound.Wipe();
  }
  // Set after term_err is stored, so whoever wakes on `done` finds the reason through Err. Both
  // calls are made without the lock, since a thread or hook they wake may need it.
  done.Set();
  incoming_queue.Close();
}

// ---- Opening ----

base::Result<std::unique_ptr<Channel>> Open(std::shared_ptr<FrameTransport> transport,
                                            base::ByteView secret, const Binding& binding,
                                            std::string_view role) {
  return New(std::move(transport), Options{secret, binding, std::string(role)});
}

base::Result<std::unique_ptr<Channel>> New(std::shared_ptr<FrameTransport> transport,
                                           const Options& options) {
  return NewWithEntropy(std::move(transport), options, SystemEntropy);
}

base::Result<std::unique_ptr<Channel>> NewWithEntropy(std::shared_ptr<FrameTransport> transport,
                                                      const Options& options,
                                                      const Entropy& entropy) {
  if (!transport) return ErrTransportInvalid;
  if (options.Secret.size() != SecretBytes) return ErrSecretInvalid;
  if (!entropy) return ErrEntropyFailed;
  uint8_t out_dir, in_dir;
  // The numbers mirror each other: the initiator sends on 1 and the responder receives on 1, so
  // both derive the same key for that direction.
  if (options.Role == RoleInitiator) {
    out_dir = 1;
    in_dir = 2;
  } else if (options.Role == RoleResponder) {
    out_dir = 2;
    in_dir = 1;
  } else {
    return ErrRoleInvalid;
  }
  const Binding& binding = options.Binding;
  if (binding.GrantID.size() != IDBytes || binding.StreamID.size() != IDBytes) {
    return ErrBindingInvalid;
  }
  KESTRY_RETURN_IF_ERROR(protocol::featurecap::RequireProfile(binding.Feature).error());
  {
    // A trial encoding, so that a binding that cannot be encoded fails before a channel exists.
    KESTRY_ASSIGN_OR_RETURN(base::Bytes check, MarshalStreamContext(binding, 1));
    base::Wipe(check);
  }

  std::unique_ptr<Channel> ch(new Channel());
  Channel::Core& core = *ch->core_;
  core.transport = std::move(transport);
  ch->outgoing_direction_ = out_dir;
  core.incoming_direction = in_dir;
  KESTRY_ASSIGN_OR_RETURN(base::crypto::AesGcm outgoing,
                          DirectionAEAD(options.Secret, binding, out_dir));
  KESTRY_ASSIGN_OR_RETURN(base::crypto::AesGcm incoming,
                          DirectionAEAD(options.Secret, binding, in_dir));
  ch->outgoing_.emplace(std::move(outgoing));
  core.incoming.emplace(std::move(incoming));
  {
    base::MutexLock lock(core.state_mu);  // nothing else sees the core yet
    if (base::Error err = entropy(base::MutableByteView(core.outgoing_salt))) {
      // Matches ErrEntropyFailed by identity; the cause is only written out.
      return base::WithDetail(ErrEntropyFailed, err.text());
    }
  }
  ch->send_slot_.TryPush(0).IgnoreError();
  // The core owns the queue and shares the transport that store these hooks, so a shared pointer
  // in them would form a cycle and keep the core alive.
  std::weak_ptr<Channel::Core> weak = ch->core_;
  core.incoming_queue.SetPopHook([weak](const base::SecretBytes&) {
    if (auto c = weak.lock()) c->Kick();
  });
  core.transport->Incoming().SetReadyHook([weak] {
    if (auto c = weak.lock()) c->Kick();
  });
  // Frames that came before the hook was set.
  core.Kick();
  return ch;
}

Channel::Channel() : core_(std::make_shared<Core>()) {}

Channel::~Channel() { Close().IgnoreError(); }

base::Queue<base::SecretBytes>& Channel::Incoming() { return core_->incoming_queue; }

const base::Event& Channel::Done() const { return core_->done; }

// ---- Sending ----

base::Error Channel::AcquireSendSlot(const base::Context& ctx) {
  for (;;) {
    if (send_slot_.TryPop()) return base::Error();
    // The result is an index into this list. Index 2 only says that a token was seen; another
    // sender may take it first, so the loop tries again.
    int ready = base::WaitAny({&core_->done, &ctx.Done(), &send_slot_});
    if (ready == 0) return ErrClosed;
    if (ready == 1) return ctx.Err();
  }
}

void Channel::ReleaseSendSlot() { send_slot_.TryPush(0).IgnoreError(); }

base::Error Channel::Send(const base::Context& ctx, base::ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > MaxPlaintextBytes) return ErrPlaintextSize;
  KESTRY_RETURN_IF_ERROR(AcquireSendSlot(ctx));
  // The slot stays taken until the transport's Send has returned, so frames are handed over in
  // counter order.
  base::Defer release([this] { ReleaseSendSlot(); });
  return SealAndSend(&ctx, plaintext);
}

base::Error Channel::TrySend(base::ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > MaxPlaintextBytes) return ErrPlaintextSize;
  if (core_->done.IsSet()) return ErrClosed;
  if (!send_slot_.TryPop()) return ErrWouldBlock;
  base::Defer release([this] { ReleaseSendSlot(); });
  return SealAndSend(nullptr, plaintext);
}

void Channel::SetWritableHook(std::function<void()> hook) {
  if (!core_->transport) return;
  core_->transport->SetWritableHook(std::move(hook));
}

base::Error Channel::SealAndSend(const base::Context* ctx, base::ByteView plaintext) {
  uint64_t counter;
  Salt salt;
  {
    base::MutexLock lock(core_->state_mu);
    if (core_->closed) return ErrClosed;
    // The highest counter is never used: 2^64 - 2 is the last one sealed, so the increment cannot
    // wrap to 0 and repeat counters under the same key and salt.
    if (core_->counter == kMaxCounter) return ErrCounterExhausted;
    // A blocking send uses the counter up even if a later step fails; a
    // try takes it only once the frame has left (the send slot keeps it
    // ours meanwhile).
    counter = ctx != nullptr ? core_->counter++ : core_->counter;
    // Copied because Terminate may wipe the original while the sealing runs without the lock.
    salt = core_->outgoing_salt;
  }
  base::Result<base::Bytes> frame =
      SealFrame(*outgoing_, outgoing_direction_, salt, counter, plaintext);
  base::Wipe(salt);
  if (!frame.ok()) return frame.error();
  if (core_->done.IsSet()) return ErrClosed;
  if (ctx == nullptr) {
    base::Error err = core_->transport->TrySend(*frame);
    // With the counter at 7, a try that would block drops its frame and the next one is sealed
    // with 7 again. Success and every other error move on to 8, since two frames sent with one
    // counter would break AES-GCM.
    if (base::Is(err, base::ErrWouldBlock)) return ErrWouldBlock;
    base::MutexLock lock(core_->state_mu);
    ++core_->counter;
    return err;
  }
  if (ctx->IsDone()) return ctx->Err();
  return core_->transport->Send(*ctx, *frame);
}

// ---- Ending ----

base::Error Channel::Close() {
  if (!core_->transport) return base::Error();  // never opened
  core_->Terminate(ErrClosed);
  // Cleared so that the transport keeps no callback for a channel that has ended. A second Close
  // only repeats this, as Terminate returns early.
  core_->transport->Incoming().SetReadyHook(nullptr);
  core_->transport->SetWritableHook(nullptr);
  return base::Error();
}

base::Error Channel::Err() const {
  base::MutexLock lock(core_->state_mu);
  // Empty while the channel is open.
  return core_->term_err;
}

}  // namespace kestry::streamcrypto
