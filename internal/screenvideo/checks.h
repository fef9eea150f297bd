// Per-codec checks of a whole frame at the viewer.
#ifndef KESTRY_INTERNAL_SCREENVIDEO_CHECKS_H_
#define KESTRY_INTERNAL_SCREENVIDEO_CHECKS_H_

#include <cstdint>
#include <tuple>

#include "internal/screenvideo/screenvideo.h"

namespace kestry::screenvideo {

// The H.264 access unit check; every failure is ErrProtocol.
base::Error validateAVC(const Frame& f);
// Width and height of an H.264 sequence parameter set unit (header byte
// included); ok false when it is not one this viewer takes.
std::tuple<int64_t, int64_t, bool> avcSize(base::ByteView unit);

// What the viewer knows of the previous accepted frame.
struct PreviousFrame {
  int64_t Width = 0, Height = 0;
  int Codec = -1;  // none yet
};
// The codec checks of one complete frame (the HEVC check included).
base::Error CheckFrame(const Frame& f, const PreviousFrame& prev, Channel& ch);

}  // namespace kestry::screenvideo

#endif  // KESTRY_INTERNAL_SCREENVIDEO_CHECKS_H_
