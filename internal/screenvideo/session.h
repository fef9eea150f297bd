// The two role loops and the provider's helpers; internal to this unit and
// its tests.
#ifndef KESTRY_INTERNAL_SCREENVIDEO_SESSION_H_
#define KESTRY_INTERNAL_SCREENVIDEO_SESSION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "internal/base/thread_annotations.h"
#include "internal/desktopcapture/desktopcapture.h"
#include "internal/screenvideo/screenvideo.h"
#include "internal/screenvideo/wire.h"

namespace kestry::screenvideo {

// "OVS2" as the viewer reads it: bounded, lenient JSON, range checks.
base::Result<Stats> ParseStatsMessage(base::ByteView m);

base::Error viewWithStats(const base::ContextPtr& ctx, Channel& ch, const FrameFunc& frame,
                          const StatsFunc& stats, const Timings& t);

// ---- Controllers -----------------------------------------------------------

class autoQuality {
 public:
  int level = 1, bad = 0, good = 0;
  static Options preset(int level);
  Options options() const { return preset(level); }
  Options observe(const Stats& s);
  void reset() { level = 1, bad = 0, good = 0; }
};

int flightLimit(const Options& o, Duration rtt, const ReceiverReport& report,
                base::TimePoint updated, base::TimePoint now);

class receiverPacer {
 public:
  Duration period(int64_t target, const ReceiverReport& report, base::TimePoint updated,
                  base::TimePoint now);
  int64_t target = 0;
  double rate = 0;
  base::TimePoint seen{}, recovery{};
};

struct requestCaptureProfile {
  int64_t Width = 0, Height = 0, FPS = 0;
  std::string Mode;
  bool HDR = false;
  int64_t BitrateMbps = 0;
  bool operator==(const requestCaptureProfile&) const = default;
};

class requestEpochState {
 public:
  uint64_t request();
  uint64_t ensurePending();
  std::pair<uint64_t, bool> attempt(const Options& o, int64_t width, int64_t height);
  void retain(uint64_t epoch);
  bool complete(uint64_t epoch);

 private:
  uint64_t beginLocked() REQUIRES(mu);
  base::Mutex mu;
  uint64_t next GUARDED_BY(mu) = 0;
  uint64_t pending GUARDED_BY(mu) = 0;
  requestCaptureProfile observed GUARDED_BY(mu);
  bool observedSet GUARDED_BY(mu) = false;
};

inline constexpr int maxFlight = 8;

// An error as a queue item.
struct Outcome {
  base::Error err;
};

// ---- Frame sender ----------------------------------------------------------

base::Error sendFrame(const base::Context& ctx, Channel& ch, const Frame& f);

class frameSender {
 public:
  frameSender(const base::ContextPtr& ctx, Channel& ch, const Timings& t);
  ~frameSender();
  base::Error start(const base::Context& ctx, std::shared_ptr<const Frame> f);
  base::Error wait();
  VideoDeliveryTelemetry deliverySnapshot(uint32_t acknowledged) const;
  // Ends the task (after the session's context ended) and joins it.
  void join();

 private:
  void loop();
  base::ContextPtr ctx_;
  Channel& ch_;
  Timings t_;
  base::Queue<std::shared_ptr<const Frame>> jobs_{1};
  base::Queue<Outcome> result_{1};
  base::Event done_;
  bool pending_ = false;
  std::atomic<uint64_t> submitted_{0}, completed_{0}, failed_{0}, completedPayloadBytes_{0};
  std::thread thread_;
};

// Completes the loop's records with the capture back end's telemetry and
// forwards the final record once, after the readers are closed.
base::Error withProviderTelemetry(
    const std::function<base::Error(const std::function<void(Stats)>&)>& run,
    const std::function<std::shared_ptr<const GPUCaptureTelemetry>()>& observe,
    const std::function<void()>& closeReaders, const StatsFunc& stats);

// ---- Provider ----------------------------------------------------------------

using BoundsFunc = std::function<base::Result<desktopcapture::Bounds>(const std::string&)>;
using CaptureFunc =
    std::function<base::Result<desktopcapture::Frame>(const std::string&, int64_t, int64_t)>;
using AcceleratedCapture = std::function<base::Result<Frame>(
    const base::Context&, const Options&, int64_t height, bool key_owed, uint64_t epoch)>;

// The terminal encoders of the provider loop.
base::Result<Frame> encodeTerminalJPEG(const Frame& f);
base::Result<Frame> encodeTerminalPNG(const Frame& f);

// What a run after the handshake is given: the role, the source and the
// session's callbacks, and a provider's capture back ends (`accelerated`
// may be empty; the loop then captures on its own thread).
struct readyRun {
  bool provider = false;
  std::string source;
  OptionsFunc options;
  ActiveFunc active;
  FrameFunc frame;
  std::function<void(Stats)> stats;
  BoundsFunc boundsOf;
  CaptureFunc capture;
  AcceleratedCapture accelerated;
  Timings timings;
};

base::Error runReadyWithEpoch(const base::ContextPtr& ctx, Channel& ch, const readyRun& run);

}  // namespace kestry::screenvideo

#endif  // KESTRY_INTERNAL_SCREENVIDEO_SESSION_H_
