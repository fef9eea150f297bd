#include "internal/chat/conn.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/io_errors.h"

namespace kestry::chat {
namespace {

using namespace std::chrono_literals;

// A connected pair over loopback TCP.
struct TCPPair {
  ListenerPtr listener;
  ConnPtr dialed, accepted;

  TCPPair() {
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().text();
    listener = std::move(*l);
    auto d = DialTCP(base::Background(), listener->Address());
    EXPECT_TRUE(d.ok()) << d.error().text();
    dialed = *d;
    auto a = listener->Accept();
    EXPECT_TRUE(a.ok()) << a.error().text();
    accepted = *a;
  }
};

TEST(TCPConn, DeadlinesBoundTheWaitOnly) {
  TCPPair p;
  uint8_t buf[16];
  // What has arrived is read even once the deadline has passed.
  ASSERT_FALSE(p.dialed->Write(base::AsBytes("early")));
  p.accepted->SetReadDeadline(base::Clock::now() + 20ms);
  std::this_thread::sleep_for(30ms);
  auto n = p.accepted->Read(base::MutableByteView(buf));
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "early");
  EXPECT_TRUE(p.accepted->Read(base::MutableByteView(buf)).error().SameAs(ErrIOTimeout));

  // A deadline set while a read waits under a later one ends that wait.
  p.accepted->SetReadDeadline(base::Clock::now() + 1h);
  std::thread reader([&] {
    EXPECT_TRUE(p.accepted->Read(base::MutableByteView(buf)).error().SameAs(ErrIOTimeout));
  });
  std::this_thread::sleep_for(20ms);
  p.accepted->SetReadDeadline(base::Clock::now() + 10ms);
  reader.join();

  // Removed, the deadline no longer ends a read.
  p.accepted->SetReadDeadline(std::nullopt);
  ASSERT_FALSE(p.dialed->Write(base::AsBytes("late")));
  n = p.accepted->Read(base::MutableByteView(buf));
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "late");

  // A write fails before its first byte once the deadline has passed, and
  // reports what went out when it passes on a full socket.
  size_t written = 99;
  p.dialed->SetWriteDeadline(base::Clock::now() - 1ms);
  EXPECT_TRUE(p.dialed->Write(base::AsBytes("x"), &written).SameAs(ErrIOTimeout));
  EXPECT_EQ(written, 0u);
  const std::vector<uint8_t> big(32 << 20, 7);
  p.dialed->SetWriteDeadline(base::Clock::now() + 50ms);
  EXPECT_TRUE(p.dialed->Write(big, &written).SameAs(ErrIOTimeout));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
}

TEST(TCPConn, CloseWakesEveryCallAndEndsTheStream) {
  TCPPair p;
  uint8_t buf[16];
  std::thread reader([&] {
    EXPECT_TRUE(p.accepted->Read(base::MutableByteView(buf)).error().SameAs(ErrConnClosed));
  });
  std::thread acceptor([&] { EXPECT_TRUE(p.listener->Accept().error().SameAs(ErrConnClosed)); });
  std::this_thread::sleep_for(20ms);
  p.accepted->Close();
  p.listener->Close();
  reader.join();
  acceptor.join();
  p.accepted->Close();  // again: nothing more
  EXPECT_TRUE(p.accepted->Write(base::AsBytes("x")).SameAs(ErrConnClosed));
  EXPECT_TRUE(p.listener->Accept().error().SameAs(ErrConnClosed));
  // The other end reads the end of the stream.
  EXPECT_TRUE(p.dialed->Read(base::MutableByteView(buf)).error().SameAs(ErrEndOfStream));
}

TEST(TCPConn, AddressesAndDialFailures) {
  TCPPair p;
  EXPECT_EQ(p.dialed->RemoteAddr(), p.listener->Address());
  EXPECT_EQ(p.accepted->LocalAddr(), p.listener->Address());
  EXPECT_EQ(p.accepted->RemoteAddr(), p.dialed->LocalAddr());
  const std::string gone = p.listener->Address();
  p.listener.reset();

  int sys_errno = -1;
  EXPECT_FALSE(ListenTCP("localhost:1", &sys_errno).ok());
  EXPECT_EQ(sys_errno, 0);

  auto refused = DialTCP(base::Background(), gone);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "dial tcp " + gone + ": Connection refused");
  EXPECT_FALSE(DialTCP(base::Background(), "127.0.0.1").ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(DialTCP(ctx, gone).error().SameAs(base::ErrCanceled));
}

// The connection's errors are the values every unit reports.
TEST(ConnErrors, AreTheSharedValues) {
  EXPECT_TRUE(base::Is(ErrConnClosed, base::ErrNetClosed));
  EXPECT_TRUE(base::Is(ErrIOTimeout, base::ErrIOTimeout));
  EXPECT_TRUE(base::Is(ErrEndOfStream, base::ErrEOF));
}

}  // namespace
}  // namespace kestry::chat
