// Coded pictures built to cost the viewer more than their size: a PNG whose
// image data inflates far past its rows, one whose stream ends early, and a
// JPEG of many more scans than an encoder writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/terminalui/media/codedtesting.h"
#include "internal/terminalui/media/mediasession.h"
#include "internal/terminalui/media/mediatesting.h"

namespace kestry::terminalui {
namespace {

using testing::filteredRows;
using testing::framePacket;
using testing::interlacedPNG;
using testing::pngOf;
using testing::progressiveJPEG;
using testing::testPixels;

// Scans are counted by their FF DA start marker. Inside entropy-coded data JPEG follows an FF data
// byte with a stuffed 00, so coefficient bytes can't be mistaken for one.
size_t countScans(const base::Bytes& jpeg) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) n += jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA;
  return n;
}

TEST(MediaDecodeTest, PNGImageDataMustEndWithTheRows) {
  const base::Bytes px = testPixels(64, 36, 7, /*alpha=*/true);
  const base::Bytes rows = filteredRows(64, 36, px);
  base::Bytes oneMore = rows;
  // A row is 64 x 4 + 1 = 257 bytes with its filter byte; repeating the last one whole makes the
  // surplus a well-formed row.
  oneMore.insert(oneMore.end(), rows.end() - (64 * 4 + 1), rows.end());
  const base::Bytes short1 = base::Bytes(rows.begin(), rows.end() - (64 * 4 + 1));
  // The last row never fills, so pngRow isn't called for it and lastRow stays false, although the
  // end chunk still arrives.
  const base::Bytes shortByte = base::Bytes(rows.begin(), rows.end() - 1);
  struct Case {
    const char* name;
    base::Bytes png;
    bool ok;
  } cases[] = {
      {"exactly the rows", pngOf(64, 36, rows), true},
      {"interlaced", interlacedPNG(64, 36, px), true},
      {"a bomb: the rows, then 64 MiB of zeros", pngOf(64, 36, rows, 64 << 20), false},
      {"one row more", pngOf(64, 36, oneMore), false},
      {"one row less", pngOf(64, 36, short1), false},
      {"one byte less", pngOf(64, 36, shortByte), false},
  };
  for (auto& c : cases) {
    auto got = decodeTerminalFrame(framePacket(3, 5, 64, 36, c.png));
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->pixels, px) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // Each PNG header says 64x36, so the size check passes and the refusal must come from the
      // image data.
      EXPECT_EQ(got.error().text(), "终端无损画面解码失败") << c.name;
    }
  }
}

TEST(MediaDecodeTest, InterlacedPNGOfOddSizes) {
  // The seventh pass carries only odd rows, counted from 0. Heights 1, 5 and 9 therefore end on a
  // row reported without data, which must still set lastRow; height 2 ends on one with data.
  for (auto [w, h] : {std::pair{1, 1}, {3, 5}, {7, 9}, {9, 2}}) {
    const base::Bytes px = testPixels(w, h, w + h, /*alpha=*/true);
    auto got = decodeTerminalFrame(framePacket(1, 5, w, h, interlacedPNG(w, h, px)));
    ASSERT_TRUE(got.ok()) << w << "x" << h << ": " << got.error().text();
    EXPECT_EQ(got->pixels, px) << w << "x" << h;
  }
}

// The limit is 32 scans: 10 bands give 1 + 3 x 10 = 31 and pass, 11 give 34 and fail.
TEST(MediaDecodeTest, JPEGOfMoreScansThanAnEncoderWrites) {
  const base::Bytes px = testPixels(64, 36, 5);
  struct Case {
    int bands;
    bool ok;
  } cases[] = {{3, true}, {10, true}, {11, false}, {63, false}};
  for (const auto& c : cases) {
    const base::Bytes jpeg = progressiveJPEG(64, 36, px, c.bands);
    // Without the expected scan count, the outcome below would say nothing about the limit.
    ASSERT_EQ(countScans(jpeg), 1 + 3 * static_cast<size_t>(c.bands));
    auto got = decodeTerminalFrame(framePacket(2, 4, 64, 36, jpeg));
    if (c.ok) {
      // JPEG is lossy, so the pixels aren't compared with the source.
      EXPECT_TRUE(got.ok()) << c.bands << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.ok()) << c.bands;
      EXPECT_EQ(got.error().text(), "终端高清画面解码失败") << c.bands;
    }
  }
}

}  // namespace
}  // namespace kestry::terminalui
