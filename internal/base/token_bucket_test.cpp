/*
 * Drives the bucket with a hand-moved clock, so refills, debts and delays can be checked as exact
 * numbers. The fake sleep records each delay and advances the same clock, which lets Wait finish
 * at once with its debt paid. Two tests use real threads: one cancels a real sleep, the other has
 * several threads compete for one burst.
 */
#include "internal/base/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace kestry::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A steady clock that moves only when told to; its sleep advances it.
struct FakeClock {
  TimePoint now = TimePoint() + 1000h;
  std::vector<nanoseconds> sleeps;

  // The returned function holds a pointer to this clock, so the clock must outlive the bucket and
  // stay where it is.
  SteadyNowFunc NowFunc() {
    return [this] { return now; };
  }
  TokenBucket::SleepFunc SleepFunc() {
    return [this](const Context& ctx, nanoseconds d) -> Error {
      if (ctx.IsDone()) return ctx.Err();
      sleeps.push_back(d);
      // Moving the clock here is what pays the debt by the time Wait returns.
      now += d;
      return Error();
    };
  }
};

TEST(TokenBucketTest, StartsFullAndRefillsAtRate) {
  FakeClock clock;
  TokenBucket b(10, 5, clock.NowFunc(), clock.SleepFunc());
  EXPECT_DOUBLE_EQ(b.Tokens(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.Allow()) << i;
  EXPECT_FALSE(b.Allow());
  clock.now += 99ms;
  EXPECT_FALSE(b.Allow());  // 0.99 tokens
  clock.now += 1ms;
  // The refused call at 99 ms kept its 0.99 tokens, so one more millisecond adds 0.01 and
  // completes the token.
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  clock.now += 10s;  // refills to the burst, not beyond
  EXPECT_DOUBLE_EQ(b.Tokens(), 5);
  EXPECT_FALSE(b.Allow(6));
  EXPECT_TRUE(b.Allow(5));
  EXPECT_FALSE(b.Allow(1));
}

TEST(TokenBucketTest, AllowIsAllOrNothing) {
  FakeClock clock;
  TokenBucket b(1, 4, clock.NowFunc());
  EXPECT_TRUE(b.Allow(3));
  EXPECT_FALSE(b.Allow(2));
  EXPECT_DOUBLE_EQ(b.Tokens(), 1);  // the refused request took nothing
  EXPECT_TRUE(b.Allow(1));
  EXPECT_TRUE(b.Allow(0));
}

// At 2 tokens per second the count goes 3, 0, -1, -4. A debt of 1 takes 500 ms and a debt of 4
// takes 2 s: the delay covers the whole debt, not just the latest request.
TEST(TokenBucketTest, ReserveGoesIntoDebtAndReportsDelay) {
  FakeClock clock;
  TokenBucket b(2, 3, clock.NowFunc());
  auto r = b.Reserve(3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0ns);
  r = b.Reserve(1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 500ms);
  r = b.Reserve(3);  // debt of 4 tokens at 2/s
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2s);
  EXPECT_DOUBLE_EQ(b.Tokens(), -4);
  EXPECT_FALSE(b.Allow());
  clock.now += 2s;
  EXPECT_DOUBLE_EQ(b.Tokens(), 0);
  b.Return(10);  // capped at the burst
  EXPECT_DOUBLE_EQ(b.Tokens(), 3);
}

TEST(TokenBucketTest, ReserveRefusals) {
  FakeClock clock;
  TokenBucket b(1, 2, clock.NowFunc());
  auto r = b.Reserve(3);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrBurstExceeded));
  EXPECT_EQ(r.error().text(), "TOKEN_BUCKET_BURST_EXCEEDED");
  EXPECT_DOUBLE_EQ(b.Tokens(), 2);

  // At rate 0 the initial burst can still be spent; after that no amount of time brings a token
  // back.
  TokenBucket never(0, 2, clock.NowFunc());
  EXPECT_TRUE(never.Reserve(2).ok());
  clock.now += 1000h;
  auto z = never.Reserve(1);
  ASSERT_FALSE(z.ok());
  EXPECT_TRUE(Is(z.error(), ErrRateZero));
  EXPECT_DOUBLE_EQ(never.Tokens(), 0);
}

// The first Wait empties the full bucket without sleeping. The next two owe 1 and 2 tokens at 4
// per second, hence 250 ms and 500 ms, each starting from 0 because the sleep before it paid its
// debt. The last one exceeds the burst and is refused before any sleep.
TEST(TokenBucketTest, WaitSleepsOutTheDebt) {
  FakeClock clock;
  TokenBucket b(4, 2, clock.NowFunc(), clock.SleepFunc());
  auto ctx = Background();
  EXPECT_TRUE(b.Wait(*ctx, 2).ok());
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(b.Wait(*ctx, 1).ok());
  EXPECT_TRUE(b.Wait(*ctx, 2).ok());
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[0], 250ms);
  EXPECT_EQ(clock.sleeps[1], 500ms);
  EXPECT_NEAR(b.Tokens(), 0, 1e-9);
  Error err = b.Wait(*ctx, 3);
  EXPECT_TRUE(Is(err, ErrBurstExceeded));
  EXPECT_EQ(clock.sleeps.size(), 2u);
}

