#include "internal/sealedframe/sealedframe.h"

#include <cstring>

#include "internal/base/encoding.h"

namespace kestry::sealedframe {

base::Result<base::Bytes> Seal(base::crypto::AesGcm& cipher, uint8_t version, uint8_t direction,
                               const Salt& salt, uint64_t counter, base::ByteView plaintext) {
  base::Bytes frame(HeaderBytes + plaintext.size() + base::crypto::kAesGcmTagSize);
  frame[0] = version;
  frame[1] = direction;
  std::memcpy(&frame[2], salt.data(), SaltBytes);
  base::PutUint64(&frame[6], counter);
  // The nonce is read straight from the header: no separate copy to wipe.
  base::ByteView header(frame.data(), HeaderBytes);
  base::ByteView nonce(frame.data() + 2, base::crypto::kAesGcmNonceSize);
  KESTRY_RETURN_IF_ERROR(
      cipher.Seal(nonce, header, plaintext, base::MutableByteView(frame).subspan(HeaderBytes)));
  return frame;
}

bool OpenInPlace(base::crypto::AesGcm& cipher, base::Bytes& frame, Salt& out_salt,
                 uint64_t& out_counter) {
  std::memcpy(out_salt.data(), frame.data() + 2, SaltBytes);
  out_counter = base::GetUint64(frame.data() + 6);
  const size_t n = frame.size() - HeaderBytes - base::crypto::kAesGcmTagSize;
  uint8_t header[HeaderBytes];
  std::memcpy(header, frame.data(), HeaderBytes);
  base::MutableByteView body = base::MutableByteView(frame).subspan(HeaderBytes);
  if (cipher.Open(base::ByteView(header + 2, base::crypto::kAesGcmNonceSize), header, body,
                  body.first(n))) {
    base::Wipe(frame);
    return false;
  }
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
    uint64_t shift = counter - highest_;
    seen_ = shift >= kWidth ? std::bitset<kWidth>() : (seen_ << shift);
    seen_.set(0);
    highest_ = counter;
    return true;
  }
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
