/*
 * Passes bytes from a writing thread straight to reading threads without a buffer in between.
 * Write publishes a pointer to the caller's bytes in the shared State, Read copies from it and
 * counts `left` down, and Write returns once that count is zero or a close or the context cuts it
 * short. One mutex guards all of State, and its one condition variable serves readers, the active
 * writer and queued writers alike, so every wake-up goes to all of them and each rechecks its own
 * condition.
 */
#include "internal/base/sync_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "internal/base/context.h"

namespace kestry::base {

struct SyncPipe::State {
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;  // a writer owns `pending`
  const uint8_t* pending = nullptr;
  size_t left = 0;  // bytes of `pending` not taken yet
  bool read_closed = false;
  bool write_closed = false;
};

namespace {

// Wakes the pipe's waiters when `ctx` ends, for as long as it lives. The
// wake-up takes the lock, so it cannot slip between a waiter's check of the
// context and its sleep.
template <typename State>
class CancelWake {
 public:
  CancelWake(const Context* ctx, const std::shared_ptr<State>& state) : ctx_(ctx) {
    if (ctx_ == nullptr) return;
    // Held weakly so that a registered callback does not keep the State alive; one that runs after
    // the pipe is gone does nothing.
    std::weak_ptr<State> weak = state;
    id_ = const_cast<Context*>(ctx_)->OnCancel([weak] {
      auto s = weak.lock();
      if (!s) return;
      { std::lock_guard<std::mutex> lock(s->mu); }
      s->cv.notify_all();
    });
  }
  ~CancelWake() {
    if (ctx_ != nullptr) const_cast<Context*>(ctx_)->RemoveOnCancel(id_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

 private:
  const Context* ctx_;
  uint64_t id_ = 0;
};

bool Ended(const Context* ctx) { return ctx != nullptr && ctx->IsDone(); }

}  // namespace

SyncPipe::SyncPipe() : state_(std::make_shared<State>()) {}

SyncPipe::~SyncPipe() {
  CloseRead();
  CloseWrite();
}

Result<size_t> SyncPipe::Read(MutableByteView out, const Context* ctx) {
  if (out.empty()) return size_t{0};
  // Declared before the lock, so it is destroyed after the unlock: the callback takes `mu` itself,
  // and registering or removing it must not happen with `mu` held.
  CancelWake wake(ctx, state_);
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return s.left > 0 || s.read_closed || s.write_closed || Ended(ctx); });
  if (s.read_closed) return ErrPipeClosed;
  // Tested before `left`, because a write cut off by CloseWrite leaves its bytes pending until its
  // thread wakes, and those must not be delivered.
  if (s.write_closed) return size_t{0};
  if (s.left > 0) {
    const size_t n = std::min(out.size(), s.left);
    std::memcpy(out.data(), s.pending, n);
    s.pending += n;
    s.left -= n;
    if (s.left == 0) s.cv.notify_all();
    return n;
  }
  // Only an ended context can have let the wait finish here, so `ctx` is not null.
  return ctx->Err();
}

Error SyncPipe::Write(ByteView data, const Context* ctx, size_t* taken) {
  if (taken != nullptr) *taken = 0;
  CancelWake wake(ctx, state_);
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  auto closed = [&] { return s.read_closed || s.write_closed; };
  // Later writers queue here until `writing` is false, which keeps each write's bytes together.
  s.cv.wait(lock, [&] { return !s.writing || closed() || Ended(ctx); });
  if (closed()) return ErrPipeClosed;
  if (Ended(ctx)) return ctx->Err();
  if (data.empty()) return Error();

  s.writing = true;
  // Not copied: the caller's memory stays valid because Write clears this pointer under the lock
  // before it returns.
  s.pending = data.data();
  s.left = data.size();
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.left == 0 || closed() || Ended(ctx); });
  const size_t left = s.left;
  s.writing = false;
  s.pending = nullptr;
  s.left = 0;
  s.cv.notify_all();
  if (taken != nullptr) *taken = data.size() - left;
  // Tested first, so a write whose last byte was taken succeeds even if a close or cancel arrived
  // before this thread woke.
  if (left == 0) return Error();
  if (closed()) return ErrPipeClosed;
  return ctx->Err();
}

void SyncPipe::CloseRead() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->read_closed = true;
  }
  state_->cv.notify_all();
}

void SyncPipe::CloseWrite() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->write_closed = true;
  }
  state_->cv.notify_all();
}

}  // namespace kestry::base
