#include "internal/rtc/channel.h"

#include <algorithm>

#include "internal/rtc/dcep.h"

namespace kestry::rtc::engine {

Channel::Channel(std::weak_ptr<ChannelHost> host, std::string label, DataChannelInit init,
                 bool announced)
    : host_(std::move(host)),
      label_(std::move(label)),
      init_(std::move(init)),
      announced_(announced) {
  if (init_.negotiated_id) id_ = *init_.negotiated_id;
}

Channel::~Channel() {
  // Every queued run holds the channel: none is left. What was not
  // delivered goes with the callbacks.
  base::MutexLock lock(mu_);
  joined_ = true;
}

void Channel::WakeLocked() {
  if (pump_scheduled_ || joined_) return;
  pump_scheduled_ = true;
  // The task keeps the channel alive while it delivers; a channel whose
  // last holder lets go inside a callback is destroyed after the run.
  strand_->Post([self = shared_from_this()] { self->Pump(); });
}

void Channel::StopAndJoin() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
    announced_ = true;
    // From a callback of this channel its own run is the one delivering.
    if (!strand_->RunningHere()) {
      if (!joined_ && !inbox_.empty()) WakeLocked();
      while (pump_scheduled_) lock.Wait(idle_);
    }
    joined_ = true;
    callbacks_gone_ = true;
  }
  // Callbacks often hold the channel itself; dropping them here breaks that
  // cycle once no event can run any more. Destroyed outside the lock.
  std::function<void()> open, close, low;
  std::shared_ptr<const MessageFn> message;
  std::shared_ptr<const TryMessageFn> try_message;
  std::function<void(base::Error)> error;
  std::deque<Event> rest;
  {
    base::MutexLock lock(mu_);
    try_message.swap(try_message_);
    open.swap(on_open_);
    close.swap(on_close_);
    low.swap(on_low_);
    message.swap(on_message_);
    error.swap(on_error_);
    rest.swap(inbox_);
  }
}

std::optional<uint16_t> Channel::id() const {
  base::MutexLock lock(mu_);
  return id_;
}

DataChannelState Channel::ready_state() const {
  base::MutexLock lock(mu_);
  return state_;
}

uint64_t Channel::buffered_amount() const {
  base::MutexLock lock(mu_);
  return buffered_;
}

uint64_t Channel::buffered_amount_low_threshold() const {
  base::MutexLock lock(mu_);
  return threshold_;
}

void Channel::SetBufferedAmountLowThreshold(uint64_t threshold) {
  base::MutexLock lock(mu_);
  threshold_ = threshold;
}

base::Error Channel::Send(base::ByteView data, bool binary) {
  auto host = host_.lock();
  if (!host) return ErrClosed;
  uint64_t max = host->RemoteMaxMessageSize();
  if (max != 0 && data.size() > max) {
    return base::WithDetail(ErrMessageTooLarge,
                            std::to_string(data.size()) + " > " + std::to_string(max) + " bytes");
  }
  base::Bytes payload = host->TakeBuffer();
  base::MutexLock lock(mu_);
  if (state_ != DataChannelState::kOpen || !id_) return ErrChannelNotOpen;
  uint32_t ppid;
  if (data.empty()) {
    // SCTP cannot carry an empty message: one byte with the "empty" PPID.
    ppid = binary ? dcep::kPpidBinaryEmpty : dcep::kPpidStringEmpty;
    payload.push_back(0);
  } else {
    ppid = binary ? dcep::kPpidBinary : dcep::kPpidString;
    payload.assign(data.begin(), data.end());
  }
  buffered_ += data.size();
  // Queued under our lock so that a Close on another thread lands behind it.
  host->EnqueueData(shared_from_this(), *id_, ppid, std::move(payload), data.size());
  return base::Error();
}

void Channel::Close() {
  auto host = host_.lock();
  std::deque<Event> dropped;  // destroyed outside the lock
  {
    base::MutexLock lock(mu_);
    if (!on_message_ && !discard_) {
      // Refused before anyone read it: what it holds or still gets until
      // its reset completes is nobody's, and must not hold the connection.
      discard_ = true;
      std::deque<Event> kept;
      for (auto& ev : inbox_) (ev.kind == Kind::kMessage ? dropped : kept).push_back(std::move(ev));
      inbox_.swap(kept);
      queued_msgs_ = 0;
      queued_bytes_ = 0;
      if (turned_away_) {
        turned_away_ = false;
        if (host) host->ChannelDrained();
      }
    }
    if (state_ == DataChannelState::kClosing || state_ == DataChannelState::kClosed) return;
    state_ = DataChannelState::kClosing;
    if (host) {
      host->EnqueueReset(shared_from_this());
      return;
    }
  }
  MarkClosed();
}

