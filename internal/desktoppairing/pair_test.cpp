// Two sides paired through the fake rendezvous and issuer services on
// loopback, with real Peers and payload channels: by link and by words, for
// each family the pairing hands its channel to.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/desktopcapture/desktopcapture.h"
#include "internal/desktopconnection/tcp_echo.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/nativepairing/link_testing.h"
#include "internal/savedconnection/savedconnection.h"
#include "internal/savedconnection/test_keys.h"
#include "internal/signaling/signaling.h"
#include "internal/sshterminal/testing.h"
#include "internal/terminalsession/terminalsession.h"
#include "internal/testsupport/fake_services.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::desktoppairing {
namespace {

using desktopconnection::testing::TcpEcho;
using testsupport::Eventually;

// An upper bound for a single wait, not a delay: Eventually returns as soon as its condition
// holds. It stays below the watchdog's 100 seconds, so one stuck wait fails as an expectation
// first.
constexpr auto kLong = std::chrono::milliseconds(30000);

// Provider and joiner each have their own connection manager, so state can pass between the two
// sides only through the services and the link. Each test calls Make itself, because some need
// special options.
class PairTest : public nativepairing::ServicesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServicesTest::SetUp());
    TrustIssuer();
    pconn_ = desktopconnection::Manager::New(nullptr);
    jconn_ = desktopconnection::Manager::New(nullptr);
  }
  // Replaces earlier managers as well, which lets one test run several rounds over the same
  // connection managers.
  void Make(Options popts = {}, Options jopts = {}) {
    provider_ = Manager::New(nullptr, pconn_.get(), config_, popts);
    joiner_ = Manager::New(nullptr, jconn_.get(), config_, jopts);
  }
  // The pairing managers hold plain pointers to the connection managers and run threads that use
  // them, so they are closed and destroyed first.
  void TearDown() override {
    if (provider_) provider_->Close();
    if (joiner_) joiner_->Close();
    provider_.reset();
    joiner_.reset();
    pconn_.reset();
    jconn_.reset();
  }

  // Returns the error's text when the lookup fails, so a failed wait prints the reason and not an
  // empty phase.
  static std::string PairingPhase(Manager& m, const std::string& id) {
    auto s = m.State(id);
    return s.ok() ? s->Pairing.Phase : s.error().text();
  }
  // Answers every consent question of both connections until both are
  // active and both pairings connected.
  bool ApproveUntilConnected(const std::string& pid, const std::string& jid) {
    // Approval is repeated on every poll because the two sides reach the question at different
    // times. An error from Input is ignored, since the phase can change between reading it and
    // answering.
    return Eventually(
        [&] {
          for (auto [conn, id] : {std::pair{pconn_.get(), pid}, std::pair{jconn_.get(), jid}}) {
            auto s = conn->State(id);
            if (s.ok() && s->Phase == "approval") conn->Input(id, "approve", "").IgnoreError();
          }
          // The pairing's phase and the connection's are separate states, and a test may send data
          // only when all four values have arrived.
          return PairingPhase(*provider_, pid) == "connected" &&
                 PairingPhase(*joiner_, jid) == "connected" &&
                 pconn_->State(pid)->Phase == "active" && jconn_->State(jid)->Phase == "active";
        },
        kLong);
  }
  // Echoes through the joiner's first local port.
  void ExpectEcho(const std::string& jid) {
    auto s = jconn_->State(jid);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->Network && !s->Network->empty());
    // Connecting to the joiner's local port and getting the same text back proves the whole way:
    // through the joiner, over the peer link, to the provider's echo target and back.
    int fd = desktopconnection::testing::DialLoopback((*s->Network)[0].Local);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(desktopconnection::testing::EchoThrough(fd, "kestry echo"), "kestry echo");
    ::close(fd);
  }

  testsupport::Watchdog dog_{std::chrono::seconds(100)};
  std::unique_ptr<desktopconnection::Manager> pconn_, jconn_;
  std::unique_ptr<Manager> provider_, joiner_;
};

