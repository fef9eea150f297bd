// The stream bridge: one TCP connection over one encrypted stream, as
// stream records (0x01 data, 0x02 half-close, 0x03 reset, 0x04 close). It is
// a state machine on an event loop: the socket is read when it is readable
// and only while no record of it waits for the rate or for send room, and
// records from the peer are taken only once the ones before them are in the
// socket (those charged at once go in one gathered write). Every step runs
// on the loop thread; hooks from other threads (incoming records, send
// room, the context, the grant) post to it.
//
// Threads, per byte: from the socket, the loop thread reads, charges, seals
// (inside TrySend) and hands the record to the stream channel, whose
// network thread sends it; towards the socket, the network thread takes
// the datagrams, the channel's strand on the delivery pool opens the record
// into the stream's queue, and that queue's ready hook posts the rest (the
// charge and the socket write) to the loop thread, once for all the records
// that come before the loop takes them. The rate's wait is a
// timer of the loop on a tick of one slice of the rate (rateSlicePeriod)
// shared by the side's streams, and a
// readable socket gives up to maxReadsPerStep reads of up to readRecords
// records each per step, so a stream pushed flat out costs no more wake-ups
// per byte than one paced below the rate. Neither direction copies a
// record's bytes on the loop: records to the peer are cut from the read
// buffer in place, and a record from the peer goes to the socket from the
// buffer it was opened in.
#include <sys/epoll.h>

#include "internal/base/byte_reader.h"
#include "internal/base/defer.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {

namespace {

// Reads of the socket in one step of the loop while records leave at once;
// the loop comes back for more (the socket stays watched) after the other
// work it has.
constexpr int maxReadsPerStep = 1;
// Records' worth of bytes one read takes: a 64 KiB write of the local
// program (four records and a bit) in one system call rather than five, and
// its records handed to the channel back to back.
constexpr size_t readRecords = 8;
// Records from the peer that go to the socket in one write at most.
constexpr size_t maxRecordsPerWrite = 8;

// A data record with a payload: the only kind that is written in batches.
bool isDataRecord(const base::SecretBytes& message) {
  return message.size() > streamRecordHeaderBytes && message.size() <= maximumStreamPlaintext &&
         message[0] == streamRecordData;
}

// A record that finds the rate bucket in debt waits out the debt and then
// up to the next tick of a clock grid of one slice of the rate, so that the
// records after it find their tokens there and go without a wait of their
// own: one wake-up per slice rather than per record, and the records of
// every stream that waits meanwhile wake on the same tick. The slice is at
// most a quarter of the burst, so the bucket never fills up (and throws
// tokens away) meanwhile.
constexpr auto rateSlicePeriod = std::chrono::milliseconds(8);

base::TimePoint rateWaitEnd(GrantLedger& ledger, base::TimePoint paid) {
  const base::TokenBucket& bucket = ledger.limiter();
  const int64_t slice =
      std::min<std::chrono::nanoseconds>(rateSlicePeriod, bucket.RefillTime(bucket.burst() / 4))
          .count();
  if (slice <= 0) return paid;
  const int64_t at = paid.time_since_epoch().count();
  const int64_t tick = (at / slice + (at % slice != 0 ? 1 : 0)) * slice;
  return base::TimePoint(
      std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(tick)));
}

}  // namespace

base::Result<StreamRecord> unmarshalStreamRecord(base::ByteView value, size_t maximum_plaintext) {
  base::ByteReader in(value);
  StreamRecord r;
  if (value.size() > maximum_plaintext || !in.ReadU8(&r.Kind)) return ErrStreamRecordInvalid;
  switch (r.Kind) {
    case streamRecordData:
      if (in.empty()) return ErrStreamRecordInvalid;
      r.Payload = base::SecretBytes(in.rest());
      return r;
    case streamRecordHalfClose:
    case streamRecordClosed:
      if (!in.empty()) return ErrStreamRecordInvalid;
      return r;
    case streamRecordReset:
      if (!in.ReadU16(&r.Reason) || !in.empty()) return ErrStreamRecordInvalid;
      return r;
    default:
      return ErrStreamRecordInvalid;
  }
}

