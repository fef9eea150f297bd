/*
 * Runs blocking-style calls over non-blocking sockets. Read, Write and Accept try the system call
 * first and poll only when it would block, watching the socket together with an eventfd that other
 * threads write to. Close sets a flag and then pokes that eventfd; deadline setters store the new
 * time and poke it too, so a waiting call wakes and looks at the state again. Descriptors are
 * closed in destructors, not in Close, so a call still in progress keeps a valid number. DialTCP
 * waits in the same way, with the context's cancellation as the poke.
 */
#include "internal/chat/conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

namespace kestry::chat {

namespace {

base::Error SysError(std::string_view what, int err) {
  return base::Error::New(std::string(what) + ": " + strerror(err));
}

// Non-blocking, so neither Poke nor Drain can stall its caller.
int NewWake() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// The eventfd stays readable until drained, so a poke sent just before the other thread enters
// poll is not lost.
void Poke(int fd) {
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof(one));
  (void)n;
}

// One read resets the counter to 0, however many pokes were added to it.
void Drain(int fd) {
  uint64_t v;
  ssize_t n = read(fd, &v, sizeof(v));
  (void)n;
}

// Milliseconds for poll until the deadline: -1 for none, 0 when passed.
int PollTimeout(const Deadline& d) {
  if (!d) return -1;
  auto left = *d - base::Clock::now();
  if (left <= base::Clock::duration::zero()) return 0;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and make the caller spin until the
  // deadline. The cap, about 12 days, keeps the value within an int; WaitReady simply polls again
  // after it.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
}

bool Passed(const Deadline& d) { return d && *d <= base::Clock::now(); }

std::string SockName(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Sockets of another family, such as those from SocketPair, have no IPv4 name and give an empty
  // string.
  if (r != 0 || sa.sin_family != AF_INET) return "";
  return IPv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}.Text();
}

sockaddr_in ToSockaddr(const IPv4Address& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(a.ip);
  sa.sin_port = htons(a.port);
  return sa;
}

}  // namespace

// Ends because each successful Read delivers at least one byte. On failure the bytes read so far
// stay in buf, but their count is not reported.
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
  // Copied because inet_pton needs a terminated string.
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return std::nullopt;
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Five digits can still exceed the range (65536), and from_chars stops quietly at the first
  // non-digit, so "80x" is caught only by comparing end.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  return IPv4Address{ntohl(addr.s_addr), static_cast<uint16_t>(port)};
}

// ---- TCPConn ----

TCPConn::TCPConn(int fd) : fd_(fd), read_wake_(NewWake()), write_wake_(NewWake()) {
  // SocketPair hands over blocking sockets, so the flag is set here for every source.
  int flags = fcntl(fd_, F_GETFL);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  // The result is ignored: the option does not apply to the local sockets of SocketPair.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

TCPConn::~TCPConn() {
  ::close(fd_);
  if (read_wake_ >= 0) ::close(read_wake_);
  if (write_wake_ >= 0) ::close(write_wake_);
}

Deadline TCPConn::ReadDeadline() {
  base::MutexLock lock(mu_);
  return read_deadline_;
}

Deadline TCPConn::WriteDeadline() {
  base::MutexLock lock(mu_);
  return write_deadline_;
}

// Returns without error once the socket is worth trying again, which includes hang-ups and socket
// errors; the caller's next recv or send reports those. The deadline is read afresh each round, so
// one set during the wait takes effect. Reading and writing have separate wake descriptors, so
// neither direction drains a poke meant for the other.
base::Error TCPConn::WaitReady(short events, int wake, bool reading) {
  for (;;) {
    if (closed_.load()) return ErrConnClosed;
    Deadline d = reading ? ReadDeadline() : WriteDeadline();
    if (Passed(d)) return ErrIOTimeout;
    pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    int r = poll(fds, 2, PollTimeout(d));
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", errno);
    }
    if (fds[1].revents) Drain(wake);  // a new deadline or Close: look again
    // Close sets the flag before it pokes, so a poke drained above cannot hide a close from this
    // check.
    if (closed_.load()) return ErrConnClosed;
    if (fds[0].revents) return base::Error();
  }
}

base::Result<size_t> TCPConn::Read(base::MutableByteView buf) {
  // A recv of zero bytes returns 0, which would be mistaken for the end of the stream below.
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return ErrConnClosed;
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEndOfStream;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("read", errno);
    KESTRY_RETURN_IF_ERROR(WaitReady(POLLIN, read_wake_, true));
  }
}

base::Error TCPConn::Write(base::ByteView data, size_t* written) {
  size_t done = 0;
  // Every exit goes through here, so the caller learns how much was sent on failure as well.
  auto finish = [&](base::Error err) {
    if (written) *written = done;
    return err;
  };
  while (done < data.size()) {
    if (closed_.load()) return finish(ErrConnClosed);
    // Tested each round, because a send that keeps succeeding never reaches WaitReady.
    if (Passed(WriteDeadline())) return finish(ErrIOTimeout);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return finish(SysError("write", errno));
    }
    if (base::Error err = WaitReady(POLLOUT, write_wake_, false)) return finish(err);
  }
  return finish(base::Error());
}

