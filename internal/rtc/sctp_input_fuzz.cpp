// Feeds packets from the input into an established SCTP association, as its
// peer (or anyone able to inject packets under DTLS) would. Two sockets in
// this process complete a real handshake over an in-memory wire; the input is
// then a sequence of packets, each a 2-byte big-endian length and that many
// bytes, delivered to one side after its common header is given the
// association's ports and verification tag (so a packet reaches the
// association instead of being dropped at lookup). Whatever either side
// answers is carried across, and what arrives on the socket is read out.
#include <usrsctp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr uint16_t kPortA = 5000;
constexpr uint16_t kPortB = 5001;
void* const kAddr = reinterpret_cast<void*>(uintptr_t(1));

struct Wire {
  std::deque<std::vector<uint8_t>> to_a, to_b;
  uint32_t tag_to_b = 0;  // verification tag B's association expects
} wire;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

int Output(void*, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* p = static_cast<const uint8_t*>(buffer);
  if (length < 12) return 0;
  std::vector<uint8_t> packet(p, p + length);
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

struct socket* Open(uint16_t port, uint16_t peer) {
  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) return nullptr;
  usrsctp_set_non_blocking(s, 1);
  linger lg{1, 0};  // close aborts: nothing lingers past the run
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sctp_assoc_value av{};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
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

bool Init() {
  usrsctp_init_nothreads(0, Output, nullptr);
  usrsctp_enable_crc32c_offload();
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_register_address(kAddr);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = Init();
  (void)initialised;
  wire.tag_to_b = 0;
  struct socket* a = Open(kPortA, kPortB);
  struct socket* b = a ? Open(kPortB, kPortA) : nullptr;
  if (b) {
    Carry();  // the handshake
    // Some data in flight from B, so SACKs and retransmission state matter.
    const char msg[] = "outgoing";
    sctp_sndinfo snd{};
    snd.snd_sid = 1;
    snd.snd_ppid = htonl(53);
    snd.snd_flags = SCTP_EOR;
    usrsctp_sendv(b, msg, sizeof msg, nullptr, 0, &snd, sizeof snd, SCTP_SENDV_SNDINFO, 0);
    wire.to_a.clear();
    size_t pos = 0;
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
      usrsctp_conninput(kAddr, packet.data(), packet.size(), 0);
      Carry();
      Drain(b);
      Drain(a);
    }
  }
  if (b) usrsctp_close(b);
  if (a) usrsctp_close(a);
  Carry();
  // Closed endpoints are freed from the stack's timers.
  for (int i = 0; i < 4; ++i) {
    usrsctp_handle_timers(1000);
    Carry();
  }
  return 0;
}
