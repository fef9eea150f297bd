/*
 * Joins two peers in memory through a control channel, stream channels and datagram lanes, each a
 * pair of handles over one shared state in which side i reads index i and writes to 1 - i. Opening
 * a stream or lane builds both handles and queues the remote one for the other end to accept.
 * Guarded sends do their last state checks, the charge and the delivery inside the caller's guard.
 * The keying pair lets each role claim the same secrets once, and a ScriptedPeer uses copies of
 * them to seal and open control frames by hand.
 */
#include "internal/testsupport/peer_pair.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"

namespace kestry::testsupport {

namespace {

// Both directions of one in-memory v2 control channel.
struct ControlShared {
  explicit ControlShared(size_t capacity)
      : queues{base::Queue<base::Bytes>(capacity), base::Queue<base::Bytes>(capacity)} {}
  base::Queue<base::Bytes> queues[2];
  std::atomic<bool> closed{false};
  void CloseAll() {
    closed = true;
    queues[0].Close();
    queues[1].Close();
  }
};

class MemoryControl final : public peersession::ControlLink {
 public:
  MemoryControl(std::shared_ptr<ControlShared> shared, int side)
      : shared_(std::move(shared)), side_(side) {}
  // Dropping a link leaves the channel open for the other end; it takes Close on either link, or
  // MemoryPeer::CloseControl, to end it.
  ~MemoryControl() override = default;
  base::Queue<base::Bytes>& IncomingFrames() override { return shared_->queues[side_]; }
  base::Error SendFrame(const base::Context& ctx, base::ByteView frame) override {
    if (shared_->closed) return ErrMemoryControlClosed;
    if (frame.empty() || frame.size() > 4096) return ErrMemoryFrameInvalid;
    base::Error err = shared_->queues[1 - side_].Push(ctx, base::Bytes(frame.begin(), frame.end()));
    // A close that lands between the check above and the push, or while the push waits for room,
    // is reported just like one seen up front.
    if (base::Is(err, base::ErrQueueClosed)) return ErrMemoryControlClosed;
    return err;
  }
  base::Error Close() override {
    shared_->CloseAll();
    return base::Error();
  }

 private:
  std::shared_ptr<ControlShared> shared_;
  int side_;
};

}  // namespace

// The frame limit and incoming queue of one end of a stream channel.
struct StreamEndLimits {
  size_t max_frame = 0;
  size_t max_incoming = 0;
  bool bounded = false;  // set by a receive bound
};

// State behind both handles of one stream. limits[i] and incoming[i] describe what side i
// receives, while send_mu[i], before_guard[i] and sent[i] belong to what it sends. Where both
// locks are needed, send_mu is taken before mu, and mu is never held while waiting for a send
// lock.
struct MemoryStream::Shared {
  Shared(base::ByteView stream_id, const StreamEndLimits (&l)[2])
      : id(stream_id.begin(), stream_id.end()),
        limits{l[0], l[1]},
        incoming{base::Queue<base::Bytes>(l[0].max_incoming),
                 base::Queue<base::Bytes>(l[1].max_incoming)} {}
  const base::Bytes id;
  const StreamEndLimits limits[2];
  base::Queue<base::Bytes> incoming[2];
  std::mutex send_mu[2];
  std::mutex mu;  // guards hooks, the close reasons and the close result
  std::function<void()> before_guard[2];
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> sent[2] = {0, 0};
  // One flag for the pair: the first CloseWithReason from either end does the marking, and a
  // concurrent one waits for it to finish.
  std::once_flag close_once;
  base::Error close_err;
  base::Error close_reason[2];
  base::Event done;

