// An epoll loop on a thread of its own: descriptors, timers and posted work
// for many streams on one thread.
#ifndef KESTRY_INTERNAL_BASE_EVENT_LOOP_H_
#define KESTRY_INTERNAL_BASE_EVENT_LOOP_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace kestry::base {

inline const Error ErrEventLoopFailed = Error::New("EVENT_LOOP_FAILED");

// One thread that serves descriptors and timers for many streams, so that
// threads do not grow with the streams or connections it serves. Post may come from any thread;
// every other call only from the loop's own thread (inside a handler, a timer or posted work), and
// none of them blocks. Handlers and timers run on the loop thread, one at a time, never under a
// lock of the loop.
class EventLoop {
 public:
  using Handler = std::function<void(uint32_t events)>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the thread; ErrEventLoopFailed when epoll or the eventfd cannot
  // be had, or on a second call.
  Error Start();
  // Runs nothing more, joins the thread and drops what is still watched,
  // timed or posted (the captures are released on the calling thread).
  // Idempotent; not from the loop thread.
  void Stop();
  // Runs `fn` on the loop thread, after what was posted before. False (and
  // `fn` dropped) once the loop has stopped. Only a post that finds no
  // wake-up pending writes the eventfd: one wake-up serves everything
  // posted until the loop takes the queue.
  bool Post(std::function<void()> fn);
  bool InLoop() const;
  // Set once the loop thread has returned (after Stop, or when epoll
  // failed): nothing watched, timed or posted runs any more, so an owner on
  // another thread may then touch what the loop's work used.
  const Event& Done() const { return done_; }
  // Times Post has written the eventfd (tests and diagnostics).
  uint64_t PostWakes() const { return post_wakes_.load(std::memory_order_relaxed); }

  // Calls `handler` with the ready epoll events of `fd` (level-triggered).
  // A token, or 0 when epoll refused the descriptor. The descriptor stays
  // the caller's and must stay open until Unwatch.
  uint64_t Watch(int fd, uint32_t events, Handler handler);
  bool Modify(uint64_t token, uint32_t events);
  void Unwatch(uint64_t token);
  // Runs `fn` once at or after `at`, unless cancelled first.
  uint64_t After(TimePoint at, std::function<void()> fn);
  void CancelTimer(uint64_t id);

 private:
  struct Watched {
    int fd = -1;
    std::shared_ptr<Handler> handler;
  };
  void Run();
  void Wake();
  int NextTimeoutMS();
  void RunDueTimers();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<std::thread::id> loop_thread_{};
  Event done_;

  std::mutex mu_;
  bool started_ = false;                      // guarded by mu_
  bool running_ = false;                      // guarded by mu_
  std::deque<std::function<void()>> posted_;  // guarded by mu_
  // Set by the post that wakes the loop (or that the loop thread makes
  // itself), cleared when the loop takes the queue: while it is set, the
  // queue is taken again without another write.
  bool wake_pending_ = false;  // guarded by mu_
  std::atomic<uint64_t> post_wakes_{0};

  // The loop thread's own.
  // Something was posted from the loop thread after it last took the
  // queue: the next wait must not block.
  bool posted_here_ = false;
  uint64_t next_token_ = 1;
  uint64_t next_timer_ = 1;
  std::unordered_map<uint64_t, Watched> watches_;
  std::unordered_map<uint64_t, std::function<void()>> timers_;
  std::multimap<TimePoint, uint64_t> timer_order_;
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_EVENT_LOOP_H_
