#include "internal/chat/lan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/chat/secure.h"
#include "internal/chat/test_util.h"
#include "internal/chat/wire.h"

namespace kestry::chat {
namespace {

using namespace std::chrono_literals;

// A store whose wall clock the test moves.
struct Node {
  std::unique_ptr<Store> store;
  std::shared_ptr<std::atomic<int64_t>> offset = std::make_shared<std::atomic<int64_t>>(0);
  explicit Node(const std::string& name) {
    StoreOptions o;
    auto off = offset;
    o.clock = [off] {
      return std::chrono::system_clock::now() + std::chrono::seconds(off->load());
    };
    store = std::move(*OpenEphemeralStore(name, o));
  }
  ~Node() { store->Close().IgnoreError(); }
  const Identity& id() const { return store->Identity(); }
};

// Discovery stand-ins: a responder that only reports itself bound, and a
// search that answers with what the test put there.
struct FakeDiscovery {
  std::mutex mu;
  std::vector<std::string> hints;  // guarded by mu
  std::atomic<int> control_port{0};
  serveDiscovery serve() {
    return [this](const base::ContextPtr& ctx, std::string_view, uint16_t port,
                  std::function<void()> ready) {
      control_port = port;
      ready();
      ctx->Done().Wait();
      return base::Error();
    };
  }
  // The LAN searches on a thread of its own while the test sets these.
  void SetHints(std::vector<std::string> h) {
    std::lock_guard<std::mutex> lock(mu);
    hints = std::move(h);
  }
  findDiscovery find() {
    return [this](const base::ContextPtr&) -> base::Result<std::vector<std::string>> {
      std::lock_guard<std::mutex> lock(mu);
      return hints;
    };
  }
};

LANOptions Quick() {
  LANOptions o;
  o.refresh = 50ms;
  o.dial = 5s;
  return o;
}

class LANTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Name the two so that `low` has the lower member id.
    if (a_.id().Member().ID > b_.id().Member().ID) {
      std::swap(a_.store, b_.store);
      std::swap(a_.offset, b_.offset);
    }
    conv_ =
        testing::MakeManifest(a_.id(), {&a_.id(), &b_.id()}, testing::ConvID(1), 1, "", "private");
    for (Node* n : {&a_, &b_}) {
      ASSERT_FALSE(n->store->CreateConversation(conv_, "permanent", n->store->Now()));
    }
  }
  std::unique_ptr<LAN> Open(Node& n, FakeDiscovery& d, LANOptions o = Quick()) {
    auto lan = openLANWith(base::Background(), n.store.get(), "127.0.0.1:0", true, "unused",
                           d.serve(), d.find(), 0ms, o);
    EXPECT_TRUE(lan.ok()) << lan.error().text();
    return lan.ok() ? std::move(*lan) : nullptr;
  }

  Node a_{"low"}, b_{"high"};  // a_ has the lower id after SetUp
  Manifest conv_;
};

TEST_F(LANTest, IdRuleGivesOneConnection) {
  FakeDiscovery da, db;
  auto la = Open(a_, da), lb = Open(b_, db);
  db.SetHints({lb->Address(), la->Address()});  // self first: its member check skips it
  auto ctx = base::Background();
  auto waiting = std::async(std::launch::async, [&] { return la->Dial(ctx, b_.id().Member()); });
  // Until the lower side's Dial waits and the higher side's search has
  // seen the hints, a connection out finds no one: tried again within the
  // waiting Dial's bound.
  const auto until = base::Clock::now() + 4s;
  auto out = lb->Dial(ctx, a_.id().Member());
  while (!out.ok() && base::Clock::now() < until) out = lb->Dial(ctx, a_.id().Member());
  auto in = waiting.get();
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_TRUE(in.ok()) << in.error().text();
  Wire wa(*in), wb(*out);
  ASSERT_FALSE(wb.send(Typed("hello")));
  auto got = wa.read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Type, "hello");
  ASSERT_FALSE(wa.send(Typed("ready")));
  EXPECT_EQ(wb.read()->Type, "ready");
  (*in)->Close();
  (*out)->Close();
}

