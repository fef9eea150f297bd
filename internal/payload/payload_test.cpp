#include "internal/payload/payload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/payload/labels.h"
#include "internal/testsupport/fake_clock.h"
#include "internal/testsupport/memory_transport.h"

namespace kestry::payload {
namespace {

using namespace std::chrono_literals;
using testsupport::MemoryTransport;

base::Bytes TestSecret(uint8_t seed = 0) {
  base::Bytes s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(seed + i);
  return s;
}

OpenOptions Fast(bool v2 = false) {
  OpenOptions o;
  o.peer_session_v2 = v2;
  o.timings.handshake_interval = 20ms;
  o.timings.handshake_timeout = 10s;
  return o;
}

std::string Text(const base::SecretBytes& b) { return std::string(base::AsText(b.view())); }

std::string Pop(Channel& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto got = ch.Incoming().Pop(*ctx);
  cancel();
  EXPECT_TRUE(got.ok()) << got.error().text();
  return got.ok() ? Text(*got) : std::string();
}

struct Pair {
  std::shared_ptr<MemoryTransport> ta, tb;
  std::unique_ptr<Channel> a;  // initiator
  std::unique_ptr<Channel> b;  // joiner
};

Pair OpenPair(const OpenOptions& oa, const OpenOptions& ob,
              const testsupport::MemoryTransportOptions& mt = {}) {
  Pair p;
  std::tie(p.ta, p.tb) = testsupport::NewMemoryTransportPair(mt);
  base::Result<std::unique_ptr<Channel>> rb = ErrTransportInvalid;
  std::thread joiner(
      [&] { rb = OpenWithOptions(*base::Background(), p.tb, TestSecret(), "joiner", ob); });
  auto ra = OpenWithOptions(*base::Background(), p.ta, TestSecret(), "initiator", oa);
  joiner.join();
  EXPECT_TRUE(ra.ok()) << ra.error().text();
  EXPECT_TRUE(rb.ok()) << rb.error().text();
  if (ra.ok()) p.a = std::move(ra).value();
  if (rb.ok()) p.b = std::move(rb).value();
  return p;
}

// ---- Handshake ----

TEST(ChannelTest, HandshakeAndDataBothWays) {
  Pair p = OpenPair(Fast(), Fast());
  ASSERT_TRUE(p.a && p.b);
  EXPECT_EQ(p.a->Role(), "initiator");
  ASSERT_TRUE(p.a->Send(*base::Background(), base::AsBytes("ping")).ok());
  EXPECT_EQ(Pop(*p.b), "ping");
  ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes("pong")).ok());
  EXPECT_EQ(Pop(*p.a), "pong");

  std::string largest(12288, 'L');
  EXPECT_TRUE(p.a->Send(*base::Background(), base::AsBytes(largest)).ok());
  EXPECT_EQ(Pop(*p.b), largest);
  EXPECT_TRUE(Is(p.a->Send(*base::Background(), base::Bytes(12289)), ErrPlaintextSizeInvalid));
  EXPECT_TRUE(Is(p.a->Send(*base::Background(), {}), ErrPlaintextSizeInvalid));
  ASSERT_TRUE(p.a->Send(*base::Background(), base::AsBytes("still open")).ok());
  EXPECT_EQ(Pop(*p.b), "still open");
}

TEST(ChannelTest, OpeningArgumentsAreCheckedInOrder) {
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  auto ctx = base::Background();
  EXPECT_TRUE(Is(Open(*ctx, nullptr, base::Bytes(3), "nobody").error(), ErrTransportInvalid));
  EXPECT_TRUE(Is(Open(*ctx, ta, base::Bytes(31), "nobody").error(), ErrInvalidInvitationLength));
  EXPECT_TRUE(
      Is(Open(*ctx, ta, base::Bytes(31), "nobody").error(), signaling::ErrInvalidInvitationLength));
  EXPECT_TRUE(Is(Open(*ctx, ta, TestSecret(), "responder").error(), ErrRoleInvalid));
  const base::Error cause = base::Error::New("no entropy");
  OpenOptions o = Fast();
  o.entropy = [&](base::MutableByteView) { return cause; };
  auto failed = OpenWithOptions(*ctx, ta, TestSecret(), "joiner", o);
  EXPECT_TRUE(Is(failed.error(), ErrEntropyFailed));
  EXPECT_TRUE(Is(failed.error(), cause));
  EXPECT_EQ(ta->CloseCount(), 0);
  EXPECT_EQ(ta->SentCount(), 0u);
}

