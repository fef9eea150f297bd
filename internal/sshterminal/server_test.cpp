// The server against the real OpenSSH client and against our own client,
// with test-only back ends (this platform has no shell back end).
#include "internal/sshterminal/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "internal/sshterminal/test_util.h"
#include "internal/sshterminal/testing.h"

namespace kestry::sshterminal {
namespace {

using testing::PtyBackend;
using testing::ScriptedView;
using testing::TempDir;
using testing::WatchedOutput;

// A file that cannot be opened reads as an empty string, so a missing output file shows up as a
// failed search in the caller and not as an error here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process that ends at once with a chosen code and error, or that never
// ends its output (so the drain limit applies).
class ScriptedProcess final : public Process {
 public:
  // With hold_output set, Read blocks after its one byte until Close. Otherwise the output ends
  // right after that byte.
  ScriptedProcess(uint32_t code, base::Error err, bool hold_output)
      : code_(code), err_(std::move(err)), hold_(hold_output) {}
  // Setting the event is what releases a Read that is blocked on held output, as the Process
  // contract asks of Close.
  base::Error Close() override {
    closed_.Set();
    return base::Error();
  }
  base::Result<size_t> Read(base::MutableByteView buf) override {
    // The exchange lets exactly one Read deliver the byte; later calls fall through to the end of
    // the stream. The buffer must have room for at least one byte, since its size is not looked
    // at.
    if (!sent_.exchange(true)) {
      buf[0] = 'x';
      return size_t{1};
    }
    // The wait keeps the output open although Wait has long returned, which is the state the drain
    // limit is for.
    if (hold_) closed_.Wait();
    return ErrEndOfStream;
  }
  base::Error Resize(Size) override { return base::Error(); }
  // Returns at once, even before the output has been read, so the exit may be known while a byte
  // is still on its way.
  Exit Wait() override { return Exit{code_, err_}; }
  base::Error Write(base::ByteView) override { return base::Error(); }

 private:
  uint32_t code_;
  base::Error err_;
  bool hold_;
  std::atomic<bool> sent_{false};
  base::Event closed_;
};

// Gives each Start a new ScriptedProcess, so the sent byte and the closed state are not carried
// from one session to the next. Size and command are ignored.
class ScriptedBackend final : public Backend {
 public:
  ScriptedBackend(uint32_t code, base::Error err, bool hold)
      : code_(code), err_(std::move(err)), hold_(hold) {}
  std::string Description() override { return "scripted"; }
  base::Result<std::shared_ptr<Process>> Start(const base::ContextPtr&, Size,
                                               std::string_view) override {
    return std::shared_ptr<Process>(std::make_shared<ScriptedProcess>(code_, err_, hold_));
  }

 private:
  uint32_t code_;
  base::Error err_;
  bool hold_;
};

// Sets up one temporary directory, one host key, one client key and a bounded context per test. A
// test makes its backend first, then calls StartWith, and after that may use SshArgs or OurClient,
// which need the running server's port and address.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Make();
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(dir).value();
    auto host = GenerateKey();
    auto client = GenerateKey();
    ASSERT_TRUE(host.ok() && client.ok());
    host_ = *host;
    client_ = *client;
    // A deadline is needed because StartServer refuses a context without one unless Unbounded is
    // set. It also limits how long a server can outlive a stuck test.
    std::tie(ctx_, cancel_) = base::WithTimeout(base::Background(), std::chrono::minutes(5));
  }
  void TearDown() override {
    // The server is null when setup failed or when a test has already reset it. Close waits for
    // the connections to end, and the backends are still alive at this point.
    if (server_) server_->Close().IgnoreError();
    cancel_();
  }

