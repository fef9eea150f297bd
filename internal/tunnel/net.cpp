// Exact TCP dialing and loopback listening: one numeric address, one IP
// version, no name lookup. Blocked reads and accepts are woken with
// shutdown(2); a descriptor is closed only by its owner once no other
// thread can be using it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/tunnel/internal.h"

namespace kestry::tunnel {

namespace tcpresource = protocol::tcpresource;

namespace {

// The platform's usual lower-case form: "connection refused".
std::string ErrnoText(int e) {
  std::string text = std::strerror(e);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

base::Error OpError(const std::string& what, int e) {
  return base::Error::New(what + ": " + ErrnoText(e));
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    Descriptor d;
    d.Address.assign(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr),
                     reinterpret_cast<const uint8_t*>(&sin6->sin6_addr) + 16);
    d.Port = ntohs(sin6->sin6_port);
    return FormatEndpoint(d);
  }
  return "";
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Fills `ss` for a numeric IP and port.
socklen_t FillSockaddr(base::ByteView ip, uint16_t port, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof(*ss));
  if (ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

// Parses "a.b.c.d:port" or "[v6]:port" back into an address.
std::optional<TCPAddress> ParseAddressText(const std::string& network, const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + uint32_t(c - '0');
  }
  if (p > 65535) return std::nullopt;
  TCPAddress out;
  out.Port = uint16_t(p);
  if (network == "tcp4") {
    uint8_t buf[4];
    if (inet_pton(AF_INET, host.c_str(), buf) != 1) return std::nullopt;
    out.IP.assign(buf, buf + 4);
  } else if (network == "tcp6") {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    uint8_t buf[16];
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return std::nullopt;
    out.IP.assign(buf, buf + 16);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// ---- TCPConn ----

TCPConn::TCPConn(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TCPConn::~TCPConn() { Close().IgnoreError(); }

base::Error TCPConn::Close() {
  if (closed_.exchange(true)) return base::Error();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (::close(fd_) != 0) return OpError("close tcp", errno);
  return base::Error();
}

base::Error TCPConn::CloseWrite() {
  if (closed_.load() || interrupted_.load()) return ErrNetClosed;
  if (::shutdown(fd_, SHUT_WR) != 0) {
    if (errno == ENOTCONN) return ErrNetClosed;
    return OpError("shutdown tcp", errno);
  }
  return base::Error();
}

void TCPConn::Interrupt() {
  if (closed_.load() || interrupted_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

void TCPConn::Abort() {
  if (closed_.load()) return;
  // A zero linger makes the close send a reset and drop what is unsent.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  if (interrupted_.exchange(true)) return;
  // Shutting only the read side wakes a reader without sending a FIN.
  ::shutdown(fd_, SHUT_RD);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }
}

IOResult TCPConn::Read(base::MutableByteView buffer) {
  IOResult r;
  if (closed_.load() || interrupted_.load()) {
    r.err = ErrNetClosed;
    return r;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      r.count = n;
      return r;
    }
    if (n == 0) {
      r.err = interrupted_.load() ? ErrNetClosed : ErrEOF;
      return r;
    }
    if (errno == EINTR) continue;
    r.err = interrupted_.load() ? ErrNetClosed : OpError("read tcp", errno);
    return r;
  }
}

base::Error TCPConn::SetWriteDeadline(base::TimePoint deadline) {
  if (closed_.load()) return ErrNetClosed;
  std::lock_guard<std::mutex> lock(mu_);
  write_deadline_ = deadline;
  return base::Error();
}

IOResult TCPConn::Write(base::ByteView data) {
  IOResult r;
  std::optional<base::TimePoint> deadline;
  {
    std::lock_guard<std::mutex> lock(mu_);
    deadline = write_deadline_;
  }
  for (;;) {
    if (closed_.load() || interrupted_.load()) {
      r.err = ErrNetClosed;
      return r;
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      r.count = n;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      r.err = OpError("write tcp", errno);
      return r;
    }
    int timeout_ms = -1;
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
      if (left.count() <= 0) {
        r.err = ErrIOTimeout;
        return r;
      }
      timeout_ms = int(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(p, 2, timeout_ms);
    if (rc < 0 && errno != EINTR) {
      r.err = OpError("write tcp", errno);
      return r;
    }
  }
}

std::string TCPConn::LocalAddress() const { return LocalText(fd_); }

std::string TCPConn::RemoteAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

// ---- TCPListener ----

TCPListener::~TCPListener() { Close().IgnoreError(); }

base::Result<std::unique_ptr<TCPConn>> TCPListener::Accept() {
  for (;;) {
    if (closed_.load() || interrupted_.load()) return ErrNetClosed;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (interrupted_.load()) {
        ::close(fd);
        return ErrNetClosed;
      }
      SetNoDelay(fd);
      return std::make_unique<TCPConn>(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (interrupted_.load()) return ErrNetClosed;
    return OpError("accept tcp " + Address(), errno);
  }
}

void TCPListener::Interrupt() {
  if (closed_.load() || interrupted_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

base::Error TCPListener::Close() {
  if (closed_.exchange(true)) return base::Error();
  if (::close(fd_) != 0) return OpError("close tcp", errno);
  return base::Error();
}

std::string TCPListener::Address() const { return LocalText(fd_); }

// ---- Endpoints ----

base::Result<NumericEndpoint> numericEndpoint(const Descriptor& d) {
  const base::ByteView a(d.Address);
  if (a.size() != 4 && a.size() != 16) return ErrEndpointInvalid;
  if (a.size() == 16) {
    bool mapped = a[10] == 0xff && a[11] == 0xff;
    for (int i = 0; i < 10 && mapped; ++i) mapped = a[i] == 0;
    if (mapped) return ErrEndpointInvalid;
  }
  NumericEndpoint out;
  if (d.AddressFamily == tcpresource::AddressFamilyIPv4 && a.size() == 4) {
    out.Network = "tcp4";
  } else if (d.AddressFamily == tcpresource::AddressFamilyIPv6 && a.size() == 16) {
    out.Network = "tcp6";
  } else {
    return ErrEndpointInvalid;
  }
  if (d.Port > 65535) return ErrEndpointInvalid;
  out.Address = FormatEndpoint(d);
  return out;
}

base::Result<std::pair<TCPAddress, std::string>> tcpAddress(const Descriptor& d) {
  KESTRY_ASSIGN_OR_RETURN(NumericEndpoint ep, numericEndpoint(d));
  auto addr = ParseAddressText(ep.Network, ep.Address);
  if (!addr) return ErrEndpointInvalid;
  return std::make_pair(std::move(*addr), ep.Network);
}

// ---- Dialing ----

base::Result<std::unique_ptr<TCPStream>> platformDial(const base::ContextPtr& ctx,
                                                      const std::string& network,
                                                      const std::string& address) {
  const std::string what = "dial " + network + " " + address;
  auto addr = ParseAddressText(network, address);
  if (!addr) return base::Error::New(what + ": address invalid");
  if (ctx->IsDone()) return base::WrapText(what + ": " + ctx->Err().text(), {ctx->Err()});
  sockaddr_storage ss;
  socklen_t len = FillSockaddr(addr->IP, addr->Port, &ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return OpError(what + ": socket", errno);
  int one = 1;
  const int period = int(dialKeepAlivePeriod.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof(period));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof(period));
  SetNoDelay(fd);

  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return OpError(what + ": connect", e);
  }
  if (rc != 0) {
    // Wait for the connection, the 10 s limit or the context, whichever
    // comes first; the context's end is signalled through an eventfd.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int e = errno;
      ::close(fd);
      return OpError(what + ": eventfd", e);
    }
    uint64_t id = ctx->OnCancel([wake] {
      uint64_t v = 1;
      ssize_t ignored = ::write(wake, &v, sizeof(v));
      (void)ignored;
    });
    base::TimePoint limit = base::Clock::now() + DefaultDialTimeout;
    if (auto dl = ctx->Deadline(); dl && *dl < limit) limit = *dl;
    base::Error err;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - base::Clock::now());
      if (ctx->IsDone()) {
        err = base::WrapText(what + ": " + ctx->Err().text(), {ctx->Err()});
        break;
      }
      if (left.count() <= 0) {
        err = base::WrapText(what + ": i/o timeout", {ErrIOTimeout});
        break;
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int n = ::poll(p, 2, int(left.count()) + 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = OpError(what + ": poll", errno);
        break;
      }
      if (p[0].revents != 0) {
        int so_error = 0;
        socklen_t sl = sizeof(so_error);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl);
        if (so_error != 0) err = OpError(what + ": connect", so_error);
        break;
      }
    }
    ctx->RemoveOnCancel(id);
    ::close(wake);
    if (err) {
      ::close(fd);
      return err;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<TCPStream>(std::make_unique<TCPConn>(fd));
}

base::Result<std::unique_ptr<TCPStream>> dialExact(const base::ContextPtr& ctx, uint32_t feature,
                                                   const Descriptor& target, const DialFunc& dial) {
  if (ctx == nullptr || !dial) return ErrContextInvalid;
  if (feature != featurecap::TCPConnect && feature != featurecap::SSHForward) {
    return ErrTargetFeatureInvalid;
  }
  if (tcpresource::ValidateForFeature(feature, target)) return ErrTargetInvalid;
  KESTRY_ASSIGN_OR_RETURN(NumericEndpoint ep, numericEndpoint(target));
  auto conn = dial(ctx, ep.Network, ep.Address);
  if (!conn.ok()) return conn.error();
  if (*conn == nullptr) return ErrTCPConnectionInvalid;
  return std::move(*conn);
}

base::Result<std::unique_ptr<TCPConn>> DialExact(const base::ContextPtr& ctx, uint32_t feature,
                                                 const Descriptor& target) {
  if (ctx == nullptr) return ErrContextInvalid;
  KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<TCPStream> conn,
                          dialExact(ctx, feature, target, platformDial));
  auto* tcp = dynamic_cast<TCPConn*>(conn.get());
  if (tcp == nullptr) {
    conn->Close().IgnoreError();
    return ErrTCPConnectionInvalid;
  }
  conn.release();
  return std::unique_ptr<TCPConn>(tcp);
}

// ---- Listening ----

base::Result<std::unique_ptr<TCPListener>> platformListen(const std::string& network,
                                                          const TCPAddress& address) {
  Descriptor d;
  d.Address = address.IP;
  d.Port = address.Port;
  const std::string what = "listen " + network + " " + FormatEndpoint(d);
  sockaddr_storage ss;
  socklen_t len = FillSockaddr(address.IP, address.Port, &ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OpError(what + ": socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return OpError(what + ": bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return OpError(what + ": listen", e);
  }
  return std::make_unique<TCPListener>(fd);
}

base::Result<std::unique_ptr<TCPListener>> listenLoopback(const Descriptor& listener,
                                                          const ListenFunc& listen) {
  if (!listen) return ErrListenerInvalid;
  if (tcpresource::ValidateForFeature(featurecap::TCPListen, listener)) {
    return ErrListenerRequiresLoopback;
  }
  KESTRY_ASSIGN_OR_RETURN(auto addr, tcpAddress(listener));
  auto l = listen(addr.second, addr.first);
  if (!l.ok()) return l.error();
  if (*l == nullptr) return ErrListenerInvalid;
  return std::move(*l);
}

base::Result<std::unique_ptr<TCPListener>> ListenLoopback(const Descriptor& listener) {
  return listenLoopback(listener, platformListen);
}

}  // namespace kestry::tunnel
