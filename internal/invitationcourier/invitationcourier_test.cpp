/*
 * Runs couriers in pairs over two joined test pipes and checks what is sent, what arrives and
 * whether the channel gets closed. Most tests send from a over pa and receive at b over pb; those
 * for bad input inject handmade parts into pb, so b meets messages that a real sender would refuse
 * to build. Sent and CloseCount on the pipes show side effects that the returned errors do not.
 */
#include "internal/invitationcourier/invitationcourier.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/json.h"
#include "internal/testsupport/message_pipe.h"

namespace kestry::invitationcourier {
namespace {

using namespace std::chrono_literals;
using testsupport::MessagePipe;

// The pipes are kept beside the couriers so that a test can inspect or inject messages below the
// courier.
struct Couriers {
  std::shared_ptr<MessagePipe> pa, pb;
  std::unique_ptr<Courier> a, b;
};

// Both ends get the same route, since a receiver refuses parts that name another one.
Couriers Make(std::string_view route = "/ssh", testsupport::MessagePipeOptions options = {}) {
  Couriers c;
  std::tie(c.pa, c.pb) = testsupport::NewMessagePipePair(options);
  c.a = Courier::New(c.pa, route).value();
  c.b = Courier::New(c.pb, route).value();
  return c;
}

// A text of printable ASCII of the given length.
std::string TextOf(size_t n) {
  std::string s(n, 'x');
  // 7 and 94 share no factor, so the text runs through all 94 allowed characters, including those
  // JSON escapes. A slice of 8000 is not a multiple of 94: the second one starts with 'g', not
  // '!', so swapped or repeated slices would change the text.
  for (size_t i = 0; i < n; ++i) s[i] = char('!' + (i * 7) % 94);
  return s;
}

// Index, count and data go in unchecked, so tests can build parts that EncodeParts does not
// produce, such as count 0 or 10.
std::string Part(std::string_view route, int index, int count, std::string_view data) {
  base::json::Value v = base::json::Value::Object();
  v.Add("type", "kestry.invitation-part.v1")
      .Add("route", std::string(route))
      .Add("index", index)
      .Add("count", count)
      .Add("data", std::string(data));
  return base::json::Write(v);
}

TEST(CourierTest, RoutesAreChecked) {
  auto [pa, pb] = testsupport::NewMessagePipePair();
  for (const char* route : {"/ssh", "/tunnel", "/screen", "/remote", "/sessions"}) {
    EXPECT_TRUE(Courier::New(pa, route).ok()) << route;
  }
  // Routes are compared exactly: case, the leading slash and a trailing slash all matter.
  for (const char* route : {"", "/", "ssh", "/SSH", "/sessions/", "/chat"}) {
    EXPECT_TRUE(Is(Courier::New(pa, route).error(), ErrConfigurationInvalid)) << route;
  }
  EXPECT_TRUE(Is(Courier::New(nullptr, "/ssh").error(), ErrConfigurationInvalid));
}

TEST(CourierTest, PartCountsAndRoundTrip) {
  struct Case {
    size_t length;
    size_t parts;
    size_t last;
  };
  // The lengths sit on the edges: one full part, one character more, and the longest text, where
  // 65536 - 8 * 8000 leaves 1536 for the ninth part.
  for (const Case& c :
       {Case{1, 1, 1}, Case{8000, 1, 8000}, Case{8001, 2, 1}, Case{65536, 9, 1536}}) {
    Couriers k = Make("/sessions");
    const std::string text = TextOf(c.length);
    ASSERT_TRUE(k.a->Send(*base::Background(), text).ok()) << c.length;
    std::vector<std::string> sent = k.pa->Sent();
    ASSERT_EQ(sent.size(), c.parts) << c.length;
    auto last = base::json::ReadStrict(sent.back()).value();
    EXPECT_EQ(last.Find("data")->AsString().size(), c.last);
    EXPECT_EQ(last.Find("count")->ToUint64().value(), c.parts);
    EXPECT_EQ(last.Find("index")->ToUint64().value(), c.parts - 1);
    auto got = k.b->Receive(*base::Background());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, text);
  }
}

TEST(CourierTest, PartWireForm) {
  Couriers k = Make("/tunnel");
  ASSERT_TRUE(k.a->Send(*base::Background(), R"(a<b>&"\c)").ok());
  ASSERT_EQ(k.pa->Sent().size(), 1u);
  EXPECT_EQ(k.pa->Sent()[0],
            R"({"type":"kestry.invitation-part.v1","route":"/tunnel","index":0,"count":1,)"
            R"("data":"a\u003cb\u003e\u0026\"\\c"})");
  EXPECT_EQ(*k.b->Receive(*base::Background()), R"(a<b>&"\c)");
}

TEST(CourierTest, InvalidTextsAreRefusedBeforeAnythingIsSent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},       {"blank", "abc def"},
      {"tab", "abc\tdef"}, {"non-ASCII", "caf\xc3\xa9"},
      {"DEL", "abc\x7f"},  {"65537 bytes", TextOf(65537)},
  };
  for (const auto& [name, text] : cases) {
    Couriers k = Make();
    EXPECT_TRUE(Is(k.a->Send(*base::Background(), text), ErrSendInvalid)) << name;
    EXPECT_TRUE(k.pa->Sent().empty()) << name;
    // A refused text is the caller's mistake and must leave the channel usable.
    EXPECT_EQ(k.pa->CloseCount(), 0) << name;
  }
  Couriers k = Make();
  ASSERT_TRUE(k.a->Send(*base::Background(), "once").ok());
  EXPECT_TRUE(Is(k.a->Send(*base::Background(), "twice"), ErrSendInvalid));
  EXPECT_EQ(k.pa->Sent().size(), 1u);
}

