// TCP connections and loopback listeners for network sharing: blocking
// reads and writes that deadlines (on an injectable clock) and Close can
// interrupt, half-close, a dial bounded by a time limit and a context, and
// listeners on 127.0.0.1 whose Close wakes a pending Accept. The sockets are
// tcpsocket's; this file gives them the multiplexer's stream interface, the
// injectable clock and the network session's error texts.
#ifndef KESTRY_INTERNAL_NETWORKBINDING_TCP_H_
#define KESTRY_INTERNAL_NETWORKBINDING_TCP_H_

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io_errors.h"
#include "internal/streammux/byte_stream.h"
#include "internal/streammux/clock.h"
#include "internal/tcpsocket/tcpsocket.h"

namespace kestry::networkbinding {

// What every operation on a closed connection or listener reports.
inline const base::Error& ErrNetClosed = base::ErrNetClosed;
// A read or write deadline passed.
inline const base::Error& ErrIOTimeout = base::ErrIOTimeout;

class TcpConn final : public streammux::ByteStream {
 public:
  // Takes ownership of a connected socket.
  TcpConn(int fd, streammux::Clock& clock);
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn() override;

  // ErrEOF at the end of input, ErrIOTimeout at the deadline, ErrNetClosed
  // after Close.
  streammux::IoResult Read(base::MutableByteView buf) override;
  streammux::IoResult Write(base::ByteView data) override;
  // Closes both directions and wakes pending calls. Idempotent.
  base::Error Close() override;
  // Half-close: the peer reads end of input; reading goes on.
  base::Error CloseWrite();

  void SetReadDeadline(std::optional<base::TimePoint> t);
  void SetWriteDeadline(std::optional<base::TimePoint> t);
  void SetDeadline(std::optional<base::TimePoint> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  streammux::Clock& clock() { return clock_; }
  // The non-blocking socket, for an event loop that serves the connection
  // itself instead of the blocking calls; open until destruction.
  int fd() const { return conn_.fd(); }

  std::string LocalAddress() const;
  std::string RemoteAddress() const;

 private:
  tcpsocket::Conn conn_;  // before the deadlines, whose timers wake it
  streammux::Clock& clock_;
  streammux::Deadline read_deadline_;
  streammux::Deadline write_deadline_;
};

// A numeric "ip:port" or "[ipv6%zone]:port" as a socket address; false for
// anything else. Host names are not resolved.
bool NumericAddress(std::string_view target, sockaddr_storage* ss, socklen_t* len);

// Connects to a numeric "ip:port" or "[ipv6%zone]:port" within `timeout`
// unless `ctx` ends first (then its error). Host names are not resolved.
base::Result<std::shared_ptr<TcpConn>> DialTCP(const base::Context& ctx, std::string_view target,
                                               base::Clock::duration timeout,
                                               streammux::Clock* clock = nullptr);

class TcpListener {
 public:
  // Listens on 127.0.0.1:port (0: a free port the system chooses).
  static base::Result<std::unique_ptr<TcpListener>> ListenLoopback(
      uint16_t port, streammux::Clock* clock = nullptr);
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // The next connection; ErrNetClosed once closed.
  base::Result<std::shared_ptr<TcpConn>> Accept();
  // Stops listening and releases the port; wakes pending Accept calls.
  base::Error Close();
  uint16_t Port() const { return port_; }
  // "127.0.0.1:" and the port.
  std::string Address() const;

 private:
  TcpListener(std::unique_ptr<tcpsocket::Listener> listener, uint16_t port, streammux::Clock& clock)
      : listener_(std::move(listener)), port_(port), clock_(clock) {}
  std::unique_ptr<tcpsocket::Listener> listener_;
  const uint16_t port_;
  streammux::Clock& clock_;
};

}  // namespace kestry::networkbinding

#endif  // KESTRY_INTERNAL_NETWORKBINDING_TCP_H_
