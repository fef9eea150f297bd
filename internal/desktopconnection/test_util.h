// Helpers shared by the manager's tests: counted ids, timers that fire
// only when a test says so, and a fixed wall clock.
#ifndef KESTRY_INTERNAL_DESKTOPCONNECTION_TEST_UTIL_H_
#define KESTRY_INTERNAL_DESKTOPCONNECTION_TEST_UTIL_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/desktopconnection/desktopconnection.h"

namespace kestry::desktopconnection::testing {

// Timers armed through Hooks::after; Fire runs every live one of a length.
class ManualTimers {
 public:
  AfterFunc After() {
    return [this](base::Clock::duration d, std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(mu_);
      const int id = next_++;
      timers_[id] = {d, std::move(fn)};
      return [this, id] {
        std::lock_guard<std::mutex> lock(mu_);
        timers_.erase(id);
      };
    };
  }
  // Runs (outside the lock) every armed timer of length `d`; returns how many.
  int Fire(base::Clock::duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.first == d) {
          due.push_back(std::move(it->second.second));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : due) fn();
    return static_cast<int>(due.size());
  }
  int Armed(base::Clock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [id, t] : timers_) n += t.first == d;
    return n;
  }

 private:
  std::mutex mu_;
  int next_ = 0;
  std::map<int, std::pair<base::Clock::duration, std::function<void()>>> timers_;
};

// Ids 000...01, 000...02, ...
inline std::function<base::Error(base::MutableByteView)> CountingRandom() {
  auto n = std::make_shared<std::atomic<uint8_t>>(0);
  return [n](base::MutableByteView out) {
    std::fill(out.begin(), out.end(), 0);
    out[out.size() - 1] = ++*n;
    return base::Error();
  };
}

inline std::string CountedID(int n) {
  std::string id(32, '0');
  const char* hex = "0123456789abcdef";
  id[30] = hex[(n >> 4) & 15];
  id[31] = hex[n & 15];
  return id;
}

inline Hooks TestHooks(ManualTimers& timers) {
  Hooks h;
  h.random = CountingRandom();
  h.after = timers.After();
  h.wall_now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  };
  return h;
}

}  // namespace kestry::desktopconnection::testing

#endif  // KESTRY_INTERNAL_DESKTOPCONNECTION_TEST_UTIL_H_
