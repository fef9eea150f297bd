// Test helpers for code with threads of its own: a watchdog that turns a
// deadlock into a failure, a bounded wait for a condition those threads
// make true, and a steady clock that moves only when a test steps it.
#ifndef KESTRY_INTERNAL_TESTSUPPORT_WATCHDOG_H_
#define KESTRY_INTERNAL_TESTSUPPORT_WATCHDOG_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestry::testsupport {

// Aborts the binary when a test outlives `limit`, so a deadlock fails
// instead of hanging CI.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return disarmed_; })) {
        std::fprintf(stderr, "watchdog: test still running after %llds\n",
                     static_cast<long long>(limit.count()));
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

// Waits (bounded) until `pred` holds; other threads make it true.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A steady clock that stands still until the test advances it; copies share
// the same time.
struct SteppedClock {
  std::shared_ptr<std::atomic<int64_t>> offset_us = std::make_shared<std::atomic<int64_t>>(0);
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> Func() const {
    return [offset = offset_us, b = base] { return b + std::chrono::microseconds(offset->load()); };
  }
  void Advance(std::chrono::microseconds d) { offset_us->fetch_add(d.count()); }
};

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_WATCHDOG_H_