  // A backend is borrowed for the server's life, and a connection's thread
  // may still hold it after the test body ends: the fixture keeps it until
  // TearDown has closed the server.
  template <typename B, typename... Args>
  B& MakeBackend(Args&&... args) {
    auto b = std::make_unique<B>(std::forward<Args>(args)...);
    // The reference stays valid when the vector grows, because only the owning pointers move and
    // the backend itself stays where it is.
    B& kept = *b;
    backends_.push_back(std::move(b));
    return kept;
  }
  // Starts a server that trusts the fixture's client key. The adjust function runs after the
  // defaults are set and can therefore override each of them, for example to turn UnlimitedBytes
  // off.
  void StartWith(Backend* backend, const std::function<void(ServerConfig&)>& adjust = {}) {
    ServerConfig cfg;
    cfg.UnlimitedBytes = true;
    cfg.HostKey = host_;
    cfg.AuthorizedKey = client_.Public();
    cfg.Backend = backend;
    if (adjust) adjust(cfg);
    auto server = StartServer(ctx_, cfg);
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
    port_ = server_->Addr().substr(server_->Addr().rfind(':') + 1);
    // Has to follow the port assignment, since the known_hosts entry names the port.
    WriteKeys();
  }

  void WriteKeys() {
    auto pem = client_.ExportOpenSSH();
    ASSERT_TRUE(pem.ok());
    // Mode 0600 matters: the OpenSSH client ignores a private key file that other users can read.
    // WriteFile returns an error that is false on success, hence the inverted assertion.
    ASSERT_FALSE(testing::WriteFile(dir_->path() + "/id", base::AsText(pem->view()), 0600));
    // OpenSSH looks up a host on a port other than 22 as "[address]:port", so the entry has to use
    // the bracketed form for strict checking to find it.
    ASSERT_FALSE(testing::WriteFile(
        dir_->path() + "/known_hosts",
        "[127.0.0.1]:" + port_ + " " + host_.Public().AuthorizedLine() + "\n", 0644));
  }

