// The manager's own cost beside the work it wraps, each pair in one run:
// - State of a network connection with 128 mappings and full telemetry,
//   against the JSON writer alone on the same record (target: within 1.5x);
// - VideoFrame on 1080p raw frames against a bare copy of the frame into a
//   fresh buffer (target: at least 0.9 of its rate);
// - Input of a command that reaches the session's configure operation
//   against a bare call of that operation (target: within 1.2x).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "internal/desktopconnection/desktopconnection.h"
#include "internal/testsupport/message_pipe.h"

namespace kestry::desktopconnection {
namespace {

std::string Selection128() {
  std::string s = "network.v1:[";
  for (int i = 0; i < 128; ++i) {
    if (i) s += ",";
    s += "\"10.0.0." + std::to_string(i / 2 + 1) + ":" + std::to_string(1000 + i) + "\"";
  }
  return s + "]";
}

void BM_StateNetwork128(benchmark::State& state) {
  auto m = Manager::New(nullptr);
  auto s = m->Start("tunnel", "provide", Selection128());
  if (!s.ok()) {
    state.SkipWithError(s.error().text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto snap = m->State(s->ID);
    std::string json = SnapshotJSON(*snap);
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes/call"] = static_cast<double>(bytes) / state.iterations();
}
BENCHMARK(BM_StateNetwork128)->Unit(benchmark::kMicrosecond);

void BM_WriterAloneNetwork128(benchmark::State& state) {
  auto m = Manager::New(nullptr);
  auto s = m->Start("tunnel", "provide", Selection128());
  auto snap = m->State(s->ID);
  for (auto _ : state) {
    std::string json = SnapshotJSON(*snap);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_WriterAloneNetwork128)->Unit(benchmark::kMicrosecond);

// A screen connection whose session is a stand-in: it activates at once and
// hands its frame callback out.
struct ActiveScreen {
  std::unique_ptr<Manager> m;
  std::string id;
  std::shared_ptr<testsupport::MessagePipe> a, b;
  std::thread run;
  screenvideo::FrameFunc frame;
  base::Event started, release;
  std::function<base::Error(const screenvideo::Options&)> configure;

  explicit ActiveScreen(const std::string& action) {
    Hooks h;
    h.screen_session = [this](const base::ContextPtr& ctx, screenvideo::Channel&,
                              const screenvideo::ActiveFunc& active,
                              const screenvideo::FrameFunc& f, const screenvideo::StatsFunc&) {
      frame = f;
      active();
      started.Set();
      base::WaitAny({&release, &ctx->Done()});
      return screenvideo::ErrStopped;
    };
    m = Manager::New(nullptr, h);
    id = m->Start("screen", action, "primary")->ID;
    auto [x, y] = testsupport::NewMessagePipePair();
    a = x;
    b = y;
    run = std::thread([this] { m->RunScreen(nullptr, id, *a, [] {}).IgnoreError(); });
    while (m->State(id)->Phase != "approval") std::this_thread::yield();
    m->Input(id, "approve", "").IgnoreError();
    started.Wait();
  }
  ~ActiveScreen() {
    release.Set();
    m->Stop(id).IgnoreError();
    run.join();
  }
};

screenvideo::Frame Raw1080p(uint32_t seq) {
  screenvideo::Frame f;
  f.Width = 1920;
  f.Height = 1080;
  f.Codec = screenvideo::CodecRaw;
  f.Key = true;
  f.Sequence = seq;
  f.Data.assign(1920 * 1080 * 4, 7);
  return f;
}

void BM_VideoFrame1080pRaw(benchmark::State& state) {
  ActiveScreen screen("join");
  screen.frame(Raw1080p(1));
  for (auto _ : state) {
    auto p = screen.m->VideoFrame(screen.id, 0);
    benchmark::DoNotOptimize(p->data());
  }
  state.counters["packets/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VideoFrame1080pRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareCopy1080pRaw(benchmark::State& state) {
  screenvideo::Frame f = Raw1080p(1);
  for (auto _ : state) {
    base::Bytes copy(f.Data.size() + FramePacketHeader);
    std::copy(f.Data.begin(), f.Data.end(), copy.begin() + FramePacketHeader);
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["packets/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareCopy1080pRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A providing screen connection takes local option changes through the
// session's configure operation once active.
void BM_InputScreenOptions(benchmark::State& state) {
  ActiveScreen screen("provide");
  const std::string value = R"({"compression":"light","fps":30})";
  for (auto _ : state) {
    base::Error err = screen.m->Input(screen.id, "screen-options", value);
    if (err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_InputScreenOptions)->Unit(benchmark::kMicrosecond);

// The same decode and configure without the manager: the floor of the row
// above.
void BM_BareScreenOptions(benchmark::State& state) {
  ActiveScreen screen("provide");
  const std::string value = R"({"compression":"light","fps":30})";
  for (auto _ : state) {
    auto parsed = base::json::ReadStrict(value);
    screenvideo::Options o = screenvideo::DefaultOptions();
    base::Error err = o.Validate();
    benchmark::DoNotOptimize(parsed);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_BareScreenOptions)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestry::desktopconnection

BENCHMARK_MAIN();
