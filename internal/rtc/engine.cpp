// The engine's peer connection, the thin owner that wires the layers: the
// ICE transport (ice_transport.h) carries datagrams for the DTLS transport
// (dtls_transport.h), whose records carry the SCTP transport
// (sctp_transport.h), over which the channel layer (channel_layer.h) runs
// the data channels and their open handshake. One network thread iterates
// the connection's own GLib main context (net_loop.h) and drives every
// layer; events go up through each layer's `Upper` interface, sends go down
// through its methods. The connection itself keeps the signaling state,
// the descriptions and the states it reports, and hands the application
// its events on the event strand.
//
// Threads and locks: the `PeerConnection` methods run on application
// threads; everything named `Net...`, the layers' `Upper` calls and what
// they post run on the network thread. What is under "network thread only"
// is touched by that thread alone (and by Close after the thread is
// joined). What application threads read (states, descriptions, the
// selected pair, callbacks) is under `mu_`, a leaf lock: callbacks are
// copied under it and run outside it, on the event strand.
//
// Callbacks that can outlive a call: the ICE agent's hold the ICE transport
// weakly (ice_transport.h); the DTLS layer's send, the SCTP transport's
// output, the channel layer and the events on the event strand hold the
// connection weakly. Only work that the posting call waits for
// (`RunOnNet`, Close's own steps) uses `this`.
#include <deque>
#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/thread_annotations.h"
#include "internal/rtc/channel.h"
#include "internal/rtc/channel_layer.h"
#include "internal/rtc/dtls.h"
#include "internal/rtc/dtls_transport.h"
#include "internal/rtc/engine_testing.h"
#include "internal/rtc/ice_transport.h"
#include "internal/rtc/net_loop.h"
#include "internal/rtc/rtc.h"
#include "internal/rtc/sctp_transport.h"
#include "internal/rtc/sdp.h"
#include "internal/rtc/strand.h"

namespace kestry::rtc {
namespace {

using engine::Channel;
using ice::IceCredentials;
using ice::RandomIceCredentials;

constexpr uint64_t kLocalMaxMessageSize = 262144;
constexpr size_t kEarlyDatagrams = 64;

// Connection-level events in order, on a strand of the delivery pool.
class Executor {
 public:
  bool Post(std::function<void()> fn) { return strand_->Post(std::move(fn)); }
  // Runs what is queued, then refuses more.
  void StopAndJoin() { strand_->StopAndDrain(); }

 private:
  const std::shared_ptr<engine::Strand> strand_ = engine::Strand::New();
};

class Conn final : public std::enable_shared_from_this<Conn>,
                   public ice::Transport::Upper,
                   public dtls::Transport::Upper,
                   public engine::ChannelLayer::Upper {
 public:
  Conn(ApiSettings settings, Configuration config)
      : settings_(std::move(settings)), config_(std::move(config)) {}
  ~Conn() override;

  base::Error Init();

  // PeerConnection.
  base::Result<SessionDescription> CreateOffer(bool ice_restart);
  base::Result<SessionDescription> CreateAnswer();
  base::Error SetLocalDescription(const SessionDescription& desc);
  base::Error SetRemoteDescription(const SessionDescription& desc);
  std::optional<SessionDescription> LocalDescription() const;
  std::optional<SessionDescription> RemoteDescription() const;
  base::Error AddRemoteCandidate(const IceCandidateInit& c);
  std::shared_ptr<const base::Event> GatheringComplete();
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label,
                                                               const DataChannelInit& init);
  std::optional<CandidatePair> SelectedCandidatePair() const;
  PeerConnectionState connection_state() const;
  IceConnectionState ice_connection_state() const;
  IceGatheringState ice_gathering_state() const;
  SignalingState signaling_state() const;
  base::Error Close();

  template <typename F>
  void SetCallback(F Conn::*slot, F fn) {
    base::MutexLock lock(mu_);
    this->*slot = std::move(fn);
  }
  std::function<void(const IceCandidateInit&)> on_candidate_ GUARDED_BY(mu_);
  std::function<void(IceGatheringState)> on_gathering_ GUARDED_BY(mu_);
  std::function<void(PeerConnectionState)> on_conn_state_ GUARDED_BY(mu_);
  std::function<void(IceConnectionState)> on_ice_state_ GUARDED_BY(mu_);
  std::function<void(const CandidatePair&)> on_pair_ GUARDED_BY(mu_);
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_ GUARDED_BY(mu_);

  // engine::ChannelLayer::Upper.
  bool PostToNetwork(std::function<void()> fn) override;
  void OnRemoteChannel(std::shared_ptr<Channel> ch) override;

