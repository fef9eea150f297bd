// Saved-connection enrollment beside the signatures it is made of: one whole
// exchange (offer, accept, ack, each signed by its sender and verified by
// its receiver) over the in-memory message pair, against three raw Ed25519
// sign-and-verify rounds over a message of the same size. Target: the
// exchange within 1.5 of the raw rounds in real time ("ratio"). The exchange
// hands each message to the other thread, so on a busy machine its real
// time also holds scheduling delays; "cpu_ratio" compares the process's CPU
// time of both and does not depend on the load.
//
// This file holds the binary's main; the benchmark's other rows live in
// files of their own beside it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/sync.h"
#include "internal/savedconnection/enrollment.h"
#include "internal/savedconnection/savedconnection.h"
#include "internal/savedconnection/test_keys.h"
#include "internal/testsupport/message_pipe.h"

namespace {

namespace base = kestry::base;
namespace saved = kestry::savedconnection;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process: both sides of an exchange, whichever core
// and whenever the scheduler ran them.
double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The joining side runs on one long-lived thread, so the figures do not
// include starting a thread for every exchange.
class Joiner {
 public:
  Joiner() : jobs_(1), done_(1) {
    thread_ = std::thread([this] {
      for (;;) {
        base::Result<std::shared_ptr<kestry::testsupport::MessagePipe>> end =
            jobs_.Pop(*base::Background());
        if (!end.ok()) return;
        base::Result<saved::Grant> g =
            saved::Enroll(*base::Background(), end->get(), key_.view(), "ssh", "join", "", 0);
        done_.Push(*base::Background(), g.ok()).IgnoreError();
      }
    });
  }
  ~Joiner() {
    jobs_.Close();
    thread_.join();
  }
  void Start(std::shared_ptr<kestry::testsupport::MessagePipe> end) {
    jobs_.Push(*base::Background(), std::move(end)).IgnoreError();
  }
  bool Wait() {
    base::Result<bool> ok = done_.Pop(*base::Background());
    return ok.ok() && *ok;
  }

 private:
  base::SecretBytes key_ = saved::test_keys::IdentityKey(saved::test_keys::kJoinerSeedHex);
  base::Queue<std::shared_ptr<kestry::testsupport::MessagePipe>> jobs_;
  base::Queue<bool> done_;
  std::thread thread_;
};

void BM_EnrollmentExchange(benchmark::State& state) {
  const base::SecretBytes provider =
      saved::test_keys::IdentityKey(saved::test_keys::kProviderSeedHex);
  const base::ByteView seed = provider.view().first(32);
  const base::ByteView pub = provider.view().last(32);
  // The accept's signed bytes are the largest of the three (about 700).
  const std::string message(std::string(saved::kSignatureDomain).size() + 700, 'm');
  Joiner joiner;
  Clock::duration exchange{}, raw{};
  double exchangeCPU = 0, rawCPU = 0;
  for (auto _ : state) {
    auto pipes = kestry::testsupport::NewMessagePipePair();
    joiner.Start(pipes.second);
    const auto t0 = Clock::now();
    const double c0 = CPUSeconds();
    base::Result<saved::Grant> g =
        saved::Enroll(*base::Background(), pipes.first.get(), provider.view(), "ssh", "provide",
                      "network.v1:127.0.0.1:22", 0);
    const bool joined = joiner.Wait();
    const auto t1 = Clock::now();
    const double c1 = CPUSeconds();
    for (int round = 0; round < 3; ++round) {
      base::Result<base::Bytes> sig = base::crypto::Ed25519Sign(seed, base::AsBytes(message));
      benchmark::DoNotOptimize(base::crypto::Ed25519Verify(pub, base::AsBytes(message), *sig));
    }
    const auto t2 = Clock::now();
    const double c2 = CPUSeconds();
    if (!g.ok() || !joined) {
      state.SkipWithError("enrollment failed");
      return;
    }
    exchange += t1 - t0;
    raw += t2 - t1;
    exchangeCPU += c1 - c0;
    rawCPU += c2 - c1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["exchange_us"] = Seconds(exchange) / n * 1e6;
  state.counters["three_raw_rounds_us"] = Seconds(raw) / n * 1e6;
  state.counters["ratio"] = Seconds(exchange) / Seconds(raw);
  state.counters["cpu_ratio"] = exchangeCPU / rawCPU;
}
BENCHMARK(BM_EnrollmentExchange)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
