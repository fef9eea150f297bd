// Datagram lanes: unordered data channels without retransmission that carry
// small frames of which only the newest matters.
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::webrtcpeer {

namespace {

// An absent retransmit limit means a reliable channel, so the optional must be present as well as
// zero; `{ordered: false, max_retransmits: 0}` passes, while the same channel with a packet
// lifetime, a protocol name or a negotiated id does not.
bool ValidDatagramChannel(const rtc::DataChannel& ch) {
  auto retransmits = ch.max_retransmits();
  return !ch.ordered() && retransmits && *retransmits == 0 && !ch.max_packet_lifetime_ms() &&
         ch.protocol().empty() && !ch.negotiated();
}

// No value in `a` means no deadline, so `b` wins outright; otherwise the sooner of the two is
// returned.
std::optional<base::TimePoint> Earlier(std::optional<base::TimePoint> a, base::TimePoint b) {
  if (!a || b < *a) return b;
  return a;
}

}  // namespace

bool Peer::DatagramChannelsEnabled() const {
  base::MutexLock lock(mu_);
  return datagram_enabled_;
}

base::Queue<std::shared_ptr<DatagramChannel>>* Peer::IncomingDatagramChannels() const {
  return incoming_datagrams_.get();
}

// Reserves the label under the lock, creates the channel without it, then lets AttachDatagram turn
// the reservation into a registered lane. The caller gets the lane only after it has opened, so a
// returned lane was ready on a direct path at that moment.
base::Result<std::shared_ptr<DatagramChannel>> Peer::OpenDatagramChannel(const base::Context& ctx,
                                                                         base::ByteView lane_id) {
  if (ctx.IsDone()) return ctx.Err();
  KESTRY_ASSIGN_OR_RETURN(std::string label, DatagramLabel(lane_id));
  {
    base::MutexLock lock(mu_);
    // Lanes still being opened count towards the active limit, so two concurrent opens cannot both
    // take the last slot.
    if (!datagram_enabled_ || state_.Kind != StateKind::kDirect || datagram_seen_.contains(label) ||
        datagram_seen_.size() >= DatagramMaxSeen ||
        datagrams_.size() + pending_datagrams_.size() >= DatagramMaxActive) {
      return ErrDatagramOpenRejected;
    }
    // The label is burnt from here on, whatever becomes of the open.
    datagram_seen_.insert(label);
    pending_datagrams_.insert(label);
  }
  rtc::DataChannelInit init;
  init.ordered = false;
  init.max_retransmits = 0;
  auto made = pc_->CreateDataChannel(label, init);
  if (!made.ok()) {
    // Only the pending slot is given back here; the label stays in `datagram_seen_`, so a retry
    // needs a new lane id.
    base::MutexLock lock(mu_);
    pending_datagrams_.erase(label);
    return made.error();
  }
  KESTRY_ASSIGN_OR_RETURN(auto lane, AttachDatagram(std::move(*made), lane_id, /*outbound=*/true));
  // A lane that misses the bound is already registered with the peer. Closing it unregisters it
  // and frees its active slot, and the caller receives the wait error joined with any close error.
  if (base::Error err = lane->WaitReady(ctx, base::Clock::now() + timings_.DatagramOpenBound)) {
    return base::Join(err, lane->Close());
  }
  return lane;
}

// Shared by both directions. An outbound channel arrives with a reservation from
// OpenDatagramChannel and is handed back to the opener; an inbound one must pass the label and
// count limits here and is then queued for the consumer. Channels refused by the policy or the
// limits are closed before the error is returned.
base::Result<std::shared_ptr<DatagramChannel>> Peer::AttachDatagram(
    std::shared_ptr<rtc::DataChannel> channel, base::ByteView id, bool outbound) {
  auto label = DatagramLabel(id);
  if (!label.ok() || channel->label() != *label || !ValidDatagramChannel(*channel)) {
    channel->Close();
    return ErrDatagramPolicyInvalid;
  }
  std::shared_ptr<DatagramChannel> lane;
  {
    base::MutexLock lock(mu_);
    // The local open has already put its label in `datagram_seen_`, so the duplicate test below
    // must excuse a reserved label or each local open would refuse itself.
    const bool reserved = outbound && pending_datagrams_.contains(*label);
    bool refuse = !datagram_enabled_ || state_.Kind != StateKind::kDirect ||
                  (datagram_seen_.contains(*label) && !reserved);
    // A reservation was counted when it was made. Testing the limits again would count it against
    // itself: with DatagramMaxActive - 1 lanes registered plus this one pending, the sum already
    // equals the limit.
    if (!reserved) {
      refuse = refuse || datagram_seen_.size() >= DatagramMaxSeen ||
               datagrams_.size() + pending_datagrams_.size() >= DatagramMaxActive;
    }
    if (refuse) {
      if (reserved) pending_datagrams_.erase(*label);
    } else {
      // Pending and registered change under one hold of the lock, so the active count never shows
      // this lane twice or not at all.
      pending_datagrams_.erase(*label);
      datagram_seen_.insert(*label);
      lane = std::shared_ptr<DatagramChannel>(new DatagramChannel(
          weak_from_this(), channel, base::Bytes(id.begin(), id.end()), *label));
      datagrams_[*label] = lane;
    }
  }
  if (!lane) {
    channel->Close();
    return ErrDatagramAttachRejected;
  }
  lane->AttachCallbacks();
  // Read after the callbacks are attached: a channel that opened or closed before then may have
  // had no callback to tell, and its state is picked up here instead.
  auto rs = channel->ready_state();
  if (rs == rtc::DataChannelState::kOpen) lane->ready_.Set();
  if (rs == rtc::DataChannelState::kClosed) {
    lane->Close().IgnoreError();
    return ErrDatagramClosed;
  }
  if (outbound) return lane;
  bool placed = false;
  {
    // The lock was released while callbacks were attached, so the lane may have closed and
    // unregistered itself, or the path may have stopped being direct. Only a lane still in the map
    // is offered to the consumer. A full queue also leaves `placed` false, and the lane is closed.
    base::MutexLock lock(mu_);
    auto it = datagrams_.find(*label);
    if (state_.Kind == StateKind::kDirect && it != datagrams_.end() && it->second == lane) {
      placed = !incoming_datagrams_->TryPush(lane);
    }
  }
  if (placed) return lane;
  lane->Close().IgnoreError();
  return ErrDatagramIncomingQueueFull;
}

// Lanes are copied out first because each Close ends in UnregisterDatagram, which takes `mu_` and
// erases from the map being walked. Errors are also added to `datagram_cleanup_err_`, so they
// outlast this call.
base::Error Peer::CloseAllDatagrams() {
  std::vector<std::shared_ptr<DatagramChannel>> lanes;
  {
    base::MutexLock lock(mu_);
    for (auto& [label, lane] : datagrams_) lanes.push_back(lane);
  }
  std::vector<base::Error> errs;
  for (auto& lane : lanes) errs.push_back(lane->Close());
  base::Error joined = base::Join(errs);
  if (joined) {
    base::MutexLock lock(mu_);
    datagram_cleanup_err_ = base::Join(datagram_cleanup_err_, joined);
  }
  return joined;
}

// The pointer comparison keeps a lane from removing an entry that belongs to another lane, for
// instance when its own was never stored.
void Peer::UnregisterDatagram(const DatagramChannel* lane) {
  base::MutexLock lock(mu_);
  auto it = datagrams_.find(lane->label_);
  if (it != datagrams_.end() && it->second.get() == lane) datagrams_.erase(it);
}

// ---------------------------------------------------------------- lane

DatagramChannel::DatagramChannel(std::weak_ptr<Peer> peer,
                                 std::shared_ptr<rtc::DataChannel> channel, base::Bytes id,
                                 std::string label)
    : peer_(std::move(peer)),
      channel_(std::move(channel)),
      id_(std::move(id)),
      label_(std::move(label)) {}

DatagramChannel::~DatagramChannel() {
  while (auto f = incoming_.TryPop()) base::Wipe(f->Bytes);
}

// The callbacks hold the lane weakly: the lane owns the channel and the channel holds the
// callbacks, so a strong pointer would form a cycle that keeps both alive.
void DatagramChannel::AttachCallbacks() {
  std::weak_ptr<DatagramChannel> w = weak_from_this();
  channel_->OnOpen([w] {
    if (auto l = w.lock()) l->ready_.Set();
  });
  channel_->OnMessage([w](base::ByteView data, bool binary) {
    if (auto l = w.lock()) l->OnMessage(data, binary);
  });
  channel_->OnClose([w] {
    if (auto l = w.lock()) l->MarkClosed();
  });
  channel_->OnError([w](base::Error) {
    if (auto l = w.lock()) l->Close().IgnoreError();
  });
}

// Waits for the first of open, peer end, lane end, context end or the sooner deadline. The result
// of WaitAny is an index into that list, negative on timeout, so the tests below depend on its
// order.
base::Error DatagramChannel::WaitReady(const base::Context& ctx,
                                       std::optional<base::TimePoint> bound) {
  auto peer = peer_.lock();
  if (!peer) return ErrClosed;
  int i =
      base::WaitAny({&ready_, &peer->done_, &done_, &ctx.Done()}, Earlier(ctx.Deadline(), *bound));
  if (i < 0) return base::ErrDeadlineExceeded;
  if (i == 1) return ErrClosed;
  if (i == 2) return ErrDatagramClosed;
  if (i == 3) return ctx.Err();
  {
    // The lane may have opened and then closed before this thread woke, so being ready is not
    // enough and the closed flag is read again.
    base::MutexLock lock(mu_);
    if (closed_) return ErrDatagramClosed;
  }
  if (peer->StateIsDirect()) return base::Error();
  return ErrDatagramPathUnavailable;
}

// The guard decides whether and when the send operation runs; the lane's checks are made inside
// that operation, so they reflect the moment of sending. The operation refers to this call's
// locals and must not be kept after the guard returns.
base::Error DatagramChannel::SendGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                                 const GuardFunc& guard, const ChargeFunc& admit) {
  if (!guard || frame.empty() || frame.size() > DatagramMaxFrameBytes) {
    return ErrDatagramSendInvalid;
  }
  // A second sender is turned away instead of queued, since waiting would only make its frame
  // older. The lock is held for the whole guard call.
  if (!send_mu_.try_lock()) return ErrDatagramSendBusy;
  base::MutexLock send_lock(send_mu_, std::adopt_lock);
  SendOperation op = [&]() -> base::Error {
    if (ctx.IsDone()) return ctx.Err();
    auto peer = peer_.lock();
    if (!peer || !peer->StateIsDirect()) return ErrDatagramPathUnavailable;
    // Held through the send, so MarkClosed cannot set `closed_` between the check and the frame
    // going out. `admit` therefore runs under this lock too.
    base::MutexLock lock(mu_);
    if (closed_ || channel_->ready_state() != rtc::DataChannelState::kOpen) {
      return ErrDatagramClosed;
    }
    const uint64_t buffered = channel_->buffered_amount();
    // Testing `buffered` first keeps the unsigned subtraction from wrapping. With a limit of 1000
    // and 900 buffered, a 100-byte frame fits and a 101-byte one is refused.
    if (buffered > DatagramMaxBufferedBytes || frame.size() > DatagramMaxBufferedBytes - buffered) {
      return ErrDatagramBackpressure;  // dropped, never charged
    }
    // Charging comes after every check of the lane's own, so a frame refused by them costs
    // nothing; an admit error stops the send.
    if (admit) KESTRY_RETURN_IF_ERROR(admit());
    return channel_->Send(frame, true);
  };
  return guard(op);
}

