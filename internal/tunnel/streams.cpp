// The stream loops of both sides. The providing side pairs each announced
// stream (an open record on the control channel and a stream channel, in
// either order), dials the exact target and bridges; the joining side turns
// every local connection into a stream. Both react to the grant's end, the
// peer's revocation, the session context and the peer's end, and stop every
// thread they started before they return.
#include <algorithm>
#include <map>
#include <set>

#include "internal/tunnel/internal.h"

namespace kestry::tunnel {

namespace {

// The reason given to every stream channel the tunnel closes.
const base::Error ErrLaneClosed = base::Error::New("STREAM_CHANNEL_CLOSED");

std::string KeyOf(base::ByteView id) { return std::string(base::AsText(id)); }
base::ByteView IdOf(const std::string& key) { return base::AsBytes(key); }

struct ControlEvent {
  PostGrantControl value;
  base::Error err;
};

struct Completion {
  std::string key;
  base::Error err;
  BridgeCounters counters;
};

// A connection that the tunnel gives up on must not look complete to the
// program at its other end: it is reset, never ended with a FIN.
void resetConnection(TCPStream& conn) {
  conn.Abort();
  conn.Close().IgnoreError();
}

void sendStreamCompletion(const base::Context& ctx, base::Queue<Completion>& completed,
                          Completion value) {
  completed.Push(ctx, std::move(value)).IgnoreError();
}

// The control reader: one thread turning control frames into events. It
// stops when its context ends or after delivering an error, and then closes
// its queue.
class ControlReader {
 public:
  ControlReader(base::ContextPtr ctx, SecureControl& control) : ctx_(std::move(ctx)) {
    thread_ = std::thread([this, &control] {
      for (;;) {
        ControlEvent ev;
        auto r = receivePostGrantControl(*ctx_, control);
        if (r.ok()) {
          ev.value = std::move(*r);
        } else {
          ev.err = r.error();
        }
        const bool stop = bool(ev.err);
        if (queue_.Push(*ctx_, std::move(ev))) break;
        if (stop) break;
      }
      queue_.Close();
    });
  }
  ~ControlReader() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  base::Queue<ControlEvent>& queue() { return queue_; }

 private:
  base::ContextPtr ctx_;
  base::Queue<ControlEvent> queue_{1};
  std::thread thread_;
};

// Posts to the side's loop from other threads while it runs; posts nothing
// once the side is ending.
class LoopHandle {
 public:
  explicit LoopHandle(EventLoop* loop) : loop_(loop) {}
  bool Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return loop_ != nullptr && loop_->Post(std::move(fn));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    loop_ = nullptr;
  }

 private:
  std::mutex mu_;
  EventLoop* loop_;  // guarded by mu_
};

// A stream whose bridge ended cleanly, kept open on the loop until the peer
// has finished as well (see awaitPeerEnd).
struct LaneDrain {
  LanePtr lane;
  base::ContextPtr ctx;
  std::string key;
  BridgeCounters counters;
  uint64_t timer = 0;
  uint64_t cancel_id = 0;
  bool finished = false;
};

// What both loops share: the grant, the revocation bookkeeping and the
// grant-ended step.
class LoopBase {
 public:
  LoopBase(const base::ContextPtr& ctx, PeerLink& peer, SecureControl& control,
           base::ByteView secret, const featurecap::Grant& grant,
           const std::shared_ptr<GrantLedger>& ledger, const LoopSettings& settings)
      : ctx_(ctx),
        peer_(peer),
        control_(control),
        secret_(secret),
        grant_(grant),
        ledger_(ledger),
        settings_(settings),
        completed_(std::max<uint32_t>(grant.MaxStreams, 1)) {
    auto [run_ctx, cancel] = contextWithGrantCancellation(ctx, ledger);
    run_ctx_ = run_ctx;
    cancel_run_ = cancel;
    reader_ = std::make_unique<ControlReader>(run_ctx_, control);
    if (!bridges_.Start()) handle_ = std::make_shared<LoopHandle>(&bridges_);
  }

