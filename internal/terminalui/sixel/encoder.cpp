// The fixed-palette encoder, its band workers and the changed-region test.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "internal/base/task_group.h"
#include "internal/terminalui/sixel/band.h"
#include "internal/terminalui/sixel/sixel.h"
#include "internal/terminalui/sixel/tables.h"

namespace kestry::terminalui::sixel {

namespace {

using internal::bandJob;
using internal::sixelBandScratch;

// Processors online when the program started; the affinity mask is read at
// every call since it may change.
const long processorsAtStart = sysconf(_SC_NPROCESSORS_ONLN);

std::atomic<int> forcedWorkers{0};

int64_t threadsAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// Bands one after another on the calling thread, appended to `out`.
base::Error encodeBandsInline(const bandJob& job, int64_t bands, std::string& out) {
  sixelBandScratch scratch(job.region.width);
  uint64_t total = 0;
  for (int64_t i = 0; i < bands; ++i) {
    const std::string_view text = scratch.encodeBand(job, i * 6);
    total += text.size();
    if (total > static_cast<uint64_t>(maxSixelBytes)) return ErrSixelOutputTooLarge;
    if (i > 0) out += '-';
    out += text;
    if (static_cast<int64_t>(out.size()) > maxSixelBytes) return ErrSixelOutputTooLarge;
  }
  return base::Error();
}

// Bands on two worker threads, assembled in band order so the bytes do not
// depend on which worker took which band. Band numbers are handed out in
// order, one at a time, to whichever worker is ready: each worker claims the
// next number from one atomic counter. That is an unbuffered hand-over (no
// band is handed out before a worker can take it) without a thread wake-up
// per band; a band takes tens of microseconds, about as long as a wake-up,
// and a mutex-and-sleep hand-over measured slower on two workers than one.
// Returns only after both workers have finished.
base::Error encodeBandsOnWorkers(const bandJob& job, int64_t bands, std::string& out) {
  std::vector<std::string> slots(static_cast<size_t>(bands));
  std::atomic<int64_t> next{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> overflow{false};
  auto worker = [&] {
    sixelBandScratch scratch(job.region.width);
    // Once the output is known to be too large no further band is taken.
    while (!overflow.load()) {
      const int64_t band = next.fetch_add(1);
      if (band >= bands) break;
      const std::string_view text = scratch.encodeBand(job, band * 6);
      const uint64_t now = total.fetch_add(text.size()) + text.size();
      if (now <= static_cast<uint64_t>(maxSixelBytes)) {
        slots[static_cast<size_t>(band)].assign(text);
      } else {
        overflow.store(true);
      }
    }
  };
  base::TaskGroup workers;
  int started = 0;
  try {
    for (int i = 0; i < 2; ++i) {
      if (workers.Spawn("sixel-band", worker)) ++started;
    }
  } catch (const std::system_error&) {
    // Fewer workers than asked for still finish every band.
  }
  if (started == 0) return encodeBandsInline(job, bands, out);
  workers.Close();
  if (overflow.load()) return ErrSixelOutputTooLarge;
  for (int64_t i = 0; i < bands; ++i) {
    if (i > 0) out += '-';
    out += slots[static_cast<size_t>(i)];
    if (static_cast<int64_t>(out.size()) > maxSixelBytes) return ErrSixelOutputTooLarge;
  }
  return base::Error();
}

std::vector<sixelAxis> columnSamples(const sixelView& view, int64_t w, int64_t left,
                                     int64_t count) {
  std::vector<sixelAxis> columns(static_cast<size_t>(count));
  for (int64_t x = 0; x < count; ++x) {
    columns[static_cast<size_t>(x)] = sixelSampleAxis(view.left, view.width, w, left + x);
  }
  return columns;
}

}  // namespace

void setSixelWorkersForTesting(int workers) { forcedWorkers.store(workers); }

bool sixelUsesTwoWorkers(int64_t bands) {
  if (bands < 2) return false;
  const int forced = forcedWorkers.load();
  if (forced == 1) return false;
  if (forced == 2) return true;
  return threadsAllowed() >= 4 && processorsAtStart >= 4;
}

base::Result<std::string> encodeSixelRegion(const mediaFrame& picture, int64_t w, int64_t h,
                                            int zoom, uint16_t cx, uint16_t cy, bool mono,
                                            const sixelRegion& region) {
  if (!internal::validSizes(picture, w, h)) return ErrSixelSizeInvalid;
  const int64_t rl = region.left, rt = region.top, rw = region.width, rh = region.height;
  if (rw < 1 || rh < 1 || rl < 0 || rt < 0 || rl + rw > w || rt + rh > h) {
    return ErrSixelSizeInvalid;
  }
  prepareSixelTables();

  std::string out;
  out.reserve(static_cast<size_t>(std::min<int64_t>(rw * rh / 8, maxSixelBytes)));

  const sixelView view = sixelViewRect(picture, w, h, zoom, cx, cy);
  bandJob job;
  job.picture = &picture;
  job.region = region;
  job.mono = mono;
  job.filtered = w < view.width || h < view.height;
  job.columns = columnSamples(view, w, rl, rw);
  job.rows.resize(static_cast<size_t>(h));
  for (int64_t y = 0; y < h; ++y) {
    job.rows[static_cast<size_t>(y)] = sixelSampleAxis(view.top, view.height, h, y);
  }
  job.oneToOne = !job.filtered;
  for (int64_t x = 1; x < rw && job.oneToOne; ++x) {
    job.oneToOne = job.columns[x].first == job.columns[0].first + x;
  }

  internal::writeIntroducer(out, rw, rh);

  const int entries = mono ? sixelMonoLevels : sixelPaletteSize;
  const bool wholeBox = rl == 0 && rt == 0 && rw == w && rh == h;
  std::array<bool, 256> used{};
  if (wholeBox) {
    used.fill(true);
  } else {
    internal::colorCache cache;
    const uint8_t* px = picture.pixels.data();
    const int64_t stride = static_cast<int64_t>(picture.width) * 4;
    for (int64_t y = 0; y < rh; ++y) {
      const sixelAxis& ys = job.rows[static_cast<size_t>(rt + y)];
      for (int64_t x = 0; x < rw; ++x) {
        const sixelRGB s = internal::sampleAt(px, stride, job.columns[x], ys);
        used[cache.colorIndex(s.red, s.green, s.blue, mono)] = true;
      }
    }
  }
  for (int i = 0; i < entries; ++i) {
    if (!used[i]) continue;
    const std::array<int, 3> p = sixelPalettePercents(i, mono);
    internal::writePaletteEntry(out, i, p[0], p[1], p[2]);
  }

  const int64_t bands = (rh + 5) / 6;
  const base::Error err = sixelUsesTwoWorkers(bands) ? encodeBandsOnWorkers(job, bands, out)
                                                     : encodeBandsInline(job, bands, out);
  if (err) return err;
  internal::writeTerminator(out);
  return out;
}

base::Result<std::string> encodeSixelView(const mediaFrame& picture, int64_t w, int64_t h, int zoom,
                                          uint16_t cx, uint16_t cy, bool mono) {
  sixelRegion whole;
  // Out-of-range boxes are refused by encodeSixelRegion; clamp only what is
  // stored in the region.
  whole.width = static_cast<int>(std::clamp<int64_t>(w, 0, maxSixelBoxWidth + 1));
  whole.height = static_cast<int>(std::clamp<int64_t>(h, 0, maxSixelBoxHeight + 1));
  return encodeSixelRegion(picture, w, h, zoom, cx, cy, mono, whole);
}

std::optional<sixelRegion> sixelChangedRegion(const mediaFrame& previous, const mediaFrame& current,
                                              int64_t w, int64_t h, int zoom, uint16_t cx,
                                              uint16_t cy, bool mono, int64_t cellWidth,
                                              int64_t cellHeight) {
  const int64_t fw = current.width;
  const int64_t fh = current.height;
  if (w <= 0 || h <= 0 || fw <= 0 || fh <= 0 || cellWidth <= 0 || cellHeight <= 0) {
    return std::nullopt;
  }
  if (previous.width != current.width || previous.height != current.height) return std::nullopt;
  // Beyond the encoder's limits nothing could be painted as a region anyway.
  if (!internal::validSizes(current, w, h) || !internal::validSizes(previous, w, h)) {
    return std::nullopt;
  }
  prepareSixelTables();

  const sixelView view = sixelViewRect(current, w, h, zoom, cx, cy);
  const std::vector<sixelAxis> columns = columnSamples(view, w, 0, w);
  const uint8_t* pp = previous.pixels.data();
  const uint8_t* cp = current.pixels.data();
  const int64_t stride = fw * 4;
  auto sameRow = [&](int64_t row) {
    return std::memcmp(pp + row * stride, cp + row * stride, static_cast<size_t>(stride)) == 0;
  };

  internal::colorCache cache;
  int64_t left = w, top = h, right = -1, bottom = -1, changed = 0;
  const int64_t limit = w * h / 4;
  for (int64_t y = 0; y < h; ++y) {
    const sixelAxis ys = sixelSampleAxis(view.top, view.height, h, y);
    if (sameRow(ys.first) && (ys.second == ys.first || sameRow(ys.second))) continue;
    for (int64_t x = 0; x < w; ++x) {
      const sixelRGB a = internal::sampleAt(pp, stride, columns[x], ys);
      const sixelRGB b = internal::sampleAt(cp, stride, columns[x], ys);
      if (a == b) continue;
      if (cache.colorIndex(a.red, a.green, a.blue, mono) ==
          cache.colorIndex(b.red, b.green, b.blue, mono)) {
        continue;
      }
      if (++changed > limit) return std::nullopt;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  }
  if (changed == 0) return sixelRegion{};

  const int64_t l = left / cellWidth * cellWidth;
  const int64_t t = top / cellHeight * cellHeight;
  const int64_t r = std::min((right / cellWidth + 1) * cellWidth, w);
  const int64_t b = std::min((bottom / cellHeight + 1) * cellHeight, h);
  if (3 * (r - l) * (b - t) > w * h) return std::nullopt;
  return sixelRegion{static_cast<int>(l), static_cast<int>(t), static_cast<int>(r - l),
                     static_cast<int>(b - t)};
}

}  // namespace kestry::terminalui::sixel