TEST(ChannelTest, SameRoleOrOtherSecretNeverCompletes) {
  OpenOptions o = Fast();
  o.timings.handshake_timeout = 300ms;
  struct Case {
    std::string name;
    std::string role_b;
    uint8_t seed_b;
  };
  for (const Case& c : {Case{"same role", "initiator", 0}, Case{"other secret", "joiner", 7}}) {
    auto [ta, tb] = testsupport::NewMemoryTransportPair();
    base::Result<std::unique_ptr<Channel>> rb = ErrTransportInvalid;
    std::thread other(
        [&] { rb = OpenWithOptions(*base::Background(), tb, TestSecret(c.seed_b), c.role_b, o); });
    auto ra = OpenWithOptions(*base::Background(), ta, TestSecret(), "initiator", o);
    other.join();
    EXPECT_TRUE(Is(ra.error(), ErrHandshakeTimeout)) << c.name << ": " << ra.error().text();
    EXPECT_TRUE(Is(rb.error(), ErrHandshakeTimeout)) << c.name << ": " << rb.error().text();
    // The hellos were sent and dropped; the transport is still the caller's.
    EXPECT_GT(ta->SentCount(), 1u);
    EXPECT_EQ(ta->CloseCount(), 0);
    EXPECT_FALSE(ta->IsClosed());
  }
}

TEST(ChannelTest, EndedContextAbortsAndClosedTransportEndsOpening) {
  OpenOptions o = Fast();
  o.timings.handshake_timeout = 30s;
  {
    auto [ta, tb] = testsupport::NewMemoryTransportPair();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
    auto r = OpenWithOptions(*ctx, ta, TestSecret(), "initiator", o);
    cancel();
    EXPECT_TRUE(Is(r.error(), ErrHandshakeAborted)) << r.error().text();
    EXPECT_EQ(ta->CloseCount(), 0);
  }
  {
    auto [ta, tb] = testsupport::NewMemoryTransportPair();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    auto r = OpenWithOptions(*ctx, ta, TestSecret(), "initiator", o);
    EXPECT_TRUE(Is(r.error(), ErrHandshakeAborted)) << r.error().text();
  }
  {
    auto [ta, tb] = testsupport::NewMemoryTransportPair({.capacity = 128, .offer_done = false});
    std::thread closer([&, tb = tb] {
      // Close once the first hello has arrived, so the opening is under way.
      auto f = tb->IncomingFrames().Pop(*base::Background());
      EXPECT_TRUE(f.ok());
      tb->Close().IgnoreError();
    });
    auto r = OpenWithOptions(*base::Background(), ta, TestSecret(), "initiator", o);
    closer.join();
    EXPECT_TRUE(Is(r.error(), ErrTransportClosed)) << r.error().text();
    EXPECT_EQ(ta->CloseCount(), 0);  // left to the caller
  }
}

// The test plays the joiner by hand to check how hellos are adopted,
// ignored and replaced.
class FakeJoiner {
 public:
  explicit FakeJoiner(std::shared_ptr<MemoryTransport> t)
      : t_(std::move(t)),
        out_(
            DeriveAEAD(TestSecret(), base::AsBytes(kBootstrapSalt), "bootstrap/joiner-to-initiator")
                .value()),
        in_(DeriveAEAD(TestSecret(), base::AsBytes(kBootstrapSalt), "bootstrap/initiator-to-joiner")
                .value()) {}

  void SendRaw(const std::string& json) {
    auto frame = SealFrame(out_, 2, salt_, counter_++, base::AsBytes(json)).value();
    ASSERT_TRUE(t_->SendFrame(*base::Background(), std::move(frame)).ok());
  }
  void SendHello(const std::string& nonce, std::optional<std::string> ack,
                 std::string role = "joiner") {
    SendRaw(WriteHello(Hello{std::move(role), nonce, std::move(ack)}));
  }
  Hello NextHello() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto frame = t_->IncomingFrames().Pop(*ctx);
    cancel();
    EXPECT_TRUE(frame.ok());
    auto opened = OpenFrame(in_, 1, *frame);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    auto hello = ParseHello(opened->plaintext.view(), "initiator");
    EXPECT_TRUE(hello.ok());
    return *hello;
  }

 private:
  std::shared_ptr<MemoryTransport> t_;
  base::crypto::AesGcm out_, in_;
  Salt salt_{7, 7, 7, 7};
  uint64_t counter_ = 0;
};

base::Bytes Nonce(uint8_t v) { return base::Bytes(32, v); }

