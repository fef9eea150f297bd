// Data-channel throughput between two engines on loopback, 16384-byte
// messages (and 1200-byte ones, two packets each at the interop packet
// size), beside a plain TCP loopback copy of the same bytes and the
// machine's own UDP limit; what an idle pair costs in wake-ups; and the
// set-up time from offer to open channel with trickle off.
//
// Figures to read: MB/s (10^6 bytes) of one reliable ordered channel at the
// interop packet size (1200) and at a loopback-sized packet, eight channels
// together, one channel whose receiver takes messages on the network thread
// (BM_ChannelsNonBlocking), CPU seconds per MiB, and the ratios: "x_tcp" to the TCP figure
// of the same run (run first), "x_udp" to the UDP limit of the same run
// (1200-byte datagrams through sendmmsg/recvmmsg on loopback, one thread
// each side, run second), "x_one_channel" of eight channels to one at the
// same packet size, and "x_floor" to the 52.5 MB/s a first prototype
// reached to a browser; "wakeups_per_s" of an idle connected pair.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "bench/rtc/negotiate.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/rtc/rtc.h"

namespace kestry::rtc {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMessage = 16384;
constexpr size_t kDatagram = 1200;
constexpr size_t kRound = 64 << 20;  // bytes per timed iteration
constexpr uint64_t kHighWater = 1 << 20;
constexpr uint64_t kLowWater = 256 << 10;
constexpr double kFloorMBps = 52.5;

// Anchors measured earlier in the same run: TCP loopback, and one channel
// at each packet size.
double g_tcp_mbps = 0;
double g_udp_mbps = 0;
std::map<uint32_t, double> g_one_channel_mbps;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Lane {
  std::shared_ptr<DataChannel> tx, rx;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint64_t> received{0};
};

struct Link {
  std::unique_ptr<PeerConnection> a, b;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint64_t> received{0};
};

using bench::Negotiate;

// `nonblocking`: the receiver takes messages through the non-blocking
// callback (as a stream channel does), on the connection's own thread.
std::unique_ptr<Link> Connect(uint32_t mtu, int channels, bool nonblocking = false) {
  ApiSettings s;
  s.ice_addresses = {"127.0.0.1"};
  s.sctp_mtu = mtu;
  auto api = std::make_shared<Api>(s);
  auto link = std::make_unique<Link>();
  auto a = api->NewPeerConnection({});
  auto b = api->NewPeerConnection({});
  if (!a.ok() || !b.ok()) return nullptr;
  link->a = std::move(*a);
  link->b = std::move(*b);
  base::Queue<std::shared_ptr<DataChannel>> incoming(64);
  link->b->OnDataChannel(
      [&](std::shared_ptr<DataChannel> ch) { incoming.TryPush(ch).IgnoreError(); });
  for (int i = 0; i < channels; ++i) {
    auto lane = std::make_unique<Lane>();
    auto ch = link->a->CreateDataChannel("bulk-" + std::to_string(i));
    if (!ch.ok()) return nullptr;
    lane->tx = *ch;
    lane->tx->SetBufferedAmountLowThreshold(kLowWater);
    Lane* l = lane.get();
    lane->tx->OnBufferedAmountLow([l] {
      std::lock_guard<std::mutex> lock(l->mu);
      l->cv.notify_all();
    });
    link->lanes.push_back(std::move(lane));
  }
  if (!Negotiate(*link->a, *link->b)) return nullptr;
  for (int i = 0; i < channels; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto ch = incoming.Pop(*ctx);
    cancel();
    if (!ch.ok()) return nullptr;
    int index = std::stoi((*ch)->label().substr(5));
    Lane* l = link->lanes[index].get();
    l->rx = *ch;
    Link* k = link.get();
    auto count = [k](base::ByteView d, bool) {
      if (k->received.fetch_add(d.size()) + d.size() >= kRound) {
        std::lock_guard<std::mutex> lock(k->mu);
        k->cv.notify_all();
      }
      return true;
    };
    if (nonblocking) l->rx->OnMessageNonBlocking(count);
    l->rx->OnMessage([count](base::ByteView d, bool b) { count(d, b); });
  }
  link->b->OnDataChannel(nullptr);
  for (auto& l : link->lanes) {
    for (int i = 0; i < 1000 && l->tx->ready_state() != DataChannelState::kOpen; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }
  return link;
}

// Sends kRound bytes spread over the lanes; returns when all have arrived.
void Transfer(Link& link, size_t message) {
  link.received = 0;
  std::vector<std::thread> senders;
  size_t per_lane = kRound / link.lanes.size();
  base::Bytes msg(message, 0x5a);
  for (auto& lp : link.lanes) {
    senders.emplace_back([&, l = lp.get()] {
      for (size_t sent = 0; sent < per_lane; sent += message) {
        if (l->tx->buffered_amount() > kHighWater) {
          std::unique_lock<std::mutex> lock(l->mu);
          l->cv.wait_for(lock, 50ms, [&] { return l->tx->buffered_amount() <= kLowWater; });
        }
        l->tx->Send(msg).IgnoreError();
      }
    });
  }
  for (auto& t : senders) t.join();
  std::unique_lock<std::mutex> lock(link.mu);
  link.cv.wait(lock, [&] { return link.received.load() >= kRound; });
}

void Report(benchmark::State& state, double cpu) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRound));
  double mib = double(state.iterations()) * double(kRound) / double(1 << 20);
  state.counters["cpu_s_per_MiB"] = cpu / mib;
  state.counters["MB/s"] = benchmark::Counter(double(state.iterations()) * double(kRound) / 1e6,
                                              benchmark::Counter::kIsRate);
}

