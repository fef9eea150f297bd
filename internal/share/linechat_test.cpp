// The line chat between a local RunMessages and a scripted browser end, over
// two real payload channels on an in-memory transport pair.
#include "internal/share/linechat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/payload/payload.h"
#include "internal/share/options.h"
#include "internal/testsupport/memory_transport.h"

namespace kestry::share {
namespace {

using namespace std::chrono_literals;

// Bounds the channel opening, each Next and each BrowserReceives, so a missing line or frame fails
// the test instead of hanging it. Join has no such bound.
constexpr auto kWait = 20s;
// Of 22 characters (132 bits) only 128 bits are data, so the last character must have its low four
// bits zero. Here that is "w" (110000); "x" (110001) would decode to the same bytes but encode
// back as "w".
const std::string kID = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes 00..0f

// Hands every write over as one item, so a test can wait for output.
class QueueWriter : public cli::io::Writer {
 public:
  // WriteJSON hands over a whole line with its newline in one WriteString, so the tests compare an
  // item with a complete output line.
  base::Error Write(base::ByteView data) override {
    if (fail_) return base::Error::New("write /dev/stdout: broken pipe");
    return lines_.TryPush(std::string(base::AsText(data)));
  }
  // The next write, or nothing within the wait.
  std::optional<std::string> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    auto item = lines_.Pop(*ctx);
    cancel();
    if (!item.ok()) return std::nullopt;
    return *item;
  }
  size_t Pending() const { return lines_.Size(); }
  // A plain bool that the chat thread reads without a lock, so set it before Start.
  void Fail() { fail_ = true; }

 private:
  base::Queue<std::string> lines_{4096};
  bool fail_ = false;
};

class LineChatTest : public ::testing::Test {
 protected:
  // Builds both ends with the same secret. The joiner opens on its own thread, so neither Open has
  // to return before the other begins.
  void SetUp() override {
    auto [a, b] = testsupport::NewMemoryTransportPair();
    const base::Bytes secret(32, 7);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    base::Result<std::unique_ptr<payload::Channel>> joiner = base::Error();
    std::thread t([&, b = b] { joiner = payload::Open(*ctx, b, secret, "joiner"); });
    auto initiator = payload::Open(*ctx, a, secret, "initiator");
    // The thread writes joiner and uses ctx and secret from this frame, so it is joined before the
    // result is read. The assertions come after the join because a failed ASSERT returns at once,
    // and destroying a joinable std::thread terminates the process.
    t.join();
    cancel();
    ASSERT_TRUE(initiator.ok()) << initiator.error().text();
    ASSERT_TRUE(joiner.ok()) << joiner.error().text();
    local_ = std::move(*initiator);
    browser_ = std::move(*joiner);
    transport_ = a;
  }

  // Also runs after a failed assertion, when the chat may still be going. The context is cancelled
  // first so that Run returns, then the thread is joined, and only then are the channels closed,
  // since the thread borrows local_.
  void TearDown() override {
    Cancel();
    Join().IgnoreError();
    if (local_) local_->Close().IgnoreError();
    if (browser_) browser_->Close().IgnoreError();
  }

  // The chat thread works on members of the fixture by reference, and result_ belongs to it until
  // Join.
  void Start() {
    chat_ = std::thread([this] { result_ = RunMessages(ctx_, lines_, local_.get(), &out_); });
  }
  // May be called again, as TearDown does after a test's own Join: the thread is joined once and
  // the stored result is returned each time. An error that tests false means success.
  base::Error Join() {
    if (chat_.joinable()) chat_.join();
    return result_;
  }
  void Cancel() { cancel_(); }
  void Type(const std::string& line) {
    ASSERT_FALSE(lines_.Push(*base::Background(), InputLine{line, base::Error()}));
  }
  // Sends the bytes as given, without an envelope encoder, so a test can send malformed plaintexts
  // too.
  void BrowserSends(const std::string& plaintext) {
    ASSERT_FALSE(browser_->Send(*base::Background(), base::AsBytes(plaintext)));
  }
  // The next plaintext the browser receives, or "" when the channel ends.
  std::string BrowserReceives() {
    // A wait that runs out gives "" as well.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    auto item = browser_->Incoming().Pop(*ctx);
    cancel();
    if (!item.ok()) return "";
    return std::string(base::AsText(item->view()));
  }

