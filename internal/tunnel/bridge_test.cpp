#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/testsupport/memory_transport.h"
#include "internal/tunnel/fake_peer_test_util.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {
namespace {

using namespace std::chrono_literals;

featurecap::Grant TestGrant(uint32_t bytes = 0xffffffffu) {
  featurecap::Grant g;
  g.Generation = 1;
  g.RequestID = base::Bytes(16, 1);
  g.GrantID = base::Bytes(16, 2);
  g.Feature = featurecap::TCPConnect;
  g.ResourceDescriptor = *protocol::tcpresource::Marshal({4, {127, 0, 0, 1}, 22});
  g.ValidForMS = 600000;
  g.MaxStreams = 4;
  g.MaxBytes = bytes;
  return g;
}

const base::Bytes kStream(16, 7);

std::shared_ptr<GrantLedger> StartedLedger(uint32_t bytes = 0xffffffffu) {
  auto ledger = *GrantLedger::New(TestGrant(bytes), base::Clock::now());
  EXPECT_FALSE(ledger->StartStream(kStream, base::Clock::now()));
  return ledger;
}

// An encrypted stream whose incoming records the test writes and whose
// outgoing records the test reads.
class ScriptedStream final : public EncryptedStream {
 public:
  base::Error Close() override {
    incoming_.Close();
    closed_.Set();
    return base::Error();
  }
  base::Queue<base::SecretBytes>& Incoming() override { return incoming_; }
  base::Error Send(const base::Context& ctx, base::ByteView message) override {
    if (closed_.IsSet()) return streamcrypto::ErrClosed;
    if (fail_sends_) return streamcrypto::ErrTransportClosed;
    // As when the peer closed the lane first and the channel ended with it.
    if (fail_close_ && message.size() == 1 && message[0] == streamRecordClosed) {
      return streamcrypto::ErrClosed;
    }
    return sent_.Push(ctx, base::Bytes(message.begin(), message.end()));
  }
  base::Error TrySend(base::ByteView message) override {
    if (closed_.IsSet()) return streamcrypto::ErrClosed;
    if (fail_sends_) return streamcrypto::ErrTransportClosed;
    if (fail_close_ && message.size() == 1 && message[0] == streamRecordClosed) {
      return streamcrypto::ErrClosed;
    }
    if (sent_.TryPush(base::Bytes(message.begin(), message.end()))) {
      return streamcrypto::ErrWouldBlock;
    }
    return base::Error();
  }
  // The queue of sent records never fills in these tests.
  void SetWritableHook(std::function<void()>) override {}
  const base::Event& Done() const override { return closed_; }
  void Feed(base::Bytes record) {
    incoming_.TryPush(base::SecretBytes(std::move(record))).IgnoreError();
  }
  base::Queue<base::Bytes>& sent() { return sent_; }
  bool closed() const { return closed_.IsSet(); }
  std::atomic<bool> fail_sends_{false};
  std::atomic<bool> fail_close_{false};
  base::Bytes NextSent() {
    auto r = sent_.Pop(*base::Background());
    return r.ok() ? *r : base::Bytes();
  }

 private:
  base::Queue<base::SecretBytes> incoming_{128};
  base::Queue<base::Bytes> sent_{1024};
  base::Event closed_;
};

// A socket whose reads the test scripts. A socketpair carries one byte per
// scripted read, so that the bridge's loop sees the socket readable exactly
// while a scripted read waits; writes are taken at once.
class ScriptedSocket final : public TCPStream {
 public:
  ScriptedSocket() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    poll_fd_ = fds[0];
    signal_fd_ = fds[1];
  }
  ~ScriptedSocket() override {
    ::close(poll_fd_);
    ::close(signal_fd_);
  }
  base::Error Close() override { return base::Error(); }
  base::Error CloseWrite() override {
    write_closed_ = true;
    return base::Error();
  }
  IOResult Read(base::MutableByteView) override { return IOResult{0, ErrNetClosed}; }
  int PollDescriptor() const override { return poll_fd_; }
  IOResult TryRead(base::MutableByteView buffer) override {
    if (reads_.IsClosed()) return IOResult{0, ErrNetClosed};
    uint8_t byte;
    if (::read(poll_fd_, &byte, 1) != 1) return IOResult{0, ErrSocketWouldBlock};
    auto r = reads_.TryPop();
    if (!r) return IOResult{0, ErrNetClosed};
    IOResult out{r->count, r->err};
    if (!r->data.empty()) std::copy(r->data.begin(), r->data.end(), buffer.begin());
    return out;
  }
  base::Error SetWriteDeadline(base::TimePoint) override { return base::Error(); }
  IOResult Write(base::ByteView data) override { return TryWrite(data); }
  IOResult TryWrite(base::ByteView data) override {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t room = write_limit_ - std::min(write_limit_, written_.size());
    const size_t n = std::min(room, data.size());
    written_.insert(written_.end(), data.begin(), data.begin() + n);
    if (n < data.size()) return IOResult{int64_t(n), ErrBrokenPipe};
    return IOResult{int64_t(n), base::Error()};
  }
  static inline const base::Error ErrBrokenPipe = base::Error::New("write tcp: broken pipe");
  size_t write_limit_ = SIZE_MAX;  // set before Run
  void Interrupt() override { reads_.Close(); }
  void Abort() override {
    aborted_ = true;
    *abort_seen_ = true;
    reads_.Close();
  }
  std::atomic<bool> aborted_{false};
  // Outlives the socket, which the bridge owns.
  std::shared_ptr<std::atomic<bool>> abort_seen_ = std::make_shared<std::atomic<bool>>(false);

