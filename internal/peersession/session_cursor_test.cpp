// Shared-cursor lanes: two sessions over the in-memory pair, and one
// session against a scripted peer that writes the lane-control records
// itself.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/peersession/session.h"
#include "internal/peersession/session_testing.h"
#include "internal/protocol/peerdatagram/peerdatagram.h"
#include "internal/protocol/peerstream/peerstream.h"
#include "internal/protocol/sharedcursor/sharedcursor.h"
#include "internal/testsupport/peer_pair.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::peersession {
namespace {

using testsupport::Eventually;
using testsupport::SteppedClock;
using testsupport::Watchdog;

namespace fc = protocol::featurecap;
namespace pd = protocol::peerdatagram;
namespace ps = protocol::peerstream;
namespace sc = protocol::sharedcursor;
using namespace std::chrono_literals;
using testsupport::KeyingPair;
using testsupport::MemoryLane;
using testsupport::PeerPair;
using testsupport::ScriptedPeer;

Options CursorOptions(const SteppedClock* clock = nullptr) {
  Options o = testing::FastOptions();
  if (clock) o.timings.CursorClock = clock->Func();
  return o;
}

// ---- Two sessions over the in-memory pair ----

using Pair = testing::SessionPair;

Pair OpenPair(Options a, Options b, testsupport::PeerPairOptions popts = {}) {
  return testing::OpenSessionPair(std::move(a), std::move(b), popts);
}

// The initiator requests a cursor grant, the joiner approves it. Returns the
// grant id.
base::Bytes CursorGrant(Pair& p, uint32_t max_bytes = 65536) {
  auto req = p.initiator->RequestCursor(max_bytes);
  EXPECT_TRUE(req.ok()) << req.error().text();
  if (!req.ok()) return {};
  EXPECT_TRUE(Eventually([&] { return p.joiner->PendingRequests().size() == 1; }));
  auto pending = p.joiner->PendingRequests();
  EXPECT_EQ(pending.at(0).Feature, fc::CollabSharedCursor);
  auto d = sc::UnmarshalSurfaceDescriptor(pending.at(0).ResourceDescriptor);
  EXPECT_TRUE(d.ok());
  if (d.ok()) {
    EXPECT_EQ(d->SurfaceGeneration, 1u);
  }
  auto grant = p.joiner->ApproveRequest(*req);
  EXPECT_TRUE(grant.ok()) << grant.error().text();
  if (!grant.ok()) return {};
  EXPECT_TRUE(Eventually([&] { return p.initiator->ReceivedGrants().size() == 1; }));
  return *grant;
}

// Opens a lane under `grant` from the initiator and waits until the joiner
// has attached the lane's channel too.
base::Bytes OpenLane(Pair& p, const base::Bytes& grant) {
  auto lane = p.initiator->OpenCursorLane(grant);
  EXPECT_TRUE(lane.ok()) << lane.error().text();
  if (!lane.ok()) return {};
  EXPECT_EQ(lane->size(), 16u);
  EXPECT_TRUE(Eventually([&] { return p.joiner->Authority().Streams.size() == 1; }));
  return *lane;
}

CursorEvent PopCursor(Session& s) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 3s);
  auto e = s.Cursors().Pop(*ctx);
  cancel();
  EXPECT_TRUE(e.ok()) << e.error().text();
  return e.ok() ? std::move(*e) : CursorEvent{};
}

