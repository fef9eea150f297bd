/*
 * Checks the link and token code from both sides: exact output of the writers, round trips through
 * the real codecs, and tables of accepted and refused input. Most tests start from one fixed
 * record, kValidJSON, and change a single thing, so that a refusal points at one rule. Link builds
 * links by hand, which lets a test carry JSON that EncodeInvitation would not write. Times are
 * fixed through kNow except in the round trip, where ValidateInvitation reads the system clock.
 * The bound tests compute sizes that land exactly on a limit and then go one byte over.
 */
#include "internal/share/invitation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace kestry::share {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::system_clock;

const std::string kLocal = "http://127.0.0.1:8080/connect";
// 2026-01-02T03:04:05Z.
constexpr int64_t kExpiresMS = 1767323045000;
// Ten minutes before the expiry, well inside the 31 minutes allowed, so cases that are not about
// time pass the expiry check.
const system_clock::time_point kNow{milliseconds(kExpiresMS - 600000)};

// A well-formed envelope that no codec has sealed. That is enough here because the link and token
// readers check its shape and leave its values to the codec.
const signaling::Envelope kEnvelope{1, "AAAAAAAAAAAAAAAA", "Y2lwaGVy"};

// The bytes run 1, 8, 15 and so on up to 31 * 7 + 1 = 218. All differ and fit in a byte, so a
// swapped, lost or shifted byte shows up in a comparison.
base::SecretBytes TestSecret() {
  base::SecretBytes secret(32);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
  return secret;
}

// 32 bytes are 256 bits, which take 43 characters of 6 bits; the last character has 2 bits to
// spare. The size sums and the non-canonical secret case depend on this.
std::string SecretText() {
  base::SecretBytes secret = TestSecret();
  return *signaling::EncodeInvitationSecret(secret.view());
}

std::string B64(std::string_view text) { return base::Base64UrlEncode(base::AsBytes(text)); }

// Spelled out by hand instead of produced by MarshalInvitation, so that a change in the writer's
// form fails WriterFormIsExact. It is the record of MakeInvitation(true, kExpiresMS, minutes(10),
// kEnvelope), and the Replace calls below rely on its exact text.
const std::string kValidJSON =
    R"({"schema":"kestry.share-invitation/v1","profile":"message.v1","resource":"empty.v1",)"
    R"("expiresAtUnixMs":1767323045000,"durationMs":600000,"maxStreams":1,"maxBytes":16384,)"
    R"("maxFrameBytes":16384,"offer":{"version":1,"iv":"AAAAAAAAAAAAAAAA","ciphertext":"Y2lwaGVy"}})";

// Joins the pieces without any checks, so `json`, `address` and `prefix` may each be wrong on
// purpose while the other parts stay good.
std::string Link(std::string_view json, std::string_view address = kLocal,
                 std::string_view prefix = LinkPrefixV2) {
  return std::string(address) + "#" + std::string(prefix) + SecretText() + "." + B64(json);
}

// The text with the lowest bit of its last character's 6-bit value flipped:
// for a text whose length is not a multiple of 4 that bit is unused, so the
// result is a non-canonical spelling.
std::string FlipLastBit(std::string text) {
  // The characters stand in order of their 6-bit values, so the index is the value and `index ^ 1`
  // swaps neighbours: "A" (0) becomes "B" (1) and "B" becomes "A". `text` must not be empty.
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const size_t index = kAlphabet.find(text.back());
  EXPECT_NE(index, std::string::npos);
  text.back() = kAlphabet[index ^ 1];
  return text;
}

// Changes the first match. A missing `from` fails the test, since otherwise a case would silently
// run on the unchanged text. EXPECT is used because ASSERT cannot be used in a function that
// returns a value.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Goes through the real writer, so the JSON has the exact form the reader wants, and a refusal
// comes from the time values and not from the spelling.
std::string JSONWith(int64_t expires_ms, int64_t duration_ms) {
  Invitation record = MakeInvitation(true, expires_ms, milliseconds(duration_ms), kEnvelope);
  return MarshalInvitation(record);
}

