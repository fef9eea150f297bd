/*
 * Tests the pure parts of the tunnel: option parsing, endpoint reading and writing, and the
 * invitation and answer tokens. TestEnvelope and TestInvitation build valid samples, and most
 * refusal cases change one detail of a valid input so that the expected error has a single cause.
 * Token tests encode a sample, decode it again and then feed the decoder damaged text. The time is
 * passed in as an argument, so no result depends on the real clock.
 */
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {
namespace {

using std::chrono::milliseconds;

// The two features differ in default budgets and in the highest stream count, so the option tests
// run with both.
constexpr uint32_t kTCP = featurecap::TCPConnect;
constexpr uint32_t kSSH = featurecap::SSHForward;

// The IV is 12 bytes, a length the encoder insists on: the Answer test below shows 11 bytes being
// refused. The fill bytes 7 and 9 are arbitrary, since nothing here opens the envelope.
signaling::Envelope TestEnvelope() {
  signaling::Envelope e;
  e.Version = 1;
  e.IV = base::Base64UrlEncode(base::Bytes(12, 7));
  e.Ciphertext = base::Base64UrlEncode(base::Bytes(40, 9));
  return e;
}

// Keeps expiry equal to issue time plus duration, a rule that both the encoder and the decoder
// enforce. A test that changes one of the three time fields alone therefore gets an invalid
// invitation.
Invitation TestInvitation(int64_t issued_ms, uint32_t feature = kTCP) {
  Descriptor d{4, {127, 0, 0, 1}, 22};
  auto resource = protocol::tcpresource::Marshal(d);
  Invitation inv;
  inv.Schema = std::string(InvitationSchema);
  inv.Feature = feature;
  inv.Resource = base::Base64UrlEncode(*resource);
  inv.IssuedAtUnixMS = issued_ms;
  inv.DurationMS = 600000;
  inv.ExpiresAtUnixMS = issued_ms + 600000;
  inv.MaxStreams = 4;
  inv.MaxBytes = 67108864;
  inv.Offer = TestEnvelope();
  return inv;
}

// Exactly 32 bytes, the only secret length used for a good token; EncodeRefusals tries 31.
const base::Bytes kSecret(32, 0x42);
// A fixed issue time in Unix milliseconds. Clock cases are written as offsets from it.
constexpr int64_t kIssued = 1700000000000;
WallTime At(int64_t ms) { return WallTime(milliseconds(ms)); }

// With only a target given, the budgets come from the feature: 4 streams and 64 MiB for TCP, 2
// streams and 16 MiB for SSH.
TEST(ProvideOptions, DefaultsPerPreset) {
  auto tcp = ParseProvideOptions({"--target", "127.0.0.1:22"}, kTCP);
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->Duration, std::chrono::minutes(10));
  EXPECT_EQ(tcp->MaxStreams, 4u);
  EXPECT_EQ(tcp->MaxBytes, 67108864u);
  EXPECT_EQ(tcp->Target, (Descriptor{4, {127, 0, 0, 1}, 22}));
  auto ssh = ParseProvideOptions({"--target", "127.0.0.1:22"}, kSSH);
  ASSERT_TRUE(ssh.ok());
  EXPECT_EQ(ssh->MaxStreams, 2u);
  EXPECT_EQ(ssh->MaxBytes, 16777216u);
  // 514 lies between the two known features 513 and 515, so this shows that the feature is matched
  // exactly and not as a range.
  EXPECT_TRUE(base::Is(ParseProvideOptions({"--target", "127.0.0.1:22"}, 514).error(),
                       ErrArgumentsInvalid));
}

TEST(ProvideOptions, Table) {
  struct Case {
    // Words placed after a valid "--target", so a row holds only the option under test and a
    // "--target" row becomes a repeat.
    std::vector<std::string> extra;
    uint32_t feature;
    bool ok;
  };
  // Rows sit on both sides of each limit. A lifetime runs from 60 s to 30 min in whole seconds:
  // 1.5m is 90 s and passes, while 1m0.5s is in range but has a fraction. Streams go up to 8 for
  // TCP and 4 for SSH. Bytes stop at 4294967295, the largest uint32_t; signs are refused but
  // leading zeros are not.
  const std::vector<Case> cases = {
      {{"--expires", "60s"}, kTCP, true},
      {{"--expires", "1m"}, kTCP, true},
      {{"--expires", "30m"}, kTCP, true},
      {{"--expires", "1.5m"}, kTCP, true},
      {{"--expires", "59s"}, kTCP, false},
      {{"--expires", "30m1s"}, kTCP, false},
      {{"--expires", "1500ms"}, kTCP, false},
      {{"--expires", "1m0.5s"}, kTCP, false},
      {{"--max-streams", "8"}, kTCP, true},
      {{"--max-streams", "8"}, kSSH, false},
      {{"--max-streams", "4"}, kSSH, true},
      {{"--max-streams", "0"}, kTCP, false},
      {{"--max-bytes", "0"}, kTCP, false},
      {{"--max-bytes", "+5"}, kTCP, false},
      {{"--max-bytes", "-1"}, kTCP, false},
      {{"--max-bytes", "4294967296"}, kTCP, false},
      {{"--max-bytes", "4294967295"}, kTCP, true},
      {{"--max-bytes", "007"}, kTCP, true},
      {{"--max-bytes", ""}, kTCP, false},
      {{"--target", "127.0.0.1:23"}, kTCP, false},  // repeated flag
      {{"--max-bytes"}, kTCP, false},               // flag without value
      {{"--bogus", "1"}, kTCP, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.extra;
    words.insert(words.begin(), {"--target", "127.0.0.1:22"});
    auto r = ParseProvideOptions(words, c.feature);
    EXPECT_EQ(r.ok(), c.ok) << ::testing::PrintToString(c.extra);
    if (!r.ok()) {
      EXPECT_TRUE(base::Is(r.error(), ErrArgumentsInvalid));
    }
  }
  // Options may come in any order, so a target given last is still found; leaving it out
  // altogether is an error.
  auto ordered = ParseProvideOptions({"--max-streams", "3", "--target", "10.0.0.5:5432"}, kTCP);
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->MaxStreams, 3u);
  EXPECT_FALSE(ParseProvideOptions({"--max-streams", "3"}, kTCP).ok());
  // The fraction must survive parsing: 1.5 minutes is 90 seconds, not 60 or 120.
  auto exp = ParseProvideOptions({"--target", "127.0.0.1:22", "--expires", "1.5m"}, kTCP);
  EXPECT_EQ(exp->Duration, std::chrono::seconds(90));
}

// A refused option keeps its code and says which option, the value given
// and what the option takes.
TEST(ProvideOptions, FaultsNameTheOptionAndWhatItTakes) {
  struct Case {
    std::vector<std::string> words;
    uint32_t feature;
    std::string text;
  };
  const std::string code = "TUNNEL_ARGUMENTS_INVALID: ";
  // The range in the text follows the feature, 1 to 4 for SSH and 1 to 8 for TCP. A long value is
  // cut so that it cannot flood the message: of the 100 nines, 64 are shown, followed by "...".
  const std::vector<Case> cases = {
      {{"--target", "127.0.0.1:22", "--max-bytes", "200M"},
       kTCP,
       "--max-bytes 200M: a whole number of bytes from 1 to 4294967295"},
      {{"--target", "127.0.0.1:22", "--expires", "1h"},
       kSSH,
       "--expires 1h: a lifetime from 1m to 30m in whole seconds, such as 10m"},
      {{"--target", "127.0.0.1:22", "--max-streams", "5"},
       kSSH,
       "--max-streams 5: a whole number from 1 to 4"},
      {{"--target", "127.0.0.1:22", "--max-streams", "9"},
       kTCP,
       "--max-streams 9: a whole number from 1 to 8"},
      {{"--target", "localhost:22"},
       kTCP,
       "--target localhost:22: a numeric IPv4 or IPv6 address and a port, such as "
       "127.0.0.1:22 or [::1]:22"},
      {{"--target", "127.0.0.1:22", "--target", "127.0.0.1:23"}, kTCP, "--target given twice"},
      {{"--target", "127.0.0.1:22", "--max-bytes"}, kTCP, "--max-bytes needs a value"},
      {{"--target", "127.0.0.1:22", "--bogus", "1"}, kTCP, "unknown option --bogus"},
      {{"--expires", "10m"}, kTCP, "--target is required"},
      {{"--target", "127.0.0.1:22", "--max-bytes", std::string(100, '9')},
       kTCP,
       "--max-bytes " + std::string(64, '9') +
           "...: a whole number of bytes from 1 to "
           "4294967295"},
  };
  for (const Case& c : cases) {
    auto r = ParseProvideOptions(c.words, c.feature);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(c.words);
    EXPECT_TRUE(base::Is(r.error(), ErrArgumentsInvalid));
    // Compares the whole text, so any change of wording in the parser must be made here too. The
    // check above it shows that added detail does not stop the error from matching its code.
    EXPECT_EQ(r.error().text(), code + c.text);
  }
  // A join without a value gets the usage sentence, not the "needs a value" text of provide,
  // because join accepts just one fixed form.
  const std::vector<std::pair<std::vector<std::string>, std::string>> joins = {
      {{"--listen", "0.0.0.0:2222"},
       "--listen 0.0.0.0:2222: a loopback address and a port, such as 127.0.0.1:2222 or "
       "[::1]:2222"},
      {{"--listen"}, "join takes exactly --listen <loopback-ip>:<port>"},
  };
  for (const auto& [words, text] : joins) {
    auto r = ParseJoinOptions(words);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrArgumentsInvalid));
    EXPECT_EQ(r.error().text(), code + text);
  }
}

