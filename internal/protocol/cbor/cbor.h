// Canonical CBOR: the one binary encoding of kestry's records.
//
// Only three kinds of item exist: unsigned integers of at most 32 bits,
// definite byte strings and definite arrays of at most 64 items, every head
// in its shortest form. Everything else (negative integers, text strings,
// maps, tags, simple values, floats, 64-bit arguments, indefinite lengths) is
// refused, so one value has exactly one encoding.
//
// Writing a record:
//
//   cbor::Encoder enc;
//   enc.Array(3);
//   enc.Uint(kTag);
//   enc.Uint(1);
//   enc.Bytes(id);
//   KESTRY_ASSIGN_OR_RETURN(base::Bytes out, enc.Output());
//
// Reading one, each typed read reporting the record's own error code:
//
//   KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoder(data));
//   KESTRY_RETURN_IF_ERROR(dec.Array(3, ErrFrameInvalid));
//   KESTRY_RETURN_IF_ERROR(dec.ExactUint(kTag, ErrFrameInvalid));
//   ...
//   KESTRY_RETURN_IF_ERROR(dec.Done());
//
// A record codec then re-encodes the decoded value and accepts the input only
// if the bytes are identical.
#ifndef KESTRY_INTERNAL_PROTOCOL_CBOR_CBOR_H_
#define KESTRY_INTERNAL_PROTOCOL_CBOR_CBOR_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::protocol::cbor {

// Default frame limit: most bytes one encoder may output or one decoder take.
inline constexpr size_t MaxFrameBytes = 4096;
// Most items one array head may announce.
inline constexpr uint32_t MaxArrayLength = 64;
// Default byte-string limit.
inline constexpr size_t MaxByteStringBytes = 4096;

// Major types of the subset.
inline constexpr uint8_t MajorUnsigned = 0;
inline constexpr uint8_t MajorBytes = 2;
inline constexpr uint8_t MajorArray = 4;

inline const base::Error ErrTruncatedOrOversized = base::Error::New("CBOR_TRUNCATED_OR_OVERSIZED");
inline const base::Error ErrArrayTooLarge = base::Error::New("CBOR_ARRAY_TOO_LARGE");
inline const base::Error ErrTrailingData = base::Error::New("CBOR_TRAILING_DATA");
inline const base::Error ErrByteStringTooLarge = base::Error::New("CBOR_BYTE_STRING_TOO_LARGE");
inline const base::Error ErrEmpty = base::Error::New("CBOR_EMPTY");
inline const base::Error ErrFrameTooLarge = base::Error::New("CBOR_FRAME_TOO_LARGE");

// Appends one shortest-form head (major type, argument) to `out`.
void AppendHead(base::Bytes& out, uint8_t major, uint32_t value);

// Writes one shortest-form head at `p`, which has room for 5 bytes, and
// returns its length: AppendHead for buffers sized in advance.
inline size_t PutHead(uint8_t* p, uint8_t major, uint32_t value) {
  const uint8_t top = uint8_t(major << 5);
  if (value < 24) {
    p[0] = uint8_t(top | value);
    return 1;
  }
  if (value < 256) {
    p[0] = uint8_t(top | 24);
    p[1] = uint8_t(value);
    return 2;
  }
  if (value < 65536) {
    p[0] = uint8_t(top | 25);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value);
    return 3;
  }
  p[0] = uint8_t(top | 26);
  p[1] = uint8_t(value >> 24);
  p[2] = uint8_t(value >> 16);
  p[3] = uint8_t(value >> 8);
  p[4] = uint8_t(value);
  return 5;
}

// Length of the shortest-form head for `value`: 1, 2, 3 or 5 bytes.
constexpr size_t HeadLength(uint32_t value) {
  return value < 24 ? 1 : value < 256 ? 2 : value < 65536 ? 3 : 5;
}

// Writes canonical CBOR into a buffer it owns. The first error sticks: once
// set, every later call does nothing and Output reports it. The buffer is
// wiped when the encoder is destroyed, so plaintexts encoded here do not
// linger in freed memory.
class Encoder {
 public:
  // An encoder with the default limits.
  Encoder() = default;
  // Limits of 0 or less mean the defaults.
  Encoder(int64_t max_frame_bytes, int64_t max_byte_string_bytes);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) noexcept = default;
  ~Encoder();

  // Appends an array head. Above 64 items: "CBOR_ARRAY_TOO_LARGE", nothing
  // appended.
  void Array(uint32_t length);
  // Appends an unsigned integer.
  void Uint(uint32_t value);
  // Appends a byte string. Longer than the byte-string limit:
  // "CBOR_BYTE_STRING_TOO_LARGE", nothing appended.
  void Bytes(base::ByteView value);

  // The stored error; else "CBOR_EMPTY" when nothing was written; else
  // "CBOR_FRAME_TOO_LARGE" above the frame limit; else a copy of the bytes.
  base::Result<base::Bytes> Output() const;

  // The first error, or success.
  const base::Error& err() const { return err_; }
  // Bytes written so far (frame limit not applied).
  size_t size() const { return data_.size(); }
  size_t frame_limit() const { return max_frame_bytes_; }
  size_t byte_string_limit() const { return max_byte_string_bytes_; }

 private:
  static constexpr size_t MaxHeadBytes = 5;
  // Room for `extra` more bytes; see the definition for why not push_back.
  void reserve(size_t extra);

  base::Bytes data_;
  base::Error err_;
  size_t max_frame_bytes_ = MaxFrameBytes;
  size_t max_byte_string_bytes_ = MaxByteStringBytes;
};

