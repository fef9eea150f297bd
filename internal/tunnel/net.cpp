// Exact TCP dialing and loopback listening: one numeric address, one IP
// version, no name lookup. The sockets are tcpsocket's; this file gives
// them the tunnel's error texts and endpoint form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/tunnel/internal.h"

namespace kestry::tunnel {

namespace tcpresource = protocol::tcpresource;

namespace {

// The platform's usual lower-case form: "connection refused".
std::string ErrnoText(int e) {
  std::string text = std::strerror(e);
  // Changes an ASCII capital in first place and nothing after it, so "Address already in use"
  // becomes "address already in use". An empty text is left as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// Gives texts such as "read tcp: connection reset by peer". The errno survives only as words, so
// outcomes that callers must tell apart are turned into shared values like ErrNetClosed before
// this is reached.
base::Error OpError(const std::string& what, int e) {
  return base::Error::New(what + ": " + ErrnoText(e));
}

// IPv6 in the tunnel's own endpoint form.
std::string SockaddrText(const std::optional<sockaddr_storage>& name) {
  // A socket without a name yields an empty string and no error, so the address methods below can
  // return "".
  if (!name) return "";
  const sockaddr_storage& ss = *name;
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    Descriptor d;
    // The address bytes stay in network order while the port is swapped to host order.
    // AddressFamily is not filled in, here or in platformListen, so FormatEndpoint has to do
    // without it.
    d.Address.assign(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr),
                     reinterpret_cast<const uint8_t*>(&sin6->sin6_addr) + 16);
    d.Port = ntohs(sin6->sin6_port);
    return FormatEndpoint(d);
  }
  return tcpsocket::SockaddrText(ss);
}

// Fills `ss` for a numeric IP and port.
socklen_t FillSockaddr(base::ByteView ip, uint16_t port, sockaddr_storage* ss) {
  // Clearing everything first leaves the IPv6 flow label and scope id at 0.
  std::memset(ss, 0, sizeof(*ss));
  // Precondition: `ip` holds 4 or 16 bytes. Any size but 4 is taken as IPv6 and 16 bytes are
  // copied from it.
  if (ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

// Parses "a.b.c.d:port" or "[v6]:port" back into an address.
std::optional<TCPAddress> ParseAddressText(const std::string& network, const std::string& text) {
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:22" splits
  // into "[::1]" and "22".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  // Five digits at most keep `p` at 99999 or below, so the loop cannot overflow; 65536 to 99999
  // are then refused by the range check. Leading zeros pass ("00022" is 22), and so does port 0.
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + uint32_t(c - '0');
  }
  if (p > 65535) return std::nullopt;
  TCPAddress out;
  out.Port = uint16_t(p);
  // The network picks the family and the text has to fit it: "[::1]:22" under "tcp4" fails in
  // inet_pton. That call takes numeric forms only, which keeps host names out.
  if (network == "tcp4") {
    uint8_t buf[4];
    if (inet_pton(AF_INET, host.c_str(), buf) != 1) return std::nullopt;
    out.IP.assign(buf, buf + 4);
  } else if (network == "tcp6") {
    // The length test comes first so that front() and back() are not called on an empty host.
    // Brackets are required and then cut off, "[::1]" becoming "::1".
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    uint8_t buf[16];
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return std::nullopt;
    out.IP.assign(buf, buf + 16);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// ---- TCPConn ----

TCPConn::~TCPConn() { Close().IgnoreError(); }

// Closing again is a success without effect, which lets the destructor call this after an explicit
// Close.
base::Error TCPConn::Close() {
  write_ended_ = true;
  if (conn_.released()) return base::Error();
  if (int e = conn_.Release()) return OpError("close tcp", e);
  return base::Error();
}

// The flag is set before the shutdown, so writes stay refused by TryWriteV even when the shutdown
// itself fails.
base::Error TCPConn::CloseWrite() {
  write_ended_ = true;
  tcpsocket::IoResult r = conn_.ShutdownWrite();
  if (r.status == tcpsocket::Status::kClosed) return ErrNetClosed;
  if (r.status == tcpsocket::Status::kFailed) {
    // The connection has already gone, for example by a reset from the peer, so callers see the
    // same value as for a closed socket.
    if (r.sys_errno == ENOTCONN) return ErrNetClosed;
    return OpError("shutdown tcp", r.sys_errno);
  }
  return base::Error();
}

// write_ended_ is set here as well because TryWriteV goes to the descriptor directly and would
// otherwise not notice the interrupt.
void TCPConn::Interrupt() {
  write_ended_ = true;
  conn_.Interrupt();
}

void TCPConn::Abort() {
  write_ended_ = true;
  conn_.Abort();
}

// Waits without a limit of its own. A result carries either a count or an error: end of input is
// ErrEOF with count 0, so a caller can append `count` bytes before looking at the error.
IOResult TCPConn::Read(base::MutableByteView buffer) {
  tcpsocket::IoResult r = conn_.Read(buffer);
  switch (r.status) {
    case tcpsocket::Status::kOk:
      return {int64_t(r.count), {}};
    case tcpsocket::Status::kEndOfInput:
      return {0, ErrEOF};
    case tcpsocket::Status::kClosed:
      return {0, ErrNetClosed};
    default:
      return {0, OpError("read tcp", r.sys_errno)};
  }
}

// The deadline is read once, at the start of each Write. A Write already waiting keeps the limit
// it began with.
base::Error TCPConn::SetWriteDeadline(base::TimePoint deadline) {
  if (conn_.released()) return ErrNetClosed;
  base::MutexLock lock(mu_);
  write_deadline_ = deadline;
  return base::Error();
}

IOResult TCPConn::Write(base::ByteView data) {
  tcpsocket::Limit limit;
  {
    // The lock covers only the copy, so a Write that waits for room does not hold up
    // SetWriteDeadline.
    base::MutexLock lock(mu_);
    limit.at = write_deadline_;
  }
  tcpsocket::IoResult r = conn_.WriteSome(data, limit);
  switch (r.status) {
    case tcpsocket::Status::kOk:
      return {int64_t(r.count), {}};
    case tcpsocket::Status::kClosed:
      return {0, ErrNetClosed};
    case tcpsocket::Status::kTimedOut:
      return {0, ErrIOTimeout};
    default:
      return {0, OpError("write tcp", r.sys_errno)};
  }
}

namespace {

// A limit that has passed already: the socket calls try once and report
// kTimedOut instead of waiting.
tcpsocket::Limit noWait() {
  tcpsocket::Limit limit;
  limit.at = base::TimePoint();
  return limit;
}

}  // namespace

// With a limit already past, kTimedOut means there is nothing to read just now, hence
// ErrSocketWouldBlock here where Write reports ErrIOTimeout.
IOResult TCPConn::TryRead(base::MutableByteView buffer) {
  tcpsocket::IoResult r = conn_.Read(buffer, noWait());
  switch (r.status) {
    case tcpsocket::Status::kOk:
      return {int64_t(r.count), {}};
    case tcpsocket::Status::kEndOfInput:
      return {0, ErrEOF};
    case tcpsocket::Status::kClosed:
      return {0, ErrNetClosed};
    case tcpsocket::Status::kTimedOut:
      return {0, ErrSocketWouldBlock};
    default:
      return {0, OpError("read tcp", r.sys_errno)};
  }
}

IOResult TCPConn::TryWrite(base::ByteView data) {
  tcpsocket::IoResult r = conn_.WriteSome(data, noWait());
  switch (r.status) {
    case tcpsocket::Status::kOk:
      return {int64_t(r.count), {}};
    case tcpsocket::Status::kClosed:
      return {0, ErrNetClosed};
    case tcpsocket::Status::kTimedOut:
      return {0, ErrSocketWouldBlock};
    default:
      return {0, OpError("write tcp", r.sys_errno)};
  }
}

// Sends several parts with one system call, in order. The count runs across part borders: with
// parts of 10 and 20 bytes, a count of 15 means the first part and 5 bytes of the second, and the
// caller resumes from there. Zero parts return an empty result without touching the socket.
IOResult TCPConn::TryWriteV(const base::ByteView* parts, size_t count) {
  if (count <= 1) return count == 0 ? IOResult{} : TryWrite(parts[0]);
  // What the socket's own write refuses first.
  if (write_ended_ || conn_.released()) return {0, ErrNetClosed};
  constexpr size_t kMaxParts = 16;
  iovec iov[kMaxParts];
  // Parts past the sixteenth are left for the next call; given 20 parts, the count covers at most
  // the first 16.
  const size_t n = std::min(count, kMaxParts);
  for (size_t i = 0; i < n; ++i) {
    // iovec has no const form, but sendmsg only reads from these buffers.
    iov[i].iov_base = const_cast<uint8_t*>(parts[i].data());
    iov[i].iov_len = parts[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE where SIGPIPE could end the process.
    // MSG_DONTWAIT keeps this one call from blocking whatever mode the descriptor is in.
    const ssize_t sent = ::sendmsg(conn_.fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return {int64_t(sent), {}};
    // EINTR means that no byte was sent, so repeating the same message cannot duplicate data.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, ErrSocketWouldBlock};
    return {0, OpError("write tcp", errno)};
  }
}

std::string TCPConn::LocalAddress() const { return SockaddrText(conn_.LocalName()); }

std::string TCPConn::RemoteAddress() const { return SockaddrText(conn_.PeerName()); }

// ---- TCPListener ----

TCPListener::~TCPListener() { Close().IgnoreError(); }

base::Result<std::unique_ptr<TCPConn>> TCPListener::Accept() {
  int fd = -1;
  tcpsocket::IoResult r = listener_->Accept(&fd);
  // The new TCPConn takes over the descriptor and closes it from here on.
  if (r.status == tcpsocket::Status::kOk) return std::make_unique<TCPConn>(fd);
  if (r.status == tcpsocket::Status::kClosed) return ErrNetClosed;
  return OpError("accept tcp " + Address(), r.sys_errno);
}

void TCPListener::Interrupt() { listener_->Interrupt(); }

base::Error TCPListener::Close() {
  // The destructor comes through here too, so the socket's Close runs a second time when the
  // caller has closed already.
  if (int e = listener_->Close()) return OpError("close tcp", e);
  return base::Error();
}

std::string TCPListener::Address() const { return SockaddrText(listener_->LocalName()); }

// ---- Endpoints ----

base::Result<NumericEndpoint> numericEndpoint(const Descriptor& d) {
  const base::ByteView a(d.Address);
  if (a.size() != 4 && a.size() != 16) return ErrEndpointInvalid;
  if (a.size() == 16) {
    // Finds IPv4-mapped addresses: ten zero bytes, then ff ff, as in ::ffff:127.0.0.1. Refusing
    // them keeps an IPv4 target from being reached under the name "tcp6".
    bool mapped = a[10] == 0xff && a[11] == 0xff;
    for (int i = 0; i < 10 && mapped; ++i) mapped = a[i] == 0;
    if (mapped) return ErrEndpointInvalid;
  }
  NumericEndpoint out;
  // Family and length must agree; family IPv6 with 4 address bytes ends in the error branch.
  if (d.AddressFamily == tcpresource::AddressFamilyIPv4 && a.size() == 4) {
    out.Network = "tcp4";
  } else if (d.AddressFamily == tcpresource::AddressFamilyIPv6 && a.size() == 16) {
    out.Network = "tcp6";
  } else {
    return ErrEndpointInvalid;
  }
  if (d.Port > 65535) return ErrEndpointInvalid;
  out.Address = FormatEndpoint(d);
  return out;
}

// Goes through the text form and back, so the bytes handed to a listener match the endpoint text
// that numericEndpoint gives for a dial.
base::Result<std::pair<TCPAddress, std::string>> tcpAddress(const Descriptor& d) {
  KESTRY_ASSIGN_OR_RETURN(NumericEndpoint ep, numericEndpoint(d));
  auto addr = ParseAddressText(ep.Network, ep.Address);
  if (!addr) return ErrEndpointInvalid;
  return std::make_pair(std::move(*addr), ep.Network);
}

// ---- Dialing ----

base::Result<std::unique_ptr<TCPStream>> platformDial(const base::ContextPtr& ctx,
                                                      const std::string& network,
                                                      const std::string& address) {
  const std::string what = "dial " + network + " " + address;
  auto addr = ParseAddressText(network, address);
  if (!addr) return base::Error::New(what + ": address invalid");
  // The context's error is wrapped as well as quoted, so base::Is still finds ErrCanceled behind
  // the longer text.
  if (ctx->IsDone()) return base::WrapText(what + ": " + ctx->Err().text(), {ctx->Err()});
  sockaddr_storage ss;
  socklen_t len = FillSockaddr(addr->IP, addr->Port, &ss);
  tcpsocket::DialOptions options;
  options.limit = base::Clock::now() + DefaultDialTimeout;
  // The context's deadline can shorten the default limit but not extend it.
  if (auto dl = ctx->Deadline(); dl && *dl < options.limit) options.limit = *dl;
  options.keepalive = dialKeepAlivePeriod;
  tcpsocket::Dialed d = tcpsocket::Connect(*ctx, ss, len, options);
  switch (d.status) {
    case tcpsocket::Status::kOk:
      return std::unique_ptr<TCPStream>(std::make_unique<TCPConn>(d.fd));
    case tcpsocket::Status::kCanceled:
      return base::WrapText(what + ": " + ctx->Err().text(), {ctx->Err()});
    case tcpsocket::Status::kTimedOut:
      return base::WrapText(what + ": i/o timeout", {ErrIOTimeout});
    default:
      return OpError(what + ": " + d.step, d.sys_errno);
  }
}

namespace {

// One connect in progress. The loop's watch and timer own it; the context's
// cancel hook and posted work only reach it while it lives.
struct PendingDial {
  EventLoop* loop = nullptr;
  base::ContextPtr ctx;
  std::string what;
  DialDone done;
  // Owned by this struct until the connect succeeds; -1 means there is nothing to close.
  int fd = -1;
  // For this and the two ids below, 0 means not set.
  uint64_t watch = 0;
  uint64_t timer = 0;
  uint64_t cancel_id = 0;
  bool finished = false;

  ~PendingDial() {
    // Finish clears this id, so it is still set only when a dial is dropped unfinished, as with
    // its loop. `done` is then not called.
    if (cancel_id != 0) ctx->RemoveOnCancel(cancel_id);
    if (fd >= 0) ::close(fd);
  }
  base::Error Canceled() const {
    return base::WrapText(what + ": " + ctx->Err().text(), {ctx->Err()});
  }
  // On the loop thread; the first outcome wins.
  void Finish(base::Result<std::unique_ptr<TCPStream>> result) {
    if (finished) return;
    finished = true;
    // The watch and timer callbacks hold shared pointers to this dial, so both must go for it to
    // be freed. The watch also has to end before `done` gets the connection, whose new owner may
    // watch the same descriptor.
    if (watch != 0) loop->Unwatch(watch);
    if (timer != 0) loop->CancelTimer(timer);
    if (cancel_id != 0) ctx->RemoveOnCancel(cancel_id);
    watch = timer = cancel_id = 0;
    // Moved to a local first, so that what the callback captured is released after the call even
    // if something still holds the dial.
    DialDone d = std::move(done);
    d(std::move(result));
  }
};

// Runs on the loop thread. Each early return goes through Finish, so the caller hears of a bad
// address or a failed socket in the same way as of a refused connect.
void StartDial(const std::shared_ptr<PendingDial>& p, const std::string& network,
               const std::string& address, base::TimePoint limit) {
  auto addr = ParseAddressText(network, address);
  if (!addr) return p->Finish(base::Error::New(p->what + ": address invalid"));
  if (p->ctx->IsDone()) return p->Finish(p->Canceled());
  sockaddr_storage ss;
  const socklen_t len = FillSockaddr(addr->IP, addr->Port, &ss);
  // Non-blocking, so connect returns at once with EINPROGRESS and the loop thread is free for
  // other work.
  p->fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (p->fd < 0) return p->Finish(OpError(p->what + ": socket", errno));
  int one = 1;
  // The two TCP options take seconds, so dialKeepAlivePeriod must be a duration that counts in
  // seconds.
  const int period = int(dialKeepAlivePeriod.count());
  ::setsockopt(p->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(p->fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(p->fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  auto connected = [p] {
    const int fd = p->fd;
    // Cleared before the connection is built, since TCPConn now owns the descriptor and the
    // destructor above must not close it a second time.
    p->fd = -1;
    p->Finish(std::unique_ptr<TCPStream>(std::make_unique<TCPConn>(fd)));
  };
  if (::connect(p->fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return connected();
  if (errno != EINPROGRESS) return p->Finish(OpError(p->what + ": connect", errno));
  // Writable only says that the attempt is over. SO_ERROR tells how: 0 is a connection,
  // ECONNREFUSED becomes "connect: connection refused".
  p->watch = p->loop->Watch(p->fd, EPOLLOUT, [p, connected](uint32_t) {
    int so_error = 0;
    socklen_t sl = sizeof so_error;
    ::getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &so_error, &sl);
    if (so_error != 0) return p->Finish(OpError(p->what + ": connect", so_error));
    connected();
  });
  if (p->watch == 0) return p->Finish(OpError(p->what + ": epoll", errno));
  p->timer = p->loop->After(limit, [p] {
    // This timer has fired, so Finish has nothing left to cancel.
    p->timer = 0;
    // The limit may be the context's own deadline; if the context has ended, its error takes
    // precedence over the plain timeout.
    if (p->ctx->IsDone()) return p->Finish(p->Canceled());
    p->Finish(base::WrapText(p->what + ": i/o timeout", {ErrIOTimeout}));
  });
  // A long-lived context must not keep a finished dial and its descriptor alive, so its hook holds
  // only a weak pointer.
  std::weak_ptr<PendingDial> weak = p;
  EventLoop* loop = p->loop;
  // Runs at once when the context has ended meanwhile; the posted check
  // then sees it.
  p->cancel_id = p->ctx->OnCancel([weak, loop] {
    // Finish belongs on the loop thread, and the hook may run on another. Posting also covers a
    // hook that runs inside OnCancel: a direct Finish would clear cancel_id before the returned id
    // is stored in it.
    loop->Post([weak] {
      if (auto q = weak.lock()) q->Finish(q->Canceled());
    });
  });
}

}  // namespace

void platformDialAsync(EventLoop& loop, const base::ContextPtr& ctx, const std::string& network,
                       const std::string& address, DialDone done) {
  auto p = std::make_shared<PendingDial>();
  p->loop = &loop;
  p->ctx = ctx;
  p->what = "dial " + network + " " + address;
  p->done = std::move(done);
  // Fixed before posting, so time spent waiting in the loop's queue counts against the limit.
  base::TimePoint limit = base::Clock::now() + DefaultDialTimeout;
  if (auto dl = ctx->Deadline(); dl && *dl < limit) limit = *dl;
  loop.Post([p, network, address, limit] { StartDial(p, network, address, limit); });
}

namespace {

// What an exact dial may reach, checked before any connect.
base::Result<NumericEndpoint> exactEndpoint(const base::ContextPtr& ctx, uint32_t feature,
                                            const Descriptor& target, bool have_dial) {
  if (ctx == nullptr || !have_dial) return ErrContextInvalid;
  if (feature != featurecap::TCPConnect && feature != featurecap::SSHForward) {
    return ErrTargetFeatureInvalid;
  }
  // A true result means the target was refused; its detail is replaced by the one shared error.
  if (tcpresource::ValidateForFeature(feature, target)) return ErrTargetInvalid;
  return numericEndpoint(target);
}

}  // namespace

base::Result<std::unique_ptr<TCPStream>> dialExact(const base::ContextPtr& ctx, uint32_t feature,
                                                   const Descriptor& target, const DialFunc& dial) {
  KESTRY_ASSIGN_OR_RETURN(NumericEndpoint ep, exactEndpoint(ctx, feature, target, bool(dial)));
  auto conn = dial(ctx, ep.Network, ep.Address);
  if (!conn.ok()) return conn.error();
  // A dial may report success and still hand over nothing. Refusing that here lets callers use the
  // pointer without a check.
  if (*conn == nullptr) return ErrTCPConnectionInvalid;
  return std::move(*conn);
}

void dialExactAsync(EventLoop& loop, const base::ContextPtr& ctx, uint32_t feature,
                    const Descriptor& target, const AsyncDialFunc& dial, DialDone done) {
  auto ep = exactEndpoint(ctx, feature, target, bool(dial));
  if (!ep.ok()) {
    // Posted so that `done` runs on the loop thread for a refused target too, as it does for a
    // dial.
    loop.Post([done = std::move(done), err = ep.error()] { done(err); });
    return;
  }
  dial(loop, ctx, ep->Network, ep->Address,
       [done = std::move(done)](base::Result<std::unique_ptr<TCPStream>> conn) {
         if (conn.ok() && *conn == nullptr) return done(ErrTCPConnectionInvalid);
         done(std::move(conn));
       });
}

base::Result<std::unique_ptr<TCPConn>> DialExact(const base::ContextPtr& ctx, uint32_t feature,
                                                 const Descriptor& target) {
  if (ctx == nullptr) return ErrContextInvalid;
  KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<TCPStream> conn,
                          dialExact(ctx, feature, target, platformDial));
  auto* tcp = dynamic_cast<TCPConn*>(conn.get());
  if (tcp == nullptr) {
    conn->Close().IgnoreError();
    return ErrTCPConnectionInvalid;
  }
  // Released only after the cast has succeeded, so the object has exactly one owner on both paths.
  conn.release();
  return std::unique_ptr<TCPConn>(tcp);
}

// ---- Listening ----

base::Result<std::unique_ptr<TCPListener>> platformListen(const std::string& network,
                                                          const TCPAddress& address) {
  // Used only to word the error; the socket address is built from `address` itself.
  Descriptor d;
  d.Address = address.IP;
  d.Port = address.Port;
  const std::string what = "listen " + network + " " + FormatEndpoint(d);
  sockaddr_storage ss;
  socklen_t len = FillSockaddr(address.IP, address.Port, &ss);
  tcpsocket::ListenFailure failure;
  auto l = tcpsocket::Listener::Listen(ss, len, &failure);
  if (l == nullptr) return OpError(what + ": " + failure.step, failure.sys_errno);
  return std::make_unique<TCPListener>(std::move(l));
}

base::Result<std::unique_ptr<TCPListener>> listenLoopback(const Descriptor& listener,
                                                          const ListenFunc& listen) {
  if (!listen) return ErrListenerInvalid;
  // Validation under TCPListen holds the loopback rule, and whatever it finds wrong is reported as
  // this one error.
  if (tcpresource::ValidateForFeature(featurecap::TCPListen, listener)) {
    return ErrListenerRequiresLoopback;
  }
  KESTRY_ASSIGN_OR_RETURN(auto addr, tcpAddress(listener));
  // tcpAddress returns the address first and the network second, the reverse of what `listen`
  // takes.
  auto l = listen(addr.second, addr.first);
  if (!l.ok()) return l.error();
  if (*l == nullptr) return ErrListenerInvalid;
  return std::move(*l);
}

base::Result<std::unique_ptr<TCPListener>> ListenLoopback(const Descriptor& listener) {
  return listenLoopback(listener, platformListen);
}

}  // namespace kestry::tunnel
