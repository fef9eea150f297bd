/*
 * Checks how LineReader splits input, applies its limit and repeats its errors, and that
 * SecretBuffer zeroes its memory. Most cases feed a MemoryReader; a pipe supplies a line in two
 * parts and a bad descriptor supplies a read error. The limit and end errors are the test's own,
 * so they can be told from errors of the reader underneath.
 */
#include "internal/cli/io/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestry::cli::io {
namespace {

const base::Error ErrTooLong = base::Error::New("TEST_TOO_LONG");
const base::Error ErrEnded = base::Error::New("TEST_ENDED");

// Every line until the first error, then that error's text.
std::vector<std::string> Drain(LineReader& reader) {
  std::vector<std::string> out;
  for (;;) {
    // This context never ends, so the loop relies on finite input reaching one of the errors that
    // LineReader repeats.
    auto line = reader.Next(*base::Background());
    if (!line.ok()) {
      out.push_back("error: " + line.error().text());
      return out;
    }
    out.push_back(*line);
  }
}

TEST(LineReader, SplitsLinesAndKeepsTheLimit) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::string limit = "error: TEST_TOO_LONG";
  const std::string ended = "error: TEST_ENDED";
  // The limit used below is 8. "b\r\r\n" loses one carriage return and stays "b\r". Seven x and
  // "\r\n" fail, because the carriage return is the eighth byte and is counted before it could be
  // dropped.
  const std::vector<Case> cases = {
      {"empty input", "", {ended}},
      {"lines", "a\nbc\n", {"a", "bc", ended}},
      {"one carriage return dropped", "a\r\nb\r\r\n\r\n", {"a", "b\r", "", ended}},
      {"last line without line feed", "a\nlast\r", {"a", "last", ended}},
      {"empty lines", "\n\n", {"", "", ended}},
      {"line and line feed fit", std::string(7, 'x') + "\nb", {std::string(7, 'x'), "b", ended}},
      {"line one byte too long", std::string(8, 'x') + "\nb", {limit}},
      {"carriage return counts", std::string(7, 'x') + "\r\n", {limit}},
      {"unterminated line too long", std::string(8, 'x'), {limit}},
      {"unterminated line fits", std::string(7, 'x'), {std::string(7, 'x'), ended}},
  };
  for (const auto& c : cases) {
    MemoryReader in(c.input);
    LineReader reader(&in, 8, ErrTooLong, ErrEnded);
    EXPECT_EQ(Drain(reader), c.want) << c.name;
  }
}

TEST(LineReader, ReadsNothingPastTheLine) {
  MemoryReader in("first\nsecond\n");
  LineReader reader(&in, 64, ErrTooLong, ErrEnded);
  EXPECT_EQ(*reader.Next(*base::Background()), "first");
  EXPECT_EQ(in.Remaining(), "second\n");
}

TEST(LineReader, LongLineGrowsTheStore) {
  // 5000 bytes take the store from 256 to 8192, so the text has to survive five moves to a larger
  // block.
  const std::string token(5000, 't');
  MemoryReader in(token + "\nnext\n");
  LineReader reader(&in, 65536, ErrTooLong, ErrEnded);
  EXPECT_EQ(*reader.Next(*base::Background()), token);
  EXPECT_EQ(*reader.Next(*base::Background()), "next");
}

TEST(LineReader, EndedContextKeepsThePartLineAndAReadErrorSticks) {
  auto [in, writer] = NewPipe();
  LineReader reader(in.get(), 64, ErrTooLong, ErrEnded);
  ASSERT_FALSE(writer->WriteString("par"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Whether "par" is in the store or still in the pipe after this call, the next one has to return
  // "part" whole.
  auto cut = reader.Next(*ctx);
  EXPECT_TRUE(base::Is(cut.error(), base::ErrCanceled)) << cut.error().text();
  ASSERT_FALSE(writer->WriteString("t\n"));
  EXPECT_EQ(*reader.Next(*base::Background()), "part");

  FdReader bad(-1, "test");
  LineReader failing(&bad, 64, ErrTooLong, ErrEnded);
  const std::string first = failing.Next(*base::Background()).error().text();
  EXPECT_EQ(first, "read test: bad file descriptor");
  EXPECT_EQ(failing.Next(*base::Background()).error().text(), first);
}

TEST(SecretBuffer, ClearWipesTheWholeCapacity) {
  SecretBuffer buffer;
  // 300 bytes outgrow the first block of 256. The store then has 512, of which 213 are spare after
  // the pop, and Clear must zero those too.
  for (int i = 0; i < 300; ++i) buffer.PushBack('s');
  buffer.PopBack();
  ASSERT_GE(buffer.capacity(), 300u);
  const uint8_t* data = buffer.data();
  const size_t capacity = buffer.capacity();
  buffer.Clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.data(), data);  // kept for the next line
  // Reading through the old pointer is valid only because Clear keeps the block.
  for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], 0) << i;

  buffer.PushBack('a');
  SecretBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.Text(), "a");
  EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(buffer.Text(), "");
}

}  // namespace
}  // namespace kestry::cli::io
