// Per-grant accounting of a Peer Session v2: which stream ids a grant may
// open, how many bytes each direction may still move under it, and whether it
// is still alive.
//
//   KESTRY_ASSIGN_OR_RETURN(auto ledger, featureledger::New(request, grant, now));
//   KESTRY_RETURN_IF_ERROR(ledger->OpenStream(id, now));
//   KESTRY_ASSIGN_OR_RETURN(auto r, ledger->Reserve(id, 1, frame.size(), now));
//   ... hand the frame over ...; r.Commit(now); r.Release();
//
// A ledger guards itself with one lock and calls nothing that takes another,
// so it is always the innermost lock. It has no clock: every time-dependent
// call takes the caller's `now`; a ledger whose `now` equals its expiry is
// already expired.
#ifndef KESTRY_INTERNAL_FEATURELEDGER_FEATURELEDGER_H_
#define KESTRY_INTERNAL_FEATURELEDGER_FEATURELEDGER_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/protocol/featurecap/capability.h"

namespace kestry::featureledger {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// The grant or stream does not authorise the operation.
inline const base::Error ErrAuthority = base::Error::New("V2_GRANT_AUTHORITY_INVALID");
// The direction's byte limit would be exceeded.
inline const base::Error ErrBudget = base::Error::New("V2_GRANT_BYTE_BUDGET");

// Distinct stream ids one grant can carry over its whole life.
inline constexpr size_t MaxSeenStreams = 256;
inline constexpr size_t StreamIDBytes = 16;

class Ledger;

// Bytes reserved against one direction of a ledger for one stream. Open, then
// committed or released, never both. Move-only; dropping an open reservation
// releases it.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  // Moves the bytes from reserved to used. ErrAuthority (nothing changes, the
  // reservation stays open) unless it is open, the ledger is open and not
  // expired at `now`, and the stream is still active.
  base::Error Commit(Time now);
  // Returns the bytes of an open reservation; no effect once committed or
  // released.
  void Release();

  uint64_t amount() const { return amount_; }

 private:
  friend class Ledger;
  enum class State { kOpen, kCommitted, kReleased };
  std::shared_ptr<Ledger> ledger_;
  base::Bytes stream_;
  int index_ = 0;
  uint64_t amount_ = 0;
  State state_ = State::kReleased;
};

class Ledger : public std::enable_shared_from_this<Ledger> {
 public:
  // Checks the pair with ValidateGrantWithinRequest, takes a private copy of
  // the grant (encoded and decoded again) and expires `now` + ValidForMS.
  static base::Result<std::shared_ptr<Ledger>> New(const protocol::featurecap::Request& request,
                                                   const protocol::featurecap::Grant& grant,
                                                   Time now);

  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Adds `id` to the open and the ever-seen sets. ErrAuthority when the id is
  // not 16 bytes, the ledger is closed or expired, the id was seen before,
  // 256 ids were seen, or MaxStreams ids are active.
  base::Error OpenStream(base::ByteView id, Time now);
  // Removes `id` from the active set; it can never be opened again.
  void CloseStream(base::ByteView id);
  // Closes the ledger for good and empties the active set. Idempotent.
  void Close();
  // Reserves `amount` bytes for `direction` (1 or 2) of active stream `id`.
  // ErrAuthority for a bad id, direction or amount, a closed or expired
  // ledger or an inactive stream; ErrBudget when the direction's limit would
  // be passed.
  base::Result<Reservation> Reserve(base::ByteView id, uint32_t direction, int64_t amount,
                                    Time now);
  // True while the ledger is open, not expired at `now` and `id` is active.
  bool Active(base::ByteView id, Time now);

  Time expires() const { return expires_; }
  protocol::featurecap::Feature feature() const { return feature_; }
  // Bytes committed and reserved for `direction` (1 or 2); for tests and
  // diagnostics.
  uint64_t Used(uint32_t direction);
  uint64_t Reserved(uint32_t direction);

 private:
  friend class Reservation;
  Ledger() = default;
  // The byte limit of direction index 0 or 1, worked out afresh each time.
  base::Result<uint64_t> LimitLocked(int index) REQUIRES(mu_);
  base::Error CommitLocked(Reservation& r, Time now) REQUIRES(mu_);

  base::Mutex mu_;
  // Fixed once New returns.
  protocol::featurecap::Grant grant_;  // private copy
  protocol::featurecap::Feature feature_ = 0;
  Time expires_{};
  std::array<uint64_t, 2> used_ GUARDED_BY(mu_){};
  std::array<uint64_t, 2> reserved_ GUARDED_BY(mu_){};
  std::set<base::Bytes> active_ GUARDED_BY(mu_);
  std::set<base::Bytes> seen_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kestry::featureledger

#endif  // KESTRY_INTERNAL_FEATURELEDGER_FEATURELEDGER_H_