base::Result<std::unique_ptr<StreamBridge>> NewStreamBridge(std::unique_ptr<TCPStream> socket,
                                                            std::shared_ptr<EncryptedStream> secure,
                                                            std::shared_ptr<GrantLedger> ledger,
                                                            base::ByteView stream_id,
                                                            std::chrono::nanoseconds idle) {
  if (socket == nullptr || secure == nullptr || ledger == nullptr ||
      stream_id.size() != streamIDBytes || idle.count() < 0) {
    return ErrBridgeInvalid;
  }
  std::unique_ptr<StreamBridge> b(new StreamBridge());
  b->socket_ = std::move(socket);
  b->secure_ = std::move(secure);
  b->ledger_ = std::move(ledger);
  b->stream_id_.assign(stream_id.begin(), stream_id.end());
  b->idle_ = idle;
  return b;
}

StreamBridge::~StreamBridge() {
  if (started_.load()) endForDestruction();
  if (own_loop_) own_loop_->Stop();
  if (socket_) socket_->Close().IgnoreError();
  base::Wipe(stream_id_);
}

// Ends a bridge that its owner lets go of before its end. The loop thread
// may be running it, may not have run its start yet, or may have returned;
// nothing here waits for work that the loop can no longer run.
void StreamBridge::endForDestruction() {
  std::shared_ptr<Core> core = core_;
  {
    base::MutexLock lock(core->mu);
    if (core->ended.IsSet()) return;
    if (!core->begun) {
      // The start still waits in the loop's queue (or was dropped with it):
      // it will find the bridge gone, and nothing of it was registered.
      core->abandoned = true;
      core->loop = nullptr;
      lock.Unlock();
      terminal_ = true;
      release(base::ErrCanceled);
      postDone(base::ErrCanceled);
      return;
    }
  }
  if (loop_->InLoop()) {
    // No step of the bridge runs while the loop thread is here.
    terminate(base::ErrCanceled);
    return;
  }
  post(&StreamBridge::onDestroyed);
  base::WaitAny({&core->ended, &loop_->Done()});
  if (core->ended.IsSet()) return;
  // The loop thread has returned with the bridge still running, so what it
  // watched and timed is never run; the rest ends here.
  if (terminal_) return;
  terminal_ = true;
  dropOutgoing(to_peer_, false);
  dropOutgoing(to_socket_, false);
  dropSocketBatch();
  release(base::ErrCanceled);
  core->ended.Set();
}

base::Error StreamBridge::Start(EventLoop& loop, const base::ContextPtr& ctx, DoneFunc done) {
  if (ctx == nullptr) return ErrContextInvalid;
  if (started_.exchange(true)) return ErrBridgeAlreadyStarted;
  loop_ = &loop;
  ctx_ = ctx;
  on_done_ = std::move(done);
  {
    base::MutexLock lock(core_->mu);
    core_->loop = &loop;
  }
  std::shared_ptr<Core> core = core_;
  if (!loop.Post([core, this] {
        {
          base::MutexLock lock(core->mu);
          if (core->abandoned) return;
          core->begun = true;
        }
        begin();
      })) {
    {
      base::MutexLock lock(core_->mu);
      core_->loop = nullptr;
    }
    on_done_ = nullptr;
    core_->ended.Set();
    return base::ErrEventLoopFailed;
  }
  return base::Error();
}

base::Error StreamBridge::Run(const base::ContextPtr& ctx, EventLoop* loop) {
  if (ctx == nullptr) return ErrContextInvalid;
  if (loop == nullptr) {
    if (started_.load()) return ErrBridgeAlreadyStarted;
    own_loop_ = std::make_unique<EventLoop>();
    KESTRY_RETURN_IF_ERROR(own_loop_->Start());
    loop = own_loop_.get();
  }
  base::Event ended;
  base::Error result;
  KESTRY_RETURN_IF_ERROR(Start(*loop, ctx, [&](base::Error err) {
    result = std::move(err);
    ended.Set();
  }));
  ended.Wait();
  if (own_loop_) own_loop_->Stop();
  return result;
}

BridgeCounters StreamBridge::Counters() const {
  BridgeCounters c;
  c.socket_read = socket_read_.load();
  c.peer_sent = peer_sent_.load();
  c.peer_received = peer_received_.load();
  c.socket_written = socket_written_.load();
  return c;
}

void StreamBridge::post(void (StreamBridge::*step)()) { postTo(core_, step); }

