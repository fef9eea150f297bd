/*
 * Turns tcpsocket's descriptors and status codes into the multiplexer's streams and the session's
 * errors. DialTCP and TcpListener::Accept each wrap a new descriptor in a TcpConn, which owns it
 * from then on. A deadline works in two halves: its timer wakes the blocked reader or writer, and
 * the limit passed with that call tells whether the deadline has expired. Clocks are held by
 * reference, so an injected one must outlive the connections and listeners that use it.
 */
#include "internal/networkbinding/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace kestry::networkbinding {
namespace {

using base::Error;
using streammux::IoResult;
using tcpsocket::Status;

// Takes the saved error number as an argument instead of reading errno, which later calls may have
// overwritten.
Error errnoError(std::string_view op, int err) {
  return Error::New(std::string(op) + ": " + std::strerror(err));
}

// An address the socket cannot supply becomes empty text, not an error.
std::string nameText(const std::optional<sockaddr_storage>& name) {
  return name ? tcpsocket::SockaddrText(*name) : "";
}

// Splits "host:port" and "[host]:port".
bool splitHostPort(std::string_view target, std::string* host, std::string* port) {
  // Brackets allow colons in the host: in "[::1]:80" the closing bracket is at 4, so the host is
  // the three characters from 1, "::1", and the port starts at 6.
  if (!target.empty() && target.front() == '[') {
    size_t close = target.find(']');
    // The length test must precede the index: "[::1]" ends at its bracket and has no character
    // after it.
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
  // An unbracketed IPv6 address is refused: "::1:80" splits at the last colon and leaves "::1",
  // whose colons make the split ambiguous.
  return !host->empty() && !port->empty() && host->find(':') == std::string::npos;
}

}  // namespace

// The timer callbacks capture this and use conn_, so conn_ must be built before the deadlines and
// destroyed after them; the member order ensures both.
TcpConn::TcpConn(int fd, streammux::Clock& clock)
    : conn_(fd),
      clock_(clock),
      read_deadline_(clock, [this] { conn_.WakeReader(); }),
      write_deadline_(clock, [this] { conn_.WakeWriter(); }) {}

TcpConn::~TcpConn() {
  // Clears both deadlines first, so no timer is left set to wake conn_ while the members are torn
  // down.
  read_deadline_.Set(std::nullopt);
  write_deadline_.Set(std::nullopt);
}

IoResult TcpConn::Read(base::MutableByteView buf) {
  // An empty buffer gives 0 bytes and no error, even after Close or past the deadline.
  if (buf.empty()) return {};
  tcpsocket::Limit limit;
  // Asks the deadline object instead of fixing a time, so the limit runs on the injected clock and
  // can follow a deadline changed during the read.
  limit.passed = [this] { return read_deadline_.Expired(); };
  tcpsocket::IoResult r = conn_.Read(buf, limit);
  switch (r.status) {
    case Status::kOk:
      return {r.count, {}};
    case Status::kEndOfInput:
      return {0, streammux::ErrEOF};
    case Status::kClosed:
      return {0, ErrNetClosed};
    case Status::kTimedOut:
      return {0, ErrIOTimeout};
    default:
      // Close can surface in a pending call as a system error; interrupted() recognises that case,
      // so callers still get ErrNetClosed.
      return {0, conn_.interrupted() ? ErrNetClosed : errnoError("read", r.sys_errno)};
  }
}

// Repeats WriteSome until everything is sent: if 4 of 10 bytes go out, the next round starts at
// offset 4. On failure the count says how many bytes had already been taken. One deadline covers
// all rounds, and empty data succeeds without touching the socket.
IoResult TcpConn::Write(base::ByteView data) {
  tcpsocket::Limit limit;
  limit.passed = [this] { return write_deadline_.Expired(); };
  size_t done = 0;
  while (done < data.size()) {
    tcpsocket::IoResult r = conn_.WriteSome(data.subspan(done), limit);
    switch (r.status) {
      case Status::kOk:
        done += r.count;
        break;
      case Status::kClosed:
        return {done, ErrNetClosed};
      case Status::kTimedOut:
        return {done, ErrIOTimeout};
      default:
        return {done, conn_.interrupted() ? ErrNetClosed : errnoError("write", r.sys_errno)};
    }
  }
  return {done, {}};
}

Error TcpConn::Close() {
  // Only interrupts; the descriptor stays open until destruction, so a thread still inside Read or
  // Write cannot end up on a reused descriptor number.
  conn_.Interrupt();
  return {};
}

Error TcpConn::CloseWrite() {
  tcpsocket::IoResult r = conn_.ShutdownWrite();
  if (r.status == Status::kClosed) return ErrNetClosed;
  if (r.status == Status::kFailed) return errnoError("shutdown", r.sys_errno);
  return {};
}

void TcpConn::SetReadDeadline(std::optional<base::TimePoint> t) { read_deadline_.Set(t); }
void TcpConn::SetWriteDeadline(std::optional<base::TimePoint> t) { write_deadline_.Set(t); }

std::string TcpConn::LocalAddress() const { return nameText(conn_.LocalName()); }

std::string TcpConn::RemoteAddress() const { return nameText(conn_.PeerName()); }

bool NumericAddress(std::string_view target, sockaddr_storage* ss, socklen_t* len) {
  std::string host, port;
  if (!splitHostPort(target, &host, &port)) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With these flags getaddrinfo only parses and never looks a name up, so "localhost:22" fails
  // here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  const bool ok = res->ai_addrlen <= sizeof(sockaddr_storage);
  if (ok) {
    // The result is copied out because freeaddrinfo releases it; on failure the caller's ss and
    // len stay untouched.
    std::memcpy(ss, res->ai_addr, res->ai_addrlen);
    *len = res->ai_addrlen;
  }
  ::freeaddrinfo(res);
  return ok;
}

base::Result<std::shared_ptr<TcpConn>> DialTCP(const base::Context& ctx, std::string_view target,
                                               base::Clock::duration timeout,
                                               streammux::Clock* clock) {
  const std::string prefix = "dial tcp " + std::string(target) + ": ";
  // Checked before the address is parsed, so an ended context wins even over an invalid target.
  if (ctx.IsDone()) return ctx.Err();
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!NumericAddress(target, &ss, &len)) return Error::New(prefix + "address invalid");
  tcpsocket::DialOptions options;
  // The dial is timed on the real clock even when a clock is injected; that one serves only the
  // connection's later deadlines.
  options.limit = base::Clock::now() + timeout;
  tcpsocket::Dialed d = tcpsocket::Connect(*const_cast<base::Context*>(&ctx), ss, len, options);
  switch (d.status) {
    case Status::kOk:
      return std::make_shared<TcpConn>(d.fd, clock != nullptr ? *clock : streammux::RealClock());
    case Status::kCanceled:
      return ctx.Err();
    case Status::kTimedOut:
      return Error::New(prefix + "i/o timeout");
    default:
      return errnoError(prefix + d.step, d.sys_errno);
  }
}