  struct Scripted {
    int64_t count = 0;
    base::Error err;
    base::Bytes data;
  };
  void Script(Scripted s) {
    if (reads_.TryPush(std::move(s))) return;
    const uint8_t byte = 1;
    EXPECT_EQ(::write(signal_fd_, &byte, 1), 1);
  }
  std::string written() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::string(written_.begin(), written_.end());
  }
  std::atomic<bool> write_closed_{false};

 private:
  int poll_fd_ = -1;
  int signal_fd_ = -1;
  base::Queue<Scripted> reads_{64};
  std::mutex mu_;
  base::Bytes written_;
};

struct Harness {
  std::shared_ptr<GrantLedger> ledger = StartedLedger();
  ScriptedSocket* socket = nullptr;
  std::shared_ptr<ScriptedStream> secure = std::make_shared<ScriptedStream>();
  std::unique_ptr<StreamBridge> bridge;
  explicit Harness(std::chrono::nanoseconds idle = 60s, std::shared_ptr<GrantLedger> l = nullptr) {
    if (l) ledger = l;
    auto s = std::make_unique<ScriptedSocket>();
    socket = s.get();
    bridge = std::move(*NewStreamBridge(std::move(s), secure, ledger, kStream, idle));
  }
};

TEST(StreamRecord, Parsing) {
  struct Case {
    base::Bytes record;
    bool ok;
  };
  base::Bytes biggest(16354, 0);
  biggest[0] = 1;
  base::Bytes too_big(16355, 0);
  too_big[0] = 1;
  const std::vector<Case> cases = {
      {biggest, true},       {too_big, false}, {{1}, false},    {{1, 9}, true},    {{2}, true},
      {{2, 0}, false},       {{4}, true},      {{4, 0}, false}, {{3, 0, 1}, true}, {{3, 0}, false},
      {{3, 0, 1, 2}, false}, {{5}, false},     {{}, false},     {{0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unmarshalStreamRecord(c.record, maximumStreamPlaintext).ok(), c.ok)
        << c.record.size() << " kind " << (c.record.empty() ? -1 : c.record[0]);
  }
  auto reset = unmarshalStreamRecord(base::Bytes{3, 0x01, 0x02}, maximumStreamPlaintext);
  EXPECT_EQ(reset->Reason, 0x0102);
}

TEST(Bridge, Invalid) {
  auto ledger = StartedLedger();
  EXPECT_TRUE(base::Is(NewStreamBridge(std::make_unique<ScriptedSocket>(),
                                       std::make_shared<ScriptedStream>(), nullptr, kStream, 60s)
                           .error(),
                       ErrBridgeInvalid));
  EXPECT_TRUE(
      base::Is(NewStreamBridge(std::make_unique<ScriptedSocket>(),
                               std::make_shared<ScriptedStream>(), ledger, base::Bytes(15), 60s)
                   .error(),
               ErrBridgeInvalid));
  Harness h;
  EXPECT_TRUE(base::Is(h.bridge->Run(nullptr), ErrContextInvalid));
}

// Feeds `records` and expects the bridge to end with `want` and, when
// `reset` is not 0, to have sent exactly one reset with that reason.
void ExpectEnd(const std::vector<base::Bytes>& records, const base::Error& want, uint16_t reset,
               bool close_socket_input = false) {
  Harness h;
  if (close_socket_input) h.socket->Script({0, ErrEOF, {}});
  for (const auto& r : records) h.secure->Feed(r);
  base::Error err = h.bridge->Run(base::Background());
  EXPECT_TRUE(base::Is(err, want)) << err.text();
  std::vector<base::Bytes> sent;
  while (auto s = h.secure->sent().TryPop()) sent.push_back(*s);
  if (reset != 0) {
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (base::Bytes{3, 0, uint8_t(reset)}));
  }
  for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_NE(sent[i][0], 3);
  EXPECT_EQ(h.ledger->Snapshot(base::Clock::now()).active, 0u);
}