void StreamBridge::postTo(const std::shared_ptr<Core>& core, void (StreamBridge::*step)()) {
  base::MutexLock lock(core->mu);
  if (core->loop == nullptr) return;
  core->loop->Post([core, step] {
    if (StreamBridge* b = core->bridge) {
      (b->*step)();
      if (core->bridge != nullptr) b->updateWatch();
    }
  });
}

void StreamBridge::begin() {
  core_->bridge = this;
  last_active_ = base::Clock::now();
  read_buffer_.resize(streamRecordHeaderBytes + readRecords * maximumStreamPayload);
  read_next_ = read_end_ = streamRecordHeaderBytes;
  std::shared_ptr<Core> core = core_;
  secure_->Incoming().SetReadyHook([core] {
    if (!core->peer_posted.exchange(true)) postTo(core, &StreamBridge::onPeerReady);
  });
  secure_->SetWritableHook([core] {
    if (core->want_writable.load()) postTo(core, &StreamBridge::onWritable);
  });
  cancel_id_ = ctx_->OnCancel([core] { postTo(core, &StreamBridge::onCanceled); });
  revoke_id_ = ledger_->DoneContext()->OnCancel([core] { postTo(core, &StreamBridge::onRevoked); });
  armIdle();
  // Records that came before the hook was set.
  readPeer();
  if (!terminal_) updateWatch();
}

bool StreamBridge::ended() const { return terminal_ || signal_claimed_; }

void StreamBridge::updateWatch() {
  // Disarmed once nothing waits for room: the stream's room comes back
  // after most records, and a wake-up of the loop for it would find
  // nothing to do.
  if (!waitingForRoom()) core_->want_writable.store(false);
  if (terminal_) return;
  uint32_t want = 0;
  if (!signal_claimed_) {
    if (!read_done_ && !local_half_ && !to_peer_) want |= EPOLLIN;
    if (socket_writing_) want |= EPOLLOUT;
  }
  if (want == watched_events_ && (watch_ != 0) == (want != 0)) return;
  if (want == 0) {
    loop_->Unwatch(watch_);
    watch_ = 0;
  } else if (watch_ == 0) {
    watch_ = loop_->Watch(socket_->PollDescriptor(), want,
                          [this](uint32_t events) { onSocketEvents(events); });
    if (watch_ == 0) {
      resetAndTerminate(streamResetIO, base::ErrEventLoopFailed);
      return;
    }
  } else {
    loop_->Modify(watch_, want);
  }
  watched_events_ = want;
}

void StreamBridge::onSocketEvents(uint32_t events) {
  const uint32_t failed = EPOLLHUP | EPOLLERR;
  if ((events & (EPOLLOUT | failed)) && socket_writing_) writeSocket();
  if ((events & (EPOLLIN | failed)) && !terminal_) {
    read_short_ = false;
    readSocket();
  }
  if (!terminal_) updateWatch();
}

// Sends the records of what was read while each one leaves at once, and
// reads again (up to maxReadsPerStep reads) once all have left; a record
// that waits for the rate or for send room, a short read (the socket is
// empty) or the end of input stops it.
void StreamBridge::readSocket() {
  reading_ = true;
  base::Defer done([this] { reading_ = false; });
  for (int reads = 0;;) {
    if (ended() || read_done_ || local_half_ || to_peer_) return;
    if (read_next_ == read_end_) {
      if (read_short_ || reads == maxReadsPerStep) return;
      ++reads;
      const base::MutableByteView room =
          base::MutableByteView(read_buffer_).subspan(streamRecordHeaderBytes);
      IOResult r = socket_->TryRead(room);
      if (r.count == 0 && base::Is(r.err, ErrSocketWouldBlock)) return;
      if (r.count < 0 || r.count > int64_t(room.size())) {
        resetAndTerminate(streamResetIO, ErrSocketReadCountInvalid);
        return;
      }
      if (r.count == 0) {
        if (r.err) {
          read_err_ = r.err;
          afterSocketRecord();
          return;
        }
        resetAndTerminate(streamResetIO, ErrSocketNoProgress);
        return;
      }
      socket_read_ += uint64_t(r.count);
      read_next_ = streamRecordHeaderBytes;
      read_end_ = streamRecordHeaderBytes + size_t(r.count);
      if (r.err && !base::Is(r.err, ErrSocketWouldBlock)) read_err_ = r.err;
      read_short_ = r.err || size_t(r.count) < room.size();
    }
    // The kind byte goes just before the payload: over the last byte of the
    // record before, which has left (TrySend keeps none of its bytes).
    const size_t n = std::min(maximumStreamPayload, read_end_ - read_next_);
    Outgoing out;
    out.begin = read_next_ - streamRecordHeaderBytes;
    out.end = read_next_ + n;
    out.charge = int64_t(n);
    read_buffer_[out.begin] = streamRecordData;
    read_next_ += n;
    to_peer_ = std::move(out);
    charge(&*to_peer_, &StreamBridge::sendPending);
  }
}

