// The stream loops of both sides. The providing side pairs each announced
// stream (an open record on the control channel and a stream channel, in
// either order), dials the exact target and bridges; the joining side turns
// every local connection into a stream. Both react to the grant's end, the
// peer's revocation, the session context and the peer's end, and stop every
// thread they started before they return. A side's threads do not grow with
// its streams: a stream's set-up is a chain of steps on the side's loop and
// on its one step thread.
#include <algorithm>
#include <map>
#include <set>

#include "internal/tunnel/internal.h"

namespace kestry::tunnel {

namespace {

// The reason given to every stream channel the tunnel closes.
const base::Error& ErrLaneClosed = webrtcpeer::ErrStreamChannelClosed;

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

// The blocking steps of stream set-up, in order, on one thread of the side:
// opening a stream channel and sending on the control channel wait inside
// the peer and the payload channel, which have no way to say when they
// could go instead. Each step is bounded by its stream's context, and a
// stream has at most one step queued, so the queue never refuses one while
// the side runs.
class StepThread {
 public:
  StepThread() {
    thread_ = std::thread([this] {
      for (;;) {
        auto step = queue_.Pop(*base::Background());
        if (!step.ok()) break;
        (*step)();
      }
    });
  }
  ~StepThread() { Stop(); }
  // Runs `step` on the thread; false once it has stopped.
  bool Run(std::function<void()> step) { return !queue_.TryPush(std::move(step)); }
  // Runs what is queued, then ends the thread.
  void Stop() {
    queue_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Queue<std::function<void()>> queue_{SIZE_MAX};
  std::thread thread_;
};

// Posts to the side's loop from other threads while it runs; posts nothing
// once the side is ending.
class LoopHandle {
 public:
  explicit LoopHandle(EventLoop* loop) : loop_(loop) {}
  bool Post(std::function<void()> fn) {
    base::MutexLock lock(mu_);
    return loop_ != nullptr && loop_->Post(std::move(fn));
  }
  void Clear() {
    base::MutexLock lock(mu_);
    loop_ = nullptr;
  }

 private:
  base::Mutex mu_;
  EventLoop* loop_ GUARDED_BY(mu_);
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

  // Runs `fn` on the side's loop; false when it cannot (the loop did not
  // start, or the side is ending).
  bool postToLoop(std::function<void()> fn) {
    return handle_ != nullptr && handle_->Post(std::move(fn));
  }

  // Runs a blocking step of a stream's set-up on the step thread.
  void runStep(std::function<void()> step) {
    // Refused only once every stream has been reported, which cannot be
    // while one sets up; run it here rather than lose the stream's end.
    if (!steps_.Run(step)) step();
  }

  // A stream that ended before its bridge ran: reported, and no longer
  // counted as running.
  void setupFailed(const std::string& key, base::Error err) {
    report(key, std::move(err), {});
    running_.Done();
  }

  // Runs the stream's bridge on the side's loop, taking over the stream's
  // count in `running_`. After a clean end the lane stays for the peer's
  // end; then it is closed and the stream reported.
  void handOver(std::unique_ptr<StreamBridge> bridge, const LanePtr& lane,
                const base::ContextPtr& ctx, const std::string& key) {
    std::shared_ptr<StreamBridge> shared(std::move(bridge));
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
      if (d->lane->Incoming().Ready() || d->ctx->IsDone()) finishStream(d, base::Error());
    };
    d->lane->Incoming().SetReadyHook([handle, check] { handle->Post(check); });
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
    d->lane->Incoming().SetReadyHook(nullptr);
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
    return describeGrantEnd(reason, false, grant_);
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
    return describeGrantEnd(revoke.ReasonCode, true, grant_);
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

  // Says why a stream was refused before it began; nothing of it moved.
  void reportRefusal(const base::Error& err) {
    if (settings_.on_failure) settings_.on_failure(StreamFailure{err, {}});
  }

