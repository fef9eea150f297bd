// Test-only helpers shared by the record units' tests: hex literals with
// spaces, filled buffers and concatenation.
#ifndef KESTRY_INTERNAL_PROTOCOL_CBOR_CBOR_TESTING_H_
#define KESTRY_INTERNAL_PROTOCOL_CBOR_CBOR_TESTING_H_

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "internal/base/bytes.h"

namespace kestry::protocol::cbor::testing {

// Bytes from hex digits; any other character (spaces) is skipped.
inline base::Bytes Hex(std::string_view text) {
  base::Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(uint8_t(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline base::Bytes Filled(size_t n, uint8_t v = 0xab) { return base::Bytes(n, v); }

inline base::Bytes Cat(std::initializer_list<base::ByteView> parts) {
  base::Bytes out;
  for (base::ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kestry::protocol::cbor::testing

#endif  // KESTRY_INTERNAL_PROTOCOL_CBOR_CBOR_TESTING_H_
