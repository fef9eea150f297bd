// The short-code exchange: the state machine of three-word pairing, one per
// device and attempt to pair.
//
// The creator holds a fresh 32-byte secret; the joiner announces itself
// (hello), the creator's user approves it for one mode (challenge), and the
// joiner's user types the 4-digit code the creator shows; each code is one
// SPAKE2 attempt (at most 4). A matching code seals the secret under keys of
// that attempt (delivery), the joiner acknowledges, and both reach
// "completed". The exchange does no I/O: every operation takes or returns
// whole frames, which a Session moves.
//
// Deadlines: a timer armed at the current deadline closes and wipes the
// exchange when it passes, even when nobody calls in any more (a completed
// joiner whose secret is never taken, a session that ended quietly). Every
// operation also closes an exchange whose deadline has passed on its own
// clock, so an injected clock that runs ahead is honoured at once.
#ifndef KESTRY_INTERNAL_SHORTPAIRING_EXCHANGE_H_
#define KESTRY_INTERNAL_SHORTPAIRING_EXCHANGE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/pairingcrypto/spake2.h"
#include "internal/shortpairing/shortpairing.h"

namespace kestry::shortpairing {

using WallTime = std::chrono::system_clock::time_point;
// Source of the current wall-clock time; tests inject a fake one.
using WallClock = std::function<WallTime()>;

inline constexpr int MaxAttempts = 4;
inline constexpr std::chrono::seconds RoundLifetime{180};
inline constexpr std::chrono::seconds kExchangeLifetime{300};
inline constexpr size_t kInboundFrameLimit = 256;
inline constexpr size_t kInboundByteLimit = 4194304;

// A request to make the link this pairing leads to durable, until
// ExpiresAt (the caller's unit). Valid: Requested with ExpiresAt >= 0, or
// not Requested with ExpiresAt 0.
struct PersistenceIntent {
  bool Requested = false;
  int64_t ExpiresAt = 0;
  bool operator==(const PersistenceIntent&) const = default;
};

// The view a caller reads.
struct Snapshot {
  std::string Phase;  // "idle", "waiting", "approval", "verification", ...
  WallTime Deadline;
  std::string Mode;
  std::string VerificationCode;  // creator only, while the round is open
  int AttemptsRemaining = MaxAttempts;
};

struct message;  // a parsed frame (frames.h)

// Frames to send to the peer, in order (at most one here).
using Frames = std::vector<Bytes>;

// What the joiner takes at the end.
struct DeliveredSecret {
  SecretBytes Secret;
  std::string Mode;
  PersistenceIntent Intent;
};

class Exchange {
 public:
  // A new exchange for the creator (true) or the joiner. ErrWordsInvalid,
  // then ErrDurableInvalid for an invalid intent. `clock` defaults to the
  // system clock.
  static base::Result<std::unique_ptr<Exchange>> NewWithIntent(bool creator, std::string_view words,
                                                               PersistenceIntent intent,
                                                               WallClock clock = nullptr);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  // Lowers the hard expiry (and the deadline, when later) to `t`.
  void limitDeadline(std::optional<WallTime> t);

  // Joiner: the hello. ErrRequestState unless a joiner in "idle".
  base::Result<Frames> Request();
  // Creator: approves the waiting joiner for `mode` and keeps a copy of the
  // 32-byte secret. ErrApprovalState for a joiner, another phase, another
  // secret size or an unknown mode.
  base::Result<Frames> Approve(ByteView secret, std::string_view mode);
  // Joiner: one attempt with the typed code. ErrConfirmState unless in
  // "verification" with four digits and an attempt left.
  base::Result<Frames> Confirm(std::string_view code);
  // One inbound frame; the reply to send, or an error that ends the session.
  base::Result<Frames> Handle(ByteView frame);
  // Tells the exchange `frame` has just been sent.
  void Sent(ByteView frame);
  // The frame to re-send on a resend tick, if any.
  Frames Retry();
  Snapshot State();
  // The change event: ready once what State returns has changed (an
  // operation, an inbound frame, the deadline closing the exchange), until
  // TakeChange. One follower takes it; it reads State after taking.
  const base::Waitable& Changes() const { return changes_; }
  // Clears the change event; true when a change was pending.
  bool TakeChange();
  // The other side's intent once "completed", else the zero intent.
  PersistenceIntent RemoteIntent();
  // Joiner: the delivered secret, once. ErrInvitationNotReady on the
  // creator, before "completed" or when already taken.
  base::Result<DeliveredSecret> TakeSecretWithIntent();
  base::Result<DeliveredSecret> TakeSecret() { return TakeSecretWithIntent(); }
  // Closes and wipes; idempotent.
  void Close();

