// The sealed frame both encrypted channels put on the wire:
//   [version][direction][salt, 4 bytes][counter, 8 bytes big-endian]
//   [AES-256-GCM ciphertext and tag]
// The 12 bytes from the salt on are the nonce and the 14-byte header is the
// associated data, so a frame carries everything its opening needs but the
// key. The channels keep their own versions, limits and codes; both refuse
// replays with the same InboundWindow.
//
// Pure functions; the cipher is the caller's and is not shared across calls
// here.
#ifndef KESTRY_INTERNAL_SEALEDFRAME_SEALEDFRAME_H_
#define KESTRY_INTERNAL_SEALEDFRAME_SEALEDFRAME_H_

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"

namespace kestry::sealedframe {

inline constexpr size_t HeaderBytes = 14;
inline constexpr size_t SaltBytes = 4;
using Salt = std::array<uint8_t, SaltBytes>;

// The frame of `plaintext` under `cipher`; a cipher failure passes through.
// Limits on the plaintext are the caller's.
base::Result<base::Bytes> Seal(base::crypto::AesGcm& cipher, uint8_t version, uint8_t direction,
                               const Salt& salt, uint64_t counter, base::ByteView plaintext);

// Opens `frame` in its own buffer. The caller has checked its version,
// direction and its own size limits. On success `frame` holds only the
// plaintext, and `out_salt` and `out_counter` the header's values; when the
// frame does not authenticate, or is shorter than HeaderBytes plus the tag,
// it is wiped and false comes back. The plaintext never exists in a second
// buffer, so the caller's wipe of `frame` reaches every copy.
bool OpenInPlace(base::crypto::AesGcm& cipher, base::Bytes& frame, Salt& out_salt,
                 uint64_t& out_counter);

// Inbound replay state: the first accepted salt is pinned, each counter is
// accepted once, and counters more than 255 below the highest accepted one
// are refused. Not thread-safe.
class InboundWindow {
 public:
  static constexpr uint64_t kWidth = 256;
  // True when (salt, counter) is accepted and recorded.
  bool Accept(const Salt& salt, uint64_t counter);
  // Forgets (and wipes) the pinned salt and every recorded counter.
  void Wipe();

 private:
  std::optional<Salt> salt_;
  uint64_t highest_ = 0;
  // Bit i: counter highest_ - i has been accepted.
  std::bitset<kWidth> seen_;
};

}  // namespace kestry::sealedframe

#endif  // KESTRY_INTERNAL_SEALEDFRAME_SEALEDFRAME_H_