void TCPConn::Close() {
  // Only the first call goes on; the flag must be set before the pokes, or a woken call could find
  // it clear and wait again.
  if (closed_.exchange(true)) return;
  shutdown(fd_, SHUT_RDWR);
  Poke(read_wake_);
  Poke(write_wake_);
}

void TCPConn::SetDeadline(Deadline t) {
  {
    base::MutexLock lock(mu_);
    read_deadline_ = t;
    write_deadline_ = t;
  }
  // With no call waiting, the poke remains and costs the next wait one extra round.
  Poke(read_wake_);
  Poke(write_wake_);
}

void TCPConn::SetReadDeadline(Deadline t) {
  {
    base::MutexLock lock(mu_);
    read_deadline_ = t;
  }
  Poke(read_wake_);
}

void TCPConn::SetWriteDeadline(Deadline t) {
  {
    base::MutexLock lock(mu_);
    write_deadline_ = t;
  }
  Poke(write_wake_);
}

std::string TCPConn::LocalAddr() const { return SockName(fd_, false); }
std::string TCPConn::RemoteAddr() const { return SockName(fd_, true); }

// ---- Listener ----

Listener::Listener(int fd, uint32_t ip, uint16_t port)
    : fd_(fd), wake_(NewWake()), ip_(ip), port_(port) {}

Listener::~Listener() {
  ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

std::string Listener::Address() const { return IPv4Address{ip_, port_}.Text(); }

base::Result<ConnPtr> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return ErrConnClosed;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return ConnPtr(std::make_shared<TCPConn>(c));
    // ECONNABORTED means that one client left before it was accepted; the listener itself still
    // works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("accept", errno);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    // A wake-up, a signal or a new client all lead back to the top, where closed_ is tested before
    // the next accept.
    if (r < 0 && errno != EINTR) return SysError("poll", errno);
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  Poke(wake_);  // never drained: every later poll sees it
}

base::Result<ListenerPtr> ListenTCP(std::string_view address, int* sys_errno) {
  if (sys_errno) *sys_errno = 0;
  std::optional<IPv4Address> a = ParseIPv4Address(address);
  if (!a) return base::Error::New("listen tcp " + std::string(address) + ": invalid address");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (sys_errno) *sys_errno = errno;
    return SysError("socket", errno);
  }
  // Go-style listeners reuse TIME_WAIT ports; a live listener still refuses.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = ToSockaddr(*a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 64) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (sys_errno) *sys_errno = err;
    return SysError("listen tcp " + std::string(address), err);
  }
  socklen_t len = sizeof(sa);
  // Reads back the bound port, which the system picked if port 0 was asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ListenerPtr(new Listener(fd, a->ip, ntohs(sa.sin_port)));
}

base::Result<ConnPtr> DialTCP(const base::ContextPtr& ctx, std::string_view address) {
  std::optional<IPv4Address> a = ParseIPv4Address(address);
  if (!a) return base::Error::New("dial tcp " + std::string(address) + ": invalid address");
  if (base::Error err = ctx->Err()) return err;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket", errno);
  auto conn = std::make_shared<TCPConn>(fd);  // owns fd from here on
  sockaddr_in sa = ToSockaddr(*a);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return ConnPtr(conn);
  // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is collected in the
  // loop below.
  if (errno != EINPROGRESS) return SysError("dial tcp " + std::string(address), errno);
  int wake = NewWake();
  uint64_t reg = ctx->OnCancel([wake] { Poke(wake); });
  base::Error err;
  for (;;) {
    // Tested after the callback is registered, so a context that ended just before is noticed too.
    if (ctx->IsDone()) {
      err = ctx->Err();
      break;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    int r = poll(fds, 2, PollTimeout(ctx->Deadline()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = SysError("poll", errno);
      break;
    }
    // The socket becomes ready whether the connect succeeded or failed; SO_ERROR tells which. This
    // comes before the context test, so a connect that finishes just as the context ends still
    // counts.
    if (fds[0].revents) {
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) err = SysError("dial tcp " + std::string(address), soerr);
      break;
    }
    if (r == 0 || ctx->IsDone()) {
      // The poll can time out slightly before the context reports its own end, hence the fallback
      // error.
      err = ctx->Err() ? ctx->Err() : base::ErrDeadlineExceeded;
      break;
    }
  }
  // Unregistered before wake is closed, or a later cancel would write to a descriptor number that
  // may already belong to something else.
  ctx->RemoveOnCancel(reg);
  ::close(wake);
  if (err) return err;
  return ConnPtr(conn);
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
