// The engine's peer connection, the owner that wires the layers: the ICE
// agent (libnice, with the pieces in ice.h) carries datagrams for the DTLS
// transport (dtls_transport.h), whose records carry the SCTP association
// (sctp_association.h), over which the data channels (channel.h) and their
// open handshake (dcep.h) run. Each layer is driven by one network thread
// that iterates the connection's own GLib main context (net_loop.h); events
// go up through each layer's `Upper` interface, sends go down through its
// methods, and the datagrams one iteration produces leave the selected
// socket together (datagram_batch.h).
//
// State ownership: everything under "network thread only" is touched by that
// thread alone (and by Close after the thread is joined), the layers' own
// state included. What application threads read (states, descriptions, the
// selected pair, callbacks) is under `mu_`. The outgoing message queue has
// its own leaf lock, `send_mu_`.
//
// Callbacks that can outlive a call: the ICE library's signals, its receive
// callback and the connection's timers get a weak handle owned by the agent
// (`Handle`); the DTLS layer's send and usrsctp's routes (sctp_runtime.h)
// hold the connection weakly; channels reach it through a weak host. Tasks
// posted to the network loop or to the event strands are bound to those
// executors, which Close ends before the connection can go.
#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/rtc/channel.h"
#include "internal/rtc/datagram_batch.h"
#include "internal/rtc/dcep.h"
#include "internal/rtc/dtls.h"
#include "internal/rtc/dtls_transport.h"
#include "internal/rtc/engine_testing.h"
#include "internal/rtc/ice.h"
#include "internal/rtc/net_loop.h"
#include "internal/rtc/rtc.h"
#include "internal/rtc/sctp_association.h"
#include "internal/rtc/sctp_runtime.h"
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

struct OutItem {
  enum class Kind { kData, kControl, kReset } kind;
  std::shared_ptr<Channel> ch;
  uint16_t sid = 0;
  uint32_t ppid = 0;
  base::Bytes payload;
  size_t accounted = 0;
};

