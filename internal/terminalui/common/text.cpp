/*
 * Measures, cuts, wraps and filters UTF-8 text in terminal cells. The scans rest on decodeRune,
 * which consumes at least one byte per call and so ends on any input, and on runeCells for widths.
 * Text is mostly rebuilt through appendRune, which turns an invalid byte into the encoding of
 * U+FFFD; wrapOutput and cleanTerminalText also copy whole stretches of bytes to save that work.
 * wrapWords and formInputView decode into Rune vectors first, since they look ahead or move both
 * ways.
 */
#include "internal/terminalui/common/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

namespace kestry::terminalui {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

// Sorted, disjoint ranges of two-cell characters.
constexpr RuneRange kWideRanges[] = {
#include "internal/terminalui/common/wide_ranges.inc"
};

constexpr char32_t kReplacement = 0xFFFD;

// upper_bound finds the first range starting after `c`, so only the range before it can hold `c`.
// This needs the table sorted and disjoint; the begin() test covers a `c` below the first range.
bool isWide(char32_t c) {
  auto it = std::upper_bound(std::begin(kWideRanges), std::end(kWideRanges), c,
                             [](char32_t v, const RuneRange& r) { return v < r.first; });
  return it != std::begin(kWideRanges) && c <= std::prev(it)->last;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isBidiControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isClosingMark(char32_t c) {
  static constexpr std::array<char32_t, 12> kMarks = {U'，', U'。', U'；', U'：', U'！', U'？',
                                                      U'、', U'）', U'】', U'》', U'」', U'』'};
  return std::find(kMarks.begin(), kMarks.end(), c) != kMarks.end();
}

struct Rune {
  char32_t c;
  int cells;
};

std::vector<Rune> runesOf(std::string_view text) {
  std::vector<Rune> out;
  // Each character takes at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    i += decodeRune(text, i, &c);
    out.push_back({c, runeCells(c)});
  }
  return out;
}

// The pieces of `text` between line feeds; an empty text is one empty piece.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

size_t decodeRune(std::string_view text, size_t pos, char32_t* out) {
  const auto b0 = static_cast<uint8_t>(text[pos]);
  *out = kReplacement;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t c;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 and above only values beyond U+10FFFF, so no
  // branch accepts them.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  // Must precede the loop, which reads up to len - 1 bytes past `pos`.
  if (text.size() - pos < len) return 1;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return 1;
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    c = (c << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 AF decodes to 0x2F, below 0x800. On failure `*out` is
  // still U+FFFD and one byte is consumed, so the caller retries at the next byte.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 1;
  *out = c;
  return len;
}

void appendRune(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so the bytes written are always valid UTF-8.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

int runeCells(char32_t c) {
  // No nonspacing or enclosing mark lies below U+0300, so ASCII and Latin-1 skip the category
  // lookup.
  if (c >= 0x300) {
    const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) return 0;
  }
  // Marks were handled above, so one inside a wide block, such as U+302A, still counts 0.
  if (c >= 0x1100 && isWide(c)) return 2;
  return 1;
}

int stringCells(std::string_view text) {
  int total = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    i += decodeRune(text, i, &c);
    total += runeCells(c);
  }
  return total;
}

std::string fitCells(std::string_view text, int width) {
  std::string out;
  if (width <= 0) return out;
  int total = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t n = decodeRune(text, i, &c);
    const int cells = runeCells(c);
    // Stops at the first character that does not fit, even if a later one would. "一二三" in 5 cells
    // keeps 4 and gets one blank. A mark of 0 cells still joins a full row.
    if (total + cells > width) break;
    total += cells;
    appendRune(out, c);
    i += n;
  }
  out.append(static_cast<size_t>(width - total), ' ');
  return out;
}

