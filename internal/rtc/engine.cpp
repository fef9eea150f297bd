// The engine's peer connection, the thin owner that wires the layers: the
// ICE agent (libnice, with the pieces in ice.h) carries datagrams for the
// DTLS transport (dtls_transport.h), whose records carry the SCTP transport
// (sctp_transport.h), over which the channel layer (channel_layer.h) runs
// the data channels and their open handshake. Each layer is driven by one
// network thread that iterates the connection's own GLib main context
// (net_loop.h); events go up through each layer's `Upper` interface, sends
// go down through its methods, and the datagrams one iteration produces
// leave the selected socket together (datagram_batch.h). The connection
// itself keeps the ICE agent, the signaling state and the states it reports.
//
// Threads and locks: the `PeerConnection` methods run on application
// threads; everything named `Net...`, the ICE library's callbacks, the
// layers' `Upper` calls and the timers run on the network thread. What is
// under "network thread only" is touched by that thread alone (and by Close
// after the thread is joined). What application threads read (states,
// descriptions, the selected pair, callbacks) is under `mu_`, a leaf lock:
// callbacks are copied under it and run outside it, on the event strand.
//
// Callbacks that can outlive a call: the ICE library's signals, its receive
// callback and the connection's timers get a weak handle owned by the agent
// (`Handle`); the DTLS layer's send, the SCTP transport's output, the
// channel layer and the events on the event strand hold the connection
// weakly. Only work that the posting call waits for (`RunOnNet`, Close's
// own steps) uses `this`.
#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/rtc/channel.h"
#include "internal/rtc/channel_layer.h"
#include "internal/rtc/datagram_batch.h"
#include "internal/rtc/dtls.h"
#include "internal/rtc/dtls_transport.h"
#include "internal/rtc/engine_testing.h"
#include "internal/rtc/ice.h"
#include "internal/rtc/net_loop.h"
#include "internal/rtc/rtc.h"
#include "internal/rtc/sctp_transport.h"
#include "internal/rtc/sdp.h"
#include "internal/rtc/strand.h"

