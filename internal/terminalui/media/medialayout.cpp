/*
 * Turns a snapshot of the connection, the picture and the input controls into the text rows of the
 * media page. frameMediaPage picks one state, most urgent first, and writes through a rowWriter
 * that accepts rows counted from the top or from the bottom. The settings panel and the inline
 * picture have their own row builders, and the latter puts the one-line readout under the picture.
 * The result tells the caller whether the rows are complete or still need its closing lines.
 * Nothing is kept between calls, so ages and rates come from the times in the snapshot.
 */
#include "internal/terminalui/media/medialayout.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "internal/terminalui/common/text.h"

namespace kestry::terminalui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSharedScreen = "对方共享画面";

// Declared apart from its definition to carry the attribute, which lets the compiler check each
// argument against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Output is cut at 511 bytes plus the terminator.
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  return buf;
}

// A peer's text on one row: no controls, no line breaks.
std::string peerText(std::string_view text) {
  std::string s = cleanTerminalText(text);
  // Newlines and tabs become spaces instead of vanishing, so the words around them stay apart.
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

double seconds(mediaNanos d) { return std::chrono::duration<double>(d).count(); }

// Holds references to the caller's rows and view, so both must outlive it.
struct rowWriter {
  std::vector<frameLine>& rows;
  const mediaPageView& v;
  // A negative k counts from the end: with 24 rows, -2 is row 22. A row outside the window is
  // ignored, so callers can write fixed rows without checking a short terminal first.
  void set(int k, const std::string& text, bool accented) {
    const int height = static_cast<int>(rows.size());
    const int i = k < 0 ? height + k : k;
    if (i < 0 || i >= height) return;
    frameLine& r = rows[static_cast<size_t>(i)];
    // Starts from an empty line, so text and style left by the common rows do not show through.
    r = frameLine{};
    r.text = fitCells(text, v.width);
    if (accented) r.style = v.accent;
  }
  void clear(int k) {
    const int height = static_cast<int>(rows.size());
    const int i = k < 0 ? height + k : k;
    if (i >= 0 && i < height) rows[static_cast<size_t>(i)] = frameLine{};
  }
};

// Pixel view wins over the zoom factor. The note begins with its own separator, and is empty at
// factor 1, so it can be appended as it is.
std::string zoomNote(const mediaControls& c) {
  if (c.mediaPixelView) return " · 原像素局部查看";
  if (c.previewZoom() == 1) return "";
  return format(" · 局部放大 %d 倍", c.previewZoom());
}

std::string keyRow(const mediaPageView& v) {
  if (!v.session) return "  Esc/q 返回功能列表";
  if (v.remote && v.phase == "active") {
    return v.controls->mediaMode
               ? "  键盘模式：按键发给对方（含 Ctrl+C）   Ctrl+G 返回指针   Esc 返回指针"
               : "  指针模式：点画面或方向键移动   Enter 左击   R 右击   +/- 滚动   I 键盘   "
                 "Esc 退出";
  }
  return "  Esc/q 结束连接";
}

void settingsOverlay(rowWriter& w, const mediaPageView& v) {
  const mediaControls& c = *v.controls;
  w.set(6, "  画面设置", true);
  const std::string view =
      c.mediaPixelView ? std::string("原像素局部查看") : format("局部放大 %d 倍", c.previewZoom());
  w.set(8,
        format("  当前：%s · 请求 %dp / %d FPS · %s · %s", c.automatic.mediaAuto ? "自动" : "手动",
               selectedHDQuality(c.mediaQuality), c.mediaRate, c.mediaMono ? "灰阶" : "彩色",
               view.c_str()),
        false);
  w.set(10, "  A       自动画质开 / 关；自动档按终端空间与编码速度调整", false);
  w.set(11, "  1–4     固定 480p / 720p / 1080p / 2K；A 可恢复自动", false);
  w.set(12, "  F 沉浸画面 · P 原像素局部查看 · Z 局部放大 · C 彩色/灰阶", false);
  const std::string source(kSharedScreen);
  // A scale of zero counts as unknown; otherwise the row would claim a capture at 0%.
  if (v.screenKnown && v.scale > 0) {
    w.set(14,
          format("  共享范围：%s · 采集缩放 %.0f%%；收到尺寸与显示尺寸可能不同。", source.c_str(),
                 v.scale * 100),
          false);
  } else {
    w.set(14, format("  共享范围：%s；收到尺寸与显示尺寸可能不同。", source.c_str()), false);
  }
  // At 20 rows the footer is on row 18, so row 16 still has a blank row below it. The check on 21
  // does the same for row 18.
  if (v.remote && v.height > 19) {
    w.set(16, "  远控：可直接用鼠标点击画面；方向键微调，Enter 左击，I 输入。", false);
  }
  if (v.height > 21 && v.imageWritten) {
    // Nanoseconds are first cut to whole microseconds, then divided as a double: 12345678 becomes
    // 12345, then 12.345, shown as 12 ms.
    const double encodeMS = static_cast<double>(v.imageEncodeCost.count() / 1000) / 1000;
    const double writeMS = static_cast<double>(v.imageWriteCost.count() / 1000) / 1000;
    w.set(18,
          format("  上帧：组帧/编码 %.0f ms · SSH 写入 %.0f ms · 终端数据 %.0f "
                 "KiB；不含终端实际呈现时间。",
                 encodeMS, writeMS, static_cast<double>(v.imageWriteBytes) / 1024),
          false);
  }
  w.set(-2, "  S / Esc 返回画面     q 结束连接", true);
}

void inlineRows(rowWriter& w, const mediaPageView& v) {
  const mediaControls& c = *v.controls;
  const int quality = selectedHDQuality(c.mediaQuality);
  // Rows 3 and 4 were filled by the common part of the page and are emptied to make room for the
  // picture.
  w.clear(3);
  w.clear(4);
  if (v.hasFrame) {
    int64_t shownW = v.imageWidth, shownH = v.imageHeight;
    // Until a picture has been painted its size is unknown, so the size it would get is computed.
    // If one side is missing, both are replaced to keep the pair consistent.
    if (shownW <= 0 || shownH <= 0) {
      const inlineGeometry g =
          terminalInlineGeometryMode(v.frameWidth, v.frameHeight, v.width, v.height, v.cellWidth,
                                     v.cellHeight, c.mediaImmersive);
      shownW = g.width;
      shownH = g.height;
    }
    const std::string source(kSharedScreen);
    w.set(1,
          format("  %s · 收到 %lld×%lld（%s） · 显示 %lld×%lld · 请求上限 %dp · %s%s",
                 source.c_str(), static_cast<long long>(v.frameWidth),
                 static_cast<long long>(v.frameHeight), v.frameCodec == 4 ? "JPEG 有损" : "无损",
                 static_cast<long long>(shownW), static_cast<long long>(shownH), quality,
                 c.mediaMono ? "灰阶" : "彩色", zoomNote(c).c_str()),
          true);
  } else {
    w.set(1, format("  终端画面 · 请求上限 %dp · 正在等待画面", quality), true);
  }
  w.set(-4,
        format("  C %s  F 沉浸  P 原像素  S 设置  A %s%dp/%d FPS  1-4 画质  Z 放大",
               c.mediaMono ? "切彩色" : "切灰阶", c.automatic.mediaAuto ? "自动" : "手动", quality,
               c.mediaRate),
        true);
  w.set(-3, mediaReadout(v), false);
}

}  // namespace

