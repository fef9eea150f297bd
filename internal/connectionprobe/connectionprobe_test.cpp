// The probe server against a test prober, over two Peers on the fake stack.
#include "internal/connectionprobe/connectionprobe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/rtc/fake.h"

namespace kestry::connectionprobe {
namespace {

// Nothing leaves loopback: set before the stack reads its environment.
const bool kLoopbackOnly = [] {
  // The last argument, 1, replaces a value already present, so settings from the surrounding
  // environment do not reach the tests.
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

using namespace std::chrono_literals;
using rtc::FakePeerConnection;
using webrtcpeer::Peer;
using webrtcpeer::StreamChannel;

// An upper limit for waits in real time; the settable clock below has no effect on it.
constexpr auto kWait = 10s;

// The factory hands out the fake that the test already holds, so the test can drive the connection
// behind the Peer. With streams false the channel options stay unset, which is how ServeArguments
// reaches ErrUnsupported.
webrtcpeer::Options FakeOptions(std::shared_ptr<FakePeerConnection> pc, bool streams = true) {
  webrtcpeer::Options o;
  o.ICEServers = std::vector<std::string>{};
  o.NewPeerConnection =
      [pc](const rtc::Configuration&) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
    return std::shared_ptr<rtc::PeerConnection>(pc);
  };
  if (streams) o.StreamChannels = webrtcpeer::StreamChannelOptions{};
  return o;
}

// Waits until the pair change has been delivered, then removes the handler. The handler refers to
// the local event, so it must be gone before this function returns.
void SelectQuietly(FakePeerConnection& pc) {
  base::Event delivered;
  pc.OnSelectedCandidatePairChange([&](const rtc::CandidatePair&) { delivered.Set(); });
  pc.SetSelectedPair(FakePeerConnection::HostPair());
  EXPECT_TRUE(delivered.WaitFor(kWait));
  pc.OnSelectedCandidatePairChange(nullptr);
}

// A settable clock.
struct Clock {
  // The serving thread reads the time while the test thread advances it.
  std::mutex mu;
  base::TimePoint now = base::Clock::now();
  base::TimePoint Now() {
    std::lock_guard<std::mutex> lock(mu);
    return now;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu);
    now += d;
  }
};

// A prober (initiator) and a server (joiner) on a direct fake path, with
// Serve running on a thread of its own.
struct Probe {
  // `real`: the real stack over loopback, where data never outruns a
  // channel's open and callbacks (the fake drops such messages, which a
  // server that answers at once, as in the cooldown, runs into).
  explicit Probe(
      Authorize authorize = [] { return base::Error(); }, bool real = false) {
    if (real) {
      ConnectReal();
    } else {
      // The path is linked and selected on both fakes before the Peers are created, so the Peers
      // find a direct path already in place.
      FakePeerConnection::Link(*ppc, *spc);
      SelectQuietly(*ppc);
      SelectQuietly(*spc);
      auto sink = [](const base::Context&, const signaling::Signal&) { return base::Error(); };
      server = *webrtcpeer::New("joiner", sink, FakeOptions(spc));
      prober = *webrtcpeer::New("initiator", sink, FakeOptions(ppc));
    }
    auto [c, cancel] = base::WithTimeout(base::Background(), kWait);
    // An error converts to true, so EXPECT_FALSE here and below means that no error came back.
    EXPECT_FALSE(server->WaitDirect(*c, 0).second);
    EXPECT_FALSE(prober->WaitDirect(*c, 0).second);
    cancel();
    std::tie(ctx, stop) = base::WithCancel(base::Background());
    ServeOptions options;
    // The gate and the cooldown follow the test's clock, which stands still unless a test advances
    // it. Within one stream the gate therefore asks the authoriser once and then reuses that
    // answer.
    options.Now = [this] { return clock.Now(); };
    // Every request the server reads is authorised first; the count tells
    // a prober that the server holds its stream (the fake stack drops
    // messages that reach a channel before its callbacks are attached).
    Authorize counted = [this, authorize] {
      // Counted before the call, so a refused request also releases a prober waiting in Open.
      authorizations++;
      return authorize();
    };
    // Started last, since the thread uses ctx, server and clock, which must all be set by then.
    thread = std::thread(
        [this, counted, options] { served = ServeWithOptions(ctx, server, counted, options); });
  }
  ~Probe() {
    // The order matters: stop makes Serve return, join makes it legal to read served from this
    // thread, and only then are the Peers closed.
    stop();
    thread.join();
    EXPECT_FALSE(served) << served.text();
    prober->Close().IgnoreError();
    server->Close().IgnoreError();
  }

