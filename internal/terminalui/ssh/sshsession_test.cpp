/*
 * Checks the SSH/TCP session from its public calls inward, with a scripted controller in place of
 * the network facade and a clock that jumps instead of sleeping. Each session test fills a Record,
 * starts a session through Options, pops the session's updates and then compares the calls the
 * Record collected. The session works alongside the test, so tests read the recorded calls under
 * the record's mutex and wait on its events to fix the order of things. The remaining tests call
 * the selection builder and the terminal input forwarder directly, without a session.
 */
#include "internal/terminalui/ssh/sshsession.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/terminalui/ssh/sshtesting.h"

namespace kestry::terminalui {
namespace {

using testing::FakeClock;
using testing::FakeController;
using testing::snapshot;

// The factory and the clock keep pointers to `record` and `clock`, so both must outlive the
// session. The tests declare them before it for that reason.
sshStartOptions Options(FakeController::Record* record, FakeClock* clock) {
  sshStartOptions o;
  o.factory = [record] { return std::make_unique<FakeController>(record); };
  o.mainHost = "kestry.test";
  o.clock = clock->clock();
  return o;
}

// Takes every update until the queue closes.
std::vector<sshUpdate> Drain(sshSession& s) {
  std::vector<sshUpdate> out;
  for (;;) {
    // The background context is never cancelled, so the loop ends only when Pop fails. A session
    // that left its queue open would hang here.
    auto u = s.Updates().Pop(*base::Background());
    if (!u.ok()) return out;
    out.push_back(std::move(*u));
  }
}

TEST(SSHSessionTest, SelectionJSON) {
  // Compared as exact text, so key order counts. With nullopt the allowRemote key is left out,
  // while an explicit false is written.
  EXPECT_EQ(networkSelection({"127.0.0.1:22"}, 60, std::nullopt),
            R"(network.v1:{"targets":["127.0.0.1:22"],"minutes":60})");
  EXPECT_EQ(networkSelection({"127.0.0.1:80", "10.0.0.2:5432"}, -1, true),
            R"(network.v1:{"targets":["127.0.0.1:80","10.0.0.2:5432"],"allowRemote":true,)"
            R"("minutes":-1})");
  EXPECT_EQ(networkSelection({"127.0.0.1:80"}, 1440, false),
            R"(network.v1:{"targets":["127.0.0.1:80"],"allowRemote":false,"minutes":1440})");
}

TEST(SSHSessionTest, StartArguments) {
  struct Case {
    std::string feature, action, value;
    int minutes;
    std::string error, endpoint, invitation;
  };
  const std::vector<Case> cases = {
      {"ssh", "provide", "22", 60, "", R"(network.v1:{"targets":["127.0.0.1:22"],"minutes":60})",
       ""},
      {"tunnel", "provide", "8080；10.0.0.2:5432", 4320, "",
       R"(network.v1:{"targets":["127.0.0.1:8080","10.0.0.2:5432"],"allowRemote":true,)"
       R"("minutes":4320})",
       ""},
      {"ssh", "join", " Abandon, ABILITY-able ", 60, "", "network.v1:auto", "abandon ability able"},
      {"ssh", "join", "https://kestry.test/ssh#x", -1, "", "network.v1:auto",
       "https://kestry.test/ssh#x"},
      {"ssh", "provide", "22", 30, "请选择 1 小时、24 小时、72 小时或永久", "", ""},
      {"ssh", "provide", "22,22", 60, "只可共享本机或私网中不重复的服务地址", "", ""},
      {"ssh", "provide", "8.8.8.8:53", 60, "只可共享本机或私网中不重复的服务地址", "", ""},
      {"ssh", "join", "abandon ability", 60, "请输入三个英文单词（空格分隔），或粘贴完整邀请链接",
       "", ""},
      {"tunnel", "join", "https：//kestry.test/x", 60,
       "邀请链接中的冒号应为英文 :；请重新复制完整链接", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    FakeController::Record record;
    // A closed state ends the polling, which lets Drain return.
    record.states.push_back(snapshot("closed"));
    FakeClock clock;
    auto s = c.feature == "ssh" ? startSSHSessionWithDuration(base::Background(), c.action, c.value,
                                                              c.minutes, Options(&record, &clock))
                                : startTCPSession(base::Background(), c.action, c.value, c.minutes,
                                                  true, Options(&record, &clock));
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_EQ(record.made, 0);  // refused before any facade was made
      continue;
    }
    ASSERT_TRUE(s.ok());
    Drain(**s);
    std::lock_guard<std::mutex> lock(record.mu);
    ASSERT_EQ(record.calls.size() >= 1, true);
    // The fake writes every separator even when the last argument is empty, so the provide cases
    // expect a trailing space.
    EXPECT_EQ(record.calls[0],
              "StartFeature " + c.feature + " " + c.action + " " + c.endpoint + " " + c.invitation);
    EXPECT_EQ(record.made, 1);
  }
}

// Five states are produced while nobody reads. The queue gives up older ones to make room, so only
// "active" and "closed" remain.
TEST(SSHSessionTest, SlowReaderSeesTheNewestTwoStates) {
  FakeController::Record record;
  for (const char* phase : {"connecting", "approval", "approval", "active", "closed"}) {
    record.states.push_back(snapshot(phase));
  }
  FakeClock clock;
  auto s = startSSHSession(base::Background(), "provide", "22", Options(&record, &clock));
  ASSERT_TRUE(s.ok());
  // Reading earlier would free places in the queue and make the number of updates depend on
  // timing.
  record.closed.Wait();  // the poller has ended without anyone reading
  const auto got = Drain(**s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].state->Connection.Phase, "active");
  EXPECT_EQ(got[1].state->Connection.Phase, "closed");
  std::lock_guard<std::mutex> lock(record.mu);
  // Stopped and closed on the way out.
  ASSERT_GE(record.calls.size(), 2u);
  EXPECT_EQ(record.calls[record.calls.size() - 2], "Stop c0ffee");
  EXPECT_EQ(record.calls.back(), "Close");
}

TEST(SSHSessionTest, FinalErrorIsNeverLost) {
  FakeController::Record record;
  // More states than the queue keeps, so the error that follows has to push one out: the last
  // state and the error are what is left.
  for (int i = 0; i < 5; ++i) record.states.push_back(snapshot("connecting"));
  record.stateError = base::Error::New("PAIRING_NOT_FOUND");
  FakeClock clock;
  auto s = startSSHSession(base::Background(), "provide", "22", Options(&record, &clock));
  ASSERT_TRUE(s.ok());
  record.closed.Wait();  // the poller has ended without anyone reading
  const auto got = Drain(**s);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].state);
  EXPECT_FALSE(got[1].state);
  EXPECT_EQ(got[1].err.text(), "PAIRING_NOT_FOUND");
}

