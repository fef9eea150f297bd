// The v2 control channel of Peer Session v2: opened by the initiator once the
// path is direct, awaited by the joiner, at most one per peer.
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::webrtcpeer {

namespace {

std::optional<base::TimePoint> Earlier(std::optional<base::TimePoint> a,
                                       std::optional<base::TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

}  // namespace

base::Result<std::shared_ptr<V2Control>> Peer::OpenV2Control(const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    if (!v2_enabled_ || state_.Kind != StateKind::kDirect) return ErrV2ControlNotAvailable;
    if (v2_control_) return ErrV2ControlAlreadyOwned;
    if (role_ != RoleInitiator) return ErrV2ControlInitiatorRequired;
    if (v2_reserved_) return ErrV2ControlAlreadyOwned;
    // Never cleared: whatever becomes of this open, there is no second one.
    v2_reserved_ = true;
  }
  rtc::DataChannelInit init;
  init.ordered = true;
  auto made = pc_->CreateDataChannel(std::string(V2ControlChannelLabel), init);
  if (!made.ok()) return made.error();
  KESTRY_ASSIGN_OR_RETURN(auto control, AttachV2Control(std::move(*made)));
  if (base::Error err = control->WaitReady(ctx, std::nullopt)) {
    control->Close().IgnoreError();
    return err;
  }
  return control;
}

base::Result<std::shared_ptr<V2Control>> Peer::WaitV2Control(const base::Context& ctx) {
  for (;;) {
    std::shared_ptr<V2Control> control;
    {
      base::MutexLock lock(mu_);
      if (!v2_enabled_) return ErrV2ControlNotAvailable;
      control = v2_control_;
    }
    if (control) {
      KESTRY_RETURN_IF_ERROR(control->WaitReady(ctx, std::nullopt));
      return control;
    }
    int i = base::WaitAny({&v2_attached_, &done_, &ctx.Done()});
    if (i == 1) return ErrClosed;
    if (i == 2) return ctx.Err();
  }
}

base::Result<std::shared_ptr<V2Control>> Peer::AttachV2Control(
    std::shared_ptr<rtc::DataChannel> channel) {
  std::shared_ptr<V2Control> control;
  {
    base::MutexLock lock(mu_);
    bool ok = v2_enabled_ && !v2_control_ && state_.Kind == StateKind::kDirect &&
              channel->label() == V2ControlChannelLabel && channel->ordered() &&
              !channel->max_packet_lifetime_ms() && !channel->max_retransmits() &&
              channel->protocol().empty();
    if (ok) {
      control = std::shared_ptr<V2Control>(
          new V2Control(weak_from_this(), channel, timings_.V2ControlSendBound));
      v2_control_ = control;
      v2_reserved_ = true;
      v2_attached_.Set();
    }
  }
  if (!control) {
    channel->Close();
    return ErrV2ControlRejected;
  }
  {
    // The watcher ends the control when the peer ends, even if the data
    // channel reports nothing. Close joins it.
    base::MutexLock lock(threads_mu_);
    if (threads_closed_) {
      control->MarkClosed();
    } else {
      v2_watcher_ = std::thread([this, control] {
        if (base::WaitAny({&control->done_, &done_}) == 1) control->MarkClosed();
      });
    }
  }
  control->AttachCallbacks();
  auto rs = channel->ready_state();
  if (rs == rtc::DataChannelState::kOpen) control->ready_.Set();
  if (rs == rtc::DataChannelState::kClosed) control->Close().IgnoreError();
  return control;
}

// ---------------------------------------------------------------- control

V2Control::V2Control(std::weak_ptr<Peer> peer, std::shared_ptr<rtc::DataChannel> channel,
                     std::chrono::milliseconds send_bound)
    : peer_(std::move(peer)), channel_(std::move(channel)), send_bound_(send_bound) {}

V2Control::~V2Control() {
  while (auto f = incoming_.TryPop()) base::Wipe(*f);
}

void V2Control::AttachCallbacks() {
  std::weak_ptr<V2Control> w = weak_from_this();
  channel_->SetBufferedAmountLowThreshold(V2ControlLowWater);
  channel_->OnBufferedAmountLow([w] {
    if (auto c = w.lock()) {
      c->buffered_low_.TryPush(true).IgnoreError();
      c->NotifyWritable();
    }
  });
  channel_->OnOpen([w] {
    if (auto c = w.lock()) c->ready_.Set();
  });
  channel_->OnMessage([w](base::ByteView data, bool binary) {
    if (auto c = w.lock()) c->OnMessage(data, binary);
  });
  channel_->OnClose([w] {
    if (auto c = w.lock()) c->MarkClosed();
  });
  channel_->OnError([w](base::Error) {
    if (auto c = w.lock()) c->MarkClosed();
  });
}

base::Error V2Control::WaitReady(const base::Context& ctx, std::optional<base::TimePoint> bound) {
  auto peer = peer_.lock();
  if (!peer) return ErrClosed;
  int i =
      base::WaitAny({&ready_, &peer->done_, &done_, &ctx.Done()}, Earlier(ctx.Deadline(), bound));
  if (i < 0) return base::ErrDeadlineExceeded;
  if (i == 1) return ErrClosed;
  if (i == 2) return ErrV2ControlClosed;
  if (i == 3) return ctx.Err();
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrV2ControlClosed;
  }
  if (peer->StateIsDirect()) return base::Error();
  return ErrV2ControlPathUnavailable;
}

