// JPEG and PNG pieces of the platform image codecs: header readers that
// report the size without decoding, and the encoders of the terminal modes.
#ifndef KESTRY_INTERNAL_SCREENVIDEO_IMAGES_H_
#define KESTRY_INTERNAL_SCREENVIDEO_IMAGES_H_

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::screenvideo::images {

struct Size {
  int64_t Width = 0;
  int64_t Height = 0;
};

// The size in a JPEG's frame header, read by libjpeg with an error manager
// that returns instead of exiting. Fails on anything libjpeg refuses.
base::Result<Size> JPEGSize(base::ByteView data);
// The size in a PNG's IHDR chunk, read directly (signature, length 13,
// "IHDR", non-zero width and height of at most 2^31 - 1).
base::Result<Size> PNGSize(base::ByteView data);

// RGBA pixels (4 x w x h bytes) as a JPEG of the given quality.
base::Result<base::Bytes> EncodeJPEG(base::ByteView rgba, int w, int h, int quality);
// RGBA pixels as a PNG at zlib's fastest level.
base::Result<base::Bytes> EncodePNG(base::ByteView rgba, int w, int h);

}  // namespace kestry::screenvideo::images

#endif  // KESTRY_INTERNAL_SCREENVIDEO_IMAGES_H_
