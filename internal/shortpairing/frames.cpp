/*
 * Turns short-code messages into compact JSON bytes and back, and derives the keys, proofs and
 * transcripts of the exchange. Reading runs in stages: ReadFlatObject drives the FlatSax handler
 * to collect the top-level members, Fill copies them into a message, and parse then checks values,
 * the member set and the attempt id in a fixed order, so the first failure decides the error code.
 * Writing goes through a sorted map and does not use the JSON library. On the key side, the bytes
 * of roundAAD go into transcript and passwordScalar, and the transcript goes into applicationKeys.
 */
#include "internal/shortpairing/frames.h"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/pairingcrypto/spake2.h"
#include "internal/shortpairing/labels.h"

namespace kestry::shortpairing {
namespace {

namespace crypto = base::crypto;

// The size must match the number of names: a larger one would leave empty entries at the end, and
// IsMode would then accept an empty mode.
constexpr std::array<std::string_view, 8> kModes = {"message", "transfer",      "voice",  "ssh",
                                                    "tunnel",  "collaboration", "screen", "remote"};

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up would compare below 0x20 and
    // UTF-8 text would be escaped byte by byte instead of copied.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// SAX handler that keeps the top-level members of one object and skips
// (but checks) nested values. nlohmann's SAX parser is iterative, so deep
// input costs no stack; the depth cap stops it early.
class FlatSax {
 public:
  using json = nlohmann::json;

  bool null() { return Value(JsonMember::Kind::kNull); }
  // Value appends the member first, so at depth 1 back() is the one just added. Deeper down
  // nothing was added, and back() would overwrite the enclosing member.
  bool boolean(bool b) {
    if (!Value(JsonMember::Kind::kBool)) return false;
    if (depth_ == 1) members_.back().boolean = b;
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    if (!Value(JsonMember::Kind::kInt)) return false;
    if (depth_ == 1) members_.back().integer = v;
    return true;
  }
  // The parser reports integers without a minus sign here and negative ones through
  // number_integer, which is why FillInt accepts both kinds.
  bool number_unsigned(json::number_unsigned_t v) {
    if (!Value(JsonMember::Kind::kUint)) return false;
    if (depth_ == 1) members_.back().unsigned_integer = v;
    return true;
  }
  // Keeps the digits as written, not the double. A whole value such as 2.0 also lands here, and so
  // does an integer too large for 64 bits; FillInt refuses both.
  bool number_float(json::number_float_t, const json::string_t& raw) {
    if (!Value(JsonMember::Kind::kFloat)) return false;
    if (depth_ == 1) members_.back().text = raw;
    return true;
  }
  bool string(json::string_t& s) {
    if (!Value(JsonMember::Kind::kString)) return false;
    if (depth_ == 1) members_.back().text = std::move(s);
    return true;
  }
  bool binary(json::binary_t&) { return Value(JsonMember::Kind::kNull); }
  bool start_object(std::size_t) { return Open(JsonMember::Kind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JsonMember::Kind::kArray); }
  bool end_array() { return Close(); }
  // Names arrive unescaped, so an escaped spelling of "nonce" collides with the plain one. The set
  // takes its copy before the string is moved away. Names inside nested objects are not compared.
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      if (!names_.insert(k).second) {
        err_ = ErrDuplicateField;
        return false;
      }
      pending_key_ = std::move(k);
    }
    return true;
  }
  // In strict mode the parser also reports input after the closing brace here. done_ tells that
  // case from an error inside the object, and an error already set is kept.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (!err_) {
      err_ = done_ ? ErrTrailingData
                   : base::WithDetail(base::json::ErrInvalid,
                                      "malformed JSON at byte " + std::to_string(position));
    }
    return false;
  }

  Error err() const { return err_; }
  bool done() const { return done_; }
  std::vector<JsonMember>& members() { return members_; }

 private:
  bool Value(JsonMember::Kind kind) {
    if (depth_ == 1) {
      JsonMember m;
      m.name = std::move(pending_key_);
      m.kind = kind;
      members_.push_back(std::move(m));
    }
    return true;
  }
  // Records the member before raising the depth, so the outer object itself, opened at depth 0, is
  // not listed. It takes level 1; 15 arrays nested in it reach 16 and pass, a 16th makes 17 and
  // stops the parser.
  bool Open(JsonMember::Kind kind) {
    if (depth_ == 1) Value(kind);
    if (++depth_ > kMaxFrameDepth) {
      err_ = base::WithDetail(base::json::ErrInvalid, "nesting too deep");
      return false;
    }
    return true;
  }
  bool Close() {
    if (--depth_ == 0) done_ = true;
    return true;
  }

  // Number of containers open now: 0 outside the object, 1 directly among its members, more inside
  // nested values.
  int depth_ = 0;
  bool done_ = false;
  Error err_;
  std::string pending_key_;
  std::set<std::string> names_;
  std::vector<JsonMember> members_;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error TypeError(const JsonMember& m, const char* want) {
  return base::WithDetail(base::json::ErrInvalid,
                          "member \"" + m.name + "\" is not " + std::string(want));
}

