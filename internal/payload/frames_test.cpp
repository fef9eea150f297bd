/*
 * Pins the payload wire format and its checks: role directions, key derivation, frame sealing and
 * opening, nonce and hello texts, and the replay window. Fixed secrets and byte patterns make each
 * derived value repeatable, so results can be compared with hex computed by outside tools. Sealed
 * frames are built either through SealFrame or, where it would refuse the input, by a helper that
 * calls AES-GCM directly. Apart from the replay window test, whose steps build on one another, the
 * tests share no state.
 */
#include "internal/payload/frames.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/base/encoding.h"
#include "internal/payload/labels.h"

namespace kestry::payload {
namespace {

// Bytes 00 to 1f, the same key the openssl commands below pass as hexkey; changing it invalidates
// the fixed hex results.
base::Bytes TestSecret() {
  base::Bytes s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i);
  return s;
}

// Counts up from start and wraps at 256, so Pattern(0x40) is 40 to 5f and Pattern(0x60) is 60 to
// 7f, two nonces with no byte in common.
base::Bytes Pattern(uint8_t start, size_t n = 32) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

// Derives the key anew on each call, so two calls with one label give separate objects with equal
// keys, as two ends of a channel would have.
base::crypto::AesGcm Cipher(std::string_view label) {
  return DeriveAEAD(TestSecret(), base::AsBytes(kBootstrapSalt), label).value();
}

std::string Text(const base::SecretBytes& b) { return std::string(base::AsText(b.view())); }

// The two rows must mirror each other: one role's outgoing number and label are the other's
// incoming ones. The labels go into key derivation, so a mismatch would leave the ends with
// different keys.
TEST(DirectionsTest, RoleTable) {
  auto i = Directions("initiator");
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(i->outgoing, 1);
  EXPECT_EQ(i->incoming, 2);
  EXPECT_EQ(i->out_label, "initiator-to-joiner");
  EXPECT_EQ(i->in_label, "joiner-to-initiator");
  EXPECT_EQ(i->expected_role, "joiner");
  auto j = Directions("joiner");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->outgoing, 2);
  EXPECT_EQ(j->incoming, 1);
  EXPECT_EQ(j->out_label, "joiner-to-initiator");
  EXPECT_EQ(j->in_label, "initiator-to-joiner");
  EXPECT_EQ(j->expected_role, "initiator");
  // Near misses in case and trailing space show that the role is matched exactly, without trimming
  // or folding.
  for (const char* bad : {"", "responder", "Initiator", "joiner "}) {
    EXPECT_TRUE(Is(Directions(bad).error(), ErrRoleInvalid)) << bad;
  }
}

TEST(KeyScheduleTest, MatchesOpensslVectors) {
  // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:000102...1f
  //   -kdfopt "salt:Quimby harvest lantern pebble kx7 w9"
  //   -kdfopt "info:Kestry application payload v2/bootstrap/initiator-to-joiner" HKDF
  auto bootstrap =
      DeriveKey(TestSecret(), base::AsBytes(kBootstrapSalt), "bootstrap/initiator-to-joiner");
  ASSERT_TRUE(bootstrap.ok());
  EXPECT_EQ(base::HexEncode(bootstrap->view()),
            "6158dbda9d1a60c334432ca672e953c4e9c4b5e83ff1dc6ec815ef53309d8642");

  // Initiator nonce 40 41 .. 5f, joiner nonce 60 61 .. 7f:
  // PFX=$(printf 'kestry/payload-session-salt/v2/x7a' | xxd -p)00
  // echo -n "$PFX$NI$NJ" | xxd -r -p | openssl dgst -sha256
  base::crypto::Digest32 salt = SessionSalt(Pattern(0x40), Pattern(0x60));
  EXPECT_EQ(base::HexEncode(salt),
            "a2b045916168ed60b6022882fadee3cf95732e31c0878649fc29faf72795c73a");
  // The initiator's nonce goes first. Swapping the arguments changes the salt, which is why
  // OpenWithOptions orders the nonces by role and not by local and remote.
  EXPECT_NE(SessionSalt(Pattern(0x60), Pattern(0x40)), salt);

  // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:000102...1f -kdfopt
  // hexsalt:a2b0..3a
  //   -kdfopt "info:Kestry application payload v2/session/joiner-to-initiator" HKDF
  auto session = DeriveKey(TestSecret(), salt, "session/joiner-to-initiator");
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(base::HexEncode(session->view()),
            "ba18697ac3758d95f11c676b9742cfbed68b5657d4e2f167c96d4d368e60ee2d");

  // openssl kdf -keylen 48 -kdfopt digest:SHA256 -kdfopt hexkey:000102...1f -kdfopt
  // hexsalt:a2b0..3a
  //   -kdfopt
  //   "info:KestryPeerSessionV2/authenticated-payload-v2/initiator-responder/generation-1/root-attempt/v1"
  //   HKDF
  auto v2 = DeriveV2Material(TestSecret(), salt);
  ASSERT_TRUE(v2.ok());
  // 48 bytes, split here where ClaimPeerSessionV2Keying splits them: the first 32 become RootKey
  // and the last 16 AttemptID.
  EXPECT_EQ(base::HexEncode(v2->view()),
            "a4d846ad13e97bb20500a6a21e01b1a47746c2106b2f42fcb9a93ef4af42bd69"
            "ed3b96719ff35eb2c6239e0a463d4664");
  auto swapped = DeriveV2Material(TestSecret(), SessionSalt(Pattern(0x60), Pattern(0x40)));
  EXPECT_NE(base::HexEncode(swapped->view()), base::HexEncode(v2->view()));
}

