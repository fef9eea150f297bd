/*
 * Checks the SSH page and the line-mode dialog against a scripted fake controller. Page tests
 * drive a whole Workspace: states go in through applySSHUpdate and raw key bytes through the
 * decoder, and then the drawn rows, the UI state and the recorded controller calls are compared.
 * Where a call must reach the controller, the test first sets `release` and waits for the
 * session's first update. Dialog tests run the dialog on a second thread, feed it through a pipe
 * and compare exit code and output. Worker threads use the record and the clock, so they have to
 * end before those are destroyed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "internal/cli/io/io.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/ssh/sshdialog.h"
#include "internal/terminalui/ssh/sshtesting.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {
namespace {

using testing::FakeController;
using testing::snapshot;

networksession::Mapping Service(std::string target, std::string local = "") {
  return networksession::Mapping{std::move(target), std::move(local), "ready"};
}

// Holds a real session over the fake controller, with time in `now_` that moves only when a test
// adds to it.
class SSHPageTest : public ::testing::Test {
 protected:
  SSHPageTest() : ws_([this] { return now_; }) {
    unsetenv("NO_COLOR");
    setenv("NO_COLOR", "1", 1);
    ws_.ui().width = 80;
    ws_.ui().height = 24;
    ws_.ui().page = screenSSH;
    ws_.ui().feature = featureSSH;
    record_.startGate = true;  // the session's own poller stays quiet
    sshStartOptions o;
    o.factory = [this] { return std::make_unique<FakeController>(&record_); };
    auto s = startSSHSession(base::Background(), "join", "abandon ability able", o);
    EXPECT_TRUE(s.ok());
    ws_.ssh().ui().ssh = std::move(*s);
  }
  ~SSHPageTest() override {
    // The order matters: a controller call held at the gate has to return first, or the retired
    // worker that joins the session's poller would keep joinRetired waiting.
    record_.release.Set();
    ws_.ssh().stopSSH();
    ws_.joinRetired();
  }
  // Applies a state as the poller would; the session's id is set by hand
  // through a first state, so its operations reach the fake.
  void Apply(const pairingSnapshot& s) { ws_.ssh().applySSHUpdate(s, base::Error(), true); }
  // The bytes pass through the terminal decoder, so an escape sequence arrives at the page as a
  // named key or a mouse report.
  void Keys(std::string_view bytes) {
    for (char c : bytes) ws_.decodeByte(static_cast<uint8_t>(c));
  }
  std::string Row(int i) const {
    // A negative index counts from the bottom: -2 in a frame of 24 rows is row 22.
    const auto rows = ws_.frame();
    return rows[static_cast<size_t>(i < 0 ? static_cast<int>(rows.size()) + i : i)].text;
  }
  bool Shown(std::string_view text) const {
    for (const auto& r : ws_.frame()) {
      if (r.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> Calls(std::string_view prefix) {
    // The poller thread may add calls while the test reads, so matches are copied under the lock.
    // They are found by prefix and keep their order.
    std::lock_guard<std::mutex> lock(record_.mu);
    std::vector<std::string> out;
    for (const auto& c : record_.calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

  // A lone escape byte could begin a longer sequence. Moving the test clock by 150 ms and running
  // the timeouts settles it as the Escape key without real waiting.
  void Escape() {
    Keys("\x1b");
    now_ += std::chrono::milliseconds(150);
    ws_.decoderTimeouts();
  }

  // Declared before `ws_` together with `record_`, because the workspace's clock reads this field
  // and the session's controller uses the record for as long as `ws_` lives.
  base::TimePoint now_{};
  FakeController::Record record_;
  Workspace ws_;
};

// The four rows cover the order in which the summary is chosen: a failure already on the status
// line, a failed phase, an earlier active connection, and an end with none of these.
TEST_F(SSHPageTest, EndSummaries) {
  struct Case {
    std::string phase;
    bool failed, wasActive;
    std::string status, summary;
    bool failedAfter;
  };
  const std::vector<Case> cases = {
      {"closed", true, false, "连接未完成：X", "连接未完成：X", true},
      {"failed", false, false, "", "连接失败，但未收到具体原因；请重新创建邀请并查看两端状态。",
       true},
      {"closed", false, true, "", "本次连接已结束；如非主动结束，请检查对方设备和网络。", false},
      {"closed", false, false, "", "连接尚未就绪就已结束；请确认对方仍在等待授权，或重新创建邀请。",
       true},
  };
  // Replacing the session destroys the old one, which joins its poller; with the gate still closed
  // that join could wait for good.
  record_.release.Set();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    ws_.ssh().ui().ssh.reset(new sshSession(
        base::Background(), std::make_unique<FakeController>(&record_), sshClock::Real()));
    ws_.ssh().ui().sshState = snapshot(c.phase);
    ws_.ssh().ui().sshState.Pairing.Link = "https://kestry.test/x";
    ws_.ssh().ui().sshFailed = c.failed;
    ws_.ssh().ui().sshWasActive = c.wasActive;
    ws_.ui().status = c.status;
    ws_.ssh().applySSHUpdate(std::nullopt, base::Error(), false);
    EXPECT_EQ(ws_.ssh().ui().sshEndReason, c.summary);
    EXPECT_EQ(ws_.ssh().ui().sshFailed, c.failedAfter);
    EXPECT_EQ(ws_.ssh().ui().ssh, nullptr);
    EXPECT_EQ(ws_.ui().status, "");
    EXPECT_EQ(ws_.ssh().ui().sshState.Pairing.Link, "");  // no secret kept for the end page
    EXPECT_EQ(ws_.ssh().ui().sshState.Connection.Phase, c.phase);
    EXPECT_EQ(Row(6), "  " + fitCells(c.summary, 76));
    EXPECT_EQ(Row(-2), fitCells("  Enter 返回", 80));
  }
}

TEST_F(SSHPageTest, StatesClearProgressAndShowFailures) {
  // The text begins with the progress prefix, and the first state with a connection ID removes it;
  // the phase "connecting" alone would not.
  ws_.ui().status = "正在准备 SSH 连接…";
  Apply(snapshot("connecting"));
  EXPECT_EQ(ws_.ui().status, "");
  auto failed = snapshot("failed");
  Apply(failed);
  EXPECT_EQ(ws_.ui().status, "连接失败，但未收到具体原因；请重新创建邀请并查看两端状态。");
  EXPECT_TRUE(ws_.ssh().ui().sshFailed);
  failed.Pairing.Error = "PAIRING_ATTEMPTS_EXHAUSTED";
  // A pairing code replaces the general text even though the failure is already recorded; only the
  // general text itself is held back in that case.
  Apply(failed);
  EXPECT_EQ(ws_.ui().status, "连接未完成：PAIRING_ATTEMPTS_EXHAUSTED");
  // An error without a known code gives a fixed sentence, so "some detail" does not reach the
  // screen.
  ws_.ssh().applySSHUpdate(std::nullopt, base::Error::New("some detail"), true);
  EXPECT_EQ(ws_.ui().status, "创建或连接失败；请检查本机状态");
}

// The active state comes first because it sets sshWasActive. Without it the same "context
// canceled" would be taken as the reason of a failure.
TEST_F(SSHPageTest, PeerLeavingAnActiveConnectionIsAnEnd) {
  Apply(snapshot("active"));
  auto closed = snapshot("closed");
  closed.Pairing.Phase = "failed";
  closed.Pairing.Error = "context canceled";
  Apply(closed);
  EXPECT_FALSE(ws_.ssh().ui().sshFailed);
  ws_.ssh().applySSHUpdate(std::nullopt, base::Error(), false);
  EXPECT_EQ(ws_.ssh().ui().sshEndReason, "本次连接已结束；如非主动结束，请检查对方设备和网络。");
}

// A built-in terminal that was active and then ended, played through the
// session's own poller on a fake clock and applied as the UI loop applies
// it: how the terminal ended decides the end summary. The pairing carries
// the terminal session's result, the connection closes without one.
TEST_F(SSHPageTest, EndOfAnActiveTerminal) {
  struct Case {
    std::string pairingPhase, pairingError, summary;
    bool failed;
  };
  constexpr std::string_view kEnd = "本次连接已结束；如非主动结束，请检查对方设备和网络。";
  const std::vector<Case> cases = {
      {"failed", "TERMINAL_REMOTE_EXIT_3", "连接未完成：TERMINAL_REMOTE_EXIT_3", true},
      {"failed", "TERMINAL_ACCESS_EXPIRED", "连接未完成：TERMINAL_ACCESS_EXPIRED", true},
      // The joiner refused the provider's host key: no login took place.
      {"failed", "TERMINAL_HOST_KEY_MISMATCH", "连接未完成：TERMINAL_HOST_KEY_MISMATCH", true},
      // The remote shell exited with 0: an orderly end.
      {"closed", "", std::string(kEnd), false},
      // The pairing's report of its own cancellation after the close.
      {"failed", "context canceled", std::string(kEnd), false},
  };
  record_.release.Set();
  ws_.ssh().ui().ssh.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairingError.empty() ? c.pairingPhase : c.pairingError);
    auto active = snapshot("active");
    active.Connection.Action = "join";
    active.Connection.Terminal = terminalsession::Consent{};
    active.Pairing.Phase = "connected";
    auto ended = active;
    ended.Connection.Phase = "closed";
    ended.Pairing.Phase = c.pairingPhase;
    ended.Pairing.Error = c.pairingError;
    // Local to the case, so joinRetired at the end of the body has to finish the worker before
    // this record and the clock are destroyed.
    FakeController::Record record;
    record.first = active;
    record.states = {active, ended};
    testing::FakeClock clock;
    sshStartOptions o;
    o.factory = [&record] { return std::make_unique<FakeController>(&record); };
    o.clock = clock.clock();
    auto s = startSSHSession(base::Background(), "join", "abandon ability able", o);
    ASSERT_TRUE(s.ok());
    ws_.ssh().ui().sshWasActive = false;
    ws_.ssh().ui().sshFailed = false;
    ws_.ui().status.clear();
    ws_.ssh().ui().ssh = std::move(*s);
    // The loop ends itself: a popped update is applied as open, and once the queue is closed the
    // closing call moves the session out of `ssh`, which makes the condition false.
    while (ws_.ssh().ui().ssh) {
      base::WaitAny({&ws_.ssh().ui().ssh->Updates()}, std::nullopt);
      if (auto update = ws_.ssh().ui().ssh->Updates().TryPop()) {
        ws_.ssh().applySSHUpdate(update->state, update->err, true);
      } else if (ws_.ssh().ui().ssh->Updates().IsClosed()) {
        ws_.ssh().applySSHUpdate(std::nullopt, base::Error(), false);
      }
    }
    ws_.joinRetired();
    EXPECT_TRUE(ws_.ssh().ui().sshWasActive);
    EXPECT_EQ(ws_.ssh().ui().sshEndReason, c.summary);
    EXPECT_EQ(ws_.ssh().ui().sshFailed, c.failed);
    EXPECT_EQ(Row(6), "  " + fitCells(c.summary, 76));
  }
}

// The joiner's consent to a built-in terminal shows what the provider
// announced: the lifetime and its note, the note cleaned of controls.
TEST_F(SSHPageTest, TerminalApprovalShowsLifetimeAndNote) {
  auto s = snapshot("approval");
  s.Connection.Action = "join";
  s.Pairing.Phase = "connected";
  terminalsession::Consent consent;
  consent.Minutes = 1440;
  // The note holds a colour sequence, a bell, a line break and U+202E, the right-to-left override.
  // The row below shows the sequence, the bell and the override gone and the line break turned
  // into a space.
  consent.Note = "请勿\x1b[31m修改\x07配置\n谢谢\xe2\x80\xae";
  s.Connection.Terminal = consent;
  Apply(s);
  // 24 rows: the focus row is 6.
  EXPECT_EQ(Row(6), "  " + fitCells("身份核对已完成 · 对方提供内置 SSH 终端", 76));
  EXPECT_EQ(Row(12), "  " + fitCells("会话有效期：24 小时", 76));
  EXPECT_EQ(Row(13), "  " + fitCells("对方备注：请勿修改配置 谢谢", 76));
  EXPECT_EQ(Row(14), "");

  // Times under an hour read in minutes and longer ones in hours, as 4320 / 60 = 72; -1 stands for
  // no limit.
  const std::vector<std::pair<int, std::string>> lifetimes = {
      {5, "5 分钟"},  {15, "15 分钟"},   {30, "30 分钟"},
      {60, "1 小时"}, {4320, "72 小时"}, {-1, "永久（直到手动结束）"},
  };
  s.Connection.Terminal->Note.clear();
  for (const auto& [minutes, text] : lifetimes) {
    s.Connection.Terminal->Minutes = minutes;
    Apply(s);
    EXPECT_EQ(Row(12), "  " + fitCells("会话有效期：" + text, 76)) << minutes;
    EXPECT_EQ(Row(13), "");  // no note, no row
  }

  // A long note wraps under its label; what passes three rows is cut.
  s.Connection.Terminal->Minutes = 60;
  // The label takes 10 of the 76 cells, since its five characters are two cells wide each, which
  // leaves 66 per row. Rows of 66, 66 and 65 letters and the ellipsis show 197 of the 300.
  s.Connection.Terminal->Note = std::string(300, 'n');
  Apply(s);
  EXPECT_EQ(Row(13), "  " + fitCells("对方备注：" + std::string(66, 'n'), 76));
  EXPECT_EQ(Row(14), "  " + fitCells(std::string(10, ' ') + std::string(66, 'n'), 76));
  EXPECT_EQ(Row(15), "  " + fitCells(std::string(10, ' ') + std::string(65, 'n') + "…", 76));
  EXPECT_EQ(Row(16), "");
  // At 18 rows the note keeps to the row above the status row.
  ws_.ui().height = 18;
  EXPECT_EQ(Row(12), "  " + fitCells("会话有效期：1 小时", 76));
  EXPECT_EQ(Row(13), "  " + fitCells("对方备注：" + std::string(65, 'n') + "…", 76));
  EXPECT_EQ(Row(14), "");
}

// The fifth case has both an approval and a pairing phase with a label of its own; the
// connection's phase wins.
TEST_F(SSHPageTest, HeaderLabelFollowsThePairingPhase) {
  struct Case {
    std::string connection, pairing, action, label;
  };
  const Case cases[] = {
      {"connecting", "words-approval", "provide", "待确认"},
      {"connecting", "words-verification", "provide", "待对方核对"},
      {"connecting", "words-verification", "join", "待输入数字"},
      {"connecting", "connecting", "join", "连接中"},
      {"approval", "words-verification", "provide", "待授权"},
      {"active", "connected", "join", "SSH 已就绪"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection + "/" + c.pairing + "/" + c.action);
    auto s = snapshot(c.connection);
    s.Connection.Action = c.action;
    s.Pairing.Phase = c.pairing;
    Apply(s);
    // The label is the last 12 cells of the header row.
    EXPECT_TRUE(Row(0).ends_with(fitCells(c.label, 12))) << Row(0);
  }
}

TEST_F(SSHPageTest, JoinerCodeEntry) {
  record_.release.Set();
  auto s = snapshot("connecting");
  s.Connection.Action = "join";
  s.Pairing.Phase = "words-verification";
  // The id reaches the session through its poller's first state.
  base::WaitAny({&ws_.ssh().ui().ssh->Updates()}, std::nullopt);
  Apply(s);
  // 'q' and 'a' are not taken and '5' is past the four-digit limit, which leaves "1234".
  Keys("q12a345");
  EXPECT_EQ(ws_.ssh().ui().ssh != nullptr, true);  // q is ignored here
  EXPECT_EQ(ws_.ui().commandInput, "1234");
  EXPECT_TRUE(Shown("••••_"));
  // Erasing leaves "123", which Enter refuses without a call; the '9' below makes it "1239", the
  // only code the controller sees.
  Keys("\x7f\r");
  EXPECT_EQ(ws_.ui().status, "请输入创建方显示的 4 位核对数字。");
  Keys("9\r");
  EXPECT_EQ(ws_.ui().status, "核对完成，等待双方授权。");
  EXPECT_EQ(ws_.ui().commandInput, "");
  EXPECT_EQ(Calls("ConfirmWords"), std::vector<std::string>{"ConfirmWords c0ffee 1239"});
  s.Connection.Phase = "approval";
  Apply(s);
  EXPECT_EQ(ws_.ui().status, "");
}

TEST_F(SSHPageTest, JoinerPortsAndApproval) {
  record_.release.Set();
  base::WaitAny({&ws_.ssh().ui().ssh->Updates()}, std::nullopt);
  auto s = snapshot("approval");
  s.Connection.Action = "join";
  // A list that is present but empty is treated like one that has not arrived: consent is held
  // back and no approval reaches the controller.
  s.Connection.Network.emplace();
  Apply(s);
  Keys("a");
  EXPECT_EQ(ws_.ui().status, "正在读取对方共享的服务列表，请稍候。");
  EXPECT_TRUE(Calls("Approve").empty());
  s.Connection.Network = std::vector<networksession::Mapping>{
      Service("127.0.0.1:22", "127.0.0.1:40001"), Service("127.0.0.1:80"),
      Service("10.0.0.2:5432", "127.0.0.1:40003")};
  Apply(s);
  EXPECT_TRUE(Shown("身份核对已完成 · 共享服务 3 项"));
  Keys("p2222\r");
  EXPECT_EQ(ws_.ui().status, "所选服务已固定本机端口 2222；其他服务的设置不变。");
  Keys("\x1b[B");
  EXPECT_EQ(ws_.ssh().ui().tcpPortIndex, 1);
  // A refused port keeps the text and the editing; a sixth digit and letters
  // are not taken.
  Keys("p99999x9\r");
  EXPECT_EQ(ws_.ui().status, "本机端口须为 1–65535；留空则自动分配");
  EXPECT_TRUE(ws_.ssh().ui().tcpEditingPorts);
  EXPECT_EQ(ws_.ui().formInput, "99999");
  // The literal is split because a hex escape takes every hex digit after it: "\x7f2222" in one
  // piece would be a single escape.
  Keys(
      "\x7f\x7f\x7f\x7f\x7f"
      "2222\r");
  EXPECT_EQ(ws_.ui().status, "本机端口 2222 已分配给 127.0.0.1:22；请选择其他端口");
  // Four erasures empty the field, and saving it empty leaves the second service automatic while
  // the first keeps 2222.
  Keys("\x7f\x7f\x7f\x7f\r");
  EXPECT_EQ(ws_.ui().status, "所选服务已恢复自动分配；其他服务的设置不变。");
  Keys("p80");
  Escape();
  EXPECT_FALSE(ws_.ssh().ui().tcpEditingPorts);
  EXPECT_NE(ws_.ssh().ui().ssh, nullptr);  // Esc cancelled the typing only
  Keys("\x1b[A");
  EXPECT_TRUE(Shown(">   1  127.0.0.1:22"));
  EXPECT_TRUE(Shown("固定 2222"));
  EXPECT_TRUE(Shown("自动 40003"));
  EXPECT_TRUE(Shown("显示 1–3 / 3 · 固定 1 项，其余自动"));
  Keys("a");
  EXPECT_EQ(ws_.ui().status, "已授权本次 SSH 转发，正在建立连接。");
  EXPECT_EQ(Calls("ConfigurePorts"), std::vector<std::string>{"ConfigurePorts c0ffee [2222,0,0]"});
  EXPECT_EQ(Calls("Approve").size(), 1u);
}

TEST_F(SSHPageTest, ActiveListDetailAndTCPWording) {
  record_.release.Set();
  base::WaitAny({&ws_.ssh().ui().ssh->Updates()}, std::nullopt);
  ws_.ui().feature = featureTCP;
  auto s = snapshot("active");
  s.Connection.Action = "join";
  s.Connection.Feature = "tunnel";
  std::vector<networksession::Mapping> list;
  for (int i = 0; i < 30; ++i) {
    list.push_back(
        Service("127.0.0.1:" + std::to_string(1000 + i), "127.0.0.1:" + std::to_string(2000 + i)));
  }
  s.Connection.Network = list;
  networksession::Telemetry t;
  // 1536 bytes sent, 1023 received and one open connection give the texts checked below, 1.5 KiB
  // and 1023 B.
  t.Ports["127.0.0.1:1013"] = networksession::PortStats{0, 0, 1536, 1023, 1};
  for (int i = 0; i < 3; ++i) {
    t.Events.push_back(networksession::Activity{
        static_cast<uint64_t>(i), {}, "127.0.0.1:1013", i == 0 ? "ready" : "stream-opened"});
  }
  s.Connection.NetworkTelemetry = t;
  Apply(s);
  EXPECT_EQ(Row(6), "  " + fitCells("TCP 转发已就绪 · 30 项", 76));
  // Index 20 is numbered 21 on screen. With ten visible rows the window ends at the selection, so
  // it reads 12–21.
  ws_.ssh().ui().tcpPortIndex = 20;
  // 24 rows: 10 visible, entries 11 to 20 on rows 9 to 18.
  EXPECT_TRUE(Shown(">  21  127.0.0.1:1020  →  127.0.0.1:2020"));
  EXPECT_TRUE(Shown("显示 12–21 / 30 · ↑↓ 查看其他服务"));
  // A click on screen row 12 (the list counts from row 10) opens entry 13.
  Keys("\x1b[<0;5;12M");
  EXPECT_EQ(ws_.ssh().ui().tcpPortIndex, 13);
  EXPECT_EQ(ws_.ssh().ui().networkDetailTarget, "127.0.0.1:1013");
  EXPECT_EQ(Row(7), "  " + fitCells("服务 14 · 正在转发", 76));
  EXPECT_TRUE(Shown("活动连接 1   已发送 1.5 KiB   已接收 1023 B"));
  EXPECT_TRUE(Shown("显示最近 3 项 · ↑查看更早 · Home 回到最新"));
  ws_.ssh().ui().networkLogOffset = 5;
  Apply(s);
  EXPECT_EQ(ws_.ssh().ui().networkLogOffset, 2);
  Keys("\x1b[H");
  EXPECT_EQ(ws_.ssh().ui().networkLogOffset, 0);
  Keys("v");
  EXPECT_TRUE(ws_.ssh().ui().networkContentMode);
  EXPECT_TRUE(Shown("TCP 可读文本 · 仅当前会话 · V 关闭并清除"));
  // Escape closes the detail view only, and the closing also turns the preview off, which is the
  // second recorded call.
  Escape();
  EXPECT_EQ(ws_.ssh().ui().networkDetailTarget, "");
  EXPECT_NE(ws_.ssh().ui().ssh, nullptr);
  EXPECT_EQ(Calls("SetContentPreview"),
            (std::vector<std::string>{"SetContentPreview c0ffee 127.0.0.1:1013 on",
                                      "SetContentPreview c0ffee 127.0.0.1:1013 off"}));
}

TEST_F(SSHPageTest, ProviderInvitationLayouts) {
  auto s = snapshot("waiting");
  s.Connection.Action = "provide";
  s.Pairing.Words = "abandon ability able";
  s.Pairing.Link = "https://kestry.test/ssh#" + std::string(60, 'k');
  Apply(s);
  // 24 rows: the short layout from row 6.
  EXPECT_EQ(Row(6).find("邀请已创建") != std::string::npos, true);
  EXPECT_NE(Row(9).find("abandon ability able"), std::string::npos);
  EXPECT_NE(Row(11).find("邀请链接 · 备用"), std::string::npos);
  EXPECT_NE(Row(12).find("https://kestry.test/ssh#"), std::string::npos);
  EXPECT_NE(Row(-2).find("C 复制短码   L 复制链接"), std::string::npos);
  EXPECT_NE(Row(-3).find("Ctrl+C 复制短码"), std::string::npos);
  // 40 rows: the tall layout from row 11.
  ws_.ui().height = 40;
  EXPECT_NE(Row(11).find("邀请已创建"), std::string::npos);
  EXPECT_NE(Row(16).find("abandon ability able"), std::string::npos);
  EXPECT_NE(Row(20).find("02  邀请链接 · 备用"), std::string::npos);
  // 0x17 is Ctrl+W and asks for the words; 0x0C is Ctrl+L and asks for the link.
  Keys("\x17");
  EXPECT_EQ(ws_.ui().copyRequest, "abandon ability able");
  Keys("\x0c");
  EXPECT_EQ(ws_.ui().copyRequest, s.Pairing.Link);
}

TEST(NetworkDetailTest, Formats) {
  // The unit changes at each power of 1024, so 1048575 is still KiB and rounds up to 1024.0. TiB
  // is the last unit, and 2^50 stays in it as 1024.0.
  const std::vector<std::pair<uint64_t, std::string>> bytes = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {uint64_t{1} << 50, "1024.0 TiB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(networkDetailBytes(n), text);
  EXPECT_EQ(networkDetailRate(1536.7), "1.5 KiB/s");
  EXPECT_EQ(networkDetailRate(-1), "—");
  EXPECT_EQ(networkDetailRate(std::nan("")), "—");
  EXPECT_EQ(networkDetailRate(std::numeric_limits<double>::infinity()), "—");
  EXPECT_EQ(networkDetailEventLabel("config-blocked"), "共享策略阻止新连接");
  EXPECT_EQ(networkDetailEventLabel("novel"), "其他连接事件");
  auto s = snapshot("active");
  networkconfig::Snapshot config;
  // LocalPaused lists service indexes, so the second service (1) is paused and the first (0) is
  // not, although both have the same target.
  config.LocalPaused = std::vector<int64_t>{1};
  s.Connection.NetworkConfig = config;
  EXPECT_EQ(networkDetailStatus(s, Service("127.0.0.1:80"), 1), "已暂停新连接");
  EXPECT_EQ(networkDetailStatus(s, Service("127.0.0.1:80"), 0), "已就绪");
  auto m = Service("127.0.0.1:80");
  m.Status = "unreachable";
  EXPECT_EQ(networkDetailStatus(s, m, 0), "服务不可达");
}

// The dialog over an in-process pipe, its session over the fake facade.
class SSHDialogTest : public ::testing::Test {
 protected:
  SSHDialogTest() {
    auto [r, w] = cli::io::NewPipe();
    reader_ = std::move(r);
    writer_ = std::move(w);
    in_ = std::make_unique<BufferedReader>(*reader_);
    options_.factory = [this] { return std::make_unique<FakeController>(&record_); };
    options_.mainHost = "kestry.test";
    options_.clock = clock_.clock();
    clock_.hold = true;  // polls only when a test releases the clock
  }
  ~SSHDialogTest() override {
    // All three steps come before the members are destroyed: releasing the clock frees the poller,
    // closing the pipe ends a pending read, and then the join can return.
    clock_.Release();
    writer_->Close();
    if (thread_.joinable()) thread_.join();
  }
  void Start(std::string input) {
    ASSERT_FALSE(writer_->WriteString(input));
    thread_ = std::thread([this] {
      code_ = runFallbackSSH(base::Background(), *in_, &out_, &err_, options_);
      done_.Set();
    });
  }
  int Finish() {
    thread_.join();
    return code_;
  }

  FakeController::Record record_;
  testing::FakeClock clock_;
  sshStartOptions options_;
  std::unique_ptr<cli::io::PipeReader> reader_;
  std::unique_ptr<cli::io::PipeWriter> writer_;
  std::unique_ptr<BufferedReader> in_;
  cli::io::StringWriter out_, err_;
  std::thread thread_;
  base::Event done_;
  int code_ = -1;
};

TEST_F(SSHDialogTest, RefusedChoiceAndStart) {
  Start("3\n");
  EXPECT_EQ(Finish(), 2);
  EXPECT_EQ(err_.Text(), "请选择 1 或 2。\n");
  EXPECT_EQ(record_.made, 0);
}

TEST_F(SSHDialogTest, RefusedTarget) {
  Start("1\n8.8.8.8:22\n");
  EXPECT_EQ(Finish(), 2);
  EXPECT_EQ(err_.Text(), "只可共享本机或私网中不重复的服务地址\n");
}

TEST_F(SSHDialogTest, FailureWithoutReasonIsExit1) {
  // Neither state carries an error code, so the loop prints no error for them; the text comes from
  // the closed-queue branch, which finds the last phase "failed".
  record_.first = snapshot("failed");
  record_.states.push_back(snapshot("failed"));
  clock_.Release();
  Start("1\n22\n");
  EXPECT_EQ(Finish(), 1);
  EXPECT_EQ(err_.Text(), "连接失败，但未收到具体原因；请重新创建邀请并查看两端状态。\n");
}

TEST_F(SSHDialogTest, ClosedIsExit0) {
  // No error and no failed phase: the updates simply end, which is exit 0 even though the
  // connection was never active.
  record_.first = snapshot("closed");
  clock_.Release();
  Start("2\nabandon ability able\n");
  EXPECT_EQ(Finish(), 0);
  EXPECT_NE(out_.Text().find("\nSSH 连接已结束。\n"), std::string::npos);
}

TEST_F(SSHDialogTest, PeerLeavingAnActiveConnectionIsAnEnd) {
  // The pairing reports its own cancellation once the connection closed.
  auto active = snapshot("active");
  active.Connection.Action = "provide";
  active.Pairing.Phase = "connected";
  auto closed = active;
  closed.Connection.Phase = "closed";
  closed.Pairing.Phase = "failed";
  closed.Pairing.Error = "context canceled";
  record_.first = active;
  record_.states = {active, closed};
  clock_.Release();
  Start("1\n22\n");
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(err_.Text(), "");
  const std::string out = out_.Text();
  EXPECT_EQ(out.substr(out.size() - std::string("\nSSH 连接已结束。\n").size()),
            "\nSSH 连接已结束。\n");
}

TEST_F(SSHDialogTest, TerminalFailureAfterActiveIsExit1) {
  auto active = snapshot("active");
  active.Connection.Action = "join";
  active.Connection.Terminal = terminalsession::Consent{};
  active.Pairing.Phase = "connected";
  auto ended = active;
  ended.Connection.Phase = "closed";
  ended.Pairing.Phase = "failed";
  // Being active earlier does not excuse this code: it is the terminal's own result, unlike the
  // "context canceled" of a pairing whose connection closed.
  ended.Pairing.Error = "TERMINAL_REMOTE_EXIT_3";
  record_.first = active;
  record_.states = {active, ended};
  clock_.Release();
  Start("2\nabandon ability able\n");
  EXPECT_EQ(Finish(), 1);
  EXPECT_EQ(err_.Text(), "连接未完成：TERMINAL_REMOTE_EXIT_3\n");
  EXPECT_EQ(out_.Text().find("SSH 连接已结束"), std::string::npos);
}

TEST_F(SSHDialogTest, PairingFailureBeforeActiveIsExit1) {
  auto closed = snapshot("closed");
  // The connection only says "closed"; the pairing's failed phase, with no active state before it,
  // makes this exit 1.
  closed.Pairing.Phase = "failed";
  record_.first = closed;
  record_.states.push_back(closed);
  clock_.Release();
  Start("2\nabandon ability able\n");
  EXPECT_EQ(Finish(), 1);
  EXPECT_EQ(err_.Text(), "连接失败，但未收到具体原因；请重新创建邀请并查看两端状态。\n");
}

TEST_F(SSHDialogTest, ProviderShowsTheInvitationOnceAndApproves) {
  auto s = snapshot("waiting");
  s.Connection.Action = "provide";
  s.Pairing.Words = "abandon ability able";
  s.Pairing.Link = "https://kestry.test/ssh#k";
  record_.first = s;
  Start("1\n22\n");
  // The first state is shown before anything is typed.
  while (out_.Text().find("邀请链接：") == std::string::npos) {
    base::WaitAny({&done_}, base::Clock::now() + std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(writer_->WriteString("1234\n"));
  s.Connection.Phase = "approval";
  s.Pairing.Phase = "words-verification";
  record_.states.push_back(s);
  // The capital letter ends the dialog as 'q' does. The session is stopped and destroyed before
  // runFallbackSSH returns, so `closed` can be checked right after the join.
  ASSERT_FALSE(writer_->WriteString("Q\n"));
  EXPECT_EQ(Finish(), 0);
  const std::string out = out_.Text();
  EXPECT_NE(out.find("\n三词短码：abandon ability able\n邀请链接：https://kestry.test/ssh#k\n"),
            std::string::npos);
  EXPECT_NE(out.find("当前请按屏幕提示输入；可输入 q 结束。\n"), std::string::npos);
  EXPECT_TRUE(record_.closed.IsSet());
}

}  // namespace
}  // namespace kestry::terminalui
