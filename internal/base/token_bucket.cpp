/*
 * Limits a rate with a token count that is refilled lazily: no timer runs, and each call that
 * needs the count first credits the time since last_. Allow and Reserve then take from it, and
 * Wait builds on Reserve, the sleep function and Return. The count and last_ change together under
 * mu_, which is not held while Wait sleeps.
 */
#include "internal/base/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace kestry::base {

// NaN and negative rates become 0, negative bursts 0. Members initialise in declaration order, so
// burst_ is set before tokens_ and now_ before last_ calls it.
TokenBucket::TokenBucket(double rate, int64_t burst, SteadyNowFunc now, SleepFunc sleep)
    : rate_(std::isnan(rate) || rate < 0 ? 0 : rate),
      burst_(std::max<int64_t>(burst, 0)),
      now_(now ? std::move(now) : SteadyNow()),
      sleep_(sleep ? std::move(sleep)
                   : SleepFunc([](const Context& ctx, std::chrono::nanoseconds d) {
                       return SleepFor(ctx, d);
                     })),
      tokens_(static_cast<double>(burst_)),
      last_(now_()) {}

void TokenBucket::AdvanceLocked(TimePoint now) {
  // A clock that steps back (only an injected one can) refills nothing.
  if (now <= last_) return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
  last_ = now;
}

bool TokenBucket::Allow(int64_t n) {
  if (n <= 0 || std::isinf(rate_)) return true;
  if (n > burst_) return false;
  // Read outside the lock, so another thread may already have stored a later time; AdvanceLocked
  // then ignores this one.
  const TimePoint now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  AdvanceLocked(now);
  if (tokens_ < static_cast<double>(n)) return false;
  tokens_ -= static_cast<double>(n);
  return true;
}

namespace {
// Caps waits before the cast to int64_t, which is undefined for doubles out of range.
constexpr double kMaxNs = 9.2e18;  // below INT64_MAX
}  // namespace

Result<std::chrono::nanoseconds> TokenBucket::Reserve(int64_t n) {
  if (n <= 0 || std::isinf(rate_)) return std::chrono::nanoseconds(0);
  if (n > burst_) return ErrBurstExceeded;
  const TimePoint now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  AdvanceLocked(now);
  const double after = tokens_ - static_cast<double>(n);
  if (after >= 0) {
    tokens_ = after;
    return std::chrono::nanoseconds(0);
  }
  // Checked before tokens_ is written, so the refusal takes nothing and the division below never
  // sees 0.
  if (rate_ == 0) return ErrRateZero;
  tokens_ = after;
  // Rounded up, so the tokens are really there when the wait is over.
  const double wait_ns = std::ceil(-after / rate_ * 1e9);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(wait_ns, kMaxNs)));
}

void TokenBucket::Return(int64_t n) {
  if (n <= 0 || std::isinf(rate_)) return;
  const TimePoint now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  AdvanceLocked(now);
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + static_cast<double>(n));
}

Error TokenBucket::Wait(const Context& ctx, int64_t n) {
  if (ctx.IsDone()) return ctx.Err();
  KESTRY_ASSIGN_OR_RETURN(std::chrono::nanoseconds delay, Reserve(n));
  if (delay.count() == 0) return Error();
  Error err = sleep_(ctx, delay);
  if (err) {
    // The time slept has already been credited by the clock; this undoes only the reservation.
    Return(n);
    return err;
  }
  return Error();
}

std::chrono::nanoseconds TokenBucket::RefillTime(int64_t n) const {
  if (n <= 0 || std::isinf(rate_)) return std::chrono::nanoseconds(0);
  if (rate_ == 0) return std::chrono::nanoseconds::max();
  const double ns = std::ceil(static_cast<double>(n) / rate_ * 1e9);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(ns, kMaxNs)));
}

double TokenBucket::Tokens() {
  const TimePoint now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  AdvanceLocked(now);
  return tokens_;
}

}  // namespace kestry::base