  // ice::Transport::Upper (network thread).
  void OnLocalCandidate(std::string text) override;
  void OnGatheringDone() override;
  void OnIceConnected() override;
  void OnIceState(IceConnectionState state) override;
  void OnSelectedPair(const CandidatePair& pair) override;
  void OnIceRecord(base::ByteView record) override;
  void OnIceTick() override;

  // dtls::Transport::Upper (network thread).
  void OnDtlsConnected() override;
  void OnDtlsData(base::ByteView data) override;
  void OnDtlsClosed() override;
  void OnDtlsFailed(const base::Error& err) override;

  std::function<void()> HoldForTesting() {
    auto held = std::make_shared<base::Event>();
    auto release = std::make_shared<base::Event>();
    bool posted = Post([w = weak_from_this(), held, release] {
      if (auto c = w.lock(); c && c->ice_) c->ice_->Flush();
      held->Set();
      release->Wait();
    });
    if (posted) held->Wait();
    return [release] { release->Set(); };
  }

  int IceCheckRetriesForTesting() {
    int n = 0;
    RunOnNet([this, &n] {
      n = ice_ ? ice_->check_retries() : 0;
      return base::Error();
    }).IgnoreError();
    return n;
  }

  test_seams::BatchReading BatchReadsForTesting() {
    test_seams::BatchReading r;
    RunOnNet([this, &r] {
      if (ice_) r = {ice_->batch_reads(), ice_->reading_batches()};
      return base::Error();
    }).IgnoreError();
    return r;
  }

  std::string DescribeSctpForTesting(std::chrono::milliseconds within) {
    struct Answer {
      base::Event done;
      std::string text;
    };
    auto answer = std::make_shared<Answer>();
    const auto posted_at = std::chrono::steady_clock::now();
    bool posted = Post([w = weak_from_this(), answer, posted_at] {
      auto c = w.lock();
      if (!c) {
        answer->text = "connection gone";
      } else {
        const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - posted_at);
        answer->text = "network thread answered in " + std::to_string(lag.count()) + " ms";
        if (c->ice_) {
          answer->text += "; batch reads " + std::to_string(c->ice_->batch_reads()) +
                          (c->ice_->reading_batches() ? " (reading batches)" : " (agent reads)");
        }
        answer->text += c->DtlsConnected() ? "; DTLS connected" : "; DTLS not connected";
        answer->text += "\n" + (c->sctp_ ? c->sctp_->Describe() : std::string("no SCTP"));
      }
      answer->done.Set();
    });
    if (!posted) return "the network thread takes no more work (closed)";
    if (!answer->done.WaitFor(within)) {
      return "the network thread did not answer within " + std::to_string(within.count()) +
             " ms\nstack: " + sctp::DescribeStack();
    }
    return answer->text;
  }

  void SendDatagramsForTesting(std::vector<base::Bytes> datagrams) {
    RunOnNet([this, &datagrams] {
      if (ice_) {
        for (const auto& d : datagrams) ice_->Send(d);
        ice_->Flush();
      }
      return base::Error();
    }).IgnoreError();
  }

  void SetIncomingFilterForTesting(std::function<bool(base::ByteView)> drop) {
    RunOnNet([this, drop = std::move(drop)] {
      incoming_filter_ = drop;
      return base::Error();
    }).IgnoreError();
  }

 private:
  // --- posting to the network thread
  bool Post(std::function<void()> fn);
  base::Error RunOnNet(std::function<base::Error()> fn);

  // Posts a connection-level event; the callback is read when it runs.
  template <typename F, typename... Args>
  void Emit(F Conn::*slot, Args... args) {
    events_.Post([w = weak_from_this(), slot, args...] {
      auto c = w.lock();
      if (!c) return;
      auto fn = [&] {
        base::MutexLock lock(c->mu_);
        return c.get()->*slot;
      }();
      if (fn) fn(args...);
    });
  }

  // Under `mu_`: an offer does not fit while the other side's offer
  // (`other_offer`) waits for our answer, an answer only then.
  bool FitsLocked(SdpType type, SignalingState other_offer) const REQUIRES(mu_);
  // Under `mu_`: the candidates gathered so far and our own attributes.
  void AddGatheredLocked(sdp::Description& d) const REQUIRES(mu_);

  // --- network thread
  base::Error NetApplyLocal(const sdp::Description& d, SdpType type);
  base::Error NetApplyRemote(const sdp::Description& d, SdpType type);
  void NetStartGathering();
  void NetMaybeStartDtls();
  bool DtlsConnected() const { return dtls_ && dtls_->connected(); }
  bool DtlsFailed() const { return dtls_ && dtls_->state() == dtls::Transport::State::kFailed; }
  void NetSetIce(IceConnectionState s);
  void NetReceiveRecord(base::ByteView record);
  void NetUpdateConnectionState();
  void NetBeginClose(std::shared_ptr<base::Event> done, bool transport_ok);
  void NetTeardown();

