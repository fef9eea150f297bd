// Two Peers on the real stack in one process over 127.0.0.1, with no ICE
// servers, their signals sealed through two codecs of one secret.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/payload/payload.h"
#include "internal/signaling/signaling.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::webrtcpeer {

// A peer that ignores its credit: grants itself what the remote never did.
struct StreamChannelTestAccess {
  static void GrantItself(StreamChannel& s, uint64_t bytes) {
    base::MutexLock lock(s.credit_mu_);
    s.send_credit_ += bytes;
    s.peer_window_ += bytes;
  }
};

namespace {

using namespace std::chrono_literals;

// Nothing leaves loopback: set before the stack reads its environment.
const bool kLoopbackOnly = [] {
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

constexpr auto kWait = 20s;

base::Bytes Pattern(size_t n, uint8_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
  return b;
}

base::Bytes Id(uint8_t seed) { return Pattern(16, seed); }

// One direction of the signal path: the sender's sink seals into an
// envelope, a pump opens it with the receiver's codec and hands it to the
// receiving peer, in order.
struct Path {
  signaling::Codec* seal = nullptr;
  signaling::Codec* open = nullptr;
  base::Queue<std::string> wire{4096};
  std::shared_ptr<Peer> to;
  std::thread pump;
  std::atomic<int> delivered{0};
  std::atomic<int> candidates{0};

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
        if (!text.ok()) return;
        auto env = signaling::UnmarshalEnvelope(*text);
        ASSERT_TRUE(env.ok()) << env.error().text();
        auto sig = open->Open(*env);
        ASSERT_TRUE(sig.ok()) << sig.error().text();
        base::Error err = to->HandleSignal(*ctx, *sig);
        EXPECT_FALSE(err) << sig->Type << ": " << err.text();
        delivered++;
      }
    });
  }
  void Stop() {
    wire.Close();
    if (pump.joinable()) pump.join();
  }
};

struct RealPair {
  // `tune_joiner`, when given, adjusts the joiner's options after `tune`.
  explicit RealPair(bool trickle_off, std::function<void(Options&)> tune = nullptr,
                    std::function<void(Options&)> tune_joiner = nullptr) {
    secret = *base::crypto::RandomBytes(32);
    icodec = std::move(*signaling::NewCodec(secret, "initiator"));
    jcodec = std::move(*signaling::NewCodec(secret, "joiner"));
    to_joiner.seal = icodec.get();
    to_joiner.open = jcodec.get();
    to_initiator.seal = jcodec.get();
    to_initiator.open = icodec.get();
    Options o;
    o.ICEServers = std::vector<std::string>{};
    o.DisableTrickleICE = trickle_off;
    if (tune) tune(o);
    Options jo = o;
    if (tune_joiner) tune_joiner(jo);
    auto i = New("initiator", to_joiner.Sink(), o);
    auto j = New("joiner", to_initiator.Sink(), jo);
    EXPECT_TRUE(i.ok() && j.ok());
    initiator = *i;
    joiner = *j;
    to_joiner.to = joiner;
    to_initiator.to = initiator;
    to_joiner.Run();
    to_initiator.Run();
  }
  ~RealPair() {
    to_joiner.Stop();
    to_initiator.Stop();
    initiator->Close().IgnoreError();
    joiner->Close().IgnoreError();
  }
  void Connect() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    ASSERT_FALSE(initiator->Start(*ctx));
    for (auto* p : {initiator.get(), joiner.get()}) {
      auto [s, err] = p->WaitDirect(*ctx, 0);
      ASSERT_FALSE(err) << p->Role() << ": " << err.text();
    }
    cancel();
  }
  base::Bytes secret;
  std::unique_ptr<signaling::Codec> icodec, jcodec;
  Path to_joiner, to_initiator;
  std::shared_ptr<Peer> initiator, joiner;
};

class EngineTrickle : public ::testing::TestWithParam<bool> {};

