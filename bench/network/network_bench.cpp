// Network sharing throughput.
//
// BM_Mux/<streams>: the stream multiplexer over an in-memory byte pipe with
// 1, 8 and 32 streams moving bytes one way at once, beside the raw pipe
// moving the same bytes (BM_RawPipe). "ratio" is multiplexer MiB/s over raw
// pipe MiB/s; the goals are at least 0.5 with 1 stream and no worse with 32.
//
// BM_MuxLoop/<streams>: the same, but every stream is served by one event
// loop per side through TryWrite/TryRead and the stream hooks, the way
// network sharing pumps its streams; "ratio_1" is its MiB/s over its own
// 1-stream MiB/s in the same run (goal: at least 1 with 32 streams).
//
// BM_NetworkSharing: a local TCP client -> the joiner's loopback listener
// -> multiplexer -> payload channel (over the in-memory frame transport) ->
// the provider -> a TCP sink, no rate cap. "ratio_payload" compares it with
// the payload channel alone carrying 8192-byte messages in the same run
// (goal: at least 0.8); "ratio_tcp" with a plain loopback TCP copy of the
// same bytes; "ratio_600" with 600 MiB/s, what an SSH client's local port
// forwarding moves on loopback on this kind of machine. With /32, 32
// connections carry the bytes at once; "session_threads" counts the threads
// of both session ends while they do (the benchmark's own writers and sink
// readers taken off).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/event_loop.h"
#include "internal/base/sync.h"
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

// Moves `perStream` bytes one way on each of the streams, a writer and a
// reader thread for each; returns seconds.
double MuxOnce(const std::vector<std::shared_ptr<streammux::Stream>>& out,
               const std::vector<std::shared_ptr<streammux::Stream>>& in, size_t perStream);

double MuxOneStreamMiBps() {
  static double cached = [] {
    const size_t perStream = 64 << 20;
    auto [a, b] = streammux::NewMemoryPipe(kPipeCapacity);
    auto client = streammux::Session::Client(std::move(a));
    auto server = streammux::Session::Server(std::move(b));
    std::vector<std::shared_ptr<streammux::Stream>> out{client->Open().value()};
    std::vector<std::shared_ptr<streammux::Stream>> in{server->Accept().value()};
    double seconds = 0;
    for (int i = 0; i < 10; ++i) seconds += MuxOnce(out, in, perStream);
    return 10.0 * double(perStream) / kMiB / seconds;
  }();
  return cached;
}

double MuxOnce(const std::vector<std::shared_ptr<streammux::Stream>>& out,
               const std::vector<std::shared_ptr<streammux::Stream>>& in, size_t perStream) {
  const size_t streams = out.size();
  std::vector<uint8_t> data(kChunk, 'm');
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      for (size_t sent = 0; sent < perStream; sent += kChunk) {
        out[i]
            ->Write(base::ByteView(data.data(), std::min(kChunk, perStream - sent)))
            .err.IgnoreError();
      }
    });
    threads.emplace_back([&, i] {
      std::vector<uint8_t> buf(kChunk);
      size_t got = 0;
      while (got < perStream) {
        auto r = in[i]->Read(buf);
        got += r.n;
        if (r.err) break;
      }
    });
  }
  for (auto& t : threads) t.join();
  return Seconds(Clock::now() - start);
}

// The rows of a multiplexer run that moved `perStream` bytes on each of
// `streams` streams per iteration in `seconds` in all, beside the raw pipe
// and one stream driven the same way.
void SetMuxCounters(benchmark::State& state, size_t perStream, int streams, double seconds,
                    double one_stream_MiBps) {
  const double bytes = double(state.iterations()) * double(perStream) * streams;
  state.SetBytesProcessed(int64_t(bytes));
  const double ours = bytes / kMiB / seconds;
  state.counters["MiBps"] = ours;
  state.counters["raw_MiBps"] = RawPipeMiBps();
  state.counters["ratio"] = ours / RawPipeMiBps();
  state.counters["one_stream_MiBps"] = one_stream_MiBps;
  state.counters["ratio_1"] = ours / one_stream_MiBps;
}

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
  double total = 0;
  for (auto _ : state) {
    const double s = MuxOnce(out, in, perStream);
    total += s;
    state.SetIterationTime(s);
  }
  SetMuxCounters(state, perStream, streams, total, MuxOneStreamMiBps());
}
BENCHMARK(BM_Mux)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