  // --- fixed after Init
  const ApiSettings settings_;
  const Configuration config_;
  std::shared_ptr<dtls::Certificate> cert_;
  // Shared so that another connection's loop running usrsctp's timers,
  // which may still reach the SCTP transport while the connection goes, can
  // hold it weakly.
  const std::shared_ptr<engine::NetLoop> net_ = std::make_shared<engine::NetLoop>();
  uint64_t session_id_ = 0;
  Executor events_;
  // The layers (their own state; the channel layer's locks are its own).
  // The ICE and DTLS transports are the network thread's.
  std::shared_ptr<ice::Transport> ice_;
  std::shared_ptr<sctp::Transport> sctp_;
  std::shared_ptr<engine::ChannelLayer> channels_;

  // --- shared with application threads
  mutable base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  base::Error close_err_ GUARDED_BY(mu_);
  SignalingState signaling_ GUARDED_BY(mu_) = SignalingState::kStable;
  PeerConnectionState conn_state_ GUARDED_BY(mu_) = PeerConnectionState::kNew;
  IceConnectionState ice_state_ GUARDED_BY(mu_) = IceConnectionState::kNew;
  IceGatheringState gathering_ GUARDED_BY(mu_) = IceGatheringState::kNew;
  std::shared_ptr<base::Event> gathering_done_ GUARDED_BY(mu_) = std::make_shared<base::Event>();
  // Credentials of the current local ICE generation, and those a restart
  // offer or an answer to a remote restart will bring in.
  std::string ufrag_ GUARDED_BY(mu_), pwd_ GUARDED_BY(mu_);
  std::string next_ufrag_ GUARDED_BY(mu_), next_pwd_ GUARDED_BY(mu_);
  std::optional<sdp::Description> local_ GUARDED_BY(mu_);
  SdpType local_type_ GUARDED_BY(mu_) = SdpType::kOffer;
  std::optional<SessionDescription> remote_desc_ GUARDED_BY(mu_);
  std::optional<sdp::Description> remote_ GUARDED_BY(mu_);
  std::vector<std::string> local_candidates_ GUARDED_BY(mu_);
  std::optional<CandidatePair> selected_ GUARDED_BY(mu_);
  std::optional<bool> dtls_client_ GUARDED_BY(mu_);  // set once both descriptions fix the role
  uint64_t session_version_ GUARDED_BY(mu_) = 1;

  // --- network thread only
  bool net_closed_ = false;
  std::shared_ptr<dtls::Transport> dtls_;
  std::vector<base::Bytes> early_;  // before the DTLS layer exists
  uint16_t remote_sctp_port_ = sctp::kPort;
  // Test seam: incoming datagrams it returns true for are dropped.
  std::function<bool(base::ByteView)> incoming_filter_;
};

// ---------------------------------------------------------------- set-up

base::Error Conn::Init() {
  KESTRY_ASSIGN_OR_RETURN(cert_, dtls::Certificate::Generate());
  KESTRY_ASSIGN_OR_RETURN(auto stun, ice::PickStunServer(config_));
  std::optional<std::string> stun_ip;
  if (stun) stun_ip = ice::ResolveBounded(stun->host);  // unresolvable: gather host candidates only

  KESTRY_ASSIGN_OR_RETURN(session_id_, ice::RandomSessionId(settings_.random));
  KESTRY_ASSIGN_OR_RETURN(IceCredentials credentials, RandomIceCredentials(settings_.random));
  {
    // Nothing else sees the connection yet; the lock is for the analysis.
    base::MutexLock lock(mu_);
    ufrag_ = credentials.ufrag;
    pwd_ = credentials.pwd;
  }

  ice::Transport::Options ice_opts;
  if (stun_ip) {
    ice_opts.stun_ip = stun_ip;
    ice_opts.stun_port = stun->port;
  }
  ice_opts.addresses = settings_.ice_addresses;
  ice_opts.timeouts = settings_.ice_timeouts;
  KESTRY_ASSIGN_OR_RETURN(ice_, ice::Transport::New(*net_, *this, ice_opts, credentials));

  sctp::Transport::Options sctp_opts;
  sctp_opts.mtu = settings_.sctp_mtu;
  sctp_opts.heartbeat = settings_.ice_timeouts.keepalive;
  sctp_opts.max_message = kLocalMaxMessageSize;
  sctp_ = sctp::Transport::New(net_, sctp_opts, [w = weak_from_this()](base::ByteView packet) {
    auto c = w.lock();
    if (c && c->dtls_ && !c->net_closed_) c->dtls_->Write(packet);
  });
  channels_ = std::make_shared<engine::ChannelLayer>(
      std::weak_ptr<engine::ChannelLayer::Upper>(weak_from_this()), sctp_);
  sctp_->SetUpper(channels_.get());

  net_->Start();
  return base::Error();
}

