// The wire layer of the payload channel: roles and directions, the key
// schedule, the frame format and the session hello. Everything here is
// stateless; the `Channel` (payload.h) keeps keys, salts, counters and
// nonces.
//
// Frame: version 2 | sender direction | 4-byte salt | 8-byte counter |
// AES-256-GCM(plaintext) with its 16-byte tag. The GCM nonce is salt and
// counter; the associated data is the 14-byte header. Integers big-endian.
#ifndef KESTRY_INTERNAL_PAYLOAD_FRAMES_H_
#define KESTRY_INTERNAL_PAYLOAD_FRAMES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/sealedframe/sealedframe.h"

namespace kestry::payload {

inline constexpr uint8_t WireVersion = 2;
inline constexpr size_t HeaderBytes = 14;
inline constexpr size_t MaxFrameBytes = 16384;
inline constexpr size_t MaxPlaintextBytes = 12288;
inline constexpr size_t MinFrameBytes = HeaderBytes + 1 + base::crypto::kAesGcmTagSize;
inline constexpr size_t SaltBytes = 4;
inline constexpr size_t NonceBytes = 32;
inline constexpr size_t NonceTextChars = 43;
inline constexpr size_t InvitationBytes = 32;
inline constexpr size_t V2MaterialBytes = 48;
inline constexpr uint8_t DirectionInitiatorToJoiner = 1;
inline constexpr uint8_t DirectionJoinerToInitiator = 2;

inline const base::Error ErrRoleInvalid = base::Error::New("PAYLOAD_ROLE_INVALID");
inline const base::Error ErrKeyDerivationFailed = base::Error::New("PAYLOAD_KEY_DERIVATION_FAILED");
inline const base::Error ErrCipherInitFailed = base::Error::New("PAYLOAD_CIPHER_INIT_FAILED");
inline const base::Error ErrPlaintextSizeInvalid =
    base::Error::New("PAYLOAD_PLAINTEXT_SIZE_INVALID");
inline const base::Error ErrFrameInvalid = base::Error::New("PAYLOAD_FRAME_INVALID");
inline const base::Error ErrAuthenticationFailed =
    base::Error::New("PAYLOAD_AUTHENTICATION_FAILED");
inline const base::Error ErrNonceInvalid = base::Error::New("PAYLOAD_NONCE_INVALID");
inline const base::Error ErrSessionHelloInvalid = base::Error::New("PAYLOAD_SESSION_HELLO_INVALID");

using Salt = std::array<uint8_t, SaltBytes>;

// Everything directional about a role.
struct DirectionSet {
  uint8_t outgoing = 0;
  uint8_t incoming = 0;
  std::string_view out_label;
  std::string_view in_label;
  std::string_view expected_role;  // the peer's role
};

// "initiator" or "joiner"; ErrRoleInvalid otherwise.
base::Result<DirectionSet> Directions(std::string_view role);

// The 32 key bytes for `label`: HKDF-SHA256 over the secret with `salt` and
// the info prefix followed by `label`. Exposed for key-schedule checks.
base::Result<base::SecretBytes> DeriveKey(base::ByteView secret, base::ByteView salt,
                                          std::string_view label);
// An AES-256-GCM cipher keyed with DeriveKey; the key bytes are wiped.
// ErrKeyDerivationFailed or ErrCipherInitFailed, wrapping the cause.
base::Result<base::crypto::AesGcm> DeriveAEAD(base::ByteView secret, base::ByteView salt,
                                              std::string_view label);

// SHA-256 of the 35-byte prefix, the initiator's nonce and the joiner's
// nonce (ordered by role, not by local and remote).
base::crypto::Digest32 SessionSalt(base::ByteView initiator_nonce, base::ByteView joiner_nonce);
// The 48 bytes of Peer Session v2 material: root key (0..31) and attempt id
// (32..47). The same at both ends.
base::Result<base::SecretBytes> DeriveV2Material(base::ByteView secret,
                                                 base::ByteView session_salt);

// Seals one plaintext of 1..12288 bytes (else ErrPlaintextSizeInvalid).
base::Result<base::Bytes> SealFrame(base::crypto::AesGcm& cipher, uint8_t direction,
                                    const Salt& salt, uint64_t counter, base::ByteView plaintext);

struct OpenedFrame {
  base::SecretBytes plaintext;
  Salt salt{};
  uint64_t counter = 0;
};

// The frame's 4-byte salt, if it is long enough to carry one.
std::optional<Salt> FrameSalt(base::ByteView frame);

// Checks in order: 31..16384 bytes, version 2 and the expected direction
// (ErrFrameInvalid); the tag (ErrAuthenticationFailed); a plaintext of
// 1..12288 bytes (ErrPlaintextSizeInvalid, the plaintext wiped). The first
// form opens in the frame's own buffer (wiped when refused), the second on a
// copy.
base::Result<OpenedFrame> OpenFrame(base::crypto::AesGcm& cipher, uint8_t expected_direction,
                                    base::Bytes frame);
base::Result<OpenedFrame> OpenFrame(base::crypto::AesGcm& cipher, uint8_t expected_direction,
                                    base::ByteView frame);

// 43 characters of base64url without padding.
std::string EncodeNonce(base::ByteView nonce);
// Exactly 43 characters that decode canonically to 32 bytes; else
// ErrNonceInvalid.
base::Result<base::SecretBytes> DecodeNonce(std::string_view text);

struct Hello {
  std::string role;
  std::string nonce;
  std::optional<std::string> acknowledge;  // null on the wire while unknown

  friend bool operator==(const Hello&, const Hello&) = default;
};

// Compact JSON {"type","role","nonce","acknowledge"} in that order.
std::string WriteHello(const Hello& hello);
// Exactly one JSON object of those four members (acknowledge may be absent
// or null), the right type, `expected_role` and valid nonces; any fault is
// ErrSessionHelloInvalid.
base::Result<Hello> ParseHello(base::ByteView plaintext, std::string_view expected_role);

// Inbound replay state (pinned salt, each counter once, a 256-wide window).
using InboundWindow = sealedframe::InboundWindow;

}  // namespace kestry::payload

#endif  // KESTRY_INTERNAL_PAYLOAD_FRAMES_H_
