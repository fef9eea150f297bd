/*
 * Turns bytes into base64 and hex text and back, and checks text for well-formed UTF-8 and for
 * equality without ASCII case. Both base64 forms run through one encoder and one symbol decoder;
 * the public functions choose the alphabet and deal with padding, so the decoder treats '=' as one
 * more character outside its table. Bad input makes a decoder return ErrEncoding and drop what it
 * had built.
 */
#include "internal/base/encoding.h"

#include <array>
#include <cstring>

namespace kestry::base {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse table: 0..63 for alphabet characters, 0xff otherwise.
using DecodeTable = std::array<uint8_t, 256>;

// The loop stops at 64, so the string's closing NUL gets no entry and a NUL in the text is
// refused.
constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = 0xff;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);

// Packs three bytes into 24 bits and cuts them into four 6-bit symbols, high bits first: "foo" is
// 0x666f6f, giving 25, 38, 61, 47, or "Zm9v".
std::string Encode(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // One byte left fills two symbols, the second with four zero bits at its end: "f" gives 25 and
  // 32, or "Zg". DecodeSymbols insists on those zeros.
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols. A final group of 1 symbol is impossible; the
// unused low bits of a final group of 2 or 3 symbols must be zero, which is
// exactly the condition for re-encoding to reproduce the text.
Result<Bytes> DecodeSymbols(std::string_view text, const DecodeTable& table) {
  if (text.size() % 4 == 1) return ErrEncoding;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // The cast matters where char is signed: a byte above 0x7f would otherwise index the table
      // with a negative number turned huge.
      uint8_t d = table[static_cast<uint8_t>(text[i + k])];
      if (d == 0xff) return ErrEncoding;
      v = (v << 6) | d;
    }
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  size_t rest = text.size() - i;
  if (rest == 0) return out;
  uint32_t v = 0;
  for (size_t k = 0; k < rest; ++k) {
    uint8_t d = table[static_cast<uint8_t>(text[i + k])];
    if (d == 0xff) return ErrEncoding;
    v = (v << 6) | d;
  }
  // The length check at the top ruled out 1, so rest is 2 or 3. Two symbols carry 12 bits, one
  // byte and four spare: "Zh" gives 0x661, whose low four bits are 1, and is refused.
  if (rest == 2) {
    if (v & 0x0f) return ErrEncoding;
    out.push_back(uint8_t(v >> 4));
  } else {  // rest == 3
    if (v & 0x03) return ErrEncoding;
    out.push_back(uint8_t(v >> 10));
    out.push_back(uint8_t(v >> 2));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64UrlEncode(ByteView data) { return Encode(data, kUrlAlphabet, false); }

Result<Bytes> Base64UrlDecode(std::string_view text) { return DecodeSymbols(text, kUrlTable); }

std::string Base64StdEncode(ByteView data) { return Encode(data, kStdAlphabet, true); }

Result<Bytes> Base64StdDecode(std::string_view text) {
  if (text.size() % 4 != 0) return ErrEncoding;
  // Padding only at the end, one or two '=' completing the last group.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // "Z===" loses only two '=' here and leaves "Z=", which has the right length but fails in the
  // table.
  std::string_view symbols = text.substr(0, text.size() - pad);
  // With padding the last group must be exactly 4 - pad symbols; without it,
  // a full group. DecodeSymbols refuses any '=' left inside.
  if (pad > 0 && symbols.size() % 4 != 4 - pad) return ErrEncoding;
  return DecodeSymbols(symbols, kStdTable);
}

std::string HexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return ErrEncoding;
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    // HexValue gives -1 for a character that is no digit, so both signs are tested before the
    // shift.
    if (hi < 0 || lo < 0) return ErrEncoding;
    out.push_back(uint8_t((hi << 4) | lo));
  }
  return out;
}

bool ValidUTF8(ByteView s) {
  size_t i = 0;
  while (i < s.size()) {
    // Text is mostly ASCII: eight bytes with no high bit pass at once, which
    // keeps a 4 KiB record's check small beside its encryption.
    if (s.size() - i >= 8) {
      uint64_t word;
      // The copy avoids an unaligned read, and byte order is irrelevant as the mask tests the same
      // bit in each byte.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // n counts the continuation bytes and cp collects the code point, six bits from each: E2 82 AC
    // goes 0x2, 0x82, 0x20ac.
    size_t n;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead 0xc0/0xc1, or above 0xf4
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const uint8_t cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // E0 80 AF would give 0x2f, which fits in one byte. Two-byte forms need no test, since their
    // leads start at 0xc2.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xd800 && cp <= 0xdfff) return false;                        // surrogate
    if (cp > 0x10ffff) return false;
    i += n + 1;
  }
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] in range for each i below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kestry::base
