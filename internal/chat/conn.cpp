#include "internal/chat/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <charconv>

namespace kestry::chat {

namespace {

base::Error SysError(std::string_view what, int err) {
  return base::Error::New(std::string(what) + ": " + strerror(err));
}

bool Passed(const Deadline& d) { return d && *d <= base::Clock::now(); }

// The text of an IPv4 socket name; "" for none or another family.
std::string IPv4Text(const std::optional<sockaddr_storage>& name) {
  if (!name || name->ss_family != AF_INET) return "";
  return tcpsocket::SockaddrText(*name);
}

sockaddr_storage ToSockaddr(const IPv4Address& a) {
  sockaddr_storage ss{};
  auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(a.ip);
  sa->sin_port = htons(a.port);
  return ss;
}

}  // namespace

base::Error ReadFull(Conn& conn, base::MutableByteView buf) {
  size_t done = 0;
  while (done < buf.size()) {
    base::Result<size_t> n = conn.Read(buf.subspan(done));
    if (!n.ok()) return n.error();
    done += *n;
  }
  return base::Error();
}

std::string IPv4Address::Text() const {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255) + ":" +
         std::to_string(port);
}

std::optional<IPv4Address> ParseIPv4Address(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return std::nullopt;
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  return IPv4Address{ntohl(addr.s_addr), static_cast<uint16_t>(port)};
}

// ---- TCPConn ----

TCPConn::TCPConn(int fd) : sock_(fd) {}

TCPConn::~TCPConn() = default;

Deadline TCPConn::ReadDeadline() {
  base::MutexLock lock(mu_);
  return read_deadline_;
}

Deadline TCPConn::WriteDeadline() {
  base::MutexLock lock(mu_);
  return write_deadline_;
}

base::Result<size_t> TCPConn::Read(base::MutableByteView buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    // What has arrived is read even past the deadline, as the deadline
    // only bounds the wait. A new deadline ends the wait under the old one
    // (SetReadDeadline wakes the reader) and the wait starts again.
    const Deadline d = ReadDeadline();
    const tcpsocket::IoResult r =
        sock_.Read(buf, tcpsocket::Limit{[&] { return ReadDeadline() != d; }, d});
    switch (r.status) {
      case tcpsocket::Status::kOk:
        return r.count;
      case tcpsocket::Status::kEndOfInput:
        return ErrEndOfStream;
      case tcpsocket::Status::kTimedOut:
        if (ReadDeadline() != d) continue;
        return ErrIOTimeout;
      case tcpsocket::Status::kFailed:
        return SysError("read", r.sys_errno);
      case tcpsocket::Status::kClosed:
      case tcpsocket::Status::kCanceled:
        return ErrConnClosed;
    }
  }
}

base::Error TCPConn::Write(base::ByteView data, size_t* written) {
  size_t done = 0;
  auto finish = [&](base::Error err) {
    if (written) *written = done;
    return err;
  };
  while (done < data.size()) {
    // A passed deadline fails the write before every send; a new one ends
    // the wait under the old one, as for Read.
    const Deadline d = WriteDeadline();
    auto stop = [&] {
      const Deadline now = WriteDeadline();
      return now != d || Passed(now);
    };
    const tcpsocket::IoResult r = sock_.WriteSome(data.subspan(done), tcpsocket::Limit{stop, d});
    switch (r.status) {
      case tcpsocket::Status::kOk:
        done += r.count;
        continue;
      case tcpsocket::Status::kTimedOut: {
        const Deadline now = WriteDeadline();
        if (now != d && !Passed(now)) continue;
        return finish(ErrIOTimeout);
      }
      case tcpsocket::Status::kFailed:
        return finish(SysError("write", r.sys_errno));
      case tcpsocket::Status::kEndOfInput:
      case tcpsocket::Status::kClosed:
      case tcpsocket::Status::kCanceled:
        return finish(ErrConnClosed);
    }
  }
  return finish(base::Error());
}

void TCPConn::Close() { sock_.Interrupt(); }

