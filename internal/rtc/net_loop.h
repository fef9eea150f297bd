// The network thread of one connection: a GLib main context of its own,
// iterated by one thread, which the ICE agent, the DTLS timers, every task
// posted by other threads and, while this loop is the first registered,
// the SCTP stack's timers of the whole process (sctp_runtime.h) run on.
//
// Threads: `Post` from any thread; `AddTimeout` and `RemoveSource` on the
// network thread (or once it is gone); `Start`, `Join` and `TakeRest` by
// the owner.
#ifndef KESTRY_INTERNAL_RTC_NET_LOOP_H_
#define KESTRY_INTERNAL_RTC_NET_LOOP_H_

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/thread_annotations.h"

namespace kestry::rtc::engine {

class NetLoop {
 public:
  NetLoop();
  ~NetLoop();
  NetLoop(const NetLoop&) = delete;
  NetLoop& operator=(const NetLoop&) = delete;

  GMainContext* context() const { return ctx_; }
  // Starts the thread; returns once it iterates the context.
  void Start();
  bool started() const { return thread_.joinable(); }
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_id_; }
  // Runs `fn` on the network thread after what is posted already; false
  // (and `fn` dropped) once the loop is stopped.
  bool Post(std::function<void()> fn);
  // Refuses later posts and ends the thread's loop after the current task.
  // On the network thread.
  void Stop();
  // Ends the loop (if `Stop` could not be posted) and joins the thread.
  void Join();
  // After `Join`: the tasks posted after the stop, for the owner to run.
  std::deque<std::function<void()>> TakeRest();
  // A timer calling `fn(data)` every `ms` for as long as it returns
  // G_SOURCE_CONTINUE; its id, for `RemoveSource`. `destroy` (if any) frees
  // `data` when the timer goes.
  guint AddTimeout(uint32_t ms, GSourceFunc fn, gpointer data, GDestroyNotify destroy = nullptr);
  // Removes the source (if `id` is not 0) and sets `id` to 0.
  void RemoveSource(guint& id);
  // The id of the source attached last: every source attached later has a
  // higher one. On the network thread (or before it starts).
  guint LastSourceId();
  // Lets the socket sources attached after `after` stay in the poll set
  // while their callbacks run, which spares each dispatch two wake-ups of
  // the loop by itself (see net_loop.cpp). On the network thread (or before
  // it starts); nothing may iterate the context inside a callback.
  void KeepSocketSourcesPolled(guint after);

 private:
  struct PostSource;
  static gboolean PreparePosted(GSource* source, gint* timeout);
  static gboolean CheckPosted(GSource* source);
  static gboolean DispatchPosted(GSource* source, GSourceFunc, gpointer);
  void RunPosted();

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Runs what is posted; attached for the life of the context.
  GSource* posted_source_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;
  base::Mutex mu_;
  std::deque<std::function<void()>> posted_ GUARDED_BY(mu_);
  // Set when the loop found nothing posted before it polls: the next post
  // wakes it. Clear while the loop will look at the queue again before it
  // can block, so posts then need no wake-up.
  bool armed_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace kestry::rtc::engine

#endif  // KESTRY_INTERNAL_RTC_NET_LOOP_H_
