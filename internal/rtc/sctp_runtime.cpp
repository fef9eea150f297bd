#include "internal/rtc/sctp_runtime.h"

#include <malloc.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/thread_annotations.h"

namespace kestry::rtc::sctp {
namespace {

struct Runtime {
  base::Mutex life;  // serialises Acquire and Release
  base::Mutex mu;
  int refs GUARDED_BY(mu) = 0;
  uintptr_t next_addr GUARDED_BY(mu) = 1;
  std::unordered_map<uintptr_t, std::weak_ptr<Endpoint>> endpoints GUARDED_BY(mu);
};

// A loop that may run the stack's timers; the first on the list does.
struct TimerLoop {
  uintptr_t id;
  GMainContext* ctx;  // a reference held
  GSource* source;    // a reference held; attached to ctx
};

// Leaf lock: nothing calls the stack while holding it, so the stack's
// wake-up hook, which runs under none of its locks, may take it.
struct LoopList {
  base::Mutex mu;
  std::vector<TimerLoop> loops GUARDED_BY(mu);
  uintptr_t next_id GUARDED_BY(mu) = 1;
  // Monotonic time (us) up to which the stack has been told time passed.
  std::atomic<int64_t> ticked_us{0};
};

LoopList& L() {
  static LoopList* l = new LoopList();  // never destroyed, like R()
  return *l;
}

// The context that the calling thread iterates while it runs the timers.
thread_local GMainContext* ticking_ctx = nullptr;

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
  base::MutexLock lock(r.mu);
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

// The GSource on a registered loop: ready when the earliest timer is due,
// on the first loop only.
struct TimerSource {
  GSource source;
  uintptr_t id;
};

// The source's id is read under the list's lock, as it was written: the
// loop's thread learns of the source through the context's lock, which is
// GLib's own.
bool RunsTimers(GSource* source) {
  LoopList& l = L();
  base::MutexLock lock(l.mu);
  return !l.loops.empty() && l.loops.front().id == reinterpret_cast<TimerSource*>(source)->id;
}

// Microseconds until the earliest timer is due (0 or less: due), or
// nullopt if none is pending.
std::optional<int64_t> DueIn(int64_t now_us) {
  const int32_t due_ms = usrsctp_timers_due_in();
  if (due_ms < 0) return std::nullopt;
  return L().ticked_us.load() + int64_t(due_ms) * 1000 - now_us;
}

gboolean PrepareTimers(GSource* source, gint* timeout) {
  *timeout = -1;
  if (!RunsTimers(source)) return FALSE;
  ticking_ctx = g_source_get_context(source);
  auto left = DueIn(g_source_get_time(source));
  if (!left) return FALSE;
  if (*left <= 0) {
    *timeout = 0;
    return TRUE;
  }
  *timeout = gint(std::min<int64_t>((*left + 999) / 1000, G_MAXINT));
  return FALSE;
}

gboolean CheckTimers(GSource* source) {
  if (!RunsTimers(source)) return FALSE;
  // After the poll: the time now, not the iteration's.
  auto left = DueIn(g_get_monotonic_time());
  return left && *left <= 0;
}

// The stack's clock (usrsctp_set_timer_clock): the whole milliseconds since
// it was last told (the rest counts towards the next time). The stack asks
// under its timer lock whenever it starts a timer, says when the next is
// due or runs them, so a timer started after a quiet stretch is due its
// full time from now.
uint32_t Elapsed() {
  LoopList& l = L();
  const int64_t now = g_get_monotonic_time();
  int64_t ticked = l.ticked_us.load();
  int64_t elapsed_ms = 0;
  do {
    elapsed_ms = (now - ticked) / 1000;
    if (elapsed_ms <= 0) return 0;
  } while (!l.ticked_us.compare_exchange_weak(ticked, ticked + elapsed_ms * 1000));
  return uint32_t(std::min<int64_t>(elapsed_ms, UINT32_MAX));
}

// Runs what is due: the stack asks the clock how much time has passed.
void Tick() { usrsctp_handle_timers(0); }

gboolean DispatchTimers(GSource*, GSourceFunc, gpointer) {
  Tick();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs timer_funcs = {&PrepareTimers, &CheckTimers, &DispatchTimers,
                            nullptr,        nullptr,      nullptr};

// The stack started a timer due before the one the running loop sleeps
// until: wake that loop, unless this is its own thread, which looks again
// before it sleeps.
void WakeTimerLoop() {
  LoopList& l = L();
  base::MutexLock lock(l.mu);
  if (l.loops.empty()) return;
  GMainContext* ctx = l.loops.front().ctx;
  if (ctx != ticking_ctx) g_main_context_wakeup(ctx);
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
  L().ticked_us = g_get_monotonic_time();
  usrsctp_set_timer_wakeup(WakeTimerLoop);
  usrsctp_set_timer_clock(Elapsed);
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
  // A message longer than a packet starts in what is left of the packet
  // before it (patch 0007) where at least this much is left: messages a
  // little over a packet otherwise cost two packets each, one nearly empty.
  usrsctp_sysctl_set_sctp_min_split_point(256);
  // A retransmission that is lost again, or a loss at the end of a burst,
  // is repaired only by the T3-rtx timer, and the flow stands still until
  // it expires: the protocol's 1 s floor made each such stall a second or
  // more. The floor only binds where srtt + 4 rttvar is below it, on paths
  // whose round trip plus the peer's SACK delay is well under 300 ms; the
  // timer is restarted by every SACK that moves the cum-ack (patch 0003),
  // so it expires only when SACKs stop coming. The ceiling keeps a path that comes back after an
  // outage of a few backed-off time-outs from waiting up to a minute (the stack's default) for the
  // next try.
  usrsctp_sysctl_set_sctp_rto_min_default(kRtoMinMs);
  usrsctp_sysctl_set_sctp_rto_initial_default(kRtoInitialMs);
  usrsctp_sysctl_set_sctp_rto_max_default(kRtoMaxMs);
  usrsctp_sysctl_set_sctp_init_rto_max_default(kRtoMaxMs);
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
  usrsctp_sysctl_set_sctp_blackhole(2);
}

void Acquire() {
  Runtime& r = R();
  base::MutexLock life(r.life);
  {
    base::MutexLock lock(r.mu);
    if (r.refs++ > 0) return;
  }
  Configure();
}

void Release() {
  Runtime& r = R();
  base::MutexLock life(r.life);
  {
    base::MutexLock lock(r.mu);
    if (--r.refs > 0) return;
  }
  // Aborted associations are freed by timers; give them a moment to go.
  for (int i = 0; i < 200; ++i) {
    if (usrsctp_finish() == 0) return;
    usrsctp_handle_timers(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

uintptr_t AddTimerLoop(GMainContext* ctx) {
  GSource* source = g_source_new(&timer_funcs, sizeof(TimerSource));
  g_source_set_name(source, "kestry SCTP timers");
  LoopList& l = L();
  uintptr_t id;
  bool first;
  {
    base::MutexLock lock(l.mu);
    id = l.next_id++;
    reinterpret_cast<TimerSource*>(source)->id = id;
    first = l.loops.empty();
    l.loops.push_back(TimerLoop{id, g_main_context_ref(ctx), source});
  }
  g_source_attach(source, ctx);
  // A loop already waiting has not looked at the new source.
  if (first) g_main_context_wakeup(ctx);
  return id;
}

void RemoveTimerLoop(uintptr_t id) {
  if (id == 0) return;
  LoopList& l = L();
  std::optional<TimerLoop> gone;
  {
    base::MutexLock lock(l.mu);
    auto it = std::find_if(l.loops.begin(), l.loops.end(),
                           [id](const TimerLoop& t) { return t.id == id; });
    if (it == l.loops.end()) return;
    const bool was_first = it == l.loops.begin();
    gone = *it;
    l.loops.erase(it);
    // The next loop runs the timers from its next look.
    if (was_first && !l.loops.empty()) g_main_context_wakeup(l.loops.front().ctx);
  }
  g_source_destroy(gone->source);
  g_source_unref(gone->source);
  g_main_context_unref(gone->ctx);
}

size_t TimerLoops() {
  LoopList& l = L();
  base::MutexLock lock(l.mu);
  return l.loops.size();
}

std::string DescribeStack() {
  // How far behind the stack's count was, before asking for the next timer
  // brings it up to now.
  const int64_t behind_us = g_get_monotonic_time() - L().ticked_us.load();
  const int32_t due_ms = usrsctp_timers_due_in();
  const size_t loops = TimerLoops();
  struct sctpstat st {};
  usrsctp_get_stat(&st);
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "timers: last told the time %lld ms ago, next due in %d ms (-1: none), "
                "%zu loops; packets in %u; t3 expiries with data %u, "
                "resent chunks %u, fast resent %u, duplicate chunks in %u, sack time-outs %u, "
                "heartbeat time-outs %u",
                static_cast<long long>(behind_us / 1000), due_ms, loops, st.sctps_inpackets,
                st.sctps_timodata, st.sctps_sendretransdata, st.sctps_sendfastretrans,
                st.sctps_recvdupdata, st.sctps_timosack, st.sctps_timoheartbeat);
  return buf;
}

uintptr_t Register(std::weak_ptr<Endpoint> ep) {
  Runtime& r = R();
  base::MutexLock lock(r.mu);
  uintptr_t addr = r.next_addr++;
  r.endpoints.emplace(addr, std::move(ep));
  return addr;
}

void Unregister(uintptr_t addr) {
  Runtime& r = R();
  base::MutexLock lock(r.mu);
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
