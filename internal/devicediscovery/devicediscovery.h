// Finding other instances on the local IPv4 networks: a searcher broadcasts
// a 49-byte probe to each local network on UDP port 39177 and collects the
// replies for a second; a responder answers well-formed probes from local
// addresses with its chat listener's TCP port, at most 2 a second (bursts
// of 4). A reply only says where a listener might be; the chat's TLS
// handshake decides who is there.
#ifndef KESTRY_INTERNAL_DEVICEDISCOVERY_DEVICEDISCOVERY_H_
#define KESTRY_INTERNAL_DEVICEDISCOVERY_DEVICEDISCOVERY_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace kestry::devicediscovery {

inline constexpr uint16_t Port = 39177;
inline constexpr size_t packetSize = 49;
inline constexpr size_t maxResults = 16;
inline constexpr std::string_view kPrefix = "kestry-find-v1:";
inline constexpr size_t kNonceSize = 32;
inline constexpr double kReplyRate = 2;  // per second
inline constexpr int64_t kReplyBurst = 4;
inline constexpr auto kSearchTime = std::chrono::seconds(1);
inline constexpr auto kReplyWriteTimeout = std::chrono::seconds(1);

inline const base::Error ErrAddressInvalid = base::Error::New("DEVICE_DISCOVERY_ADDRESS_INVALID");

// Private, loopback or link-local IPv4, plain or IPv4-mapped IPv6.
bool local(const sockaddr* address);
bool localIPv4(uint32_t ip);  // host order

struct ServeOptions {
  // The rate bucket's clock; null: the steady clock.
  base::SteadyNowFunc now;
};

// Answers probes on `bind` ("ip:port", IPv4, port not 0, not multicast) with
// `control_port` (not 0) until the context ends; then success. ErrAddressInvalid
// before any socket; the bind failure when the port is taken (no address
// reuse). `ready` runs once the socket is bound.
base::Error ServeWithReady(const base::ContextPtr& ctx, std::string_view bind,
                           uint16_t control_port, const std::function<void()>& ready,
                           const ServeOptions& options = {});

struct Target {
  uint32_t ip = 0;  // host order
  uint16_t port = 0;
};

// One address of one network interface.
struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool ipv4 = false;
  uint32_t ip = 0;  // host order
  int prefix = 0;
};

// The broadcast targets of the usable addresses (up, not loopback, local
// IPv4 with a prefix of 8 to 30), in order, at most 16.
std::vector<Target> broadcastTargets(const std::vector<InterfaceAddress>& addresses);

// The system's interface addresses.
base::Result<std::vector<InterfaceAddress>> interfaceAddresses();

struct FindOptions {
  std::chrono::milliseconds wait = kSearchTime;
};

// Probes the targets and collects "ip:port" answers until the wait ends or
// 16 have come. No targets: an empty list without opening a socket.
base::Result<std::vector<std::string>> find(const base::ContextPtr& ctx,
                                            const std::vector<Target>& targets,
                                            const FindOptions& options = {});

// One search over every local network.
base::Result<std::vector<std::string>> Find(const base::ContextPtr& ctx);

}  // namespace kestry::devicediscovery

#endif  // KESTRY_INTERNAL_DEVICEDISCOVERY_DEVICEDISCOVERY_H_
