/*
 * Tests the path from an invitation link and frame packets to what the terminal page shows: packet
 * decoding, failure texts, pacing, and whole sessions run against a scripted facade. The session
 * tests fill `record_` with states, frames and errors, start a session, then either drain its
 * update queue to the end or wait for its id and drive input by hand. Fake time jumps from
 * deadline to deadline, so limits of many seconds pass quickly, while the waits in the tests
 * themselves use real time. The script has to be in place before the start, because the session
 * begins to consume it at once.
 */
#include "internal/terminalui/media/mediasession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/terminalui/media/mediatesting.h"

namespace kestry::terminalui {
namespace {

using testing::activeState;
using testing::framePacket;
using testing::testPixels;

// Played as the last frame answer. When a test then finds FAKE_END as the final error, the session
// got through the whole script and did not end for another reason.
const base::Error kEnd = base::Error::New("FAKE_END");
const base::Error& kNotActive = desktopconnection::ErrScreenVideoNotActive;

// The session, its scripted facade and its clock, with every update the test has popped so far.
class MediaSessionTest : public ::testing::Test {
 protected:
  // A gated SendRemoteInput blocks on `release`. If an assertion leaves a test early, that call is
  // still waiting, so the event is set before the session is destroyed.
  ~MediaSessionTest() override {
    record_.release.Set();
    session_.reset();
  }

  // `paint`, when set, is the paint interval the UI reported before the
  // first poll.
  void Start(const std::string& feature = "screen", bool inline_ = true, bool watch = true,
             std::optional<std::chrono::nanoseconds> paint = std::nullopt) {
    // The session owns the fake, but the fake only points at `record_`, so the script and the call
    // log can be read after the session is gone.
    session_ = std::make_unique<mediaSession>(
        base::Background(), feature, std::make_unique<testing::FakeMediaController>(&record_),
        clock_.clock());
    // Set before the start: the clock then holds fake time back until the test has emptied the
    // queue. Without it, time runs ahead and the queue's bound of three may drop updates.
    if (watch) clock_.watched = &session_->Updates();
    session_->setProfile(inline_, 1080, 30);
    if (paint) session_->paceInlineFrames(*paint);
    session_->start("https://kestry.test/screen#pair.v1.x");
  }

