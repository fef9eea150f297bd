// Feeds packets from the input into an established SCTP association, as its
// peer (or anyone able to inject packets under DTLS) would. Two sockets in
// this process, configured as kestry configures its own (the path-model
// congestion control included), complete a real handshake over an in-memory
// wire; the association is kept from one input to the next, so that the
// state earlier inputs left (data outstanding, a window, the model's
// estimates, streams being reset) is what later ones meet, and is made again
// whenever it has died.
//
// An input is a header of two bytes and a sequence of packets:
//   byte 0: bits 0-6, how far the clock moves after the packets, in units of
//           32 ms (running the stack's timers: retransmission, SACK delay,
//           heartbeats); bit 7, B asks to reset its outgoing streams first.
//   byte 1: bits 0-2, how many messages B sends first (their first
//           transmission is lost, so they stay outstanding); bits 3-7, the
//           stream they go on.
//   then each packet: a 2-byte big-endian length and that many bytes of
//           chunks, given a common header with the association's ports and
//           the verification tag B expects, and delivered to B as if from A.
// TSN fields in the chunks are offsets (two's complement) from what the
// association holds now, as seen on the wire, so that an input names the
// same TSNs whatever came before it: a SACK's cumulative TSN (and its
// duplicate TSNs, SHUTDOWN's and ECNE's) from the last TSN B has sent; a
// DATA chunk's TSN from the next one B expects from A, a FORWARD-TSN's from
// the last one B has taken; a RE-CONFIG request's sequence number from the
// next B expects, a response's from B's last request, and the TSNs in them
// likewise. Between packets the clock moves 1 ms. Whatever either side
// answers is carried across, and what arrives on the sockets is read out.
#include <arpa/inet.h>
#include <sys/time.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "internal/rtc/sctp_runtime.h"

namespace {

// The stack's time of day (RTT samples, the model's rounds) is the run's
// own clock, moved with its timers: a run is the same each time.
uint64_t clock_us = uint64_t(1'700'000'000) * 1'000'000;

void AdvanceClock(uint32_t ms) {
  clock_us += uint64_t(ms) * 1000;
  usrsctp_handle_timers(ms);
}

}  // namespace

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  tv->tv_sec = time_t(clock_us / 1'000'000);
  tv->tv_usec = suseconds_t(clock_us % 1'000'000);
  return 0;
}

