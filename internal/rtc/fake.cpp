/*
 * Plays a peer connection and its data channels in memory, without a network. Calls change state
 * under the object's mutex at once, while callbacks are posted to its event queue, which runs them
 * in order on one thread. An event looks up its callback under the mutex and calls it after
 * letting go, so the callback may call back into the object. Two linked connections open channels
 * in pairs, and a Send on one end is injected as a message at the other. Tests drive the rest by
 * hand: states, candidates, errors and one-time failures.
 */
#include "internal/rtc/fake.h"

#include "internal/rtc/sdp.h"

namespace kestry::rtc {
namespace {

// Holds two mutexes for its scope, taken together without a deadlock
// whatever order other holders take them in.
class SCOPED_CAPABILITY BothLocked {
 public:
  // The two must be different mutexes, since the scoped_lock would otherwise take the same one
  // twice. Linking a connection to itself would do that.
  BothLocked(base::Mutex& a, base::Mutex& b) ACQUIRE(a, b) : lock_(a, b) {}
  // The member's destructor does the unlocking; this one is written out to carry the RELEASE
  // annotation.
  ~BothLocked() RELEASE() {}
  BothLocked(const BothLocked&) = delete;
  BothLocked& operator=(const BothLocked&) = delete;

 private:
  std::scoped_lock<base::Mutex, base::Mutex> lock_;
};

}  // namespace

// The thread runs tasks one at a time, in the order they were posted. A stop does not cut the
// queue short: with three tasks waiting when Stop is called, all three run before the loop ends.
FakeExecutor::FakeExecutor() {
  thread_ = std::thread([this] {
    for (;;) {
      // Declared inside the loop, so a task and what it captured are destroyed before the next
      // wait.
      std::function<void()> fn;
      {
        base::MutexLock lock(mu_);
        while (!stop_ && q_.empty()) lock.Wait(cv_);
        // The wait ends on a stop or on work, so an empty queue here means a stop with nothing
        // left to run.
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // Runs without the mutex, so a task may itself call Post or Stop.
      fn();
    }
  });
}

FakeExecutor::~FakeExecutor() { Stop(); }

// Work posted after Stop is dropped without a word to the caller.
void FakeExecutor::Post(std::function<void()> fn) {
  {
    base::MutexLock lock(mu_);
    if (stop_) return;
    q_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

// May be called again. From another thread it returns once the queued tasks have run, so the
// caller must not hold a mutex that those tasks need.
void FakeExecutor::Stop() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  // A thread cannot join itself, so a Stop from within a task only sets the flag; a later call
  // from another thread does the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// ---------------------------------------------------------------- channel

FakeDataChannel::FakeDataChannel(std::string label, DataChannelInit init)
    : label_(std::move(label)), init_(std::move(init)) {}

FakeDataChannel::~FakeDataChannel() { Shutdown(); }

// Stops the queue first, so events already posted still find their callbacks; only then are the
// callbacks taken away.
void FakeDataChannel::Shutdown() {
  events_.Stop();
  std::function<void()> a, b, c;
  std::function<void(base::ByteView, bool)> d;
  std::function<void(base::Error)> e;
  // Locked after the locals are declared, so it is released before they are destroyed. What the
  // callbacks captured is thus freed without the mutex held.
  base::MutexLock lock(mu_);
  a.swap(on_open_);
  b.swap(on_close_);
  c.swap(on_low_);
  d.swap(on_message_);
  e.swap(on_error_);
}

DataChannelState FakeDataChannel::ready_state() const {
  base::MutexLock lock(mu_);
  return state_;
}
uint64_t FakeDataChannel::buffered_amount() const {
  base::MutexLock lock(mu_);
  return buffered_;
}
uint64_t FakeDataChannel::buffered_amount_low_threshold() const {
  base::MutexLock lock(mu_);
  return threshold_;
}
void FakeDataChannel::SetBufferedAmountLowThreshold(uint64_t threshold) {
  base::MutexLock lock(mu_);
  threshold_ = threshold;
}

// An injected error wins over the other checks. A message of 262144 bytes passes and one of 262145
// is refused. Without a linked peer the send still succeeds and is recorded for TakeSent.
base::Error FakeDataChannel::Send(base::ByteView data, bool binary) {
  std::shared_ptr<FakeDataChannel> peer;
  {
    base::MutexLock lock(mu_);
    if (send_error_) return send_error_;
    if (state_ != DataChannelState::kOpen) return ErrChannelNotOpen;
    if (data.size() > 262144) return ErrMessageTooLarge;
    sent_.push_back(Sent{base::Bytes(data.begin(), data.end()), binary});
    // Nothing here drains the amount by itself; it stays until SetBufferedAmount sets it.
    if (accumulate_) buffered_ += data.size();
    peer = peer_.lock();
  }
  if (peer) peer->InjectMessage(base::Bytes(data.begin(), data.end()), binary);
  return base::Error();
}

void FakeDataChannel::Close() {
  std::shared_ptr<FakeDataChannel> peer;
  std::vector<std::pair<base::Bytes, bool>> dropped;
  {
    // The flag and the discarding come before the check for a closed channel, so they also take
    // effect when the other end has closed first.
    base::MutexLock lock(mu_);
    close_called_ = true;
    // Refused before anyone read it: what it holds or still gets is
    // dropped, as the real engine drops it.
    if (!on_message_) {
      discard_ = true;
      dropped.swap(held_);
    }
    if (state_ == DataChannelState::kClosed) return;
    peer = peer_.lock();
  }
  SetRemoteClosed();
  if (peer) peer->SetRemoteClosed();
}

void FakeDataChannel::OnOpen(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  on_open_ = fn;
  // If the open event has not run yet, it will pick up the callback just stored. Posting here as
  // well would then call it twice, hence the test of open_delivered_.
  if (fn && state_ == DataChannelState::kOpen && open_delivered_) events_.Post(std::move(fn));
}
void FakeDataChannel::OnMessage(std::function<void(base::ByteView, bool)> fn) {
  base::MutexLock lock(mu_);
  on_message_ = std::move(fn);
  // Messages that came before any callback are held, as the real engine
  // holds them, and delivered in order once there is one.
  if (on_message_ && !held_.empty()) events_.Post([this] { deliverHeld(); });
}

// Runs on the event queue only, which keeps messages in order. The swap empties held_ in one step,
// so a second queued run finds nothing and no message is delivered twice.
void FakeDataChannel::deliverHeld() {
  std::function<void(base::ByteView, bool)> fn;
  std::vector<std::pair<base::Bytes, bool>> ready;
  {
    base::MutexLock lock(mu_);
    fn = on_message_;
    if (!fn) return;
    ready.swap(held_);
  }
  for (auto& [data, binary] : ready) fn(base::ByteView(data), binary);
}
void FakeDataChannel::OnError(std::function<void(base::Error)> fn) {
  base::MutexLock lock(mu_);
  on_error_ = std::move(fn);
}
void FakeDataChannel::OnClose(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  on_close_ = std::move(fn);
}
void FakeDataChannel::OnBufferedAmountLow(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  on_low_ = std::move(fn);
}

// The state changes at once and the callback follows later, so a Send can succeed before the open
// callback has run. Does nothing unless the channel is still connecting.
void FakeDataChannel::SetOpen() {
  {
    base::MutexLock lock(mu_);
    if (state_ != DataChannelState::kConnecting) return;
    state_ = DataChannelState::kOpen;
  }
  events_.Post([this] {
    std::function<void()> fn;
    {
      base::MutexLock lock(mu_);
      // Set under the same lock that reads the callback: an OnOpen call comes either before, and
      // is served here, or after, and posts its own.
      open_delivered_ = true;
      fn = on_open_;
    }
    if (fn) fn();
  });
}

// Close uses this for both ends. Only the first call posts the close event, so two ends closing
// each other do not report it twice.
void FakeDataChannel::SetRemoteClosed() {
  {
    base::MutexLock lock(mu_);
    if (state_ == DataChannelState::kClosed) return;
    state_ = DataChannelState::kClosed;
  }
  events_.Post([this] {
    std::function<void()> fn;
    {
      base::MutexLock lock(mu_);
      fn = on_close_;
    }
    if (fn) fn();
  });
}

// Leaves the channel's state as it is. The error is lost if no callback is set by the time the
// event runs.
void FakeDataChannel::InjectError(base::Error err) {
  events_.Post([this, err] {
    std::function<void(base::Error)> fn;
    {
      base::MutexLock lock(mu_);
      fn = on_error_;
    }
    if (fn) fn(err);
  });
}

// Each message passes through held_, so it cannot overtake earlier ones still waiting for a
// callback. The discard flag is read when the event runs, so messages queued before a refusing
// Close are dropped too.
void FakeDataChannel::InjectMessage(base::Bytes data, bool binary) {
  events_.Post([this, data = std::move(data), binary]() mutable {
    {
      base::MutexLock lock(mu_);
      if (discard_) return;
      held_.emplace_back(std::move(data), binary);
    }
    deliverHeld();
  });
}

void FakeDataChannel::SetBufferedAmount(uint64_t amount) {
  std::function<void()> low;
  {
    base::MutexLock lock(mu_);
    // Fires on the way down across the threshold only. With a threshold of 100, going from 150 to
    // 100 fires, and going on from 100 to 50 does not.
    if (buffered_ > threshold_ && amount <= threshold_) low = on_low_;
    buffered_ = amount;
  }
  if (low) events_.Post(std::move(low));
}

void FakeDataChannel::FailSends(base::Error err) {
  base::MutexLock lock(mu_);
  send_error_ = std::move(err);
}

void FakeDataChannel::AccumulateBuffered(bool on) {
  base::MutexLock lock(mu_);
  accumulate_ = on;
}

std::vector<FakeDataChannel::Sent> FakeDataChannel::TakeSent() {
  base::MutexLock lock(mu_);
  // Moving the vector out leaves it empty, so the next call returns just what was sent in between.
  return std::move(sent_);
}

bool FakeDataChannel::close_called() const {
  base::MutexLock lock(mu_);
  return close_called_;
}

// ---------------------------------------------------------------- connection

FakePeerConnection::FakePeerConnection() = default;

FakePeerConnection::~FakePeerConnection() { Close().IgnoreError(); }

// The links are plain pointers that own nothing; Close, which the destructor also calls, clears
// them on both sides.
void FakePeerConnection::Link(FakePeerConnection& a, FakePeerConnection& b) {
  BothLocked lock(a.mu_, b.mu_);
  a.peer_ = &b;
  b.peer_ = &a;
}

CandidatePair FakePeerConnection::HostPair() {
  IceCandidate l{"1", 2130706431, "127.0.0.1", 40000, "udp", "host", 1, "", 0, ""};
  IceCandidate r{"2", 2130706431, "127.0.0.1", 40001, "udp", "host", 1, "", 0, ""};
  return {l, r};
}

// Only the remote half is a relay; the local half stays the one from HostPair.
CandidatePair FakePeerConnection::RelayPair() {
  CandidatePair p = HostPair();
  p.remote = IceCandidate{"3",     16777215, "203.0.113.9",  3478,  "udp",
                          "relay", 1,        "198.51.100.4", 50000, ""};
  return p;
}

// Hands out a failure set by FailNext once and forgets it, so the next call of that operation goes
// through. The caller must hold the mutex.
base::Error FakePeerConnection::TakeFailure(Op op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return base::Error();
  base::Error err = it->second;
  failures_.erase(it);
  return err;
}

// A restart changes the ufrag, to "fake1" the first time and "fake2" the second, while the
// password stays the same. Making an offer does not touch the signaling state.
base::Result<SessionDescription> FakePeerConnection::CreateOffer(bool ice_restart) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  if (auto err = TakeFailure(Op::kCreateOffer)) return err;
  if (ice_restart) {
    restarts_++;
    ufrag_ = "fake" + std::to_string(restarts_);
  }
  sdp::Description d;
  d.ice_ufrag = ufrag_;
  d.ice_pwd = "fakefakefakefakefakefake";
  d.candidates = local_candidates_;
  d.end_of_candidates = gathering_ == IceGatheringState::kComplete;
  return SessionDescription{SdpType::kOffer, sdp::Write(d, 1, 1)};
}

base::Result<SessionDescription> FakePeerConnection::CreateAnswer() {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  // Taken before the state check, so a pending failure is used up even when there is no remote
  // offer to answer.
  if (auto err = TakeFailure(Op::kCreateAnswer)) return err;
  if (signaling_ != SignalingState::kHaveRemoteOffer) return ErrInvalidState;
  sdp::Description d;
  d.ice_ufrag = ufrag_;
  d.ice_pwd = "fakefakefakefakefakefake";
  d.setup = sdp::Setup::kActive;
  d.candidates = local_candidates_;
  d.end_of_candidates = gathering_ == IceGatheringState::kComplete;
  return SessionDescription{SdpType::kAnswer, sdp::Write(d, 1, 1)};
}

base::Error FakePeerConnection::SetLocalDescription(const SessionDescription& desc) {
  bool gather = false;
  std::string ufrag;
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrClosed;
    if (auto err = TakeFailure(Op::kSetLocal)) return err;
    local_ = desc;
    signaling_ =
        desc.type == SdpType::kOffer ? SignalingState::kHaveLocalOffer : SignalingState::kStable;
    // Gathering that is complete stays so, even over an ICE restart, so later calls emit no
    // further candidate.
    gather = auto_gather_ && gathering_ != IceGatheringState::kComplete;
    ufrag = ufrag_;
  }
  // Done after the mutex is released, because both calls take it themselves.
  if (gather) {
    EmitLocalCandidate({"candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host", "0", 0, ufrag});
    CompleteGathering();
  }
  return base::Error();
}

base::Error FakePeerConnection::SetRemoteDescription(const SessionDescription& desc) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  if (auto err = TakeFailure(Op::kSetRemote)) return err;
  // Parsed before anything is stored, so a bad description leaves the previous one and the
  // signaling state in place.
  auto parsed = sdp::Parse(desc.sdp);
  if (!parsed.ok()) return parsed.error();
  remote_ = desc;
  signaling_ =
      desc.type == SdpType::kOffer ? SignalingState::kHaveRemoteOffer : SignalingState::kStable;
  return base::Error();
}

// Writes the candidates known now into the stored description, so those emitted after
// SetLocalDescription show up too. A description that does not parse is returned as it was set.
std::optional<SessionDescription> FakePeerConnection::LocalDescription() const {
  base::MutexLock lock(mu_);
  if (!local_) return std::nullopt;
  auto d = sdp::Parse(local_->sdp);
  if (!d.ok()) return local_;
  d->candidates = local_candidates_;
  d->end_of_candidates = gathering_ == IceGatheringState::kComplete;
  return SessionDescription{local_->type, sdp::Write(*d, 1, 1)};
}

std::optional<SessionDescription> FakePeerConnection::RemoteDescription() const {
  base::MutexLock lock(mu_);
  return remote_;
}

base::Error FakePeerConnection::AddRemoteCandidate(const IceCandidateInit& candidate) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  if (auto err = TakeFailure(Op::kAddCandidate)) return err;
  // A candidate needs a remote description first. After that it is just recorded, duplicates
  // included.
  if (!remote_) return ErrInvalidState;
  remote_candidates_.push_back(candidate);
  return base::Error();
}