  // Every update until the session's queue closes.
  void Drain() {
    // Real time, not the fixture's clock: it only bounds a session that hangs, however far fake
    // time has jumped.
    const auto deadline = base::Clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto next = session_->Updates().PopUntil(*base::Background(), deadline);
      if (!next.ok()) return;  // closed and empty
      // A failed result means closed and empty; an empty optional means the deadline passed. The
      // assertion leaves only Drain, so the calling test still runs its own checks afterwards.
      ASSERT_TRUE(next->has_value()) << "the session did not end";
      seen_.push_back(std::move(**next));
    }
  }
  // Looks at the last update only: an error that was followed by something else reads as "(none)",
  // just as a quiet end does.
  std::string LastError() const {
    return !seen_.empty() && seen_.back().err ? seen_.back().err.text() : std::string("(none)");
  }
  // Sequence numbers in order of arrival, which shows both which frames were passed on and which
  // were skipped.
  std::vector<uint32_t> Frames() const {
    std::vector<uint32_t> out;
    for (const auto& u : seen_) {
      if (u.frame) out.push_back(u.frame->sequence);
    }
    return out;
  }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& u : seen_) {
      if (!u.notice.empty()) out.push_back(u.notice);
    }
    return out;
  }
  // Matches the whole logged line, arguments included. The lock is needed because a running
  // session may be logging calls at the same time.
  bool Called(std::string_view call) {
    std::lock_guard<std::mutex> lock(record_.mu);
    return std::find(record_.calls.begin(), record_.calls.end(), call) != record_.calls.end();
  }
  // approve() serves as the probe: any answer other than kMediaConnectionNotReady ends the wait,
  // be it success or another error. Input tests need this, as their calls would otherwise race
  // with the join.
  void WaitForID() {
    const auto deadline = base::Clock::now() + std::chrono::seconds(20);
    while (session_->approve().text() == kMediaConnectionNotReady) {
      ASSERT_LT(base::Clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Declared before `session_`, and so destroyed after it: the fake facade points at `record_`,
  // and the clock's callbacks point at `clock_`.
  testing::FakeMediaController::Record record_;
  testing::DrainingClock clock_;
  std::unique_ptr<mediaSession> session_;
  // Grows over every Drain; a test that starts several sessions clears it in between.
  std::vector<mediaUpdate> seen_;
};

// A valid packet of codec 0. The sequence is also the colour seed, so frames with different
// numbers carry different pictures; the default size is the one activeState reports.
base::Bytes raw(uint32_t seq, int w = 64, int h = 36) {
  return framePacket(seq, 0, w, h, testPixels(w, h, static_cast<int>(seq)));
}

// Each packet breaks one rule, and the exact text shows which check caught it. A one-byte payload
// with a width of 0 still yields the size text, so the header is judged before the payload is
// decoded.
TEST(MediaDecodeTest, PacketChecksComeFirst) {
  const base::Bytes px = testPixels(64, 36, 1);
  base::Bytes truncatedJPEG = testing::encodeJPEG(64, 36, px);
  // Half the file still holds the header with the right 64 by 36, so the size check passes and the
  // failure has to come from decoding.
  truncatedJPEG.resize(truncatedJPEG.size() / 2);
  base::Bytes corruptPNG = testing::encodePNG(64, 36, px);
  // The first 33 bytes of a PNG are its signature and IHDR chunk, and the last 12 its IEND.
  // Sparing 60 in front and 20 behind damages the compressed data while the size stays readable.
  for (size_t i = 60; i < corruptPNG.size() - 20; ++i) corruptPNG[i] ^= 0x5A;
  base::Bytes exactlyHeader = framePacket(1, 0, 64, 36, {});
  base::Bytes badMagic = raw(1);
  badMagic[3] = '1';
  // raw(1) is well formed, so the one changed byte alone is what gets refused; the same goes for
  // byte 15 below.
  base::Bytes byte14 = raw(1);
  byte14[14] = 1;
  base::Bytes byte15 = raw(1);
  byte15[15] = 2;
  // Worked limits: 64 × 36 × 4 is 9,216 bytes, so the raw cases carry 9,215 and 9,220. A 3840 ×
  // 2160 picture takes 33,177,600 bytes as RGBA; the overlong payloads have one byte more, and
  // 3841 × 2160 is one column too wide.
  struct Case {
    const char* name;
    base::Bytes packet;
    std::string want;
  } cases[] = {
      {"16 bytes", exactlyHeader, "终端画面包无效"},
      {"not OVF2", badMagic, "终端画面包无效"},
      {"width 0", framePacket(1, 0, 0, 36, {1}), "终端画面尺寸或标记无效"},
      {"height 0", framePacket(1, 0, 64, 0, {1}), "终端画面尺寸或标记无效"},
      {"too many pixels", framePacket(1, 4, 3841, 2160, {1}), "终端画面尺寸或标记无效"},
      {"flags 0", framePacket(1, 0, 64, 36, px, 0), "终端画面尺寸或标记无效"},
      {"flags 3", framePacket(1, 0, 64, 36, px, 3), "终端画面尺寸或标记无效"},
      {"byte 14", byte14, "终端画面尺寸或标记无效"},
      {"byte 15", byte15, "终端画面尺寸或标记无效"},
      {"raw short", framePacket(1, 0, 64, 36, base::Bytes(px.size() - 1)), "终端画面长度无效"},
      {"raw long", framePacket(1, 0, 64, 36, base::Bytes(px.size() + 4)), "终端画面长度无效"},
      {"JPEG of another size",
       framePacket(1, 4, 64, 36, testing::encodeJPEG(32, 18, testPixels(32, 18, 0))),
       "终端高清画面尺寸无效"},
      {"PNG of another size",
       framePacket(1, 5, 64, 36, testing::encodePNG(32, 18, testPixels(32, 18, 0))),
       "终端无损画面尺寸无效"},
      {"JPEG cut short", framePacket(1, 4, 64, 36, truncatedJPEG), "终端高清画面解码失败"},
      {"JPEG garbage", framePacket(1, 4, 64, 36, base::Bytes(300, 0x41)), "终端高清画面解码失败"},
      {"PNG corrupt", framePacket(1, 5, 64, 36, corruptPNG), "终端无损画面解码失败"},
      {"PNG garbage", framePacket(1, 5, 64, 36, base::Bytes(300, 0x41)), "终端无损画面解码失败"},
      {"JPEG too long", framePacket(1, 4, 64, 36, base::Bytes(33'177'601)), "终端高清画面长度无效"},
      {"PNG too long", framePacket(1, 5, 64, 36, base::Bytes(33'177'601)), "终端无损画面长度无效"},
      {"other codec", framePacket(1, 9, 64, 36, px), "对端未切换到终端可显示的画面格式"},
  };
  for (auto& c : cases) {
    // Moves the packet out of the table, which is why the loop variable is not const; each case
    // can be decoded only once.
    auto got = decodeTerminalFrame(std::move(c.packet));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST(MediaDecodeTest, PicturesDecodeToRGBA) {
  const base::Bytes px = testPixels(64, 36, 3, /*alpha=*/true);
  // Raw: the packet's buffer itself becomes the picture.
  base::Bytes packet = framePacket(0x01020304, 0, 64, 36, px);
  // Taken before the move, to compare addresses afterwards.
  const uint8_t* buffer = packet.data();
  auto r = decodeTerminalFrame(std::move(packet));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Four different bytes, so a swapped byte order would show.
  EXPECT_EQ(r->sequence, 0x01020304u);
  // The address is that of the old packet, yet the contents equal `px`: the pixels were moved down
  // over the 16-byte header inside the same buffer.
  EXPECT_EQ(r->pixels.data(), buffer);
  EXPECT_EQ(r->pixels, px);
  // PNG with alpha: copied straight, not multiplied.
  auto p = decodeTerminalFrame(framePacket(5, 5, 64, 36, testing::encodePNG(64, 36, px)));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->codec, 5);
  // Pixel (0, 0) with seed 3 is 3, 9, 0 with alpha 0. Multiplied by alpha it would come out all
  // zero, so equality proves the colours were left alone.
  EXPECT_EQ(p->pixels, px);
  // JPEG: opaque, close to the source.
  const base::Bytes opaque = testPixels(64, 36, 3);
  auto j = decodeTerminalFrame(framePacket(6, 4, 64, 36, testing::encodeJPEG(64, 36, opaque)));
  ASSERT_TRUE(j.ok()) << j.error().text();
  ASSERT_EQ(j->pixels.size(), opaque.size());
  // JPEG loses detail, so colours are compared by their mean difference, while alpha, every fourth
  // byte, has to be exactly 255.
  double error = 0;
  for (size_t i = 0; i < opaque.size(); ++i) {
    if (i % 4 == 3) {
      EXPECT_EQ(j->pixels[i], 255);
    } else {
      error += std::abs(static_cast<int>(j->pixels[i]) - static_cast<int>(opaque[i]));
    }
  }
  // 64 × 36 × 3 is 6,912 colour samples; a mean below 6 allows a summed difference of just under
  // 41,472.
  EXPECT_LT(error / (64 * 36 * 3), 6.0);
}

// The payloads are empty, so the answer can only come from the header. This lets a caller tell a
// frame it cannot show from a damaged one without decoding it.
TEST(MediaDecodeTest, CodecsThatCannotBeShownAreSeenFromTheHeader) {
  EXPECT_FALSE(terminalFrameCodecSupported(framePacket(1, 1, 1, 1, {})));  // VP8
  EXPECT_FALSE(terminalFrameCodecSupported(framePacket(1, 2, 1, 1, {})));  // H.264
  EXPECT_TRUE(terminalFrameCodecSupported(framePacket(1, 0, 1, 1, {})));
  EXPECT_TRUE(terminalFrameCodecSupported(framePacket(1, 4, 1, 1, {})));
  EXPECT_TRUE(terminalFrameCodecSupported(framePacket(1, 5, 1, 1, {})));
  // Twelve bytes are less than a whole header, and the answer is still true: only a codec known to
  // be unshowable gives false. Malformed packets are left to decodeTerminalFrame, which refuses
  // even a bare header.
  EXPECT_TRUE(terminalFrameCodecSupported(base::Bytes{'O', 'V', 'F', '2', 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A known code is found even behind other text, and the pairing error counts when the main one is
// empty. An unknown code is cut at the colon and shown if it is upper case and at most 64
// characters: 64 times A appears, 65 falls back to the general text, as does "Lower".
TEST(MediaTextsTest, FailureTexts) {
  struct Case {
    std::string error, pairing, want;
  } cases[] = {
      {"PAYLOAD_CHANNEL_CLOSED: eof", "", "连接中断；请检查两端网络和共享状态，再重新配对"},
      {"", "SAVED_CONNECTION_PROTOCOL_INVALID",
       "共享端版本暂不支持用保存链接临时加入；请更新共享端，或使用同一邀请的三词短码"},
      {"x SCREEN_PEER_APPROVAL_TIMEOUT", "",
       "等待共享方授权超时；请确认对方客户端仍在运行，再重新连接"},
      {"PAIRING_INVITATION_EXPIRED", "", "邀请已过期；请对方创建新邀请"},
      {"SCREEN_SOURCE_LOST: detail", "", "连接未完成：SCREEN_SOURCE_LOST"},
      {std::string(64, 'A') + ":x", "", "连接未完成：" + std::string(64, 'A')},
      {std::string(65, 'A') + ":x", "", "连接未完成，请检查两端状态"},
      {"Lower: x", "", "连接未完成，请检查两端状态"},
  };
  for (const auto& c : cases) {
    mediaSnapshot s;
    s.error = c.error;
    s.pairingError = c.pairing;
    EXPECT_EQ(mediaFailure(s).text(), c.want) << c.error;
  }
  // Errors from the join itself take another route, since there is no connection state to read
  // them from yet.
  EXPECT_EQ(mediaJoinFailure(base::Error::New("PAIRING_LINK_INVALID")).text(),
            "邀请链接不完整或无效；请重新复制完整链接，勿只复制屏幕上折行的一段");
  EXPECT_EQ(mediaJoinFailure(base::Error::New("CLIENT_SAVED_INVITATION_UNSUPPORTED")).text(),
            "当前客户端不支持此链接；请更新两端客户端后重试");
}

// Accepted are only https links on exactly the given host, without port or user, whose path is a
// media feature and whose fragment starts with pair.v1; a query does no harm. Pairing words name
// no feature, so they give nothing.
TEST(MediaTextsTest, FeatureFromInvitation) {
  struct Case {
    const char* input;
    std::optional<std::string> want;
  } cases[] = {
      {"https://kestry.test/remote#pair.v1.abc", "remote"},
      {"https://kestry.test/screen?inviteExpires=1&mode=x#pair.v1.abc", "screen"},
      {"https://kestry.test/remote", std::nullopt},
      {"https://kestry.test/remote#other", std::nullopt},
      {"https://other.test/remote#pair.v1.abc", std::nullopt},
      {"https://kestry.test:443/remote#pair.v1.abc", std::nullopt},
      {"https://u@kestry.test/remote#pair.v1.abc", std::nullopt},
      {"http://kestry.test/remote#pair.v1.abc", std::nullopt},
      {"https://kestry.test/ssh#pair.v1.abc", std::nullopt},
      {"abandon ability able", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mediaFeatureFromInvitation(c.input, "kestry.test"), c.want) << c.input;
  }
}

TEST(MediaTextsTest, ProfilesAndPacing) {
  using std::chrono::nanoseconds;
  // The interval is three quarters of the paint time, held between 33.3 and 300 ms: 20 ms would
  // give 15 and is raised to 33.3, 100 ms gives 75, and 2 s would give 1,500 and is cut to 300.
  // Zero and negative times get the lower bound.
  EXPECT_EQ(terminalFramePollInterval(nanoseconds(0)).count(), 33'333'333);
  EXPECT_EQ(terminalFramePollInterval(nanoseconds(-5)).count(), 33'333'333);
  EXPECT_EQ(terminalFramePollInterval(nanoseconds(20'000'000)).count(), 33'333'333);
  EXPECT_EQ(terminalFramePollInterval(nanoseconds(100'000'000)).count(), 75'000'000);
  EXPECT_EQ(terminalFramePollInterval(nanoseconds(2'000'000'000)).count(), 300'000'000);
  EXPECT_EQ(inlineVideoOptionsWithFPS(1080, 30)->Compression, "terminal-lossless");
  // Height and rate are both unacceptable here, and the height is the one reported, so it is
  // checked first. The next line has a valid height and reaches the rate check.
  EXPECT_EQ(inlineVideoOptionsWithFPS(1000, 25).error().text(), "终端高清分辨率无效");
  EXPECT_EQ(inlineVideoOptionsWithFPS(720, 25).error().text(), "终端帧率无效");
  screenvideo::Options current;
  // Above the limit on purpose: the text picture's options lower 60 to 30 and set a height of 180.
  current.FPS = 60;
  EXPECT_EQ(terminalVideoOptions(current).FPS, 30);
  EXPECT_EQ(terminalVideoOptions(current).MaxHeight, 180);
  EXPECT_EQ(defaultInlineFPS(1440), 20);
  EXPECT_EQ(defaultInlineFPS(1080), 30);
}

// The header promises 1920 × 1080 but the JPEG holds 1280 × 720. One such packet is fatal: the
// session reports it, stops the connection on the facade and closes the facade.
TEST_F(MediaSessionTest, BadPacketEndsTheSession) {
  record_.states = {activeState()};
  record_.frames.push_back(
      framePacket(1, 4, 1920, 1080, testing::encodeJPEG(1280, 720, testPixels(1280, 720, 0))));
  Start();
  Drain();
  EXPECT_EQ(LastError(), "终端高清画面尺寸无效");
  EXPECT_TRUE(Called("Stop c0ffee"));
  EXPECT_TRUE(record_.closed.IsSet());
}

TEST_F(MediaSessionTest, TimeLimits) {
  struct Case {
    const char* name;
    std::string state;
    std::vector<base::Result<base::Bytes>> frames;
    base::Error end;
    std::string want;
    size_t framesSeen;
  };
  std::vector<Case> cases;
  // Without `requestedOptions` in its statistics the provider counts as unable to negotiate. This
  // case and the next script no frames and no end, so the fake answers empty for ever and only a
  // time limit can finish them.
  cases.push_back({"no negotiation",
                   activeState(false),
                   {},
                   {},
                   "对方未提供终端画面配置能力，请更新共享方客户端",
                   0});
  cases.push_back({"no first frame", activeState(), {}, {}, "终端画面超时：未收到可显示的首帧", 0});
  // 20 polls of 33 ms are under a second; 40 are over it.
  std::vector<base::Result<base::Bytes>> brief(20, kNotActive);
  // A real frame behind the refusals: after the short gap it is still shown, whereas after the
  // long one the session has ended before reaching it, hence 1 and 0 frames expected.
  brief.push_back(raw(3));
  cases.push_back({"not active briefly", activeState(), brief, kEnd, "FAKE_END", 1});
  std::vector<base::Result<base::Bytes>> lasting(40, kNotActive);
  lasting.push_back(raw(3));
  cases.push_back({"not active a second", activeState(), lasting, kEnd,
                   "画面暂不可用，请检查共享端状态后重新连接", 0});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old session goes first, because it reads the script that the next lines replace.
    session_.reset();
    seen_.clear();
    record_.states = {c.state};
    record_.frames.assign(c.frames.begin(), c.frames.end());
    record_.frameEnd = c.end;
    // The clock is not reset between cases, so the time spent is measured as a difference.
    const base::TimePoint began = clock_.Now();
    Start();
    Drain();
    EXPECT_EQ(LastError(), c.want);
    EXPECT_EQ(Frames().size(), c.framesSeen);
    if (c.frames.empty()) {
      // Ten or twelve seconds of fake time, not much more.
      EXPECT_LT(clock_.Now() - began, std::chrono::seconds(13));
      EXPECT_GT(clock_.Now() - began, std::chrono::seconds(10));
    }
  }
}

TEST_F(MediaSessionTest, FramesArePolledAtThePacedRateOnAClockThatWakesLate) {
  using namespace std::chrono_literals;
  // Every wake lands up to 3 ms past its deadline, by varying amounts. A
  // wake that comes sooner after the last poll than a whole interval must
  // not cost that poll a whole extra tick.
  clock_.lateness = {0ms, 2ms, 500us, 3ms, 1ms, 0ms, 2500us};
  record_.now = [this] { return clock_.Now(); };
  struct Case {
    std::chrono::nanoseconds paint;  // as reported by the UI
    double perSecond;                // polls a second wanted
  } cases[] = {
      {0ns, 30.0},
      {20ms, 30.0},
      // Three quarters of the paint interval: 45 ms and 75 ms.
      {60ms, 1e9 / 45e6},
      {100ms, 1e9 / 75e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paint.count());
    session_.reset();
    seen_.clear();
    {
      std::lock_guard<std::mutex> lock(record_.mu);
      // The previous case's polls would otherwise be counted into this one's span.
      record_.frameTimes.clear();
    }
    record_.states = {activeState()};
    record_.frames.assign(1, raw(1));
    for (int i = 0; i < 90; ++i) record_.frames.push_back(base::Bytes());
    record_.frameEnd = kEnd;
    Start("screen", true, /*watch=*/false, c.paint);
    Drain();
    EXPECT_EQ(LastError(), "FAKE_END");
    std::lock_guard<std::mutex> lock(record_.mu);
    // One picture, 90 empty answers and the poll that gets the end make 92 polls, and so 91
    // intervals between the first and the last.
    ASSERT_EQ(record_.frameTimes.size(), 92u);
    const double span =
        std::chrono::duration<double>(record_.frameTimes.back() - record_.frameTimes.front())
            .count();
    // At 45 ms the 91 intervals take about 4.1 s, or 22.2 polls a second. Two per cent leaves room
    // for the late wakes at both ends, but not for a schedule that slips at each wake.
    EXPECT_NEAR(91 / span, c.perSecond, c.perSecond * 0.02);
  }
}

TEST_F(MediaSessionTest, ResolutionRefusedByAnOlderProviderIsExplained) {
  record_.states = {activeState()};
  // The only scripted refusal; later calls would succeed. A silent retry with other options would
  // therefore not end in this error.
  record_.configure = {screenvideo::ErrResolutionInvalid};
  Start("screen", /*inline_=*/false);
  Drain();
  EXPECT_EQ(LastError(), "对方版本不支持终端低带宽画面，请更新共享方；未切换到高带宽模式");
}

TEST_F(MediaSessionTest, LegacyProviderGetsJPEGAndRawFramesAreSkipped) {
  record_.states = {activeState()};
  // Refuses the first request, for lossless pictures; the second, for plain "terminal"
  // compression, succeeds. From then on only JPEG is expected, so the raw frame 1 is passed over
  // and frame 2 is shown.
  record_.configure = {screenvideo::ErrCompressionInvalid};
  record_.frames.push_back(raw(1));
  record_.frames.push_back(
      framePacket(2, 4, 64, 36, testing::encodeJPEG(64, 36, testPixels(64, 36, 0))));
  record_.frameEnd = kEnd;
  Start();
  Drain();
  EXPECT_EQ(LastError(), "FAKE_END");
  EXPECT_TRUE(Called("ConfigureVideo c0ffee terminal-lossless 30 1080"));
  EXPECT_TRUE(Called("ConfigureVideo c0ffee terminal 30 1080"));
  EXPECT_EQ(Frames(), std::vector<uint32_t>{2});
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0], "共享端版本仅支持 JPEG；画面传输不是无损，请更新共享端。");
  EXPECT_TRUE(session_->inlineLegacy());
  // Later profile changes ask for JPEG straight away.
  EXPECT_FALSE(session_->configureInlineProfile(720, 30));
  EXPECT_TRUE(Called("ConfigureVideo c0ffee terminal 30 720"));
}

TEST_F(MediaSessionTest, VP8FramesAreSkippedBySequence) {
  record_.states = {activeState()};
  record_.frames.push_back(framePacket(7, 1, 64, 36, base::Bytes(100, 1)));
  record_.frames.push_back(raw(8));
  record_.frameEnd = kEnd;
  Start();
  Drain();
  EXPECT_EQ(LastError(), "FAKE_END");
  EXPECT_EQ(Frames(), std::vector<uint32_t>{8});
  std::lock_guard<std::mutex> lock(record_.mu);
  // The second poll asks for what follows 7 although frame 7 was never shown. Without that step a
  // skipped frame could be asked for again and again.
  ASSERT_GE(record_.frameAfter.size(), 3u);
  EXPECT_EQ(record_.frameAfter[0], 0);
  EXPECT_EQ(record_.frameAfter[1], 7);
  EXPECT_EQ(record_.frameAfter[2], 8);
}

TEST_F(MediaSessionTest, ApprovalJoinFailureAndQuietEnd) {
  // The approval phase is answered with ApproveViewer without the user's doing, and a stop that
  // carries no error ends the session without a failure.
  record_.states = {R"({"phase":"approval"})", R"({"phase":"stopped"})"};
  Start();
  Drain();
  EXPECT_EQ(LastError(), "(none)");
  EXPECT_TRUE(Called("ApproveViewer c0ffee"));
  session_.reset();
  seen_.clear();
  // Fails before there is an id, so the text has to come from the join's error and not from a
  // state.
  record_.joinError = base::Error::New("PAIRING_INVITATION_EXPIRED");
  Start();
  Drain();
  EXPECT_EQ(LastError(), "邀请已过期；请对方创建新邀请");
}

TEST_F(MediaSessionTest, QueueKeepsTheNewestAndOnlyTheFirstFailure) {
  // Never started, so nothing but the test publishes and the queue's contents are exact.
  session_ = std::make_unique<mediaSession>(
      base::Background(), "screen", std::make_unique<testing::FakeMediaController>(&record_),
      clock_.clock());
  for (const char* text : {"1", "2", "3", "4"}) {
    mediaUpdate u;
    u.notice = text;
    session_->publishForTesting(u);
  }
  auto& q = session_->Updates();
  // Four notices meet a bound of three: "1", the oldest, is dropped and "2" is now in front.
  ASSERT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.TryPop()->notice, "2");
  for (const char* text : {"first", "second"}) {
    mediaUpdate u;
    u.err = base::Error::New(text);
    session_->publishForTesting(u);
  }
  mediaUpdate late;
  late.notice = "late";
  session_->publishForTesting(late);
  // "3" and "4" were still waiting. The first failure replaced them, and neither the second
  // failure nor the late notice got in after it.
  ASSERT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.TryPop()->err.text(), "first");
}

TEST_F(MediaSessionTest, InputQueues) {
  record_.states = {R"({"phase":"connecting"})"};
  record_.sendGate = true;  // the first batch stays in flight
  Start("remote", true, /*watch=*/false);
  remoteinput::Event key{"key", 0, 0, 0, "KeyA", 0, true};
  remoteinput::Event move{"move", 10, 20, 0, "", 0, false};
  WaitForID();
  ASSERT_FALSE(session_->sendBatch({key}));
  // Wait for the input task to take it, then fill the queue.
  const auto deadline = base::Clock::now() + std::chrono::seconds(20);
  // Zero means the input task has taken the batch and is held in SendRemoteInput. Filling the
  // queue earlier would let that batch take up a place and make the count below vary.
  while (session_->queuedInput() != 0) {
    ASSERT_LT(base::Clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 128; ++i) ASSERT_FALSE(session_->sendBatch({key})) << i;
  EXPECT_EQ(session_->sendBatch({key}).text(), "远控输入排队过多；请稍候");
  // Accepted although the queue has just refused a batch: the pointer position is kept apart from
  // the 128 places, and queuedInput counts it as one more, 129.
  EXPECT_FALSE(session_->setPointerMove(move));
  EXPECT_EQ(session_->queuedInput(), 129u);
  // Opened before stop(), so that the input task is not still blocked in the facade when the
  // session shuts down.
  record_.release.Set();
  session_->stop();
}

TEST_F(MediaSessionTest, ScreenSessionsTakeNoInput) {
  record_.states = {R"({"phase":"connecting"})"};
  Start("screen", true, /*watch=*/false);
  // With the id known, a refusal can no longer mean that the connection is not ready; what remains
  // is that a screen session takes no input, whether batch, key or move.
  WaitForID();
  remoteinput::Event key{"key", 0, 0, 0, "KeyA", 0, true};
  EXPECT_EQ(session_->sendBatch({key}).text(), "远控尚未就绪");
  EXPECT_EQ(session_->send(key).text(), "远控尚未就绪");
  EXPECT_EQ(session_->send(remoteinput::Event{"move", 1, 1, 0, "", 0, false}).text(),
            "远控尚未就绪");
  session_->stop();
}

TEST_F(MediaSessionTest, RefusedInputEndsTheSession) {
  record_.states = {R"({"phase":"connecting"})"};
  record_.sendError = base::Error::New("REMOTE_LEASE_ENDED");
  Start("remote", true, /*watch=*/false);
  WaitForID();
  ASSERT_FALSE(session_->sendBatch({remoteinput::Event{"button", 1, 1, 1, "", 0, true}}));
  Drain();
  // rfind at position 0 is a prefix test; whatever follows the fixed sentence is left open.
  EXPECT_EQ(LastError().rfind("远控输入未送达；连接已结束以释放按键。", 0), 0u) << LastError();
  EXPECT_TRUE(record_.closed.IsSet());
}

TEST_F(MediaSessionTest, FinalReleaseGoesOutBeforeTheStop) {
  record_.states = {R"({"phase":"connecting"})"};
  Start("remote", true, /*watch=*/false);
  WaitForID();
  remoteinput::Event up{"button", 100, 200, 1, "", 0, false};
  // Stop follows at once, with no wait between: the release has to be delivered by stop() itself,
  // or a button could stay pressed on the remote side.
  session_->queueFinalRelease(up);
  session_->stop();
  std::lock_guard<std::mutex> lock(record_.mu);
  ASSERT_EQ(record_.sent.size(), 1u);
  // Empty and zero fields are left out of the JSON, the false pressed flag among them, so a
  // release is recognised by that flag's absence.
  EXPECT_EQ(record_.sent[0], R"({"type":"button","x":100,"y":200,"button":1})");
}

TEST_F(MediaSessionTest, OneRecoveryAtATime) {
  record_.states = {R"({"phase":"connecting"})"};
  Start("screen", true, /*watch=*/false);
  WaitForID();
  session_->requestFrameRecovery(1080, 30);
  session_->requestFrameRecovery(720, 30);  // ignored while the first runs, or runs after it
  // Waits for the recovery work to finish, since the two checks below would otherwise race with
  // it. The 720 request may or may not have run, so nothing is asserted about it.
  session_->joinRecoveryForTesting();
  EXPECT_FALSE(session_->recovering());
  EXPECT_TRUE(Called("ConfigureVideo c0ffee terminal-lossless 30 1080"));
  session_->stop();
}

// The frame poll that finds the video gone reads the state itself; a
// failure reported together with the end is shown as that failure, as the
// state poll shows it, and only an end without an error is quiet.
TEST_F(MediaSessionTest, FramePollLetsAFailureWinOverTheEnd) {
  // `final` is the state that ends the connection, `shown` the last error the page gets. The cases
  // cover an error with and without detail, one found only under pairing, and none at all.
  struct Case {
    std::string final;
    std::string shown;
  };
  const Case cases[] = {
      {R"({"phase":"closed","error":"SCREEN_VIDEO_PROTOCOL_INVALID"})",
       "连接未完成：SCREEN_VIDEO_PROTOCOL_INVALID"},
      {R"({"phase":"closed","error":"SCREEN_VIDEO_PROTOCOL_INVALID: frame too large"})",
       "连接未完成：SCREEN_VIDEO_PROTOCOL_INVALID"},
      {R"({"phase":"stopped","error":"SCREEN_CODEC_UNSUPPORTED"})",
       "连接未完成：SCREEN_CODEC_UNSUPPORTED"},
      {R"({"phase":"closed","pairing":{"phase":"failed","error":"PAYLOAD_CHANNEL_CLOSED"}})",
       "连接中断；请检查两端网络和共享状态，再重新配对"},
      {R"({"phase":"closed"})", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final);
    session_.reset();
    seen_.clear();
    {
      std::lock_guard<std::mutex> lock(record_.mu);
      // The State calls are counted below, so those of the previous case have to go.
      record_.calls.clear();
    }
    record_.states = {activeState(), c.final};
    // With no frames scripted, the very first frame poll already reports the video as not active.
    record_.frameEnd = kNotActive;
    Start();
    Drain();
    EXPECT_EQ(LastError(), c.shown);
    // The second state was read by the frame poll, which then ended it.
    std::lock_guard<std::mutex> lock(record_.mu);
    EXPECT_EQ(std::count_if(record_.calls.begin(), record_.calls.end(),
                            [](const std::string& call) { return call.starts_with("State"); }),
              2);
  }
}

}  // namespace
}  // namespace kestry::terminalui
