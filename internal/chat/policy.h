// A conversation's connection policy: until when this device may connect to
// its members, sync with them and send in it. Stored sealed, one row per
// conversation (store.h); a conversation without a row is permanent.
#ifndef KESTRY_INTERNAL_CHAT_POLICY_H_
#define KESTRY_INTERNAL_CHAT_POLICY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/chat/records.h"

namespace kestry::chat {

inline constexpr std::string_view kPermanent = "permanent";
// Shortest and longest expiry a duration text may give.
inline constexpr int64_t kMinExpiryNanos = int64_t{60} * 1000000000;
inline constexpr int64_t kMaxExpiryNanos = int64_t{3650} * 24 * 3600 * 1000000000;
// A clock set back by more than this after a policy was saved refuses the
// conversation until it catches up again.
inline constexpr int64_t kClockBackToleranceSeconds = 120;

struct ConnectionPolicy {
  int64_t ExpiresAt = 0;  // Unix seconds; 0 = permanent
  int64_t SavedAt = 0;    // Unix seconds at which the policy was made

  bool operator==(const ConnectionPolicy&) const = default;
};

// {"expiresAt":E,"savedAt":S}
std::string Encode(const ConnectionPolicy& policy);
base::Result<ConnectionPolicy> ConnectionPolicyFromJSON(const base::json::Value& v,
                                                        DecodeMode mode);
base::Result<ConnectionPolicy> DecodeConnectionPolicy(std::string_view text);

// "permanent" gives ExpiresAt 0; a duration text of 1 minute to 3650 days
// gives now + d in whole seconds rounded down. SavedAt is now's seconds.
// ErrInvalid for anything else.
base::Result<ConnectionPolicy> connectionExpiry(std::string_view value, TimePoint now);

// Whether a conversation under `policy` may connect at `now`: not more than
// 120 s before SavedAt, and before ExpiresAt unless permanent.
bool PolicyAllows(const ConnectionPolicy& policy, TimePoint now);

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_POLICY_H_
