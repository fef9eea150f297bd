// Connection set-up time and throughput of the real Peer on loopback, beside
// a raw data channel of the stack measured in the same run.
//
//   SetupToDirect: New on both sides to "direct" on both (trickle ICE off,
//     no ICE servers), then to an open payload channel; counters in ms.
//   RawDataChannel: one reliable channel between two bare connections,
//     16384-byte messages (the ceiling).
//   PayloadChannel: 12288-byte plaintexts through the payload channel over
//     the Peer's control channel; "ratio" = its MiB/s over the raw figure.
//   StreamChannel: 16384-byte frames on a stream channel of the Peer.
// Goals: New to "direct" under 150 ms, payload handshake under 50 ms more,
// payload throughput at least 0.8 of the raw channel.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/payload/payload.h"
#include "internal/rtc/rtc.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace {

using namespace std::chrono_literals;
using namespace kestry;

// The value is not the point: the initializer runs before main, so the environment is set before a
// Peer exists. The final 1 makes setenv replace inherited values.
const bool kLoopbackOnly = [] {
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

// Set at the end of RawDataChannel and read by the two benchmarks registered after it, which run
// later for that reason. It stays 0 when a filter leaves RawDataChannel out, and they then report
// no ratio.
double g_raw_mibps = 0;

// Waits (bounded) until the consumer has seen every byte sent.
void WaitReceived(const std::atomic<uint64_t>& received, uint64_t sent) {
  // On a timeout this returns without a word, and the caller's rate then includes the ten seconds
  // waited.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (received.load() < sent && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100us);
  }
}

// Two Peers in one process, joined by the constructor, which passes the offer and the answer
// between them by hand. Any failed step returns early with ok still false, so callers test ok
// before using the rest.
struct Connected {
  std::shared_ptr<webrtcpeer::Peer> initiator, joiner;
  base::Bytes secret = base::Bytes(32, 7);
  double to_direct_ms = 0;
  bool ok = false;

  explicit Connected(bool streams = false) {
    base::Queue<signaling::Signal> to_j(16), to_i(16);
    webrtcpeer::Options o;
    o.ICEServers = std::vector<std::string>{};
    // Without trickling, one offer and one answer are all the signals that the constructor carries
    // across.
    o.DisableTrickleICE = true;
    if (streams) o.StreamChannels = webrtcpeer::StreamChannelOptions{};
    auto start = std::chrono::steady_clock::now();
    auto i = webrtcpeer::New(
        "initiator",
        [&](const base::Context&, const signaling::Signal& s) { return to_j.TryPush(s); }, o);
    auto j = webrtcpeer::New(
        "joiner", [&](const base::Context&, const signaling::Signal& s) { return to_i.TryPush(s); },
        o);
    if (!i.ok() || !j.ok()) return;
    initiator = *i;
    joiner = *j;
    auto ctx = base::Background();
    // A base::Error tests true when it holds an error, so a true result here means failure.
    if (initiator->Start(*ctx)) return;
    // TryPop does not wait, so Start has to have queued the offer before it returns. The same
    // holds for HandleSignal and the answer below.
    auto offer = to_j.TryPop();
    if (!offer || joiner->HandleSignal(*ctx, *offer)) return;
    auto answer = to_i.TryPop();
    if (!answer || initiator->HandleSignal(*ctx, *answer)) return;
    // The waits run one after the other, so the time taken below is that of the slower side.
    if (initiator->WaitDirect(*ctx, 0).second || joiner->WaitDirect(*ctx, 0).second) return;
    to_direct_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ok = true;
  }
  ~Connected() {
    if (initiator) initiator->Close().IgnoreError();
    if (joiner) joiner->Close().IgnoreError();
  }
  // Opens the payload channel on both sides; empty pair on failure.
  std::pair<std::unique_ptr<payload::Channel>, std::unique_ptr<payload::Channel>> Payload() {
    auto ctx = base::Background();
    base::Result<std::unique_ptr<payload::Channel>> ic = base::Error();
    // The two ends open at the same time, so that neither must finish its handshake before the
    // other has begun. ic is read only after the join, once the thread has written it.
    std::thread t([&] { ic = payload::Open(*ctx, initiator, secret, "initiator"); });
    auto jc = payload::Open(*ctx, joiner, secret, "joiner");
    t.join();
    // Both channels are returned or neither is, which is why callers test only the first.
    if (!ic.ok() || !jc.ok()) return {};
    return {std::move(*ic), std::move(*jc)};
  }
};