base::Error V2Control::SendFrame(const base::Context& ctx, base::ByteView frame) {
  if (frame.empty() || frame.size() > V2ControlMaxFrame) return ErrV2ControlFrameInvalid;
  if (!send_mu_.try_lock()) return ErrV2ControlSendBusy;
  base::MutexLock send_lock(send_mu_, std::adopt_lock);
  const base::TimePoint bound = base::Clock::now() + send_bound_;
  KESTRY_RETURN_IF_ERROR(WaitReady(ctx, bound));
  auto peer = peer_.lock();
  if (!peer) return ErrClosed;
  for (;;) {
    if (peer->done_.IsSet()) return ErrClosed;
    if (done_.IsSet()) return ErrV2ControlClosed;
    if (ctx.IsDone()) return ctx.Err();
    if (base::Clock::now() >= bound) return base::ErrDeadlineExceeded;
    if (!peer->StateIsDirect()) return ErrV2ControlPathUnavailable;
    if (frame.size() + channel_->buffered_amount() <= V2ControlHighWater) {
      base::MutexLock lock(mu_);
      if (closed_) return ErrV2ControlClosed;
      return channel_->Send(frame, true);
    }
    // Only this sender (under sendMu) adds to the buffer, and it waits only
    // while the amount is above the low mark, so the fall to the mark, and
    // its token, come after this check.
    int i = base::WaitAny({&buffered_low_, &peer->done_, &done_, &ctx.Done()}, bound);
    if (i == 0) buffered_low_.TryPop();
    if (i == 1) return ErrClosed;
    if (i == 2) return ErrV2ControlClosed;
    if (i == 3) return ctx.Err();
  }
}

base::Error V2Control::TrySend(base::ByteView frame) {
  if (frame.empty() || frame.size() > V2ControlMaxFrame) return ErrV2ControlFrameInvalid;
  if (!send_mu_.try_lock()) return ErrV2ControlSendBusy;
  base::MutexLock send_lock(send_mu_, std::adopt_lock);
  if (!ready_.IsSet()) return base::ErrWouldBlock;
  auto peer = peer_.lock();
  if (!peer || peer->done_.IsSet()) return ErrClosed;
  if (done_.IsSet()) return ErrV2ControlClosed;
  if (!peer->StateIsDirect()) return ErrV2ControlPathUnavailable;
  if (frame.size() + channel_->buffered_amount() > V2ControlHighWater) return base::ErrWouldBlock;
  base::MutexLock lock(mu_);
  if (closed_) return ErrV2ControlClosed;
  return channel_->Send(frame, true);
}

void V2Control::SetWritableHook(std::function<void()> hook) {
  base::MutexLock lock(writable_mu_);
  writable_hook_ = std::move(hook);
}

void V2Control::NotifyWritable() {
  std::function<void()> hook;
  {
    base::MutexLock lock(writable_mu_);
    hook = writable_hook_;
  }
  if (hook) hook();
}

void V2Control::OnMessage(base::ByteView data, bool binary) {
  if (!binary || data.empty() || data.size() > V2ControlMaxFrame) {
    Close().IgnoreError();
    return;
  }
  auto peer = peer_.lock();
  if (!peer || !peer->StateIsDirect()) {
    Close().IgnoreError();
    return;
  }
  base::Bytes copy(data.begin(), data.end());
  // The only producer: room seen here is still there at the push, which a
  // close in between refuses (the frame is then dropped with the others).
  // Pushed on no lock, as the queue's ready hook runs the consumer's code.
  if (incoming_.Size() < incoming_.Capacity()) {
    incoming_.TryPush(std::move(copy)).IgnoreError();
    return;
  }
  base::Wipe(copy);
  Close().IgnoreError();
}

void V2Control::MarkClosed() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Frames that arrived but were not taken are lost, wiped.
    while (auto f = incoming_.TryPop()) base::Wipe(*f);
  }
  // On no lock: the close runs the queue's ready hook. `done` fires last,
  // so a reader woken by it finds the queue already ended.
  incoming_.Close();
  done_.Set();
  NotifyWritable();
}

base::Error V2Control::Close() {
  std::call_once(close_once_, [this] {
    MarkClosed();
    channel_->Close();
    base::MutexLock lock(mu_);
    close_err_ = base::Error();
  });
  base::MutexLock lock(mu_);
  return close_err_;
}

}  // namespace kestry::webrtcpeer