void StreamBridge::resumeRead() {
  if (reading_ || read_next_ == read_end_) return;
  readSocket();
}

// What the read that brought the last record said after its bytes.
void StreamBridge::afterSocketRecord() {
  if (!read_err_ || read_next_ != read_end_) return;
  const base::Error err = std::move(read_err_);
  read_err_ = base::Error();
  read_done_ = true;
  if (base::Is(err, ErrEOF)) {
    sendLocalHalfClose();
  } else {
    resetAndTerminate(streamResetIO, err);
  }
}

void StreamBridge::charge(Outgoing* out, void (StreamBridge::*then)()) {
  auto delay = ledger_->ReserveRate(out->charge, base::Clock::now());
  if (!delay.ok()) {
    out->charge = 0;
    resetAndTerminate(streamResetBudget, delay.error());
    return;
  }
  if (delay->count() > 0) {
    // In debt: the wait runs on to the next tick of the slices.
    const base::TimePoint until = rateWaitEnd(*ledger_, base::Clock::now() + *delay);
    out->timer = loop_->After(until, [this, out, then] {
      out->timer = 0;
      charged(out, then);
      if (!terminal_) updateWatch();
    });
    return;
  }
  charged(out, then);
}

void StreamBridge::charged(Outgoing* out, void (StreamBridge::*then)()) {
  const int64_t amount = out->charge;
  out->charge = 0;
  base::Error err = ledger_->Consume(stream_id_, amount, base::Clock::now());
  if (err) {
    resetAndTerminate(streamResetBudget, err);
    return;
  }
  (this->*then)();
}

void StreamBridge::sendPending() {
  if (ended() || !to_peer_ || to_peer_->charge != 0 || to_peer_->timer != 0) return;
  const base::ByteView record =
      base::ByteView(read_buffer_).subspan(to_peer_->begin, to_peer_->end - to_peer_->begin);
  base::Error err = trySend(record);
  if (base::Is(err, streamcrypto::ErrWouldBlock)) return;  // the writable hook comes back
  const uint64_t sent = record.size() - streamRecordHeaderBytes;
  to_peer_.reset();
  if (err) {
    resetAndTerminate(streamResetIO, err);
    return;
  }
  peer_sent_ += sent;
  markActivity();
  afterSocketRecord();
  resumeRead();
}

base::Error StreamBridge::trySend(base::ByteView record) {
  // Armed before the try, so that room that comes back between a refusal
  // and the end of this step is not missed.
  core_->want_writable.store(true);
  return secure_->TrySend(record);
}

bool StreamBridge::waitingForRoom() const {
  if (terminal_) return false;
  return (to_peer_ && to_peer_->charge == 0 && to_peer_->timer == 0) || local_half_sending_ ||
         !terminal_record_.empty();
}

void StreamBridge::onWritable() {
  if (terminal_) return;
  if (!terminal_record_.empty()) {
    trySendTerminal();
    return;
  }
  if (local_half_sending_) trySendHalfClose();
  sendPending();
}

void StreamBridge::onPeerReady() {
  // Cleared before the take: a record pushed from now on posts again.
  core_->peer_posted.store(false);
  readPeer();
}

