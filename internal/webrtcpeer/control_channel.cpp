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
  channel->OnBufferedAmountLow([this] { buffered_low_.TryPush(true).IgnoreError(); });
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
  // This runs on the control channel's own delivery thread. Waiting here
  // holds back only this channel: no lock but incomingMu is held, and the
  // stack delivers other channels, the buffered-low events a blocked sender
  // needs and the connection's events on threads of their own.
  base::MutexLock lock(incoming_mu_);
  if (incoming_closed_) {
    base::Wipe(copy);
    return;
  }
  for (;;) {
    // This callback is the only producer and holds incomingMu, which the
    // queue's close also takes: room seen here is still there at the push.
    if (incoming_frames_.Size() < incoming_frames_.Capacity()) {
      incoming_frames_.TryPush(std::move(copy)).IgnoreError();
      return;
    }
    if (base::WaitAny({&done_, &incoming_frames_.RoomSignal()}) == 0) {
      base::Wipe(copy);
      return;
    }
  }
}

base::Error Peer::SendFrame(const base::Context& ctx, base::Bytes frame) {
  if (ctx.IsDone()) return ctx.Err();
  if (frame.empty() || frame.size() > MaxFrameBytes) return ErrApplicationFrameSizeInvalid;
  for (;;) {
    std::shared_ptr<rtc::DataChannel> ch;
    {
      base::MutexLock lock(mu_);
      if (!channel_ || state_.Kind != StateKind::kDirect) return ErrApplicationPathNotReady;
      ch = channel_;
    }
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
