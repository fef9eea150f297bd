// Two sessions over two real Peers on 127.0.0.1, their signals sealed
// through two codecs of one secret: messages both ways, a cursor lane,
// device health from request to the consumer's queue, and the shared
// document from request to the reader's replica.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/payload/payload.h"
#include "internal/peersession/webrtc_link.h"
#include "internal/protocol/devicehealth/devicehealth.h"
#include "internal/protocol/document/document.h"
#include "internal/signaling/signaling.h"
#include "internal/testsupport/watchdog.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::peersession {
namespace {

using testsupport::Eventually;

namespace fc = protocol::featurecap;
namespace dh = protocol::devicehealth;
namespace doc = protocol::document;
using namespace std::chrono_literals;
using namespace kestry::webrtcpeer;

// Nothing leaves loopback: set before the stack reads its environment.
const bool kLoopbackOnly = [] {
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

constexpr auto kWait = 20s;

// One direction of the signal path: the sender's sink seals into an
// envelope, a pump opens it with the receiver's codec and hands it to the
// receiving peer, in order.
struct Path {
  signaling::Codec* seal = nullptr;
  signaling::Codec* open = nullptr;
  base::Queue<std::string> wire{4096};
  std::shared_ptr<Peer> to;
  std::thread pump;

  SendSignal Sink() {
    return [this](const base::Context&, const signaling::Signal& s) -> base::Error {
      KESTRY_ASSIGN_OR_RETURN(auto env, seal->Seal(s));
      return wire.TryPush(signaling::MarshalEnvelope(env));
    };
  }
  void Run() {
    pump = std::thread([this] {
      auto ctx = base::Background();
      for (;;) {
        auto text = wire.Pop(*ctx);
        if (!text.ok()) return;
        auto env = signaling::UnmarshalEnvelope(*text);
        ASSERT_TRUE(env.ok()) << env.error().text();
        auto sig = open->Open(*env);
        ASSERT_TRUE(sig.ok()) << sig.error().text();
        base::Error err = to->HandleSignal(*ctx, *sig);
        EXPECT_FALSE(err) << sig->Type << ": " << err.text();
      }
    });
  }
  void Stop() {
    wire.Close();
    if (pump.joinable()) pump.join();
  }
};

// Two connected Peers with stream channels and Peer Session v2, their
// payload channels, and a session on each.
struct RealSessions {
  RealSessions() {
    secret = *base::crypto::RandomBytes(32);
    icodec = std::move(*signaling::NewCodec(secret, "initiator"));
    jcodec = std::move(*signaling::NewCodec(secret, "joiner"));
    to_joiner.seal = icodec.get();
    to_joiner.open = jcodec.get();
    to_initiator.seal = jcodec.get();
    to_initiator.open = icodec.get();
    webrtcpeer::Options o;
    o.ICEServers = std::vector<std::string>{};
    o.DisableTrickleICE = true;
    o.StreamChannels = StreamChannelOptions{8, 0, 16384, 0, 0};
    o.PeerSessionV2 = true;
    o.DatagramChannels = true;
    auto i = New("initiator", to_joiner.Sink(), o);
    auto j = New("joiner", to_initiator.Sink(), o);
    EXPECT_TRUE(i.ok() && j.ok());
    if (!i.ok() || !j.ok()) return;
    initiator_peer = *i;
    joiner_peer = *j;
    to_joiner.to = joiner_peer;
    to_initiator.to = initiator_peer;
    to_joiner.Run();
    to_initiator.Run();
  }
  ~RealSessions() {
    initiator.reset();
    joiner.reset();
    if (ichannel) ichannel->Close().IgnoreError();
    if (jchannel) jchannel->Close().IgnoreError();
    to_joiner.Stop();
    to_initiator.Stop();
    if (initiator_peer) initiator_peer->Close().IgnoreError();
    if (joiner_peer) joiner_peer->Close().IgnoreError();
  }

  // Connects the Peers, opens both payload channels and both sessions; true
  // when every step succeeded.
  bool Open() {
    if (!initiator_peer || !joiner_peer) return false;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    if (base::Error err = initiator_peer->Start(*ctx)) {
      ADD_FAILURE() << err.text();
      return false;
    }
    for (auto* p : {initiator_peer.get(), joiner_peer.get()}) {
      auto [s, err] = p->WaitDirect(*ctx, 0);
      if (err) {
        ADD_FAILURE() << p->Role() << ": " << err.text();
        return false;
      }
    }
    base::Result<std::unique_ptr<payload::Channel>> ic = base::Error();
    std::thread t(
        [&] { ic = payload::OpenPeerSessionV2(*ctx, initiator_peer, secret, "initiator"); });
    auto jc = payload::OpenPeerSessionV2(*ctx, joiner_peer, secret, "joiner");
    t.join();
    cancel();
    if (!ic.ok() || !jc.ok()) {
      ADD_FAILURE() << (ic.ok() ? jc.error().text() : ic.error().text());
      return false;
    }
    ichannel = std::move(*ic);
    jchannel = std::move(*jc);
    auto bg = base::Background();
    auto b = std::async(std::launch::async, [&] {
      return OpenWithOptions(bg, joiner_peer, jchannel.get(), "joiner", Options{});
    });
    auto a = OpenWithOptions(bg, initiator_peer, ichannel.get(), "initiator", Options{});
    auto bj = b.get();
    if (!a.ok() || !bj.ok()) {
      ADD_FAILURE() << (a.ok() ? bj.error().text() : a.error().text());
      return false;
    }
    initiator = std::move(*a);
    joiner = std::move(*bj);
    return true;
  }

  // `opener` closes its session; the other ends with the closed control.
  void CloseFrom(Session& opener, Session& other) {
    EXPECT_FALSE(opener.Close());
    ASSERT_TRUE(other.Done().WaitFor(kWait));
    EXPECT_EQ(other.Err().text(), "V2_CONTROL_CLOSED");
  }

  base::Bytes secret;
  std::unique_ptr<signaling::Codec> icodec, jcodec;
  Path to_joiner, to_initiator;
  std::shared_ptr<Peer> initiator_peer, joiner_peer;
  std::unique_ptr<payload::Channel> ichannel, jchannel;
  std::unique_ptr<Session> initiator, joiner;
};

// Pops one event, giving up after kWait.
template <typename Event>
base::Result<Event> PopWithin(base::Queue<Event>& queue) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto got = queue.Pop(*ctx);
  cancel();
  return got;
}

// `requester` has asked for `feature`; waits until `approver` holds exactly
// that one request, approves it and waits until `requester` holds the
// grant. Returns the granted request as the approver saw it, and the grant
// id in `*grant`.
fc::Request Approve(Session& requester, Session& approver, base::ByteView request_id,
                    fc::Feature feature, base::Bytes* grant) {
  EXPECT_TRUE(Eventually([&] { return approver.PendingRequests().size() == 1; }));
  auto pending = approver.PendingRequests();
  if (pending.size() != 1) return {};
  EXPECT_EQ(pending[0].Feature, feature);
  EXPECT_EQ(pending[0].RequestID, base::Bytes(request_id.begin(), request_id.end()));
  auto g = approver.ApproveRequest(request_id);
  EXPECT_TRUE(g.ok()) << g.error().text();
  if (!g.ok()) return {};
  *grant = *g;
  EXPECT_TRUE(Eventually([&] { return requester.ReceivedGrants().size() == 1; }));
  return pending[0];
}

TEST(WebRTCFeatureSession, HealthSnapshotReachesTheConsumer) {
  RealSessions rs;
  ASSERT_TRUE(rs.Open());
  Session& consumer = *rs.initiator;
  Session& producer = *rs.joiner;

  auto req = consumer.RequestHealth();
  ASSERT_TRUE(req.ok()) << req.error().text();
  base::Bytes grant;
  fc::Request seen = Approve(consumer, producer, *req, fc::DeviceHealthRead, &grant);
  ASSERT_EQ(grant.size(), 16u);
  auto d = dh::UnmarshalResourceDescriptor(seen.ResourceDescriptor);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->ProducerDirection, 2u);  // the joiner produces

