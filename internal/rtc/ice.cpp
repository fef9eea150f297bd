#include "internal/rtc/ice.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string_view>

#include "internal/base/crypto.h"

namespace kestry::rtc::ice {

constexpr auto kStunResolveTimeout = std::chrono::seconds(2);

namespace {

// A predictable credential or session id would let an off-path host answer
// connectivity checks, so there is no fallback when the random source fails.
base::Error DrawRandom(const RandomFunc& random, base::MutableByteView out) {
  base::Error err = random ? random(out) : base::crypto::RandomFill(out);
  if (err) return base::WithDetail(ErrEngine, "random source: " + err.text());
  return base::Error();
}

base::Result<std::string> RandomIceText(const RandomFunc& random, size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint8_t buf[64];
  if (n > sizeof buf) n = sizeof buf;
  KESTRY_RETURN_IF_ERROR(DrawRandom(random, base::MutableByteView(buf, n)));
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kChars[buf[i] & 63];
  return s;
}

}  // namespace

base::Result<uint64_t> RandomSessionId(const RandomFunc& random) {
  uint8_t buf[8];
  KESTRY_RETURN_IF_ERROR(DrawRandom(random, base::MutableByteView(buf)));
  uint64_t v = 0;
  for (uint8_t b : buf) v = (v << 8) | b;
  return v & 0x3fffffffffffffffULL;
}

base::Result<IceCredentials> RandomIceCredentials(const RandomFunc& random) {
  IceCredentials c;
  KESTRY_ASSIGN_OR_RETURN(c.ufrag, RandomIceText(random, 8));
  KESTRY_ASSIGN_OR_RETURN(c.pwd, RandomIceText(random, 24));
  return c;
}

namespace {

std::string AddressText(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, buf);
  return buf;
}

}  // namespace

IceCandidate FromNice(const NiceCandidate* c) {
  IceCandidate out;
  out.foundation = c->foundation;
  out.priority = c->priority;
  out.address = AddressText(c->addr);
  out.port = uint16_t(nice_address_get_port(&c->addr));
  out.component = uint16_t(c->component_id);
  switch (c->type) {
    case NICE_CANDIDATE_TYPE_HOST:
      out.type = "host";
      break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      out.type = "srflx";
      break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      out.type = "prflx";
      break;
    case NICE_CANDIDATE_TYPE_RELAYED:
      out.type = "relay";
      break;
  }
  switch (c->transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP:
      out.protocol = "udp";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
      out.protocol = "tcp";
      out.tcp_type = "active";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
      out.protocol = "tcp";
      out.tcp_type = "passive";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_SO:
      out.protocol = "tcp";
      out.tcp_type = "so";
      break;
  }
  if (c->type != NICE_CANDIDATE_TYPE_HOST && nice_address_is_valid(&c->base_addr) &&
      !nice_address_equal(&c->base_addr, &c->addr)) {
    out.related_address = AddressText(c->base_addr);
    out.related_port = uint16_t(nice_address_get_port(&c->base_addr));
  }
  return out;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Resolves a STUN server name with a bound on the wait, so that a dead
// resolver cannot hold the connection's creation for long.
std::optional<std::string> ResolveBounded(const std::string& host) {
  if (IsIpLiteral(host)) return host;
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct gaicb req {};
  req.ar_name = host.c_str();
  req.ar_request = &hints;
  struct gaicb* list[1] = {&req};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return std::nullopt;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(kStunResolveTimeout).count();
  struct timespec ts {
    secs, 0
  };
  const struct gaicb* wait_list[1] = {&req};
  if (gai_suspend(wait_list, 1, &ts) != 0 || gai_error(&req) != 0) {
    if (gai_cancel(&req) != EAI_CANCELED) {
      // Already running in the resolver: wait for it, so that `req` is not
      // freed under it.
      while (gai_error(&req) == EAI_INPROGRESS) gai_suspend(wait_list, 1, nullptr);
    }
    if (req.ar_result) freeaddrinfo(req.ar_result);
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (req.ar_result && req.ar_result->ai_family == AF_INET) {
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(req.ar_result->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out = std::string(buf);
  }
  freeaddrinfo(req.ar_result);
  return out;
}

base::Result<std::optional<StunServer>> PickStunServer(const Configuration& config) {
  std::optional<StunServer> pick;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      std::string_view u(url);
      if (u.starts_with("turn:") || u.starts_with("turns:")) continue;
      if (!u.starts_with("stun:") && !u.starts_with("stuns:")) {
        return base::WithDetail(ErrIceServerInvalid, url);
      }
      u.remove_prefix(u.find(':') + 1);
      if (u.size() > 2 && u.starts_with("//")) u.remove_prefix(2);
      u = u.substr(0, u.find('?'));
      StunServer s;
      if (u.starts_with("[")) {
        size_t close = u.find(']');
        if (close == std::string_view::npos) return base::WithDetail(ErrIceServerInvalid, url);
        s.host = std::string(u.substr(1, close - 1));
        u.remove_prefix(close + 1);
        if (u.starts_with(":"))
          u.remove_prefix(1);
        else
          u = "";
      } else {
        size_t colon = u.rfind(':');
        s.host = std::string(u.substr(0, colon));
        u = colon == std::string_view::npos ? "" : u.substr(colon + 1);
      }
      if (!u.empty()) {
        int port = 0;
        for (char c : u) {
          if (c < '0' || c > '9' || port > 65535) return base::WithDetail(ErrIceServerInvalid, url);
          port = port * 10 + (c - '0');
        }
        if (port <= 0 || port > 65535) return base::WithDetail(ErrIceServerInvalid, url);
        s.port = uint16_t(port);
      }
      if (s.host.empty()) return base::WithDetail(ErrIceServerInvalid, url);
      // libnice takes one STUN server; the first one is used.
      if (!pick) pick = s;
    }
  }
  return pick;
}

// The ICE library leaves its UDP sockets at the kernel's default buffers,
// about 90 datagrams: a burst longer than a few milliseconds at full rate is
// dropped in the kernel, and each drop halves SCTP's congestion window. The
// socket of the selected pair (the one every datagram of the connection
// uses) gets room for several round trips instead. The kernel caps the
// request at net.core.rmem_max / wmem_max; that is said once per process.
constexpr int kIceSocketBuffer = 4 << 20;

namespace {

// The key of a request is our password when its username starts with our
// fragment ("ours:theirs").
bool CheckUsername(StunAgent*, StunMessage*, uint8_t* username, uint16_t username_len,
                   uint8_t** password, size_t* password_len, void* user_data) {
  auto* local = static_cast<const IceCredentials*>(user_data);
  std::string_view name(reinterpret_cast<const char*>(username), username_len);
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || name.substr(0, colon) != local->ufrag) return false;
  *password = reinterpret_cast<uint8_t*>(const_cast<char*>(local->pwd.data()));
  *password_len = local->pwd.size();
  return true;
}

}  // namespace

