// The feature frame: the encrypted record shape that every collaboration and
// diagnostics protocol shares.
//
// A protocol's header record is a canonical CBOR array whose last item is
// `CiphertextLength`; encoded, it is the AES-256-GCM associated data. The
// frame is the same array with the ciphertext in that last place. Each
// frame's key and nonce come from one HKDF-Expand (HMAC-SHA-512) over the
// protocol's suite label and the header record, in one of two forms:
//
//   form (a): PRK = the session's 32-byte root key,
//             info = 0x00 0x2C || label || header record      (collaboration)
//   form (b): PRK = the grant's 64-byte feature root key,
//             info = label || header record                    (playback, diagnostics)
//
// This unit holds what the protocols have in common: suite labels, both key
// schedules, sealing straight into the frame, the binding check of a header
// against its stream, counter rules, and wiping helpers. Each protocol keeps
// its own records, limits and error codes and passes the codes in.
//
// Everything here is stateless and safe to call from any thread.
#ifndef KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_FEATUREFRAME_H_
#define KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_FEATUREFRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::protocol::featureframe {

inline constexpr uint32_t Version = 1;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr size_t IDBytes = 16;
inline constexpr size_t DigestBytes = 32;
inline constexpr size_t RecordKeyBytes = 32;
inline constexpr size_t NonceBytes = 12;
inline constexpr size_t KeyMaterialBytes = 44;
inline constexpr size_t AEADTagBytes = 16;
inline constexpr size_t FormARootKeyBytes = 32;
inline constexpr size_t FormBRootKeyBytes = 64;
// Longest HKDF-Expand output with SHA-512: 255 blocks of 64 bytes.
inline constexpr size_t MaxExpandBytes = 255 * 64;

// "KestryFeature/" + profile name + "/E2EE-v1".
std::string SuiteLabel(std::string_view profile_name);

// One frame's key and nonce, and a copy of the derivation input. Every member
// wipes itself when destroyed; Zero wipes all three at once.
struct KeyMaterial {
  base::SecretBytes Key;          // 32 bytes
  base::SecretBytes Nonce;        // 12 bytes
  base::SecretBytes LabeledInfo;  // the HKDF info (form (b): info || 0x01)
  void Zero();
};

// HKDF-Expand (RFC 5869) with HMAC-SHA-512: T(i) = HMAC(prk, T(i-1) || info
// || i). Gives `length` bytes for lengths 1 to 16320, an empty result for
// any other length (and if the primitive fails).
base::SecretBytes HkdfExpand(base::ByteView prk, base::ByteView info, size_t length);

// Form (a): a root key of other than 32 bytes gives `root_key_invalid`; an
// expansion that does not give 44 bytes gives `key_derivation_failed`. The
// info and the expansion output are wiped before returning; `LabeledInfo` is
// the caller's own copy and wipes itself.
base::Result<KeyMaterial> DeriveFormA(base::ByteView root_key, std::string_view label,
                                      base::ByteView aad, const base::Error& root_key_invalid,
                                      const base::Error& key_derivation_failed);

// Form (b): HMAC-SHA-512(root, label || aad || 0x01); key = bytes 0..31,
// nonce = bytes 32..43. A root key of other than 64 bytes gives
// `root_key_invalid`. The block and the info are wiped before returning.
base::Result<KeyMaterial> DeriveFormB(base::ByteView root_key, std::string_view label,
                                      base::ByteView aad, const base::Error& root_key_invalid);

// The frame form of a header whose associated-data form is `aad` (an array
// whose last item is the unsigned integer `ciphertext.size()`): the same
// bytes with that last item replaced by the ciphertext as a byte string.
// Gives exactly what encoding the frame item by item gives. `aad` must end
// in that integer; the protocols' MarshalAAD guarantees it.
base::Bytes FrameFromAAD(base::ByteView aad, base::ByteView ciphertext);

