/*
 * Runs connections and listeners against each other over the loopback interface, with real sockets
 * and no fakes. Most tests start from Connected, which gives both ends of one connection, and then
 * end a read, write or accept in a particular way and check the Status that comes back. Where
 * another thread does the waiting, the test does not wait for it to block first: the expected
 * result is the same whether the call was already waiting or had yet to start.
 */
#include "internal/tcpsocket/tcpsocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <future>
#include <memory>
#include <vector>

namespace kestry::tcpsocket {
namespace {

sockaddr_storage Loopback(uint16_t port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

uint16_t PortOf(const sockaddr_storage& ss) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

std::unique_ptr<Listener> Listen() {
  ListenFailure failure;
  // Port 0 lets the kernel pick a free port, which the tests then read back through LocalName.
  auto l = Listener::Listen(Loopback(0), sizeof(sockaddr_in), &failure);
  EXPECT_NE(l, nullptr) << failure.step << ": " << failure.sys_errno;
  return l;
}

Dialed Dial(uint16_t port) {
  DialOptions options;
  options.limit = base::Clock::now() + std::chrono::seconds(5);
  return Connect(*base::Background(), Loopback(port), sizeof(sockaddr_in), options);
}

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

Pair Connected() {
  Pair p;
  p.listener = Listen();
  // Dialing before Accept works on one thread because the kernel completes the handshake for a
  // listening socket and queues the connection.
  Dialed d = Dial(PortOf(*p.listener->LocalName()));
  EXPECT_EQ(d.status, Status::kOk) << d.step << ": " << d.sys_errno;
  p.client = std::make_unique<Conn>(d.fd);
  int fd = -1;
  EXPECT_EQ(p.listener->Accept(&fd).status, Status::kOk);
  p.server = std::make_unique<Conn>(fd);
  return p;
}

base::ByteView View(const std::string& s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(TcpSocketTest, HalfCloseDeliversDataThenEndOfInput) {
  Pair p = Connected();
  EXPECT_EQ(p.client->WriteSome(View("hello")).count, 5u);
  EXPECT_EQ(p.client->ShutdownWrite().status, Status::kOk);
  EXPECT_EQ(p.client->WriteSome(View("x")).status, Status::kClosed);
  uint8_t buf[16];
  std::string got;
  // TCP keeps no message boundaries, so the five bytes may come in several reads; the loop
  // collects them until the status changes.
  for (;;) {
    IoResult r = p.server->Read(buf);
    if (r.status != Status::kOk) {
      EXPECT_EQ(r.status, Status::kEndOfInput);
      break;
    }
    got.append(reinterpret_cast<char*>(buf), r.count);
  }
  EXPECT_EQ(got, "hello");
  // The other direction still works.
  EXPECT_EQ(p.server->WriteSome(View("back")).count, 4u);
  EXPECT_EQ(p.client->Read(buf).count, 4u);
}

TEST(TcpSocketTest, InterruptEndsABlockedReadAsClosed) {
  Pair p = Connected();
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    return p.server->Read(buf).status;
  });
  p.server->Interrupt();
  EXPECT_EQ(reader.get(), Status::kClosed);
  uint8_t buf[16];
  // Interrupt shuts the write side too, so the peer sees an orderly end of input, unlike after
  // Abort.
  EXPECT_EQ(p.client->Read(buf).status, Status::kEndOfInput);
}

TEST(TcpSocketTest, AbortResetsInsteadOfEndingCleanly) {
  Pair p = Connected();
  p.server->Abort();
  uint8_t buf[16];
  EXPECT_EQ(p.server->Read(buf).status, Status::kClosed);
  // The reset goes out at this close, through the zero linger that Abort has set; until then the
  // client has been told nothing.
  EXPECT_EQ(p.server->Release(), 0);
  IoResult r = p.client->Read(buf);
  EXPECT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.sys_errno, ECONNRESET);
}

TEST(TcpSocketTest, WriteWaitsUntilItsLimitWhenThePeerDoesNotRead) {
  Pair p = Connected();
  std::vector<uint8_t> chunk(1 << 16);
  Limit limit;
  limit.at = base::Clock::now() + std::chrono::milliseconds(50);
  IoResult r;
  // The first writes succeed until the buffers of both ends are full, since the server never
  // reads. The limit is one point in time shared by all the writes, not 50 ms for each.
  do {
    r = p.client->WriteSome(chunk, limit);
  } while (r.status == Status::kOk);
  EXPECT_EQ(r.status, Status::kTimedOut);
}

TEST(TcpSocketTest, LimitKeptByTheCallerEndsAWaitWhenWoken) {
  Pair p = Connected();
  std::atomic<bool> passed{false};
  Limit limit;
  limit.passed = [&] { return passed.load(); };
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    return p.server->Read(buf, limit).status;
  });
  // The flag must be set before the wake-up: a reader woken first could check its limit, find it
  // not passed and wait again with nobody left to wake it.
  passed = true;
  p.server->WakeReader();
  EXPECT_EQ(reader.get(), Status::kTimedOut);
}

TEST(TcpSocketTest, CloseWakesAPendingAcceptAndReleasesThePort) {
  auto l = Listen();
  const uint16_t port = PortOf(*l->LocalName());
  auto acceptor = std::async(std::launch::async, [&] {
    int fd = -1;
    return l->Accept(&fd).status;
  });
  EXPECT_EQ(l->Close(), 0);
  EXPECT_EQ(acceptor.get(), Status::kClosed);
  int fd = -1;
  EXPECT_EQ(l->Accept(&fd).status, Status::kClosed);
  // With the listening socket closed, the kernel refuses the connection, which shows that Close
  // really gave up the port.
  Dialed d = Dial(port);
  EXPECT_EQ(d.status, Status::kFailed);
  EXPECT_STREQ(d.step, "connect");
  EXPECT_EQ(d.sys_errno, ECONNREFUSED);
}

}  // namespace
}  // namespace kestry::tcpsocket
