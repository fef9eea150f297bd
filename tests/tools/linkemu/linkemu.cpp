// linkemu: a test-only network link emulator (delay, random loss, rate) for
// the packets that local processes exchange over loopback, for kernels that
// have no netem.
//
// An iptables rule hands the packets to NFQUEUE; linkemu takes each one,
// drops the original at once (holding its verdict would keep it in the
// sender's socket buffer and cause send errors there), and re-injects its
// copy when it is due, through a raw socket whose firewall mark the rule
// skips. The link has two directions, each with a queue of its own: one
// carries every packet from the lower (address, port) to the higher, the
// other the rest. With a rate, each direction is a bottleneck that all flows
// in it share, with a drop-tail queue of at most --queue-ms of that rate;
// flows whose far ends all sit on a higher loopback address than their near
// ends (127.0.0.2 against 127.0.0.1) send their data the same way.
//
// It runs only inside a network namespace of its own (never in the initial
// one, where it would take other programs' loopback traffic) and only ever
// re-injects packets addressed to 127.0.0.0/8.
//
//   linkemu --queue N --mark M [--delay-ms D] [--loss P] [--rate-mbit R]
//           [--queue-ms Q] [--seed S]
//
// Prints "ready" on stdout once the queue is bound; on SIGTERM or SIGINT it
// prints one line of counters and release lateness on stderr and exits.
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <netinet/ip.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int queue = -1;
  uint32_t mark = 0;
  double delay_ms = 0;
  double loss = 0;
  double rate_mbit = 0;  // 0: unlimited
  double queue_ms = 200;
  uint64_t seed = 1;
};

struct Packet {
  Clock::time_point due;
  uint32_t daddr = 0;  // network order
  std::vector<uint8_t> data;
};

// One direction of the link.
struct Lane {
  std::deque<Packet> queue;
  Clock::time_point free_at{};  // when the last queued packet leaves the wire
  // Packets offered to the bottleneck (after random loss), those it
  // dropped for a full queue, and how long the others waited in it, in
  // steps of kQueueStepUs.
  uint64_t offered = 0, overflow = 0;
  std::vector<uint64_t> waited = std::vector<uint64_t>(4000);
};

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "linkemu: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Refuses the initial network namespace: there the rule would capture the
// loopback traffic of every other program on the machine.
bool InOwnNamespace() {
  struct stat self {
  }, init{};
  if (stat("/proc/self/ns/net", &self) != 0) return false;
  if (stat("/proc/1/ns/net", &init) != 0) return true;  // pid 1 not visible: not the initial one
  return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
}

// ---- nfnetlink

void PutAttr(std::vector<uint8_t>& msg, uint16_t type, const void* data, size_t len) {
  nlattr a{};
  a.nla_len = uint16_t(NLA_HDRLEN + len);
  a.nla_type = type;
  const size_t at = msg.size();
  msg.resize(at + NLA_ALIGN(a.nla_len), 0);
  std::memcpy(msg.data() + at, &a, sizeof a);
  std::memcpy(msg.data() + at + NLA_HDRLEN, data, len);
}

std::vector<uint8_t> NewMessage(uint16_t type, uint16_t flags, uint16_t queue) {
  std::vector<uint8_t> msg(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_type = uint16_t((NFNL_SUBSYS_QUEUE << 8) | type);
  h->nlmsg_flags = uint16_t(NLM_F_REQUEST | flags);
  auto* g = reinterpret_cast<nfgenmsg*>(msg.data() + NLMSG_HDRLEN);
  g->nfgen_family = AF_UNSPEC;
  g->version = NFNETLINK_V0;
  g->res_id = htons(queue);
  return msg;
}

void Send(int fd, std::vector<uint8_t>& msg) {
  reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_len = uint32_t(msg.size());
  if (send(fd, msg.data(), msg.size(), 0) < 0) Die("netlink send");
}

// Sends a configuration message and waits for its acknowledgement.
void Configure(int fd, std::vector<uint8_t> msg, const char* what) {
  Send(fd, msg);
  uint8_t buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 0) Die(what);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (NLMSG_OK(h, size_t(n)) && h->nlmsg_type == NLMSG_ERROR) {
    auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
    if (e->error != 0) {
      errno = -e->error;
      Die(what);
    }
  }
}

