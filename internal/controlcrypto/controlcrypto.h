// Sealing and opening of encrypted control records, one direction per
// Owner, strictly in order.
//
// A session makes a sender for its own direction and a receiver for the
// other from the Peer Session v2 keying, both at counter 1:
//
//   KESTRY_ASSIGN_OR_RETURN(auto sender, controlcrypto::New(root, attempt, 1, 1));
//   KESTRY_ASSIGN_OR_RETURN(base::Bytes record, sender->Seal(plaintext));
//   ...
//   KESTRY_ASSIGN_OR_RETURN(base::SecretBytes plain, receiver->Open(record));
//
// An Owner closes itself on its first failure of any kind (a refused
// plaintext included) and then answers "PEER_SESSION_V2_CONTROL_CLOSED";
// closed is final. The key schedule gives every record of an owner the same
// key and a nonce that differs only by the counter, so the owner derives it
// once: it keeps the keyed cipher, the nonce and the attempt id (not the
// root key), and wipes them when it closes.
#ifndef KESTRY_INTERNAL_CONTROLCRYPTO_CONTROLCRYPTO_H_
#define KESTRY_INTERNAL_CONTROLCRYPTO_CONTROLCRYPTO_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/wiped_array.h"
#include "internal/protocol/controlrecord/controlrecord.h"

namespace kestry::controlcrypto {

inline const base::Error ErrClosed = base::Error::New("PEER_SESSION_V2_CONTROL_CLOSED");
inline const base::Error ErrContext = base::Error::New("PEER_SESSION_V2_CONTROL_CONTEXT_MISMATCH");
inline const base::Error ErrPlaintextInvalid =
    base::Error::New("PEER_SESSION_V2_CONTROL_PLAINTEXT_INVALID");

inline constexpr size_t RootKeyBytes = 32;
inline constexpr size_t MaterialBytes = 44;  // 32-byte key, then 12-byte nonce

class Owner {
 public:
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner();

  // Seals `plaintext` (1 to 4045 bytes) as the record with the next
  // counter. After the record with counter 4294967295 the owner is closed;
  // that record is still returned.
  base::Result<base::Bytes> Seal(base::ByteView plaintext);
  // Opens the record with the next counter of this owner's generation,
  // direction and attempt; anything else is ErrContext. An authentication
  // failure is the cipher's own error.
  base::Result<base::SecretBytes> Open(base::ByteView data);
  // Marks the owner closed and wipes its keys. Idempotent.
  void Close();

  bool closed() const;
  // The next record number.
  uint32_t counter() const;

 private:
  friend base::Result<std::unique_ptr<Owner>> NewAtCounterForTesting(base::ByteView, base::ByteView,
                                                                     uint32_t, uint32_t, uint32_t);
  Owner(base::crypto::AesGcm cipher, base::ByteView nonce, base::ByteView attempt,
        uint32_t generation, uint32_t direction, uint32_t counter);

  // True when `data` is the canonical record of the next counter, with its
  // associated data and ciphertext set; false sends it to the full decoder.
  bool expectedRecordLocked(base::ByteView data, base::Bytes& aad, base::ByteView& ciphertext)
      REQUIRES(mu_);
  // The record nonce for the current counter.
  void nonceLocked(base::MutableByteView out) const REQUIRES(mu_);
  void advanceLocked() REQUIRES(mu_);
  void closeLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;                                  // guards everything below
  std::optional<base::crypto::AesGcm> cipher_;              // keyed once; wiped on close
  base::WipedArray<base::crypto::kAesGcmNonceSize> nonce_;  // before the counter's XOR
  base::SecretBytes attempt_;
  // The header of the next sealed record, its fixed items set once.
  protocol::controlrecord::Header header_;
  uint32_t generation_;
  uint32_t direction_;
  uint32_t counter_;
  bool closed_ = false;
};

// An owner with its own copies of the 32-byte root key and 16-byte attempt
// id, at counter 1; ErrContext for other sizes. The caller passes direction
// 1 or 2.
base::Result<std::unique_ptr<Owner>> New(base::ByteView root, base::ByteView attempt,
                                         uint32_t generation, uint32_t direction);

// New, but starting at `counter` (not 0): lets tests reach the end of the
// counter space.
base::Result<std::unique_ptr<Owner>> NewAtCounterForTesting(base::ByteView root,
                                                            base::ByteView attempt,
                                                            uint32_t generation, uint32_t direction,
                                                            uint32_t counter);

// The 44 bytes of one record's key schedule: HKDF-SHA256 over `root` with
// the control salt and info label || generation (4 bytes, big-endian) ||
// attempt id || direction (1 byte); the last four bytes are then XORed with
// the counter (big-endian). `out` must hold 44 bytes.
base::Error DeriveRecordMaterial(base::ByteView root, base::ByteView attempt, uint32_t generation,
                                 uint32_t direction, uint32_t counter, base::MutableByteView out);

}  // namespace kestry::controlcrypto

#endif  // KESTRY_INTERNAL_CONTROLCRYPTO_CONTROLCRYPTO_H_
