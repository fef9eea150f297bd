/*
 * Checks timer order and the time seen by callbacks on the manual clock, then expiry, clearing and
 * re-arming of a Deadline on it, and last a Deadline on the real clock. The manual clock moves
 * only through Advance, so all but the last test run without real waiting.
 */
#include "internal/streammux/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestry::streammux {
namespace {

using std::chrono::seconds;

TEST(ManualClock, RunsDueCallbacksInTimeOrder) {
  ManualClock clock;
  std::vector<int> fired;
  base::TimePoint start = clock.Now();
  clock.Schedule(start + seconds(3), [&] { fired.push_back(3); });
  clock.Schedule(start + seconds(1), [&] { fired.push_back(1); });
  uint64_t cancelled = clock.Schedule(start + seconds(2), [&] { fired.push_back(2); });
  clock.Cancel(cancelled);
  clock.Advance(seconds(2));
  // The 1 s timer alone was due within 2 s; the 2 s one was cancelled and the 3 s one is the
  // single timer left.
  EXPECT_EQ(fired, std::vector<int>{1});
  EXPECT_EQ(clock.Now(), start + seconds(2));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(5));
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(ManualClock, CallbackSeesItsOwnTime) {
  ManualClock clock;
  base::TimePoint start = clock.Now();
  base::TimePoint seen;
  clock.Schedule(start + seconds(4), [&] { seen = clock.Now(); });
  clock.Advance(seconds(10));
  EXPECT_EQ(seen, start + seconds(4));
}

TEST(Deadline, ExpiresSetsAndClears) {
  ManualClock clock;
  int expiries = 0;
  Deadline d(clock, [&] { ++expiries; });
  EXPECT_FALSE(d.Expired());
  d.Set(clock.Now() + seconds(5));
  clock.Advance(seconds(4));
  EXPECT_FALSE(d.Expired());
  clock.Advance(seconds(1));
  EXPECT_TRUE(d.Expired());
  EXPECT_EQ(expiries, 1);
  // A new time clears the expiry; clearing disarms the timer.
  d.Set(clock.Now() + seconds(5));
  EXPECT_FALSE(d.Expired());
  d.Set(std::nullopt);
  clock.Advance(seconds(10));
  EXPECT_FALSE(d.Expired());
  EXPECT_EQ(expiries, 1);
  // A time already past expires at once.
  d.Set(clock.Now());
  EXPECT_TRUE(d.Expired());
  EXPECT_EQ(expiries, 2);
}

TEST(Deadline, RealClockExpires) {
  // The event is declared before the Deadline and so outlives it; the Deadline's destructor waits
  // out a callback that is still inside Set.
  base::Event fired;
  Deadline d(RealClock(), [&] { fired.Set(); });
  d.Set(RealClock().Now() + std::chrono::milliseconds(1));
  fired.Wait();
  EXPECT_TRUE(d.Expired());
}

}  // namespace
}  // namespace kestry::streammux