namespace kestry::rtc {
namespace {

using engine::Channel;
using SteadyClock = std::chrono::steady_clock;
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
                   public engine::ChannelLayer::Upper,
                   public dtls::Transport::Upper {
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
  void SetCallback(F& slot, F fn) {
    std::lock_guard<std::mutex> lock(mu_);
    slot = std::move(fn);
  }
  std::function<void(const IceCandidateInit&)> on_candidate_;
  std::function<void(IceGatheringState)> on_gathering_;
  std::function<void(PeerConnectionState)> on_conn_state_;
  std::function<void(IceConnectionState)> on_ice_state_;
  std::function<void(const CandidatePair&)> on_pair_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;

  // engine::ChannelLayer::Upper.
  bool PostToNetwork(std::function<void()> fn) override;
  void OnRemoteChannel(std::shared_ptr<Channel> ch) override;

  // dtls::Transport::Upper (network thread).
  void OnDtlsConnected() override;
  void OnDtlsData(base::ByteView data) override;
  void OnDtlsClosed() override;
  void OnDtlsFailed(const base::Error& err) override;

  std::function<void()> HoldForTesting() {
    auto held = std::make_shared<base::Event>();
    auto release = std::make_shared<base::Event>();
    bool posted = Post([w = weak_from_this(), held, release] {
      if (auto c = w.lock(); c && c->out_batch_) c->out_batch_->Flush();
      held->Set();
      release->Wait();
    });
    if (posted) held->Wait();
    return [release] { release->Set(); };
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
  // Timers get the weak handle too; `fn` turns it back with FromHandle.
  guint AddTimeout(uint32_t ms, GSourceFunc fn) { return net_->AddTimeout(ms, fn, handle_); }
  // What the ICE library's callbacks get instead of the connection: a weak
  // reference that the agent owns and frees with itself, so a callback can
  // never reach a connection that is gone. Empty once it is.
  using Handle = std::weak_ptr<Conn>;
  static std::shared_ptr<Conn> FromHandle(gpointer handle) {
    return static_cast<Handle*>(handle)->lock();
  }
  void RemoveSource(guint& id) { net_->RemoveSource(id); }

  // Posts a connection-level event; the callback is read when it runs.
  template <typename Getter, typename... Args>
  void Emit(Getter get, Args... args) {
    events_.Post([w = weak_from_this(), get, args...] {
      auto c = w.lock();
      if (!c) return;
      auto fn = [&] {
        std::lock_guard<std::mutex> lock(c->mu_);
        return get(c.get());
      }();
      if (fn) fn(args...);
    });
  }

  // Under `mu_`: an offer does not fit while the other side's offer
  // (`other_offer`) waits for our answer, an answer only then.
  bool FitsLocked(SdpType type, SignalingState other_offer) const;
  // Under `mu_`: the candidates gathered so far and our own attributes.
  void AddGatheredLocked(sdp::Description& d) const;

  // --- network thread
  base::Error NetApplyLocal(const sdp::Description& d, SdpType type);
  base::Error NetApplyRemote(const sdp::Description& d, SdpType type);
  void NetStartGathering();
  base::Error NetAddRemoteCandidate(const sdp::Candidate& c);
  void NetRemoteEndOfCandidates();
  void NetMaybeStartDtls();
  bool DtlsConnected() const { return dtls_ && dtls_->connected(); }
  bool DtlsFailed() const { return dtls_ && dtls_->state() == dtls::Transport::State::kFailed; }
  void NetSetIce(IceConnectionState s);
  // Sends go straight to the selected pair's socket in batches, and its
  // reads may coalesce; a relayed pair keeps the agent's own path.
  void NetUseSelectedSocket(const NiceCandidate* remote);
  void NetReceiveRecord(base::ByteView record);
  // A STUN message that came inside a coalesced read: a binding request
  // (the peer's consent or keep-alive check) is answered as the ICE library
  // would; anything else is dropped like a lost datagram.
  void NetAnswerStun(base::ByteView message);
  void NetUpdateConnectionState();
  void NetIceTick();
  void NetBeginClose(std::shared_ptr<base::Event> done, bool transport_ok);
  void NetTeardown();

  static void OnRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self);
  static void OnGatheringDone(NiceAgent*, guint, gpointer self);
  static void OnComponentState(NiceAgent*, guint, guint, guint state, gpointer self);
  static void OnSelectedPair(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r,
                             gpointer self);
  static void OnNewCandidate(NiceAgent*, NiceCandidate* c, gpointer self);

  // --- fixed after Init
  const ApiSettings settings_;
  const Configuration config_;
  std::shared_ptr<dtls::Certificate> cert_;
  // Shared so that usrsctp's timer thread, which may still reach the SCTP
  // transport while the connection goes, can hold it weakly.
  const std::shared_ptr<engine::NetLoop> net_ = std::make_shared<engine::NetLoop>();
  NiceAgent* agent_ = nullptr;
  Handle* handle_ = nullptr;  // owned by agent_
  // DTLS records on their way to the selected socket (network thread).
  std::unique_ptr<ice::SendBatch> out_batch_;
  guint stream_id_ = 0;
  uint64_t session_id_ = 0;
  Executor events_;
  // The layers above DTLS (their own state, their own locks).
  std::shared_ptr<sctp::Transport> sctp_;
  std::shared_ptr<engine::ChannelLayer> channels_;

  // --- shared with application threads
  mutable std::mutex mu_;
  bool closed_ = false;
  base::Error close_err_;
  SignalingState signaling_ = SignalingState::kStable;
  PeerConnectionState conn_state_ = PeerConnectionState::kNew;
  IceConnectionState ice_state_ = IceConnectionState::kNew;
  IceGatheringState gathering_ = IceGatheringState::kNew;
  std::shared_ptr<base::Event> gathering_done_ = std::make_shared<base::Event>();
  // Credentials of the current local ICE generation, and those a restart
  // offer or an answer to a remote restart will bring in.
  std::string ufrag_, pwd_;
  std::string next_ufrag_, next_pwd_;
  std::optional<sdp::Description> local_;
  SdpType local_type_ = SdpType::kOffer;
  std::optional<SessionDescription> remote_desc_;
  std::optional<sdp::Description> remote_;
  std::vector<std::string> local_candidates_;
  std::optional<CandidatePair> selected_;
  std::optional<bool> dtls_client_;  // set once both descriptions fix the role
  uint64_t session_version_ = 1;

  // --- network thread only
  bool net_closed_ = false;
  bool gathering_started_ = false;
  std::vector<sdp::Candidate> pending_remote_;
  bool pending_end_of_candidates_ = false;
  bool ice_connected_once_ = false;
  SteadyClock::time_point last_recv_{};
  guint ice_timer_ = 0;
  std::unique_ptr<dtls::Transport> dtls_;
  std::vector<base::Bytes> early_;  // before the DTLS layer exists
  // The selected pair's remote while its socket is ours to read coalesced.
  struct sockaddr_storage selected_remote_ {};
  socklen_t selected_remote_len_ = 0;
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
  ufrag_ = std::move(credentials.ufrag);
  pwd_ = std::move(credentials.pwd);

  agent_ = nice_agent_new_full(net_->context(), NICE_COMPATIBILITY_RFC5245,
                               NICE_AGENT_OPTION_ICE_TRICKLE);
  if (agent_ == nullptr) return base::WithDetail(ErrEngine, "ICE agent");
  // STUN transactions (gathering and checks) give up after about 1.75 s.
  g_object_set(agent_, "ice-tcp", FALSE, "upnp", FALSE, "stun-initial-timeout", 250u,
               "stun-max-retransmissions", 3u, nullptr);
  if (stun_ip) {
    g_object_set(agent_, "stun-server", stun_ip->c_str(), "stun-server-port", guint(stun->port),
                 nullptr);
  }
  for (const auto& a : settings_.ice_addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str())) {
      return base::WithDetail(ErrEngine, "bad ICE address " + a);
    }
    nice_agent_add_local_address(agent_, &addr);
  }
  stream_id_ = nice_agent_add_stream(agent_, 1);
  if (stream_id_ == 0) return base::WithDetail(ErrEngine, "ICE stream");
  nice_agent_set_stream_name(agent_, stream_id_, "application");
  nice_agent_set_local_credentials(agent_, stream_id_, ufrag_.c_str(), pwd_.c_str());
  handle_ = new Handle(weak_from_this());
  g_object_set_data_full(G_OBJECT(agent_), "kestry-connection", handle_,
                         [](gpointer h) { delete static_cast<Handle*>(h); });
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(OnGatheringDone), handle_);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(OnComponentState), handle_);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(OnSelectedPair), handle_);
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(OnNewCandidate), handle_);
  nice_agent_attach_recv(agent_, stream_id_, 1, net_->context(), OnRecv, handle_);
  out_batch_ = std::make_unique<ice::SendBatch>(
      net_->context(), [agent = agent_, stream = stream_id_](const uint8_t* data, size_t len) {
        nice_agent_send(agent, stream, 1, guint(len), reinterpret_cast<const gchar*>(data));
      });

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
  std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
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
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrClosed;
    if (!FitsLocked(desc.type, SignalingState::kHaveRemoteOffer)) return ErrInvalidState;
  }
  return RunOnNet([this, d, type = desc.type] { return NetApplyLocal(d, type); });
}

