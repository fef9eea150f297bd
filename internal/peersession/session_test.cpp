/*
 * Drives real sessions end to end, either as an initiator and joiner joined in memory or as one
 * joiner facing a scripted peer that sends hand-made control records. A typical test follows one
 * path: one side requests a feature, the other approves, the requester waits for the grant, opens
 * a stream under it, and then text or snapshots travel until they are popped from the receiving
 * queue. Effects on the far side arrive on other threads, so tests poll for them before relying on
 * them. Refusals must leave both sessions running, while protocol breaches must end them with a
 * known error.
 */
#include "internal/peersession/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "internal/peersession/session_testing.h"
#include "internal/protocol/peerstream/peerstream.h"
#include "internal/testsupport/peer_pair.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::peersession {
namespace {

using testsupport::Eventually;
using testsupport::SteppedClock;
using testsupport::Watchdog;

namespace fc = protocol::featurecap;
using namespace std::chrono_literals;
using testsupport::KeyingPair;
using testsupport::MemoryPeer;
using testsupport::PeerPair;
using testsupport::ScriptedPeer;

using testing::FastOptions;
using Pair = testing::SessionPair;

// The first options go to the initiator and the second to the joiner. Tests that configure only
// one side depend on that order, for example the log tests, which put the log catalog in the
// second set.
Pair OpenPair(testsupport::PeerPairOptions popts = {}, Options a = FastOptions(),
              Options b = FastOptions()) {
  return testing::OpenSessionPair(std::move(a), std::move(b), popts);
}

// Requests a message grant on `from`, approves it on `to`, and waits until
// `from` holds it. Returns the grant id.
base::Bytes Grant(Session& from, Session& to, uint32_t bytes = 16384) {
  auto req = from.RequestMessage(bytes);
  // The helper returns a value, so it cannot use the ASSERT macros, which need a void function. It
  // records the failure with EXPECT and returns an empty id, which a caller can detect by its
  // size.
  EXPECT_TRUE(req.ok()) << req.error().text();
  if (!req.ok()) return {};
  // The wait is for exactly one pending request, and the one below for exactly one received grant.
  // Call this only when neither side holds leftovers from an earlier grant, or the wait either
  // passes too early or runs out.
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
    // The high four bits come first, so 0x42 gives "42" and 0x07 keeps its leading zero as "07".
    // The result must equal the id strings in the authority snapshot character for character.
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(Session, OpensClosesAndClosesAgain) {
  Watchdog dog(20s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  // An error value tests true when it holds a failure, so EXPECT_FALSE on an error or on a send
  // asserts success here and in the tests below.
  EXPECT_FALSE(p.initiator->Err());
  AuthoritySnapshot a = p.initiator->Authority();
  EXPECT_TRUE(a.Pending.empty() && a.Received.empty() && a.Issued.empty() && a.Streams.empty());
  EXPECT_FALSE(p.initiator->LogSourceConfigured());
  base::Error first = p.initiator->Close();
  EXPECT_FALSE(first) << first.text();
  // Closing twice is allowed: the second call reports the same outcome as the first instead of a
  // new error about a session that has already ended.
  EXPECT_EQ(p.initiator->Close().text(), first.text());
  EXPECT_TRUE(p.initiator->Done().IsSet());
  EXPECT_TRUE(p.initiator->Messages().IsClosed());
  // The peer sees its control channel close.
  ASSERT_TRUE(p.joiner->Done().WaitFor(3s));
  EXPECT_EQ(p.joiner->Err().text(), "V2_CONTROL_CLOSED");
}

// Checks two kinds of refusal that differ in what they cost. Missing arguments are turned away
// without using up the keying, whereas an attempt that really starts spends it even if it then
// times out.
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
  // Nobody plays the joiner here, so the whole attempt lasts as long as this limit. A short one
  // keeps the test quick.
  o.timings.OpenTimeout = 100ms;
  // Nobody answers: the open time-out, and the keying is spent.
  auto first =
      OpenWithOptions(base::Background(), peers.initiator, keying.initiator, "initiator", o);
  // Getting as far as the deadline also shows that the two refusals above did not consume the
  // keying claim. Had they done so, this call would fail at once with the export error expected of
  // the second attempt.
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
  // The initiator's end of the pair exists but no session runs on it, so the joiner waits for a
  // control channel or an advertisement that never comes and must give up by its own limit.
  auto s = OpenWithOptions(base::Background(), peers.joiner, keying.joiner, "joiner", o);
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded)) << s.error().text();
}

TEST(Session, MessageEndToEndWithAuthorityAndBudget) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  // Asks for the default 16384 bytes. The ledger accounts for each direction separately, and the
  // budget steps at the end of this test rely on that.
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
  // The opener returns once its own side is ready, while the joiner's table is filled by another
  // thread. The joiner is therefore polled and the initiator, on the next line, is read directly.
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
  // Ten is only a ceiling. Three texts of 4000 characters are already 12000 bytes against a budget
  // of 8192, so the refusal comes by the third round at the latest. Whether the second still fits
  // depends on the record overhead and on what "hello" used, hence the loose check for at least
  // one delivery.
  for (; sent < 10; ++sent) {
    err = p.initiator->SendMessage(*stream, big);
    if (err) break;
    // Each message is popped before the next is sent. Unread messages would otherwise pile up and
    // the consumer time-out could end the joiner before the budget is reached.
    ASSERT_TRUE(p.joiner->Messages().Pop(*base::Background()).ok());
  }
  EXPECT_TRUE(base::Is(err, featureledger::ErrBudget)) << err.text();
  EXPECT_GE(sent, 1);
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
  // The joiner can still send because reservations are made per direction: the initiator has spent
  // its own share, not the joiner's.
  EXPECT_FALSE(p.joiner->SendMessage(*stream, "still here"));
  EXPECT_EQ(p.initiator->Messages().Pop(*base::Background())->Text, "still here");
  EXPECT_FALSE(p.initiator->Close());
  EXPECT_TRUE(p.joiner->Done().WaitFor(3s));
}