std::shared_ptr<const base::Event> FakePeerConnection::GatheringComplete() {
  base::MutexLock lock(mu_);
  return gathered_;
}

// The caller must hold the mutex. The list keeps the channel alive until Close.
std::shared_ptr<FakeDataChannel> FakePeerConnection::NewChannel(const std::string& label,
                                                                const DataChannelInit& init) {
  auto ch = std::make_shared<FakeDataChannel>(label, init);
  channels_.push_back(ch);
  return ch;
}

base::Result<std::shared_ptr<DataChannel>> FakePeerConnection::CreateDataChannel(
    const std::string& label, const DataChannelInit& init) {
  std::shared_ptr<FakeDataChannel> ch;
  FakePeerConnection* peer = nullptr;
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrClosed;
    if (auto err = TakeFailure(Op::kCreateChannel)) return err;
    if (init.max_retransmits && init.max_packet_lifetime_ms) return ErrChannelOptionsInvalid;
    ch = NewChannel(label, init);
    peer = peer_;
  }
  // The peer is called without this side's mutex, since it takes its own; two sides creating
  // channels at once could otherwise block each other. With no peer linked the channel stays
  // connecting until SetOpen is called on it.
  if (peer) {
    auto other = peer->AnnounceChannel(label, init);
    if (other) {
      // The ends are joined before this side opens, so a Send made once it is open reaches the
      // other end.
      BothLocked lock(ch->mu_, other->mu_);
      ch->peer_ = other;
      other->peer_ = ch;
    }
    ch->SetOpen();
  }
  return std::shared_ptr<DataChannel>(ch);
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::AnnounceChannel(const std::string& label,
                                                                     const DataChannelInit& init) {
  std::shared_ptr<FakeDataChannel> ch;
  {
    base::MutexLock lock(mu_);
    if (closed_) return nullptr;
    ch = NewChannel(label, init);
  }
  ch->SetOpen();
  // The channel and the connection have separate queues, so the channel's open event may run
  // before this callback hands it over. OnOpen still calls a callback set that late.
  events_.Post([this, ch] {
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    {
      base::MutexLock lock(mu_);
      fn = on_channel_;
    }
    if (fn) fn(ch);
  });
  return ch;
}

