// The stream bridge: one TCP connection over one encrypted stream. Two pumps
// move bytes as stream records (0x01 data, 0x02 half-close, 0x03 reset,
// 0x04 close); Run watches the idle time and the context, and joins both
// pumps before it returns, so nothing outlives it. A pump blocked in a
// socket read is woken by shutdown(2), never by closing the descriptor.
#include "internal/base/encoding.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {

base::Result<StreamRecord> unmarshalStreamRecord(base::ByteView value, size_t maximum_plaintext) {
  if (value.empty() || value.size() > maximum_plaintext) return ErrStreamRecordInvalid;
  StreamRecord r;
  r.Kind = value[0];
  switch (r.Kind) {
    case streamRecordData:
      if (value.size() < 2) return ErrStreamRecordInvalid;
      r.Payload = base::SecretBytes(value.subspan(1));
      return r;
    case streamRecordHalfClose:
    case streamRecordClosed:
      if (value.size() != 1) return ErrStreamRecordInvalid;
      return r;
    case streamRecordReset:
      if (value.size() != 3) return ErrStreamRecordInvalid;
      r.Reason = base::GetUint16(value.data() + 1);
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
      stream_id.size() != streamIDBytes || idle.count() <= 0) {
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
  if (to_peer_.joinable() || to_socket_.joinable()) {
    terminate(base::ErrCanceled);
    if (to_peer_.joinable()) to_peer_.join();
    if (to_socket_.joinable()) to_socket_.join();
  }
  if (socket_) socket_->Close().IgnoreError();
  base::Wipe(stream_id_);
}

bool StreamBridge::ended() {
  std::lock_guard<std::mutex> lock(mu_);
  return terminal_;
}

base::Error StreamBridge::Run(const base::ContextPtr& ctx) {
  if (ctx == nullptr) return ErrContextInvalid;
  base::Bytes id_out, id_in;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return ErrBridgeAlreadyStarted;
    started_ = true;
    last_active_ = base::Clock::now();
    auto [run_ctx, cancel] = base::WithCancel(ctx);
    run_ctx_ = run_ctx;
    cancel_run_ = cancel;
    id_out = stream_id_;
    id_in = stream_id_;
  }
  to_peer_ = std::thread([this, id = std::move(id_out)]() mutable { socketToPeer(std::move(id)); });
  to_socket_ =
      std::thread([this, id = std::move(id_in)]() mutable { peerToSocket(std::move(id)); });

  base::TimePoint timer = base::Clock::now() + idle_;
  for (;;) {
    const int which = base::WaitAny({&done_, &activity_, &ctx->Done()}, timer);
    if (which == 0) break;
    if (which == 1) {
      while (activity_.TryPop()) {
      }
      timer = base::Clock::now() + idle_;
      continue;
    }
    if (which == 2) {
      resetAndTerminate(streamResetCanceled, ctx->Err());
      continue;
    }
    base::Clock::duration since;
    {
      std::lock_guard<std::mutex> lock(mu_);
      since = base::Clock::now() - last_active_;
    }
    if (since < idle_) {
      timer = base::Clock::now() + (idle_ - since);
      continue;
    }
    resetAndTerminate(streamResetIdle, ErrStreamIdleTimeout);
  }
  base::Error err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    err = term_err_;
  }
  cancel_run_();
  to_peer_.join();
  to_socket_.join();
  socket_->Close().IgnoreError();
  // What the peer sent that was still queued here is lost with the stream;
  // it counts as received and not written.
  while (auto message = secure_->Incoming().TryPop()) {
    if (!message->empty() && (*message)[0] == streamRecordData) {
      peer_received_ += message->size() - 1;
    } else if (!message->empty() &&
               ((*message)[0] == streamRecordClosed || (*message)[0] == streamRecordReset)) {
      peer_finished_ = true;
    }
    message->Wipe();
  }
  return err;
}

BridgeCounters StreamBridge::Counters() const {
  BridgeCounters c;
  c.socket_read = socket_read_.load();
  c.peer_sent = peer_sent_.load();
  c.peer_received = peer_received_.load();
  c.socket_written = socket_written_.load();
  return c;
}

