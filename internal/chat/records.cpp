/*
 * Turns chat records into one fixed JSON text and back, and signs, hashes and checks them over
 * that text. On the way out, the AppendJSON overloads write members in a set order, and Encode
 * hands the result to sign, verify and Hash. On the way in, ParseRecord bounds and parses the
 * text, a table of Field setters fills a local record through ReadFields, and a failure drops that
 * record. Decoding proves form alone; the valid methods then apply the rules and check the
 * signature by encoding the Unsigned copy again. So a change to member order, escaping or null
 * handling changes both hashes and signatures.
 */
#include "internal/chat/records.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/chat/record_json.h"

namespace kestry::chat {

namespace crypto = base::crypto;
namespace json = base::json;
using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

using namespace record_json;  // NOLINT: this file defines them

namespace record_json {
namespace {

// Member-name match of a lenient decode: ASCII letters regardless of case,
// plus the two non-ASCII letters whose case folding reaches ASCII (the
// Kelvin sign for "k" and the long s for "s").
bool FoldEqual(std::string_view name, std::string_view field) {
  // `i` counts bytes of `name` while the loop counts letters of `field`, since one folded letter
  // may take several bytes. A name of the Kelvin sign followed by "ind" matches "kind": i goes 0,
  // 3, 4, 5, 6, and 6 is the name's size.
  size_t i = 0;
  for (char want : field) {
    // Besides refusing a name that is too short, this keeps the compare calls and name[i] below
    // within range.
    if (i >= name.size()) return false;
    // The cast is needed because tolower is undefined for negative char values, which bytes above
    // 0x7F can be.
    const char lower_want = static_cast<char>(std::tolower(static_cast<unsigned char>(want)));
    if (name.compare(i, 3, "\xE2\x84\xAA") == 0 && lower_want == 'k') {
      i += 3;
      continue;
    }
    if (name.compare(i, 2, "\xC5\xBF") == 0 && lower_want == 's') {
      i += 2;
      continue;
    }
    if (std::tolower(static_cast<unsigned char>(name[i])) != lower_want) return false;
    ++i;
  }
  // Bytes left over mean a longer name: "idx" against "id" ends with i at 2 and size 3, so it does
  // not match.
  return i == name.size();
}

}  // namespace

// ---- JSON form ----

void AppendKey(std::string& out, std::string_view key, bool first) {
  // The comma belongs to the member that follows it, so the opening member of an object must pass
  // first=true. AppendBytes has no such parameter and so cannot open an object.
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);  // member names are fixed ASCII needing no escapes
  out.append("\":");
}

void AppendString(std::string& out, std::string_view key, std::string_view value, bool first) {
  AppendKey(out, key, first);
  // The escaping is part of the signed text. Another setting here would change the hash of a
  // record whose strings hold characters it affects.
  json::AppendQuoted(out, value, /*escape_html=*/true);
}

void AppendInt(std::string& out, std::string_view key, int64_t value, bool first) {
  AppendKey(out, key, first);
  out.append(std::to_string(value));
}

void AppendBytes(std::string& out, std::string_view key, const OptionalBytes& value) {
  AppendKey(out, key);
  AppendBytesJSON(out, value);
}

// ---- decoding ----

// Fills the fields from the members of `v` by the rules of `mode`.
Error ReadFields(const json::Value& v, DecodeMode mode, std::span<const Field> fields) {
  if (v.kind() != json::Value::Kind::kObject) return ErrInvalid;
  if (mode == DecodeMode::kStrict) {
    // Exact names, each field exactly once, nothing else.
    if (v.Members().size() != fields.size()) return ErrInvalid;
    // Field names within a table differ, so equal counts plus a hit for each field leave no room
    // for an unknown or repeated member.
    for (const Field& f : fields) {
      const json::Value* m = v.Find(f.name);
      if (m == nullptr) return ErrInvalid;
      // A failing setter ends the read with earlier fields already written, so the target must be
      // discarded on error, as the FromJSON functions do with their local record.
      KESTRY_RETURN_IF_ERROR(f.set(*m));
    }
    return Error();
  }
  // Two members may reach the same field here, such as "id" and "ID". Both setters run in member
  // order, so the later value stands, unless it is a null that the setter skips.
  for (const auto& [name, value] : v.Members()) {
    const Field* target = nullptr;
    // Exact names are tried over the whole table before folding, so a field that merely folds to
    // the name cannot take it from an exact match further down.
    for (const Field& f : fields) {
      if (f.name == name) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const Field& f : fields) {
        if (FoldEqual(name, f.name)) {
          target = &f;
          break;
        }
      }
    }
    if (target == nullptr) continue;  // unknown members are ignored
    KESTRY_RETURN_IF_ERROR(target->set(value));
  }
  return Error();
}