void Channel::OnOpen(std::function<void()> fn) {
  {
    base::MutexLock lock(mu_);
    if (callbacks_gone_) return;
    on_open_ = fn;
    // Attached after the open event went by: this callback runs once.
    if (fn && state_ == DataChannelState::kOpen && open_processed_) {
      inbox_.push_back(Event{Kind::kOpen, {}, true, {}, std::move(fn)});
    }
    WakeLocked();
  }
}

void Channel::OnMessage(std::function<void(base::ByteView, bool)> fn) {
  std::shared_ptr<const MessageFn> next;
  if (fn) next = std::make_shared<const MessageFn>(std::move(fn));
  {
    base::MutexLock lock(mu_);
    if (!callbacks_gone_) on_message_.swap(next);
    WakeLocked();
  }
  // The old one goes outside the lock.
}

void Channel::OnMessageNonBlocking(std::function<bool(base::ByteView, bool)> fn) {
  std::shared_ptr<const TryMessageFn> next;
  if (fn) next = std::make_shared<const TryMessageFn>(std::move(fn));
  base::MutexLock lock(mu_);
  if (!callbacks_gone_) try_message_.swap(next);
}

void Channel::OnError(std::function<void(base::Error)> fn) {
  base::MutexLock lock(mu_);
  if (!callbacks_gone_) on_error_.swap(fn);  // the old one goes outside the lock
}

void Channel::OnClose(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  if (!callbacks_gone_) on_close_.swap(fn);  // the old one goes outside the lock
}

void Channel::OnBufferedAmountLow(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  if (!callbacks_gone_) on_low_.swap(fn);  // the old one goes outside the lock
}

void Channel::Retire() {
  base::MutexLock lock(mu_);
  retired_ = true;
  WakeLocked();
}

bool Channel::Finished() const {
  base::MutexLock lock(mu_);
  return finished_;
}

void Channel::Join() {
  if (strand_->RunningHere()) return;
  base::MutexLock lock(mu_);
  while (pump_scheduled_) lock.Wait(idle_);
}

void Channel::Announce() {
  {
    base::MutexLock lock(mu_);
    announced_ = true;
    WakeLocked();
  }
}

void Channel::SetId(uint16_t id) {
  base::MutexLock lock(mu_);
  id_ = id;
}

void Channel::MarkOpen() {
  {
    base::MutexLock lock(mu_);
    if (state_ != DataChannelState::kConnecting) return;
    state_ = DataChannelState::kOpen;
    inbox_.push_back(Event{Kind::kOpen, {}, true, {}, nullptr});
    WakeLocked();
  }
}

bool Channel::MarkClosing() {
  base::MutexLock lock(mu_);
  if (state_ == DataChannelState::kClosing || state_ == DataChannelState::kClosed) return false;
  state_ = DataChannelState::kClosing;
  return true;
}

bool Channel::MarkClosed() {
  {
    base::MutexLock lock(mu_);
    if (close_queued_) return false;
    close_queued_ = true;
    state_ = DataChannelState::kClosed;
    inbox_.push_back(Event{Kind::kClose, {}, true, {}, nullptr});
    WakeLocked();
  }
  return true;
}

void Channel::QueueError(base::Error err) {
  {
    base::MutexLock lock(mu_);
    if (close_queued_) return;
    inbox_.push_back(Event{Kind::kError, {}, true, std::move(err), nullptr});
    WakeLocked();
  }
}

void Channel::Wake() {
  base::MutexLock lock(mu_);
  if (inbox_.empty()) return;
  if (!try_message_ || pump_scheduled_ || joined_ || !ReadyLocked() ||
      inbox_.front().kind != Kind::kMessage) {
    WakeLocked();
    return;
  }
  // Delivered here: no worker to wake. The strand must be idle for that;
  // a run of it that is still ending hands over as usual.
  pump_scheduled_ = true;
  lock.Unlock();
  if (strand_->RunHere([this] { Pump(/*here=*/true); })) return;
  strand_->Post([self = shared_from_this()] { self->Pump(); });
}

Channel::Delivery Channel::Deliver(base::Bytes& data, bool binary, bool force, bool wake) {
  {
    base::MutexLock lock(mu_);
    if (close_queued_ || stop_ || discard_) return Delivery::kQueued;  // dropped
    if (FullLocked() && !force) {
      turned_away_ = true;
      return Delivery::kFull;
    }
    queued_msgs_++;
    queued_bytes_ += data.size();
    inbox_.push_back(Event{Kind::kMessage, std::move(data), binary, {}, nullptr});
    if (wake) WakeLocked();
  }
  return Delivery::kQueued;
}

