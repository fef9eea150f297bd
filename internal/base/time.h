// Duration and timestamp texts, and injectable clocks.
//
// Durations are written and read in the h/m/s form used on kestry's command
// lines and in its JSON ("10m0s", "1h2m3.5s", "1.5s", "500ms", "0s").
// Timestamps are RFC 3339 in UTC.
#ifndef KESTRY_INTERNAL_BASE_TIME_H_
#define KESTRY_INTERNAL_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kestry::base {

// "DURATION_INVALID": a duration text that does not parse or overflows.
inline const Error ErrDuration = Error::New("DURATION_INVALID");
// "TIMESTAMP_INVALID": not a strict RFC 3339 timestamp, or out of range.
inline const Error ErrTimestamp = Error::New("TIMESTAMP_INVALID");

// Clocks handed to code that measures time, so tests can drive it.
using SteadyNowFunc = std::function<std::chrono::steady_clock::time_point()>;
using WallNowFunc = std::function<std::chrono::system_clock::time_point()>;
SteadyNowFunc SteadyNow();  // std::chrono::steady_clock::now
WallNowFunc WallNow();      // std::chrono::system_clock::now

// Nanoseconds since the Unix epoch; whole seconds rounded down (towards
// the past for times before 1970); and back.
int64_t UnixNanos(std::chrono::system_clock::time_point t);
int64_t UnixSeconds(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromUnixNanos(int64_t ns);

// Hours, minutes and seconds with the fraction of a second trimmed of
// trailing zeros ("1h2m3.5s", "10m0s", "1m0.001s"); durations under one
// second in the largest of ms, µs (U+00B5) and ns that keeps the integer
// part non-zero ("1.5ms", "20µs", "7ns"); zero is "0s"; negative durations
// start with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// A sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s", "m", "h"), after an
// optional sign: "300ms", "-1.5h", "2h45m". "0" alone is zero. Empty texts,
// missing or unknown units, white space and values beyond the range of
// nanoseconds give ErrDuration.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "2006-01-02T15:04:05Z": whole seconds (the fraction is dropped), UTC.
std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t);
// "2006-01-02T15:04:05.123Z": nanoseconds with trailing zeros trimmed, and
// no fraction at all when it is zero.
std::string FormatRFC3339NanoUTC(std::chrono::system_clock::time_point t);

// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9
// digits, then "Z" or "+HH:MM" / "-HH:MM". Upper-case "T" and "Z" only, no
// leap second, calendar-checked dates, and nothing before or after. Times
// outside what system_clock's nanoseconds can hold (about 1678 to 2262)
// give ErrTimestamp.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// An RFC 3339 instant as whole Unix seconds (rounded down) and the
// nanoseconds past them, for texts written by other devices: years 0000 to
// 9999 all fit, and a fraction may have more than nine digits (those past
// the ninth are dropped). Otherwise as strict as ParseRFC3339; ErrTimestamp.
struct RFC3339Instant {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;  // 0 .. 999999999
};
Result<RFC3339Instant> ParseRFC3339Instant(std::string_view text);

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_TIME_H_