// Takes the peer's records while they can go: data records that are
// charged at once gather into one write of the socket; a record of another
// kind waits until the data before it is in the socket.
void StreamBridge::readPeer() {
  if (reading_peer_) return;
  reading_peer_ = true;
  base::Defer done([this] { reading_peer_ = false; });
  for (;;) {
    if (ended() || socket_writing_) return;
    bool closed = false;
    while (!ended() && !to_socket_ && !close_deferred_ && !held_record_ &&
           socket_batch_.size() < maxRecordsPerWrite) {
      auto message = secure_->Incoming().TryPop();
      if (!message && secure_->Incoming().IsClosed()) {
        message = secure_->Incoming().TryPop();
        closed = !message;
      }
      if (!message) break;
      if (!socket_batch_.empty() && !isDataRecord(*message)) {
        held_record_ = std::move(*message);
        break;
      }
      handlePeerRecord(std::move(*message));
    }
    if (ended()) return;
    if (!socket_batch_.empty()) {
      if (!writeBatch()) return;  // EPOLLOUT comes back, or the bridge ended
      continue;
    }
    if (held_record_) {
      base::SecretBytes message = std::move(*held_record_);
      held_record_.reset();
      handlePeerRecord(std::move(message));
      continue;
    }
    if (closed) {
      // A context that ended closes the stream as well; that end is the
      // context's, reported by onCanceled.
      if (!ctx_->IsDone()) resetAndTerminate(streamResetIO, ErrEncryptedStreamClosed);
    }
    return;
  }
}

void StreamBridge::handlePeerRecord(base::SecretBytes message) {
  if (isDataRecord(message)) {
    // A data record goes to the socket from the buffer it came in.
    const size_t n = message.size() - streamRecordHeaderBytes;
    peer_received_ += n;
    if (remote_half_) {
      message.Wipe();
      resetAndTerminate(streamResetProtocol, ErrDataAfterHalfClose);
      return;
    }
    Outgoing out;
    out.owned = std::move(message);
    out.begin = streamRecordHeaderBytes;
    out.end = out.owned.size();
    out.charge = int64_t(n);
    to_socket_ = std::move(out);
    charge(&*to_socket_, &StreamBridge::socketRecordCharged);
    return;
  }
  auto record = unmarshalStreamRecord(message.view(), maximumStreamPlaintext);
  message.Wipe();
  if (!record.ok()) {
    resetAndTerminate(streamResetProtocol, ErrStreamRecordInvalid);
    return;
  }
  switch (record->Kind) {
    case streamRecordData:
      // Taken above: a valid data record never parses here.
      record->Payload.Wipe();
      resetAndTerminate(streamResetProtocol, ErrStreamRecordInvalid);
      return;
    case streamRecordHalfClose: {
      const bool duplicate = remote_half_ || terminal_;
      remote_half_ = true;
      if (duplicate) {
        resetAndTerminate(streamResetProtocol, ErrDuplicateHalfClose);
        return;
      }
      base::Error err = socket_->CloseWrite();
      if (err && !base::Is(err, ErrNetClosed)) {
        resetAndTerminate(streamResetIO, err);
        return;
      }
      remote_half_applied_ = true;
      markActivity();
      finishIfHalfClosed();
      return;
    }
    case streamRecordReset:
      peer_finished_ = true;
      terminate(ErrStreamResetByPeer);
      return;
    default:  // streamRecordClosed
      peer_finished_ = true;
      if (local_half_ && local_half_sending_) {
        // Applied once this side's half-close has left.
        close_deferred_ = true;
        return;
      }
      applyPeerClose();
      return;
  }
}

void StreamBridge::applyPeerClose() {
  if (!(local_half_sent_ && remote_half_applied_)) {
    resetAndTerminate(streamResetProtocol, ErrPrematureStreamClose);
    return;
  }
  terminate(base::Error());
}

void StreamBridge::socketRecordCharged() {
  if (ended() || !to_socket_) return;
  socket_batch_.push_back(std::move(to_socket_->owned));
  to_socket_.reset();
  // After a wait for the rate: the records behind it follow.
  readPeer();
}

void StreamBridge::writeSocket() {
  if (ended() || !socket_writing_) return;
  if (!writeBatch()) return;
  readPeer();
}