namespace {

constexpr uint16_t kPortA = 5000;
constexpr uint16_t kPortB = 5001;
void* const kAddr = reinterpret_cast<void*>(uintptr_t(1));
// The initial TSNs (and everything else the stack draws from the same
// source on each endpoint: verification tags, heartbeat nonces) count up
// from these, through the stack's debugging option, so they are fixed.
constexpr uint32_t kInitialSeqA = 0x10000000;
constexpr uint32_t kInitialSeqB = 0xfffff000;  // B's TSNs wrap around zero soon
// The option's number, from the stack's netinet/sctp.h (usrsctp.h leaves
// its debugging options out); the stack is built with SCTP_DEBUG, which
// keeps it.
constexpr int kSetInitialDebugSeq = 0x00009f00;

constexpr uint8_t kData = 0, kInit = 1, kInitAck = 2, kSack = 3, kShutdown = 7, kEcne = 12,
                  kCwr = 13, kNrSack = 16, kIData = 64, kReconfig = 130, kForwardTsn = 192,
                  kIForwardTsn = 194;
constexpr uint16_t kOutgoingReset = 13, kIncomingReset = 14, kTsnReset = 15, kReconfigResponse = 16,
                   kAddOutgoing = 17, kAddIncoming = 18;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
bool After(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

// What the wire shows of the association's sequence numbers.
struct Seen {
  uint32_t b_last_tsn = 0;  // the last TSN B has sent
  uint32_t a_cum_tsn = 0;   // the last of A's TSNs B has acknowledged
  uint32_t b_last_req = 0;  // B's last stream reconfiguration request
  uint32_t a_next_req = 0;  // the next request B expects from its peer
};

struct Wire {
  std::deque<std::vector<uint8_t>> to_a, to_b;
  uint32_t tag_to_b = 0;  // verification tag B's association expects
  Seen seen;
} wire;

// Walks the chunks of a packet (after its common header): `f(type, chunk,
// length)` with the chunk's declared length, within the packet.
template <typename F>
void ForEachChunk(uint8_t* p, size_t size, F f) {
  size_t pos = 12;
  while (pos + 4 <= size) {
    size_t len = Get16(p + pos + 2);
    if (len < 4 || len > size - pos) return;
    f(p[pos], p + pos, len);
    pos += (len + 3) & ~size_t(3);
  }
}

// Walks the parameters of a RE-CONFIG chunk the same way.
template <typename F>
void ForEachParam(uint8_t* chunk, size_t len, F f) {
  size_t pos = 4;
  while (pos + 8 <= len) {
    size_t plen = Get16(chunk + pos + 2);
    if (plen < 4 || plen > len - pos) return;
    f(Get16(chunk + pos), chunk + pos, plen);
    pos += (plen + 3) & ~size_t(3);
  }
}

void Observe(const uint8_t* packet, size_t size) {
  // Only read; the walk takes a mutable pointer for the input's rewriting.
  auto* p = const_cast<uint8_t*>(packet);
  const bool from_b = Get16(p) == kPortB;
  Seen& s = wire.seen;
  ForEachChunk(p, size, [&](uint8_t type, uint8_t* c, size_t len) {
    if (from_b && (type == kData || type == kIData) && len >= 8) {
      if (After(Get32(c + 4), s.b_last_tsn)) s.b_last_tsn = Get32(c + 4);
    } else if (from_b && (type == kSack || type == kNrSack) && len >= 8) {
      s.a_cum_tsn = Get32(c + 4);
    } else if ((type == kInit || type == kInitAck) && len >= 20) {
      uint32_t initial = Get32(c + 16);
      if (from_b) {
        s.b_last_tsn = initial - 1;
        s.b_last_req = initial - 1;
      } else {
        s.a_cum_tsn = initial - 1;
        s.a_next_req = initial;
      }
    } else if (type == kReconfig) {
      ForEachParam(c, len, [&](uint16_t ptype, uint8_t* param, size_t plen) {
        if (plen < 8) return;
        uint32_t seq = Get32(param + 4);
        bool request = ptype == kOutgoingReset || ptype == kIncomingReset || ptype == kTsnReset ||
                       ptype == kAddOutgoing || ptype == kAddIncoming;
        if (from_b && request) s.b_last_req = seq;
        if (!from_b && request) s.a_next_req = seq + 1;
        if (from_b && ptype == kReconfigResponse) s.a_next_req = seq + 1;
      });
    }
  });
}

// Turns the input's offsets into the association's sequence numbers.
void Rewrite(uint8_t* p, size_t size) {
  const Seen& s = wire.seen;
  auto add = [](uint8_t* at, uint32_t base) { Put32(at, Get32(at) + base); };
  ForEachChunk(p, size, [&](uint8_t type, uint8_t* c, size_t len) {
    switch (type) {
      case kData:
      case kIData:
        if (len >= 8) add(c + 4, s.a_cum_tsn + 1);
        break;
      case kSack:
      case kNrSack:
        if (len >= (type == kNrSack ? 20u : 16u)) {
          add(c + 4, s.b_last_tsn);
          // Gap blocks are offsets already; then the duplicate TSNs.
          size_t gaps = Get16(c + 12) + (type == kNrSack ? Get16(c + 14) : 0);
          size_t dups = Get16(c + (type == kNrSack ? 16 : 14));
          size_t at = (type == kNrSack ? 20 : 16) + 4 * gaps;
          for (size_t i = 0; i < dups && at + 4 <= len; ++i, at += 4) add(c + at, s.b_last_tsn);
        }
        break;
      case kShutdown:
      case kEcne:
        if (len >= 8) add(c + 4, s.b_last_tsn);
        break;
      case kCwr:
      case kForwardTsn:
      case kIForwardTsn:
        if (len >= 8) add(c + 4, s.a_cum_tsn);
        break;
      case kReconfig:
        ForEachParam(c, len, [&](uint16_t ptype, uint8_t* param, size_t plen) {
          if (ptype == kReconfigResponse) {
            if (plen >= 8) add(param + 4, s.b_last_req);
            if (plen >= 16) add(param + 12, s.a_cum_tsn + 1);   // sender's next TSN
            if (plen >= 20) add(param + 16, s.b_last_tsn + 1);  // receiver's next TSN
            return;
          }
          if (plen >= 8) add(param + 4, s.a_next_req);
          if (ptype == kOutgoingReset) {
            if (plen >= 12) add(param + 8, s.b_last_req);
            if (plen >= 16) add(param + 12, s.a_cum_tsn);  // sender's last TSN
          }
        });
        break;
      default:
        break;
    }
  });
}

int Output(void*, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* p = static_cast<const uint8_t*>(buffer);
  if (length < 12) return 0;
  std::vector<uint8_t> packet(p, p + length);
  Observe(packet.data(), packet.size());
  if (Get16(p) == kPortA) {
    uint32_t tag;
    std::memcpy(&tag, p + 4, 4);
    if (tag != 0) wire.tag_to_b = tag;
    wire.to_b.push_back(std::move(packet));
  } else {
    wire.to_a.push_back(std::move(packet));
  }
  return 0;
}

// Delivers what is queued, both ways, for a bounded number of packets so two
// sides answering each other forever cannot stall the run.
void Carry() {
  for (int i = 0; i < 256 && (!wire.to_a.empty() || !wire.to_b.empty()); ++i) {
    auto& q = wire.to_a.empty() ? wire.to_b : wire.to_a;
    std::vector<uint8_t> p = std::move(q.front());
    q.pop_front();
    usrsctp_conninput(kAddr, p.data(), p.size(), 0);
  }
  wire.to_a.clear();
  wire.to_b.clear();
}

void Drain(struct socket* s) {
  uint8_t buf[4096];
  for (int i = 0; i < 64; ++i) {
    sctp_rcvinfo info;
    socklen_t info_len = sizeof info;
    socklen_t from_len = 0;
    unsigned int info_type = 0;
    int flags = 0;
    ssize_t n =
        usrsctp_recvv(s, buf, sizeof buf, nullptr, &from_len, &info, &info_len, &info_type, &flags);
    if (n <= 0) return;
  }
}

struct socket* Open(uint16_t port, uint16_t peer, uint32_t initial_seq) {
  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) return nullptr;
  usrsctp_set_non_blocking(s, 1);
  linger lg{1, 0};  // close aborts: nothing lingers past the association
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  usrsctp_setsockopt(s, IPPROTO_SCTP, kSetInitialDebugSeq, &initial_seq, sizeof initial_seq);
  sctp_assoc_value av{};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
  sctp_assoc_value cc{};
  cc.assoc_id = SCTP_FUTURE_ASSOC;
  cc.assoc_value = SCTP_CC_MODEL;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PLUGGABLE_CC, &cc, sizeof cc);
  const int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  sctp_initmsg im{};
  im.sinit_num_ostreams = 1024;
  im.sinit_max_instreams = 1024;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &im, sizeof im);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(port);
  local.sconn_addr = kAddr;
  sockaddr_conn remote = local;
  remote.sconn_port = htons(peer);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
       errno != EINPROGRESS)) {
    usrsctp_close(s);
    return nullptr;
  }
  return s;
}

