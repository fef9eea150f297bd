/*
 * Builds a page view by hand, lets frameMediaPage fill a set of blank rows from it, and compares
 * the text with the exact strings a user should see. The fixture starts as an active remote
 * session without a picture on an 80 by 24 terminal; each test then alters the view or the
 * controls it points to. No shell, session or running clock takes part: the present is a value in
 * the view, so a stale frame or a slow write is made by setting its time back from that value.
 */
#include "internal/terminalui/media/medialayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/terminalui/common/text.h"

namespace kestry::terminalui {
namespace {

using namespace std::chrono_literals;

class MediaLayoutTest : public ::testing::Test {
 protected:
  MediaLayoutTest() {
    v_.width = 80;
    v_.height = 24;
    v_.cellWidth = 8;
    v_.cellHeight = 16;
    v_.now = mediaClockPoint{100s};
    v_.accent = "\x1b[1m";
    v_.session = true;
    v_.remote = true;
    v_.phase = "active";
    // The view keeps a pointer, so a test that changes c_ later need not hand it over again.
    v_.controls = &c_;
    c_.mediaInline = true;
    c_.automatic.mediaAuto = true;
  }
  std::vector<frameLine> Rows(mediaFrameEnd* end = nullptr) {
    std::vector<frameLine> rows(static_cast<size_t>(v_.height));
    const mediaFrameEnd e = frameMediaPage(rows, v_);
    if (end) *end = e;
    return rows;
  }
  // A negative k counts from the bottom: on 24 rows, -2 is index 22. Padding at the end is dropped
  // before the comparison.
  std::string Row(int k) {
    auto rows = Rows();
    const int i = k < 0 ? v_.height + k : k;
    return std::string(trimRight(rows[static_cast<size_t>(i)].text));
  }
  // Returns a view into its argument, so the rows must outlive it; Row copies the result because
  // its rows are local.
  static std::string_view trimRight(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }
  void Frame(uint32_t seq, mediaClockPoint at) {
    v_.hasFrame = true;
    v_.frameSequence = seq;
    v_.frameWidth = 1920;
    v_.frameHeight = 1080;
    v_.frameAt = at;
  }
  mediaControls c_;
  mediaPageView v_;
};

TEST_F(MediaLayoutTest, WaitingLayouts) {
  struct Case {
    const char* name;
    bool session;
    const char* phase;
    const char* pairing;
    // The page learns how many characters were typed, not which: 3 gives three bullets and the
    // cursor mark.
    size_t typed;
    std::vector<std::pair<int, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"ended",
       false,
       "",
       "",
       0,
       {{6, "  连接已结束。请查看下方结果。"}, {-2, "  Esc/q 返回功能列表"}}},
      {"approval",
       true,
       "approval",
       "",
       0,
       {{6, "  配对成功，正在进入画面；请等待共享方在自己的设备授权。"}, {-2, "  Esc/q 结束连接"}}},
      {"three digits typed",
       true,
       "answer",
       "words-verification",
       3,
       {{6, "  请从对方设备核对验证码，输入后按 Enter："}, {8, "  •••_"}}},
      {"other phase, peer text cleaned",
       true,
       "connecting\x1b[2J\nx",
       "wait",
       0,
       {{6, "  正在等待配对和对方授权。无需反复按键。"},
        {8, "  状态：connecting x / wait"},
        {-2, "  Esc/q 结束连接"}}},
  };
  for (const Case& tc : cases) {
    v_.session = tc.session;
    v_.phase = tc.phase;
    v_.pairingPhase = tc.pairing;
    v_.codeBytes = tc.typed;
    for (const auto& [row, text] : tc.want) EXPECT_EQ(Row(row), text) << tc.name << " row " << row;
  }
}

TEST_F(MediaLayoutTest, NoGraphicsNotice) {
  // With two columns for a Chinese character the pointer hint takes 83 columns, more than the
  // default 80.
  v_.width = 120;
  c_.mediaInline = false;
  EXPECT_EQ(Row(6), "  当前终端图像未就绪；不会降级显示字符缩略图。");
  EXPECT_EQ(Row(-4), "  请检查终端 Sixel 能力和共享端版本，或按 Esc 结束连接。");
  EXPECT_EQ(Row(-2),
            "  指针模式：点画面或方向键移动   Enter 左击   R 右击   +/- 滚动   I 键盘   Esc 退出");
  c_.mediaMode = true;
  EXPECT_EQ(Row(-2), "  键盘模式：按键发给对方（含 Ctrl+C）   Ctrl+G 返回指针   Esc 返回指针");
  v_.remote = false;
  EXPECT_EQ(Row(-2), "  Esc/q 结束连接");
  EXPECT_FALSE(mediaStatusOnReadout(v_));
}

TEST_F(MediaLayoutTest, SettingsOverlay) {
  c_.mediaSettings = true;
  c_.mediaImmersive = true;  // the overlay wins over the immersive picture
  Frame(5, v_.now);
  // On 20 rows the key row at -2 is index 18, the place the cost row takes on 24 rows further
  // down.
  v_.height = 20;
  mediaFrameEnd end;
  auto rows = Rows(&end);
  EXPECT_EQ(end, mediaFrameEnd::kStop);
  EXPECT_EQ(trimRight(rows[6].text), "  画面设置");
  EXPECT_EQ(trimRight(rows[8].text), "  当前：自动 · 请求 720p / 30 FPS · 彩色 · 局部放大 1 倍");
  EXPECT_EQ(trimRight(rows[14].text), "  共享范围：对方共享画面；收到尺寸与显示尺寸可能不同。");
  EXPECT_EQ(trimRight(rows[16].text),
            "  远控：可直接用鼠标点击画面；方向键微调，Enter 左击，I 输入。");
  // Row 18 is the key row here: the cost row needs more than 21 rows.
  EXPECT_EQ(trimRight(rows[18].text), "  S / Esc 返回画面     q 结束连接");
  EXPECT_EQ(rows[18].style, "\x1b[1m");
  v_.width = 120;
  v_.height = 24;
  v_.imageWritten = true;
  v_.imageEncodeCost = 12'345'678ns;
  // Just under 3.5 ms, so the row must say 3; 204800 bytes divided by 1024 give its 200 KiB.
  v_.imageWriteCost = 3'499'999ns;
  v_.imageWriteBytes = 204800;
  v_.screenKnown = true;
  v_.scale = 1.0;
  c_.mediaPixelView = true;
  EXPECT_EQ(Row(8), "  当前：自动 · 请求 720p / 30 FPS · 彩色 · 原像素局部查看");
  EXPECT_EQ(Row(14), "  共享范围：对方共享画面 · 采集缩放 100%；收到尺寸与显示尺寸可能不同。");
  EXPECT_EQ(Row(18),
            "  上帧：组帧/编码 12 ms · SSH 写入 3 ms · 终端数据 200 KiB；不含终端实际呈现时间。");
  EXPECT_FALSE(mediaStatusOnReadout(v_));
}

TEST_F(MediaLayoutTest, InlineRowsAndReadout) {
  v_.width = 120;
  EXPECT_EQ(Row(1), "  终端画面 · 请求上限 720p · 正在等待画面");
  EXPECT_EQ(Row(-3), "  终端画面暂无像素变化 · 共享端 0.0 FPS · 未收帧 · 指针 49%,49% · 输入待发0");
  EXPECT_TRUE(mediaStatusOnReadout(v_));

  Frame(42, v_.now - 1s);
  c_.mediaMono = true;
  c_.mediaZoom = 3;
  // The far edge of the 0 to 65535 range shows as 100%. The centre, 32767, is 49.99% and is cut to
  // 49.
  c_.mediaY = 65535;
  v_.screenKnown = true;
  v_.actualFPS = 29.96;
  v_.scale = 0.5;
  v_.inputWaiting = 3;
  v_.imageDrawnAt = v_.now - 500ms;
  // 12.25 is exact in binary, so one decimal is a tie and goes to the even digit: 12.2.
  v_.imageFPS = 12.25;
  // No painted size is set yet, so 512×288 comes from the geometry: 18 rows of 16 pixels, times
  // 16/9 for the width. Once imageWidth and imageHeight are set below, they are shown instead.
  EXPECT_EQ(Row(1),
            "  对方共享画面 · 收到 1920×1080（无损） · 显示 512×288 · 请求上限 720p · 灰阶 · "
            "局部放大 3 倍");
  EXPECT_EQ(Row(3), "");
  EXPECT_EQ(Row(4), "");
  EXPECT_EQ(Row(-4), "  C 切彩色  F 沉浸  P 原像素  S 设置  A 自动720p/30 FPS  1-4 画质  Z 放大");
  EXPECT_EQ(mediaReadout(v_),
            "  终端写入约 12.2 FPS · 共享端 30.0 FPS · 共享端缩放 50% · 帧#42 · 指针 49%,100% · "
            "输入待发3");

  // Scale 1.0 adds no note; a stale picture is told apart from an idle one.
  v_.scale = 1.0;
  v_.imageDrawnAt = v_.now - 2s;
  v_.frameAt = v_.now - 5s;
  // Without remote control the readout loses its frame, pointer and input parts, which leaves the
  // stall and idle wording easy to compare whole.
  v_.remote = false;
  EXPECT_EQ(mediaReadout(v_), "  终端画面停滞，正在尝试恢复 · 共享端约 30.0 FPS");
  v_.idle = true;
  EXPECT_EQ(mediaReadout(v_), "  终端画面暂无像素变化 · 共享端约 30.0 FPS");
  v_.remote = true;
  EXPECT_NE(mediaReadout(v_).find("收帧停 5 秒"), std::string::npos);
  v_.renderPending = true;
  v_.renderStartedAt = v_.now - 2s;
  EXPECT_NE(mediaReadout(v_).find("终端写入 2 秒"), std::string::npos);

  // JPEG, the painted size, pixel view.
  v_.frameCodec = 4;
  v_.imageWidth = 500;
  v_.imageHeight = 281;
  c_.mediaPixelView = true;
  c_.mediaMono = false;
  EXPECT_EQ(Row(1),
            "  对方共享画面 · 收到 1920×1080（JPEG 有损） · 显示 500×281 · 请求上限 720p · 彩色 "
            "· 原像素局部查看");
}

TEST_F(MediaLayoutTest, ImmersivePictureIsEmptyRows) {
  c_.mediaImmersive = true;
  EXPECT_FALSE(mediaImmersivePicture(v_));  // no picture yet
  Frame(1, v_.now);
  ASSERT_TRUE(mediaImmersivePicture(v_));
  frameLine filled;
  filled.text = "x";
  // Filled beforehand, so the test fails if the immersive page merely leaves the rows alone
  // instead of emptying them.
  std::vector<frameLine> rows(24, filled);
  EXPECT_EQ(frameMediaPage(rows, v_), mediaFrameEnd::kStop);
  for (const frameLine& r : rows) EXPECT_EQ(r, frameLine{});
}

}  // namespace
}  // namespace kestry::terminalui