  // Runs the stream's bridge on the side's loop; the calling worker returns
  // at once. After a clean end the lane stays for the peer's end; then it is
  // closed and the stream reported.
  void handOver(std::unique_ptr<StreamBridge> bridge, const LanePtr& lane,
                const base::ContextPtr& ctx, const std::string& key) {
    if (handle_ == nullptr) {
      lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      report(key, base::ErrEventLoopFailed, {});
      return;
    }
    std::shared_ptr<StreamBridge> shared(std::move(bridge));
    running_.Add();
    base::Error err =
        shared->Start(bridges_, ctx, [this, shared, lane, ctx, key](base::Error result) mutable {
          auto drain = std::make_shared<LaneDrain>();
          drain->lane = lane;
          drain->ctx = ctx;
          drain->key = key;
          drain->counters = shared->Counters();
          const bool peer_finished = shared->PeerFinished();
          // Freed first: its channel's end takes the lane's frame hook away,
          // which the drain sets.
          shared.reset();
          if (result || peer_finished) {
            finishStream(drain, result);
            return;
          }
          startDrain(drain);
        });
    if (err) {
      lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      report(key, err, shared->Counters());
      running_.Done();
    }
  }

  void report(const std::string& key, base::Error err, BridgeCounters counters) {
    completed_.TryPush(Completion{key, std::move(err), counters}).IgnoreError();
  }

  // On the loop thread. Only the peer's terminal record can follow its
  // half-close, which this side has applied: any frame on the lane, or its
  // end, means it is done.
  void startDrain(const std::shared_ptr<LaneDrain>& d) {
    std::shared_ptr<LoopHandle> handle = handle_;
    auto check = [this, d] {
      if (d->finished) return;
      if (d->lane->IncomingFrames().Ready() || d->ctx->IsDone()) finishStream(d, base::Error());
    };
    d->lane->IncomingFrames().SetReadyHook([handle, check] { handle->Post(check); });
    d->cancel_id = d->ctx->OnCancel([handle, check] { handle->Post(check); });
    d->timer = bridges_.After(base::Clock::now() + settings_.drain, [this, d] {
      d->timer = 0;
      finishStream(d, base::Error());
    });
    check();
  }

  void finishStream(const std::shared_ptr<LaneDrain>& d, const base::Error& err) {
    if (d->finished) return;
    d->finished = true;
    d->lane->IncomingFrames().SetReadyHook(nullptr);
    if (d->cancel_id != 0) d->ctx->RemoveOnCancel(d->cancel_id);
    if (d->timer != 0) bridges_.CancelTimer(d->timer);
    d->lane->CloseWithReason(ErrLaneClosed).IgnoreError();
    report(d->key, err, d->counters);
    running_.Done();
  }

 protected:
  void sendLocalRevoke(uint32_t reason) {
    ledger_->Revoke(reason);
    if (!revoke_sent_) {
      revoke_sent_ = true;
      sendRevokeBestEffort(control_, reason, grant_).IgnoreError();
    }
  }

  // Ends the loop for a grant that ended on this side.
  base::Error grantEnded() {
    const uint32_t reason = grantRevocationReason(*ledger_);
    cancel_run_();
    shutdown(reason);
    sendLocalRevoke(reason);
    return grantTerminalError(reason, false);
  }

  // A result for a loop that ends for another cause, unless the grant has
  // ended meanwhile: that end is reported first.
  base::Error endWith(const base::Error& err) {
    if (ledger_->Done().IsSet()) return grantEnded();
    return err;
  }

  // The peer's revocation of this grant, or another grant's revoke.
  base::Error handleRevoke(const featurecap::Revoke& revoke) {
    if (!sameGrantRevoke(revoke, grant_)) return ErrRevokeBindingMismatch;
    peer_revoked_ = true;
    ledger_->Revoke(revoke.ReasonCode);
    return grantTerminalError(revoke.ReasonCode, true);
  }

  // The peer ended. A revoke that the peer sent just before is still in the
  // control queue or on its way; take it first, so that the result and the
  // peer's stated reason do not depend on which of the two was seen first.
  base::Error peerEnded() {
    const base::TimePoint until = base::Clock::now() + bestEffortTimeout;
    for (;;) {
      auto ev = reader_->queue().PopUntil(*base::Background(), until);
      if (!ev.ok() || !ev->has_value()) break;
      ControlEvent& e = **ev;
      if (e.err) break;
      if (e.value.Revoke) return handleRevoke(*e.value.Revoke);
    }
    return endWith(contextErrorOr(*ctx_, peerTerminalError(peer_)));
  }

