#include "internal/chat/frame_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "internal/chat/native_dial.h"
#include "internal/chat/secure.h"
#include "internal/chat/test_util.h"
#include "internal/chat/wire.h"
#include "internal/payload/payload.h"
#include "internal/testsupport/memory_transport.h"

namespace kestry::chat {
namespace {

using namespace std::chrono_literals;

// What a's link close saw. The close callback holds it (and the channels)
// itself: a deadline may run that callback while the pair goes, since a
// Close made meanwhile returns without waiting for it.
struct LinkCloses {
  std::atomic<int> count{0};
  base::Event done;
};

// Two payload channels over an in-memory pair, each as a frame connection
// that counts its link closes.
struct Pair {
  std::shared_ptr<payload::Channel> a_channel, b_channel;
  std::shared_ptr<FrameConn> a, b;
  std::shared_ptr<LinkCloses> a_link = std::make_shared<LinkCloses>();

  Pair() {
    auto [ta, tb] = testsupport::NewMemoryTransportPair();
    const base::Bytes secret(32, 9);
    auto ctx = base::Background();
    base::Result<std::unique_ptr<payload::Channel>> jb = base::Error::New("unset");
    std::thread t([&, tb = tb] { jb = payload::Open(*ctx, tb, secret, "joiner"); });
    auto ja = payload::Open(*ctx, ta, secret, "initiator");
    t.join();
    EXPECT_TRUE(ja.ok() && jb.ok());
    a_channel = std::move(ja).value();
    b_channel = std::move(jb).value();
    a = FrameConn::New(ctx, a_channel, [channel = a_channel, link = a_link] {
      channel->Close().IgnoreError();
      ++link->count;
      link->done.Set();
    });
    b = FrameConn::New(ctx, b_channel, [channel = b_channel] { channel->Close().IgnoreError(); });
  }
  ~Pair() {
    a->Close();
    b->Close();
  }
};

TEST(FrameConn, WritesPiecesAndReadsRemainders) {
  Pair p;
  base::Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  size_t written = 0;
  ASSERT_FALSE(p.a->Write(data, &written));
  EXPECT_EQ(written, 20000u);
  auto ctx = base::Background();
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; ++i) sizes.push_back(p.b_channel->Incoming().Pop(*ctx)->size());
  EXPECT_EQ(sizes, (std::vector<size_t>{8192, 8192, 3616}));