// Close() did the work; the loop frees its context once the agent is gone.
Conn::~Conn() = default;

bool Conn::Post(std::function<void()> fn) { return net_->Post(std::move(fn)); }

base::Error Conn::RunOnNet(std::function<base::Error()> fn) {
  auto done = std::make_shared<base::Event>();
  auto result = std::make_shared<base::Error>();
  bool ok = Post([this, fn = std::move(fn), done, result] {
    *result = net_closed_ ? ErrClosed : fn();
    done->Set();
  });
  if (!ok) return ErrClosed;
  done->Wait();
  return *result;
}

// ---------------------------------------------------------------- signaling

base::Result<SessionDescription> Conn::CreateOffer(bool ice_restart) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  if (signaling_ == SignalingState::kHaveRemoteOffer) return ErrInvalidState;
  sdp::Description d;
  if (ice_restart || !next_ufrag_.empty()) {
    if (next_ufrag_.empty()) {
      KESTRY_ASSIGN_OR_RETURN(IceCredentials next, RandomIceCredentials(settings_.random));
      next_ufrag_ = std::move(next.ufrag);
      next_pwd_ = std::move(next.pwd);
    }
    d.ice_ufrag = next_ufrag_;
    d.ice_pwd = next_pwd_;
  } else {
    d.ice_ufrag = ufrag_;
    d.ice_pwd = pwd_;
  }
  d.fingerprint = cert_->fingerprint();
  d.setup = sdp::Setup::kActpass;
  d.sctp_port = sctp::kPort;
  d.max_message_size = kLocalMaxMessageSize;
  AddGatheredLocked(d);
  return SessionDescription{SdpType::kOffer, sdp::Write(d, session_id_, session_version_++)};
}

base::Result<SessionDescription> Conn::CreateAnswer() {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  if (signaling_ != SignalingState::kHaveRemoteOffer || !remote_) return ErrInvalidState;
  sdp::Description d;
  d.ice_ufrag = next_ufrag_.empty() ? ufrag_ : next_ufrag_;
  d.ice_pwd = next_ufrag_.empty() ? pwd_ : next_pwd_;
  d.fingerprint = cert_->fingerprint();
  if (dtls_client_) {
    // The DTLS association outlives ICE restarts: keep the role.
    d.setup = *dtls_client_ ? sdp::Setup::kActive : sdp::Setup::kPassive;
  } else {
    d.setup = remote_->setup == sdp::Setup::kActive ? sdp::Setup::kPassive : sdp::Setup::kActive;
  }
  d.mid = remote_->mid;
  d.mline_index = remote_->mline_index;
  d.sctp_port = sctp::kPort;
  d.max_message_size = kLocalMaxMessageSize;
  AddGatheredLocked(d);
  return SessionDescription{SdpType::kAnswer, sdp::Write(d, session_id_, session_version_++)};
}

bool Conn::FitsLocked(SdpType type, SignalingState other_offer) const {
  return type == SdpType::kOffer ? signaling_ != other_offer : signaling_ == other_offer;
}

void Conn::AddGatheredLocked(sdp::Description& d) const {
  d.candidates = local_candidates_;
  d.end_of_candidates = gathering_ == IceGatheringState::kComplete;
  d.extra_attributes = config_.media_attributes;
}

base::Error Conn::SetLocalDescription(const SessionDescription& desc) {
  KESTRY_ASSIGN_OR_RETURN(auto d, sdp::Parse(desc.sdp));
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrClosed;
    if (!FitsLocked(desc.type, SignalingState::kHaveRemoteOffer)) return ErrInvalidState;
  }
  return RunOnNet([this, d, type = desc.type] { return NetApplyLocal(d, type); });
}

base::Error Conn::SetRemoteDescription(const SessionDescription& desc) {
  KESTRY_ASSIGN_OR_RETURN(auto d, sdp::Parse(desc.sdp));
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrClosed;
    if (!FitsLocked(desc.type, SignalingState::kHaveLocalOffer)) return ErrInvalidState;
    if (remote_ && remote_->fingerprint != d.fingerprint) {
      return base::WithDetail(ErrSdpInvalid, "remote fingerprint changed");
    }
  }
  base::Error err = RunOnNet([this, d, type = desc.type] { return NetApplyRemote(d, type); });
  if (!err) {
    base::MutexLock lock(mu_);
    remote_desc_ = desc;
  }
  return err;
}

