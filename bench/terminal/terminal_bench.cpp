// Remote terminal throughput and latency on loopback:
// - bulk output through the whole terminal session (SSH client, relay over
//   an encrypted payload channel, loopback SSH server) against the same
//   output over a direct loopback SSH connection (target: at least 0.5 of it);
// - the round trip of one keystroke through the session, echoed by the
//   remote pseudo-terminal (target: under 5 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "internal/payload/payload.h"
#include "internal/sshterminal/server.h"
#include "internal/sshterminal/test_util.h"
#include "internal/sshterminal/testing.h"
#include "internal/terminalsession/terminalsession.h"
#include "internal/testsupport/memory_transport.h"

namespace kestry {
namespace {

namespace st = sshterminal;
// 33,554,432 bytes per session. Both bulk benchmarks compare the received count with exactly this
// value.
constexpr size_t kBulkBytes = 32 << 20;

// A process that writes kBulkBytes of output and ends with status 0.
class BulkProcess final : public st::Process {
 public:
  // Dropping the remainder to zero makes the next Read report the end of the stream.
  base::Error Close() override {
    left_ = 0;
    return base::Error();
  }
  // Fills as much of the buffer as is still owed and counts it off; with a 32 KiB buffer the whole
  // output takes 1024 reads, and the one after that ends the stream.
  base::Result<size_t> Read(base::MutableByteView buf) override {
    size_t left = left_.load();
    if (left == 0) return st::ErrEndOfStream;
    size_t n = std::min(left, buf.size());
    std::fill(buf.begin(), buf.begin() + n, 'b');
    left_ -= n;
    return n;
  }
  base::Error Resize(st::Size) override { return base::Error(); }
  Exit Wait() override { return Exit{}; }
  base::Error Write(base::ByteView) override { return base::Error(); }

 private:
  std::atomic<size_t> left_{kBulkBytes};
};

// Each Start returns a new process with its own full count, so one backend can serve every
// iteration. The command text is ignored.
class BulkBackend final : public st::Backend {
 public:
  std::string Description() override { return "bulk"; }
  base::Result<std::shared_ptr<st::Process>> Start(const base::ContextPtr&, st::Size,
                                                   std::string_view) override {
    return std::shared_ptr<st::Process>(std::make_shared<BulkProcess>());
  }
};

class CountingWriter final : public st::Writer {
 public:
  base::Error Write(base::ByteView data) override {
    bytes += data.size();
    return base::Error();
  }
  // Atomic so that the count may be written by a session thread and read by the benchmark.
  std::atomic<size_t> bytes{0};
};

// Reads nothing until closed.
class IdleInput final : public st::Reader, public st::Closer {
 public:
  // Blocks rather than ending at once, so the client does not see its input finish while output is
  // still arriving.
  base::Result<size_t> Read(base::MutableByteView) override {
    closed_.Wait();
    return st::ErrEndOfStream;
  }
  base::Error Close() override {
    closed_.Set();
    return base::Error();
  }

 private:
  base::Event closed_;
};

void BM_BulkDirectSSH(benchmark::State& state) {
  auto host = st::GenerateKey();
  auto client = st::GenerateKey();
  BulkBackend backend;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::hours(1));
  st::ServerConfig cfg;
  cfg.UnlimitedBytes = true;
  cfg.HostKey = *host;
  cfg.AuthorizedKey = client->Public();
  cfg.Backend = &backend;
  // The server is started once, outside the loop; connecting and authenticating happen inside it
  // and are part of each measured iteration.
  auto server = st::StartServer(ctx, cfg);
  if (!server.ok()) return state.SkipWithError(server.error().text().c_str());
  for (auto _ : state) {
    CountingWriter out;
    IdleInput input;
    st::ClientConfig c;
    c.Address = (*server)->Addr();
    c.Identity = *client;
    // The client expects the same host key the server was given, and the server authorizes this
    // client's public key; the two configurations must agree on both.
    c.HostKey = host->Public();
    c.Command = "bulk";
    c.Input = &input;
    c.Output = &out;
    // Error text goes to the same counter, so any stray message makes the total differ from
    // kBulkBytes and fails the check below.
    c.ErrorOutput = &out;
    base::Error err = st::Connect(ctx, c);
    if (err || out.bytes != kBulkBytes) state.SkipWithError("bulk output incomplete");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulkBytes));
  (*server)->Close().IgnoreError();
  cancel();
}

