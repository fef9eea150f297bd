// The message record chain: sealing and opening the text messages of one
// direction of a Peer Session v2 message stream.
//
// Each Owner keeps a 64-byte chain key that moves forward with every record
// (HKDF-Expand SHA-512 per step), so a record's key cannot be derived again
// once the record has been handled, and records are taken strictly in
// sequence. Any failure of Seal or Open closes the Owner for good; size a
// text first with EncodedLength, which closes nothing:
//
//   KESTRY_ASSIGN_OR_RETURN(auto sender, messagerecord::New(root, attempt, context));
//   KESTRY_ASSIGN_OR_RETURN(size_t n, sender->EncodedLength(text));  // reserve n
//   KESTRY_ASSIGN_OR_RETURN(base::Bytes record, sender->Seal(text));  // n bytes
//
// The record (tag 65) is [65, 1, 257, 81, direction, generation, 1,
// sequence, 0, ciphertext length, ciphertext]; its first ten items are the
// associated data. The ciphertext holds the message (tag 81)
// [81, message id, sequence, text, reply id].
#ifndef KESTRY_INTERNAL_MESSAGERECORD_MESSAGERECORD_H_
#define KESTRY_INTERNAL_MESSAGERECORD_MESSAGERECORD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/protocol/keycontext/keycontext.h"

namespace kestry::messagerecord {

inline const base::Error ErrInvalid = base::Error::New("V2_MESSAGE_RECORD_INVALID");
inline const base::Error ErrClosed = base::Error::New("V2_MESSAGE_RECORD_CLOSED");
inline const base::Error ErrRecordInvalid = base::Error::New("APPLICATION_RECORD_INVALID");
inline const base::Error ErrRecordContextMismatch =
    base::Error::New("APPLICATION_RECORD_CONTEXT_MISMATCH");
inline const base::Error ErrRecordLengthInvalid =
    base::Error::New("APPLICATION_RECORD_LENGTH_INVALID");
inline const base::Error ErrMessageInvalid = base::Error::New("APPLICATION_MESSAGE_INVALID");
inline const base::Error ErrMessageIDInvalid = base::Error::New("APPLICATION_MESSAGE_ID_INVALID");
inline const base::Error ErrMessageSequenceMismatch =
    base::Error::New("APPLICATION_MESSAGE_SEQUENCE_MISMATCH");
inline const base::Error ErrMessageTextInvalid =
    base::Error::New("APPLICATION_MESSAGE_TEXT_INVALID");
inline const base::Error ErrReplyIDInvalid = base::Error::New("APPLICATION_REPLY_ID_INVALID");

inline constexpr uint32_t RecordTag = 65;
inline constexpr uint32_t MessageTag = 81;
inline constexpr uint32_t RecordVersion = 1;
inline constexpr uint32_t RecordProfile = 257;  // item 3 and the step's bytes 17-18
inline constexpr size_t RootKeyBytes = 32;
inline constexpr size_t AttemptIDBytes = 16;
inline constexpr size_t ChainKeyBytes = 64;
inline constexpr size_t StepBytes = 108;  // 32-byte key, 12-byte nonce, next chain
inline constexpr size_t StepInfoBytes = 36;
inline constexpr size_t MessageIDBytes = 16;
inline constexpr size_t MaxTextBytes = 4096;
inline constexpr size_t MinCiphertextBytes = 16;
inline constexpr size_t MaxCiphertextBytes = 6144;
// Encoder and decoder limits of the message and of the record.
inline constexpr int64_t MessageFrameLimit = 6128;
inline constexpr int64_t MessageByteStringLimit = 4096;
inline constexpr int64_t RecordFrameLimit = 8192;
inline constexpr int64_t RecordByteStringLimit = 6144;

// Fills its argument with fresh random bytes or fails.
using Entropy = std::function<base::Error(base::MutableByteView)>;

class Owner {
 public:
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner();

