#include "internal/peersession/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "internal/protocol/peerstream/peerstream.h"
#include "internal/testsupport/peer_pair.h"

namespace kestry::peersession {
namespace {

namespace fc = protocol::featurecap;
using namespace std::chrono_literals;
using testsupport::KeyingPair;
using testsupport::MemoryPeer;
using testsupport::PeerPair;
using testsupport::ScriptedPeer;

// Aborts the binary when a test outlives its deadline, so a deadlock fails
// instead of hanging.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return disarmed_; })) {
        std::fprintf(stderr, "watchdog: test still running after %llds\n",
                     static_cast<long long>(limit.count()));
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

Timings FastTimings() {
  Timings t;
  t.OpenTimeout = 2000ms;
  t.Tick = 20ms;
  t.StreamOpenWait = 2000ms;
  t.PublishTimeout = 200ms;
  t.GrantTail = 100ms;
  return t;
}

Options FastOptions() {
  Options o;
  o.timings = FastTimings();
  return o;
}

struct Pair {
  PeerPair peers;
  KeyingPair keying;
  std::unique_ptr<Session> initiator;
  std::unique_ptr<Session> joiner;
};

Pair OpenPair(testsupport::PeerPairOptions popts = {}, Options a = FastOptions(),
              Options b = FastOptions()) {
  Pair p;
  p.peers = testsupport::NewPeerPair(popts);
  p.keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  auto joiner = std::async(std::launch::async, [&] {
    return OpenWithOptions(ctx, p.peers.joiner, p.keying.joiner, "joiner", b);
  });
  auto init = OpenWithOptions(ctx, p.peers.initiator, p.keying.initiator, "initiator", a);
  auto j = joiner.get();
  EXPECT_TRUE(init.ok()) << init.error().text();
  EXPECT_TRUE(j.ok()) << j.error().text();
  if (init.ok()) p.initiator = std::move(*init);
  if (j.ok()) p.joiner = std::move(*j);
  return p;
}

// Waits (bounded) until `pred` holds; the sessions' own threads make it true.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Requests a message grant on `from`, approves it on `to`, and waits until
// `from` holds it. Returns the grant id.
base::Bytes Grant(Session& from, Session& to, uint32_t bytes = 16384) {
  auto req = from.RequestMessage(bytes);
  EXPECT_TRUE(req.ok()) << req.error().text();
  if (!req.ok()) return {};
  EXPECT_TRUE(Eventually([&] { return to.PendingRequests().size() == 1; }));
  auto grant = to.ApproveRequest(*req);
  EXPECT_TRUE(grant.ok()) << grant.error().text();
  if (!grant.ok()) return {};
  EXPECT_TRUE(Eventually([&] { return from.ReceivedGrants().size() == 1; }));
  return *grant;
}

std::string Hex(const base::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(Session, OpensClosesAndClosesAgain) {
  Watchdog dog(20s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  EXPECT_FALSE(p.initiator->Err());
  AuthoritySnapshot a = p.initiator->Authority();
  EXPECT_TRUE(a.Pending.empty() && a.Received.empty() && a.Issued.empty() && a.Streams.empty());
  EXPECT_FALSE(p.initiator->LogSourceConfigured());
  base::Error first = p.initiator->Close();
  EXPECT_FALSE(first) << first.text();
  EXPECT_EQ(p.initiator->Close().text(), first.text());
  EXPECT_TRUE(p.initiator->Done().IsSet());
  EXPECT_TRUE(p.initiator->Messages().IsClosed());
  // The peer sees its control channel close.
  ASSERT_TRUE(p.joiner->Done().WaitFor(3s));
  EXPECT_EQ(p.joiner->Err().text(), "V2_CONTROL_CLOSED");
}

TEST(Session, OpenRefusesMissingArgumentsAndASecondClaim) {
  Watchdog dog(20s);
  auto peers = testsupport::NewPeerPair({});
  auto keying = testsupport::NewKeyingPair();
  EXPECT_TRUE(base::Is(
      OpenWithOptions(nullptr, peers.initiator, keying.initiator, "initiator", FastOptions())
          .error(),
      ErrState));
  EXPECT_TRUE(base::Is(
      OpenWithOptions(base::Background(), nullptr, keying.initiator, "initiator", FastOptions())
          .error(),
      ErrState));
  Options o = FastOptions();
  o.timings.OpenTimeout = 100ms;
  // Nobody answers: the open time-out, and the keying is spent.
  auto first =
      OpenWithOptions(base::Background(), peers.initiator, keying.initiator, "initiator", o);
  EXPECT_TRUE(base::Is(first.error(), base::ErrDeadlineExceeded)) << first.error().text();
  auto second =
      OpenWithOptions(base::Background(), peers.initiator, keying.initiator, "initiator", o);
  EXPECT_EQ(second.error().text(), "V2_SESSION_EXPORT_UNAVAILABLE");
}

TEST(Session, JoinerWhoseInitiatorNeverOpensTimesOut) {
  Watchdog dog(20s);
  auto peers = testsupport::NewPeerPair({});
  auto keying = testsupport::NewKeyingPair();
  Options o = FastOptions();
  o.timings.OpenTimeout = 100ms;
  auto s = OpenWithOptions(base::Background(), peers.joiner, keying.joiner, "joiner", o);
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded)) << s.error().text();
}

TEST(Session, MessageEndToEndWithAuthorityAndBudget) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes grant = Grant(*p.initiator, *p.joiner);
  ASSERT_EQ(grant.size(), 16u);
  EXPECT_EQ(p.joiner->Authority().Issued, std::vector<std::string>{Hex(grant)});
  EXPECT_EQ(p.initiator->Authority().Received, std::vector<std::string>{Hex(grant)});
  // The grant mirrors the request.
  auto grants = p.initiator->ReceivedGrants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].ValidForMS, 60000u);
  EXPECT_EQ(grants[0].MaxBytes, 16384u);

  auto stream = p.initiator->OpenMessageStream(grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  // A second stream under the one-stream grant: the ledger refuses.
  EXPECT_TRUE(base::Is(p.initiator->OpenMessageStream(grant).error(), featureledger::ErrAuthority));
  EXPECT_TRUE(Eventually([&] { return p.joiner->Authority().Streams.size() == 1; }));
  EXPECT_EQ(p.initiator->Authority().Streams, std::vector<std::string>{Hex(*stream)});

  ASSERT_FALSE(p.initiator->SendMessage(*stream, "hello"));
  auto got = p.joiner->Messages().Pop(*base::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Text, "hello");
  EXPECT_EQ(got->StreamID, *stream);
  // The issuer answers on the same stream.
  ASSERT_FALSE(p.joiner->SendMessage(*stream, "back"));
  auto back = p.initiator->Messages().Pop(*base::Background());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Text, "back");

  // Bad texts are refused by the record and the session goes on.
  EXPECT_EQ(p.initiator->SendMessage(*stream, "").text(), "V2_MESSAGE_RECORD_INVALID");
  EXPECT_EQ(p.initiator->SendMessage(*stream, std::string(4097, 'x')).text(),
            "V2_MESSAGE_RECORD_INVALID");
  // Spend this direction's 8192 bytes; the message that does not fit is
  // refused before sending and the session continues.
  const std::string big(4000, 'y');
  int sent = 0;
  base::Error err;
  for (; sent < 10; ++sent) {
    err = p.initiator->SendMessage(*stream, big);
    if (err) break;
    ASSERT_TRUE(p.joiner->Messages().Pop(*base::Background()).ok());
  }
  EXPECT_TRUE(base::Is(err, featureledger::ErrBudget)) << err.text();
  EXPECT_GE(sent, 1);
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
  EXPECT_FALSE(p.joiner->SendMessage(*stream, "still here"));
  EXPECT_EQ(p.initiator->Messages().Pop(*base::Background())->Text, "still here");
  EXPECT_FALSE(p.initiator->Close());
  EXPECT_TRUE(p.joiner->Done().WaitFor(3s));
}