  base::Error contextEnded() {
    if (ledger_->Done().IsSet()) return grantEnded();
    const base::Error err = ctx_->Err();
    sendLocalRevoke(contextRevocationReason(err));
    return err;
  }

  // Reaps every stream that has finished so far.
  void reapAll() {
    while (auto c = completed_.TryPop()) reap(*c);
  }

  // Says why a reaped stream ended, when that was not a clean close.
  void reportFailure(const Completion& c) {
    if (c.err && settings_.on_failure) settings_.on_failure(StreamFailure{c.err, c.counters});
  }

  // The event loop of both sides, until one event ends it; then the exit
  // step. `own` is the side's own source (incoming streams, accepted
  // connections), taken by takeOwn. With a tick, sweep runs at least that
  // often.
  base::Error runLoop(const base::Waitable& own,
                      std::optional<std::chrono::nanoseconds> tick = std::nullopt) {
    base::Error result = loop(own, tick);
    exitStep();
    return result;
  }

  // Each returns true when the loop must end with *result.
  virtual bool handleControl(ControlEvent ev, base::Error* result) = 0;
  virtual bool takeOwn(base::Error* result) = 0;
  virtual void reap(const Completion& c) = 0;
  virtual void sweep(base::TimePoint) {}

  virtual void shutdown(uint32_t reason) = 0;
  virtual void joinWorkers() = 0;

  base::Error loop(const base::Waitable& own, std::optional<std::chrono::nanoseconds> tick) {
    std::optional<base::TimePoint> next_tick;
    if (tick) next_tick = base::Clock::now() + *tick;
    for (;;) {
      const int which = base::WaitAny(
          {&ledger_->Done(), &reader_->queue(), &peer_.Done(), &ctx_->Done(), &own, &completed_},
          next_tick);
      if (ledger_->Done().IsSet()) return grantEnded();
      switch (which) {
        case 1: {
          auto ev = reader_->queue().TryPop();
          // The reader stops with the context's error when the context ends,
          // and that event may be seen before the context itself: it is the
          // context's end, which tells the peer with a revoke.
          if ((!ev || ev->err) && ctx_->IsDone()) return contextEnded();
          if (!ev) {
            if (reader_->queue().IsClosed())
              return endWith(contextErrorOr(*ctx_, ErrControlClosed));
            break;
          }
          base::Error err;
          if (handleControl(std::move(*ev), &err)) return err;
          break;
        }
        case 2:
          return peerEnded();
        case 3:
          return contextEnded();
        case 4: {
          base::Error err;
          if (takeOwn(&err)) return err;
          break;
        }
        case 5:
          if (auto c = completed_.TryPop()) reap(*c);
          break;
        default:
          break;
      }
      if (next_tick) {
        const base::TimePoint now = base::Clock::now();
        if (now >= *next_tick) {
          sweep(now);
          next_tick = now + *tick;
        }
      }
    }
  }

  // Runs on every return of the loop, after the returning event's work.
  void exitStep() {
    const uint32_t local_reason = ledger_->Done().IsSet() ? grantRevocationReason(*ledger_) : 0;
    cancel_run_();
    shutdown(RevokeReasonCanceled);
    joinWorkers();
    // Every stream's context has ended: its bridge and drain end promptly.
    running_.Wait();
    if (handle_) handle_->Clear();
    bridges_.Stop();
    reader_->Join();
    if (local_reason != 0 && !peer_revoked_) sendLocalRevoke(local_reason);
  }

  base::ContextPtr ctx_;
  PeerLink& peer_;
  SecureControl& control_;
  base::ByteView secret_;
  const featurecap::Grant& grant_;
  std::shared_ptr<GrantLedger> ledger_;
  const LoopSettings& settings_;
  base::ContextPtr run_ctx_;
  base::CancelFunc cancel_run_;
  std::unique_ptr<ControlReader> reader_;
  base::Queue<Completion> completed_;
  // Every bridge of the side runs on it; `running_` counts the streams on
  // it that have not been reported yet.
  EventLoop bridges_;
  std::shared_ptr<LoopHandle> handle_;
  base::WaitGroup running_;
  bool peer_revoked_ = false;
  bool revoke_sent_ = false;
};

featurecap::Grant CopyGrant(const featurecap::Grant& g) { return g; }

// ---- Providing side ----

class ProviderLoop final : LoopBase {
 public:
  ProviderLoop(const base::ContextPtr& ctx, PeerLink& peer, SecureControl& control,
               base::ByteView secret, const featurecap::Grant& grant, const Descriptor& target,
               const std::shared_ptr<GrantLedger>& ledger, const LoopSettings& settings)
      : LoopBase(ctx, peer, control, secret, grant, ledger, settings), target_(target) {}

