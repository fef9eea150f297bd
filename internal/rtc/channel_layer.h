// The channel layer of a connection, on top of the SCTP transport: the data
// channels (channel.h) and their open handshake (dcep.h) — which channels
// exist, stream ids handed out by DTLS role, the queue of outgoing messages
// and stream resets, the close of a channel by resetting its stream both
// ways, the one received message a full channel could not take yet, and
// the graceful end of the association.
//
// Threads and locks:
//   - `CreateChannel`, `Refuse` and the `ChannelHost` methods (called by
//     channels with their own lock held) run on any thread. `mu_` guards the
//     channel list and the refusal; `send_mu_` the queue of what application
//     threads sent and not yet taken by the network thread. Both are leaf
//     locks: nothing is called while either is held, but the channels'
//     queueing of events.
//   - Everything else, and every `sctp::Transport::Upper` call, runs on the
//     connection's network thread; state marked so is that thread's alone.
//   - `Finish` and `StopAndJoin` run on the owner's thread once the network
//     thread is gone.
//   - Low-water events of every channel run on the layer's low-water strand;
//     every other channel event on the channel's own strand (channel.h).
//
// Receiving, thread by thread: one wake-up of the network thread reads the
// datagrams waiting on the selected socket (a batch a system call,
// ice_transport.h) and passes each through DTLS into usrsctp on that
// thread. usrsctp's upcall posts one `OnSctpReady` for all of them, which
// reads every complete message off the association and queues each on its
// channel without waking it; when that read ends, each channel that got
// messages is handed to its strand once (`WakeDelivered`). So a delivery
// worker is woken once per batch and channel, not once per message, and
// runs the channel's callbacks in order. A channel with a non-blocking
// message callback whose strand is idle is not handed over at all: the
// network thread runs the strand right there for the messages that
// callback takes, and hands the rest (and any other event) to a worker. A
// channel at its queue bound turns the next message away: the layer keeps
// that one message (`parked_`) and reads no more from SCTP, whose window
// then holds the peer back, until the channel's strand reports room
// (`ChannelDrained`, posted to the network thread).
//
// Ownership: the connection owns the layer (shared: channels reach it
// through a weak host, and may outlive it); the layer holds the SCTP
// transport below, and reaches the connection through a weak `Upper`. What
// it posts to the network thread holds it weakly.
#ifndef KESTRY_INTERNAL_RTC_CHANNEL_LAYER_H_
#define KESTRY_INTERNAL_RTC_CHANNEL_LAYER_H_

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/rtc/buffer_pool.h"
#include "internal/rtc/channel.h"
#include "internal/rtc/rtc.h"
#include "internal/rtc/sctp_transport.h"
#include "internal/rtc/strand.h"

