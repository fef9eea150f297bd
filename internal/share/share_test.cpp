// The flows of Run: argument handling, consent, the link and the answer, and
// one whole line-chat share against a joiner built from the transport
// libraries, all on 127.0.0.1.
#include "internal/share/share.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/payload/payload.h"
#include "internal/peersession/session.h"
#include "internal/share/invitation.h"
#include "internal/share/options.h"
#include "internal/signaling/signaling.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::share {
namespace {

using namespace std::chrono_literals;

// Nothing leaves loopback: set before the stack reads its environment.
const bool kLoopbackOnly = [] {
  // The last argument of 1 makes setenv replace a value inherited from the shell, so the tester's
  // own settings cannot take effect here. The lambda runs while the constant is initialised, ahead
  // of main and of every test that creates a peer.
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

// An upper bound, not a delay: WaitFor and NextLink return as soon as what they wait for arrives,
// so the full 30 seconds pass only when something has failed.
constexpr auto kWait = 30s;
// What RunInitiator writes directly after the link, spelled out by hand so that a change of
// wording there shows up as a failed comparison. The text must stay byte for byte the same as in
// the flow.
const std::string kAnswerPrompt =
    "\n\nThe browser will show one encrypted answer token. Paste it here:\nanswer> ";

// Collects the output and lets a test wait until a text has appeared.
class WatchedWriter : public cli::io::Writer {
 public:
  // Runs on the thread of the flow under test. The result of TryPush becomes the result of the
  // write, so a chunk that the queue refuses reaches the flow as a failed write.
  base::Error Write(base::ByteView data) override {
    return chunks_.TryPush(std::string(base::AsText(data)));
  }
  // True once `needle` is in the output; false when the wait runs out.
  bool WaitFor(const std::string& needle) {
    // One deadline covers the whole wait, however many chunks arrive in the meantime.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    for (;;) {
      // The search comes before the first Pop, so a needle collected by an earlier call is found
      // without waiting. It covers the joined text and not the single chunk, so a needle split
      // over two writes is found too.
      if (text_.find(needle) != std::string::npos) return true;
      auto chunk = chunks_.Pop(*ctx);
      if (!chunk.ok()) return false;
      text_ += *chunk;
    }
  }
  // Everything written so far.
  std::string Text() {
    while (auto chunk = chunks_.TryPop()) text_ += *chunk;
    // The drained chunks stay in text_, so a later WaitFor or Text call still sees them.
    return text_;
  }

 private:
  // The queue is what crosses threads; text_ has no lock and belongs to the test's side, so
  // WaitFor and Text must be called from one thread.
  base::Queue<std::string> chunks_{1 << 16};
  std::string text_;
};

// Records what a run reports. The events vector has no lock: it is filled on the run's thread and
// may be read once the run has returned or been joined. A link needed while the run is still going
// comes through the queue instead. The observer holds a pointer to this object, which must
// therefore outlive the run.
struct Recorded {
  std::vector<Event> events;
  base::Queue<std::string> links{4};
  Observer observer() {
    return [this](const Event& e) {
      events.push_back(e);
      if (e.Kind == "invitation") links.TryPush(e.Value).IgnoreError();
    };
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.Kind);
    return out;
  }
};

// The secret and the sealed offer of a line-chat link.
struct V1Link {
  // The record is kept whole beside the offer taken from it, so that a test can also check fields
  // such as the size limit and the expiry.
  base::SecretBytes secret;
  base::json::Value record;
  signaling::Envelope offer;
};

// Splits a link of the form address, marker, secret, dot, record. With "#x6.v1.SSS.JJJ" at the end
// of the link, rest is "SSS.JJJ", the dot is at 3, the secret text is "SSS" and the record text
// "JJJ". A step that fails gives nullopt, which the callers treat as a failed test or an empty
// answer.
std::optional<V1Link> ParseV1Link(const std::string& link) {
  const std::string marker = "#x6.v1.";
  const size_t at = link.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = link.substr(at + marker.size());
  // The search starts behind the marker, whose own dots would otherwise be found first. The
  // base64url alphabet has no dot, so the first one here ends the secret.
  const size_t dot = rest.find('.');
  if (dot == std::string::npos) return std::nullopt;
  auto secret = signaling::ParseInvitationSecret(rest.substr(0, dot));
  auto json = base::Base64UrlDecode(rest.substr(dot + 1));
  if (!secret.ok() || !json.ok()) return std::nullopt;
  auto record = base::json::ReadStrict(base::AsText(*json));
  if (!record.ok() || record->Find("offer") == nullptr) return std::nullopt;
  // UnmarshalEnvelope reads JSON text, so the offer member is written out again before it is
  // parsed as an envelope.
  auto offer = signaling::UnmarshalEnvelope(base::json::Write(*record->Find("offer")));
  if (!offer.ok()) return std::nullopt;
  return V1Link{std::move(*secret), std::move(*record), std::move(*offer)};
}