// In a lenient decode a null leaves the field as it is; in a strict one only
// byte strings and lists may be null.
bool NullKept(const json::Value& v, DecodeMode mode) {
  return v.is_null() && mode == DecodeMode::kLenient;
}

Field StringField(std::string_view name, std::string* out, DecodeMode mode) {
  // The setter keeps the raw pointer `out`, so the record must stay in place until ReadFields has
  // returned.
  return {name, [out, mode](const json::Value& v) -> Error {
            // In strict mode a null gets past this line and is refused by the kind check below.
            if (NullKept(v, mode)) return Error();
            if (v.kind() != json::Value::Kind::kString) return ErrInvalid;
            *out = v.AsString();
            return Error();
          }};
}

Field IntField(std::string_view name, int64_t* out, DecodeMode mode) {
  return {name, [out, mode](const json::Value& v) -> Error {
            if (NullKept(v, mode)) return Error();
            if (v.kind() != json::Value::Kind::kNumber) return ErrInvalid;
            // A JSON number that has no int64 value is refused here rather than rounded or cut.
            Result<int64_t> n = v.ToInt64();
            if (!n.ok()) return ErrInvalid;
            *out = *n;
            return Error();
          }};
}

Field BytesField(std::string_view name, OptionalBytes* out) {
  return {name, [out](const json::Value& v) -> Error {
            // Null means absent in both modes, hence no `mode` parameter. Unlike a string field, a
            // lenient null here clears a value set by an earlier member of the same name.
            if (v.is_null()) {
              out->reset();
              return Error();
            }
            if (v.kind() != json::Value::Kind::kString) return ErrInvalid;
            Result<Bytes> b = base::Base64StdDecode(v.AsString());
            if (!b.ok()) return ErrInvalid;
            *out = std::move(*b);
            return Error();
          }};
}

Field StringListField(std::string_view name, std::optional<std::vector<std::string>>* out,
                      DecodeMode mode) {
  return {name, [out, mode](const json::Value& v) -> Error {
            if (v.is_null()) {
              out->reset();
              return Error();
            }
            if (v.kind() != json::Value::Kind::kArray) return ErrInvalid;
            // The list is built aside and moved in at the end, so a bad item leaves the target as
            // it was.
            std::vector<std::string> list;
            list.reserve(v.Items().size());
            for (const json::Value& item : v.Items()) {
              // A lenient null item keeps its place as an empty string: ["a",null] becomes two
              // entries, "a" and "". Strict mode refuses it at the kind check.
              if (NullKept(item, mode)) {
                list.emplace_back();
                continue;
              }
              if (item.kind() != json::Value::Kind::kString) return ErrInvalid;
              list.push_back(item.AsString());
            }
            *out = std::move(list);
            return Error();
          }};
}

Result<json::Value> ParseRecord(std::string_view text) {
  json::ReadLimits limits;
  limits.max_bytes = kMaxRecordJSONBytes;
  limits.max_depth = kMaxRecordDepth;
  Result<json::Value> v = json::ReadStrict(text, limits);
  // The reader's own error is replaced because the chat compares its errors by identity.
  if (!v.ok()) return ErrInvalid;
  return v;
}

}  // namespace record_json

namespace {

constexpr size_t kSeedSize = 32;
// The 32-byte seed followed by the 32-byte public key.
constexpr size_t kPrivateKeySize = 64;
constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// ---- text ----

bool IsBodySpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // This range takes in U+2000 to U+200A. The zero-width space U+200B lies outside it, so a
      // body of that character alone does not count as blank.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

[[noreturn]] void RandomSourceFailed() {
  std::fputs("kestry: the secure random source failed\n", stderr);
  std::abort();
}

}  // namespace

// ---- text rules ----

