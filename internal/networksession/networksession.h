// Network sharing: one end (the provider) shares up to 128 TCP services of
// its machine or private network with the other (the joiner) over one
// secure message channel. The joiner exposes each service on a 127.0.0.1
// listener; every local connection travels to the provider as one stream
// of a stream multiplexer whose byte stream is the channel's messages, and
// the provider dials the service for it.
//
// On the channel: both role hellos, the provider's target list, the
// joiner's "NETWORK_APPROVED", then the multiplexer's bytes in messages of
// at most 8192 bytes. Every stream starts with a 2-byte big-endian target
// index from the joiner (0xFFFF: the config control stream) and, for a
// target, one verdict byte from the provider (1 connected, 0 unreachable,
// 2 blocked by config).
#ifndef KESTRY_INTERNAL_NETWORKSESSION_NETWORKSESSION_H_
#define KESTRY_INTERNAL_NETWORKSESSION_NETWORKSESSION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/networksession/control.h"
#include "internal/networksession/monitor.h"
#include "internal/networksession/selection.h"
#include "internal/payload/message_channel.h"
#include "internal/streammux/clock.h"

namespace kestry::networksession {

inline const base::Error ErrProtocolInvalid = base::Error::New("NETWORK_PROTOCOL_INVALID");
inline const base::Error ErrStreamLimit = base::Error::New("NETWORK_STREAM_LIMIT");

inline constexpr std::string_view RoleHelloPrefix = "kestry.desktop.network.v1/";
inline constexpr std::string_view ApprovedMessage = "NETWORK_APPROVED";
inline constexpr uint16_t ControlStreamHeader = 0xFFFF;
inline constexpr uint8_t VerdictUnreachable = 0;
inline constexpr uint8_t VerdictConnected = 1;
inline constexpr uint8_t VerdictBlocked = 2;
// Connections bridged or being set up at once on each end.
inline constexpr int MaxConnectionsInFlight = 32;
// The provider ends the session beyond this many multiplexer streams.
inline constexpr size_t MaxSessionStreams = 128;
// Largest message of the multiplexer's byte stream.
inline constexpr size_t ByteStreamMessageBytes = 8192;

inline constexpr std::string_view StatusReady = "ready";
inline constexpr std::string_view StatusConnected = "connected";
inline constexpr std::string_view StatusUnreachable = "unreachable";

// One target as the caller shows it: "target", "local", "status".
struct Mapping {
  std::string Target;
  std::string Local;  // joiner: "127.0.0.1:<port>"; provider: empty
  std::string Status;
  bool operator==(const Mapping&) const = default;
};
base::json::Value ToJSON(const Mapping& m);

using ApproveFunc = std::function<base::Error(const std::vector<Mapping>&)>;
using ActiveFunc = std::function<void(const std::vector<Mapping>&)>;
using UpdateFunc = std::function<void(int index, const std::string& status)>;
// Rebinds the joiner's listeners to the given ports (0 keeps a port) and
// returns the new mappings.
using ConfigureFunc =
    std::function<base::Result<std::vector<Mapping>>(const std::vector<uint16_t>& ports)>;
using SetupFunc = std::function<base::Error(const std::vector<Mapping>&, ConfigureFunc)>;

// Knobs for tests; the defaults are the product's.
struct RunOptions {
  // Drives the multiplexer's timers, stream deadlines, the provider's
  // idle time-outs and the drain timer. RealClock() when null.
  streammux::Clock* clock = nullptr;
  // The multiplexer's keepalive pings; tests on a manual clock turn them
  // off so that moving time does not race the answers.
  bool keepalive = true;
};

// Runs one session end on the caller's thread until it ends. `feature` is
// "ssh" or "tunnel"; `targets` is the provider's list (the joiner receives
// the provider's). `approve` is asked before going on (on the joiner only
// when `setup` is empty); `active` is called once the multiplexer runs;
// `update` reports target status changes, always from one thread of the
// session's own and never under a session lock; `control` and the first of
// `monitors` may be absent. Returns the error that ended the session.
base::Error RunManaged(const base::ContextPtr& ctx, payload::MessageChannel& channel,
                       const std::string& feature, bool provider, std::vector<std::string> targets,
                       ApproveFunc approve, ActiveFunc active, UpdateFunc update, SetupFunc setup,
                       Control* control, const std::vector<Monitor*>& monitors,
                       const RunOptions& options = {});

}  // namespace kestry::networksession

#endif  // KESTRY_INTERNAL_NETWORKSESSION_NETWORKSESSION_H_
