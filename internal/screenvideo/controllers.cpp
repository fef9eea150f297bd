/*
 * Adapts a running stream to what its measurements and receiver reports say. Quality moves between
 * three presets after runs of agreeing samples, while separate code bounds the frames in flight
 * and sets the time between frames. The request epochs keep one numbered request open until that
 * same number is completed. The caller passes in the current time, and only the epoch code takes a
 * lock here.
 */
#include <algorithm>
#include <cmath>

#include "internal/screenvideo/session.h"

namespace kestry::screenvideo {

using namespace std::chrono_literals;

Options autoQuality::preset(int level) {
  Options o;
  o.Automatic = true;
  switch (level) {
    case 0:
      o.Compression = "extreme", o.FPS = 20, o.MaxHeight = 720, o.BitrateMbps = 2;
      break;
    case 2:
      o.Compression = "light", o.FPS = 60, o.MaxHeight = 1440, o.BitrateMbps = 10;
      break;
    default:
      o.Compression = "light", o.FPS = 30, o.MaxHeight = 1080, o.BitrateMbps = 5;
  }
  return o;
}

// Limits scale with the frame time of the current level: at 30 FPS the budget is 33.3 ms, so an
// RTT over 133.3 ms is bad and one under 66.7 ms can be good.
Options autoQuality::observe(const Stats& s) {
  double budget = 1000.0 / static_cast<double>(preset(level).FPS);
  double work = std::max(s.WorkMS - s.CaptureWaitMS, 0.0);
  if (s.RTTMS > 4 * budget || s.JitterMS > 2 * budget || work > 1.5 * budget || s.Scale < 0.65) {
    ++bad;
    good = 0;
  } else if (s.RTTMS > 0 && s.RTTMS < 2 * budget && s.JitterMS < 0.5 * budget &&
             work < 0.8 * budget && s.Scale >= 0.9) {
    ++good;
    bad = 0;
  } else {
    // A sample between the limits breaks both runs, so a step needs three bad or eight good
    // samples in a row.
    bad = good = 0;
  }
  if (bad >= 3) {
    level = std::max(level - 1, 0);
    bad = good = 0;
  } else if (good >= 8) {
    level = std::min(level + 1, 2);
    bad = good = 0;
  }
  return preset(level);
}

int flightLimit(const Options& o, Duration rtt, const ReceiverReport& report,
                base::TimePoint updated, base::TimePoint now) {
  if (o.Compression == "direct" || IsTerminalCompression(o.Compression)) return 2;
  if (o.FPS < 1 || o.FPS > 120 || rtt <= Duration::zero() || updated == base::TimePoint{} ||
      now - updated >= 3s) {
    return 2;
  }
  if (report.Pending > 1 || report.DelayMS >= 25) return 2;
  int64_t period = 1000000000 / o.FPS;
  int64_t r = std::min<int64_t>(std::chrono::nanoseconds(rtt).count(), 80000000);
  // Rounds the round trip up to whole frame periods, then adds one. At 120 FPS, 80 ms gives 10
  // periods and 11 frames, which maxFlight then cuts.
  int64_t frames = (r + period - 1) / period;
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(frames + 1, 2), maxFlight));
}

Duration receiverPacer::period(int64_t t, const ReceiverReport& report, base::TimePoint updated,
                               base::TimePoint now) {
  double td = static_cast<double>(t);
  if (t != target || rate == 0 || rate > td) {
    rate = td;
    target = t;
    recovery = now;
  }
  if (updated == base::TimePoint{} || now - updated > 3s) {
    rate = td;
    recovery = now;
  } else if (updated > seen) {
    // A report counts once, however often period is called before the next one.
    seen = updated;
    if (report.DelayMS > 50 || (report.Pending >= 8 && report.DelayMS > 25)) {
      rate = std::max(0.9 * rate, 20.0);
      recovery = now;
    } else if (report.Pending <= 1 && report.DelayMS < 25 && now - recovery >= 1s) {
      rate = std::min(std::max(rate + 2, 1.08 * rate), td);
      recovery = now;
    }
  }
  // The back-off floor of 20 can lie above a small target, so the target caps the rate again.
  double r = std::min(rate, td);
  if (!(r > 0)) return std::chrono::seconds(1);
  return std::chrono::nanoseconds(static_cast<int64_t>(1e9 / r));
}

uint64_t requestEpochState::beginLocked() {
  // Zero means that nothing is pending, so the counter wraps to 1. The caller holds mu.
  next = next == UINT64_MAX ? 1 : next + 1;
  pending = next;
  return next;
}

uint64_t requestEpochState::request() {
  base::MutexLock lock(mu);
  return beginLocked();
}

uint64_t requestEpochState::ensurePending() {
  base::MutexLock lock(mu);
  return pending != 0 ? pending : beginLocked();
}

std::pair<uint64_t, bool> requestEpochState::attempt(const Options& o, int64_t w, int64_t h) {
  base::MutexLock lock(mu);
  requestCaptureProfile p{w, h, o.FPS, o.Compression, o.HDR, o.BitrateMbps};
  if (!(observedSet && p == observed)) {
    bool first = !observedSet;
    observed = p;
    observedSet = true;
    // The first profile keeps a request that is already pending, and "direct" opens none. A later
    // change of profile opens a new epoch in either case.
    if (!first || (pending == 0 && p.Mode != "direct")) beginLocked();
  }
  return {pending, pending != 0};
}

void requestEpochState::retain(uint64_t epoch) {
  base::MutexLock lock(mu);
  // Only the newest epoch can be reopened, and not over one that is pending.
  if (epoch != 0 && pending == 0 && epoch == next) pending = epoch;
}

bool requestEpochState::complete(uint64_t epoch) {
  base::MutexLock lock(mu);
  if (epoch == 0 || epoch != pending) return false;
  pending = 0;
  return true;
}

}  // namespace kestry::screenvideo
