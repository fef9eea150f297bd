/*
 * Checks, encodes and signs nickname profiles, and keeps one sealed row per member. A profile from
 * a peer must pass valid() and match that peer's ID and key before AcceptProfile takes mu_ and
 * compares revisions with the stored one. Reads decode the row and run valid() again, so a stored
 * record gets the same checks as a received one. The methods ending in Locked expect the caller to
 * hold mu_.
 */
#include "internal/chat/profiles.h"

#include <utf8proc.h>

#include "internal/chat/record_json.h"
#include "internal/chat/store.h"

namespace kestry::chat {

namespace json = base::json;
using base::Bytes;
using base::Error;
using base::Result;

namespace {

constexpr std::string_view kReadProfile = "SELECT sealed FROM profiles WHERE member=?";
constexpr std::string_view kReadProfiles = "SELECT member,sealed FROM profiles";
constexpr std::string_view kUpsertProfile =
    "INSERT INTO profiles(member,sealed) VALUES(?,?) ON CONFLICT(member) DO UPDATE SET "
    "sealed=excluded.sealed";

std::string ProfileKey(std::string_view member) {
  std::string key = "profile/";
  key += member;
  return key;
}

// The Unicode White_Space property.
bool IsWhiteSpace(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool IsControl(int32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

Result<std::string> nickname(std::string_view text) {
  // Positions of the first and past the last character that is not white
  // space, found in the same walk that checks every character.
  size_t begin = text.size();
  // If the walk meets only white space, or nothing at all, begin stays at text.size() and end at
  // 0, which the check after the loop turns into ErrInvalid.
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    int32_t cp;
    const size_t n = DecodeRune(text, i, &cp);
    // This runs before the white space test, so characters that are both, such as tab, line feed
    // and U+0085, are refused even at the ends and not trimmed.
    if (cp < 0 || IsControl(cp) || utf8proc_category(cp) == UTF8PROC_CATEGORY_CF) {
      return ErrInvalid;
    }
    if (!IsWhiteSpace(cp)) {
      if (begin == text.size()) begin = i;
      // Moves past each character that is not white space, so blanks inside the name survive. For
      // two spaces, "Ann" and one space, begin is 2 and end is 5.
      end = i + n;
    }
    i += n;
  }
  if (begin >= end) return ErrInvalid;
  std::string name(text.substr(begin, end - begin));
  // The limit counts bytes of UTF-8 after trimming, not characters: 80 ASCII letters fit, but only
  // 20 characters of four bytes each.
  if (name.size() > kMaxNameBytes) return ErrInvalid;
  return name;
}

Profile Profile::Unsigned() const {
  Profile p = *this;
  p.Signature.reset();
  return p;
}

bool Profile::valid() const {
  Result<std::string> name = nickname(Name);
  // A name that trimming would change is refused, not corrected, because the signature covers the
  // name as it was sent.
  if (!name.ok() || *name != Name) return false;
  if (Kind != kNicknameKind || Revision <= 0) return false;
  // Public is tested first because the comparison dereferences it. Tying Member to the key stops a
  // profile from claiming an ID that belongs to another key.
  if (!Public || Member != keyID(*Public)) return false;
  return verify(Unsigned(), Signature, Public);
}

// This text is also what sign and verify work on, so renaming, adding or dropping a field makes
// existing signatures fail.
void AppendJSON(std::string& out, const Profile& p) {
  out.push_back('{');
  record_json::AppendString(out, "kind", p.Kind, /*first=*/true);
  record_json::AppendString(out, "member", p.Member);
  record_json::AppendBytes(out, "public", p.Public);
  record_json::AppendString(out, "name", p.Name);
  record_json::AppendInt(out, "revision", p.Revision);
  record_json::AppendBytes(out, "signature", p.Signature);
  out.push_back('}');
}

std::string Encode(const Profile& profile) {
  std::string out;
  AppendJSON(out, profile);
  return out;
}

Result<Profile> ProfileFromJSON(const json::Value& v, DecodeMode mode) {
  Profile p;
  const record_json::Field fields[] = {
      record_json::StringField("kind", &p.Kind, mode),
      record_json::StringField("member", &p.Member, mode),
      record_json::BytesField("public", &p.Public),
      record_json::StringField("name", &p.Name, mode),
      record_json::IntField("revision", &p.Revision, mode),
      record_json::BytesField("signature", &p.Signature),
  };
  KESTRY_RETURN_IF_ERROR(record_json::ReadFields(v, mode, fields));
  return p;
}

Result<Profile> DecodeProfile(std::string_view text, DecodeMode mode) {
  KESTRY_ASSIGN_OR_RETURN(json::Value v, record_json::ParseRecord(text));
  return ProfileFromJSON(v, mode);
}

// Encodes the record as given, including any Signature already set. Since valid() verifies the
// Unsigned() form, pass that form here.
Result<Bytes> sign(const Profile& record, base::ByteView private_key) {
  return SignJSON(Encode(record), private_key);
}

bool verify(const Profile& record, const OptionalBytes& signature, const OptionalBytes& key) {
  return VerifyJSON(Encode(record), signature, key);
}

// ---- store operations ----

Result<chat::Profile> Store::profileLocked(std::string_view member) {
  if (!db_) return ErrStorage;
  Result<Statement> st = db_->Prepare(kReadProfile);
  if (!st.ok() || st->Bind(1, member)) return ErrStorage;
  Error err = st->StepRow();
  // Revision 0 in the empty profile means none is stored. Valid profiles start at 1, so
  // AcceptProfile takes a member's first one as newer.
  if (Is(err, ErrNoRow)) return chat::Profile{};
  if (err) return ErrStorage;
  chat::Profile p;
  if (decode(ProfileKey(member), st->ColumnBlob(0), &p) || p.Member != member || !p.valid()) {
    return ErrInvalid;
  }
  return p;
}

Error Store::putProfileLocked(const chat::Profile& p) {
  // db_ is not tested here; AcceptProfile gets this far only after profileLocked has returned
  // early for a closed database.
  KESTRY_ASSIGN_OR_RETURN(Bytes sealed, seal(ProfileKey(p.Member), Encode(p)));
  Result<Statement> st = db_->Prepare(kUpsertProfile);
  if (!st.ok() || st->Bind(1, p.Member) || st->BindBlob(2, sealed) || st->Exec()) {
    return ErrStorage;
  }
  return Error();
}

Result<chat::Profile> Store::Profile(std::string_view member) {
  base::MutexLock lock(mu_);
  return profileLocked(member);
}

Error Store::AcceptProfile(const chat::Member& peer, const chat::Profile& p) {
  // The record is judged before the lock is taken.
  if (!p.valid() || p.Member != peer.ID || p.Public != peer.Public) return ErrDenied;
  if (p.Member == self_.ID) return ErrDenied;
  base::MutexLock lock(mu_);
  // A stored row that fails its checks ends the call with that error, and the incoming profile is
  // not written.
  KESTRY_ASSIGN_OR_RETURN(chat::Profile old, profileLocked(p.Member));
  // An older profile is not a failure: it is dropped and the caller sees success.
  if (p.Revision < old.Revision) return Error();
  if (p.Revision == old.Revision) {
    // Member and Kind are fixed by the checks above, so name and signature are what can still
    // differ. A repeat of the stored profile succeeds without a write; two different profiles
    // under one revision are refused.
    return p.Name == old.Name && p.Signature == old.Signature ? Error() : ErrDenied;
  }
  return putProfileLocked(p);
}

Result<std::map<std::string, chat::Profile>> Store::Profiles() {
  base::MutexLock lock(mu_);
  if (!db_) return ErrStorage;
  Result<Statement> st = db_->Prepare(kReadProfiles);
  if (!st.ok()) return ErrStorage;
  std::map<std::string, chat::Profile> out;
  for (;;) {
    KESTRY_ASSIGN_OR_RETURN(bool row, st->Step());
    if (!row) break;
    const std::string member = st->ColumnText(0);
    chat::Profile p;
    // One bad row fails the whole call, so callers get either the complete map or an error, not a
    // partial list.
    if (decode(ProfileKey(member), st->ColumnBlob(1), &p) || p.Member != member || !p.valid()) {
      return ErrInvalid;
    }
    out.emplace(member, std::move(p));
  }
  return out;
}

}  // namespace kestry::chat
