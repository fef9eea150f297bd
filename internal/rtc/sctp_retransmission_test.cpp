// The stack's retransmission rules, as kestry configures it: two real
// associations in this process over an in-memory wire that delays every
// packet (and drops chosen ones), on a clock of our own. The stack's timers
// run on that clock (usrsctp_handle_timers); its RTT samples read the real
// one, so they come out near zero and every RTO sits at its floor, which
// makes the runs exact. This is a binary of its own: it runs usrsctp on its
// own clock, which the runtime's timer thread (any test that opens a
// connection) would drive too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "internal/rtc/sctp_runtime.h"

namespace kestry::rtc::sctp {
namespace {

void* const kAddr = reinterpret_cast<void*>(uintptr_t(0x5c7));
constexpr uint32_t kMtu = 1200;
constexpr size_t kMessage = 1000;  // one DATA chunk, one packet
constexpr uint8_t kChunkData = 0;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Both directions of one link, each a fixed delay, FIFO. `drop` sees every
// packet the sender's port sends and says whether the link loses it.
struct Wire {
  struct Packet {
    uint64_t due_ms;
    std::vector<uint8_t> bytes;
  };
  uint64_t now_ms = 0;
  uint32_t delay_ms = 50;
  uint16_t sender_port = 0;
  bool cut = false;  // loses everything, both ways
  std::function<bool(const std::vector<uint8_t>&)> drop;
  std::deque<Packet> queue[2];  // [0]: from the sender, [1]: to it
};
Wire* wire = nullptr;

int Output(void*, void* buffer, size_t length, uint8_t, uint8_t) {
  if (wire == nullptr || length < 12 || wire->cut) return 0;
  auto* p = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> packet(p, p + length);
  bool from_sender = Get16(p) == wire->sender_port;
  if (from_sender && wire->drop && wire->drop(packet)) return 0;
  wire->queue[from_sender ? 0 : 1].push_back({wire->now_ms + wire->delay_ms, std::move(packet)});
  return 0;
}

// The TSNs of the DATA chunks in a packet.
std::vector<uint32_t> DataTsns(const std::vector<uint8_t>& packet) {
  std::vector<uint32_t> tsns;
  size_t pos = 12;
  while (pos + 4 <= packet.size()) {
    uint16_t len = Get16(&packet[pos + 2]);
    if (len < 4) break;
    if (packet[pos] == kChunkData && pos + 8 <= packet.size()) tsns.push_back(Get32(&packet[pos + 4]));
    pos += (len + 3u) & ~3u;
  }
  return tsns;
}

struct Stats {
  uint32_t t3_expiries = 0;    // T3-rtx expiries with data outstanding
  uint32_t retransmitted = 0;  // DATA chunks sent again (any cause)
  uint32_t fast_retransmitted = 0;
  uint32_t duplicates = 0;  // DATA chunks the receiver already had
};

Stats ReadStats() {
  struct sctpstat s {};
  usrsctp_get_stat(&s);
  return Stats{s.sctps_timodata, s.sctps_sendretransdata, s.sctps_sendfastretrans,
               s.sctps_recvdupdata};
}

Stats operator-(const Stats& a, const Stats& b) {
  return Stats{a.t3_expiries - b.t3_expiries, a.retransmitted - b.retransmitted,
               a.fast_retransmitted - b.fast_retransmitted, a.duplicates - b.duplicates};
}

class SctpRetransmissionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    usrsctp_init_nothreads(0, Output, nullptr);
    SetStackDefaults();
    usrsctp_register_address(kAddr);
  }
  static void TearDownTestSuite() {
    usrsctp_deregister_address(kAddr);
    for (int i = 0; i < 1000 && usrsctp_finish() != 0; ++i) usrsctp_handle_timers(10);
  }

  void SetUp() override {
    static uint16_t next_port = 6000;
    port_a_ = next_port++;
    port_b_ = next_port++;
    wire_.sender_port = port_a_;
    wire = &wire_;
    a_ = Open(port_a_, port_b_, 0);
    // A small receive window bounds what is in flight to about 50 packets,
    // so the flow is steady and the run cheap.
    b_ = Open(port_b_, port_a_, 64 << 10);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    for (int i = 0; i < 2000 && !(Established(a_) && Established(b_)); ++i) Step();
    ASSERT_TRUE(Established(a_) && Established(b_));
  }

  void TearDown() override {
    if (a_) usrsctp_close(a_);
    if (b_) usrsctp_close(b_);
    wire_.cut = true;
    for (int i = 0; i < 100; ++i) usrsctp_handle_timers(10);
    wire = nullptr;
  }