std::optional<SessionDescription> Conn::LocalDescription() const {
  base::MutexLock lock(mu_);
  if (!local_) return std::nullopt;
  sdp::Description d = *local_;
  AddGatheredLocked(d);
  return SessionDescription{local_type_, sdp::Write(d, session_id_, session_version_)};
}

std::optional<SessionDescription> Conn::RemoteDescription() const {
  base::MutexLock lock(mu_);
  return remote_desc_;
}

base::Error Conn::AddRemoteCandidate(const IceCandidateInit& c) {
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrClosed;
    if (!remote_) return base::WithDetail(ErrInvalidState, "no remote description");
    if (c.username_fragment && !c.username_fragment->empty() &&
        *c.username_fragment != remote_->ice_ufrag) {
      return base::WithDetail(ErrCandidateInvalid, "username fragment of another generation");
    }
    if (c.sdp_mid && !c.sdp_mid->empty() && *c.sdp_mid != remote_->mid) {
      return base::WithDetail(ErrCandidateInvalid, "unknown media id " + *c.sdp_mid);
    }
  }
  if (c.candidate.empty()) {
    return RunOnNet([this] {
      ice_->RemoteEndOfCandidates();
      return base::Error();
    });
  }
  KESTRY_ASSIGN_OR_RETURN(auto parsed, sdp::ParseCandidate(c.candidate));
  return RunOnNet([this, parsed] { return ice_->AddRemoteCandidate(parsed); });
}

std::shared_ptr<const base::Event> Conn::GatheringComplete() {
  base::MutexLock lock(mu_);
  return gathering_done_;
}

std::optional<CandidatePair> Conn::SelectedCandidatePair() const {
  base::MutexLock lock(mu_);
  return selected_;
}
PeerConnectionState Conn::connection_state() const {
  base::MutexLock lock(mu_);
  return conn_state_;
}
IceConnectionState Conn::ice_connection_state() const {
  base::MutexLock lock(mu_);
  return ice_state_;
}
IceGatheringState Conn::ice_gathering_state() const {
  base::MutexLock lock(mu_);
  return gathering_;
}
SignalingState Conn::signaling_state() const {
  base::MutexLock lock(mu_);
  return signaling_;
}

base::Error Conn::NetApplyLocal(const sdp::Description& d, SdpType type) {
  bool restart = false;
  std::optional<bool> dtls_client;
  {
    base::MutexLock lock(mu_);
    restart = d.ice_ufrag != ufrag_;
    ufrag_ = d.ice_ufrag;
    pwd_ = d.ice_pwd;
    next_ufrag_.clear();
    next_pwd_.clear();
    local_ = d;
    local_type_ = type;
    if (type == SdpType::kOffer) {
      signaling_ = SignalingState::kHaveLocalOffer;
    } else {
      signaling_ = SignalingState::kStable;
      if (!dtls_client_) dtls_client_ = d.setup == sdp::Setup::kActive;
    }
    dtls_client = dtls_client_;
  }
  if (dtls_client) channels_->SetRole(*dtls_client);
  if (type == SdpType::kOffer) ice_->SetControlling(true);
  if (restart && type == SdpType::kOffer) {
    // A restart offer: new checks under new credentials. The selected pair
    // keeps carrying DTLS until a new one is found.
    ice_->Restart();
  }
  ice_->SetLocalCredentials({d.ice_ufrag, d.ice_pwd});
  if (restart && ice_->gathering_started()) {
    // The host and reflexive candidates stay what they were; announce them
    // again under the new credentials.
    std::vector<std::string> cands;
    {
      base::MutexLock lock(mu_);
      cands = local_candidates_;
    }
    for (const auto& text : cands) {
      Emit(&Conn::on_candidate_,
           IceCandidateInit{text, std::string("0"), uint16_t(0), d.ice_ufrag});
    }
  }
  NetStartGathering();
  NetMaybeStartDtls();
  return base::Error();
}

