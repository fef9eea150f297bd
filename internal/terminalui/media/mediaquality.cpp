/*
 * Turns window geometry and measured paint times into a picture height and frame rate.
 * automaticMediaQuality computes a ceiling from the visible area. adjustAutomaticMedia averages
 * paint times in the caller's mediaAutoMeasure and passes the mean, the ceiling and the time since
 * the last accepted change to nextAutomaticMediaProfile. A result that differs from the current
 * profile goes to `configure`, and only its success restarts the hold time.
 */
#include "internal/terminalui/media/mediaquality.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace kestry::terminalui {
namespace {

using namespace std::chrono_literals;

// A mean from 30 to 50 ms is neither slow nor fast, so the profile rests there instead of swinging
// between two steps.
constexpr mediaNanos kSlowPaint = 50ms;
constexpr mediaNanos kVerySlowPaint = 250ms;
constexpr mediaNanos kFastPaint = 30ms;
constexpr mediaNanos kSlowHold = 10s;
constexpr mediaNanos kVerySlowHold = 2s;
constexpr mediaNanos kFastHold = 30s;
constexpr mediaNanos kLongestPaint = 3s;
constexpr uint64_t kPaintsPerDecision = 12;
// 1280 x 720: what fewer than 4 cores can encode in time.
constexpr int64_t kFewCoresPixels = 921600;

// A height that is no step counts as index 0: 999 is treated like 480 and can step up to 720.
int stepIndex(int height) {
  for (size_t i = 0; i < mediaHeightSteps.size(); ++i) {
    if (mediaHeightSteps[i] == height) return static_cast<int>(i);
  }
  return 0;
}

}  // namespace

int selectedHDQuality(int quality) {
  for (int h : mediaHeightSteps) {
    if (h == quality) return h;
  }
  return 720;
}

int defaultInlineFPS(int height) { return height == 1440 ? 20 : 30; }

int usableProcessorCount() {
  static const int present = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  int allowed = present;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask is read at each call; if that fails, `allowed` stays at `present`.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) allowed = std::max(1, CPU_COUNT(&set));
  return std::min(present, allowed);
}

int terminalAutoQualityMode(int64_t columns, int64_t rows, int64_t cellWidth, int64_t cellHeight,
                            int cores, bool immersive, int64_t sourceWidth, int64_t sourceHeight) {
  const int64_t margin = immersive ? 0 : 4;
  const int64_t reserved = immersive ? 1 : 6;
  const int64_t usableWidth = std::max<int64_t>((columns - margin) * cellWidth, 1);
  const int64_t usableHeight = std::max<int64_t>((rows - reserved) * cellHeight, 1);
  const int64_t sw = std::max<int64_t>(sourceWidth, 1);
  const int64_t sh = std::max<int64_t>(sourceHeight, 1);
  // Fits the source's aspect ratio into the usable area. 200x60 cells of 8x16 inline leave
  // 1568x864, so a 1920x1080 picture shows at 1536x864.
  const int64_t displayWidth = std::min(usableWidth, usableHeight * sw / sh);
  const int64_t displayHeight = std::min(usableHeight, usableWidth * sh / sw);
  int64_t pixels = std::max<int64_t>(displayWidth, 1) * std::max<int64_t>(displayHeight, 1);
  if (cores < 4 && !immersive) pixels = std::min(pixels, kFewCoresPixels);
  for (int h : {480, 720, 1080}) {
    // Equality must pass: the few-cores cap of 921600 is exactly the area of 720, so capped
    // windows stop there.
    if (int64_t{h} * h * 16 / 9 >= pixels) return h;
  }
  return 1440;
}

int automaticMediaQuality(const mediaQualityWindow& w) {
  int64_t sw = 16, sh = 9;
  if (w.frameWidth > 0 && w.frameHeight > 0) {
    sw = w.frameWidth;
    sh = w.frameHeight;
  }
  const int q = terminalAutoQualityMode(w.columns, w.rows, w.cellWidth, w.cellHeight, w.cores,
                                        w.immersive, sw, sh);
  return w.pixelView ? std::max(q, 1080) : q;
}

