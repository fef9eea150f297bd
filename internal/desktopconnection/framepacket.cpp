#include "internal/desktopconnection/framepacket.h"

#include <cstring>

#include "internal/base/encoding.h"

namespace kestry::desktopconnection {

namespace {

constexpr uint8_t kTag[4] = {'O', 'V', 'F', '2'};

}  // namespace

base::Bytes TerminalFramePacket(const screenvideo::Frame& f) {
  // One pass over the frame: a 1080p raw picture is 8 MB, and the viewer
  // asks for one about thirty times a second.
  base::Bytes out;
  out.reserve(FramePacketHeader + f.Data.size());
  out.insert(out.end(), std::begin(kTag), std::end(kTag));
  base::AppendUint32(out, f.Sequence);
  base::AppendUint16(out, static_cast<uint16_t>(f.Width));
  base::AppendUint16(out, static_cast<uint16_t>(f.Height));
  out.push_back(f.Codec);
  out.push_back(f.Key ? 1 : 0);
  base::AppendUint16(out, 0);
  out.insert(out.end(), f.Data.begin(), f.Data.end());
  return out;
}

base::Result<FramePacket> ReadFramePacketHeader(base::ByteView packet) {
  if (packet.size() < FramePacketHeader || std::memcmp(packet.data(), kTag, sizeof kTag) != 0) {
    return ErrFramePacketInvalid;
  }
  return FramePacket{
      .Sequence = base::GetUint32(&packet[4]),
      .Width = base::GetUint16(&packet[8]),
      .Height = base::GetUint16(&packet[10]),
      .Codec = packet[12],
      .Key = packet[13] == 1,
      .Data = packet.subspan(FramePacketHeader),
  };
}

base::Result<FramePacket> ReadFramePacket(base::ByteView packet, bool key_only) {
  KESTRY_ASSIGN_OR_RETURN(FramePacket p, ReadFramePacketHeader(packet));
  if (p.Data.empty()) return ErrFramePacketInvalid;
  const uint8_t key = packet[13];
  const int64_t pixels = int64_t{p.Width} * p.Height;
  if (pixels == 0 || pixels > screenvideo::MaxPixels || key > 1 || (key_only && key != 1) ||
      base::GetUint16(&packet[14]) != 0) {
    return ErrFramePacketSize;
  }
  if (p.Data.size() > static_cast<uint64_t>(screenvideo::MaxBytes) ||
      (p.Codec == screenvideo::CodecRaw && p.Data.size() != static_cast<uint64_t>(pixels) * 4)) {
    return ErrFramePacketLength;
  }
  return p;
}

}  // namespace kestry::desktopconnection