// A null leaves the default in place, just as an absent member does. A null nonce therefore stays
// empty and fails its length check later.
Error FillString(const JsonMember& m, std::string* out) {
  if (m.kind == JsonMember::Kind::kNull) return Error();
  if (m.kind != JsonMember::Kind::kString) return TypeError(m, "a string");
  *out = m.text;
  return Error();
}
Error FillInt(const JsonMember& m, int64_t* out) {
  switch (m.kind) {
    case JsonMember::Kind::kNull:
      return Error();
    case JsonMember::Kind::kInt:
      *out = m.integer;
      return Error();
    case JsonMember::Kind::kUint:
      // Without this test the cast would wrap: 9223372036854775808, one above INT64_MAX, would
      // turn into the most negative value.
      if (m.unsigned_integer > uint64_t(INT64_MAX)) return TypeError(m, "a 64-bit integer");
      *out = int64_t(m.unsigned_integer);
      return Error();
    default:
      return TypeError(m, "an integer");
  }
}
Error FillBool(const JsonMember& m, bool* out) {
  if (m.kind == JsonMember::Kind::kNull) return Error();
  if (m.kind != JsonMember::Kind::kBool) return TypeError(m, "a boolean");
  *out = m.boolean;
  return Error();
}

// Matches names without regard to case, while CheckMemberSet compares them exactly. So "NONCE":7
// is a type error, and "Nonce" with a good text fills the field, passes the value checks and is
// refused by the member set.
Error Fill(message& msg, const JsonMember& m) {
  struct StringField {
    std::string_view name;
    std::string message::*field;
  };
  static const StringField kStrings[] = {
      {"protocol", &message::Protocol},
      {"type", &message::Type},
      {"requestId", &message::RequestID},
      {"attemptId", &message::AttemptID},
      {"nonce", &message::Nonce},
      {"creatorNonce", &message::CreatorNonce},
      {"mode", &message::Mode},
      {"proof", &message::Proof},
      {"publicMessage", &message::PublicMessage},
      {"confirmation", &message::Confirmation},
      {"iv", &message::IV},
      {"ciphertext", &message::Ciphertext},
  };
  for (const auto& f : kStrings) {
    if (base::EqualFoldASCII(m.name, f.name)) return FillString(m, &(msg.*f.field));
  }
  if (base::EqualFoldASCII(m.name, "deadline")) return FillInt(m, &msg.Deadline);
  if (base::EqualFoldASCII(m.name, "attemptsRemaining")) return FillInt(m, &msg.AttemptsRemaining);
  if (base::EqualFoldASCII(m.name, "expiresAt")) return FillInt(m, &msg.ExpiresAt);
  if (base::EqualFoldASCII(m.name, "invalidated")) return FillBool(m, &msg.Invalidated);
  if (base::EqualFoldASCII(m.name, "durable")) return FillBool(m, &msg.Durable);
  return Error();  // unknown: refused by the member-set check
}

Error Expect(std::string_view text, int n) { return decode(text, n).error(); }