// Blocks until the observer has seen the invitation event. A timeout gives an empty string, in
// which ParseV1Link finds no marker, so the caller's assertion on the parsed link reports it.
std::string NextLink(Recorded& recorded) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto link = recorded.links.Pop(*ctx);
  return link.ok() ? *link : std::string();
}

// ---- Arguments and context ----

TEST(Share, AbsentContextReaderOrWriter) {
  cli::io::MemoryReader in("");
  cli::io::StringWriter out;
  // Empty words parse successfully, which lets each of these calls get as far as the null check in
  // RunWithEvents with exactly one argument absent.
  EXPECT_TRUE(base::Is(share::Run(nullptr, {}, &in, &out, ""), ErrContextInvalid));
  EXPECT_TRUE(base::Is(share::Run(base::Background(), {}, nullptr, &out, ""), ErrContextInvalid));
  EXPECT_TRUE(base::Is(share::Run(base::Background(), {}, &in, nullptr, ""), ErrContextInvalid));
  // The words are judged first.
  EXPECT_TRUE(base::Is(share::Run(nullptr, {"--bogus"}, &in, &out, ""), ErrArgumentsInvalid));
  // The null check stands before the preview, so a writer that is present stays empty as well.
  EXPECT_EQ(out.Text(), "");
}

// Two layers refuse these words. The loop in ParseJoinOptions lets a repeated "--v2" pass and
// skips the log path without looking at it, so those refusals have to come from ParseOptions. An
// option that ParseOptions accepts for the initiator, but that the joiner does not take, is
// stopped by the loop.
TEST(Share, JoinFormsThatAreRefusedBeforeAnythingIsRead) {
  const std::vector<std::vector<std::string>> cases = {
      {"join"},
      {"join", "--v2", "--expires", "5m"},
      {"join", "--v2", "--allow", "message"},
      {"join", "--expires", "5m"},
      {"join", "--v2", "--v2"},
      {"join", "--v2", "--diagnostic-log"},
      {"join", "--v2", "--diagnostic-log", "relative/path.log"},
      {"join", "--diagnostic-log", "/tmp/kestry.log"},
      {"join", "--v2", "extra"},
  };
  for (const auto& words : cases) {
    // The input holds a ready "y" so that a run which started reading by mistake would be seen:
    // the check on Remaining below would find it gone.
    cli::io::MemoryReader in("y\n");
    cli::io::StringWriter out;
    base::Error err = share::Run(base::Background(), words, &in, &out, "");
    EXPECT_TRUE(base::Is(err, ErrArgumentsInvalid)) << words.size() << ": " << err.text();
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(in.Remaining(), "y\n");
  }
  // An invalid connect-page setting is an argument fault of the joiner.
  cli::io::MemoryReader in("y\n");
  cli::io::StringWriter out;
  base::Error err = share::Run(base::Background(), {"join", "--v2"}, &in, &out,
                               "https://elsewhere.example/connect");
  EXPECT_TRUE(base::Is(err, ErrArgumentsInvalid)) << err.text();
  // ParseJoinOptions replaces whatever error ParseOptions gives with its own, so the more specific
  // code must not show through here. The initiator passes the same fault on unchanged, as the next
  // test checks.
  EXPECT_FALSE(base::Is(err, ErrConnectURLInvalid));
  EXPECT_EQ(in.Remaining(), "y\n");
}

TEST(Share, InitiatorParseErrorsComeBackUnchanged) {
  cli::io::MemoryReader in("y\n");
  cli::io::StringWriter out;
  EXPECT_TRUE(base::Is(share::Run(base::Background(), {"--expires", "59s"}, &in, &out, ""),
                       ErrArgumentsInvalid));
  // With no words at all, the connect address is the one thing left that can be refused.
  base::Error err =
      share::Run(base::Background(), {}, &in, &out, "https://elsewhere.example/connect");
  EXPECT_TRUE(base::Is(err, ErrConnectURLInvalid)) << err.text();
  EXPECT_FALSE(base::Is(err, ErrArgumentsInvalid));
  // Both runs share this reader and writer, so one check covers both: parsing fails before the
  // preview is written and before the LineReader exists.
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(in.Remaining(), "y\n");
}

