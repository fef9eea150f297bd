// Coded pictures made by hand for the decoder's tests and benchmarks: PNG
// files whose image data the test controls byte for byte, interlaced PNG, and
// JPEG of a chosen progressive script.
#ifndef KESTRY_INTERNAL_TERMINALUI_MEDIA_CODEDTESTING_H_
#define KESTRY_INTERNAL_TERMINALUI_MEDIA_CODEDTESTING_H_

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/terminalui/media/mediatesting.h"

namespace kestry::terminalui::testing {

inline void put32(base::Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void chunk(base::Bytes& out, const char* type, const base::Bytes& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<uint32_t>(crc32(0, out.data() + start, out.size() - start)));
}

// An 8-bit RGBA PNG whose single zlib stream holds `filtered` (the rows with
// their filter bytes and whatever the test adds or leaves out), then `zeros`
// zero bytes, compressed as they go so that none of them is ever held.
inline base::Bytes pngOf(int width, int height, const base::Bytes& filtered, size_t zeros = 0) {
  base::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  base::Bytes ihdr;
  put32(ihdr, static_cast<uint32_t>(width));
  put32(ihdr, static_cast<uint32_t>(height));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) std::abort();
  base::Bytes idat(1 << 20);
  const base::Bytes zero(1 << 20, 0);
  auto feed = [&](const uint8_t* data, size_t n, int flush) {
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = idat.data();
      z.avail_out = static_cast<uInt>(idat.size());
      deflate(&z, flush);
      // Image data in chunks of at most 1 MiB, as encoders split it.
      const size_t got = idat.size() - z.avail_out;
      if (got > 0) chunk(out, "IDAT", base::Bytes(idat.begin(), idat.begin() + got));
    } while (z.avail_out == 0 || z.avail_in > 0);
  };
  feed(filtered.data(), filtered.size(), Z_NO_FLUSH);
  for (size_t left = zeros; left > 0;) {
    const size_t n = std::min(left, zero.size());
    feed(zero.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  chunk(out, "IEND", {});
  return out;
}

inline base::Bytes filteredRows(int width, int height, const base::Bytes& rgba) {
  base::Bytes out;
  for (int y = 0; y < height; ++y) {
    out.push_back(0);  // no filter
    const auto row = rgba.begin() + static_cast<ptrdiff_t>(y) * width * 4;
    out.insert(out.end(), row, row + width * 4);
  }
  return out;
}

inline base::Bytes interlacedPNG(int width, int height, const base::Bytes& rgba) {
  return encodePNG(width, height, rgba, /*interlaced=*/true);
}

// A colour JPEG whose progressive script sends the DC coefficients of all
// three components in one scan, then the first `bands` AC coefficients of
// each component one coefficient per scan (the last band runs to 63), each
// of those in 1 + `refinements` scans of successive approximation:
// 1 + 3 x bands x (1 + refinements) scans.
inline base::Bytes progressiveJPEG(int width, int height, const base::Bytes& rgba, int bands,
                                   int refinements = 0) {
  std::vector<jpeg_scan_info> script;
  jpeg_scan_info dc{};
  dc.comps_in_scan = 3;
  for (int c = 0; c < 3; ++c) dc.component_index[c] = c;
  script.push_back(dc);
  for (int c = 0; c < 3; ++c) {
    for (int k = 1; k <= bands; ++k) {
      for (int bit = refinements; bit >= 0; --bit) {
        jpeg_scan_info ac{};
        ac.comps_in_scan = 1;
        ac.component_index[0] = c;
        ac.Ss = k;
        ac.Se = k == bands ? 63 : k;
        ac.Ah = bit == refinements ? 0 : bit + 1;
        ac.Al = bit;
        script.push_back(ac);
      }
    }
  }
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  cinfo.scan_info = script.data();
  cinfo.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        const_cast<uint8_t*>(&rgba[static_cast<size_t>(cinfo.next_scanline) * width * 4]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  base::Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

}  // namespace kestry::terminalui::testing

#endif  // KESTRY_INTERNAL_TERMINALUI_MEDIA_CODEDTESTING_H_
