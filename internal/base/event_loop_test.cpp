#include "internal/base/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace kestry::base {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, PostsTimersAndWatchesRunInOrderOnTheLoopThread) {
  EventLoop loop;
  ASSERT_FALSE(loop.Start());
  EXPECT_TRUE(Is(loop.Start(), ErrEventLoopFailed));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> seen;  // the loop thread's
  Event done;
  uint64_t token = 0;
  const TimePoint now = Clock::now();
  ASSERT_TRUE(loop.Post([&] { seen.push_back("post 1"); }));
  ASSERT_TRUE(loop.Post([&] {
    EXPECT_TRUE(loop.InLoop());
    seen.push_back("post 2");
    loop.After(now + 30ms, [&] {
      seen.push_back("timer 30");
      uint8_t b = 1;
      ASSERT_EQ(::write(fds[1], &b, 1), 1);
    });
    loop.After(now + 10ms, [&] { seen.push_back("timer 10"); });
    const uint64_t dropped = loop.After(now + 20ms, [&] { seen.push_back("cancelled"); });
    loop.CancelTimer(dropped);
    token = loop.Watch(fds[0], EPOLLIN, [&](uint32_t events) {
      EXPECT_TRUE(events & EPOLLIN);
      uint8_t b;
      ASSERT_EQ(::read(fds[0], &b, 1), 1);
      seen.push_back("readable");
      loop.Unwatch(token);
      done.Set();
    });
    EXPECT_NE(token, 0u);
  }));
  EXPECT_FALSE(loop.InLoop());
  done.Wait();
  EXPECT_FALSE(loop.Done().IsSet());
  loop.Stop();
  EXPECT_TRUE(loop.Done().IsSet());
  EXPECT_FALSE(loop.Post([] {}));
  EXPECT_GE(Clock::now() - now, 30ms);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"post 1", "post 2", "timer 10", "timer 30", "readable"}));
  ::close(fds[0]);
  ::close(fds[1]);
}
}  // namespace
}  // namespace kestry::base
