// Creation, options, state, failure and teardown of a Peer.
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::webrtcpeer {

// These texts are the "kind" values that StateToJSON writes out. The switch has no default, so a
// compiler can warn when a new StateKind is added without a case here.
std::string_view StateKindName(StateKind kind) {
  switch (kind) {
    case StateKind::kNew:
      return "new";
    case StateKind::kNegotiating:
      return "negotiating";
    case StateKind::kICERestarting:
      return "ice-restarting";
    case StateKind::kChannelOpen:
      return "channel-open";
    case StateKind::kValidating:
      return "validating";
    case StateKind::kDirect:
      return "direct";
    case StateKind::kDirectnessUnverified:
      return "directness-unverified";
    case StateKind::kFailed:
      return "failed";
    case StateKind::kClosed:
      return "closed";
  }
  // Reached when the value matches no enumerator, for example an integer cast to StateKind; the
  // result is then an empty text.
  return "";
}

// Kind and generation are written even when zero, while an empty text field is left out. A fresh
// peer therefore gives {"kind":"new","generation":0}, with the keys in the order they are added.
base::json::Value StateToJSON(const State& state) {
  base::json::Value v = base::json::Value::Object();
  v.Add("kind", StateKindName(state.Kind));
  v.Add("generation", static_cast<uint64_t>(state.Generation));
  if (!state.Reason.empty()) v.Add("reason", state.Reason);
  if (!state.LocalCandidateType.empty()) v.Add("localCandidateType", state.LocalCandidateType);
  if (!state.RemoteCandidateType.empty()) v.Add("remoteCandidateType", state.RemoteCandidateType);
  if (!state.ConnectionPath.empty()) v.Add("connectionPath", state.ConnectionPath);
  return v;
}

// The first three defaults are also the upper bounds that ResolveStreamChannelOptions enforces, so
// a caller can lower them but not raise them. The high mark differs: its default lies below
// StreamMaxBufferedBytesProfile.
StreamChannelOptions DefaultStreamChannelOptions() {
  return StreamChannelOptions{StreamMaxActiveProfile, StreamMaxIncomingFramesProfile,
                              StreamMaxFrameBytesProfile, StreamDefaultHighWaterBytes,
                              StreamDefaultLowWaterBytes};
}

// An absent option stays absent, which means stream channels are off. In a present one a zero
// field takes its default, and the fields are then checked in order, so the first bad one picks
// the error. A negative count is not zero, so it reaches the range check and is refused.
base::Result<std::optional<StreamChannelOptions>> ResolveStreamChannelOptions(
    const std::optional<StreamChannelOptions>& options) {
  if (!options) return std::optional<StreamChannelOptions>();
  StreamChannelOptions o = *options;
  const StreamChannelOptions d = DefaultStreamChannelOptions();
  if (o.MaxActive == 0) o.MaxActive = d.MaxActive;
  if (o.MaxIncomingFrames == 0) o.MaxIncomingFrames = d.MaxIncomingFrames;
  if (o.MaxFrameBytes == 0) o.MaxFrameBytes = d.MaxFrameBytes;
  if (o.HighWaterBytes == 0) o.HighWaterBytes = d.HighWaterBytes;
  if (o.LowWaterBytes == 0) o.LowWaterBytes = d.LowWaterBytes;
  if (o.MaxActive < 1 || o.MaxActive > StreamMaxActiveProfile) {
    return ErrStreamOptionsActiveLimitInvalid;
  }
  if (o.MaxIncomingFrames < 1 || o.MaxIncomingFrames > StreamMaxIncomingFramesProfile) {
    return ErrStreamOptionsIncomingQueueInvalid;
  }
  if (o.MaxFrameBytes < 1 || o.MaxFrameBytes > StreamMaxFrameBytesProfile) {
    return ErrStreamOptionsFrameSizeInvalid;
  }
  // The cast relies on the range check just above: a negative frame size would turn into a huge
  // unsigned number. The high mark is then checked to be at least one frame, which keeps the later
  // subtraction from wrapping below zero.
  const uint64_t frame = static_cast<uint64_t>(o.MaxFrameBytes);
  if (o.HighWaterBytes < frame || o.HighWaterBytes > StreamMaxBufferedBytesProfile) {
    return ErrStreamOptionsHighWaterInvalid;
  }
  if (o.LowWaterBytes < 1 || o.LowWaterBytes > o.HighWaterBytes) {
    return ErrStreamOptionsLowWaterInvalid;
  }
  // A sender waits only while buffered + frame > high, and is woken only by
  // the buffered amount falling to the low mark. Unless a whole frame fits
  // above the low mark, a sender that finds the amount already at or below
  // it would wait for an event that never comes.
  if (o.HighWaterBytes - frame < o.LowWaterBytes) return ErrStreamOptionsLowWaterInvalid;
  return std::optional<StreamChannelOptions>(o);
}

// Absent options and zero fields both take the defaults before anything is compared. A caller who
// sets just a high mark below the default low mark is therefore refused with the low-mark error.
// The frame size is a constant here, so the high mark must hold one frame of MaxFrameBytes.
base::Result<ControlChannelOptions> ResolveControlChannelOptions(
    const std::optional<ControlChannelOptions>& options) {
  ControlChannelOptions o = options.value_or(ControlChannelOptions{});
  if (o.HighWaterBytes == 0) o.HighWaterBytes = HighWaterBytes;
  if (o.LowWaterBytes == 0) o.LowWaterBytes = LowWaterBytes;
  if (o.HighWaterBytes < MaxFrameBytes || o.HighWaterBytes > ControlMaxBufferedBytesProfile) {
    return ErrControlHighWaterInvalid;
  }
  if (o.LowWaterBytes > o.HighWaterBytes) return ErrControlLowWaterInvalid;
  return o;
}

// Takes options that New has already resolved and does not range-check them again. pc_ is still
// null when this returns; New sets it before registering the callbacks.
Peer::Peer(PrivateTag, std::string role, SendSignal sink, const Options& options,
           std::optional<StreamChannelOptions> streams, ControlChannelOptions control)
    : role_(std::move(role)),
      send_signal_(std::move(sink)),
      disable_trickle_ice_(options.DisableTrickleICE),
      datagram_enabled_(options.DatagramChannels),
      v2_enabled_(options.PeerSessionV2),
      timings_(options.Timings),
      control_high_water_(control.HighWaterBytes),
      control_low_water_(control.LowWaterBytes),
      stream_config_(std::move(streams)) {
  // The queue exists only when streams are on, so other code has to test the pointer. Its capacity
  // equals the limit on active streams, and the cast holds because that limit was checked to be at
  // least 1.
  if (stream_config_) {
    incoming_streams_ = std::make_unique<base::Queue<std::shared_ptr<StreamChannel>>>(
        static_cast<size_t>(stream_config_->MaxActive));
  }
  if (datagram_enabled_) {
    incoming_datagrams_ =
        std::make_unique<base::Queue<std::shared_ptr<DatagramChannel>>>(DatagramIncomingCapacity);
  }
}

// Close runs its work once, so this does nothing more after an explicit Close. Without it, the
// connection's callbacks could still use `this` after the members are gone.
Peer::~Peer() { Close().IgnoreError(); }

// Options are checked before any connection is created, in a fixed order that decides the error
// when several are wrong. After that come the connection, the "new" state, the callbacks and, for
// the initiator, the control channel.
base::Result<std::shared_ptr<Peer>> New(std::string_view role, SendSignal sink, Options options) {
  if (options.DatagramChannels && !options.PeerSessionV2) return ErrDatagramV2OptInRequired;
  if (role != RoleInitiator && role != RoleJoiner) return ErrRoleInvalid;
  if (!sink) return ErrSignalSenderInvalid;
  KESTRY_ASSIGN_OR_RETURN(auto streams, ResolveStreamChannelOptions(options.StreamChannels));
  KESTRY_ASSIGN_OR_RETURN(auto control, ResolveControlChannelOptions(options.ControlChannel));
  // The timeouts are applied to the settings of an Api built further down, so they cannot be
  // combined with an Api the caller brings. Zero is refused here and does not stand for a default,
  // unlike in the water marks.
  if (options.ICETimeouts) {
    if (options.API) return ErrICETimeoutAPIConflict;
    const ICETimeoutOptions& t = *options.ICETimeouts;
    if (t.Disconnected <= 0ms || t.Failed <= 0ms || t.KeepAlive <= 0ms) {
      return ErrICETimeoutInvalid;
    }
  }

  // An engaged but empty list means no servers at all; the environment's list is used only when
  // the option is absent.
  std::vector<std::string> urls =
      options.ICEServers ? *options.ICEServers : rtc::Environment().ice_servers;
  rtc::Configuration config = rtc::ConfigurationFromUrls(urls);
  config.ice_transport_policy = rtc::IceTransportPolicy::kAll;
  config.bundle_policy = rtc::BundlePolicy::kMaxBundle;
  // Stream channels between two peers that both say so run on credit.
  if (options.StreamChannels) config.media_attributes.emplace_back(StreamCreditAttribute);

  base::Result<std::shared_ptr<rtc::PeerConnection>> pc = base::Error();
  // A supplied factory takes precedence: neither the API option nor the timeouts are used in this
  // branch.
  if (options.NewPeerConnection) {
    pc = options.NewPeerConnection(config);
  } else {
    std::shared_ptr<rtc::Api> api = options.API;
    if (!api) {
      api = rtc::Api::Default();
      if (options.ICETimeouts) {
        // This is a copy, so the shared default Api keeps its own timeouts and other peers are not
        // affected.
        rtc::ApiSettings settings = api->settings();
        settings.ice_timeouts.disconnected = options.ICETimeouts->Disconnected;
        settings.ice_timeouts.failed = options.ICETimeouts->Failed;
        settings.ice_timeouts.keepalive = options.ICETimeouts->KeepAlive;
        api = std::make_shared<rtc::Api>(std::move(settings));
      }
    }
    auto made = api->NewPeerConnection(config);
    if (made.ok()) {
      pc = std::shared_ptr<rtc::PeerConnection>(std::move(*made));
    } else {
      pc = made.error();
    }
  }
  if (!pc.ok()) return base::Wrap(ErrPeerCreateFailed, pc.error());
  // A factory can report success and still hand back a null pointer. Caught here, it does not
  // reach RegisterCallbacks, which uses pc_ without a test.
  if (!*pc) return base::WithDetail(ErrPeerCreateFailed, "no peer connection");

  auto peer = std::make_shared<Peer>(Peer::PrivateTag{}, std::string(role), std::move(sink),
                                     options, std::move(streams), control);
  peer->pc_ = std::move(*pc);
  {
    // "new" is the first state a reader sees, before any channel event.
    base::MutexLock lock(peer->mu_);
    peer->PublishLocked(Peer::MakeState(StateKind::kNew, 0));
  }
  // Registered after "new" is published, so that "new" cannot overwrite a state set by an event,
  // and before the control channel is created, so that the channel's first events find a listener.
  peer->RegisterCallbacks();

  // Only the initiator creates the control channel; a joiner receives it through OnDataChannel.
  if (role == RoleInitiator) {
    rtc::DataChannelInit init;
    init.ordered = true;
    auto ch = peer->pc_->CreateDataChannel(std::string(ControlChannelLabel), init);
    if (!ch.ok()) {
      base::Error cause = ch.error();
      // Nothing else was handed out yet: tear the half-made peer down quietly.
      peer->Close().IgnoreError();
      return base::Wrap(ErrControlChannelCreateFailed, cause);
    }
    peer->AttachChannel(std::move(*ch));
  }
  return peer;
}

void Peer::RegisterCallbacks() {
  // The callbacks use `this` directly: Close closes the connection, which
  // joins every callback thread of the stack before the peer can go away.
  pc_->OnSelectedCandidatePairChange(
      [this](const rtc::CandidatePair& pair) { OnSelectedCandidatePairChange(pair); });
  pc_->OnLocalCandidate([this](const rtc::IceCandidateInit& c) { OnICECandidate(c); });
  pc_->OnConnectionStateChange([this](rtc::PeerConnectionState s) {
    switch (s) {
      case rtc::PeerConnectionState::kConnected:
        // A "connected" that arrives after the control channel opened and
        // the path was validated changes nothing about the path: running
        // again would only drop "direct" for a moment and refuse the sends
        // and streams of that moment.
        if (!StillValidated()) StartValidation();
        break;
      case rtc::PeerConnectionState::kFailed:
        Fail(ErrPeerConnectionFailed);
        break;
      // CloseOnce publishes kClosed before it closes the connection, so the event caused by our
      // own Close is not taken for a failure. The lock is released before Fail, which takes mu_
      // itself.
      case rtc::PeerConnectionState::kClosed: {
        bool closed;
        {
          base::MutexLock lock(mu_);
          closed = state_.Kind == StateKind::kClosed;
        }
        if (!closed) Fail(ErrPeerConnectionClosed);
        break;
      }
      default:
        break;
    }
  });
  pc_->OnIceConnectionStateChange([this](rtc::IceConnectionState s) {
    if (s == rtc::IceConnectionState::kFailed) Fail(ErrICEConnectionFailed);
  });
  pc_->OnDataChannel(
      [this](std::shared_ptr<rtc::DataChannel> ch) { HandleIncomingDataChannel(std::move(ch)); });
}

// The candidate types and the path stay empty, so a state made here carries none of them over from
// the previous one.
webrtcpeer::State Peer::MakeState(StateKind kind, uint32_t generation, std::string reason) {
  webrtcpeer::State s;
  s.Kind = kind;
  s.Generation = generation;
  s.Reason = std::move(reason);
  return s;
}

// The caller holds mu_. kDirectnessUnverified is not final: a pair selected later can still bring
// the peer to "direct".
bool Peer::FinalLocked() const {
  return state_.Kind == StateKind::kClosed || state_.Kind == StateKind::kFailed;
}

// The caller holds mu_. state_ is what readers rely on; the queue entry serves to wake them.
void Peer::PublishLocked(webrtcpeer::State s) {
  state_ = s;
  // Readers re-read the current state after every update, so a full queue
  // loses nothing that matters.
  state_updates_.TryPush(std::move(s)).IgnoreError();
}

// Both Fail and CloseOnce come through here, and a peer may fail first and be closed later.
void Peer::SignalDone() {
  std::call_once(done_once_, [this] { done_.Set(); });
}

webrtcpeer::State Peer::State() const {
  base::MutexLock lock(mu_);
  return state_;
}

base::Error Peer::Failure() const {
  base::MutexLock lock(mu_);
  return failure_;
}

uint32_t Peer::RestartAttempts() const {
  base::MutexLock lock(mu_);
  return restart_count_;
}

bool Peer::StateIsDirect() const {
  base::MutexLock lock(mu_);
  return state_.Kind == StateKind::kDirect;
}

// Publishes the reason before setting done, so a waiter woken by done finds the failed state. The
// connection is left open: this can run on a callback thread, and closing the connection joins
// those threads, so it would wait for itself.
void Peer::Fail(const base::Error& reason) {
  {
    base::MutexLock lock(mu_);
    if (FinalLocked()) return;  // the first failure wins
    failure_ = reason;
    validation_serial_++;
    PublishLocked(MakeState(StateKind::kFailed, generation_, reason.text()));
  }
  SignalDone();
  CloseAllStreams(reason);
  CloseIncomingFrames();
}

// The streams are copied under mu_ and closed after it is released. The copies keep them alive
// meanwhile, and the table itself is not cleared here.
void Peer::CloseAllStreams(const base::Error& reason) {
  CloseAllDatagrams().IgnoreError();  // kept in datagram_cleanup_err_
  std::vector<std::shared_ptr<StreamChannel>> streams;
  {
    base::MutexLock lock(mu_);
    for (auto& [label, s] : streams_) streams.push_back(s);
  }
  for (auto& s : streams) s->CloseWithReason(reason).IgnoreError();
}

// Returns on "direct" of at least min_generation, on a failed, closed or unverified state, on
// done, or when the context ends. With min_generation 1, a peer still direct at generation 0 keeps
// the caller waiting.
std::pair<webrtcpeer::State, base::Error> Peer::WaitDirect(const base::Context& ctx,
                                                           uint32_t min_generation) {
  for (;;) {
    webrtcpeer::State s = State();
    if (s.Kind == StateKind::kDirect && s.Generation >= min_generation) return {s, base::Error()};
    if (s.Kind == StateKind::kFailed || s.Kind == StateKind::kClosed ||
        s.Kind == StateKind::kDirectnessUnverified) {
      return {s, base::WithDetail(ErrNotDirect, s.Reason)};
    }
    int i = base::WaitAny({&state_updates_, &done_, &ctx.Done()});
    if (i == 0) {
      // Every update leads back to reading the current state: a "direct"
      // that is still queued after the peer moved on (a new validation, a
      // failure) is not reported as if it held now.
      state_updates_.TryPop();
      continue;
    }
    // A final state published together with `done` reads better than the
    // bare close code: look once more before giving up.
    webrtcpeer::State now = State();
    if (i == 1) {
      if (now.Kind == StateKind::kFailed || now.Kind == StateKind::kClosed) {
        return {now, base::WithDetail(ErrNotDirect, now.Reason)};
      }
      // CloseOnce sets done before it publishes kClosed, so a waiter can wake while the state
      // still reads, say, "direct".
      return {now, ErrClosed};
    }
    return {now, ctx.Err()};
  }
}

// A second caller that arrives during the first close waits for it to finish, and both get the
// same stored error.
base::Error Peer::Close() {
  std::call_once(close_once_, [this] { close_err_ = CloseOnce(); });
  return close_err_;
}

// Sets done first, so that waits on it can end even while signal_mu_ is still held elsewhere. Then
// it empties the tables under the locks, closes the channels, joins the workers and closes the
// connection last.
base::Error Peer::CloseOnce() {
  SignalDone();

  std::shared_ptr<rtc::DataChannel> control;
  std::vector<std::shared_ptr<StreamChannel>> streams;
  std::shared_ptr<V2Control> v2;
  {
    // signal_mu_ is taken before mu_; code that needs both must keep this order or risk a
    // deadlock. It also makes Close wait for a signal sink that is still running.
    base::MutexLock signal_lock(signal_mu_);
    base::MutexLock lock(mu_);
    validation_serial_++;
    control = std::move(channel_);
    channel_.reset();
    for (auto& [label, s] : streams_) streams.push_back(s);
    streams_.clear();
    v2 = v2_control_;
    pending_streams_.clear();
    stream_frame_limits_.clear();
    streams_closed_ = true;
    PublishLocked(MakeState(StateKind::kClosed, generation_));
  }

  for (auto& s : streams) s->CloseWithReason(ErrClosed).IgnoreError();
  if (incoming_streams_) incoming_streams_->Close();

  if (control) control->Close();
  base::Error v2_err;
  if (v2) v2_err = v2->Close();
  CloseAllDatagrams().IgnoreError();

  base::Error datagram_err;
  {
    base::MutexLock lock(mu_);
    datagram_err = datagram_cleanup_err_;
    // A closed queue still hands out what it holds, so the lanes nobody took are removed before
    // the close.
    if (incoming_datagrams_) {
      while (incoming_datagrams_->TryPop()) {
      }
      incoming_datagrams_->Close();
    }
  }

  JoinValidations();
  JoinCandidateWorker();
  base::Error pc_err;
  // Runs with neither lock held: closing joins the callback threads, and a callback may be waiting
  // for mu_.
  if (pc_) pc_err = pc_->Close();

  // Stream close errors are ignored above; the result joins those of the v2 control, the datagram
  // lanes and the connection.
  base::Error result = base::Join(v2_err, datagram_err, pc_err);

  CloseIncomingFrames();
  return result;
}

}  // namespace kestry::webrtcpeer
