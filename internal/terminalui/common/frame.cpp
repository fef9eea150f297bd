/*
 * Redraws the changed rows of a screen with escape sequences and works out where a picture fits on
 * the cell grid. writeFrameDiff trusts `previous` to be what the terminal shows, since equal rows
 * are skipped.
 */
#include "internal/terminalui/common/frame.h"

#include <algorithm>

namespace kestry::terminalui {
namespace {

// Counts a partly covered cell as a whole one: 161 pixels in 8-pixel cells take 21.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

void writeFrameDiff(std::string& out, const std::vector<frameLine>& rows,
                    const std::vector<frameLine>& previous) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const frameLine& row = rows[i];
    if (i < previous.size() && previous[i] == row) continue;
    out += "\x1b[" + std::to_string(i + 1) + ";1H\x1b[0m\x1b[2K";
    if (row.parts[0].empty()) {
      out += row.style;
      out += row.text;
      out += "\x1b[0m";
      continue;
    }
    out += row.leading;
    for (size_t k = 0; k < row.parts.size(); ++k) {
      // The first empty part after part 0 ends the row, so later parts are not written.
      if (k > 0 && row.parts[k].empty()) break;
      if (k > 0) out += "   ";
      out += row.partStyles[k];
      out += row.parts[k];
      out += "\x1b[0m";
    }
  }
}

inlineGeometry terminalInlineGeometryMode(int64_t fw, int64_t fh, int64_t columns, int64_t rows,
                                          int64_t cw, int64_t ch, bool immersive) {
  constexpr int64_t kInlineReservedRows = 6;
  constexpr int64_t kImmersiveReservedRows = 1;
  constexpr int64_t kInlineTopRow = 2;
  if (fw <= 0 || fh <= 0 || columns < 8 || rows < 14 || cw <= 0 || ch <= 0) return {};
  const int64_t aw = std::max<int64_t>(cw * (immersive ? columns : columns - 4), 1);
  const int64_t ah = std::max<int64_t>(
      ch * (rows - (immersive ? kImmersiveReservedRows : kInlineReservedRows)), 1);
  int64_t w = fw, h = fh;
  // Width is fitted first, then height from the reduced size. A 1920x1080 picture on 80x24 cells
  // of 8x16, not immersive, has 608x288 available: it becomes 608x342, then 512x288.
  if (w > aw) {
    h = std::max<int64_t>(fh * aw / fw, 1);
    w = aw;
  }
  if (h > ah) {
    w = std::max<int64_t>(ah * w / h, 1);
    h = ah;
  }
  inlineGeometry g;
  g.width = w;
  g.height = h;
  g.left = std::max<int64_t>((columns - ceilDiv(w, cw)) / 2, 0);
  g.top = immersive ? std::max<int64_t>((rows - ceilDiv(h, ch) - 1) / 2, 0)
                    : std::max<int64_t>((rows - ceilDiv(h, ch) - 6) / 2, 0) + kInlineTopRow;
  return g;
}

}  // namespace kestry::terminalui
