/*
 * Checks the encoder against the real ffmpeg and against small shell scripts that freeze or exit
 * early. The tests with the real program need ffmpeg with libvpx on PATH, and one also needs
 * ffprobe. The fixture gives each test its own directory and a long watchdog, and puts the normal
 * watchdog back afterwards because that setting is shared by the whole process.
 */
#include "internal/screenvideo/encoder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestry::screenvideo {
namespace {

namespace fs = std::filesystem;

Options Opt(std::string c, int64_t fps, int64_t bitrate = 0) {
  Options o;
  o.Compression = std::move(c);
  o.FPS = fps;
  o.BitrateMbps = bitrate;
  return o;
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a child that has exited then returns an error instead of ending the test program.
    signal(SIGPIPE, SIG_IGN);
    // The real program's start-up is slow on a loaded machine; only the
    // watchdog test keeps the product's bound.
    SetEncodeWatchdogForTesting(std::chrono::seconds(30));
    // The process id and the test name keep parallel runs out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("screenvideo-encoder-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetEncodeWatchdogForTesting(
        std::chrono::duration_cast<std::chrono::milliseconds>(EncodeWatchdog));
    fs::remove_all(dir_);
  }
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and started.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  fs::path dir_;
};

// A gradient that shifts with t, so that successive pictures differ. The casts wrap large values
// around, which does no harm to a test pattern.
base::Bytes Picture(int w, int h, int t) {
  base::Bytes p(static_cast<size_t>(4 * w * h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p[static_cast<size_t>(4 * (y * w + x))];
      px[0] = static_cast<uint8_t>(x * 4 + t * 8);
      px[1] = static_cast<uint8_t>(y * 4);
      px[2] = static_cast<uint8_t>((x + y + t) * 2);
      px[3] = 255;
    }
  }
  return p;
}

TEST_F(EncoderTest, BitRateTable) {
  // 320x180 at 20 FPS works out at 230400 for "light" and 32914 for "extreme", so both rows show
  // the floor. In the last two rows the chosen 8 Mbps replaces the computed rate.
  struct Case {
    int64_t w, h;
    Options o;
    int64_t rate;
    const char* crf;
  } cases[] = {
      {1920, 1080, Opt("light", 30), 12441600, "12"},
      {1920, 1080, Opt("extreme", 20), 1184914, "42"},
      {320, 180, Opt("light", 20), 500000, "12"},
      {320, 180, Opt("extreme", 20), 150000, "42"},
      {1920, 1080, Opt("light", 30, 8), 8000000, "12"},
      {320, 180, Opt("extreme", 20, 8), 8000000, "42"},
  };
  for (const auto& c : cases) {
    auto [rate, crf] = EncoderRate(c.w, c.h, c.o);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(crf, c.crf);
  }
  // The fixed positions hold the picture size, the thread count, the key frame interval, the bit
  // rate (1280 x 720 x 30 / 5) and the output.
  auto args = EncoderArguments(1280, 720, Opt("light", 30), 4);
  ASSERT_EQ(args.size(), 45u);
  EXPECT_EQ(args[14], "1280x720");
  EXPECT_EQ(args[27], "4");
  EXPECT_EQ(args[33], "30");
  EXPECT_EQ(args[35], "5529600");
  EXPECT_EQ(args[44], "pipe:1");
}

TEST_F(EncoderTest, RealEncoderWritesOneKeyFrameFirstThenOnePerPicture) {
  auto ctx = base::Background();
  auto enc = NewEncoder(ctx, 64, 48, Opt("light", 30));
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  fs::path ivf = dir_ / "out.ivf";
  std::ofstream out(ivf, std::ios::binary);
  // The IVF file header as the process wrote it is not kept; write one so
  // ffprobe reads the frames.
  const uint8_t header[32] = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '8', '0', 64, 0, 48, 0,
                              30,  0,   0,   0,   1, 0, 0,  0, 5,   0,   0,   0,   0,  0, 0,  0};
  out.write(reinterpret_cast<const char*>(header), 32);
  for (int i = 0; i < 5; ++i) {
    auto f = (*enc)->Encode(Picture(64, 48, i), 64, 48);
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->Codec, CodecVP8);
    EXPECT_EQ(f->Width, 64);
    if (i == 0) {
      EXPECT_TRUE(f->Key);
    }
    // Rebuilds the 12-byte frame header that Encode consumed: a little-endian size, then a
    // timestamp, for which one byte is enough with five pictures.
    uint8_t fh[12] = {0};
    uint32_t n = static_cast<uint32_t>(f->Data.size());
    fh[0] = n & 0xFF, fh[1] = (n >> 8) & 0xFF, fh[2] = (n >> 16) & 0xFF, fh[3] = n >> 24;
    fh[4] = static_cast<uint8_t>(i);
    out.write(reinterpret_cast<const char*>(fh), 12);
    out.write(reinterpret_cast<const char*>(f->Data.data()), n);
  }
  out.close();
  (*enc)->Close();
  std::string cmd =
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=codec_name,width,height:frame=key_frame -of csv=p=0 '" +
      ivf.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) text += buf;
  pclose(p);
  EXPECT_NE(text.find("vp8,64,48"), std::string::npos) << text;
  int frames = 0;
  // The check below expects the frame lines ahead of the stream line, so a key frame at the start
  // puts "1" at offset 0.
  size_t first_key = text.find("1\n");
  for (size_t i = 0; (i = text.find('\n', i)) != std::string::npos; ++i) ++frames;
  EXPECT_EQ(frames, 6) << text;  // one stream line and five frames
  EXPECT_EQ(first_key, 0u) << text;
}

