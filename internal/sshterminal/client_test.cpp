// Our client against a real OpenSSH server (sshd in inetd mode over a socket
// pair, so no port and no packet leaves the process pair), and against a
// scripted server that sends what no real server would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "internal/sshterminal/io.h"
#include "internal/sshterminal/scripted_server.h"
#include "internal/sshterminal/sshterminal.h"
#include "internal/sshterminal/test_util.h"
#include "internal/sshterminal/testing.h"

namespace kestry::sshterminal {
namespace {

using testing::PlainReader;
using testing::ScriptedServer;
using testing::ScriptedView;
using testing::Sshd;
using testing::WatchedOutput;

// Passed to WaitFor as the limit for output that has to arrive. It is wide because a remote shell
// must start first, and a slow machine should not fail the test.
constexpr auto kLong = std::chrono::seconds(20);

// gtest builds a new fixture for each test, so a server and its keys are not shared between tests.
// Within one test, Connect may be called repeatedly against the same sshd_.
class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, which is why the tests use sshd_ without
  // checking it.
  void SetUp() override {
    auto sshd = Sshd::Start();
    ASSERT_TRUE(sshd.ok()) << sshd.error().text();
    sshd_ = std::move(sshd).value();
  }

  // Builds a config that should log in as it stands, so a test changes just the field it is about.
  // Command stays unset: a test that sets it runs that command, one that does not gets an
  // interactive shell. The config holds raw pointers, so the streams have to outlive Connect.
  ClientConfig Config(Reader* input, Writer* out, Writer* err) {
    ClientConfig cfg;
    // Asks sshd_ for a connection when Dial is called, not when the config is built, so a loop of
    // sessions gets one per Connect. The lambda holds `this`, so the config must not be used after
    // the fixture is gone.
    cfg.Dial = [this](const base::ContextPtr&) { return sshd_->Connect(); };
    cfg.Address = "kestry-terminal";
    cfg.Identity = sshd_->ClientKey();
    cfg.HostKey = sshd_->HostKey().Public();
    cfg.Input = input;
    cfg.Output = out;
    cfg.ErrorOutput = err;
    return cfg;
  }