TEST(Bridge, ProtocolFaultsReset) {
  ExpectEnd({{4}}, ErrPrematureStreamClose, streamResetProtocol);
  ExpectEnd({{2}, {2}}, ErrDuplicateHalfClose, streamResetProtocol);
  ExpectEnd({{2}, {1, 'x'}}, ErrDataAfterHalfClose, streamResetProtocol);
  ExpectEnd({{9}}, ErrStreamRecordInvalid, streamResetProtocol);
  ExpectEnd({{1}}, ErrStreamRecordInvalid, streamResetProtocol);
}

TEST(Bridge, PeerResetEndsWithoutAnswer) {
  Harness h;
  h.secure->Feed({3, 0, 9});
  EXPECT_TRUE(base::Is(h.bridge->Run(base::Background()), ErrStreamResetByPeer));
  EXPECT_EQ(h.secure->sent().Size(), 0u);
  EXPECT_TRUE(h.socket->aborted_);  // the local program must not see an end of input
}

TEST(Bridge, DataToSocketAndCleanClose) {
  Harness h;
  h.secure->Feed({1, 'h', 'i'});
  h.secure->Feed({2});
  h.socket->Script({3, base::Error(), {'a', 'b', 'c'}});
  h.socket->Script({0, ErrEOF, {}});
  std::thread peer([&] {
    // The peer's bridge sees our data and half-close and answers with close.
    EXPECT_EQ(h.secure->NextSent(), (base::Bytes{1, 'a', 'b', 'c'}));
    EXPECT_EQ(h.secure->NextSent(), (base::Bytes{2}));
    EXPECT_EQ(h.secure->NextSent(), (base::Bytes{4}));
  });
  base::Error err = h.bridge->Run(base::Background());
  peer.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(h.socket->written(), "hi");
  EXPECT_TRUE(h.socket->write_closed_);
  EXPECT_FALSE(h.socket->aborted_);
  EXPECT_EQ(h.ledger->Snapshot(base::Clock::now()).used, 5u);
  const BridgeCounters c = h.bridge->Counters();
  EXPECT_EQ(c.socket_read, 3u);
  EXPECT_EQ(c.peer_received, 2u);
  EXPECT_EQ(c.notDeliveredToPeer(), 0u);
  EXPECT_EQ(c.notDeliveredToSocket(), 0u);
}

TEST(Bridge, CountersShowWhatAnAbnormalEndLost) {
  const base::Bytes ten(10, 'a');
  auto data = [&] {
    base::Bytes r{streamRecordData};
    r.insert(r.end(), ten.begin(), ten.end());
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    base::Error want;
    uint64_t not_to_peer, not_to_socket;
  };
  const std::vector<Case> cases = {
      // The socket takes 15 of 30 bytes; the record the pump never reached
      // was still queued and is lost as well.
      {"socket refuses peer data",
       [&](Harness& h) {
         h.socket->write_limit_ = 15;
         for (int i = 0; i < 3; ++i) h.secure->Feed(data());
       },
       ScriptedSocket::ErrBrokenPipe, 0, 15},
      {"peer refuses local data",
       [&](Harness& h) {
         h.secure->fail_sends_ = true;
         h.socket->Script({3, base::Error(), {'x', 'y', 'z'}});
       },
       streamcrypto::ErrTransportClosed, 3, 0},
      {"peer resets with data in flight",
       [&](Harness& h) {
         h.secure->Feed(data());
         h.secure->Feed({streamRecordReset, 0, 1});
         h.secure->Feed(data());
       },
       ErrStreamResetByPeer, 0, 10},
  };
  for (const Case& c : cases) {
    Harness h;
    c.setup(h);
    base::Error err = h.bridge->Run(base::Background());
    EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.text();
    const BridgeCounters got = h.bridge->Counters();
    EXPECT_EQ(got.notDeliveredToPeer(), c.not_to_peer) << c.name;
    EXPECT_EQ(got.notDeliveredToSocket(), c.not_to_socket) << c.name;
    EXPECT_TRUE(h.socket->aborted_) << c.name;
  }
}

