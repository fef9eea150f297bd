#include "internal/rtc/net_loop.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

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

  base::Event gone;
  ASSERT_TRUE(loop.Post([&] {
    g_source_destroy(source);
    g_source_unref(source);
    g_object_unref(socket);
    loop.Stop();
    gone.Set();
  }));
  ASSERT_TRUE(gone.WaitFor(kWait));
  loop.Join();
  ::close(pair[1]);
  poll_count = nullptr;
}

}  // namespace
}  // namespace kestry::rtc::engine
