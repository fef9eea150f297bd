/*
 * Turns pixels into sixel text, one band of up to six rows at a time. Both band encoders set one
 * bit per row in a mask row for each palette entry and record the first and last column that entry
 * touches; emit then writes the touched entries as run-length text. The masks must be all zero
 * when a band starts: the constructor provides that once, and emit restores it after every band.
 * Buffers are kept between bands, so one scratch serves one encode at a time and each returned
 * view lasts until the next call.
 */
#include "internal/terminalui/sixel/band.h"

#include <algorithm>
#include <cstring>

#include "internal/terminalui/sixel/tables.h"

namespace kestry::terminalui::sixel::internal {

namespace {

// Collects the digits from the lowest up and copies them out in reverse: 305 is stored as 5, 0, 3.
// The do loop makes 0 print as "0". Negative values are not handled. Returns the next write
// position, as writeRun does.
char* writeDecimal(char* o, int64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *o++ = digits[--n];
  return o;
}

// A run of n equal characters: "!", n and the character from 4 on.
char* writeRun(char* o, char ch, int64_t n) {
  // Three characters are as short as "!3~", so a count pays only from 4 on. A run therefore never
  // takes more characters than columns, which emit relies on for its size bound.
  if (n >= 4) {
    *o++ = '!';
    o = writeDecimal(o, n);
    *o++ = ch;
    return o;
  }
  for (int64_t i = 0; i < n; ++i) *o++ = ch;
  return o;
}

// End of the run of bytes equal to row[i], searching up to `end` (exclusive).
// Long flat stretches are common (masks of 0 or 63), so whole words are
// compared first.
int64_t runEnd(const uint8_t* row, int64_t i, int64_t end) {
  const uint8_t v = row[i];
  int64_t j = i + 1;
  // Copies v into all eight bytes: 63 (0x3f) becomes 0x3f3f3f3f3f3f3f3f.
  const uint64_t pattern = 0x0101010101010101ull * v;
  while (j + 8 <= end) {
    uint64_t word;
    // memcpy allows reading a word from any address, aligned or not.
    std::memcpy(&word, row + j, 8);
    // The run ends somewhere in this word; the byte loop below finds the exact place.
    if (word != pattern) break;
    j += 8;
  }
  while (j < end && row[j] == v) ++j;
  return j;
}

// Leaves out the fourth byte, so pixels that differ only there still form one run.
inline uint32_t rgbWord(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
}

}  // namespace

// The box limits are inclusive. The picture's area is computed in 64 bits, and its array must hold
// exactly four bytes per pixel, which lets the encoders index it without checks.
bool validSizes(const mediaFrame& picture, int64_t w, int64_t h) {
  if (w < 1 || w > maxSixelBoxWidth || h < 1 || h > maxSixelBoxHeight) return false;
  const int64_t fw = picture.width;
  const int64_t fh = picture.height;
  if (fw < 1 || fh < 1 || fw * fh > maxSixelPicturePixels) return false;
  return picture.pixels.size() == static_cast<size_t>(fw * fh * 4);
}

void writeIntroducer(std::string& out, int64_t w, int64_t h) {
  out += "\x1bP0;1q\"1;1;";
  out += std::to_string(w);
  out += ';';
  out += std::to_string(h);
}

void writePaletteEntry(std::string& out, int index, int red, int green, int blue) {
  out += '#';
  out += std::to_string(index);
  out += ";2;";
  out += std::to_string(red);
  out += ';';
  out += std::to_string(green);
  out += ';';
  out += std::to_string(blue);
}

void writeTerminator(std::string& out) { out += "\x1b\\"; }

sixelBandScratch::sixelBandScratch(int64_t width)
    : width_(width), masks_(static_cast<size_t>(256 * width), 0) {
  // first = width and last = -1 mark an entry as unused, and min and max then work from the first
  // pixel on.
  first_.fill(width_);
  last_.fill(-1);
}

// Resets the spans only; the masks were already cleared by emit.
void sixelBandScratch::startBand() {
  first_.fill(width_);
  last_.fill(-1);
}

// Needs x0 < x1: an empty range would still change the span.
void sixelBandScratch::mark(int c, int64_t x0, int64_t x1, uint8_t bit) {
  uint8_t* row = masks_.data() + static_cast<size_t>(c) * width_;
  for (int64_t x = x0; x < x1; ++x) row[x] |= bit;
  first_[c] = std::min(first_[c], x0);
  last_[c] = std::max(last_[c], x1 - 1);
}

// Requires job.region.width to equal the width of this scratch, because marks are stored with W as
// the row stride and emit reads them with width_.
std::string_view sixelBandScratch::encodeBand(const bandJob& job, int64_t bandTop) {
  startBand();
  const mediaFrame& picture = *job.picture;
  const uint8_t* px = picture.pixels.data();
  const int64_t stride = static_cast<int64_t>(picture.width) * 4;
  const int64_t W = job.region.width;
  const sixelAxis* columns = job.columns.data();
  uint8_t* masks = masks_.data();
  // The last band may be short: with 16 rows, the band at 12 fills only bits 0 to 3.
  for (int64_t dy = 0; dy < 6 && bandTop + dy < job.region.height; ++dy) {
    // Rows are indexed by box row, so the region's top is added; columns already start at the
    // region's left edge.
    const sixelAxis& ys = job.rows[job.region.top + bandTop + dy];
    const uint8_t bit = static_cast<uint8_t>(1u << dy);
    if (job.oneToOne) {
      // A run of identical source pixels is one lookup and one span of bits.
      const uint8_t* row = px + ys.first * stride + columns[0].first * 4;
      int64_t x = 0;
      while (x < W) {
        const uint32_t rgb = rgbWord(row + x * 4);
        int64_t end = x + 1;
        while (end < W && rgbWord(row + end * 4) == rgb) ++end;
        const int c = colorIndex(row[x * 4], row[x * 4 + 1], row[x * 4 + 2], job.mono);
        mark(c, x, end, bit);
        x = end;
      }
    } else if (!job.filtered) {
      const uint8_t* row = px + ys.first * stride;
      for (int64_t x = 0; x < W; ++x) {
        // Nothing is reduced here, so the first source column alone gives the colour.
        const uint8_t* p = row + columns[x].first * 4;
        const int c = colorIndex(p[0], p[1], p[2], job.mono);
        masks[c * W + x] |= bit;
        first_[c] = std::min(first_[c], x);
        last_[c] = std::max(last_[c], x);
      }
    } else {
      for (int64_t x = 0; x < W; ++x) {
        const sixelRGB s = sampleAt(px, stride, columns[x], ys);
        const int c = colorIndex(s.red, s.green, s.blue, job.mono);
        masks[c * W + x] |= bit;
        first_[c] = std::min(first_[c], x);
        last_[c] = std::max(last_[c], x);
      }
    }
  }
  return emit();
}

std::string_view sixelBandScratch::encodeIndexedBand(const std::vector<uint8_t>& indexed, int64_t w,
                                                     int64_t h, int64_t top) {
  startBand();
  uint8_t* masks = masks_.data();
  for (int64_t dy = 0; dy < 6 && top + dy < h; ++dy) {
    const uint8_t* row = indexed.data() + (top + dy) * w;
    const uint8_t bit = static_cast<uint8_t>(1u << dy);
    for (int64_t x = 0; x < w; ++x) {
      const int c = row[x];
      // Several entries can share a column, each with its own bits; every pixel sets one bit in
      // exactly one entry's row.
      masks[c * width_ + x] |= bit;
      first_[c] = std::min(first_[c], x);
      last_[c] = std::max(last_[c], x);
    }
  }
  return emit();
}

std::string_view sixelBandScratch::emit() {
  // Upper bound of the text, so the loop below writes without checks: per
  // entry "$#255", a skip of at most "!" + 20 digits + "?", and at most one
  // character per column of its span.
  size_t need = 0;
  for (int c = 0; c < 256; ++c) {
    if (last_[c] >= 0) need += 32 + static_cast<size_t>(last_[c] - first_[c] + 1);
  }
  // Only ever grows, so its size is not the text length; the returned view carries that.
  if (out_.size() < need) out_.resize(need);
  char* const begin = out_.data();
  char* o = begin;
  bool firstEntry = true;
  for (int c = 0; c < 256; ++c) {
    const int64_t last = last_[c];
    if (last < 0) continue;
    const int64_t first = first_[c];
    // Returns to the start of the band, so the next entry is drawn over the same six rows.
    if (!firstEntry) *o++ = '$';
    firstEntry = false;
    *o++ = '#';
    o = writeDecimal(o, c);
    // "?" is 63 + 0, a column with no bits set, so this moves right without drawing.
    if (first > 0) o = writeRun(o, '?', first);
    uint8_t* row = masks_.data() + static_cast<size_t>(c) * width_;
    for (int64_t i = first; i <= last;) {
      const int64_t j = runEnd(row, i, last + 1);
      // A mask from 0 to 63 becomes a character from "?" to "~"; gaps inside the span come out as
      // runs of "?".
      o = writeRun(o, static_cast<char>(63 + row[i]), j - i);
      i = j;
    }
    // No column after last was marked, so clearing up to it leaves the whole row zero for the next
    // band.
    std::memset(row, 0, static_cast<size_t>(last + 1));
  }
  return std::string_view(begin, static_cast<size_t>(o - begin));
}

}  // namespace kestry::terminalui::sixel::internal
