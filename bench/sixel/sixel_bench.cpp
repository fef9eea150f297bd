// Sixel encoder figures: time, bytes and throughput per frame for the box
// sizes the workspace paints, beside libsixel encoding the same frame already
// scaled to the box (built-in xterm 256-colour palette, no diffusion). The
// palettes differ, so compare time and the order of magnitude of bytes.
//
//   sixel_bench [--write_png_dir=DIR] [benchmark flags]
//
// --write_png_dir writes the pre-scaled frames as PNG files (for the
// img2sixel comparison of run-sixel.sh) and exits.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sixel.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal/terminalui/sixel/sixel.h"
#include "internal/terminalui/sixel/tables.h"

namespace sx = kestry::terminalui::sixel;

namespace {

// A xorshift step that advances the caller's state in place, so one seed gives the same noise on
// each run. The state must not start at 0, because shifts and XORs would keep it there.
uint32_t nextRandom(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// A desktop-like frame: a wallpaper gradient, windows with flat title bars
// and text, and a photo-like patch of smooth colour with fine noise.
sx::mediaFrame desktopFrame(int w, int h, uint32_t seed = 1) {
  sx::mediaFrame f;
  f.width = w;
  f.height = h;
  // The cast comes first so that the product is formed in size_t rather than int; a 2560x1440
  // frame needs 14,745,600 bytes.
  f.pixels.resize(static_cast<size_t>(w) * h * 4);
  // The multiplication wraps modulo 2^32, which is defined for unsigned values; seed 1 gives
  // 2654435768.
  uint32_t s = seed * 2654435761u + 7;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &f.pixels[(static_cast<size_t>(y) * w + x) * 4];
      // Integer ramps that stay within a byte without clamping: red 30 to 89, green 60 to 139,
      // blue 140 to 229 at 1280x720.
      int r = 30 + 60 * x / w, g = 60 + 80 * y / h, b = 140 + 90 * (x + y) / (w + h);
      // At 1280x720 the window covers x 81 to 719 and y 73 to 575, the photo x 801 to 1199 and y
      // 145 to 431. They cannot overlap, since one ends at 9/16 of the width and the other starts
      // at 10/16.
      const bool window = x > w / 16 && x < w * 9 / 16 && y > h / 10 && y < h * 8 / 10;
      const bool photo = x > w * 10 / 16 && x < w * 15 / 16 && y > h / 5 && y < h * 3 / 5;
      if (window) {
        if (y < h / 10 + h / 30) {
          r = 50, g = 52, b = 60;  // title bar
        } else {
          // Position inside a 9x18 text cell counted from the window's corner. Both differences
          // are positive here because the window test is strict, so the remainders are never
          // negative.
          const int cy = (y - h / 10) % 18, cx = (x - w / 16) % 9;
          // An H-like shape: two upright strokes in columns 1 and 5 over rows 5 to 14, joined by a
          // bar on row 9. The sharp edges give the encoder short runs, unlike the gradient.
          const bool glyph = cy > 4 && cy < 15 && ((cx == 1 || cx == 5) || (cy == 9 && cx < 6));
          // Every seventh text line is left blank, and the test below also blanks one 9-pixel
          // column in eleven, so the text has paragraph and word gaps.
          const bool line = ((y - h / 10) / 18) % 7 != 6;
          r = g = b = (glyph && line && (x / 9) % 11 != 0) ? 25 : 246;
        }
      } else if (photo) {
        const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
        r = static_cast<int>(128 + 100 * std::sin(u * 17 + v * 5));
        g = static_cast<int>(128 + 90 * std::sin(v * 13 - u * 3));
        b = static_cast<int>(110 + 80 * std::cos((u + v) * 9));
        // Noise of -6 to 6, drawn once per photo pixel in row order. The same n goes to all three
        // channels, so it changes brightness and hardly the hue.
        const int n = static_cast<int>(nextRandom(s) % 13) - 6;
        r = std::clamp(r + n, 0, 255), g = std::clamp(g + n, 0, 255), b = std::clamp(b + n, 0, 255);
      }
      p[0] = static_cast<uint8_t>(r);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(b);
      p[3] = 255;
    }
  }
  return f;
}