TEST(ChannelTest, HelloAdoptionIgnoreAndReplacement) {
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  OpenOptions o = Fast();
  o.timings.handshake_interval = 1h;  // no repeats: every hello seen is an answer
  base::Result<std::unique_ptr<Channel>> ra = ErrTransportInvalid;
  std::thread opener([&, ta = ta] {
    ra = OpenWithOptions(*base::Background(), ta, TestSecret(), "initiator", o);
  });
  FakeJoiner joiner(tb);
  Hello first = joiner.NextHello();
  EXPECT_EQ(first.acknowledge, std::nullopt);
  const std::string local = first.nonce;
  const std::string n1 = EncodeNonce(Nonce(0x11));
  const std::string n2 = EncodeNonce(Nonce(0x22));

  // Ignored without an answer: our own role, a short nonce, a foreign type.
  joiner.SendHello(n2, std::nullopt, "initiator");
  joiner.SendRaw(R"({"type":"kestry.session-hello","role":"joiner","nonce":")" + n2.substr(0, 42) +
                 R"(","acknowledge":null})");
  joiner.SendRaw(R"({"type":"other","role":"joiner","nonce":")" + n2 + R"(","acknowledge":null})");
  // Adopted and answered.
  joiner.SendHello(n1, std::nullopt);
  EXPECT_EQ(joiner.NextHello().acknowledge, n1);
  // Another nonce that does not acknowledge ours: ignored, no answer.
  joiner.SendHello(n2, std::nullopt);
  // The known nonce acknowledging ours completes the handshake.
  joiner.SendHello(n1, local);
  Hello last = joiner.NextHello();
  EXPECT_EQ(last.acknowledge, n1);
  EXPECT_EQ(last.nonce, local);
  opener.join();
  ASSERT_TRUE(ra.ok()) << ra.error().text();

  // Session keys from the local nonce and n1: a hand-made data frame opens.
  auto local_bytes = DecodeNonce(local).value();
  auto salt = SessionSalt(local_bytes.view(), Nonce(0x11));
  auto to_initiator = DeriveAEAD(TestSecret(), salt, "session/joiner-to-initiator").value();
  auto frame = SealFrame(to_initiator, 2, Salt{5, 5, 5, 5}, 0, base::AsBytes("data")).value();
  ASSERT_TRUE(tb->SendFrame(*base::Background(), std::move(frame)).ok());
  EXPECT_EQ(Pop(**ra), "data");
}

TEST(ChannelTest, ReplacementByANonceThatAcknowledgesOurs) {
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  OpenOptions o = Fast();
  o.timings.handshake_interval = 1h;
  base::Result<std::unique_ptr<Channel>> ra = ErrTransportInvalid;
  std::thread opener([&, ta = ta] {
    ra = OpenWithOptions(*base::Background(), ta, TestSecret(), "initiator", o);
  });
  FakeJoiner joiner(tb);
  const std::string local = joiner.NextHello().nonce;
  const std::string n1 = EncodeNonce(Nonce(0x11));
  const std::string n2 = EncodeNonce(Nonce(0x22));
  joiner.SendHello(n1, std::nullopt);
  EXPECT_EQ(joiner.NextHello().acknowledge, n1);
  joiner.SendHello(n2, local);  // replaces n1 and completes
  EXPECT_EQ(joiner.NextHello().acknowledge, n2);
  opener.join();
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  auto salt = SessionSalt(DecodeNonce(local).value().view(), Nonce(0x22));
  auto to_initiator = DeriveAEAD(TestSecret(), salt, "session/joiner-to-initiator").value();
  auto frame = SealFrame(to_initiator, 2, Salt{5, 5, 5, 5}, 0, base::AsBytes("n2")).value();
  ASSERT_TRUE(tb->SendFrame(*base::Background(), std::move(frame)).ok());
  EXPECT_EQ(Pop(**ra), "n2");
}

// ---- Linger ----

