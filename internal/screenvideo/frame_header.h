// The 16-byte header in front of every "OVF2" chunk and every terminal frame
// packet, big-endian:
//   "OVF2", sequence (4), width (2), height (2), codec (1), key flag (1),
//   two reserved zero bytes.
// One writer and one reader for both; each reader adds the checks of its
// own message to FrameHeaderValid.
#ifndef KESTRY_INTERNAL_SCREENVIDEO_FRAME_HEADER_H_
#define KESTRY_INTERNAL_SCREENVIDEO_FRAME_HEADER_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/base/byte_reader.h"
#include "internal/base/bytes.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::screenvideo {

inline constexpr size_t FrameHeaderBytes = 16;

// The header's fields as they are on the wire. A reader takes every value
// as it comes; FrameHeaderValid judges them.
struct FrameHeader {
  uint32_t Sequence = 0;
  uint16_t Width = 0, Height = 0;
  uint8_t Codec = 0;
  uint8_t KeyFlag = 0;    // 1: a key frame, 0: not; written as one of the two
  uint16_t Reserved = 0;  // written as zero

  bool Key() const { return KeyFlag == 1; }
  bool operator==(const FrameHeader&) const = default;
};

// The header of `f`: its width and height cut to their low 16 bits.
FrameHeader FrameHeaderOf(const Frame& f);

// Appends the 16 bytes of `h` to `w`; false (as `w` reports) when `w`
// refuses them.
bool WriteFrameHeader(base::ByteWriter& w, const FrameHeader& h);
// The 16 bytes of `h`.
std::array<uint8_t, FrameHeaderBytes> EncodeFrameHeader(const FrameHeader& h);

// Reads a header from the front of `r` into `out`. False, with nothing
// consumed and `out` untouched, when fewer than 16 bytes are left or they
// do not start with "OVF2".
[[nodiscard]] bool ReadFrameHeader(base::ByteReader& r, FrameHeader* out);

// The checks every reader of a header makes: a key flag of 0 or 1, reserved
// bytes zero, a width and a height that are not zero, and at most MaxPixels
// between them.
bool FrameHeaderValid(const FrameHeader& h);

}  // namespace kestry::screenvideo

#endif  // KESTRY_INTERNAL_SCREENVIDEO_FRAME_HEADER_H_
