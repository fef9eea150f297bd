/*
 * Runs sessions over in-memory transport pairs and checks how they pair, recover from lost frames
 * and end. A session works on its own task, so the tests poll State() or wait on Done(), with 20
 * seconds as the bound, instead of expecting a result at once. Pairing attaches both ends and
 * RunToCompletion takes them through approval and code confirmation. Other tests attach one
 * session to end `a` and leave `b` unanswered, which brings out resends, timeouts and close paths
 * without a peer.
 */
#include "internal/shortpairing/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/shortpairing/frames.h"
#include "internal/testsupport/memory_transport.h"

namespace kestry::shortpairing {
namespace {

using std::chrono::milliseconds;
using testsupport::MemoryTransport;

// Already in canonical form, with each word in the list, so word checks do not get in the way of
// what a test is about.
constexpr std::string_view kWords = "abandon ability able";

// The 60 s lifetime is longer than the 20 s the tests wait, so a session does not expire in a test
// that is not about expiry. A 200 ms resend window at a 5 ms tick leaves room for about 40
// resends.
SessionOptions Fast() {
  SessionOptions o;
  o.tick = milliseconds(5);
  o.resend_window = milliseconds(200);
  o.send_limit = milliseconds(100);
  o.lifetime = milliseconds(60000);
  return o;
}

// Callers poll the session's state by contract; so does the test, up to a
// generous bound.
template <typename F>
bool Eventually(F cond) {
  // The steady clock keeps the bound right when the system time is changed. The condition is
  // tested before the clock, so it runs at least once and may still succeed on the last pass.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Polling can miss a phase that passes quickly, so this suits phases that last until the caller's
// next step, such as "approval" before Approve or "verification" before Confirm.
bool PhaseIs(Session& s, std::string_view phase) {
  return Eventually([&] { return s.State().Phase == phase; });
}

// The sessions are declared after the transport ends, so they are destroyed first, while the
// fixture still holds its references to both ends.
struct Pairing {
  std::shared_ptr<MemoryTransport> creator_end, joiner_end;
  std::unique_ptr<Session> creator, joiner;

  explicit Pairing(SessionOptions options = Fast(), PersistenceIntent ci = {},
                   PersistenceIntent ji = {}, testsupport::MemoryTransportOptions t = {}) {
    // std::tie assigns to the existing members; a structured binding would declare new locals and
    // leave the members null.
    std::tie(creator_end, joiner_end) = testsupport::NewMemoryTransportPair(t);
    auto c = Session::AttachWithIntent(base::Background(), true, kWords, creator_end, ci, options);
    auto j = Session::AttachWithIntent(base::Background(), false, kWords, joiner_end, ji, options);
    // EXPECT and not ASSERT, because ASSERT returns from the function and gtest does not allow
    // that in a constructor.
    EXPECT_TRUE(c.ok() && j.ok());
    creator = std::move(*c);
    joiner = std::move(*j);
  }

  // Each wait must come before the call that needs that phase: Approve needs the creator in
  // "approval", and Confirm needs the joiner in "verification". The calls return an error that is
  // true when set, so ASSERT_FALSE means success. A failed ASSERT leaves this method only, and the
  // calling test goes on.
  void RunToCompletion(std::string_view mode = "collaboration") {
    ASSERT_TRUE(PhaseIs(*creator, "approval"));
    ASSERT_FALSE(creator->Approve(Bytes(32, 0x42), mode));
    ASSERT_TRUE(PhaseIs(*joiner, "verification"));
    // The code goes from the creator's state straight to the joiner's Confirm, not over the
    // transport, just as a person would carry it between two devices.
    ASSERT_FALSE(joiner->Confirm(creator->State().VerificationCode));
    ASSERT_TRUE(PhaseIs(*joiner, "completed"));
    ASSERT_TRUE(PhaseIs(*creator, "completed"));
  }
};

TEST(Session, PairsAndDeliversTheSecretWithIntents) {
  // The intents differ, 111 for the creator and 222 for the joiner, so a session that reported its
  // own intent as the remote one would be caught below.
  Pairing p(Fast(), {true, 111}, {true, 222});
  p.RunToCompletion();
  auto taken = p.joiner->TakeSecretWithIntent();
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_EQ(base::HexEncode(taken->Secret.view()), base::HexEncode(Bytes(32, 0x42)));
  EXPECT_EQ(taken->Mode, "collaboration");
  EXPECT_EQ(taken->Intent, (PersistenceIntent{true, 111}));
  EXPECT_EQ(p.creator->RemoteIntent(), (PersistenceIntent{true, 222}));
  EXPECT_FALSE(p.joiner->Err());
  EXPECT_FALSE(p.creator->Err());
  p.creator->Close();
  // The second Close is deliberate: closing a closed session must do nothing.
  p.creator->Close();
  p.joiner->Close();
  EXPECT_TRUE(p.creator->Done().IsSet());
  EXPECT_TRUE(p.joiner->Done().IsSet());
  EXPECT_EQ(p.joiner->State().Phase, "closed");
}

TEST(Session, LostFramesAreRecoveredByResends) {
  Pairing p;
  // Drop the first two frames each way: the hello and the challenge are
  // lost, and later the pake-init, and come through on resend ticks.
  std::atomic<int> joiner_sent{0}, creator_sent{0};
  // The hook returns the frames to pass on: an empty vector drops the frame, {f} lets it through.
  // Counting from 0, the joiner loses frames 0, 1 and 5, while 2 to 4 and those from 6 on pass.
  p.joiner_end->SetSendHook([&](const Bytes& f) {
    int n = joiner_sent++;
    return (n < 2 || n == 5) ? std::vector<Bytes>{} : std::vector<Bytes>{f};
  });
  p.creator_end->SetSendHook([&](const Bytes& f) {
    int n = creator_sent++;
    return n < 2 ? std::vector<Bytes>{} : std::vector<Bytes>{f};
  });
  p.RunToCompletion();
  EXPECT_TRUE(p.joiner->TakeSecret().ok());
}

TEST(Session, HelloIsResentOnlyWithinTheWindow) {
  auto [a, b] = testsupport::NewMemoryTransportPair();
  // Recording starts before Attach so that the very first hello is among the frames compared at
  // the end.
  a->SetRecording(true);
  auto j = Session::Attach(base::Background(), false, kWords, a, Fast());
  ASSERT_TRUE(j.ok());
  // More than 3 frames means the first hello and at least three resends. No session is attached to
  // `b`, so no answer stops them early.
  ASSERT_TRUE(Eventually([&] { return a->SentCount() > 3; }));
  // The window closes 200 ms after the hello; then the count stops.
  std::this_thread::sleep_for(milliseconds(300));
  uint64_t settled = a->SentCount();
  // 60 ms is twelve ticks of 5 ms, enough for a resend to show if the window were still open.
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(a->SentCount(), settled);
  // Each resend must repeat the first hello byte for byte.
  for (const Bytes& f : a->SentFrames()) {
    EXPECT_EQ(std::string(base::AsText(f)), std::string(base::AsText(a->SentFrames()[0])));
  }
  (*j)->Close();
}

TEST(Session, TransportEndBeforeCompletion) {
  Pairing p;
  ASSERT_TRUE(PhaseIs(*p.creator, "approval"));
  ASSERT_FALSE(p.creator->Approve(Bytes(32, 1), "ssh"));
  ASSERT_TRUE(PhaseIs(*p.joiner, "verification"));
  // The joiner has reached "verification" but Confirm was not called, so neither side has
  // completed and both must end with an error.
  p.joiner_end->Close().IgnoreError();
  ASSERT_TRUE(p.joiner->Done().WaitFor(std::chrono::seconds(20)));
  ASSERT_TRUE(p.creator->Done().WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(base::Is(p.joiner->Err(), ErrTransportClosed)) << p.joiner->Err().text();
  // The creator may meet the end in a resend of its challenge instead.
  EXPECT_TRUE(base::Is(p.creator->Err(), ErrTransportClosed) ||
              base::Is(p.creator->Err(), testsupport::ErrMemoryTransportClosed))
      << p.creator->Err().text();
  EXPECT_EQ(p.joiner->State().Phase, "closed");  // closed itself: keys wiped
  // The creator's code must be gone once its session has ended.
  EXPECT_EQ(p.creator->State().VerificationCode, "");
}

TEST(Session, TransportEndAfterCompletionKeepsTheSecret) {
  Pairing p;
  p.RunToCompletion();
  // After completion the loss of the peer is not an error, and the secret stays available until
  // the joiner itself is closed.
  p.creator_end->Close().IgnoreError();
  ASSERT_TRUE(p.joiner->Done().WaitFor(std::chrono::seconds(20)));
  EXPECT_FALSE(p.joiner->Err());
  EXPECT_TRUE(p.joiner->TakeSecret().ok());
  p.joiner->Close();
  EXPECT_EQ(p.joiner->State().Phase, "closed");
}

TEST(Session, StalledSendEndsTheSession) {
  // Nobody reads the other end: its queue of one fills with the hello, and
  // the first resend waits until the per-send limit.
  testsupport::MemoryTransportOptions t;
  t.capacity = 1;
  auto [a, b] = testsupport::NewMemoryTransportPair(t);
  auto j = Session::Attach(base::Background(), false, kWords, a, Fast());
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE((*j)->Done().WaitFor(std::chrono::seconds(20)));
  // The 100 ms send limit gives this code. Had the 60 s lifetime run out instead, the error would
  // be ErrInvitationExpired.
  EXPECT_TRUE(base::Is((*j)->Err(), base::ErrDeadlineExceeded)) << (*j)->Err().text();
  EXPECT_TRUE(a->IsClosed());
  EXPECT_EQ((*j)->State().Phase, "closed");
}

TEST(Session, CancelEndsQuietly) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [a, b] = testsupport::NewMemoryTransportPair();
  auto s = Session::Attach(ctx, true, kWords, a, Fast());
  ASSERT_TRUE(s.ok());
  // Cancelling after Attach counts as an ordinary close, so Err() stays empty. A context cancelled
  // before Attach is refused with ErrCanceled, as AttachErrors shows.
  cancel();
  ASSERT_TRUE((*s)->Done().WaitFor(std::chrono::seconds(20)));
  EXPECT_FALSE((*s)->Err());
  EXPECT_TRUE(a->IsClosed());
  EXPECT_EQ((*s)->State().Phase, "closed");
}

// A caller's Close, the context's cancel hook and the destructor may all
// close one session at the same moment: the task is joined once, and each
// returns only after it has ended.
TEST(Session, CloseOnSeveralThreadsAtOnceJoinsTheTaskOnce) {
  // The overlap of the closers depends on thread timing, so the race is run 20 times with a fresh
  // session.
  for (int round = 0; round < 20; ++round) {
    auto [a, b] = testsupport::NewMemoryTransportPair();
    auto s = Session::Attach(base::Background(), true, kWords, a, Fast());
    ASSERT_TRUE(s.ok());
    std::atomic<bool> go{false};
    std::atomic<int> ended_before_return{0};
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i) {
      // The raw pointer is copied into each closer; it stays valid because `s` lives until all
      // four threads have been joined. The closers spin on `go` so that their Close calls start
      // close together.
      closers.emplace_back([&, session = s->get()] {
        while (!go.load()) std::this_thread::yield();
        session->Close();
        // Read straight after Close returns, so a Close that came back before the task had ended
        // would leave the count below 4.
        if (session->Done().IsSet()) ended_before_return.fetch_add(1);
      });
    }
    go.store(true);
    for (auto& t : closers) t.join();
    EXPECT_EQ(ended_before_return.load(), 4);
    EXPECT_TRUE(a->IsClosed());
  }
}

TEST(Session, LifetimeAndParentDeadlineExpire) {
  // 50 ms ends the wait for an answer; 0 ms ends the joiner's first send.
  for (auto lifetime : {milliseconds(50), milliseconds(0)}) {
    SessionOptions o = Fast();
    o.lifetime = lifetime;
    auto [a, b] = testsupport::NewMemoryTransportPair();
    auto s = Session::Attach(base::Background(), false, kWords, a, o);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Done().WaitFor(std::chrono::seconds(20)));
    // Even when the lifetime runs out during a send, the code is the expiry one and not the
    // ErrDeadlineExceeded of a stalled send.
    EXPECT_TRUE(base::Is((*s)->Err(), ErrInvitationExpired)) << (*s)->Err().text();
  }
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    auto [a, b] = testsupport::NewMemoryTransportPair();
    auto s = Session::Attach(ctx, true, kWords, a, Fast());
    ASSERT_TRUE(s.ok());
    auto deadline = (*s)->State().Deadline;
    // The parent allows 60 s from before Attach and the clock is read after it, so one extra
    // second is ample slack.
    EXPECT_LE(deadline, std::chrono::system_clock::now() + std::chrono::seconds(61));
    (*s)->Close();
    cancel();
  }
}

