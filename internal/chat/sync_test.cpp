// Sync sessions against a scripted peer, reconcile passes, groups and
// policies across engines, and the snapshot's JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/chat/engine.h"
#include "internal/chat/engine_test_util.h"
#include "internal/chat/wire.h"

namespace kestry::chat::testing {
namespace {

using base::Error;

// One sync session of an engine with a peer the test plays on the other end
// of a socket pair.
struct Running {
  std::unique_ptr<Wire> engine_end;
  std::unique_ptr<Wire> peer;
  base::CancelFunc cancel;
  std::future<Error> result;
  ~Running() {
    cancel();
    if (result.valid()) result.wait();
    peer->conn()->Close();
  }
  // Reads until a packet of `type` comes (other types are counted in
  // `seen` when given); a read error fails, and so does a packet that has
  // not come within the deadline, so a test never waits forever.
  base::Result<Packet> Next(std::string_view type, std::vector<Packet>* seen = nullptr) {
    peer->conn()->SetReadDeadline(base::Clock::now() + 30s);
    for (;;) {
      KESTRY_ASSIGN_OR_RETURN(Packet p, peer->read());
      if (p.Type == type) return p;
      if (seen) seen->push_back(std::move(p));
    }
  }
  bool Ended() { return result.wait_for(0s) == std::future_status::ready; }
};

class SyncTest : public EngineFixture {
 protected:
  std::unique_ptr<Running> Start(Side& side, const Member& peer) {
    auto pair = SocketPair();
    EXPECT_TRUE(pair.ok());
    auto r = std::make_unique<Running>();
    r->engine_end = std::make_unique<Wire>(pair->first);
    r->peer = std::make_unique<Wire>(pair->second);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    r->cancel = cancel;
    Wire* w = r->engine_end.get();
    Engine* e = side.engine.get();
    r->result = std::async(std::launch::async,
                           [e, w, peer, ctx = ctx] { return e->session(ctx, *w, peer); });
    return r;
  }
};

Packet Offer(const std::string& conv, std::vector<std::string> ids, std::string type = "offer") {
  Packet p = Typed(type);
  p.Conversation = conv;
  p.IDs = std::move(ids);
  return p;
}

TEST_F(SyncTest, OffersPagesOf32AndStartsOver) {
  Side a = Make(1, Fast());
  Identity b = TestIdentity(2), c = TestIdentity(3);
  const std::string conv = Stored(a, a.identity, {&a.identity, &b}, 1);
  const std::string other = Stored(a, a.identity, {&a.identity, &c}, 2);
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) ids.push_back(a.engine->Send(conv, "m" + std::to_string(i))->ID);
  ASSERT_TRUE(a.engine->Send(other, "not for b").ok());
  auto run = Start(a, b.Member());
  std::vector<size_t> pages;
  for (int i = 0; i < 4; ++i) {
    auto offer = run->Next("offer");
    ASSERT_TRUE(offer.ok()) << offer.error().text();
    EXPECT_EQ(offer->Conversation, conv);
    pages.push_back(offer->IDs.size());
    const size_t from = (i % 3) * 32;
    EXPECT_EQ(offer->IDs, std::vector<std::string>(ids.begin() + from,
                                                   ids.begin() + std::min<size_t>(from + 32, 70)));
  }
  EXPECT_EQ(pages, (std::vector<size_t>{32, 32, 6, 32}));
}

TEST_F(SyncTest, HostilePacketsEndTheSessionWithTheirCodes) {
  Side a = Make(1, Fast());
  Identity b = TestIdentity(2), c = TestIdentity(3);
  const std::string conv = Stored(a, a.identity, {&a.identity, &b}, 1);
  const std::string other = Stored(a, a.identity, {&a.identity, &c}, 2);
  auto for_c = a.engine->Send(other, "for c only");
  ASSERT_TRUE(for_c.ok());
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back(randomID());
  Manifest man = *a.engine->latest(conv);
  Message stranger = MakeMessage(b, man, "x", 1);
  Packet stray = Typed("receipt");
  stray.Receipt = Receipt{stranger.ID, stranger.Hash(), b.Member().ID, std::nullopt};
  Sign(*stray.Receipt, b);
  // A string that is not UTF-8 gets on the wire only written by hand: the
  // JSON writer would replace the byte.
  Packet broken = Typed("message");
  broken.Message = MakeMessage(b, man, "bad @@", 1);
  struct Case {
    const char* name;
    Packet p;
    Error want;
  } cases[] = {
      {"33 ids", Offer(conv, many), ErrInvalid},
      {"foreign want", Offer(conv, {for_c->ID}, "want"), ErrDenied},
      {"stray receipt", stray, ErrNoRow},
      {"broken utf-8", broken, ErrInvalid},
      {"ready", Offer(conv, {}, "ready"), ErrInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Start(a, b.Member());
    std::string text = EncodePacket(c.p);
    if (size_t at = text.find("bad @@"); at != std::string::npos) text.replace(at + 4, 2, "\xff");
    base::Bytes frame = {0, 0, static_cast<uint8_t>(text.size() >> 8),
                         static_cast<uint8_t>(text.size())};
    frame.insert(frame.end(), text.begin(), text.end());
    ASSERT_FALSE(run->peer->conn()->Write(frame));
    Error err = run->result.get();
    EXPECT_TRUE(Is(err, c.want)) << err.text();
  }
  EXPECT_FALSE(a.store->Message(broken.Message->ID).ok());
}

TEST_F(SyncTest, QueueOverflowEndsOnlyThatSession) {
  EngineOptions eo = Fast();
  Side a = Make(1, eo);
  Identity b = TestIdentity(2), c = TestIdentity(3);
  const std::string conv = Stored(a, a.identity, {&a.identity, &b, &c}, 1);
  auto flood = Start(a, b.Member());
  auto calm = Start(a, c.Member());
  ASSERT_TRUE(flood->Next("ping").ok());
  ASSERT_TRUE(calm->Next("ping").ok());
  // Each offer of 32 unknown ids asks for one "want". The flood's end reads
  // none of them: once the socket is full the engine's writes wait, and the
  // wants pile up past the queue's 512.
  std::vector<std::string> unknown;
  for (int i = 0; i < 32; ++i) unknown.push_back(randomID());
  const Packet offer = Offer(conv, unknown);
  for (int i = 0; i < 100000; ++i) {
    if (flood->peer->send(offer)) break;
  }
  Error err = flood->result.get();
  EXPECT_EQ(err.text(), "CHAT_QUEUE_LIMIT");
  EXPECT_FALSE(calm->Ended());
  ASSERT_FALSE(calm->peer->send(Offer(conv, {randomID()})));
  calm->cancel();
  EXPECT_TRUE(base::IsContextError(calm->result.get()));
}

TEST_F(SyncTest, ProfilesKeptByRevision) {
  Side a = Make(1, Fast());
  Identity b = TestIdentity(2), c = TestIdentity(3);
  const std::string conv = Stored(a, a.identity, {&a.identity, &b}, 1);
  const std::string without_b = Stored(a, a.identity, {&a.identity, &c}, 2);
  auto run = Start(a, b.Member());
  auto profile = [&](const std::string& name, int64_t revision, const std::string& in) {
    Packet p = Typed("profile");
    p.Profile = MakeProfile(b, name, revision);
    p.Conversation = in;
    return p;
  };
  for (const Packet& p :
       {profile("Bee", 1, conv), profile("Bea", 3, conv), profile("Old", 2, conv)}) {
    ASSERT_FALSE(run->peer->send(p));
  }
  std::vector<Packet> seen;
  ASSERT_TRUE(run->Next("ping", &seen).ok());
  ASSERT_TRUE(run->Next("ping", &seen).ok());
  ASSERT_TRUE(Eventually([&] { return a.store->Profile(b.Member().ID)->Revision == 3; }));
  EXPECT_EQ(a.store->Profile(b.Member().ID)->Name, "Bea");
  // Self has no stored profile, so none goes out.
  for (const Packet& p : seen) EXPECT_NE(p.Type, "profile");
  EXPECT_FALSE(run->Ended());
  ASSERT_FALSE(run->peer->send(profile("Elsewhere", 4, without_b)));
  Error err = run->result.get();
  EXPECT_EQ(err.text(), "CHAT_ACCESS_DENIED");
}

// The engine's reader takes packets in order: an offer in a running
// conversation is answered only once everything sent before it was handled.
// Rounds say nothing about that (they run on their own thread), so the
// test waits on this answer before it resumes the conversation.
TEST_F(SyncTest, PausedConversationAnswersNothingThenSyncsOnceResumed) {
  Side a = Make(1, Fast());
  Identity b = TestIdentity(2);
  const std::string conv = Stored(a, a.identity, {&a.identity, &b}, 1);
  const std::string running = Stored(a, a.identity, {&a.identity, &b}, 2);
  Manifest man = *a.engine->latest(conv);
  Packet msg = Typed("message");
  msg.Message = MakeMessage(b, man, "while paused", 1);
  ASSERT_FALSE(a.store->SetFlag(conv, true, false));
  auto run = Start(a, b.Member());
  ASSERT_FALSE(run->peer->send(Offer(conv, {msg.Message->ID})));
  ASSERT_FALSE(run->peer->send(msg));
  const std::string probe = randomID();
  ASSERT_FALSE(run->peer->send(Offer(running, {probe})));
  std::vector<Packet> seen;
  auto answered = run->Next("want", &seen);
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  EXPECT_EQ(answered->Conversation, running);
  EXPECT_EQ(answered->IDs, std::vector<std::string>{probe});
  for (const Packet& p : seen) EXPECT_NE(p.Type, "want");
  EXPECT_FALSE(a.store->Message(msg.Message->ID).ok());

  // Offered again once the conversation runs: asked for, stored, receipted.
  ASSERT_FALSE(a.store->SetFlag(conv, false, false));
  ASSERT_FALSE(run->peer->send(Offer(conv, {msg.Message->ID})));
  auto want = run->Next("want");
  ASSERT_TRUE(want.ok()) << want.error().text();
  EXPECT_EQ(want->Conversation, conv);
  EXPECT_EQ(want->IDs, std::vector<std::string>{msg.Message->ID});
  ASSERT_FALSE(run->peer->send(msg));
  auto receipt = run->Next("receipt");
  ASSERT_TRUE(receipt.ok()) << receipt.error().text();
  EXPECT_EQ(receipt->Receipt->Message, msg.Message->ID);
  EXPECT_EQ(receipt->Receipt->Member, a.member().ID);
  EXPECT_FALSE(run->Ended());
}

TEST_F(SyncTest, HeldMessageTooBigForAPacketDoesNotStallTheNext) {
  Side a = Make(1, Fast());
  Identity b = TestIdentity(2);
  const std::string conv = Stored(a, a.identity, {&a.identity, &b}, 1);
  // Stored past the engine's check, as an older version could have.
  auto big = a.store->Send(*a.engine->latest(conv), std::string(4000, '<'));
  ASSERT_TRUE(big.ok()) << big.error().text();
  auto next = a.engine->Send(conv, "next");
  ASSERT_TRUE(next.ok());
  auto run = Start(a, b.Member());
  ASSERT_FALSE(run->peer->send(Offer(conv, {big->ID, next->ID}, "want")));
  auto got = run->Next("message");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Message->ID, next->ID);
  ASSERT_TRUE(run->Next("ping").ok());
  EXPECT_FALSE(run->Ended());
}

// ---- reconcile ----

TEST_F(SyncTest, FailingDialBacksOffAndASessionResetsIt) {
  std::mutex mu;
  std::vector<int64_t> waits;
  EngineOptions eo = Fast();
  eo.first_retry = 1s;
  eo.longest_retry = 60s;
  eo.native_dial_bound = 100ms;
  eo.retry_sleep = [&](const base::Context& ctx, const std::string&, std::chrono::milliseconds d) {
    {
      std::lock_guard<std::mutex> lock(mu);
      waits.push_back(d.count());
    }
    return base::SleepFor(ctx, 5ms);  // the fake clock's whole wait
  };
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return waits.size();
  };
  dialer_.SetUnreachable(true);
  Side a = Make(1, eo);
  Identity b_id = TestIdentity(2);
  Stored(a, a.identity, {&a.identity, &b_id}, 1);
  ASSERT_TRUE(Eventually([&] { return count() >= 9; }));
  {
    std::lock_guard<std::mutex> lock(mu);
    const int64_t base[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    for (size_t i = 0; i < 9; ++i) {
      EXPECT_GE(waits[i], base[i]) << i;
      EXPECT_LE(waits[i], base[i] + 255) << i;
    }
  }
  EXPECT_EQ(a.engine->Snapshot()->Error, "CHAT_CONNECTION_FAILED");

  // The peer comes up: a session runs, and the wait after it is 1 s again.
  Side b = Make(2, Fast());
  Stored(b, a.identity, {&a.identity, &b_id}, 1);
  dialer_.SetUnreachable(false);
  ASSERT_TRUE(Eventually([&] {
    auto snap = a.engine->Snapshot();
    return snap.ok() && snap->Conversations.size() == 1 &&
           snap->Conversations[0].Online == std::vector<std::string>{a.member().ID, b.member().ID};
  }));
  EXPECT_EQ(a.engine->Snapshot()->Error, "");
  size_t before;
  {
    std::lock_guard<std::mutex> lock(mu);
    before = waits.size();
  }
  b.engine->Close();
  ASSERT_TRUE(Eventually([&] { return count() > before; }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_GE(waits[before], 1000);
  EXPECT_LE(waits[before], 1255);
}

TEST_F(SyncTest, AtMost32RunsAndOneRunPerMember) {
  EngineOptions eo = Fast();
  eo.reconcile_interval = 1h;  // the test runs the passes
  dialer_.SetUnreachable(true);
  Side a = Make(1, eo);
  std::vector<Identity> peers;
  for (uint8_t n = 10; n < 43; ++n) peers.push_back(TestIdentity(n));
  std::vector<std::string> convs;
  for (uint8_t i = 0; i < 33; ++i) {
    convs.push_back(Stored(a, a.identity, {&a.identity, &peers[i]}, i + 1, "private"));
  }
  // The first peer again, in a group: still one run.
  Stored(a, a.identity, {&a.identity, &peers[0], &peers[1]}, 40);
  a.engine->reconcile();
  std::vector<std::string> running = a.engine->runningPeers();
  ASSERT_EQ(running.size(), 32u);
  // One run's member stops being wanted: the one left out gets its run.
  std::string waiting;
  for (const Identity& p : peers) {
    if (std::find(running.begin(), running.end(), p.Member().ID) == running.end()) {
      waiting = p.Member().ID;
    }
  }
  ASSERT_FALSE(waiting.empty());
  std::string dropped;
  for (size_t i = 2; i < peers.size(); ++i) {
    if (peers[i].Member().ID != waiting) {
      dropped = peers[i].Member().ID;
      ASSERT_FALSE(a.store->SetFlag(convs[i], true, false));
      break;
    }
  }
  a.engine->reconcile();
  running = a.engine->runningPeers();
  EXPECT_EQ(running.size(), 32u);
  EXPECT_NE(std::find(running.begin(), running.end(), waiting), running.end());
  EXPECT_EQ(std::find(running.begin(), running.end(), dropped), running.end());
}

TEST_F(SyncTest, OneIDWithTwoExchangeKeysKeepsTheFirst) {
  EngineOptions eo = Fast();
  eo.reconcile_interval = 1h;
  dialer_.SetUnreachable(true);
  Side a = Make(1, eo);
  Identity b = TestIdentity(2);
  Identity b_other = TestIdentity(2);
  b_other.Exchange = base::SecretBytes(base::Bytes(32, 77));
  Stored(a, a.identity, {&a.identity, &b}, 1);
  Stored(a, a.identity, {&a.identity, &b_other}, 2);
  a.engine->reconcile();
  EXPECT_EQ(a.engine->runningPeers(), std::vector<std::string>{b.Member().ID});
  EXPECT_EQ(a.engine->Snapshot()->Error, "CHAT_CONNECTION_FAILED");
}

TEST_F(SyncTest, PolicyExpiryEndsConnectingAndSending) {
  Side a = Make(1, Fast()), b = Make(2, Fast());
  auto offer = a.engine->InviteWithExpiry("", "private", "Brief", "1m");
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  auto join = b.engine->JoinWithExpiry(offer->Link, "1m");
  ASSERT_TRUE(join.ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*b.engine, join->ID) == "connected"; }));
  const std::string conv = offer->Conversation;
  ASSERT_TRUE(Eventually([&] { return a.engine->runningPeers().size() == 1; }));
  auto sent = a.engine->Send(conv, "in time");
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(Eventually([&] { return b.store->Message(sent->ID).ok(); }));

