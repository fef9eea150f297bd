/*
 * Runs the providing and joining stream loops over fake peer links, in-memory control pipes and
 * real loopback sockets, and checks their returned errors, reported failure lines and ledger
 * slots. Tunnel makes one path of both loops: a client connects to the listener, the joiner opens
 * a stream, the provider dials an echo server and the bytes come back. ProviderOnly and JoinerOnly
 * run one loop while the test plays the other side with its own control records. Tests change a
 * fixture's settings before Start, since the loop thread reads them, and read the loop's error
 * after joining that thread.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/testsupport/watchdog.h"
#include "internal/tunnel/fake_peer_test_util.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {
namespace {

using namespace std::chrono_literals;

// Every test of the binary runs under a watchdog, so that a loop or a
// bridge that never ends fails the run instead of hanging it.
class WatchdogPerTest final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    dog_ = std::make_unique<testsupport::Watchdog>(120s);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { dog_.reset(); }
  std::unique_ptr<testsupport::Watchdog> dog_;
};
// Initialising this constant registers the listener before main runs, so the binary needs no main
// of its own. googletest takes ownership of an appended listener, hence the new without a delete.
[[maybe_unused]] const bool kWatchdogInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogPerTest);
  return true;
}();

// Tests rely on these fixed values: a record binds to the grant when it carries generation 1 and
// sixteen bytes of 2, and other values provoke a mismatch. The validity of 600000 ms is ten
// minutes, longer than the 120 s watchdog, so no test meets the grant's own expiry by waiting. The
// descriptor names port 22, but the provider loop is handed the echo server's target separately.
featurecap::Grant TestGrant(uint32_t streams, uint32_t bytes,
                            uint32_t feature = featurecap::TCPConnect) {
  featurecap::Grant g;
  g.Generation = 1;
  g.RequestID = base::Bytes(16, 1);
  g.GrantID = base::Bytes(16, 2);
  g.Feature = feature;
  g.ResourceDescriptor = *protocol::tcpresource::Marshal({4, {127, 0, 0, 1}, 22});
  g.ValidForMS = 600000;
  g.MaxStreams = streams;
  g.MaxBytes = bytes;
  return g;
}

uint16_t PortOf(const std::string& address) {
  return uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A loopback service that echoes every connection until end of input.
class EchoServer {
 public:
  EchoServer() {
    // Port 0 lets the system pick a free port; the real one is read back from the listener's
    // address.
    listener_ = std::move(*platformListen("tcp4", TCPAddress{{127, 0, 0, 1}, 0}));
    port_ = PortOf(listener_->Address());
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) break;
        // Shared between the worker and conns_, so that the destructor can interrupt a connection
        // while its worker is still blocked reading from it.
        std::shared_ptr<TCPConn> conn(std::move(*c));
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(conn);
        workers_.emplace_back([conn] {
          base::Bytes buf(65536);
          for (;;) {
            IOResult r = conn->Read(base::MutableByteView(buf));
            // Bytes that arrive together with an error are echoed first; the error is looked at
            // only after they have been written.
            base::ByteView rest(buf.data(), size_t(r.count));
            while (!rest.empty()) {
              IOResult w = conn->Write(rest);
              if (w.err) return;
              // A write may take fewer bytes than offered, so the rest is offered again until
              // nothing is left.
              rest = rest.subspan(size_t(w.count));
            }
            if (r.err) break;
          }
          // Closing just the write half gives the peer its end of input after the last echoed
          // byte. A failed write returns earlier and skips this.
          conn->CloseWrite().IgnoreError();
        });
      }
    });
  }
  ~EchoServer() {
    // The order matters: once the accept thread is joined, no connection or worker can be added.
    // Interrupting the connections then wakes workers blocked in a read, and without that the
    // joins could wait forever. Holding mu_ across the joins cannot deadlock, because workers do
    // not take it.
    listener_->Interrupt();
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->Interrupt();
    for (auto& w : workers_) w.join();
  }
  Descriptor target() const { return Descriptor{4, {127, 0, 0, 1}, port_}; }

 private:
  std::unique_ptr<TCPListener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TCPConn>> conns_;
  std::vector<std::thread> workers_;
};

// Ownership moves out of the dial result through release(). A failed dial records a test failure
// and returns null.
std::unique_ptr<TCPConn> Dial(const std::string& address) {
  auto c = platformDial(base::Background(), "tcp4", address);
  EXPECT_TRUE(c.ok()) << c.error().text();
  if (!c.ok()) return nullptr;
  return std::unique_ptr<TCPConn>(static_cast<TCPConn*>(c->release()));
}

// Stops at the first error of whatever kind and keeps the bytes that came with it. End of input
// and a reset look the same to the caller, so a test that must tell them apart reads from the
// connection itself.
base::Bytes ReadAll(TCPConn& c) {
  base::Bytes out, buf(65536);
  for (;;) {
    IOResult r = c.Read(base::MutableByteView(buf));
    out.insert(out.end(), buf.begin(), buf.begin() + r.count);
    if (r.err) break;
  }
  return out;
}

void WriteAll(TCPConn& c, base::ByteView data) {
  while (!data.empty()) {
    IOResult r = c.Write(data);
    // A failed assertion leaves this helper but not the calling test, which goes on with its next
    // statement.
    ASSERT_FALSE(r.err) << r.err.text();
    data = data.subspan(size_t(r.count));
  }
}

base::Bytes EchoThrough(const std::string& listen, size_t n) {
  auto conn = Dial(listen);
  auto data = *base::crypto::RandomBytes(n);
  base::Bytes echoed;
  // Reading runs beside writing: with 1 MiB in flight and nobody reading the echo, the buffers
  // along the path could fill and stop both directions.
  std::thread reader([&] { echoed = ReadAll(*conn); });
  WriteAll(*conn, data);
  // The half close is what lets the reader finish: it travels to the echo server, which ends its
  // own direction, and ReadAll then meets the end of input.
  EXPECT_FALSE(conn->CloseWrite());
  reader.join();
  EXPECT_EQ(echoed, data);
  return echoed;
}

// Both loops get this same secret, and the test that plays the joining side by hand opens its
// encrypted channel with it.
const base::Bytes kSecret(32, 0x5a);

// Both loops over a fake peer pair and an in-memory control pipe.
struct Tunnel {
  featurecap::Grant grant;
  EchoServer echo;
  testing::FakeLink provider_link{8}, joiner_link{8};
  std::shared_ptr<testsupport::MessagePipe> provider_control, joiner_control;
  std::shared_ptr<GrantLedger> provider_ledger, joiner_ledger;
  std::unique_ptr<TCPListener> listener;
  std::string listen;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::Error provider_err, joiner_err;
  std::thread provider, joiner;
  LoopSettings settings;

  // Everything is wired here but no thread runs yet. The listener is already open, so a client
  // that dials right after Start connects even if the joiner has not reached its accept.
  Tunnel(uint32_t streams, uint32_t bytes, uint32_t feature = featurecap::TCPConnect)
      : grant(TestGrant(streams, bytes, feature)) {
    testing::FakeLink::Connect(provider_link, joiner_link);
    auto [p, j] = testsupport::NewMessagePipePair();
    provider_control = p;
    joiner_control = j;
    provider_ledger = *GrantLedger::New(grant, base::Clock::now());
    joiner_ledger = *GrantLedger::New(grant, base::Clock::now());
    listener = std::move(*platformListen("tcp4", TCPAddress{{127, 0, 0, 1}, 0}));
    listen = listener->Address();
    auto [c, x] = base::WithCancel(base::Background());
    ctx = c;
    cancel = x;
  }
  void Start() {
    provider = std::thread([this] {
      provider_err = runProviderStreams(ctx, provider_link, *provider_control, kSecret, grant,
                                        echo.target(), provider_ledger, settings);
    });
    joiner = std::thread([this] {
      joiner_err = runJoinerStreams(ctx, *listener, joiner_link, *joiner_control, kSecret, grant,
                                    joiner_ledger, settings);
    });
  }
  // The joinable checks allow a second call: tests join to inspect the errors, and the destructor
  // joins again.
  void Join() {
    if (provider.joinable()) provider.join();
    if (joiner.joinable()) joiner.join();
  }
  ~Tunnel() {
    // Cancelling first makes the loops return, and joining must come before the members go,
    // because both threads use them. A std::thread destroyed while joinable would also terminate
    // the process.
    cancel();
    Join();
  }
};

TEST(Streams, EchoAndParallelStreamsAndCancel) {
  // One slot more than the two parallel streams use: a finished stream keeps
  // its slot until the loop has reaped it, a moment after its client saw the
  // end.
  Tunnel t(3, 0xffffffffu);
  std::mutex mu;
  std::vector<std::string> failed;
  t.settings.on_failure = [&](const StreamFailure& f) {
    std::lock_guard<std::mutex> lock(mu);
    failed.push_back(formatStreamFailure(f));
  };
  t.Start();
  // One stream of 1 MiB runs alone first, so the pair of 300000-byte streams below also shows that
  // the tunnel carries on after a stream has ended.
  EchoThrough(t.listen, 1 << 20);
  // Two in parallel.
  std::thread second([&] { EchoThrough(t.listen, 300000); });
  EchoThrough(t.listen, 300000);
  second.join();
  // Neither loop ends because its streams did; they run until cancelled, and both must then report
  // the cancellation as their result.
  t.cancel();
  t.Join();
  EXPECT_TRUE(base::Is(t.provider_err, base::ErrCanceled)) << t.provider_err.text();
  EXPECT_TRUE(base::Is(t.joiner_err, base::ErrCanceled)) << t.joiner_err.text();
  std::lock_guard<std::mutex> lock(mu);
  // googletest evaluates the streamed message only when the check fails, so front() is not called
  // on an empty vector.
  EXPECT_TRUE(failed.empty()) << failed.front();
}

TEST(Streams, ThirdConnectionBeyondLimitIsClosed) {
  base::Queue<std::string> lines(8);  // outlives the loops that report to it
  Tunnel t(2, 0xffffffffu);
  t.settings.on_failure = [&](const StreamFailure& f) {
    lines.TryPush(formatStreamFailure(f)).IgnoreError();
  };
  t.Start();
  auto a = Dial(t.listen);
  auto b = Dial(t.listen);
  // Both streams are established once their bytes come back.
  for (auto* c : {a.get(), b.get()}) {
    // A connection made by Dial proves only that the listener's queue took it. The four bytes
    // coming back prove that the whole stream is up and holds its slot.
    WriteAll(*c, base::AsBytes("ping"));
    base::Bytes buf(4);
    size_t got = 0;
    while (got < 4) got += size_t(c->Read(base::MutableByteView(buf).subspan(got)).count);
  }
  auto c = Dial(t.listen);
  base::Bytes buf(16);
  IOResult r = c->Read(base::MutableByteView(buf));
  EXPECT_TRUE(r.err) << "the third connection must be closed at once";
  // The refused connection must leave the count at the two streams already running: it neither
  // took a slot nor cost one of them its own.
  EXPECT_EQ(t.joiner_ledger->Snapshot(base::Clock::now()).active, 2u);
  // The joiner refused it and says which limit and what raises it.
  auto line = lines.PopUntil(*base::Background(), base::Clock::now() + 10s);
  ASSERT_TRUE(line.ok() && line->has_value());
  EXPECT_EQ(**line,
            "Stream failed: TUNNEL_STREAM_LIMIT: the grant's 2 concurrent streams are all in use; "
            "the provider's --max-streams raises it (at most 8); not delivered: 0 bytes to the "
            "peer, 0 bytes to the local connection.\n");
}

// The `tunnel` preset ends a stream that is idle for the bound on both
// sides; the `ssh` preset ends none for idleness on either side: a stream
// idle for several bounds still carries bytes both ways.
TEST(Streams, IdleRuleFollowsThePreset) {
  constexpr auto kIdle = 150ms;
  for (uint32_t feature : {featurecap::TCPConnect, featurecap::SSHForward}) {
    SCOPED_TRACE(feature);
    // Declared inside the loop and before the tunnel, so every round starts with an empty queue
    // that is destroyed after the loops reporting to it have been joined.
    base::Queue<std::string> lines(8);
    Tunnel t(2, 0xffffffffu, feature);
    t.settings.idle = kIdle;
    t.settings.on_failure = [&](const StreamFailure& f) {
      lines.TryPush(formatStreamFailure(f)).IgnoreError();
    };
    t.Start();
    auto conn = Dial(t.listen);
    base::Bytes buf(4);
    // Texts must be four bytes long, the size of buf. Short reads are gathered until four bytes
    // are in; a read error returns false, which is how an ended stream shows up here.
    auto echo = [&](std::string_view text) {
      WriteAll(*conn, base::AsBytes(text));
      size_t got = 0;
      while (got < 4) {
        IOResult r = conn->Read(base::MutableByteView(buf).subspan(got));
        if (r.err) return false;
        got += size_t(r.count);
      }
      return std::string(buf.begin(), buf.end()) == text;
    };
    ASSERT_TRUE(echo("ping"));
    if (feature == featurecap::TCPConnect) {
      // The stream ends by itself: the local program sees its connection
      // end, and a side says why.
      IOResult r = conn->Read(base::MutableByteView(buf));
      EXPECT_TRUE(r.err);
      // Both sides report the stream; the side whose bound passed first
      // says idle, the other may say that the peer reset it.
      std::string said;
      for (int i = 0; i < 2; ++i) {
        auto line = lines.PopUntil(*base::Background(), base::Clock::now() + 10s);
        ASSERT_TRUE(line.ok() && line->has_value());
        said += **line;
      }
      // The two lines are joined because their order is free; it is enough that one of them names
      // the idle timeout.
      EXPECT_NE(said.find("Stream failed: TUNNEL_STREAM_IDLE_TIMEOUT;"), std::string::npos) << said;
      continue;
    }
    // Time itself is what is tested here: nothing moves for four bounds.
    std::this_thread::sleep_for(4 * kIdle);
    EXPECT_TRUE(echo("pong")) << "an idle ssh stream was ended";
    EXPECT_EQ(lines.Size(), 0u) << *lines.TryPop();
    // The stream still holds its slot on the provider, so the pong went over the old stream and
    // not over a fresh one.
    EXPECT_EQ(t.provider_ledger->Snapshot(base::Clock::now()).active, 1u);
  }
}

// The budget of 100000 bytes counts both directions together, so the echo uses it up at twice the
// rate of the upload, and the 400000 bytes offered can never all pass.
TEST(Streams, ByteBudgetRevokesBothSides) {
  Tunnel t(2, 100000);
  t.Start();
  auto conn = Dial(t.listen);
  auto data = *base::crypto::RandomBytes(400000);
  std::thread reader([&] { ReadAll(*conn); });
  // The data goes out in 25 pieces: 24 of 16384 bytes make 393216, and std::min cuts the last to
  // the remaining 6784.
  for (size_t off = 0; off < data.size(); off += 16384) {
    IOResult w =
        conn->Write(base::ByteView(data).subspan(off, std::min<size_t>(16384, data.size() - off)));
    // A write error is an expected way out, since the revocation closes the connection under the
    // writer.
    if (w.err) break;
  }
  reader.join();
  // Nothing cancels the loops here, so the join returns only because both have ended by
  // themselves.
  t.Join();
  // The side that hit the budget reports the revoked grant; the other side
  // reports it too, as its own or as the peer's.
  for (const base::Error& err : {t.provider_err, t.joiner_err}) {
    EXPECT_TRUE(base::Is(err, ErrGrantRevoked) || base::Is(err, ErrGrantRevokedByPeer))
        << err.text();
  }
  // The loop above would accept two loops each blaming the other. At least one must have revoked
  // the grant itself.
  EXPECT_TRUE(base::Is(t.provider_err, ErrGrantRevoked) || base::Is(t.joiner_err, ErrGrantRevoked));
  // Both ledgers must end with the same reason, whichever side noticed first.
  EXPECT_EQ(t.provider_ledger->Snapshot(base::Clock::now()).reason, RevokeReasonByteBudget);
  EXPECT_EQ(t.joiner_ledger->Snapshot(base::Clock::now()).reason, RevokeReasonByteBudget);
}

TEST(Streams, DialRefusalRejectsOnlyThatStream) {
  base::Queue<std::string> lines(8);  // outlives the loops that report to it
  Tunnel t(2, 0xffffffffu);
  // Atomic because the provider's loop thread increments it while the test's thread reads it at
  // the end.
  std::atomic<int> dials{0};
  t.settings.dial = [&](EventLoop& loop, const base::ContextPtr& ctx, const std::string& n,
                        const std::string& a, DialDone done) {
    if (dials++ == 0) {
      // Completion is posted to the loop instead of called on the spot, so the refusal arrives the
      // way the result of an asynchronous dial does.
      loop.Post([done] { done(base::Error::New("connection refused by test")); });
      return;
    }
    platformDialAsync(loop, ctx, n, a, std::move(done));
  };
  t.settings.on_failure = [&](const StreamFailure& f) {
    lines.TryPush(formatStreamFailure(f)).IgnoreError();
  };
  t.Start();
  auto first = Dial(t.listen);
  // The local program learns that its stream failed: a reset, not an end.
  base::Bytes buf(16);
  IOResult r = first->Read(base::MutableByteView(buf));
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(base::Is(r.err, ErrEOF));
  EXPECT_NE(r.err.text().find("reset"), std::string::npos) << r.err.text();
  // Each side says why, once; the order between the two loops is free.
  std::set<std::string> said;
  for (int i = 0; i < 2; ++i) {
    auto line = lines.PopUntil(*base::Background(), base::Clock::now() + 10s);
    ASSERT_TRUE(line.ok() && line->has_value());
    // A set ignores the order, yet a repeated line would still be caught: it would collapse into
    // one entry and fail to match the two expected.
    said.insert(**line);
  }
  EXPECT_EQ(said, (std::set<std::string>{
                      "Stream failed: connection refused by test; not delivered: 0 bytes to the "
                      "peer, 0 bytes to the local connection.\n",
                      "Stream failed: TUNNEL_STREAM_REJECTED: the target refused the "
                      "connection or could not be reached from the provider; not delivered: 0 "
                      "bytes to the peer, 0 bytes to the local connection.\n"}));
  // The same tunnel serves a new connection, whose dial takes the real path. Two dials in total
  // show that the refused one was not retried.
  EchoThrough(t.listen, 1000);
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(lines.Size(), 0u) << "a clean stream was reported as failed";
}

// ---- The providing loop alone, driven by the test as the joining side ----

struct ProviderOnly {
  featurecap::Grant grant;
  testing::FakeLink link{8}, remote{8};
  std::shared_ptr<testsupport::MessagePipe> control, peer;
  // Built from grant, so grant must stay declared above it: members are initialised in declaration
  // order.
  std::shared_ptr<GrantLedger> ledger = *GrantLedger::New(grant, base::Clock::now());
  LoopSettings settings;
  base::Error err;
  std::thread thread;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  EchoServer echo;
  std::mutex mu;
  std::vector<std::string> failures;
  explicit ProviderOnly(uint32_t streams = 2) : grant(TestGrant(streams, 0xffffffffu)) {
    settings.on_failure = [this](const StreamFailure& f) {
      std::lock_guard<std::mutex> lock(mu);
      failures.push_back(formatStreamFailure(f));
    };
    testing::FakeLink::Connect(remote, link);
    auto [a, b] = testsupport::NewMessagePipePair();
    control = a;
    peer = b;
    // Short so that a missing channel is noticed quickly. Tests that keep a stream waiting on
    // purpose raise it to 60 s, or the timeout would get in before the behaviour they check.
    settings.pending_timeout = 100ms;
    settings.tick = 10ms;
    auto [c, x] = base::WithCancel(base::Background());
    ctx = c;
    cancel = x;
  }
  void Start() {
    thread = std::thread([this] {
      err =
          runProviderStreams(ctx, link, *control, kSecret, grant, echo.target(), ledger, settings);
    });
  }
  ~ProviderOnly() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  // Writes to the test's end of the pipe, as the joining side would. The generation can be changed
  // to make an open that does not match the grant.
  void SendOpen(base::ByteView id, uint32_t generation = 1) {
    peerstream::Control open{peerstream::OpenKind,   generation,
                             grant.GrantID,          base::Bytes(id.begin(), id.end()),
                             featurecap::TCPConnect, 0};
    ASSERT_FALSE(sendStreamControl(*base::Background(), *peer, open));
  }
  // Waits without a deadline of its own and leaves a stall to the watchdog. On failure it returns
  // a default record, so the caller's check of r.Stream fails before anything is read through it.
  PostGrantControl Next() {
    auto r = receivePostGrantControl(*base::Background(), *peer);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : PostGrantControl{};
  }
};

TEST(ProviderStreams, OpenWithoutChannelTimesOut) {
  ProviderOnly p;
  p.Start();
  p.SendOpen(base::Bytes(16, 9));
  auto r = p.Next();
  ASSERT_TRUE(r.Stream);
  EXPECT_EQ(r.Stream->Kind, peerstream::RejectedKind);
  EXPECT_EQ(r.Stream->ReasonCode, streamRejectTimeout);
  // The id is used up: a second open for it is refused by policy.
  p.SendOpen(base::Bytes(16, 9));
  r = p.Next();
  ASSERT_TRUE(r.Stream);
  EXPECT_EQ(r.Stream->ReasonCode, streamRejectPolicy);
  // Neither the open that timed out nor the one refused afterwards may keep a slot.
  EXPECT_EQ(p.ledger->Snapshot(base::Clock::now()).active, 0u);
}

TEST(ProviderStreams, SecondOpenAndCapacity) {
  ProviderOnly p;
  p.settings.pending_timeout = 60s;
  p.Start();
  p.SendOpen(base::Bytes(16, 1));
  p.SendOpen(base::Bytes(16, 1));
  // An open that is merely waiting for its channel gets no answer, so the first record to come
  // back belongs to the repeated id.
  auto r = p.Next();
  ASSERT_TRUE(r.Stream);
  EXPECT_EQ(r.Stream->ReasonCode, streamRejectPolicy);
  p.SendOpen(base::Bytes(16, 2));
  p.SendOpen(base::Bytes(16, 3));
  r = p.Next();
  ASSERT_TRUE(r.Stream);
  // The id shows which open was refused: 1 and 2 wait in the two slots, although no channel has
  // come for either, and 3 finds none left.
  EXPECT_EQ(r.Stream->StreamID, base::Bytes(16, 3));
  EXPECT_EQ(r.Stream->ReasonCode, streamRejectLimit);
  // The refusing side says which limit: the line is written on the loop's
  // thread before the next event, so it is there once the test's next
  // record has been answered.
  p.SendOpen(base::Bytes(16, 1));
  r = p.Next();
  ASSERT_TRUE(r.Stream);
  EXPECT_EQ(r.Stream->ReasonCode, streamRejectPolicy);
  std::lock_guard<std::mutex> lock(p.mu);
  // Three opens were refused, yet there is one line: a refusal by policy is answered to the peer
  // without being reported as a failed stream.
  EXPECT_EQ(p.failures, (std::vector<std::string>{
                            "Stream failed: TUNNEL_STREAM_LIMIT: the grant's 2 concurrent streams "
                            "are all in use; the provider's --max-streams raises it (at most 8); "
                            "not delivered: 0 bytes to the peer, 0 bytes to the local "
                            "connection.\n"}));
}

TEST(ProviderStreams, ChannelBeforeOpenIsAccepted) {
  ProviderOnly p;
  p.settings.pending_timeout = 60s;
  p.Start();
  const base::Bytes id(16, 4);
  // The channel and the open record travel by separate routes, so either can come first. Here the
  // provider has to keep a channel that no open has announced yet.
  auto lane = p.remote.OpenStreamChannel(base::Background(), id);
  ASSERT_TRUE(lane.ok());
  p.SendOpen(id);
  auto r = p.Next();
  ASSERT_TRUE(r.Stream);
  EXPECT_EQ(r.Stream->Kind, peerstream::AcceptedKind);
  EXPECT_EQ(r.Stream->StreamID, id);
}

TEST(ProviderStreams, LoopEndings) {
  struct Case {
    std::function<void(ProviderOnly&)> act;
    base::Error want;
    bool revoke_sent;
  };
  // A revoke binds only when both its generation and its grant id match. Byte 2 repeats the
  // grant's id, byte 9 does not.
  auto revoke = [](ProviderOnly& p, uint32_t gen, uint8_t id_byte, uint32_t reason) {
    ASSERT_FALSE(sendRevoke(*base::Background(), *p.peer, gen, base::Bytes(16, id_byte), reason));
  };
  // The last column tells whether the loop sends a revoke of its own. It does when the end comes
  // from this side, by cancellation or its own ledger, and stays silent when the peer ended things
  // or sent a bad record. Reasons 1 and 3 from the peer give different errors, so the reason code
  // has to be read as well.
  const std::vector<Case> cases = {
      {[&](ProviderOnly& p) { revoke(p, 1, 2, 3); }, ErrGrantRevokedByPeer, false},
      {[&](ProviderOnly& p) { revoke(p, 1, 2, 1); }, base::ErrDeadlineExceeded, false},
      {[&](ProviderOnly& p) { revoke(p, 1, 9, 3); }, ErrRevokeBindingMismatch, false},
      {[](ProviderOnly& p) { p.SendOpen(base::Bytes(16, 1), 2); }, ErrStreamOpenInvalid, false},
      {[](ProviderOnly& p) { p.cancel(); }, base::ErrCanceled, true},
      {[](ProviderOnly& p) { p.ledger->Revoke(RevokeReasonByteBudget); }, ErrGrantRevoked, true},
      {[](ProviderOnly& p) { p.link.End("ICE_CONNECTION_FAILED"); }, ErrPeerTerminated, false},
      {[](ProviderOnly& p) {
         // The peer's revoke is queued when the peer ends: the revoke wins.
         ASSERT_FALSE(sendRevoke(*base::Background(), *p.peer, 1, base::Bytes(16, 2), 3));
         p.link.End();
       },
       ErrGrantRevokedByPeer, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ProviderOnly p;
    p.Start();
    cases[i].act(p);
    p.thread.join();
    EXPECT_TRUE(base::Is(p.err, cases[i].want)) << i << ": " << p.err.text();
    // The loop's thread has been joined, so this list of sent records is final. Other kinds of
    // record may be in it; a revoke is recognised by whether it parses as one.
    auto sent = p.control->Sent();
    bool revoked = false;
    for (const auto& m : sent) revoked |= featurecap::UnmarshalRevoke(base::AsBytes(m)).ok();
    EXPECT_EQ(revoked, cases[i].revoke_sent) << i;
  }
}

// The slow half of a clean end, played by the test: the provider has both
// halves closed and sent its close record, while this side has yet to send
// its own. The provider's lane must stay open for it: closed at once, this
// side's send would fail and reset a connection that carried every byte.
TEST(ProviderStreams, CleanEndKeepsTheLaneUntilThePeerFinished) {
  ProviderOnly p;
  p.settings.pending_timeout = 60s;
  // Both bounds lie far beyond the 200 ms check below, so the lane staying open there is not a
  // matter of a timer about to fire.
  p.settings.drain = 60s;
  p.Start();
  const base::Bytes id(16, 5);
  auto lane = p.remote.OpenStreamChannel(base::Background(), id);
  ASSERT_TRUE(lane.ok());
  p.SendOpen(id);
  auto r = p.Next();
  ASSERT_TRUE(r.Stream);
  ASSERT_EQ(r.Stream->Kind, peerstream::AcceptedKind);
  // The channel is bound to generation, feature, grant id and stream id, so these must be the
  // values the provider uses for the same stream.
  const streamcrypto::Binding binding{p.grant.Generation, p.grant.Feature, p.grant.GrantID, id};
  auto channel = streamcrypto::Open(*lane, kSecret, binding, streamcrypto::RoleResponder);
  ASSERT_TRUE(channel.ok()) << channel.error().text();
  auto& ch = **channel;
  const base::Context& bg = *base::Background();
  // The first byte of a record is its kind and the rest is payload. A half close is the kind byte
  // alone.
  ASSERT_FALSE(ch.Send(bg, base::Bytes{streamRecordData, 'p', 'i', 'n', 'g'}));
  ASSERT_FALSE(ch.Send(bg, base::Bytes{streamRecordHalfClose}));
  std::string echoed;
  base::Bytes last;
  // The echo may be split over several records, so data is collected until the first record of
  // another kind, which must be the provider's half close. Its close record has to follow after
  // that.
  for (;;) {
    auto m = ch.Incoming().Pop(bg);
    ASSERT_TRUE(m.ok()) << m.error().text();
    if ((*m)[0] != streamRecordData) {
      last.assign(m->view().begin(), m->view().end());
      break;
    }
    echoed.append(base::AsText(m->view().subspan(1)));
  }
  EXPECT_EQ(echoed, "ping");
  ASSERT_EQ(last, base::Bytes{streamRecordHalfClose});
  auto closed = ch.Incoming().Pop(bg);
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  ASSERT_EQ(closed->view().size(), 1u);
  EXPECT_EQ(closed->view()[0], streamRecordClosed);
  // The provider's bridge has ended; its lane waits for this side.
  auto& transport = std::static_pointer_cast<testing::FakeLane>(*lane)->transport();
  // WaitAny gives the index of the event that fired, or -1 when the time runs out first. Here -1
  // is the wanted result; after this side's close record it must be 0.
  EXPECT_EQ(base::WaitAny({&transport.Done()}, base::Clock::now() + 200ms), -1)
      << "the lane was closed before the peer finished";
  EXPECT_FALSE(ch.Send(bg, base::Bytes{streamRecordClosed}));
  // Now it goes.
  EXPECT_EQ(base::WaitAny({&transport.Done()}), 0);
}

// ---- The joining loop alone ----

struct JoinerOnly {
  // By the time init() runs, the ledger has been made from grant and the listener is open, both by
  // their default initialisers, so the body has just the pipes, the timeout and the context left
  // to set up.
  explicit JoinerOnly(uint32_t streams = 2) : grant(TestGrant(streams, 0xffffffffu)) { init(); }
  featurecap::Grant grant;
  testing::FakeLink link{8}, remote{8};
  std::shared_ptr<testsupport::MessagePipe> control, peer;
  std::shared_ptr<GrantLedger> ledger = *GrantLedger::New(grant, base::Clock::now());
  std::unique_ptr<TCPListener> listener =
      std::move(*platformListen("tcp4", TCPAddress{{127, 0, 0, 1}, 0}));
  LoopSettings settings;
  base::Error err;
  std::thread thread;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  void init() {
    testing::FakeLink::Connect(remote, link);
    auto [a, b] = testsupport::NewMessagePipePair();
    control = a;
    peer = b;
    settings.pending_timeout = 100ms;
    auto [c, x] = base::WithCancel(base::Background());
    ctx = c;
    cancel = x;
  }
  void Start() {
    thread = std::thread([this] {
      err = runJoinerStreams(ctx, *listener, link, *control, kSecret, grant, ledger, settings);
    });
  }
  ~JoinerOnly() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  // The joiner chooses the stream id, so a test has to take the open from the pipe before it can
  // answer it.
  peerstream::Control NextOpen() {
    auto r = receivePostGrantControl(*base::Background(), *peer);
    EXPECT_TRUE(r.ok() && r->Stream);
    return r.ok() && r->Stream ? *r->Stream : peerstream::Control{};
  }
  void Answer(const peerstream::Control& open, uint32_t kind, base::Bytes grant_id = {},
              uint32_t reason = 0) {
    peerstream::Control c;
    c.Kind = kind;
    c.ReasonCode = reason;
    c.Generation = open.Generation;
    c.StreamID = open.StreamID;
    // A reject goes out without a grant id. For an accept, an empty argument means the real id,
    // and a test passes another one to break the binding.
    if (kind == peerstream::AcceptedKind) c.GrantID = grant_id.empty() ? grant.GrantID : grant_id;
    ASSERT_FALSE(sendStreamControl(*base::Background(), *peer, c));
  }
};

TEST(JoinerStreams, UnansweredOpenTimesOutAndClosesTheConnection) {
  JoinerOnly j;
  j.Start();
  auto conn = Dial(j.listener->Address());
  auto open = j.NextOpen();
  EXPECT_EQ(open.Kind, peerstream::OpenKind);
  // With no answer, the 100 ms bound closes the connection before any byte has reached the client.
  EXPECT_TRUE(ReadAll(*conn).empty());
  // A late answer after the stream was reaped is ignored.
  j.Answer(open, peerstream::AcceptedKind);
  auto conn2 = Dial(j.listener->Address());
  auto open2 = j.NextOpen();
  j.Answer(open2, peerstream::RejectedKind);
  EXPECT_TRUE(ReadAll(*conn2).empty());
  j.cancel();
  j.thread.join();
  // This result is the proof that the late answer did no harm. An answer for an id the joiner
  // never used ends the loop in the next test, so the joiner has to remember ids of streams it has
  // already dropped.
  EXPECT_TRUE(base::Is(j.err, base::ErrCanceled)) << j.err.text();
}

TEST(JoinerStreams, ResponseFaultsEndTheLoop) {
  struct Case {
    std::function<void(JoinerOnly&, const peerstream::Control&)> act;
    base::Error want;
  };
  // Each case breaks one rule of an otherwise valid answer: sent twice, unknown stream, foreign
  // grant id, wrong generation, wrong kind of record. Any of them must end the whole loop and not
  // just the stream.
  const std::vector<Case> cases = {
      {[](JoinerOnly& j, auto& o) {
         j.Answer(o, peerstream::AcceptedKind);
         j.Answer(o, peerstream::AcceptedKind);
       },
       ErrControlDuplicateResponse},
      {[](JoinerOnly& j, auto& o) {
         auto other = o;
         other.StreamID = base::Bytes(16, 0xaa);
         j.Answer(other, peerstream::AcceptedKind);
       },
       ErrControlStreamUnknown},
      {[](JoinerOnly& j, auto& o) { j.Answer(o, peerstream::AcceptedKind, base::Bytes(16, 9)); },
       ErrControlGrantBindingMismatch},
      {[](JoinerOnly& j, auto& o) {
         auto other = o;
         other.Generation = 5;
         j.Answer(other, peerstream::AcceptedKind);
       },
       ErrControlGenerationMismatch},
      {[](JoinerOnly& j, auto& o) {
         // The joiner's own open is sent back to it. Its ids all match, so the kind of the record
         // is the only thing wrong.
         ASSERT_FALSE(sendStreamControl(*base::Background(), *j.peer, o));
       },
       ErrControlUnexpected},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    JoinerOnly j;
    // The stream must still be waiting when the faulty answer comes; after a timeout the answer
    // would count as late.
    j.settings.pending_timeout = 60s;
    j.Start();
    auto conn = Dial(j.listener->Address());
    auto open = j.NextOpen();
    cases[i].act(j, open);
    j.thread.join();
    EXPECT_TRUE(base::Is(j.err, cases[i].want)) << i << ": " << j.err.text();
  }
}

// A reject's reason code gives the words of the joiner's line.
TEST(JoinerStreams, RejectsSayWhy) {
  // The reject carries only a number, so the joiner supplies the words, and for the limit also the
  // count from its own grant, 2 by default here. An unknown code such as 9 is printed as it is.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {streamRejectPolicy, "the provider refused the stream's id"},
      {streamRejectLimit,
       "the provider's stream limit was reached: the grant's 2 concurrent streams are all in "
       "use; the provider's --max-streams raises it (at most 8)"},
      {streamRejectDial,
       "the target refused the connection or could not be reached from the provider"},
      {streamRejectTimeout, "the provider did not receive the stream's channel in time"},
      {9, "reason 9"},
  };
  for (const auto& [reason, words] : cases) {
    base::Queue<std::string> lines(4);
    JoinerOnly j;
    j.settings.pending_timeout = 60s;
    j.settings.on_failure = [&](const StreamFailure& f) {
      lines.TryPush(formatStreamFailure(f)).IgnoreError();
    };
    j.Start();
    auto conn = Dial(j.listener->Address());
    j.Answer(j.NextOpen(), peerstream::RejectedKind, {}, reason);
    EXPECT_TRUE(ReadAll(*conn).empty());
    auto line = lines.PopUntil(*base::Background(), base::Clock::now() + 10s);
    ASSERT_TRUE(line.ok() && line->has_value());
    EXPECT_EQ(**line, "Stream failed: TUNNEL_STREAM_REJECTED: " + words +
                          "; not delivered: 0 bytes to the peer, 0 bytes to the local "
                          "connection.\n");
  }
}

// Each way a grant ends keeps its code (and so its exit code) and names
// its cause after it.
TEST(JoinerStreams, GrantEndsSayWhy) {
  const std::string expired = "context deadline exceeded: " + std::string(expiredDetail);
  // The figure is 0xffffffff, the byte limit JoinerOnly puts into its grant.
  const std::string budget =
      ": the byte budget of 4294967295 bytes (both directions together) was used up; the "
      "provider's --max-bytes raises it";
  struct Case {
    std::function<void(JoinerOnly&)> act;
    base::Error want;
    std::string text;
  };
  // The same cause is tried from both sides where it can be: a used-up budget names the peer only
  // when the peer sent the revoke, while an expiry reads the same whether it comes from the peer,
  // the ledger or the context. Reason 7 has no words of its own and shows its number.
  const std::vector<Case> cases = {
      {[](JoinerOnly& j) { ASSERT_FALSE(sendRevokeBestEffort(*j.peer, 2, j.grant)); },
       base::ErrCanceled, "context canceled: the peer ended the tunnel"},
      {[](JoinerOnly& j) { ASSERT_FALSE(sendRevokeBestEffort(*j.peer, 3, j.grant)); },
       ErrGrantRevokedByPeer, "TUNNEL_GRANT_REVOKED_BY_PEER" + budget},
      {[](JoinerOnly& j) { j.ledger->Revoke(RevokeReasonByteBudget); }, ErrGrantRevoked,
       "TUNNEL_GRANT_REVOKED" + budget},
      {[](JoinerOnly& j) { ASSERT_FALSE(sendRevokeBestEffort(*j.peer, 1, j.grant)); },
       base::ErrDeadlineExceeded, expired},
      {[](JoinerOnly& j) { j.ledger->Revoke(RevokeReasonExpired); }, base::ErrDeadlineExceeded,
       expired},
      {[](JoinerOnly& j) { ASSERT_FALSE(sendRevokeBestEffort(*j.peer, 7, j.grant)); },
       ErrGrantRevokedByPeer, "TUNNEL_GRANT_REVOKED_BY_PEER: revocation reason 7"},
      // The session's own deadline, the invitation's expiry.
      {nullptr, base::ErrDeadlineExceeded, expired},
      // This side's interrupt: nothing to add.
      {[](JoinerOnly& j) { j.cancel(); }, base::ErrCanceled, "context canceled"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    JoinerOnly j;
    if (!cases[i].act) {
      // A case without an action swaps in a context that expires by itself after 100 ms. This must
      // happen before Start, because the loop's thread picks up ctx when it runs.
      auto [c, x] = base::WithTimeout(base::Background(), 100ms);
      j.ctx = c;
      j.cancel = x;
    }
    j.Start();
    if (cases[i].act) cases[i].act(j);
    j.thread.join();
    EXPECT_TRUE(base::Is(j.err, cases[i].want)) << i << ": " << j.err.text();
    EXPECT_EQ(j.err.text(), cases[i].text) << i;
  }
}

TEST(JoinerStreams, ClosedListenerIsNeverSuccess) {
  JoinerOnly j;
  j.Start();
  // Nobody cancelled and no grant ended, yet the loop cannot accept any more, so it must return a
  // specific error and not an empty one.
  j.listener->Interrupt();
  j.thread.join();
  EXPECT_TRUE(base::Is(j.err, ErrListenerClosed)) << j.err.text();
}

TEST(JoinerStreams, LocalRevocationIsReportedAsRevoked) {
  JoinerOnly j;
  j.Start();
  j.ledger->Revoke(RevokeReasonByteBudget);
  j.thread.join();
  EXPECT_TRUE(base::Is(j.err, ErrGrantRevoked)) << j.err.text();
  // The revoke was sent before the loop returned and still waits in the pipe, so the peer learns
  // the reason as well.
  auto r = receivePostGrantControl(*base::Background(), *j.peer);
  ASSERT_TRUE(r.ok() && r->Revoke);
  EXPECT_EQ(r->Revoke->ReasonCode, RevokeReasonByteBudget);
}

TEST(JoinerStreams, QueuedRevokeBeforePeerEnd) {
  JoinerOnly j;
  // Both events are in place before the loop starts, so it finds them together and the result
  // shows which one it prefers, with no race over which came first.
  ASSERT_FALSE(sendRevoke(*base::Background(), *j.peer, 1, j.grant.GrantID, 3));
  j.link.End("ICE_CONNECTION_FAILED");
  j.Start();
  j.thread.join();
  EXPECT_TRUE(base::Is(j.err, ErrGrantRevokedByPeer)) << j.err.text();
}

// Reads the count the Linux kernel reports for this process. In a line such as "Threads:" followed
// by a tab and 12, substr(8) drops the label and stoi skips the tab. Without that file or line the
// result is -1.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Streams on their way to a bridge hold no thread each: eight set up at
// once while the peer holds its answers back leave the thread count where
// one left it, on either side.
TEST(JoinerStreams, StreamsWaitingForAnswersHoldNoThreads) {
  JoinerOnly j(8);
  j.settings.pending_timeout = 60s;
  j.Start();
  std::vector<std::unique_ptr<TCPConn>> conns;
  conns.push_back(Dial(j.listener->Address()));
  // Once its open record has come, the stream waits for the answer.
  EXPECT_EQ(j.NextOpen().Kind, peerstream::OpenKind);
  // Measured with one stream already waiting, so threads that the first stream brings up once are
  // part of the baseline.
  const int one = ThreadCount();
  for (int i = 1; i < 8; ++i) conns.push_back(Dial(j.listener->Address()));
  // All seven further opens must have arrived before counting, or the count could be taken before
  // the streams exist.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(j.NextOpen().Kind, peerstream::OpenKind);
  EXPECT_LE(ThreadCount(), one);
  // Waiting streams do hold slots, and the cancellation below has to give all eight back.
  EXPECT_EQ(j.ledger->Snapshot(base::Clock::now()).active, 8u);
  j.cancel();
  j.thread.join();
  EXPECT_TRUE(base::Is(j.err, base::ErrCanceled)) << j.err.text();
  EXPECT_EQ(j.ledger->Snapshot(base::Clock::now()).active, 0u);
}

TEST(ProviderStreams, StreamsWaitingForTheirDialHoldNoThreads) {
  ProviderOnly p(8);
  p.settings.pending_timeout = 60s;
  // Every dial is held until the test lets it fail.
  struct Held {
    EventLoop* loop;
    DialDone done;
  };
  base::Queue<Held> held(8);
  p.settings.dial = [&](EventLoop& loop, const base::ContextPtr&, const std::string&,
                        const std::string&, DialDone done) {
    held.TryPush(Held{&loop, std::move(done)}).IgnoreError();
  };
  p.Start();
  std::vector<LanePtr> lanes;
  // Sends both the channel and the open record, since the provider needs the two before it dials.
  // The lanes vector keeps the test's ends alive meanwhile.
  auto open = [&](uint8_t n) {
    const base::Bytes id(16, n);
    auto lane = p.remote.OpenStreamChannel(base::Background(), id);
    ASSERT_TRUE(lane.ok());
    lanes.push_back(*lane);
    p.SendOpen(id);
  };
  std::vector<Held> dials;
  open(1);
  // The pop returns once the provider has called the dial hook, so the first stream is known to be
  // waiting for its dial when the baseline is taken.
  dials.push_back(std::move(*held.Pop(*base::Background())));
  const int one = ThreadCount();
  for (uint8_t n = 2; n <= 8; ++n) open(n);
  for (int i = 1; i < 8; ++i) dials.push_back(std::move(*held.Pop(*base::Background())));
  EXPECT_LE(ThreadCount(), one);
  for (Held& d : dials) {
    // The callbacks belong on the loop's thread, so they are posted there. The loop is still
    // running at this point, which keeps the stored pointer valid.
    d.loop->Post([done = std::move(d.done)] { done(base::Error::New("held by test")); });
  }
  for (int i = 0; i < 8; ++i) {
    auto r = p.Next();
    ASSERT_TRUE(r.Stream);
    EXPECT_EQ(r.Stream->Kind, peerstream::RejectedKind);
    EXPECT_EQ(r.Stream->ReasonCode, streamRejectDial);
  }
  p.cancel();
  p.thread.join();
  EXPECT_TRUE(base::Is(p.err, base::ErrCanceled)) << p.err.text();
}

TEST(StreamHelpers, Small) {
  // Two counts are weighed against a limit: 1 and 0 already fill a limit of 1, a limit of 0 admits
  // nothing, and a count of -1 is refused and not taken as extra room.
  EXPECT_TRUE(streamCapacityAvailable(0, 0, 1));
  EXPECT_FALSE(streamCapacityAvailable(1, 0, 1));
  EXPECT_FALSE(streamCapacityAvailable(0, 0, 0));
  EXPECT_FALSE(streamCapacityAvailable(-1, 0, 4));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  // The context is asked right after it was made, with its 100 ms still to run, and the deadline
  // is expected all the same. The background context has no deadline, so there the fallback error
  // comes back.
  EXPECT_TRUE(base::Is(contextErrorOr(*ctx, ErrControlClosed), base::ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(base::Is(contextErrorOr(*base::Background(), ErrControlClosed), ErrControlClosed));
  testing::FakeLink link;
  // A link that has not ended with a reason gives the bare code; a reason is added after a colon.
  EXPECT_EQ(peerTerminalError(link).text(), "TUNNEL_PEER_TERMINATED");
  link.End("ICE_CONNECTION_FAILED");
  EXPECT_EQ(peerTerminalError(link).text(), "TUNNEL_PEER_TERMINATED: ICE_CONNECTION_FAILED");
  // A status line stays one line whatever the error holds.
  BridgeCounters lost;
  // What was not delivered is the difference between received and passed on: 40000 - 16353 = 23647
  // bytes for the local connection, and the 7 bytes read from the socket with nothing counted as
  // sent to the peer. The two joined errors must come out separated by a space.
  lost.socket_read = 7;
  lost.peer_received = 40000;
  lost.socket_written = 16353;
  EXPECT_EQ(formatStreamFailure({base::Join(ErrStreamIdleTimeout, ErrStreamRejected), lost}),
            "Stream failed: TUNNEL_STREAM_IDLE_TIMEOUT TUNNEL_STREAM_REJECTED; not delivered: 7 "
            "bytes to the peer, 23647 bytes to the local connection.\n");
}

}  // namespace
}  // namespace kestry::tunnel
