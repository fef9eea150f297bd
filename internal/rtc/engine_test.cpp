// Two engines in one process over 127.0.0.1, no ICE servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/defer.h"
#include "internal/base/sync.h"
#include "internal/rtc/channel.h"
#include "internal/rtc/dtls_testing.h"
#include "internal/rtc/engine_testing.h"
#include "internal/rtc/rtc.h"
#include "internal/rtc/sctp_runtime.h"
#include "internal/rtc/sdp.h"

namespace kestry::rtc {
namespace {

using namespace std::chrono_literals;

// A safety net only: every wait ends long before it on a working stack.
constexpr auto kWait = 10s;

ApiSettings Loopback() {
  ApiSettings s;
  s.ice_addresses = {"127.0.0.1"};
  return s;
}

struct Message {
  base::Bytes data;
  bool binary;
};

// Collects a channel's events into queues the test can wait on. The
// callbacks hold it weakly, so a probe may go before its connection.
struct Probe {
  std::shared_ptr<DataChannel> ch;
  base::Event opened, closed;
  base::Queue<Message> messages{4096};
  // Set by the buffered-low event, which is posted after the amount falls:
  // reading the amount does not order after it.
  base::Event lowered;

  Message Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    auto m = messages.Pop(*ctx);
    cancel();
    EXPECT_TRUE(m.ok()) << "no message on " << ch->label();
    return m.ok() ? std::move(*m) : Message{};
  }
};

std::shared_ptr<Probe> MakeProbe(std::shared_ptr<DataChannel> ch) {
  auto p = std::make_shared<Probe>();
  p->ch = ch;
  std::weak_ptr<Probe> w = p;
  ch->OnOpen([w] {
    if (auto p = w.lock()) p->opened.Set();
  });
  ch->OnClose([w] {
    if (auto p = w.lock()) p->closed.Set();
  });
  ch->OnMessage([w](base::ByteView d, bool binary) {
    if (auto p = w.lock()) {
      p->messages.TryPush(Message{base::Bytes(d.begin(), d.end()), binary}).IgnoreError();
    }
  });
  ch->OnBufferedAmountLow([w] {
    if (auto p = w.lock()) p->lowered.Set();
  });
  return p;
}

// One side: a connection plus what its callbacks saw.
struct Side {
  explicit Side(std::shared_ptr<Api> api, Configuration config = {}) {
    auto r = api->NewPeerConnection(config);
    EXPECT_TRUE(r.ok()) << r.error().text();
    pc = std::move(*r);
    pc->OnLocalCandidate([this](const IceCandidateInit& c) {
      std::lock_guard<std::mutex> lock(mu);
      candidates.push_back(c);
    });
    pc->OnDataChannel(
        [this](std::shared_ptr<DataChannel> ch) { incoming.TryPush(MakeProbe(ch)).IgnoreError(); });
    pc->OnConnectionStateChange([this](PeerConnectionState s) {
      states.TryPush(s).IgnoreError();
      if (s == PeerConnectionState::kConnected) connected.Set();
      if (s == PeerConnectionState::kFailed) failed.Set();
    });
    pc->OnIceConnectionStateChange([this](IceConnectionState s) {
      if (s == IceConnectionState::kDisconnected) ice_disconnected.Set();
      if (s == IceConnectionState::kFailed) ice_failed.Set();
    });
    pc->OnSelectedCandidatePairChange([this](const CandidatePair&) { pair_events++; });
  }
  ~Side() {
    if (pc) pc->Close().IgnoreError();
  }
  std::shared_ptr<Probe> Accept() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    auto p = incoming.Pop(*ctx);
    cancel();
    EXPECT_TRUE(p.ok()) << "no incoming channel";
    return p.ok() ? *p : nullptr;
  }
  std::vector<IceCandidateInit> TakeCandidates() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(candidates);
  }
  std::unique_ptr<PeerConnection> pc;
  std::mutex mu;
  std::vector<IceCandidateInit> candidates;
  base::Queue<std::shared_ptr<Probe>> incoming{64};
  base::Queue<PeerConnectionState> states{64};
  base::Event connected, failed, ice_disconnected, ice_failed;
  std::atomic<int> pair_events{0};
};

void WaitFor(const base::Event& e, const char* what) {
  ASSERT_TRUE(e.WaitFor(kWait)) << "timed out waiting for " << what;
}

std::string Ufrag(const std::string& sdp) {
  auto d = sdp::Parse(sdp);
  return d.ok() ? d->ice_ufrag : "";
}

// Offer/answer. Trickle off: each side waits for its gathering and sends a
// complete description. Trickle on: descriptions go first, candidates after,
// ending with the end-of-candidates mark.
void Negotiate(Side& offerer, Side& answerer, bool trickle, bool restart = false) {
  auto offer = offerer.pc->CreateOffer(restart);
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  auto gathered = offerer.pc->GatheringComplete();
  ASSERT_FALSE(offerer.pc->SetLocalDescription(*offer));
  SessionDescription sent = *offer;
  if (!trickle) {
    WaitFor(*gathered, "offerer gathering");
    sent = *offerer.pc->LocalDescription();
    EXPECT_NE(sent.sdp.find("a=candidate:"), std::string::npos);
    EXPECT_NE(sent.sdp.find("a=end-of-candidates"), std::string::npos);
  }
  ASSERT_FALSE(answerer.pc->SetRemoteDescription(sent));
  auto answer = answerer.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  auto a_gathered = answerer.pc->GatheringComplete();
  ASSERT_FALSE(answerer.pc->SetLocalDescription(*answer));
  SessionDescription back = *answer;
  if (!trickle) {
    WaitFor(*a_gathered, "answerer gathering");
    back = *answerer.pc->LocalDescription();
  }
  ASSERT_FALSE(offerer.pc->SetRemoteDescription(back));
  if (trickle) {
    WaitFor(*gathered, "offerer gathering");
    WaitFor(*a_gathered, "answerer gathering");
    auto from_offerer = offerer.TakeCandidates();
    auto from_answerer = answerer.TakeCandidates();
    // Candidates of an earlier ICE generation are stale; the stack says so.
    int current = 0;
    for (const auto& c : from_offerer) {
      EXPECT_EQ(c.sdp_mid, "0");
      EXPECT_EQ(c.sdp_mline_index, 0);
      if (c.username_fragment != Ufrag(sent.sdp)) {
        EXPECT_TRUE(base::Is(answerer.pc->AddRemoteCandidate(c), ErrCandidateInvalid));
        continue;
      }
      current++;
      ASSERT_FALSE(answerer.pc->AddRemoteCandidate(c)) << c.candidate;
    }
    ASSERT_GE(current, 1);
    for (const auto& c : from_answerer) {
      if (c.username_fragment == Ufrag(back.sdp)) {
        ASSERT_FALSE(offerer.pc->AddRemoteCandidate(c));
      }
    }
    ASSERT_FALSE(answerer.pc->AddRemoteCandidate(IceCandidateInit{}));
    ASSERT_FALSE(offerer.pc->AddRemoteCandidate(IceCandidateInit{}));
  }
}

base::Bytes Pattern(size_t n, uint8_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31);
  return b;
}

class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Api> api_ = std::make_shared<Api>(Loopback());
};

