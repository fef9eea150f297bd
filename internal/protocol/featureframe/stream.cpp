/*
 * Keeps the clocks and counters of one stream, and opens digest-bound payloads without touching
 * that state. Start sets the reference times and the first counter. The checks only read them, so
 * a refused frame changes nothing until Commit records an accepted one.
 */
#include "internal/protocol/featureframe/stream.h"

namespace kestry::protocol::featureframe {

base::Error CheckCounter(uint32_t counter, uint32_t next, const CounterCodes& codes) {
  if (next == 0) return codes.Exhausted;
  if (counter < next) return codes.Replayed;
  if (counter > next) return codes.Gap;
  return {};
}

void StreamState::Start(Clock clock, uint32_t first_counter) {
  clock_ = std::move(clock);
  next_ = first_counter;
  // clock_ must already be set, since Now() reads it.
  started_ = last_activity_ = Now();
}

base::Error StreamState::CheckLifetime(TimePoint now, const LifetimeRule& rule) const {
  // A clock that moved back gives a negative difference, which would pass the limit, so it is
  // tested first. With a limit of 1000 ms, 999 passes and 1000 is refused.
  if (now < started_ || now - started_ >= std::chrono::milliseconds(rule.MaxDurationMS)) {
    return rule.DurationExceeded;
  }
  if (now < last_activity_ ||
      now - last_activity_ >= std::chrono::milliseconds(rule.IdleTimeoutMS)) {
    return rule.IdleTimeout;
  }
  return {};
}

bool StreamState::TooEarly(TimePoint now, uint32_t interval_ms) const {
  return has_last_ && (now < last_ || now - last_ < std::chrono::milliseconds(interval_ms));
}

void StreamState::Commit(TimePoint now, size_t frame_bytes) {
  feature_bytes_ += frame_bytes;
  ++count_;
  last_ = last_activity_ = now;
  has_last_ = true;
  next_ = Advance(next_);
}

void StreamState::Reset() {
  // At 0, CheckCounter answers Exhausted for every counter until Start sets a new one.
  next_ = 0;
  count_ = 0;
  feature_bytes_ = 0;
  has_last_ = false;
}

base::Result<base::SecretBytes> OpenPayload(base::ByteView root_key, std::string_view label,
                                            base::ByteView aad, base::ByteView sealed,
                                            base::ByteView payload_sha256,
                                            const PayloadCodes& codes) {
  KESTRY_ASSIGN_OR_RETURN(KeyMaterial material,
                          DeriveFormB(root_key, label, aad, codes.RootKeyInvalid));
  base::Result<base::SecretBytes> plain =
      OpenSealed(material, aad, sealed, codes.AuthenticationFailed);
  // Wiped before the result is examined, so success and failure both clear the key.
  material.Zero();
  if (!plain.ok()) return plain.error();
  base::crypto::Digest32 digest = base::crypto::Sha256(plain->view());
  const bool digest_ok =
      base::ConstantTimeEqual(base::ByteView(digest.data(), digest.size()), payload_sha256);
  base::Wipe(digest);
  if (!digest_ok) return codes.PayloadDigestMismatch;
  return plain;
}

}  // namespace kestry::protocol::featureframe