  base::Error Run() { return runLoop(peer_.IncomingStreamsReady(), settings_.tick); }

 private:
  struct Pending {
    std::optional<peerstream::Control> open;
    LanePtr lane;
    base::TimePoint started;
  };
  struct Active {
    base::CancelFunc cancel;
    LanePtr lane;
    std::thread worker;
  };

  bool takeOwn(base::Error* result) override {
    bool closed = false;
    auto lane = peer_.TryTakeIncomingStream(&closed);
    if (!lane) {
      if (!closed) return false;
      *result = endWith(contextErrorOr(*ctx_, ErrStreamTransportClosed));
      return true;
    }
    return handleLane(std::move(*lane), result);
  }

  void reap(const Completion& c) override {
    auto it = active_.find(c.key);
    if (it == active_.end()) return;
    it->second.cancel();
    if (it->second.worker.joinable()) it->second.worker.join();
    active_.erase(it);
    tombstones_.insert(c.key);
    reportFailure(c);
  }

  void reject(base::ByteView id, uint32_t reason) {
    sendRejectedBestEffort(control_, grant_.Generation, id, reason).IgnoreError();
  }

  // Returns true when the loop must end with *result.
  bool handleControl(ControlEvent ev, base::Error* result) override {
    if (ev.err) {
      *result = endWith(contextErrorOr(*ctx_, ev.err));
      return true;
    }
    if (ev.value.Revoke) {
      *result = handleRevoke(*ev.value.Revoke);
      return true;
    }
    reapAll();
    if (tombstones_.size() >= MaximumStreamIDsPerGrant) {
      *result = endWith(ErrStreamIDBudget);
      return true;
    }
    if (!ev.value.Stream || ev.value.Stream->Kind != peerstream::OpenKind ||
        peerstream::ValidateOpenWithinGrant(*ev.value.Stream, grant_)) {
      *result = endWith(ErrStreamOpenInvalid);
      return true;
    }
    peerstream::Control& open = *ev.value.Stream;
    const std::string key = KeyOf(open.StreamID);
    if (tombstones_.count(key) || active_.count(key)) {
      reject(open.StreamID, streamRejectPolicy);
      return false;
    }
    auto pit = pending_.find(key);
    if (pit == pending_.end() &&
        !streamCapacityAvailable(int64_t(pending_.size()), int64_t(active_.size()),
                                 grant_.MaxStreams)) {
      reject(open.StreamID, streamRejectLimit);
      return false;
    }
    if (pit != pending_.end() && pit->second.open) {
      reject(open.StreamID, streamRejectPolicy);
      return false;
    }
    if (ledger_->StartStream(open.StreamID, base::Clock::now())) {
      if (pit != pending_.end()) {
        if (pit->second.lane) pit->second.lane->CloseWithReason(ErrLaneClosed).IgnoreError();
        pending_.erase(pit);
      }
      tombstones_.insert(key);
      reject(open.StreamID, streamRejectLimit);
      return false;
    }
    if (pit == pending_.end()) {
      pit = pending_.emplace(key, Pending{std::nullopt, nullptr, base::Clock::now()}).first;
    }
    pit->second.open = std::move(open);
    if (pit->second.lane) start(pit);
    return false;
  }

  bool handleLane(LanePtr lane, base::Error* result) {
    reapAll();
    if (tombstones_.size() >= MaximumStreamIDsPerGrant) {
      lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      *result = endWith(ErrStreamIDBudget);
      return true;
    }
    base::Bytes id = lane->StreamID();
    const std::string key = KeyOf(id);
    base::Wipe(id);
    if (tombstones_.count(key) || active_.count(key)) {
      lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      return false;
    }
    auto pit = pending_.find(key);
    if (pit == pending_.end()) {
      if (!streamCapacityAvailable(int64_t(pending_.size()), int64_t(active_.size()),
                                   grant_.MaxStreams)) {
        lane->CloseWithReason(ErrLaneClosed).IgnoreError();
        return false;
      }
      pit = pending_.emplace(key, Pending{std::nullopt, nullptr, base::Clock::now()}).first;
    }
    if (pit->second.lane) {
      lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      return false;
    }
    pit->second.lane = std::move(lane);
    if (pit->second.open) start(pit);
    return false;
  }