TEST_F(EngineTest, TrickleOffConnectsAndCarries16KiBMessagesBothWays) {
  Side a(api_), b(api_);
  auto created = a.pc->CreateDataChannel("kestry-control-v1");
  ASSERT_TRUE(created.ok());
  auto local = MakeProbe(*created);
  EXPECT_EQ(local->ch->ready_state(), DataChannelState::kConnecting);
  Negotiate(a, b, /*trickle=*/false);
  WaitFor(local->opened, "open");
  auto remote = b.Accept();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->ch->label(), "kestry-control-v1");
  EXPECT_EQ(remote->ch->ready_state(), DataChannelState::kOpen);
  EXPECT_TRUE(remote->ch->ordered());
  EXPECT_FALSE(remote->ch->max_retransmits());
  EXPECT_FALSE(remote->ch->max_packet_lifetime_ms());
  EXPECT_FALSE(remote->ch->negotiated());
  WaitFor(remote->opened, "remote open");
  // The DTLS client (the answerer here) opens even ids, so ours is odd.
  EXPECT_EQ(local->ch->id().value_or(0) % 2, 1);

  constexpr int kCount = 64;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(local->ch->Send(Pattern(16384, uint8_t(i))));
    ASSERT_FALSE(remote->ch->Send(Pattern(16384, uint8_t(100 + i))));
  }
  ASSERT_FALSE(local->ch->SendText("hello"));
  ASSERT_FALSE(remote->ch->Send({}, true));
  for (int i = 0; i < kCount; ++i) {
    Message m = remote->Next();
    ASSERT_EQ(m.data, Pattern(16384, uint8_t(i))) << i;
    EXPECT_TRUE(m.binary);
    Message n = local->Next();
    ASSERT_EQ(n.data, Pattern(16384, uint8_t(100 + i))) << i;
  }
  Message text = remote->Next();
  EXPECT_EQ(base::AsText(text.data), "hello");
  EXPECT_FALSE(text.binary);
  Message empty = local->Next();
  EXPECT_TRUE(empty.data.empty());
  EXPECT_TRUE(empty.binary);

  WaitFor(a.connected, "connected");
  WaitFor(b.connected, "connected");
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::kConnected);
  EXPECT_EQ(a.pc->signaling_state(), SignalingState::kStable);
  for (Side* s : {&a, &b}) {
    auto pair = s->pc->SelectedCandidatePair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.address, "127.0.0.1");
    EXPECT_EQ(pair->remote.address, "127.0.0.1");
    EXPECT_EQ(pair->local.protocol, "udp");
    EXPECT_EQ(pair->local.component, 1);
    EXPECT_FALSE(pair->local.foundation.empty());
    EXPECT_GT(pair->local.priority, 0u);
    EXPECT_NE(pair->local.port, 0);
    EXPECT_TRUE(pair->local.type == "host" || pair->local.type == "prflx") << pair->local.type;
    EXPECT_TRUE(pair->remote.type == "host" || pair->remote.type == "prflx") << pair->remote.type;
    EXPECT_GE(s->pair_events.load(), 1);
  }
  ASSERT_FALSE(a.pc->Close());
  ASSERT_FALSE(b.pc->Close());
}

TEST_F(EngineTest, TrickleOnOpensChannelsOfEveryKindBothWays) {
  Side a(api_), b(api_);
  struct Kind {
    std::string label;
    DataChannelInit init;
  };
  std::vector<Kind> kinds = {
      {"reliable", {}},
      {"datagram", {false, 0, {}, "", {}}},
      {"lifetime", {false, {}, 500, "", {}}},
      {"rexmit", {true, 3, {}, "sub-protocol", {}}},
  };
  std::vector<std::shared_ptr<Probe>> mine;
  for (const auto& k : kinds) {
    auto c = a.pc->CreateDataChannel("a-" + k.label, k.init);
    ASSERT_TRUE(c.ok());
    mine.push_back(MakeProbe(*c));
  }
  // Pre-negotiated: both sides make it with the same id, no open handshake.
  DataChannelInit neg;
  neg.negotiated_id = 9;
  auto na = a.pc->CreateDataChannel("negotiated", neg);
  auto nb = b.pc->CreateDataChannel("negotiated", neg);
  ASSERT_TRUE(na.ok() && nb.ok());
  auto pna = MakeProbe(*na);
  auto pnb = MakeProbe(*nb);
  EXPECT_TRUE(base::Is(a.pc->CreateDataChannel("again", neg).error(), ErrStreamIdUnavailable));

  Negotiate(a, b, /*trickle=*/true);
  for (auto& p : mine) WaitFor(p->opened, "open");
  WaitFor(pna->opened, "negotiated open");
  WaitFor(pnb->opened, "negotiated open");
  EXPECT_EQ(pna->ch->id(), 9);
  EXPECT_TRUE(pna->ch->negotiated());

  std::map<std::string, std::shared_ptr<Probe>> theirs;
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto p = b.Accept();
    ASSERT_TRUE(p);
    theirs[p->ch->label()] = p;
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto& p = theirs["a-" + kinds[i].label];
    ASSERT_TRUE(p) << kinds[i].label;
    EXPECT_EQ(p->ch->ordered(), kinds[i].init.ordered);
    EXPECT_EQ(p->ch->max_retransmits(), kinds[i].init.max_retransmits);
    EXPECT_EQ(p->ch->max_packet_lifetime_ms(), kinds[i].init.max_packet_lifetime_ms);
    EXPECT_EQ(p->ch->protocol(), kinds[i].init.protocol);
    // Both directions on every kind (loopback loses nothing).
    ASSERT_FALSE(mine[i]->ch->Send(Pattern(1000, uint8_t(i))));
    ASSERT_FALSE(p->ch->Send(Pattern(2000, uint8_t(i))));
    EXPECT_EQ(p->Next().data, Pattern(1000, uint8_t(i)));
    EXPECT_EQ(mine[i]->Next().data, Pattern(2000, uint8_t(i)));
  }
  // A channel opened by the answerer (the DTLS client) gets an even id.
  auto back = b.pc->CreateDataChannel("from-b");
  ASSERT_TRUE(back.ok());
  auto pback = MakeProbe(*back);
  WaitFor(pback->opened, "open from b");
  auto seen = a.Accept();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ch->label(), "from-b");
  EXPECT_EQ(pback->ch->id().value_or(1) % 2, 0);
  ASSERT_FALSE(pna->ch->SendText("over negotiated"));
  EXPECT_EQ(base::AsText(pnb->Next().data), "over negotiated");
}

TEST_F(EngineTest, MessagesAboveMaxMessageSizeAreRefused) {
  Side a(api_), b(api_);
  auto c = a.pc->CreateDataChannel("big");
  ASSERT_TRUE(c.ok());
  auto local = MakeProbe(*c);
  Negotiate(a, b, false);
  WaitFor(local->opened, "open");
  auto remote = b.Accept();
  base::Error err = local->ch->Send(base::Bytes(262145, 1));
  EXPECT_TRUE(base::Is(err, ErrMessageTooLarge)) << err.text();
  ASSERT_FALSE(local->ch->Send(Pattern(262144, 3)));
  EXPECT_EQ(remote->Next().data, Pattern(262144, 3));
}

TEST_F(EngineTest, BufferedAmountFallsToTheThresholdWithAnEvent) {
  Side a(api_), b(api_);
  auto c = a.pc->CreateDataChannel("bulk");
  ASSERT_TRUE(c.ok());
  auto local = MakeProbe(*c);
  Negotiate(a, b, false);
  WaitFor(local->opened, "open");
  auto remote = b.Accept();
  // The receiver holds its first message until every send is made, so what
  // it cannot take (its channel's queue, SCTP's receive room and this side's
  // send room) stays buffered here however fast the two sides run.
  base::Event release;
  base::Defer release_on_exit([&release] { release.Set(); });
  std::weak_ptr<Probe> w = remote;
  remote->ch->OnMessage([&release, w](base::ByteView d, bool binary) {
    release.Wait();
    // Held while pushing: the queue's wake-up outlives the consumer's pop.
    if (auto r = w.lock()) {
      r->messages.TryPush(Message{base::Bytes(d.begin(), d.end()), binary}).IgnoreError();
    }
  });
  local->ch->SetBufferedAmountLowThreshold(65536);
  EXPECT_EQ(local->ch->buffered_amount_low_threshold(), 65536u);
  // Three times one association's room: more than both rooms together.
  constexpr int kCount = 3 * sctp::kAssociationBuffer / 16384;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(local->ch->Send(Pattern(16384, uint8_t(i))));
  EXPECT_GT(local->ch->buffered_amount(), 65536u);
  release.Set();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(remote->Next().data, Pattern(16384, uint8_t(i)));
  EXPECT_EQ(local->ch->buffered_amount(), 0u);
  WaitFor(local->lowered, "buffered amount low");
}

