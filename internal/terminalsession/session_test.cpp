// Whole sessions between two in-process ends over an in-memory message pipe:
// the joining end's SSH client reaches the providing end's SSH server (with
// a test shell back end) through the relay. Some tests drive one end by
// hand to send what a faulty peer would.
#include <gtest/gtest.h>

#include <thread>

#include "internal/sshterminal/test_util.h"
#include "internal/sshterminal/testing.h"
#include "internal/terminalsession/terminalsession.h"
#include "internal/testsupport/message_pipe.h"

namespace kestry::terminalsession {
namespace {

using sshterminal::testing::PtyBackend;
using sshterminal::testing::ScriptedView;
using sshterminal::testing::WatchedOutput;
using testsupport::MessagePipe;

// An upper limit for waits that normally end much sooner, so that a stuck session fails its test.
constexpr auto kLong = std::chrono::seconds(20);

std::function<base::Error(const base::ContextPtr&, const Consent&)> Approves() {
  return [](const base::ContextPtr&, const Consent&) { return base::Error(); };
}
// ErrConsent is the error that the session counts as a refusal and answers with the denial notice.
std::function<base::Error(const base::ContextPtr&, const Consent&)> Refuses() {
  return [](const base::ContextPtr&, const Consent&) { return sshterminal::ErrConsent; };
}
// Never answers; gives up with its context.
std::function<base::Error(const base::ContextPtr&, const Consent&)> Silent() {
  return [](const base::ContextPtr& ctx, const Consent&) {
    ctx->Done().Wait();
    return ctx->Err();
  };
}
// Approves once `gate` is set.
std::function<base::Error(const base::ContextPtr&, const Consent&)> ApprovesAfter(
    base::Event* gate) {
  // gate is held by pointer and must outlive the session. The wait also ends with the context, so
  // an event that is never set cannot hold up the approver's join.
  return [gate](const base::ContextPtr& ctx, const Consent&) {
    if (!gate->Wait(*ctx)) return ctx->Err();
    return base::Error();
  };
}

// Filled from the sessions' own threads under mu. The tests read it without the lock, which is
// sound only after those threads have been joined.
struct Observed {
  std::mutex mu;
  std::vector<Consent> updates;
  int ready = 0;
  std::vector<Consent> asked;
};

// Provides one backend and, from SetUp, a fresh pair of pipes, a view and an output. The
// configurations hold plain pointers to these, so they must be built after SetUp has run. Tests
// that run several sessions call SetUp again for each one.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = testsupport::NewMessagePipePair();
    provider_pipe_ = pair.first;
    joiner_pipe_ = pair.second;
    view_ = std::make_unique<ScriptedView>();
    out_ = std::make_unique<WatchedOutput>();
  }

  Config ProviderConfig(Observed* seen) {
    Config c;
    c.Provider = true;
    c.Backend = &backend_;
    c.Note = "note from provider";
    c.Approve = Approves();
    // Hook wraps the Approve that is set at this moment. A test that replaces Approve later has to
    // call Hook again if it wants the questions recorded.
    Hook(c, seen);
    return c;
  }
  Config JoinerConfig(Observed* seen) {
    Config c;
    c.Input = view_.get();
    c.Output = out_.get();
    c.Approve = Approves();
    Hook(c, seen);
    return c;
  }
  // Adds recording to a configuration. The current Approve is copied and called from inside the
  // new one, so hooking the same Approve twice would record each question twice.
  static void Hook(Config& c, Observed* seen) {
    c.Updated = [seen](const Consent& consent) {
      std::lock_guard<std::mutex> lock(seen->mu);
      seen->updates.push_back(consent);
    };
    c.Ready = [seen] {
      std::lock_guard<std::mutex> lock(seen->mu);
      ++seen->ready;
    };
    auto approve = c.Approve;
    c.Approve = [seen, approve](const base::ContextPtr& ctx, const Consent& consent) {
      {
        // The lock covers only the recording. approve may block until its context ends, and
        // holding mu that long would stall the other callbacks.
        std::lock_guard<std::mutex> lock(seen->mu);
        seen->asked.push_back(consent);
      }
      return approve(ctx, consent);
    };
  }

