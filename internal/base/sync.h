// Waiting primitives: one-shot `Event`, closable bounded `Queue`, newest-kept
// `LatestSlot`, `WaitGroup`, and `WaitAny`, which waits on several sources at
// once (an Event, a Queue, a context's Done()).
//
// Every source is a `Waitable`: it can say whether it is ready and it pokes
// the `Notifier`s that watch it when its state changes. Waiters never hold a
// source's lock while they sleep.
#ifndef KESTRY_INTERNAL_BASE_SYNC_H_
#define KESTRY_INTERNAL_BASE_SYNC_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/error.h"

namespace kestry::base {

class Context;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// "queue closed": Push on a closed queue, Pop on a closed and drained one.
inline const Error ErrQueueClosed = Error::New("queue closed");
// "queue full": TryPush when the queue holds its capacity.
inline const Error ErrQueueFull = Error::New("queue full");

// A wake-up channel shared by a waiter and the sources it watches.
class Notifier {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  uint64_t Generation() {
    std::lock_guard<std::mutex> lock(mu_);
    return generation_;
  }
  // Sleeps until the generation moves past `seen` or `deadline` passes.
  // Returns false on the deadline.
  bool WaitPast(uint64_t seen, std::optional<TimePoint> deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    auto moved = [&] { return generation_ != seen; };
    if (!deadline) {
      cv_.wait(lock, moved);
      return true;
    }
    return cv_.wait_until(lock, *deadline, moved);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

// Something WaitAny can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() const = 0;
  virtual void AddNotifier(const std::shared_ptr<Notifier>& n) const = 0;
  virtual void RemoveNotifier(const Notifier* n) const = 0;
};

// The watcher list of one source; guarded by the source's own mutex.
class NotifierList {
 public:
  void Add(const std::shared_ptr<Notifier>& n) { list_.push_back(n); }
  void Remove(const Notifier* n) {
    list_.erase(std::remove_if(list_.begin(), list_.end(),
                               [n](const std::shared_ptr<Notifier>& x) { return x.get() == n; }),
                list_.end());
  }
  void NotifyAll() const {
    for (const auto& n : list_) n->Notify();
  }

 private:
  std::vector<std::shared_ptr<Notifier>> list_;
};

// Waits until one of `sources` is ready and returns its index (the lowest
// ready one), or -1 when `deadline` passes first.
int WaitAny(std::initializer_list<const Waitable*> sources,
            std::optional<TimePoint> deadline = std::nullopt);
int WaitAny(const std::vector<const Waitable*>& sources,
            std::optional<TimePoint> deadline = std::nullopt);

// A one-shot event: set once, waited on any number of times. Set() happens
// before every wait that returns true.
class Event : public Waitable {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event; later calls do nothing. Returns true for the first call.
  bool Set();
  bool IsSet() const;
  void Wait() const;
  // False when the deadline passed before the event was set.
  bool WaitUntil(TimePoint deadline) const;
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  // True when set, false when `ctx` ended first.
  bool Wait(const Context& ctx) const;

  bool Ready() const override { return IsSet(); }
  void AddNotifier(const std::shared_ptr<Notifier>& n) const override;
  void RemoveNotifier(const Notifier* n) const override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  mutable NotifierList notifiers_;
};

// Implemented in context.cpp; declared here so Queue can wait on a context.
const Event& ContextDone(const Context& ctx);
Error ContextErr(const Context& ctx);

// A closable FIFO of at most `capacity` items. Ready (for WaitAny) when it
// holds an item or is closed.
template <typename T>
class Queue : public Waitable {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds without waiting: ErrQueueClosed or ErrQueueFull when it cannot.
  Error TryPush(T item) {
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return ErrQueueClosed;
      if (items_.size() >= capacity_) return ErrQueueFull;
      items_.push_back(std::move(item));
      notifiers_.NotifyAll();
      hook = ready_hook_;
    }
    cv_.notify_all();
    if (hook) (*hook)();
    return Error();
  }

