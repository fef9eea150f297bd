// Receive bounds of the session's stream channels: the bound each stream
// builder records before its channel opens, what a frame beyond it does to
// the stream (and only the stream), and what a bound that cannot be recorded
// does to the stream's opening.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/logtail/logtail.h"
#include "internal/peersession/session.h"
#include "internal/peersession/session_testing.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/peerstream/peerstream.h"
#include "internal/protocol/playback/playback.h"
#include "internal/testsupport/peer_pair.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::peersession {
namespace {

using testsupport::Eventually;
using testsupport::Watchdog;

namespace fc = protocol::featurecap;
namespace db = protocol::diagnosticbundle;
namespace ps = protocol::peerstream;
namespace pb = protocol::playback;
using namespace std::chrono_literals;
using base::Bytes;

Options FastOptions() { return testing::FastOptions(300ms); }

// A log file holding one safe line, removed at the end of the test.
class TempLog : public testing::TempLog {
 public:
  TempLog() {
    Append(
        R"({"schema":"kestry.diagnostic.safe-event/v1","severity":"WARN","component":"SESSION","event":"STARTED"})"
        "\n");
  }
};

using testing::WithLog;
using Pair = testing::ConsumerPair;

Pair OpenPair(Options consumer, Options producer, testsupport::PeerPairOptions popts = {}) {
  return testing::OpenConsumerPair(std::move(consumer), std::move(producer), popts);
}

bool HasRequest(Session& s, const Bytes& id) {
  for (const auto& r : s.PendingRequests()) {
    if (r.RequestID == id) return true;
  }
  return false;
}

bool HasGrant(Session& s, const Bytes& id) {
  for (const auto& g : s.ReceivedGrants()) {
    if (g.GrantID == id) return true;
  }
  return false;
}

bool Listed(Session& s, const Bytes& stream) {
  const auto ids = s.Authority().Streams;
  return std::find(ids.begin(), ids.end(), base::HexEncode(stream)) != ids.end();
}

// `from` requests through `request`, `to` approves; the grant id.
Bytes Approve(Session& from, Session& to, const base::Result<Bytes>& request) {
  EXPECT_TRUE(request.ok()) << request.error().text();
  if (!request.ok()) return {};
  EXPECT_TRUE(Eventually([&] { return HasRequest(to, *request); }));
  auto grant = to.ApproveRequest(*request);
  EXPECT_TRUE(grant.ok()) << grant.error().text();
  if (!grant.ok()) return {};
  EXPECT_TRUE(Eventually([&] { return HasGrant(from, *grant); }));
  return *grant;
}

base::Result<Bytes> RequestDiagnostic(Session& s, fc::Feature f) {
  switch (f) {
    case fc::DeviceHealthRead:
      return s.RequestHealth();
    case fc::NetworkDiagnosticsRead:
      return s.RequestNetwork();
    case fc::ServiceStatusRead:
      return s.RequestService();
    default:
      return s.RequestLog(65536);
  }
}

base::Result<Bytes> OpenDiagnostic(Session& s, fc::Feature f, const Bytes& grant) {
  switch (f) {
    case fc::DeviceHealthRead:
      return s.OpenHealthStream(grant);
    case fc::NetworkDiagnosticsRead:
      return s.OpenNetworkStream(grant);
    case fc::ServiceStatusRead:
      return s.OpenServiceStream(grant);
    default:
      return s.OpenLogStream(grant);
  }
}

// The channel end of `stream` at one side of the pair.
std::shared_ptr<testsupport::MemoryStream> EndOf(testsupport::MemoryPeer& peer,
                                                 const Bytes& stream) {
  for (auto& s : peer.Streams()) {
    if (s->StreamID() == stream) return s;
  }
  return nullptr;
}

// Both sessions still carry a message stream end to end.
void ExpectMessagesStillFlow(Pair& p) {
  Bytes grant = Approve(*p.consumer, *p.producer, p.consumer->RequestMessage(16384));
  ASSERT_EQ(grant.size(), 16u);
  auto stream = p.consumer->OpenMessageStream(grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_TRUE(Eventually([&] { return Listed(*p.producer, *stream); }));
  ASSERT_FALSE(p.consumer->SendMessage(*stream, "still here"));
  auto got =
      p.producer->Messages().PopUntil(*base::Background(), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Text, "still here");
}

// ---- A scripted initiator for playback, which only the peer opens ----

struct Scripted {
  testsupport::PeerPair peers;
  testsupport::KeyingPair keying;
  std::unique_ptr<testsupport::ScriptedPeer> peer;
  std::unique_ptr<Session> session;  // the joiner
};

void StartScripted(Scripted& s, testsupport::PeerPairOptions popts = {}) {
  s.peers = testsupport::NewPeerPair(popts);
  s.keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  auto made = testsupport::ScriptedPeer::New(*ctx, s.peers.initiator, s.keying, 1);
  ASSERT_TRUE(made.ok());
  s.peer = std::move(*made);
  auto opening = std::async(std::launch::async, [&s] {
    return OpenWithOptions(base::Background(), s.peers.joiner, s.keying.joiner, "joiner",
                           FastOptions());
  });
  ASSERT_TRUE(s.peer->Receive(*ctx).ok());  // the session's advertisement
  ASSERT_FALSE(s.peer->Send(*ctx, *fc::MarshalAdvertisement(1, {fc::Message, fc::CollabPlayback})));
  auto opened = opening.get();
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  s.session = std::move(*opened);
}

// The scripted peer asks for playback control (it controls, direction 1)
// and the session approves; the grant id.
Bytes PeerGetsPlayback(Scripted& s) {
  auto ctx = base::Background();
  const Bytes rid = *base::crypto::RandomBytes(16);
  const pb::ResourceDescriptor d{*base::crypto::RandomBytes(16), 1, Bytes(32, 0x4d), 60000, 1, 32};
  EXPECT_FALSE(s.peer->Send(
      *ctx, *fc::MarshalRequest(fc::Request{1, rid, fc::CollabPlayback,
                                            *pb::MarshalResourceDescriptor(d), 60000, 1, 65536})));
  EXPECT_TRUE(Eventually([&] { return HasRequest(*s.session, rid); }));
  auto gid = s.session->ApproveRequest(rid);
  EXPECT_TRUE(gid.ok()) << gid.error().text();
  if (!gid.ok()) return {};
  auto grant_rec = s.peer->Receive(*ctx);
  EXPECT_TRUE(grant_rec.ok());
  return *gid;
}

// The scripted peer announces `stream` under `grant`; the session's answer.
base::Result<ps::Control> PeerAnnounces(Scripted& s, const Bytes& grant, const Bytes& stream) {
  auto ctx = base::Background();
  KESTRY_RETURN_IF_ERROR(
      s.peer->Send(*ctx, *ps::Marshal(ps::Control{101, 1, grant, stream, fc::CollabPlayback, 0})));
  KESTRY_ASSIGN_OR_RETURN(Bytes answer, s.peer->Receive(*ctx));
  return ps::Unmarshal(answer);
}

// ---- Frames beyond a stream's bound ----

// Each row opens one stream, then the peer's side delivers a frame beyond
// the receiving end's bound. The channel closes itself; both sessions close
// that stream and carry on.
TEST(StreamBounds, FrameBeyondTheBoundClosesOnlyThatStream) {
  struct Case {
    const char* name;
    fc::Feature feature;
    bool at_producer;  // the frame reaches the producing end
    size_t frame;
  };
  const std::vector<Case> cases = {
      {"health, at the consumer", fc::DeviceHealthRead, false, 1025},
      {"health, at the producer", fc::DeviceHealthRead, true, 1025},
      {"health, empty frame", fc::DeviceHealthRead, false, 0},
      {"network, at the consumer", fc::NetworkDiagnosticsRead, false, 1025},
      {"service, at the consumer", fc::ServiceStatusRead, false, 1025},
      {"log tail, at the consumer", fc::LogTail, false, 1025},
      {"log tail, at the producer", fc::LogTail, true, 1025},
      {"bundle, at the consumer", fc::DiagnosticBundle, false, 4609},
      {"bundle, at the producer", fc::DiagnosticBundle, true, 4609},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(30s);
    TempLog log;
    Pair p = OpenPair(FastOptions(), WithLog(FastOptions(), log));
    ASSERT_TRUE(p.consumer && p.producer);
    Bytes stream;
    if (c.feature == fc::DiagnosticBundle) {
      auto d = p.producer->PrepareBundle(db::SectionMaskService);
      ASSERT_TRUE(d.ok()) << d.error().text();
      Bytes grant = Approve(*p.producer, *p.consumer, p.producer->RequestBundle());
      ASSERT_EQ(grant.size(), 16u);
      auto opened = p.producer->OpenBundleStream(grant);
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      stream = *opened;
    } else {
      Bytes grant = Approve(*p.consumer, *p.producer, RequestDiagnostic(*p.consumer, c.feature));
      ASSERT_EQ(grant.size(), 16u);
      auto opened = OpenDiagnostic(*p.consumer, c.feature, grant);
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      stream = *opened;
    }
    ASSERT_TRUE(
        Eventually([&] { return Listed(*p.consumer, stream) && Listed(*p.producer, stream); }));
    // Both ends recorded their bound, and opening the channel used it.
    EXPECT_EQ(p.peers.initiator->PendingStreamFrameBounds(), 0u);
    EXPECT_EQ(p.peers.joiner->PendingStreamFrameBounds(), 0u);

    auto end = EndOf(c.at_producer ? *p.peers.joiner : *p.peers.initiator, stream);
    ASSERT_TRUE(end);
    end->Inject(Bytes(c.frame, 0x42));
    EXPECT_EQ(end->CloseReason().text(), "STREAM_FRAME_INVALID");
    EXPECT_TRUE(
        Eventually([&] { return !Listed(*p.consumer, stream) && !Listed(*p.producer, stream); }));
    EXPECT_FALSE(p.consumer->Err()) << p.consumer->Err().text();
    EXPECT_FALSE(p.producer->Err()) << p.producer->Err().text();
    ExpectMessagesStillFlow(p);
    EXPECT_FALSE(p.consumer->Err());
    EXPECT_FALSE(p.producer->Err());
  }
}

// A frame one byte longer than the bound, sent the ordinary way by a peer
// whose own end is not bounded: it is handed over and the bounded end
// closes the channel. At exactly the bound the frame is only checked by the
// session; a garbled one ends the session, as before.
TEST(StreamBounds, PlaybackFramesAboveTheBoundCloseTheStreamAndTheSessionGoesOn) {
  struct Case {
    const char* name;
    size_t frame;
    bool inject;  // past the sender's checks instead of an ordinary send
  };
  const std::vector<Case> cases = {
      {"1025 bytes sent", 1025, false},
      {"1025 bytes injected", 1025, true},
      {"empty frame injected", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(30s);
    Scripted s;
    StartScripted(s);
    ASSERT_TRUE(s.session);
    Bytes grant = PeerGetsPlayback(s);
    ASSERT_EQ(grant.size(), 16u);
    const Bytes stream = *base::crypto::RandomBytes(16);
    auto answer = PeerAnnounces(s, grant, stream);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    ASSERT_EQ(answer->Kind, 102u);
    auto remote = s.peers.initiator->OpenStreamChannel(*base::Background(), stream);
    ASSERT_TRUE(remote.ok());
    ASSERT_TRUE(Eventually([&] { return Listed(*s.session, stream); }));
    auto local = EndOf(*s.peers.joiner, stream);
    ASSERT_TRUE(local);
    if (c.inject) {
      local->Inject(Bytes(c.frame, 0x42));
    } else {
      ASSERT_FALSE((*remote)->SendFrameGuardedAdmitted(
          *base::Background(), Bytes(c.frame, 0x42), [] { return base::Error(); },
          [](const SendOperation& send) { return send(); }, [] { return base::Error(); }));
    }
    EXPECT_EQ(local->CloseReason().text(), "STREAM_FRAME_INVALID");
    EXPECT_TRUE(Eventually([&] { return !Listed(*s.session, stream); }));
    EXPECT_TRUE((*remote)->IncomingFrames().IsClosed());
    EXPECT_FALSE(s.session->Err()) << s.session->Err().text();
    // The session goes on: a second stream under the same grant is taken.
    const Bytes second = *base::crypto::RandomBytes(16);
    auto again = PeerAnnounces(s, grant, second);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->Kind, 102u);
    EXPECT_FALSE(s.session->Err());
  }
}

// ---- Bounds that cannot be recorded ----

// The opening side cannot bound the stream: the opening is refused before
// anything is announced, the grant's stream goes back to its ledger, and
// the session goes on; once a bound can be recorded again, the same
// one-stream grant opens.
TEST(StreamBounds, OpeningWhoseBoundFailsIsRefusedAndGivesTheLedgerStreamBack) {
  const std::vector<fc::Feature> features = {fc::DeviceHealthRead, fc::NetworkDiagnosticsRead,
                                             fc::ServiceStatusRead, fc::LogTail,
                                             fc::DiagnosticBundle};
  for (fc::Feature feature : features) {
    SCOPED_TRACE(feature);
    Watchdog dog(30s);
    TempLog log;
    Pair p = OpenPair(FastOptions(), WithLog(FastOptions(), log));
    ASSERT_TRUE(p.consumer && p.producer);
    const bool bundle = feature == fc::DiagnosticBundle;
    Session& opener = bundle ? *p.producer : *p.consumer;
    testsupport::MemoryPeer& opener_peer = bundle ? *p.peers.joiner : *p.peers.initiator;
    Bytes grant;
    if (bundle) {
      ASSERT_TRUE(p.producer->PrepareBundle(db::SectionMaskService).ok());
      grant = Approve(*p.producer, *p.consumer, p.producer->RequestBundle());
    } else {
      grant = Approve(*p.consumer, *p.producer, RequestDiagnostic(*p.consumer, feature));
    }
    ASSERT_EQ(grant.size(), 16u);
    auto open = [&] {
      return bundle ? opener.OpenBundleStream(grant) : OpenDiagnostic(opener, feature, grant);
    };
    // Every place for a bound is taken at the opening end.
    std::vector<Bytes> taken;
    for (uint8_t i = 1; i <= 8; ++i) {
      taken.push_back(Bytes(16, i));
      ASSERT_FALSE(opener_peer.LimitStreamReceive(taken.back(), 64, 1));
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = open();
      EXPECT_EQ(refused.error().text(), "STREAM_FRAME_BOUND_LIMIT");
    }
    EXPECT_TRUE(opener.Authority().Streams.empty());
    EXPECT_TRUE(p.peers.initiator->Streams().empty());
    EXPECT_FALSE(p.consumer->Err());
    EXPECT_FALSE(p.producer->Err());
    opener_peer.ForgetStreamFrameLimit(taken.back());
    auto opened = open();
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_TRUE(
        Eventually([&] { return Listed(*p.consumer, *opened) && Listed(*p.producer, *opened); }));
    for (const Bytes& id : taken) opener_peer.ForgetStreamFrameLimit(id);
    EXPECT_EQ(opener_peer.PendingStreamFrameBounds(), 0u);
    EXPECT_FALSE(p.consumer->Err());
    EXPECT_FALSE(p.producer->Err());
  }
}

// The accepting side cannot bound a stream the peer announces: the grant is
// its own, so this is a local condition; the stream is refused with reason 1
// and the session goes on. A Peer whose stream channels hold fewer than 8
// unread frames refuses a playback stream's bound this way.
TEST(StreamBounds, AnnouncedStreamWhoseBoundFailsIsRefused) {
  struct Case {
    const char* name;
    size_t max_incoming_frames;
    bool taken;  // the id is bounded already at the accepting end
  };
  const std::vector<Case> cases = {
      {"bound recorded already", 128, true},
      {"queue of 4 frames", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(30s);
    testsupport::PeerPairOptions popts;
    popts.max_incoming_frames = c.max_incoming_frames;
    Scripted s;
    StartScripted(s, popts);
    ASSERT_TRUE(s.session);
    Bytes grant = PeerGetsPlayback(s);
    ASSERT_EQ(grant.size(), 16u);
    const Bytes stream = *base::crypto::RandomBytes(16);
    if (c.taken) {
      ASSERT_FALSE(s.peers.joiner->LimitStreamReceive(stream, 100, 2));
    }
    auto ctx = base::Background();
    ASSERT_FALSE(s.peer->Send(
        *ctx, *ps::Marshal(ps::Control{101, 1, grant, stream, fc::CollabPlayback, 0})));
    auto reply = s.peer->Receive(*ctx);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    auto r = ps::Unmarshal(*reply);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Kind, 103u);
    EXPECT_EQ(r->StreamID, stream);
    EXPECT_EQ(r->ReasonCode, 1u);
    EXPECT_TRUE(s.session->Authority().Streams.empty());
    EXPECT_FALSE(s.session->Done().IsSet());
    EXPECT_FALSE(s.session->Err());
  }
}

}  // namespace
}  // namespace kestry::peersession
