/*
 * A stack of spare buffers under one mutex: Take pops the one given last, Give pushes unless a
 * bound forbids it.
 */
#include "internal/rtc/buffer_pool.h"

#include <utility>

namespace kestry::rtc::engine {

base::Bytes BufferPool::Take() {
  base::Bytes b;
  {
    base::MutexLock lock(mu_);
    if (free_.empty()) return b;
    b = std::move(free_.back());
    free_.pop_back();
  }
  // Drops the old contents but keeps the capacity, which is what reuse is for.
  b.clear();
  return b;
}

void BufferPool::Give(base::Bytes b) {
  if (b.capacity() == 0 || b.capacity() > max_capacity_) return;
  {
    base::MutexLock lock(mu_);
    if (free_.size() >= max_buffers_) return;  // b is freed outside the lock
    free_.push_back(std::move(b));
  }
}

size_t BufferPool::kept() const {
  base::MutexLock lock(mu_);
  return free_.size();
}

}  // namespace kestry::rtc::engine