std::optional<CandidatePair> FakePeerConnection::SelectedCandidatePair() const {
  base::MutexLock lock(mu_);
  return pair_;
}
PeerConnectionState FakePeerConnection::connection_state() const {
  base::MutexLock lock(mu_);
  return conn_;
}
IceConnectionState FakePeerConnection::ice_connection_state() const {
  base::MutexLock lock(mu_);
  return ice_;
}
IceGatheringState FakePeerConnection::ice_gathering_state() const {
  base::MutexLock lock(mu_);
  return gathering_;
}
SignalingState FakePeerConnection::signaling_state() const {
  base::MutexLock lock(mu_);
  return signaling_;
}

void FakePeerConnection::OnLocalCandidate(std::function<void(const IceCandidateInit&)> fn) {
  base::MutexLock lock(mu_);
  on_candidate_ = std::move(fn);
}
void FakePeerConnection::OnGatheringStateChange(std::function<void(IceGatheringState)> fn) {
  base::MutexLock lock(mu_);
  on_gathering_ = std::move(fn);
}
void FakePeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) {
  base::MutexLock lock(mu_);
  on_conn_ = std::move(fn);
}
void FakePeerConnection::OnIceConnectionStateChange(std::function<void(IceConnectionState)> fn) {
  base::MutexLock lock(mu_);
  on_ice_ = std::move(fn);
}
void FakePeerConnection::OnSelectedCandidatePairChange(
    std::function<void(const CandidatePair&)> fn) {
  base::MutexLock lock(mu_);
  on_pair_ = std::move(fn);
}
void FakePeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  base::MutexLock lock(mu_);
  on_channel_ = std::move(fn);
}

