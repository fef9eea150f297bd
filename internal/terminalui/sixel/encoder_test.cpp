/*
 * Pins the sixel encoder down from several sides: exact byte strings for tiny pictures, refused
 * sizes and regions, equal output from one and two workers, and the choice of the region to
 * repaint. Small pictures are built by hand and larger ones come from makePicture; the result is
 * compared with a literal string, with a second encode, or with the image the oracle decodes from
 * it. The tests that force a worker count change a process-wide setting, so they share a fixture
 * that resets it. The last tests join the parts: a changed region is found, encoded, decoded and
 * laid over the old paint.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/terminalui/sixel/sixel.h"
#include "internal/terminalui/sixel/testing_oracle.h"

namespace kestry::terminalui::sixel {
namespace {

using testing::decodeWithOracle;
using testing::expectedFixed;
using testing::makePicture;
using testing::pattern;
using testing::rgbImage;
using testing::solidPicture;

// Both colours sit exactly on cube corners, so their cube error is 0. With levels 0 to 5 per
// channel the entry is 36 * red + 6 * green + blue, which gives 36 * 5 = 180 for red and 5 for
// blue.
constexpr sixelRGB red{255, 0, 0};
constexpr sixelRGB blue{0, 0, 255};

// Stops inside the raster attributes, so each expected string goes on with "width;height". The P
// after \x1b is not a hex digit and therefore ends the escape.
const std::string kIntro = "\x1bP0;1q\"1;1;";
const std::string kEnd = "\x1b\\";

// Every entry of the colour palette, written out from the published
// percentages rather than from the code under test.
std::string allColourDefinitions() {
  const int cube[6] = {0, 12, 25, 43, 69, 100};
  const int greys[40] = {0,  2,  5,  7,  10, 12, 15, 17, 20, 23, 25, 28, 30, 33,
                         35, 38, 41, 43, 46, 48, 51, 53, 56, 58, 61, 64, 66, 69,
                         71, 74, 76, 79, 82, 84, 87, 89, 92, 94, 97, 100};
  std::string s;
  // Entries 0 to 215 are the 6 x 6 x 6 cube with blue changing fastest, and 216 to 255 are the 40
  // greys. Entry 180 splits into 180 / 36 = 5, 30 % 6 = 0 and 180 % 6 = 0, hence "#180;2;100;0;0".
  // The 2 selects RGB in percent.
  for (int i = 0; i < 256; ++i) {
    int r, g, b;
    if (i < 216) {
      r = cube[i / 36], g = cube[(i / 6) % 6], b = cube[i % 6];
    } else {
      r = g = b = greys[i - 216];
    }
    s += "#" + std::to_string(i) + ";2;" + std::to_string(r) + ";" + std::to_string(g) + ";" +
         std::to_string(b);
  }
  return s;
}

// In grey mode the entry number is itself the brightness in percent, so there are 101 entries and
// entry 30 is a 30 percent grey.
std::string allMonoDefinitions() {
  std::string s;
  for (int i = 0; i <= 100; ++i) {
    const std::string v = std::to_string(i);
    s += "#" + v + ";2;" + v + ";" + v + ";" + v;
  }
  return s;
}

// A picture whose columns take the given colours, six rows high.
mediaFrame columnsPicture(const std::vector<sixelRGB>& columns, int rows = 6) {
  mediaFrame f;
  f.width = static_cast<int>(columns.size());
  f.height = rows;
  for (int y = 0; y < rows; ++y) {
    // The fourth byte is 0 here but 255 in PartialMasksPerRow; the expected entries follow from
    // red, green and blue alone.
    for (const sixelRGB& c : columns) f.pixels.insert(f.pixels.end(), {c.red, c.green, c.blue, 0});
  }
  return f;
}

// The band part of a whole-box encode: what follows the palette.
std::string bandsOf(const std::string& seq, bool mono) {
  // Works for whole-box encodes, which define the full palette in order. A region encode would
  // normally yield the marker text below, which then shows up in the failed comparison. The
  // terminator is cut off by length and not checked here.
  const std::string defs = mono ? allMonoDefinitions() : allColourDefinitions();
  const size_t at = seq.find(defs);
  if (at == std::string::npos) return "<palette missing>";
  return seq.substr(at + defs.size(), seq.size() - at - defs.size() - kEnd.size());
}

// The forced count is global and would leak into later tests. TearDown also runs when an ASSERT
// leaves a test early, and 0 hands the choice back to the processor count.
class WorkerCount : public ::testing::Test {
 protected:
  void TearDown() override { setSixelWorkersForTesting(0); }
};

// A sixel character is 63 plus a six-bit mask. Six red rows set all the bits, and 63 + 63 = 126 is
// '~'.
TEST(SixelGolden, RedBoxOneBySix) {
  auto seq = encodeSixelView(solidPicture(1, 6, red), 1, 6, 1, 32768, 32768, false);
  ASSERT_TRUE(seq.ok()) << seq.error().text();
  EXPECT_EQ(*seq, kIntro + "1;6" + allColourDefinitions() + "#180~" + kEnd);
}

TEST(SixelGolden, RedBoxOneBySixGrey) {
  auto seq = encodeSixelView(solidPicture(1, 6, red), 1, 6, 1, 32768, 32768, true);
  ASSERT_TRUE(seq.ok()) << seq.error().text();
  EXPECT_EQ(*seq, kIntro + "1;6" + allMonoDefinitions() + "#30~" + kEnd);
}

// Fixes the compact form of a band. Three equal characters stay plain because "!3~" saves nothing,
// while four become "!4~". Colours come in ascending entry order, each starting again at the left
// edge after '$'. '?' is the empty mask (63 + 0) and skips columns of another colour; blanks after
// the last used column are not written, so "#180!5~" has no trailing '?'.
TEST(SixelGolden, BandTexts) {
  const sixelRGB a{255, 0, 0};  // entry 180
  const sixelRGB b{0, 0, 255};  // entry 5
  struct {
    std::vector<sixelRGB> columns;
    std::string bands;
  } cases[] = {
      {std::vector<sixelRGB>(10, a), "#180!10~"}, {std::vector<sixelRGB>(3, a), "#180~~~"},
      {std::vector<sixelRGB>(4, a), "#180!4~"},   {{a, a, a, a, a, b}, "#5!5?~$#180!5~"},
      {{a, a, a, b}, "#5???~$#180~~~"},           {{b, a, a, a, a, a, b}, "#5~!5?~$#180?!5~"},
  };
  for (const auto& c : cases) {
    const mediaFrame f = columnsPicture(c.columns);
    auto seq = encodeSixelView(f, f.width, 6, 1, 0, 0, false);
    ASSERT_TRUE(seq.ok());
    EXPECT_EQ(bandsOf(*seq, false), c.bands) << c.bands;
  }
}

// Seven rows need (7 + 5) / 6 = 2 bands, separated by '-'. The second band holds one real row, its
// top one, which is bit 0: 63 + 1 = 64 is '@'. Rows past the picture leave their bits clear.
TEST(SixelGolden, SecondBandOfSevenRows) {
  auto seq = encodeSixelView(solidPicture(1, 7, red), 1, 7, 1, 0, 0, false);
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(bandsOf(*seq, false), "#180~-#180@");
}

// The top row is the lowest bit. Red has mask 21 and 63 + 21 = 84 is 'T'; blue has mask 42 and 63
// + 42 = 105 is 'i'.
TEST(SixelGolden, PartialMasksPerRow) {
  // Rows 0, 2 and 4 red, rows 1, 3 and 5 blue: masks 0b010101 and 0b101010.
  mediaFrame f;
  f.width = 2;
  f.height = 6;
  for (int y = 0; y < 6; ++y) {
    const sixelRGB c = y % 2 == 0 ? red : blue;
    for (int x = 0; x < 2; ++x) f.pixels.insert(f.pixels.end(), {c.red, c.green, c.blue, 255});
  }
  auto seq = encodeSixelView(f, 2, 6, 1, 0, 0, false);
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(bandsOf(*seq, false), "#5ii$#180TT");
}

TEST(SixelGolden, RegionDefinesOnlyItsEntries) {
  const mediaFrame f = columnsPicture({red, red, blue, blue});
  // The region covers the two blue columns, so the size in the header is the region's own and
  // columns count from its left edge, with no leading '?'.
  auto seq = encodeSixelRegion(f, 4, 6, 1, 0, 0, false, sixelRegion{2, 0, 2, 6});
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, kIntro + "2;6" + "#5;2;0;0;100" + "#5~~" + kEnd);
  // The whole box defines every entry even though two are used.
  auto whole = encodeSixelRegion(f, 4, 6, 1, 0, 0, false, sixelRegion{0, 0, 4, 6});
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, kIntro + "4;6" + allColourDefinitions() + "#5??~~$#180~~" + kEnd);
}

TEST(SixelErrors, SizesAndRegions) {
  const mediaFrame ok = solidPicture(16, 16, red);
  mediaFrame shortArray = ok;
  shortArray.pixels.pop_back();
  mediaFrame tooLarge;
  tooLarge.width = 3840;
  tooLarge.height = 2161;
  // The array has the full length for these dimensions, so the refusal can come from the
  // dimensions alone.
  tooLarge.pixels.resize(size_t{3840} * 2161 * 4);
  mediaFrame empty;
  struct {
    const mediaFrame* picture;
    int64_t w, h;
    sixelRegion region;
    const char* why;
  } cases[] = {
      {&ok, 2561, 100, {0, 0, 2561, 100}, "box 2561 wide"},
      {&ok, 100, 1441, {0, 0, 100, 1441}, "box 1441 high"},
      {&ok, 0, 10, {0, 0, 0, 10}, "box 0 wide"},
      {&tooLarge, 100, 100, {0, 0, 100, 100}, "picture 3840x2161"},
      {&shortArray, 16, 16, {0, 0, 16, 16}, "pixel array one byte short"},
      {&empty, 16, 16, {0, 0, 16, 16}, "picture 0x0"},
      {&ok, 16, 16, {8, 0, 9, 16}, "region past the right edge"},
      {&ok, 16, 16, {0, 10, 16, 7}, "region past the bottom"},
      {&ok, 16, 16, {-1, 0, 4, 4}, "region left of the box"},
      {&ok, 16, 16, {0, 0, 0, 4}, "region 0 wide"},
  };
  // The limits are overstepped by the smallest amount: 8 + 9 = 17 and 10 + 7 = 17 against a box of
  // 16. The picture cases use regions that fit their box, so there the size check must be what
  // refuses.
  for (const auto& c : cases) {
    auto seq = encodeSixelRegion(*c.picture, c.w, c.h, 1, 0, 0, false, c.region);
    ASSERT_FALSE(seq.ok()) << c.why;
    EXPECT_TRUE(base::Is(seq.error(), ErrSixelSizeInvalid)) << c.why;
    EXPECT_EQ(seq.error().text(), "终端图像尺寸无效");
  }
  // encodeSixelView clamps just the region it builds and passes the original width on, so the box
  // check still sees 2561.
  auto view = encodeSixelView(ok, 2561, 100, 1, 0, 0, false);
  EXPECT_TRUE(base::Is(view.error(), ErrSixelSizeInvalid));
}

// The two paths detect overflow separately. The inline path returns at the band that crosses the
// cap; the workers raise a shared flag, stop taking bands and report the error after both have
// finished.
TEST_F(WorkerCount, NoiseOverflowsOnBothWorkerPaths) {
  const mediaFrame noise = makePicture(pattern::noise, 2560, 1440, 7);
  for (int workers : {1, 2}) {
    setSixelWorkersForTesting(workers);
    auto seq = encodeSixelView(noise, 2560, 1440, 1, 0, 0, false);
    ASSERT_FALSE(seq.ok()) << workers;
    EXPECT_TRUE(base::Is(seq.error(), ErrSixelOutputTooLarge));
    EXPECT_EQ(seq.error().text(), "终端图像输出过大；请缩小窗口或调低画质");
  }
}

TEST_F(WorkerCount, LargestOutputStaysUnderTheCap) {
  // Noise into a smaller box fits; both paths must agree byte for byte.
  const mediaFrame noise = makePicture(pattern::noise, 640, 360, 9);
  setSixelWorkersForTesting(1);
  auto one = encodeSixelView(noise, 640, 360, 1, 0, 0, false);
  setSixelWorkersForTesting(2);
  auto two = encodeSixelView(noise, 640, 360, 1, 0, 0, false);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(two.ok());
  // The cap is last tested before the two-byte terminator is appended, so a successful result may
  // exceed it by 2.
  EXPECT_LE(static_cast<int64_t>(one->size()), maxSixelBytes + 2);
  EXPECT_EQ(*one, *two);
}

TEST_F(WorkerCount, OneAndTwoWorkersGiveTheSameBytes) {
  struct {
    pattern kind;
    int fw, fh;
    int64_t w, h;
    int zoom;
    bool mono;
    sixelRegion region;  // width 0: the whole box
  } cases[] = {
      {pattern::gradient, 1280, 720, 512, 288, 1, false, {}},
      {pattern::text, 1280, 720, 1280, 720, 1, false, {}},
      {pattern::bars, 640, 360, 960, 540, 1, true, {}},
      {pattern::noise, 400, 300, 400, 300, 2, false, {}},
      {pattern::gradient, 1920, 1080, 1536, 864, 0, false, {}},
      {pattern::text, 800, 600, 800, 600, 1, false, {8, 32, 400, 200}},
  };
  for (const auto& c : cases) {
    const mediaFrame f = makePicture(c.kind, c.fw, c.fh, 3);
    // Width 0 can stand for the whole box because a real region must be at least 1 wide.
    const sixelRegion region =
        c.region.width ? c.region : sixelRegion{0, 0, static_cast<int>(c.w), static_cast<int>(c.h)};
    setSixelWorkersForTesting(1);
    auto one = encodeSixelRegion(f, c.w, c.h, c.zoom, 20000, 40000, c.mono, region);
    setSixelWorkersForTesting(2);
    // Without this the test could compare the inline path with itself. The smallest region here is
    // 200 rows high, which makes (200 + 5) / 6 = 34 bands.
    ASSERT_TRUE(sixelUsesTwoWorkers((region.height + 5) / 6));
    auto two = encodeSixelRegion(f, c.w, c.h, c.zoom, 20000, 40000, c.mono, region);
    // Which worker takes which band can differ from run to run, so a second two-worker encode must
    // still give the same bytes.
    auto again = encodeSixelRegion(f, c.w, c.h, c.zoom, 20000, 40000, c.mono, region);
    ASSERT_TRUE(one.ok()) << one.error().text();
    ASSERT_TRUE(two.ok()) << two.error().text();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*one, *two);
    EXPECT_EQ(*two, *again);
  }
}

// The band count is tested before the forced setting, so forcing two workers has no effect on a
// single band.
TEST_F(WorkerCount, OneBandNeverUsesTwoWorkers) {
  setSixelWorkersForTesting(2);
  EXPECT_FALSE(sixelUsesTwoWorkers(1));
  EXPECT_TRUE(sixelUsesTwoWorkers(2));
  setSixelWorkersForTesting(1);
  EXPECT_FALSE(sixelUsesTwoWorkers(100));
}

// --- Changed region ---

mediaFrame withPixel(mediaFrame f, int x, int y, sixelRGB c) {
  // The picture is taken by value, so the caller's copy stays as it was; loops move it in and out
  // to avoid copying every pixel each time. x and y must lie inside the picture, as nothing here
  // checks them.
  uint8_t* p = &f.pixels[(static_cast<size_t>(y) * f.width + x) * 4];
  p[0] = c.red;
  p[1] = c.green;
  p[2] = c.blue;
  return f;
}

TEST(SixelChangedRegion, IdenticalPicturesChangeNothing) {
  const mediaFrame a = makePicture(pattern::text, 640, 360);
  // "Nothing changed" is a present but empty region. It must stay distinct from nullopt, which
  // means no region can be offered.
  EXPECT_EQ(sixelChangedRegion(a, a, 640, 360, 1, 0, 0, false, 8, 16), sixelRegion{});
}

TEST(SixelChangedRegion, OnePixelGivesItsCell) {
  const mediaFrame a = solidPicture(640, 360, sixelRGB{240, 238, 232});
  const mediaFrame b = withPixel(a, 123, 45, sixelRGB{0, 0, 0});
  // The pixel is widened to its cell: 123 / 8 = 15 gives left 120, and 45 / 16 = 2 gives top 32.
  EXPECT_EQ(sixelChangedRegion(a, b, 640, 360, 1, 0, 0, false, 8, 16),
            (sixelRegion{120, 32, 8, 16}));
  // Last cell of the box is clipped to the box.
  const mediaFrame c = withPixel(a, 639, 359, sixelRGB{0, 0, 0});
  // The last cell row starts at 359 / 16 * 16 = 352 and would end at 368, so it is cut at 360 and
  // is 8 high.
  EXPECT_EQ(sixelChangedRegion(a, c, 640, 360, 1, 0, 0, false, 8, 16),
            (sixelRegion{632, 352, 8, 8}));
}

TEST(SixelChangedRegion, SameEntryIsNoChange) {
  const mediaFrame a = solidPicture(64, 64, sixelRGB{255, 0, 0});
  const mediaFrame b = withPixel(a, 10, 10, sixelRGB{254, 1, 0});
  // The bytes differ, so the row comparison does not skip this row. It is the equal palette entry
  // that makes the pixel count as unchanged.
  ASSERT_EQ(sixelColorIndex(254, 1, 0, false), sixelColorIndex(255, 0, 0, false));
  EXPECT_EQ(sixelChangedRegion(a, b, 64, 64, 1, 0, 0, false, 8, 16), sixelRegion{});
  // A change of entry counts, and gives the cell that holds it.
  const mediaFrame c = withPixel(a, 10, 10, sixelRGB{0, 128, 0});
  EXPECT_NE(sixelColorIndex(0, 128, 0, false), sixelColorIndex(255, 0, 0, false));
  EXPECT_EQ(sixelChangedRegion(a, c, 64, 64, 1, 0, 0, false, 8, 16), (sixelRegion{8, 0, 8, 16}));
}

TEST(SixelChangedRegion, NoAnswer) {
  const mediaFrame a = solidPicture(640, 360, sixelRGB{240, 238, 232});
  // More than a quarter of the pixels.
  mediaFrame many = a;
  // 100 rows are 64000 changed pixels, above the limit of 640 * 360 / 4 = 57600. The aligned box
  // would be 640 x 112, which is under a third, so the pixel count alone decides this case.
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 640; ++x) many = withPixel(std::move(many), x, y, sixelRGB{0, 0, 0});
  }
  EXPECT_EQ(sixelChangedRegion(a, many, 640, 360, 1, 0, 0, false, 8, 16), std::nullopt);
  // Two pixels whose cell-aligned box is more than a third of the box.
  const mediaFrame corners =
      withPixel(withPixel(a, 0, 0, sixelRGB{0, 0, 0}), 400, 200, sixelRGB{0, 0, 0});
  // The box grows to 408 x 208 = 84864 pixels, and three times that exceeds 230400, although just
  // two pixels changed.
  EXPECT_EQ(sixelChangedRegion(a, corners, 640, 360, 1, 0, 0, false, 8, 16), std::nullopt);
  // Exactly a third is still an answer: 640 x 120 of 640 x 360.
  const mediaFrame third =
      withPixel(withPixel(a, 0, 0, sixelRGB{0, 0, 0}), 639, 119, sixelRGB{0, 0, 0});
  // 3 * 640 * 120 equals 640 * 360 and the test is a strict "greater than". Cells are 8 high here
  // because 16-high cells would stretch the box to 128 rows and past the limit.
  EXPECT_EQ(sixelChangedRegion(a, third, 640, 360, 1, 0, 0, false, 8, 8),
            (sixelRegion{0, 0, 640, 120}));
  // Different sizes, bad arrays, bad cells.
  const mediaFrame other = solidPicture(320, 180, sixelRGB{240, 238, 232});
  EXPECT_EQ(sixelChangedRegion(a, other, 640, 360, 1, 0, 0, false, 8, 16), std::nullopt);
  mediaFrame cut = a;
  // Pixels are read through raw pointers, so a short array on either side has to be refused before
  // any row is compared.
  cut.pixels.pop_back();
  EXPECT_EQ(sixelChangedRegion(a, cut, 640, 360, 1, 0, 0, false, 8, 16), std::nullopt);
  EXPECT_EQ(sixelChangedRegion(cut, a, 640, 360, 1, 0, 0, false, 8, 16), std::nullopt);
  EXPECT_EQ(sixelChangedRegion(a, a, 640, 360, 1, 0, 0, false, 0, 16), std::nullopt);
  EXPECT_EQ(sixelChangedRegion(a, a, 0, 360, 1, 0, 0, false, 8, 16), std::nullopt);
}

TEST(SixelChangedRegion, ReducedPictureMapsToBoxPixels) {
  const mediaFrame a = solidPicture(1280, 720, sixelRGB{240, 238, 232});
  // A 4x4 black square at picture (800, 400) shows around box (400, 200).
  mediaFrame b = a;
  for (int y = 400; y < 404; ++y) {
    for (int x = 800; x < 804; ++x) b = withPixel(std::move(b), x, y, sixelRGB{0, 0, 0});
  }
  auto region = sixelChangedRegion(a, b, 640, 360, 1, 0, 0, false, 8, 16);
  ASSERT_TRUE(region.has_value());
  // The picture is halved, so the square covers box pixels 400 to 401 by 200 to 201, inside the
  // cell that starts at 400 and 200 / 16 * 16 = 192.
  EXPECT_EQ(*region, (sixelRegion{400, 192, 8, 16}));
}

// --- Oracle ---

void expectSameImage(const rgbImage& got, const rgbImage& want, const std::string& what) {
  // The decoded image may be larger than the wanted one; the comparison covers the wanted area. An
  // ASSERT here leaves this helper but not the calling test. Reporting stops after five wrong
  // pixels to keep the log readable.
  ASSERT_GE(got.width, want.width) << what;
  ASSERT_GE(got.height, want.height) << what;
  int bad = 0;
  for (int y = 0; y < want.height && bad < 5; ++y) {
    for (int x = 0; x < want.width && bad < 5; ++x) {
      const sixelRGB g = got.at(x, y), w = want.at(x, y);
      if (!(g == w)) {
        ++bad;
        ADD_FAILURE() << what << " pixel (" << x << "," << y << ") got " << int(g.red) << ","
                      << int(g.green) << "," << int(g.blue) << " want " << int(w.red) << ","
                      << int(w.green) << "," << int(w.blue);
      }
    }
  }
}

TEST(SixelOracle, DecodedPixelsMatchThePaletteMappedPicture) {
  const pattern kinds[] = {pattern::gradient, pattern::text, pattern::flat, pattern::noise};
  struct box {
    int64_t w, h;
  };
  // Reduced, one to one, enlarged, odd sizes, reduced on one axis only.
  const box boxes[] = {{40, 30}, {64, 48}, {100, 75}, {37, 23}, {53, 61}};
  struct centre {
    uint16_t x, y;
  };
  const centre centres[] = {{32768, 32768}, {0, 65535}, {60000, 9000}};
  int checked = 0;
  for (pattern kind : kinds) {
    const mediaFrame f = makePicture(kind, 64, 48, 5);
    for (const box& b : boxes) {
      for (int zoom = 0; zoom <= 4; ++zoom) {
        // The centre only matters when the view is smaller than the picture.
        const int centreCount = zoom >= 2 || (zoom == 0 && b.w < 64) ? 3 : 1;
        for (int ci = 0; ci < centreCount; ++ci) {
          for (bool mono : {false, true}) {
            if (mono && (kind == pattern::flat || zoom == 3)) continue;  // keep the table small
            const centre c = centres[ci];
            auto seq = encodeSixelView(f, b.w, b.h, zoom, c.x, c.y, mono);
            ASSERT_TRUE(seq.ok()) << seq.error().text();
            auto decoded = decodeWithOracle(*seq);
            ASSERT_TRUE(decoded.ok()) << decoded.error().text();
            const std::string what = "pattern " + std::to_string(int(kind)) + " box " +
                                     std::to_string(b.w) + "x" + std::to_string(b.h) + " zoom " +
                                     std::to_string(zoom) + " centre " + std::to_string(ci) +
                                     (mono ? " mono" : "");
            expectSameImage(*decoded,
                            expectedFixed(f, b.w, b.h, zoom, c.x, c.y, mono,
                                          sixelRegion{0, 0, int(b.w), int(b.h)}),
                            what);
            ++checked;
          }
        }
      }
    }
  }
  // Guards against a changed skip condition quietly emptying the loops. As written they reach 382
  // encodes: 61 per pattern in colour, and 46 for each of three patterns in grey.
  EXPECT_GT(checked, 150);
}

// Painting the changed region over the old image must equal painting the new picture whole. This
// holds because pixels outside the region map to the same palette entry before and after.
TEST(SixelOracle, RegionOverPreviousPaintEqualsNewWholePaint) {
  const int64_t w = 160, h = 96;
  for (bool mono : {false, true}) {
    const mediaFrame before = makePicture(pattern::text, 320, 192, 2);
    mediaFrame after = before;
    for (int y = 60; y < 75; ++y) {
      for (int x = 100; x < 140; ++x)
        after = withPixel(std::move(after), x, y, sixelRGB{200, 30, 30});
    }
    auto region = sixelChangedRegion(before, after, w, h, 1, 0, 0, mono, 8, 16);
    ASSERT_TRUE(region.has_value());
    // An empty region would mean no change was found, and encodeSixelRegion refuses a width of 0.
    ASSERT_GT(region->width, 0);

    auto oldWhole = encodeSixelView(before, w, h, 1, 0, 0, mono);
    auto newWhole = encodeSixelView(after, w, h, 1, 0, 0, mono);
    auto part = encodeSixelRegion(after, w, h, 1, 0, 0, mono, *region);
    ASSERT_TRUE(oldWhole.ok() && newWhole.ok() && part.ok());
    auto oldImage = decodeWithOracle(*oldWhole);
    auto newImage = decodeWithOracle(*newWhole);
    auto partImage = decodeWithOracle(*part);
    ASSERT_TRUE(oldImage.ok() && newImage.ok() && partImage.ok());

    rgbImage composite = *oldImage;
    for (int y = 0; y < region->height; ++y) {
      for (int x = 0; x < region->width; ++x) {
        const sixelRGB p = partImage->at(x, y);
        // The part starts at its own (0, 0), so it is shifted by the region's origin. The row step
        // is the decoded image's width, which need not equal w, at three bytes per pixel.
        uint8_t* o =
            &composite
                 .rgb[(static_cast<size_t>(region->top + y) * composite.width + region->left + x) *
                      3];
        o[0] = p.red;
        o[1] = p.green;
        o[2] = p.blue;
      }
    }
    rgbImage want = *newImage;
    want.width = static_cast<int>(w);
    want.height = static_cast<int>(h);
    expectSameImage(composite, want, mono ? "mono composite" : "colour composite");
    // And the part alone is the palette-mapped region.
    expectSameImage(*partImage, expectedFixed(after, w, h, 1, 0, 0, mono, *region), "region");
  }
}

}  // namespace
}  // namespace kestry::terminalui::sixel