bool mediaImmersivePicture(const mediaPageView& v) {
  const mediaControls* c = v.controls;
  // A frame is required, so the ordinary rows stay visible while the first picture is awaited
  // instead of leaving an empty screen.
  return c != nullptr && c->mediaImmersive && c->mediaInline && !c->mediaSettings &&
         v.phase == "active" && v.hasFrame;
}

bool mediaStatusOnReadout(const mediaPageView& v) {
  const mediaControls* c = v.controls;
  return c != nullptr && c->mediaInline && !c->mediaSettings && v.phase == "active";
}

// Reads v.controls without a null check; frameMediaPage puts in defaults before it gets here.
std::string mediaReadout(const mediaPageView& v) {
  const mediaControls& c = *v.controls;
  std::string paint;
  // A default time point means nothing was drawn yet. The rate is shown only within a second of
  // the last drawing, because an older one would look current.
  if (v.imageDrawnAt != mediaClockPoint{} && v.now - v.imageDrawnAt <= 1s) {
    paint = format("终端写入约 %.1f FPS", v.imageFPS);
  } else if (v.hasFrame && v.now - v.frameAt > 3s && !v.idle) {
    paint = "终端画面停滞，正在尝试恢复";
  } else {
    paint = "终端画面暂无像素变化";
  }
  // Without provider statistics the scale is 0, which also suppresses the note below. A scale of
  // 0.5 is shown as 50%, while 0.97 is near enough to full size to be left out.
  const double scale = v.screenKnown ? v.scale : 0;
  const std::string scaleNote =
      scale > 0 && scale < 0.95 ? format(" · 共享端缩放 %.0f%%", scale * 100) : std::string();
  const double fps = v.screenKnown ? v.actualFPS : 0;
  // A screen session sends no input, so it ends here without frame, pointer and queue details.
  if (!v.remote) {
    return format("  %s · 共享端约 %.1f FPS%s", paint.c_str(), fps, scaleNote.c_str());
  }
  std::string frameNote;
  // A terminal write pending for over a second is named first, since it can explain why frames
  // seem late.
  if (v.renderPending && v.now - v.renderStartedAt > 1s) {
    frameNote = format("终端写入 %.0f 秒", seconds(v.now - v.renderStartedAt));
  } else if (!v.hasFrame) {
    frameNote = "未收帧";
  } else if (v.now - v.frameAt > 3s) {
    frameNote = format("收帧停 %.0f 秒", seconds(v.now - v.frameAt));
  } else {
    frameNote = format("帧#%u", v.frameSequence);
  }
  // The pointer is shown in whole percent, rounded down: 32767 * 100 / 65535 gives 49 for the
  // centre.
  return format("  %s · 共享端 %.1f FPS%s · %s · 指针 %d%%,%d%% · 输入待发%zu", paint.c_str(), fps,
                scaleNote.c_str(), frameNote.c_str(), c.mediaX * 100 / 65535,
                c.mediaY * 100 / 65535, v.inputWaiting);
}