TEST(FrameTest, SealMatchesIndependentVector) {
  // Python: AESGCM(bootstrap key).encrypt(header[2:14], b"hello", header) with
  // header 02 01 01020304 0000000000000005.
  auto cipher = Cipher("bootstrap/initiator-to-joiner");
  // The frame is 35 bytes: 14 of header, 5 of ciphertext and 16 of tag. Salt and counter together
  // form the 12-byte GCM nonce, so a counter must not be used twice with the same key and salt.
  auto frame = SealFrame(cipher, 1, Salt{1, 2, 3, 4}, 5, base::AsBytes("hello"));
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(base::HexEncode(*frame),
            "020101020304000000000000000527da64529366927d2a0e3bdc2d6f325ac5fe586b53");
  auto receiver = Cipher("bootstrap/initiator-to-joiner");
  auto opened = OpenFrame(receiver, 1, *frame);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(Text(opened->plaintext), "hello");
  EXPECT_EQ(opened->salt, (Salt{1, 2, 3, 4}));
  EXPECT_EQ(opened->counter, 5u);
}

// Plaintext must be 1 to 12288 bytes. Header and tag add 30, hence 12288 + 30 = 12318 for the
// largest frame and 1 + 30 = 31 for the smallest.
TEST(FrameTest, SealSizeLimits) {
  auto cipher = Cipher("x");
  EXPECT_TRUE(Is(SealFrame(cipher, 1, Salt{}, 0, {}).error(), ErrPlaintextSizeInvalid));
  EXPECT_TRUE(
      Is(SealFrame(cipher, 1, Salt{}, 0, base::Bytes(12289)).error(), ErrPlaintextSizeInvalid));
  auto largest = SealFrame(cipher, 1, Salt{}, 0, base::Bytes(12288));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), 12318u);
  auto smallest = SealFrame(cipher, 1, Salt{}, 0, base::Bytes(1, 'x'));
  EXPECT_EQ(smallest->size(), 31u);
}

// A frame with any plaintext (also ones SealFrame refuses), for the reader.
base::Bytes RawFrame(std::string_view label, uint8_t version, uint8_t direction,
                     base::ByteView plaintext) {
  auto key = DeriveKey(TestSecret(), base::AsBytes(kBootstrapSalt), label).value();
  base::Bytes header = {version, direction, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 1};
  // The nonce is header bytes 2 to 13, while all 14 header bytes are authenticated as additional
  // data. The frame therefore carries a valid tag even with a wrong version or direction, and a
  // refusal of those must come from the header check.
  auto sealed =
      base::crypto::AesGcmSeal(key.view(), base::ByteView(header).subspan(2), header, plaintext)
          .value();
  header.insert(header.end(), sealed.begin(), sealed.end());
  return header;
}

