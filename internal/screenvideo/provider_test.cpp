/*
 * Runs a provider and a viewer against each other over an in-process message pipe and checks what
 * arrives against what was captured. A synthetic capture source, installed globally for each
 * fixture test, keeps a copy of the pictures it hands out. The fixture records sent frames,
 * received frames, statistics and final errors; the tests then decode the received data and look
 * for the nearest captured picture. Narrower tests drive one side by hand through a scripted
 * session, sending stop, malformed or missing messages, and the last ones call the still-image
 * encoders and the telemetry wrapper directly.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/desktopcapture/desktopcapture.h"
#include "internal/screenvideo/encoder.h"
#include "internal/screenvideo/images.h"
#include "internal/screenvideo/session.h"
#include "internal/screenvideo/test_harness.h"

namespace kestry::screenvideo {
namespace {

using namespace std::chrono_literals;
using testing::FastTimings;

// A moving synthetic picture; every picture handed out is kept so that
// received frames can be matched against what was captured.
class MovingSource : public desktopcapture::CaptureSource {
 public:
  MovingSource(int64_t w, int64_t h) : w_(w), h_(h) {}
  base::Result<desktopcapture::Bounds> ResolveBounds(std::string_view) override {
    return desktopcapture::Bounds{0, 0, w_, h_};
  }
  base::Result<desktopcapture::Frame> Read(std::string_view, int64_t w, int64_t h) override {
    // The lock covers both the tick and the list, because the provider thread captures while the
    // test may be matching.
    std::lock_guard<std::mutex> lock(mu_);
    base::Bytes p = Picture(w, h, tick_++);
    // The copy has to be stored before the move below, which leaves p without its pixels.
    pictures_.push_back(p);
    return desktopcapture::Frame{std::move(p), w, h};
  }
  // Depends only on size and tick, in R, G, B, A byte order. Red is a ramp that moves three
  // columns a tick, green depends on the row alone, and blue is a checkerboard of 8-pixel cells
  // that flips each tick. For x=10, y=0, t=1 the red value is (13 % 64) * 4 = 52 and the blue one
  // is ((1 + 0 + 1) % 2) * 200 = 0. Successive pictures therefore differ clearly, and a stale or
  // mixed-up frame does not match by chance.
  static base::Bytes Picture(int64_t w, int64_t h, int t) {
    base::Bytes p(static_cast<size_t>(4 * w * h));
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        uint8_t* px = &p[static_cast<size_t>(4 * (y * w + x))];
        px[0] = static_cast<uint8_t>(((x + t * 3) % 64) * 4);
        px[1] = static_cast<uint8_t>((y * 5) % 256);
        px[2] = static_cast<uint8_t>(((x / 8 + y / 8 + t) % 2) * 200);
        px[3] = 255;
      }
    }
    return p;
  }
  // The smallest mean absolute difference of `rgb` (RGBA or RGB24 with
  // `stride` bytes a pixel) against any captured picture, over R, G and B.
  double BestMatch(const base::Bytes& pixels, int stride) {
    std::lock_guard<std::mutex> lock(mu_);
    // Stays at this huge value when no picture has the right size, so an empty result from a
    // failed decoder fails the upper-bound checks instead of passing them.
    double best = 1e9;
    for (const auto& p : pictures_) {
      // Compares pixel counts, not byte counts, since the two buffers may use different strides.
      // Pictures captured at another size are passed over.
      if (p.size() / 4 != pixels.size() / static_cast<size_t>(stride)) continue;
      double sum = 0;
      size_t n = p.size() / 4;
      for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
          sum += std::abs(int(p[4 * i + c]) - int(pixels[stride * i + c]));
        }
      }
      // Three channels for each of n pixels were summed, so this is the mean error per channel on
      // the 0 to 255 scale; alpha is left out.
      best = std::min(best, sum / (3.0 * double(n)));
    }
    return best;
  }

 private:
  int64_t w_, h_;
  std::mutex mu_;
  int tick_ = 0;
  std::vector<base::Bytes> pictures_;
};

// Returns an empty buffer on failure, which BestMatch then reports as no match.
base::Bytes DecodePNG(const base::Bytes& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return {};
  // Must be set before PNG_IMAGE_SIZE is evaluated, because the buffer size follows from the
  // format. It also makes libpng convert whatever the file holds to four bytes a pixel.
  image.format = PNG_FORMAT_RGBA;
  base::Bytes out(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, the layout the captured pictures have.
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  return out;
}

base::Bytes DecodeJPEG(const base::Bytes& data) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  // The standard error manager exits the process on a fatal decoding error, so this function has
  // no failure return.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), data.size());
  jpeg_read_header(&cinfo, TRUE);
  // Has to come after jpeg_read_header, which fills in the default output settings, and before
  // jpeg_start_decompress, which acts on them. The RGBA colour space is a libjpeg-turbo extension.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  base::Bytes out(size_t(cinfo.output_width) * cinfo.output_height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the row pointer is worked out afresh on
    // each pass.
    JSAMPROW row = out.data() + size_t(cinfo.output_scanline) * cinfo.output_width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// Decodes VP8 frames with ffmpeg into RGBA pictures.
std::vector<base::Bytes> DecodeVP8(const std::vector<Frame>& frames, int w, int h) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("screenvideo-vp8-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path ivf = dir / "in.ivf", raw = dir / "out.rgba";
  {
    // The enclosing block closes the stream, and so flushes the file, before ffmpeg opens it.
    std::ofstream out(ivf, std::ios::binary);
    // An IVF file header: signature, version, header length 32 and codec tag, followed by
    // little-endian width, height and a time base of 30 to 1.
    uint8_t header[32] = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '8', '0'};
    header[12] = uint8_t(w), header[13] = uint8_t(w >> 8), header[14] = uint8_t(h),
    header[15] = uint8_t(h >> 8), header[16] = 30, header[20] = 1;
    out.write(reinterpret_cast<char*>(header), 32);
    uint32_t i = 0;
    for (const auto& f : frames) {
      // Each frame is preceded by 12 bytes: its little-endian length and then its timestamp, here
      // the frame's index.
      uint8_t fh[12] = {0};
      uint32_t n = uint32_t(f.Data.size());
      fh[0] = uint8_t(n), fh[1] = uint8_t(n >> 8), fh[2] = uint8_t(n >> 16),
      fh[3] = uint8_t(n >> 24);
      fh[4] = uint8_t(i++);
      out.write(reinterpret_cast<char*>(fh), 12);
      out.write(reinterpret_cast<const char*>(f.Data.data()), n);
    }
  }
  // Passthrough stops ffmpeg from repeating or dropping frames to even out the rate, so the caller
  // can expect one picture for each input frame.
  std::string cmd = "ffmpeg -nostdin -v error -y -i '" + ivf.string() +
                    "' -fps_mode passthrough -f rawvideo -pix_fmt rgba '" + raw.string() + "'";
  std::vector<base::Bytes> out;
  if (std::system(cmd.c_str()) == 0) {
    base::Bytes all = testing::ReadFile(raw.string());
    // Raw video has no separators, so the output is cut by size alone: 64 by 48 gives 12288 bytes
    // a picture. The given w and h must therefore be those of the stream. If ffmpeg fails, the
    // result stays empty.
    size_t one = size_t(4 * w * h);
    for (size_t off = 0; off + one <= all.size(); off += one) {
      out.emplace_back(all.begin() + off, all.begin() + off + one);
    }
  }
  fs::remove_all(dir);
  return out;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a write to a pipe whose reader has gone would kill the test process instead of
    // returning an error.
    signal(SIGPIPE, SIG_IGN);
    source_ = std::make_shared<MovingSource>(64, 48);
    desktopcapture::SetCaptureSourceForTesting(source_);
    // The real encoder's start-up is slow on a loaded machine.
    SetEncodeWatchdogForTesting(std::chrono::seconds(30));
  }
  void TearDown() override {
    // The watchdog and the capture source are process-wide overrides, so both are put back for the
    // tests that follow.
    SetEncodeWatchdogForTesting(
        std::chrono::duration_cast<std::chrono::milliseconds>(EncodeWatchdog));
    desktopcapture::SetCaptureSourceForTesting(nullptr);
  }

  // Runs a provider with `options` and a viewer until the viewer has
  // `frames` frames; then the viewer's owner ends it cleanly.
  void RunPair(std::function<Options()> options, int frames,
               std::function<void(Channel& viewer_end, int n)> on_frame = nullptr) {
    auto [a, b] = testsupport::NewMessagePipePair();
    Channel &pa = *a, &vb = *b;
    auto [vctx, vcancel] = base::WithCancel(base::Background());
    std::atomic<int> count{0};
    // The provider runs on a context that is not cancelled, so it ends by a message from the peer
    // or by an error of its own. The viewer runs on the calling thread.
    std::thread provider([&] {
      provider_err_ = screenvideo::Run(
          base::Background(), pa, true, "primary", options, nullptr,
          [&](const Frame& f) {
            std::lock_guard<std::mutex> lock(mu_);
            sent_.push_back(f);
          },
          [&](const Stats& s) {
            std::lock_guard<std::mutex> lock(mu_);
            provider_stats_.push_back(s);
          },
          false, FastTimings(1.0));
    });
    viewer_err_ = screenvideo::Run(
        vctx, vb, false, "", nullptr, nullptr,
        [&](const Frame& f) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            received_.push_back(f);
          }
          // Counted after the lock is released, so on_frame may take mu_ itself. Cancelling comes
          // last and more frames may still arrive, hence tests ask for at least `frames` frames.
          int n = ++count;
          if (on_frame) on_frame(vb, n);
          if (n >= frames) vcancel();
        },
        [&](const Stats& s) {
          std::lock_guard<std::mutex> lock(mu_);
          viewer_stats_.push_back(s);
        },
        false, FastTimings(1.0));
    // The owner's stop message after Run returns.
    vb.Send(*base::Background(), base::AsBytes("OSS1")).IgnoreError();
    // The thread holds references to this function's locals, so it must finish before they go.
    // After the join the recorded vectors and errors no longer change.
    provider.join();
  }

  std::shared_ptr<MovingSource> source_;
  // Guards the four vectors below while the provider and viewer callbacks fill them.
  std::mutex mu_;
  std::vector<Frame> sent_, received_;
  std::vector<Stats> provider_stats_, viewer_stats_;
  base::Error provider_err_, viewer_err_;
};

Options Opt(std::string c, int64_t fps = 60) {
  Options o;
  o.Compression = std::move(c);
  o.FPS = fps;
  return o;
}

TEST_F(ProviderTest, DirectFramesEqualTheSource) {
  RunPair([] { return Opt("direct"); }, 5);
  // The viewer ended through its own cancelled context, while the provider ended through the stop
  // message, so the two errors differ.
  EXPECT_TRUE(Is(viewer_err_, base::ErrCanceled)) << viewer_err_.text();
  EXPECT_TRUE(Is(provider_err_, ErrStopped)) << provider_err_.text();
  ASSERT_GE(received_.size(), 5u);
  for (size_t i = 0; i < received_.size(); ++i) {
    const Frame& f = received_[i];
    EXPECT_EQ(f.Codec, CodecRaw);
    EXPECT_EQ(f.Sequence, i + 1);
    EXPECT_EQ(f.Width, 64);
    EXPECT_EQ(source_->BestMatch(f.Data, 4), 0.0);
    // The sequence check shows that received_ starts at 1 without gaps, which is why the same
    // index finds the same frame in sent_.
    EXPECT_EQ(f.Data, sent_[i].Data);
  }
  // The final record reaches the provider's stats callback once, with the
  // delivery counters.
  ASSERT_FALSE(provider_stats_.empty());
  EXPECT_TRUE(provider_stats_.back().Terminal);
  ASSERT_TRUE(provider_stats_.back().Delivery);
  EXPECT_GE(provider_stats_.back().Delivery->FramesSendCompleted, 5u);
}

TEST_F(ProviderTest, TerminalLosslessFramesArePNGEqualToTheSource) {
  RunPair(
      [] {
        Options o = Opt("terminal-lossless", 30);
        o.MaxHeight = 480;
        return o;
      },
      4);
  EXPECT_TRUE(Is(provider_err_, ErrStopped)) << provider_err_.text();
  ASSERT_GE(received_.size(), 4u);
  for (const auto& f : received_) {
    ASSERT_EQ(f.Codec, CodecPNG);
    // PNG is lossless, so the best match has to be exact.
    EXPECT_EQ(source_->BestMatch(DecodePNG(f.Data), 4), 0.0);
  }
}

TEST_F(ProviderTest, TerminalFramesAreJPEGCloseToTheSource) {
  RunPair([] { return Opt("terminal", 30); }, 4);
  EXPECT_TRUE(Is(provider_err_, ErrStopped)) << provider_err_.text();
  ASSERT_GE(received_.size(), 4u);
  for (const auto& f : received_) {
    ASSERT_EQ(f.Codec, CodecJPEG);
    // 4:2:0 chroma at quality 90 on hard colour edges.
    EXPECT_LT(source_->BestMatch(DecodeJPEG(f.Data), 4), 16.0);
  }
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(sent_.front().Backend, " / JPEG terminal");
}

TEST_F(ProviderTest, VP8FramesDecodeCloseToTheSourceAndKeyRequestsRestart) {
  std::atomic<int> requested_at{0};
  // Forty frames at 30 a second take about 1.3 seconds, long enough for the statistics checked at
  // the end.
  RunPair([] { return Opt("light", 30); }, 40,
          [&](Channel& viewer_end, int n) {
            if (n == 10) {
              requested_at = n;
              viewer_end.Send(*base::Background(), base::AsBytes("OVK3")).IgnoreError();
            }
          });
  EXPECT_TRUE(Is(provider_err_, ErrStopped)) << provider_err_.text();
  ASSERT_GE(received_.size(), 40u);
  EXPECT_TRUE(received_[0].Key);
  bool key_after_request = false;
  // The request went out during the tenth frame, index 9, so the restart has to show within the
  // ten frames after it, indexes 10 to 19.
  for (size_t i = 10; i < 20; ++i) key_after_request |= received_[i].Key;
  EXPECT_TRUE(key_after_request);
  // Each encoder process is a stream of its own, begun by a key frame; the
  // capture size may shrink on the way when encoding is slow (sanitizers).
  std::vector<base::Bytes> decoded;
  // Cuts the frames at each key frame. With keys at 0 and 13 of 40 frames, the segments are 0 to
  // 12 and 13 to 39, each decoded at the size of its first frame.
  for (size_t start = 0; start < received_.size();) {
    size_t end = start + 1;
    while (end < received_.size() && !received_[end].Key) ++end;
    std::vector<Frame> segment(received_.begin() + start, received_.begin() + end);
    auto got =
        DecodeVP8(segment, static_cast<int>(segment[0].Width), static_cast<int>(segment[0].Height));
    EXPECT_EQ(got.size(), segment.size()) << "segment at " << start;
    for (auto& d : got) decoded.push_back(std::move(d));
    start = end;
  }
  // Must hold before the loop below, which uses one index for both the decoded pictures and the
  // received frames.
  ASSERT_EQ(decoded.size(), received_.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    EXPECT_LT(source_->BestMatch(decoded[i], 4), 12.0) << i;
  }
  // More than a second passed, so the viewer saw statistics.
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_FALSE(viewer_stats_.empty());
  EXPECT_EQ(viewer_stats_[0].Backend, "GDI / VP8 CPU");
  EXPECT_EQ(viewer_stats_[0].Options, Opt("light", 30));
}

TEST_F(ProviderTest, OptionChangesSwitchTheCodec) {
  // Atomic because the viewer's callback writes it while the provider thread reads it through the
  // options function.
  std::atomic<int> phase{0};
  RunPair(
      [&] {
        Options o = phase.load() == 0 ? Opt("direct") : Opt("terminal-lossless", 60);
        if (phase.load()) o.MaxHeight = 480;
        return o;
      },
      8,
      [&](Channel&, int n) {
        // Switching at the third of eight frames leaves room for direct frames already on their
        // way; only the first and last codecs are checked.
        if (n == 3) phase = 1;
      });
  EXPECT_TRUE(Is(provider_err_, ErrStopped)) << provider_err_.text();
  ASSERT_GE(received_.size(), 8u);
  EXPECT_EQ(received_.front().Codec, CodecRaw);
  EXPECT_EQ(received_.back().Codec, CodecPNG);
}

TEST_F(ProviderTest, ViewerThatStopsAcknowledgingStallsTheProvider) {
  testing::Session s;
  s.StartProvider(FastTimings(0.02), [] { return Opt("direct"); });
  s.HelloAsViewer();
  // Two frames may be in flight; nothing is acknowledged.
  auto start = base::Clock::now();
  EXPECT_TRUE(Is(s.Wait(), ErrPeerStalled));
  // A lower bound only: the provider must give the viewer some time before it reports a stall, not
  // fail at once.
  EXPECT_GE(base::Clock::now() - start, 190ms);
}

TEST_F(ProviderTest, StopMessagesBothWays) {
  struct Case {
    const char* stop;
    base::Error want;
  } cases[] = {{"OSS1", ErrStopped}, {"OSF1", ErrPeerFailed}};
  // Both stop codes are tried against each role, and each must end the session with the same error
  // whichever side receives it.
  for (const auto& c : cases) {
    testing::Session provider;
    provider.StartProvider(FastTimings(1.0), [] { return Opt("direct"); });
    provider.HelloAsViewer();
    ASSERT_FALSE(provider.SendB(c.stop));
    EXPECT_TRUE(Is(provider.Wait(), c.want)) << c.stop;

    testing::Session viewer;
    viewer.StartViewer(FastTimings(1.0));
    viewer.HelloAsProvider();
    ASSERT_FALSE(viewer.SendB(c.stop));
    EXPECT_TRUE(Is(viewer.Wait(), c.want)) << c.stop;
  }
}

TEST_F(ProviderTest, BadAcknowledgementsEndTheSession) {
  const char* cases[] = {"OVA2\0\0\0\x05", "OVR4\0\0\0\x81\0\0\0\0", "OVR4\0\0\0\0\0\0\0\0\0",
                         "OVZ1"};
  // The messages contain zero bytes, so their lengths cannot be taken from the C strings: the
  // first would appear to be 4 bytes long, not 8. Entries here must stay in step with the array
  // above and with the loop's limit.
  const size_t sizes[] = {8, 12, 13, 4};
  for (int i = 0; i < 4; ++i) {
    testing::Session s;
    s.StartProvider(FastTimings(1.0), [] { return Opt("direct"); });
    s.HelloAsViewer();
    ASSERT_FALSE(s.SendB(std::string_view(cases[i], sizes[i])));
    EXPECT_TRUE(Is(s.Wait(), ErrProtocol)) << i;
  }
}

TEST_F(ProviderTest, SetUpChecks) {
  {
    testing::Session s;
    // The target name differs from the accepted "primary" only in its capital letter, which is
    // enough for a protocol error.
    s.StartProvider(
        FastTimings(1.0), [] { return Opt("direct"); }, "Primary");
    s.HelloAsViewer();
    EXPECT_TRUE(Is(s.Wait(), ErrProtocol));
  }
  {
    testing::Session s;
    s.StartProvider(FastTimings(1.0), [] { return Opt("direct", 25); });
    s.HelloAsViewer();
    EXPECT_EQ(s.Wait().text(), "SCREEN_FPS_INVALID");
  }
  {
    Options hdr = Opt("light", 30);
    hdr.HDR = true;
    testing::Session s;
    s.StartProvider(FastTimings(1.0), [hdr] { return hdr; });
    s.HelloAsViewer();
    EXPECT_EQ(s.Wait().text(), "HDR_CAPTURE_UNSUPPORTED");
  }
  // From here on the test has no capture source, so checks that need one belong above this line.
  // TearDown clears it again without harm.
  desktopcapture::SetCaptureSourceForTesting(nullptr);
  {
    testing::Session s;
    s.StartProvider(FastTimings(1.0), [] { return Opt("direct"); });
    s.HelloAsViewer();
    EXPECT_EQ(s.Wait().text(), "SCREEN_CAPTURE_UNAVAILABLE");
  }
}

TEST(TerminalEncodeTest, Rules) {
  Frame raw = testing::RawFrame(16, 16, 1);
  auto jpeg = encodeTerminalJPEG(raw);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(jpeg->Codec, CodecJPEG);
  Frame bad = raw;
  // One byte short, the data no longer agrees with the frame's width and height, and both encoders
  // must refuse it.
  bad.Data.pop_back();
  EXPECT_TRUE(Is(encodeTerminalJPEG(bad).error(), ErrProtocol));
  EXPECT_TRUE(Is(encodeTerminalPNG(bad).error(), ErrProtocol));
  // Noise does not compress: the raw frame is kept.
  Frame noise = raw;
  uint32_t x = 1;
  // A linear congruential generator with a fixed seed, so the noise is the same on each run.
  // Unsigned arithmetic wraps by definition, and the top byte is used because the low bits repeat
  // quickly. The first step gives 1103527590, whose top byte is 65.
  for (auto& b : noise.Data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  auto kept = encodeTerminalPNG(noise);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Codec, CodecRaw);
  EXPECT_EQ(kept->Backend, " / RGBA terminal lossless");
  auto png = encodeTerminalPNG(raw);
  EXPECT_EQ(png->Codec, CodecPNG);
}

TEST(TelemetryTest, FinalRecordAfterReadersClose) {
  std::vector<std::string> order;
  // The body publishes an ordinary record and then a terminal one. The terminal one must be held
  // back until the close callback has run, and the body's error must come through as the result.
  auto err = withProviderTelemetry(
      [&](const std::function<void(Stats)>& publish) {
        Stats s;
        publish(s);
        s.Terminal = true;
        publish(s);
        return ErrStopped;
      },
      [] { return std::shared_ptr<const GPUCaptureTelemetry>(); },
      [&] { order.push_back("close"); },
      [&](const Stats& s) { order.push_back(s.Terminal ? "final" : "record"); });
  EXPECT_TRUE(Is(err, ErrStopped));
  EXPECT_EQ(order, (std::vector<std::string>{"record", "close", "final"}));
  int calls = 0;
  // A body that publishes nothing must cause no record at all, not even a final one; the close
  // callback may be null.
  withProviderTelemetry([](const std::function<void(Stats)>&) { return ErrStopped; },
                        [] { return std::shared_ptr<const GPUCaptureTelemetry>(); }, nullptr,
                        [&](const Stats&) { ++calls; })
      .IgnoreError();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kestry::screenvideo
