// TCP sockets as the tunnel and network sharing use them: a connection whose
// blocked reads and writes a limit, Interrupt, Abort or Close can end, a
// listener whose Interrupt wakes a pending Accept, and a non-blocking connect
// bounded by a time and a context. Failures come back as a Status and the
// errno, so that each user reports them in its own codes.
//
// Threads: one reader and one writer may use a Conn at once; Interrupt,
// Abort, ShutdownWrite and the Wake calls may come from any thread. Release
// only once no other thread can be inside Read or WriteSome. Any number of
// threads may Accept; Close waits for them to leave.
#ifndef KESTRY_INTERNAL_TCPSOCKET_TCPSOCKET_H_
#define KESTRY_INTERNAL_TCPSOCKET_TCPSOCKET_H_

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"

namespace kestry::tcpsocket {

enum class Status {
  kOk,
  kEndOfInput,  // the peer closed its write side
  kClosed,      // interrupted, aborted, shut for writing or released here
  kTimedOut,
  kCanceled,  // the context ended
  kFailed,    // a system call failed: see sys_errno (and step)
};

struct IoResult {
  size_t count = 0;
  Status status = Status::kOk;
  int sys_errno = 0;
};

// How long a blocked read or write may wait. `passed` is checked before
// every attempt (a limit kept on the caller's own clock, whose passing the
// caller signals with WakeReader or WakeWriter); `at` bounds each wait for
// readiness on the steady clock.
struct Limit {
  std::function<bool()> passed;
  std::optional<base::TimePoint> at;
};

// "1.2.3.4:80" or "[::1]:80"; "" for another family.
std::string SockaddrText(const sockaddr_storage& ss);

class Conn {
 public:
  // Takes ownership of a connected socket and makes it non-blocking, with
  // Nagle's algorithm off.
  explicit Conn(int fd);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // What is there (kOk with count > 0), waiting while nothing is;
  // kEndOfInput, kClosed, kTimedOut or kFailed.
  IoResult Read(base::MutableByteView buf, const Limit& limit = {});
  // One send of as much as fits, waiting while nothing fits; never raises
  // SIGPIPE.
  IoResult WriteSome(base::ByteView data, const Limit& limit = {});
  // Half-close: the peer reads end of input, later writes report kClosed.
  // kClosed once interrupted or released.
  IoResult ShutdownWrite();
  // Shuts both directions and wakes blocked calls, which report kClosed
  // from then on. Idempotent.
  void Interrupt();
  // Like Interrupt for a connection that ends abnormally: no end of input is
  // sent, and Release resets the connection.
  void Abort();
  // Wakes a blocked Read (or WriteSome) so that it checks its limit again.
  void WakeReader();
  void WakeWriter();
  // Closes the descriptor: 0 or the errno of close(2). Idempotent.
  int Release();

  bool interrupted() const { return interrupted_.load(); }
  bool released() const { return released_.load(); }
  std::optional<sockaddr_storage> LocalName() const;
  std::optional<sockaddr_storage> PeerName() const;
  int fd() const { return fd_; }

 private:
  const int fd_;
  const int read_wake_;
  const int write_wake_;
  std::atomic<bool> released_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> write_shut_{false};
};

struct ListenFailure {
  const char* step = "";  // "socket", "bind" or "listen"
  int sys_errno = 0;
};

class Listener {
 public:
  // Listens on `addr` (IPv6 only for an IPv6 address); null and `failure`
  // filled when that fails.
  static std::unique_ptr<Listener> Listen(const sockaddr_storage& addr, socklen_t len,
                                          ListenFailure* failure);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The next connection's descriptor in `fd` (kOk); kClosed once
  // interrupted or closed, kFailed otherwise.
  IoResult Accept(int* fd);
  // Wakes pending Accept calls for good. Idempotent.
  void Interrupt();
  // Interrupts, waits until no Accept is running and releases the port: 0
  // or the errno of close(2). Idempotent.
  int Close();
  std::optional<sockaddr_storage> LocalName() const;

 private:
  explicit Listener(int fd);
  int fd_;
  const int wake_;
  std::atomic<bool> interrupted_{false};
  base::Mutex mu_;
  std::condition_variable cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;  // Accept calls running
};

struct Dialed {
  int fd = -1;
  Status status = Status::kOk;
  const char* step = "";  // with kFailed: "socket", "connect", "eventfd" or "poll"
  int sys_errno = 0;
};

struct DialOptions {
  base::TimePoint limit;                          // kTimedOut at this time
  std::optional<std::chrono::seconds> keepalive;  // idle time and interval of probes
};

// Connects to `addr` unless `limit` passes (kTimedOut) or `ctx` ends first
// (kCanceled). The descriptor is the caller's.
Dialed Connect(base::Context& ctx, const sockaddr_storage& addr, socklen_t len,
               const DialOptions& options);

}  // namespace kestry::tcpsocket

#endif  // KESTRY_INTERNAL_TCPSOCKET_TCPSOCKET_H_
