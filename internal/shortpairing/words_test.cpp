/*
 * Checks the word list itself, the normalization of typed input, random words and the link secret.
 * The tests go from strict to loose on purpose: NormalizeWords must refuse words outside the list,
 * while normalized() accepts other words of the right shape.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/shortpairing/frames.h"
#include "internal/shortpairing/labels.h"
#include "internal/shortpairing/shortpairing.h"

namespace kestry::shortpairing {
namespace {

// GenerateWords indexes with 11 bits, so the size must be exactly 2048. The size, the ends and the
// uniqueness give a readable failure; the digest at the end fixes each word and its place.
TEST(Words, ListIsTheStandardEnglishList) {
  const auto& dict = Dictionary();
  ASSERT_EQ(dict.size(), 2048u);
  EXPECT_EQ(dict.front(), "abandon");
  EXPECT_EQ(dict.back(), "zoo");
  std::set<std::string_view> unique(dict.begin(), dict.end());
  EXPECT_EQ(unique.size(), 2048u);
  std::string joined;
  for (std::string_view w : dict) {
    EXPECT_TRUE(w.size() >= 3 && w.size() <= 8) << w;
    joined.append(w);
    // Each word, the last one too, is followed by a line feed; the expected digest holds for this
    // form only.
    joined.push_back('\n');
  }
  EXPECT_EQ(base::HexEncode(base::crypto::Sha256(base::AsBytes(joined))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

TEST(Words, NormalizeTable) {
  // 60 spaces, 20 bytes of words and 49 spaces make 129 bytes, one over the limit. Trimmed, the
  // words would be valid, so only the size can cause the refusal.
  const std::string padded = std::string(60, ' ') + "abandon ability able" + std::string(49, ' ');
  ASSERT_EQ(padded.size(), 129u);
  struct Case {
    const char* name;
    std::string input;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"mixed case, tab, runs", "  Abandon\tABILITY   able  ", "abandon ability able"},
      {"ideographic space", "abandon\u3000ability\u3000able", "abandon ability able"},
      {"no-break space", "abandon\u00a0ability\u00a0able", "abandon ability able"},
      {"next line and line feeds", "\u0085abandon\r\nability\vable\f", "abandon ability able"},
      {"Kelvin sign lowers to k", "\u212Aey kite kiwi", "key kite kiwi"},
      {"128 bytes", std::string(58, ' ') + "abandon ability able" + std::string(50, ' '),
       "abandon ability able"},
      {"129 bytes", padded, nullptr},
      {"two words", "abandon ability", nullptr},
      {"four words", "abandon ability able about", nullptr},
      {"empty", "", nullptr},
      {"white space only", " \t\u3000 ", nullptr},
      {"not a list word", "abandon ability notaword", nullptr},
      {"hyphens", "abandon-ability-able", nullptr},
      {"commas", "abandon,ability,able", nullptr},
      {"digit", "abandon ability able1", nullptr},
      {"accented letter", "abandon ability \u00e1ble", nullptr},
      {"invalid UTF-8", "abandon ability abl\xff", nullptr},
  };
  // A refusal must always be ErrWordsInvalid, whatever its cause: size, encoding, shape or an
  // unknown word. The case name is printed because the inputs hold characters that are hard to
  // read in a log.
  for (const Case& c : cases) {
    auto r = NormalizeWords(c.input);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name << " gave " << *r;
      EXPECT_TRUE(base::Is(r.error(), ErrWordsInvalid)) << c.name;
      EXPECT_EQ(r.error().text(), "PAIRING_WORDS_INVALID") << c.name;
    }
  }
}

TEST(Words, NormalizedSkipsOnlyTheDictionary) {
  auto r = normalized(" Foo\tBAR  baz ");
  ASSERT_TRUE(r.ok());
  // None of these needs to be a list word: normalized() looks at shape alone, so two words, four
  // words or a digit still fail.
  EXPECT_EQ(*r, "foo bar baz");
  EXPECT_FALSE(normalized("foo bar").ok());
  EXPECT_FALSE(normalized("foo bar baz qux").ok());
  EXPECT_FALSE(normalized("foo bar b4z").ok());
  // "a b c" is 5 bytes, so 123 spaces give exactly 128 and pass, while 124 give 129 and fail.
  // White space counts towards the limit although it is trimmed.
  EXPECT_TRUE(normalized(std::string(123, ' ') + "a b c").ok());
  EXPECT_FALSE(normalized(std::string(124, ' ') + "a b c").ok());
}

// Generated words must already be canonical, since a device that shows them and one that
// normalizes them must hold the same text. The draw is random, so it is repeated.
TEST(Words, GeneratedWordsPassUnchanged) {
  for (int i = 0; i < 50; ++i) {
    auto w = GenerateWords();
    ASSERT_TRUE(w.ok());
    auto n = NormalizeWords(*w);
    ASSERT_TRUE(n.ok()) << *w;
    EXPECT_EQ(*n, *w);
  }
}

TEST(Words, LocatorSecret) {
  // Upper and lower case must lead to the same secret, or two people typing the same words would
  // not meet.
  auto a = LocatorSecret("ABANDON ABILITY ABLE");
  auto b = LocatorSecret("abandon ability able");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(base::HexEncode(a->view()), base::HexEncode(b->view()));
  // SHA-256 of the 32 label bytes followed directly by the canonical words.
  base::Bytes buf(kLocatorLabel.begin(), kLocatorLabel.end());
  std::string words = "abandon ability able";
  buf.insert(buf.end(), words.begin(), words.end());
  EXPECT_EQ(base::HexEncode(a->view()), base::HexEncode(base::crypto::Sha256(buf)));
  // Changing only the last word must change the secret.
  auto other = LocatorSecret("abandon ability about");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(base::HexEncode(a->view()), base::HexEncode(other->view()));
  EXPECT_TRUE(base::Is(LocatorSecret("abandon ability").error(), ErrWordsInvalid));
}

}  // namespace
}  // namespace kestry::shortpairing
