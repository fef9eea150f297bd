/*
 * Turns durations and instants into text and back, counting in nanoseconds held in 64 bits.
 * Duration formatting builds its string from the right, putting each number and unit in front of
 * what is already there, while parsing eats its text from the left, adds up number and unit pairs
 * as unsigned magnitudes and applies the sign last. Instants are split into UTC calendar fields
 * before printing. Both timestamp readers share ParseInstant, and only ParseRFC3339 goes on to
 * pack the result into one nanosecond count, a step that can overflow.
 */
#include "internal/base/time.h"

#include <cstdint>
#include <limits>

namespace kestry::base {

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// One more than INT64_MAX, so a magnitude equal to it is valid only with a minus sign.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Writes v / 10^prec as ".ddd" with trailing zeros dropped (nothing when
// the fraction is zero) in front of `tail`; returns v / 10^prec.
uint64_t PrependFraction(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  // Digits come off the low end, so zeros are skipped until the first non-zero digit is seen. With
  // v = 1500 and prec = 3 the two zeros go, the 5 is kept, ".5" is put before the tail and 1 is
  // returned.
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (printed) tail.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& tail, uint64_t v) { tail.insert(0, std::to_string(v)); }

}  // namespace

int64_t UnixNanos(system_clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Division truncates towards zero, so a negative remainder means the quotient is one too high. For
// -1 ns the quotient is 0 and becomes -1; for exactly -1000000000 ns the remainder is 0 and -1
// stands.
int64_t UnixSeconds(system_clock::time_point t) {
  const int64_t ns = UnixNanos(t);
  int64_t q = ns / 1000000000;
  if (ns % 1000000000 < 0) --q;
  return q;
}

// If the clock's tick is coarser than a nanosecond, the cast drops what does not fit a tick.
system_clock::time_point FromUnixNanos(int64_t ns) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
}

// The returned function reads the clock at each call, not once when it is made.
SteadyNowFunc SteadyNow() {
  return [] { return std::chrono::steady_clock::now(); };
}
WallNowFunc WallNow() {
  return [] { return system_clock::now(); };
}

std::string FormatDuration(nanoseconds d) {
  const int64_t n = d.count();
  const bool negative = n < 0;
  // Magnitude in unsigned arithmetic, so INT64_MIN works too.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below a second one unit serves, and prec is the number of decimal places between it and a
  // nanosecond: 1500000 ns has prec 6 and gives "1.5ms".
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    if (u < kMicrosecond) {
      out = "ns";
      prec = 0;
    } else if (u < kMillisecond) {
      out = "\xc2\xb5s";  // µs
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    // Seconds are printed even when zero, which is why ten minutes reads "10m0s".
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      // The letter goes in before its number because the text grows leftwards.
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

Result<nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too; other numbers need a unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return ErrDuration;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return ErrDuration;
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checked before multiplying: v is then at most 922337203685477580, so ten times it plus a
      // digit still fits in 64 unsigned bits and the check below sees the true value.
      if (v > kMaxMagnitude / 10) return ErrDuration;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return ErrDuration;
    }
    const bool have_int = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what 63 bits hold are dropped, not refused.
    uint64_t frac = 0;
    double scale = 1;
    bool have_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t k = 0;
      for (; k < s.size() && is_digit(s[k]); ++k) {
        // Surplus digits are still stepped over, so that the unit is looked for after the last of
        // them.
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = frac * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = y;
        // Grows only with digits that were kept, so frac / scale stays the written fraction: ".50"
        // gives 50 / 100.
        scale *= 10;
      }
      have_frac = k > 0;
      s.remove_prefix(k);
    }
    if (!have_int && !have_frac) return ErrDuration;  // ".s", "-.h"
    // Unit: everything up to the next number.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    if (u == 0) return ErrDuration;
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = kNanosecond;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      unit = kMicrosecond;
    } else if (unit_text == "ms") {
      unit = kMillisecond;
    } else if (unit_text == "s") {
      unit = kSecond;
    } else if (unit_text == "m") {
      unit = kMinute;
    } else if (unit_text == "h") {
      unit = kHour;
    } else {
      return ErrDuration;
    }
    // Dividing the limit avoids a product that wraps. For hours the quotient is 2562047, so
    // "3000000h" is refused here.
    if (v > kMaxMagnitude / unit) return ErrDuration;
    v *= unit;
    // For "1.5s", v is already 1000000000, and 5 * (1000000000 / 10) adds 500000000. Anything
    // below a nanosecond is cut off by the cast.
    if (frac > 0) {
      // A double is exact enough here: frac/scale < 1 and the largest unit
      // is an hour (3.6e12 ns).
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return ErrDuration;
    }
    total += v;
    if (total > kMaxMagnitude) return ErrDuration;
  }
  if (negative) {
    // This magnitude has no positive int64_t counterpart to negate, so the minimum is returned
    // directly.
    if (total == kMaxMagnitude) return nanoseconds(std::numeric_limits<int64_t>::min());
    return nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return ErrDuration;
  return nanoseconds(static_cast<int64_t>(total));
}

// ---- RFC 3339 ----

namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0 .. 999999999
};