TEST(FrameTest, OpenChecksInOrder) {
  const std::string label = "bootstrap/initiator-to-joiner";
  base::Bytes good = RawFrame(label, 2, 1, base::AsBytes("x"));
  ASSERT_EQ(good.size(), 31u);
  // Works on a copy, so the good frame stays intact for the last check of the test.
  auto flip = [&](size_t at) {
    base::Bytes f = good;
    f[at] ^= 0x01;
    return f;
  };
  struct Case {
    std::string name;
    base::Bytes frame;
    base::Error want;
  };
  // The expected error shows which check stopped the frame. An empty plaintext and a cut tag both
  // leave 30 bytes, one short of the minimum, and fail as invalid frames. The 12289-byte plaintext
  // makes a frame of 12319 bytes, which passes the frame checks and authentication and is refused
  // afterwards for its plaintext size.
  std::vector<Case> cases = {
      {"empty plaintext (30 bytes)", RawFrame(label, 2, 1, {}), ErrFrameInvalid},
      {"16385 bytes", base::Bytes(16385, 2), ErrFrameInvalid},
      {"version 1", RawFrame(label, 1, 1, base::AsBytes("x")), ErrFrameInvalid},
      {"wrong direction", RawFrame(label, 2, 2, base::AsBytes("x")), ErrFrameInvalid},
      {"wrong key", RawFrame("bootstrap/joiner-to-initiator", 2, 1, base::AsBytes("x")),
       ErrAuthenticationFailed},
      {"plaintext 12289", RawFrame(label, 2, 1, base::Bytes(12289, 'p')), ErrPlaintextSizeInvalid},
      {"cut tag", base::Bytes(good.begin(), good.end() - 1), ErrFrameInvalid},
  };
  // Starts at 2 because bytes 0 and 1 are version and direction, which fail earlier with
  // ErrFrameInvalid. The salt and counter bytes have no fixed value to compare with, so a change
  // there shows up as a failed tag.
  for (size_t at = 2; at < HeaderBytes; ++at) {
    cases.push_back({"header byte " + std::to_string(at), flip(at), ErrAuthenticationFailed});
  }
  // With a one-byte plaintext, offset 14 is the whole ciphertext and offsets 15 to 30 are the tag.
  cases.push_back({"ciphertext byte", flip(14), ErrAuthenticationFailed});
  cases.push_back({"tag byte", flip(30), ErrAuthenticationFailed});
  for (const auto& c : cases) {
    auto cipher = Cipher(label);
    auto got = OpenFrame(cipher, 1, c.frame);
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().text();
  }
  // The unchanged frame must open, or the refusals above would prove nothing about the changes
  // made.
  auto cipher = Cipher(label);
  auto ok = OpenFrame(cipher, 1, good);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Text(ok->plaintext), "x");
  EXPECT_EQ(ok->counter, 1u);
}

TEST(NonceTest, DecodeTable) {
  // 32 bytes are 256 bits, and 43 base64 characters hold 258, so the last two bits are spare and
  // must be zero.
  const std::string good = EncodeNonce(Pattern(0x40));
  ASSERT_EQ(good.size(), 43u);
  EXPECT_TRUE(DecodeNonce(good).ok());
  // Each nonce may have just one accepted text, since the handshake compares nonces as strings.
  // Padding is refused, as is "+", which the URL-safe alphabet lacks. "B" stands for the value 1
  // and so sets a spare bit.
  const std::vector<std::string> refused = {
      good.substr(0, 42),   good + "A",
      good + "=",           good.substr(0, 42) + "B",  // non-zero trailing bits
      "+" + good.substr(1), "",
  };
  for (const auto& text : refused) EXPECT_TRUE(Is(DecodeNonce(text).error(), ErrNonceInvalid));
}

TEST(HelloTest, WritesCompactJSONInOrder) {
  std::string a = EncodeNonce(Pattern(0x40));
  std::string b = EncodeNonce(Pattern(0x60));
  // A missing acknowledgement is written as an explicit null, not left out.
  EXPECT_EQ(WriteHello(Hello{"joiner", a, std::nullopt}),
            R"({"type":"kestry.session-hello","role":"joiner","nonce":")" + a +
                R"(","acknowledge":null})");
  EXPECT_EQ(WriteHello(Hello{"initiator", a, b}),
            R"({"type":"kestry.session-hello","role":"initiator","nonce":")" + a +
                R"(","acknowledge":")" + b + R"("})");
}

