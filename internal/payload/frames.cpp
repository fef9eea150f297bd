/*
 * Derives the channel's keys, seals and opens its frames, and writes and checks the session hello.
 * `SessionSalt` hashes both nonces into one value that is the same at both ends, and `DeriveKey`
 * separates keys by label, with `DeriveAEAD` turning them into ciphers. Sealing takes the counter
 * from the caller, and opening hands salt and counter back without looking for repeats, so unique
 * counters and replay checks are the caller's duty.
 */
#include "internal/payload/frames.h"

#include <cstring>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/payload/labels.h"
#include "internal/sealedframe/sealedframe.h"

namespace kestry::payload {

// The two sets mirror each other: the initiator sends with direction 1 and expects 2, the joiner
// the reverse. A side's own frame or hello sent back to it therefore fails the direction or role
// check.
base::Result<DirectionSet> Directions(std::string_view role) {
  if (role == kRoleInitiator) {
    return DirectionSet{DirectionInitiatorToJoiner, DirectionJoinerToInitiator, kInitiatorToJoiner,
                        kJoinerToInitiator, kRoleJoiner};
  }
  if (role == kRoleJoiner) {
    return DirectionSet{DirectionJoinerToInitiator, DirectionInitiatorToJoiner, kJoinerToInitiator,
                        kInitiatorToJoiner, kRoleInitiator};
  }
  return ErrRoleInvalid;
}

// The label goes into the HKDF info, so different labels give independent keys from the same
// secret and salt. Both ends need identical label bytes.
base::Result<base::SecretBytes> DeriveKey(base::ByteView secret, base::ByteView salt,
                                          std::string_view label) {
  std::string info;
  info.reserve(kKeyInfoPrefix.size() + label.size());
  info.append(kKeyInfoPrefix).append(label);
  // HKDF fills the whole view, so this size sets how many bytes are derived.
  base::SecretBytes key(base::crypto::kAesGcmKeySize);
  base::Error err = base::crypto::HkdfSha256(secret, salt, base::AsBytes(info), key.mutable_view());
  if (err) return base::Wrap(ErrKeyDerivationFailed, err);
  return key;
}

base::Result<base::crypto::AesGcm> DeriveAEAD(base::ByteView secret, base::ByteView salt,
                                              std::string_view label) {
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes key, DeriveKey(secret, salt, label));
  base::Result<base::crypto::AesGcm> cipher = base::crypto::AesGcm::New(key.view());
  // Wiped before the outcome is looked at, so the failure path clears the key as well.
  key.Wipe();
  if (!cipher.ok()) return base::Wrap(ErrCipherInitFailed, cipher.error());
  return cipher;
}

base::crypto::Digest32 SessionSalt(base::ByteView initiator_nonce, base::ByteView joiner_nonce) {
  // The parts are joined without lengths or separators, so their boundaries are fixed only while
  // both nonces have a fixed size. With 32-byte nonces the input is 35 + 32 + 32 = 99 bytes.
  base::SecretBytes input(kSessionSaltPrefix.size() + initiator_nonce.size() + joiner_nonce.size());
  uint8_t* p = input.data();
  std::memcpy(p, kSessionSaltPrefix.data(), kSessionSaltPrefix.size());
  p += kSessionSaltPrefix.size();
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!initiator_nonce.empty()) std::memcpy(p, initiator_nonce.data(), initiator_nonce.size());
  p += initiator_nonce.size();
  if (!joiner_nonce.empty()) std::memcpy(p, joiner_nonce.data(), joiner_nonce.size());
  base::crypto::Digest32 salt = base::crypto::Sha256(input.view());
  input.Wipe();
  return salt;
}

base::Result<base::SecretBytes> DeriveV2Material(base::ByteView secret,
                                                 base::ByteView session_salt) {
  // SHA-256 yields 32 bytes per HKDF block, so the root key is exactly the first block and the
  // attempt id the first half of the second.
  base::SecretBytes material(V2MaterialBytes);
  base::Error err = base::crypto::HkdfSha256(
      secret, session_salt, base::AsBytes(kPeerSessionV2Info), material.mutable_view());
  if (err) return base::Wrap(ErrKeyDerivationFailed, err);
  return material;
}

// The GCM nonce is salt and counter, so a pair must never be used twice with one key; nothing here
// detects a repeat.
base::Result<base::Bytes> SealFrame(base::crypto::AesGcm& cipher, uint8_t direction,
                                    const Salt& salt, uint64_t counter, base::ByteView plaintext) {
  // With these limits a sealed frame has 14 + 1 + 16 = 31 to 14 + 12288 + 16 = 12318 bytes, within
  // what `OpenFrame` accepts.
  if (plaintext.empty() || plaintext.size() > MaxPlaintextBytes) return ErrPlaintextSizeInvalid;
  return sealedframe::Seal(cipher, WireVersion, direction, salt, counter, plaintext);
}

