#include "internal/shortpairing/exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/shortpairing/frames.h"
#include "internal/shortpairing/labels.h"

namespace kestry::shortpairing {
namespace {

namespace spake = pairingcrypto;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kWords = "abandon ability able";

// A clock the test moves by hand.
class FakeClock {
 public:
  FakeClock() : now_(WallTime(seconds(1700000000))) {}
  WallClock fn() {
    return [this] { return now_.load(); };
  }
  void Advance(std::chrono::system_clock::duration d) { now_ = now_.load() + d; }
  WallTime now() const { return now_.load(); }

 private:
  std::atomic<WallTime> now_;
};

std::string Text(const Bytes& b) { return std::string(base::AsText(b)); }

Bytes Single(const base::Result<Frames>& r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (!r.ok()) return {};
  EXPECT_EQ(r->size(), 1u);
  return r->empty() ? Bytes() : r->front();
}

void ExpectNothing(const base::Result<Frames>& r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (r.ok()) {
    EXPECT_TRUE(r->empty()) << Text(r->front());
  }
}

message Parse(const Bytes& b) {
  auto m = parse(b);
  EXPECT_TRUE(m.ok()) << m.error().text();
  return m.ok() ? *m : message{};
}

Bytes Secret() { return Bytes(32, 0x5a); }

struct Pair {
  FakeClock clock;
  std::unique_ptr<Exchange> creator, joiner;

  explicit Pair(PersistenceIntent ci = {}, PersistenceIntent ji = {},
                std::string_view creator_words = kWords) {
    auto c = Exchange::NewWithIntent(true, creator_words, ci, clock.fn());
    auto j = Exchange::NewWithIntent(false, kWords, ji, clock.fn());
    EXPECT_TRUE(c.ok() && j.ok());
    creator = std::move(*c);
    joiner = std::move(*j);
  }

  // Sends the joiner's frame to the creator; returns the creator's reply.
  base::Result<Frames> ToCreator(const Bytes& f) { return creator->Handle(f); }
  base::Result<Frames> ToJoiner(const Bytes& f) {
    auto r = joiner->Handle(f);
    if (r.ok()) {
      for (const Bytes& out : *r) joiner->Sent(out);
    }
    return r;
  }

  // Runs hello and approval; returns the code.
  std::string Open(std::string_view mode = "ssh") {
    Bytes hello = Single(joiner->Request());
    ExpectNothing(ToCreator(hello));
    EXPECT_EQ(creator->State().Phase, "approval");
    Bytes challenge = Single(creator->Approve(Secret(), mode));
    ExpectNothing(ToJoiner(challenge));
    EXPECT_EQ(joiner->State().Phase, "verification");
    return creator->State().VerificationCode;
  }

  // One attempt with `code`; returns the creator's terminal frame.
  Bytes Attempt(std::string_view code) {
    Bytes init = Single(joiner->Confirm(code));
    Bytes response = Single(ToCreator(init));
    Bytes confirm = Single(ToJoiner(response));
    return Single(ToCreator(confirm));
  }

