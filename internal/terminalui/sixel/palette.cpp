// Fixed palette, the view and the resampling.
//
// This file is built with -ffp-contract=off: the one floating-point formula
// (the reduced axis position) must round the same way on every machine, so no
// multiply-add may be fused.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "internal/terminalui/sixel/sixel.h"
#include "internal/terminalui/sixel/tables.h"

namespace kestry::terminalui::sixel {

namespace {

// Guards the single build of internal::colorTable. Lookups after it read the table without a lock,
// so nothing may write to the table once this flag is set.
std::once_flag tablesOnce;

}  // namespace

void prepareSixelTables() {
  std::call_once(tablesOnce, [] { internal::buildColorTable(internal::colorTable); });
}

uint8_t sixelChannelIndex(uint8_t v) { return internal::channelTable[v]; }

int sixelColorIndexExact(uint8_t red, uint8_t green, uint8_t blue) {
  return internal::exactColorIndex(red, green, blue);
}

int internal::colorIndexPrepared(uint8_t red, uint8_t green, uint8_t blue, bool mono) {
  if (mono) {
    // The weights sum to 10, so gray stays within 0 to 255.
    const int gray = (3 * red + 6 * green + blue) / 10;
    // Adding 127 before dividing by 255 rounds to the nearest percentage.
    return std::min((gray * 100 + 127) / 255, 100);
  }
  // The top six bits of each channel form an 18-bit index, red highest, so the 64 colours of a
  // 4x4x4 block share one entry.
  const uint16_t entry = colorTable[((red >> 2) << 12) | ((green >> 2) << 6) | (blue >> 2)];
  // The marker, 256, lies just past the last palette index, so it cannot be mistaken for a colour.
  // Such a block needs the full 8-bit values to decide.
  if (entry == sixelAmbiguousColor) return internal::exactColorIndex(red, green, blue);
  return entry;
}

int sixelColorIndex(uint8_t red, uint8_t green, uint8_t blue, bool mono) {
  prepareSixelTables();
  return internal::colorIndexPrepared(red, green, blue, mono);
}

uint16_t sixelColorTableEntry(uint8_t red, uint8_t green, uint8_t blue) {
  prepareSixelTables();
  return internal::colorTable[((red >> 2) << 12) | ((green >> 2) << 6) | (blue >> 2)];
}

uint8_t sixelPercentByte(int percent) { return static_cast<uint8_t>((percent * 255 + 50) / 100); }

std::array<int, 3> sixelPalettePercents(int index, bool mono) {
  if (mono) return {index, index, index};
  if (index >= sixelCubeSize) {
    // Forty greys have 39 steps between them, so index 255 reaches exactly 100. Index 236 gives
    // 20*100/39 = 51.
    const int v = (index - sixelCubeSize) * 100 / 39;
    return {v, v, v};
  }
  auto level = [](int l) { return sixelChannelLevels[l] * 100 / 255; };
  // The index is read as three base-6 digits, red first: 43 = 1*36 + 1*6 + 1.
  return {level(index / 36), level((index / 6) % 6), level(index % 6)};
}

sixelRGB fixedSixelPaletteRGB(int index) {
  const std::array<int, 3> p = sixelPalettePercents(index, false);
  return {sixelPercentByte(p[0]), sixelPercentByte(p[1]), sixelPercentByte(p[2])};
}

sixelView sixelViewDimensions(const mediaFrame& picture, int64_t w, int64_t h, int zoom) {
  const int64_t fw = picture.width;
  const int64_t fh = picture.height;
  sixelView view;
  // With a zoom set, the box size plays no part; the result depends only on the picture and the
  // divisor.
  if (zoom != 0) {
    const int64_t z = std::clamp(zoom, 1, 4);
    view.width = std::max<int64_t>(fw / z, 1);
    view.height = std::max<int64_t>(fh / z, 1);
  } else {
    view.width = std::min(w, fw);
    view.height = std::min(h, fh);
  }
  return view;
}

sixelView sixelViewRect(const mediaFrame& picture, int64_t w, int64_t h, int zoom, uint16_t cx,
                        uint16_t cy) {
  sixelView view = sixelViewDimensions(picture, w, h, zoom);
  auto corner = [](int64_t full, int64_t span, int64_t centre) {
    int64_t c = full * centre / 65535 - span / 2;
    // The upper bound is applied before the lower one, so the corner cannot end up negative.
    c = std::min(c, full - span);
    return std::max<int64_t>(c, 0);
  };
  view.left = corner(picture.width, view.width, cx);
  view.top = corner(picture.height, view.height, cy);
  return view;
}

sixelAxis sixelSampleAxis(int64_t start, int64_t span, int64_t output, int64_t index) {
  sixelAxis axis;
  if (output >= span) {
    // Without reduction the nearest lower pixel is taken as it is; blend and sharpen keep their
    // zero defaults.
    axis.first = axis.second = start + span * index / output;
    return axis;
  }
  // Evaluated step by step in this order; each step rounds to double.
  double position = static_cast<double>(index) + 0.5;
  // Multiplying before dividing keeps this step exact for small sizes: 5.5*15 = 82.5, then 82.5/11
  // = 7.5. A precomputed 15/11 has no exact double.
  position = position * static_cast<double>(span);
  position = position / static_cast<double>(output);
  position = position + static_cast<double>(start);
  position = position - 0.5;
  const double f = std::floor(position);
  // std::round takes halves away from zero.
  int blend = static_cast<int>(std::round((position - f) * 256.0));
  const int64_t fi = static_cast<int64_t>(f);
  const int64_t last = start + span - 1;
  axis.first = std::max(start, std::min(fi, last));
  axis.second = std::max(start, std::min(fi + 1, last));
  if (axis.first == axis.second) blend = 0;
  axis.blend = blend;
  // Integer arithmetic sets the limit: output 1535 allows a span of 1918.
  axis.sharpen = span <= output * 5 / 4;
  return axis;
}

sixelRGB sixelSampleRGB(const mediaFrame& picture, const sixelAxis& x, const sixelAxis& y) {
  return internal::sampleAt(picture.pixels.data(), static_cast<int64_t>(picture.width) * 4, x, y);
}

}  // namespace kestry::terminalui::sixel
