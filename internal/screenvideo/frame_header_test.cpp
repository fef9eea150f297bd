/*
 * Pins down the 16-byte frame header, with writing, reading and judging its values tested as
 * separate steps. Both directions are held against one golden byte string, so a layout change made
 * to writer and reader together still fails. Reading must refuse a cut or mistagged input but let
 * odd field values through; refusing those values is left to FrameHeaderValid.
 */
#include "internal/screenvideo/frame_header.h"

#include <gtest/gtest.h>

#include <string>

namespace kestry::screenvideo {
namespace {

const FrameHeader kHeader{.Sequence = 0x01020304,
                          .Width = 1920,
                          .Height = 1080,
                          .Codec = CodecVP8,
                          .KeyFlag = 1,
                          .Reserved = 0};
// Numbers travel high byte first: 1920 is 0x0780 and goes out as 07 80, 1080 is 0x0438 and goes
// out as 04 38.
const base::Bytes kGolden = {'O', 'V', 'F', '2', 1, 2, 3, 4, 0x07, 0x80, 0x04, 0x38, 1, 1, 0, 0};

TEST(FrameHeaderTest, GoldenBytes) {
  const auto encoded = EncodeFrameHeader(kHeader);
  EXPECT_EQ(base::Bytes(encoded.begin(), encoded.end()), kGolden);

  // The byte already in the buffer shows that the writer appends and does not overwrite.
  base::Bytes out = {0xaa};
  base::ByteWriter w(out);
  ASSERT_TRUE(WriteFrameHeader(w, kHeader));
  EXPECT_EQ(base::Bytes(out.begin() + 1, out.end()), kGolden);

  base::ByteReader r(kGolden);
  FrameHeader got;
  ASSERT_TRUE(ReadFrameHeader(r, &got));
  EXPECT_EQ(got, kHeader);
  EXPECT_TRUE(r.empty());
}

TEST(FrameHeaderTest, FromAFrame) {
  Frame f;
  f.Sequence = 7;
  f.Width = 0x10002;  // only the low 16 bits travel
  f.Height = 3;
  f.Codec = CodecPNG;
  f.Key = false;
  EXPECT_EQ(
      FrameHeaderOf(f),
      (FrameHeader{
          .Sequence = 7, .Width = 2, .Height = 3, .Codec = CodecPNG, .KeyFlag = 0, .Reserved = 0}));
  f.Key = true;
  EXPECT_EQ(FrameHeaderOf(f).KeyFlag, 1);
}

TEST(FrameHeaderTest, ReadsEveryValueAsItComes) {
  const FrameHeader odd{.Sequence = 0xfffffffe,
                        .Width = 0xffff,
                        .Height = 0,
                        .Codec = 0xfe,
                        .KeyFlag = 7,
                        .Reserved = 0x8001};
  const auto bytes = EncodeFrameHeader(odd);
  base::Bytes in(bytes.begin(), bytes.end());
  in.push_back(0x42);
  base::ByteReader r(in);
  FrameHeader got;
  ASSERT_TRUE(ReadFrameHeader(r, &got));
  EXPECT_EQ(got, odd);
  // A flag of 7 is read unchanged, yet it does not count as a key frame.
  EXPECT_FALSE(got.Key());
  ASSERT_EQ(r.remaining(), 1u);
  // Equal pointers, not just equal bytes, show that the rest is a view into the input right behind
  // the header.
  EXPECT_EQ(r.rest().data(), in.data() + FrameHeaderBytes);
}

TEST(FrameHeaderTest, RefusalConsumesNothing) {
  struct Row {
    std::string why;
    base::Bytes in;
  };
  std::vector<Row> rows;
  for (size_t n = 0; n < FrameHeaderBytes; ++n) {
    rows.push_back(
        {"cut at " + std::to_string(n), base::Bytes(kGolden.begin(), kGolden.begin() + n)});
  }
  for (size_t at = 0; at < 4; ++at) {
    base::Bytes in = kGolden;
    // One flipped bit is enough: 'O' (0x4F) becomes 'o' (0x6F), so the tag must match in letter
    // case too.
    in[at] ^= 0x20;
    rows.push_back({"tag byte " + std::to_string(at), in});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    base::ByteReader r(row.in);
    // The preset 99 would give away a reader that writes its output before it has accepted the
    // header.
    FrameHeader got{.Sequence = 99};
    EXPECT_FALSE(ReadFrameHeader(r, &got));
    EXPECT_EQ(r.remaining(), row.in.size());
    EXPECT_EQ(got, FrameHeader{.Sequence = 99});
  }
}

TEST(FrameHeaderTest, Validity) {
  // The size limit is on the product: 3840 x 2160 is 8,294,400 pixels and passes, while one more
  // column adds 2160 pixels and fails.
  struct Row {
    const char* why;
    uint16_t width, height;
    uint8_t key_flag;
    uint16_t reserved;
    bool valid;
  } rows[] = {
      {"a key frame", 1920, 1080, 1, 0, true},
      {"not a key frame", 1920, 1080, 0, 0, true},
      {"exactly the most pixels", 3840, 2160, 1, 0, true},
      {"one column past the most pixels", 3841, 2160, 1, 0, false},
      {"width 0", 0, 1, 1, 0, false},
      {"height 0", 1, 0, 1, 0, false},
      {"key flag 2", 1, 1, 2, 0, false},
      {"reserved high byte", 1, 1, 1, 0x0100, false},
      {"reserved low byte", 1, 1, 1, 0x0001, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FrameHeader h = kHeader;
    h.Width = row.width;
    h.Height = row.height;
    h.KeyFlag = row.key_flag;
    h.Reserved = row.reserved;
    EXPECT_EQ(FrameHeaderValid(h), row.valid);
  }
}

}  // namespace
}  // namespace kestry::screenvideo