TEST(ChannelTest, LateHelloIsAnsweredDuringLingerOnlyOncePerGapAndDroppedAfter) {
  // The joiner is played by hand, so the only frames the channel sends after
  // its handshake are its answers to late hellos.
  testsupport::FakeClock clock;
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  OpenOptions o = Fast();
  o.timings.handshake_interval = 1h;
  o.now = clock.Func();
  base::Result<std::unique_ptr<Channel>> ra = ErrTransportInvalid;
  std::thread opener([&, ta = ta] {
    ra = OpenWithOptions(*base::Background(), ta, TestSecret(), "initiator", o);
  });
  FakeJoiner joiner(tb);
  const std::string local = joiner.NextHello().nonce;
  const std::string n1 = EncodeNonce(Nonce(0x11));
  joiner.SendHello(n1, std::nullopt);
  EXPECT_EQ(joiner.NextHello().acknowledge, n1);
  joiner.SendHello(n1, local);
  EXPECT_EQ(joiner.NextHello().acknowledge, n1);
  opener.join();
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  Channel& a = **ra;

  auto salt = SessionSalt(DecodeNonce(local).value().view(), Nonce(0x11));
  auto to_initiator = DeriveAEAD(TestSecret(), salt, "session/joiner-to-initiator").value();
  uint64_t data_counter = 0;
  // Sends a data frame and waits for it: every frame before it has then been
  // handled, and any answer to them has been sent.
  auto round_trip = [&](const std::string& text) {
    auto frame =
        SealFrame(to_initiator, 2, Salt{5, 5, 5, 5}, data_counter++, base::AsBytes(text)).value();
    ASSERT_TRUE(tb->SendFrame(*base::Background(), std::move(frame)).ok());
    EXPECT_EQ(Pop(a), text);
  };
  round_trip("settled");
  EXPECT_EQ(tb->IncomingFrames().Size(), 0u);

  // 14 s after completing: consumed and answered.
  clock.Advance(14s);
  joiner.SendHello(n1, local);
  round_trip("at 14 s");
  ASSERT_EQ(tb->IncomingFrames().Size(), 1u);
  Hello answer = joiner.NextHello();
  EXPECT_EQ(answer.nonce, local);
  EXPECT_EQ(answer.acknowledge, n1);

  // Again within 200 ms: consumed, not answered. A hello that does not
  // acknowledge our nonce is consumed without an answer too.
  clock.Advance(100ms);
  joiner.SendHello(n1, local);
  joiner.SendHello(n1, std::nullopt);
  round_trip("within the gap");
  EXPECT_EQ(tb->IncomingFrames().Size(), 0u);
  clock.Advance(150ms);
  joiner.SendHello(n1, local);
  round_trip("after the gap");
  EXPECT_EQ(tb->IncomingFrames().Size(), 1u);
  joiner.NextHello();

  // 16 s after: dropped as a bad data frame, never answered or delivered.
  clock.Advance(2s);
  joiner.SendHello(n1, local);
  round_trip("at 16 s");
  EXPECT_EQ(tb->IncomingFrames().Size(), 0u);
  EXPECT_EQ(a.Incoming().Size(), 0u);
}

// A frame that was already received when the transport ended is delivered:
// the end only stops what has not arrived. The opener is held in a
// lingering-hello answer while the last data frame arrives and the
// transport ends, so it finds both when it goes on. The hello is delivered
// from a thread of its own, which the opening then runs on.
TEST(ChannelTest, FrameReceivedBeforeTheTransportEndsIsDelivered) {
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  OpenOptions o = Fast();
  o.timings.handshake_interval = 1h;
  base::Result<std::unique_ptr<Channel>> ra = ErrTransportInvalid;
  std::thread opener([&, ta = ta] {
    ra = OpenWithOptions(*base::Background(), ta, TestSecret(), "initiator", o);
  });
  FakeJoiner joiner(tb);
  const std::string local = joiner.NextHello().nonce;
  const std::string n1 = EncodeNonce(Nonce(0x11));
  joiner.SendHello(n1, std::nullopt);
  joiner.NextHello();
  joiner.SendHello(n1, local);
  joiner.NextHello();
  opener.join();
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  Channel& a = **ra;

  base::Event answering, release;
  ta->SetSendHook([&](const base::Bytes& f) {
    answering.Set();
    release.Wait();
    return std::vector<base::Bytes>{f};
  });
  std::thread late([&] { joiner.SendHello(n1, local); });  // answered: held in the hook
  answering.Wait();
  auto salt = SessionSalt(DecodeNonce(local).value().view(), Nonce(0x11));
  auto to_initiator = DeriveAEAD(TestSecret(), salt, "session/joiner-to-initiator").value();
  auto frame = SealFrame(to_initiator, 2, Salt{5, 5, 5, 5}, 0, base::AsBytes("last")).value();
  ASSERT_TRUE(tb->SendFrame(*base::Background(), std::move(frame)).ok());
  tb->Close().IgnoreError();
  release.Set();
  late.join();

  EXPECT_EQ(Pop(a), "last");
  EXPECT_TRUE(Is(a.Incoming().Pop(*base::Background()).error(), base::ErrQueueClosed));
  EXPECT_TRUE(a.Done().IsSet());
}

// ---- Replay ----