// An encoder with these limits (0 or less: the defaults).
Encoder NewEncoderWithLimits(int64_t max_frame_bytes, int64_t max_byte_string_bytes);

// A bounded reader over borrowed bytes. Every read consumes from the front
// and checks its bounds; a failed read may already have consumed bytes, so
// callers stop at the first failure. The input must outlive the decoder and
// is never copied or modified; only returned byte strings are copies.
class Decoder {
 public:
  // Reads an array head and returns its item count. Above 64 items:
  // "CBOR_ARRAY_TOO_LARGE"; every other failure: `code`.
  base::Result<uint32_t> ArrayLength(const base::Error& code);
  // ArrayLength, then a count other than `expected` gives `code`.
  base::Error Array(uint32_t expected, const base::Error& code);
  // Reads an unsigned integer; any failure gives `code`.
  base::Result<uint32_t> Uint32(const base::Error& code);
  // Uint32 without an error value: false on any failure, for records of
  // many integers whose reader reports one code for all of them.
  bool ReadUint32(uint32_t& out) {
    uint8_t major;
    return Head(&major, &out) && major == MajorUnsigned;
  }
  // ReadUint32 for each of `out` in turn; false at the first failure, with
  // the reads up to it consumed. Works on a copy of the position, which the
  // compiler keeps in a register.
  bool ReadUint32s(std::span<uint32_t> out) {
    Decoder at = *this;
    bool ok = true;
    for (uint32_t& v : out) {
      if (!at.ReadUint32(v)) {
        ok = false;
        break;
      }
    }
    offset_ = at.offset_;
    return ok;
  }
  // Uint32, then a value other than `expected` gives `code`.
  base::Error ExactUint(uint32_t expected, const base::Error& code);
  // Reads a byte string of `minimum` to `maximum` bytes, within the
  // byte-string limit and wholly present; returns a copy (empty for a
  // zero-length string). Any failure gives `code`.
  base::Result<base::Bytes> BytesBounded(size_t minimum, size_t maximum, const base::Error& code);
  base::Result<base::Bytes> BytesExact(size_t length, const base::Error& code);
  // As BytesBounded, but returns a view into the decoder's input instead of
  // a copy; valid as long as that input is.
  base::Result<base::ByteView> BytesBoundedView(size_t minimum, size_t maximum,
                                                const base::Error& code);
  // "CBOR_TRAILING_DATA" unless every input byte has been read.
  base::Error Done() const;

  size_t offset() const { return offset_; }
  size_t remaining() const { return data_.size() - offset_; }

 private:
  friend base::Result<Decoder> NewDecoderWithLimits(base::ByteView, int64_t, int64_t);
  Decoder(base::ByteView data, size_t max_byte_string_bytes)
      : data_(data), max_byte_string_bytes_(max_byte_string_bytes) {}

  // Reads one head; false when the input ends inside it, the argument is
  // not in shortest form or the additional information is 27 to 31.
  // Inline: records of many small integers spend most of their decoding
  // here.
  bool Head(uint8_t* out_major, uint32_t* out_value) {
    if (offset_ >= data_.size()) return false;
    const uint8_t initial = data_[offset_++];
    const uint8_t info = initial & 0x1f;
    uint32_t value;
    if (info < 24) {
      value = info;
    } else if (info <= 26) {
      const size_t count = info == 24 ? 1 : info == 25 ? 2 : 4;
      const uint32_t minimum = info == 24 ? 24 : info == 25 ? 256 : 65536;
      if (data_.size() - offset_ < count) {
        offset_ = data_.size();  // as far as the byte-at-a-time read got
        return false;
      }
      value = 0;
      for (size_t i = 0; i < count; ++i) value = (value << 8) | data_[offset_ + i];
      offset_ += count;
      if (value < minimum) return false;
    } else {
      return false;  // 64-bit arguments, reserved values, indefinite lengths
    }
    *out_major = initial >> 5;
    *out_value = value;
    return true;
  }
  base::Result<base::ByteView> ReadBytes(size_t minimum, size_t maximum, const base::Error& code);

  base::ByteView data_;
  size_t offset_ = 0;
  size_t max_byte_string_bytes_ = MaxByteStringBytes;
};

// NewDecoderWithLimits(data, MaxFrameBytes, MaxByteStringBytes).
base::Result<Decoder> NewDecoder(base::ByteView data);
// "CBOR_TRUNCATED_OR_OVERSIZED" when `data` is empty or longer than
// `max_frame_bytes`, and when either limit is 0 or less (no record type has
// such limits, so one is a caller's mistake and decodes nothing).
base::Result<Decoder> NewDecoderWithLimits(base::ByteView data, int64_t max_frame_bytes,
                                           int64_t max_byte_string_bytes);

}  // namespace kestry::protocol::cbor

#endif  // KESTRY_INTERNAL_PROTOCOL_CBOR_CBOR_H_
