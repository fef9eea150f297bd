/*
 * Checks the text forms of the hello, lease, options and consent messages without running a
 * session. The hello and lease tests compare the writers' output byte for byte, then feed
 * hand-altered texts to the readers. Each table row holds one input and whether it must be
 * accepted, and a rejected hello or lease must carry ErrProtocol. The hello rows start from a text
 * that WriteHello produced and change one thing, so a failing row points at one rule.
 */
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/terminalsession/terminalsession.h"

namespace kestry::terminalsession {
namespace {

// Decodes 68 base64 characters into 51 bytes: a 4-byte length and the 11-byte name, then a 4-byte
// length and the 32-byte point.
base::Bytes KeyWire() {
  // ssh-ed25519 with the point 00 01 .. 1f.
  auto b =
      base::Base64StdDecode("AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f");
  return *b;
}

// The same text that KeyWire decodes, so a hello built from KeyWire must carry exactly these
// characters.
const char* kKeyB64 = "AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";

// Changes only the first match. A pattern that is absent fails the test instead of silently
// returning the text as it was, which would turn a rejection row into a second copy of the
// accepted one.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(HelloTest, CanonicalFormByteForByte) {
  Hello h;
  h.Provider = true;
  h.Key = KeyWire();
  h.Minutes = 60;
  h.Shell = "sh";
  h.Note = "a<b>&\"\\\n\x01\xe2\x80\xa8\xff";
  std::string want = std::string("{\"version\":2,\"provider\":true,\"key\":\"") + kKeyB64 +
                     "\",\"minutes\":60,\"shell\":\"sh\",\"note\":\"a\\u003cb\\u003e\\u0026\\\"\\\\"
                     "\\n\\u0001\\u2028\\ufffd\"}";
  EXPECT_EQ(WriteHello(h), want);
}

TEST(HelloTest, ReadTable) {
  Hello h;
  h.Provider = true;
  h.Key = KeyWire();
  h.Minutes = 30;
  h.Shell = "sh";
  h.Note = "hi <there>";
  // Writing the base text with WriteHello makes the first row a round trip. It is 162 bytes long,
  // and its note takes 20 of them because each angle bracket is written as six characters; the
  // 1025-byte row therefore puts 1025 - 162 + 20 = 883 filler bytes in place of those 20.
  const std::string good = WriteHello(h);
  // An RSA key framing: "ssh-rsa", e = 0x23, n = 0x01.
  std::string rsa =
      base::Base64StdEncode(*base::HexDecode("000000077373682d7273610000000123000000"
                                             "0101"));
  // own_provider is the role of the reading end. The base text announces a provider, so it is
  // accepted with false and refused with true, since two ends of the same role cannot form a
  // session. The rows also show that a hello must match the canonical form: a changed member order
  // or one extra blank is enough to refuse it.
  struct Case {
    const char* name;
    std::string text;
    bool own_provider;
    bool ok;
  } cases[] = {
      {"canonical", good, false, true},
      {"same role", good, true, false},
      {"reordered",
       Replace(good, "{\"version\":2,\"provider\":true,", "{\"provider\":true,\"version\":2,"),
       false, false},
      {"blank after colon", Replace(good, "\"minutes\":30", "\"minutes\": 30"), false, false},
      {"unpadded key",
       Replace(good, std::string(kKeyB64) + "\"", std::string(kKeyB64).substr(0, 67) + "\""), false,
       false},
      {"html not escaped", Replace(good, "\\u003cthere\\u003e", "<there>"), false, false},
      {"minutes 0", Replace(good, "\"minutes\":30", "\"minutes\":0"), false, false},
      {"minutes 45", Replace(good, "\"minutes\":30", "\"minutes\":45"), false, false},
      {"minutes -1", Replace(good, "\"minutes\":30", "\"minutes\":-1"), false, true},
      {"rsa key", Replace(good, kKeyB64, rsa), false, false},
      {"shell 33 bytes",
       Replace(good, "\"shell\":\"sh\"", "\"shell\":\"" + std::string(33, 's') + "\""), false,
       false},
      {"shell 32 bytes",
       Replace(good, "\"shell\":\"sh\"", "\"shell\":\"" + std::string(32, 's') + "\""), false,
       true},
      {"note 321 bytes", Replace(good, "hi \\u003cthere\\u003e", std::string(321, 'n')), false,
       false},
      {"version 3", Replace(good, "\"version\":2", "\"version\":3"), false, false},
      {"unknown member", Replace(good, "}", ",\"extra\":1}"), false, false},
      {"missing member", Replace(good, ",\"note\":\"hi \\u003cthere\\u003e\"", ""), false, false},
      {"trailing blank", good + " ", false, false},
      {"1025 bytes",
       Replace(good, "hi \\u003cthere\\u003e", std::string(1025 - good.size() + 20, 'n')), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadHello(base::AsBytes(c.text), c.own_provider);
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      EXPECT_TRUE(base::Is(got.error(), ErrProtocol));
    }
  }
  // The table only looks at acceptance, so the decoded fields are checked here; the note must come
  // back with its angle brackets unescaped.
  auto got = ReadHello(base::AsBytes(good), false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Note, "hi <there>");
  EXPECT_EQ(got->Minutes, 30);
  EXPECT_EQ(got->Key, KeyWire());
}

TEST(LeaseTest, WriteAndReadTable) {
  EXPECT_EQ(WriteLease(Lease{3600, 1700000000000}),
            "{\"version\":2,\"seconds\":3600,\"expires\":1700000000000}");
  // An unlimited lease is written as -1 seconds with an expiry of 0, and the reader insists on
  // that pairing.
  EXPECT_EQ(WriteLease(Lease{-1, 0}), "{\"version\":2,\"seconds\":-1,\"expires\":0}");
  // minutes is what the provider announced, and it caps the lease: 3600 seconds fit 60 minutes but
  // not 30. The largest lease is 4320 * 60 = 259200 seconds, and one second more is refused even
  // when -1 was announced. Unlike the hello, a lease may differ in letter case and blanks. The
  // base text of the two size rows is 38 bytes, so 218 blanks reach the accepted 256 and 219 the
  // refused 257.
  struct Case {
    const char* name;
    std::string text;
    int minutes;
    bool ok;
  } cases[] = {
      {"bounded", "{\"version\":2,\"seconds\":3600,\"expires\":5}", 60, true},
      {"largest", "{\"version\":2,\"seconds\":259200,\"expires\":5}", 4320, true},
      {"one above largest", "{\"version\":2,\"seconds\":259201,\"expires\":5}", -1, false},
      {"longer than announced", "{\"version\":2,\"seconds\":3600,\"expires\":5}", 30, false},
      {"unlimited for bounded", "{\"version\":2,\"seconds\":-1,\"expires\":0}", 60, false},
      {"unlimited", "{\"version\":2,\"seconds\":-1,\"expires\":0}", -1, true},
      {"unlimited with expiry", "{\"version\":2,\"seconds\":-1,\"expires\":7}", -1, false},
      {"no expiry", "{\"version\":2,\"seconds\":60,\"expires\":0}", 60, false},
      {"zero seconds", "{\"version\":2,\"seconds\":0,\"expires\":5}", 60, false},
      {"extra member", "{\"version\":2,\"seconds\":60,\"expires\":5,\"x\":1}", 60, false},
      {"letter case", "{\"Version\":2,\"SECONDS\":60,\"expires\":5}", 60, true},
      {"blanks are fine", " { \"version\" : 2, \"seconds\":60,\"expires\":5 } ", 60, true},
      {"version 1", "{\"version\":1,\"seconds\":60,\"expires\":5}", 60, false},
      {"257 bytes", "{\"version\":2,\"seconds\":60,\"expires\":5}" + std::string(219, ' '), 60,
       false},
      {"256 bytes", "{\"version\":2,\"seconds\":60,\"expires\":5}" + std::string(218, ' '), 60,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadLease(base::AsBytes(c.text), c.minutes);
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      EXPECT_TRUE(base::Is(got.error(), ErrProtocol));
    }
  }
}

TEST(OptionsTest, ParseTable) {
  // 80 two-byte characters make 160 bytes but only 80 code points.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\xc3\xa9";
  // The input is either a bare shell name or a JSON object. Members left out take defaults, so an
  // empty object gives powershell, 60 minutes and port 0. In the rejected rows the last three
  // columns are placeholders, because the loop compares them only after a successful parse.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string shell;
    int minutes;
    int port;
  } cases[] = {
      {"cmd", "cmd", true, "cmd", 60, 0},
      {"powershell", "powershell", true, "powershell", 60, 0},
      {"leading blank", " cmd", false, "", 0, 0},
      {"empty object", "{}", true, "powershell", 60, 0},
      {"fields", "{\"shell\":\"default\",\"minutes\":-1,\"port\":2222}", true, "default", -1, 2222},
      {"letter case", "{\"MINUTES\":5,\"Shell\":\"cmd\"}", true, "cmd", 5, 0},
      {"minutes 0", "{\"minutes\":0}", false, "", 0, 0},
      {"port 70000", "{\"port\":70000}", false, "", 0, 0},
      {"other shell", "{\"shell\":\"bash\"}", false, "", 0, 0},
      {"note 80 wide characters", "{\"note\":\"" + wide + "\"}", true, "powershell", 60, 0},
      {"note 81 characters", "{\"note\":\"" + std::string(81, 'n') + "\"}", false, "", 0, 0},
      {"note line feed", "{\"note\":\"a\\nb\"}", false, "", 0, 0},
      {"unknown member", "{\"colour\":1}", false, "", 0, 0},
      {"trailing text", "{} x", false, "", 0, 0},
      {"too long", "{\"directory\":\"" + std::string(2100, 'd') + "\"}", false, "", 0, 0},
      {"credential 129", "{\"credential\":\"" + std::string(129, 'c') + "\"}", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseOptions(c.text);
    EXPECT_EQ(got.ok(), c.ok);
    if (got.ok()) {
      EXPECT_EQ(got->Shell, c.shell);
      EXPECT_EQ(got->Minutes, c.minutes);
      EXPECT_EQ(got->Port, c.port);
    } else {
      // Every rejected row must give this one text, whichever rule the input broke.
      EXPECT_EQ(got.error().text(), "TERMINAL_OPTIONS_INVALID");
    }
  }
  auto with_secret = ParseOptions("{\"credential\":\"s3cret\",\"accountID\":\"me\"}");
  ASSERT_TRUE(with_secret.ok());
  EXPECT_EQ(with_secret->Credential, "s3cret");
  EXPECT_EQ(with_secret->AccountID, "me");
  // Wiping must also leave the string empty, so that later code sees no credential at all.
  with_secret->WipeCredential();
  EXPECT_TRUE(with_secret->Credential.empty());
}

TEST(ConsentTest, JsonMembers) {
  Consent c;
  c.Minutes = 60;
  c.Shell = "sh";
  c.Provider = true;
  c.Fingerprint = "SHA256:x";
  // Members that were not set are still written: RemainingSeconds as 0, and the missing expiry as
  // the first instant of year 1. The local address is the exception and is left out while empty.
  EXPECT_EQ(ConsentJSON(c),
            "{\"remainingSeconds\":0,\"minutes\":60,\"shell\":\"sh\",\"account\":\"\","
            "\"directory\":\"\",\"note\":\"\",\"provider\":true,\"description\":\"\","
            "\"fingerprint\":\"SHA256:x\",\"expiresAt\":\"0001-01-01T00:00:00Z\"}");
  c.LocalAddress = "127.0.0.1:2222";
  c.RemainingSeconds = -1;
  // Once set, the address appears between note and provider, so the search text includes both
  // neighbours to pin its position.
  EXPECT_NE(ConsentJSON(c).find("\"note\":\"\",\"localAddress\":\"127.0.0.1:2222\",\"provider\""),
            std::string::npos);
}

TEST(MinutesTest, Valid) {
  // Only particular values pass, not a range: 45 lies between the valid 30 and 60 and is still
  // refused. Of the negative numbers tried, -1 stands for unlimited and -2 is refused.
  for (int m : {5, 15, 30, 60, 1440, 4320, -1}) EXPECT_TRUE(ValidMinutes(m)) << m;
  for (int m : {0, 1, 45, 4321, -2}) EXPECT_FALSE(ValidMinutes(m)) << m;
}

}  // namespace
}  // namespace kestry::terminalsession
