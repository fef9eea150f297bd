// Text in terminal cells: the widths of characters, fitting and wrapping rows,
// and making foreign text safe to show.
//
// Every function here is pure: no state, no locks, no failure. Text is UTF-8;
// a byte that does not start a valid UTF-8 sequence counts as one U+FFFD (one
// cell wide, and written as U+FFFD where a function writes text out), so
// surrogates, overlong forms and cut sequences become one U+FFFD per byte.
#ifndef KESTRY_INTERNAL_TERMINALUI_COMMON_TEXT_H_
#define KESTRY_INTERNAL_TERMINALUI_COMMON_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestry::terminalui {

// Decodes the character at `text[pos]` (pos < text.size()) into `out` and
// returns its length in bytes; an invalid byte gives U+FFFD and 1.
size_t decodeRune(std::string_view text, size_t pos, char32_t* out);
// Appends the UTF-8 encoding of `c` (U+FFFD for a surrogate or beyond U+10FFFF).
void appendRune(std::string& out, char32_t c);

// 0 for a nonspacing or enclosing mark (Mn, Me); 2 for Han, Hangul, Hiragana,
// Katakana, U+FF01-FF60, U+3000-303F and East Asian Width W or F; else 1
// (controls and U+FFFD included).
int runeCells(char32_t c);
// The sum of runeCells over the characters of `text`.
int stringCells(std::string_view text);
// The longest prefix of `text` that fits `width` cells (a wide character that
// would straddle the edge is dropped whole), padded with blanks to exactly
// `width` cells; empty for a width of 0 or less.
std::string fitCells(std::string_view text, int width);
// Character wrap: one row per line feed piece at least, a new row before any
// character that would pass `width` (below 1 counts as 1).
std::vector<std::string> wrapOutput(std::string_view text, int width);
// Like wrapOutput, but a character moves down together with one closing mark
// ("，。；：！？、）】》」』") that follows it; no rows for a width of 0 or less.
std::vector<std::string> wrapWords(std::string_view text, int width);
// `text` without escape sequences (CSI, OSC, two-byte escapes), C0 controls
// other than TAB and LF, DEL, C1 controls and the bidi controls U+202A-202E
// and U+2066-2069; CR becomes LF. Every foreign text passes here before it is
// shown.
std::string cleanTerminalText(std::string_view text);
// Whether cleanTerminalText would give `text` back unchanged.
bool isCleanTerminalText(std::string_view text);
// `buffer` without its last character (one byte when the tail is not a valid
// encoding); unchanged when empty.
std::string removeLastRune(std::string_view buffer);
// One line of at most `width` cells showing `input` with the cursor mark "_"
// at byte offset `cursor` (clamped), windowed around the mark when too long.
std::string formInputView(std::string_view input, size_t cursor, int width);
// `text` without Unicode White_Space (U+0009-000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end.
std::string_view trimSpace(std::string_view text);
// A lifetime in minutes as the workspace names lifetimes ("30 分钟",
// "1 小时", "24 小时", "72 小时", "永久（直到手动结束）" for -1); empty for
// a value that is neither positive nor -1.
std::string lifetimeLabel(int minutes);

// The fields of `s` between the separators (one field when there is none).
std::vector<std::string_view> splitOn(std::string_view s, char sep);
// A decimal number of 1 to 9 digits, nothing else.
std::optional<int> smallNumber(std::string_view s);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_COMMON_TEXT_H_