// The log option stands before "--v2", so the loop in ParseJoinOptions has to step over the path
// and carry on. The invitation error proves that the words were accepted and that the joiner went
// on to judge the pasted line.
TEST(Share, JoinWithDiagnosticLogRunsTheJoiner) {
  cli::io::MemoryReader in("not a link\n");
  cli::io::StringWriter out;
  base::Error err = share::Run(
      base::Background(), {"join", "--diagnostic-log", "/var/log/x.log", "--v2"}, &in, &out, "");
  EXPECT_TRUE(base::Is(err, ErrV2InvitationInvalid)) << err.text();
  // The failure travels in the returned error alone; the flow writes nothing about it after its
  // prompt.
  EXPECT_EQ(out.Text(),
            "Paste the intended peer's v2 invitation (kept out of command arguments):\n");
}

// ---- Initiator ----

TEST(ShareInitiator, RefusedConsentCreatesNothing) {
  // Consent is read with NextLine, not NextTokenLine, so an empty line counts as a refusal and is
  // not skipped. "yy" and "ye" show that neither a leading "y" nor an incomplete "yes" is enough.
  for (const char* answer : {"n\n", "\n", "yy\n", "ye\n"}) {
    // A pipe is used because the test writes to the same input again after the run; its write end
    // also stays open, so a refusal cannot be mistaken for the end of input.
    auto [pipe_in, pipe_out] = cli::io::NewPipe();
    ASSERT_FALSE(pipe_out->WriteString(answer));
    cli::io::StringWriter out;
    Recorded recorded;
    base::Error err =
        RunWithEvents(base::Background(), {}, pipe_in.get(), &out, "", recorded.observer());
    EXPECT_TRUE(base::Is(err, ErrConsentDenied)) << err.text();
    auto options = ParseOptions({}, "");
    ASSERT_TRUE(options.ok());
    // The output equals the preview and nothing more, so no link was printed after the refusal.
    EXPECT_EQ(out.Text(), InitiatorPreview(*options));
    ASSERT_EQ(recorded.kinds(), std::vector<std::string>{"approval"});
    EXPECT_EQ(recorded.events[0].Value, InitiatorApprovalSummary(DefaultDuration));
    // The reader has been stopped: input written now stays in the pipe.
    ASSERT_FALSE(pipe_out->WriteString("later\n"));
    uint8_t buf[16];
    // A reader thread still running could take this line first, which is why Run has to stop and
    // join it before returning.
    auto n = pipe_in->Read(base::MutableByteView(buf, sizeof buf));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "later\n");
  }
}

// The input holds a consent line and then ends, so the flow makes its offer, prints the link and
// fails at the first read for the answer. Spaces and capitals in " Yes " must not turn consent
// into a refusal.
TEST(ShareInitiator, InputEndingAfterConsentEndsAtTheAnswerPrompt) {
  for (bool v2 : {false, true}) {
    cli::io::MemoryReader in(" Yes \n");
    WatchedWriter out;
    Recorded recorded;
    std::vector<std::string> words = {"--expires", "90s"};
    if (v2) words.push_back("--v2");
    base::Error err = RunWithEvents(base::Background(), words, &in, &out, "", recorded.observer());
    EXPECT_TRUE(base::Is(err, ErrInputClosed)) << err.text();
    ASSERT_EQ(recorded.kinds(), (std::vector<std::string>{"approval", "invitation"}));
    EXPECT_EQ(recorded.events[0].Value, InitiatorApprovalSummary(std::chrono::seconds(90)));
    const std::string link = recorded.events[1].Value;
    auto options = ParseOptions(words, "");
    ASSERT_TRUE(options.ok());
    std::string expected = InitiatorPreview(*options);
    if (v2) expected += std::string(V2ConsentNote);
    expected += "\nInvitation (share only with the intended peer):\n" + link + kAnswerPrompt;
    // The link inside the expected text comes from the event, so this also proves that the
    // observer and the terminal were given the same link.
    EXPECT_EQ(out.Text(), expected);
    if (v2) {
      // With a start position of 0, rfind can match at the very beginning only, which makes this a
      // test for a prefix.
      EXPECT_EQ(link.rfind(std::string(DefaultConnectURL) + "#x6.v2.", 0), 0u) << link;
      auto decoded = DecodeV2Invitation(link, std::chrono::system_clock::now());
      ASSERT_TRUE(decoded.ok()) << decoded.error().text();
      EXPECT_EQ(decoded->Record.MaxBytes, 16384);
      EXPECT_EQ(decoded->Record.DurationMS, 90000);
    } else {
      EXPECT_EQ(link.rfind(std::string(DefaultConnectURL) + "#x6.v1.", 0), 0u) << link;
      auto parsed = ParseV1Link(link);
      ASSERT_TRUE(parsed.has_value()) << link;
      EXPECT_EQ(*parsed->record.Find("maxBytes")->ToInt64(), MaximumBytes);
      EXPECT_EQ(*parsed->record.Find("durationMs")->ToInt64(), 90000);
      // The clock is read after the run, so the expiry lies at most 90000 ms ahead. If the link
      // was made at T and this line runs at T+500, the remainder is 89500, inside the range
      // checked below.
      const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
      const int64_t expires = *parsed->record.Find("expiresAtUnixMs")->ToInt64();
      EXPECT_GT(expires, now_ms);
      EXPECT_LE(expires, now_ms + 90000);
    }
  }
}

