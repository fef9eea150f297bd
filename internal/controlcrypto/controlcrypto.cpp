#include "internal/controlcrypto/controlcrypto.h"

#include <algorithm>
#include <array>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/wiped_array.h"
#include "internal/controlcrypto/labels.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/controlrecord/controlrecord.h"

namespace kestry::controlcrypto {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;
using base::SecretBytes;
using base::WipedArray;
namespace cbor = protocol::cbor;
namespace controlrecord = protocol::controlrecord;
namespace crypto = base::crypto;

constexpr size_t InfoBytes = ControlLabel.size() + 4 + controlrecord::AttemptIDBytes + 1;
static_assert(InfoBytes == 50);

}  // namespace

Error DeriveRecordMaterial(ByteView root, ByteView attempt, uint32_t generation, uint32_t direction,
                           uint32_t counter, base::MutableByteView out) {
  if (out.size() != MaterialBytes || attempt.size() != controlrecord::AttemptIDBytes) {
    return ErrContext;
  }
  WipedArray<InfoBytes> info;
  uint8_t* p = info.bytes.data();
  for (char c : ControlLabel) *p++ = uint8_t(c);
  base::PutUint32(p, generation);
  p += 4;
  for (uint8_t b : attempt) *p++ = b;
  *p = uint8_t(direction);
  KESTRY_RETURN_IF_ERROR(crypto::HkdfSha256(root, base::AsBytes(ControlSalt), info.bytes, out));
  uint8_t* nonce_tail = out.data() + MaterialBytes - 4;
  nonce_tail[0] ^= uint8_t(counter >> 24);
  nonce_tail[1] ^= uint8_t(counter >> 16);
  nonce_tail[2] ^= uint8_t(counter >> 8);
  nonce_tail[3] ^= uint8_t(counter);
  return {};
}

Owner::Owner(crypto::AesGcm cipher, ByteView nonce, ByteView attempt, uint32_t generation,
             uint32_t direction, uint32_t counter)
    : cipher_(std::move(cipher)),
      attempt_(attempt),
      generation_(generation),
      direction_(direction),
      counter_(counter) {
  std::copy(nonce.begin(), nonce.end(), nonce_.bytes.begin());
  header_.Generation = generation;
  header_.AttemptID.assign(attempt.begin(), attempt.end());
  header_.Direction = direction;
}

Owner::~Owner() { Close(); }

Result<std::unique_ptr<Owner>> NewAtCounterForTesting(ByteView root, ByteView attempt,
                                                      uint32_t generation, uint32_t direction,
                                                      uint32_t counter) {
  if (root.size() != RootKeyBytes || attempt.size() != controlrecord::AttemptIDBytes ||
      counter == 0) {
    return ErrContext;
  }
  // Counter 0 leaves the nonce as the key schedule gave it; each record
  // XORs its own counter in.
  WipedArray<MaterialBytes> material;
  KESTRY_RETURN_IF_ERROR(
      DeriveRecordMaterial(root, attempt, generation, direction, 0, material.view()));
  const ByteView bytes(material.bytes);
  KESTRY_ASSIGN_OR_RETURN(crypto::AesGcm cipher,
                          crypto::AesGcm::New(bytes.first(crypto::kAesGcmKeySize)));
  return std::unique_ptr<Owner>(new Owner(std::move(cipher), bytes.subspan(crypto::kAesGcmKeySize),
                                          attempt, generation, direction, counter));
}

Result<std::unique_ptr<Owner>> New(ByteView root, ByteView attempt, uint32_t generation,
                                   uint32_t direction) {
  return NewAtCounterForTesting(root, attempt, generation, direction, 1);
}

bool Owner::closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

uint32_t Owner::counter() const {
  base::MutexLock lock(mu_);
  return counter_;
}

void Owner::nonceLocked(base::MutableByteView out) const {
  std::copy(nonce_.bytes.begin(), nonce_.bytes.end(), out.begin());
  uint8_t* tail = out.data() + crypto::kAesGcmNonceSize - 4;
  tail[0] ^= uint8_t(counter_ >> 24);
  tail[1] ^= uint8_t(counter_ >> 16);
  tail[2] ^= uint8_t(counter_ >> 8);
  tail[3] ^= uint8_t(counter_);
}

void Owner::advanceLocked() {
  if (counter_ == UINT32_MAX) {
    closeLocked();  // the counter space is used up; the record just made still goes out
    return;
  }
  ++counter_;
}

void Owner::closeLocked() {
  closed_ = true;
  cipher_.reset();  // frees the context, which cleanses its key schedule
  base::Wipe(nonce_.bytes);
  attempt_.Wipe();
  attempt_ = SecretBytes();
  base::Wipe(header_.AttemptID);
  header_.AttemptID.clear();
}

void Owner::Close() {
  base::MutexLock lock(mu_);
  closeLocked();
}