TEST_P(EngineTrickle, BothSidesReachDirectOnLoopback) {
  RealPair pair(GetParam());
  pair.Connect();
  for (auto* p : {pair.initiator.get(), pair.joiner.get()}) {
    State s = p->State();
    EXPECT_EQ(s.Kind, StateKind::kDirect) << p->Role();
    EXPECT_EQ(s.Generation, 0u);
    EXPECT_EQ(s.ConnectionPath, "loopback");
    if (GetParam()) {
      // Both descriptions carried their host candidates.
      EXPECT_EQ(s.LocalCandidateType, "host");
      EXPECT_EQ(s.RemoteCandidateType, "host");
    }
    auto sel = p->SelectedCandidatePair();
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(sel->ConnectionPath, "loopback");
  }
  if (GetParam()) {
    EXPECT_EQ(pair.to_joiner.candidates.load() + pair.to_initiator.candidates.load(), 0);
    EXPECT_EQ(pair.to_joiner.delivered.load(), 1);     // the offer
    EXPECT_EQ(pair.to_initiator.delivered.load(), 1);  // the answer
  } else {
    EXPECT_GT(pair.to_joiner.candidates.load(), 0);
  }
  // Control frames both ways, up to the largest.
  auto ctx = base::Background();
  ASSERT_FALSE(pair.initiator->SendFrame(*ctx, Pattern(16384, 1)));
  ASSERT_FALSE(pair.joiner->SendFrame(*ctx, Pattern(1, 2)));
  auto a = pair.joiner->IncomingFrames().Pop(*ctx);
  auto b = pair.initiator->IncomingFrames().Pop(*ctx);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, Pattern(16384, 1));
  EXPECT_EQ(*b, Pattern(1, 2));
}

INSTANTIATE_TEST_SUITE_P(TrickleOffAndOn, EngineTrickle, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Off" : "On"; });

TEST(Engine, PayloadChannelOverTheControlChannel) {
  RealPair pair(true);
  pair.Connect();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  base::Result<std::unique_ptr<payload::Channel>> ic = base::Error();
  std::thread t([&] { ic = payload::Open(*ctx, pair.initiator, pair.secret, "initiator"); });
  auto jc = payload::Open(*ctx, pair.joiner, pair.secret, "joiner");
  t.join();
  ASSERT_TRUE(ic.ok()) << ic.error().text();
  ASSERT_TRUE(jc.ok()) << jc.error().text();
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE((*ic)->Send(*ctx, Pattern(12288, uint8_t(i))));
    auto m = (*jc)->Incoming().Pop(*ctx);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(base::Bytes(m->view().begin(), m->view().end()), Pattern(12288, uint8_t(i)));
    ASSERT_FALSE((*jc)->Send(*ctx, Pattern(12288, uint8_t(100 + i))));
    auto n = (*ic)->Incoming().Pop(*ctx);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(base::Bytes(n->view().begin(), n->view().end()), Pattern(12288, uint8_t(100 + i)));
  }
  // Closing one payload channel closes its peer; the other peer fails, and
  // its payload channel, which watches the peer, ends with it.
  (*ic)->Close().IgnoreError();
  EXPECT_EQ(pair.initiator->State().Kind, StateKind::kClosed);
  ASSERT_TRUE(pair.joiner->Done().WaitFor(kWait));
  ASSERT_TRUE((*jc)->Done().WaitFor(kWait));
  EXPECT_TRUE(base::Is((*jc)->Incoming().Pop(*ctx).error(), base::ErrQueueClosed));
  EXPECT_TRUE((*jc)->Send(*ctx, Pattern(10, 1)));
  auto [st, err] = pair.joiner->WaitDirect(*ctx, 0);
  EXPECT_TRUE(base::Is(err, ErrNotDirect)) << err.text();
  (*jc)->Close().IgnoreError();
  cancel();
}

void Streams(Options& o) {
  o.StreamChannels = StreamChannelOptions{8, 4, 16384, 65536, 16384};
  o.PeerSessionV2 = true;
  o.DatagramChannels = true;
}