  // Length of the record that sealing `text` next would produce.
  // "V2_MESSAGE_RECORD_CLOSED" when closed; "V2_MESSAGE_RECORD_INVALID"
  // unless `text` is 1 to 4096 bytes of valid UTF-8. Changes nothing.
  base::Result<size_t> EncodedLength(std::string_view text) const;
  // The next record, with a message id from the system's random source.
  base::Result<base::Bytes> Seal(std::string_view text);
  // Seal with the message id drawn from `entropy`.
  base::Result<base::Bytes> Seal(std::string_view text, const Entropy& entropy);
  // The text of the next record of the chain (a fresh copy in a wiped
  // buffer). An authentication failure is the cipher's own error.
  base::Result<base::SecretBytes> Open(base::ByteView record);
  // Wipes the chain and marks the owner closed. Idempotent.
  void Close();

  bool closed() const;
  // Sequence number of the next record.
  uint32_t sequence() const;

 private:
  friend base::Result<std::unique_ptr<Owner>> NewAtSequenceForTesting(
      base::ByteView, base::ByteView, const protocol::keycontext::Context&, uint32_t);
  Owner(base::SecretBytes chain, uint32_t generation, uint32_t direction, uint32_t sequence);

  // Most bytes itemsLocked writes: an array head and ten integers.
  static constexpr size_t MaxItemsBytes = 1 + 10 * 5;
  // The array head `items` and the record's first ten items (the last one
  // `length`) at `out`, which has room for MaxItemsBytes; returns their
  // length.
  size_t itemsLocked(uint8_t* out, uint32_t items, size_t length) const REQUIRES(mu_);
  base::Result<base::Bytes> headerLocked(size_t length, const base::ByteView* ciphertext) const
      REQUIRES(mu_);
  base::Result<base::SecretBytes> encodeMessageLocked(base::ByteView id,
                                                      std::string_view text) const REQUIRES(mu_);
  // The text of a decrypted message, as a view into `plaintext`.
  base::Result<base::ByteView> decodeTextLocked(base::ByteView plaintext) const REQUIRES(mu_);
  void advanceLocked(base::ByteView step) REQUIRES(mu_);
  void closeLocked() REQUIRES(mu_);
  // The next message id from the system's random source.
  base::Error drawIDLocked(base::MutableByteView out) REQUIRES(mu_);

  mutable base::Mutex mu_;  // guards everything below
  base::SecretBytes chain_;
  uint32_t generation_;
  uint32_t direction_;
  uint32_t sequence_;
  bool closed_ = false;
  // Ids are drawn from the random source in batches: one draw costs about
  // what the rest of a record costs (the generator checks for a fork with a
  // system call each time). Handed-out ids are wiped from the batch.
  static constexpr size_t IDBatchBytes = 64 * MessageIDBytes;
  base::SecretBytes idBatch_;
  size_t idBatchUsed_ = IDBatchBytes;
};

// The two owners of a stream come from the 32-byte root key, the 16-byte
// attempt id and a key context with Scope 3 and Feature 1 (its Direction is
// the direction this owner handles); "V2_MESSAGE_RECORD_INVALID" otherwise,
// or the key context's own error.
base::Result<std::unique_ptr<Owner>> New(base::ByteView root, base::ByteView attempt,
                                         const protocol::keycontext::Context& context);

// New, but starting at `sequence` with the first chain key: lets tests
// reach the end of the sequence space.
base::Result<std::unique_ptr<Owner>> NewAtSequenceForTesting(
    base::ByteView root, base::ByteView attempt, const protocol::keycontext::Context& context,
    uint32_t sequence);

// The first chain key: HKDF-SHA512 (extract and expand) with `root` as
// input, `attempt` as salt and the encoded key context as info, 64 bytes.
base::Error DeriveChainKey(base::ByteView root, base::ByteView attempt,
                           base::ByteView encoded_context, base::MutableByteView out);
// One ratchet step: HKDF-Expand SHA-512 of `chain` with the 36-byte step
// info for (direction, generation, sequence), 108 bytes: record key, nonce,
// next chain key.
base::Error DeriveStep(base::ByteView chain, uint32_t direction, uint32_t generation,
                       uint32_t sequence, base::MutableByteView out);

// The strict UTF-8 check the records use.
using base::ValidUTF8;

}  // namespace kestry::messagerecord

#endif  // KESTRY_INTERNAL_MESSAGERECORD_MESSAGERECORD_H_