TEST(InvitationJSON, WriterFormIsExact) {
  const Invitation record = MakeInvitation(true, kExpiresMS, minutes(10), kEnvelope);
  EXPECT_EQ(MarshalInvitation(record), kValidJSON);
  const Invitation line = MakeInvitation(false, kExpiresMS, minutes(10), kEnvelope);
  EXPECT_EQ(line.MaxBytes, 16777216);
  // The first "16384," in the text belongs to maxBytes, which stands before maxFrameBytes, so this
  // changes the one member that differs between the two kinds of share.
  EXPECT_EQ(MarshalInvitation(line), Replace(kValidJSON, "16384,", "16777216,"));
  // The offer member is written exactly as the envelope writer does.
  EXPECT_NE(kValidJSON.find(signaling::MarshalEnvelope(kEnvelope)), std::string::npos);
}

TEST(InvitationLink, EncodeGivesLineChatLinkAndV2Form) {
  base::SecretBytes secret = TestSecret();
  const Invitation record = MakeInvitation(true, kExpiresMS, minutes(10), kEnvelope);
  base::Result<std::string> link = EncodeInvitation(kLocal, secret.view(), record);
  ASSERT_TRUE(link.ok()) << link.error().text();
  // The record has v2 limits, yet the link starts as "#x6.v1.": EncodeInvitation writes that
  // prefix for each record, and ToV2Link makes the change as a separate step.
  EXPECT_EQ(*link, kLocal + "#x6.v1." + SecretText() + "." + B64(kValidJSON));
  EXPECT_EQ(ToV2Link(*link), kLocal + "#x6.v2." + SecretText() + "." + B64(kValidJSON));
  EXPECT_EQ(ToV2Link("no fragment"), "no fragment");
  // Just the first marker changes; a later one is left as ordinary text.
  EXPECT_EQ(ToV2Link("a#x6.v1.b#x6.v1.c"), "a#x6.v2.b#x6.v1.c");

  // The scheme is written in lower case; an earlier fragment is replaced.
  link = EncodeInvitation("HTTP://localhost/connect#old", secret.view(), record);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(*link, "http://localhost/connect#x6.v1." + SecretText() + "." + B64(kValidJSON));
}

TEST(InvitationLink, EncodeErrors) {
  const Invitation record = MakeInvitation(true, kExpiresMS, minutes(10), kEnvelope);
  base::SecretBytes secret = TestSecret();
  // Nothing at all, one byte short and one byte over. The address and record are good, so the
  // length is the sole reason to refuse.
  for (size_t n : {0u, 31u, 33u}) {
    base::SecretBytes wrong(n);
    base::Result<std::string> link = EncodeInvitation(kLocal, wrong.view(), record);
    ASSERT_FALSE(link.ok());
    EXPECT_TRUE(base::Is(link.error(), signaling::ErrInvalidInvitationLength));
    EXPECT_EQ(link.error().text(), "INVALID_INVITATION_LENGTH");
  }
  // Secret and record are good here, which matters because EncodeInvitation checks them before it
  // parses the address. The cases include an empty text, a path without a scheme, a scheme without
  // its colon and a broken percent escape.
  for (const char* address : {"", "not a url", "/connect", "http//x/connect", "http://h/%zz"}) {
    base::Result<std::string> link = EncodeInvitation(address, secret.view(), record);
    ASSERT_FALSE(link.ok()) << address;
    EXPECT_EQ(link.error().text(), "SHARE_CONNECT_URL_INVALID") << address;
  }
}

