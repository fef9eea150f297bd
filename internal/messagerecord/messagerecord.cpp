#include "internal/messagerecord/messagerecord.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/wiped_array.h"
#include "internal/messagerecord/labels.h"
#include "internal/protocol/cbor/cbor.h"

namespace kestry::messagerecord {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;
using base::SecretBytes;
using base::WipedArray;
namespace cbor = protocol::cbor;
namespace crypto = base::crypto;
namespace keycontext = protocol::keycontext;

constexpr uint32_t RecordItems = 11;
constexpr uint32_t MessageItems = 5;
constexpr uint32_t FixedOne = 1;   // item 7
constexpr uint32_t FixedZero = 0;  // item 9

// A ratchet step's bytes: the record key, the record nonce, then the next
// chain key.
Result<crypto::AesGcm> StepCipher(ByteView step) {
  return crypto::AesGcm::New(step.first(crypto::kAesGcmKeySize));
}
ByteView StepNonce(ByteView step) {
  return step.subspan(crypto::kAesGcmKeySize, crypto::kAesGcmNonceSize);
}

// Length of the longest prefix of whole 16-byte blocks holding ASCII only:
// valid UTF-8 byte by byte, so only what follows needs the full check.
size_t asciiPrefix(base::ByteView text) {
  size_t i = 0;
  for (; text.size() - i >= 16; i += 16) {
    uint64_t words[2];
    std::memcpy(words, text.data() + i, sizeof words);
    if (((words[0] | words[1]) & 0x8080808080808080ull) != 0) break;
  }
  return i;
}

bool validUTF8(base::ByteView text) { return ValidUTF8(text.subspan(asciiPrefix(text))); }

bool validText(std::string_view text) {
  return !text.empty() && text.size() <= MaxTextBytes && validUTF8(base::AsBytes(text));
}

}  // namespace

Error DeriveChainKey(ByteView root, ByteView attempt, ByteView encoded_context,
                     base::MutableByteView out) {
  if (out.size() != ChainKeyBytes) return ErrInvalid;
  return crypto::HkdfSha512(root, attempt, encoded_context, out);
}

Error DeriveStep(ByteView chain, uint32_t direction, uint32_t generation, uint32_t sequence,
                 base::MutableByteView out) {
  if (sequence == 0) return ErrClosed;
  if (out.size() != StepBytes || chain.size() != ChainKeyBytes) return ErrInvalid;
  WipedArray<StepInfoBytes> info;
  uint8_t* p = info.bytes.data();
  base::PutUint16(p, uint16_t(StepBytes));
  p += 2;
  for (char c : RecordLabel) *p++ = uint8_t(c);
  base::PutUint16(p, uint16_t(RecordProfile));
  p += 2;
  *p++ = uint8_t(direction);
  base::PutUint32(p, generation);
  p += 4;
  base::PutUint32(p, 1);
  p += 4;
  base::PutUint32(p, sequence);
  p += 4;
  for (char c : StepLabel) *p++ = uint8_t(c);
  return crypto::HkdfExpandSha512(chain, info.bytes, out);
}

Result<std::unique_ptr<Owner>> NewAtSequenceForTesting(ByteView root, ByteView attempt,
                                                       const keycontext::Context& context,
                                                       uint32_t sequence) {
  if (root.size() != RootKeyBytes || attempt.size() != AttemptIDBytes ||
      context.Scope != keycontext::ScopeStreamDirection ||
      context.Feature != protocol::featurecap::Message || sequence == 0) {
    return ErrInvalid;
  }
  KESTRY_ASSIGN_OR_RETURN(Bytes encoded, keycontext::Marshal(context));
  SecretBytes chain(ChainKeyBytes);
  Error err = DeriveChainKey(root, attempt, encoded, chain.mutable_view());
  base::Wipe(encoded);
  if (err) return err;
  return std::unique_ptr<Owner>(
      new Owner(std::move(chain), context.Generation, context.Direction, sequence));
}

Result<std::unique_ptr<Owner>> New(ByteView root, ByteView attempt,
                                   const keycontext::Context& context) {
  return NewAtSequenceForTesting(root, attempt, context, 1);
}

Owner::Owner(SecretBytes chain, uint32_t generation, uint32_t direction, uint32_t sequence)
    : chain_(std::move(chain)),
      generation_(generation),
      direction_(direction),
      sequence_(sequence) {}

Owner::~Owner() { Close(); }

