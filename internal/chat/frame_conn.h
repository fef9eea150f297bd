// A payload channel seen as a byte stream, so that TLS can run over a
// native link: writes go out as messages of at most 8192 bytes (below the
// channel's 12288), reads hand out received messages piece by piece.
//
// One deadline covers reading and writing, and when it passes it closes the
// whole connection and its link rather than failing one call. The deadline
// runs on the process timer and holds only a weak reference, so a deadline
// that fires after Close or after the connection is gone does nothing.
#ifndef KESTRY_INTERNAL_CHAT_FRAME_CONN_H_
#define KESTRY_INTERNAL_CHAT_FRAME_CONN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/thread_annotations.h"
#include "internal/chat/conn.h"
#include "internal/payload/message_channel.h"

namespace kestry::chat {

inline constexpr size_t kFramePiece = 8192;
// The network name of a frame connection's addresses; nothing reads it.
inline constexpr std::string_view kFrameNetwork = "kestry-rtc";

class FrameConn final : public Conn, public std::enable_shared_from_this<FrameConn> {
 public:
  // `close_link` closes the channel and then the link under it; it runs once,
  // from the first Close (or the destructor).
  static std::shared_ptr<FrameConn> New(const base::ContextPtr& parent,
                                        std::shared_ptr<payload::MessageChannel> channel,
                                        std::function<void()> close_link);
  ~FrameConn() override;

  // End of stream once the connection, its context or the channel ended.
  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Error Write(base::ByteView data, size_t* written = nullptr) override;
  // Cancels the context (releasing a waiting Read or Write), closes the link,
  // then drops a pending deadline. Later calls, and calls made while the
  // first is still closing, return at once and do nothing.
  void Close() override;
  // All three set the one deadline; absent removes it.
  void SetDeadline(Deadline t) override;
  void SetReadDeadline(Deadline t) override { SetDeadline(t); }
  void SetWriteDeadline(Deadline t) override { SetDeadline(t); }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "peer"; }
  static std::string_view Network() { return kFrameNetwork; }

 private:
  struct Private {};

 public:
  FrameConn(Private, base::ContextPtr ctx, base::CancelFunc cancel,
            std::shared_ptr<payload::MessageChannel> channel, std::function<void()> close_link);

 private:
  void Expire(uint64_t generation) EXCLUDES(mu_);
  // Takes the pending timer out under mu_ (so a late firing finds itself
  // replaced) and returns its id for cancelling outside the lock.
  uint64_t DropTimerLocked() REQUIRES(mu_);

  const base::ContextPtr ctx_;
  const base::CancelFunc cancel_;
  const std::shared_ptr<payload::MessageChannel> channel_;
  std::function<void()> close_link_;
  base::Mutex read_mu_;  // one Read at a time
  base::SecretBytes rest_ GUARDED_BY(read_mu_);
  size_t rest_at_ GUARDED_BY(read_mu_) = 0;
  base::Mutex write_mu_;  // one Write at a time, so that pieces keep their order
  base::Mutex mu_;
  uint64_t timer_ GUARDED_BY(mu_) = 0;
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // which deadline is current
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<bool> closing_{false};
};

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_FRAME_CONN_H_