size_t DecodeRune(std::string_view s, size_t pos, int32_t* cp) {
  // `pos` must be below s.size(), as the first byte is read unchecked. The lead byte sets the
  // length, the first payload bits and the least value allowed for that length. For E2 80 83, v
  // goes 2, 128, 8195, which is U+2003.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t n;
  int32_t v;
  int32_t min;
  // Lead bytes 80 to BF are continuation bytes, C0 and C1 could only begin overlong forms, and F5
  // upwards would pass U+10FFFF. They all reach the final else.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, v = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, v = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    *cp = -1;
    return 1;
  }
  // A cut-off sequence uses up one byte, so the next call looks at the following byte afresh: E2
  // 41 gives -1 and then "A".
  if (pos + n > s.size()) {
    *cp = -1;
    return 1;
  }
  for (size_t i = 1; i < n; ++i) {
    const uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      *cp = -1;
      return 1;
    }
    v = (v << 6) | (b & 0x3F);
  }
  // Shape alone is not enough. E0 80 80 yields 0, below its minimum of 0x800; ED A0 80 yields the
  // surrogate D800; F4 90 80 80 yields 0x110000, past the last code point.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    *cp = -1;
    return 1;
  }
  *cp = v;
  return n;
}

bool BlankText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    int32_t cp;
    // DecodeRune returns at least 1 even for a bad byte, so the loop always advances.
    i += DecodeRune(text, i, &cp);
    if (cp < 0 || !IsBodySpace(cp)) return false;
  }
  return true;
}

// ---- identifiers and identity ----

std::string randomID() {
  // 16 bytes give 32 hexadecimal digits, the kIDLength that the valid methods demand.
  uint8_t raw[16];
  if (crypto::RandomFill(base::MutableByteView(raw))) RandomSourceFailed();
  std::string id = base::HexEncode(ByteView(raw));
  base::Wipe(base::MutableByteView(raw));
  return id;
}

std::string keyID(ByteView bytes) { return base::HexEncode(crypto::Sha256(bytes)); }

Result<Identity> newIdentity(std::string_view name) {
  // Unlike randomID, a failing random source is returned to the caller here and does not end the
  // process.
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes seed, crypto::Ed25519GenerateSeed());
  KESTRY_ASSIGN_OR_RETURN(Bytes pub, crypto::Ed25519PublicKey(seed.view()));
  Identity id;
  id.Private = base::SecretBytes(kPrivateKeySize);
  // The seed fills bytes 0 to 31 and the public key bytes 32 to 63. SignJSON takes the first half
  // and Member the second, so the two must belong together.
  std::copy(seed.view().begin(), seed.view().end(), id.Private.data());
  std::copy(pub.begin(), pub.end(), id.Private.data() + kSeedSize);
  // X25519 takes any 32 bytes as a private key, so plain random bytes serve without a generator of
  // their own.
  id.Exchange = base::SecretBytes(kKeySize);
  KESTRY_RETURN_IF_ERROR(crypto::RandomFill(id.Exchange.mutable_view()));
  id.Storage = base::SecretBytes(kKeySize);
  KESTRY_RETURN_IF_ERROR(crypto::RandomFill(id.Storage.mutable_view()));
  id.Name = std::string(name);
  return id;
}

bool Identity::valid() const {
  // The sizes are settled first because first() and subspan() below rely on a 64-byte Private.
  if (Private.size() != kPrivateKeySize || Exchange.size() != kKeySize ||
      Storage.size() != kKeySize || Name.size() > kMaxNameBytes) {
    return false;
  }
  Result<Bytes> pub = crypto::Ed25519PublicKey(Private.view().first(kSeedSize));
  // Without this comparison a mismatched public half would give a member ID and key under which
  // this identity's own signatures fail.
  return pub.ok() && base::ConstantTimeEqual(*pub, Private.view().subspan(kSeedSize));
}

chat::Member Identity::Member() const {
  chat::Member m;
  // With a Private of the wrong size, Public stays absent and ID empty, and validMember refuses
  // such a member. A failed X25519 derivation likewise leaves Exchange absent.
  if (Private.size() == kPrivateKeySize) {
    ByteView pub = Private.view().subspan(kSeedSize);
    m.Public = Bytes(pub.begin(), pub.end());
    m.ID = keyID(pub);
  }
  if (Result<Bytes> x = crypto::X25519PublicKey(Exchange.view()); x.ok()) {
    m.Exchange = std::move(*x);
  }
  m.Name = Name;
  return m;
}

void Identity::Wipe() {
  Private.Wipe();
  Exchange.Wipe();
  Storage.Wipe();
  base::Wipe(Name);
}

bool validMember(const Member& member) {
  // The ID is tied to Public by hash, so a new signing key means a new ID. Exchange and Name are
  // not part of that hash; what binds them to the member is the owner's signature over the
  // manifest.
  return member.Public && member.Public->size() == kKeySize && member.ID == keyID(*member.Public) &&
         member.Exchange && member.Exchange->size() == kKeySize &&
         member.Name.size() <= kMaxNameBytes && base::ValidUTF8(member.Name);
}