std::optional<base::Bytes> AnswerBindingRequest(base::ByteView request, const IceCredentials& local,
                                                const struct sockaddr_storage& from,
                                                socklen_t from_len, bool controlling) {
  static const uint16_t kKnown[] = {
      STUN_ATTRIBUTE_USERNAME,        STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
      STUN_ATTRIBUTE_FINGERPRINT,     STUN_ATTRIBUTE_PRIORITY,
      STUN_ATTRIBUTE_USE_CANDIDATE,   STUN_ATTRIBUTE_ICE_CONTROLLED,
      STUN_ATTRIBUTE_ICE_CONTROLLING, 0};
  StunAgent agent;
  stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                  StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                      STUN_AGENT_USAGE_USE_FINGERPRINT));
  StunMessage req;
  if (stun_agent_validate(&agent, &req, request.data(), request.size(), CheckUsername,
                          const_cast<IceCredentials*>(&local)) != STUN_VALIDATION_SUCCESS) {
    return std::nullopt;
  }
  if (stun_message_get_class(&req) != STUN_REQUEST ||
      stun_message_get_method(&req) != STUN_BINDING) {
    return std::nullopt;
  }
  uint8_t buf[1280];  // a reply carries a few short attributes
  size_t len = sizeof buf;
  StunMessage reply;
  bool control = controlling;
  // Tie-breaker 0: a clashing role is never settled here.
  if (stun_usage_ice_conncheck_create_reply(&agent, &req, &reply, buf, &len, &from, from_len,
                                            &control, 0, STUN_USAGE_ICE_COMPATIBILITY_RFC5245) !=
      STUN_USAGE_ICE_RETURN_SUCCESS) {
    return std::nullopt;
  }
  return base::Bytes(buf, buf + len);
}

void EnlargeSelectedSocketBuffers(NiceAgent* agent, guint stream_id) {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream_id, 1);
  if (socket == nullptr) return;  // a relayed pair: the library keeps its socket
  const int fd = g_socket_get_fd(socket);
  int got[2] = {0, 0};
  const int options[2] = {SO_RCVBUF, SO_SNDBUF};
  for (int i = 0; i < 2; ++i) {
    int size = kIceSocketBuffer;
    socklen_t len = sizeof size;
    setsockopt(fd, SOL_SOCKET, options[i], &size, sizeof size);
    // The kernel reports twice the payload room it granted.
    if (getsockopt(fd, SOL_SOCKET, options[i], &size, &len) == 0) got[i] = size / 2;
  }
  g_object_unref(socket);
  static std::atomic<bool> told{false};
  if ((got[0] < kIceSocketBuffer || got[1] < kIceSocketBuffer) && !told.exchange(true)) {
    g_log("kestry-rtc", G_LOG_LEVEL_INFO,
          "ICE socket buffers capped by net.core.rmem_max/wmem_max: asked %d bytes, got "
          "receive %d, send %d",
          kIceSocketBuffer, got[0], got[1]);
  }
}

}  // namespace kestry::rtc::ice
