#include "internal/base/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <map>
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
// A post that is never woken for would leave its waiter here until the
// bound, which no healthy run comes near.
constexpr auto kStranded = 20s;

TEST(EventLoop, PostsFromManyThreadsAndFromTheLoopAllRunInOrderPerPoster) {
  EventLoop loop;
  ASSERT_FALSE(loop.Start());
  constexpr int kThreads = 8;
  constexpr int kPosts = 2000;
  // The loop thread's: the last sequence number seen from each poster, and
  // what ran out of order.
  std::map<int, int> last;
  int out_of_order = 0;
  std::atomic<int> ran{0};
  const int total = kThreads * kPosts * 2;  // each post makes one from the loop
  Event all;
  auto record = [&](int poster, int seq) {
    auto it = last.find(poster);
    if (it != last.end() && it->second >= seq) ++out_of_order;
    last[poster] = seq;
    if (ran.fetch_add(1) + 1 == total) all.Set();
  };
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        ASSERT_TRUE(loop.Post([&, t, i] {
          record(t, i);
          // Posted from the loop thread, while other threads post too: in
          // order behind what this poster (the loop) posted before.
          ASSERT_TRUE(loop.Post([&, t, i] { record(kThreads + t, i); }));
        }));
        // Now and then the loop runs dry, so that later posts find it idle.
        if (i % 97 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(all.WaitFor(kStranded)) << ran.load() << " of " << total << " ran";
  Event checked;
  ASSERT_TRUE(loop.Post([&] {
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(last.size(), size_t(2 * kThreads));
    for (const auto& [poster, seq] : last) EXPECT_EQ(seq, kPosts - 1) << poster;
    checked.Set();
  }));
  ASSERT_TRUE(checked.WaitFor(kStranded));
  loop.Stop();
}

TEST(EventLoop, NoPostIsStrandedOnAnIdleLoop) {
  EventLoop loop;
  ASSERT_FALSE(loop.Start());
  // One post at a time, each waited for, so every one of them reaches a
  // loop that has gone back to waiting (or is about to).
  for (int i = 0; i < 2000; ++i) {
    Event ran;
    ASSERT_TRUE(loop.Post([&] { ran.Set(); }));
    ASSERT_TRUE(ran.WaitFor(kStranded)) << "post " << i;
  }
  // Posts made on the loop thread, with nothing else to wake it: from
  // posted work (a chain, each link posting the next), from a timer and
  // from a watch handler.
  Event chain_done;
  std::function<void(int)> link = [&](int left) {
    if (left == 0) {
      chain_done.Set();
      return;
    }
    ASSERT_TRUE(loop.Post([&, left] { link(left - 1); }));
  };
  ASSERT_TRUE(loop.Post([&] { link(1000); }));
  ASSERT_TRUE(chain_done.WaitFor(kStranded));
  Event from_timer;
  ASSERT_TRUE(loop.Post([&] {
    loop.After(Clock::now() + 1ms, [&] { ASSERT_TRUE(loop.Post([&] { from_timer.Set(); })); });
  }));
  ASSERT_TRUE(from_timer.WaitFor(kStranded));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Event from_watch;
  uint64_t token = 0;
  ASSERT_TRUE(loop.Post([&] {
    token = loop.Watch(fds[0], EPOLLIN, [&](uint32_t) {
      loop.Unwatch(token);
      ASSERT_TRUE(loop.Post([&] { from_watch.Set(); }));
    });
    ASSERT_NE(token, 0u);
  }));
  uint8_t b = 1;
  ASSERT_EQ(::write(fds[1], &b, 1), 1);
  ASSERT_TRUE(from_watch.WaitFor(kStranded));
  loop.Stop();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventLoop, OneWakeServesWhatIsPostedUntilTheLoopTakesIt) {
  EventLoop loop;
  ASSERT_FALSE(loop.Start());
  Event busy, release, done;
  ASSERT_TRUE(loop.Post([&] {
    busy.Set();
    release.Wait();
  }));
  ASSERT_TRUE(busy.WaitFor(kStranded));
  // The loop is inside its batch: the first of these wakes it for the next
  // take, the rest ride along.
  const uint64_t before = loop.PostWakes();
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(loop.Post([&, i] { order.push_back(i); }));
  EXPECT_EQ(loop.PostWakes() - before, 1u);
  // Posts from the loop thread never write: the loop takes them before it
  // waits again.
  ASSERT_TRUE(loop.Post([&] {
    const uint64_t inside = loop.PostWakes();
    for (int i = 100; i < 200; ++i) ASSERT_TRUE(loop.Post([&, i] { order.push_back(i); }));
    EXPECT_EQ(loop.PostWakes(), inside);
    ASSERT_TRUE(loop.Post([&] { done.Set(); }));
  }));
  release.Set();
  ASSERT_TRUE(done.WaitFor(kStranded));
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  loop.Stop();
}

}  // namespace
}  // namespace kestry::base