// Value checks per type, in the order whose first failure is reported.
Error CheckValues(const message& m) {
  const std::string& t = m.Type;
  // An absent nonce is an empty text, which cannot give 16 bytes, so it fails here with an
  // encoding error before the member set is looked at.
  if (t == "hello") return Expect(m.Nonce, 16);
  if (t == "reject") {
    // The flag must agree with the count: 0 with true and 2 with false pass, 0 with false and 2
    // with true do not.
    if (m.AttemptsRemaining < 0 || m.AttemptsRemaining > 3 ||
        m.Invalidated != (m.AttemptsRemaining == 0)) {
      return ErrRejectionInvalid;
    }
    return Expect(m.Proof, 32);
  }
  if (t == "refresh") return Error();
  if (t == "restart") return Expect(m.Proof, 32);
  if (t == "delivery") {
    // Any length is decoded, so that bad encoding and bad size give the same delivery error. The
    // lower bound of 16 is the GCM tag of an empty plaintext.
    auto ct = decode(m.Ciphertext, -1);
    if (!ct.ok() || ct->size() < 16 || ct->size() > 2048) return ErrDeliveryInvalid;
    KESTRY_RETURN_IF_ERROR(Expect(m.IV, 12));
    return Expect(m.Confirmation, 32);
  }
  if (t == "challenge") {
    // The proof comes before the mode: a challenge with both wrong reports the encoding error.
    KESTRY_RETURN_IF_ERROR(Expect(m.Proof, 32));
    KESTRY_RETURN_IF_ERROR(Expect(m.CreatorNonce, 16));
    if (!IsMode(m.Mode)) return ErrModeInvalid;
    if (m.Deadline < 1 || m.Deadline > kMaxDeadlineMillis) return ErrDeadlineInvalid;
    return Error();
  }
  if (t == "pake-init") return Expect(m.PublicMessage, 65);  // durable checked by the caller
  if (t == "pake-response") return Expect(m.PublicMessage, 65);
  if (t == "pake-confirm") return Expect(m.Confirmation, 32);
  if (t == "delivery-ack") return Expect(m.Proof, 32);
  return ErrMessageUnsupported;
}

// The keys and names view string literals and the tables are static, so the returned reference
// stays valid. A new type needs a row here as well as a branch in CheckValues.
const std::vector<std::string_view>& RequiredMembers(std::string_view type) {
  static const std::map<std::string_view, std::vector<std::string_view>> kRequired = {
      {"hello", {"nonce"}},
      {"challenge", {"creatorNonce", "mode", "proof", "deadline"}},
      {"pake-init", {"attemptId", "publicMessage"}},
      {"pake-response", {"attemptId", "publicMessage"}},
      {"pake-confirm", {"attemptId", "confirmation"}},
      {"reject", {"attemptId", "attemptsRemaining", "invalidated", "proof"}},
      {"delivery", {"attemptId", "confirmation", "iv", "ciphertext"}},
      {"delivery-ack", {"attemptId", "proof"}},
      {"refresh", {}},
      {"restart", {"proof"}},
  };
  static const std::vector<std::string_view> kNone;
  auto it = kRequired.find(type);
  return it == kRequired.end() ? kNone : it->second;
}

// Works in two passes: each required name must be there with a value, then no other name may be. A
// hello with an extra "mode" passes the first and fails the second.
Error CheckMemberSet(const message& m, const std::vector<JsonMember>& members) {
  std::vector<std::string_view> required = {"protocol", "type", "requestId"};
  const auto& extra = RequiredMembers(m.Type);
  required.insert(required.end(), extra.begin(), extra.end());
  bool optional_durable = m.Type == "pake-init";
  for (std::string_view name : required) {
    bool present = false;
    for (const auto& member : members) {
      // Null does not count as present. A reject with 2 attempts left and "invalidated":null
      // passes CheckValues, since the default is false, and is refused here.
      if (member.name == name && member.kind != JsonMember::Kind::kNull) present = true;
    }
    if (!present) return ErrFieldsInvalid;
  }
  for (const auto& member : members) {
    bool allowed = false;
    for (std::string_view name : required) allowed = allowed || member.name == name;
    if (optional_durable && (member.name == "durable" || member.name == "expiresAt")) {
      allowed = true;
    }
    if (!allowed) return ErrFieldsInvalid;
  }
  return Error();
}

// Unlike CheckMemberSet, counts a null member as present, so a pake-init with "durable":null is
// seen as having the member and fails the durable check in parse.
bool Has(const std::vector<JsonMember>& members, std::string_view name) {
  for (const auto& m : members) {
    if (m.name == name) return true;
  }
  return false;
}

}  // namespace

bool IsMode(std::string_view mode) {
  for (std::string_view m : kModes) {
    if (m == mode) return true;
  }
  return false;
}

