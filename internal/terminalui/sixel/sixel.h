// DEC Sixel encoding of decoded remote pictures.
//
// A picture (`mediaFrame`, RGBA) is resampled into a box of terminal pixels
// and written as one complete Sixel sequence, either with the fixed 256-colour
// palette (a 6x6x6 cube plus 40 greys, or 101 greys in grey-scale mode) or
// with a palette built for the picture at hand. The unit knows nothing of
// terminals or sessions: it turns bytes into bytes.
//
//   auto seq = sixel::encodeSixelView(frame, 1536, 864, /*zoom=*/1,
//                                     32768, 32768, /*mono=*/false);
//   if (!seq.ok()) status = seq.error().text();
//
// Every function here is safe to call from any thread. The colour table
// (512 KiB, about 45 ms to build in a release build) is built once, on first
// use or by an early `prepareSixelTables`, and is read-only afterwards.
#ifndef KESTRY_INTERNAL_TERMINALUI_SIXEL_SIXEL_H_
#define KESTRY_INTERNAL_TERMINALUI_SIXEL_SIXEL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::terminalui::sixel {

// Box, picture and region sizes that do not fit the limits below, or a pixel
// array whose length is not width x height x 4.
inline const base::Error ErrSixelSizeInvalid = base::Error::New("终端图像尺寸无效");
// The encoded picture would exceed maxSixelBytes.
inline const base::Error ErrSixelOutputTooLarge =
    base::Error::New("终端图像输出过大；请缩小窗口或调低画质");

// Fixed palette.
inline constexpr std::array<uint8_t, 6> sixelChannelLevels = {0, 32, 64, 112, 176, 255};
inline constexpr int sixelCubeSize = 216;
inline constexpr int sixelGrayLevels = 40;
inline constexpr int sixelPaletteSize = 256;
inline constexpr int sixelMonoLevels = 101;
// Marker in the colour table: the block straddles a decision boundary.
inline constexpr uint16_t sixelAmbiguousColor = 256;

// Limits.
inline constexpr int64_t maxSixelBoxWidth = 2560;
inline constexpr int64_t maxSixelBoxHeight = 1440;
inline constexpr int64_t maxSixelPicturePixels = 8294400;  // 3840 x 2160
// Largest encoded picture, not counting the two-byte terminator.
inline constexpr int64_t maxSixelBytes = 4194304;

// Adaptive palette.
inline constexpr int adaptiveGrayColors = 101;
inline constexpr int adaptiveAccentColors = 155;

// One decoded picture: RGBA, 4 bytes a pixel, row after row, no padding.
// Alpha is ignored. The encoders check that `pixels` holds exactly
// width x height x 4 bytes before reading it.
struct mediaFrame {
  uint32_t sequence = 0;
  uint8_t codec = 0;
  int width = 0;
  int height = 0;
  base::Bytes pixels;
};

struct sixelRGB {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  friend bool operator==(const sixelRGB&, const sixelRGB&) = default;
};

// Where one output coordinate samples its source axis.
struct sixelAxis {
  int64_t first = 0;     // source coordinate of the first neighbour
  int64_t second = 0;    // of the second; equals first when nothing is blended
  int blend = 0;         // weight of second in 256ths; 0 when first == second
  bool sharpen = false;  // the axis is reduced by a factor of at most 1.25
  friend bool operator==(const sixelAxis&, const sixelAxis&) = default;
};

// A rectangle of box pixels, origin at the box's top-left corner.
struct sixelRegion {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const sixelRegion&, const sixelRegion&) = default;
};

// The part of the picture that is shown, in picture pixels.
struct sixelView {
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const sixelView&, const sixelView&) = default;
};

// Builds the colour table if that has not happened yet. Every function that
// needs it calls this; calling it early (for example from a start-up thread)
// only moves the one-off cost. Concurrent callers wait for the one build.
void prepareSixelTables();

// sixelChannelTable[v]: index (0 to 5) of the level nearest to v, ties to the
// lower level.
uint8_t sixelChannelIndex(uint8_t v);

// Palette index of a colour: 0 to 255, or 0 to 100 with `mono`.
int sixelColorIndex(uint8_t red, uint8_t green, uint8_t blue, bool mono);

// The exact colour rule (cube against grey by weighted distance, with the
// chroma penalty; ties go to the grey). sixelColorIndex gives the same answer
// through the table.
int sixelColorIndexExact(uint8_t red, uint8_t green, uint8_t blue);

// The raw colour-table entry of the 4x4x4 block holding (red, green, blue):
// the block's index, or sixelAmbiguousColor.
uint16_t sixelColorTableEntry(uint8_t red, uint8_t green, uint8_t blue);

