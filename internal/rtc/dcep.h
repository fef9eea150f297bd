// The data-channel open protocol carried on SCTP with PPID 50: the
// DATA_CHANNEL_OPEN message that announces a channel (type, reliability,
// label, sub-protocol) and the one-byte DATA_CHANNEL_ACK.
//
// Threads: pure functions over values, callable from any thread.
#ifndef KESTRY_INTERNAL_RTC_DCEP_H_
#define KESTRY_INTERNAL_RTC_DCEP_H_

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::rtc::dcep {

// SCTP payload protocol identifiers of data channels.
inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

inline constexpr uint8_t kMessageAck = 0x02;
inline constexpr uint8_t kMessageOpen = 0x03;

// Channel types: the high bit means unordered.
inline constexpr uint8_t kReliable = 0x00;
inline constexpr uint8_t kPartialRexmit = 0x01;
inline constexpr uint8_t kPartialTimed = 0x02;
inline constexpr uint8_t kUnorderedBit = 0x80;

// "RTC_DCEP_INVALID": a malformed open-protocol message from the peer.
inline const base::Error ErrDcepInvalid = base::Error::New("RTC_DCEP_INVALID");

struct Open {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_lifetime_ms;
  uint16_t priority = 256;
  std::string label;
  std::string protocol;
};

base::Bytes EncodeOpen(const Open& open);
base::Result<Open> ParseOpen(base::ByteView msg);
base::Bytes EncodeAck();

}  // namespace kestry::rtc::dcep

#endif  // KESTRY_INTERNAL_RTC_DCEP_H_
