/*
 * Drives the controllers with made-up samples and clock values, so no test sleeps. State carries
 * over from one call to the next within a test, so the order of the calls is part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include "internal/screenvideo/session.h"

namespace kestry::screenvideo {
namespace {

using namespace std::chrono_literals;

Stats Sample(double rtt, double jitter, double work, double scale) {
  Stats s;
  s.RTTMS = rtt;
  s.JitterMS = jitter;
  s.WorkMS = work;
  s.Scale = scale;
  return s;
}

TEST(AutoQualityTest, StepsDownAfterThreeBadAndUpAfterEightGood) {
  autoQuality q;
  // At level 1 the budget is 33.3 ms: an RTT of 140 passes the bad limit of 133.3, and a scale of
  // 0.7 is neither bad (under 0.65) nor good (0.9 or more).
  const Stats bad = Sample(140, 0, 0, 1), good = Sample(20, 10, 20, 1),
              neutral = Sample(20, 10, 20, 0.7);
  q.observe(bad);
  q.observe(bad);
  q.observe(neutral);  // restarts the run
  EXPECT_EQ(q.level, 1);
  q.observe(bad);
  q.observe(bad);
  EXPECT_EQ(q.observe(bad).Compression, "extreme");
  EXPECT_EQ(q.level, 0);
  q.reset();
  for (int i = 0; i < 7; ++i) q.observe(good);
  EXPECT_EQ(q.level, 1);
  Options top = q.observe(good);
  EXPECT_EQ(top.FPS, 60);
  EXPECT_EQ(top.MaxHeight, 1440);
  EXPECT_EQ(top.BitrateMbps, 10);
  // At 60 FPS the budget shrinks to 16.7 ms, where the earlier good sample is only neutral, so
  // this one is smaller. The eighth in a row asks for another step, and the level stays at 2.
  for (int i = 0; i < 9; ++i) q.observe(Sample(10, 2, 5, 1));
  EXPECT_EQ(q.level, 2);
  // An RTT of zero never counts as good, so the level stays put.
  autoQuality no_rtt;
  for (int i = 0; i < 20; ++i) no_rtt.observe(Sample(0, 0, 0, 1));
  EXPECT_EQ(no_rtt.level, 1);
}

TEST(FlightLimitTest, Table) {
  const auto now = base::Clock::now();
  Options light = DefaultOptions();
  auto fps = [](int64_t f) {
    Options o = DefaultOptions();
    o.FPS = f;
    return o;
  };
  Options direct = DefaultOptions();
  direct.Compression = "direct";
  // At 20 FPS a period is 50 ms, so 10 ms rounds up to one period and gives 2. The 100 ms row is
  // cut to 80 ms: three periods at 30 FPS, plus one. The last six rows fall back to 2.
  struct Case {
    Options o;
    Duration rtt;
    ReceiverReport r;
    base::TimePoint updated;
    int want;
  } cases[] = {
      {light, 50ms, {0, 10}, now, 3},      {light, 100ms, {0, 10}, now, 4},
      {fps(120), 80ms, {0, 10}, now, 8},   {fps(20), 10ms, {0, 10}, now, 2},
      {light, 50ms, {0, 10}, now - 3s, 2}, {light, 50ms, {2, 10}, now, 2},
      {light, 50ms, {0, 25}, now, 2},      {light, 50ms, {0, 10}, base::TimePoint{}, 2},
      {light, 0ms, {0, 10}, now, 2},       {direct, 80ms, {0, 10}, now, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flightLimit(c.o, c.rtt, c.r, c.updated, now), c.want)
        << c.o.FPS << " " << std::chrono::duration_cast<std::chrono::milliseconds>(c.rtt).count();
  }
}

// The period is cut to whole nanoseconds, hence the loose tolerance in the comparisons.
double Rate(Duration period) { return 1e9 / std::chrono::nanoseconds(period).count(); }

TEST(ReceiverPacerTest, BacksOffAndRecovers) {
  receiverPacer p;
  auto now = base::Clock::now();
  EXPECT_NEAR(Rate(p.period(60, {}, {}, now)), 60, 1e-3);
  double want = 60;
  // Ten cuts bring 60 down to about 20.9, and the eleventh reaches the floor.
  for (int i = 0; i < 20; ++i) {
    now += 10ms;
    want = std::max(want * 0.9, 20.0);
    EXPECT_NEAR(Rate(p.period(60, {0, 60}, now, now)), want, 1e-3);
  }
  EXPECT_NEAR(p.rate, 20, 1e-9);
  auto seen = now;
  now += 10ms;
  EXPECT_NEAR(Rate(p.period(60, {0, 60}, seen, now)), 20, 1e-3);  // the same report again
  // Good reports raise the rate at most once a second, never past the target.
  for (int i = 0; i < 40; ++i) {
    now += 500ms;
    // Forty half-second steps leave room for twenty raises, and fourteen are enough to climb from
    // 20 to 60.
    double before = p.rate;
    p.period(60, {0, 5}, now, now);
    EXPECT_LE(p.rate, 60);
    if (p.rate != before) {
      EXPECT_NEAR(p.rate, std::min(std::max(before + 2, before * 1.08), 60.0), 1e-9);
    }
  }
  EXPECT_NEAR(p.rate, 60, 1e-9);
  // Lowered by hand so that the reset to the target shows. The delay of 60 would lower the rate
  // further if the report were still fresh.
  p.rate = 30;
  now += 10ms;
  EXPECT_NEAR(Rate(p.period(60, {0, 60}, now - 3001ms, now)), 60, 1e-3);  // stale report
  EXPECT_NEAR(Rate(p.period(30, {0, 5}, now, now)), 30, 1e-3);            // new target
}

TEST(RequestEpochTest, Table) {
  requestEpochState e;
  EXPECT_EQ(e.request(), 1u);
  EXPECT_EQ(e.request(), 2u);
  EXPECT_FALSE(e.complete(1));
  EXPECT_TRUE(e.complete(2));
  e.retain(2);
  EXPECT_EQ(e.ensurePending(), 2u);
  EXPECT_TRUE(e.complete(2));
  // Epoch 2 is the newest, so 1 is not reopened and ensurePending has to start 3.
  e.retain(1);
  EXPECT_EQ(e.ensurePending(), 3u);
  EXPECT_FALSE(e.complete(0));

  requestEpochState a;
  Options light = DefaultOptions();
  EXPECT_EQ(a.attempt(light, 64, 48), std::make_pair(uint64_t{1}, true));
  EXPECT_EQ(a.attempt(light, 64, 48), std::make_pair(uint64_t{1}, true));
  EXPECT_TRUE(a.complete(1));
  EXPECT_EQ(a.attempt(light, 64, 48), std::make_pair(uint64_t{0}, false));
  // A changed width alone makes a new profile and opens epoch 2.
  EXPECT_EQ(a.attempt(light, 66, 48), std::make_pair(uint64_t{2}, true));

  requestEpochState d;
  Options direct = DefaultOptions();
  direct.Compression = "direct";
  EXPECT_EQ(d.attempt(direct, 64, 48), std::make_pair(uint64_t{0}, false));
}

}  // namespace
}  // namespace kestry::screenvideo
