/*
 * Drives Wire over socket pairs and checks exact bytes, error texts and limits. Most reading tests
 * use frames built by hand and some sending tests look at the raw bytes received, so a mistake
 * shared by both directions would still show. Frames of the largest size are written from a second
 * thread while the test reads, because a write may wait until the other end takes the bytes.
 */
#include "internal/chat/wire.h"

#include <gtest/gtest.h>

#include "internal/chat/conn.h"
#include "internal/chat/test_util.h"

namespace kestry::chat {
namespace {

std::string Frame(std::string_view text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(text);
}

// Everything the other end of a socket pair has received so far.
std::string Pending(Conn& conn) {
  // With the deadline already due, a read on an empty socket is expected to fail instead of
  // waiting, and that failure ends the loop.
  conn.SetReadDeadline(base::Clock::now());
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = conn.Read(base::MutableByteView(buf));
    if (!n.ok()) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  // Cleared so that later reads on this connection are not cut off by the old deadline.
  conn.SetReadDeadline(std::nullopt);
  return out;
}

TEST(Packet, GoldenBytes) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  Wire w(pair->first);
  ASSERT_FALSE(w.send(Typed("ping")));
  EXPECT_EQ(Pending(*pair->second), Frame(R"({"type":"ping"})"));
  EXPECT_EQ(EncodePacket(Typed("ping")).size(), 15u);

  Packet offer = Typed("offer");
  offer.IDs = {"m1", "m<2>"};
  offer.Conversation = "c1";
  EXPECT_EQ(EncodePacket(offer),
            R"({"ids":["m1","m\u003c2\u003e"],"type":"offer","conversation":"c1"})");

  Identity self = testing::TestIdentity(1);
  Member m = self.Member();
  Packet hello = Typed("hello");
  hello.Member = m;
  EXPECT_EQ(EncodePacket(hello), R"({"type":"hello","member":)" + Encode(m) + "}");
  auto back = DecodePacket(EncodePacket(hello));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, hello);
}

TEST(Packet, ReadTable) {
  // About 16020 bytes, under the frame limit, so the refusal comes from the nesting and not from
  // the size. It sits in an unknown member, which shows that ignored members count toward the
  // depth too.
  const std::string deep =
      R"({"type":"ping","x":)" + std::string(8000, '[') + std::string(8000, ']') + "}";
  struct Case {
    std::string name;
    std::string bytes;
    std::string result;  // type read, or the error text
  };
  // The bare length rows pass an explicit count of 4 because their bytes include nulls. "cut
  // short" keeps the 4 length bytes and 6 of the 15 text bytes.
  const std::vector<Case> cases = {
      {"ping", Frame(R"({"type":"ping"})"), "ping"},
      {"extra member", Frame(R"({"type":"hello","extra":1})"), "hello"},
      {"mixed case member", Frame(R"({"Type":"ping"})"), "ping"},
      {"white space", Frame(" {\"TYPE\" : \"ready\"}\n"), "ready"},
      {"unknown type", Frame(R"({"type":"HELLO"})"), "CHAT_PROTOCOL_VERSION"},
      {"no type", Frame(R"({"conversation":"c"})"), "CHAT_PROTOCOL_VERSION"},
      {"two values", Frame(R"({"type":"ping"}{"type":"ping"})"), "CHAT_INVALID_DATA"},
      {"not an object", Frame(R"(["ping"])"), "CHAT_INVALID_DATA"},
      {"wrong type", Frame(R"({"type":1})"), "CHAT_INVALID_DATA"},
      {"ids not a list", Frame(R"({"type":"offer","ids":"a"})"), "CHAT_INVALID_DATA"},
      {"member not an object", Frame(R"({"type":"hello","member":[]})"), "CHAT_INVALID_DATA"},
      {"deep nesting", Frame(deep), "CHAT_INVALID_DATA"},
      {"length 0", std::string(4, '\0'), "CHAT_INVALID_DATA"},
      {"length 16385", std::string("\x00\x00\x40\x01", 4), "CHAT_INVALID_DATA"},
      {"cut short", Frame(R"({"type":"ping"})").substr(0, 10), "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = SocketPair();
    ASSERT_TRUE(pair.ok());
    ASSERT_FALSE(pair->second->Write(base::AsBytes(c.bytes)));
    // Closing the writing end lets the cut-short row finish with EOF; otherwise the reader would
    // wait for the remaining bytes.
    pair->second->Close();
    Wire w(pair->first);
    auto p = w.read();
    EXPECT_EQ(p.ok() ? p->Type : p.error().text(), c.result);
  }
  // 16384 bytes are read in full.
  std::string big = R"({"type":"ping","conversation":")";
  // The 2 leaves room for the closing quote and brace. With the 31 bytes before the value, the
  // fixed text is 33 bytes, the number used below and in the send test.
  big += std::string(kMaxPacketBytes - big.size() - 2, 'c') + "\"}";
  ASSERT_EQ(big.size(), kMaxPacketBytes);
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  std::thread t([&] { ASSERT_FALSE(pair->second->Write(base::AsBytes(Frame(big)))); });
  Wire w(pair->first);
  auto p = w.read();
  t.join();
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->Conversation.size(), kMaxPacketBytes - 33);
}

TEST(Packet, SizeLimitOnSend) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  Wire w(pair->first);
  Packet p = Typed("ping");
  // 16351 characters plus 33 fixed bytes make exactly 16384, the largest packet that can be sent.
  p.Conversation = std::string(kMaxPacketBytes - 33, 'c');
  EXPECT_EQ(PacketSize(p), kMaxPacketBytes);
  std::thread t([&] { EXPECT_FALSE(w.send(p)); });
  Wire r(pair->second);
  auto got = r.read();
  t.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, p);

  // One more character makes 16385 bytes: the send fails and not even the length reaches the other
  // end.
  p.Conversation += 'c';
  EXPECT_TRUE(w.send(p).SameAs(ErrInvalid));
  EXPECT_EQ(Pending(*pair->second), "");
}

TEST(Packet, QueueLimit) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  Wire w(pair->first);
  EXPECT_TRUE(w.queue(Typed("ping")).SameAs(ErrInvalid));  // no session yet
  w.MakeQueue();
  for (size_t i = 0; i < kOutgoingQueue; ++i) ASSERT_FALSE(w.queue(Typed("ping")));
  // The 513th packet, as nothing takes any out. It has a type of its own but is dropped, and the
  // size stays at 512.
  base::Error err = w.queue(Typed("ready"));
  EXPECT_EQ(err.text(), "CHAT_QUEUE_LIMIT");
  EXPECT_EQ(w.out()->Size(), kOutgoingQueue);
}

TEST(Packet, WriteDeadlineWhenPeerDoesNotRead) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  // Replaces the default of 20 seconds so that the test ends quickly.
  Wire w(pair->first, WireOptions{std::chrono::milliseconds(50)});
  Packet p = Typed("ping");
  p.Conversation = std::string(16000, 'c');
  base::Error err;
  // Each frame takes 16037 bytes with its length, so the unread data piles up until a write has to
  // wait and times out. The count only keeps the loop finite.
  for (int i = 0; i < 1000 && !err; ++i) err = w.send(p);
  EXPECT_TRUE(err.SameAs(ErrIOTimeout)) << err.text();
}

}  // namespace
}  // namespace kestry::chat
