/*
 * Runs one side of a pairing in which a creator passes a 32-byte secret to a joiner who enters the
 * same words and a short code. The joiner sends hello, checks the challenge, then runs a
 * password-based key agreement per entered code; the creator answers, and seals the secret only
 * for an attempt whose confirmation verifies. view_.Phase decides which calls and frames have an
 * effect, and Handle routes inbound frames by role. The last frame worth repeating stays in
 * retry_. Operations hold mu_, and a timer closes the exchange at its deadline and wipes its keys.
 */
#include "internal/shortpairing/exchange.h"

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/thread_annotations.h"
#include "internal/shortpairing/frames.h"
#include "internal/shortpairing/labels.h"

namespace kestry::shortpairing {

namespace crypto = base::crypto;
namespace spake = pairingcrypto;

// One key agreement, held in attempts_ under its attempt id by both roles. The creator's response
// is the pake-response frame, the joiner's is pake-confirm; terminal, received, remaining and ack
// are filled on the creator side alone.
struct Exchange::attempt {
  std::string id;
  // received keeps the first confirmation seen and terminal the frame that answered it, so a
  // repeated confirmation gets the same bytes back. ack is the proof expected from the joiner.
  Bytes publicA, publicB, transcript, confirmation, response, terminal, received, ack;
  std::unique_ptr<spake::Participant> participant;
  std::unique_ptr<spake::Result> result;
  int remaining = 0;
  PersistenceIntent intent;

  ~attempt() { destroy(); }
  // Runs a second time from the destructor after an explicit call; the pointers are null by then,
  // so they are not destroyed twice.
  void destroy() {
    if (participant) participant->Destroy();
    participant.reset();
    if (result) result->Destroy();
    result.reset();
    for (Bytes* b :
         {&publicA, &publicB, &transcript, &confirmation, &response, &terminal, &received, &ack}) {
      base::Wipe(*b);
    }
  }
};

namespace {

Frames One(Bytes b) {
  Frames f;
  f.push_back(std::move(b));
  return f;
}

// The cast drops any fraction of a millisecond, so a time does not always survive the trip through
// FromUnixMillis unchanged.
int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
WallTime FromUnixMillis(int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

// An intent that is not requested must carry a zero expiry, while a requested one may carry zero
// or more.
bool Valid(const PersistenceIntent& i) { return i.Requested ? i.ExpiresAt >= 0 : i.ExpiresAt == 0; }

// The sealed plaintext: the bare secret, or the durable form.
base::Result<DeliveredSecret> decodeDeliveryPayload(ByteView plaintext) {
  DeliveredSecret out;
  std::string_view text = base::AsText(plaintext);
  // The bare form is tried first and leaves Intent at its default; text that does not decode to 32
  // bytes goes on to the object form.
  if (auto bare = decode(text, 32); bare.ok()) {
    out.Secret = SecretBytes(std::move(*bare));
    return out;
  }
  auto members = ReadFlatObject(text);
  if (!members.ok()) return ErrDeliveryInvalid;
  bool durable = false, have_secret = false;
  int64_t expires = 0;
  // An unknown name, or a known name with the wrong kind of value, rejects the whole object. Text
  // is wiped on the way because it may hold the secret.
  for (JsonMember& m : *members) {
    if (m.name == "secret" && m.kind == JsonMember::Kind::kString) {
      auto s = decode(m.text, 32);
      base::Wipe(m.text);
      if (!s.ok()) return ErrDeliveryInvalid;
      out.Secret = SecretBytes(std::move(*s));
      have_secret = true;
    } else if (m.name == "durable" && m.kind == JsonMember::Kind::kBool) {
      durable = m.boolean;
    } else if (m.name == "expiresAt" && m.kind == JsonMember::Kind::kInt) {
      // The integer may arrive as signed or unsigned; the unsigned branch takes it only up to
      // INT64_MAX, so the cast cannot turn it negative.
      expires = m.integer;
    } else if (m.name == "expiresAt" && m.kind == JsonMember::Kind::kUint &&
               m.unsigned_integer <= uint64_t(INT64_MAX)) {
      expires = int64_t(m.unsigned_integer);
    } else {
      base::Wipe(m.text);
      return ErrDeliveryInvalid;
    }
  }
  // The object form is valid only with durable set to true. A missing expiresAt leaves expires at
  // 0, which is accepted.
  if (!have_secret || !durable || expires < 0) return ErrDeliveryInvalid;
  out.Intent = PersistenceIntent{true, expires};
  return out;
}

}  // namespace

// Shared by the exchange and its timer callbacks, so that a callback running after the exchange is
// gone finds x null instead of a dangling pointer. mu must be held to read or clear x.
struct Exchange::timerGuard {
  base::Mutex mu;
  Exchange* x = nullptr;
};

// Held with the exchange's lock through an operation: when the state a
// caller reads (State) differs at the end from what it was at the start,
// the change event is raised. Its copy of the code is wiped with it.
struct Exchange::changeWatch {
  explicit changeWatch(Exchange* x)
      : x(x),
        phase(x->view_.Phase),
        mode(x->view_.Mode),
        code(x->view_.VerificationCode),
        deadline(x->deadline_),
        attempts(x->view_.AttemptsRemaining) {}
  // Declare the watch after the MutexLock: locals are destroyed in reverse order, so this
  // comparison then still runs under the exchange's lock.
  ~changeWatch() {
    const Snapshot& v = x->view_;
    if (v.Phase != phase || v.Mode != mode || v.VerificationCode != code ||
        x->deadline_ != deadline || v.AttemptsRemaining != attempts) {
      x->changes_.Put(true);
    }
    base::Wipe(code);
  }
  changeWatch(const changeWatch&) = delete;
  changeWatch& operator=(const changeWatch&) = delete;

