/*
 * Exercises the readers and writers of the io layer against kernel pipes, a full device, in-memory
 * text and the in-process pipes from NewPipe and NewSyncPipe. Two helpers turn a read into a
 * string or a Result, so a test can state which bytes arrived, which were left behind and which
 * error came back. A recurring check is that a cancelled read takes no input: what was there, or
 * is written later, reaches the next read. Tests with a second thread join it before they look at
 * what it stored.
 */
#include "internal/cli/io/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kestry::cli::io {
namespace {

// Owns both ends of a kernel pipe. A closed end is set to -1, so a test may close one early and
// the destructor will not close that number again, when it could already belong to another
// descriptor.
class OsPipe {
 public:
  OsPipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~OsPipe() {
    CloseRead();
    CloseWrite();
  }
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  // Returns void because ASSERT_EQ can only be used in such a function. The short texts used here
  // fit the pipe's buffer, so the write needs no reader.
  void Put(std::string_view s) {
    ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void CloseRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// One Read of at most n bytes, not a loop to the end. An empty string stands for the end of input;
// a failed read gives one too, but is recorded as a test failure first.
std::string ReadSome(Reader& r, size_t n = 64) {
  std::string buf(n, '\0');
  auto got = r.Read(base::MutableByteView(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  EXPECT_TRUE(got.ok());
  buf.resize(got.ok() ? *got : 0);
  return buf;
}

// Does not resize buf: only the first *n bytes of it are input, the rest is whatever it held
// before.
base::Result<size_t> ReadContextInto(Reader& r, const base::Context& ctx, std::string& buf) {
  return r.ReadContext(ctx,
                       base::MutableByteView(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
}

TEST(FdReader, ReadsUntilEndOfInput) {
  OsPipe p;
  FdReader r(p.read_fd(), "pipe");
  EXPECT_EQ(r.kind(), Reader::Kind::kFile);
  p.Put("abc");
  EXPECT_EQ(ReadSome(r), "abc");
  // The pipe is drained and its write end closed, so the next read reports the end instead of
  // blocking.
  p.CloseWrite();
  EXPECT_EQ(ReadSome(r), "");
}

TEST(FdReader, ReadContextReturnsDataAndEnd) {
  OsPipe p;
  FdReader r(p.read_fd(), "pipe");
  p.Put("xy");
  std::string buf(8, '\0');
  auto n = ReadContextInto(r, *base::Background(), buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(buf.substr(0, *n), "xy");
  p.CloseWrite();
  n = ReadContextInto(r, *base::Background(), buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST(FdReader, CancellationEndsABlockedReadAndConsumesNothing) {
  OsPipe p;
  FdReader r(p.read_fd(), "pipe");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  // The cancel may come before or during this read. Nothing has been written in either case, so
  // only the context can end it.
  std::thread reader([&, c = ctx] {
    std::string buf(8, '\0');
    auto n = ReadContextInto(r, *c, buf);
    err = n.ok() ? base::Error() : n.error();
  });
  cancel();
  reader.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  // Input written afterwards is still there for the next reader.
  p.Put("later");
  EXPECT_EQ(ReadSome(r), "later");
}

TEST(FdReader, AlreadyEndedContext) {
  OsPipe p;
  p.Put("data");
  FdReader r(p.read_fd(), "pipe");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  std::string buf(8, '\0');
  // Data is ready and the context has ended: the context wins, and the four bytes stay in the pipe
  // for the plain read.
  auto n = ReadContextInto(r, *ctx, buf);
  EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled));
  EXPECT_EQ(ReadSome(r), "data");
}

TEST(FdReader, ReadErrorNamesTheReader) {
  FdReader r(-1, "/dev/stdin");
  std::string buf(4, '\0');
  auto n = r.Read(base::MutableByteView(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "read /dev/stdin: bad file descriptor");
}

// poll skips negative descriptors, so a wait on -1 under a context that never ends could last for
// good. The read has to fail as a plain Read does.
TEST(FdReader, NegativeDescriptorDoesNotWaitForever) {
  FdReader r(-1, "/dev/stdin");
  std::string buf(4, '\0');
  auto n = ReadContextInto(r, *base::Background(), buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "read /dev/stdin: bad file descriptor");
}

TEST(FdWriter, WritesEverything) {
  OsPipe p;
  FdWriter w(p.write_fd(), "pipe");
  EXPECT_TRUE(w.WriteString("hello").ok());
  p.CloseWrite();
  FdReader r(p.read_fd(), "pipe");
  EXPECT_EQ(ReadSome(r), "hello");
}

TEST(FdWriter, FullDeviceIsAnError) {
  // /dev/full can be opened but fails each write with ENOSPC, so no disk has to be filled.
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdWriter w(fd, "/dev/stdout");
  base::Error err = w.WriteString("x");
  close(fd);
  EXPECT_EQ(err.text(), "write /dev/stdout: no space left on device");
}

TEST(FdWriter, ClosedPipeIsAnError) {
  // With the default action, writing to a pipe that has no read end kills the process instead of
  // returning EPIPE. The setting is process-wide and outlasts this test.
  signal(SIGPIPE, SIG_IGN);  // as the entry point does
  OsPipe p;
  p.CloseRead();
  FdWriter w(p.write_fd(), "/dev/stdout");
  EXPECT_EQ(w.WriteString("x").text(), "write /dev/stdout: broken pipe");
}

TEST(MemoryReader, ReadsInChunksAndHonoursContext) {
  MemoryReader r("abcdef");
  EXPECT_EQ(r.kind(), Reader::Kind::kMemory);
  EXPECT_EQ(ReadSome(r, 4), "abcd");
  EXPECT_EQ(r.Remaining(), "ef");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  std::string buf(4, '\0');
  EXPECT_TRUE(base::Is(ReadContextInto(r, *ctx, buf).error(), base::ErrCanceled));
  EXPECT_EQ(ReadSome(r), "ef");
  EXPECT_EQ(ReadSome(r), "");
}

TEST(OneByteReader, HandsOverOneByteWithTheInnerKind) {
  MemoryReader inner("xyz");
  OneByteReader r(inner);
  EXPECT_EQ(r.kind(), Reader::Kind::kMemory);
  // ReadSome offers 64 bytes, yet one is taken from the inner reader each time, which is why "z"
  // is still there after two reads.
  EXPECT_EQ(ReadSome(r), "x");
  EXPECT_EQ(ReadSome(r), "y");
  EXPECT_EQ(inner.Remaining(), "z");
}

TEST(OneByteReader, ReadContextEndsWithTheContext) {
  auto [reader, writer] = NewPipe();
  OneByteReader r(*reader);
  EXPECT_EQ(r.kind(), Reader::Kind::kPipe);
  ASSERT_TRUE(writer->WriteString("ab").ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::string buf(4, '\0');
  auto n = ReadContextInto(r, *ctx, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(ReadSome(r), "b");
  cancel();
  EXPECT_TRUE(base::Is(ReadContextInto(r, *ctx, buf).error(), base::ErrCanceled));
}

TEST(StringWriter, Collects) {
  StringWriter w;
  EXPECT_TRUE(w.WriteString("a").ok());
  EXPECT_TRUE(w.WriteString("bc").ok());
  EXPECT_EQ(w.Text(), "abc");
}

TEST(Pipe, CarriesBytesInOrderThenEnds) {
  auto [reader, writer] = NewPipe();
  EXPECT_EQ(reader->kind(), Reader::Kind::kPipe);
  EXPECT_TRUE(writer->WriteString("one ").ok());
  EXPECT_TRUE(writer->WriteString("two").ok());
  EXPECT_EQ(ReadSome(*reader, 4), "one ");
  // Closing the write end does not discard what was written: "two" is still delivered, and only
  // then the end.
  writer->Close();
  EXPECT_EQ(ReadSome(*reader), "two");
  EXPECT_EQ(ReadSome(*reader), "");
  EXPECT_TRUE(base::Is(writer->WriteString("x"), ErrPipeClosed));
}

TEST(Pipe, ReadWaitsForAWriterOnAnotherThread) {
  auto [reader, writer] = NewPipe();
  std::string got;
  std::thread t([&, r = reader.get()] { got = ReadSome(*r); });
  EXPECT_TRUE(writer->WriteString("hi").ok());
  t.join();
  EXPECT_EQ(got, "hi");
}

TEST(Pipe, CancellationEndsABlockedRead) {
  auto [reader, writer] = NewPipe();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread t([&, r = reader.get(), c = ctx] {
    std::string buf(8, '\0');
    auto n = ReadContextInto(*r, *c, buf);
    err = n.ok() ? base::Error() : n.error();
  });
  cancel();
  t.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_TRUE(writer->WriteString("kept").ok());
  EXPECT_EQ(ReadSome(*reader), "kept");
}

TEST(Pipe, ClosedReaderRefusesWrites) {
  auto [reader, writer] = NewPipe();
  reader->Close();
  EXPECT_TRUE(base::Is(writer->WriteString("x"), ErrPipeClosed));
  // Reading from the closed end is an end of input, not an error.
  EXPECT_EQ(ReadSome(*reader), "");
}

// The synchronous pipe as a command's input: the feeder's write returns once
// the command read the line, a prompt's ReadContext ends with the context, and
// dropping the feeder's end is the command's end of input.
TEST(SyncPipe, FeedsACommandLineByLine) {
  auto [reader, writer] = NewSyncPipe();
  EXPECT_EQ(reader->kind(), Reader::Kind::kPipe);
  // The write needs a thread of its own: made on this one, it would wait for the read that comes
  // after it.
  std::thread feeder([w = writer.get()] { EXPECT_TRUE(w->WriteString("y\n").ok()); });
  EXPECT_EQ(ReadSome(*reader), "y\n");
  feeder.join();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  std::string buf(8, '\0');
  auto n = ReadContextInto(*reader, *ctx, buf);
  EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled));
  // Nobody is reading, so it is the ended context that keeps this write from waiting.
  EXPECT_TRUE(base::Is(writer->WriteContext(*ctx, base::AsBytes("late")), base::ErrCanceled));

  writer.reset();
  EXPECT_EQ(ReadSome(*reader), "");
}

TEST(SyncPipe, ClosedReaderFailsAWaitingWrite) {
  auto [reader, writer] = NewSyncPipe();
  base::Error err;
  // The close may come before the write starts or while it waits; the error is the same.
  std::thread feeder([&, w = writer.get()] { err = w->WriteString("never read\n"); });
  reader->Close();
  feeder.join();
  EXPECT_TRUE(base::Is(err, ErrPipeClosed));
}

}  // namespace
}  // namespace kestry::cli::io
