// An in-memory pair of message channels for tests of units that sit on the
// payload channel's narrow interface: messages in order, both ends closed
// together, a size limit like the payload channel's, and a hook to see or
// refuse what is sent.
#ifndef KESTRY_INTERNAL_TESTSUPPORT_MESSAGE_PIPE_H_
#define KESTRY_INTERNAL_TESTSUPPORT_MESSAGE_PIPE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/payload/message_channel.h"

namespace kestry::testsupport {

inline const base::Error ErrMessagePipeClosed = base::Error::New("MESSAGE_PIPE_CLOSED");
inline const base::Error ErrMessagePipeTooLarge = base::Error::New("MESSAGE_PIPE_TOO_LARGE");

struct MessagePipeOptions {
  size_t capacity = 128;
  // Like the payload channel: 1 to 12288 bytes per message.
  size_t max_message_bytes = 12288;
};

class MessagePipe final : public payload::MessageChannel {
 public:
  struct Link;
  MessagePipe(std::shared_ptr<Link> link, int side);

  base::Error Close() override;
  base::Queue<base::SecretBytes>& Incoming() override;
  // ErrMessagePipeTooLarge for an empty or oversized message (nothing is
  // delivered), ErrMessagePipeClosed once closed, or the context's error.
  base::Error Send(const base::Context& ctx, base::ByteView message) override;
  // The same without waiting: base::ErrWouldBlock while the other end's
  // queue is full.
  base::Error TrySend(base::ByteView message) override;
  // Called when the other end takes a message, and when the pair closes.
  void SetWritableHook(std::function<void()> hook) override;
  const base::Event& Done() const override;

  // Puts a message on this end's own incoming queue, as if the other end had
  // sent it.
  base::Error Inject(base::ByteView message);
  // Messages this end delivered, as text, in order.
  std::vector<std::string> Sent() const;
  // Times Close() was called on this end.
  int CloseCount() const { return close_count_.load(); }
  bool IsClosed() const;

 private:
  std::shared_ptr<Link> link_;
  const int side_;
  mutable std::mutex mu_;
  std::vector<std::string> sent_;  // guarded by mu_
  std::atomic<int> close_count_{0};
};

std::pair<std::shared_ptr<MessagePipe>, std::shared_ptr<MessagePipe>> NewMessagePipePair(
    const MessagePipeOptions& options = {});

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_MESSAGE_PIPE_H_
