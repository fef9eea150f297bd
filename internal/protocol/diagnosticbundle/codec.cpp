/*
 * Writes and reads items through one head format: the top three bits of the first byte hold the
 * major type, the low five a small value or a code for the width of the big-endian argument that
 * follows. Encoder appends to one buffer until Finish hands it over; Decoder moves an offset
 * through its input. Neither tracks nesting, so callers must write or read as many items as each
 * array head announces, then call Finish or Done.
 */
#include "internal/protocol/diagnosticbundle/codec.h"

namespace kestry::protocol::diagnosticbundle::codec {

namespace {
constexpr uint8_t kMajorUnsigned = 0;
constexpr uint8_t kMajorBytes = 2;
constexpr uint8_t kMajorArray = 4;
}  // namespace

void Encoder::Head(uint8_t major, uint32_t value) {
  const uint8_t m = uint8_t(major << 5);
  if (value < 24) {
    out_.push_back(uint8_t(m | value));
  } else if (value < 256) {
    out_.push_back(uint8_t(m | 24));
    out_.push_back(uint8_t(value));
  } else if (value < 65536) {
    // An array of 261 items (0x0105) becomes 0x99 0x01 0x05: 4 << 5 is 0x80, plus 25.
    out_.push_back(uint8_t(m | 25));
    out_.push_back(uint8_t(value >> 8));
    out_.push_back(uint8_t(value));
  } else {
    out_.push_back(uint8_t(m | 26));
    out_.push_back(uint8_t(value >> 24));
    out_.push_back(uint8_t(value >> 16));
    out_.push_back(uint8_t(value >> 8));
    out_.push_back(uint8_t(value));
  }
}

void Encoder::Array(size_t items) {
  if (err_) return;
  // Compared as size_t, before the cast below could drop high bits.
  if (items > MaxArrayItems) {
    err_ = ErrArrayTooLarge;
    return;
  }
  Head(kMajorArray, uint32_t(items));
}

void Encoder::Uint(uint32_t value) {
  if (err_) return;
  Head(kMajorUnsigned, value);
}

void Encoder::Bytes(base::ByteView value) {
  if (err_) return;
  if (value.size() > byte_string_limit_ || value.size() > UINT32_MAX) {
    err_ = ErrByteStringTooLarge;
    return;
  }
  Head(kMajorBytes, uint32_t(value.size()));
  out_.insert(out_.end(), value.begin(), value.end());
}

base::Result<base::Bytes> Encoder::Finish() {
  if (err_) return err_;
  // Checked only here, so the buffer can outgrow the limit while items are written.
  if (out_.size() > frame_limit_) return ErrFrameTooLarge;
  base::Bytes out = std::move(out_);
  out_.clear();
  return out;
}

// On failure offset_ and *out_value stay untouched; on success offset_ is at most data_.size().
bool Decoder::Head(uint8_t want_major, uint32_t* out_value) {
  if (offset_ >= data_.size()) return false;
  const uint8_t initial = data_[offset_];
  const uint8_t major = initial >> 5;
  const uint8_t info = initial & 0x1f;
  if (major != want_major) return false;
  size_t extra;
  uint32_t minimum;
  if (info < 24) {
    extra = 0;
    minimum = 0;
  } else if (info == 24) {
    extra = 1;
    minimum = 24;
  } else if (info == 25) {
    extra = 2;
    minimum = 256;
  } else if (info == 26) {
    extra = 4;
    minimum = 65536;
  } else {
    return false;  // 8-byte arguments, reserved values, indefinite lengths
  }
  // Cannot wrap, since offset_ is below the size here.
  if (data_.size() - offset_ - 1 < extra) return false;
  uint32_t value = extra == 0 ? info : 0;
  for (size_t i = 0; i < extra; ++i) value = (value << 8) | data_[offset_ + 1 + i];
  // For example, 0x18 0x17 carries 23, which fits in the first byte, so it is refused.
  if (extra != 0 && value < minimum) return false;  // not the shortest form
  offset_ += 1 + extra;
  *out_value = value;
  return true;
}

base::Error Decoder::Array(uint32_t items, const base::Error& code) {
  uint32_t n;
  // A wrong count is found after Head has moved past it, so a failed read cannot be retried in
  // place.
  if (!Head(kMajorArray, &n) || n != items) return code;
  return {};
}

base::Result<uint32_t> Decoder::ArrayLength(uint32_t max_items, const base::Error& code) {
  uint32_t n;
  if (!Head(kMajorArray, &n) || n > max_items || n > MaxArrayItems) return code;
  return n;
}

base::Result<uint32_t> Decoder::Uint(const base::Error& code) {
  uint32_t v;
  if (!Head(kMajorUnsigned, &v)) return code;
  return v;
}

base::Error Decoder::ExactUint(uint32_t value, const base::Error& code) {
  uint32_t v;
  if (!Head(kMajorUnsigned, &v) || v != value) return code;
  return {};
}

base::Result<base::ByteView> Decoder::BytesView(size_t min, size_t max, const base::Error& code) {
  uint32_t n;
  if (!Head(kMajorBytes, &n)) return code;
  // The last test keeps a declared length from reaching past the input; it must precede subspan.
  if (n < min || n > max || n > byte_string_limit_ || n > data_.size() - offset_) return code;
  base::ByteView out = data_.subspan(offset_, n);
  offset_ += n;
  return out;
}

base::Result<base::Bytes> Decoder::Bytes(size_t min, size_t max, const base::Error& code) {
  KESTRY_ASSIGN_OR_RETURN(base::ByteView v, BytesView(min, max, code));
  return base::Bytes(v.begin(), v.end());
}

base::Error Decoder::Done() const {
  if (offset_ != data_.size()) return ErrTrailingData;
  return {};
}

}  // namespace kestry::protocol::diagnosticbundle::codec