  // Writes all four members even when one is empty, where EncodeEnvelope would leave it out.
  static std::string PeerMessage(const std::string& id, const std::string& text,
                                 int64_t sent_at = 1700000000123) {
    base::json::Value v = base::json::Value::Object();
    v.Add("type", "message").Add("id", id).Add("text", text).Add("sentAt", sent_at);
    return base::json::Write(v);
  }

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  LineQueue lines_{1};
  QueueWriter out_;
  std::unique_ptr<payload::Channel> local_;
  std::unique_ptr<payload::Channel> browser_;
  std::shared_ptr<testsupport::MemoryTransport> transport_;
  std::thread chat_;
  base::Error result_;

 public:
  LineChatTest() {
    // Made in the constructor, not in SetUp, so that cancel_ can be called in TearDown even when
    // an assertion in SetUp failed.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
};

TEST_F(LineChatTest, PeerMessageIsPrintedEscapedAndAcknowledged) {
  Start();
  BrowserSends(PeerMessage(kID, "hi <b> & \"you\""));
  // The exact text pins the sorted keys and the HTML escaping that WriteJSON asks for.
  EXPECT_EQ(out_.Next(), "{\"id\":\"" + kID +
                             "\",\"kind\":\"peer-message\",\"sentAt\":1700000000123,\"text\":\"hi "
                             "\\u003cb\\u003e \\u0026 \\\"you\\\"\"}\n");
  // The receipt carries no text or sentAt, because EncodeEnvelope skips an empty text and a zero
  // time.
  EXPECT_EQ(BrowserReceives(), "{\"type\":\"message-delivered\",\"id\":\"" + kID + "\"}");
  // Without "sentAt" the line shows 0.
  BrowserSends("{\"type\":\"message\",\"id\":\"" + kID + "\",\"text\":\"x\"}");
  EXPECT_EQ(out_.Next(), "{\"id\":\"" + kID +
                             "\",\"kind\":\"peer-message\",\"sentAt\":0,"
                             "\"text\":\"x\"}\n");
  EXPECT_EQ(BrowserReceives(), "{\"type\":\"message-delivered\",\"id\":\"" + kID + "\"}");
  Type("/stop");
  EXPECT_EQ(BrowserReceives(), "{\"type\":\"session-end\"}");
  EXPECT_FALSE(Join());
}

TEST_F(LineChatTest, BadPeerMessagesAreDroppedWithoutAWordOrReceipt) {
  Start();
  // The cases stop at different points. Bad IDs and text sizes decode but fail in
  // HandlePeerMessage; an extra or repeated member, trailing data, a lost brace, a fractional time
  // and an array fail in DecodeEnvelope; "message-delivered" and "typing" decode and match no
  // branch in HandleIncoming.
  const std::vector<std::string> bad = {
      PeerMessage("AAECAwQFBgcICQoLDA0OD", "x"),    // 21 characters
      PeerMessage("AAECAwQFBgcICQoLDA0ODwA", "x"),  // 23 characters
      PeerMessage("AAECAwQFBgcICQoLDA0ODx", "x"),   // not canonical
      PeerMessage("AAECAwQFBgcICQoLDA0OD=", "x"),   // not base64url
      PeerMessage(kID, ""),
      PeerMessage(kID, std::string(4001, 'a')),
      "{\"type\":\"message\",\"id\":\"" + kID + "\",\"text\":\"x\",\"extra\":1}",
      PeerMessage(kID, "x") + "{}",
      PeerMessage(kID, "x").substr(1),
      "{\"type\":\"message\",\"id\":\"" + kID + "\",\"text\":\"x\",\"sentAt\":1.5}",
      "{\"type\":\"message\",\"type\":\"message\",\"id\":\"" + kID + "\",\"text\":\"x\"}",
      "{\"type\":\"message-delivered\",\"id\":\"" + kID + "\"}",
      "{\"type\":\"typing\"}",
      "[]",
  };
  for (const std::string& p : bad) BrowserSends(p);
  // The first line and the first receipt are those of the good message.
  const std::string good = "AQECAwQFBgcICQoLDA0ODw";
  // The text is exactly at the 4000-byte limit, and the white space after the object is allowed.
  BrowserSends(PeerMessage(good, std::string(4000, 'z')) + " \n");
  auto line = out_.Next();
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("\"id\":\"" + good + "\""), std::string::npos) << *line;
  EXPECT_EQ(BrowserReceives(), "{\"type\":\"message-delivered\",\"id\":\"" + good + "\"}");
  Cancel();
  EXPECT_FALSE(Join());
  EXPECT_EQ(out_.Next(), "{\"kind\":\"share-ended\",\"reason\":\"expired-or-canceled\"}\n");
}

// The chat keeps no record of IDs, so a repeat is handled like a new message. The chat is still
// running when the body ends; TearDown stops it.
TEST_F(LineChatTest, SameIDTwiceIsPrintedAndAcknowledgedTwice) {
  Start();
  BrowserSends(PeerMessage(kID, "one"));
  BrowserSends(PeerMessage(kID, "one"));
  for (int i = 0; i < 2; ++i) {
    auto line = out_.Next();
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("\"text\":\"one\""), std::string::npos);
    EXPECT_EQ(BrowserReceives(), "{\"type\":\"message-delivered\",\"id\":\"" + kID + "\"}");
  }
}

