// Native links, each figure measured beside its anchor in the same run, in
// alternating blocks so that other load on the machine falls on both alike;
// the figures are medians of the blocks and the results ratios.
//
//   Admission: credential decode plus SignedAdmission (issuer signature
//     check, credential checks, a fresh proof signed) per call; anchor: raw
//     Ed25519 (one verify, one key from a seed, one sign). Goal: the
//     admission rate at least 0.85 of the anchor's ("ratio" = anchor time
//     over admission time).
//   SignalRoundTrip: one signal sealed, relayed by the fake room and opened,
//     then one back; anchor: a bare Beast WebSocket on loopback echoing a
//     320-byte text frame. Goal: at most 2x the echo ("ratio") and under
//     1 ms.
//   LinkSetUp: both sides from the call to "direct" via the fake issuer and
//     room; anchor: two Peers with the same options reaching "direct" over
//     an in-memory signal pipe. Goal: at most 1.25x ("ratio").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/sync.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/protocol/nativeadmission/nativeadmission.h"
#include "internal/rendezvous/rendezvous.h"
#include "internal/signaling/signaling.h"
#include "internal/testsupport/fake_services.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace {

using namespace std::chrono_literals;
using namespace kestry;
namespace na = protocol::nativeadmission;
using Clock = std::chrono::steady_clock;