TEST(Engine, StreamsDatagramsAndV2Control) {
  RealPair pair(true, Streams);
  pair.Connect();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);

  // Streams both ways with guarded sends.
  for (int dir = 0; dir < 2; ++dir) {
    Peer& a = dir == 0 ? *pair.initiator : *pair.joiner;
    Peer& b = dir == 0 ? *pair.joiner : *pair.initiator;
    auto s = a.OpenStreamChannel(*ctx, Id(uint8_t(dir)));
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto r = b.AcceptStreamChannel(*ctx);
    ASSERT_TRUE(r.ok()) << r.error().text();
    int charged = 0;
    for (int i = 0; i < 64; ++i) {
      ASSERT_FALSE((*s)->SendFrameGuardedAdmitted(
          *ctx, Pattern(16384, uint8_t(i)), [] { return base::Error(); },
          [](const SendOperation& send) { return send(); },
          [&] {
            charged++;
            return base::Error();
          }));
      auto f = (*r)->IncomingFrames().Pop(*ctx);
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(*f, Pattern(16384, uint8_t(i)));
    }
    EXPECT_EQ(charged, 64);
    ASSERT_FALSE((*r)->SendFrame(*ctx, Pattern(7, 9)));
    auto back = (*s)->IncomingFrames().Pop(*ctx);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, Pattern(7, 9));
    ASSERT_FALSE((*s)->Close());
    ASSERT_TRUE((*r)->Done().WaitFor(kWait));
    EXPECT_TRUE(base::Is((*r)->Err(), ErrStreamChannelClosed));
  }

  // A datagram lane: the receiver keeps the newest frame.
  auto lane = pair.initiator->OpenDatagramChannel(*ctx, Id(50));
  ASSERT_TRUE(lane.ok()) << lane.error().text();
  auto in = pair.joiner->IncomingDatagramChannels()->Pop(*ctx);
  ASSERT_TRUE(in.ok());
  auto guard = [](const SendOperation& send) { return send(); };
  for (int i = 1; i <= 3; ++i) {
    base::Error err = (*lane)->SendGuardedAdmitted(*ctx, Pattern(256, uint8_t(i)), guard, nullptr);
    ASSERT_TRUE(!err || base::Is(err, ErrDatagramBackpressure)) << err.text();
  }
  DatagramFrame newest;
  for (;;) {
    auto f = (*in)->IncomingFrames().Pop(*ctx);
    ASSERT_TRUE(f.ok());
    newest = std::move(*f);
    if (newest.Bytes == Pattern(256, 3)) break;
  }
  EXPECT_GE(newest.ReceivedFrames, 1u);
  EXPECT_EQ(newest.ReceivedBytes, 256 * newest.ReceivedFrames);

  // The v2 control channel: opened by the initiator, awaited by the joiner.
  base::Result<std::shared_ptr<V2Control>> jv = base::Error();
  std::thread waiter([&] { jv = pair.joiner->WaitV2Control(*ctx); });
  auto iv = pair.initiator->OpenV2Control(*ctx);
  waiter.join();
  ASSERT_TRUE(iv.ok()) << iv.error().text();
  ASSERT_TRUE(jv.ok()) << jv.error().text();
  ASSERT_FALSE((*iv)->SendFrame(*ctx, Pattern(4096, 4)));
  ASSERT_FALSE((*jv)->SendFrame(*ctx, Pattern(10, 5)));
  auto x = (*jv)->IncomingFrames().Pop(*ctx);
  auto y = (*iv)->IncomingFrames().Pop(*ctx);
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_EQ(*x, Pattern(4096, 4));
  EXPECT_EQ(*y, Pattern(10, 5));
  cancel();
}

TEST(Engine, IceRestartReturnsToDirectAtGenerationOne) {
  RealPair pair(true, Streams);
  pair.Connect();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto s = pair.initiator->OpenStreamChannel(*ctx, Id(1));
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto r = pair.joiner->AcceptStreamChannel(*ctx);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_FALSE(pair.initiator->HandleSignal(*ctx, {"restart", "", {}}));
  for (auto* p : {pair.initiator.get(), pair.joiner.get()}) {
    auto [st, err] = p->WaitDirect(*ctx, 1);
    ASSERT_FALSE(err) << p->Role() << ": " << err.text();
    EXPECT_EQ(st.Generation, 1u);
  }
  EXPECT_TRUE(base::Is((*s)->Err(), ErrICERestarting));
  ASSERT_TRUE((*r)->Done().WaitFor(kWait));
  // The control channel stayed open through the restart.
  ASSERT_FALSE(pair.joiner->SendFrame(*ctx, Pattern(100, 7)));
  auto f = pair.initiator->IncomingFrames().Pop(*ctx);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, Pattern(100, 7));
  EXPECT_EQ(pair.initiator->RestartAttempts(), 1u);
  EXPECT_EQ(pair.joiner->RestartAttempts(), 1u);
  // A new stream works at the new generation.
  auto s2 = pair.joiner->OpenStreamChannel(*ctx, Id(2));
  ASSERT_TRUE(s2.ok()) << s2.error().text();
  cancel();
}