namespace kestry::rtc::engine {

class ChannelLayer final : public ChannelHost,
                           public sctp::Transport::Upper,
                           public std::enable_shared_from_this<ChannelLayer> {
 public:
  // What the layer needs from the connection that owns it.
  class Upper {
   public:
    virtual ~Upper() = default;
    // Runs `fn` on the network thread; false (and `fn` dropped) once the
    // network thread is stopping. Any thread.
    virtual bool PostToNetwork(std::function<void()> fn) = 0;
    // A channel the remote opened (network thread): hand it to the
    // application, then `Announce` it.
    virtual void OnRemoteChannel(std::shared_ptr<Channel> ch) = 0;
  };

  ChannelLayer(std::weak_ptr<Upper> upper, std::shared_ptr<sctp::Transport> lower);
  ~ChannelLayer() override;
  ChannelLayer(const ChannelLayer&) = delete;
  ChannelLayer& operator=(const ChannelLayer&) = delete;

  // --- any thread
  // A channel of ours; it opens once the association is up.
  base::Result<std::shared_ptr<DataChannel>> CreateChannel(const std::string& label,
                                                           const DataChannelInit& init);
  // The connection is closing: no channel is made from now on.
  void Refuse();

  // ChannelHost.
  uint64_t RemoteMaxMessageSize() const override { return remote_max_message_.load(); }
  void EnqueueData(std::shared_ptr<Channel> ch, uint16_t sid, uint32_t ppid, base::Bytes payload,
                   size_t accounted) override;
  void EnqueueReset(std::shared_ptr<Channel> ch) override;
  void ChannelDrained() override;
  void PostLow(std::function<void()> fn) override { low_events_->Post(std::move(fn)); }
  // Also the buffer SCTP assembles received messages in.
  base::Bytes TakeBuffer() override { return buffers_.Take(); }
  void GiveBuffer(base::Bytes b) override { buffers_.Give(std::move(b)); }

  // --- network thread
  void SetRemoteMaxMessageSize(uint64_t size) { remote_max_message_ = size; }
  // Our DTLS role is known: it fixes the parity of the stream ids we hand
  // out (even for the client).
  void SetRole(bool dtls_client) { dtls_client_ = dtls_client; }
  // Gives every channel waiting for one a stream id.
  void AssignIds();
  // Joins the strands of freed channels that have ended.
  void Reap();
  // The transport below is gone (`failed`: it failed rather than ended):
  // the channels close with it.
  void OnTransportDown(bool failed);
  // A graceful end: what is queued goes to SCTP, then a SHUTDOWN; `done` is
  // set when that is over or cannot happen (`transport_ok` false).
  void BeginClose(std::shared_ptr<base::Event> done, bool transport_ok);
  // Sets the event of a graceful end that is under way.
  void EndClose();
  // The network side is over: the channels close, queues go, and later
  // work does nothing. Also once the network thread is gone.
  void Teardown();

  // sctp::Transport::Upper.
  void OnSctpUp() override;
  void OnSctpDown() override;
  bool OnSctpMessage(uint16_t sid, uint32_t ppid, base::Bytes data) override;
  void OnSctpMessageTooLarge(uint16_t sid) override;
  void OnSctpStreamReset(uint16_t sid, bool incoming, bool outgoing, bool failed) override;
  void OnSctpReady() override;

  // --- the owner, once the network thread is gone
  // Closes every channel and takes the freed ones back for joining.
  void Finish();
  // Waits until no callback of a channel or of the low-water strand runs,
  // and forgets the channels.
  void StopAndJoin();

 private:
  struct OutItem {
    enum class Kind { kData, kControl, kReset } kind;
    std::shared_ptr<Channel> ch;
    uint16_t sid = 0;
    uint32_t ppid = 0;
    base::Bytes payload;
    size_t accounted = 0;
  };
  // A message its channel had no room for. Reading from SCTP waits until
  // the channel takes it: receive is per association, so this is where one
  // full channel holds back the others.
  struct Parked {
    std::shared_ptr<Channel> ch;
    base::Bytes data;
    bool binary = true;
  };

  std::vector<std::shared_ptr<Channel>> Channels() const;
  // Posts `Flush` to the network thread unless one is posted; `send_mu_`
  // is not held.
  void PostFlush();
  void Flush();
  // False: SCTP would block. `more`: another message is sent right after
  // (SendOptions::more).
  bool SendItem(OutItem& item, bool more);
  // `drain`: read all that is readable, whatever the channels' queues hold
  // (the association is ending, nothing more will come).
  void Read(bool drain = false);
  void HandleControl(uint16_t sid, const base::Bytes& data);
  void HandleData(const std::shared_ptr<Channel>& ch, uint32_t ppid, base::Bytes data);
  // Wakes the channels the read that just ended gave messages to.
  void WakeDelivered();
  void OpenChannel(const std::shared_ptr<Channel>& ch);
  // The channel is closed and done with on the wire: its slot, its stream
  // id (unless `keep_id`: its reset failed, so the id stays out of use) and
  // its strand go.
  void FreeChannel(const std::shared_ptr<Channel>& ch, bool keep_id = false);
  void ContinueClose();

  const std::weak_ptr<Upper> upper_;
  const std::shared_ptr<sctp::Transport> lower_;
  const std::shared_ptr<Strand> low_events_ = Strand::New();
  // Messages of the connection, both ways: a few hundred KiB kept.
  BufferPool buffers_{128, 64 << 10};
  std::atomic<uint64_t> remote_max_message_{65536};

  // --- shared with application threads (leaf lock)
  mutable base::Mutex mu_;
  bool refused_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Channel>> channels_ GUARDED_BY(mu_);

  // --- sent by application threads, not yet taken (leaf lock)
  base::Mutex send_mu_;
  std::deque<OutItem> out_ GUARDED_BY(send_mu_);
  bool flush_posted_ GUARDED_BY(send_mu_) = false;

  // --- network thread only
  bool net_closed_ = false;
  bool sctp_up_ = false;
  bool transport_failed_ = false;
  std::optional<bool> dtls_client_;
  std::map<uint16_t, std::shared_ptr<Channel>> by_stream_;
  // Freed channels whose strand may still be delivering.
  std::vector<std::shared_ptr<Channel>> retiring_;
  // Ids whose reset failed: never handed out again on this association.
  std::set<uint16_t> reserved_ids_;
  std::optional<Parked> parked_;
  // Channels given messages during the current read, woken once it ends.
  std::vector<std::shared_ptr<Channel>> delivered_;
  int read_depth_ = 0;
  bool drain_reads_ = false;  // inside Read(drain=true)
  // Where the search for the next free stream id starts. Ids are handed
  // out in turn rather than lowest first, so a just-closed id is not reused
  // while the peer may still be finishing its reset of it.
  uint16_t next_sid_ = 0;
  std::deque<OutItem> pending_out_;
  // Set while a graceful end waits for our data to be acknowledged and the
  // association to shut down; set (and dropped) when that is over.
  std::shared_ptr<base::Event> closing_;
  bool shutdown_sent_ = false;

  // --- the owner's, once the network thread is gone
  std::vector<std::shared_ptr<Channel>> joining_;
};

}  // namespace kestry::rtc::engine

#endif  // KESTRY_INTERNAL_RTC_CHANNEL_LAYER_H_