TEST_F(LANTest, MembersNotKnownNowAreRefused) {
  FakeDiscovery da;
  auto la = Open(a_, da);
  Node stranger("stranger");
  auto ctx = base::Background();
  EXPECT_TRUE(la->Dial(ctx, stranger.id().Member()).error().SameAs(ErrDenied));
  EXPECT_TRUE(la->Dial(ctx, a_.id().Member()).error().SameAs(ErrDenied));  // self

  ASSERT_FALSE(a_.store->SetFlag(conv_.ID, true, false));
  EXPECT_TRUE(la->Dial(ctx, b_.id().Member()).error().SameAs(ErrDenied));
  ASSERT_FALSE(a_.store->SetFlag(conv_.ID, false, true));
  EXPECT_TRUE(la->Dial(ctx, b_.id().Member()).error().SameAs(ErrDenied));
  ASSERT_FALSE(a_.store->SetFlag(conv_.ID, false, false));
  EXPECT_TRUE(la->known(b_.id().Member().ID));

  ASSERT_FALSE(a_.store->SetConnectionExpiry(conv_.ID, "1m", a_.store->Now()));
  EXPECT_TRUE(la->known(b_.id().Member().ID));
  a_.offset->store(120);
  EXPECT_TRUE(la->Dial(ctx, b_.id().Member()).error().SameAs(ErrDenied));
}

TEST_F(LANTest, IncomingFromLowerIdOrWithoutDialIsClosed) {
  FakeDiscovery da, db;
  auto la = Open(a_, da), lb = Open(b_, db);
  auto ctx = base::Background();
  // b (higher) never waits, so a's outgoing attempt is dropped after TLS.
  auto tcp = DialTCP(ctx, lb->Address());
  ASSERT_TRUE(tcp.ok());
  auto s = secure(ctx, *tcp, a_.id(), false, b_.id().Member().ID);
  ASSERT_TRUE(s.ok()) << s.error().text();
  uint8_t byte;
  EXPECT_FALSE(s->conn->Read(base::MutableByteView(&byte, 1)).ok());
  // a (lower) has no waiting Dial: b's connection is dropped too.
  auto tcp2 = DialTCP(ctx, la->Address());
  ASSERT_TRUE(tcp2.ok());
  auto s2 = secure(ctx, *tcp2, b_.id(), false, a_.id().Member().ID);
  ASSERT_TRUE(s2.ok()) << s2.error().text();
  EXPECT_FALSE(s2->conn->Read(base::MutableByteView(&byte, 1)).ok());
}

TEST_F(LANTest, SecondWaitingDialIsDenied) {
  FakeDiscovery da;
  LANOptions o = Quick();
  o.dial = 300ms;
  auto la = Open(a_, da, o);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto first = std::async(std::launch::async, [&] { return la->Dial(ctx, b_.id().Member()); });
  // The second finds the first's entry once it waits; until then it may be
  // the one waiting, so try until one of them is refused.
  base::Result<ConnPtr> second = la->Dial(ctx, b_.id().Member());
  cancel();
  base::Result<ConnPtr> f = first.get();
  EXPECT_TRUE(second.error().SameAs(ErrDenied) || f.error().SameAs(ErrDenied))
      << second.error().text() << " / " << f.error().text();
}