TEST(Engine, HeldControlDeliveryDoesNotStallOtherChannels) {
  RealPair pair(true, Streams);
  pair.Connect();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto s = pair.initiator->OpenStreamChannel(*ctx, Id(1));
  ASSERT_TRUE(s.ok());
  auto r = pair.joiner->AcceptStreamChannel(*ctx);
  ASSERT_TRUE(r.ok());
  // Fill the joiner's control queue and hold one more frame in delivery.
  for (int i = 0; i < 129; ++i) {
    ASSERT_FALSE(pair.initiator->SendFrame(*ctx, Pattern(64, uint8_t(i))));
  }
  auto& q = pair.joiner->IncomingFrames();
  while (q.Size() < 128) std::this_thread::sleep_for(1ms);
  // The joiner's streams still receive, and its own control sends still
  // drain through buffered-low events while its control delivery waits.
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE((*s)->SendFrame(*ctx, Pattern(16384, uint8_t(i))));
    auto f = (*r)->IncomingFrames().Pop(*ctx);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, Pattern(16384, uint8_t(i)));
  }
  std::thread reader([&] {
    for (int i = 0; i < 64; ++i) {
      auto f = pair.initiator->IncomingFrames().Pop(*ctx);
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(*f, Pattern(16384, uint8_t(i)));
    }
  });
  for (int i = 0; i < 64; ++i) {
    ASSERT_FALSE(pair.joiner->SendFrame(*ctx, Pattern(16384, uint8_t(i))));  // 1 MiB in all
  }
  reader.join();
  // Nothing was lost: the held frame follows the 128 in order.
  for (int i = 0; i < 129; ++i) {
    auto f = q.Pop(*ctx);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, Pattern(64, uint8_t(i)));
  }
  cancel();
}

// A peer built without the credit announcement: its stack writes no
// attribute line, as a peer that never heard of it.
void PartsOnly(Options& o) {
  o.NewPeerConnection =
      [](const rtc::Configuration& c) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
    rtc::Configuration plain = c;
    plain.media_attributes.clear();
    KESTRY_ASSIGN_OR_RETURN(auto pc, rtc::Api::Default()->NewPeerConnection(plain));
    return std::shared_ptr<rtc::PeerConnection>(std::move(pc));
  };
}

struct StreamPair {
  std::shared_ptr<StreamChannel> out, in;
};

StreamPair OpenPair(Peer& from, Peer& to, const base::Context& ctx, uint8_t seed) {
  auto s = from.OpenStreamChannel(ctx, Id(seed));
  EXPECT_TRUE(s.ok()) << s.error().text();
  auto r = to.AcceptStreamChannel(ctx);
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (!s.ok() || !r.ok()) return {};
  return {*s, *r};
}

// Window of the Streams() options: 4 frames of 16384 bytes with overhead.
constexpr uint64_t kWindow = 4 * (16384 + StreamCreditFrameOverhead);

TEST(EngineCredit, StalledStreamHoldsOnlyItsOwnSender) {
  RealPair pair(true, Streams);
  pair.Connect();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  StreamPair a = OpenPair(*pair.initiator, *pair.joiner, *ctx, 1);
  StreamPair b = OpenPair(*pair.initiator, *pair.joiner, *ctx, 2);
  ASSERT_TRUE(a.out && b.out);
  for (auto* s : {a.out.get(), a.in.get(), b.out.get(), b.in.get()}) EXPECT_TRUE(s->Credited());
  // The window is four whole frames; nobody reads stream a.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(a.out->SendFrame(*ctx, Pattern(16384, uint8_t(i))));
  {
    auto [short_ctx, stop] = base::WithTimeout(ctx, 200ms);
    EXPECT_TRUE(
        base::Is(a.out->SendFrame(*short_ctx, Pattern(16384, 4)), base::ErrDeadlineExceeded));
    stop();
  }
  // Stream b and the control channel keep moving meanwhile.
  std::thread reader([&] {
    for (int i = 0; i < 64; ++i) {
      auto f = b.in->IncomingFrames().Pop(*ctx);
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(*f, Pattern(16384, uint8_t(100 + i)));
    }
  });
  for (int i = 0; i < 64; ++i) {
    ASSERT_FALSE(b.out->SendFrame(*ctx, Pattern(16384, uint8_t(100 + i))));  // 1 MiB
  }
  reader.join();
  ASSERT_FALSE(pair.initiator->SendFrame(*ctx, Pattern(100, 7)));
  auto c = pair.joiner->IncomingFrames().Pop(*ctx);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, Pattern(100, 7));
  // Taking one frame grants a quarter of the window: the held sender goes on.
  std::thread sender([&] {
    for (int i = 4; i < 40; ++i) EXPECT_FALSE(a.out->SendFrame(*ctx, Pattern(16384, uint8_t(i))));
  });
  for (int i = 0; i < 40; ++i) {
    auto f = a.in->IncomingFrames().Pop(*ctx);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, Pattern(16384, uint8_t(i)));
  }
  sender.join();
  EXPECT_FALSE(a.in->Err());
  EXPECT_FALSE(a.out->Err());
  cancel();
}