// A message callback that waits holds back its own channel only, even with
// its queue filled to the bound, while other channels and the waiting side's
// own sends go on.
TEST_F(EngineTest, AWaitingMessageCallbackHoldsBackOnlyItsChannel) {
  Side a(api_), b(api_);
  auto slow = a.pc->CreateDataChannel("slow");
  auto fast = a.pc->CreateDataChannel("fast");
  ASSERT_TRUE(slow.ok() && fast.ok());
  auto ps = MakeProbe(*slow);
  auto pf = MakeProbe(*fast);
  Negotiate(a, b, false);
  WaitFor(ps->opened, "open");
  WaitFor(pf->opened, "open");
  std::shared_ptr<Probe> rs, rf;
  for (int i = 0; i < 2; ++i) {
    auto p = b.Accept();
    (p->ch->label() == "slow" ? rs : rf) = p;
  }
  base::Event release, entered;
  std::atomic<int> slow_seen{0};
  // One callback for both phases: the first message blocks it; once released
  // it queues what follows. Swapping callbacks after the release would race
  // with deliveries to the old one.
  rs->ch->OnMessage([&](base::ByteView d, bool b) {
    if (entered.Set()) {
      release.Wait();
      slow_seen++;
      return;
    }
    rs->messages.TryPush(Message{base::Bytes(d.begin(), d.end()), b}).IgnoreError();
  });
  ASSERT_FALSE(ps->ch->Send(Pattern(100, 1)));
  WaitFor(entered, "slow callback");
  // 64 x 16 KiB: both bounds of the queue reached, nothing beyond them.
  constexpr int kHeld = int(engine::kChannelQueueMessages);
  static_assert(kHeld * 16384 == engine::kChannelQueueBytes);
  for (int i = 0; i < kHeld; ++i) ASSERT_FALSE(ps->ch->Send(Pattern(16384, uint8_t(i))));
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(pf->ch->Send(Pattern(4096, uint8_t(i))));
    EXPECT_EQ(rf->Next().data, Pattern(4096, uint8_t(i)));
  }
  // The blocked side still sends, and its buffered-low events still come.
  rf->ch->SetBufferedAmountLowThreshold(0);
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(rf->ch->Send(Pattern(16384, uint8_t(i))));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pf->Next().data, Pattern(16384, uint8_t(i)));
  WaitFor(rf->lowered, "buffered amount low");
  EXPECT_EQ(slow_seen.load(), 0);
  release.Set();
  // Every held-back message arrives, in order, once the callback returns.
  for (int i = 0; i < kHeld; ++i) EXPECT_EQ(rs->Next().data, Pattern(16384, uint8_t(i)));
  EXPECT_EQ(slow_seen.load(), 1);
  // The callback uses this test's locals: end its thread before they go.
  ASSERT_FALSE(b.pc->Close());
}

TEST_F(EngineTest, CloseFromEitherSideIsSeenByThePeer) {
  Side a(api_), b(api_);
  auto c1 = a.pc->CreateDataChannel("one");
  auto c2 = a.pc->CreateDataChannel("two");
  ASSERT_TRUE(c1.ok() && c2.ok());
  auto p1 = MakeProbe(*c1);
  auto p2 = MakeProbe(*c2);
  Negotiate(a, b, false);
  WaitFor(p1->opened, "open");
  WaitFor(p2->opened, "open");
  std::map<std::string, std::shared_ptr<Probe>> theirs;
  for (int i = 0; i < 2; ++i) {
    auto p = b.Accept();
    theirs[p->ch->label()] = p;
  }
  // Messages sent just before the close still arrive.
  ASSERT_FALSE(p1->ch->SendText("last"));
  p1->ch->Close();
  EXPECT_EQ(p1->ch->ready_state(), DataChannelState::kClosing);
  EXPECT_EQ(base::AsText(theirs["one"]->Next().data), "last");
  WaitFor(theirs["one"]->closed, "remote close");
  WaitFor(p1->closed, "local close");
  EXPECT_EQ(p1->ch->ready_state(), DataChannelState::kClosed);
  EXPECT_TRUE(base::Is(p1->ch->SendText("x"), ErrChannelNotOpen));

  theirs["two"]->ch->Close();
  WaitFor(p2->closed, "close from the answerer");
  WaitFor(theirs["two"]->closed, "its own close");
  EXPECT_EQ(p2->ch->ready_state(), DataChannelState::kClosed);

  // The stream ids are free again.
  auto c3 = a.pc->CreateDataChannel("three");
  ASSERT_TRUE(c3.ok());
  auto p3 = MakeProbe(*c3);
  WaitFor(p3->opened, "reopen");
  auto r3 = b.Accept();
  ASSERT_FALSE(p3->ch->SendText("again"));
  EXPECT_EQ(base::AsText(r3->Next().data), "again");
}

TEST_F(EngineTest, IceRestartWithNewCredentialsKeepsChannelsOpen) {
  Side a(api_), b(api_);
  auto c = a.pc->CreateDataChannel("kept");
  ASSERT_TRUE(c.ok());
  auto local = MakeProbe(*c);
  Negotiate(a, b, false);
  WaitFor(local->opened, "open");
  auto remote = b.Accept();
  std::string before_a = Ufrag(a.pc->LocalDescription()->sdp);
  std::string before_b = Ufrag(b.pc->LocalDescription()->sdp);
  for (int round = 0; round < 2; ++round) {
    Negotiate(a, b, round == 0 ? false : true, /*restart=*/true);
    std::string after_a = Ufrag(a.pc->LocalDescription()->sdp);
    std::string after_b = Ufrag(b.pc->LocalDescription()->sdp);
    EXPECT_NE(after_a, before_a);
    EXPECT_NE(after_b, before_b);
    before_a = after_a;
    before_b = after_b;
    ASSERT_FALSE(local->ch->SendText("after restart " + std::to_string(round)));
    EXPECT_EQ(base::AsText(remote->Next().data), "after restart " + std::to_string(round));
    ASSERT_FALSE(remote->ch->SendText("reply"));
    EXPECT_EQ(base::AsText(local->Next().data), "reply");
  }
  EXPECT_EQ(local->ch->ready_state(), DataChannelState::kOpen);
  EXPECT_FALSE(local->closed.IsSet());
  EXPECT_TRUE(a.pc->SelectedCandidatePair());
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::kConnected);
}

TEST_F(EngineTest, ClosingAConnectionClosesTheRemoteChannelsAndTimesOutIce) {
  ApiSettings s = Loopback();
  s.ice_timeouts = IceTimeouts{300ms, 600ms, 50ms};
  auto api = std::make_shared<Api>(s);
  Side a(api), b(api);
  auto c = a.pc->CreateDataChannel("x");
  ASSERT_TRUE(c.ok());
  auto local = MakeProbe(*c);
  Negotiate(a, b, false);
  WaitFor(local->opened, "open");
  auto remote = b.Accept();
  WaitFor(b.connected, "connected");
  ASSERT_FALSE(a.pc->Close());
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::kClosed);
  EXPECT_EQ(a.pc->signaling_state(), SignalingState::kClosed);
  EXPECT_EQ(local->ch->ready_state(), DataChannelState::kClosed);
  EXPECT_FALSE(a.pc->Close());  // idempotent
  EXPECT_TRUE(base::Is(a.pc->CreateOffer().error(), ErrClosed));
  WaitFor(remote->closed, "remote channel close");
  WaitFor(b.ice_disconnected, "ICE disconnected");
  WaitFor(b.ice_failed, "ICE failed");
  WaitFor(b.failed, "connection failed");
  EXPECT_EQ(b.pc->connection_state(), PeerConnectionState::kFailed);
}

