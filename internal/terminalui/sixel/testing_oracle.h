// Test-only helpers of the sixel unit: synthetic pictures, the palette-mapped
// image the encoders should produce, and an independent Sixel decoder run as
// a child process (sixel2png) whose PNG is read back with libpng.
#ifndef KESTRY_INTERNAL_TERMINALUI_SIXEL_TESTING_ORACLE_H_
#define KESTRY_INTERNAL_TERMINALUI_SIXEL_TESTING_ORACLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/terminalui/sixel/sixel.h"

namespace kestry::terminalui::sixel::testing {

// An RGB image, 3 bytes a pixel, row after row.
struct rgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  sixelRGB at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

enum class pattern { gradient, text, flat, noise, bars };

// A deterministic synthetic picture of w x h (alpha bytes vary too, so any
// code that reads alpha shows up).
mediaFrame makePicture(pattern kind, int w, int h, uint32_t seed = 1);

// A picture of one colour.
mediaFrame solidPicture(int w, int h, sixelRGB color);

// What the terminal should show for the fixed palette: every box pixel of
// `region` mapped through sampling, sixelColorIndex and the shown entry
// colour (the grey entry with `mono`).
rgbImage expectedFixed(const mediaFrame& picture, int64_t w, int64_t h, int zoom, uint16_t cx,
                       uint16_t cy, bool mono, const sixelRegion& region);

// Runs the decoder on `sequence`. The decoded image may be larger than the
// raster size; callers compare the part they expect.
base::Result<rgbImage> decodeWithOracle(std::string_view sequence);

}  // namespace kestry::terminalui::sixel::testing

#endif  // KESTRY_INTERNAL_TERMINALUI_SIXEL_TESTING_ORACLE_H_
