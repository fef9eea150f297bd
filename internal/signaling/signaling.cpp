/*
 * Turns one shared 32-byte secret into a room id and a codec that seals and opens signals with
 * AES-GCM. NewCodecWithEntropy maps the role to two direction labels, derives one key per label,
 * then draws a sender id and an IV base. Seal takes a signal through validation, JSON, encryption
 * and base64url; Open runs the path backwards and then checks sender and sequence. Both methods
 * share one mutex, which guards the send counter, the pinned remote sender and the highest
 * accepted sequence.
 */
#include "internal/signaling/signaling.h"

#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/thread_annotations.h"
#include "internal/signaling/labels.h"

namespace kestry::signaling {

namespace {

// Holds views, not copies, so the label texts behind them must outlive it.
struct RoleLabels {
  std::string_view outgoing;
  std::string_view incoming;
};

std::optional<RoleLabels> LabelsFor(std::string_view role) {
  // The two roles get the same pair of labels swapped, so what one side seals as outgoing the
  // other opens as incoming. The match is exact; any other text gives nullopt.
  if (role == kRoleInitiator) return RoleLabels{kInitiatorToJoiner, kJoinerToInitiator};
  if (role == kRoleJoiner) return RoleLabels{kJoinerToInitiator, kInitiatorToJoiner};
  return std::nullopt;
}

std::string Concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

base::Error SystemEntropy(base::MutableByteView out) { return base::crypto::RandomFill(out); }

// The sealed plaintext: {"sender", "sequence", "signal"}.
struct ProtectedSignal {
  std::string sender;
  uint64_t sequence = 0;
  Signal signal;
};

base::Result<ProtectedSignal> ParseProtectedSignal(std::string_view text) {
  KESTRY_ASSIGN_OR_RETURN(base::json::Value v,
                          DecodeStrictJSON(text, base::json::ReadLimits{text.size() + 1, 16}));
  if (v.kind() != base::json::Value::Kind::kObject) return base::json::ErrInvalid;
  base::json::ObjectReader reader(v);
  const base::json::Value* sender = reader.Get("sender");
  const base::json::Value* sequence = reader.Get("sequence");
  const base::json::Value* signal = reader.Get("signal");
  // Finish follows the three Get calls, so that each known name has been asked for before leftover
  // members are judged.
  KESTRY_RETURN_IF_ERROR(reader.Finish());
  ProtectedSignal out;
  // A missing or null member is not refused here but keeps its default. Open catches it later: an
  // empty sender fails the length check, sequence 0 the range check, and a signal without a type
  // fails Validate.
  if (sender != nullptr && !sender->is_null()) {
    if (sender->kind() != base::json::Value::Kind::kString) return base::json::ErrInvalid;
    out.sender = sender->AsString();
  }
  if (sequence != nullptr && !sequence->is_null()) {
    // Read at full 64-bit width, so that Open's range check sees a large number as it is and not a
    // truncated one.
    KESTRY_ASSIGN_OR_RETURN(out.sequence, sequence->ToUint64());
  }
  if (signal != nullptr && !signal->is_null()) {
    KESTRY_ASSIGN_OR_RETURN(out.signal, SignalFromJSON(*signal));
  }
  return out;
}

}  // namespace

base::Result<base::Bytes> DecodeCanonicalBase64URL(std::string_view text) {
  // base::Base64UrlDecode is already strict: URL alphabet, no padding, zero
  // trailing bits, which is exactly "re-encoding gives the same text".
  base::Result<base::Bytes> decoded = base::Base64UrlDecode(text);
  if (!decoded.ok()) return ErrInvalidBase64URL;
  return decoded;
}

base::Result<std::string> EncodeInvitationSecret(base::ByteView secret) {
  if (secret.size() != InvitationBytes) return ErrInvalidInvitationLength;
  return base::Base64UrlEncode(secret);
}

base::Result<base::SecretBytes> ParseInvitationSecret(std::string_view text) {
  // 43 characters carry 258 bits, two more than 32 bytes need. Those two must be zero, which
  // leaves 16 possible last characters.
  if (text.size() != InvitationTextChars) return ErrInvalidInvitationEncoding;
  base::Result<base::Bytes> decoded = DecodeCanonicalBase64URL(text);
  if (!decoded.ok()) return ErrInvalidInvitationEncoding;
  base::SecretBytes secret(std::move(decoded).value());
  if (secret.size() != InvitationBytes) return ErrInvalidInvitationEncoding;
  return secret;
}

// Both ends compute the same id from the secret alone, so it needs no exchange, and HMAC keeps the
// secret from being read back out of it.
base::Result<std::string> DeriveRoomID(base::ByteView secret) {
  if (secret.size() != InvitationBytes) return ErrInvalidInvitationLength;
  base::crypto::Digest32 mac = base::crypto::HmacSha256(secret, base::AsBytes(kRoomContext));
  return base::Base64UrlEncode(mac);
}

// Does not check the length of the secret; NewCodecWithEntropy does so before it calls. Secret and
// salt are the same for both directions, so the label in `info` is all that makes the two keys
// differ.
base::Result<base::SecretBytes> DeriveDirectionKey(base::ByteView secret,
                                                   std::string_view direction_label) {
  // The salt is recomputed on every call and never stored.
  base::crypto::Digest64 salt = base::crypto::Sha512(base::AsBytes(kSignalingSaltLabel));
  std::string info = Concat(kSignalingKeyInfoPrefix, direction_label);
  base::SecretBytes key(base::crypto::kAesGcmKeySize);
  base::Error err = base::crypto::HkdfSha512(secret, salt, base::AsBytes(info), key.mutable_view());
  if (err) return base::Wrap(ErrKeyDerivationFailed, err);
  return key;
}

base::Result<std::unique_ptr<Codec>> NewCodec(base::ByteView secret, std::string_view role) {
  return NewCodecWithEntropy(secret, role, SystemEntropy);
}

base::Result<std::unique_ptr<Codec>> NewCodecWithEntropy(base::ByteView secret,
                                                         std::string_view role,
                                                         const Entropy& entropy) {
  if (secret.size() != InvitationBytes) return ErrInvalidInvitationLength;
  std::optional<RoleLabels> labels = LabelsFor(role);
  if (!labels) return ErrRoleInvalid;

  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes out_key, DeriveDirectionKey(secret, labels->outgoing));
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes in_key, DeriveDirectionKey(secret, labels->incoming));
  // Each key is wiped right after its cipher exists (SecretBytes also wipes
  // on every early return).
  base::Result<base::crypto::AesGcm> outgoing = base::crypto::AesGcm::New(out_key.view());
  out_key.Wipe();
  if (!outgoing.ok()) return base::Wrap(ErrCipherInitFailed, outgoing.error());
  base::Result<base::crypto::AesGcm> incoming = base::crypto::AesGcm::New(in_key.view());
  in_key.Wipe();
  if (!incoming.ok()) return base::Wrap(ErrCipherInitFailed, incoming.error());

  // Calling an empty std::function would throw, so it becomes an ordinary error. Randomness comes
  // last: a refused secret or role draws none.
  if (!entropy) return WithDetail(ErrEntropyFailed, "no random source");
  std::array<uint8_t, SenderIDBytes> sender_bytes{};
  std::array<uint8_t, SignalIVBytes> iv_base{};
  // The sender id is drawn before the IV base, and a fixed entropy source depends on that order.
  // The second draw is skipped after a failure, so `err` keeps the first cause.
  base::Error err = entropy(base::MutableByteView(sender_bytes));
  if (!err) err = entropy(base::MutableByteView(iv_base));
  if (err) {
    base::Wipe(sender_bytes);
    base::Wipe(iv_base);
    return base::Wrap(ErrEntropyFailed, err);
  }
  std::string sender = base::Base64UrlEncode(sender_bytes);
  base::Wipe(sender_bytes);

  // The constructor is private and open to this friend only, which rules out std::make_unique.
  return std::unique_ptr<Codec>(new Codec(std::move(outgoing).value(), std::move(incoming).value(),
                                          Concat(kEnvelopeAADPrefix, labels->outgoing),
                                          Concat(kEnvelopeAADPrefix, labels->incoming),
                                          std::move(sender), iv_base));
}

