// Stream channels, and the dispatcher of every data channel the remote side
// opens.
#include "internal/base/encoding.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::webrtcpeer {

namespace {

// Unpadded base64 carries 6 bits a character: 22 characters hold 132 bits, that is 16 whole bytes
// and 4 spare bits.
constexpr size_t kIDTextChars = 22;

// The exact length is tested first, so a label with the right prefix and extra text behind the ID
// is refused before decoding.
std::optional<base::Bytes> ParseLabel(std::string_view label, std::string_view prefix) {
  if (label.size() != prefix.size() + kIDTextChars || label.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  // Base64UrlDecode is strict: URL alphabet, no padding, and the text must
  // be the canonical encoding of what it decodes to (no stray bits).
  auto id = base::Base64UrlDecode(label.substr(prefix.size()));
  if (!id.ok() || id->size() != StreamChannelIDBytes) return std::nullopt;
  return std::move(*id);
}

bool ValidControlChannel(const rtc::DataChannel& ch) {
  return ch.label() == ControlChannelLabel && ch.ordered() && !ch.max_packet_lifetime_ms() &&
         !ch.max_retransmits() && ch.protocol().empty();
}

// Frames carry no sequence number of their own, so their order and completeness rest on an ordered
// channel with no lifetime or retransmit limit.
bool ValidStreamChannel(const rtc::DataChannel& ch) {
  return ch.ordered() && !ch.max_packet_lifetime_ms() && !ch.max_retransmits() &&
         ch.protocol().empty() && !ch.negotiated();
}

// The whole line must match: the 2 is the length of "a=". An attribute with something appended,
// such as ":1", does not count, and neither does a missing description.
bool Announces(const std::optional<rtc::SessionDescription>& desc) {
  if (!desc) return false;
  std::string_view rest = desc->sdp;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() == StreamCreditAttribute.size() + 2 && line.starts_with("a=") &&
        line.substr(2) == StreamCreditAttribute) {
      return true;
    }
  }
  return false;
}

// Credit runs only when both descriptions carry the attribute: then both
// ends reach the same answer, and a peer that never announced it never sees
// a credit message.
bool CreditAgreed(const rtc::PeerConnection& pc) {
  return Announces(pc.LocalDescription()) && Announces(pc.RemoteDescription());
}

// A frame costs its bytes plus a fixed overhead, so tiny frames are not free. Taking an overhead
// of 16, 4 frames of 1000 bytes make a window of 4 * 1016 = 4064. Both bounds must be positive, as
// a negative one would turn into a huge unsigned number.
uint64_t CreditWindow(int64_t max_incoming, int64_t max_frame) {
  return uint64_t(max_incoming) * (uint64_t(max_frame) + StreamCreditFrameOverhead);
}

// The receive queue holds what the window admits: at most MaxIncomingFrames
// frames of MaxFrameBytes bytes, or more but smaller ones.
size_t QueueCapacity(int64_t max_incoming, int64_t max_frame, bool credit) {
  if (!credit) return size_t(max_incoming);
  // The cheapest frame has one byte. With the window of 4064 and an overhead of 16 that is 4064 /
  // 17 = 239 slots, rounded down because a part of a frame cannot arrive.
  return size_t(CreditWindow(max_incoming, max_frame) / (1 + StreamCreditFrameOverhead));
}

// Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum cannot
// overflow. Refusing a leading zero also refuses "0", which lets ApplyGrant use a window of 0 to
// mean "no grant yet".
std::optional<uint64_t> ParseGrant(base::ByteView text) {
  if (text.empty() || text.size() > 19 || text[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (uint8_t c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

base::Result<std::string> StreamChannelLabel(base::ByteView stream_id) {
  if (stream_id.size() != StreamChannelIDBytes) return ErrStreamIDInvalid;
  return std::string(StreamChannelLabelPrefix) + base::Base64UrlEncode(stream_id);
}

std::optional<base::Bytes> ParseStreamChannelLabel(std::string_view label) {
  return ParseLabel(label, StreamChannelLabelPrefix);
}

base::Result<std::string> DatagramLabel(base::ByteView lane_id) {
  if (lane_id.size() != DatagramIDBytes) return ErrDatagramIDInvalid;
  return std::string(DatagramLabelPrefix) + base::Base64UrlEncode(lane_id);
}

std::optional<base::Bytes> ParseDatagramLabel(std::string_view label) {
  return ParseLabel(label, DatagramLabelPrefix);
}

// ---------------------------------------------------------------- dispatch

void Peer::HandleIncomingDataChannel(std::shared_ptr<rtc::DataChannel> channel) {
  if (!channel) return;
  const std::string label = channel->label();
  // A label with the datagram prefix is settled here even when its ID is bad: it is closed, not
  // tried as another kind.
  if (label.starts_with(DatagramLabelPrefix)) {
    auto id = ParseDatagramLabel(label);
    if (!id) {
      channel->Close();
      return;
    }
    (void)AttachDatagram(std::move(channel), *id, /*outbound=*/false);  // it closes what it refuses
    return;
  }
  if (label == V2ControlChannelLabel) {
    if (role_ == RoleJoiner) {
      (void)AttachV2Control(std::move(channel));  // it closes what it refuses
    } else {
      channel->Close();
    }
    return;
  }
  if (ValidControlChannel(*channel)) {
    HandleIncomingControlChannel(std::move(channel));
    return;
  }
  // Both the label and the channel settings must pass; a well-formed label on an unordered or
  // lossy channel falls through to the close below.
  if (auto id = ParseStreamChannelLabel(label); id && ValidStreamChannel(*channel)) {
    HandleIncomingStream(std::move(channel), std::move(*id));
    return;
  }
  channel->Close();
}

// The checks and the entry in streams_ share one hold of mu_, so two channels arriving together
// cannot both take the last place. Labels still being opened locally count too: MaxActive covers
// both directions.
void Peer::HandleIncomingStream(std::shared_ptr<rtc::DataChannel> channel, base::Bytes id) {
  const std::string label = channel->label();
  const bool credit = CreditAgreed(*pc_);  // asks the stack: before mu_
  std::shared_ptr<StreamChannel> stream;
  {
    base::MutexLock lock(mu_);
    if (stream_config_ && !streams_closed_ && state_.Kind == StateKind::kDirect &&
        static_cast<int64_t>(streams_.size() + pending_streams_.size()) <
            stream_config_->MaxActive &&
        !streams_.contains(label) && !pending_streams_.contains(label)) {
      // Called only after admission, because it uses up the bound set for this label; a refused
      // channel leaves that bound in place.
      StreamChannel::Limits limits = StreamOptionsLocked(label);
      limits.credit = credit;
      stream = std::shared_ptr<StreamChannel>(
          new StreamChannel(weak_from_this(), channel, std::move(id), label, true, limits));
      streams_[label] = stream;
    }
  }
  if (!stream) {
    channel->Close();
    return;
  }
  stream->AttachCallbacks();
  // The channel may have opened or closed before the callbacks were attached, so its state is
  // checked once by hand. If the event arrives as well, open_handled_ or close_once_ absorbs the
  // second call.
  auto rs = channel->ready_state();
  if (rs == rtc::DataChannelState::kClosed) {
    stream->OnRemoteClose();
  } else if (rs == rtc::DataChannelState::kOpen) {
    stream->HandleOpen();
  }
}

// The caller holds mu_ and has checked stream_config_. A bound from LimitStreamReceive replaces
// the frame size and queue length; the two water marks come from the configuration either way.
StreamChannel::Limits Peer::StreamOptionsLocked(const std::string& label) {
  StreamChannel::Limits l{stream_config_->MaxFrameBytes, stream_config_->MaxIncomingFrames,
                          stream_config_->HighWaterBytes, stream_config_->LowWaterBytes};
  auto it = stream_frame_limits_.find(label);
  if (it != stream_frame_limits_.end()) {
    l.max_frame = it->second.max_frame;
    l.max_incoming = it->second.max_incoming;
    stream_frame_limits_.erase(it);  // serves one stream only
  }
  return l;
}

// Compares the pointer as well as the label, since a later stream may have been registered under
// the same label. Locks mu_, so the caller must not hold it.
bool Peer::StreamIsDirect(const StreamChannel* stream) const {
  base::MutexLock lock(mu_);
  if (streams_closed_ || state_.Kind != StateKind::kDirect) return false;
  auto it = streams_.find(stream->label_);
  return it != streams_.end() && it->second.get() == stream;
}

// False tells HandleOpen to close the stream: the queue is full, the path is no longer direct or
// the stream has left streams_. TryPush returns an error, hence the negation.
bool Peer::EnqueueIncomingStream(const std::shared_ptr<StreamChannel>& stream) {
  base::MutexLock lock(mu_);
  if (!stream_config_ || streams_closed_ || state_.Kind != StateKind::kDirect) return false;
  auto it = streams_.find(stream->label_);
  if (it == streams_.end() || it->second != stream) return false;
  return !incoming_streams_->TryPush(stream);
}

// The pointer check keeps a late close of an old stream from removing a newer one with the same
// label.
void Peer::UnregisterStream(const StreamChannel* stream) {
  base::MutexLock lock(mu_);
  auto it = streams_.find(stream->label_);
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
}

// ---------------------------------------------------------------- peer side

base::Result<std::shared_ptr<StreamChannel>> Peer::OpenStreamChannel(const base::Context& ctx,
                                                                     base::ByteView stream_id) {
  // Works in three steps: reserve the label under mu_, create the channel without mu_, then trade
  // the reservation for the registered stream. After that it waits for the open.
  KESTRY_ASSIGN_OR_RETURN(std::string label, StreamChannelLabel(stream_id));
  base::Bytes id(stream_id.begin(), stream_id.end());
  if (ctx.IsDone()) return ctx.Err();
  {
    base::MutexLock lock(mu_);
    if (!stream_config_) return ErrStreamChannelsDisabled;
    if (streams_closed_ || FinalLocked()) return ErrClosed;
    if (state_.Kind != StateKind::kDirect) return ErrStreamPathNotDirect;
    if (streams_.contains(label) || pending_streams_.contains(label)) return ErrStreamDuplicate;
    if (static_cast<int64_t>(streams_.size() + pending_streams_.size()) >=
        stream_config_->MaxActive) {
      return ErrStreamActiveLimit;
    }
    // The reservation makes the label and its place count while mu_ is free, so neither a second
    // open nor an incoming channel can take them.
    pending_streams_.insert(label);
  }
  std::shared_ptr<rtc::DataChannel> channel;
  {
    base::MutexLock create_lock(stream_create_mu_);
    rtc::DataChannelInit init;
    init.ordered = true;
    auto made = pc_->CreateDataChannel(label, init);
    if (!made.ok()) {
      // mu_ is taken inside stream_create_mu_ here, so code that holds mu_ must not wait for
      // stream_create_mu_. The reservation is dropped, or the label would stay blocked.
      base::MutexLock lock(mu_);
      pending_streams_.erase(label);
      return base::Wrap(ErrStreamChannelCreateFailed, made.error());
    }
    channel = std::move(*made);
  }
  const bool credit = CreditAgreed(*pc_);
  std::shared_ptr<StreamChannel> stream;
  base::Error refused;
  {
    base::MutexLock lock(mu_);
    pending_streams_.erase(label);
    // Checked again because a restart or close may have come while the channel was being created.
    if (streams_closed_ || state_.Kind != StateKind::kDirect) {
      refused = ErrStreamPathNotDirect;
    } else if (streams_.contains(label)) {
      refused = ErrStreamDuplicate;
    } else {
      StreamChannel::Limits limits = StreamOptionsLocked(label);
      limits.credit = credit;
      stream = std::shared_ptr<StreamChannel>(
          new StreamChannel(weak_from_this(), channel, std::move(id), label, false, limits));
      streams_[label] = stream;
    }
  }
  if (refused) {
    channel->Close();
    return refused;
  }
  stream->AttachCallbacks();
  auto rs = channel->ready_state();
  if (rs == rtc::DataChannelState::kClosed) {
    stream->OnRemoteClose();
  } else if (rs == rtc::DataChannelState::kOpen) {
    stream->HandleOpen();
  }
  // A timeout closes the stream as well, which gives its place in streams_ back through
  // UnregisterStream. The caller gets the wait's error, not the close reason.
  if (base::Error err = stream->WaitOpen(ctx)) {
    stream->CloseWithReason(ErrStreamOpenAborted).IgnoreError();
    return err;
  }
  return stream;
}

// A borrowed pointer: the peer keeps ownership of the queue.
base::Queue<std::shared_ptr<StreamChannel>>* Peer::IncomingStreamChannels() const {
  return incoming_streams_.get();
}

base::Result<std::shared_ptr<StreamChannel>> Peer::AcceptStreamChannel(const base::Context& ctx) {
  if (!stream_config_) return ErrStreamChannelsDisabled;
  auto* queue = incoming_streams_.get();
  for (;;) {
    int i = base::WaitAny({queue, &done_, &ctx.Done()});
    if (i == 0) {
      // Being woken is no promise of an item. Another acceptor may have taken it, so an empty pop
      // goes back to waiting unless the queue is closed.
      auto item = queue->TryPop();
      if (!item) {
        if (queue->IsClosed()) return ErrClosed;
        continue;
      }
      std::shared_ptr<StreamChannel> s = std::move(*item);
      if (!s || s->done_.IsSet()) continue;  // closed while it waited
      return s;
    }
    if (i == 1) return ErrClosed;
    return ctx.Err();
  }
}

// Sets a one-time bound for a stream that does not exist yet; it can lower the configured limits
// but not raise them. With MaxFrameBytes at 65536, a maximum of 1000 is taken and 70000 refused.
// It must come before the stream, whose limits are fixed when it is constructed.
base::Error Peer::LimitStreamReceive(base::ByteView stream_id, int64_t maximum,
                                     int64_t queued_frames) {
  KESTRY_ASSIGN_OR_RETURN(std::string label, StreamChannelLabel(stream_id));
  base::MutexLock lock(mu_);
  if (!stream_config_ || streams_closed_ || maximum <= 0 ||
      maximum > stream_config_->MaxFrameBytes || queued_frames <= 0 ||
      queued_frames > stream_config_->MaxIncomingFrames) {
    return ErrStreamFrameBoundInvalid;
  }
  if (streams_.contains(label) || pending_streams_.contains(label)) {
    return ErrStreamFrameBoundTooLate;
  }
  if (stream_frame_limits_.contains(label)) return ErrStreamFrameBoundDuplicate;
  if (static_cast<int64_t>(stream_frame_limits_.size()) >= stream_config_->MaxActive) {
    return ErrStreamFrameBoundLimit;
  }
  stream_frame_limits_[label] = FrameLimit{maximum, queued_frames};
  return base::Error();
}

// Withdraws a bound whose stream did not come. Unused bounds count against the limit in
// LimitStreamReceive, so leaving them would block later ones. An invalid ID is ignored.
void Peer::ForgetStreamFrameLimit(base::ByteView stream_id) {
  auto label = StreamChannelLabel(stream_id);
  if (!label.ok()) return;
  base::MutexLock lock(mu_);
  stream_frame_limits_.erase(*label);
}

// ---------------------------------------------------------------- stream

StreamChannel::StreamChannel(std::weak_ptr<Peer> peer, std::shared_ptr<rtc::DataChannel> channel,
                             base::Bytes stream_id, std::string label, bool accepted, Limits limits)
    : peer_(std::move(peer)),
      channel_(std::move(channel)),
      stream_id_(std::move(stream_id)),
      label_(std::move(label)),
      accepted_(accepted),
      max_frame_(limits.max_frame),
      high_water_(limits.high_water),
      low_water_(limits.low_water),
      credit_(limits.credit),
      window_(CreditWindow(limits.max_incoming, limits.max_frame)),
      buffered_sign_(std::make_shared<base::Event>()),
      incoming_(QueueCapacity(limits.max_incoming, limits.max_frame, limits.credit)),
      credit_sign_(std::make_shared<base::Event>()),
      receive_allowed_(limits.credit ? window_ : 0) {
  // The hook holds a plain pointer to this stream, which is why the destructor removes it before
  // draining the queue. receive_allowed_ starts at the full window, the same amount HandleOpen
  // grants to the remote side.
  if (credit_) incoming_.SetPopHook([this](const base::Bytes& f) { OnFrameTaken(f); });
}

StreamChannel::~StreamChannel() {
  // Frames nobody took are wiped with the stream, and grant nothing.
  incoming_.SetPopHook(nullptr);
  while (auto f = incoming_.TryPop()) base::Wipe(*f);
}

// Cannot be part of the constructor, since weak_from_this is empty until a shared_ptr owns the
// stream. The callbacks hold weak pointers because the stream owns the channel, and strong ones
// would keep both alive in a cycle.
void StreamChannel::AttachCallbacks() {
  channel_->SetBufferedAmountLowThreshold(low_water_);
  std::weak_ptr<StreamChannel> w = weak_from_this();
  channel_->OnBufferedAmountLow([w] {
    if (auto s = w.lock()) s->NotifyBufferedLow();
  });
  channel_->OnOpen([w] {
    if (auto s = w.lock()) s->HandleOpen();
  });
  // Tried first, where the message is read: what it leaves (no room
  // without credit, anything to refuse) comes to OnMessage on a worker.
  channel_->OnMessageNonBlocking([w](base::ByteView data, bool binary) {
    auto s = w.lock();
    // True means the message is dealt with; for a stream that is gone it is simply dropped.
    return !s || s->OnMessageNow(data, binary);
  });
  channel_->OnMessage([w](base::ByteView data, bool binary) {
    if (auto s = w.lock()) s->OnMessage(data, binary);
  });
  channel_->OnError([w](base::Error) {
    if (auto s = w.lock()) s->CloseWithReason(ErrStreamChannelError).IgnoreError();
  });
  channel_->OnClose([w] {
    if (auto s = w.lock()) s->OnRemoteClose();
  });
}

void StreamChannel::HandleOpen() {
  // Both the stack's open event and the check at attach time may get here.
  if (open_handled_.exchange(true)) return;
  auto peer = peer_.lock();
  if (!peer || !peer->StreamIsDirect(this)) {
    CloseWithReason(ErrStreamBeforeDirect).IgnoreError();
    return;
  }
  if (done_.IsSet()) return;
  // The whole window, before anything else this side sends: the remote
  // sender waits for it.
  if (credit_) SendGrant(window_);
  SignalOpen(base::Error());
  // Queued after SignalOpen, so whoever accepts the stream can send on it at once.
  if (accepted_ && !done_.IsSet()) {
    if (!peer->EnqueueIncomingStream(shared_from_this())) {
      CloseWithReason(ErrStreamAcceptQueueLimit).IgnoreError();
    }
  }
}

// The first outcome wins, whether it comes from HandleOpen or BeginClose. A success that arrives
// after closed_ was set is recorded as an error, so open_ does not turn true on a closed stream.
// The event is set after the fields are written, and WaitOpen reads them once woken.
void StreamChannel::SignalOpen(const base::Error& outcome) {
  std::call_once(open_once_, [&] {
    {
      base::MutexLock lock(state_mu_);
      if (outcome) {
        open_err_ = outcome;
      } else if (closed_) {
        open_err_ = ErrStreamChannelClosed;
      } else {
        open_ = true;
      }
    }
    open_ready_.Set();
  });
}

// The local shared_ptr keeps the peer, and with it the done_ event being watched, alive during the
// wait.
base::Error StreamChannel::WaitOpen(const base::Context& ctx) {
  auto peer = peer_.lock();
  if (!peer) return ErrClosed;
  int i = base::WaitAny({&open_ready_, &peer->done_, &ctx.Done()});
  if (i == 1) return ErrClosed;
  if (i == 2) return ctx.Err();
  base::MutexLock lock(state_mu_);
  if (open_err_) return open_err_;
  if (open_) return base::Error();
  return ErrStreamChannelClosed;
}

// Takes the message without waiting and without closing the stream. False leaves it to OnMessage,
// so a false return must have changed nothing: too little credit is not charged, and a refused
// grant leaves the counters as they were.
bool StreamChannel::OnMessageNow(base::ByteView data, bool binary) {
  if (!binary) return credit_ && ApplyGrant(data);
  if (data.empty() || data.size() > static_cast<size_t>(max_frame_)) return false;
  const uint64_t cost = data.size() + StreamCreditFrameOverhead;
  if (credit_) {
    base::MutexLock lock(credit_mu_);
    if (cost > receive_allowed_) return false;
    receive_allowed_ -= cost;
  }
  base::Bytes copy(data.begin(), data.end());
  {
    base::MutexLock lock(incoming_mu_);
    // A frame that arrives after the close counts as handled, so it is not delivered a second
    // time.
    if (incoming_done_) {
      base::Wipe(copy);
      return true;
    }
    if (incoming_.Size() < incoming_.Capacity()) {
      incoming_.TryPush(std::move(copy)).IgnoreError();
      return true;
    }
  }
  // No room: left as it came, for OnMessage to take again.
  if (credit_) {
    base::MutexLock lock(credit_mu_);
    // Handed back because OnMessage will charge the same frame again; without this it would be
    // paid for twice.
    receive_allowed_ += cost;
  }
  base::Wipe(copy);
  return false;
}

// The second try for what OnMessageNow left. This one may close the stream, or wait when there is
// no credit. Text without credit, an empty frame and one above max_frame_ end the stream.
void StreamChannel::OnMessage(base::ByteView data, bool binary) {
  if (!binary && credit_) {
    OnGrant(data);
    return;
  }
  if (!binary || data.empty() || data.size() > static_cast<size_t>(max_frame_)) {
    CloseWithReason(ErrStreamFrameInvalid).IgnoreError();
    return;
  }
  if (credit_) {
    const uint64_t cost = data.size() + StreamCreditFrameOverhead;
    bool over = false;
    {
      base::MutexLock lock(credit_mu_);
      if (cost > receive_allowed_) {
        over = true;
      } else {
        receive_allowed_ -= cost;
      }
    }
    if (over) {
      // The remote side sent past what it was granted.
      CloseWithReason(ErrStreamReceiveQueueLimit).IgnoreError();
      return;
    }
  }
  base::Bytes copy(data.begin(), data.end());
  for (;;) {
    {
      base::MutexLock lock(incoming_mu_);
      if (incoming_done_) {
        base::Wipe(copy);
        return;
      }
      // The only producer, under incomingMu: room seen is room at the push.
      if (incoming_.Size() < incoming_.Capacity()) {
        incoming_.TryPush(std::move(copy)).IgnoreError();
        return;
      }
    }
    if (credit_) {
      // The window fits the queue, so only a peer past its credit gets here.
      base::Wipe(copy);
      CloseWithReason(ErrStreamReceiveQueueLimit).IgnoreError();
      return;
    }
    // No credit with this peer: hold this channel's delivery until the
    // consumer makes room, which throttles the sender through the stack
    // instead of losing the stream. Only this channel's thread waits; the
    // peer's close and failure close every stream, which sets done_.
    base::WaitAny({&incoming_.RoomSignal(), &done_});
  }
}

void StreamChannel::OnGrant(base::ByteView text) {
  if (!ApplyGrant(text)) CloseWithReason(ErrStreamFrameInvalid).IgnoreError();
}

// Unspent credit may not exceed the first grant. With a window of 4064 and 3000 unspent, a grant
// of 1064 is accepted and 1065 refused. Subtracting from the window instead of adding to the
// credit keeps a huge grant from overflowing.
bool StreamChannel::ApplyGrant(base::ByteView text) {
  std::optional<uint64_t> grant = ParseGrant(text);
  bool valid = false;
  std::shared_ptr<base::Event> fired;
  if (grant) {
    base::MutexLock lock(credit_mu_);
    if (peer_window_ == 0) peer_window_ = *grant;  // the first grant is the whole window
    if (send_credit_ <= peer_window_ && *grant <= peer_window_ - send_credit_) {
      valid = true;
      send_credit_ += *grant;
      // The event is replaced under the lock: senders that hold the old one are woken, and later
      // ones wait for the next grant.
      fired = std::move(credit_sign_);
      credit_sign_ = std::make_shared<base::Event>();
    }
  }
  if (!valid) return false;
  // Fired without credit_mu_, since the writable hook may call SendReady, which takes that lock.
  fired->Set();
  NotifyWritable();
  return true;
}

// Runs as the queue's pop hook and collects credit until a quarter of the window is due, so small
// frames do not cause a grant apiece. With a window of 4064 and an overhead of 16, one frame of
// 1000 bytes reaches the 1016 at once, while frames of one byte need 60 pops and return 1020.
void StreamChannel::OnFrameTaken(const base::Bytes& frame) {
  uint64_t grant = 0;
  {
    base::MutexLock lock(credit_mu_);
    taken_ungranted_ += frame.size() + StreamCreditFrameOverhead;
    if (taken_ungranted_ >= window_ / 4) {
      grant = taken_ungranted_;
      taken_ungranted_ = 0;
      // Raised before the grant is sent, so a fast sender cannot use credit that this side has not
      // yet booked.
      receive_allowed_ += grant;
    }
  }
  // Frames can still be read after a close, but they no longer grant anything.
  if (grant != 0 && !done_.IsSet()) SendGrant(grant);
}

void StreamChannel::SendGrant(uint64_t bytes) {
  // Sent as a text message of decimal digits; frames are binary, and that flag is what tells the
  // two apart on the other side.
  const std::string text = std::to_string(bytes);
  // Grants bypass the high-water gate: they are tiny and what unblocks the
  // other side. A closed channel refuses them, which is fine.
  channel_->Send(base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false)
      .IgnoreError();
}

// Only reads the credit; the senders subtract it. Before the first grant both counters are 0, so a
// frame has to wait. The event is handed out under the same lock as the reading.
bool StreamChannel::CreditFor(uint64_t cost, std::shared_ptr<base::Event>* more) {
  base::MutexLock lock(credit_mu_);
  // A frame beyond the remote window would never fit; it leaves at once and
  // the remote side refuses it as too large for its bounds.
  if ((peer_window_ != 0 && cost > peer_window_) || cost <= send_credit_) return true;
  if (more) *more = credit_sign_;
  return false;
}

// Returns true to one caller only, which must then set close_ready_. The reason is stored before
// done_ is set, so a woken thread finds it. Must be called without mu_ of the peer, because
// UnregisterStream takes it.
bool StreamChannel::BeginClose(const base::Error& reason) {
  bool first = false;
  std::call_once(close_once_, [&] { first = true; });
  if (!first) return false;
  {
    base::MutexLock lock(state_mu_);
    closed_ = true;
    terminal_err_ = reason;
  }
  done_.Set();
  SignalOpen(reason);
  {
    base::MutexLock lock(incoming_mu_);
    if (!incoming_done_) {
      incoming_done_ = true;
      incoming_.Close();  // queued frames stay readable
    }
  }
  if (auto peer = peer_.lock()) peer->UnregisterStream(this);
  // Wakes a sender that relies on the hook, so that its next try finds the stream closed.
  NotifyWritable();
  return true;
}

// The first caller closes the channel; the others wait for close_ready_ and return the same
// result. An empty reason is replaced, so Err is set after a close. Must not be called with
// send_mu_ held, for instance from a guard or charge function, as it waits for that lock.
base::Error StreamChannel::CloseWithReason(base::Error reason) {
  if (!reason) reason = ErrStreamChannelClosed;
  if (!BeginClose(reason)) {
    close_ready_.Wait();
    base::MutexLock lock(state_mu_);
    return close_err_;
  }
  {
    // Waits for a send in progress, so a close never cuts a frame.
    base::MutexLock lock(send_mu_);
    channel_->Close();
  }
  base::Error err;
  {
    base::MutexLock lock(state_mu_);
    close_err_ = err;
  }
  close_ready_.Set();
  return err;
}

base::Error StreamChannel::Close() { return CloseWithReason(ErrStreamChannelClosed); }

// Before the open, a channel that is not in the open state is still connecting, so it does not
// count as closing.
bool StreamChannel::Closing() {
  if (done_.IsSet()) return true;
  {
    base::MutexLock lock(state_mu_);
    if (!open_) return false;
  }
  return channel_->ready_state() != rtc::DataChannelState::kOpen;
}

// The channel is already gone, so there is nothing to close and no send to wait for. Setting
// close_ready_ releases callers waiting in CloseWithReason.
void StreamChannel::OnRemoteClose() {
  if (BeginClose(ErrStreamChannelClosed)) close_ready_.Set();
}

base::Error StreamChannel::Err() const {
  base::MutexLock lock(state_mu_);
  return terminal_err_;
}

std::shared_ptr<base::Event> StreamChannel::BufferedWait() {
  base::MutexLock lock(buffered_mu_);
  return buffered_sign_;
}

// An event serves one low mark and is then replaced. A sender has to fetch it with BufferedWait
// and read the amount again before waiting, or it could wait for a mark that has passed.
void StreamChannel::NotifyBufferedLow() {
  {
    base::MutexLock lock(buffered_mu_);
    std::shared_ptr<base::Event> old = std::move(buffered_sign_);
    buffered_sign_ = std::make_shared<base::Event>();
    old->Set();
  }
  NotifyWritable();
}

void StreamChannel::NotifyWritable() {
  std::function<void()> hook;
  {
    base::MutexLock lock(writable_mu_);
    // Copied so that the hook runs without the lock and may itself call SetWritableHook. A call
    // already under way can therefore still run a hook that has just been replaced.
    hook = writable_hook_;
  }
  if (hook) hook();
}

void StreamChannel::SetWritableHook(std::function<void()> hook) {
  base::MutexLock lock(writable_mu_);
  writable_hook_ = std::move(hook);
}

// True also covers a send that would fail at once, so the caller tries it and gets the error
// instead of waiting. It is a hint only: nothing is reserved, and TrySend can still find send_mu_
// taken.
bool StreamChannel::SendReady(size_t frame_bytes) {
  if (frame_bytes == 0 || frame_bytes > static_cast<size_t>(max_frame_)) return true;
  if (SendState()) return true;  // fails at once
  if (credit_ && !CreditFor(frame_bytes + StreamCreditFrameOverhead, nullptr)) return false;
  return Fits(channel_->buffered_amount(), frame_bytes);
}

base::Error StreamChannel::TrySend(base::ByteView frame) {
  if (frame.empty() || frame.size() > static_cast<size_t>(max_frame_)) {
    return ErrStreamFrameSizeInvalid;
  }
  const uint64_t cost = frame.size() + StreamCreditFrameOverhead;
  KESTRY_RETURN_IF_ERROR(SendState());
  // Another sender holding the lock counts as "would block", so this call does not wait for it.
  // ErrWouldBlock is returned before credit is spent, and the same frame can be offered again.
  if (!send_mu_.try_lock()) return base::ErrWouldBlock;
  base::MutexLock lock(send_mu_, std::adopt_lock);
  // Only senders spend credit and room, and they hold sendMu.
  if (!Fits(channel_->buffered_amount(), frame.size())) return base::ErrWouldBlock;
  if (credit_ && !CreditFor(cost, nullptr)) return base::ErrWouldBlock;
  if (credit_) {
    base::MutexLock credit_lock(credit_mu_);
    // CreditFor also lets through a frame larger than the whole remote window. Such a frame is not
    // charged, since the unsigned subtraction would wrap around.
    if (cost <= send_credit_) send_credit_ -= cost;
  }
  return channel_->Send(frame, true);
}

// The first test keeps the subtraction from wrapping. With a high water of 65536 and 60000
// buffered, 5536 bytes fit and 5537 do not. A frame larger than high_water_ would not fit even an
// empty buffer, so max_frame_ has to stay within it.
bool StreamChannel::Fits(uint64_t buffered, size_t n) const {
  return buffered <= high_water_ && n <= high_water_ - buffered;
}

// Takes state_mu_ and then, through StreamIsDirect, the peer's mu_, one after the other; callers
// must hold neither.
base::Error StreamChannel::SendState() {
  {
    base::MutexLock lock(state_mu_);
    if (closed_) return ErrStreamChannelClosed;
    if (!open_) return ErrStreamChannelNotOpen;
  }
  // open_ stays true when the channel begins to close, so the stack is asked too.
  if (channel_->ready_state() != rtc::DataChannelState::kOpen) return ErrStreamChannelNotOpen;
  auto peer = peer_.lock();
  if (!peer || !peer->StreamIsDirect(this)) return ErrStreamPathNotDirect;
  if (peer->done_.IsSet()) return ErrClosed;
  return base::Error();
}

base::Error StreamChannel::SendFrameGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                                    const AuthorizeFunc& authorize,
                                                    const GuardFunc& guard,
                                                    const ChargeFunc& charge) {
  // A missing function is refused here, because Send takes a null pointer to mean that no such
  // check is wanted.
  if (!authorize || !guard || !charge) return ErrStreamAuthorityRequired;
  return Send(ctx, frame, &authorize, &guard, &charge);
}

// An empty function means no authorization check; it is passed on as null, since calling it would
// throw.
base::Error StreamChannel::SendFrameAuthorized(const base::Context& ctx, base::ByteView frame,
                                               const AuthorizeFunc& authorize) {
  return Send(ctx, frame, authorize ? &authorize : nullptr, nullptr, nullptr);
}

base::Error StreamChannel::SendFrame(const base::Context& ctx, base::ByteView frame) {
  return Send(ctx, frame, nullptr, nullptr, nullptr);
}

// Waits for credit and buffer room without send_mu_, then takes the lock and checks everything
// again, because another sender may have used what was seen. A failed recheck starts the loop
// over.
base::Error StreamChannel::Send(const base::Context& ctx, base::ByteView frame,
                                const AuthorizeFunc* authorize, const GuardFunc* guard,
                                const ChargeFunc* charge) {
  if (frame.empty() || frame.size() > static_cast<size_t>(max_frame_)) {
    return ErrStreamFrameSizeInvalid;
  }
  const uint64_t cost = frame.size() + StreamCreditFrameOverhead;
  for (;;) {
    if (ctx.IsDone()) return ctx.Err();
    // Asked on each pass and once more under the lock, so permission withdrawn during a wait still
    // stops the frame.
    if (authorize) KESTRY_RETURN_IF_ERROR((*authorize)());
    KESTRY_RETURN_IF_ERROR(SendState());
    std::shared_ptr<base::Event> more;
    if (credit_ && !CreditFor(cost, &more)) {
      // The signal was taken under the credit lock with the reading, so a
      // grant in between is not lost.
      auto peer = peer_.lock();
      if (!peer) return ErrClosed;
      int i = base::WaitAny({more.get(), &peer->done_, &done_, &ctx.Done()});
      if (i == 1) return ErrClosed;
      if (i == 2) return ErrStreamChannelClosed;
      if (i == 3) return ctx.Err();
      // Back to the top, since the grant may be too small or already spent by another sender.
      continue;
    }
    if (!Fits(channel_->buffered_amount(), frame.size())) {
      // Take the signal before reading again, so a low event in between is
      // not lost.
      std::shared_ptr<base::Event> low = BufferedWait();
      if (!Fits(channel_->buffered_amount(), frame.size())) {
        auto peer = peer_.lock();
        if (!peer) return ErrClosed;
        int i = base::WaitAny({low.get(), &peer->done_, &done_, &ctx.Done()});
        if (i == 1) return ErrClosed;
        if (i == 2) return ErrStreamChannelClosed;
        if (i == 3) return ctx.Err();
      }
      continue;
    }
    base::MutexLock lock(send_mu_);
    if (ctx.IsDone()) return ctx.Err();
    if (authorize) KESTRY_RETURN_IF_ERROR((*authorize)());
    KESTRY_RETURN_IF_ERROR(SendState());
    // continue leaves the scope of the lock, so the wait in the next pass does not block other
    // senders.
    if (!Fits(channel_->buffered_amount(), frame.size())) continue;
    // Only senders spend credit and they hold sendMu: what is seen here is
    // still there in the send operation.
    if (credit_ && !CreditFor(cost, nullptr)) continue;
    // Captures locals by reference, so a guard must run it before returning and must not keep it.
    // It runs under send_mu_ and checks the context and state again, as the guard may have taken
    // time before calling it.
    SendOperation op = [&]() -> base::Error {
      if (ctx.IsDone()) return ctx.Err();
      KESTRY_RETURN_IF_ERROR(SendState());
      // Charged before credit is spent and before the frame is sent, so a refused charge leaves
      // both untouched.
      if (charge) KESTRY_RETURN_IF_ERROR((*charge)());
      if (credit_) {
        base::MutexLock lock(credit_mu_);
        if (cost <= send_credit_) send_credit_ -= cost;
      }
      return channel_->Send(frame, true);
    };
    if (guard) return (*guard)(op);
    return op();
  }
}

}  // namespace kestry::webrtcpeer