TEST(InvitationLink, FragmentBound) {
  base::SecretBytes secret = TestSecret();
  Invitation record = MakeInvitation(true, kExpiresMS, minutes(10), kEnvelope);
  record.Offer.Ciphertext.clear();
  // Measured with an empty ciphertext. Each "A" added later needs no JSON escape and adds exactly
  // one byte, so the wanted size minus this one is the number of letters to add.
  const size_t base_size = MarshalInvitation(record).size();
  // 6 + 43 + 1 + 65486 characters: a JSON text of 49114 bytes fills the
  // fragment exactly.
  record.Offer.Ciphertext.assign(49114 - base_size, 'A');
  ASSERT_EQ(MarshalInvitation(record).size(), 49114u);
  base::Result<std::string> link = EncodeInvitation(kLocal, secret.view(), record);
  ASSERT_TRUE(link.ok()) << link.error().text();
  // The address, the "#" and a full fragment. The limit covers the fragment alone, so the whole
  // link may be longer than 65536.
  EXPECT_EQ(link->size(), kLocal.size() + 1 + 65536);

  // 49115 bytes of JSON need 65487 characters, which makes the fragment 65537, one over the limit.
  record.Offer.Ciphertext += 'A';
  link = EncodeInvitation(kLocal, secret.view(), record);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().text(), "SHARE_INVITATION_TOO_LARGE");

  // This size is stopped by the check on the JSON, before the address is parsed; the cases above
  // pass that check and reach the one on the fragment. Both report the same error.
  record.Offer.Ciphertext.assign(70000, 'A');  // the JSON itself is too large
  link = EncodeInvitation(kLocal, secret.view(), record);
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(base::Is(link.error(), ErrInvitationTooLarge));
}

// Follows a whole exchange: the initiator seals an offer, the link carries it with the secret, the
// joiner opens it and seals an answer, and the token brings that back to the initiator.
TEST(InvitationDecode, RoundTripWithRealCodecs) {
  base::SecretBytes secret = TestSecret();
  base::Result<std::unique_ptr<signaling::Codec>> initiator =
      signaling::NewCodec(secret.view(), "initiator");
  ASSERT_TRUE(initiator.ok());
  const signaling::Signal offer{"offer", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n", std::nullopt};
  base::Result<signaling::Envelope> sealed = (*initiator)->Seal(offer);
  ASSERT_TRUE(sealed.ok());

  // The real time is needed because ValidateInvitation takes no clock. The expiry lies ten minutes
  // ahead, so the time the test itself takes does not matter.
  const system_clock::time_point now = system_clock::now();
  const int64_t now_ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  const Invitation record = MakeInvitation(true, now_ms + 600000, minutes(10), *sealed);
  base::Result<std::string> link = EncodeInvitation(kLocal, secret.view(), record);
  ASSERT_TRUE(link.ok());
  const std::string v2 = ToV2Link(*link);

  base::Result<DecodedInvitation> decoded = DecodeV2Invitation(v2, now);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_TRUE(base::ConstantTimeEqual(decoded->Secret.view(), secret.view()));
  EXPECT_EQ(decoded->Record, record);
  EXPECT_TRUE(ValidateInvitation(v2).ok());
  // The line-chat form of the same link is not for this reader.
  EXPECT_TRUE(base::Is(ValidateInvitation(*link), ErrV2InvitationInvalid));

  // This codec is made from the decoded secret and not from `secret`, so opening the offer shows
  // that the link carried a working key.
  base::Result<std::unique_ptr<signaling::Codec>> joiner =
      signaling::NewCodec(decoded->Secret.view(), "joiner");
  ASSERT_TRUE(joiner.ok());
  base::Result<signaling::Signal> opened = (*joiner)->Open(decoded->Record.Offer);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, offer);

  const signaling::Signal answer{"answer", "v=0\r\no=- 2 1 IN IP4 127.0.0.1\r\n", std::nullopt};
  base::Result<signaling::Envelope> sealed_answer = (*joiner)->Seal(answer);
  ASSERT_TRUE(sealed_answer.ok());
  const std::string token = EncodeAnswer(*sealed_answer);
  // rfind with start 0 can match at the very beginning only, so this is a starts-with check.
  EXPECT_EQ(token.rfind("kestry-answer-v1.", 0), 0u);
  EXPECT_TRUE(ValidateAnswer(token).ok());
  base::Result<signaling::Envelope> read = DecodeAnswer(token);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, *sealed_answer);
  // Opened with the initiator's own codec from the start of the test, which closes the circle: the
  // answer sealed by the joiner survives the token unchanged.
  base::Result<signaling::Signal> opened_answer = (*initiator)->Open(*read);
  ASSERT_TRUE(opened_answer.ok()) << opened_answer.error().text();
  EXPECT_EQ(*opened_answer, answer);
}

