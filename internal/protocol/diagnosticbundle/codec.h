// The diagnostic bundle's own CBOR subset: unsigned integers up to 2^32 - 1,
// byte strings and arrays of at most 261 items, every head in shortest form.
// Each typed read reports the code its caller names and nothing else, so a
// decoder tells which item was wrong. Private to this unit.
#ifndef KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICBUNDLE_CODEC_H_
#define KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICBUNDLE_CODEC_H_

#include <cstddef>
#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::protocol::diagnosticbundle::codec {

inline constexpr uint32_t MaxArrayItems = 261;

inline const base::Error ErrArrayTooLarge = base::Error::New("DIAGNOSTIC_BUNDLE_ARRAY_TOO_LARGE");
inline const base::Error ErrByteStringTooLarge =
    base::Error::New("DIAGNOSTIC_BUNDLE_BYTE_STRING_TOO_LARGE");
inline const base::Error ErrFrameTooLarge = base::Error::New("DIAGNOSTIC_BUNDLE_FRAME_TOO_LARGE");
inline const base::Error ErrTrailingData = base::Error::New("DIAGNOSTIC_BUNDLE_TRAILING_DATA");

// Keeps its first error; later writes do nothing. The buffer is wiped when
// the encoder goes away.
class Encoder {
 public:
  Encoder(size_t frame_limit, size_t byte_string_limit)
      : frame_limit_(frame_limit), byte_string_limit_(byte_string_limit) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() { base::Wipe(out_); }

  void Reserve(size_t n) { out_.reserve(n); }
  void Array(size_t items);
  void Uint(uint32_t value);
  void Bytes(base::ByteView value);
  // The kept error, "DIAGNOSTIC_BUNDLE_FRAME_TOO_LARGE" above the frame
  // limit, or the bytes (moved out).
  base::Result<base::Bytes> Finish();

 private:
  void Head(uint8_t major, uint32_t value);
  base::Bytes out_;
  base::Error err_;
  size_t frame_limit_;
  size_t byte_string_limit_;
};

// Reads borrowed bytes front to back; every read is bounds-checked.
class Decoder {
 public:
  Decoder(base::ByteView data, size_t byte_string_limit)
      : data_(data), byte_string_limit_(byte_string_limit) {}
  // An array head of exactly `items` items.
  base::Error Array(uint32_t items, const base::Error& code);
  // An array head of at most `max_items` (and 261) items.
  base::Result<uint32_t> ArrayLength(uint32_t max_items, const base::Error& code);
  base::Result<uint32_t> Uint(const base::Error& code);
  base::Error ExactUint(uint32_t value, const base::Error& code);
  // A byte string of `min` to `max` bytes (and within the byte-string limit),
  // copied out.
  base::Result<base::Bytes> Bytes(size_t min, size_t max, const base::Error& code);
  // A view instead of a copy; valid while the input is.
  base::Result<base::ByteView> BytesView(size_t min, size_t max, const base::Error& code);
  // "DIAGNOSTIC_BUNDLE_TRAILING_DATA" unless everything was read.
  base::Error Done() const;

 private:
  bool Head(uint8_t want_major, uint32_t* out_value);
  base::ByteView data_;
  size_t offset_ = 0;
  size_t byte_string_limit_;
};

// Size of the shortest head for `value`.
constexpr size_t HeadSize(uint64_t value) {
  return value < 24 ? 1 : value < 256 ? 2 : value < 65536 ? 3 : 5;
}

}  // namespace kestry::protocol::diagnosticbundle::codec

#endif  // KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICBUNDLE_CODEC_H_
