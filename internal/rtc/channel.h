// The engine's data channel: the application side (state, buffered amount,
// callbacks) and the strand that delivers its open, message, error and close
// events in order, one at a time, never under a lock.
//
// Threads: the application calls the `DataChannel` methods from any thread;
// the connection's network thread feeds it through the engine-side methods
// (and Close calls `StopAndJoin` once that thread is gone); callbacks run on
// the channel's strand. That is a delivery-pool worker, or, for the
// non-blocking message callback (`OnMessageNonBlocking`), the network thread
// itself when `Wake` finds the strand idle (strand.h, `Strand::RunHere`):
// a message that callback leaves goes to a worker, with everything behind
// it. It talks back through `ChannelHost`.
#ifndef KESTRY_INTERNAL_RTC_CHANNEL_H_
#define KESTRY_INTERNAL_RTC_CHANNEL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/thread_annotations.h"
#include "internal/rtc/rtc.h"
#include "internal/rtc/strand.h"

namespace kestry::rtc::engine {

class Channel;

// What a channel needs from its connection. Every method may be called with
// the channel's own lock held, so none of them calls back into the channel.
class ChannelHost {
 public:
  virtual ~ChannelHost() = default;
  virtual uint64_t RemoteMaxMessageSize() const = 0;
  // Queues one message for SCTP; `accounted` bytes count as buffered.
  virtual void EnqueueData(std::shared_ptr<Channel> ch, uint16_t sid, uint32_t ppid,
                           base::Bytes payload, size_t accounted) = 0;
  // Queues the reset of the channel's outgoing stream behind its messages.
  virtual void EnqueueReset(std::shared_ptr<Channel> ch) = 0;
  // A channel that turned a message away (`Deliver` said kFull) has room.
  virtual void ChannelDrained() = 0;
  // Runs `fn` on the connection's low-water strand.
  virtual void PostLow(std::function<void()> fn) = 0;
  // A buffer for a message (empty, often with room), and one back once its
  // message is done with (buffer_pool.h).
  virtual base::Bytes TakeBuffer() = 0;
  virtual void GiveBuffer(base::Bytes b) = 0;
};

// Bounds of the per-channel queue of received messages: a message that
// arrives while either is reached waits in the connection, which stops
// reading from SCTP until the channel has room.
inline constexpr size_t kChannelQueueMessages = 64;
inline constexpr size_t kChannelQueueBytes = 1 << 20;

class Channel final : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  // `announced` is false for channels the remote opened: their events wait
  // until the connection has handed them to the application.
  Channel(std::weak_ptr<ChannelHost> host, std::string label, DataChannelInit init, bool announced);
  ~Channel() override;

  std::string label() const override { return label_; }
  bool ordered() const override { return init_.ordered; }
  std::optional<uint16_t> max_retransmits() const override { return init_.max_retransmits; }
  std::optional<uint16_t> max_packet_lifetime_ms() const override {
    return init_.max_packet_lifetime_ms;
  }
  std::string protocol() const override { return init_.protocol; }
  bool negotiated() const override { return init_.negotiated_id.has_value(); }
  std::optional<uint16_t> id() const override;
  DataChannelState ready_state() const override;
  uint64_t buffered_amount() const override;
  uint64_t buffered_amount_low_threshold() const override;
  void SetBufferedAmountLowThreshold(uint64_t threshold) override;
  base::Error Send(base::ByteView data, bool binary) override;
  void Close() override;
  void OnOpen(std::function<void()> fn) override;
  void OnMessage(std::function<void(base::ByteView, bool)> fn) override;
  void OnError(std::function<void(base::Error)> fn) override;
  void OnClose(std::function<void()> fn) override;
  void OnBufferedAmountLow(std::function<void()> fn) override;
  void OnMessageNonBlocking(std::function<bool(base::ByteView, bool)> fn) override;