TEST(CursorLane, SamplesCrossBothWaysAndOnlyTheNewestWaits) {
  Watchdog dog(30s);
  Pair p = OpenPair(CursorOptions(), CursorOptions());
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes grant = CursorGrant(p);
  ASSERT_EQ(grant.size(), 16u);
  base::Bytes lane = OpenLane(p, grant);
  ASSERT_EQ(lane.size(), 16u);
  std::shared_ptr<MemoryLane> at_joiner = p.peers.joiner->Lane(lane);
  std::shared_ptr<MemoryLane> at_initiator = p.peers.initiator->Lane(lane);
  ASSERT_TRUE(at_joiner && at_initiator);

  auto sent = p.initiator->SendCursor(lane, 10, 20, sc::Visible);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_TRUE(*sent);
  CursorEvent e = PopCursor(*p.joiner);
  EXPECT_EQ(e.LaneID, lane);
  EXPECT_EQ(e.Sample.Sequence, 1u);
  EXPECT_EQ(e.Sample.X, 10u);
  EXPECT_EQ(e.Sample.Y, 20u);
  EXPECT_EQ(e.Sample.Visibility, sc::Visible);
  EXPECT_EQ(e.Sample.SurfaceGeneration, 1u);
  EXPECT_EQ(e.Sample.SurfaceID.size(), 16u);

  // The other way, with the joiner's own sequence.
  auto back = p.joiner->SendCursor(lane, 65535, 0, sc::Hidden);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(*back);
  CursorEvent b = PopCursor(*p.initiator);
  EXPECT_EQ(b.Sample.Sequence, 1u);
  EXPECT_EQ(b.Sample.X, 65535u);
  EXPECT_EQ(b.Sample.Visibility, sc::Hidden);
  EXPECT_EQ(b.Sample.SurfaceID, e.Sample.SurfaceID);

  // Two samples processed before anyone reads: only the second waits. A
  // reader that started its n-th read has finished with its (n-1)-th frame.
  ASSERT_TRUE(at_joiner->WaitReads(2, 3s));
  ASSERT_TRUE(*p.initiator->SendCursor(lane, 1, 1, sc::Visible));
  ASSERT_TRUE(at_joiner->WaitReads(3, 3s));
  const base::Bytes second = at_initiator->LastSent();
  ASSERT_TRUE(*p.initiator->SendCursor(lane, 2, 2, sc::Visible));
  ASSERT_TRUE(at_joiner->WaitReads(4, 3s));
  EXPECT_EQ(p.joiner->Cursors().Size(), 1u);
  CursorEvent newest = PopCursor(*p.joiner);
  EXPECT_EQ(newest.Sample.Sequence, 3u);
  EXPECT_EQ(newest.Sample.X, 2u);
  EXPECT_FALSE(p.joiner->Cursors().TryPop());

  // A replayed older datagram is stale: nothing published, nothing wrong.
  at_joiner->Inject(second);
  ASSERT_TRUE(at_joiner->WaitReads(5, 3s));
  EXPECT_FALSE(p.joiner->Cursors().TryPop());
  EXPECT_FALSE(p.joiner->Err());
  EXPECT_FALSE(p.initiator->Err());

  // A session without the lane refuses a sample for it; so does a bad id.
  EXPECT_TRUE(base::Is(p.initiator->SendCursor(base::Bytes(16, 9), 1, 1, 1).error(), ErrState));
  EXPECT_TRUE(base::Is(p.initiator->SendCursor(base::Bytes(15, 9), 1, 1, 1).error(), ErrState));

  // Closing one side closes the lane's channel; the peer's lane goes too.
  EXPECT_FALSE(p.initiator->Close());
  EXPECT_TRUE(at_joiner->Done().WaitFor(3s));
  EXPECT_TRUE(p.joiner->Done().WaitFor(3s));
  EXPECT_TRUE(p.joiner->Cursors().IsClosed());
}