bool StreamBridge::writeBatch() {
  while (!socket_batch_.empty()) {
    base::ByteView parts[maxRecordsPerWrite];
    size_t count = 0;
    uint64_t remaining = 0;
    for (const base::SecretBytes& record : socket_batch_) {
      if (count == maxRecordsPerWrite) break;
      const size_t skip = streamRecordHeaderBytes + (count == 0 ? to_socket_done_ : 0);
      parts[count] = record.view().subspan(skip);
      remaining += parts[count].size();
      ++count;
    }
    IOResult r = socket_->TryWriteV(parts, count);
    const bool would_block = base::Is(r.err, ErrSocketWouldBlock);
    if (r.count < 0 || uint64_t(r.count) > remaining) {
      resetAndTerminate(streamResetIO, ErrSocketWriteCountInvalid);
      return false;
    }
    if (r.count > 0) {
      socket_written_ += uint64_t(r.count);
      markActivity();
      size_t written = size_t(r.count);
      while (written > 0) {
        const size_t left =
            socket_batch_.front().size() - streamRecordHeaderBytes - to_socket_done_;
        if (written < left) {
          to_socket_done_ += written;
          break;
        }
        written -= left;
        to_socket_done_ = 0;
        socket_batch_.pop_front();  // wiped with its buffer
      }
    }
    if (would_block) {
      socket_writing_ = true;  // EPOLLOUT brings it back
      return false;
    }
    if (r.err) {
      resetAndTerminate(streamResetIO, r.err);
      return false;
    }
    if (r.count == 0) {
      resetAndTerminate(streamResetIO, ErrSocketNoProgress);
      return false;
    }
  }
  socket_writing_ = false;
  markActivity();
  return true;
}

void StreamBridge::dropSocketBatch() {
  socket_batch_.clear();  // each wiped with its buffer
  to_socket_done_ = 0;
  socket_writing_ = false;
}

void StreamBridge::sendLocalHalfClose() {
  if (local_half_ || terminal_) return;
  local_half_ = true;
  local_half_sending_ = true;
  trySendHalfClose();
}

void StreamBridge::trySendHalfClose() {
  if (ended() || !local_half_sending_) return;
  const uint8_t record[1] = {streamRecordHalfClose};
  base::Error err = trySend(base::ByteView(record, 1));
  if (base::Is(err, streamcrypto::ErrWouldBlock)) return;
  local_half_sending_ = false;
  local_half_sent_ = !err;
  if (err) {
    resetAndTerminate(streamResetIO, err);
    return;
  }
  markActivity();
  if (close_deferred_) {
    close_deferred_ = false;
    applyPeerClose();
    return;
  }
  finishIfHalfClosed();
  if (!ended()) readPeer();
}

void StreamBridge::finishIfHalfClosed() {
  if (!(local_half_sent_ && remote_half_applied_ && !terminal_)) return;
  if (!claimTerminalSignal()) return;
  sendTerminalRecord(streamRecordClosed, 0, base::Error());
}

bool StreamBridge::claimTerminalSignal() {
  if (terminal_ || signal_claimed_) return false;
  signal_claimed_ = true;
  return true;
}

void StreamBridge::resetAndTerminate(uint16_t reason, const base::Error& err) {
  if (claimTerminalSignal()) {
    // Its outcome does not matter: the stream ends with `err`.
    sendTerminalRecord(streamRecordReset, reason, err);
    return;
  }
  terminate(err);
}

// Sends a close (whose outcome is the bridge's result) or a reset (which
// ends with `err` whatever becomes of it) under a 1 s limit, then ends.
void StreamBridge::sendTerminalRecord(uint8_t kind, uint16_t reason, const base::Error& err) {
  if (kind == streamRecordReset) {
    terminal_record_ = {kind, uint8_t(reason >> 8), uint8_t(reason)};
    terminal_is_close_ = false;
  } else {
    terminal_record_ = {kind};
    terminal_is_close_ = true;
  }
  terminal_err_ = err;
  terminal_timer_ = loop_->After(base::Clock::now() + terminalSendTimeout, [this] {
    terminal_timer_ = 0;
    terminate(terminal_is_close_ ? base::ErrDeadlineExceeded : terminal_err_);
  });
  trySendTerminal();
}

void StreamBridge::trySendTerminal() {
  if (terminal_ || terminal_record_.empty()) return;
  base::Error err = trySend(terminal_record_);
  if (base::Is(err, streamcrypto::ErrWouldBlock)) return;
  terminate(terminal_is_close_ ? err : terminal_err_);
}

void StreamBridge::onCanceled() {
  if (terminal_) return;
  if (signal_claimed_) {
    // What is on its way is given up, as its context ended.
    terminate(ctx_->Err());
    return;
  }
  resetAndTerminate(streamResetCanceled, ctx_->Err());
}