TEST(Session, RequestRulesAndLimits) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  EXPECT_TRUE(base::Is(p.initiator->RequestMessage(16385).error(), ErrState));
  EXPECT_TRUE(base::Is(p.initiator->RequestMessage(0).error(), ErrState));
  std::vector<base::Bytes> ids;
  for (int i = 0; i < 8; ++i) {
    auto r = p.initiator->RequestMessage(1024);
    ASSERT_TRUE(r.ok()) << i << " " << r.error().text();
    ids.push_back(*r);
  }
  // A ninth local request is refused and the session continues.
  EXPECT_TRUE(base::Is(p.initiator->RequestMessage(1024).error(), ErrState));
  EXPECT_TRUE(Eventually([&] { return p.joiner->PendingRequests().size() == 8; }));
  EXPECT_EQ(p.joiner->Authority().Pending.size(), 8u);
  // Deny forgets one; denying it again or an unknown id is refused.
  EXPECT_FALSE(p.joiner->Deny(ids[0]));
  EXPECT_TRUE(base::Is(p.joiner->Deny(ids[0]), ErrState));
  EXPECT_TRUE(base::Is(p.joiner->Deny(base::Bytes(15, 1)), ErrState));
  EXPECT_TRUE(base::Is(p.joiner->ApproveRequest(ids[0]).error(), ErrState));
  EXPECT_TRUE(base::Is(p.joiner->Revoke(base::Bytes(16, 9)), ErrState));
  EXPECT_EQ(p.joiner->PendingRequests().size(), 7u);
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
}

