#include "internal/rtc/ice_transport.h"

#include <algorithm>

namespace kestry::rtc::ice {

using SteadyClock = std::chrono::steady_clock;

// The pause between a round of checks that found no working pair and the
// next: a round sends four requests per pair over about 2 s and libnice
// waits 5 s more before it calls the component failed, so the peer's NAT
// sees us every 8 s or so, well within the 30 s a Linux router keeps a
// mapping that got no reply.
constexpr uint32_t kCheckRetryPauseMs = 1000;

base::Result<std::shared_ptr<Transport>> Transport::New(engine::NetLoop& loop, Upper& upper,
                                                        const Options& opts,
                                                        const IceCredentials& local) {
  std::shared_ptr<Transport> t(new Transport(loop, upper, opts));
  KESTRY_RETURN_IF_ERROR(t->Init(local));
  return t;
}

Transport::Transport(engine::NetLoop& loop, Upper& upper, const Options& opts)
    : loop_(loop), upper_(upper), opts_(opts) {}

Transport::~Transport() {
  Close();
  ClearRemoteCandidates();
}

namespace {
// Batches read after one read of the agent's, at most: the loop's other
// sources get their turn after that.
constexpr int kBatchesPerRead = 8;
}  // namespace

void Transport::ClearRemoteCandidates() {
  for (NiceCandidate* c : remote_candidates_) nice_candidate_free(c);
  remote_candidates_.clear();
  remote_end_of_candidates_ = false;
}

base::Error Transport::Init(const IceCredentials& local) {
  local_ = local;
  agent_ = nice_agent_new_full(loop_.context(), NICE_COMPATIBILITY_RFC5245,
                               NICE_AGENT_OPTION_ICE_TRICKLE);
  if (agent_ == nullptr) return base::WithDetail(ErrEngine, "ICE agent");
  // STUN transactions (gathering and checks) give up after about 1.75 s.
  g_object_set(agent_, "ice-tcp", FALSE, "upnp", FALSE, "stun-initial-timeout", 250u,
               "stun-max-retransmissions", 3u, nullptr);
  if (opts_.stun_ip) {
    g_object_set(agent_, "stun-server", opts_.stun_ip->c_str(), "stun-server-port",
                 guint(opts_.stun_port), nullptr);
  }
  for (const auto& a : opts_.addresses) {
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
  nice_agent_set_local_credentials(agent_, stream_id_, local_.ufrag.c_str(), local_.pwd.c_str());
  handle_ = new Handle(weak_from_this());
  g_object_set_data_full(G_OBJECT(agent_), "kestry-ice-transport", handle_,
                         [](gpointer h) { delete static_cast<Handle*>(h); });
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(OnGatheringDone), handle_);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(OnComponentState), handle_);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(OnSelectedPair), handle_);
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(OnNewCandidate), handle_);
  nice_agent_attach_recv(agent_, stream_id_, 1, loop_.context(), OnRecv, handle_);
  out_batch_ = std::make_unique<SendBatch>(
      loop_.context(), [agent = agent_, stream = stream_id_](const uint8_t* data, size_t len) {
        nice_agent_send(agent, stream, 1, guint(len), reinterpret_cast<const gchar*>(data));
      });
  return base::Error();
}

void Transport::Stop() {
  stopped_ = true;
  loop_.RemoveSource(timer_);
  loop_.RemoveSource(retry_timer_);
  loop_.RemoveSource(give_up_timer_);
}

void Transport::Close() {
  // Its fallback sends through the agent: it goes first.
  out_batch_.reset();
  if (batch_socket_ != nullptr) {
    g_object_unref(batch_socket_);
    batch_socket_ = nullptr;
  }
  if (agent_ == nullptr) return;
  g_object_unref(agent_);
  agent_ = nullptr;
  // Flush whatever the agent's teardown left in the context.
  while (g_main_context_iteration(loop_.context(), FALSE)) {
  }
}

// ---------------------------------------------------------------- signaling