// Seals `plaintext` under the key material with `aad` as associated data
// and returns the frame (FrameFromAAD of aad and the sealed bytes) without
// an intermediate ciphertext copy. `aad` must end in the integer
// plaintext.size() + 16. A failure of the cipher passes through.
base::Result<base::Bytes> SealFrame(const KeyMaterial& material, base::ByteView aad,
                                    base::ByteView plaintext);

// True when `frame` is the frame form of `aad` around its own last
// `ciphertext_length` bytes: the canonical re-encoding check of a decoded
// frame, done without building a second copy of it.
bool FrameMatchesAAD(base::ByteView frame, base::ByteView aad, size_t ciphertext_length);

// AES-256-GCM open of ciphertext || tag. Any failure gives
// `authentication_failed`; the plaintext is a secret the caller owns.
base::Result<base::SecretBytes> OpenSealed(const KeyMaterial& material, base::ByteView aad,
                                           base::ByteView sealed,
                                           const base::Error& authentication_failed);

// The binding of one stream at one end.
struct Context {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
};

// Codes of the four binding tests, in the order they run.
struct BindingCodes {
  const base::Error& GenerationMismatch;
  const base::Error& GrantBindingMismatch;
  const base::Error& LaneBindingMismatch;
  const base::Error& DirectionMismatch;
};

// Compares a header's binding items with the expected context: Generation,
// GrantID, LaneID, Direction, first difference wins. Ordinary equality: the
// values are not secret.
base::Error CheckBinding(uint32_t generation, base::ByteView grant_id, base::ByteView lane_id,
                         uint32_t direction, const Context& expected, const BindingCodes& codes);

// Counters (revisions and sequences) are unsigned 32-bit, start at 1 and are
// never 0 on the wire. Advancing from 0xFFFFFFFF gives 0, which means
// exhausted for a sender and "every later frame is a gap" for a receiver.
constexpr uint32_t Advance(uint32_t counter) { return counter == UINT32_MAX ? 0 : counter + 1; }

enum class Order { kExpected, kReplayed, kGap };

// Where a frame's counter stands against the receiver's expected value.
constexpr Order CheckOrder(uint32_t counter, uint32_t expected) {
  if (expected != 0 && counter == expected) return Order::kExpected;
  if (expected != 0 && counter < expected) return Order::kReplayed;
  return Order::kGap;
}

// A receiver that keeps the newest sequence only (the shared cursor):
// anything not above it is stale, gaps are normal.
inline constexpr std::string_view ResultAccepted = "accepted";
inline constexpr std::string_view ResultStaleSequence = "stale-sequence";
inline constexpr std::string_view ResultStaleSurface = "stale-surface";

class LatestSequence {
 public:
  // True when `sequence` is newer than every one accepted so far.
  bool IsNewer(uint32_t sequence) const { return sequence > latest_; }
  void Accept(uint32_t sequence) { latest_ = sequence; }
  uint32_t latest() const { return latest_; }
  void Reset() { latest_ = 0; }

 private:
  uint32_t latest_ = 0;
};

// The snapshot-interval rule: a frame that is not the protocol's snapshot
// kind, arriving once `mutations` has reached `interval`, must be refused.
constexpr bool SnapshotRequired(uint32_t kind, uint32_t snapshot_kind, uint32_t mutations,
                                uint32_t interval) {
  return kind != snapshot_kind && mutations >= interval;
}

// Wipes the given buffers when the scope ends, whichever way it ends. The
// buffers must outlive the guard.
class WipeOnExit {
 public:
  template <typename... B>
  explicit WipeOnExit(B&... buffers) : buffers_{&buffers...}, count_(sizeof...(B)) {
    static_assert(sizeof...(B) <= kMax, "too many buffers for one guard");
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    for (size_t i = 0; i < count_; ++i) base::Wipe(*buffers_[i]);
  }

 private:
  static constexpr size_t kMax = 8;
  base::Bytes* buffers_[kMax] = {};
  size_t count_ = 0;
};

}  // namespace kestry::protocol::featureframe

#endif  // KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_FEATUREFRAME_H_
