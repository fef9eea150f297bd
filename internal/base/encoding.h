// Text encodings of bytes and big-endian integers.
#ifndef KESTRY_INTERNAL_BASE_ENCODING_H_
#define KESTRY_INTERNAL_BASE_ENCODING_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::base {

// "ENCODING_INVALID": a text that is not the canonical encoding.
inline const Error ErrEncoding = Error::New("ENCODING_INVALID");

// base64url (RFC 4648 section 5), no padding.
std::string Base64UrlEncode(ByteView data);
// Strict: URL alphabet, no padding, no white space, and re-encoding the
// result must give `text` back (so unused trailing bits are zero).
Result<Bytes> Base64UrlDecode(std::string_view text);

// Standard base64 with "=" padding.
std::string Base64StdEncode(ByteView data);
// Strict: standard alphabet, required padding, canonical trailing bits.
Result<Bytes> Base64StdDecode(std::string_view text);

// Lowercase hexadecimal.
std::string HexEncode(ByteView data);
// Either letter case; an odd length or another character is ErrEncoding.
Result<Bytes> HexDecode(std::string_view text);

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, no
// code points above U+10FFFF, no cut sequence at the end.
bool ValidUTF8(ByteView text);
inline bool ValidUTF8(std::string_view text) { return ValidUTF8(AsBytes(text)); }

// Equal after folding A-Z to a-z; every other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

inline void PutUint16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutUint32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void PutUint64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
inline uint16_t GetUint16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t GetUint32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t GetUint64(const uint8_t* p) {
  return (uint64_t(GetUint32(p)) << 32) | GetUint32(p + 4);
}
inline void AppendUint16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void AppendUint32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (24 - 8 * i)));
}
inline void AppendUint64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (56 - 8 * i)));
}

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_ENCODING_H_
