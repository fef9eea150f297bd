#include "internal/rtc/net_loop.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/sync.h"

namespace kestry::rtc::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// The loop's polls, and those that returned with a descriptor ready other
// than the watched socket: the context waking itself.
struct PollCount {
  int socket_fd = -1;
  std::atomic<int> polls{0};
  std::atomic<int> woken{0};
};
PollCount* poll_count = nullptr;

gint CountingPoll(GPollFD* fds, guint n, gint timeout) {
  const gint r = g_poll(fds, n, timeout);
  ++poll_count->polls;
  for (guint i = 0; i < n; ++i) {
    if (fds[i].revents != 0 && fds[i].fd != poll_count->socket_fd) {
      ++poll_count->woken;
      break;
    }
  }
  return r;
}

// Runs `last` (if any) and then Stop on the network thread, waits for
// both, and joins the thread.
void StopOnLoop(NetLoop& loop, const std::function<void()>& last = {}) {
  base::Event stopped;
  ASSERT_TRUE(loop.Post([&] {
    if (last) last();
    loop.Stop();
    stopped.Set();
  }));
  ASSERT_TRUE(stopped.WaitFor(kWait));
  loop.Join();
}

struct Reader {
  base::Queue<int> got{1024};
};

gboolean ReadOne(GSocket* socket, GIOCondition, gpointer data) {
  char b;
  if (g_socket_receive(socket, &b, 1, nullptr, nullptr) == 1) {
    static_cast<Reader*>(data)->got.TryPush(int(b)).IgnoreError();
  }
  return G_SOURCE_CONTINUE;
}

// A socket source that stays polled while it is dispatched: reading one
// datagram after another, each sent once the one before was read, wakes
// the loop for the socket alone. (GLib's default takes the descriptor out
// of the poll set for the callback and back, waking the loop by itself
// twice per read.)
TEST(NetLoopTest, SocketSourcesKeptPolledDoNotWakeTheirLoop) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  PollCount count;
  count.socket_fd = pair[0];
  poll_count = &count;
  NetLoop loop;
  g_main_context_set_poll_func(loop.context(), CountingPoll);
  loop.Start();

  Reader reader;
  GSocket* socket = nullptr;
  GSource* source = nullptr;
  base::Event ready;
  ASSERT_TRUE(loop.Post([&] {
    socket = g_socket_new_from_fd(pair[0], nullptr);
    const guint before = loop.LastSourceId();
    source = g_socket_create_source(socket, G_IO_IN, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(ReadOne), &reader, nullptr);
    g_source_attach(source, loop.context());
    // A source attached before `before` is left as it is.
    GSource* other = g_socket_create_source(socket, G_IO_OUT, nullptr);
    g_source_attach(other, loop.context());
    loop.KeepSocketSourcesPolled(g_source_get_id(other));
    EXPECT_FALSE(g_source_get_can_recurse(other));
    g_source_destroy(other);
    g_source_unref(other);
    loop.KeepSocketSourcesPolled(before);
    ready.Set();
  }));
  ASSERT_TRUE(ready.WaitFor(kWait));
  EXPECT_TRUE(g_source_get_can_recurse(source));

  constexpr int kReads = 200;
  const int woken_before = count.woken.load();
  const int polls_before = count.polls.load();
  for (int i = 0; i < kReads; ++i) {
    const char b = char(i);
    ASSERT_EQ(::send(pair[1], &b, 1, 0), 1);
    auto got = reader.got.PopUntil(*base::Background(), base::Clock::now() + kWait);
    ASSERT_TRUE(got.ok() && got->has_value()) << "read " << i;
    EXPECT_EQ(**got, int(b));
  }
  EXPECT_LE(count.woken.load() - woken_before, kReads / 20);
  EXPECT_LE(count.polls.load() - polls_before, kReads + kReads / 20);

  StopOnLoop(loop, [&] {
    g_source_destroy(source);
    g_source_unref(source);
    g_object_unref(socket);
  });
  ::close(pair[1]);
  poll_count = nullptr;
}

TEST(NetLoopTest, PostsFromManyThreadsAndFromTheLoopAllRunInOrderPerPoster) {
  NetLoop loop;
  loop.Start();
  constexpr int kThreads = 8;
  constexpr int kPosts = 2000;
  // The network thread's: the last sequence number seen from each poster,
  // and what ran out of order.
  std::map<int, int> last;
  int out_of_order = 0;
  std::atomic<int> ran{0};
  const int total = kThreads * kPosts * 2;  // each post makes one from the loop
  base::Event all;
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
          ASSERT_TRUE(loop.Post([&, t, i] { record(kThreads + t, i); }));
        }));
        // Now and then the loop runs dry, so that later posts find it idle.
        if (i % 97 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(all.WaitFor(kWait)) << ran.load() << " of " << total << " ran";
  StopOnLoop(loop, [&] {
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(last.size(), size_t(2 * kThreads));
    for (const auto& [poster, seq] : last) EXPECT_EQ(seq, kPosts - 1) << poster;
  });
}

TEST(NetLoopTest, NoPostIsStrandedOnAnIdleLoop) {
  NetLoop loop;
  loop.Start();
  // One post at a time, each waited for, so every one of them reaches a
  // loop that has gone back to waiting (or is about to).
  for (int i = 0; i < 2000; ++i) {
    base::Event ran;
    ASSERT_TRUE(loop.Post([&] { ran.Set(); }));
    ASSERT_TRUE(ran.WaitFor(kWait)) << "post " << i;
  }
  // Posts made on the network thread, with nothing else to wake it: from
  // posted work (a chain, each link posting the next) and from a timer.
  base::Event chain_done;
  std::function<void(int)> link = [&](int left) {
    if (left == 0) {
      chain_done.Set();
      return;
    }
    ASSERT_TRUE(loop.Post([&, left] { link(left - 1); }));
  };
  ASSERT_TRUE(loop.Post([&] { link(1000); }));
  ASSERT_TRUE(chain_done.WaitFor(kWait));
  struct Timed {
    NetLoop* loop;
    base::Event done;
  } timed{&loop, {}};
  ASSERT_TRUE(loop.Post([&] {
    loop.AddTimeout(
        1,
        [](gpointer p) -> gboolean {
          auto* t = static_cast<Timed*>(p);
          EXPECT_TRUE(t->loop->Post([t] { t->done.Set(); }));
          return G_SOURCE_REMOVE;
        },
        &timed);
  }));
  ASSERT_TRUE(timed.done.WaitFor(kWait));
  StopOnLoop(loop);
  EXPECT_FALSE(loop.Post([] {}));
}

// Posts that reach a loop busy with its turn are run by its next turn
// without a wake-up of the loop.
TEST(NetLoopTest, PostsToABusyLoopDoNotWakeIt) {
  PollCount count;
  poll_count = &count;
  NetLoop loop;
  g_main_context_set_poll_func(loop.context(), CountingPoll);
  loop.Start();
  base::Event busy, release, done;
  ASSERT_TRUE(loop.Post([&] {
    busy.Set();
    release.Wait();
  }));
  ASSERT_TRUE(busy.WaitFor(kWait));
  const int woken_before = count.woken.load();
  std::vector<int> order;  // the network thread's
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(loop.Post([&, i] { order.push_back(i); }));
  ASSERT_TRUE(loop.Post([&] { done.Set(); }));
  release.Set();
  ASSERT_TRUE(done.WaitFor(kWait));
  EXPECT_EQ(count.woken.load(), woken_before);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  StopOnLoop(loop);
  poll_count = nullptr;
}

}  // namespace
}  // namespace kestry::rtc::engine
