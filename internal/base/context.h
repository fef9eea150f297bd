// Cancellation contexts: a tree of contexts, each ended by its own cancel
// function, by its deadline or by its parent. Every blocking wait in kestry
// takes one.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(10));
//   Result<Frame> f = queue.Pop(*ctx);   // ends with ctx->Err() on timeout
//   cancel();
#ifndef KESTRY_INTERNAL_BASE_CONTEXT_H_
#define KESTRY_INTERNAL_BASE_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace kestry::base {

// "context canceled" and "context deadline exceeded": what Err() reports.
inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// True for either of the two context errors (also when wrapped).
inline bool IsContextError(const Error& err) {
  return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded);
}

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Set once the context has ended.
  const Event& Done() const { return done_; }
  bool IsDone() const { return done_.IsSet(); }
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const { return deadline_; }

  // Runs `fn` once when the context ends, on the thread that ends it (at once,
  // on this thread, when it has already ended). `fn` must not block. The
  // returned id removes it with RemoveOnCancel; after RemoveOnCancel returns
  // `fn` is not running and will not run.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(uint64_t id);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        TimePoint deadline);
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void CancelWith(const Error& err);

  ContextPtr parent_;
  uint64_t parent_registration_ = 0;
  uint64_t timer_ = 0;
  std::optional<TimePoint> deadline_;
  Event done_;
  mutable std::mutex mu_;
  Error err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;
  std::condition_variable running_cv_;
};

// The root context: never ends.
ContextPtr Background();
// A child ended by the returned function (idempotent) or by its parent.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// A child that also ends with ErrDeadlineExceeded at `deadline`.
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
template <typename Rep, typename Period>
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                              std::chrono::duration<Rep, Period> d) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

// Sleeps for `d` unless the context ends first; returns the context's error
// in that case.
Error SleepFor(const Context& ctx, Clock::duration d);

// One process-wide timer thread for deadlines and delayed work. Callbacks run
// on the timer thread and must not block.
class Timer {
 public:
  static uint64_t Schedule(TimePoint when, std::function<void()> fn);
  // After Cancel returns, the callback is not running and will not run
  // (unless Cancel is called from inside that callback).
  static void Cancel(uint64_t id);
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_CONTEXT_H_
