// Network sharing throughput.
//
// BM_Mux/<streams>: the stream multiplexer over an in-memory byte pipe with
// 1, 8 and 32 streams moving bytes one way at once, beside the raw pipe
// moving the same bytes (BM_RawPipe). "ratio" is multiplexer MiB/s over raw
// pipe MiB/s; the goals are at least 0.5 with 1 stream and no worse with 32.
//
// BM_NetworkSharing: a local TCP client -> the joiner's loopback listener
// -> multiplexer -> payload channel (over the in-memory frame transport) ->
// the provider -> a TCP sink, no rate cap. "ratio_payload" compares it with
// the payload channel alone carrying 8192-byte messages in the same run
// (goal: at least 0.8); "ratio_tcp" with a plain loopback TCP copy of the
// same bytes; "ratio_600" with 600 MiB/s, what an SSH client's local port
// forwarding moves on loopback on this kind of machine.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/networkbinding/tcp.h"
#include "internal/networksession/networksession.h"
#include "internal/payload/payload.h"
#include "internal/streammux/memory_pipe.h"
#include "internal/streammux/streammux.h"
#include "internal/testsupport/memory_transport.h"

namespace kestry {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kChunk = 128 * 1024;
constexpr size_t kPipeCapacity = 1 << 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Moves `total` bytes one way through a fresh raw pipe; returns seconds.
double RawPipeOnce(size_t total) {
  auto [a, b] = streammux::NewMemoryPipe(kPipeCapacity);
  std::vector<uint8_t> out(kChunk, 'r');
  const auto start = Clock::now();
  std::thread reader([&, r = b.get()] {
    std::vector<uint8_t> in(kChunk);
    size_t got = 0;
    while (got < total) {
      auto res = r->Read(in);
      got += res.n;
      if (res.err) break;
    }
  });
  for (size_t sent = 0; sent < total; sent += kChunk) {
    a->Write(base::ByteView(out.data(), std::min(kChunk, total - sent))).err.IgnoreError();
  }
  reader.join();
  return Seconds(Clock::now() - start);
}

// Measured the way BM_Mux measures: 64 MiB at a time, total bytes over
// total time.
double RawPipeMiBps() {
  static double cached = [] {
    const size_t total = 64 << 20;
    double seconds = 0;
    for (int i = 0; i < 10; ++i) seconds += RawPipeOnce(total);
    return 10.0 * double(total) / kMiB / seconds;
  }();
  return cached;
}

void BM_RawPipe(benchmark::State& state) {
  const size_t total = 64 << 20;
  for (auto _ : state) state.SetIterationTime(RawPipeOnce(total));
  state.SetBytesProcessed(int64_t(state.iterations() * total));
  state.counters["MiBps"] = RawPipeMiBps();
}
BENCHMARK(BM_RawPipe)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Mux(benchmark::State& state) {
  const int streams = int(state.range(0));
  const size_t perStream = (64 << 20) / size_t(streams);
  auto [a, b] = streammux::NewMemoryPipe(kPipeCapacity);
  auto client = streammux::Session::Client(std::move(a));
  auto server = streammux::Session::Server(std::move(b));
  std::vector<std::shared_ptr<streammux::Stream>> out, in;
  for (int i = 0; i < streams; ++i) {
    out.push_back(client->Open().value());
    in.push_back(server->Accept().value());
  }
  std::vector<uint8_t> data(kChunk, 'm');
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
      threads.emplace_back([&, i] {
        for (size_t sent = 0; sent < perStream; sent += kChunk) {
          out[size_t(i)]
              ->Write(base::ByteView(data.data(), std::min(kChunk, perStream - sent)))
              .err.IgnoreError();
        }
      });
      threads.emplace_back([&, i] {
        std::vector<uint8_t> buf(kChunk);
        size_t got = 0;
        while (got < perStream) {
          auto r = in[size_t(i)]->Read(buf);
          got += r.n;
          if (r.err) break;
        }
      });
    }
    for (auto& t : threads) t.join();
    double s = Seconds(Clock::now() - start);
    total += s;
    state.SetIterationTime(s);
  }
  const double bytes = double(state.iterations()) * double(perStream) * streams;
  state.SetBytesProcessed(int64_t(bytes));
  const double ours = bytes / kMiB / total;
  state.counters["MiBps"] = ours;
  state.counters["raw_MiBps"] = RawPipeMiBps();
  state.counters["ratio"] = ours / RawPipeMiBps();
}
BENCHMARK(BM_Mux)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- end to end ----

std::pair<std::unique_ptr<payload::Channel>, std::unique_ptr<payload::Channel>> ChannelPair() {
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  base::Bytes secret(32, 7);
  base::Result<std::unique_ptr<payload::Channel>> rb = payload::ErrTransportInvalid;
  std::thread opener(
      [&, tb = tb] { rb = payload::Open(*base::Background(), tb, secret, "joiner"); });
  auto a = payload::Open(*base::Background(), ta, secret, "initiator").value();
  opener.join();
  return {std::move(a), std::move(rb).value()};
}