TEST(Session, RequestRulesAndLimits) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  // The accepted range is 1 to 16384 bytes. 16385 is one above the top, which the grant helper
  // uses by default, and 0 lies just below the bottom.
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
  // An id of 15 bytes is one short of the fixed 16. It gets the same error as an id that is well
  // formed but unknown, so a caller cannot tell the two apart.
  EXPECT_TRUE(base::Is(p.joiner->Deny(base::Bytes(15, 1)), ErrState));
  EXPECT_TRUE(base::Is(p.joiner->ApproveRequest(ids[0]).error(), ErrState));
  EXPECT_TRUE(base::Is(p.joiner->Revoke(base::Bytes(16, 9)), ErrState));
  // Eight requests arrived and one was denied, which leaves seven. The refused calls in between
  // must not have removed anything else.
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
  // This refusal needs the eight earlier requests to be still alive, so all nine calls have to fit
  // within the 150 ms request wait. Shortening that wait could let the first request expire and
  // make room for the ninth.
  EXPECT_TRUE(base::Is(p.initiator->RequestMessage(1024).error(), ErrState));
  std::this_thread::sleep_for(200ms);  // let the requests run out
  // With no tick due for a minute, only pruning inside the request call itself can have freed a
  // place. Checking capacity before pruning would make this line fail.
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
  // The issuer's own tables must be empty as soon as the revoke returns, so there is no polling
  // here. The holder learns of it from a control record, which is why the next check waits.
  EXPECT_TRUE(p.joiner->Authority().Issued.empty());
  EXPECT_TRUE(p.joiner->Authority().Streams.empty());
  EXPECT_TRUE(Eventually([&] {
    auto a = p.initiator->Authority();
    return a.Received.empty() && a.Streams.empty();
  }));
  // The stream has left the table, so the send is refused on lookup with the ordinary state error.
  // A revoke that overtakes a sender must never count as a fault of the session.
  EXPECT_TRUE(base::Is(p.initiator->SendMessage(*stream, "late"), ErrState));
  EXPECT_TRUE(base::Is(p.joiner->Revoke(grant), ErrState));
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
  // A new grant can carry a new stream.
  base::Bytes grant2 = Grant(*p.initiator, *p.joiner);
  EXPECT_TRUE(p.initiator->OpenMessageStream(grant2).ok());
}

// Threads of this process, from /proc.
size_t ThreadCount() {
  // Counts the entries under /proc/self/task, where Linux keeps one directory per thread of the
  // process. The test below can therefore run only where that file system is mounted.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(Session, ReceiveLoopsOfClosedStreamsAreJoinedBeforeTeardown) {
  Watchdog dog(60s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  // Taken after the pair is open, so the sessions' permanent threads are part of the baseline.
  // Twelve rounds with one receive loop on each side would leave 24 extra threads if nothing
  // joined them, far above the two allowed at the end.
  const size_t before = ThreadCount();
  // Each round adds one receive loop per side and then closes its stream.
  for (int round = 0; round < 12; ++round) {
    base::Bytes grant = Grant(*p.initiator, *p.joiner);
    auto stream = p.initiator->OpenMessageStream(grant);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    ASSERT_TRUE(Eventually([&] { return p.joiner->Authority().Streams.size() == 1; }));
    ASSERT_FALSE(p.joiner->Revoke(grant));
    // The old grant must be gone before the next round. The grant helper waits for exactly one
    // received grant, and a leftover would satisfy that wait before the new grant had arrived.
    ASSERT_TRUE(Eventually([&] {
      auto a = p.initiator->Authority();
      return a.Received.empty() && a.Streams.empty();
    }));
  }
  // The ticks join the finished loops: the count comes back down instead of
  // growing by two per round until Close.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before + 2; })) << ThreadCount();
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
}

// A closed channel ends one stream and nothing more. The receive loop finds its frame queue
// closed, retires the stream quietly and returns without failing the session.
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
  // The grant outlives the stream that ran under it: losing the channel takes the stream out of
  // the table but leaves the authority in place.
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
  // The hook is set on the joiner's end because the joiner is the one sending. It runs once the
  // send lock is held but before the guard asks for the session lock, which is the window the
  // revoke has to hit. The bounded wait keeps the hook from blocking for ever if the revoke never
  // starts.
  ends[0]->SetBeforeGuardHook([&] {
    in_lock.Set();
    revoke_started.WaitFor(2s);
    // Give the revoke time to reach the channel close.
    std::this_thread::sleep_for(50ms);
  });
  auto sender = std::async(std::launch::async, [&] { return p.joiner->SendMessage(*stream, "x"); });
  ASSERT_TRUE(in_lock.WaitFor(3s));
  // The revoke needs a thread of its own, because the sender is still parked in the hook. It
  // starts only after the sender has reported that it is inside the lock, so the two operations
  // are sure to overlap.
  auto revoker = std::async(std::launch::async, [&] {
    revoke_started.Set();
    return p.joiner->Revoke(grant);
  });
  EXPECT_FALSE(revoker.get());
  // When the hook returns, the guard looks the stream up again, finds it removed and refuses
  // before anything is sent. The sender gets the plain state error and the session carries on.
  EXPECT_TRUE(base::Is(sender.get(), ErrState));
  EXPECT_FALSE(p.joiner->Err());
  EXPECT_FALSE(p.initiator->Err());
}

// Nobody pops the joiner's message queue. Its receive loop cannot hand over further messages once
// the queue stays full, and after a limited wait it ends the session instead of dropping a message
// or blocking without end.
TEST(Session, ConsumerThatStopsReadingEndsTheSession) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes grant = Grant(*p.initiator, *p.joiner);
  auto stream = p.initiator->OpenMessageStream(grant);
  ASSERT_TRUE(stream.ok());
  for (int i = 0; i < 17; ++i) {
    // A send may fail once the joiner has given up and closed, so an error only stops the loop.
    // What the test checks is the joiner's own error below.
    if (p.initiator->SendMessage(*stream, "m")) break;
  }
  ASSERT_TRUE(p.joiner->Done().WaitFor(5s));
  EXPECT_EQ(p.joiner->Err().text(), "V2_MESSAGE_CONSUMER_TIMEOUT");
}