base::Error DatagramChannel::Send(const base::Context& ctx, base::ByteView frame) {
  return SendGuardedAdmitted(
      ctx, frame, [](const SendOperation& send) { return send(); }, nullptr);
}

base::Error DatagramChannel::TrySend(base::ByteView frame) {
  return Send(*base::Background(), frame);
}

void DatagramChannel::SetWritableHook(std::function<void()> hook) {
  base::MutexLock lock(writable_mu_);
  // The stack is asked for buffered-low events only while a hook wants them:
  // a lane without one costs no task per drained frame.
  std::function<void()> low;
  if (hook) {
    std::weak_ptr<DatagramChannel> w = weak_from_this();
    low = [w] {
      if (auto l = w.lock()) l->NotifyWritable();
    };
  }
  writable_hook_ = std::move(hook);
  channel_->OnBufferedAmountLow(std::move(low));
}

// The hook is copied and run without `writable_mu_`, so it may itself call SetWritableHook.
void DatagramChannel::NotifyWritable() {
  std::function<void()> hook;
  {
    base::MutexLock lock(writable_mu_);
    hook = writable_hook_;
  }
  if (hook) hook();
}

void DatagramChannel::OnMessage(base::ByteView data, bool binary) {
  if (!binary || data.empty() || data.size() > DatagramMaxFrameBytes) {
    Close().IgnoreError();
    return;
  }
  auto peer = peer_.lock();
  if (!peer || !peer->StateIsDirect()) {
    Close().IgnoreError();
    return;
  }
  DatagramFrame f;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    // Close ends in MarkClosed, which takes `mu_`, hence the unlock before it.
    if (received_bytes_ > UINT64_MAX - data.size()) {
      lock.Unlock();
      Close().IgnoreError();
      return;
    }
    received_bytes_ += data.size();
    received_frames_++;
    // The totals include this frame and those later replaced in the queue: two 256-byte frames
    // carry 256/1 and 512/2, so a reader that sees only the second can tell one was skipped.
    f = DatagramFrame{base::Bytes(data.begin(), data.end()), received_bytes_, received_frames_};
  }
  // Newest kept: the older frame goes (wiped) before the new one is placed.
  // This strand is the only producer, so the room made here is still there
  // at the push, which runs on no lock as it runs the queue's ready hook. A
  // close in between refuses the push: the frame is dropped with the ones
  // the close wipes.
  if (auto old = incoming_.TryPop()) base::Wipe(old->Bytes);
  incoming_.TryPush(std::move(f)).IgnoreError();
}