  // Marks the channel closed for both ends, `side` with `reason` and the
  // other end with a plain close, unless a close came first.
  void MarkClosed(int side, base::Error reason) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!close_reason[side]) close_reason[side] = std::move(reason);
      if (!close_reason[1 - side]) close_reason[1 - side] = ErrMemoryStreamClosed;
    }
    // The reasons are stored before closed is set, so whoever sees Closed() return true also finds
    // a CloseReason. done comes last, so a waiter it wakes finds the flag set and both queues
    // closed.
    closed = true;
    incoming[0].Close();
    incoming[1].Close();
    done.Set();
  }

  // Delivers a frame that reached end `to` under that end's receive rules.
  // A receive violation closes the channel (queued frames stay readable);
  // `backpressure` (an unbounded end on the send path) refuses instead of
  // closing when the queue is full. Taking no send lock, it may run inside
  // either end's guarded send.
  base::Error Deliver(int to, base::ByteView frame, bool backpressure) {
    if (closed) return ErrMemoryStreamClosed;
    if (frame.empty() || frame.size() > limits[to].max_frame) {
      // The sender gets success here, because the violation is charged to the receiving end. If
      // end 1 accepts 100 bytes and end 0 sends 101, end 1 closes with ErrMemoryFrameInvalid and
      // end 0 with ErrMemoryStreamClosed.
      MarkClosed(to, ErrMemoryFrameInvalid);
      return base::Error();
    }
    base::Error err = incoming[to].TryPush(base::Bytes(frame.begin(), frame.end()));
    if (base::Is(err, base::ErrQueueClosed)) return ErrMemoryStreamClosed;
    if (err) {
      if (backpressure) return ErrMemoryBackpressure;
      MarkClosed(to, ErrMemoryReceiveQueueLimit);
    }
    return base::Error();
  }
};

MemoryStream::MemoryStream(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}
MemoryStream::~MemoryStream() = default;

base::Bytes MemoryStream::StreamID() const { return shared_->id; }
base::Queue<base::Bytes>& MemoryStream::IncomingFrames() { return shared_->incoming[side_]; }
uint64_t MemoryStream::SentFrames() const { return shared_->sent[side_].load(); }
bool MemoryStream::Closed() const { return shared_->closed.load(); }

base::Error MemoryStream::CloseReason() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->close_reason[side_];
}

void MemoryStream::Inject(base::ByteView frame) {
  // With backpressure false, a full queue closes the stream even when this end has no receive
  // bound.
  shared_->Deliver(side_, frame, false).IgnoreError();
}

void MemoryStream::SetBeforeGuardHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->before_guard[side_] = std::move(hook);
}

// Checks the cheap conditions first, waits for room if the other end is bounded, then takes the
// send lock and runs the hook and the guard. Errors returned before the guard leave the stream
// open and nothing charged.
base::Error MemoryStream::SendFrameGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                                   const peersession::AuthorizeFunc& authorize,
                                                   const peersession::GuardFunc& guard,
                                                   const peersession::ChargeFunc& charge) {
  // This is the sender's own limit, and breaking it closes nothing. The receiver's limit is
  // applied in Deliver: with 1000 here and a bound of 100 at the other end, a 200-byte frame
  // passes this check and then closes the stream.
  if (frame.empty() || frame.size() > shared_->limits[side_].max_frame) {
    return ErrMemoryFrameSizeInvalid;
  }
  if (!authorize || !guard || !charge) return ErrMemoryFrameInvalid;
  if (ctx.IsDone()) return ctx.Err();
  if (shared_->closed) return ErrMemoryStreamClosed;
  if (base::Error err = authorize()) return err;
  const int to = 1 - side_;
  base::Queue<base::Bytes>& out = shared_->incoming[to];
  const bool bounded = shared_->limits[to].bounded;
  if (bounded) {
    // Room at a bounded end: its reader is the only one that makes room,
    // and a queue cannot be waited on for room from outside, so look again
    // every millisecond.
    while (out.Size() >= out.Capacity()) {
      if (shared_->closed) return ErrMemoryStreamClosed;
      // Index 0 is the context. A wake by done or by the timeout goes round the loop again, where
      // the closed check ends the wait if there is still no room.
      if (base::WaitAny({&base::ContextDone(ctx), &shared_->done},
                        base::Clock::now() + std::chrono::milliseconds(1)) == 0) {
        return ctx.Err();
      }
    }
  } else if (out.Size() >= out.Capacity()) {
    // An end without a receive bound never makes the sender wait; the caller gets the refusal at
    // once and has to retry.
    return ErrMemoryBackpressure;
  }
  // Held through the hook and the guard, so frames from this end go out one at a time and this
  // end's CloseWithReason waits for the send to finish.
  std::lock_guard<std::mutex> send_lock(shared_->send_mu[side_]);
  // Asked a second time because the answer may have changed during the wait for room or for the
  // lock.
  if (base::Error err = authorize()) return err;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    hook = shared_->before_guard[side_];
  }
  // Runs without mu, so the hook may call Inject or CloseReason. It must not call CloseWithReason
  // on this same end, which would wait for the send lock held here.
  if (hook) hook();
  return guard([&]() -> base::Error {
    // The hook and the guard may have taken time, so the context and the closed flag are tested
    // again. The charge follows them, so a cancelled send or one on a closed stream costs nothing.
    if (ctx.IsDone()) return ctx.Err();
    if (shared_->closed) return ErrMemoryStreamClosed;
    if (base::Error err = charge()) return err;
    KESTRY_RETURN_IF_ERROR(shared_->Deliver(to, frame, !bounded));
    // Also counts a frame that closed the stream by breaking the receiver's limits, since Deliver
    // reports success for it.
    ++shared_->sent[side_];
    return base::Error();
  });
}

