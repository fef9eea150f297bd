// usrsctp is one process-wide stack. This keeps it initialised while any
// connection uses it, has its timers run by the network loops of the
// connections (usrsctp starts no thread of its own, and neither do we), and
// routes its callbacks, which carry an opaque address, to the connection
// registered under that address. A callback for a connection that is gone
// finds nothing and is dropped.
//
// Timers: the stack's timers are the whole process's. Of the loops that
// connections register with `AddTimerLoop`, the first one runs them: it
// sleeps until the earliest is due (usrsctp_timers_due_in) and then ticks
// the stack by the time that has passed, on its own thread. A timer started
// on another thread that is due sooner wakes that loop
// (usrsctp_set_timer_wakeup); when the loop leaves, the next one takes over.
// An idle process so wakes only when a timer is due (a heartbeat every 2 s
// per association, say), not on a fixed tick. The stack reads the time
// that has passed from our clock (usrsctp_set_timer_clock) whenever it
// starts a timer, not only when a loop ticks it, so a timer started after a
// stretch with none due is due its full time from when it starts.
//
// Threads: `Acquire`, `Release`, `Register`, `Unregister`, `AddTimerLoop`,
// `RemoveTimerLoop` and `Crc32c` from any thread. usrsctp calls the output
// and upcall routes on whichever thread runs it (a connection's network
// thread, including the one running the timers for every connection); the
// endpoint is held weakly and locked only for the call.
#ifndef KESTRY_INTERNAL_RTC_SCTP_RUNTIME_H_
#define KESTRY_INTERNAL_RTC_SCTP_RUNTIME_H_

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct socket;  // usrsctp's

namespace kestry::rtc::sctp {

// Send and receive room of every association. Unacknowledged data waits in
// the send room and the peer's receive room is the window it advertises, so
// together they bound what is in flight: 4 MiB keeps a 16 MiB/s stream full
// across 100 ms of round trip, where 1 MiB held a tunnel to 2.7-5.5 MiB/s.
inline constexpr int kAssociationBuffer = 4 << 20;

// The bounds of every association's retransmission time-out and where it
// starts, in ms (see SetStackDefaults).
inline constexpr uint32_t kRtoMinMs = 300;
inline constexpr uint32_t kRtoInitialMs = 1000;
inline constexpr uint32_t kRtoMaxMs = 10000;

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // One outgoing SCTP packet (checksum already filled in). Called on any
  // thread that runs usrsctp; must not call usrsctp.
  virtual void OnSctpOutput(uint8_t* packet, size_t len) = 0;
  // The socket became readable or writable, or its association changed.
  // Called from inside usrsctp; must not call usrsctp.
  virtual void OnSctpUpcall() = 0;
};

// Takes a reference on the runtime (initialises usrsctp on the first one).
void Acquire();
// Drops it; the last one shuts usrsctp down.
void Release();

// Lets the loop iterating `ctx` run the stack's timers (while it is the
// first registered); a reference on `ctx` is kept until it is removed. The
// returned id is for `RemoveTimerLoop`. Between `Acquire` and `Release`.
uintptr_t AddTimerLoop(GMainContext* ctx);
// Takes the loop off the list; the next one runs the timers from now on.
// Nothing if `id` is 0 or removed already.
void RemoveTimerLoop(uintptr_t id);
// Loops registered now (tests).
size_t TimerLoops();

// The process-wide stack as it stands, one line for people: when its
// earliest timer is due, how far behind the clock it was last ticked, the
// loops that may run its timers, and its counts of packets, time-outs and
// retransmissions so far (diagnostics). From any thread.
std::string DescribeStack();

// Sets the stack-wide defaults every association starts with (buffers,
// bursts, SACK delay, retransmission time-outs, ...). `Acquire` does this
// after initialising usrsctp, whose initialisation resets them; a program
// that runs the stack on its own (a test) calls it after usrsctp_init.
void SetStackDefaults();

// Registers an endpoint; the returned address is what usrsctp sees.
uintptr_t Register(std::weak_ptr<Endpoint> ep);
void Unregister(uintptr_t addr);

// The upcall to install on sockets: usrsctp_set_upcall(sock, Upcall, addr).
void Upcall(struct ::socket* sock, void* addr, int flags);

// The SCTP checksum of `len` bytes, as usrsctp_crc32c gives it, with the
// processor's CRC32C instruction where it has one.
uint32_t Crc32c(const uint8_t* data, size_t len);

}  // namespace kestry::rtc::sctp

#endif  // KESTRY_INTERNAL_RTC_SCTP_RUNTIME_H_
