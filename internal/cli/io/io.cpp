/*
 * Moves bytes between commands and file descriptors, memory or in-process pipes, with reads that a
 * context can cut short. Descriptor reads try the system call first or poll first, depending on
 * whether a context is involved, and share one step that tells "nothing yet" from end of input.
 * The buffered pipe's two ends share one state object, whose mutex guards the buffer and both
 * closed flags and whose condition variable wakes the reader. Cancellation is turned into whatever
 * the blocked reader waits on: an eventfd beside the polled descriptor, or a notification on that
 * condition variable.
 */
#include "internal/cli/io/io.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>

namespace kestry::cli::io {

namespace {

// "no space left on device": strerror's text with a lower-case first letter,
// the form the rest of kestry's error texts use.
std::string ErrnoText(int err) {
  char buf[256];
  // This form of strerror_r returns the text's address, which need not be `buf`, so the result is
  // read through `text`.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out(text);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// Closes an eventfd wake-up when it goes out of scope, after detaching it from
// the context, so the cancel callback never writes to a closed descriptor.
class Wakeup {
 public:
  explicit Wakeup(const base::Context& ctx) : ctx_(ctx) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // `fd_` stays -1, which tells the destructor that nothing was registered; the caller checks
    // fd() and reads errno straight afterwards.
    if (fd_ < 0) return;
    const int fd = fd_;
    // Captures the descriptor number by value, so the callback does not touch this object.
    id_ = const_cast<base::Context&>(ctx_).OnCancel([fd] {
      // An eventfd takes writes of an 8-byte integer, hence uint64_t.
      const uint64_t one = 1;
      // A failed write only means the counter is already non-zero.
      [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    });
  }
  ~Wakeup() {
    if (fd_ < 0) return;
    const_cast<base::Context&>(ctx_).RemoveOnCancel(id_);
    close(fd_);
  }
  int fd() const { return fd_; }

 private:
  const base::Context& ctx_;
  int fd_ = -1;
  uint64_t id_ = 0;
};

}  // namespace

base::Result<size_t> Reader::ReadContext(const base::Context& ctx, base::MutableByteView out) {
  if (ctx.IsDone()) return ctx.Err();
  return Read(out);
}

// ---- FdReader ----

base::Result<size_t> FdReader::ReadReady(base::MutableByteView out, bool* would_block) {
  *would_block = false;
  for (;;) {
    ssize_t n = read(fd_, out.data(), out.size());
    // Zero from read(2) means end of input and is passed on with `would_block` still false.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *would_block = true;
      // This zero is not the end of input; callers must look at `would_block` before trusting the
      // count.
      return size_t{0};
    }
    return base::Error::New("read " + name_ + ": " + ErrnoText(errno));
  }
}

base::Result<size_t> FdReader::Read(base::MutableByteView out) {
  if (out.empty()) return size_t{0};
  for (;;) {
    bool would_block = false;
    auto n = ReadReady(out, &would_block);
    if (!n.ok() || !would_block) return n;
    // A non-blocking descriptor: wait until it is readable.
    pollfd p{fd_, POLLIN, 0};
    // An interrupted poll just leads to another read attempt, which comes back here if there is
    // still no data.
    if (poll(&p, 1, -1) < 0 && errno != EINTR) {
      return base::Error::New("read " + name_ + ": " + ErrnoText(errno));
    }
  }
}

base::Result<size_t> FdReader::ReadContext(const base::Context& ctx, base::MutableByteView out) {
  if (ctx.IsDone()) return ctx.Err();
  if (out.empty()) return size_t{0};
  // poll(2) skips negative descriptors, which would leave only the wake-up.
  if (fd_ < 0) return base::Error::New("read " + name_ + ": bad file descriptor");
  // Lives for the whole loop, so one registration serves every poll, and each return path below
  // detaches it.
  Wakeup wakeup(ctx);
  if (wakeup.fd() < 0) return base::Error::New("read " + name_ + ": " + ErrnoText(errno));
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::New("read " + name_ + ": " + ErrnoText(errno));
    }
    // Cancellation wins over input that arrived at the same moment, so a
    // cancelled reader consumes nothing.
    if (p[1].revents != 0 || ctx.IsDone()) return ctx.Err();
    // Hang-up and error events are not handled here: they fall through to the read, which reports
    // the end of input or the actual error.
    if (p[0].revents & POLLNVAL) return base::Error::New("read " + name_ + ": bad file descriptor");
    if (p[0].revents == 0) continue;
    bool would_block = false;
    auto n = ReadReady(out, &would_block);
    // If the descriptor was ready but the read would block, for example because another process
    // took the bytes, the loop polls again instead of reporting a false end of input.
    if (!n.ok() || !would_block) return n;
  }
}

// ---- FdWriter ----

base::Error FdWriter::Write(base::ByteView data) {
  // Counts the bytes already accepted. With 10 bytes and a first write taking 4, the next call
  // starts at offset 4 with 6 left. Empty `data` succeeds without any system call.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      // Leaves the loop with poll's errno intact for the error text at the end; an interrupted
      // poll retries the write instead.
      if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    // A zero return sets no errno, so this case needs its own text.
    if (n == 0) return base::Error::New("write " + name_ + ": short write");
    break;
  }
  if (done == data.size()) return base::Error();
  return base::Error::New("write " + name_ + ": " + ErrnoText(errno));
}

// ---- MemoryReader, OneByteReader, StringWriter ----

