/*
 * Turns native admission records into canonical CBOR and back, and checks decoded credentials and
 * proofs against a caller's expectations and clock. An encoder validates its record before writing
 * a byte. A decoder reads the frame with openRecord, then the fields in wire order, then calls
 * Done, and finally runs the matching encoder and compares its output with the input. A change to
 * field order or count must therefore be made on both sides. Envelopes carry their inner record as
 * a byte string, which is itself decoded before the envelope is accepted. The first failure is
 * returned, so the order of checks decides which code a caller sees.
 */
#include "internal/protocol/nativeadmission/nativeadmission.h"

#include <algorithm>
#include <utility>

#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::nativeadmission {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

// The caller supplies `code`, so one length check can report different fields. The contents are
// not looked at.
Error validateExactBytes(ByteView b, size_t n, const Error& code) {
  return b.size() == n ? Error() : code;
}

// Both ends matter: zero bytes and 513 bytes give `code`, while 1 and 512 pass.
Error validateNestedBytes(ByteView b, const Error& code) {
  return !b.empty() && b.size() <= MaxNestedBytes ? Error() : code;
}

// A Role left at its default of 0 is refused here, like any number other than 1 and 2.
Error validateRole(uint32_t role) {
  return role == RoleCreator || role == RoleJoiner ? Error() : ErrRoleInvalid;
}

Error validateCredentialPayload(const CredentialPayload& p) {
  KESTRY_RETURN_IF_ERROR(validateExactBytes(p.RoomID, RoomIDBytes, ErrRoomIDInvalid));
  KESTRY_RETURN_IF_ERROR(validateRole(p.Role));
  KESTRY_RETURN_IF_ERROR(
      validateExactBytes(p.ClientKeyHash, KeyHashBytes, ErrClientKeyHashInvalid));
  KESTRY_RETURN_IF_ERROR(validateExactBytes(p.RequestNonce, NonceBytes, ErrRequestNonceInvalid));
  // Must come before the subtraction below, which is unsigned: issued 1120 and expiring 1000 would
  // wrap to 4294967176 and be reported as ErrLifetimeExceeded. Equal times are refused too.
  if (p.ExpiresAtSec <= p.IssuedAtSec) return ErrLifetimeInvalid;
  // The limit is inclusive: 1000 to 1120 is 120 s and passes, 1000 to 1121 does not.
  if (p.ExpiresAtSec - p.IssuedAtSec > MaxCredentialTTLSec) return ErrLifetimeExceeded;
  if (p.Policy != PolicyEphemeral) return ErrPolicyUnsupported;
  return Error();
}

Error validateProofPreimage(const ProofPreimage& p) {
  KESTRY_RETURN_IF_ERROR(
      validateExactBytes(p.CredentialDigest, DigestBytes, ErrCredentialDigestInvalid));
  KESTRY_RETURN_IF_ERROR(
      validateExactBytes(p.ClientPublicKey, PublicKeyBytes, ErrClientPublicKeyInvalid));
  if (p.Method != MethodGET) return ErrMethodUnsupported;
  KESTRY_RETURN_IF_ERROR(validateExactBytes(p.PathDigest, DigestBytes, ErrPathDigestInvalid));
  KESTRY_RETURN_IF_ERROR(validateExactBytes(p.RequestNonce, NonceBytes, ErrProofNonceInvalid));
  return Error();
}

// Opens a decoder on a record and reads its array head, tag and version.
Result<cbor::Decoder> openRecord(ByteView data, uint32_t items, uint32_t tag) {
  auto dec = cbor::NewDecoder(data);
  // The decoder's own error is replaced, so refused input looks the same to callers as a wrong
  // element count or tag.
  if (!dec.ok()) return ErrFrameInvalid;
  KESTRY_RETURN_IF_ERROR(dec->Array(items, ErrFrameInvalid));
  KESTRY_RETURN_IF_ERROR(dec->ExactUint(tag, ErrFrameInvalid));
  KESTRY_RETURN_IF_ERROR(dec->ExactUint(Version, ErrVersionMismatch));
  // The decoder moves out positioned just after the version, so the caller's next read is the
  // record's first own field.
  return std::move(*dec);
}

// Takes the encoder's whole Result so that a failed re-encoding passes on its own error.
// std::equal is given both ends of both ranges, so a difference in length also counts as unequal.
Error sameBytes(const Result<Bytes>& again, ByteView input) {
  if (!again.ok()) return again.error();
  if (!std::equal(again->begin(), again->end(), input.begin(), input.end())) {
    return ErrNonCanonical;
  }
  return Error();
}