int nextAutomaticMediaQuality(int current, int ceiling, mediaNanos average, mediaNanos since) {
  int index = stepIndex(current);
  // A lower ceiling ignores paint cost and hold time and may skip steps: 1440 under a ceiling of
  // 480 becomes 480 in one call.
  if (ceiling < current) {
    while (index > 0 && mediaHeightSteps[static_cast<size_t>(index)] > ceiling) --index;
    return mediaHeightSteps[static_cast<size_t>(index)];
  }
  if (average > kSlowPaint && since >= kSlowHold && index > 0) {
    return mediaHeightSteps[static_cast<size_t>(index - 1)];
  }
  if (average < kFastPaint && since >= kFastHold && index < 3 &&
      mediaHeightSteps[static_cast<size_t>(index + 1)] <= ceiling) {
    return mediaHeightSteps[static_cast<size_t>(index + 1)];
  }
  return current;
}

mediaProfile nextAutomaticMediaProfile(mediaProfile current, int ceiling, mediaNanos average,
                                       mediaNanos since) {
  const int height = current.height;
  const int fps = current.fps;
  if (ceiling < height) {
    return {nextAutomaticMediaQuality(height, ceiling, average, since),
            std::min(fps, defaultInlineFPS(ceiling))};
  }
  if (average > kVerySlowPaint && since >= kVerySlowHold) {
    if (fps > 20) return {height, 20};
    // Passing kSlowHold instead of `since` lets the height rule's 10 s test succeed after only 2
    // s.
    return {nextAutomaticMediaQuality(height, ceiling, average, kSlowHold), 20};
  }
  // At 20 FPS this equals the current profile, so moderately slow painting lowers the rate but not
  // the height.
  if (average > kSlowPaint && since >= kSlowHold) return {height, 20};
  if (average < kFastPaint && since >= kFastHold) {
    if (fps < 30 && height <= 1080) return {height, 30};
    const int next = nextAutomaticMediaQuality(height, ceiling, average, since);
    return {next, defaultInlineFPS(next)};
  }
  return current;
}

mediaAutoOutcome adjustAutomaticMedia(mediaAutoMeasure& m, bool active, mediaNanos interval,
                                      mediaProfile current, int ceiling, mediaClockPoint now,
                                      const mediaConfigureFunc& configure) {
  mediaAutoOutcome out;
  if (!m.mediaAuto || !active || interval <= mediaNanos(0)) return out;
  ++m.mediaAutoFrames;
  interval = std::min(interval, kLongestPaint);
  m.mediaAutoSpan += interval;
  // One paint over 250 ms decides early, but the mean still includes earlier paints: three of 10
  // ms and one of 3 s average 757.5 ms.
  if (m.mediaAutoFrames < kPaintsPerDecision && interval <= kVerySlowPaint) return out;
  const mediaNanos average(m.mediaAutoSpan.count() / static_cast<int64_t>(m.mediaAutoFrames));
  m.mediaAutoFrames = 0;
  m.mediaAutoSpan = mediaNanos(0);
  const mediaProfile next =
      nextAutomaticMediaProfile(current, ceiling, average, now - m.mediaAutoAt);
  if (next == current) return out;
  // A refusal leaves mediaAutoAt alone, so the next decision may ask again without a new hold.
  if (base::Error err = configure(next.height, next.fps)) {
    out.status = "自动画质调整失败：" + err.text();
    return out;
  }
  m.mediaAutoAt = now;
  out.changed = true;
  out.profile = next;
  char buf[96];
  std::snprintf(buf, sizeof(buf), "终端画质已自动调整至 %dp / %d FPS。", next.height, next.fps);
  out.status = buf;
  return out;
}

}  // namespace kestry::terminalui