TEST_F(LineChatTest, LocalLinesAreSentAsMessages) {
  Start();
  Type("hello <there>");
  const std::string sent = BrowserReceives();
  auto v = base::json::ReadStrict(sent);
  ASSERT_TRUE(v.ok()) << sent;
  ASSERT_EQ(v->Members().size(), 4u);
  EXPECT_EQ(v->Members()[0].first, "type");
  EXPECT_EQ(v->Members()[1].first, "id");
  EXPECT_EQ(v->Members()[2].first, "text");
  EXPECT_EQ(v->Members()[3].first, "sentAt");
  EXPECT_EQ(v->Find("type")->AsString(), "message");
  EXPECT_TRUE(ValidMessageID(v->Find("id")->AsString()));
  EXPECT_EQ(v->Find("text")->AsString(), "hello <there>");
  // Checked on the raw frame, since parsing has already undone the escapes in the text compared
  // above.
  EXPECT_NE(sent.find("hello \\u003cthere\\u003e"), std::string::npos);
  EXPECT_GT(*v->Find("sentAt")->ToInt64(), 0);

  // Exactly 4000 bytes go out; the 4001st byte, or invalid UTF-8, does not.
  Type(std::string(4000, 'q'));
  EXPECT_NE(BrowserReceives().find(std::string(4000, 'q')), std::string::npos);
  Type(std::string(4001, 'q'));
  EXPECT_EQ(out_.Next(),
            "{\"kind\":\"local-message-rejected\",\"reason\":\"MESSAGE_SIZE_INVALID\"}\n");
  // C3 opens a two-byte sequence, but 28 is "(" and not a continuation byte. Bad encoding is
  // reported with the same reason as a bad size.
  Type("bad \xC3\x28 utf-8");
  EXPECT_EQ(out_.Next(),
            "{\"kind\":\"local-message-rejected\",\"reason\":\"MESSAGE_SIZE_INVALID\"}\n");
  Type("");  // nothing at all
  Type("after");
  auto after = base::json::ReadStrict(BrowserReceives());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Find("text")->AsString(), "after");
  Type("/stop");
  EXPECT_EQ(BrowserReceives(), "{\"type\":\"session-end\"}");
  EXPECT_FALSE(Join());
  // Read after Join, when the chat thread can no longer add a line.
  EXPECT_EQ(out_.Pending(), 0u);  // nothing printed for sent messages or /stop
}