TEST(InvitationDecode, AcceptedVariants) {
  const std::string secret_text = SecretText();
  struct Case {
    const char* name;
    std::string link;
    system_clock::time_point now;
  };
  // The time cases sit on the limits themselves, which are inclusive: 1860000 ms and 1 ms ahead,
  // and lifetimes of 60000 and 1800000 ms. The longest lifetime passes with an expiry ten minutes
  // away, because lifetime and expiry are checked independently. The remaining rows vary the
  // address and the escaping of the fragment, where "%2E" stands for a dot.
  const std::vector<Case> cases = {
      {"plain", Link(kValidJSON), kNow},
      {"expiry 31 minutes ahead", Link(kValidJSON),
       system_clock::time_point{milliseconds(kExpiresMS - 1860000)}},
      {"expiry 1 ms ahead", Link(kValidJSON),
       system_clock::time_point{milliseconds(kExpiresMS - 1)}},
      {"shortest lifetime", Link(JSONWith(kExpiresMS, 60000)), kNow},
      {"longest lifetime", Link(JSONWith(kExpiresMS, 1800000)), kNow},
      {"escaped fragment", kLocal + "#x6%2Ev2." + secret_text + "." + B64(kValidJSON), kNow},
      {"localhost with query mark", Link(kValidJSON, "http://LocalHost/connect?"), kNow},
      {"ipv6 loopback", Link(kValidJSON, "http://[::1]:1/connect"), kNow},
      {"connect-page host",
       Link(kValidJSON, "https://" + std::string(ConnectPageHost) + "/connect"), kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<DecodedInvitation> decoded = DecodeV2Invitation(c.link, c.now);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(decoded->Secret.size(), 32u);
    // The same secret must come out whatever the address or the escaping looked like.
    EXPECT_TRUE(base::ConstantTimeEqual(decoded->Secret.view(), TestSecret().view()));
  }
}

TEST(InvitationDecode, RefusedVariants) {
  const std::string secret_text = SecretText();
  const std::string payload = B64(kValidJSON);
  const std::string host(ConnectPageHost);
  // A secret text whose last character carries a bit that the 32 bytes do
  // not use: not canonical.
  const std::string loose_secret = FlipLastBit(secret_text);
  // Confirms that the altered text really is refused on its own, so the table row built from it
  // tests what its name says.
  ASSERT_FALSE(signaling::ParseInvitationSecret(loose_secret).ok());
  // With a length that is a multiple of 4 the flipped bit would be a data bit. The JSON itself
  // would change, and the case would no longer be about spelling.
  ASSERT_NE(payload.size() % 4, 0u);  // the JSON length is not a multiple of 3
  const std::string loose_payload = FlipLastBit(payload);

  struct Case {
    const char* name;
    std::string link;
    // The default lets a row that is not about time give just a name and a link.
    system_clock::time_point now = kNow;
  };
  // Rows run from the JSON's form to its values, the times, the shape of the fragment and the
  // address. Several form cases carry the right value in another spelling, such as 1.6384e4 for
  // 16384, and must still fail. INT64_MIN is refused by the comparison with now, before any
  // subtraction; INT64_MAX is refused because its distance exceeds the limit.
  const std::vector<Case> cases = {
      {"line-chat prefix", Link(kValidJSON, kLocal, LinkPrefixV1)},
      {"line-chat maxBytes",
       Link(Replace(kValidJSON, "\"maxBytes\":16384", "\"maxBytes\":16777216"))},
      {"extra member", Link(Replace(kValidJSON, "{\"schema\"", "{\"extra\":1,\"schema\""))},
      {"extra member last", Link(Replace(kValidJSON, "}}", "},\"x\":null}"))},
      {"duplicate member", Link(Replace(kValidJSON, "{\"schema\"",
                                        "{\"schema\":\"kestry.share-invitation/v1\",\"schema\""))},
      {"space after colon", Link(Replace(kValidJSON, "\"schema\":\"", "\"schema\": \""))},
      {"members reordered",
       Link(Replace(kValidJSON, "\"profile\":\"message.v1\",\"resource\":\"empty.v1\"",
                    "\"resource\":\"empty.v1\",\"profile\":\"message.v1\""))},
      {"exponent", Link(Replace(kValidJSON, "\"maxBytes\":16384", "\"maxBytes\":1.6384e4"))},
      {"fraction", Link(Replace(kValidJSON, "\"maxBytes\":16384", "\"maxBytes\":16384.0"))},
      {"number as text", Link(Replace(kValidJSON, "\"maxStreams\":1", "\"maxStreams\":\"1\""))},
      {"trailing blank", Link(kValidJSON + " ")},
      {"trailing newline", Link(kValidJSON + "\n")},
      {"second value", Link(kValidJSON + "{}")},
      {"not an object", Link("[" + kValidJSON + "]")},
      {"empty json", Link("")},
      {"offer extra member", Link(Replace(kValidJSON, "\"Y2lwaGVy\"}", "\"Y2lwaGVy\",\"x\":1}"))},
      {"offer without iv", Link(Replace(kValidJSON, "\"iv\":\"AAAAAAAAAAAAAAAA\",", ""))},
      {"offer null", Link(Replace(kValidJSON,
                                  "{\"version\":1,\"iv\":\"AAAAAAAAAAAAAAAA\",\"ciphertext\":"
                                  "\"Y2lwaGVy\"}",
                                  "null"))},
      {"missing member", Link(Replace(kValidJSON, "\"maxStreams\":1,", ""))},
      {"schema", Link(Replace(kValidJSON, "invitation/v1", "invitation/v2"))},
      {"profile", Link(Replace(kValidJSON, "message.v1", "message.v2"))},
      {"resource", Link(Replace(kValidJSON, "empty.v1", "empty.v2"))},
      {"maxStreams", Link(Replace(kValidJSON, "\"maxStreams\":1", "\"maxStreams\":2"))},
      {"maxFrameBytes",
       Link(Replace(kValidJSON, "\"maxFrameBytes\":16384", "\"maxFrameBytes\":16383"))},
      {"lifetime too short", Link(JSONWith(kExpiresMS, 59999))},
      {"lifetime too long", Link(JSONWith(kExpiresMS, 1800001))},
      {"expiry now", Link(kValidJSON), system_clock::time_point{milliseconds(kExpiresMS)}},
      {"expired", Link(kValidJSON), system_clock::time_point{milliseconds(kExpiresMS + 1)}},
      {"expiry 31 minutes 1 ms ahead", Link(kValidJSON),
       system_clock::time_point{milliseconds(kExpiresMS - 1860001)}},
      {"expiry far ahead", Link(JSONWith(INT64_MAX, 600000)), kNow},
      {"expiry far behind", Link(JSONWith(INT64_MIN, 600000)), kNow},
      {"third piece", Link(kValidJSON) + ".x"},
      {"secret 42 chars", kLocal + "#x6.v2." + secret_text.substr(0, 42) + "." + payload},
      {"secret 44 chars", kLocal + "#x6.v2." + secret_text + "A." + payload},
      {"secret not canonical", kLocal + "#x6.v2." + loose_secret + "." + payload},
      {"padded payload", Link(kValidJSON) + "="},
      {"payload not canonical", kLocal + "#x6.v2." + secret_text + "." + loose_payload},
      {"standard alphabet",
       kLocal + "#x6.v2." + secret_text + "." + base::Base64StdEncode(base::AsBytes(kValidJSON))},
      {"no payload", kLocal + "#x6.v2." + secret_text + "."},
      {"no dot", kLocal + "#x6.v2." + secret_text},
      {"prefix only", kLocal + "#x6.v2."},
      {"empty fragment", kLocal + "#"},
      {"no fragment", kLocal},
      {"bad escape in fragment", kLocal + "#x6%zzv2." + secret_text + "." + payload},
      {"upper-case prefix", kLocal + "#X6.V2." + secret_text + "." + payload},
      {"other https host", Link(kValidJSON, "https://other.example/connect")},
      {"https on loopback", Link(kValidJSON, "https://127.0.0.1/connect")},
      {"connect-page host with query", Link(kValidJSON, "https://" + host + "/connect?a=b")},
      {"connect-page host with port", Link(kValidJSON, "https://" + host + ":443/connect")},
      {"user information", Link(kValidJSON, "http://me@127.0.0.1/connect")},
      {"other path", Link(kValidJSON, "http://127.0.0.1/join")},
      {"plain http elsewhere", Link(kValidJSON, "http://192.0.2.1/connect")},
      {"leading blank", " " + Link(kValidJSON)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<DecodedInvitation> decoded = DecodeV2Invitation(c.link, c.now);
    // ASSERT comes first because the lines below read the error, which has a meaning only for a
    // refused link.
    ASSERT_FALSE(decoded.ok());
    // The same code for each row: a caller cannot tell from the error which rule was broken.
    EXPECT_TRUE(base::Is(decoded.error(), ErrV2InvitationInvalid));
    EXPECT_EQ(decoded.error().text(), "SHARE_V2_INVITATION_INVALID");
  }
}

TEST(InvitationDecode, LinkLengthBound) {
  // A link of exactly 65536 bytes is read; one byte more is refused before
  // anything else is looked at. The ciphertext is tuned to hit the bound
  // and the port gains one digit for the longer link.
  Invitation record = MakeInvitation(true, kExpiresMS, minutes(10), kEnvelope);
  const std::string short_address = "http://127.0.0.1:80/connect";
  const std::string long_address = "http://127.0.0.1:808/connect";
  // 27 + 1 + 6 + 43 + 1 = 78 characters for the address, "#", prefix, secret text and dot. That
  // leaves 65458 for the payload.
  const size_t fixed = short_address.size() + 1 + LinkPrefixV2.size() + 43 + 1;
  const size_t payload_chars = MaxLinkBytes - fixed;
  // Unpadded base64 never has a length of 4k + 1, so with such a remainder no JSON could fill the
  // link exactly. Here 65458 leaves 2.
  ASSERT_NE(payload_chars % 4, 1u);
  // 65458 * 3 / 4 rounds down to 49093 bytes, and these encode to 65458 characters again: 16364
  // full groups of 4, and 2 for the last byte.
  const size_t json_bytes = payload_chars * 3 / 4;
  record.Offer.Ciphertext.clear();
  // The argument is worked out before assign changes the ciphertext, so the size is that of the
  // record with an empty one.
  record.Offer.Ciphertext.assign(json_bytes - MarshalInvitation(record).size(), 'A');
  const std::string link = Link(MarshalInvitation(record), short_address);
  ASSERT_EQ(link.size(), MaxLinkBytes);
  EXPECT_TRUE(DecodeV2Invitation(link, kNow).ok());
  // The payload is the one just accepted and the address differs by a port digit, so the length is
  // the reason for the refusal.
  const std::string longer = Link(MarshalInvitation(record), long_address);
  ASSERT_EQ(longer.size(), MaxLinkBytes + 1);
  EXPECT_TRUE(base::Is(DecodeV2Invitation(longer, kNow).error(), ErrV2InvitationInvalid));
}

TEST(InvitationAnswer, TokenIsExact) {
  // A literal token, so that a change made to writer and reader alike, which a round trip would
  // not notice, still fails here.
  EXPECT_EQ(EncodeAnswer(kEnvelope),
            "kestry-answer-v1."
            "eyJ2ZXJzaW9uIjoxLCJpdiI6IkFBQUFBQUFBQUFBQUFBQUEiLCJjaXBoZXJ0ZXh0IjoiWTJsd2FHVnkifQ");
  base::Result<signaling::Envelope> read = DecodeAnswer(EncodeAnswer(kEnvelope));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, kEnvelope);
}

TEST(InvitationAnswer, AcceptedAsRead) {
  const std::string json = signaling::MarshalEnvelope(kEnvelope);
  // White space around the value, white space inside it and another member order are fine in an
  // answer, whereas an invitation with any of these is refused.
  const std::vector<std::string> cases = {
      json,
      json + "\n",
      json + "  \t\r\n",
      " " + json,
      R"({"ciphertext":"Y2lwaGVy","version":1,"iv":"AAAAAAAAAAAAAAAA"})",  // order is free
      R"({"version": 1, "iv": "AAAAAAAAAAAAAAAA", "ciphertext": "Y2lwaGVy"})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    base::Result<signaling::Envelope> read = DecodeAnswer("kestry-answer-v1." + B64(text));
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, kEnvelope);
  }
  // Values are returned as read; the codec judges them.
  base::Result<signaling::Envelope> read =
      DecodeAnswer("kestry-answer-v1." + B64(R"({"version":7,"iv":"","ciphertext":"!"})"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (signaling::Envelope{7, "", "!"}));
}

TEST(InvitationAnswer, Refused) {
  const std::string json = signaling::MarshalEnvelope(kEnvelope);
  const std::string prefix(AnswerPrefix);
  // Makes sure that FlipLastBit changes an unused bit, so that `loose` differs from the good
  // payload in spelling and not in content.
  ASSERT_NE(B64(json).size() % 4, 0u);
  const std::string loose = FlipLastBit(B64(json));
  // The rows cover the prefix, the base64url spelling, text after the JSON, and members that are
  // extra, missing, doubled or of the wrong type. The last row is 65537 bytes long; its content is
  // no envelope either, so LengthBound is the test that isolates the size rule.
  const std::vector<std::string> cases = {
      "",
      prefix,
      "kestry-answer-v2." + B64(json),
      "KESTRY-ANSWER-V1." + B64(json),
      B64(json),
      " " + prefix + B64(json),
      prefix + B64(json) + "=",
      prefix + B64(json) + " ",
      prefix + loose,
      prefix + base::Base64StdEncode(base::AsBytes(json)),
      prefix + B64(json + "{}"),
      prefix + B64(json + "x"),
      prefix + B64(R"({"version":1,"iv":"AAAAAAAAAAAAAAAA","ciphertext":"Y2lwaGVy","x":0})"),
      prefix + B64(R"({"version":1,"iv":"AAAAAAAAAAAAAAAA"})"),
      prefix + B64(R"({"version":"1","iv":"AAAAAAAAAAAAAAAA","ciphertext":"Y2lwaGVy"})"),
      prefix + B64(R"({"version":1.5,"iv":"AAAAAAAAAAAAAAAA","ciphertext":"Y2lwaGVy"})"),
      prefix + B64(R"({"version":1,"iv":null,"ciphertext":"Y2lwaGVy"})"),
      prefix + B64(R"({"version":1,"version":1,"iv":"A","ciphertext":"Y2lwaGVy"})"),
      prefix + B64("[" + json + "]"),
      prefix + B64("null"),
      prefix + B64(std::string("\xff\xfe")),
      prefix + std::string(MaxAnswerBytes - prefix.size() + 1, 'A'),
  };
  for (const std::string& text : cases) {
    // Cut to 120 characters because the last case would otherwise print more than 65000 letters on
    // a failure.
    SCOPED_TRACE(text.substr(0, 120));
    base::Result<signaling::Envelope> read = DecodeAnswer(text);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(base::Is(read.error(), ErrAnswerInvalid));
    EXPECT_EQ(read.error().text(), "SHARE_ANSWER_INVALID");
    // Checked next to DecodeAnswer so that the two entry points cannot drift apart.
    EXPECT_TRUE(base::Is(ValidateAnswer(text), ErrAnswerInvalid));
  }
}

TEST(InvitationAnswer, LengthBound) {
  // A token of exactly 65536 bytes is read; a blank more in its JSON makes
  // it 65537 bytes and it is refused.
  signaling::Envelope big = kEnvelope;
  big.Ciphertext.clear();
  const size_t base_size = signaling::MarshalEnvelope(big).size();
  // The prefix takes 17 of the 65536 bytes and leaves 65519 characters, which hold 49139 bytes:
  // 16379 full groups and a last one of 3 characters for 2 bytes.
  big.Ciphertext.assign(49139 - base_size, 'A');
  const std::string json = signaling::MarshalEnvelope(big);
  const std::string token = EncodeAnswer(big);
  ASSERT_EQ(token.size(), MaxAnswerBytes);
  base::Result<signaling::Envelope> read = DecodeAnswer(token);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, big);
  // A blank after the JSON is allowed, as AcceptedAsRead shows, so this 49140-byte text is refused
  // for its length alone: it encodes to 65520 characters, and the prefix brings it to 65537.
  const std::string longer = std::string(AnswerPrefix) + B64(json + " ");
  ASSERT_EQ(longer.size(), MaxAnswerBytes + 1);
  EXPECT_TRUE(base::Is(DecodeAnswer(longer).error(), ErrAnswerInvalid));
}