  // Delivers the creator's terminal frame and the joiner's answer.
  void Finish(const Bytes& terminal) {
    auto reply = ToJoiner(terminal);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    for (const Bytes& f : *reply) ExpectNothing(ToCreator(f));
  }
};

std::string WrongCode(const std::string& code) {
  return formatCode((uint32_t(std::stoi(code)) + 1) % 10000);
}

TEST(Exchange, RightCodeDeliversTheSecret) {
  Pair p;
  std::string code = p.Open("collaboration");
  ASSERT_TRUE(IsCode(code));
  EXPECT_EQ(p.joiner->State().Mode, "collaboration");
  Bytes delivery = p.Attempt(code);
  EXPECT_EQ(Parse(delivery).Type, "delivery");
  EXPECT_EQ(p.creator->State().Phase, "delivering");
  p.Finish(delivery);
  EXPECT_EQ(p.joiner->State().Phase, "completed");
  EXPECT_EQ(p.creator->State().Phase, "completed");
  EXPECT_EQ(p.creator->State().VerificationCode, "");
  EXPECT_TRUE(p.creator->Retry().empty());
  EXPECT_TRUE(base::Is(p.creator->TakeSecretWithIntent().error(), ErrInvitationNotReady));
  auto taken = p.joiner->TakeSecretWithIntent();
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_EQ(base::HexEncode(taken->Secret.view()), base::HexEncode(Secret()));
  EXPECT_EQ(taken->Mode, "collaboration");
  EXPECT_FALSE(taken->Intent.Requested);
  EXPECT_TRUE(base::Is(p.joiner->TakeSecretWithIntent().error(), ErrInvitationNotReady));
}

TEST(Exchange, WrongThenRightCode) {
  Pair p;
  std::string code = p.Open();
  Bytes init = Single(p.joiner->Confirm(WrongCode(code)));
  Bytes response = Single(p.ToCreator(init));
  // The attempt is charged when it is taken; the joiner learns it later.
  EXPECT_EQ(p.creator->State().AttemptsRemaining, 3);
  EXPECT_EQ(p.joiner->State().AttemptsRemaining, 4);
  Bytes confirm = Single(p.ToJoiner(response));
  Bytes reject = Single(p.ToCreator(confirm));
  message r = Parse(reject);
  EXPECT_EQ(r.Type, "reject");
  EXPECT_EQ(r.AttemptsRemaining, 3);
  EXPECT_FALSE(r.Invalidated);
  EXPECT_EQ(p.creator->State().Phase, "verification");
  ExpectNothing(p.ToJoiner(reject));
  EXPECT_EQ(p.joiner->State().AttemptsRemaining, 3);
  EXPECT_EQ(p.joiner->State().Phase, "verification");
  EXPECT_TRUE(p.joiner->Retry().empty());
  p.Finish(p.Attempt(code));
  EXPECT_EQ(p.joiner->State().Phase, "completed");
  EXPECT_EQ(p.creator->State().Phase, "completed");
}

TEST(Exchange, FourWrongCodesExhaustBothSides) {
  Pair p;
  std::string code = p.Open();
  for (int i = 0; i < 4; ++i) {
    Bytes reject = p.Attempt(WrongCode(code));
    message r = Parse(reject);
    EXPECT_EQ(r.AttemptsRemaining, 3 - i);
    EXPECT_EQ(r.Invalidated, i == 3);
    ExpectNothing(p.ToJoiner(reject));
  }
  EXPECT_EQ(p.creator->State().Phase, "exhausted");
  EXPECT_EQ(p.joiner->State().Phase, "exhausted");
  EXPECT_EQ(p.creator->State().VerificationCode, "");
  EXPECT_EQ(p.creator->State().AttemptsRemaining, 0);
  EXPECT_EQ(p.joiner->State().AttemptsRemaining, 0);
  EXPECT_TRUE(p.creator->Retry().empty());
  EXPECT_TRUE(base::Is(p.joiner->Confirm(code).error(), ErrConfirmState));
}

TEST(Exchange, CallerStateErrors) {
  Pair p;
  EXPECT_TRUE(base::Is(p.creator->Request().error(), ErrRequestState));
  EXPECT_TRUE(base::Is(p.creator->Approve(Secret(), "ssh").error(), ErrApprovalState));
  EXPECT_TRUE(base::Is(p.joiner->Confirm("1234").error(), ErrConfirmState));
  Bytes hello = Single(p.joiner->Request());
  EXPECT_TRUE(base::Is(p.joiner->Request().error(), ErrRequestState));
  ExpectNothing(p.ToCreator(hello));
  EXPECT_TRUE(base::Is(p.creator->Approve(Bytes(31, 1), "ssh").error(), ErrApprovalState));
  EXPECT_TRUE(base::Is(p.creator->Approve(Secret(), "Screen").error(), ErrApprovalState));
  EXPECT_TRUE(base::Is(p.joiner->Approve(Secret(), "ssh").error(), ErrApprovalState));
  EXPECT_EQ(p.creator->State().Phase, "approval");
  EXPECT_EQ(p.creator->State().VerificationCode, "");
  Bytes challenge = Single(p.creator->Approve(Secret(), "ssh"));
  EXPECT_TRUE(base::Is(p.creator->Approve(Secret(), "ssh").error(), ErrApprovalState));
  ExpectNothing(p.ToJoiner(challenge));
  EXPECT_TRUE(base::Is(p.joiner->Confirm("12a4").error(), ErrConfirmState));
  EXPECT_TRUE(base::Is(p.joiner->Confirm("123").error(), ErrConfirmState));
  Single(p.joiner->Confirm("1234"));
  EXPECT_EQ(p.joiner->State().Phase, "confirming");
  EXPECT_TRUE(base::Is(p.joiner->Confirm("1234").error(), ErrConfirmState));
  EXPECT_TRUE(base::Is(p.creator->Confirm("1234").error(), ErrConfirmState));
}

TEST(Exchange, DuplicatesAreAnsweredFromStoredBytes) {
  Pair p;
  Bytes hello = Single(p.joiner->Request());
  // Frames before any hello, and a second joiner's hello, are ignored.
  ExpectNothing(p.ToCreator(frame("pake-confirm", "CCCCCCCCCCCCCCCC",
                                  {{"attemptId", std::string("DDDDDDDDDDDDDDDD")},
                                   {"confirmation", base::Base64UrlEncode(Bytes(32, 1))}})));
  ExpectNothing(p.ToCreator(hello));
  ExpectNothing(p.ToCreator(
      frame("hello", "EEEEEEEEEEEEEEEE", {{"nonce", base::Base64UrlEncode(Bytes(16, 2))}})));
  ExpectNothing(p.ToCreator(hello));  // still waiting for approval
  Bytes challenge = Single(p.creator->Approve(Secret(), "ssh"));
  EXPECT_EQ(Text(Single(p.ToCreator(hello))), Text(challenge));
  ExpectNothing(p.ToJoiner(challenge));
  ExpectNothing(p.ToJoiner(challenge));  // joiner no longer waiting
  std::string code = p.creator->State().VerificationCode;

  Bytes init = Single(p.joiner->Confirm(WrongCode(code)));
  Bytes response = Single(p.ToCreator(init));
  EXPECT_EQ(Text(Single(p.ToCreator(init))), Text(response));
  EXPECT_EQ(p.creator->State().AttemptsRemaining, 3);  // not charged twice
  Bytes confirm = Single(p.ToJoiner(response));
  EXPECT_EQ(Text(Single(p.ToJoiner(response))), Text(confirm));
  Bytes reject = Single(p.ToCreator(confirm));
  EXPECT_EQ(Text(Single(p.ToCreator(confirm))), Text(reject));
  // Same attempt, other confirmation: ignored.
  message cm = Parse(confirm);
  ExpectNothing(p.ToCreator(
      frame("pake-confirm", cm.RequestID,
            {{"attemptId", cm.AttemptID}, {"confirmation", base::Base64UrlEncode(Bytes(32, 9))}})));
  ExpectNothing(p.ToJoiner(reject));
  ExpectNothing(p.ToJoiner(reject));  // attempt gone
  EXPECT_EQ(p.joiner->State().AttemptsRemaining, 3);

  Bytes init2 = Single(p.joiner->Confirm(code));
  Bytes response2 = Single(p.ToCreator(init2));
  Bytes confirm2 = Single(p.ToJoiner(response2));
  Bytes delivery = Single(p.ToCreator(confirm2));
  EXPECT_EQ(Text(Single(p.ToCreator(confirm2))), Text(delivery));
  Bytes ack = Single(p.ToJoiner(delivery));
  EXPECT_EQ(p.joiner->State().Phase, "completed");
  EXPECT_EQ(Text(Single(p.ToJoiner(delivery))), Text(ack));
  EXPECT_EQ(Text(p.creator->Retry().front()), Text(delivery));
  ExpectNothing(p.ToCreator(ack));
  EXPECT_EQ(p.creator->State().Phase, "completed");
  ExpectNothing(p.ToCreator(ack));
}

TEST(Exchange, ReorderedAndForgedRejects) {
  Pair p;
  Bytes hello = Single(p.joiner->Request());
  ExpectNothing(p.ToCreator(hello));
  Bytes challenge = Single(p.creator->Approve(Secret(), "ssh"));
  ExpectNothing(p.ToJoiner(challenge));
  std::string code = p.creator->State().VerificationCode;
  Bytes reject1 = p.Attempt(WrongCode(code));
  ExpectNothing(p.ToJoiner(reject1));
  ASSERT_EQ(p.joiner->State().AttemptsRemaining, 3);

  Bytes init = Single(p.joiner->Confirm(WrongCode(code)));
  Bytes response = Single(p.ToCreator(init));
  Bytes confirm = Single(p.ToJoiner(response));
  Bytes reject2 = Single(p.ToCreator(confirm));
  // Rebuild this attempt's transcript from the frames, to sign rejects the
  // creator never sent.
  message h = Parse(hello), c = Parse(challenge), in = Parse(init), re = Parse(response),
          co = Parse(confirm);
  Bytes aad =
      roundAAD(h.RequestID, *decode(h.Nonce, 16), *decode(c.CreatorNonce, 16), c.Mode, c.Deadline);
  Bytes t =
      transcript(aad, in.AttemptID, *decode(in.PublicMessage, 65), *decode(re.PublicMessage, 65));
  SecretBytes key = controlKey(kWords);
  auto reject = [&](int64_t remaining, bool valid_proof) {
    auto proof =
        auth(key.view(), {base::AsBytes(kRejectProofLabel), t, *decode(co.Confirmation, 32),
                          base::AsBytes(std::to_string(remaining)),
                          base::AsBytes(remaining == 0 ? "invalidated" : "retry")});
    if (!valid_proof) proof[0] ^= 1;
    return frame("reject", h.RequestID,
                 {{"attemptId", in.AttemptID},
                  {"attemptsRemaining", remaining},
                  {"invalidated", remaining == 0},
                  {"proof", base::Base64UrlEncode(proof)}});
  };
  // Not lower than the joiner's count: ignored even with a valid proof.
  ExpectNothing(p.ToJoiner(reject(3, true)));
  EXPECT_EQ(p.joiner->State().Phase, "confirming");
  EXPECT_TRUE(base::Is(p.ToJoiner(reject(2, false)).error(), ErrRejectionInvalid));
  EXPECT_EQ(Text(reject(2, true)), Text(reject2));  // both sides sign the same bytes
  ExpectNothing(p.ToJoiner(reject2));
  EXPECT_EQ(p.joiner->State().AttemptsRemaining, 2);
  // A stale pake-response of the finished attempt is ignored.
  ExpectNothing(p.ToJoiner(response));
  EXPECT_EQ(p.joiner->State().Phase, "verification");
}

TEST(Exchange, ChallengeChecks) {
  {
    Pair p({}, {}, "abandon ability about");  // creator holds other words
    Bytes hello = Single(p.joiner->Request());
    ExpectNothing(p.ToCreator(hello));
    Bytes challenge = Single(p.creator->Approve(Secret(), "ssh"));
    EXPECT_TRUE(base::Is(p.ToJoiner(challenge).error(), ErrChallengeInvalid));
    EXPECT_EQ(p.joiner->State().Phase, "waiting");
  }
  {
    Pair p;
    Bytes hello = Single(p.joiner->Request());
    ExpectNothing(p.ToCreator(hello));
    Bytes challenge = Single(p.creator->Approve(Secret(), "ssh"));
    p.clock.Advance(seconds(181));
    EXPECT_TRUE(base::Is(p.ToJoiner(challenge).error(), ErrInvitationExpired));
  }
}

TEST(Exchange, DeadlinesAndExpiry) {
  {
    Pair p;
    WallTime start = p.clock.now();
    EXPECT_EQ(p.creator->State().Deadline, start + seconds(300));
    p.clock.Advance(seconds(10));
    Bytes hello = Single(p.joiner->Request());
    ExpectNothing(p.ToCreator(hello));
    Bytes challenge = Single(p.creator->Approve(Secret(), "ssh"));
    WallTime announced = p.creator->State().Deadline;
    EXPECT_EQ(announced, start + seconds(190));
    EXPECT_EQ(Parse(challenge).Deadline,
              std::chrono::duration_cast<milliseconds>(announced.time_since_epoch()).count());
    // The joiner reads the challenge later; its deadline still ends at the
    // announced instant, not 180 s after its own reading.
    p.clock.Advance(seconds(5));
    ExpectNothing(p.ToJoiner(challenge));
    EXPECT_EQ(p.joiner->State().Deadline, announced);
    p.clock.Advance(seconds(175));
    EXPECT_EQ(p.creator->State().Phase, "closed");
    EXPECT_EQ(p.creator->State().VerificationCode, "");
    EXPECT_TRUE(base::Is(p.joiner->Confirm("1234").error(), ErrExchangeEnded));
    EXPECT_TRUE(base::Is(p.ToCreator(hello).error(), ErrExchangeEnded));
    EXPECT_TRUE(p.creator->Retry().empty());
  }
  {
    // The round's 180 s are capped by the exchange's 300 s.
    Pair p;
    WallTime start = p.clock.now();
    p.clock.Advance(seconds(200));
    p.Open();
    EXPECT_EQ(p.creator->State().Deadline, start + seconds(300));
    EXPECT_EQ(p.joiner->State().Deadline, start + seconds(300));
  }
  {
    Pair p;
    WallTime start = p.clock.now();
    p.creator->limitDeadline(start + seconds(60));
    p.creator->limitDeadline(std::nullopt);
    p.creator->limitDeadline(start + seconds(90));  // never raises it
    EXPECT_EQ(p.creator->State().Deadline, start + seconds(60));
    Bytes hello = Single(p.joiner->Request());
    ExpectNothing(p.ToCreator(hello));
    Single(p.creator->Approve(Secret(), "ssh"));
    EXPECT_EQ(p.creator->State().Deadline, start + seconds(60));
    p.clock.Advance(seconds(60));
    EXPECT_EQ(p.creator->State().Phase, "closed");
  }
}

TEST(Exchange, CompletedJoinerKeepsItsSecretUntilTheDeadline) {
  Pair p;
  std::string code = p.Open();
  p.Finish(p.Attempt(code));
  ASSERT_EQ(p.joiner->State().Phase, "completed");
  p.clock.Advance(seconds(181));
  EXPECT_TRUE(base::Is(p.joiner->TakeSecretWithIntent().error(), ErrExchangeEnded));
  EXPECT_EQ(p.joiner->State().Phase, "closed");
}

// Returns once every process timer due within `d` from now has run: the
// timer thread runs its callbacks in the order of their times.
void RunTimersDueWithin(milliseconds d) {
  auto ran = std::make_shared<base::Event>();
  base::Timer::Schedule(base::Clock::now() + d, [ran] { ran->Set(); });
  ASSERT_TRUE(ran->WaitFor(seconds(10)));
}

// The deadline timer closes and wipes an exchange that nobody calls any
// more. The test clock stands still, so only the timer can close it.
TEST(Exchange, DeadlineTimerWipesAnIdleExchange) {
  struct Case {
    const char* name;
    bool creator;  // which side is left idle
    bool complete;
  };
  const Case cases[] = {
      {"completed joiner holding its secret", false, true},
      {"creator showing its code", true, false},
      {"joiner waiting for its code", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::string code = p.Open();
    if (c.complete) p.Finish(p.Attempt(code));
    Exchange& x = c.creator ? *p.creator : *p.joiner;
    std::string before = x.State().Phase;
    ASSERT_NE(before, "closed");
    if (c.creator) {
      ASSERT_FALSE(x.State().VerificationCode.empty());
    }
    x.limitDeadline(p.clock.now() + milliseconds(20));
    RunTimersDueWithin(milliseconds(30));
    Snapshot s = x.State();
    EXPECT_EQ(s.Phase, "closed");
    EXPECT_EQ(s.VerificationCode, "");
    EXPECT_TRUE(base::Is(x.TakeSecretWithIntent().error(), ErrExchangeEnded));
    EXPECT_TRUE(x.Retry().empty());
  }
}

TEST(Exchange, DeadlineTimerOutlivesItsExchange) {
  for (int i = 0; i < 20; i++) {
    Pair p;
    p.creator->limitDeadline(p.clock.now() + milliseconds(i % 4));
    p.creator.reset();
  }
  RunTimersDueWithin(milliseconds(10));
}

TEST(Exchange, InboundLimitCountsIgnoredFrames) {
  Pair p;
  Bytes stray = frame("hello", "EEEEEEEEEEEEEEEE", {{"nonce", base::Base64UrlEncode(Bytes(16))}});
  Bytes hello = Single(p.joiner->Request());
  ExpectNothing(p.ToCreator(hello));
  for (int i = 1; i < 256; ++i) ExpectNothing(p.ToCreator(stray));
  auto r = p.ToCreator(stray);
  EXPECT_TRUE(base::Is(r.error(), ErrInboundLimit));
  EXPECT_EQ(p.creator->State().Phase, "closed");
  EXPECT_TRUE(base::Is(p.ToCreator(stray).error(), ErrExchangeEnded));
}

TEST(Exchange, ByteLimit) {
  Pair p;
  Bytes big = frame("hello", "EEEEEEEEEEEEEEEE", {{"nonce", base::Base64UrlEncode(Bytes(16))}});
  // Sixteen-kilobyte frames: the 4 MiB total is passed before 256 frames.
  std::string pad(16384 - big.size() - 12, ' ');
  Bytes padded = big;
  padded.insert(padded.end(), pad.begin(), pad.end());
  Error last;
  int n = 0;
  while (!last && n < 300) {
    last = p.ToCreator(padded).error();
    ++n;
  }
  EXPECT_TRUE(base::Is(last, ErrInboundLimit));
  EXPECT_EQ(size_t(n), kInboundByteLimit / padded.size() + 1);
}

TEST(Exchange, RefreshAndMalformedFrames) {
  Pair p;
  Bytes hello = Single(p.joiner->Request());
  EXPECT_TRUE(base::Is(p.ToCreator(base::ToBytes("{\"type\":1")).error(), base::json::ErrInvalid));
  EXPECT_EQ(p.creator->State().Phase, "idle");  // a parse error changes nothing
  EXPECT_TRUE(base::Is(p.ToJoiner(frame("refresh", Parse(hello).RequestID)).error(),
                       ErrRefreshRequiresNewSession));
  EXPECT_EQ(p.joiner->State().Phase, "closed");
}

TEST(Exchange, IntentCombinations) {
  struct Case {
    const char* name;
    PersistenceIntent creator, joiner;
    PersistenceIntent creator_sees, joiner_sees;
  } cases[] = {
      {"both", {true, 5000}, {true, 7000}, {true, 7000}, {true, 5000}},
      {"joiner only", {}, {true, 7000}, {true, 7000}, {}},
      {"creator only", {true, 5000}, {}, {}, {}},
      {"none", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.creator, c.joiner);
    std::string code = p.Open();
    Bytes init = Single(p.joiner->Confirm(code));
    EXPECT_EQ(Parse(init).Durable, c.joiner.Requested);
    Bytes response = Single(p.ToCreator(init));
    Bytes confirm = Single(p.ToJoiner(response));
    Bytes delivery = Single(p.ToCreator(confirm));
    ASSERT_EQ(Parse(delivery).Type, "delivery");
    EXPECT_EQ(p.creator->RemoteIntent(), PersistenceIntent{});  // not yet completed
    p.Finish(delivery);
    ASSERT_EQ(p.creator->State().Phase, "completed");
    EXPECT_EQ(p.creator->RemoteIntent(), c.creator_sees);
    EXPECT_EQ(p.joiner->RemoteIntent(), c.joiner_sees);
    auto taken = p.joiner->TakeSecretWithIntent();
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken->Intent, c.joiner_sees);
  }
}

// The joiner's intent is bound into the attempt transcript, which keys and
// authenticates the delivery: an intent altered on the way makes the joiner
// refuse the delivery, so the creator never completes with it.
TEST(Exchange, AlteredIntentIsRefused) {
  Pair p({true, 5000}, {true, 7000});
  std::string code = p.Open();
  message init = Parse(Single(p.joiner->Confirm(code)));
  Bytes altered = frame("pake-init", init.RequestID,
                        {{"attemptId", init.AttemptID},
                         {"publicMessage", init.PublicMessage},
                         {"durable", true},
                         {"expiresAt", int64_t(9999999)}});
  Bytes response = Single(p.ToCreator(altered));
  Bytes confirm = Single(p.ToJoiner(response));
  Bytes terminal = Single(p.ToCreator(confirm));
  EXPECT_TRUE(base::Is(p.ToJoiner(terminal).error(), ErrDeliveryInvalid));
  EXPECT_EQ(p.joiner->State().Phase, "closed");
  EXPECT_NE(p.creator->State().Phase, "completed");
  EXPECT_EQ(p.creator->RemoteIntent(), PersistenceIntent{});
}

TEST(Exchange, InvalidIntentAndWords) {
  FakeClock clock;
  EXPECT_TRUE(
      base::Is(Exchange::NewWithIntent(true, "abandon ability", {}).error(), ErrWordsInvalid));
  EXPECT_TRUE(base::Is(Exchange::NewWithIntent(true, "notaword ability able", {true, -1}).error(),
                       ErrWordsInvalid));
  EXPECT_TRUE(
      base::Is(Exchange::NewWithIntent(true, kWords, {true, -1}).error(), ErrDurableInvalid));
  EXPECT_TRUE(
      base::Is(Exchange::NewWithIntent(false, kWords, {false, 3}).error(), ErrDurableInvalid));
  EXPECT_TRUE(Exchange::NewWithIntent(false, "  ABANDON ability able", {true, 0}).ok());
}

// A joiner written out by hand from the frames and the key schedule, which
// can do what a conforming joiner never does: run attempts in parallel.
struct ScriptedJoiner {
  SecretBytes key = controlKey(kWords);
  std::string rid = "RRRRRRRRRRRRRRRR";
  Bytes nonce = Bytes(16, 0x11);
  Bytes aad;
  struct Run {
    std::string id;
    Bytes a, b, transcript, confirmation;
    std::unique_ptr<spake::Result> result;
  };
  std::vector<Run> runs;