class Conn final : public std::enable_shared_from_this<Conn>,
                   public engine::ChannelHost,
                   public sctp::Endpoint,
                   public sctp::Association::Upper,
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

  // ChannelHost.
  uint64_t RemoteMaxMessageSize() const override { return remote_max_message_.load(); }
  void EnqueueData(std::shared_ptr<Channel> ch, uint16_t sid, uint32_t ppid, base::Bytes payload,
                   size_t accounted) override;
  void EnqueueReset(std::shared_ptr<Channel> ch) override;
  void ChannelDrained() override;
  void PostLow(std::function<void()> fn) override { low_events_.Post(std::move(fn)); }

  // sctp::Endpoint.
  void OnSctpOutput(uint8_t* packet, size_t len) override;
  void OnSctpUpcall() override;

  // sctp::Association::Upper (network thread).
  void OnSctpUp() override;
  void OnSctpDown() override;
  bool OnSctpMessage(uint16_t sid, uint32_t ppid, base::Bytes data) override;
  void OnSctpMessageTooLarge(uint16_t sid) override;
  void OnSctpStreamReset(uint16_t sid, bool incoming, bool outgoing, bool failed) override;

  // dtls::Transport::Upper (network thread).
  void OnDtlsConnected() override;
  void OnDtlsData(base::ByteView data) override;
  void OnDtlsClosed() override;
  void OnDtlsFailed(const base::Error& err) override;

  std::function<void()> HoldForTesting() {
    auto held = std::make_shared<base::Event>();
    auto release = std::make_shared<base::Event>();
    bool posted = Post([this, held, release] {
      if (out_batch_) out_batch_->Flush();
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
  bool OnNetThread() const { return net_.OnLoopThread(); }
  // Timers get the weak handle too; `fn` turns it back with FromHandle.
  guint AddTimeout(uint32_t ms, GSourceFunc fn) { return net_.AddTimeout(ms, fn, handle_); }
  // What the ICE library's callbacks get instead of the connection: a weak
  // reference that the agent owns and frees with itself, so a callback can
  // never reach a connection that is gone. Empty once it is.
  using Handle = std::weak_ptr<Conn>;
  static std::shared_ptr<Conn> FromHandle(gpointer handle) {
    return static_cast<Handle*>(handle)->lock();
  }
  void RemoveSource(guint& id) { net_.RemoveSource(id); }

  // Posts a connection-level event; the callback is read when it runs.
  template <typename Getter, typename... Args>
  void Emit(Getter get, Args... args) {
    events_.Post([this, get, args...] {
      auto fn = [&] {
        std::lock_guard<std::mutex> lock(mu_);
        return get(this);
      }();
      if (fn) fn(args...);
    });
  }

  // --- network thread
  base::Error NetApplyLocal(const sdp::Description& d, SdpType type);
  base::Error NetApplyRemote(const sdp::Description& d, SdpType type);
  void NetStartGathering();
  base::Error NetAddRemoteCandidate(const sdp::Candidate& c);
  void NetRemoteEndOfCandidates();
  void NetMaybeStartDtls();
  bool DtlsConnected() const { return dtls_ && dtls_->connected(); }
  bool DtlsFailed() const { return dtls_ && dtls_->state() == dtls::Transport::State::kFailed; }
  void NetStartSctp();
  void NetProcessSctp();
  // `drain`: read all that is readable, whatever the channels' queues hold
  // (the association is ending, nothing more will come).
  void NetReadSctp(bool drain = false);
  void NetFlush();
  bool NetSendItem(OutItem& item);
  void NetHandleMessage(uint16_t sid, uint32_t ppid, base::Bytes data);
  bool SctpStarted() const { return assoc_ && assoc_->started(); }
  void NetAssignIds();
  void NetOpenChannel(const std::shared_ptr<Channel>& ch);
  // The channel is closed and done with on the wire: its slot, its stream
  // id (unless `keep_id`: its reset failed, so the id stays out of use) and
  // its thread go.
  void NetFreeChannel(const std::shared_ptr<Channel>& ch, bool keep_id = false);
  // Joins the threads of freed channels that have ended.
  void NetReap();
  void NetSetIce(IceConnectionState s);
  // Sends go straight to the selected pair's socket in batches, and its
  // reads may coalesce; a relayed pair keeps the agent's own path.
  void NetUseSelectedSocket(const NiceCandidate* remote);
  void NetReceiveRecord(base::ByteView record);
  void NetUpdateConnectionState();
  void NetIceTick();
  void NetBeginClose(std::shared_ptr<base::Event> done, bool transport_ok);
  void NetContinueClose();
  void NetEndClose();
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
  engine::NetLoop net_;
  NiceAgent* agent_ = nullptr;
  Handle* handle_ = nullptr;  // owned by agent_
  // DTLS records on their way to the selected socket (network thread).
  std::unique_ptr<ice::SendBatch> out_batch_;
  guint stream_id_ = 0;
  uintptr_t sctp_addr_ = 0;
  bool sctp_acquired_ = false;
  uint64_t session_id_ = 0;
  Executor events_;
  Executor low_events_;

  // --- outgoing messages (leaf lock)
  std::mutex send_mu_;
  std::deque<OutItem> out_;
  bool flush_posted_ = false;
  std::atomic<bool> sctp_event_posted_{false};
  std::atomic<uint64_t> remote_max_message_{65536};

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
  std::vector<std::shared_ptr<Channel>> channels_;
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
  std::unique_ptr<sctp::Association> assoc_;
  bool sctp_up_ = false;
  uint16_t remote_sctp_port_ = sctp::kPort;
  std::map<uint16_t, std::shared_ptr<Channel>> by_stream_;
  // Freed channels whose event thread may still be delivering.
  std::vector<std::shared_ptr<Channel>> retiring_;
  // Ids whose reset failed: never handed out again on this association.
  std::set<uint16_t> reserved_ids_;
  // A message its channel had no room for. Reading from SCTP waits until
  // the channel takes it: receive is per association, so this is where one
  // full channel holds back the others.
  struct Parked {
    std::shared_ptr<Channel> ch;
    base::Bytes data;
    bool binary = true;
  };
  std::optional<Parked> parked_;
  bool drain_reads_ = false;  // inside NetReadSctp(drain=true)
  // Where the search for the next free stream id starts (network thread).
  // Ids are handed out in turn rather than lowest first, so a just-closed id
  // is not reused while the peer may still be finishing its reset of it.
  uint16_t next_sid_ = 0;
  std::deque<OutItem> pending_out_;
  bool send_blocked_ = false;
  // Test seam: incoming datagrams it returns true for are dropped.
  std::function<bool(base::ByteView)> incoming_filter_;
  // Set while Close waits for our data to be acknowledged and the
  // association to shut down; set (and dropped) when that is over.
  std::shared_ptr<base::Event> closing_;
  bool shutdown_sent_ = false;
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

  agent_ = nice_agent_new_full(net_.context(), NICE_COMPATIBILITY_RFC5245,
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
  nice_agent_attach_recv(agent_, stream_id_, 1, net_.context(), OnRecv, handle_);
  out_batch_ = std::make_unique<ice::SendBatch>(
      net_.context(), [agent = agent_, stream = stream_id_](const uint8_t* data, size_t len) {
        nice_agent_send(agent, stream, 1, guint(len), reinterpret_cast<const gchar*>(data));
      });

  sctp::Acquire();
  sctp_acquired_ = true;
  sctp_addr_ = sctp::Register(weak_from_this());
  usrsctp_register_address(reinterpret_cast<void*>(sctp_addr_));

  net_.Start();
  return base::Error();
}

// Close() did the work; the loop frees its context once the agent is gone.
Conn::~Conn() = default;

bool Conn::Post(std::function<void()> fn) { return net_.Post(std::move(fn)); }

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
  d.candidates = local_candidates_;
  d.end_of_candidates = gathering_ == IceGatheringState::kComplete;
  d.extra_attributes = config_.media_attributes;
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
  d.candidates = local_candidates_;
  d.end_of_candidates = gathering_ == IceGatheringState::kComplete;
  d.extra_attributes = config_.media_attributes;
  return SessionDescription{SdpType::kAnswer, sdp::Write(d, session_id_, session_version_++)};
}

base::Error Conn::SetLocalDescription(const SessionDescription& desc) {
  KESTRY_ASSIGN_OR_RETURN(auto d, sdp::Parse(desc.sdp));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrClosed;
    if (desc.type == SdpType::kOffer && signaling_ == SignalingState::kHaveRemoteOffer) {
      return ErrInvalidState;
    }
    if (desc.type == SdpType::kAnswer && signaling_ != SignalingState::kHaveRemoteOffer) {
      return ErrInvalidState;
    }
  }
  return RunOnNet([this, d, type = desc.type] { return NetApplyLocal(d, type); });
}

base::Error Conn::SetRemoteDescription(const SessionDescription& desc) {
  KESTRY_ASSIGN_OR_RETURN(auto d, sdp::Parse(desc.sdp));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrClosed;
    if (desc.type == SdpType::kOffer && signaling_ == SignalingState::kHaveLocalOffer) {
      return ErrInvalidState;
    }
    if (desc.type == SdpType::kAnswer && signaling_ != SignalingState::kHaveLocalOffer) {
      return ErrInvalidState;
    }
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
  d.candidates = local_candidates_;
  d.end_of_candidates = gathering_ == IceGatheringState::kComplete;
  d.extra_attributes = config_.media_attributes;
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
    remote_max_message_ = d.max_message_size;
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
  // DTLS records; anything else on this component is not ours.
  ice::ForEachRecord(base::ByteView(reinterpret_cast<const uint8_t*>(buf), len),
                     [&c](base::ByteView record) { c->NetReceiveRecord(record); });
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
  NetReap();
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
        std::make_unique<dtls::Transport>(net_, *this, cert_, settings_.dtls_handshake_timeout,
                                          [w = weak_from_this()](const uint8_t* data, size_t len) {
                                            if (auto c = w.lock())
                                              c->out_batch_->Add(base::ByteView(data, len));
                                          });
    dtls_->Create(*client, remote_fp);
    if (dtls_->state() == dtls::Transport::State::kFailed) return;
    for (const auto& d : early_) dtls_->KeepEarly(d);
    early_.clear();
    NetAssignIds();
  }
  // Until ICE has a selected pair our replies could not leave: what came
  // early waits for then, or the handshake waits for a retransmission.
  if (ice_connected_once_) dtls_->PathReady();
}