TEST(Endpoints, ExactSyntax) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A target must be a numeric unicast address with a port from 1 to 65535. Unspecified,
  // broadcast, multicast and IPv4-mapped addresses are refused, as is link-local fe80::1 without a
  // zone. Leading zeros, spaces, a prefix length and a signed port fail too, so nothing is trimmed
  // or normalized on the way in.
  const std::vector<Case> cases = {
      {"10.0.0.5:5432", true},
      {"[2001:db8::1]:22", true},
      {"[2001:db8::1%eth0]:22", true},
      {"localhost:22", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1", false},
      {"0.0.0.0:22", false},
      {"255.255.255.255:22", false},
      {"224.0.0.1:22", false},
      {"[::ffff:127.0.0.1]:22", false},
      {"[fe80::1]:22", false},
      {"127.0.0.1/8:22", false},
      {"127.000.0.1:22", false},
      {" 127.0.0.1:22", false},
      {"127.0.0.1:22 ", false},
      {"127.0.0.1:65536", false},
      {"*:22", false},
      {"[::1]22", false},
      {"1.2.3.4:+22", false},
      {"[::]:22", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseExactEndpoint(c.text).ok(), c.ok) << c.text;
  }
  // A zone is accepted on input but is not part of the formatted descriptor: "%eth0" is gone from
  // the output.
  auto v6 = parseExactEndpoint("[2001:db8::1%eth0]:22");
  EXPECT_EQ(v6->AddressFamily, 6u);
  EXPECT_EQ(FormatEndpoint(*v6), "[2001:db8::1]:22");
}