  // Set back by up to 120 s the clock is still trusted; further, not.
  Advance(-119s);
  EXPECT_TRUE(a.engine->Send(conv, "clock set back a little").ok());
  Advance(-2s);
  EXPECT_TRUE(Is(a.engine->Send(conv, "clock set back too far").error(), ErrDenied));
  Advance(121s + 61s);
  EXPECT_TRUE(Is(a.engine->Send(conv, "late").error(), ErrDenied));
  ASSERT_TRUE(Eventually([&] { return a.engine->runningPeers().empty(); }));
  ASSERT_TRUE(Eventually([&] { return b.engine->runningPeers().empty(); }));
  auto snap = a.engine->Snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->Conversations[0].ConnectionExpired);
  EXPECT_EQ(snap->Conversations[0].Online, std::vector<std::string>{a.member().ID});
}

// ---- groups ----

TEST_F(SyncTest, OwnerAddsTwoOneLeavesAndIsNoLongerSynced) {
  // Six sessions run at once: rounds of 20 ms would spend seconds of CPU
  // re-offering the same few records; every step here takes a round or two.
  EngineOptions eo = Fast();
  eo.session_round = 100ms;
  eo.reconcile_interval = 100ms;
  Side a = Make(1, eo), b = Make(2, eo), c = Make(3, eo);
  auto first = a.engine->Invite("", "group", "Team");
  ASSERT_TRUE(first.ok());
  auto jb = b.engine->Join(first->Link);
  ASSERT_TRUE(jb.ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*b.engine, jb->ID) == "connected"; }));
  const std::string conv = first->Conversation;
  auto second = a.engine->Invite(conv, "", "");
  ASSERT_TRUE(second.ok());
  auto jc = c.engine->Join(second->Link);
  ASSERT_TRUE(jc.ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*c.engine, jc->ID) == "connected"; }));
  // B learns of C through the sessions.
  ASSERT_TRUE(Eventually([&] {
    auto m = b.engine->latest(conv);
    return m.ok() && m->Epoch == 3;
  }));
  auto hello = a.engine->Send(conv, "hello all");
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(Eventually(
      [&] { return b.store->Message(hello->ID).ok() && c.store->Message(hello->ID).ok(); }));
  auto from_c = c.engine->Send(conv, "from c");
  ASSERT_TRUE(from_c.ok());
  ASSERT_TRUE(Eventually([&] { return b.store->Message(from_c->ID).ok(); }));

  // C leaves; the owner removes it at its first "leave".
  ASSERT_FALSE(c.store->SetFlag(conv, false, true));
  ASSERT_TRUE(Eventually([&] {
    auto m = a.engine->latest(conv);
    return m.ok() && m->Epoch == 4 && m->Find(c.member().ID) == nullptr;
  }));
  ASSERT_TRUE(Eventually(
      [&] {
        auto m = c.engine->latest(conv);
        return m.ok() && m->Epoch == 4;
      },
      5s))
      << c.engine->Snapshot()->Error << " " << a.engine->Snapshot()->Error << " "
      << c.engine->runningPeers().size();
  ASSERT_TRUE(Eventually([&] {
    auto m = b.engine->latest(conv);
    return m.ok() && m->Epoch == 4;
  }));
  auto snap = c.engine->Snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->Conversations[0].Left);
  ASSERT_TRUE(Eventually([&] { return c.engine->runningPeers().empty(); }));
  EXPECT_TRUE(Is(c.engine->Send(conv, "still here?").error(), ErrDenied));

  auto after = a.engine->Send(conv, "without c");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Targets, std::vector<std::string>{b.member().ID});
  ASSERT_TRUE(Eventually([&] { return b.store->Message(after->ID).ok(); }));
  ASSERT_TRUE(Eventually([&] { return a.engine->runningPeers().size() == 1; }));
  EXPECT_FALSE(c.store->Message(after->ID).ok());
}

