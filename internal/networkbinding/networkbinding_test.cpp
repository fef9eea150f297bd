/*
 * Drives Set over real loopback sockets: the tests bind services, dial the addresses the slots
 * report and check which connection, or which error, comes back. Slots are fetched once, before
 * any Replace, and used again afterwards, so a slot that stopped following its service's binding
 * would show. Replace's error texts are compared in full because they carry the service index and
 * the port. Ports for replacements come from FreePort, which has already released them when it
 * returns.
 */
#include "internal/networkbinding/networkbinding.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace kestry::networkbinding {
namespace {

using std::chrono::seconds;

uint16_t PortOf(const std::string& addr) {
  return uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// A port that was free a moment ago.
uint16_t FreePort() {
  // Port 0 lets the system choose. The listener is destroyed on return, after its port has been
  // read, so the caller can bind that number itself.
  auto l = TcpListener::ListenLoopback(0);
  EXPECT_TRUE(l.ok());
  return (*l)->Port();
}

std::shared_ptr<TcpConn> Dial(const std::string& addr) {
  auto c = DialTCP(*base::Background(), addr, seconds(3));
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? *c : nullptr;
}

// Sends one byte through a fresh connection and checks that the slot hands
// over that connection.
void ExpectSlotAccepts(Listener& slot, const std::string& addr) {
  auto client = Dial(addr);
  ASSERT_TRUE(client);
  // Writing before the slot's Accept does not block: the system completes the connection and
  // buffers the byte on its own.
  ASSERT_FALSE(client->Write(base::AsBytes("k")).err);
  auto accepted = slot.Accept();
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  uint8_t b = 0;
  // Reading the client's byte ties the accepted connection to this client; Accept succeeding alone
  // could mean some other connection.
  ASSERT_FALSE((*accepted)->Read(base::MutableByteView(&b, 1)).err);
  EXPECT_EQ(b, 'k');
}

TEST(Set, NewBindsFreeLoopbackPorts) {
  auto [set, err] = Set::New(3);
  ASSERT_FALSE(err) << err.text();
  auto slots = set->Listeners();
  ASSERT_EQ(slots.size(), 3u);
  for (auto& s : slots) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s->Addr().rfind("127.0.0.1:", 0), 0u);
    ExpectSlotAccepts(*s, s->Addr());
  }
  EXPECT_NE(slots[0]->Addr(), slots[1]->Addr());
  // 0 and 129 lie just outside the permitted 1 to 128; -1 covers a negative count.
  for (int n : {0, 129, -1}) {
    auto [none, e] = Set::New(n);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(e.text(), "NETWORK_TARGET_COUNT");
  }
}

TEST(Set, ZerosKeepEveryPort) {
  auto [set, err] = Set::New(3);
  ASSERT_FALSE(err);
  auto slots = set->Listeners();
  std::vector<std::string> before = {slots[0]->Addr(), slots[1]->Addr(), slots[2]->Addr()};
  auto addrs = set->Replace({0, 0, 0});
  ASSERT_TRUE(addrs.ok());
  EXPECT_EQ(*addrs, before);
  // Compares shared pointers, so the slots must be the same objects and not merely have equal
  // addresses.
  EXPECT_EQ(set->Listeners(), slots);
  ExpectSlotAccepts(*slots[1], before[1]);
}

TEST(Set, ReplaceRebindsOnlyTheChangedService) {
  auto [set, err] = Set::New(3);
  ASSERT_FALSE(err);
  auto slots = set->Listeners();
  std::string old0 = slots[0]->Addr();
  std::string keep1 = slots[1]->Addr();
  // A connection accepted before the replacement keeps running.
  auto early = Dial(old0);
  // Taken out of the slot before Replace, so it belongs to the caller and retiring the binding
  // must leave it open.
  auto earlyAccepted = slots[0]->Accept();
  ASSERT_TRUE(earlyAccepted.ok());

  uint16_t port = FreePort();
  auto addrs = set->Replace({port, 0, 0});
  ASSERT_TRUE(addrs.ok()) << addrs.error().text();
  EXPECT_EQ((*addrs)[0], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ((*addrs)[1], keep1);
  EXPECT_EQ(slots[0]->Addr(), (*addrs)[0]);
  EXPECT_EQ(set->Listeners(), slots);

  ASSERT_FALSE(early->Write(base::AsBytes("still")).err);
  // Sized for the five bytes of "still", so ReadFull succeeds only if the whole message arrives.
  uint8_t buf[5];
  EXPECT_FALSE(ReadFull(**earlyAccepted, buf));

  // The old port is gone: refused, or at best closed at once.
  auto stale = DialTCP(*base::Background(), old0, seconds(3));
  // A dial that still succeeds is tolerated only if the connection then yields no data.
  if (stale.ok()) {
    uint8_t b;
    EXPECT_TRUE((*stale)->Read(base::MutableByteView(&b, 1)).err);
  }
  ExpectSlotAccepts(*slots[0], (*addrs)[0]);
}

TEST(Set, PortListErrors) {
  auto [set, err] = Set::New(3);
  ASSERT_FALSE(err);
  uint16_t port = FreePort();
  auto dup = set->Replace({port, port, 0});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "NETWORK_PORT_DUPLICATE:" + std::to_string(port));
  // The text carries a port suffix, yet the error must still match the plain ErrPortDuplicate
  // value.
  EXPECT_TRUE(base::Is(dup.error(), ErrPortDuplicate));
  EXPECT_EQ(set->Replace({0, 0}).error().text(), "NETWORK_PORT_COUNT");
  EXPECT_EQ(set->Replace({}).error().text(), "NETWORK_PORT_COUNT");
  // The Set has three services, so a list that is too short, empty or over MaxServices gets the
  // same count error.
  EXPECT_EQ(set->Replace(std::vector<uint16_t>(129, 0)).error().text(), "NETWORK_PORT_COUNT");
}