Codec::Codec(base::crypto::AesGcm outgoing, base::crypto::AesGcm incoming, std::string out_aad,
             std::string in_aad, std::string sender, std::array<uint8_t, SignalIVBytes> iv_base)
    : outgoing_(std::move(outgoing)),
      incoming_(std::move(incoming)),
      out_aad_(std::move(out_aad)),
      in_aad_(std::move(in_aad)),
      sender_(std::move(sender)),
      iv_base_(iv_base) {}

base::Result<Envelope> Codec::Seal(const Signal& signal) {
  // Runs before the counter moves, so a refused signal uses up no number.
  KESTRY_RETURN_IF_ERROR(signal.Validate());
  base::MutexLock lock(mu_);
  // Tested before the increment: at 4095 the call still passes and uses 4096, and the next one is
  // refused.
  if (send_sequence_ >= MaxSignalSequence) return ErrSequenceExhausted;
  // From here on the sequence stays used even if a later step fails.
  const uint32_t sequence = ++send_sequence_;

  base::json::Value plain_json = base::json::Value::Object();
  plain_json.Add("sender", sender_)
      .Add("sequence", static_cast<uint64_t>(sequence))
      .Add("signal", SignalToJSON(signal));
  std::string plaintext = base::json::Write(plain_json);
  if (plaintext.empty()) return ErrPlaintextInvalid;

  std::array<uint8_t, SignalIVBytes> nonce = iv_base_;
  // XORs the sequence, big-endian, into bytes 8 to 11. Sequence 258 (0x0102) changes byte 10 by 1
  // and byte 11 by 2. Distinct sequences thus give distinct nonces, which AES-GCM requires under
  // one key; this is why a number is not handed back after a failure.
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= uint8_t(sequence >> (24 - 8 * i));

  base::Bytes sealed(plaintext.size() + base::crypto::kAesGcmTagSize);
  base::Error err = outgoing_.Seal(nonce, base::AsBytes(out_aad_), base::AsBytes(plaintext),
                                   base::MutableByteView(sealed));
  // Wiped before the error is looked at, so that both outcomes clear it.
  base::Wipe(plaintext);
  if (err) return base::Wrap(ErrPlaintextInvalid, err);
  // The full nonce travels along because the receiver does not know the IV base.
  Envelope out{ProtocolVersion, base::Base64UrlEncode(nonce), base::Base64UrlEncode(sealed)};
  return out;
}

