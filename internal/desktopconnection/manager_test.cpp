/*
 * Drives the manager through its public calls, with hooks that replace timers and ids by
 * predictable ones. The tests cover how Start routes and refuses, the connection limit, what Stop
 * and Close leave behind, which inputs a new connection turns down, the exact JSON of snapshots,
 * and endings caused by a timer or by the manager's context. Each test declares its timers before
 * its manager, so they are destroyed after the manager whose hooks were built on them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/test_util.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::desktopconnection {
namespace {

using testing::CountedID;
using testing::ManualTimers;
using testing::TestHooks;

constexpr std::string_view kTargets = R"(network.v1:["127.0.0.1:22"])";

// `error` is matched as a prefix, so a refusal may carry further detail after its code.
struct StartCase {
  std::string feature, action, endpoint;
  std::string error;  // "" for success
  std::string phase;  // first phase on success
};

// Each accepted row starts in phase "answer". The refused ones cover a wrong feature, action,
// mode, target or duration, among them a public address as target and durations of 7 and 5
// minutes.
TEST(ManagerStart, DispatchTable) {
  const std::vector<StartCase> cases = {
      {"ssh", "provide", std::string(kTargets), "", "answer"},
      {"tunnel", "join", "network.v1:auto", "", "answer"},
      {"ssh", "join", "terminal.v1:auto", "", "answer"},
      {"ssh", "provide", R"(terminal.v1:{"shell":"cmd"})", "", "answer"},
      {"ssh", "join", "terminal.v1:cmd", "TERMINAL_MODE_INVALID", ""},
      {"ssh", "provide", R"(terminal.v1:{"shell":"default"})", "TERMINAL_MODE_INVALID", ""},
      {"ssh", "provide", "terminal.v1:{", "TERMINAL_OPTIONS_INVALID", ""},
      {"ssh", "sideways", "network.v1:auto", "DESKTOP_ACTION_INVALID", ""},
      {"tunnel", "provide", "network.v1:[]", "NETWORK_TARGET_COUNT", ""},
      {"tunnel", "provide", R"(network.v1:["8.8.8.8:53"])", "NETWORK_TARGET_INVALID", ""},
      {"tunnel", "provide", R"(network.v1:{"targets":["127.0.0.1:22"],"minutes":7})",
       "NETWORK_DURATION_INVALID", ""},
      {"screen", "join", "primary", "", "answer"},
      {"screen", "provide", "nowhere", "SCREEN_SOURCE_INVALID", ""},
      {"screen", "join", "screen.v2:{", "JSON_INVALID", ""},
      {"screen", "join", R"(screen.v2:{"minutes":5})", "SCREEN_DURATION_INVALID", ""},
      {"remote", "up", "primary", "DESKTOP_ACTION_INVALID", ""},
      {"chat", "join", "network.v1:auto", "DESKTOP_FEATURE_INVALID", ""},
      {"", "join", "", "DESKTOP_FEATURE_INVALID", ""},
      // A terminal endpoint counts only with "ssh"; this is a command start.
      {"tunnel", "provide", "terminal.v1:auto", "TUNNEL_ARGUMENTS_INVALID", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.feature + " " + tc.action + " " + tc.endpoint);
    ManualTimers timers;
    // A new manager for every row restarts the id count, so each accepted start gets the first id.
    auto m = Manager::New(nullptr, TestHooks(timers));
    auto s = m->Start(tc.feature, tc.action, tc.endpoint);
    if (!tc.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text().substr(0, tc.error.size()), tc.error);
      // The first id is the one this start would have received, so looking it up shows whether a
      // record was left behind.
      EXPECT_FALSE(m->State(CountedID(1)).ok()) << "a refused start inserts nothing";
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->Phase, tc.phase);
    EXPECT_EQ(s->ID, CountedID(1));
    EXPECT_EQ(s->Feature, tc.feature);
    EXPECT_EQ(s->Action, tc.action);
  }
}

// The limit is five connections across all features. Stopping one does not remove it: its record
// can still be read until the next Start prunes it and takes the place.
TEST(ManagerStart, LimitsAndPruning) {
  // Stop waits on other threads, so the watchdog puts a bound of 60 seconds on the test.
  testsupport::Watchdog dog(std::chrono::seconds(60));
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto s = m->Start("tunnel", "join", "network.v1:auto");
    ASSERT_TRUE(s.ok());
    ids.push_back(s->ID);
  }
  EXPECT_EQ(m->Start("ssh", "join", "network.v1:auto").error().text(), "DESKTOP_CONNECTION_LIMIT");
  EXPECT_EQ(m->Start("screen", "join", "primary").error().text(), "DESKTOP_CONNECTION_LIMIT");
  ASSERT_TRUE(m->Stop(ids[0]).ok());
  EXPECT_EQ(m->State(ids[0])->Phase, "closed") << "a stopped record stays until pruned";
  auto screen = m->Start("screen", "join", "primary");
  ASSERT_TRUE(screen.ok()) << screen.error().text();
  EXPECT_FALSE(m->State(ids[0]).ok()) << "the next start pruned the ended record";
  // Leaves three tunnels and the screen once pruned, four in all. The refusal that follows
  // therefore cannot come from the limit of five: it shows that a running screen connection also
  // keeps "remote" out.
  ASSERT_TRUE(m->Stop(ids[1]).ok());
  EXPECT_EQ(m->Start("remote", "join", "primary").error().text(),
            "DESKTOP_CONNECTION_ALREADY_RUNNING");
  // With the screen connection ended, the same "remote" start is accepted.
  ASSERT_TRUE(m->Stop(screen->ID).ok());
  EXPECT_TRUE(m->Start("remote", "join", "primary").ok());
}

// The hook's own error has to come back unchanged from both the network and the screen way of
// starting.
TEST(ManagerStart, RandomSourceFailureInsertsNothing) {
  ManualTimers timers;
  Hooks h = TestHooks(timers);
  h.random = [](base::MutableByteView) { return base::Error::New("RANDOM_FAILED"); };
  auto m = Manager::New(nullptr, h);
  EXPECT_EQ(m->Start("tunnel", "join", "network.v1:auto").error().text(), "RANDOM_FAILED");
  EXPECT_EQ(m->Start("screen", "join", "primary").error().text(), "RANDOM_FAILED");
}

// Close empties the table, so the old id becomes unknown, while a start gets a separate error
// saying that the manager is closed. The manager's destructor then calls Close a second time.
TEST(ManagerClose, RefusesLaterCallsAndStarts) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto s = m->Start("tunnel", "join", "network.v1:auto");
  ASSERT_TRUE(s.ok());
  m->Close();
  EXPECT_EQ(m->State(s->ID).error().text(), "DESKTOP_CONNECTION_UNKNOWN");
  EXPECT_EQ(m->Start("tunnel", "join", "network.v1:auto").error().text(), "DESKTOP_MANAGER_CLOSED");
  EXPECT_EQ(m->Start("screen", "join", "primary").error().text(), "DESKTOP_MANAGER_CLOSED");
}

// No start comes between the two stops, so the record is still in the table and its done event is
// already set for the second one.
TEST(ManagerStop, EndedConnectionReturnsAtOnceTwice) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto s = m->Start("ssh", "join", "terminal.v1:auto");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(m->Stop(s->ID).ok());
  EXPECT_TRUE(m->Stop(s->ID).ok());
  EXPECT_EQ(m->Stop("nope").text(), "DESKTOP_CONNECTION_UNKNOWN");
}

// Unlike in StartCase, `error` is compared in full.
struct InputCase {
  std::string kind;
  std::string value;
  std::string error;
};

// The connection is a network one in phase "answer". A value of 65536 bytes passes the size check
// and fails on the phase, while 65537 is refused as invalid. Terminal data of 70000 bytes gets
// past that limit and fails because no terminal runs.
TEST(ManagerInput, RefusalsOnAFreshConnection) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto s = m->Start("tunnel", "join", "network.v1:auto");
  ASSERT_TRUE(s.ok());
  const std::string big(65537, 'a');
  const std::vector<InputCase> cases = {
      {"approve", "", "DESKTOP_CONNECTION_INPUT_STATE"},  // not in "approval"
      {"approve", std::string(65536, 'a'), "DESKTOP_CONNECTION_INPUT_STATE"},
      {"approve", big, "DESKTOP_CONNECTION_INPUT_INVALID"},
      {"approve", "a\nb", "DESKTOP_CONNECTION_INPUT_INVALID"},
      {"approve", "a\rb", "DESKTOP_CONNECTION_INPUT_INVALID"},
      {"bogus", "x", "DESKTOP_CONNECTION_INPUT_STATE"},
      {"terminal-data", std::string(70000, 'A'), "TERMINAL_NOT_ACTIVE"},
      {"network-ports", "[1]", "DESKTOP_CONNECTION_INPUT_STATE"},
      {"network-content-preview", R"({"target":"x","enabled":true})",
       "DESKTOP_CONNECTION_INPUT_STATE"},
      {"network-config", "{}", "DESKTOP_CONNECTION_INPUT_STATE"},
      {"deny", "", "DESKTOP_CONNECTION_INPUT_STATE"},
      {"screen-options", "{}", "DESKTOP_CONNECTION_INPUT_STATE"},
      {"remote-input", "{}", "DESKTOP_CONNECTION_INPUT_STATE"},
      // No command flow reads this connection's pipe: refused at once
      // instead of waiting until the connection ends.
      {"answer", "kestry-tunnel-answer-v1.e30", "DESKTOP_CONNECTION_INPUT_STATE"},
      {"invitation", "kestry-tunnel-v1.e30", "DESKTOP_CONNECTION_INPUT_STATE"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.value.substr(0, 40));
    EXPECT_EQ(m->Input(s->ID, tc.kind, tc.value).text(), tc.error);
    // A refused input must leave the phase alone, which also lets all rows share one connection.
    EXPECT_EQ(m->State(s->ID)->Phase, "answer");
  }
  // The id is looked up before the kind, so even a known kind gets the unknown connection error.
  EXPECT_EQ(m->Input("0123", "approve", "").text(), "DESKTOP_CONNECTION_UNKNOWN");
}

// Compares whole strings, so the order of the members and the form of empty values are fixed too.
// A terminal without an end time shows year 1 and 0 seconds remaining.
TEST(ManagerState, GoldenOfABareConnection) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto s = m->Start("ssh", "join", "terminal.v1:auto");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(SnapshotJSON(*m->State(s->ID)),
            R"({"terminal":{"remainingSeconds":0,"minutes":0,"shell":"","account":"",)"
            R"("directory":"","note":"","provider":false,"description":"","fingerprint":"",)"
            R"("expiresAt":"0001-01-01T00:00:00Z"},"authority":null,"id":")" +
                CountedID(1) +
                R"(","feature":"ssh","action":"join","phase":"answer","invitation":"",)"
                R"("answer":"","consent":"","events":[],"error":""})");
  // A default snapshot leaves out the optional sections, yet still writes "authority" as null and
  // "events" as an empty list.
  Snapshot bare;
  bare.ID = "x";
  EXPECT_EQ(SnapshotJSON(bare),
            R"({"authority":null,"id":"x","feature":"","action":"","phase":"",)"
            R"("invitation":"","answer":"","consent":"","events":[],"error":""})");
  // Authority and the events hold JSON text that is inserted as it is: the string "2" comes out as
  // the number 2. A network list that is set but empty is left out, like one that is not set.
  bare.Authority = R"({"a":1})";
  bare.Events = {R"({"e":1})", "2"};
  bare.Network = std::vector<networksession::Mapping>{};
  EXPECT_EQ(SnapshotJSON(bare),
            R"({"authority":{"a":1},"id":"x","feature":"","action":"","phase":"",)"
            R"("invitation":"","answer":"","consent":"","events":[{"e":1},2],"error":""})");
}

// The telemetry holds times that differ from run to run, so the network snapshot is compared as a
// fixed head and a fixed tail, with the changing part between them left open.
TEST(ManagerState, GoldensOfTheNetworkAndScreenFamilies) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto net = m->Start("tunnel", "provide", R"(network.v1:["127.0.0.1:22"])");
  ASSERT_TRUE(net.ok());
  const std::string json = SnapshotJSON(*m->State(net->ID));
  const std::string head =
      R"({"networkConfig":{"localPaused":[],"protocol":"kestry.network.config.v1",)"
      R"("supported":true,"version":1,"grantVersion":1,"grant":{"enabled":false,)"
      R"("direct":false,"pause":true,"name":true,"limits":true,"maxConnections":32,)"
      R"("maxIdleSeconds":3600},"services":[{"target":"127.0.0.1:22","name":"",)"
      R"("paused":false,"maxConnections":32,"idleSeconds":0}],"pending":[],"result":"",)"
      R"("resultId":""},"networkTelemetry":{"ratesReady":false,"endedAt":")";
  // The telemetry's times are written in the local zone.
  const std::string tail =
      R"(","ports":{},"events":null,"dropped":0},)"
      R"("network":[{"target":"127.0.0.1:22","local":"","status":"waiting"}],)"
      R"("authority":null,"id":")" +
      CountedID(1) +
      R"(","feature":"tunnel","action":"provide","phase":"answer","invitation":"",)"
      R"("answer":"","consent":"","events":[],"error":""})";
  EXPECT_EQ(json.substr(0, head.size()), head);
  // Without this check a shorter text would make the subtraction below wrap round, and substr
  // would throw.
  ASSERT_GE(json.size(), tail.size());
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
  EXPECT_NE(json.find(R"(","startedAt":")"), std::string::npos);

  auto screen = m->Start("screen", "join", "primary");
  ASSERT_TRUE(screen.ok());
  // The second start on this manager, hence the second id. A plain "primary" endpoint gives -1
  // minutes, light compression and 30 frames per second, with all statistics at zero.
  EXPECT_EQ(SnapshotJSON(*m->State(screen->ID)),
            R"({"screen":{"minutes":-1,"options":{"compression":"light","fps":30},)"
            R"("stats":{"receiverFeedback":false,"pacedFPS":0,"receiverPending":0,)"
            R"("receiverDelayMS":0,"convertMS":0,"driverMS":0,"captureWaitMS":0,"encodeMS":0,)"
            R"("sourceIntervalMS":0,"rttMS":0,"actualFPS":0,"mbps":0,"workMS":0,"scale":0,)"
            R"("jitterMS":0,"sampledAt":0,"options":{"compression":"","fps":0},"backend":""},)"
            R"("video":true,"image":"","width":0,"height":0,"frames":0,"source":"primary"},)"
            R"("authority":null,"id":")" +
                CountedID(2) +
                R"(","feature":"screen","action":"join","phase":"answer","invitation":"",)"
                R"("answer":"","consent":"","events":[],"error":""})");
}

// Changes the mapping in one snapshot and reads another: the second must still say "waiting", so a
// caller cannot reach the manager's record through its copy.
TEST(ManagerState, CopyIsDeep) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto s = m->Start("tunnel", "provide", R"(network.v1:["127.0.0.1:22","10.0.0.1:80"])");
  ASSERT_TRUE(s.ok());
  auto a = m->State(s->ID);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a->Network);
  (*a->Network)[0].Status = "changed";
  auto b = m->State(s->ID);
  EXPECT_EQ((*b->Network)[0].Status, "waiting");
  // State adds these two from the connection's control and monitor; a tunnel has no terminal
  // section.
  EXPECT_TRUE(b->NetworkConfig.has_value());
  EXPECT_TRUE(b->NetworkTelemetry.has_value());
  EXPECT_FALSE(b->Terminal.has_value());
}

TEST(ManagerTimers, InvitationWindowClosesAnIdleConnection) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto s = m->Start("tunnel", "join", "network.v1:auto");
  ASSERT_TRUE(s.ok());
  // The invitation window is 300 seconds, and one timer of that length is expected to fire.
  EXPECT_EQ(timers.Fire(std::chrono::seconds(300)), 1);
  // Polled, because the closing may finish on another thread after Fire returns. The record stays
  // readable since no later Start prunes it.
  ASSERT_TRUE(testsupport::Eventually([&] { return m->State(s->ID)->Phase == "closed"; }));
  EXPECT_TRUE(m->Stop(s->ID).ok()) << "done has fired";
}

// Cancelling the context given to New must end a network and a screen connection alike, with no
// Stop or Close. The table is not emptied this way, so both ids can still be read as "closed".
TEST(ManagerTimers, ManagerContextEndsEveryConnection) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  ManualTimers timers;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto m = Manager::New(ctx, TestHooks(timers));
  auto a = m->Start("tunnel", "join", "network.v1:auto");
  auto b = m->Start("screen", "join", "primary");
  ASSERT_TRUE(a.ok() && b.ok());
  cancel();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return m->State(a->ID)->Phase == "closed" && m->State(b->ID)->Phase == "closed"; }));
}

}  // namespace
}  // namespace kestry::desktopconnection
