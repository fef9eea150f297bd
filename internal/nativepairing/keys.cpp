/*
 * Fetches an issuer's public keys with one GET and turns the JSON body into a map from key id to
 * 32-byte key. LoadKeys checks the address before it sends anything, and passes on only a 200 body
 * within the size limit to DecodeKeys. Decoding is all or nothing: one bad entry fails the
 * document, so a caller gets no partial key set.
 */
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/rendezvous/http.h"
#include "internal/serviceorigins/serviceorigins.h"

namespace kestry::nativepairing {

namespace {

base::Result<rendezvous::TrustedKeys> DecodeKeys(std::string_view body) {
  using Kind = base::json::Value::Kind;
  auto doc = rendezvous::decodeStrictJSON(body);
  if (!doc.ok() || doc->kind() != Kind::kObject) return ErrIssuerKeysInvalid;
  const base::json::Value* keys = doc->Find("keys");
  if (!keys || keys->kind() != Kind::kArray) return ErrIssuerKeysInvalid;
  if (keys->Items().empty() || keys->Items().size() > MaxIssuerKeys) return ErrIssuerKeysInvalid;
  rendezvous::TrustedKeys out;
  for (const base::json::Value& entry : keys->Items()) {
    if (entry.kind() != Kind::kObject) return ErrIssuerKeysInvalid;
    uint64_t id = 0;
    // A missing or null keyId counts as id 0, so it collides with an entry that spells out 0.
    if (const base::json::Value* v = entry.Find("keyId"); v && !v->is_null()) {
      auto n = v->ToUint64();
      // Checked before the cast below, which would turn 4294967296 into 0.
      if (!n.ok() || *n > 4294967295u) return ErrIssuerKeysInvalid;
      id = *n;
    }
    std::string text;
    if (const base::json::Value* v = entry.Find("publicKey"); v && !v->is_null()) {
      if (v->kind() != Kind::kString) return ErrIssuerKeysInvalid;
      text = v->AsString();
    }
    auto key = rendezvous::base64URLDecodeCanonical(text);
    // A missing publicKey leaves text empty and ends here at the latest, as it cannot give 32
    // bytes. Encoding the key again must give the same text, so one key has one accepted spelling.
    if (!key.ok() || key->size() != 32 || base::Base64UrlEncode(*key) != text) {
      return ErrIssuerKeysInvalid;
    }
    // emplace keeps the first entry of an id; a repeat is refused even if its key is the same.
    if (!out.emplace(static_cast<uint32_t>(id), std::move(*key)).second) {
      return ErrIssuerKeysInvalid;
    }
  }
  return out;
}

}  // namespace

base::Result<rendezvous::TrustedKeys> LoadKeys(const base::ContextPtr& ctx,
                                               const rendezvous::URL* issuer) {
  if (!ctx || !issuer || issuer->HasUser || issuer->Hostname.empty() ||
      !rendezvous::IssuerSchemeAllowed(*issuer)) {
    return ErrIssuerInvalid;
  }
  if (base::Error err = serviceorigins::Require(issuer)) return err;
  rendezvous::HTTPRequest request;
  request.Method = "GET";
  request.Target = *issuer;
  request.Target.Path = std::string(IssuerKeysPath);
  request.Target.HasQuery = false;
  request.Target.RawQuery.clear();
  request.Target.HasFragment = false;
  request.Target.Fragment.clear();

  auto [request_ctx, cancel] = base::WithTimeout(ctx, IssuerKeysTimeout);
  auto response =
      rendezvous::DefaultHTTPTransport()->RoundTrip(*request_ctx, request, MaxIssuerKeysBytes);
  cancel();
  if (!response.ok()) return response.error();
  // Looked at before the 200 check, which would report a redirect as an unavailable issuer.
  if (rendezvous::IsRedirectStatus(response->Status)) {
    return rendezvous::HTTPError(request, ErrIssuerRedirect);
  }
  if (response->Status != 200) return ErrIssuerUnavailable;
  if (response->BodyTooLarge) return ErrIssuerKeysInvalid;
  return DecodeKeys(response->Body);
}

}  // namespace kestry::nativepairing
