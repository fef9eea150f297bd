#include "internal/share/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/cli/io/io.h"

namespace kestry::share {
namespace {

// Every line of `reader` up to the end, then the error that ended it.
std::vector<std::string> DrainLines(LineReader& reader, base::Error* end) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = NextLine(*base::Background(), reader.Lines());
    if (!line.ok()) {
      *end = line.error();
      return lines;
    }
    lines.push_back(*line);
  }
}

TEST(LineReader, SplitsStripsAndKeepsLastLineWithoutLineFeed) {
  cli::io::MemoryReader in(
      "a\r\n  b c \t\n\n\xC2\xA0x\xE3\x80\x80\r\n\xE2\x80\xA8y\xE2\x80\x89\nlast\r");
  LineReader reader(base::Background(), &in);
  base::Error end;
  EXPECT_EQ(DrainLines(reader, &end), (std::vector<std::string>{"a", "b c", "", "x", "y", "last"}));
  EXPECT_TRUE(base::Is(end, ErrInputClosed)) << end.text();
  EXPECT_EQ(end.text(), "SHARE_INPUT_CLOSED");
}

TEST(LineReader, EmptyInputClosesAtOnce) {
  cli::io::MemoryReader in("");
  LineReader reader(base::Background(), &in);
  base::Error end;
  EXPECT_TRUE(DrainLines(reader, &end).empty());
  EXPECT_TRUE(base::Is(end, ErrInputClosed));
}

TEST(LineReader, LineMustFitWithItsLineFeed) {
  struct Case {
    std::string input;
    size_t good_lines;
    bool invalid;
  };
  const std::string fits(LineReader::kMaximumLineBytes - 1, 'a');
  const std::string too_long(LineReader::kMaximumLineBytes, 'b');
  const std::vector<Case> cases = {
      {fits + "\nnext\n", 2, false},
      {fits, 1, false},  // last line without a line feed
      {"first\n" + too_long + "\nnever\n", 1, true},
      {too_long, 0, true},
  };
  for (const Case& c : cases) {
    cli::io::MemoryReader in(c.input);
    LineReader reader(base::Background(), &in);
    base::Error end;
    std::vector<std::string> lines = DrainLines(reader, &end);
    EXPECT_EQ(lines.size(), c.good_lines) << c.input.size();
    if (c.invalid) {
      EXPECT_TRUE(base::Is(end, ErrInputInvalid)) << end.text();
      EXPECT_EQ(end.text(), "SHARE_INPUT_INVALID");
      // After the error item the queue is closed.
      auto again = NextLine(*base::Background(), reader.Lines());
      EXPECT_TRUE(base::Is(again.error(), ErrInputClosed));
    } else {
      EXPECT_TRUE(base::Is(end, ErrInputClosed)) << end.text();
      EXPECT_EQ(lines[0].size(), fits.size());
    }
  }
}

class FailingReader : public cli::io::Reader {
 public:
  base::Result<size_t> Read(base::MutableByteView) override {
    return base::Error::New("read /dev/stdin: input/output error");
  }
  Kind kind() const override { return Kind::kMemory; }
};

TEST(LineReader, ReadErrorIsOneInvalidItem) {
  FailingReader in;
  LineReader reader(base::Background(), &in);
  base::Error end;
  EXPECT_TRUE(DrainLines(reader, &end).empty());
  EXPECT_TRUE(base::Is(end, ErrInputInvalid)) << end.text();
}

TEST(LineReader, StopEndsABlockedReadOnARealPipeAndLeavesLaterInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  cli::io::FdReader in(fds[0], "pipe");
  {
    LineReader reader(base::Background(), &in);
    ASSERT_EQ(write(fds[1], "one\n", 4), 4);
    auto line = NextLine(*base::Background(), reader.Lines());
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, "one");
    // The task is now blocked reading the empty pipe.
    reader.Stop();
    reader.Stop();  // harmless
    // Stopped, not ended: a consumer sees its own context's end, not an
    // end of input.
    EXPECT_FALSE(reader.Lines().IsClosed());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    EXPECT_TRUE(base::Is(NextLine(*ctx, reader.Lines()).error(), base::ErrCanceled));
  }
  // Input written after the run is there for the next reader.
  ASSERT_EQ(write(fds[1], "later\n", 6), 6);
  char buf[16] = {};
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "later\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(LineReader, StopEndsABlockedReadOnAnInProcessPipe) {
  auto [pipe_in, pipe_out] = cli::io::NewPipe();
  {
    LineReader reader(base::Background(), pipe_in.get());
    reader.Stop();
  }
  ASSERT_FALSE(pipe_out->WriteString("later\n"));
  uint8_t buf[16];
  auto n = pipe_in->Read(base::MutableByteView(buf, sizeof buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "later\n");
}

TEST(LineReader, StopWhileWaitingForRoomAndOnParentCancel) {
  cli::io::MemoryReader in("a\nb\nc\nd\n");
  {
    LineReader reader(base::Background(), &in);
    reader.Stop();  // the task may be waiting to hand over "b"
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cli::io::MemoryReader in2("a\nb\nc\n");
  LineReader reader(ctx, &in2);
  cancel();
  // The parent's end stops the task too; whatever was handed over before
  // comes out, then the context's end, never an end of input.
  base::Error end;
  for (int i = 0; i < 4; ++i) {
    auto line = NextLine(*ctx, reader.Lines());
    if (!line.ok()) {
      end = line.error();
      break;
    }
  }
  EXPECT_TRUE(base::Is(end, base::ErrCanceled)) << end.text();
}

TEST(NextLine, ContextItemErrorAndClosedQueue) {
  LineQueue lines(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto canceled = NextLine(*ctx, lines);
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled));

  ASSERT_FALSE(lines.TryPush(InputLine{"", ErrInputInvalid}));
  EXPECT_TRUE(base::Is(NextLine(*base::Background(), lines).error(), ErrInputInvalid));

  ASSERT_FALSE(lines.TryPush(InputLine{"y", base::Error()}));
  lines.Close();
  auto queued = NextLine(*base::Background(), lines);  // queued items still come first
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(*queued, "y");
  EXPECT_TRUE(base::Is(NextLine(*base::Background(), lines).error(), ErrInputClosed));
}

TEST(StripSpace, UnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\v\f\r\n", ""},
      {"\xC2\x85y\xC2\xA0", "y"},              // U+0085, U+00A0
      {"\xE1\x9A\x80yes\xE2\x80\x8A", "yes"},  // U+1680, U+200A
      {"\xE2\x80\xAF"
       "a b\xE2\x81\x9F",
       "a b"},                             // U+202F, U+205F
      {"\xE2\x80\x8By", "\xE2\x80\x8By"},  // U+200B is not white space
      {"y\xE3\x80\x81", "y\xE3\x80\x81"},  // U+3001 is not either
      {"\xFF y \xFF", "\xFF y \xFF"},      // invalid bytes are kept
      {"\xE2\x80", "\xE2\x80"},            // a cut sequence is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(StripSpace(c.in), c.out) << c.in;
}

TEST(Emit, CallsObserverOnceAndToleratesNone) {
  std::vector<Event> seen;
  Observer observer = [&](const Event& e) { seen.push_back(e); };
  Emit(observer, Event{"approval", "summary", ""});
  Emit(Observer(), Event{"approval", "ignored", ""});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Kind, "approval");
  EXPECT_EQ(seen[0].Value, "summary");
}

}  // namespace
}  // namespace kestry::share