void Transport::SetControlling(bool controlling) {
  controlling_ = controlling;
  g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

void Transport::Restart() {
  LeaveToAgent();
  // The agent forgets the remote generation; so does the retry.
  loop_.RemoveSource(retry_timer_);
  loop_.RemoveSource(give_up_timer_);
  ClearRemoteCandidates();
  nice_agent_restart_stream(agent_, stream_id_);
}

void Transport::SetLocalCredentials(const IceCredentials& local) {
  local_ = local;
  nice_agent_set_local_credentials(agent_, stream_id_, local_.ufrag.c_str(), local_.pwd.c_str());
}

void Transport::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  pending_end_of_candidates_ = false;
  if (ufrag != remote_ufrag_) {
    ClearRemoteCandidates();
    LeaveToAgent();  // checks of a new generation are coming
  }
  remote_ufrag_ = ufrag;
  remote_pwd_ = pwd;
  remote_set_at_ = SteadyClock::now();
  loop_.RemoveSource(give_up_timer_);
  nice_agent_set_remote_credentials(agent_, stream_id_, ufrag.c_str(), pwd.c_str());
}

void Transport::StartGathering() {
  if (gathering_started_) return;
  gathering_started_ = true;
  // The agent opens its sockets here, each watched by a source of its own
  // in our context.
  const guint before = loop_.LastSourceId();
  const bool gathering = nice_agent_gather_candidates(agent_, stream_id_);
  loop_.KeepSocketSourcesPolled(before);
  if (!gathering) {
    // No usable address: gathering ends with nothing.
    upper_.OnGatheringDone();
  }
  auto pending = std::move(pending_remote_);
  pending_remote_.clear();
  for (const auto& c : pending) AddRemoteCandidate(c).IgnoreError();
  if (pending_end_of_candidates_) RemoteEndOfCandidates();
}

base::Error Transport::AddRemoteCandidate(const sdp::Candidate& c) {
  // TCP candidates are not used (no ICE-TCP), nor RTCP components, nor
  // host names (mDNS), which libnice cannot resolve.
  if (c.transport != "udp" || c.component != 1 || !IsIpLiteral(c.address)) return base::Error();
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
  if (ok && added >= 0 && remote_candidates_.size() < 256) {
    remote_candidates_.push_back(nc);
  } else {
    nice_candidate_free(nc);
  }
  if (!ok || added < 0) return base::WithDetail(ErrCandidateInvalid, c.address);
  return base::Error();
}

void Transport::RemoteEndOfCandidates() {
  if (!gathering_started_) {
    pending_end_of_candidates_ = true;
    return;
  }
  remote_end_of_candidates_ = true;
  nice_agent_peer_candidate_gathering_done(agent_, stream_id_);
}

// ---------------------------------------------------------------- agent events

void Transport::OnNewCandidate(NiceAgent* agent, NiceCandidate* cand, gpointer self) {
  auto t = FromHandle(self);
  if (!t) return;
  if (cand->transport != NICE_CANDIDATE_TRANSPORT_UDP || cand->component_id != 1) return;
  gchar* line = nice_agent_generate_local_candidate_sdp(agent, cand);
  if (line == nullptr) return;
  std::string text(line);
  g_free(line);
  if (text.starts_with("a=")) text.erase(0, 2);
  t->upper_.OnLocalCandidate(std::move(text));
}

void Transport::OnGatheringDone(NiceAgent*, guint, gpointer self) {
  if (auto t = FromHandle(self)) t->upper_.OnGatheringDone();
}