TEST(ChannelTest, DuplicatedAndReplayedFramesAreDropped) {
  Pair p = OpenPair(Fast(), Fast());
  ASSERT_TRUE(p.a && p.b);
  p.tb->SetSendHook([](const base::Bytes& f) { return std::vector<base::Bytes>{f, f}; });
  for (const char* m : {"m1", "m2", "m3"}) {
    ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes(m)).ok());
  }
  EXPECT_EQ(Pop(*p.a), "m1");
  EXPECT_EQ(Pop(*p.a), "m2");
  EXPECT_EQ(Pop(*p.a), "m3");
  p.tb->SetSendHook(nullptr);

  // A frame held back while counters up to 299 go through is still inside
  // the window (299 - 47 = 252): accepted once, then refused as a replay.
  std::mutex mu;
  base::Bytes held;
  p.tb->SetSendHook([&](const base::Bytes& f) {
    std::lock_guard<std::mutex> lock(mu);
    if (base::GetUint64(f.data() + 6) == 47 && held.empty()) {
      held = f;
      return std::vector<base::Bytes>{};
    }
    return std::vector<base::Bytes>{f};
  });
  std::thread sender([&] {
    for (int i = 3; i < 300; ++i) {
      ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes("v" + std::to_string(i))).ok());
    }
  });
  for (int i = 3; i < 300; ++i) {
    if (i == 47) continue;
    EXPECT_EQ(Pop(*p.a), "v" + std::to_string(i));
  }
  sender.join();
  p.tb->SetSendHook(nullptr);
  ASSERT_FALSE(held.empty());
  ASSERT_TRUE(p.ta->Inject(held).ok());
  EXPECT_EQ(Pop(*p.a), "v47");
  ASSERT_TRUE(p.ta->Inject(held).ok());
  ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes("end")).ok());
  EXPECT_EQ(Pop(*p.a), "end");
}

TEST(ChannelTest, CountersFarBelowTheHighestAreDropped) {
  Pair p = OpenPair(Fast(), Fast());
  ASSERT_TRUE(p.a && p.b);
  std::mutex mu;
  base::Bytes frame0, frame45;
  p.tb->SetSendHook([&](const base::Bytes& f) {
    uint64_t counter = base::GetUint64(f.data() + 6);
    std::lock_guard<std::mutex> lock(mu);
    if (f.size() == 31 && counter == 0 && frame0.empty()) {
      frame0 = f;
      return std::vector<base::Bytes>{};
    }
    if (f.size() == 31 && counter == 45 && frame45.empty()) {
      frame45 = f;
      return std::vector<base::Bytes>{};
    }
    return std::vector<base::Bytes>{f};
  });
  std::thread sender([&] {
    for (int i = 0; i <= 300; ++i)
      ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes("k")).ok());
  });
  for (int i = 0; i <= 300 - 2; ++i) EXPECT_EQ(Pop(*p.a), "k");
  sender.join();
  p.tb->SetSendHook(nullptr);
  // Highest is 300: counter 45 is 255 below (accepted once), 0 is 300 below.
  ASSERT_FALSE(frame0.empty());
  ASSERT_FALSE(frame45.empty());
  ASSERT_TRUE(p.ta->Inject(frame0).ok());
  ASSERT_TRUE(p.ta->Inject(frame45).ok());
  ASSERT_TRUE(p.ta->Inject(frame45).ok());
  ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes("z")).ok());
  EXPECT_EQ(Pop(*p.a), "k");  // counter 45
  EXPECT_EQ(Pop(*p.a), "z");
}

TEST(ChannelTest, AlteredFramesAreDroppedAndTheChannelGoesOn) {
  Pair p = OpenPair(Fast(), Fast());
  ASSERT_TRUE(p.a && p.b);
  std::atomic<int> n{0};
  p.tb->SetSendHook([&](const base::Bytes& f) {
    base::Bytes g = f;
    if (f.size() != 32) return std::vector<base::Bytes>{g};  // a lingering hello
    switch (n++) {
      case 0:
        g[0] = 1;
        break;  // version 1
      case 1:
        g[1] = 1;
        break;  // the receiver's own direction
      case 2:
        g[20] ^= 1;
        break;  // ciphertext
      case 3:
        g[3] ^= 1;
        break;  // salt
      case 4:
        g.resize(30);
        break;  // too short
      default:
        break;
    }
    return std::vector<base::Bytes>{g};
  });
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes("m" + std::to_string(i))).ok());
  }
  EXPECT_EQ(Pop(*p.a), "m5");
}

// ---- v2 keying ----