void Channel::Sent(size_t n) {
  std::function<void()> low;
  {
    base::MutexLock lock(mu_);
    uint64_t before = buffered_;
    buffered_ -= std::min<uint64_t>(n, buffered_);
    if (before > threshold_ && buffered_ <= threshold_) low = on_low_;
  }
  if (low) {
    if (auto host = host_.lock()) host->PostLow(std::move(low));
  }
}

bool Channel::ReadyLocked() const {
  if (!announced_ || inbox_.empty()) return false;
  // A message waits for its callback; on the way out it is dropped instead.
  return inbox_.front().kind != Kind::kMessage || on_message_ || stop_;
}

void Channel::Pump(bool here) {
  base::MutexLock lock(mu_);
  for (;;) {
    const bool ready = ReadyLocked();
    const bool finishing =
        !ready && announced_ && !stop_ && retired_ && inbox_.empty() && !finished_;
    if (here && (stop_ || finishing || (ready && inbox_.front().kind != Kind::kMessage))) {
      // Any other event, the end of the callbacks and the way out on a
      // worker: their callbacks may block. Still scheduled; the posted run
      // goes on.
      strand_->Post([self = shared_from_this()] { self->Pump(); });
      return;
    }
    if (here && ready) {
      // A message, for the non-blocking callback; one it leaves goes back
      // to the head and to a worker, ahead of everything behind it.
      Event ev = std::move(inbox_.front());
      inbox_.pop_front();
      queued_msgs_--;
      queued_bytes_ -= ev.data.size();
      std::shared_ptr<const TryMessageFn> fn = try_message_;
      lock.Unlock();
      const bool taken = fn && (*fn)(base::ByteView(ev.data), ev.binary);
      fn.reset();
      lock.Lock();
      if (!taken) {
        if (!discard_) {
          queued_msgs_++;
          queued_bytes_ += ev.data.size();
          inbox_.push_front(std::move(ev));
        }
        strand_->Post([self = shared_from_this()] { self->Pump(); });
        return;
      }
      const bool drained = turned_away_ && !FullLocked();
      if (drained) turned_away_ = false;
      lock.Unlock();
      if (auto host = host_.lock()) {
        if (drained) host->ChannelDrained();
        host->GiveBuffer(std::move(ev.data));
      }
      lock.Lock();
      continue;
    }
    if (!ready) {
      if (finishing) {
        // Retired and all delivered. The callbacks go on the strand they
        // ran on; after that nothing of the channel runs any more.
        std::function<void()> open, close, low;
        std::shared_ptr<const MessageFn> message;
        std::shared_ptr<const TryMessageFn> try_message;
        std::function<void(base::Error)> error;
        try_message.swap(try_message_);
        open.swap(on_open_);
        close.swap(on_close_);
        low.swap(on_low_);
        message.swap(on_message_);
        error.swap(on_error_);
        callbacks_gone_ = true;
        lock.Unlock();
        try_message = nullptr;
        open = nullptr;
        close = nullptr;
        low = nullptr;
        message = nullptr;
        error = nullptr;
        lock.Lock();
        finished_ = true;
        if (ReadyLocked()) continue;
      }
      pump_scheduled_ = false;
      idle_.notify_all();
      return;
    }
    Event ev = std::move(inbox_.front());
    inbox_.pop_front();
    bool drained = false;
    if (ev.kind == Kind::kMessage) {
      queued_msgs_--;
      queued_bytes_ -= ev.data.size();
      if (turned_away_ && !FullLocked()) {
        turned_away_ = false;
        drained = true;
      }
    }
    std::function<void()> call;
    switch (ev.kind) {
      case Kind::kOpen:
        if (ev.open_fn) {
          call = std::move(ev.open_fn);
        } else {
          open_processed_ = true;
          call = on_open_;
        }
        break;
      case Kind::kMessage:
        if (!stop_ || on_message_) {
          std::shared_ptr<const MessageFn> fn = on_message_;
          if (fn) {
            lock.Unlock();
            auto host = host_.lock();
            if (drained && host) host->ChannelDrained();
            drained = false;
            (*fn)(base::ByteView(ev.data), ev.binary);
            if (host) host->GiveBuffer(std::move(ev.data));
            host.reset();
            fn.reset();
            lock.Lock();
            continue;
          }
        }
        break;
      case Kind::kError: {
        auto fn = on_error_;
        if (fn) call = [fn, err = ev.err] { fn(err); };
        break;
      }
      case Kind::kClose:
        call = on_close_;
        break;
    }
    lock.Unlock();
    if (drained) {
      if (auto host = host_.lock()) host->ChannelDrained();
    }
    if (call) call();
    call = nullptr;
    lock.Lock();
  }
}

}  // namespace kestry::rtc::engine