TEST(CursorLane, OneLanePerGrantIsRefusedAtTheLedgerBeforeAnyRecord) {
  Watchdog dog(30s);
  Pair p = OpenPair(CursorOptions(), CursorOptions());
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes grant = CursorGrant(p);
  base::Bytes lane = OpenLane(p, grant);
  ASSERT_EQ(lane.size(), 16u);
  auto second = p.initiator->OpenCursorLane(grant);
  EXPECT_TRUE(base::Is(second.error(), featureledger::ErrAuthority)) << second.error().text();
  // Had the open gone out, the joiner's ledger would have refused it and
  // ended its session; a sample still crosses instead.
  ASSERT_TRUE(*p.initiator->SendCursor(lane, 3, 4, sc::Visible));
  EXPECT_EQ(PopCursor(*p.joiner).Sample.X, 3u);
  EXPECT_FALSE(p.joiner->Err());
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_EQ(p.peers.initiator->Lanes().size(), 1u);
  // Message or other feature openings refuse the cursor grant.
  EXPECT_TRUE(base::Is(p.initiator->OpenMessageStream(grant).error(), ErrState));
  EXPECT_TRUE(base::Is(p.initiator->OpenCursorLane(base::Bytes(16, 1)).error(), ErrState));
  EXPECT_TRUE(base::Is(p.initiator->OpenCursorLane(base::Bytes(3, 1)).error(), ErrState));
}

TEST(CursorLane, RateLimitCountsDroppedSamplesAndRefusesBadSamplesFirst) {
  Watchdog dog(30s);
  SteppedClock clock;
  Pair p = OpenPair(CursorOptions(&clock), CursorOptions(&clock));
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes lane = OpenLane(p, CursorGrant(p));
  ASSERT_EQ(lane.size(), 16u);
  std::shared_ptr<MemoryLane> out = p.peers.initiator->Lane(lane);
  ASSERT_TRUE(out);

  // Refused by the encoder before a byte is reserved, a token taken or a
  // sequence spent.
  struct Bad {
    uint32_t x, y, visibility;
    std::string want;
  };
  for (const Bad& c : std::vector<Bad>{{65536, 0, 1, "SHARED_CURSOR_COORDINATE_INVALID"},
                                       {0, 70000, 0, "SHARED_CURSOR_COORDINATE_INVALID"},
                                       {0, 0, 2, "SHARED_CURSOR_VISIBILITY_INVALID"}}) {
    EXPECT_EQ(p.initiator->SendCursor(lane, c.x, c.y, c.visibility).error().text(), c.want);
  }

  // 120 at once take the whole burst, ten of them dropped for back-pressure.
  out->SetSendBufferLimit(0);
  for (int i = 0; i < 10; ++i) {
    auto r = p.initiator->SendCursor(lane, 1, 1, sc::Visible);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(*r);
  }
  out->SetSendBufferLimit(kDatagramSendBufferBytes);
  for (int i = 0; i < 110; ++i) {
    auto r = p.initiator->SendCursor(lane, uint32_t(i), 1, sc::Visible);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
    EXPECT_TRUE(*r);
  }
  EXPECT_EQ(out->SentFrames(), 110u);
  auto refused = p.initiator->SendCursor(lane, 5, 5, sc::Visible);
  EXPECT_TRUE(base::Is(refused.error(), ErrCursorEventRateExceeded)) << refused.error().text();
  // 1/120 s later one more passes, under the next sequence: the refused
  // sample spent none.
  clock.Advance(8334us);
  auto again = p.initiator->SendCursor(lane, 777, 1, sc::Visible);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(*again);
  EXPECT_TRUE(Eventually([&] {
    auto e = p.joiner->Cursors().TryPop();
    return e && e->Sample.X == 777;
  }));
  // Invalid samples spent no sequence: 10 dropped + 110 sent + this one.
  EXPECT_FALSE(p.joiner->Err());
  EXPECT_FALSE(p.initiator->Err());
}

TEST(CursorLane, FullSendBufferDropsTheSampleAndTheNextOneArrives) {
  Watchdog dog(30s);
  Pair p = OpenPair(CursorOptions(), CursorOptions());
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes lane = OpenLane(p, CursorGrant(p));
  std::shared_ptr<MemoryLane> out = p.peers.initiator->Lane(lane);
  ASSERT_TRUE(out);
  ASSERT_TRUE(*p.initiator->SendCursor(lane, 1, 1, sc::Visible));
  EXPECT_EQ(PopCursor(*p.joiner).Sample.Sequence, 1u);
  out->SetSendBufferLimit(0);
  auto dropped = p.initiator->SendCursor(lane, 2, 2, sc::Visible);
  ASSERT_TRUE(dropped.ok()) << dropped.error().text();
  EXPECT_FALSE(*dropped);
  out->SetSendBufferLimit(kDatagramSendBufferBytes);
  ASSERT_TRUE(*p.initiator->SendCursor(lane, 3, 3, sc::Visible));
  CursorEvent e = PopCursor(*p.joiner);
  EXPECT_EQ(e.Sample.Sequence, 3u);
  EXPECT_EQ(e.Sample.X, 3u);
  EXPECT_EQ(out->SentFrames(), 2u);
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
}