  auto stream = consumer.OpenHealthStream(grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_EQ(stream->size(), 16u);
  // The producer can collect once its side of the stream has its channel.
  ASSERT_TRUE(Eventually([&] { return producer.CollectibleHealthStreams().size() == 1; }));
  EXPECT_EQ(producer.CollectibleHealthStreams(), std::vector<base::Bytes>{*stream});
  EXPECT_TRUE(consumer.CollectibleHealthStreams().empty());
  EXPECT_TRUE(base::Is(consumer.CollectHealth(*stream), ErrState));
  const std::vector<std::string> listed = {base::HexEncode(*stream)};
  EXPECT_EQ(consumer.Authority().Streams, listed);
  EXPECT_EQ(producer.Authority().Streams, listed);

  ASSERT_FALSE(producer.CollectHealth(*stream));
  auto got = PopWithin(consumer.Health());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->StreamID, *stream);
  EXPECT_EQ(got->State.HealthID, d->HealthID);
  EXPECT_EQ(got->State.HealthGeneration, 1u);
  EXPECT_EQ(got->State.Revision, 1u);
  EXPECT_EQ(got->State.FieldSet, dh::FieldSetV1);
  EXPECT_TRUE(got->State.Status == dh::StatusComplete ||
              got->State.Status == dh::StatusUnavailable);
  // The next collect is inside the descriptor's interval: refused before
  // anything is sealed, the session goes on.
  EXPECT_EQ(producer.CollectHealth(*stream).text(), "DEVICE_HEALTH_INTERVAL_NOT_ELAPSED");