TEST_F(EncoderTest, ShortPictureLeavesTheProcessUsable) {
  auto enc = NewEncoder(base::Background(), 32, 32, Opt("extreme", 20));
  ASSERT_TRUE(enc.ok());
  base::Bytes pic = Picture(32, 32, 0);
  base::Bytes short_pic(pic.begin(), pic.end() - 1);
  EXPECT_TRUE(Is((*enc)->Encode(short_pic, 32, 32).error(), ErrProtocol));
  // The height of 32000000 is refused by the side limit, before the sizes are multiplied.
  EXPECT_TRUE(Is((*enc)->Encode(pic, 32, 32 * 1000000).error(), ErrProtocol));
  // Works only if the two refused calls wrote nothing: stray bytes would shift every later
  // picture. The key frame shows that this is the first picture the process has seen.
  auto f = (*enc)->Encode(pic, 32, 32);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_TRUE(f->Key);
}

TEST_F(EncoderTest, FrozenChildEndsEncodeAfterTheWatchdog) {
  SetEncodeWatchdogForTesting(
      std::chrono::duration_cast<std::chrono::milliseconds>(EncodeWatchdog));
  // With exec, sleep takes over the shell's process, so the kill reaches it. As a separate child
  // it would survive the shell and hold the output pipe open, and the read would go on waiting.
  std::string frozen = Script("frozen", "echo frozen-encoder >&2\nexec sleep 60");
  auto enc = NewEncoderWithPath(base::Background(), frozen, 16, 16, Opt("light", 30));
  ASSERT_TRUE(enc.ok());
  auto start = base::Clock::now();
  // Small enough to fit the pipe, so only the read waits.
  auto f = (*enc)->Encode(Picture(16, 16, 0), 16, 16);
  auto took = base::Clock::now() - start;
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(Is(f.error(), ErrEncoderFailed));
  EXPECT_EQ(f.error().text().rfind("SCREEN_VIDEO_ENCODER_FAILED: ", 0), 0u) << f.error().text();
  EXPECT_NE(f.error().text().find("frozen-encoder"), std::string::npos) << f.error().text();
  // The lower bound leaves a little slack under the 3 s watchdog. The upper one is far below the
  // 60 s sleep, so passing means the watchdog ended the call.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(10));
  (*enc)->Close();
}

TEST_F(EncoderTest, DeadChildFailsTheWriteWithoutSIGPIPE) {
  // The picture is 262144 bytes, more than the script reads and more than a default Linux pipe
  // holds, so the write is still going on when the reader exits.
  std::string dead = Script("dead", "head -c 5000 >/dev/null; exit 0");
  auto enc = NewEncoderWithPath(base::Background(), dead, 256, 256, Opt("light", 30));
  ASSERT_TRUE(enc.ok());
  auto f = (*enc)->Encode(Picture(256, 256, 0), 256, 256);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(Is(f.error(), ErrEncoderFailed)) << f.error().text();
  // The encoder has not been closed, so this call goes to the pipe again and fails there too.
  auto again = (*enc)->Encode(Picture(256, 256, 0), 256, 256);
  EXPECT_TRUE(Is(again.error(), ErrEncoderFailed));
}

TEST_F(EncoderTest, LogKeepsTheFirst4096Bytes) {
  encoderLog log;
  std::string big(5000, 'e');
  log.Write(big.data(), 3000);
  // Only 1096 bytes of the second write still fit.
  log.Write(big.data(), 3000);
  EXPECT_EQ(log.String().size(), 4096u);
}

TEST_F(EncoderTest, PathLookupSkipsEmptyAndRelativeEntries) {
  fs::path marker = dir_ / "ran";
  fs::create_directories(dir_ / "rel");
  std::string body = "touch '" + marker.string() + "'";
  Script("ffmpeg", body);
  Script("rel/ffmpeg", body);
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(dir_ / "ffmpeg", bin / "ffmpeg");
  fs::path old_cwd = fs::current_path();
  const char* old_path = std::getenv("PATH");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old_path ? old_path : "";
  fs::current_path(dir_);
  // Two empty entries, "." and "rel" come before the absolute one. The working directory is dir_,
  // so each of them would find a script if it were searched.
  setenv("PATH", (std::string("::.:rel:") + bin.string()).c_str(), 1);
  auto exe = Executable();
  setenv("PATH", ":.:rel", 1);
  auto missing = Executable();
  // PATH and the working directory are put back before the assertions, so a failed one does not
  // leave them changed for later tests.
  setenv("PATH", saved.c_str(), 1);
  fs::current_path(old_cwd);
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(*exe, (bin / "ffmpeg").string());
  EXPECT_EQ(missing.error().text(),
            "SCREEN_VIDEO_ENCODER_MISSING: install FFmpeg with libvpx or choose direct");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace kestry::screenvideo
