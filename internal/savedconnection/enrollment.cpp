/*
 * Turns an enrollment message into one fixed JSON text and back, signs and verifies that text, and
 * decides whether a received message fits the exchange. A received text goes through
 * decodeEnrollment, which checks shape and types, and then through the validate function for its
 * kind, which compares it with local values or with an earlier message. Signing and verifying both
 * go through signInput, which uses encodeEnrollment, so a change to the encoding also changes the
 * bytes that signatures cover. Nothing is kept between calls.
 */
#include "internal/savedconnection/enrollment.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/defer.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/savedconnection/savedconnection.h"

namespace kestry::savedconnection {

namespace {

using base::ByteView;
using base::Error;

// A growing text that may hold secrets: every buffer it leaves behind when it
// grows, and the last one when it dies, is wiped.
class SecretText {
 public:
  // While the text fits in this reserve it stays in one buffer, and Append has nothing to copy or
  // wipe.
  explicit SecretText(size_t reserve) { text_.reserve(reserve); }
  ~SecretText() { base::Wipe(text_); }
  // With copying deleted, no second object can hold the same text in a buffer of its own.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // Grows by hand, because std::string would free its old buffer without wiping it. With a
  // capacity of 1024, 1000 bytes held and 100 to add, the new reserve is max(2048, 1100) = 2048; a
  // part larger than the doubling gets the exact sum. `part` must not point into text_, whose old
  // buffer is gone before `part` is read.
  void Append(std::string_view part) {
    if (text_.size() + part.size() > text_.capacity()) {
      std::string grown;
      grown.reserve(std::max(text_.capacity() * 2, text_.size() + part.size()));
      grown.append(text_);
      // Must come before the swap: afterwards `grown` owns the old buffer and frees it at the end
      // of this block.
      base::Wipe(text_);
      text_.swap(grown);
    }
    // The capacity is large enough by now, so this append does not reallocate.
    text_.append(part);
  }
  // The scratch string is freed without a wipe, so this is for members that are not secret. The
  // secret and the nonces go through Base64, which wipes its scratch.
  void Quoted(std::string_view text) {
    std::string q;
    base::json::AppendQuoted(q, text);
    Append(q);
  }
  void Number(int64_t v) { Append(std::to_string(v)); }
  void Base64(ByteView b) {
    std::string encoded = base::Base64StdEncode(b);
    // The base64 alphabet holds no character that JSON escapes, so plain quotes around it are
    // enough.
    Append("\"");
    Append(encoded);
    Append("\"");
    base::Wipe(encoded);
  }
  // Member `name` with a byte string, null when empty.
  void BytesOrNull(std::string_view name, ByteView b) {
    // `name` comes ready made, with its leading comma, its quotes and its colon.
    Append(name);
    if (b.empty()) {
      Append("null");
    } else {
      Base64(b);
    }
  }
  // Ends the use of this object: the text moves into a secret buffer by copy, and the source is
  // wiped at once, before the destructor would do it.
  base::SecretBytes Take() {
    base::SecretBytes out(base::AsBytes(text_));
    base::Wipe(text_);
    return out;
  }