  // The producer issued the grant; revoking it closes the stream on both
  // ends over the real channels and leaves both sessions running.
  ASSERT_FALSE(producer.Revoke(grant));
  ASSERT_TRUE(Eventually(
      [&] { return consumer.ReceivedGrants().empty() && consumer.Authority().Streams.empty(); }));
  EXPECT_TRUE(producer.CollectibleHealthStreams().empty());
  EXPECT_TRUE(base::Is(producer.CollectHealth(*stream), ErrState));
  EXPECT_TRUE(producer.Authority().Streams.empty());
  EXPECT_EQ(consumer.Health().Size(), 0u);
  EXPECT_FALSE(consumer.Err());
  EXPECT_FALSE(producer.Err());
  rs.CloseFrom(consumer, producer);
  EXPECT_TRUE(consumer.Health().IsClosed());
}

doc::Operation Insert(uint32_t base_version, uint32_t offset, std::string_view text) {
  doc::Operation op;
  op.Kind = doc::Insert;
  op.BaseVersion = base_version;
  op.NextVersion = base_version + 1;
  op.OffsetUTF8Bytes = offset;
  op.TextBytes = base::Bytes(text.begin(), text.end());
  return op;
}

std::string Text(const doc::StateSnapshot& s) {
  return std::string(s.TextBytes.begin(), s.TextBytes.end());
}

TEST(WebRTCFeatureSession, DocumentEditsReachTheReader) {
  RealSessions rs;
  ASSERT_TRUE(rs.Open());
  Session& writer = *rs.joiner;
  Session& reader = *rs.initiator;

  auto req = writer.RequestDocument();
  ASSERT_TRUE(req.ok()) << req.error().text();
  base::Bytes grant;
  fc::Request seen = Approve(writer, reader, *req, fc::CollabDocument, &grant);
  ASSERT_EQ(grant.size(), 16u);
  auto d = doc::UnmarshalResourceDescriptor(seen.ResourceDescriptor);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->WriterDirection, 2u);  // the requester writes

  auto stream = writer.OpenDocumentStream(grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  const std::vector<std::string> listed = {base::HexEncode(*stream)};
  ASSERT_TRUE(Eventually([&] { return reader.Authority().Streams == listed; }));
  // Only the writer sends.
  EXPECT_TRUE(base::Is(reader.SendDocument(*stream, Insert(0, 0, "no")), ErrState));

  // The caller's document id, generation and revision are replaced.
  doc::Operation first = Insert(0, 0, "hello");
  first.DocumentID = base::Bytes(16, 0xaa);
  first.DocumentGeneration = 9;
  first.Revision = 77;
  ASSERT_FALSE(writer.SendDocument(*stream, first));
  auto own = PopWithin(writer.Documents());
  ASSERT_TRUE(own.ok()) << own.error().text();
  auto got = PopWithin(reader.Documents());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->StreamID, *stream);
  EXPECT_EQ(Text(got->State), "hello");
  EXPECT_EQ(got->State.DocumentVersion, 1u);
  EXPECT_EQ(got->State.NextRevision, 2u);
  EXPECT_EQ(Text(own->State), "hello");
  EXPECT_EQ(own->State.NextRevision, got->State.NextRevision);

  doc::Operation cut;
  cut.Kind = doc::Delete;
  cut.BaseVersion = 1;
  cut.NextVersion = 2;
  cut.OffsetUTF8Bytes = 0;
  cut.DeleteByteLength = 1;
  ASSERT_FALSE(writer.SendDocument(*stream, cut));
  ASSERT_FALSE(writer.SendDocument(*stream, Insert(2, 4, " world")));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(PopWithin(writer.Documents()).ok());
  auto second = PopWithin(reader.Documents());
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(Text(second->State), "ello");
  auto third = PopWithin(reader.Documents());
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(Text(third->State), "ello world");
  EXPECT_EQ(third->State.DocumentVersion, 3u);
  EXPECT_EQ(third->State.NextRevision, 4u);

  EXPECT_FALSE(reader.Err());
  EXPECT_FALSE(writer.Err());
  rs.CloseFrom(writer, reader);
  EXPECT_TRUE(reader.Documents().IsClosed());
}