TEST(CursorLane, ReceiveAboveTheLaneRateEndsTheReceivingSession) {
  struct Case {
    const char* name;
    uint64_t unread_frames, unread_bytes;
  };
  for (const Case& c : std::vector<Case>{{"121 frames", 120, 0}, {"65537 bytes", 0, 65536}}) {
    SCOPED_TRACE(c.name);
    Watchdog dog(30s);
    Pair p = OpenPair(CursorOptions(), CursorOptions());
    ASSERT_TRUE(p.initiator && p.joiner);
    base::Bytes lane = OpenLane(p, CursorGrant(p));
    std::shared_ptr<MemoryLane> in = p.peers.joiner->Lane(lane);
    ASSERT_TRUE(in);
    // One byte read, with the counters of frames the channel replaced.
    in->Inject(base::Bytes(1, 0), c.unread_frames, c.unread_bytes);
    ASSERT_TRUE(p.joiner->Done().WaitFor(3s));
    EXPECT_TRUE(base::Is(p.joiner->Err(), ErrCursorReceiveRateExceeded)) << p.joiner->Err().text();
  }
}

TEST(CursorLane, IdleLaneIsClosedByTheSweep) {
  Watchdog dog(30s);
  SteppedClock clock;
  Pair p = OpenPair(CursorOptions(&clock), CursorOptions(&clock));
  ASSERT_TRUE(p.initiator && p.joiner);
  base::Bytes lane = OpenLane(p, CursorGrant(p));
  std::shared_ptr<MemoryLane> at_initiator = p.peers.initiator->Lane(lane);
  ASSERT_TRUE(at_initiator);
  ASSERT_TRUE(*p.initiator->SendCursor(lane, 1, 1, sc::Visible));
  PopCursor(*p.joiner);
  clock.Advance(14s);
  // Still within 15 s of the last sample (14 s ago on the initiator, the
  // joiner accepted it then too).
  ASSERT_TRUE(*p.initiator->SendCursor(lane, 2, 2, sc::Visible));
  PopCursor(*p.joiner);
  clock.Advance(15s);
  ASSERT_TRUE(at_initiator->Done().WaitFor(3s));
  EXPECT_TRUE(Eventually([&] { return p.initiator->Authority().Streams.empty(); }));
  EXPECT_TRUE(base::Is(p.initiator->SendCursor(lane, 3, 3, sc::Visible).error(), ErrState));
  EXPECT_TRUE(Eventually([&] { return p.joiner->Authority().Streams.empty(); }));
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
  // The grant carries a new lane afterwards.
  base::Bytes grant = p.initiator->ReceivedGrants().at(0).GrantID;
  auto next = p.initiator->OpenCursorLane(grant);
  EXPECT_TRUE(next.ok()) << next.error().text();
}

TEST(CursorLane, RequestWithoutDatagramChannelsIsRefused) {
  Watchdog dog(20s);
  testsupport::PeerPairOptions popts;
  popts.datagram_channels = false;
  Pair p = OpenPair(CursorOptions(), CursorOptions(), popts);
  ASSERT_TRUE(p.initiator && p.joiner);
  EXPECT_TRUE(base::Is(p.initiator->RequestCursor(1024).error(), ErrState));
  EXPECT_TRUE(p.joiner->PendingRequests().empty());
  EXPECT_FALSE(p.initiator->Err());
}

// ---- Against a scripted peer ----

