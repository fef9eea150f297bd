// Peer Session v2 costs on the in-memory connection: a full control round
// trip from a request to an attached stream, the guarded send path per
// frame, and one message send end to end.
#include <benchmark/benchmark.h>

#include <future>
#include <limits>
#include <thread>

#include "internal/featureledger/featureledger.h"
#include "internal/peersession/session.h"
#include "internal/testsupport/peer_pair.h"

namespace kestry::peersession {
namespace {

namespace fc = protocol::featurecap;

Options BenchOptions() {
  Options o;
  // The session limiters are raised for the benchmark only.
  o.timings.RateBytesPerSecond = std::numeric_limits<double>::infinity();
  return o;
}

struct Pair {
  testsupport::PeerPair peers;
  testsupport::KeyingPair keying;
  std::unique_ptr<Session> a;
  std::unique_ptr<Session> b;
};

std::unique_ptr<Pair> OpenPair() {
  auto p = std::make_unique<Pair>();
  p->peers = testsupport::NewPeerPair({});
  p->keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  auto joiner = std::async(std::launch::async, [&] {
    return OpenWithOptions(ctx, p->peers.joiner, p->keying.joiner, "joiner", BenchOptions());
  });
  auto a =
      OpenWithOptions(ctx, p->peers.initiator, p->keying.initiator, "initiator", BenchOptions());
  auto b = joiner.get();
  if (!a.ok() || !b.ok()) return nullptr;
  p->a = std::move(*a);
  p->b = std::move(*b);
  return p;
}

template <typename Pred>
void SpinUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

void BM_ControlRoundTrip(benchmark::State& state) {
  auto p = OpenPair();
  if (!p) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    auto req = p->a->RequestMessage(16384);
    SpinUntil([&] { return !p->b->PendingRequests().empty(); });
    auto grant = p->b->ApproveRequest(*req);
    SpinUntil([&] { return !p->a->ReceivedGrants().empty(); });
    auto stream = p->a->OpenMessageStream(*grant);
    if (!stream.ok()) {
      state.SkipWithError(stream.error().text().c_str());
      return;
    }
    state.PauseTiming();
    (void)p->b->Revoke(*grant);
    SpinUntil([&] { return p->a->ReceivedGrants().empty(); });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ControlRoundTrip)->UseRealTime();

// The work the session adds to one guarded frame: authorisation against the
// ledger, the session lock in the guard, and the charge.
void BM_GuardedSendPath(benchmark::State& state) {
  auto pair = testsupport::NewPeerPair({});
  auto ctx = base::Background();
  const base::Bytes id(16, 1);
  auto ch = pair.initiator->OpenStreamChannel(*ctx, id);
  auto remote = *pair.joiner->TryAcceptStream();
  fc::Request r{1, base::Bytes(16, 2), fc::NetworkDiagnosticsRead, {}, 300000, 1, 524288};
  fc::Grant g{1, r.RequestID, base::Bytes(16, 3), r.Feature, {}, 300000, 1, 524288};
  std::shared_ptr<featureledger::Ledger> ledger;
  auto fresh = [&] {
    ledger = *featureledger::Ledger::New(r, g, std::chrono::steady_clock::now());
    (void)ledger->OpenStream(id, std::chrono::steady_clock::now());
  };
  fresh();
  std::mutex mu;
  const base::Bytes frame(64, 7);
  int64_t sent = 0;
  for (auto _ : state) {
    auto res = ledger->Reserve(id, 1, int64_t(frame.size()), std::chrono::steady_clock::now());
    if (!res.ok()) {
      state.PauseTiming();
      fresh();
      state.ResumeTiming();
      continue;
    }
    base::Error err = (*ch)->SendFrameGuardedAdmitted(
        *ctx, frame,
        [&] {
          return ledger->Active(id, std::chrono::steady_clock::now()) ? base::Error()
                                                                      : featureledger::ErrAuthority;
        },
        [&](const SendOperation& send) {
          std::lock_guard<std::mutex> lock(mu);
          return send();
        },
        [&] { return res->Commit(std::chrono::steady_clock::now()); });
    res->Release();
    if (err) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    ++sent;
    while (remote->IncomingFrames().TryPop()) {
    }
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_GuardedSendPath);

// The same frame through the bare in-memory channel, for comparison.
void BM_BareSendPath(benchmark::State& state) {
  auto pair = testsupport::NewPeerPair({});
  auto ctx = base::Background();
  auto ch = pair.initiator->OpenStreamChannel(*ctx, base::Bytes(16, 1));
  auto remote = *pair.joiner->TryAcceptStream();
  const base::Bytes frame(64, 7);
  auto ok = [] { return base::Error(); };
  for (auto _ : state) {
    base::Error err = (*ch)->SendFrameGuardedAdmitted(
        *ctx, frame, ok, [](const SendOperation& send) { return send(); }, ok);
    if (err) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    while (remote->IncomingFrames().TryPop()) {
    }
  }
}
BENCHMARK(BM_BareSendPath);

}  // namespace
}  // namespace kestry::peersession

BENCHMARK_MAIN();