// ---- JSON forms ----

void AppendBytesJSON(std::string& out, const OptionalBytes& bytes) {
  // Absent and empty must stay distinct, null against "", because the two texts hash and sign
  // differently.
  if (!bytes) {
    out.append("null");
    return;
  }
  out.push_back('"');
  out.append(base::Base64StdEncode(*bytes));
  out.push_back('"');
}

void AppendStringListJSON(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out.append("null");
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out.push_back(',');
    json::AppendQuoted(out, (*list)[i], /*escape_html=*/true);
  }
  out.push_back(']');
}

void AppendJSON(std::string& out, const Member& m) {
  out.push_back('{');
  AppendString(out, "id", m.ID, /*first=*/true);
  AppendString(out, "name", m.Name);
  AppendBytes(out, "public", m.Public);
  AppendBytes(out, "exchange", m.Exchange);
  out.push_back('}');
}

void AppendJSON(std::string& out, const Manifest& m) {
  out.push_back('{');
  AppendString(out, "id", m.ID, /*first=*/true);
  AppendString(out, "kind", m.Kind);
  AppendString(out, "name", m.Name);
  AppendString(out, "owner", m.Owner);
  AppendInt(out, "epoch", m.Epoch);
  AppendString(out, "previous", m.Previous);
  AppendKey(out, "members");
  if (!m.Members) {
    out.append("null");
  } else {
    out.push_back('[');
    for (size_t i = 0; i < m.Members->size(); ++i) {
      if (i) out.push_back(',');
      AppendJSON(out, (*m.Members)[i]);
    }
    out.push_back(']');
  }
  // In the Unsigned copy this writes "signature":null, which is the text that gets signed. Hash
  // encodes the record as it stands, signature included.
  AppendBytes(out, "signature", m.Signature);
  out.push_back('}');
}

void AppendJSON(std::string& out, const Message& m) {
  out.push_back('{');
  AppendString(out, "id", m.ID, /*first=*/true);
  AppendString(out, "conversation", m.Conversation);
  AppendString(out, "author", m.Author);
  AppendInt(out, "sequence", m.Sequence);
  AppendInt(out, "epoch", m.Epoch);
  AppendString(out, "created", m.Created);
  AppendString(out, "body", m.Body);
  AppendKey(out, "targets");
  AppendStringListJSON(out, m.Targets);
  AppendBytes(out, "signature", m.Signature);
  out.push_back('}');
}

void AppendJSON(std::string& out, const Receipt& r) {
  out.push_back('{');
  AppendString(out, "message", r.Message, /*first=*/true);
  AppendString(out, "hash", r.Hash);
  AppendString(out, "member", r.Member);
  AppendBytes(out, "signature", r.Signature);
  out.push_back('}');
}

template <typename T>
static std::string EncodeOne(const T& record) {
  std::string out;
  out.reserve(256);
  AppendJSON(out, record);
  return out;
}

std::string Encode(const Member& member) { return EncodeOne(member); }
std::string Encode(const Manifest& manifest) { return EncodeOne(manifest); }
std::string Encode(const Message& message) { return EncodeOne(message); }
std::string Encode(const Receipt& receipt) { return EncodeOne(receipt); }

// ---- decoding ----

Result<Member> MemberFromJSON(const json::Value& v, DecodeMode mode) {
  Member m;
  // Fields are found by name, so even a strict decode accepts members in another order. Encoding
  // the result puts them back in the declared order.
  const Field fields[] = {
      StringField("id", &m.ID, mode),
      StringField("name", &m.Name, mode),
      BytesField("public", &m.Public),
      BytesField("exchange", &m.Exchange),
  };
  KESTRY_RETURN_IF_ERROR(ReadFields(v, mode, fields));
  return m;
}