base::Result<std::unique_ptr<TcpListener>> TcpListener::ListenLoopback(uint16_t port,
                                                                       streammux::Clock* clock) {
  sockaddr_storage ss{};
  auto* addr = reinterpret_cast<sockaddr_in*>(&ss);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  tcpsocket::ListenFailure failure;
  auto listener = tcpsocket::Listener::Listen(ss, sizeof(sockaddr_in), &failure);
  if (listener == nullptr) {
    // Failing to create a socket has nothing to do with the port, so the text leaves the address
    // out.
    if (std::string_view(failure.step) == "socket") return errnoError("socket", failure.sys_errno);
    return errnoError("listen tcp 127.0.0.1:" + std::to_string(port), failure.sys_errno);
  }
  uint16_t bound = 0;
  // For port 0 the system has picked the number, so the real one is read back; if the name cannot
  // be read, Port() returns 0.
  if (auto name = listener->LocalName()) {
    bound = ntohs(reinterpret_cast<const sockaddr_in*>(&*name)->sin_port);
  }
  return std::unique_ptr<TcpListener>(new TcpListener(
      std::move(listener), bound, clock != nullptr ? *clock : streammux::RealClock()));
}

// A destructor cannot report a failure, so the error is dropped. It also runs after an explicit
// Close.
TcpListener::~TcpListener() { Close().IgnoreError(); }

base::Result<std::shared_ptr<TcpConn>> TcpListener::Accept() {
  int fd = -1;
  tcpsocket::IoResult r = listener_->Accept(&fd);
  // The descriptor is used only on kOk. The new connection inherits the listener's clock, so its
  // deadlines run on the same time.
  if (r.status == Status::kOk) return std::make_shared<TcpConn>(fd, clock_);
  if (r.status == Status::kClosed) return ErrNetClosed;
  return errnoError("accept", r.sys_errno);
}

Error TcpListener::Close() {
  if (int e = listener_->Close()) return errnoError("close", e);
  return {};
}

// Built from the stored port, so it still answers after Close.
std::string TcpListener::Address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace kestry::networkbinding
