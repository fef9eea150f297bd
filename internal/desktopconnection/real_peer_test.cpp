// The command-driven family with its real commands: each opens WebRTC
// peers of its own on loopback, so these run in a binary of their own.
#include <gtest/gtest.h>

#include <thread>

#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/tcp_echo.h"
#include "internal/desktopconnection/test_util.h"
#include "internal/invitationcourier/invitationcourier.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::desktopconnection {
namespace {

using testing::TcpEcho;
using testsupport::Eventually;

// Replaces only the random source. Timers keep their defaults and run in real time, so these tests
// poll with generous limits and put a watchdog over the whole.
Hooks RealClockHooks() {
  Hooks h;
  h.random = testing::CountingRandom();
  return h;
}

// A failed lookup yields its error text, which matches no phase, so a polling loop keeps waiting
// and a failed comparison prints the reason.
std::string Phase(Manager& m, const std::string& id) {
  auto s = m.State(id);
  return s.ok() ? s->Phase : s.error().text();
}

// Fills the table step by step to tell two refusals apart: a feature that is already running, and
// a table with no place left. The order of the starts matters, because each expected code depends
// on what is running at that point.
TEST(CommandStart, AdmissionAndRefusals) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  auto m = Manager::New(nullptr, RealClockHooks());
  auto c = m->Start("collaboration", "join", "");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Phase, "invitation");
  // This joiner still waits for an invitation, so an answer is refused because of the phase.
  EXPECT_EQ(m->Input(c->ID, "answer", "kestry-answer-v1.e30").text(),
            "DESKTOP_CONNECTION_INPUT_STATE");
  // The other action makes no difference: one running collaboration blocks a second.
  EXPECT_EQ(m->Start("collaboration", "provide", "").error().text(),
            "DESKTOP_CONNECTION_ALREADY_RUNNING");
  auto net = m->Start("ssh", "join", "network.v1:auto");
  ASSERT_TRUE(net.ok());
  // The running ssh connection is a network session and this endpoint asks for the command-driven
  // kind, yet they share the feature and so exclude each other. Two connections are in the table
  // here, so the limit plays no part.
  EXPECT_EQ(m->Start("ssh", "join", "127.0.0.1:1").error().text(),
            "DESKTOP_CONNECTION_ALREADY_RUNNING");
  auto t = m->Start("screen", "join", "primary");
  ASSERT_TRUE(t.ok()) << t.error().text();
  // No tunnel is running, so only the count of three can refuse this start.
  EXPECT_EQ(m->Start("tunnel", "provide", "127.0.0.1:22").error().text(),
            "DESKTOP_CONNECTION_LIMIT")
      << "three in the table";
  // Stopping frees both the ssh feature and a place in the table, and the next start needs both.
  ASSERT_TRUE(m->Stop(net->ID).ok());
  auto ssh = m->Start("ssh", "join", "127.0.0.1:" + std::to_string(testing::FreePort()));
  ASSERT_TRUE(ssh.ok()) << ssh.error().text();
  // The connection is valid and running, so the error is about the null courier alone.
  auto courier = m->PairWithCourier(nullptr, ssh->ID, nullptr);
  EXPECT_EQ(courier.text(), "DESKTOP_COURIER_INVALID");
  EXPECT_TRUE(m->Stop(c->ID).ok());
  EXPECT_TRUE(m->Stop(t->ID).ok());
  EXPECT_TRUE(m->Stop(ssh->ID).ok());
}

