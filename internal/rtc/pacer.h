// Spreads a connection's outgoing SCTP data packets over time at the rate
// the congestion control asks for, instead of sending each window's worth
// the moment acknowledgements open it.
//
// A token schedule: sending credit accrues at the rate and a packet may
// leave while there is credit, taking its size off (credit may go one
// packet negative). Credit saved while idle is capped at `max_burst` of
// the rate (and at least `min_burst_bytes`), so a pause does not turn into
// a burst when sending resumes. Credit that accrues while packets wait is
// not capped: a call that comes late sends what was due by then, so a
// thread that wakes late does not fall behind the rate for good (the
// delivery rate the congestion control measures would follow it down).
//
// The queue never drops. Everything in it counts as in flight for the SCTP
// stack, whose window therefore bounds it; the byte bound is a backstop for
// a window far ahead of the pacing rate, and at the bound the oldest
// packets leave at once. A dropped packet would look like loss to the stack
// and cost a retransmission; sending early costs only the smoothing.
//
// Threads: one (the connection's network thread). No clock of its own:
// every call takes `now`.
#ifndef KESTRY_INTERNAL_RTC_PACER_H_
#define KESTRY_INTERNAL_RTC_PACER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "internal/base/bytes.h"

namespace kestry::rtc {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    size_t max_queue_bytes = 2 << 20;
    std::chrono::microseconds max_burst{2000};
    size_t min_burst_bytes = 4 * 1200;
  };
  using Out = std::function<void(base::ByteView packet)>;

  explicit Pacer(Options opts) : opts_(opts) {}

  // Bytes per second; 0 sends every packet as soon as it comes.
  void SetRate(uint64_t rate, Clock::time_point now);
  uint64_t rate() const { return rate_; }
  // Nothing queued and no rate: a packet may bypass the queue.
  bool idle() const { return rate_ == 0 && queue_.empty(); }

  // Queues a copy of `packet`, then sends what may leave by `now`; returns
  // what `Release` does.
  std::optional<Clock::duration> Push(base::ByteView packet, Clock::time_point now, const Out& out);
  // Sends what may leave by `now`. Returns how long until the next queued
  // packet may leave; nullopt once the queue is empty.
  std::optional<Clock::duration> Release(Clock::time_point now, const Out& out);
  // Drops what is queued.
  void Clear();

  size_t queued_bytes() const { return queued_; }
  size_t queued_packets() const { return queue_.size(); }
  // Buffers of packets that left, kept for the next ones (tests).
  size_t spare_buffers() const { return spare_.size(); }

 private:
  void Refill(Clock::time_point now);
  std::optional<Clock::duration> Send(const Out& out);
  double Cap() const;

  const Options opts_;
  uint64_t rate_ = 0;
  double credit_ = 0;
  Clock::time_point last_{};
  std::deque<base::Bytes> queue_;
  size_t queued_ = 0;
  // While a rate holds packets back, each one that comes is queued as
  // another leaves: the buffers of those that left carry the next ones, so
  // a paced packet costs no allocation.
  std::vector<base::Bytes> spare_;
};

// Whether an SCTP packet carries user data (DATA or I-DATA chunks): those
// are paced; control packets (SACKs, heartbeats, handshakes) are not.
bool CarriesSctpData(base::ByteView packet);

}  // namespace kestry::rtc

#endif  // KESTRY_INTERNAL_RTC_PACER_H_
