// Time texts the chat records and policies carry: RFC 3339 date-times and
// duration texts ("1h30m", "87600h", ".5s").
//
// Kept inside the chat unit until the shared time helper exists; the forms
// are the ones the chat's peers write and read.
#ifndef KESTRY_INTERNAL_CHAT_TIME_TEXT_H_
#define KESTRY_INTERNAL_CHAT_TIME_TEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestry::chat {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// The wall clock, injectable where a test needs a fixed or moving time.
using Clock = std::function<TimePoint()>;

TimePoint SystemNow();

// Nanoseconds since the Unix epoch, and whole seconds rounded down.
int64_t UnixNanos(TimePoint t);
int64_t UnixSeconds(TimePoint t);
TimePoint FromUnixNanos(int64_t ns);

// UTC as RFC 3339 with up to nine fraction digits, trailing zeros of the
// fraction dropped (the point with them) and the zone "Z":
// 2026-03-01T09:30:05.12Z.
std::string FormatRFC3339Nano(TimePoint t);

// An instant read from an RFC 3339 text: whole Unix seconds (rounded down)
// and the nanoseconds past them. Years 0000 to 9999 fit, which a
// nanosecond TimePoint would not.
struct RFC3339Time {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
};

// Parses an RFC 3339 date-time with or without fractional seconds and with
// "Z" or a numeric offset ("+02:00"). Calendar fields are range-checked
// (day within its month, leap years included). nullopt when malformed.
std::optional<RFC3339Time> ParseRFC3339(std::string_view text);

// A duration text: optional sign, then elements of a decimal number (with
// optional fraction) and a unit among "ns", "us" ("µs", "μs"), "ms", "s",
// "m", "h"; "0" alone is zero. nullopt when malformed or when the total
// overflows a signed 64-bit count of nanoseconds.
std::optional<int64_t> ParseDuration(std::string_view text);

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_TIME_TEXT_H_
