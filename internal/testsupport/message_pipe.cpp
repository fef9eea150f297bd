/*
 * Joins two test ends through one shared Link, which holds a receive queue per side, a common
 * closed event and the writable hooks. A send from side i goes onto queues[1 - i], and its text is
 * recorded once the queue has taken it. A pop on the other side calls back the sender's writable
 * hook. Close from either end ends both directions and then calls both hooks.
 */
#include "internal/testsupport/message_pipe.h"

namespace kestry::testsupport {

struct MessagePipe::Link {
  explicit Link(const MessagePipeOptions& o)
      : options(o),
        queues{base::Queue<base::SecretBytes>(o.capacity),
               base::Queue<base::SecretBytes>(o.capacity)} {}
  MessagePipeOptions options;
  base::Queue<base::SecretBytes> queues[2];  // queues[i]: what side i receives
  base::Event done;
  std::mutex hook_mu;
  std::function<void()> writable[2];  // guarded by hook_mu; side i's hook

  // Copies the hook under the lock and calls it outside, so a hook may itself call SetWritableHook
  // without deadlocking on hook_mu.
  void Writable(int side) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(hook_mu);
      hook = writable[side];
    }
    if (hook) hook();
  }
};

MessagePipe::MessagePipe(std::shared_ptr<Link> link, int side)
    : link_(std::move(link)), side_(side) {
  // Link owns the queues, so a shared_ptr held by their pop hook would keep Link alive forever. A
  // pop from queues[0] makes room for side 1, hence the writer is 1 - side_.
  std::weak_ptr<Link> weak = link_;
  const int writer = 1 - side_;
  link_->queues[side_].SetPopHook([weak, writer](const base::SecretBytes&) {
    if (auto l = weak.lock()) l->Writable(writer);
  });
}

base::Error MessagePipe::Close() {
  ++close_count_;
  link_->done.Set();
  link_->queues[0].Close();
  link_->queues[1].Close();
  link_->Writable(0);
  link_->Writable(1);
  return base::Error();
}

const base::Event& MessagePipe::Done() const { return link_->done; }

void MessagePipe::SetWritableHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(link_->hook_mu);
  link_->writable[side_] = std::move(hook);
}

base::Error MessagePipe::TrySend(base::ByteView message) {
  if (message.empty() || message.size() > link_->options.max_message_bytes) {
    return ErrMessagePipeTooLarge;
  }
  if (link_->done.IsSet()) return ErrMessagePipeClosed;
  base::Error err = link_->queues[1 - side_].TryPush(base::SecretBytes(message));
  if (base::Is(err, base::ErrQueueClosed)) return ErrMessagePipeClosed;
  if (base::Is(err, base::ErrQueueFull)) return base::ErrWouldBlock;
  // Recorded only after the push succeeded, so refused messages stay out of Sent(). The receiver
  // may already have popped the message by then.
  std::lock_guard<std::mutex> lock(mu_);
  sent_.emplace_back(base::AsText(message));
  return base::Error();
}

base::Queue<base::SecretBytes>& MessagePipe::Incoming() { return link_->queues[side_]; }

bool MessagePipe::IsClosed() const { return link_->done.IsSet(); }

base::Error MessagePipe::Send(const base::Context& ctx, base::ByteView message) {
  if (message.empty() || message.size() > link_->options.max_message_bytes) {
    return ErrMessagePipeTooLarge;
  }
  if (link_->done.IsSet()) return ErrMessagePipeClosed;
  base::Error err = link_->queues[1 - side_].Push(ctx, base::SecretBytes(message));
  if (base::Is(err, base::ErrQueueClosed)) return ErrMessagePipeClosed;
  if (err) return err;
  std::lock_guard<std::mutex> lock(mu_);
  sent_.emplace_back(base::AsText(message));
  return base::Error();
}

base::Error MessagePipe::Inject(base::ByteView message) {
  // The background context sets no deadline on the wait for room. The size limits of Send are not
  // applied here, and nothing is added to sent_.
  base::Error err = link_->queues[side_].Push(*base::Background(), base::SecretBytes(message));
  if (base::Is(err, base::ErrQueueClosed)) return ErrMessagePipeClosed;
  return err;
}

std::vector<std::string> MessagePipe::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

std::pair<std::shared_ptr<MessagePipe>, std::shared_ptr<MessagePipe>> NewMessagePipePair(
    const MessagePipeOptions& options) {
  auto link = std::make_shared<MessagePipe::Link>(options);
  return {std::make_shared<MessagePipe>(link, 0), std::make_shared<MessagePipe>(link, 1)};
}

}  // namespace kestry::testsupport
