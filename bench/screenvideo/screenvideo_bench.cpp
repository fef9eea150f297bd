// Screen video costs, each beside its anchor in the same run:
// - frames through the viewer session (chunking, reassembly, codec checks,
//   acknowledgements) on in-memory payload channels, against the same
//   chunks through bare payload channels with a plain reassembling reader
//   (targets: 64 KiB frames at least 0.75 of the bare frame rate, 1080p raw
//   at least 0.9);
// - 1080p raw frames through the viewer session between two real Peers on
//   127.0.0.1, against the same chunks through the bare payload channels of
//   those Peers (target: at least 0.85);
// - VP8 ms/frame through `Encoder`, back to back and paced at the options'
//   30 frames/s, against a bare driver feeding ffmpeg the same frames with
//   the same arguments and pace (target: within 1.1x); paced rows give the
//   median beside the mean;
// - the H.264 and HEVC access-unit checks against a bare start-code scan
//   (target: within 2x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/hdrvideo/hdrvideo.h"
#include "internal/payload/payload.h"
#include "internal/screenvideo/checks.h"
#include "internal/screenvideo/encoder.h"
#include "internal/screenvideo/images.h"
#include "internal/screenvideo/session.h"
#include "internal/screenvideo/wire.h"
#include "internal/testsupport/memory_transport.h"
#include "internal/webrtcpeer/webrtcpeer.h"

extern char** environ;

namespace kestry::screenvideo {
namespace {

using namespace std::chrono_literals;

// Nothing leaves loopback: set before the stack reads its environment.
const bool kLoopbackOnly = [] {
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

using ChannelPair = std::pair<std::unique_ptr<payload::Channel>, std::unique_ptr<payload::Channel>>;

// Two real Peers at "direct" (one offer, one answer, trickle ICE off) and a
// payload channel on each; empty channels when something failed.
struct RealPeers {
  std::shared_ptr<webrtcpeer::Peer> initiator, joiner;
  ChannelPair channels;

  RealPeers() {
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
    if (!i.ok() || !j.ok()) return;
    initiator = *i;
    joiner = *j;
    auto ctx = base::Background();
    if (initiator->Start(*ctx)) return;
    auto offer = to_j.TryPop();
    if (!offer || joiner->HandleSignal(*ctx, *offer)) return;
    auto answer = to_i.TryPop();
    if (!answer || initiator->HandleSignal(*ctx, *answer)) return;
    if (initiator->WaitDirect(*ctx, 0).second || joiner->WaitDirect(*ctx, 0).second) return;
    base::Bytes secret(32, 7);
    base::Result<std::unique_ptr<payload::Channel>> ic = base::Error();
    std::thread t([&] { ic = payload::Open(*ctx, initiator, secret, "initiator"); });
    auto jc = payload::Open(*ctx, joiner, secret, "joiner");
    t.join();
    if (ic.ok() && jc.ok()) channels = {std::move(*ic), std::move(*jc)};
  }
  ~RealPeers() {
    if (channels.first) channels.first->Close().IgnoreError();
    if (channels.second) channels.second->Close().IgnoreError();
    if (initiator) initiator->Close().IgnoreError();
    if (joiner) joiner->Close().IgnoreError();
  }
};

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

base::Bytes Pixels(int w, int h) {
  base::Bytes p(size_t(4) * w * h);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((i * 7) ^ (i >> 9));
  for (size_t i = 3; i < p.size(); i += 4) p[i] = 255;
  return p;
}

Frame MakeFrame(int kind) {
  Frame f;
  f.Key = true;
  switch (kind) {
    case 0:  // 64 KiB raw
      f.Width = f.Height = 128;
      f.Data = Pixels(128, 128);
      break;
    case 1:  // 1080p raw
      f.Width = 1920, f.Height = 1080;
      f.Data = Pixels(1920, 1080);
      break;
    case 2:  // 720p PNG
      f.Width = 1280, f.Height = 720, f.Codec = CodecPNG;
      f.Data = *images::EncodePNG(Pixels(1280, 720), 1280, 720);
      break;
    default:  // 720p JPEG
      f.Width = 1280, f.Height = 720, f.Codec = CodecJPEG;
      f.Data = *images::EncodeJPEG(Pixels(1280, 720), 1280, 720, 90);
  }
  return f;
}

const char* kKinds[] = {"64KiB raw", "1080p raw", "720p PNG", "720p JPEG"};

// A scripted provider against the real viewer; two frames may be
// unacknowledged, as the provider's least flight limit allows.
void ThroughSession(benchmark::State& state, const ChannelPair& pair, int kind) {
  payload::Channel* p = pair.first.get();
  payload::Channel* v = pair.second.get();
  if (!p || !v) {
    state.SkipWithError("no channels");
    return;
  }
  Channel &pc = *p, &vc = *v;
  Frame f = MakeFrame(kind);
  auto ctx = base::Background();
  std::thread viewer(
      [&] { Run(ctx, vc, false, "", nullptr, nullptr, nullptr, nullptr, false).IgnoreError(); });
  pc.Send(*ctx, base::AsBytes(HelloText(true, false))).IgnoreError();
  p->Incoming().Pop(*ctx).value();
  uint32_t seq = 0, acked = 0;
  for (auto _ : state) {
    f.Sequence = ++seq;
    if (auto err = sendFrame(*ctx, pc, f)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    while (seq - acked >= 2) {
      if (!p->Incoming().Pop(*ctx).ok()) break;
      ++acked;
    }
  }
  while (acked < seq && p->Incoming().Pop(*ctx).ok()) ++acked;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.Data.size()));
  state.SetLabel(kKinds[kind]);
  pc.Send(*ctx, base::AsBytes("OSS1")).IgnoreError();
  viewer.join();
}

void BM_ThroughSession(benchmark::State& state) {
  ThroughSession(state, Channels(), static_cast<int>(state.range(0)));
}

// The same chunks through bare payload channels: the reader reassembles
// into a reserved buffer and acknowledges each frame.
void BareChunks(benchmark::State& state, const ChannelPair& pair, int kind) {
  payload::Channel* p = pair.first.get();
  payload::Channel* v = pair.second.get();
  if (!p || !v) {
    state.SkipWithError("no channels");
    return;
  }
  Frame f = MakeFrame(kind);
  auto ctx = base::Background();
  std::thread reader([&] {
    base::Bytes frame;
    for (;;) {
      auto m = v->Incoming().Pop(*ctx);
      if (!m.ok() || m->size() == 4) break;
      uint32_t total = ReadU32(m->view(), 16), offset = ReadU32(m->view(), 20);
      if (offset == 0) {
        frame.clear();
        frame.reserve(total);
      }
      frame.insert(frame.end(), m->view().begin() + 24, m->view().end());
      if (frame.size() == total) v->Send(*ctx, AckMessage(ReadU32(m->view(), 4))).IgnoreError();
    }
  });
  Channel& pc = *p;
  uint32_t seq = 0, acked = 0;
  for (auto _ : state) {
    f.Sequence = ++seq;
    sendFrame(*ctx, pc, f).IgnoreError();
    while (seq - acked >= 2) {
      if (!p->Incoming().Pop(*ctx).ok()) break;
      ++acked;
    }
  }
  while (acked < seq && p->Incoming().Pop(*ctx).ok()) ++acked;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.Data.size()));
  state.SetLabel(kKinds[kind]);
  pc.Send(*ctx, base::AsBytes("OSS1")).IgnoreError();
  reader.join();
}