constexpr uint32_t kSessionDirection = 2;  // the session is the joiner

struct Scripted {
  PeerPair peers;
  KeyingPair keying;
  std::unique_ptr<ScriptedPeer> peer;  // plays the initiator
  std::future<base::Result<std::unique_ptr<Session>>> opening;
  std::unique_ptr<Session> session;
};

// Starts a joiner session against a scripted initiator, reads its
// advertisement and, if `advertise`, answers with every feature.
void StartScripted(Scripted& s, Options o, testsupport::PeerPairOptions popts = {},
                   bool advertise = true) {
  s.peers = testsupport::NewPeerPair(popts);
  s.keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  auto made = ScriptedPeer::New(*ctx, s.peers.initiator, s.keying, 1);
  ASSERT_TRUE(made.ok());
  s.peer = std::move(*made);
  s.opening = std::async(std::launch::async, [peer = s.peers.joiner, claim = s.keying.joiner, o] {
    return OpenWithOptions(base::Background(), peer, claim, "joiner", o);
  });
  ASSERT_TRUE(s.peer->Receive(*ctx).ok());
  if (!advertise) return;
  ASSERT_FALSE(s.peer->Send(*ctx, *fc::MarshalAdvertisement(1, AdvertisedFeatures(true))));
  auto opened = s.opening.get();
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  s.session = std::move(*opened);
}

base::Bytes Descriptor() {
  return *sc::MarshalSurfaceDescriptor(sc::SurfaceDescriptor{base::Bytes(16, 0x5c), 1});
}

base::Bytes Lane(pd::Control c) {
  auto r = pd::Marshal(c);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : base::Bytes();
}

base::Bytes Open(const base::Bytes& grant, const base::Bytes& lane) {
  return Lane(pd::Control{pd::OpenKind, 1, grant, lane, fc::CollabSharedCursor, 0});
}

pd::Control NextLaneRecord(ScriptedPeer& peer) {
  auto ctx = base::Background();
  auto rec = peer.Receive(*ctx);
  EXPECT_TRUE(rec.ok());
  if (!rec.ok()) return {};
  auto c = pd::Unmarshal(*rec);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? *c : pd::Control{};
}

// The scripted side requests `feature` and the session approves it; the
// scripted side reads the grant. Returns the grant id.
base::Bytes ScriptedGrant(Scripted& s, fc::Feature feature, base::Bytes descriptor,
                          uint8_t request_byte) {
  auto ctx = base::Background();
  const base::Bytes request_id(16, request_byte);
  EXPECT_FALSE(s.peer->Send(
      *ctx, *fc::MarshalRequest(fc::Request{1, request_id, feature, descriptor, 60000, 1, 4096})));
  EXPECT_TRUE(Eventually([&] {
    for (auto& r : s.session->PendingRequests()) {
      if (r.RequestID == request_id) return true;
    }
    return false;
  }));
  auto grant = s.session->ApproveRequest(request_id);
  EXPECT_TRUE(grant.ok()) << grant.error().text();
  auto rec = s.peer->Receive(*ctx);
  EXPECT_TRUE(rec.ok() && fc::UnmarshalGrant(*rec).ok());
  return grant.ok() ? *grant : base::Bytes();
}

TEST(ScriptedCursor, RequestWithoutDatagramChannelsSendsNothing) {
  Watchdog dog(20s);
  Scripted s;
  testsupport::PeerPairOptions popts;
  popts.datagram_channels = false;
  StartScripted(s, CursorOptions(), popts);
  ASSERT_TRUE(s.session);
  EXPECT_TRUE(base::Is(s.session->RequestCursor(1024).error(), ErrState));
  // The next record the peer sees is the message request that follows.
  ASSERT_TRUE(s.session->RequestMessage(1024).ok());
  auto ctx = base::Background();
  auto rec = s.peer->Receive(*ctx);
  ASSERT_TRUE(rec.ok());
  auto r = fc::UnmarshalRequest(*rec);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Feature, fc::Message);
  EXPECT_FALSE(s.session->Err());
}

