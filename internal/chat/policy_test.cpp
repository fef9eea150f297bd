/*
 * Checks the expiry texts, the time window and the stored policy, each against fixed times so that
 * the results do not depend on the real clock. The first two tests call the pure functions from
 * tables of cases. The last one works on a store and builds up state step by step, so its
 * statements depend on their order.
 */
#include "internal/chat/policy.h"

#include <gtest/gtest.h>

#include "internal/chat/store.h"
#include "internal/chat/store_test_util.h"
#include "internal/chat/test_util.h"

namespace kestry::chat {
namespace {

using base::Result;
using testing::ConvID;
using testing::MakeManifest;
using testing::Sqlite;
using testing::TestIdentity;

constexpr int64_t kSecond = 1000000000;
// The extra 0.9 s makes rounding visible: SavedAt must drop it, while an expiry may carry it into
// the next second.
const TimePoint kNow = FromUnixNanos(int64_t{1700000000} * kSecond + 900000000);

TEST(ConnectionExpiry, Texts) {
  struct Case {
    const char* text;
    bool ok;
    int64_t expires;  // seconds after 1700000000
  };
  // The expected ExpiresAt is 1700000000 plus the third column, so "permanent" uses -1700000000 to
  // arrive at 0. "87600h" is exactly 3650 days and still passes; one second more does not.
  const Case cases[] = {
      {"permanent", true, -1700000000},
      {"1m", true, 60},
      {"60s", true, 60},
      {"1h30m", true, 5400},
      {"87600h", true, int64_t{87600} * 3600},
      {"0.6s1m", true, 61},  // .9 + .6 of a second carry into the next second
      {"Permanent", false, 0},
      {" permanent", false, 0},
      {"", false, 0},
      {"59s", false, 0},
      {"-10m", false, 0},
      {"87600h1s", false, 0},
      {"1d", false, 0},
      {"0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ConnectionPolicy> p = connectionExpiry(c.text, kNow);
    ASSERT_EQ(p.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(p.error(), ErrInvalid));
      continue;
    }
    EXPECT_EQ(p->SavedAt, 1700000000);
    EXPECT_EQ(p->ExpiresAt, 1700000000 + c.expires);
  }
}

TEST(ConnectionExpiry, AllowedWindow) {
  auto at = [](int64_t s) { return FromUnixNanos(s * kSecond); };
  const ConnectionPolicy timed{5000, 1000};
  struct Case {
    std::string name;
    ConnectionPolicy p;
    int64_t now;
    bool allowed;
  };
  // With SavedAt 1000 the earliest allowed second is 1000 - 120 = 880. A default policy has
  // SavedAt 0, which puts the same limit at -120.
  const Case cases[] = {
      {"before expiry", timed, 4999, true},
      {"at expiry", timed, 5000, false},
      {"clock back 120 s", {0, 1000}, 880, true},
      {"clock back 121 s", {0, 1000}, 879, false},
      {"no policy at 23:58:00 UTC the day before the epoch", {}, -120, true},
      {"no policy a second earlier", {}, -121, false},
      {"far future, permanent", {0, 1000}, int64_t{1} << 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PolicyAllows(c.p, at(c.now)), c.allowed);
  }
  // Fractions of a second round down.
  EXPECT_FALSE(PolicyAllows(timed, FromUnixNanos(5000 * kSecond + 999999999)));
  // One nanosecond before 5000 s rounds down to second 4999, which is still before the expiry.
  EXPECT_TRUE(PolicyAllows(timed, FromUnixNanos(5000 * kSecond - 1)));
}

class PolicyStore : public testing::StoreTest {};

TEST_F(PolicyStore, SetReadAndAllow) {
  Store& s = Open();
  const std::string conv = ConvID(1);
  EXPECT_TRUE(Is(s.SetConnectionExpiry(conv, "1h", kNow), ErrInvalid));  // no manifest
  EXPECT_EQ(Sqlite(DB(s), "SELECT COUNT(*) FROM connection_policy;"), "0");
  // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(s.PutManifest(MakeManifest(s.Identity(), {&s.Identity()}, conv)));
  EXPECT_TRUE(Is(s.SetConnectionExpiry(conv, "59s", kNow), ErrInvalid));
  // The refused "59s" wrote no row, so the conversation still reads as the default policy.
  EXPECT_EQ(*s.ConnectionPolicy(conv), ConnectionPolicy{});
  EXPECT_TRUE(s.ConnectionAllowed(conv, kNow));

  ASSERT_FALSE(s.SetConnectionExpiry(conv, "permanent", kNow));
  ASSERT_FALSE(s.SetConnectionExpiry(conv, "10m", kNow));
  EXPECT_EQ(Sqlite(DB(s), "SELECT COUNT(*) FROM connection_policy;"), "1");
  // 1700000000.9 s plus ten minutes is 1700000600.9 s, stored as 1700000600. The row count of 1
  // shows that the second call replaced the permanent policy.
  EXPECT_EQ(*s.ConnectionPolicy(conv), (ConnectionPolicy{1700000600, 1700000000}));
  EXPECT_TRUE(s.ConnectionAllowed(conv, FromUnixNanos(int64_t{1700000599} * kSecond)));
  EXPECT_FALSE(s.ConnectionAllowed(conv, FromUnixNanos(int64_t{1700000600} * kSecond)));
  // This is 121 s before SavedAt, one second beyond the tolerance, so it is refused although the
  // expiry lies ahead.
  EXPECT_FALSE(s.ConnectionAllowed(conv, FromUnixNanos(int64_t{1699999879} * kSecond)));
  // Damaged sealed bytes close the conversation.
  Sqlite(DB(s), "UPDATE connection_policy SET sealed=X'00112233';");
  EXPECT_TRUE(Is(s.ConnectionPolicy(conv).error(), ErrInvalid));
  EXPECT_FALSE(s.ConnectionAllowed(conv, kNow));
}

}  // namespace
}  // namespace kestry::chat
