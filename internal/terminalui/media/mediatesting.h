// A fake viewer facade, frame packets and a test clock for the media
// session's tests: the facade records its calls and plays back states and
// frames; the clock jumps to each deadline, but only once the update queue
// it watches has been emptied by the test, so no update is lost to the
// queue's bound while fake time runs ahead.
#ifndef KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIATESTING_H_
#define KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIATESTING_H_

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/desktopconnection/framepacket.h"
#include "internal/terminalui/common/facadetesting.h"
#include "internal/terminalui/media/mediasession.h"

namespace kestry::terminalui::testing {

// The packet the provider writes for a frame of these fields; `flags`
// overwrites its key flag byte, so a test can send what no writer would.
inline base::Bytes framePacket(uint32_t sequence, uint8_t codec, int width, int height,
                               const base::Bytes& payload, uint8_t flags = 1) {
  screenvideo::Frame f;
  f.Sequence = sequence;
  f.Codec = codec;
  f.Width = width;
  f.Height = height;
  f.Key = flags == 1;
  f.Data = payload;
  base::Bytes p = desktopconnection::TerminalFramePacket(f);
  p[13] = flags;
  return p;
}

// A picture whose colour depends on the position and `seed`.
inline base::Bytes testPixels(int width, int height, int seed, bool alpha = false) {
  base::Bytes px(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7 + seed);
      p[1] = static_cast<uint8_t>(y * 5 + seed * 3);
      p[2] = static_cast<uint8_t>((x + y) * 3);
      p[3] = alpha ? static_cast<uint8_t>(x * 11 + y) : 255;
    }
  }
  return px;
}

// `rgba` as an RGBA PNG, Adam7-interlaced when `interlaced`.
inline base::Bytes encodePNG(int width, int height, const base::Bytes& rgba,
                             bool interlaced = false) {
  base::Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* o = static_cast<base::Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // One pass without interlacing; libpng picks each pass's pixels from the rows.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) {
      png_write_row(png, const_cast<uint8_t*>(&rgba[static_cast<size_t>(y) * width * 4]));
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline base::Bytes encodeJPEG(int width, int height, const base::Bytes& rgba, int quality = 95) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&rgba[static_cast<size_t>(c.next_scanline) * width * 4]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  base::Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

// Jumps to each deadline once `watched` (when set) is empty.
class DrainingClock {
 public:
  std::atomic<base::Queue<mediaUpdate>*> watched{nullptr};
  // When set before the session starts: each wake comes this much past its
  // deadline, taking the amounts in turn, as a loaded machine's would.
  std::vector<std::chrono::nanoseconds> lateness;

  base::TimePoint Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  mediaClock clock() {
    mediaClock c;
    c.now = [this] { return Now(); };
    c.wait = [this](const std::vector<const base::Waitable*>& sources, base::TimePoint deadline) {
      const auto give_up = base::Clock::now() + std::chrono::seconds(10);
      for (;;) {
        for (size_t i = 0; i < sources.size(); ++i) {
          if (sources[i]->Ready()) return static_cast<int>(i);
        }
        base::Queue<mediaUpdate>* q = watched.load();
        if (q == nullptr || q->Size() == 0 || base::Clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (!lateness.empty()) deadline += lateness[wakes_++ % lateness.size()];
      if (deadline > now_) now_ = deadline;
      return -1;
    };
    return c;
  }

 private:
  std::mutex mu_;
  base::TimePoint now_ = base::TimePoint{} + std::chrono::hours(1);
  size_t wakes_ = 0;  // guarded by mu_
};

// A viewer facade that plays a script.
class FakeMediaController : public mediaController {
 public:
  // Frame polls are not logged as calls but counted apart.
  struct Record : ScriptedRecord<std::string> {
    int framePolls = 0;               // guarded by mu
    std::vector<int64_t> frameAfter;  // guarded by mu
    // When set, the time of every frame poll goes to frameTimes.
    std::function<base::TimePoint()> now;
    std::vector<base::TimePoint> frameTimes;  // guarded by mu
    std::vector<std::string> sent;            // guarded by mu
    base::Error joinError;
    std::string id = "c0ffee";
    // VideoFrame plays these, then answers empty (or frameEnd when set).
    std::deque<base::Result<base::Bytes>> frames;
    base::Error frameEnd;
    // ConfigureVideo answers these in turn, then success.
    std::deque<base::Error> configure;
    base::Error approveError;
    base::Error sendError;
    // While set, SendRemoteInput waits for `release`.
    bool sendGate = false;
    base::Event release;
    base::Event stopped;
  };

  explicit FakeMediaController(Record* r) : r_(r) {}

  base::Error ApproveViewer(std::string_view id) override {
    call("ApproveViewer " + std::string(id));
    return r_->approveError;
  }
  void Close() override { r_->close(); }
  base::Error ConfigureVideo(std::string_view id, const screenvideo::Options& o) override {
    call("ConfigureVideo " + std::string(id) + " " + o.Compression + " " + std::to_string(o.FPS) +
         " " + std::to_string(o.MaxHeight));
    std::lock_guard<std::mutex> lock(r_->mu);
    if (r_->configure.empty()) return base::Error();
    base::Error e = r_->configure.front();
    r_->configure.pop_front();
    return e;
  }
  base::Error ConfirmWords(std::string_view id, std::string_view code) override {
    call("ConfirmWords " + std::string(id) + " " + std::string(code));
    return base::Error();
  }
  base::Result<std::string> Join(std::string_view feature, std::string_view invitation) override {
    call("Join " + std::string(feature) + " " + std::string(invitation));
    if (r_->joinError) return r_->joinError;
    return r_->id;
  }
  base::Error SendRemoteInput(std::string_view, std::string_view event) override {
    if (r_->sendGate) r_->release.Wait();
    std::lock_guard<std::mutex> lock(r_->mu);
    if (r_->sendError) return r_->sendError;
    r_->sent.emplace_back(event);
    return base::Error();
  }
  base::Result<std::string> State(std::string_view id) override {
    call("State " + std::string(id));
    return r_->nextState(R"({"phase":"closed"})");
  }
  base::Error Stop(std::string_view id) override {
    call("Stop " + std::string(id));
    r_->stopped.Set();
    return base::Error();
  }
  base::Result<base::Bytes> VideoFrame(std::string_view, int64_t after) override {
    std::lock_guard<std::mutex> lock(r_->mu);
    ++r_->framePolls;
    r_->frameAfter.push_back(after);
    if (r_->now) r_->frameTimes.push_back(r_->now());
    if (r_->frames.empty()) {
      if (r_->frameEnd) return r_->frameEnd;
      return base::Bytes();
    }
    auto f = std::move(r_->frames.front());
    r_->frames.pop_front();
    return f;
  }

 private:
  void call(std::string c) { r_->call(std::move(c)); }
  Record* r_;
};

// A state of the given phase whose provider can negotiate options.
inline std::string activeState(bool requestedOptions = true, bool idle = false) {
  std::string stats = R"("options":{"compression":"light","fps":30})";
  if (requestedOptions) stats += R"(,"requestedOptions":{"compression":"light","fps":30})";
  if (idle) stats += R"(,"idle":true)";
  return R"({"phase":"active","pairing":{"phase":"connected"},"screen":{"width":64,"height":36,"stats":{)" +
         stats + "}}}";
}

}  // namespace kestry::terminalui::testing

#endif  // KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIATESTING_H_
