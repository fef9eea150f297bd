// The parts of a paced, counted feature stream that the diagnostics
// protocols share: the lifetime, idle and interval clocks, the frame and
// byte counters, the next-counter order check, and sealing or opening one
// digest-bound payload under a form (b) key.
//
// The protocols differ in which checks run in which order and which of them
// close the stream, so that flow stays with each protocol; these pieces only
// hold the state and the rules that are the same everywhere. Codes are
// always the protocol's own, passed in.
//
// StreamState is not synchronised: its owner's lock guards it.
#ifndef KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_STREAM_H_
#define KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_STREAM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/protocol/featureframe/featureframe.h"

namespace kestry::protocol::featureframe {

// The lifetime rule of one stream and the codes it gives.
struct LifetimeRule {
  uint32_t MaxDurationMS;
  uint32_t IdleTimeoutMS;
  const base::Error& DurationExceeded;
  const base::Error& IdleTimeout;
};

// The codes of a strictly ordered counter.
struct CounterCodes {
  const base::Error& Exhausted;
  const base::Error& Replayed;
  const base::Error& Gap;
};

// Exhausted when `next` is 0, then replayed below it, gap above it.
base::Error CheckCounter(uint32_t counter, uint32_t next, const CounterCodes& codes);

class StreamState {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // An empty Clock means the monotonic system clock.
  using Clock = std::function<TimePoint()>;

  // Takes the clock and starts the lifetime and idle clocks now; the first
  // frame carries `first_counter`.
  void Start(Clock clock, uint32_t first_counter = 1);

  TimePoint Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  // Lifetime first, then idle time; both strict, both refuse a clock that
  // moved back behind the reference point.
  base::Error CheckLifetime(TimePoint now, const LifetimeRule& rule) const;

  // True when a frame was committed and `interval_ms` has not passed since
  // (or the clock moved back behind it).
  bool TooEarly(TimePoint now, uint32_t interval_ms) const;

  // True when `frame_bytes` more would take the stream past `budget`.
  bool OverBudget(size_t frame_bytes, uint64_t budget) const {
    return feature_bytes_ + frame_bytes > budget;
  }

  // Counts one frame of `frame_bytes` at `now` and advances the counter.
  void Commit(TimePoint now, size_t frame_bytes);

  // Forgets the counters and the last frame (the clock stays).
  void Reset();

  uint32_t next() const { return next_; }
  uint32_t count() const { return count_; }

 private:
  Clock clock_;
  TimePoint started_, last_activity_, last_;
  bool has_last_ = false;
  uint32_t next_ = 1;
  uint32_t count_ = 0;
  uint64_t feature_bytes_ = 0;
};

// Seals a marshalled payload whose header binds its SHA-256: `aad_for`
// (base::ByteView payload_sha256, uint32_t ciphertext_length) ->
// base::Result<base::Bytes> gives the header record. The key comes from
// form (b) over `label`; the payload, digest, header record and key are
// wiped on every path.
template <typename AADFor>
base::Result<base::Bytes> SealPayload(base::ByteView root_key, std::string_view label,
                                      const base::Error& root_key_invalid, base::Bytes plain_bytes,
                                      AADFor&& aad_for) {
  base::SecretBytes plaintext(std::move(plain_bytes));
  base::crypto::Digest32 digest = base::crypto::Sha256(plaintext.view());
  base::Result<base::Bytes> aad = std::forward<AADFor>(aad_for)(
      base::ByteView(digest.data(), digest.size()), uint32_t(plaintext.size() + AEADTagBytes));
  base::Wipe(digest);
  if (!aad.ok()) return aad.error();
  base::SecretBytes aad_bytes(std::move(*aad));
  KESTRY_ASSIGN_OR_RETURN(KeyMaterial material,
                          DeriveFormB(root_key, label, aad_bytes.view(), root_key_invalid));
  base::Result<base::Bytes> frame = SealFrame(material, aad_bytes.view(), plaintext.view());
  material.Zero();
  return frame;
}

struct PayloadCodes {
  const base::Error& RootKeyInvalid;
  const base::Error& AuthenticationFailed;
  const base::Error& PayloadDigestMismatch;
};

// Opens `sealed` under the form (b) key of `aad` and checks the plaintext
// against the header's `payload_sha256`. The plaintext is the caller's.
base::Result<base::SecretBytes> OpenPayload(base::ByteView root_key, std::string_view label,
                                            base::ByteView aad, base::ByteView sealed,
                                            base::ByteView payload_sha256,
                                            const PayloadCodes& codes);

}  // namespace kestry::protocol::featureframe

#endif  // KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_STREAM_H_
