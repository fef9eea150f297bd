/*
 * Runs whole engines against each other inside one process and checks what an invitation leaves on
 * both sides. Make gives a side its own directory, store and identity, while the fixture's
 * loopback dialer is shared and links the sides. The work happens on the engines' threads, so the
 * tests poll with Eventually for later results and read once where a result must already be there.
 * One test scripts the creator to send broken chains, and the last compares the process's threads
 * before and after.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/chat/engine.h"
#include "internal/chat/lan.h"
#include "internal/chat/secure.h"
#include "internal/chat/store_test_util.h"
#include "internal/chat/test_util.h"
#include "internal/chat/wire.h"
#include "internal/testsupport/loopback_dial.h"

namespace kestry::chat::testing {
namespace {

using base::Error;
using namespace std::chrono_literals;

// Waits for a state the engine reaches on its own threads; no engine call
// offers an event for it.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The predicate runs before the clock is looked at, so a state that already holds passes without
  // sleeping, and even a tiny limit gets one try.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class InviteTest : public StoreTest {
 protected:
  struct Side {
    Store* store;
    std::unique_ptr<Engine> engine;
  };

  // The number picks both the identity and the directory, so two sides in one test need different
  // numbers. The LAN argument is null, which leaves the loopback dialer as the link, and the
  // origin set here replaces one given in eo.
  Side Make(uint8_t n, EngineOptions eo = {}) {
    const std::string dir = root_ + "/" + std::to_string(n);
    std::filesystem::create_directories(dir);
    auto s = openStoreIdentity(dir, TestIdentity(n), Options());
    EXPECT_TRUE(s.ok()) << s.error().text();
    stores_.push_back(std::move(*s));
    eo.invitation_origin = "https://chat.example";
    Side side{stores_.back().get(), nullptr};
    side.engine = Engine::NewWithLANStatus(base::Background(), side.store, dialer_.Dial(), nullptr,
                                           Error(), std::move(eo));
    return side;
  }

  // An invitation that can't be read gives an empty phase, which equals none of the real ones, so
  // a polling test keeps waiting.
  std::string Phase(Engine& e, const std::string& id) {
    auto v = e.Invitation(id);
    return v.ok() ? v->Phase : "";
  }

  testsupport::LoopbackDialer dialer_;
};

TEST_F(InviteTest, LinkInvitationAddsTheJoinerAndBothSidesSend) {
  Side a = Make(1), b = Make(2);
  auto offer = a.engine->Invite("", "private", "Pair");
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  auto join = b.engine->Join(offer->Link);
  ASSERT_TRUE(join.ok()) << join.error().text();
  ASSERT_TRUE(Eventually([&] { return Phase(*a.engine, offer->ID) == "connected"; }));
  ASSERT_TRUE(Eventually([&] { return Phase(*b.engine, join->ID) == "connected"; }));

  auto creator_view = *a.engine->Invitation(offer->ID);
  EXPECT_TRUE(creator_view.Link.empty() && creator_view.Words.empty() && creator_view.QR.empty());
  auto joiner_view = *b.engine->Invitation(join->ID);
  EXPECT_EQ(joiner_view.Conversation, offer->Conversation);
  auto theirs = b.engine->latest(offer->Conversation);
  ASSERT_TRUE(theirs.ok());
  // Epoch 1 is the creator alone and epoch 2 adds the joiner. Both sides must end with the same
  // manifest.
  EXPECT_EQ(theirs->Epoch, 2);
  EXPECT_EQ(*theirs, *a.engine->latest(offer->Conversation));
  EXPECT_FALSE(b.store->Flags(offer->Conversation).paused);
  EXPECT_TRUE(a.engine->Send(offer->Conversation, "hi").ok());
  EXPECT_TRUE(b.engine->Send(offer->Conversation, "hello").ok());
  // The private conversation is full now.
  EXPECT_TRUE(Is(a.engine->Invite(offer->Conversation, "", "").error(), ErrDenied));
}

TEST_F(InviteTest, UnredeemedInvitationExpires) {
  EngineOptions eo;
  eo.invitation_lifetime = 300ms;
  eo.offer_retry = 20ms;
  Side a = Make(1, eo);
  auto offer = a.engine->Invite("", "group", "");
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*a.engine, offer->ID) == "expired"; }));
  auto v = *a.engine->Invitation(offer->ID);
  EXPECT_EQ(v.Error, "CHAT_INVITATION_EXPIRED");
  EXPECT_TRUE(v.Link.empty() && v.Words.empty() && v.QR.empty() && v.Code.empty());
}

TEST_F(InviteTest, UnreachableCreatorRetriesAndWordsNeedAShortDial) {
  EngineOptions eo;
  eo.offer_retry = 10ms;
  Side a = Make(1, eo);
  dialer_.SetUnreachable(true);
  auto offer = a.engine->Invite("", "group", "");
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*a.engine, offer->ID) == "retrying"; }));
  EXPECT_EQ(a.engine->Invitation(offer->ID)->Error, "CHAT_CONNECTION_FAILED");

  Side b = Make(2);
  // The joiner gets the words alone, and the dialer is still unreachable at this point. Its phase
  // ends at failed, where the creator's went to retrying.
  auto join = b.engine->Join(offer->Words);
  ASSERT_TRUE(join.ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*b.engine, join->ID) == "failed"; }));
  auto v = *b.engine->Invitation(join->ID);
  EXPECT_EQ(v.Error, "CHAT_JOIN_FAILED");
  EXPECT_EQ(v.Words, offer->Words);  // a failed joiner keeps what was typed
}

TEST_F(InviteTest, CloseEndsTheTasksAndLaterJoinsFailAtOnce) {
  Side a = Make(1);
  auto offer = a.engine->Invite("", "group", "");
  ASSERT_TRUE(offer.ok());
  a.engine->Close();
  // Read once, without Eventually: Close must have settled the phase before it returns, and the
  // view must still be readable afterwards.
  EXPECT_EQ(Phase(*a.engine, offer->ID), "expired");
  EXPECT_TRUE(base::IsContextError(a.engine->Invite("", "group", "").error()));
  auto late = a.engine->Join(offer->Link);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(Phase(*a.engine, late->ID), "failed");
}

// A scripted creator on the other end of the loopback link: after TLS it
// sends its hello and then the given packets.
class ScriptedCreator {
 public:
  // The thread starts in the constructor body, after identity_ is set, and holds the dialer by
  // reference, so the dialer has to outlive this object. The secret is copied because the view
  // belongs to the caller.
  ScriptedCreator(testsupport::LoopbackDialer& dialer, base::ByteView secret,
                  std::vector<Packet> script)
      : identity_(TestIdentity(50)) {
    thread_ = std::thread(
        [this, &dialer, s = base::Bytes(secret.begin(), secret.end()), script = std::move(script)] {
          auto conn = dialer.Dial()(base::Background(), s, /*initiator=*/true);
          if (!conn.ok()) return;
          auto tls = secure(base::Background(), *conn, identity_, /*creator=*/true, "");
          if (!tls.ok()) return;
          Wire w(tls->conn);
          if (!w.read().ok()) return;  // the joiner's hello
          Packet hello = Typed("hello");
          hello.Member = identity_.Member();
          (void)w.send(hello);
          // The joiner may hang up at the first bad packet, so a failed send ends the script
          // without failing the test.
          for (const Packet& p : script) {
            if (w.send(p)) break;
          }
          // Stay until the joiner hangs up.
          while (w.read().ok()) {
          }
          tls->conn->Close();
        });
  }
  // After a full script the thread returns once a read fails. A joiner that refused a chain but
  // left the connection open would therefore hang the test here.
  ~ScriptedCreator() { thread_.join(); }
  const Identity& identity() const { return identity_; }

 private:
  Identity identity_;
  std::thread thread_;
};