// `run` is the start of the bytes scanned but not yet copied, so the current row is `row` plus
// text[run, i).
std::vector<std::string> wrapOutput(std::string_view text, int width) {
  width = std::max(width, 1);
  std::vector<std::string> rows;
  std::string row;
  int cells = 0;
  // Valid bytes go into a row as runs copied whole; only an invalid byte is
  // written out as U+FFFD. Output of 256 KiB is wrapped on a paint, so this
  // loop decodes nothing it does not have to.
  size_t run = 0;
  auto flush = [&](size_t end) {
    row.append(text.data() + run, end - run);
    run = end;
  };
  auto newRow = [&] {
    rows.push_back(std::move(row));
    row.clear();
    cells = 0;
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b == '\n') {
      flush(i);
      newRow();
      run = ++i;
      continue;
    }
    size_t n = 1;
    int w = 1;
    char32_t c = b;
    if (b >= 0x80) {
      n = decodeRune(text, i, &c);
      w = runeCells(c);
    }
    // A row closes only if it holds something, whether copied or still pending. A wide character
    // at width 1 therefore gets an overlong row of its own instead of an empty row before it.
    if (cells + w > width && (!row.empty() || i > run)) {
      flush(i);
      newRow();
    }
    // A valid non-ASCII character has at least two bytes, so length 1 here means an invalid byte.
    // The pending run is copied first to keep the order, then `run` skips the bad byte.
    if (n == 1 && b >= 0x80) {
      flush(i);
      appendRune(row, kReplacement);
      run = i + 1;
    }
    cells += w;
    i += n;
  }
  // The last row is added even when empty: "" gives one row and "a\n" gives two.
  flush(i);
  rows.push_back(std::move(row));
  return rows;
}

std::vector<std::string> wrapWords(std::string_view text, int width) {
  std::vector<std::string> rows;
  if (width <= 0) return rows;
  for (std::string_view piece : splitLines(text)) {
    const std::vector<Rune> runes = runesOf(piece);
    std::string row;
    int cells = 0;
    for (size_t i = 0; i < runes.size(); ++i) {
      const Rune& r = runes[i];
      if (!row.empty()) {
        bool close = cells + r.cells > width;
        // In "中文。" at width 4, 文 would fit exactly, but the mark would reach 6 cells, so the row
        // closes before 文. Only one mark is looked at.
        if (!close && i + 1 < runes.size() && isClosingMark(runes[i + 1].c)) {
          close = cells + r.cells + runes[i + 1].cells > width;
        }
        if (close) {
          rows.push_back(std::move(row));
          row.clear();
          cells = 0;
        }
      }
      appendRune(row, r.c);
      cells += r.cells;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A state machine over decoded characters: only kText writes output, so a sequence cut off by the
// end of the text vanishes with everything after its start.
std::string cleanTerminalText(std::string_view text) {
  enum class State { kText, kEscape, kCSI, kOSC, kOSCEscape };
  State state = State::kText;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (state == State::kText) {
      // Printable ASCII, most of any command's output, is copied in runs.
      size_t j = i;
      while (j < text.size() && static_cast<uint8_t>(text[j]) >= 0x20 &&
             static_cast<uint8_t>(text[j]) < 0x7F) {
        ++j;
      }
      if (j > i) {
        out.append(text.data() + i, j - i);
        i = j;
        continue;
      }
    }
    char32_t c;
    i += decodeRune(text, i, &c);
    switch (state) {
      // CR and LF are mapped separately, so "\r\n" becomes two line feeds. U+009B is dropped like
      // other C1 controls and opens no sequence; what follows it stays as text.
      case State::kText:
        if (c == 0x1B) {
          state = State::kEscape;
        } else if (c == '\r') {
          out.push_back('\n');
        } else if (c == '\n' || c == '\t') {
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || isBidiControl(c)) {
          // dropped
        } else {
          appendRune(out, c);
        }
        break;
      case State::kEscape:
        // Whatever follows ESC is consumed; only "[" and "]" open a longer sequence.
        state = c == '[' ? State::kCSI : c == ']' ? State::kOSC : State::kText;
        break;
      case State::kCSI:
        // Parameters lie below 0x40, so in "[31m" the digits are skipped and "m" ends the
        // sequence.
        if (c >= 0x40 && c <= 0x7E) state = State::kText;
        break;
      case State::kOSC:
        if (c == 0x07) state = State::kText;
        if (c == 0x1B) state = State::kOSCEscape;
        break;
      case State::kOSCEscape:
        // ESC ends the string only with a backslash right after it; otherwise the string goes on.
        state = c == '\\' ? State::kText : State::kOSC;
        break;
    }
  }
  return out;
}

// Mirrors the kText filter of cleanTerminalText; a change to what that drops or rewrites must be
// made here too.
bool isCleanTerminalText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) return false;
      ++i;
      continue;
    }
    char32_t c;
    const size_t n = decodeRune(text, i, &c);
    // An invalid byte is written back as U+FFFD: a change.
    if (n == 1 || (c >= 0x80 && c <= 0x9F) || isBidiControl(c)) return false;
    i += n;
  }
  return true;
}

