/*
 * Seals a plaintext into one self-describing frame, opens such a frame within its own buffer, and
 * tracks which counters were already accepted. A receiver opens a frame first and then offers the
 * recovered salt and counter to InboundWindow, since the values are authenticated only once
 * opening succeeds.
 */
#include "internal/sealedframe/sealedframe.h"

#include <cstring>

#include "internal/base/byte_reader.h"

namespace kestry::sealedframe {

base::Result<base::Bytes> Seal(base::crypto::AesGcm& cipher, uint8_t version, uint8_t direction,
                               const Salt& salt, uint64_t counter, base::ByteView plaintext) {
  const size_t size = HeaderBytes + plaintext.size() + base::crypto::kAesGcmTagSize;
  base::Bytes frame;
  frame.reserve(size);
  base::ByteWriter w(frame, HeaderBytes);
  w.PutU8(version);
  w.PutU8(direction);
  w.PutBytes(salt);
  w.PutU64(counter);
  frame.resize(size);
  // The nonce is read straight from the header: no separate copy to wipe.
  base::ByteView header(frame.data(), HeaderBytes);
  // The nonce is the salt and counter, so a caller must never repeat that pair under one key; GCM
  // loses its protection when a nonce is reused.
  base::ByteView nonce(frame.data() + 2, base::crypto::kAesGcmNonceSize);
  KESTRY_RETURN_IF_ERROR(
      cipher.Seal(nonce, header, plaintext, base::MutableByteView(frame).subspan(HeaderBytes)));
  return frame;
}

// The outputs are written before authentication, so they mean nothing when false is returned.
bool OpenInPlace(base::crypto::AesGcm& cipher, base::Bytes& frame, Salt& out_salt,
                 uint64_t& out_counter) {
  base::ByteReader r(frame);
  // The caller has judged the version and the direction.
  if (frame.size() < HeaderBytes + base::crypto::kAesGcmTagSize || !r.Skip(2) ||
      !r.CopyBytes(&out_salt) || !r.ReadU64(&out_counter)) {
    base::Wipe(frame);
    return false;
  }
  const size_t n = frame.size() - HeaderBytes - base::crypto::kAesGcmTagSize;
  uint8_t header[HeaderBytes];
  std::memcpy(header, frame.data(), HeaderBytes);
  base::MutableByteView body = base::MutableByteView(frame).subspan(HeaderBytes);
  if (cipher.Open(base::ByteView(header + 2, base::crypto::kAesGcmNonceSize), header, body,
                  body.first(n))) {
    base::Wipe(frame);
    return false;
  }
  // Dropping the header moves the plaintext to the front with the tag behind it; the resize then
  // cuts the tag off.
  frame.erase(frame.begin(), frame.begin() + HeaderBytes);
  frame.resize(n);
  return true;
}

bool InboundWindow::Accept(const Salt& salt, uint64_t counter) {
  if (!salt_) {
    salt_ = salt;
  } else if (*salt_ != salt) {
    return false;
  }
  if (counter > highest_) {
    // Moving from 10 to 13 shifts by 3: the bit for 10 becomes bit 3, bit 0 stands for 13, and 11
    // and 12 stay open for late arrival.
    uint64_t shift = counter - highest_;
    seen_ = shift >= kWidth ? std::bitset<kWidth>() : (seen_ << shift);
    seen_.set(0);
    highest_ = counter;
    return true;
  }
  // This cannot underflow, as counter is at most highest_ here. With highest_ at 300, 45 is still
  // in range (back 255) and 44 is refused. A first counter of 0 also lands here and is accepted
  // once.
  uint64_t back = highest_ - counter;
  if (back >= kWidth || seen_.test(back)) return false;
  seen_.set(back);
  return true;
}

void InboundWindow::Wipe() {
  if (salt_) base::Wipe(*salt_);
  salt_.reset();
  seen_.reset();
  highest_ = 0;
}

}  // namespace kestry::sealedframe
