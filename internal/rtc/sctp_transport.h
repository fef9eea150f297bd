// The SCTP layer of a connection, between the DTLS transport below and the
// channel layer above: the association (sctp_association.h) and what ties it
// to the process-wide usrsctp stack (sctp_runtime.h) — the runtime
// reference, the address usrsctp knows the connection by, and the route of
// usrsctp's output and upcalls back to this connection's network thread.
//
// Threads: every method except the `Endpoint` ones, and every `Upper` call,
// run on the connection's network thread (`New` before it starts, `Detach`
// once it is gone). The connection's loop is registered to run the stack's
// timers (sctp_runtime.h) from `New` until `Close`: while it is the first
// registered, it runs them for every connection of the process, and the
// timers of this one may run on another connection's loop. usrsctp calls
// `OnSctpOutput` and `OnSctpUpcall` on whichever thread runs it; on another
// thread than this connection's network thread both only hand work to it.
//
// Ownership: the layer above holds the transport (shared, since usrsctp's
// route holds it weakly) and outlives it on the network thread, so the
// transport reaches it through a plain pointer. Another connection's loop
// running the timers may still reach the transport while the connection
// goes, so it holds the loop weakly, and the work it posts holds the
// transport weakly. `WriteFn` is the
// layer below, given by the owner that wires both.
//
// Pacing: with the model congestion control, packets that carry data pass
// through a `Pacer` at the rate the association reports (read after each
// packet in, at most once a millisecond, and on each pacing tick); control
// packets, and every packet with the loss-based control, go straight down.
// The pacing timer is a GLib timeout on the network loop.
#ifndef KESTRY_INTERNAL_RTC_SCTP_TRANSPORT_H_
#define KESTRY_INTERNAL_RTC_SCTP_TRANSPORT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/rtc/net_loop.h"
#include "internal/rtc/pacer.h"
#include "internal/rtc/sctp_association.h"
#include "internal/rtc/sctp_runtime.h"

namespace kestry::rtc::sctp {

class Transport final : public Endpoint, public std::enable_shared_from_this<Transport> {
 public:
  class Upper : public Association::Upper {
   public:
    // The socket may have become readable or writable.
    virtual void OnSctpReady() = 0;
  };
  struct Options {
    uint32_t mtu = 1200;
    std::chrono::milliseconds heartbeat{2000};
    size_t max_message = 0;
    Congestion congestion = CongestionFromEnvironment();
  };
  // One outgoing SCTP packet for the layer below (network thread).
  using WriteFn = std::function<void(base::ByteView packet)>;

  // Takes a runtime reference and registers the connection's address.
  static std::shared_ptr<Transport> New(std::weak_ptr<engine::NetLoop> loop, Options opts,
                                        WriteFn write);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Before `Start`; the layer above, which outlives the association.
  void SetUpper(Upper* upper) { upper_ = upper; }

  // Creates the association and connects to the remote's port; an error
  // leaves none. Nothing to do if it is started already.
  base::Error Start(uint16_t remote_port);
  bool started() const { return assoc_ && assoc_->started(); }
  // Inside `Read` (an `Upper` call made by it).
  bool reading() const { return assoc_ && assoc_->reading(); }

  // One SCTP packet from the layer below; dropped before `Start`.
  void Input(base::ByteView packet);
  // Reads until nothing is readable or the layer above holds a message.
  void Read();
  Association::SendResult Send(uint16_t sid, uint32_t ppid, base::ByteView payload,
                               const Association::SendOptions& opts);
  bool ResetStream(uint16_t sid);
  bool Shutdown();
  // Closes the association (an ABORT if it is still up) and takes the
  // address off usrsctp's list, so no packet reaches it any more.
  void Close();
  // Once the network thread is gone: frees the association, removes the
  // route and drops the runtime reference. Idempotent.
  void Detach();

  // Where the association, its pacer and the process's stack stand, for
  // people (diagnostics).
  std::string Describe() const;

  // Endpoint.
  void OnSctpOutput(uint8_t* packet, size_t len) override;
  void OnSctpUpcall() override;

 private:
  Transport(std::weak_ptr<engine::NetLoop> loop, Options opts, WriteFn write);

  // One packet from usrsctp, on the network thread.
  void Emit(base::ByteView packet);
  // Reads the association's pacing rate, if a millisecond has passed.
  void RefreshRate(Pacer::Clock::time_point now, bool force);
  // Sends what the schedule allows and arms the timer for the rest.
  void Pace();
  // A tick after `wait`, unless one is armed already or nothing waits.
  void Arm(std::optional<Pacer::Clock::duration> wait);
  static gboolean OnPaceTimer(gpointer data);

  const std::weak_ptr<engine::NetLoop> loop_;
  const Options opts_;
  const WriteFn write_;
  Upper* upper_ = nullptr;
  uintptr_t addr_ = 0;
  bool acquired_ = false;
  uintptr_t timer_loop_ = 0;  // sctp::AddTimerLoop's id, until Close
  std::unique_ptr<Association> assoc_;
  std::atomic<bool> upcall_posted_{false};
  Pacer pacer_;
  Pacer::Clock::time_point rate_read_{};
  guint pace_timer_ = 0;
};

}  // namespace kestry::rtc::sctp

#endif  // KESTRY_INTERNAL_RTC_SCTP_TRANSPORT_H_
