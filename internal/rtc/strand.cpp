#include "internal/rtc/strand.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace kestry::rtc::engine {
namespace {

// Workers that stay once started; more join only while these are all held.
constexpr size_t kCoreWorkers = 4;
// A ceiling on workers added for blocked tasks, far above what the streams
// of one process hold at once.
constexpr size_t kMaxWorkers = 512;
// How long waiting work may see no task finish before a worker is added.
constexpr auto kStallBound = std::chrono::milliseconds(2);
// How long a worker above the core size waits for work before it leaves.
constexpr auto kSpareIdle = std::chrono::seconds(1);
// Tasks one strand runs before the others waiting get a turn.
constexpr size_t kBatch = 64;

thread_local const Strand* current_strand = nullptr;

// Where one idle worker waits to be handed work: a futex word that the
// hand-over sets. A condition variable would cost more per hand-over: the
// waiter it wakes retakes the pool's mutex marked as contended, so that the
// waiter's next unlock makes one more futex call, waking no one.
class Parker {
 public:
  // Waits until Unpark, or until `timeout` has passed; true if unparked.
  bool Park(std::optional<std::chrono::nanoseconds> timeout) {
    using std::chrono::steady_clock;
    const auto deadline = timeout ? steady_clock::now() + *timeout : steady_clock::time_point{};
    for (;;) {
      if (word_.exchange(0, std::memory_order_acquire) == 1) return true;
      timespec rel{};
      if (timeout) {
        const auto left = deadline - steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
          return word_.exchange(0, std::memory_order_acquire) == 1;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        rel.tv_sec = time_t(ns / 1000000000);
        rel.tv_nsec = long(ns % 1000000000);
      }
      // Returns at once if the word is no longer 0; a wake-up that finds it
      // still 0 (a signal) only goes round again.
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, 0u,
                timeout ? &rel : nullptr, nullptr, 0);
    }
  }
  void Unpark() {
    word_.store(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
  }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  std::atomic<uint32_t> word_{0};
};

// Process-wide and never destroyed: strands may be posted to from any
// thread, late in the life of the process. Its threads end when idle (spare
// workers) or with the process (core workers and the watchdog, which then
// wait on nothing).
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool();
    return *pool;
  }

  void Submit(std::shared_ptr<Strand> s) {
    std::shared_ptr<Parker> idle;
    bool watch = false;
    {
      base::MutexLock lock(mu_);
      ready_.push_back(std::move(s));
      if (!idle_.empty()) {
        // The worker that went idle last: its cache is the warmest.
        idle = std::move(idle_.back());
        idle_.pop_back();
      } else if (workers_ < kCoreWorkers) {
        SpawnLocked();
      } else {
        watch = true;
      }
    }
    // Outside the lock, so that the worker does not wake only to wait for it.
    if (idle) idle->Unpark();
    if (watch) watch_.notify_one();
  }

  size_t Threads() {
    base::MutexLock lock(mu_);
    return workers_ + (watchdog_.joinable() ? 1 : 0);
  }

 private:
  Pool() = default;

  // Joins workers that left. They hold nothing once they are on the list
  // and `mu_` is free, so joining under it is safe.
  void JoinGoneLocked() REQUIRES(mu_) {
    for (auto id : gone_) {
      auto it = threads_.find(id);
      if (it != threads_.end()) {
        it->second.join();
        threads_.erase(it);
      }
    }
    gone_.clear();
  }

  void SpawnLocked() REQUIRES(mu_) {
    JoinGoneLocked();
    ++workers_;
    std::thread t([this] { Work(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
    if (!watchdog_.joinable()) watchdog_ = std::thread([this] { Watch(); });
  }

  void Work() {
    const auto parker = std::make_shared<Parker>();
    base::MutexLock lock(mu_);
    for (;;) {
      while (ready_.empty()) {
        idle_.push_back(parker);
        const bool spare = workers_ > kCoreWorkers;
        lock.Unlock();
        bool woke = parker->Park(spare ? std::optional<std::chrono::nanoseconds>(kSpareIdle)
                                       : std::nullopt);
        lock.Lock();
        auto it = std::find(idle_.begin(), idle_.end(), parker);
        if (it != idle_.end()) {
          idle_.erase(it);
        } else if (!woke) {
          // Handed work just as the wait ran out: the hand-over's wake-up
          // is still to come and is taken now, so that it cannot end a
          // later wait early.
          lock.Unlock();
          parker->Park(std::nullopt);
          lock.Lock();
          woke = true;
        }
        if (!woke && ready_.empty() && workers_ > kCoreWorkers) {
          --workers_;
          gone_.push_back(std::this_thread::get_id());
          watch_.notify_one();  // the watchdog joins it
          return;
        }
      }
      std::shared_ptr<Strand> s = std::move(ready_.front());
      ready_.pop_front();
      // More is waiting and this was the last free worker: the watchdog
      // now watches for a stall.
      if (!ready_.empty() && idle_.empty()) watch_.notify_one();
      lock.Unlock();
      s->RunBatch();
      s.reset();
      lock.Lock();
      ++finished_;
    }
  }

  // Adds a worker when work waits, no worker is free and none has finished
  // a batch for a while: every worker is held by a task that blocks.
  void Watch() {
    base::MutexLock lock(mu_);
    for (;;) {
      while (gone_.empty() && (ready_.empty() || !idle_.empty())) lock.Wait(watch_);
      JoinGoneLocked();
      if (ready_.empty() || !idle_.empty()) continue;
      uint64_t seen = finished_;
      lock.WaitFor(watch_, kStallBound);
      if (!ready_.empty() && idle_.empty() && finished_ == seen && workers_ < kMaxWorkers) {
        SpawnLocked();
      }
    }
  }

  base::Mutex mu_;
  std::condition_variable watch_;
  std::deque<std::shared_ptr<Strand>> ready_ GUARDED_BY(mu_);
  size_t workers_ GUARDED_BY(mu_) = 0;
  // The workers waiting for work, the latest last. Shared with each, so
  // that a hand-over may wake one outside the lock after it has left.
  std::vector<std::shared_ptr<Parker>> idle_ GUARDED_BY(mu_);
  uint64_t finished_ GUARDED_BY(mu_) = 0;
  std::map<std::thread::id, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread::id> gone_ GUARDED_BY(mu_);
  std::thread watchdog_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Strand> Strand::New() { return std::shared_ptr<Strand>(new Strand()); }

bool Strand::Post(std::function<void()> fn) {
  bool submit = false;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return false;
    q_.push_back(std::move(fn));
    submit = !scheduled_;
    scheduled_ = true;
  }
  if (submit) Pool::Get().Submit(shared_from_this());
  return true;
}

bool Strand::RunHere(const std::function<void()>& fn) {
  {
    base::MutexLock lock(mu_);
    if (stopped_ || scheduled_) return false;
    scheduled_ = true;  // posts queue behind it; Drain waits for it
  }
  const Strand* outer = current_strand;
  current_strand = this;
  fn();
  current_strand = outer;
  {
    base::MutexLock lock(mu_);
    if (q_.empty()) {
      scheduled_ = false;
      idle_.notify_all();
      return true;
    }
  }
  // Posted while it ran: the pool runs that, still scheduled.
  Pool::Get().Submit(shared_from_this());
  return true;
}

void Strand::Stop() {
  base::MutexLock lock(mu_);
  stopped_ = true;
}

void Strand::Drain() {
  if (RunningHere()) return;
  base::MutexLock lock(mu_);
  while (scheduled_) lock.Wait(idle_);
}

bool Strand::RunningHere() const { return current_strand == this; }

void Strand::RunBatch() {
  const Strand* outer = current_strand;
  current_strand = this;
  bool again = false;
  for (size_t n = 0;; ++n) {
    std::function<void()> fn;
    {
      base::MutexLock lock(mu_);
      if (q_.empty()) {
        scheduled_ = false;
        idle_.notify_all();
        break;
      }
      if (n == kBatch) {
        again = true;  // still scheduled: back on the ready list
        break;
      }
      fn = std::move(q_.front());
      q_.pop_front();
    }
    fn();
  }
  current_strand = outer;
  if (again) Pool::Get().Submit(shared_from_this());
}

size_t DeliveryPoolThreads() { return Pool::Get().Threads(); }

}  // namespace kestry::rtc::engine
