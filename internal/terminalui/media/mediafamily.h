// The media family of the workspace: the screen-viewing or remote-control
// session, the state its page shows, the page's keys and pointer, the stall
// watch, and the newest picture painted as Sixel into the box between the
// page's rows. Its one page is the media page; it reaches the shell only
// through pageShell.
#ifndef KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIAFAMILY_H_
#define KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIAFAMILY_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/terminalui/common/page.h"
#include "internal/terminalui/media/mediastate.h"

namespace kestry::terminalui {

class mediaPageHost;
struct mediaPicture;
struct mediaPageView;

// The family's state: the page's own fields (pointer, view settings,
// automatic quality) with the session and the picture pipeline.
struct mediaUI : mediaControls {
  // Absent until the page starts a session.
  std::unique_ptr<mediaSession> media;
  bool mediaFailed = false;
  mediaSnapshot mediaState;
  std::shared_ptr<const sixel::mediaFrame> mediaFrame;
  base::TimePoint mediaFrameAt{};
  base::TimePoint mediaRecoveryAt{};
  // The picture on screen and the cost of the last update that carried one.
  uint32_t imageSequence = 0;
  int imageWidth = 0;
  int imageHeight = 0;
  double imageFPS = 0;
  base::TimePoint imageDrawnAt{};
  std::chrono::nanoseconds imageEncodeCost{0};
  std::chrono::nanoseconds imageWriteCost{0};
  size_t imageWriteBytes = 0;
  std::shared_ptr<const sixel::mediaFrame> lastPaintFrame;
  int lastPaintZoom = 1;
  uint16_t lastPaintViewX = 0;
  uint16_t lastPaintViewY = 0;
  bool lastPaintMono = false;
  base::TimePoint lastFullPaintAt{};
  // Keeps picture paints, which happen on the loop's ticks, to mediaRate.
  tickPacer imagePaints;
};

class mediaFamily : public pageFamily {
 public:
  // Each session gets its facade from `factory` and runs on `clock`, both
  // read when it starts; `shell` and both references outlive the family.
  mediaFamily(pageShell& shell, const mediaControllerFactory& factory, const mediaClock& clock);
  ~mediaFamily() override;

  mediaUI& ui() { return ui_; }
  const mediaUI& ui() const { return ui_; }

  // Opens a session for the trimmed invitation and shows the media page.
  void startMedia(const std::string& invitation);
  // Ends the session at once (a held button is released first); its stop
  // runs on a worker joined at exit.
  void stopMedia();
  // The terminal reported image support after the session started.
  void imageSupported();
  // The writer finished an update that carried a picture.
  void pictureWritten(std::chrono::nanoseconds writeCost, size_t bytes);
  // Whether the page takes Ctrl+C as a key of the remote computer (keyboard
  // mode of an active remote control).
  bool remoteKeyboard() const;
  // Whether the terminal should report every pointer motion.
  bool wantsMotionReports() const;

  std::vector<std::pair<screenPage, workspacePage*>> pages() override;
  const base::Waitable* updates() override;
  // One update of the running session, or its end once the queue is closed
  // and empty.
  void takeUpdate() override;
  // The stall watch.
  void tick() override;
  void screenCleared() override;
  // Paints the newest picture when its time has come, then places the
  // terminal cursor on the remote pointer.
  bool paint(std::string& out) override;
  void stop() override;

 private:
  class page;
  class shellHost;

  // What the page's rules and rows read and call.
  mediaPageHost& host() { return *host_; }
  mediaPicture picture() const;
  // Clears the paint pipeline: the next picture is painted whole on a
  // cleared screen.
  void resetInlineImage();
  mediaPageView view() const;
  pageFrameEnd frameMedia(std::vector<frameLine>& rows) const;
  bool paintPicture(std::string& out);

  pageShell& shell_;
  const mediaControllerFactory& factory_;
  const mediaClock& clock_;
  mediaUI ui_;
  std::unique_ptr<mediaPageHost> host_;
  std::unique_ptr<workspacePage> page_;
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIAFAMILY_H_
