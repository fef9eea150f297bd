/*
 * Checks connections, dials and listeners against real loopback sockets. Connect supplies both
 * ends of a connection, optionally on a manual clock so that deadlines pass without waiting. Calls
 * meant to block run in std::async while the test thread closes the socket or advances the clock.
 * Those tests do not depend on the call having blocked already, since a close or an expiry also
 * applies to a call that starts later.
 */
#include "internal/networkbinding/tcp.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "internal/base/io_errors.h"

namespace kestry::networkbinding {
namespace {

using std::chrono::seconds;

// The listener is kept along with both ends so that tests can still ask for its address; client is
// the dialled end, server the accepted one.
struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
};

Pair Connect(streammux::Clock* clock = nullptr) {
  Pair p;
  auto l = TcpListener::ListenLoopback(0, clock);
  EXPECT_TRUE(l.ok()) << l.error().text();
  p.listener = std::move(l).value();
  // Dialling before Accept on a single thread works because the system completes the connection
  // and queues it for the listener.
  auto c = DialTCP(*base::Background(), p.listener->Address(), seconds(3), clock);
  EXPECT_TRUE(c.ok()) << c.error().text();
  p.client = *c;
  auto s = p.listener->Accept();
  EXPECT_TRUE(s.ok());
  p.server = *s;
  return p;
}

// Any error ends the loop and is dropped, so end of input, a close and a time-out look alike to
// the caller.
std::string ReadAll(TcpConn& c) {
  std::string out;
  char buf[256];
  for (;;) {
    auto r = c.Read(base::MutableByteView(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    // Appended before the error is examined, so bytes that arrive together with an error are kept.
    out.append(buf, r.n);
    if (r.err) return out;
  }
}

TEST(Tcp, HalfCloseLetsTheOtherDirectionFinish) {
  Pair p = Connect();
  EXPECT_EQ(p.client->LocalAddress().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(p.client->RemoteAddress(), p.listener->Address());
  ASSERT_FALSE(p.client->Write(base::AsBytes("question")).err);
  // Without the half-close the server would never see end of input and ReadAll below would wait
  // forever.
  ASSERT_FALSE(p.client->CloseWrite());
  EXPECT_EQ(ReadAll(*p.server), "question");
  ASSERT_FALSE(p.server->Write(base::AsBytes("answer")).err);
  ASSERT_FALSE(p.server->Close());
  EXPECT_EQ(ReadAll(*p.client), "answer");
}

TEST(Tcp, CloseWakesAPendingRead) {
  Pair p = Connect();
  auto reading = std::async(std::launch::async, [&] {
    uint8_t b;
    return p.server->Read(base::MutableByteView(&b, 1));
  });
  // May run before or after the read has started; both must give the closed error.
  ASSERT_FALSE(p.server->Close());
  EXPECT_EQ(reading.get().err.text(), "use of closed network connection");
  EXPECT_TRUE(base::Is(p.server->Write(base::AsBytes("x")).err, ErrNetClosed));
}

TEST(Tcp, DeadlinesOnAManualClock) {
  streammux::ManualClock clock;
  Pair p = Connect(&clock);
  p.server->SetDeadline(clock.Now() + seconds(60));
  auto reading = std::async(std::launch::async, [&] {
    uint8_t b;
    return p.server->Read(base::MutableByteView(&b, 1));
  });
  // One second short of the deadline: the zero wait merely polls, and timeout means the read has
  // not finished.
  clock.Advance(seconds(59));
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Brings the clock to exactly 60 seconds, so reaching the deadline already counts as expired.
  clock.Advance(seconds(1));
  EXPECT_EQ(reading.get().err.text(), "i/o timeout");
  // A new deadline clears the expiry.
  p.server->SetReadDeadline(std::nullopt);
  // Only the server's read deadline was lifted; its write deadline remains expired, so the data
  // comes from the client.
  ASSERT_FALSE(p.client->Write(base::AsBytes("z")).err);
  uint8_t b = 0;
  EXPECT_FALSE(p.server->Read(base::MutableByteView(&b, 1)).err);
  EXPECT_EQ(b, 'z');
}

TEST(Tcp, DialFailures) {
  auto l = TcpListener::ListenLoopback(0);
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Address();
  // Closing the listener leaves an address that was valid a moment ago but now refuses
  // connections.
  ASSERT_FALSE((*l)->Close());
  auto refused = DialTCP(*base::Background(), addr, seconds(3));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("dial tcp " + addr), std::string::npos);
  // A host name and a missing port are both rejected as addresses, before any connection is tried.
  EXPECT_FALSE(DialTCP(*base::Background(), "localhost:22", seconds(1)).ok());
  EXPECT_FALSE(DialTCP(*base::Background(), "127.0.0.1", seconds(1)).ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto cancelled = DialTCP(*ctx, addr, seconds(1));
  ASSERT_FALSE(cancelled.ok());
  // The context's own error comes back, not a dial text, so callers can tell a cancellation from a
  // refusal.
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
}

TEST(Tcp, ListenerCloseWakesAcceptAndFreesThePort) {
  auto l = TcpListener::ListenLoopback(0);
  ASSERT_TRUE(l.ok());
  uint16_t port = (*l)->Port();
  auto accepting = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  ASSERT_FALSE((*l)->Close());
  auto r = accepting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrNetClosed));
  // The first listener object still exists here, so it is Close and not the destructor that must
  // have released the port.
  auto again = TcpListener::ListenLoopback(port);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

// The connection's errors are the values every unit reports, so Is matches
// them whichever unit they pass through.
TEST(TcpErrors, AreTheSharedValues) {
  EXPECT_TRUE(base::Is(ErrNetClosed, base::ErrNetClosed));
  EXPECT_TRUE(base::Is(ErrIOTimeout, base::ErrIOTimeout));
}

}  // namespace
}  // namespace kestry::networkbinding