TEST_F(PairTest, ByLinkForTunnelAndSSHService) {
  TcpEcho echo;
  const std::string target = "network.v1:[\"" + echo.target() + "\"]";
  for (std::string mode : {"tunnel", "ssh"}) {
    SCOPED_TRACE(mode);
    Make();
    auto p = provider_->Start(mode, "provide", target, "");
    ASSERT_TRUE(p.ok()) << p.error().text();
    const std::string pid = p->Connection.ID;
    // A probe is refused before the connection is active.
    EXPECT_EQ(provider_->ProbeAuthorize(pid)().text(), "CONNECTION_PROBE_NOT_ACTIVE");
    // The newline and the space around the link check that pasted text is trimmed before it is
    // parsed. The "auto" endpoint leaves the ports to what the provider offers.
    auto j = joiner_->Start(mode, "join", "network.v1:auto", "\n" + p->Pairing.Link + " ");
    ASSERT_TRUE(j.ok()) << j.error().text();
    const std::string jid = j->Connection.ID;
    ASSERT_TRUE(ApproveUntilConnected(pid, jid))
        << PairingPhase(*provider_, pid) << " " << provider_->State(pid)->Pairing.Error << " / "
        << PairingPhase(*joiner_, jid) << " " << joiner_->State(jid)->Pairing.Error;
    ExpectEcho(jid);
    auto ps = provider_->State(pid);
    // Once connected, the offer must be gone from the view: the link and its images carry the
    // secret, and the words are of no further use.
    EXPECT_TRUE(ps->Pairing.Link.empty());
    EXPECT_TRUE(ps->Pairing.Words.empty());
    EXPECT_FALSE(ps->Pairing.QR.has_value());
    EXPECT_FALSE(ps->Pairing.CanRetry);
    EXPECT_TRUE(provider_->ProbeAuthorize(pid)().ok()) << "served once active";
    EXPECT_TRUE(joiner_->ProbeAuthorize(jid)().ok());
    ASSERT_TRUE(joiner_->Stop(jid).ok());
    // The side that stops sees "closed" at once, so no wait is needed. The provider learns of it
    // only through the ended stream, hence the polling that follows.
    EXPECT_EQ(PairingPhase(*joiner_, jid), "closed");
    ASSERT_TRUE(Eventually([&] { return pconn_->State(pid)->Phase == "closed"; }, kLong));
    provider_->Close();
    joiner_->Close();
  }
}

TEST_F(PairTest, ByWordsWithConfirmAndTheTemporaryLinkClosed) {
  TcpEcho echo;
  Make();
  auto p = provider_->Start("tunnel", "provide", "network.v1:[\"" + echo.target() + "\"]", "");
  ASSERT_TRUE(p.ok());
  const std::string pid = p->Connection.ID;
  // The input has no scheme, so it is taken as words. The joiner therefore starts without a secret
  // and has to receive it in the exchange.
  auto j = joiner_->Start("tunnel", "join", "network.v1:auto", p->Pairing.Words);
  ASSERT_TRUE(j.ok()) << j.error().text();
  const std::string jid = j->Connection.ID;
  EXPECT_EQ(j->Pairing.Words, p->Pairing.Words);
  EXPECT_FALSE(joiner_->Confirm(jid, "0000").ok()) << "no code shown yet";
  ASSERT_TRUE(Eventually([&] { return PairingPhase(*provider_, pid) == "words-approval"; }, kLong));
  // On the provider an empty code means approval. A second approval must be refused, because the
  // first has already moved the exchange on.
  EXPECT_EQ(provider_->Confirm(pid, "").text(), "");
  EXPECT_EQ(provider_->Confirm(pid, "").text(), "PAIRING_APPROVAL_STATE");
  std::string code;
  // Phase and code are read from one snapshot, so the code belongs to the phase seen. It is shown
  // at the provider and typed in at the joiner.
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = provider_->State(pid);
        code = s->Pairing.Code;
        return s->Pairing.Phase == "words-verification" && code.size() == 4;
      },
      kLong));
  auto pv = provider_->State(pid)->Pairing;
  ASSERT_TRUE(pv.VerificationDeadline.has_value());
  // The time for entering the code may not reach beyond the life of the invitation itself.
  EXPECT_LE(*pv.VerificationDeadline, *pv.ExpiresAt);
  ASSERT_TRUE(
      Eventually([&] { return PairingPhase(*joiner_, jid) == "words-verification"; }, kLong));
  ASSERT_TRUE(joiner_->Confirm(jid, code).ok());
  ASSERT_TRUE(ApproveUntilConnected(pid, jid))
      << PairingPhase(*provider_, pid) << " " << provider_->State(pid)->Pairing.Error << " / "
      << PairingPhase(*joiner_, jid) << " " << joiner_->State(jid)->Pairing.Error;
  ExpectEcho(jid);
  // The persistent link left the room when it became direct, and the
  // temporary link the words met on was closed once the secret had done its
  // work: nothing is left open at the service while the connection runs.
  EXPECT_TRUE(Eventually([&] { return services_->OpenConnections() == 0; }, kLong))
      << services_->OpenConnections();
  // Closing the temporary link must not touch the connection that grew out of it, so the state and
  // the echo are checked again after the service has no open connections.
  EXPECT_EQ(jconn_->State(jid)->Phase, "active");
  ExpectEcho(jid);
}