double PayloadMiBps() {
  static double cached = [] {
    auto [a, b] = ChannelPair();
    const size_t size = networksession::ByteStreamMessageBytes;
    const uint64_t count = (512 << 20) / size;
    base::Bytes plaintext(size, 'p');
    const auto start = Clock::now();
    std::thread consumer([&, r = b.get()] {
      for (uint64_t i = 0; i < count; ++i) {
        if (!r->Incoming().Pop(*base::Background()).ok()) return;
      }
    });
    for (uint64_t i = 0; i < count; ++i) a->Send(*base::Background(), plaintext).IgnoreError();
    consumer.join();
    double mibps = double(count * size) / kMiB / Seconds(Clock::now() - start);
    a->Close().IgnoreError();
    b->Close().IgnoreError();
    return mibps;
  }();
  return cached;
}

// Accepts one connection at a time and counts what arrives.
class Sink {
 public:
  Sink() {
    listener_ = networkbinding::TcpListener::ListenLoopback(0).value();
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        std::vector<uint8_t> buf(256 * 1024);
        for (;;) {
          auto r = (*c)->Read(buf);
          received_.fetch_add(r.n, std::memory_order_release);
          if (r.err) break;
        }
      }
    });
  }
  ~Sink() {
    listener_->Close().IgnoreError();
    thread_.join();
  }
  std::string Address() const { return listener_->Address(); }
  void WaitFor(uint64_t n) {
    while (received_.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
  uint64_t received() const { return received_.load(); }

 private:
  std::unique_ptr<networkbinding::TcpListener> listener_;
  std::thread thread_;
  std::atomic<uint64_t> received_{0};
};

double TcpCopyMiBps() {
  static double cached = [] {
    Sink sink;
    auto c = networkbinding::DialTCP(*base::Background(), sink.Address(), seconds(3)).value();
    const size_t total = 1024u << 20;
    std::vector<uint8_t> data(256 * 1024, 't');
    const auto start = Clock::now();
    for (size_t sent = 0; sent < total; sent += data.size()) c->Write(data).err.IgnoreError();
    sink.WaitFor(total);
    double mibps = double(total) / kMiB / Seconds(Clock::now() - start);
    c->Close().IgnoreError();
    return mibps;
  }();
  return cached;
}

void BM_LoopbackTcpCopy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TcpCopyMiBps());
  state.counters["MiBps"] = TcpCopyMiBps();
}
BENCHMARK(BM_LoopbackTcpCopy)->Iterations(1);

void BM_PayloadChannel8192(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PayloadMiBps());
  state.counters["MiBps"] = PayloadMiBps();
}
BENCHMARK(BM_PayloadChannel8192)->Iterations(1);

void BM_NetworkSharing(benchmark::State& state) {
  Sink sink;
  auto [pc, jc] = ChannelPair();
  std::promise<std::string> local;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread provider([&, ch = pc.get(), c = ctx] {
    networksession::RunManaged(c, *ch, "tunnel", true, {sink.Address()}, nullptr, nullptr, nullptr,
                               nullptr, nullptr, {})
        .IgnoreError();
  });
  std::thread joiner([&, ch = jc.get(), c = ctx] {
    networksession::RunManaged(
        c, *ch, "tunnel", false, {}, nullptr,
        [&](const std::vector<networksession::Mapping>& m) { local.set_value(m[0].Local); },
        nullptr, nullptr, nullptr, {})
        .IgnoreError();
  });
  auto conn =
      networkbinding::DialTCP(*base::Background(), local.get_future().get(), seconds(3)).value();
  const size_t perIteration = 128 << 20;
  std::vector<uint8_t> data(256 * 1024, 'n');
  uint64_t target = 0;
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (size_t sent = 0; sent < perIteration; sent += data.size()) {
      if (conn->Write(data).err) {
        state.SkipWithError("write failed");
        break;
      }
    }
    target += perIteration;
    sink.WaitFor(target);
    double s = Seconds(Clock::now() - start);
    total += s;
    state.SetIterationTime(s);
  }
  conn->Close().IgnoreError();
  cancel();
  provider.join();
  joiner.join();
  pc->Close().IgnoreError();
  jc->Close().IgnoreError();
  const double bytes = double(state.iterations()) * double(perIteration);
  state.SetBytesProcessed(int64_t(bytes));
  const double ours = bytes / kMiB / total;
  state.counters["MiBps"] = ours;
  state.counters["payload_MiBps"] = PayloadMiBps();
  state.counters["ratio_payload"] = ours / PayloadMiBps();
  state.counters["tcp_MiBps"] = TcpCopyMiBps();
  state.counters["ratio_tcp"] = ours / TcpCopyMiBps();
  state.counters["ratio_600"] = ours / 600.0;
}
BENCHMARK(BM_NetworkSharing)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace kestry

int main(int argc, char** argv) {
  // As in the transport benchmark: keep glibc from returning the heap top to
  // the system between frames (KESTRY_BENCH_DEFAULT_MALLOC=1 keeps the
  // defaults).
  const char* keep = std::getenv("KESTRY_BENCH_DEFAULT_MALLOC");
  if (keep == nullptr || std::string_view(keep) != "1") {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
