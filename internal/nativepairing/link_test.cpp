/*
 * Tests link set-up and closing end to end, with both sides in one process and a fake service as
 * issuer and room. Most tests let a creator and a joiner connect and then compare what the links
 * report with what the service saw: admissions, members and close frames. Others inject room
 * messages by hand or leave the peer out, to reach the failure paths. The last two drive
 * detachableSignalSender alone, with a callback in place of the room.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/nativepairing/link_testing.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/testsupport/fake_services.h"

namespace kestry::nativepairing {
namespace {

using testsupport::FakeServices;

// Control messages as the room would send them, for the test that turns off the service's own.
const std::string kReady =
    "{\"kind\":\"kestry.rendezvous-control\",\"version\":1,\"state\":\"ready\",\"peerCount\":2}";
const std::string kWaiting =
    "{\"kind\":\"kestry.rendezvous-control\",\"version\":1,\"state\":\"waiting\",\"peerCount\":1}";

TEST_F(LinkTest, EveryKindReachesDirect) {
  struct Case {
    std::string name;
    ConnectFunc fn;
    bool persistent;
  };
  std::vector<Case> cases = {
      {"temporary", Connect, false},
      {"persistent", ConnectPersistent, true},
      {"session", ConnectSession, true},
      {"session with options",
       [](const base::ContextPtr& c, const Config& cfg, base::ByteView s, bool creator) {
         ConnectSessionOptions o;
         o.ControlChannel = webrtcpeer::ControlChannelOptions{65536, 16384};
         return ConnectSessionWithOptions(c, cfg, s, creator, o);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service keeps its closes across the cases, so each case counts from where the last one
    // ended.
    const size_t closes_before = services_->Closes().size();
    auto [creator, joiner] = Pair(c.fn, base::Background());
    ASSERT_TRUE(creator.ok()) << creator.error().text();
    ASSERT_TRUE(joiner.ok()) << joiner.error().text();
    EXPECT_EQ((*creator)->Peer()->State().Kind, webrtcpeer::StateKind::kDirect);
    EXPECT_EQ((*joiner)->Peer()->State().Kind, webrtcpeer::StateKind::kDirect);
    EXPECT_EQ((*creator)->Peer()->Role(), webrtcpeer::RoleInitiator);
    if (c.persistent) {
      // The room was left with a normal close as the link came up; the
      // service may read the second close a moment after both links return.
      EXPECT_TRUE(services_->WaitCloses(closes_before + 2, std::chrono::seconds(5)));
      EXPECT_EQ(services_->Closes().size(), closes_before + 2);
    } else {
      // A temporary link is still in the room: no close has been seen, and both members must be
      // there at once, without waiting.
      EXPECT_EQ(services_->Closes().size(), closes_before);
      EXPECT_TRUE(services_->WaitMembers(room_, 2, std::chrono::milliseconds(0)));
    }
    // The path works without the room.
    ASSERT_FALSE((*creator)->Peer()->SendFrame(*base::Background(), base::Bytes{1, 2, 3}));
    auto got = (*joiner)->Peer()->IncomingFrames().Pop(*base::Background());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (base::Bytes{1, 2, 3}));
    EXPECT_FALSE((*creator)->Close());
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means success. The second
    // call shows that closing again does no harm.
    EXPECT_FALSE((*creator)->Close());
    EXPECT_FALSE((*joiner)->Close());
    // Both kinds end at two closes, one a side: a persistent pair made them during set-up, a
    // temporary pair makes them now.
    ASSERT_TRUE(services_->WaitCloses(closes_before + 2, std::chrono::seconds(5)));
    for (const auto& seen : services_->Closes()) {
      EXPECT_EQ(seen.code, 1000);
      EXPECT_EQ(seen.reason, "client closed");
    }
  }
}

TEST_F(LinkTest, DiagnosticsGiveStreamChannels) {
  config_.Diagnostics = true;
  auto [creator, joiner] = Pair(ConnectPersistent, base::Background());
  ASSERT_TRUE(creator.ok()) << creator.error().text();
  ASSERT_TRUE(joiner.ok()) << joiner.error().text();
  // Stream channels come with Diagnostics; this test passes no peer options of its own.
  auto stream = (*creator)->Peer()->OpenStreamChannel(*base::Background(), base::Bytes(16, 4));
  EXPECT_TRUE(stream.ok()) << stream.error().text();
}

TEST_F(LinkTest, ConfigurationChecks) {
  // One byte short, one byte over and empty.
  for (size_t n : {31u, 33u, 0u}) {
    auto link = ConnectPersistent(base::Background(), config_, base::Bytes(n, 1), true);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().text(), ErrConfigurationInvalid.text());
  }
  EXPECT_EQ(ConnectPersistent(nullptr, config_, secret_, true).error().text(),
            ErrConfigurationInvalid.text());
  // The secret and the context are checked before the first request, so the service has seen no
  // admission.
  EXPECT_TRUE(services_->AdmissionBodies().empty());

  config_.Origin.reset();
  auto link = Connect(base::Background(), config_, secret_, true);
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(base::Is(link.error(), rendezvous::ErrConfigurationInvalid)) << link.error().text();
  // Without an origin the room client cannot be built, but that comes after the admission; hence
  // one admission and then the error.
  EXPECT_EQ(services_->AdmissionBodies().size(), 1u);  // only after the credential

  config_.Origin = config_.Issuer;
  // The right key under an id one too high: the credential names an id that the map lacks.
  config_.Issuers = {{services_->KeyID() + 1, services_->IssuerPublicKey()}};
  link = ConnectSession(base::Background(), config_, secret_, false);
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(base::Is(link.error(), rendezvous::ErrAdmissionIssuerUnknown)) << link.error().text();
}

TEST_F(LinkTest, AbsentPeerEndsAtTheBoundWithNothingOpen) {
  // Long enough that each side has reached the room on a loaded machine, so
  // the bound ends a link that is waiting for its peer, not one still
  // connecting to the room.
  constexpr auto kBound = std::chrono::milliseconds(2000);
  // Each of the three functions reads a different one of these settings, so all are shortened.
  config_.Timings.PersistentSetup = kBound;
  config_.Timings.SessionSetup = kBound;
  config_.Timings.TemporaryLifetime = kBound;
  size_t closes = 0;
  for (const ConnectFunc& fn :
       std::vector<ConnectFunc>{ConnectPersistent, ConnectSession, Connect}) {
    auto start = base::Clock::now();
    // Only the creator connects, so no ready state leads to a direct path and the bound has to end
    // the call.
    auto link = fn(base::Background(), config_, secret_, true);
    ASSERT_FALSE(link.ok());
    EXPECT_GE(base::Clock::now() - start, kBound);
    EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(12));
    // The end of the link's context, or the closing of the Peer or the room
    // that it brought about.
    const std::string& t = link.error().text();
    EXPECT_TRUE(base::IsContextError(link.error()) ||
                base::Is(link.error(), webrtcpeer::ErrClosed) ||
                base::Is(link.error(), webrtcpeer::ErrNotDirect) ||
                base::Is(link.error(), ErrRendezvousClosed))
        << t;
    // Expects 1, 2 and then 3 closes: a failed set-up must still leave the room.
    ASSERT_TRUE(services_->WaitCloses(++closes, std::chrono::seconds(5)));
    // The room notes the close before it lets the member go.
    EXPECT_TRUE(services_->WaitMembers(room_, 0, std::chrono::seconds(5)));
  }
}

TEST_F(LinkTest, CancellingTheCallersContextClosesPeerAndRoom) {
  // The two kinds differ at the moment of the cancel: the temporary pair is still in the room, the
  // persistent pair has left it.
  for (const ConnectFunc& fn : std::vector<ConnectFunc>{Connect, ConnectPersistent}) {
    const size_t closes_before = services_->Closes().size();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto [creator, joiner] = Pair(fn, ctx);
    ASSERT_TRUE(creator.ok()) << creator.error().text();
    ASSERT_TRUE(joiner.ok()) << joiner.error().text();
    cancel();
    // Nobody has called Close yet, so it is the cancel callback that must close the peers, on a
    // thread of its own.
    EXPECT_TRUE((*creator)->Peer()->Done().Wait(*base::Background()));
    EXPECT_TRUE((*joiner)->Peer()->Done().Wait(*base::Background()));
    EXPECT_TRUE(services_->WaitCloses(closes_before + 2, std::chrono::seconds(5)));
    // Close must also succeed after the cancel has closed the peer and the room; it joins the
    // threads that are left.
    EXPECT_FALSE((*creator)->Close());
  }
}

TEST_F(LinkTest, OfferStartsOnceOnTheFirstReady) {
  testsupport::RoomKnobs knobs;
  // The service now sends no states itself, so the creator offers only in answer to the messages
  // injected below.
  knobs.send_control = false;
  services_->SetRoomKnobs(knobs);
  auto joiner = std::async(std::launch::async, [&] {
    return ConnectPersistent(base::Background(), config_, secret_, false);
  });
  auto creator = std::async(std::launch::async, [&] {
    return ConnectPersistent(base::Background(), config_, secret_, true);
  });
  // Both must be in the room first, or an injected message would have no receiver and an offer no
  // one to answer it.
  ASSERT_TRUE(services_->WaitMembers(room_, 2, std::chrono::seconds(10)));
  for (const char* role : {"creator", "joiner"}) {
    // The creator gets three readies and may start its peer on the first alone. The joiner gets
    // the same messages and must not offer on any of them.
    for (const std::string* text : {&kReady, &kWaiting, &kReady, &kWaiting, &kReady}) {
      ASSERT_TRUE(services_->Inject(room_, role, *text, true));
    }
  }
  auto c = creator.get();
  auto j = joiner.get();
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE(j.ok()) << j.error().text();
}

TEST_F(LinkTest, RoomErrorBeforeDirectEndsSetUpWithItsCode) {
  struct Case {
    std::string data;
    bool text;
    base::Error want;
  };
  std::vector<Case> cases = {
      {"\x01", false, rendezvous::ErrFrameTooLargeOrNonText},
      {"{\"version\":1}", true, rendezvous::ErrInvalidEnvelope},
      {"{\"kind\":\"kestry.rendezvous-control\",\"version\":2}", true,
       rendezvous::ErrControlInvalid},
  };
  for (const Case& c : cases) {
    // The joiner is alone, so the path cannot come up before the bad message arrives.
    auto joiner = std::async(std::launch::async, [&] {
      return ConnectPersistent(base::Background(), config_, secret_, false);
    });
    ASSERT_TRUE(services_->WaitMembers(room_, 1, std::chrono::seconds(10)));
    ASSERT_TRUE(services_->Inject(room_, "joiner", c.data, c.text));
    auto link = joiner.get();
    ASSERT_FALSE(link.ok());
    // The injected message closes the peer too, which ends the wait with an error of its own.
    // Finding the room's error here shows that connect prefers the pump's failure.
    EXPECT_TRUE(base::Is(link.error(), c.want)) << link.error().text();
  }
}

TEST(DetachableSignalSenderTest, DetachDropsCandidatesAndRefusesTheRest) {
  std::vector<std::string> sent;
  // Records what gets through to the room.
  detachableSignalSender sender([&](const base::Context&, const signaling::Signal& s) {
    sent.push_back(s.Type);
    return base::Error();
  });
  signaling::Signal candidate;
  candidate.Type = "candidate";
  signaling::Signal offer;
  offer.Type = "offer";
  EXPECT_FALSE(sender.Send(*base::Background(), offer));
  EXPECT_FALSE(sender.Send(*base::Background(), candidate));
  sender.Detach();
  EXPECT_FALSE(sender.Send(*base::Background(), candidate));
  EXPECT_EQ(sender.Send(*base::Background(), offer).text(), ErrRendezvousDetached.text());
  signaling::Signal restart;
  restart.Type = "restart";
  EXPECT_TRUE(base::Is(sender.Send(*base::Background(), restart), ErrRendezvousDetached));
  // One offer and one candidate, both from before the detach. The later candidate reported success
  // yet is missing here, so it was dropped and not sent.
  EXPECT_EQ(sent, (std::vector<std::string>{"offer", "candidate"}));
}

TEST(DetachableSignalSenderTest, DetachWaitsForASendInProgress) {
  base::Event entered, release;
  std::atomic<bool> finished{false};
  // Holds the send open between the two events, and with it the sender's shared lock.
  detachableSignalSender sender([&](const base::Context&, const signaling::Signal&) {
    entered.Set();
    release.Wait(*base::Background());
    finished = true;
    return base::Error();
  });
  signaling::Signal offer;
  offer.Type = "offer";
  std::thread sending([&] { EXPECT_FALSE(sender.Send(*base::Background(), offer)); });
  // Waits until the send is inside the callback, so the detach below cannot get the lock first.
  ASSERT_TRUE(entered.Wait(*base::Background()));
  std::thread detaching([&] {
    sender.Detach();
    // Detach can return only after the callback has, so finished must be set. This holds whether
    // the release below comes before or after Detach starts to wait.
    EXPECT_TRUE(finished);
  });
  release.Set();
  sending.join();
  detaching.join();
}

}  // namespace
}  // namespace kestry::nativepairing
