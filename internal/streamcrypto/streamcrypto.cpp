#include "internal/streamcrypto/streamcrypto.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/base/defer.h"
#include "internal/base/encoding.h"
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
  context.Direction = direction;
  context.KeyEpoch = 0;
  base::Result<base::Bytes> out = keycontext::Marshal(context);
  base::Wipe(context.GrantID);
  base::Wipe(context.StreamID);
  return out;
}

base::Result<base::SecretBytes> DeriveKey(base::ByteView secret, base::ByteView context) {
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
  if (frame.size() < HeaderBytes + GCMTagBytes || frame.size() > MaxFrameBytes ||
      frame[0] != WireVersion || frame[1] != expected_direction) {
    return std::nullopt;
  }
  OpenedFrame out;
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
  return OpenFrame(cipher, expected_direction, base::Bytes(frame.begin(), frame.end()));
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
    KESTRY_ASSIGN_OR_RETURN(base::Bytes check, MarshalStreamContext(binding, 1));
    base::Wipe(check);
  }

  std::unique_ptr<Channel> ch(new Channel());
  ch->transport_ = std::move(transport);
  ch->outgoing_direction_ = out_dir;
  ch->incoming_direction_ = in_dir;
  KESTRY_ASSIGN_OR_RETURN(base::crypto::AesGcm outgoing,
                          DirectionAEAD(options.Secret, binding, out_dir));
  KESTRY_ASSIGN_OR_RETURN(base::crypto::AesGcm incoming,
                          DirectionAEAD(options.Secret, binding, in_dir));
  ch->outgoing_.emplace(std::move(outgoing));
  ch->incoming_.emplace(std::move(incoming));
  if (base::Error err = entropy(base::MutableByteView(ch->outgoing_salt_))) {
    // Matches ErrEntropyFailed by identity; the cause is only written out.
    return base::WithDetail(ErrEntropyFailed, err.text());
  }
  ch->send_slot_.TryPush(0).IgnoreError();
  ch->receiver_ = std::thread([raw = ch.get()] { raw->ReceiveLoop(); });
  return ch;
}

Channel::~Channel() { Close().IgnoreError(); }

// ---- Sending ----

base::Error Channel::AcquireSendSlot(const base::Context& ctx) {
  for (;;) {
    if (send_slot_.TryPop()) return base::Error();
    int ready = base::WaitAny({&done_, &ctx.Done(), &send_slot_});
    if (ready == 0) return ErrClosed;
    if (ready == 1) return ctx.Err();
  }
}

void Channel::ReleaseSendSlot() { send_slot_.TryPush(0).IgnoreError(); }

base::Error Channel::Send(const base::Context& ctx, base::ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > MaxPlaintextBytes) return ErrPlaintextSize;
  KESTRY_RETURN_IF_ERROR(AcquireSendSlot(ctx));
  base::Defer release([this] { ReleaseSendSlot(); });
  uint64_t counter;
  Salt salt;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (closed_) return ErrClosed;
    if (counter_ == kMaxCounter) return ErrCounterExhausted;
    counter = counter_++;  // used up even if a later step fails
    salt = outgoing_salt_;
  }
  base::Result<base::Bytes> frame =
      SealFrame(*outgoing_, outgoing_direction_, salt, counter, plaintext);
  base::Wipe(salt);
  if (!frame.ok()) return frame.error();
  if (done_.IsSet()) return ErrClosed;
  if (ctx.IsDone()) return ctx.Err();
  return transport_->SendFrame(ctx, std::move(frame).value());
}

// ---- Receiving ----

void Channel::ReceiveLoop() {
  base::Queue<base::Bytes>& frames = transport_->IncomingFrames();
  for (;;) {
    if (done_.IsSet()) break;
    // A consumer that falls behind stops this loop, not the channel: frames
    // stay with the transport, whose own flow control holds the sender back.
    if (!incoming_queue_.RoomSignal().Ready()) {
      base::WaitAny({&done_, &incoming_queue_.RoomSignal()});
      continue;
    }
    if (std::optional<base::Bytes> frame = frames.TryPop()) {
      HandleFrame(std::move(*frame));
      continue;
    }
    if (frames.IsClosed()) {
      Terminate(ErrTransportClosed);
      break;
    }
    base::WaitAny({&done_, &frames});
  }
  incoming_queue_.Close();
}

void Channel::HandleFrame(base::Bytes frame) {
  if (frame.size() > MaxFrameBytes) return;
  std::optional<OpenedFrame> opened = OpenFrame(*incoming_, incoming_direction_, std::move(frame));
  if (!opened) return;
  base::Error push_err;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (!AcceptInboundLocked(opened->salt, opened->counter)) return;  // wiped with `opened`
    // This loop is the only producer and took the frame only with room in
    // the queue, so the push cannot find it full.
    push_err = incoming_queue_.TryPush(std::move(opened->plaintext));
  }
  if (base::Is(push_err, base::ErrQueueFull)) Terminate(ErrReceiveQueueFull);
}

bool Channel::AcceptInboundLocked(const Salt& salt, uint64_t counter) {
  if (closed_) return false;
  if (!inbound_salt_) {
    inbound_salt_ = salt;
  } else if (*inbound_salt_ != salt) {
    return false;
  }
  if (counter > highest_inbound_) {
    uint64_t shift = counter - highest_inbound_;
    seen_inbound_ = shift >= ReplayWindow ? std::bitset<ReplayWindow>() : seen_inbound_ << shift;
    seen_inbound_.set(0);
    highest_inbound_ = counter;
    return true;
  }
  uint64_t back = highest_inbound_ - counter;
  if (back >= ReplayWindow || seen_inbound_.test(back)) return false;
  seen_inbound_.set(back);
  return true;
}

// ---- Ending ----

void Channel::Terminate(const base::Error& err) {
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (closed_) return;
    closed_ = true;
    term_err_ = err;
    base::Wipe(outgoing_salt_);
    if (inbound_salt_) base::Wipe(*inbound_salt_);
    inbound_salt_.reset();
    seen_inbound_.reset();
  }
  done_.Set();
}

base::Error Channel::Close() {
  Terminate(ErrClosed);
  std::lock_guard<std::mutex> lock(join_mu_);
  if (receiver_.joinable() && receiver_.get_id() != std::this_thread::get_id()) {
    receiver_.join();
  }
  return base::Error();
}

base::Error Channel::Err() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return term_err_;
}

}  // namespace kestry::streamcrypto