// The start is refused before an ID exists, so there is nothing to stop and no Stop call may be
// recorded.
TEST(SSHSessionTest, FailedStartIsTheOnlyUpdate) {
  FakeController::Record record;
  record.startError = base::Error::New("PAIRING_SERVICE_CONFIGURATION");
  FakeClock clock;
  auto s =
      startSSHSession(base::Background(), "join", "abandon ability able", Options(&record, &clock));
  ASSERT_TRUE(s.ok());
  const auto got = Drain(**s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].err.text(), "PAIRING_SERVICE_CONFIGURATION");
  std::lock_guard<std::mutex> lock(record.mu);
  // rfind with position 0 can match only at the start of the string, so it serves as a prefix test
  // that returns 0 on a match.
  for (const std::string& c : record.calls) EXPECT_NE(c.rfind("Stop", 0), 0u) << c;
}

TEST(SSHSessionTest, OperationsWaitForTheID) {
  FakeController::Record record;
  record.startGate = true;  // StartFeature blocks until released
  FakeClock clock;
  auto s =
      startSSHSession(base::Background(), "join", "abandon ability able", Options(&record, &clock));
  ASSERT_TRUE(s.ok());
  // StartFeature is still blocked and has returned no ID, so both operations must be refused by
  // the session itself. The loop below confirms that neither reached the controller, even later.
  EXPECT_EQ((*s)->Approve().text(), "连接仍在准备，请稍候");
  EXPECT_EQ((*s)->Confirm("1234").text(), "连接仍在准备，请稍候");
  // The fake waits on this event with no deadline, so it must be set before the updates are
  // drained.
  record.release.Set();
  (*s)->Stop();
  Drain(**s);
  std::lock_guard<std::mutex> lock(record.mu);
  for (const std::string& c : record.calls) {
    EXPECT_NE(c.rfind("Approve", 0), 0u);
    EXPECT_NE(c.rfind("ConfirmWords", 0), 0u);
  }
}

TEST(SSHSessionTest, ApproveNetworkJoin) {
  // The first pass has the ports accepted, the second has them refused.
  for (bool fail : {false, true}) {
    FakeController::Record record;
    record.states.push_back(snapshot("approval"));
    if (fail) record.portsError = base::Error::New("NETWORK_PORT_DUPLICATE:2222");
    FakeClock clock;
    // Set before the session starts, because `hold` is a plain bool that the poller's wait reads.
    clock.hold = true;  // the poller waits on its first tick
    auto s = startSSHSession(base::Background(), "join", "abandon ability able",
                             Options(&record, &clock));
    ASSERT_TRUE(s.ok());
    auto first = (*s)->Updates().Pop(*base::Background());
    ASSERT_TRUE(first.ok());
    const base::Error err = (*s)->ApproveNetworkJoin({0, 2222, 0});
    EXPECT_EQ(err.text(), fail ? "NETWORK_PORT_DUPLICATE:2222" : "");
    (*s)->Stop();
    // Lets the held wait go on, now that the operations under test are done and the session has
    // been told to stop.
    clock.Release();
    Drain(**s);
    std::lock_guard<std::mutex> lock(record.mu);
    std::vector<std::string> ops;
    for (const std::string& c : record.calls) {
      if (c.rfind("ConfigurePorts", 0) == 0 || c.rfind("Approve", 0) == 0) ops.push_back(c);
    }
    // Ports are configured before the approval, and a refusal there must keep Approve from being
    // called at all.
    std::vector<std::string> want = {"ConfigurePorts c0ffee [0,2222,0]"};
    if (!fail) want.push_back("Approve c0ffee");
    EXPECT_EQ(ops, want);
  }
}

