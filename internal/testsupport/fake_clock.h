// A manual clock for code that takes an injectable "now": it moves only when
// a test advances it, so time-window behaviour is tested without sleeping.
#ifndef KESTRY_INTERNAL_TESTSUPPORT_FAKE_CLOCK_H_
#define KESTRY_INTERNAL_TESTSUPPORT_FAKE_CLOCK_H_

#include <functional>
#include <mutex>

#include "internal/base/sync.h"

namespace kestry::testsupport {

class FakeClock {
 public:
  // Starts at the real steady-clock time, so it compares sensibly with
  // deadlines computed from it.
  FakeClock() : now_(base::Clock::now()) {}

  base::TimePoint Now() const {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Advance(base::Clock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  // A "now" function bound to this clock, which must outlive its users.
  std::function<base::TimePoint()> Func() const {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  base::TimePoint now_;
};

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_FAKE_CLOCK_H_