// Runs the initiator on a pipe and answers its link with `answer_for`.
base::Error RunWithAnswer(const std::function<std::string(const std::string& link)>& answer_for) {
  // Needs no second thread: the observer is called on the run's own thread, so the answer is
  // already in the pipe when the flow begins to read for it. The consent line is put there even
  // before the run starts.
  auto [pipe_in, pipe_out] = cli::io::NewPipe();
  pipe_out->WriteString("y\n").IgnoreError();
  cli::io::StringWriter out;
  Observer observer = [&, w = pipe_out.get()](const Event& e) {
    // The added newline completes the line for the reader. An empty answer therefore becomes a
    // blank line, which the flow skips; it then waits until its lifetime ends, and the caller sees
    // a deadline error instead of the expected one.
    if (e.Kind == "invitation") w->WriteString(answer_for(e.Value) + "\n").IgnoreError();
  };
  return RunWithEvents(base::Background(), {}, pipe_in.get(), &out, "", observer);
}

// The first answer fails in DecodeAnswer; the others are well-formed tokens that fail later, at
// the codec or at the check of the signal type. The user gets the same code at each stage.
TEST(ShareInitiator, AnswersThatDoNotBelongAreRefused) {
  // Not a token at all.
  base::Error err = RunWithAnswer([](const std::string&) { return "kestry-answer-v1."; });
  EXPECT_TRUE(base::Is(err, ErrAnswerInvalid)) << err.text();

  // The initiator's own offer pasted back: the codec refuses the reflection.
  err = RunWithAnswer([](const std::string& link) {
    auto parsed = ParseV1Link(link);
    return parsed ? EncodeAnswer(parsed->offer) : std::string();
  });
  EXPECT_TRUE(base::Is(err, ErrAnswerInvalid)) << err.text();

  // An answer sealed under another secret.
  err = RunWithAnswer([](const std::string&) {
    auto secret = base::crypto::RandomBytes(32);
    // The role is the right one for an answer, so the foreign secret is what makes the codec
    // refuse it.
    auto codec = signaling::NewCodec(*secret, "joiner");
    signaling::Signal answer;
    answer.Type = std::string(signaling::SignalAnswer);
    answer.SDP = "v=0\r\n";
    auto envelope = (*codec)->Seal(answer);
    return envelope.ok() ? EncodeAnswer(*envelope) : std::string();
  });
  EXPECT_TRUE(base::Is(err, ErrAnswerInvalid)) << err.text();

  // The right secret, but an offer instead of an answer.
  err = RunWithAnswer([](const std::string& link) {
    auto parsed = ParseV1Link(link);
    if (!parsed) return std::string();
    auto codec = signaling::NewCodec(parsed->secret.view(), "joiner");
    signaling::Signal offer;
    offer.Type = std::string(signaling::SignalOffer);
    offer.SDP = "v=0\r\n";
    // Secret and role both match the run, which leaves the signal type as the fault; RunInitiator
    // compares it after opening the envelope.
    auto envelope = (*codec)->Seal(offer);
    return envelope.ok() ? EncodeAnswer(*envelope) : std::string();
  });
  EXPECT_TRUE(base::Is(err, ErrAnswerInvalid)) << err.text();
}

TEST(ShareInitiator, BlankLinesAtTheAnswerPromptAreSkipped) {
  // Each blank line gets the prompt again; the end of input after them is
  // still the end of input.
  cli::io::MemoryReader in("y\n\n  \n");
  WatchedWriter out;
  base::Error err = RunWithEvents(base::Background(), {}, &in, &out, "", Observer());
  EXPECT_TRUE(base::Is(err, ErrInputClosed)) << err.text();
  // The prompt appears three times: once with the link, then once for each of the two blank lines,
  // the second of which is blank only after trimming.
  EXPECT_TRUE(out.Text().ends_with("Paste it here:\nanswer> answer> answer> ")) << out.Text();

  // Blank lines before a wrong answer: it is still judged, and refused.
  err = RunWithAnswer([](const std::string&) { return "\n\n  kestry-answer-v1.  "; });
  EXPECT_TRUE(base::Is(err, ErrAnswerInvalid)) << err.text();
  // The text carries the right prefix, so AnswerPromptDetail has nothing to add and the bare code
  // remains.
  EXPECT_EQ(err.text(), "SHARE_ANSWER_INVALID");
}