TEST(WebRTCSession, MessagesBetweenTwoRealPeers) {
  RealSessions rs;
  ASSERT_TRUE(rs.Open());
  auto ctx = base::Background();
  Session& init = *rs.initiator;
  Session& join = *rs.joiner;

  auto req = join.RequestMessage(16384);
  ASSERT_TRUE(req.ok()) << req.error().text();
  ASSERT_TRUE(Eventually([&] { return init.PendingRequests().size() == 1; }));
  auto grant = init.ApproveRequest(*req);
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  ASSERT_TRUE(Eventually([&] { return join.ReceivedGrants().size() == 1; }));
  auto stream = join.OpenMessageStream(*grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_FALSE(join.SendMessage(*stream, "over the wire"));
  auto got = init.Messages().Pop(*ctx);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Text, "over the wire");
  ASSERT_TRUE(Eventually([&] { return init.Authority().Streams.size() == 1; }));
  ASSERT_FALSE(init.SendMessage(*stream, "and back"));
  auto back = join.Messages().Pop(*ctx);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Text, "and back");
  EXPECT_FALSE(init.Err());
  EXPECT_FALSE(join.Err());

  rs.CloseFrom(join, init);
}

// A cursor lane on a real unordered datagram channel: the opener's sample
// reaches the acceptor's queue and the acceptor's comes back. Datagrams
// are never retransmitted, so each side sends until one arrives.
TEST(WebRTCSession, CursorLaneCarriesSamplesBetweenTwoRealPeers) {
  RealSessions rs;
  ASSERT_TRUE(rs.Open());
  ASSERT_TRUE(rs.initiator_peer->DatagramChannelsEnabled());
  auto ctx = base::Background();
  Session& init = *rs.initiator;
  Session& join = *rs.joiner;

  auto req = init.RequestCursor(65536);
  ASSERT_TRUE(req.ok()) << req.error().text();
  ASSERT_TRUE(Eventually([&] { return join.PendingRequests().size() == 1; }));
  auto grant = join.ApproveRequest(*req);
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  ASSERT_TRUE(Eventually([&] { return init.ReceivedGrants().size() == 1; }));
  auto lane = init.OpenCursorLane(*grant);
  ASSERT_TRUE(lane.ok()) << lane.error().text();
  // The acceptor lists the lane once the opener's channel is attached.
  ASSERT_TRUE(Eventually([&] { return join.Authority().Streams.size() == 1; }));

  auto deliver = [&](Session& from, Session& to, uint32_t x) -> std::optional<CursorEvent> {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto sent = from.SendCursor(*lane, x, 7, 1);
      EXPECT_TRUE(sent.ok()) << sent.error().text();
      if (!sent.ok()) return std::nullopt;
      auto [wait, stop] = base::WithTimeout(ctx, 200ms);
      auto got = to.Cursors().Pop(*wait);
      stop();
      if (got.ok()) return std::move(*got);
    }
    return std::nullopt;
  };
  auto there = deliver(init, join, 100);
  ASSERT_TRUE(there);
  EXPECT_EQ(there->LaneID, *lane);
  EXPECT_EQ(there->Sample.X, 100u);
  EXPECT_EQ(there->Sample.Y, 7u);
  EXPECT_GE(there->Sample.Sequence, 1u);
  auto back = deliver(join, init, 200);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sample.X, 200u);
  EXPECT_EQ(back->Sample.SurfaceID, there->Sample.SurfaceID);
  EXPECT_FALSE(init.Err());
  EXPECT_FALSE(join.Err());

  rs.CloseFrom(join, init);
}

}  // namespace
}  // namespace kestry::peersession
