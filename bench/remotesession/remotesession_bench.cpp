// Remote-input costs, each beside its anchor in the same run:
// - latency from `send` on the viewer to the driver call on the provider,
//   through the remote session on in-memory payload channels while 720p PNG
//   video flows the other way, against a bare one-way message on the same
//   channels under the same load (targets: median within 1.3x, p99 within
//   2x; the counters "median_us" and "p99_us");
// - `Apply` with its custody slot attached against the same `Apply` on a
//   slot-less lease (target: within 1.5x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/desktopcapture/desktopcapture.h"
#include "internal/payload/payload.h"
#include "internal/remoteinput/remoteinput.h"
#include "internal/remotesession/remotesession.h"
#include "internal/testsupport/memory_transport.h"

namespace kestry::remotesession {
namespace {

using Clock = std::chrono::steady_clock;

std::pair<std::unique_ptr<payload::Channel>, std::unique_ptr<payload::Channel>> Channels() {
  auto [a, b] = testsupport::NewMemoryTransportPair();
  base::Bytes secret(32, 7);
  std::unique_ptr<payload::Channel> ca, cb;
  std::thread t([&, b = b] {
    auto r = payload::Open(*base::Background(), b, secret, "joiner");
    if (r.ok()) cb = std::move(r).value();
  });
  auto r = payload::Open(*base::Background(), a, secret, "initiator");
  if (r.ok()) ca = std::move(r).value();
  t.join();
  return {std::move(ca), std::move(cb)};
}

// A busy 1280 x 720 picture that changes every capture, so every frame is a
// fresh PNG.
class Source : public desktopcapture::CaptureSource {
 public:
  base::Result<desktopcapture::Bounds> ResolveBounds(std::string_view) override {
    return desktopcapture::Bounds{0, 0, 1280, 720};
  }
  base::Result<desktopcapture::Frame> Read(std::string_view, int64_t w, int64_t h) override {
    const uint32_t t = tick_++;
    base::Bytes p(size_t(4) * w * h);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((i * 7 + t * 13) ^ (i >> 9));
    return desktopcapture::Frame{std::move(p), w, h};
  }

 private:
  std::atomic<uint32_t> tick_{0};
};

// Signals each driver move with the time it arrived.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
  Clock::time_point last;
  void Arrive() {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++count;
      last = Clock::now();
    }
    cv.notify_all();
  }
  Clock::time_point WaitFor(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return count >= n; });
    return last;
  }
};

class TimingDriver final : public remoteinput::Driver {
 public:
  explicit TimingDriver(Arrivals& a) : a_(a) {}
  base::Error Button(uint8_t, bool) override { return base::Error(); }
  base::Error Check() override { return base::Error(); }
  base::Error Key(const std::string&, bool) override { return base::Error(); }
  base::Error Move(uint16_t, uint16_t) override {
    a_.Arrive();
    return base::Error();
  }

 private:
  Arrivals& a_;
};

// The provider's channel: a pump takes every message off the payload
// channel; "BNC1" messages (the bare anchor) stop there, the rest go on to
// the remote session. Both paths share the pump and the channels.
class PumpChannel final : public screenvideo::BasicChannel {
 public:
  PumpChannel(payload::Channel& ch, Arrivals& bare) : ch_(ch) {
    pump_ = std::thread([this, &bare] {
      for (;;) {
        auto m = ch_.Incoming().Pop(*base::Background());
        if (!m.ok()) break;
        if (m->size() == 4 && std::memcmp(m->data(), "BNC1", 4) == 0) {
          bare.Arrive();
          continue;
        }
        if (in_.Push(*base::Background(), std::move(*m))) break;
      }
      in_.Close();
    });
  }
  ~PumpChannel() override { pump_.join(); }
  base::Queue<base::SecretBytes>& Incoming() override { return in_; }
  base::Error Send(const base::Context& ctx, base::ByteView m) override { return ch_.Send(ctx, m); }