  // Opens a probe stream; with `served` waits until the server is reading
  // it (outside the cooldown the server authorises before it reads).
  std::shared_ptr<StreamChannel> Open(bool served = true) {
    // Read before the stream is opened; the server may authorise it at once, and a later reading
    // could already include that and leave the loop waiting for nothing.
    const int before = authorizations.load();
    auto s = prober->OpenStreamChannel(*base::Background(), Id());
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (served) {
      auto end = std::chrono::steady_clock::now() + kWait;
      while (authorizations.load() == before && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
      }
    }
    return s.ok() ? *s : nullptr;
  }
  // The counter in the first byte keeps the ids of one Probe distinct for up to 255 streams.
  base::Bytes Id() {
    base::Bytes id(16, 0);
    id[0] = uint8_t(++next_id);
    return id;
  }
  static void Send(StreamChannel& s, base::ByteView frame) {
    EXPECT_FALSE(s.SendFrame(*base::Background(), frame));
  }
  // The next frame, or empty once the stream ended.
  static base::Bytes Next(StreamChannel& s) {
    auto [c, cancel] = base::WithTimeout(base::Background(), kWait);
    auto f = s.IncomingFrames().Pop(*c);
    cancel();
    if (!f.ok()) {
      // A closed queue is the only accepted way for a stream to end. A timeout also returns an
      // empty frame but fails the test here.
      EXPECT_TRUE(base::Is(f.error(), base::ErrQueueClosed)) << f.error().text();
      return {};
    }
    return std::move(*f);
  }
  static std::string ErrorText(const base::Bytes& f) {
    if (f.size() < 2 || f[0] != FrameError) return "<not an error frame>";
    // The text starts after the type and length bytes.
    return std::string(f.begin() + 2, f.end());
  }
  // Opens a stream, asks for `kind` and returns the stream after "ready".
  std::shared_ptr<StreamChannel> Request(uint8_t kind) {
    auto s = Open();
    const uint8_t req[] = {FrameRequest, WireVersion, kind};
    Send(*s, req);
    // Takes the ready frame off the queue, so the next frame a test reads belongs to the probe
    // itself.
    EXPECT_EQ(Next(*s), (base::Bytes{FrameReady, kind}));
    return s;
  }

  // A void function apart from the constructor because ASSERT_FALSE returns from the function it
  // is in, which a constructor does not allow.
  void ConnectReal() {
    // Each side's signal callback fills the queue that the other side is fed from.
    base::Queue<signaling::Signal> to_server(4), to_prober(4);
    webrtcpeer::Options o;
    o.ICEServers = std::vector<std::string>{};
    o.DisableTrickleICE = true;
    o.StreamChannels = webrtcpeer::StreamChannelOptions{};
    server = *webrtcpeer::New(
        "joiner",
        [&](const base::Context&, const signaling::Signal& s) { return to_prober.TryPush(s); }, o);
    prober = *webrtcpeer::New(
        "initiator",
        [&](const base::Context&, const signaling::Signal& s) { return to_server.TryPush(s); }, o);
    // Hides the member ctx, which the constructor sets only after this function returns.
    auto ctx = base::Background();
    // The exchange is one signal each way: Start leaves one in to_server, handling it leaves the
    // answer in to_prober, and handling that finishes the setup. Each pop relies on the step
    // before it having pushed.
    ASSERT_FALSE(prober->Start(*ctx));
    ASSERT_FALSE(server->HandleSignal(*ctx, *to_server.TryPop()));
    ASSERT_FALSE(prober->HandleSignal(*ctx, *to_prober.TryPop()));
  }