Result<Manifest> ManifestFromJSON(const json::Value& v, DecodeMode mode) {
  Manifest m;
  Field members{"members", [&m, mode](const json::Value& list) -> Error {
                  if (list.is_null()) {
                    m.Members.reset();
                    return Error();
                  }
                  if (list.kind() != json::Value::Kind::kArray) return ErrInvalid;
                  std::vector<Member> out;
                  out.reserve(list.Items().size());
                  for (const json::Value& item : list.Items()) {
                    // A lenient null entry becomes an empty Member. The decode succeeds, but
                    // Manifest::valid later refuses the manifest because that member has no
                    // Public.
                    if (NullKept(item, mode)) {
                      out.emplace_back();
                      continue;
                    }
                    // The mode is passed down, so a strict manifest also demands exact member
                    // objects inside its list.
                    Result<Member> member = MemberFromJSON(item, mode);
                    if (!member.ok()) return member.error();
                    out.push_back(std::move(*member));
                  }
                  m.Members = std::move(out);
                  return Error();
                }};
  const Field fields[] = {
      StringField("id", &m.ID, mode),
      StringField("kind", &m.Kind, mode),
      StringField("name", &m.Name, mode),
      StringField("owner", &m.Owner, mode),
      IntField("epoch", &m.Epoch, mode),
      StringField("previous", &m.Previous, mode),
      std::move(members),
      BytesField("signature", &m.Signature),
  };
  KESTRY_RETURN_IF_ERROR(ReadFields(v, mode, fields));
  return m;
}

Result<Message> MessageFromJSON(const json::Value& v, DecodeMode mode) {
  Message m;
  const Field fields[] = {
      StringField("id", &m.ID, mode),         StringField("conversation", &m.Conversation, mode),
      StringField("author", &m.Author, mode), IntField("sequence", &m.Sequence, mode),
      IntField("epoch", &m.Epoch, mode),      StringField("created", &m.Created, mode),
      StringField("body", &m.Body, mode),     StringListField("targets", &m.Targets, mode),
      BytesField("signature", &m.Signature),
  };
  KESTRY_RETURN_IF_ERROR(ReadFields(v, mode, fields));
  return m;
}

Result<Receipt> ReceiptFromJSON(const json::Value& v, DecodeMode mode) {
  Receipt r;
  // This checks form alone. Whether Hash fits the message, Member is the expected one and the
  // signature holds is for the caller to establish.
  const Field fields[] = {
      StringField("message", &r.Message, mode),
      StringField("hash", &r.Hash, mode),
      StringField("member", &r.Member, mode),
      BytesField("signature", &r.Signature),
  };
  KESTRY_RETURN_IF_ERROR(ReadFields(v, mode, fields));
  return r;
}

Result<Manifest> DecodeManifest(std::string_view text, DecodeMode mode) {
  KESTRY_ASSIGN_OR_RETURN(json::Value v, ParseRecord(text));
  return ManifestFromJSON(v, mode);
}
Result<Message> DecodeMessage(std::string_view text, DecodeMode mode) {
  KESTRY_ASSIGN_OR_RETURN(json::Value v, ParseRecord(text));
  return MessageFromJSON(v, mode);
}
Result<Receipt> DecodeReceipt(std::string_view text, DecodeMode mode) {
  KESTRY_ASSIGN_OR_RETURN(json::Value v, ParseRecord(text));
  return ReceiptFromJSON(v, mode);
}

// ---- signing ----

Bytes SigningInput(std::string_view json_text) {
  // The label is 15 bytes, so a JSON text of 100 bytes gives an input of 115. It keeps these
  // signatures apart from those made with the same key over unlabelled data.
  Bytes input(kSigningLabel.size() + json_text.size());
  std::copy(kSigningLabel.begin(), kSigningLabel.end(), input.begin());
  std::copy(json_text.begin(), json_text.end(),
            input.begin() + static_cast<std::ptrdiff_t>(kSigningLabel.size()));
  return input;
}

Result<Bytes> SignJSON(std::string_view json_text, ByteView private_key) {
  if (private_key.size() != kPrivateKeySize) return ErrInvalid;
  return crypto::Ed25519Sign(private_key.first(kSeedSize), SigningInput(json_text));
}

bool VerifyJSON(std::string_view json_text, const OptionalBytes& signature,
                const OptionalBytes& public_key) {
  // Presence is tested before each dereference, so an unsigned record simply yields false.
  if (!public_key || public_key->size() != kKeySize || !signature ||
      signature->size() != kSignatureSize) {
    return false;
  }
  return crypto::Ed25519Verify(*public_key, SigningInput(json_text), *signature);
}

