// The session's wire messages and the receive and send steps every role
// shares.
#ifndef KESTRY_INTERNAL_SCREENVIDEO_WIRE_H_
#define KESTRY_INTERNAL_SCREENVIDEO_WIRE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::screenvideo {

inline constexpr std::string_view ScreenProfile = "kestry.desktop.screen.video.v4/";
inline constexpr std::string_view RemoteProfile = "kestry.desktop.remote.video.v4/";

inline constexpr std::string_view TagFrame = "OVF2";
inline constexpr std::string_view TagAck = "OVA2";
inline constexpr std::string_view TagStats = "OVS2";
inline constexpr std::string_view TagIdle = "OVI3";
inline constexpr std::string_view TagReceiverReport = "OVR4";
inline constexpr std::string_view TagKeyframe = "OVK3";
inline constexpr std::string_view TagStop = "OSS1";
inline constexpr std::string_view TagFailed = "OSF1";
inline constexpr size_t MaxStatsMessage = 1024;

// The hello this side sends: profile text, then its own role.
std::string HelloText(bool provider, bool remote);

// The first 16 bytes of every chunk of `f`.
std::array<uint8_t, 16> Binary(const Frame& f);
// One "OVF2" message: header, total, offset, then `chunk`.
base::Bytes ChunkMessage(const std::array<uint8_t, 16>& header, uint32_t total, uint32_t offset,
                         base::ByteView chunk);

// "OVA2" + sequence.
base::Bytes AckMessage(uint32_t sequence);

struct ReceiverReport {
  uint32_t Pending = 0;
  uint32_t DelayMS = 0;
  bool operator==(const ReceiverReport&) const = default;
};
// Exactly 12 bytes "OVR4", pending <= 128, delay <= 2000; else ErrProtocol.
base::Result<ReceiverReport> ParseReceiverReport(base::ByteView m);
base::Bytes ReceiverReportMessage(const ReceiverReport& r);

// The hello exchange.
base::Error negotiate(const base::ContextPtr& ctx, Channel& ch, bool provider, bool remote,
                      const Timings& t);
// The next message, or the end of `ctx`, or (with a deadline) its deadline as
// base::ErrDeadlineExceeded. A closed queue is ErrPeerClosed; exactly "OSS1"
// and "OSF1" are ErrStopped and ErrPeerFailed.
base::Result<base::SecretBytes> recv(const base::Context& ctx, Channel& ch,
                                     std::optional<base::TimePoint> deadline = std::nullopt);
// Sends one control message with its own time-out inside `ctx`.
base::Error sendControl(const base::ContextPtr& ctx, Channel& ch, base::ByteView m,
                        const Timings& t);

bool HasTag(base::ByteView m, std::string_view tag);
uint32_t ReadU32(base::ByteView b, size_t at);
uint16_t ReadU16(base::ByteView b, size_t at);

}  // namespace kestry::screenvideo

#endif  // KESTRY_INTERNAL_SCREENVIDEO_WIRE_H_