base::Error Conn::NetApplyRemote(const sdp::Description& d, SdpType type) {
  bool restart = false;
  std::optional<bool> dtls_client;
  {
    base::MutexLock lock(mu_);
    restart = remote_ && remote_->ice_ufrag != d.ice_ufrag;
    // Drawn first: a failed draw leaves the connection as it was.
    std::optional<IceCredentials> next;
    if (type == SdpType::kOffer && restart) {
      KESTRY_ASSIGN_OR_RETURN(next, RandomIceCredentials(settings_.random));
    }
    remote_ = d;
    remote_sctp_port_ = d.sctp_port;
    if (type == SdpType::kOffer) {
      signaling_ = SignalingState::kHaveRemoteOffer;
      if (next) {
        next_ufrag_ = std::move(next->ufrag);
        next_pwd_ = std::move(next->pwd);
      }
    } else {
      signaling_ = SignalingState::kStable;
      if (!dtls_client_) dtls_client_ = d.setup == sdp::Setup::kPassive;
    }
    dtls_client = dtls_client_;
  }
  if (dtls_client) channels_->SetRole(*dtls_client);
  channels_->SetRemoteMaxMessageSize(d.max_message_size);
  if (type == SdpType::kOffer) {
    ice_->SetControlling(false);
    if (restart) {
      ice_->Restart();
      IceCredentials next;
      {
        base::MutexLock lock(mu_);
        next = {next_ufrag_, next_pwd_};
      }
      ice_->SetLocalCredentials(next);
    }
  }
  ice_->SetRemoteCredentials(d.ice_ufrag, d.ice_pwd);
  for (const auto& text : d.candidates) {
    auto c = sdp::ParseCandidate(text);
    if (!c.ok()) continue;  // tolerated: a candidate we cannot use
    base::Error err = ice_->AddRemoteCandidate(*c);
    if (err && !base::Is(err, ErrCandidateInvalid)) return err;
  }
  if (d.end_of_candidates) ice_->RemoteEndOfCandidates();
  NetMaybeStartDtls();
  return base::Error();
}

void Conn::NetStartGathering() {
  if (ice_->gathering_started()) return;
  {
    base::MutexLock lock(mu_);
    gathering_ = IceGatheringState::kGathering;
  }
  Emit(&Conn::on_gathering_, IceGatheringState::kGathering);
  ice_->StartGathering();
}

// ---------------------------------------------------------------- ICE events

void Conn::OnLocalCandidate(std::string text) {
  std::string ufrag;
  {
    base::MutexLock lock(mu_);
    local_candidates_.push_back(text);
    ufrag = ufrag_;
  }
  Emit(&Conn::on_candidate_,
       IceCandidateInit{std::move(text), std::string("0"), uint16_t(0), ufrag});
}

void Conn::OnGatheringDone() {
  {
    base::MutexLock lock(mu_);
    if (gathering_ == IceGatheringState::kComplete) return;
    gathering_ = IceGatheringState::kComplete;
    gathering_done_->Set();
  }
  Emit(&Conn::on_gathering_, IceGatheringState::kComplete);
}

void Conn::OnIceConnected() {
  NetSetIce(IceConnectionState::kConnected);
  NetMaybeStartDtls();
}

void Conn::OnIceState(IceConnectionState state) { NetSetIce(state); }

void Conn::OnSelectedPair(const CandidatePair& pair) {
  {
    base::MutexLock lock(mu_);
    selected_ = pair;
  }
  Emit(&Conn::on_pair_, pair);
}

void Conn::OnIceRecord(base::ByteView record) { NetReceiveRecord(record); }

void Conn::OnIceTick() { channels_->Reap(); }

void Conn::NetReceiveRecord(base::ByteView record) {
  if (net_closed_) return;
  if (incoming_filter_ && incoming_filter_(record)) return;
  if (!dtls_ || !ice_->connected_once()) {
    if (dtls_) {
      dtls_->KeepEarly(record);
    } else if (early_.size() < kEarlyDatagrams) {
      // The DTLS client may start before we know our role: its first
      // flight waits for the layer.
      early_.emplace_back(record.begin(), record.end());
    }
    return;
  }
  dtls_->Receive(record);
}

void Conn::NetSetIce(IceConnectionState s) {
  {
    base::MutexLock lock(mu_);
    if (closed_ || ice_state_ == s || ice_state_ == IceConnectionState::kFailed) return;
    ice_state_ = s;
  }
  Emit(&Conn::on_ice_state_, s);
  NetUpdateConnectionState();
}

void Conn::NetUpdateConnectionState() {
  PeerConnectionState next;
  {
    base::MutexLock lock(mu_);
    if (closed_ || conn_state_ == PeerConnectionState::kFailed) return;
    if (ice_state_ == IceConnectionState::kFailed || DtlsFailed()) {
      next = PeerConnectionState::kFailed;
    } else if (ice_state_ == IceConnectionState::kDisconnected) {
      next = PeerConnectionState::kDisconnected;
    } else if ((ice_state_ == IceConnectionState::kConnected ||
                ice_state_ == IceConnectionState::kCompleted) &&
               DtlsConnected()) {
      next = PeerConnectionState::kConnected;
    } else if (ice_state_ != IceConnectionState::kNew) {
      next = PeerConnectionState::kConnecting;
    } else {
      next = PeerConnectionState::kNew;
    }
    if (next == conn_state_) return;
    conn_state_ = next;
  }
  Emit(&Conn::on_conn_state_, next);
}

