/*
 * Checks dialing, listening and socket calls in two ways: recording callbacks show which network
 * and address get past the checks, and real loopback sockets show the resulting errors and data.
 * Listeners bind port 0 and the tests read the chosen port back from Address(). For dials on an
 * event loop, a queue carries the result from the loop thread to the test thread, where it is
 * compared with what the waiting dial gives for the same input. Such a dial can be waited for only
 * while its loop is running.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/io_errors.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {
namespace {

using namespace std::chrono_literals;

uint16_t PortOf(const std::string& address) {
  return uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Port 0 lets the kernel pick a free port, which keeps tests from colliding. Calls platformListen
// directly, without the checks of listenLoopback.
std::unique_ptr<TCPListener> AnyLoopbackListener() {
  auto l = platformListen("tcp4", TCPAddress{{127, 0, 0, 1}, 0});
  EXPECT_TRUE(l.ok());
  return std::move(*l);
}

TEST(Dial, ExactNetworkAndAddress) {
  std::string network, address;
  DialFunc record = [&](const base::ContextPtr&, const std::string& n,
                        const std::string& a) -> base::Result<std::unique_ptr<TCPStream>> {
    network = n;
    address = a;
    // The dial fails on purpose: the test is about the arguments it was given, and no socket is
    // opened.
    return base::Error::New("refused by test");
  };
  auto bg = base::Background();
  Descriptor v4{4, {10, 0, 0, 5}, 22};
  EXPECT_FALSE(dialExact(bg, featurecap::TCPConnect, v4, record).ok());
  EXPECT_EQ(network, "tcp4");
  EXPECT_EQ(address, "10.0.0.5:22");
  // Fifteen zero bytes and a 1 are ::1, which must arrive in brackets.
  base::Bytes one(16, 0);
  one[15] = 1;
  EXPECT_FALSE(dialExact(bg, featurecap::SSHForward, Descriptor{6, one, 22}, record).ok());
  EXPECT_EQ(network, "tcp6");
  EXPECT_EQ(address, "[::1]:22");

  // Emptied so that the check below can prove that none of the refused calls reached the dial.
  network.clear();
  EXPECT_TRUE(
      base::Is(dialExact(bg, featurecap::TCPListen, v4, record).error(), ErrTargetFeatureInvalid));
  // Four address bytes under family 6. Validation runs before numericEndpoint, hence
  // ErrTargetInvalid and not ErrEndpointInvalid.
  EXPECT_TRUE(base::Is(
      dialExact(bg, featurecap::TCPConnect, Descriptor{6, {10, 0, 0, 5}, 22}, record).error(),
      ErrTargetInvalid));
  EXPECT_EQ(network, "");
  EXPECT_TRUE(
      base::Is(dialExact(nullptr, featurecap::TCPConnect, v4, record).error(), ErrContextInvalid));
  DialFunc none = [](const base::ContextPtr&, const std::string&,
                     const std::string&) -> base::Result<std::unique_ptr<TCPStream>> {
    // Success with a null connection, which dialExact has to turn into an error.
    return std::unique_ptr<TCPStream>();
  };
  EXPECT_TRUE(
      base::Is(dialExact(bg, featurecap::TCPConnect, v4, none).error(), ErrTCPConnectionInvalid));
}

TEST(Dial, RealLoopbackAndRefused) {
  auto listener = AnyLoopbackListener();
  const uint16_t port = PortOf(listener->Address());
  auto conn = DialExact(base::Background(), featurecap::TCPConnect, {4, {127, 0, 0, 1}, port});
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // One thread is enough: the kernel completes the handshake into the listener's backlog, so the
  // dial returns before Accept is called.
  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted.ok());
  // The two ends mirror each other, which also shows that both sides are formatted alike.
  EXPECT_EQ((*accepted)->RemoteAddress(), (*conn)->LocalAddress());
  // With the listener gone, the port just used has nobody behind it and a second dial is refused.
  listener->Close().IgnoreError();
  auto refused = DialExact(base::Background(), featurecap::TCPConnect, {4, {127, 0, 0, 1}, port});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("connection refused"), std::string::npos)
      << refused.error().text();
}

TEST(Dial, ContextEndsAWaitingDial) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the dial begins, so platformDial returns ahead of any connect and it does not
  // matter whether something listens on port 9.
  cancel();
  auto r = DialExact(ctx, featurecap::TCPConnect, {4, {127, 0, 0, 1}, 9});
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

TEST(Listen, LoopbackOnly) {
  std::string network;
  TCPAddress got;
  ListenFunc record = [&](const std::string& n,
                          const TCPAddress& a) -> base::Result<std::unique_ptr<TCPListener>> {
    network = n;
    got = a;
    // Failing here means that port 8022 is not bound by the test.
    return base::Error::New("not bound by test");
  };
  EXPECT_FALSE(listenLoopback({4, {127, 0, 0, 1}, 8022}, record).ok());
  EXPECT_EQ(network, "tcp4");
  EXPECT_EQ(got.IP, (base::Bytes{127, 0, 0, 1}));
  EXPECT_EQ(got.Port, 8022);
  base::Bytes mapped(16, 0);
  // Builds ::ffff:127.0.0.1. It embeds a loopback address and must be refused all the same.
  mapped[10] = mapped[11] = 0xff, mapped[12] = 127, mapped[15] = 1;
  // Both wildcard addresses, a private address and the mapped one; none of them may get as far as
  // the listen callback.
  for (const Descriptor& d : std::vector<Descriptor>{{4, {0, 0, 0, 0}, 8022},
                                                     {6, base::Bytes(16, 0), 8022},
                                                     {4, {10, 0, 0, 5}, 8022},
                                                     {6, mapped, 8022}}) {
    // Reset in each round, so a value recorded for one address cannot be mistaken for another's.
    network.clear();
    EXPECT_TRUE(base::Is(listenLoopback(d, record).error(), ErrListenerRequiresLoopback));
    EXPECT_EQ(network, "");
  }
  // The address is valid here, so the error can only come from the missing callback.
  EXPECT_TRUE(
      base::Is(listenLoopback({4, {127, 0, 0, 1}, 8022}, nullptr).error(), ErrListenerInvalid));
}

TEST(Listen, PortInUseIsReportedUnchanged) {
  // Has to stay open to the end of the test, since it is what keeps the port taken.
  auto holder = AnyLoopbackListener();
  const uint16_t port = PortOf(holder->Address());
  auto second = ListenLoopback({4, {127, 0, 0, 1}, port});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("address already in use"), std::string::npos)
      << second.error().text();
}

TEST(Socket, InterruptWakesBlockedReadAndAccept) {
  auto listener = AnyLoopbackListener();
  const uint16_t port = PortOf(listener->Address());
  auto conn = DialExact(base::Background(), featurecap::TCPConnect, {4, {127, 0, 0, 1}, port});
  ASSERT_TRUE(conn.ok());
  auto server = std::move(*listener->Accept());
  IOResult r;
  std::thread reader([&] {
    base::Bytes buf(16);
    r = server->Read(base::MutableByteView(buf));
  });
  // Nothing waits for the reader to block first. Interrupt may come before or during the Read, and
  // both orders must end in ErrNetClosed.
  server->Interrupt();
  // The join comes before `r` is looked at, because the reader thread writes it without a lock.
  reader.join();
  EXPECT_TRUE(base::Is(r.err, ErrNetClosed));

  base::Error accept_err;
  std::thread acceptor([&] { accept_err = listener->Accept().error(); });
  // The same race as above, now for Accept: an interrupt that comes early must not be lost, or the
  // join would hang.
  listener->Interrupt();
  acceptor.join();
  EXPECT_TRUE(base::Is(accept_err, ErrNetClosed));
}

TEST(Socket, WriteToClosedPeerIsAnErrorNotASignal) {
  auto listener = AnyLoopbackListener();
  const uint16_t port = PortOf(listener->Address());
  auto conn =
      std::move(*DialExact(base::Background(), featurecap::TCPConnect, {4, {127, 0, 0, 1}, port}));
  auto server = std::move(*listener->Accept());
  server->Close().IgnoreError();
  base::Bytes data(65536, 1);
  base::Error err;
  // The first writes can succeed, as the kernel accepts data until the peer's reset arrives, so
  // the loop tries up to 100 times. A SIGPIPE would end the test program before the check.
  for (int i = 0; i < 100 && !err; ++i) err = conn->Write(data).err;
  EXPECT_TRUE(err);
}

TEST(Socket, WriteDeadline) {
  auto listener = AnyLoopbackListener();
  const uint16_t port = PortOf(listener->Address());
  auto conn =
      std::move(*DialExact(base::Background(), featurecap::TCPConnect, {4, {127, 0, 0, 1}, port}));
  auto server = std::move(*listener->Accept());
  // Already past when the first Write starts, yet writes go on succeeding while the socket has
  // room.
  ASSERT_FALSE(conn->SetWriteDeadline(base::Clock::now()));
  // 1 MiB a time, up to 1000 times, is far more than the socket buffers are expected to hold.
  base::Bytes data(1 << 20, 1);
  base::Error err;
  // Nobody reads: the buffers fill and the past deadline ends the write.
  for (int i = 0; i < 1000 && !err; ++i) err = conn->Write(data).err;
  EXPECT_TRUE(base::Is(err, ErrIOTimeout));
}

// A gathered write goes in part order as far as the socket takes it, says
// when it is full, and its errors are those of a single write.
TEST(Socket, GatheredWriteInOrderUntilFull) {
  auto listener = AnyLoopbackListener();
  const uint16_t port = PortOf(listener->Address());
  auto conn =
      std::move(*DialExact(base::Background(), featurecap::TCPConnect, {4, {127, 0, 0, 1}, port}));
  auto server = std::move(*listener->Accept());
  std::vector<base::Bytes> parts;
  base::Bytes want;
  for (int i = 0; i < 3; ++i) {
    // Sizes 100000, 100001 and 100002, filled with 'a', 'b' and 'c' and led by 0, 1 and 2, so that
    // swapped, lost or repeated pieces show up in the comparison.
    parts.emplace_back(size_t(100000 + i), uint8_t('a' + i));
    parts.back()[0] = uint8_t(i);
  }
  // Nobody reads yet: the buffers fill, part by part.
  size_t part = 0, done = 0;
  bool full = false;
  for (int i = 0; i < 1000 && !full; ++i) {
    base::ByteView views[3];
    size_t count = 0;
    for (size_t p = part; p < parts.size(); ++p, ++count) {
      // Only the first view starts inside its part. With part = 1 and done = 500, the views are
      // parts[1] from byte 500 and the whole of parts[2], and count is 2.
      views[count] = base::ByteView(parts[p]).subspan(p == part ? done : 0);
    }
    if (count == 0) {
      part = 0;  // round again, so that the buffers do fill
      continue;
    }
    IOResult r = conn->TryWriteV(views, count);
    if (base::Is(r.err, ErrSocketWouldBlock)) {
      // A full socket must have taken nothing, or `want` would miss bytes that the server later
      // reads.
      EXPECT_EQ(r.count, 0);
      full = true;
      break;
    }
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_GT(r.count, 0);
    // Spreads the count over the parts. From the start, a count of 150000 uses up part 0 with
    // 100000 bytes, then takes 50000 of part 1 and leaves part = 1, done = 50000.
    for (size_t n = size_t(r.count); n > 0;) {
      const size_t left = parts[part].size() - done;
      const size_t took = std::min(left, n);
      // Records just the bytes the socket accepted, in order, as the stream the server should see.
      want.insert(want.end(), parts[part].begin() + done, parts[part].begin() + done + took);
      n -= took;
      done += took;
      if (done == parts[part].size()) {
        ++part;
        done = 0;
      }
    }
  }
  EXPECT_TRUE(full);
  // Ends the stream so that the read loop below finishes with ErrEOF once the buffered data is
  // drained.
  ASSERT_FALSE(conn->CloseWrite());
  base::Bytes got, buf(65536);
  for (;;) {
    IOResult r = server->Read(base::MutableByteView(buf));
    // Appending before the error check is fine because Read returns count 0 along with an error.
    got.insert(got.end(), buf.begin(), buf.begin() + r.count);
    if (r.err) break;
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // Two parts are needed to test the gathered path, as a single one would be passed on to
  // TryWrite.
  base::ByteView views[2] = {parts[0], parts[1]};
  EXPECT_TRUE(base::Is(conn->TryWriteV(views, 2).err, ErrNetClosed));
  EXPECT_TRUE(base::Is(conn->TryWrite(parts[0]).err, ErrNetClosed));
}

TEST(Endpoint, Numeric) {
  EXPECT_EQ(numericEndpoint({4, {10, 0, 0, 5}, 22})->Address, "10.0.0.5:22");
  EXPECT_TRUE(base::Is(numericEndpoint({6, {10, 0, 0, 5}, 22}).error(), ErrEndpointInvalid));
  EXPECT_TRUE(base::Is(numericEndpoint({4, {10, 0, 5}, 22}).error(), ErrEndpointInvalid));
  base::Bytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  EXPECT_TRUE(base::Is(numericEndpoint({6, mapped, 22}).error(), ErrEndpointInvalid));
  // An ordinary IPv6 address has to survive the trip through text and back as 16 bytes.
  auto t = tcpAddress({6, base::Bytes(16, 0x20), 8022});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->first.IP.size(), 16u);
  EXPECT_EQ(t->second, "tcp6");
}

std::string AddressOf(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Blocks the calling thread until the loop delivers a result, so it must not be called from the
// loop thread itself.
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
  // Bound and closed again just to obtain a port on which a dial is refused.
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
  // LocalAddress is called on TCPConn; the cast holds because platformDialAsync creates that type.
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
  // In the "address" case a bracketed IPv6 text is given with "tcp4", so parsing fails before any
  // socket is opened.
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
    // Whole texts are compared, including the name of the failing step. The step words in
    // StartDial therefore have to match those that tcpsocket::Connect reports.
    EXPECT_EQ(got.error().text(), want.error().text()) << c.name;
  }
  // Equal text does not prove that the cause is wrapped, so this looks for the error value itself.
  EXPECT_TRUE(base::Is(DialOnLoop(loop, cancelled, "tcp4", open).error(), base::ErrCanceled));
  loop.Stop();
}

TEST(DialAsync, NothingRunsOnceTheLoopStopped) {
  EventLoop loop;
  ASSERT_FALSE(loop.Start());
  loop.Stop();
  bool ran = false;
  // The posted start is dropped along with its callback, so a caller gets no result at all from a
  // stopped loop.
  platformDialAsync(loop, base::Background(), "tcp4", "127.0.0.1:9", [&](auto) { ran = true; });
  EXPECT_FALSE(ran);
}

// The dial on a loop refuses what the waiting dial refuses, with the same
// errors, and hands the checked network and address to its dial.
TEST(DialAsync, ExactChecksAsTheWaitingDial) {
  EventLoop loop;
  ASSERT_FALSE(loop.Start());
  base::Bytes one(16, 0);
  one[15] = 1;
  struct Case {
    base::ContextPtr ctx;
    uint32_t feature;
    Descriptor target;
    bool null_connection;
  };
  // The first two pass the checks and fail in the dial. The next three are refused for feature,
  // target and context, and the last one gets a null connection.
  const Case cases[] = {
      {base::Background(), featurecap::TCPConnect, {4, {10, 0, 0, 5}, 22}, false},
      {base::Background(), featurecap::SSHForward, {6, one, 22}, false},
      {base::Background(), featurecap::TCPListen, {4, {10, 0, 0, 5}, 22}, false},
      {base::Background(), featurecap::TCPConnect, {6, {10, 0, 0, 5}, 22}, false},
      {nullptr, featurecap::TCPConnect, {4, {10, 0, 0, 5}, 22}, false},
      {base::Background(), featurecap::TCPConnect, {4, {10, 0, 0, 5}, 22}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string waiting_to, async_to;
    DialFunc waiting = [&](const base::ContextPtr&, const std::string& n,
                           const std::string& a) -> base::Result<std::unique_ptr<TCPStream>> {
      waiting_to = n + " " + a;
      if (c.null_connection) return std::unique_ptr<TCPStream>();
      return base::Error::New("refused by test");
    };
    AsyncDialFunc async = [&](EventLoop& l, const base::ContextPtr&, const std::string& n,
                              const std::string& a, DialDone done) {
      async_to = n + " " + a;
      // `c` is captured by reference, which holds because the test waits for the result before
      // moving to the next case.
      l.Post([&c, done] {
        if (c.null_connection) return done(std::unique_ptr<TCPStream>());
        done(base::Error::New("refused by test"));
      });
    };
    auto want = dialExact(c.ctx, c.feature, c.target, waiting);
    auto out = std::make_shared<base::Queue<std::string>>(1);
    dialExactAsync(loop, c.ctx, c.feature, c.target, async, [&loop, out](auto result) {
      EXPECT_TRUE(loop.InLoop());
      out->TryPush(result.ok() ? std::string("connected") : result.error().text()).IgnoreError();
    });
    auto got = out->Pop(*base::Background());
    ASSERT_TRUE(got.ok() && !want.ok()) << i;
    EXPECT_EQ(*got, want.error().text()) << i;
    // When the checks refuse a case, both strings stay empty, so this also shows that neither dial
    // was called.
    EXPECT_EQ(async_to, waiting_to) << i;
  }
  loop.Stop();
}

// The socket errors are the values every unit reports.
TEST(NetErrors, AreTheSharedValues) {
  // Code that knows only the base errors can then match what this package returns.
  EXPECT_TRUE(base::Is(ErrNetClosed, base::ErrNetClosed));
  EXPECT_TRUE(base::Is(ErrIOTimeout, base::ErrIOTimeout));
  EXPECT_TRUE(base::Is(ErrEOF, base::ErrEOF));
}

}  // namespace
}  // namespace kestry::tunnel
