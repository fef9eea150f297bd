// Capture sources and the screen-capture hooks of a providing desktop
// connection.
//
// This platform has no screen capture: every hook answers ErrUnavailable
// unless a test executable installed a capture source with
// SetCaptureSourceForTesting (the product never does).
#ifndef KESTRY_INTERNAL_DESKTOPCAPTURE_DESKTOPCAPTURE_H_
#define KESTRY_INTERNAL_DESKTOPCAPTURE_DESKTOPCAPTURE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::desktopcapture {

// "SCREEN_CAPTURE_UNAVAILABLE": no capture back end on this platform.
inline const base::Error ErrUnavailable = base::Error::New("SCREEN_CAPTURE_UNAVAILABLE");

// A rectangle in desktop pixels.
struct Bounds {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

// One captured picture: `JPEG` holds RGBA pixels, 4 bytes a pixel, rows top
// to bottom without padding (4 x Width x Height bytes), despite its name.
struct Frame {
  base::Bytes JPEG;
  int64_t Width = 0;
  int64_t Height = 0;
};

// One shareable screen, window or region as a provider would list it.
struct Source {
  std::string App;
  bool Minimized = false;
  std::string ID;
  std::string Title;
  desktopcapture::Bounds Bounds;
};

// True for "primary", "desktop", "window:<hex id>:<pid>" and
// "region:<x>:<y>:<width>:<height>" as a provider accepts them.
bool ValidSource(std::string_view source);

// The source's rectangle; ErrUnavailable here.
base::Result<Bounds> ResolveBounds(std::string_view source);

struct Pixels {
  base::Bytes RGBA;
  int64_t Width = 0;
  int64_t Height = 0;
};
// One RGBA picture of the source scaled to width x height, with the size
// delivered; ErrUnavailable here.
base::Result<Pixels> ReadPixels(std::string_view source, int64_t width, int64_t height);

// A capture reader with no state of its own; one per provider session.
class Reader {
 public:
  // One picture of the source at width x height; ErrUnavailable here.
  base::Result<Frame> Read(std::string_view source, int64_t width, int64_t height);
  void Close() {}
};

// What a capture back end provides. Tests install one to drive a provider.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual base::Result<Bounds> ResolveBounds(std::string_view source) = 0;
  virtual base::Result<Frame> Read(std::string_view source, int64_t width, int64_t height) = 0;
};

// Installs (or with nullptr removes) the capture source behind every hook.
// Only test executables call this.
void SetCaptureSourceForTesting(std::shared_ptr<CaptureSource> source);

}  // namespace kestry::desktopcapture

#endif  // KESTRY_INTERNAL_DESKTOPCAPTURE_DESKTOPCAPTURE_H_