// Tries to send until refused and no room comes back within a short while
// (the writable hook stays quiet); returns how many went.
template <typename Pipe, typename Make>
int SendUntilHeld(Pipe& pipe, const std::shared_ptr<base::Queue<bool>>& writable,
                  const base::ContextPtr& ctx, Make make) {
  int sent = 0;
  for (;;) {
    base::Error err = pipe.TrySend(make(sent));
    if (!err) {
      ++sent;
      continue;
    }
    EXPECT_TRUE(base::Is(err, base::ErrWouldBlock)) << err.text();
    if (!base::Is(err, base::ErrWouldBlock)) return sent;
    auto [short_ctx, stop] = base::WithTimeout(ctx, 500ms);
    auto woke = writable->Pop(*short_ctx);
    stop();
    if (!woke.ok()) return sent;
  }
}

// A stream's TrySend stops at the end of its credit without using any, and
// its writable hook fires once the consumer's take grants more; the frames
// keep their order across the wait.
TEST(EngineCredit, TrySendStopsAtTheCreditAndTheHookSaysWhenItCameBack) {
  RealPair pair(true, Streams);
  pair.Connect();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  StreamPair a = OpenPair(*pair.initiator, *pair.joiner, *ctx, 1);
  ASSERT_TRUE(a.out);
  auto writable = std::make_shared<base::Queue<bool>>(1);
  a.out->SetWritableHook([writable] { writable->TryPush(true).IgnoreError(); });
  auto frame = [](int i) { return Pattern(16384, uint8_t(i)); };
  // The window is four whole frames and nobody reads.
  int sent = SendUntilHeld(*a.out, writable, ctx, frame);
  EXPECT_EQ(sent, 4);
  EXPECT_TRUE(base::Is(a.out->TrySend(base::Bytes()), ErrStreamFrameSizeInvalid));
  auto f = a.in->Incoming().Pop(*ctx);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, frame(0));
  // The take granted a quarter of the window: one more frame.
  ASSERT_TRUE(writable->Pop(*ctx).ok());
  sent += SendUntilHeld(*a.out, writable, ctx, [&](int i) { return frame(sent + i); });
  EXPECT_EQ(sent, 5);
  for (int i = 1; i < sent; ++i) {
    auto g = a.in->Incoming().Pop(*ctx);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(*g, frame(i));
  }
  a.out->SetWritableHook(nullptr);
  cancel();
}

// A payload channel over the control channel, whose consumer stops taking:
// the opened messages, the control queue and then the stack fill, until the
// sender's TrySend is refused and its writable hook stays quiet. Taking
// again resumes it all, in order, and the hook fires.
TEST(Engine, StoppedPayloadConsumerHoldsTheSenderUntilItTakes) {
  RealPair pair(true);
  pair.Connect();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  base::Result<std::unique_ptr<payload::Channel>> ic = base::Error();
  std::thread t([&] { ic = payload::Open(*ctx, pair.initiator, pair.secret, "initiator"); });
  auto jc = payload::Open(*ctx, pair.joiner, pair.secret, "joiner");
  t.join();
  ASSERT_TRUE(ic.ok() && jc.ok());
  payload::Channel& sender = **ic;
  payload::Channel& receiver = **jc;
  auto writable = std::make_shared<base::Queue<bool>>(1);
  sender.SetWritableHook([writable] { writable->TryPush(true).IgnoreError(); });
  const int sent =
      SendUntilHeld(sender, writable, ctx, [](int i) { return Pattern(12288, uint8_t(i)); });
  EXPECT_GE(sent, int(payload::MaxPendingReceive + MaxIncomingFrames));
  EXPECT_EQ(receiver.Incoming().Size(), payload::MaxPendingReceive);
  EXPECT_EQ(pair.joiner->Incoming().Size(), MaxIncomingFrames);
  for (int i = 0; i < sent; ++i) {
    auto m = receiver.Incoming().Pop(*ctx);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(base::Bytes(m->view().begin(), m->view().end()), Pattern(12288, uint8_t(i)));
  }
  EXPECT_TRUE(writable->Pop(*ctx).ok());
  ASSERT_FALSE(sender.Send(*ctx, Pattern(12288, 1)));
  auto last = receiver.Incoming().Pop(*ctx);
  ASSERT_TRUE(last.ok());
  sender.SetWritableHook(nullptr);
  cancel();
}