TEST(InvitationStrict, DecodeStrict) {
  // Counts the runs of the callback, which shows whether DecodeStrict stopped before or after
  // handing over the value.
  int calls = 0;
  auto read_a = [&](const base::json::Value& v) {
    ++calls;
    int64_t a = 0;
    base::json::ObjectReader reader(v);
    reader.Int64("a", &a);
    return reader.Finish();
  };
  EXPECT_TRUE(DecodeStrict(R"({"a":1})", read_a).ok());
  EXPECT_TRUE(DecodeStrict("{\"a\":1} \n\t\r", read_a).ok());
  EXPECT_EQ(calls, 2);

  // A second value that is well formed by itself is refused just like stray text, and with the
  // same error.
  base::Error err = DecodeStrict(R"({"a":1}{})", read_a);
  EXPECT_TRUE(base::Is(err, signaling::ErrTrailingJSON));
  EXPECT_EQ(err.text(), "TRAILING_JSON");
  EXPECT_TRUE(base::Is(DecodeStrict(R"({"a":1} 2)", read_a), signaling::ErrTrailingJSON));
  EXPECT_TRUE(base::Is(DecodeStrict(R"({"a":1} x)", read_a), signaling::ErrTrailingJSON));
  EXPECT_EQ(calls, 2);  // the target is not filled when more follows

  // The text is valid JSON with nothing after it, so the error comes from the callback's reader,
  // which does not know "b", and DecodeStrict passes it on.
  err = DecodeStrict(R"({"a":1,"b":2})", read_a);
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, signaling::ErrTrailingJSON));
  // None of these holds one complete, acceptable value: blank text, cut-off text, a member without
  // a value and a name used twice. They must not be reported as trailing text.
  for (const char* bad : {"", " ", "{", R"({"a":})", R"({"a":1,"a":1})", "nul"}) {
    base::Error e = DecodeStrict(bad, read_a);
    EXPECT_TRUE(base::Is(e, base::json::ErrInvalid)) << bad << ": " << e.text();
  }
  // The text has 7 bytes and the limit is 3, so a value that was accepted above is now refused for
  // its size.
  EXPECT_TRUE(base::Is(DecodeStrict(R"({"a":1})", read_a, 3), base::json::ErrInvalid));
}

}  // namespace
}  // namespace kestry::share