  // A stream that the ledger would not start, said with the limit it hit.
  base::Error startRefusal(const base::Error& err) const {
    return base::Is(err, ErrStreamLimit) ? streamLimitError(grant_) : err;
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
    // Every stream's context has ended: its set-up, bridge and drain end
    // promptly.
    running_.Wait();
    steps_.Stop();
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
  // Every set-up and bridge of the side runs on it (and on `steps_`);
  // `running_` counts the streams that have begun to set up and have not
  // been reported yet.
  EventLoop bridges_;
  std::shared_ptr<LoopHandle> handle_;
  StepThread steps_;
  base::WaitGroup running_;
  bool peer_revoked_ = false;
  bool revoke_sent_ = false;
};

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
  };
  // A stream between its pairing and its bridge: dialled on the loop, then
  // answered on the step thread. One step at a time touches it.
  struct Accepting {
    std::string key;
    base::ContextPtr ctx;
    LanePtr lane;
    peerstream::Control open;
    std::unique_ptr<TCPStream> socket;
    ~Accepting() {
      base::Wipe(open.GrantID);
      base::Wipe(open.StreamID);
    }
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
      reportRefusal(streamLimitError(grant_));
      return false;
    }
    if (pit != pending_.end() && pit->second.open) {
      reject(open.StreamID, streamRejectPolicy);
      return false;
    }
    if (base::Error err = ledger_->StartStream(open.StreamID, base::Clock::now())) {
      if (pit != pending_.end()) {
        if (pit->second.lane) pit->second.lane->CloseWithReason(ErrLaneClosed).IgnoreError();
        pending_.erase(pit);
      }
      tombstones_.insert(key);
      reject(open.StreamID, streamRejectLimit);
      reportRefusal(startRefusal(err));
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
    auto s = std::make_shared<Accepting>();
    s->key = pit->first;
    auto [stream_ctx, cancel] = base::WithCancel(run_ctx_);
    s->ctx = stream_ctx;
    Active& a = active_[s->key];
    a.cancel = cancel;
    a.lane = pit->second.lane;
    s->open = std::move(*pit->second.open);
    s->lane = pit->second.lane;
    pending_.erase(pit);
    running_.Add();
    if (!postToLoop([this, s] { dial(s); })) {
      runStep([this, s] { dialFailed(s, base::ErrEventLoopFailed); });
    }
  }

  // On the loop thread.
  void dial(const std::shared_ptr<Accepting>& s) {
    dialExactAsync(bridges_, s->ctx, grant_.Feature, target_,
                   settings_.dial ? settings_.dial : AsyncDialFunc(platformDialAsync),
                   [this, s](base::Result<std::unique_ptr<TCPStream>> conn) {
                     if (!conn.ok()) {
                       runStep([this, s, err = conn.error()] { dialFailed(s, err); });
                       return;
                     }
                     s->socket = std::move(*conn);
                     runStep([this, s] { accept(s); });
                   });
  }

  // On the step thread: the rejection waits for the control channel.
  void dialFailed(const std::shared_ptr<Accepting>& s, const base::Error& err) {
    const base::ByteView sid(s->open.StreamID);
    reject(sid, streamRejectDial);
    s->lane->CloseWithReason(ErrLaneClosed).IgnoreError();
    ledger_->EndStream(sid);
    setupFailed(s->key, err);
  }

