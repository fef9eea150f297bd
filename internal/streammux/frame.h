// Frames of the multiplexer's wire format: a 12-byte big-endian header
//
//   version (1, always 0) | type (1) | flags (2) | stream id (4) | length (4)
//
// followed, for data frames only, by `length` payload bytes.
#ifndef KESTRY_INTERNAL_STREAMMUX_FRAME_H_
#define KESTRY_INTERNAL_STREAMMUX_FRAME_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/base/bytes.h"

namespace kestry::streammux {

inline constexpr size_t HeaderSize = 12;
inline constexpr uint8_t ProtocolVersion = 0;

enum FrameType : uint8_t {
  TypeData = 0,
  TypeWindowUpdate = 1,
  TypePing = 2,
  TypeGoAway = 3,
};

enum FrameFlag : uint16_t {
  FlagSYN = 0x0001,
  FlagACK = 0x0002,
  FlagFIN = 0x0004,
  FlagRST = 0x0008,
};

enum GoAwayCode : uint32_t {
  GoAwayNormal = 0,
  GoAwayProtocolError = 1,
  GoAwayInternalError = 2,
};

// The window every stream starts with in each direction.
inline constexpr uint32_t InitialStreamWindow = 262144;

struct Header {
  uint8_t version = ProtocolVersion;
  uint8_t type = TypeData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool operator==(const Header&) const = default;
};

inline void EncodeHeader(const Header& h, uint8_t* out) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = uint8_t(h.flags >> 8);
  out[3] = uint8_t(h.flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(h.stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(h.length >> (24 - 8 * i));
}

inline Header DecodeHeader(const uint8_t* in) {
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = uint16_t((in[2] << 8) | in[3]);
  h.stream_id = (uint32_t(in[4]) << 24) | (uint32_t(in[5]) << 16) | (uint32_t(in[6]) << 8) | in[7];
  h.length = (uint32_t(in[8]) << 24) | (uint32_t(in[9]) << 16) | (uint32_t(in[10]) << 8) | in[11];
  return h;
}

// Owned bytes that are not zero-filled when allocated: frame and payload
// buffers are written over in full at once.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t n) : data_(n > 0 ? new uint8_t[n] : nullptr), size_(n) {}
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  base::ByteView view() const { return base::ByteView(data_.get(), size_); }
  // Keeps the first `n` bytes (n <= size()).
  void Shrink(size_t n) { size_ = std::min(size_, n); }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

inline base::Bytes HeaderBytes(const Header& h) {
  base::Bytes out(HeaderSize);
  EncodeHeader(h, out.data());
  return out;
}

}  // namespace kestry::streammux

#endif  // KESTRY_INTERNAL_STREAMMUX_FRAME_H_
