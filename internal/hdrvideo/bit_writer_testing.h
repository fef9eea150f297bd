// Test-only writer of Exp-Golomb bit strings and Annex-B units, for building
// parameter-set variants that no encoder would emit.
#ifndef KESTRY_INTERNAL_HDRVIDEO_BIT_WRITER_TESTING_H_
#define KESTRY_INTERNAL_HDRVIDEO_BIT_WRITER_TESTING_H_

#include <cstdint>
#include <initializer_list>

#include "internal/base/bytes.h"

namespace kestry::hdrvideo::testing {

class BitWriter {
 public:
  BitWriter& bits(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    return *this;
  }
  BitWriter& bit(bool b) {
    if (pos_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<uint8_t>(0x80 >> (pos_ % 8));
    ++pos_;
    return *this;
  }
  BitWriter& ue(uint64_t v) {
    uint64_t x = v + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    bits(0, n);
    return bits(x, n + 1);
  }
  // An Exp-Golomb prefix of `zeros` zero bits, then a one and `zeros` bits.
  BitWriter& raw_ue_zeros(int zeros) {
    bits(0, zeros);
    bit(true);
    return bits(0, zeros);
  }
  // rbsp_stop_one_bit and alignment.
  base::Bytes finish() {
    bit(true);
    while (pos_ % 8) bit(false);
    return out_;
  }

 private:
  base::Bytes out_;
  size_t pos_ = 0;
};

// Inserts emulation-prevention bytes, so the unit survives unescaping.
inline base::Bytes Escape(const base::Bytes& rbsp) {
  base::Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// 00 00 00 01 before each unit.
inline base::Bytes AnnexB(std::initializer_list<base::Bytes> units) {
  base::Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

inline base::Bytes Unit(std::initializer_list<uint8_t> header, const base::Bytes& body) {
  base::Bytes out(header);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace kestry::hdrvideo::testing

#endif  // KESTRY_INTERNAL_HDRVIDEO_BIT_WRITER_TESTING_H_