  // --- engine side
  const DataChannelInit& init() const { return init_; }
  // Delivers what can still be delivered, waits for the strand to be idle,
  // then drops the callbacks (which often hold the channel). Nothing is
  // delivered afterwards.
  void StopAndJoin();
  // The connection is done with the channel (closed, its stream reset both
  // ways): the strand drops the callbacks once everything queued is
  // delivered. Callbacks set later are dropped at once.
  void Retire();
  // A retired channel has delivered everything and dropped its callbacks:
  // `Join` does not wait.
  bool Finished() const;
  // Waits until no delivery of the channel is queued or running.
  void Join();
  // Lets the events of an announced remote channel flow.
  void Announce();
  void SetId(uint16_t id);
  void MarkOpen();
  // The remote is closing it: no more sends. False if it was closing already.
  bool MarkClosing();
  // Closed for good; queues the close event once. False if already closed.
  bool MarkClosed();
  void QueueError(base::Error err);
  enum class Delivery { kQueued, kFull };
  // Queues a received message. kFull: the queue is at its bound and `data`
  // is left as it was; `ChannelHost::ChannelDrained` follows once there is
  // room. `force` queues beyond the bound (the association is ending). A
  // refused or closed channel drops the message (kQueued). `wake` false
  // leaves the delivery of what is queued to a later `Wake`, so that a batch
  // of messages costs one hand-over to the strand.
  Delivery Deliver(base::Bytes& data, bool binary, bool force = false, bool wake = true);
  // Starts delivering what is queued (network thread; the caller holds
  // the channel). With a non-blocking message callback and an idle strand,
  // the messages at the head of the queue are delivered here and now.
  void Wake();
  // `n` accounted bytes left our queue (sent, or dropped).
  void Sent(size_t n);

  // Network thread only.
  bool net_acked = false;           // the remote knows the channel: unordered sends allowed
  bool net_reset_sent = false;      // our outgoing stream is reset or resetting
  bool net_out_reset_done = false;  // the remote applied our reset
  bool net_in_reset_done = false;   // the remote reset its outgoing stream

 private:
  enum class Kind { kOpen, kMessage, kError, kClose };
  struct Event {
    Kind kind;
    base::Bytes data;
    bool binary = true;
    base::Error err;
    std::function<void()> open_fn;  // a late OnOpen's own run
  };
  bool ReadyLocked() const REQUIRES(mu_);
  bool FullLocked() const REQUIRES(mu_) {
    return queued_msgs_ >= kChannelQueueMessages || queued_bytes_ >= kChannelQueueBytes;
  }
  using MessageFn = std::function<void(base::ByteView, bool)>;
  using TryMessageFn = std::function<bool(base::ByteView, bool)>;
  // Queues a run of `Pump` on the strand unless one is queued or running.
  void WakeLocked() REQUIRES(mu_);
  // Delivers while the head of the inbox is deliverable. `here`: a run on
  // the network thread, which hands messages to the non-blocking callback
  // only and posts a run for anything else.
  void Pump(bool here = false) EXCLUDES(mu_);

  const std::weak_ptr<ChannelHost> host_;
  const std::string label_;
  const DataChannelInit init_;

  mutable base::Mutex mu_;
  std::condition_variable idle_;  // pump_scheduled_ fell
  DataChannelState state_ GUARDED_BY(mu_) = DataChannelState::kConnecting;
  std::optional<uint16_t> id_ GUARDED_BY(mu_);
  uint64_t buffered_ GUARDED_BY(mu_) = 0;
  uint64_t threshold_ GUARDED_BY(mu_) = 0;
  std::function<void()> on_open_ GUARDED_BY(mu_);
  // Shared, so that a delivery takes a reference rather than a copy.
  std::shared_ptr<const MessageFn> on_message_ GUARDED_BY(mu_);
  std::shared_ptr<const TryMessageFn> try_message_ GUARDED_BY(mu_);
  std::function<void(base::Error)> on_error_ GUARDED_BY(mu_);
  std::function<void()> on_close_ GUARDED_BY(mu_);
  std::function<void()> on_low_ GUARDED_BY(mu_);
  std::deque<Event> inbox_ GUARDED_BY(mu_);
  size_t queued_msgs_ GUARDED_BY(mu_) = 0;
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  bool turned_away_ GUARDED_BY(mu_) = false;  // a Deliver said kFull; ChannelDrained is owed
  // Closed before a message callback was set (a refusal): what arrives is
  // dropped, never held.
  bool discard_ GUARDED_BY(mu_) = false;
  bool announced_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  bool retired_ GUARDED_BY(mu_) = false;
  bool callbacks_gone_ GUARDED_BY(mu_) = false;  // retired and delivered: callbacks are not kept
  bool finished_ GUARDED_BY(mu_) = false;        // ... and the event thread has ended
  bool open_processed_ GUARDED_BY(mu_) = false;
  bool close_queued_ GUARDED_BY(mu_) = false;
  bool pump_scheduled_ GUARDED_BY(mu_) = false;  // a Pump is queued on the strand or running
  bool joined_ GUARDED_BY(mu_) = false;          // StopAndJoin is over: nothing runs any more
  const std::shared_ptr<Strand> strand_ = Strand::New();
};

}  // namespace kestry::rtc::engine

#endif  // KESTRY_INTERNAL_RTC_CHANNEL_H_