void StreamBridge::socketToPeer(base::Bytes id) {
  base::Bytes buffer(maximumStreamPayload);
  for (;;) {
    IOResult r = socket_->Read(base::MutableByteView(buffer));
    if (ended()) break;
    if (r.count < 0 || r.count > int64_t(maximumStreamPayload)) {
      resetAndTerminate(streamResetIO, ErrSocketReadCountInvalid);
      break;
    }
    if (r.count > 0) {
      socket_read_ += uint64_t(r.count);
      base::Error err = ledger_->WaitConsume(run_ctx_.get(), id, r.count, base::Clock::now());
      if (err) {
        resetAndTerminate(streamResetBudget, err);
        break;
      }
      base::Bytes record(size_t(r.count) + 1);
      record[0] = streamRecordData;
      std::copy(buffer.begin(), buffer.begin() + r.count, record.begin() + 1);
      err = secure_->Send(*run_ctx_, record);
      base::Wipe(record);
      if (err) {
        resetAndTerminate(streamResetIO, err);
        break;
      }
      peer_sent_ += uint64_t(r.count);
      markActivity();
    }
    if (r.err) {
      if (base::Is(r.err, ErrEOF)) {
        sendLocalHalfClose();
      } else {
        resetAndTerminate(streamResetIO, r.err);
      }
      break;
    }
    if (r.count == 0) {
      resetAndTerminate(streamResetIO, ErrSocketNoProgress);
      break;
    }
  }
  base::Wipe(buffer);
  base::Wipe(id);
}

void StreamBridge::peerToSocket(base::Bytes id) {
  for (;;) {
    if (ended()) break;
    auto message = secure_->Incoming().Pop(*run_ctx_);
    if (!message.ok()) {
      if (base::Is(message.error(), base::ErrQueueClosed) && !run_ctx_->IsDone()) {
        resetAndTerminate(streamResetIO, ErrEncryptedStreamClosed);
      }
      break;
    }
    if (ended()) {
      // The peer's terminal record may cross this side's end; the lane's
      // owner still wants to know that the peer is done.
      if (!message->empty() &&
          ((*message)[0] == streamRecordClosed || (*message)[0] == streamRecordReset)) {
        peer_finished_ = true;
      }
      message->Wipe();
      break;
    }
    auto record = unmarshalStreamRecord(message->view(), maximumStreamPlaintext);
    message->Wipe();
    if (!record.ok()) {
      resetAndTerminate(streamResetProtocol, ErrStreamRecordInvalid);
      break;
    }
    if (record->Kind == streamRecordData) {
      peer_received_ += record->Payload.size();
      bool after_half;
      {
        std::lock_guard<std::mutex> lock(mu_);
        after_half = remote_half_;
      }
      if (after_half) {
        resetAndTerminate(streamResetProtocol, ErrDataAfterHalfClose);
        break;
      }
      base::Error err = ledger_->WaitConsume(run_ctx_.get(), id, int64_t(record->Payload.size()),
                                             base::Clock::now());
      if (err) {
        resetAndTerminate(streamResetBudget, err);
        break;
      }
      err = writeAll(record->Payload.view());
      record->Payload.Wipe();
      if (err) {
        resetAndTerminate(streamResetIO, err);
        break;
      }
      markActivity();
      continue;
    }
    if (record->Kind == streamRecordHalfClose) {
      bool duplicate;
      {
        std::lock_guard<std::mutex> lock(mu_);
        duplicate = remote_half_ || terminal_;
        remote_half_ = true;
      }
      if (duplicate) {
        resetAndTerminate(streamResetProtocol, ErrDuplicateHalfClose);
        break;
      }
      base::Error err = socket_->CloseWrite();
      if (err && !base::Is(err, ErrNetClosed)) {
        resetAndTerminate(streamResetIO, err);
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        remote_half_applied_ = true;
      }
      markActivity();
      finishIfHalfClosed();
      continue;
    }
    if (record->Kind == streamRecordReset) {
      peer_finished_ = true;
      terminate(ErrStreamResetByPeer);
      break;
    }
    // streamRecordClosed
    peer_finished_ = true;
    if (!waitLocalHalfSent()) {
      resetAndTerminate(streamResetProtocol, ErrPrematureStreamClose);
      break;
    }
    bool both;
    {
      std::lock_guard<std::mutex> lock(mu_);
      both = local_half_sent_ && remote_half_applied_;
    }
    if (!both) {
      resetAndTerminate(streamResetProtocol, ErrPrematureStreamClose);
      break;
    }
    terminate(base::Error());
    break;
  }
  base::Wipe(id);
}