bool Established(struct socket* s) {
  sctp_status st{};
  socklen_t len = sizeof st;
  return usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_STATUS, &st, &len) == 0 &&
         st.sstat_state == SCTP_ESTABLISHED;
}

struct Association {
  struct socket* a = nullptr;
  struct socket* b = nullptr;
} assoc;

void Close() {
  if (assoc.b) usrsctp_close(assoc.b);
  if (assoc.a) usrsctp_close(assoc.a);
  assoc = {};
  Carry();
  // Closed endpoints are freed from the stack's timers.
  for (int i = 0; i < 4; ++i) {
    AdvanceClock(1000);
    Carry();
  }
}

// The association, made again if it has died (aborted, shut down, or a
// handshake that did not complete).
bool Ready() {
  if (assoc.a && assoc.b && Established(assoc.a) && Established(assoc.b)) return true;
  if (assoc.a || assoc.b) Close();
  wire.tag_to_b = 0;
  wire.seen = {};
  assoc.a = Open(kPortA, kPortB, kInitialSeqA);
  assoc.b = assoc.a ? Open(kPortB, kPortA, kInitialSeqB) : nullptr;
  if (assoc.b) {
    for (int i = 0; i < 8 && !(Established(assoc.a) && Established(assoc.b)); ++i) {
      Carry();
      AdvanceClock(1);
    }
  }
  if (assoc.b && Established(assoc.a) && Established(assoc.b)) return true;
  Close();
  return false;
}

bool Init() {
  usrsctp_init_nothreads(0, Output, nullptr);
  kestry::rtc::sctp::SetStackDefaults();
  usrsctp_register_address(kAddr);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = Init();
  (void)initialised;
  if (size < 2 || !Ready()) return 0;
  struct socket* a = assoc.a;
  struct socket* b = assoc.b;
  const uint32_t after_ms = uint32_t(data[0] & 0x7f) * 32;
  if (data[0] & 0x80) {
    sctp_reset_streams rs{};
    rs.srs_assoc_id = SCTP_ALL_ASSOC;
    rs.srs_flags = SCTP_STREAM_RESET_OUTGOING;
    usrsctp_setsockopt(b, IPPROTO_SCTP, SCTP_RESET_STREAMS, &rs, sizeof rs);
  }
  // Data in flight from B whose first transmission is lost, so SACKs,
  // retransmission and the congestion control have something to act on.
  static const uint8_t message[2000] = {};
  for (int i = 0; i < (data[1] & 7); ++i) {
    sctp_sndinfo snd{};
    snd.snd_sid = uint16_t(data[1] >> 3);
    snd.snd_ppid = htonl(53);
    snd.snd_flags = SCTP_EOR;
    usrsctp_sendv(b, message, 100 + 300 * size_t(i), nullptr, 0, &snd, sizeof snd,
                  SCTP_SENDV_SNDINFO, 0);
  }
  wire.to_a.clear();
  Carry();
  size_t pos = 2;
  while (pos + 2 <= size) {
    size_t len = Get16(data + pos);
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> packet(12, 0);
    packet.insert(packet.end(), data + pos, data + pos + len);
    pos += len;
    packet[0] = uint8_t(kPortA >> 8);
    packet[1] = uint8_t(kPortA);
    packet[2] = uint8_t(kPortB >> 8);
    packet[3] = uint8_t(kPortB);
    std::memcpy(&packet[4], &wire.tag_to_b, 4);
    Rewrite(packet.data(), packet.size());
    usrsctp_conninput(kAddr, packet.data(), packet.size(), 0);
    Carry();
    Drain(b);
    Drain(a);
    AdvanceClock(1);
    Carry();
  }
  if (after_ms > 0) {
    AdvanceClock(after_ms);
    Carry();
    Drain(b);
    Drain(a);
  }
  return 0;
}