TEST(CourierTest, TextsThatEscapeBeyondOneMessageAreRefusedWhole) {
  // Every escaped part must fit the receiver's 12000-byte limit; a text that
  // fails in a later part sends nothing at all, not even its first part.
  struct Case {
    std::string name;
    std::string text;
  };
  // '<', '>' and '&' take six bytes each when escaped, quotes and backslashes two. So 8000 '<'
  // become 48000 bytes, the quote case 16000, and 2100 '<' or '&' 12600, all above 12000. The last
  // two cases put the bad part behind one and four good ones.
  const std::vector<Case> cases = {
      {"all <", std::string(8000, '<')},
      {"all &", std::string(100, '&') + std::string(7900, '>')},
      {"quotes and backslashes", std::string(4000, '"') + std::string(4000, '\\')},
      {"second part too large", TextOf(8000) + std::string(2100, '<')},
      {"fifth part too large", TextOf(32000) + std::string(2100, '&')},
  };
  for (const auto& c : cases) {
    Couriers k = Make();
    EXPECT_TRUE(Is(k.a->Send(*base::Background(), c.text), ErrSendInvalid)) << c.name;
    EXPECT_TRUE(k.pa->Sent().empty()) << c.name;
    EXPECT_EQ(k.pa->CloseCount(), 0) << c.name;
  }
  // Escaping that still fits travels and arrives intact.
  Couriers k = Make();
  // The text has 8100 characters and makes two parts. The first holds 300 '<' (1800 bytes), the
  // mixed 7400 and 300 quotes (600 bytes), about 11200 bytes with its envelope, which is just
  // within the limit.
  std::string fits = std::string(300, '<') + TextOf(7400) + std::string(300, '"') + TextOf(100);
  ASSERT_TRUE(k.a->Send(*base::Background(), fits).ok());
  for (const auto& m : k.pa->Sent()) EXPECT_LE(m.size(), MaxPartMessageBytes);
  EXPECT_EQ(*k.b->Receive(*base::Background()), fits);
}

TEST(CourierTest, ChannelSendFailureClosesTheChannel) {
  // A channel that refuses the part (too large for it) fails the send.
  Couriers k = Make("/ssh", {.capacity = 128, .max_message_bytes = 100});
  base::Error err = k.a->Send(*base::Background(), TextOf(200));
  EXPECT_TRUE(Is(err, testsupport::ErrMessagePipeTooLarge));
  EXPECT_EQ(k.pa->CloseCount(), 1);
  // Even a valid text is refused now, because the failed attempt used up the one send.
  EXPECT_TRUE(Is(k.a->Send(*base::Background(), "x"), ErrSendInvalid));
}