TEST(SSHSessionTest, JoinedTerminalOutputAndReadFailure) {
  FakeController::Record record;
  auto active = snapshot("active");
  // An engaged Terminal marks this connection as one with a built-in terminal, whose output is
  // then read.
  active.Connection.Terminal.emplace();
  record.states = {snapshot("approval"), active};
  record.outputs = {"$ ", "", "ls\r\n"};
  record.readError = base::Error::New("TERMINAL_CLOSED");
  FakeClock clock;
  auto s =
      startSSHSession(base::Background(), "join", "abandon ability able", Options(&record, &clock));
  ASSERT_TRUE(s.ok());
  std::string seen;
  // Three outputs are scripted but only two chunks are popped: the empty one is not passed on. If
  // it were, `seen` would stop at "$ ".
  for (int i = 0; i < 2; ++i) {
    auto chunk = (*s)->TerminalOutput().Pop(*base::Background());
    ASSERT_TRUE(chunk.ok());
    seen += base::AsText(*chunk);
  }
  EXPECT_EQ(seen, "$ ls\r\n");
  const auto got = Drain(**s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().err.text(), "TERMINAL_CLOSED");
  std::lock_guard<std::mutex> lock(record.mu);
  std::vector<std::string> reads;
  for (const std::string& c : record.calls) {
    if (c.rfind("ReadTerminal", 0) == 0) reads.push_back(c);
  }
  // Each read goes on at the cursor the last one returned.
  EXPECT_EQ(reads, (std::vector<std::string>{"ReadTerminal c0ffee 0", "ReadTerminal c0ffee 2",
                                             "ReadTerminal c0ffee 2", "ReadTerminal c0ffee 6"}));
}

TEST(SSHSessionTest, ForwardInputRetriesUnderBackpressure) {
  struct Case {
    int refusals;  // back-pressure answers before success
    bool ok;
    int sends;
  };
  // 250 ms at one try per 10 ms: 25 tries fit.
  for (const Case& c :
       std::vector<Case>{{0, true, 1}, {3, true, 4}, {24, true, 25}, {1000, false, 25}}) {
    SCOPED_TRACE(c.refusals);
    // The 250 ms pass on this clock only, so even the case that gives up takes no real waiting.
    FakeClock clock;
    int sends = 0;
    std::string sent;
    auto send = [&](base::ByteView data) {
      // Counted before the comparison: with 3 refusals, calls 1 to 3 are turned away and the 4th
      // goes through.
      ++sends;
      if (sends <= c.refusals) return desktopconnection::ErrTerminalBackpressure;
      sent.append(base::AsText(data));
      return base::Error();
    };
    const std::string keys = "ls\r";
    const base::Error err =
        forwardSSHTerminalInput(base::Background(), send, base::AsBytes(keys), clock.clock());
    EXPECT_EQ(!err, c.ok) << err.text();
    if (!c.ok) {
      EXPECT_EQ(err.text(), "远端终端暂时无法接收输入，本次连接已停止；请检查对方状态后重连");
      EXPECT_EQ(sent, "");
    } else {
      EXPECT_EQ(sent, keys);  // sent once, whole
    }
    EXPECT_EQ(sends, c.sends);
  }
}

// An error other than back-pressure comes back as it is. With a context cancelled beforehand, the
// cancellation is reported even though the send function would succeed.
TEST(SSHSessionTest, ForwardInputOtherErrorsAndCancel) {
  FakeClock clock;
  auto refuse = [](base::ByteView) { return base::Error::New("TERMINAL_INPUT_INVALID"); };
  EXPECT_EQ(forwardSSHTerminalInput(base::Background(), refuse, {}, clock.clock()).text(),
            "TERMINAL_INPUT_INVALID");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto never = [](base::ByteView) { return base::Error(); };
  EXPECT_EQ(forwardSSHTerminalInput(ctx, never, {}, clock.clock()).text(),
            base::ErrCanceled.text());
}

}  // namespace
}  // namespace kestry::terminalui
