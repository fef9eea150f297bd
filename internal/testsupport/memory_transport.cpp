/*
 * Joins two transport ends through a shared Link with one bounded queue per direction. A send
 * pushes into the other side's queue, and when the receiver pops a frame the sender's writable
 * hook runs. Closing either end closes both.
 */
#include "internal/testsupport/memory_transport.h"

namespace kestry::testsupport {

struct MemoryTransport::Link {
  explicit Link(const MemoryTransportOptions& o)
      : options(o),
        queues{base::Queue<base::Bytes>(o.capacity), base::Queue<base::Bytes>(o.capacity)} {}
  MemoryTransportOptions options;
  // queues[i] is what side i receives.
  base::Queue<base::Bytes> queues[2];
  base::Event done;
  // Handed out by Done when offer_done is off, so that waiters get an event that closing does not
  // set.
  base::Event never;
  std::mutex hook_mu;
  // writable[i] is side i's writable hook, run when side 1-i takes a frame.
  std::function<void()> writable[2];  // guarded by hook_mu

  // The hook is copied and then called without the lock, so it may itself replace the hook.
  void Writable(int side) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(hook_mu);
      hook = writable[side];
    }
    if (hook) hook();
  }
  void CloseAll() {
    // Set before the queues close, so a sender woken by that already sees the transport as closed.
    done.Set();
    queues[0].Close();
    queues[1].Close();
    Writable(0);
    Writable(1);
  }
};

MemoryTransport::MemoryTransport(std::shared_ptr<Link> link, int side)
    : link_(std::move(link)), side_(side) {
  // The pop hook lives in a queue owned by the Link, so a strong pointer would form a cycle and
  // keep the Link alive forever.
  std::weak_ptr<Link> weak = link_;
  const int writer = 1 - side_;
  link_->queues[side_].SetPopHook([weak, writer](const base::Bytes&) {
    if (auto l = weak.lock()) l->Writable(writer);
  });
}

MemoryTransport::~MemoryTransport() = default;

base::Error MemoryTransport::Close() {
  ++close_count_;
  link_->CloseAll();
  return base::Error();
}

base::Queue<base::Bytes>& MemoryTransport::Incoming() { return link_->queues[side_]; }

const base::Event& MemoryTransport::Done() const {
  return link_->options.offer_done ? link_->done : link_->never;
}

void MemoryTransport::SetWritableHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(link_->hook_mu);
  link_->writable[side_] = std::move(hook);
}

base::Error MemoryTransport::TrySend(base::ByteView view) {
  if (link_->done.IsSet()) return ErrMemoryTransportClosed;
  base::Bytes frame(view.begin(), view.end());
  FrameHook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = hook_;
  }
  std::vector<base::Bytes> frames;
  if (hook) {
    frames = hook(frame);
  } else {
    frames.push_back(frame);
  }
  base::Queue<base::Bytes>& out = link_->queues[1 - side_];
  // Room is checked for the whole batch: with capacity 4 and 3 queued, a hook that returns two
  // frames gets ErrWouldBlock before either is pushed.
  if (out.Size() + frames.size() > out.Capacity()) return base::ErrWouldBlock;
  {
    // Stores the caller's frame, not the hook's output, and only after the room check, so a send
    // refused there leaves no record.
    std::lock_guard<std::mutex> lock(mu_);
    if (recording_) sent_.push_back(std::move(frame));
  }
  for (base::Bytes& f : frames) {
    base::Error err = out.TryPush(std::move(f));
    if (base::Is(err, base::ErrQueueClosed)) return ErrMemoryTransportClosed;
    if (base::Is(err, base::ErrQueueFull)) return base::ErrWouldBlock;
  }
  ++sent_count_;
  return base::Error();
}

bool MemoryTransport::IsClosed() const { return link_->done.IsSet(); }

// Records the frame before pushing, unlike TrySend, so one whose push fails still appears in
// SentFrames but does not raise sent_count_.
base::Error MemoryTransport::SendFrame(const base::Context& ctx, base::Bytes frame) {
  if (link_->done.IsSet()) return ErrMemoryTransportClosed;
  FrameHook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (recording_) sent_.push_back(frame);
    hook = hook_;
  }
  base::Queue<base::Bytes>& out = link_->queues[1 - side_];
  auto push = [&](base::Bytes f) -> base::Error {
    base::Error err = out.Push(ctx, std::move(f));
    if (base::Is(err, base::ErrQueueClosed)) return ErrMemoryTransportClosed;
    return err;
  };
  if (!hook) {
    KESTRY_RETURN_IF_ERROR(push(std::move(frame)));
  } else {
    for (base::Bytes& f : hook(frame)) KESTRY_RETURN_IF_ERROR(push(std::move(f)));
  }
  ++sent_count_;
  return base::Error();
}

void MemoryTransport::SetSendHook(FrameHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

base::Error MemoryTransport::Inject(base::Bytes frame) {
  // Goes into this side's own queue as if the peer had sent it, without passing the send hook or
  // the recording.
  base::Error err = link_->queues[side_].Push(*base::Background(), std::move(frame));
  if (base::Is(err, base::ErrQueueClosed)) return ErrMemoryTransportClosed;
  return err;
}

void MemoryTransport::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  recording_ = on;
}

std::vector<base::Bytes> MemoryTransport::SentFrames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>>
NewMemoryTransportPair(const MemoryTransportOptions& options) {
  auto link = std::make_shared<MemoryTransport::Link>(options);
  return {std::make_shared<MemoryTransport>(link, 0), std::make_shared<MemoryTransport>(link, 1)};
}

}  // namespace kestry::testsupport