// The first call does the work and later ones return its result again. An injected failure changes
// only that result; the teardown still runs in full. The closed states are set without posting
// state events.
base::Error FakePeerConnection::Close() {
  std::vector<std::shared_ptr<FakeDataChannel>> chans;
  {
    base::MutexLock lock(mu_);
    if (closed_) return close_err_;
    closed_ = true;
    close_err_ = TakeFailure(Op::kClose);
    conn_ = PeerConnectionState::kClosed;
    ice_ = IceConnectionState::kClosed;
    signaling_ = SignalingState::kClosed;
    chans = channels_;
  }
  FakePeerConnection* peer = nullptr;
  {
    base::MutexLock lock(mu_);
    peer = peer_;
  }
  if (peer) {
    // The peer may have been linked elsewhere since, so its pointer is cleared only if it still
    // points here.
    BothLocked lock(mu_, peer->mu_);
    if (peer->peer_ == this) peer->peer_ = nullptr;
    peer_ = nullptr;
  }
  // Closes both ends of each channel, so the other side's channels report it while its connection
  // stays open.
  for (auto& ch : chans) {
    std::shared_ptr<FakeDataChannel> other;
    {
      base::MutexLock lock(ch->mu_);
      other = ch->peer_.lock();
    }
    ch->SetRemoteClosed();
    if (other) other->SetRemoteClosed();
  }
  // Called without the mutex: the remaining events need it, and Stop waits for them.
  events_.Stop();
  for (auto& ch : chans) ch->Shutdown();
  base::MutexLock lock(mu_);
  // The local list still holds the channels and outlives the lock, so a channel freed here is
  // destroyed without the mutex held.
  channels_.clear();
  return close_err_;
}