void SetupToDirect(benchmark::State& state) {
  double direct = 0, handshake = 0;
  int n = 0;
  for (auto _ : state) {
    // A fresh pair for each iteration, declared before the channels so that the Peers outlive
    // them. Its teardown falls inside the benchmark's own timing, so the counters are the figures
    // to read.
    Connected c;
    if (!c.ok) {
      state.SkipWithError("no direct connection");
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto [ic, jc] = c.Payload();
    if (!ic) {
      state.SkipWithError("no payload channel");
      return;
    }
    handshake +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    direct += c.to_direct_ms;
    n++;
    ic->Close().IgnoreError();
    jc->Close().IgnoreError();
  }
  state.counters["to_direct_ms"] = direct / n;
  state.counters["payload_handshake_ms"] = handshake / n;
}
BENCHMARK(SetupToDirect)->Iterations(10)->Unit(benchmark::kMillisecond);

void RawDataChannel(benchmark::State& state) {
  rtc::ApiSettings settings;
  settings.ice_addresses = {"127.0.0.1"};
  auto api = std::make_shared<rtc::Api>(settings);
  auto a = std::move(*api->NewPeerConnection({}));
  auto b = std::move(*api->NewPeerConnection({}));
  base::Queue<std::shared_ptr<rtc::DataChannel>> incoming(4);
  std::atomic<uint64_t> received{0};
  b->OnDataChannel([&](std::shared_ptr<rtc::DataChannel> ch) {
    // The message handler is in place before the channel is queued. The sender waits for that
    // queue entry, so no message can arrive uncounted.
    ch->OnMessage([&](base::ByteView d, bool) { received += d.size(); });
    incoming.TryPush(ch).IgnoreError();
  });
  // The channel has to exist before CreateOffer, or the offer would describe no data channel.
  auto ch = std::move(*a->CreateDataChannel("raw"));
  // The sender waits for the low-water event each time the channel holds
  // more than kHighWater, as a real sender would (neither spinning nor
  // sleeping past it).
  constexpr uint64_t kHighWater = 262144, kLowWater = 65536;
  std::mutex low_mu;
  std::condition_variable low_cv;
  ch->SetBufferedAmountLowThreshold(kLowWater);
  ch->OnBufferedAmountLow([&] {
    std::lock_guard<std::mutex> lock(low_mu);
    low_cv.notify_all();
  });
  // The gathering event is fetched before SetLocalDescription starts the gathering. Candidates are
  // not exchanged separately here, so LocalDescription is read only after the wait, when it
  // contains them.
  auto gathered_a = a->GatheringComplete();
  auto offer = *a->CreateOffer();
  (void)a->SetLocalDescription(offer);
  gathered_a->WaitFor(5s);
  (void)b->SetRemoteDescription(*a->LocalDescription());
  auto gathered_b = b->GatheringComplete();
  auto answer = *b->CreateAnswer();
  (void)b->SetLocalDescription(answer);
  gathered_b->WaitFor(5s);
  (void)a->SetRemoteDescription(*b->LocalDescription());
  auto ctx = base::Background();
  auto [c, cancel] = base::WithTimeout(ctx, 10s);
  if (!incoming.Pop(*c).ok()) {
    state.SkipWithError("no channel");
    return;
  }
  cancel();
  base::Bytes msg(16384, 0x42);
  uint64_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (ch->buffered_amount() > kHighWater) {
      std::unique_lock<std::mutex> lock(low_mu);
      // With whole messages buffered, 16 of them (262144 bytes) still pass, 17 start a wait, and
      // it ends at 4 (65536 bytes). After 100 ms the send goes ahead whatever the level.
      low_cv.wait_for(lock, 100ms, [&] { return ch->buffered_amount() <= kLowWater; });
    }
    if (ch->Send(msg, true)) break;
    sent += msg.size();
  }
  WaitReceived(received, sent);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 20000 messages of 16384 bytes are 312.5 MiB, so a run of 2 seconds gives 156.25 MiB/s.
  g_raw_mibps = double(sent) / secs / (1 << 20);
  state.counters["MiB/s"] = g_raw_mibps;
  state.SetBytesProcessed(int64_t(sent));
  // The handlers refer to received, incoming and low_mu, which are destroyed before a and b, so
  // the connections are closed while these still exist.
  a->Close().IgnoreError();
  b->Close().IgnoreError();
}
// A fixed count makes the library run the body once instead of repeating it to find a count, so
// the connection is set up once and the stored raw figure comes from a full run.
BENCHMARK(RawDataChannel)->Iterations(20000)->UseRealTime();