base::Error Conn::SetRemoteDescription(const SessionDescription& desc) {
  KESTRY_ASSIGN_OR_RETURN(auto d, sdp::Parse(desc.sdp));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrClosed;
    if (!FitsLocked(desc.type, SignalingState::kHaveLocalOffer)) return ErrInvalidState;
    if (remote_ && remote_->fingerprint != d.fingerprint) {
      return base::WithDetail(ErrSdpInvalid, "remote fingerprint changed");
    }
  }
  base::Error err = RunOnNet([this, d, type = desc.type] { return NetApplyRemote(d, type); });
  if (!err) {
    std::lock_guard<std::mutex> lock(mu_);
    remote_desc_ = desc;
  }
  return err;
}

std::optional<SessionDescription> Conn::LocalDescription() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!local_) return std::nullopt;
  sdp::Description d = *local_;
  AddGatheredLocked(d);
  return SessionDescription{local_type_, sdp::Write(d, session_id_, session_version_)};
}

std::optional<SessionDescription> Conn::RemoteDescription() const {
  std::lock_guard<std::mutex> lock(mu_);
  return remote_desc_;
}

base::Error Conn::AddRemoteCandidate(const IceCandidateInit& c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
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
      NetRemoteEndOfCandidates();
      return base::Error();
    });
  }
  KESTRY_ASSIGN_OR_RETURN(auto parsed, sdp::ParseCandidate(c.candidate));
  return RunOnNet([this, parsed] { return NetAddRemoteCandidate(parsed); });
}

