/*
 * Accounts for the bytes a grant allows, separately for each direction. Reserve sets an amount
 * aside for an open stream, Commit turns it into used bytes, and Release or the destructor gives
 * it back if it was not committed. The ledger's state is guarded by its mutex, and methods ending
 * in Locked expect the caller to hold it. A reservation shares ownership of its ledger, so it can
 * still be released after the ledger's other owners are gone.
 */
#include "internal/featureledger/featureledger.h"

#include <utility>

#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"

namespace kestry::featureledger {

namespace fc = protocol::featurecap;

// The source loses its ledger pointer and is marked released, so the amount has one owner and is
// given back at most once.
Reservation::Reservation(Reservation&& other) noexcept
    : ledger_(std::move(other.ledger_)),
      stream_(std::move(other.stream_)),
      index_(other.index_),
      amount_(other.amount_),
      state_(other.state_) {
  other.state_ = State::kReleased;
  other.amount_ = 0;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // Bytes still held by the target go back to its old ledger before they are overwritten.
    // Without the self-check above, moving onto itself would release its own amount.
    Release();
    ledger_ = std::move(other.ledger_);
    stream_ = std::move(other.stream_);
    index_ = other.index_;
    amount_ = other.amount_;
    state_ = other.state_;
    other.state_ = State::kReleased;
    other.amount_ = 0;
  }
  return *this;
}

Reservation::~Reservation() { Release(); }

// A refused commit leaves the reservation open, so its bytes stay reserved until it is released or
// destroyed.
base::Error Reservation::Commit(Time now) {
  if (!ledger_) return ErrAuthority;
  base::MutexLock lock(ledger_->mu_);
  return ledger_->CommitLocked(*this, now);
}

void Reservation::Release() {
  if (!ledger_) return;
  base::MutexLock lock(ledger_->mu_);
  // Makes repeated calls harmless and keeps a committed amount from being subtracted.
  if (state_ != State::kOpen) return;
  ledger_->reserved_[index_] -= amount_;
  state_ = State::kReleased;
}

base::Result<std::shared_ptr<Ledger>> Ledger::New(const fc::Request& request,
                                                  const fc::Grant& grant, Time now) {
  if (base::Error err = fc::ValidateGrantWithinRequest(request, grant)) return err;
  // Encoding and decoding gives the ledger a grant of its own, independent of the caller's object.
  KESTRY_ASSIGN_OR_RETURN(base::Bytes encoded, fc::MarshalGrant(grant));
  KESTRY_ASSIGN_OR_RETURN(fc::Grant copy, fc::UnmarshalGrant(encoded));
  std::shared_ptr<Ledger> ledger(new Ledger());
  ledger->grant_ = std::move(copy);
  ledger->feature_ = ledger->grant_.Feature;
  ledger->expires_ = now + std::chrono::milliseconds(ledger->grant_.ValidForMS);
  return ledger;
}

base::Error Ledger::OpenStream(base::ByteView id, Time now) {
  base::MutexLock lock(mu_);
  if (id.size() != StreamIDBytes || closed_ || !(now < expires_)) return ErrAuthority;
  base::Bytes key(id.begin(), id.end());
  // An ID stays in seen_ after its stream closes, so it cannot be opened twice in one ledger. The
  // set's size limit therefore bounds the streams opened over the ledger's life, not just those
  // open together.
  if (seen_.contains(key) || seen_.size() >= MaxSeenStreams ||
      active_.size() >= grant_.MaxStreams) {
    return ErrAuthority;
  }
  seen_.insert(key);
  active_.insert(std::move(key));
  return base::Error();
}

// Reservations on this stream can no longer commit after this, but they can still be released.
void Ledger::CloseStream(base::ByteView id) {
  base::MutexLock lock(mu_);
  if (id.size() != StreamIDBytes) return;
  active_.erase(base::Bytes(id.begin(), id.end()));
}

void Ledger::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  active_.clear();
}

base::Result<uint64_t> Ledger::LimitLocked(int index) {
  const uint64_t max = grant_.MaxBytes;
  if (feature_ != fc::DiagnosticBundle) {
    // Direction 1 takes the odd byte.
    return index == 0 ? max - max / 2 : max / 2;
  }
  auto decoded = protocol::diagnosticbundle::UnmarshalResourceDescriptor(grant_.ResourceDescriptor);
  if (!decoded.ok()) return ErrAuthority;
  protocol::diagnosticbundle::ResourceDescriptor d = std::move(*decoded);
  const uint32_t direction = d.Direction;
  const uint64_t sealed = d.MaximumSealedBytes;
  base::Wipe(d.BundleID);
  base::Wipe(d.DocumentDigest);
  // A bundle travels one way only, so the other direction has a limit of 0 and any reservation
  // there fails with ErrBudget.
  if (direction != static_cast<uint32_t>(index + 1)) return uint64_t{0};
  return max < sealed ? max : sealed;
}

base::Result<Reservation> Ledger::Reserve(base::ByteView id, uint32_t direction, int64_t amount,
                                          Time now) {
  base::MutexLock lock(mu_);
  if (id.size() != StreamIDBytes || (direction != 1 && direction != 2) || amount <= 0 || closed_ ||
      !(now < expires_)) {
    return ErrAuthority;
  }
  base::Bytes key(id.begin(), id.end());
  if (!active_.contains(key)) return ErrAuthority;
  const int index = static_cast<int>(direction) - 1;
  KESTRY_ASSIGN_OR_RETURN(uint64_t limit, LimitLocked(index));
  const uint64_t want = static_cast<uint64_t>(amount);
  // Written as a subtraction so that adding a huge amount cannot overflow. With limit 100, used 60
  // and reserved 30, a request for 20 fails because 80 < 90, and one for 10 just fits.
  if (want > limit || limit - want < used_[index] + reserved_[index]) return ErrBudget;
  reserved_[index] += want;
  Reservation r;
  r.ledger_ = shared_from_this();
  r.stream_ = std::move(key);
  r.index_ = index;
  r.amount_ = want;
  r.state_ = Reservation::State::kOpen;
  // Moving r into the result clears its ledger pointer, so its destructor does not try to take the
  // mutex that is still held here.
  return r;
}

base::Error Ledger::CommitLocked(Reservation& r, Time now) {
  // The stream may have closed or the grant expired since the reservation, so both are checked
  // again. The budget is not, because used plus reserved stays the same.
  if (r.state_ != Reservation::State::kOpen || closed_ || !(now < expires_) ||
      !active_.contains(r.stream_)) {
    return ErrAuthority;
  }
  reserved_[r.index_] -= r.amount_;
  used_[r.index_] += r.amount_;
  r.state_ = Reservation::State::kCommitted;
  return base::Error();
}

bool Ledger::Active(base::ByteView id, Time now) {
  base::MutexLock lock(mu_);
  if (id.size() != StreamIDBytes || closed_ || !(now < expires_)) return false;
  return active_.contains(base::Bytes(id.begin(), id.end()));
}

uint64_t Ledger::Used(uint32_t direction) {
  base::MutexLock lock(mu_);
  // A direction other than 1 or 2 reads as 0, which also keeps the array index in range.
  return (direction == 1 || direction == 2) ? used_[direction - 1] : 0;
}

uint64_t Ledger::Reserved(uint32_t direction) {
  base::MutexLock lock(mu_);
  return (direction == 1 || direction == 2) ? reserved_[direction - 1] : 0;
}

}  // namespace kestry::featureledger
