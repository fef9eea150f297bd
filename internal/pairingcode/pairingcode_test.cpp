/*
 * Checks the QR images from outside by decoding them with the zbarimg program and reading the PNGs
 * back through libpng. Link makes input of an exact length, PNGOf undoes the data URI,
 * DecodeWithZbar returns the scanned text and SplitFrame takes a frame apart, so the tests can
 * rebuild the original and compare it. The decoding tests need zbarimg on the PATH and a writable
 * /tmp.
 */
#include "internal/pairingcode/pairingcode.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace kestry::pairingcode {
namespace {

namespace fs = std::filesystem;

// A link-like ASCII text of `n` bytes.
std::string Link(size_t n) {
  std::string s = "https://example.invalid/?inviteExpires=1700000000#pair.v1.";
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Stepping by 7 visits all 64 characters before repeating, since 7 and 64 share no factor, and i
  // / 64 shifts each round by one so that successive rounds differ.
  for (size_t i = 0; s.size() < n; ++i) s.push_back(alphabet[(i * 7 + i / 64) % 64]);
  // Cuts the fixed start of the link when n is shorter than it.
  s.resize(n);
  return s;
}

std::string PNGOf(const std::string& uri) {
  EXPECT_EQ(uri.rfind(kDataURIPrefix, 0), 0u);
  auto png = base::Base64StdDecode(std::string_view(uri).substr(kDataURIPrefix.size()));
  EXPECT_TRUE(png.ok());
  return png.ok() ? std::string(base::AsText(*png)) : "";
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/kestry-qr-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Decodes every image with zbarimg, one output line per image, in order.
std::vector<std::string> DecodeWithZbar(const std::vector<std::string>& uris) {
  TempDir dir;
  // -Sdisable turns every symbology off first, then QR alone is turned on, so no other barcode
  // type can be reported from the pattern.
  std::string cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable";
  for (size_t i = 0; i < uris.size(); ++i) {
    fs::path file = dir.path() / ("frame" + std::to_string(i) + ".png");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // zbarimg opens it.
    std::ofstream(file, std::ios::binary) << PNGOf(uris[i]);
    cmd += " " + file.string();
  }
  cmd += " 2>/dev/null";  // zbarimg chatters about D-Bus on stderr
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // zbarimg exits with a non-zero status when an image yields no symbol, so an unreadable frame
  // fails here, before the texts are compared.
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::istringstream in(out);
  // One line per image holds only while the encoded text has no newline, which is true of Link's
  // output.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Frame {
  std::string digest, chunk;
  size_t index = 0, count = 0;
};

Frame SplitFrame(const std::string& text) {
  Frame f;
  EXPECT_EQ(text.rfind(kFramePrefix, 0), 0u) << text.substr(0, 40);
  size_t a = kFramePrefix.size();
  // Only the first three dots after the prefix separate fields. The chunk may contain dots of its
  // own, as the start of a Link text does, and is taken whole from behind the third.
  size_t b = text.find('.', a), c = text.find('.', b + 1), d = text.find('.', c + 1);
  f.digest = text.substr(a, b - a);
  f.index = std::stoul(text.substr(b + 1, c - b - 1));
  f.count = std::stoul(text.substr(c + 1, d - c - 1));
  f.chunk = text.substr(d + 1);
  return f;
}

TEST(PairingCode, Capacity) {
  EXPECT_TRUE(base::Is(EncodeFrames("").error(), ErrCapacity));
  // One byte above the 65536 limit.
  EXPECT_TRUE(base::Is(EncodeFrames(Link(65537)).error(), ErrCapacity));
  EXPECT_EQ(EncodeFrames("").error().text(), "PAIRING_QR_CAPACITY");
}

TEST(PairingCode, ShortTextIsOneImageOfItself) {
  // 1600 bytes is the largest text that is still shown as it is, without a frame header.
  std::string text = Link(1600);
  auto images = EncodeFrames(text);
  ASSERT_TRUE(images.ok()) << images.error().text();
  ASSERT_EQ(images->size(), 1u);
  auto decoded = DecodeWithZbar(*images);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], text);
}

