/*
 * Drives the share and tunnel observers directly on a bare connection record, then checks which
 * connections PairWithCourier refuses. The observer tests start no command or manager: they feed
 * events by hand and read phase, texts and context from the record. The courier test uses a real
 * manager with manual timers and couriers joined by an in-memory pipe.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/internal.h"
#include "internal/desktopconnection/test_util.h"
#include "internal/invitationcourier/invitationcourier.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::desktopconnection {
namespace {

using testing::ManualTimers;

// ---- The share observer on a bare record ----

std::shared_ptr<Connection> BareCollaboration() {
  // No runner or closer thread exists for this record, so the tests can read the view without its
  // lock and only the observers change it.
  auto c = std::make_shared<Connection>();
  std::tie(c->ctx, c->cancel) = base::WithCancel(base::Background());
  c->pipe = NewUnreadPipe();
  c->family = Connection::Family::kCommand;
  c->feature = "collaboration";
  c->view.Phase = "active";
  return c;
}

TEST(ShareObserver, The513thEventFailsTheConnection) {
  auto c = BareCollaboration();
  for (int i = 0; i < 512; ++i) OnShareEvent(*c, {"event", "", R"({"n":1})"});
  EXPECT_EQ(c->view.Events.size(), 512u);
  EXPECT_FALSE(c->ctx->IsDone());
  // With 512 events held, this one trips the count limit long before the byte limit: 512 x 7 bytes
  // is only 3584.
  OnShareEvent(*c, {"event", "", R"({"n":2})"});
  EXPECT_EQ(c->view.Events.size(), 512u) << "not kept";
  EXPECT_EQ(c->view.Phase, "failed");
  EXPECT_EQ(c->view.Error, "DESKTOP_SESSION_EVENT_LIMIT");
  EXPECT_TRUE(c->ctx->IsDone());
  // Late events must neither revive the phase nor fill in the authority.
  OnShareEvent(*c, {"active", "", ""});
  OnShareEvent(*c, {"authority", "", "{}"});
  EXPECT_EQ(c->view.Phase, "failed") << "a failed connection is left alone";
  EXPECT_FALSE(c->view.Authority);
}

TEST(ShareObserver, DataUpToExactlyOneMebibyteIsKept) {
  auto c = BareCollaboration();
  // The 2 stands for the quotes and the 10 for the next event: 1048564 letters and 2 quotes make
  // 1048566 bytes, and 10 more reach 1048576.
  const std::string big = "\"" + std::string(MaxEventBytes - 2 - 10, 'a') + "\"";
  OnShareEvent(*c, {"event", "", big});
  OnShareEvent(*c, {"event", "", "1234567890"});  // exactly 1048576 in all
  EXPECT_EQ(c->view.Events.size(), 2u);
  // One byte over the limit, with only two events held, so the byte count alone causes the
  // failure.
  OnShareEvent(*c, {"event", "", "1"});
  EXPECT_EQ(c->view.Phase, "failed");
}

TEST(ShareObserver, ConsentWaitsForTheUser) {
  auto c = BareCollaboration();
  c->view.Phase = "starting";
  OnShareEvent(*c, {"approval", "share this? y/N", ""});
  EXPECT_EQ(c->view.Phase, "approval");
  EXPECT_EQ(c->view.Consent, "share this? y/N");
  OnShareEvent(*c, {"invitation", "https://x/#x6", ""});
  EXPECT_EQ(c->view.Phase, "answer");
  // The authority is stored without touching the phase.
  OnShareEvent(*c, {"authority", "", R"({"a":1})"});
  EXPECT_EQ(*c->view.Authority, R"({"a":1})");
}

TEST(TunnelObserver, PhasesFollowTheEvents) {
  auto c = BareCollaboration();
  c->feature = "tunnel";
  c->view.Phase = "starting";
  OnTunnelEvent(*c, {tunnel::EventKind::EventConsent, "preview"});
  EXPECT_EQ(c->view.Phase, "approval");
  EXPECT_EQ(c->view.Consent, "preview");
  OnTunnelEvent(*c, {tunnel::EventKind::EventInvitation, "tok"});
  EXPECT_EQ(c->view.Phase, "answer");
  OnTunnelEvent(*c, {tunnel::EventKind::EventActive, ""});
  EXPECT_EQ(c->view.Phase, "active");
  EXPECT_TRUE(c->view.Invitation.empty());
  // Set by hand, as the runner would on a normal end, to show that a late answer is ignored.
  c->view.Phase = "closed";
  OnTunnelEvent(*c, {tunnel::EventKind::EventAnswer, "a"});
  EXPECT_EQ(c->view.Phase, "closed");
}

// Two couriers over one in-memory channel pair.
struct CourierPair {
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

TEST(CommandCourier, Refusals) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, testing::TestHooks(timers));
  CourierPair couriers;
  EXPECT_EQ(m->PairWithCourier(base::Background(), "x", couriers.ca.get()).text(),
            "DESKTOP_CONNECTION_UNKNOWN");
  auto s = m->Start("screen", "join", "primary");
  ASSERT_TRUE(s.ok());
  // A fresh pair is needed because PairWithCourier closes the courier it was given even when it
  // refuses.
  CourierPair more;
  // The id is known this time, so the refusal comes from the feature check: "screen" is not driven
  // by a command.
  EXPECT_EQ(m->PairWithCourier(base::Background(), s->ID, more.ca.get()).text(),
            "DESKTOP_COURIER_FEATURE_INVALID");
}

}  // namespace
}  // namespace kestry::desktopconnection