std::shared_ptr<const base::Event> Conn::GatheringComplete() {
  std::lock_guard<std::mutex> lock(mu_);
  return gathering_done_;
}

std::optional<CandidatePair> Conn::SelectedCandidatePair() const {
  std::lock_guard<std::mutex> lock(mu_);
  return selected_;
}
PeerConnectionState Conn::connection_state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_state_;
}
IceConnectionState Conn::ice_connection_state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ice_state_;
}
IceGatheringState Conn::ice_gathering_state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gathering_;
}
SignalingState Conn::signaling_state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signaling_;
}

base::Error Conn::NetApplyLocal(const sdp::Description& d, SdpType type) {
  bool restart = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  }
  if (dtls_client_) channels_->SetRole(*dtls_client_);
  if (type == SdpType::kOffer) g_object_set(agent_, "controlling-mode", TRUE, nullptr);
  if (restart && type == SdpType::kOffer) {
    // A restart offer: new checks under new credentials. The selected pair
    // keeps carrying DTLS until a new one is found.
    nice_agent_restart_stream(agent_, stream_id_);
  }
  nice_agent_set_local_credentials(agent_, stream_id_, d.ice_ufrag.c_str(), d.ice_pwd.c_str());
  if (restart && gathering_started_) {
    // The host and reflexive candidates stay what they were; announce them
    // again under the new credentials.
    std::vector<std::string> cands;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cands = local_candidates_;
    }
    for (const auto& text : cands) {
      Emit([](Conn* c) { return c->on_candidate_; },
           IceCandidateInit{text, std::string("0"), uint16_t(0), d.ice_ufrag});
    }
  }
  NetStartGathering();
  NetMaybeStartDtls();
  return base::Error();
}

base::Error Conn::NetApplyRemote(const sdp::Description& d, SdpType type) {
  bool restart = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  }
  if (dtls_client_) channels_->SetRole(*dtls_client_);
  channels_->SetRemoteMaxMessageSize(d.max_message_size);
  if (type == SdpType::kOffer) {
    g_object_set(agent_, "controlling-mode", FALSE, nullptr);
    if (restart) {
      nice_agent_restart_stream(agent_, stream_id_);
      std::string u, p;
      {
        std::lock_guard<std::mutex> lock(mu_);
        u = next_ufrag_;
        p = next_pwd_;
      }
      nice_agent_set_local_credentials(agent_, stream_id_, u.c_str(), p.c_str());
    }
  }
  pending_end_of_candidates_ = false;
  nice_agent_set_remote_credentials(agent_, stream_id_, d.ice_ufrag.c_str(), d.ice_pwd.c_str());
  for (const auto& text : d.candidates) {
    auto c = sdp::ParseCandidate(text);
    if (!c.ok()) continue;  // tolerated: a candidate we cannot use
    base::Error err = NetAddRemoteCandidate(*c);
    if (err && !base::Is(err, ErrCandidateInvalid)) return err;
  }
  if (d.end_of_candidates) NetRemoteEndOfCandidates();
  NetMaybeStartDtls();
  return base::Error();
}

