/*
 * Exercises the frame writer and reader and the key schedule through their public functions.
 * ValidFrames builds good texts with the writer, and most malformed cases come from Replace, which
 * edits one piece of such a text so that the rest still holds. Payloads are runs of one repeated
 * byte, since the parser judges them by encoding and length. The key schedule tests pin one known
 * answer, the byte layout of the AAD and transcript, and the effect of each covered value on the
 * proofs.
 */
#include "internal/shortpairing/frames.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/pairingcrypto/spake2.h"
#include "internal/shortpairing/labels.h"

namespace kestry::shortpairing {
namespace {

// Texts with the same fill begin alike: B64(12) is also the start of B64(32) and B64(59). A search
// for a short one can therefore hit a longer one first.
std::string B64(size_t n, uint8_t fill = 7) { return base::Base64UrlEncode(Bytes(n, fill)); }
// Both ids have the 16 characters IsID asks for, and they differ so that replacing one in a frame
// cannot touch the other.
const std::string kRid = "AAAAAAAAAAAAAAAA";
const std::string kAid = "BBBBBBBBBBBBBBBB";

// Copies the text into a string, because AsText only views the bytes and those die at the end of
// this statement.
std::string Frame(std::string_view type, FrameMembers m) {
  return std::string(base::AsText(frame(type, kRid, std::move(m))));
}

// A well-formed frame of each type.
std::map<std::string, std::string> ValidFrames() {
  // The keys name the samples, not always the type: "pake-init-durable" is a pake-init frame.
  // Values are given as std::string and int64_t outright so that the variant picks the right
  // alternative; under older library rules a bare literal could become a bool.
  return {
      {"hello", Frame("hello", {{"nonce", B64(16)}})},
      {"challenge", Frame("challenge", {{"creatorNonce", B64(16)},
                                        {"mode", std::string("ssh")},
                                        {"proof", B64(32)},
                                        {"deadline", int64_t(1700000000000)}})},
      {"pake-init", Frame("pake-init", {{"attemptId", kAid}, {"publicMessage", B64(65)}})},
      {"pake-init-durable", Frame("pake-init", {{"attemptId", kAid},
                                                {"publicMessage", B64(65)},
                                                {"durable", true},
                                                {"expiresAt", int64_t(1234)}})},
      {"pake-response", Frame("pake-response", {{"attemptId", kAid}, {"publicMessage", B64(65)}})},
      {"pake-confirm", Frame("pake-confirm", {{"attemptId", kAid}, {"confirmation", B64(32)}})},
      {"reject", Frame("reject", {{"attemptId", kAid},
                                  {"attemptsRemaining", int64_t(2)},
                                  {"invalidated", false},
                                  {"proof", B64(32)}})},
      {"delivery", Frame("delivery", {{"attemptId", kAid},
                                      {"confirmation", B64(32)},
                                      {"iv", B64(12)},
                                      {"ciphertext", B64(59)}})},
      {"delivery-ack", Frame("delivery-ack", {{"attemptId", kAid}, {"proof", B64(32)}})},
      {"refresh", Frame("refresh", {})},
      {"restart", Frame("restart", {{"proof", B64(32)}})},
  };
}

Error ParseText(const std::string& s) { return parse(base::AsBytes(s)).error(); }

TEST(Frames, WriterSortsMembersAndParserReadsThemBack) {
  // Pins the whole text, which shows that protocol, requestId and type are sorted in with the
  // other members and not put first: "proof" comes before "protocol" because o sorts before t.
  EXPECT_EQ(ValidFrames()["challenge"], "{\"creatorNonce\":\"" + B64(16) +
                                            "\",\"deadline\":1700000000000,\"mode\":\"ssh\","
                                            "\"proof\":\"" +
                                            B64(32) +
                                            "\",\"protocol\":\"kestry-short-invite-v6\","
                                            "\"requestId\":\"" +
                                            kRid + "\",\"type\":\"challenge\"}");
  for (const auto& [name, text] : ValidFrames()) {
    auto m = parse(base::AsBytes(text));
    // Has to be an ASSERT, since the lines below read the message, which a failed result does not
    // hold.
    ASSERT_TRUE(m.ok()) << name << ": " << m.error().text();
    EXPECT_EQ(m->Protocol, kProtocol);
    EXPECT_EQ(m->RequestID, kRid);
    // None of the sample values holds a blank, so one found here would come from the writer.
    EXPECT_EQ(text.find(' '), std::string::npos);
  }
  // Read without a check of its own, because the loop above has already asserted that the same
  // text parses.
  auto c = parse(base::AsBytes(ValidFrames()["challenge"]));
  EXPECT_EQ(c->Deadline, 1700000000000);
  EXPECT_EQ(c->Mode, "ssh");
  EXPECT_EQ(c->CreatorNonce, B64(16));
  auto d = parse(base::AsBytes(ValidFrames()["pake-init-durable"]));
  EXPECT_TRUE(d->Durable);
  EXPECT_EQ(d->ExpiresAt, 1234);
  EXPECT_EQ(d->AttemptID, kAid);
  auto r = parse(base::AsBytes(ValidFrames()["reject"]));
  EXPECT_EQ(r->AttemptsRemaining, 2);
  EXPECT_FALSE(r->Invalidated);
  auto del = parse(base::AsBytes(ValidFrames()["delivery"]));
  EXPECT_EQ(del->IV, B64(12));
  EXPECT_EQ(del->Ciphertext, B64(59));
}

// Changes the first match only. In a delivery frame the ciphertext stands before the iv, so the
// short-iv case searches with the member name in front; B64(12) alone would hit the ciphertext. A
// missing match fails the test, so a case cannot go on unnoticed with an unchanged frame.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Several texts break more than one rule, so the table also pins the order of checks in parse. A
// hello without its nonce gives the encoding error and not the member-set error, because values
// are checked first.
TEST(Frames, MalformedFramesAndTheirCodes) {
  auto v = ValidFrames();
  const std::string hello = v["hello"];
  // The end of a hello frame from the comma after the nonce onwards, for texts whose first members
  // are written by hand.
  const std::string tail =
      ",\"protocol\":\"kestry-short-invite-v6\",\"requestId\":\"" + kRid + "\",\"type\":\"hello\"}";
  // Drops the closing brace of a good frame and opens a string that can be filled to the size
  // wanted.
  std::string big = hello.substr(0, hello.size() - 1) + ",\"pad\":\"";
  // The 2 stands for the closing quote and brace, which brings the text to exactly 16384 bytes.
  // The case that subtracts 1 instead ends at 16385 and fails on size.
  std::string at_limit = big + std::string(16384 - big.size() - 2, 'x') + "\"}";
  // About 16000 bytes long, so it passes the size check and it is the depth cap that stops it.
  std::string deep = "{\"a\":" + std::string(8000, '[') + std::string(8000, ']') + "}";
  // The object is level 1 and the 15 arrays reach level 16, the deepest allowed. The expected
  // member-set error, caused by "x", proves that the nesting was read.
  std::string deep_ok = "{\"nonce\":\"" + B64(16) + "\",\"x\":" + std::string(15, '[') +
                        std::string(15, ']') + tail.substr(0, tail.size() - 1) + "}";
  // The table is compared through base::Is, so the detail text, such as a byte position, does not
  // have to match.
  const Error kJson = base::json::ErrInvalid;
  // In the non-canonical nonce, 16 bytes take 22 characters, and the last one carries only two
  // bits of data. It is "w", value 48; changing it to "x", value 49, sets a bit that must be zero.
  struct Case {
    const char* name;
    std::string text;
    // An empty Error means that the frame must be accepted. Such rows mark the inner side of a
    // limit, as with ciphertexts of 16 and 2048 bytes beside those of 15 and 2049.
    Error want;
  } cases[] = {
      {"empty", "", ErrFrameSize},
      {"16385 bytes", big + std::string(16384 - big.size() - 1, 'x') + "\"}", ErrFrameSize},
      {"16384 bytes is read up to the member check", at_limit, ErrFieldsInvalid},
      {"array", "[1]", ErrFrameInvalid},
      {"string", "\"x\"", ErrFrameInvalid},
      {"number", "42", ErrFrameInvalid},
      {"blank", "   ", ErrFrameInvalid},
      {"empty object", "{}", ErrFrameInvalid},
      {"duplicate protocol",
       "{\"protocol\":\"kestry-short-invite-v6\",\"protocol\":\"kestry-short-invite-v6\"}",
       ErrDuplicateField},
      {"duplicate after unescaping", "{\"nonce\":\"a\",\"n\\u006fnce\":\"b\"}", ErrDuplicateField},
      {"trailing object", hello + "{}", ErrTrailingData},
      {"trailing text", hello + " x", ErrTrailingData},
      {"malformed inside", "{\"nonce\":}", kJson},
      {"unterminated", "{\"nonce\":\"abc\"", kJson},
      {"deep nesting", deep, kJson},
      {"nesting at the cap is read", deep_ok, ErrFieldsInvalid},
      {"number for a text", Replace(hello, "\"nonce\":\"" + B64(16) + "\"", "\"nonce\":5"), kJson},
      {"case-folded name fills its field",
       Replace(hello, "\"nonce\":\"" + B64(16) + "\"", "\"NONCE\":7"), kJson},
      {"wrong protocol", Replace(hello, "kestry-short-invite-v6", "kestry-short-invite-v5"),
       ErrFrameInvalid},
      {"request id of 15", Replace(hello, kRid, kRid.substr(1)), ErrFrameInvalid},
      {"hello without nonce", Replace(hello, "\"nonce\":\"" + B64(16) + "\",", ""),
       ErrEncodingInvalid},
      {"hello with null nonce", Replace(hello, "\"" + B64(16) + "\"", "null"), ErrEncodingInvalid},
      {"hello with mode", Replace(hello, "{", "{\"mode\":\"ssh\","), ErrFieldsInvalid},
      {"nonce padded", Replace(hello, B64(16), B64(16) + "=="), ErrEncodingInvalid},
      {"nonce with +", Replace(hello, B64(16), "+" + B64(16).substr(1)), ErrEncodingInvalid},
      {"nonce with /", Replace(hello, B64(16), "/" + B64(16).substr(1)), ErrEncodingInvalid},
      {"nonce non-canonical", Replace(hello, B64(16), B64(16).substr(0, 21) + "x"),
       ErrEncodingInvalid},
      {"name differing in case", Replace(hello, "\"nonce\"", "\"Nonce\""), ErrFieldsInvalid},
      {"reject 0 not invalidated",
       Replace(v["reject"], "\"attemptsRemaining\":2", "\"attemptsRemaining\":0"),
       ErrRejectionInvalid},
      {"reject 2 invalidated", Replace(v["reject"], "false", "true"), ErrRejectionInvalid},
      {"reject 4", Replace(v["reject"], ":2,", ":4,"), ErrRejectionInvalid},
      {"reject -1", Replace(v["reject"], ":2,", ":-1,"), ErrRejectionInvalid},
      {"reject fraction", Replace(v["reject"], ":2,", ":2.0,"), kJson},
      {"delivery 15-byte ciphertext", Replace(v["delivery"], B64(59), B64(15)), ErrDeliveryInvalid},
      {"delivery 2049-byte ciphertext", Replace(v["delivery"], B64(59), B64(2049)),
       ErrDeliveryInvalid},
      {"delivery 16-byte ciphertext", Replace(v["delivery"], B64(59), B64(16)), Error()},
      {"delivery 2048-byte ciphertext", Replace(v["delivery"], B64(59), B64(2048)), Error()},
      {"delivery short iv", Replace(v["delivery"], "\"iv\":\"" + B64(12), "\"iv\":\"" + B64(11)),
       ErrEncodingInvalid},
      {"challenge deadline 0", Replace(v["challenge"], "1700000000000", "0"), ErrDeadlineInvalid},
      {"challenge last deadline", Replace(v["challenge"], "1700000000000", "253402300799999"),
       Error()},
      {"challenge past year 9999", Replace(v["challenge"], "1700000000000", "253402300800000"),
       ErrDeadlineInvalid},
      {"challenge mode Message", Replace(v["challenge"], "\"ssh\"", "\"Message\""), ErrModeInvalid},
      {"challenge bad proof and mode",
       Replace(Replace(v["challenge"], "\"ssh\"", "\"x\""), B64(32), B64(31)), ErrEncodingInvalid},
      {"pake-init durable without expiresAt", Replace(v["pake-init"], "{", "{\"durable\":true,"),
       ErrDurableInvalid},
      {"pake-init durable false",
       Replace(v["pake-init-durable"], "\"durable\":true", "\"durable\":false"), ErrDurableInvalid},
      {"pake-init expiresAt -1", Replace(v["pake-init-durable"], "1234", "-1"), ErrDurableInvalid},
      {"pake-init expiresAt alone", Replace(v["pake-init"], "{", "{\"expiresAt\":5,"),
       ErrDurableInvalid},
      {"durable in pake-response", Replace(v["pake-response"], "{", "{\"durable\":true,"),
       ErrFieldsInvalid},
      {"attempt id of 15", Replace(v["pake-confirm"], kAid, kAid.substr(1)), ErrAttemptInvalid},
      {"type bye", Replace(hello, "\"hello\"", "\"bye\""), ErrMessageUnsupported},
      {"blanks and a line break after", hello + "  \r\n\t", Error()},
  };
  for (const Case& c : cases) {
    Error got = ParseText(c.text);
    // An empty error converts to false, so this branch takes the rows that expect success.
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << ": " << got.text();
    } else {
      EXPECT_TRUE(base::Is(got, c.want)) << c.name << ": got '" << got.text() << "'";
    }
  }
}

TEST(Frames, SmallEncodings) {
  EXPECT_EQ(formatCode(42), "0042");
  EXPECT_EQ(formatCode(0), "0000");
  EXPECT_EQ(formatCode(9999), "9999");
  // Checks the shape of each draw, not how evenly the codes are spread.
  for (int i = 0; i < 200; ++i) {
    auto c = randomCode();
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(IsCode(*c)) << *c;
    auto id = randomID();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(IsID(*id)) << *id;
  }
  // The count is in bytes, not characters: four characters carry 24 bits, which is 3 bytes, so
  // asking for 4 fails.
  EXPECT_TRUE(base::Is(decode("AAAA", 4).error(), ErrEncodingInvalid));
  EXPECT_EQ(decode("AAAA", 3)->size(), 3u);
  EXPECT_EQ(decode("AAAA", -1)->size(), 3u);
  // Three characters carry 18 bits and two bytes use 16 of them. The final "B" has the value 1,
  // which sets one of the two spare bits.
  EXPECT_TRUE(base::Is(decode("AAB", -1).error(), ErrEncodingInvalid));  // trailing bits
  EXPECT_FALSE(IsCode("12a4"));
  EXPECT_FALSE(IsCode("123"));
}

// Cross-checked with
//   openssl kdf -keylen 64 -kdfopt digest:SHA256
//     -kdfopt hexkey:000102030405060708090a0b0c0d0e0f
//     -kdfopt hexsalt:d3528ff6685791822f296b78e730e6b2970f1b55f6ac28ac9007735ccf707b45
//     -kdfopt hexinfo:<hex of the info label with its zero byte, then the transcript> HKDF
// where the salt is SHA-256 of the transcript "attempt transcript".
TEST(KeySchedule, ApplicationKeysKnownAnswer) {
  // HKDF takes input keys of any length, so 16 bytes are enough for a fixed answer.
  Bytes key;
  for (int i = 0; i < 16; ++i) key.push_back(uint8_t(i));
  auto k = applicationKeys(key, base::AsBytes("attempt transcript"));
  ASSERT_TRUE(k.ok());
  // Each line of the expected hex is 32 bytes: the first is the delivery key, the second the
  // acknowledgement key. A change to the label, the salt or the order of info shows up here.
  EXPECT_EQ(base::HexEncode(k->view()),
            "b0384456aab726de3d05af5518efd6eeb2cd543bf3489d124fafd1c8ed08f180"
            "57a48be27c2fc5a35f41f1512acdbb5931e359cdda8e73988630d9867a55777e");
}

TEST(KeySchedule, LayoutOfAADAndTranscript) {
  Bytes jn(16, 1), cn(16, 2);
  Bytes aad = roundAAD(kRid, jn, cn, "ssh", 1234);
  // The lengths are passed because a string built from a bare literal would stop at the first zero
  // byte. 42 is 22+1, 8+1 and 9+1; 28 is 1, 3+1 and 22+1, where the leading 1 ends the request id.
  std::string head = std::string("kestry-short-invite-v6\0A=joiner\0B=creator\0", 42) + kRid +
                     std::string("\0ssh\0kestry-short-invite-v6\0", 28);
  ASSERT_GE(aad.size(), head.size());
  EXPECT_EQ(std::string(base::AsText(aad).substr(0, head.size())), head);
  // Two nonces of 16 bytes and the four digits of 1234, each after a 4-byte length: 48 bytes after
  // the 86 of the head.
  EXPECT_EQ(aad.size(), head.size() + 4 + 16 + 4 + 16 + 4 + 4);
  EXPECT_EQ(base::GetUint32(aad.data() + head.size()), 16u);
  EXPECT_EQ(std::string(base::AsText(aad).substr(aad.size() - 4)), "1234");
  Bytes t = transcript(aad, kAid, Bytes(65, 3), Bytes(65, 4));
  // Four length fields, one for each of the AAD, the 16-character attempt id and the two 65-byte
  // public messages; the prefix has none.
  EXPECT_EQ(t.size(), kTranscriptPrefix.size() + 4 * 4 + aad.size() + 16 + 65 + 65);
  EXPECT_EQ(std::string(base::AsText(t).substr(0, kTranscriptPrefix.size())), kTranscriptPrefix);
}

// Everything a proof covers changes the proof: one base value set, one
// changed value per row.
TEST(KeySchedule, EveryCoveredValueChangesTheProofs) {
  // The defaults form one valid set, so a row needs to state only the value it changes.
  struct Values {
    std::string rid = kRid, aid = kAid, mode = "ssh", remaining = "2", word = "retry";
    Bytes jn = Bytes(16, 1), cn = Bytes(16, 2), pa = Bytes(65, 3), pb = Bytes(65, 4);
    Bytes ca = Bytes(32, 5), cb = Bytes(32, 6), iv = Bytes(12, 7), ct = Bytes(40, 8);
    int64_t deadline = 1700000000000;
  };
  SecretBytes key = controlKey("abandon ability able");
  Bytes ack_key(32, 9);
  // Joins three MACs into one hex text, so a change in any of them is seen. Round values such as
  // the mode reach all three, because the transcript contains the AAD; the iv and ciphertext reach
  // only the acknowledgement.
  auto proofs = [&](const Values& v) {
    Bytes aad = roundAAD(v.rid, v.jn, v.cn, v.mode, v.deadline);
    Bytes t = transcript(aad, v.aid, v.pa, v.pb);
    auto challenge = auth(key.view(), {base::AsBytes(kChallengeProofLabel), aad});
    auto reject = auth(key.view(), {base::AsBytes(kRejectProofLabel), t, v.ca,
                                    base::AsBytes(v.remaining), base::AsBytes(v.word)});
    auto ack = auth(ack_key, {base::AsBytes(kDeliveryAckProofLabel), t, v.cb, v.iv, v.ct});
    return base::HexEncode(challenge) + base::HexEncode(reject) + base::HexEncode(ack);
  };
  const Values base_values;
  const std::string base_proofs = proofs(base_values);
  // Guards the rows below: if the proofs varied from call to call, every row would pass without
  // proving anything.
  EXPECT_EQ(proofs(Values()), base_proofs);  // both sides compute the same
  struct Row {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(Values&);
  } rows[] = {
      {"request id", [](Values& v) { v.rid[0] = 'Z'; }},
      {"joiner nonce", [](Values& v) { v.jn[3] ^= 1; }},
      {"creator nonce", [](Values& v) { v.cn[3] ^= 1; }},
      {"mode", [](Values& v) { v.mode = "tunnel"; }},
      {"deadline", [](Values& v) { v.deadline += 1; }},
      {"attempt id", [](Values& v) { v.aid[0] = 'Z'; }},
      {"joiner public message", [](Values& v) { v.pa[64] ^= 1; }},
      {"creator public message", [](Values& v) { v.pb[64] ^= 1; }},
      {"joiner confirmation", [](Values& v) { v.ca[0] ^= 1; }},
      {"creator confirmation", [](Values& v) { v.cb[0] ^= 1; }},
      {"attempts left", [](Values& v) { v.remaining = "1"; }},
      {"state word", [](Values& v) { v.word = "invalidated"; }},
      {"iv", [](Values& v) { v.iv[0] ^= 1; }},
      {"ciphertext", [](Values& v) { v.ct[0] ^= 1; }},
  };
  for (const Row& r : rows) {
    // A fresh set for each row keeps earlier changes from adding up and hiding a value that has no
    // effect.
    Values v;
    r.change(v);
    EXPECT_NE(proofs(v), base_proofs) << r.name;
  }
}

TEST(KeySchedule, PasswordScalarDependsOnKeyCodeAndRound) {
  SecretBytes key = controlKey("abandon ability able");
  Bytes aad = roundAAD(kRid, Bytes(16, 1), Bytes(16, 2), "ssh", 1);
  auto a = passwordScalar(key.view(), "1234", aad);
  auto b = passwordScalar(key.view(), "1234", aad);
  // Differs from the others in the last digit of the code alone, so an unequal scalar must come
  // from the code.
  auto c = passwordScalar(key.view(), "1235", aad);
  // All three are asserted first because the lines below read their values.
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(base::HexEncode(a->view()), base::HexEncode(b->view()));
  EXPECT_NE(base::HexEncode(a->view()), base::HexEncode(c->view()));
  EXPECT_EQ(a->size(), 32u);
}

}  // namespace
}  // namespace kestry::shortpairing
