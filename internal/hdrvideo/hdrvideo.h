// Structural check of an HEVC Main 10 / PQ / BT.2020 access unit in Annex-B
// form, as a viewer accepts it: unit types, key flag, and the picture size
// and colour description of its sequence parameter set. Nothing is decoded.
#ifndef KESTRY_INTERNAL_HDRVIDEO_HDRVIDEO_H_
#define KESTRY_INTERNAL_HDRVIDEO_HDRVIDEO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::hdrvideo {

// "HDR_HEVC_BITSTREAM_INVALID": every failure of this unit.
inline const base::Error ErrBitstream = base::Error::New("HDR_HEVC_BITSTREAM_INVALID");

// Parameter sets are bounded to this size.
inline constexpr size_t MaxParameterSetBytes = 4096;
inline constexpr size_t MaxUnits = 1024;

struct Configuration {
  int Width = 0;
  int Height = 0;
  uint8_t Profile = 0;
  uint8_t Level = 0;
  uint32_t Compatibility = 0;
  std::array<uint8_t, 6> Constraints{};
  base::Bytes VPS, SPS, PPS;  // each with its 2-byte header
};

// A bounded MSB-first bit reader over one unescaped unit. A read past the
// end gives 0, does not advance and sets the failure flag.
class bits {
 public:
  explicit bits(base::ByteView data) : data_(data) {}
  uint32_t read(int n);
  bool flag() { return read(1) != 0; }
  // Unsigned Exp-Golomb; more than 30 leading zeros fails and gives 0.
  uint32_t ue();
  bool failed() const { return failed_; }

 private:
  base::ByteView data_;
  size_t pos_ = 0;  // in bits
  bool failed_ = false;
};

// Drops each 0x03 that follows two zero bytes.
void unescape(base::ByteView in, base::Bytes& out);

// Splits Annex-B data into units, each keeping its 2-byte header.
base::Result<std::vector<base::ByteView>> Units(base::ByteView data);

// Parses a sequence parameter set unit (header included).
base::Result<Configuration> parseSPS(base::ByteView unit);

// Checks one access unit against the frame's size and key flag.
base::Result<Configuration> Validate(base::ByteView data, int width, int height, bool key);

}  // namespace kestry::hdrvideo

#endif  // KESTRY_INTERNAL_HDRVIDEO_HDRVIDEO_H_
