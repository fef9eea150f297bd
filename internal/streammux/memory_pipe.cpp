/*
 * Joins two ByteStream ends through a pair of bounded ring buffers held in one shared object. Each
 * end reads from one direction and writes to the other; a Write larger than the free space goes in
 * pieces, waiting for the reader in between. Closing or destroying either end marks both
 * directions closed and wakes their waiters. ReadFull, also here, repeats Read on a byte stream
 * until the buffer is full.
 */
#include "internal/streammux/memory_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/thread_annotations.h"

namespace kestry::streammux {

base::Error ReadFull(ByteStream& s, base::MutableByteView buf) {
  size_t done = 0;
  while (done < buf.size()) {
    IoResult r = s.Read(buf.subspan(done));
    done += r.n;
    if (r.err) {
      if (base::Is(r.err, ErrEOF) && done > 0 && done < buf.size()) return ErrUnexpectedEOF;
      // An error that arrives together with the last bytes needed is dropped, since the caller has
      // its full buffer.
      if (done == buf.size()) return {};
      return r.err;
    }
  }
  return {};
}

namespace {

// One direction of a pipe: a ring buffer with its own lock, so that the two
// directions never contend, and waiters are woken only when there are any.
struct Direction {
  explicit Direction(size_t capacity) : ring(capacity) {}
  base::Mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  std::vector<uint8_t> ring GUARDED_BY(mu);
  size_t head GUARDED_BY(mu) = 0;
  size_t size GUARDED_BY(mu) = 0;
  int readers_waiting GUARDED_BY(mu) = 0;
  int writers_waiting GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
};

struct Shared {
  explicit Shared(size_t capacity) : dir{Direction(capacity), Direction(capacity)} {}
  Direction dir[2];
  void Close() {
    for (Direction& d : dir) {
      {
        base::MutexLock lock(d.mu);
        d.closed = true;
      }
      d.readable.notify_all();
      d.writable.notify_all();
    }
  }
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side)
      : s_(std::move(s)), in_(s_->dir[side]), out_(s_->dir[1 - side]) {}
  ~PipeEnd() override { Close().IgnoreError(); }

  IoResult Read(base::MutableByteView buf) override {
    if (buf.empty()) return {};
    Direction& d = in_;
    base::MutexLock lock(d.mu);
    while (d.size == 0 && !d.closed) {
      ++d.readers_waiting;
      lock.Wait(d.readable);
      --d.readers_waiting;
    }
    if (d.size == 0) return {0, ErrEOF};
    size_t n = std::min(buf.size(), d.size);
    size_t cap = d.ring.size();
    // The bytes may wrap past the end of the ring. With cap 8, head 6 and n 4, two bytes come from
    // offset 6 and two from offset 0, and head becomes (6 + 4) % 8 = 2.
    size_t first = std::min(n, cap - d.head);
    std::memcpy(buf.data(), d.ring.data() + d.head, first);
    if (n > first) std::memcpy(buf.data() + first, d.ring.data(), n - first);
    d.head = (d.head + n) % cap;
    d.size -= n;
    bool wake = d.writers_waiting > 0;
    lock.Unlock();
    if (wake) d.writable.notify_one();
    return {n, {}};
  }

  IoResult Write(base::ByteView data) override {
    Direction& d = out_;
    size_t done = 0;
    base::MutexLock lock(d.mu);
    while (done < data.size()) {
      while (d.size == d.ring.size() && !d.closed) {
        ++d.writers_waiting;
        lock.Wait(d.writable);
        --d.writers_waiting;
      }
      if (d.closed) return {done, ErrClosedPipe};
      size_t cap = d.ring.size();
      size_t n = std::min(data.size() - done, cap - d.size);
      size_t tail = (d.head + d.size) % cap;
      size_t first = std::min(n, cap - tail);
      std::memcpy(d.ring.data() + tail, data.data() + done, first);
      if (n > first) std::memcpy(d.ring.data(), data.data() + done + first, n - first);
      d.size += n;
      done += n;
      // Waking a reader after each piece is needed for data larger than the ring: the next pass
      // waits for space that only a reader can free.
      if (d.readers_waiting > 0) d.readable.notify_one();
    }
    return {done, {}};
  }

  base::Error Close() override {
    s_->Close();
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
  Direction& in_;
  Direction& out_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> NewMemoryPipe(size_t capacity) {
  // A ring of size 0 would count as full for ever, and a Write would wait until the pipe closed.
  auto shared = std::make_shared<Shared>(std::max<size_t>(capacity, 1));
  return {std::make_unique<PipeEnd>(shared, 0), std::make_unique<PipeEnd>(shared, 1)};
}

}  // namespace kestry::streammux