// Flooring to the day, rather than truncating, puts a time before 1970 in its own day: -1 ns falls
// on 1969-12-31 with 86399.999999999 s gone, not on 1970-01-01 with a negative time of day.
Civil ToCivil(system_clock::time_point t) {
  using namespace std::chrono;
  const nanoseconds since = duration_cast<nanoseconds>(t.time_since_epoch());
  const sys_days day = floor<days>(sys_time<nanoseconds>(since));
  const nanoseconds in_day = since - duration_cast<nanoseconds>(day.time_since_epoch());
  const year_month_day ymd(day);
  const int64_t secs = duration_cast<seconds>(in_day).count();
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  c.nanos = (in_day - seconds(secs)).count();
  return c;
}

// The minus sign goes before the zeros and does not count towards the width; a longer number is
// not cut.
void AppendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

std::string FormatCivil(const Civil& c, bool with_nanos) {
  std::string out;
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
  // Padding to nine places first keeps the leading zeros, so 1 ns prints as ".000000001" and
  // 123000000 as ".123". The non-zero test also guarantees that the trimming loop meets a digit to
  // stop at.
  if (with_nanos && c.nanos != 0) {
    std::string frac;
    AppendPadded(frac, c.nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out.push_back('Z');
  return out;
}

// Reads exactly `n` digits at s[*pos].
bool Digits(std::string_view s, size_t* pos, size_t n, int* out) {
  // On failure neither *pos nor *out is changed. Signs and blanks are not digits, so they fail
  // here.
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool Expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

std::string FormatRFC3339UTC(system_clock::time_point t) {
  return FormatCivil(ToCivil(t), /*with_nanos=*/false);
}

std::string FormatRFC3339NanoUTC(system_clock::time_point t) {
  return FormatCivil(ToCivil(t), /*with_nanos=*/true);
}

namespace {

// The one RFC 3339 reader; `any_fraction` lets a fraction run past nine
// digits, the extra digits dropped.
Result<RFC3339Instant> ParseInstant(std::string_view s, bool any_fraction) {
  using namespace std::chrono;
  size_t p = 0;
  int year, month, day, hour, minute, second;
  // The checks run left to right and stop at the first mismatch, each starting where the one
  // before left p.
  if (!Digits(s, &p, 4, &year) || !Expect(s, &p, '-') || !Digits(s, &p, 2, &month) ||
      !Expect(s, &p, '-') || !Digits(s, &p, 2, &day) || !Expect(s, &p, 'T') ||
      !Digits(s, &p, 2, &hour) || !Expect(s, &p, ':') || !Digits(s, &p, 2, &minute) ||
      !Expect(s, &p, ':') || !Digits(s, &p, 2, &second)) {
    return ErrTimestamp;
  }
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (++n > 9) {
        if (!any_fraction) return ErrTimestamp;
      } else {
        nanos = nanos * 10 + (s[p] - '0');
      }
      ++p;
    }
    if (n == 0) return ErrTimestamp;
    // Scales a short fraction to nanoseconds: ".5" leaves nanos = 5 and n = 1, and eight more
    // steps make it 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset_minutes = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const bool minus = s[p] == '-';
    ++p;
    int oh, om;
    if (!Digits(s, &p, 2, &oh) || !Expect(s, &p, ':') || !Digits(s, &p, 2, &om) || oh > 23 ||
        om > 59) {
      return ErrTimestamp;
    }
    offset_minutes = (minus ? -1 : 1) * (oh * 60 + om);
  } else {
    return ErrTimestamp;
  }
  if (p != s.size()) return ErrTimestamp;
  if (hour > 23 || minute > 59 || second > 59) return ErrTimestamp;
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Catches what the digit counts cannot, such as month 13 or 29 February in a common year.
  if (!ymd.ok()) return ErrTimestamp;
  // Seconds since the epoch fit easily in 64 bits for years 0-9999.
  const int64_t days_since = sys_days(ymd).time_since_epoch().count();
  RFC3339Instant t;
  // Local time is ahead of UTC by the offset, so the offset is subtracted: 08:04:05-07:00 has -420
  // minutes and becomes 15:04:05 UTC. The fraction stays apart and counts forward, so half a
  // second before 1970 is -1 and 500000000.
  t.unix_seconds = days_since * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  t.nanos = static_cast<int32_t>(nanos);
  return t;
}

}  // namespace

Result<RFC3339Instant> ParseRFC3339Instant(std::string_view s) {
  return ParseInstant(s, /*any_fraction=*/true);
}

Result<system_clock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  KESTRY_ASSIGN_OR_RETURN(RFC3339Instant t, ParseInstant(s, /*any_fraction=*/false));
  // The nanosecond count may not fit. Borrow a second for negative times,
  // so the earliest representable instant does not overflow on the way.
  int64_t whole = t.unix_seconds;
  int64_t nanos = t.nanos;
  // The earliest instant arrives as -9223372037 s plus 145224192 ns, and the seconds alone would
  // overflow once multiplied. Borrowing makes it -9223372036 s and -854775808 ns, which add up to
  // exactly INT64_MIN.
  if (whole < 0 && nanos > 0) {
    whole += 1;
    nanos -= 1000000000;
  }
  int64_t total = 0;
  // Both builtins return true on overflow; the addition runs only after a multiplication that
  // fitted.
  if (__builtin_mul_overflow(whole, int64_t{1000000000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return ErrTimestamp;
  }
  const nanoseconds since(total);
  return system_clock::time_point(duration_cast<system_clock::duration>(since));
}

}  // namespace kestry::base
