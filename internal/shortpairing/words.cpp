/*
 * Turns typed words into one canonical text, draws random words and hashes the canonical text into
 * the link secret. normalized() folds case and white space and checks the shape, NormalizeWords
 * adds the dictionary lookup, and LocatorSecret builds on that, so different spellings of the same
 * words give the same secret. Lookups and draws share one table, built from kEnglishText on first
 * use.
 */
#include <utf8proc.h>

#include <unordered_set>

#include "internal/base/crypto.h"
#include "internal/shortpairing/frames.h"
#include "internal/shortpairing/labels.h"
#include "internal/shortpairing/shortpairing.h"

namespace kestry::shortpairing {

// The BIP-39 English list, words separated by CR LF (english_words.cpp).
extern const char kEnglishText[];

namespace {

constexpr size_t kMaxWordsInput = 128;

// Both members hold views into kEnglishText, which has static storage, so the views stay valid for
// the whole run.
struct Tables {
  std::vector<std::string_view> dictionary;
  std::unordered_set<std::string_view> dictionarySet;
};

const Tables& WordTables() {
  // Built once, even when several threads call first, and never freed, so the table can still be
  // used while other statics are being destroyed.
  static const Tables* tables = [] {
    auto* t = new Tables();
    std::string_view text(kEnglishText);
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && (text[i] == '\r' || text[i] == '\n' || text[i] == ' ')) ++i;
      size_t start = i;
      while (i < text.size() && text[i] != '\r' && text[i] != '\n' && text[i] != ' ') ++i;
      if (i > start) t->dictionary.push_back(text.substr(start, i - start));
    }
    t->dictionarySet.insert(t->dictionary.begin(), t->dictionary.end());
    return t;
  }();
  return *tables;
}

// The Unicode White_Space property, which is small and stable enough to
// carry here rather than depend on a library's category tables.
bool IsUnicodeSpace(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// True for exactly three runs of a to z with one space between them. A leading or doubled space
// shows up as an empty run (i == start), and a trailing space is refused after the ++i.
bool IsWordsPattern(std::string_view s) {
  int words = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
    if (i == start) return false;
    ++words;
    if (i == s.size()) break;
    if (s[i] != ' ') return false;
    ++i;
    if (i == s.size()) return false;
  }
  return words == 3;
}

const std::vector<std::string_view>& Dictionary() { return WordTables().dictionary; }

base::Result<std::string> normalized(std::string_view input) {
  if (input.size() > kMaxWordsInput) return ErrWordsInvalid;
  std::string out;
  bool pending_space = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(input.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(input.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // utf8proc_iterate gives a negative count for invalid UTF-8; going on would move the pointer
    // backwards.
    if (n <= 0) return ErrWordsInvalid;
    p += n;
    left -= n;
    if (IsUnicodeSpace(c)) {
      // The space is only noted here and written before the next character. Runs therefore shrink
      // to one space, and leading and trailing white space never reaches `out`.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    utf8proc_uint8_t buf[4];
    // Lower-casing comes before the a to z check because it can turn a non-ASCII character into an
    // ASCII one: U+212A becomes "k".
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), size_t(m));
  }
  if (!IsWordsPattern(out)) return ErrWordsInvalid;
  return out;
}

base::Result<std::string> NormalizeWords(std::string_view input) {
  KESTRY_ASSIGN_OR_RETURN(std::string text, normalized(input));
  const auto& set = WordTables().dictionarySet;
  size_t start = 0;
  // For "abandon ability able" (20 bytes) `start` is 0, 8 and 16; the last `end` is 20, so `start`
  // becomes 21 and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (!set.count(std::string_view(text).substr(start, end - start))) return ErrWordsInvalid;
    start = end + 1;
  }
  return text;
}

base::Result<std::string> GenerateWords() {
  const auto& dict = WordTables().dictionary;
  // Two bytes for each of the three words.
  uint8_t random[6];
  KESTRY_RETURN_IF_ERROR(base::crypto::RandomFill(random));
  std::string out;
  for (int i = 0; i < 3; ++i) {
    // The low 11 bits of 16 uniform bits are uniform over 0..2047.
    unsigned index = ((unsigned(random[2 * i]) << 8) | random[2 * i + 1]) & 0x7FF;
    if (i) out.push_back(' ');
    // The masked index can reach 2047, so the dictionary must hold 2048 words.
    out.append(dict[index]);
  }
  base::Wipe(base::MutableByteView(random));
  return out;
}

base::Result<SecretBytes> LocatorSecret(std::string_view input) {
  KESTRY_ASSIGN_OR_RETURN(std::string canonical, NormalizeWords(input));
  // Label and words are joined with no separator. Devices meet only if they hash the same bytes,
  // so a change here cuts off those that still use the old form.
  Bytes buf(kLocatorLabel.begin(), kLocatorLabel.end());
  buf.insert(buf.end(), canonical.begin(), canonical.end());
  base::crypto::Digest32 digest = base::crypto::Sha256(buf);
  base::Wipe(buf);
  base::Wipe(canonical);
  SecretBytes out{base::ByteView(digest)};
  // Wiped only after `out` has been filled from it; the other copies of the words or digest are
  // wiped above.
  base::Wipe(digest);
  return out;
}

}  // namespace kestry::shortpairing