// Takes a genuine invitation from a tunnel provider and pastes it into an ssh joiner. The provider
// has to be approved first, as its invitation is available only once it reaches the "answer"
// phase.
TEST(CommandTunnel, AnInvitationOfTheOtherFeatureIsRefused) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  auto provider = Manager::New(nullptr, RealClockHooks());
  auto p = provider->Start("tunnel", "provide", "127.0.0.1:9");
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE(Eventually([&] { return Phase(*provider, p->ID) == "approval"; },
                         std::chrono::milliseconds(20000)));
  ASSERT_TRUE(provider->Input(p->ID, "approve", "").ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*provider, p->ID) == "answer"; },
                         std::chrono::milliseconds(20000)));
  const std::string invitation = provider->State(p->ID)->Invitation;
  ASSERT_FALSE(invitation.empty());

  auto joiner = Manager::New(nullptr, RealClockHooks());
  auto ssh = joiner->Start("ssh", "join", "127.0.0.1:" + std::to_string(testing::FreePort()));
  ASSERT_TRUE(ssh.ok()) << ssh.error().text();
  EXPECT_EQ(joiner->Input(ssh->ID, "invitation", invitation).text(),
            "DESKTOP_INVITATION_FEATURE_MISMATCH");
  // The prefix is a tunnel's but the body is nonsense. Only the first seven characters of the code
  // are compared, so the test doesn't depend on which parsing step refuses it.
  EXPECT_EQ(joiner->Input(ssh->ID, "invitation", "kestry-tunnel-v1.bogus").text().substr(0, 7),
            "TUNNEL_");
  auto s = joiner->State(ssh->ID);
  EXPECT_EQ(s->Phase, "invitation") << "refused pastes change nothing";
  EXPECT_TRUE(s->Consent.empty()) << "nothing reached the command";
  EXPECT_TRUE(joiner->Stop(ssh->ID).ok());
  EXPECT_TRUE(provider->Stop(p->ID).ok());
}

// Checks that a share asks its question and then stays there. The 300 ms poll is expected to fail:
// it passes the test only if the phase remains "approval" throughout.
TEST(CommandShare, ConsentNowWaitsForApprove) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  auto m = Manager::New(nullptr, RealClockHooks());
  auto c = m->Start("collaboration", "provide", "");
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE(Eventually([&] { return Phase(*m, c->ID) == "approval"; }));
  EXPECT_FALSE(m->State(c->ID)->Consent.empty());
  // Nothing answers for the user: the share stays at its question.
  EXPECT_FALSE(
      Eventually([&] { return Phase(*m, c->ID) != "approval"; }, std::chrono::milliseconds(300)));
  ASSERT_TRUE(m->Input(c->ID, "approve", "").ok());
  ASSERT_TRUE(
      Eventually([&] { return Phase(*m, c->ID) == "answer"; }, std::chrono::milliseconds(20000)));
  EXPECT_FALSE(m->State(c->ID)->Invitation.empty());
  // The consent text is shown only while its question is open; approval clears it and the
  // invitation takes its place.
  EXPECT_TRUE(m->State(c->ID)->Consent.empty());
  EXPECT_TRUE(m->Stop(c->ID).ok());
  // Read once without polling, so Stop must not return before the view is closed.
  EXPECT_EQ(Phase(*m, c->ID), "closed");
}

// Two couriers over one in-memory channel pair.
struct CourierPair {
  // The pipes are kept beside the couriers so a test can look at the channel itself, and being
  // declared first they are destroyed after the couriers.
  std::shared_ptr<testsupport::MessagePipe> a, b;
  std::unique_ptr<invitationcourier::Courier> ca, cb;
  CourierPair() {
    auto [x, y] = testsupport::NewMessagePipePair();
    a = x;
    b = y;
    ca = std::move(*invitationcourier::Courier::New(a, "/tunnel"));
    cb = std::move(*invitationcourier::Courier::New(b, "/tunnel"));
  }
};