TEST_F(LANTest, FifthIncomingConnectionClosedAtOnce) {
  FakeDiscovery da;
  LANOptions o = Quick();
  o.handshake = 30s;
  auto la = Open(a_, da, o);
  auto ctx = base::Background();
  std::vector<ConnPtr> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(*DialTCP(ctx, la->Address()));
  // Each of the four holds a slot for its handshake; the fifth gets none.
  // The header of a handshake record whose body never comes: a well-formed
  // start, so that no handshake fails (and frees its slot) before the
  // fifth connects.
  const base::Bytes hello = {0x16, 0x03, 0x01, 0x02, 0x00};
  for (auto& c : idle) ASSERT_FALSE(c->Write(hello));
  auto fifth = DialTCP(ctx, la->Address());
  ASSERT_TRUE(fifth.ok());
  (*fifth)->SetReadDeadline(base::Clock::now() + 20s);
  uint8_t byte;
  auto r = (*fifth)->Read(base::MutableByteView(&byte, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().SameAs(ErrIOTimeout)) << r.error().text();
  la->Close();  // ends the four handshakes
  for (auto& c : idle) EXPECT_FALSE(c->Read(base::MutableByteView(&byte, 1)).ok());
}

TEST_F(LANTest, FallbackPortWhenTaken) {
  auto taken = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  FakeDiscovery d;
  auto lan = openLANWith(base::Background(), a_.store.get(), (*taken)->Address(), true, "unused",
                         d.serve(), d.find(), 0ms, Quick());
  ASSERT_TRUE(lan.ok()) << lan.error().text();
  EXPECT_TRUE((*lan)->status().ListenerFallback);
  EXPECT_EQ((*lan)->status().Listener, "listening");
  EXPECT_NE((*lan)->Address(), (*taken)->Address());
  (*lan)->Close();
  // The responder was told the port actually bound.
  EXPECT_EQ("127.0.0.1:" + std::to_string(d.control_port.load()), (*lan)->Address());

  auto bad = openLANWith(base::Background(), a_.store.get(), "127.0.0.1:0", true, "unused", nullptr,
                         d.find(), 0ms, Quick());
  EXPECT_EQ(bad.error().text(), "CHAT_LAN_DISCOVERY_CONFIG_INVALID");
  auto invalid = OpenLAN(base::Background(), a_.store.get(), "not-an-address", false);
  EXPECT_FALSE(invalid.ok());
}

TEST_F(LANTest, WithoutDiscoveryTheHigherSideIsUnreachable) {
  auto lb = OpenLAN(base::Background(), b_.store.get(), "127.0.0.1:0", false, Quick());
  ASSERT_TRUE(lb.ok());
  auto r = (*lb)->Dial(base::Background(), a_.id().Member());
  EXPECT_EQ(r.error().text(), "CHAT_LAN_PEER_UNREACHABLE");
  EXPECT_EQ((*lb)->status().DiscoveryError, "");
}

TEST_F(LANTest, DialWaitsForTheFirstSearch) {
  base::Event release, searching;
  findDiscovery find = [&](const base::ContextPtr& ctx) -> base::Result<std::vector<std::string>> {
    searching.Set();
    base::WaitAny({&release, &ctx->Done()});
    return base::Error::New("search failed");
  };
  FakeDiscovery d;
  auto lb = openLANWith(base::Background(), b_.store.get(), "127.0.0.1:0", true, "unused",
                        d.serve(), find, 0ms, Quick());
  ASSERT_TRUE(lb.ok());
  ASSERT_TRUE(searching.WaitFor(10s));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto dial =
      std::async(std::launch::async, [&, ctx = ctx] { return (*lb)->Dial(ctx, a_.id().Member()); });
  cancel();
  EXPECT_TRUE(dial.get().error().SameAs(base::ErrCanceled));
  release.Set();
  auto r = (*lb)->Dial(base::Background(), a_.id().Member());
  EXPECT_EQ(r.error().text(), "CHAT_LAN_PEER_UNREACHABLE");
  EXPECT_EQ((*lb)->status().DiscoveryError, "CHAT_LAN_DISCOVERY_UNAVAILABLE");
}

TEST_F(LANTest, ResponderRetriedUntilItBinds) {
  std::atomic<int> calls{0};
  base::Event second_call, release, bound;
  serveDiscovery serve = [&](const base::ContextPtr& ctx, std::string_view, uint16_t,
                             std::function<void()> ready) {
    if (++calls == 1) return base::Error::New("address already in use");
    second_call.Set();
    base::WaitAny({&release, &ctx->Done()});
    ready();
    bound.Set();
    ctx->Done().Wait();
    return base::Error();
  };
  FakeDiscovery d;
  auto la = openLANWith(base::Background(), a_.store.get(), "127.0.0.1:0", true, "unused", serve,
                        d.find(), 10ms, Quick());
  ASSERT_TRUE(la.ok());
  ASSERT_TRUE(second_call.WaitFor(10s));
  EXPECT_EQ((*la)->status().DiscoveryError, "CHAT_LAN_DISCOVERY_UNAVAILABLE");
  release.Set();
  ASSERT_TRUE(bound.WaitFor(10s));
  EXPECT_EQ((*la)->status().DiscoveryError, "");
  (*la)->Close();
  EXPECT_EQ((*la)->status().Listener, "listening");
}

TEST_F(LANTest, CloseReleasesAWaitingDial) {
  FakeDiscovery da;
  auto la = Open(a_, da);
  base::Result<ConnPtr> r = base::Error::New("unset");
  std::thread t([&] { r = la->Dial(base::Background(), b_.id().Member()); });
  // Waiting or not yet, the Dial ends with the LAN's cancellation.
  la->Close();
  t.join();
  EXPECT_TRUE(r.error().SameAs(base::ErrCanceled)) << r.error().text();
}

}  // namespace
}  // namespace kestry::chat