std::string removeLastRune(std::string_view buffer) {
  if (buffer.empty()) return std::string();
  // A valid tail of two to four bytes goes whole; anything else one byte.
  for (size_t n = 2; n <= 4 && n <= buffer.size(); ++n) {
    char32_t c;
    // Matches only when one character starts at the candidate offset and fills the tail exactly.
    // For "ab中", 2 starts on a continuation byte and fails; 3 matches. A combining mark is removed
    // alone, without its base.
    if (decodeRune(buffer, buffer.size() - n, &c) == n) {
      return std::string(buffer.substr(0, buffer.size() - n));
    }
  }
  return std::string(buffer.substr(0, buffer.size() - 1));
}

std::string formInputView(std::string_view input, size_t cursor, int width) {
  if (width <= 0) return std::string();
  cursor = std::min(cursor, input.size());
  // Splitting at the byte offset means a cursor inside a character would show its parts as U+FFFD.
  std::vector<Rune> before = runesOf(input.substr(0, cursor));
  const std::vector<Rune> after = runesOf(input.substr(cursor));
  const size_t k = before.size();
  // `view` is `before` under another name, so `k`, the index of the mark, has to be taken before
  // the mark is added.
  std::vector<Rune>& view = before;
  view.push_back({U'_', 1});
  view.insert(view.end(), after.begin(), after.end());
  auto encode = [&](size_t lo, size_t hi) {
    std::string out;
    for (size_t i = lo; i < hi; ++i) appendRune(out, view[i].c);
    return out;
  };
  int all = 0;
  for (const Rune& r : view) all += r.cells;
  if (all <= width) return encode(0, view.size());
  size_t lo = k;
  size_t hi = k + 1;
  int total = 1;
  // The window grows from the mark: left up to half the width, right up to the full width, then
  // left again with what the right did not use. With 40 letters, cursor 20 and width 10, that is 4
  // letters, the mark and 5 letters; with the cursor at the end, 9 letters and the mark.
  const int half = std::max(width / 2, 1);
  while (lo > 0 && total + view[lo - 1].cells <= half) total += view[--lo].cells;
  while (hi < view.size() && total + view[hi].cells <= width) total += view[hi++].cells;
  while (lo > 0 && total + view[lo - 1].cells <= width) total += view[--lo].cells;
  return encode(lo, hi);
}

std::string_view trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    const size_t n = decodeRune(text, start, &c);
    if (!isWhiteSpace(c)) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    char32_t c;
    size_t n = 1;
    // Finds where the last character starts by trying longer tails, never reaching into the blanks
    // already trimmed in front. If none matches, the tail is one ASCII or invalid byte.
    for (size_t m = 2; m <= 4 && m <= end - start; ++m) {
      if (decodeRune(text, end - m, &c) == m) {
        n = m;
        break;
      }
    }
    // Decoded again because the attempts may have left `c` unset or holding the result of a failed
    // try.
    decodeRune(text, end - n, &c);
    if (!isWhiteSpace(c)) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

std::string lifetimeLabel(int minutes) {
  // Other positive values stay in minutes, so 120 gives "120 分钟"; 0 gives an empty label.
  switch (minutes) {
    case -1:
      return "永久（直到手动结束）";
    case 60:
      return "1 小时";
    case 1440:
      return "24 小时";
    case 4320:
      return "72 小时";
    default:
      return minutes > 0 ? std::to_string(minutes) + " 分钟" : std::string();
  }
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    // Adjacent separators give empty fields: "a,,b" has three. The views point into `s`, which
    // must outlive them.
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal number of 1 to 9 digits, nothing else.
std::optional<int> smallNumber(std::string_view s) {
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the loop needs no overflow
  // check. Leading zeros are accepted; signs and blanks are not.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace kestry::terminalui