// A fresh reliable channel from `a` to `b`, open on both ends; the caller
// may take over the remote end's callbacks before anything is sent.
struct Link {
  std::shared_ptr<Probe> local, remote;
};
Link OpenLink(Side& a, Side& b, const std::string& label) {
  auto c = a.pc->CreateDataChannel(label);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return {};
  Link l{MakeProbe(*c), nullptr};
  Negotiate(a, b, false);
  EXPECT_TRUE(l.local->opened.WaitFor(kWait));
  l.remote = b.Accept();
  return l;
}

// After the close event nothing is delivered any more: what the queue holds
// then is everything the channel got, in order.
void ExpectReceivedInOrder(Probe& p, const std::vector<base::Bytes>& sent) {
  for (size_t i = 0; i < sent.size(); ++i) {
    auto m = p.messages.TryPop();
    ASSERT_TRUE(m) << "message " << i << " of " << sent.size() << " lost";
    ASSERT_EQ(m->data, sent[i]) << "message " << i;
  }
  EXPECT_FALSE(p.messages.TryPop());
}

// One batch of datagrams carries the last messages of one channel, its
// close, and the first message of the next: each reaches its own channel in
// order, the close comes after the last message, and the open channel goes
// on working. Both network threads are held so that the sender hands all of
// it to the kernel at once and the receiver reads it in one go.
TEST_F(EngineTest, ABatchEndingOneChannelAndStartingTheNextDeliversBoth) {
  Side a(api_), b(api_);
  auto ending = a.pc->CreateDataChannel("ending");
  auto next = a.pc->CreateDataChannel("next");
  ASSERT_TRUE(ending.ok() && next.ok());
  auto pe = MakeProbe(*ending);
  auto pn = MakeProbe(*next);
  Negotiate(a, b, false);
  WaitFor(pe->opened, "open");
  WaitFor(pn->opened, "open");
  std::map<std::string, std::shared_ptr<Probe>> theirs;
  for (int i = 0; i < 2; ++i) {
    auto p = b.Accept();
    theirs[p->ch->label()] = p;
  }
  // Sizes around one packet, and one message of many packets.
  std::vector<base::Bytes> last;
  for (size_t n : {1100u, 1200u, 40000u, 1u, 1150u}) last.push_back(Pattern(n, uint8_t(n)));
  const base::Bytes first = Pattern(1160, 0x42);
  {
    std::function<void()> release_rx = test_seams::HoldNetworkThread(*b.pc);
    base::Defer rx([&] { release_rx(); });
    std::function<void()> release_tx = test_seams::HoldNetworkThread(*a.pc);
    base::Defer tx([&] { release_tx(); });
    for (const auto& m : last) ASSERT_FALSE(pe->ch->Send(m));
    pe->ch->Close();
    ASSERT_FALSE(pn->ch->Send(first));
    release_tx();
    // Held again only once it has sent everything the released work made.
    release_tx = test_seams::HoldNetworkThread(*a.pc);
  }
  WaitFor(theirs["ending"]->closed, "remote close");
  ExpectReceivedInOrder(*theirs["ending"], last);
  EXPECT_EQ(theirs["next"]->Next().data, first);
  const base::Bytes after = Pattern(5000, 7);
  ASSERT_FALSE(pn->ch->Send(after));
  EXPECT_EQ(theirs["next"]->Next().data, after);
  WaitFor(pe->closed, "local close");
  EXPECT_EQ(pn->ch->ready_state(), DataChannelState::kOpen);
}

// Messages a little over a packet, sent together, share packets: each
// packet is filled with the next message's first part instead of going out
// with only the last part of one (two packets a message), and they arrive
// whole and in order.
TEST_F(EngineTest, MessagesALittleOverAPacketSentTogetherSharePackets) {
  Side a(api_), b(api_);
  Link l = OpenLink(a, b, "bulk");
  ASSERT_TRUE(l.local && l.remote);
  ASSERT_FALSE(l.local->ch->Send(Pattern(10, 1)));
  EXPECT_EQ(l.remote->Next().data, Pattern(10, 1));
  auto datagrams = std::make_shared<std::atomic<int>>(0);
  test_seams::DropIncomingDatagrams(*b.pc, [datagrams](base::ByteView) {
    datagrams->fetch_add(1);
    return false;
  });
  constexpr int kMessages = 8;  // inside the first window
  std::vector<base::Bytes> sent;
  {
    std::function<void()> release_tx = test_seams::HoldNetworkThread(*a.pc);
    base::Defer tx([&] { release_tx(); });
    for (int i = 0; i < kMessages; ++i) {
      sent.push_back(Pattern(1200, uint8_t(i)));
      ASSERT_FALSE(l.local->ch->Send(sent.back()));
    }
  }
  for (const auto& m : sent) EXPECT_EQ(l.remote->Next().data, m);
  // 9600 bytes fit nine packets; one more (a control packet) is allowed.
  EXPECT_LE(datagrams->load(), kMessages + 2);
  EXPECT_GE(datagrams->load(), kMessages);
}

// The non-blocking message callback takes messages on the receiver's
// network thread; one it leaves reaches the message callback instead, on a
// delivery thread, ahead of what follows. Every message arrives once and in
// order, whichever callback took it.
TEST_F(EngineTest, AMessageTheNonBlockingCallbackLeavesGoesToTheMessageCallbackInOrder) {
  Side a(api_), b(api_);
  Link l = OpenLink(a, b, "bulk");
  ASSERT_TRUE(l.local && l.remote);
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<base::Bytes, bool>> got;  // message, taken non-blocking
    std::set<std::thread::id> nonblocking_threads, blocking_threads;
    int leave_next = 0;  // non-blocking calls still to refuse
    base::Queue<int> arrived{4096};
  };
  auto seen = std::make_shared<Seen>();
  l.remote->ch->OnMessageNonBlocking([seen](base::ByteView d, bool) {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->nonblocking_threads.insert(std::this_thread::get_id());
    if (seen->leave_next > 0) {
      seen->leave_next--;
      return false;
    }
    seen->got.emplace_back(base::Bytes(d.begin(), d.end()), true);
    seen->arrived.TryPush(1).IgnoreError();
    return true;
  });
  l.remote->ch->OnMessage([seen](base::ByteView d, bool) {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->blocking_threads.insert(std::this_thread::get_id());
    seen->got.emplace_back(base::Bytes(d.begin(), d.end()), false);
    seen->arrived.TryPush(1).IgnoreError();
  });
  std::vector<base::Bytes> sent;
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      sent.push_back(Pattern(3000 + sent.size(), uint8_t(sent.size())));
      ASSERT_FALSE(l.local->ch->Send(sent.back()));
    }
  };
  auto wait_all = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    base::Defer end([&] { cancel(); });
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(seen->mu);
        if (seen->got.size() >= sent.size()) return;
      }
      ASSERT_TRUE(seen->arrived.Pop(*ctx).ok()) << "messages missing";
    }
  };
  // Batches until one ends the non-blocking way: a batch that comes while
  // a worker's run (the open event's, the hand-over's) ends goes to it too.
  auto send_until_nonblocking = [&] {
    for (int round = 0; round < 10; ++round) {
      send(20);
      ASSERT_NO_FATAL_FAILURE(wait_all());
      std::lock_guard<std::mutex> lock(seen->mu);
      if (seen->got.back().second) return;
    }
    FAIL() << "no batch went the non-blocking way";
  };
  ASSERT_NO_FATAL_FAILURE(send_until_nonblocking());
  // The strand is idle now: the next message goes to the non-blocking
  // callback, which leaves it.
  const size_t left = sent.size();
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->leave_next = 1;
  }
  send(20);
  ASSERT_NO_FATAL_FAILURE(wait_all());
  ASSERT_NO_FATAL_FAILURE(send_until_nonblocking());
  std::lock_guard<std::mutex> lock(seen->mu);
  ASSERT_EQ(seen->got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(seen->got[i].first, sent[i]) << i;
  // The one left came to the message callback, on a thread other than the
  // one the non-blocking callback always ran on.
  EXPECT_FALSE(seen->got[left].second);
  EXPECT_TRUE(seen->got[left - 1].second);
  EXPECT_EQ(seen->nonblocking_threads.size(), 1u);
  ASSERT_FALSE(seen->blocking_threads.empty());
  EXPECT_FALSE(seen->blocking_threads.count(*seen->nonblocking_threads.begin()));
}

