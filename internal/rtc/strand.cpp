#include "internal/rtc/strand.h"

#include <algorithm>
#include <chrono>
#include <map>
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
    base::MutexLock lock(mu_);
    ready_.push_back(std::move(s));
    if (idle_ > 0) {
      work_.notify_one();
    } else if (workers_ < kCoreWorkers) {
      SpawnLocked();
    } else {
      watch_.notify_one();
    }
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
    base::MutexLock lock(mu_);
    for (;;) {
      while (ready_.empty()) {
        ++idle_;
        bool woke = true;
        if (workers_ > kCoreWorkers) {
          const auto until = std::chrono::steady_clock::now() + kSpareIdle;
          while (ready_.empty()) {
            if (lock.WaitUntil(work_, until) == std::cv_status::timeout) {
              woke = !ready_.empty();
              break;
            }
          }
        } else {
          while (ready_.empty()) lock.Wait(work_);
        }
        --idle_;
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
      if (!ready_.empty() && idle_ == 0) watch_.notify_one();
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
      while (gone_.empty() && (ready_.empty() || idle_ != 0)) lock.Wait(watch_);
      JoinGoneLocked();
      if (ready_.empty() || idle_ != 0) continue;
      uint64_t seen = finished_;
      lock.WaitFor(watch_, kStallBound);
      if (!ready_.empty() && idle_ == 0 && finished_ == seen && workers_ < kMaxWorkers) {
        SpawnLocked();
      }
    }
  }

  base::Mutex mu_;
  std::condition_variable work_;
  std::condition_variable watch_;
  std::deque<std::shared_ptr<Strand>> ready_ GUARDED_BY(mu_);
  size_t workers_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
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
