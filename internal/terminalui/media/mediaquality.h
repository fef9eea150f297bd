// Automatic quality of the media page: which height step and frame rate to
// ask the provider for while pictures are drawn as terminal images. The
// ceiling follows the window, the cell size, the picture's aspect ratio and
// the processors; the paint cost moves the profile down when painting is
// slow and up when it has been fast for a while.
//
// Everything here is pure and runs on the UI thread; time comes in as the
// loop's `now`, so tests drive it with a fake clock.
#ifndef KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIAQUALITY_H_
#define KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIAQUALITY_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/terminalui/media/mediastate.h"

namespace kestry::terminalui {

inline constexpr std::array<int, 4> mediaHeightSteps = {480, 720, 1080, 1440};

// `quality` when it is a height step, else 720.
int selectedHDQuality(int quality);
// 20 for 1440, 30 for every other height.
int defaultInlineFPS(int height);
// The smaller of the processors present at the first call and the threads
// this process may run at once now.
int usableProcessorCount();

// The height step that the area of a terminal of columns x rows cells of
// cellWidth x cellHeight pixels can show a sourceWidth x sourceHeight
// picture at; fewer than 4 cores cap it at 720 outside immersive mode.
int terminalAutoQualityMode(int64_t columns, int64_t rows, int64_t cellWidth, int64_t cellHeight,
                            int cores, bool immersive, int64_t sourceWidth, int64_t sourceHeight);

// What the ceiling is computed from: the window, the cell size, the newest
// picture's size (0 for none) and the view modes.
struct mediaQualityWindow {
  int64_t columns = 0;
  int64_t rows = 0;
  int64_t cellWidth = 0;
  int64_t cellHeight = 0;
  int cores = 1;
  bool immersive = false;
  bool pixelView = false;
  int64_t frameWidth = 0;
  int64_t frameHeight = 0;
};
// The ceiling for the present window; at least 1080 in pixel view.
int automaticMediaQuality(const mediaQualityWindow& w);

// One step of the height alone; `average` is the mean paint cost and
// `since` the time since the quality was last set.
int nextAutomaticMediaQuality(int current, int ceiling, mediaNanos average, mediaNanos since);

struct mediaProfile {
  int height = 0;
  int fps = 0;
  bool operator==(const mediaProfile&) const = default;
};
// One step of height and frame rate together.
mediaProfile nextAutomaticMediaProfile(mediaProfile current, int ceiling, mediaNanos average,
                                       mediaNanos since);

// Requests a new inline profile from the session; its error is the user's.
using mediaConfigureFunc = std::function<base::Error(int height, int fps)>;

struct mediaAutoOutcome {
  // A new profile was requested and accepted: the caller takes it as
  // mediaQuality and mediaRate, drops the picture and resets the inline image.
  bool changed = false;
  mediaProfile profile;
  // The status line's new text; empty for none.
  std::string status;
};

// One measured paint (`interval` = its encode plus write time). Counts only
// with automatic quality on and `active` (a session shown inline). Decides
// after 12 paints, or one paint over 250 ms, and asks `configure` for a
// changed profile; `current` is (selectedHDQuality, mediaRate).
mediaAutoOutcome adjustAutomaticMedia(mediaAutoMeasure& m, bool active, mediaNanos interval,
                                      mediaProfile current, int ceiling, mediaClockPoint now,
                                      const mediaConfigureFunc& configure);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIAQUALITY_H_