// Four wrong codes over real links: the provider gives up and closes the
// temporary link at once, and its last reject still reaches the joiner,
// which reports the exhaustion, not a lost link.
TEST_F(PairTest, FourWrongCodesEndBothSidesExhausted) {
  TcpEcho echo;
  Make();
  auto p = provider_->Start("tunnel", "provide", "network.v1:[\"" + echo.target() + "\"]", "");
  ASSERT_TRUE(p.ok());
  const std::string pid = p->Connection.ID;
  auto j = joiner_->Start("tunnel", "join", "network.v1:auto", p->Pairing.Words);
  ASSERT_TRUE(j.ok()) << j.error().text();
  const std::string jid = j->Connection.ID;
  ASSERT_TRUE(Eventually([&] { return PairingPhase(*provider_, pid) == "words-approval"; }, kLong));
  ASSERT_EQ(provider_->Confirm(pid, "").text(), "");
  std::string code;
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = provider_->State(pid);
        code = s->Pairing.Code;
        return s->Pairing.Phase == "words-verification" && code.size() == 4;
      },
      kLong));
  // Picks a code that is certain to differ: "0000", unless that is the real one, in which case
  // "1111" is sent.
  const std::string wrong = code == "0000" ? "1111" : "0000";
  // Each round waits until the joiner shows the expected remaining count, 4, 3, 2 and then 1,
  // before it sends the next code. Without the wait a code could be sent before the previous
  // reject had been handled.
  for (int left = 4; left > 0; --left) {
    SCOPED_TRACE(left);
    ASSERT_TRUE(Eventually(
        [&] {
          auto s = joiner_->State(jid);
          return s.ok() && s->Pairing.Phase == "words-verification" &&
                 s->Pairing.AttemptsRemaining == left;
        },
        kLong))
        << PairingPhase(*joiner_, jid);
    // Confirm succeeding means only that the code was accepted for sending. That it is wrong shows
    // later, in the lower count or the final error.
    ASSERT_TRUE(joiner_->Confirm(jid, wrong).ok());
  }
  std::string error;
  ASSERT_TRUE(Eventually(
      [&] {
        error = joiner_->State(jid)->Pairing.Error;
        return !error.empty();
      },
      kLong));
  EXPECT_EQ(error, "PAIRING_ATTEMPTS_EXHAUSTED");
  EXPECT_EQ(PairingPhase(*joiner_, jid), "words-exhausted");
  EXPECT_EQ(PairingPhase(*provider_, pid), "words-exhausted");
}

