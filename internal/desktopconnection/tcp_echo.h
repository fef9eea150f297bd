// A loopback TCP echo service for tests, and a blocking client helper.
#ifndef KESTRY_INTERNAL_DESKTOPCONNECTION_TCP_ECHO_H_
#define KESTRY_INTERNAL_DESKTOPCONNECTION_TCP_ECHO_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestry::desktopconnection::testing {

// One thread accepts connections and starts a worker for each, which sends back whatever it reads.
// Workers don't close their descriptors; those stay in conns_ until the destructor.
class TcpEcho {
 public:
  TcpEcho() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The bind left the port at zero, so the kernel picked a free one; getsockname reads it back
    // for port() and target().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([c] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
              // send may take only part of the buffer, hence the loop over off. MSG_NOSIGNAL turns
              // a vanished peer into an error return instead of a SIGPIPE that would kill the test
              // process.
              ssize_t w = ::send(c, buf + off, n - off, MSG_NOSIGNAL);
              if (w <= 0) return;
              off += w;
            }
          }
          ::shutdown(c, SHUT_WR);
        });
      }
    });
  }
  ~TcpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    // The accept thread has been joined, so conns_ and workers_ can't grow any more. Shutting the
    // sockets down wakes workers blocked in read or send; the descriptors are closed only after
    // the joins, so no worker can touch a number the system has reused.
    std::lock_guard<std::mutex> lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Connects to "127.0.0.1:<port>"; -1 on failure.
inline int DialLoopback(const std::string& address) {
  const auto colon = address.rfind(':');
  const int port = std::stoi(address.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes `data` on one thread while reading the same number of bytes back.
inline std::string EchoThrough(int fd, const std::string& data) {
  // Sending everything before reading could deadlock on large data: the echo side would block on
  // its full send buffer and stop reading. A read that ends early gives a short result, which the
  // caller can detect by comparing.
  std::thread writer([&] {
    for (size_t off = 0; off < data.size();) {
      ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  });
  std::string got;
  std::vector<char> buf(65536);
  while (got.size() < data.size()) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), n);
  }
  writer.join();
  return got;
}

// A port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace kestry::desktopconnection::testing

#endif  // KESTRY_INTERNAL_DESKTOPCONNECTION_TCP_ECHO_H_