// A low-colour frame (flat UI) on which the adaptive palette is chosen.
sx::mediaFrame flatFrame(int w, int h) {
  sx::mediaFrame f;
  f.width = w;
  f.height = h;
  f.pixels.resize(static_cast<size_t>(w) * h * 4);
  const uint8_t colours[6][3] = {{236, 239, 244}, {94, 129, 172}, {191, 97, 106},
                                 {163, 190, 140}, {46, 52, 64},   {128, 128, 128}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Blocks of 97x61 pixels; each block row shifts the colour index by 3. The pixel at x=100,
      // y=70 gives (1 + 1*3) % 6 = 4, the dark {46, 52, 64}.
      const int c = ((x / 97) + (y / 61) * 3) % 6;
      uint8_t* p = &f.pixels[(static_cast<size_t>(y) * w + x) * 4];
      std::memcpy(p, colours[c], 3);
      p[3] = 255;
    }
  }
  return f;
}

// Builds each frame size once and keeps it until exit. References stay valid when later sizes are
// added, because std::map does not move its nodes; callers rely on this to hold one across a whole
// benchmark. The map has no lock, so call this from one thread at a time.
const sx::mediaFrame& frame(int w, int h) {
  static std::map<std::pair<int, int>, sx::mediaFrame> frames;
  auto it = frames.find({w, h});
  if (it == frames.end()) it = frames.emplace(std::make_pair(w, h), desktopFrame(w, h)).first;
  return it->second;
}

// The frame scaled to the box with our own sampler, as RGB888: what libsixel
// is given, so it does no scaling of its own.
std::vector<uint8_t> prescaled(const sx::mediaFrame& f, int64_t w, int64_t h, int zoom) {
  // The zoom and the two limits are the same as those fixedEncode passes to the encoder, so both
  // sides show the same part of the frame.
  const sx::sixelView view = sx::sixelViewRect(f, w, h, zoom, 32768, 32768);
  std::vector<uint8_t> rgb(static_cast<size_t>(w * h * 3));
  for (int64_t y = 0; y < h; ++y) {
    // The vertical sample depends on y alone, so it is worked out once per row and reused for each
    // x.
    const sx::sixelAxis ys = sx::sixelSampleAxis(view.top, view.height, h, y);
    for (int64_t x = 0; x < w; ++x) {
      const sx::sixelRGB c =
          sx::sixelSampleRGB(f, sx::sixelSampleAxis(view.left, view.width, w, x), ys);
      uint8_t* o = &rgb[static_cast<size_t>((y * w + x) * 3)];
      o[0] = c.red, o[1] = c.green, o[2] = c.blue;
    }
  }
  return rgb;
}

// One measurement: a source frame of fw x fh painted into a box of w x h at the given zoom. The
// name ends up in benchmark names and, with some characters replaced, in PNG file names.
struct caseSpec {
  const char* name;
  int fw, fh;
  int64_t w, h;
  int zoom;
};

// Frame -> box cases. The workspace never enlarges a picture to fit, so
// larger boxes come from larger remote screens.
const caseSpec kCases[] = {
    {"1280x720>1280x720", 1280, 720, 1280, 720, 1},
    {"1280x720>512x288", 1280, 720, 512, 288, 1},
    {"1920x1080>1536x864", 1920, 1080, 1536, 864, 1},
    {"2560x1440>2560x1440", 2560, 1440, 2560, 1440, 1},
    {"1920x1080>1536x864/zoom2", 1920, 1080, 1536, 864, 2},
    {"1920x1080>1536x864/pixelview", 1920, 1080, 1536, 864, 0},
};

