/*
 * Renders text as QR images and wraps them as PNG data URIs. EncodeFrames decides between one
 * image and several numbered frames, symbol adds the URI prefix and base64, and symbolPNG encodes
 * the QR modules, scales them into a packed one-bit bitmap and has WritePNG compress it. The first
 * failure on this path ends the whole call, so a caller gets the full set of images or none.
 */
#include "internal/pairingcode/pairingcode.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace kestry::pairingcode {
namespace {

// Light border in modules on each side of the symbol; symbolPNG adds it twice to the width.
constexpr int kQuietZone = 2;
constexpr png_color kLight = {255, 253, 247};
constexpr png_color kDark = {23, 23, 20};

struct QRDeleter {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

// libpng hands back the pointer given to png_set_write_fn, here the output string, and may call
// this many times for one image.
void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}
// An explicit no-op is needed because libpng's default flush would treat the string pointer as a
// FILE.
void NoFlush(png_structp) {}

// libpng reports errors by longjmp; this runs every libpng call for one
// image inside one setjmp scope with nothing that needs unwinding.
bool WritePNG(const std::vector<uint8_t>& packed_rows, int size, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  const size_t stride = (size_t(size) + 7) / 8;
  // A libpng error lands here a second time with a non-zero value. png and info are set before
  // setjmp and not changed afterwards, so both are still valid to destroy.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendToString, NoFlush);
  png_set_IHDR(png, info, png_uint_32(size), png_uint_32(size), 1, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The order fixes the meaning of each bit: 0 is light and 1 is dark, which is what symbolPNG
  // writes.
  png_color palette[2] = {kLight, kDark};
  png_set_PLTE(png, info, palette, 2);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    png_write_row(png, const_cast<png_bytep>(packed_rows.data() + size_t(y) * stride));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<std::string> symbolPNG(std::string_view text) {
  // Byte data as given: a chunk may end inside a UTF-8 sequence, so the
  // text is encoded as 8-bit data, not as a C string.
  errno = 0;
  // Version 0 lets the encoder pick the smallest symbol that holds the data at error correction
  // level M.
  std::unique_ptr<QRcode, QRDeleter> qr(QRcode_encodeData(
      int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!qr) {
    // errno was cleared above, so a zero here means the encoder gave no reason and the fixed text
    // is used.
    return base::WithDetail(ErrEncode, errno ? std::strerror(errno) : "QR encoder failed");
  }
  const int modules = qr->width + 2 * kQuietZone;
  // Whole pixels per module keep the edges sharp, and the remainder is split around the symbol. A
  // 21-module symbol gives 25 with its border, scale 20, 500 pixels and an offset of 6.
  const int scale = kImageSize / modules;
  if (scale < 1) return base::WithDetail(ErrEncode, "text does not fit the image");
  const int offset = (kImageSize - modules * scale) / 2;
  const size_t stride = (size_t(kImageSize) + 7) / 8;
  // One bit per pixel, palette index 1 for dark modules.
  std::vector<uint8_t> rows(stride * kImageSize, 0);
  for (int my = 0; my < qr->width; ++my) {
    for (int mx = 0; mx < qr->width; ++mx) {
      // Bit 0 of a libqrencode module byte is its colour, 1 for dark; the other bits describe the
      // module's role and are ignored.
      if (!(qr->data[my * qr->width + mx] & 1)) continue;
      int x0 = offset + (mx + kQuietZone) * scale, y0 = offset + (my + kQuietZone) * scale;
      for (int y = y0; y < y0 + scale; ++y) {
        uint8_t* row = rows.data() + size_t(y) * stride;
        // PNG puts the leftmost pixel in the highest bit: x = 10 sets 0x20 in byte 1.
        for (int x = x0; x < x0 + scale; ++x) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    }
  }
  std::string png;
  png.reserve(8192);
  if (!WritePNG(rows, kImageSize, &png)) return base::WithDetail(ErrEncode, "PNG writer failed");
  return png;
}

base::Result<std::string> symbol(std::string_view text) {
  KESTRY_ASSIGN_OR_RETURN(std::string png, symbolPNG(text));
  return std::string(kDataURIPrefix) + base::Base64StdEncode(base::AsBytes(png));
}

base::Result<std::vector<std::string>> EncodeFrames(std::string_view text) {
  if (text.empty() || text.size() > kMaxInput) return ErrCapacity;
  std::vector<std::string> images;
  if (text.size() <= kSingleSymbolLimit) {
    KESTRY_ASSIGN_OR_RETURN(std::string uri, symbol(text));
    images.push_back(std::move(uri));
    return images;
  }
  const std::string digest = base::HexEncode(base::crypto::Sha256(base::AsBytes(text)));
  // Rounds up: 1601 bytes give 2624 / 1024 = 2 frames, the second holding 577 bytes.
  const size_t count = (text.size() + kChunkSize - 1) / kChunkSize;
  images.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // With 64 frames the header takes at most 89 bytes, so a full frame is 1113 bytes and stays
    // below the single-image limit.
    std::string frame(kFramePrefix);
    frame += digest;
    frame += "." + std::to_string(i) + "." + std::to_string(count) + ".";
    frame += text.substr(i * kChunkSize, kChunkSize);
    KESTRY_ASSIGN_OR_RETURN(std::string uri, symbol(frame));
    images.push_back(std::move(uri));
  }
  return images;
}

}  // namespace kestry::pairingcode