TEST(Bridge, CloseAfterBothHalvesIsClean) {
  Harness h;
  h.socket->Script({0, ErrEOF, {}});
  std::thread peer([&] {
    EXPECT_EQ(h.secure->NextSent(), (base::Bytes{2}));
    h.secure->Feed({2});
    h.secure->Feed({4});
  });
  base::Error err = h.bridge->Run(base::Background());
  peer.join();
  EXPECT_FALSE(err) << err.text();
}

TEST(Bridge, SocketFaults) {
  {
    Harness h;
    h.socket->Script({0, base::Error(), {}});
    EXPECT_TRUE(base::Is(h.bridge->Run(base::Background()), ErrSocketNoProgress));
    EXPECT_EQ(h.secure->NextSent(), (base::Bytes{3, 0, streamResetIO}));
  }
  {
    Harness h;
    h.socket->Script({int64_t(1) << 20, base::Error(), {}});
    EXPECT_TRUE(base::Is(h.bridge->Run(base::Background()), ErrSocketReadCountInvalid));
  }
  {
    // Bytes that arrive together with an error still go first.
    Harness h;
    const base::Error broken = base::Error::New("read tcp: connection reset by peer");
    h.socket->Script({2, broken, {'o', 'k'}});
    EXPECT_TRUE(base::Is(h.bridge->Run(base::Background()), broken));
    EXPECT_EQ(h.secure->NextSent(), (base::Bytes{1, 'o', 'k'}));
    EXPECT_EQ(h.secure->NextSent(), (base::Bytes{3, 0, streamResetIO}));
  }
  {
    Harness h;
    h.secure->Close().IgnoreError();
    EXPECT_TRUE(base::Is(h.bridge->Run(base::Background()), ErrEncryptedStreamClosed));
  }
}

TEST(Bridge, BudgetResetsWithReasonTwo) {
  Harness h(60s, StartedLedger(4));
  h.socket->Script({5, base::Error(), {1, 2, 3, 4, 5}});
  base::Error err = h.bridge->Run(base::Background());
  EXPECT_TRUE(base::Is(err, ErrByteLimit)) << err.text();
  EXPECT_EQ(h.secure->NextSent(), (base::Bytes{3, 0, streamResetBudget}));
  EXPECT_TRUE(h.ledger->Done().IsSet());
}

TEST(Bridge, ContextCancelResetsWithReasonFive) {
  Harness h;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, c = cancel] { c(); });
  base::Error err = h.bridge->Run(ctx);
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.text();
  EXPECT_TRUE(base::Is(h.bridge->Run(ctx), ErrBridgeAlreadyStarted));
}

TEST(Bridge, IdleTimeout) {
  Harness h(20ms);
  base::Error err = h.bridge->Run(base::Background());
  EXPECT_TRUE(base::Is(err, ErrStreamIdleTimeout)) << err.text();
  EXPECT_EQ(h.secure->NextSent(), (base::Bytes{3, 0, streamResetIdle}));
}