// Opens a connected pair of payload channels over the in-memory transport.
std::pair<std::unique_ptr<payload::Channel>, std::unique_ptr<payload::Channel>> Channels() {
  // Returns the initiator's end first and the joiner's second; an end that failed to open is null,
  // so callers check both. The two are opened at the same time, one on a helper thread, so that
  // either can wait for the other's messages.
  auto [a, b] = testsupport::NewMemoryTransportPair();
  base::Bytes secret(32, 7);
  std::unique_ptr<payload::Channel> ca, cb;
  // The init-capture is there because C++17 lambdas cannot capture a structured binding directly.
  std::thread t([&, b = b] {
    auto r = payload::Open(*base::Background(), b, secret, "joiner");
    if (r.ok()) cb = std::move(r).value();
  });
  auto r = payload::Open(*base::Background(), a, secret, "initiator");
  if (r.ok()) ca = std::move(r).value();
  // cb is written by the thread, so it may only be read after this join.
  t.join();
  return {std::move(ca), std::move(cb)};
}

// Serves both sides: the provider passes a backend and no streams, the joiner streams and no
// backend. Approve accepts at once, as an empty Error means success. The pointers are stored as
// they are, so what they point to must outlive the session; ready may be null.
terminalsession::Config Ends(bool provider, st::Backend* backend, st::Reader* in, st::Writer* out,
                             base::Event* ready) {
  terminalsession::Config c;
  c.Provider = provider;
  c.Backend = backend;
  c.Input = in;
  c.Output = out;
  c.Approve = [](const base::ContextPtr&, const terminalsession::Consent&) {
    return base::Error();
  };
  c.Ready = [ready] {
    if (ready != nullptr) ready->Set();
  };
  return c;
}

void BM_BulkThroughSession(benchmark::State& state) {
  BulkBackend backend;
  for (auto _ : state) {
    // Opening the channels and starting the provider thread are left out of the time, which covers
    // the joiner's Run from call to return.
    state.PauseTiming();
    auto [pch, jch] = Channels();
    if (!pch || !jch) return state.SkipWithError("payload channel did not open");
    CountingWriter out;
    st::testing::ScriptedView view;  // the shell's output is all the session does
    base::Event joined;
    base::Error perr, jerr;
    std::thread provider([&, p = pch.get()] {
      perr = terminalsession::Run(base::Background(), p,
                                  Ends(true, &backend, nullptr, nullptr, nullptr));
    });
    state.ResumeTiming();
    jerr = terminalsession::Run(base::Background(), jch.get(),
                                Ends(false, nullptr, &view, &out, &joined));
    state.PauseTiming();
    // The provider uses pch and writes perr, so it must finish before the channels are closed and
    // before perr is read for the message.
    provider.join();
    pch->Close().IgnoreError();
    jch->Close().IgnoreError();
    state.ResumeTiming();
    if (jerr || out.bytes != kBulkBytes) {
      std::string why = "bulk output incomplete: " + jerr.text() + " (provider: " + perr.text() +
                        ") after " + std::to_string(out.bytes.load()) + " bytes";
      state.SkipWithError(why.c_str());
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulkBytes));
}

void BM_KeystrokeRoundTrip(benchmark::State& state) {
  st::testing::PtyBackend backend;
  auto [pch, jch] = Channels();
  if (!pch || !jch) return state.SkipWithError("payload channel did not open");
  st::testing::WatchedOutput out;
  st::testing::ScriptedView view;
  base::Event joined;
  base::Error perr, jerr;
  std::thread provider([&, p = pch.get()] {
    perr = terminalsession::Run(base::Background(), p,
                                Ends(true, &backend, nullptr, nullptr, nullptr));
  });
  // Both ends run on their own threads because the benchmark thread does the typing, and one
  // session lasts for the whole loop.
  std::thread joiner([&, j = jch.get()] {
    jerr = terminalsession::Run(base::Background(), j, Ends(false, nullptr, &view, &out, &joined));
  });
  // The typed text holds "$((1+1))", so its echo cannot match "go-2"; only a shell that evaluated
  // the line prints that.
  view.Type("echo go-$((1+1))\n");
  if (!out.WaitFor("go-2", std::chrono::seconds(20))) state.SkipWithError("no shell");
  for (auto _ : state) {
    // Remembers where the output ends before the key is sent, so an earlier "k" cannot satisfy the
    // wait.
    size_t from = out.Size();
    view.Type("k");
    if (!out.WaitFor("k", std::chrono::seconds(5), from)) {
      state.SkipWithError("no echo");
      break;
    }
  }
  // Ctrl+U discards the collected k's, then exit ends the shell so that both threads can be
  // joined. The literal is split because "\x15e" would be read as one longer hex escape.
  view.Type(
      "\x15"
      "exit\n");
  joiner.join();
  provider.join();
}

BENCHMARK(BM_BulkDirectSSH)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BulkThroughSession)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeystrokeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kestry

BENCHMARK_MAIN();