// Must not be called from this end's hook or guard during a send, because they run under the send
// lock taken here. Once the stream has been closed this way, later calls change nothing, and their
// reason is dropped.
base::Error MemoryStream::CloseWithReason(base::Error reason) {
  std::call_once(shared_->close_once, [&] {
    // Like the real channel, closing takes this end's send lock.
    std::lock_guard<std::mutex> send_lock(shared_->send_mu[side_]);
    // An empty reason is replaced because an empty close_reason means that the end has not been
    // closed.
    shared_->MarkClosed(side_, reason ? std::move(reason) : ErrMemoryStreamClosed);
  });
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->close_err;
}

// State behind both handles of one lane. Each queue has a single slot, so a reader that falls
// behind finds just the newest frame. send_mu is taken before mu, as for streams.
struct MemoryLane::Shared {
  Shared(base::ByteView lane_id, std::function<bool()> path)
      : id(lane_id.begin(), lane_id.end()),
        direct(std::move(path)),
        incoming{base::Queue<peersession::DatagramFrame>(1),
                 base::Queue<peersession::DatagramFrame>(1)} {}
  const base::Bytes id;
  const std::function<bool()> direct;
  // Frames waiting at each end; at most the newest one, placed under `mu`.
  base::Queue<peersession::DatagramFrame> incoming[2];
  std::mutex send_mu[2];
  mutable std::mutex mu;
  mutable std::condition_variable reads_cv;
  // All guarded by mu.
  uint64_t received_bytes[2] = {0, 0};
  // Running totals of what reached each end, including frames that were replaced before being
  // read. Each DatagramFrame carries their values at its delivery, so a reader can tell from a
  // jump that it missed something.
  uint64_t received_frames[2] = {0, 0};
  uint64_t send_limit[2] = {peersession::kDatagramSendBufferBytes,
                            peersession::kDatagramSendBufferBytes};
  uint64_t sent[2] = {0, 0};
  base::Bytes last_sent[2];
  uint64_t reads[2] = {0, 0};
  std::function<void()> before_guard[2];
  bool closed = false;
  base::Event done;

  // Queues a frame at `side`, replacing (and wiping) one not yet read.
  void DeliverLocked(int side, base::ByteView bytes, uint64_t unread_frames,
                     uint64_t unread_bytes) {
    // The caller holds mu. From totals of zero, 10 bytes with unread_frames 2 and unread_bytes 50
    // give 3 frames and 60 bytes; a plain 20-byte send after that gives 4 and 80.
    received_frames[side] += unread_frames + 1;
    received_bytes[side] += unread_bytes + bytes.size();
    // The slot must be emptied first, or the push below would fail with its error ignored. Holding
    // mu keeps another delivery from filling it in between.
    if (auto old = incoming[side].TryPop()) base::Wipe(old->Bytes);
    incoming[side]
        .TryPush(peersession::DatagramFrame{base::Bytes(bytes.begin(), bytes.end()),
                                            received_bytes[side], received_frames[side]})
        .IgnoreError();
  }
  // The caller holds mu. Unlike a stream, a lane drops its unread frames on close: they are popped
  // and wiped before the queues shut, as is the copy behind LastSent. A second call does nothing.
  void CloseLocked() {
    if (closed) return;
    closed = true;
    for (auto& b : last_sent) base::Wipe(b);
    for (auto& q : incoming) {
      while (auto f = q.TryPop()) base::Wipe(f->Bytes);
      q.Close();
    }
    done.Set();
  }
};