TEST_F(SyncTest, RecordsUnderAnIDOfAnotherMessageAreAskedForOrSkipped) {
  std::vector<std::string> notes;
  EngineOptions eo;
  eo.note = [&](const std::string& line) { notes.push_back(line); };
  Side a = Make(1, eo);
  Identity b = TestIdentity(2), c = TestIdentity(3);
  const Manifest group = MakeManifest(a.identity, {&a.identity, &b, &c}, ConvID(1));
  const Manifest with_c = MakeManifest(a.identity, {&a.identity, &c}, ConvID(2));
  ASSERT_FALSE(a.store->CreateConversation(group, "permanent", Now()));
  ASSERT_FALSE(a.store->CreateConversation(with_c, "permanent", Now()));
  const Message of_c = MakeMessage(c, with_c, "c's, elsewhere", 1);
  const Message of_c_here = MakeMessage(c, group, "c's, in the group", 1);
  ASSERT_TRUE(a.store->Receive(with_c, of_c).ok());
  ASSERT_TRUE(a.store->Receive(group, of_c_here).ok());
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  Wire w(pair->first);
  w.MakeQueue();
  auto drain = [&] {
    std::vector<Packet> out;
    while (std::optional<Packet> p = w.out()->TryPop()) out.push_back(std::move(*p));
    return out;
  };
  auto types = [](const std::vector<Packet>& ps) {
    std::vector<std::string> t;
    for (const Packet& p : ps) t.push_back(p.Type);
    return t;
  };

  // Held only in another conversation: B's must be another message.
  ASSERT_FALSE(a.engine->accept(w, b.Member(), Offer(group.ID, {of_c.ID})));
  std::vector<Packet> out = drain();
  ASSERT_EQ(types(out), std::vector<std::string>{"want"});
  EXPECT_EQ(out[0].IDs, std::vector<std::string>{of_c.ID});
  EXPECT_EQ(notes.size(), 1u);
  // Held here, from another author, with no receipt of B yet: the held
  // receipts go, and B's copy is asked for once in the session.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(a.engine->accept(w, b.Member(), Offer(group.ID, {of_c_here.ID})));
    out = drain();
    EXPECT_EQ(types(out), i == 0 ? (std::vector<std::string>{"receipt", "want"})
                                 : std::vector<std::string>{"receipt"});
  }
  // B's own message under that ID is stored beside C's and acknowledged.
  Packet theirs = Typed("message");
  theirs.Message = MakeMessage(b, group, "b's", 1, of_c_here.ID);
  ASSERT_FALSE(a.engine->accept(w, b.Member(), theirs));
  out = drain();
  ASSERT_EQ(types(out), std::vector<std::string>{"receipt"});
  EXPECT_EQ(out[0].Receipt->Hash, theirs.Message->Hash());
  EXPECT_EQ(a.store->HeldMessages(of_c_here.ID)->size(), 2u);
  // Now the peer's copy is known: only its receipts answer the offer.
  ASSERT_FALSE(a.engine->accept(w, b.Member(), Offer(group.ID, {of_c_here.ID})));
  out = drain();
  ASSERT_EQ(types(out), std::vector<std::string>{"receipt"});
  EXPECT_EQ(out[0].Receipt->Hash, theirs.Message->Hash());
  // A want is answered with every held message of the ID that concerns B.
  ASSERT_FALSE(a.engine->accept(w, b.Member(), Offer(group.ID, {of_c_here.ID}, "want")));
  out = drain();
  EXPECT_EQ(
      std::count_if(out.begin(), out.end(), [](const Packet& p) { return p.Type == "message"; }),
      2);
  // A second message of B under its ID, and a receipt for a message under
  // that ID that is not stored here, are skipped with a note.
  Packet second = Typed("message");
  second.Message = MakeMessage(b, group, "b's again", 2, of_c_here.ID);
  Packet receipt = Typed("receipt");
  receipt.Receipt = Receipt{of_c.ID, MakeMessage(c, group, "unseen", 2, of_c.ID).Hash(),
                            b.Member().ID, std::nullopt};
  Sign(*receipt.Receipt, b);
  const size_t before = notes.size();
  EXPECT_FALSE(a.engine->accept(w, b.Member(), second));
  EXPECT_FALSE(a.engine->accept(w, b.Member(), receipt));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(notes.size(), before + 2);
  EXPECT_EQ(a.store->HeldMessages(of_c_here.ID)->size(), 2u);
  // What was refused before still is: a want for an ID held only
  // elsewhere, and a receipt for an ID held nowhere.
  EXPECT_TRUE(Is(a.engine->accept(w, b.Member(), Offer(group.ID, {of_c.ID}, "want")), ErrDenied));
  receipt.Receipt->Message = randomID();
  EXPECT_TRUE(Is(a.engine->accept(w, b.Member(), receipt), ErrNoRow));
}

