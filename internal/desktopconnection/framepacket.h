// The terminal frame packet ("OVF2"): the one writer and the one reader of
// the packet VideoFrame returns and the workspace's viewer decodes.
//
// Layout, big-endian: "OVF2", sequence (4), width and height (2 each, the
// low 16 bits), codec (1), key flag (1), two zero bytes, then the whole
// frame.
#ifndef KESTRY_INTERNAL_DESKTOPCONNECTION_FRAMEPACKET_H_
#define KESTRY_INTERNAL_DESKTOPCONNECTION_FRAMEPACKET_H_

#include <cstddef>
#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::desktopconnection {

inline constexpr size_t FramePacketHeader = 16;

// VideoFrame's answer while no screen session runs (the viewer waits it out).
inline const base::Error ErrScreenVideoNotActive = base::Error::New("SCREEN_VIDEO_NOT_ACTIVE");
// Shorter than the header (or, for a whole packet, the header alone), or
// not "OVF2".
inline const base::Error ErrFramePacketInvalid = base::Error::New("FRAME_PACKET_INVALID");
// A zero width or height, more than screenvideo::MaxPixels, a key flag other
// than 0 or 1 (or 0 where only key frames are taken), reserved bytes not zero.
inline const base::Error ErrFramePacketSize = base::Error::New("FRAME_PACKET_SIZE");
// A frame over screenvideo::MaxBytes, or a raw one that is not width x
// height x 4 bytes.
inline const base::Error ErrFramePacketLength = base::Error::New("FRAME_PACKET_LENGTH");

// A packet read; Data points into the packet it was read from.
struct FramePacket {
  uint32_t Sequence = 0;
  int Width = 0, Height = 0;
  uint8_t Codec = 0;
  bool Key = false;
  base::ByteView Data;
};

// The packet of `f`, in one pass over its data.
base::Bytes TerminalFramePacket(const screenvideo::Frame& f);

// The header alone, for a caller that only looks at the codec: checks only
// the length of the header and the tag (ErrFramePacketInvalid). Data is
// whatever follows the header.
base::Result<FramePacket> ReadFramePacketHeader(base::ByteView packet);

// A whole packet, checked in this order: ErrFramePacketInvalid, then
// ErrFramePacketSize (with `key_only`, a frame that is not a key frame is
// one), then ErrFramePacketLength. The codec is not judged: a reader
// refuses the ones it cannot show.
base::Result<FramePacket> ReadFramePacket(base::ByteView packet, bool key_only = false);

}  // namespace kestry::desktopconnection

#endif  // KESTRY_INTERNAL_DESKTOPCONNECTION_FRAMEPACKET_H_
