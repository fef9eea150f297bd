// The signal exchange of a Peer: offers, answers, ICE restarts, held-back
// remote candidates and the peer's own signals on their way to the sink.
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::webrtcpeer {

// Returns the value of the first matching line, so in "v=0\r\na=ice-ufrag:Ab12\r\n" the result is
// "Ab12". Lines may end in LF or CRLF. A line with the prefix and no value is passed over. The
// empty result means "unknown", and AddRemoteCandidate then skips its comparison.
std::string ExtractICEUfrag(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=ice-ufrag:";
  size_t pos = 0;
  // pos may equal the size after a final newline: the line is then empty, find gives npos and the
  // loop ends.
  while (pos <= sdp.size()) {
    size_t end = sdp.find('\n', pos);
    std::string_view line =
        sdp.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kPrefix.size() && line.substr(0, kPrefix.size()) == kPrefix) {
      return std::string(line.substr(kPrefix.size()));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::string();
}

namespace {

rtc::IceCandidateInit ToStack(const signaling::ICECandidateInit& c) {
  rtc::IceCandidateInit out;
  out.candidate = c.Candidate.value_or(std::string());
  out.sdp_mid = c.SDPMid;
  out.sdp_mline_index = c.SDPMLineIndex;
  out.username_fragment = c.UsernameFragment;
  return out;
}

}  // namespace

// signal_mu_ stays held through gathering and the sink call, so an incoming signal waits in
// HandleSignal until the offer has gone out or failed.
base::Error Peer::Start(const base::Context& ctx) {
  base::MutexLock signal_lock(signal_mu_);
  if (role_ != RoleInitiator) return ErrOnlyInitiatorCanStartOffer;
  if (done_.IsSet()) return ErrClosed;
  return CreateOffer(ctx, /*restart=*/false);
}

// Runs under signal_mu_ but without mu_, which it takes itself. A failure up to the missing-offer
// check fails the whole peer; an error from the sink is only returned.
base::Error Peer::CreateOffer(const base::Context& ctx, bool restart) {
  {
    base::MutexLock lock(mu_);
    if (awaiting_answer_) return ErrOfferAlreadyInFlight;
    if (restart) {
      PublishLocked(MakeState(StateKind::kICERestarting, generation_, ErrPeerICERestart.text()));
    } else {
      PublishLocked(MakeState(StateKind::kNegotiating, generation_));
    }
    // From here until HandleAnswer clears the flag, a second offer is refused, a restart request
    // counts as satisfied and the initiator's remote candidates are queued.
    awaiting_answer_ = true;
  }
  auto offer = pc_->CreateOffer(restart);
  if (!offer.ok()) {
    Fail(ErrOfferCreationFailed);
    return offer.error();
  }
  std::shared_ptr<const base::Event> gathered;
  // Fetched before SetLocalDescription, the call that starts gathering in WebRTC, so the end of
  // gathering cannot slip by unwatched.
  if (disable_trickle_ice_) gathered = pc_->GatheringComplete();
  if (base::Error err = pc_->SetLocalDescription(*offer)) {
    Fail(ErrLocalOfferFailed);
    return err;
  }
  if (disable_trickle_ice_) {
    if (base::Error err = WaitForGathering(ctx, gathered)) {
      Fail(ErrICEGatheringFailed);
      return err;
    }
  }
  // Read back from the stack, not taken from the offer made above: after gathering, this is the
  // text that holds the candidates.
  auto local = pc_->LocalDescription();
  if (!local || local->type != rtc::SdpType::kOffer) {
    Fail(ErrLocalOfferMissing);
    return ErrLocalOfferMissing;
  }
  return EmitSignal(ctx, signaling::Signal{std::string(signaling::SignalOffer), local->sdp, {}});
}

// A null event means there is nothing to wait for. Otherwise the index from WaitAny tells which
// came first: gathering, the peer's close or the end of the context.
base::Error Peer::WaitForGathering(const base::Context& ctx,
                                   const std::shared_ptr<const base::Event>& gathered) {
  if (!gathered) return base::Error();
  int i = base::WaitAny({gathered.get(), &done_, &ctx.Done()});
  if (i == 0) return base::Error();
  if (i == 1) return ErrClosed;
  return base::Wrap(ErrICEGatheringAborted, ctx.Err());
}

// Signals are handled one at a time under signal_mu_. Whatever is no offer, answer or restart is
// dereferenced as a candidate at the end, which relies on Validate having checked type and
// content.
base::Error Peer::HandleSignal(const base::Context& ctx, const signaling::Signal& signal) {
  KESTRY_RETURN_IF_ERROR(signal.Validate());
  base::MutexLock signal_lock(signal_mu_);
  if (done_.IsSet()) return ErrClosed;
  if (ctx.IsDone()) return ctx.Err();
  if (signal.Type == signaling::SignalOffer) return HandleOffer(ctx, signal.SDP);
  if (signal.Type == signaling::SignalAnswer) return HandleAnswer(signal.SDP);
  if (signal.Type == signaling::SignalRestart) {
    if (role_ != RoleInitiator) return ErrUnexpectedRestart;
    bool ready;
    {
      base::MutexLock lock(mu_);
      ready = !awaiting_answer_ && pc_->RemoteDescription().has_value();
    }
    // A restart request while an offer is out (or before the first answer)
    // is satisfied by that offer.
    if (!ready) return base::Error();
    return RestartLocked(ctx);
  }
  return HandleCandidate(*signal.Candidate);
}

// The order matters: state and ufrag first, then the remote description, then the held candidates
// that need both, then the answer. Errors go back to the caller without Fail.
base::Error Peer::HandleOffer(const base::Context& ctx, const std::string& sdp) {
  if (role_ != RoleJoiner) return ErrUnexpectedOffer;
  bool reoffer;
  {
    base::MutexLock lock(mu_);
    reoffer = pc_->RemoteDescription().has_value();
    if (reoffer) {
      // The budget is checked before anything moves: a refused re-offer is
      // counted, but generation, state and a running validation stay as
      // they are, so the peer never strands in "validating".
      if (restart_count_ >= MaxICERestarts) {
        restart_count_++;
        return ErrICERestartBudgetExhausted;
      }
      restart_count_++;
      generation_++;
      PublishLocked(MakeState(StateKind::kICERestarting, generation_, ErrPeerICERestart.text()));
    } else {
      PublishLocked(MakeState(StateKind::kNegotiating, generation_));
    }
    remote_ufrag_ = ExtractICEUfrag(sdp);
  }
  // Done with mu_ released, because closing a stream leads to UnregisterStream, which locks mu_.
  if (reoffer) CloseAllStreams(ErrICERestarting);
  if (base::Error err = pc_->SetRemoteDescription({rtc::SdpType::kOffer, sdp})) {
    return base::Wrap(ErrRemoteOfferInvalid, err);
  }
  KESTRY_RETURN_IF_ERROR(FlushCandidates());
  auto answer = pc_->CreateAnswer();
  if (!answer.ok()) return base::Wrap(ErrAnswerCreationFailed, answer.error());
  std::shared_ptr<const base::Event> gathered;
  if (disable_trickle_ice_) gathered = pc_->GatheringComplete();
  if (base::Error err = pc_->SetLocalDescription(*answer)) {
    return base::Wrap(ErrLocalAnswerFailed, err);
  }
  if (disable_trickle_ice_) KESTRY_RETURN_IF_ERROR(WaitForGathering(ctx, gathered));
  auto local = pc_->LocalDescription();
  if (!local || local->type != rtc::SdpType::kAnswer) return ErrLocalAnswerMissing;
  KESTRY_RETURN_IF_ERROR(
      EmitSignal(ctx, signaling::Signal{std::string(signaling::SignalAnswer), local->sdp, {}}));
  // Only a re-offer starts validation here, and only once its answer has passed the sink.
  if (reoffer) StartValidation();
  return base::Error();
}

// The flag is cleared before the answer is applied, so a repeated answer gets
// ErrStaleOrUnexpectedAnswer and does not reach the stack.
base::Error Peer::HandleAnswer(const std::string& sdp) {
  if (role_ != RoleInitiator) return ErrUnexpectedAnswer;
  {
    base::MutexLock lock(mu_);
    if (!awaiting_answer_) return ErrStaleOrUnexpectedAnswer;
    awaiting_answer_ = false;
    remote_ufrag_ = ExtractICEUfrag(sdp);
  }
  if (base::Error err = pc_->SetRemoteDescription({rtc::SdpType::kAnswer, sdp})) {
    return base::Wrap(ErrRemoteAnswerInvalid, err);
  }
  // Candidates can be added only after the remote description is set, which is why they were held
  // until now.
  KESTRY_RETURN_IF_ERROR(FlushCandidates());
  StartValidation();
  return base::Error();
}

// The lock in the name is signal_mu_; mu_ is taken here. Both refusals come before the first
// change, so a refused restart costs no budget and leaves the streams open.
base::Error Peer::RestartLocked(const base::Context& ctx) {
  if (role_ != RoleInitiator) return ErrOnlyInitiatorOwnsRestart;
  {
    base::MutexLock lock(mu_);
    if (restart_count_ >= MaxICERestarts) return ErrICERestartBudgetExhausted;
    if (awaiting_answer_ || !pc_->RemoteDescription().has_value()) return ErrICERestartNotReady;
    restart_count_++;
    generation_++;
    remote_ufrag_.clear();
    validation_serial_++;
  }
  CloseAllStreams(ErrICERestarting);
  return CreateOffer(ctx, /*restart=*/true);
}

// Queues the candidate while there is no remote description for it, or while the one in place is
// about to be replaced by an answer. The ufrag is copied so that the stack is called without mu_.
base::Error Peer::HandleCandidate(const signaling::ICECandidateInit& candidate) {
  std::string ufrag;
  {
    base::MutexLock lock(mu_);
    bool hold =
        !pc_->RemoteDescription().has_value() || (role_ == RoleInitiator && awaiting_answer_);
    if (hold) {
      if (pending_candidates_.size() >= MaxPendingCandidates) return ErrICECandidateQueueLimit;
      pending_candidates_.push_back(candidate);  // a deep copy
      return base::Error();
    }
    ufrag = remote_ufrag_;
  }
  return AddRemoteCandidate(candidate, ufrag);
}

// The swap empties the queue in one step. The first refused candidate ends the flush, and those
// after it are not put back.
base::Error Peer::FlushCandidates() {
  std::vector<signaling::ICECandidateInit> pending;
  std::string ufrag;
  {
    base::MutexLock lock(mu_);
    pending.swap(pending_candidates_);
    ufrag = remote_ufrag_;
  }
  for (const auto& c : pending) {
    if (base::Error err = AddRemoteCandidate(c, ufrag)) {
      return base::Wrap(ErrICECandidateInvalid, err);
    }
  }
  return base::Error();
}

// The comparison needs a ufrag on both sides. With "b2" current, a candidate marked "a1" belongs
// to an earlier ICE generation and is refused, while an unmarked one goes on to the stack.
base::Error Peer::AddRemoteCandidate(const signaling::ICECandidateInit& candidate,
                                     const std::string& ufrag) {
  if (candidate.UsernameFragment && !candidate.UsernameFragment->empty() && !ufrag.empty() &&
      *candidate.UsernameFragment != ufrag) {
    return ErrStaleICECandidateRejected;
  }
  return pc_->AddRemoteCandidate(ToStack(candidate));
}

// Offers, answers and the candidate worker meet here, so the sink runs one call at a time. done_
// is read after the lock, so a call that waited notices a close.
base::Error Peer::EmitSignal(const base::Context& ctx, const signaling::Signal& signal) {
  base::MutexLock lock(outgoing_signal_mu_);
  if (done_.IsSet()) return ErrClosed;
  return send_signal_(ctx, signal);
}

// Only queues, so a slow sink does not hold up the stack's callback. The worker starts with the
// first candidate, under threads_mu_, which keeps it to one thread.
void Peer::OnICECandidate(const rtc::IceCandidateInit& c) {
  // With trickle ICE off the candidates travel inside the offer or answer;
  // the end of gathering sends nothing.
  if (disable_trickle_ice_ || c.candidate.empty()) return;
  signaling::ICECandidateInit init;
  init.Candidate = c.candidate;
  init.SDPMid = c.sdp_mid;
  init.SDPMLineIndex = c.sdp_mline_index;
  init.UsernameFragment = c.username_fragment;
  base::Error err;
  {
    base::MutexLock lock(threads_mu_);
    // A closing peer sends no more signals.
    if (threads_closed_) return;
    err = outgoing_candidates_.TryPush(
        signaling::Signal{std::string(signaling::SignalCandidate), std::string(), init});
    if (!err && !candidate_worker_.joinable()) {
      candidate_worker_ = std::thread([this] { EmitCandidates(); });
    }
  }
  if (err) Fail(ErrICESignalSendFailed);
}

// Gives each candidate its own deadline. A failed send fails the peer, but the loop runs on until
// the queue is closed.
void Peer::EmitCandidates() {
  for (;;) {
    // Close ends the queue; whatever is still queued then meets `done` in
    // EmitSignal and never reaches the sink.
    auto next = outgoing_candidates_.Pop(*base::Background());
    if (!next.ok()) return;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), CandidateSignalTimeout);
    base::Error err = EmitSignal(*ctx, *next);
    cancel();
    if (err) Fail(ErrICESignalSendFailed);
  }
}

// The flag goes up first, so no new worker can start after the swap. The queue must close before
// the join, since the worker's Pop has no deadline. Not to be called on the worker itself, which
// cannot join its own thread.
void Peer::JoinCandidateWorker() {
  std::thread worker;
  {
    base::MutexLock lock(threads_mu_);
    threads_closed_ = true;
    worker.swap(candidate_worker_);
  }
  outgoing_candidates_.Close();
  if (worker.joinable()) worker.join();
}

}  // namespace kestry::webrtcpeer
