/*
 * Non-blocking TCP sockets whose blocking behaviour is rebuilt from poll loops, so that a wait can
 * be ended from another thread. Each loop checks the stop flags, tries the system call, and on
 * EAGAIN polls the socket together with an eventfd. Whoever wants a wait to end sets a flag first
 * and then signals the eventfd; the woken loop goes round again and finds the flag. Because the
 * eventfd stays readable until drained, a signal sent between the check and the poll is not lost.
 * Descriptors are closed only after the flags that keep new calls away from them are set.
 */
#include "internal/tcpsocket/tcpsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestry::tcpsocket {
namespace {

int newWake() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// Adds 1 to the eventfd counter, which makes it readable. The result can be ignored: the write
// would fail with EAGAIN only when the counter is full, and then the eventfd is readable already.
// A negative descriptor, from a failed newWake, is skipped.
void signal(int wake) {
  if (wake < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
}

void drain(int wake) {
  uint64_t v;
  // One read returns the whole counter and resets it to zero, so several signals collapse into one
  // wake-up. The next read fails with EAGAIN, which ends the loop.
  while (::read(wake, &v, sizeof v) > 0) {
  }
}

// Milliseconds left until `at` (at most about 12 days), or -1 for no limit.
std::optional<int> pollTimeout(std::optional<base::TimePoint> at) {
  if (!at) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - base::Clock::now());
  // An empty result means the time has passed, which callers must keep apart from -1, the endless
  // wait of poll.
  if (left.count() <= 0) return std::nullopt;
  // The cast above truncates, so 5.7 ms left becomes 5; adding 1 makes poll wait 6 ms instead of
  // waking early and spinning. A limit beyond the cap only costs an extra turn, since the callers
  // loop and compute the rest again.
  return int(std::min<int64_t>(left.count() + 1, 1 << 30));
}

// Waits until `fd` is ready for `events`, `wake` is signalled or the time
// runs out: 0, or the errno of a failed poll.
int waitReady(int fd, short events, int wake, int timeout_ms) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  int r = ::poll(fds, wake >= 0 ? 2 : 1, timeout_ms);
  // An interrupted poll counts as a wake-up, and so does a timeout: 0 only tells the caller to go
  // round its loop, where the flags, the limit and the socket are tried again.
  if (r < 0) return errno == EINTR ? 0 : errno;
  // Without an eventfd only the first entry is polled, and the second keeps its initial revents of
  // 0.
  if (r > 0 && (fds[1].revents & POLLIN)) drain(wake);
  return 0;
}

std::optional<sockaddr_storage> name(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return std::nullopt;
  return ss;
}

}  // namespace

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // The brackets keep the colons of the address apart from the one before the port.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// ---- Conn ----

Conn::Conn(int fd) : fd_(fd), read_wake_(newWake()), write_wake_(newWake()) {
  int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() {
  Release();
  if (read_wake_ >= 0) ::close(read_wake_);
  if (write_wake_ >= 0) ::close(write_wake_);
}

IoResult Conn::Read(base::MutableByteView buf, const Limit& limit) {
  for (;;) {
    // Checked before each recv, because once Release has closed fd_ the same number may belong to
    // another socket.
    if (released_ || interrupted_) return {0, Status::kClosed};
    if (limit.passed && limit.passed()) return {0, Status::kTimedOut};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {size_t(n), Status::kOk};
    // A local shutdown makes recv return 0 just as the peer's end of input does. Interrupt and
    // Abort set the flag before they shut the socket, so the flag tells the two apart.
    if (n == 0) return {0, interrupted_ ? Status::kClosed : Status::kEndOfInput};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int e = errno;
      return {0, interrupted_ ? Status::kClosed : Status::kFailed, e};
    }
    std::optional<int> timeout = pollTimeout(limit.at);
    if (!timeout) return {0, Status::kTimedOut};
    if (int e = waitReady(fd_, POLLIN, read_wake_, *timeout)) return {0, Status::kFailed, e};
  }
}

IoResult Conn::WriteSome(base::ByteView data, const Limit& limit) {
  for (;;) {
    if (released_ || interrupted_ || write_shut_) return {0, Status::kClosed};
    if (limit.passed && limit.passed()) return {0, Status::kTimedOut};
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The count may be smaller than data.size(); sending the rest is up to the caller.
    if (n >= 0) return {size_t(n), Status::kOk};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, Status::kFailed, errno};
    std::optional<int> timeout = pollTimeout(limit.at);
    if (!timeout) return {0, Status::kTimedOut};
    if (int e = waitReady(fd_, POLLOUT, write_wake_, *timeout)) return {0, Status::kFailed, e};
  }
}

IoResult Conn::ShutdownWrite() {
  if (released_ || interrupted_) return {0, Status::kClosed};
  // The flag is set before the shutdown so that later writes stop at their check. A repeated call
  // finds it set and reports kOk without a second shutdown.
  if (write_shut_.exchange(true)) return {};
  if (::shutdown(fd_, SHUT_WR) != 0) return {0, Status::kFailed, errno};
  // A writer already waiting in poll goes round its loop, sees write_shut_ and returns kClosed.
  signal(write_wake_);
  return {};
}

