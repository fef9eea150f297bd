/*
 * Turns a channel of whole messages into a byte stream with a deadline. Write cuts its data into
 * pieces of at most kFramePiece, and Read hands out a received message over as many calls as the
 * caller's buffer needs. Close, the destructor and an expired deadline share one shutdown, which
 * cancels the context that reads and sends wait on. Reading, writing and the timer state each have
 * their own lock, so a blocked Read does not hold up Write or Close.
 */
#include "internal/chat/frame_conn.h"

#include <algorithm>
#include <cstring>

namespace kestry::chat {

std::shared_ptr<FrameConn> FrameConn::New(const base::ContextPtr& parent,
                                          std::shared_ptr<payload::MessageChannel> channel,
                                          std::function<void()> close_link) {
  auto [ctx, cancel] = base::WithCancel(parent);
  return std::make_shared<FrameConn>(Private{}, ctx, cancel, std::move(channel),
                                     std::move(close_link));
}

FrameConn::FrameConn(Private, base::ContextPtr ctx, base::CancelFunc cancel,
                     std::shared_ptr<payload::MessageChannel> channel,
                     std::function<void()> close_link)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      channel_(std::move(channel)),
      close_link_(std::move(close_link)) {}

FrameConn::~FrameConn() { Close(); }

base::Result<size_t> FrameConn::Read(base::MutableByteView buf) {
  if (buf.empty()) return size_t{0};
  base::MutexLock lock(read_mu_);
  // A loop, so that an empty message is skipped and not returned as 0 bytes. A 10-byte message
  // read into a 4-byte buffer comes out as 4, 4 and 2.
  while (rest_at_ >= rest_.size()) {
    if (ctx_->IsDone()) return ErrEndOfStream;
    base::Result<base::SecretBytes> next = channel_->Incoming().Pop(*ctx_);
    if (!next.ok()) return ErrEndOfStream;
    rest_ = std::move(next).value();
    rest_at_ = 0;
  }
  const size_t n = std::min(buf.size(), rest_.size() - rest_at_);
  std::memcpy(buf.data(), rest_.data() + rest_at_, n);
  rest_at_ += n;
  if (rest_at_ == rest_.size()) {
    rest_.Wipe();
    rest_at_ = 0;
  }
  return n;
}

base::Error FrameConn::Write(base::ByteView data, size_t* written) {
  // Held for all pieces, so concurrent writes do not mix. On failure `written` counts the pieces
  // sent before it.
  base::MutexLock lock(write_mu_);
  size_t done = 0;
  while (done < data.size()) {
    const size_t piece = std::min(kFramePiece, data.size() - done);
    if (base::Error err = channel_->Send(*ctx_, data.subspan(done, piece))) {
      if (written) *written = done;
      return err;
    }
    done += piece;
  }
  if (written) *written = done;
  return base::Error();
}

// Raising the generation disarms a callback that has already started; the caller must cancel the
// returned ID after releasing mu_.
uint64_t FrameConn::DropTimerLocked() {
  ++generation_;
  uint64_t id = timer_;
  timer_ = 0;
  return id;
}

void FrameConn::Close() {
  // Later and concurrent calls return at once rather than wait for the first:
  // a deadline firing while Close cancels it must not wait for that Close.
  if (closing_.exchange(true)) return;
  {
    cancel_();
    if (close_link_) close_link_();
    uint64_t id;
    {
      base::MutexLock lock(mu_);
      closed_ = true;
      id = DropTimerLocked();
    }
    // Cancel waits for a firing in progress (unless this is it), which may
    // itself be waiting for mu_: so never under the lock.
    if (id) base::Timer::Cancel(id);
  }
}

void FrameConn::SetDeadline(Deadline t) {
  uint64_t old;
  {
    base::MutexLock lock(mu_);
    old = DropTimerLocked();
    if (t && !closed_) {
      // A weak pointer, so a pending deadline does not keep the connection alive.
      std::weak_ptr<FrameConn> weak = weak_from_this();
      const uint64_t generation = generation_;
      timer_ = base::Timer::Schedule(*t, [weak, generation] {
        if (auto self = weak.lock()) self->Expire(generation);
      });
    }
  }
  if (old) base::Timer::Cancel(old);
}

void FrameConn::Expire(uint64_t generation) {
  {
    base::MutexLock lock(mu_);
    if (generation != generation_ || closed_) return;  // replaced or removed
  }
  // Runs after mu_ is released, because Close takes it again.
  Close();
}

}  // namespace kestry::chat