  std::unique_ptr<Sshd> sshd_;
};

TEST_F(ClientTest, CommandExitStatusAndStreams) {
  // The commands cover success, ordinary statuses up to 255 and death by signal. The shell kills
  // itself through $$, so SIGTERM (15) gives 128 + 15 = 143 and SIGKILL (9) gives 137.
  struct Case {
    std::string command;
    std::optional<uint32_t> status;  // nullopt: success
    std::string out, err;
  } cases[] = {
      {"echo out; echo err 1>&2; exit 0", std::nullopt, "out\n", "err\n"},
      {"echo three; exit 3", 3, "three\n", ""},
      {"exit 255", 255, "", ""},
      // A signal becomes 128 + its number.
      {"kill -TERM $$", 143, "", ""},
      {"kill -KILL $$", 137, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    BufferReader input("");
    WatchedOutput out, err;
    ClientConfig cfg = Config(&input, &out, &err);
    cfg.Command = c.command;
    base::Error result = Connect(base::Background(), cfg);
    // Tests whether a status is expected, not its value. A command that exits 0 yields an ok
    // result without ErrRemoteExit, hence nullopt in the table.
    if (c.status) {
      ASSERT_TRUE(base::Is(result, ErrRemoteExit)) << result.text();
      EXPECT_EQ(ExitStatusOf(result), c.status);
      // The number is part of the error text too: for `exit 3` it reads TERMINAL_REMOTE_EXIT_3.
      EXPECT_EQ(result.text(), "TERMINAL_REMOTE_EXIT_" + std::to_string(*c.status));
    } else {
      EXPECT_TRUE(result.ok()) << result.text() << "\n" << sshd_->Log();
    }
    EXPECT_EQ(out.Text(), c.out);
    EXPECT_EQ(err.Text(), c.err);
  }
}

// The literal is split after \x1d because c and d are hex digits, and the escape would otherwise
// swallow them.
TEST_F(ClientTest, CommandInputReachesRemoteAndCtrlBracketIsPlainData) {
  // With a command, 0x1D is forwarded like any other byte; the end of the
  // in-memory input closes the remote input, so cat ends.
  BufferReader input(
      std::string("ab\x1d"
                  "cd"));
  WatchedOutput out, err;
  ClientConfig cfg = Config(&input, &out, &err);
  cfg.Command = "od -An -c";
  base::Error result = Connect(base::Background(), cfg);
  EXPECT_TRUE(result.ok()) << result.text();
  // od -c prints unprintable bytes in octal, and 0x1D is 29, or 035. Finding c and d after it
  // shows that the input did not stop at that byte.
  EXPECT_NE(out.Text().find("a   b 035   c   d"), std::string::npos) << out.Text();
}

TEST_F(ClientTest, WrongPinnedHostKeyIsRefused) {
  // A well-formed key that the server does not hold, so the refusal comes from the mismatch and
  // not from a malformed key.
  auto other = GenerateKey();
  ASSERT_TRUE(other.ok());
  BufferReader input("");
  WatchedOutput out, err;
  ClientConfig cfg = Config(&input, &out, &err);
  cfg.HostKey = other->Public();
  cfg.Command = "echo never";
  base::Error result = Connect(base::Background(), cfg);
  EXPECT_TRUE(base::Is(result, ErrHostKey)) << result.text();
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ClientTest, RefusedAuthentication) {
  // The pinned host key stays right, so the handshake gets past the host check and the refusal
  // comes from the user authentication.
  auto stranger = GenerateKey();
  ASSERT_TRUE(stranger.ok());
  BufferReader input("");
  WatchedOutput out, err;
  ClientConfig cfg = Config(&input, &out, &err);
  cfg.Identity = *stranger;
  cfg.Command = "echo never";
  base::Error result = Connect(base::Background(), cfg);
  EXPECT_TRUE(base::Is(result, ErrAuthDenied)) << result.text();
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ClientTest, SttySizeFollowsViewAndResize) {
  // Size takes columns first, while `stty size` prints rows first: {100, 28} is expected as "28
  // 100", and {120, 40} later as "40 120".
  ScriptedView view(Size{100, 28});
  WatchedOutput out;
  ClientConfig cfg = Config(&view, &out, &out);
  base::Error result;
  // Connect blocks until the session ends, so it runs on its own thread while this one types.
  // `result` is written there and may be read only after join().
  std::thread run([&] { result = Connect(base::Background(), cfg); });
  view.Type("stty size\n");
  EXPECT_TRUE(out.WaitFor("28 100", kLong)) << out.Text();
  // The resize travels as a window change; type until the shell sees it.
  view.Resize(Size{120, 40});
  view.Resize(Size{0, 40});  // invalid: nothing is sent
  bool seen = false;
  // Up to 50 tries of 400 ms, 20 seconds in all, the same as kLong. One try is not enough, as the
  // shell may run stty before the window change has arrived.
  for (int i = 0; i < 50 && !seen; ++i) {
    // Taken before typing, so that a try looks at the output from this point on and not at the
    // earlier answers.
    size_t from = out.Size();
    view.Type("stty size\n");
    seen = out.WaitFor("40 120", std::chrono::milliseconds(400), from);
  }
  EXPECT_TRUE(seen) << out.Text();
  view.Type("exit 5\n");
  run.join();
  EXPECT_EQ(ExitStatusOf(result), 5u) << result.text();
  // Interactive use is switched on once and off once: the view must be given back after the
  // session, and not twice.
  EXPECT_EQ(view.InteractiveCalls(true), 1);
  EXPECT_EQ(view.InteractiveCalls(false), 1);
}

TEST_F(ClientTest, InvalidViewSizeFallsBackTo80x24) {
  // Zero columns and 1001 columns both count as invalid. In the second case the 40 rows would be
  // acceptable alone, yet 24 80 is expected: the size is replaced as a whole, not per dimension.
  for (Size size : {Size{0, 24}, Size{1001, 40}}) {
    ScriptedView view(size);
    WatchedOutput out;
    ClientConfig cfg = Config(&view, &out, &out);
    base::Error result;
    std::thread run([&] { result = Connect(base::Background(), cfg); });
    view.Type("stty size; exit 0\n");
    run.join();
    EXPECT_TRUE(result.ok()) << result.text();
    EXPECT_NE(out.Text().find("24 80"), std::string::npos) << out.Text();
  }
}

TEST_F(ClientTest, CtrlBracketEndsInteractiveSession) {
  ScriptedView view;
  WatchedOutput out;
  ClientConfig cfg = Config(&view, &out, &out);
  base::Error result;
  std::thread run([&] { result = Connect(base::Background(), cfg); });
  // "ab" goes out, the rest does not, and the session ends without a status.
  view.Type(
      std::string("echo marker-ab\n\x1d"
                  "cd"));
  run.join();
  EXPECT_TRUE(base::Is(result, ErrExitMissing)) << result.text();
  // The terminal echoes what it receives, so forwarded bytes after 0x1D could show up here even if
  // no command ran. The typed command itself contains no "cd", which keeps the search unambiguous.
  EXPECT_EQ(out.Text().find("cd"), std::string::npos);
}

TEST_F(ClientTest, CancelWhileShellRunsReturnsContextError) {
  ScriptedView view;
  WatchedOutput out;
  ClientConfig cfg = Config(&view, &out, &out);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error result;
  // `ctx = ctx` makes a copy under the same name, since before C++20 a lambda cannot capture a
  // structured binding through plain [&].
  std::thread run([&, ctx = ctx] { result = Connect(ctx, cfg); });
  // The terminal echoes the typed line with $((40+2)) unexpanded, so "ready-42" can only come from
  // the shell having run it. That makes sure the cancel below hits a running shell.
  view.Type("echo ready-$((40+2))\n");
  ASSERT_TRUE(out.WaitFor("ready-42", kLong)) << out.Text();
  cancel();
  run.join();
  EXPECT_TRUE(base::Is(result, base::ErrCanceled)) << result.text();
}

TEST_F(ClientTest, ViewRefusingInteractiveUseStopsBeforeTheShell) {
  // The session channel is open by then; it is given up without a shell.
  class RefusingView final : public Reader, public Closer, public TerminalView {
   public:
    base::Result<size_t> Read(base::MutableByteView) override { return ErrEndOfStream; }
    base::Error Close() override { return base::Error(); }
    // Only switching on gives the refusal. Switching off returns a different error, so a client
    // that undid a refused switch and reported that result would fail the check below.
    base::Error Interactive(bool on) override {
      return on ? refusal : base::Error::New("unexpected Interactive(false)");
    }
    base::Queue<testing::TSize>& ResizeEvents() override { return sizes; }
    testing::TSize Size() override { return {80, 24}; }
    base::Error refusal = base::Error::New("VIEW_BUSY");
    base::Queue<testing::TSize> sizes{1};
  } view;
  WatchedOutput out;
  ClientConfig cfg = Config(&view, &out, &out);
  base::Error result = Connect(base::Background(), cfg);
  // Compares with the view's own error, so it has to come back as it was and not be replaced by
  // one of the client's.
  EXPECT_TRUE(result.SameAs(view.refusal)) << result.text();
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ClientTest, UnsupportedInputKindIsRefusedAfterStart) {
  // The rest of the config is valid and `true` would succeed, which leaves the kind of input as
  // the reason for ErrArguments.
  PlainReader input;
  WatchedOutput out;
  ClientConfig cfg = Config(&input, &out, &out);
  cfg.Command = "true";
  base::Error result = Connect(base::Background(), cfg);
  EXPECT_TRUE(base::Is(result, ErrArguments)) << result.text();
}

// A plain TCP relay on the loopback address in front of one sshd connection;
// it keeps the first line the client sends (its version line).
class VersionProxy {
 public:
  // Keeps a reference, so the server must outlive the proxy. Declaring the proxy after it, as the
  // test below does, gives the right order of destruction.
  explicit VersionProxy(Sshd& sshd) : sshd_(sshd) {}
  // If no client ever connected, Relay still sits in accept4; shutting the listener down wakes it,
  // and without that join() would hang. The thread is not joinable if Start failed or was not
  // called.
  ~VersionProxy() {
    listener_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  base::Result<std::string> Start() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so bind lets the kernel pick a free one and getsockname reads it back
    // into `a`. Parallel runs thus do not fight over a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The calls run in order and stop at the first failure, so errno belongs to the one that
    // failed.
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return ErrnoError("listen", errno);
    }
    // Started only once the socket listens, so a failed Start leaves no thread behind and a client
    // can connect as soon as the address is returned.
    thread_ = std::thread([this] { Relay(); });
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // Everything the client sent up to its first "\r\n" (inclusive).
  std::string FirstLine() {
    // Relay may be appending on its own thread at the same time. Before a full line has come, the
    // result is whatever has arrived so far.
    std::lock_guard<std::mutex> lock(mu_);
    size_t end = from_client_.find("\r\n");
    return end == std::string::npos ? from_client_ : from_client_.substr(0, end + 2);
  }

 private:
  // Serves a single client: it accepts once, opens one sshd connection, and copies bytes both ways
  // until a read or a write fails.
  void Relay() {
    Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) return;
    auto server = sshd_.Connect();
    if (!server.ok()) return;
    // Index 0 is the client and index 1 the server; the choices by `i` below depend on this order.
    pollfd p[2] = {{client.get(), POLLIN, 0}, {server->get(), POLLIN, 0}};
    base::Bytes buf(16384);
    for (;;) {
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      for (int i = 0; i < 2; ++i) {
        // Any event counts, not just POLLIN: a hangup or an error also leads to Read, whose
        // failure then ends the relay.
        if (p[i].revents == 0) continue;
        auto n = (i == 0 ? client : *server).Read(buf);
        // Shutting the opposite side passes the end on, so that peer does not wait for bytes that
        // will not come.
        if (!n.ok()) {
          (i == 0 ? *server : client).Shutdown();
          return;
        }
        if (i == 0) {
          std::lock_guard<std::mutex> lock(mu_);
          // The size is checked before appending, so the text can reach 255 + 16384 bytes but then
          // stops growing. SSH limits a version line to 255 bytes, so it fits.
          if (from_client_.size() < 256)
            from_client_.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        if ((i == 0 ? *server : client).Write(base::ByteView(buf.data(), *n))) return;
      }
    }
  }

  Sshd& sshd_;
  Fd listener_;
  std::thread thread_;
  std::mutex mu_;
  std::string from_client_;  // guarded by mu_
};

TEST(ClientWireTest, VersionLineAndTerminalModes) {
  // The log level is raised because the last check looks for the terminal request in the server's
  // log.
  auto sshd = Sshd::Start("DEBUG3");
  ASSERT_TRUE(sshd.ok()) << sshd.error().text();
  VersionProxy proxy(**sshd);
  auto address = proxy.Start();
  ASSERT_TRUE(address.ok()) << address.error().text();
  ScriptedView view;
  WatchedOutput out;
  ClientConfig cfg;
  cfg.Address = *address;  // dialled over TCP: no Dial
  cfg.Identity = (*sshd)->ClientKey();
  cfg.HostKey = (*sshd)->HostKey().Public();
  cfg.Input = &view;
  cfg.Output = &out;
  cfg.ErrorOutput = &out;
  base::Error result;
  std::thread run([&] { result = Connect(base::Background(), cfg); });
  // The pseudo-terminal's modes as the remote shell sees them: echo on and
  // both speeds 38400, whatever this process's own terminal is set to.
  view.Type(
      "stty -a | tr -s ' ;' '\\n\\n' | grep -x -e speed -e 38400 -e echo | tr '\\n' ,; exit 0\n");
  run.join();
  EXPECT_TRUE(result.ok()) << result.text() << "\n" << (*sshd)->Log();
  // Compared with its line ending, so a missing \r or a software comment after the name would
  // fail. The proxy is there to see these bytes as sent.
  EXPECT_EQ(proxy.FirstLine(), "SSH-2.0-Kestry\r\n");
  // The pipeline puts each word of stty's output on its own line, and grep -x keeps exact matches,
  // so "-echo" would not pass for "echo". GNU stty prints one "speed" only when both directions
  // agree. The commas come from the last tr, so the echoed command line cannot match.
  EXPECT_NE(out.Text().find("speed,38400,echo,"), std::string::npos) << out.Text();
  // sshd heard the terminal request and set up a pseudo-terminal for it.
  EXPECT_NE((*sshd)->Log().find("req pty-req"), std::string::npos);
}

TEST(ClientArgumentsTest, MissingFieldsAreRefused) {
  auto key = GenerateKey();
  ASSERT_TRUE(key.ok());
  BufferReader input("");
  StringWriter out;
  ClientConfig full;
  full.Identity = *key;
  full.HostKey = key->Public();
  full.Input = &input;
  full.Output = &out;
  full.ErrorOutput = &out;
  // Each entry takes away one required field, and the loop applies it to a fresh copy of the full
  // config, so the removals do not add up.
  std::vector<std::function<void(ClientConfig&)>> breakers = {
      [](ClientConfig& c) { c.Identity = Signer(); },
      [](ClientConfig& c) { c.HostKey = PublicKey(); },
      [](ClientConfig& c) { c.Input = nullptr; },
      [](ClientConfig& c) { c.Output = nullptr; },
      [](ClientConfig& c) { c.ErrorOutput = nullptr; },
  };
  for (size_t i = 0; i < breakers.size(); ++i) {
    ClientConfig c = full;
    breakers[i](c);
    EXPECT_TRUE(base::Is(Connect(base::Background(), c), ErrArguments)) << i;
  }
  EXPECT_TRUE(base::Is(Connect(nullptr, full), ErrArguments));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Also shows that the full config passes the argument checks: it gives ErrCanceled, so the
  // refusals above come from the missing field alone.
  EXPECT_TRUE(base::Is(Connect(ctx, full), base::ErrCanceled));
}

TEST(ClientHandshakeTest, SilentServerHitsHandshakeDeadline) {
  auto key = GenerateKey();
  ASSERT_TRUE(key.ok());
  auto pair = NewSocketPair();
  ASSERT_TRUE(pair.ok());
  // Held open until the test ends. If it were closed, the client would see the end of the stream
  // instead of running into its deadline.
  Fd silent = std::move(pair->second);
  Fd mine = std::move(pair->first);
  BufferReader input("");
  StringWriter out;
  ClientConfig cfg;
  // Moves the socket out, so this Dial serves a single call.
  cfg.Dial = [&](const base::ContextPtr&) -> base::Result<Fd> { return std::move(mine); };
  cfg.Identity = *key;
  cfg.HostKey = key->Public();
  cfg.Input = &input;
  cfg.Output = &out;
  cfg.ErrorOutput = &out;
  cfg.HandshakeTimeout = std::chrono::milliseconds(200);
  base::Error result = Connect(base::Background(), cfg);
  EXPECT_TRUE(base::Is(result, ErrHandshakeTimeout)) << result.text();
}

TEST(ClientHandshakeTest, DialFailureIsReturnedUnchanged) {
  auto key = GenerateKey();
  ASSERT_TRUE(key.ok());
  BufferReader input("");
  StringWriter out;
  base::Error refused = base::Error::New("DIAL_REFUSED");
  ClientConfig cfg;
  cfg.Dial = [&](const base::ContextPtr&) -> base::Result<Fd> { return refused; };
  cfg.Identity = *key;
  cfg.HostKey = key->Public();
  cfg.Input = &input;
  cfg.Output = &out;
  cfg.ErrorOutput = &out;
  EXPECT_TRUE(Connect(base::Background(), cfg).SameAs(refused));
}

// One command session against a scripted server: after the key exchange,
// the authentication and the session channel, `script` sends what it
// likes; then the server reads until the client hangs up.
struct ScriptedRun {
  base::Error result;
  // Filled in by Connect through MemoryPeak; it stays 0 if the setup fails.
  size_t peak = 0;
  // Standard output and error output together, since both go to the same writer.
  std::string out;
};

ScriptedRun RunScripted(const std::function<void(ScriptedServer&)>& script,
                        size_t budget = memoryBudget) {
  ScriptedRun run;
  auto host = GenerateKey();
  auto identity = GenerateKey();
  auto pair = NewSocketPair();
  // Reported through the result because gtest's ASSERT macros work only in functions returning
  // void.
  if (!host.ok() || !identity.ok() || !pair.ok()) {
    run.result = base::Error::New("SETUP_FAILED");
    return run;
  }
  const base::Bytes ephemeral(32, 0x11);
  // The descriptor is moved into the lambda, and `mutable` allows moving it on into the server.
  // The rest is captured by reference, which holds because the thread is joined before this
  // function returns.
  std::thread server_thread([&, fd = std::move(pair->second)]() mutable {
    ScriptedServer server(std::move(fd), *host, ephemeral);
    // These calls return an error that tests true on failure, so the chain runs the steps in
    // protocol order, stops at the first that fails, and calls the script only after all three
    // worked.
    if (!server.ExchangeVersions() && !server.KeyExchange() && !server.AcceptSession()) {
      script(server);
    }
    // Runs after a failed step or an early return of the script too, so the client is not left
    // writing to a peer that has stopped reading.
    server.Drain();
  });
  Fd mine = std::move(pair->first);
  BufferReader input("");
  WatchedOutput out;
  ClientConfig cfg;
  cfg.Dial = [&](const base::ContextPtr&) -> base::Result<Fd> { return std::move(mine); };
  cfg.Identity = *identity;
  cfg.HostKey = host->Public();
  cfg.Command = "scripted";
  cfg.Input = &input;
  cfg.Output = &out;
  cfg.ErrorOutput = &out;
  cfg.MemoryBudget = budget;
  cfg.MemoryPeak = &run.peak;
  run.result = Connect(base::Background(), cfg);
  server_thread.join();
  run.out = out.Text();
  return run;
}

// The end of a command: its status, the end of its output, the channel's.
void EndCommand(ScriptedServer& server, uint32_t status) {
  // SSH messages carry the recipient's channel number, so this is the client's number for the
  // channel.
  const uint32_t ch = server.ClientChannel();
  if (server.Send(testing::ExitStatus(ch, status))) return;
  if (server.Send(testing::ChannelMessage(testing::kMsgChannelEof, ch))) return;
  server.Send(testing::ChannelMessage(testing::kMsgChannelClose, ch)).IgnoreError();
}

TEST(ClientScriptedTest, ScriptedSessionEndsWithItsStatus) {
  ScriptedRun run = RunScripted([](ScriptedServer& server) {
    // A failed ASSERT leaves only this lambda; the server then goes on to Drain and the run still
    // finishes.
    ASSERT_FALSE(server.Send(testing::ChannelData(server.ClientChannel(), base::AsBytes("hi\n"))));
    EndCommand(server, 4);
  });
  EXPECT_EQ(ExitStatusOf(run.result), 4u) << run.result.text();
  EXPECT_EQ(run.out, "hi\n");
}

// libssh2 keeps every packet of a type no call waits for until the session
// ends. A server sending them without end makes the session end within its
// memory budget; packets libssh2 lets go of leave the session running.
TEST(ClientScriptedTest, UnsolicitedPacketsEndTheSessionWithinItsMemoryBudget) {
  constexpr size_t kBudget = size_t{1} << 20;
  // The payloads are only a few bytes, so the count relies on what keeping a packet costs: 2 x
  // 1048576 / 20000 is about 105 bytes each.
  constexpr int kPackets = 20000;  // over two budgets' worth if kept
  struct Case {
    const char* name;
    std::function<base::Bytes(uint32_t channel)> packet;
    bool kept;  // by libssh2, until the session ends
  } cases[] = {
      {"channel success",
       [](uint32_t ch) { return testing::ChannelMessage(testing::kMsgChannelSuccess, ch); }, true},
      {"channel failure", [](uint32_t ch) { return testing::ChannelMessage(100, ch); }, true},
      {"global request failure", [](uint32_t) { return base::Bytes{82}; }, true},
      {"unknown message",
       [](uint32_t) {
         return base::Bytes{200, 1, 2, 3};
       },
       true},
      {"channel request without reply",
       [](uint32_t ch) { return testing::ChannelRequest(ch, "keepalive@kestry", false, {}); },
       false},
      {"ignore",
       [](uint32_t) {
         // The type byte and a zero 32-bit length, that is, an ignore message with empty data.
         return base::Bytes{testing::kMsgIgnore, 0, 0, 0, 0};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRun run = RunScripted(
        [&](ScriptedServer& server) {
          const base::Bytes packet = c.packet(server.ClientChannel());
          for (int i = 0; i < kPackets; ++i) {
            if (server.Send(packet)) return;  // the client gave up
          }
          EndCommand(server, 0);
        },
        kBudget);
    if (c.kept) {
      EXPECT_TRUE(base::Is(run.result, ErrLimit)) << run.result.text();
      EXPECT_EQ(run.result.text(),
                "TERMINAL_RESOURCE_LIMIT: the SSH server's packets exceeded "
                "the client's 1048576-byte memory budget");
    } else {
      EXPECT_TRUE(run.result.ok()) << run.result.text();
    }
    // Holds for the kept packets as well: the session ends before the budget is passed, not after.
    EXPECT_LE(run.peak, kBudget);
    // Guards the check above, which a peak that was never recorded, still 0, would pass.
    EXPECT_GT(run.peak, 0u);
  }
}

// Output within the receive window, however fast it comes, stays within
// the default budget.
TEST(ClientScriptedTest, OutputOfAFullWindowFitsTheDefaultBudget) {
  // 480 x 32768 = 15728640 bytes, below the window, so the server may send it all without waiting
  // for the client to widen it.
  const std::string chunk(32768, 'x');
  constexpr int kChunks = 480;  // 15 MiB of the 16 MiB window
  ScriptedRun run = RunScripted([&](ScriptedServer& server) {
    for (int i = 0; i < kChunks; ++i) {
      if (server.Send(testing::ChannelData(server.ClientChannel(), base::AsBytes(chunk)))) return;
    }
    EndCommand(server, 0);
  });
  EXPECT_TRUE(run.result.ok()) << run.result.text();
  EXPECT_EQ(run.out.size(), kChunks * chunk.size());
  EXPECT_LE(run.peak, memoryBudget);
}

// Only an exit status addressed to the session channel is the session's.
TEST(ClientScriptedTest, ExitStatusOfAnotherChannelIsNotTheSessions) {
  // Builds an exit-signal request, whose fields must be in this order: signal name without "SIG",
  // core dump flag, message, language tag.
  auto signal = [](uint32_t ch, std::string_view name) {
    base::Bytes data;
    testing::PutString(data, name);
    data.push_back(0);  // no core dump
    testing::PutString(data, std::string_view("killed"));
    testing::PutString(data, std::string_view(""));
    return testing::ChannelRequest(ch, "exit-signal", false, data);
  };
  struct Case {
    const char* name;
    std::function<std::vector<base::Bytes>(uint32_t session, uint32_t other)> packets;
    std::optional<uint32_t> status;  // nullopt: no status at all
  } cases[] = {
      {"another channel's only",
       [](uint32_t, uint32_t other) {
         return std::vector<base::Bytes>{testing::ExitStatus(other, 7)};
       },
       std::nullopt},
      {"another channel's first",
       [](uint32_t session, uint32_t other) {
         // A client that took the first status it saw would report 7 here.
         return std::vector<base::Bytes>{testing::ExitStatus(other, 7),
                                         testing::ExitStatus(session, 3)};
       },
       3},
      {"another channel's after",
       [](uint32_t session, uint32_t other) {
         // The reverse order: a client that let the last status win would report 7.
         return std::vector<base::Bytes>{testing::ExitStatus(session, 3),
                                         testing::ExitStatus(other, 7)};
       },
       3},
      {"another channel's signal",
       [&](uint32_t session, uint32_t other) {
         // Taking over the other channel's signal would turn the 3 into 128 + 9 = 137.
         return std::vector<base::Bytes>{testing::ExitStatus(session, 3), signal(other, "KILL")};
       },
       3},
      {"the session's signal",
       [&](uint32_t session, uint32_t) {
         return std::vector<base::Bytes>{signal(session, "TERM")};
       },
       143},
      // libssh2 loses the first signal's name: it is freed with the session
      // (the leak check of the sanitizer build sees it otherwise).
      {"the session's signal twice",
       [&](uint32_t session, uint32_t) {
         // The later signal counts: TERM gives 143, where the first, KILL, would have given 137.
         return std::vector<base::Bytes>{signal(session, "KILL"), signal(session, "TERM")};
       },
       143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRun run = RunScripted([&](ScriptedServer& server) {
      const uint32_t ch = server.ClientChannel();
      // The number after the session's own stands for a channel the client did not open.
      for (const base::Bytes& p : c.packets(ch, ch + 1)) {
        if (server.Send(p)) return;
      }
      // EndCommand is not used here because it would add an exit status of its own and spoil the
      // cases without one.
      if (server.Send(testing::ChannelMessage(testing::kMsgChannelEof, ch))) return;
      server.Send(testing::ChannelMessage(testing::kMsgChannelClose, ch)).IgnoreError();
    });
    if (c.status) {
      EXPECT_EQ(ExitStatusOf(run.result), c.status) << run.result.text();
    } else {
      EXPECT_TRUE(base::Is(run.result, ErrExitMissing)) << run.result.text();
    }
  }
}

// The stream errors are the values every unit reports.
TEST(IoErrors, AreTheSharedValues) {
  EXPECT_TRUE(base::Is(ErrShortWrite, base::ErrShortWrite));
  EXPECT_TRUE(base::Is(ErrEndOfStream, base::ErrEOF));
}

}  // namespace
}  // namespace kestry::sshterminal
