// The adaptive palette: 101 greys plus up to 155 accent colours taken from
// the picture's colourful pixels, used only when it beats the fixed palette.
#include <algorithm>
#include <numeric>

#include "internal/terminalui/sixel/band.h"
#include "internal/terminalui/sixel/sixel.h"
#include "internal/terminalui/sixel/tables.h"

namespace kestry::terminalui::sixel {

namespace {

// One slot for each 15-bit key that binKey can return, 0 to 32767, so bins and entryOf can be
// indexed by a key without a range check.
constexpr int binCount = 32768;

struct adaptiveColorBin {
  uint32_t count = 0;
  uint64_t redSum = 0;
  uint64_t greenSum = 0;
  uint64_t blueSum = 0;
};

// Keeps the top five bits of each channel, so colours within the same 8-wide steps share a bin.
// For (200, 100, 50) the steps are 25, 12 and 6, giving 25600 + 384 + 6 = 25990.
int binKey(const sixelRGB& s) {
  return ((s.red >> 3) << 10) | ((s.green >> 3) << 5) | (s.blue >> 3);
}

// The percentage sent for a channel of an adaptive entry, rounded.
int roundedPercent(int c) { return (c * 100 + 127) / 255; }

// What the terminal shows for a channel of an adaptive entry.
int shownChannel(int c) { return (roundedPercent(c) * 255 + 50) / 100; }

uint64_t squaredError(const sixelRGB& a, const sixelRGB& b) {
  const int64_t dr = int64_t{a.red} - b.red;
  const int64_t dg = int64_t{a.green} - b.green;
  const int64_t db = int64_t{a.blue} - b.blue;
  return static_cast<uint64_t>(dr * dr + dg * dg + db * db);
}

}  // namespace

// Splits a colour into a neutral flag, set while the channels differ by at most 8, and a grey
// index from 0 to 100. The weighted brightness is rounded to a byte first and then to a
// percentage: 128 on all channels gives 1285 / 10 = 128, then 12927 / 255 = 50. The index is
// filled in for accent colours too, but adaptiveSixelPixels reads it only when neutral is set.
adaptiveGray adaptiveGrayIndex(uint8_t red, uint8_t green, uint8_t blue) {
  const int chroma = std::max({red, green, blue}) - std::min({red, green, blue});
  adaptiveGray g;
  g.neutral = chroma <= 8;
  g.index = ((3 * red + 6 * green + blue + 5) / 10 * 100 + 127) / 255;
  return g;
}

// Turns a percentage back into a byte: 50 gives 12800 / 100 = 128. The byte is close enough to the
// exact value that roundedPercent returns the same index, so grey entry i is sent as i percent.
sixelRGB adaptiveSixelPaletteRGB(int index) {
  const uint8_t v = static_cast<uint8_t>((index * 255 + 50) / 100);
  return {v, v, v};
}

// Does not check the sizes itself; encodeAdaptiveSixelView calls validSizes first. An empty result
// means that the accents were too scattered or that the fixed palette is at least as close.
std::optional<adaptiveSixelImage> adaptiveSixelPixels(const mediaFrame& picture, int64_t w,
                                                      int64_t h, int zoom, uint16_t cx,
                                                      uint16_t cy) {
  // Must run before the error pass, whose colour cache reads the prepared tables.
  prepareSixelTables();
  const sixelView view = sixelViewRect(picture, w, h, zoom, cx, cy);
  std::vector<sixelAxis> columns(static_cast<size_t>(w));
  // The column axes are the same for every row, so they are computed once.
  for (int64_t x = 0; x < w; ++x) columns[x] = sixelSampleAxis(view.left, view.width, w, x);

  // 1-2: sample the box and fill the bins with its accent pixels.
  const uint8_t* px = picture.pixels.data();
  const int64_t stride = static_cast<int64_t>(picture.width) * 4;
  std::vector<sixelRGB> samples(static_cast<size_t>(w * h));
  std::vector<adaptiveColorBin> bins(binCount);
  uint64_t accentPixels = 0;
  for (int64_t y = 0; y < h; ++y) {
    const sixelAxis ys = sixelSampleAxis(view.top, view.height, h, y);
    sixelRGB* row = samples.data() + y * w;
    for (int64_t x = 0; x < w; ++x) {
      const sixelRGB s = internal::sampleAt(px, stride, columns[x], ys);
      row[x] = s;
      // Neutral samples take a grey entry directly in the last pass, so they neither fill a bin
      // nor count towards the 85 percent rule.
      if (adaptiveGrayIndex(s.red, s.green, s.blue).neutral) continue;
      adaptiveColorBin& bin = bins[binKey(s)];
      ++bin.count;
      bin.redSum += s.red;
      bin.greenSum += s.green;
      bin.blueSum += s.blue;
      ++accentPixels;
    }
  }

  // 3-4: the active bins, cut to the 155 largest when there are more.
  std::vector<int> kept;
  for (int key = 0; key < binCount; ++key) {
    if (bins[key].count != 0) kept.push_back(key);
  }
  // 155 accents after 101 greys make 256 entries, the most that the uint8_t indexes of the result
  // can address.
  if (kept.size() > static_cast<size_t>(adaptiveAccentColors)) {
    // Falling back to the key makes this a total order, so equal counts at the cut are decided the
    // same way on every run.
    std::sort(kept.begin(), kept.end(), [&](int a, int b) {
      if (bins[a].count != bins[b].count) return bins[a].count > bins[b].count;
      return a < b;
    });
    kept.resize(adaptiveAccentColors);
    uint64_t held = 0;
    for (int key : kept) held += bins[key].count;
    // Gives up when the kept bins hold less than 85 percent of the accent pixels. Multiplying both
    // sides avoids rounding, and exactly 85 percent passes.
    if (held * 100 < accentPixels * 85) return std::nullopt;
    // Back to key order, which the palette follows whether or not bins were cut.
    std::sort(kept.begin(), kept.end());
  }

  // 5: greys, then the kept bins' rounded means in key order.
  adaptiveSixelImage image;
  image.palette.reserve(adaptiveGrayColors + kept.size());
  for (int i = 0; i < adaptiveGrayColors; ++i) image.palette.push_back(adaptiveSixelPaletteRGB(i));
  // -1 marks a bin without an entry; int16_t leaves room for that besides 0 to 255.
  std::vector<int16_t> entryOf(binCount, -1);
  for (int key : kept) {
    const adaptiveColorBin& bin = bins[key];
    // Never zero, because only occupied bins are kept. Adding n / 2 rounds the mean: a sum of 301
    // over 2 pixels gives 302 / 2 = 151.
    const uint64_t n = bin.count;
    entryOf[key] = static_cast<int16_t>(image.palette.size());
    image.palette.push_back({static_cast<uint8_t>((bin.redSum + n / 2) / n),
                             static_cast<uint8_t>((bin.greenSum + n / 2) / n),
                             static_cast<uint8_t>((bin.blueSum + n / 2) / n)});
  }

  // 6: every other occupied bin goes to the entry nearest its truncated mean.
  for (int key = 0; key < binCount; ++key) {
    // Only bins dropped by the cut get past this test. Greys are candidates as well as accents.
    const adaptiveColorBin& bin = bins[key];
    if (bin.count == 0 || entryOf[key] >= 0) continue;
    const int64_t r = static_cast<int64_t>(bin.redSum / bin.count);
    const int64_t g = static_cast<int64_t>(bin.greenSum / bin.count);
    const int64_t b = static_cast<int64_t>(bin.blueSum / bin.count);
    int best = 0;
    int64_t bestDistance = -1;
    for (size_t i = 0; i < image.palette.size(); ++i) {
      const sixelRGB& e = image.palette[i];
      const int64_t dr = r - e.red, dg = g - e.green, db = b - e.blue;
      // Green weighs most and blue least: a difference of 10 in green costs as much as one of 20
      // in blue, 400.
      const int64_t d = 2 * dr * dr + 4 * dg * dg + db * db;
      // Strictly smaller only: a tie keeps the lower index.
      if (bestDistance < 0 || d < bestDistance) {
        bestDistance = d;
        best = static_cast<int>(i);
      }
    }
    entryOf[key] = static_cast<int16_t>(best);
  }

  // 7-8: the indexed box and both errors.
  std::vector<sixelRGB> shown(image.palette.size());
  // Errors are measured against what arrives after the trip through whole percentages, not against
  // the stored entry. A channel of 4 is sent as 2 percent and shown as 5.
  for (size_t i = 0; i < shown.size(); ++i) {
    const sixelRGB& e = image.palette[i];
    shown[i] = {static_cast<uint8_t>(shownChannel(e.red)),
                static_cast<uint8_t>(shownChannel(e.green)),
                static_cast<uint8_t>(shownChannel(e.blue))};
  }
  std::array<sixelRGB, 256> fixedShown;
  for (int i = 0; i < 256; ++i) fixedShown[i] = fixedSixelPaletteRGB(i);
  internal::colorCache cache;
  image.indexed.resize(samples.size());
  uint64_t adaptiveError = 0;
  uint64_t fixedError = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const sixelRGB& s = samples[i];
    const adaptiveGray gray = adaptiveGrayIndex(s.red, s.green, s.blue);
    // Uses the same neutral test as the sampling pass, so an accent sample always finds its bin
    // occupied and its entry set.
    const int entry = gray.neutral ? gray.index : entryOf[binKey(s)];
    image.indexed[i] = static_cast<uint8_t>(entry);
    adaptiveError += squaredError(s, shown[entry]);
    fixedError += squaredError(s, fixedShown[cache.colorIndex(s.red, s.green, s.blue, false)]);
  }