// B took the ID of C's message m1 for its own and passes S C's signed
// receipt of B's message: S holds C's receipt under that ID but nothing C
// wrote, so C's offer of the ID is still asked for, once a session, until
// m1 is held.
TEST_F(SyncTest, PassedOnReceiptOfTheSquatDoesNotHideTheAuthorsMessage) {
  Side s = Make(1);
  Identity b = TestIdentity(2), c = TestIdentity(3);
  const Manifest group = MakeManifest(s.identity, {&s.identity, &b, &c}, ConvID(1));
  ASSERT_FALSE(s.store->CreateConversation(group, "permanent", Now()));
  const Message m1 = MakeMessage(c, group, "from c", 1);
  const Message squat = MakeMessage(b, group, "not from c", 1, m1.ID);
  ASSERT_TRUE(s.store->Receive(group, squat).ok());
  auto session = [] {
    auto pair = SocketPair();
    EXPECT_TRUE(pair.ok());
    auto w = std::make_unique<Wire>(pair->first);
    w->MakeQueue();
    return w;
  };
  auto drain = [](Wire& w) {
    std::vector<Packet> out;
    while (std::optional<Packet> p = w.out()->TryPop()) out.push_back(std::move(*p));
    return out;
  };
  auto wants = [](const std::vector<Packet>& ps) {
    std::vector<std::string> ids;
    for (const Packet& p : ps) {
      if (p.Type == "want") ids.insert(ids.end(), p.IDs.begin(), p.IDs.end());
    }
    return ids;
  };
  const std::vector<std::string> asked{m1.ID}, none;

  // B passes on C's receipt of the squat; S takes it.
  auto from_b = session();
  Packet passed = Typed("receipt");
  passed.Receipt = Receipt{squat.ID, squat.Hash(), c.Member().ID, std::nullopt};
  Sign(*passed.Receipt, c);
  ASSERT_FALSE(s.engine->accept(*from_b, b.Member(), passed));
  drain(*from_b);
  auto page = s.store->Messages(group.ID, 0);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->views.size(), 1u);
  EXPECT_NE(
      std::find(page->views[0].ReceivedBy.begin(), page->views[0].ReceivedBy.end(), c.Member().ID),
      page->views[0].ReceivedBy.end());

  // C offers m1's ID: asked for once in each session, however often offered.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto from_c = session();
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(s.engine->accept(*from_c, c.Member(), Offer(group.ID, {m1.ID})));
      EXPECT_EQ(wants(drain(*from_c)), i == 0 ? asked : none) << i;
    }
  }

  // C's answer brings m1; from then on C's offer is settled.
  auto from_c = session();
  ASSERT_FALSE(s.engine->accept(*from_c, c.Member(), Offer(group.ID, {m1.ID})));
  EXPECT_EQ(wants(drain(*from_c)), asked);
  Packet answer = Typed("message");
  answer.Message = m1;
  ASSERT_FALSE(s.engine->accept(*from_c, c.Member(), answer));
  drain(*from_c);
  EXPECT_EQ(s.store->HeldMessages(m1.ID)->size(), 2u);
  auto next = session();
  ASSERT_FALSE(s.engine->accept(*next, c.Member(), Offer(group.ID, {m1.ID})));
  EXPECT_EQ(wants(drain(*next)), none);
}