  // Waits for room; ErrQueueClosed when closed, the context's error when it
  // ends first.
  Error Push(const Context& ctx, T item) {
    for (;;) {
      std::shared_ptr<const std::function<void()>> hook;
      bool pushed = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return ErrQueueClosed;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          notifiers_.NotifyAll();
          cv_.notify_all();
          hook = ready_hook_;
          pushed = true;
        }
      }
      if (pushed) {
        if (hook) (*hook)();
        return Error();
      }
      if (ContextDone(ctx).IsSet()) return ContextErr(ctx);
      WaitForRoomOr(ctx);
    }
  }

  // Takes the oldest item without waiting.
  std::optional<T> TryPop() {
    std::optional<T> out;
    std::shared_ptr<const std::function<void(const T&)>> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      room_notifiers_.NotifyAll();
      hook = pop_hook_;
    }
    cv_.notify_all();
    if (hook) (*hook)(*out);
    return out;
  }

  // Runs `fn` after every item taken out (by TryPop, Pop or PopUntil), on the
  // taker's thread and outside the queue's lock, with the item just taken.
  // The producer side uses it to learn that its consumer made room. Set it
  // before the queue is shared; `fn` must not block.
  void SetPopHook(std::function<void(const T&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    pop_hook_ = fn ? std::make_shared<const std::function<void(const T&)>>(std::move(fn)) : nullptr;
  }

  // Runs `fn` after every item added (by TryPush or Push) and after Close, on
  // the adding or closing thread and outside the queue's lock: a consumer
  // that has no thread of its own learns there is something to take. A call
  // may still run shortly after the hook was replaced; `fn` must not block.
  void SetReadyHook(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    ready_hook_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  }

  // Waits for an item. Items still queued are handed out after Close; then
  // ErrQueueClosed. The context's error when it ends first.
  Result<T> Pop(const Context& ctx) {
    for (;;) {
      if (auto item = TryPop()) return std::move(*item);
      if (IsClosed()) {
        if (auto item = TryPop()) return std::move(*item);
        return ErrQueueClosed;
      }
      if (ContextDone(ctx).IsSet()) return ContextErr(ctx);
      WaitAny({&ContextDone(ctx), this});
    }
  }

  // Like Pop, but gives up at `deadline` with std::nullopt and no error.
  Result<std::optional<T>> PopUntil(const Context& ctx, TimePoint deadline) {
    for (;;) {
      if (auto item = TryPop()) return std::optional<T>(std::move(*item));
      if (IsClosed()) {
        if (auto item = TryPop()) return std::optional<T>(std::move(*item));
        return ErrQueueClosed;
      }
      if (ContextDone(ctx).IsSet()) return ContextErr(ctx);
      if (WaitAny({&ContextDone(ctx), this}, deadline) < 0) return std::optional<T>();
    }
  }

  // Closes the queue; waiting pushers fail, poppers drain what is left.
  void Close() {
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      notifiers_.NotifyAll();
      room_notifiers_.NotifyAll();
      hook = ready_hook_;
    }
    cv_.notify_all();
    if (hook) (*hook)();
  }
  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

  bool Ready() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ || !items_.empty();
  }
  void AddNotifier(const std::shared_ptr<Notifier>& n) const override {
    std::lock_guard<std::mutex> lock(mu_);
    notifiers_.Add(n);
  }
  void RemoveNotifier(const Notifier* n) const override {
    std::lock_guard<std::mutex> lock(mu_);
    notifiers_.Remove(n);
  }

  // Ready when there is room or the queue is closed: what a producer that
  // must not drop waits on (with WaitAny, beside its other sources).
  class Room : public Waitable {
   public:
    explicit Room(const Queue* q) : q_(q) {}
    bool Ready() const override {
      std::lock_guard<std::mutex> lock(q_->mu_);
      return q_->closed_ || q_->items_.size() < q_->capacity_;
    }
    void AddNotifier(const std::shared_ptr<Notifier>& n) const override {
      std::lock_guard<std::mutex> lock(q_->mu_);
      q_->room_notifiers_.Add(n);
    }
    void RemoveNotifier(const Notifier* n) const override {
      std::lock_guard<std::mutex> lock(q_->mu_);
      q_->room_notifiers_.Remove(n);
    }

   private:
    const Queue* q_;
  };
  // The room signal of this queue; valid while the queue lives.
  const Room& RoomSignal() const { return room_; }

 private:
  void WaitForRoomOr(const Context& ctx) { WaitAny({&ContextDone(ctx), &room_}); }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  mutable NotifierList notifiers_;
  mutable NotifierList room_notifiers_;
  std::shared_ptr<const std::function<void(const T&)>> pop_hook_;  // guarded by mu_
  std::shared_ptr<const std::function<void()>> ready_hook_;        // guarded by mu_
  const Room room_{this};
};

// Holds only the newest value put in. Ready when it holds one or is closed.
template <typename T>
class LatestSlot : public Waitable {
 public:
  // Replaces any value not yet taken. Returns false after Close.
  bool Put(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    value_.emplace(std::move(value));
    notifiers_.NotifyAll();
    return true;
  }
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }
  // Waits for a value; ErrQueueClosed once closed and empty.
  Result<T> Take(const Context& ctx) {
    for (;;) {
      if (auto v = TryTake()) return std::move(*v);
      if (IsClosed()) return ErrQueueClosed;
      if (ContextDone(ctx).IsSet()) return ContextErr(ctx);
      WaitAny({&ContextDone(ctx), this});
    }
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    notifiers_.NotifyAll();
  }
  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  bool Ready() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ || value_.has_value();
  }
  void AddNotifier(const std::shared_ptr<Notifier>& n) const override {
    std::lock_guard<std::mutex> lock(mu_);
    notifiers_.Add(n);
  }
  void RemoveNotifier(const Notifier* n) const override {
    std::lock_guard<std::mutex> lock(mu_);
    notifiers_.Remove(n);
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  bool closed_ = false;
  mutable NotifierList notifiers_;
};

// Counts outstanding work; Wait returns when the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_SYNC_H_
