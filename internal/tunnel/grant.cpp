// The grant policy (what an invitation allows), the request and grant that
// turn it into authority, and the ledger that enforces the grant.
#include <tuple>

#include "internal/base/crypto.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {

namespace tcpresource = protocol::tcpresource;

namespace {

// Makes an owned copy of the id, because the ledger's sets outlive the caller's view. Whoever
// holds the copy must wipe it with WipeKey or move it into a set.
std::string Key(base::ByteView id) { return std::string(base::AsText(id)); }

void WipeKey(std::string& key) { base::Wipe(key); }

}  // namespace

// Wraps the system's random source in the form that newRequest and authorizeRequest take as a
// parameter, so that tests can pass fixed bytes instead.
EntropyFunc systemEntropy() {
  return [](base::MutableByteView out) { return base::crypto::RandomFill(out); };
}

// ---- Policy ----

GrantPolicy PolicyFromInvitation(const DecodedInvitation& value) {
  // Copies the limits without judging them: a policy from here means nothing until validatePolicy
  // has accepted it.
  GrantPolicy p;
  p.Feature = value.Invitation.Feature;
  p.Resource = value.Resource;
  p.ExpiresAt = WallTime(std::chrono::milliseconds(value.Invitation.ExpiresAtUnixMS));
  p.MaxStreams = value.Invitation.MaxStreams;
  p.MaxBytes = value.Invitation.MaxBytes;
  return p;
}

base::Error validateResource(uint32_t feature, base::ByteView resource) {
  auto d = tcpresource::Unmarshal(resource);
  // The order matters: the descriptor is dereferenced only once it has decoded. A failed decoding
  // and a descriptor that does not suit the feature give the same error.
  if (!d.ok() || tcpresource::ValidateForFeature(feature, *d)) return ErrResourceInvalid;
  return base::Error();
}

// `now` is the moment the policy is judged at: newRequest passes the invitation's issue time,
// authorizeRequest the time its caller gives. The resource comes last because its check relies on
// a feature already accepted here.
base::Error validatePolicy(const GrantPolicy& policy, WallTime now) {
  if (policy.Feature != featurecap::TCPConnect && policy.Feature != featurecap::SSHForward) {
    return ErrPolicyInvalid;
  }
  // Even for the two accepted features, the profile must still promise a reliable ordered lane and
  // a direct path; a profile changed to anything else makes every policy for it invalid.
  auto profile = featurecap::RequireProfile(policy.Feature);
  if (!profile.ok() || profile->LanePolicy != featurecap::LaneStreamReliableOrdered ||
      profile->PathPolicy != featurecap::PathDirectOnly) {
    return ErrPolicyInvalid;
  }
  if (policy.Resource.empty()) return ErrPolicyInvalid;
  // Both ends of the range are allowed, and zero is refused rather than read as unlimited. The
  // byte limit follows the same rule.
  if (policy.MaxStreams < 1 || policy.MaxStreams > profile->MaximumStreams) {
    return ErrPolicyInvalid;
  }
  if (policy.MaxBytes < 1 || policy.MaxBytes > profile->MaximumBytes) return ErrPolicyInvalid;
  // Strictly later: a policy whose expiry equals `now` is already refused.
  if (!(policy.ExpiresAt > now)) return ErrPolicyInvalid;
  return validateResource(policy.Feature, policy.Resource);
}

// ---- Request ----

base::Result<featurecap::Request> NewRequest(const DecodedInvitation& value, uint32_t generation) {
  return newRequest(value, generation, systemEntropy());
}

