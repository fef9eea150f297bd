/*
 * Exercises Ledger and Reservation through their public calls, with time passed in by hand, so
 * expiry is reached by arithmetic and not by waiting. Most setups go from MakePair to MustNew to
 * OpenStream, because a reservation needs an active stream. A base::Error is true when it holds a
 * failure, so EXPECT_FALSE on OpenStream or Commit means success.
 */
#include "internal/featureledger/featureledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"

namespace kestry::featureledger {
namespace {

namespace fc = protocol::featurecap;
using std::chrono::milliseconds;

base::Bytes ID(uint8_t fill) { return base::Bytes(16, fill); }

struct Pair {
  fc::Request request;
  fc::Grant grant;
};

// The grant repeats the request's values, so the pair is valid as built and a test can break a
// single field. Both brace lists are positional and must follow the field order of their structs.
Pair MakePair(fc::Feature feature, uint32_t max_bytes, uint32_t max_streams = 1,
              base::Bytes descriptor = {}) {
  Pair p;
  p.request = fc::Request{1, ID(1), feature, descriptor, 60000, max_streams, max_bytes};
  p.grant = fc::Grant{1, ID(1), ID(2), feature, descriptor, 60000, max_streams, max_bytes};
  return p;
}

// ASSERT macros need a void function, so a failed New is recorded with EXPECT and returned as
// null; callers stop on that before they use the ledger.
std::shared_ptr<Ledger> MustNew(const Pair& p, Time now) {
  auto r = Ledger::New(p.request, p.grant, now);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : nullptr;
}

TEST(Ledger, OneStreamAtATimeAndIdsNeverReopen) {
  Time now = Clock::now();
  auto l = MustNew(MakePair(fc::Message, 16384), now);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->OpenStream(ID(10), now));
  // MaxStreams is 1 and ID(10) is still active. This refusal must not count ID(11) as seen, or the
  // later open of it would fail.
  EXPECT_TRUE(base::Is(l->OpenStream(ID(11), now), ErrAuthority));
  l->CloseStream(ID(10));
  EXPECT_FALSE(l->Active(ID(10), now));
  EXPECT_FALSE(l->OpenStream(ID(11), now));
  l->CloseStream(ID(11));
  // No stream is active by now, so what refuses ID(10) is that it was seen before.
  EXPECT_TRUE(base::Is(l->OpenStream(ID(10), now), ErrAuthority));
  EXPECT_TRUE(base::Is(l->OpenStream(base::Bytes(15, 3), now), ErrAuthority));
}

TEST(Ledger, The257thDistinctIdIsRefused) {
  Time now = Clock::now();
  auto l = MustNew(MakePair(fc::Message, 16384), now);
  ASSERT_TRUE(l);
  for (int i = 0; i < 256; ++i) {
    base::Bytes id(16, 0);
    // The index is spread over two bytes, low byte first, so the 256 ids are distinct. Closing
    // each one keeps MaxStreams out of play and leaves the seen limit as the one under test.
    id[0] = uint8_t(i);
    id[1] = uint8_t(i >> 8);
    ASSERT_FALSE(l->OpenStream(id, now)) << i;
    l->CloseStream(id);
  }
  // Not a repeat of the id for i = 238, which is 0xee followed by fifteen zeros.
  base::Bytes extra(16, 0xee);
  EXPECT_TRUE(base::Is(l->OpenStream(extra, now), ErrAuthority));
}

// The two limits add up to MaxBytes and an odd byte goes to direction 1: 16385 gives 8193 and
// 8192, and 1 gives 1 and 0.
TEST(Ledger, DirectionLimitsSplitMaxBytes) {
  struct Case {
    uint32_t max_bytes;
    uint64_t d1, d2;
  } cases[] = {{16384, 8192, 8192}, {16385, 8193, 8192}, {1, 1, 0}};
  for (const Case& c : cases) {
    Time now = Clock::now();
    auto l = MustNew(MakePair(fc::Message, c.max_bytes), now);
    ASSERT_TRUE(l);
    ASSERT_FALSE(l->OpenStream(ID(10), now));
    for (uint32_t dir : {1u, 2u}) {
      uint64_t limit = dir == 1 ? c.d1 : c.d2;
      // A zero amount is refused with ErrAuthority, so a zero limit is shown just by the one-byte
      // overrun below.
      if (limit > 0) {
        auto r = l->Reserve(ID(10), dir, int64_t(limit), now);
        ASSERT_TRUE(r.ok()) << c.max_bytes << " dir " << dir;
        EXPECT_FALSE(r->Commit(now));
      }
      auto over = l->Reserve(ID(10), dir, 1, now);
      EXPECT_TRUE(base::Is(over.error(), ErrBudget)) << c.max_bytes << " dir " << dir;
      EXPECT_EQ(l->Used(dir), limit);
    }
  }
}

// Direction 2 gets the descriptor's 40000, not half of MaxBytes, which would be 40960 and would
// let through the extra byte after 30000 + 10000.
TEST(Ledger, BundleLimitGoesToTheDescriptorDirectionOnly) {
  protocol::diagnosticbundle::ResourceDescriptor d{
      base::Bytes(16, 9), 1, 2, 15, base::Bytes(32, 7), 4097, 4096, 2, 40000};
  auto desc = protocol::diagnosticbundle::MarshalResourceDescriptor(d);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  Time now = Clock::now();
  auto l = MustNew(MakePair(fc::DiagnosticBundle, 81920, 1, *desc), now);
  ASSERT_TRUE(l);
  ASSERT_FALSE(l->OpenStream(ID(10), now));
  EXPECT_TRUE(base::Is(l->Reserve(ID(10), 1, 1, now).error(), ErrBudget));
  auto a = l->Reserve(ID(10), 2, 30000, now);
  ASSERT_TRUE(a.ok());
  auto b = l->Reserve(ID(10), 2, 10000, now);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(base::Is(l->Reserve(ID(10), 2, 1, now).error(), ErrBudget));
  b->Release();
  EXPECT_TRUE(l->Reserve(ID(10), 2, 10000, now).ok());
}

TEST(Ledger, CommitAndReleaseAccounting) {
  Time now = Clock::now();
  auto l = MustNew(MakePair(fc::Message, 16384), now);
  ASSERT_TRUE(l);
  ASSERT_FALSE(l->OpenStream(ID(10), now));
  {
    auto r = l->Reserve(ID(10), 1, 100, now);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(l->Reserved(1), 100u);
    EXPECT_FALSE(r->Commit(now));
    r->Release();
    EXPECT_EQ(l->Used(1), 100u);
    EXPECT_EQ(l->Reserved(1), 0u);
    EXPECT_TRUE(base::Is(r->Commit(now), ErrAuthority));  // second commit
  }
  {
    auto r = l->Reserve(ID(10), 1, 100, now);
    ASSERT_TRUE(r.ok());
    r->Release();
    EXPECT_EQ(l->Used(1), 100u);
    EXPECT_EQ(l->Reserved(1), 0u);
  }
  {
    // Dropping an open reservation gives its bytes back.
    auto r = l->Reserve(ID(10), 1, 50, now);
    ASSERT_TRUE(r.ok());
  }
  EXPECT_EQ(l->Reserved(1), 0u);
}

TEST(Ledger, CommitRefusedAfterCloseStreamCloseOrExpiry) {
  enum Kind { kCloseStream, kClose, kExpiry };
  for (Kind k : {kCloseStream, kClose, kExpiry}) {
    Time now = Clock::now();
    auto l = MustNew(MakePair(fc::Message, 16384), now);
    ASSERT_TRUE(l);
    ASSERT_FALSE(l->OpenStream(ID(10), now));
    auto r = l->Reserve(ID(10), 2, 100, now);
    ASSERT_TRUE(r.ok());
    Time at = now;
    if (k == kCloseStream) l->CloseStream(ID(10));
    if (k == kClose) l->Close();
    // The ledger has no clock, so passing its expiry to Commit is enough to make it expired for
    // that call.
    if (k == kExpiry) at = l->expires();
    EXPECT_TRUE(base::Is(r->Commit(at), ErrAuthority)) << k;
    // A refused commit leaves the reservation open with its bytes held. Release takes no time and
    // works on a closed or expired ledger too, which is how the bytes come back.
    EXPECT_EQ(l->Reserved(2), 100u);
    r->Release();
    EXPECT_EQ(l->Reserved(2), 0u);
    EXPECT_EQ(l->Used(2), 0u);
  }
}

TEST(Ledger, ExpiryIsExclusive) {
  Time now = Clock::now();
  auto l = MustNew(MakePair(fc::Message, 16384), now);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->expires(), now + milliseconds(60000));
  ASSERT_FALSE(l->OpenStream(ID(10), now));
  EXPECT_TRUE(l->Active(ID(10), l->expires() - milliseconds(1)));
  EXPECT_FALSE(l->Active(ID(10), l->expires()));
  EXPECT_TRUE(base::Is(l->OpenStream(ID(11), l->expires()), ErrAuthority));
  // ID(10) is active and one byte fits the limit, so expiry is the sole cause here.
  EXPECT_TRUE(base::Is(l->Reserve(ID(10), 1, 1, l->expires()).error(), ErrAuthority));
}