void PayloadChannel(benchmark::State& state) {
  Connected c;
  if (!c.ok) {
    state.SkipWithError("no direct connection");
    return;
  }
  auto [ic, jc] = c.Payload();
  if (!ic) {
    state.SkipWithError("no payload channel");
    return;
  }
  std::atomic<uint64_t> received{0};
  std::thread consumer([&, j = jc.get()] {
    auto ctx = base::Background();
    for (;;) {
      auto m = j->Incoming().Pop(*ctx);
      if (!m.ok()) return;
      received += m->size();
    }
  });
  base::Bytes msg(12288, 0x42);
  uint64_t sent = 0;
  auto ctx = base::Background();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (ic->Send(*ctx, msg)) break;
    sent += msg.size();
  }
  WaitReceived(received, sent);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double mibps = double(sent) / secs / (1 << 20);
  state.counters["MiB/s"] = mibps;
  // Only plaintext bytes count, so the cost of the encryption and framing shows as a lower ratio:
  // 160 MiB/s against a raw 200 gives 0.8.
  if (g_raw_mibps > 0) state.counters["ratio"] = mibps / g_raw_mibps;
  state.SetBytesProcessed(int64_t(sent));
  ic->Close().IgnoreError();
  jc->Close().IgnoreError();
  // The consumer waits on a context that never ends, so only the closed channel makes its Pop
  // fail. Joining before the closes would hang.
  consumer.join();
}
BENCHMARK(PayloadChannel)->Iterations(20000)->UseRealTime();

void StreamChannel(benchmark::State& state) {
  Connected c(/*streams=*/true);
  if (!c.ok) {
    state.SkipWithError("no direct connection");
    return;
  }
  auto ctx = base::Background();
  base::Bytes id(16, 1);
  // Opening and accepting share this thread, so the open has to return before the joiner accepts.
  auto s = c.initiator->OpenStreamChannel(*ctx, id);
  auto r = c.joiner->AcceptStreamChannel(*ctx);
  if (!s.ok() || !r.ok()) {
    state.SkipWithError("no stream");
    return;
  }
  std::atomic<uint64_t> received{0};
  std::thread consumer([&, rs = *r] {
    auto ctx = base::Background();
    for (;;) {
      auto f = rs->IncomingFrames().Pop(*ctx);
      if (!f.ok()) return;
      received += f->size();
    }
  });
  base::Bytes frame(16384, 0x42);
  uint64_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if ((*s)->SendFrame(*ctx, frame)) break;
    sent += frame.size();
  }
  WaitReceived(received, sent);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double mibps = double(sent) / secs / (1 << 20);
  state.counters["MiB/s"] = mibps;
  // The frames are as large as the raw channel's messages, so this ratio compares equal message
  // counts and sizes.
  if (g_raw_mibps > 0) state.counters["ratio"] = mibps / g_raw_mibps;
  state.SetBytesProcessed(int64_t(sent));
  (*s)->Close().IgnoreError();
  // Only the sending end has been closed. The consumer leaves its loop once that close reaches rs
  // and Pop fails, and c must stay alive until then.
  consumer.join();
}
BENCHMARK(StreamChannel)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