void BM_BareChunks(benchmark::State& state) {
  BareChunks(state, Channels(), static_cast<int>(state.range(0)));
}

// 1080p raw between two real Peers: the session, then the bare channels.
void BM_RealPeersSession(benchmark::State& state) {
  RealPeers peers;
  ThroughSession(state, peers.channels, 1);
}
void BM_RealPeersBareChunks(benchmark::State& state) {
  RealPeers peers;
  BareChunks(state, peers.channels, 1);
}

Options Light() {
  Options o = DefaultOptions();
  o.FPS = 30;
  return o;
}

// Times one picture at a time: back to back (range 2 = 0), or each picture
// at its slot of the options' frame rate (range 2 = 1), as the provider
// feeds the encoder. The time of a picture runs from its write to its
// frame; the median goes beside the mean.
class PictureClock {
 public:
  PictureClock(benchmark::State& state, int fps)
      : state_(state), paced_(state.range(2) != 0), period_(1s / double(fps)) {}
  template <typename F>
  bool Time(F&& one) {
    if (paced_) {
      if (slots_ == 0) start_ = std::chrono::steady_clock::now();
      std::this_thread::sleep_until(
          start_ + std::chrono::duration_cast<base::Clock::duration>(period_ * double(slots_)));
      ++slots_;
    }
    auto t0 = std::chrono::steady_clock::now();
    bool ok = one();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state_.SetIterationTime(s);
    times_.push_back(s * 1000);
    return ok;
  }
  ~PictureClock() {
    if (times_.empty()) return;
    std::sort(times_.begin(), times_.end());
    state_.counters["median_ms"] = times_[times_.size() / 2];
    state_.SetLabel(paced_ ? "paced 30/s" : "back to back");
  }

