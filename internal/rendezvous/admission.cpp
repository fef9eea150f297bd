/*
 * Builds and checks the headers with which a client shows the rendezvous service that an issuer
 * admitted it to a room. SignedAdmission takes a raw credential through issuer lookup, signature
 * check, payload parsing and context check, then signs a proof with the client's own key that ties
 * the credential to one request path, nonce and time. The finished headers pass through
 * validateAdmissionHeaders before they are returned. The decoding helpers accept only canonical
 * text, and no state is kept between calls.
 */
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/protocol/nativeadmission/nativeadmission.h"
#include "internal/rendezvous/rendezvous.h"

namespace kestry::rendezvous {
namespace na = protocol::nativeadmission;

namespace {

base::Bytes Digest(base::ByteView data) {
  base::crypto::Digest32 d = base::crypto::Sha256(data);
  return base::Bytes(d.begin(), d.end());
}

// Refuses '+' and '/' as well as '=', since both belong to standard base64 and not to the URL-safe
// alphabet.
bool HasNoBase64Padding(std::string_view text) {
  return text.find_first_of("+/=") == std::string_view::npos;
}

}  // namespace

// Empty text succeeds with no bytes, so a caller that needs a value must check for emptiness
// itself. Every decoder failure becomes ErrInvalidBase64URL.
base::Result<base::Bytes> base64URLDecodeCanonical(std::string_view text) {
  if (text.empty()) return base::Bytes{};
  auto out = signaling::DecodeCanonicalBase64URL(text);
  if (!out.ok()) return ErrInvalidBase64URL;
  return out;
}

bool isCanonicalRoomID(std::string_view room_id) {
  if (room_id.size() != signaling::RoomIDChars) return false;
  auto bytes = base64URLDecodeCanonical(room_id);
  return bytes.ok() && bytes->size() == na::RoomIDBytes;
}

base::Result<base::json::Value> decodeStrictJSON(std::string_view text) {
  // The readers face the service: a frame is at most 64 KiB and none of our
  // records nests deeper than two levels.
  return signaling::DecodeStrictJSON(text, base::json::ReadLimits{MaxWireFrameBytes, 8});
}

// Four empty fields stand for a request without admission and pass. Once one field is set, the
// others are required too.
base::Error validateAdmissionHeaders(const AdmissionHeaders& h) {
  if (h.Role.empty() && h.Credential.empty() && h.Proof.empty() && h.ProofNonce.empty()) {
    return base::Error();
  }
  if (h.Role != "creator" && h.Role != "joiner") return ErrAdmissionHeadersInvalid;
  if (h.Credential.empty() || h.Credential.size() > 240) return ErrAdmissionHeadersInvalid;
  if (h.Proof.empty() || h.Proof.size() > 272) return ErrAdmissionHeadersInvalid;
  if (h.ProofNonce.size() != 22) return ErrAdmissionHeadersInvalid;
  // Length and alphabet are not enough: "AB" leaves non-zero unused bits after its single byte and
  // is refused, while "AA" passes.
  for (const std::string* v : {&h.Credential, &h.Proof, &h.ProofNonce}) {
    if (!HasNoBase64Padding(*v) || !base64URLDecodeCanonical(*v).ok()) {
      return ErrAdmissionHeadersInvalid;
    }
  }
  return base::Error();
}

base::Result<AdmissionHeaders> SignedAdmission(std::string_view room_id, uint32_t role,
                                               base::ByteView credential, base::ByteView client_key,
                                               const TrustedKeys& issuers,
                                               std::chrono::system_clock::time_point now_time) {
  // Flooring turns half a second before 1970 into -1, which the range check refuses; truncation
  // would give 0. The upper bound keeps the cast to uint32_t lossless.
  const int64_t now_sec =
      std::chrono::floor<std::chrono::seconds>(now_time.time_since_epoch()).count();
  if (!isCanonicalRoomID(room_id) || client_key.size() != 64 || now_sec < 0 ||
      now_sec > int64_t{4294967295}) {
    return ErrAdmissionConfigurationInvalid;
  }
  const uint32_t now = uint32_t(now_sec);
  KESTRY_ASSIGN_OR_RETURN(na::CredentialEnvelope envelope,
                          na::UnmarshalCredentialEnvelope(credential));
  auto key = issuers.find(envelope.KeyID);
  if (key == issuers.end() || key->second.size() != na::PublicKeyBytes) {
    return ErrAdmissionIssuerUnknown;
  }
  // The key id is part of the signed input, so an envelope relabelled with another trusted id
  // fails even when both ids map to the same key.
  auto input = na::BuildIssuerSignatureInput(envelope.KeyID, envelope.PayloadBytes);
  if (!input.ok() || !base::crypto::Ed25519Verify(key->second, *input, envelope.Signature)) {
    return na::ErrIssuerSignatureInvalid;
  }
  KESTRY_ASSIGN_OR_RETURN(na::CredentialPayload payload,
                          na::UnmarshalCredentialPayload(envelope.PayloadBytes));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes room, base64URLDecodeCanonical(room_id));
  const base::ByteView seed = client_key.first(32);
  const base::ByteView public_key = client_key.last(32);
  {
    // The halves must belong together: the credential is matched against the public half, but the
    // proof is signed with the seed.
    auto derived = base::crypto::Ed25519PublicKey(seed);
    if (!derived.ok() || !base::ConstantTimeEqual(*derived, public_key)) {
      return ErrAdmissionClientKeyInvalid;
    }
  }
  const base::Bytes key_hash = Digest(public_key);
  KESTRY_RETURN_IF_ERROR(
      na::ValidateCredentialContext(payload, na::CredentialContext{room, role, key_hash, now}));
  const base::Bytes credential_digest = Digest(credential);
  const std::string path = std::string(RendezvousPathPrefix) + std::string(room_id);
  const base::Bytes path_digest = Digest(base::AsBytes(path));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes nonce, base::crypto::RandomBytes(na::NonceBytes));
  // A clock behind the issuer must not date the proof before the credential: with now at
  // 1699999980 and IssuedAtSec at 1700000000, the proof carries 1700000000.
  const uint32_t proof_time = std::max(now, payload.IssuedAtSec);
  na::ProofPreimage preimage{credential_digest,
                             base::Bytes(public_key.begin(), public_key.end()),
                             na::MethodGET,
                             path_digest,
                             nonce,
                             proof_time};
  KESTRY_RETURN_IF_ERROR(na::ValidateProofContext(
      na::ProofContext{payload, preimage, credential_digest, path_digest, key_hash, now}));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes preimage_bytes, na::MarshalProofPreimage(preimage));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes signature, base::crypto::Ed25519Sign(seed, preimage_bytes));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes proof,
                          na::MarshalProofEnvelope(na::ProofEnvelope{preimage_bytes, signature}));
  // Any role but joiner turns into "creator" here, which holds because ValidateCredentialContext
  // has already refused values such as 3.
  AdmissionHeaders headers{role == na::RoleJoiner ? "joiner" : "creator",
                           base::Base64UrlEncode(credential), base::Base64UrlEncode(proof),
                           base::Base64UrlEncode(nonce)};
  KESTRY_RETURN_IF_ERROR(validateAdmissionHeaders(headers));
  return headers;
}

}  // namespace kestry::rendezvous
