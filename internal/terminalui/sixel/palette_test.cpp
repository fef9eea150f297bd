/*
 * Pins the fixed palette, the view geometry and the axis sampling to values worked out by hand,
 * and checks the colour table against the exact rule over the whole colour space. The tests share
 * no fixture; the lookup table is built by whichever test first needs it, so they can run in any
 * order. View tests set only a picture's width and height, since the view functions read no
 * pixels. The sampling test builds its axes directly, which keeps the pixel arithmetic separate
 * from the axis calculation.
 */
#include <gtest/gtest.h>

#include "internal/terminalui/sixel/sixel.h"

namespace kestry::terminalui::sixel {
namespace {

// The cases sit on both sides of each midpoint between levels. Levels 32 and 64 meet at 48, which
// ties and goes down, while 49 goes up. Between 176 and 255 the midpoint is 215.5, so there is no
// tie: 215 is 39 from the lower level and 216 is 39 from the upper.
TEST(SixelChannelTable, NearestLevelTiesToLower) {
  struct {
    int v;
    int level;
  } cases[] = {{0, 0},  {16, 0},  {17, 1},  {32, 1},  {48, 1},  {49, 2}, {88, 2},
               {89, 3}, {144, 3}, {145, 4}, {215, 4}, {216, 5}, {255, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(sixelChannelIndex(static_cast<uint8_t>(c.v)), c.level) << c.v;
  }
}

// The distances in the notes are squared differences weighted 2, 4 and 1 for red, green and blue.
// For (27, 35, 42) against cube level 32 that is 2*25 + 4*9 + 100 = 186. Chroma is the largest
// channel minus the smallest, here 42 - 27 = 15.
TEST(SixelColorIndex, HandComputedValues) {
  struct {
    uint8_t r, g, b;
    int index;
    const char* why;
  } cases[] = {
      {255, 0, 0, 180, "pure red is the cube corner 5*36"},
      {255, 255, 255, 255, "white: cube and grey both exact, tie goes to the grey"},
      {0, 0, 0, 216, "black: tie goes to the grey"},
      {0, 0, 7, 216, "cube error 49 equals grey error 49: grey"},
      {128, 128, 128, 236, "grey 20 at 131 (error 63) beats cube 129 at 112 (1792)"},
      {120, 128, 124, 235, "chroma 8: no penalty, grey 124 wins on distance"},
      {27, 35, 42, 43, "chroma 15: grey 169+60 loses to cube 186"},
      {42, 30, 28, 43, "chroma 14: grey 223+40 loses to cube 232"},
      {43, 43, 43, 223, "grey 7 at 46 (63) beats cube 43 at 32 (847)"},
  };
  for (const auto& c : cases) {
    // Each colour goes through the rule first and the table second, so a failure in the second
    // check alone points at the table.
    EXPECT_EQ(sixelColorIndexExact(c.r, c.g, c.b), c.index) << c.why;
    EXPECT_EQ(sixelColorIndex(c.r, c.g, c.b, false), c.index) << c.why;
  }
}

TEST(SixelColorIndex, Mono) {
  EXPECT_EQ(sixelColorIndex(255, 255, 255, true), 100);
  EXPECT_EQ(sixelColorIndex(0, 0, 0, true), 0);
  EXPECT_EQ(sixelColorIndex(255, 0, 0, true), 30);  // gray 76
  // (12800 + 127) / 255 is 50.69, which the integer division cuts to 50.
  EXPECT_EQ(sixelColorIndex(128, 128, 128, true), 50);
}

// The table must agree with the rule for every colour, not just the
// unambiguous ones it stores.
TEST(SixelColorIndex, TableAgreesWithExactRuleForEveryColour) {
  int ambiguous = 0;
  for (int R = 0; R < 64; ++R) {
    for (int G = 0; G < 64; ++G) {
      for (int B = 0; B < 64; ++B) {
        const uint16_t entry = sixelColorTableEntry(R * 4, G * 4, B * 4);
        if (entry == sixelAmbiguousColor) {
          // An ambiguous block must really hold two different answers.
          ++ambiguous;
          const int firstIndex = sixelColorIndexExact(R * 4, G * 4, B * 4);
          bool differs = false;
          // The bits of n pick one colour of the block, two bits a channel: n = 27 adds 1 to red,
          // 2 to green and 3 to blue. Counting starts at 1 because n = 0 is the reference colour
          // itself.
          for (int n = 1; n < 64 && !differs; ++n) {
            differs = sixelColorIndexExact(R * 4 + (n >> 4), G * 4 + ((n >> 2) & 3),
                                           B * 4 + (n & 3)) != firstIndex;
          }
          ASSERT_TRUE(differs) << R << "," << G << "," << B;
          continue;
        }
        // A stored index has to hold for all 64 colours of its block, as the lookup returns it
        // without consulting the exact rule.
        for (int n = 0; n < 64; ++n) {
          const int r = R * 4 + (n >> 4), g = G * 4 + ((n >> 2) & 3), b = B * 4 + (n & 3);
          ASSERT_EQ(sixelColorIndexExact(r, g, b), entry) << r << "," << g << "," << b;
        }
      }
    }
  }
  EXPECT_GT(ambiguous, 0);
  // Each ambiguous block costs an exact evaluation per lookup, so the table is only worthwhile
  // while these stay a minority.
  EXPECT_LT(ambiguous, 64 * 64 * 64 / 2);
}

TEST(SixelPalette, DefinitionPercentages) {
  // These percentages are truncated, not rounded: level 112 is 43.9 percent and becomes 43.
  const int cube[6] = {0, 12, 25, 43, 69, 100};
  for (int i = 0; i < 216; ++i) {
    const std::array<int, 3> p = sixelPalettePercents(i, false);
    EXPECT_EQ(p[0], cube[i / 36]);
    EXPECT_EQ(p[1], cube[(i / 6) % 6]);
    EXPECT_EQ(p[2], cube[i % 6]);
  }
  const int greys[40] = {0,  2,  5,  7,  10, 12, 15, 17, 20, 23, 25, 28, 30, 33,
                         35, 38, 41, 43, 46, 48, 51, 53, 56, 58, 61, 64, 66, 69,
                         71, 74, 76, 79, 82, 84, 87, 89, 92, 94, 97, 100};
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(sixelPalettePercents(216 + i, false),
              (std::array<int, 3>{greys[i], greys[i], greys[i]}));
  }
  for (int i = 0; i <= 100; ++i) {
    EXPECT_EQ(sixelPalettePercents(i, true), (std::array<int, 3>{i, i, i}));
  }
}

TEST(SixelPalette, ShownColours) {
  // Grey 1 is 100/39 = 2 percent after truncation, and (2*255 + 50)/100 gives 5.
  EXPECT_EQ(fixedSixelPaletteRGB(217), (sixelRGB{5, 5, 5}));
  EXPECT_EQ(fixedSixelPaletteRGB(43), (sixelRGB{31, 31, 31}));
  EXPECT_EQ(fixedSixelPaletteRGB(236), (sixelRGB{130, 130, 130}));
  const uint8_t cube[6] = {0, 31, 64, 110, 176, 255};
  // Multiples of 36 change only the red digit. The bytes differ slightly from the nominal levels
  // because of the percentage step: 112 becomes 43 percent and comes back as 110.
  for (int l = 0; l < 6; ++l) EXPECT_EQ(fixedSixelPaletteRGB(l * 36).red, cube[l]);
  EXPECT_EQ(sixelPercentByte(0), 0);
  EXPECT_EQ(sixelPercentByte(51), 130);
  EXPECT_EQ(sixelPercentByte(100), 255);
}

TEST(SixelView, Dimensions) {
  mediaFrame f;
  f.width = 1920;
  f.height = 1080;
  EXPECT_EQ(sixelViewDimensions(f, 640, 360, 1), (sixelView{0, 0, 1920, 1080}));
  EXPECT_EQ(sixelViewDimensions(f, 640, 360, 3), (sixelView{0, 0, 640, 360}));
  EXPECT_EQ(sixelViewDimensions(f, 640, 360, 9), (sixelView{0, 0, 480, 270}));     // clamped to 4
  EXPECT_EQ(sixelViewDimensions(f, 640, 360, -2), (sixelView{0, 0, 1920, 1080}));  // clamped to 1
  // Zoom 0 takes the smaller of box and picture on each axis separately, so only the height is cut
  // here.
  EXPECT_EQ(sixelViewDimensions(f, 640, 2000, 0), (sixelView{0, 0, 640, 1080}));
  f.width = 3;
  f.height = 1;
  // 3/4 and 1/4 both truncate to 0 and are raised to 1, so the view keeps at least one pixel.
  EXPECT_EQ(sixelViewDimensions(f, 10, 10, 4), (sixelView{0, 0, 1, 1}));
}

TEST(SixelView, CornerFromCentre) {
  mediaFrame f;
  f.width = 1920;
  f.height = 1080;
  // Centre: 1920*32768/65535 = 960, minus half the view.
  EXPECT_EQ(sixelViewRect(f, 640, 360, 2, 32768, 32768), (sixelView{480, 270, 960, 540}));
  // Far corners are kept inside the picture.
  EXPECT_EQ(sixelViewRect(f, 640, 360, 2, 0, 0), (sixelView{0, 0, 960, 540}));
  // On the horizontal axis 1920 - 480 = 1440 is pulled back to 1920 - 960 = 960.
  EXPECT_EQ(sixelViewRect(f, 640, 360, 2, 65535, 65535), (sixelView{960, 540, 960, 540}));
  // Pixel view of a box larger than the picture: the view is the picture.
  EXPECT_EQ(sixelViewRect(f, 2560, 1440, 0, 65535, 0), (sixelView{0, 0, 1920, 1080}));
}

TEST(SixelSampleAxis, HandComputedValues) {
  struct {
    int64_t start, span, output, index;
    sixelAxis want;
    const char* why;
  } cases[] = {
      {0, 960, 1536, 5, {3, 3, 0, false}, "enlarged: 960*5/1536 = 3.125, floor"},
      {10, 64, 64, 7, {17, 17, 0, false}, "one to one keeps start + index"},
      {0, 1920, 100, 0, {9, 10, 26, false}, "9.1: blend 25.6 rounds to 26"},
      {0, 257, 256, 0, {0, 1, 1, true}, "blend 0.5 rounds away from zero to 1"},
      {0, 257, 256, 2, {2, 3, 3, true}, "blend 2.5 rounds to 3, not to even"},
      {0, 15, 11, 5, {7, 8, 0, false}, "position exactly 7.0 only in the stated order"},
      {100, 3, 2, 1, {101, 102, 192, false}, "1.75 past start"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sixelSampleAxis(c.start, c.span, c.output, c.index), c.want) << c.why;
  }
}

// The flag depends on span and output alone, so index 50 is arbitrary. The limit for output 1536
// is exactly 1920, and one output pixel fewer already drops it to 1918.
TEST(SixelSampleAxis, SharpenThreshold) {
  EXPECT_FALSE(sixelSampleAxis(0, 1920, 100, 50).sharpen);
  EXPECT_TRUE(sixelSampleAxis(0, 1920, 1600, 50).sharpen);
  EXPECT_TRUE(sixelSampleAxis(0, 1920, 1536, 50).sharpen);
  EXPECT_FALSE(sixelSampleAxis(0, 1920, 1535, 50).sharpen);
}

TEST(SixelSampleAxis, ReducedAxisStaysInsideItsSpan) {
  // All of these outputs are below the span of 1920, so each one takes the blending branch. The
  // non-zero start would expose a bound that forgot to include it.
  for (int64_t output : {1, 2, 7, 100, 1535}) {
    for (int64_t i = 0; i < output; ++i) {
      const sixelAxis a = sixelSampleAxis(40, 1920, output, i);
      ASSERT_GE(a.first, 40);
      ASSERT_LE(a.second, 40 + 1919);
      ASSERT_LE(a.first, a.second);
      ASSERT_GE(a.blend, 0);
      // 256 is allowed: a fraction just under 1 rounds up to it, which puts the whole weight on
      // the second neighbour.
      ASSERT_LE(a.blend, 256);
      if (a.first == a.second) {
        ASSERT_EQ(a.blend, 0);
      }
    }
  }
}

TEST(SixelSampleRGB, BilinearAndSharpen) {
  mediaFrame f;
  f.width = 2;
  f.height = 2;
  // (0,0)=0 (1,0)=100 (0,1)=200 (1,1)=40 on the red channel; alpha ignored.
  f.pixels = {0, 0, 0, 9, 100, 0, 0, 9, 200, 0, 0, 9, 40, 0, 0, 9};
  // Column 1 gets a quarter of the weight and row 1 three quarters. A weight of 128 or more
  // selects the second neighbour as the nearest pixel, hence column 0 and row 1 below.
  const sixelAxis x{0, 1, 64, false};
  const sixelAxis y{0, 1, 192, false};
  // top = (0*192 + 100*64 + 128)/256 = 25; bottom = (200*192 + 40*64 + 128)/256 = 160;
  // value = (25*64 + 160*192 + 128)/256 = 126.
  EXPECT_EQ(sixelSampleRGB(f, x, y).red, 126);
  // Sharpened toward the nearest pixel (column 0, row 1: 200): (3*126 + 200 + 2)/4 = 145.
  EXPECT_EQ(sixelSampleRGB(f, sixelAxis{0, 1, 64, true}, y).red, 145);
  // No blend on either axis: the pixel itself, even with sharpening asked for.
  EXPECT_EQ(sixelSampleRGB(f, sixelAxis{1, 1, 0, true}, sixelAxis{1, 1, 0, true}).red, 40);
}

}  // namespace
}  // namespace kestry::terminalui::sixel
