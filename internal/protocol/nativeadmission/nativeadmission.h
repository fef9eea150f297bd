// Native admission records: the five canonical CBOR records with which the
// admission issuer grants a device a short-lived credential for one room,
// one role and one client key, and with which the device proves, for one
// rendezvous request, that it holds that key.
//
//   113 CredentialPayload   what the issuer grants (room, role, key hash, nonce, times)
//   114 CredentialEnvelope  key id, payload bytes and the issuer's signature
//   115 ProofPreimage       what the client signs for one request
//   116 ProofEnvelope       preimage bytes and the client's signature
//   117 issuer signature input (key id and payload bytes), signed, never sent
//
// Decoders are strict: exact element counts, shortest heads, nothing after
// the array, and the decoded value must re-encode to the very input. Every
// operation is a pure function; byte fields are always fresh copies.
#ifndef KESTRY_INTERNAL_PROTOCOL_NATIVEADMISSION_NATIVEADMISSION_H_
#define KESTRY_INTERNAL_PROTOCOL_NATIVEADMISSION_NATIVEADMISSION_H_

#include <cstddef>
#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::protocol::nativeadmission {

inline constexpr uint32_t CredentialPayloadKind = 113;
inline constexpr uint32_t CredentialEnvelopeKind = 114;
inline constexpr uint32_t ProofPreimageKind = 115;
inline constexpr uint32_t ProofEnvelopeKind = 116;
inline constexpr uint32_t IssuerSignatureInputKind = 117;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t RoleCreator = 1;
inline constexpr uint32_t RoleJoiner = 2;
inline constexpr uint32_t PolicyEphemeral = 1;
inline constexpr uint32_t MethodGET = 1;
inline constexpr size_t RoomIDBytes = 32;
inline constexpr size_t KeyHashBytes = 32;
inline constexpr size_t NonceBytes = 16;
inline constexpr size_t PublicKeyBytes = 32;
inline constexpr size_t DigestBytes = 32;
inline constexpr size_t SignatureBytes = 64;
inline constexpr uint32_t MaxCredentialTTLSec = 120;
inline constexpr uint32_t ProofFreshnessSec = 30;
inline constexpr size_t MaxNestedBytes = 512;

#define KESTRY_NATIVE_ADMISSION_ERROR(name, code) \
  inline const base::Error name = base::Error::New("NATIVE_ADMISSION_" code)
