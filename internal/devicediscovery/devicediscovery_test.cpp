/*
 * Exercises the address rules, the choice of broadcast targets, the responder and the searcher,
 * with the network traffic on 127.0.0.1. Udp plays a hand-driven peer, while Responder runs the
 * real serving loop on another thread and reports once it is bound. Tests with a Responder check
 * ready() before sending, since a failed bind would otherwise show up only as missing replies.
 * Expected silence is checked with short waits, expected traffic with long ones.
 */
#include "internal/devicediscovery/devicediscovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

namespace kestry::devicediscovery {
namespace {

using namespace std::chrono_literals;

// Returns host order, as Target and InterfaceAddress hold it.
uint32_t IP(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// A UDP socket on 127.0.0.1 for the test's side of an exchange.
struct Udp {
  int fd;
  uint16_t port;
  Udp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Udp() { close(fd); }
  void SendTo(uint16_t to_port, const std::string& data) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(to_port);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }
  // The next datagram within `wait`, and its sender's port; empty when none.
  std::string Receive(std::chrono::milliseconds wait, uint16_t* from_port = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
    // Larger than a 49-byte packet, so a reply with extra bytes would show up as longer instead of
    // being cut to the right size.
    char buf[128];
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (from_port) *from_port = ntohs(sa.sin_port);
    return std::string(buf, n > 0 ? n : 0);
  }
};

// Builds a full 49-byte packet: 15 prefix bytes, 32 equal nonce bytes and the port, high byte
// first. A nonzero port makes it look like a reply.
std::string Probe(char nonce_byte, uint16_t port = 0) {
  std::string p(kPrefix);
  p += std::string(kNonceSize, nonce_byte);
  p += static_cast<char>(port >> 8);
  p += static_cast<char>(port & 255);
  return p;
}

// A responder on a free loopback port, run until the fixture ends.
class Responder {
 public:
  explicit Responder(uint16_t control, ServeOptions options = {}) {
    // Borrows a free port number from a temporary socket. It must be closed before serving starts
    // because the responder binds without address reuse; setting fd to -1 keeps the destructor
    // from closing a descriptor that has since been reused.
    Udp probe_port;
    port_ = probe_port.port;
    close(probe_port.fd);
    probe_port.fd = -1;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    result_ = std::async(std::launch::async, [this, control, options] {
      return ServeWithReady(
          ctx_, "127.0.0.1:" + std::to_string(port_), control, [this] { ready_.Set(); }, options);
    });
    // If the bind fails, the event is never set and this wait runs out, leaving ready() false for
    // the test to catch.
    ready_.WaitFor(10s);
  }
  ~Responder() { Stop().IgnoreError(); }
  // get() waits for the serving thread and empties the future, so the destructor's call after an
  // explicit Stop returns success at once. That wait also keeps the members alive while the thread
  // still uses them.
  base::Error Stop() {
    cancel_();
    return result_.valid() ? result_.get() : base::Error();
  }
  uint16_t port() const { return port_; }
  bool ready() const { return ready_.IsSet(); }

 private:
  uint16_t port_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::Event ready_;
  std::future<base::Error> result_;
};

TEST(Discovery, LocalAddresses) {
  struct Case {
    const char* ip;
    bool local;
  };
  const Case cases[] = {
      {"10.1.2.3", true},      {"172.16.0.1", true},   {"172.31.255.1", true},
      {"172.32.0.1", false},   {"192.168.1.20", true}, {"127.0.0.1", true},
      {"169.254.10.20", true}, {"203.0.113.7", false}, {"8.8.8.8", false},
      {"192.169.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(IP(c.ip));
    EXPECT_EQ(local(reinterpret_cast<sockaddr*>(&v4)), c.local);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ("::ffff:" + std::string(c.ip)).c_str(), &mapped.sin6_addr);
    EXPECT_EQ(local(reinterpret_cast<sockaddr*>(&mapped)), c.local);
  }
  // Only IPv4-mapped addresses count, so even IPv6 loopback, link-local and unique local addresses
  // are refused.
  for (const char* v6 : {"::1", "fe80::1", "fd00::1"}) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, v6, &a.sin6_addr);
    EXPECT_FALSE(local(reinterpret_cast<sockaddr*>(&a))) << v6;
  }
}

TEST(Discovery, BroadcastTargets) {
  auto addr = [](const char* ip, int prefix, bool up = true, bool loopback = false) {
    return InterfaceAddress{"if", up, loopback, true, IP(ip), prefix};
  };
  // Nine addresses go in and four come out. The /31, the /32, the public address, the loopback
  // interface and the interface that is down are dropped.
  std::vector<InterfaceAddress> in = {
      addr("192.168.1.5", 24),       addr("10.0.0.5", 8),     addr("10.1.1.1", 31),
      addr("10.1.1.2", 32),          addr("203.0.113.7", 24), addr("127.0.0.1", 8, true, true),
      addr("172.16.4.4", 16, false), addr("169.254.3.3", 16), addr("192.168.1.5", 24),
  };
  std::vector<Target> t = broadcastTargets(in);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].ip, IP("192.168.1.255"));
  EXPECT_EQ(t[1].ip, IP("10.255.255.255"));
  EXPECT_EQ(t[2].ip, IP("169.254.255.255"));
  EXPECT_EQ(t[3].ip, IP("192.168.1.255"));  // duplicates are kept
  for (const Target& x : t) EXPECT_EQ(x.port, Port);
  std::vector<InterfaceAddress> many(40, addr("192.168.7.1", 24));
  EXPECT_EQ(broadcastTargets(many).size(), maxResults);
}