TEST_F(PairTest, ConfirmAfterTheLinkWonAndAnUnclaimedExpiry) {
  TcpEcho echo;
  Options short_life;
  // Long enough for a words joiner to reach approval and a link joiner to connect after it, yet
  // bounded, so the provider's offer has a definite end.
  short_life.Expiry = std::chrono::milliseconds(20000);
  Make(short_life);
  auto p = provider_->Start("tunnel", "provide", "network.v1:[\"" + echo.target() + "\"]", "");
  ASSERT_TRUE(p.ok());
  const std::string pid = p->Connection.ID;
  // A words joiner reaches the provider's approval, but a link joiner claims
  // the pairing first.
  auto words_conn = desktopconnection::Manager::New(nullptr);
  auto words = Manager::New(nullptr, words_conn.get(), config_);
  auto w = words->Start("tunnel", "join", "network.v1:auto", p->Pairing.Words);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(Eventually([&] { return PairingPhase(*provider_, pid) == "words-approval"; }, kLong));
  auto j = joiner_->Start("tunnel", "join", "network.v1:auto", p->Pairing.Link);
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(ApproveUntilConnected(pid, j->Connection.ID));
  // The words task is cancelled as the link claims the pairing: an approval
  // finds the link path's claim, or no session at all once the task ended.
  const std::string refused = provider_->Confirm(pid, "").text();
  EXPECT_TRUE(refused == "PAIRING_PATH_CLAIMED" || refused == "PAIRING_NOT_READY") << refused;
  // The words joiner's exchange ended with the provider's words path.
  ASSERT_TRUE(
      Eventually([&] { return words->State(w->Connection.ID)->Pairing.Phase == "failed"; }, kLong));
  // This manager uses words_conn, which is local to the test, so it is shut down while that is
  // still alive.
  words->Close();
  words.reset();

  // No one joins this one: it ends at its expiry, with nothing to retry.
  Options quick;
  // Short enough to wait for. The pairing is a "tunnel", a session mode, so it is the expiry
  // watcher that ends it and not a deadline on its context.
  quick.Expiry = std::chrono::milliseconds(1500);
  auto lone = Manager::New(nullptr, pconn_.get(), config_, quick);
  auto l = lone->Start("tunnel", "provide", "network.v1:[\"" + echo.target() + "\"]", "");
  ASSERT_TRUE(l.ok());
  // The expired offer has left the view by the first sight of the failure.
  std::optional<Snapshot> failed;
  // Keeps the very snapshot in which the failure was first seen. A later State call could hide a
  // moment in which the failure was visible together with the link.
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = lone->State(l->Connection.ID);
        if (s.ok() && s->Pairing.Phase == "failed") failed = std::move(*s);
        return failed.has_value();
      },
      kLong));
  EXPECT_TRUE(failed->Pairing.Link.empty());
  EXPECT_TRUE(failed->Pairing.Words.empty());
  EXPECT_FALSE(failed->Pairing.QR.has_value());
  auto ls = lone->State(l->Connection.ID);
  EXPECT_EQ(ls->Pairing.Error, "PAIRING_INVITATION_EXPIRED");
  EXPECT_FALSE(ls->Pairing.CanRetry);
  EXPECT_EQ(ls->Pairing.RemainingSeconds, 0);
  EXPECT_TRUE(ls->Pairing.Link.empty());
  EXPECT_EQ(ls->Connection.Phase, "closed");
  std::optional<Snapshot> final_snapshot;
  // The final snapshot may appear slightly after the failed phase, so it is polled for. It must
  // tell the same error and hold no words.
  ASSERT_TRUE(Eventually([&] {
    final_snapshot = lone->FinalSnapshot(l->Connection.ID);
    return final_snapshot.has_value();
  }));
  EXPECT_EQ(final_snapshot->Pairing.Error, "PAIRING_INVITATION_EXPIRED");
  EXPECT_TRUE(final_snapshot->Pairing.Words.empty());
}

TEST_F(PairTest, WordsForAnotherFeature) {
  TcpEcho echo;
  Make();
  auto p = provider_->Start("ssh", "provide", "network.v1:[\"" + echo.target() + "\"]", "");
  ASSERT_TRUE(p.ok());
  const std::string pid = p->Connection.ID;
  // Words carry no route, unlike a link, so the mismatch can't be seen in the input. Start
  // succeeds, and the joiner learns of it only after the provider has approved.
  auto j = joiner_->Start("tunnel", "join", "network.v1:auto", p->Pairing.Words);
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(Eventually([&] { return PairingPhase(*provider_, pid) == "words-approval"; }, kLong));
  ASSERT_TRUE(provider_->Confirm(pid, "").ok());
  ASSERT_TRUE(
      Eventually([&] { return PairingPhase(*joiner_, j->Connection.ID) == "failed"; }, kLong));
  EXPECT_EQ(joiner_->State(j->Connection.ID)->Pairing.Error, "PAIRING_FEATURE_MISMATCH");
}

