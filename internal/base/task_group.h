// Threads that one owner starts and joins: each task runs on a thread of its
// own, named for thread listings (a debugger, top -H, /proc/<pid>/task/*/comm),
// and the owner's Close joins every one of them.
//
//   base::TaskGroup tasks;
//   tasks.Spawn("lan-accept", [this] { accept(); });
//   ...
//   cancel_();      // make the tasks return
//   tasks.Close();  // and wait for them
//
// Threads whose task has ended are joined by the next Spawn or Reap, so a
// group that lives long and starts many short tasks holds no more handles
// than it has tasks running.
#ifndef KESTRY_INTERNAL_BASE_TASK_GROUP_H_
#define KESTRY_INTERNAL_BASE_TASK_GROUP_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/thread_annotations.h"

namespace kestry::base {

// Names the calling thread. Linux keeps 15 bytes of a name; longer ones are
// cut there.
void NameThread(std::string_view name);

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Closes the group.
  ~TaskGroup();

  // Runs `fn` on a new thread named `name`, after joining the threads whose
  // task has ended. False, and `fn` dropped unrun, once Close has begun or
  // when the system gives no new thread.
  // Any thread, a task of the group included.
  bool Spawn(std::string_view name, std::function<void()> fn) EXCLUDES(mu_);
  // Joins the threads whose task has ended.
  void Reap() EXCLUDES(mu_);
  // Refuses new tasks from now on and joins every thread, waiting for the
  // tasks to return (making them return is the owner's business). Any
  // number of times, from any number of threads: each call returns once
  // every thread is joined. From a task of the group it joins the others
  // and leaves the caller's own thread to a later Close.
  void Close() EXCLUDES(mu_);

  // The threads held: running, or ended and not yet joined.
  size_t Size() const EXCLUDES(mu_);

 private:
  // The end of task `id`, on its thread: its handle moves to the ended ones,
  // unless Close already holds it.
  void finished(uint64_t id) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::condition_variable joined_;
  std::map<uint64_t, std::thread> running_ GUARDED_BY(mu_);
  std::vector<std::thread> ended_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  size_t joining_ GUARDED_BY(mu_) = 0;  // handles a Close took and has not yet joined
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_TASK_GROUP_H_