// The link is recognised by its marker anywhere in the text, because an address stands before it;
// the tunnel tokens are recognised by how they begin.
TEST(ShareInitiator, TokensOfTheOtherKindAreNamedAtTheAnswerPrompt) {
  const std::vector<std::pair<std::function<std::string(const std::string&)>, std::string>> cases =
      {
          {[](const std::string& link) { return link; },
           "SHARE_ANSWER_INVALID: this is the invitation link; paste the answer token "
           "(kestry-answer-v1.) that the other side printed"},
          {[](const std::string&) { return "kestry-tunnel-answer-v1.AAAA"; },
           "SHARE_ANSWER_INVALID: this is a tunnel answer (kestry-tunnel-answer-v1.); paste the "
           "share answer token (kestry-answer-v1.) that the other side printed"},
          {[](const std::string&) { return "kestry-tunnel-v1.AAAA.BBBB"; },
           "SHARE_ANSWER_INVALID: this is a tunnel invitation (kestry-tunnel-v1.); paste the "
           "share answer token (kestry-answer-v1.) that the other side printed"},
      };
  for (const auto& [answer_for, want] : cases) {
    base::Error err = RunWithAnswer(answer_for);
    // Added words must not change what the error is: the dispatcher chooses its exit code by this
    // comparison.
    EXPECT_TRUE(base::Is(err, ErrAnswerInvalid)) << err.text();
    EXPECT_EQ(err.text(), want);
  }
}

TEST(ShareInitiator, CancelWhileWaitingForTheAnswer) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [pipe_in, pipe_out] = cli::io::NewPipe();
  ASSERT_FALSE(pipe_out->WriteString("y\n"));
  cli::io::StringWriter out;
  // The cancel happens inside the event, before the flow starts to wait, so the session derived
  // from ctx is already cancelled at the first read for an answer.
  Observer observer = [&, cancel = cancel](const Event& e) {
    if (e.Kind == "invitation") cancel();
  };
  base::Error err = RunWithEvents(ctx, {}, pipe_in.get(), &out, "", observer);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.text();
  EXPECT_TRUE(out.Text().ends_with("answer> "));
  ASSERT_FALSE(pipe_out->WriteString("later\n"));
  uint8_t buf[16];
  auto n = pipe_in->Read(base::MutableByteView(buf, sizeof buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "later\n");
}

// The caller's context ends after two seconds, well before the share's own lifetime. The session
// is derived from that context, so the earlier deadline is the one that counts.
TEST(ShareInitiator, DeadlineWhileWaitingForTheAnswer) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  auto [pipe_in, pipe_out] = cli::io::NewPipe();
  ASSERT_FALSE(pipe_out->WriteString("y\n"));
  cli::io::StringWriter out;
  Recorded recorded;
  base::Error err = RunWithEvents(ctx, {}, pipe_in.get(), &out, "", recorded.observer());
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.text();
  // The invitation event shows that the deadline struck at the answer prompt and not while the
  // offer was still being made.
  EXPECT_EQ(recorded.kinds(), (std::vector<std::string>{"approval", "invitation"}));
}

// ---- Joiner ----

// A v2 link whose offer is sealed by an initiator codec of `secret` (or
// of another secret), with a signal of `type`.
std::string V2Link(base::ByteView secret, base::ByteView sealing_secret, std::string_view type) {
  // The link carries one secret while the offer is sealed with the other. Passing equal values
  // gives a link that the joiner can open; different ones give a well-formed link whose offer does
  // not open.
  auto codec = signaling::NewCodec(sealing_secret, "initiator");
  signaling::Signal signal;
  signal.Type = std::string(type);
  // This minimal description is enough because no test that uses these links gets past consent, so
  // it is not handed to a peer.
  signal.SDP = "v=0\r\n";
  auto envelope = (*codec)->Seal(signal);
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  Invitation record = MakeInvitation(true, now_ms + 120000, std::chrono::minutes(2), *envelope);
  auto link = EncodeInvitation(DefaultConnectURL, secret, record);
  return ToV2Link(*link);
}

