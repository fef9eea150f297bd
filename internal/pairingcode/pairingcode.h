// QR frames of links: a text becomes one or more 512x512 PNG QR images, as
// "data:image/png;base64," URIs, that another device can scan.
//
// A text of up to 1600 bytes is one image of the text itself. A longer one
// (at most 65536 bytes) is cut at byte positions into 1024-byte chunks, each
// shown as "kestry-qr-part-v1.<sha256 hex of the whole>.<index>.<count>.<chunk>"
// so a scanner can collect them in any order and check the result.
#ifndef KESTRY_INTERNAL_PAIRINGCODE_PAIRINGCODE_H_
#define KESTRY_INTERNAL_PAIRINGCODE_PAIRINGCODE_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kestry::pairingcode {

inline const base::Error ErrCapacity = base::Error::New("PAIRING_QR_CAPACITY");
// The QR encoder or the PNG writer failed (wrapped with the cause).
inline const base::Error ErrEncode = base::Error::New("PAIRING_QR_ENCODE_FAILED");

inline constexpr size_t kSingleSymbolLimit = 1600;
inline constexpr size_t kChunkSize = 1024;
inline constexpr size_t kMaxInput = 65536;
inline constexpr int kImageSize = 512;
inline constexpr std::string_view kFramePrefix = "kestry-qr-part-v1.";
inline constexpr std::string_view kDataURIPrefix = "data:image/png;base64,";

// The images of `text` in order. ErrCapacity for an empty text or one of
// more than 65536 bytes; an encoder or writer error ends the call with no
// images.
base::Result<std::vector<std::string>> EncodeFrames(std::string_view text);

// One image of `text` as a data URI.
base::Result<std::string> symbol(std::string_view text);

// The PNG bytes of one image of `text` (what symbol base64-encodes).
base::Result<std::string> symbolPNG(std::string_view text);

}  // namespace kestry::pairingcode

#endif  // KESTRY_INTERNAL_PAIRINGCODE_PAIRINGCODE_H_
