/*
 * Reads image sizes from JPEG and PNG headers and encodes RGBA pixels into both formats, in memory
 * throughout. The public functions check their arguments, call a helper that talks to the C
 * library, then copy the library's malloc'ed output into a Bytes and free it. Library errors come
 * back by longjmp, so the helpers that call setjmp keep to plain C data, and the C++ objects live
 * in the callers, outside the frames a jump abandons.
 */
#include "internal/screenvideo/images.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// clang-format off
#include <jpeglib.h>
#include <png.h>
// clang-format on

namespace kestry::screenvideo::images {

namespace {

const base::Error ErrImage = base::Error::New("IMAGE_INVALID");
const base::Error ErrEncode = base::Error::New("IMAGE_ENCODE_FAILED");

// libjpeg reports fatal errors through error_exit, which by default calls
// exit(); ours jumps back to the caller instead.
struct JPEGError {
  // Must stay the first member: libjpeg hands back a pointer to mgr, and JPEGErrorExit casts it to
  // the whole struct to reach jump.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void JPEGErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JPEGError*>(cinfo->err);
  longjmp(e->jump, 1);
}
void JPEGSilent(j_common_ptr, int) {}
void JPEGNoOutput(j_common_ptr) {}

void InstallErrors(JPEGError& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = JPEGErrorExit;
  e.mgr.emit_message = JPEGSilent;
  e.mgr.output_message = JPEGNoOutput;
}

// Only plain C data lives between setjmp and a possible longjmp here.
bool ReadJPEGHeader(const uint8_t* data, unsigned long size, JDIMENSION* w, JDIMENSION* h) {
  jpeg_decompress_struct cinfo;
  JPEGError err;
  // Zeroed before setjmp so that an error raised early in jpeg_create_decompress still leaves a
  // struct that jpeg_destroy_decompress can take.
  std::memset(&cinfo, 0, sizeof cinfo);
  InstallErrors(err);
  cinfo.err = &err.mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  // TRUE makes a stream with tables but no image an error, which arrives through the jump.
  int rc = jpeg_read_header(&cinfo, TRUE);
  bool ok = rc == JPEG_HEADER_OK;
  *w = cinfo.image_width;
  *h = cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

bool WriteJPEG(const uint8_t* rgba, int w, int h, int quality, unsigned char** out,
               unsigned long* out_size) {
  jpeg_compress_struct cinfo;
  JPEGError err;
  std::memset(&cinfo, 0, sizeof cinfo);
  InstallErrors(err);
  cinfo.err = &err.mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 4;
  // A libjpeg-turbo colour space that takes four bytes a pixel and ignores the alpha. It has to be
  // set before jpeg_set_defaults, which picks the file's colour space from it.
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, which is what ends the loop. The widening to
    // size_t comes before the multiplication, so large images do not overflow an int offset.
    JSAMPROW row = const_cast<JSAMPROW>(rgba + size_t{cinfo.next_scanline} * size_t(w) * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

struct PNGBuffer {
  unsigned char* data = nullptr;
  size_t size = 0;
  size_t cap = 0;
  bool failed = false;
};

// Appends libpng's output to the buffer, doubling the capacity from 64 KiB as needed. With 65,000
// bytes stored, 1,000 more need 66,000, so the capacity goes from 65,536 to 131,072.
void PNGWrite(png_structp png, png_bytep bytes, png_size_t n) {
  auto* b = static_cast<PNGBuffer*>(png_get_io_ptr(png));
  if (b->failed) return;
  if (b->size + n > b->cap) {
    size_t cap = b->cap ? b->cap : 65536;
    while (cap < b->size + n) cap *= 2;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated; EncodePNG still frees it through data.
    auto* grown = static_cast<unsigned char*>(std::realloc(b->data, cap));
    if (!grown) {
      b->failed = true;
      png_error(png, "out of memory");
    }
    b->data = grown;
    b->cap = cap;
  }
  std::memcpy(b->data + b->size, bytes, n);
  b->size += n;
}
// Memory needs no flushing, but a null function would make libpng use its stdio flush, which takes
// the io pointer for a FILE.
void PNGFlush(png_structp) {}
void PNGErrorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PNGWarnFn(png_structp, png_const_charp) {}

bool WritePNG(const uint8_t* rgba, int w, int h, PNGBuffer* buf) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PNGErrorFn, PNGWarnFn);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Set only once both structs exist, and neither pointer changes afterwards, so both still hold
  // their values when an error jumps back here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, buf, PNGWrite, PNGFlush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgba + size_t(y) * size_t(w) * 4));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return !buf->failed;
}

}  // namespace

base::Result<Size> JPEGSize(base::ByteView data) {
  if (data.empty()) return ErrImage;
  JDIMENSION w = 0, h = 0;
  if (!ReadJPEGHeader(data.data(), static_cast<unsigned long>(data.size()), &w, &h)) {
    return ErrImage;
  }
  return Size{int64_t{w}, int64_t{h}};
}

base::Result<Size> PNGSize(base::ByteView d) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk type, 4
  // of width and 4 of height.
  if (d.size() < 24 || std::memcmp(d.data(), kSignature, 8) != 0) return ErrImage;
  auto u32 = [&](size_t at) {
    return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) |
           uint32_t{d[at + 3]};
  };
  if (u32(8) != 13 || std::memcmp(d.data() + 12, "IHDR", 4) != 0) return ErrImage;
  uint32_t w = u32(16), h = u32(20);
  if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return ErrImage;
  return Size{int64_t{w}, int64_t{h}};
}

base::Result<base::Bytes> EncodeJPEG(base::ByteView rgba, int w, int h, int quality) {
  // The exact size match is what keeps the row pointers inside the input; a 2 x 3 image must come
  // with 24 bytes.
  if (w <= 0 || h <= 0 || rgba.size() != size_t(w) * size_t(h) * 4) return ErrEncode;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  bool ok = WriteJPEG(rgba.data(), w, h, quality, &out, &size);
  base::Bytes result;
  if (ok && out) result.assign(out, out + size);
  // jpeg_mem_dest allocates with malloc when it is given a null buffer, so the block goes back
  // with free.
  std::free(out);
  if (!ok) return ErrEncode;
  return result;
}

base::Result<base::Bytes> EncodePNG(base::ByteView rgba, int w, int h) {
  if (w <= 0 || h <= 0 || rgba.size() != size_t(w) * size_t(h) * 4) return ErrEncode;
  PNGBuffer buf;
  bool ok = WritePNG(rgba.data(), w, h, &buf);
  base::Bytes result;
  if (ok && buf.data) result.assign(buf.data, buf.data + buf.size);
  std::free(buf.data);
  if (!ok) return ErrEncode;
  return result;
}

}  // namespace kestry::screenvideo::images