 private:
  payload::Channel& ch_;
  base::Queue<base::SecretBytes> in_{64};
  std::thread pump_;
};

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// One session for the run; `bare` picks the anchor path.
void Latency(benchmark::State& state, bool bare) {
  desktopcapture::SetCaptureSourceForTesting(std::make_shared<Source>());
  auto [viewer_ch, provider_ch] = Channels();
  Arrivals driver_arrivals, bare_arrivals;
  PumpChannel pumped(*provider_ch, bare_arrivals);
  screenvideo::Channel& viewer_video = *viewer_ch;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto custody = remoteinput::NewCustody();
  auto slot = custody->Reserve(ctx);
  auto options = [] {
    screenvideo::Options o;
    o.Compression = "terminal-lossless";
    o.FPS = 30;
    o.MaxHeight = 720;
    return o;
  };
  std::atomic<int> frames{0};
  std::thread provider([&] {
    RunVideoWithCustody(ctx, pumped, true, "primary",
                        std::make_shared<TimingDriver>(driver_arrivals), nullptr, options, nullptr,
                        nullptr, *slot)
        .IgnoreError();
  });
  std::mutex mu;
  std::condition_variable cv;
  SendFunc send;
  std::thread viewer([&] {
    RunVideoWithCustody(
        ctx, viewer_video, false, "", nullptr,
        [&](SendFunc s) {
          std::lock_guard<std::mutex> lock(mu);
          send = std::move(s);
          cv.notify_all();
        },
        options, [&](const screenvideo::Frame&) { ++frames; }, nullptr, nullptr)
        .IgnoreError();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return send != nullptr; });
  }
  while (frames < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<double> us;
  uint64_t n = 0;
  const base::Bytes bnc = {'B', 'N', 'C', '1'};
  for (auto _ : state) {
    ++n;
    const Clock::time_point start = Clock::now();
    Clock::time_point end;
    if (bare) {
      viewer_ch->Send(*ctx, bnc).IgnoreError();
      end = bare_arrivals.WaitFor(n);
    } else {
      send(Event{"move", uint16_t(n % 60000 + 1), 1, 0, "", 0, false}).IgnoreError();
      end = driver_arrivals.WaitFor(n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    // Stay under the lease's 480 events a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  Report(state, us);
  state.counters["video_frames"] = frames.load();
  cancel();
  viewer_ch->Close().IgnoreError();
  provider_ch->Close().IgnoreError();
  viewer.join();
  provider.join();
  desktopcapture::SetCaptureSourceForTesting(nullptr);
}

void BM_BareMessageUnderVideo(benchmark::State& state) { Latency(state, true); }
void BM_SendToDriverUnderVideo(benchmark::State& state) { Latency(state, false); }
BENCHMARK(BM_BareMessageUnderVideo)->Iterations(400)->UseRealTime();
BENCHMARK(BM_SendToDriverUnderVideo)->Iterations(400)->UseRealTime();

class NullDriver final : public remoteinput::Driver {
 public:
  base::Error Button(uint8_t, bool) override { return base::Error(); }
  base::Error Check() override { return base::Error(); }
  base::Error Key(const std::string&, bool) override { return base::Error(); }
  base::Error Move(uint16_t, uint16_t) override { return base::Error(); }
};

// The rate window is restarted by a clock that moves 2 s per event.
void Apply(benchmark::State& state, bool custody) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto registry = remoteinput::NewCustody();
  auto fake_now = std::make_shared<Clock::time_point>(Clock::now());
  base::SteadyNowFunc now = [fake_now] { return *fake_now += std::chrono::seconds(2); };
  remoteinput::OwnerPtr owner;
  if (custody) {
    auto slot = registry->Reserve(ctx);
    owner = *(*slot)->NewForSession(ctx, std::make_shared<NullDriver>(), now);
  } else {
    owner = *remoteinput::NewForSession(ctx, std::make_shared<NullDriver>(), now);
  }
  const Event move{"move", 10, 20, 0, "", 0, false};
  for (auto _ : state) benchmark::DoNotOptimize(owner->Apply(move));
  owner->Finalize().IgnoreError();
  cancel();
}
void BM_ApplySlotless(benchmark::State& state) { Apply(state, false); }
void BM_ApplyWithCustody(benchmark::State& state) { Apply(state, true); }
BENCHMARK(BM_ApplySlotless);
BENCHMARK(BM_ApplyWithCustody);

}  // namespace
}  // namespace kestry::remotesession

BENCHMARK_MAIN();