 private:
  struct attempt;
  struct timerGuard;
  struct changeWatch;

  Exchange(bool creator, PersistenceIntent intent, WallClock clock);

  WallTime now() const { return clock_(); }
  void expireLocked() REQUIRES(mu_);
  bool readyLocked() REQUIRES(mu_);
  void setDeadline(std::chrono::milliseconds d) REQUIRES(mu_);
  void setDeadlineAt(WallTime t) REQUIRES(mu_);
  void armTimerLocked() REQUIRES(mu_);
  static void fire(const std::shared_ptr<timerGuard>& guard, WallTime armed);
  void closeLocked() REQUIRES(mu_);
  void wipeRoundLocked() REQUIRES(mu_);
  void destroyAttemptsLocked() REQUIRES(mu_);
  Bytes transcriptWithIntent(ByteView aad, std::string_view attempt_id, ByteView a, ByteView b,
                             const PersistenceIntent& intent) const;
  pairingcrypto::Context spakeContext() const REQUIRES(mu_);

  base::Result<Frames> handleCreator(const message& m, ByteView raw) REQUIRES(mu_);
  base::Result<Frames> handleJoiner(const message& m, ByteView raw) REQUIRES(mu_);
  base::Result<Frames> creatorPakeInit(const message& m) REQUIRES(mu_);
  base::Result<Frames> creatorPakeConfirm(const message& m) REQUIRES(mu_);
  base::Result<Frames> creatorDeliveryAck(const message& m) REQUIRES(mu_);
  base::Result<Frames> joinerChallenge(const message& m) REQUIRES(mu_);
  base::Result<Frames> joinerPakeResponse(const message& m) REQUIRES(mu_);
  base::Result<Frames> joinerReject(const message& m) REQUIRES(mu_);
  base::Result<Frames> joinerDelivery(const message& m, ByteView raw) REQUIRES(mu_);

  base::Mutex mu_;
  const bool creator_;
  Snapshot view_ GUARDED_BY(mu_);
  SecretBytes key_ GUARDED_BY(mu_);
  Bytes nonce_ GUARDED_BY(mu_);
  Bytes aad_ GUARDED_BY(mu_);
  SecretBytes scalar_ GUARDED_BY(mu_);
  SecretBytes secret_ GUARDED_BY(mu_);
  std::string requestID_ GUARDED_BY(mu_);
  std::string winner_ GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<attempt>> attempts_ GUARDED_BY(mu_);
  Bytes retry_ GUARDED_BY(mu_);
  Bytes delivery_ GUARDED_BY(mu_);
  size_t frames_ GUARDED_BY(mu_) = 0;
  size_t byteCount_ GUARDED_BY(mu_) = 0;
  int confirmations_ GUARDED_BY(mu_) = 0;
  WallTime deadline_ GUARDED_BY(mu_);
  WallTime expires_ GUARDED_BY(mu_);
  const PersistenceIntent localIntent_;
  PersistenceIntent remoteIntent_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  const WallClock clock_;
  // The deadline timer. Its callback reaches the exchange only through the
  // guard, which the destructor empties, so a timer that fires late finds
  // nothing to close.
  std::shared_ptr<timerGuard> guard_;
  uint64_t timer_ GUARDED_BY(mu_) = 0;
  base::LatestSlot<bool> changes_;
};

}  // namespace kestry::shortpairing

#endif  // KESTRY_INTERNAL_SHORTPAIRING_EXCHANGE_H_