int BindQueue(uint16_t queue) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) Die("netlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) Die("netlink bind");
  // Room for bursts while the scheduler is busy; overflow shows as kernel
  // drops, not as an error that stops the loop.
  int size = 16 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  int one = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);

  auto bind_msg = NewMessage(NFQNL_MSG_CONFIG, NLM_F_ACK, queue);
  nfqnl_msg_config_cmd cmd{};
  cmd.command = NFQNL_CFG_CMD_BIND;
  PutAttr(bind_msg, NFQA_CFG_CMD, &cmd, sizeof cmd);
  Configure(fd, bind_msg, "bind queue");

  auto params_msg = NewMessage(NFQNL_MSG_CONFIG, NLM_F_ACK, queue);
  nfqnl_msg_config_params params{};
  params.copy_range = htonl(0xffff);
  params.copy_mode = NFQNL_COPY_PACKET;
  PutAttr(params_msg, NFQA_CFG_PARAMS, &params, sizeof params);
  uint32_t maxlen = htonl(65536);
  PutAttr(params_msg, NFQA_CFG_QUEUE_MAXLEN, &maxlen, sizeof maxlen);
  Configure(fd, params_msg, "queue parameters");
  return fd;
}

// Drops every queued packet up to and including `id`: the copies are ours.
void DropUpTo(int fd, uint16_t queue, uint32_t id) {
  auto msg = NewMessage(NFQNL_MSG_VERDICT_BATCH, 0, queue);
  nfqnl_msg_verdict_hdr v{};
  v.verdict = htonl(NF_DROP);
  v.id = htonl(id);
  PutAttr(msg, NFQA_VERDICT_HDR, &v, sizeof v);
  Send(fd, msg);
}

// ---- the link

class Link {
 public:
  explicit Link(const Options& o) : o_(o), rng_(o.seed ? o.seed : 1) {}