TEST(ShareJoiner, LinkAndOfferChecksAndConsent) {
  const base::Bytes secret(32, 1);
  const base::Bytes other(32, 2);
  struct Case {
    std::string input;
    base::Error want;
    // True when the offer opened and the preview was shown; the joiner checks the offer first, so
    // a bad one must leave no trace of a preview.
    bool previewed;
  };
  // The bad offers are followed by a "y" that is ready to be read, which shows that consent cannot
  // rescue them. A good link with nothing behind it reaches the consent question and meets the end
  // of input there.
  const std::vector<Case> cases = {
      {"https://" + std::string(ConnectPageHost) + "/connect#x6.v2.abc\n", ErrV2InvitationInvalid,
       false},
      {V2Link(secret, other, signaling::SignalOffer) + "\ny\n", ErrOfferInvalid, false},
      {V2Link(secret, secret, signaling::SignalAnswer) + "\ny\n", ErrOfferInvalid, false},
      {V2Link(secret, secret, signaling::SignalOffer) + "\nno\n", ErrConsentDenied, true},
      {V2Link(secret, secret, signaling::SignalOffer) + "\n", ErrInputClosed, true},
      {"", ErrInputClosed, false},
      // Blank lines before the link are skipped; after them the link is
      // judged as any other, and the end of input is still the end.
      {"\n \n\t" + V2Link(secret, secret, signaling::SignalOffer) + " \nno\n", ErrConsentDenied,
       true},
      {"\n\n", ErrInputClosed, false},
      {"\n" + V2Link(secret, other, signaling::SignalOffer) + "\ny\n", ErrOfferInvalid, false},
  };
  for (const Case& c : cases) {
    cli::io::MemoryReader in(c.input);
    cli::io::StringWriter out;
    Recorded recorded;
    base::Error err =
        RunWithEvents(base::Background(), {"join", "--v2"}, &in, &out, "", recorded.observer());
    EXPECT_TRUE(base::Is(err, c.want)) << err.text();
    const std::string prompt =
        "Paste the intended peer's v2 invitation (kept out of command arguments):\n";
    EXPECT_EQ(out.Text().rfind(prompt, 0), 0u);
    if (c.previewed) {
      EXPECT_NE(out.Text().find("Temporary v2 message connection\n"), std::string::npos);
      EXPECT_TRUE(out.Text().ends_with("Allow connection? [y/N]: "));
      ASSERT_EQ(recorded.kinds(), std::vector<std::string>{"approval"});
      // Only the beginning is compared, since the summary goes on with an expiry that differs from
      // run to run.
      EXPECT_EQ(recorded.events[0].Value.rfind("Temporary peer connection. Expires ", 0), 0u);
    } else {
      // Blank lines bring no second prompt here: RunJoiner passes NextTokenLine an empty one,
      // unlike the initiator.
      EXPECT_EQ(out.Text(), prompt);
      EXPECT_TRUE(recorded.events.empty());
    }
  }
}

TEST(ShareJoiner, TokensOfTheOtherKindAreNamed) {
  const base::Bytes secret(32, 1);
  std::string v1 = V2Link(secret, secret, signaling::SignalOffer);
  // The marker is 7 characters long, and swapping it leaves the secret and the record as they
  // were, so the marker alone decides that this is the wrong kind of link.
  v1.replace(v1.find("#x6.v2."), 7, "#x6.v1.");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kestry-answer-v1.AAAA",
       "SHARE_V2_INVITATION_INVALID: this is an answer token (kestry-answer-v1.); paste the "
       "invitation link that kestry share --v2 printed"},
      {v1,
       "SHARE_V2_INVITATION_INVALID: this is a line-chat link (#x6.v1.) for a browser; paste the "
       "link that kestry share --v2 printed (#x6.v2.)"},
      {"kestry-tunnel-v1.AAAA.BBBB",
       "SHARE_V2_INVITATION_INVALID: this is a tunnel token; paste the invitation link that "
       "kestry share --v2 printed"},
      // A damaged link of the right kind keeps the bare code.
      {"https://" + std::string(ConnectPageHost) + "/connect#x6.v2.abc",
       "SHARE_V2_INVITATION_INVALID"},
  };
  for (const auto& [pasted, want] : cases) {
    // The leading blank line checks that the extra words describe the first line with content, not
    // the first line read.
    cli::io::MemoryReader in("\n" + pasted + "\ny\n");
    cli::io::StringWriter out;
    base::Error err = share::Run(base::Background(), {"join", "--v2"}, &in, &out, "");
    EXPECT_TRUE(base::Is(err, ErrV2InvitationInvalid)) << err.text();
    EXPECT_EQ(err.text(), want);
  }
}

