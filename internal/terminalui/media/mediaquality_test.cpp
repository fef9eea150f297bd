/*
 * Checks the quality rules from the window ceiling up to the measured paint loop. Tables cover the
 * ceiling and the profile steps; separate tests cover what is counted, what a refused request
 * leaves behind and where the height rule and the profile rule differ. Time is passed in as fixed
 * clock points and `configure` is a lambda that records or refuses, so no case waits or needs a
 * session.
 */
#include "internal/terminalui/media/mediaquality.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kestry::terminalui {
namespace {

using namespace std::chrono_literals;

TEST(MediaQualityTest, CeilingFollowsWindowCoresAndModes) {
  // The window's values are columns, rows, cell width, cell height, cores, immersive, pixelView,
  // frame width and frame height, in that order; the initializers depend on it.
  struct Case {
    const char* name;
    mediaQualityWindow w;
    int want;
  };
  const std::vector<Case> cases = {
      {"200x60 inline, 8 cores", {200, 60, 8, 16, 8, false, false, 1920, 1080}, 1080},
      {"200x60 inline, 2 cores capped", {200, 60, 8, 16, 2, false, false, 1920, 1080}, 720},
      {"200x60 immersive, 2 cores not capped", {200, 60, 8, 16, 2, true, false, 1920, 1080}, 1080},
      {"80x24 inline", {80, 24, 8, 16, 8, false, false, 1920, 1080}, 480},
      {"no picture counts as 16:9", {80, 24, 8, 16, 8, false, false, 0, 0}, 480},
      {"pixel view on a small window", {80, 24, 8, 16, 2, false, true, 1920, 1080}, 1080},
      {"large window", {400, 120, 10, 20, 8, false, false, 1920, 1080}, 1440},
      {"window smaller than its reserve", {2, 3, 8, 16, 8, false, false, 1920, 1080}, 480},
  };
  // In the 80x24 case 608x288 pixels are usable, the picture fits at 512x288, and its 147456
  // pixels lie below the 409600 of the 480 step. Pixel view then lifts the same small window to
  // 1080, even with 2 cores.
  for (const Case& c : cases) {
    EXPECT_EQ(automaticMediaQuality(c.w), c.want) << c.name;
  }
  EXPECT_EQ(terminalAutoQualityMode(200, 60, 8, 16, 8, false, 16, 9), 1080);
}

TEST(MediaQualityTest, SelectedQualityAndRates) {
  EXPECT_EQ(selectedHDQuality(1080), 1080);
  EXPECT_EQ(selectedHDQuality(0), 720);
  EXPECT_EQ(selectedHDQuality(2160), 720);
  EXPECT_EQ(defaultInlineFPS(1440), 20);
  EXPECT_EQ(defaultInlineFPS(1080), 30);
  // The count depends on the machine running the test, so only its lower bound can be checked.
  EXPECT_GE(usableProcessorCount(), 1);
}

// Paints measured on a fake clock: each case starts a measurement at t0,
// moves the clock by `after`, and feeds `paints` paints of `each`.
TEST(MediaQualityTest, StepTable) {
  struct Case {
    const char* name;
    mediaProfile current;
    int ceiling;
    mediaNanos after;
    int paints;
    mediaNanos each;
    std::optional<mediaProfile> want;  // none: no request
  };
  // Durations sit on either side of the holds: 9 s and 11 s around the 10 s slow hold, 29 s and 30
  // s at the fast one. The 40 ms paints are neither slow nor fast, so those requests come from the
  // ceiling alone.
  const std::vector<Case> cases = {
      {"slow: 1080/30 drops to 20 fps", {1080, 30}, 1080, 11s, 12, 60ms, mediaProfile{1080, 20}},
      {"slow at 20 fps already: no change", {1080, 20}, 1080, 11s, 12, 60ms, std::nullopt},
      {"slow too soon after a change", {1080, 30}, 1080, 9s, 12, 60ms, std::nullopt},
      {"very slow single paint: 720/20 to 480/20",
       {720, 20},
       1080,
       3s,
       1,
       400ms,
       mediaProfile{480, 20}},
      {"very slow at 30 fps first drops the rate",
       {720, 30},
       1080,
       3s,
       1,
       400ms,
       mediaProfile{720, 20}},
      {"very slow at 480/20 stays", {480, 20}, 1080, 3s, 1, 400ms, std::nullopt},
      {"fast: 720/20 regains 30 fps", {720, 20}, 1080, 30s, 12, 20ms, mediaProfile{720, 30}},
      {"fast: 720/30 steps up", {720, 30}, 1080, 30s, 12, 20ms, mediaProfile{1080, 30}},
      {"fast: 1080/30 to 1440/20", {1080, 30}, 1440, 30s, 12, 20ms, mediaProfile{1440, 20}},
      {"fast but ceiling reached", {1080, 30}, 1080, 30s, 12, 20ms, std::nullopt},
      {"fast too soon", {720, 30}, 1080, 29s, 12, 20ms, std::nullopt},
      {"ceiling drop acts at once", {1080, 30}, 720, 1s, 12, 40ms, mediaProfile{720, 30}},
      {"ceiling drop from 1440 caps the rate",
       {1440, 20},
       1080,
       1s,
       12,
       40ms,
       mediaProfile{1080, 20}},
      {"11 ordinary paints decide nothing", {1080, 30}, 720, 1s, 11, 40ms, std::nullopt},
      {"5 s counts as 3 s, not enough alone for 720",
       {720, 30},
       1080,
       3s,
       1,
       5s,
       mediaProfile{720, 20}},
  };
  for (const Case& c : cases) {
    const mediaClockPoint t0{1000s};
    mediaAutoMeasure m;
    m.mediaAuto = true;
    m.restart(t0);
    std::optional<mediaProfile> asked;
    mediaAutoOutcome out;
    // All paints of a case share one clock point. Where a decision falls due it comes on the last
    // paint, so `out` ends up holding that outcome.
    for (int i = 0; i < c.paints; ++i) {
      out = adjustAutomaticMedia(m, true, c.each, c.current, c.ceiling, t0 + c.after,
                                 [&](int h, int fps) {
                                   asked = mediaProfile{h, fps};
                                   return base::Error();
                                 });
    }
    EXPECT_EQ(asked, c.want) << c.name;
    EXPECT_EQ(out.changed, c.want.has_value()) << c.name;
    if (c.want) {
      // An accepted change restarts the hold at the time of the decision, not at the start of the
      // measurement.
      EXPECT_EQ(m.mediaAutoAt, t0 + c.after) << c.name;
      char buf[96];
      std::snprintf(buf, sizeof(buf), "终端画质已自动调整至 %dp / %d FPS。", c.want->height,
                    c.want->fps);
      EXPECT_EQ(out.status, buf) << c.name;
    }
  }
}

TEST(MediaQualityTest, MeasurementRules) {
  const mediaClockPoint t0{50s};
  int calls = 0;
  // Refuses each request, so the test can tell an attempted change from an accepted one.
  auto configure = [&](int, int) {
    ++calls;
    return base::Error::New("SCREEN_OPTIONS_BUSY");
  };
  mediaAutoMeasure m;
  m.restart(t0);
  // Off, or not shown inline: not counted.
  adjustAutomaticMedia(m, true, 400ms, {720, 20}, 1080, t0 + 3s, configure);
  m.mediaAuto = true;
  adjustAutomaticMedia(m, false, 400ms, {720, 20}, 1080, t0 + 3s, configure);
  adjustAutomaticMedia(m, true, mediaNanos(0), {720, 20}, 1080, t0 + 3s, configure);
  EXPECT_EQ(m.mediaAutoFrames, 0u);
  EXPECT_EQ(calls, 0);
  // The 3 s cap on one interval.
  for (int i = 0; i < 3; ++i) adjustAutomaticMedia(m, true, 10ms, {720, 20}, 1080, t0, configure);
  // The three short paints stay below the 12 needed for a decision, so their sum is still held
  // when the long paint arrives.
  EXPECT_EQ(m.mediaAutoSpan, 30ms);
  // A refused change keeps the hysteresis start and resets the measurement.
  const auto out = adjustAutomaticMedia(m, true, 5s, {720, 20}, 1080, t0 + 3s, configure);
  // The 5 s paint counts as 3 s: 3030 ms over 4 paints is 757.5 ms, which is very slow, and 3 s
  // have passed since t0. At 720/20 that asks for 480/20, the one call counted here.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(out.changed);
  EXPECT_EQ(out.status, "自动画质调整失败：SCREEN_OPTIONS_BUSY");
  EXPECT_EQ(m.mediaAutoAt, t0);
  EXPECT_EQ(m.mediaAutoFrames, 0u);
  EXPECT_EQ(m.mediaAutoSpan, mediaNanos(0));
}

TEST(MediaQualityTest, ProfileRulesDirect) {
  // The second decision 10 s after a change to 20 fps keeps the step.
  EXPECT_EQ(nextAutomaticMediaProfile({1080, 20}, 1080, 60ms, 10s), (mediaProfile{1080, 20}));
  // The height rule alone would step down with the same input; the profile rule does not consult
  // it for moderately slow paints.
  EXPECT_EQ(nextAutomaticMediaQuality(1080, 1080, 60ms, 10s), 720);
  EXPECT_EQ(nextAutomaticMediaQuality(480, 1080, 60ms, 10s), 480);
  // With no paint cost and no elapsed time, the ceiling alone takes the height down three steps.
  EXPECT_EQ(nextAutomaticMediaQuality(1440, 480, 0ms, 0s), 480);
  EXPECT_EQ(nextAutomaticMediaQuality(999, 1440, 20ms, 30s), 720);  // not a step: index 0
}

}  // namespace
}  // namespace kestry::terminalui