// Datagrams waiting at the receiver when its loop wakes are read in batches
// once the checks are over, and their messages arrive in order; a datagram
// from an address that is not the selected remote's, read in such a batch,
// is dropped and leaves the socket to the ICE library, and messages still
// arrive in order.
TEST_F(EngineTest, WaitingDatagramsAreReadInBatchesAndAStrangersLeavesTheSocketToTheAgent) {
  Side a(api_), b(api_);
  Link l = OpenLink(a, b, "bulk");
  ASSERT_TRUE(l.local && l.remote);
  // The same message out and back: the checks are long over by then.
  ASSERT_FALSE(l.local->ch->Send(Pattern(10, 1)));
  EXPECT_EQ(l.remote->Next().data, Pattern(10, 1));
  ASSERT_TRUE(test_seams::BatchReads(*b.pc).active);
  const auto pair = b.pc->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  base::Defer close_stranger([&] { close(stranger); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(pair->local.port);
  ASSERT_EQ(inet_pton(AF_INET, pair->local.address.c_str(), &to.sin_addr), 1);

  // Messages of one packet each, all inside the first window.
  std::vector<base::Bytes> sent;
  auto send_held = [&](bool with_stranger) {
    std::function<void()> release_rx = test_seams::HoldNetworkThread(*b.pc);
    base::Defer rx([&] { release_rx(); });
    std::function<void()> release_tx = test_seams::HoldNetworkThread(*a.pc);
    base::Defer tx([&] { release_tx(); });
    for (int i = 0; i < 6; ++i) {
      sent.push_back(Pattern(900, uint8_t(sent.size())));
      ASSERT_FALSE(l.local->ch->Send(sent.back()));
    }
    release_tx();
    release_tx = test_seams::HoldNetworkThread(*a.pc);
    if (with_stranger) {
      const char junk[] = "not a record";
      ASSERT_EQ(sendto(stranger, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                ssize_t(sizeof junk));
    }
  };
  const size_t before = test_seams::BatchReads(*b.pc).calls;
  send_held(false);
  for (const auto& m : sent) EXPECT_EQ(l.remote->Next().data, m);
  auto after = test_seams::BatchReads(*b.pc);
  EXPECT_GT(after.calls, before);
  EXPECT_TRUE(after.active);

  sent.clear();
  send_held(true);
  for (const auto& m : sent) EXPECT_EQ(l.remote->Next().data, m);
  after = test_seams::BatchReads(*b.pc);
  EXPECT_FALSE(after.active);
  // The agent reads the socket now.
  const base::Bytes later = Pattern(3000, 9);
  ASSERT_FALSE(l.local->ch->Send(later));
  EXPECT_EQ(l.remote->Next().data, later);
  EXPECT_EQ(test_seams::BatchReads(*b.pc).calls, after.calls);
}

// What a failing test prints about the association: its sender's and
// receiver's figures read on the network thread, and, when that thread is
// held, that it did not answer, with what the stack shows from outside.
TEST_F(EngineTest, TheAssociationsStateIsDescribedAndAHeldNetworkThreadIsSaidToBe) {
  Side a(api_), b(api_);
  Link l = OpenLink(a, b, "bulk");
  ASSERT_TRUE(l.local && l.remote);
  ASSERT_FALSE(l.local->ch->Send(Pattern(5000, 1)));
  EXPECT_EQ(l.remote->Next().data, Pattern(5000, 1));
  const std::string state = test_seams::DescribeSctp(*a.pc, 10s);
  for (const char* want : {"network thread answered in", "DTLS connected", "association: state",
                           "unacked chunks", "peer rwnd", "cwnd", "rto", "t3 due in", "pacer: rate",
                           "stack: timers: last told the time", "t3 expiries"}) {
    EXPECT_NE(state.find(want), std::string::npos) << want << " in\n" << state;
  }
  std::function<void()> release = test_seams::HoldNetworkThread(*a.pc);
  base::Defer released([&] { release(); });
  const std::string held = test_seams::DescribeSctp(*a.pc, 100ms);
  EXPECT_NE(held.find("the network thread did not answer within 100 ms"), std::string::npos)
      << held;
  EXPECT_NE(held.find("stack: timers"), std::string::npos) << held;
}

using dtls::test_records::Record;

// Records sent from the peer's own address and port that no genuine peer
// sends (at the epoch in use, of each content type, a body shorter than
// the cipher's nonce and tag, its sequence number ahead of the real one),
// records that fail authentication, and datagrams that are not whole
// records: the receiver drops them, whichever side it is, one at a time or
// many in one read, and messages still arrive both ways.
TEST_F(EngineTest, ForgedRecordsFromThePeersAddressAreDroppedAndTheConnectionGoesOn) {
  Side a(api_), b(api_);
  auto created = a.pc->CreateDataChannel("forged");
  ASSERT_TRUE(created.ok());
  auto local = MakeProbe(*created);
  Negotiate(a, b, false);
  WaitFor(local->opened, "open");
  auto remote = b.Accept();
  ASSERT_TRUE(remote);
  WaitFor(a.connected, "a connected");
  WaitFor(b.connected, "b connected");

  std::vector<base::Bytes> forged;
  uint64_t seq = 0x7777;
  for (uint8_t type : {21, 22, 23}) {
    for (size_t body : {1, 2, 15, 23, 24, 40, 1100}) forged.push_back(Record(type, 1, seq++, body));
  }
  // A length beyond the datagram, and a byte behind the record.
  forged.push_back({0x17, 0xfe, 0xfd, 0x00, 0x01, 0, 0, 0, 0, 0x77, 0x77, 0x00, 0x09, 1, 2});
  base::Bytes bytes_behind = Record(23, 1, seq++, 2);
  bytes_behind.push_back(0);
  forged.push_back(bytes_behind);

  int round = 0;
  auto both_ways = [&] {
    const std::string to_b = "to b " + std::to_string(round),
                      to_a = "to a " + std::to_string(round);
    ++round;
    ASSERT_FALSE(local->ch->SendText(to_b));
    ASSERT_FALSE(remote->ch->SendText(to_a));
    EXPECT_EQ(base::AsText(remote->Next().data), to_b);
    EXPECT_EQ(base::AsText(local->Next().data), to_a);
  };
  both_ways();
  for (Side* from : {&b, &a}) {
    SCOPED_TRACE(from == &b ? "forged from b" : "forged from a");
    for (const auto& d : forged) test_seams::SendDatagrams(*from->pc, {d});
    both_ways();
    // The same again in one batch, ten of a size at a time, which the
    // kernel hands over in one read.
    std::vector<base::Bytes> batch;
    for (size_t body : {1, 2, 15, 23}) {
      for (int i = 0; i < 10; ++i) batch.push_back(Record(uint8_t(21 + i % 3), 1, seq++, body));
    }
    test_seams::SendDatagrams(*from->pc, batch);
    both_ways();
  }
  EXPECT_FALSE(a.failed.IsSet());
  EXPECT_FALSE(b.failed.IsSet());
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::kConnected);
  EXPECT_EQ(b.pc->connection_state(), PeerConnectionState::kConnected);
}

// A sender that closes its connection right after sending: every reliable
// message reaches the peer, the large ones still queued in the stack too,
// and the peer's close event comes after the last of them.
TEST_F(EngineTest, MessagesSentRightBeforeAConnectionCloseAllArriveBeforeTheClose) {
  // The linger bounds a close towards a peer that stops reading (tested
  // below); here the peer reads, so give a slow sanitizer build all the time
  // it needs to flush 2 MiB.
  ApiSettings s = Loopback();
  s.close_linger = 60s;
  auto api = std::make_shared<Api>(s);
  Side a(api), b(api);
  Link l = OpenLink(a, b, "last-words");
  ASSERT_TRUE(l.local && l.remote);
  std::vector<base::Bytes> sent;
  for (int i = 0; i < 8; ++i) sent.push_back(Pattern(262144, uint8_t(i)));  // beyond SCTP's buffer
  for (int i = 0; i < 64; ++i) sent.push_back(Pattern(1000 + 300 * i, uint8_t(40 + i)));
  sent.push_back(Pattern(23, 0xee));
  for (const auto& m : sent) ASSERT_FALSE(l.local->ch->Send(m));
  ASSERT_FALSE(a.pc->Close());
  WaitFor(l.remote->closed, "remote close");
  ExpectReceivedInOrder(*l.remote, sent);
}

// A receiver whose message callback waits has stopped reading from SCTP;
// what it had received when the sender closed is still delivered, before
// the close event, once the callback returns.
TEST_F(EngineTest, MessagesHeldBackByAWaitingCallbackSurviveTheRemoteClose) {
  Side a(api_), b(api_);
  Link l = OpenLink(a, b, "held");
  ASSERT_TRUE(l.local && l.remote);
  base::Event entered, release;
  Probe* r = l.remote.get();
  r->ch->OnMessage([&entered, &release, r](base::ByteView d, bool binary) {
    if (entered.Set()) release.Wait();
    r->messages.TryPush(Message{base::Bytes(d.begin(), d.end()), binary}).IgnoreError();
  });
  std::vector<base::Bytes> sent{Pattern(10, 1)};
  ASSERT_FALSE(l.local->ch->Send(sent[0]));
  WaitFor(entered, "the callback holding the channel");
  // 1.5 MiB: the channel's queue fills, the rest waits inside SCTP.
  for (int i = 0; i < 96; ++i) sent.push_back(Pattern(16384, uint8_t(i)));
  for (size_t i = 1; i < sent.size(); ++i) ASSERT_FALSE(l.local->ch->Send(sent[i]));
  ASSERT_FALSE(a.pc->Close());
  release.Set();
  WaitFor(l.remote->closed, "remote close");
  ExpectReceivedInOrder(*r, sent);
}

// A peer that stops reading cannot hold a close beyond the linger: Close
// returns, and the peer still gets what it had received, in order.
TEST_F(EngineTest, ClosingTowardsAPeerThatDoesNotReadIsBounded) {
  ApiSettings s = Loopback();
  s.close_linger = 300ms;
  auto api = std::make_shared<Api>(s);
  Side a(api), b(api);
  Link l = OpenLink(a, b, "stuck");
  ASSERT_TRUE(l.local && l.remote);
  base::Event entered, release;
  Probe* r = l.remote.get();
  r->ch->OnMessage([&entered, &release, r](base::ByteView d, bool binary) {
    if (entered.Set()) release.Wait();
    r->messages.TryPush(Message{base::Bytes(d.begin(), d.end()), binary}).IgnoreError();
  });
  std::vector<base::Bytes> sent;
  // 4 MiB: more than the peer's channel queue and receive window together.
  for (int i = 0; i < 256; ++i) sent.push_back(Pattern(16384, uint8_t(i)));
  for (const auto& m : sent) ASSERT_FALSE(l.local->ch->Send(m));
  WaitFor(entered, "the callback holding the channel");
  ASSERT_FALSE(a.pc->Close());
  EXPECT_EQ(l.local->ch->ready_state(), DataChannelState::kClosed);
  release.Set();
  WaitFor(l.remote->closed, "remote close");
  size_t got = 0;
  while (auto m = r->messages.TryPop()) {
    ASSERT_LT(got, sent.size());
    ASSERT_EQ(m->data, sent[got]) << "message " << got;
    got++;
  }
  EXPECT_GE(got, 1u);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A channel closed and reset both ways gives back its slot, its stream id
// and its thread: far more channels than there are ids open and close on one
// connection, a few at a time, from either side, closed by either side or by
// both at once.
TEST_F(EngineTest, ClosedChannelsAreFreedSoIdsAndThreadsDoNotRunOut) {
  Side a(api_), b(api_);
  Link first = OpenLink(a, b, "first");
  ASSERT_TRUE(first.local && first.remote);
  enum class Closer { kOpener, kAcceptor, kBoth };
  constexpr Closer kClosers[] = {Closer::kOpener, Closer::kAcceptor, Closer::kBoth};
  // `a` opens two of every three channels: 520, where its half of the id
  // space holds 512.
  constexpr int kBatch = 6;
  constexpr int kBatches = 130;
  auto opener_is_b = [](int k) { return k % 3 == 2; };
  size_t start = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    struct Round {
      std::shared_ptr<Probe> mine, theirs;
      Closer closer;
    };
    std::vector<Round> rounds;
    for (int k = 0; k < kBatch; ++k) {
      Side& opener = opener_is_b(k) ? b : a;
      auto c = opener.pc->CreateDataChannel("round-" + std::to_string(batch * kBatch + k));
      ASSERT_TRUE(c.ok()) << batch << "/" << k << ": " << c.error().text();
      rounds.push_back(Round{MakeProbe(*c), nullptr, kClosers[(batch + k) % 3]});
    }
    // Each side accepts what the other opened. SCTP keeps no order between
    // streams (a retransmission, or the stack's scheduler taking streams in
    // turn while the window holds data back, can deliver a later open
    // first), so they are matched by label.
    std::map<std::string, std::shared_ptr<Probe>> accepted;
    for (int k = 0; k < kBatch; ++k) {
      auto p = (opener_is_b(k) ? a : b).Accept();
      ASSERT_TRUE(p) << batch << "/" << k;
      accepted[p->ch->label()] = std::move(p);
    }
    for (int k = 0; k < kBatch; ++k) {
      Round& r = rounds[k];
      ASSERT_TRUE(r.mine->opened.WaitFor(kWait)) << batch << "/" << k << " did not open";
      auto it = accepted.find(r.mine->ch->label());
      ASSERT_NE(it, accepted.end()) << r.mine->ch->label() << " was not accepted";
      r.theirs = it->second;
      ASSERT_EQ(r.theirs->ch->label(), r.mine->ch->label());
      ASSERT_EQ(r.theirs->ch->id(), r.mine->ch->id());
      ASSERT_FALSE(r.mine->ch->SendText(r.mine->ch->label()));
      ASSERT_EQ(base::AsText(r.theirs->Next().data), r.mine->ch->label());
    }
    for (Round& r : rounds) {
      if (r.closer != Closer::kAcceptor) r.mine->ch->Close();
      if (r.closer != Closer::kOpener) r.theirs->ch->Close();
    }
    for (Round& r : rounds) {
      ASSERT_TRUE(r.mine->closed.WaitFor(kWait)) << batch;
      ASSERT_TRUE(r.theirs->closed.WaitFor(kWait)) << batch;
      EXPECT_EQ(r.mine->ch->ready_state(), DataChannelState::kClosed);
    }
    if (batch == 0) start = ThreadCount();
  }
  // At most the threads of the last batch may still be ending, as they may
  // have been when counting started.
  EXPECT_LE(ThreadCount(), start + 2 * kBatch);
  // The channel that stayed open all along still works.
  ASSERT_FALSE(first.local->ch->SendText("still here"));
  EXPECT_EQ(base::AsText(first.remote->Next().data), "still here");
}

// Channels deliver on strands of a shared pool: a connection with 32 open
// channels, each just used both ways, runs as many threads as one with a
// single channel, within a few (the pool may have one more worker busy).
TEST_F(EngineTest, ThreadsDoNotGrowWithOpenChannels) {
  Side a(api_), b(api_);
  Link first = OpenLink(a, b, "first");
  ASSERT_TRUE(first.local && first.remote);
  auto exchange = [](Probe& x, Probe& y) {
    ASSERT_FALSE(x.ch->SendText("ping"));
    ASSERT_EQ(base::AsText(y.Next().data), "ping");
    ASSERT_FALSE(y.ch->SendText("pong"));
    ASSERT_EQ(base::AsText(x.Next().data), "pong");
  };
  exchange(*first.local, *first.remote);
  const size_t one = ThreadCount();
  std::vector<Link> more;
  for (int i = 1; i < 32; ++i) {
    auto c = a.pc->CreateDataChannel("more-" + std::to_string(i));
    ASSERT_TRUE(c.ok());
    Link l{MakeProbe(*c), nullptr};
    ASSERT_TRUE(l.local->opened.WaitFor(kWait));
    l.remote = b.Accept();
    ASSERT_TRUE(l.remote);
    more.push_back(std::move(l));
  }
  for (auto& l : more) exchange(*l.local, *l.remote);
  const size_t thirty_two = ThreadCount();
  EXPECT_LE(thirty_two, one + 4) << one << " threads with 1 channel";
}

// The upper layer refuses a channel by closing it in its handler without
// reading it. What arrives for it before its reset completes (here 2 MiB,
// twice its queue) is dropped and holds nothing: another channel keeps
// moving through and after the flood.
TEST_F(EngineTest, ARefusedChannelFloodedBeforeItsResetCompletesDoesNotStopTheOthers) {
  base::Event flood_sent, refused_closed;
  Side a(api_), b(api_);
  b.pc->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    if (ch->label() != "refused") {
      b.incoming.TryPush(MakeProbe(ch)).IgnoreError();
      return;
    }
    // The flood is on its way, part of it queued here already.
    flood_sent.WaitFor(kWait);
    ch->OnClose([&refused_closed] { refused_closed.Set(); });
    ch->Close();
  });
  auto other = a.pc->CreateDataChannel("other");
  auto refused = a.pc->CreateDataChannel("refused");
  ASSERT_TRUE(other.ok() && refused.ok());
  auto po = MakeProbe(*other);
  auto pr = MakeProbe(*refused);
  Negotiate(a, b, false);
  WaitFor(po->opened, "open");
  WaitFor(pr->opened, "open");
  auto ro = b.Accept();
  ASSERT_TRUE(ro);
  std::vector<base::Bytes> on_other;
  for (int i = 0; i < 128; ++i) {
    ASSERT_FALSE(pr->ch->Send(Pattern(16384, uint8_t(i)))) << i;
    if (i % 16 == 0) {
      on_other.push_back(Pattern(1000, uint8_t(i)));
      ASSERT_FALSE(po->ch->Send(on_other.back()));
    }
  }
  flood_sent.Set();
  for (int i = 0; i < 100; ++i) {
    on_other.push_back(Pattern(4096, uint8_t(200 + i)));
    ASSERT_FALSE(po->ch->Send(on_other.back()));
  }
  for (size_t i = 0; i < on_other.size(); ++i) ASSERT_EQ(ro->Next().data, on_other[i]) << i;
  WaitFor(refused_closed, "the refused channel's close");
  WaitFor(pr->closed, "the refusal seen by the opener");
  EXPECT_FALSE(pr->messages.TryPop());
  ASSERT_FALSE(ro->ch->SendText("both ways"));
  EXPECT_EQ(base::AsText(po->Next().data), "both ways");
}