// A provider of this test's own: a link, a payload channel, then `body`.
class TestProvider {
 public:
  TestProvider(const nativepairing::Config& config, std::string route,
               std::function<void(payload::Channel&)> body)
      : secret_(32) {
    base::crypto::RandomFill(secret_.mutable_view()).IgnoreError();
    link_text_ = *signaling::EncodeInvitationSecret(secret_.view());
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    // The secret, link text and context are set before the thread starts because it uses the
    // object through this. The configuration is copied in, so the caller's may change afterwards.
    // The route is set later, which is fine as the thread does not read it.
    thread_ = std::thread([this, config, body = std::move(body)] {
      auto link = nativepairing::ConnectSession(ctx_, config, secret_.view(), true);
      if (!link.ok()) {
        result_ = link.error();
        return;
      }
      auto channel = payload::Open(*ctx_, (*link)->Peer(), secret_.view(), "initiator");
      if (!channel.ok()) {
        result_ = channel.error();
        (*link)->Close().IgnoreError();
        return;
      }
      body(**channel);
      (*channel)->Close().IgnoreError();
      (*link)->Close().IgnoreError();
    });
    route_ = std::move(route);
  }
  ~TestProvider() {
    // Cancelling first ends a connect or open that is still waiting; otherwise the join could last
    // as long as they do. A thread already joined by the test is skipped.
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  std::string Link(const std::string& origin, const std::string& query = "") const {
    return origin + route_ + query + "#pair.v1." + link_text_;
  }
  void Join() { thread_.join(); }
  base::ContextPtr ctx() const { return ctx_; }

  base::Error result_;

 private:
  base::SecretBytes secret_;
  std::string link_text_;
  std::string route_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(PairTest, SSHTerminalAgainstAShellProvider) {
  Make();
  // Declared before the provider, as is the error below, because the body uses both by reference.
  // Locals are destroyed in reverse, so the provider's thread is joined while they still exist.
  sshterminal::testing::PtyBackend backend;
  base::Error run;
  TestProvider provider(config_, "/ssh", [&](payload::Channel& channel) {
    // The provider speaks first: it sends the terminal profile and expects the acknowledgement
    // before the session starts. The joiner answers from sshProfile, which leads it to the
    // terminal runner.
    if (channel.Send(*base::Background(), base::AsBytes(ProfileTerminal))) return;
    auto ack = channel.Incoming().Pop(*base::Background());
    if (!ack.ok() || base::AsText(ack->view()) != ProfileAck) return;
    terminalsession::Config c;
    c.Provider = true;
    c.Backend = &backend;
    c.Approve = [](const base::ContextPtr&, const terminalsession::Consent&) {
      return base::Error();
    };
    c.Ready = [] {};
    run = terminalsession::Run(base::Background(), &channel, c);
  });
  auto j = joiner_->Start("ssh", "join", "network.v1:auto", provider.Link(services_->Origin()));
  ASSERT_TRUE(j.ok()) << j.error().text();
  const std::string jid = j->Connection.ID;
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = jconn_->State(jid);
        if (s.ok() && s->Phase == "approval") jconn_->Input(jid, "approve", "").IgnoreError();
        return PairingPhase(*joiner_, jid) == "connected" && s.ok() && s->Phase == "active";
      },
      kLong))
      << PairingPhase(*joiner_, jid) << " " << joiner_->State(jid)->Pairing.Error;
  EXPECT_TRUE(jconn_->State(jid)->Terminal.has_value()) << "the profile made it a terminal";
  // The shell has to work out the sum, so "kes5try" can appear only in its output. A terminal that
  // merely echoes the typed line shows "kes$((2+3))try", which does not match. The "exit" then
  // ends the session from the provider's side.
  ASSERT_TRUE(jconn_
                  ->Input(jid, "terminal-data",
                          base::Base64StdEncode(base::AsBytes("echo kes$((2+3))try\nexit\n")))
                  .ok());
  std::string all;
  uint64_t cursor = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        auto out = jconn_->ReadTerminal(jid, cursor);
        if (!out.ok()) return false;
        // Output may arrive in pieces, with the marker split between two reads, so all of it is
        // gathered and searched again. The cursor makes each read continue where the last ended.
        all.append(out->Data.begin(), out->Data.end());
        cursor = out->Next;
        return all.find("kes5try") != std::string::npos;
      },
      kLong));
  provider.Join();
  // The stream ended after the terminal was ready, so TerminalEndError turns it into a normal end
  // and the phase is "closed", not "failed".
  ASSERT_TRUE(Eventually([&] { return PairingPhase(*joiner_, jid) == "closed"; }, kLong))
      << PairingPhase(*joiner_, jid) << " " << joiner_->State(jid)->Pairing.Error;
  EXPECT_EQ(backend.Starts(), 1);
}

