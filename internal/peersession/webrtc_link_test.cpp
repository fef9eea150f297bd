// Two sessions over two real Peers on 127.0.0.1, their signals sealed
// through two codecs of one secret.
#include "internal/peersession/webrtc_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/payload/payload.h"
#include "internal/signaling/signaling.h"
#include "internal/testsupport/watchdog.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::peersession {
namespace {

using testsupport::Eventually;

using namespace std::chrono_literals;
using namespace kestry::webrtcpeer;

// Nothing leaves loopback: set before the stack reads its environment.
const bool kLoopbackOnly = [] {
  // The last argument makes setenv replace an inherited value, so the shell that starts the tests
  // cannot change their network setup.
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

constexpr auto kWait = 20s;

// One direction of the signal path: the sender's sink seals into an
// envelope, a pump opens it with the receiver's codec and hands it to the
// receiving peer, in order.
struct Path {
  // Both codecs are borrowed from RealPair. They belong to opposite ends: `seal` is the sender's,
  // `open` the receiver's.
  signaling::Codec* seal = nullptr;
  signaling::Codec* open = nullptr;
  base::Queue<std::string> wire{4096};
  // Must be set before Run, because the pump reads it without a lock. Signals sent earlier are not
  // lost; they wait in `wire`.
  std::shared_ptr<Peer> to;
  std::thread pump;
  std::atomic<int> delivered{0};
  std::atomic<int> candidates{0};

  // The returned function keeps `this`, so the Path must stay at its address while a peer can
  // still signal. TryPush does not wait, and its result goes back to the peer as the result of the
  // send.
  SendSignal Sink() {
    return [this](const base::Context&, const signaling::Signal& s) -> base::Error {
      KESTRY_ASSIGN_OR_RETURN(auto env, seal->Seal(s));
      if (s.Type == signaling::SignalCandidate) candidates++;
      return wire.TryPush(signaling::MarshalEnvelope(env));
    };
  }
  void Run() {
    pump = std::thread([this] {
      auto ctx = base::Background();
      for (;;) {
        auto text = wire.Pop(*ctx);
        // The normal way out: Stop closes the queue and Pop then fails.
        if (!text.ok()) return;
        auto env = signaling::UnmarshalEnvelope(*text);
        // An ASSERT inside the lambda returns from the lambda, so a bad envelope fails the test
        // and ends this pump. The EXPECT further down lets the pump go on after a refused signal.
        ASSERT_TRUE(env.ok()) << env.error().text();
        auto sig = open->Open(*env);
        ASSERT_TRUE(sig.ok()) << sig.error().text();
        base::Error err = to->HandleSignal(*ctx, *sig);
        EXPECT_FALSE(err) << sig->Type << ": " << err.text();
        delivered++;
      }
    });
  }
  // Closes before joining, since the pump may be blocked in Pop and would otherwise never finish.
  // The joinable check covers a path that was never run or is already stopped.
  void Stop() {
    wire.Close();
    if (pump.joinable()) pump.join();
  }
};

struct RealPair {
  explicit RealPair(bool trickle_off, std::function<void(webrtcpeer::Options&)> tune = nullptr) {
    secret = *base::crypto::RandomBytes(32);
    icodec = std::move(*signaling::NewCodec(secret, "initiator"));
    jcodec = std::move(*signaling::NewCodec(secret, "joiner"));
    // The paths are wired crosswise. A signal from the initiator is sealed with icodec, queued in
    // to_joiner, opened with jcodec and handed to the joiner; to_initiator mirrors this.
    to_joiner.seal = icodec.get();
    to_joiner.open = jcodec.get();
    to_initiator.seal = jcodec.get();
    to_initiator.open = icodec.get();
    webrtcpeer::Options o;
    o.ICEServers = std::vector<std::string>{};
    o.DisableTrickleICE = trickle_off;
    // Runs after the defaults, so a test can override them; both peers then get the same options.
    if (tune) tune(o);
    auto i = New("initiator", to_joiner.Sink(), o);
    auto j = New("joiner", to_initiator.Sink(), o);
    EXPECT_TRUE(i.ok() && j.ok());
    initiator = *i;
    joiner = *j;
    // Each peer needs its sink at construction, before the other peer exists. The targets are
    // therefore filled in afterwards, and only then do the pumps start.
    to_joiner.to = joiner;
    to_initiator.to = initiator;
    to_joiner.Run();
    to_initiator.Run();
  }
  // The pumps stop first, so no signal is handed to a peer that is being closed.
  ~RealPair() {
    to_joiner.Stop();
    to_initiator.Stop();
    initiator->Close().IgnoreError();
    joiner->Close().IgnoreError();
  }
  void Connect() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    // Only the initiator is started; the joiner acts on the signals its path delivers. A
    // base::Error tests true when it holds a failure, hence ASSERT_FALSE for success here and
    // below.
    ASSERT_FALSE(initiator->Start(*ctx));
    for (auto* p : {initiator.get(), joiner.get()}) {
      auto [s, err] = p->WaitDirect(*ctx, 0);
      ASSERT_FALSE(err) << p->Role() << ": " << err.text();
    }
    cancel();
  }
  base::Bytes secret;
  // Declared ahead of the paths and so destroyed after them, as the paths hold raw pointers to
  // these codecs.
  std::unique_ptr<signaling::Codec> icodec, jcodec;
  Path to_joiner, to_initiator;
  std::shared_ptr<Peer> initiator, joiner;
};

// The joiner requests and the initiator grants, yet the one stream that results carries messages
// both ways.
TEST(WebRTCSession, MessagesBetweenTwoRealPeers) {
  RealPair pair(true, [](webrtcpeer::Options& o) {
    o.StreamChannels = StreamChannelOptions{8, 0, 16384, 0, 0};
    o.PeerSessionV2 = true;
    o.DatagramChannels = true;
  });
  pair.Connect();
  auto ctx = base::Background();
  auto [open_ctx, cancel] = base::WithTimeout(ctx, kWait);
  base::Result<std::unique_ptr<payload::Channel>> ic = base::Error();
  // The two ends open side by side in case either waits for the other. The join comes before `ic`
  // is read and before the shared context is cancelled.
  std::thread t([&] {
    ic = payload::OpenPeerSessionV2(*open_ctx, pair.initiator, pair.secret, "initiator");
  });
  auto jc = payload::OpenPeerSessionV2(*open_ctx, pair.joiner, pair.secret, "joiner");
  t.join();
  cancel();
  ASSERT_TRUE(ic.ok()) << ic.error().text();
  ASSERT_TRUE(jc.ok()) << jc.error().text();

  // Each session waits for the other's advertisement while opening, so opening them one after the
  // other on this thread would stall.
  auto joiner = std::async(std::launch::async, [&] {
    return OpenWithOptions(ctx, pair.joiner, jc->get(), "joiner", Options{});
  });
  auto a = OpenWithOptions(ctx, pair.initiator, ic->get(), "initiator", Options{});
  auto b = joiner.get();
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  Session& init = **a;
  Session& join = **b;

  auto req = join.RequestMessage(16384);
  ASSERT_TRUE(req.ok()) << req.error().text();
  // The request crosses the control channel, so its arrival is polled for and not expected at
  // once.
  ASSERT_TRUE(Eventually([&] { return init.PendingRequests().size() == 1; }));
  auto grant = init.ApproveRequest(*req);
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  // The grant id is already known here from the initiator's return value, but the joiner can use
  // it only after the grant has reached its own session.
  ASSERT_TRUE(Eventually([&] { return join.ReceivedGrants().size() == 1; }));
  auto stream = join.OpenMessageStream(*grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_FALSE(join.SendMessage(*stream, "over the wire"));
  auto got = init.Messages().Pop(*ctx);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Text, "over the wire");
  // The reply uses the id the joiner got, so the test first waits until the initiator lists a
  // stream of its own.
  ASSERT_TRUE(Eventually([&] { return init.Authority().Streams.size() == 1; }));
  ASSERT_FALSE(init.SendMessage(*stream, "and back"));
  auto back = join.Messages().Pop(*ctx);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Text, "and back");
  EXPECT_FALSE(init.Err());
  EXPECT_FALSE(join.Err());

