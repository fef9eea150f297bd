// Our client against a real OpenSSH server (sshd in inetd mode over a socket
// pair, so no port and no packet leaves the process pair).
#include <gtest/gtest.h>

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

TEST_F(ClientTest, UnsupportedInputKindIsRefusedAfterStart) {
  PlainReader input;
  WatchedOutput out;
  ClientConfig cfg = Config(&input, &out, &out);
  cfg.Command = "true";
  base::Error result = Connect(base::Background(), cfg);
  EXPECT_TRUE(base::Is(result, ErrArguments)) << result.text();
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