  void sweep(base::TimePoint now) override {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->second.started < settings_.pending_timeout) {
        ++it;
        continue;
      }
      if (it->second.open) {
        reject(IdOf(it->first), streamRejectTimeout);
        ledger_->EndStream(IdOf(it->first));
      }
      if (it->second.lane) it->second.lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      tombstones_.insert(it->first);
      it = pending_.erase(it);
    }
  }

  void start(std::map<std::string, Pending>::iterator pit) {
    const std::string key = pit->first;
    auto [stream_ctx, cancel] = base::WithCancel(run_ctx_);
    Active& a = active_[key];
    a.cancel = cancel;
    a.lane = pit->second.lane;
    peerstream::Control open = std::move(*pit->second.open);
    LanePtr lane = pit->second.lane;
    pending_.erase(pit);
    a.worker =
        std::thread([this, key, stream_ctx = stream_ctx, lane, open = std::move(open),
                     grant = CopyGrant(grant_), secret = base::SecretBytes(secret_)]() mutable {
          worker(key, stream_ctx, lane, open, grant, secret.view());
          clearGrant(grant);
          base::Wipe(open.GrantID);
          base::Wipe(open.StreamID);
        });
  }

  void worker(const std::string& key, const base::ContextPtr& ctx, const LanePtr& lane,
              const peerstream::Control& open, const featurecap::Grant& grant,
              base::ByteView secret) {
    const base::ByteView sid(open.StreamID);
    auto report = [&](base::Error err, BridgeCounters counters = {}) {
      sendStreamCompletion(*ctx, completed_, Completion{key, std::move(err), counters});
    };
    base::Result<std::unique_ptr<TCPStream>> conn =
        settings_.dial ? dialExact(ctx, grant.Feature, target_, settings_.dial)
                       : base::Result<std::unique_ptr<TCPStream>>(ErrTCPConnectionInvalid);
    if (!settings_.dial) {
      auto tcp = DialExact(ctx, grant.Feature, target_);
      conn = tcp.ok() ? base::Result<std::unique_ptr<TCPStream>>(std::move(*tcp))
                      : base::Result<std::unique_ptr<TCPStream>>(tcp.error());
    }
    if (!conn.ok()) {
      reject(sid, streamRejectDial);
      lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      ledger_->EndStream(sid);
      report(conn.error());
      return;
    }
    std::unique_ptr<TCPStream> socket = std::move(*conn);
    peerstream::Control accepted;
    accepted.Kind = peerstream::AcceptedKind;
    accepted.Generation = grant.Generation;
    accepted.GrantID = grant.GrantID;
    accepted.StreamID = open.StreamID;
    base::Error err = sendStreamControl(*ctx, control_, accepted);
    base::Wipe(accepted.GrantID);
    base::Wipe(accepted.StreamID);
    if (err) {
      resetConnection(*socket);
      lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      ledger_->EndStream(sid);
      report(err);
      return;
    }
    streamcrypto::Binding binding{grant.Generation, grant.Feature, grant.GrantID, open.StreamID};
    auto channel = streamcrypto::Open(lane, secret, binding, streamcrypto::RoleInitiator);
    base::Wipe(binding.GrantID);
    base::Wipe(binding.StreamID);
    if (!channel.ok()) {
      resetConnection(*socket);
      lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      ledger_->EndStream(sid);
      report(channel.error());
      return;
    }
    auto secure = std::make_shared<CryptoStream>(std::move(*channel));
    auto bridge = NewStreamBridge(std::move(socket), secure, ledger_, sid, settings_.idle);
    if (!bridge.ok()) {
      secure->Close().IgnoreError();
      lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      ledger_->EndStream(sid);
      report(bridge.error());
      return;
    }
    handOver(std::move(*bridge), lane, ctx, key);
  }

  void shutdown(uint32_t reason) override {
    ledger_->Revoke(reason);
    for (auto& [key, p] : pending_) {
      if (p.lane) p.lane->CloseWithReason(ErrLaneClosed).IgnoreError();
    }
    for (auto& [key, a] : active_) {
      a.cancel();
      if (a.lane) a.lane->CloseWithReason(ErrLaneClosed).IgnoreError();
    }
  }

  void joinWorkers() override {
    for (auto& [key, a] : active_) {
      if (a.worker.joinable()) a.worker.join();
    }
    active_.clear();
    pending_.clear();
  }

  const Descriptor& target_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, Active> active_;
  std::set<std::string> tombstones_;
};