  // 9: only a strict improvement counts.
  if (adaptiveError >= fixedError) return std::nullopt;
  return image;
}

// Has three outcomes: an error, a success holding the text, and a success holding nothing when the
// adaptive palette is not worth using.
base::Result<std::optional<std::string>> encodeAdaptiveSixelView(const mediaFrame& picture,
                                                                 int64_t w, int64_t h, int zoom,
                                                                 uint16_t cx, uint16_t cy) {
  if (!internal::validSizes(picture, w, h)) return ErrSixelSizeInvalid;
  std::optional<adaptiveSixelImage> image = adaptiveSixelPixels(picture, w, h, zoom, cx, cy);
  if (!image) return std::optional<std::string>();

  std::string out;
  out.reserve(static_cast<size_t>(w * h / 8));
  internal::writeIntroducer(out, w, h);
  // Defines every entry before the first band, including entries that no pixel uses.
  for (size_t i = 0; i < image->palette.size(); ++i) {
    const sixelRGB& e = image->palette[i];
    internal::writePaletteEntry(out, static_cast<int>(i), roundedPercent(e.red),
                                roundedPercent(e.green), roundedPercent(e.blue));
  }
  internal::sixelBandScratch scratch(w);
  for (int64_t top = 0; top < h; top += 6) {
    // The line break goes between bands only, so none follows the last one.
    if (top > 0) out += '-';
    out += scratch.encodeIndexedBand(image->indexed, w, h, top);
    // Checked after each band, so an oversized picture stops at most one band past the cap.
    if (static_cast<int64_t>(out.size()) > maxSixelBytes) return ErrSixelOutputTooLarge;
  }
  internal::writeTerminator(out);
  return std::optional<std::string>(std::move(out));
}

}  // namespace kestry::terminalui::sixel