MemoryLane::MemoryLane(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}
MemoryLane::~MemoryLane() = default;

base::Bytes MemoryLane::DatagramID() const { return shared_->id; }

// The read is counted before Pop blocks, so WaitReads can tell a test that a reader has come back
// for more. mu is released first, because a delivery needs it and the reader would otherwise block
// the very frame it waits for.
base::Result<peersession::DatagramFrame> MemoryLane::NextFrame(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    ++shared_->reads[side_];
  }
  shared_->reads_cv.notify_all();
  return shared_->incoming[side_].Pop(ctx);
}

base::Error MemoryLane::SendGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                            const peersession::GuardFunc& guard,
                                            const peersession::ChargeFunc& admit) {
  if (!guard || frame.empty() || frame.size() > peersession::kDatagramMaxFrameBytes) {
    return ErrMemoryLaneSendInvalid;
  }
  // A send that finds another one from this end in progress is turned away instead of queued. The
  // lock stays held until the guard returns.
  std::unique_lock<std::mutex> send_lock(shared_->send_mu[side_], std::try_to_lock);
  if (!send_lock.owns_lock()) return ErrMemoryLaneBusy;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    hook = shared_->before_guard[side_];
  }
  if (hook) hook();
  return guard([&]() -> base::Error {
    if (ctx.IsDone()) return ctx.Err();
    // Read inside the guard, so a path change made by the hook, or while the guard was waiting,
    // still stops the frame.
    if (!shared_->direct()) return ErrMemoryLanePath;
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->closed) return ErrMemoryLaneClosed;
    // Delivery is immediate, so nothing stays buffered: only the frame
    // itself is measured against the limit.
    if (frame.size() > shared_->send_limit[side_]) return peersession::ErrDatagramBackpressure;
    // Optional here, unlike the charge of a stream. It is the last step that can refuse, so an
    // admitted frame is delivered. It runs under mu and must not call methods of this lane that
    // take that lock.
    if (admit) KESTRY_RETURN_IF_ERROR(admit());
    shared_->DeliverLocked(1 - side_, frame, 0, 0);
    ++shared_->sent[side_];
    shared_->last_sent[side_].assign(frame.begin(), frame.end());
    return base::Error();
  });
}

// Takes only mu, not the send lock, so it may be called from a before-guard hook; the send in
// progress then gets ErrMemoryLaneClosed inside its guard.
base::Error MemoryLane::Close() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->CloseLocked();
  return base::Error();
}

bool MemoryLane::Closed() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->closed;
}

const base::Event& MemoryLane::Done() const { return shared_->done; }

// Compared with each single frame, not a sum: a limit of 99 refuses a 100-byte frame with
// ErrDatagramBackpressure, and 0 refuses every send.
void MemoryLane::SetSendBufferLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->send_limit[side_] = bytes;
}

uint64_t MemoryLane::SentFrames() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->sent[side_];
}

base::Bytes MemoryLane::LastSent() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->last_sent[side_];
}

uint64_t MemoryLane::Reads() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->reads[side_];
}

// n is a total since the lane was made, not a number of further reads. To wait for the next read,
// pass Reads() + 1. Returns false if the total is still below n when the time is up.
bool MemoryLane::WaitReads(uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(shared_->mu);
  return shared_->reads_cv.wait_for(lock, limit, [&] { return shared_->reads[side_] >= n; });
}

// Skips the guard, the path check and the size limits, and counts nothing as sent. On a closed
// lane the frame is silently dropped.
void MemoryLane::Inject(base::ByteView bytes, uint64_t unread_frames, uint64_t unread_bytes) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (!shared_->closed) shared_->DeliverLocked(side_, bytes, unread_frames, unread_bytes);
}

void MemoryLane::SetBeforeGuardHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->before_guard[side_] = std::move(hook);
}

