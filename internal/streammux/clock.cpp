/*
 * Supplies the steady clock on the process timer and a manual clock whose timers fire only inside
 * Advance, and builds Deadline on either. Deadline gives each Set a new generation number, and a
 * callback that carries an older number does nothing. The manual clock releases its lock around a
 * callback, and Deadline calls on_expire_ without mu_, so both may be used from there.
 */
#include "internal/streammux/clock.h"

#include "internal/base/context.h"

namespace kestry::streammux {
namespace {

class SteadyClock final : public Clock {
 public:
  base::TimePoint Now() override { return base::Clock::now(); }
  uint64_t Schedule(base::TimePoint when, std::function<void()> fn) override {
    return base::Timer::Schedule(when, std::move(fn));
  }
  void Cancel(uint64_t id) override {
    if (id != 0) base::Timer::Cancel(id);
  }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock* clock = new SteadyClock();
  return *clock;
}

base::TimePoint ManualClock::Now() {
  base::MutexLock lock(mu_);
  return now_;
}

uint64_t ManualClock::Schedule(base::TimePoint when, std::function<void()> fn) {
  base::MutexLock lock(mu_);
  uint64_t id = next_id_++;
  timers_.emplace(id, Entry{when, std::move(fn)});
  cv_.notify_all();
  return id;
}

void ManualClock::Cancel(uint64_t id) {
  if (id == 0) return;
  base::MutexLock lock(mu_);
  if (timers_.erase(id) > 0) return;
  // This is a Cancel from inside a callback that Advance is running; waiting here for running_ to
  // change would wait on this same thread.
  if (runner_ == std::this_thread::get_id()) return;
  while (running_ == id) lock.Wait(cv_);
}

void ManualClock::Advance(base::Clock::duration d) {
  base::MutexLock lock(mu_);
  const base::TimePoint target = now_ + d;
  for (;;) {
    // Each pass picks the earliest due timer afresh, because a callback may schedule or cancel
    // others. The comparison is strict and the map is ordered by id, so timers due at one instant
    // fire in the order they were scheduled.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.when <= target &&
          (next == timers_.end() || it->second.when < next->second.when)) {
        next = it;
      }
    }
    if (next == timers_.end()) break;
    if (next->second.when > now_) now_ = next->second.when;
    std::function<void()> fn = std::move(next->second.fn);
    running_ = next->first;
    runner_ = std::this_thread::get_id();
    timers_.erase(next);
    lock.Unlock();
    fn();
    lock.Lock();
    running_ = 0;
    runner_ = std::thread::id();
    cv_.notify_all();
  }
  now_ = target;
}

size_t ManualClock::PendingTimers() {
  base::MutexLock lock(mu_);
  return timers_.size();
}

bool ManualClock::WaitForTimers(size_t count, base::Clock::duration after,
                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  base::MutexLock lock(mu_);
  auto armed = [&]() REQUIRES(mu_) {
    size_t n = 0;
    for (const auto& [id, e] : timers_) {
      if (e.when == now_ + after) ++n;
    }
    return n >= count;
  };
  while (!armed()) {
    if (lock.WaitUntil(cv_, deadline) == std::cv_status::timeout) return armed();
  }
  return true;
}

Deadline::~Deadline() {
  uint64_t timer;
  {
    base::MutexLock lock(mu_);
    ++generation_;
    timer = timer_;
    timer_ = 0;
  }
  clock_.Cancel(timer);
}

void Deadline::Set(std::optional<base::TimePoint> when) {
  base::MutexLock set_lock(set_mu_);
  uint64_t old;
  uint64_t generation;
  {
    base::MutexLock lock(mu_);
    generation = ++generation_;
    expired_ = false;
    old = timer_;
    timer_ = 0;
  }
  // Cancel may wait for a running callback, and that callback takes mu_, so mu_ must be free here.
  // The raised generation already stops a callback that has not yet checked it.
  clock_.Cancel(old);
  if (!when) return;
  if (*when <= clock_.Now()) {
    {
      base::MutexLock lock(mu_);
      expired_ = true;
    }
    on_expire_();
    return;
  }
  // The id is kept after the timer fires, so that a later Set or the
  // destructor waits for a callback that may still be running.
  uint64_t id = clock_.Schedule(*when, [this, generation] {
    {
      base::MutexLock lock(mu_);
      if (generation != generation_) return;
      expired_ = true;
    }
    on_expire_();
  });
  base::MutexLock lock(mu_);
  timer_ = id;
}

bool Deadline::Expired() const {
  base::MutexLock lock(mu_);
  return expired_;
}

}  // namespace kestry::streammux