TEST(CourierTest, BadPartsAreRefusedAndCloseTheChannel) {
  const std::string r = "/ssh";
  struct Case {
    std::string name;
    std::vector<std::string> messages;
  };
  // Each case breaks one rule. The 8001 characters still fit in 12000 bytes when escaped, so the
  // character limit is what refuses them. The padded message is valid JSON followed by blanks, so
  // its size alone is wrong.
  const std::vector<Case> cases = {
      {"parts 0 then 2", {Part(r, 0, 3, "a"), Part(r, 2, 3, "c")}},
      {"count changes", {Part(r, 0, 3, "a"), Part(r, 1, 2, "b")}},
      {"starts at 1", {Part(r, 1, 2, "a")}},
      {"extra member",
       {R"({"type":"kestry.invitation-part.v1","route":"/ssh","index":0,"count":1,"data":"a","x":1})"}},
      {"second value", {Part(r, 0, 1, "a") + "{}"}},
      {"other version",
       {R"({"type":"kestry.invitation-part.v2","route":"/ssh","index":0,"count":1,"data":"a"})"}},
      {"empty data", {Part(r, 0, 1, "")}},
      {"blank in data", {Part(r, 0, 1, "a b")}},
      {"data 8001", {Part(r, 0, 1, TextOf(8001))}},
      {"other route", {Part("/tunnel", 0, 1, "a")}},
      {"count 0", {Part(r, 0, 0, "a")}},
      {"count 10", {Part(r, 0, 10, "a")}},
      {"index as text",
       {R"({"type":"kestry.invitation-part.v1","route":"/ssh","index":"0","count":1,"data":"a"})"}},
      {"missing data",
       {R"({"type":"kestry.invitation-part.v1","route":"/ssh","index":0,"count":1})"}},
      {"message over 12000", {Part(r, 0, 1, "a") + std::string(12000, ' ')}},
      {"not JSON", {"part"}},
  };
  for (const auto& c : cases) {
    Couriers k = Make();
    for (const auto& m : c.messages) ASSERT_TRUE(k.pb->Inject(base::AsBytes(m)).ok());
    EXPECT_TRUE(Is(k.b->Receive(*base::Background()).error(), ErrEnvelopeInvalid)) << c.name;
    // Exactly one close: the courier closes on the first bad part and stops reading.
    EXPECT_EQ(k.pb->CloseCount(), 1) << c.name;
  }
}

TEST(CourierTest, TextBeyondTheLimitIsRefused) {
  Couriers k = Make();
  // Each part is valid by itself. The first eight add up to 64000 characters, and the ninth would
  // make 72000, beyond 65536.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(k.pb->Inject(base::AsBytes(Part("/ssh", i, 9, TextOf(8000)))).ok());
  }
  EXPECT_TRUE(Is(k.b->Receive(*base::Background()).error(), ErrEnvelopeInvalid));
  EXPECT_EQ(k.pb->CloseCount(), 1);
}

TEST(CourierTest, ReceiveEndsWithContextOrInputAndOnlyOnce) {
  {
    Couriers k = Make();
    // Nothing is ever sent here, so the timeout is what ends the wait.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30ms);
    EXPECT_TRUE(Is(k.b->Receive(*ctx).error(), base::ErrDeadlineExceeded));
    cancel();
    EXPECT_EQ(k.pb->CloseCount(), 1);
    EXPECT_TRUE(Is(k.b->Receive(*base::Background()).error(), ErrAlreadyReceived));
  }
  {
    Couriers k = Make();
    // One part of two arrives, so the text is still incomplete when the input ends.
    ASSERT_TRUE(k.pb->Inject(base::AsBytes(Part("/ssh", 0, 2, "half"))).ok());
    k.pa->Close().IgnoreError();  // the other end goes away
    EXPECT_TRUE(Is(k.b->Receive(*base::Background()).error(), ErrEndOfInput));
    EXPECT_EQ(k.pb->CloseCount(), 0);  // left to its owner
  }
}

TEST(CourierTest, BothWaysAtOnce) {
  Couriers k = Make("/remote");
  const std::string invitation = TextOf(20000);
  const std::string answer = TextOf(9000);
  // Starts as an error. A failed ASSERT in the thread only leaves the lambda, so this value would
  // stay and fail the check after the joins.
  base::Result<std::string> got_answer = ErrEndOfInput;
  std::thread provider([&] {
    ASSERT_TRUE(k.a->Send(*base::Background(), invitation).ok());
    got_answer = k.a->Receive(*base::Background());
  });
  base::Result<std::string> got_invitation = ErrEndOfInput;
  // Courier b receives in this thread while the main thread sends through it, which needs separate
  // locks for the two directions.
  std::thread receiver([&] { got_invitation = k.b->Receive(*base::Background()); });
  ASSERT_TRUE(k.b->Send(*base::Background(), answer).ok());
  // Both threads write results that are read below, so they must be joined first.
  provider.join();
  receiver.join();
  ASSERT_TRUE(got_invitation.ok() && got_answer.ok());
  EXPECT_EQ(*got_invitation, invitation);
  EXPECT_EQ(*got_answer, answer);
  EXPECT_TRUE(k.a->Close().ok());
  EXPECT_EQ(k.pa->CloseCount(), 1);
}

}  // namespace
}  // namespace kestry::invitationcourier
