// The stack's retransmission rules, as kestry configures it: two real
// associations in this process over an in-memory wire that delays every
// packet (and drops chosen ones), on a clock of our own. The stack's timers
// run on that clock (usrsctp_handle_timers), and so does the time of day it
// reads for its RTT samples and the path model's rounds: this binary's
// gettimeofday() is that clock, so the runs are exact. This is a binary of
// its own: it runs usrsctp on its own clock, which the loop of any
// connection a test opens would drive too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/time.h>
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
// The test's clock, in microseconds; it moves only when the test advances
// the stack's timers.
uint64_t clock_us = uint64_t(1'700'000'000) * 1'000'000;

void HandleTimers(uint32_t ms) {
  clock_us += uint64_t(ms) * 1000;
  usrsctp_handle_timers(ms);
}
}  // namespace
}  // namespace kestry::rtc::sctp

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  tv->tv_sec = time_t(kestry::rtc::sctp::clock_us / 1'000'000);
  tv->tv_usec = suseconds_t(kestry::rtc::sctp::clock_us % 1'000'000);
  return 0;
}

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
// packet the sender's port sends and says whether the link loses it;
// `drop_returning` does the same for those sent to it.
struct Wire {
  struct Packet {
    uint64_t due_ms;
    std::vector<uint8_t> bytes;
  };
  uint64_t now_ms = 0;
  uint32_t delay_ms = 50;
  uint16_t sender_port = 0;
  bool cut = false;  // loses everything, both ways
  std::function<bool(const std::vector<uint8_t>&)> drop, drop_returning;
  std::deque<Packet> queue[2];    // [0]: from the sender, [1]: to it
  uint8_t tag_to_sender[4] = {};  // the verification tag the sender expects
};
Wire* wire = nullptr;