// B, a member of C's group, learns the ID of C's message m1 and sends S its
// own message under that ID before m1 reaches S: in the group itself, or in
// a conversation only B and S share. S still gets m1, C gets S's receipt of
// it, and no session of any of the three ends.
class CopiedMessageID : public SyncTest {
 protected:
  void Run(bool same_conversation) {
    std::mutex mu;
    std::map<std::string, int> ended;  // member whose run waited out a retry
    std::vector<std::string> notes;
    auto options = [&](std::string who) {
      EngineOptions eo = Fast();
      // Rounds slow enough that a sanitizer build's peer keeps up with the
      // offers: a session whose queue overflows ends, and counts as ended.
      eo.session_round = 200ms;
      eo.reconcile_interval = 50ms;
      // No dial gives up while the test runs: a retry means a session ended.
      eo.native_dial_bound = 10min;
      eo.retry_sleep = [&, who](const base::Context& ctx, const std::string& member,
                                std::chrono::milliseconds wait) {
        {
          std::lock_guard<std::mutex> lock(mu);
          ++ended[who + " with " + member];
        }
        return base::SleepFor(ctx, wait);
      };
      eo.note = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mu);
        notes.push_back(line);
      };
      return eo;
    };
    Side s = Make(1, options("S")), b = Make(2, options("B")), c = Make(3, options("C"));
    const Manifest group =
        MakeManifest(c.identity, {&c.identity, &s.identity, &b.identity}, ConvID(10));
    const Manifest pair = MakeManifest(b.identity, {&b.identity, &s.identity}, ConvID(11));
    for (Side* side : {&s, &b}) {
      ASSERT_FALSE(side->store->CreateConversation(group, "permanent", Now()));
      ASSERT_FALSE(side->store->CreateConversation(pair, "permanent", Now()));
    }
    const Message m1 = MakeMessage(c.identity, group, "from c", 1);
    const Manifest& squat_in = same_conversation ? group : pair;
    const Message squat = MakeMessage(b.identity, squat_in, "not from c", 1, m1.ID);
    ASSERT_FALSE(b.store->RecoverOwn(squat_in, squat));
    ASSERT_TRUE(Eventually([&] {
      auto held = s.store->Message(m1.ID);
      return held.ok() && held->Author == b.member().ID;
    }));
    // Only now does C come online with m1.
    ASSERT_FALSE(c.store->RecoverOwn(group, m1));
    ASSERT_FALSE(c.store->CreateConversation(group, "permanent", Now()));

    auto holds = [](Side& side, const Manifest& conv, const Message& m, const Member& by) {
      auto page = side.store->Messages(conv.ID, 0);
      if (!page.ok()) return false;
      for (const MessageView& v : page->views) {
        if (v.ID != m.ID || v.Author != m.Author || v.Body != m.Body) continue;
        return std::find(v.ReceivedBy.begin(), v.ReceivedBy.end(), by.ID) != v.ReceivedBy.end();
      }
      return false;
    };
    EXPECT_TRUE(Eventually([&] { return holds(s, group, m1, s.member()); }));
    EXPECT_TRUE(Eventually([&] { return holds(c, group, m1, s.member()); }));
    EXPECT_TRUE(Eventually([&] { return holds(s, squat_in, squat, s.member()); }));
    // Later traffic between C and S still flows both ways, over sessions
    // that went on offering m1 round after round.
    auto later = c.engine->Send(group.ID, "later");
    ASSERT_TRUE(later.ok());
    EXPECT_TRUE(Eventually([&] { return holds(c, group, *later, s.member()); }));
    auto reply = s.engine->Send(group.ID, "reply");
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(Eventually([&] { return holds(s, group, *reply, c.member()); }));

    std::map<std::string, int> ended_before_close;
    {
      std::lock_guard<std::mutex> lock(mu);
      ended_before_close = ended;
      EXPECT_FALSE(notes.empty());
    }
    // Closing one engine ends its peers' sessions: those are not counted.
    for (Side* side : {&s, &b, &c}) side->engine->Close();
    for (const auto& [who, n] : ended_before_close) {
      ADD_FAILURE() << who << ": " << n << " session(s) ended";
    }
  }
};