base::Result<Signal> Codec::Open(const Envelope& envelope) {
  // The size limits come before decoding, which bounds the work spent on a refused envelope.
  if (envelope.Version != ProtocolVersion || envelope.IV.size() != IVTextChars ||
      envelope.Ciphertext.empty() || envelope.Ciphertext.size() > MaxSignalCiphertextChars) {
    return ErrEnvelopeInvalid;
  }
  base::Result<base::Bytes> nonce = DecodeCanonicalBase64URL(envelope.IV);
  if (!nonce.ok() || nonce->size() != SignalIVBytes) return ErrIVInvalid;
  base::Result<base::Bytes> sealed = DecodeCanonicalBase64URL(envelope.Ciphertext);
  if (!sealed.ok()) return ErrEnvelopeInvalid;

  base::MutexLock lock(mu_);
  // Must precede the subtraction below, which would wrap around for an input shorter than the tag.
  // Exactly 16 bytes gives an empty plaintext, which then fails as JSON.
  if (sealed->size() < base::crypto::kAesGcmTagSize) return ErrAuthenticationFailed;
  base::SecretBytes plaintext(sealed->size() - base::crypto::kAesGcmTagSize);
  // An envelope this codec sealed itself already fails here, since the outgoing key and label
  // differ from the incoming ones.
  if (incoming_.Open(*nonce, base::AsBytes(in_aad_), *sealed, plaintext.mutable_view())) {
    return ErrAuthenticationFailed;
  }
  // `plaintext` is wiped on every exit from here on.
  base::Result<ProtectedSignal> parsed = ParseProtectedSignal(base::AsText(plaintext.view()));
  // `parsed` owns its strings, so the buffer can go before the fields are checked.
  plaintext.Wipe();
  if (!parsed.ok()) return ErrPlaintextInvalid;
  if (parsed->sender.size() != SenderIDChars) return ErrPlaintextInvalid;
  base::Result<base::Bytes> sender_bytes = DecodeCanonicalBase64URL(parsed->sender);
  if (!sender_bytes.ok() || sender_bytes->size() != SenderIDBytes) return ErrPlaintextInvalid;
  if (parsed->sequence < 1 || parsed->sequence > MaxSignalSequence) return ErrPlaintextInvalid;
  if (parsed->sender == sender_) return ErrReflectionRejected;
  // An empty `remote_sender_` means nobody is pinned yet. The length check above keeps an empty
  // sender from ever being stored.
  if (!remote_sender_.empty() && parsed->sender != remote_sender_) {
    return ErrRemoteSenderChanged;
  }
  const uint32_t sequence = static_cast<uint32_t>(parsed->sequence);
  // Gaps are fine, repeats and late arrivals are not: after 7, a 9 is accepted while 7 and 5 are
  // refused. The starting value 0 lets sequence 1 in.
  if (sequence <= remote_sequence_) return ErrReplayRejected;
  if (parsed->signal.Validate()) return ErrPlaintextInvalid;
  // State is written only after the last check. Any earlier, and a refused envelope could pin a
  // sender or use up sequences.
  remote_sender_ = parsed->sender;
  remote_sequence_ = sequence;
  return std::move(parsed->signal);
}

}  // namespace kestry::signaling