// Moves `perStream` bytes one way on each of `streams` streams, every stream
// driven by hooks on one loop per side; returns seconds. The state is shared
// with the hooks, which may still run once after they are cleared.
struct LoopRun {
  struct Side {
    size_t done = 0;
    std::atomic<bool> posted{false};
  };
  explicit LoopRun(size_t streams)
      : data(kChunk, 'm'),
        sent(streams),
        got(streams),
        bufs(streams, std::vector<uint8_t>(kChunk)) {}
  std::vector<uint8_t> data;
  std::vector<Side> sent, got;
  std::vector<std::vector<uint8_t>> bufs;
  size_t finished = 0;  // guarded by mu
  std::mutex mu;
  std::condition_variable cv;
  // Last, so that they stop before the state they serve goes.
  base::EventLoop writers;
  base::EventLoop readers;
};

double MuxLoopOnce(const std::vector<std::shared_ptr<streammux::Stream>>& out,
                   const std::vector<std::shared_ptr<streammux::Stream>>& in, size_t perStream) {
  const size_t streams = out.size();
  auto run = std::make_shared<LoopRun>(streams);
  run->writers.Start().IgnoreError();
  run->readers.Start().IgnoreError();
  LoopRun* r = run.get();
  auto writeStep = [r, perStream](streammux::Stream* s, size_t i) {
    r->sent[i].posted = false;
    while (r->sent[i].done < perStream) {
      auto w = s->TryWrite(
          base::ByteView(r->data.data(), std::min(kChunk, perStream - r->sent[i].done)));
      r->sent[i].done += w.n;
      if (w.err) return;
    }
  };
  auto readStep = [r, perStream, streams](streammux::Stream* s, size_t i) {
    r->got[i].posted = false;
    if (r->got[i].done >= perStream) return;
    while (r->got[i].done < perStream) {
      auto g = s->TryRead(r->bufs[i]);
      r->got[i].done += g.n;
      if (g.err) return;
    }
    std::lock_guard<std::mutex> lock(r->mu);
    if (++r->finished == streams) r->cv.notify_all();
  };
  for (size_t i = 0; i < streams; ++i) {
    streammux::Stream* o = out[i].get();
    streammux::Stream* n = in[i].get();
    out[i]->SetHooks(nullptr, [run, o, i, writeStep] {
      if (!run->sent[i].posted.exchange(true)) run->writers.Post([=] { writeStep(o, i); });
    });
    in[i]->SetHooks(
        [run, n, i, readStep] {
          if (!run->got[i].posted.exchange(true)) run->readers.Post([=] { readStep(n, i); });
        },
        nullptr);
  }
  const auto start = Clock::now();
  for (size_t i = 0; i < streams; ++i) {
    streammux::Stream* o = out[i].get();
    streammux::Stream* n = in[i].get();
    run->writers.Post([=] { writeStep(o, i); });
    run->readers.Post([=] { readStep(n, i); });
  }
  {
    std::unique_lock<std::mutex> lock(run->mu);
    run->cv.wait(lock, [&] { return run->finished == streams; });
  }
  const double s = Seconds(Clock::now() - start);
  for (size_t i = 0; i < streams; ++i) {
    out[i]->SetHooks({}, {});
    in[i]->SetHooks({}, {});
  }
  run->writers.Stop();
  run->readers.Stop();
  return s;
}

struct MuxPair {
  explicit MuxPair(int streams) {
    auto [a, b] = streammux::NewMemoryPipe(kPipeCapacity);
    client = streammux::Session::Client(std::move(a));
    server = streammux::Session::Server(std::move(b));
    for (int i = 0; i < streams; ++i) {
      out.push_back(client->Open().value());
      in.push_back(server->Accept().value());
    }
  }
  std::unique_ptr<streammux::Session> client, server;
  std::vector<std::shared_ptr<streammux::Stream>> out, in;
};

double MuxLoopMiBps(int streams, int rounds) {
  const size_t perStream = (64 << 20) / size_t(streams);
  MuxPair p(streams);
  double seconds = 0;
  for (int i = 0; i < rounds; ++i) {
    seconds += MuxLoopOnce(p.out, p.in, perStream);
  }
  return double(rounds) * double(perStream) * streams / kMiB / seconds;
}

double MuxLoopOneStreamMiBps() {
  static double cached = MuxLoopMiBps(1, 10);
  return cached;
}

