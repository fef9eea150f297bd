// Private to the sixel unit: the lookup tables and the inner sampling step,
// shared by the encoders' hot loops.
#ifndef KESTRY_INTERNAL_TERMINALUI_SIXEL_TABLES_H_
#define KESTRY_INTERNAL_TERMINALUI_SIXEL_TABLES_H_

#include <array>
#include <cstdint>

#include "internal/terminalui/sixel/sixel.h"

namespace kestry::terminalui::sixel::internal {

inline constexpr int colorTableSize = 64 * 64 * 64;

// Nearest cube level of each channel value; computed at compile time.
extern const std::array<uint8_t, 256> channelTable;

// The exact colour rule (sixelColorIndexExact).
int exactColorIndex(int r, int g, int b);

// Filled once by prepareSixelTables, read-only afterwards.
extern std::array<uint16_t, colorTableSize> colorTable;

// Computes the colour table into `out` (the start-up work of
// prepareSixelTables; exposed so its cost can be measured).
void buildColorTable(std::array<uint16_t, colorTableSize>& out);

// sixelColorIndex without the table check; prepareSixelTables must have run.
int colorIndexPrepared(uint8_t red, uint8_t green, uint8_t blue, bool mono);

// sixelSampleRGB over a raw RGBA array of `stride` bytes a row.
inline sixelRGB sampleAt(const uint8_t* px, int64_t stride, const sixelAxis& x,
                         const sixelAxis& y) {
  const uint8_t* p00 = px + y.first * stride + x.first * 4;
  if (x.blend == 0 && y.blend == 0) return {p00[0], p00[1], p00[2]};
  const uint8_t* p10 = px + y.first * stride + x.second * 4;
  const uint8_t* p01 = px + y.second * stride + x.first * 4;
  const uint8_t* p11 = px + y.second * stride + x.second * 4;
  const int xb = x.blend;
  const int yb = y.blend;
  int value[3];
  for (int c = 0; c < 3; ++c) {
    const int top = (p00[c] * (256 - xb) + p10[c] * xb + 128) >> 8;
    const int bottom = (p01[c] * (256 - xb) + p11[c] * xb + 128) >> 8;
    value[c] = (top * (256 - yb) + bottom * yb + 128) >> 8;
  }
  if (x.sharpen || y.sharpen) {
    const uint8_t* nearest =
        px + (yb >= 128 ? y.second : y.first) * stride + (xb >= 128 ? x.second : x.first) * 4;
    for (int c = 0; c < 3; ++c) value[c] = (3 * value[c] + nearest[c] + 2) >> 2;
  }
  return {static_cast<uint8_t>(value[0]), static_cast<uint8_t>(value[1]),
          static_cast<uint8_t>(value[2])};
}

}  // namespace kestry::terminalui::sixel::internal

#endif  // KESTRY_INTERNAL_TERMINALUI_SIXEL_TABLES_H_