// Past the handshake bound a DTLS peer that stopped answering mid-handshake
// fails the connection, while ICE still works.
TEST_F(EngineTest, ADtlsPeerThatStopsAnsweringMidHandshakeEndsFailed) {
  std::atomic<int> datagrams{0};
  ApiSettings s = Loopback();
  s.dtls_handshake_timeout = 500ms;
  auto api = std::make_shared<Api>(s);
  Side a(api), b(api);
  // `a` answers as DTLS server: it takes the ClientHello, drops the rest.
  test_seams::DropIncomingDatagrams(*a.pc,
                                    [&datagrams](base::ByteView) { return ++datagrams > 1; });
  auto c = a.pc->CreateDataChannel("never");
  ASSERT_TRUE(c.ok());
  auto local = MakeProbe(*c);
  auto began = std::chrono::steady_clock::now();
  Negotiate(a, b, false);
  WaitFor(a.failed, "a failed");
  WaitFor(b.failed, "b failed");
  // Well before the retransmission schedule of DTLS itself would end.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_GT(datagrams.load(), 1);
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::kFailed);
  EXPECT_EQ(a.pc->ice_connection_state(), IceConnectionState::kConnected);
  EXPECT_FALSE(local->opened.IsSet());
}

// Waits until `side`'s ICE has run its checks again `rounds` times.
bool WaitForCheckRetries(Side& side, int rounds, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (test_seams::IceCheckRetries(*side.pc) < rounds) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The offer and the answer of `offerer` and `answerer`, complete, with
// the answer not yet given back to the offerer.
SessionDescription OfferAndAnswer(Side& offerer, Side& answerer) {
  auto offer = offerer.pc->CreateOffer();
  EXPECT_TRUE(offer.ok());
  auto gathered = offerer.pc->GatheringComplete();
  EXPECT_FALSE(offerer.pc->SetLocalDescription(*offer));
  EXPECT_TRUE(gathered->WaitFor(kWait));
  EXPECT_FALSE(answerer.pc->SetRemoteDescription(*offerer.pc->LocalDescription()));
  auto answer = answerer.pc->CreateAnswer();
  EXPECT_TRUE(answer.ok());
  auto a_gathered = answerer.pc->GatheringComplete();
  EXPECT_FALSE(answerer.pc->SetLocalDescription(*answer));
  EXPECT_TRUE(a_gathered->WaitFor(kWait));
  return *answerer.pc->LocalDescription();
}

TEST_F(EngineTest, AnAnswerGivenBackAfterTheAnswerersChecksRanOutStillConnects) {
  ApiSettings s = Loopback();
  s.ice_timeouts = IceTimeouts{300ms, 600ms, 50ms};
  auto api = std::make_shared<Api>(s);
  Side a(api), b(api);
  auto c = a.pc->CreateDataChannel("late");
  ASSERT_TRUE(c.ok());
  auto local = MakeProbe(*c);
  SessionDescription answer = OfferAndAnswer(a, b);
  // The offerer answers no check before it has the answer: the answerer's
  // round of checks fails (after about 5 s), and it starts another.
  ASSERT_TRUE(WaitForCheckRetries(b, 1, 30s));
  EXPECT_FALSE(b.ice_failed.IsSet());
  EXPECT_FALSE(b.failed.IsSet());
  EXPECT_EQ(b.pc->ice_connection_state(), IceConnectionState::kChecking);
  ASSERT_FALSE(a.pc->SetRemoteDescription(answer));
  WaitFor(local->opened, "open");
  WaitFor(a.connected, "a connected");
  WaitFor(b.connected, "b connected");
  auto remote = b.Accept();
  ASSERT_TRUE(remote);
  ASSERT_FALSE(local->ch->Send(base::ByteView(reinterpret_cast<const uint8_t*>("hi"), 2), true));
  EXPECT_EQ(remote->Next().data, base::Bytes({'h', 'i'}));
  // Once a pair works, the time-outs govern again: a peer gone silent
  // fails the connection.
  ASSERT_FALSE(a.pc->Close());
  WaitFor(b.ice_failed, "ICE failed");
  WaitFor(b.failed, "connection failed");
}

TEST_F(EngineTest, AnOfferersChecksThatFindNoPeerFailAfterTheFailedTimeOutFromTheAnswer) {
  ApiSettings s = Loopback();
  // Longer than one round of checks (5 to 7 s).
  s.ice_timeouts = IceTimeouts{300ms, 9s, 50ms};
  auto api = std::make_shared<Api>(s);
  Side a(api);
  auto b = std::make_unique<Side>(api);
  auto c = a.pc->CreateDataChannel("gone");
  ASSERT_TRUE(c.ok());
  SessionDescription answer = OfferAndAnswer(a, *b);
  b.reset();  // its sockets are gone: nothing answers the offerer's checks
  auto given = std::chrono::steady_clock::now();
  ASSERT_FALSE(a.pc->SetRemoteDescription(answer));
  ASSERT_TRUE(a.ice_failed.WaitFor(30s));
  WaitFor(a.failed, "connection failed");
  // The first round ran out before the time-out; the checks were run
  // again until it had passed.
  EXPECT_GE(std::chrono::steady_clock::now() - given, 9s);
  EXPECT_GE(test_seams::IceCheckRetries(*a.pc), 1);
}

TEST_F(EngineTest, AnOpenCallbackAttachedToAnOpenChannelRunsOnce) {
  Side a(api_), b(api_);
  auto c = a.pc->CreateDataChannel("late");
  ASSERT_TRUE(c.ok());
  auto local = MakeProbe(*c);
  Negotiate(a, b, false);
  WaitFor(local->opened, "open");
  std::atomic<int> runs{0};
  base::Event ran;
  local->ch->OnOpen([&] {
    runs++;
    ran.Set();
  });
  WaitFor(ran, "late open callback");
  // A message round trip orders after any second run there could have been.
  auto remote = b.Accept();
  ASSERT_FALSE(remote->ch->SendText("x"));
  local->Next();
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(EngineTest, AWrongFingerprintFailsTheConnection) {
  Side a(api_), b(api_);
  auto c = a.pc->CreateDataChannel("x");
  ASSERT_TRUE(c.ok());
  auto local = MakeProbe(*c);
  auto offer = a.pc->CreateOffer();
  auto g = a.pc->GatheringComplete();
  ASSERT_FALSE(a.pc->SetLocalDescription(*offer));
  WaitFor(*g, "gathering");
  std::string sdp = a.pc->LocalDescription()->sdp;
  auto d = sdp::Parse(sdp);
  ASSERT_TRUE(d.ok());
  std::string fp = sdp::FingerprintText(d->fingerprint);
  std::string other = fp;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  sdp.replace(sdp.find(fp), fp.size(), other);
  ASSERT_FALSE(b.pc->SetRemoteDescription({SdpType::kOffer, sdp}));
  auto answer = b.pc->CreateAnswer();
  auto gb = b.pc->GatheringComplete();
  ASSERT_FALSE(b.pc->SetLocalDescription(*answer));
  WaitFor(*gb, "gathering");
  ASSERT_FALSE(a.pc->SetRemoteDescription(*b.pc->LocalDescription()));
  WaitFor(b.failed, "fingerprint failure");
  EXPECT_FALSE(local->opened.IsSet());
}

// A STUN server that never answers (a silent socket on loopback) does not
// hold gathering: the host candidate comes, then gathering completes.
TEST_F(EngineTest, ASilentStunServerDoesNotHoldGathering) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Side a(api_, ConfigurationFromUrls({"stun:127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}));
  auto offer = a.pc->CreateOffer();
  auto gathered = a.pc->GatheringComplete();
  ASSERT_FALSE(a.pc->SetLocalDescription(*offer));
  WaitFor(*gathered, "gathering with a silent STUN server");
  EXPECT_NE(a.pc->LocalDescription()->sdp.find("typ host"), std::string::npos);
  char buf[1500];
  EXPECT_GT(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);  // it was asked
  close(fd);
}

TEST_F(EngineTest, SignalingMisuseIsRefused) {
  Side a(api_);
  EXPECT_TRUE(base::Is(a.pc->CreateAnswer().error(), ErrInvalidState));
  EXPECT_TRUE(base::Is(a.pc->SetRemoteDescription({SdpType::kAnswer, "v=0\r\n"}),
                       ErrSdpApplicationMissing));
  EXPECT_TRUE(
      base::Is(a.pc->AddRemoteCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", {}, {}, {}}),
               ErrInvalidState));
  DataChannelInit both;
  both.max_retransmits = 0;
  both.max_packet_lifetime_ms = 10;
  EXPECT_TRUE(base::Is(a.pc->CreateDataChannel("x", both).error(), ErrChannelOptionsInvalid));
  Configuration bad;
  bad.ice_servers.push_back({{"http://example.invalid"}, "", ""});
  auto r = api_->NewPeerConnection(bad);
  EXPECT_TRUE(base::Is(r.error(), ErrIceServerInvalid));
}

// ICE credentials and the session id come from the random source or from
// nowhere: a failed draw ends the step that needed it.
TEST_F(EngineTest, AFailingRandomSourceEndsSetUpWithAnError) {
  struct Source {
    std::atomic<int> draws{0};
    std::atomic<int> fail_from{0};
  };
  auto source = std::make_shared<Source>();
  ApiSettings settings = Loopback();
  settings.random = [source](base::MutableByteView out) -> base::Error {
    if (source->draws++ >= source->fail_from) return base::Error::New("RAND_bytes failed");
    for (auto& b : out) b = 0x5a;
    return base::Error();
  };
  auto api = std::make_shared<Api>(settings);
  // The session id, the ufrag and the password of a new connection.
  for (int fail_from : {0, 1, 2}) {
    source->draws = 0;
    source->fail_from = fail_from;
    auto r = api->NewPeerConnection({});
    EXPECT_TRUE(base::Is(r.error(), ErrEngine)) << fail_from;
    EXPECT_NE(r.error().text().find("random source: RAND_bytes failed"), std::string::npos);
  }
  // The credentials of a restart, offered or answered.
  source->fail_from = 1 << 30;
  Side a(api_), b(api);
  Negotiate(a, b, /*trickle=*/false);
  source->draws = 0;
  source->fail_from = 0;
  EXPECT_TRUE(base::Is(b.pc->CreateOffer(/*ice_restart=*/true).error(), ErrEngine));
  auto restart = a.pc->CreateOffer(/*ice_restart=*/true);
  ASSERT_TRUE(restart.ok());
  ASSERT_FALSE(a.pc->SetLocalDescription(*restart));
  EXPECT_TRUE(base::Is(b.pc->SetRemoteDescription(*restart), ErrEngine));
  EXPECT_EQ(b.pc->signaling_state(), SignalingState::kStable);
}

}  // namespace
}  // namespace kestry::rtc