// An owner may let a bridge go at any point of its life: before the loop ran
// its start, while it runs (from the loop thread or another), or after the
// loop stopped under it. Each order ends the stream there and never waits
// for work the loop will not run.
TEST(Bridge, DestructionEndsTheStreamInEveryOrder) {
  enum class When { kQueued, kRunning, kLoopStopped };
  struct Case {
    const char* name;
    When when;
    bool on_loop;  // destroyed by work on the loop thread
  };
  const Case cases[] = {
      {"start queued, loop thread", When::kQueued, true},
      {"start queued, other thread", When::kQueued, false},
      {"running, loop thread", When::kRunning, true},
      {"running, other thread", When::kRunning, false},
      {"loop stopped", When::kLoopStopped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto aborted = h.socket->abort_seen_;
    EventLoop loop;
    ASSERT_FALSE(loop.Start());
    base::Event told;
    base::Error result;
    auto done = [&](base::Error err) {
      result = std::move(err);
      told.Set();
    };
    base::Event release_loop;
    if (c.when == When::kQueued) {
      if (c.on_loop) {
        base::Event destroyed;
        ASSERT_TRUE(loop.Post([&] {
          ASSERT_FALSE(h.bridge->Start(loop, base::Background(), done));
          h.bridge.reset();  // its start is the next thing on the loop
          destroyed.Set();
        }));
        destroyed.Wait();
      } else {
        // The loop is held, so the start is certainly still queued.
        ASSERT_TRUE(loop.Post([&] { release_loop.Wait(); }));
        ASSERT_FALSE(h.bridge->Start(loop, base::Background(), done));
        h.bridge.reset();
        release_loop.Set();
      }
    } else {
      ASSERT_FALSE(h.bridge->Start(loop, base::Background(), done));
      base::Event begun;  // posted after the start, so it runs after it
      ASSERT_TRUE(loop.Post([&] { begun.Set(); }));
      begun.Wait();
      if (c.when == When::kLoopStopped) {
        loop.Stop();
        h.bridge.reset();
      } else if (c.on_loop) {
        base::Event destroyed;
        ASSERT_TRUE(loop.Post([&] {
          h.bridge.reset();
          destroyed.Set();
        }));
        destroyed.Wait();
      } else {
        h.bridge.reset();
      }
    }
    if (c.when != When::kLoopStopped) {
      told.Wait();
      EXPECT_TRUE(base::Is(result, base::ErrCanceled)) << result.text();
    }
    loop.Stop();
    EXPECT_EQ(told.IsSet(), c.when != When::kLoopStopped);
    EXPECT_TRUE(aborted->load()) << "a given-up connection must be reset";
    EXPECT_TRUE(h.secure->closed());
    EXPECT_EQ(h.ledger->Snapshot(base::Clock::now()).active, 0u);
  }
}

// ---- Two real bridges over loopback TCP and stream encryption ----

struct TCPPair {
  std::unique_ptr<TCPConn> a, b;
};
TCPPair Connect() {
  auto l = std::move(*platformListen("tcp4", TCPAddress{{127, 0, 0, 1}, 0}));
  const std::string addr = l->Address();
  auto a = platformDial(base::Background(), "tcp4", addr);
  EXPECT_TRUE(a.ok());
  auto b = std::move(*l->Accept());
  return {std::unique_ptr<TCPConn>(static_cast<TCPConn*>(a->release())), std::move(b)};
}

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
    ASSERT_FALSE(r.err) << r.err.text();
    data = data.subspan(size_t(r.count));
  }
}

TEST(Bridge, AbnormalEndResetsTheLocalConnection) {
  // Also while the pump waits to write into a connection nobody reads.
  for (bool stalled : {false, true}) {
    TCPPair client = Connect();
    auto secure = std::make_shared<ScriptedStream>();
    auto bridge =
        std::move(*NewStreamBridge(std::move(client.b), secure, StartedLedger(), kStream, 60s));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Error err;
    std::thread run([&, ctx = ctx] { err = bridge->Run(ctx); });
    if (stalled) {
      base::Bytes record(16354, 'x');
      record[0] = 1;
      for (int i = 0; i < 100; ++i) secure->Feed(record);  // beyond the socket buffers
      cancel();  // ends the bridge as the stream's context would
    } else {
      secure->Feed({1, 'h', 'i'});
      secure->Feed({3, 0, 1});
    }
    run.join();
    cancel();
    base::Bytes buf(65536);
    IOResult r;
    while (!(r = client.a->Read(base::MutableByteView(buf))).err) {
    }
    EXPECT_FALSE(base::Is(r.err, ErrEOF)) << "a clean end of input after an abnormal end";
    EXPECT_NE(r.err.text().find("reset"), std::string::npos) << r.err.text();
    if (!stalled) {
      EXPECT_TRUE(base::Is(err, ErrStreamResetByPeer)) << err.text();
    }
  }
}