// Setting the current state again posts nothing. Each event carries its own state, so two quick
// changes give two callbacks with the two values.
void FakePeerConnection::SetConnectionState(PeerConnectionState s) {
  {
    base::MutexLock lock(mu_);
    if (closed_ || conn_ == s) return;
    conn_ = s;
  }
  events_.Post([this, s] {
    std::function<void(PeerConnectionState)> fn;
    {
      base::MutexLock lock(mu_);
      fn = on_conn_;
    }
    if (fn) fn(s);
  });
}

// Independent of the connection state: setting one does not move the other.
void FakePeerConnection::SetIceConnectionState(IceConnectionState s) {
  {
    base::MutexLock lock(mu_);
    if (closed_ || ice_ == s) return;
    ice_ = s;
  }
  events_.Post([this, s] {
    std::function<void(IceConnectionState)> fn;
    {
      base::MutexLock lock(mu_);
      fn = on_ice_;
    }
    if (fn) fn(s);
  });
}

void FakePeerConnection::SetSelectedPair(std::optional<CandidatePair> pair) {
  {
    base::MutexLock lock(mu_);
    pair_ = pair;
  }
  // Clearing the pair has no event. Setting one does, even if it equals the pair already selected.
  if (!pair) return;
  events_.Post([this, p = *pair] {
    std::function<void(const CandidatePair&)> fn;
    {
      base::MutexLock lock(mu_);
      fn = on_pair_;
    }
    if (fn) fn(p);
  });
}

