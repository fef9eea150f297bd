// Desktop pairing through the fake services on loopback, each figure beside
// its anchor in the same run, in alternating rounds so that other load on
// the machine falls on both alike; figures are medians of the rounds.
//
//   LinkPairing: both managers from the provider's Start to both pairings
//     "connected" (a tunnel whose consents are answered at once); anchor:
//     the bare link (both sides from the call to "direct") plus one payload
//     handshake. Goal: at most 1.1x ("link_ratio").
//   WordsPairing: the same by words, the approval and the code answered as
//     soon as they show; anchor: the bare link plus handshake plus a full
//     in-memory short-code exchange. Goal: at most 1.1x ("words_ratio").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/tcp_echo.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/payload/payload.h"
#include "internal/shortpairing/session.h"
#include "internal/testsupport/fake_services.h"
#include "internal/testsupport/memory_transport.h"

namespace {

using namespace std::chrono_literals;
using namespace kestry;
using Clock = std::chrono::steady_clock;

// The initializer runs during static initialization, before main, so the variables are in place
// when the benchmarks start. The final 1 in each call overwrites a value inherited from the shell.
const bool kLoopbackOnly = [] {
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy so that sorting leaves the caller's order alone. For seven rounds it returns index
// 3, the fourth smallest; for an even count it would return the upper of the two middle values.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Services {
  std::unique_ptr<testsupport::FakeServices> fake;
  nativepairing::Config config;
  Services() {
    fake = std::move(*testsupport::FakeServices::Start({}));
    // The client configuration is read back from the running fake, so origin, issuer and issuer
    // key all match the instance just started.
    config.Origin = *rendezvous::ParseURL(fake->Origin());
    config.Issuer = config.Origin;
    config.Issuers = {{fake->KeyID(), fake->IssuerPublicKey()}};
  }
};

// Polls both sides until `done`, answering what they ask; -1 on failure.
template <typename Step>
double Until(Clock::time_point start, Step step) {
  // The limit counts from the caller's start, not from the first poll, so work done before polling
  // uses up part of the 30 seconds and is included in the returned time.
  const auto end = start + 30s;
  while (Clock::now() < end) {
    // A step returns a positive number when finished, a negative one on failure and zero to be
    // polled again.
    const int r = step();
    if (r > 0) return Ms(Clock::now() - start);
    if (r < 0) return -1;
    // The pause limits the resolution: a finished pairing may be noticed about 200 microseconds
    // late, plus the time a step takes.
    std::this_thread::sleep_for(200us);
  }
  return -1;
}

double Pairing(Services& s, const std::string& echo, bool words) {
  // The connection managers are declared before the pairing managers that receive their raw
  // pointers, so they are destroyed after them on each return path. All four exist before the
  // clock starts.
  auto pconn = desktopconnection::Manager::New(nullptr);
  auto jconn = desktopconnection::Manager::New(nullptr);
  auto provider = desktoppairing::Manager::New(nullptr, pconn.get(), s.config);
  auto joiner = desktoppairing::Manager::New(nullptr, jconn.get(), s.config);
  const auto start = Clock::now();
  auto p = provider->Start("tunnel", "provide", "network.v1:[\"" + echo + "\"]", "");
  if (!p.ok()) return -1;
  const std::string pid = p->Connection.ID;
  // The joiner needs the words or link that the provider's Start returned, so the provider has to
  // go first.
  auto j = joiner->Start("tunnel", "join", "network.v1:auto",
                         words ? p->Pairing.Words : p->Pairing.Link);
  if (!j.ok()) return -1;
  const std::string jid = j->Connection.ID;
  bool approved = false, typed = false;
  double ms = Until(start, [&] {
    auto ps = provider->State(pid);
    auto js = joiner->State(jid);
    if (!ps.ok() || !js.ok()) return -1;
    if (ps->Pairing.Phase == "failed" || js->Pairing.Phase == "failed") return -1;
    // The flag takes the outcome of Confirm: a refused approval is tried again on the next poll,
    // and an accepted one is not repeated.
    if (words && !approved && ps->Pairing.Phase == "words-approval") {
      approved = provider->Confirm(pid, "").ok();
    }
    // Plays the person who reads the code on one screen and types it on the other. It waits until
    // the provider shows four characters and the joiner is ready to take them.
    if (words && !typed && ps->Pairing.Code.size() == 4 &&
        js->Pairing.Phase == "words-verification") {
      typed = joiner->Confirm(jid, ps->Pairing.Code).ok();
    }
    // No flag guards this answer, so it may be sent on several polls while the phase still reads
    // "approval". One ID serves both the pairing and the connection manager.
    if (ps->Connection.Phase == "approval") pconn->Input(pid, "approve", "").IgnoreError();
    if (js->Connection.Phase == "approval") jconn->Input(jid, "approve", "").IgnoreError();
    return ps->Pairing.Phase == "connected" && js->Pairing.Phase == "connected" ? 1 : 0;
  });
  provider->Close();
  joiner->Close();
  return ms;
}

double BareLink(Services& s) {
  base::Bytes secret(32, 3);
  ++secret[0];
  const auto start = Clock::now();
  // The joining side gets its own thread because both sides must be connecting at once. On an
  // early return below, the future's destructor waits for this thread, which still uses secret and
  // s by reference.
  auto joiner = std::async(std::launch::async, [&] {
    auto link = nativepairing::ConnectSession(base::Background(), s.config, secret, false);
    if (!link.ok()) return false;
    auto ch = payload::Open(*base::Background(), (*link)->Peer(), secret, "joiner");
    bool ok = ch.ok();
    if (ok) (*ch)->Close().IgnoreError();
    (*link)->Close().IgnoreError();
    return ok;
  });
  auto link = nativepairing::ConnectSession(base::Background(), s.config, secret, true);
  if (!link.ok()) return -1;
  auto ch = payload::Open(*base::Background(), (*link)->Peer(), secret, "initiator");
  // The time is taken as soon as the initiator's Open returns, so waiting for the joiner's result
  // and closing are left out.
  const double ms = Ms(Clock::now() - start);
  const bool ok = ch.ok() && joiner.get();
  if (ch.ok()) (*ch)->Close().IgnoreError();
  (*link)->Close().IgnoreError();
  return ok ? ms : -1;
}

double ShortCode() {
  auto [a, b] = testsupport::NewMemoryTransportPair();
  const std::string words = "abandon ability able";
  const auto start = Clock::now();
  auto creator = shortpairing::Session::Attach(base::Background(), true, words, a);
  auto joiner = shortpairing::Session::Attach(base::Background(), false, words, b);
  // Both Attach calls come after start, so attaching counts towards the figure.
  if (!creator.ok() || !joiner.ok()) return -1;
  bool approved = false, typed = false;
  base::Bytes secret(32, 9);
  double ms = Until(start, [&] {
    auto cs = (*creator)->State();
    auto js = (*joiner)->State();
    if (!approved && cs.Phase == "approval") approved = (*creator)->Approve(secret, "tunnel").ok();
    if (!typed && cs.VerificationCode.size() == 4 && js.Phase == "verification") {
      typed = (*joiner)->Confirm(cs.VerificationCode).ok();
    }
    // Completion is judged at the joiner, and counts only if the secret can really be taken there.
    if (js.Phase == "completed") return (*joiner)->TakeSecret().ok() ? 1 : -1;
    return cs.Phase == "exhausted" || cs.Phase == "closed" ? -1 : 0;
  });
  (*creator)->Close();
  (*joiner)->Close();
  return ms;
}

void Pairings(benchmark::State& state) {
  Services s;
  desktopconnection::testing::TcpEcho echo;
  std::vector<double> link, words, bare, code;
  for (auto _ : state) {
    // Each iteration runs all four measurements in turn, which keeps the anchors and the pairings
    // under similar load.
    bare.push_back(BareLink(s));
    link.push_back(Pairing(s, echo.target(), false));
    code.push_back(ShortCode());
    words.push_back(Pairing(s, echo.target(), true));
    // A negative time marks a failed round. Stopping here keeps it out of the medians.
    if (bare.back() < 0 || link.back() < 0 || code.back() < 0 || words.back() < 0) {
      state.SkipWithError("a round failed");
      return;
    }
  }
  const double b = Median(bare), l = Median(link), c = Median(code), w = Median(words);
  state.counters["bare_link_handshake_ms"] = b;
  state.counters["link_pairing_ms"] = l;
  state.counters["short_code_ms"] = c;
  state.counters["words_pairing_ms"] = w;
  // With medians of 40 ms bare, 10 ms short code, 44 ms by link and 55 ms by words, both ratios
  // come to 1.1: 44 / 40 and 55 / (40 + 10).
  state.counters["link_ratio"] = l / b;
  state.counters["words_ratio"] = w / (b + c);
}
// A fixed count replaces the library's own choice of iterations, so each median rests on seven
// rounds.
BENCHMARK(Pairings)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
