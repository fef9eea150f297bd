// Serial executors on one small pool of delivery threads shared by every
// connection of the process, so that delivery threads do not grow with
// channels.
//
// A `Strand` runs what is posted to it in the order posted, one task at a
// time, never on the posting thread. Tasks of different strands run in
// parallel on the pool. A task may block (a channel's message callback may
// wait for its consumer): when every worker is held and work is waiting
// without progress, the pool adds a worker, and workers above the core size
// leave again once idle. So a blocked task only ever holds back its own
// strand.
//
// `RunHere` is the exception: a thread that would post the strand's only
// work to an idle strand may run it itself, as a task of the strand, and
// save the hand-over to a worker and its wake-up. Only for work that never
// blocks: it holds back whatever the calling thread serves.
//
// Threads: `Post`, `RunHere`, `Stop` and `Drain` may be called from any
// thread; `Drain` must not be called from a task of the same strand.
#ifndef KESTRY_INTERNAL_RTC_STRAND_H_
#define KESTRY_INTERNAL_RTC_STRAND_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/thread_annotations.h"

namespace kestry::rtc::engine {

class Strand : public std::enable_shared_from_this<Strand> {
 public:
  static std::shared_ptr<Strand> New();
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // Queues `fn` behind what is queued; false (and `fn` dropped) once the
  // strand is stopped.
  bool Post(std::function<void()> fn);
  // Runs `fn` at once on the calling thread as a task of this strand, if
  // nothing of it is queued or running and it is not stopped; false (and
  // `fn` not run) otherwise. What is posted meanwhile runs on the pool
  // after it, in order.
  bool RunHere(const std::function<void()>& fn);
  // Refuses later posts; what is queued still runs.
  void Stop();
  // Waits until no task of this strand is queued or running. A task
  // running on the calling thread is not waited for.
  void Drain();
  // Stop, then Drain.
  void StopAndDrain() {
    Stop();
    Drain();
  }
  // True on a thread that is running one of this strand's tasks.
  bool RunningHere() const;

  // Pool side: runs a bounded batch of tasks, then hands the strand back to
  // the pool if more are queued.
  void RunBatch();

 private:
  Strand() = default;

  base::Mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> q_ GUARDED_BY(mu_);
  bool scheduled_ GUARDED_BY(mu_) = false;  // on the pool's ready list or running
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Threads the delivery pool holds right now (tests and diagnostics).
size_t DeliveryPoolThreads();

}  // namespace kestry::rtc::engine

#endif  // KESTRY_INTERNAL_RTC_STRAND_H_
