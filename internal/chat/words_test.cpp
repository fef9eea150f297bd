#include <gtest/gtest.h>

#include <cctype>

#include "internal/chat/engine.h"
#include "internal/chat/engine_test_util.h"
#include "internal/shortpairing/shortpairing.h"

namespace kestry::chat::testing {
namespace {

using base::Error;

class WordsTest : public EngineFixture {
 protected:
  // A joiner's invitation for `words`, live on `side` but without the join
  // task, so the test runs the three-word flow itself and sees its result.
  std::shared_ptr<invitation> LiveJoiner(Side& side, const std::string& words) {
    auto in = std::make_shared<invitation>();
    in->view.ID = randomID();
    in->view.Words = words;
    in->view.Phase = std::string(PhaseConnecting);
    EngineTestAccess::Register(*side.engine, in);
    return in;
  }

  InviteView View(Side& side, const std::string& id) { return *side.engine->Invitation(id); }
};

// Ends a flow the test started, whatever way the test leaves.
struct Ends {
  std::shared_ptr<invitation> in;
  ~Ends() { in->cancel(); }
};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(WordsTest, JoinerTypesTheWordsAndTheCreatorsCode) {
  Side a = Make(1, Fast()), b = Make(2, Fast());
  auto offer = a.engine->Invite("", "group", "Words");
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  auto join = b.engine->Join("  " + Upper(offer->Words) + "\t");
  ASSERT_TRUE(join.ok()) << join.error().text();
  EXPECT_EQ(join->Words, offer->Words);
  EXPECT_EQ(join->Link, "");

  // The creator approves the joiner's hello once; both show the code step.
  ASSERT_TRUE(Eventually([&] { return Phase(*a.engine, offer->ID) == "verify-display"; }));
  ASSERT_TRUE(Eventually([&] { return Phase(*b.engine, join->ID) == "verify-input"; }));
  const InviteView shown = View(a, offer->ID);
  EXPECT_EQ(shown.Code.size(), 4u);
  EXPECT_EQ(shown.AttemptsRemaining, 4);
  ASSERT_TRUE(shown.VerificationDeadline.has_value());
  EXPECT_GT(*shown.VerificationDeadline, std::chrono::system_clock::now());
  EXPECT_FALSE(shown.Link.empty());  // still on screen until connected
  const InviteView typing = View(b, join->ID);
  EXPECT_EQ(typing.Code, "");
  EXPECT_EQ(typing.AttemptsRemaining, 4);
  EXPECT_TRUE(typing.VerificationDeadline.has_value());

  ASSERT_FALSE(b.engine->ConfirmWords(join->ID, shown.Code));
  ASSERT_TRUE(Eventually([&] { return Phase(*b.engine, join->ID) == "connected"; }));
  ASSERT_TRUE(Eventually([&] { return Phase(*a.engine, offer->ID) == "connected"; }));
  const InviteView joined = View(b, join->ID);
  EXPECT_EQ(joined.Conversation, offer->Conversation);
  EXPECT_EQ(joined.Words, "");
  EXPECT_EQ(View(a, offer->ID).Code, "");
  auto theirs = b.engine->latest(offer->Conversation);
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(theirs->Epoch, 2);
  EXPECT_NE(theirs->Find(b.member().ID), nullptr);
  // The exchange is over: nothing is left to confirm.
  EXPECT_TRUE(Is(b.engine->ConfirmWords(join->ID, shown.Code), ErrInvalid));
}

TEST_F(WordsTest, WrongCodesUntilExhaustedThenTheLinkEnds) {
  Side a = Make(1, Fast()), b = Make(2, Fast());
  auto offer = a.engine->Invite("", "group", "");
  ASSERT_TRUE(offer.ok());
  std::shared_ptr<invitation> in = LiveJoiner(b, offer->Words);
  auto flow =
      std::async(std::launch::async, [&] { return b.engine->words(in->ctx, in.get(), false); });
  Ends ends{in};  // before the future waits for the flow
  ASSERT_TRUE(Eventually([&] { return View(b, in->view.ID).Phase == "verify-input"; }));
  ASSERT_TRUE(Eventually([&] { return View(a, offer->ID).Code.size() == 4; }));
  const std::string code = View(a, offer->ID).Code;
  const std::string wrong = code == "0000" ? "1111" : "0000";
  for (int left = 3; left >= 0; --left) {
    SCOPED_TRACE(left);
    ASSERT_FALSE(b.engine->ConfirmWords(in->view.ID, wrong));
    ASSERT_TRUE(Eventually([&] { return View(b, in->view.ID).AttemptsRemaining == left; }));
    ASSERT_TRUE(Eventually([&] { return View(a, offer->ID).AttemptsRemaining == left; }));
  }
  // Exhausted: both keep their code step until the temporary link ends.
  EXPECT_EQ(View(a, offer->ID).Phase, "verify-display");
  EXPECT_EQ(View(b, in->view.ID).Phase, "verify-input");
  EXPECT_EQ(flow.wait_for(50ms), std::future_status::timeout);
  short_dialer_.CloseAll();
  Error err = flow.get();
  EXPECT_EQ(err.text(), "CHAT_WORDS_CLOSED");
  EXPECT_TRUE(in->secret.empty());
  // The creator's link attempts go on under the code step.
  EXPECT_EQ(View(a, offer->ID).Phase, "verify-display");
}

TEST_F(WordsTest, JoinerRefusesAnotherModeAndWipesIt) {
  Side b = Make(2, Fast());
  auto words = shortpairing::GenerateWords();
  ASSERT_TRUE(words.ok());
  std::shared_ptr<invitation> in = LiveJoiner(b, *words);
  auto flow =
      std::async(std::launch::async, [&] { return b.engine->words(in->ctx, in.get(), false); });
  Ends ends{in};  // before the future waits for the flow

  // A creator on the same words that hands its secret over for another use.
  auto locator = shortpairing::LocatorSecret(*words);
  ASSERT_TRUE(locator.ok());
  auto ctx = base::Background();
  auto transport = short_dialer_.ShortDial()(ctx, locator->view(), true);
  ASSERT_TRUE(transport.ok());
  auto creator = shortpairing::Session::Attach(ctx, true, *words, *transport);
  ASSERT_TRUE(creator.ok()) << creator.error().text();
  ASSERT_TRUE(Eventually([&] { return (*creator)->State().Phase == "approval"; }));
  ASSERT_FALSE((*creator)->Approve(base::Bytes(32, 0x5a), "ssh"));
  ASSERT_TRUE(Eventually([&] { return View(b, in->view.ID).Phase == "verify-input"; }));
  ASSERT_FALSE(b.engine->ConfirmWords(in->view.ID, (*creator)->State().VerificationCode));
  Error err = flow.get();
  EXPECT_TRUE(Is(err, ErrDenied)) << err.text();
  EXPECT_TRUE(in->secret.empty());
  (*creator)->Close();
}

TEST_F(WordsTest, WithoutShortDial) {
  Side a = Make(1, Fast(), /*words=*/false);
  auto offer = a.engine->Invite("", "group", "");
  ASSERT_TRUE(offer.ok());
  EXPECT_FALSE(offer->Link.empty());
  EXPECT_FALSE(offer->Words.empty());
  invitation in;
  in.view.Words = offer->Words;
  EXPECT_EQ(a.engine->words(base::Background(), &in, false).text(), "CHAT_WORDS_UNAVAILABLE");
  auto join = a.engine->Join(offer->Words);
  ASSERT_TRUE(join.ok());
  ASSERT_TRUE(Eventually([&] { return Phase(*a.engine, join->ID) == "failed"; }));
  EXPECT_EQ(a.engine->Invitation(join->ID)->Error, "CHAT_JOIN_FAILED");
}

TEST_F(WordsTest, ReplacedDuringVerificationEndsWithTheContext) {
  Side a = Make(1, Fast()), b = Make(2, Fast());
  auto offer = a.engine->Invite("", "group", "");
  ASSERT_TRUE(offer.ok());
  std::shared_ptr<invitation> in = LiveJoiner(b, offer->Words);
  auto flow =
      std::async(std::launch::async, [&] { return b.engine->words(in->ctx, in.get(), false); });
  Ends ends{in};  // before the future waits for the flow
  ASSERT_TRUE(Eventually([&] { return View(b, in->view.ID).Phase == "verify-input"; }));
  // A newer invitation on the joiner's side cancels this one.
  ASSERT_TRUE(b.engine->Join(offer->Link).ok());
  EXPECT_TRUE(base::IsContextError(flow.get()));
  EXPECT_TRUE(in->secret.empty());
}

}  // namespace
}  // namespace kestry::chat::testing