TEST_F(InviteTest, JoinerChecksTheChain) {
  Side b = Make(2);
  const Identity owner = TestIdentity(50);
  const Identity self = TestIdentity(2);
  const Identity other = TestIdentity(3);
  auto manifest = [](Manifest m) {
    Packet p = Typed("manifest");
    p.Manifest = std::move(m);
    return p;
  };
  auto ready = [](const std::string& conv) {
    Packet p = Typed("ready");
    p.Conversation = conv;
    return p;
  };
  const std::string conv = ConvID(1);
  // e1 is the owner alone and e2 adds the joiner, so e1 followed by e2 is the good chain that the
  // cases depart from. In without_self the second step names someone else instead.
  Manifest e1 = MakeManifest(owner, {&owner}, conv);
  Manifest e2 = NextEpoch(e1, owner, {&owner, &self});
  Manifest without_self = NextEpoch(e1, owner, {&owner, &other});
  Manifest elsewhere = MakeManifest(owner, {&owner, &self}, ConvID(2));
  std::vector<Packet> long_chain;
  Manifest last = e1;
  long_chain.push_back(manifest(e1));
  // One manifest is already in the list, so 256 more make 257, with consecutive epochs. No ready
  // packet follows, so the joiner has to stop by itself; if it waited for more, both ends would
  // sit reading.
  for (int i = 0; i < 256; ++i) {
    last = NextEpoch(last, owner, {&owner, &self});
    long_chain.push_back(manifest(last));
  }
  struct Case {
    const char* name;
    std::vector<Packet> script;
    Error want;
  } cases[] = {
      {"empty", {ready(conv)}, ErrInvalid},
      {"257 long", long_chain, ErrInvalid},
      {"out of order", {manifest(e1), manifest(e2), manifest(e2), ready(conv)}, ErrInvalid},
      {"gap", {manifest(e2), ready(conv)}, ErrInvalid},
      {"without self", {manifest(e1), manifest(without_self), ready(conv)}, ErrDenied},
      {"other conversation", {manifest(elsewhere), ready(conv)}, ErrInvalid},
      {"ping in the chain", {manifest(e1), Typed("ping")}, ErrDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling inviteConnect directly gives the error itself rather than a phase. Both ends dial
    // with this secret, so it must be the same.
    invitation in;
    in.secret = base::SecretBytes(base::Bytes(32, 1));
    ScriptedCreator creator(dialer_, in.secret.view(), c.script);
    Error err = b.engine->inviteConnect(base::Background(), &in, /*creator=*/false);
    EXPECT_TRUE(Is(err, c.want)) << err.text();
    EXPECT_TRUE(Is(b.engine->latest(conv).error(), ErrInvalid));  // nothing stored
  }
}

EngineOptions Fast() {
  EngineOptions eo;
  eo.session_round = 20ms;
  eo.reconcile_interval = 20ms;
  eo.first_retry = 10ms;
  eo.longest_retry = 40ms;
  return eo;
}

// Gives -1 when the page can't be read or the message isn't on it, which keeps those cases apart
// from 0, a message not yet delivered.
int64_t Delivered(Engine& e, const std::string& conv, const std::string& id) {
  auto page = e.Messages(conv, 0);
  if (!page.ok()) return -1;
  for (const MessageView& v : page->views) {
    if (v.ID == id) return v.Delivered;
  }
  return -1;
}

TEST_F(InviteTest, MessagesAndReceiptsSyncBothWays) {
  Side a = Make(1, Fast()), b = Make(2, Fast());
  auto offer = a.engine->Invite("", "private", "Pair");
  ASSERT_TRUE(offer.ok());
  auto join = b.engine->Join(offer->Link);
  ASSERT_TRUE(join.ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*b.engine, join->ID) == "connected"; }));
  const std::string conv = offer->Conversation;
  auto from_a = a.engine->Send(conv, "from a");
  auto from_b = b.engine->Send(conv, "from b");
  auto escaped = a.engine->Send(conv, std::string(2000, '<'));
  ASSERT_TRUE(from_a.ok() && from_b.ok() && escaped.ok());
  EXPECT_TRUE(Eventually([&] { return Delivered(*a.engine, conv, from_a->ID) == 1; }));
  EXPECT_TRUE(Eventually([&] { return Delivered(*b.engine, conv, from_b->ID) == 1; }));
  EXPECT_TRUE(Eventually([&] { return Delivered(*a.engine, conv, escaped->ID) == 1; }));
  // No wait is needed: a has already counted the delivery, so b must hold the message by now.
  EXPECT_EQ(Delivered(*b.engine, conv, from_a->ID), 1);
  EXPECT_EQ(b.store->Message(escaped->ID)->Body, std::string(2000, '<'));
  EXPECT_TRUE(Eventually([&] {
    auto snap = a.engine->Snapshot();
    return snap.ok() && snap->Conversations.size() == 1 &&
           snap->Conversations[0].Online.size() == 2;
  }));
  EXPECT_EQ(a.engine->runningPeers(), std::vector<std::string>{b.store->Self().ID});
  b.engine->Close();
  a.engine->Close();
}