void Transport::OnComponentState(NiceAgent*, guint, guint, guint state, gpointer self) {
  auto t = FromHandle(self);
  if (!t) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      t->LeaveToAgent();
      if (!t->connected_once_) t->upper_.OnIceState(IceConnectionState::kChecking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      if (!t->connected_once_) {
        t->connected_once_ = true;
        t->last_recv_ = SteadyClock::now();
        auto tick = std::clamp<int64_t>(t->opts_.timeouts.disconnected.count() / 5, 10, 500);
        t->timer_ = t->loop_.AddTimeout(
            uint32_t(tick),
            [](gpointer p) -> gboolean {
              if (auto t = FromHandle(p)) t->Tick();
              return G_SOURCE_CONTINUE;
            },
            new Handle(t->weak_from_this()), [](gpointer h) { delete static_cast<Handle*>(h); });
      }
      t->quiet_ = false;
      // Ready: no check of the agent's is under way any more.
      if (state == NICE_COMPONENT_STATE_READY) t->checks_over_ = true;
      t->upper_.OnIceConnected();
      break;
    case NICE_COMPONENT_STATE_FAILED:
      t->LeaveToAgent();
      if (t->connected_once_) {
        t->upper_.OnIceState(IceConnectionState::kFailed);
      } else {
        t->OnChecksExhausted();
      }
      break;
    default:
      break;
  }
}

void Transport::OnSelectedPair(NiceAgent* agent, guint, guint, NiceCandidate* l, NiceCandidate* r,
                               gpointer self) {
  auto t = FromHandle(self);
  if (!t) return;
  EnlargeSelectedSocketBuffers(agent, t->stream_id_);
  t->UseSelectedSocket(r);
  t->upper_.OnSelectedPair(CandidatePair{FromNice(l), FromNice(r)});
}

void Transport::OnRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
  auto t = FromHandle(self);
  if (!t || t->stopped_) return;
  t->last_recv_ = SteadyClock::now();
  if (t->quiet_) {
    t->quiet_ = false;
    t->upper_.OnIceState(IceConnectionState::kConnected);
  }
  // One read may hold several datagrams (coalesced reads), each one or more
  // DTLS records, or a STUN message the agent did not see; anything else
  // on this component is not ours.
  SplitRead(
      base::ByteView(reinterpret_cast<const uint8_t*>(buf), len),
      [&t](base::ByteView record) { t->upper_.OnIceRecord(record); },
      [&t](base::ByteView message) { t->AnswerStun(message); });
  t->ReadBatches();
}

void Transport::ReadBatches() {
  for (int round = 0; round < kBatchesPerRead && CanReadBatches(); ++round) {
    const size_t n = reads_.Read(g_socket_get_fd(batch_socket_));
    for (size_t i = 0; i < n && !stopped_; ++i) {
      if (!reads_.From(i, selected_remote_)) {
        LeaveToAgent();  // someone else's: the agent's to see
        continue;
      }
      SplitRead(
          reads_.datagram(i), [this](base::ByteView record) { upper_.OnIceRecord(record); },
          [this](base::ByteView message) {
            if (!IsBindingRequest(message)) {
              LeaveToAgent();
              return;
            }
            gboolean controlling = FALSE;
            g_object_get(agent_, "controlling-mode", &controlling, nullptr);
            auto reply = AnswerBindingRequest(message, local_, selected_remote_,
                                              selected_remote_len_, controlling != FALSE);
            if (reply) {
              out_batch_->Add(*reply);
            } else {
              LeaveToAgent();
            }
          });
    }
    if (n < reads_.slots()) break;  // the socket is empty
  }
}

void Transport::AnswerStun(base::ByteView message) {
  // Only reads of the selected socket coalesce, and only datagrams of one
  // sender: the remote of the selected pair.
  if (stopped_ || selected_remote_len_ == 0) return;
  gboolean controlling = FALSE;
  g_object_get(agent_, "controlling-mode", &controlling, nullptr);
  auto reply = AnswerBindingRequest(message, local_, selected_remote_, selected_remote_len_,
                                    controlling != FALSE);
  if (reply) out_batch_->Add(*reply);
}