TEST(Set, UnavailablePortChangesNothing) {
  auto [set, err] = Set::New(3);
  ASSERT_FALSE(err);
  auto slots = set->Listeners();
  std::vector<std::string> before = {slots[0]->Addr(), slots[1]->Addr(), slots[2]->Addr()};
  // Stays in scope to the end of the test, which keeps the port occupied while Replace tries to
  // bind it.
  auto held = TcpListener::ListenLoopback(0);  // another program's port
  ASSERT_TRUE(held.ok());
  uint16_t heldPort = (*held)->Port();
  uint16_t fresh = FreePort();
  // Service 0 could take its new port, but service 1 cannot, so the call as a whole must fail and
  // name index 1.
  auto r = set->Replace({fresh, heldPort, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "NETWORK_PORT_UNAVAILABLE:1:" + std::to_string(heldPort));
  EXPECT_TRUE(base::Is(r.error(), ErrPortUnavailable));
  // The listener opened for service 0 in that call was closed again.
  auto again = TcpListener::ListenLoopback(fresh);
  EXPECT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(slots[0]->Addr(), before[0]);
  ExpectSlotAccepts(*slots[0], before[0]);

  // A port cannot move from one service to another in the same call.
  uint16_t p0 = PortOf(before[0]);
  // The leading 0 keeps service 0 on p0, so service 1 finds the port in use. The list names p0
  // only once, hence the unavailable error and not the duplicate one.
  auto move = set->Replace({0, p0, 0});
  ASSERT_FALSE(move.ok());
  EXPECT_EQ(move.error().text(), "NETWORK_PORT_UNAVAILABLE:1:" + std::to_string(p0));
}

TEST(Set, CloseEndsAcceptsAndReplaces) {
  auto [set, err] = Set::New(2);
  ASSERT_FALSE(err);
  auto slots = set->Listeners();
  // The thread may or may not have reached Accept when the Set closes; either order must end in
  // the same error.
  auto waiting = std::async(std::launch::async, [&] { return slots[0]->Accept(); });
  ASSERT_FALSE(slots[1]->Close());  // closing one slot closes the whole Set
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "use of closed network connection");
  EXPECT_FALSE(slots[1]->Accept().ok());
  // The list has the right length for two services, so only the closed state can cause this error.
  EXPECT_EQ(set->Replace({0, 0}).error().text(), "NETWORK_BINDING_CLOSED");
  set->Close();  // idempotent
}

TEST(Set, ConnectionWaitingAtARetiredBindingIsNeverHandedOver) {
  auto [set, err] = Set::New(1);
  ASSERT_FALSE(err);
  auto slot = set->Listeners()[0];
  std::string old = slot->Addr();
  // Accepted by the pump but not yet taken by the session.
  auto waiting = Dial(old);
  ASSERT_FALSE(waiting->Write(base::AsBytes("old")).err);
  auto addrs = set->Replace({FreePort()});
  ASSERT_TRUE(addrs.ok());
  // The first connection the slot hands over is one made to the new port.
  auto fresh = Dial((*addrs)[0]);
  ASSERT_FALSE(fresh->Write(base::AsBytes("new")).err);
  auto got = slot->Accept();
  ASSERT_TRUE(got.ok());
  uint8_t buf[3];
  ASSERT_FALSE(ReadFull(**got, buf));
  // Both clients sent three bytes, so the content alone tells which connection the slot handed
  // over.
  EXPECT_EQ(std::string(buf, buf + 3), "new");
  uint8_t b;
  EXPECT_TRUE(waiting->Read(base::MutableByteView(&b, 1)).err);  // closed
}

}  // namespace
}  // namespace kestry::networkbinding