// The test's only inputs are the two approvals. Invitation and answer travel through the couriers,
// each driven by a PairWithCourier call on its own thread, since that call blocks until the
// pairing ends.
TEST(CommandTunnel, PairDrivenOnlyByInputAndTheCourier) {
  testsupport::Watchdog dog(std::chrono::seconds(100));
  TcpEcho echo;
  auto provider = Manager::New(nullptr, RealClockHooks());
  auto joiner = Manager::New(nullptr, RealClockHooks());
  auto p = provider->Start("tunnel", "provide", echo.target());
  ASSERT_TRUE(p.ok()) << p.error().text();
  // For a joining tunnel the endpoint is the address it listens on; for the provider above it is
  // the target to reach.
  const std::string listen = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto j = joiner->Start("tunnel", "join", listen);
  ASSERT_TRUE(j.ok()) << j.error().text();
  // The provider's command has yet to put its question, while the joiner can take an invitation at
  // once.
  EXPECT_EQ(p->Phase, "starting");
  EXPECT_EQ(j->Phase, "invitation");
  CourierPair couriers;
  // Each is written by one relay thread and read only after the joins.
  base::Error presult, jresult;
  std::thread prelay(
      [&] { presult = provider->PairWithCourier(base::Background(), p->ID, couriers.ca.get()); });
  std::thread jrelay(
      [&] { jresult = joiner->PairWithCourier(base::Background(), j->ID, couriers.cb.get()); });
  // The provider has to be approved first: until then there is no invitation to relay, and the
  // joiner has nothing to ask about.
  ASSERT_TRUE(Eventually([&] { return Phase(*provider, p->ID) == "approval"; },
                         std::chrono::milliseconds(20000)));
  EXPECT_FALSE(provider->State(p->ID)->Consent.empty());
  ASSERT_TRUE(provider->Input(p->ID, "approve", "").ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*joiner, j->ID) == "approval"; },
                         std::chrono::milliseconds(20000)));
  ASSERT_TRUE(joiner->Input(j->ID, "approve", "").ok());
  prelay.join();
  jrelay.join();
  EXPECT_TRUE(presult.ok()) << presult.text();
  EXPECT_TRUE(jresult.ok()) << jresult.text();
  // The provider must be active by the time its relay has returned, whereas the joiner is given
  // time to follow.
  EXPECT_EQ(Phase(*provider, p->ID), "active");
  ASSERT_TRUE(Eventually([&] { return Phase(*joiner, j->ID) == "active"; }));
  int fd = -1;
  // The dial is retried because the listening port may open slightly after the phase turns active.
  // The assignment inside the condition leaves the accepted socket in `fd`.
  ASSERT_TRUE(Eventually([&] { return (fd = testing::DialLoopback(listen)) >= 0; }));
  EXPECT_EQ(testing::EchoThrough(fd, "through the tunnel"), "through the tunnel");
  ::close(fd);
  EXPECT_TRUE(joiner->Stop(j->ID).ok());
  EXPECT_TRUE(provider->Stop(p->ID).ok());
}

TEST(CommandTunnel, StopDuringACourierWaitEndsTheRelay) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  auto m = Manager::New(nullptr, RealClockHooks());
  auto p = m->Start("tunnel", "provide", "127.0.0.1:9");
  ASSERT_TRUE(p.ok()) << p.error().text();
  CourierPair couriers;
  base::Error result;
  std::thread relay(
      [&] { result = m->PairWithCourier(base::Background(), p->ID, couriers.ca.get()); });
  // The approval is never given, so the relay is still waiting when Stop is called.
  ASSERT_TRUE(
      Eventually([&] { return Phase(*m, p->ID) == "approval"; }, std::chrono::milliseconds(20000)));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(m->Stop(p->ID).ok());
  relay.join();
  // The bound of three seconds shows that the stop itself wakes the relay; it lies far below the
  // 60-second watchdog.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  // The relay's wait sees the ended phase, or its watcher saw it first and
  // ended the relay's context: either way the relay ends with the stop.
  EXPECT_TRUE(result.text() == "DESKTOP_CONNECTION_ENDED" || base::IsContextError(result))
      << result.text();
  // The relay also closes the courier's channel, so the other end doesn't keep waiting for a
  // message.
  EXPECT_TRUE(couriers.a->IsClosed());
}

}  // namespace
}  // namespace kestry::desktopconnection
