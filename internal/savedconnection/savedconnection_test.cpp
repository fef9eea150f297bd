#include "internal/savedconnection/savedconnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/time.h"
#include "internal/savedconnection/enrollment.h"
#include "internal/savedconnection/test_keys.h"
#include "internal/testsupport/fake_clock.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::savedconnection {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using base::Error;
using testsupport::MessagePipe;

constexpr int64_t kNow = 1700000000;
constexpr std::string_view kFeature = "ssh";
constexpr std::string_view kProviderEndpoint = "network.v1:127.0.0.1:22";

const base::SecretBytes& ProviderKey() {
  static const base::SecretBytes key = test_keys::IdentityKey(test_keys::kProviderSeedHex);
  return key;
}
const base::SecretBytes& JoinerKey() {
  static const base::SecretBytes key = test_keys::IdentityKey(test_keys::kJoinerSeedHex);
  return key;
}
Bytes PublicOf(const base::SecretBytes& key) {
  return Bytes(key.view().begin() + 32, key.view().end());
}

// A wall clock in whole Unix seconds that moves only when a test moves it.
class WallClock {
 public:
  explicit WallClock(int64_t start = kNow) : now_(start) {}
  void Set(int64_t t) { now_ = t; }
  std::function<int64_t()> Func() {
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<int64_t> now_;
};

// A message channel that calls a hook with each message before passing it
// on, so a test can act at the moment a message goes out.
class HookedChannel final : public payload::MessageChannel {
 public:
  HookedChannel(std::shared_ptr<MessagePipe> pipe, std::function<void(std::string_view)> hook)
      : pipe_(std::move(pipe)), hook_(std::move(hook)) {}
  Error Close() override { return pipe_->Close(); }
  base::Queue<base::SecretBytes>& Incoming() override { return pipe_->Incoming(); }
  Error Send(const base::Context& ctx, base::ByteView message) override {
    hook_(base::AsText(message));
    return pipe_->Send(ctx, message);
  }
  Error TrySend(base::ByteView message) override {
    hook_(base::AsText(message));
    return pipe_->TrySend(message);
  }
  void SetWritableHook(std::function<void()> hook) override {
    pipe_->SetWritableHook(std::move(hook));
  }
  const base::Event& Done() const override { return pipe_->Done(); }

 private:
  std::shared_ptr<MessagePipe> pipe_;
  std::function<void(std::string_view)> hook_;
};

bool IsType(std::string_view json, std::string_view type) {
  return json.find("{\"type\":\"" + std::string(type) + "\"") == 0;
}

std::string TypeOf(const std::string& json) {
  base::Result<enrollmentMessage> m = decodeEnrollment(base::AsBytes(json));
  return m.ok() ? m->type : "?";
}

std::vector<std::string> Types(const MessagePipe& end) {
  std::vector<std::string> out;
  for (const std::string& s : end.Sent()) out.push_back(TypeOf(s));
  return out;
}

Options WithWall(WallClock& clock) {
  Options o;
  o.now = clock.Func();
  return o;
}

// Runs `fn` on a thread of its own; the future gives its result.
template <typename F>
auto Async(F fn) {
  return std::async(std::launch::async, std::move(fn));
}

// The side a test plays by hand: it reads what the unit under test sent and
// puts replies on the unit's queue.
struct Scripted {
  std::shared_ptr<MessagePipe> unit, peer;

