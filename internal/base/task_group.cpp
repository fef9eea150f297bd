#include "internal/base/task_group.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <utility>

namespace kestry::base {
namespace {

// The group whose task the calling thread runs, if any.
thread_local const TaskGroup* own_group = nullptr;
// Set on a task's thread when the task destroyed its own group: the thread
// then ends without touching the group again.
thread_local bool orphaned = false;

void joinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

}  // namespace

void NameThread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

TaskGroup::~TaskGroup() {
  Close();
  // Close leaves only a task's own thread behind, and the group is going
  // away: nobody is left to join that thread, which ends by itself.
  MutexLock lock(mu_);
  for (auto& [id, t] : running_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      orphaned = true;
    }
  }
  running_.clear();
}

bool TaskGroup::Spawn(std::string_view name, std::function<void()> fn) {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    if (closing_) return false;
    const uint64_t id = next_id_++;
    std::thread thread;
    try {
      thread = std::thread([this, id, name = std::string(name.substr(0, 15)), fn = std::move(fn)] {
        NameThread(name);
        own_group = this;
        fn();
        if (!orphaned) finished(id);
      });
    } catch (const std::system_error&) {
      // No thread to be had (a process at its limit): refused like a task
      // of a closing group, with the ended threads left for the next join.
      return false;
    }
    // The task reports its end under this lock, so it is listed first.
    running_.emplace(id, std::move(thread));
    ended.swap(ended_);
  }
  // Those threads have left their task and only return.
  joinAll(ended);
  return true;
}

void TaskGroup::finished(uint64_t id) {
  MutexLock lock(mu_);
  auto node = running_.extract(id);
  if (node.empty()) return;  // a Close holds the handle
  ended_.push_back(std::move(node.mapped()));
}

void TaskGroup::Reap() {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    ended.swap(ended_);
  }
  joinAll(ended);
}

void TaskGroup::Close() {
  // A thread cannot join itself.
  const bool inside = own_group == this;
  const std::thread::id self = std::this_thread::get_id();
  MutexLock lock(mu_);
  closing_ = true;
  std::vector<std::thread> taken;
  taken.swap(ended_);
  for (auto it = running_.begin(); it != running_.end();) {
    if (inside && it->second.get_id() == self) {
      ++it;
      continue;
    }
    taken.push_back(std::move(it->second));
    it = running_.erase(it);
  }
  joining_ += taken.size();
  lock.Unlock();
  joinAll(taken);
  lock.Lock();
  joining_ -= taken.size();
  if (joining_ == 0) joined_.notify_all();
  // Another Close may still be joining the threads it took. A task does not
  // wait for that: it may be one of them.
  if (inside) return;
  while (joining_ > 0) lock.Wait(joined_);
}

size_t TaskGroup::Size() const {
  MutexLock lock(mu_);
  return running_.size() + ended_.size();
}

}  // namespace kestry::base