base::Result<size_t> MemoryReader::Read(base::MutableByteView out) {
  // `pos_` never passes the end, so the subtraction cannot wrap. Five bytes read through a 3-byte
  // view give 3, then 2, then 0 for the end of input.
  const size_t n = std::min(out.size(), data_.size() - pos_);
  std::copy_n(data_.data() + pos_, n, out.data());
  pos_ += n;
  return n;
}

base::Result<size_t> MemoryReader::ReadContext(const base::Context& ctx,
                                               base::MutableByteView out) {
  if (ctx.IsDone()) return ctx.Err();
  return Read(out);
}

base::Result<size_t> OneByteReader::Read(base::MutableByteView out) {
  // Must come before first(1), which needs at least one byte of room.
  if (out.empty()) return size_t{0};
  return inner_.Read(out.first(1));
}

base::Result<size_t> OneByteReader::ReadContext(const base::Context& ctx,
                                                base::MutableByteView out) {
  if (out.empty()) return size_t{0};
  return inner_.ReadContext(ctx, out.first(1));
}

base::Error StringWriter::Write(base::ByteView data) {
  base::MutexLock lock(mu_);
  text_.append(base::AsText(data));
  return base::Error();
}

std::string StringWriter::Text() const {
  // Text() returns a copy made under the lock, so later writes do not change what the caller
  // holds.
  base::MutexLock lock(mu_);
  return text_;
}

// ---- Pipe ----

struct PipeReader::State {
  base::Mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> buffer GUARDED_BY(mu);
  bool writer_closed GUARDED_BY(mu) = false;
  bool reader_closed GUARDED_BY(mu) = false;
};

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe() {
  auto state = std::make_shared<PipeReader::State>();
  // The constructors are private and open to this friend function, which std::make_unique could
  // not use, hence the plain `new`.
  return {std::unique_ptr<PipeReader>(new PipeReader(state)),
          std::unique_ptr<PipeWriter>(new PipeWriter(state))};
}

PipeReader::~PipeReader() { Close(); }

void PipeReader::Close() {
  {
    // The flag changes under the mutex so that a reader between testing its condition and going to
    // sleep cannot miss the notification.
    base::MutexLock lock(state_->mu);
    state_->reader_closed = true;
    // Unread bytes are dropped, so a read after closing returns 0.
    state_->buffer.clear();
  }
  state_->cv.notify_all();
}

// Shared by both read methods; a null `ctx` means that only data or a close ends the wait.
base::Result<size_t> PipeReader::ReadUntil(const base::Context* ctx, base::MutableByteView out) {
  if (out.empty()) return size_t{0};
  uint64_t cancel_id = 0;
  if (ctx != nullptr) {
    // Wake the wait below when the context ends. Taking the lock orders the
    // notification after the waiter's check of IsDone().
    auto state = state_;
    cancel_id = const_cast<base::Context*>(ctx)->OnCancel([state] {
      { base::MutexLock lock(state->mu); }
      state->cv.notify_all();
    });
  }
  base::Result<size_t> result = size_t{0};
  {
    base::MutexLock lock(state_->mu);
    // The loop rechecks everything after each wake-up, since a wait may end spuriously or because
    // of an unrelated notification.
    while (state_->buffer.empty() && !state_->writer_closed && !state_->reader_closed &&
           !(ctx != nullptr && ctx->IsDone())) {
      lock.Wait(state_->cv);
    }
    // Tested before the buffer, so a cancelled read leaves buffered bytes in place.
    if (ctx != nullptr && ctx->IsDone()) {
      result = ctx->Err();
    } else {
      // Bytes written before the writer closed are still delivered: with 10 buffered and room for
      // 4, reads give 4, 4, 2 and then 0. An empty buffer here means that one end has closed.
      const size_t n = std::min(out.size(), state_->buffer.size());
      std::copy_n(state_->buffer.begin(), n, out.data());
      state_->buffer.erase(state_->buffer.begin(), state_->buffer.begin() + static_cast<long>(n));
      result = n;
    }
  }
  // Runs after the mutex is released, because the callback takes that same mutex.
  if (ctx != nullptr) const_cast<base::Context*>(ctx)->RemoveOnCancel(cancel_id);
  return result;
}

base::Result<size_t> PipeReader::Read(base::MutableByteView out) { return ReadUntil(nullptr, out); }

base::Result<size_t> PipeReader::ReadContext(const base::Context& ctx, base::MutableByteView out) {
  if (ctx.IsDone()) return ctx.Err();
  return ReadUntil(&ctx, out);
}

PipeWriter::~PipeWriter() { Close(); }

void PipeWriter::Close() {
  {
    base::MutexLock lock(state_->mu);
    state_->writer_closed = true;
  }
  state_->cv.notify_all();
}

base::Error PipeWriter::Write(base::ByteView data) {
  {
    base::MutexLock lock(state_->mu);
    if (state_->reader_closed || state_->writer_closed) return ErrPipeClosed;
    // The whole of `data` goes in under one lock, so concurrent writes do not interleave their
    // bytes.
    state_->buffer.insert(state_->buffer.end(), data.begin(), data.end());
  }
  state_->cv.notify_all();
  return base::Error();
}

std::pair<std::unique_ptr<SyncPipeReader>, std::unique_ptr<SyncPipeWriter>> NewSyncPipe() {
  // Both ends hold the pipe through a shared pointer, so either may be destroyed first.
  auto pipe = std::make_shared<base::SyncPipe>();
  return {std::make_unique<SyncPipeReader>(pipe), std::make_unique<SyncPipeWriter>(pipe)};
}

}  // namespace kestry::cli::io