bool Owner::closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

uint32_t Owner::sequence() const {
  base::MutexLock lock(mu_);
  return sequence_;
}

void Owner::closeLocked() {
  closed_ = true;
  chain_ = SecretBytes();  // the old chain is wiped by the move-assignment
  idBatch_ = SecretBytes();
  idBatchUsed_ = IDBatchBytes;
}

Error Owner::drawIDLocked(base::MutableByteView out) {
  if (out.size() > IDBatchBytes) return crypto::RandomFill(out);
  if (idBatchUsed_ + out.size() > IDBatchBytes) {
    if (idBatch_.size() != IDBatchBytes) idBatch_ = SecretBytes(IDBatchBytes);
    if (Error err = crypto::RandomFill(idBatch_.mutable_view())) {
      idBatch_ = SecretBytes();
      idBatchUsed_ = IDBatchBytes;
      return err;
    }
    idBatchUsed_ = 0;
  }
  base::MutableByteView next = idBatch_.mutable_view().subspan(idBatchUsed_, out.size());
  std::copy(next.begin(), next.end(), out.begin());
  base::Wipe(next);
  idBatchUsed_ += out.size();
  return Error();
}

void Owner::Close() {
  base::MutexLock lock(mu_);
  closeLocked();
}

void Owner::advanceLocked(ByteView step) {
  // Overwritten in place: the old chain key is gone the moment the new one
  // is in.
  const ByteView next = step.subspan(crypto::kAesGcmKeySize + crypto::kAesGcmNonceSize);
  std::copy(next.begin(), next.end(), chain_.data());
  if (sequence_ == UINT32_MAX) {
    closeLocked();  // the sequence space is used up; the record just handled still counts
    return;
  }
  ++sequence_;
}

// Both encodings below are built straight into a buffer of their exact
// size: every item is an unsigned integer or a bounded byte string whose
// canonical head AppendHead writes, so the bytes are what the general
// encoder gives, without its growth (whose dropped buffers would hold
// message bytes nothing wipes) or its final copy.
size_t Owner::itemsLocked(uint8_t* out, uint32_t items, size_t length) const {
  const uint32_t values[] = {RecordTag,  RecordVersion,   RecordProfile, MessageTag,
                             direction_, generation_,     FixedOne,      sequence_,
                             FixedZero,  uint32_t(length)};
  size_t n = cbor::PutHead(out, cbor::MajorArray, items);
  for (uint32_t v : values) n += cbor::PutHead(out + n, cbor::MajorUnsigned, v);
  return n;
}

Result<Bytes> Owner::headerLocked(size_t length, const ByteView* ciphertext) const {
  const uint32_t items[] = {RecordTag,  RecordVersion,   RecordProfile, MessageTag,
                            direction_, generation_,     FixedOne,      sequence_,
                            FixedZero,  uint32_t(length)};
  Bytes out;
  out.reserve(1 + 5 * std::size(items) + (ciphertext ? 5 + ciphertext->size() : 0));
  cbor::AppendHead(out, cbor::MajorArray, ciphertext ? RecordItems : RecordItems - 1);
  for (uint32_t v : items) cbor::AppendHead(out, cbor::MajorUnsigned, v);
  if (ciphertext) {
    if (ciphertext->size() > RecordByteStringLimit) return cbor::ErrByteStringTooLarge;
    cbor::AppendHead(out, cbor::MajorBytes, uint32_t(ciphertext->size()));
    out.insert(out.end(), ciphertext->begin(), ciphertext->end());
  }
  if (out.size() > size_t(RecordFrameLimit)) return cbor::ErrFrameTooLarge;
  return out;
}

