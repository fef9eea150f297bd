/*
 * Checks the frame packet's writer against its reader. Frames at the edges of what is accepted go
 * through TerminalFramePacket and come back from ReadFramePacket unchanged. A table of damaged or
 * contradictory packets then pins which error each one gets, and so the order of the reader's
 * checks.
 */
#include "internal/desktopconnection/framepacket.h"

#include <gtest/gtest.h>

#include <string>

namespace kestry::desktopconnection {
namespace {

// `bytes` is independent of the size, so a case can build a frame whose data contradicts its width
// and height.
screenvideo::Frame Frame(uint8_t codec, int64_t width, int64_t height, size_t bytes,
                         bool key = true) {
  screenvideo::Frame f;
  f.Sequence = 0x01020304;
  f.Codec = codec;
  f.Key = key;
  f.Width = width;
  f.Height = height;
  f.Data.assign(bytes, 0x5A);
  return f;
}

// The cases sit on the limits: raw 3 x 2 x 4 is exactly 24 bytes, 3840 x 2160 is accepted where
// 3841 x 2160 is refused below, and MaxBytes itself still passes.
TEST(FramePacket, WhatTheWriterWritesReadsBack) {
  for (const screenvideo::Frame& f :
       {Frame(screenvideo::CodecRaw, 3, 2, 24), Frame(screenvideo::CodecPNG, 64, 36, 7, false),
        Frame(screenvideo::CodecJPEG, 3840, 2160, 1),
        Frame(screenvideo::CodecVP8, 1, 1, screenvideo::MaxBytes)}) {
    SCOPED_TRACE(std::to_string(f.Codec));
    const base::Bytes packet = TerminalFramePacket(f);
    auto p = ReadFramePacket(packet);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->Sequence, f.Sequence);
    EXPECT_EQ(p->Width, f.Width);
    EXPECT_EQ(p->Height, f.Height);
    EXPECT_EQ(p->Codec, f.Codec);
    EXPECT_EQ(p->Key, f.Key);
    // Data is a view into `packet`, 16 bytes in, so `packet` has to outlive `p`.
    EXPECT_EQ(p->Data.data(), packet.data() + FramePacketHeader);
    EXPECT_EQ(base::Bytes(p->Data.begin(), p->Data.end()), f.Data);
    EXPECT_EQ(ReadFramePacket(packet, true).ok(), f.Key);
  }
}

TEST(FramePacket, RefusalsInOrder) {
  const base::Bytes raw = TerminalFramePacket(Frame(screenvideo::CodecRaw, 2, 1, 8));
  // Changes one byte in a copy, so each case differs from a valid packet in one place. Byte 3 ends
  // the tag, 13 is the key flag, 14 and 15 are reserved.
  auto with = [&](size_t at, uint8_t v) {
    base::Bytes p = raw;
    p[at] = v;
    return p;
  };
  base::Bytes cut = raw;
  cut.resize(FramePacketHeader - 1);
  base::Bytes header_only = raw;
  header_only.resize(FramePacketHeader);
  struct Case {
    const char* name;
    base::Bytes packet;
    bool key_only;
    base::Error want;
  } cases[] = {
      {"empty", {}, false, ErrFramePacketInvalid},
      {"cut in the header", cut, false, ErrFramePacketInvalid},
      {"header alone", header_only, false, ErrFramePacketInvalid},
      {"tag", with(3, '1'), false, ErrFramePacketInvalid},
      {"width 0", TerminalFramePacket(Frame(screenvideo::CodecPNG, 0, 1, 1)), false,
       ErrFramePacketSize},
      {"height 0", TerminalFramePacket(Frame(screenvideo::CodecPNG, 1, 0, 1)), false,
       ErrFramePacketSize},
      {"too many pixels", TerminalFramePacket(Frame(screenvideo::CodecPNG, 3841, 2160, 1)), false,
       ErrFramePacketSize},
      {"key flag 2", with(13, 2), false, ErrFramePacketSize},
      {"not a key frame", with(13, 0), true, ErrFramePacketSize},
      {"byte 14", with(14, 1), false, ErrFramePacketSize},
      {"byte 15", with(15, 1), false, ErrFramePacketSize},
      {"size before length", TerminalFramePacket(Frame(screenvideo::CodecRaw, 0, 1, 7)), false,
       ErrFramePacketSize},
      {"raw short", TerminalFramePacket(Frame(screenvideo::CodecRaw, 2, 1, 7)), false,
       ErrFramePacketLength},
      {"raw long", TerminalFramePacket(Frame(screenvideo::CodecRaw, 2, 1, 9)), false,
       ErrFramePacketLength},
      {"oversized",
       TerminalFramePacket(Frame(screenvideo::CodecPNG, 2, 1, screenvideo::MaxBytes + 1)), false,
       ErrFramePacketLength},
  };
  for (const Case& c : cases) {
    // The 0 x 1 raw frame with 7 bytes breaks both the size and the length rule;
    // ErrFramePacketSize has to win.
    auto got = ReadFramePacket(c.packet, c.key_only);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error().text();
  }
  // The header alone reads as far as the header goes.
  auto h = ReadFramePacketHeader(header_only);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->Data.empty());
  EXPECT_TRUE(base::Is(ReadFramePacketHeader(cut).error(), ErrFramePacketInvalid));
}

}  // namespace
}  // namespace kestry::desktopconnection