Result<Bytes> sign(const Manifest& record, ByteView private_key) {
  // The record is encoded as passed. If it still carried a signature, the new one would cover the
  // old, and valid, which verifies the Unsigned copy, would refuse it.
  return SignJSON(Encode(record), private_key);
}
Result<Bytes> sign(const Message& record, ByteView private_key) {
  return SignJSON(Encode(record), private_key);
}
Result<Bytes> sign(const Receipt& record, ByteView private_key) {
  return SignJSON(Encode(record), private_key);
}
bool verify(const Manifest& record, const OptionalBytes& signature, const OptionalBytes& key) {
  return VerifyJSON(Encode(record), signature, key);
}
bool verify(const Message& record, const OptionalBytes& signature, const OptionalBytes& key) {
  return VerifyJSON(Encode(record), signature, key);
}
bool verify(const Receipt& record, const OptionalBytes& signature, const OptionalBytes& key) {
  return VerifyJSON(Encode(record), signature, key);
}

// ---- Manifest ----

std::string Manifest::Hash() const { return keyID(base::AsBytes(Encode(*this))); }

const chat::Member* Manifest::Find(std::string_view id) const {
  if (!Members) return nullptr;
  for (const chat::Member& m : *Members) {
    // The pointer leads into Members, so it is good only while that list is neither changed nor
    // destroyed.
    if (m.ID == id) return &m;
  }
  return nullptr;
}

Manifest Manifest::Unsigned() const {
  Manifest m = *this;
  m.Signature.reset();
  return m;
}

bool Manifest::valid() const {
  if (ID.size() != kIDLength || Epoch < 1 || Name.size() > kMaxNameBytes ||
      !base::ValidUTF8(Name)) {
    return false;
  }
  if (Kind != KindPrivate && Kind != KindGroup) return false;
  // An absent list counts as zero members and is refused next, which is what makes the dereference
  // in the loop below sound.
  const size_t count = Members ? Members->size() : 0;
  if (count < 1 || count > kMaxMembers) return false;
  if (Kind == KindPrivate && count > kMaxPrivateMembers) return false;
  for (size_t i = 0; i < count; ++i) {
    const chat::Member& m = (*Members)[i];
    if (!validMember(m)) return false;
    // Comparing each member with those before it costs at most 28 comparisons for 8 members, so no
    // set is needed.
    for (size_t j = 0; j < i; ++j) {
      if ((*Members)[j].ID == m.ID) return false;
    }
  }
  const chat::Member* owner = Find(Owner);
  if (owner == nullptr) return false;
  // Each member's ID has been matched to its key by now, so the key used here is the one that the
  // Owner ID stands for.
  return verify(Unsigned(), Signature, owner->Public);
}

// ---- Message ----

std::string Message::Hash() const { return keyID(base::AsBytes(Encode(*this))); }

Message Message::Unsigned() const {
  Message m = *this;
  m.Signature.reset();
  return m;
}

bool Message::targets(std::string_view id) const {
  return Targets && std::find(Targets->begin(), Targets->end(), id) != Targets->end();
}

bool Message::valid(const Manifest& manifest) const {
  // The manifest is taken as given: its own rules and signature are not checked here, so the
  // caller must have validated it.
  const chat::Member* author = manifest.Find(Author);
  if (author == nullptr) return false;
  // Epochs must be equal, not merely close: a message written under epoch 3 fails against the
  // manifest of epoch 4 even when the members are the same.
  if (Conversation != manifest.ID || Epoch != manifest.Epoch) return false;
  if (ID.size() != kIDLength || Sequence < 1) return false;
  // The limit counts bytes, not characters: 1000 four-byte characters fill the 4000.
  if (Body.size() > kMaxBodyBytes || !base::ValidUTF8(Body) || BlankText(Body)) return false;
  // Created need only parse as a time; it is not compared with a clock.
  if (!base::ParseRFC3339Instant(Created).ok()) return false;
  // Targets: exactly the other members, ascending by byte value.
  std::vector<std::string_view> want;
  if (manifest.Members) {
    for (const chat::Member& m : *manifest.Members) {
      if (m.ID != Author) want.push_back(m.ID);
    }
  }
  // Manifest order is free but Targets order is not. With members b, c, a and author b, `want`
  // becomes a, c, and Targets of c, a is refused. A sole member has no targets, so an absent list
  // and an empty one both pass.
  std::sort(want.begin(), want.end());
  const size_t have = Targets ? Targets->size() : 0;
  if (have != want.size()) return false;
  for (size_t i = 0; i < have; ++i) {
    if ((*Targets)[i] != want[i]) return false;
  }
  // The signature comes last, after the cheaper checks, and is judged with the author's key from
  // this manifest.
  return verify(Unsigned(), Signature, author->Public);
}

// ---- Receipt ----

Receipt Receipt::Unsigned() const {
  Receipt r = *this;
  r.Signature.reset();
  return r;
}

}  // namespace kestry::chat