TEST(Endpoints, JoinListener) {
  EXPECT_TRUE(ParseJoinOptions({"--listen", "127.0.0.2:8022"}).ok());
  EXPECT_TRUE(ParseJoinOptions({"--listen", "[::1]:8022"}).ok());
  EXPECT_FALSE(ParseJoinOptions({"--listen", "10.0.0.5:8022"}).ok());
  EXPECT_FALSE(ParseJoinOptions({"--listen", "127.0.0.1:8022", "x"}).ok());
  EXPECT_FALSE(ParseJoinOptions({"--target", "127.0.0.1:8022"}).ok());
  EXPECT_FALSE(ParseJoinOptions({}).ok());
}

TEST(Endpoints, Format) {
  EXPECT_EQ(FormatEndpoint({4, {192, 0, 2, 7}, 22}), "192.0.2.7:22");
  base::Bytes v6(16, 0);
  // Bytes 4 to 14 stay zero, which gives the run of zero groups that is written as "::".
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
  EXPECT_EQ(FormatEndpoint({6, v6, 22}), "[2001:db8::1]:22");
  // Only the third group is zero here. A single zero group is written as "0", since "::" is kept
  // for longer runs.
  base::Bytes one_zero = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  EXPECT_EQ(FormatEndpoint({6, one_zero, 1}), "[2001:db8:0:1:1:1:1:1]:1");
  base::Bytes mapped(16, 0);
  // Ten zero bytes, two 0xff bytes and then the IPv4 address make the mapped form, which prints as
  // plain IPv4.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127, mapped[15] = 1;
  EXPECT_EQ(FormatEndpoint({6, mapped, 80}), "127.0.0.1:80");
  // Family 4 needs four bytes. The function returns a string and has no error path, so three bytes
  // yield the word "invalid".
  EXPECT_EQ(FormatEndpoint({4, {1, 2, 3}, 80}), "invalid");
  // Seconds are written even when zero, so ten minutes reads "10m0s".
  EXPECT_EQ(formatLifetime(std::chrono::minutes(10)), "10m0s");
  EXPECT_EQ(formatLifetime(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(formatLifetime(std::chrono::minutes(30)), "30m0s");
}

TEST(Invitation, RoundTripAndClock) {
  auto token = EncodeInvitation(kSecret, TestInvitation(kIssued));
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_EQ(token->substr(0, InvitationPrefix.size()), InvitationPrefix);
  auto dec = DecodeInvitation(*token, At(kIssued + 1000));
  ASSERT_TRUE(dec.ok()) << dec.error().text();
  EXPECT_EQ(base::Bytes(dec->Secret.view().begin(), dec->Secret.view().end()), kSecret);
  EXPECT_EQ(dec->Target, (Descriptor{4, {127, 0, 0, 1}, 22}));
  EXPECT_EQ(dec->Invitation.MaxStreams, 4u);
  EXPECT_EQ(dec->Invitation.Offer, TestEnvelope());

  struct Clock {
    int64_t now;
    base::Error want;
  };
  // The start allows 30 s of lag, inclusive: 30000 ms early passes and 31000 ms early does not.
  // The end has no such allowance and is exclusive: 599999 ms after issue passes, 600000 ms is
  // expired.
  for (const Clock& c : std::vector<Clock>{
           {kIssued - 20000, base::Error()},
           {kIssued - 30000, base::Error()},
           {kIssued - 31000, ErrInvitationNotYetValid},
           {kIssued + 599999, base::Error()},
           {kIssued + 600000, ErrInvitationExpired},
       }) {
    auto r = DecodeInvitation(*token, At(c.now));
    // A default-constructed Error is false and stands for success in this table.
    if (c.want) {
      EXPECT_TRUE(base::Is(r.error(), c.want)) << c.now - kIssued;
    } else {
      EXPECT_TRUE(r.ok()) << c.now - kIssued;
    }
  }
}

TEST(Invitation, EncodeRefusals) {
  EXPECT_TRUE(base::Is(EncodeInvitation(base::Bytes(31), TestInvitation(kIssued)).error(),
                       ErrInvitationSecretInvalid));
  auto bad = TestInvitation(kIssued);
  // The duration becomes 599999 while expiry minus issue time is still 600000, so the fields
  // disagree.
  bad.DurationMS -= 1;
  EXPECT_TRUE(base::Is(EncodeInvitation(kSecret, bad).error(), ErrInvitationInvalid));
  // An offer big enough that the token would not fit on one input line.
  auto big = TestInvitation(kIssued);
  // 44990 bytes become 59987 base64url characters. The JSON around them is encoded once more,
  // which grows it by a third to about 80000 characters, past the 65535 a token may have.
  big.Offer.Ciphertext = base::Base64UrlEncode(base::Bytes(44990, 1));
  ASSERT_LE(big.Offer.Ciphertext.size(), 60000u);
  auto r = EncodeInvitation(kSecret, big);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrInvitationTooLarge));
}