void Conn::NetStartGathering() {
  if (gathering_started_) return;
  gathering_started_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gathering_ = IceGatheringState::kGathering;
  }
  Emit([](Conn* c) { return c->on_gathering_; }, IceGatheringState::kGathering);
  if (!nice_agent_gather_candidates(agent_, stream_id_)) {
    // No usable address: gathering ends with nothing.
    OnGatheringDone(agent_, stream_id_, handle_);
  }
  auto pending = std::move(pending_remote_);
  pending_remote_.clear();
  for (const auto& c : pending) NetAddRemoteCandidate(c).IgnoreError();
  if (pending_end_of_candidates_) NetRemoteEndOfCandidates();
}

base::Error Conn::NetAddRemoteCandidate(const sdp::Candidate& c) {
  // TCP candidates are not used (no ICE-TCP), nor RTCP components, nor
  // host names (mDNS), which libnice cannot resolve.
  if (c.transport != "udp" || c.component != 1 || !ice::IsIpLiteral(c.address))
    return base::Error();
  if (!gathering_started_) {
    if (pending_remote_.size() >= 256) return base::WithDetail(ErrCandidateInvalid, "too many");
    pending_remote_.push_back(c);
    return base::Error();
  }
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  if (c.type == "srflx") type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  if (c.type == "prflx") type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
  if (c.type == "relay") type = NICE_CANDIDATE_TYPE_RELAYED;
  NiceCandidate* nc = nice_candidate_new(type);
  nc->stream_id = stream_id_;
  nc->component_id = 1;
  nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  nc->priority = c.priority;
  g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  bool ok = nice_address_set_from_string(&nc->addr, c.address.c_str());
  nice_address_set_port(&nc->addr, c.port);
  if (!c.related_address.empty() &&
      nice_address_set_from_string(&nc->base_addr, c.related_address.c_str())) {
    nice_address_set_port(&nc->base_addr, c.related_port);
  }
  int added = 0;
  if (ok) {
    GSList* list = g_slist_append(nullptr, nc);
    added = nice_agent_set_remote_candidates(agent_, stream_id_, 1, list);
    g_slist_free(list);
  }
  nice_candidate_free(nc);
  if (!ok || added < 0) return base::WithDetail(ErrCandidateInvalid, c.address);
  return base::Error();
}

void Conn::NetRemoteEndOfCandidates() {
  if (!gathering_started_) {
    pending_end_of_candidates_ = true;
    return;
  }
  nice_agent_peer_candidate_gathering_done(agent_, stream_id_);
}

// ---------------------------------------------------------------- ICE events

void Conn::OnNewCandidate(NiceAgent* agent, NiceCandidate* cand, gpointer self) {
  auto c = FromHandle(self);
  if (!c) return;
  if (cand->transport != NICE_CANDIDATE_TRANSPORT_UDP || cand->component_id != 1) return;
  gchar* line = nice_agent_generate_local_candidate_sdp(agent, cand);
  if (line == nullptr) return;
  std::string text(line);
  g_free(line);
  if (text.starts_with("a=")) text.erase(0, 2);
  std::string ufrag;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->local_candidates_.push_back(text);
    ufrag = c->ufrag_;
  }
  c->Emit([](Conn* x) { return x->on_candidate_; },
          IceCandidateInit{text, std::string("0"), uint16_t(0), ufrag});
}