  Bytes Hello() { return frame("hello", rid, {{"nonce", base::Base64UrlEncode(nonce)}}); }
  void TakeChallenge(const Bytes& challenge) {
    message m = Parse(challenge);
    aad = roundAAD(rid, nonce, *decode(m.CreatorNonce, 16), m.Mode, m.Deadline);
  }
  Bytes Init(std::string id, std::string_view code) {
    auto scalar = passwordScalar(key.view(), code, aad);
    auto p = spake::Start(spake::RoleA, scalar->view(),
                          {base::ToBytes(kJoinerIdentity), base::ToBytes(kCreatorIdentity), aad});
    Run r;
    r.id = id;
    r.a = (*p)->PublicMessage();
    runs.push_back(std::move(r));
    pending.push_back(std::move(*p));
    return frame("pake-init", rid,
                 {{"attemptId", id}, {"publicMessage", base::Base64UrlEncode(runs.back().a)}});
  }
  void TakeResponse(size_t i, const Bytes& response) {
    message m = Parse(response);
    runs[i].b = *decode(m.PublicMessage, 65);
    auto res = pending[i]->Finish(runs[i].b);
    ASSERT_TRUE(res.ok()) << res.error().text();
    runs[i].result = std::move(*res);
    runs[i].confirmation = runs[i].result->Confirmation();
    runs[i].transcript = transcript(aad, runs[i].id, runs[i].a, runs[i].b);
  }
  Bytes ConfirmFrame(size_t i) {
    return frame(
        "pake-confirm", rid,
        {{"attemptId", runs[i].id}, {"confirmation", base::Base64UrlEncode(runs[i].confirmation)}});
  }
  // Opens a delivery of run i; returns the plaintext.
  std::string Open(size_t i, const Bytes& delivery) {
    message m = Parse(delivery);
    auto k = runs[i].result->Verify(*decode(m.Confirmation, 32));
    EXPECT_TRUE(k.ok());
    if (!k.ok()) return "";
    auto app = applicationKeys(k->view(), runs[i].transcript);
    auto opened = base::crypto::AesGcmOpen(app->view().subspan(0, 32), *decode(m.IV, 12),
                                           runs[i].transcript, *decode(m.Ciphertext, -1));
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? Text(*opened) : "";
  }
  std::vector<std::unique_ptr<spake::Participant>> pending;
};

struct ParallelAttempts {
  FakeClock clock;
  std::unique_ptr<Exchange> creator;
  ScriptedJoiner joiner;
  std::string code;

