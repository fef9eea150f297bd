/*
 * Exercises SyncPipe with a real thread on the other end of each blocking call. The tests cover
 * when a write returns, what a close or a cancelled context does to a waiting side, and that two
 * writers do not mix. Apart from the concurrent reads that pace them, no test sleeps to force an
 * order: the expected results hold whichever thread gets there first.
 */
#include "internal/base/sync_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/base/context.h"

namespace kestry::base {
namespace {

// Reads up to `n` bytes, at most `chunk` per call. Stops early on an error or end of input, so a
// short result shows up in the caller's comparison instead of hanging the test.
std::string ReadN(SyncPipe& pipe, size_t n, size_t chunk) {
  std::string got;
  while (got.size() < n) {
    std::string buf(std::min(chunk, n - got.size()), '\0');
    auto r = pipe.Read(MutableByteView(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (!r.ok() || r.value() == 0) break;
    got.append(buf, 0, r.value());
  }
  return got;
}

TEST(SyncPipeTest, WriteReturnsOnlyOnceTheReaderTookEveryByte) {
  SyncPipe pipe;
  std::atomic<bool> returned{false};
  Error err = Error::New("unset");
  size_t taken = 0;
  std::thread writer([&] {
    err = pipe.Write(AsBytes("hello world"), nullptr, &taken);
    returned = true;
  });
  EXPECT_EQ(ReadN(pipe, 5, 5), "hello");
  // Six bytes are still pending, so the write cannot have returned.
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ReadN(pipe, 6, 64), " world");
  writer.join();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(taken, 11u);
}

TEST(SyncPipeTest, ClosingEitherEndEndsTheOtherSide) {
  {  // read end closed under a waiting write: the write fails, partly taken
    SyncPipe pipe;
    Error err;
    size_t taken = 0;
    std::thread writer([&] { err = pipe.Write(AsBytes("abcdef"), nullptr, &taken); });
    // Getting two bytes proves the write is under way before the close; four of its six bytes are
    // then left, so `taken` is 6 - 4 = 2.
    EXPECT_EQ(ReadN(pipe, 2, 2), "ab");
    pipe.CloseRead();
    writer.join();
    EXPECT_TRUE(Is(err, ErrPipeClosed));
    EXPECT_EQ(taken, 2u);
    EXPECT_TRUE(Is(pipe.Write(AsBytes("x")), ErrPipeClosed));
    uint8_t b;
    EXPECT_TRUE(Is(pipe.Read(MutableByteView(&b, 1)).error(), ErrPipeClosed));
  }
  {  // write end closed: a waiting read sees the end of input, later writes fail
    SyncPipe pipe;
    // Starts at 99 so that the 0 checked below can only come from the read.
    Result<size_t> got = size_t{99};
    std::thread reader([&] {
      uint8_t b[4];
      got = pipe.Read(MutableByteView(b, sizeof b));
    });
    pipe.CloseWrite();
    reader.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), 0u);
    EXPECT_TRUE(Is(pipe.Write(AsBytes("x")), ErrPipeClosed));
  }
}

TEST(SyncPipeTest, WaitsEndWithTheContext) {
  SyncPipe pipe;
  {
    auto [ctx, cancel] = WithCancel(Background());
    Result<size_t> got = size_t{0};
    std::thread reader([&] {
      uint8_t b[4];
      got = pipe.Read(MutableByteView(b, sizeof b), ctx.get());
    });
    // Either order gives the same error: a read that starts after the cancel finds the context
    // ended and does not sleep.
    cancel();
    reader.join();
    EXPECT_TRUE(Is(got.error(), ErrCanceled));
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    Error err;
    std::thread writer([&] { err = pipe.Write(AsBytes("line\n"), ctx.get()); });
    cancel();
    writer.join();
    EXPECT_TRUE(Is(err, ErrCanceled));
  }
  // Nothing was left behind by the cut waits: a plain exchange still works.
  std::thread writer([&] { EXPECT_TRUE(pipe.Write(AsBytes("ok")).ok()); });
  EXPECT_EQ(ReadN(pipe, 2, 8), "ok");
  writer.join();
}

TEST(SyncPipeTest, ConcurrentWritesAreNotInterleaved) {
  SyncPipe pipe;
  const std::string a(1000, 'a'), b(1000, 'b');
  std::thread wa([&] { EXPECT_TRUE(pipe.Write(AsBytes(a)).ok()); });
  std::thread wb([&] { EXPECT_TRUE(pipe.Write(AsBytes(b)).ok()); });
  // Seven does not divide 1000: after 142 reads of 7 bytes the first write has 6 left, and the
  // next read returns just those 6, since one read does not span two writes.
  const std::string got = ReadN(pipe, 2000, 7);
  wa.join();
  wb.join();
  EXPECT_TRUE(got == a + b || got == b + a);
}

}  // namespace
}  // namespace kestry::base