// One connection, shared by both ends. Its mu may be held while a lane's mu is taken, as when
// active lanes are counted, so lane code must not take this one in turn.
struct MemoryPeer::Shared {
  explicit Shared(const PeerPairOptions& o)
      : options(o),
        accept{base::Queue<std::shared_ptr<MemoryStream>>(16),
               base::Queue<std::shared_ptr<MemoryStream>>(16)},
        accept_lanes{base::Queue<std::shared_ptr<MemoryLane>>(peersession::kDatagramMaxActive),
                     base::Queue<std::shared_ptr<MemoryLane>>(peersession::kDatagramMaxActive)} {}
  const PeerPairOptions options;
  // Atomic so that the path check of a lane can read it without taking mu.
  std::atomic<bool> direct{true};
  mutable std::mutex mu;
  std::shared_ptr<ControlShared> control;  // guarded by mu
  // Claims are not given back: an end gets its control link once per connection, even after the
  // channel has closed.
  bool control_claimed[2] = {false, false};
  base::Event control_ready;
  base::Queue<std::shared_ptr<MemoryStream>> accept[2];
  base::Error fail_open[2];
  // Closed streams stay listed, so a test can still read their close reason and counts.
  std::vector<std::shared_ptr<MemoryStream>> streams[2];
  // Receive bounds waiting for their stream channel, per end, by stream id.
  std::map<base::Bytes, StreamEndLimits> bounds[2];
  // Datagram lanes; the vectors and the id set are guarded by mu.
  base::Queue<std::shared_ptr<MemoryLane>> accept_lanes[2];
  base::Event no_lanes;  // never set: offered when datagram channels are off
  base::Error fail_lane_open[2];
  std::set<base::Bytes> lane_ids;  // every lane id ever opened
  std::vector<std::shared_ptr<MemoryLane>> lanes[2];
};

MemoryPeer::MemoryPeer(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}
MemoryPeer::~MemoryPeer() = default;

bool MemoryPeer::Direct() const { return shared_->direct.load(); }
bool MemoryPeer::DatagramChannelsEnabled() const { return shared_->options.datagram_channels; }
void MemoryPeer::SetDirect(bool direct) { shared_->direct = direct; }

void MemoryPeer::FailNextStreamOpen(base::Error err) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->fail_open[side_] = std::move(err);
}

std::vector<std::shared_ptr<MemoryStream>> MemoryPeer::Streams() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->streams[side_];
}

size_t MemoryPeer::PendingStreamFrameBounds() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->bounds[side_].size();
}

void MemoryPeer::CloseControl() {
  std::shared_ptr<ControlShared> control;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    control = shared_->control;
  }
  // Does nothing if neither end has opened the control channel yet. The pointer was copied out so
  // that closing happens without holding mu.
  if (control) control->CloseAll();
}

base::Result<std::shared_ptr<peersession::ControlLink>> MemoryPeer::OpenV2Control(
    const base::Context& ctx) {
  if (ctx.IsDone()) return ctx.Err();
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (shared_->control_claimed[side_]) return ErrMemoryControlOwned;
  // Whichever end comes first creates the channel. If the other end also opens instead of waiting,
  // it joins the same one.
  if (!shared_->control) {
    shared_->control = std::make_shared<ControlShared>(shared_->options.control_incoming_frames);
  }
  shared_->control_claimed[side_] = true;
  // Set after control is stored, so a waiter woken by it never finds a null pointer.
  shared_->control_ready.Set();
  return std::shared_ptr<peersession::ControlLink>(
      std::make_shared<MemoryControl>(shared_->control, side_));
}

base::Result<std::shared_ptr<peersession::ControlLink>> MemoryPeer::WaitV2Control(
    const base::Context& ctx) {
  // Fires for an open by either end, so an end that has already opened the channel itself passes
  // the wait and gets ErrMemoryControlOwned below.
  if (!shared_->control_ready.Wait(ctx)) return ctx.Err();
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (shared_->control_claimed[side_]) return ErrMemoryControlOwned;
  shared_->control_claimed[side_] = true;
  return std::shared_ptr<peersession::ControlLink>(
      std::make_shared<MemoryControl>(shared_->control, side_));
}