void Conn::OnDtlsConnected() {
  NetUpdateConnectionState();
  NetStartSctp();
}

void Conn::OnDtlsData(base::ByteView data) {
  if (assoc_) assoc_->Input(data);
}

// The peer ended the association: the channels are gone with it.
void Conn::OnDtlsClosed() { OnSctpDown(); }

void Conn::OnDtlsFailed(const base::Error&) {
  OnSctpDown();
  NetUpdateConnectionState();
}

// ---------------------------------------------------------------- SCTP

void Conn::OnSctpOutput(uint8_t* packet, size_t len) {
  if (OnNetThread()) {
    if (dtls_ && !net_closed_) dtls_->Write(base::ByteView(packet, len));
    return;
  }
  // From the timer thread: hand the packet to the network thread.
  Post([this, p = base::Bytes(packet, packet + len)] {
    if (dtls_ && !net_closed_) dtls_->Write(p);
  });
}

void Conn::OnSctpUpcall() {
  if (sctp_event_posted_.exchange(true)) return;
  Post([this] {
    sctp_event_posted_ = false;
    NetProcessSctp();
  });
}

void Conn::NetStartSctp() {
  if (!assoc_) {
    assoc_ =
        std::make_unique<sctp::Association>(sctp_addr_, *this, settings_.sctp_mtu,
                                            settings_.ice_timeouts.keepalive, kLocalMaxMessageSize);
  }
  if (assoc_->started()) return;
  base::Error err = assoc_->Start(remote_sctp_port_);
  if (err) dtls_->Fail(err);
}

