/*
 * Blocks a thread until one of several sources is ready, and implements Event with a mutex, a
 * condition variable and a notifier list. WaitAny hands one shared notifier to all sources and
 * sleeps on it; Event::Set wakes those notifiers as well as threads in the plain waits.
 */
#include "internal/base/sync.h"

#include "internal/base/context.h"

namespace kestry::base {

int WaitAny(const std::vector<const Waitable*>& sources, std::optional<TimePoint> deadline) {
  auto first_ready = [&]() -> int {
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i]->Ready()) return static_cast<int>(i);
    }
    return -1;
  };
  int ready = first_ready();
  if (ready >= 0) return ready;
  auto notifier = std::make_shared<Notifier>();
  for (const Waitable* s : sources) s->AddNotifier(notifier);
  for (;;) {
    // Read before the sources are checked: one that turns ready after the check moves the
    // generation past this number, so the wait returns at once and no wake-up is lost.
    uint64_t seen = notifier->Generation();
    ready = first_ready();
    if (ready >= 0) break;
    if (!notifier->WaitPast(seen, deadline)) {
      // A source may have turned ready right at the deadline; otherwise the result is -1.
      ready = first_ready();
      break;
    }
  }
  for (const Waitable* s : sources) s->RemoveNotifier(notifier.get());
  return ready;
}

int WaitAny(std::initializer_list<const Waitable*> sources, std::optional<TimePoint> deadline) {
  return WaitAny(std::vector<const Waitable*>(sources), deadline);
}

bool Event::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (set_) return false;
    set_ = true;
    notifiers_.NotifyAll();
    // Notified under the lock: a waiter that returns may destroy the event
    // (one on its stack) at once, so Set must not touch it after unlocking.
    cv_.notify_all();
  }
  return true;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Event::WaitUntil(TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return set_; });
}

bool Event::Wait(const Context& ctx) const {
  // Index 0 is this event, which wins if both are ready. IsSet catches an event set just after the
  // context ended.
  return WaitAny({this, &ctx.Done()}) == 0 || IsSet();
}

void Event::AddNotifier(const std::shared_ptr<Notifier>& n) const {
  std::lock_guard<std::mutex> lock(mu_);
  notifiers_.Add(n);
}

void Event::RemoveNotifier(const Notifier* n) const {
  std::lock_guard<std::mutex> lock(mu_);
  notifiers_.Remove(n);
}

}  // namespace kestry::base