TEST(ScriptedCursor, OpensAreAcceptedOrRejectedAndTheSessionGoesOn) {
  Watchdog dog(30s);
  Scripted s;
  StartScripted(s, CursorOptions());
  ASSERT_TRUE(s.session);
  auto ctx = base::Background();
  const base::Bytes grant = ScriptedGrant(s, fc::CollabSharedCursor, Descriptor(), 0x20);
  ASSERT_EQ(grant.size(), 16u);

  // Accepted with the open's grant and lane ids.
  const base::Bytes first(16, 0xa1);
  ASSERT_FALSE(s.peer->Send(*ctx, Open(grant, first)));
  pd::Control accepted = NextLaneRecord(*s.peer);
  EXPECT_EQ(accepted, (pd::Control{pd::AcceptedKind, 1, grant, first, 0, 0}));
  // The peer closes it, twice: the second is about a lane already closed
  // and remembered, and is ignored, as is a rejection of it.
  ASSERT_FALSE(s.peer->Send(*ctx, Lane(pd::Control{pd::ClosedKind, 1, {}, first, 0, 0})));
  ASSERT_FALSE(s.peer->Send(*ctx, Lane(pd::Control{pd::ClosedKind, 1, {}, first, 0, 0})));
  ASSERT_FALSE(s.peer->Send(*ctx, Lane(pd::Control{pd::RejectedKind, 1, {}, first, 0, 1})));
  // The same id again: rejected with reason 2.
  ASSERT_FALSE(s.peer->Send(*ctx, Open(grant, first)));
  EXPECT_EQ(NextLaneRecord(*s.peer), (pd::Control{pd::RejectedKind, 1, {}, first, 0, 2}));

  // Fill the table to 8 entries: 7 message streams and a new lane.
  const base::Bytes second(16, 0xa2);
  ASSERT_FALSE(s.peer->Send(*ctx, Open(grant, second)));
  EXPECT_EQ(NextLaneRecord(*s.peer).Kind, pd::AcceptedKind);
  for (uint8_t i = 0; i < 7; ++i) {
    const base::Bytes g = ScriptedGrant(s, fc::Message, {}, uint8_t(0x30 + i));
    ASSERT_EQ(g.size(), 16u);
    const base::Bytes sid(16, uint8_t(0xb0 + i));
    ASSERT_FALSE(s.peer->Send(*ctx, *ps::Marshal(ps::Control{101, 1, g, sid, fc::Message, 0})));
    auto rec = s.peer->Receive(*ctx);
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(ps::Unmarshal(*rec)->Kind, 102u);
  }
  const base::Bytes third(16, 0xa3);
  ASSERT_FALSE(s.peer->Send(*ctx, Open(grant, third)));
  EXPECT_EQ(NextLaneRecord(*s.peer), (pd::Control{pd::RejectedKind, 1, {}, third, 0, 1}));
  EXPECT_FALSE(s.session->Err());

  // A stream-control record naming a lane is a protocol fault.
  ASSERT_FALSE(s.peer->Send(*ctx, *ps::Marshal(ps::Control{104, 1, {}, second, 0, 0})));
  ASSERT_TRUE(s.session->Done().WaitFor(3s));
  EXPECT_TRUE(base::Is(s.session->Err(), ErrState)) << s.session->Err().text();
}

TEST(ScriptedCursor, SecondOpenUnderAOneLaneGrantEndsTheAcceptingSession) {
  Watchdog dog(20s);
  Scripted s;
  StartScripted(s, CursorOptions());
  ASSERT_TRUE(s.session);
  auto ctx = base::Background();
  const base::Bytes grant = ScriptedGrant(s, fc::CollabSharedCursor, Descriptor(), 0x21);
  ASSERT_FALSE(s.peer->Send(*ctx, Open(grant, base::Bytes(16, 0xc1))));
  EXPECT_EQ(NextLaneRecord(*s.peer).Kind, pd::AcceptedKind);
  ASSERT_FALSE(s.peer->Send(*ctx, Open(grant, base::Bytes(16, 0xc2))));
  ASSERT_TRUE(s.session->Done().WaitFor(3s));
  EXPECT_TRUE(base::Is(s.session->Err(), featureledger::ErrAuthority)) << s.session->Err().text();
}