TEST(EngineCredit, TinyFramesAreBoundByTheirOverhead) {
  RealPair pair(true, Streams);
  pair.Connect();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  StreamPair a = OpenPair(*pair.joiner, *pair.initiator, *ctx, 3);
  ASSERT_TRUE(a.out);
  const uint64_t fit = kWindow / (1 + StreamCreditFrameOverhead);
  for (uint64_t i = 0; i < fit; ++i) ASSERT_FALSE(a.out->SendFrame(*ctx, Pattern(1, uint8_t(i))));
  auto [short_ctx, stop] = base::WithTimeout(ctx, 200ms);
  EXPECT_TRUE(base::Is(a.out->SendFrame(*short_ctx, Pattern(1, 0)), base::ErrDeadlineExceeded));
  stop();
  for (uint64_t i = 0; i < fit; ++i) {
    auto f = a.in->IncomingFrames().Pop(*ctx);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, Pattern(1, uint8_t(i)));
  }
  EXPECT_FALSE(a.in->Err());
  cancel();
}

TEST(EngineCredit, SendingPastTheCreditClosesTheStream) {
  RealPair pair(true, Streams);
  pair.Connect();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  StreamPair a = OpenPair(*pair.initiator, *pair.joiner, *ctx, 4);
  ASSERT_TRUE(a.out);
  // Wait for the window like an honest sender, then take one more frame's
  // worth that was never granted.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(a.out->SendFrame(*ctx, Pattern(16384, uint8_t(i))));
  StreamChannelTestAccess::GrantItself(*a.out, 16384 + StreamCreditFrameOverhead);
  ASSERT_FALSE(a.out->SendFrame(*ctx, Pattern(16384, 4)));
  ASSERT_TRUE(a.in->Done().WaitFor(kWait));
  EXPECT_TRUE(base::Is(a.in->Err(), ErrStreamReceiveQueueLimit)) << a.in->Err().text();
  for (int i = 0; i < 4; ++i) {  // what was within the credit is still delivered
    auto f = a.in->IncomingFrames().Pop(*ctx);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, Pattern(16384, uint8_t(i)));
  }
  EXPECT_TRUE(base::Is(a.in->IncomingFrames().Pop(*ctx).error(), base::ErrQueueClosed));
  cancel();
}

TEST(EngineCredit, PeerWithoutTheAnnouncementGetsHeldDelivery) {
  RealPair pair(true, Streams, PartsOnly);
  pair.Connect();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  for (int dir = 0; dir < 2; ++dir) {
    Peer& from = dir == 0 ? *pair.initiator : *pair.joiner;
    Peer& to = dir == 0 ? *pair.joiner : *pair.initiator;
    StreamPair a = OpenPair(from, to, *ctx, uint8_t(10 + dir));
    ASSERT_TRUE(a.out);
    EXPECT_FALSE(a.out->Credited());
    EXPECT_FALSE(a.in->Credited());
    // Far more than the 4-frame queue while nobody reads: the stack holds
    // the rest back and the sender waits in the buffered amount.
    constexpr int kFrames = 48;
    std::thread sender([&] {
      for (int i = 0; i < kFrames; ++i) {
        EXPECT_FALSE(a.out->SendFrame(*ctx, Pattern(16384, uint8_t(i))));
      }
    });
    auto& q = a.in->IncomingFrames();
    while (q.Size() < q.Capacity()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(q.Capacity(), 4u);
    for (int i = 0; i < kFrames; ++i) {
      auto f = q.Pop(*ctx);
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(*f, Pattern(16384, uint8_t(i)));
    }
    sender.join();
    // A text message would have closed a stream of the peer without the
    // announcement with STREAM_FRAME_INVALID: neither side saw one.
    EXPECT_FALSE(a.in->Err());
    EXPECT_FALSE(a.out->Err());
  }
  cancel();
}

}  // namespace
}  // namespace kestry::webrtcpeer
