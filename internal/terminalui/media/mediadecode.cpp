// Frame packets to pictures. The header is checked first, the coded image's
// own size is read and compared before a pixel is decoded, and the decoders
// report through handlers of ours: the JPEG library's default handler exits
// the process and both print to stderr, which would land in the raw terminal.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <csetjmp>

#include "internal/desktopconnection/framepacket.h"
#include "internal/terminalui/media/mediasession.h"

#ifndef JCS_EXTENSIONS
#error "the JPEG decoder must offer RGBA output (libjpeg-turbo)"
#endif

namespace kestry::terminalui {

namespace {

const base::Error ErrPacketInvalid = base::Error::New("终端画面包无效");
const base::Error ErrPacketSize = base::Error::New("终端画面尺寸或标记无效");
const base::Error ErrRawLength = base::Error::New("终端画面长度无效");
const base::Error ErrCodec = base::Error::New("对端未切换到终端可显示的画面格式");

struct codedTexts {
  base::Error length, size, decode;
};
const codedTexts kJPEGTexts{base::Error::New("终端高清画面长度无效"),
                            base::Error::New("终端高清画面尺寸无效"),
                            base::Error::New("终端高清画面解码失败")};
const codedTexts kPNGTexts{base::Error::New("终端无损画面长度无效"),
                           base::Error::New("终端无损画面尺寸无效"),
                           base::Error::New("终端无损画面解码失败")};

enum class decodeResult { kOK, kSize, kFailed };

// ---- JPEG ----

struct jpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<jpegError*>(info->err)->jump, 1);
}

void jpegMessage(j_common_ptr info, int level) {
  // A warning (level -1) means corrupt data that the library would patch
  // over with grey: the picture would be wrong, so it fails like an error.
  if (level < 0) std::longjmp(reinterpret_cast<jpegError*>(info->err)->jump, 1);
}

void jpegSilent(j_common_ptr) {}

// A progressive encoder's usual script has about ten scans; each scan is
// another pass over the coefficients of the whole picture, so a frame of
// thousands of tiny scans costs many times its size. More than a few times
// the usual count fails the frame before the picture's passes begin.
constexpr int kJPEGMaxScans = 32;

void jpegProgress(j_common_ptr info) {
  auto* d = reinterpret_cast<j_decompress_ptr>(info);
  if (d->input_scan_number > kJPEGMaxScans) {
    std::longjmp(reinterpret_cast<jpegError*>(info->err)->jump, 1);
  }
}

// No object with a destructor lives between setjmp and a longjmp here.
decodeResult decodeJPEG(base::ByteView data, int width, int height, base::Bytes& pixels) {
  jpeg_decompress_struct info;
  jpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegMessage;
  err.mgr.output_message = jpegSilent;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = jpegProgress;
  volatile decodeResult result = decodeResult::kFailed;
  if (setjmp(err.jump) == 0) {
    jpeg_create_decompress(&info);
    info.progress = &progress;
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
      if (info.image_width != static_cast<JDIMENSION>(width) ||
          info.image_height != static_cast<JDIMENSION>(height)) {
        result = decodeResult::kSize;
      } else {
        info.out_color_space = JCS_EXT_RGBA;
        jpeg_start_decompress(&info);
        pixels.assign(static_cast<size_t>(width) * height * 4, 0);
        uint8_t* out = pixels.data();
        if (info.output_width == static_cast<JDIMENSION>(width) &&
            info.output_height == static_cast<JDIMENSION>(height) && info.output_components == 4) {
          const size_t stride = static_cast<size_t>(width) * 4;
          while (info.output_scanline < info.output_height) {
            JSAMPROW row = out + static_cast<size_t>(info.output_scanline) * stride;
            if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
          }
          if (info.output_scanline == info.output_height) {
            jpeg_finish_decompress(&info);
            result = decodeResult::kOK;
          }
        }
      }
    }
  }
  jpeg_destroy_decompress(&info);
  return result;
}

// ---- PNG ----

// The reader is fed the whole packet at once and hands rows over as the
// image data inflates. Unlike the pull reader, which after the last row
// inflates whatever the stream still holds just to find its end, it stops
// at the first byte past what the picture's rows and filter bytes need, so
// a small picture padded with gigabytes of compressed zeros costs one row
// more than the picture itself.
struct pngTarget {
  int width = 0, height = 0;
  int lastPass = 0;
  base::Bytes* pixels = nullptr;
  bool inImage = false;  // between the first image data chunk and the end
  bool lastRow = false;  // the last row of the last pass came
  bool ended = false;    // the end chunk came
  decodeResult result = decodeResult::kFailed;
};

[[noreturn]] void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Inside the image data every warning means the stream disagrees with the
// picture (data past the last row, a damaged or trailing stream), which the
// library would only note: the frame fails instead.
void pngWarning(png_structp png, png_const_charp) {
  const auto* t = static_cast<const pngTarget*>(png_get_progressive_ptr(png));
  if (t != nullptr && t->inImage) png_longjmp(png, 1);
}