void BM_MuxLoop(benchmark::State& state) {
  const int streams = int(state.range(0));
  const size_t perStream = (64 << 20) / size_t(streams);
  MuxPair p(streams);
  double total = 0;
  for (auto _ : state) {
    double s = MuxLoopOnce(p.out, p.in, perStream);
    total += s;
    state.SetIterationTime(s);
  }
  SetMuxCounters(state, perStream, streams, total, MuxLoopOneStreamMiBps());
}
BENCHMARK(BM_MuxLoop)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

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

// Accepts connections and counts what arrives, a reader thread for each.
class Sink {
 public:
  Sink() {
    listener_ = networkbinding::TcpListener::ListenLoopback(0).value();
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(*c);
        readers_.emplace_back([this, conn = *c] {
          std::vector<uint8_t> buf(256 * 1024);
          for (;;) {
            auto r = conn->Read(buf);
            received_.fetch_add(r.n, std::memory_order_release);
            if (r.err) break;
          }
        });
        accepted_.fetch_add(1);
      }
    });
  }
  ~Sink() {
    listener_->Close().IgnoreError();
    thread_.join();
    for (auto& c : conns_) c->Close().IgnoreError();
    for (auto& t : readers_) t.join();
  }
  std::string Address() const { return listener_->Address(); }
  void WaitFor(uint64_t n) {
    while (received_.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
  uint64_t received() const { return received_.load(); }
  size_t accepted() const { return accepted_.load(); }

 private:
  std::unique_ptr<networkbinding::TcpListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<networkbinding::TcpConn>> conns_;
  std::vector<std::thread> readers_;
  std::atomic<uint64_t> received_{0};
  std::atomic<size_t> accepted_{0};
};

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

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
  const size_t connections = size_t(state.range(0));
  Sink sink;
  auto [pc, jc] = ChannelPair();
  const size_t base = ThreadsOfThisProcess();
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
  const std::string address = local.get_future().get();
  std::vector<std::shared_ptr<networkbinding::TcpConn>> conns;
  for (size_t i = 0; i < connections; ++i) {
    conns.push_back(networkbinding::DialTCP(*base::Background(), address, seconds(3)).value());
  }
  const size_t perIteration = 128 << 20;
  const size_t perConn = perIteration / connections;
  std::vector<uint8_t> data(256 * 1024, 'n');
  uint64_t target = 0;
  double total = 0;
  size_t sessionThreads = 0;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    const auto start = Clock::now();
    // The first round holds every writer after its first chunk until the
    // threads are counted, with every connection bridged and carrying bytes.
    const bool count = sessionThreads == 0;
    std::atomic<size_t> ready{0};
    base::Event go;
    if (!count) go.Set();
    std::vector<std::thread> writers;
    for (size_t i = 0; i < connections; ++i) {
      writers.emplace_back([&, c = conns[i]] {
        for (size_t sent = 0; sent < perConn; sent += data.size()) {
          if (c->Write(base::ByteView(data.data(), std::min(data.size(), perConn - sent))).err) {
            failed = true;
            break;
          }
          if (sent == 0) {
            ready.fetch_add(1);
            go.Wait();
          }
        }
      });
    }
    if (count) {
      while (ready.load() < connections) std::this_thread::yield();
      sink.WaitFor(target + connections * std::min(data.size(), perConn));
      sessionThreads = ThreadsOfThisProcess() - base - 2 - 2 * connections;
      go.Set();
    }
    target += perConn * connections;
    for (auto& w : writers) w.join();
    if (failed) {
      state.SkipWithError("write failed");
      break;
    }
    sink.WaitFor(target);
    double s = Seconds(Clock::now() - start);
    total += s;
    state.SetIterationTime(s);
  }
  for (auto& c : conns) c->Close().IgnoreError();
  cancel();
  provider.join();
  joiner.join();
  pc->Close().IgnoreError();
  jc->Close().IgnoreError();
  const double bytes = double(state.iterations()) * double(perConn * connections);
  state.SetBytesProcessed(int64_t(bytes));
  const double ours = bytes / kMiB / total;
  state.counters["MiBps"] = ours;
  state.counters["session_threads"] = double(sessionThreads);
  state.counters["payload_MiBps"] = PayloadMiBps();
  state.counters["ratio_payload"] = ours / PayloadMiBps();
  state.counters["tcp_MiBps"] = TcpCopyMiBps();
  state.counters["ratio_tcp"] = ours / TcpCopyMiBps();
  state.counters["ratio_600"] = ours / 600.0;
}
BENCHMARK(BM_NetworkSharing)
    ->Arg(1)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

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
