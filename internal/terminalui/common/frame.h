// The rows of the screen as the pages compose them, the update that brings
// the terminal from one set of rows to the next, and the place of an inline
// picture on the terminal's grid.
#ifndef KESTRY_INTERNAL_TERMINALUI_COMMON_FRAME_H_
#define KESTRY_INTERNAL_TERMINALUI_COMMON_FRAME_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestry::terminalui {

// One composed row of the screen, compared field by field.
struct frameLine {
  std::string text;
  std::string style;
  std::string leading;
  std::array<std::string, 3> parts;
  std::array<std::string, 3> partStyles;
  bool operator==(const frameLine&) const = default;
};

// Appends the rows of `rows` that differ from `previous` (same index, any
// field) to `out`, each as "go to the row, reset, erase the row, the row".
void writeFrameDiff(std::string& out, const std::vector<frameLine>& rows,
                    const std::vector<frameLine>& previous);

// The placement of a picture of fw x fh pixels on a terminal of `columns` x
// `rows` cells of cw x ch pixels: (left column, top row, width, height), all 0
// when it cannot be placed.
struct inlineGeometry {
  int64_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const inlineGeometry&) const = default;
};
inlineGeometry terminalInlineGeometryMode(int64_t fw, int64_t fh, int64_t columns, int64_t rows,
                                          int64_t cw, int64_t ch, bool immersive);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_COMMON_FRAME_H_