void TCPConn::SetDeadline(Deadline t) {
  {
    base::MutexLock lock(mu_);
    read_deadline_ = t;
    write_deadline_ = t;
  }
  sock_.WakeReader();
  sock_.WakeWriter();
}

void TCPConn::SetReadDeadline(Deadline t) {
  {
    base::MutexLock lock(mu_);
    read_deadline_ = t;
  }
  sock_.WakeReader();
}

void TCPConn::SetWriteDeadline(Deadline t) {
  {
    base::MutexLock lock(mu_);
    write_deadline_ = t;
  }
  sock_.WakeWriter();
}

std::string TCPConn::LocalAddr() const { return IPv4Text(sock_.LocalName()); }
std::string TCPConn::RemoteAddr() const { return IPv4Text(sock_.PeerName()); }

// ---- Listener ----

Listener::Listener(std::unique_ptr<tcpsocket::Listener> socket, uint32_t ip, uint16_t port)
    : socket_(std::move(socket)), ip_(ip), port_(port) {}

Listener::~Listener() = default;

std::string Listener::Address() const { return IPv4Address{ip_, port_}.Text(); }

base::Result<ConnPtr> Listener::Accept() {
  int fd = -1;
  const tcpsocket::IoResult r = socket_->Accept(&fd);
  switch (r.status) {
    case tcpsocket::Status::kOk:
      return ConnPtr(std::make_shared<TCPConn>(fd));
    case tcpsocket::Status::kFailed:
      return SysError("accept", r.sys_errno);
    default:
      return ErrConnClosed;
  }
}

void Listener::Close() { socket_->Interrupt(); }

base::Result<ListenerPtr> ListenTCP(std::string_view address, int* sys_errno) {
  if (sys_errno) *sys_errno = 0;
  std::optional<IPv4Address> a = ParseIPv4Address(address);
  if (!a) return base::Error::New("listen tcp " + std::string(address) + ": invalid address");
  // The socket reuses TIME_WAIT ports, as Go-style listeners do; a live
  // listener still refuses.
  tcpsocket::ListenFailure failure;
  std::unique_ptr<tcpsocket::Listener> socket =
      tcpsocket::Listener::Listen(ToSockaddr(*a), sizeof(sockaddr_in), &failure);
  if (!socket) {
    if (sys_errno) *sys_errno = failure.sys_errno;
    if (std::string_view(failure.step) == "socket") return SysError("socket", failure.sys_errno);
    return SysError("listen tcp " + std::string(address), failure.sys_errno);
  }
  std::optional<sockaddr_storage> name = socket->LocalName();
  const uint16_t port =
      name ? ntohs(reinterpret_cast<const sockaddr_in*>(&*name)->sin_port) : a->port;
  return ListenerPtr(new Listener(std::move(socket), a->ip, port));
}

base::Result<ConnPtr> DialTCP(const base::ContextPtr& ctx, std::string_view address) {
  std::optional<IPv4Address> a = ParseIPv4Address(address);
  if (!a) return base::Error::New("dial tcp " + std::string(address) + ": invalid address");
  if (base::Error err = ctx->Err()) return err;
  tcpsocket::DialOptions options;
  options.limit = ctx->Deadline().value_or(base::TimePoint::max());
  const tcpsocket::Dialed d =
      tcpsocket::Connect(*ctx, ToSockaddr(*a), sizeof(sockaddr_in), options);
  switch (d.status) {
    case tcpsocket::Status::kOk:
      return ConnPtr(std::make_shared<TCPConn>(d.fd));
    case tcpsocket::Status::kFailed:
      if (std::string_view(d.step) == "connect") {
        return SysError("dial tcp " + std::string(address), d.sys_errno);
      }
      return SysError(d.step, d.sys_errno);
    default:
      return ctx->Err() ? ctx->Err() : base::ErrDeadlineExceeded;
  }
}

base::Result<std::pair<ConnPtr, ConnPtr>> SocketPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return SysError("socketpair", errno);
  }
  return std::make_pair(ConnPtr(std::make_shared<TCPConn>(sv[0])),
                        ConnPtr(std::make_shared<TCPConn>(sv[1])));
}

}  // namespace kestry::chat