Result<SecretBytes> Owner::encodeMessageLocked(ByteView id, std::string_view text) const {
  if (id.size() > MessageByteStringLimit || text.size() > MessageByteStringLimit) {
    return cbor::ErrByteStringTooLarge;
  }
  const size_t size = cbor::HeadLength(MessageItems) + cbor::HeadLength(MessageTag) +
                      cbor::HeadLength(uint32_t(id.size())) + id.size() +
                      cbor::HeadLength(sequence_) + cbor::HeadLength(uint32_t(text.size())) +
                      text.size() + cbor::HeadLength(0);
  if (size > size_t(MessageFrameLimit)) return cbor::ErrFrameTooLarge;
  Bytes out;
  out.reserve(size);
  cbor::AppendHead(out, cbor::MajorArray, MessageItems);
  cbor::AppendHead(out, cbor::MajorUnsigned, MessageTag);
  cbor::AppendHead(out, cbor::MajorBytes, uint32_t(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  cbor::AppendHead(out, cbor::MajorUnsigned, sequence_);
  cbor::AppendHead(out, cbor::MajorBytes, uint32_t(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  cbor::AppendHead(out, cbor::MajorBytes, 0);  // this side never writes a reply id
  return SecretBytes(std::move(out));
}

Result<size_t> Owner::EncodedLength(std::string_view text) const {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  if (!validText(text)) return ErrInvalid;
  const std::array<uint8_t, MessageIDBytes> zero_id{};
  KESTRY_ASSIGN_OR_RETURN(SecretBytes message, encodeMessageLocked(zero_id, text));
  const Bytes placeholder(message.size() + crypto::kAesGcmTagSize, 0);
  const ByteView ct(placeholder);
  KESTRY_ASSIGN_OR_RETURN(Bytes record, headerLocked(placeholder.size(), &ct));
  return record.size();
}

Result<Bytes> Owner::Seal(std::string_view text) {
  // Called by the other Seal with mu_ held.
  return Seal(text, [this](base::MutableByteView out) {
    mu_.AssertHeld();
    return drawIDLocked(out);
  });
}

Result<Bytes> Owner::Seal(std::string_view text, const Entropy& entropy) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  // From here on every failure closes the owner.
  auto fail = [this](const Error& err) REQUIRES(mu_) {
    closeLocked();
    return err;
  };
  if (!validText(text)) return fail(ErrInvalid);

  WipedArray<MessageIDBytes> id;
  if (!entropy) return fail(ErrInvalid);
  if (Error err = entropy(id.bytes)) return fail(err);
  // The message's size and limits, as encodeMessageLocked has them.
  const size_t size = cbor::HeadLength(MessageItems) + cbor::HeadLength(MessageTag) +
                      cbor::HeadLength(MessageIDBytes) + MessageIDBytes +
                      cbor::HeadLength(sequence_) + cbor::HeadLength(uint32_t(text.size())) +
                      text.size() + cbor::HeadLength(0);
  if (text.size() > MessageByteStringLimit) return fail(cbor::ErrByteStringTooLarge);
  if (size > size_t(MessageFrameLimit)) return fail(cbor::ErrFrameTooLarge);

  WipedArray<StepBytes> step;
  if (Error err = DeriveStep(chain_.view(), direction_, generation_, sequence_, step.bytes)) {
    return fail(err);
  }
  const ByteView nonce = StepNonce(step.bytes);
  Result<crypto::AesGcm> gcm = StepCipher(step.bytes);
  if (!gcm.ok()) return fail(gcm.error());

  const size_t length = size + crypto::kAesGcmTagSize;
  if (length > MaxCiphertextBytes) return fail(ErrInvalid);
  // The record is its first ten items under an 11-item head, then the
  // ciphertext. The message is written straight into the ciphertext's place
  // and sealed there, so no other buffer ever holds it; the associated data
  // is the same ten items under a 10-item head.
  std::array<uint8_t, MaxItemsBytes> aad;
  const size_t aad_size = itemsLocked(aad.data(), RecordItems - 1, length);
  Bytes record(aad_size + cbor::HeadLength(uint32_t(length)) + length);
  uint8_t* p = record.data();
  p += itemsLocked(p, RecordItems, length);
  p += cbor::PutHead(p, cbor::MajorBytes, uint32_t(length));
  const size_t body = size_t(p - record.data());
  p += cbor::PutHead(p, cbor::MajorArray, MessageItems);
  p += cbor::PutHead(p, cbor::MajorUnsigned, MessageTag);
  p += cbor::PutHead(p, cbor::MajorBytes, MessageIDBytes);
  std::memcpy(p, id.bytes.data(), MessageIDBytes);
  p += MessageIDBytes;
  p += cbor::PutHead(p, cbor::MajorUnsigned, sequence_);
  p += cbor::PutHead(p, cbor::MajorBytes, uint32_t(text.size()));
  std::memcpy(p, text.data(), text.size());
  p += text.size();
  p += cbor::PutHead(p, cbor::MajorBytes, 0);  // this side never writes a reply id
  const base::MutableByteView sealed = base::MutableByteView(record).subspan(body);
  if (Error err = gcm->Seal(nonce, ByteView(aad.data(), aad_size), sealed.first(size), sealed)) {
    base::Wipe(record);
    return fail(err);
  }
  advanceLocked(step.bytes);
  return record;
}

Result<ByteView> Owner::decodeTextLocked(ByteView plaintext) const {
  KESTRY_ASSIGN_OR_RETURN(
      cbor::Decoder dec,
      cbor::NewDecoderWithLimits(plaintext, MessageFrameLimit, MessageByteStringLimit));
  KESTRY_RETURN_IF_ERROR(dec.Array(MessageItems, ErrMessageInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(MessageTag, ErrMessageInvalid));
  // Views into the plaintext: nothing is copied but the returned text, so
  // wiping the plaintext wipes the id and reply id too.
  KESTRY_RETURN_IF_ERROR(
      dec.BytesBoundedView(MessageIDBytes, MessageIDBytes, ErrMessageIDInvalid).error());
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(sequence_, ErrMessageSequenceMismatch));
  KESTRY_ASSIGN_OR_RETURN(ByteView text,
                          dec.BytesBoundedView(1, MaxTextBytes, ErrMessageTextInvalid));
  if (!validUTF8(text)) return ErrInvalid;
  KESTRY_ASSIGN_OR_RETURN(ByteView reply,
                          dec.BytesBoundedView(0, MessageIDBytes, ErrReplyIDInvalid));
  if (!reply.empty() && reply.size() != MessageIDBytes) return ErrInvalid;
  KESTRY_RETURN_IF_ERROR(dec.Done());
  return text;
}

Result<SecretBytes> Owner::Open(ByteView record) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  auto fail = [this](const Error& err) REQUIRES(mu_) {
    closeLocked();
    return err;
  };
  Result<cbor::Decoder> decoder =
      cbor::NewDecoderWithLimits(record, RecordFrameLimit, RecordByteStringLimit);
  if (!decoder.ok()) return fail(decoder.error());
  cbor::Decoder& dec = *decoder;
  if (Error err = dec.Array(RecordItems, ErrRecordInvalid)) return fail(err);
  // Items 1 to 9: this is where a replayed, reordered, reflected or foreign
  // record stops.
  const uint32_t expected[] = {RecordTag,   RecordVersion, RecordProfile, MessageTag, direction_,
                               generation_, FixedOne,      sequence_,     FixedZero};
  for (uint32_t want : expected) {
    if (Error err = dec.ExactUint(want, ErrRecordContextMismatch)) return fail(err);
  }
  Result<uint32_t> length = dec.Uint32(ErrInvalid);
  if (!length.ok()) return fail(length.error());
  if (*length < MinCiphertextBytes || *length > MaxCiphertextBytes) return fail(ErrInvalid);
  Result<ByteView> ciphertext = dec.BytesBoundedView(*length, *length, ErrRecordLengthInvalid);
  if (!ciphertext.ok()) return fail(ciphertext.error());
  if (Error err = dec.Done()) return fail(err);

  std::array<uint8_t, MaxItemsBytes> aad;
  const size_t aad_size = itemsLocked(aad.data(), RecordItems - 1, *length);
  WipedArray<StepBytes> step;
  if (Error err = DeriveStep(chain_.view(), direction_, generation_, sequence_, step.bytes)) {
    return fail(err);
  }
  const ByteView nonce = StepNonce(step.bytes);
  Result<crypto::AesGcm> gcm = StepCipher(step.bytes);
  if (!gcm.ok()) return fail(gcm.error());
  // The text is moved to the front of the plaintext's own buffer, which
  // becomes the result: one buffer to fill and wipe, not two.
  Bytes plaintext(*length - crypto::kAesGcmTagSize);
  struct WipeUnlessTaken {
    Bytes& b;
    ~WipeUnlessTaken() { base::Wipe(b); }
  } guard{plaintext};
  if (Error err = gcm->Open(nonce, ByteView(aad.data(), aad_size), *ciphertext,
                            base::MutableByteView(plaintext))) {
    return fail(err);
  }
  Result<ByteView> text = decodeTextLocked(plaintext);
  if (!text.ok()) return fail(text.error());
  const size_t text_size = text->size();
  std::memmove(plaintext.data(), text->data(), text_size);
  base::Wipe(base::MutableByteView(plaintext).subspan(text_size));
  plaintext.resize(text_size);
  advanceLocked(step.bytes);
  return SecretBytes(std::move(plaintext));
}

}  // namespace kestry::messagerecord