// Reports the size of the last frame and a rate in box pixels, not source pixels. The library
// multiplies the per-frame value by the iterations and divides by the time: a 1536x864 box is
// 1.327 Mpixel, so 10 ms per frame reads as about 133 Mpixel/s.
void setFigures(benchmark::State& state, int64_t w, int64_t h, size_t bytes) {
  state.counters["bytes/frame"] = static_cast<double>(bytes);
  state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(w * h) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void fixedEncode(benchmark::State& state, caseSpec c, bool mono, int workers) {
  const sx::mediaFrame& f = frame(c.fw, c.fh);
  // The worker count is a setting outside this function, so it must be put back to 0 after the
  // loop or it would carry over into the benchmarks that follow.
  sx::setSixelWorkersForTesting(workers);
  size_t bytes = 0;
  for (auto _ : state) {
    auto seq = sx::encodeSixelView(f, c.w, c.h, c.zoom, 32768, 32768, mono);
    if (!seq.ok()) {
      state.SkipWithError(seq.error().text().c_str());
      // Leaves by break, not return, so that the worker count is still reset below.
      break;
    }
    bytes = seq->size();
    benchmark::DoNotOptimize(seq->data());
  }
  sx::setSixelWorkersForTesting(0);
  setFigures(state, c.w, c.h, bytes);
}

// Output callback for libsixel, which may hand over one frame in several pieces; each is appended
// to the string behind priv. Returning 0 reports success.
int collect(char* data, int size, void* priv) {
  static_cast<std::string*>(priv)->append(data, static_cast<size_t>(size));
  return 0;
}

void libsixelEncode(benchmark::State& state, caseSpec c, bool mono) {
  // Scaling happens before the timed loop, so libsixel's time holds no sampling, while
  // encodeSixelView is given the unscaled frame and does that work inside its own time.
  std::vector<uint8_t> rgb = prescaled(frame(c.fw, c.fh), c.w, c.h, c.zoom);
  std::string out;
  sixel_output_t* output = nullptr;
  if (SIXEL_FAILED(sixel_output_new(&output, collect, &out, nullptr))) {
    state.SkipWithError("sixel_output_new");
    return;
  }
  sixel_dither_t* dither = sixel_dither_get(mono ? SIXEL_BUILTIN_G8 : SIXEL_BUILTIN_XTERM256);
  sixel_dither_set_diffusion_type(dither, SIXEL_DIFFUSE_NONE);
  // Must match what prescaled() wrote: three packed bytes per pixel, red first.
  sixel_dither_set_pixelformat(dither, SIXEL_PIXELFORMAT_RGB888);
  size_t bytes = 0;
  for (auto _ : state) {
    // Without this the pieces of each frame would pile up and out.size() would count all frames so
    // far. The string in practice keeps its capacity, so later frames append without allocating.
    out.clear();
    if (SIXEL_FAILED(sixel_encode(rgb.data(), static_cast<int>(c.w), static_cast<int>(c.h), 3,
                                  dither, output))) {
      state.SkipWithError("sixel_encode");
      break;
    }
    bytes = out.size();
  }
  sixel_dither_unref(dither);
  sixel_output_unref(output);
  setFigures(state, c.w, c.h, bytes);
}

void adaptiveEncode(benchmark::State& state, bool flat, bool adaptive) {
  const int64_t w = 1536, h = 864;
  // Built on the first call, before the loop, and shared by the later ones.
  static const sx::mediaFrame flatPicture = flatFrame(1920, 1080);
  const sx::mediaFrame& f = flat ? flatPicture : frame(1920, 1080);
  size_t bytes = 0;
  bool usedAdaptive = false;
  for (auto _ : state) {
    if (adaptive) {
      // The result has two layers: an error ends the benchmark, while a success holding no value
      // means that no adaptive picture was produced.
      auto seq = sx::encodeAdaptiveSixelView(f, w, h, 1, 32768, 32768);
      if (!seq.ok()) {
        state.SkipWithError(seq.error().text().c_str());
        break;
      }
      usedAdaptive = seq->has_value();
      // As the workspace does: no adaptive answer means the fixed palette.
      if (!usedAdaptive) {
        // This fallback runs inside the timed loop, so a frame the adaptive encoder declines costs
        // the attempt plus a full fixed encode. adaptive_used tells the two outcomes apart.
        auto fixed = sx::encodeSixelView(f, w, h, 1, 32768, 32768, false);
        bytes = fixed.ok() ? fixed->size() : 0;
      } else {
        bytes = (*seq)->size();
      }
    } else {
      auto seq = sx::encodeSixelView(f, w, h, 1, 32768, 32768, false);
      bytes = seq.ok() ? seq->size() : 0;
    }
  }
  setFigures(state, w, h, bytes);
  state.counters["adaptive_used"] = usedAdaptive ? 1 : 0;
}

void changedRegion(benchmark::State& state, double fraction) {
  const int64_t w = 1536, h = 864;
  const sx::mediaFrame& a = frame(1920, 1080);
  // A copy, because the cached frame is shared with the other benchmarks and must stay unchanged.
  sx::mediaFrame b = a;
  // Change a band of rows covering `fraction` of the picture.
  const int rows = static_cast<int>(std::lround(fraction * b.height));
  // For 1080 rows, 0.01 rounds to 11 rows and 0.30 gives 324, ending before row 424; 0.0 changes
  // nothing. The band starts at row 100, so a larger fraction must keep 100 + rows within the
  // height.
  for (int y = 100; y < 100 + rows; ++y) {
    // Flipping the top bit of red moves it by 128, so each pixel in the band differs clearly from
    // the original.
    for (int x = 0; x < b.width; ++x) b.pixels[(static_cast<size_t>(y) * b.width + x) * 4] ^= 0x80;
  }
  bool answered = false;
  for (auto _ : state) {
    auto region = sx::sixelChangedRegion(a, b, w, h, 1, 32768, 32768, false, 8, 16);
    answered = region.has_value();
    benchmark::DoNotOptimize(region);
  }
  state.counters["answered"] = answered ? 1 : 0;
}

void cellRegion(benchmark::State& state, int workers) {
  const sx::mediaFrame& f = frame(1920, 1080);
  sx::setSixelWorkersForTesting(workers);
  size_t bytes = 0;
  for (auto _ : state) {
    // The frame and box are full size and only the region is small, so this shows what a tiny
    // update costs compared with a whole encode.
    auto seq = sx::encodeSixelRegion(f, 1536, 864, 1, 32768, 32768, false,
                                     sx::sixelRegion{800, 400, 8, 16});
    bytes = seq.ok() ? seq->size() : 0;
  }
  sx::setSixelWorkersForTesting(0);
  state.counters["bytes/frame"] = static_cast<double>(bytes);
}

void colorTableBuild(benchmark::State& state) {
  // Static keeps the table off the stack; each iteration builds over the previous contents.
  static std::array<uint16_t, sx::internal::colorTableSize> table;
  for (auto _ : state) {
    sx::internal::buildColorTable(table);
    benchmark::DoNotOptimize(table.data());
  }
}

bool writePng(const std::string& path, const std::vector<uint8_t>& rgb, int64_t w, int64_t h) {
  png_image image;
  // libpng's simplified API expects a zeroed structure with the version filled in before the call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGB;
  // The zeros mean no conversion to 8 bits and tightly packed rows, which is how prescaled() lays
  // them out. libpng returns nonzero on success.
  return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

void registerAll() {
  for (const caseSpec& c : kCases) {
    for (bool mono : {false, true}) {
      const std::string tone = mono ? "mono" : "colour";
      // The zoomed and pixel views are measured in colour only.
      if (mono && c.zoom != 1) continue;
      for (int workers : {1, 2}) {
        // The temporary name may die after this call because the library keeps its own copy. Wall
        // time is used since CPU time of the main thread would miss work done by other workers.
        benchmark::RegisterBenchmark(
            ("kestry/" + std::string(c.name) + "/" + tone + "/workers:" + std::to_string(workers))
                .c_str(),
            fixedEncode, c, mono, workers)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(("libsixel/" + std::string(c.name) + "/" + tone).c_str(),
                                   libsixelEncode, c, mono)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (bool flat : {false, true}) {
    const std::string picture = flat ? "flat-ui" : "desktop";
    benchmark::RegisterBenchmark(("palette/fixed/" + picture + "/1536x864").c_str(), adaptiveEncode,
                                 flat, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("palette/adaptive/" + picture + "/1536x864").c_str(),
                                 adaptiveEncode, flat, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("changedRegion/identical/1536x864", changedRegion, 0.0)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("changedRegion/1pct/1536x864", changedRegion, 0.01)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("changedRegion/30pct/1536x864", changedRegion, 0.30)
      ->Unit(benchmark::kMicrosecond);
  for (int workers : {1, 2}) {
    benchmark::RegisterBenchmark(
        ("region/one-8x16-cell/workers:" + std::to_string(workers)).c_str(), cellRegion, workers)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("colorTable/build", colorTableBuild)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string flag = "--write_png_dir=";
  for (int i = 1; i < argc; ++i) {
    // Looked for before the benchmark library sees the arguments; when found, the program writes
    // the files and exits without measuring.
    if (std::strncmp(argv[i], flag.c_str(), flag.size()) != 0) continue;
    const std::string dir = argv[i] + flag.size();
    for (const caseSpec& c : kCases) {
      std::string name = c.name;
      for (char& ch : name) {
        // These characters would be awkward or split the path: "1920x1080>1536x864/zoom2" becomes
        // "1920x1080_1536x864_zoom2".
        if (ch == '>' || ch == '/') ch = '_';
      }
      const std::string path = dir + "/" + name + ".png";
      if (!writePng(path, prescaled(frame(c.fw, c.fh), c.w, c.h, c.zoom), c.w, c.h)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      std::printf("%s\n", path.c_str());
    }
    return 0;
  }
  // Done ahead of the runs so that preparing the tables is not charged to whichever encode comes
  // first.
  sx::prepareSixelTables();
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