TEST(PairingCode, LongerTextIsCutIntoFrames) {
  struct Case {
    // 1601 is the first size that is split, leaving 1601 - 1024 = 577 bytes for the second frame;
    // 65536 fills 64 frames exactly, so its last chunk is full.
    size_t size, count, last_chunk;
  } cases[] = {{1601, 2, 577}, {65536, 64, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text = Link(c.size);
    auto images = EncodeFrames(text);
    ASSERT_TRUE(images.ok()) << images.error().text();
    ASSERT_EQ(images->size(), c.count);
    auto decoded = DecodeWithZbar(*images);
    ASSERT_EQ(decoded.size(), c.count);
    std::string digest = base::HexEncode(base::crypto::Sha256(base::AsBytes(text)));
    std::string joined;
    for (size_t i = 0; i < c.count; ++i) {
      Frame f = SplitFrame(decoded[i]);
      EXPECT_EQ(f.digest, digest);
      EXPECT_EQ(f.index, i);
      EXPECT_EQ(f.count, c.count);
      EXPECT_EQ(f.chunk.size(), i + 1 == c.count ? c.last_chunk : 1024u);
      // Joined in index order, the chunks must give back the very bytes the digest was taken from.
      joined += f.chunk;
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(PairingCode, ChunksAreCutAtBytePositions) {
  // Two-byte characters straddle the 1024-byte boundary.
  std::string text = "a";
  while (text.size() < 2000) text += "\xc3\xa9";
  // One byte and then pairs make 2001 bytes, with each character starting at an odd position. The
  // one starting at 1023 is therefore split between the frames, and encoding must still succeed.
  auto images = EncodeFrames(text);
  ASSERT_TRUE(images.ok()) << images.error().text();
  ASSERT_EQ(images->size(), 2u);
}

struct PNGInfo {
  png_uint_32 width = 0, height = 0;
  // -1 matches no PNG colour type, so a read that stops early cannot pass the colour type check.
  int color_type = -1, bit_depth = 0;
  std::vector<png_color> palette;
  std::set<int> used;
};

PNGInfo ReadPNG(const std::string& data) {
  PNGInfo out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return out;
  out.width = image.width;
  out.height = image.height;
  // Read as palette indices via the simplified API's colormap form.
  image.format = PNG_FORMAT_RGB_COLORMAP;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  std::vector<png_byte> colormap(PNG_IMAGE_COLORMAP_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, colormap.data())) return out;
  // Collects the indices that occur in the pixels, which shows that both palette entries are
  // really drawn and not merely declared.
  for (png_byte px : pixels) out.used.insert(px);
  for (uint32_t i = 0; i < image.colormap_entries; ++i) {
    out.palette.push_back({colormap[3 * i], colormap[3 * i + 1], colormap[3 * i + 2]});
  }
  // The header says what was written: a 2-entry palette image.
  out.color_type = data[25];
  // The 8-byte signature, the IHDR length and type, width and height take bytes 0 to 23, so depth
  // is byte 24 and colour type byte 25.
  out.bit_depth = data[24];
  return out;
}

TEST(PairingCode, ImagesAre512TwoColourPalettePNGs) {
  auto images = EncodeFrames(Link(1601));
  ASSERT_TRUE(images.ok());
  auto single = EncodeFrames("kestry");
  ASSERT_TRUE(single.ok());
  // Adds a very short text to the two frames, so both a dense and a sparse symbol are checked for
  // the same size and colours.
  images->push_back(single->front());
  for (const std::string& uri : *images) {
    PNGInfo info = ReadPNG(PNGOf(uri));
    EXPECT_EQ(info.width, 512u);
    EXPECT_EQ(info.height, 512u);
    EXPECT_EQ(info.color_type, PNG_COLOR_TYPE_PALETTE);
    ASSERT_EQ(info.palette.size(), 2u);
    EXPECT_EQ(info.used.size(), 2u);
    // Compared as a set, because the order of the entries in the colormap does not matter here.
    std::set<std::tuple<int, int, int>> colours;
    for (const png_color& c : info.palette) colours.insert({c.red, c.green, c.blue});
    EXPECT_EQ(colours, (std::set<std::tuple<int, int, int>>{{255, 253, 247}, {23, 23, 20}}));
  }
  EXPECT_EQ(DecodeWithZbar(*single), std::vector<std::string>{"kestry"});
}

}  // namespace
}  // namespace kestry::pairingcode