// Reads the salt at offset 2, after version and direction, without checking either. The value is
// unauthenticated until `OpenFrame` succeeds on the same frame.
std::optional<Salt> FrameSalt(base::ByteView frame) {
  if (frame.size() < HeaderBytes) return std::nullopt;
  Salt salt;
  std::memcpy(salt.data(), frame.data() + 2, SaltBytes);
  return salt;
}

base::Result<OpenedFrame> OpenFrame(base::crypto::AesGcm& cipher, uint8_t expected_direction,
                                    base::Bytes frame) {
  // The size tests come first so that bytes 0 and 1 exist when they are read.
  if (frame.size() < MinFrameBytes || frame.size() > MaxFrameBytes || frame[0] != WireVersion ||
      frame[1] != expected_direction) {
    return ErrFrameInvalid;
  }
  OpenedFrame out;
  if (!sealedframe::OpenInPlace(cipher, frame, out.salt, out.counter)) {
    return ErrAuthenticationFailed;
  }
  // The buffer now holds only the plaintext. An authentic frame of 16384 bytes opens to 16354,
  // passing the frame limit but not this one, and must be wiped because it is already decrypted.
  if (frame.size() > MaxPlaintextBytes) {
    base::Wipe(frame);
    return ErrPlaintextSizeInvalid;
  }
  // Moves the buffer, so the plaintext is not copied a second time.
  out.plaintext = base::SecretBytes(std::move(frame));
  return out;
}

base::Result<OpenedFrame> OpenFrame(base::crypto::AesGcm& cipher, uint8_t expected_direction,
                                    base::ByteView frame) {
  // Refused before copying when the size alone rules the frame out.
  if (frame.size() < MinFrameBytes || frame.size() > MaxFrameBytes) return ErrFrameInvalid;
  // The temporary `Bytes` selects the overload that owns its buffer; the caller's frame stays
  // unchanged.
  return OpenFrame(cipher, expected_direction, base::Bytes(frame.begin(), frame.end()));
}

std::string EncodeNonce(base::ByteView nonce) { return base::Base64UrlEncode(nonce); }

base::Result<base::SecretBytes> DecodeNonce(std::string_view text) {
  // 43 characters carry 258 bits: 32 bytes and two spare bits, which must be zero.
  if (text.size() != NonceTextChars) return ErrNonceInvalid;
  // Base64UrlDecode refuses padding, other alphabets and non-zero trailing
  // bits, so a decoded text re-encodes to itself.
  base::Result<base::Bytes> decoded = base::Base64UrlDecode(text);
  if (!decoded.ok()) return ErrNonceInvalid;
  base::SecretBytes nonce(std::move(decoded).value());
  if (nonce.size() != NonceBytes) return ErrNonceInvalid;
  return nonce;
}

std::string WriteHello(const Hello& hello) {
  base::json::Value v = base::json::Value::Object();
  v.Add("type", std::string(kHelloType)).Add("role", hello.role).Add("nonce", hello.nonce);
  // The member is written even while unknown, as null, which `ParseHello` reads the same way as an
  // absent one.
  v.Add("acknowledge",
        hello.acknowledge ? base::json::Value(*hello.acknowledge) : base::json::Value::Null());
  return base::json::Write(v);
}

base::Result<Hello> ParseHello(base::ByteView plaintext, std::string_view expected_role) {
  using Kind = base::json::Value::Kind;
  base::Result<base::json::Value> value =
      base::json::ReadStrict(base::AsText(plaintext), base::json::ReadLimits{MaxFrameBytes, 4});
  if (!value.ok() || value->kind() != Kind::kObject) return ErrSessionHelloInvalid;
  base::json::ObjectReader reader(*value);
  // All four members are looked up before `Finish`. A missing one shows as nullptr and is judged
  // below, where only acknowledge may be absent.
  const base::json::Value* type = reader.Get("type");
  const base::json::Value* role = reader.Get("role");
  const base::json::Value* nonce = reader.Get("nonce");
  const base::json::Value* acknowledge = reader.Get("acknowledge");
  if (reader.Finish()) return ErrSessionHelloInvalid;
  if (type == nullptr || type->kind() != Kind::kString || type->AsString() != kHelloType) {
    return ErrSessionHelloInvalid;
  }
  if (role == nullptr || role->kind() != Kind::kString || role->AsString() != expected_role) {
    return ErrSessionHelloInvalid;
  }
  // Decoded only to validate it; the hello keeps the text. As the encoding is canonical, equal
  // texts mean equal nonces.
  if (nonce == nullptr || nonce->kind() != Kind::kString || !DecodeNonce(nonce->AsString()).ok()) {
    return ErrSessionHelloInvalid;
  }
  Hello out{role->AsString(), nonce->AsString(), std::nullopt};
  if (acknowledge != nullptr && !acknowledge->is_null()) {
    if (acknowledge->kind() != Kind::kString || !DecodeNonce(acknowledge->AsString()).ok()) {
      return ErrSessionHelloInvalid;
    }
    out.acknowledge = acknowledge->AsString();
  }
  return out;
}

}  // namespace kestry::payload