mediaFrameEnd frameMediaPage(std::vector<frameLine>& rows, const mediaPageView& v) {
  // Stands in for null controls, so the code below can dereference the pointer. Being static, it
  // outlives the view that points to it.
  static const mediaControls kNone;
  // A copy, so that filling in the controls does not touch the caller's view.
  mediaPageView view = v;
  if (view.controls == nullptr) view.controls = &kNone;
  rowWriter w{rows, view};
  if (mediaImmersivePicture(view)) {
    // Empties the common rows too, since the picture takes the whole screen.
    std::fill(rows.begin(), rows.end(), frameLine{});
    return mediaFrameEnd::kStop;
  }
  const mediaControls& c = *view.controls;
  // The order decides: a finished session hides whatever phase it was in, and settings come before
  // the inline picture they cover.
  if (!view.session) {
    w.set(6, "  连接已结束。请查看下方结果。", true);
  } else if (view.phase == "approval") {
    w.set(6, "  配对成功，正在进入画面；请等待共享方在自己的设备授权。", true);
  } else if (view.pairingPhase == "words-verification") {
    w.set(6, "  请从对方设备核对验证码，输入后按 Enter：", true);
    std::string typed = "  ";
    // One dot per typed byte shows the length of the code without revealing it.
    for (size_t i = 0; i < view.codeBytes; ++i) typed += "•";
    w.set(8, typed + "_", false);
  } else if (view.phase == "active" && c.mediaSettings) {
    settingsOverlay(w, view);
    // Returns before the key row, because the panel has already written its own footer on row -2.
    return mediaFrameEnd::kStop;
  } else if (view.phase == "active" && c.mediaInline) {
    inlineRows(w, view);
  } else if (view.phase == "active") {
    w.set(6, "  当前终端图像未就绪；不会降级显示字符缩略图。", true);
    w.set(-4, "  请检查终端 Sixel 能力和共享端版本，或按 Esc 结束连接。", false);
  } else {
    w.set(6, "  正在等待配对和对方授权。无需反复按键。", false);
    // Both phases come from the peer and are cleaned before they reach the terminal.
    w.set(8, "  状态：" + peerText(view.phase) + " / " + peerText(view.pairingPhase), false);
  }
  w.set(-2, keyRow(view), false);
  return mediaFrameEnd::kContinue;
}

}  // namespace kestry::terminalui