TEST(TokenBucketTest, WaitEndsWithTheContextAndGivesTokensBack) {
  FakeClock clock;
  auto [ctx_ptr, cancel_fn] = WithCancel(Background());
  ContextPtr ctx = ctx_ptr;
  // A plain variable, because the lambda below captures it and not every C++ version lets a lambda
  // capture a structured binding.
  CancelFunc cancel = cancel_fn;
  // A sleep that sees the context end while it waits.
  TokenBucket b(1, 1, clock.NowFunc(), [&](const Context& waiting, nanoseconds) {
    // The clock stays still here, so only Return can bring the count from -1 back to 0.
    cancel();
    return waiting.Err();
  });
  EXPECT_TRUE(b.Allow());
  Error err = b.Wait(*ctx, 1);
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_DOUBLE_EQ(b.Tokens(), 0);  // the reservation was given back
  // An ended context is refused before anything is reserved.
  clock.now += 1s;
  EXPECT_TRUE(Is(b.Wait(*ctx, 1), ErrCanceled));
  EXPECT_DOUBLE_EQ(b.Tokens(), 1);
}

TEST(TokenBucketTest, WaitWithTheRealSleepIsCancellable) {
  // One token per thousand seconds: only the cancel can end this wait.
  TokenBucket b(0.001, 1);
  ASSERT_TRUE(b.Allow());
  auto [ctx, cancel] = WithCancel(Background());
  Error err;
  // The cancel may land before Wait starts or during its sleep; both end in ErrCanceled with the
  // count near 0. err is read only after join, so the two threads do not race on it.
  std::thread waiter([&b, &err, c = ctx] { err = b.Wait(*c, 1); });
  cancel();
  waiter.join();
  EXPECT_TRUE(Is(err, ErrCanceled));
  // Allows for the trickle of real time: reaching 0.5 tokens would take 500 seconds.
  EXPECT_LT(b.Tokens(), 0.5);
  EXPECT_GE(b.Tokens(), 0);
}

TEST(TokenBucketTest, InfiniteRateLetsEverythingThrough) {
  FakeClock clock;
  // With burst 0 a finite rate would refuse each of these requests; the infinite rate is tested
  // before the burst.
  TokenBucket b(std::numeric_limits<double>::infinity(), 0, clock.NowFunc(), clock.SleepFunc());
  EXPECT_TRUE(b.Allow(1000000));
  auto r = b.Reserve(1000000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0ns);
  EXPECT_TRUE(b.Wait(*Background(), 1000000).ok());
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(TokenBucketTest, ClockSteppingBackRefillsNothing) {
  FakeClock clock;
  TokenBucket b(1, 1, clock.NowFunc());
  EXPECT_TRUE(b.Allow());
  clock.now -= 10s;
  EXPECT_FALSE(b.Allow());
  // This only returns to the time stored in last_, so nothing has elapsed yet. The second added
  // below is the first to count.
  clock.now += 10s;
  EXPECT_FALSE(b.Allow());  // no credit for the time that was stepped back over
  clock.now += 1s;
  EXPECT_TRUE(b.Allow());
}

TEST(TokenBucketTest, RefillTimeIsTheTimeForTheTokens) {
  FakeClock clock;
  TokenBucket b(1000, 100, clock.NowFunc());
  EXPECT_EQ(b.RefillTime(0), 0ns);
  EXPECT_EQ(b.RefillTime(-5), 0ns);
  EXPECT_EQ(b.RefillTime(1), 1ms);
  EXPECT_EQ(b.RefillTime(3), 3ms);
  // Waiting out a debt and then the refill time leaves exactly those tokens.
  ASSERT_TRUE(b.Allow(100));
  // The count is now -40, so the delay is 40 ms. Another 25 ms at 1000 per second leaves 25
  // tokens.
  auto delay = b.Reserve(40);
  ASSERT_TRUE(delay.ok());
  clock.now += *delay + b.RefillTime(25);
  EXPECT_NEAR(b.Tokens(), 25, 1e-6);
  TokenBucket third(3, 10, clock.NowFunc());
  EXPECT_EQ(third.RefillTime(1), nanoseconds(333333334));  // rounded up
  TokenBucket never(0, 10, clock.NowFunc());
  EXPECT_EQ(never.RefillTime(1), nanoseconds::max());
  TokenBucket free(std::numeric_limits<double>::infinity(), 10, clock.NowFunc());
  EXPECT_EQ(free.RefillTime(1000), 0ns);
}

TEST(TokenBucketTest, ConcurrentAllowNeverOverspends) {
  FakeClock clock;  // time stands still: exactly the burst gets through
  TokenBucket b(1000, 100, clock.NowFunc());
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  // 400 attempts compete for 100 tokens, so a lost update under contention would show up as a
  // count above 100.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (b.Allow()) allowed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
}

}  // namespace
}  // namespace kestry::base