void Conn::OnGatheringDone(NiceAgent*, guint, gpointer self) {
  auto c = FromHandle(self);
  if (!c) return;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    if (c->gathering_ == IceGatheringState::kComplete) return;
    c->gathering_ = IceGatheringState::kComplete;
    c->gathering_done_->Set();
  }
  c->Emit([](Conn* x) { return x->on_gathering_; }, IceGatheringState::kComplete);
}

void Conn::OnComponentState(NiceAgent*, guint, guint, guint state, gpointer self) {
  auto c = FromHandle(self);
  if (!c) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      if (!c->ice_connected_once_) c->NetSetIce(IceConnectionState::kChecking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      if (!c->ice_connected_once_) {
        c->ice_connected_once_ = true;
        c->last_recv_ = SteadyClock::now();
        auto tick =
            std::clamp<int64_t>(c->settings_.ice_timeouts.disconnected.count() / 5, 10, 500);
        c->ice_timer_ = c->AddTimeout(uint32_t(tick), [](gpointer p) -> gboolean {
          if (auto c = FromHandle(p)) c->NetIceTick();
          return G_SOURCE_CONTINUE;
        });
      }
      c->NetSetIce(IceConnectionState::kConnected);
      c->NetMaybeStartDtls();
      break;
    case NICE_COMPONENT_STATE_FAILED:
      c->NetSetIce(IceConnectionState::kFailed);
      break;
    default:
      break;
  }
}

void Conn::OnSelectedPair(NiceAgent* agent, guint, guint, NiceCandidate* l, NiceCandidate* r,
                          gpointer self) {
  auto c = FromHandle(self);
  if (!c) return;
  ice::EnlargeSelectedSocketBuffers(agent, c->stream_id_);
  c->NetUseSelectedSocket(r);
  CandidatePair pair{ice::FromNice(l), ice::FromNice(r)};
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->selected_ = pair;
  }
  c->Emit([](Conn* x) { return x->on_pair_; }, pair);
}

void Conn::OnRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
  auto c = FromHandle(self);
  if (!c) return;
  if (c->net_closed_) return;
  c->last_recv_ = SteadyClock::now();
  {
    bool back = false;
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      back = c->ice_state_ == IceConnectionState::kDisconnected;
    }
    if (back) c->NetSetIce(IceConnectionState::kConnected);
  }
  // One read may hold several datagrams (coalesced reads), each one or more
  // DTLS records, or a STUN message the ICE library did not see; anything
  // else on this component is not ours.
  ice::SplitRead(
      base::ByteView(reinterpret_cast<const uint8_t*>(buf), len),
      [&c](base::ByteView record) { c->NetReceiveRecord(record); },
      [&c](base::ByteView message) { c->NetAnswerStun(message); });
}

void Conn::NetAnswerStun(base::ByteView message) {
  // Only reads of the selected socket coalesce, and only datagrams of one
  // sender: the remote of the selected pair.
  if (net_closed_ || selected_remote_len_ == 0) return;
  ice::IceCredentials local;
  {
    std::lock_guard<std::mutex> lock(mu_);
    local = {ufrag_, pwd_};
  }
  gboolean controlling = FALSE;
  g_object_get(agent_, "controlling-mode", &controlling, nullptr);
  auto reply = ice::AnswerBindingRequest(message, local, selected_remote_, selected_remote_len_,
                                         controlling != FALSE);
  if (reply) out_batch_->Add(*reply);
}

void Conn::NetReceiveRecord(base::ByteView record) {
  if (net_closed_) return;
  if (incoming_filter_ && incoming_filter_(record)) return;
  if (!dtls_ || !ice_connected_once_) {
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

void Conn::NetUseSelectedSocket(const NiceCandidate* remote) {
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_id_, 1);
  selected_remote_len_ = 0;
  if (socket == nullptr) {
    out_batch_->ClearPath();
    return;
  }
  struct sockaddr_storage sa {};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&sa));
  socklen_t sa_len = sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (sa.ss_family == AF_INET || sa.ss_family == AF_INET6) {
    ice::EnableCoalescedReads(g_socket_get_fd(socket));
    out_batch_->SetPath(socket, reinterpret_cast<sockaddr*>(&sa), sa_len);
    selected_remote_ = sa;
    selected_remote_len_ = sa_len;
  } else {
    out_batch_->ClearPath();
  }
  g_object_unref(socket);
}