// ---- Joining side ----

struct AcceptedTCP {
  std::unique_ptr<TCPConn> connection;
  base::Error err;
};

// The accept thread: hands each accepted connection over, closes one that
// arrives after its context ended, stops after an error. The listener is
// woken (shut down, not closed) when the context ends.
class AcceptThread {
 public:
  AcceptThread(base::ContextPtr ctx, TCPListener& listener)
      : ctx_(std::move(ctx)), listener_(listener) {
    wake_id_ = ctx_->OnCancel([this] { listener_.Interrupt(); });
    thread_ = std::thread([this] {
      for (;;) {
        AcceptedTCP a;
        auto c = listener_.Accept();
        if (c.ok()) {
          a.connection = std::move(*c);
        } else {
          a.err = c.error();
        }
        const bool stop = bool(a.err);
        TCPConn* raw = a.connection.get();
        base::Error pushed = queue_.Push(*ctx_, std::move(a));
        if (pushed) {
          // The item is dropped with the failed push; a connection in it is
          // closed by its destructor.
          (void)raw;
          break;
        }
        if (stop) break;
      }
      queue_.Close();
    });
  }
  ~AcceptThread() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
    if (wake_id_ != 0) {
      ctx_->RemoveOnCancel(wake_id_);
      wake_id_ = 0;
    }
  }
  base::Queue<AcceptedTCP>& queue() { return queue_; }

 private:
  base::ContextPtr ctx_;
  TCPListener& listener_;
  base::Queue<AcceptedTCP> queue_{1};
  uint64_t wake_id_ = 0;
  std::thread thread_;
};

class JoinerLoop final : LoopBase {
 public:
  JoinerLoop(const base::ContextPtr& ctx, TCPListener& listener, PeerLink& peer,
             SecureControl& control, base::ByteView secret, const featurecap::Grant& grant,
             const std::shared_ptr<GrantLedger>& ledger, const LoopSettings& settings)
      : LoopBase(ctx, peer, control, secret, grant, ledger, settings),
        accept_(std::make_unique<AcceptThread>(run_ctx_, listener)) {}

  base::Error Run() { return runLoop(accept_->queue()); }

 private:
  struct Pending {
    peerstream::Control open;
    std::shared_ptr<base::Queue<peerstream::Control>> response;
    bool delivered = false;
    base::CancelFunc cancel;
    std::thread worker;
  };

  bool takeOwn(base::Error* result) override {
    auto a = accept_->queue().TryPop();
    if (!a) {
      if (!accept_->queue().IsClosed()) return false;
      *result = listenerGone();
      return true;
    }
    if (a->err) {
      // Never success: a listener that stops is the grant's end, the
      // context's end or a fault of its own.
      if (ctx_->IsDone()) {
        *result = endWith(ctx_->Err());
      } else if (base::Is(a->err, ErrNetClosed)) {
        *result = listenerGone();
      } else {
        *result = endWith(a->err);
      }
      return true;
    }
    return handleConnection(std::move(a->connection), result);
  }

  base::Error listenerGone() {
    if (ctx_->IsDone()) return endWith(ctx_->Err());
    return endWith(ErrListenerClosed);
  }

  void reap(const Completion& c) override {
    auto it = pending_.find(c.key);
    if (it == pending_.end()) return;
    it->second.cancel();
    if (it->second.worker.joinable()) it->second.worker.join();
    base::Wipe(it->second.open.GrantID);
    base::Wipe(it->second.open.StreamID);
    pending_.erase(it);
    if (tombstones_.size() < MaximumStreamIDsPerGrant) tombstones_.insert(c.key);
    reportFailure(c);
  }