TEST(Session, ExpiredRequestsArePrunedBeforeTheCapacityCheck) {
  Watchdog dog(30s);
  Options a = FastOptions();
  a.timings.RequestWait = 150ms;
  a.timings.Tick = 60000ms;  // no sweep: only the prune before the check helps
  Pair p = OpenPair({}, a);
  ASSERT_TRUE(p.initiator && p.joiner);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.initiator->RequestMessage(1024).ok());
  EXPECT_TRUE(base::Is(p.initiator->RequestMessage(1024).error(), ErrState));
  std::this_thread::sleep_for(200ms);  // let the requests run out
  EXPECT_TRUE(p.initiator->RequestMessage(1024).ok());
}

TEST(Session, RevokeClosesStreamsOnBothSides) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes grant = Grant(*p.initiator, *p.joiner);
  auto stream = p.initiator->OpenMessageStream(grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  EXPECT_TRUE(Eventually([&] { return p.joiner->Authority().Streams.size() == 1; }));
  ASSERT_FALSE(p.joiner->Revoke(grant));
  EXPECT_TRUE(p.joiner->Authority().Issued.empty());
  EXPECT_TRUE(p.joiner->Authority().Streams.empty());
  EXPECT_TRUE(Eventually([&] {
    auto a = p.initiator->Authority();
    return a.Received.empty() && a.Streams.empty();
  }));
  EXPECT_TRUE(base::Is(p.initiator->SendMessage(*stream, "late"), ErrState));
  EXPECT_TRUE(base::Is(p.joiner->Revoke(grant), ErrState));
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
  // A new grant can carry a new stream.
  base::Bytes grant2 = Grant(*p.initiator, *p.joiner);
  EXPECT_TRUE(p.initiator->OpenMessageStream(grant2).ok());
}

TEST(Session, PeerClosingItsStreamChannelOnlyClosesTheStream) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes grant = Grant(*p.initiator, *p.joiner);
  auto stream = p.initiator->OpenMessageStream(grant);
  ASSERT_TRUE(stream.ok());
  EXPECT_TRUE(Eventually([&] { return p.joiner->Authority().Streams.size() == 1; }));
  auto ends = p.peers.joiner->Streams();
  ASSERT_EQ(ends.size(), 1u);
  ends[0]->CloseWithReason(base::Error()).IgnoreError();
  EXPECT_TRUE(Eventually([&] {
    return p.initiator->Authority().Streams.empty() && p.joiner->Authority().Streams.empty();
  }));
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
  EXPECT_EQ(p.initiator->Authority().Received.size(), 1u);
}