// A text within 4000 bytes whose escaped JSON exceeds the channel's
// 12288-byte plaintext limit is refused locally and the chat goes on.
TEST_F(LineChatTest, MessageThatEscapesBeyondThePlaintextLimitIsRejectedNotFatal) {
  Start();
  Type(std::string(4000, '<'));  // 24000 bytes once escaped
  EXPECT_EQ(out_.Next(),
            "{\"kind\":\"local-message-rejected\",\"reason\":\"MESSAGE_SIZE_INVALID\"}\n");
  // The envelope around the text takes 81 bytes with a 13-digit time: 12240 + 81 = 12321 is over
  // 12288, while the 12180 + 81 = 12261 of the next line fits.
  Type(std::string(2040, '&'));  // 12240 bytes escaped, over the limit with the envelope
  EXPECT_EQ(out_.Next(),
            "{\"kind\":\"local-message-rejected\",\"reason\":\"MESSAGE_SIZE_INVALID\"}\n");
  Type(std::string(2030, '>'));  // 12180 bytes escaped: fits with the envelope
  EXPECT_LE(BrowserReceives().size(), payload::MaxPlaintextBytes);
  Type(std::string(1900, '<'));  // 11400 escaped: fits
  const std::string sent = BrowserReceives();
  EXPECT_LE(sent.size(), payload::MaxPlaintextBytes);
  EXPECT_NE(sent.find("\\u003c\\u003c"), std::string::npos);
  Type("/stop");
  EXPECT_EQ(BrowserReceives(), "{\"type\":\"session-end\"}");
  EXPECT_FALSE(Join());
}

// Brings the budget total to `total` with junk plaintexts (charged, dropped).
void SpendWithJunk(LineChatTest* t, payload::Channel* browser, uint64_t total) {
  (void)t;
  // Each piece is at most one full plaintext. For 16 MiB less 10 bytes that makes 1365 pieces of
  // 12288 and a last one of 4086. HandleIncoming charges a piece before decoding it, and "#" is
  // not JSON, so nothing is printed or answered.
  while (total > 0) {
    const size_t n = total > payload::MaxPlaintextBytes ? payload::MaxPlaintextBytes : total;
    const std::string junk(n, '#');
    ASSERT_FALSE(browser->Send(*base::Background(), base::AsBytes(junk)));
    total -= n;
  }
}

TEST_F(LineChatTest, BudgetEndsWhenAnIncomingPlaintextDoesNotFit) {
  Start();
  SpendWithJunk(this, browser_.get(), MaximumBytes - 10);
  // Ten bytes are left, so Consume(11) refuses. The closing "session-end" is not charged and still
  // goes out.
  BrowserSends(std::string(11, '#'));
  EXPECT_EQ(BrowserReceives(), "{\"type\":\"session-end\"}");
  EXPECT_EQ(out_.Next(), "{\"kind\":\"share-ended\",\"reason\":\"byte-budget-exhausted\"}\n");
  EXPECT_FALSE(Join());
}

TEST_F(LineChatTest, BudgetReachesTheLimitExactlyThenTheNextFrameEndsIt) {
  Start();
  SpendWithJunk(this, browser_.get(), MaximumBytes - 10);
  // Not charged: the rejected text would not fit the budget either.
  Type(std::string(4000, '<'));
  // The frame size is checked before Consume, so the ten bytes remain. Were it charged first, the
  // chat would end here.
  EXPECT_EQ(out_.Next(),
            "{\"kind\":\"local-message-rejected\",\"reason\":\"MESSAGE_SIZE_INVALID\"}\n");
  BrowserSends(std::string(10, '#'));  // exactly the limit
  BrowserSends("#");
  EXPECT_EQ(BrowserReceives(), "{\"type\":\"session-end\"}");
  EXPECT_EQ(out_.Next(), "{\"kind\":\"share-ended\",\"reason\":\"byte-budget-exhausted\"}\n");
  EXPECT_FALSE(Join());
}

TEST_F(LineChatTest, BudgetEndsWhenALocalMessageDoesNotFit) {
  Start();
  // The junk is charged as the share reads it; a peer message sent last, and
  // its printed line, mark the moment all of it was charged, so the local
  // line below cannot overtake it.
  const std::string last = "{\"type\":\"message\",\"id\":\"" + kID + "\",\"text\":\"x\"}";
  const std::string ack = "{\"type\":\"message-delivered\",\"id\":\"" + kID + "\"}";
  // The printed message (59 bytes) and its receipt (58) are both charged, so they are taken off to
  // leave exactly 40. The local line below needs 50 + 81 = 131.
  SpendWithJunk(this, browser_.get(), MaximumBytes - 40 - last.size() - ack.size());
  BrowserSends(last);
  EXPECT_NE(out_.Next().value_or("").find("\"kind\":\"peer-message\""), std::string::npos);
  EXPECT_EQ(BrowserReceives(), ack);
  Type("this line makes a message of more than forty bytes");
  EXPECT_EQ(BrowserReceives(), "{\"type\":\"session-end\"}");
  EXPECT_EQ(out_.Next(), "{\"kind\":\"share-ended\",\"reason\":\"byte-budget-exhausted\"}\n");
  EXPECT_FALSE(Join());
}

