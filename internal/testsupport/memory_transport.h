// In-memory frame transports for tests: a connected pair that delivers
// frames reliably and in order, closes both ends together, and lets a test
// drop, duplicate, alter or replay frames on their way.
//
//   auto [a, b] = testsupport::NewMemoryTransportPair();
//   b->SetSendHook([](const base::Bytes& f) { return std::vector{f, f}; });  // duplicate
//   a->Inject(old_frame);  // a replay, as if b had sent it again
//
// Each end is a pipe of frames: what a payload or a stream-crypto channel
// runs over.
#ifndef KESTRY_INTERNAL_TESTSUPPORT_MEMORY_TRANSPORT_H_
#define KESTRY_INTERNAL_TESTSUPPORT_MEMORY_TRANSPORT_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/message_pipe.h"
#include "internal/base/sync.h"

namespace kestry::testsupport {

// SendFrame on a closed pair.
inline const base::Error ErrMemoryTransportClosed = base::Error::New("MEMORY_TRANSPORT_CLOSED");

// Maps one sent frame to the frames delivered in its place: none drops it,
// two copies duplicate it, a changed copy alters it.
using FrameHook = std::function<std::vector<base::Bytes>(const base::Bytes& frame)>;

struct MemoryTransportOptions {
  // Capacity of each end's incoming queue; a full queue holds the sender
  // back (SendFrame waits for room within its context).
  size_t capacity = 128;
  // Whether the ends' Done() fires. Without it a payload channel notices
  // the end only through the closed queue.
  bool offer_done = true;
};

class MemoryTransport final : public base::MessagePipe<base::Bytes> {
 public:
  struct Link;
  MemoryTransport(std::shared_ptr<Link> link, int side);
  ~MemoryTransport() override;

  // Closes both ends: both incoming queues close and Done() fires.
  base::Error Close() override;
  base::Queue<base::Bytes>& Incoming() override;
  base::Queue<base::Bytes>& IncomingFrames() { return Incoming(); }
  // Hands the frame (after the hook) to the other end's queue, waiting for
  // room. ErrMemoryTransportClosed once closed, or the context's error.
  base::Error SendFrame(const base::Context& ctx, base::Bytes frame);
  base::Error Send(const base::Context& ctx, base::ByteView frame) override {
    return SendFrame(ctx, base::Bytes(frame.begin(), frame.end()));
  }
  // The same without waiting: base::ErrWouldBlock while the other end's
  // queue is full.
  base::Error TrySend(base::ByteView frame) override;
  // Called (on the taking thread) whenever the other end takes a frame,
  // and when the pair closes.
  void SetWritableHook(std::function<void()> hook) override;
  // Never set when the pair was made without offer_done.
  const base::Event& Done() const override;

  // Applies to frames this end sends from now on. An empty hook delivers
  // frames unchanged.
  void SetSendHook(FrameHook hook);
  // Puts a frame on this end's own incoming queue, as if the other end had
  // sent it (for replays and forged frames). Waits for room.
  base::Error Inject(base::Bytes frame);
  // Every frame this end has sent, before the hook, while recording is on.
  void SetRecording(bool on);
  std::vector<base::Bytes> SentFrames() const;
  // Frames this end has handed to SendFrame successfully.
  uint64_t SentCount() const { return sent_count_.load(); }
  // Times Close() was called on this end.
  int CloseCount() const { return close_count_.load(); }
  bool IsClosed() const;

 private:
  std::shared_ptr<Link> link_;
  const int side_;
  mutable std::mutex mu_;
  FrameHook hook_;                 // guarded by mu_
  bool recording_ = false;         // guarded by mu_
  std::vector<base::Bytes> sent_;  // guarded by mu_
  std::atomic<uint64_t> sent_count_{0};
  std::atomic<int> close_count_{0};
};

// Two connected ends.
std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>>
NewMemoryTransportPair(const MemoryTransportOptions& options = {});

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_MEMORY_TRANSPORT_H_