void StreamBridge::onRevoked() {
  // A wait for the rate ends with the grant; otherwise the next charge
  // reports it.
  if (ended()) return;
  if ((to_peer_ && to_peer_->timer != 0) || (to_socket_ && to_socket_->timer != 0)) {
    resetAndTerminate(streamResetBudget, ErrGrantRevoked);
  }
}

void StreamBridge::onDestroyed() {
  if (!terminal_) terminate(base::ErrCanceled);
}

void StreamBridge::armIdle() {
  if (idle_ == noIdleTimeout) return;
  idle_timer_ = loop_->After(last_active_ + idle_, [this] {
    idle_timer_ = 0;
    onIdle();
    if (!terminal_) updateWatch();
  });
}

void StreamBridge::onIdle() {
  if (terminal_) return;
  if (base::Clock::now() - last_active_ < idle_) {
    armIdle();
    return;
  }
  if (signal_claimed_) {
    terminate(ErrStreamIdleTimeout);
    return;
  }
  resetAndTerminate(streamResetIdle, ErrStreamIdleTimeout);
}

void StreamBridge::markActivity() {
  if (terminal_) return;
  last_active_ = base::Clock::now();
}

void StreamBridge::dropOutgoing(std::optional<Outgoing>& out, bool on_loop) {
  if (!out) return;
  if (out->timer != 0) {
    if (on_loop) loop_->CancelTimer(out->timer);
    // Reserved for a wait that no longer ends in a charge.
    ledger_->ReturnReserved(out->charge);
  }
  out.reset();  // what it owned is wiped with it
}

void StreamBridge::terminate(const base::Error& err) {
  if (terminal_) return;
  terminal_ = true;
  core_->bridge = nullptr;
  for (uint64_t* timer : {&idle_timer_, &terminal_timer_}) {
    if (*timer != 0) loop_->CancelTimer(*timer);
    *timer = 0;
  }
  dropOutgoing(to_peer_, true);
  dropOutgoing(to_socket_, true);
  dropSocketBatch();
  if (watch_ != 0) loop_->Unwatch(watch_);
  watch_ = 0;
  release(err);
  postDone(err);
}

void StreamBridge::release(const base::Error& err) {
  const bool complete = local_half_sent_ && remote_half_applied_;
  core_->bridge = nullptr;
  {
    base::MutexLock lock(core_->mu);
    core_->loop = nullptr;
  }
  secure_->Incoming().SetReadyHook(nullptr);
  secure_->SetWritableHook(nullptr);
  if (cancel_id_ != 0) ctx_->RemoveOnCancel(cancel_id_);
  if (revoke_id_ != 0) ledger_->DoneContext()->RemoveOnCancel(revoke_id_);
  cancel_id_ = revoke_id_ = 0;
  ledger_->EndStream(stream_id_);
  base::Wipe(base::MutableByteView(stream_id_));
  // A stream that did not finish cleanly must not look finished to the
  // local program: its connection is reset, never ended with a FIN. Once
  // both halves are closed it has finished, whatever became of the close
  // record: every byte of both directions went through the socket, and a
  // reset now would throw away what still waits in its send buffer.
  if (err && !complete) {
    socket_->Abort();
  } else {
    socket_->Interrupt();
  }
  secure_->Close().IgnoreError();
  socket_->Close().IgnoreError();
  // What the peer sent that was still queued here is lost with the stream;
  // it counts as received and not written.
  std::optional<base::SecretBytes> message = std::move(held_record_);
  held_record_.reset();
  for (; message || (message = secure_->Incoming().TryPop()); message.reset()) {
    if (!message->empty() && (*message)[0] == streamRecordData) {
      peer_received_ += message->size() - 1;
    } else if (!message->empty() &&
               ((*message)[0] == streamRecordClosed || (*message)[0] == streamRecordReset)) {
      peer_finished_ = true;
    }
    message->Wipe();
  }
  base::Wipe(read_buffer_);
  base::Wipe(terminal_record_);
  terminal_record_.clear();
  ctx_.reset();
}

void StreamBridge::postDone(const base::Error& err) {
  // Told after this step has unwound: the owner may free the bridge then,
  // so the work holds the core and the owner's function, never the bridge.
  std::shared_ptr<Core> core = core_;
  if (!loop_->Post([core, done = std::move(on_done_), err] {
        core->ended.Set();
        if (done) done(err);
      })) {
    core->ended.Set();
  }
}

}  // namespace kestry::tunnel
