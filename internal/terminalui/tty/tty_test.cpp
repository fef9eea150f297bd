/*
 * Exercises the terminal layer against real kernel objects: pseudo-terminals for the size check
 * and mode changes, pipes for output and key reads, and raised signals for cancellation. Frame
 * writing goes through a scripted output instead, so that a short, failing or blocked write
 * happens on a chosen call. There Send hands a frame over, the writer passes it to Write, and Done
 * yields its result. Order matters in several tests: the output's record is read after the writer
 * is closed, and a pipe's write end is closed before keys are read to their end.
 */
#include "internal/terminalui/tty/tty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/io_errors.h"

namespace kestry::terminalui::tty {
namespace {

using namespace std::chrono_literals;

TEST(Sequences, Lengths) {
  // Lengths alone are pinned here: a byte added to a sequence fails the test, a byte swapped for
  // another passes.
  EXPECT_EQ(kEnterSequence.size(), 69u);
  EXPECT_EQ(kLeaveSequence.size(), 63u);
  EXPECT_EQ(kMouseReset.size(), 32u);
  EXPECT_EQ(kPassThroughStart.size(), 102u);
  EXPECT_EQ(kPassThroughEnd.size(), 47u);
  // Both nonzero modes start with the full reset, so a switch from 1003 to 1000 does not build on
  // the earlier mode.
  EXPECT_EQ(mouseModeBytes(0), kMouseReset);
  EXPECT_EQ(mouseModeBytes(1003), std::string(kMouseReset) + "\x1b[?1003h\x1b[?1006h");
  EXPECT_EQ(mouseModeBytes(1000), std::string(kMouseReset) + "\x1b[?1000h\x1b[?1006h");
}

TEST(RawMode, LikeCfmakerawWithOneByteReads) {
  // Sets the flags raw mode has to clear, plus seven data bits and parity, so a rawMode that
  // returned its input unchanged would fail.
  termios cooked{};
  cooked.c_iflag = ICRNL | IXON | BRKINT;
  cooked.c_oflag = OPOST;
  cooked.c_lflag = ECHO | ICANON | ISIG | IEXTEN;
  cooked.c_cflag = CS7 | PARENB;
  const termios raw = rawMode(cooked);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | BRKINT), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  // The character size is a field of several bits, so the whole field is compared; on Linux a
  // leftover CS7 shares a bit with CS8.
  EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(raw.c_cflag & PARENB, 0u);
  // With these two values a read blocks until one byte is there and no timer runs.
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
}

// A pseudo-terminal of a given size, closed at the end.
struct Pty {
  explicit Pty(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    // An ASSERT cannot stand in a constructor because it returns a value there, so a failure is
    // recorded and the test runs on.
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  // The master sees no end of file while the slave is open, so 200 ms of quiet counts as the end
  // of the output.
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) return out;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  int master = -1, slave = -1;
};

TEST(Capable, Table) {
  struct Row {
    int cols, rows;
    const char* term;
    bool ok;
  };
  // The sizes bracket the minimum of 64 by 18. "dumb" is refused in any letter case, while an
  // empty or unset terminal name passes.
  const std::vector<Row> rows = {
      {64, 18, "xterm", true}, {63, 18, "xterm", false}, {64, 17, "xterm", false},
      {80, 24, "dumb", false}, {80, 24, "DUMB", false},  {80, 24, "DuMb", false},
      {80, 24, "", true},      {80, 24, nullptr, true},
  };
  for (const Row& row : rows) {
    Pty pty(row.cols, row.rows);
    EXPECT_EQ(capable(pty.slave, pty.slave, row.term), row.ok)
        << row.cols << "x" << row.rows << " " << (row.term ? row.term : "(unset)");
  }
  // A pipe on either side is refused even when the other side is a large enough terminal.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Pty pty(80, 24);
  EXPECT_FALSE(capable(pty.slave, p[1], "xterm"));
  EXPECT_FALSE(capable(p[0], pty.slave, "xterm"));
  close(p[0]);
  close(p[1]);
}

TEST(Session, EntersAndRestoresOnce) {
  Pty pty(80, 24);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  {
    auto session = Session::Enter(pty.slave, pty.slave);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(Session::Enter(pty.slave, pty.slave), nullptr);  // one at a time
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // A cut frame puts the cancel sequence ahead of the leave sequence. The expected output holds
    // one of each, so neither the second call nor the destructor may write again.
    session->Restore(/*cut_frame=*/true);
    session->Restore(true);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(pty.Drain(), std::string(kEnterSequence) + std::string(kCancelSequence) +
                             std::string(kLeaveSequence));
}

// An output that takes what its script says, one call at a time.
class ScriptedOutput : public FrameOutput {
 public:
  struct Step {
    size_t take;  // bytes taken
    bool fail;
    bool block;  // wait until released first
  };
  explicit ScriptedOutput(std::vector<Step> steps) : steps_(std::move(steps)) {}
  // Takes the next step, or accepts everything once the script has run out. The lock is dropped
  // during the wait, so an overlapping call could enter and would show in max_in_flight_.
  base::Result<size_t> Write(base::ByteView data, base::TimePoint) override {
    Step step{data.size(), false, false};
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      if (next_ < steps_.size()) step = steps_[next_++];
      written_.append(base::AsText(data.first(std::min(step.take, data.size()))));
    }
    if (step.block) release_.Wait();
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
    if (step.fail) return base::Error::New("EIO");
    return std::min(step.take, data.size());
  }
  base::Event release_;
  std::mutex mu_;
  std::string written_;
  int in_flight_ = 0, max_in_flight_ = 0;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(RenderWriter, ShortWriteThenTheNextFrame) {
  // The first call takes "ab" and the second takes nothing of "cd", which ends the frame as a
  // short write. "next" lies past the script and goes out whole.
  ScriptedOutput out({{2, false, false}, {0, false, false}});
  RenderWriter w(out, base::SteadyNow());
  ASSERT_TRUE(w.Send(B("abcd")));
  auto r = w.Done().Pop(*base::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(base::Is(r->err, ErrShortWrite));
  EXPECT_EQ(r->err.text(), "short write");
  ASSERT_TRUE(w.Send(B("next")));
  r = w.Done().Pop(*base::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->err);
  w.Close();
  // A whole frame followed the short one, so nothing is left cut; the next test ends on a failed
  // frame and expects true.
  EXPECT_FALSE(w.cut());
  EXPECT_EQ(out.written_, "abnext");
}

TEST(RenderWriter, ErrorsAndCutFrames) {
  // The three bytes taken are ESC P q, which open a Sixel string, so the failure leaves the
  // terminal in the middle of it.
  ScriptedOutput out({{3, false, false}, {0, true, false}});
  RenderWriter w(out, base::SteadyNow());
  ASSERT_TRUE(w.Send(B("\x1bPq#0;2;0;0;0")));
  auto r = w.Done().Pop(*base::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->err.text(), "EIO");
  w.Close();
  EXPECT_TRUE(w.cut());
  EXPECT_FALSE(w.Send(B("late")));
}

TEST(RenderWriter, OneFrameInFlightAndCloseJoins) {
  ScriptedOutput out({{4, false, true}});
  RenderWriter w(out, base::SteadyNow());
  ASSERT_TRUE(w.Send(B("slow")));
  // The writer holds the first frame; a second one waits in the hand-over.
  ASSERT_TRUE(w.Send(B("more")));
  out.release_.Set();
  ASSERT_TRUE(w.Done().Pop(*base::Background()).ok());
  ASSERT_TRUE(w.Done().Pop(*base::Background()).ok());
  w.Close();
  EXPECT_EQ(out.max_in_flight_, 1);
  EXPECT_EQ(out.written_, "slowmore");
}

TEST(TtyOutput, DeadlineOnAFullOutputLeavesTheSharedDescriptorBlocking) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  base::TimePoint now = base::Clock::now();
  TtyOutput out(p[1], [&] { return now; });
  EXPECT_EQ(fcntl(p[1], F_GETFL) & O_NONBLOCK, 0);
  std::string big(1 << 20, 'x');
  size_t total = 0;
  base::Error err;
  // The fake clock is already past the deadline once the pipe is full.
  while (!err) {
    // Nobody reads the pipe, so it fills up. While there is room a Write still counts its bytes
    // despite the late deadline.
    auto n = out.Write(base::AsBytes(big), now - 1s);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    total += *n;
  }
  EXPECT_TRUE(base::Is(err, ErrWriteTimeout));
  EXPECT_GT(total, 0u);
  // The flag belongs to the open file description, which duplicated descriptors share, so setting
  // it here would change their reads and writes too.
  EXPECT_EQ(fcntl(p[1], F_GETFL) & O_NONBLOCK, 0);
  close(p[0]);
  close(p[1]);
}

TEST(KeyReader, DeliversBytesThenEnds) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  KeyReader r(p[0]);
  ASSERT_EQ(write(p[1], "hi", 2), 2);
  // Without this close the reader would see no end of file, and the last Pop would wait for ever
  // on a context that is not cancelled.
  close(p[1]);
  std::string got;
  for (;;) {
    auto b = r.Keys().Pop(*base::Background());
    if (!b.ok()) break;
    got.push_back(static_cast<char>(*b));
  }
  EXPECT_EQ(got, "hi");
  close(p[0]);
}

TEST(KeyReader, StopsWhileBlockedInARead) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    KeyReader r(p[0]);
    r.Stop();
  }  // joined: the reader was waiting in poll, not in read(2)
  {
    // A full queue: the reader waits for room and still stops.
    KeyReader r(p[0]);
    // Twice the 1024 keys awaited below, so bytes are left over when the destructor has to stop
    // the reader.
    std::string many(2048, 'k');
    ASSERT_EQ(write(p[1], many.data(), many.size()), static_cast<ssize_t>(many.size()));
    while (r.Keys().Size() < 1024) std::this_thread::yield();
  }
  close(p[0]);
  close(p[1]);
}

TEST(SignalWake, TermAndHupCancel) {
  for (int sig : {SIGTERM, SIGHUP}) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    {
      SignalWake wake(cancel);
      ASSERT_EQ(raise(sig), 0);
      EXPECT_TRUE(ctx->Done().WaitFor(10s));
    }
    struct ::sigaction now {};
    sigaction(sig, nullptr, &now);
    // The inner scope has destroyed wake by now, so the default action must be back in place.
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

// The writer's errors are the values every unit reports.
TEST(TtyErrors, AreTheSharedValues) {
  EXPECT_TRUE(base::Is(ErrShortWrite, base::ErrShortWrite));
  EXPECT_TRUE(base::Is(ErrWriteTimeout, base::ErrIOTimeout));
}

}  // namespace
}  // namespace kestry::terminalui::tty