  // A 100-byte read after an 8192-byte message keeps 8092 for later reads,
  // and no read crosses into the next message.
  ASSERT_FALSE(p.a->Write(base::ByteView(data).first(8192)));
  ASSERT_FALSE(p.a->Write(base::ByteView(data).first(10)));
  uint8_t buf[10000];
  EXPECT_EQ(*p.b->Read(base::MutableByteView(buf, 100)), 100u);
  EXPECT_EQ(*p.b->Read(base::MutableByteView(buf, sizeof(buf))), 8092u);
  EXPECT_EQ(std::memcmp(buf, data.data() + 100, 8092), 0);
  EXPECT_EQ(*p.b->Read(base::MutableByteView(buf, sizeof(buf))), 10u);
  EXPECT_FALSE(p.a->Write(base::ByteView()));
}

TEST(FrameConn, RandomWritesAndReadsKeepTheStream) {
  Pair p;
  std::mt19937 rng(42);
  base::Bytes sent;
  for (int i = 0; i < 60; ++i) {
    base::Bytes chunk(rng() % 30000 + 1);
    for (auto& c : chunk) c = static_cast<uint8_t>(rng());
    sent.insert(sent.end(), chunk.begin(), chunk.end());
  }
  std::thread writer([&] {
    size_t at = 0;
    std::mt19937 wr(7);
    while (at < sent.size()) {
      size_t n = std::min<size_t>(wr() % 30000 + 1, sent.size() - at);
      ASSERT_FALSE(p.a->Write(base::ByteView(sent).subspan(at, n)));
      at += n;
    }
  });
  base::Bytes got;
  uint8_t buf[20000];
  while (got.size() < sent.size()) {
    auto n = p.b->Read(base::MutableByteView(buf, rng() % sizeof(buf) + 1));
    ASSERT_TRUE(n.ok());
    got.insert(got.end(), buf, buf + *n);
  }
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST(FrameConn, PastDeadlineClosesTheLink) {
  Pair p;
  p.a->SetDeadline(base::Clock::now() - 1s);
  ASSERT_TRUE(p.a_link->done.WaitFor(10s));
  uint8_t byte;
  EXPECT_TRUE(p.a->Read(base::MutableByteView(&byte, 1)).error().SameAs(ErrEndOfStream));
  EXPECT_TRUE(p.a->Write(base::ByteView(&byte, 1)));
  p.a->Close();
  EXPECT_EQ(p.a_link->count.load(), 1);
}

TEST(FrameConn, ReplacedAndRemovedDeadlinesDoNothing) {
  Pair first, second;
  // Far enough ahead that the removal just below comes first, even on a
  // loaded machine.
  const auto removed_at = base::Clock::now() + 250ms;
  first.a->SetReadDeadline(removed_at);
  first.a->SetWriteDeadline(std::nullopt);
  // A deadline that outlives its connection.
  {
    Pair gone;
    gone.a->SetDeadline(base::Clock::now() + 10ms);
  }
  // The timer runs in time order: once this one fired, the others had their turn.
  second.a->SetDeadline(std::max(removed_at, base::Clock::now()) + 60ms);
  ASSERT_TRUE(second.a_link->done.WaitFor(10s));
  EXPECT_FALSE(first.a_link->done.IsSet());
  EXPECT_FALSE(first.a->Write(base::AsBytes("still open")));
}

TEST(FrameConn, CloseWakesReadAndClosesOnce) {
  Pair p;
  std::thread reader([&] {
    uint8_t byte;
    EXPECT_TRUE(p.a->Read(base::MutableByteView(&byte, 1)).error().SameAs(ErrEndOfStream));
  });
  p.a->SetDeadline(base::Clock::now() + 1h);
  p.a->Close();
  reader.join();
  p.a->Close();
  EXPECT_EQ(p.a_link->count.load(), 1);
  EXPECT_EQ(p.a->LocalAddr(), "local");
  EXPECT_EQ(p.a->RemoteAddr(), "peer");
}

TEST(FrameConn, ChannelEndIsEndOfStream) {
  Pair p;
  p.b->Close();  // ends the memory pair, so a's channel ends too
  uint8_t byte;
  EXPECT_TRUE(p.a->Read(base::MutableByteView(&byte, 1)).error().SameAs(ErrEndOfStream));
  EXPECT_EQ(p.a_link->count.load(), 0);  // stays open until someone closes it
}

TEST(FrameConn, TLSOverFrames) {
  Pair p;
  Identity x = testing::TestIdentity(1), y = testing::TestIdentity(2);
  auto ctx = base::Background();
  base::Result<Secured> server = base::Error::New("unset");
  std::thread t([&] { server = secure(ctx, p.a, x, true, y.Member().ID); });
  auto client = secure(ctx, p.b, y, false, x.Member().ID);
  t.join();
  ASSERT_TRUE(server.ok()) << server.error().text();
  ASSERT_TRUE(client.ok()) << client.error().text();
  Wire ws(server->conn), wc(client->conn);
  Packet big = Typed("ping");
  big.Conversation = std::string(16000, 'z');
  ASSERT_FALSE(ws.send(big));
  auto got = wc.read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, big);
}

TEST(PeerSecret, PairsAgreeOthersDiffer) {
  Identity a = testing::TestIdentity(1), b = testing::TestIdentity(2), c = testing::TestIdentity(3);
  auto ab = peerSecret(a, b.Member());
  auto ba = peerSecret(b, a.Member());
  auto ac = peerSecret(a, c.Member());
  auto bc = peerSecret(b, c.Member());
  ASSERT_TRUE(ab.ok() && ba.ok() && ac.ok() && bc.ok());
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_TRUE(base::ConstantTimeEqual(ab->view(), ba->view()));
  EXPECT_FALSE(base::ConstantTimeEqual(ab->view(), ac->view()));
  EXPECT_FALSE(base::ConstantTimeEqual(ab->view(), bc->view()));

  Member short_key = b.Member();
  short_key.Exchange->pop_back();
  EXPECT_FALSE(peerSecret(a, short_key).ok());
  Member none = b.Member();
  none.Exchange.reset();
  EXPECT_FALSE(peerSecret(a, none).ok());
  Member zero = b.Member();
  zero.Exchange = base::Bytes(32, 0);  // a low-order point: all-zero shared value
  EXPECT_FALSE(peerSecret(a, zero).ok());
}

}  // namespace
}  // namespace kestry::chat
