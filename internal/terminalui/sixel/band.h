// Private to the sixel unit: the working memory of one band encoder and the
// band encoders of the fixed and the adaptive palette.
#ifndef KESTRY_INTERNAL_TERMINALUI_SIXEL_BAND_H_
#define KESTRY_INTERNAL_TERMINALUI_SIXEL_BAND_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/terminalui/sixel/sixel.h"
#include "internal/terminalui/sixel/tables.h"

namespace kestry::terminalui::sixel::internal {

// What every band of one fixed-palette encode shares; read-only while the
// bands are encoded.
struct bandJob {
  const mediaFrame* picture = nullptr;
  sixelRegion region;
  std::vector<sixelAxis> columns;  // one per region column
  std::vector<sixelAxis> rows;     // one per box row
  bool filtered = false;           // the picture is reduced on at least one axis
  bool mono = false;
  // Nothing is reduced and the columns are consecutive source columns.
  bool oneToOne = false;
};

// True when the box, the picture and its pixel array are within the limits.
bool validSizes(const mediaFrame& picture, int64_t w, int64_t h);

// Appends the introducer and the raster attributes for an image of w x h.
void writeIntroducer(std::string& out, int64_t w, int64_t h);

// Appends one palette definition "#i;2;r;g;b" (percentages).
void writePaletteEntry(std::string& out, int index, int red, int green, int blue);

// Appends the string terminator.
void writeTerminator(std::string& out);

// A direct-mapped cache of colour indexes in front of the colour table.
class colorCache {
 public:
  colorCache() : keys_(4096, 0), values_(4096, 0) {}

  // sixelColorIndex through the cache; prepareSixelTables must have run.
  int colorIndex(uint8_t red, uint8_t green, uint8_t blue, bool mono) {
    // Bit 24 is always set, so an empty slot (key 0) never matches.
    uint32_t key = (uint32_t{red} << 16) | (uint32_t{green} << 8) | blue | (1u << 24);
    if (mono) key |= 1u << 25;
    const uint32_t slot = (key ^ (key >> 12)) & 4095;
    if (keys_[slot] == key) return values_[slot];
    const int index = colorIndexPrepared(red, green, blue, mono);
    keys_[slot] = key;
    values_[slot] = static_cast<uint8_t>(index);
    return index;
  }

 private:
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> values_;
};

// One band encoder's memory, reused from band to band; one per worker.
class sixelBandScratch {
 public:
  // 256 mask rows of `width` columns, all zero; an empty colour cache.
  explicit sixelBandScratch(int64_t width);

  // The text of the band of up to six rows starting at region row `bandTop`.
  // The view stays valid until the next call on this scratch.
  std::string_view encodeBand(const bandJob& job, int64_t bandTop);

  // The same text for the band at `top` of an indexed box of w x h.
  std::string_view encodeIndexedBand(const std::vector<uint8_t>& indexed, int64_t w, int64_t h,
                                     int64_t top);

  // Palette index of a colour through this scratch's cache.
  int colorIndex(uint8_t red, uint8_t green, uint8_t blue, bool mono) {
    return cache_.colorIndex(red, green, blue, mono);
  }

 private:
  void startBand();
  // Marks columns [x0, x1) of entry c with `bit`.
  void mark(int c, int64_t x0, int64_t x1, uint8_t bit);
  // Writes the masks as band text into out_ and clears them.
  std::string_view emit();

  int64_t width_;
  std::vector<uint8_t> masks_;  // 256 rows of width_ bytes
  std::array<int64_t, 256> first_;
  std::array<int64_t, 256> last_;
  std::vector<char> out_;
  colorCache cache_;
};

}  // namespace kestry::terminalui::sixel::internal

#endif  // KESTRY_INTERNAL_TERMINALUI_SIXEL_BAND_H_
