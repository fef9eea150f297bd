#include "internal/rtc/channel_layer.h"

#include <algorithm>

#include "internal/rtc/dcep.h"

namespace kestry::rtc::engine {

ChannelLayer::ChannelLayer(std::weak_ptr<Upper> upper, std::shared_ptr<sctp::Transport> lower)
    : upper_(std::move(upper)), lower_(std::move(lower)) {}

ChannelLayer::~ChannelLayer() = default;

std::vector<std::shared_ptr<Channel>> ChannelLayer::Channels() const {
  base::MutexLock lock(mu_);
  return channels_;
}

// ---------------------------------------------------------------- channels

base::Result<std::shared_ptr<DataChannel>> ChannelLayer::CreateChannel(
    const std::string& label, const DataChannelInit& init) {
  if (init.max_retransmits && init.max_packet_lifetime_ms) {
    return base::WithDetail(ErrChannelOptionsInvalid, "both max-retransmits and lifetime");
  }
  if (label.size() > 65535 || init.protocol.size() > 65535) {
    return base::WithDetail(ErrChannelOptionsInvalid, "label or protocol too long");
  }
  if (init.negotiated_id && *init.negotiated_id >= sctp::kStreams) {
    return base::WithDetail(ErrChannelOptionsInvalid, "stream id out of range");
  }
  auto ch = std::make_shared<Channel>(weak_from_this(), label, init, true);
  {
    base::MutexLock lock(mu_);
    if (refused_) return ErrClosed;
    if (init.negotiated_id) {
      // A closed channel keeps its id until its reset is complete both ways.
      for (const auto& other : channels_) {
        if (other->id() == init.negotiated_id) return ErrStreamIdUnavailable;
      }
    }
    channels_.push_back(ch);
  }
  if (auto up = upper_.lock()) {
    up->PostToNetwork([w = weak_from_this(), ch] {
      auto self = w.lock();
      if (!self) return;
      self->AssignIds();
      self->OpenChannel(ch);
      self->Flush();
    });
  }
  return std::shared_ptr<DataChannel>(ch);
}

void ChannelLayer::Refuse() {
  base::MutexLock lock(mu_);
  refused_ = true;
}

void ChannelLayer::AssignIds() {
  if (!dtls_client_) return;
  std::vector<std::shared_ptr<Channel>> chans = Channels();
  // Freed channels are gone from the table: their ids are free again.
  std::set<uint16_t> used = reserved_ids_;
  for (auto& ch : chans) {
    if (auto id = ch->id()) used.insert(*id);
  }
  const uint16_t parity = *dtls_client_ ? 0 : 1;
  if (next_sid_ % 2 != parity) next_sid_ = parity;
  for (auto& ch : chans) {
    if (ch->id() || ch->ready_state() != DataChannelState::kConnecting) continue;
    std::optional<uint16_t> found;
    for (uint16_t tried = 0, id = next_sid_; tried < sctp::kStreams / 2; ++tried) {
      if (!used.count(id)) {
        found = id;
        break;
      }
      id = uint16_t(id + 2 < sctp::kStreams ? id + 2 : parity);
    }
    if (!found) {
      ch->QueueError(ErrStreamIdUnavailable);
      FreeChannel(ch);
      continue;
    }
    ch->SetId(*found);
    used.insert(*found);
    next_sid_ = uint16_t(*found + 2 < sctp::kStreams ? *found + 2 : parity);
  }
}

void ChannelLayer::OpenChannel(const std::shared_ptr<Channel>& ch) {
  auto id = ch->id();
  if (!id || !sctp_up_) return;
  auto it = by_stream_.find(*id);
  if (it != by_stream_.end() && it->second != ch) {
    ch->QueueError(ErrStreamIdUnavailable);
    FreeChannel(ch, /*keep_id=*/false);
    return;
  }
  by_stream_[*id] = ch;
  const auto& init = ch->init();
  if (!init.negotiated_id) {
    dcep::Open open;
    open.ordered = init.ordered;
    open.max_retransmits = init.max_retransmits;
    open.max_packet_lifetime_ms = init.max_packet_lifetime_ms;
    open.label = ch->label();
    open.protocol = init.protocol;
    pending_out_.push_back(
        OutItem{OutItem::Kind::kControl, ch, *id, dcep::kPpidControl, dcep::EncodeOpen(open), 0});
  } else {
    ch->net_acked = true;
  }
  ch->MarkOpen();
}

void ChannelLayer::FreeChannel(const std::shared_ptr<Channel>& ch, bool keep_id) {
  ch->MarkClosed();
  if (auto id = ch->id()) {
    auto it = by_stream_.find(*id);
    if (it != by_stream_.end() && it->second == ch) by_stream_.erase(it);
    if (keep_id) reserved_ids_.insert(*id);
  }
  bool found = false;
  {
    base::MutexLock lock(mu_);
    auto it = std::find(channels_.begin(), channels_.end(), ch);
    if (it != channels_.end()) {
      channels_.erase(it);
      found = true;
    }
  }
  if (!found) return;  // freed already, or the connection is closing
  ch->Retire();
  retiring_.push_back(ch);
  Reap();
}

void ChannelLayer::Reap() {
  std::erase_if(retiring_, [](const std::shared_ptr<Channel>& ch) {
    if (!ch->Finished()) return false;
    ch->Join();  // it has ended: no wait
    return true;
  });
}

// ---------------------------------------------------------------- sending

void ChannelLayer::EnqueueData(std::shared_ptr<Channel> ch, uint16_t sid, uint32_t ppid,
                               base::Bytes payload, size_t accounted) {
  bool post = false;
  {
    base::MutexLock lock(send_mu_);
    out_.push_back(
        OutItem{OutItem::Kind::kData, std::move(ch), sid, ppid, std::move(payload), accounted});
    post = !flush_posted_;
    flush_posted_ = true;
  }
  if (post) PostFlush();
}

void ChannelLayer::EnqueueReset(std::shared_ptr<Channel> ch) {
  bool post = false;
  {
    base::MutexLock lock(send_mu_);
    out_.push_back(OutItem{OutItem::Kind::kReset, std::move(ch), 0, 0, {}, 0});
    post = !flush_posted_;
    flush_posted_ = true;
  }
  if (post) PostFlush();
}

void ChannelLayer::PostFlush() {
  if (auto up = upper_.lock()) {
    up->PostToNetwork([w = weak_from_this()] {
      if (auto self = w.lock()) self->Flush();
    });
  }
}

void ChannelLayer::Flush() {
  {
    base::MutexLock lock(send_mu_);
    flush_posted_ = false;
    while (!out_.empty()) {
      pending_out_.push_back(std::move(out_.front()));
      out_.pop_front();
    }
  }
  if (net_closed_) return;
  while (!pending_out_.empty()) {
    OutItem& item = pending_out_.front();
    if (item.kind != OutItem::Kind::kReset && !sctp_up_) {
      if (!lower_->started()) break;  // not up yet: wait
      // Down for good: drop.
      if (item.ch && item.accounted) item.ch->Sent(item.accounted);
      pending_out_.pop_front();
      continue;
    }
    // Messages sent in one go share packets where they can.
    const bool more =
        pending_out_.size() > 1 && pending_out_[1].kind != OutItem::Kind::kReset && sctp_up_;
    if (!SendItem(item, more)) break;  // would block: the upcall resumes us
    pending_out_.pop_front();
  }
  ContinueClose();
}

bool ChannelLayer::SendItem(OutItem& item, bool more) {
  if (item.kind == OutItem::Kind::kReset) {
    uint16_t sid = item.sid;
    if (item.ch) {
      auto id = item.ch->id();
      item.ch->net_reset_sent = true;
      if (!id || !sctp_up_) {
        // Not on the wire (never opened, or the association is gone):
        // closed at once.
        FreeChannel(item.ch);
        return true;
      }
      sid = *id;
    }
    if (!sctp_up_) return true;
    if (!lower_->ResetStream(sid) && item.ch) {
      // No reset will come back for it: closed now, its id kept out of use.
      FreeChannel(item.ch, /*keep_id=*/true);
    }
    return true;
  }
  sctp::Association::SendOptions opts;
  opts.more = more;
  if (item.kind == OutItem::Kind::kData && item.ch) {
    const auto& init = item.ch->init();
    opts.unordered = !init.ordered && item.ch->net_acked;
    opts.max_retransmits = init.max_retransmits;
    if (!init.max_retransmits) opts.max_packet_lifetime_ms = init.max_packet_lifetime_ms;
  }
  auto sent = lower_->Send(item.sid, item.ppid, item.payload, opts);
  if (sent == sctp::Association::SendResult::kWouldBlock) return false;
  // Sent, or refused for good (the stream is being reset, the association
  // is gone): either way it leaves our queue, and SCTP holds its own copy.
  if (item.ch && item.accounted) item.ch->Sent(item.accounted);
  if (item.kind == OutItem::Kind::kData) buffers_.Give(std::move(item.payload));
  return true;
}

// ---------------------------------------------------------------- receiving

void ChannelLayer::OnSctpReady() {
  if (!lower_->started() || net_closed_) return;
  Read();
  Flush();
}

void ChannelLayer::ChannelDrained() {
  if (auto up = upper_.lock()) {
    up->PostToNetwork([w = weak_from_this()] {
      if (auto self = w.lock()) self->OnSctpReady();
    });
  }
}

void ChannelLayer::Read(bool drain) {
  if (parked_) {
    if (parked_->ch->Deliver(parked_->data, parked_->binary, drain) == Channel::Delivery::kFull) {
      return;  // ChannelDrained brings us back
    }
    parked_.reset();
  }
  bool outer_drain = drain && !drain_reads_;
  if (drain) drain_reads_ = true;
  ++read_depth_;
  lower_->Read();
  --read_depth_;
  if (outer_drain) drain_reads_ = false;
  if (read_depth_ == 0) WakeDelivered();
}

void ChannelLayer::WakeDelivered() {
  // One hand-over per channel for all a read brought it: a channel's
  // worker is woken once per batch, not once per message.
  auto chans = std::move(delivered_);
  delivered_.clear();
  for (auto& ch : chans) ch->Wake();
}

bool ChannelLayer::OnSctpMessage(uint16_t sid, uint32_t ppid, base::Bytes data) {
  if (ppid == dcep::kPpidControl) {
    HandleControl(sid, data);
    return !parked_;
  }
  auto it = by_stream_.find(sid);
  if (it != by_stream_.end()) HandleData(it->second, ppid, std::move(data));
  // else: a stream nobody opened: dropped
  return !parked_;
}

void ChannelLayer::HandleControl(uint16_t sid, const base::Bytes& data) {
  auto it = by_stream_.find(sid);
  if (data.empty()) return;
  if (data[0] == dcep::kMessageAck) {
    if (it != by_stream_.end()) it->second->net_acked = true;
    return;
  }
  if (data[0] != dcep::kMessageOpen) return;
  auto open = dcep::ParseOpen(data);
  // The opener's stream ids have the parity of its DTLS role.
  const bool parity_ok = dtls_client_ && (sid % 2 == (*dtls_client_ ? 1 : 0));
  if (!open.ok() || it != by_stream_.end() || !parity_ok || sid >= sctp::kStreams ||
      reserved_ids_.count(sid)) {
    // A malformed or clashing open: refuse by resetting the stream.
    pending_out_.push_back(OutItem{OutItem::Kind::kReset, nullptr, sid, 0, {}, 0});
    Flush();
    return;
  }
  DataChannelInit init;
  init.ordered = open->ordered;
  init.max_retransmits = open->max_retransmits;
  init.max_packet_lifetime_ms = open->max_packet_lifetime_ms;
  init.protocol = open->protocol;
  auto ch = std::make_shared<Channel>(weak_from_this(), open->label, init, false);
  ch->SetId(sid);
  ch->net_acked = true;
  {
    base::MutexLock lock(mu_);
    if (refused_) return;
    channels_.push_back(ch);
  }
  by_stream_[sid] = ch;
  pending_out_.push_back(
      OutItem{OutItem::Kind::kControl, ch, sid, dcep::kPpidControl, dcep::EncodeAck(), 0});
  Flush();
  ch->MarkOpen();
  if (auto up = upper_.lock()) up->OnRemoteChannel(ch);
}

void ChannelLayer::HandleData(const std::shared_ptr<Channel>& ch, uint32_t ppid, base::Bytes data) {
  ch->net_acked = true;  // data from the remote: it knows the channel
  bool binary;
  switch (ppid) {
    case dcep::kPpidBinary:
      binary = true;
      break;
    case dcep::kPpidString:
      binary = false;
      break;
    case dcep::kPpidBinaryEmpty:
      binary = true;
      data.clear();
      break;
    case dcep::kPpidStringEmpty:
      binary = false;
      data.clear();
      break;
    default:
      return;  // not a data-channel payload
  }
  const bool batched = read_depth_ > 0;
  if (ch->Deliver(data, binary, drain_reads_, /*wake=*/!batched) == Channel::Delivery::kFull) {
    parked_ = Parked{ch, std::move(data), binary};
  } else if (batched && (delivered_.empty() || delivered_.back() != ch)) {
    // Consecutive messages of one channel are the common case; a channel
    // listed twice is only woken twice.
    delivered_.push_back(ch);
  }
}

void ChannelLayer::OnSctpMessageTooLarge(uint16_t sid) {
  auto it = by_stream_.find(sid);
  if (it != by_stream_.end()) {
    it->second->QueueError(
        base::WithDetail(ErrMessageTooLarge, "incoming message above max-message-size"));
  }
}

void ChannelLayer::OnSctpStreamReset(uint16_t sid, bool incoming, bool outgoing, bool failed) {
  auto it = by_stream_.find(sid);
  if (it == by_stream_.end()) return;
  auto ch = it->second;
  if (failed) {
    // A reset that did not happen: the channel cannot close in order. It is
    // closed here; its id stays out of use, since the remote may still take
    // the stream for the old channel.
    FreeChannel(ch, /*keep_id=*/true);
    return;
  }
  if (incoming) {
    // The remote closed its direction: close ours too (unless a Close of
    // ours is on its way already).
    ch->net_in_reset_done = true;
    if (!ch->net_reset_sent && ch->MarkClosing()) {
      ch->net_reset_sent = true;
      EnqueueReset(ch);
    }
  }
  // Only a reset of ours counts: a refused open resets a stream without its
  // channel.
  if (outgoing && ch->net_reset_sent) ch->net_out_reset_done = true;
  // Both directions are reset: the channel is closed, nothing more can
  // arrive for it, and its id may carry a new one.
  if (ch->net_in_reset_done && ch->net_out_reset_done) FreeChannel(ch);
}

// ---------------------------------------------------------------- up and down

void ChannelLayer::OnSctpUp() {
  if (sctp_up_) return;
  sctp_up_ = true;
  AssignIds();
  for (auto& ch : Channels()) {
    if (ch->ready_state() == DataChannelState::kConnecting) OpenChannel(ch);
  }
  Flush();
}

void ChannelLayer::OnSctpDown() { OnTransportDown(/*failed=*/false); }

void ChannelLayer::OnTransportDown(bool failed) {
  if (failed) transport_failed_ = true;
  // What the peer sent before the end is ours already (complete messages
  // stay readable after the association is gone): hand it to the channels
  // before they close. Inside a read, everything before the notification
  // that brought us here has been read.
  if (lower_->started() && !lower_->reading() && !net_closed_) Read(/*drain=*/true);
  bool was_up = sctp_up_ || lower_->started();
  sctp_up_ = false;
  EndClose();
  std::vector<std::shared_ptr<Channel>> chans = Channels();
  if (!was_up && !transport_failed_) return;
  for (auto& ch : chans) ch->MarkClosed();
  by_stream_.clear();
  for (auto& item : pending_out_) {
    if (item.ch && item.accounted) item.ch->Sent(item.accounted);
  }
  pending_out_.clear();
}

// ---------------------------------------------------------------- closing

// Everything queued goes to SCTP, then a SHUTDOWN, which SCTP sends once all
// of our data is acknowledged; the SHUTDOWN-COMPLETE (or the association's
// loss) ends it. The owner bounds the wait.
void ChannelLayer::BeginClose(std::shared_ptr<base::Event> done, bool transport_ok) {
  closing_ = std::move(done);
  if (!transport_ok) {
    EndClose();
    return;
  }
  Flush();  // continues the close
}

void ChannelLayer::ContinueClose() {
  if (!closing_) return;
  if (!sctp_up_ || !lower_->started() || net_closed_) {
    EndClose();
    return;
  }
  if (shutdown_sent_ || !pending_out_.empty()) return;
  {
    base::MutexLock lock(send_mu_);
    if (!out_.empty()) return;  // a flush is posted: it comes back here
  }
  shutdown_sent_ = true;
  if (!lower_->Shutdown()) EndClose();
}

void ChannelLayer::EndClose() {
  if (!closing_) return;
  closing_->Set();
  closing_.reset();
}

void ChannelLayer::Teardown() {
  net_closed_ = true;
  sctp_up_ = false;
  for (auto& ch : Channels()) ch->MarkClosed();
  by_stream_.clear();
  pending_out_.clear();
}

void ChannelLayer::Finish() {
  net_closed_ = true;
  joining_ = Channels();
  for (auto& ch : joining_) ch->MarkClosed();
  // The network thread is gone: its freed channels are ours to join.
  joining_.insert(joining_.end(), retiring_.begin(), retiring_.end());
  retiring_.clear();
  parked_.reset();
}

void ChannelLayer::StopAndJoin() {
  for (auto& ch : joining_) ch->StopAndJoin();
  joining_.clear();
  low_events_->StopAndDrain();
  base::MutexLock lock(mu_);
  channels_.clear();
}

}  // namespace kestry::rtc::engine