// A guarded send holds its channel's send lock while its guard waits for the
// session lock; a revoke must not close that channel while holding the
// session lock.
TEST(Session, RevokeDuringAGuardedSendDoesNotDeadlock) {
  Watchdog dog(20s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes grant = Grant(*p.initiator, *p.joiner);
  auto stream = p.initiator->OpenMessageStream(grant);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(Eventually([&] { return p.joiner->Authority().Streams.size() == 1; }));
  auto ends = p.peers.joiner->Streams();
  ASSERT_EQ(ends.size(), 1u);
  base::Event in_lock, revoke_started;
  ends[0]->SetBeforeGuardHook([&] {
    in_lock.Set();
    revoke_started.WaitFor(2s);
    // Give the revoke time to reach the channel close.
    std::this_thread::sleep_for(50ms);
  });
  auto sender = std::async(std::launch::async, [&] { return p.joiner->SendMessage(*stream, "x"); });
  ASSERT_TRUE(in_lock.WaitFor(3s));
  auto revoker = std::async(std::launch::async, [&] {
    revoke_started.Set();
    return p.joiner->Revoke(grant);
  });
  EXPECT_FALSE(revoker.get());
  EXPECT_TRUE(base::Is(sender.get(), ErrState));
  EXPECT_FALSE(p.joiner->Err());
  EXPECT_FALSE(p.initiator->Err());
}

TEST(Session, ConsumerThatStopsReadingEndsTheSession) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes grant = Grant(*p.initiator, *p.joiner);
  auto stream = p.initiator->OpenMessageStream(grant);
  ASSERT_TRUE(stream.ok());
  for (int i = 0; i < 17; ++i) {
    if (p.initiator->SendMessage(*stream, "m")) break;
  }
  ASSERT_TRUE(p.joiner->Done().WaitFor(5s));
  EXPECT_EQ(p.joiner->Err().text(), "V2_MESSAGE_CONSUMER_TIMEOUT");
}

