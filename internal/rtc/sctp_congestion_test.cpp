// The model congestion control: its arithmetic on its own (and on a
// simulated path), the setting that picks it, and an association with the
// loss-based control on one side and the model on the other.
#include <gtest/gtest.h>
#include <sctp_cc_model.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "internal/base/sync.h"
#include "internal/rtc/net_loop.h"
#include "internal/rtc/pacer.h"
#include "internal/rtc/sctp_transport.h"

namespace kestry::rtc::sctp {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMtu = 1200;

// A spike stays the maximum for the window's rounds and is gone the round
// after; a later, larger sample replaces the maximum at once.
TEST(CongestionModelTest, WindowedMaxKeepsASpikeForTheWindowOnly) {
  struct Case {
    uint32_t window;
    uint32_t spike_round;
  };
  for (Case c : {Case{10, 5}, Case{10, 1}, Case{4, 7}}) {
    SCOPED_TRACE(c.window);
    sctp_ccm_maxf f;
    sctp_ccm_maxf_reset(&f, 0, 100);
    for (uint32_t r = 1; r <= c.spike_round + c.window + 3; ++r) {
      uint64_t v = r == c.spike_round ? 500 : 100 + r % 3;
      uint64_t got = sctp_ccm_maxf_update(&f, c.window, r, v);
      if (r >= c.spike_round && r <= c.spike_round + c.window) {
        EXPECT_EQ(got, 500u) << r;
      } else {
        EXPECT_LE(got, 102u) << r;
        EXPECT_GE(got, v) << r;
      }
    }
    EXPECT_EQ(sctp_ccm_maxf_update(&f, c.window, 1000, 700), 700u);
  }
}

TEST(CongestionModelTest, GainCycleProbesDrainsAndAveragesToOne) {
  uint32_t sum = 0, above = 0, below = 0;
  for (uint8_t i = 0; i < SCTP_CCM_CYCLE_LEN; ++i) {
    uint32_t g = sctp_ccm_cycle_gain(i);
    sum += g;
    above += g > SCTP_CCM_GAIN_UNIT;
    below += g < SCTP_CCM_GAIN_UNIT;
  }
  EXPECT_EQ(sum, uint32_t(SCTP_CCM_CYCLE_LEN * SCTP_CCM_GAIN_UNIT));
  EXPECT_EQ(above, 1u);
  EXPECT_EQ(below, 1u);
  // The drain phase comes right after the probe.
  EXPECT_GT(sctp_ccm_cycle_gain(0), uint32_t(SCTP_CCM_GAIN_UNIT));
  EXPECT_LT(sctp_ccm_cycle_gain(1), uint32_t(SCTP_CCM_GAIN_UNIT));
  EXPECT_EQ(sctp_ccm_cycle_gain(SCTP_CCM_CYCLE_LEN + 1), sctp_ccm_cycle_gain(1));
}

TEST(CongestionModelTest, LossThresholdIgnoresRandomLossAndFewPackets) {
  struct Case {
    uint64_t delivered_packets;
    uint64_t lost_packets;
    bool congested;
  };
  const Case cases[] = {
      // Marks for fast retransmission, which run up to four times the
      // packets lost: 5% random loss was measured at 16-20%.
      {990, 10, false},                  // 1%
      {950, 50, false},                  // 5%
      {800, 200, false},                 // 20%
      {700, 300, true},                  // 30%
      {550, 450, true},                  // 45%
      {500, 500, true},  {5, 5, false},  // half, but too few packets to tell
      {10, 8, true},                     // enough of them
      {0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(sctp_ccm_loss_exceeds(c.delivered_packets * kMtu, c.lost_packets * kMtu, kMtu)),
              c.congested)
        << c.delivered_packets << "/" << c.lost_packets;
  }
}

TEST(CongestionModelTest, WindowIsTheGainTimesTheBdpWithAFloor) {
  struct Case {
    uint64_t bw;
    uint64_t rtt_us;
    uint32_t gain;
    uint32_t cwnd;
  };
  const Case cases[] = {
      {1'000'000, 40'000, 512, 80'000},
      {16'000'000, 40'000, 256, 640'000},
      {16'000'000, 100'000, 739, 4'618'750},
      {10'000, 40'000, 512, 4 * kMtu},  // floor
      {0, 0, 512, 4 * kMtu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sctp_ccm_cwnd_from_bdp(c.bw, c.rtt_us, c.gain, kMtu), c.cwnd) << c.bw;
  }
}

// The bound a congested round puts on the window: seven tenths of the
// window (or of the bound so far), never below what carries the rate
// estimate and its probe at the RTT seen, nor below four packets.
TEST(CongestionModelTest, LossBoundsTheWindowAboveWhatCarriesTheRate) {
  struct Case {
    uint32_t inflight_hi;
    uint32_t cwnd;
    uint64_t bw;
    uint64_t srtt_us;
    uint32_t bound;
  };
  const Case cases[] = {
      {0, 400'000, 2'500'000, 80'000, 279'687},        // 0.7 of the window
      {200'000, 400'000, 1'000'000, 40'000, 139'843},  // 0.7 of the bound so far
      {0, 100'000, 2'500'000, 80'000, 250'000},        // 1.25 times the rate at the RTT
      {0, kMtu, 2'500'000, 40'000, 125'000},           // a window just reset by a time-out
      {0, kMtu, 0, 0, 4 * kMtu},                       // floor
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sctp_ccm_inflight_hi_after_loss(c.inflight_hi, c.cwnd, c.bw, c.srtt_us, kMtu),
              c.bound)
        << c.inflight_hi << " " << c.cwnd << " " << c.bw;
  }
  // A clean round lets the bound grow by an eighth and a packet; none stays none.
  EXPECT_EQ(sctp_ccm_inflight_hi_after_clean_round(80'000, kMtu), 80'000u + 10'000 + kMtu);
  EXPECT_EQ(sctp_ccm_inflight_hi_after_clean_round(0, kMtu), 0u);
}

// The model past startup, cruising at `bw` over a minimum RTT of `rtt_us`.
sctp_ccm Cruising(uint64_t bw, uint64_t rtt_us) {
  sctp_ccm m;
  sctp_ccm_init(&m, kMtu, 0);
  m.filled_pipe = 1;
  m.mode = SCTP_CCM_PROBE_BW;
  m.cycle_idx = 2;
  m.min_rtt_us = rtt_us;
  m.srtt_us = rtt_us;
  sctp_ccm_maxf_reset(&m.bw, 0, bw);
  return m;
}

// One round trip of `step_us` in which `acked` bytes were acknowledged and
// `marked` marked for fast retransmission, the RTT at `rtt_us`. Returns the
// window.
uint32_t Round(sctp_ccm& m, uint64_t& now, uint64_t step_us, uint64_t acked, uint64_t marked,
               uint64_t rtt_us, uint32_t cwnd) {
  now += step_us;
  if (marked > 0) sctp_ccm_on_loss(&m, marked);
  sctp_ccm_on_rtt(&m, rtt_us);
  return sctp_ccm_on_ack(&m, now, uint32_t(acked), cwnd, cwnd, 0);
}

// A bottleneck that another flow keeps full (one that ignores loss): what
// this flow sends gets through up to its share, less the drops of the full
// queue, and the marks for fast retransmission run past the threshold every
// round. The rate estimate follows what the flow delivers, probes
// included, so it holds its share; cutting the estimate by 15% on each
// congested round instead held it at about a fifth of the share here.
// Loss of 8% of the packets, marked at 40% of what was sent.
TEST(CongestionModelTest, LossFromAQueueAnotherFlowKeepsFullLeavesTheShare) {
  struct Case {
    uint64_t share;
    uint64_t start;  // the estimate when the competition begins
  };
  for (Case c :
       {Case{2'500'000, 5'000'000}, Case{2'500'000, 2'500'000}, Case{500'000, 4'000'000}}) {
    SCOPED_TRACE(c.share);
    constexpr uint64_t kRtt = 40'000, kStep = 41'000, kQueuedRtt = 80'000;
    sctp_ccm m = Cruising(c.start, kRtt);
    uint64_t now = 0;
    uint32_t cwnd = sctp_ccm_target_cwnd(&m);
    double delivered = 0;
    const int rounds = 200;
    for (int r = 0; r < rounds; ++r) {
      const double rate = std::min(double(sctp_ccm_pacing_rate(&m)), cwnd * 1e6 / kQueuedRtt);
      const double sent = rate * kStep / 1e6;
      const double through = std::min(sent * 0.92, double(c.share) * kStep / 1e6);
      cwnd = Round(m, now, kStep, uint64_t(through), uint64_t(sent * 0.4), kQueuedRtt, cwnd);
      if (r >= rounds / 2) delivered += through;
    }
    const double goodput = delivered / (rounds / 2 * kStep / 1e6);
    EXPECT_GE(goodput, 0.8 * double(c.share));
    EXPECT_GE(sctp_ccm_maxf_get(&m.bw), uint64_t(0.9 * double(c.share)));
    // The window still carries the rate at the RTT of the full queue.
    EXPECT_GE(uint64_t(cwnd), sctp_ccm_maxf_get(&m.bw) * kQueuedRtt / 1'000'000);
  }
}

// Outside a probe one congested round leaves the window alone (a burst of
// loss); two in a row bound it, below the window the model gives without
// the loss (a twin fed the same acknowledgements) but not below what
// carries the rate and its probe at the RTT seen. Clean rounds lift the
// bound again until it no longer binds. A congested round while probing
// bounds it at once and ends the probe.
TEST(CongestionModelTest, PersistentLossBoundsTheWindowAndCleanRoundsLiftIt) {
  constexpr uint64_t kBw = 2'500'000, kRtt = 40'000, kStep = 41'000;
  const uint64_t per_round = kBw * kStep / 1'000'000;
  sctp_ccm m = Cruising(kBw, kRtt), twin = m;
  uint64_t now = 0, twin_now = 0;
  uint32_t cwnd = sctp_ccm_target_cwnd(&m), twin_cwnd = cwnd;
  auto round = [&](uint64_t marked) {
    m.cycle_idx = twin.cycle_idx = 3;  // cruising
    cwnd = Round(m, now, kStep, per_round, marked, kRtt, cwnd);
    twin_cwnd = Round(twin, twin_now, kStep, per_round, 0, kRtt, twin_cwnd);
  };
  round(per_round / 2);
  EXPECT_EQ(m.inflight_hi, 0u);
  EXPECT_EQ(cwnd, twin_cwnd);
  round(per_round / 2);
  EXPECT_GT(m.inflight_hi, 0u);
  EXPECT_LT(sctp_ccm_target_cwnd(&m), sctp_ccm_target_cwnd(&twin));
  EXPECT_GE(sctp_ccm_target_cwnd(&m),
            kBw * kRtt / 1'000'000 * SCTP_CCM_PROBE_GAIN / SCTP_CCM_GAIN_UNIT);
  EXPECT_EQ(sctp_ccm_maxf_get(&m.bw), kBw);
  for (int r = 0; r < 20 && m.inflight_hi != 0; ++r) round(0);
  EXPECT_EQ(m.inflight_hi, 0u);
  EXPECT_EQ(sctp_ccm_target_cwnd(&m), sctp_ccm_target_cwnd(&twin));

  sctp_ccm probe = Cruising(kBw, kRtt);
  now = 0;
  probe.cycle_idx = 0;
  Round(probe, now, kRtt, per_round, per_round / 2, kRtt, sctp_ccm_target_cwnd(&probe));
  EXPECT_GT(probe.inflight_hi, 0u);
  EXPECT_EQ(probe.cycle_idx, 1u);  // draining what the probe queued
}

// A retransmission time-out takes the window to one packet and the stack
// regrows it by what is acknowledged; the rounds of that regrowth measure
// the small window, not the path, and leave the estimate. Here half the
// window is acknowledged a round (the rest waits in the pacer), so the
// regrowth takes more rounds than the estimate's window; before, those
// rounds replaced the estimate with their own rate.
TEST(CongestionModelTest, RegrowthAfterATimeoutLeavesTheEstimate) {
  constexpr uint64_t kBw = 5'000'000, kRtt = 40'000, kStep = 41'000;
  sctp_ccm m = Cruising(kBw, kRtt);
  uint64_t now = 0;
  uint32_t cwnd = kMtu;
  int rounds = 0;
  while (cwnd < sctp_ccm_target_cwnd(&m) && rounds < 40) {
    cwnd =
        Round(m, now, kStep, std::min<uint64_t>(cwnd / 2, kBw * kStep / 1'000'000), 0, kRtt, cwnd);
    ++rounds;
  }
  EXPECT_GT(rounds, SCTP_CCM_BW_ROUNDS);
  EXPECT_LT(rounds, 40);
  EXPECT_EQ(sctp_ccm_maxf_get(&m.bw), kBw);
}

// After a retransmission time-out the stack holds the window at one packet
// until the retransmission is acknowledged: acknowledgements that leave the
// cumulative ack where it was (gap reports) only grow it as before, and a
// second time-out before any arrives keeps it there. The first one that
// moves the cumulative ack gives the model's window back at once (or the
// window before the time-out, if that was smaller), once; the estimates
// are left as they were.
TEST(CongestionModelTest, TimeoutWindowReturnsWhenItsRetransmissionIsAcked) {
  constexpr uint64_t kBw = 5'000'000, kRtt = 40'000;
  sctp_ccm m = Cruising(kBw, kRtt);
  const uint32_t model = sctp_ccm_target_cwnd(&m);
  ASSERT_GT(model, 20 * kMtu);
  uint64_t now = 0;

  // No time-out: a moving cumulative ack changes nothing.
  EXPECT_EQ(sctp_ccm_on_cum_ack(&m, 6 * kMtu), 6 * kMtu);

  sctp_ccm_on_timeout(&m, model);
  uint32_t cwnd = kMtu;  // the stack's reset
  // Gap reports only: growth by what they acknowledge, from the floor.
  cwnd = sctp_ccm_on_ack(&m, now += 10'000, 0, 0, cwnd, 0);
  EXPECT_EQ(cwnd, SCTP_CCM_MIN_CWND_PACKETS * kMtu);
  cwnd = sctp_ccm_on_ack(&m, now += 10'000, kMtu, 0, cwnd, 0);
  EXPECT_EQ(cwnd, (SCTP_CCM_MIN_CWND_PACKETS + 1) * kMtu);
  // A second time-out with nothing acknowledged since: one packet again,
  // and the window to return to is still the one before the first.
  sctp_ccm_on_timeout(&m, cwnd);
  cwnd = kMtu;
  EXPECT_EQ(cwnd, kMtu);
  // The retransmission arrives.
  cwnd = sctp_ccm_on_ack(&m, now += 10'000, kMtu, 0, cwnd, 0);
  cwnd = sctp_ccm_on_cum_ack(&m, cwnd);
  EXPECT_EQ(cwnd, model);
  EXPECT_EQ(sctp_ccm_maxf_get(&m.bw), kBw);
  EXPECT_EQ(m.min_rtt_us, kRtt);
  // Only once: later cumulative acks leave the window to the model.
  EXPECT_EQ(sctp_ccm_on_cum_ack(&m, 6 * kMtu), 6 * kMtu);

  // A window below the model's before the time-out is what comes back.
  sctp_ccm small = Cruising(kBw, kRtt);
  sctp_ccm_on_timeout(&small, 10 * kMtu);
  EXPECT_EQ(sctp_ccm_on_cum_ack(&small, kMtu), 10 * kMtu);
  // While probing the RTT, no more than the probe's window.
  sctp_ccm probing = Cruising(kBw, kRtt);
  sctp_ccm_on_timeout(&probing, model);
  probing.mode = SCTP_CCM_PROBE_RTT;
  EXPECT_EQ(sctp_ccm_on_cum_ack(&probing, kMtu), SCTP_CCM_MIN_CWND_PACKETS * kMtu);
  // Nothing measured yet: nothing to return to, growth goes on.
  sctp_ccm fresh;
  sctp_ccm_init(&fresh, kMtu, 0);
  sctp_ccm_on_timeout(&fresh, 10 * kMtu);
  EXPECT_EQ(sctp_ccm_on_cum_ack(&fresh, kMtu), kMtu);
}

// The round a time-out stalled measures the stall: it only raises the
// estimate, even when the window is already back to the model's.
TEST(CongestionModelTest, TheRoundATimeoutStalledLeavesTheEstimate) {
  constexpr uint64_t kBw = 5'000'000, kRtt = 40'000;
  sctp_ccm m = Cruising(kBw, kRtt);
  const uint32_t model = sctp_ccm_target_cwnd(&m);
  uint64_t now = 0;
  uint32_t cwnd = model;
  for (int r = 0; r < SCTP_CCM_BW_ROUNDS + 2; ++r) {
    sctp_ccm_on_timeout(&m, cwnd);
    // 300 ms of stall, then the retransmission and a packet more, taken
    // with the window at the model's (as a stack that restored it first
    // would pass it): not the regrowth, the time-out marks the round.
    cwnd = Round(m, now, 300'000, 2 * kMtu, 0, kRtt, model);
    cwnd = sctp_ccm_on_cum_ack(&m, cwnd);
    EXPECT_GE(cwnd, model);
  }
  EXPECT_EQ(sctp_ccm_maxf_get(&m.bw), kBw);
}

// A fluid path: a bottleneck of `bw` bytes a second with a queue, `rtt_us`
// of propagation, and a fixed fraction of what it carries lost. The sender
// sends what cwnd and the pacing rate allow, one `step_us` at a time. With
// `pacer_in_flight`, as in kestry, the stack hands over at once all that
// cwnd allows and a pacer below it lets that out at the rate, so the stack's
// flight counts what waits in the pacer too and stays at cwnd.
// With `ack_every_us`, the acknowledgements come in bursts, all that
// arrived in each such interval at its end (a receiver that acknowledges in
// batches).
struct PathOptions {
  bool pacer_in_flight = false;
  uint64_t step_us = 1000;
  uint64_t ack_every_us = 0;
};

struct PathRun {
  double goodput = 0;  // bytes per second over the last half
  uint64_t bw_estimate = 0;
  uint64_t min_rtt_us = 0;
  double max_queue = 0;          // bytes, over the last half
  double mean_queue = 0;         // bytes, over the last half
  double max_flight = 0;         // the stack's flight, bytes, over the last half
  double drain_end_flight = -1;  // the stack's flight when the drain ended
  uint64_t extra_acked = 0;      // the model's allowance for bursts, at the end
};

PathRun RunPath(double bw, uint64_t rtt_us, double loss, int seconds, PathOptions o = {}) {
  sctp_ccm m;
  sctp_ccm_init(&m, kMtu, 0);
  uint32_t cwnd = 10 * kMtu;
  double queue = 0, inflight = 0, delivered = 0, paced = 0;
  struct Returning {
    uint64_t at;
    double bytes;
    uint64_t rtt;
  };
  std::deque<Returning> returning;
  PathRun run;
  const uint64_t steps = uint64_t(seconds) * 1000000 / o.step_us;
  const double step_s = double(o.step_us) / 1e6;
  double queue_sum = 0;
  for (uint64_t step = 1; step <= steps; ++step) {
    uint64_t now = step * o.step_us;
    const uint8_t mode = m.mode;
    double acked = 0, lost = 0;
    uint64_t rtt = 0;
    while (!returning.empty() && returning.front().at <= now) {
      acked += returning.front().bytes * (1 - loss);
      lost += returning.front().bytes * loss;
      rtt = returning.front().rtt;
      returning.pop_front();
    }
    if (acked + lost > 0) {
      inflight -= acked + lost;
      sctp_ccm_on_rtt(&m, rtt);
      if (lost > 0) sctp_ccm_on_loss(&m, uint64_t(lost));
      cwnd = sctp_ccm_on_ack(&m, now, uint32_t(acked), uint32_t(std::max(inflight, 0.0)), cwnd, 0);
      if (step > steps / 2) delivered += acked;
      if (mode == SCTP_CCM_DRAIN && m.mode != SCTP_CCM_DRAIN && run.drain_end_flight < 0) {
        run.drain_end_flight = inflight;
      }
    }
    double rate = double(sctp_ccm_pacing_rate(&m));
    double room = std::max(0.0, double(cwnd) - inflight);
    double send;
    if (o.pacer_in_flight) {
      inflight += room;
      paced += room;
      send = rate > 0 ? std::min(paced, rate * step_s) : paced;
      paced -= send;
    } else {
      send = rate > 0 ? std::min(room, rate * step_s) : room;
      inflight += send;
    }
    queue += send;
    double served = std::min(queue, bw * step_s);
    queue -= served;
    uint64_t at = now + rtt_us;
    if (o.ack_every_us != 0) at = (at + o.ack_every_us - 1) / o.ack_every_us * o.ack_every_us;
    returning.push_back({at, served, rtt_us + uint64_t(queue / bw * 1e6)});
    if (step > steps / 2) {
      run.max_queue = std::max(run.max_queue, queue);
      run.max_flight = std::max(run.max_flight, inflight);
      queue_sum += queue;
    }
  }
  run.mean_queue = queue_sum / double(steps - steps / 2);
  run.extra_acked = sctp_ccm_maxf_get(&m.extra_acked);
  run.goodput = delivered / (seconds / 2.0);
  run.bw_estimate = sctp_ccm_maxf_get(&m.bw);
  run.min_rtt_us = m.min_rtt_us;
  return run;
}

// Random loss up to 5% costs about the data lost and no more; the queue
// the model keeps at the bottleneck stays near one BDP. Loss far past the
// threshold brings the estimate down.
TEST(CongestionModelTest, SimulatedPathKeepsRateUnderRandomLoss) {
  constexpr double kBw = 4e6;
  constexpr uint64_t kRtt = 40'000;
  const double bdp = kBw * kRtt / 1e6;
  for (double loss : {0.0, 0.01, 0.05}) {
    SCOPED_TRACE(loss);
    PathRun r = RunPath(kBw, kRtt, loss, 30);
    EXPECT_GE(r.goodput, 0.85 * kBw * (1 - loss));
    EXPECT_GE(r.bw_estimate, uint64_t(0.9 * kBw * (1 - loss)));
    EXPECT_LE(r.bw_estimate, uint64_t(1.3 * kBw));
    EXPECT_GE(r.min_rtt_us, kRtt);
    EXPECT_LE(r.min_rtt_us, kRtt + 2000);
    EXPECT_LE(r.max_queue, 1.5 * bdp);
  }
  PathRun heavy = RunPath(kBw, kRtt, 0.5, 30);
  EXPECT_LT(double(heavy.bw_estimate), 0.5 * kBw);
}

// The same with the pacer below the stack, where the stack's flight never
// falls while there is data to send: the drain after startup still ends,
// and what is paced below the rate on purpose (draining, probing the RTT)
// does not pull the estimate down. Before, the drain never ended and each
// window of rounds took the estimate down to a third of itself, to a few
// KiB/s, and packets waited in the pacer past the retransmission timer.
// Both a WAN path and a loopback one (an RTT of a few hundred microseconds).
TEST(CongestionModelTest, SimulatedPathKeepsRateWithThePacerCountedInFlight) {
  struct Case {
    double bw;
    uint64_t rtt_us;
    double loss;
    uint64_t step_us;
    int seconds;  // the goodput is of the second half
  };
  const Case cases[] = {
      {4e6, 40'000, 0.0, 1000, 10},
      {4e6, 40'000, 0.01, 1000, 10},
      {50e6, 300, 0.0, 50, 12},  // with an RTT probe at 10 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bw << " B/s, " << c.rtt_us << " us, loss " << c.loss);
    PathRun r =
        RunPath(c.bw, c.rtt_us, c.loss, c.seconds, {.pacer_in_flight = true, .step_us = c.step_us});
    EXPECT_GE(r.goodput, 0.85 * c.bw * (1 - c.loss));
    EXPECT_GE(r.bw_estimate, uint64_t(0.85 * c.bw * (1 - c.loss)));
    EXPECT_LE(r.bw_estimate, uint64_t(1.3 * c.bw));
  }
}

// Past startup the flight stays near the BDP and the bottleneck's queue
// near empty, with the pacer's packets counted in flight as in kestry and
// without: the drain after startup ends with the flight at the BDP, and
// what is in flight later is the BDP, a quarter more while probing, and
// the allowance for bursts of acknowledgements. Before, the window was
// twice the BDP and the allowance, the drain ended after three rounds with
// the flight still at that window, and 1.2-1.5 BDP stood in the queue of a
// real link.
TEST(CongestionModelTest, SimulatedPathKeepsTheFlightNearTheBdpAndNoStandingQueue) {
  struct Case {
    double bw;
    uint64_t rtt_us;
    bool pacer_in_flight;
    uint64_t ack_every_us;
  };
  const Case cases[] = {
      {5e6, 40'000, true, 0},
      {5e6, 40'000, false, 0},
      {5e6, 40'000, true, 4000},  // acknowledgements batched
      {1e6, 100'000, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bw << " B/s, " << c.rtt_us << " us, pacer "
                                    << c.pacer_in_flight << ", acks every " << c.ack_every_us);
    const double bdp = c.bw * double(c.rtt_us) / 1e6;
    PathRun r = RunPath(c.bw, c.rtt_us, 0.0, 12,
                        {.pacer_in_flight = c.pacer_in_flight, .ack_every_us = c.ack_every_us});
    ASSERT_GE(r.drain_end_flight, 0) << "the drain never ended";
    EXPECT_LE(r.drain_end_flight, bdp + 2 * kMtu);
    EXPECT_LE(r.max_flight, 1.25 * bdp + double(r.extra_acked) + 4 * kMtu);
    EXPECT_LE(r.max_queue, 0.3 * bdp + double(r.extra_acked));
    EXPECT_LE(r.mean_queue, 0.05 * bdp);
    EXPECT_GE(r.goodput, 0.9 * c.bw);
  }
}

// The allowance for bursts of acknowledgements follows the bursts measured:
// about what arrives between two of them, never a fixed share of the rate
// (before, up to 100 ms of it, 2.5 BDP here).
TEST(CongestionModelTest, BurstAllowanceFollowsTheMeasuredAckAggregation) {
  constexpr double kBw = 5e6;
  constexpr uint64_t kRtt = 40'000;
  for (uint64_t every : {0ull, 4'000ull, 10'000ull, 20'000ull}) {
    SCOPED_TRACE(every);
    PathRun r = RunPath(kBw, kRtt, 0.0, 8, {.pacer_in_flight = true, .ack_every_us = every});
    // Acknowledgements every step at the least.
    const double burst = kBw * double(std::max<uint64_t>(every, 1000)) / 1e6;
    EXPECT_LE(double(r.extra_acked), 1.5 * burst + 4 * kMtu);
    EXPECT_GE(double(r.extra_acked), 0.5 * burst);
    EXPECT_GE(r.goodput, 0.9 * kBw);
  }
}

// One bottleneck serving `bw` bytes a second behind a base RTT of `rtt_us`,
// stepped every millisecond up to `end_us`: the model sends what its window
// and its pacing rate allow, each step's service is acknowledged one RTT
// later, and the RTT it sees carries the queue's delay. `each` sees the time
// and the queue after every step.
void RunBottleneck(sctp_ccm& m, uint32_t& cwnd, double bw, uint64_t rtt_us, uint64_t end_us,
                   const std::function<void(uint64_t now, double queue)>& each) {
  double queue = 0, inflight = 0;
  struct Returning {
    uint64_t at;
    double bytes;
  };
  std::deque<Returning> returning;
  for (uint64_t now = 1000; now <= end_us; now += 1000) {
    double acked = 0;
    while (!returning.empty() && returning.front().at <= now) {
      acked += returning.front().bytes;
      returning.pop_front();
    }
    if (acked > 0) {
      inflight -= acked;
      sctp_ccm_on_rtt(&m, rtt_us + uint64_t(queue / bw * 1e6));
      cwnd = sctp_ccm_on_ack(&m, now, uint32_t(acked), uint32_t(inflight), cwnd, 0);
    }
    const double send =
        std::min(std::max(0.0, double(cwnd) - inflight), double(sctp_ccm_pacing_rate(&m)) / 1000);
    inflight += send;
    queue += send;
    const double served = std::min(queue, bw / 1000);
    queue -= served;
    returning.push_back({now + rtt_us, served});
    each(now, queue);
  }
}

// A rate estimate a fifth above what the path carries (a sample from acks
// that came bunched, or the path's rate falling) fills the queue only up to
// the window: what stands in it is the fifth of the BDP, and for a round
// the probe's quarter more and half the queue the cycle before it left,
// where a window of twice the BDP kept 1.4 BDP there, until the estimate's
// window of rounds let the spike go.
TEST(CongestionModelTest, ARateEstimateAboveThePathQueuesNoMoreThanTheWindowAllows) {
  constexpr double kBw = 4e6;
  constexpr uint64_t kRtt = 40'000;
  const double bdp = kBw * kRtt / 1e6;
  sctp_ccm m = Cruising(uint64_t(1.2 * kBw), kRtt);
  uint32_t cwnd = sctp_ccm_target_cwnd(&m);
  EXPECT_LE(double(cwnd), 1.2 * bdp + 4 * kMtu);
  // The stack's window bounds what is sent, the bottleneck serves kBw.
  double max_queue = 0, queue_sum = 0;
  int steps = 0;
  RunBottleneck(m, cwnd, kBw, kRtt, SCTP_CCM_BW_ROUNDS * kRtt, [&](uint64_t, double queue) {
    max_queue = std::max(max_queue, queue);
    queue_sum += queue;
    ++steps;
  });
  const double extra = double(sctp_ccm_maxf_get(&m.extra_acked));
  EXPECT_LE(queue_sum / steps, 0.3 * bdp + extra);
  EXPECT_LE(max_queue, 0.7 * bdp + extra + 2 * kMtu);
}

// A queue that others keep (the RTT stays 40 ms above the minimum through a
// whole cycle of the probing gains, the phase below the rate included) adds
// SCTP_CCM_HELD_QUEUE_GAIN of what the rate delivers in that delay to the
// window, so a flow that keeps no queue of its own still carries its rate
// beside one that does; a queue only while probing (the flow's own, drained
// right after) adds nothing. Acknowledgements every millisecond.
TEST(CongestionModelTest, AQueueHeldThroughACycleWidensTheWindowByItsShare) {
  constexpr uint64_t kBw = 4'000'000, kRtt = 40'000, kQueued = 40'000;
  struct Case {
    bool held_when_cruising;
    uint64_t extra;  // of the window over the twin's
  };
  const Case cases[] = {
      {true, kBw * kQueued / 1'000'000 * SCTP_CCM_HELD_QUEUE_GAIN / SCTP_CCM_GAIN_UNIT},
      {false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_when_cruising);
    sctp_ccm m = Cruising(kBw, kRtt), twin = m;
    uint32_t cwnd = sctp_ccm_target_cwnd(&m), twin_cwnd = cwnd;
    const uint32_t per_ms = kBw / 1000;
    // Three cycles, then on into the cruise of the next.
    for (uint64_t now = 1000; now <= 3 * SCTP_CCM_CYCLE_LEN * kRtt || m.cycle_idx != 4;
         now += 1000) {
      const bool probing = m.cycle_idx == 0;
      sctp_ccm_on_rtt(&m, c.held_when_cruising || probing ? kRtt + kQueued : kRtt);
      cwnd = sctp_ccm_on_ack(&m, now, per_ms, cwnd, cwnd, 0);
      sctp_ccm_on_rtt(&twin, kRtt);
      twin_cwnd = sctp_ccm_on_ack(&twin, now, per_ms, twin_cwnd, twin_cwnd, 0);
      ASSERT_EQ(m.cycle_idx, twin.cycle_idx);
    }
    EXPECT_NEAR(double(sctp_ccm_target_cwnd(&m)), double(sctp_ccm_target_cwnd(&twin) + c.extra),
                double(kMtu));
    EXPECT_EQ(m.min_rtt_us, kRtt);
  }
}

// A bottleneck of `bw` bytes a second with a drop-tail queue of
// `queue_bytes`, `rtt_us` of propagation, shared first in first out by the
// model and one competing flow that keeps its own model of the path and
// ignores loss: the largest rate it delivered over its last ten round trips,
// paced with the same cycle of gains, in flight at most twice that rate at
// the path's RTT (which fills a queue of a BDP on its own), after a startup
// at 2.89 times the rate, and four packets in flight for 200 ms every 10 s. Both start together;
// the shares are of the last half, in bytes a second. What the full queue drops is reported to the
// model as marked one round trip later.
struct SharedRun {
  double model = 0;
  double other = 0;
};

SharedRun RunShared(double bw, uint64_t rtt_us, double queue_bytes, int seconds) {
  constexpr uint64_t kStep = 1000;
  sctp_ccm m;
  sctp_ccm_init(&m, kMtu, 0);
  uint32_t cwnd = 10 * kMtu;
  double m_inflight = 0;
  // The competitor.
  sctp_ccm_maxf o_bw;
  sctp_ccm_maxf_reset(&o_bw, 0, 0);
  uint32_t o_round = 0;
  uint64_t o_round_start = 0, o_phase_start = 0;
  double o_round_delivered = 0, o_inflight = 0, o_last_bw = 0;
  int o_flat_rounds = 0, o_phase = 0;
  bool o_startup = true, o_drain = false;

  struct Packet {
    bool model;
    double bytes;
    uint64_t queued_at;
  };
  std::deque<Packet> queue;
  double queued = 0;
  struct Returning {
    uint64_t at;
    bool model;
    double acked;
    double lost;
    uint64_t rtt;
  };
  std::deque<Returning> returning;
  SharedRun run;
  const uint64_t steps = uint64_t(seconds) * 1'000'000 / kStep;
  const double step_s = double(kStep) / 1e6;
  for (uint64_t step = 1; step <= steps; ++step) {
    const uint64_t now = step * kStep;
    double m_acked = 0, m_lost = 0, o_acked = 0;
    uint64_t m_rtt = 0;
    while (!returning.empty() && returning.front().at <= now) {
      const Returning& r = returning.front();
      if (r.model) {
        m_acked += r.acked;
        m_lost += r.lost;
        if (r.acked > 0) m_rtt = r.rtt;
      } else {
        o_acked += r.acked;
        o_inflight -= r.acked + r.lost;
      }
      m_inflight -= r.model ? r.acked + r.lost : 0;
      returning.pop_front();
    }
    if (m_acked + m_lost > 0) {
      if (m_rtt != 0) sctp_ccm_on_rtt(&m, m_rtt);
      if (m_lost > 0) sctp_ccm_on_loss(&m, uint64_t(m_lost));
      cwnd =
          sctp_ccm_on_ack(&m, now, uint32_t(m_acked), uint32_t(std::max(m_inflight, 0.0)), cwnd, 0);
      if (step > steps / 2) run.model += m_acked;
    }
    if (step > steps / 2) run.other += o_acked;
    // The competitor's round trips and phases are its path's RTT long.
    o_round_delivered += o_acked;
    if (now - o_round_start >= rtt_us) {
      const double sample = o_round_delivered * 1e6 / double(now - o_round_start);
      const double best = double(sctp_ccm_maxf_update(&o_bw, 10, ++o_round, uint64_t(sample)));
      if (o_startup) {
        if (best >= 1.25 * o_last_bw) {
          o_last_bw = best;
          o_flat_rounds = 0;
        } else if (++o_flat_rounds >= 3) {
          o_startup = false;
          o_drain = true;
        }
      }
      o_round_start = now;
      o_round_delivered = 0;
    }
    double o_rate = std::max(double(sctp_ccm_maxf_get(&o_bw)), 10.0 * kMtu * 1e6 / double(rtt_us));
    const double o_bdp = o_rate * double(rtt_us) / 1e6;
    double o_gain = 1;
    if (o_startup) {
      o_gain = 2.89;
    } else if (o_drain) {
      o_gain = 1 / 2.89;
      if (o_inflight <= o_bdp) {
        o_drain = false;
        o_phase_start = now;
      }
    } else {
      if (now - o_phase_start >= rtt_us) {
        o_phase = (o_phase + 1) % 8;
        o_phase_start = now;
      }
      o_gain = o_phase == 0 ? 1.25 : o_phase == 1 ? 0.75 : 1;
    }
    double o_cwnd = (o_startup ? 2.89 : 2.0) * o_bdp;
    // Its probe of the RTT: four packets for 200 ms every 10 s.
    if (!o_startup && now > 1'000'000 && now % 10'000'000 < 200'000 + rtt_us) o_cwnd = 4 * kMtu;
    const double o_send = std::min(std::max(0.0, o_cwnd - o_inflight), o_gain * o_rate * step_s);
    o_inflight += o_send;
    // The model's sender.
    const double m_rate = double(sctp_ccm_pacing_rate(&m));
    const double room = std::max(0.0, double(cwnd) - m_inflight);
    const double m_send = m_rate > 0 ? std::min(room, m_rate * step_s) : room;
    m_inflight += m_send;
    // Tail drop of what does not fit, in proportion.
    const double offered = m_send + o_send;
    const double fits = std::clamp(queue_bytes - queued, 0.0, offered);
    const double kept = offered > 0 ? fits / offered : 1;
    for (auto [model, sent] : {std::pair{true, m_send}, std::pair{false, o_send}}) {
      if (sent <= 0) continue;
      if (kept > 0) queue.push_back({model, sent * kept, now});
      if (kept < 1) returning.push_back({now + rtt_us, model, 0, sent * (1 - kept), 0});
    }
    queued += fits;
    // Served in order.
    double serve = bw * step_s;
    while (serve > 0 && !queue.empty()) {
      Packet& p = queue.front();
      const double take = std::min(serve, p.bytes);
      returning.push_back({now + rtt_us, p.model, take, 0, rtt_us + now - p.queued_at});
      p.bytes -= take;
      queued -= take;
      serve -= take;
      if (p.bytes <= 0) queue.pop_front();
    }
  }
  run.model /= seconds / 2.0;
  run.other /= seconds / 2.0;
  return run;
}

// Beside a flow that keeps a queue of its own at a shared bottleneck (one
// whose window is twice its BDP, and which ignores loss), the model notices
// the queue it does not own, carries its rate at the RTT that queue gives
// and keeps its estimate over as many of those round trips: each flow gets
// at least 0.3 of the link, on queues of one BDP and of two. Before, the window held the BDP and
// half of the queueing delay's worth of the rate, and the model kept about a tenth of the link.
TEST(CongestionModelTest, BesideAFlowThatKeepsAQueueTheModelClaimsItsShare) {
  constexpr double kBw = 5e6;
  constexpr uint64_t kRtt = 40'000;
  const double bdp = kBw * double(kRtt) / 1e6;
  for (double queue : {1.0, 2.0}) {
    SCOPED_TRACE(queue);
    SharedRun r = RunShared(kBw, kRtt, queue * bdp, 30);
    EXPECT_GE(r.model, 0.3 * kBw);
    EXPECT_GE(r.other, 0.3 * kBw);
  }
}

// Alone on a path, a claim on a queue that is the flow's own (here set up
// as if the last cycle had seen 30 ms of someone else's) holds that queue
// up only until the next cycle that checks: its phase below the rate has
// the window at the BDP alone, the queue drains, and the claim ends.
TEST(CongestionModelTest, AClaimOnAQueueOfTheFlowsOwnEndsAtTheNextCheck) {
  constexpr double kBw = 4e6;
  constexpr uint64_t kRtt = 40'000, kCycle = SCTP_CCM_CYCLE_LEN * kRtt;
  const double bdp = kBw * kRtt / 1e6;
  sctp_ccm m = Cruising(uint64_t(kBw), kRtt);
  m.held_rtt_us = kRtt + 30'000;
  m.held_cycles = 1;
  uint32_t cwnd = sctp_ccm_target_cwnd(&m);
  ASSERT_GE(double(cwnd), 1.4 * bdp);
  double last_cycle_queue = 0;
  int last_cycle_steps = 0;
  const uint64_t end = (SCTP_CCM_HELD_CHECK_CYCLES + 2) * kCycle;
  RunBottleneck(m, cwnd, kBw, kRtt, end, [&](uint64_t now, double queue) {
    if (now > end - kCycle) {
      last_cycle_queue += queue;
      ++last_cycle_steps;
    }
  });
  const double extra = double(sctp_ccm_maxf_get(&m.extra_acked));
  EXPECT_LE(m.held_rtt_us, kRtt + kRtt / SCTP_CCM_HELD_QUEUE_MIN_DIV);
  EXPECT_LE(double(sctp_ccm_target_cwnd(&m)), 1.25 * bdp + extra + kMtu);
  EXPECT_LE(last_cycle_queue / last_cycle_steps, 0.1 * bdp + extra);
  EXPECT_EQ(sctp_ccm_maxf_get(&m.bw), uint64_t(kBw));
}

// A round in which the sender had little to send (a channel opened, a short
// message) measures the sender: it gives no first estimate, so nothing is
// paced at its rate. Seen: 32 bytes over a first RTT of 115 ms set the rate
// to 626 B/s, and the data after it waited 1.9 s a packet in the pacer. The
// first round with enough to send gives the estimate.
TEST(CongestionModelTest, AnAppLimitedRoundGivesNoFirstEstimate) {
  sctp_ccm m;
  sctp_ccm_init(&m, kMtu, 0);
  uint32_t cwnd = 10 * kMtu;
  sctp_ccm_on_rtt(&m, 115'000);
  cwnd = sctp_ccm_on_ack(&m, 115'000, 32, 0, cwnd, 1);
  sctp_ccm_on_rtt(&m, 115'000);
  cwnd = sctp_ccm_on_ack(&m, 240'000, 20, 0, cwnd, 1);
  EXPECT_EQ(sctp_ccm_pacing_rate(&m), 0u);
  // Not using its window, the sender does not grow it either.
  EXPECT_EQ(cwnd, 10 * kMtu);
  sctp_ccm_on_rtt(&m, 115'000);
  cwnd = sctp_ccm_on_ack(&m, 360'000, 10 * kMtu, 0, cwnd, 0);
  EXPECT_GE(sctp_ccm_pacing_rate(&m), uint64_t(10 * kMtu * 1e6 / 120'000));
  EXPECT_EQ(cwnd, 20 * kMtu);
}

// The first round ends at the first acknowledgement, which may cover only a
// sliver of what went out in it (a channel's open message, sent just before
// the first window of data): seen, 32 bytes in a first RTT of 250 ms, a rate
// of 126 B/s, and 3 s a packet in the pacer. Startup paces the window the
// stack started with over that RTT at least; once it is over, the measured
// rate alone counts.
TEST(CongestionModelTest, StartupPacesAtLeastTheFirstWindowPerRtt) {
  sctp_ccm m;
  sctp_ccm_init(&m, kMtu, 0);
  const uint32_t cwnd = 10 * kMtu;
  sctp_ccm_on_rtt(&m, 250'000);
  sctp_ccm_on_ack(&m, 250'000, 32, cwnd - 32, cwnd, 0);
  const uint64_t window_rate = uint64_t(cwnd) * 1'000'000 / 250'000;
  EXPECT_GE(sctp_ccm_pacing_rate(&m), window_rate * SCTP_CCM_STARTUP_GAIN / SCTP_CCM_GAIN_UNIT);
  m.mode = SCTP_CCM_PROBE_BW;
  m.filled_pipe = 1;
  EXPECT_LT(sctp_ccm_pacing_rate(&m), 1000u);
}

TEST(CongestionSettingTest, LossSelectsTheLossBasedControlAndAnythingElseTheModel) {
  EXPECT_EQ(ParseCongestion("loss"), Congestion::kLoss);
  for (const char* v : {static_cast<const char*>(nullptr), "", "model", "Loss", "bbr"}) {
    EXPECT_EQ(ParseCongestion(v), Congestion::kModel) << (v ? v : "(unset)");
  }
}

// One side of an association over an in-process link.
class Side final : public Transport::Upper {
 public:
  Side(Congestion congestion, std::vector<base::Bytes> to_send, size_t expect)
      : congestion_(congestion), to_send_(std::move(to_send)), expect_(expect) {}

  void Wire(Side& peer) {
    Transport::Options opts;
    opts.max_message = 1 << 20;
    opts.congestion = congestion_;
    transport_ = Transport::New(loop_, opts, [this, &peer](base::ByteView packet) {
      // Eight data packets are lost, spread over the first few hundred:
      // enough for fast retransmits both ways, too few to make likely the
      // loss of a retransmission, which only the 1 s timer repairs.
      if (CarriesSctpData(packet) && ++data_packets_ % 29 == 0 && data_packets_ <= 8 * 29) {
        return;
      }
      peer.loop_->Post(
          [&peer, p = base::Bytes(packet.begin(), packet.end())] { peer.transport_->Input(p); });
    });
    transport_->SetUpper(this);
    loop_->Start();
  }
  void Start() {
    loop_->Post([this] { ASSERT_FALSE(transport_->Start(kPort)); });
  }
  void Stop() {
    loop_->Post([this] {
      transport_->Close();
      loop_->Stop();
    });
    loop_->Join();
    (void)loop_->TakeRest();
    transport_->Detach();
  }

  base::Event done;
  std::vector<base::Bytes> received;

  void OnSctpUp() override { Pump(); }
  void OnSctpDown() override {}
  bool OnSctpMessage(uint16_t, uint32_t, base::Bytes data) override {
    received.push_back(std::move(data));
    if (received.size() == expect_ && sent_ == to_send_.size()) done.Set();
    return true;
  }
  void OnSctpMessageTooLarge(uint16_t) override {}
  void OnSctpStreamReset(uint16_t, bool, bool, bool) override {}
  void OnSctpReady() override {
    transport_->Read();
    Pump();
  }

 private:
  void Pump() {
    while (sent_ < to_send_.size()) {
      if (transport_->Send(1, 53, to_send_[sent_], {}) != Association::SendResult::kSent) return;
      ++sent_;
    }
    if (received.size() == expect_) done.Set();
  }

  const Congestion congestion_;
  std::shared_ptr<engine::NetLoop> loop_ = std::make_shared<engine::NetLoop>();
  std::shared_ptr<Transport> transport_;
  std::vector<base::Bytes> to_send_;
  size_t expect_;
  size_t sent_ = 0;
  uint64_t data_packets_ = 0;
};

std::vector<base::Bytes> Messages(uint8_t seed, size_t count) {
  std::vector<base::Bytes> out;
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    base::Bytes m(1 + (x >> 8) % 30000);
    for (size_t j = 0; j < m.size(); ++j) m[j] = uint8_t(seed + i * 7 + j * 13);
    out.push_back(std::move(m));
  }
  return out;
}

// The model on one side and the loss-based control on the other, over a
// link that loses packets: the protocol is the same, so both directions
// arrive whole and in order.
TEST(CongestionInteropTest, LossBasedAndModelSidesExchangeDataIntact) {
  constexpr size_t kCount = 40;
  auto from_loss = Messages(1, kCount);
  auto from_model = Messages(2, kCount);
  Side loss(Congestion::kLoss, from_loss, kCount);
  Side model(Congestion::kModel, from_model, kCount);
  loss.Wire(model);
  model.Wire(loss);
  loss.Start();
  model.Start();
  EXPECT_TRUE(loss.done.WaitFor(60s));
  EXPECT_TRUE(model.done.WaitFor(60s));
  loss.Stop();
  model.Stop();
  EXPECT_EQ(model.received, from_loss);
  EXPECT_EQ(loss.received, from_model);
}

}  // namespace
}  // namespace kestry::rtc::sctp