void Transport::UseSelectedSocket(const NiceCandidate* remote) {
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_id_, 1);
  selected_remote_len_ = 0;
  if (batch_socket_ != nullptr) {
    g_object_unref(batch_socket_);
    batch_socket_ = nullptr;
  }
  if (socket == nullptr) {
    out_batch_->ClearPath();
    return;
  }
  struct sockaddr_storage sa {};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&sa));
  socklen_t sa_len = sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (sa.ss_family == AF_INET || sa.ss_family == AF_INET6) {
    EnableCoalescedReads(g_socket_get_fd(socket));
    out_batch_->SetPath(socket, reinterpret_cast<sockaddr*>(&sa), sa_len);
    selected_remote_ = sa;
    selected_remote_len_ = sa_len;
    batch_socket_ = G_SOCKET(g_object_ref(socket));
  } else {
    out_batch_->ClearPath();
  }
  g_object_unref(socket);
}

// What is left of the failed time-out since the remote description,
// rounded up.
std::chrono::milliseconds Transport::GiveUpLeft() const {
  return std::chrono::ceil<std::chrono::milliseconds>(remote_set_at_ + opts_.timeouts.failed -
                                                      SteadyClock::now());
}

// The loop's timers count from the time its iteration began, so one may
// fire a little early: the give-up timer checks the clock and, if the
// time-out has not quite passed, waits for the rest.
void Transport::ArmGiveUp(std::chrono::milliseconds left) {
  give_up_timer_ = loop_.AddTimeout(
      uint32_t(left.count()),
      [](gpointer p) -> gboolean {
        if (auto t = FromHandle(p)) {
          t->give_up_timer_ = 0;
          if (!t->stopped_ && !t->connected_once_) {
            auto rest = t->GiveUpLeft();
            if (rest.count() > 0) {
              t->ArmGiveUp(rest);
            } else {
              t->loop_.RemoveSource(t->retry_timer_);
              t->upper_.OnIceState(IceConnectionState::kFailed);
            }
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Handle(weak_from_this()), [](gpointer h) { delete static_cast<Handle*>(h); });
}

void Transport::OnChecksExhausted() {
  if (stopped_ || retry_timer_ != 0) return;
  if (controlling_) {
    auto left = GiveUpLeft();
    if (left.count() <= 0) {
      upper_.OnIceState(IceConnectionState::kFailed);
      return;
    }
    // The verdict comes when the time-out passes, not at the end of the
    // round of checks running then.
    if (give_up_timer_ == 0) ArmGiveUp(left);
  }
  retry_timer_ = loop_.AddTimeout(
      kCheckRetryPauseMs,
      [](gpointer p) -> gboolean {
        if (auto t = FromHandle(p)) {
          t->retry_timer_ = 0;
          t->RetryChecks();
        }
        return G_SOURCE_REMOVE;
      },
      new Handle(weak_from_this()), [](gpointer h) { delete static_cast<Handle*>(h); });
}

void Transport::RetryChecks() {
  if (stopped_ || connected_once_) return;
  LeaveToAgent();
  check_retries_++;
  // A restart drops the remote generation and draws new local
  // credentials; the peer knows only the ones it was given, so both are
  // put back as they were. The local candidates stay.
  nice_agent_restart_stream(agent_, stream_id_);
  nice_agent_set_local_credentials(agent_, stream_id_, local_.ufrag.c_str(), local_.pwd.c_str());
  nice_agent_set_remote_credentials(agent_, stream_id_, remote_ufrag_.c_str(), remote_pwd_.c_str());
  GSList* list = nullptr;
  for (NiceCandidate* c : remote_candidates_) list = g_slist_append(list, c);
  if (list != nullptr) nice_agent_set_remote_candidates(agent_, stream_id_, 1, list);
  g_slist_free(list);
  if (remote_end_of_candidates_) nice_agent_peer_candidate_gathering_done(agent_, stream_id_);
}

void Transport::Tick() {
  if (stopped_) return;
  upper_.OnIceTick();
  auto idle = SteadyClock::now() - last_recv_;
  const auto& t = opts_.timeouts;
  if (idle >= t.failed) {
    upper_.OnIceState(IceConnectionState::kFailed);
    loop_.RemoveSource(timer_);
  } else if (idle >= t.disconnected) {
    quiet_ = true;
    upper_.OnIceState(IceConnectionState::kDisconnected);
  }
}

}  // namespace kestry::rtc::ice