Result<CredentialPayload> decodeCredentialPayload(ByteView data) {
  // The 9 counts the tag and version that openRecord consumes plus the seven fields read below.
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, openRecord(data, 9, CredentialPayloadKind));
  CredentialPayload p;
  KESTRY_ASSIGN_OR_RETURN(p.RoomID, dec.BytesExact(RoomIDBytes, ErrRoomIDInvalid));
  // A number such as 3 is read without error here and refused later by validateRole; both failures
  // carry ErrRoleInvalid.
  KESTRY_ASSIGN_OR_RETURN(p.Role, dec.Uint32(ErrRoleInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.ClientKeyHash, dec.BytesExact(KeyHashBytes, ErrClientKeyHashInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.RequestNonce, dec.BytesExact(NonceBytes, ErrRequestNonceInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.IssuedAtSec, dec.Uint32(ErrIssuedAtInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.ExpiresAtSec, dec.Uint32(ErrExpiresAtInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.Policy, dec.Uint32(ErrPolicyUnsupported));
  // Comes before validation, so role 3 followed by a stray byte reports the trailing data and not
  // the role.
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(validateCredentialPayload(p));
  KESTRY_RETURN_IF_ERROR(sameBytes(MarshalCredentialPayload(p), data));
  return p;
}

}  // namespace

// Writes fields in the order decodeCredentialPayload reads them. That decoder calls this function
// for its final comparison, so this function must not decode its own output: the two would
// recurse.
Result<Bytes> MarshalCredentialPayload(const CredentialPayload& p) {
  KESTRY_RETURN_IF_ERROR(validateCredentialPayload(p));
  cbor::Encoder enc;
  enc.Array(9);
  enc.Uint(CredentialPayloadKind);
  enc.Uint(Version);
  enc.Bytes(p.RoomID);
  enc.Uint(p.Role);
  enc.Bytes(p.ClientKeyHash);
  enc.Bytes(p.RequestNonce);
  enc.Uint(p.IssuedAtSec);
  enc.Uint(p.ExpiresAtSec);
  enc.Uint(p.Policy);
  return enc.Output();
}

Result<CredentialPayload> UnmarshalCredentialPayload(ByteView data) {
  return decodeCredentialPayload(data);
}

Result<Bytes> BuildIssuerSignatureInput(uint32_t key_id, ByteView payload_bytes) {
  // Checking the length first makes empty input give ErrPayloadBytesInvalid instead of the
  // decoder's ErrFrameInvalid.
  KESTRY_RETURN_IF_ERROR(validateNestedBytes(payload_bytes, ErrPayloadBytesInvalid));
  KESTRY_RETURN_IF_ERROR(UnmarshalCredentialPayload(payload_bytes).error());
  cbor::Encoder enc;
  enc.Array(4);
  enc.Uint(IssuerSignatureInputKind);
  enc.Uint(Version);
  // The key id is part of the signed bytes, so a signature made for one id does not cover the same
  // payload under another.
  enc.Uint(key_id);
  enc.Bytes(payload_bytes);
  return enc.Output();
}

// Checks run in the order payload length, signature length, payload content. The signature is only
// measured here; checking it against a key is left to the caller.
Result<Bytes> MarshalCredentialEnvelope(const CredentialEnvelope& e) {
  KESTRY_RETURN_IF_ERROR(validateNestedBytes(e.PayloadBytes, ErrPayloadBytesInvalid));
  KESTRY_RETURN_IF_ERROR(
      validateExactBytes(e.Signature, SignatureBytes, ErrIssuerSignatureInvalid));
  KESTRY_RETURN_IF_ERROR(UnmarshalCredentialPayload(e.PayloadBytes).error());
  cbor::Encoder enc;
  enc.Array(5);
  enc.Uint(CredentialEnvelopeKind);
  enc.Uint(Version);
  enc.Uint(e.KeyID);
  enc.Bytes(e.PayloadBytes);
  enc.Bytes(e.Signature);
  return enc.Output();
}

Result<CredentialEnvelope> UnmarshalCredentialEnvelope(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, openRecord(data, 5, CredentialEnvelopeKind));
  CredentialEnvelope e;
  KESTRY_ASSIGN_OR_RETURN(e.KeyID, dec.Uint32(ErrKeyIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(e.PayloadBytes,
                          dec.BytesBounded(1, MaxNestedBytes, ErrPayloadBytesInvalid));
  KESTRY_ASSIGN_OR_RETURN(e.Signature, dec.BytesExact(SignatureBytes, ErrIssuerSignatureInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(UnmarshalCredentialPayload(e.PayloadBytes).error());
  // MarshalCredentialEnvelope decodes the nested payload again on its way to the bytes compared
  // here.
  KESTRY_RETURN_IF_ERROR(sameBytes(MarshalCredentialEnvelope(e), data));
  return e;
}

Result<Bytes> MarshalProofPreimage(const ProofPreimage& p) {
  KESTRY_RETURN_IF_ERROR(validateProofPreimage(p));
  cbor::Encoder enc;
  enc.Array(8);
  enc.Uint(ProofPreimageKind);
  enc.Uint(Version);
  enc.Bytes(p.CredentialDigest);
  enc.Bytes(p.ClientPublicKey);
  enc.Uint(p.Method);
  enc.Bytes(p.PathDigest);
  enc.Bytes(p.RequestNonce);
  enc.Uint(p.IssuedAtSec);
  return enc.Output();
}

Result<ProofPreimage> UnmarshalProofPreimage(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, openRecord(data, 8, ProofPreimageKind));
  ProofPreimage p;
  KESTRY_ASSIGN_OR_RETURN(p.CredentialDigest,
                          dec.BytesExact(DigestBytes, ErrCredentialDigestInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.ClientPublicKey,
                          dec.BytesExact(PublicKeyBytes, ErrClientPublicKeyInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.Method, dec.Uint32(ErrMethodUnsupported));
  KESTRY_ASSIGN_OR_RETURN(p.PathDigest, dec.BytesExact(DigestBytes, ErrPathDigestInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.RequestNonce, dec.BytesExact(NonceBytes, ErrProofNonceInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.IssuedAtSec, dec.Uint32(ErrProofIssuedAtInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  // Uint32 accepts any 32-bit method number, so a value such as 2 is refused only at this step.
  KESTRY_RETURN_IF_ERROR(validateProofPreimage(p));
  KESTRY_RETURN_IF_ERROR(sameBytes(MarshalProofPreimage(p), data));
  return p;
}

// The nested bytes must decode as a proof preimage. A credential payload in their place fails at
// the array head, 9 elements against 8.
Result<Bytes> MarshalProofEnvelope(const ProofEnvelope& e) {
  KESTRY_RETURN_IF_ERROR(validateNestedBytes(e.PreimageBytes, ErrProofBytesInvalid));
  KESTRY_RETURN_IF_ERROR(
      validateExactBytes(e.Signature, SignatureBytes, ErrClientSignatureInvalid));
  KESTRY_RETURN_IF_ERROR(UnmarshalProofPreimage(e.PreimageBytes).error());
  cbor::Encoder enc;
  enc.Array(4);
  enc.Uint(ProofEnvelopeKind);
  enc.Uint(Version);
  enc.Bytes(e.PreimageBytes);
  enc.Bytes(e.Signature);
  return enc.Output();
}

// The expected values are checked for form before anything is compared, so a context with an unset
// room gives ErrRoomIDInvalid, not ErrRoomMismatch.
Error ValidateCredentialContext(const CredentialPayload& p, const CredentialContext& c) {
  KESTRY_RETURN_IF_ERROR(validateCredentialPayload(p));
  KESTRY_RETURN_IF_ERROR(validateExactBytes(c.ExpectedRoomID, RoomIDBytes, ErrRoomIDInvalid));
  KESTRY_RETURN_IF_ERROR(validateRole(c.ExpectedRole));
  KESTRY_RETURN_IF_ERROR(
      validateExactBytes(c.ExpectedClientKeyHash, KeyHashBytes, ErrClientKeyHashInvalid));
  if (p.RoomID != c.ExpectedRoomID) return ErrRoomMismatch;
  if (p.Role != c.ExpectedRole) return ErrRoleMismatch;
  if (p.ClientKeyHash != c.ExpectedClientKeyHash) return ErrClientKeyMismatch;
  // Widened because the sum can pass 32 bits: 4294967270 + 30 would wrap to 4, and a credential
  // issued at 4294967290 would seem to lie in the future.
  const uint64_t now = c.NowSec;
  if (uint64_t{p.IssuedAtSec} > now + ProofFreshnessSec) return ErrNotYetValid;
  if (uint64_t{p.ExpiresAtSec} < now) return ErrExpired;
  return Error();
}

// Does not compare the credential's expiry with NowSec, nor its room and role with anything;
// ValidateCredentialContext does that. The caller supplies the digests and the key hash, as
// nothing is hashed here.
Error ValidateProofContext(const ProofContext& c) {
  KESTRY_RETURN_IF_ERROR(validateCredentialPayload(c.Payload));
  KESTRY_RETURN_IF_ERROR(validateProofPreimage(c.Proof));
  KESTRY_RETURN_IF_ERROR(
      validateExactBytes(c.ExpectedCredentialDigest, DigestBytes, ErrCredentialDigestInvalid));
  KESTRY_RETURN_IF_ERROR(
      validateExactBytes(c.ExpectedPathDigest, DigestBytes, ErrPathDigestInvalid));
  KESTRY_RETURN_IF_ERROR(
      validateExactBytes(c.ComputedClientKeyHash, KeyHashBytes, ErrClientKeyHashInvalid));
  if (c.Proof.CredentialDigest != c.ExpectedCredentialDigest) return ErrCredentialDigestMismatch;
  if (c.Proof.PathDigest != c.ExpectedPathDigest) return ErrPathMismatch;
  if (c.Payload.ClientKeyHash != c.ComputedClientKeyHash) return ErrClientKeyMismatch;
  const uint64_t issued = c.Proof.IssuedAtSec;
  const uint64_t now = c.NowSec;
  // Both ends are allowed. This runs before the clock checks, so a proof dated 1121 under a
  // credential ending at 1120 fails here even when NowSec is 1121.
  if (issued < c.Payload.IssuedAtSec || issued > c.Payload.ExpiresAtSec) {
    return ErrProofOutsideCredentialLifetime;
  }
  if (issued > now + ProofFreshnessSec) return ErrProofNotYetValid;
  // Adding to `issued` instead of subtracting from `now` avoids wrapping below zero when the clock
  // is under 30.
  if (now > issued + ProofFreshnessSec) return ErrProofStale;
  return Error();
}

}  // namespace kestry::protocol::nativeadmission
