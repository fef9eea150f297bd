// A fixed buffer wiped when the scope ends, on every path: for key material
// whose size is known at compile time.
#ifndef KESTRY_INTERNAL_BASE_WIPED_ARRAY_H_
#define KESTRY_INTERNAL_BASE_WIPED_ARRAY_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/base/bytes.h"

namespace kestry::base {

template <size_t N>
struct WipedArray {
  std::array<uint8_t, N> bytes{};
  WipedArray() = default;
  WipedArray(const WipedArray&) = delete;
  WipedArray& operator=(const WipedArray&) = delete;
  ~WipedArray() { Wipe(bytes); }
  MutableByteView view() { return bytes; }
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_WIPED_ARRAY_H_
