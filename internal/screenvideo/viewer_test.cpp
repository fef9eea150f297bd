/*
 * Plays the provider by hand against a real viewer session, and checks which input is accepted,
 * which error ends the session and when silence does. Session tests start the viewer, exchange
 * hellos, send messages, read acknowledgements and then wait for the result. Tests of the frame
 * checks and the H.264 parsing call those functions directly, without a session. The later tests
 * block the viewer's frame callback, which withholds the acknowledgement and so exposes the limits
 * on frames in flight and bytes held.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/hdrvideo/bit_writer_testing.h"
#include "internal/screenvideo/checks.h"
#include "internal/screenvideo/images.h"
#include "internal/screenvideo/session.h"
#include "internal/screenvideo/test_harness.h"

namespace kestry::screenvideo {
namespace {

using testing::FastTimings;
using testing::RawFrame;
using testing::Session;

// A chunk message with every field given.
base::Bytes Chunk(uint32_t seq, uint16_t w, uint16_t h, uint8_t codec, uint8_t flags,
                  uint32_t total, uint32_t offset, size_t len, uint8_t b14 = 0) {
  // The length of the data is independent of the total and the offset, so a case can make the
  // three contradict each other.
  Frame f;
  f.Sequence = seq;
  f.Width = w;
  f.Height = h;
  f.Codec = codec;
  f.Key = flags == 1;
  auto hdr = Binary(f);
  // Patched after encoding, because Key is a bool and could not carry a value such as 2.
  hdr[13] = flags;
  hdr[14] = b14;
  base::Bytes data(len, 0x11);
  return ChunkMessage(hdr, total, offset, data);
}

// Messages go out in order, and the last one carries the fault. Those before it are valid and only
// put the viewer in the middle of a frame.
struct ChunkCase {
  const char* name;
  std::vector<base::Bytes> messages;
};

TEST(ViewerTest, ChunkFaultsEndTheSession) {
  const uint32_t raw16 = 4 * 16 * 16;  // 1024
  // Several values sit one past a limit: 33177601 is one more than 4 * 3840 * 2160, and width 7681
  // one more than the 7680 accepted below. In "offset 0 twice" the viewer already has 8192 bytes,
  // so it expects offset 8192 and refuses 0. In "past total" 0 + 200 exceeds 100.
  ChunkCase cases[] = {
      {"first chunk at 8192", {Chunk(1, 16, 16, 0, 1, 16384, 8192, 8192)}},
      {"offset 0 twice",
       {Chunk(1, 64, 64, 0, 1, 16384, 0, 8192), Chunk(1, 64, 64, 0, 1, 16384, 0, 8192)}},
      {"empty chunk", {Chunk(1, 16, 16, 0, 1, raw16, 0, 0)}},
      {"wrong sequence", {Chunk(2, 16, 16, 0, 1, raw16, 0, raw16)}},
      {"codec 6", {Chunk(1, 16, 16, 6, 1, raw16, 0, raw16)}},
      {"flags 2", {Chunk(1, 16, 16, 0, 2, raw16, 0, raw16)}},
      {"byte 14", {Chunk(1, 16, 16, 0, 1, raw16, 0, raw16, 1)}},
      {"width 0", {Chunk(1, 0, 16, 0, 1, raw16, 0, raw16)}},
      {"width 7681", {Chunk(1, 7681, 1, 0, 1, raw16, 0, raw16)}},
      {"3841x2160", {Chunk(1, 3841, 2160, 0, 1, raw16, 0, raw16)}},
      {"total 33177601", {Chunk(1, 16, 16, 0, 1, 33177601, 0, 8192)}},
      {"total 0", {Chunk(1, 16, 16, 0, 1, 0, 0, 1)}},
      {"past total", {Chunk(1, 16, 16, 0, 1, 100, 0, 200)}},
      {"total changes",
       {Chunk(1, 64, 64, 0, 1, 16384, 0, 8192), Chunk(1, 64, 64, 0, 1, 16385, 8192, 8192)}},
      {"codec changes",
       {Chunk(1, 64, 64, 0, 1, 16384, 0, 8192), Chunk(1, 64, 64, 4, 1, 16384, 8192, 8192)}},
      {"key changes",
       {Chunk(1, 64, 64, 0, 1, 16384, 0, 8192), Chunk(1, 64, 64, 0, 0, 16384, 8192, 8192)}},
      {"idle inside a frame", {Chunk(1, 64, 64, 0, 1, 16384, 0, 8192), base::ToBytes("OVI3")}},
      {"stats inside a frame",
       {Chunk(1, 64, 64, 0, 1, 16384, 0, 8192),
        base::ToBytes(R"(OVS2{"scale":1,"options":{"compression":"light","fps":30}})")}},
      {"raw one byte short", {Chunk(1, 16, 16, 0, 1, raw16 - 1, 0, raw16 - 1)}},
      {"raw without key", {Chunk(1, 16, 16, 0, 0, raw16, 0, raw16)}},
      {"unknown tag", {base::ToBytes("OVX9")}},
      {"short message", {base::ToBytes("OV")}},
      {"stats too long", {base::ToBytes("OVS2{" + std::string(1100, ' ') + "}")}},
  };
  for (const auto& c : cases) {
    // Each case needs its own session, since the first fault ends it. The time scale of 1.0 keeps
    // a silence timeout from being reported in place of the protocol error.
    Session s;
    s.StartViewer(FastTimings(1.0));
    s.HelloAsProvider();
    for (const auto& m : c.messages) ASSERT_FALSE(s.SendB(m)) << c.name;
    EXPECT_EQ(s.Wait().text(), "SCREEN_VIDEO_PROTOCOL_INVALID") << c.name;
    // The callback runs only for a complete frame that passed CheckFrame. The raw frame of 1023
    // bytes does assemble, as its total agrees with its data, and is refused only by that later
    // check.
    EXPECT_TRUE(s.Frames().empty()) << c.name;
  }
}

TEST(ViewerTest, LargestSizesAreAccepted) {
  Session s;
  s.StartViewer(FastTimings(1.0));
  s.HelloAsProvider();
  // Reaches the width limit and the byte limit together: 4 * 7680 * 1080 is exactly MaxBytes. The
  // 1x1 frame that follows covers the other end of the range.
  ASSERT_FALSE(s.SendFrameB(RawFrame(7680, 1080, 1)));  // 33,177,600 bytes
  // The explicit length of 8 matters: without it the string would end at the first zero byte,
  // after "OVA2".
  EXPECT_EQ(s.RecvB(), std::string("OVA2\0\0\0\1", 8));
  ASSERT_FALSE(s.SendFrameB(RawFrame(1, 1, 2)));
  EXPECT_EQ(s.RecvB(), std::string("OVA2\0\0\0\2", 8));
  ASSERT_FALSE(s.SendB("OSS1"));
  EXPECT_TRUE(Is(s.Wait(), ErrStopped));
  auto frames = s.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Data.size(), 33177600u);
  EXPECT_EQ(frames[0].Sequence, 1u);
  EXPECT_EQ(frames[1].Sequence, 2u);
  EXPECT_TRUE(s.Active());
}

// The start of a VP8 frame: a three-byte tag, the start code 9D 01 2A, then width and height, low
// byte first. Bit 0 of the first byte is clear for a key frame. The 0x40 in the second width byte
// is a scaling bit outside the 14-bit width, so a width of 64 is stored as 40 40 and a parser must
// mask it to get 64 back.
base::Bytes VP8(bool key, int w, int h) {
  base::Bytes d = {static_cast<uint8_t>(key ? 0x10 : 0x11),
                   0,
                   0,
                   0x9D,
                   0x01,
                   0x2A,
                   static_cast<uint8_t>(w & 0xFF),
                   static_cast<uint8_t>((w >> 8) | 0x40),
                   static_cast<uint8_t>(h & 0xFF),
                   static_cast<uint8_t>(h >> 8),
                   0,
                   0};
  return d;
}

// Leaves Sequence unset. A test that sends the frame has to number it, because the viewer expects
// 1 first.
Frame Coded(uint8_t codec, base::Bytes data, int64_t w, int64_t h, bool key) {
  Frame f;
  f.Codec = codec;
  f.Data = std::move(data);
  f.Width = w;
  f.Height = h;
  f.Key = key;
  return f;
}

base::Bytes Pixels(int w, int h) {
  base::Bytes p(static_cast<size_t>(4 * w * h));
  // A repeating pattern instead of a flat colour; the cast wraps, so byte 37 is 259 - 256 = 3.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

TEST(CheckFrameTest, Table) {
  auto [a, b] = testsupport::NewMessagePipePair();
  Channel& plain = *a;
  // Gives three kinds of channel: one that reports ready, one that reports not ready, and the
  // plain one, which cannot report at all. HEVC is accepted on the first and refused with the same
  // error on the other two.
  testing::HDRChannel ready(plain, true), unready(plain, false);
  base::Bytes jpeg = *images::EncodeJPEG(Pixels(32, 16), 32, 16, 90);
  base::Bytes png = *images::EncodePNG(Pixels(32, 16), 32, 16);
  // Drops the two-byte end marker that closes a JPEG stream.
  base::Bytes jpeg_cut(jpeg.begin(), jpeg.end() - 2);
  base::Bytes h264 =
      testing::ReadFile(std::string(KESTRY_SCREENVIDEO_TESTDATA) + "/key_64x48.h264");
  base::Bytes h444 =
      testing::ReadFile(std::string(KESTRY_SCREENVIDEO_TESTDATA) + "/key444_64x48.h264");
  base::Bytes hevc = testing::ReadFile(std::string(KESTRY_HDRVIDEO_TESTDATA) + "/key_64x48.hevc");
  // ReadFile returns an empty buffer for a missing file, so stop here before that shows up as a
  // puzzling bitstream error in the table.
  ASSERT_FALSE(h264.empty());
  ASSERT_FALSE(hevc.empty());
  const PreviousFrame none;
  // Stands for a 64x48 VP8 frame already shown. An inter frame needs a predecessor of the same
  // size: it passes after this one, but fails with no predecessor or after one of 64x50.
  const PreviousFrame vp8_prev{64, 48, 1};
  struct Case {
    const char* name;
    Frame f;
    PreviousFrame prev;
    Channel* ch;
    // The expected error text, with "" for an accepted frame. Comparing texts keeps the HDR errors
    // apart from the general protocol error.
    const char* want;
  } cases[] = {
      {"vp8 key", Coded(1, VP8(true, 64, 48), 64, 48, true), none, &plain, ""},
      {"vp8 inter first", Coded(1, VP8(false, 64, 48), 64, 48, false), none, &plain,
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"vp8 inter next", Coded(1, VP8(false, 64, 48), 64, 48, false), vp8_prev, &plain, ""},
      {"vp8 inter after resize",
       Coded(1, VP8(false, 64, 48), 64, 48, false),
       {64, 50, 1},
       &plain,
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"vp8 flag disagrees", Coded(1, VP8(false, 64, 48), 64, 48, true), vp8_prev, &plain,
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"vp8 width differs", Coded(1, VP8(true, 65, 48), 64, 48, true), none, &plain,
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"vp8 2 bytes", Coded(1, {0x10, 0}, 64, 48, true), none, &plain,
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"jpeg", Coded(4, jpeg, 32, 16, true), none, &plain, ""},
      {"jpeg wrong size", Coded(4, jpeg, 32, 17, true), none, &plain,
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"jpeg without end", Coded(4, jpeg_cut, 32, 16, true), none, &plain,
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"jpeg garbage", Coded(4, {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9}, 32, 16, true), none, &plain,
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"jpeg no key", Coded(4, jpeg, 32, 16, false), none, &plain, "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"png", Coded(5, png, 32, 16, true), none, &plain, ""},
      {"png wrong size", Coded(5, png, 16, 16, true), none, &plain,
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"png short", Coded(5, base::Bytes(png.begin(), png.begin() + 23), 32, 16, true), none,
       &plain, "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"h264 key", Coded(2, h264, 64, 48, true), none, &plain, ""},
      {"h264 key flag clear", Coded(2, h264, 64, 48, false), none, &plain,
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"h264 wrong size", Coded(2, h264, 64, 64, true), none, &plain,
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"h264 4:4:4", Coded(2, h444, 64, 48, true), none, &plain, "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {"hevc ready", Coded(3, hevc, 64, 48, true), none, &ready, ""},
      {"hevc unready", Coded(3, hevc, 64, 48, true), none, &unready, "HDR_RECEIVER_UNSUPPORTED"},
      {"hevc plain channel", Coded(3, hevc, 64, 48, true), none, &plain,
       "HDR_RECEIVER_UNSUPPORTED"},
      {"hevc wrong size", Coded(3, hevc, 64, 40, true), none, &ready, "HDR_HEVC_BITSTREAM_INVALID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFrame(c.f, c.prev, *c.ch).text(), c.want) << c.name;
  }
}

// An H.264 SPS of the given profile and size fields.
struct AVCParams {
  int profile = 100;
  // The H.264 chroma format: 1 is 4:2:0 and 3 is 4:4:4.
  int chroma = 1;
  int poc_type = 0;
  int width_mbs = 120, height_mbs = 68;
  bool frame_mbs_only = true;
  bool crop = true;
  // Counted in units of two rows for 4:2:0 progressive video. The default 68 macroblocks give 68 *
  // 16 = 1088 rows, and 4 * 2 = 8 are cropped, which leaves 1080.
  int crop_bottom = 4;
};

// Writes the fields in the order H.264 prescribes. Most have no fixed position, because ue() codes
// vary in length, so leaving out or adding one shifts the meaning of everything after it.
base::Bytes MakeAVCSPS(const AVCParams& p) {
  hdrvideo::testing::BitWriter w;
  w.bits(p.profile, 8).bits(0, 8).bits(40, 8).ue(0);
  // Only the high profiles carry the chroma format, bit depths and scaling matrix flag. A baseline
  // parameter set goes straight on to the next field.
  if (p.profile == 100 || p.profile == 110) {
    w.ue(p.chroma).ue(0).ue(0).bit(false).bit(false);
  }
  w.ue(0).ue(p.poc_type);
  if (p.poc_type == 0) w.ue(2);
  // Two of these zeros are signed fields in the standard, but a signed and an unsigned zero have
  // the same one-bit code, so ue(0) serves for both.
  if (p.poc_type == 1) w.bit(false).ue(0).ue(0).ue(0);
  // Width and height are stored minus one, in macroblocks of 16 pixels: 120 is written as 119 and
  // means 1920.
  w.ue(1).bit(false).ue(p.width_mbs - 1).ue(p.height_mbs - 1).bit(p.frame_mbs_only);
  if (!p.frame_mbs_only) w.bit(false);
  w.bit(true).bit(p.crop);
  if (p.crop) w.ue(0).ue(0).ue(0).ue(p.crop_bottom);
  w.bit(false);
  // The header byte 0x67 marks a sequence parameter set (type 7). The payload is escaped because a
  // run of zeros in it could otherwise read as a start code.
  return hdrvideo::testing::Unit({0x67}, hdrvideo::testing::Escape(w.finish()));
}

TEST(AVCTest, ParameterSetsAndUnits) {
  using hdrvideo::testing::AnnexB;
  // The low five bits of the first byte give the unit type: 0x68 is a picture parameter set (8),
  // 0x65 a key picture (5) and 0x41 an ordinary slice (1).
  const base::Bytes pps = {0x68, 0xEB, 0xE3, 0xCB}, idr = {0x65, 0x88, 0x84},
                    slice = {0x41, 0x9A, 0x02};
  base::Bytes sps = MakeAVCSPS({});
  auto check = [](base::Bytes d, int64_t w, int64_t h, bool key) {
    return validateAVC(Coded(2, std::move(d), w, h, key)).ok();
  };
  EXPECT_TRUE(check(AnnexB({sps, pps, idr}), 1920, 1080, true));
  // The frame must state the cropped height, so the coded 1088 is refused even though the
  // macroblocks cover it.
  EXPECT_FALSE(check(AnnexB({sps, pps, idr}), 1920, 1088, true));
  EXPECT_FALSE(check(AnnexB({sps, pps, idr}), 1920, 1080, false));
  // A slice alone carries no size to compare with. It passes as an inter frame, and below it fails
  // when flagged as key.
  EXPECT_TRUE(check(AnnexB({slice}), 1920, 1080, false));
  EXPECT_FALSE(check(AnnexB({slice}), 1920, 1080, true));
  // A key picture without its sequence parameter set is refused.
  EXPECT_FALSE(check(AnnexB({pps, idr}), 1920, 1080, true));
  // The three-byte start code 00 00 01 is enough on its own; no further zero is needed before it.
  base::Bytes three = {0, 0, 1};
  three.insert(three.end(), slice.begin(), slice.end());
  EXPECT_TRUE(check(three, 1920, 1080, false));
  // Bytes ahead of the first start code belong to no unit, so the whole frame is refused.
  base::Bytes two_before = {7, 7, 0, 0, 1};
  two_before.insert(two_before.end(), slice.begin(), slice.end());
  EXPECT_FALSE(check(two_before, 1920, 1080, false));
  // A start code with nothing after it would be an empty unit.
  base::Bytes bare_end = AnnexB({slice});
  bare_end.insert(bare_end.end(), {0, 0, 1});
  EXPECT_FALSE(check(bare_end, 1920, 1080, false));
  EXPECT_FALSE(check({}, 1920, 1080, false));
  EXPECT_FALSE(check(AnnexB({{0x8 | 0x80, 1}}), 1920, 1080, false));  // forbidden bit
  EXPECT_FALSE(check(AnnexB({{0x0E, 1}}), 1920, 1080, false));        // type 14

  // Each edit changes one field of a default that passes above, so a rejection can be put down to
  // that field. The width of 481 macroblocks is 7696 pixels, just over the limit of 7680, which is
  // 480.
  struct Case {
    const char* name;
    void (*edit)(AVCParams&);
  } bad[] = {
      {"profile 110", [](AVCParams& p) { p.profile = 110; }},
      {"4:4:4", [](AVCParams& p) { p.chroma = 3; }},
      {"poc type 1", [](AVCParams& p) { p.poc_type = 1; }},
      {"interlaced", [](AVCParams& p) { p.frame_mbs_only = false; }},
      {"481 macroblocks wide", [](AVCParams& p) { p.width_mbs = 481; }},
  };
  for (const auto& c : bad) {
    AVCParams p;
    c.edit(p);
    EXPECT_FALSE(std::get<2>(avcSize(MakeAVCSPS(p)))) << c.name;
  }
  // Covers the shorter layout without the chroma fields. With no cropping, the height stays at the
  // full 68 * 16 = 1088.
  AVCParams baseline;
  baseline.profile = 66;
  baseline.crop = false;
  auto [w, h, ok] = avcSize(MakeAVCSPS(baseline));
  EXPECT_TRUE(ok);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1088);
}

TEST(ViewerTest, StatisticsTable) {
  // The accepted case sits on the upper bounds, scale 1 and 1000 frames per second, and has an
  // unknown field, which is ignored. Scale must be above 0, so 0 fails, as do 1.5 and 1000.5.
  // Options are required, and requestedOptions is validated separately when present.
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"scale":1,"actualFPS":1000,"options":{"compression":"light","fps":30},"unknown":1})",
       true},
      {R"({"scale":0,"options":{"compression":"light","fps":30}})", false},
      {R"({"scale":1.5,"options":{"compression":"light","fps":30}})", false},
      {R"({"scale":1,"actualFPS":1000.5,"options":{"compression":"light","fps":30}})", false},
      {R"({"scale":1})", false},
      {R"({"scale":1,"mbps":-1,"options":{"compression":"light","fps":30}})", false},
      {R"({"scale":1,"options":{"compression":"light","fps":30},"requestedOptions":{"fps":1}})",
       false},
      {R"({"scale":1,"options":{"compression":"light","fps":30})", false},
      {R"({"scale":"1","options":{"compression":"light","fps":30}})", false},
  };
  for (const auto& c : cases) {
    Session s;
    s.StartViewer(FastTimings(1.0));
    s.HelloAsProvider();
    ASSERT_FALSE(s.SendB("OVS2" + c.json));
    // An idle message is legal between frames, so after a good record the session runs on to the
    // stop. After a bad record the protocol error is queued first and decides the result.
    ASSERT_FALSE(s.SendB("OVI3"));
    ASSERT_FALSE(s.SendB("OSS1"));
    base::Error err = s.Wait();
    if (c.ok) {
      EXPECT_TRUE(Is(err, ErrStopped)) << c.json << " " << err.text();
      auto stats = s.AllStats();
      ASSERT_EQ(stats.size(), 1u);
      int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      // The JSON carries no time. The viewer stamps the record from the system clock on arrival,
      // so the test can only ask for closeness, here within ten seconds.
      EXPECT_LE(std::abs(stats[0].SampledAt - now), 10000);
    } else {
      EXPECT_TRUE(Is(err, ErrProtocol)) << c.json << " " << err.text();
    }
  }
}

TEST(ViewerTest, WaitsDependOnTheLastCodec) {
  const Timings t = FastTimings(0.01);  // 150 ms, 40 ms, 100 ms
  struct Case {
    const char* name;
    std::optional<Frame> frame;
    Duration want;
  } cases[] = {
      {"before the first frame", std::nullopt, t.Scaled(t.first_frame_wait)},
      {"after VP8", Coded(1, VP8(true, 64, 48), 64, 48, true), t.Scaled(t.motion_wait)},
      {"after raw", RawFrame(4, 4, 1), t.Scaled(t.still_wait)},
  };
  for (const auto& c : cases) {
    Session s;
    s.StartViewer(t);
    s.HelloAsProvider();
    // The codec of the last complete frame selects the wait, so the frame must have been
    // acknowledged before timing starts. Without a frame the first-frame wait applies.
    if (c.frame) {
      Frame f = *c.frame;
      f.Sequence = 1;
      ASSERT_FALSE(s.SendFrameB(f));
      ASSERT_EQ(s.RecvB().substr(0, 4), "OVA2");
    }
    auto start = base::Clock::now();
    base::Error err = s.Wait();
    auto took = base::Clock::now() - start;
    EXPECT_TRUE(Is(err, base::ErrDeadlineExceeded)) << c.name << " " << err.text();
    // The viewer starts its wait slightly before the test reads the clock, so the measured time
    // may fall a little short. No upper bound is checked, as a busy machine can add delay.
    EXPECT_GE(took, c.want - std::chrono::milliseconds(5)) << c.name;
  }
}

// While the consumer holds a frame the viewer keeps receiving, and the
// silence that ends the session only counts from the acknowledgement: a
// provider at its flight limit waits for it.
TEST(ViewerTest, SilenceCountsFromTheAcknowledgement) {
  const Timings t = FastTimings(0.01);  // 40 ms after VP8
  Session s;
  base::Event release, ended;
  std::vector<uint32_t> seen;
  base::Error result;
  // Calls Run directly instead of StartViewer, because this test needs a frame callback that
  // blocks.
  std::thread viewer([&] {
    result = screenvideo::Run(
        s.Ctx(), s.A(), false, "", nullptr, nullptr,
        [&](const Frame& f) {
          seen.push_back(f.Sequence);
          if (f.Sequence == 1) release.WaitFor(std::chrono::seconds(10));
        },
        nullptr, false, t);
    ended.Set();
  });
  s.HelloAsProvider();
  Frame f = Coded(1, VP8(true, 64, 48), 64, 48, true);
  f.Sequence = 1;
  ASSERT_FALSE(s.SendFrameB(f));
  // Sent while frame 1 is still held, which the flight limit permits. Its acknowledgement can only
  // follow that of frame 1.
  f.Sequence = 2;
  ASSERT_FALSE(s.SendFrameB(f));
  // Three waits of silence with frame 1 still in the consumer's hands.
  EXPECT_FALSE(ended.WaitFor(3 * t.Scaled(t.motion_wait)));
  // The acknowledgements follow the release, so the silence that ends the
  // session starts after it too; reading them here can lag on a busy
  // machine, so the bound is taken from the release.
  auto released = base::Clock::now();
  release.Set();
  EXPECT_EQ(s.RecvB(), std::string(base::AsText(AckMessage(1))));
  EXPECT_EQ(s.RecvB(), std::string(base::AsText(AckMessage(2))));
  ASSERT_TRUE(ended.WaitFor(std::chrono::seconds(5)));
  EXPECT_GE(base::Clock::now() - released, t.Scaled(t.motion_wait));
  // The viewer thread writes result and seen without a lock, so they may be read only after this
  // join.
  viewer.join();
  EXPECT_TRUE(Is(result, base::ErrDeadlineExceeded)) << result.text();
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
}

// Counts the messages the viewer takes off its channel.
class Taken {
 public:
  // Install it before the viewer starts, or the hello may be missed and each expected count is off
  // by one. The hook keeps a pointer to this object, which must stay alive while messages are
  // being taken.
  explicit Taken(base::Queue<base::SecretBytes>& q) {
    q.SetPopHook([this](const base::SecretBytes&) {
      std::lock_guard<std::mutex> lock(mu_);
      ++n_;
      cv_.notify_all();
    });
  }
  // Whether `n` messages were taken by `deadline`.
  bool Reach(size_t n, base::TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    // The count only grows, so a number already reached returns true at once. A false result means
    // that the deadline passed first.
    return cv_.wait_until(lock, deadline, [&] { return n_ >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

// A viewer whose consumer holds frame 1 until `release` is set.
struct HeldViewer {
  HeldViewer(Session& s, const Timings& t, std::function<void()> hold) {
    // Started in the constructor body, when seen and result are already initialised although they
    // are declared after the thread.
    thread = std::thread([this, &s, t, hold] {
      result = screenvideo::Run(
          s.Ctx(), s.A(), false, "", nullptr, nullptr,
          [this, hold](const Frame& f) {
            // Blocks on the viewer's own thread. The acknowledgement is sent after the callback
            // returns, so none goes out while hold runs.
            if (f.Sequence == 1) hold();
            seen.push_back(f.Sequence);
          },
          nullptr, false, t);
    });
  }
  // Call it once, and before reading seen, which the viewer thread fills without a lock.
  base::Error Wait() {
    thread.join();
    return result;
  }
  std::thread thread;
  std::vector<uint32_t> seen;
  base::Error result;
};

// A provider that starts a ninth frame while eight are unacknowledged has
// ignored its flight limit: the session ends as for any protocol fault,
// after the frames that came within the limit.
TEST(ViewerTest, AFrameBeyondTheFlightLimitEndsTheSession) {
  Session s;
  Taken taken(s.A().Incoming());
  HeldViewer v(s, FastTimings(1.0), [&] {
    // The hello and nine frames are taken; the tenth is taken only by a
    // viewer that let the ninth through. Until then nothing is acknowledged.
    ASSERT_TRUE(taken.Reach(1 + 9, base::Clock::now() + std::chrono::seconds(20)));
    // The result is ignored on purpose: this is a grace period of one second in which a viewer
    // that wrongly accepted the ninth frame would take the tenth. If the ninth is refused, it
    // simply runs out.
    taken.Reach(1 + 10, base::Clock::now() + std::chrono::seconds(1));
  });
  s.HelloAsProvider();
  // Each frame is 4 * 16 * 16 = 1024 bytes and fits one chunk, so messages and frames count alike.
  // After eight complete frames the unacknowledged count is 8, and the first chunk of the ninth
  // meets the limit.
  for (uint32_t seq = 1; seq <= 10; ++seq) ASSERT_FALSE(s.SendFrameB(RawFrame(16, 16, seq)));
  EXPECT_EQ(v.Wait().text(), "SCREEN_VIDEO_PROTOCOL_INVALID");
  // The error is queued behind the eight good frames, so the consumer gets all of them before the
  // session ends.
  EXPECT_EQ(v.seen, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Frames of the largest size while the consumer holds the first: the viewer
// holds that one and the next and leaves the third unread in the channel
// until the first is acknowledged; every frame still arrives, in order.
TEST(ViewerTest, FramesHeldAreBoundedInBytes) {
  Session s;
  Taken taken(s.A().Incoming());
  base::Event release;
  HeldViewer v(s, FastTimings(1.0), [&] { release.WaitFor(std::chrono::seconds(60)); });
  s.HelloAsProvider();
  Frame big = RawFrame(3840, 2160, 1);
  ASSERT_EQ(big.Data.size(), static_cast<size_t>(MaxBytes));
  // Rounds up, so that a partly filled last chunk counts as a message too.
  const size_t chunks = (big.Data.size() + ChunkBytes - 1) / ChunkBytes;
  // Needs its own thread: with the third frame left unread, the channel fills and the sender may
  // block until the release.
  std::thread provider([&] {
    for (uint32_t seq = 1; seq <= 3; ++seq) {
      big.Sequence = seq;
      // Stops at the first failure, since a later frame would then arrive out of sequence.
      if (s.SendFrameB(big)) return;
    }
  });
  // The hello, two whole frames and the first chunk of the third.
  const size_t held = 1 + 2 * chunks + 1;
  ASSERT_TRUE(taken.Reach(held, base::Clock::now() + std::chrono::seconds(60)));
  EXPECT_FALSE(taken.Reach(held + 1, base::Clock::now() + std::chrono::milliseconds(300)))
      << taken.Count() - held << " more chunks taken past the bound";
  release.Set();
  // Returns only once the third frame is sent, which requires the viewer to have resumed reading
  // after the release.
  provider.join();
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    EXPECT_EQ(s.RecvB(), std::string(base::AsText(AckMessage(seq))));
  }
  ASSERT_FALSE(s.SendB("OSS1"));
  EXPECT_EQ(v.Wait().text(), "SCREEN_SHARING_STOPPED");
  EXPECT_EQ(v.seen, (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace kestry::screenvideo
