/*
 * Checks duration and timestamp texts against tables of inputs and expected values, with most
 * weight on the edges: unit changes, both ends of the 64-bit nanosecond range, times before 1970
 * and malformed text. Formatting and parsing are tested apart and then chained in round trips, so
 * a loss on either side shows up. Rejected texts must also carry the matching error, not merely
 * fail. The last tests cover rounding to whole seconds and the default clocks.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kestry::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// The two ends are not symmetric: the magnitude of kMin is one more than that of kMax, so each
// needs its own row in the tables.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(DurationTest, Format) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // Rows sit on both sides of each change of unit: 999 ns stays in ns, 1000 ns becomes 1µs, and
  // 999999999 ns is still ms because it is just short of a second. The micro sign is spelled as
  // its UTF-8 bytes; the escape ends at the "s", which is not a hex digit.
  const Case kCases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\xc2\xb5s"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(20), "20\xc2\xb5s"},
      {milliseconds(1), "1ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(500), "500ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(59), "59s"},
      {minutes(1), "1m0s"},
      {minutes(10), "10m0s"},
      {milliseconds(60001), "1m0.001s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(100), "100h0m0s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(1), "-1ns"},
      {-minutes(10), "-10m0s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
  }
}

TEST(DurationTest, ParseAccepts) {
  struct Case {
    const char* text;
    nanoseconds d;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if whole numbers
  // ever pass through one. The row of nineteen threes relies on the double product rounding up to
  // 20 minutes; exact truncation would give a nanosecond less. The last two rows have more
  // fraction digits than are kept, and the surplus must be dropped without an error.
  const Case kCases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"-5s", -seconds(5)},
      {"+5s", seconds(5)},
      {"1.5s", milliseconds(1500)},
      {"1.s", seconds(1)},
      {".5s", milliseconds(500)},
      {"1.0s", seconds(1)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xc2\xb5s", microseconds(12)},  // U+00B5
      {"12\xce\xbcs", microseconds(12)},  // U+03BC
      {"13ms", milliseconds(13)},
      {"14s", seconds(14)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"10m0s", minutes(10)},
      {"3h30m", hours(3) + minutes(30)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", nanoseconds(52763797000)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const Case& c : kCases) {
    auto got = ParseDuration(c.text);
    // Stops the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got->count(), c.d.count()) << c.text;
  }
}

TEST(DurationTest, ParseRejects) {
  // The texts fail at different steps. "1 s" and "1s-1s" yield the unknown units " s" and "s-",
  // since a unit runs up to the next digit or point, and "1.5.s" has no unit at all before its
  // second point. "9223372036854775807ns1ns" adds up to 2^63, which passes the check inside the
  // loop and is refused only by the final one for positive values.
  const char* kCases[] = {
      "",
      "-",
      "+",
      "3",
      "-3",
      "s",
      ".",
      ".s",
      "-.s",
      "+.s",
      "1d",
      "1S",
      "1sec",
      "1 s",
      " 1s",
      "1s ",
      "1s\n",
      "1.5.s",
      "1s-1s",
      "--1s",
      "\xc2\xb5s",
      "9223372036854775808ns",
      "9223372036854775807ns1ns",
      "-9223372036854775809ns",
      "3000000h",
      "9223372036854775.808us",
      "9223372036854ms775us808ns",
      "99999999999999999999s",
  };
  for (const char* text : kCases) {
    auto got = ParseDuration(text);
    EXPECT_FALSE(got.ok()) << text;
    // EXPECT_FALSE lets the test go on, so this guard keeps error() from being asked of a result
    // that succeeded.
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), ErrDuration));
    }
  }
}

TEST(DurationTest, FormatThenParseRoundTrips) {
  // Formatting drops no nanosecond, so each value must come back exactly. 86399999999999 fills
  // every field, as "23h59m59.999999999s", and kMin needs the sign handled apart from the
  // magnitude.
  const int64_t kValues[] = {0,         1,          999,           1000,           123456,
                             999999999, 1000000000, 3600000000000, 86399999999999, -123456789,
                             kMax,      kMin};
  for (int64_t v : kValues) {
    auto back = ParseDuration(FormatDuration(nanoseconds(v)));
    ASSERT_TRUE(back.ok()) << v;
    EXPECT_EQ(back->count(), v);
  }
}

// Builds the time point without FromUnixNanos, so the timestamp tests do not lean on that
// function.
system_clock::time_point At(int64_t unix_nanos) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(unix_nanos)));
}

TEST(Rfc3339Test, Format) {
  struct Case {
    int64_t unix_nanos;
    const char* whole;
    const char* nano;
  };
  // Each instant is printed both ways. For -1 the whole-second form must read 23:59:59 of the day
  // before, since the fraction is dropped after rounding into the past, and -86400000000000 is
  // exactly midnight, so it must not slip back another day.
  const Case kCases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1136214245000000000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {1136214245123000000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123Z"},
      {1136214245000000001, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000000001Z"},
      {951782400000000000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {-86400000000000, "1969-12-31T00:00:00Z", "1969-12-31T00:00:00Z"},
      {4102444799999999999, "2099-12-31T23:59:59Z", "2099-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatRFC3339UTC(At(c.unix_nanos)), c.whole) << c.unix_nanos;
    EXPECT_EQ(FormatRFC3339NanoUTC(At(c.unix_nanos)), c.nano) << c.unix_nanos;
  }
}

TEST(Rfc3339Test, ParseAccepts) {
  struct Case {
    const char* text;
    int64_t unix_nanos;
  };
  // The offset rows all name the same instant: 00:34:05 on 3 January at +09:30 is 15:04:05 UTC on
  // the 2nd. The last two rows are the ends of the range, and the 1677 one parses only because a
  // second is borrowed before multiplying.
  const Case kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2006-01-02T15:04:05Z", 1136214245000000000},
      {"2006-01-02T15:04:05.123Z", 1136214245123000000},
      {"2006-01-02T15:04:05.000000001Z", 1136214245000000001},
      {"2006-01-02T08:04:05-07:00", 1136214245000000000},
      {"2006-01-03T00:34:05+09:30", 1136214245000000000},
      {"2006-01-02T15:04:05+00:00", 1136214245000000000},
      {"2006-01-02T15:04:05-00:00", 1136214245000000000},
      {"2000-02-29T00:00:00Z", 951782400000000000},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"1677-09-21T00:12:43.145224192Z", kMin},
  };
  for (const Case& c : kCases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(got->time_since_epoch()).count(),
              c.unix_nanos)
        << c.text;
  }
}

TEST(Rfc3339Test, ParseRejects) {
  // Most rows break the grammar or the calendar in one place. The final three are well-formed
  // dates that fail only because their nanosecond count does not fit in 64 bits.
  const char* kCases[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",              // no zone
      "2006-01-02t15:04:05Z",             // lower-case t
      "2006-01-02T15:04:05z",             // lower-case z
      "2006-01-02 15:04:05Z",             // blank for T
      "2006-01-02T15:04:05.Z",            // empty fraction
      "2006-01-02T15:04:05.1234567890Z",  // ten fraction digits
      "2006-01-02T15:04:05,5Z",           // comma fraction
      "2006-1-02T15:04:05Z",              // short month
      "06-01-02T15:04:05Z",               // short year
      "2006-13-02T15:04:05Z",
      "2006-00-02T15:04:05Z",
      "2006-01-00T15:04:05Z",
      "2006-01-32T15:04:05Z",
      "2006-02-29T15:04:05Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // not a leap year
      "2006-04-31T15:04:05Z",
      "2006-01-02T24:00:00Z",
      "2006-01-02T15:60:05Z",
      "2006-01-02T15:04:60Z",  // leap second
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05+07:60",
      "2006-01-02T15:04:05+0700",
      "2006-01-02T15:04:05+07",
      "2006-01-02T15:04:05Z ",
      " 2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05ZZ",
      "+2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05.5+07:00x",
      "1677-01-01T00:00:00Z",  // before the nanosecond range
      "2263-01-01T00:00:00Z",  // after it
      "9999-12-31T23:59:59Z",
  };
  for (const char* text : kCases) {
    auto got = ParseRFC3339(text);
    EXPECT_FALSE(got.ok()) << text;
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), ErrTimestamp));
    }
  }
}

TEST(Rfc3339Test, NanoFormatRoundTrips) {
  // The braces around each value give the list one element type, which the loop needs to deduce
  // it. The last value is the start of 1900, a whole second far below zero.
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1700000000123456789},
                    int64_t{-2208988800000000000}}) {
    auto back = ParseRFC3339(FormatRFC3339NanoUTC(At(v)));
    ASSERT_TRUE(back.ok()) << v;
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(back->time_since_epoch()).count(), v);
  }
}

TEST(Rfc3339Test, InstantCoversEveryFourDigitYear) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  };
  // The seconds column reaches years that a nanosecond count cannot hold. In the 1969 row the
  // fraction counts forward from the second below, hence -1 with 500000000. The 13-digit fraction,
  // refused by ParseRFC3339, is cut to nine digits here, not rounded.
  const Case kCases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-03-01T09:30:05.12Z", 1772357405, 120000000},
      {"2026-03-01T11:30:05+02:00", 1772357405, 0},
      {"2026-03-01T04:00:05.000000001-05:30", 1772357405, 1},
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      // Other devices may write more digits than a nanosecond holds.
      {"2006-01-02T15:04:05.1234567890123Z", 1136214245, 123456789},
  };
  for (const Case& c : kCases) {
    auto got = ParseRFC3339Instant(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got->unix_seconds, c.seconds) << c.text;
    EXPECT_EQ(got->nanos, c.nanos) << c.text;
  }
  // Only the fraction length is relaxed, so other faults still fail. "10000-01-01" has 1000 read
  // as its year and then a 0 where the dash belongs.
  for (const char* bad :
       {"", "2023-02-29T00:00:00Z", "2026-03-01T09:30:05", "2026-03-01T09:30:05.Z",
        "2026-03-01T09:30:60Z", "2026-03-01T09:30:05+0200", "-001-01-01T00:00:00Z",
        "10000-01-01T00:00:00Z"}) {
    auto got = ParseRFC3339Instant(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(Is(got.error(), ErrTimestamp)) << bad;
  }
}

// -1 ns belongs to second -1, while exactly -1000000000 ns must stay at -1 and not drop to -2.
// Above zero the remainder is simply cut, so 1999999999 gives 1.
TEST(UnixTimeTest, SecondsRoundTowardsThePast) {
  EXPECT_EQ(UnixNanos(FromUnixNanos(-1)), -1);
  EXPECT_EQ(UnixSeconds(FromUnixNanos(-1)), -1);
  EXPECT_EQ(UnixSeconds(FromUnixNanos(-1000000000)), -1);
  EXPECT_EQ(UnixSeconds(FromUnixNanos(1999999999)), 1);
  EXPECT_EQ(UnixSeconds(FromUnixNanos(0)), 0);
}

TEST(ClockTest, DefaultClocksTick) {
  auto steady = SteadyNow();
  auto wall = WallNow();
  auto a = steady();
  // Two readings may be equal when the clock has not ticked between them, so the test allows that
  // and only rules out going backwards.
  EXPECT_LE(a, steady());
  // Later than 2020-01-01 on any machine that runs these tests.
  EXPECT_GT(wall(), At(1577836800000000000));
}

}  // namespace
}  // namespace kestry::base