int Output(void*, void* buffer, size_t length, uint8_t, uint8_t) {
  if (wire == nullptr || length < 12 || wire->cut) return 0;
  auto* p = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> packet(p, p + length);
  bool from_sender = Get16(p) == wire->sender_port;
  if (from_sender && wire->drop && wire->drop(packet)) return 0;
  if (!from_sender) {
    static const uint8_t kNoTag[4] = {};
    if (std::memcmp(p + 4, kNoTag, 4) != 0)
      std::memcpy(wire->tag_to_sender, p + 4, 4);  // not an INIT
    if (wire->drop_returning && wire->drop_returning(packet)) return 0;
  }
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
    if (packet[pos] == kChunkData && pos + 8 <= packet.size())
      tsns.push_back(Get32(&packet[pos + 4]));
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
    for (int i = 0; i < 1000 && usrsctp_finish() != 0; ++i) HandleTimers(10);
  }

  void SetUp() override {
    static uint16_t next_port = 6000;
    port_a_ = next_port++;
    port_b_ = next_port++;
    wire_.sender_port = port_a_;
    wire = &wire_;
    a_ = Open(port_a_, port_b_, 0, model_);
    // A small receive window bounds what is in flight to about 50 packets,
    // so the flow is steady and the run cheap.
    b_ = Open(port_b_, port_a_, 64 << 10);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    for (int i = 0; i < 2000 && !(Established(a_) && Established(b_)); ++i) Step();
    ASSERT_TRUE(Established(a_) && Established(b_));
  }

  void TearDown() override {
    // Cut first: what the closes send would reach the test's `drop`
    // functions, whose captures are gone.
    wire_.cut = true;
    if (a_) usrsctp_close(a_);
    if (b_) usrsctp_close(b_);
    for (int i = 0; i < 100; ++i) HandleTimers(10);
    wire = nullptr;
  }

  static struct socket* Open(uint16_t port, uint16_t peer, int rcvbuf, bool model = false) {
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
    if (model) {
      struct sctp_assoc_value cc {};
      cc.assoc_id = SCTP_FUTURE_ASSOC;
      cc.assoc_value = SCTP_CC_MODEL;
      usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PLUGGABLE_CC, &cc, sizeof cc);
    }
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
  // The path model's rate to pace at, bytes a second.
  static uint64_t PacingRate(struct socket* s) {
    struct sctp_cc_option opt {};
    opt.option = SCTP_CC_OPT_PACING_RATE;
    opt.aid_value.assoc_id = SCTP_FUTURE_ASSOC;
    socklen_t len = sizeof opt;
    if (usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_CC_OPTION, &opt, &len) != 0) return 0;
    return opt.aid_value.assoc_value;
  }

  // A SACK from the receiver's port to the sender: `cum_tsn` and nothing
  // missing, a window of 64 KiB. Given straight to the sender's stack.
  void InjectSack(uint32_t cum_tsn) {
    uint8_t p[28] = {};
    p[0] = uint8_t(port_b_ >> 8);
    p[1] = uint8_t(port_b_);
    p[2] = uint8_t(port_a_ >> 8);
    p[3] = uint8_t(port_a_);
    std::memcpy(p + 4, wire_.tag_to_sender, 4);
    p[12] = 3;  // SACK
    p[15] = 16;
    const uint32_t fields[] = {htonl(cum_tsn), htonl(64 << 10)};
    std::memcpy(p + 16, fields, sizeof fields);
    usrsctp_conninput(kAddr, p, sizeof p, 0);
  }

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
      for (int n = 0; (per_ms_ == 0 || n < per_ms_) &&
                      usrsctp_sendv(a_, message.data(), message.size(), nullptr, 0, &snd,
                                    sizeof snd, SCTP_SENDV_SNDINFO, 0) > 0;
           ++n) {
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
    HandleTimers(1);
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
  int per_ms_ = 0;      // messages the sender writes a millisecond; 0: all it can
  bool model_ = false;  // the sender runs the path model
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

class SctpForgedAckTest : public SctpRetransmissionTest {
 protected:
  SctpForgedAckTest() {
    model_ = true;
    // A round trip whose window the receiver's 64 KiB holds at the
    // sending rate: nothing waits to be sent when the forging begins.
    wire_.delay_ms = 20;
  }
};

// A receiver that acknowledges data before it can have arrived (the wire
// takes 50 ms): its acknowledgements fall behind what is sent at half the
// sending rate, then it acknowledges everything sent so far at once, every
// 60 ms. Each jump acknowledges 30 ms of sending in a round of a millisecond
// or two (the RTT the jumps themselves show). The sender writes 1000 bytes
// a millisecond; the path model's rate and window stay near that. Before,
// each jump was taken for a path 15 to 30 times as fast.
TEST_F(SctpForgedAckTest, AcknowledgementsAheadOfReceiptLeaveTheModelAtTheSendingRate) {
  struct Sent {
    uint32_t tsn;
    uint64_t ms;
  };
  std::vector<Sent> sent;  // each TSN's first sending, in order
  std::set<uint32_t> seen;
  wire_.drop = [&](const std::vector<uint8_t>& packet) {
    for (uint32_t tsn : DataTsns(packet)) {
      if (seen.insert(tsn).second) sent.push_back({tsn, wire_.now_ms});
    }
    return false;
  };
  bool forging = false;
  wire_.drop_returning = [&](const std::vector<uint8_t>&) { return forging; };
  per_ms_ = 1;
  sending_ = true;
  Run(1000);  // acknowledged by the receiver itself
  ASSERT_FALSE(sent.empty());
  const uint32_t cwnd_before = Status(a_).sstat_primary.spinfo_cwnd;
  forging = true;
  constexpr uint64_t kCycleMs = 60;
  const uint64_t start = wire_.now_ms;
  size_t acked = 0;  // how many of `sent` are acknowledged
  uint64_t max_rate = 0;
  uint32_t max_cwnd = 0;
  for (int ms = 0; ms < 3000; ++ms) {
    const uint64_t phase = (wire_.now_ms - start) % kCycleMs;
    const uint64_t upto = wire_.now_ms - phase + phase / 2;
    size_t n = acked;
    while (n < sent.size() && sent[n].ms <= upto) ++n;
    if (n > acked) {
      acked = n;
      InjectSack(sent[n - 1].tsn);
    }
    Step();
    ASSERT_TRUE(Established(a_));
    max_rate = std::max(max_rate, PacingRate(a_));
    max_cwnd = std::max(max_cwnd, Status(a_).sstat_primary.spinfo_cwnd);
  }
  EXPECT_GT(sent.size(), 3900u);                      // the sender kept its rate throughout
  constexpr double kSendingRate = kMessage * 1000.0;  // bytes a second
  // At most the startup gain (2.89; the sender, held back by its own rate,
  // never leaves startup) over a rate within half again of the real one.
  // Before: 44 MB/s.
  EXPECT_GT(max_rate, 0u);
  EXPECT_LE(double(max_rate), 2.89 * 1.5 * kSendingRate);
  // Nor does the window grow on what was acknowledged ahead (before: from
  // 189 KB to 230 KB).
  EXPECT_LE(max_cwnd, cwnd_before + 2 * kMtu);
}

}  // namespace
}  // namespace kestry::rtc::sctp
