/*
 * Checks the text encodings, the big-endian helpers, case folding and UTF-8 validation with
 * GoogleTest. Known vectors run in both directions, round trips cover many lengths, and tables of
 * malformed text must fail with ErrEncoding. Where a result is about to be dereferenced,
 * ASSERT_TRUE on ok() comes first, so a failed decode ends that test instead of reading a value
 * that is not there.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace kestry::base {
namespace {

struct Vector {
  std::string plain;
  std::string std_b64;
  std::string url_b64;
  std::string hex;
};

// RFC 4648 section 10 test vectors.
const Vector kVectors[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "66"},
    {"fo", "Zm8=", "Zm8", "666f"},
    {"foo", "Zm9v", "Zm9v", "666f6f"},
    {"foob", "Zm9vYg==", "Zm9vYg", "666f6f62"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
};

TEST(EncodingTest, Rfc4648Vectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(Base64StdEncode(AsBytes(v.plain)), v.std_b64);
    EXPECT_EQ(Base64UrlEncode(AsBytes(v.plain)), v.url_b64);
    EXPECT_EQ(HexEncode(AsBytes(v.plain)), v.hex);
    auto s = Base64StdDecode(v.std_b64);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(AsText(*s), v.plain);
    auto u = Base64UrlDecode(v.url_b64);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(AsText(*u), v.plain);
    auto h = HexDecode(v.hex);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(AsText(*h), v.plain);
  }
}

TEST(EncodingTest, AlphabetsDifferInTheLastTwoSymbols) {
  // The 24 bits split into 62, 63, 62, 63, the two values on which the alphabets differ.
  const Bytes data = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64StdEncode(data), "+/+/");
  EXPECT_EQ(Base64UrlEncode(data), "-_-_");
  auto u = Base64UrlDecode("-_-_");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, data);
  auto s = Base64StdDecode("+/+/");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, data);
}

TEST(EncodingTest, AllByteValuesRoundTrip) {
  // Lengths grow by 7, which is 1 modulo 3, so inputs with 0, 1 and 2 bytes left after the full
  // groups all come up.
  for (size_t n = 0; n < 300; n += 7) {
    Bytes data(n);
    // 37 is odd, so 256 neighbouring indexes give all 256 byte values; lengths from 259 up reach
    // that.
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 37 + n);
    auto u = Base64UrlDecode(Base64UrlEncode(data));
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, data);
    auto s = Base64StdDecode(Base64StdEncode(data));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, data);
    auto h = HexDecode(HexEncode(data));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, data);
  }
}

struct Reject {
  // A std::string with an explicit length can hold the NUL case; built from a bare literal, the
  // text would end at the NUL.
  std::string text;
  const char* why;
};

// "Zm9" fails on its spare bits: '9' is 61, binary 111101, and its last two bits must be zero.
TEST(EncodingTest, UrlRejectsNonCanonical) {
  const Reject kRejects[] = {
      {"Zg==", "padding in url form"},
      {"Zm8=", "padding in url form"},
      {"Zh", "unused trailing bits set"},
      {"Zm9", "unused trailing bits set"},
      {"Z", "a lone symbol encodes no byte"},
      {"Zm9vY", "a lone symbol after a group"},
      {"Zm9v+g", "standard alphabet"},
      {"Zm9v/g", "standard alphabet"},
      {"Zm9v Yg", "white space"},
      {"Zm9vYg\n", "trailing newline"},
      {" Zm9v", "leading white space"},
      {"Zm9v!A", "not an alphabet character"},
      {std::string("Zm\0v", 4), "NUL"},
      {"Zm9v\xc3\xa9", "non-ASCII"},
  };
  for (const Reject& r : kRejects) {
    auto got = Base64UrlDecode(r.text);
    EXPECT_FALSE(got.ok()) << r.why << ": " << r.text;
    // EXPECT_FALSE lets the loop go on after a failure, so error() is read only when there is one.
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), ErrEncoding));
    }
  }
}

// Some texts fail on length alone, such as "Zg="; others have a multiple of four and must be
// caught later. "Zm9vYg=\n" ends in a newline, so no padding is stripped and the '=' reaches the
// table.
TEST(EncodingTest, StdRejectsNonCanonical) {
  const Reject kRejects[] = {
      {"Zg", "missing padding"},
      {"Zg=", "short padding"},
      {"Zm8", "missing padding"},
      {"Zh==", "unused trailing bits set"},
      {"Zm9=", "unused trailing bits set"},
      {"Zg===", "too much padding"},
      {"Z===", "three padding characters"},
      {"====", "only padding"},
      {"Zg==Zm9v", "padding in the middle"},
      {"Z=g=", "padding between symbols"},
      {"Zm9v-g==", "url alphabet"},
      {"Zm9v_g==", "url alphabet"},
      {"Zm9v Yg==", "white space"},
      {"Zm9vYg==\n", "trailing newline"},
      {"Zm9vYg=\n", "newline instead of padding"},
  };
  for (const Reject& r : kRejects) {
    auto got = Base64StdDecode(r.text);
    EXPECT_FALSE(got.ok()) << r.why << ": " << r.text;
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), ErrEncoding));
    }
  }
}

TEST(EncodingTest, HexAcceptsEitherCaseAndRejectsGarbage) {
  auto h = HexDecode("DeadBEEF");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(HexEncode(*h), "deadbeef");
  // Three of these have an odd length; "0g", "0x00" and "+1" are even and must fail on a
  // character.
  for (const char* bad : {"abc", "0g", "0x00", " 00", "00 ", "+1"}) {
    auto got = HexDecode(bad);
    EXPECT_FALSE(got.ok()) << bad;
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), ErrEncoding));
    }
  }
}

TEST(EncodingTest, BigEndianIntegers) {
  Bytes b;
  AppendUint16(b, 0x0102);
  AppendUint32(b, 0x03040506);
  AppendUint64(b, 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(HexEncode(b), "0102030405060708090a0b0c0d0e");
  // The fields sit back to back without alignment: 2 bytes at 0, 4 at 2 and 8 at 6.
  EXPECT_EQ(GetUint16(b.data()), 0x0102);
  EXPECT_EQ(GetUint32(b.data() + 2), 0x03040506u);
  EXPECT_EQ(GetUint64(b.data() + 6), 0x0708090a0b0c0d0eULL);
  uint8_t p[8];
  PutUint64(p, 0xfffefdfcfbfaf9f8ULL);
  EXPECT_EQ(GetUint64(p), 0xfffefdfcfbfaf9f8ULL);
  PutUint32(p, 0x80000001u);
  EXPECT_EQ(GetUint32(p), 0x80000001u);
  PutUint16(p, 0xff01);
  EXPECT_EQ(GetUint16(p), 0xff01);
}

TEST(EqualFoldASCIITest, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualFoldASCII("maxHeight", "MAXheight"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("fps", "fpsx"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // 0x5b and 0x7b differ by the case bit only
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89", "\xc3\xa9"));  // no folding beyond ASCII
}

}  // namespace
TEST(ValidUTF8, Table) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain"));
  // One sequence each of two, three and four bytes: U+00E9, U+20AC and U+1F600.
  EXPECT_TRUE(ValidUTF8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("\xC3"));              // cut
  EXPECT_FALSE(ValidUTF8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(ValidUTF8("\x80"));
}

// ASCII is taken eight bytes at a time: a sequence or a fault at any offset
// around those words is still seen.
TEST(ValidUTF8, EveryOffsetAroundASCIIWords) {
  const std::string cases[][2] = {
      {"\xC3\xA9", "ok"}, {"\xE2\x82\xAC", "ok"},  {"\xF0\x9F\x98\x80", "ok"}, {"\xC3", "bad"},
      {"\x80", "bad"},    {"\xED\xA0\x80", "bad"}, {"\xF0\x9F\x98", "bad"},    {"\xFF", "bad"},
  };
  for (const auto& c : cases) {
    // Up to 17 leading letters put the sequence at each offset in a word and beyond two whole
    // words. With nothing after it, a cut sequence fails on length; with a 'b' after it, on the
    // missing continuation byte.
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + c[0] + std::string(after, 'b');
        EXPECT_EQ(ValidUTF8(text), c[1] == "ok") << before << " " << after;
      }
    }
  }
}

}  // namespace kestry::base
