#include "internal/networkbinding/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestry::networkbinding {
namespace {

using base::Error;
using streammux::IoResult;

Error errnoError(std::string_view op, int err) {
  return Error::New(std::string(op) + ": " + std::strerror(err));
}

void drain(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

// Waits until `fd` is ready for `events` or `wake` is signalled.
void waitReady(int fd, short events, int wake) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  int r = ::poll(fds, 2, -1);
  if (r > 0 && (fds[1].revents & POLLIN)) drain(wake);
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// Splits "host:port" and "[host]:port".
bool splitHostPort(std::string_view target, std::string* host, std::string* port) {
  if (!target.empty() && target.front() == '[') {
    size_t close = target.find(']');
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':') {
      return false;
    }
    *host = std::string(target.substr(1, close - 1));
    *port = std::string(target.substr(close + 2));
    return !host->empty() && !port->empty();
  }
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = std::string(target.substr(0, colon));
  *port = std::string(target.substr(colon + 1));
  return !host->empty() && !port->empty() && host->find(':') == std::string::npos;
}

}  // namespace

TcpConn::TcpConn(int fd, streammux::Clock& clock)
    : fd_(fd),
      read_wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      write_wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      clock_(clock),
      read_deadline_(clock, [this] { wake(read_wake_); }),
      write_deadline_(clock, [this] { wake(write_wake_); }) {
  int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpConn::~TcpConn() {
  read_deadline_.Set(std::nullopt);
  write_deadline_.Set(std::nullopt);
  ::close(fd_);
  ::close(read_wake_);
  ::close(write_wake_);
}

void TcpConn::wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

IoResult TcpConn::Read(base::MutableByteView buf) {
  if (buf.empty()) return {};
  for (;;) {
    if (closed_) return {0, ErrNetClosed};
    if (read_deadline_.Expired()) return {0, ErrIOTimeout};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {size_t(n), {}};
    if (n == 0) return {0, closed_ ? ErrNetClosed : streammux::ErrEOF};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, closed_ ? ErrNetClosed : errnoError("read", errno)};
    }
    waitReady(fd_, POLLIN, read_wake_);
  }
}

IoResult TcpConn::Write(base::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_ || write_closed_) return {done, ErrNetClosed};
    if (write_deadline_.Expired()) return {done, ErrIOTimeout};
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitReady(fd_, POLLOUT, write_wake_);
      continue;
    }
    return {done, closed_ ? ErrNetClosed : errnoError("write", errno)};
  }
  return {done, {}};
}

Error TcpConn::Close() {
  if (closed_.exchange(true)) return {};
  ::shutdown(fd_, SHUT_RDWR);
  wake(read_wake_);
  wake(write_wake_);
  return {};
}

Error TcpConn::CloseWrite() {
  if (closed_) return ErrNetClosed;
  if (write_closed_.exchange(true)) return {};
  if (::shutdown(fd_, SHUT_WR) != 0) return errnoError("shutdown", errno);
  wake(write_wake_);
  return {};
}

void TcpConn::SetReadDeadline(std::optional<base::TimePoint> t) { read_deadline_.Set(t); }
void TcpConn::SetWriteDeadline(std::optional<base::TimePoint> t) { write_deadline_.Set(t); }

std::string TcpConn::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

std::string TcpConn::RemoteAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(ss);
}

base::Result<std::shared_ptr<TcpConn>> DialTCP(const base::Context& ctx, std::string_view target,
                                               base::Clock::duration timeout,
                                               streammux::Clock* clock) {
  const std::string prefix = "dial tcp " + std::string(target) + ": ";
  if (ctx.IsDone()) return ctx.Err();
  std::string host, port;
  if (!splitHostPort(target, &host, &port)) return Error::New(prefix + "address invalid");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return Error::New(prefix + "address invalid");
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    ::freeaddrinfo(res);
    return errnoError(prefix + "socket", e);
  }
  int r = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (r != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return errnoError(prefix + "connect", e);
  }
  if (r != 0) {
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    auto* self = const_cast<base::Context*>(&ctx);
    uint64_t reg = self->OnCancel([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    const base::TimePoint deadline = base::Clock::now() + timeout;
    Error err;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
      if (ctx.IsDone()) {
        err = ctx.Err();
        break;
      }
      if (left.count() <= 0) {
        err = Error::New(prefix + "i/o timeout");
        break;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int p = ::poll(fds, 2, int(left.count()) + 1);
      if (p < 0 && errno == EINTR) continue;
      if (fds[0].revents != 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) err = errnoError(prefix + "connect", soerr);
        break;
      }
    }
    self->RemoveOnCancel(reg);
    ::close(wake);
    if (err) {
      ::close(fd);
      return err;
    }
  }
  return std::make_shared<TcpConn>(fd, clock != nullptr ? *clock : streammux::RealClock());
}

base::Result<std::unique_ptr<TcpListener>> TcpListener::ListenLoopback(uint16_t port,
                                                                       streammux::Clock* clock) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return errnoError("listen tcp 127.0.0.1:" + std::to_string(port), e);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<TcpListener>(new TcpListener(
      fd, ntohs(addr.sin_port), clock != nullptr ? *clock : streammux::RealClock()));
}

TcpListener::TcpListener(int fd, uint16_t port, streammux::Clock& clock)
    : fd_(fd), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), port_(port), clock_(clock) {}

TcpListener::~TcpListener() {
  Close().IgnoreError();
  ::close(wake_);
}

base::Result<std::shared_ptr<TcpConn>> TcpListener::Accept() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrNetClosed;
    ++active_;
  }
  auto leave = [&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --active_;
    }
    cv_.notify_all();
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) break;
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      leave();
      return std::make_shared<TcpConn>(c, clock_);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int e = errno;
      bool closed;
      {
        std::lock_guard<std::mutex> lock(mu_);
        closed = closed_;
      }
      leave();
      if (closed) return ErrNetClosed;  // the shutdown in Close woke us
      return errnoError("accept", e);
    }
    waitReady(fd_, POLLIN, wake_);
  }
  leave();
  return ErrNetClosed;
}

Error TcpListener::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // shutdown wakes every poller of the socket; the eventfd covers a caller
  // that is between its check and its poll.
  ::shutdown(fd_, SHUT_RDWR);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  // Pending Accept calls leave promptly once woken; only then may the
  // descriptor (and with it the port) be released.
  cv_.wait(lock, [&] { return active_ == 0; });
  int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) return errnoError("close", errno);
  return {};
}

std::string TcpListener::Address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace kestry::networkbinding