void Conn::Interrupt() {
  if (released_ || interrupted_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  signal(read_wake_);
  signal(write_wake_);
}

void Conn::Abort() {
  if (released_) return;
  // A zero linger makes the close send a reset and drop what is unsent.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // The linger option is set before this test, so an Abort that follows an Interrupt still changes
  // how Release closes the socket; only the shutdown and the wake-ups are skipped.
  if (interrupted_.exchange(true)) return;
  // Shutting only the read side wakes a reader without sending a FIN.
  ::shutdown(fd_, SHUT_RD);
  signal(read_wake_);
  signal(write_wake_);
}

void Conn::WakeReader() { signal(read_wake_); }
void Conn::WakeWriter() { signal(write_wake_); }

int Conn::Release() {
  // The exchange lets a single caller reach close. A second close could hit an unrelated
  // descriptor that has taken over the number. The eventfds stay open until the destructor, so the
  // Wake calls still have a valid target after Release.
  if (released_.exchange(true)) return 0;
  return ::close(fd_) != 0 ? errno : 0;
}

std::optional<sockaddr_storage> Conn::LocalName() const { return name(fd_, false); }
std::optional<sockaddr_storage> Conn::PeerName() const { return name(fd_, true); }

// ---- Listener ----

std::unique_ptr<Listener> Listener::Listen(const sockaddr_storage& addr, socklen_t len,
                                           ListenFailure* failure) {
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = {"socket", errno};
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  const char* step = "bind";
  int r = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  if (r == 0) {
    step = "listen";
    r = ::listen(fd, SOMAXCONN);
  }
  // The errno is stored before close, which may overwrite it; step names the call that set it.
  if (r != 0) {
    *failure = {step, errno};
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Listener>(new Listener(fd));
}

Listener::Listener(int fd) : fd_(fd), wake_(newWake()) {}

Listener::~Listener() {
  Close();
  if (wake_ >= 0) ::close(wake_);
}

IoResult Listener::Accept(int* fd) {
  {
    base::MutexLock lock(mu_);
    if (closed_ || interrupted_) return {0, Status::kClosed};
    // Counting under the same lock as the closed_ test means Close either sees this call in
    // active_ or has already turned it away.
    ++active_;
  }
  IoResult result;
  for (;;) {
    if (interrupted_) {
      result = {0, Status::kClosed};
      break;
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      // A connection that arrives together with an interrupt is closed here, since the kClosed
      // result gives the caller no descriptor to own.
      if (interrupted_) {
        ::close(c);
        result = {0, Status::kClosed};
      } else {
        *fd = c;
      }
      break;
    }
    // ECONNABORTED concerns one connection that went away before it was accepted; the listener
    // itself is still good.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int e = errno;
      result = {0, interrupted_ ? Status::kClosed : Status::kFailed, e};
      break;
    }
    if (int e = waitReady(fd_, POLLIN, wake_, -1)) {
      result = {0, Status::kFailed, e};
      break;
    }
  }
  {
    base::MutexLock lock(mu_);
    --active_;
  }
  cv_.notify_all();
  return result;
}

void Listener::Interrupt() {
  base::MutexLock lock(mu_);
  if (closed_ || interrupted_.exchange(true)) return;
  // shutdown wakes every poller of the socket; the eventfd covers a caller
  // that is between its check and its poll.
  ::shutdown(fd_, SHUT_RDWR);
  signal(wake_);
}

int Listener::Close() {
  // Interrupt takes mu_ itself, so it has to run before the lock below.
  Interrupt();
  base::MutexLock lock(mu_);
  if (closed_) return 0;
  closed_ = true;
  // Pending Accept calls leave promptly once woken; only then may the
  // descriptor (and with it the port) be released.
  while (active_ != 0) lock.Wait(cv_);
  return ::close(fd_) != 0 ? errno : 0;
}

std::optional<sockaddr_storage> Listener::LocalName() const { return name(fd_, false); }

// ---- Connect ----

Dialed Connect(base::Context& ctx, const sockaddr_storage& addr, socklen_t len,
               const DialOptions& options) {
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Status::kFailed, "socket", errno};
  if (options.keepalive) {
    int one = 1;
    const int period = int(options.keepalive->count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  }
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  if (r == 0) return {fd};
  // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on and the poll
  // below learns its outcome.
  if (errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return {-1, Status::kFailed, "connect", e};
  }
  // The context's end is signalled through an eventfd, so one poll waits
  // for the connection, the limit and the context at once.
  const int wake = newWake();
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return {-1, Status::kFailed, "eventfd", e};
  }
  const uint64_t id = ctx.OnCancel([wake] { signal(wake); });
  // Starts as success; each failure replaces it with fd -1, which is also what makes the end of
  // the function close the socket.
  Dialed out{fd};
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.limit - base::Clock::now());
    // Tested before the limit, so when both have ended the result is kCanceled.
    if (ctx.IsDone()) {
      out = {-1, Status::kCanceled};
      break;
    }
    if (left.count() <= 0) {
      out = {-1, Status::kTimedOut};
      break;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, int(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      out = {-1, Status::kFailed, "poll", errno};
      break;
    }
    // Writability and errors both end the wait, and SO_ERROR tells them apart: 0 means connected,
    // otherwise it holds the errno of the failed connect.
    if (fds[0].revents != 0) {
      int so_error = 0;
      socklen_t sl = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl);
      if (so_error != 0) out = {-1, Status::kFailed, "connect", so_error};
      break;
    }
  }
  // The callback is removed before its eventfd is closed, as it would otherwise signal a
  // descriptor number that may have been reused.
  ctx.RemoveOnCancel(id);
  ::close(wake);
  if (out.fd < 0) ::close(fd);
  return out;
}

}  // namespace kestry::tcpsocket