// (percent x 255 + 50) / 100: the byte a terminal shows for a percentage.
uint8_t sixelPercentByte(int percent);

// The whole percentages (red, green, blue) that define entry `index` of the
// colour palette (0 to 255), or of the grey-scale palette (0 to 100) with
// `mono`.
std::array<int, 3> sixelPalettePercents(int index, bool mono);

// The colour the terminal shows for entry `index` (0 to 255) of the colour
// palette, after the percentage round trip.
sixelRGB fixedSixelPaletteRGB(int index);

// Size of the shown part of a picture for a box of w x h and a zoom (0 is the
// pixel view; others are clamped to 1 to 4).
sixelView sixelViewDimensions(const mediaFrame& picture, int64_t w, int64_t h, int zoom);

// The view with its top-left corner placed around the centre (cx, cy), given
// as 16-bit fractions of the picture, and kept inside the picture.
sixelView sixelViewRect(const mediaFrame& picture, int64_t w, int64_t h, int zoom, uint16_t cx,
                        uint16_t cy);

// Where output coordinate `index` of an axis of `output` pixels samples a
// source stretch of `span` pixels beginning at `start`. output and span must
// be positive.
sixelAxis sixelSampleAxis(int64_t start, int64_t span, int64_t output, int64_t index);

// The sampled colour at (x, y): bilinear with optional sharpening, or the
// pixel itself when neither axis blends. The axes must lie inside the picture
// and its pixel array must be complete.
sixelRGB sixelSampleRGB(const mediaFrame& picture, const sixelAxis& x, const sixelAxis& y);

// The complete Sixel sequence for `region` of a box of w x h showing the
// picture at `zoom` around the centre (cx, cy), with the colour palette or,
// with `mono`, the grey-scale one. ErrSixelSizeInvalid for sizes outside the
// limits or a region outside the box; ErrSixelOutputTooLarge above
// maxSixelBytes.
base::Result<std::string> encodeSixelRegion(const mediaFrame& picture, int64_t w, int64_t h,
                                            int zoom, uint16_t cx, uint16_t cy, bool mono,
                                            const sixelRegion& region);

// encodeSixelRegion over the whole box.
base::Result<std::string> encodeSixelView(const mediaFrame& picture, int64_t w, int64_t h, int zoom,
                                          uint16_t cx, uint16_t cy, bool mono);

// The cell-aligned part of the box that must be repainted to go from
// `previous` to `current` (same view). nullopt is "no answer": paint the whole
// box. A region of width 0 means nothing visible changed.
std::optional<sixelRegion> sixelChangedRegion(const mediaFrame& previous, const mediaFrame& current,
                                              int64_t w, int64_t h, int zoom, uint16_t cx,
                                              uint16_t cy, bool mono, int64_t cellWidth,
                                              int64_t cellHeight);

// Grey index (0 to 100) of a neutral pixel and whether the pixel is neutral
// (chroma at most 8).
struct adaptiveGray {
  int index = 0;
  bool neutral = false;
};
adaptiveGray adaptiveGrayIndex(uint8_t red, uint8_t green, uint8_t blue);

// The RGB bytes of adaptive grey entry `index` (0 to 100).
sixelRGB adaptiveSixelPaletteRGB(int index);

// A palette built for one picture and the picture as palette indexes.
struct adaptiveSixelImage {
  std::vector<sixelRGB> palette;  // 101 greys, then up to 155 accents by key
  std::vector<uint8_t> indexed;   // one entry a box pixel, row after row
};

// The adaptive palette and indexed box, or nullopt when the picture is too
// colourful for 155 accents or the fixed palette shows it at least as well.
// The caller has checked the sizes (as encodeAdaptiveSixelView does).
std::optional<adaptiveSixelImage> adaptiveSixelPixels(const mediaFrame& picture, int64_t w,
                                                      int64_t h, int zoom, uint16_t cx,
                                                      uint16_t cy);

// The whole box with the adaptive palette. A value holding nullopt means "use
// the fixed palette" (encodeSixelView); errors as for encodeSixelRegion.
base::Result<std::optional<std::string>> encodeAdaptiveSixelView(const mediaFrame& picture,
                                                                 int64_t w, int64_t h, int zoom,
                                                                 uint16_t cx, uint16_t cy);

// Test hook: 1 or 2 forces that many band workers (two still need at least two
// bands); 0 restores the choice by processor count.
void setSixelWorkersForTesting(int workers);

// Whether a call with `bands` bands would use two workers now.
bool sixelUsesTwoWorkers(int64_t bands);

}  // namespace kestry::terminalui::sixel

#endif  // KESTRY_INTERNAL_TERMINALUI_SIXEL_SIXEL_H_