void Conn::NetProcessSctp() {
  if (!SctpStarted() || net_closed_) return;
  NetReadSctp();
  NetFlush();
}

void Conn::NetReadSctp(bool drain) {
  if (parked_) {
    if (parked_->ch->Deliver(parked_->data, parked_->binary, drain) == Channel::Delivery::kFull) {
      return;  // ChannelDrained brings us back
    }
    parked_.reset();
  }
  bool outer_drain = drain && !drain_reads_;
  if (drain) drain_reads_ = true;
  if (assoc_) assoc_->Read();
  if (outer_drain) drain_reads_ = false;
}

void Conn::OnSctpMessageTooLarge(uint16_t sid) {
  auto it = by_stream_.find(sid);
  if (it != by_stream_.end()) {
    it->second->QueueError(
        base::WithDetail(ErrMessageTooLarge, "incoming message above max-message-size"));
  }
}

void Conn::OnSctpStreamReset(uint16_t sid, bool incoming, bool outgoing, bool failed) {
  auto it = by_stream_.find(sid);
  if (it == by_stream_.end()) return;
  auto ch = it->second;
  if (failed) {
    // A reset that did not happen: the channel cannot close in order. It is
    // closed here; its id stays out of use, since the remote may still take
    // the stream for the old channel.
    NetFreeChannel(ch, /*keep_id=*/true);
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
  if (ch->net_in_reset_done && ch->net_out_reset_done) NetFreeChannel(ch);
}

bool Conn::OnSctpMessage(uint16_t sid, uint32_t ppid, base::Bytes data) {
  NetHandleMessage(sid, ppid, std::move(data));
  return !parked_;
}

void Conn::NetHandleMessage(uint16_t sid, uint32_t ppid, base::Bytes data) {
  auto it = by_stream_.find(sid);
  if (ppid == dcep::kPpidControl) {
    if (data.empty()) return;
    if (data[0] == dcep::kMessageAck) {
      if (it != by_stream_.end()) it->second->net_acked = true;
      return;
    }
    if (data[0] != dcep::kMessageOpen) return;
    auto open = dcep::ParseOpen(data);
    bool parity_ok = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The opener's stream ids have the parity of its DTLS role.
      parity_ok = dtls_client_ && (sid % 2 == (*dtls_client_ ? 1 : 0));
    }
    if (!open.ok() || it != by_stream_.end() || !parity_ok || sid >= sctp::kStreams ||
        reserved_ids_.count(sid)) {
      // A malformed or clashing open: refuse by resetting the stream.
      OutItem reset{OutItem::Kind::kReset, nullptr, sid, 0, {}, 0};
      pending_out_.push_back(std::move(reset));
      NetFlush();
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
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      channels_.push_back(ch);
    }
    by_stream_[sid] = ch;
    pending_out_.push_back(
        OutItem{OutItem::Kind::kControl, ch, sid, dcep::kPpidControl, dcep::EncodeAck(), 0});
    NetFlush();
    ch->MarkOpen();
    events_.Post([this, ch] {
      auto fn = [&] {
        std::lock_guard<std::mutex> lock(mu_);
        return on_channel_;
      }();
      if (fn) fn(ch);
      ch->Announce();
    });
    return;
  }
  if (it == by_stream_.end()) return;  // a stream nobody opened: dropped
  auto& ch = it->second;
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
  if (ch->Deliver(data, binary, drain_reads_) == Channel::Delivery::kFull) {
    parked_ = Parked{ch, std::move(data), binary};
  }
}

