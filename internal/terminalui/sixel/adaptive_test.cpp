/*
 * Exercises the adaptive palette at its decision points: the neutral limit, the 155-colour cut
 * with its tie rule, the 85 percent rule, and the comparison with the fixed palette. Most cases
 * build a picture with exact pixel counts per colour, pass it through adaptiveSixelPixels and
 * inspect the palette and indexes. The encoder is checked against a literal sequence, against its
 * size errors and by decoding its output again. Pictures are mostly sampled at their own size with
 * zoom 1, so the counts reach the bins unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/terminalui/sixel/sixel.h"
#include "internal/terminalui/sixel/testing_oracle.h"

namespace kestry::terminalui::sixel {
namespace {

using testing::decodeWithOracle;
using testing::makePicture;
using testing::pattern;
using testing::solidPicture;

// Colour n of a family of accent colours whose bins all differ (red and green
// pick the bin, every one far from grey).
sixelRGB accent(int n) {
  // Each channel sits at offset 4 in its 8-wide step, so different n below 31 * 31 give different
  // keys. For n = 33 the colour is (20, 12, 232).
  const int r = 8 * (n % 31) + 4;
  const int g = 8 * (n / 31) + 4;
  return {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(252 - r)};
}

// Computes the bin key separately from the code under test, with division and multiplication in
// place of shifts.
int keyOf(sixelRGB c) { return (c.red / 8) * 1024 + (c.green / 8) * 32 + c.blue / 8; }

// A picture of width x height filled with `counts[n]` pixels of accent(n) in
// turn (the rest, if any, black).
mediaFrame accentPicture(int width, int height, const std::vector<int>& counts) {
  mediaFrame f = solidPicture(width, height, sixelRGB{0, 0, 0});
  size_t at = 0;
  for (size_t n = 0; n < counts.size(); ++n) {
    const sixelRGB c = accent(static_cast<int>(n));
    for (int k = 0; k < counts[n]; ++k, at += 4) {
      f.pixels[at] = c.red;
      f.pixels[at + 1] = c.green;
      f.pixels[at + 2] = c.blue;
    }
  }
  // The offset has to end at the last byte, so the counts must add up to exactly width * height.
  EXPECT_EQ(at, f.pixels.size());
  return f;
}

// The value after the trip through whole percentages: 252 becomes 99 percent and comes back as
// 252, while 4 becomes 2 percent and comes back as 5.
int shown(int c) { return (((c * 100 + 127) / 255) * 255 + 50) / 100; }

TEST(AdaptiveGray, NeutralLimitAndIndex) {
  // A spread of 8 is still neutral; the next line's 9 is not.
  EXPECT_TRUE(adaptiveGrayIndex(100, 104, 108).neutral);
  EXPECT_FALSE(adaptiveGrayIndex(100, 104, 109).neutral);
  EXPECT_EQ(adaptiveGrayIndex(128, 128, 128).index, 50);
  EXPECT_EQ(adaptiveGrayIndex(255, 255, 255).index, 100);
  EXPECT_EQ(adaptiveGrayIndex(0, 0, 0).index, 0);
  EXPECT_EQ(adaptiveSixelPaletteRGB(50), (sixelRGB{128, 128, 128}));
  EXPECT_EQ(adaptiveSixelPaletteRGB(1), (sixelRGB{3, 3, 3}));
}

TEST(Adaptive, UniformGreyBeatsTheFixedPalette) {
  const mediaFrame f = solidPicture(32, 12, sixelRGB{128, 128, 128});
  auto image = adaptiveSixelPixels(f, 32, 12, 1, 0, 0);
  ASSERT_TRUE(image.has_value());
  // Without accent pixels the palette holds the greys alone.
  EXPECT_EQ(image->palette.size(), 101u);
  EXPECT_TRUE(
      std::all_of(image->indexed.begin(), image->indexed.end(), [](uint8_t i) { return i == 50; }));

  auto seq = encodeAdaptiveSixelView(f, 32, 12, 1, 0, 0);
  ASSERT_TRUE(seq.ok());
  ASSERT_TRUE(seq->has_value());
  std::string want = "\x1bP0;1q\"1;1;32;12";
  for (int i = 0; i <= 100; ++i) {
    const std::string v = std::to_string(i);
    want += "#" + v + ";2;" + v + ";" + v + ";" + v;
  }
  // Twelve rows make two bands. All six bits set give 63, written as character 63 + 63 = 126, "~",
  // and the 32 equal columns become one run.
  want += "#50!32~-#50!32~\x1b\\";
  EXPECT_EQ(**seq, want);

  auto decoded = decodeWithOracle(**seq);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(decoded->at(0, 0), (sixelRGB{128, 128, 128}));
  EXPECT_EQ(decoded->at(31, 11), (sixelRGB{128, 128, 128}));
}

TEST(Adaptive, BlackFallsBackToTheFixedPalette) {
  const mediaFrame f = solidPicture(16, 16, sixelRGB{0, 0, 0});
  // Entry 0 shows black exactly, so the adaptive error is 0. An error of 0 on the fixed side is
  // then a tie, and a tie is refused.
  EXPECT_FALSE(adaptiveSixelPixels(f, 16, 16, 1, 0, 0).has_value());
  auto seq = encodeAdaptiveSixelView(f, 16, 16, 1, 0, 0);
  ASSERT_TRUE(seq.ok());
  // Falling back is a success without text, not an error.
  EXPECT_FALSE(seq->has_value());
}

TEST(Adaptive, ExactlyOneHundredFiftyFiveBinsAreAllKept) {
  const mediaFrame f = accentPicture(310, 1, std::vector<int>(155, 2));
  auto image = adaptiveSixelPixels(f, 310, 1, 1, 0, 0);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->palette.size(), 256u);
  std::vector<sixelRGB> colours;
  for (int n = 0; n < 155; ++n) colours.push_back(accent(n));
  // The mean of two equal pixels is the colour itself, so the accents must appear unchanged and in
  // key order after the 101 greys.
  std::sort(colours.begin(), colours.end(),
            [](sixelRGB a, sixelRGB b) { return keyOf(a) < keyOf(b); });
  for (int k = 0; k < 155; ++k) EXPECT_EQ(image->palette[101 + k], colours[k]) << k;
  // Each pixel maps to its own colour's entry.
  for (size_t i = 0; i < image->indexed.size(); ++i) {
    // Each colour fills two neighbouring pixels, hence i / 2.
    EXPECT_EQ(image->palette[image->indexed[i]], accent(static_cast<int>(i / 2)));
  }
}

TEST(Adaptive, EightyFivePercentRule) {
  // 155 bins of 100 pixels and 36 of 82: the largest 155 hold 84 %.
  std::vector<int> counts(155, 100);
  // Keeps the 155 hundreds and appends 36 counts of 82: 15500 + 2952 = 18452 = 659 * 28 pixels.
  // The test then compares 1550000 with 18452 * 85 = 1568420 and gives up.
  counts.resize(191, 82);
  const mediaFrame f84 = accentPicture(659, 28, counts);
  EXPECT_FALSE(adaptiveSixelPixels(f84, 659, 28, 1, 0, 0).has_value());
  auto seq = encodeAdaptiveSixelView(f84, 659, 28, 1, 0, 0);
  ASSERT_TRUE(seq.ok());
  EXPECT_FALSE(seq->has_value());

  // 155 of 100 and 30 of 90: 85.2 %, so the 155 largest become entries.
  counts.assign(155, 100);
  // 15500 + 2700 = 18200 = 650 * 28 pixels. Now 1550000 is not below 18200 * 85 = 1547000, so the
  // cut is accepted.
  counts.resize(185, 90);
  const mediaFrame f85 = accentPicture(650, 28, counts);
  auto image = adaptiveSixelPixels(f85, 650, 28, 1, 0, 0);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->palette.size(), 256u);
  for (int n = 0; n < 155; ++n) {
    EXPECT_NE(std::find(image->palette.begin() + 101, image->palette.end(), accent(n)),
              image->palette.end())
        << n;
  }
}

TEST(Adaptive, TieAtTheLastPlaceGoesToTheSmallerKey) {
  // 154 full bins leave one place for two bins of 50, so only the key can decide between them.
  std::vector<int> counts(154, 100);
  counts.push_back(50);
  counts.push_back(50);
  const mediaFrame f = accentPicture(620, 25, counts);
  auto image = adaptiveSixelPixels(f, 620, 25, 1, 0, 0);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->palette.size(), 256u);
  const sixelRGB a = accent(154), b = accent(155);
  // accent(154) is (244, 36, 8) with key 30849 and accent(155) is (4, 44, 248) with key 191, so
  // the later colour in the picture is the one kept.
  const sixelRGB kept = keyOf(a) < keyOf(b) ? a : b;
  const sixelRGB dropped = keyOf(a) < keyOf(b) ? b : a;
  auto begin = image->palette.begin() + 101;
  EXPECT_NE(std::find(begin, image->palette.end(), kept), image->palette.end());
  EXPECT_EQ(std::find(begin, image->palette.end(), dropped), image->palette.end());
  // The dropped bin's pixels take the entry nearest to it.
  const size_t firstDropped = 154 * 100 + (kept == a ? 50 : 0);
  const sixelRGB mapped = image->palette[image->indexed[firstDropped]];
  // Uses the same channel weights as the nearest-entry search; other weights could prefer a
  // different entry.
  auto distance = [](sixelRGB p, sixelRGB q) {
    const int dr = p.red - q.red, dg = p.green - q.green, db = p.blue - q.blue;
    return 2 * dr * dr + 4 * dg * dg + db * db;
  };
  // Compares with all 256 entries, since a dropped bin may also land on a grey.
  for (const sixelRGB& e : image->palette)
    EXPECT_LE(distance(dropped, mapped), distance(dropped, e));
}

TEST(Adaptive, Errors) {
  const mediaFrame f = solidPicture(8, 8, sixelRGB{128, 128, 128});
  mediaFrame shortArray = f;
  shortArray.pixels.pop_back();
  // The three cases are a box that is too wide, a box without rows and a pixel array one byte
  // short.
  EXPECT_TRUE(base::Is(encodeAdaptiveSixelView(f, 2561, 8, 1, 0, 0).error(), ErrSixelSizeInvalid));
  EXPECT_TRUE(base::Is(encodeAdaptiveSixelView(f, 8, 0, 1, 0, 0).error(), ErrSixelSizeInvalid));
  EXPECT_TRUE(
      base::Is(encodeAdaptiveSixelView(shortArray, 8, 8, 1, 0, 0).error(), ErrSixelSizeInvalid));

  // 155 accent colours scattered at random: the palette wins, but the
  // output is far above the cap.
  mediaFrame busy = solidPicture(1280, 1024, sixelRGB{0, 0, 0});
  // A fixed seed and wrapping unsigned arithmetic give the same picture on every run. The index
  // comes from the upper bits because the low bits of such a generator repeat quickly.
  uint32_t state = 12345;
  for (size_t i = 0; i < busy.pixels.size(); i += 4) {
    state = state * 1103515245u + 12345u;
    const sixelRGB c = accent(static_cast<int>((state >> 16) % 155));
    busy.pixels[i] = c.red;
    busy.pixels[i + 1] = c.green;
    busy.pixels[i + 2] = c.blue;
  }
  auto seq = encodeAdaptiveSixelView(busy, 1280, 1024, 1, 0, 0);
  ASSERT_FALSE(seq.ok());
  EXPECT_TRUE(base::Is(seq.error(), ErrSixelOutputTooLarge));
}

TEST(AdaptiveOracle, DecodedPixelsAreTheEntriesAsShown) {
  struct {
    pattern kind;
    int64_t w, h;
    int zoom;
  } cases[] = {
      {pattern::flat, 64, 48, 1}, {pattern::flat, 40, 30, 1}, {pattern::flat, 100, 75, 1},
      {pattern::text, 64, 48, 1}, {pattern::text, 37, 23, 2}, {pattern::flat, 53, 61, 0},
      {pattern::bars, 64, 48, 1}, {pattern::bars, 50, 40, 3},
  };
  // Counts the cases that really used the adaptive palette, so that the loop cannot pass by
  // skipping nearly all of them.
  int used = 0;
  for (const auto& c : cases) {
    const mediaFrame f = makePicture(c.kind, 64, 48, 4);
    auto image = adaptiveSixelPixels(f, c.w, c.h, c.zoom, 30000, 30000);
    auto seq = encodeAdaptiveSixelView(f, c.w, c.h, c.zoom, 30000, 30000);
    ASSERT_TRUE(seq.ok());
    // Both calls get the same arguments, so they must agree on whether the palette is used.
    ASSERT_EQ(image.has_value(), seq->has_value());
    if (!image) continue;
    ++used;
    auto decoded = decodeWithOracle(**seq);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    // Only a lower bound: bands are six rows high, so a height such as 61 may decode to more rows.
    ASSERT_GE(decoded->width, c.w);
    ASSERT_GE(decoded->height, c.h);
    int bad = 0;
    for (int y = 0; y < c.h && bad < 5; ++y) {
      for (int x = 0; x < c.w && bad < 5; ++x) {
        const sixelRGB e = image->palette[image->indexed[y * c.w + x]];
        // The decoder sees percentages, so the entry is converted the same way before comparing.
        const sixelRGB want{static_cast<uint8_t>(shown(e.red)),
                            static_cast<uint8_t>(shown(e.green)),
                            static_cast<uint8_t>(shown(e.blue))};
        if (!(decoded->at(x, y) == want)) {
          ++bad;
          ADD_FAILURE() << "case " << int(c.kind) << " " << c.w << "x" << c.h << " at " << x << ","
                        << y;
        }
      }
    }
  }
  EXPECT_GE(used, 6);
}

}  // namespace
}  // namespace kestry::terminalui::sixel