void pngInfo(png_structp png, png_infop info) {
  auto* t = static_cast<pngTarget*>(png_get_progressive_ptr(png));
  if (png_get_image_width(png, info) != static_cast<png_uint_32>(t->width) ||
      png_get_image_height(png, info) != static_cast<png_uint_32>(t->height)) {
    t->result = decodeResult::kSize;
    png_longjmp(png, 1);
  }
  const int type = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // Alpha is copied straight: no multiplication, no background.
  if ((type & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  // An interlaced picture comes in passes over the same rows, the last pass
  // (the seventh) covering every column.
  t->lastPass = png_set_interlace_handling(png) - 1;
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(t->width) * 4) png_longjmp(png, 1);
  t->pixels->assign(static_cast<size_t>(t->width) * t->height * 4, 0);
  t->inImage = true;
}

void pngRow(png_structp png, png_bytep row, png_uint_32 y, int pass) {
  auto* t = static_cast<pngTarget*>(png_get_progressive_ptr(png));
  if (y >= static_cast<png_uint_32>(t->height) || t->lastRow) png_longjmp(png, 1);
  // A pass that has nothing for a row still reports it, without data.
  if (row != nullptr) {
    png_progressive_combine_row(png, t->pixels->data() + static_cast<size_t>(y) * t->width * 4,
                                row);
  }
  if (pass == t->lastPass && y + 1 == static_cast<png_uint_32>(t->height)) t->lastRow = true;
}

void pngEnd(png_structp png, png_infop) {
  auto* t = static_cast<pngTarget*>(png_get_progressive_ptr(png));
  t->inImage = false;
  t->ended = true;
}

// Chunks whose content the picture does not need: text, colour profiles and
// the like are skipped unread, so none of them is inflated or kept.
constexpr png_byte kPNGSkipped[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
    "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";

decodeResult decodePNG(base::ByteView data, int width, int height, base::Bytes& pixels) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return decodeResult::kFailed;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return decodeResult::kFailed;
  }
  pngTarget target;
  target.width = width;
  target.height = height;
  target.pixels = &pixels;
  volatile bool done = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    // Nothing larger than the packet's announced size is ever allocated.
    png_set_user_limits(png, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height));
    png_set_chunk_cache_max(png, 128);
    png_set_chunk_malloc_max(png, 8 << 20);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kPNGSkipped,
                                static_cast<int>(sizeof kPNGSkipped / 5));
    png_set_progressive_read_fn(png, &target, pngInfo, pngRow, pngEnd);
    png_process_data(png, info, const_cast<png_bytep>(data.data()), data.size());
    done = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  // A stream that ends early still reaches the end chunk: the last row must
  // have come too.
  if (done && target.ended && target.lastRow) return decodeResult::kOK;
  pixels.clear();
  return target.result;
}

}  // namespace

base::Result<mediaFrame> decodeTerminalFrame(base::Bytes packet) {
  namespace dc = desktopconnection;
  // Every picture here stands alone: only key frames are taken.
  base::Result<dc::FramePacket> read = dc::ReadFramePacket(packet, true);
  if (base::Is(read.error(), dc::ErrFramePacketInvalid)) return ErrPacketInvalid;
  if (base::Is(read.error(), dc::ErrFramePacketSize)) return ErrPacketSize;
  // Past those two refusals the header is whole.
  const dc::FramePacket header = read.ok() ? *read : *dc::ReadFramePacketHeader(packet);
  const codedTexts* texts = header.Codec == 4   ? &kJPEGTexts
                            : header.Codec == 5 ? &kPNGTexts
                                                : nullptr;
  if (header.Codec != 0 && texts == nullptr) return ErrCodec;
  if (!read.ok()) return texts ? texts->length : ErrRawLength;
  mediaFrame frame;
  frame.sequence = header.Sequence;
  frame.codec = header.Codec;
  frame.width = header.Width;
  frame.height = header.Height;
  if (frame.codec == 0) {
    // The packet's own buffer becomes the picture: the header is shifted
    // out in place, nothing is allocated.
    packet.erase(packet.begin(), packet.begin() + dc::FramePacketHeader);
    frame.pixels = std::move(packet);
    return frame;
  }
  const base::ByteView payload = header.Data;
  const int width = frame.width, height = frame.height;
  // The decoders allocate the picture only once the image's own size
  // matched the header's.
  const decodeResult r = frame.codec == 4 ? decodeJPEG(payload, width, height, frame.pixels)
                                          : decodePNG(payload, width, height, frame.pixels);
  if (r == decodeResult::kSize) return texts->size;
  if (r != decodeResult::kOK) return texts->decode;
  return frame;
}

}  // namespace kestry::terminalui