  // Queues a copy of `ip` (an IPv4 packet), or counts it lost.
  void Offer(const uint8_t* ip, size_t len, Clock::time_point now) {
    ++received_;
    if (len < sizeof(iphdr)) return;
    iphdr h;
    std::memcpy(&h, ip, sizeof h);
    if (h.version != 4 || (ntohl(h.daddr) >> 24) != 127) {
      ++foreign_;
      return;
    }
    if (o_.loss > 0 && Uniform() < o_.loss) {
      ++lost_;
      return;
    }
    // Ports, when there are any, tell the two directions of a flow apart.
    uint32_t sport = 0, dport = 0;
    const size_t ihl = size_t(h.ihl) * 4;
    if ((h.protocol == IPPROTO_UDP || h.protocol == IPPROTO_TCP) && len >= ihl + 4) {
      sport = uint32_t(ip[ihl] << 8 | ip[ihl + 1]);
      dport = uint32_t(ip[ihl + 2] << 8 | ip[ihl + 3]);
    }
    const uint64_t src = uint64_t(ntohl(h.saddr)) << 16 | sport;
    const uint64_t dst = uint64_t(ntohl(h.daddr)) << 16 | dport;
    std::lock_guard<std::mutex> lock(mu_);
    Lane& lane = lanes_[src < dst ? 0 : 1];
    Clock::time_point leaves = now;
    if (o_.rate_mbit > 0) {
      const auto start = std::max(lane.free_at, now);
      ++lane.offered;
      if (start - now > std::chrono::duration<double, std::milli>(o_.queue_ms)) {
        ++overflow_;
        ++lane.overflow;
        return;
      }
      const double wait_us = std::chrono::duration<double, std::micro>(start - now).count();
      ++lane.waited[std::min(lane.waited.size() - 1, size_t(wait_us / kQueueStepUs))];
      const double seconds = double(len) * 8.0 / (o_.rate_mbit * 1e6);
      leaves = start +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      lane.free_at = leaves;
    }
    Packet p;
    p.due = leaves + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double, std::milli>(o_.delay_ms));
    p.daddr = h.daddr;
    p.data.assign(ip, ip + len);
    lane.queue.push_back(std::move(p));
    // Only a new head can be due before what the sender waits for.
    if (lane.queue.size() == 1) cv_.notify_one();
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  // Releases packets when they are due, in batches, until Stop().
  void Serve(int raw) {
    constexpr size_t kBatch = 64;
    std::vector<Packet> batch;
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iovs(kBatch);
    std::vector<sockaddr_in> addrs(kBatch);
    for (;;) {
      batch.clear();
      {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
          if (stopping_) return;
          Lane* next = Earliest();
          if (next == nullptr) {
            cv_.wait(lock);
            continue;
          }
          const auto due = next->queue.front().due;
          if (due > Clock::now()) {
            cv_.wait_until(lock, due);
            continue;
          }
          break;
        }
        const auto now = Clock::now();
        while (batch.size() < kBatch) {
          Lane* next = Earliest();
          if (next == nullptr || next->queue.front().due > now) break;
          batch.push_back(std::move(next->queue.front()));
          next->queue.pop_front();
        }
      }
      const auto now = Clock::now();
      for (size_t i = 0; i < batch.size(); ++i) {
        addrs[i] = sockaddr_in{};
        addrs[i].sin_family = AF_INET;
        addrs[i].sin_addr.s_addr = batch[i].daddr;
        iovs[i] = iovec{batch[i].data.data(), batch[i].data.size()};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        Late(now - batch[i].due);
      }
      size_t done = 0;
      while (done < batch.size()) {
        int n = sendmmsg(raw, msgs.data() + done, unsigned(batch.size() - done), 0);
        if (n <= 0) {
          ++send_errors_;  // the one packet at `done` is lost; go on with the rest
          ++done;
          continue;
        }
        sent_ += uint64_t(n);
        done += size_t(n);
      }
    }
  }

  void Report() {
    std::lock_guard<std::mutex> lock(mu_);
    auto percentile = [this](double q) {
      const uint64_t total = late_count_;
      if (total == 0) return 0.0;
      uint64_t seen = 0;
      for (size_t i = 0; i < late_.size(); ++i) {
        seen += late_[i];
        if (double(seen) >= q * double(total)) return double(i) * kLateStepUs / 1000.0;
      }
      return double(late_.size()) * kLateStepUs / 1000.0;
    };
    std::fprintf(stderr,
                 "linkemu: received %llu sent %llu lost %llu overflow %llu foreign %llu "
                 "send-errors %llu late-ms p50 %.3f p99 %.3f max %.3f\n",
                 (unsigned long long)received_, (unsigned long long)sent_,
                 (unsigned long long)lost_, (unsigned long long)overflow_,
                 (unsigned long long)foreign_, (unsigned long long)send_errors_, percentile(0.5),
                 percentile(0.99), late_max_us_ / 1000.0);
    if (o_.rate_mbit <= 0) return;
    // Each direction's bottleneck: the forward one (from the lower address)
    // carries the data of flows laid out as the benchmarks do.
    for (int i = 0; i < 2; ++i) {
      const Lane& lane = lanes_[i];
      const uint64_t queued = lane.offered - lane.overflow;
      auto waited = [&](double q) {
        uint64_t seen = 0;
        for (size_t b = 0; b < lane.waited.size(); ++b) {
          seen += lane.waited[b];
          if (queued > 0 && double(seen) >= q * double(queued))
            return double(b) * kQueueStepUs / 1000.0;
        }
        return 0.0;
      };
      double sum = 0;
      for (size_t b = 0; b < lane.waited.size(); ++b) sum += double(lane.waited[b]) * double(b);
      std::fprintf(stderr,
                   "linkemu: lane%d-offered %llu lane%d-overflow %llu lane%d-queued-ms-mean %.3f "
                   "lane%d-queued-ms-p50 %.3f lane%d-queued-ms-p99 %.3f\n",
                   i, (unsigned long long)lane.offered, i, (unsigned long long)lane.overflow, i,
                   queued > 0 ? sum * kQueueStepUs / 1000.0 / double(queued) : 0.0, i, waited(0.5),
                   i, waited(0.99));
    }
  }

 private:
  static constexpr double kLateStepUs = 10;
  static constexpr double kQueueStepUs = 100;  // up to 400 ms

  Lane* Earliest() {
    Lane* a = lanes_[0].queue.empty() ? nullptr : &lanes_[0];
    Lane* b = lanes_[1].queue.empty() ? nullptr : &lanes_[1];
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    return b->queue.front().due < a->queue.front().due ? b : a;
  }

  double Uniform() {  // xorshift64*
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return double((rng_ * 0x2545F4914F6CDD1DULL) >> 11) / double(1ULL << 53);
  }

  void Late(Clock::duration d) {
    const double us = std::max(0.0, std::chrono::duration<double, std::micro>(d).count());
    std::lock_guard<std::mutex> lock(mu_);
    size_t bucket = std::min(late_.size() - 1, size_t(us / kLateStepUs));
    ++late_[bucket];
    ++late_count_;
    late_max_us_ = std::max(late_max_us_, us);
  }

  const Options o_;
  uint64_t rng_;  // receiver thread only
  std::mutex mu_;
  std::condition_variable cv_;
  Lane lanes_[2];
  bool stopping_ = false;
  std::vector<uint64_t> late_ = std::vector<uint64_t>(10000);  // 10 us steps up to 100 ms
  uint64_t late_count_ = 0;
  double late_max_us_ = 0;
  uint64_t received_ = 0, lost_ = 0, overflow_ = 0, foreign_ = 0;  // receiver thread
  uint64_t sent_ = 0, send_errors_ = 0;                            // sender thread
};