TEST(ChannelTest, PeerSessionV2KeyingIsEqualAndHandedOverOnce) {
  Pair p = OpenPair(Fast(true), Fast(true));
  ASSERT_TRUE(p.a && p.b);
  EXPECT_TRUE(Is(p.a->ClaimPeerSessionV2Keying("joiner").error(), ErrV2SessionRoleMismatch));
  auto ka = p.a->ClaimPeerSessionV2Keying("initiator");
  auto kb = p.b->ClaimPeerSessionV2Keying("joiner");
  ASSERT_TRUE(ka.ok()) << ka.error().text();
  ASSERT_TRUE(kb.ok()) << kb.error().text();
  EXPECT_EQ(ka->Generation, 1u);
  EXPECT_EQ(ka->RootKey.size(), 32u);
  EXPECT_EQ(ka->AttemptID.size(), 16u);
  EXPECT_TRUE(base::ConstantTimeEqual(ka->RootKey.view(), kb->RootKey.view()));
  EXPECT_TRUE(base::ConstantTimeEqual(ka->AttemptID.view(), kb->AttemptID.view()));
  EXPECT_TRUE(
      Is(p.a->ClaimPeerSessionV2Keying("initiator").error(), ErrV2SessionExportUnavailable));
  ka->Clear();
  EXPECT_TRUE(ka->RootKey.empty());
  EXPECT_TRUE(ka->AttemptID.empty());
  EXPECT_EQ(ka->Generation, 1u);
  ASSERT_TRUE(p.b->Close().ok());
  EXPECT_TRUE(Is(p.b->ClaimPeerSessionV2Keying("joiner").error(), ErrV2SessionClosed));
}

TEST(ChannelTest, EveryOpeningHasFreshKeying) {
  Pair first = OpenPair(Fast(true), Fast(true));
  Pair second = OpenPair(Fast(true), Fast(true));
  ASSERT_TRUE(first.a && second.a);
  auto k1 = first.a->ClaimPeerSessionV2Keying("initiator");
  auto k2 = second.a->ClaimPeerSessionV2Keying("initiator");
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_FALSE(base::ConstantTimeEqual(k1->RootKey.view(), k2->RootKey.view()));
}

TEST(ChannelTest, OpenNeverHandsOverKeying) {
  Pair p = OpenPair(Fast(false), Fast(false));
  ASSERT_TRUE(p.a && p.b);
  EXPECT_TRUE(
      Is(p.a->ClaimPeerSessionV2Keying("initiator").error(), ErrV2SessionExportUnavailable));
}

// ---- Closing ----

TEST(ChannelTest, CloseClosesTheTransportOnceAndTheQueue) {
  Pair p = OpenPair(Fast(), Fast());
  ASSERT_TRUE(p.a && p.b);
  base::Error first = p.a->Close();
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(p.a->Close().SameAs(first));
  EXPECT_EQ(p.ta->CloseCount(), 1);
  EXPECT_TRUE(p.a->Incoming().IsClosed());
  EXPECT_TRUE(p.a->Done().IsSet());
  EXPECT_TRUE(Is(p.a->Send(*base::Background(), base::AsBytes("x")), ErrChannelClosed));
  // The other end sees its transport end, closes itself and its queue.
  auto got = p.b->Incoming().Pop(*base::Background());
  EXPECT_TRUE(Is(got.error(), base::ErrQueueClosed));
  EXPECT_TRUE(p.b->Done().IsSet());
}

TEST(ChannelTest, TransportEndWithoutDoneSignalClosesChannel) {
  Pair p = OpenPair(Fast(), Fast(), {.capacity = 128, .offer_done = false});
  ASSERT_TRUE(p.a && p.b);
  ASSERT_TRUE(p.a->Send(*base::Background(), base::AsBytes("last")).ok());
  p.ta->Close().IgnoreError();
  EXPECT_EQ(Pop(*p.b), "last");
  EXPECT_TRUE(Is(p.b->Incoming().Pop(*base::Background()).error(), base::ErrQueueClosed));
  EXPECT_TRUE(p.b->Done().IsSet());
}

TEST(ChannelTest, FullIncomingQueueHoldsFramesBackWithoutLoss) {
  // Without a Done signal the stalled opening keeps every frame and
  // delivers the rest once the consumer makes room.
  Pair p = OpenPair(Fast(), Fast(), {.capacity = 128, .offer_done = false});
  ASSERT_TRUE(p.a && p.b);
  for (int i = 0; i < 140; ++i) {
    ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes(std::to_string(i))).ok());
  }
  p.tb->Close().IgnoreError();
  for (int i = 0; i < 140; ++i) EXPECT_EQ(Pop(*p.a), std::to_string(i));
  EXPECT_TRUE(Is(p.a->Incoming().Pop(*base::Background()).error(), base::ErrQueueClosed));
  EXPECT_TRUE(p.a->Done().IsSet());
}