base::Result<featurecap::Request> newRequest(const DecodedInvitation& value, uint32_t generation,
                                             const EntropyFunc& entropy) {
  if (!entropy) return ErrEntropyInvalid;
  GrantPolicy policy = PolicyFromInvitation(value);
  // The policy is judged at the invitation's own issue time, so no clock is read here. The expiry
  // is compared with the current time in authorizeRequest.
  const WallTime issued(std::chrono::milliseconds(value.Invitation.IssuedAtUnixMS));
  base::Error err = validatePolicy(policy, issued);
  if (err) {
    // Until the resource is moved into the request, this local copy is the one to wipe on each
    // early return; after the move, clearRequest takes over.
    base::Wipe(policy.Resource);
    return err;
  }
  featurecap::Request r;
  // The id gets its full length first, since the entropy function fills the view it is given and
  // cannot grow it.
  r.RequestID.assign(featurecap::IDBytes, 0);
  // An entropy function returns an error, which is true on failure, so this branch is the failing
  // one.
  if (entropy(base::MutableByteView(r.RequestID))) {
    base::Wipe(policy.Resource);
    return ErrEntropyFailed;
  }
  r.Generation = generation;
  r.Feature = policy.Feature;
  r.ResourceDescriptor = std::move(policy.Resource);
  r.RequestedDurationMS = uint32_t(value.Invitation.DurationMS);
  r.MaxStreams = policy.MaxStreams;
  r.MaxBytes = policy.MaxBytes;
  // Encoded only to have the encoder check the finished request. The bytes are wiped and dropped,
  // and the caller gets the request itself.
  auto encoded = featurecap::MarshalRequest(r);
  if (!encoded.ok()) {
    clearRequest(r);
    return encoded.error();
  }
  base::Wipe(*encoded);
  return r;
}

// ---- Authorisation ----

base::Result<featurecap::Grant> AuthorizeRequest(const featurecap::Request& request,
                                                 const GrantPolicy& policy, uint32_t generation,
                                                 WallTime now) {
  return authorizeRequest(request, policy, generation, now, systemEntropy());
}

// Narrows from the outside in: the policy must be valid, the request must fit it, and the grant
// then copies the request's limits, not the policy's. A request for 2 streams under a policy of 4
// therefore yields a grant of 2.
base::Result<featurecap::Grant> authorizeRequest(const featurecap::Request& request,
                                                 const GrantPolicy& policy, uint32_t generation,
                                                 WallTime now, const EntropyFunc& entropy) {
  if (!entropy) return ErrEntropyInvalid;
  KESTRY_RETURN_IF_ERROR(validatePolicy(policy, now));
  // These three must match exactly. Only streams, bytes and duration may be smaller than what the
  // policy allows.
  if (request.Generation != generation || request.Feature != policy.Feature ||
      request.ResourceDescriptor != policy.Resource) {
    return ErrRequestOutsidePolicy;
  }
  if (request.MaxStreams == 0 || request.MaxStreams > policy.MaxStreams) {
    return ErrRequestOutsidePolicy;
  }
  if (request.MaxBytes == 0 || request.MaxBytes > policy.MaxBytes) return ErrRequestOutsidePolicy;
  {
    // A trial encoding as in newRequest. It runs before the duration checks below, so a request of
    // 999 ms is reported as ErrRequestInvalid and not as outside the policy.
    auto encoded = featurecap::MarshalRequest(request);
    if (!encoded.ok()) return ErrRequestInvalid;
    base::Wipe(*encoded);
  }
  // Positive here, because validatePolicy has refused an expiry at or before `now`. Less than a
  // second is still too little: 999 ms left gives ErrGrantExpired.
  const auto remaining = policy.ExpiresAt - now;
  if (remaining < std::chrono::seconds(1)) return ErrGrantExpired;
  if (request.RequestedDurationMS < featurecap::MinDurationMS) return ErrRequestOutsidePolicy;
  // The cast drops the fraction, so the grant cannot outlast the policy by rounding: 90 s and 500
  // µs left become 90000 ms.
  const int64_t remaining_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  // The shorter of the two times wins: a request for 600000 ms with 90000 ms left gets 90000.
  const int64_t valid_for = std::min<int64_t>(remaining_ms, request.RequestedDurationMS);
  featurecap::Grant g;
  g.GrantID.assign(featurecap::IDBytes, 0);
  if (entropy(base::MutableByteView(g.GrantID))) return ErrEntropyFailed;
  g.Generation = generation;
  g.RequestID = request.RequestID;
  g.Feature = request.Feature;
  g.ResourceDescriptor = request.ResourceDescriptor;
  g.ValidForMS = uint32_t(valid_for);
  g.MaxStreams = request.MaxStreams;
  g.MaxBytes = request.MaxBytes;
  // Checks the result against the same rule that ValidateGrantedPolicy applies on receipt, so a
  // grant that breaks it is cleared here instead of being returned.
  base::Error err = featurecap::ValidateGrantWithinRequest(request, g);
  if (err) {
    clearGrant(g);
    return err;
  }
  return g;
}