void Conn::NetSetIce(IceConnectionState s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || ice_state_ == s || ice_state_ == IceConnectionState::kFailed) return;
    ice_state_ = s;
  }
  Emit([](Conn* c) { return c->on_ice_state_; }, s);
  NetUpdateConnectionState();
}

void Conn::NetUpdateConnectionState() {
  PeerConnectionState next;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  Emit([](Conn* c) { return c->on_conn_state_; }, next);
}

void Conn::NetIceTick() {
  if (net_closed_) return;
  channels_->Reap();
  auto idle = SteadyClock::now() - last_recv_;
  const auto& t = settings_.ice_timeouts;
  if (idle >= t.failed) {
    NetSetIce(IceConnectionState::kFailed);
    RemoveSource(ice_timer_);
  } else if (idle >= t.disconnected) {
    NetSetIce(IceConnectionState::kDisconnected);
  }
}

// ---------------------------------------------------------------- DTLS

void Conn::NetMaybeStartDtls() {
  std::optional<bool> client;
  sdp::Fingerprint remote_fp{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = dtls_client_;
    if (remote_) remote_fp = remote_->fingerprint;
  }
  if (!client || net_closed_) return;
  if (!dtls_) {
    dtls_ =
        std::make_unique<dtls::Transport>(*net_, *this, cert_, settings_.dtls_handshake_timeout,
                                          [w = weak_from_this()](const uint8_t* data, size_t len) {
                                            if (auto c = w.lock())
                                              c->out_batch_->Add(base::ByteView(data, len));
                                          });
    dtls_->Create(*client, remote_fp);
    if (dtls_->state() == dtls::Transport::State::kFailed) return;
    for (const auto& d : early_) dtls_->KeepEarly(d);
    early_.clear();
    channels_->AssignIds();
  }
  // Until ICE has a selected pair our replies could not leave: what came
  // early waits for then, or the handshake waits for a retransmission.
  if (ice_connected_once_) dtls_->PathReady();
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
      std::lock_guard<std::mutex> lock(c->mu_);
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
  RemoveSource(ice_timer_);
  sctp_->Close();
  net_closed_ = true;
  channels_->Teardown();
  // The loop ends with this task: what the teardown sent (close_notify, an
  // ABORT) leaves now.
  out_batch_->Flush();
  net_->Stop();
}

base::Error Conn::Close() {
  bool transport_ok = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  // Its fallback sends through the agent: it goes first.
  out_batch_.reset();
  if (agent_) {
    g_object_unref(agent_);
    agent_ = nullptr;
  }
  // Flush whatever the agent's teardown left in the context.
  while (g_main_context_iteration(net_->context(), FALSE)) {
  }
  if (sctp_) sctp_->Detach();
  dtls_.reset();
  if (channels_) channels_->Finish();
  events_.StopAndJoin();
  if (channels_) channels_->StopAndJoin();
  std::lock_guard<std::mutex> lock(mu_);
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
    c_->SetCallback(c_->on_candidate_, std::move(fn));
  }
  void OnGatheringStateChange(std::function<void(IceGatheringState)> fn) override {
    c_->SetCallback(c_->on_gathering_, std::move(fn));
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) override {
    c_->SetCallback(c_->on_conn_state_, std::move(fn));
  }
  void OnIceConnectionStateChange(std::function<void(IceConnectionState)> fn) override {
    c_->SetCallback(c_->on_ice_state_, std::move(fn));
  }
  void OnSelectedCandidatePairChange(std::function<void(const CandidatePair&)> fn) override {
    c_->SetCallback(c_->on_pair_, std::move(fn));
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    c_->SetCallback(c_->on_channel_, std::move(fn));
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