TEST_F(PairTest, RememberedLinkIsDeclined) {
  TcpEcho echo;
  Make();
  // Starts with an error of its own, so that a body which never ran can't be mistaken for a
  // declined enrollment.
  base::Result<savedconnection::Grant> enrolled = base::Error::New("NOT_RUN");
  TestProvider provider(config_, "/tunnel", [&](payload::Channel& channel) {
    auto key =
        savedconnection::test_keys::IdentityKey(savedconnection::test_keys::kProviderSeedHex);
    enrolled = savedconnection::Enroll(*base::Background(), &channel, key.view(), "tunnel",
                                       "provide", "network.v1:[]", 0);
  });
  // The "remember=1" in the query sets the joiner's temporarySavedLink, and its runCourier then
  // declines before the tunnel starts. The provider's side is blocked in Enroll until that answer
  // comes.
  auto j = joiner_->Start("tunnel", "join", "network.v1:auto",
                          provider.Link(services_->Origin(), "?remember=1"));
  ASSERT_TRUE(j.ok()) << j.error().text();
  provider.Join();
  ASSERT_FALSE(enrolled.ok());
  EXPECT_EQ(enrolled.error().text(), "SAVED_CONNECTION_DECLINED");
  // The provider then went away; the joiner's connection ends with it.
  ASSERT_TRUE(Eventually(
      [&] {
        // Either phase is accepted, because the provider leaves without running a tunnel and the
        // moment of its departure decides how the joiner's run ends.
        const std::string phase = PairingPhase(*joiner_, j->Connection.ID);
        return phase == "failed" || phase == "closed";
      },
      kLong));
}

// A capture source with a constant picture, so the test needs no real display. Every frame has the
// size asked for and four bytes for each pixel: 32 by 24 gives 3072 bytes, all 128.
class StillSource final : public desktopcapture::CaptureSource {
 public:
  base::Result<desktopcapture::Bounds> ResolveBounds(std::string_view) override {
    return desktopcapture::Bounds{0, 0, 32, 24};
  }
  base::Result<desktopcapture::Frame> Read(std::string_view, int64_t w, int64_t h) override {
    desktopcapture::Frame f;
    f.Width = w;
    f.Height = h;
    f.JPEG.assign(static_cast<size_t>(4 * w * h), 128);
    return f;
  }
};

TEST_F(PairTest, ScreenByLink) {
  // The source is global to the process, so it is set before any manager can capture and removed
  // again at the end of the test, after both sides have been stopped.
  desktopcapture::SetCaptureSourceForTesting(std::make_shared<StillSource>());
  Make();
  const std::string req =
      R"(screen.v2:{"source":"primary","options":{"compression":"terminal-lossless","fps":20}})";
  auto p = provider_->Start("screen", "provide", req, "");
  ASSERT_TRUE(p.ok()) << p.error().text();
  auto j = joiner_->Start("screen", "join", req, p->Pairing.Link);
  ASSERT_TRUE(j.ok()) << j.error().text();
  // A screen pairing turns "connected" only when RunScreen calls ready, so this covers more than
  // the opening of the channel.
  ASSERT_TRUE(ApproveUntilConnected(p->Connection.ID, j->Connection.ID))
      << PairingPhase(*provider_, p->Connection.ID) << " / "
      << PairingPhase(*joiner_, j->Connection.ID) << " "
      << joiner_->State(j->Connection.ID)->Pairing.Error;
  ASSERT_TRUE(joiner_->Stop(j->Connection.ID).ok());
  ASSERT_TRUE(provider_->Stop(p->Connection.ID).ok());
  desktopcapture::SetCaptureSourceForTesting(nullptr);
}

}  // namespace
}  // namespace kestry::desktoppairing