bool IsID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsCode(std::string_view code) {
  if (code.size() != 4) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Bytes frame(std::string_view type, std::string_view request_id, FrameMembers members) {
  // Set after the caller's members, so entries with these three names are replaced.
  members["protocol"] = std::string(kProtocol);
  members["type"] = std::string(type);
  members["requestId"] = std::string(request_id);
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {  // std::map: byte order of names
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&value)) {
      AppendJsonString(out, *s);
    } else if (const auto* i = std::get_if<int64_t>(&value)) {
      out += std::to_string(*i);
    } else {
      // Relies on FrameValue having just three alternatives; with a fourth, std::get would throw
      // here.
      out += std::get<bool>(value) ? "true" : "false";
    }
  }
  out.push_back('}');
  return base::ToBytes(out);
}

base::Result<std::vector<JsonMember>> ReadFlatObject(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  // Looks at the first character before parsing because the handler treats depth 1 as the members
  // of an object, and a top-level array would reach depth 1 too.
  if (i == text.size() || text[i] != '{') return ErrFrameInvalid;
  FlatSax sax;
  bool ok = false;
  // An exception derived from std::exception becomes an error value, so callers have one way to
  // see a failure.
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return base::WithDetail(base::json::ErrInvalid, e.what());
  }
  if (!ok || sax.err()) {
    if (sax.err()) return sax.err();
    return base::WithDetail(base::json::ErrInvalid, "malformed JSON");
  }
  return std::move(sax.members());
}

base::Result<message> parse(ByteView bytes) {
  if (bytes.empty() || bytes.size() > kMaxFrameSize) return ErrFrameSize;
  KESTRY_ASSIGN_OR_RETURN(std::vector<JsonMember> members, ReadFlatObject(base::AsText(bytes)));
  message m;
  // Runs in input order, so of two members with a wrong type the earlier one is reported.
  for (const auto& member : members) KESTRY_RETURN_IF_ERROR(Fill(m, member));
  if (m.Protocol != kProtocol || !IsID(m.RequestID)) return ErrFrameInvalid;
  bool has_durable = Has(members, "durable"), has_expires = Has(members, "expiresAt");
  if (m.Type == "pake-init") {
    // Both members absent passes, and so does durable true with expiresAt 5. Durable alone,
    // durable false, expiresAt alone and expiresAt -1 fail, even if publicMessage is bad too,
    // because this runs before CheckValues.
    if ((has_durable && (!m.Durable || !has_expires)) ||
        (has_expires && (!m.Durable || m.ExpiresAt < 0))) {
      return ErrDurableInvalid;
    }
  }
  KESTRY_RETURN_IF_ERROR(CheckValues(m));
  KESTRY_RETURN_IF_ERROR(CheckMemberSet(m, members));
  if (m.Type == "pake-init" && has_durable != has_expires) return ErrDurableInvalid;
  // Comes after the member-set check, so an attemptId found here is one its type requires.
  if (Has(members, "attemptId") && !IsID(m.AttemptID)) return ErrAttemptInvalid;
  return m;
}

base::Result<Bytes> decode(std::string_view text, int n) {
  auto b = base::Base64UrlDecode(text);
  // The sign of n is tested before the cast, since size_t(-1) is a huge number that no length
  // would equal.
  if (!b.ok() || (n >= 0 && b->size() != size_t(n))) return ErrEncodingInvalid;
  return std::move(*b);
}

base::Result<std::string> randomID() {
  uint8_t raw[12];
  KESTRY_RETURN_IF_ERROR(crypto::RandomFill(raw));
  return base::Base64UrlEncode(raw);
}

std::string formatCode(uint32_t value) {
  // The remainder has at most four digits, which keeps the subtraction below from wrapping. 42
  // gives "42" and two zeros, "0042".
  std::string s = std::to_string(value % 10000);
  return std::string(4 - s.size(), '0') + s;
}

base::Result<std::string> randomCode() {
  // Rejection sampling: values at or above the largest multiple of 10000
  // below 2^32 are redrawn, so every code is equally likely.
  constexpr uint64_t kLimit = (uint64_t(1) << 32) / 10000 * 10000;
  for (;;) {
    uint8_t raw[4];
    KESTRY_RETURN_IF_ERROR(crypto::RandomFill(raw));
    uint32_t v = base::GetUint32(raw);
    base::Wipe(base::MutableByteView(raw));
    // The limit is 4294960000, so only the top 7296 of 4294967296 values are redrawn, fewer than
    // two in a million.
    if (v < kLimit) return formatCode(v % 10000);
  }
}