// Assembles a token by hand, bypassing the checks in EncodeInvitation, so that JSON the encoder
// would never write can reach the decoder.
std::string TokenWithJSON(const std::string& json) {
  return std::string(InvitationPrefix) + *signaling::EncodeInvitationSecret(kSecret) + "." +
         base::Base64UrlEncode(base::AsBytes(json));
}

TEST(Invitation, StrictReader) {
  // The unchanged JSON must decode first; otherwise the refusals below would prove nothing about
  // their edits.
  const std::string good = MarshalInvitationJSON(TestInvitation(kIssued));
  ASSERT_TRUE(DecodeInvitation(TokenWithJSON(good), At(kIssued)).ok());
  // Changes the first match only. If the text is absent, find returns npos and
  // std::string::replace throws, so a stale pattern fails the test instead of passing unedited
  // JSON.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Covers unknown members, also inside the nested offer, trailing data, duplicates that differ in
  // case, and numbers that are fractional, negative, quoted or above uint32_t. The last two edits
  // are well-formed JSON that breaks a rule on values.
  const std::vector<std::string> refused = {
      replace("\"maxStreams\"", "\"extra\":1,\"maxStreams\""),
      good + "{}",
      replace("\"maxStreams\":4", "\"maxStreams\":4,\"MAXSTREAMS\":4"),
      replace("\"maxStreams\":4", "\"maxStreams\":4.0"),
      replace("\"maxStreams\":4", "\"maxStreams\":-4"),
      replace("\"maxBytes\":67108864", "\"maxBytes\":4294967296"),
      replace("\"maxStreams\":4", "\"maxStreams\":\"4\""),
      replace("\"iv\"", "\"nonce\":\"x\",\"iv\""),
      replace("\"durationMs\":600000", "\"durationMs\":599999"),
      replace("kestry.tunnel-invitation/v1", "kestry.tunnel-invitation/v2"),
  };
  for (const std::string& json : refused) {
    auto r = DecodeInvitation(TokenWithJSON(json), At(kIssued));
    EXPECT_TRUE(base::Is(r.error(), ErrInvitationInvalid)) << json;
  }
  // Member names match without regard to letter case.
  EXPECT_TRUE(
      DecodeInvitation(TokenWithJSON(replace("\"maxStreams\"", "\"MaxStreams\"")), At(kIssued))
          .ok());
  // Token shape.
  const std::string token = TokenWithJSON(good);
  const std::string secret_text = *signaling::EncodeInvitationSecret(kSecret);
  // The decoder does not trim or repair: an extra part, padding on either part, outer spaces,
  // another version prefix and empty text each fail.
  const std::vector<std::string> shapes = {
      token + ".x",
      std::string(InvitationPrefix) + secret_text + "=." +
          base::Base64UrlEncode(base::AsBytes(good)),
      token + "=",
      " " + token,
      token + " ",
      "kestry-tunnel-v2." + token.substr(InvitationPrefix.size()),
      "",
  };
  for (const std::string& t : shapes) {
    EXPECT_TRUE(base::Is(DecodeInvitation(t, At(kIssued)).error(), ErrInvitationInvalid)) << t;
  }
}