Result<Bytes> Owner::Seal(ByteView plaintext) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  // From here on every failure closes the owner.
  auto fail = [this](const Error& err) REQUIRES(mu_) {
    closeLocked();
    return err;
  };
  if (plaintext.empty() || plaintext.size() > controlrecord::MaxPlaintextBytes) {
    return fail(ErrPlaintextInvalid);
  }
  header_.Counter = counter_;
  header_.CiphertextLength = uint32_t(plaintext.size() + crypto::kAesGcmTagSize);
  Result<Bytes> aad = controlrecord::MarshalAAD(header_);
  if (!aad.ok()) return fail(aad.error());

  // The record is the associated data with its last item, the ciphertext
  // length, replaced by the ciphertext, which is sealed straight into place.
  const uint32_t length = header_.CiphertextLength;
  const size_t prefix = aad->size() - cbor::HeadLength(length);
  Bytes record;
  record.reserve(prefix + cbor::HeadLength(length) + length);
  record.assign(aad->begin(), aad->begin() + ptrdiff_t(prefix));
  cbor::AppendHead(record, cbor::MajorBytes, length);
  const size_t body = record.size();
  record.resize(body + length);
  WipedArray<crypto::kAesGcmNonceSize> nonce;
  nonceLocked(nonce.view());
  if (Error err = cipher_->Seal(nonce.bytes, *aad, plaintext,
                                base::MutableByteView(record).subspan(body))) {
    return fail(err);
  }
  advanceLocked();
  return record;
}

bool Owner::expectedRecordLocked(ByteView data, Bytes& aad, ByteView& ciphertext) {
  // The associated data for the shortest ciphertext; its last item, the
  // length, is one byte long, and nothing before it depends on the length.
  header_.Counter = counter_;
  header_.CiphertextLength = crypto::kAesGcmTagSize;
  Result<Bytes> shortest = controlrecord::MarshalAAD(header_);
  if (!shortest.ok() || data.size() <= shortest->size()) return false;
  const size_t prefix = shortest->size() - cbor::HeadLength(crypto::kAesGcmTagSize);
  // head(L) + L is the rest of the record, and L + its head length grows
  // with L, so at most one length fits.
  const size_t rest = data.size() - prefix;
  uint32_t length = 0;
  bool found = false;
  constexpr size_t kHeadLengths[] = {1, 2, 3, 5};
  for (size_t head : kHeadLengths) {
    if (rest > head && rest - head <= controlrecord::MaxCiphertextBytes &&
        cbor::HeadLength(uint32_t(rest - head)) == head) {
      length = uint32_t(rest - head);
      found = true;
    }
  }
  if (!found || length < crypto::kAesGcmTagSize) return false;
  if (!base::ConstantTimeEqual(data.first(prefix), ByteView(*shortest).first(prefix))) return false;
  Bytes head;
  cbor::AppendHead(head, cbor::MajorBytes, length);
  if (!std::equal(head.begin(), head.end(), data.begin() + ptrdiff_t(prefix))) return false;
  aad = std::move(*shortest);
  aad.resize(prefix);
  cbor::AppendHead(aad, cbor::MajorUnsigned, length);
  ciphertext = data.subspan(prefix + head.size());
  return true;
}

Result<SecretBytes> Owner::Open(ByteView data) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  auto fail = [this](const Error& err) REQUIRES(mu_) {
    closeLocked();
    return err;
  };
  // The record this owner expects next has exactly one encoding. When `data`
  // is it, the general decoder and its re-encoding check would only find
  // that out again; anything else takes them for its precise error.
  Bytes aad;
  ByteView ciphertext;
  Result<controlrecord::Frame> frame = controlrecord::Frame();
  if (!expectedRecordLocked(data, aad, ciphertext)) {
    frame = controlrecord::Unmarshal(data);
    if (!frame.ok()) return fail(frame.error());
    const controlrecord::Header& h = frame->Header;
    if (h.Generation != generation_ || h.Direction != direction_ || h.Counter != counter_) {
      return fail(ErrContext);
    }
    if (!base::ConstantTimeEqual(h.AttemptID, attempt_.view())) return fail(ErrContext);
    aad = std::move(frame->AAD);
    ciphertext = frame->Ciphertext;
  }

  WipedArray<crypto::kAesGcmNonceSize> nonce;
  nonceLocked(nonce.view());
  // The plaintext lives in a wiped buffer from the start; AesGcm::Open zeroes
  // it itself when the tag does not verify.
  SecretBytes plaintext(ciphertext.size() - crypto::kAesGcmTagSize);
  if (Error err = cipher_->Open(nonce.bytes, aad, ciphertext, plaintext.mutable_view())) {
    return fail(err);
  }
  if (plaintext.empty()) return fail(ErrPlaintextInvalid);
  advanceLocked();
  return plaintext;
}

}  // namespace kestry::controlcrypto