// Expects words already in canonical form: other spacing or letter case gives a different key and
// no error.
SecretBytes controlKey(std::string_view canonical_words) {
  Bytes buf(kControlLabel.begin(), kControlLabel.end());
  buf.insert(buf.end(), canonical_words.begin(), canonical_words.end());
  crypto::Digest32 digest = crypto::Sha256(buf);
  base::Wipe(buf);
  SecretBytes key{ByteView(digest)};
  // The digest is the key itself, so it is wiped, but only once the key has been built from it.
  base::Wipe(digest);
  return key;
}

namespace {
// The zero byte marks the end of the text, so "ab","c" and "a","bc" give different bytes. This
// holds while the text has no zero byte, which is true of values that passed IsID or IsMode.
void AppendZ(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}
// A length in front, unlike an end mark, lets the bytes hold zeros: a 16-byte nonce adds 20 bytes.
// Lengths must fit in 32 bits.
void AppendLength(Bytes& out, ByteView b) {
  base::AppendUint32(out, uint32_t(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}
}  // namespace

Bytes roundAAD(std::string_view request_id, ByteView joiner_nonce, ByteView creator_nonce,
               std::string_view mode, int64_t deadline_millis) {
  Bytes out;
  AppendZ(out, kProtocol);
  AppendZ(out, "A=joiner");
  AppendZ(out, "B=creator");
  AppendZ(out, request_id);
  AppendZ(out, mode);
  AppendZ(out, kProtocol);
  AppendLength(out, joiner_nonce);
  AppendLength(out, creator_nonce);
  // The deadline goes in as decimal text, so 1234 adds four length bytes and four digits. The
  // temporary string lives until the call ends, which keeps the view valid.
  AppendLength(out, base::AsBytes(std::to_string(deadline_millis)));
  return out;
}

// Both sides must pass public_a and public_b in the same order, the joiner's first; swapped values
// give another transcript, and so other keys and proofs.
Bytes transcript(ByteView aad, std::string_view attempt_id, ByteView public_a, ByteView public_b) {
  Bytes out(kTranscriptPrefix.begin(), kTranscriptPrefix.end());
  AppendLength(out, aad);
  AppendLength(out, base::AsBytes(attempt_id));
  AppendLength(out, public_a);
  AppendLength(out, public_b);
  return out;
}

base::Result<SecretBytes> passwordScalar(ByteView control_key, std::string_view code,
                                         ByteView aad) {
  Bytes password(kPasswordPrefix.begin(), kPasswordPrefix.end());
  AppendLength(password, control_key);
  AppendLength(password, base::AsBytes(code));
  // The result is held in a variable so that the password is wiped on success and on failure
  // alike.
  auto scalar = pairingcrypto::DerivePasswordScalar(password, aad);
  base::Wipe(password);
  return scalar;
}

// Parts are joined with nothing between them, so "ab","c" and "a","bc" give the same MAC. Callers
// must pass parts whose boundaries are fixed or framed in some other way.
crypto::Digest32 auth(ByteView key, std::initializer_list<ByteView> parts) {
  Bytes data;
  for (ByteView p : parts) data.insert(data.end(), p.begin(), p.end());
  crypto::Digest32 mac = crypto::HmacSha256(key, data);
  base::Wipe(data);
  return mac;
}

base::Result<SecretBytes> applicationKeys(ByteView spake_key, ByteView attempt_transcript) {
  // The transcript enters twice, hashed as the salt and in full after the label in info, so a
  // change of one byte in it changes both derived keys.
  crypto::Digest32 salt = crypto::Sha256(attempt_transcript);
  Bytes info(kApplicationKeysInfo.begin(), kApplicationKeysInfo.end());
  info.insert(info.end(), attempt_transcript.begin(), attempt_transcript.end());
  SecretBytes out(64);
  KESTRY_RETURN_IF_ERROR(crypto::HkdfSha256(spake_key, salt, info, out.mutable_view()));
  return out;
}

base::Result<crypto::AesGcm> gcm(ByteView key) { return crypto::AesGcm::New(key); }

}  // namespace kestry::shortpairing