void Conn::ChannelDrained() {
  Post([this] { NetProcessSctp(); });
}

void Conn::OnSctpUp() {
  if (sctp_up_) return;
  sctp_up_ = true;
  NetAssignIds();
  std::vector<std::shared_ptr<Channel>> chans;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chans = channels_;
  }
  for (auto& ch : chans) {
    if (ch->ready_state() == DataChannelState::kConnecting) NetOpenChannel(ch);
  }
  NetFlush();
}

void Conn::OnSctpDown() {
  // What the peer sent before the end is ours already (complete messages
  // stay readable after the association is gone): hand it to the channels
  // before they close. Inside a read, everything before the notification
  // that brought us here has been read.
  if (SctpStarted() && !assoc_->reading() && !net_closed_) NetReadSctp(/*drain=*/true);
  bool was_up = sctp_up_ || SctpStarted();
  sctp_up_ = false;
  NetEndClose();
  std::vector<std::shared_ptr<Channel>> chans;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chans = channels_;
  }
  if (!was_up && !DtlsFailed()) return;
  for (auto& ch : chans) ch->MarkClosed();
  by_stream_.clear();
  for (auto& item : pending_out_) {
    if (item.ch && item.accounted) item.ch->Sent(item.accounted);
  }
  pending_out_.clear();
}

void Conn::NetAssignIds() {
  std::optional<bool> client;
  std::vector<std::shared_ptr<Channel>> chans;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = dtls_client_;
    chans = channels_;
  }
  if (!client) return;
  // Freed channels are gone from the table: their ids are free again.
  std::set<uint16_t> used = reserved_ids_;
  for (auto& ch : chans) {
    if (auto id = ch->id()) used.insert(*id);
  }
  const uint16_t parity = *client ? 0 : 1;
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
      NetFreeChannel(ch);
      continue;
    }
    ch->SetId(*found);
    used.insert(*found);
    next_sid_ = uint16_t(*found + 2 < sctp::kStreams ? *found + 2 : parity);
  }
}