// The names of this process's threads.
std::vector<std::string> Threads() {
  std::vector<std::string> out;
  // Linux lists one entry per thread here. A thread that ends between readdir and the open leaves
  // an empty name, which still counts towards the size.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST_F(InviteTest, CloseJoinsEveryThreadItStarted) {
  // The process's timer thread starts with the first deadline and stays.
  { auto [warm, cancel] = base::WithTimeout(base::Background(), 1h); }
  // Taken once the timer thread exists; otherwise that thread would look like one the engines left
  // behind.
  const std::vector<std::string> before = Threads();
  // Each side's LAN finds the other's listener; the loopback dial is there
  // too, so runs, sessions, readers, the LAN's tasks and an invitation's
  // offer are all running when the engines close.
  std::mutex mu;
  std::vector<std::string> addresses;  // guarded by mu
  serveDiscovery serve = [](const base::ContextPtr& ctx, std::string_view, uint16_t,
                            std::function<void()> ready) {
    ready();
    ctx->Done().Wait();
    return Error();
  };
  // Called from LAN threads while the loop below is still adding addresses, hence the lock. The
  // first LAN may miss the second address at first, and a later refresh, 20 ms apart, picks it up.
  findDiscovery find = [&](const base::ContextPtr&) -> base::Result<std::vector<std::string>> {
    std::lock_guard<std::mutex> lock(mu);
    return addresses;
  };
  std::vector<std::unique_ptr<Engine>> engines;
  for (uint8_t n : {1, 2}) {
    const std::string dir = root_ + "/" + std::to_string(n);
    std::filesystem::create_directories(dir);
    auto s = openStoreIdentity(dir, TestIdentity(n), Options());
    ASSERT_TRUE(s.ok()) << s.error().text();
    stores_.push_back(std::move(*s));
    LANOptions lo;
    lo.refresh = 20ms;
    // Port 0 lets the system choose a free port, which Address then reports. The retry interval of
    // 0ms selects the default one.
    auto lan = openLANWith(base::Background(), stores_.back().get(), "127.0.0.1:0", true, "unused",
                           serve, find, 0ms, lo);
    ASSERT_TRUE(lan.ok()) << lan.error().text();
    {
      std::lock_guard<std::mutex> lock(mu);
      addresses.push_back((*lan)->Address());
    }
    EngineOptions eo = Fast();
    eo.invitation_origin = "https://chat.example";
    engines.push_back(Engine::NewWithLANStatus(base::Background(), stores_.back().get(),
                                               dialer_.Dial(), std::move(*lan), Error(), eo));
  }
  Engine& a = *engines[0];
  Engine& b = *engines[1];
  // A group, because a private conversation is full after one join and the second Invite below
  // would be denied.
  auto offer = a.Invite("", "group", "Pair");
  ASSERT_TRUE(offer.ok());
  auto join = b.Join(offer->Link);
  ASSERT_TRUE(join.ok());
  ASSERT_TRUE(Eventually([&] { return Phase(b, join->ID) == "connected"; }));
  auto sent = a.Send(offer->Conversation, "before close");
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(Eventually([&] { return Delivered(a, offer->Conversation, sent->ID) == 1; }));
  ASSERT_TRUE(a.Invite(offer->Conversation, "group", "").ok());  // its offer task waits
  // Without extra threads at this point, equal counts after closing would prove nothing.
  EXPECT_GT(Threads().size(), before.size());

  b.Close();
  a.Close();
  // A joined thread can still be listed for a moment while the kernel
  // releases it.
  EXPECT_TRUE(Eventually([&] { return Threads().size() == before.size(); }, 5s))
      << "before: " << Joined(before) << "; after: " << Joined(Threads());
}

}  // namespace
}  // namespace kestry::chat::testing