base::Result<std::shared_ptr<peersession::StreamLink>> MemoryPeer::OpenStreamChannel(
    const base::Context& ctx, base::ByteView id) {
  if (ctx.IsDone()) return ctx.Err();
  if (id.size() != 16) return ErrMemoryStreamIDInvalid;
  std::shared_ptr<MemoryStream> local;
  std::shared_ptr<MemoryStream> remote;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    // Taking the error out as it is read makes it fail one open only. This comes before the bounds
    // are used up, so a retry with the same id still gets them.
    if (base::Error err = std::exchange(shared_->fail_open[side_], base::Error())) return err;
    // Each end takes its own bound, if it recorded one; it serves this
    // channel only.
    const base::Bytes key(id.begin(), id.end());
    StreamEndLimits limits[2];
    for (int end = 0; end < 2; ++end) {
      // Starts from the connection's defaults. If only end 1 recorded a bound of 1024 bytes and 4
      // frames, end 0 keeps the defaults with bounded false, and end 1 gets {1024, 4, true}.
      limits[end] = {shared_->options.max_frame_bytes, shared_->options.max_incoming_frames, false};
      auto it = shared_->bounds[end].find(key);
      if (it != shared_->bounds[end].end()) {
        limits[end] = it->second;
        shared_->bounds[end].erase(it);
      }
    }
    auto shared = std::make_shared<MemoryStream::Shared>(id, limits);
    local = std::make_shared<MemoryStream>(shared, side_);
    remote = std::make_shared<MemoryStream>(shared, 1 - side_);
    shared_->streams[side_].push_back(local);
    shared_->streams[1 - side_].push_back(remote);
  }
  // Does not wait for the other end to accept: with 16 streams already pending there, the open
  // returns the queue's error.
  if (base::Error err = shared_->accept[1 - side_].TryPush(remote)) return err;
  return std::shared_ptr<peersession::StreamLink>(local);
}

const base::Waitable& MemoryPeer::IncomingStreamsReady() { return shared_->accept[side_]; }

base::Result<std::shared_ptr<peersession::StreamLink>> MemoryPeer::TryAcceptStream() {
  auto item = shared_->accept[side_].TryPop();
  if (item) return std::shared_ptr<peersession::StreamLink>(*item);
  if (shared_->accept[side_].IsClosed()) return base::ErrQueueClosed;
  // Nothing is pending: the result is a null link without an error, so callers must test the
  // pointer as well as the error.
  return std::shared_ptr<peersession::StreamLink>();
}

base::Error MemoryPeer::LimitStreamReceive(base::ByteView id, int64_t maximum_frame_bytes,
                                           int64_t queued_frames) {
  if (id.size() != 16) return ErrMemoryStreamIDInvalid;
  const PeerPairOptions& o = shared_->options;
  // A bound can only tighten the connection's limits. With max_frame_bytes at 1000, values from 1
  // to 1000 pass, while 0 and 1001 are refused.
  if (maximum_frame_bytes <= 0 || uint64_t(maximum_frame_bytes) > o.max_frame_bytes ||
      queued_frames <= 0 || uint64_t(queued_frames) > o.max_incoming_frames) {
    return ErrMemoryFrameBoundInvalid;
  }
  const base::Bytes key(id.begin(), id.end());
  std::lock_guard<std::mutex> lock(shared_->mu);
  for (const auto& s : shared_->streams[side_]) {
    // A stream's limits are fixed when it is made, so a bound recorded now could not reach an open
    // one. A closed stream with this id does not count, as the id may be opened again.
    if (!s->Closed() && s->StreamID() == key) return ErrMemoryFrameBoundTooLate;
  }
  auto& bounds = shared_->bounds[side_];
  if (bounds.contains(key)) return ErrMemoryFrameBoundDuplicate;
  // Limits the bounds still waiting for a stream. Opening the stream or calling
  // ForgetStreamFrameLimit frees the place.
  if (bounds.size() >= o.max_frame_bounds) return ErrMemoryFrameBoundLimit;
  bounds[key] = StreamEndLimits{size_t(maximum_frame_bytes), size_t(queued_frames), true};
  return base::Error();
}

