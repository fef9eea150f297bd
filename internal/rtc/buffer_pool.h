// Message buffers of one connection, handed back for reuse once a message
// has left for SCTP (sending) or has been delivered (receiving).
//
// Every message crosses threads on its way: an application thread fills the
// buffer the network thread frees, the network thread fills the one a
// delivery worker (or, for messages taken without a hand-over, the network
// thread itself) frees. Each such free goes back to another thread's heap
// under that heap's lock, and each new buffer is memory the allocator may
// have to find again. A connection moves the same few dozen buffers around
// all the time, so it keeps them.
//
// What a kept buffer held is not wiped: these are the messages of a data
// channel, the same bytes the allocator would have kept in freed memory.
//
// Threads: `Take` and `Give` from any thread.
#ifndef KESTRY_INTERNAL_RTC_BUFFER_POOL_H_
#define KESTRY_INTERNAL_RTC_BUFFER_POOL_H_

#include <cstddef>
#include <mutex>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/thread_annotations.h"

namespace kestry::rtc::engine {

class BufferPool {
 public:
  // Keeps at most `max_buffers` buffers, none with more than
  // `max_capacity` bytes of room.
  BufferPool(size_t max_buffers, size_t max_capacity)
      : max_buffers_(max_buffers), max_capacity_(max_capacity) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer, with the room of a kept one when there is one.
  base::Bytes Take();
  // Keeps `b` for a later `Take` if there is room for it; frees it if not.
  void Give(base::Bytes b);

  size_t kept() const;

 private:
  const size_t max_buffers_;
  const size_t max_capacity_;
  mutable base::Mutex mu_;
  std::vector<base::Bytes> free_ GUARDED_BY(mu_);
};

}  // namespace kestry::rtc::engine

#endif  // KESTRY_INTERNAL_RTC_BUFFER_POOL_H_