// ---------------------------------------------------------------- DTLS

void Conn::NetMaybeStartDtls() {
  std::optional<bool> client;
  sdp::Fingerprint remote_fp{};
  {
    base::MutexLock lock(mu_);
    client = dtls_client_;
    if (remote_) remote_fp = remote_->fingerprint;
  }
  if (!client || net_closed_) return;
  if (!dtls_) {
    dtls_ =
        std::make_shared<dtls::Transport>(*net_, *this, cert_, settings_.dtls_handshake_timeout,
                                          [w = weak_from_this()](const uint8_t* data, size_t len) {
                                            if (auto c = w.lock())
                                              c->ice_->Send(base::ByteView(data, len));
                                          });
    dtls_->Create(*client, remote_fp);
    if (dtls_->state() == dtls::Transport::State::kFailed) return;
    for (const auto& d : early_) dtls_->KeepEarly(d);
    early_.clear();
    channels_->AssignIds();
  }
  // Until ICE has a selected pair our replies could not leave: what came
  // early waits for then, or the handshake waits for a retransmission.
  if (ice_->connected_once()) dtls_->PathReady();
}

void Conn::OnDtlsConnected() {
  NetUpdateConnectionState();
  if (sctp_->started()) return;
  base::Error err = sctp_->Start(remote_sctp_port_);
  if (err) dtls_->Fail(err);
}

void Conn::OnDtlsData(base::ByteView data) { sctp_->Input(data); }

// The peer ended the association: the channels are gone with it.
void Conn::OnDtlsClosed() { channels_->OnTransportDown(/*failed=*/false); }

void Conn::OnDtlsFailed(const base::Error&) {
  channels_->OnTransportDown(/*failed=*/true);
  NetUpdateConnectionState();
}

// ---------------------------------------------------------------- channels

bool Conn::PostToNetwork(std::function<void()> fn) { return Post(std::move(fn)); }

void Conn::OnRemoteChannel(std::shared_ptr<Channel> ch) {
  events_.Post([w = weak_from_this(), ch] {
    auto c = w.lock();
    if (!c) return;
    auto fn = [&] {
      base::MutexLock lock(c->mu_);
      return c->on_channel_;
    }();
    if (fn) fn(ch);
    ch->Announce();
  });
}

base::Result<std::shared_ptr<DataChannel>> Conn::CreateDataChannel(const std::string& label,
                                                                   const DataChannelInit& init) {
  return channels_->CreateChannel(label, init);
}

// ---------------------------------------------------------------- closing

// A graceful close: the channel layer sends what is queued and shuts the
// association down; Close bounds the wait.
void Conn::NetBeginClose(std::shared_ptr<base::Event> done, bool transport_ok) {
  channels_->BeginClose(std::move(done), transport_ok && DtlsConnected());
}

void Conn::NetTeardown() {
  channels_->EndClose();
  if (dtls_) dtls_->Stop();
  ice_->Stop();
  sctp_->Close();
  net_closed_ = true;
  channels_->Teardown();
  // The loop ends with this task: what the teardown sent (close_notify, an
  // ABORT) leaves now.
  ice_->Flush();
  net_->Stop();
}

base::Error Conn::Close() {
  bool transport_ok = false;
  {
    base::MutexLock lock(mu_);
    if (closed_) return close_err_;
    transport_ok = (ice_state_ == IceConnectionState::kConnected ||
                    ice_state_ == IceConnectionState::kCompleted) &&
                   conn_state_ != PeerConnectionState::kFailed;
    closed_ = true;
    signaling_ = SignalingState::kClosed;
    conn_state_ = PeerConnectionState::kClosed;
    ice_state_ = IceConnectionState::kClosed;
  }
  if (channels_) channels_->Refuse();
  if (net_->started()) {
    auto flushed = std::make_shared<base::Event>();
    if (Post([this, flushed, transport_ok] { NetBeginClose(flushed, transport_ok); })) {
      flushed->WaitFor(settings_.close_linger);
    }
    Post([this] { NetTeardown(); });
    net_->Join();
  }
  // Work posted after the teardown batch: nothing runs it any more; running
  // it here is safe (the thread is gone) and every task sees net_closed_.
  std::deque<std::function<void()>> rest = net_->TakeRest();
  net_closed_ = true;
  if (channels_) channels_->Teardown();
  for (auto& fn : rest) fn();
  if (ice_) ice_->Close();
  if (sctp_) sctp_->Detach();
  dtls_.reset();
  if (channels_) channels_->Finish();
  events_.StopAndJoin();
  if (channels_) channels_->StopAndJoin();
  base::MutexLock lock(mu_);
  return close_err_;
}

