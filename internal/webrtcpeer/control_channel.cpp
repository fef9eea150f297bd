// The control channel as a frame transport: whole binary frames of 1 to
// 16384 bytes, sent while the path is direct, received in order into a
// bounded queue whose full state holds back this channel's delivery.
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::webrtcpeer {

void Peer::AttachChannel(std::shared_ptr<rtc::DataChannel> channel) {
  {
    base::MutexLock lock(mu_);
    channel_ = channel;
  }
  AttachChannelCallbacks(channel);
}

void Peer::HandleIncomingControlChannel(std::shared_ptr<rtc::DataChannel> channel) {
  bool accepted = false;
  {
    base::MutexLock lock(mu_);
    if (!channel_ && !streams_closed_ && !FinalLocked()) {
      channel_ = channel;
      accepted = true;
    }
  }
  if (accepted) {
    AttachChannelCallbacks(channel);
  } else {
    channel->Close();
  }
}

void Peer::AttachChannelCallbacks(const std::shared_ptr<rtc::DataChannel>& channel) {
  channel->SetBufferedAmountLowThreshold(control_low_water_);
  // Every callback runs on a thread of the stack that Close joins (by
  // closing the connection) before the peer goes away. The open callback knows the
  // channel by address only, so no callback keeps the channel alive.
  rtc::DataChannel* raw = channel.get();
  channel->OnBufferedAmountLow([this] {
    buffered_low_.TryPush(true).IgnoreError();
    NotifyControlWritable();
  });
  channel->OnOpen([this, raw] {
    {
      base::MutexLock lock(mu_);
      if (channel_.get() == raw && !FinalLocked()) {
        PublishLocked(MakeState(StateKind::kChannelOpen, generation_));
      }
    }
    StartValidation();
  });
  channel->OnMessage([this](base::ByteView data, bool binary) { OnControlMessage(data, binary); });
  channel->OnError([this](base::Error) { Fail(ErrControlChannelError); });
  channel->OnClose([this] {
    bool closed;
    {
      base::MutexLock lock(mu_);
      closed = state_.Kind == StateKind::kClosed;
    }
    if (!closed) Fail(ErrControlChannelClosed);
  });
}

void Peer::OnControlMessage(base::ByteView data, bool binary) {
  if (!binary || data.empty() || data.size() > MaxFrameBytes) {
    Fail(ErrApplicationFrameInvalid);
    return;
  }
  base::Bytes copy(data.begin(), data.end());
  // This runs on the control channel's own strand. Waiting here holds back
  // only this channel: no lock is held, and the stack delivers other
  // channels, the buffered-low events a blocked sender needs and the
  // connection's events on strands of their own. The push runs the queue's
  // ready hook (the payload channel's opening) here too.
  for (;;) {
    // This callback is the only producer: room seen here is still there at
    // the push, which fails only once the queue has closed.
    if (incoming_frames_.Size() < incoming_frames_.Capacity()) {
      incoming_frames_.TryPush(std::move(copy)).IgnoreError();
      return;
    }
    if (incoming_frames_.IsClosed() ||
        base::WaitAny({&done_, &incoming_frames_.RoomSignal()}) == 0) {
      base::Wipe(copy);
      return;
    }
  }
}

void Peer::CloseIncomingFrames() {
  {
    base::MutexLock lock(incoming_mu_);
    if (incoming_closed_) return;
    incoming_closed_ = true;
  }
  incoming_frames_.Close();
  NotifyControlWritable();
}

base::Result<std::shared_ptr<rtc::DataChannel>> Peer::ControlForSend() {
  base::MutexLock lock(mu_);
  if (!channel_ || state_.Kind != StateKind::kDirect) return ErrApplicationPathNotReady;
  return channel_;
}

void Peer::SetWritableHook(std::function<void()> hook) {
  base::MutexLock lock(control_writable_mu_);
  control_writable_ = std::move(hook);
}

void Peer::NotifyControlWritable() {
  std::function<void()> hook;
  {
    base::MutexLock lock(control_writable_mu_);
    hook = control_writable_;
  }
  if (hook) hook();
}

base::Error Peer::TrySend(base::ByteView frame) {
  if (frame.empty() || frame.size() > MaxFrameBytes) return ErrApplicationFrameSizeInvalid;
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<rtc::DataChannel> ch, ControlForSend());
  if (ch->buffered_amount() > control_high_water_) return base::ErrWouldBlock;
  return ch->Send(frame, true);
}

base::Error Peer::Send(const base::Context& ctx, base::ByteView frame) {
  if (ctx.IsDone()) return ctx.Err();
  if (frame.empty() || frame.size() > MaxFrameBytes) return ErrApplicationFrameSizeInvalid;
  for (;;) {
    KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<rtc::DataChannel> ch, ControlForSend());
    if (ch->buffered_amount() <= control_high_water_) return ch->Send(frame, true);
    int i = base::WaitAny({&buffered_low_, &done_, &ctx.Done()});
    if (i == 0) {
      buffered_low_.TryPop();
      continue;
    }
    if (i == 1) return ErrClosed;
    return ctx.Err();
  }
}

}  // namespace kestry::webrtcpeer