void MemoryPeer::ForgetStreamFrameLimit(base::ByteView id) {
  if (id.size() != 16) return;
  std::lock_guard<std::mutex> lock(shared_->mu);
  // Drops only a bound that is still waiting; a stream already opened with it keeps its limits. An
  // unknown id is ignored.
  shared_->bounds[side_].erase(base::Bytes(id.begin(), id.end()));
}

void MemoryPeer::FailNextLaneOpen(base::Error err) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->fail_lane_open[side_] = std::move(err);
}

std::vector<std::shared_ptr<MemoryLane>> MemoryPeer::Lanes() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->lanes[side_];
}

std::shared_ptr<MemoryLane> MemoryPeer::Lane(base::ByteView id) const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  for (auto& l : shared_->lanes[side_]) {
    // At most one lane can match, because an id is never accepted twice on a connection.
    if (l->DatagramID() == base::Bytes(id.begin(), id.end())) return l;
  }
  return nullptr;
}

base::Result<std::shared_ptr<peersession::DatagramLink>> MemoryPeer::OpenDatagramChannel(
    const base::Context& ctx, base::ByteView id) {
  if (ctx.IsDone()) return ctx.Err();
  if (id.size() != 16) return ErrMemoryLaneIDInvalid;
  // Weak: the connection holds its lanes.
  std::weak_ptr<MemoryPeer::Shared> peer = shared_;
  // Once the connection is gone the callback returns false, and a send on a surviving lane fails
  // with ErrMemoryLanePath.
  auto shared = std::make_shared<MemoryLane::Shared>(id, [peer] {
    auto p = peer.lock();
    return p && p->direct.load();
  });
  auto local = std::make_shared<MemoryLane>(shared, side_);
  auto remote = std::make_shared<MemoryLane>(shared, 1 - side_);
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (base::Error err = std::exchange(shared_->fail_lane_open[side_], base::Error())) return err;
    size_t active = 0;
    // Closed lanes stay in the list and must be skipped. Both handles of a lane share one closed
    // flag, so counting this end's list covers lanes opened by either end.
    for (auto& l : shared_->lanes[side_]) active += l->Closed() ? 0 : 1;
    const base::Bytes key(id.begin(), id.end());
    // Tested before the id is recorded, so an open refused here does not use the id up.
    if (!shared_->options.datagram_channels || !shared_->direct ||
        shared_->lane_ids.contains(key) || active >= peersession::kDatagramMaxActive) {
      return ErrMemoryLaneOpenRejected;
    }
    shared_->lane_ids.insert(key);
    shared_->lanes[side_].push_back(local);
    shared_->lanes[1 - side_].push_back(remote);
  }
  // The accept queue has as many places as there may be active lanes, so it can fill up only when
  // lanes were closed before being accepted. Closing the local handle also closes the remote one,
  // which is already listed at the other end.
  if (shared_->accept_lanes[1 - side_].TryPush(remote)) {
    local->Close().IgnoreError();
    return ErrMemoryLaneOpenRejected;
  }
  return std::shared_ptr<peersession::DatagramLink>(local);
}

const base::Waitable& MemoryPeer::IncomingDatagramsReady() {
  if (!shared_->options.datagram_channels) return shared_->no_lanes;
  return shared_->accept_lanes[side_];
}

base::Result<std::shared_ptr<peersession::DatagramLink>> MemoryPeer::TryAcceptDatagram() {
  if (!shared_->options.datagram_channels) return std::shared_ptr<peersession::DatagramLink>();
  auto item = shared_->accept_lanes[side_].TryPop();
  if (item) return std::shared_ptr<peersession::DatagramLink>(*item);
  if (shared_->accept_lanes[side_].IsClosed()) return base::ErrQueueClosed;
  return std::shared_ptr<peersession::DatagramLink>();
}

PeerPair NewPeerPair(const PeerPairOptions& options) {
  auto shared = std::make_shared<MemoryPeer::Shared>(options);
  return PeerPair{std::make_shared<MemoryPeer>(shared, 0), std::make_shared<MemoryPeer>(shared, 1)};
}