void Conn::NetOpenChannel(const std::shared_ptr<Channel>& ch) {
  auto id = ch->id();
  if (!id || !sctp_up_) return;
  auto it = by_stream_.find(*id);
  if (it != by_stream_.end() && it->second != ch) {
    ch->QueueError(ErrStreamIdUnavailable);
    NetFreeChannel(ch, /*keep_id=*/false);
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

void Conn::NetFreeChannel(const std::shared_ptr<Channel>& ch, bool keep_id) {
  ch->MarkClosed();
  if (auto id = ch->id()) {
    auto it = by_stream_.find(*id);
    if (it != by_stream_.end() && it->second == ch) by_stream_.erase(it);
    if (keep_id) reserved_ids_.insert(*id);
  }
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(channels_.begin(), channels_.end(), ch);
    if (it != channels_.end()) {
      channels_.erase(it);
      found = true;
    }
  }
  if (!found) return;  // freed already, or the connection is closing
  ch->Retire();
  retiring_.push_back(ch);
  NetReap();
}

void Conn::NetReap() {
  std::erase_if(retiring_, [](const std::shared_ptr<Channel>& ch) {
    if (!ch->Finished()) return false;
    ch->Join();  // it has ended: no wait
    return true;
  });
}

void Conn::EnqueueData(std::shared_ptr<Channel> ch, uint16_t sid, uint32_t ppid,
                       base::Bytes payload, size_t accounted) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    out_.push_back(
        OutItem{OutItem::Kind::kData, std::move(ch), sid, ppid, std::move(payload), accounted});
    post = !flush_posted_;
    flush_posted_ = true;
  }
  if (post) Post([this] { NetFlush(); });
}

void Conn::EnqueueReset(std::shared_ptr<Channel> ch) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    out_.push_back(OutItem{OutItem::Kind::kReset, std::move(ch), 0, 0, {}, 0});
    post = !flush_posted_;
    flush_posted_ = true;
  }
  if (post) Post([this] { NetFlush(); });
}

void Conn::NetFlush() {
  {
    std::lock_guard<std::mutex> lock(send_mu_);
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
      if (!SctpStarted()) break;  // not up yet: wait
      // Down for good: drop.
      if (item.ch && item.accounted) item.ch->Sent(item.accounted);
      pending_out_.pop_front();
      continue;
    }
    if (!NetSendItem(item)) break;  // would block: the upcall resumes us
    pending_out_.pop_front();
  }
  NetContinueClose();
}

bool Conn::NetSendItem(OutItem& item) {
  if (item.kind == OutItem::Kind::kReset) {
    uint16_t sid = item.sid;
    if (item.ch) {
      auto id = item.ch->id();
      item.ch->net_reset_sent = true;
      if (!id || !sctp_up_) {
        // Not on the wire (never opened, or the association is gone):
        // closed at once.
        NetFreeChannel(item.ch);
        return true;
      }
      sid = *id;
    }
    if (!sctp_up_) return true;
    if (!assoc_->ResetStream(sid) && item.ch) {
      // No reset will come back for it: closed now, its id kept out of use.
      NetFreeChannel(item.ch, /*keep_id=*/true);
    }
    return true;
  }
  sctp::Association::SendOptions opts;
  if (item.kind == OutItem::Kind::kData && item.ch) {
    const auto& init = item.ch->init();
    opts.unordered = !init.ordered && item.ch->net_acked;
    opts.max_retransmits = init.max_retransmits;
    if (!init.max_retransmits) opts.max_packet_lifetime_ms = init.max_packet_lifetime_ms;
  }
  auto sent = assoc_->Send(item.sid, item.ppid, item.payload, opts);
  if (sent == sctp::Association::SendResult::kWouldBlock) return false;
  // Sent, or refused for good (the stream is being reset, the association
  // is gone): either way it leaves our queue.
  if (item.ch && item.accounted) item.ch->Sent(item.accounted);
  return true;
}

// ---------------------------------------------------------------- channels

