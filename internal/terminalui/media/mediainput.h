// The input side of the media page: what each key does while a screen or
// remote-control session is shown, the remote pointer (moved by keys, set
// from the terminal's mouse reports, shown back as the terminal cursor), and
// the remote-input events that keys, clicks, drags and wheel turns become.
//
// Everything here runs on the UI thread. The page's own fields live in
// `mediaControls`; what belongs to the workspace or the session (the status
// line, the picture pipeline, the session's transport and profile requests)
// is reached through `mediaPageHost`, so the rules can be tested without a
// session.
#ifndef KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIAINPUT_H_
#define KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIAINPUT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/remoteinput/remoteinput.h"
#include "internal/terminalui/media/mediaquality.h"
#include "internal/terminalui/media/mediastate.h"

namespace kestry::terminalui {

using mediaEvent = remoteinput::Event;
using mediaBatch = std::vector<mediaEvent>;

// The session's remote-input transport.
class mediaInputTransport {
 public:
  virtual ~mediaInputTransport() = default;
  // One event; pointer moves are coalesced so that only the newest waits.
  virtual base::Error send(const mediaEvent& e) = 0;
  // Events delivered together, in order, without interleaving.
  virtual base::Error sendBatch(const mediaBatch& events) = 0;
};

// One event as a JSON object, members in alphabetical order of their keys,
// zero members left out.
std::string encodeMediaEvent(const mediaEvent& e);

// A US-layout key name for one byte and whether Shift is needed; none for a
// byte no key types.
struct mediaKeyName {
  std::string_view code;
  bool shift = false;
  bool operator==(const mediaKeyName&) const = default;
};
std::optional<mediaKeyName> terminalKeyCode(uint8_t key);

// Press and release of `code` with a terminal modifier parameter (1 none,
// 2 Shift, 5 Control, ...): modifiers down, the key down and up, modifiers up.
mediaBatch mediaKeyBatch(std::string_view code, int modifier);

// The picture as the page places it.
struct mediaPicture {
  int64_t frameWidth = 0;  // the newest picture; 0 for none
  int64_t frameHeight = 0;
  int64_t columns = 0;  // the terminal
  int64_t rows = 0;
  int64_t cellWidth = 0;
  int64_t cellHeight = 0;
  int64_t imageWidth = 0;  // the picture last painted; 0 when unknown
  int64_t imageHeight = 0;
};

// What the keys and the pointer need from the workspace and the session.
class mediaPageHost {
 public:
  virtual ~mediaPageHost() = default;
  // The running session's transport; null once it has ended.
  virtual mediaInputTransport* mediaTransport() = 0;
  virtual bool mediaRemote() const = 0;  // remote control, not screen only
  virtual std::string_view mediaPhase() const = 0;
  virtual std::string_view mediaPairingPhase() const = 0;
  virtual bool sixelSupported() const = 0;
  virtual mediaPicture picture() const = 0;
  virtual int processorCount() const = 0;
  virtual mediaClockPoint now() const = 0;
  // The session's operations; their errors are the user's texts.
  virtual base::Error configureInlineProfile(int height, int fps) = 0;
  virtual base::Error confirmWords(std::string_view code) = 0;
  // The verification code being typed (the record's commandInput).
  virtual std::string& verificationInput() = 0;
  virtual void setStatus(std::string text) = 0;
  // Stops the session and returns home.
  virtual void stopMediaAndReturnHome() = 0;
  // A button release could not be delivered: stop the session, mark the
  // failure and show `status`, so that no button stays pressed remotely.
  virtual void stopMediaAfterFailedRelease(std::string status) = 0;
  // Clears the paint pipeline so the next picture is painted whole on a
  // cleared screen; drops the newest picture unless `keepFrame`.
  virtual void resetInlineImage(bool keepFrame) = 0;
  // Repaints the picture at the next update (a new view of the same one).
  virtual void repaintPicture() = 0;
  virtual void clearScreen() = 0;
};

// The texts the page shows for its input.
inline constexpr std::string_view kMediaKeyUnmapped =
    "该按键无法从终端可靠映射；支持英文、数字、方向键及常用编辑键。";
inline constexpr std::string_view kMediaReleaseFailed = "鼠标释放未送达，已断开远控以释放按键。";
inline constexpr std::string_view kMediaPointerMode = "已返回指针模式。";

// One key byte on the media page.
void handleMediaKey(mediaControls& c, mediaPageHost& host, uint8_t key);
// The Escape action on the media page: closes the settings panel, leaves
// keyboard mode, or stops the session and returns home.
void mediaEscape(mediaControls& c, mediaPageHost& host);
// A cursor or editing key by its key name ("ArrowUp", "Home", "Tab" for
// Shift+Tab with modifier 2, ...) and the terminal's modifier parameter.
void handleMediaCursorKey(mediaControls& c, mediaPageHost& host, std::string_view name,
                          int modifier);

void mediaKeyPressModifiers(mediaControls& c, mediaPageHost& host, std::string_view code,
                            int modifier);
void mediaSend(mediaControls& c, mediaPageHost& host, const mediaEvent& e);
void mediaMove(mediaControls& c, mediaPageHost& host, int dx, int dy);
void mediaClick(mediaControls& c, mediaPageHost& host, uint8_t button);

// One SGR mouse report on the media page: the parameters between "<" and the
// final byte, and whether that byte was "M". Malformed reports are ignored.
void handleTerminalMouse(mediaControls& c, mediaPageHost& host, std::string_view report,
                         bool pressed);
void releaseTerminalMouseButton(mediaControls& c, mediaPageHost& host);
// The release that a held button still needs before the session stops, at
// the last point on the picture; none when no button is held.
std::optional<mediaEvent> heldButtonRelease(const mediaControls& c);

// Maps a 0-based terminal cell to the pointer; false (pointer unchanged)
// when the cell is not on the picture.
bool mediaPointerAt(mediaControls& c, const mediaPicture& p, int64_t column, int64_t row);

struct mediaCell {
  int64_t column = 0;  // 1-based
  int64_t row = 0;
  bool operator==(const mediaCell&) const = default;
};
// The cell that shows the remote pointer; `shown` says the page shows an
// active remote session.
std::optional<mediaCell> remotePointerCell(const mediaControls& c, const mediaPicture& p,
                                           bool shown);
// After every screen update: the cursor to the pointer's cell, or hidden.
void writeMediaPointer(mediaControls& c, const std::optional<mediaCell>& cell, std::string& out);

// Whether the terminal should report any motion (mode 1003) for the media
// page: an active remote session in pointer mode with the settings closed.
bool mediaWantsMotionReports(bool mediaPage, bool session, bool remote, std::string_view phase,
                             bool keyboardMode, bool settingsOpen);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIAINPUT_H_