TEST(Session, MalformedFrameEndsTheSessionWithTheParserCode) {
  auto [a, b] = testsupport::NewMemoryTransportPair();
  auto s = Session::Attach(base::Background(), true, kWords, a, Fast());
  ASSERT_TRUE(s.ok());
  // "{}" is well-formed JSON but no valid frame, and one such frame is enough to end the session.
  ASSERT_FALSE(a->Inject(base::ToBytes("{}")));
  ASSERT_TRUE((*s)->Done().WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(base::Is((*s)->Err(), ErrFrameInvalid)) << (*s)->Err().text();
  EXPECT_EQ((*s)->State().Phase, "closed");
  EXPECT_TRUE(a->IsClosed());
}

TEST(Session, AttachErrors) {
  auto [a, b] = testsupport::NewMemoryTransportPair();
  // Each call has one bad argument, so the code it returns can only come from that argument. A
  // null context and a null transport share ErrTransportInvalid.
  EXPECT_TRUE(base::Is(Session::Attach(base::Background(), true, kWords, nullptr).error(),
                       ErrTransportInvalid));
  EXPECT_TRUE(base::Is(Session::Attach(nullptr, true, kWords, a).error(), ErrTransportInvalid));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(Session::Attach(ctx, true, kWords, a).error(), base::ErrCanceled));
  EXPECT_TRUE(
      base::Is(Session::Attach(base::Background(), true, "two words", a).error(), ErrWordsInvalid));
  EXPECT_TRUE(
      base::Is(Session::AttachWithIntent(base::Background(), true, kWords, a, {true, -5}).error(),
               ErrDurableInvalid));
  EXPECT_FALSE(a->IsClosed());  // the transport stays the caller's
}

TEST(Session, CallerErrorsLeaveTheSessionRunning) {
  Pairing p;
  EXPECT_TRUE(base::Is(p.joiner->Approve(Bytes(32, 1), "ssh"), ErrApprovalState));
  EXPECT_TRUE(base::Is(p.creator->Confirm("1234"), ErrConfirmState));
  ASSERT_TRUE(PhaseIs(*p.creator, "approval"));
  // The creator is now in the right phase and "ssh" is a mode accepted elsewhere, so the 31-byte
  // secret alone causes the refusal. The earlier two calls fail because each is made on the wrong
  // side.
  EXPECT_TRUE(base::Is(p.creator->Approve(Bytes(31, 1), "ssh"), ErrApprovalState));
  EXPECT_FALSE(p.creator->Done().IsSet());
  EXPECT_FALSE(p.creator->Err());
}

}  // namespace
}  // namespace kestry::shortpairing