TEST(ScriptedCursor, AcceptedLaneWithoutAChannelIsSweptAfterTheIdleTime) {
  Watchdog dog(20s);
  SteppedClock clock;
  Options o = CursorOptions(&clock);
  // No tick during the test: only the sweep that runs before every
  // capacity check can free the grant's lane.
  o.timings.Tick = 3600s;
  Scripted s;
  StartScripted(s, o);
  ASSERT_TRUE(s.session);
  auto ctx = base::Background();
  const base::Bytes grant = ScriptedGrant(s, fc::CollabSharedCursor, Descriptor(), 0x22);
  ASSERT_FALSE(s.peer->Send(*ctx, Open(grant, base::Bytes(16, 0xd1))));
  EXPECT_EQ(NextLaneRecord(*s.peer).Kind, pd::AcceptedKind);
  // The channel never comes. 15 s later the lane is gone, so the grant's
  // one lane is free again.
  clock.Advance(15s);
  ASSERT_FALSE(s.peer->Send(*ctx, Open(grant, base::Bytes(16, 0xd2))));
  EXPECT_EQ(NextLaneRecord(*s.peer).Kind, pd::AcceptedKind);
  // A channel for the swept lane arriving late is closed, not a fault.
  auto late = s.peer->peer()->OpenDatagramChannel(*ctx, base::Bytes(16, 0xd1));
  ASSERT_TRUE(late.ok()) << late.error().text();
  EXPECT_TRUE(s.peers.initiator->Lane(base::Bytes(16, 0xd1))->Done().WaitFor(3s));
  // The live lane's channel is taken.
  auto live = s.peer->peer()->OpenDatagramChannel(*ctx, base::Bytes(16, 0xd2));
  ASSERT_TRUE(live.ok());
  EXPECT_TRUE(Eventually([&] { return s.session->Authority().Streams.size() == 1; }));
  EXPECT_FALSE(s.session->Err());
  // A channel for a lane that never was ends the session.
  auto stray = s.peer->peer()->OpenDatagramChannel(*ctx, base::Bytes(16, 0xd3));
  ASSERT_TRUE(stray.ok());
  ASSERT_TRUE(s.session->Done().WaitFor(3s));
  EXPECT_TRUE(base::Is(s.session->Err(), ErrState)) << s.session->Err().text();
}

TEST(ScriptedCursor, RejectedOpenReturnsStateAndSilentAcceptorEndsTheOpener) {
  Watchdog dog(20s);
  Options o = CursorOptions();
  o.timings.LaneOpenWait = 100ms;
  Scripted s;
  StartScripted(s, o);
  ASSERT_TRUE(s.session);
  auto ctx = base::Background();
  auto req = s.session->RequestCursor(4096);
  ASSERT_TRUE(req.ok()) << req.error().text();
  auto rec = s.peer->Receive(*ctx);
  ASSERT_TRUE(rec.ok());
  auto r = fc::UnmarshalRequest(*rec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Feature, fc::CollabSharedCursor);
  EXPECT_EQ(r->MaxBytes, 4096u);
  const base::Bytes grant(16, 0x77);
  ASSERT_FALSE(
      s.peer->Send(*ctx, *fc::MarshalGrant(fc::Grant{1, *req, grant, r->Feature,
                                                     r->ResourceDescriptor, 60000, 1, 4096})));
  ASSERT_TRUE(Eventually([&] { return s.session->ReceivedGrants().size() == 1; }));

  // Rejected (table full): ErrState, the session goes on.
  auto first = std::async(std::launch::async, [&] { return s.session->OpenCursorLane(grant); });
  pd::Control open = NextLaneRecord(*s.peer);
  EXPECT_EQ(open.Kind, pd::OpenKind);
  EXPECT_EQ(open.GrantID, grant);
  EXPECT_EQ(open.Feature, fc::CollabSharedCursor);
  ASSERT_FALSE(s.peer->Send(*ctx, Lane(pd::Control{pd::RejectedKind, 1, {}, open.LaneID, 0, 1})));
  EXPECT_TRUE(base::Is(first.get().error(), ErrState));
  EXPECT_FALSE(s.session->Err());
  // An accept for the rejected lane, arriving late, is ignored.
  ASSERT_FALSE(
      s.peer->Send(*ctx, Lane(pd::Control{pd::AcceptedKind, 1, grant, open.LaneID, 0, 0})));

  // No answer at all: the opener's session ends after the wait.
  auto second = s.session->OpenCursorLane(grant);
  EXPECT_TRUE(base::Is(second.error(), base::ErrDeadlineExceeded)) << second.error().text();
  ASSERT_TRUE(s.session->Done().WaitFor(3s));
  EXPECT_TRUE(base::Is(s.session->Err(), base::ErrDeadlineExceeded)) << s.session->Err().text();
}

