/*
 * Runs the duration and RFC 3339 conversions over tables that hold accepted and refused texts side
 * by side. Values one nanosecond apart at the signed 64-bit limits check overflow, and instants
 * just before 1970 check rounding down. A final round trip ties the formatter to the parser.
 */
#include "internal/chat/time_text.h"

#include <gtest/gtest.h>

namespace kestry::chat {
namespace {

constexpr int64_t kSecond = 1000000000;

TEST(Duration, Texts) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The 2562047h rows sit on the limits: a fraction ending in 807 is INT64_MAX, and one ending in
  // 808 fits only with a minus sign. The two byte sequences before "s" are the micro sign and the
  // Greek mu.
  const Case cases[] = {
      {"0", 0},
      {"1m", 60 * kSecond},
      {"60s", 60 * kSecond},
      {"1h30m", 5400 * kSecond},
      {"87600h", int64_t{87600} * 3600 * kSecond},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"5.s", 5 * kSecond},
      {"+2ms", 2000000},
      {"-10m", -600 * kSecond},
      {"3us", 3000},
      {"3\xC2\xB5s", 3000},
      {"3\xCE\xBCs", 3000},
      {"7ns", 7},
      {"1h1m1s1ms1us1ns", 3661001001001},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"2562047h47m16.854775808s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"1d", std::nullopt},
      {"1 m", std::nullopt},
      {" 1m", std::nullopt},
      {".s", std::nullopt},
      {"-", std::nullopt},
      {"1m ", std::nullopt},
      {"1M", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.want);
  }
}

TEST(RFC3339, ParseTexts) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
    int32_t nanos;
  };
  // The accepted 2026 rows name one second in three zones: 11:30:05 less 2 hours and 04:00:05 plus
  // 5:30 are both 09:30:05 UTC. 2024 and 2023 show 29 February in and out of a leap year.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2026-03-01T09:30:05.12Z", true, 1772357405, 120000000},
      {"2026-03-01T11:30:05+02:00", true, 1772357405, 0},
      {"2026-03-01T04:00:05.000000001-05:30", true, 1772357405, 1},
      {"2024-02-29T00:00:00Z", true, 1709164800, 0},
      {"1969-12-31T23:59:59Z", true, -1, 0},
      {"2023-02-29T00:00:00Z", false, 0, 0},
      {"2026-13-01T00:00:00Z", false, 0, 0},
      {"2026-03-01T24:00:00Z", false, 0, 0},
      {"2026-03-01T09:30:60Z", false, 0, 0},
      {"2026-03-01 09:30:05Z", false, 0, 0},
      {"2026-03-01T09:30:05", false, 0, 0},
      {"2026-03-01T09:30:05.Z", false, 0, 0},
      {"2026-03-01T09:30:05+0200", false, 0, 0},
      {"2026-03-01T09:30:05Zjunk", false, 0, 0},
      {"26-03-01T09:30:05Z", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<RFC3339Time> t = ParseRFC3339(c.text);
    // Ends the test on a mismatch, so t is not dereferenced when it is empty.
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(t->unix_seconds, c.seconds);
      EXPECT_EQ(t->nanos, c.nanos);
    }
  }
}

TEST(RFC3339, FormatDropsTrailingZeros) {
  // 2026-03-01T09:30:05Z, the same second as in the parse table.
  const int64_t base = int64_t{1772357405} * kSecond;
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(base + 120000000)), "2026-03-01T09:30:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(base)), "2026-03-01T09:30:05Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(base + 1)), "2026-03-01T09:30:05.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(-1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(UnixSeconds(FromUnixNanos(-1)), -1);
  // What is written reads back to the same instant.
  std::optional<RFC3339Time> t = ParseRFC3339(FormatRFC3339Nano(FromUnixNanos(base + 7)));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->unix_seconds * kSecond + t->nanos, base + 7);
}

}  // namespace
}  // namespace kestry::chat