TEST(Ledger, ReserveRefusesBadArguments) {
  Time now = Clock::now();
  auto l = MustNew(MakePair(fc::Message, 16384), now);
  ASSERT_TRUE(l);
  ASSERT_FALSE(l->OpenStream(ID(10), now));
  EXPECT_TRUE(base::Is(l->Reserve(ID(10), 1, 0, now).error(), ErrAuthority));
  EXPECT_TRUE(base::Is(l->Reserve(ID(10), 1, -5, now).error(), ErrAuthority));
  EXPECT_TRUE(base::Is(l->Reserve(base::Bytes(15, 10), 1, 1, now).error(), ErrAuthority));
  EXPECT_TRUE(base::Is(l->Reserve(ID(10), 3, 1, now).error(), ErrAuthority));
  EXPECT_TRUE(base::Is(l->Reserve(ID(12), 1, 1, now).error(), ErrAuthority));
  l->Close();
  l->Close();
  EXPECT_TRUE(base::Is(l->Reserve(ID(10), 1, 1, now).error(), ErrAuthority));
  // ID(13) is new and Close emptied the active set, so closure itself is the cause.
  EXPECT_TRUE(base::Is(l->OpenStream(ID(13), now), ErrAuthority));
}

TEST(Ledger, NewRefusesAGrantThatDiffersOrWidens) {
  auto base_pair = MakePair(fc::Message, 8192);
  std::vector<std::function<void(Pair&)>> changes = {
      [](Pair& p) { p.grant.ValidForMS = 60001; },
      [](Pair& p) { p.grant.MaxBytes = 8193; },
      [](Pair& p) { p.grant.MaxStreams = 2; },
      [](Pair& p) { p.grant.RequestID = ID(7); },
      [](Pair& p) { p.grant.Feature = fc::DeviceHealthRead; },
      [](Pair& p) { p.grant.Generation = 2; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    Pair p = base_pair;
    changes[i](p);
    // The validator's own error is the expected one, so New must pass on the same text; the
    // assertion below makes sure that the edit really breaks the pair.
    base::Error want = fc::ValidateGrantWithinRequest(p.request, p.grant);
    ASSERT_TRUE(want) << i;
    auto r = Ledger::New(p.request, p.grant, Clock::now());
    EXPECT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error().text(), want.text()) << i;
  }
}

}  // namespace
}  // namespace kestry::featureledger
