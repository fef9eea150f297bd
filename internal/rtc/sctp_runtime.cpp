#include "internal/rtc/sctp_runtime.h"

#include <malloc.h>
#include <usrsctp.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kestry::rtc::sctp {
namespace {

struct Runtime {
  std::mutex life;  // serialises Acquire and Release
  std::mutex mu;    // guards refs, thread, stop, endpoints
  std::condition_variable cv;
  int refs = 0;
  bool stop = false;
  std::thread timers;
  uintptr_t next_addr = 1;
  std::unordered_map<uintptr_t, std::weak_ptr<Endpoint>> endpoints;
};

Runtime& R() {
  static Runtime* r = new Runtime();  // never destroyed: callbacks may run late
  return *r;
}

#if defined(__x86_64__)
// Every packet of every association is checksummed here; usrsctp's table
// version costs several times the instruction.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const uint8_t* p, size_t n) {
  uint64_t crc = 0xffffffffu;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    crc = __builtin_ia32_crc32di(crc, v);
    p += 8;
    n -= 8;
  }
  uint32_t c = uint32_t(crc);
  while (n > 0) {
    c = __builtin_ia32_crc32qi(c, *p++);
    --n;
  }
  return ~c;
}
#endif

std::shared_ptr<Endpoint> Find(void* addr) {
  Runtime& r = R();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.endpoints.find(reinterpret_cast<uintptr_t>(addr));
  return it == r.endpoints.end() ? nullptr : it->second.lock();
}

int Output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto ep = Find(addr);
  if (!ep) return 0;
  auto* packet = static_cast<uint8_t*>(buffer);
  // Incoming checksums are not checked (DTLS authenticates every packet), so
  // usrsctp does not fill in outgoing ones either; the peer checks them.
  if (length >= 12) {
    packet[8] = packet[9] = packet[10] = packet[11] = 0;
    uint32_t crc = Crc32c(packet, length);
    std::memcpy(packet + 8, &crc, 4);
  }
  ep->OnSctpOutput(packet, length);
  return 0;
}

void TimerLoop() {
  Runtime& r = R();
  auto last = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(r.mu);
  while (!r.stop) {
    r.cv.wait_for(lock, std::chrono::milliseconds(10));
    if (r.stop) break;
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (elapsed <= 0) continue;
    last += std::chrono::milliseconds(elapsed);
    lock.unlock();
    usrsctp_handle_timers(uint32_t(elapsed));
    lock.lock();
  }
}

// The packet path allocates and frees a few MiB a second on every thread it
// crosses (usrsctp's mbufs, our queued messages). With glibc's defaults the
// free space on top of a thread's heap goes back to the kernel as soon as it
// passes 128 KiB, so the next burst faults every page in again: measured, the
// page faults cost more than the copies themselves. Keeping up to 16 MiB of
// freed heap per arena (about two associations' send and receive room)
// removes them, as measured, no better with more; blocks up to 1 MiB (the
// largest message is 256 KiB) stay on the heap rather than in mappings of
// their own. This is set for the whole process, once, by the first
// association.
void KeepFreedHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
  });
}

void Configure() {
  KeepFreedHeap();
  usrsctp_init_nothreads(0, Output, nullptr);
  SetStackDefaults();
}

}  // namespace

void SetStackDefaults() {
  usrsctp_enable_crc32c_offload();
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_sendspace(kAssociationBuffer);
  usrsctp_sysctl_set_sctp_recvspace(kAssociationBuffer);
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
  usrsctp_sysctl_set_sctp_initial_cwnd(10);
  usrsctp_sysctl_set_sctp_max_burst_default(10);
  // A sender held to a rate cap seldom fills its window, and the cwnd-based
  // form of max burst then cuts cwnd to what is in flight plus one burst,
  // which slow start has to win back after every pause (seen: 1.3 MB to
  // 14 KB with nothing lost). Bounding the packets sent per call instead
  // keeps bursts as short and leaves the window alone.
  usrsctp_sysctl_set_sctp_use_cwnd_based_maxburst(0);
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  // A retransmission that is lost again, or a loss at the end of a burst,
  // is repaired only by the T3-rtx timer, and the flow stands still until
  // it expires: the protocol's 1 s floor made each such stall a second or
  // more. The floor only binds where srtt + 4 rttvar is below it, on paths
  // whose round trip plus the peer's SACK delay is well under 300 ms; the
  // timer is restarted by every SACK that moves the cum-ack (patch 0003),
  // so it expires only when SACKs stop coming. The ceiling keeps a path that comes back after an outage of a
  // few backed-off time-outs from waiting up to a minute (the stack's
  // default) for the next try.
  usrsctp_sysctl_set_sctp_rto_min_default(kRtoMinMs);
  usrsctp_sysctl_set_sctp_rto_initial_default(kRtoInitialMs);
  usrsctp_sysctl_set_sctp_rto_max_default(kRtoMaxMs);
  usrsctp_sysctl_set_sctp_init_rto_max_default(kRtoMaxMs);
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
  usrsctp_sysctl_set_sctp_blackhole(2);
}

void Acquire() {
  Runtime& r = R();
  std::lock_guard<std::mutex> life(r.life);
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.refs++ > 0) return;
  Configure();
  r.stop = false;
  r.timers = std::thread(TimerLoop);
}

void Release() {
  Runtime& r = R();
  std::lock_guard<std::mutex> life(r.life);
  std::thread timers;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (--r.refs > 0) return;
    r.stop = true;
    timers = std::move(r.timers);
  }
  r.cv.notify_all();
  if (timers.joinable()) timers.join();
  // Aborted associations are freed by timers; give them a moment to go.
  for (int i = 0; i < 200; ++i) {
    if (usrsctp_finish() == 0) return;
    usrsctp_handle_timers(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

uintptr_t Register(std::weak_ptr<Endpoint> ep) {
  Runtime& r = R();
  std::lock_guard<std::mutex> lock(r.mu);
  uintptr_t addr = r.next_addr++;
  r.endpoints.emplace(addr, std::move(ep));
  return addr;
}

void Unregister(uintptr_t addr) {
  Runtime& r = R();
  std::lock_guard<std::mutex> lock(r.mu);
  r.endpoints.erase(addr);
}

uint32_t Crc32c(const uint8_t* data, size_t len) {
#if defined(__x86_64__)
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  if (hardware) return Crc32cHardware(data, len);
#endif
  return usrsctp_crc32c(const_cast<uint8_t*>(data), len);
}

void Upcall(struct ::socket*, void* addr, int) {
  if (auto ep = Find(addr)) ep->OnSctpUpcall();
}

}  // namespace kestry::rtc::sctp
