// The viewer between two real Peers in one process over 127.0.0.1 with no
// ICE servers, on payload channels over the Peers' control channels: 1080p
// raw frames, about a thousand chunks each, against a scripted provider.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/payload/payload.h"
#include "internal/screenvideo/session.h"
#include "internal/screenvideo/wire.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::screenvideo {
namespace {

using namespace std::chrono_literals;

// Nothing leaves loopback: set before the stack reads its environment.
const bool kLoopbackOnly = [] {
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

// Two Peers brought to "direct" with one offer and one answer (trickle ICE
// off), and a payload channel on each.
struct Connected {
  std::shared_ptr<webrtcpeer::Peer> initiator, joiner;
  std::unique_ptr<payload::Channel> provider, viewer;

  Connected() { Connect(); }
  void Connect() {
    base::Queue<signaling::Signal> to_j(16), to_i(16);
    webrtcpeer::Options o;
    o.ICEServers = std::vector<std::string>{};
    o.DisableTrickleICE = true;
    auto i = webrtcpeer::New(
        "initiator",
        [&](const base::Context&, const signaling::Signal& s) { return to_j.TryPush(s); }, o);
    auto j = webrtcpeer::New(
        "joiner", [&](const base::Context&, const signaling::Signal& s) { return to_i.TryPush(s); },
        o);
    ASSERT_TRUE(i.ok()) << i.error().text();
    ASSERT_TRUE(j.ok()) << j.error().text();
    initiator = *i;
    joiner = *j;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    ASSERT_FALSE(initiator->Start(*ctx));
    auto offer = to_j.TryPop();
    ASSERT_TRUE(offer.has_value());
    ASSERT_FALSE(joiner->HandleSignal(*ctx, *offer));
    auto answer = to_i.TryPop();
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(initiator->HandleSignal(*ctx, *answer));
    ASSERT_FALSE(initiator->WaitDirect(*ctx, 0).second);
    ASSERT_FALSE(joiner->WaitDirect(*ctx, 0).second);
    base::Bytes secret(32, 7);
    base::Result<std::unique_ptr<payload::Channel>> ic = base::Error();
    std::thread t([&] { ic = payload::Open(*ctx, initiator, secret, "initiator"); });
    auto jc = payload::Open(*ctx, joiner, secret, "joiner");
    t.join();
    ASSERT_TRUE(ic.ok()) << ic.error().text();
    ASSERT_TRUE(jc.ok()) << jc.error().text();
    provider = std::move(*ic);
    viewer = std::move(*jc);
    cancel();
  }
  ~Connected() {
    if (provider) provider->Close().IgnoreError();
    if (viewer) viewer->Close().IgnoreError();
    if (initiator) initiator->Close().IgnoreError();
    if (joiner) joiner->Close().IgnoreError();
  }
};

// Picture n of a 1920x1080 source, different in every frame.
Frame Picture(uint32_t n) {
  Frame f;
  f.Width = 1920, f.Height = 1080, f.Key = true, f.Codec = CodecRaw, f.Sequence = n;
  f.Data.resize(size_t(4) * 1920 * 1080);
  for (size_t i = 0; i < f.Data.size(); ++i) f.Data[i] = uint8_t((i * 7 + n * 31) ^ (i >> 11));
  return f;
}

// The consumer holds frame 1 until the provider has handed the whole of
// frame 2 (8 MiB, far beyond what the transport queues hold) to its channel:
// the viewer keeps taking chunks while a frame is in the consumer's hands.
// Then six frames arrive intact, in order, and a stop ends the session.
TEST(RealPeerTest, ViewerKeepsDrainingWhileAFrameIsDelivered) {
  Connected c;
  ASSERT_TRUE(c.provider && c.viewer);
  Channel &pc = *c.provider, &vc = *c.viewer;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  constexpr uint32_t kFrames = 6;
  base::Event second_sent;
  std::vector<uint32_t> seen;
  std::vector<bool> intact;
  bool held_until_sent = false;
  base::Error result;
  std::thread viewer([&] {
    result = screenvideo::Run(
        ctx, vc, false, "", nullptr, nullptr,
        [&](const Frame& f) {
          seen.push_back(f.Sequence);
          Frame want = Picture(f.Sequence);
          intact.push_back(f.Data == want.Data && f.Width == 1920 && f.Height == 1080 && f.Key &&
                           f.Codec == CodecRaw);
          if (f.Sequence == 1) {
            held_until_sent = base::WaitAny({&second_sent}, base::Clock::now() + 30s) >= 0;
          }
        },
        nullptr, false);
  });
  // Whatever fails below, the viewer is stopped and joined first.
  struct Joiner {
    std::thread& t;
    base::CancelFunc& cancel;
    ~Joiner() {
      if (t.joinable()) {
        cancel();
        t.join();
      }
    }
  } joiner{viewer, cancel};

  ASSERT_FALSE(pc.Send(*ctx, base::AsBytes(HelloText(true, false))));
  auto hello = c.provider->Incoming().Pop(*ctx);
  ASSERT_TRUE(hello.ok()) << hello.error().text();
  EXPECT_EQ(base::AsText(hello->view()), HelloText(false, false));
  // Two frames unacknowledged at a time, as the provider's least flight
  // limit allows.
  uint32_t acked = 0;
  for (uint32_t n = 1; n <= kFrames; ++n) {
    while (n - acked > 2) {
      auto m = c.provider->Incoming().Pop(*ctx);
      ASSERT_TRUE(m.ok()) << m.error().text();
      ASSERT_EQ(base::Bytes(m->view().begin(), m->view().end()), AckMessage(acked + 1));
      ++acked;
    }
    base::Error err = sendFrame(*ctx, pc, Picture(n));
    ASSERT_FALSE(err) << "frame " << n << ": " << err.text();
    if (n == 2) second_sent.Set();
  }
  while (acked < kFrames) {
    auto m = c.provider->Incoming().Pop(*ctx);
    ASSERT_TRUE(m.ok()) << m.error().text();
    ASSERT_EQ(base::Bytes(m->view().begin(), m->view().end()), AckMessage(acked + 1));
    ++acked;
  }
  ASSERT_FALSE(pc.Send(*ctx, base::AsBytes("OSS1")));
  viewer.join();
  EXPECT_TRUE(Is(result, ErrStopped)) << result.text();
  EXPECT_TRUE(held_until_sent);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(intact, std::vector<bool>(kFrames, true));
  cancel();
}

}  // namespace
}  // namespace kestry::screenvideo