// Runs during static initialisation, before main and so before a benchmark can start a service or
// peer. The last argument, 1, replaces values inherited from the shell, so the environment of the
// caller can't change what is measured.
const bool kLoopbackOnly = [] {
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy because it sorts. With an even count it returns the upper of the two middle
// values: 30 blocks give index 15, the 16th smallest. An empty input gives 0 instead of an
// out-of-range read.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Mean nanoseconds per call over n calls of f, where n must be above zero. The first call that
// returns false ends the block with -1, which callers must check before they use the figure; a
// real time can't be negative.
template <typename F>
double NsPerCall(int n, F&& f) {
  auto start = Clock::now();
  for (int k = 0; k < n; ++k) {
    if (!f()) return -1;
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

// ---- Admission ----

struct AdmissionFixture {
  base::SecretBytes issuer_seed = *base::crypto::Ed25519GenerateSeed();
  // Members are initialised in declaration order, so this must stay below issuer_seed, which it
  // reads.
  base::Bytes issuer_pub = *base::crypto::Ed25519PublicKey(issuer_seed.view());
  std::string room = *signaling::DeriveRoomID(base::Bytes(32, 1));
  base::Bytes client_key;  // seed then public key
  base::Bytes credential;
  // A fixed instant, not the wall clock. Admission passes the same value as the time of the check,
  // so the credential, made with now and now + 60, doesn't age however long the run takes.
  uint32_t now = 1700000000;

  AdmissionFixture() {
    auto seed = *base::crypto::Ed25519GenerateSeed();
    client_key.assign(seed.view().begin(), seed.view().end());
    base::Bytes pub = *base::crypto::Ed25519PublicKey(seed.view());
    client_key.insert(client_key.end(), pub.begin(), pub.end());
    // The payload carries the SHA-256 of the client's public key, not the key, so the key pair
    // built above and the credential belong together and must change together.
    auto digest = base::crypto::Sha256(pub);
    na::CredentialPayload p{*rendezvous::base64URLDecodeCanonical(room),
                            na::RoleJoiner,
                            base::Bytes(digest.begin(), digest.end()),
                            base::Bytes(16, 5),
                            now,
                            now + 60,
                            1};
    base::Bytes payload = *na::MarshalCredentialPayload(p);
    // The 3 here, the 3 in the envelope below and the 3 in Admission's key map are the same key
    // ID; the signature input includes it, so change all of them at once.
    base::Bytes sig =
        *base::crypto::Ed25519Sign(issuer_seed.view(), *na::BuildIssuerSignatureInput(3, payload));
    credential = *na::MarshalCredentialEnvelope({3, payload, sig});
  }
};

void Admission(benchmark::State& state) {
  AdmissionFixture f;
  rendezvous::TrustedKeys keys{{3, f.issuer_pub}};
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(f.now));
  base::Bytes message(96, 0x33);
  base::Bytes sig = *base::crypto::Ed25519Sign(f.issuer_seed.view(), message);
  // A view of the seed half of client_key, not a copy; it stays valid because the fixture outlives
  // both lambdas.
  base::ByteView seed = base::ByteView(f.client_key).first(32);
  auto raw = [&] {
    bool ok = base::crypto::Ed25519Verify(f.issuer_pub, message, sig);
    auto pub = base::crypto::Ed25519PublicKey(seed);
    auto own = base::crypto::Ed25519Sign(seed, message);
    // Keeps the compiler from dropping a signature that nothing else reads.
    benchmark::DoNotOptimize(own);
    return ok && pub.ok() && own.ok();
  };
  auto admit = [&] {
    auto h =
        rendezvous::SignedAdmission(f.room, na::RoleJoiner, f.credential, f.client_key, keys, at);
    benchmark::DoNotOptimize(h);
    return h.ok();
  };
  std::vector<double> anchor, subject;
  for (auto _ : state) {
    // Each iteration adds one sample per side, itself the mean of 100 calls, with the anchor first
    // and the subject straight after it.
    anchor.push_back(NsPerCall(100, raw));
    subject.push_back(NsPerCall(100, admit));
    if (anchor.back() < 0 || subject.back() < 0) {
      state.SkipWithError("admission failed");
      return;
    }
  }
  const double a = Median(anchor), x = Median(subject);
  state.counters["ed25519_us"] = a / 1000;
  state.counters["admission_us"] = x / 1000;
  // x is in nanoseconds per call: 200000 gives 200 us and 5000 admissions a second.
  state.counters["per_s"] = 1e9 / x;
  // Anchor over subject, so higher is better, the reverse of the other two benchmarks. With a =
  // 170000 and x = 200000 it is 0.85.
  state.counters["ratio"] = a / x;
}
BENCHMARK(Admission)->Iterations(30)->Unit(benchmark::kMillisecond);

// ---- Signal round trip ----

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A bare WebSocket echo on loopback: one server thread, a blocking client.
class Echo {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when its
  // constructor returns, so the client can connect even if the server thread hasn't reached accept
  // yet.
  Echo()
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        client_(cio_) {
    const auto port = acceptor_.local_endpoint().port();
    server_ = std::thread([this] {
      try {
        websocket::stream<tcp::socket> ws(acceptor_.accept());
        ws.accept();
        beast::flat_buffer buf;
        for (;;) {
          ws.read(buf);
          ws.text(true);
          ws.write(buf.data());
          // Empties the buffer for the next frame; read appends, so without this each echo would
          // also carry the frames before it.
          buf.consume(buf.size());
        }
      } catch (const std::exception&) {
        // The client went away: the run is over.
      }
    });
    client_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // Blocks until the server thread answers the upgrade in ws.accept, so that thread must already
    // be running.
    client_.handshake("127.0.0.1", "/");
    client_.text(true);
  }
  // The shutdown makes the server's blocked read throw, which ends its loop. It must come before
  // the join, which would otherwise wait forever. The error_code overloads keep the destructor
  // from throwing.
  ~Echo() {
    beast::error_code ec;
    client_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    client_.next_layer().close(ec);
    server_.join();
  }
  bool RoundTrip() {
    beast::error_code ec;
    client_.write(boost::asio::buffer(frame_), ec);
    if (!ec) client_.read(buf_, ec);
    buf_.consume(buf_.size());
    return !ec;
  }

 private:
  // Neither context is ever run, since both ends use blocking calls only. They are declared before
  // the acceptor and the socket, which need them at construction and must be destroyed first.
  boost::asio::io_context io_, cio_;
  tcp::acceptor acceptor_;
  websocket::stream<tcp::socket> client_;
  std::thread server_;
  const std::string frame_ = std::string(320, 'x');
  beast::flat_buffer buf_;
};

// The number makes the text of each candidate differ: i = 7 starts with "candidate:7 1 udp". The
// other fields are constant, so the size changes only with the digits of i.
signaling::Signal Candidate(int i) {
  signaling::Signal s;
  s.Type = "candidate";
  s.Candidate = signaling::ICECandidateInit{
      "candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0,
      "ufrag"};
  return s;
}

void SignalRoundTrip(benchmark::State& state) {
  auto services = testsupport::FakeServices::Start({});
  if (!services.ok()) {
    state.SkipWithError(services.error().text().c_str());
    return;
  }
  rendezvous::URL origin = *rendezvous::ParseURL((*services)->Origin());
  rendezvous::TrustedKeys keys{{(*services)->KeyID(), (*services)->IssuerPublicKey()}};
  base::Bytes secret(32, 9);
  std::string room = *signaling::DeriveRoomID(secret);
  // Admits and connects one side, or returns null if a step fails. Both codecs come from the same
  // secret but take opposite roles.
  auto make = [&](bool creator) -> std::unique_ptr<rendezvous::Client> {
    auto headers = rendezvous::AcquireAdmission(base::Background(), &origin, room, creator ? 1 : 2,
                                                keys, nullptr);
    if (!headers.ok()) return nullptr;
    std::shared_ptr<signaling::Codec> codec =
        *signaling::NewCodec(secret, creator ? "initiator" : "joiner");
    auto c = rendezvous::Client::New(&origin, room, codec, *headers);
    if (!c.ok() || (*c)->Connect(*base::Background())) return nullptr;
    return std::move(*c);
  };
  auto a = make(true);
  auto b = make(false);
  if (!a || !b || !(*services)->WaitMembers(room, 2, 5000ms)) {
    state.SkipWithError("room not ready");
    return;
  }
  Echo echo;
  // One deadline for all the blocks together. It bounds each Pop, so a lost signal ends in a
  // failed block, not a hang.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
  int i = 0;
  // Strict lock step: b sends only after it has popped a's signal, so at most one signal is in
  // flight. SendSignal returns an error, hence the negation. ctx is captured by name because it is
  // a structured binding.
  auto relayed = [&, &ctx = ctx] {
    ++i;
    return !a->SendSignal(*ctx, Candidate(i)) && b->Signals().Pop(*ctx).ok() &&
           !b->SendSignal(*ctx, Candidate(i)) && a->Signals().Pop(*ctx).ok();
  };
  std::vector<double> anchor, subject;
  bool failed = false;
  for (auto _ : state) {
    anchor.push_back(NsPerCall(100, [&] { return echo.RoundTrip(); }));
    subject.push_back(NsPerCall(100, relayed));
    if (anchor.back() < 0 || subject.back() < 0) {
      // Leaves the loop without returning, so that the cancel and both closes below still run
      // before the error is reported.
      failed = true;
      break;
    }
  }
  cancel();
  a->Close().IgnoreError();
  b->Close().IgnoreError();
  if (failed) {
    state.SkipWithError("relay failed");
    return;
  }
  const double e = Median(anchor), x = Median(subject);
  state.counters["echo_us"] = e / 1000;
  state.counters["round_trip_us"] = x / 1000;
  state.counters["ratio"] = x / e;
}
// Each side's codec seals at most 4096 signals: 30 blocks of 100.
BENCHMARK(SignalRoundTrip)->Iterations(30)->Unit(benchmark::kMillisecond);

// ---- Link set-up ----

// Two Peers whose signals cross through queues, one pump thread each way.
double BarePeersMs() {
  // Declared before the peers, whose callbacks hold references to them, so the queues are
  // destroyed last. TryPush doesn't wait for room, so a callback isn't held up by a slow pump.
  base::Queue<signaling::Signal> to_j(64), to_i(64);
  webrtcpeer::Options o;
  // Started before the peers are built, so their construction counts towards the anchor.
  auto start = Clock::now();
  auto i = webrtcpeer::New(
      webrtcpeer::RoleInitiator,
      [&](const base::Context&, const signaling::Signal& s) { return to_j.TryPush(s); }, o);
  auto j = webrtcpeer::New(
      webrtcpeer::RoleJoiner,
      [&](const base::Context&, const signaling::Signal& s) { return to_i.TryPush(s); }, o);
  if (!i.ok() || !j.ok()) return -1;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  // Feeds one peer until Pop fails, which is how cancel ends the thread. An error from
  // HandleSignal is dropped; if it matters, WaitDirect fails.
  auto pump = [&ctx = ctx](base::Queue<signaling::Signal>& q,
                           const std::shared_ptr<webrtcpeer::Peer>& to) {
    for (;;) {
      auto s = q.Pop(*ctx);
      if (!s.ok()) return;
      to->HandleSignal(*ctx, *s).IgnoreError();
    }
  };
  std::thread pj([&] { pump(to_j, *j); });
  std::thread pi([&] { pump(to_i, *i); });
  double ms = -1;
  // Only the initiator is started; the joiner acts on the signals pumped to it. The time is taken
  // once both sides report direct, and a failure leaves ms at -1.
  if (!(*i)->Start(*ctx) && !(*i)->WaitDirect(*ctx, 0).second &&
      !(*j)->WaitDirect(*ctx, 0).second) {
    ms = Ms(Clock::now() - start);
  }
  // Must precede the joins: the pumps would otherwise sit in Pop until the 20 s deadline. The
  // peers are closed after the joins, so no pump hands a signal to a closed peer.
  cancel();
  pj.join();
  pi.join();
  (*i)->Close().IgnoreError();
  (*j)->Close().IgnoreError();
  return ms;
}

// Both sides of a persistent link through the fakes; the error, if any.
base::Result<double> LinkMs(const nativepairing::Config& config) {
  base::Bytes secret = *base::crypto::RandomBytes(32);
  auto start = Clock::now();
  // A placeholder error that the thread overwrites; it may be read only after t.join().
  base::Result<nativepairing::LinkPtr> joiner = base::Error();
  std::thread t([&] {
    joiner = nativepairing::ConnectPersistent(base::Background(), config, secret, false);
  });
  auto creator = nativepairing::ConnectPersistent(base::Background(), config, secret, true);
  t.join();
  // Taken after both calls have returned, so it covers the slower side, and before the closes,
  // which don't count.
  const double ms = Ms(Clock::now() - start);
  if (creator.ok()) (*creator)->Close().IgnoreError();
  if (joiner.ok()) (*joiner)->Close().IgnoreError();
  // Whichever side did connect has been closed by now. If both failed, the creator's error is the
  // one returned.
  if (!creator.ok()) return creator.error();
  if (!joiner.ok()) return joiner.error();
  return ms;
}

void LinkSetUp(benchmark::State& state) {
  auto services = testsupport::FakeServices::Start({});
  if (!services.ok()) {
    state.SkipWithError(services.error().text().c_str());
    return;
  }
  nativepairing::Config config;
  config.Origin = *rendezvous::ParseURL((*services)->Origin());
  config.Issuer = config.Origin;
  config.Issuers = {{(*services)->KeyID(), (*services)->IssuerPublicKey()}};
  std::vector<double> anchor, subject;
  for (auto _ : state) {
    const double bare = BarePeersMs();
    if (bare < 0) {
      state.SkipWithError("no direct connection between bare peers");
      return;
    }
    auto link = LinkMs(config);
    if (!link.ok()) {
      state.SkipWithError(link.error().text().c_str());
      return;
    }
    // Stored only once both measurements have succeeded, so the two medians cover the same rounds.
    anchor.push_back(bare);
    subject.push_back(*link);
  }
  const double a = Median(anchor), x = Median(subject);
  state.counters["bare_ms"] = a;
  state.counters["link_ms"] = x;
  state.counters["ratio"] = x / a;
}
BENCHMARK(LinkSetUp)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