// Reached from Close and from the channel's own close event; `closed_` lets only the first caller
// do the work.
void DatagramChannel::MarkClosed() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    while (auto f = incoming_.TryPop()) base::Wipe(f->Bytes);
  }
  // On no lock: the close runs the queue's ready hook. A frame placed by a
  // delivery that saw the lane open just before goes with the rest; `done`
  // fires after, so a reader woken by it finds the queue ended and empty.
  incoming_.Close();
  while (auto f = incoming_.TryPop()) base::Wipe(f->Bytes);
  done_.Set();
  // Wakes a sender waiting for room, whose next attempt then reports the closed lane.
  NotifyWritable();
  if (auto peer = peer_.lock()) peer->UnregisterDatagram(this);
}

// Also true between the channel leaving the open state and its close event reaching MarkClosed.
bool DatagramChannel::Closing() {
  base::MutexLock lock(mu_);
  if (closed_) return true;
  // A lane still opening is not closing.
  return ready_.IsSet() && channel_->ready_state() != rtc::DataChannelState::kOpen;
}

// Concurrent callers wait for the first and share its result. The hooks run inside the once-block,
// so they must not call Close on this same lane.
base::Error DatagramChannel::Close() {
  std::call_once(close_once_, [this] {
    channel_->Close();
    close_err_ = base::Error();
    MarkClosed();
  });
  return close_err_;
}

}  // namespace kestry::webrtcpeer
