// Test-only: DTLS records built byte by byte, for feeding a session or a
// connection records that no genuine peer sends.
#ifndef KESTRY_INTERNAL_RTC_DTLS_TESTING_H_
#define KESTRY_INTERNAL_RTC_DTLS_TESTING_H_

#include <cstddef>
#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/rtc/dtls.h"

namespace kestry::rtc::dtls::test_records {

// A DTLS 1.2 record of `body` bytes of `fill` as the header says: content
// type, version, epoch, 48-bit sequence number, length.
inline base::Bytes Record(uint8_t type, uint16_t epoch, uint64_t seq, size_t body,
                          uint8_t fill = 0x5a) {
  base::Bytes r(kRecordHeader + body, fill);
  r[0] = type;
  base::PutUint16(&r[1], 0xfefd);
  base::PutUint16(&r[3], epoch);
  for (int i = 0; i < 6; ++i) r[5 + i] = uint8_t(seq >> (8 * (5 - i)));
  base::PutUint16(&r[11], uint16_t(body));
  return r;
}

}  // namespace kestry::rtc::dtls::test_records

#endif  // KESTRY_INTERNAL_RTC_DTLS_TESTING_H_
