// The colour rule and the colour table.
//
// Built with optimisation in every build type: the table build evaluates
// the rule 16.7 million times, which an unoptimised sanitizer build would
// turn into seconds of start-up for every test process.
#include <algorithm>

#include "internal/terminalui/sixel/sixel.h"
#include "internal/terminalui/sixel/tables.h"

namespace kestry::terminalui::sixel::internal {

namespace {

constexpr std::array<uint8_t, 256> makeChannelTable() {
  std::array<uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    int best = 0;
    for (int l = 1; l < 6; ++l) {
      const int d = v - sixelChannelLevels[l];
      const int bestD = v - sixelChannelLevels[best];
      // Strictly closer only: a tie keeps the lower level.
      if ((d < 0 ? -d : d) < (bestD < 0 ? -bestD : bestD)) best = l;
    }
    table[v] = static_cast<uint8_t>(best);
  }
  return table;
}

// Grey entry of a grey value, and the byte level of each grey entry.
constexpr std::array<uint8_t, 256> makeGrayIndexTable() {
  std::array<uint8_t, 256> table{};
  for (int gray = 0; gray < 256; ++gray) {
    const int i = (gray * 39 + 127) / 255;
    table[gray] = static_cast<uint8_t>(i < 39 ? i : 39);
  }
  return table;
}
constexpr std::array<uint8_t, 40> makeGrayLevelTable() {
  std::array<uint8_t, 40> table{};
  for (int i = 0; i < 40; ++i) table[i] = static_cast<uint8_t>((i * 255 + 19) / 39);
  return table;
}
constexpr std::array<uint8_t, 256> grayIndexTable = makeGrayIndexTable();
constexpr std::array<uint8_t, 40> grayLevelTable = makeGrayLevelTable();

}  // namespace

const std::array<uint8_t, 256> channelTable = makeChannelTable();

int exactColorIndex(int r, int g, int b) {
  const int ri = channelTable[r];
  const int gi = channelTable[g];
  const int bi = channelTable[b];
  const int dr = r - sixelChannelLevels[ri];
  const int dg = g - sixelChannelLevels[gi];
  const int db = b - sixelChannelLevels[bi];
  const int cubeError = 2 * dr * dr + 4 * dg * dg + db * db;

  const int gray = (3 * r + 6 * g + b) / 10;
  const int grayIndex = std::min((gray * 39 + 127) / 255, 39);
  const int grayLevel = (grayIndex * 255 + 19) / 39;
  const int chroma = std::max({r, g, b}) - std::min({r, g, b});
  const int er = r - grayLevel;
  const int eg = g - grayLevel;
  const int eb = b - grayLevel;
  const int grayError = 2 * er * er + 4 * eg * eg + eb * eb + 20 * std::max(chroma - 12, 0);

  if (cubeError < grayError) return 36 * ri + 6 * gi + bi;
  return sixelCubeSize + grayIndex;
}

std::array<uint16_t, colorTableSize> colorTable;

void buildColorTable(std::array<uint16_t, colorTableSize>& out) {
  // The exact rule, evaluated for the 64 colours of each block with the red
  // and green parts of both distances worked out once per (red, green) pair.
  for (int R = 0; R < 64; ++R) {
    for (int G = 0; G < 64; ++G) {
      for (int B = 0; B < 64; ++B) {
        const int b0 = B * 4;
        int index = -1;
        bool uniform = true;
        for (int i = 0; i < 4 && uniform; ++i) {
          const int r = R * 4 + i;
          const int ri = channelTable[r];
          const int dr = r - sixelChannelLevels[ri];
          for (int j = 0; j < 4 && uniform; ++j) {
            const int g = G * 4 + j;
            const int gi = channelTable[g];
            const int dg = g - sixelChannelLevels[gi];
            const int cubeRG = 2 * dr * dr + 4 * dg * dg;
            const int cubeBase = 36 * ri + 6 * gi;
            const int hi = std::max(r, g), lo = std::min(r, g);
            for (int k = 0; k < 4; ++k) {
              const int b = b0 + k;
              const int bi = channelTable[b];
              const int db = b - sixelChannelLevels[bi];
              const int cubeError = cubeRG + db * db;
              const int gray = (3 * r + 6 * g + b) / 10;
              const int grayIndex = grayIndexTable[gray];
              const int grayLevel = grayLevelTable[grayIndex];
              const int chroma = std::max(hi, b) - std::min(lo, b);
              const int er = r - grayLevel, eg = g - grayLevel, eb = b - grayLevel;
              const int grayError =
                  2 * er * er + 4 * eg * eg + eb * eb + 20 * std::max(chroma - 12, 0);
              const int got = cubeError < grayError ? cubeBase + bi : sixelCubeSize + grayIndex;
              if (index < 0) index = got;
              if (got != index) uniform = false;
            }
          }
        }
        out[(R << 12) | (G << 6) | B] =
            uniform ? static_cast<uint16_t>(index) : sixelAmbiguousColor;
      }
    }
  }
}

}  // namespace kestry::terminalui::sixel::internal
