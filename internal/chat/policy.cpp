/*
 * Turns an expiry text into a pair of Unix times, keeps that pair sealed in the database and
 * decides from it whether a conversation is open at a given moment. Setting a policy runs through
 * connectionExpiry, a lookup of the conversation's manifest chain and an upsert under mu_. Asking
 * reads and opens the row under mu_, then PolicyAllows judges the copy with the lock released. A
 * policy that cannot be read counts as a refusal.
 */
#include "internal/chat/policy.h"

#include "internal/chat/record_json.h"
#include "internal/chat/store.h"

namespace kestry::chat {

namespace json = base::json;
using base::Bytes;
using base::Error;
using base::Result;

namespace {

constexpr std::string_view kUpsertPolicy =
    "INSERT INTO connection_policy(conv,sealed) VALUES(?,?) ON CONFLICT(conv) DO UPDATE SET "
    "sealed=excluded.sealed";
constexpr std::string_view kReadPolicy = "SELECT sealed FROM connection_policy WHERE conv=?";
constexpr int64_t kNanosPerSecond = 1000000000;

// putPolicyLocked seals under this key and policyLocked decodes under it, so both must build it
// the same way from the conversation.
std::string PolicyKey(std::string_view conv) {
  std::string key = "connection-policy/";
  key += conv;
  return key;
}

}  // namespace

std::string Encode(const ConnectionPolicy& policy) {
  std::string out = "{";
  record_json::AppendInt(out, "expiresAt", policy.ExpiresAt, /*first=*/true);
  record_json::AppendInt(out, "savedAt", policy.SavedAt);
  out.push_back('}');
  return out;
}

Result<ConnectionPolicy> ConnectionPolicyFromJSON(const json::Value& v, DecodeMode mode) {
  ConnectionPolicy p;
  const record_json::Field fields[] = {
      record_json::IntField("expiresAt", &p.ExpiresAt, mode),
      record_json::IntField("savedAt", &p.SavedAt, mode),
  };
  KESTRY_RETURN_IF_ERROR(record_json::ReadFields(v, mode, fields));
  return p;
}

Result<ConnectionPolicy> DecodeConnectionPolicy(std::string_view text) {
  KESTRY_ASSIGN_OR_RETURN(json::Value v, record_json::ParseRecord(text));
  return ConnectionPolicyFromJSON(v, DecodeMode::kStrict);
}

Result<ConnectionPolicy> connectionExpiry(std::string_view value, TimePoint now) {
  ConnectionPolicy p;
  const int64_t secs = UnixSeconds(now);
  p.SavedAt = secs;
  // ExpiresAt stays 0 here, but SavedAt is already set, so the clock-back check applies to
  // permanent policies too.
  if (value == kPermanent) return p;
  Result<std::chrono::nanoseconds> parsed = base::ParseDuration(value);
  if (!parsed.ok()) return ErrInvalid;
  const int64_t d = parsed->count();
  if (d < kMinExpiryNanos || d > kMaxExpiryNanos) return ErrInvalid;
  // Whole seconds of now + d, rounded down, without forming now + d in
  // nanoseconds.
  const int64_t rest = UnixNanos(now) - secs * kNanosPerSecond;  // 0 <= rest < 1e9
  // With now at 1700000000.9 s and "0.6s1m", rest is 900000000 and d is 60600000000; the sum
  // 61500000000 divides to 61 seconds. The sum fits in int64_t because d was capped above at about
  // 3.2e17.
  p.ExpiresAt = secs + (rest + d) / kNanosPerSecond;
  return p;
}

bool PolicyAllows(const ConnectionPolicy& policy, TimePoint now) {
  // 128 bits keep the subtraction below from overflowing when a decoded SavedAt lies near the
  // int64_t minimum.
  const __int128 n = UnixSeconds(now);
  if (n < static_cast<__int128>(policy.SavedAt) - kClockBackToleranceSeconds) return false;
  return policy.ExpiresAt == 0 || n < policy.ExpiresAt;
}

// ---- store operations ----

Error Store::putPolicyLocked(std::string_view conv, const chat::ConnectionPolicy& policy) {
  KESTRY_ASSIGN_OR_RETURN(Bytes sealed, seal(PolicyKey(conv), Encode(policy)));
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kUpsertPolicy));
  KESTRY_RETURN_IF_ERROR(st.Bind(1, conv));
  KESTRY_RETURN_IF_ERROR(st.BindBlob(2, sealed));
  return st.Exec();
}

Result<chat::ConnectionPolicy> Store::policyLocked(std::string_view conv) {
  if (!db_) return ErrDatabaseClosed;
  KESTRY_ASSIGN_OR_RETURN(Statement st, db_->Prepare(kReadPolicy));
  KESTRY_RETURN_IF_ERROR(st.Bind(1, conv));
  Error err = st.StepRow();
  // No row means the default policy with both times 0. Other failures are returned as errors, so a
  // read that failed is not taken for a permanent policy.
  if (Is(err, ErrNoRow)) return chat::ConnectionPolicy{};
  if (err) return err;
  chat::ConnectionPolicy policy;
  KESTRY_RETURN_IF_ERROR(decode(PolicyKey(conv), st.ColumnBlob(0), &policy));
  return policy;
}

// The text is judged before the lock is taken. A conversation without a manifest chain is refused,
// so it gets no policy row; a failure to load the chains gives ErrInvalid as well.
Error Store::SetConnectionExpiry(std::string_view conv, std::string_view value, TimePoint now) {
  Result<chat::ConnectionPolicy> policy = connectionExpiry(value, now);
  if (!policy.ok()) return ErrInvalid;
  base::MutexLock lock(mu_);
  Result<Chains> chains = manifestsLocked();
  if (!chains.ok() || chains->find(std::string(conv)) == chains->end()) return ErrInvalid;
  return putPolicyLocked(conv, *policy);
}

Result<chat::ConnectionPolicy> Store::ConnectionPolicy(std::string_view conv) {
  base::MutexLock lock(mu_);
  return policyLocked(conv);
}

bool Store::ConnectionAllowed(std::string_view conv, TimePoint now) {
  Result<chat::ConnectionPolicy> policy = ConnectionPolicy(conv);
  return policy.ok() && PolicyAllows(*policy, now);
}

}  // namespace kestry::chat
