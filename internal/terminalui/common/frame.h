// The rows of the screen as the pages compose them, the update that brings
// the terminal from one set of rows to the next, and the place of an inline
// picture on the terminal's grid.
#ifndef KESTRY_INTERNAL_TERMINALUI_COMMON_FRAME_H_
#define KESTRY_INTERNAL_TERMINALUI_COMMON_FRAME_H_

#include <array>
#include <cstdint>
#include <string>
#include <utility>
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

// A page's rows addressed from the top (k >= 0) or from the bottom (k < 0).
// A row outside the screen goes to a scratch line, so a page can write every
// row it names whatever the size.
class frameRows {
 public:
  frameRows(std::vector<frameLine>& rows, std::string accent)
      : rows_(rows), accent_(std::move(accent)) {}
  frameLine& row(int k) {
    const int height = static_cast<int>(rows_.size());
    const int i = k < 0 ? height + k : k;
    return i >= 0 && i < height ? rows_[static_cast<size_t>(i)] : scratch_;
  }
  // Replaces row `k` with `text`, in the accent when `accented`.
  void set(int k, std::string text, bool accented) {
    frameLine& r = row(k);
    r = frameLine{};
    r.text = std::move(text);
    if (accented) r.style = accent_;
  }

 private:
  std::vector<frameLine>& rows_;
  const std::string accent_;
  frameLine scratch_;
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