// The same bytes through a plain TCP loopback connection.
void BM_TcpLoopback(benchmark::State& state) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = accept(l, nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    while (!stop) {
      ssize_t n = read(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += uint64_t(n);
    }
  });
  base::Bytes msg(kMessage, 0x5a);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    uint64_t target = got.load() + kRound;
    for (size_t sent = 0; sent < kRound; sent += kMessage) {
      size_t off = 0;
      while (off < kMessage) {
        ssize_t n = write(c, msg.data() + off, kMessage - off);
        if (n <= 0) break;
        off += size_t(n);
      }
    }
    while (got.load() < target) std::this_thread::yield();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    wall += secs;
    cpu += CpuSeconds() - c0;
  }
  Report(state, cpu);
  g_tcp_mbps = double(state.iterations()) * double(kRound) / 1e6 / wall;
  stop = true;
  shutdown(c, SHUT_RDWR);
  close(c);
  reader.join();
  close(s);
  close(l);
}
BENCHMARK(BM_TcpLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// What the machine itself moves as 1200-byte UDP datagrams over loopback:
// one thread sends batches of them through sendmmsg, another reads them
// through recvmmsg. The sender keeps at most a receive buffer's worth
// ahead of what was read, so nothing is lost and the figure is what
// arrives.
void BM_UdpLimit(benchmark::State& state) {
  constexpr size_t kBatch = 64;
  constexpr uint64_t kAhead = 2048;  // datagrams, 2.4 MB, under the buffer
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  int buf = 8 << 20;
  if (setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  if (setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0) {
    setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{0, 100000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};  // datagrams read
  std::thread reader([&] {
    std::vector<uint8_t> data(kBatch * 2048);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {data.data() + i * 2048, 2048};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load(std::memory_order_relaxed)) {
      int n = recvmmsg(rx, msgs.data(), unsigned(kBatch), MSG_WAITFORONE, nullptr);
      if (n > 0) got.fetch_add(uint64_t(n), std::memory_order_release);
    }
  });
  std::vector<uint8_t> payload(kDatagram, 0x5a);
  std::vector<iovec> iov(kBatch, iovec{payload.data(), kDatagram});
  std::vector<mmsghdr> msgs(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const uint64_t per_round = kRound / kDatagram;
  uint64_t sent = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    const uint64_t target = sent + per_round;
    while (sent < target) {
      while (sent - got.load(std::memory_order_acquire) > kAhead) std::this_thread::yield();
      int n = sendmmsg(tx, msgs.data(), unsigned(std::min<uint64_t>(kBatch, target - sent)), 0);
      if (n > 0) sent += uint64_t(n);
    }
    while (got.load(std::memory_order_acquire) < target) std::this_thread::yield();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    wall += secs;
    cpu += CpuSeconds() - c0;
  }
  const double bytes = double(state.iterations()) * double(per_round) * double(kDatagram);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["cpu_s_per_MiB"] = cpu / (bytes / double(1 << 20));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  g_udp_mbps = bytes / 1e6 / wall;
  stop = true;
  reader.join();
  close(tx);
  close(rx);
}
BENCHMARK(BM_UdpLimit)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void Channels(benchmark::State& state, bool nonblocking) {
  auto link = Connect(uint32_t(state.range(0)), int(state.range(1)), nonblocking);
  if (!link) {
    state.SkipWithError("connect failed");
    return;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    Transfer(*link, size_t(state.range(2)));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    wall += secs;
    cpu += CpuSeconds() - c0;
  }
  Report(state, cpu);
  double mbps = double(state.iterations()) * double(kRound) / 1e6 / wall;
  state.counters["x_floor"] = mbps / kFloorMBps;
  if (g_tcp_mbps > 0) state.counters["x_tcp"] = mbps / g_tcp_mbps;
  if (g_udp_mbps > 0) state.counters["x_udp"] = mbps / g_udp_mbps;
  const uint32_t mtu = uint32_t(state.range(0));
  if (state.range(2) != int64_t(kMessage)) {
    // Another message size: no one-channel anchor.
  } else if (nonblocking) {
    // Its own kind of receiver: no one-channel anchor either.
  } else if (state.range(1) == 1) {
    g_one_channel_mbps[mtu] = mbps;
  } else if (g_one_channel_mbps.count(mtu)) {
    state.counters["x_one_channel"] = mbps / g_one_channel_mbps[mtu];
  }
  link->a->Close().IgnoreError();
  link->b->Close().IgnoreError();
}

void BM_Channels(benchmark::State& state) { Channels(state, false); }
BENCHMARK(BM_Channels)
    ->ArgNames({"mtu", "channels", "message"})
    ->Args({1200, 1, kMessage})
    ->Args({1200, 1, kDatagram})
    ->Args({16000, 1, kMessage})
    ->Args({16000, 8, kMessage})
    ->Args({1200, 8, kMessage})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The same, the receiver taking messages through the non-blocking callback,
// as stream channels do: delivered on the receiver's network thread, with
// no hand-over to a delivery worker.
void BM_ChannelsNonBlocking(benchmark::State& state) { Channels(state, true); }
BENCHMARK(BM_ChannelsNonBlocking)
    ->ArgNames({"mtu", "channels", "message"})
    ->Args({1200, 1, kMessage})
    ->Args({1200, 1, kDatagram})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Two connected engines with one open channel and nothing to send: how
// often the process's threads sleep and wake (voluntary context switches a
// second, getrusage), which is what an idle connection costs the machine.
void BM_IdleWakeups(benchmark::State& state) {
  auto link = Connect(1200, 1);
  if (!link) {
    state.SkipWithError("connect failed");
    return;
  }
  // What the set-up left to finish.
  std::this_thread::sleep_for(500ms);
  double switches = 0, secs = 0;
  for (auto _ : state) {
    rusage u0{}, u1{};
    getrusage(RUSAGE_SELF, &u0);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    getrusage(RUSAGE_SELF, &u1);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    secs += s;
    switches += double(u1.ru_nvcsw - u0.ru_nvcsw) - 1;  // less the sleep of this thread
  }
  state.counters["wakeups_per_s"] = switches / secs;
  link->a->Close().IgnoreError();
  link->b->Close().IgnoreError();
}
BENCHMARK(BM_IdleWakeups)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Offer created -> channel open on the offerer, trickle off.
void BM_SetupTrickleOff(benchmark::State& state) {
  ApiSettings s;
  s.ice_addresses = {"127.0.0.1"};
  auto api = std::make_shared<Api>(s);
  for (auto _ : state) {
    auto a = api->NewPeerConnection({});
    auto b = api->NewPeerConnection({});
    if (!a.ok() || !b.ok()) {
      state.SkipWithError("create failed");
      return;
    }
    auto ch = (*a)->CreateDataChannel("control");
    base::Event opened;
    (*ch)->OnOpen([&] { opened.Set(); });
    auto t0 = std::chrono::steady_clock::now();
    if (!Negotiate(**a, **b) || !opened.WaitFor(10s)) {
      state.SkipWithError("negotiation failed");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    (*a)->Close().IgnoreError();
    (*b)->Close().IgnoreError();
  }
}
BENCHMARK(BM_SetupTrickleOff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace kestry::rtc

BENCHMARK_MAIN();
