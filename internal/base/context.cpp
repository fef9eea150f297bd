/*
 * Builds a tree of contexts in which ending one ends its descendants. A child owns its parent and
 * registers a callback there that holds the child only weakly, so a dropped child can be destroyed
 * and unregister itself. Deadlines run on one timer thread, started on first use. Cancel
 * functions, deadlines and parents all end a context through CancelWith, where the first error
 * stays.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <thread>

namespace kestry::base {

namespace {

class TimerThread {
 public:
  TimerThread() : thread_([this] { Loop(); }) {}
  ~TimerThread() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t Schedule(TimePoint when, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(std::make_pair(when, id), std::move(fn));
    cv_.notify_all();
    return id;
  }

  // Searches entry by entry, since the map is ordered by time, not id. An id not found has
  // finished, was cancelled or is running now; only the last is waited for.
  void Cancel(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first.second == id) {
        entries_.erase(it);
        return;
      }
    }
    // The timer thread would be waiting for itself. It gets here when a deadline callback drops
    // the last reference to its context, whose destructor cancels the timer.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    cv_.wait(lock, [&] { return running_ != id; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = entries_.begin();
      // A copy: wait_until reads the time point again after waking, and
      // Cancel may have erased the entry (and its key) in between.
      const TimePoint when = it->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      running_ = it->first.second;
      entries_.erase(it);
      // Unlocked so that the callback can schedule or cancel; running_ tells Cancel on other
      // threads what to wait for.
      lock.unlock();
      fn();
      lock.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> entries_;
  uint64_t next_id_ = 1;
  uint64_t running_ = 0;
  bool stop_ = false;
  // Declared last: Loop starts during construction and uses the members above.
  std::thread thread_;
};

TimerThread& Timers() {
  static TimerThread timers;
  return timers;
}

}  // namespace

uint64_t Timer::Schedule(TimePoint when, std::function<void()> fn) {
  return Timers().Schedule(when, std::move(fn));
}

void Timer::Cancel(uint64_t id) { Timers().Cancel(id); }

const Event& ContextDone(const Context& ctx) { return ctx.Done(); }
Error ContextErr(const Context& ctx) { return ctx.Err(); }

Context::~Context() {
  if (timer_) Timer::Cancel(timer_);
  if (parent_ && parent_registration_) parent_->RemoveOnCancel(parent_registration_);
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the same lock that CancelWith sets err_ under, so a callback is either stored
    // in time to be run there or run below, never lost.
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) {
  if (id == 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  if (callbacks_.erase(id)) return;
  if (running_id_ == id && running_thread_ == std::this_thread::get_id()) return;
  // Ending may be running this callback on another thread right now.
  running_cv_.wait(lock, [&] { return running_id_ != id; });
}

void Context::CancelWith(const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return;
    err_ = err;
  }
  done_.Set();
  std::unique_lock<std::mutex> lock(mu_);
  while (!callbacks_.empty()) {
    // Fetched afresh each round, because callbacks may be removed while the lock is released.
    auto it = callbacks_.begin();
    std::function<void()> fn = std::move(it->second);
    running_id_ = it->first;
    running_thread_ = std::this_thread::get_id();
    callbacks_.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    running_id_ = 0;
    running_cv_.notify_all();
  }
}

ContextPtr Background() {
  static const ContextPtr root = std::make_shared<Context>(Context::Private{});
  return root;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Context::Private{});
  ctx->parent_ = parent;
  ctx->deadline_ = parent->Deadline();
  std::weak_ptr<Context> weak = ctx;
  // If the parent has already ended, this runs at once and returns 0: the child comes back ended,
  // with nothing to unregister. The raw pointer stays valid because the locked child owns the
  // parent.
  ctx->parent_registration_ = parent->OnCancel([weak, parent_raw = parent.get()] {
    if (auto child = weak.lock()) child->CancelWith(parent_raw->Err());
  });
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->CancelWith(ErrCanceled);
  };
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // With a parent ending in 5 s and 10 s asked for, the child keeps 5 s and needs no timer: the
  // parent's end reaches it.
  if (ctx->deadline_ && *ctx->deadline_ <= deadline) return {ctx, cancel};
  ctx->deadline_ = deadline;
  std::weak_ptr<Context> weak = ctx;
  if (Clock::now() >= deadline) {
    ctx->CancelWith(ErrDeadlineExceeded);
  } else {
    ctx->timer_ = Timer::Schedule(deadline, [weak] {
      if (auto c = weak.lock()) c->CancelWith(ErrDeadlineExceeded);
    });
  }
  return {ctx, cancel};
}

Error SleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.Done().WaitUntil(Clock::now() + d)) return ctx.Err();
  return Error();
}

}  // namespace kestry::base