void FakePeerConnection::EmitLocalCandidate(const IceCandidateInit& c) {
  {
    base::MutexLock lock(mu_);
    // An empty candidate string still reaches the callback but is kept out of the descriptions.
    if (!c.candidate.empty()) local_candidates_.push_back(c.candidate);
    // This step is visible in the getter only; no gathering event is posted for it.
    if (gathering_ == IceGatheringState::kNew) gathering_ = IceGatheringState::kGathering;
  }
  events_.Post([this, c] {
    std::function<void(const IceCandidateInit&)> fn;
    {
      base::MutexLock lock(mu_);
      fn = on_candidate_;
    }
    if (fn) fn(c);
  });
}

void FakePeerConnection::CompleteGathering() {
  {
    base::MutexLock lock(mu_);
    if (gathering_ == IceGatheringState::kComplete) return;
    gathering_ = IceGatheringState::kComplete;
    // Waiters can wake before the callback below has run. Candidates emitted earlier are already
    // queued, so their callbacks come before the completion.
    gathered_->Set();
  }
  events_.Post([this] {
    std::function<void(IceGatheringState)> fn;
    {
      base::MutexLock lock(mu_);
      fn = on_gathering_;
    }
    if (fn) fn(IceGatheringState::kComplete);
  });
}

void FakePeerConnection::FailNext(Op op, base::Error err) {
  base::MutexLock lock(mu_);
  // One failure is kept per operation, so a second call for the same one replaces the first.
  failures_[op] = std::move(err);
}

void FakePeerConnection::SetAutoGather(bool on) {
  base::MutexLock lock(mu_);
  auto_gather_ = on;
}

std::vector<IceCandidateInit> FakePeerConnection::remote_candidates() const {
  base::MutexLock lock(mu_);
  return remote_candidates_;
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::channels() const {
  base::MutexLock lock(mu_);
  return channels_;
}

// Counts the offers created with a restart, whether or not they were ever applied.
int FakePeerConnection::ice_restarts() const {
  base::MutexLock lock(mu_);
  return restarts_;
}

}  // namespace kestry::rtc