base::Result<std::shared_ptr<DataChannel>> Conn::CreateDataChannel(const std::string& label,
                                                                   const DataChannelInit& init) {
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
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrClosed;
    if (init.negotiated_id) {
      // A closed channel keeps its id until its reset is complete both ways.
      for (const auto& other : channels_) {
        if (other->id() == init.negotiated_id) return ErrStreamIdUnavailable;
      }
    }
    channels_.push_back(ch);
  }
  Post([this, ch] {
    NetAssignIds();
    NetOpenChannel(ch);
    NetFlush();
  });
  return std::shared_ptr<DataChannel>(ch);
}

// ---------------------------------------------------------------- closing

// A graceful close: everything queued goes to SCTP, then a SHUTDOWN, which
// SCTP sends once all of our data is acknowledged; the SHUTDOWN-COMPLETE
// (or the association's loss) ends it. Close bounds the wait.
void Conn::NetBeginClose(std::shared_ptr<base::Event> done, bool transport_ok) {
  closing_ = std::move(done);
  if (!transport_ok || !DtlsConnected()) {
    NetEndClose();
    return;
  }
  NetFlush();  // continues the close
}

void Conn::NetContinueClose() {
  if (!closing_) return;
  if (!sctp_up_ || !SctpStarted() || net_closed_) {
    NetEndClose();
    return;
  }
  if (shutdown_sent_ || !pending_out_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (!out_.empty()) return;  // a flush is posted: it comes back here
  }
  shutdown_sent_ = true;
  if (!assoc_->Shutdown()) NetEndClose();
}

void Conn::NetEndClose() {
  if (!closing_) return;
  closing_->Set();
  closing_.reset();
}

void Conn::NetTeardown() {
  NetEndClose();
  if (dtls_) dtls_->Stop();
  RemoveSource(ice_timer_);
  if (assoc_) assoc_->Close();
  usrsctp_deregister_address(reinterpret_cast<void*>(sctp_addr_));
  net_closed_ = true;
  sctp_up_ = false;
  std::vector<std::shared_ptr<Channel>> chans;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chans = channels_;
  }
  for (auto& ch : chans) ch->MarkClosed();
  by_stream_.clear();
  pending_out_.clear();
  // The loop ends with this task: what the teardown sent (close_notify, an
  // ABORT) leaves now.
  out_batch_->Flush();
  net_.Stop();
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
  if (net_.started()) {
    auto flushed = std::make_shared<base::Event>();
    if (Post([this, flushed, transport_ok] { NetBeginClose(flushed, transport_ok); })) {
      flushed->WaitFor(settings_.close_linger);
    }
    Post([this] { NetTeardown(); });
    net_.Join();
  }
  // Work posted after the teardown batch: nothing runs it any more; running
  // it here is safe (the thread is gone) and every task sees net_closed_.
  std::deque<std::function<void()>> rest = net_.TakeRest();
  net_closed_ = true;
  for (auto& fn : rest) fn();
  // Its fallback sends through the agent: it goes first.
  out_batch_.reset();
  if (agent_) {
    g_object_unref(agent_);
    agent_ = nullptr;
  }
  // Flush whatever the agent's teardown left in the context.
  while (g_main_context_iteration(net_.context(), FALSE)) {
  }
  assoc_.reset();
  dtls_.reset();
  if (sctp_addr_) sctp::Unregister(sctp_addr_);
  if (sctp_acquired_) {
    sctp::Release();
    sctp_acquired_ = false;
  }
  std::vector<std::shared_ptr<Channel>> chans;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chans = channels_;
  }
  for (auto& ch : chans) ch->MarkClosed();
  // The network thread is gone: its freed channels are ours to join.
  chans.insert(chans.end(), retiring_.begin(), retiring_.end());
  retiring_.clear();
  parked_.reset();
  events_.StopAndJoin();
  for (auto& ch : chans) ch->StopAndJoin();
  low_events_.StopAndJoin();
  {
    std::lock_guard<std::mutex> lock(mu_);
    channels_.clear();
    return close_err_;
  }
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