// Holds a grant to two bounds, the request that was made and the policy that was expected. The
// second matters when the request was wider than the policy: a grant of 4 streams fits a request
// for 4 but not a policy of 3.
base::Error ValidateGrantedPolicy(const featurecap::Request& request,
                                  const featurecap::Grant& grant, const GrantPolicy& expected) {
  // Runs first, so a grant wider than its request reports the error of that check and not
  // ErrGrantOutsidePolicy.
  KESTRY_RETURN_IF_ERROR(featurecap::ValidateGrantWithinRequest(request, grant));
  if (grant.Feature != expected.Feature || grant.ResourceDescriptor != expected.Resource ||
      grant.MaxStreams > expected.MaxStreams || grant.MaxBytes > expected.MaxBytes) {
    return ErrGrantOutsidePolicy;
  }
  return validateResource(grant.Feature, grant.ResourceDescriptor);
}

// ---- Ledger ----

GrantLedger::GrantLedger(const featurecap::Grant& grant, base::TimePoint expires_at, double rate,
                         int64_t burst, base::SteadyNowFunc now_func)
    : grant_(grant),
      expires_at_(expires_at),
      limiter_(rate, burst, now_func),
      now_(now_func ? now_func : base::SteadyNow()) {
  // The parent is the background context, so `fire_done_` is what ends this one, and its end can
  // be read as the revocation.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  done_ctx_ = ctx;
  fire_done_ = cancel;
}

GrantLedger::~GrantLedger() {
  base::MutexLock lock(mu_);
  for (auto set : {&active_, &seen_}) {
    // Elements of a set are const, so each is extracted as a node, which gives write access to
    // wipe it; a plain clear would free the ids unwiped. The iterator moves on before the
    // extraction, which invalidates only the extracted element's iterator.
    for (auto it = set->begin(); it != set->end();) {
      auto node = set->extract(it++);
      WipeKey(node.value());
    }
  }
  clearGrant(grant_);
}

// Checks the grant, then turns its relative lifetime into a deadline on the monotonic clock, so
// later changes of the wall clock do not move it.
base::Result<std::shared_ptr<GrantLedger>> GrantLedger::New(const featurecap::Grant& grant,
                                                            base::TimePoint now,
                                                            base::SteadyNowFunc now_func,
                                                            double rate_override) {
  auto profile = featurecap::RequireProfile(grant.Feature);
  if (!profile.ok()) return ErrGrantInvalid;
  // The encoder is the validator here: a grant with zero streams, for example, fails at this step.
  auto encoded = featurecap::MarshalGrant(grant);
  if (!encoded.ok()) return ErrGrantInvalid;
  base::Wipe(*encoded);
  if (grant.GrantID.size() != featurecap::IDBytes) return ErrGrantInvalid;
  const auto expires = now + std::chrono::milliseconds(grant.ValidForMS);
  // The constructor is private, which rules out std::make_shared. The profile's buffered bytes
  // become the limiter's burst, and so also the largest amount that ReserveRate accepts at once.
  return std::shared_ptr<GrantLedger>(new GrantLedger(
      grant, expires, rate_override > 0 ? rate_override : double(profile->MaximumRate),
      int64_t(profile->MaximumBufferedBytes), std::move(now_func)));
}

// Keeps the first reason: later calls change nothing. It only marks Done as due, so each caller
// needs a FireGuard declared before its lock, or the contexts waiting on Done would not hear of it
// from that call.
void GrantLedger::revokeLocked(uint32_t reason) {
  if (revoked_) return;
  revoked_ = true;
  revoke_code_ = reason;
  pending_fire_ = true;
}