  bool handleConnection(std::unique_ptr<TCPConn> conn, base::Error* result) {
    reapAll();
    base::Bytes id(streamIDBytes);
    if (base::crypto::RandomFill(base::MutableByteView(id))) {
      conn->Close().IgnoreError();
      *result = endWith(ErrEntropyFailed);
      return true;
    }
    if (grant_.MaxStreams == 0 || pending_.size() >= grant_.MaxStreams ||
        ledger_->StartStream(id, base::Clock::now())) {
      base::Wipe(id);
      conn->Close().IgnoreError();
      return false;
    }
    auto [stream_ctx, cancel] = base::WithCancel(run_ctx_);
    const std::string key = KeyOf(id);
    Pending& p = pending_[key];
    p.open.Kind = peerstream::OpenKind;
    p.open.Generation = grant_.Generation;
    p.open.GrantID = grant_.GrantID;
    p.open.StreamID = id;
    p.open.Feature = grant_.Feature;
    p.response = std::make_shared<base::Queue<peerstream::Control>>(1);
    p.cancel = cancel;
    base::Wipe(id);
    p.worker =
        std::thread([this, key, stream_ctx = stream_ctx, open = p.open, response = p.response,
                     conn = std::move(conn), grant = CopyGrant(grant_),
                     secret = base::SecretBytes(secret_)]() mutable {
          worker(key, stream_ctx, std::move(conn), open, *response, grant, secret.view());
          clearGrant(grant);
          base::Wipe(open.GrantID);
          base::Wipe(open.StreamID);
        });
    return false;
  }

  bool handleControl(ControlEvent ev, base::Error* result) override {
    if (ev.err) {
      *result = endWith(contextErrorOr(*ctx_, ev.err));
      return true;
    }
    if (ev.value.Revoke) {
      *result = handleRevoke(*ev.value.Revoke);
      return true;
    }
    if (!ev.value.Stream) {
      *result = endWith(ErrControlUnexpected);
      return true;
    }
    base::Error err = route(*ev.value.Stream);
    if (err) {
      *result = endWith(err);
      return true;
    }
    return false;
  }

  // routeJoinerResponse
  base::Error route(const peerstream::Control& value) {
    if (value.Kind != peerstream::AcceptedKind && value.Kind != peerstream::RejectedKind) {
      return ErrControlUnexpected;
    }
    if (value.StreamID.size() != streamIDBytes) return ErrControlStreamIDInvalid;
    if (value.Generation != grant_.Generation) return ErrControlGenerationMismatch;
    if (value.Kind == peerstream::AcceptedKind) {
      if (value.GrantID.size() != featurecap::IDBytes) return ErrControlGrantIDInvalid;
      if (!base::ConstantTimeEqual(value.GrantID, grant_.GrantID)) {
        return ErrControlGrantBindingMismatch;
      }
    }
    const std::string key = KeyOf(value.StreamID);
    auto it = pending_.find(key);
    if (it != pending_.end()) {
      if (!it->second.delivered && !it->second.response->TryPush(value)) {
        it->second.delivered = true;
        return base::Error();
      }
      return ErrControlDuplicateResponse;
    }
    if (tombstones_.count(key)) return base::Error();
    return ErrControlStreamUnknown;
  }

  void worker(const std::string& key, const base::ContextPtr& ctx, std::unique_ptr<TCPConn> conn,
              const peerstream::Control& open, base::Queue<peerstream::Control>& response,
              const featurecap::Grant& grant, base::ByteView secret) {
    const base::ByteView sid(open.StreamID);
    auto report = [&](base::Error err, BridgeCounters counters = {}) {
      sendStreamCompletion(*ctx, completed_, Completion{key, std::move(err), counters});
    };
    auto lane = peer_.OpenStreamChannel(ctx, sid);
    if (!lane.ok()) {
      ledger_->EndStream(sid);
      resetConnection(*conn);
      report(lane.error());
      return;
    }
    auto fail = [&](base::Error err) {
      ledger_->EndStream(sid);
      (*lane)->CloseWithReason(ErrLaneClosed).IgnoreError();
      resetConnection(*conn);
      report(std::move(err));
    };
    base::Error err = sendStreamControl(*ctx, control_, open);
    if (err) return fail(err);
    auto answer = response.PopUntil(*ctx, base::Clock::now() + settings_.pending_timeout);
    if (!answer.ok()) return fail(ctx->IsDone() ? ctx->Err() : answer.error());
    if (!answer->has_value()) return fail(ErrStreamOpenTimeout);
    if ((*answer)->Kind == peerstream::RejectedKind) return fail(ErrStreamRejected);
    err = peerstream::ValidateAcceptedMatchesOpen(**answer, open);
    if (err) return fail(err);
    streamcrypto::Binding binding{grant.Generation, grant.Feature, grant.GrantID, open.StreamID};
    auto channel = streamcrypto::Open(*lane, secret, binding, streamcrypto::RoleResponder);
    base::Wipe(binding.GrantID);
    base::Wipe(binding.StreamID);
    if (!channel.ok()) return fail(channel.error());
    auto secure = std::make_shared<CryptoStream>(std::move(*channel));
    auto bridge = NewStreamBridge(std::move(conn), secure, ledger_, sid, settings_.idle);
    if (!bridge.ok()) {
      secure->Close().IgnoreError();
      ledger_->EndStream(sid);
      (*lane)->CloseWithReason(ErrLaneClosed).IgnoreError();
      report(bridge.error());
      return;
    }
    handOver(std::move(*bridge), *lane, ctx, key);
  }

