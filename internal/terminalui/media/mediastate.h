// What the media family's state and the workspace's hooks hold of the media
// page: the page's own fields, the connection's state as the page reads it,
// the paint pacer, and the names of the session and of the facade factory.
// The family's header, and through it the shell's, takes only this of the
// media pages, so the rest of them can change without the other families'
// pages being compiled again.
#ifndef KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIASTATE_H_
#define KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIASTATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/time.h"
#include "internal/screenvideo/screenvideo.h"
#include "internal/terminalui/common/sessionclock.h"

namespace kestry::terminalui {

namespace sixel {
struct mediaFrame;
}  // namespace sixel

using mediaNanos = std::chrono::nanoseconds;
using mediaClockPoint = std::chrono::steady_clock::time_point;

// The measurement fields of the page (mediaAuto and its counters).
struct mediaAutoMeasure {
  bool mediaAuto = false;
  uint64_t mediaAutoFrames = 0;
  mediaNanos mediaAutoSpan{0};
  mediaClockPoint mediaAutoAt{};
  // A fresh measurement from `now` on: session start, the "A" key, an
  // immersive or pixel-view upgrade.
  void restart(mediaClockPoint now) {
    mediaAutoFrames = 0;
    mediaAutoSpan = mediaNanos(0);
    mediaAutoAt = now;
  }
};

// The media page's own fields.
struct mediaControls {
  // The remote pointer and the centre of the shown part, 0 to 65535 each.
  uint16_t mediaX = 32767;
  uint16_t mediaY = 32767;
  uint16_t mediaViewX = 32767;
  uint16_t mediaViewY = 32767;
  bool mediaCursorShown = false;
  // A button pressed by the mouse and not yet released on the remote side.
  bool mediaButtonHeld = false;
  uint8_t mediaButton = 0;
  mediaClockPoint lastMediaHoverAt{};
  uint64_t mediaMouseReports = 0;
  uint64_t mediaMouseInside = 0;
  uint64_t mediaInputQueued = 0;
  // Keyboard mode, the settings panel and the picture settings.
  bool mediaMode = false;
  bool mediaSettings = false;
  bool mediaInline = false;
  bool mediaImmersive = false;
  bool mediaPixelView = false;
  bool mediaMono = false;
  int mediaZoom = 1;
  int mediaQuality = 720;
  int mediaRate = 30;
  mediaAutoMeasure automatic;

  int previewZoom() const { return mediaZoom >= 1 && mediaZoom <= 4 ? mediaZoom : 1; }
  int paintZoom() const { return mediaPixelView ? 0 : previewZoom(); }
};

class mediaController;
class mediaSession;

// Makes a fresh facade for each session.
using mediaControllerFactory = std::function<std::unique_ptr<mediaController>()>;

// The session's clock (the SSH session's: a test clock jumps to deadlines).
using mediaClock = sshClock;

// The page's reading of the connection's state JSON.
struct mediaSnapshot {
  std::string phase;
  std::string error;
  std::string pairingPhase;
  std::string pairingCode;
  std::string pairingError;
  bool hasScreen = false;
  int64_t width = 0;
  int64_t height = 0;
  uint64_t frames = 0;
  std::string source;
  // The provider's statistics.
  bool requestedOptions = false;
  bool idle = false;
  double scale = 0;
  double actualFPS = 0;
  bool hasOptions = false;
  screenvideo::Options options;  // the statistics' current options
};

// Keeps something that can only happen on a fixed tick (a frame poll, a
// picture paint) to an interval of at least one tick. Each time is due one
// interval after the slot of the time before, and the tick nearest to that
// takes it: measured from when the last one happened instead, a tick that
// wakes a little sooner after it than the one before, or an interval equal
// to the tick, waits a whole extra tick and halves the rate. A late time
// keeps the schedule, so the next may follow at the next tick, unless it is
// more than an interval late, which starts the schedule afresh.
class tickPacer {
 public:
  // Whether a tick at `now` may take the next time; `tick` is the period
  // of the ticks that ask.
  bool due(base::TimePoint now, std::chrono::nanoseconds interval,
           std::chrono::nanoseconds tick) const {
    return slot_ == base::TimePoint{} || now >= slot_ + interval - tick / 2;
  }
  void took(base::TimePoint now, std::chrono::nanoseconds interval) {
    const base::TimePoint planned = slot_ + interval;
    slot_ = slot_ == base::TimePoint{} || now - planned > interval ? now : planned;
  }
  // The next time is due at once and starts a new schedule.
  void restart() { slot_ = base::TimePoint{}; }

 private:
  base::TimePoint slot_{};
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIASTATE_H_