base::Error StreamBridge::writeAll(base::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    KESTRY_RETURN_IF_ERROR(socket_->SetWriteDeadline(base::Clock::now() + idle_));
    const size_t remaining = data.size() - done;
    IOResult r = socket_->Write(data.subspan(done));
    if (r.count < 0 || uint64_t(r.count) > remaining) return ErrSocketWriteCountInvalid;
    if (r.count > 0) {
      socket_written_ += uint64_t(r.count);
      markActivity();
      done += size_t(r.count);
    }
    if (r.err) return r.err;
    if (r.count == 0) return ErrSocketNoProgress;
  }
  return base::Error();
}

void StreamBridge::sendLocalHalfClose() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (local_half_ || terminal_) return;
    local_half_ = true;
  }
  uint8_t record[1] = {streamRecordHalfClose};
  base::Error err = secure_->Send(*run_ctx_, base::ByteView(record, 1));
  record[0] = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    local_half_sent_ = !err;
  }
  local_half_signal_.Set();
  if (err) {
    resetAndTerminate(streamResetIO, err);
    return;
  }
  markActivity();
  finishIfHalfClosed();
}

bool StreamBridge::waitLocalHalfSent() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!local_half_) return false;
    if (local_half_sent_) return true;
  }
  const int which = base::WaitAny({&local_half_signal_, &done_, &run_ctx_->Done()});
  if (which != 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return local_half_sent_;
}

void StreamBridge::finishIfHalfClosed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!(local_half_sent_ && remote_half_applied_ && !terminal_)) return;
  }
  if (!claimTerminalSignal()) return;
  terminate(sendTerminalRecord(run_ctx_, streamRecordClosed, 0));
}

bool StreamBridge::claimTerminalSignal() {
  std::lock_guard<std::mutex> lock(mu_);
  if (terminal_ || signal_claimed_) return false;
  signal_claimed_ = true;
  return true;
}

void StreamBridge::resetAndTerminate(uint16_t reason, const base::Error& err) {
  if (claimTerminalSignal()) {
    // A fresh parent, so that the reset still leaves after the run context
    // was cancelled; its outcome does not matter.
    sendTerminalRecord(base::Background(), streamRecordReset, reason).IgnoreError();
  }
  terminate(err);
}

base::Error StreamBridge::sendTerminalRecord(const base::ContextPtr& parent, uint8_t kind,
                                             uint16_t reason) {
  base::Bytes record;
  if ((kind == streamRecordHalfClose || kind == streamRecordClosed) && reason == 0) {
    record = {kind};
  } else if (kind == streamRecordReset) {
    record = {kind, uint8_t(reason >> 8), uint8_t(reason)};
  } else {
    return ErrStreamRecordInvalid;
  }
  // Sent on the calling thread under a 1 s limit: the encrypted stream's
  // send honours its context, so no helper thread is needed to bound it.
  auto [ctx, cancel] = base::WithTimeout(parent, terminalSendTimeout);
  base::Error err = secure_->Send(*ctx, record);
  base::Wipe(record);
  cancel();
  return err;
}

void StreamBridge::markActivity() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (terminal_) return;
    last_active_ = base::Clock::now();
  }
  activity_.TryPush(1).IgnoreError();
}

void StreamBridge::terminate(const base::Error& err) {
  std::call_once(close_once_, [&] {
    base::Bytes id;
    base::CancelFunc cancel;
    bool complete;
    {
      std::lock_guard<std::mutex> lock(mu_);
      complete = local_half_sent_ && remote_half_applied_;
      terminal_ = true;
      term_err_ = err;
      cancel = cancel_run_;
      id = stream_id_;
      base::Wipe(base::MutableByteView(stream_id_));
    }
    if (cancel) cancel();
    ledger_->EndStream(id);
    base::Wipe(id);
    // Wakes the pumps; the descriptor is released by Run after they joined.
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
    done_.Set();
  });
}

}  // namespace kestry::tunnel
