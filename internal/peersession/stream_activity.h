// When a stream or lane last did something, on its family's clock: the
// family's own threads mark it (a receiver that accepted a frame, a caller
// whose frame went out), the housekeeping tick asks whether it has gone
// idle. Private to the session's source files.
//
// Threads: any; Touch and IdleAt take the object's own lock, a leaf under
// everything else (the session may hold `mu_` while it calls either).
#ifndef KESTRY_INTERNAL_PEERSESSION_STREAM_ACTIVITY_H_
#define KESTRY_INTERNAL_PEERSESSION_STREAM_ACTIVITY_H_

#include <chrono>
#include <mutex>

#include "internal/base/thread_annotations.h"
#include "internal/peersession/pacer.h"

namespace kestry::peersession {

class StreamActivity {
 public:
  StreamActivity() = default;
  StreamActivity(const StreamActivity&) = delete;
  StreamActivity& operator=(const StreamActivity&) = delete;

  // Records activity at `now`.
  void Touch(PacerTime now) {
    base::MutexLock lock(mu_);
    last_ = now;
  }
  // Whether nothing was recorded within `idle` before `now`.
  bool IdleAt(PacerTime now, std::chrono::milliseconds idle) const {
    base::MutexLock lock(mu_);
    return !(now - last_ < idle);
  }

 private:
  mutable base::Mutex mu_;
  PacerTime last_ GUARDED_BY(mu_){};
};

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_STREAM_ACTIVITY_H_
