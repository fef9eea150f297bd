// Peer runs over time: a link that outlives its dial's bound, Close while a
// pass is starting runs, and the engine's finished threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "internal/base/encoding.h"
#include "internal/chat/engine_test_util.h"

namespace kestry::chat::testing {
namespace {

class ReconcileTest : public EngineFixture {
 protected:
  // An engine of the repeatable identity `n` with `dial` and `eo` as given,
  // its clock included.
  Side MakeWith(uint8_t n, Dial dial, EngineOptions eo) {
    const std::string dir = root_ + "/" + std::to_string(n);
    std::filesystem::create_directories(dir);
    StoreOptions o = Options();
    o.clock = [this] { return Now(); };
    auto s = openStoreIdentity(dir, TestIdentity(n), std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    stores_.push_back(std::move(*s));
    Side side;
    side.store = stores_.back().get();
    side.identity = TestIdentity(n);
    side.engine = Engine::NewWithLANStatus(base::Background(), side.store, std::move(dial), nullptr,
                                           base::Error(), std::move(eo));
    return side;
  }

  static bool Holds(Side& side, const std::string& conv, const std::string& id) {
    auto page = side.engine->Messages(conv, 0);
    if (!page.ok()) return false;
    for (const MessageView& v : page->views) {
      if (v.ID == id) return true;
    }
    return false;
  }

  static bool BothOnline(Side& side) {
    auto snap = side.engine->Snapshot();
    return snap.ok() && snap->Conversations.size() == 1 &&
           snap->Conversations[0].Online.size() == 2;
  }
};

// A link lives as long as its run wants it: the bound on the dial that opened
// it ends nothing once the dial has returned.
TEST_F(ReconcileTest, ALinkOutlivesItsDialBound) {
  constexpr auto kBound = 100ms;
  EngineOptions eo = Fast();
  eo.native_dial_bound = kBound;
  Side a = Make(1, eo), b = Make(2, eo);
  const std::string conv = Stored(a, a.identity, {&a.identity, &b.identity}, 1);
  Stored(b, a.identity, {&a.identity, &b.identity}, 1);
  ASSERT_TRUE(Eventually([&] { return BothOnline(a) && BothOnline(b); }));
  const int dials = dialer_.Attempts();

  // Messages both ways for five bounds, each waited for at the other side.
  const auto until = std::chrono::steady_clock::now() + 5 * kBound;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto from_a = a.engine->Send(conv, "a " + std::to_string(rounds));
    ASSERT_TRUE(from_a.ok()) << from_a.error().text();
    ASSERT_TRUE(Eventually([&] { return Holds(b, conv, from_a->ID); }, 5s)) << rounds;
    auto from_b = b.engine->Send(conv, "b " + std::to_string(rounds));
    ASSERT_TRUE(from_b.ok()) << from_b.error().text();
    ASSERT_TRUE(Eventually([&] { return Holds(a, conv, from_b->ID); }, 5s)) << rounds;
    ++rounds;
  }
  EXPECT_EQ(dialer_.Attempts(), dials) << "the link was dialled again";
  EXPECT_TRUE(BothOnline(a));
  EXPECT_TRUE(BothOnline(b));
  EXPECT_EQ(a.engine->Snapshot()->Error, "");
  EXPECT_EQ(b.engine->Snapshot()->Error, "");
}

// Close begins while a reconcile pass is about to start a run for a member
// whose pairwise secret cannot be derived. The pass must finish and Close
// return: a run started then may not run under the engine's lock.
TEST_F(ReconcileTest, CloseWhileAPassStartsARun) {
  // The clock holds the first reading after `armed` until `open`.
  std::atomic<bool> armed{false};
  base::Event reached, open;
  base::Event dialled;
  EngineOptions eo = Fast();
  eo.reconcile_interval = 5ms;
  eo.clock = [&] {
    if (armed.load() && !open.IsSet()) {
      reached.Set();
      open.Wait();
    }
    return Now();
  };
  // Waits for its context, as a native dial with nobody at the other end;
  // the end of that context is Close at work, so it lets the pass go on.
  Dial dial = [&](const base::ContextPtr& ctx, base::ByteView, bool) -> base::Result<ConnPtr> {
    ctx->OnCancel([&] { open.Set(); });
    dialled.Set();
    ctx->Done().Wait();
    return ctx->Err();
  };
  Side a = MakeWith(1, dial, eo);
  Identity peer = TestIdentity(2);
  Stored(a, a.identity, {&a.identity, &peer}, 1);
  ASSERT_TRUE(dialled.WaitFor(30s));

  // A member with an all-zero exchange key, in a conversation wanted only
  // once it is resumed.
  Identity broken_id = TestIdentity(3);
  Manifest m = MakeManifest(a.identity, {&a.identity}, ConvID(2));
  Member broken = broken_id.Member();
  broken.Exchange = base::Bytes(32, 0);
  m.Members->push_back(broken);
  Sign(m, a.identity);
  ASSERT_FALSE(a.store->SetFlag(m.ID, /*paused=*/true, /*left=*/false));
  ASSERT_FALSE(a.store->CreateConversation(m, "permanent", Now()));

  armed = true;
  ASSERT_TRUE(reached.WaitFor(30s));
  ASSERT_FALSE(a.store->SetFlag(m.ID, /*paused=*/false, /*left=*/false));
  auto closed = std::async(std::launch::async, [&] { a.engine->Close(); });
  if (closed.wait_for(20s) != std::future_status::ready) {
    // The engine cannot be taken down from here: report and leave.
    std::fprintf(stderr, "Close did not return: the pass is stuck under the engine's lock\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  EXPECT_TRUE(open.IsSet());
}

// Threads whose task ended are joined as the engine goes on, not kept until
// Close: a join replaced over and over leaves a bounded number behind.
TEST_F(ReconcileTest, EndedTasksAreJoined) {
  Side a = Make(1, Fast());
  const std::string link =
      "https://chat.example/sessions#chat.v1." + base::Base64UrlEncode(base::Bytes(32, 9));
  for (int i = 0; i < 20; ++i) {
    auto joined = a.engine->Join(link);
    ASSERT_TRUE(joined.ok()) << joined.error().text();
    // The reconcile task and this join; the one it replaced is joined by the
    // next pass.
    ASSERT_TRUE(Eventually([&] { return EngineTestAccess::Threads(*a.engine) <= 2; }, 5s))
        << "after " << i + 1 << " joins: " << EngineTestAccess::Threads(*a.engine) << " threads";
  }
  a.engine->Close();
  EXPECT_EQ(EngineTestAccess::Threads(*a.engine), 0u);
}

}  // namespace
}  // namespace kestry::chat::testing