TEST_F(CopiedMessageID, InTheSameConversation) { Run(true); }
TEST_F(CopiedMessageID, InAnotherConversation) { Run(false); }

// ---- snapshot JSON ----

TEST_F(SyncTest, SnapshotJSON) {
  Side a = Make(1);
  EXPECT_EQ(Encode(*a.engine->Snapshot()), "{\"self\":" + Encode(a.member()) +
                                               ",\"conversations\":[],\"error\":\"\","
                                               "\"lan\":{\"listener\":\"disabled\"}}");
  Identity b = TestIdentity(2, "B <&>");
  const std::string conv = Stored(a, a.identity, {&a.identity, &b}, 1);
  ASSERT_TRUE(a.engine->Send(conv, "x").ok());
  auto snap = a.engine->Snapshot();
  ASSERT_TRUE(snap.ok());
  std::string manifest = Encode(static_cast<const Manifest&>(snap->Conversations[0]));
  manifest.pop_back();
  EXPECT_NE(manifest.find("B \\u003c\\u0026\\u003e"), std::string::npos);
  EXPECT_EQ(Encode(*snap),
            "{\"self\":" + Encode(a.member()) + ",\"conversations\":[" + manifest +
                ",\"connectionExpiresAt\":0,\"connectionExpired\":false,"
                "\"online\":[\"" +
                a.member().ID +
                "\"],\"paused\":false,\"archived\":false,\"left\":false,"
                "\"unread\":0}],\"error\":\"\",\"lan\":{\"listener\":\"disabled\"}}");
  EXPECT_EQ(Encode(LANStatus{"listening", true, "", "CHAT_LAN_DISCOVERY_UNAVAILABLE"}),
            R"({"listener":"listening","listenerFallback":true,)"
            R"("discoveryError":"CHAT_LAN_DISCOVERY_UNAVAILABLE"})");
  EXPECT_EQ(Encode(LANStatus{"unavailable", false, "CHAT_LAN_UNAVAILABLE", ""}),
            R"({"listener":"unavailable","listenerError":"CHAT_LAN_UNAVAILABLE"})");
}

}  // namespace
}  // namespace kestry::chat::testing