  // On the step thread: tells the peer, then hands the stream to its bridge.
  void accept(const std::shared_ptr<Accepting>& s) {
    const base::ByteView sid(s->open.StreamID);
    auto fail = [&](base::Error err) {
      resetConnection(*s->socket);
      s->lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      ledger_->EndStream(sid);
      setupFailed(s->key, std::move(err));
    };
    peerstream::Control accepted;
    accepted.Kind = peerstream::AcceptedKind;
    accepted.Generation = grant_.Generation;
    accepted.GrantID = grant_.GrantID;
    accepted.StreamID = s->open.StreamID;
    base::Error err = sendStreamControl(*s->ctx, control_, accepted);
    base::Wipe(accepted.GrantID);
    base::Wipe(accepted.StreamID);
    if (err) return fail(err);
    streamcrypto::Binding binding{grant_.Generation, grant_.Feature, grant_.GrantID,
                                  s->open.StreamID};
    auto channel = streamcrypto::Open(s->lane, secret_, binding, streamcrypto::RoleInitiator);
    base::Wipe(binding.GrantID);
    base::Wipe(binding.StreamID);
    if (!channel.ok()) return fail(channel.error());
    std::shared_ptr<EncryptedStream> secure = std::move(*channel);
    auto bridge = NewStreamBridge(std::move(s->socket), secure, ledger_, sid,
                                  bridgeIdle(grant_.Feature, settings_.idle));
    if (!bridge.ok()) {
      secure->Close().IgnoreError();
      s->lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      ledger_->EndStream(sid);
      setupFailed(s->key, bridge.error());
      return;
    }
    handOver(std::move(*bridge), s->lane, s->ctx, s->key);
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
  };
  // A stream between its connection and its bridge: its lane opened and its
  // open record sent on the step thread, the answer awaited on the loop.
  // One step at a time touches it.
  struct Opening {
    std::string key;
    base::ContextPtr ctx;
    std::unique_ptr<TCPConn> conn;
    peerstream::Control open;
    std::shared_ptr<base::Queue<peerstream::Control>> response;
    LanePtr lane;
    bool waiting = false;
    uint64_t timer = 0;
    uint64_t cancel_id = 0;
    ~Opening() {
      base::Wipe(open.GrantID);
      base::Wipe(open.StreamID);
    }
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
    base::Error refused;
    if (grant_.MaxStreams == 0 || pending_.size() >= grant_.MaxStreams) {
      refused = streamLimitError(grant_);
    } else if (base::Error err = ledger_->StartStream(id, base::Clock::now())) {
      refused = startRefusal(err);
    }
    if (refused) {
      base::Wipe(id);
      conn->Close().IgnoreError();
      reportRefusal(refused);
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
    auto o = std::make_shared<Opening>();
    o->key = key;
    o->ctx = stream_ctx;
    o->conn = std::move(conn);
    o->open = p.open;
    o->response = p.response;
    running_.Add();
    if (handle_ == nullptr) {
      failOpening(o, base::ErrEventLoopFailed);
      return false;
    }
    runStep([this, o] { openLane(o); });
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

  void failOpening(const std::shared_ptr<Opening>& o, base::Error err) {
    ledger_->EndStream(o->open.StreamID);
    if (o->lane) o->lane->CloseWithReason(ErrLaneClosed).IgnoreError();
    resetConnection(*o->conn);
    setupFailed(o->key, std::move(err));
  }

  // On the step thread: the lane's open and the record's send wait inside
  // the peer and the control channel.
  void openLane(const std::shared_ptr<Opening>& o) {
    auto lane = peer_.OpenStreamChannel(o->ctx, o->open.StreamID);
    if (!lane.ok()) return failOpening(o, lane.error());
    o->lane = std::move(*lane);
    base::Error err = sendStreamControl(*o->ctx, control_, o->open);
    if (err) return failOpening(o, err);
    if (!postToLoop([this, o] { awaitAnswer(o); })) failOpening(o, base::ErrEventLoopFailed);
  }

  // On the loop thread: the peer's answer, the stream's end or the time
  // limit, whichever comes first.
  void awaitAnswer(const std::shared_ptr<Opening>& o) {
    o->waiting = true;
    std::weak_ptr<Opening> weak = o;
    std::shared_ptr<LoopHandle> handle = handle_;
    auto check = [this, weak] {
      if (auto held = weak.lock()) checkAnswer(held, false);
    };
    o->response->SetReadyHook([handle, check] { handle->Post(check); });
    o->cancel_id = o->ctx->OnCancel([handle, check] { handle->Post(check); });
    o->timer = bridges_.After(base::Clock::now() + settings_.pending_timeout, [this, o] {
      o->timer = 0;
      checkAnswer(o, true);
    });
    checkAnswer(o, false);
  }

  void checkAnswer(const std::shared_ptr<Opening>& o, bool time_up) {
    if (!o->waiting) return;
    // As a wait with a deadline: an answer that has come first, then the
    // stream's end, then the time.
    std::optional<peerstream::Control> answer = o->response->TryPop();
    base::Error err;
    if (!answer) {
      if (o->ctx->IsDone()) {
        err = o->ctx->Err();
      } else if (time_up) {
        err = ErrStreamOpenTimeout;
      } else {
        return;
      }
    }
    o->waiting = false;
    o->response->SetReadyHook(nullptr);
    if (o->cancel_id != 0) o->ctx->RemoveOnCancel(o->cancel_id);
    if (o->timer != 0) bridges_.CancelTimer(o->timer);
    o->cancel_id = o->timer = 0;
    if (err) return failOpening(o, err);
    if (answer->Kind == peerstream::RejectedKind) {
      return failOpening(o, streamRejectedError(answer->ReasonCode, grant_));
    }
    err = peerstream::ValidateAcceptedMatchesOpen(*answer, o->open);
    if (err) return failOpening(o, err);
    const base::ByteView sid(o->open.StreamID);
    streamcrypto::Binding binding{grant_.Generation, grant_.Feature, grant_.GrantID,
                                  o->open.StreamID};
    auto channel = streamcrypto::Open(o->lane, secret_, binding, streamcrypto::RoleResponder);
    base::Wipe(binding.GrantID);
    base::Wipe(binding.StreamID);
    if (!channel.ok()) return failOpening(o, channel.error());
    std::shared_ptr<EncryptedStream> secure = std::move(*channel);
    auto bridge = NewStreamBridge(std::move(o->conn), secure, ledger_, sid,
                                  bridgeIdle(grant_.Feature, settings_.idle));
    if (!bridge.ok()) {
      secure->Close().IgnoreError();
      ledger_->EndStream(sid);
      o->lane->CloseWithReason(ErrLaneClosed).IgnoreError();
      setupFailed(o->key, bridge.error());
      return;
    }
    handOver(std::move(*bridge), o->lane, o->ctx, o->key);
  }

  void shutdown(uint32_t reason) override {
    ledger_->Revoke(reason);
    for (auto& [key, p] : pending_) p.cancel();
  }

  void joinWorkers() override {
    accept_->Join();
    for (auto& [key, p] : pending_) {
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
  // The lane's close goes after the frames sent before it, so nothing waits
  // for those here. Only the peer's terminal record can follow its
  // half-close, which this side has applied: any frame on the lane, or its
  // end, means it is done.
  if (peer_finished) return;
  base::WaitAny({&lane.Incoming(), &ctx.Done()}, deadline);
}

namespace {

// The session context's deadline is the grant's expiry: a loop that ends
// with the bare deadline error ended because the tunnel's time ran out.
base::Error nameExpiry(const base::Error& result) {
  if (result.SameAs(base::ErrDeadlineExceeded)) {
    return base::WithDetail(result, expiredDetail);
  }
  return result;
}

}  // namespace

std::chrono::nanoseconds bridgeIdle(uint32_t feature, std::chrono::nanoseconds idle) {
  return feature == featurecap::SSHForward ? noIdleTimeout : idle;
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
  return nameExpiry(loop.Run());
}

base::Error runJoinerStreams(const base::ContextPtr& ctx, TCPListener& listener, PeerLink& peer,
                             SecureControl& control, base::ByteView secret,
                             const featurecap::Grant& grant,
                             const std::shared_ptr<GrantLedger>& ledger,
                             const LoopSettings& settings) {
  if (ctx == nullptr || ledger == nullptr) return ErrContextInvalid;
  JoinerLoop loop(ctx, listener, peer, control, secret, grant, ledger, settings);
  return nameExpiry(loop.Run());
}

}  // namespace kestry::tunnel