TEST(HelloTest, ParseTable) {
  const std::string a = EncodeNonce(Pattern(0x40));
  const std::string b = EncodeNonce(Pattern(0x60));
  auto hello = [&](std::string_view rest) {
    return R"({"type":"kestry.session-hello",)" + std::string(rest) + "}";
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // A null and an absent acknowledge are both accepted, and so is white space around the object,
  // but not a second value after it. Unknown keys, a role other than the expected one, and a nonce
  // or acknowledge that does not decode are refused.
  const std::vector<Case> cases = {
      {hello(R"("role":"joiner","nonce":")" + a + R"(","acknowledge":null)"), true},
      {hello(R"("role":"joiner","nonce":")" + a + R"(")"), true},
      {hello(R"("role":"joiner","nonce":")" + a + R"(","acknowledge":")" + b + R"(")"), true},
      {" " + hello(R"("role":"joiner","nonce":")" + a + R"(")") + " \n", true},
      {hello(R"("role":"initiator","nonce":")" + a + R"(")"), false},
      {hello(R"("role":"joiner","nonce":")" + a + R"(","extra":1)"), false},
      {hello(R"("role":"joiner","nonce":")" + a + R"(")") + "{}", false},
      {hello(R"("role":"joiner","nonce":")" + a.substr(0, 42) + R"(")"), false},
      {hello(R"("role":"joiner","nonce":")" + a + R"(","acknowledge":"x")"), false},
      {hello(R"("role":"joiner","nonce":")" + a + R"(","acknowledge":1)"), false},
      {hello(R"("role":"joiner")"), false},
      {hello(R"("nonce":")" + a + R"(")"), false},
      {R"({"type":"kestry.session-hello.v2","role":"joiner","nonce":")" + a + R"("})", false},
      {R"({"role":"joiner","nonce":")" + a + R"("})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = ParseHello(base::AsBytes(c.text), "joiner");
    if (c.ok) {
      EXPECT_TRUE(got.ok()) << c.text;
    } else {
      EXPECT_TRUE(Is(got.error(), ErrSessionHelloInvalid)) << c.text;
    }
  }
  auto parsed = ParseHello(base::AsBytes(WriteHello(Hello{"joiner", a, b})), "joiner");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, (Hello{"joiner", a, b}));
}

TEST(InboundWindowTest, PinsSaltAndRefusesReplaysAndOldCounters) {
  InboundWindow w;
  const Salt s{1, 2, 3, 4};
  // The first accepted frame pins the salt. Counter 0 is a real value, so the window must tell
  // "nothing seen yet" from "0 seen", or the repeat on the next line would pass.
  EXPECT_TRUE(w.Accept(s, 0));
  EXPECT_FALSE(w.Accept(s, 0));
  EXPECT_FALSE(w.Accept(Salt{9, 9, 9, 9}, 1));  // another salt, even fresh
  EXPECT_TRUE(w.Accept(s, 2));
  // Also shows that the refused frame with the other salt did not mark counter 1 as seen.
  EXPECT_TRUE(w.Accept(s, 1));  // late but inside the window
  EXPECT_FALSE(w.Accept(s, 1));
  EXPECT_TRUE(w.Accept(s, 300));
  // Counter 44 never came before; it is refused for its age alone, because the window no longer
  // records whether it was seen.
  EXPECT_FALSE(w.Accept(s, 44));  // 256 below the highest
  EXPECT_TRUE(w.Accept(s, 45));   // 255 below: accepted once
  EXPECT_FALSE(w.Accept(s, 45));
  EXPECT_TRUE(w.Accept(s, 299));
  // A jump far beyond the window's width moves it at once: the lowest counter still accepted is
  // now 100000 - 255 = 99745, and 99744 is too old.
  EXPECT_TRUE(w.Accept(s, 100000));
  EXPECT_FALSE(w.Accept(s, 300));
  EXPECT_TRUE(w.Accept(s, 100000 - 255));
  EXPECT_FALSE(w.Accept(s, UINT64_C(100000) - 256));
}

}  // namespace
}  // namespace kestry::payload
