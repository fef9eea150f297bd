// Nickname profiles: a member's signed display name. Peers send them in sync
// sessions; the store keeps the newest valid one each member signed itself.
#ifndef KESTRY_INTERNAL_CHAT_PROFILES_H_
#define KESTRY_INTERNAL_CHAT_PROFILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/chat/records.h"

namespace kestry::chat {

inline constexpr std::string_view kNicknameKind = "nickname.v1";

struct Profile {
  std::string Kind;    // "nickname.v1"
  std::string Member;  // keyID(Public)
  OptionalBytes Public;
  std::string Name;      // already in the form nickname() returns
  int64_t Revision = 0;  // at least 1; newer profiles have higher revisions
  OptionalBytes Signature;

  bool operator==(const Profile&) const = default;

  Profile Unsigned() const;
  // Name is its own nickname() form, Kind is "nickname.v1", Revision > 0,
  // Member is keyID(Public), and the owner's signature verifies.
  bool valid() const;
};

// The nickname rules: valid UTF-8, no control (Cc) or format (Cf)
// character, Unicode White_Space trimmed from both ends, then 1 to 80 bytes.
// The trimmed text, or ErrInvalid.
base::Result<std::string> nickname(std::string_view text);

std::string Encode(const Profile& profile);
void AppendJSON(std::string& out, const Profile& profile);
base::Result<Profile> ProfileFromJSON(const base::json::Value& v, DecodeMode mode);
base::Result<Profile> DecodeProfile(std::string_view text, DecodeMode mode = DecodeMode::kStrict);

base::Result<base::Bytes> sign(const Profile& record, base::ByteView private_key);
bool verify(const Profile& record, const OptionalBytes& signature, const OptionalBytes& key);

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_PROFILES_H_