TEST(Answer, RoundTripAndRefusals) {
  auto token = EncodeAnswer(TestEnvelope());
  ASSERT_TRUE(token.ok());
  auto env = DecodeAnswer(*token);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, TestEnvelope());
  for (const std::string& t :
       {" " + *token, *token + " ", *token + "A",
        std::string("kestry-tunnel-answer-v2.") + token->substr(AnswerPrefix.size())}) {
    EXPECT_TRUE(base::Is(DecodeAnswer(t).error(), ErrAnswerInvalid)) << t;
  }
  auto bad = TestEnvelope();
  bad.Version = 2;
  EXPECT_TRUE(base::Is(EncodeAnswer(bad).error(), ErrAnswerInvalid));
  bad = TestEnvelope();
  bad.IV = base::Base64UrlEncode(base::Bytes(11, 1));
  EXPECT_TRUE(base::Is(EncodeAnswer(bad).error(), ErrAnswerInvalid));
  // Too long to paste back within one input line.
  bad = TestEnvelope();
  // 44000 bytes become 58667 characters, and about 78000 after the second encoding. Unlike an
  // oversized invitation, this has no error code of its own.
  bad.Ciphertext = base::Base64UrlEncode(base::Bytes(44000, 1));
  EXPECT_TRUE(base::Is(EncodeAnswer(bad).error(), ErrAnswerInvalid));
  // A duplicate member that differs only in case.
  std::string json = R"({"version":1,"iv":")" + TestEnvelope().IV + R"(","IV":")" +
                     TestEnvelope().IV + R"(","ciphertext":")" + TestEnvelope().Ciphertext + "\"}";
  EXPECT_TRUE(base::Is(
      DecodeAnswer(std::string(AnswerPrefix) + base::Base64UrlEncode(base::AsBytes(json))).error(),
      ErrAnswerInvalid));
}

TEST(Base64, Canonical) {
  EXPECT_TRUE(decodeCanonicalBase64("AQ").ok());
  // "AQ" and "AR" both carry the byte 0x01, but "AR" leaves a nonzero bit in the unused tail.
  // Refusing it gives each byte string exactly one text.
  EXPECT_TRUE(base::Is(decodeCanonicalBase64("AR").error(), ErrBase64Invalid));
  EXPECT_TRUE(base::Is(decodeCanonicalBase64("AQ==").error(), ErrBase64Invalid));
  // "+" belongs to the standard alphabet; base64url uses "-" in its place.
  EXPECT_TRUE(base::Is(decodeCanonicalBase64("A+").error(), ErrBase64Invalid));
}

}  // namespace
}  // namespace kestry::tunnel
