/*
 * Pins the rules of text.h with literal inputs and expected results, mostly at the edges: invalid
 * bytes, wide characters at a row's end, zero or negative widths and unfinished escape sequences.
 * Invalid or invisible characters are written as escapes so the bytes under test are plain. Each
 * test calls the functions directly and shares no state with the others.
 */
#include "internal/terminalui/common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestry::terminalui {
namespace {

using Rows = std::vector<std::string>;

TEST(RuneCells, Widths) {
  struct Row {
    char32_t c;
    int cells;
  };
  // U+FF61 lies just past the wide block that ends at U+FF60. U+200B has no visible width but is a
  // format character, not a mark, so it counts 1.
  const std::vector<Row> rows = {
      {U'汉', 2},   {U'あ', 2},  {U'한', 2},  {0xFF0C, 2}, {0x3000, 2},  {U'カ', 2},
      {0x1F600, 2}, {0xFFE0, 2}, {0xFFE6, 2}, {0x2329, 2}, {0x20000, 2}, {U'a', 1},
      {0x2192, 1},  {U'\t', 1},  {0x2500, 1}, {0xFFFD, 1}, {0x1B, 1},    {0xFF61, 1},
      {0x0301, 0},  {0x20DD, 0}, {0x0E31, 0}, {0x00E9, 1}, {0x200B, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(runeCells(row.c), row.cells) << std::hex << static_cast<uint32_t>(row.c);
  }
}

TEST(StringCells, InvalidBytesAreOneCellEach) {
  struct Row {
    std::string text;
    int cells;
  };
  // An invalid sequence costs one cell per byte, not one per sequence; the combining accent after
  // "e" adds nothing.
  const std::vector<Row> rows = {
      {"", 0},
      {"ab", 2},
      {"中文", 4},
      {"e\xcc\x81", 1},
      {"\xff", 1},
      {"\xed\xa0\x80", 3},      // a surrogate: three invalid bytes
      {"\xc0\xaf", 2},          // overlong
      {"\xe4\xb8", 2},          // cut at the end
      {"\xf4\x90\x80\x80", 4},  // beyond U+10FFFF
      {"🙂x", 3},
  };
  for (const Row& row : rows) EXPECT_EQ(stringCells(row.text), row.cells) << row.text;
}

TEST(FitCells, ExactWidth) {
  EXPECT_EQ(fitCells("一二三四五", 5), "一二 ");
  EXPECT_EQ(fitCells("ab", 4), "ab  ");
  EXPECT_EQ(fitCells("anything", 0), "");
  EXPECT_EQ(fitCells("anything", -3), "");
  // U+FFFD takes three bytes but one cell, so a single blank fills the row.
  EXPECT_EQ(fitCells("ab\xff", 4), "ab\xef\xbf\xbd ");
  // The accent still fits after both cells are taken; "z" does not.
  EXPECT_EQ(fitCells("ae\xcc\x81z", 2), "ae\xcc\x81");
  for (std::string_view text : {"中a文🙂", "abc", "\xe4\xb8"}) {
    // The odd and even widths cut wide characters both at and across the edge; the result must
    // fill the width either way.
    for (int w = 1; w < 8; ++w) EXPECT_EQ(stringCells(fitCells(text, w)), w) << text << w;
  }
}

TEST(WrapOutput, Rows) {
  EXPECT_EQ(wrapOutput("abc\n\nde", 2), (Rows{"ab", "c", "", "de"}));
  EXPECT_EQ(wrapOutput("", 5), (Rows{""}));
  EXPECT_EQ(wrapOutput("a\n", 5), (Rows{"a", ""}));
  // Width 0 is raised to 1 here, whereas wrapWords returns no rows for it.
  EXPECT_EQ(wrapOutput("abc", 0), (Rows{"a", "b", "c"}));
  EXPECT_EQ(wrapOutput("中文字", 3), (Rows{"中", "文", "字"}));
  EXPECT_EQ(wrapOutput("🙂🙂🙂", 4), (Rows{"🙂🙂", "🙂"}));
}

TEST(WrapWords, ClosingMarksMoveDownWithTheirCharacter) {
  EXPECT_EQ(wrapWords("中文。", 4), (Rows{"中", "文。"}));
  EXPECT_EQ(wrapWords("中文。", 0), Rows{});
  EXPECT_EQ(wrapWords("ab\ncd", 5), (Rows{"ab", "cd"}));
  EXPECT_EQ(wrapWords("", 5), (Rows{""}));
  EXPECT_EQ(wrapWords("中", 1), (Rows{"中"}));
  EXPECT_EQ(wrapWords("abcdef", 4), (Rows{"abcd", "ef"}));
  // 三 alone would end exactly at cell 6, but the comma needs 8, so both move down.
  EXPECT_EQ(wrapWords("一二三，", 6), (Rows{"一二", "三，"}));
}

TEST(CleanTerminalText, NeutralisesControls) {
  struct Row {
    std::string in;
    std::string out;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\x07"
  // followed by "c" would otherwise be read as one escape.
  const std::vector<Row> rows = {
      {"a\x1b[31mb\x1b]0;t\x07"
       "c\r\n",
       "abc\n\n"},
      {"end\x1b", "end"},
      {"\x1bxy", "y"},
      {"\x1b[2Jclear", "clear"},
      {"a\xc2\x9b"
       "2Jb",
       "a2Jb"},
      {"left\xe2\x80\xaeright", "leftright"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", ""},
      {"\xe2\x81\xa6x\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "x"},
      {"\x1b]52;c;aGk=\x1b\\ok", "ok"},
      {"\x1b]8;;http://x\x07link\x1b]8;;\x07", "link"},
      {"t\tab\x01\x7f", "t\tab"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"中文", "中文"},
      {"\x1b]unterminated", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(cleanTerminalText(row.in), row.out) << row.in;
    const std::string cleaned = cleanTerminalText(row.in);
    // Checked apart from the expected text, so a row whose expectation wrongly held an ESC would
    // still fail.
    EXPECT_EQ(cleaned.find('\x1b'), std::string::npos);
  }
}

TEST(RemoveLastRune, Tails) {
  EXPECT_EQ(removeLastRune("ab中"), "ab");
  EXPECT_EQ(removeLastRune(""), "");
  EXPECT_EQ(removeLastRune("a🙂"), "a");
  // The cut tail is not a valid character, so only its last byte goes.
  EXPECT_EQ(removeLastRune("a\xe4\xb8"), "a\xe4");
  EXPECT_EQ(removeLastRune("x"), "");
}

TEST(FormInputView, Windows) {
  EXPECT_EQ(formInputView("hello", 2, 20), "he_llo");
  EXPECT_EQ(formInputView("hello", 99, 20), "hello_");
  const std::string forty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  EXPECT_EQ(formInputView(forty, 20, 10), "qrst_uvwxy");
  // With nothing to the left of the mark, the right side takes the whole remaining width.
  EXPECT_EQ(formInputView(forty, 0, 10), "_abcdefghi");
  EXPECT_EQ(formInputView(forty, 40, 10), "FGHIJKLMN_");
  EXPECT_EQ(formInputView("x", 0, 0), "");
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t a b \n"), "a b");
  // The ends are U+3000 and U+00A0, multi-byte blanks that the backward scan must recognise whole.
  EXPECT_EQ(trimSpace("\xe3\x80\x80x\xc2\xa0"), "x");
  EXPECT_EQ(trimSpace("\xe2\x80\xa8\xe2\x80\x83y\xe2\x81\x9f"), "y");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\xa0z\xa0"), "\xa0z\xa0");  // lone bytes are not white space
}

TEST(TextTest, CleanTextNeedsNoCopy) {
  for (std::string_view t : {"", "abc\tdef\n", "中文 größe", "\u00e9\U0001F600"}) {
    EXPECT_TRUE(isCleanTerminalText(t)) << t;
    EXPECT_EQ(cleanTerminalText(t), t);
  }
  // Each entry is changed for its own reason, such as CR rewritten as LF or an invalid byte as
  // U+FFFD. Checking both functions keeps the quick test and the real cleaning in step.
  for (std::string_view t : {"a\rb", "\x1b[1m", "\x7f", "\xff", "\u202e", "\u0085", "\x01"}) {
    EXPECT_FALSE(isCleanTerminalText(t)) << t;
    EXPECT_NE(cleanTerminalText(t), t);
  }
}

}  // namespace
}  // namespace kestry::terminalui