  EXPECT_FALSE(join.Close());
  // Closing one end must also finish the other: the initiator sees its control channel go and
  // reports that as its error.
  ASSERT_TRUE(init.Done().WaitFor(kWait));
  EXPECT_EQ(init.Err().text(), "V2_CONTROL_CLOSED");
  (*ic)->Close().IgnoreError();
  (*jc)->Close().IgnoreError();
}

// A cursor lane on a real unordered datagram channel: the opener's sample
// reaches the acceptor's queue and the acceptor's comes back. Datagrams
// are never retransmitted, so each side sends until one arrives.
TEST(WebRTCSession, CursorLaneCarriesSamplesBetweenTwoRealPeers) {
  RealPair pair(true, [](webrtcpeer::Options& o) {
    o.StreamChannels = StreamChannelOptions{8, 0, 16384, 0, 0};
    o.PeerSessionV2 = true;
    o.DatagramChannels = true;
  });
  pair.Connect();
  // Without datagram channels no lane could ever be accepted, so this fails here and not in a
  // later wait that says less.
  ASSERT_TRUE(pair.initiator->DatagramChannelsEnabled());
  auto ctx = base::Background();
  auto [open_ctx, cancel] = base::WithTimeout(ctx, kWait);
  base::Result<std::unique_ptr<payload::Channel>> ic = base::Error();
  std::thread t([&] {
    ic = payload::OpenPeerSessionV2(*open_ctx, pair.initiator, pair.secret, "initiator");
  });
  auto jc = payload::OpenPeerSessionV2(*open_ctx, pair.joiner, pair.secret, "joiner");
  t.join();
  cancel();
  ASSERT_TRUE(ic.ok()) << ic.error().text();
  ASSERT_TRUE(jc.ok()) << jc.error().text();

  auto joiner = std::async(std::launch::async, [&] {
    return OpenWithOptions(ctx, pair.joiner, jc->get(), "joiner", Options{});
  });
  auto a = OpenWithOptions(ctx, pair.initiator, ic->get(), "initiator", Options{});
  auto b = joiner.get();
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  Session& init = **a;
  Session& join = **b;

  // The roles are the reverse of the message test: the initiator asks and the joiner approves.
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
    // Fifty tries of up to 200 ms each give one direction about 10 s of waiting before it counts
    // as failed.
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto sent = from.SendCursor(*lane, x, 7, 1);
      EXPECT_TRUE(sent.ok()) << sent.error().text();
      // Only a lost datagram is worth another try; a refused send ends the attempt at once.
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
  // A lower bound, not an exact value: if the first samples were lost, the one that arrives is a
  // later send.
  EXPECT_GE(there->Sample.Sequence, 1u);
  // A different X from the first direction, so an echo of the opener's own sample could not pass
  // for the reply.
  auto back = deliver(join, init, 200);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sample.X, 200u);
  EXPECT_EQ(back->Sample.SurfaceID, there->Sample.SurfaceID);
  EXPECT_FALSE(init.Err());
  EXPECT_FALSE(join.Err());

  EXPECT_FALSE(join.Close());
  ASSERT_TRUE(init.Done().WaitFor(kWait));
  (*ic)->Close().IgnoreError();
  (*jc)->Close().IgnoreError();
}

}  // namespace
}  // namespace kestry::peersession