TEST(Discovery, BindTextsRefusedBeforeAnySocket) {
  for (const char* bind : {"0.0.0.0:0", "[::]:39177", "224.0.0.1:39177", "239.1.1.1:5", "nonsense",
                           "1.2.3.4", "1.2.3.4:70000", "1.2.3.4:x"}) {
    bool ready = false;
    base::Error err = ServeWithReady(base::Background(), bind, 39178, [&] { ready = true; });
    EXPECT_TRUE(err.SameAs(ErrAddressInvalid)) << bind << " " << err.text();
    EXPECT_FALSE(ready);
  }
  // The bind text is valid here, so the zero control port alone causes the refusal.
  EXPECT_TRUE(
      ServeWithReady(base::Background(), "127.0.0.1:39177", 0, nullptr).SameAs(ErrAddressInvalid));
}

TEST(Discovery, AnswersOnlyWellFormedProbes) {
  Responder r(4242);
  ASSERT_TRUE(r.ready());
  Udp me;
  // One byte short, then one byte too long on the next line; either fails the exact size test.
  me.SendTo(r.port(), Probe('a').substr(0, 48));
  me.SendTo(r.port(), Probe('b') + "x");
  me.SendTo(r.port(), Probe('c', 39178));  // a reply is never answered
  // The replacement is also 15 characters long, so the size stays 49 and only the prefix is wrong.
  me.SendTo(r.port(), "other-prefix-v1" + Probe('d').substr(15));
  me.SendTo(r.port(), Probe('e'));
  // Datagrams are handled in order: the first reply answers the last probe.
  std::string reply = me.Receive(10s);
  // The reply is the probe itself with the port filled in. The four refused packets before it
  // would have emptied the burst of 4 had they used up tokens.
  std::string expected = Probe('e', 4242);
  EXPECT_EQ(reply, expected);
  EXPECT_TRUE(r.Stop().ok());
}

TEST(Discovery, SecondResponderOnThePortFails) {
  Responder r(1);
  ASSERT_TRUE(r.ready());
  base::Error err =
      ServeWithReady(base::Background(), "127.0.0.1:" + std::to_string(r.port()), 1, nullptr);
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.SameAs(ErrAddressInvalid));
}

TEST(Discovery, BurstGetsFourReplies) {
  // With a clock that stands still the bucket gains no tokens, so only the initial burst can be
  // answered.
  const base::TimePoint frozen = base::Clock::now();
  ServeOptions options;
  options.now = [frozen] { return frozen; };
  Responder r(7, options);
  ASSERT_TRUE(r.ready());
  Udp me;
  for (int i = 0; i < 10; ++i) me.SendTo(r.port(), Probe(static_cast<char>('a' + i)));
  // The first four replies get up to 10 seconds each; after that, 300 ms of silence ends the
  // count.
  int replies = 0;
  while (!me.Receive(replies < 4 ? 10000ms : 300ms).empty()) ++replies;
  EXPECT_EQ(replies, 4);
}

TEST(Discovery, FindCollectsDistinctAnswersForItsNonce) {
  Udp fake;  // answers by hand
  std::thread peer([&] {
    uint16_t from = 0;
    std::string probe = fake.Receive(10s, &from);
    ASSERT_EQ(probe.size(), packetSize);
    EXPECT_EQ(probe.substr(0, kPrefix.size()), kPrefix);
    EXPECT_EQ(probe.substr(47), std::string(2, '\0'));
    std::string other = probe;
    // Byte 20 lies in the nonce, which spans bytes 15 to 46. The port becomes 256, so the wrong
    // nonce is the only reason to refuse this packet.
    other[20] ^= 1;
    other[47] = 1;
    fake.SendTo(from, other);  // another nonce
    fake.SendTo(from, probe);  // port 0
    std::string good = probe;
    good[47] = static_cast<char>(39178 >> 8);
    good[48] = static_cast<char>(39178 & 255);
    // Sent twice to check that repeats merge; the third copy has 50 bytes and must be ignored.
    fake.SendTo(from, good);
    fake.SendTo(from, good);
    fake.SendTo(from, good + "x");
  });
  FindOptions o;
  o.wait = 300ms;
  auto answers = find(base::Background(), {{IP("127.0.0.1"), fake.port}}, o);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the program.
  peer.join();
  ASSERT_TRUE(answers.ok()) << answers.error().text();
  EXPECT_EQ(*answers, std::vector<std::string>{"127.0.0.1:39178"});

  auto none = find(base::Background(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stopper([cancel = cancel] { cancel(); });
  // Far longer than the cancel needs, so the error comes from the context and not from the
  // deadline.
  o.wait = 10s;
  auto stopped = find(ctx, {{IP("127.0.0.1"), fake.port}}, o);
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled));
}

TEST(Discovery, FindAgainstTheResponder) {
  Responder r(39999);
  ASSERT_TRUE(r.ready());
  FindOptions o;
  o.wait = 300ms;
  // The same target twice brings two replies with the same nonce and address, which must merge
  // into one answer.
  auto answers =
      find(base::Background(), {{IP("127.0.0.1"), r.port()}, {IP("127.0.0.1"), r.port()}}, o);
  ASSERT_TRUE(answers.ok());
  EXPECT_EQ(*answers, std::vector<std::string>{"127.0.0.1:39999"});
}

}  // namespace
}  // namespace kestry::devicediscovery
