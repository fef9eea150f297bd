// Peer Session v2 costs on the in-memory connection: a full control round
// trip from a request to an attached stream (with empty and with full
// tables), the housekeeping prune with every table full, the guarded send
// path per frame, the threads and resident memory of a session with eight
// open message streams, and what a closed stream leaves behind.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <limits>
#include <thread>

#include "internal/featureledger/featureledger.h"
#include "internal/peersession/session.h"
#include "internal/testsupport/peer_pair.h"

namespace kestry::peersession {
namespace {

namespace fc = protocol::featurecap;
using namespace std::chrono_literals;

// The table and replay-window sizes of one session (session_internal.h).
constexpr size_t kTable = 8;
constexpr int kSeenWindow = 256;

Options BenchOptions() {
  Options o;
  // The session limiters are raised for the benchmark only.
  o.timings.RateBytesPerSecond = std::numeric_limits<double>::infinity();
  // Pending requests and replay entries must outlive a whole benchmark run,
  // so that the full tables stay full while they are measured.
  o.timings.RequestWait = 10min;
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

// Polls without sleeping (a sleeping poller adds its own wake-up to every
// wait) but yields several times between looks, so that the poll does not
// hold the session lock most of the time and starve the dispatch it waits
// for: with full tables one look holds `mu_` for microseconds.
template <typename Pred>
void PollUntil(Pred pred) {
  while (!pred()) {
    for (int i = 0; i < 16; ++i) std::this_thread::yield();
  }
}

// `from` asks for a message grant and `to` issues it; returns the grant id
// once `from` holds it.
base::Result<base::Bytes> GrantMessage(Session& from, Session& to) {
  const size_t pending = to.PendingRequests().size();
  const size_t held = from.ReceivedGrants().size();
  KESTRY_ASSIGN_OR_RETURN(base::Bytes req, from.RequestMessage(16384));
  SpinUntil([&] { return to.PendingRequests().size() > pending; });
  KESTRY_ASSIGN_OR_RETURN(base::Bytes grant, to.ApproveRequest(req));
  SpinUntil([&] { return from.ReceivedGrants().size() > held; });
  return grant;
}

// `n` full cycles from `from` to `to`: request, grant, stream, revocation.
// Each cycle leaves one entry in both sides' request, stream and retired
// replay windows, so `kSeenWindow` cycles each way fill every window.
base::Error Churn(Session& from, Session& to, int n) {
  for (int i = 0; i < n; ++i) {
    const size_t held = from.ReceivedGrants().size();
    KESTRY_ASSIGN_OR_RETURN(base::Bytes grant, GrantMessage(from, to));
    const size_t attached = to.Authority().Streams.size();
    KESTRY_RETURN_IF_ERROR(from.OpenMessageStream(grant).error());
    // The peer attaches the channel before the grant goes, so that its
    // accept queue never backs up.
    SpinUntil([&] { return to.Authority().Streams.size() > attached; });
    KESTRY_RETURN_IF_ERROR(to.Revoke(grant));
    SpinUntil([&] { return from.ReceivedGrants().size() == held; });
  }
  return base::Error();
}

// Fills both sessions: full replay windows, then `grants` message grants
// each way, `streams_a` streams opened by a and `streams_b` by b (each
// session's one stream table holds both), then `pending` unanswered
// requests each way.
base::Error Fill(Pair& p, size_t pending, size_t grants, size_t streams_a, size_t streams_b) {
  KESTRY_RETURN_IF_ERROR(Churn(*p.a, *p.b, kSeenWindow));
  KESTRY_RETURN_IF_ERROR(Churn(*p.b, *p.a, kSeenWindow));
  std::vector<base::Bytes> a_grants, b_grants;
  for (size_t i = 0; i < grants; ++i) {
    KESTRY_ASSIGN_OR_RETURN(base::Bytes g, GrantMessage(*p.a, *p.b));
    a_grants.push_back(std::move(g));
    KESTRY_ASSIGN_OR_RETURN(g, GrantMessage(*p.b, *p.a));
    b_grants.push_back(std::move(g));
  }
  for (size_t i = 0; i < streams_a; ++i) {
    KESTRY_RETURN_IF_ERROR(p.a->OpenMessageStream(a_grants.at(i)).error());
  }
  for (size_t i = 0; i < streams_b; ++i) {
    KESTRY_RETURN_IF_ERROR(p.b->OpenMessageStream(b_grants.at(i)).error());
  }
  for (size_t i = 0; i < pending; ++i) {
    KESTRY_RETURN_IF_ERROR(p.a->RequestMessage(16384).error());
    KESTRY_RETURN_IF_ERROR(p.b->RequestMessage(16384).error());
  }
  SpinUntil([&] {
    return p.a->PendingRequests().size() == pending && p.b->PendingRequests().size() == pending;
  });
  return base::Error();
}

// Whether both sessions show exactly these table sizes.
bool TablesAre(Pair& p, size_t pending, size_t grants, size_t streams) {
  for (Session* s : {p.a.get(), p.b.get()}) {
    AuthoritySnapshot snap = s->Authority();
    if (snap.Pending.size() != pending || snap.Received.size() != grants ||
        snap.Issued.size() != grants || snap.Streams.size() != streams || s->Err()) {
      return false;
    }
  }
  return true;
}

// Threads of this process, from /proc/self/task.
int64_t ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// Resident bytes of this process, from /proc/self/statm.
int64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long size = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  if (got != 2) return -1;
  return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

// Opens `streams` message streams from a to b (each session's table then
// holds `streams`), sends one message on each and reads it on b, so every
// stream's channel, keys and receive loop have done work once.
base::Error OpenStreams(Pair& p, size_t streams) {
  for (size_t i = 0; i < streams; ++i) {
    KESTRY_ASSIGN_OR_RETURN(base::Bytes grant, GrantMessage(*p.a, *p.b));
    KESTRY_ASSIGN_OR_RETURN(base::Bytes stream, p.a->OpenMessageStream(grant));
    KESTRY_RETURN_IF_ERROR(p.a->SendMessage(stream, "resident"));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto got = p.b->Messages().Pop(*ctx);
    cancel();
    if (!got.ok()) return got.error();
  }
  return base::Error();
}

// Threads and resident memory per session with eight open message streams
// (registered first, so that no earlier benchmark's freed heap is reused):
// range(0) session pairs are opened (one warm-up pair with one stream is
// opened and closed first, so one-time initialisation is not counted), and
// the growth of /proc/self/task and of the resident set is divided by the
// number of sessions. Each session holds all eight streams in its table:
// the opener's outgoing and the peer's incoming half. The in-memory
// connection's own queues are included; a real connection's transport
// memory is not. One iteration; the time shown is the set-up time.
void BM_SessionFootprint(benchmark::State& state) {
  const int pairs = int(state.range(0));
  constexpr size_t kStreams = 8;
  {
    auto warm = OpenPair();
    if (!warm || OpenStreams(*warm, 1)) {
      state.SkipWithError("warm-up failed");
      return;
    }
    warm->a->Close().IgnoreError();
    warm->b->Close().IgnoreError();
  }
  const int64_t threads_before = ThreadCount();
  const int64_t resident_before = ResidentBytes();
  std::vector<std::unique_ptr<Pair>> open;
  int64_t threads_open = 0, resident_open = 0;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      auto p = OpenPair();
      if (!p) {
        state.SkipWithError("open failed");
        return;
      }
      if (base::Error err = OpenStreams(*p, kStreams)) {
        state.SkipWithError(err.text().c_str());
        return;
      }
      open.push_back(std::move(p));
    }
    threads_open = ThreadCount();
    resident_open = ResidentBytes();
  }
  for (auto& p : open) {
    for (Session* s : {p->a.get(), p->b.get()}) {
      if (s->Authority().Streams.size() != kStreams || s->Err()) {
        state.SkipWithError("streams not open");
      }
    }
  }
  for (auto& p : open) {
    p->a->Close().IgnoreError();
    p->b->Close().IgnoreError();
  }
  open.clear();
  const int64_t threads_after = ThreadCount();
  const double sessions = 2.0 * pairs;
  state.counters["sessions"] = sessions;
  state.counters["threads_per_session"] = double(threads_open - threads_before) / sessions;
  state.counters["resident_bytes_per_session"] =
      benchmark::Counter(double(resident_open - resident_before) / sessions,
                         benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["threads_left_after_close"] = double(threads_after - threads_before);
}
BENCHMARK(BM_SessionFootprint)->ArgName("pairs")->Arg(16)->Iterations(1)->UseRealTime();

// One request, grant and stream open, timed from the request until the
// opener's stream is attached; the revocation that frees the slot again is
// not timed. With range(0) = 1 both sessions hold 7 of 8 pending requests,
// grants and streams and full replay windows, so every step runs its prune
// and capacity checks against nearly full tables.
void BM_ControlRoundTrip(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  auto p = OpenPair();
  if (!p) {
    state.SkipWithError("open failed");
    return;
  }
  const size_t rest = full ? kTable - 1 : 0;
  if (full) {
    if (base::Error err = Fill(*p, rest, rest, 3, 4)) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    if (!TablesAre(*p, rest, rest, rest)) {
      state.SkipWithError("tables not filled");
      return;
    }
  }
  // The waits poll Authority(), the lightest look at the tables: a heavier
  // poll holds `mu_` long enough to delay the very dispatch it waits for.
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds request{0}, grant_time{0}, open{0};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto req = p->a->RequestMessage(16384);
    if (!req.ok()) {
      state.SkipWithError(req.error().text().c_str());
      return;
    }
    PollUntil([&] { return p->b->Authority().Pending.size() == rest + 1; });
    const auto t1 = Clock::now();
    auto grant = p->b->ApproveRequest(*req);
    if (!grant.ok()) {
      state.SkipWithError(grant.error().text().c_str());
      return;
    }
    PollUntil([&] { return p->a->Authority().Received.size() == rest + 1; });
    const auto t2 = Clock::now();
    auto stream = p->a->OpenMessageStream(*grant);
    if (!stream.ok()) {
      state.SkipWithError(stream.error().text().c_str());
      return;
    }
    const auto t3 = Clock::now();
    request += t1 - t0;
    grant_time += t2 - t1;
    open += t3 - t2;
    state.PauseTiming();
    // The peer's side attaches too before the slot is freed again.
    PollUntil([&] { return p->b->Authority().Streams.size() == rest + 1; });
    (void)p->b->Revoke(*grant);
    PollUntil([&] { return p->a->Authority().Received.size() == rest; });
    state.ResumeTiming();
  }
  if (full && !TablesAre(*p, rest, rest, rest)) state.SkipWithError("tables changed during run");
  // Where the time goes, in microseconds per round trip: the request until
  // the peer lists it, the approval until the grant is held, and the open
  // (announce, acceptance, channel) until the stream is attached.
  const double n = double(state.iterations());
  auto us = [&](std::chrono::nanoseconds d) { return n > 0 ? double(d.count()) / 1e3 / n : 0.0; };
  state.counters["request_us"] = us(request);
  state.counters["grant_us"] = us(grant_time);
  state.counters["open_us"] = us(open);
}
BENCHMARK(BM_ControlRoundTrip)->ArgName("full")->Arg(0)->Arg(1)->UseRealTime();

// The housekeeping prune. The tick that runs it every Timings::Tick is not
// reachable from outside, so this times the public call that does the same
// work under the same lock and little else: ApproveRequest of an unknown
// request id takes the operation lock and `mu_`, runs the prune (every
// replay window, pending request, grant and stream checked for expiry),
// finds nothing and refuses. Nothing expires during the run, so the prune
// walks the tables without changing them, as a tick with no work does. (The
// tick also runs the feature sweeps, each one more pass over the stream
// table; message streams give them nothing to do.)
// range(0) = 1: 8 pending requests, 8 grants and 8 streams on both sides
// (the stream table is shared by both directions: 4 opened by each side),
// and all four replay windows at their limit of 256.
void BM_PruneFullTables(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  auto p = OpenPair();
  if (!p) {
    state.SkipWithError("open failed");
    return;
  }
  if (full) {
    if (base::Error err = Fill(*p, kTable, kTable, kTable / 2, kTable / 2)) {
      state.SkipWithError(err.text().c_str());
      return;
    }
  }
  const size_t n = full ? kTable : 0;
  if (!TablesAre(*p, n, n, n)) {
    state.SkipWithError("tables not filled");
    return;
  }
  const base::Bytes unknown(16, 0xee);
  for (auto _ : state) {
    auto r = p->b->ApproveRequest(unknown);
    benchmark::DoNotOptimize(r);
  }
  if (!TablesAre(*p, n, n, n)) state.SkipWithError("tables changed during run");
}
BENCHMARK(BM_PruneFullTables)->ArgName("full")->Arg(0)->Arg(1);

// Authority() with the same tables: one pass over every table under `mu_`
// (the pending, received and issued tables and each stream's ledger state)
// plus the sorted hex lists; no prune.
void BM_AuthorityFullTables(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  auto p = OpenPair();
  if (!p) {
    state.SkipWithError("open failed");
    return;
  }
  if (full) {
    if (base::Error err = Fill(*p, kTable, kTable, kTable / 2, kTable / 2)) {
      state.SkipWithError(err.text().c_str());
      return;
    }
  }
  const size_t n = full ? kTable : 0;
  if (!TablesAre(*p, n, n, n)) {
    state.SkipWithError("tables not filled");
    return;
  }
  for (auto _ : state) {
    AuthoritySnapshot snap = p->b->Authority();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_AuthorityFullTables)->ArgName("full")->Arg(0)->Arg(1);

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

// Mappings of this process, from /proc/self/maps.
int64_t MappingCount() {
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return -1;
  int64_t n = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) n += c == '\n';
  std::fclose(f);
  return n;
}

// What a stream leaves behind once it has closed while its session goes on:
// range(0) streams are opened, attached on both sides and revoked one after
// the other, then the growth of the resident set, of the mappings and of
// the live threads is divided by the number of streams. A receive loop
// that has ended is joined only by the session's teardown, so until then
// each closed stream can keep its loop's stack mapped on both sides;
// "left_after_close" shows what the teardown gives back.
void BM_ClosedStreamResidue(benchmark::State& state) {
  const int streams = int(state.range(0));
  auto p = OpenPair();
  if (!p) {
    state.SkipWithError("open failed");
    return;
  }
  // Warm-up: the first cycles allocate what every later one reuses.
  if (base::Error err = Churn(*p->a, *p->b, 8)) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  const int64_t threads_before = ThreadCount();
  const int64_t resident_before = ResidentBytes();
  const int64_t maps_before = MappingCount();
  int64_t threads_churned = 0, resident_churned = 0, maps_churned = 0;
  for (auto _ : state) {
    if (base::Error err = Churn(*p->a, *p->b, streams)) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    threads_churned = ThreadCount();
    resident_churned = ResidentBytes();
    maps_churned = MappingCount();
  }
  p->a->Close().IgnoreError();
  p->b->Close().IgnoreError();
  const double n = streams;
  state.counters["live_threads_per_closed_stream"] = double(threads_churned - threads_before) / n;
  state.counters["resident_bytes_per_closed_stream"] =
      benchmark::Counter(double(resident_churned - resident_before) / n,
                         benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["mappings_per_closed_stream"] = double(maps_churned - maps_before) / n;
  state.counters["mappings_left_after_close"] = double(MappingCount() - maps_before);
}
BENCHMARK(BM_ClosedStreamResidue)->ArgName("streams")->Arg(512)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kestry::peersession

BENCHMARK_MAIN();