// Each row ends the session with ErrState.
TEST(ScriptedCursor, LaneRecordsAgainstTheProtocolEndTheSession) {
  struct Case {
    const char* name;
    bool datagrams;
    bool advertise;
    // Built from the cursor grant the session issued (empty before the
    // advertisement).
    std::function<base::Bytes(const base::Bytes& grant)> record;
  };
  const base::Bytes lane(16, 0xe1);
  const std::vector<Case> cases = {
      {"before the advertisements", true, false,
       [&](const base::Bytes&) { return Open(base::Bytes(16, 1), lane); }},
      {"unknown grant", true, true,
       [&](const base::Bytes&) { return Open(base::Bytes(16, 1), lane); }},
      {"wrong generation", true, true,
       [&](const base::Bytes& g) {
         return Lane(pd::Control{pd::OpenKind, 2, g, lane, fc::CollabSharedCursor, 0});
       }},
      {"accept for no lane", true, true,
       [&](const base::Bytes& g) {
         return Lane(pd::Control{pd::AcceptedKind, 1, g, lane, 0, 0});
       }},
      {"close for an id never seen", true, true,
       [&](const base::Bytes&) {
         return Lane(pd::Control{pd::ClosedKind, 1, {}, lane, 0, 0});
       }},
      {"rejection for an id never seen", true, true,
       [&](const base::Bytes&) {
         return Lane(pd::Control{pd::RejectedKind, 1, {}, lane, 0, 1});
       }},
      {"undecodable", true, true,
       [&](const base::Bytes&) {
         base::Bytes r = Open(base::Bytes(16, 1), lane);
         r.push_back(0);  // trailing byte
         return r;
       }},
      {"without datagram channels", false, true,
       [&](const base::Bytes&) {
         return Lane(pd::Control{pd::ClosedKind, 1, {}, lane, 0, 0});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(20s);
    Scripted s;
    testsupport::PeerPairOptions popts;
    popts.datagram_channels = c.datagrams;
    StartScripted(s, CursorOptions(), popts, c.advertise);
    auto ctx = base::Background();
    if (!c.advertise) {
      ASSERT_FALSE(s.peer->Send(*ctx, c.record({})));
      auto opened = s.opening.get();
      EXPECT_TRUE(base::Is(opened.error(), ErrState)) << opened.error().text();
      continue;
    }
    ASSERT_TRUE(s.session);
    base::Bytes grant;
    if (c.datagrams) grant = ScriptedGrant(s, fc::CollabSharedCursor, Descriptor(), 0x40);
    ASSERT_FALSE(s.peer->Send(*ctx, c.record(grant)));
    ASSERT_TRUE(s.session->Done().WaitFor(3s));
    EXPECT_TRUE(base::Is(s.session->Err(), ErrState)) << s.session->Err().text();
  }
}

}  // namespace
}  // namespace kestry::peersession
