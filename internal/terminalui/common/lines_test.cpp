/*
 * Runs readLine and splitArgs over tables of inputs and checks how BufferedReader treats a
 * cancelled context. The inputs come from memory or from a pipe, so no terminal is needed.
 */
#include "internal/terminalui/common/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestry::terminalui {
namespace {

TEST(ReadLine, Lines) {
  struct Row {
    std::string input;
    std::vector<std::string> values;  // then not ok
    std::vector<bool> tooLong;
  };
  // The rows of 4096 and 4097 bytes lie on either side of kLineBytes, and "next" shows that an
  // overlong line is consumed up to its line feed. The last row has no line feed, yet it still
  // counts as a line that was too long.
  const std::vector<Row> rows = {
      {"a\r\nb\n", {"a", "b"}, {false, false}},
      {"last", {"last"}, {false}},
      {"cr\r", {"cr\r"}, {false}},
      {"\n", {""}, {false}},
      {std::string(4096, 'x') + "\n", {std::string(4096, 'x')}, {false}},
      {std::string(4097, 'x') + "\nnext\n", {"", "next"}, {true, false}},
      {std::string(10000, 'x'), {""}, {true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.substr(0, 16));
    cli::io::MemoryReader mem(row.input);
    BufferedReader in(mem);
    for (size_t i = 0; i < row.values.size(); ++i) {
      lineResult r = readLine(in);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.value, row.values[i]);
      EXPECT_EQ(r.tooLong, row.tooLong[i]);
    }
    // Once the listed lines are read, the end of input must be reported as not ok, not as one more
    // empty line.
    EXPECT_FALSE(readLine(in).ok);
  }
}

TEST(SplitArgs, Words) {
  struct Row {
    std::string line;
    std::vector<std::string> words;
  };
  // "x'' y" shows that an empty pair inside a word adds nothing, and "a\xff" that a broken byte
  // turns into U+FFFD.
  const std::vector<Row> rows = {
      {"", {}},
      {" \t ", {}},
      {"\"provide\" \"--target\" \"192.0.2.10:22\"", {"provide", "--target", "192.0.2.10:22"}},
      {"a  b\tc", {"a", "b", "c"}},
      {"''", {""}},
      {"x'' y", {"x", "y"}},
      {"ab\"c d\"e", {"abc de"}},
      {"'say \"hi\"'", {"say \"hi\""}},
      {"a\xff", {"a\xef\xbf\xbd"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    auto words = splitArgs(row.line);
    ASSERT_TRUE(words.ok());
    EXPECT_EQ(*words, row.words);
  }
  // In the last line the single quote is ordinary text inside the double quotes, so the double
  // quote stays open.
  for (std::string_view bad : {"\"", "a 'b", "\"a'"}) {
    EXPECT_TRUE(base::Is(splitArgs(bad).error(), ErrUnmatchedQuote)) << bad;
    EXPECT_EQ(splitArgs(bad).error().text(), "unmatched quote");
  }
}

TEST(BufferedReader, KeepsKindAndReadContext) {
  auto [reader, writer] = cli::io::NewPipe();
  BufferedReader in(*reader);
  cli::io::OneByteReader single(in);
  EXPECT_EQ(single.kind(), cli::io::Reader::Kind::kPipe);
  ASSERT_TRUE(writer->WriteString("ab").ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  uint8_t b = 0;
  // Nothing is buffered yet, so this read goes straight to the pipe and takes just the one byte
  // asked for.
  auto n = single.ReadContext(*ctx, base::MutableByteView(&b, 1));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(b, 'a');
  // The "b" is still in the pipe and not in the buffer, so the next read depends on the context
  // and has to report the cancellation.
  cancel();
  EXPECT_TRUE(
      base::Is(single.ReadContext(*ctx, base::MutableByteView(&b, 1)).error(), base::ErrCanceled));
  // Bytes the menu buffered are still handed out after the context ended.
  cli::io::MemoryReader mem("line\nrest");
  BufferedReader menu(mem);
  // Reading this line also pulls "rest" into the buffer, which is where the "r" below comes from.
  ASSERT_EQ(readLine(menu).value, "line");
  cli::io::OneByteReader rest(menu);
  n = rest.ReadContext(*ctx, base::MutableByteView(&b, 1));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(b, 'r');
}

}  // namespace
}  // namespace kestry::terminalui