  void shutdown(uint32_t reason) override {
    ledger_->Revoke(reason);
    for (auto& [key, p] : pending_) p.cancel();
  }

  void joinWorkers() override {
    accept_->Join();
    for (auto& [key, p] : pending_) {
      if (p.worker.joinable()) p.worker.join();
      base::Wipe(p.open.GrantID);
      base::Wipe(p.open.StreamID);
    }
    pending_.clear();
  }

  std::unique_ptr<AcceptThread> accept_;
  std::map<std::string, Pending> pending_;
  std::set<std::string> tombstones_;
};

}  // namespace

std::string formatStreamFailure(const StreamFailure& failure) {
  // One line, whatever the error holds.
  std::string why = failure.err.text();
  std::replace(why.begin(), why.end(), '\n', ' ');
  return "Stream failed: " + why +
         "; not delivered: " + std::to_string(failure.counters.notDeliveredToPeer()) +
         " bytes to the peer, " + std::to_string(failure.counters.notDeliveredToSocket()) +
         " bytes to the local connection.\n";
}

void awaitPeerEnd(StreamLane& lane, bool peer_finished, const base::Context& ctx,
                  base::TimePoint deadline) {
  lane.WaitSent(deadline);
  // Only the peer's terminal record can follow its half-close, which this
  // side has applied: any frame on the lane, or its end, means it is done.
  if (peer_finished) return;
  base::WaitAny({&lane.IncomingFrames(), &ctx.Done()}, deadline);
}

bool streamCapacityAvailable(int64_t pending, int64_t active, uint32_t maximum) {
  return pending >= 0 && active >= 0 && maximum != 0 && pending + active < int64_t(maximum);
}

bool sameGrantRevoke(const featurecap::Revoke& value, const featurecap::Grant& grant) {
  return value.Generation == grant.Generation && value.GrantID == grant.GrantID;
}

base::Error peerTerminalError(PeerLink& peer) {
  const std::string reason = peer.State().Reason;
  if (reason.empty()) return ErrPeerTerminated;
  return base::WithDetail(ErrPeerTerminated, reason);
}

base::Error contextErrorOr(const base::Context& ctx, const base::Error& fallback) {
  if (ctx.IsDone()) return ctx.Err();
  if (auto dl = ctx.Deadline(); dl && *dl - base::Clock::now() <= terminalDeadlineGrace) {
    return base::ErrDeadlineExceeded;
  }
  return fallback;
}

base::Error runProviderStreams(const base::ContextPtr& ctx, PeerLink& peer, SecureControl& control,
                               base::ByteView secret, const featurecap::Grant& grant,
                               const Descriptor& target, const std::shared_ptr<GrantLedger>& ledger,
                               const LoopSettings& settings) {
  if (ctx == nullptr || ledger == nullptr) return ErrContextInvalid;
  ProviderLoop loop(ctx, peer, control, secret, grant, target, ledger, settings);
  return loop.Run();
}

base::Error runJoinerStreams(const base::ContextPtr& ctx, TCPListener& listener, PeerLink& peer,
                             SecureControl& control, base::ByteView secret,
                             const featurecap::Grant& grant,
                             const std::shared_ptr<GrantLedger>& ledger,
                             const LoopSettings& settings) {
  if (ctx == nullptr || ledger == nullptr) return ErrContextInvalid;
  JoinerLoop loop(ctx, listener, peer, control, secret, grant, ledger, settings);
  return loop.Run();
}

}  // namespace kestry::tunnel