// ---- A whole line-chat share ----

TEST(ShareEndToEnd, LineChatWithAJoinerOfOurOwnLibraries) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto [pipe_in, pipe_out] = cli::io::NewPipe();
  WatchedWriter out;
  Recorded recorded;
  Observer observer = recorded.observer();
  // Starts as an error so that the success expected at the end must have been stored by the run
  // itself.
  base::Error result = base::Error::New("not finished");
  std::thread run([&] { result = RunWithEvents(ctx, {}, pipe_in.get(), &out, "", observer); });

  ASSERT_FALSE(pipe_out->WriteString("y\n"));
  const std::string link = NextLink(recorded);
  auto parsed = ParseV1Link(link);
  ASSERT_TRUE(parsed.has_value()) << link;

  // The browser's part: open the offer, answer it, go direct, open the channel.
  auto codec = signaling::NewCodec(parsed->secret.view(), "joiner");
  ASSERT_TRUE(codec.ok());
  auto offer = (*codec)->Open(parsed->offer);
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  std::optional<signaling::Envelope> answer;
  // The sink borrows the codec and the answer slot. Both are declared before the peer, so they are
  // destroyed after it.
  signaling::Codec* sealer = codec->get();
  webrtcpeer::Options options;
  // Matches the initiator's own setting: the whole answer must fit in the one token that is pasted
  // back.
  options.DisableTrickleICE = true;
  auto peer = webrtcpeer::New(
      "joiner",
      [&answer, sealer](const base::Context&, const signaling::Signal& s) -> base::Error {
        auto sealed = sealer->Seal(s);
        if (!sealed.ok()) return sealed.error();
        answer = *sealed;
        return base::Error();
      },
      options);
  ASSERT_TRUE(peer.ok()) << peer.error().text();
  ASSERT_FALSE((*peer)->HandleSignal(*ctx, *offer));
  // HandleSignal has to call the sink before it returns, since the answer is sealed and sent on
  // straight away.
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(pipe_out->WriteString(EncodeAnswer(*answer) + "\n"));
  // The wait can succeed only after the answer has been written to the pipe, because the initiator
  // has no remote description until it reads it.
  auto [state, direct_err] = (*peer)->WaitDirect(*ctx, 0);
  ASSERT_FALSE(direct_err) << direct_err.text();
  auto channel = payload::Open(*ctx, *peer, parsed->secret.view(), "joiner");
  ASSERT_TRUE(channel.ok()) << channel.error().text();
  ASSERT_TRUE(out.WaitFor("). Type a message, or /stop to end.\n"));
  // The prompt ends without a newline and the typed answer is not echoed into the output, so the
  // next text follows on the same line.
  EXPECT_NE(out.Text().find("answer> Connected: Direct ("), std::string::npos) << out.Text();

  // A failed receive gives an empty string, so the comparison or the parse that follows reports
  // it.
  auto receive = [&]() -> std::string {
    auto item = (*channel)->Incoming().Pop(*ctx);
    return item.ok() ? std::string(base::AsText(item->view())) : std::string();
  };
  const std::string id = "AAECAwQFBgcICQoLDA0ODw";
  ASSERT_FALSE(
      (*channel)->Send(*ctx, base::AsBytes("{\"type\":\"message\",\"id\":\"" + id +
                                           "\",\"text\":\"from the browser\",\"sentAt\":42}")));
  // The chat must acknowledge with the very id it was sent, and the same id appears in the line it
  // prints below.
  EXPECT_EQ(receive(), "{\"type\":\"message-delivered\",\"id\":\"" + id + "\"}");
  EXPECT_TRUE(out.WaitFor("{\"id\":\"" + id +
                          "\",\"kind\":\"peer-message\",\"sentAt\":42,\"text\":\"from the "
                          "browser\"}\n"));

  ASSERT_FALSE(pipe_out->WriteString("hello from the terminal\n"));
  // The message is parsed instead of compared as text because its id is random.
  auto sent = base::json::ReadStrict(receive());
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->Find("type")->AsString(), "message");
  EXPECT_EQ(sent->Find("text")->AsString(), "hello from the terminal");

  ASSERT_FALSE((*channel)->Send(*ctx, base::AsBytes(std::string("{\"type\":\"session-end\"}"))));
  run.join();
  EXPECT_FALSE(result) << result.text();
  EXPECT_TRUE(out.Text().ends_with("{\"kind\":\"share-ended\",\"reason\":\"peer-ended\"}\n"));
  // The line chat adds no events of its own: RunMessages is not given the observer.
  EXPECT_EQ(recorded.kinds(), (std::vector<std::string>{"approval", "invitation"}));
  (*channel)->Close().IgnoreError();
  (*peer)->Close().IgnoreError();
  cancel();
}