// ---------------------------------------------------------------- wrapper

class EnginePeerConnection final : public PeerConnection {
 public:
  explicit EnginePeerConnection(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~EnginePeerConnection() override { c_->Close().IgnoreError(); }

  base::Result<SessionDescription> CreateOffer(bool ice_restart) override {
    return c_->CreateOffer(ice_restart);
  }
  base::Result<SessionDescription> CreateAnswer() override { return c_->CreateAnswer(); }
  base::Error SetLocalDescription(const SessionDescription& d) override {
    return c_->SetLocalDescription(d);
  }
  base::Error SetRemoteDescription(const SessionDescription& d) override {
    return c_->SetRemoteDescription(d);
  }
  std::optional<SessionDescription> LocalDescription() const override {
    return c_->LocalDescription();
  }
  std::optional<SessionDescription> RemoteDescription() const override {
    return c_->RemoteDescription();
  }
  base::Error AddRemoteCandidate(const IceCandidateInit& c) override {
    return c_->AddRemoteCandidate(c);
  }
  std::shared_ptr<const base::Event> GatheringComplete() override {
    return c_->GatheringComplete();
  }
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelInit& init) override {
    return c_->CreateDataChannel(label, init);
  }
  std::optional<CandidatePair> SelectedCandidatePair() const override {
    return c_->SelectedCandidatePair();
  }
  PeerConnectionState connection_state() const override { return c_->connection_state(); }
  IceConnectionState ice_connection_state() const override { return c_->ice_connection_state(); }
  IceGatheringState ice_gathering_state() const override { return c_->ice_gathering_state(); }
  SignalingState signaling_state() const override { return c_->signaling_state(); }
  void OnLocalCandidate(std::function<void(const IceCandidateInit&)> fn) override {
    c_->SetCallback(&Conn::on_candidate_, std::move(fn));
  }
  void OnGatheringStateChange(std::function<void(IceGatheringState)> fn) override {
    c_->SetCallback(&Conn::on_gathering_, std::move(fn));
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) override {
    c_->SetCallback(&Conn::on_conn_state_, std::move(fn));
  }
  void OnIceConnectionStateChange(std::function<void(IceConnectionState)> fn) override {
    c_->SetCallback(&Conn::on_ice_state_, std::move(fn));
  }
  void OnSelectedCandidatePairChange(std::function<void(const CandidatePair&)> fn) override {
    c_->SetCallback(&Conn::on_pair_, std::move(fn));
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    c_->SetCallback(&Conn::on_channel_, std::move(fn));
  }
  base::Error Close() override { return c_->Close(); }

  Conn& conn() { return *c_; }

 private:
  std::shared_ptr<Conn> c_;
};

}  // namespace

void test_seams::DropIncomingDatagrams(PeerConnection& pc,
                                       std::function<bool(base::ByteView)> drop) {
  if (auto* e = dynamic_cast<EnginePeerConnection*>(&pc)) {
    e->conn().SetIncomingFilterForTesting(std::move(drop));
  }
}

void test_seams::SendDatagrams(PeerConnection& pc, std::vector<base::Bytes> datagrams) {
  if (auto* e = dynamic_cast<EnginePeerConnection*>(&pc)) {
    e->conn().SendDatagramsForTesting(std::move(datagrams));
  }
}

test_seams::BatchReading test_seams::BatchReads(PeerConnection& pc) {
  if (auto* e = dynamic_cast<EnginePeerConnection*>(&pc)) return e->conn().BatchReadsForTesting();
  return {};
}

std::string test_seams::DescribeSctp(PeerConnection& pc, std::chrono::milliseconds within) {
  if (auto* e = dynamic_cast<EnginePeerConnection*>(&pc)) {
    return e->conn().DescribeSctpForTesting(within);
  }
  return "not an engine connection";
}

int test_seams::IceCheckRetries(PeerConnection& pc) {
  if (auto* e = dynamic_cast<EnginePeerConnection*>(&pc))
    return e->conn().IceCheckRetriesForTesting();
  return 0;
}

std::function<void()> test_seams::HoldNetworkThread(PeerConnection& pc) {
  if (auto* e = dynamic_cast<EnginePeerConnection*>(&pc)) return e->conn().HoldForTesting();
  return [] {};
}

base::Result<std::unique_ptr<PeerConnection>> Api::NewPeerConnection(const Configuration& config) {
  auto conn = std::make_shared<Conn>(settings_, config);
  base::Error err = conn->Init();
  if (err) {
    conn->Close().IgnoreError();
    return err;
  }
  return std::unique_ptr<PeerConnection>(new EnginePeerConnection(std::move(conn)));
}

}  // namespace kestry::rtc