  ParallelAttempts() {
    creator = std::move(*Exchange::NewWithIntent(true, kWords, {}, clock.fn()));
    ExpectNothing(creator->Handle(joiner.Hello()));
    joiner.TakeChallenge(Single(creator->Approve(Secret(), "ssh")));
    code = creator->State().VerificationCode;
    const char* ids[] = {"attempt0AAAAAAAA", "attempt1AAAAAAAA", "attempt2AAAAAAAA",
                         "attempt3AAAAAAAA"};
    // Attempt 0 carries the right code, the other three wrong ones.
    for (size_t i = 0; i < 4; ++i) {
      Bytes init = joiner.Init(ids[i], i == 0 ? code : WrongCode(code));
      joiner.TakeResponse(i, Single(creator->Handle(init)));
    }
    EXPECT_EQ(creator->State().AttemptsRemaining, 0);
  }
};

TEST(Exchange, ParallelAttemptsTakeAtMostFour) {
  ParallelAttempts t;
  Bytes fifth = t.joiner.Init("attempt4AAAAAAAA", t.code);
  ExpectNothing(t.creator->Handle(fifth));
  // A right code on any remaining attempt completes the exchange.
  Bytes delivery = Single(t.creator->Handle(t.joiner.ConfirmFrame(0)));
  ASSERT_EQ(Parse(delivery).Type, "delivery");
  EXPECT_EQ(t.joiner.Open(0, delivery), base::Base64UrlEncode(Secret()));
  EXPECT_EQ(t.creator->State().Phase, "delivering");
  // Once there is a winner, other attempts' confirmations are ignored.
  ExpectNothing(t.creator->Handle(t.joiner.ConfirmFrame(1)));
}

TEST(Exchange, ConfirmationAfterExhaustionIsIgnored) {
  ParallelAttempts t;
  for (size_t i = 1; i < 4; ++i) {
    Bytes reject = Single(t.creator->Handle(t.joiner.ConfirmFrame(i)));
    EXPECT_EQ(Parse(reject).Type, "reject");
  }
  ASSERT_EQ(t.creator->State().Phase, "exhausted");
  // The secret is wiped: the right confirmation of the earlier attempt must
  // not be sealed and delivered now.
  ExpectNothing(t.creator->Handle(t.joiner.ConfirmFrame(0)));
  EXPECT_EQ(t.creator->State().Phase, "exhausted");
  EXPECT_TRUE(t.creator->Retry().empty());
  // A duplicate of an answered confirmation still gets its stored reject.
  EXPECT_EQ(Parse(Single(t.creator->Handle(t.joiner.ConfirmFrame(3)))).Type, "reject");
}

// A creator written out by hand, to send deliveries a real creator never
// would.
TEST(Exchange, JoinerRefusesBadDeliveries) {
  struct Case {
    const char* name;
    std::string plaintext;
    bool ok;
  } cases[] = {
      {"bare secret", base::Base64UrlEncode(Bytes(32, 3)), true},
      {"durable form",
       "{\"secret\":\"" + base::Base64UrlEncode(Bytes(32, 3)) +
           "\",\"durable\":true,\"expiresAt\":77} ",
       true},
      {"durable false",
       "{\"secret\":\"" + base::Base64UrlEncode(Bytes(32, 3)) +
           "\",\"durable\":false,\"expiresAt\":77}",
       false},
      {"extra member",
       "{\"secret\":\"" + base::Base64UrlEncode(Bytes(32, 3)) +
           "\",\"durable\":true,\"expiresAt\":77,\"x\":1}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto joiner = std::move(*Exchange::NewWithIntent(false, kWords, {}, clock.fn()));
    SecretBytes key = controlKey(kWords);
    message hello = Parse(Single(joiner->Request()));
    Bytes cn(16, 0x22);
    int64_t deadline =
        std::chrono::duration_cast<milliseconds>((clock.now() + seconds(180)).time_since_epoch())
            .count();
    Bytes aad = roundAAD(hello.RequestID, *decode(hello.Nonce, 16), cn, "ssh", deadline);
    auto proof = auth(key.view(), {base::AsBytes(kChallengeProofLabel), aad});
    ExpectNothing(joiner->Handle(frame("challenge", hello.RequestID,
                                       {{"creatorNonce", base::Base64UrlEncode(cn)},
                                        {"mode", std::string("ssh")},
                                        {"deadline", deadline},
                                        {"proof", base::Base64UrlEncode(proof)}})));
    message init = Parse(Single(joiner->Confirm("1234")));
    auto scalar = passwordScalar(key.view(), "1234", aad);
    auto b = spake::Start(spake::RoleB, scalar->view(),
                          {base::ToBytes(kJoinerIdentity), base::ToBytes(kCreatorIdentity), aad});
    Bytes b_pub = (*b)->PublicMessage();
    Bytes a_pub = *decode(init.PublicMessage, 65);
    auto result = (*b)->Finish(a_pub);
    Bytes cb = (*result)->Confirmation();
    message confirm = Parse(Single(joiner->Handle(
        frame("pake-response", hello.RequestID,
              {{"attemptId", init.AttemptID}, {"publicMessage", base::Base64UrlEncode(b_pub)}}))));
    auto k = (*result)->Verify(*decode(confirm.Confirmation, 32));
    ASSERT_TRUE(k.ok());
    Bytes t = transcript(aad, init.AttemptID, a_pub, b_pub);
    auto app = applicationKeys(k->view(), t);
    Bytes iv(12, 0x33);
    auto ct =
        base::crypto::AesGcmSeal(app->view().subspan(0, 32), iv, t, base::AsBytes(c.plaintext));
    Bytes delivery = frame("delivery", hello.RequestID,
                           {{"attemptId", init.AttemptID},
                            {"confirmation", base::Base64UrlEncode(cb)},
                            {"iv", base::Base64UrlEncode(iv)},
                            {"ciphertext", base::Base64UrlEncode(*ct)}});
    auto r = joiner->Handle(delivery);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(joiner->State().Phase, "acknowledging");
    } else {
      EXPECT_TRUE(base::Is(r.error(), ErrDeliveryInvalid)) << r.error().text();
      EXPECT_EQ(joiner->State().Phase, "closed");
    }
  }
}

}  // namespace
}  // namespace kestry::shortpairing
