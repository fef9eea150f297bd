/*
 * Obtains an admission credential for one room and role from the issuer and turns it into signed
 * headers. AcquireAdmission settles arguments and address rules before it creates the key holder,
 * so a refused call makes no key and sends nothing. Acquire fills that key, posts its public half
 * with a random nonce, and checks the reply in stages: transport, status, JSON, binding to this
 * request. SignedAdmission comes last, with the decoded credential, the key and the trusted issuer
 * keys.
 */
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/protocol/nativeadmission/nativeadmission.h"
#include "internal/rendezvous/rendezvous.h"

namespace kestry::rendezvous {
namespace na = protocol::nativeadmission;

bool IssuerSchemeAllowed(const URL& issuer) {
  return issuer.Scheme == "https" || (issuer.Scheme == "http" && IsPlainTextHost(issuer));
}

// 300 and 304 are left out, so Acquire treats them like other non-200 answers.
bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

// Holds the ephemeral 64-byte key and wipes it however the call ends.
class WipedKey {
 public:
  explicit WipedKey(const KeyObserver& observe) : observe_(observe) {}
  // The wipe precedes the observer call, so the observer is handed the cleared buffer. The headers
  // are already built when this runs.
  ~WipedKey() {
    base::Wipe(base::MutableByteView(key_));
    if (observe_) observe_(key_);
  }
  base::Bytes& bytes() { return key_; }

 private:
  base::Bytes key_ = base::Bytes(64, 0);
  const KeyObserver& observe_;
};

base::Result<AdmissionHeaders> Acquire(const base::ContextPtr& ctx, const URL& issuer,
                                       std::string_view room_id, uint32_t role,
                                       const TrustedKeys& trusted,
                                       const std::shared_ptr<HTTPTransport>& transport,
                                       base::Bytes& key) {
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes seed, base::crypto::Ed25519GenerateSeed());
  KESTRY_ASSIGN_OR_RETURN(base::Bytes public_key, base::crypto::Ed25519PublicKey(seed.view()));
  // The seed takes bytes 0 to 31 and the public key bytes 32 to 63, which fills the 64-byte buffer
  // exactly.
  std::copy(seed.view().begin(), seed.view().end(), key.begin());
  std::copy(public_key.begin(), public_key.end(), key.begin() + 32);
  KESTRY_ASSIGN_OR_RETURN(base::Bytes nonce, base::crypto::RandomBytes(na::NonceBytes));

  base::json::Value body = base::json::Value::Object();
  body.Add("roomId", std::string(room_id))
      .Add("role", role == na::RoleJoiner ? "joiner" : "creator")
      .Add("clientPublicKey", base::Base64UrlEncode(public_key))
      .Add("requestNonce", base::Base64UrlEncode(nonce));
  HTTPRequest request;
  request.Method = "POST";
  request.Target = issuer;
  // Replaces any path the issuer URL had; scheme, host and port stay.
  request.Target.Path = std::string(AdmissionPath);
  request.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.Body = base::json::Write(body);

  auto [request_ctx, cancel] = base::WithTimeout(ctx, IssuerRequestTimeout);
  auto response = transport->RoundTrip(*request_ctx, request, MaxIssuerResponseBytes);
  cancel();
  if (!response.ok()) return response.error();
  // The order decides the error: a 302 is reported as a redirect whatever its size, and a 500 with
  // 2049 bytes as too large, not as rejected.
  if (IsRedirectStatus(response->Status)) return HTTPError(request, ErrIssuerRedirectRejected);
  if (response->BodyTooLarge) return ErrIssuerResponseTooLarge;
  if (response->Status != 200) return ErrIssuerRequestRejected;

  std::string credential_text;
  uint64_t expires_at = 0;
  {
    auto value = decodeStrictJSON(response->Body);
    if (!value.ok() || value->kind() != base::json::Value::Kind::kObject) {
      return ErrIssuerResponseInvalid;
    }
    base::json::ObjectReader reader(*value);
    // Absent or null keeps the empty value.
    if (const base::json::Value* c = reader.Get("credential"); c && !c->is_null()) {
      if (c->kind() != base::json::Value::Kind::kString) return ErrIssuerResponseInvalid;
      credential_text = c->AsString();
    }
    if (const base::json::Value* e = reader.Get("expiresAtSec"); e && !e->is_null()) {
      auto v = e->ToUint64();
      if (!v.ok() || *v > 4294967295u) return ErrIssuerResponseInvalid;
      expires_at = *v;
    }
    if (reader.Finish()) return ErrIssuerResponseInvalid;
  }
  // A missing credential arrives here as empty text, which decodes to no bytes; the envelope
  // parser then refuses it.
  KESTRY_ASSIGN_OR_RETURN(base::Bytes credential, base64URLDecodeCanonical(credential_text));
  KESTRY_ASSIGN_OR_RETURN(na::CredentialEnvelope envelope,
                          na::UnmarshalCredentialEnvelope(credential));
  KESTRY_ASSIGN_OR_RETURN(na::CredentialPayload payload,
                          na::UnmarshalCredentialPayload(envelope.PayloadBytes));
  // The nonce ties the credential to this request, so one granted for another is refused. The
  // issuer's signature is not verified yet: SignedAdmission does that on the same credential
  // bytes. An absent expiresAtSec is compared as 0.
  if (payload.RequestNonce != nonce || expires_at != payload.ExpiresAtSec) {
    return ErrIssuerResponseBindingInvalid;
  }
  // The clock is read after the reply, so validity is judged at signing time, not when the request
  // was sent.
  return SignedAdmission(room_id, role, credential, key, trusted, std::chrono::system_clock::now());
}

}  // namespace

base::Result<AdmissionHeaders> AcquireAdmission(const base::ContextPtr& ctx, const URL* issuer,
                                                std::string_view room_id, uint32_t role,
                                                const TrustedKeys& trusted,
                                                std::shared_ptr<HTTPTransport> transport,
                                                const KeyObserver& observe_key) {
  // The null tests must stay first, since the later terms dereference `issuer`.
  if (!ctx || !issuer || !isCanonicalRoomID(room_id) ||
      (role != na::RoleCreator && role != na::RoleJoiner) || issuer->HasUser || issuer->HasQuery ||
      issuer->HasFragment || issuer->Hostname.empty()) {
    return ErrIssuerConfigurationInvalid;
  }
  if (!IssuerSchemeAllowed(*issuer)) return ErrIssuerHTTPSRequired;
  if (!transport) transport = DefaultHTTPTransport();
  WipedKey key(observe_key);
  return Acquire(ctx, *issuer, room_id, role, trusted, transport, key.bytes());
}

}  // namespace kestry::rendezvous