void RealTime(pthread_t thread, int priority) {
  sched_param p{};
  p.sched_priority = priority;
  pthread_setschedparam(thread, SCHED_FIFO, &p);  // best effort: without it releases are later
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) break;
    if (a == "--queue")
      o.queue = std::atoi(v);
    else if (a == "--mark")
      o.mark = uint32_t(std::strtoul(v, nullptr, 0));
    else if (a == "--delay-ms")
      o.delay_ms = std::atof(v);
    else if (a == "--loss")
      o.loss = std::atof(v);
    else if (a == "--rate-mbit")
      o.rate_mbit = std::atof(v);
    else if (a == "--queue-ms")
      o.queue_ms = std::atof(v);
    else if (a == "--seed")
      o.seed = std::strtoull(v, nullptr, 0);
    else
      break;
    ++i;
  }
  if (o.queue < 0 || o.queue > 65535 || o.mark == 0 || o.delay_ms < 0 || o.loss < 0 ||
      o.loss >= 1 || o.rate_mbit < 0) {
    std::fprintf(stderr,
                 "usage: linkemu --queue N --mark M [--delay-ms D] [--loss P] [--rate-mbit R] "
                 "[--queue-ms Q] [--seed S]\n");
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (!InOwnNamespace()) {
    std::fprintf(stderr, "linkemu: refusing to run in the initial network namespace\n");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: the receive loop must see EINTR
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw < 0) Die("raw socket");
  if (setsockopt(raw, SOL_SOCKET, SO_MARK, &o.mark, sizeof o.mark) < 0) Die("SO_MARK");
  int sndbuf = 8 << 20;
  setsockopt(raw, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
  const uint16_t queue = uint16_t(o.queue);
  int nl = BindQueue(queue);

  Link link(o);
  std::thread sender([&] { link.Serve(raw); });
  RealTime(sender.native_handle(), 50);
  RealTime(pthread_self(), 40);
  std::printf("ready\n");
  std::fflush(stdout);

  constexpr size_t kBatch = 64, kBuf = 0x10000 + 512;
  std::vector<uint8_t> bufs(kBatch * kBuf);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
  while (!g_stop.load()) {
    for (size_t i = 0; i < kBatch; ++i) {
      iovs[i] = iovec{bufs.data() + i * kBuf, kBuf};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Blocks for the first message, then takes what is already there.
    int n = recvmmsg(nl, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR || errno == ENOBUFS) continue;
      Die("netlink receive");
    }
    const auto now = Clock::now();
    bool any = false;
    uint32_t last_id = 0;
    for (int m = 0; m < n; ++m) {
      int left = int(msgs[m].msg_len);
      for (auto* h = reinterpret_cast<nlmsghdr*>(bufs.data() + size_t(m) * kBuf); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if ((h->nlmsg_type & 0xff) != NFQNL_MSG_PACKET) continue;
        const uint8_t* p =
            static_cast<const uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(nfgenmsg));
        const uint8_t* end = reinterpret_cast<const uint8_t*>(h) + h->nlmsg_len;
        uint32_t id = 0;
        const uint8_t* payload = nullptr;
        size_t payload_len = 0;
        bool have_id = false;
        while (p + NLA_HDRLEN <= end) {
          nlattr a;
          std::memcpy(&a, p, sizeof a);
          if (a.nla_len < NLA_HDRLEN || p + a.nla_len > end) break;
          const uint8_t* data = p + NLA_HDRLEN;
          const size_t len = a.nla_len - NLA_HDRLEN;
          const int type = a.nla_type & NLA_TYPE_MASK;
          if (type == NFQA_PACKET_HDR && len >= sizeof(nfqnl_msg_packet_hdr)) {
            nfqnl_msg_packet_hdr ph;
            std::memcpy(&ph, data, sizeof ph);
            id = ntohl(ph.packet_id);
            have_id = true;
          } else if (type == NFQA_PAYLOAD) {
            payload = data;
            payload_len = len;
          }
          p += NLA_ALIGN(a.nla_len);
        }
        if (!have_id) continue;
        // Ids rise, so the batch verdict below covers every one of them.
        last_id = std::max(last_id, id);
        any = true;
        if (payload != nullptr) link.Offer(payload, payload_len, now);
      }
    }
    if (any) DropUpTo(nl, queue, last_id);
  }
  link.Stop();
  sender.join();
  link.Report();
  return 0;
}