// Both flows of this command, each on its own thread: the initiator's link
// goes to the joiner's input, the joiner's answer to the initiator's.
TEST(ShareEndToEnd, V2InitiatorAndJoinerReachTheirConsoles) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto [i_in, i_to] = cli::io::NewPipe();
  auto [j_in, j_to] = cli::io::NewPipe();
  WatchedWriter i_out, j_out;
  base::Queue<std::string> active{4};
  // Each list is filled on its own run's thread and read after both joins. The observers drop a
  // kind equal to the one before, so repeated console events do not disturb the order checked at
  // the end.
  std::vector<std::string> i_kinds, j_kinds;
  // The two pipes are crossed: this observer writes the link to the joiner's input, and the
  // joiner's observer writes the answer to the initiator's.
  Observer i_observer = [&, to = j_to.get()](const Event& e) {
    if (i_kinds.empty() || i_kinds.back() != e.Kind) i_kinds.push_back(e.Kind);
    if (e.Kind == "invitation") to->WriteString(e.Value + "\n").IgnoreError();
    if (e.Kind == "active") active.TryPush("initiator").IgnoreError();
  };
  Observer j_observer = [&, to = i_to.get()](const Event& e) {
    if (j_kinds.empty() || j_kinds.back() != e.Kind) j_kinds.push_back(e.Kind);
    if (e.Kind == "answer") to->WriteString(e.Value + "\n").IgnoreError();
    if (e.Kind == "active") active.TryPush("joiner").IgnoreError();
  };
  ASSERT_FALSE(i_to->WriteString("y\n"));
  base::Error i_result = base::Error::New("not finished");
  base::Error j_result = base::Error::New("not finished");
  std::thread initiator(
      [&] { i_result = RunWithEvents(ctx, {"--v2"}, i_in.get(), &i_out, "", i_observer); });
  std::thread joiner([&] {
    j_result = RunWithEvents(ctx, {"join", "--v2"}, j_in.get(), &j_out, "", j_observer);
  });
  // The joiner's consent follows its link on the same input.
  ASSERT_TRUE(j_out.WaitFor("Allow connection? [y/N]: "));
  ASSERT_FALSE(j_to->WriteString("y\n"));
  // Either side may become active first, so two arrivals are counted and the names are not
  // compared. Stopping waits for both, otherwise one side could end before its console had
  // started.
  for (int i = 0; i < 2; ++i) {
    auto side = active.Pop(*ctx);
    ASSERT_TRUE(side.ok()) << "initiator:\n" << i_out.Text() << "\njoiner:\n" << j_out.Text();
  }
  // The initiator stops; the joiner sees its peer end in order and ends
  // with success, saying so.
  ASSERT_FALSE(i_to->WriteString("/stop\n"));
  initiator.join();
  joiner.join();
  EXPECT_FALSE(i_result) << i_result.text();
  EXPECT_FALSE(j_result) << j_result.text();
  EXPECT_TRUE(j_out.Text().ends_with("\n{\"kind\":\"share-ended\",\"reason\":\"peer-ended\"}\n"))
      << j_out.Text();
  // The side that typed the stop must not report that its peer ended the share.
  EXPECT_EQ(i_out.Text().find("peer-ended"), std::string::npos);
  EXPECT_NE(i_out.Text().find("#x6.v2."), std::string::npos);
  EXPECT_NE(i_out.Text().find("answer> Connected: Direct ("), std::string::npos);
  // RunInitiator prints the connected line itself, while RunJoiner goes from the direct path to
  // the console without one.
  EXPECT_EQ(j_out.Text().find("Connected: Direct"), std::string::npos);
  EXPECT_NE(j_out.Text().find("\nkestry-answer-v1."), std::string::npos);
  // The size is checked first, as the range of three below would otherwise run past the end of a
  // shorter list.
  ASSERT_GE(i_kinds.size(), 3u);
  // Only the first three kinds are fixed; the console may report more after it becomes active.
  EXPECT_EQ((std::vector<std::string>(i_kinds.begin(), i_kinds.begin() + 3)),
            (std::vector<std::string>{"approval", "invitation", "active"}));
  ASSERT_GE(j_kinds.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(j_kinds.begin(), j_kinds.begin() + 3)),
            (std::vector<std::string>{"approval", "answer", "active"}));
  cancel();
}

}  // namespace
}  // namespace kestry::share
