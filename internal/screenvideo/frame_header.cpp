/*
 * Converts between a frame's fields and its 16-byte header on the wire. The writer and the reader
 * must handle the same fields in the same order, so a change to one needs the same change in the
 * other. Reading checks only the tag and the length, so FrameHeaderValid has to run before the
 * values are used.
 */
#include "internal/screenvideo/frame_header.h"

#include <algorithm>

#include "internal/screenvideo/wire.h"

namespace kestry::screenvideo {

FrameHeader FrameHeaderOf(const Frame& f) {
  return FrameHeader{
      .Sequence = f.Sequence,
      .Width = static_cast<uint16_t>(f.Width),
      .Height = static_cast<uint16_t>(f.Height),
      .Codec = f.Codec,
      .KeyFlag = static_cast<uint8_t>(f.Key ? 1 : 0),
      .Reserved = 0,
  };
}

bool WriteFrameHeader(base::ByteWriter& w, const FrameHeader& h) {
  w.PutTag(TagFrame);
  w.PutU32(h.Sequence);
  w.PutU16(h.Width);
  w.PutU16(h.Height);
  w.PutU8(h.Codec);
  w.PutU8(h.KeyFlag);
  w.PutU16(h.Reserved);
  return w.ok();
}

std::array<uint8_t, FrameHeaderBytes> EncodeFrameHeader(const FrameHeader& h) {
  base::Bytes b;
  b.reserve(FrameHeaderBytes);
  base::ByteWriter w(b, FrameHeaderBytes);
  WriteFrameHeader(w, h);
  std::array<uint8_t, FrameHeaderBytes> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

bool ReadFrameHeader(base::ByteReader& r, FrameHeader* out) {
  // Read from a copy, so that a header cut short leaves `r` where it was.
  base::ByteReader c = r;
  FrameHeader h;
  if (!c.ReadTag(TagFrame) || !c.ReadU32(&h.Sequence) || !c.ReadU16(&h.Width) ||
      !c.ReadU16(&h.Height) || !c.ReadU8(&h.Codec) || !c.ReadU8(&h.KeyFlag) ||
      !c.ReadU16(&h.Reserved)) {
    return false;
  }
  r = c;
  *out = h;
  return true;
}

bool FrameHeaderValid(const FrameHeader& h) {
  // Widened before multiplying: 65535 x 65535 is 4294836225, too large for a 32-bit int.
  const int64_t pixels = int64_t{h.Width} * h.Height;
  return h.KeyFlag <= 1 && h.Reserved == 0 && pixels != 0 && pixels <= MaxPixels;
}

}  // namespace kestry::screenvideo