// Fires Done after the lock is released: cancelling the contexts that hang
// on it runs their callbacks on this thread, and none of them may run under
// the ledger's lock.
GrantLedger::FireGuard::~FireGuard() {
  bool fire;
  {
    base::MutexLock lock(ledger->mu_);
    // Taking the flag and clearing it under the lock lets exactly one guard fire, even if several
    // threads leave ledger methods together.
    fire = std::exchange(ledger->pending_fire_, false);
  }
  if (fire) ledger->fire_done_();
}

// The ledger has no timer: expiry is noticed when a call brings a `now` at or past the deadline.
// That call gets ErrGrantExpired and records the revocation; later ones get ErrGrantRevoked, even
// with an earlier `now`.
base::Error GrantLedger::availableLocked(base::TimePoint now) {
  if (revoked_) return ErrGrantRevoked;
  if (now < expires_at_) return base::Error();
  revokeLocked(RevokeReasonExpired);
  return ErrGrantExpired;
}

base::Error GrantLedger::StartStream(base::ByteView stream_id, base::TimePoint now) {
  if (stream_id.size() != streamIDBytes) return ErrStreamIDInvalid;
  // Must stay above the lock: locals are destroyed in reverse order, so the guard runs after the
  // unlock. Swapped, it would take the mutex while this call still holds it.
  FireGuard fire{this};
  base::MutexLock lock(mu_);
  KESTRY_RETURN_IF_ERROR(availableLocked(now));
  std::string key = Key(stream_id);
  // `seen_` keeps ids after their streams end, so an id works once per grant. EndStream removes it
  // from `active_` alone.
  if (seen_.count(key) != 0) {
    WipeKey(key);
    return ErrStreamIDReused;
  }
  // Caps the memory that `seen_` can take. Unlike the limit below, this one ends the grant: after
  // 1024 ids, the next new one revokes it.
  if (seen_.size() >= MaximumStreamIDsPerGrant) {
    WipeKey(key);
    revokeLocked(RevokeReasonProtocolError);
    return ErrStreamIDBudget;
  }
  // A refusal that leaves the grant alive. The id is not yet in `seen_`, so the caller may try the
  // same one again once another stream has ended.
  if (active_.size() >= grant_.MaxStreams) {
    WipeKey(key);
    return ErrStreamLimit;
  }
  // Copied into the first set and moved into the second; the other order would insert an emptied
  // key.
  seen_.insert(key);
  active_.insert(std::move(key));
  return base::Error();
}

// Charges bytes to the budget shared by all the grant's streams. An amount of zero is accepted and
// charges nothing, but still needs an active stream and a live grant.
base::Error GrantLedger::Consume(base::ByteView stream_id, int64_t amount, base::TimePoint now) {
  if (stream_id.size() != streamIDBytes || amount < 0) return ErrByteAccountingInvalid;
  FireGuard fire{this};
  base::MutexLock lock(mu_);
  KESTRY_RETURN_IF_ERROR(availableLocked(now));
  std::string key = Key(stream_id);
  const bool active = active_.count(key) != 0;
  WipeKey(key);
  if (!active) return ErrStreamNotActive;
  // The first comparison below catches a sum that wrapped round. With 1000 of 1000 bytes used, one
  // more gives 1001: the grant is revoked and `used_bytes_` stays 1000, since the amount is stored
  // only after the check.
  const uint64_t next = used_bytes_ + uint64_t(amount);
  if (next < used_bytes_ || next > grant_.MaxBytes) {
    revokeLocked(RevokeReasonByteBudget);
    return ErrByteLimit;
  }
  used_bytes_ = next;
  return base::Error();
}

