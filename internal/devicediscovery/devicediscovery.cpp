/*
 * Implements both sides of a UDP search for listeners on local IPv4 networks. The searcher turns
 * interface addresses into broadcast targets, sends one probe carrying a random nonce to each, and
 * gathers replies until a shared deadline. The responder checks a probe, writes its port into the
 * last two bytes and sends the same packet back, so the echoed nonce ties a reply to its search.
 * Both sides wait through Socket, which also wakes when the context ends. Sockets are
 * non-blocking, so a wait that reports readiness may still be followed by an empty read, and the
 * loops simply wait again.
 */
#include "internal/devicediscovery/devicediscovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/token_bucket.h"

namespace kestry::devicediscovery {

namespace {

constexpr size_t kReceiveBuffer = packetSize + 1;  // a longer datagram shows as 50 bytes
// The port is the last two bytes of the packet: 15 prefix bytes plus 32 nonce bytes put it at
// offset 47 of 49.
constexpr size_t kPortAt = kPrefix.size() + kNonceSize;

base::Error SysError(std::string_view what, int err) {
  return base::Error::New(std::string(what) + ": " + strerror(err));
}

// A UDP socket with a wake-up descriptor that the context pokes; both are
// released together when the owner returns.
class Socket {
 public:
  Socket(const base::ContextPtr& ctx) : ctx_(ctx) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int wake = wake_;
    // The callback captures the descriptor by value and not the object. Nothing reads the eventfd
    // afterwards, so it stays readable once poked.
    reg_ = ctx_->OnCancel([wake] {
      uint64_t one = 1;
      ssize_t n = write(wake, &one, sizeof(one));
      (void)n;
    });
  }
  ~Socket() {
    // Unregister before closing, so a later cancel does not write to a descriptor number that has
    // been reused.
    ctx_->RemoveOnCancel(reg_);
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0 && wake_ >= 0; }

  // Waits for `events` until the deadline: 1 ready, 0 deadline, -1 context.
  int Wait(short events, base::TimePoint deadline) {
    for (;;) {
      if (ctx_->IsDone()) return -1;
      // Rounding up keeps poll from returning just before the deadline and then spinning with a
      // zero timeout. The cap of 1 << 30 ms, about 12 days, keeps the value within int; a capped
      // wait returns 0 early, and the responder then finds nothing to read and waits again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now());
      int ms = left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int r = poll(fds, 2, ms);
      if (r < 0 && errno == EINTR) continue;
      // Checked again after poll so that a cancelled context wins over a datagram that arrived at
      // the same time.
      if (ctx_->IsDone()) return -1;
      // Error conditions set revents too, so they count as ready and the caller's next socket call
      // reports them.
      if (r > 0 && fds[0].revents) return 1;
      if (r == 0 || base::Clock::now() >= deadline) return 0;
    }
  }

 private:
  base::ContextPtr ctx_;
  int fd_ = -1;
  int wake_ = -1;
  uint64_t reg_ = 0;
};

// Splits at the last colon and accepts only a dotted IPv4 host, so "[::]:39177" fails because
// "[::]" is not IPv4. On failure *out is left untouched.
bool ParseBind(std::string_view text, sockaddr_in* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  unsigned port = 0;
  // from_chars skips no spaces and stops at the first non-digit, so the end check refuses "80x".
  // 70000 parses but fails the range check.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535) {
    return false;
  }
  if ((ntohl(addr.s_addr) >> 28) == 0xE) return false;  // 224.0.0.0/4
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_addr = addr;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

std::string IPText(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// The IPv4 address of a sender, plain or IPv4-mapped; false for others.
bool SenderIPv4(const sockaddr* sa, uint32_t* ip) {
  if (sa->sa_family == AF_INET) {
    *ip = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
    // The last four bytes of ::ffff:a.b.c.d hold the IPv4 address in network order.
    std::memcpy(ip, a.s6_addr + 12, 4);
    *ip = ntohl(*ip);
    return true;
  }
  return false;
}

}  // namespace

bool localIPv4(uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1) || (ip >> 16) == (192u << 8 | 168) ||
         (ip >> 24) == 127 || (ip >> 16) == (169u << 8 | 254);
}

bool local(const sockaddr* address) {
  uint32_t ip;
  return SenderIPv4(address, &ip) && localIPv4(ip);
}

