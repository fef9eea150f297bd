// Byte-stream connections of the chat: one interface that TLS runs over,
// met by a TCP socket, by a frame connection over a payload channel
// (frame_conn.h) and by the TLS connection itself (secure.h).
//
// A blocked Read or Write is released by Close or by a deadline. The TCP
// ones run on tcpsocket: sockets are never closed while a call may be using
// them, as Close only shuts the socket down and wakes the waiting calls; the
// descriptor is released on destruction.
#ifndef KESTRY_INTERNAL_CHAT_CONN_H_
#define KESTRY_INTERNAL_CHAT_CONN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io_errors.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/tcpsocket/tcpsocket.h"

namespace kestry::chat {

// The peer ended the stream.
inline const base::Error& ErrEndOfStream = base::ErrEOF;
// A call on a connection or listener that was closed.
inline const base::Error& ErrConnClosed = base::ErrNetClosed;
// A deadline passed while the call waited.
inline const base::Error& ErrIOTimeout = base::ErrIOTimeout;

// Absent: no deadline (the zero time).
using Deadline = std::optional<base::TimePoint>;

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte into `buf` (which is not empty), or fails:
  // ErrEndOfStream at the end of the stream.
  virtual base::Result<size_t> Read(base::MutableByteView buf) = 0;
  // Writes all of `data` or fails; `*written` (when given) gets the count of
  // bytes written before the failure.
  virtual base::Error Write(base::ByteView data, size_t* written = nullptr) = 0;
  // Releases waiting calls and ends the stream. Any thread, any number of
  // times.
  virtual void Close() = 0;
  virtual void SetDeadline(Deadline t) = 0;
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly buf.size() bytes; an end of stream before that is
// ErrEndOfStream.
base::Error ReadFull(Conn& conn, base::MutableByteView buf);

// "a.b.c.d:port" into its parts; nullopt when it is not an IPv4 address with
// a decimal port.
struct IPv4Address {
  uint32_t ip = 0;  // host order
  uint16_t port = 0;
  std::string Text() const;
};
std::optional<IPv4Address> ParseIPv4Address(std::string_view text);

// A connected TCP socket.
class TCPConn final : public Conn {
 public:
  // Takes a connected socket.
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Error Write(base::ByteView data, size_t* written = nullptr) override;
  void Close() override;
  void SetDeadline(Deadline t) override;
  void SetReadDeadline(Deadline t) override;
  void SetWriteDeadline(Deadline t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

 private:
  Deadline ReadDeadline();
  Deadline WriteDeadline();

  tcpsocket::Conn sock_;
  base::Mutex mu_;
  Deadline read_deadline_ GUARDED_BY(mu_);
  Deadline write_deadline_ GUARDED_BY(mu_);
};

// A TCP listener on an IPv4 address.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // The next connection; ErrConnClosed once closed.
  base::Result<ConnPtr> Accept();
  // Releases a waiting Accept; idempotent.
  void Close();
  uint16_t Port() const { return port_; }
  std::string Address() const;

 private:
  friend base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address,
                                                           int* sys_errno);
  Listener(std::unique_ptr<tcpsocket::Listener> socket, uint32_t ip, uint16_t port);
  const std::unique_ptr<tcpsocket::Listener> socket_;
  const uint32_t ip_;
  const uint16_t port_;
};
using ListenerPtr = std::unique_ptr<Listener>;

// Listens on "ip:port" (port 0: a free one). On failure `*sys_errno` (when
// given) holds the system's error number, 0 for a malformed address.
base::Result<ListenerPtr> ListenTCP(std::string_view address, int* sys_errno = nullptr);

// Connects to "ip:port" within the context (its deadline bounds the connect).
base::Result<ConnPtr> DialTCP(const base::ContextPtr& ctx, std::string_view address);

// A connected pair of local stream sockets (tests and benchmarks).
base::Result<std::pair<ConnPtr, ConnPtr>> SocketPair();

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_CONN_H_