base::Error GrantLedger::WaitConsume(const base::Context* ctx, base::ByteView stream_id,
                                     int64_t amount, base::TimePoint now) {
  if (ctx == nullptr) return ErrContextInvalid;
  // Reserve now and sleep out the debt while watching the caller's context
  // and the ledger's revocation together: no watcher thread is needed.
  auto delay = ReserveRate(amount, now);
  if (!delay.ok()) return delay.error();
  if (delay->count() > 0) {
    // Reads the real clock, not `now_`, because the thread sleeps in real time even when a test
    // drives the limiter with its own clock.
    const base::TimePoint until = base::Clock::now() + *delay;
    const int which = base::WaitAny({&ctx->Done(), &Done()}, until);
    // A negative result means that the time ran out with neither event set, so the reservation has
    // matured and the bytes can be charged.
    if (which >= 0) {
      // These bytes will not be sent, so their tokens go back; otherwise other streams would wait
      // for traffic that never happened.
      limiter_.Return(amount);
      // If both events have fired, the caller's own context decides the error.
      if (ctx->IsDone()) return ctx->Err();
      return ErrGrantRevoked;
    }
  }
  // The grant may have expired or the stream ended during the wait, so Consume checks both again
  // with a fresh time.
  return Consume(stream_id, amount, now_());
}

base::Result<std::chrono::nanoseconds> GrantLedger::ReserveRate(int64_t amount,
                                                                base::TimePoint now) {
  {
    // The inner block ends the lock, and fires a due Done, before the limiter is used; `mu_` does
    // not guard the limiter.
    FireGuard fire{this};
    base::MutexLock lock(mu_);
    KESTRY_RETURN_IF_ERROR(availableLocked(now));
  }
  // Zero is refused here although Consume accepts it, and so is anything above the burst: callers
  // must split larger amounts.
  if (amount <= 0 || amount > limiter_.burst()) return ErrRateAccountingInvalid;
  auto delay = limiter_.Reserve(amount);
  if (delay.ok() && delay->count() > 0) rate_waits_.fetch_add(1, std::memory_order_relaxed);
  return delay;
}

// Does nothing for an id of the wrong size or one that is not active, so ending a stream twice is
// harmless. It also works after a revocation, and needs no FireGuard because nothing here revokes.
void GrantLedger::EndStream(base::ByteView stream_id) {
  if (stream_id.size() != streamIDBytes) return;
  std::string key = Key(stream_id);
  {
    base::MutexLock lock(mu_);
    auto it = active_.find(key);
    if (it != active_.end()) {
      auto node = active_.extract(it);
      WipeKey(node.value());
    }
  }
  WipeKey(key);
}

void GrantLedger::Revoke(uint32_t reason) {
  FireGuard fire{this};
  base::MutexLock lock(mu_);
  revokeLocked(reason);
}

LedgerSnapshot GrantLedger::Snapshot(base::TimePoint now) {
  FireGuard fire{this};
  base::MutexLock lock(mu_);
  // Not a pure read: a snapshot taken at or after the deadline records the expiry itself, so its
  // fields already show it and Done fires on return.
  if (!revoked_ && !(now < expires_at_)) revokeLocked(RevokeReasonExpired);
  LedgerSnapshot s;
  s.active = uint32_t(active_.size());
  s.used = used_bytes_;
  s.revoked = revoked_;
  s.reason = revoke_code_;
  return s;
}

std::pair<base::ContextPtr, base::CancelFunc> contextWithGrantCancellation(
    const base::ContextPtr& parent, const std::shared_ptr<GrantLedger>& ledger) {
  // Named variables, not a structured binding: the lambda below captures
  // `cancel`, which not every supported compiler allows for bindings.
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(parent);
  // Without a ledger, the result is a plain child of the parent.
  if (ledger == nullptr) return {ctx, cancel};
  const base::ContextPtr done = ledger->DoneContext();
  // With a ledger that is already revoked, the new context ends at once.
  const uint64_t id = done->OnCancel(cancel);
  // Detaches the callback before ending the context. The function holds the ledger's context but
  // not the ledger, so it can still be called after the ledger is gone. Until it is called, the
  // callback stays registered there.
  return {ctx, [done, id, cancel] {
            done->RemoveOnCancel(id);
            cancel();
          }};
}