  // Runs both ends to their ends.
  void RunBoth(const base::ContextPtr& pctx, const Config& p, const base::ContextPtr& jctx,
               const Config& j, const std::function<void()>& during = {}) {
    std::thread provider(
        [&] { provider_result_ = terminalsession::Run(pctx, provider_pipe_.get(), p); });
    std::thread joiner([&] { joiner_result_ = terminalsession::Run(jctx, joiner_pipe_.get(), j); });
    if (during) during();
    joiner.join();
    provider.join();
  }

  PtyBackend backend_;
  std::unique_ptr<ScriptedView> view_;
  std::unique_ptr<WatchedOutput> out_;
  std::shared_ptr<MessagePipe> provider_pipe_, joiner_pipe_;
  base::Error provider_result_, joiner_result_;
};

TEST_F(SessionTest, ShellThroughTheRelayWithExitStatus) {
  Observed ps, js;
  Config p = ProviderConfig(&ps);
  Config j = JoinerConfig(&js);
  RunBoth(base::Background(), p, base::Background(), j, [&] {
    // The shell turns $((20+1)) into 21, so the text waited for cannot come from the terminal's
    // echo of the typed line, only from the command having run.
    view_->Type("echo through-$((20+1))\n");
    EXPECT_TRUE(out_->WaitFor("through-21", kLong)) << out_->Text();
    view_->Type("exit 3\n");
  });
  // The shell's status travels through the relay and comes back as the joining end's result.
  EXPECT_EQ(sshterminal::ExitStatusOf(joiner_result_), 3u) << joiner_result_.text();
  // The providing end's relay ends with the joining end's close record.
  EXPECT_TRUE(base::Is(provider_result_, sshterminal::ErrEndOfStream)) << provider_result_.text();

  ASSERT_EQ(ps.asked.size(), 1u);
  ASSERT_EQ(js.asked.size(), 1u);
  EXPECT_EQ(ps.ready, 1);
  EXPECT_EQ(js.ready, 1);
  // The provider reports the terms, then again with its server's address.
  ASSERT_EQ(ps.updates.size(), 2u);
  ASSERT_EQ(js.updates.size(), 1u);
  EXPECT_TRUE(ps.updates[0].LocalAddress.empty());
  EXPECT_EQ(ps.updates[1].LocalAddress.rfind("127.0.0.1:", 0), 0u);
  const Consent& pc = ps.asked[0];
  const Consent& jc = js.asked[0];
  EXPECT_TRUE(pc.Provider);
  EXPECT_FALSE(jc.Provider);
  // The question is put before there is a lease, so the remaining time is still unset.
  EXPECT_EQ(pc.RemainingSeconds, 0);
  EXPECT_EQ(pc.Shell, "sh");
  EXPECT_EQ(pc.Account, "tester");
  EXPECT_EQ(pc.Description, "test shell on a pseudo-terminal");
  EXPECT_EQ(jc.Shell, "sh");
  // The account is not part of the hello, so the joining end has nothing to show for it. The shell
  // and the note do travel.
  EXPECT_EQ(jc.Account, "");
  EXPECT_EQ(jc.Note, "note from provider");
  // Neither configuration sets minutes: the provider turns 0 into 60 and announces it.
  EXPECT_EQ(jc.Minutes, 60);
  EXPECT_EQ(pc.Fingerprint.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(jc.Fingerprint.size(), pc.Fingerprint.size());
  // Each end shows the key of the other, and each session key is generated anew, so the two
  // fingerprints differ.
  EXPECT_NE(jc.Fingerprint, pc.Fingerprint);
  const Consent& final_j = js.updates[0];
  // The lease is 3600 seconds, and the little time gone since the run context was made drops the
  // whole seconds to 3599.
  EXPECT_EQ(final_j.RemainingSeconds, 3599);
  ASSERT_TRUE(final_j.ExpiresAt.has_value());
}

// The result must not depend on which side approves first, since the consent loop counts the two
// approvals separately.
TEST_F(SessionTest, ApprovalOrdersAllSucceed) {
  for (bool provider_first : {true, false}) {
    SCOPED_TRACE(provider_first ? "provider first" : "joiner first");
    // A finished session leaves its messages in the pipes, so the second round needs a new pair.
    SetUp();
    base::Event first, second;
    Observed ps, js;
    Config p = ProviderConfig(&ps);
    Config j = JoinerConfig(&js);
    p.Approve = ApprovesAfter(provider_first ? &first : &second);
    j.Approve = ApprovesAfter(provider_first ? &second : &first);
    // Approve was replaced after ProviderConfig had hooked it, so the recording has to be put
    // around the new one.
    Hook(p, &ps);
    Hook(j, &js);
    RunBoth(base::Background(), p, base::Background(), j, [&] {
      first.Set();
      second.Set();
      view_->Type("exit 0\n");
    });
    EXPECT_TRUE(joiner_result_.ok()) << joiner_result_.text();
    EXPECT_TRUE(base::Is(provider_result_, sshterminal::ErrEndOfStream));
  }
}

TEST_F(SessionTest, JoinerRefusesAfterProviderApproved) {
  Observed ps, js;
  Config p = ProviderConfig(&ps);
  Config j = JoinerConfig(&js);
  base::Event provider_approved;
  p.Approve = [&](const base::ContextPtr&, const Consent&) {
    provider_approved.Set();
    return base::Error();
  };
  // Refuse only once the provider has approved.
  j.Approve = [&](const base::ContextPtr& ctx, const Consent&) {
    // The event is set inside the provider's Approve, before its session has sent the approval.
    // The denial may therefore cross that message on the way.
    provider_approved.Wait(*ctx);
    return sshterminal::ErrConsent;
  };
  RunBoth(base::Background(), p, base::Background(), j);
  EXPECT_TRUE(base::Is(joiner_result_, sshterminal::ErrConsent)) << joiner_result_.text();
  EXPECT_TRUE(base::Is(provider_result_, sshterminal::ErrConsent)) << provider_result_.text();
  auto sent_j = joiner_pipe_->Sent();
  auto sent_p = provider_pipe_->Sent();
  EXPECT_EQ(sent_j.back(), std::string(kDenied));
  // Searched for anywhere, because the provider's reader thread sends the acknowledgement while
  // its main loop may still be sending the approval, and either can come last.
  EXPECT_NE(std::find(sent_p.begin(), sent_p.end(), std::string(kDeniedAck)), sent_p.end());
  // Without a lease no server is started, so no shell may have been launched.
  EXPECT_EQ(backend_.Starts(), 0);
}

TEST_F(SessionTest, ProviderRefuses) {
  Observed ps, js;
  Config p = ProviderConfig(&ps);
  p.Approve = Refuses();
  Config j = JoinerConfig(&js);
  // The joiner never answers by itself, so this also shows that the peer's denial ends a pending
  // question. The denial is reported before the question is canceled, which is why the result is
  // ErrConsent and not the context's error.
  j.Approve = Silent();
  Hook(j, &js);
  RunBoth(base::Background(), p, base::Background(), j);
  EXPECT_TRUE(base::Is(provider_result_, sshterminal::ErrConsent)) << provider_result_.text();
  EXPECT_TRUE(base::Is(joiner_result_, sshterminal::ErrConsent)) << joiner_result_.text();
}

TEST_F(SessionTest, NobodyAnswersBeforeTheWindowEnds) {
  Observed ps, js;
  Config p = ProviderConfig(&ps);
  Config j = JoinerConfig(&js);
  p.Approve = Silent();
  j.Approve = Silent();
  Hook(p, &ps);
  Hook(j, &js);
  // The window spans the hello exchange too, so it leaves room for a busy
  // machine before the provider's end comes first.
  p.timings.HandshakeWindow = std::chrono::milliseconds(1200);
  j.timings.HandshakeWindow = std::chrono::milliseconds(2400);
  RunBoth(base::Background(), p, base::Background(), j);
  EXPECT_EQ(provider_result_.text(), kApprovalTimeout);
  // The joiner's own window is still open at this point; it gets the same text by translating the
  // provider's notice.
  EXPECT_EQ(joiner_result_.text(), kApprovalTimeout);
  auto sent_p = provider_pipe_->Sent();
  auto sent_j = joiner_pipe_->Sent();
  EXPECT_EQ(sent_p.back(), std::string(kTimeout));
  // The acknowledgement is the same for every kind of notice, so a timeout is answered with it
  // too.
  EXPECT_EQ(sent_j.back(), std::string(kDeniedAck));
}

TEST_F(SessionTest, CallerCancelsDuringConsent) {
  Observed ps, js;
  Config p = ProviderConfig(&ps);
  Config j = JoinerConfig(&js);
  base::Event asked;
  j.Approve = [&](const base::ContextPtr& ctx, const Consent&) {
    // Lets the test cancel only once the question is open, so that the cancellation falls in the
    // consent step and not in the hello exchange.
    asked.Set();
    ctx->Done().Wait();
    return ctx->Err();
  };
  auto [jctx, cancel] = base::WithCancel(base::Background());
  RunBoth(base::Background(), p, jctx, j, [&, c = cancel] {
    asked.Wait();
    c();
  });
  EXPECT_TRUE(base::Is(joiner_result_, base::ErrCanceled)) << joiner_result_.text();
  // The deadline had not passed, so the joiner announces a cancellation and the provider reports
  // that instead of a timeout.
  EXPECT_TRUE(base::Is(provider_result_, ErrPeerCanceled)) << provider_result_.text();
  EXPECT_EQ(joiner_pipe_->Sent().back(), std::string(kCanceled));
}

TEST_F(SessionTest, LeaseRunsOutOnBothEnds) {
  Observed ps, js;
  Config p = ProviderConfig(&ps);
  Config j = JoinerConfig(&js);
  // 5.6 s left when the lease is worked out: a lease of 5 seconds, room for
  // the set-up and the echo on a loaded machine under ThreadSanitizer.
  auto [pctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(5600));
  RunBoth(pctx, p, base::Background(), j, [&] {
    view_->Type("echo up\n");
    EXPECT_TRUE(out_->WaitFor("up", kLong));
  });
  // Both sessions are over by now, so this only releases the context and cannot be what ended
  // them.
  cancel();
  EXPECT_TRUE(base::Is(provider_result_, ErrExpired)) << provider_result_.text();
  // The joiner's context has no deadline of its own; the limit reaches it through the lease. It
  // may see its own timer run out or receive the provider's expired record first, and both give
  // ErrExpired.
  EXPECT_TRUE(base::Is(joiner_result_, ErrExpired)) << joiner_result_.text();
  ASSERT_EQ(js.updates.size(), 1u);
  EXPECT_LE(js.updates[0].RemainingSeconds, 5);
}

TEST_F(SessionTest, NoTimeLeftForALease) {
  Observed ps, js;
  Config p = ProviderConfig(&ps);
  Config j = JoinerConfig(&js);
  // Less than one second is left, and whole seconds are counted, so the provider works out a lease
  // of 0 and gives up.
  auto [pctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(900));
  std::thread joiner(
      [&] { joiner_result_ = terminalsession::Run(base::Background(), joiner_pipe_.get(), j); });
  provider_result_ = terminalsession::Run(pctx, provider_pipe_.get(), p);
  // The provider leaves without a notice while the joiner waits for the lease. Closing the pipe
  // ends that wait at once, long before the joiner's window would.
  provider_pipe_->Close().IgnoreError();
  joiner.join();
  cancel();
  EXPECT_TRUE(base::Is(provider_result_, ErrExpired)) << provider_result_.text();
  // hello and approval only: no lease was sent.
  EXPECT_EQ(provider_pipe_->Sent().size(), 2u);
  // The closed pipe is translated to the end-of-stream error by the session's Receive.
  EXPECT_TRUE(base::Is(joiner_result_, sshterminal::ErrEndOfStream)) << joiner_result_.text();
}

TEST_F(SessionTest, ArgumentChecks) {
  Observed seen;
  // Each row breaks one thing in an otherwise valid joiner configuration. All of these are refused
  // before the hello is sent, so the rows can share a pipe.
  struct Case {
    const char* name;
    std::function<void(Config&)> adjust;
  } cases[] = {
      {"minutes 45", [](Config& c) { c.Minutes = 45; }},
      {"no approve", [](Config& c) { c.Approve = nullptr; }},
      {"no ready", [](Config& c) { c.Ready = nullptr; }},
      {"provider without backend",
       [](Config& c) {
         c.Provider = true;
         c.Backend = nullptr;
       }},
      {"joiner without output", [](Config& c) { c.Output = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = JoinerConfig(&seen);
    c.adjust(cfg);
    EXPECT_TRUE(
        base::Is(terminalsession::Run(base::Background(), joiner_pipe_.get(), cfg), ErrProtocol));
  }
  EXPECT_TRUE(base::Is(terminalsession::Run(base::Background(), nullptr, JoinerConfig(&seen)),
                       ErrProtocol));
  EXPECT_TRUE(base::Is(terminalsession::Run(nullptr, joiner_pipe_.get(), JoinerConfig(&seen)),
                       ErrProtocol));
}

// Plays the joining end by hand against a real providing end, up to the
// relay.
class FakeJoinerTest : public SessionTest {
 protected:
  // Starts the provider and takes it through hello, consent and lease, so that whatever the test
  // sends next is read by the relay. p is copied into the thread, which outlives this call.
  void StartProvider(Config p) {
    provider_ = std::thread([this, p] {
      provider_result_ = terminalsession::Run(base::Background(), provider_pipe_.get(), p);
    });
    auto key = sshterminal::GenerateKey();
    ASSERT_TRUE(key.ok());
    Hello h;
    // The provider refuses a hello that claims its own role.
    h.Provider = false;
    h.Key = key->Public().Wire();
    h.Minutes = 60;
    ASSERT_FALSE(joiner_pipe_->Send(*base::Background(), base::AsBytes(WriteHello(h))));
    // Sent without waiting for the provider's question. The message stays queued until the consent
    // step reads it, and the provider's own approval is still required.
    ASSERT_FALSE(joiner_pipe_->Send(*base::Background(), base::AsBytes(kApproved)));
    std::string lease;
    for (int i = 0; i < 2; ++i) {  // the provider's hello and approval
      auto m = Next();
      ASSERT_TRUE(m.ok());
    }
    auto m = Next();
    ASSERT_TRUE(m.ok());
    // The configuration leaves minutes at the default, so the lease is checked against 60.
    auto parsed = ReadLease(m->view(), 60);
    ASSERT_TRUE(parsed.ok()) << base::AsText(m->view());
    ASSERT_FALSE(joiner_pipe_->Send(*base::Background(), base::AsBytes(kLeaseAck)));
  }
  // The time limit turns a provider that sends nothing into a failed assertion instead of a test
  // that hangs.
  base::Result<base::SecretBytes> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLong);
    auto m = joiner_pipe_->Incoming().Pop(*ctx);
    cancel();
    return m;
  }
  // Every started provider has to be joined before provider_result_ is read, before the next
  // StartProvider and before the fixture goes away: destroying or assigning over a running
  // std::thread terminates the program.
  void Finish() { provider_.join(); }

  std::thread provider_;
};

TEST_F(FakeJoinerTest, MalformedRelayRecordsEndTheRelay) {
  // Each record misses one of the relay's rules: data needs at least one byte after its kind, a
  // keepalive must be exactly one byte, and an acknowledgement is expected only after a goodbye.
  struct Case {
    const char* name;
    base::Bytes record;
  } cases[] = {
      {"one-byte data", {kRecordData}},
      {"acknowledgement while running", {kRecordAck}},
      {"unknown kind", {9}},
      {"long keepalive", {kRecordKeepalive, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Observed seen;
    StartProvider(ProviderConfig(&seen));
    ASSERT_FALSE(joiner_pipe_->Send(*base::Background(), c.record));
    // Nobody answers the provider's close record here, so it waits out its Courtesy limit before
    // it returns.
    Finish();
    EXPECT_TRUE(base::Is(provider_result_, ErrProtocol)) << provider_result_.text();
    // The provider says goodbye with a close record.
    EXPECT_EQ(provider_pipe_->Sent().back(), std::string(1, char(kRecordClose)));
  }
}

TEST_F(FakeJoinerTest, LargestDataRecordIsAccepted) {
  // Replaces the pair from SetUp with one created with larger options. This has to happen before
  // StartProvider, because the provider's thread uses the pipe from its start.
  auto pair = testsupport::NewMessagePipePair(testsupport::MessagePipeOptions{128, 70000});
  provider_pipe_ = pair.first;
  joiner_pipe_ = pair.second;
  Observed seen;
  StartProvider(ProviderConfig(&seen));
  // The size includes the kind byte: 1 + 65535 bytes of data is exactly the upper limit in the
  // relay's check.
  base::Bytes record(65536, 'z');
  record[0] = kRecordData;
  ASSERT_FALSE(joiner_pipe_->Send(*base::Background(), record));
  // The SSH server refuses the bytes and drops the connection: the relay
  // ends with its end of stream, not with a protocol error.
  Finish();
  EXPECT_FALSE(base::Is(provider_result_, ErrProtocol)) << provider_result_.text();
  EXPECT_TRUE(base::Is(provider_result_, sshterminal::ErrEndOfStream)) << provider_result_.text();
}

TEST_F(FakeJoinerTest, SilentPeerTimesOut) {
  Observed seen;
  Config p = ProviderConfig(&seen);
  p.timings.KeepaliveInterval = std::chrono::milliseconds(40);
  // The fake joiner is silent after its lease acknowledgement. Checks come every 40 ms, so the
  // fourth, at about 160 ms, is the first to find more than 150 ms of silence.
  p.timings.PeerDeadAfter = std::chrono::milliseconds(150);
  StartProvider(p);
  Finish();
  EXPECT_EQ(provider_result_.text(), kPeerTimeout);
}

TEST_F(FakeJoinerTest, PeerCloseIsAcknowledged) {
  Observed seen;
  StartProvider(ProviderConfig(&seen));
  ASSERT_FALSE(joiner_pipe_->Send(*base::Background(), base::Bytes{kRecordClose}));
  Finish();
  EXPECT_TRUE(base::Is(provider_result_, sshterminal::ErrEndOfStream));
  auto sent = provider_pipe_->Sent();
  // The server's first bytes may be relayed as data records around the acknowledgement, so its
  // place among the sent messages is not fixed.
  EXPECT_NE(std::find(sent.begin(), sent.end(), std::string(1, char(kRecordAck))), sent.end());
  // The peer closed first: no close record of our own follows.
  EXPECT_EQ(std::find(sent.begin(), sent.end(), std::string(1, char(kRecordClose))), sent.end());
}

}  // namespace
}  // namespace kestry::terminalsession