  Scripted() {
    testsupport::MessagePipeOptions o;
    o.max_message_bytes = 1 << 20;
    std::tie(unit, peer) = testsupport::NewMessagePipePair(o);
  }
  enrollmentMessage Next() {
    base::Result<base::SecretBytes> got = peer->Incoming().Pop(*base::Background());
    EXPECT_TRUE(got.ok());
    if (!got.ok()) return {};
    base::Result<enrollmentMessage> m = decodeEnrollment(got->view());
    EXPECT_TRUE(m.ok());
    return m.ok() ? std::move(*m) : enrollmentMessage();
  }
  void Reply(std::string_view raw) { EXPECT_FALSE(unit->Inject(base::AsBytes(raw))); }
  void Reply(const enrollmentMessage& m) { EXPECT_FALSE(unit->Inject(encodeEnrollment(m).view())); }
};

// An offer as a provider with `key` would send it.
enrollmentMessage MakeOffer(const base::SecretBytes& key, int64_t createdAt, int64_t expiresAt,
                            std::string_view feature = kFeature) {
  enrollmentMessage m;
  m.type = "offer";
  m.version = 1;
  m.id = "0123456789abcdef0123456789ABCDEF";
  m.secret = base::SecretBytes(Bytes(32, 0x11));
  m.feature = feature;
  m.providerAction = "provide";
  m.providerEndpointDigest = endpointDigest(kProviderEndpoint);
  m.createdAt = createdAt;
  m.expiresAt = expiresAt;
  m.providerPublicKey = PublicOf(key);
  m.providerNonce = base::SecretBytes(Bytes(32, 0x22));
  EXPECT_FALSE(signEnrollment(m, key.view()));
  return m;
}

TEST(Enroll, BothRolesOverThePair) {
  testsupport::Watchdog watchdog(60s);
  for (int64_t expiresAt : {int64_t{0}, kNow + 3600}) {
    SCOPED_TRACE(expiresAt);
    WallClock providerClock, joinerClock(kNow + 1);
    auto pipes = testsupport::NewMessagePipePair();
    std::shared_ptr<MessagePipe> a = pipes.first, b = pipes.second;
    auto provider = Async([&] {
      return Enroll(*base::Background(), a.get(), ProviderKey().view(), kFeature, "provide",
                    kProviderEndpoint, expiresAt, WithWall(providerClock));
    });
    base::Result<Grant> joined = Enroll(*base::Background(), b.get(), JoinerKey().view(), kFeature,
                                        "join", "", 0, WithWall(joinerClock));
    base::Result<Grant> provided = provider.get();
    ASSERT_TRUE(provided.ok()) << provided.error().text();
    ASSERT_TRUE(joined.ok()) << joined.error().text();

    const Grant& p = *provided;
    const Grant& j = *joined;
    EXPECT_EQ(p.ID.size(), 32u);
    EXPECT_EQ(p.ID, base::HexEncode(base::HexDecode(p.ID).value()));  // lowercase
    EXPECT_EQ(j.ID, p.ID);
    EXPECT_EQ(p.Feature, kFeature);
    EXPECT_EQ(j.Feature, kFeature);
    EXPECT_EQ(p.Action, "provide");
    EXPECT_EQ(j.Action, "join");
    EXPECT_EQ(p.Endpoint, kProviderEndpoint);
    EXPECT_EQ(j.Endpoint, "");
    EXPECT_EQ(p.PeerPublicKey, PublicOf(JoinerKey()));
    EXPECT_EQ(j.PeerPublicKey, PublicOf(ProviderKey()));
    EXPECT_EQ(p.Secret.size(), 32u);
    EXPECT_TRUE(base::ConstantTimeEqual(p.Secret.view(), j.Secret.view()));
    for (const Grant* g : {&p, &j}) {
      EXPECT_EQ(g->CreatedAt, kNow);
      EXPECT_EQ(g->ExpiresAt, expiresAt);
      EXPECT_TRUE(g->Name.empty());
      EXPECT_FALSE(g->Paused);
      EXPECT_FALSE(g->Revoked);
    }
    EXPECT_EQ(Types(*a), (std::vector<std::string>{"offer", "ack"}));
    EXPECT_EQ(Types(*b), (std::vector<std::string>{"accept"}));
    // The ack is the accept, signed again by the provider.
    auto accept = decodeEnrollment(base::AsBytes(b->Sent()[0]));
    auto ack = decodeEnrollment(base::AsBytes(a->Sent()[1]));
    ASSERT_TRUE(accept.ok() && ack.ok());
    EXPECT_TRUE(sameEnrollment(*accept, *ack));
    EXPECT_TRUE(verifyEnrollment(*ack, PublicOf(ProviderKey())));
    EXPECT_TRUE(verifyEnrollment(*accept, PublicOf(JoinerKey())));
    // Sizes the channel carries easily.
    EXPECT_LT(a->Sent()[0].size(), 700u);
    EXPECT_LT(b->Sent()[0].size(), 900u);
  }
}

TEST(Enroll, TwoRunsDrawFreshValues) {
  testsupport::Watchdog watchdog(60s);
  std::vector<std::string> ids, secrets;
  for (int run = 0; run < 2; ++run) {
    auto pipes = testsupport::NewMessagePipePair();
    std::shared_ptr<MessagePipe> a = pipes.first, b = pipes.second;
    auto provider = Async([a] {
      return Enroll(*base::Background(), a.get(), ProviderKey().view(), kFeature, "provide", "", 0);
    });
    base::Result<Grant> j =
        Enroll(*base::Background(), b.get(), JoinerKey().view(), kFeature, "join", "", 0);
    base::Result<Grant> p = provider.get();
    ASSERT_TRUE(p.ok() && j.ok());
    ids.push_back(p->ID);
    secrets.push_back(base::HexEncode(p->Secret.view()));
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(secrets[0], secrets[1]);
}

TEST(Enroll, DeclineAgainstAProvider) {
  testsupport::Watchdog watchdog(60s);
  auto pipes = testsupport::NewMessagePipePair();
  std::shared_ptr<MessagePipe> a = pipes.first, b = pipes.second;
  auto provider = Async([a] {
    return Enroll(*base::Background(), a.get(), ProviderKey().view(), kFeature, "provide",
                  kProviderEndpoint, 0);
  });
  EXPECT_FALSE(DeclineEnrollment(*base::Background(), b.get(), kFeature));
  base::Result<Grant> p = provider.get();
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().SameAs(ErrDeclined)) << p.error().text();

  ASSERT_EQ(b->Sent().size(), 1u);
  ASSERT_EQ(a->Sent().size(), 2u);
  const std::string decline = b->Sent()[0];
  const std::string declineAck = a->Sent()[1];
  EXPECT_TRUE(IsType(decline, "decline"));
  EXPECT_NE(decline.find(R"("providerEndpointDigest":null,"createdAt":0,"expiresAt":0,)"
                         R"("providerPublicKey":null,)"),
            std::string::npos);
  EXPECT_NE(decline.find(R"("signature":null})"), std::string::npos);
  EXPECT_EQ(decline.find("secret"), std::string::npos);
  // The acknowledgement is the decline with its type changed.
  std::string expected = decline;
  expected.replace(0, std::string(R"({"type":"decline")").size(), R"({"type":"decline-ack")");
  EXPECT_EQ(declineAck, expected);
}

TEST(Enroll, RefusesInputBeforeSending) {
  auto pipes = testsupport::NewMessagePipePair();
  std::shared_ptr<MessagePipe> a = pipes.first, b = pipes.second;
  const Bytes shortKey(63, 1);
  const base::ByteView key = ProviderKey().view();
  WallClock clock;
  struct Case {
    std::string name;
    payload::MessageChannel* channel;
    base::ByteView key;
    std::string feature, action, endpoint;
    int64_t expiresAt;
    const Error* want;
  };
  const std::string nul("a\0b", 3);
  const std::vector<Case> cases = {
      {"no channel", nullptr, shortKey, "", "share", "", -1, &ErrInvalidChannel},
      {"63-byte key", a.get(), shortKey, "", "share", "", -1, &ErrInvalidIdentity},
      {"empty key", a.get(), {}, "ssh", "join", "", 0, &ErrInvalidIdentity},
      {"empty feature", a.get(), key, "", "share", "", -1, &ErrInvalidGrant},
      {"129-byte feature", a.get(), key, std::string(129, 'f'), "join", "", 0, &ErrInvalidGrant},
      {"feature with line feed", a.get(), key, "ss\nh", "join", "", 0, &ErrInvalidGrant},
      {"action share", a.get(), key, "ssh", "share", "", 0, &ErrInvalidGrant},
      {"action in capitals", a.get(), key, "ssh", "Provide", "", 0, &ErrInvalidGrant},
      {"endpoint with NUL", a.get(), key, "ssh", "provide", nul, -1, &ErrInvalidGrant},
      {"endpoint too long", a.get(), key, "ssh", "join", std::string(4097, 'e'), 0,
       &ErrInvalidGrant},
      {"negative expiry", a.get(), key, "ssh", "provide", "", -1, &ErrExpired},
      {"expiry now", a.get(), key, "ssh", "provide", "", kNow, &ErrExpired},
      {"expiry past", a.get(), key, "ssh", "provide", "", kNow - 1, &ErrExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Grant> g = Enroll(*base::Background(), c.channel, c.key, c.feature, c.action,
                                   c.endpoint, c.expiresAt, WithWall(clock));
    ASSERT_FALSE(g.ok());
    EXPECT_TRUE(g.error().SameAs(*c.want)) << g.error().text();
  }
  EXPECT_TRUE(DeclineEnrollment(*base::Background(), nullptr, "").SameAs(ErrInvalidChannel));
  EXPECT_TRUE(DeclineEnrollment(*base::Background(), a.get(), "").SameAs(ErrInvalidGrant));
  EXPECT_TRUE(DeclineEnrollment(*base::Background(), a.get(), std::string(129, 'x'))
                  .SameAs(ErrInvalidGrant));
  EXPECT_TRUE(a->Sent().empty());
  EXPECT_TRUE(b->Incoming().TryPop() == std::nullopt);
}

// The provider against replies the test writes by hand.
TEST(Enroll, ProviderRefusesBadReplies) {
  testsupport::Watchdog watchdog(60s);
  struct Case {
    std::string name;
    // Builds the raw reply from the offer received.
    std::function<std::string(const enrollmentMessage& offer)> reply;
    const Error* want;
    bool declineAckSent = false;
  };
  auto declineOf = [](const enrollmentMessage& offer) {
    enrollmentMessage d;
    d.type = "decline";
    d.version = 1;
    d.id = offer.id;
    d.feature = offer.feature;
    d.providerAction = "provide";
    d.joinerAction = "join";
    d.providerNonce = offer.providerNonce.Clone();
    return d;
  };
  auto text = [](const enrollmentMessage& m) {
    return std::string(base::AsText(encodeEnrollment(m).view()));
  };
  const std::vector<Case> cases = {
      {"reply of another type",
       [&](const enrollmentMessage& o) {
         enrollmentMessage m = o.Clone();
         m.type = "hello";
         return text(m);
       },
       &ErrProtocol},
      {"offer sent back", [&](const enrollmentMessage& o) { return text(o); }, &ErrProtocol},
      {"extra member", [](const enrollmentMessage&) { return std::string(R"({"x":1})"); },
       &ErrProtocol},
      {"two objects", [&](const enrollmentMessage& o) { return text(declineOf(o)) + "{}"; },
       &ErrProtocol},
      {"16385 bytes",
       [](const enrollmentMessage&) {
         return R"({"type":"decline","feature":")" + std::string(16385 - 31, 'a') + "\"}";
       },
       &ErrProtocol},
      {"accept by the provider's own key",
       [&](const enrollmentMessage& o) {
         enrollmentMessage m = o.Clone();
         m.type = "accept";
         m.joinerAction = "join";
         m.joinerEndpointDigest = endpointDigest("");
         m.joinerPublicKey = PublicOf(ProviderKey());
         m.joinerNonce = base::SecretBytes(Bytes(32, 7));
         EXPECT_FALSE(signEnrollment(m, ProviderKey().view()));
         return text(m);
       },
       &ErrAuthentication},
      {"decline with another nonce",
       [&](const enrollmentMessage& o) {
         enrollmentMessage d = declineOf(o);
         d.providerNonce[0] ^= 1;
         return text(d);
       },
       &ErrProtocol},
      {"decline with createdAt",
       [&](const enrollmentMessage& o) {
         enrollmentMessage d = declineOf(o);
         d.createdAt = o.createdAt;
         return text(d);
       },
       &ErrProtocol},
      {"valid decline", [&](const enrollmentMessage& o) { return text(declineOf(o)); },
       &ErrDeclined, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    WallClock clock;
    auto provider = Async([&] {
      return Enroll(*base::Background(), s.unit.get(), ProviderKey().view(), kFeature, "provide",
                    kProviderEndpoint, kNow + 60, WithWall(clock));
    });
    enrollmentMessage offer = s.Next();
    EXPECT_FALSE(validateOffer(offer, kFeature, PublicOf(JoinerKey()), kNow));
    EXPECT_EQ(offer.createdAt, kNow);
    EXPECT_EQ(offer.expiresAt, kNow + 60);
    s.Reply(c.reply(offer));
    base::Result<Grant> g = provider.get();
    ASSERT_FALSE(g.ok());
    EXPECT_TRUE(g.error().SameAs(*c.want)) << g.error().text();
    EXPECT_EQ(s.unit->Sent().size(), c.declineAckSent ? 2u : 1u);
  }
}

TEST(Enroll, EmptyMessageAndClosedChannel) {
  testsupport::Watchdog watchdog(60s);
  {
    Scripted s;
    auto joiner = Async([&] {
      return Enroll(*base::Background(), s.unit.get(), JoinerKey().view(), kFeature, "join", "", 0);
    });
    s.Reply("");
    base::Result<Grant> g = joiner.get();
    EXPECT_TRUE(!g.ok() && g.error().SameAs(ErrProtocol)) << g.error().text();
  }
  {
    Scripted s;
    auto joiner = Async([&] {
      return Enroll(*base::Background(), s.unit.get(), JoinerKey().view(), kFeature, "join", "", 0);
    });
    EXPECT_FALSE(s.peer->Close());
    base::Result<Grant> g = joiner.get();
    EXPECT_TRUE(!g.ok() && g.error().SameAs(ErrInvalidChannel)) << g.error().text();
  }
}

TEST(Enroll, JoinerRefusesOffers) {
  testsupport::Watchdog watchdog(60s);
  struct Case {
    std::string name;
    std::function<enrollmentMessage()> offer;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"offer with the joiner's own key", [] { return MakeOffer(JoinerKey(), kNow, 0); },
       &ErrAuthentication},
      {"offer for another feature", [] { return MakeOffer(ProviderKey(), kNow, 0, "tunnel"); },
       &ErrAuthentication},
      {"offer already expired", [] { return MakeOffer(ProviderKey(), kNow - 10, kNow); },
       &ErrExpired},
      {"accept where an offer belongs",
       [] {
         enrollmentMessage m = MakeOffer(ProviderKey(), kNow, 0);
         m.type = "accept";
         return m;
       },
       &ErrProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    WallClock clock;
    auto joiner = Async([&] {
      return Enroll(*base::Background(), s.unit.get(), JoinerKey().view(), kFeature, "join", "", 0,
                    WithWall(clock));
    });
    s.Reply(c.offer());
    base::Result<Grant> g = joiner.get();
    ASSERT_FALSE(g.ok());
    EXPECT_TRUE(g.error().SameAs(*c.want)) << g.error().text();
    EXPECT_TRUE(s.unit->Sent().empty());
  }
}

// The decliner against providers the test writes by hand.
TEST(DeclineEnrollment, AcknowledgementMustMatchTheDecline) {
  testsupport::Watchdog watchdog(60s);
  struct Case {
    std::string name;
    std::function<void(enrollmentMessage&)> change;  // of the decline, sent back
    const Error* want;                               // nullptr: success
  };
  const std::vector<Case> cases = {
      {"unchanged", [](enrollmentMessage&) {}, nullptr},
      {"other nonce", [](enrollmentMessage& m) { m.providerNonce[31] ^= 1; }, &ErrProtocol},
      {"createdAt set", [](enrollmentMessage& m) { m.createdAt = 1; }, &ErrProtocol},
      {"signed",
       [](enrollmentMessage& m) { EXPECT_FALSE(signEnrollment(m, ProviderKey().view())); },
       &ErrProtocol},
      {"other id", [](enrollmentMessage& m) { m.id = std::string(32, '0'); }, &ErrProtocol},
      {"ack where a decline-ack belongs", [](enrollmentMessage& m) { m.type = "ack"; },
       &ErrProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    WallClock clock;
    Options o = WithWall(clock);
    auto decliner =
        Async([&] { return DeclineEnrollment(*base::Background(), s.unit.get(), kFeature, o); });
    enrollmentMessage offer = MakeOffer(ProviderKey(), kNow, kNow + 60);
    s.Reply(offer);
    enrollmentMessage decline = s.Next();
    EXPECT_FALSE(validateDecline(decline, offer));
    decline.type = "decline-ack";
    c.change(decline);
    s.Reply(decline);
    Error err = decliner.get();
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_TRUE(err.SameAs(*c.want)) << err.text();
    }
  }
}

TEST(DeclineEnrollment, ChecksTheOfferButNotItsKey) {
  testsupport::Watchdog watchdog(60s);
  struct Case {
    std::string name;
    std::function<enrollmentMessage()> offer;
    const Error* want;  // nullptr: a decline is sent
  };
  const std::vector<Case> cases = {
      // A decliner has no key of its own to compare.
      {"offer with any key", [] { return MakeOffer(JoinerKey(), kNow, 0); }, nullptr},
      {"other feature", [] { return MakeOffer(ProviderKey(), kNow, 0, "tunnel"); },
       &ErrAuthentication},
      {"expired", [] { return MakeOffer(ProviderKey(), kNow - 5, kNow); }, &ErrExpired},
      {"unsigned",
       [] {
         enrollmentMessage m = MakeOffer(ProviderKey(), kNow, 0);
         m.signature.clear();
         return m;
       },
       &ErrAuthentication},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    WallClock clock;
    Options o = WithWall(clock);
    auto decliner =
        Async([&] { return DeclineEnrollment(*base::Background(), s.unit.get(), kFeature, o); });
    s.Reply(c.offer());
    if (c.want == nullptr) {
      enrollmentMessage decline = s.Next();
      decline.type = "decline-ack";
      s.Reply(decline);
      EXPECT_FALSE(decliner.get());
    } else {
      Error err = decliner.get();
      EXPECT_TRUE(err.SameAs(*c.want)) << err.text();
      EXPECT_TRUE(s.unit->Sent().empty());
    }
  }
}

// The decline's own bound, on a steady clock the test sets: the deadline is
// 20 s after the clock's "now", so a clock 20 s behind the real one puts it
// at the present.
TEST(DeclineEnrollment, TwentySecondBound) {
  testsupport::Watchdog watchdog(60s);
  EXPECT_EQ(Options().decline_timeout, 20s);
  EXPECT_EQ(kMaxTimeout, 20s);
  for (bool offerSent : {false, true}) {
    SCOPED_TRACE(offerSent);
    Scripted s;
    testsupport::FakeClock steady;
    steady.Advance(-20s);
    WallClock wall;
    Options o = WithWall(wall);
    o.steady_now = steady.Func();
    if (offerSent) s.Reply(MakeOffer(ProviderKey(), kNow, 0));
    const auto start = std::chrono::steady_clock::now();
    Error err = DeclineEnrollment(*base::Background(), s.unit.get(), kFeature, o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(err.text(), "SAVED_CONNECTION_TIMEOUT\ncontext deadline exceeded");
    EXPECT_TRUE(base::Is(err, ErrTimeout));
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
    // The offer was answered before the silence; without one nothing was.
    EXPECT_EQ(s.unit->Sent().size(), offerSent ? 1u : 0u);
  }
  {
    // With the clock 10 s behind, 10 s remain: a prompt provider is in time.
    Scripted s;
    testsupport::FakeClock steady;
    steady.Advance(-10s);
    WallClock wall;
    Options o = WithWall(wall);
    o.steady_now = steady.Func();
    auto decliner =
        Async([&] { return DeclineEnrollment(*base::Background(), s.unit.get(), kFeature, o); });
    s.Reply(MakeOffer(ProviderKey(), kNow, 0));
    enrollmentMessage decline = s.Next();
    decline.type = "decline-ack";
    s.Reply(decline);
    EXPECT_FALSE(decliner.get());
  }
}

TEST(DeclineEnrollment, CallerContextEnds) {
  testsupport::Watchdog watchdog(60s);
  {
    // A caller's deadline is a time-out too, matching the caller's error.
    Scripted s;
    auto [ctx, cancel] = base::WithDeadline(base::Background(), base::Clock::now());
    Error err = DeclineEnrollment(*ctx, s.unit.get(), kFeature);
    cancel();
    EXPECT_EQ(err.text(), "SAVED_CONNECTION_TIMEOUT\ncontext deadline exceeded");
    EXPECT_TRUE(base::Is(err, ErrTimeout) && base::Is(err, base::ErrDeadlineExceeded));
  }
  {
    // A cancellation is the context's own error, not a time-out.
    Scripted s;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto decliner =
        Async([&, ctx = ctx] { return DeclineEnrollment(*ctx, s.unit.get(), kFeature); });
    s.Reply(MakeOffer(ProviderKey(), kNow, 0));
    s.Next();  // the decline: the decliner now waits for its acknowledgement
    cancel();
    Error err = decliner.get();
    EXPECT_TRUE(err.SameAs(base::ErrCanceled)) << err.text();
  }
  {
    Scripted s;
    EXPECT_FALSE(s.peer->Close());
    EXPECT_TRUE(
        DeclineEnrollment(*base::Background(), s.unit.get(), kFeature).SameAs(ErrInvalidChannel));
  }
}

TEST(Enroll, CallerContextEnds) {
  testsupport::Watchdog watchdog(60s);
  {
    Scripted s;
    auto [ctx, cancel] = base::WithDeadline(base::Background(), base::Clock::now());
    base::Result<Grant> g = Enroll(*ctx, s.unit.get(), JoinerKey().view(), kFeature, "join", "", 0);
    cancel();
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().text(), "SAVED_CONNECTION_TIMEOUT\ncontext deadline exceeded");
  }
  {
    Scripted s;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto provider = Async([&, ctx = ctx] {
      return Enroll(*ctx, s.unit.get(), ProviderKey().view(), kFeature, "provide", "", 0);
    });
    s.Next();  // the offer
    cancel();
    base::Result<Grant> g = provider.get();
    ASSERT_FALSE(g.ok());
    EXPECT_TRUE(g.error().SameAs(base::ErrCanceled)) << g.error().text();
  }
}

// An expiry that passes at each point of the exchange, each side on a wall
// clock of its own.
TEST(Enroll, ExpiryRaces) {
  testsupport::Watchdog watchdog(60s);
  constexpr int64_t kExpiry = kNow + 30;
  enum class Moment { kProviderBeforeAccept, kProviderWhileAckGoesOut, kJoinerAfterAccept };
  struct Case {
    std::string name;
    Moment moment;
    bool providerOK, joinerOK;
    std::vector<std::string> providerSent;
  };
  const std::vector<Case> cases = {
      // The accept arrives after the expiry: no ack goes out.
      {"provider's expiry passes before the accept",
       Moment::kProviderBeforeAccept,
       false,
       false,
       {"offer"}},
      // Checked, then passed before the ack left: the ack still goes out.
      {"provider's expiry passes while the ack goes out",
       Moment::kProviderWhileAckGoesOut,
       false,
       true,
       {"offer", "ack"}},
      {"joiner's expiry passes after its accept",
       Moment::kJoinerAfterAccept,
       true,
       false,
       {"offer", "ack"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallClock providerClock, joinerClock;
    auto pipes = testsupport::NewMessagePipePair();
    std::shared_ptr<MessagePipe> a = pipes.first, b = pipes.second;
    HookedChannel providerEnd(a, [&](std::string_view json) {
      if (c.moment == Moment::kProviderWhileAckGoesOut && IsType(json, "ack")) {
        providerClock.Set(kExpiry);
      }
    });
    HookedChannel joinerEnd(b, [&](std::string_view json) {
      if (!IsType(json, "accept")) return;
      if (c.moment == Moment::kProviderBeforeAccept) providerClock.Set(kExpiry);
      if (c.moment == Moment::kJoinerAfterAccept) joinerClock.Set(kExpiry + 1);
    });
    auto provider = Async([&] {
      base::Result<Grant> g =
          Enroll(*base::Background(), &providerEnd, ProviderKey().view(), kFeature, "provide",
                 kProviderEndpoint, kExpiry, WithWall(providerClock));
      // A provider that stops early leaves its joiner waiting for an ack.
      if (!g.ok()) a->Close().IgnoreError();
      return g;
    });
    base::Result<Grant> j = Enroll(*base::Background(), &joinerEnd, JoinerKey().view(), kFeature,
                                   "join", "", 0, WithWall(joinerClock));
    base::Result<Grant> p = provider.get();
    EXPECT_EQ(p.ok(), c.providerOK) << (p.ok() ? "" : p.error().text());
    EXPECT_EQ(j.ok(), c.joinerOK) << (j.ok() ? "" : j.error().text());
    if (!p.ok()) {
      EXPECT_TRUE(p.error().SameAs(ErrExpired)) << p.error().text();
    }
    if (!j.ok() && c.moment == Moment::kJoinerAfterAccept) {
      EXPECT_TRUE(j.error().SameAs(ErrExpired)) << j.error().text();
    }
    if (!j.ok() && c.moment == Moment::kProviderBeforeAccept) {
      EXPECT_TRUE(j.error().SameAs(ErrInvalidChannel)) << j.error().text();
    }
    EXPECT_EQ(Types(*a), c.providerSent);
  }
}

TEST(Store, AnswersWithoutSecureStorage) {
  WallClock clock(kNow + 7);
  Store withClock("/nonexistent/store", clock.Func());
  Store absent;
  struct Case {
    std::string id;
    const Error* want;
  };
  const std::vector<Case> ids = {
      {"0123456789abcdef0123456789abcdef", &ErrUnsupported},
      {"0123456789ABCDEF0123456789ABCDEF", &ErrUnsupported},
      {"0123456789abcdef0123456789abcde", &ErrDenied},
      {"0123456789abcdef0123456789abcdef0", &ErrDenied},
      {"0123456789abcdef0123456789abcdeg", &ErrDenied},
      {"0123456789abcdef 123456789abcdef", &ErrDenied},
      {"", &ErrDenied},
  };
  for (Store* s : {&withClock, &absent}) {
    base::Result<base::SecretBytes> id = s->Identity();
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(id.error().SameAs(ErrUnsupported));
    for (const Case& c : ids) {
      SCOPED_TRACE(c.id);
      base::Result<Grant> g = s->Get(c.id);
      ASSERT_FALSE(g.ok());
      EXPECT_TRUE(g.error().SameAs(*c.want)) << g.error().text();
    }
    Grant g;
    g.ID = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(s->Put(g).SameAs(ErrUnsupported));
  }
  EXPECT_EQ(withClock.currentTime(), kNow + 7);
  const int64_t wall = base::UnixSeconds(std::chrono::system_clock::now());
  EXPECT_GE(absent.currentTime(), wall);
  EXPECT_LE(absent.currentTime(), wall + 5);
  EXPECT_GE(Store("dir").currentTime(), wall);
}

}  // namespace
}  // namespace kestry::savedconnection