TEST(ChannelTest, StalledConsumerDoesNotKeepAnEndedTransportAlive) {
  Pair p = OpenPair(Fast(), Fast());
  ASSERT_TRUE(p.a && p.b);
  for (int i = 0; i < 140; ++i) {
    ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes("q")).ok());
  }
  p.tb->Close().IgnoreError();
  // The opening notices the transport's end even while it waits for room,
  // and closes the channel; what was opened stays readable.
  p.a->Done().Wait();
  int n = 0;
  while (p.a->Incoming().Pop(*base::Background()).ok()) ++n;
  EXPECT_LE(n, 128);
}

// ---- Back-pressure across the hooks ----

// A consumer that stops taking holds the sender: the opened plaintexts fill
// up, then the transport's queue, and TrySend answers that nothing can
// leave. One take resumes the opening there and then, and the sender's
// writable hook says so; everything arrives once, in order.
TEST(ChannelTest, StoppedConsumerHoldsTheSenderAndItsTakeResumesIt) {
  Pair p = OpenPair(Fast(), Fast(), {.capacity = 4});
  ASSERT_TRUE(p.a && p.b);
  std::atomic<int> writable{0};
  p.b->SetWritableHook([&] { ++writable; });
  int sent = 0;
  base::Error err;
  // 128 opened, 4 in the transport; a lingering hello may take a place too.
  while (sent < 200 && !(err = p.b->TrySend(base::AsBytes(std::to_string(sent))))) ++sent;
  EXPECT_TRUE(Is(err, base::ErrWouldBlock)) << err.text();
  EXPECT_GE(sent, 128);
  EXPECT_LE(sent, 132);
  EXPECT_EQ(p.a->Incoming().Size(), MaxPendingReceive);
  EXPECT_TRUE(Is(p.b->TrySend(base::AsBytes("x")), base::ErrWouldBlock));
  const int before = writable.load();

  EXPECT_EQ(Pop(*p.a), "0");
  // The take opened the next frame on this thread and made room below.
  EXPECT_EQ(p.a->Incoming().Size(), MaxPendingReceive);
  EXPECT_GT(writable.load(), before);
  ASSERT_TRUE(p.b->TrySend(base::AsBytes(std::to_string(sent))).ok());
  ++sent;
  std::thread more([&] {
    for (int i = sent; i < sent + 300; ++i) {
      EXPECT_TRUE(p.b->Send(*base::Background(), base::AsBytes(std::to_string(i))).ok());
    }
  });
  for (int i = 1; i < sent + 300; ++i) ASSERT_EQ(Pop(*p.a), std::to_string(i));
  more.join();
  EXPECT_EQ(p.a->Incoming().Size(), 0u);
}

// A transport whose Send can be held, and which never fires a writable hook
// of its own: what wakes a refused TrySend here is the channel alone.
class HeldTransport : public FrameTransport {
 public:
  explicit HeldTransport(std::shared_ptr<MemoryTransport> inner) : inner_(std::move(inner)) {}
  base::Queue<base::Bytes>& Incoming() override { return inner_->Incoming(); }
  base::Error Send(const base::Context& ctx, base::ByteView frame) override {
    if (hold_.load()) {
      entered_.Set();
      released_.Wait();
    }
    return inner_->Send(ctx, frame);
  }
  base::Error TrySend(base::ByteView frame) override { return inner_->TrySend(frame); }
  void SetWritableHook(std::function<void()>) override {}
  const base::Event& Done() const override { return inner_->Done(); }
  base::Error Close() override {
    released_.Set();
    return inner_->Close();
  }

  std::atomic<bool> hold_{false};
  base::Event entered_;
  base::Event released_;

 private:
  std::shared_ptr<MemoryTransport> inner_;
};

// A TrySend refused because another sender holds the channel's send gate
// (a blocking Send, or the answer to a late hello) is woken by the writable
// hook when that sender lets go, though the transport below never filled.
TEST(ChannelTest, TrySendRefusedAtTheGateIsWokenWhenTheHolderLetsGo) {
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  auto held = std::make_shared<HeldTransport>(tb);
  base::Result<std::unique_ptr<Channel>> rb = ErrTransportInvalid;
  std::thread joiner(
      [&] { rb = OpenWithOptions(*base::Background(), held, TestSecret(), "joiner", Fast()); });
  auto ra = OpenWithOptions(*base::Background(), ta, TestSecret(), "initiator", Fast());
  joiner.join();
  ASSERT_TRUE(ra.ok() && rb.ok());
  Channel& a = **ra;
  Channel& b = **rb;
  std::atomic<int> writable{0};
  b.SetWritableHook([&] { ++writable; });

  held->hold_.store(true);
  std::thread sender(
      [&] { EXPECT_TRUE(b.Send(*base::Background(), base::AsBytes("first")).ok()); });
  held->entered_.Wait();
  EXPECT_TRUE(Is(b.TrySend(base::AsBytes("second")), base::ErrWouldBlock));
  EXPECT_EQ(writable.load(), 0);
  held->hold_.store(false);
  held->released_.Set();
  sender.join();
  EXPECT_EQ(writable.load(), 1);
  ASSERT_TRUE(b.TrySend(base::AsBytes("second")).ok());
  EXPECT_EQ(Pop(a), "first");
  EXPECT_EQ(Pop(a), "second");
  b.SetWritableHook(nullptr);
}

