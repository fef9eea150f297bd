/*
 * Checks that the pool hands back the same memory, keeps to its two bounds and gives a buffer to
 * one thread at a time. The first two tests run on one thread and compare exact counts; the last
 * has four threads share a pool.
 */
#include "internal/rtc/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestry::rtc::engine {
namespace {

TEST(BufferPoolTest, TakeReusesTheRoomOfAGivenBuffer) {
  BufferPool pool(4, 1 << 16);
  base::Bytes b(16384, 0x5a);
  // Moving the buffer in and out keeps its allocation, so the same address later proves reuse.
  const uint8_t* room = b.data();
  pool.Give(std::move(b));
  base::Bytes again = pool.Take();
  EXPECT_TRUE(again.empty());  // nothing of the old message shows
  EXPECT_GE(again.capacity(), 16384u);
  EXPECT_EQ(again.data(), room);
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(pool.Take().capacity(), 0u);  // empty pool: a fresh buffer
}

TEST(BufferPoolTest, KeepsOnlyWhatItsBoundsAllow) {
  struct Case {
    const char* name;
    size_t give_capacity;
    size_t gives;
    size_t kept;
  };
  // The pool below keeps 4 buffers of up to 65536 bytes: of ten gives four stay, and a capacity of
  // 65537 is one byte too many.
  const Case cases[] = {
      {"within bounds", 1024, 3, 3},
      {"more buffers than kept", 1024, 10, 4},
      {"a buffer above the room bound", (1 << 16) + 1, 2, 0},
      {"a buffer with no room", 0, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferPool pool(4, 1 << 16);
    for (size_t i = 0; i < c.gives; ++i) {
      base::Bytes b;
      // Sets the capacity while the size stays 0: the pool judges a buffer by its room, not its
      // contents.
      b.reserve(c.give_capacity);
      pool.Give(std::move(b));
    }
    EXPECT_EQ(pool.kept(), c.kept);
  }
}

// Buffers go round between threads as messages do; under ThreadSanitizer
// this also shows a buffer handed over is the taker's alone.
TEST(BufferPoolTest, BuffersGoRoundBetweenThreads) {
  BufferPool pool(8, 1 << 16);
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < kRounds; ++i) {
        base::Bytes b = pool.Take();
        ASSERT_TRUE(b.empty());
        // Sizes run from 100 to 1099, so buffers both grow and get reused with room to spare, well
        // below the bound.
        b.assign(size_t(100 + i % 1000), uint8_t(t));
        // Filled with the thread's own number: a write by another thread would show here.
        for (uint8_t v : b) ASSERT_EQ(v, uint8_t(t));
        pool.Give(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(pool.kept(), 8u);
}

}  // namespace
}  // namespace kestry::rtc::engine
