/*
 * Runs network connections end to end inside one process: a providing and a joining manager talk
 * over an in-memory pipe pair while real loopback sockets carry the data to an echo server. The
 * fixture starts both connections, gives each run its own thread, and Activate takes the two
 * approvals in the order the session asks for them. Timers are manual, so a test fires a 60-minute
 * lifetime by hand and doesn't wait for it. TearDown stops both connections before joining the
 * threads, because a run returns only when its session ends. The last two tests need no pair and
 * use a single manager.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/tcp_echo.h"
#include "internal/desktopconnection/test_util.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::desktopconnection {
namespace {

using testing::ManualTimers;
using testing::TcpEcho;
using testing::TestHooks;
using testsupport::Eventually;

// A providing and a joining manager with one network connection each,
// joined by an in-memory channel.
class NetworkPair : public ::testing::Test {
 protected:
  void StartPair(const std::string& feature, const std::string& selection) {
    provider_ = Manager::New(nullptr, TestHooks(ptimers_));
    joiner_ = Manager::New(nullptr, TestHooks(jtimers_));
    auto p = provider_->Start(feature, "provide", selection);
    ASSERT_TRUE(p.ok()) << p.error().text();
    // The joiner names no targets; it learns them from the provider during the session.
    auto j = joiner_->Start(feature, "join", "network.v1:auto");
    ASSERT_TRUE(j.ok()) << j.error().text();
    pid_ = p->ID;
    jid_ = j->ID;
    auto [a, b] = testsupport::NewMessagePipePair();
    ppipe_ = a;
    jpipe_ = b;
    prun_ = std::thread([this] {
      presult_ = provider_->RunNetwork(nullptr, pid_, *ppipe_, [this] { pready_++; });
    });
    jrun_ = std::thread(
        [this] { jresult_ = joiner_->RunNetwork(nullptr, jid_, *jpipe_, [this] { jready_++; }); });
  }
  // Dereferences the state unchecked, so the id must belong to a connection the manager still
  // knows.
  std::string Phase(Manager& m, const std::string& id) { return m.State(id)->Phase; }
  void Activate() {
    // The provider approves before it sends its targets; the joiner then
    // binds its ports and asks in turn.
    ASSERT_TRUE(Eventually([&] { return Phase(*provider_, pid_) == "approval"; }));
    // The joiner has nothing to approve until the provider's targets arrive, and those wait for
    // the provider's own approval.
    EXPECT_EQ(Phase(*joiner_, jid_), "answer");
    ASSERT_TRUE(provider_->Input(pid_, "approve", "").ok());
    // An approval counts once: a second is refused, whether or not the run has moved on by then.
    EXPECT_EQ(provider_->Input(pid_, "approve", "").text(), "DESKTOP_CONNECTION_INPUT_STATE");
    ASSERT_TRUE(Eventually([&] { return Phase(*joiner_, jid_) == "approval"; }));
    ASSERT_TRUE(joiner_->Input(jid_, "approve", "").ok());
    ASSERT_TRUE(Eventually(
        [&] { return Phase(*provider_, pid_) == "active" && Phase(*joiner_, jid_) == "active"; }));
  }
  void TearDown() override {
    if (provider_) provider_->Stop(pid_).IgnoreError();
    if (joiner_) joiner_->Stop(jid_).IgnoreError();
    // Tests that need a run's result join its thread themselves, and a failed start leaves no
    // thread at all; joinable() covers both.
    if (prun_.joinable()) prun_.join();
    if (jrun_.joinable()) jrun_.join();
  }

  testsupport::Watchdog dog_{std::chrono::seconds(60)};
  // Declared before the managers and so destroyed after them, because the managers' hooks are
  // built on these timers.
  ManualTimers ptimers_, jtimers_;
  std::unique_ptr<Manager> provider_, joiner_;
  std::string pid_, jid_;
  std::shared_ptr<testsupport::MessagePipe> ppipe_, jpipe_;
  std::thread prun_, jrun_;
  // Written by the run threads without a lock, so they may be read only after the matching join.
  base::Error presult_, jresult_;
  // Atomic because the test polls them while the runs are still going.
  std::atomic<int> pready_{0}, jready_{0};
};

TEST_F(NetworkPair, EchoThroughTheJoinersPort) {
  TcpEcho echo;
  StartPair("tunnel", "network.v1:[\"" + echo.target() + "\"]");
  Activate();
  // Each run reports ready just after its phase turns active, outside the
  // connection's lock, so the test may see the phase first.
  ASSERT_TRUE(Eventually([&] { return pready_.load() == 1 && jready_.load() == 1; }));
  auto js = joiner_->State(jid_);
  ASSERT_TRUE(js->Network && js->Network->size() == 1);
  EXPECT_EQ((*js->Network)[0].Target, echo.target());
  // Local is the loopback address the joiner listens on for this target; bytes sent there come out
  // at the echo server.
  int fd = testing::DialLoopback((*js->Network)[0].Local);
  ASSERT_GE(fd, 0);
  std::string data(300000, 'x');
  // A repeating alphabet (index 0 is 'a', 25 is 'z', 26 is 'a' again) makes lost or swapped pieces
  // show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(testing::EchoThrough(fd, data), data);
  // Stream status reaches the view through the session's update callback, so it is polled both
  // after the echo and after the close.
  ASSERT_TRUE(Eventually([&] {
    auto s = joiner_->State(jid_);
    return (*s->Network)[0].Status == "connected";
  }));
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return (*joiner_->State(jid_)->Network)[0].Status == "ready"; }));
  // The provider arms its default 60-minute lifetime on activation.
  EXPECT_EQ(ptimers_.Armed(std::chrono::minutes(60)), 1);
  // Only a provider has minutes to count; the joiner's stay 0 and arm nothing.
  EXPECT_EQ(jtimers_.Armed(std::chrono::minutes(60)), 0);
  EXPECT_EQ(ptimers_.Armed(std::chrono::seconds(300)), 0) << "activation stops the window";
}

TEST_F(NetworkPair, PortsRebindWhileStreamsComeAndGo) {
  TcpEcho echo;
  StartPair("tunnel", "network.v1:[\"" + echo.target() + "\"]");
  ASSERT_TRUE(Eventually([&] { return Phase(*provider_, pid_) == "approval"; }));
  ASSERT_TRUE(provider_->Input(pid_, "approve", "").ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*joiner_, jid_) == "approval"; }));
  // Ports are bound on the joining side, so the provider refuses the same input.
  EXPECT_EQ(provider_->Input(pid_, "network-ports", "[0]").text(),
            "DESKTOP_CONNECTION_INPUT_STATE");
  // A string, a number one above the highest port 65535, and broken JSON are each refused, and the
  // joiner can still approve afterwards.
  EXPECT_EQ(joiner_->Input(jid_, "network-ports", "[\"a\"]").text(), "NETWORK_PORT_INVALID");
  EXPECT_EQ(joiner_->Input(jid_, "network-ports", "[65536]").text(), "NETWORK_PORT_INVALID");
  EXPECT_EQ(joiner_->Input(jid_, "network-ports", "{").text(), "NETWORK_PORT_INVALID");
  ASSERT_TRUE(joiner_->Input(jid_, "approve", "").ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*joiner_, jid_) == "active"; }));
  std::atomic<bool> stop{false};
  // Streams open and close (the session's update calls) while the ports move.
  std::thread churn([&] {
    while (!stop) {
      auto s = joiner_->State(jid_);
      int fd = testing::DialLoopback((*s->Network)[0].Local);
      // A dial may fail while the old port is closing; the loop reads the address again and
      // retries.
      if (fd >= 0) {
        testing::EchoThrough(fd, "ping");
        ::close(fd);
      }
    }
  });
  for (int i = 0; i < 3; ++i) {
    const int port = testing::FreePort();
    base::Error err = joiner_->Input(jid_, "network-ports", "[" + std::to_string(port) + "]");
    if (err) continue;  // the port was taken in the meantime
    // Read without polling: once the input succeeds, the view must already show the new port.
    EXPECT_EQ((*joiner_->State(jid_)->Network)[0].Local, "127.0.0.1:" + std::to_string(port));
  }
  stop = true;
  churn.join();
  // The address is read afresh, since any of the three moves may have been skipped.
  int fd = testing::DialLoopback((*joiner_->State(jid_)->Network)[0].Local);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(testing::EchoThrough(fd, "after"), "after");
  ::close(fd);
}

TEST_F(NetworkPair, ContentPreviewOnATunnel) {
  TcpEcho echo;
  StartPair("tunnel", "network.v1:[\"" + echo.target() + "\"]");
  Activate();
  // Broken JSON, an array, and an empty, absent or numeric target all count as malformed. The last
  // value is well formed but names a target this session doesn't have, which gives a code of its
  // own.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{", "NETWORK_CONTENT_PREVIEW_INVALID"},
      {R"({"target":"","enabled":true})", "NETWORK_CONTENT_PREVIEW_INVALID"},
      {R"({"enabled":true})", "NETWORK_CONTENT_PREVIEW_INVALID"},
      {R"({"target":7,"enabled":true})", "NETWORK_CONTENT_PREVIEW_INVALID"},
      {R"(["127.0.0.1:1"])", "NETWORK_CONTENT_PREVIEW_INVALID"},
      {R"({"target":"127.0.0.1:1","enabled":true})", "NETWORK_CONTENT_PREVIEW_TARGET_INVALID"},
  };
  for (const auto& [value, code] : refused) {
    EXPECT_EQ(joiner_->Input(jid_, "network-content-preview", value).text(), code) << value;
  }
  // Names in any letter case; members it does not know are passed over.
  ASSERT_TRUE(joiner_
                  ->Input(jid_, "network-content-preview",
                          R"({"Target":")" + echo.target() + R"(","ENABLED":true,"note":1})")
                  .ok());
  auto s = joiner_->State(jid_);
  ASSERT_TRUE(s->NetworkTelemetry);
  EXPECT_TRUE(s->NetworkTelemetry->ContentEnabled[echo.target()]);
}

// The same request succeeds on a tunnel, so the refusal here comes from the feature and not from
// the value or phase.
TEST_F(NetworkPair, ContentPreviewRefusedOnSSH) {
  TcpEcho echo;
  StartPair("ssh", "network.v1:[\"" + echo.target() + "\"]");
  Activate();
  EXPECT_EQ(joiner_
                ->Input(jid_, "network-content-preview",
                        R"({"target":")" + echo.target() + R"(","enabled":true})")
                .text(),
            "DESKTOP_CONNECTION_INPUT_STATE");
}

TEST_F(NetworkPair, LifetimeExpiryIsANormalClose) {
  TcpEcho echo;
  StartPair("tunnel", "network.v1:[\"" + echo.target() + "\"]");
  Activate();
  ASSERT_EQ(ptimers_.Fire(std::chrono::minutes(60)), 1);
  // Joined here so that `presult_` can be read; TearDown then skips this thread.
  prun_.join();
  EXPECT_TRUE(base::Is(presult_, ErrEndOfStream)) << presult_.text();
  // The watcher marks the view closed on its own path, so the run may return first.
  ASSERT_TRUE(Eventually([&] { return Phase(*provider_, pid_) == "closed"; }));
  jrun_.join();
  EXPECT_TRUE(jresult_) << "the joiner saw its channel end";
}

// Stopping cancels the context that the approval wait also watches. No lifetime has expired, so
// the context error comes back unchanged, and the run closes its channel on the way out.
TEST_F(NetworkPair, StopDuringApprovalEndsTheRun) {
  TcpEcho echo;
  StartPair("tunnel", "network.v1:[\"" + echo.target() + "\"]");
  ASSERT_TRUE(Eventually([&] { return Phase(*provider_, pid_) == "approval"; }));
  EXPECT_TRUE(provider_->Stop(pid_).ok());
  prun_.join();
  EXPECT_TRUE(base::IsContextError(presult_)) << presult_.text();
  EXPECT_EQ(ppipe_->CloseCount() > 0, true);
}

// The grant is applied inside Start, so the state shows it before any run exists. The result id is
// the one startNetwork puts into its command.
TEST(NetworkStart, AllowRemoteAppliesTheInitialGrant) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto s = m->Start("tunnel", "provide",
                    R"(network.v1:{"targets":["127.0.0.1:22"],"allowRemote":true,"minutes":-1})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto st = m->State(s->ID);
  ASSERT_TRUE(st->NetworkConfig);
  EXPECT_TRUE(st->NetworkConfig->Grant.Enabled);
  EXPECT_EQ(st->NetworkConfig->Result, "applied");
  EXPECT_EQ(st->NetworkConfig->ResultID, "initial-grant");
}

TEST(NetworkStart, RunRefusals) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto t = m->Start("ssh", "join", "terminal.v1:auto");
  ASSERT_TRUE(t.ok());
  auto [a, b] = testsupport::NewMessagePipePair();
  // A terminal connection has no Network in its view, which is what RunNetwork refuses here.
  EXPECT_EQ(m->RunNetwork(nullptr, t->ID, *a, [] {}).text(), "NETWORK_SESSION_INVALID");
  EXPECT_EQ(m->RunNetwork(nullptr, "x", *a, [] {}).text(), "DESKTOP_CONNECTION_UNKNOWN");
  EXPECT_EQ(a->CloseCount(), 0) << "a refused run leaves the channel alone";
}

}  // namespace
}  // namespace kestry::desktopconnection