// Once both halves are closed every byte of both directions went through
// the socket. A close record that can no longer leave (the peer closed the
// lane first) is the bridge's ending error, but the local connection still
// ends with all its bytes and a FIN: a reset would throw away what waits in
// its send buffer for a program that reads slowly.
TEST(Bridge, UnsentCloseAfterBothHalvesKeepsTheLocalBytes) {
  TCPPair client = Connect();
  // The program's window is small and the bridge's send buffer large, so
  // most of the bytes still wait on the bridge's side when it ends.
  const int small = 4096, large = 1 << 20;
  ASSERT_EQ(::setsockopt(client.a->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(::setsockopt(client.b->fd(), SOL_SOCKET, SO_SNDBUF, &large, sizeof(large)), 0);
  auto secure = std::make_shared<ScriptedStream>();
  secure->fail_close_ = true;
  auto bridge =
      std::move(*NewStreamBridge(std::move(client.b), secure, StartedLedger(), kStream, 60s));
  base::Bytes want;
  for (int i = 0; i < 12; ++i) {
    base::Bytes record(16354, uint8_t('a' + i));
    record[0] = streamRecordData;
    want.insert(want.end(), record.begin() + 1, record.end());
    secure->Feed(std::move(record));
  }
  secure->Feed({streamRecordHalfClose});
  ASSERT_FALSE(client.a->CloseWrite());
  base::Error err = bridge->Run(base::Background());
  EXPECT_TRUE(base::Is(err, streamcrypto::ErrClosed)) << err.text();
  EXPECT_EQ(secure->NextSent(), (base::Bytes{streamRecordHalfClose}));
  base::Bytes got, buf(65536);
  IOResult r;
  while (!(r = client.a->Read(base::MutableByteView(buf))).err) {
    got.insert(got.end(), buf.begin(), buf.begin() + r.count);
  }
  got.insert(got.end(), buf.begin(), buf.begin() + r.count);
  EXPECT_TRUE(base::Is(r.err, ErrEOF)) << r.err.text();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// Records from the peer go to the socket in gathered writes; a write that
// finds the socket full goes on from the byte it stopped at once there is
// room, and a half-close behind them waits until they are all in.
TEST(Bridge, GatheredWritesResumeWhereTheSocketStopped) {
  TCPPair client = Connect();
  const int small = 16384;
  ASSERT_EQ(::setsockopt(client.b->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  auto secure = std::make_shared<ScriptedStream>();
  auto bridge =
      std::move(*NewStreamBridge(std::move(client.b), secure, StartedLedger(), kStream, 60s));
  base::Bytes want;
  for (int i = 0; i < 40; ++i) {
    base::Bytes record(1 + 1000 + size_t(i) * 307, uint8_t(i));
    record[0] = streamRecordData;
    for (size_t j = 1; j < record.size(); ++j) record[j] = uint8_t(i * 31 + j);
    want.insert(want.end(), record.begin() + 1, record.end());
    secure->Feed(std::move(record));
  }
  secure->Feed({streamRecordHalfClose});
  base::Error err;
  std::thread run([&] { err = bridge->Run(base::Background()); });
  // The program reads slowly at first, so that writes find the socket full.
  std::this_thread::sleep_for(50ms);
  base::Bytes got, buf(8192);
  IOResult r;
  while (!(r = client.a->Read(base::MutableByteView(buf))).err) {
    got.insert(got.end(), buf.begin(), buf.begin() + r.count);
  }
  got.insert(got.end(), buf.begin(), buf.begin() + r.count);
  EXPECT_TRUE(base::Is(r.err, ErrEOF)) << r.err.text();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // The peer's bridge answers this side's half-close with its close.
  ASSERT_FALSE(client.a->CloseWrite());
  EXPECT_EQ(secure->NextSent(), (base::Bytes{streamRecordHalfClose}));
  secure->Feed({streamRecordClosed});
  run.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(bridge->Counters().socket_written, want.size());
}

// A record that finds the stream without room waits, with the rest of its
// read, until the stream's room comes back, and then all of them go in
// order.
TEST(Bridge, RecordsWithoutRoomGoOnceTheStreamHasRoomAgain) {
  testsupport::MemoryTransportOptions options;
  options.capacity = 2;
  auto [lane_a, lane_b] = testsupport::NewMemoryTransportPair(options);
  const base::Bytes secret(32, 0x44);
  const streamcrypto::Binding binding{1, featurecap::TCPConnect, base::Bytes(16, 2), kStream};
  auto crypt_a = streamcrypto::Open(lane_a, secret, binding, streamcrypto::RoleInitiator);
  ASSERT_TRUE(crypt_a.ok());
  TCPPair client = Connect();
  auto bridge = std::move(*NewStreamBridge(std::move(client.b),
                                           std::shared_ptr<EncryptedStream>(std::move(*crypt_a)),
                                           StartedLedger(), kStream, 60s));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread run([&, ctx = ctx] { err = bridge->Run(ctx); });
  base::Bytes data(40 * maximumStreamPayload + 99);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i % 253);
  std::thread writer([&] {
    WriteAll(*client.a, data);
    EXPECT_FALSE(client.a->CloseWrite());
  });
  // Nothing is taken at first: the stream's two places fill and the bridge
  // waits for room.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lane_b->Incoming().Size(), 2u);
  auto crypt_b = streamcrypto::Open(lane_b, secret, binding, streamcrypto::RoleResponder);
  ASSERT_TRUE(crypt_b.ok());
  base::Bytes got;
  bool half_closed = false;
  // A stall fails the test instead of hanging it.
  auto [wait, stop_wait] = base::WithDeadline(base::Background(), base::Clock::now() + 10s);
  while (!half_closed) {
    auto record = (*crypt_b)->Incoming().Pop(*wait);
    if (!record.ok() || record->empty()) {
      ADD_FAILURE() << "no record: " << (record.ok() ? "empty" : record.error().text());
      break;
    }
    if ((*record)[0] == streamRecordHalfClose) {
      half_closed = true;
      continue;
    }
    EXPECT_EQ((*record)[0], streamRecordData);
    got.insert(got.end(), record->data() + 1, record->data() + record->size());
  }
  cancel();  // a stalled writer ends with the bridge's connection
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  stop_wait();
  run.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.text();
}

// Pushed flat out against the rate, either direction of a bridge waits for
// the bucket once per slice of the rate rather than once per record, and
// still keeps to the rate. Records of 1 KiB at 1 MiB/s would each wait
// about 1 ms on their own (a loop timer's granularity lets a few through
// together).
TEST(Bridge, RateWaitsOncePerSliceNotPerRecord) {
  constexpr double kRate = 1 << 20;
  constexpr size_t kRecords = 60, kBytes = 1024;
  for (const bool to_peer : {true, false}) {
    SCOPED_TRACE(to_peer ? "socket to peer" : "peer to socket");
    auto ledger = *GrantLedger::New(TestGrant(), base::Clock::now(), nullptr, kRate);
    ASSERT_FALSE(ledger->StartStream(kStream, base::Clock::now()));
    Harness h(60s, ledger);
    // The other direction ends at once: the peer's half-close comes first,
    // or the socket's end of input is its first read.
    if (to_peer) h.secure->Feed({streamRecordHalfClose});
    if (!to_peer) h.socket->Script({0, ErrEOF, {}});
    for (size_t i = 0; i < kRecords; ++i) {
      if (to_peer) {
        h.socket->Script({int64_t(kBytes), base::Error(), base::Bytes(kBytes, 'x')});
      } else {
        base::Bytes record(kBytes + 1, 'x');
        record[0] = streamRecordData;
        h.secure->Feed(std::move(record));
      }
    }
    if (to_peer) h.socket->Script({0, ErrEOF, {}});
    if (!to_peer) h.secure->Feed({streamRecordHalfClose});
    // From an empty bucket on, every byte waits for the rate.
    ASSERT_TRUE(ledger->limiter().Allow(ledger->limiter().burst()));
    const base::TimePoint start = base::Clock::now();
    base::Error err = h.bridge->Run(base::Background());
    const double took = std::chrono::duration<double>(base::Clock::now() - start).count();
    EXPECT_FALSE(err) << err.text();
    if (to_peer) {
      EXPECT_EQ(h.bridge->Counters().peer_sent, kRecords * kBytes);
    } else {
      EXPECT_EQ(h.socket->written().size(), kRecords * kBytes);
    }
    EXPECT_GE(took, 0.95 * double(kRecords * kBytes) / kRate);
    // A wait ends on a tick of 8 ms of the rate (8 records): at most one
    // wait per tick, and one more for the first.
    EXPECT_LE(ledger->RateWaits(), kRecords / 6);
  }
}

// One read may bring several records' worth: they leave as full records in
// order, and those still in the read buffer when one waits for the rate go
// on once it has left, with nothing more to read from the socket meanwhile
// (its end of input comes only after the last of them).
TEST(Bridge, OneReadIsCutIntoFullRecordsThatWaitInTurn) {
  const size_t total = 3 * maximumStreamPayload + 1000;
  base::Bytes data(total);
  for (size_t i = 0; i < total; ++i) data[i] = uint8_t(i * 7 + i / 251);
  // Slow enough that the records after the first wait on the rate: the
  // second needs about 50 ms of refill, far more than the set-up between
  // draining the bucket and the first read takes, even under a sanitizer.
  constexpr double kRate = 256 << 10;
  auto ledger = *GrantLedger::New(TestGrant(), base::Clock::now(), nullptr, kRate);
  ASSERT_FALSE(ledger->StartStream(kStream, base::Clock::now()));
  // A stall ends for idleness instead of hanging the test.
  Harness h(5s, ledger);
  h.secure->Feed({streamRecordHalfClose});
  h.socket->Script({int64_t(total), base::Error(), data});
  ASSERT_TRUE(ledger->limiter().Allow(ledger->limiter().burst() - 20000));
  std::vector<base::Bytes> sent;
  std::thread peer([&] {
    // A reset (the bridge gave up) ends the wait for more.
    auto next = [&] {
      sent.push_back(h.secure->NextSent());
      return sent.back().size() != 3;
    };
    for (int i = 0; i < 4; ++i) {
      if (!next()) return;
    }
    h.socket->Script({0, ErrEOF, {}});
    if (next()) next();
  });
  base::Error err = h.bridge->Run(base::Background());
  peer.join();
  EXPECT_FALSE(err) << err.text();
  ASSERT_EQ(sent.size(), 6u);  // four data records, the half-close, the close
  base::Bytes got;
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_FALSE(sent[i].empty());
    ASSERT_EQ(sent[i][0], streamRecordData);
    EXPECT_EQ(sent[i].size(), 1 + (i < 3 ? maximumStreamPayload : 1000));
    got.insert(got.end(), sent[i].begin() + 1, sent[i].end());
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(sent[4], (base::Bytes{streamRecordHalfClose}));
  EXPECT_EQ(sent[5], (base::Bytes{streamRecordClosed}));
  EXPECT_GE(ledger->RateWaits(), 1u);
  EXPECT_EQ(h.bridge->Counters().peer_sent, total);
}

TEST(Bridge, EncryptedEchoOverLoopback) {
  const base::Bytes secret(32, 0x33);
  auto [lane_a, lane_b] = testing::NewLanePair(kStream);
  const streamcrypto::Binding binding{1, featurecap::TCPConnect, base::Bytes(16, 2), kStream};
  auto crypt_a = streamcrypto::Open(lane_a, secret, binding, streamcrypto::RoleInitiator);
  auto crypt_b = streamcrypto::Open(lane_b, secret, binding, streamcrypto::RoleResponder);
  ASSERT_TRUE(crypt_a.ok() && crypt_b.ok());
  TCPPair client = Connect();  // client.a is the program, client.b the joiner's socket
  TCPPair target = Connect();  // target.a the provider's socket, target.b the service
  auto ledger_a = StartedLedger();
  auto ledger_b = StartedLedger();
  auto bridge_a = std::move(*NewStreamBridge(std::move(client.b),
                                             std::shared_ptr<EncryptedStream>(std::move(*crypt_a)),
                                             ledger_a, kStream, 60s));
  auto bridge_b = std::move(*NewStreamBridge(std::move(target.a),
                                             std::shared_ptr<EncryptedStream>(std::move(*crypt_b)),
                                             ledger_b, kStream, 60s));
  base::Error err_a, err_b;
  std::thread run_a([&] { err_a = bridge_a->Run(base::Background()); });
  std::thread run_b([&] { err_b = bridge_b->Run(base::Background()); });
  // The service echoes until end of input, then closes its side.
  std::thread echo([&] {
    base::Bytes buf(65536);
    for (;;) {
      IOResult r = target.b->Read(base::MutableByteView(buf));
      if (r.count > 0) WriteAll(*target.b, base::ByteView(buf.data(), size_t(r.count)));
      if (r.err) break;
    }
    target.b->CloseWrite().IgnoreError();
  });
  auto data = *base::crypto::RandomBytes(3 << 20);
  base::Bytes echoed;
  std::thread reader([&] { echoed = ReadAll(*client.a); });
  WriteAll(*client.a, data);
  ASSERT_FALSE(client.a->CloseWrite());
  reader.join();
  echo.join();
  run_a.join();
  run_b.join();
  EXPECT_EQ(base::crypto::Sha256(echoed), base::crypto::Sha256(data));
  EXPECT_FALSE(err_a) << err_a.text();
  EXPECT_FALSE(err_b) << err_b.text();
  EXPECT_EQ(ledger_a->Snapshot(base::Clock::now()).used, 2 * data.size());
  EXPECT_EQ(ledger_b->Snapshot(base::Clock::now()).active, 0u);
}

}  // namespace
}  // namespace kestry::tunnel