KESTRY_NATIVE_ADMISSION_ERROR(ErrFrameInvalid, "FRAME_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrVersionMismatch, "VERSION_MISMATCH");
KESTRY_NATIVE_ADMISSION_ERROR(ErrNonCanonical, "NON_CANONICAL");
KESTRY_NATIVE_ADMISSION_ERROR(ErrRoomIDInvalid, "ROOM_ID_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrRoleInvalid, "ROLE_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrClientKeyHashInvalid, "CLIENT_KEY_HASH_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrRequestNonceInvalid, "REQUEST_NONCE_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrIssuedAtInvalid, "ISSUED_AT_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrExpiresAtInvalid, "EXPIRES_AT_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrPolicyUnsupported, "POLICY_UNSUPPORTED");
KESTRY_NATIVE_ADMISSION_ERROR(ErrKeyIDInvalid, "KEY_ID_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrPayloadBytesInvalid, "PAYLOAD_BYTES_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrIssuerSignatureInvalid, "ISSUER_SIGNATURE_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrCredentialDigestInvalid, "CREDENTIAL_DIGEST_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrClientPublicKeyInvalid, "CLIENT_PUBLIC_KEY_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrMethodUnsupported, "METHOD_UNSUPPORTED");
KESTRY_NATIVE_ADMISSION_ERROR(ErrPathDigestInvalid, "PATH_DIGEST_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrProofNonceInvalid, "PROOF_NONCE_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrProofIssuedAtInvalid, "PROOF_ISSUED_AT_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrProofBytesInvalid, "PROOF_BYTES_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrClientSignatureInvalid, "CLIENT_SIGNATURE_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrLifetimeInvalid, "LIFETIME_INVALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrLifetimeExceeded, "LIFETIME_EXCEEDED");
KESTRY_NATIVE_ADMISSION_ERROR(ErrRoomMismatch, "ROOM_MISMATCH");
KESTRY_NATIVE_ADMISSION_ERROR(ErrRoleMismatch, "ROLE_MISMATCH");
KESTRY_NATIVE_ADMISSION_ERROR(ErrClientKeyMismatch, "CLIENT_KEY_MISMATCH");
KESTRY_NATIVE_ADMISSION_ERROR(ErrNotYetValid, "NOT_YET_VALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrExpired, "EXPIRED");
KESTRY_NATIVE_ADMISSION_ERROR(ErrCredentialDigestMismatch, "CREDENTIAL_DIGEST_MISMATCH");
KESTRY_NATIVE_ADMISSION_ERROR(ErrPathMismatch, "PATH_MISMATCH");
KESTRY_NATIVE_ADMISSION_ERROR(ErrProofOutsideCredentialLifetime,
                              "PROOF_OUTSIDE_CREDENTIAL_LIFETIME");
KESTRY_NATIVE_ADMISSION_ERROR(ErrProofNotYetValid, "PROOF_NOT_YET_VALID");
KESTRY_NATIVE_ADMISSION_ERROR(ErrProofStale, "PROOF_STALE");
#undef KESTRY_NATIVE_ADMISSION_ERROR

// Record 113.
struct CredentialPayload {
  base::Bytes RoomID;
  uint32_t Role = 0;
  base::Bytes ClientKeyHash;
  base::Bytes RequestNonce;
  uint32_t IssuedAtSec = 0;
  uint32_t ExpiresAtSec = 0;
  uint32_t Policy = 0;

  friend bool operator==(const CredentialPayload&, const CredentialPayload&) = default;
};

// Record 114.
struct CredentialEnvelope {
  uint32_t KeyID = 0;
  base::Bytes PayloadBytes;
  base::Bytes Signature;

  friend bool operator==(const CredentialEnvelope&, const CredentialEnvelope&) = default;
};

// Record 115.
struct ProofPreimage {
  base::Bytes CredentialDigest;
  base::Bytes ClientPublicKey;
  uint32_t Method = 0;
  base::Bytes PathDigest;
  base::Bytes RequestNonce;
  uint32_t IssuedAtSec = 0;

  friend bool operator==(const ProofPreimage&, const ProofPreimage&) = default;
};

// Record 116.
struct ProofEnvelope {
  base::Bytes PreimageBytes;
  base::Bytes Signature;
};

// What a credential is checked against.
struct CredentialContext {
  base::Bytes ExpectedRoomID;
  uint32_t ExpectedRole = 0;
  base::Bytes ExpectedClientKeyHash;
  uint32_t NowSec = 0;
};

// What a proof is checked against.
struct ProofContext {
  CredentialPayload Payload;
  ProofPreimage Proof;
  base::Bytes ExpectedCredentialDigest;
  base::Bytes ExpectedPathDigest;
  base::Bytes ComputedClientKeyHash;  // SHA-256 of the proof's client public key
  uint32_t NowSec = 0;
};

// Encoders: the record's checks in order, then the canonical bytes.
base::Result<base::Bytes> MarshalCredentialPayload(const CredentialPayload& payload);
base::Result<base::Bytes> MarshalCredentialEnvelope(const CredentialEnvelope& envelope);
base::Result<base::Bytes> MarshalProofPreimage(const ProofPreimage& preimage);
base::Result<base::Bytes> MarshalProofEnvelope(const ProofEnvelope& envelope);
// Record 117 over `payload_bytes`, which must be 1 to 512 bytes of a valid
// record 113.
base::Result<base::Bytes> BuildIssuerSignatureInput(uint32_t key_id, base::ByteView payload_bytes);

// Strict decoders. An input that is empty, over 4096 bytes, of the wrong
// shape or tag: ErrFrameInvalid; then the version, each field's own code,
// "CBOR_TRAILING_DATA", validation and the re-encode check
// (ErrNonCanonical). The envelope decoder also decodes its nested payload
// and returns that payload's error unchanged.
base::Result<CredentialPayload> UnmarshalCredentialPayload(base::ByteView data);
base::Result<CredentialEnvelope> UnmarshalCredentialEnvelope(base::ByteView data);
base::Result<ProofPreimage> UnmarshalProofPreimage(base::ByteView data);

// The credential against the expected room, role and key and the clock: it
// is valid from IssuedAtSec - 30 through ExpiresAtSec inclusive.
base::Error ValidateCredentialContext(const CredentialPayload& payload,
                                      const CredentialContext& context);
// The proof against the credential, the request and the clock: dated within
// the credential's lifetime, at most 30 s ahead of and 30 s behind NowSec.
base::Error ValidateProofContext(const ProofContext& context);

}  // namespace kestry::protocol::nativeadmission

#endif  // KESTRY_INTERNAL_PROTOCOL_NATIVEADMISSION_NATIVEADMISSION_H_
