#include "internal/sshterminal/io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestry::sshterminal {

base::Error ErrnoError(const char* what, int err) {
  return base::Error::New(std::string(what) + ": " + std::strerror(err));
}

BufferReader::~BufferReader() { base::Wipe(data_); }

base::Result<size_t> BufferReader::Read(base::MutableByteView buf) {
  base::MutexLock lock(mu_);
  if (pos_ >= data_.size()) return ErrEndOfStream;
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

size_t BufferReader::Remaining() const {
  base::MutexLock lock(mu_);
  return data_.size() - pos_;
}

base::Error StringWriter::Write(base::ByteView data) {
  base::MutexLock lock(mu_);
  text_.append(base::AsText(data));
  return base::Error();
}

std::string StringWriter::Text() const {
  base::MutexLock lock(mu_);
  return text_;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = o.Release();
  }
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Fd::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

base::Result<size_t> Fd::Read(base::MutableByteView buf) const {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEndOfStream;
    if (errno == EINTR) continue;
    // A connection reset by the other end is its end, not a fault of ours.
    if (errno == ECONNRESET || errno == EPIPE) return ErrEndOfStream;
    return ErrnoError("read", errno);
  }
}

base::Error Fd::Write(base::ByteView data) const {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return base::Error();
}

base::Result<std::pair<Fd, Fd>> NewSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return ErrnoError("socketpair", errno);
  }
  return std::make_pair(Fd(fds[0]), Fd(fds[1]));
}

base::Result<Fd> DialTCP(const base::Context& ctx, const std::string& address,
                         base::Clock::duration timeout) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Error::New("dial " + address + ": missing port");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) return base::Error::New("dial " + address + ": " + ::gai_strerror(gai));
  base::TimePoint deadline = base::Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  base::Error last = base::Error::New("dial " + address + ": no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      last = ErrnoError("socket", errno);
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = ErrnoError(("dial " + address).c_str(), errno);
      continue;
    }
    bool connected = rc == 0;
    while (!connected) {
      if (ctx.IsDone()) {
        ::freeaddrinfo(list);
        return ctx.Err();
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
      if (left.count() <= 0) {
        last = base::Error::New("dial " + address + ": i/o timeout");
        break;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      // Short slices so that the context's end is noticed promptly.
      int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (pr < 0 && errno != EINTR) {
        last = ErrnoError("poll", errno);
        break;
      }
      if (pr > 0) {
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          last = ErrnoError(("dial " + address).c_str(), soerr);
          break;
        }
        connected = true;
      }
    }
    if (!connected) continue;
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::freeaddrinfo(list);
    return fd;
  }
  ::freeaddrinfo(list);
  return last;
}

}  // namespace kestry::sshterminal
