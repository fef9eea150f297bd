/*
 * Checks the event loop and the dial that runs on it against real pipes and loopback sockets. The
 * first test records the order in which posts, timers and a descriptor watch run on the loop's
 * thread. The dial tests compare platformDialAsync with the blocking platformDial, which supplies
 * the expected error texts. DialOnLoop joins the two styles by passing the callback's result
 * through a queue to the test thread. Each test starts and stops its own loop, and the last one
 * dials after the stop.
 */
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "internal/tunnel/internal.h"

namespace kestry::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, PostsTimersAndWatchesRunInOrderOnTheLoopThread) {
  EventLoop loop;
  ASSERT_FALSE(loop.Start());
  EXPECT_TRUE(base::Is(loop.Start(), ErrEventLoopFailed));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Needs no lock: the callbacks write it one after another on one thread, and the test reads it
  // only after done, which is set after the last push.
  std::vector<std::string> seen;  // the loop thread's
  base::Event done;
  uint64_t token = 0;
  // Taken once, before anything is posted, so the three timers count from the same instant and the
  // 30 ms check at the end holds.
  const base::TimePoint now = base::Clock::now();
  ASSERT_TRUE(loop.Post([&] { seen.push_back("post 1"); }));
  ASSERT_TRUE(loop.Post([&] {
    EXPECT_TRUE(loop.InLoop());
    seen.push_back("post 2");
    // The timers are set in the order 30, 10, 20 but must fire by deadline: 10 first, then 30,
    // with 20 cancelled. The write in this one makes the pipe readable, which puts the watch last.
    loop.After(now + 30ms, [&] {
      seen.push_back("timer 30");
      uint8_t b = 1;
      ASSERT_EQ(::write(fds[1], &b, 1), 1);
    });
    loop.After(now + 10ms, [&] { seen.push_back("timer 10"); });
    const uint64_t dropped = loop.After(now + 20ms, [&] { seen.push_back("cancelled"); });
    loop.CancelTimer(dropped);
    // The callback removes its own watch through token. The assignment is done before the callback
    // can run, since both happen on the loop thread and the pipe is still empty.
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
  loop.Stop();
  EXPECT_FALSE(loop.Post([] {}));
  EXPECT_GE(base::Clock::now() - now, 30ms);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"post 1", "post 2", "timer 10", "timer 30", "readable"}));
  ::close(fds[0]);
  ::close(fds[1]);
}

std::string AddressOf(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

uint16_t PortOf(const std::string& address) {
  return uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Turns the callback dial into a blocking call. It must not be called on the loop thread, because
// the callback that fills the queue runs there and Pop would wait for ever.
base::Result<std::unique_ptr<TCPStream>> DialOnLoop(EventLoop& loop, const base::ContextPtr& ctx,
                                                    const std::string& network,
                                                    const std::string& address) {
  // Shared: the loop thread may still be inside the push when Pop returns.
  auto out = std::make_shared<base::Queue<base::Result<std::unique_ptr<TCPStream>>>>(1);
  platformDialAsync(loop, ctx, network, address, [&loop, out](auto result) {
    EXPECT_TRUE(loop.InLoop());
    out->TryPush(std::move(result)).IgnoreError();
  });
  auto r = out->Pop(*base::Background());
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

TEST(DialAsync, SameOutcomesAsTheWaitingDial) {
  EventLoop loop;
  ASSERT_FALSE(loop.Start());
  auto listener = std::move(*platformListen("tcp4", TCPAddress{{127, 0, 0, 1}, 0}));
  const std::string open = listener->Address();
  // Port 0 lets the system choose a free port. Closing this listener leaves an address where
  // nothing listens, for the refused case.
  auto closed_listener = std::move(*platformListen("tcp4", TCPAddress{{127, 0, 0, 1}, 0}));
  const std::string closed = closed_listener->Address();
  closed_listener->Close().IgnoreError();
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();

  // A connection that works.
  auto conn = DialOnLoop(loop, base::Background(), "tcp4", open);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted.ok());
  // The peer address that the accepting side sees must carry the dialler's own local port, which
  // shows that both ends belong to the same connection.
  EXPECT_EQ((*accepted)->RemoteAddress(),
            AddressOf(PortOf(static_cast<TCPConn&>(**conn).LocalAddress())));
  EXPECT_FALSE((*conn)->Write(base::AsBytes("x")).err);
  uint8_t b = 0;
  EXPECT_EQ((*accepted)->Read(base::MutableByteView(&b, 1)).count, 1);
  EXPECT_EQ(b, 'x');

  struct Case {
    std::string name;
    base::ContextPtr ctx;
    std::string network, address;
  };
  // The address case asks for tcp4 with an IPv6 address. The cancelled case uses the port that
  // does accept, so the context alone makes it fail.
  const std::vector<Case> cases = {
      {"refused", base::Background(), "tcp4", closed},
      {"address", base::Background(), "tcp4", "[::1]:22"},
      {"cancelled", cancelled, "tcp4", open},
  };
  for (const auto& c : cases) {
    auto want = platformDial(c.ctx, c.network, c.address);
    auto got = DialOnLoop(loop, c.ctx, c.network, c.address);
    ASSERT_FALSE(want.ok()) << c.name;
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), want.error().text()) << c.name;
  }
  // Equal texts alone would pass if both dials gave the same wrong error, so the kind is checked
  // too.
  EXPECT_TRUE(base::Is(DialOnLoop(loop, cancelled, "tcp4", open).error(), base::ErrCanceled));
  loop.Stop();
}

TEST(DialAsync, NothingRunsOnceTheLoopStopped) {
  EventLoop loop;
  ASSERT_FALSE(loop.Start());
  loop.Stop();
  bool ran = false;
  // The callback must be dropped, not run on the calling thread in place of the loop's.
  platformDialAsync(loop, base::Background(), "tcp4", "127.0.0.1:9", [&](auto) { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestry::tunnel