TEST_F(LineChatTest, PeerSessionEndIsPrinted) {
  Start();
  // The peer's end is printed but not answered with a "session-end".
  BrowserSends("{\"type\":\"session-end\"}");
  EXPECT_EQ(out_.Next(), "{\"kind\":\"share-ended\",\"reason\":\"peer-ended\"}\n");
  EXPECT_FALSE(Join());
}

// The browser tab closed, or the path was lost: the channel just ends.
TEST_F(LineChatTest, ChannelEndWithoutSessionEndIsPrintedAsPeerEnded) {
  Start();
  // Run pops what is still queued before it looks at IsClosed, so a closed channel ends the chat
  // only once it is drained.
  browser_->Close().IgnoreError();
  EXPECT_EQ(out_.Next(), "{\"kind\":\"share-ended\",\"reason\":\"peer-ended\"}\n");
  EXPECT_FALSE(Join());
}

TEST_F(LineChatTest, EndOfInputSendsAndPrintsNothing) {
  Start();
  lines_.Close();
  EXPECT_FALSE(Join());
  EXPECT_EQ(out_.Pending(), 0u);
  // RunMessages only borrows the channel and leaves it open. Closing it here lets the browser's
  // wait end at once.
  local_->Close().IgnoreError();
  EXPECT_EQ(BrowserReceives(), "");  // the channel ended with nothing in it
}

TEST_F(LineChatTest, CancelWhileIdlePrintsExpiredOrCanceled) {
  Start();
  // The result is the same whether the cancel comes before the loop's first wait or during it, as
  // Run checks the context first in each turn.
  Cancel();
  EXPECT_FALSE(Join());
  EXPECT_EQ(out_.Next(), "{\"kind\":\"share-ended\",\"reason\":\"expired-or-canceled\"}\n");
}

TEST_F(LineChatTest, InputErrorEndsTheChatWithIt) {
  Start();
  // HandleLine looks at the error before the text, so the empty line is not skipped here.
  ASSERT_FALSE(lines_.Push(*base::Background(), InputLine{"", ErrInputInvalid}));
  EXPECT_TRUE(base::Is(Join(), ErrInputInvalid));
}

TEST_F(LineChatTest, OutputFailureEndsTheChat) {
  out_.Fail();
  Start();
  BrowserSends(PeerMessage(kID, "x"));
  base::Error err = Join();
  // WriteJSON replaces the writer's own error with ErrOutputFailed, so the "broken pipe" text does
  // not reach the caller.
  EXPECT_TRUE(base::Is(err, ErrOutputFailed)) << err.text();
  EXPECT_EQ(err.text(), "SHARE_OUTPUT_FAILED");
}

TEST(ValidMessageID, Table) {
  EXPECT_TRUE(ValidMessageID(kID));
  // Sixteen bytes of ff: "_" is six one bits, and "w" adds the last two followed by four zeros.
  EXPECT_TRUE(ValidMessageID("_____________________w"));
  EXPECT_FALSE(ValidMessageID(""));
  EXPECT_FALSE(ValidMessageID("AAECAwQFBgcICQoLDA0OD"));
  EXPECT_FALSE(ValidMessageID("AAECAwQFBgcICQoLDA0ODx"));
  // "+" belongs to the standard base64 alphabet; the URL form uses "-" in its place.
  EXPECT_FALSE(ValidMessageID("AAECAwQFBgcICQoLDA0O+w"));
  // Padding makes 24 characters, so the length check already refuses it.
  EXPECT_FALSE(ValidMessageID("AAECAwQFBgcICQoLDA0ODw=="));
}

}  // namespace
}  // namespace kestry::share