  // The options cut ssh off from the user's configuration, agent and known hosts, and make it fail
  // where it would otherwise prompt. Tests insert further options at begin() + 1, before the
  // destination, and append the remote command at the end, because ssh takes what follows the
  // destination as the command.
  std::vector<std::string> SshArgs(const std::string& user = "kestry",
                                   const std::string& key = "id") {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-i",
            dir_->path() + "/" + key,
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "IdentityAgent=none",
            "-o",
            "UserKnownHostsFile=" + dir_->path() + "/known_hosts",
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "LogLevel=INFO",
            "-p",
            port_,
            user + "@127.0.0.1"};
  }

  struct Ran {
    int code;
    std::string out, err;
  };
  // Runs ssh to its end and returns its exit code with both outputs. They go to files and not
  // pipes, so a client with much output cannot block while this thread waits for it. The files are
  // truncated on each run, and the code is -1 if the process could not be spawned.
  Ran RunSsh(std::vector<std::string> args) {
    std::string out = dir_->path() + "/out", err = dir_->path() + "/err";
    Fd o(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    Fd e(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    auto pid = testing::Spawn(args, -1, o.get(), e.get());
    EXPECT_TRUE(pid.ok());
    o.Reset();
    e.Reset();
    int code = pid.ok() ? testing::WaitExit(*pid) : -1;
    return {code, ReadAll(out), ReadAll(err)};
  }

  // Output and error output share one writer, so a test sees both in one text. Input and out are
  // borrowed and must outlive the Connect call. Command is left unset; tests that want a command
  // instead of an interactive shell fill it in.
  ClientConfig OurClient(Reader* input, Writer* out) {
    ClientConfig cfg;
    cfg.Address = server_->Addr();
    cfg.Identity = client_;
    cfg.HostKey = host_.Public();
    cfg.Input = input;
    cfg.Output = out;
    cfg.ErrorOutput = out;
    return cfg;
  }

  // Members are destroyed in reverse order, so the server goes before the backends it borrows.
  // Keep server_ declared after backends_.
  std::unique_ptr<TempDir> dir_;
  Signer host_, client_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::vector<std::unique_ptr<Backend>> backends_;
  std::unique_ptr<Server> server_;
  std::string port_;
};

// Status 7 cannot be confused with success or with 255, which ssh uses for its own failures, so it
// must have come from the remote command.
TEST_F(ServerTest, OpenSSHClientGetsExitStatusAndOutput) {
  auto& backend = MakeBackend<PtyBackend>();
  StartWith(&backend);
  auto args = SshArgs();
  args.push_back("echo hi; exit 7");
  Ran r = RunSsh(args);
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_NE(r.out.find("hi"), std::string::npos) << r.out;
  EXPECT_EQ(backend.LastCommand(), "echo hi; exit 7");
}

TEST_F(ServerTest, OpenSSHForcedTerminalHasClientSize) {
  auto& backend = MakeBackend<PtyBackend>();
  StartWith(&backend);
  auto args = SshArgs();
  // ssh asks for no terminal when a command is given; the doubled option forces one. This
  // insertion must come before the env prefix below, which would shift the position right after
  // the ssh path.
  args.insert(args.begin() + 1, "-tt");
  args.push_back("stty size");
  // ssh sends its own TERM as the terminal type, and an empty one is refused:
  // the terminal is named here rather than taken from whoever runs the test.
  args.insert(args.begin(), {"/usr/bin/env", "TERM=xterm-256color"});
  // ssh itself runs on a terminal of 100x30, whose size it forwards.
  auto ssh = testing::SpawnOnPty(args, Size{100, 30});
  ASSERT_TRUE(ssh.ok()) << ssh.error().text();
  std::string out;
  base::Bytes buf(4096);
  for (;;) {
    auto n = (*ssh)->Read(buf);
    // Any error ends the loop, because the end of a pseudoterminal may be reported as a read error
    // and not as a plain end of stream. Reading up to there before Wait keeps ssh from blocking on
    // a full terminal.
    if (!n.ok()) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_EQ((*ssh)->Wait().code, 0u) << out;
  // stty prints rows before columns, so Size{100, 30} appears as "30 100".
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_EQ(backend.LastSize(), (Size{100, 30}));
}

TEST_F(ServerTest, ForwardingChannelsAreRefused) {
  auto& backend = MakeBackend<PtyBackend>();
  StartWith(&backend);
  // Stdio forwarding opens a "direct-tcpip" channel, like -L does.
  auto args = SshArgs();
  args.insert(args.begin() + 1, {"-W", "127.0.0.1:9"});
  Ran r = RunSsh(args);
  EXPECT_EQ(r.code, 255);
  EXPECT_NE(r.err.find("administratively prohibited"), std::string::npos) << r.err;

  // -L on a local socket: the forwarded connection is refused and closed.
  std::string sock = dir_->path() + "/fwd.sock";
  auto largs = SshArgs();
  // With -N ssh runs no remote command, so the connection carries nothing but the forwarding under
  // test.
  largs.insert(largs.begin() + 1, {"-N", "-L", sock + ":127.0.0.1:9"});
  std::string err_path = dir_->path() + "/lerr";
  Fd e(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  auto pid = testing::Spawn(largs, -1, -1, e.get());
  ASSERT_TRUE(pid.ok());
  e.Reset();
  // Waits for ssh to listen (bounded): nothing else announces it.
  Fd c;
  // At most 200 tries with a pause of 25 ms each, about 5 seconds in all. Each try uses a new
  // socket, as one whose connect failed should not be reused.
  for (int i = 0; i < 200 && !c.valid(); ++i) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      c = std::move(s);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_TRUE(c.valid());
  base::Bytes buf(16);
  // ssh accepts the local connection before it asks the server for a channel, so connect succeeds
  // and the refusal shows up here as the end of the stream.
  auto n = c.Read(buf);
  EXPECT_TRUE(!n.ok() && base::Is(n.error(), ErrEndOfStream));
  ::kill(*pid, SIGKILL);
  // With -N the client would keep running after the refusal, so it is killed and reaped before its
  // error file is read.
  testing::WaitExit(*pid);
  EXPECT_NE(ReadAll(err_path).find("administratively prohibited"), std::string::npos)
      << ReadAll(err_path);
  EXPECT_EQ(backend.Starts(), 0);
}

TEST_F(ServerTest, SecondTerminalRefusedUntilFirstEnds) {
  auto& backend = MakeBackend<PtyBackend>();
  StartWith(&backend);
  ScriptedView view;
  WatchedOutput out;
  ClientConfig cfg = OurClient(&view, &out);
  // Written by the client thread and read after join, so it needs no lock.
  base::Error first;
  std::thread run([&] { first = Connect(ctx_, cfg); });
  // The terminal echoes the typed line, which holds "first-$((1+1))". The text "first-2" can come
  // only from the shell's evaluation, so finding it proves that the first terminal is running.
  view.Type("echo first-$((1+1))\n");
  ASSERT_TRUE(out.WaitFor("first-2", std::chrono::seconds(20))) << out.Text();

  auto args = SshArgs();
  args.push_back("true");
  Ran second = RunSsh(args);
  EXPECT_EQ(second.code, 255);
  EXPECT_NE(second.err.find("administratively prohibited"), std::string::npos) << second.err;

  view.Type("exit 0\n");
  run.join();
  EXPECT_TRUE(first.ok()) << first.text();
  // Replaces "true" at the end of the arguments. Status 4 shows that this command really ran, and
  // so that the terminal slot was free again.
  args.back() = "exit 4";
  EXPECT_EQ(RunSsh(args).code, 4);
}

TEST_F(ServerTest, WrongKeyOrUserIsRefused) {
  auto& backend = MakeBackend<PtyBackend>();
  StartWith(&backend);
  auto stranger = GenerateKey();
  ASSERT_TRUE(stranger.ok());
  auto pem = stranger->ExportOpenSSH();
  ASSERT_TRUE(pem.ok());
  ASSERT_FALSE(testing::WriteFile(dir_->path() + "/stranger", base::AsText(pem->view()), 0600));
  // Each case is wrong in one respect: the right user with an unknown key, then the authorized key
  // with the wrong user.
  for (auto args : {SshArgs("kestry", "stranger"), SshArgs("root", "id")}) {
    args.push_back("true");
    Ran r = RunSsh(args);
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  }
  EXPECT_EQ(backend.Starts(), 0);
}

TEST_F(ServerTest, FifthConnectionClosedBeforeBanner) {
  auto& backend = MakeBackend<PtyBackend>();
  StartWith(&backend);
  std::vector<Fd> held;
  for (int i = 0; i < 4; ++i) {
    auto c = DialTCP(*ctx_, server_->Addr(), std::chrono::seconds(5));
    ASSERT_TRUE(c.ok());
    base::Bytes buf(64);
    auto n = c->Read(buf);  // every held connection has its slot and banner
    ASSERT_TRUE(n.ok());
    // A prefix test, since the read may also return handshake bytes that follow the banner.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n).rfind("SSH-2.0-Kestry\r\n", 0),
              0u);
    // Keeping the descriptor holds the connection open. Without this it would close at the end of
    // the iteration and give its slot back.
    held.push_back(std::move(c).value());
  }
  auto fifth = DialTCP(*ctx_, server_->Addr(), std::chrono::seconds(5));
  ASSERT_TRUE(fifth.ok());
  base::Bytes buf(64);
  auto n = fifth->Read(buf);
  // The first read already gives the end of the stream, so not even a banner was sent.
  EXPECT_TRUE(!n.ok() && base::Is(n.error(), ErrEndOfStream));
}

TEST_F(ServerTest, OurClientExitStatuses) {
  struct Case {
    const char* name;
    uint32_t code;
    // What the back end's Wait reports beside the code. An error with code 0 must not reach the
    // client as success, so that case expects 255.
    base::Error err;
    std::optional<uint32_t> want;  // nullopt: success
  } cases[] = {
      {"zero", 0, base::Error(), std::nullopt},
      {"code", 9, base::Error(), 9},
      {"error with code zero", 0, base::Error::New("wait failed"), 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& backend = MakeBackend<ScriptedBackend>(c.code, c.err, false);
    StartWith(&backend);
    BufferReader input("");
    WatchedOutput out;
    ClientConfig cfg = OurClient(&input, &out);
    cfg.Command = "anything";
    base::Error result = Connect(ctx_, cfg);
    if (c.want) {
      EXPECT_EQ(ExitStatusOf(result), c.want) << result.text();
    } else {
      EXPECT_TRUE(result.ok()) << result.text();
    }
    EXPECT_EQ(out.Text(), "x");
    base::Error closed = server_->Close();
    // A nonzero exit code alone is no server error: the case with code 9 closes cleanly. An error
    // from Wait is recorded, and Close returns that very error.
    if (c.err) {
      EXPECT_TRUE(closed.SameAs(c.err)) << closed.text();
    } else {
      EXPECT_TRUE(closed.ok()) << closed.text();
    }
    // Ends this server before the next case makes its own. The backends stay in the fixture until
    // the test is over.
    server_.reset();
  }
}

// The process exits with code 0 at once, but its output never ends by itself. When the drain limit
// passes, the client is told no status at all, so a possibly cut output is not taken for a
// success.
TEST_F(ServerTest, OutputHeldOpenPastDrainLimitLosesExitStatus) {
  auto& backend = MakeBackend<ScriptedBackend>(0, base::Error(), true);
  StartWith(&backend, [](ServerConfig& c) { c.DrainTimeout = std::chrono::milliseconds(100); });
  BufferReader input("");
  WatchedOutput out;
  ClientConfig cfg = OurClient(&input, &out);
  cfg.Command = "anything";
  base::Error result = Connect(ctx_, cfg);
  EXPECT_TRUE(base::Is(result, ErrExitMissing)) << result.text();
}

TEST_F(ServerTest, ByteBudgetStopsServer) {
  auto& backend = MakeBackend<PtyBackend>();
  StartWith(&backend, [](ServerConfig& c) {
    c.UnlimitedBytes = false;
    c.MaxBytes = 100;
  });
  BufferReader input("");
  WatchedOutput out;
  ClientConfig cfg = OurClient(&input, &out);
  // Prints 149 spaces and then x, 150 bytes against a budget of 100. The x is the last byte, so
  // seeing it would mean that the whole output had passed.
  cfg.Command = "printf '%150s' x";
  base::Error result = Connect(ctx_, cfg);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(out.Text().find("x"), std::string::npos) << out.Text();
  // Waiting before Close shows that the server stops by itself when the budget is spent. Close
  // then merely hands back the recorded error.
  server_->Done().Wait();
  EXPECT_TRUE(base::Is(server_->Close(), ErrLimit));
}

TEST_F(ServerTest, ViewSizeReachesBackend) {
  auto& backend = MakeBackend<PtyBackend>();
  StartWith(&backend);
  ScriptedView view(Size{100, 28});
  WatchedOutput out;
  ClientConfig cfg = OurClient(&view, &out);
  base::Error result;
  std::thread run([&] { result = Connect(ctx_, cfg); });
  view.Type("stty size; exit 0\n");
  run.join();
  EXPECT_TRUE(result.ok()) << result.text();
  EXPECT_EQ(backend.LastSize(), (Size{100, 28}));
  // Rows come first in the output of stty, so the view's 100 columns and 28 rows read "28 100".
  EXPECT_NE(out.Text().find("28 100"), std::string::npos);
}

TEST(StartServerTest, ArgumentChecks) {
  auto host = GenerateKey();
  ASSERT_TRUE(host.ok());
  PtyBackend backend;
  ServerConfig good;
  good.UnlimitedBytes = true;
  good.HostKey = *host;
  // One key serves both ends here, which is enough because no client ever connects in this test.
  good.AuthorizedKey = host->Public();
  good.Backend = &backend;
  auto bounded = [](std::chrono::seconds d) { return base::WithTimeout(base::Background(), d); };
  // The deadline cases lie on both sides of the limit: one second under 72 hours is accepted and
  // 73 hours is refused. The second is taken off so that the case does not sit exactly on the
  // limit.
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> adjust;
    std::chrono::seconds deadline;  // 0: a cancellable context without one
    bool ok;
  } cases[] = {
      {"defaults", {}, std::chrono::seconds(60), true},
      {"73 hours", {}, std::chrono::hours(73), false},
      {"72 hours", {}, std::chrono::hours(72) - std::chrono::seconds(1), true},
      {"no deadline", {}, std::chrono::seconds(0), false},
      {"no deadline, unbounded", [](ServerConfig& c) { c.Unbounded = true; },
       std::chrono::seconds(0), true},
      {"max bytes 0", [](ServerConfig& c) { c.UnlimitedBytes = false; }, std::chrono::seconds(60),
       false},
      {"max bytes 64 MiB + 1",
       [](ServerConfig& c) {
         c.UnlimitedBytes = false;
         // 64 * 1024 * 1024 is 67108864, so this is one byte over the largest budget.
         c.MaxBytes = 67108865;
       },
       std::chrono::seconds(60), false},
      {"max bytes 64 MiB",
       [](ServerConfig& c) {
         c.UnlimitedBytes = false;
         // The limit itself is still allowed.
         c.MaxBytes = 67108864;
       },
       std::chrono::seconds(60), true},
      {"port 70000", [](ServerConfig& c) { c.Port = 70000; }, std::chrono::seconds(60), false},
      {"no backend", [](ServerConfig& c) { c.Backend = nullptr; }, std::chrono::seconds(60), false},
      {"no host key", [](ServerConfig& c) { c.HostKey = Signer(); }, std::chrono::seconds(60),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one adjustment from leaking into the next.
    ServerConfig cfg = good;
    if (c.adjust) c.adjust(cfg);
    auto [ctx, cancel] =
        c.deadline.count() > 0 ? bounded(c.deadline) : base::WithCancel(base::Background());
    auto server = StartServer(ctx, cfg);
    EXPECT_EQ(server.ok(), c.ok) << (server.ok() ? "" : server.error().text());
    if (server.ok()) {
      EXPECT_EQ((*server)->Addr().rfind("127.0.0.1:", 0), 0u);
    } else {
      EXPECT_TRUE(base::Is(server.error(), ErrArguments));
    }
    // Runs before the server is destroyed at the end of the iteration, so an accepted server sees
    // its context end first.
    cancel();
  }
  // Unbounded but under the never-ending root context.
  ServerConfig unbounded = good;
  unbounded.Unbounded = true;
  // Unbounded lifts the need for a deadline, but the context must still be one that can end.
  EXPECT_TRUE(base::Is(StartServer(base::Background(), unbounded).error(), ErrArguments));
  // A past deadline.
  auto [past, cancel] = base::WithDeadline(base::Background(), base::Clock::now());
  // The deadline was the current time when it was made, so it has passed by the time of the check.
  // The result is ErrArguments, not the context's own error.
  EXPECT_TRUE(base::Is(StartServer(past, good).error(), ErrArguments));
  cancel();
}

TEST(StartServerTest, BusyPortIsUnavailable) {
  auto host = GenerateKey();
  ASSERT_TRUE(host.ok());
  PtyBackend backend;
  ServerConfig cfg;
  cfg.UnlimitedBytes = true;
  cfg.HostKey = *host;
  cfg.AuthorizedKey = host->Public();
  cfg.Backend = &backend;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto first = StartServer(ctx, cfg);
  ASSERT_TRUE(first.ok());
  // A reference into the first server, valid because that server lives to the end of the test.
  const std::string& addr = (*first)->Addr();
  // Port was 0 for the first server, which got a free port. Asking for that same number makes the
  // second one collide with it.
  cfg.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto second = StartServer(ctx, cfg);
  EXPECT_TRUE(base::Is(second.error(), ErrPortUnavailable));
  // Cancelling the context is enough to stop the server. The clean Close afterwards shows that
  // such an end is not recorded as an error.
  cancel();
  (*first)->Done().Wait();
  EXPECT_TRUE((*first)->Close().ok());
}

}  // namespace
}  // namespace kestry::sshterminal