 private:
  std::string text_;
};

// Both overloads compare in constant time, so the time taken does not tell where two values first
// differ.
bool Equal(ByteView a, ByteView b) { return base::ConstantTimeEqual(a, b); }
bool Equal(std::string_view a, std::string_view b) {
  return base::ConstantTimeEqual(base::AsBytes(a), base::AsBytes(b));
}

// Overwrites every string of a parsed tree: the parsed message carried the
// secret and the nonces as base64 text.
void Scrub(const base::json::Value& v) {
  if (v.kind() == base::json::Value::Kind::kString) {
    // The tree is the decoder's own local; it only hands out const views.
    base::Wipe(const_cast<std::string&>(v.AsString()));
  }
  // Recurses through arrays and object members alike; member names are left as they are, since
  // they carry no message data.
  for (const auto& item : v.Items()) Scrub(item);
  for (const auto& member : v.Members()) Scrub(member.second);
}

// Readers of one member each: false for a member of the wrong type. An
// absent member leaves the field alone.
bool ReadText(base::json::ObjectReader& r, std::string_view key, std::string* out) {
  const base::json::Value* m = r.Get(key);
  if (m == nullptr) return true;
  // A JSON null is a wrong type for a text, unlike for the byte strings read by ReadBytes.
  if (m->kind() != base::json::Value::Kind::kString) return false;
  *out = m->AsString();
  return true;
}

bool ReadInt64(base::json::ObjectReader& r, std::string_view key, int64_t* out) {
  const base::json::Value* m = r.Get(key);
  if (m == nullptr) return true;
  // Conversion fails rather than wraps: 9223372036854775808, one past the largest int64_t, is
  // refused.
  auto v = m->ToInt64();
  if (!v.ok()) return false;
  *out = *v;
  return true;
}

bool ReadVersion(base::json::ObjectReader& r, uint8_t* out) {
  const base::json::Value* m = r.Get("version");
  if (m == nullptr) return true;
  auto v = m->ToUint64();
  // The range check has to precede the cast, which would turn 256 into version 0.
  if (!v.ok() || *v > 255) return false;
  *out = static_cast<uint8_t>(*v);
  return true;
}

// A byte string: padded standard base64, or null for none.
bool ReadBytes(base::json::ObjectReader& r, std::string_view key, base::Bytes* out) {
  const base::json::Value* m = r.Get(key);
  // Null and absent both mean no bytes. The encoder writes null for some empty members and omits
  // others, and both forms read back the same.
  if (m == nullptr || m->is_null()) return true;
  if (m->kind() != base::json::Value::Kind::kString) return false;
  base::Result<base::Bytes> b = base::Base64StdDecode(m->AsString());
  if (!b.ok()) return false;
  *out = std::move(*b);
  return true;
}

// Unlike the other readers it always assigns: an absent or malformed member leaves `out` empty,
// whatever it held before.
bool ReadSecret(base::json::ObjectReader& r, std::string_view key, base::SecretBytes* out) {
  base::Bytes b;
  const bool ok = ReadBytes(r, key, &b);
  *out = base::SecretBytes(std::move(b));
  return ok;
}

// `bytes` is a set of characters, not a substring; as a view with a length it may include the NUL
// character.
bool HasAny(std::string_view text, std::string_view bytes) {
  return text.find_first_of(bytes) != std::string_view::npos;
}

}  // namespace

// Must copy every member. signInput encodes a clone when a signature is present but the message
// itself when there is none, so a member forgotten here would be signed yet missing on
// verification, and the signature would fail.
enrollmentMessage enrollmentMessage::Clone() const {
  enrollmentMessage m;
  m.type = type;
  m.version = version;
  m.id = id;
  m.secret = secret.Clone();
  m.feature = feature;
  m.providerAction = providerAction;
  m.joinerAction = joinerAction;
  m.providerEndpointDigest = providerEndpointDigest;
  m.joinerEndpointDigest = joinerEndpointDigest;
  m.createdAt = createdAt;
  m.expiresAt = expiresAt;
  m.joinerExpiresAt = joinerExpiresAt;
  m.providerPublicKey = providerPublicKey;
  m.joinerPublicKey = joinerPublicKey;
  m.providerNonce = providerNonce.Clone();
  m.joinerNonce = joinerNonce.Clone();
  m.signature = signature;
  return m;
}

base::SecretBytes encodeEnrollment(const enrollmentMessage& m) {
  // Room for a whole message of this system without growing.
  SecretText out(1024 + m.feature.size() * 6);
  out.Append("{\"type\":");
  out.Quoted(m.type);
  out.Append(",\"version\":");
  out.Number(m.version);
  out.Append(",\"id\":");
  out.Quoted(m.id);
  if (!m.secret.empty()) {
    out.Append(",\"secret\":");
    out.Base64(m.secret.view());
  }
  out.Append(",\"feature\":");
  out.Quoted(m.feature);
  out.Append(",\"providerAction\":");
  out.Quoted(m.providerAction);
  if (!m.joinerAction.empty()) {
    out.Append(",\"joinerAction\":");
    out.Quoted(m.joinerAction);
  }
  out.BytesOrNull(",\"providerEndpointDigest\":", m.providerEndpointDigest);
  if (!m.joinerEndpointDigest.empty()) {
    out.Append(",\"joinerEndpointDigest\":");
    out.Base64(m.joinerEndpointDigest);
  }
  out.Append(",\"createdAt\":");
  out.Number(m.createdAt);
  out.Append(",\"expiresAt\":");
  out.Number(m.expiresAt);
  // Zero stands for absent; a negative value is still written, so it is not lost from the signed
  // bytes.
  if (m.joinerExpiresAt != 0) {
    out.Append(",\"joinerExpiresAt\":");
    out.Number(m.joinerExpiresAt);
  }
  out.BytesOrNull(",\"providerPublicKey\":", m.providerPublicKey);
  if (!m.joinerPublicKey.empty()) {
    out.Append(",\"joinerPublicKey\":");
    out.Base64(m.joinerPublicKey);
  }
  out.BytesOrNull(",\"providerNonce\":", m.providerNonce.view());
  if (!m.joinerNonce.empty()) {
    out.Append(",\"joinerNonce\":");
    out.Base64(m.joinerNonce.view());
  }
  // Stays last and null in the bytes to be signed; on the wire the base64 signature takes the
  // place of that null.
  out.BytesOrNull(",\"signature\":", m.signature);
  out.Append("}");
  return out.Take();
}

// Checks form, not meaning: {} decodes to an empty message and a three-byte secret is accepted.
// Lengths, types and actions are left to the validate functions.
base::Result<enrollmentMessage> decodeEnrollment(ByteView text) {
  if (text.empty() || text.size() > kMaxMessageBytes) return ErrProtocol;
  base::json::ReadLimits limits;
  limits.max_bytes = kMaxMessageBytes;
  // One flat object: anything nested is a wrong type anyway.
  limits.max_depth = 2;
  base::Result<base::json::Value> parsed = base::json::ReadStrict(base::AsText(text), limits);
  if (!parsed.ok()) return ErrProtocol;
  const base::json::Value& root = *parsed;
  // Declared after `parsed`, so it runs before the tree is destroyed, and on every return below,
  // the refusals included.
  base::Defer scrub([&] { Scrub(root); });
  if (root.kind() != base::json::Value::Kind::kObject) return ErrProtocol;

  enrollmentMessage m;
  base::json::ObjectReader r(root);
  // Stops at the first member of a wrong type; the partly filled message is then dropped.
  const bool ok =
      ReadText(r, "type", &m.type) && ReadVersion(r, &m.version) && ReadText(r, "id", &m.id) &&
      ReadSecret(r, "secret", &m.secret) && ReadText(r, "feature", &m.feature) &&
      ReadText(r, "providerAction", &m.providerAction) &&
      ReadText(r, "joinerAction", &m.joinerAction) &&
      ReadBytes(r, "providerEndpointDigest", &m.providerEndpointDigest) &&
      ReadBytes(r, "joinerEndpointDigest", &m.joinerEndpointDigest) &&
      ReadInt64(r, "createdAt", &m.createdAt) && ReadInt64(r, "expiresAt", &m.expiresAt) &&
      ReadInt64(r, "joinerExpiresAt", &m.joinerExpiresAt) &&
      ReadBytes(r, "providerPublicKey", &m.providerPublicKey) &&
      ReadBytes(r, "joinerPublicKey", &m.joinerPublicKey) &&
      ReadSecret(r, "providerNonce", &m.providerNonce) &&
      ReadSecret(r, "joinerNonce", &m.joinerNonce) && ReadBytes(r, "signature", &m.signature);
  // Finish reports members that none of the readers above asked for, so a new member needs a
  // reader here before a peer may send it.
  if (!ok || r.Finish()) return ErrProtocol;
  return m;
}

base::SecretBytes signInput(const enrollmentMessage& m) {
  base::SecretBytes json;
  // An empty signature already encodes as null, which saves cloning the secrets.
  if (m.signature.empty()) {
    json = encodeEnrollment(m);
  } else {
    enrollmentMessage unsigned_copy = m.Clone();
    unsigned_copy.signature.clear();
    json = encodeEnrollment(unsigned_copy);
  }
  // Sized exactly for both parts: with the 33-byte domain, a JSON text of 600 bytes gives 633, and
  // the JSON starts at offset 33.
  base::SecretBytes out(kSignatureDomain.size() + json.size());
  std::copy(kSignatureDomain.begin(), kSignatureDomain.end(), out.data());
  std::copy(json.view().begin(), json.view().end(), out.data() + kSignatureDomain.size());
  return out;
}

Error signEnrollment(enrollmentMessage& m, ByteView identityKey) {
  if (identityKey.size() != kIdentityKeyBytes) return ErrInvalidIdentity;
  // Clearing first means that a failed signing leaves the message unsigned and not with an
  // outdated signature. A key of the wrong size returns earlier and leaves the message untouched.
  m.signature.clear();
  base::SecretBytes input = signInput(m);
  // The first half of the identity key is the seed, which is what the signing call takes.
  base::Result<base::Bytes> sig = base::crypto::Ed25519Sign(identityKey.first(32), input.view());
  if (!sig.ok()) return base::Wrap(ErrProtocol, sig.error());
  m.signature = std::move(*sig);
  return Error();
}

// The caller chooses the key, and with it whose signature counts: the provider's for an offer or
// an ack, the joiner's for an accept.
bool verifyEnrollment(const enrollmentMessage& m, ByteView publicKey) {
  if (m.signature.empty()) return false;
  base::SecretBytes input = signInput(m);
  return base::crypto::Ed25519Verify(publicKey, input.view(), m.signature);
}

// An empty endpoint also has a 32-byte digest, so "no endpoint" stays distinct from "digest
// absent", which the checks refuse.
base::Bytes endpointDigest(std::string_view endpoint) {
  std::string input(kEndpointDigestDomain);
  input.append(endpoint);
  base::crypto::Digest32 d = base::crypto::Sha256(base::AsBytes(input));
  return base::Bytes(d.begin(), d.end());
}

// The expiry second itself counts as passed: with an expiry of 100, 99 is in time and 100 is not.
bool enrollmentExpired(int64_t expiresAt, int64_t now) {
  return expiresAt != 0 && now >= expiresAt;
}

Error validateFeature(std::string_view feature) {
  // The explicit length 3 is needed because the literal starts with NUL and would otherwise make
  // an empty set.
  if (feature.empty() || feature.size() > kMaxFeatureBytes || !base::ValidUTF8(feature) ||
      HasAny(feature, std::string_view("\0\r\n", 3))) {
    return ErrInvalidGrant;
  }
  return Error();
}

// More lenient than validateFeature: an empty endpoint is allowed, and so are line breaks.
Error validateEndpoint(std::string_view endpoint) {
  if (endpoint.size() > kMaxEndpointBytes || !base::ValidUTF8(endpoint) ||
      HasAny(endpoint, std::string_view("\0", 1))) {
    return ErrInvalidGrant;
  }
  return Error();
}

// Accepts both letter cases, but ids are compared byte by byte elsewhere, so 0A and 0a are
// different ids.
bool validGrantID(std::string_view id) {
  if (id.size() != 2 * kGrantIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The order of the checks decides which code a message with several faults gets, and callers see
// that code; keep it when adding a check.
Error validateOfferCommon(const enrollmentMessage& offer, std::string_view feature, int64_t now) {
  if (offer.version != kProtocolVersion || offer.type != kTypeOffer ||
      offer.providerAction != kActionProvide || !offer.joinerAction.empty()) {
    return ErrProtocol;
  }
  if (!validGrantID(offer.id)) return ErrProtocol;
  // validateFeature yields a true value on failure. It also runs on a matching feature, so an
  // invalid local feature is refused here too.
  if (!Equal(offer.feature, feature) || validateFeature(offer.feature) ||
      offer.providerEndpointDigest.size() != 32) {
    return ErrAuthentication;
  }
  if (offer.secret.size() != 32 || offer.providerPublicKey.size() != 32 ||
      offer.providerNonce.size() != kNonceBytes) {
    return ErrProtocol;
  }
  // An expiry of 0 skips both comparisons. Otherwise creation must precede expiry and `now` must
  // precede it as well: with expiry 1700003600, 1700003599 passes and 1700003600 does not.
  if (offer.createdAt <= 0 || offer.expiresAt < 0 ||
      (offer.expiresAt != 0 && (offer.createdAt >= offer.expiresAt || now >= offer.expiresAt))) {
    return ErrExpired;
  }
  // The key is the offer's own, so this proves that the sender holds the matching private key, not
  // who the sender is.
  if (!verifyEnrollment(offer, offer.providerPublicKey)) return ErrAuthentication;
  return Error();
}

Error validateOffer(const enrollmentMessage& offer, std::string_view feature, ByteView ownPublicKey,
                    int64_t now) {
  KESTRY_RETURN_IF_ERROR(validateOfferCommon(offer, feature, now));
  // Refuses an offer made with the receiver's own identity, which would otherwise pass the common
  // checks.
  if (Equal(offer.providerPublicKey, ownPublicKey)) return ErrAuthentication;
  return Error();
}

Error validateAccept(const enrollmentMessage& accept, const enrollmentMessage& offer,
                     std::string_view feature, ByteView providerPublicKey) {
  // A wrong kind of message is a protocol error; a mismatch in content, tested below, is an
  // authentication error.
  if (accept.version != kProtocolVersion || accept.type != kTypeAccept ||
      accept.providerAction != kActionProvide || accept.joinerAction != kActionJoin) {
    return ErrProtocol;
  }
  // Evaluated left to right: the joiner key's length is settled before that key verifies the
  // signature. The joiner's key must differ from the provider's, so one identity cannot take both
  // sides.
  const bool ok = Equal(accept.id, offer.id) && Equal(accept.feature, feature) &&
                  accept.createdAt == offer.createdAt && accept.expiresAt == offer.expiresAt &&
                  accept.joinerExpiresAt == 0 && Equal(accept.secret.view(), offer.secret.view()) &&
                  Equal(accept.providerPublicKey, providerPublicKey) &&
                  Equal(accept.providerEndpointDigest, offer.providerEndpointDigest) &&
                  accept.joinerEndpointDigest.size() == 32 && accept.joinerPublicKey.size() == 32 &&
                  accept.providerNonce.size() == kNonceBytes &&
                  accept.joinerNonce.size() == kNonceBytes &&
                  !Equal(accept.joinerPublicKey, providerPublicKey) &&
                  verifyEnrollment(accept, accept.joinerPublicKey);
  return ok ? Error() : ErrAuthentication;
}

// Type, version and signature are left out because an ack repeats the accept with its own type and
// signature. A member added to the message belongs here too, or an ack could change it unnoticed.
bool sameEnrollment(const enrollmentMessage& a, const enrollmentMessage& b) {
  return Equal(a.id, b.id) && Equal(a.feature, b.feature) &&
         Equal(a.providerAction, b.providerAction) && Equal(a.joinerAction, b.joinerAction) &&
         Equal(a.providerEndpointDigest, b.providerEndpointDigest) &&
         Equal(a.joinerEndpointDigest, b.joinerEndpointDigest) && a.createdAt == b.createdAt &&
         a.expiresAt == b.expiresAt && a.joinerExpiresAt == b.joinerExpiresAt &&
         Equal(a.secret.view(), b.secret.view()) &&
         Equal(a.providerPublicKey, b.providerPublicKey) &&
         Equal(a.joinerPublicKey, b.joinerPublicKey) &&
         Equal(a.providerNonce.view(), b.providerNonce.view()) &&
         Equal(a.joinerNonce.view(), b.joinerNonce.view());
}

Error validateAck(const enrollmentMessage& ack, const enrollmentMessage& accept,
                  ByteView providerPublicKey) {
  // Every failure gives the same code, a wrong type or version included. The key is compared with
  // the expected one as well as used to verify, so accept and ack cannot agree on a different
  // provider.
  const bool ok = ack.type == kTypeAck && ack.version == kProtocolVersion &&
                  sameEnrollment(ack, accept) && Equal(ack.providerPublicKey, providerPublicKey) &&
                  verifyEnrollment(ack, providerPublicKey);
  return ok ? Error() : ErrAuthentication;
}

// A decline carries no signature; the id, feature and provider nonce repeated from the offer tie
// it to that offer. All other content must be absent, so a decline cannot carry a secret or keys
// along.
Error validateDecline(const enrollmentMessage& decline, const enrollmentMessage& offer) {
  const bool ok = decline.type == kTypeDecline && decline.version == kProtocolVersion &&
                  Equal(decline.id, offer.id) && Equal(decline.feature, offer.feature) &&
                  decline.providerAction == kActionProvide && decline.joinerAction == kActionJoin &&
                  Equal(decline.providerNonce.view(), offer.providerNonce.view()) &&
                  decline.secret.empty() && decline.providerEndpointDigest.empty() &&
                  decline.joinerEndpointDigest.empty() && decline.providerPublicKey.empty() &&
                  decline.joinerPublicKey.empty() && decline.joinerNonce.empty() &&
                  decline.signature.empty() && decline.createdAt == 0 && decline.expiresAt == 0 &&
                  decline.joinerExpiresAt == 0;
  return ok ? Error() : ErrProtocol;
}

}  // namespace kestry::savedconnection
