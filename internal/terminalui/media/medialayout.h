// The rows of the media page: what the connection waits for, the settings
// overlay, the picture line, action bar and readout around an inline
// picture, and the notice for a terminal without images. The page composer
// fills the common rows first and calls `frameMediaPage` for the rest.
#ifndef KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIALAYOUT_H_
#define KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIALAYOUT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/terminalui/common/frame.h"
#include "internal/terminalui/media/mediainput.h"

namespace kestry::terminalui {

// Everything the media page shows, read from the record and the session.
struct mediaPageView {
  int width = 0;
  int height = 0;
  int cellWidth = 0;
  int cellHeight = 0;
  mediaClockPoint now{};
  std::string accent;  // the accent style; empty under NO_COLOR
  bool session = false;
  bool remote = false;  // the remote-control feature
  // Peer texts; cleaned before they reach a row.
  std::string_view phase;
  std::string_view pairingPhase;
  size_t codeBytes = 0;  // bytes typed for word verification
  // The provider's statistics: known once the state has a "screen" member.
  bool screenKnown = false;
  double scale = 0;
  double actualFPS = 0;
  bool idle = false;
  // The newest picture.
  bool hasFrame = false;
  uint32_t frameSequence = 0;
  uint8_t frameCodec = 0;
  int64_t frameWidth = 0;
  int64_t frameHeight = 0;
  mediaClockPoint frameAt{};
  // The picture on screen and the costs of the last update carrying one.
  int64_t imageWidth = 0;
  int64_t imageHeight = 0;
  bool imageWritten = false;
  double imageFPS = 0;
  mediaClockPoint imageDrawnAt{};
  mediaNanos imageEncodeCost{0};
  mediaNanos imageWriteCost{0};
  int64_t imageWriteBytes = 0;
  bool renderPending = false;
  mediaClockPoint renderStartedAt{};
  // Events and moves waiting in the session's two input queues.
  size_t inputWaiting = 0;
  const mediaControls* controls = nullptr;
};

// Whether the picture alone fills the screen (all rows empty).
bool mediaImmersivePicture(const mediaPageView& v);
// Whether the status message goes on row -3 in place of the readout.
bool mediaStatusOnReadout(const mediaPageView& v);

enum class mediaFrameEnd {
  kContinue,  // the composer goes on with copy hint, status and closing rule
  kStop,      // the settings overlay: the rows are complete
};
// Fills the page's own rows of `rows` (height rows, common rows 0 to 4 set).
mediaFrameEnd frameMediaPage(std::vector<frameLine>& rows, const mediaPageView& v);

// The readout row of an inline picture (row -3).
std::string mediaReadout(const mediaPageView& v);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIALAYOUT_H_
