/*
 * Writes and reads a small part of CBOR: unsigned integers up to 32 bits, byte strings and arrays.
 * An Encoder keeps its first error and ignores later writes, so a writer can make a whole run of
 * calls and look at Output alone. A Decoder walks its input once from the front, and the caller
 * passes in the error to return for each field; it must finish with Done to refuse leftover bytes.
 */
#include "internal/protocol/cbor/cbor.h"

#include <algorithm>

namespace kestry::protocol::cbor {

// Picks the shortest head: values below 24 sit in the first byte, and 24, 25 or 26 there announce
// 1, 2 or 4 big-endian bytes. Unsigned 118 becomes 18 76. An Encoder must call reserve first, or
// push_back could reallocate the buffer.
void AppendHead(base::Bytes& out, uint8_t major, uint32_t value) {
  const uint8_t top = uint8_t(major << 5);
  if (value < 24) {
    out.push_back(uint8_t(top | value));
  } else if (value < 256) {
    out.push_back(uint8_t(top | 24));
    out.push_back(uint8_t(value));
  } else if (value < 65536) {
    out.push_back(uint8_t(top | 25));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
  } else {
    out.push_back(uint8_t(top | 26));
    out.push_back(uint8_t(value >> 24));
    out.push_back(uint8_t(value >> 16));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
  }
}

Encoder::Encoder(int64_t max_frame_bytes, int64_t max_byte_string_bytes)
    : max_frame_bytes_(max_frame_bytes > 0 ? size_t(max_frame_bytes) : MaxFrameBytes),
      max_byte_string_bytes_(max_byte_string_bytes > 0 ? size_t(max_byte_string_bytes)
                                                       : MaxByteStringBytes) {}

Encoder::~Encoder() { base::Wipe(data_); }

// The buffer can hold secret plaintext, so it never grows by reallocation,
// which would free the old bytes unwiped: a larger buffer takes a copy and
// the old one is wiped before it goes.
void Encoder::reserve(size_t extra) {
  const size_t need = data_.size() + extra;
  if (need <= data_.capacity()) return;
  base::Bytes bigger;
  bigger.reserve(std::max({need, 2 * data_.capacity(), size_t(64)}));
  bigger.assign(data_.begin(), data_.end());
  base::Wipe(data_);
  data_.swap(bigger);
}

Encoder NewEncoderWithLimits(int64_t max_frame_bytes, int64_t max_byte_string_bytes) {
  return Encoder(max_frame_bytes, max_byte_string_bytes);
}

// Writes just the head; the caller must follow it with exactly this many items, which nothing here
// counts.
void Encoder::Array(uint32_t length) {
  if (err_) return;
  if (length > MaxArrayLength) {
    err_ = ErrArrayTooLarge;
    return;
  }
  reserve(MaxHeadBytes);
  AppendHead(data_, MajorArray, length);
}

void Encoder::Uint(uint32_t value) {
  if (err_) return;
  reserve(MaxHeadBytes);
  AppendHead(data_, MajorUnsigned, value);
}

void Encoder::Bytes(base::ByteView value) {
  if (err_) return;
  // The limit never exceeds what a 32-bit head can carry in practice, but a
  // caller-chosen limit could; refuse rather than truncate the length.
  if (value.size() > max_byte_string_bytes_ || value.size() > UINT32_MAX) {
    err_ = ErrByteStringTooLarge;
    return;
  }
  // Makes room for head and body together, so that the insert below cannot reallocate.
  reserve(MaxHeadBytes + value.size());
  AppendHead(data_, MajorBytes, uint32_t(value.size()));
  data_.insert(data_.end(), value.begin(), value.end());
}

// Returns a copy, which the encoder's destructor does not wipe. The frame limit is tested here
// alone, so the buffer may pass it while being built.
base::Result<base::Bytes> Encoder::Output() const {
  if (err_) return err_;
  if (data_.empty()) return ErrEmpty;
  if (data_.size() > max_frame_bytes_) return ErrFrameTooLarge;
  return base::Bytes(data_);
}

base::Result<Decoder> NewDecoder(base::ByteView data) {
  return NewDecoderWithLimits(data, MaxFrameBytes, MaxByteStringBytes);
}

base::Result<Decoder> NewDecoderWithLimits(base::ByteView data, int64_t max_frame_bytes,
                                           int64_t max_byte_string_bytes) {
  // Non-positive limits are refused here, where the Encoder falls back to its defaults. The test
  // has to come before the unsigned casts, which would turn -1 into a huge limit.
  if (max_frame_bytes <= 0 || max_byte_string_bytes <= 0) return ErrTruncatedOrOversized;
  if (data.empty() || data.size() > uint64_t(max_frame_bytes)) return ErrTruncatedOrOversized;
  return Decoder(data, size_t(max_byte_string_bytes));
}

// A wrong type gives the caller's code, but a count over the cap gives ErrArrayTooLarge, which
// Array passes on too.
base::Result<uint32_t> Decoder::ArrayLength(const base::Error& code) {
  uint8_t major;
  uint32_t count;
  if (!Head(&major, &count) || major != MajorArray) return code;
  if (count > MaxArrayLength) return ErrArrayTooLarge;
  return count;
}

base::Error Decoder::Array(uint32_t expected, const base::Error& code) {
  base::Result<uint32_t> count = ArrayLength(code);
  if (!count.ok()) return count.error();
  if (*count != expected) return code;
  return {};
}

base::Result<uint32_t> Decoder::Uint32(const base::Error& code) {
  uint8_t major;
  uint32_t value;
  if (!Head(&major, &value) || major != MajorUnsigned) return code;
  return value;
}

base::Error Decoder::ExactUint(uint32_t expected, const base::Error& code) {
  base::Result<uint32_t> value = Uint32(code);
  if (!value.ok()) return value.error();
  if (*value != expected) return code;
  return {};
}

base::Result<base::ByteView> Decoder::ReadBytes(size_t minimum, size_t maximum,
                                                const base::Error& code) {
  uint8_t major;
  uint32_t length;
  if (!Head(&major, &length) || major != MajorBytes) return code;
  // The length comes from the input, so it must be compared with remaining() before subspan, which
  // requires a range inside the data.
  if (length > max_byte_string_bytes_ || length < minimum || length > maximum ||
      length > remaining()) {
    return code;
  }
  base::ByteView out = data_.subspan(offset_, length);
  offset_ += length;
  return out;
}

// The view points into the decoder's input and is valid only while that lives; BytesBounded copies
// instead.
base::Result<base::ByteView> Decoder::BytesBoundedView(size_t minimum, size_t maximum,
                                                       const base::Error& code) {
  return ReadBytes(minimum, maximum, code);
}

base::Result<base::Bytes> Decoder::BytesBounded(size_t minimum, size_t maximum,
                                                const base::Error& code) {
  base::Result<base::ByteView> view = ReadBytes(minimum, maximum, code);
  if (!view.ok()) return view.error();
  return base::Bytes(view->begin(), view->end());
}

base::Result<base::Bytes> Decoder::BytesExact(size_t length, const base::Error& code) {
  return BytesBounded(length, length, code);
}

base::Error Decoder::Done() const {
  if (offset_ != data_.size()) return ErrTrailingData;
  return {};
}

}  // namespace kestry::protocol::cbor