namespace {

struct KeyingState {
  std::mutex mu;
  base::Bytes root;
  base::Bytes attempt;
  bool claimed[2] = {false, false};
};

// Builds the claim function for one side. Each function holds the state by shared_ptr, so the
// secrets live as long as either function does.
peersession::ClaimKeyingFunc MakeClaim(std::shared_ptr<KeyingState> state, int side,
                                       std::string role) {
  return [state, side, role](std::string_view asked) -> base::Result<payload::PeerSessionV2Keying> {
    std::lock_guard<std::mutex> lock(state->mu);
    // The role is checked before the claim is marked, so asking with the wrong role does not use
    // up the single claim.
    if (asked != role) return payload::ErrV2SessionRoleMismatch;
    if (state->claimed[side]) return payload::ErrV2SessionExportUnavailable;
    state->claimed[side] = true;
    payload::PeerSessionV2Keying k;
    k.RootKey = base::SecretBytes(base::ByteView(state->root));
    k.AttemptID = base::SecretBytes(base::ByteView(state->attempt));
    k.Generation = 1;
    return k;
  };
}

}  // namespace

KeyingPair NewKeyingPair() {
  auto state = std::make_shared<KeyingState>();
  state->root = base::Bytes(32);
  state->attempt = base::Bytes(16);
  base::crypto::RandomFill(state->root).IgnoreError();
  base::crypto::RandomFill(state->attempt).IgnoreError();
  KeyingPair out;
  out.initiator = MakeClaim(state, 0, "initiator");
  out.joiner = MakeClaim(state, 1, "joiner");
  // Copies for the test itself, so a ScriptedPeer can derive its keys without spending either
  // side's claim.
  out.root = state->root;
  out.attempt = state->attempt;
  return out;
}

base::Result<std::unique_ptr<ScriptedPeer>> ScriptedPeer::New(const base::Context& ctx,
                                                              std::shared_ptr<MemoryPeer> peer,
                                                              const KeyingPair& keying,
                                                              uint32_t direction) {
  std::unique_ptr<ScriptedPeer> out(new ScriptedPeer());
  out->peer_ = peer;
  KESTRY_ASSIGN_OR_RETURN(
      out->sender_, controlcrypto::New(keying.root, keying.attempt, keying.generation, direction));
  // Directions are 1 and 2, so 3 - direction is the opposite one: a peer sending on 1 opens frames
  // sealed for 2, and the reverse.
  KESTRY_ASSIGN_OR_RETURN(out->receiver_, controlcrypto::New(keying.root, keying.attempt,
                                                             keying.generation, 3 - direction));
  // Direction 1 opens the control channel and direction 2 waits for it, so with direction 2 this
  // call blocks until the other end opens or the context ends.
  if (direction == 1) {
    KESTRY_ASSIGN_OR_RETURN(out->control_, peer->OpenV2Control(ctx));
  } else {
    KESTRY_ASSIGN_OR_RETURN(out->control_, peer->WaitV2Control(ctx));
  }
  return out;
}

ScriptedPeer::~ScriptedPeer() { Close(); }

base::Error ScriptedPeer::Send(const base::Context& ctx, base::ByteView plaintext) {
  KESTRY_ASSIGN_OR_RETURN(base::Bytes sealed, sender_->Seal(plaintext));
  return control_->SendFrame(ctx, sealed);
}

// Bypasses sender_, so a test can send malformed, altered or repeated frames; the size limits of
// the control link still apply.
base::Error ScriptedPeer::SendRaw(const base::Context& ctx, base::ByteView frame) {
  return control_->SendFrame(ctx, frame);
}

base::Result<base::Bytes> ScriptedPeer::Receive(const base::Context& ctx) {
  KESTRY_ASSIGN_OR_RETURN(base::Bytes frame, control_->IncomingFrames().Pop(ctx));
  // The frame has already left the queue, so if it fails to open it is lost and the next call
  // reads the one after it.
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes plain, receiver_->Open(frame));
  return base::Bytes(plain.view().begin(), plain.view().end());
}

// New can fail partway and the destructor then runs this with members unset, hence the null tests.
// Closing the control link ends the channel for the other end too, but leaves streams and lanes
// alone.
void ScriptedPeer::Close() {
  if (control_) control_->Close().IgnoreError();
  if (sender_) sender_->Close();
  if (receiver_) receiver_->Close();
}

}  // namespace kestry::testsupport