base::Error ServeWithReady(const base::ContextPtr& ctx, std::string_view bind,
                           uint16_t control_port, const std::function<void()>& ready,
                           const ServeOptions& options) {
  sockaddr_in at{};
  if (!ParseBind(bind, &at) || control_port == 0) return ErrAddressInvalid;
  Socket sock(ctx);
  if (!sock.ok()) return SysError("listen udp", errno);
  // No SO_REUSEADDR: a second responder on this host fails here.
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    return SysError("listen udp " + std::string(bind), errno);
  }
  // From the bind on, the kernel queues incoming probes, so one sent from within this callback is
  // not lost.
  if (ready) ready();
  base::TokenBucket bucket(kReplyRate, kReplyBurst, options.now);
  uint8_t buf[kReceiveBuffer];
  for (;;) {
    int w = sock.Wait(POLLIN, base::TimePoint::max());
    if (w < 0) return base::Error();
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(sock.fd(), buf, sizeof(buf), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                         &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (ctx->IsDone()) return base::Error();
      return SysError("read udp", errno);
    }
    const auto* sender = reinterpret_cast<const sockaddr*>(&from);
    // MSG_TRUNC makes n the datagram's real length, so an oversized one fails the size test.
    // Requiring a zero port keeps responders from answering each other's replies, which carry a
    // nonzero port. The bucket comes last so that malformed or foreign datagrams do not use up the
    // reply allowance.
    if (static_cast<size_t>(n) != packetSize || !local(sender) ||
        std::memcmp(buf, kPrefix.data(), kPrefix.size()) != 0 || buf[kPortAt] != 0 ||
        buf[kPortAt + 1] != 0 || !bucket.Allow()) {
      continue;
    }
    // High byte first: 39178 is 0x990A and is sent as 0x99, 0x0A. Prefix and nonce stay as
    // received.
    buf[kPortAt] = static_cast<uint8_t>(control_port >> 8);
    buf[kPortAt + 1] = static_cast<uint8_t>(control_port);
    const base::TimePoint deadline = base::Clock::now() + kReplyWriteTimeout;
    for (;;) {
      ssize_t s = sendto(sock.fd(), buf, packetSize, MSG_DONTWAIT | MSG_NOSIGNAL, sender, from_len);
      // Only a full send buffer is worth retrying, for up to kReplyWriteTimeout; after another
      // error the reply is dropped and serving goes on.
      if (s >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (sock.Wait(POLLOUT, deadline) != 1) break;
    }
    if (ctx->IsDone()) return base::Error();  // a failed send after the end
  }
}

std::vector<Target> broadcastTargets(const std::vector<InterfaceAddress>& addresses) {
  std::vector<Target> out;
  for (const InterfaceAddress& a : addresses) {
    if (out.size() >= maxResults) break;
    if (!a.up || a.loopback || !a.ipv4 || !localIPv4(a.ip) || a.prefix < 8 || a.prefix > 30) {
      continue;
    }
    const uint32_t host_bits = (uint32_t{1} << (32 - a.prefix)) - 1;
    out.push_back(Target{a.ip | host_bits, Port});
  }
  return out;
}

base::Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return SysError("route ip+net", errno);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs can list an interface without an address, with a null pointer here.
    if (!it->ifa_addr) continue;
    InterfaceAddress a;
    a.name = it->ifa_name ? it->ifa_name : "";
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    a.ipv4 = it->ifa_addr->sa_family == AF_INET;
    if (!a.ipv4) continue;
    a.ip = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    if (it->ifa_netmask) {
      a.prefix =
          __builtin_popcount(reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    }
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

base::Result<std::vector<std::string>> find(const base::ContextPtr& ctx,
                                            const std::vector<Target>& targets,
                                            const FindOptions& options) {
  std::vector<std::string> answers;
  if (targets.empty()) return answers;
  Socket sock(ctx);
  if (!sock.ok()) return SysError("listen udp", errno);
  int one = 1;
  // Without SO_BROADCAST the kernel refuses sends to broadcast addresses.
  setsockopt(sock.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    return SysError("listen udp", errno);
  }
  // The port bytes stay zero, as the responder demands of a probe.
  uint8_t probe[packetSize] = {};
  std::memcpy(probe, kPrefix.data(), kPrefix.size());
  // A fresh nonce for each search means that late replies to an earlier one do not match.
  KESTRY_RETURN_IF_ERROR(
      base::crypto::RandomFill(base::MutableByteView(probe + kPrefix.size(), kNonceSize)));
  const base::TimePoint deadline = base::Clock::now() + options.wait;
  for (const Target& t : targets) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(t.ip);
    to.sin_port = htons(t.port);
    ssize_t s = sendto(sock.fd(), probe, sizeof(probe), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&to), sizeof(to));
    (void)s;  // a failed send is one network less
    if (ctx->IsDone()) return ctx->Err();
  }
  uint8_t buf[kReceiveBuffer];
  while (answers.size() < maxResults) {
    int w = sock.Wait(POLLIN, deadline);
    // A context that ends discards the answers gathered so far, while reaching the deadline
    // returns them.
    if (w < 0) return ctx->Err();
    if (w == 0) break;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(sock.fd(), buf, sizeof(buf), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                         &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return SysError("read udp", errno);
    }
    uint32_t ip;
    const auto* sender = reinterpret_cast<const sockaddr*>(&from);
    // Compares the first 47 bytes, prefix and nonce, leaving out the port that the responder fills
    // in.
    if (static_cast<size_t>(n) != packetSize || !SenderIPv4(sender, &ip) || !localIPv4(ip) ||
        std::memcmp(buf, probe, kPortAt) != 0) {
      continue;
    }
    const uint16_t port = static_cast<uint16_t>(buf[kPortAt] << 8 | buf[kPortAt + 1]);
    if (port == 0) continue;
    // The address comes from the datagram's sender and the port from its payload; the sender's UDP
    // port is not used.
    std::string text = IPText(ip) + ":" + std::to_string(port);
    // A host reached through several targets replies to each, so repeats are dropped and do not
    // count towards maxResults.
    if (std::find(answers.begin(), answers.end(), text) == answers.end()) {
      answers.push_back(std::move(text));
    }
  }
  return answers;
}

base::Result<std::vector<std::string>> Find(const base::ContextPtr& ctx) {
  KESTRY_ASSIGN_OR_RETURN(std::vector<InterfaceAddress> addresses, interfaceAddresses());
  return find(ctx, broadcastTargets(addresses));
}

}  // namespace kestry::devicediscovery
