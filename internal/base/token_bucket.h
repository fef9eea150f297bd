// A token-bucket rate limiter.
//
// The bucket holds up to `burst` tokens and refills at `rate` tokens per
// second; it starts full. Allow takes tokens only if they are there now;
// Reserve takes them anyway (the count may go negative) and says how long
// the caller must wait before acting; Wait reserves and then sleeps.
//
//   TokenBucket limiter(100, 10);            // 100/s, bursts of 10
//   if (!limiter.Allow()) return ErrBusy;
//   KESTRY_RETURN_IF_ERROR(limiter.Wait(*ctx, frame_cost));
#ifndef KESTRY_INTERNAL_BASE_TOKEN_BUCKET_H_
#define KESTRY_INTERNAL_BASE_TOKEN_BUCKET_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace kestry::base {

// "TOKEN_BUCKET_BURST_EXCEEDED": more tokens asked for than the bucket holds.
inline const Error ErrBurstExceeded = Error::New("TOKEN_BUCKET_BURST_EXCEEDED");
// "TOKEN_BUCKET_RATE_ZERO": the tokens are not there and the bucket never
// refills (rate 0).
inline const Error ErrRateZero = Error::New("TOKEN_BUCKET_RATE_ZERO");

class TokenBucket {
 public:
  // Sleeps for the duration unless the context ends first (then returns its
  // error). The default is SleepFor.
  using SleepFunc = std::function<Error(const Context&, std::chrono::nanoseconds)>;

  // `rate` tokens per second (0 or more; +infinity lets everything through
  // at once, burst ignored) and `burst` the capacity. `now` and `sleep`
  // replace the steady clock and SleepFor, so tests can drive time.
  TokenBucket(double rate, int64_t burst, SteadyNowFunc now = nullptr, SleepFunc sleep = nullptr);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes n tokens if they are all there now; otherwise takes none.
  bool Allow(int64_t n = 1);

  // Takes n tokens now, going into debt if needed, and returns how long
  // until the debt is paid (zero when the tokens were there).
  // ErrBurstExceeded when n > burst and ErrRateZero when the tokens are
  // missing and never come; nothing is taken then.
  Result<std::chrono::nanoseconds> Reserve(int64_t n = 1);

  // Gives back tokens taken by Reserve that will not be used (the bucket
  // does not grow past its burst).
  void Return(int64_t n);

  // Reserve, then sleep out the delay. Returns the context's error when it
  // has ended or ends while waiting; the reserved tokens are given back
  // then. The reservation errors of Reserve are returned as they are.
  Error Wait(const Context& ctx, int64_t n = 1);

  // Tokens available now (negative while reservations are outstanding).
  double Tokens();

  // How long the bucket takes to refill n tokens (rounded up; zero for
  // n <= 0 or an infinite rate, nanoseconds::max() at rate 0). A caller
  // that waits out a debt can wait this much longer so that the next n
  // tokens are there at once: one wake-up for several reservations.
  std::chrono::nanoseconds RefillTime(int64_t n) const;

  double rate() const { return rate_; }
  int64_t burst() const { return burst_; }

 private:
  void AdvanceLocked(TimePoint now);

  const double rate_;
  const int64_t burst_;
  const SteadyNowFunc now_;
  const SleepFunc sleep_;
  std::mutex mu_;
  double tokens_;   // guarded by mu_
  TimePoint last_;  // guarded by mu_; when tokens_ was last brought up to date
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_TOKEN_BUCKET_H_