TEST(Session, LeavingDirectEndsTheSessionAtTheNextTick) {
  Watchdog dog(20s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  // No call reports the change of path to the sessions. The periodic tick finds that the session
  // is no longer available and ends it, so the wait below must cover at least one tick.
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
  // An ended session still answers queries, with empty tables, and refuses new requests with the
  // state error.
  EXPECT_TRUE(p.initiator->Authority().Pending.empty());
  EXPECT_TRUE(base::Is(p.initiator->RequestMessage(16).error(), ErrState));
}

// ---- Against a scripted peer ----

struct Scripted {
  PeerPair peers;
  KeyingPair keying;
  std::unique_ptr<ScriptedPeer> peer;  // plays the initiator
  // Opening blocks until the peer's advertisement has arrived, so it runs on its own thread while
  // the test plays the peer. The result can be taken only once, and taking it waits for the open
  // to finish.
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
  // The peer end and the claim are captured by value because this function returns while the open
  // is still running. A reference to the local struct would be left dangling.
  s.session = std::async(std::launch::async, [peer = s.peers.joiner, claim = s.keying.joiner] {
    return OpenWithOptions(base::Background(), peer, claim, "joiner", FastOptions());
  });
  // The session sends its advertisement without waiting for the peer's. Reading it here also takes
  // it off the channel, so the next record a test receives is the first one it provoked.
  auto rec = s.peer->Receive(*ctx);
  EXPECT_TRUE(rec.ok());
  if (rec.ok()) {
    auto a = fc::UnmarshalAdvertisement(*rec);
    EXPECT_TRUE(a.ok());
    if (a.ok()) *advert = *a;
  }
  return s;
}

// The generation is a parameter only so that a test can send a wrong one. The result is
// dereferenced unchecked, so pass only feature lists that can be encoded.
base::Bytes Advert(std::vector<fc::Feature> features, uint32_t generation = 1) {
  return *fc::MarshalAdvertisement(generation, features);
}

base::Bytes RequestRecord(base::Bytes id, uint32_t bytes = 1024) {
  // Builds a message request of generation 1 with no descriptor, valid for 60000 ms and for one
  // stream. Only the id and the byte limit vary, which lets a test repeat an id or exceed the
  // limit on purpose.
  return *fc::MarshalRequest(fc::Request{1, id, fc::Message, {}, 60000, 1, bytes});
}

TEST(ScriptedSession, AdvertisementListsTenFeaturesWithoutDatagrams) {
  Watchdog dog(20s);
  fc::Advertisement with, without;
  {
    Scripted s = StartScripted(&with);
    // The peer hangs up without ever advertising, so the open has to fail. That is enough here,
    // since the session's own advertisement has already been captured.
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
  // Without datagram channels exactly one of the eleven features is left out, the shared cursor. A
  // new feature changes both counts, and these numbers have to be updated with it.
  EXPECT_EQ(without.Features.size(), 10u);
  EXPECT_EQ(std::count(without.Features.begin(), without.Features.end(), fc::CollabSharedCursor),
            0);
}

// Each row: what the peer sends after (or instead of) a good advertisement;
// every one ends the session with `want`.
TEST(ScriptedSession, PeerBreakingTheProtocolEndsTheSession) {
  struct Case {
    const char* name;
    // When false, the records take the place of the advertisement and the failure comes back from
    // the open itself. When true, a good advertisement goes first and the failure is read from the
    // running session.
    bool advertise_first;
    std::vector<base::Bytes> records;
    bool raw;  // send the first record unsealed
    // The exact error text expected. An empty string accepts any error, so those rows check only
    // that the session ends.
    std::string want;
  };
  const base::Bytes id(16, 5);
  std::vector<base::Bytes> nine;
  // The ids are filled with the bytes 1 to 9 and so all differ. The ninth record must fail because
  // eight are already pending, not because an id was repeated, which is a row of its own.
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
    // Two ways of failing meet here: a session that opened reports through its Done event and its
    // error, and one that never opened reports through the result of the open.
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
  // Shorter than the test's time limit but well above the grant's 1000 ms life, so this wait
  // really runs until the grant expires on the session's clock.
  ASSERT_TRUE(Eventually([&] { return session.ReceivedGrants().empty(); }, 3000ms));
  // Let the sweep drop it, then the issuer's revoke arrives late.
  ASSERT_TRUE(Eventually([&] { return session.Authority().Received.empty(); }));
  std::this_thread::sleep_for(60ms);
  // The session must remember ids it has dropped. A revoke for a grant it never held ends the
  // session, as a row of the protocol table shows, but one for a grant that has merely expired is
  // a normal crossing of messages.
  ASSERT_FALSE(s.peer->Send(*ctx, *fc::MarshalRevoke(1, gid, 3)));
  // A further good record proves the session still reads.
  ASSERT_FALSE(s.peer->Send(*ctx, RequestRecord(base::Bytes(16, 0x77))));
  // The request was sent after the revoke on the same control channel, so its arrival means the
  // revoke has already been handled. Only then does the error check below prove anything.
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
  // In a stream control record, kind 101 announces a stream, 102 accepts it, and 103 rejects or
  // closes it. The fields after the kind are the generation, grant id, stream id, feature and
  // reason code.
  ASSERT_FALSE(s.peer->Send(*ctx, *ps::Marshal(ps::Control{101, 1, *gid, sid, fc::Message, 0})));
  auto accept = s.peer->Receive(*ctx);
  ASSERT_TRUE(accept.ok());
  EXPECT_EQ(ps::Unmarshal(*accept)->Kind, 102u);
  // The peer closes it and announces the same id again: reason 2.
  ASSERT_FALSE(s.peer->Send(*ctx, *ps::Marshal(ps::Control{103, 1, {}, sid, 0, 1})));
  // The close freed the grant's only stream slot, so the repeated id itself is the ground for
  // refusal. Ids already used are remembered apart from the open streams and are checked before
  // the ledger is asked.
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
  // Approval took the first request out of the pending table, so a count of one is the request
  // just sent. Its arrival shows that the late close before it was read and did no harm.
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
  // The open blocks until the peer accepts, and this same thread plays the peer, so calling it
  // directly would only run into the open time-out.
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
    // The accept call does not wait: it may succeed with an empty pointer when no channel has
    // arrived yet. The loop polls until a real one is there.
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
  // For an expired grant the receive loop fails to reserve budget and closes the stream before it
  // tries to open the record. The 80 filler bytes, which are no valid record, are therefore not
  // held against the peer. The closed queue is how the far end notices.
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

// Returns void and fills its argument so that the ASSERT macros can be used. A failed ASSERT
// leaves only this function, not the test, which is why callers check the session pointer straight
// afterwards.
void StartGranted(GrantedScript& g, Options o) {
  g.s.peers = testsupport::NewPeerPair({});
  g.s.keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  g.s.peer = std::move(*ScriptedPeer::New(*ctx, g.s.peers.initiator, g.s.keying, 1));
  // Capturing the struct by reference works because the caller owns it and the result is collected
  // a few lines below. The options are copied, so the thread has its own set.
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
  // Takes the session's request off the channel. Left there, it would be read later by a test that
  // expects the stream announcement.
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
  // Silence is treated more harshly than a refusal: the deadline is returned to the opener and
  // also becomes the error that ends the session.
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
  // A rejection wakes the opener without marking the stream accepted, so it returns the state
  // error at once instead of waiting for the limit.
  EXPECT_TRUE(base::Is(first.get().error(), ErrState));
  EXPECT_FALSE(g.session->Err());
  // Second open: accepted twice.
  auto second =
      std::async(std::launch::async, [&] { return g.session->OpenMessageStream(g.grant); });
  // That a second announcement is sent at all shows the rejected stream gave back its place, as
  // the grant allows only one stream at a time.
  open = g.s.peer->Receive(*ctx);
  ASSERT_TRUE(open.ok());
  c = ps::Unmarshal(*open);
  ASSERT_TRUE(c.ok());
  auto accept = *ps::Marshal(ps::Control{102, 1, g.grant, c->StreamID, 0, 0});
  ASSERT_FALSE(g.s.peer->Send(*ctx, accept));
  // Waiting for the opener here makes sure the first accept has been used. The next one then meets
  // a stream that is already accepted, which is a breach of the protocol and ends the session.
  EXPECT_TRUE(second.get().ok());
  ASSERT_FALSE(g.s.peer->Send(*ctx, accept));
  ASSERT_TRUE(g.session->Done().WaitFor(3s));
  EXPECT_TRUE(base::Is(g.session->Err(), ErrState)) << g.session->Err().text();
}

}  // namespace
}  // namespace kestry::peersession

namespace kestry::peersession {
namespace {

Options SteppedOptions(const SteppedClock& clock) {
  Options o = FastOptions();
  // Replaces only the clock used for pacing diagnostics, so a test can step over an interval
  // without sleeping and without ageing the grants. The tests declare the clock before the pair,
  // so it is destroyed after the sessions that read it.
  o.timings.DiagnosticClock = clock.Func();
  return o;
}

// The initiator requests device health, the joiner approves and the
// initiator opens the stream; the joiner produces on it.
base::Bytes OpenHealth(Pair& p) {
  auto req = p.initiator->RequestHealth();
  EXPECT_TRUE(req.ok()) << req.error().text();
  if (!req.ok()) return {};
  EXPECT_TRUE(Eventually([&] { return p.joiner->PendingRequests().size() == 1; }));
  auto pending = p.joiner->PendingRequests();
  EXPECT_EQ(pending.at(0).Feature, fc::DeviceHealthRead);
  EXPECT_EQ(pending.at(0).MaxBytes, 65536u);
  auto grant = p.joiner->ApproveRequest(*req);
  EXPECT_TRUE(grant.ok()) << grant.error().text();
  if (!grant.ok()) return {};
  EXPECT_TRUE(Eventually([&] { return p.initiator->ReceivedGrants().size() == 1; }));
  // A grant of another feature is refused by the message opening.
  EXPECT_TRUE(base::Is(p.initiator->OpenMessageStream(*grant).error(), ErrState));
  auto stream = p.initiator->OpenHealthStream(*grant);
  EXPECT_TRUE(stream.ok()) << stream.error().text();
  if (!stream.ok()) return {};
  // A successful open does not mean that the joiner has attached its end of the channel yet. Until
  // the stream is listed as collectible, a collect on it would be refused, so callers get the id
  // only after that.
  EXPECT_TRUE(Eventually([&] { return p.joiner->CollectibleHealthStreams().size() == 1; }));
  return *stream;
}

TEST(HealthSession, CollectDeliversPacedSnapshots) {
  Watchdog dog(30s);
  SteppedClock clock;
  Pair p = OpenPair({}, SteppedOptions(clock), SteppedOptions(clock));
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes stream = OpenHealth(p);
  ASSERT_EQ(stream.size(), 16u);
  EXPECT_EQ(p.joiner->CollectibleHealthStreams(), std::vector<base::Bytes>{stream});
  // The consumer side has nothing to collect.
  EXPECT_TRUE(p.initiator->CollectibleHealthStreams().empty());
  // Only the side that approved the grant produces snapshots. The consumer holds the same stream
  // id, yet its collect is refused without ending the session.
  EXPECT_TRUE(base::Is(p.initiator->CollectHealth(stream), ErrState));
  EXPECT_TRUE(base::Is(p.joiner->CollectHealth(base::ByteView(stream).first(15)), ErrState));

  for (uint32_t revision = 1; revision <= 3; ++revision) {
    ASSERT_FALSE(p.joiner->CollectHealth(stream));
    auto got = p.initiator->Health().Pop(*base::Background());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->StreamID, stream);
    // Revisions count delivered snapshots without gaps. The two early collects in each round are
    // refused before anything is sealed, so they use up no revision, and the next round expects
    // exactly one more.
    EXPECT_EQ(got->State.Revision, revision);
    EXPECT_EQ(got->State.HealthGeneration, 1u);
    EXPECT_EQ(got->State.FieldSet, protocol::devicehealth::FieldSetV1);
    EXPECT_TRUE(got->State.Status == protocol::devicehealth::StatusComplete ||
                got->State.Status == protocol::devicehealth::StatusUnavailable);
    // Sooner than the 5000 ms interval: refused, nothing sent, the session
    // goes on.
    EXPECT_EQ(p.joiner->CollectHealth(stream).text(), "DEVICE_HEALTH_INTERVAL_NOT_ELAPSED");
    clock.Advance(2000ms);
    EXPECT_EQ(p.joiner->CollectHealth(stream).text(), "DEVICE_HEALTH_INTERVAL_NOT_ELAPSED");
    // Together with the 2000 ms above, this makes 5001 ms since the snapshot, just past the 5000
    // ms interval. The next round's collect is therefore allowed again.
    clock.Advance(3001ms);
  }
  EXPECT_EQ(p.initiator->Health().Size(), 0u);
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
  EXPECT_FALSE(p.initiator->Close());
  EXPECT_TRUE(p.joiner->Done().WaitFor(3s));
  EXPECT_TRUE(p.initiator->Health().IsClosed());
}

TEST(HealthSession, NinthUnreadEventEndsTheConsumer) {
  Watchdog dog(30s);
  SteppedClock clock;
  Pair p = OpenPair({}, SteppedOptions(clock), SteppedOptions(clock));
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes stream = OpenHealth(p);
  ASSERT_EQ(stream.size(), 16u);
  for (size_t n = 1; n <= 8; ++n) {
    ASSERT_FALSE(p.joiner->CollectHealth(stream));
    // Waiting until each event is queued makes the count exact: eight unread events are accepted,
    // and the next one is certain to be the ninth.
    ASSERT_TRUE(Eventually([&] { return p.initiator->Health().Size() == n; }));
    clock.Advance(5001ms);
  }
  // The producer's collect succeeds, because its work is done when the frame is sent. The failure
  // belongs to the consumer, whose full queue is not drained in time.
  ASSERT_FALSE(p.joiner->CollectHealth(stream));
  ASSERT_TRUE(p.initiator->Done().WaitFor(5s));
  EXPECT_NE(p.initiator->Err().text().find("V2_HEALTH_CONSUMER_TIMEOUT"), std::string::npos)
      << p.initiator->Err().text();
}

TEST(HealthSession, IdleStreamIsClosedOnBothSides) {
  Watchdog dog(30s);
  SteppedClock clock;
  Pair p = OpenPair({}, SteppedOptions(clock), SteppedOptions(clock));
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes stream = OpenHealth(p);
  ASSERT_EQ(stream.size(), 16u);
  ASSERT_FALSE(p.joiner->CollectHealth(stream));
  ASSERT_TRUE(p.initiator->Health().Pop(*base::Background()).ok());
  // Jumps just past 30 seconds on the stepped clock. The periodic tick then finds the stream idle
  // and retires it on either side, and neither session treats that as a fault.
  clock.Advance(30001ms);
  EXPECT_TRUE(Eventually([&] {
    return p.initiator->Authority().Streams.empty() && p.joiner->Authority().Streams.empty();
  }));
  EXPECT_TRUE(p.joiner->CollectibleHealthStreams().empty());
  EXPECT_TRUE(base::Is(p.joiner->CollectHealth(stream), ErrState));
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
}

TEST(HealthSession, FeatureRootKeyIsPerGrant) {
  const base::Bytes root(32, 7), attempt(16, 9), grant_a(16, 1), grant_b(16, 2);
  // Derives the key twice from equal inputs, then once with another grant and once with another
  // attempt. The same inputs must give the same key, and a change in either one must give a
  // different key, so that grants never share key material.
  auto a1 = DeriveFeatureRootKey(root, attempt, 1, fc::DeviceHealthRead, grant_a);
  auto a2 = DeriveFeatureRootKey(root, attempt, 1, fc::DeviceHealthRead, grant_a);
  auto b = DeriveFeatureRootKey(root, attempt, 1, fc::DeviceHealthRead, grant_b);
  auto other_attempt =
      DeriveFeatureRootKey(root, base::Bytes(16, 8), 1, fc::DeviceHealthRead, grant_a);
  ASSERT_TRUE(a1.ok() && a2.ok() && b.ok() && other_attempt.ok());
  EXPECT_EQ(a1->size(), 64u);
  EXPECT_TRUE(base::ConstantTimeEqual(a1->view(), a2->view()));
  EXPECT_FALSE(base::ConstantTimeEqual(a1->view(), b->view()));
  EXPECT_FALSE(base::ConstantTimeEqual(a1->view(), other_attempt->view()));
  // A grant id that is not 16 bytes has no key context.
  EXPECT_FALSE(
      DeriveFeatureRootKey(root, attempt, 1, fc::DeviceHealthRead, base::Bytes(15, 1)).ok());
}

// One snapshot feature seen through the session: how to ask for it, open
// it, collect on it and read what arrived.
struct SnapshotFeature {
  const char* name;
  fc::Feature feature;
  std::function<base::Result<base::Bytes>(Session&)> request;
  std::function<base::Result<base::Bytes>(Session&, base::ByteView)> open;
  std::function<base::Error(Session&, base::ByteView)> collect;
  std::function<std::vector<base::Bytes>(Session&)> collectible;
  // Pops one event: its stream id and revision.
  std::function<std::pair<base::Bytes, uint32_t>(Session&)> pop;
  // The exact text that collect returns when it is called before the feature's interval has
  // passed.
  const char* interval_refusal;
};

std::vector<SnapshotFeature> NetworkAndService() {
  return {
      {"network", fc::NetworkDiagnosticsRead, [](Session& s) { return s.RequestNetwork(); },
       [](Session& s, base::ByteView g) { return s.OpenNetworkStream(g); },
       [](Session& s, base::ByteView id) { return s.CollectNetwork(id); },
       [](Session& s) { return s.CollectibleNetworkStreams(); },
       [](Session& s) -> std::pair<base::Bytes, uint32_t> {
         auto e = s.Network().Pop(*base::Background());
         // A failed pop gives an empty id and revision 0. Revisions start at 1, so the comparisons
         // in the test fail instead of mistaking this for an event.
         if (!e.ok()) return {};
         return {e->StreamID, e->State.Revision};
       },
       "NETWORK_DIAGNOSTICS_INTERVAL_NOT_ELAPSED"},
      {"service", fc::ServiceStatusRead, [](Session& s) { return s.RequestService(); },
       [](Session& s, base::ByteView g) { return s.OpenServiceStream(g); },
       [](Session& s, base::ByteView id) { return s.CollectService(id); },
       [](Session& s) { return s.CollectibleServiceStreams(); },
       [](Session& s) -> std::pair<base::Bytes, uint32_t> {
         auto e = s.Service().Pop(*base::Background());
         if (!e.ok()) return {};
         return {e->StreamID, e->State.Revision};
       },
       "SERVICE_STATUS_INTERVAL_NOT_ELAPSED"},
  };
}

TEST(SnapshotSession, NetworkAndServiceDeliverPacedSnapshots) {
  for (const SnapshotFeature& f : NetworkAndService()) {
    SCOPED_TRACE(f.name);
    Watchdog dog(30s);
    SteppedClock clock;
    Pair p = OpenPair({}, SteppedOptions(clock), SteppedOptions(clock));
    ASSERT_TRUE(p.initiator && p.joiner);
    auto req = f.request(*p.initiator);
    ASSERT_TRUE(req.ok()) << req.error().text();
    ASSERT_TRUE(Eventually([&] { return p.joiner->PendingRequests().size() == 1; }));
    EXPECT_EQ(p.joiner->PendingRequests().at(0).Feature, f.feature);
    auto grant = p.joiner->ApproveRequest(*req);
    ASSERT_TRUE(grant.ok()) << grant.error().text();
    ASSERT_TRUE(Eventually([&] { return p.initiator->ReceivedGrants().size() == 1; }));
    // Device health's opening refuses a grant of this feature.
    EXPECT_TRUE(base::Is(p.initiator->OpenHealthStream(*grant).error(), ErrState));
    auto stream = f.open(*p.initiator, *grant);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    ASSERT_TRUE(Eventually([&] { return f.collectible(*p.joiner).size() == 1; }));
    EXPECT_TRUE(f.collectible(*p.initiator).empty());
    EXPECT_TRUE(base::Is(f.collect(*p.initiator, *stream), ErrState));
    // The health collect refuses a stream of another feature.
    EXPECT_TRUE(base::Is(p.joiner->CollectHealth(*stream), ErrState));
    for (uint32_t revision = 1; revision <= 2; ++revision) {
      // A source that cannot be read is sent as an unavailable snapshot.
      base::Error err = f.collect(*p.joiner, *stream);
      ASSERT_FALSE(err) << err.text();
      auto [id, rev] = f.pop(*p.initiator);
      EXPECT_EQ(id, *stream);
      EXPECT_EQ(rev, revision);
      EXPECT_EQ(f.collect(*p.joiner, *stream).text(), f.interval_refusal);
      // Just over one second is enough for both features here, unlike device health with its 5000
      // ms. A longer interval for either one needs a larger step, or the second round is refused.
      clock.Advance(1001ms);
    }
    EXPECT_FALSE(p.initiator->Err());
    EXPECT_FALSE(p.joiner->Err());
    EXPECT_FALSE(p.initiator->Close());
    EXPECT_TRUE(p.joiner->Done().WaitFor(3s));
  }
}

// A log file in the temporary directory, removed at the end of the test.
using testing::TempLog;

// The line break stands in a separate ordinary literal because a raw string would keep the
// backslash and the letter as two characters. The tail takes in whole lines, so each append must
// end with one.
constexpr const char* kSafeLine =
    R"({"schema":"kestry.diagnostic.safe-event/v1","severity":"WARN","component":"SESSION","event":"STARTED"})"
    "\n";

// The initiator asks for the joiner's log tail with `max_bytes`.
base::Result<base::Bytes> ApproveLog(Pair& p, uint32_t max_bytes) {
  auto req = p.initiator->RequestLog(max_bytes);
  // Errors are returned, not asserted, so the caller can print them with its own context. As in
  // the message helper, both sides must start without pending requests or received grants.
  if (!req.ok()) return req.error();
  EXPECT_TRUE(Eventually([&] { return p.joiner->PendingRequests().size() == 1; }));
  auto grant = p.joiner->ApproveRequest(*req);
  if (!grant.ok()) return grant.error();
  EXPECT_TRUE(Eventually([&] { return p.initiator->ReceivedGrants().size() == 1; }));
  return *grant;
}

Options LogOptions(const SteppedClock& clock, const std::string& path) {
  Options o = SteppedOptions(clock);
  auto catalog = logtail::NewRuntimeCatalog(path);
  // Building the catalog does not need the file to exist: one test below passes a path in a
  // missing directory and still expects this to succeed. The missing file shows up only when a
  // stream is opened.
  EXPECT_TRUE(catalog.ok());
  if (catalog.ok()) o.LogCatalog = *catalog;
  return o;
}

TEST(LogSession, TailOfARealFileReachesTheConsumer) {
  Watchdog dog(30s);
  TempLog log;
  SteppedClock clock;
  Pair p = OpenPair({}, SteppedOptions(clock), LogOptions(clock, log.path()));
  ASSERT_TRUE(p.initiator && p.joiner);
  EXPECT_TRUE(p.joiner->LogSourceConfigured());
  EXPECT_TRUE(base::Is(p.initiator->RequestLog(0).error(), ErrState));
  // 65537 is one byte above the largest log request, and 0 on the line before is below the
  // smallest. Neither leaves a pending request behind, which the helper called next depends on.
  EXPECT_TRUE(base::Is(p.initiator->RequestLog(65537).error(), ErrState));
  auto grant = ApproveLog(p, 16384);
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  auto stream = p.initiator->OpenLogStream(*grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_TRUE(Eventually([&] { return p.joiner->CollectibleLogStreams().size() == 1; }));
  EXPECT_TRUE(p.initiator->CollectibleLogStreams().empty());
  EXPECT_TRUE(base::Is(p.initiator->CollectLog(*stream).error(), ErrState));
  // Nothing new yet.
  auto none = p.joiner->CollectLog(*stream);
  ASSERT_TRUE(none.ok()) << none.error().text();
  // A collect has three outcomes: an error, true when an event was sent, and false when there was
  // nothing to send yet. False is a normal result and keeps the stream usable.
  EXPECT_FALSE(*none);
  log.Append(kSafeLine);
  // Each round delivers the line appended in the round before. The line written ahead of the loop
  // becomes sequence 1, and the one appended during round 1 is held back and becomes sequence 2
  // after the clock step. The last line is left unsent.
  for (uint32_t n = 1; n <= 3; ++n) {
    auto sent = p.joiner->CollectLog(*stream);
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    ASSERT_TRUE(*sent);
    auto got = p.initiator->Logs().Pop(*base::Background());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->StreamID, *stream);
    EXPECT_EQ(got->Event.Sequence, n);
    EXPECT_EQ(got->Event.TailGeneration, 1u);
    // A line that comes within the 50 ms interval waits; it is neither
    // sealed early nor lost.
    log.Append(kSafeLine);
    auto early = p.joiner->CollectLog(*stream);
    ASSERT_TRUE(early.ok()) << early.error().text();
    EXPECT_FALSE(*early);
    clock.Advance(100ms);
  }
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
}

TEST(LogSession, SpentBudgetRefusesBeforeSealingAndKeepsTheSession) {
  Watchdog dog(30s);
  TempLog log;
  SteppedClock clock;
  Pair p = OpenPair({}, SteppedOptions(clock), LogOptions(clock, log.path()));
  ASSERT_TRUE(p.initiator && p.joiner);
  // The small budget lets a few short events through and runs out within the eight tries below.
  // Raising it would also mean raising the number of rounds.
  auto grant = ApproveLog(p, 2048);
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  auto stream = p.initiator->OpenLogStream(*grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_TRUE(Eventually([&] { return p.joiner->CollectibleLogStreams().size() == 1; }));
  int delivered = 0;
  base::Error refusal;
  for (int i = 0; i < 8 && !refusal; ++i) {
    log.Append(kSafeLine);
    auto sent = p.joiner->CollectLog(*stream);
    if (!sent.ok()) {
      refusal = sent.error();
      break;
    }
    ASSERT_TRUE(*sent);
    ASSERT_TRUE(p.initiator->Logs().Pop(*base::Background()).ok());
    ++delivered;
    // Steps past the pacing interval every time, so a collect can only fail for lack of budget.
    // Without the step it would return false and stop the test at the check above.
    clock.Advance(100ms);
  }
  EXPECT_GE(delivered, 1);
  EXPECT_TRUE(base::Is(refusal, featureledger::ErrBudget)) << refusal.text();
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
  // The refused event was never sealed: nothing more arrives.
  EXPECT_EQ(p.initiator->Logs().Size(), 0u);
}

TEST(LogSession, LogFileGoneEndsOnlyTheProduction) {
  Watchdog dog(30s);
  auto log = std::make_unique<TempLog>();
  SteppedClock clock;
  Pair p = OpenPair({}, SteppedOptions(clock), LogOptions(clock, log->path()));
  ASSERT_TRUE(p.initiator && p.joiner);
  auto grant = ApproveLog(p, 16384);
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  auto stream = p.initiator->OpenLogStream(*grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_TRUE(Eventually([&] { return p.joiner->CollectibleLogStreams().size() == 1; }));
  log->Append(kSafeLine);
  auto sent = p.joiner->CollectLog(*stream);
  ASSERT_TRUE(sent.ok() && *sent) << sent.error().text();
  ASSERT_TRUE(p.initiator->Logs().Pop(*base::Background()).ok());
  // The log object owns the file, so destroying it removes the file while the stream is still open
  // on the producing side.
  log.reset();  // removed, and no replacement comes
  base::Error first;
  // The loss need not be reported by the very first collect. Up to three are allowed, and a result
  // of nothing to send is accepted in between.
  for (int i = 0; i < 3 && !first; ++i) {
    clock.Advance(100ms);
    auto r = p.joiner->CollectLog(*stream);
    if (!r.ok()) first = r.error();
  }
  ASSERT_TRUE(first) << "a vanished log file was never reported";
  // Production has ended for good with the same error; the sessions go on.
  clock.Advance(100ms);
  // The same text must come back on a later call, which shows that the failure is kept with the
  // stream and that the file is not simply tried again.
  EXPECT_EQ(p.joiner->CollectLog(*stream).error().text(), first.text());
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
}

TEST(LogSession, ProducerWithoutItsFileRejectsTheStream) {
  Watchdog dog(30s);
  SteppedClock clock;
  Pair p =
      OpenPair({}, SteppedOptions(clock), LogOptions(clock, "/tmp/kestry-no-such-dir/missing.log"));
  ASSERT_TRUE(p.initiator && p.joiner);
  auto grant = ApproveLog(p, 4096);
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  auto stream = p.initiator->OpenLogStream(*grant);
  // Approval needs only a configured catalog, while accepting the stream needs the file itself.
  // The joiner therefore rejects the announcement, and the initiator sees the plain state error
  // without learning the cause.
  EXPECT_TRUE(base::Is(stream.error(), ErrState)) << stream.error().text();
  EXPECT_TRUE(p.joiner->CollectibleLogStreams().empty());
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
}

TEST(LogSession, ApproverWithoutACatalogRefuses) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  auto req = p.initiator->RequestLog(4096);
  ASSERT_TRUE(req.ok());
  ASSERT_TRUE(Eventually([&] { return p.joiner->PendingRequests().size() == 1; }));
  // With no catalog at all, the refusal comes one step earlier, at approval, and no grant is ever
  // issued. The specific text goes to the local approver.
  EXPECT_EQ(p.joiner->ApproveRequest(*req).error().text(), "LOG_TAIL_SOURCE_UNAVAILABLE");
  EXPECT_FALSE(p.joiner->Err());
}

TEST(ScriptedSession, FrameOnAStreamThisSideProducesEndsTheSession) {
  Watchdog dog(20s);
  fc::Advertisement advert;
  Scripted s = StartScripted(&advert);
  auto ctx = base::Background();
  ASSERT_FALSE(s.peer->Send(*ctx, Advert({fc::Message, fc::DeviceHealthRead})));
  auto opened = s.session.get();
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto& session = **opened;
  // The peer asks this side (the joiner, direction 2) for its health.
  protocol::devicehealth::ResourceDescriptor d{base::Bytes(16, 5), 1, 2, 1, 5000, 12};
  const base::Bytes rid(16, 0x61);
  ASSERT_FALSE(s.peer->Send(
      *ctx, *fc::MarshalRequest(fc::Request{1, rid, fc::DeviceHealthRead,
                                            *protocol::devicehealth::MarshalResourceDescriptor(d),
                                            60000, 1, 65536})));
  ASSERT_TRUE(Eventually([&] { return session.PendingRequests().size() == 1; }));
  auto gid = session.ApproveRequest(rid);
  ASSERT_TRUE(gid.ok()) << gid.error().text();
  ASSERT_TRUE(s.peer->Receive(*ctx).ok());  // the grant
  namespace ps = protocol::peerstream;
  const base::Bytes sid(16, 0x71);
  ASSERT_FALSE(
      s.peer->Send(*ctx, *ps::Marshal(ps::Control{101, 1, *gid, sid, fc::DeviceHealthRead, 0})));
  auto accept = s.peer->Receive(*ctx);
  ASSERT_TRUE(accept.ok());
  EXPECT_EQ(ps::Unmarshal(*accept)->Kind, 102u);
  auto channel = s.peers.initiator->OpenStreamChannel(*ctx, sid);
  ASSERT_TRUE(channel.ok()) << channel.error().text();
  // The frame must find a channel that is already attached on the session's side, so the test
  // waits for the stream to become collectible before sending.
  ASSERT_TRUE(Eventually([&] { return session.CollectibleHealthStreams().size() == 1; }));
  ASSERT_FALSE((*channel)->SendFrameGuardedAdmitted(
      *ctx, base::Bytes(80, 1), [] { return base::Error(); },
      [](const SendOperation& send) { return send(); }, [] { return base::Error(); }));
  ASSERT_TRUE(session.Done().WaitFor(5s));
  // Health flows one way, from the approving side to the requester, so a frame from the requester
  // is a breach and ends the whole session. A message stream, in contrast, takes frames from both
  // sides.
  EXPECT_TRUE(base::Is(session.Err(), ErrState)) << session.Err().text();
}

// A peer link whose control sends can be held: the next send after Hold()
// reports itself and then waits until Release(), like a peer whose buffer
// does not drain.
class HeldControl final : public ControlLink {
 public:
  explicit HeldControl(std::shared_ptr<ControlLink> inner) : inner_(std::move(inner)) {}
  base::Queue<base::Bytes>& IncomingFrames() override { return inner_->IncomingFrames(); }
  base::Error SendFrame(const base::Context& ctx, base::ByteView frame) override {
    // Reads and clears the flag in one step, so exactly one send is held and later ones pass
    // straight through. If the session did not keep its records in order itself, a later record
    // would overtake the held one.
    if (hold_.exchange(false)) {
      entered_.Set();
      // Waits for the cancellation of the send as well as for the release, so a session that ends
      // meanwhile is not stuck here. In either case the frame is then handed on, and the inner
      // link decides what becomes of it.
      base::WaitAny({&release_, &ctx.Done()});
    }
    return inner_->SendFrame(ctx, frame);
  }
  base::Error Close() override {
    // Frees a held send before closing, so that teardown does not wait for a test that stopped
    // early.
    release_.Set();
    return inner_->Close();
  }
  void Hold() { hold_ = true; }
  const base::Event& Entered() const { return entered_; }
  void Release() { release_.Set(); }

 private:
  std::shared_ptr<ControlLink> inner_;
  // Atomic because the test thread sets it while a session thread reads and clears it.
  std::atomic<bool> hold_{false};
  base::Event entered_;
  // Neither event is ever reset, so one object serves a single hold. After a release, a second
  // hold would report itself and return at once.
  base::Event release_;
};

// Passes every call on to the in-memory peer, except that the control link is wrapped on its way
// out so that its sends can be held. The session cannot tell the difference and runs its normal
// code.
class HeldPeer final : public PeerLink {
 public:
  explicit HeldPeer(std::shared_ptr<MemoryPeer> inner) : inner_(std::move(inner)) {}
  bool Direct() const override { return inner_->Direct(); }
  bool DatagramChannelsEnabled() const override { return inner_->DatagramChannelsEnabled(); }
  base::Result<std::shared_ptr<ControlLink>> OpenV2Control(const base::Context& ctx) override {
    return Wrap(inner_->OpenV2Control(ctx));
  }
  base::Result<std::shared_ptr<ControlLink>> WaitV2Control(const base::Context& ctx) override {
    return Wrap(inner_->WaitV2Control(ctx));
  }
  base::Result<std::shared_ptr<StreamLink>> OpenStreamChannel(const base::Context& ctx,
                                                              base::ByteView id) override {
    return inner_->OpenStreamChannel(ctx, id);
  }
  const base::Waitable& IncomingStreamsReady() override { return inner_->IncomingStreamsReady(); }
  base::Result<std::shared_ptr<StreamLink>> TryAcceptStream() override {
    return inner_->TryAcceptStream();
  }
  base::Error LimitStreamReceive(base::ByteView id, int64_t maximum, int64_t queued) override {
    return inner_->LimitStreamReceive(id, maximum, queued);
  }
  void ForgetStreamFrameLimit(base::ByteView id) override { inner_->ForgetStreamFrameLimit(id); }
  base::Result<std::shared_ptr<DatagramLink>> OpenDatagramChannel(const base::Context& ctx,
                                                                  base::ByteView id) override {
    return inner_->OpenDatagramChannel(ctx, id);
  }
  const base::Waitable& IncomingDatagramsReady() override {
    return inner_->IncomingDatagramsReady();
  }
  base::Result<std::shared_ptr<DatagramLink>> TryAcceptDatagram() override {
    return inner_->TryAcceptDatagram();
  }
  // Empty until a control link has been opened or accepted, so use it only after the session has
  // opened.
  std::shared_ptr<HeldControl> control() const { return control_; }

 private:
  base::Result<std::shared_ptr<ControlLink>> Wrap(base::Result<std::shared_ptr<ControlLink>> c) {
    if (!c.ok()) return c.error();
    control_ = std::make_shared<HeldControl>(*c);
    // The member keeps the concrete type, through which the test reaches the hold functions, while
    // the session receives the same object as a plain control link.
    return std::shared_ptr<ControlLink>(control_);
  }
  std::shared_ptr<MemoryPeer> inner_;
  std::shared_ptr<HeldControl> control_;
};

TEST(ScriptedSession, SlowAnswerDoesNotHoldTheTablesAndRecordsKeepTheirOrder) {
  Watchdog dog(20s);
  auto peers = testsupport::NewPeerPair({});
  auto keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  auto peer = ScriptedPeer::New(*ctx, peers.initiator, keying, 1);
  ASSERT_TRUE(peer.ok());
  auto held = std::make_shared<HeldPeer>(peers.joiner);
  auto opening = std::async(std::launch::async, [&] {
    return OpenWithOptions(base::Background(), held, keying.joiner, "joiner", FastOptions());
  });
  ASSERT_TRUE((*peer)->Receive(*ctx).ok());
  ASSERT_FALSE((*peer)->Send(*ctx, Advert({fc::Message})));
  auto opened = opening.get();
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Session& session = **opened;
  const base::Bytes rid(16, 0x31);
  ASSERT_FALSE((*peer)->Send(*ctx, RequestRecord(rid)));
  ASSERT_TRUE(Eventually([&] { return session.PendingRequests().size() == 1; }));
  auto gid = session.ApproveRequest(rid);
  ASSERT_TRUE(gid.ok()) << gid.error().text();
  // The grant has to be off the channel before the hold is set, since the hold catches whatever
  // record is sent next. That must be the answer to the announcement below.
  ASSERT_TRUE((*peer)->Receive(*ctx).ok());  // the grant

  // The session's answer to this open (102) is held in the send.
  held->control()->Hold();
  namespace ps = protocol::peerstream;
  const base::Bytes sid(16, 0x32);
  ASSERT_FALSE((*peer)->Send(*ctx, *ps::Marshal(ps::Control{101, 1, *gid, sid, fc::Message, 0})));
  ASSERT_TRUE(held->control()->Entered().WaitFor(5s));

  // Table operations go on while the answer waits.
  auto snapshot = std::async(std::launch::async, [&] { return session.Authority(); });
  // Reading the tables on another thread with a limited wait turns a blocked lock into a failed
  // check. If the session sent its answer while holding the table lock, this snapshot could not
  // finish.
  ASSERT_EQ(snapshot.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(snapshot.get().Issued.size(), 1u);
  EXPECT_TRUE(base::Is(session.Deny(base::Bytes(16, 0x33)), ErrState));
  // A revocation decided now leaves after the answer decided before it.
  auto revoke = std::async(std::launch::async, [&] { return session.Revoke(*gid); });
  // The grant disappears from the table while the answer is still held, so the revocation is known
  // to be decided before the release. Its record has to wait its turn, which is why the call runs
  // on its own thread.
  ASSERT_TRUE(Eventually([&] { return session.Authority().Issued.empty(); }));
  held->control()->Release();
  EXPECT_FALSE(revoke.get());
  auto first = (*peer)->Receive(*ctx);
  ASSERT_TRUE(first.ok());
  // The accept comes out first although the revoke could have passed the one-time hold. The order
  // therefore comes from the session's own queueing. Reversed, the peer would receive an accept
  // for a stream whose grant it had just seen revoked.
  EXPECT_EQ(ps::Unmarshal(*first)->Kind, 102u);
  auto second = (*peer)->Receive(*ctx);
  ASSERT_TRUE(second.ok());
  auto revoked = fc::UnmarshalRevoke(*second);
  ASSERT_TRUE(revoked.ok());
  EXPECT_EQ(revoked->GrantID, *gid);
  EXPECT_FALSE(session.Err());
}

}  // namespace
}  // namespace kestry::peersession