// Closing with plaintexts waiting keeps them for the consumer, leaves what
// the transport still held unopened, and releases a sender held by the
// full transport.
TEST(ChannelTest, CloseWithMessagesWaitingKeepsThemAndReleasesTheSender) {
  Pair p = OpenPair(Fast(), Fast(), {.capacity = 4});
  ASSERT_TRUE(p.a && p.b);
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes(std::to_string(i))).ok());
  }
  base::Event held;
  base::Error held_err;
  std::thread sender([&] {
    for (int i = 128;; ++i) {
      base::Error err = p.b->TrySend(base::AsBytes(std::to_string(i)));
      if (Is(err, base::ErrWouldBlock)) {
        held.Set();
        held_err = p.b->Send(*base::Background(), base::AsBytes(std::to_string(i)));
        return;
      }
      if (err) {
        held_err = err;
        return;
      }
    }
  });
  held.Wait();
  EXPECT_TRUE(p.a->Close().ok());
  sender.join();
  // Released by the closed transport, or by its own channel's end, which
  // that close brings.
  EXPECT_TRUE(Is(held_err, testsupport::ErrMemoryTransportClosed) || Is(held_err, ErrChannelClosed))
      << held_err.text();
  for (int i = 0; i < 128; ++i) EXPECT_EQ(Pop(*p.a), std::to_string(i));
  EXPECT_TRUE(Is(p.a->Incoming().Pop(*base::Background()).error(), base::ErrQueueClosed));
}

// A consumer without a thread may close the channel from its ready hook:
// the opening stops there, and nothing after it is opened.
TEST(ChannelTest, CloseFromTheConsumersHookStopsTheOpening) {
  Pair p = OpenPair(Fast(), Fast(), {.capacity = 128, .offer_done = false});
  ASSERT_TRUE(p.a && p.b);
  Channel* a = p.a.get();
  std::atomic<int> ready{0};
  a->Incoming().SetReadyHook([&] {
    if (++ready == 2) a->Close().IgnoreError();
  });
  ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes("one")).ok());
  ASSERT_TRUE(p.b->Send(*base::Background(), base::AsBytes("two")).ok());
  EXPECT_TRUE(a->Done().IsSet());
  // Refused by the closed transport, or dropped unopened.
  p.b->Send(*base::Background(), base::AsBytes("three")).IgnoreError();
  EXPECT_EQ(Pop(*a), "one");
  EXPECT_EQ(Pop(*a), "two");
  EXPECT_TRUE(Is(a->Incoming().Pop(*base::Background()).error(), base::ErrQueueClosed));
  a->Incoming().SetReadyHook(nullptr);
}

TEST(ChannelTest, SendWaitingForTheGateEndsWithCloseOrItsContext) {
  Pair p = OpenPair(Fast(), Fast());
  ASSERT_TRUE(p.a && p.b);
  base::Event entered, release;
  p.ta->SetSendHook([&](const base::Bytes& f) {
    // Hold the first data frame ("held", 34 bytes) inside the transport;
    // lingering hello answers pass.
    if (f.size() == 34 && entered.Set()) release.Wait();
    return std::vector<base::Bytes>{f};
  });
  base::Error held_result;
  std::thread holder([&] { held_result = p.a->Send(*base::Background(), base::AsBytes("held")); });
  entered.Wait();

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  EXPECT_TRUE(Is(p.a->Send(*ctx, base::AsBytes("late")), base::ErrDeadlineExceeded));
  cancel();

  base::Error waiting_result;
  std::thread waiter([&] { waiting_result = p.a->Send(*base::Background(), base::AsBytes("w")); });
  std::thread closer([&] { p.a->Close().IgnoreError(); });
  waiter.join();  // returns once Close has fired, while the gate is still held
  EXPECT_TRUE(Is(waiting_result, ErrChannelClosed));
  release.Set();
  holder.join();
  closer.join();
  // The held send finishes either way: delivered, or refused by the transport
  // that Close shut meanwhile.
  EXPECT_TRUE(held_result.ok() || Is(held_result, testsupport::ErrMemoryTransportClosed))
      << held_result.text();
}

}  // namespace
}  // namespace kestry::payload