TEST(Session, LeavingDirectEndsTheSessionAtTheNextTick) {
  Watchdog dog(20s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  p.peers.initiator->SetDirect(false);  // both ends see the path change
  ASSERT_TRUE(p.initiator->Done().WaitFor(3s));
  ASSERT_TRUE(p.joiner->Done().WaitFor(3s));
  // Whichever tick comes first fails with ErrState; the other side may
  // instead see the control channel close under it first.
  const base::Error ie = p.initiator->Err(), je = p.joiner->Err();
  EXPECT_TRUE(base::Is(ie, ErrState) || base::Is(je, ErrState)) << ie.text() << " / " << je.text();
  for (const base::Error& e : {ie, je}) {
    EXPECT_TRUE(base::Is(e, ErrState) || e.text() == "V2_CONTROL_CLOSED") << e.text();
  }
  EXPECT_TRUE(p.initiator->Authority().Pending.empty());
  EXPECT_TRUE(base::Is(p.initiator->RequestMessage(16).error(), ErrState));
}

// ---- Against a scripted peer ----

struct Scripted {
  PeerPair peers;
  KeyingPair keying;
  std::unique_ptr<ScriptedPeer> peer;  // plays the initiator
  std::future<base::Result<std::unique_ptr<Session>>> session;
};

// Starts a joiner session and a scripted initiator; returns after the
// scripted side has read the session's advertisement into `*advert`.
Scripted StartScripted(fc::Advertisement* advert, testsupport::PeerPairOptions popts = {}) {
  Scripted s;
  s.peers = testsupport::NewPeerPair(popts);
  s.keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  auto made = ScriptedPeer::New(*ctx, s.peers.initiator, s.keying, 1);
  EXPECT_TRUE(made.ok());
  s.peer = std::move(*made);
  s.session = std::async(std::launch::async, [peer = s.peers.joiner, claim = s.keying.joiner] {
    return OpenWithOptions(base::Background(), peer, claim, "joiner", FastOptions());
  });
  auto rec = s.peer->Receive(*ctx);
  EXPECT_TRUE(rec.ok());
  if (rec.ok()) {
    auto a = fc::UnmarshalAdvertisement(*rec);
    EXPECT_TRUE(a.ok());
    if (a.ok()) *advert = *a;
  }
  return s;
}

base::Bytes Advert(std::vector<fc::Feature> features, uint32_t generation = 1) {
  return *fc::MarshalAdvertisement(generation, features);
}

base::Bytes RequestRecord(base::Bytes id, uint32_t bytes = 1024) {
  return *fc::MarshalRequest(fc::Request{1, id, fc::Message, {}, 60000, 1, bytes});
}

TEST(ScriptedSession, AdvertisementListsTenFeaturesWithoutDatagrams) {
  Watchdog dog(20s);
  fc::Advertisement with, without;
  {
    Scripted s = StartScripted(&with);
    s.peer->Close();
    EXPECT_FALSE(s.session.get().ok());
  }
  {
    testsupport::PeerPairOptions o;
    o.datagram_channels = false;
    Scripted s = StartScripted(&without, o);
    s.peer->Close();
    EXPECT_EQ(s.session.get().error().text(), "V2_CONTROL_CLOSED");
  }
  EXPECT_EQ(with.Features, AdvertisedFeatures(true));
  EXPECT_EQ(with.Features.size(), 11u);
  EXPECT_EQ(without.Features.size(), 10u);
  EXPECT_EQ(std::count(without.Features.begin(), without.Features.end(), fc::CollabSharedCursor),
            0);
}

// Each row: what the peer sends after (or instead of) a good advertisement;
// every one ends the session with `want`.
TEST(ScriptedSession, PeerBreakingTheProtocolEndsTheSession) {
  struct Case {
    const char* name;
    bool advertise_first;
    std::vector<base::Bytes> records;
    bool raw;  // send the first record unsealed
    std::string want;
  };
  const base::Bytes id(16, 5);
  std::vector<base::Bytes> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(RequestRecord(base::Bytes(16, uint8_t(i + 1))));
  std::vector<Case> cases = {
      {"no message feature",
       false,
       {Advert({fc::DeviceHealthRead})},
       false,
       "V2_SESSION_STATE_INVALID"},
      {"other generation", false, {Advert({fc::Message}, 2)}, false, "V2_SESSION_STATE_INVALID"},
      {"request before advertisement",
       false,
       {RequestRecord(id)},
       false,
       "V2_SESSION_STATE_INVALID"},
      {"second advertisement", true, {Advert({fc::Message})}, false, "V2_SESSION_STATE_INVALID"},
      {"ninth request", true, nine, false, "V2_SESSION_STATE_INVALID"},
      {"replayed request",
       true,
       {RequestRecord(id), RequestRecord(id)},
       false,
       "V2_SESSION_STATE_INVALID"},
      {"oversized request", true, {RequestRecord(id, 16385)}, false, ""},
      {"grant for no request",
       true,
       {*fc::MarshalGrant(fc::Grant{1, id, base::Bytes(16, 6), fc::Message, {}, 60000, 1, 1024})},
       false,
       "V2_SESSION_STATE_INVALID"},
      {"revoke of unknown grant",
       true,
       {*fc::MarshalRevoke(1, base::Bytes(16, 6), 3)},
       false,
       "V2_SESSION_STATE_INVALID"},
      {"accept of unknown stream",
       true,
       {*protocol::peerstream::Marshal(
           protocol::peerstream::Control{102, 1, base::Bytes(16, 6), base::Bytes(16, 7), 0, 0})},
       false,
       "V2_SESSION_STATE_INVALID"},
      {"close of unknown stream",
       true,
       {*protocol::peerstream::Marshal(
           protocol::peerstream::Control{103, 1, {}, base::Bytes(16, 7), 0, 1})},
       false,
       "V2_SESSION_STATE_INVALID"},
      {"unknown tag",
       true,
       {base::Bytes{0x82, 0x18, 0x40, 0x01}},
       false,
       "V2_SESSION_STATE_INVALID"},
      {"not an array", true, {base::Bytes{0x01}}, false, "CONTROL_PAYLOAD_INVALID"},
      {"unsealed frame", true, {base::Bytes(40, 0x33)}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(20s);
    fc::Advertisement advert;
    Scripted s = StartScripted(&advert);
    auto ctx = base::Background();
    std::unique_ptr<Session> session;
    if (c.advertise_first) {
      ASSERT_FALSE(s.peer->Send(*ctx, Advert({fc::Message})));
      auto opened = s.session.get();
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      session = std::move(*opened);
    }
    for (size_t i = 0; i < c.records.size(); ++i) {
      base::Error err = (c.raw && i == 0) ? s.peer->SendRaw(*ctx, c.records[i])
                                          : s.peer->Send(*ctx, c.records[i]);
      if (err) break;  // the session may already have closed the channel
    }
    base::Error failure;
    if (session) {
      ASSERT_TRUE(session->Done().WaitFor(5s));
      failure = session->Err();
    } else {
      auto opened = s.session.get();
      ASSERT_FALSE(opened.ok());
      failure = opened.error();
    }
    ASSERT_TRUE(failure);
    if (!c.want.empty()) {
      EXPECT_EQ(failure.text(), c.want);
    }
  }
}

TEST(ScriptedSession, LateRevokeForAnExpiredGrantIsIgnored) {
  Watchdog dog(20s);
  fc::Advertisement advert;
  Scripted s = StartScripted(&advert);
  auto ctx = base::Background();
  ASSERT_FALSE(s.peer->Send(*ctx, Advert({fc::Message})));
  auto opened = s.session.get();
  ASSERT_TRUE(opened.ok());
  auto& session = **opened;
  auto req = session.RequestMessage(1024);
  ASSERT_TRUE(req.ok());
  auto rec = s.peer->Receive(*ctx);
  ASSERT_TRUE(rec.ok());
  auto request = fc::UnmarshalRequest(*rec);
  ASSERT_TRUE(request.ok());
  // The shortest grant there is: 1 s.
  const base::Bytes gid(16, 0x42);
  ASSERT_FALSE(s.peer->Send(
      *ctx, *fc::MarshalGrant(fc::Grant{1, *req, gid, fc::Message, {}, 1000, 1, 1024})));
  ASSERT_TRUE(Eventually([&] { return session.ReceivedGrants().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return session.ReceivedGrants().empty(); }, 3000ms));
  // Let the sweep drop it, then the issuer's revoke arrives late.
  ASSERT_TRUE(Eventually([&] { return session.Authority().Received.empty(); }));
  std::this_thread::sleep_for(60ms);
  ASSERT_FALSE(s.peer->Send(*ctx, *fc::MarshalRevoke(1, gid, 3)));
  // A further good record proves the session still reads.
  ASSERT_FALSE(s.peer->Send(*ctx, RequestRecord(base::Bytes(16, 0x77))));
  EXPECT_TRUE(Eventually([&] { return session.PendingRequests().size() == 1; }));
  EXPECT_FALSE(session.Err());
}

TEST(ScriptedSession, ReplayedStreamIdIsRefusedWithReasonTwo) {
  Watchdog dog(20s);
  fc::Advertisement advert;
  Scripted s = StartScripted(&advert);
  auto ctx = base::Background();
  ASSERT_FALSE(s.peer->Send(*ctx, Advert({fc::Message})));
  auto opened = s.session.get();
  ASSERT_TRUE(opened.ok());
  auto& session = **opened;
  const base::Bytes rid(16, 1);
  ASSERT_FALSE(s.peer->Send(*ctx, RequestRecord(rid)));
  ASSERT_TRUE(Eventually([&] { return session.PendingRequests().size() == 1; }));
  auto gid = session.ApproveRequest(rid);
  ASSERT_TRUE(gid.ok());
  auto grant_rec = s.peer->Receive(*ctx);
  ASSERT_TRUE(grant_rec.ok());
  EXPECT_EQ(fc::UnmarshalGrant(*grant_rec)->GrantID, *gid);
  namespace ps = protocol::peerstream;
  const base::Bytes sid(16, 0x21);
  ASSERT_FALSE(s.peer->Send(*ctx, *ps::Marshal(ps::Control{101, 1, *gid, sid, fc::Message, 0})));
  auto accept = s.peer->Receive(*ctx);
  ASSERT_TRUE(accept.ok());
  EXPECT_EQ(ps::Unmarshal(*accept)->Kind, 102u);
  // The peer closes it and announces the same id again: reason 2.
  ASSERT_FALSE(s.peer->Send(*ctx, *ps::Marshal(ps::Control{103, 1, {}, sid, 0, 1})));
  ASSERT_FALSE(s.peer->Send(*ctx, *ps::Marshal(ps::Control{101, 1, *gid, sid, fc::Message, 0})));
  auto reject = s.peer->Receive(*ctx);
  ASSERT_TRUE(reject.ok());
  auto r = ps::Unmarshal(*reject);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Kind, 103u);
  EXPECT_EQ(r->ReasonCode, 2u);
  // A late close for the closed stream is ignored.
  ASSERT_FALSE(s.peer->Send(*ctx, *ps::Marshal(ps::Control{103, 1, {}, sid, 0, 1})));
  ASSERT_FALSE(s.peer->Send(*ctx, RequestRecord(base::Bytes(16, 0x78))));
  EXPECT_TRUE(Eventually([&] { return session.PendingRequests().size() == 1; }));
  EXPECT_FALSE(session.Err());
}

// Scripted initiator that grants a 1 s message grant to the session's
// request and accepts the stream the session opens under it.
TEST(ScriptedSession, FrameAfterTheGrantExpiredClosesOnlyTheStream) {
  Watchdog dog(20s);
  testsupport::PeerPairOptions popts;
  Scripted s;
  s.peers = testsupport::NewPeerPair(popts);
  s.keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  s.peer = std::move(*ScriptedPeer::New(*ctx, s.peers.initiator, s.keying, 1));
  Options o = FastOptions();
  o.timings.Tick = 60000ms;  // no sweep: the frame meets the expired grant first
  s.session = std::async(std::launch::async, [&] {
    return OpenWithOptions(base::Background(), s.peers.joiner, s.keying.joiner, "joiner", o);
  });
  ASSERT_TRUE(s.peer->Receive(*ctx).ok());
  ASSERT_FALSE(s.peer->Send(*ctx, Advert({fc::Message})));
  auto opened = s.session.get();
  ASSERT_TRUE(opened.ok());
  auto& session = **opened;
  auto req = session.RequestMessage(1024);
  ASSERT_TRUE(req.ok());
  ASSERT_TRUE(s.peer->Receive(*ctx).ok());
  const base::Bytes gid(16, 0x42);
  ASSERT_FALSE(s.peer->Send(
      *ctx, *fc::MarshalGrant(fc::Grant{1, *req, gid, fc::Message, {}, 1000, 1, 1024})));
  ASSERT_TRUE(Eventually([&] { return session.ReceivedGrants().size() == 1; }));
  namespace ps = protocol::peerstream;
  auto opener = std::async(std::launch::async, [&] { return session.OpenMessageStream(gid); });
  auto open = s.peer->Receive(*ctx);
  ASSERT_TRUE(open.ok());
  auto ctl = ps::Unmarshal(*open);
  ASSERT_TRUE(ctl.ok());
  ASSERT_FALSE(s.peer->Send(*ctx, *ps::Marshal(ps::Control{102, 1, gid, ctl->StreamID, 0, 0})));
  auto stream = opener.get();
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  std::shared_ptr<peersession::StreamLink> remote;
  ASSERT_TRUE(Eventually([&] {
    auto r = s.peers.initiator->TryAcceptStream();
    if (r.ok() && *r) remote = *r;
    return remote != nullptr;
  }));
  // Within the last 100 ms of the grant local sends are refused.
  ASSERT_TRUE(Eventually([&] { return session.ReceivedGrants().empty(); }, 3000ms));
  EXPECT_TRUE(base::Is(session.SendMessage(*stream, "late"), ErrState));
  // The issuer's clock is a little behind: its frame arrives after expiry.
  ASSERT_FALSE(remote->SendFrameGuardedAdmitted(
      *ctx, base::Bytes(80, 1), [] { return base::Error(); },
      [](const SendOperation& send) { return send(); }, [] { return base::Error(); }));
  EXPECT_TRUE(Eventually([&] { return remote->IncomingFrames().IsClosed(); }));
  ASSERT_FALSE(s.peer->Send(*ctx, RequestRecord(base::Bytes(16, 0x79))));
  EXPECT_TRUE(Eventually([&] { return session.PendingRequests().size() == 1; }));
  EXPECT_FALSE(session.Err());
}

// The scripted initiator grants the session's request, then answers the
// stream open as `answer` says.
struct GrantedScript {
  Scripted s;
  std::unique_ptr<Session> session;
  base::Bytes grant = base::Bytes(16, 0x42);
};

void StartGranted(GrantedScript& g, Options o) {
  g.s.peers = testsupport::NewPeerPair({});
  g.s.keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  g.s.peer = std::move(*ScriptedPeer::New(*ctx, g.s.peers.initiator, g.s.keying, 1));
  g.s.session = std::async(std::launch::async, [&g, o] {
    return OpenWithOptions(base::Background(), g.s.peers.joiner, g.s.keying.joiner, "joiner", o);
  });
  ASSERT_TRUE(g.s.peer->Receive(*ctx).ok());
  ASSERT_FALSE(g.s.peer->Send(*ctx, Advert({fc::Message})));
  auto opened = g.s.session.get();
  ASSERT_TRUE(opened.ok());
  g.session = std::move(*opened);
  auto req = g.session->RequestMessage(1024);
  ASSERT_TRUE(req.ok());
  ASSERT_TRUE(g.s.peer->Receive(*ctx).ok());
  ASSERT_FALSE(g.s.peer->Send(
      *ctx, *fc::MarshalGrant(fc::Grant{1, *req, g.grant, fc::Message, {}, 60000, 1, 1024})));
  ASSERT_TRUE(Eventually([&] { return g.session->ReceivedGrants().size() == 1; }));
}

TEST(ScriptedSession, PeerThatNeverAnswersAnOpenEndsTheSession) {
  Watchdog dog(20s);
  Options o = FastOptions();
  o.timings.StreamOpenWait = 100ms;
  GrantedScript g;
  StartGranted(g, o);
  ASSERT_TRUE(g.session);
  auto stream = g.session->OpenMessageStream(g.grant);
  EXPECT_TRUE(base::Is(stream.error(), base::ErrDeadlineExceeded)) << stream.error().text();
  ASSERT_TRUE(g.session->Done().WaitFor(3s));
  EXPECT_TRUE(base::Is(g.session->Err(), base::ErrDeadlineExceeded));
}

TEST(ScriptedSession, RefusalClosesTheRecordAndDoubleAcceptEndsTheSession) {
  Watchdog dog(20s);
  namespace ps = protocol::peerstream;
  GrantedScript g;
  StartGranted(g, FastOptions());
  ASSERT_TRUE(g.session);
  auto ctx = base::Background();
  // First open: refused with reason 1; the opener gets ErrState and the
  // session goes on.
  auto first =
      std::async(std::launch::async, [&] { return g.session->OpenMessageStream(g.grant); });
  auto open = g.s.peer->Receive(*ctx);
  ASSERT_TRUE(open.ok());
  auto c = ps::Unmarshal(*open);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(g.s.peer->Send(*ctx, *ps::Marshal(ps::Control{103, 1, {}, c->StreamID, 0, 1})));
  EXPECT_TRUE(base::Is(first.get().error(), ErrState));
  EXPECT_FALSE(g.session->Err());
  // Second open: accepted twice.
  auto second =
      std::async(std::launch::async, [&] { return g.session->OpenMessageStream(g.grant); });
  open = g.s.peer->Receive(*ctx);
  ASSERT_TRUE(open.ok());
  c = ps::Unmarshal(*open);
  ASSERT_TRUE(c.ok());
  auto accept = *ps::Marshal(ps::Control{102, 1, g.grant, c->StreamID, 0, 0});
  ASSERT_FALSE(g.s.peer->Send(*ctx, accept));
  EXPECT_TRUE(second.get().ok());
  ASSERT_FALSE(g.s.peer->Send(*ctx, accept));
  ASSERT_TRUE(g.session->Done().WaitFor(3s));
  EXPECT_TRUE(base::Is(g.session->Err(), ErrState)) << g.session->Err().text();
}

}  // namespace
}  // namespace kestry::peersession