// Answers with a usable reason in every case: a ledger that is still live, or one revoked with
// reason 0, counts as canceled. The snapshot may itself find the grant expired.
uint32_t grantRevocationReason(GrantLedger& ledger) {
  LedgerSnapshot s = ledger.Snapshot(base::Clock::now());
  if (s.revoked && s.reason != 0) return s.reason;
  return RevokeReasonCanceled;
}

uint32_t contextRevocationReason(const base::Error& err) {
  // Looks through wrapped errors too, so a deadline error inside another one still counts as
  // expiry.
  return base::Is(err, base::ErrDeadlineExceeded) ? RevokeReasonExpired : RevokeReasonCanceled;
}

// Expiry and cancellation become the ordinary context errors whichever side reported them; for all
// other reasons, unknown ones included, `peer` picks the error.
base::Error grantTerminalError(uint32_t reason, bool peer) {
  if (reason == RevokeReasonExpired) return base::ErrDeadlineExceeded;
  if (reason == RevokeReasonCanceled) return base::ErrCanceled;
  return peer ? ErrGrantRevokedByPeer : ErrGrantRevoked;
}

namespace {

uint32_t ProfileStreams(uint32_t feature) {
  auto profile = featurecap::ProfileFor(feature);
  // Zero stands for "no profile" and makes StreamLimitDetail leave out the upper limit.
  return profile ? profile->MaximumStreams : 0;
}

// The limit a stream met: the grant's concurrent streams, and the option
// that raises it up to the preset's most.
std::string StreamLimitDetail(const featurecap::Grant& grant) {
  std::string detail = "the grant's " + std::to_string(grant.MaxStreams) +
                       " concurrent streams are all in use; the provider's --max-streams "
                       "raises it";
  if (const uint32_t most = ProfileStreams(grant.Feature); most != 0) {
    detail += " (at most " + std::to_string(most) + ")";
  }
  return detail;
}

}  // namespace

// The detail is attached around the error of grantTerminalError, so the wording depends on the
// reason while the underlying error stays the same.
base::Error describeGrantEnd(uint32_t reason, bool peer, const featurecap::Grant& grant) {
  const base::Error err = grantTerminalError(reason, peer);
  switch (reason) {
    case RevokeReasonExpired:
      return err;
    case RevokeReasonCanceled:
      return peer ? base::WithDetail(err, "the peer ended the tunnel") : err;
    case RevokeReasonByteBudget:
      // Both sides count every byte of both directions; whichever passes
      // the budget first ends the grant for both.
      return base::WithDetail(err, "the byte budget of " + std::to_string(grant.MaxBytes) +
                                       " bytes (both directions together) was used up; the "
                                       "provider's --max-bytes raises it");
    case RevokeReasonProtocolError:
      return base::WithDetail(err, "the grant's " + std::to_string(MaximumStreamIDsPerGrant) +
                                       " stream ids were used up");
    // The reason may come from the peer, so a number not known here is shown as it came.
    default:
      return base::WithDetail(err, "revocation reason " + std::to_string(reason));
  }
}

base::Error streamLimitError(const featurecap::Grant& grant) {
  return base::WithDetail(ErrStreamLimit, StreamLimitDetail(grant));
}

// Translates the reason number of a reject into words; an unknown number is kept in the text.
base::Error streamRejectedError(uint32_t reason, const featurecap::Grant& grant) {
  switch (reason) {
    case streamRejectPolicy:
      return base::WithDetail(ErrStreamRejected, "the provider refused the stream's id");
    case streamRejectLimit:
      return base::WithDetail(ErrStreamRejected, "the provider's stream limit was reached: " +
                                                     StreamLimitDetail(grant));
    case streamRejectDial:
      return base::WithDetail(ErrStreamRejected,
                              "the target refused the connection or could not be reached "
                              "from the provider");
    case streamRejectTimeout:
      return base::WithDetail(ErrStreamRejected,
                              "the provider did not receive the stream's channel in time");
    default:
      return base::WithDetail(ErrStreamRejected, "reason " + std::to_string(reason));
  }
}

}  // namespace kestry::tunnel
