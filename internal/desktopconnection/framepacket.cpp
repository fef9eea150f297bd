#include "internal/desktopconnection/framepacket.h"

#include "internal/base/byte_reader.h"
#include "internal/screenvideo/frame_header.h"

namespace kestry::desktopconnection {

namespace {

static_assert(FramePacketHeader == screenvideo::FrameHeaderBytes);

// The header read from the front of `packet` and what follows it; false
// when the packet is shorter than the header or not "OVF2".
bool readHeader(base::ByteView packet, screenvideo::FrameHeader* out_header,
                base::ByteView* out_data) {
  base::ByteReader r(packet);
  if (!screenvideo::ReadFrameHeader(r, out_header)) return false;
  *out_data = r.rest();
  return true;
}

FramePacket packetOf(const screenvideo::FrameHeader& h, base::ByteView data) {
  return FramePacket{
      .Sequence = h.Sequence,
      .Width = h.Width,
      .Height = h.Height,
      .Codec = h.Codec,
      .Key = h.Key(),
      .Data = data,
  };
}

}  // namespace

base::Bytes TerminalFramePacket(const screenvideo::Frame& f) {
  // One pass over the frame: a 1080p raw picture is 8 MB, and the viewer
  // asks for one about thirty times a second.
  base::Bytes out;
  out.reserve(FramePacketHeader + f.Data.size());
  base::ByteWriter w(out);
  screenvideo::WriteFrameHeader(w, screenvideo::FrameHeaderOf(f));
  w.PutBytes(f.Data);
  return out;
}

base::Result<FramePacket> ReadFramePacketHeader(base::ByteView packet) {
  screenvideo::FrameHeader h;
  base::ByteView data;
  if (!readHeader(packet, &h, &data)) return ErrFramePacketInvalid;
  return packetOf(h, data);
}

base::Result<FramePacket> ReadFramePacket(base::ByteView packet, bool key_only) {
  screenvideo::FrameHeader h;
  base::ByteView data;
  if (!readHeader(packet, &h, &data) || data.empty()) return ErrFramePacketInvalid;
  if (!screenvideo::FrameHeaderValid(h) || (key_only && !h.Key())) return ErrFramePacketSize;
  const int64_t pixels = int64_t{h.Width} * h.Height;
  if (data.size() > static_cast<uint64_t>(screenvideo::MaxBytes) ||
      (h.Codec == screenvideo::CodecRaw && data.size() != static_cast<uint64_t>(pixels) * 4)) {
    return ErrFramePacketLength;
  }
  return packetOf(h, data);
}

}  // namespace kestry::desktopconnection