  Exchange* const x;
  const std::string phase, mode;
  std::string code;
  const WallTime deadline;
  const int attempts;
};

Exchange::Exchange(bool creator, PersistenceIntent intent, WallClock clock)
    : creator_(creator),
      localIntent_(intent),
      clock_(std::move(clock)),
      guard_(std::make_shared<timerGuard>()) {
  guard_->x = this;
}

// Close releases mu_ before guard_->mu is taken. Taking the guard waits for a callback already
// using the pointer, and clearing x turns later callbacks into no-ops.
Exchange::~Exchange() {
  Close();
  base::MutexLock lock(guard_->mu);
  guard_->x = nullptr;
}

base::Result<std::unique_ptr<Exchange>> Exchange::NewWithIntent(bool creator,
                                                                std::string_view words,
                                                                PersistenceIntent intent,
                                                                WallClock clock) {
  // The key comes from the normalized words, so spellings that normalize alike give the same key.
  // The canonical text is wiped on the failure path as well as after use.
  KESTRY_ASSIGN_OR_RETURN(std::string canonical, NormalizeWords(words));
  if (!Valid(intent)) {
    base::Wipe(canonical);
    return ErrDurableInvalid;
  }
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  std::unique_ptr<Exchange> x(new Exchange(creator, intent, std::move(clock)));
  base::MutexLock lock(x->mu_);
  x->key_ = controlKey(canonical);
  base::Wipe(canonical);
  x->view_.Phase = "idle";
  x->view_.AttemptsRemaining = MaxAttempts;
  WallTime t = x->now();
  // expires_ is the outer limit for the whole exchange and deadline_ the limit for the current
  // step. Both must be set before the timer is armed, which reads deadline_.
  x->expires_ = t + kExchangeLifetime;
  x->deadline_ = x->expires_;
  x->armTimerLocked();
  return x;
}

// --- deadlines and closing -------------------------------------------------

void Exchange::expireLocked() {
  // Checks the clock directly, so an operation that runs before a late timer still sees the
  // exchange as closed. A time equal to the deadline counts as expired.
  if (!closed_ && now() >= deadline_) closeLocked();
}

bool Exchange::readyLocked() {
  expireLocked();
  return !closed_;
}

void Exchange::setDeadline(std::chrono::milliseconds d) { setDeadlineAt(now() + d); }

// A step can never outlast the exchange: with expires_ at 12:10 and t at 12:15, deadline_ becomes
// 12:10.
void Exchange::setDeadlineAt(WallTime t) {
  deadline_ = t > expires_ ? expires_ : t;
  armTimerLocked();
}

// Replaces the running timer with one for the current deadline. The wait is
// measured on the exchange's own clock and run on the monotonic one.
void Exchange::armTimerLocked() {
  if (closed_) return;
  if (timer_) base::Timer::Cancel(timer_);
  auto left = deadline_ - now();
  // A deadline already in the past becomes a zero wait, so the timer is due at once.
  if (left < WallTime::duration::zero()) left = WallTime::duration::zero();
  base::TimePoint when =
      base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(left);
  WallTime armed = deadline_;
  // The callback holds the guard and the deadline it was armed for, not a pointer to the exchange,
  // which may be destroyed before it fires.
  std::shared_ptr<timerGuard> guard = guard_;
  timer_ = base::Timer::Schedule(when, [guard, armed] { fire(guard, armed); });
}

// The timer thread serves every timer of the process, so it never waits for
// the exchange's lock, which an operation may hold through a key
// derivation: while the lock is taken it comes back shortly.
void Exchange::fire(const std::shared_ptr<timerGuard>& guard, WallTime armed) {
  base::MutexLock g(guard->mu);
  Exchange* x = guard->x;
  if (!x) return;
  // The rescheduled timer's id is not stored in timer_, so Close cannot cancel it. It stops by
  // itself once it finds x null, the exchange closed or the deadline changed.
  if (!x->mu_.try_lock()) {
    base::Timer::Schedule(base::Clock::now() + std::chrono::milliseconds(5),
                          [guard, armed] { fire(guard, armed); });
    return;
  }
  base::MutexLock lock(x->mu_, std::adopt_lock);
  changeWatch watch(x);
  // A deadline moved since this timer was armed has a timer of its own.
  if (!x->closed_ && x->deadline_ == armed) x->closeLocked();
}

// Can only shorten the exchange; an empty value, or one at or past expires_, changes nothing. A
// step deadline that already ends earlier keeps its timer.
void Exchange::limitDeadline(std::optional<WallTime> t) {
  base::MutexLock lock(mu_);
  changeWatch watch(this);
  if (!t || *t >= expires_) return;
  expires_ = *t;
  if (deadline_ > *t) setDeadlineAt(*t);
}

// Any reference or iterator into attempts_ is invalid after this call.
void Exchange::destroyAttemptsLocked() {
  for (auto& [id, a] : attempts_) a->destroy();
  attempts_.clear();
}

// What both creator completion and exhaustion wipe.
void Exchange::wipeRoundLocked() {
  base::Wipe(view_.VerificationCode);
  view_.VerificationCode.clear();
  scalar_.Wipe();
  secret_.Wipe();
  base::Wipe(retry_);
}

// Leaves the timer running; when it fires it sees closed_ and does nothing. Mode and the attempt
// count stay readable in view_.
void Exchange::closeLocked() {
  closed_ = true;
  view_.Phase = "closed";
  wipeRoundLocked();
  key_.Wipe();
  base::Wipe(nonce_);
  base::Wipe(aad_);
  base::Wipe(delivery_);
  destroyAttemptsLocked();
}

void Exchange::Close() {
  uint64_t timer = 0;
  {
    base::MutexLock lock(mu_);
    changeWatch watch(this);
    if (!closed_) closeLocked();
    // Taken even if the exchange had already closed, since closeLocked does not cancel the timer.
    timer = timer_;
    timer_ = 0;
  }
  // Outside the lock: a firing callback may be waiting to take it.
  if (timer) base::Timer::Cancel(timer);
}

// --- views ------------------------------------------------------------------

bool Exchange::TakeChange() { return changes_.TryTake().has_value(); }

Snapshot Exchange::State() {
  base::MutexLock lock(mu_);
  changeWatch watch(this);
  // Expiry is applied before the copy, so a caller is not shown an open phase past its deadline.
  // Reading the state can therefore itself raise a change event.
  expireLocked();
  Snapshot s = view_;
  s.Deadline = deadline_;
  return s;
}

PersistenceIntent Exchange::RemoteIntent() {
  base::MutexLock lock(mu_);
  changeWatch watch(this);
  expireLocked();
  // Until completion the caller gets a default intent, even though remoteIntent_ is already set
  // during delivery.
  if (view_.Phase != "completed") return {};
  return remoteIntent_;
}

Frames Exchange::Retry() {
  base::MutexLock lock(mu_);
  changeWatch watch(this);
  if (!readyLocked() || retry_.empty()) return {};
  return One(retry_);
}

// The joiner completes only when its acknowledgement is reported as sent. Comparing the bytes with
// retry_ keeps a late report about an earlier frame from completing it.
void Exchange::Sent(ByteView frame) {
  base::MutexLock lock(mu_);
  changeWatch watch(this);
  if (closed_ || creator_ || view_.Phase != "acknowledging") return;
  if (frame.size() == retry_.size() && std::equal(frame.begin(), frame.end(), retry_.begin())) {
    view_.Phase = "completed";
  }
}

base::Result<DeliveredSecret> Exchange::TakeSecretWithIntent() {
  base::MutexLock lock(mu_);
  changeWatch watch(this);
  if (!readyLocked()) return ErrExchangeEnded;
  if (creator_ || view_.Phase != "completed" || secret_.empty()) return ErrInvitationNotReady;
  DeliveredSecret out;
  // The secret is handed out once: it is cloned for the caller and the exchange's own copy is then
  // wiped.
  out.Secret = secret_.Clone();
  out.Mode = view_.Mode;
  out.Intent = remoteIntent_;
  secret_.Wipe();
  return out;
}

// --- caller operations ----------------------------------------------------

base::Result<Frames> Exchange::Request() {
  base::MutexLock lock(mu_);
  changeWatch watch(this);
  if (!readyLocked()) return ErrExchangeEnded;
  if (creator_ || view_.Phase != "idle") return ErrRequestState;
  // Both random values are drawn before any member changes, so a failure leaves the phase idle and
  // Request can be called again.
  KESTRY_ASSIGN_OR_RETURN(std::string id, randomID());
  KESTRY_ASSIGN_OR_RETURN(Bytes nonce, crypto::RandomBytes(16));
  requestID_ = id;
  nonce_ = std::move(nonce);
  view_.Phase = "waiting";
  retry_ = frame("hello", requestID_, {{"nonce", base::Base64UrlEncode(nonce_)}});
  return One(retry_);
}

base::Result<Frames> Exchange::Approve(ByteView secret, std::string_view mode) {
  base::MutexLock lock(mu_);
  changeWatch watch(this);
  if (!readyLocked()) return ErrExchangeEnded;
  if (!creator_ || view_.Phase != "approval" || secret.size() != 32 || !IsMode(mode)) {
    return ErrApprovalState;
  }
  KESTRY_ASSIGN_OR_RETURN(Bytes creator_nonce, crypto::RandomBytes(16));
  KESTRY_ASSIGN_OR_RETURN(std::string code, randomCode());
  // The announced deadline is whole milliseconds; the local one is the
  // same instant.
  setDeadline(RoundLifetime);
  // The deadline is part of the bytes both sides authenticate, so it must be exact: 5000.6 ms is
  // announced as 5000, and the local deadline is moved back to 5000 too.
  int64_t deadline_ms = UnixMillis(deadline_);
  setDeadlineAt(FromUnixMillis(deadline_ms));
  // Binds the request, both nonces, the mode and the deadline. The joiner rebuilds the same bytes
  // from the challenge, and a change to any of them makes its proof check fail.
  Bytes aad = roundAAD(requestID_, nonce_, creator_nonce, mode, deadline_ms);
  auto scalar = passwordScalar(key_.view(), code, aad);
  if (!scalar.ok()) {
    base::Wipe(code);
    return scalar.error();
  }
  aad_ = aad;
  scalar_ = std::move(*scalar);
  secret_ = SecretBytes(secret);
  view_.Mode = std::string(mode);
  view_.VerificationCode = code;
  base::Wipe(code);
  view_.Phase = "verification";
  // Keyed from the words alone, so the joiner can detect a mismatch in the words before a code is
  // entered.
  auto proof = auth(key_.view(), {base::AsBytes(kChallengeProofLabel), aad_});
  retry_ = frame("challenge", requestID_,
                 {{"creatorNonce", base::Base64UrlEncode(creator_nonce)},
                  {"mode", std::string(mode)},
                  {"deadline", deadline_ms},
                  {"proof", base::Base64UrlEncode(proof)}});
  return One(retry_);
}

// Both roles pass the identities in this same order, joiner first, whichever side they are; the
// agreement needs an identical context on both ends.
spake::Context Exchange::spakeContext() const {
  return spake::Context{base::ToBytes(kJoinerIdentity), base::ToBytes(kCreatorIdentity), aad_};
}

// A requested intent adds the label and the expiry in decimal, so an expiry of 1700 appends the
// label and then "1700". The joiner builds this from its own intent and the creator from the
// received members, so an intent altered on the way gives different transcripts and the delivery
// does not open.
Bytes Exchange::transcriptWithIntent(ByteView aad, std::string_view attempt_id, ByteView a,
                                     ByteView b, const PersistenceIntent& intent) const {
  Bytes t = transcript(aad, attempt_id, a, b);
  if (intent.Requested) {
    t.insert(t.end(), kIntentLabel.begin(), kIntentLabel.end());
    std::string expires = std::to_string(intent.ExpiresAt);
    t.insert(t.end(), expires.begin(), expires.end());
  }
  return t;
}

base::Result<Frames> Exchange::Confirm(std::string_view code) {
  base::MutexLock lock(mu_);
  changeWatch watch(this);
  if (!readyLocked()) return ErrExchangeEnded;
  // confirmations_ counts codes submitted here, separately from AttemptsRemaining, which on the
  // joiner changes only through an authenticated reject.
  if (creator_ || view_.Phase != "verification" || !IsCode(code) || view_.AttemptsRemaining == 0 ||
      confirmations_ >= MaxAttempts) {
    return ErrConfirmState;
  }
  KESTRY_ASSIGN_OR_RETURN(std::string id, randomID());
  std::unique_ptr<spake::Participant> participant;
  {
    KESTRY_ASSIGN_OR_RETURN(SecretBytes scalar, passwordScalar(key_.view(), code, aad_));
    auto started = spake::Start(spake::RoleA, scalar.view(), spakeContext());
    // Wiped before the result is checked, so the failure path leaves no scalar behind either.
    scalar.Wipe();
    if (!started.ok()) return started.error();
    participant = std::move(*started);
  }
  // The joiner keeps one attempt at a time; answers to an earlier one no longer find an entry and
  // are ignored.
  destroyAttemptsLocked();
  auto a = std::make_unique<attempt>();
  a->id = id;
  a->publicA = participant->PublicMessage();
  a->participant = std::move(participant);
  a->intent = localIntent_;
  FrameMembers members = {{"attemptId", id}, {"publicMessage", base::Base64UrlEncode(a->publicA)}};
  if (localIntent_.Requested) {
    members["durable"] = true;
    members["expiresAt"] = localIntent_.ExpiresAt;
  }
  attempts_[id] = std::move(a);
  ++confirmations_;
  view_.Phase = "confirming";
  retry_ = frame("pake-init", requestID_, std::move(members));
  return One(retry_);
}

// --- inbound frames --------------------------------------------------------

base::Result<Frames> Exchange::Handle(ByteView raw) {
  base::MutexLock lock(mu_);
  changeWatch watch(this);
  if (!readyLocked()) return ErrExchangeEnded;
  // Counted before parsing, so malformed, duplicate and ignored frames use up the limits as well.
  ++frames_;
  byteCount_ += raw.size();
  if (frames_ > kInboundFrameLimit || byteCount_ > kInboundByteLimit) {
    closeLocked();
    return ErrInboundLimit;
  }
  KESTRY_ASSIGN_OR_RETURN(message m, parse(raw));
  // Ends the exchange whatever its role, phase or request id, since this check comes before the id
  // comparison.
  if (m.Type == "refresh" || m.Type == "restart") {
    closeLocked();
    return ErrRefreshRequiresNewSession;
  }
  if (m.Type == "hello" && creator_) {
    // A repeated hello means the challenge may have been lost, so it is sent again unchanged.
    // While approval is pending, or for another request id, a hello gets no answer.
    if (m.RequestID == requestID_ && view_.Phase == "verification") return One(retry_);
    if (view_.Phase == "idle") {
      auto nonce = decode(m.Nonce, 16);
      if (!nonce.ok()) return nonce.error();
      requestID_ = m.RequestID;
      nonce_ = std::move(*nonce);
      view_.Phase = "approval";
    }
    return Frames{};
  }
  if (m.RequestID != requestID_) return Frames{};
  return creator_ ? handleCreator(m, raw) : handleJoiner(m, raw);
}

base::Result<Frames> Exchange::handleCreator(const message& m, ByteView) {
  if (m.Type == "pake-init") return creatorPakeInit(m);
  if (m.Type == "pake-confirm") return creatorPakeConfirm(m);
  if (m.Type == "delivery-ack") return creatorDeliveryAck(m);
  return Frames{};
}

base::Result<Frames> Exchange::handleJoiner(const message& m, ByteView raw) {
  if (m.Type == "challenge") return joinerChallenge(m);
  if (m.Type == "pake-response") return joinerPakeResponse(m);
  if (m.Type == "reject") return joinerReject(m);
  if (m.Type == "delivery") return joinerDelivery(m, raw);
  return Frames{};
}

base::Result<Frames> Exchange::creatorPakeInit(const message& m) {
  KESTRY_ASSIGN_OR_RETURN(Bytes a_pub, decode(m.PublicMessage, 65));
  KESTRY_RETURN_IF_ERROR(spake::ValidatePublicMessage(a_pub));
  // A repeated init with the same public message gets the stored response and costs nothing. The
  // same id with a different public message is ignored, so an attempt cannot be rebound.
  if (auto it = attempts_.find(m.AttemptID); it != attempts_.end()) {
    if (it->second->publicA == a_pub) return One(it->second->response);
    return Frames{};
  }
  if (!winner_.empty() || view_.Phase != "verification" || view_.AttemptsRemaining <= 0 ||
      attempts_.size() >= size_t(MaxAttempts)) {
    return Frames{};
  }
  KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<spake::Participant> participant,
                          spake::Start(spake::RoleB, scalar_.view(), spakeContext()));
  Bytes b_pub = participant->PublicMessage();
  auto result = participant->Finish(a_pub);
  participant.reset();
  if (!result.ok()) return result.error();
  // The attempt costs one of the four as soon as it is taken, before any
  // code is compared.
  view_.AttemptsRemaining -= 1;
  PersistenceIntent intent;
  if (m.Durable) intent = PersistenceIntent{true, m.ExpiresAt};
  auto a = std::make_unique<attempt>();
  a->id = m.AttemptID;
  a->publicA = a_pub;
  a->publicB = b_pub;
  a->transcript = transcriptWithIntent(aad_, m.AttemptID, a_pub, b_pub, intent);
  a->result = std::move(*result);
  a->confirmation = a->result->Confirmation();
  // Frozen for this attempt, since later inits may lower the shared count before its confirmation
  // arrives. Starting from four, the first attempt stores 3 and the fourth stores 0.
  a->remaining = view_.AttemptsRemaining;
  a->intent = intent;
  a->response =
      frame("pake-response", requestID_,
            {{"attemptId", m.AttemptID}, {"publicMessage", base::Base64UrlEncode(b_pub)}});
  Bytes response = a->response;
  attempts_[m.AttemptID] = std::move(a);
  return One(std::move(response));
}

base::Result<Frames> Exchange::creatorPakeConfirm(const message& m) {
  auto it = attempts_.find(m.AttemptID);
  if (it == attempts_.end()) return Frames{};
  attempt& a = *it->second;
  KESTRY_ASSIGN_OR_RETURN(Bytes c, decode(m.Confirmation, 32));
  // Each attempt gets one verdict: the same confirmation again returns the stored frame, a
  // different one is ignored, so one attempt cannot test several codes.
  if (!a.received.empty()) {
    if (base::ConstantTimeEqual(c, a.received)) return One(a.terminal);
    return Frames{};
  }
  // A first confirmation counts only while the round is open. After
  // exhaustion the secret and scalar are wiped, so a confirmation of an
  // earlier parallel attempt must not lead to sealing and "delivering" them;
  // after a winner there is nothing left to decide.
  if (!winner_.empty() || view_.Phase != "verification" || !a.result) return Frames{};
  a.received = c;
  auto key = a.result->Verify(c);
  a.result.reset();
  if (!key.ok()) {
    std::string word = "retry";
    // Only the attempt that took the last try ends the round: a failure with remaining 0 exhausts
    // it, while one with remaining 1 still answers "retry".
    if (a.remaining <= 0) {
      view_.Phase = "exhausted";
      wipeRoundLocked();
      word = "invalidated";
    }
    std::string remaining = std::to_string(a.remaining);
    // The count goes in as decimal text and the outcome as a word; joinerReject must rebuild these
    // parts in the same order.
    auto proof = auth(key_.view(), {base::AsBytes(kRejectProofLabel), a.transcript, c,
                                    base::AsBytes(remaining), base::AsBytes(word)});
    a.terminal = frame("reject", requestID_,
                       {{"attemptId", a.id},
                        {"attemptsRemaining", int64_t(a.remaining)},
                        {"invalidated", a.remaining == 0},
                        {"proof", base::Base64UrlEncode(proof)}});
    return One(a.terminal);
  }
  SecretBytes k = std::move(*key);
  if (secret_.size() != 32) {
    // Never seal anything but the approved secret.
    closeLocked();
    return ErrExchangeEnded;
  }
  KESTRY_ASSIGN_OR_RETURN(SecretBytes app, applicationKeys(k.view(), a.transcript));
  k.Wipe();
  // The first 32 bytes of the application keys encrypt the delivery, and the next 32 key the
  // acknowledgement proof.
  KESTRY_ASSIGN_OR_RETURN(crypto::AesGcm sealer, gcm(app.view().subspan(0, 32)));
  KESTRY_ASSIGN_OR_RETURN(Bytes iv, crypto::RandomBytes(12));
  std::string plaintext = base::Base64UrlEncode(secret_.view());
  // The durable form is used only when both sides asked for it, and it carries the creator's
  // expiry, not the joiner's. Base64url text needs no JSON escaping.
  if (localIntent_.Requested && a.intent.Requested) {
    std::string json = "{\"secret\":\"" + plaintext + "\",\"durable\":true,\"expiresAt\":" +
                       std::to_string(localIntent_.ExpiresAt) + "}";
    base::Wipe(plaintext);
    plaintext = std::move(json);
  }
  Bytes ciphertext(plaintext.size() + crypto::kAesGcmTagSize);
  Error err = sealer.Seal(iv, a.transcript, base::AsBytes(plaintext), ciphertext);
  base::Wipe(plaintext);
  if (err) return err;
  remoteIntent_ = a.intent;
  // The expected acknowledgement is computed now, so the application keys can be wiped instead of
  // being kept until the answer comes.
  auto ack = auth(app.view().subspan(32, 32), {base::AsBytes(kDeliveryAckProofLabel), a.transcript,
                                               a.confirmation, iv, ciphertext});
  app.Wipe();
  a.ack = Bytes(ack.begin(), ack.end());
  a.terminal = frame("delivery", requestID_,
                     {{"attemptId", a.id},
                      {"confirmation", base::Base64UrlEncode(a.confirmation)},
                      {"iv", base::Base64UrlEncode(iv)},
                      {"ciphertext", base::Base64UrlEncode(ciphertext)}});
  winner_ = a.id;
  view_.Phase = "delivering";
  retry_ = a.terminal;
  return One(a.terminal);
}

base::Result<Frames> Exchange::creatorDeliveryAck(const message& m) {
  if (winner_.empty() || m.AttemptID != winner_ || view_.Phase != "delivering") return Frames{};
  auto it = attempts_.find(winner_);
  if (it == attempts_.end()) return Frames{};
  KESTRY_ASSIGN_OR_RETURN(Bytes proof, decode(m.Proof, 32));
  // A wrong proof leaves the phase at "delivering", so a correct acknowledgement can still
  // complete the exchange.
  if (!base::ConstantTimeEqual(proof, it->second->ack)) return ErrAckInvalid;
  view_.Phase = "completed";
  wipeRoundLocked();
  destroyAttemptsLocked();
  return Frames{};
}

base::Result<Frames> Exchange::joinerChallenge(const message& m) {
  if (view_.Phase != "waiting") return Frames{};
  KESTRY_ASSIGN_OR_RETURN(Bytes creator_nonce, decode(m.CreatorNonce, 16));
  KESTRY_ASSIGN_OR_RETURN(Bytes proof, decode(m.Proof, 32));
  Bytes aad = roundAAD(requestID_, nonce_, creator_nonce, m.Mode, m.Deadline);
  auto want = auth(key_.view(), {base::AsBytes(kChallengeProofLabel), aad});
  // Nothing is stored until the proof matches, so a bad challenge leaves the joiner waiting for a
  // good one.
  if (!base::ConstantTimeEqual(proof, want)) return ErrChallengeInvalid;
  WallTime announced = FromUnixMillis(m.Deadline);
  if (announced <= now()) return ErrInvitationExpired;
  // Must come before setDeadline, which clamps to expires_: the joiner's round then cannot run
  // past the creator's announced deadline.
  if (announced < expires_) expires_ = announced;
  aad_ = std::move(aad);
  view_.Mode = m.Mode;
  view_.Phase = "verification";
  base::Wipe(retry_);
  setDeadline(RoundLifetime);
  return Frames{};
}

base::Result<Frames> Exchange::joinerPakeResponse(const message& m) {
  auto it = attempts_.find(m.AttemptID);
  if (it == attempts_.end()) return Frames{};
  attempt& a = *it->second;
  KESTRY_ASSIGN_OR_RETURN(Bytes b_pub, decode(m.PublicMessage, 65));
  // A repeated response returns the stored confirmation; a different public message for the same
  // attempt is ignored.
  if (!a.publicB.empty()) {
    if (a.publicB == b_pub) return One(a.response);
    return Frames{};
  }
  if (!a.participant) return Frames{};
  auto result = a.participant->Finish(b_pub);
  a.participant.reset();
  if (!result.ok()) return result.error();
  a.result = std::move(*result);
  a.publicB = b_pub;
  a.confirmation = a.result->Confirmation();
  a.transcript = transcriptWithIntent(aad_, a.id, a.publicA, a.publicB, localIntent_);
  a.response =
      frame("pake-confirm", requestID_,
            {{"attemptId", a.id}, {"confirmation", base::Base64UrlEncode(a.confirmation)}});
  retry_ = a.response;
  return One(a.response);
}

base::Result<Frames> Exchange::joinerReject(const message& m) {
  auto it = attempts_.find(m.AttemptID);
  if (it == attempts_.end()) return Frames{};
  attempt& a = *it->second;
  // The count must fall, so an old reject has no effect: with 4 left, a reject saying 3 is
  // considered, and once accepted another saying 3 is dropped.
  if (a.confirmation.empty() || m.AttemptsRemaining >= view_.AttemptsRemaining) return Frames{};
  KESTRY_ASSIGN_OR_RETURN(Bytes proof, decode(m.Proof, 32));
  std::string remaining = std::to_string(m.AttemptsRemaining);
  auto want = auth(key_.view(), {base::AsBytes(kRejectProofLabel), a.transcript, a.confirmation,
                                 base::AsBytes(remaining),
                                 base::AsBytes(m.Invalidated ? "invalidated" : "retry")});
  if (!base::ConstantTimeEqual(proof, want)) return ErrRejectionInvalid;
  view_.AttemptsRemaining = int(m.AttemptsRemaining);
  // Returning to "verification" is what lets Confirm accept another code.
  view_.Phase = m.Invalidated ? "exhausted" : "verification";
  it->second->destroy();
  attempts_.erase(it);
  base::Wipe(retry_);
  return Frames{};
}

base::Result<Frames> Exchange::joinerDelivery(const message& m, ByteView raw) {
  // An exact repeat of the accepted delivery means the acknowledgement may have been lost, so it
  // is sent again. The attempt is gone by then, and the raw bytes are the only way to recognize
  // it.
  if (!delivery_.empty() && raw.size() == delivery_.size() &&
      std::equal(raw.begin(), raw.end(), delivery_.begin())) {
    return One(retry_);
  }
  auto it = attempts_.find(m.AttemptID);
  if (it == attempts_.end() || !it->second->result) return Frames{};
  attempt& a = *it->second;
  KESTRY_ASSIGN_OR_RETURN(Bytes cb, decode(m.Confirmation, 32));
  auto key = a.result->Verify(cb);
  // The result is used up by this one check, and a failure closes the exchange, so a second
  // delivery cannot be tried against the same attempt.
  a.result.reset();
  if (!key.ok()) {
    closeLocked();
    return key.error();
  }
  SecretBytes k = std::move(*key);
  KESTRY_ASSIGN_OR_RETURN(SecretBytes app, applicationKeys(k.view(), a.transcript));
  k.Wipe();
  KESTRY_ASSIGN_OR_RETURN(crypto::AesGcm opener, gcm(app.view().subspan(0, 32)));
  auto iv = decode(m.IV, 12);
  auto ciphertext = decode(m.Ciphertext, -1);
  // The lower bound leaves room for the 16-byte tag, so the size subtraction below cannot wrap;
  // the upper one caps the plaintext buffer.
  if (!iv.ok() || !ciphertext.ok() || ciphertext->size() < 16 || ciphertext->size() > 2048) {
    closeLocked();
    return ErrDeliveryInvalid;
  }
  SecretBytes plaintext(ciphertext->size() - crypto::kAesGcmTagSize);
  if (opener.Open(*iv, a.transcript, *ciphertext, plaintext.mutable_view())) {
    closeLocked();
    return ErrDeliveryInvalid;
  }
  auto payload = decodeDeliveryPayload(plaintext.view());
  plaintext.Wipe();
  if (!payload.ok()) {
    closeLocked();
    return ErrDeliveryInvalid;
  }
  auto ack = auth(app.view().subspan(32, 32),
                  {base::AsBytes(kDeliveryAckProofLabel), a.transcript, cb, *iv, *ciphertext});
  app.Wipe();
  secret_ = std::move(payload->Secret);
  remoteIntent_ = payload->Intent;
  delivery_ = Bytes(raw.begin(), raw.end());
  // The secret is held but not yet available: TakeSecretWithIntent waits for "completed", which
  // Sent sets.
  view_.Phase = "acknowledging";
  // Built before the attempt is erased, because a refers into that entry.
  retry_ = frame("delivery-ack", requestID_,
                 {{"attemptId", a.id}, {"proof", base::Base64UrlEncode(ack)}});
  it->second->destroy();
  attempts_.erase(it);
  return One(retry_);
}

}  // namespace kestry::shortpairing