 private:
  benchmark::State& state_;
  bool paced_;
  std::chrono::duration<double> period_;
  std::chrono::steady_clock::time_point start_;
  int64_t slots_ = 0;
  std::vector<double> times_;
};

void BM_EncoderVP8(benchmark::State& state) {
  int w = int(state.range(0)), h = int(state.range(1));
  auto enc = NewEncoder(base::Background(), w, h, Light());
  if (!enc.ok()) {
    state.SkipWithError(enc.error().text().c_str());
    return;
  }
  base::Bytes a = Pixels(w, h), b = a;
  std::reverse(b.begin(), b.end());
  int i = 0;
  // Process start and the first key frames are not what is measured.
  for (int k = 0; k < 3; ++k) (*enc)->Encode(++i % 2 ? a : b, w, h).value();
  {
    PictureClock clock(state, int(Light().FPS));
    for (auto _ : state) {
      base::Error err;
      clock.Time([&] {
        auto f = (*enc)->Encode(++i % 2 ? a : b, w, h);
        if (!f.ok()) err = f.error();
        return f.ok();
      });
      if (err) {
        state.SkipWithError(err.text().c_str());
        break;
      }
    }
  }
  (*enc)->Close();
}

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r, n -= size_t(r);
  }
  return true;
}

// ffmpeg with the same arguments, driven with nothing but pipes.
void BM_BareDriverVP8(benchmark::State& state) {
  int w = int(state.range(0)), h = int(state.range(1));
  auto path = Executable();
  if (!path.ok()) {
    state.SkipWithError("no ffmpeg");
    return;
  }
  auto args =
      EncoderArguments(w, h, Light(), std::min<int>(std::thread::hardware_concurrency(), 8));
  std::vector<char*> argv{path->data()};
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  posix_spawn(&pid, path->c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  base::Bytes a = Pixels(w, h), b = a;
  std::reverse(b.begin(), b.end());
  bool header = false;
  int i = 0;
  base::Bytes frame;
  auto one = [&]() {
    const base::Bytes& pic = ++i % 2 ? a : b;
    if (write(in[1], pic.data(), pic.size()) != ssize_t(pic.size())) return false;
    uint8_t hdr[32];
    if (!header && !ReadFull(out[0], hdr, 32)) return false;
    header = true;
    uint8_t fh[12];
    if (!ReadFull(out[0], fh, 12)) return false;
    uint32_t n = fh[0] | (fh[1] << 8) | (fh[2] << 16) | (uint32_t(fh[3]) << 24);
    frame.resize(n);
    return ReadFull(out[0], frame.data(), n);
  };
  for (int k = 0; k < 3; ++k) one();
  {
    PictureClock clock(state, int(Light().FPS));
    for (auto _ : state) {
      if (!clock.Time(one)) break;
    }
  }
  close(in[1]);
  close(out[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

base::Bytes Fixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

void BM_CheckH264(benchmark::State& state) {
  Frame f;
  f.Codec = CodecH264;
  f.Data = Fixture(std::string(KESTRY_SCREENVIDEO_TESTDATA) + "/key_64x48.h264");
  f.Width = 64, f.Height = 48, f.Key = true;
  for (auto _ : state) benchmark::DoNotOptimize(validateAVC(f));
}

void BM_CheckHEVC(benchmark::State& state) {
  base::Bytes d = Fixture(std::string(KESTRY_HDRVIDEO_TESTDATA) + "/key_64x48.hevc");
  for (auto _ : state) benchmark::DoNotOptimize(hdrvideo::Validate(d, 64, 48, true));
}

// The anchor: one pass that finds every start code.
void BM_StartCodeScan(benchmark::State& state) {
  base::Bytes d =
      Fixture(state.range(0) ? std::string(KESTRY_HDRVIDEO_TESTDATA) + "/key_64x48.hevc"
                             : std::string(KESTRY_SCREENVIDEO_TESTDATA) + "/key_64x48.h264");
  for (auto _ : state) {
    size_t n = 0;
    for (size_t i = 0; i + 2 < d.size(); ++i) {
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(state.range(0) ? "hevc" : "h264");
}

BENCHMARK(BM_ThroughSession)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareChunks)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RealPeersSession)->Iterations(120)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RealPeersBareChunks)->Iterations(120)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncoderVP8)
    ->ArgsProduct({{1280}, {720}, {0, 1}})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Iterations(90)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_BareDriverVP8)
    ->ArgsProduct({{1280}, {720}, {0, 1}})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Iterations(90)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_CheckH264)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckHEVC)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartCodeScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestry::screenvideo

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