  std::shared_ptr<FakePeerConnection> ppc = std::make_shared<FakePeerConnection>();
  std::shared_ptr<FakePeerConnection> spc = std::make_shared<FakePeerConnection>();
  std::shared_ptr<Peer> prober, server;
  Clock clock;
  base::ContextPtr ctx;
  base::CancelFunc stop;
  std::thread thread;
  base::Error served;
  // Atomic because the serving thread increments it while Open polls it.
  std::atomic<int> authorizations{0};
  int next_id = 0;
};

void RunLatency(StreamChannel& s) {
  for (int i = 0; i < LatencySamples; ++i) {
    // The filler differs from round to round, so a reply from an earlier round would not match.
    // Round 2 sends 4, 2 and 32 bytes of 6 and expects the same with 5 in front.
    base::Bytes echo(2 + EchoBytes, uint8_t(i * 3));
    echo[0] = FrameLatencyEcho;
    echo[1] = uint8_t(i);
    Probe::Send(s, echo);
    base::Bytes reply = Probe::Next(s);
    echo[0] = FrameLatencyReply;
    EXPECT_EQ(reply, echo);
  }
}

// The server's helper of this name is local to its own source file, so the test builds its
// expected frames independently.
base::Bytes Counts(uint8_t type, uint32_t frames, uint32_t bytes) {
  base::Bytes b{type};
  base::AppendUint32(b, frames);
  base::AppendUint32(b, bytes);
  return b;
}

base::Bytes WithDigest(base::Bytes b, base::ByteView data) {
  auto d = base::crypto::Sha256(data);
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

// Uploads `total` bytes in data frames and checks each window ack.
base::Bytes Upload(StreamChannel& s, uint32_t total) {
  base::Bytes data(total);
  // The pattern repeats every 256 bytes, and 16379 is not a multiple of that, so neighbouring full
  // frames differ and swapping them would change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  uint32_t seq = 0, sent = 0;
  while (sent < total) {
    uint32_t n = std::min<uint32_t>(DataPayload, total - sent);
    base::Bytes f{FrameUploadData};
    base::AppendUint32(f, seq);
    f.insert(f.end(), data.begin() + sent, data.begin() + sent + n);
    Probe::Send(s, f);
    seq++;
    sent += n;
    // Acknowledgements must be read as they come, or a later read would meet one in place of the
    // frame it expects. A full upload brings eight, the last at frame 128 with 2096512 bytes.
    if (seq % BatchFrames == 0) {
      EXPECT_EQ(Probe::Next(s), Counts(FrameUploadAck, seq, sent));
    }
  }
  return data;
}

// Runs the download phase as a prober must; `bad_ack` spoils the first
// window acknowledgement.
void Download(StreamChannel& s, bool bad_ack = false) {
  const uint8_t req[] = {FrameDownloadRequest};
  Probe::Send(s, req);
  base::Bytes got;
  uint32_t seq = 0;
  for (;;) {
    base::Bytes f = Probe::Next(s);
    ASSERT_FALSE(f.empty());
    if (f[0] == FrameDownloadEnd) {
      // The digest is computed over the bytes received, so this one comparison covers the payload
      // as well as the counts.
      EXPECT_EQ(f, WithDigest(Counts(FrameDownloadEnd, MaxDataFrames, ThroughputBytes), got));
      base::Bytes fin = f;
      // The final acknowledgement is the end frame under another type, which is what the server
      // compares against.
      fin[0] = FrameDownloadFinalAck;
      Probe::Send(s, fin);
      return;
    }
    ASSERT_EQ(f[0], FrameDownloadData);
    EXPECT_EQ(base::GetUint32(&f[1]), seq);
    got.insert(got.end(), f.begin() + DataHeader, f.end());
    seq++;
    if (seq % BatchFrames == 0) {
      // The spoiled acknowledgement is off by a single byte in its total, with the frame count
      // still right.
      Probe::Send(s, Counts(FrameDownloadAck, seq, uint32_t(got.size()) + (bad_ack ? 1 : 0)));
      if (bad_ack) {
        // The server ends the stream without an error frame.
        EXPECT_TRUE(Probe::Next(s).empty());
        return;
      }
    }
  }
}

TEST(ConnectionProbe, ServeArguments) {
  auto ctx = base::Background();
  auto ok = [] { return base::Error(); };
  auto pc = std::make_shared<FakePeerConnection>();
  auto sink = [](const base::Context&, const signaling::Signal&) { return base::Error(); };
  // Without stream channels the last case below also returns at once, so all four calls can run on
  // the test's own thread.
  auto peer = *webrtcpeer::New("joiner", sink, FakeOptions(pc, /*streams=*/false));
  EXPECT_TRUE(base::Is(Serve(nullptr, peer, ok), ErrContextInvalid));
  EXPECT_TRUE(base::Is(Serve(ctx, nullptr, ok), ErrPeerInvalid));
  EXPECT_TRUE(base::Is(Serve(ctx, peer, nullptr), ErrAuthorizerRequired));
  EXPECT_TRUE(base::Is(Serve(ctx, peer, ok), ErrUnsupported));
  peer->Close().IgnoreError();
}

TEST(ConnectionProbe, LatencyThenCooldownThenServedAgain) {
  Probe p([] { return base::Error(); }, /*real=*/true);
  auto s = p.Request(KindLatency);
  RunLatency(*s);
  EXPECT_TRUE(Probe::Next(*s).empty());  // the server closes the stream
  // Within the cooldown: an error frame, no request read.
  auto early = p.Open(/*served=*/false);
  // Exactly 10s because the clock has not moved since the first request ended.
  EXPECT_EQ(Probe::ErrorText(Probe::Next(*early)), "CONNECTION_PROBE_COOLDOWN: retry in 10s");
  EXPECT_TRUE(Probe::Next(*early).empty());
  p.clock.Advance(9500ms);
  auto later = p.Open(/*served=*/false);
  // 10 s less the 9.5 s that passed. The early attempt did not restart the cooldown, or this would
  // still say 10s.
  EXPECT_EQ(Probe::ErrorText(Probe::Next(*later)), "CONNECTION_PROBE_COOLDOWN: retry in 500ms");
  // Brings the clock to the deadline itself, which already counts as over.
  p.clock.Advance(500ms);
  auto again = p.Request(KindLatency);
  RunLatency(*again);
}

TEST(ConnectionProbe, ThroughputBothWays) {
  Probe p;
  auto s = p.Request(KindThroughput);
  base::Bytes data = Upload(*s, ThroughputBytes);
  // 129 frames: 128 full ones and a last one of 640 bytes.
  Probe::Send(*s, WithDigest(Counts(FrameUploadEnd, MaxDataFrames, ThroughputBytes), data));
  EXPECT_EQ(Probe::Next(*s),
            WithDigest(Counts(FrameUploadFinalAck, MaxDataFrames, ThroughputBytes), data));
  Download(*s);
  EXPECT_TRUE(Probe::Next(*s).empty());
}

TEST(ConnectionProbe, DownloadWithoutUploadEndAndBadWindowAck) {
  Probe p;
  auto s = p.Request(KindThroughput);
  // No upload end frame follows. The byte total alone opens the download, so the server goes on to
  // send data.
  Upload(*s, ThroughputBytes);
  Download(*s, /*bad_ack=*/true);
}

TEST(ConnectionProbe, RefusedRequestsStartNoCooldown) {
  struct Case {
    std::string name;
    base::Bytes request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"kind 3", {FrameRequest, WireVersion, 3}, "CONNECTION_PROBE_KIND_INVALID"},
      {"version 2", {FrameRequest, 2, KindLatency}, "CONNECTION_PROBE_PROTOCOL"},
      {"long", {FrameRequest, WireVersion, KindLatency, 0}, "CONNECTION_PROBE_PROTOCOL"},
      {"type", {FrameReady, WireVersion, KindLatency}, "CONNECTION_PROBE_PROTOCOL"},
  };
  // One server for all the cases, with a clock that never moves: had a refusal started a cooldown,
  // the next case would read a cooldown text instead of its own.
  Probe p;
  for (const auto& c : cases) {
    auto s = p.Open();
    Probe::Send(*s, c.request);
    EXPECT_EQ(Probe::ErrorText(Probe::Next(*s)), c.want) << c.name;
  }
  // No cooldown was started: a real request is served at once.
  RunLatency(*p.Request(KindLatency));
}

TEST(ConnectionProbe, UnauthorizedGetsItsExactErrorFrame) {
  // Atomic because the authoriser runs on the serving thread.
  std::atomic<bool> allow{false};
  Probe p([&] { return allow ? base::Error() : base::Error::New("CONNECTION_PROBE_NOT_ACTIVE"); },
          /*real=*/true);
  auto s = p.Open();
  // The authoriser's own text, CONNECTION_PROBE_NOT_ACTIVE, must not appear in the frame.
  EXPECT_EQ(Probe::ErrorText(Probe::Next(*s)), "CONNECTION_PROBE_UNAUTHORIZED");
  allow = true;
  // Served although the clock has not moved past the lease: the refusal was stored in the first
  // stream's gate, and this stream has its own.
  RunLatency(*p.Request(KindLatency));
}

TEST(ConnectionProbe, BadPhaseFramesGetAProtocolErrorFrame) {
  struct Case {
    std::string name;
    std::function<void(StreamChannel&)> run;
  };
  // With n of 0 the frame is just the 5-byte header, which the server must refuse as empty.
  auto data_frame = [](uint32_t seq, size_t n) {
    base::Bytes f{FrameUploadData};
    base::AppendUint32(f, seq);
    f.resize(f.size() + n, 0x5a);
    return f;
  };
  const std::vector<Case> cases = {
      {"echo index",
       [](StreamChannel& s) {
         base::Bytes echo(2 + EchoBytes, 0);
         echo[0] = FrameLatencyEcho;
         echo[1] = 1;  // expected 0
         Probe::Send(s, echo);
       }},
      {"sequence", [&](StreamChannel& s) { Probe::Send(s, data_frame(1, 10)); }},
      {"empty data", [&](StreamChannel& s) { Probe::Send(s, data_frame(0, 0)); }},
      {"over 2 MiB",
       [&](StreamChannel& s) {
         // 128 full frames, then one byte too many in the 129th.
         Upload(s, 128 * uint32_t(DataPayload));
         // 640 bytes are still allowed after 128 full frames, so this frame carries 641. Its
         // sequence number, 128, is the right one, which leaves the size as the only reason to
         // refuse.
         Probe::Send(s, data_frame(MaxDataFrames - 1, ThroughputBytes - 128 * DataPayload + 1));
       }},
      {"130th frame",
       [&](StreamChannel& s) {
         // 129 frames of 100 bytes: the next one is one too many.
         for (uint32_t i = 0; i < MaxDataFrames; ++i) {
           // 129 frames of 100 bytes come to 12900, far below 2 MiB, so only the frame limit can
           // refuse the next one.
           Probe::Send(s, data_frame(i, 100));
           // Takes the window acknowledgements off the queue, so that the frame read after the
           // case is the error frame.
           if ((i + 1) % BatchFrames == 0) Probe::Next(s);
         }
         Probe::Send(s, data_frame(MaxDataFrames, 100));
       }},
      {"download early",
       [](StreamChannel& s) {
         const uint8_t req[] = {FrameDownloadRequest};
         Probe::Send(s, req);
       }},
      {"digest bit",
       [](StreamChannel& s) {
         base::Bytes data = Upload(s, ThroughputBytes);
         base::Bytes end = WithDigest(Counts(FrameUploadEnd, MaxDataFrames, ThroughputBytes), data);
         // Counts and length stay correct, so the digest comparison is what must fail.
         end.back() ^= 1;
         Probe::Send(s, end);
       }},
  };
  for (const auto& c : cases) {
    // A new server for each case: the request is of a valid kind, so even a failed probe starts
    // the cooldown and would block the next case.
    Probe p;
    auto s = p.Request(c.name == "echo index" ? KindLatency : KindThroughput);
    c.run(*s);
    EXPECT_EQ(Probe::ErrorText(Probe::Next(*s)), "CONNECTION_PROBE_PROTOCOL") << c.name;
    EXPECT_TRUE(Probe::Next(*s).empty()) << c.name;
  }
}

TEST(ConnectionProbe, ServeEndsQuietlyWhenThePeerCloses) {
  Probe p;
  // The context is still live here, so it is the closed peer alone that must make Serve return
  // without an error.
  p.server->Close().IgnoreError();
  p.thread.join();
  EXPECT_FALSE(p.served);
  // The destructor joins the thread again, and joining one that was already joined throws. An
  // empty thread gives it something to join.
  p.thread = std::thread([] {});
}

TEST(ConnectionProbe, ErrorFrames) {
  // No error is encoded as the text of ErrProtocol, which has 25 characters.
  EXPECT_EQ(EncodeErrorFrame(base::Error()),
            (base::Bytes{3,   25,  'C', 'O', 'N', 'N', 'E', 'C', 'T', 'I', 'O', 'N', '_', 'P',
                         'R', 'O', 'B', 'E', '_', 'P', 'R', 'O', 'T', 'O', 'C', 'O', 'L'}));
  base::Bytes long_frame = EncodeErrorFrame(base::Error::New(std::string(300, 'x')));
  // The 300 characters are cut to 255, plus the type and length bytes.
  EXPECT_EQ(long_frame.size(), 257u);
  EXPECT_EQ(long_frame[1], 255);
  // SameAs asks for the bare sentinel; the case with a text below carries a detail and is matched
  // with Is.
  EXPECT_TRUE(ParseErrorFrame(base::Bytes{3, 0}).SameAs(ErrRejected));
  base::Error with_text = ParseErrorFrame(base::Bytes{3, 2, 'N', 'O'});
  EXPECT_EQ(with_text.text(), "CONNECTION_PROBE_REJECTED: NO");
  EXPECT_TRUE(base::Is(with_text, ErrRejected));
  // The length byte says three but two bytes follow; the next frame is too short to have a length
  // byte.
  EXPECT_TRUE(ParseErrorFrame(base::Bytes{3, 3, 'N', 'O'}).SameAs(ErrProtocol));
  EXPECT_TRUE(ParseErrorFrame(base::Bytes{3}).SameAs(ErrProtocol));
}

TEST(ConnectionProbe, CooldownTexts) {
  EXPECT_EQ(CooldownError(9500ms).text(), "CONNECTION_PROBE_COOLDOWN: retry in 9.5s");
  EXPECT_EQ(CooldownError(250ms).text(), "CONNECTION_PROBE_COOLDOWN: retry in 250ms");
  // 1234.4 ms rounds to 1234 ms.
  EXPECT_EQ(CooldownError(std::chrono::microseconds(1234400)).text(),
            "CONNECTION_PROBE_COOLDOWN: retry in 1.234s");
  EXPECT_TRUE(base::Is(CooldownError(1s), ErrCooldown));
}

TEST(ConnectionProbe, NormalizedAcceptErrors) {
  EXPECT_TRUE(base::Is(NormalizeOpenError(webrtcpeer::ErrStreamChannelsDisabled), ErrUnsupported));
  // The wrapped text shows both parts, the probe's sentinel and then the cause.
  EXPECT_EQ(NormalizeOpenError(webrtcpeer::ErrStreamChannelClosed).text(),
            "CONNECTION_PROBE_UNSUPPORTED: STREAM_CHANNEL_CLOSED");
  // The two direct-path errors are replaced, not wrapped, so the result is the sentinel itself.
  EXPECT_TRUE(NormalizeOpenError(webrtcpeer::ErrStreamPathNotDirect).SameAs(ErrDirectRequired));
  EXPECT_TRUE(NormalizeOpenError(webrtcpeer::ErrStreamBeforeDirect).SameAs(ErrDirectRequired));
  // Errors that are not about streams pass on to NormalizeError, which keeps the cause matchable
  // beside the new sentinel.
  base::Error t = NormalizeOpenError(base::ErrDeadlineExceeded);
  EXPECT_TRUE(base::Is(t, ErrTimeout) && base::Is(t, base::ErrDeadlineExceeded));
  EXPECT_TRUE(base::Is(NormalizeOpenError(base::ErrCanceled), ErrCanceled));
  base::Error other = base::Error::New("OTHER");
  EXPECT_TRUE(NormalizeOpenError(other).SameAs(other));
  EXPECT_FALSE(NormalizeOpenError(base::Error()));
}

TEST(ConnectionProbe, GateReusesItsResultForTheLease) {
  Clock clock;
  int calls = 0;
  AuthorizationGate gate(
      [&] {
        calls++;
        // Refuses once and permits from then on, so a reused answer can be told from a fresh one
        // by its value as well as by the count.
        return calls == 1 ? base::Error::New("NO") : base::Error();
      },
      [&] { return clock.Now(); });
  EXPECT_TRUE(gate.Check());
  clock.Advance(49ms);
  EXPECT_TRUE(gate.Check());  // the refusal lasts the lease
  EXPECT_EQ(calls, 1);
  // Now 50 ms since the stored result, no longer less than the lease, so the authoriser is asked
  // again.
  clock.Advance(1ms);
  EXPECT_FALSE(gate.Check());
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(base::Is(Check(nullptr), ErrAuthorizerRequired));
  // A gate that exists but has no authoriser gives the same error as no gate at all.
  AuthorizationGate empty(nullptr);
  EXPECT_TRUE(base::Is(Check(&empty), ErrAuthorizerRequired));
  EXPECT_TRUE(base::Is(Cancel(nullptr), ErrSessionInvalid));
  Session session;
  // Nothing was set in this session, so there is nothing to cancel, and that is not an error.
  EXPECT_FALSE(Cancel(&session));
}

}  // namespace
}  // namespace kestry::connectionprobe
