// Our client against a real OpenSSH server (sshd in inetd mode over a socket
// pair, so no port and no packet leaves the process pair).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "internal/sshterminal/sshterminal.h"
#include "internal/sshterminal/test_util.h"
#include "internal/sshterminal/testing.h"

namespace kestry::sshterminal {
namespace {

using testing::PlainReader;
using testing::ScriptedView;
using testing::Sshd;
using testing::WatchedOutput;

constexpr auto kLong = std::chrono::seconds(20);

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sshd = Sshd::Start();
    ASSERT_TRUE(sshd.ok()) << sshd.error().text();
    sshd_ = std::move(sshd).value();
  }

  ClientConfig Config(Reader* input, Writer* out, Writer* err) {
    ClientConfig cfg;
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
    if (c.status) {
      ASSERT_TRUE(base::Is(result, ErrRemoteExit)) << result.text();
      EXPECT_EQ(ExitStatusOf(result), c.status);
      EXPECT_EQ(result.text(), "TERMINAL_REMOTE_EXIT_" + std::to_string(*c.status));
    } else {
      EXPECT_TRUE(result.ok()) << result.text() << "\n" << sshd_->Log();
    }
    EXPECT_EQ(out.Text(), c.out);
    EXPECT_EQ(err.Text(), c.err);
  }
}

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
  EXPECT_NE(out.Text().find("a   b 035   c   d"), std::string::npos) << out.Text();
}

TEST_F(ClientTest, WrongPinnedHostKeyIsRefused) {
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
  ScriptedView view(Size{100, 28});
  WatchedOutput out;
  ClientConfig cfg = Config(&view, &out, &out);
  base::Error result;
  std::thread run([&] { result = Connect(base::Background(), cfg); });
  view.Type("stty size\n");
  EXPECT_TRUE(out.WaitFor("28 100", kLong)) << out.Text();
  // The resize travels as a window change; type until the shell sees it.
  view.Resize(Size{120, 40});
  view.Resize(Size{0, 40});  // invalid: nothing is sent
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    size_t from = out.Size();
    view.Type("stty size\n");
    seen = out.WaitFor("40 120", std::chrono::milliseconds(400), from);
  }
  EXPECT_TRUE(seen) << out.Text();
  view.Type("exit 5\n");
  run.join();
  EXPECT_EQ(ExitStatusOf(result), 5u) << result.text();
  EXPECT_EQ(view.InteractiveCalls(true), 1);
  EXPECT_EQ(view.InteractiveCalls(false), 1);
}

TEST_F(ClientTest, InvalidViewSizeFallsBackTo80x24) {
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
  EXPECT_EQ(out.Text().find("cd"), std::string::npos);
}

TEST_F(ClientTest, CancelWhileShellRunsReturnsContextError) {
  ScriptedView view;
  WatchedOutput out;
  ClientConfig cfg = Config(&view, &out, &out);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error result;
  std::thread run([&, ctx = ctx] { result = Connect(ctx, cfg); });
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
  EXPECT_TRUE(result.SameAs(view.refusal)) << result.text();
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ClientTest, UnsupportedInputKindIsRefusedAfterStart) {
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
  explicit VersionProxy(Sshd& sshd) : sshd_(sshd) {}
  ~VersionProxy() {
    listener_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  base::Result<std::string> Start() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return ErrnoError("listen", errno);
    }
    thread_ = std::thread([this] { Relay(); });
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // Everything the client sent up to its first "\r\n" (inclusive).
  std::string FirstLine() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t end = from_client_.find("\r\n");
    return end == std::string::npos ? from_client_ : from_client_.substr(0, end + 2);
  }

 private:
  void Relay() {
    Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) return;
    auto server = sshd_.Connect();
    if (!server.ok()) return;
    pollfd p[2] = {{client.get(), POLLIN, 0}, {server->get(), POLLIN, 0}};
    base::Bytes buf(16384);
    for (;;) {
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        auto n = (i == 0 ? client : *server).Read(buf);
        if (!n.ok()) {
          (i == 0 ? *server : client).Shutdown();
          return;
        }
        if (i == 0) {
          std::lock_guard<std::mutex> lock(mu_);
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
  EXPECT_EQ(proxy.FirstLine(), "SSH-2.0-Kestry\r\n");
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
  EXPECT_TRUE(base::Is(Connect(ctx, full), base::ErrCanceled));
}

TEST(ClientHandshakeTest, SilentServerHitsHandshakeDeadline) {
  auto key = GenerateKey();
  ASSERT_TRUE(key.ok());
  auto pair = NewSocketPair();
  ASSERT_TRUE(pair.ok());
  Fd silent = std::move(pair->second);
  Fd mine = std::move(pair->first);
  BufferReader input("");
  StringWriter out;
  ClientConfig cfg;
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

}  // namespace
}  // namespace kestry::sshterminal