  static struct socket* Open(uint16_t port, uint16_t peer, int rcvbuf) {
    struct socket* s =
        usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (s == nullptr) return nullptr;
    usrsctp_set_non_blocking(s, 1);
    struct linger lg {
      1, 0
    };
    usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (rcvbuf > 0) usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const int on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    struct sctp_paddrparams pp {};
    pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
    pp.spp_flags = SPP_PMTUD_DISABLE;
    pp.spp_pathmtu = kMtu;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
    struct sockaddr_conn local {};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(port);
    local.sconn_addr = kAddr;
    struct sockaddr_conn remote = local;
    remote.sconn_port = htons(peer);
    if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
         errno != EINPROGRESS)) {
      usrsctp_close(s);
      return nullptr;
    }
    return s;
  }

  static struct sctp_status Status(struct socket* s) {
    struct sctp_status st {};
    socklen_t len = sizeof st;
    usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_STATUS, &st, &len);
    return st;
  }
  static bool Established(struct socket* s) { return Status(s).sstat_state == SCTP_ESTABLISHED; }

  // One millisecond: what is due arrives, the sender fills its buffer, the
  // receiver reads everything, the stack's clock moves on.
  void Step() {
    for (int dir = 0; dir < 2; ++dir) {
      auto& q = wire_.queue[dir];
      while (!q.empty() && q.front().due_ms <= wire_.now_ms) {
        std::vector<uint8_t> p = std::move(q.front().bytes);
        q.pop_front();
        usrsctp_conninput(kAddr, p.data(), p.size(), 0);
      }
    }
    if (sending_) {
      static const std::vector<uint8_t> message(kMessage, 0x6b);
      struct sctp_sndinfo snd {};
      snd.snd_sid = 1;
      snd.snd_flags = SCTP_EOR;
      while (usrsctp_sendv(a_, message.data(), message.size(), nullptr, 0, &snd, sizeof snd,
                           SCTP_SENDV_SNDINFO, 0) > 0) {
      }
    }
    uint8_t buf[1 << 14];
    for (;;) {
      struct sockaddr_conn from {};
      socklen_t fromlen = sizeof from;
      struct sctp_rcvinfo info {};
      socklen_t infolen = sizeof info;
      unsigned int infotype = 0;
      int flags = 0;
      ssize_t n = usrsctp_recvv(b_, buf, sizeof buf, reinterpret_cast<sockaddr*>(&from), &fromlen,
                                &info, &infolen, &infotype, &flags);
      if (n <= 0) break;
      if (!(flags & MSG_NOTIFICATION)) received_ += size_t(n);
    }
    usrsctp_handle_timers(1);
    ++wire_.now_ms;
  }

  void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) Step();
  }

  Wire wire_;
  uint16_t port_a_ = 0, port_b_ = 0;
  struct socket* a_ = nullptr;
  struct socket* b_ = nullptr;
  bool sending_ = false;
  size_t received_ = 0;
};

// A steady flow over 50 ms each way, every SACK moving the cum-ack: the
// retransmission timer is restarted by each of them and never expires,
// nothing is sent twice, and the flow is window-limited (the 64 KiB buffer
// advertises about 47 KB) the whole time.
TEST_F(SctpRetransmissionTest, SteadyFlowNeverExpiresTheRetransmissionTimer) {
  sending_ = true;
  Run(500);  // past slow start
  Stats before = ReadStats();
  size_t received_before = received_;
  Run(3000);
  Stats d = ReadStats() - before;
  EXPECT_EQ(d.t3_expiries, 0u);
  EXPECT_EQ(d.retransmitted, 0u);
  EXPECT_EQ(d.duplicates, 0u);
  // 30 round trips of a 64 KiB window.
  EXPECT_GT(received_ - received_before, size_t(30) * 40000);
}

// The retransmission time-out kestry runs with: its bounds read back from an
// association, the floor while round trips are short, and the ceiling through
// an outage, the time-out doubling on each expiry from the floor up to it.
TEST_F(SctpRetransmissionTest, RetransmissionTimeOutStaysWithinItsBounds) {
  struct sctp_rtoinfo info {};
  socklen_t len = sizeof info;
  ASSERT_EQ(usrsctp_getsockopt(a_, IPPROTO_SCTP, SCTP_RTOINFO, &info, &len), 0);
  EXPECT_EQ(info.srto_min, kRtoMinMs);
  EXPECT_EQ(info.srto_initial, kRtoInitialMs);
  EXPECT_EQ(info.srto_max, kRtoMaxMs);
  sending_ = true;
  Run(500);
  EXPECT_EQ(Status(a_).sstat_primary.spinfo_rto, kRtoMinMs);
  wire_.cut = true;
  std::vector<uint32_t> rtos{Status(a_).sstat_primary.spinfo_rto};
  for (int ms = 0; ms < 30000 && Established(a_); ++ms) {
    Step();
    uint32_t rto = Status(a_).sstat_primary.spinfo_rto;
    if (rto != rtos.back()) rtos.push_back(rto);
  }
  EXPECT_EQ(rtos, (std::vector<uint32_t>{300, 600, 1200, 2400, 4800, 9600, 10000}));
}

// Every other chunk of a stretch of one window lost, each once: each is sent
// again once, by fast retransmit. The cum-ack moves with each of those
// retransmissions in the fast recovery that follows, and that alone is no
// sign that a later one was lost too (before patch 0004: 15 retransmissions
// of the 8 chunks, 7 of them duplicates).
TEST_F(SctpRetransmissionTest, FastRecoveryRetransmitsEachLostChunkOnce) {
  std::optional<uint32_t> first_tsn;
  std::set<uint32_t> seen;
  const std::set<uint32_t> lose = {100, 102, 104, 106, 108, 110, 112, 114};
  uint32_t dropped = 0;
  wire_.drop = [&](const std::vector<uint8_t>& packet) {
    std::vector<uint32_t> tsns = DataTsns(packet);
    if (tsns.empty()) return false;
    if (!first_tsn) first_tsn = tsns.front();
    bool first = seen.insert(tsns.front()).second;
    if (first && lose.count(tsns.front() - *first_tsn)) {
      ++dropped;
      return true;
    }
    return false;
  };
  Stats before = ReadStats();
  sending_ = true;
  Run(3000);
  Stats d = ReadStats() - before;
  EXPECT_EQ(dropped, lose.size());
  EXPECT_EQ(d.retransmitted, lose.size());
  EXPECT_EQ(d.duplicates, 0u);
  EXPECT_EQ(d.t3_expiries, 0u);
  EXPECT_GT(seen.size(), 1000u);
}

}  // namespace
}  // namespace kestry::rtc::sctp
