/*
 * Turns key bytes, cursor keys and mouse reports on the media page into changes of mediaControls,
 * calls on mediaPageHost and remote-input events. A key is judged first by session state (no
 * transport, pairing, active) and then by page state: settings panel, keyboard mode or pointer
 * mode. Pointer position is kept as 0 to 65535 across the source frame, so it does not depend on
 * the terminal's size or the zoom. Keys and mouse reports both move that point, events carry it to
 * the other side, and one shared placement step converts between it and terminal cells. State that
 * mirrors the session, such as the quality or a held button, is stored after the request for it
 * succeeded.
 */
#include "internal/terminalui/media/mediainput.h"

#include <algorithm>
#include <cstdio>

#include "internal/base/bytes.h"
#include "internal/base/json.h"
#include "internal/terminalui/common/frame.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/sixel/sixel.h"

namespace kestry::terminalui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKeyboardOff = "键盘模式已关闭。";
constexpr std::string_view kCodeSubmitted = "核对码已提交，等待对方授权。";
constexpr std::string_view kSettingsOpened = "画面设置已打开；按 S 或 Esc 返回。";
constexpr std::string_view kSettingsClosed = "已返回画面。";
constexpr std::string_view kSettingsHint = "设置里可用 A、1–4、Z、P、C；按 S 或 Esc 返回画面。";
constexpr std::string_view kAlwaysInline = "画面始终在当前终端显示；按 1–4 调整画质。";
constexpr std::string_view kKeyboardOn = "键盘模式：输入发给对方；Ctrl+G 返回指针模式。";
constexpr std::string_view kNoImageQuality = "当前终端未报告图像支持；画质档位仅在图像模式可用。";
constexpr std::string_view kNoImageImmersive = "当前终端未报告图像支持，无法进入沉浸画面。";
constexpr std::string_view kNoImagePixel = "当前终端未报告图像支持，无法使用原像素查看。";
// The limit counts bytes, not characters; verificationKey ignores further input once it is
// reached.
constexpr size_t kMaxCodeBytes = 64;
// Hover without a button sends at most one move in this time.
constexpr mediaNanos kHoverInterval = 29'999'999ns;

// Rounds up, so a partly covered cell counts as used: 805 pixels in cells of 10 take 81 columns.
// `b` must be positive, which placePicture ensures by rejecting cell sizes below 1.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// `fmt` must hold exactly one int conversion. Text beyond 255 bytes is cut, and a Chinese
// character takes three of them in UTF-8.
std::string format(const char* fmt, int value) {
  char buf[256];
  std::snprintf(buf, sizeof(buf), fmt, value);
  return buf;
}

// Where the picture lies on the screen and which part of it is shown.
struct placedPicture {
  // Mixed units: left and top are 0-based terminal cells, width and height are pixels on the
  // terminal, and the view is in pixels of the source frame.
  int64_t left = 0, top = 0, width = 0, height = 0;
  sixel::sixelView view;
};

// The one source of placement for both mapping directions, mediaPointerAt and remotePointerCell,
// so that a click and the cursor shown for it agree. There is no placement without a frame, with
// the picture off or with the settings panel open.
std::optional<placedPicture> placePicture(const mediaControls& c, const mediaPicture& p) {
  if (p.frameWidth <= 0 || p.frameHeight <= 0 || !c.mediaInline || c.mediaSettings ||
      p.cellWidth < 1 || p.cellHeight < 1) {
    return std::nullopt;
  }
  placedPicture out;
  // A painted picture's real size wins over the computed geometry, because pointer mapping must
  // match what is on screen. With 34 rows and a picture 30 rows high, the top is row 1 in
  // immersive mode; otherwise the centring term clamps to 0 and the two rows above the picture
  // make it row 2.
  if (p.imageWidth > 0 && p.imageHeight > 0) {
    out.width = p.imageWidth;
    out.height = p.imageHeight;
    out.left = std::max<int64_t>((p.columns - ceilDiv(out.width, p.cellWidth)) / 2, 0);
    const int64_t rowsUsed = ceilDiv(out.height, p.cellHeight);
    out.top = c.mediaImmersive ? std::max<int64_t>((p.rows - rowsUsed - 1) / 2, 0)
                               : std::max<int64_t>((p.rows - rowsUsed - 6) / 2, 0) + 2;
  } else {
    const inlineGeometry g =
        terminalInlineGeometryMode(p.frameWidth, p.frameHeight, p.columns, p.rows, p.cellWidth,
                                   p.cellHeight, c.mediaImmersive);
    out.left = g.left;
    out.top = g.top;
    out.width = g.width;
    out.height = g.height;
  }
  if (out.width < 1 || out.height < 1) return std::nullopt;
  sixel::mediaFrame shape;
  shape.width = static_cast<int>(p.frameWidth);
  shape.height = static_cast<int>(p.frameHeight);
  out.view =
      sixel::sixelViewRect(shape, out.width, out.height, c.paintZoom(), c.mediaViewX, c.mediaViewY);
  // The mappings divide by the box and view sizes, so an empty one must end here.
  if (out.view.width < 1 || out.view.height < 1) return std::nullopt;
  return out;
}

// Clamps before the narrowing cast; a step left from 0 would otherwise wrap around to the far
// edge.
uint16_t clampUnit(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }

// A small decimal number of a mouse report; none for anything else.
std::optional<int64_t> reportNumber(std::string_view s) {
  // Nine digits at most keep the value far from overflow. An empty field, a sign or a space makes
  // the whole number invalid.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

void stopHome(mediaPageHost& host) { host.stopMediaAndReturnHome(); }

// Makes the pointer's position the point that placePicture hands to sixelViewRect, so a zoomed or
// pixel view follows the pointer.
void pointToView(mediaControls& c) {
  c.mediaViewX = c.mediaX;
  c.mediaViewY = c.mediaY;
}

// The values are positional and must stay in the order of mediaQualityWindow's fields.
mediaQualityWindow qualityWindow(const mediaControls& c, const mediaPageHost& host) {
  const mediaPicture p = host.picture();
  return {p.columns,        p.rows,           p.cellWidth,  p.cellHeight, host.processorCount(),
          c.mediaImmersive, c.mediaPixelView, p.frameWidth, p.frameHeight};
}

void verificationKey(mediaPageHost& host, uint8_t key) {
  std::string& code = host.verificationInput();
  if (key == 8 || key == 127) {
    // Takes off a whole rune, not a byte, since typed UTF-8 arrives here byte by byte. The shorter
    // text is built separately so that the old buffer can be wiped before it is replaced.
    std::string shorter = removeLastRune(code);
    base::Wipe(code);
    code = std::move(shorter);
    return;
  }
  if (key == 10 || key == 13) {
    const base::Error err = host.confirmWords(code);
    host.setStatus(err ? err.text() : std::string(kCodeSubmitted));
    // Wiped whether or not confirmWords accepted it, so a rejected code has to be typed again.
    base::Wipe(code);
    return;
  }
  if (key < 32) return;
  if (code.size() < kMaxCodeBytes) code.push_back(static_cast<char>(key));
}

// The picture keys; false when `key` is not one of them.
bool pictureKey(mediaControls& c, mediaPageHost& host, uint8_t key) {
  const bool images = host.sixelSupported();
  switch (key) {
    case '1':
    case '2':
    case '3':
    case '4': {
      if (!images) {
        host.setStatus(std::string(kNoImageQuality));
        return true;
      }
      const int height = mediaHeightSteps[static_cast<size_t>(key - '1')];
      const int fps = defaultInlineFPS(height);
      // The session is asked first. If it refuses, the stored quality, rate and automatic mode
      // stay as they were and still describe the running profile.
      if (base::Error err = host.configureInlineProfile(height, fps)) {
        host.setStatus("终端图像切换失败：" + err.text());
        return true;
      }
      c.mediaQuality = height;
      c.mediaRate = fps;
      // Choosing a step by hand ends automatic quality and clears its measurements, so that it
      // does not override the choice.
      c.automatic.mediaAuto = false;
      c.automatic.mediaAutoFrames = 0;
      c.automatic.mediaAutoSpan = mediaNanos(0);
      c.mediaInline = true;
      // Passing false also drops the newest picture, so the next paint waits for a new frame.
      host.resetInlineImage(false);
      host.setStatus(format(
          "已进入终端图像，正在请求等效 %dp；原画面比例保持不变，实际显示尺寸取决于终端窗口。",
          height));
      return true;
    }
    case 'A':
    case 'a':
      c.automatic.mediaAuto = !c.automatic.mediaAuto;
      c.automatic.restart(host.now());
      host.setStatus(c.automatic.mediaAuto ? "已开启自动画质；会按终端空间和实际写入速度调整。"
                                           : "已固定画质；按 1–4 选择分辨率，A 可恢复自动。");
      return true;
    case 'C':
    case 'c':
      c.mediaMono = !c.mediaMono;
      host.repaintPicture();
      host.setStatus(c.mediaMono ? "终端预览已切换为灰阶。" : "终端预览已切换为彩色。");
      return true;
    case 'F':
    case 'f': {
      if (!images || !c.mediaInline) {
        host.setStatus(std::string(kNoImageImmersive));
        return true;
      }
      c.mediaImmersive = !c.mediaImmersive;
      // Only the box changes here, so the newest picture is kept and can be painted again at once.
      host.resetInlineImage(true);
      // Entering immersive mode may raise the quality but never lowers it, and leaving it requests
      // nothing. A 1440 ceiling, or fewer than 4 processors, asks for 20 frames per second; a 1080
      // ceiling with 8 processors asks for 30.
      if (c.mediaImmersive && c.automatic.mediaAuto && host.mediaTransport() != nullptr) {
        const int ceiling = automaticMediaQuality(qualityWindow(c, host));
        if (selectedHDQuality(c.mediaQuality) < ceiling) {
          const int fps = ceiling == 1440 || host.processorCount() < 4 ? 20 : 30;
          if (base::Error err = host.configureInlineProfile(ceiling, fps)) {
            // The mode was switched before the request because qualityWindow reads it, so a
            // refusal has to switch it back.
            c.mediaImmersive = false;
            host.clearScreen();
            host.setStatus("沉浸画面请求高清失败：" + err.text());
            return true;
          }
          c.mediaQuality = ceiling;
          c.mediaRate = fps;
          c.automatic.mediaAutoAt = host.now();
        }
      }
      host.setStatus(c.mediaImmersive ? "沉浸画面已开启；按 F 返回操作栏。" : "已返回操作栏。");
      return true;
    }
    case 'P':
    case 'p': {
      if (!images || !c.mediaInline) {
        host.setStatus(std::string(kNoImagePixel));
        return true;
      }
      c.mediaPixelView = !c.mediaPixelView;
      // Raises an automatic quality below 1080, as the pixel view shows source pixels. A refusal
      // undoes the toggle and returns before the repaint, leaving the view as it was.
      if (c.mediaPixelView && c.automatic.mediaAuto && host.mediaTransport() != nullptr &&
          selectedHDQuality(c.mediaQuality) < 1080) {
        const int fps = host.processorCount() < 4 ? 20 : 30;
        if (base::Error err = host.configureInlineProfile(1080, fps)) {
          c.mediaPixelView = false;
          host.setStatus("原像素高清请求失败：" + err.text());
          return true;
        }
        c.mediaQuality = 1080;
        c.mediaRate = fps;
        c.automatic.mediaAutoAt = host.now();
      }
      pointToView(c);
      host.repaintPicture();
      host.setStatus(c.mediaPixelView
                         ? "原像素局部查看：画面太大时移动鼠标或方向键查看其他区域；按 P "
                           "返回适应窗口。"
                         : "已返回适应窗口。");
      return true;
    }
    case 'Z':
    case 'z':
      c.mediaPixelView = false;
      // Cycles 1, 2, 3, 4 and back to 1: a zoom of 3 gives 3 % 4 + 1 = 4, and 4 gives 1.
      c.mediaZoom = c.previewZoom() % 4 + 1;
      pointToView(c);
      host.repaintPicture();
      host.setStatus(format("终端局部放大 %d 倍；按 Z 可继续切换。", c.mediaZoom));
      return true;
    default:
      return false;
  }
}

// The order of the tests decides who owns a key. The settings panel filters first, picture keys
// come next and also work when only viewing, and what is left goes to the remote side. In keyboard
// mode the page's own letters are skipped so that they can be typed remotely.
void activeKey(mediaControls& c, mediaPageHost& host, uint8_t key) {
  if (!c.mediaMode && (key == 's' || key == 'S')) {
    c.mediaSettings = !c.mediaSettings;
    host.clearScreen();
    host.setStatus(std::string(c.mediaSettings ? kSettingsOpened : kSettingsClosed));
    return;
  }
  if (c.mediaSettings) {
    // Each of these is a key pictureKey handles, so with the panel open nothing reaches the remote
    // computer from here.
    static constexpr std::string_view kAllowed = "1234AaCcPpZz";
    if (key == 'q') {
      stopHome(host);
      return;
    }
    if (kAllowed.find(static_cast<char>(key)) == std::string_view::npos) {
      host.setStatus(std::string(kSettingsHint));
      return;
    }
  }
  if (!c.mediaMode && (key == 'g' || key == 'G')) {
    host.setStatus(std::string(kAlwaysInline));
    return;
  }
  if (!c.mediaMode && pictureKey(c, host, key)) return;
  if (!host.mediaRemote()) {
    if (key == 'q') stopHome(host);
    return;
  }
  if (c.mediaMode) {
    // Control bytes 1 to 26 stand for Ctrl+A to Ctrl+Z, so byte 24 becomes KeyX with modifier 5.
    // Bytes 8, 9, 10 and 13 are left out because they are also Backspace, Tab and Enter, which
    // terminalKeyCode maps. Ctrl+C and Ctrl+G were already taken by handleMediaKey.
    if (key >= 1 && key <= 26 && key != 8 && key != 9 && key != 10 && key != 13) {
      const std::string code = std::string("Key") + static_cast<char>('A' + key - 1);
      mediaKeyPressModifiers(c, host, code, 5);
      return;
    }
    const auto name = terminalKeyCode(key);
    if (!name) {
      host.setStatus(std::string(kMediaKeyUnmapped));
      return;
    }
    mediaKeyPressModifiers(c, host, name->code, name->shift ? 2 : 1);
    return;
  }
  switch (key) {
    case 10:
    case 13:
    case ' ':
      mediaClick(c, host, 0);
      return;
    case 'R':
    case 'r':
      mediaClick(c, host, 1);
      return;
    case '+':
    case '-': {
      mediaEvent wheel;
      wheel.type = "wheel";
      wheel.delta = key == '+' ? 120 : -120;
      mediaSend(c, host, wheel);
      return;
    }
    case 'h':
      mediaMove(c, host, -1, 0);
      return;
    case 'j':
      mediaMove(c, host, 0, +1);
      return;
    case 'k':
      mediaMove(c, host, 0, -1);
      return;
    case 'l':
      mediaMove(c, host, +1, 0);
      return;
    case 'I':
    case 'i':
      c.mediaMode = true;
      host.setStatus(std::string(kKeyboardOn));
      return;
    case 'q':
      stopHome(host);
      return;
    default:
      return;
  }
}

// Press and release both carry the pointer's current position, so a release after a drag lands at
// the last point on the picture.
mediaEvent buttonEvent(const mediaControls& c, uint8_t button, bool down) {
  mediaEvent e;
  e.type = "button";
  e.button = button;
  e.x = c.mediaX;
  e.y = c.mediaY;
  e.down = down;
  return e;
}

}  // namespace

std::string encodeMediaEvent(const mediaEvent& e) {
  namespace json = base::json;
  // Members must be added in alphabetical order, so a new field belongs at its sorted place. A
  // missing member means zero or false: button 0 pressed at the origin is just "down" and "type",
  // and a release has no "down" at all.
  json::Value v = json::Value::Object();
  if (e.button != 0) v.Add("button", static_cast<unsigned>(e.button));
  if (!e.code.empty()) v.Add("code", e.code);
  if (e.delta != 0) v.Add("delta", static_cast<int>(e.delta));
  if (e.down) v.Add("down", true);
  v.Add("type", e.type);
  if (e.x != 0) v.Add("x", static_cast<unsigned>(e.x));
  if (e.y != 0) v.Add("y", static_cast<unsigned>(e.y));
  return json::Write(v);
}

// The returned code views static text and stays valid. Bytes of non-ASCII text match nothing here,
// and activeKey then shows the unmapped-key status.
std::optional<mediaKeyName> terminalKeyCode(uint8_t key) {
  static constexpr std::string_view kDigits[] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                                 "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
  static constexpr std::string_view kLetters[] = {
      "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
      "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
      "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
  switch (key) {
    case 8:
    case 127:
      return mediaKeyName{"Backspace", false};
    case 9:
      return mediaKeyName{"Tab", false};
    case 10:
    case 13:
      return mediaKeyName{"Enter", false};
    case ' ':
      return mediaKeyName{"Space", false};
    default:
      break;
  }
  if (key >= '0' && key <= '9') return mediaKeyName{kDigits[key - '0'], false};
  if (key >= 'a' && key <= 'z') return mediaKeyName{kLetters[key - 'a'], false};
  if (key >= 'A' && key <= 'Z') return mediaKeyName{kLetters[key - 'A'], true};
  struct punct {
    char ch;
    std::string_view code;
    bool shift;
  };
  static constexpr punct kPunct[] = {
      {'\'', "Quote", false},       {',', "Comma", false},       {'-', "Minus", false},
      {'.', "Period", false},       {'/', "Slash", false},       {';', "Semicolon", false},
      {'=', "Equal", false},        {'[', "BracketLeft", false}, {'\\', "Backslash", false},
      {']', "BracketRight", false}, {'`', "Backquote", false},   {'!', "Digit1", true},
      {'@', "Digit2", true},        {'#', "Digit3", true},       {'$', "Digit4", true},
      {'%', "Digit5", true},        {'^', "Digit6", true},       {'&', "Digit7", true},
      {'*', "Digit8", true},        {'(', "Digit9", true},       {')', "Digit0", true},
      {'"', "Quote", true},         {'<', "Comma", true},        {'>', "Period", true},
      {'?', "Slash", true},         {':', "Semicolon", true},    {'+', "Equal", true},
      {'_', "Minus", true},         {'{', "BracketLeft", true},  {'|', "Backslash", true},
      {'}', "BracketRight", true},  {'~', "Backquote", true},
  };
  for (const punct& p : kPunct) {
    if (static_cast<uint8_t>(p.ch) == key) return mediaKeyName{p.code, p.shift};
  }
  return std::nullopt;
}

mediaBatch mediaKeyBatch(std::string_view code, int modifier) {
  // The terminal's parameter is 1 plus a bit set: 1 Shift, 2 Alt, 4 Control. So 6 gives flags 5,
  // Shift and Control. A parameter of 0 counts as no modifier, and higher bits are ignored.
  const int flags = std::max(modifier - 1, 0);
  const bool shift = (flags & 1) != 0;
  const bool alt = (flags & 2) != 0;
  const bool control = (flags & 4) != 0;
  mediaBatch out;
  auto key = [&](std::string_view name, bool down) {
    mediaEvent e;
    e.type = "key";
    e.code = std::string(name);
    e.down = down;
    out.push_back(std::move(e));
  };
  if (shift) key("ShiftLeft", true);
  if (alt) key("AltLeft", true);
  if (control) key("ControlLeft", true);
  key(code, true);
  key(code, false);
  // Modifiers go up in the reverse order of going down, and each one pressed is released in the
  // same batch, so none stays held afterwards.
  if (control) key("ControlLeft", false);
  if (alt) key("AltLeft", false);
  if (shift) key("ShiftLeft", false);
  return out;
}

void handleMediaKey(mediaControls& c, mediaPageHost& host, uint8_t key) {
  const std::string_view phase = host.mediaPhase();
  // Must come before the general Ctrl+C test below, which ends the session. In keyboard mode of an
  // active remote control the key belongs to the remote computer.
  if (key == 3 && c.mediaMode && host.mediaRemote() && phase == "active") {
    mediaKeyPressModifiers(c, host, "KeyC", 5);
    return;
  }
  // The way out of keyboard mode, where the other page keys are sent on; a second Ctrl+G then ends
  // the session.
  if (key == 7 && c.mediaMode) {
    c.mediaMode = false;
    host.setStatus(std::string(kKeyboardOff));
    return;
  }
  if (key == 3 || key == 7) {
    stopHome(host);
    return;
  }
  if (host.mediaTransport() == nullptr) {
    if (key == 13 || key == 'q') stopHome(host);
    return;
  }
  // Tested before the phase and before the final 'q' test, so that a 'q' in the code is typed
  // rather than taken as quit.
  if (host.mediaPairingPhase() == "words-verification") {
    verificationKey(host, key);
    return;
  }
  if (phase == "active") {
    activeKey(c, host, key);
    return;
  }
  if (key == 'q') stopHome(host);
}

// Closes one layer per press, so leaving the panel or keyboard mode never ends the session as
// well.
void mediaEscape(mediaControls& c, mediaPageHost& host) {
  if (c.mediaSettings) {
    c.mediaSettings = false;
    host.clearScreen();
    return;
  }
  if (c.mediaMode) {
    c.mediaMode = false;
    host.setStatus(std::string(kMediaPointerMode));
    return;
  }
  stopHome(host);
}

void handleMediaCursorKey(mediaControls& c, mediaPageHost& host, std::string_view name,
                          int modifier) {
  if (host.mediaPhase() != "active" || c.mediaSettings) return;
  if (c.mediaMode) {
    mediaKeyPressModifiers(c, host, name, modifier);
    return;
  }
  // Pointer mode uses plain arrows only; a modified arrow, Home or the like has no meaning there
  // and is dropped.
  if (modifier != 1) return;
  if (name == "ArrowUp") {
    mediaMove(c, host, 0, -1);
  } else if (name == "ArrowDown") {
    mediaMove(c, host, 0, +1);
  } else if (name == "ArrowLeft") {
    mediaMove(c, host, -1, 0);
  } else if (name == "ArrowRight") {
    mediaMove(c, host, +1, 0);
  }
}

void mediaKeyPressModifiers(mediaControls&, mediaPageHost& host, std::string_view code,
                            int modifier) {
  mediaInputTransport* s = host.mediaTransport();
  if (s == nullptr) return;
  if (base::Error err = s->sendBatch(mediaKeyBatch(code, modifier))) host.setStatus(err.text());
}

void mediaSend(mediaControls& c, mediaPageHost& host, const mediaEvent& e) {
  mediaInputTransport* s = host.mediaTransport();
  if (s == nullptr) return;
  if (base::Error err = s->send(e)) {
    host.setStatus(err.text());
    return;
  }
  // Counts events the transport accepted; a failed send shows its error instead.
  ++c.mediaInputQueued;
}

// One step is about half a terminal cell as seen on screen, converted to pointer units, so steps
// get finer with zoom. With a 1920-wide frame fully shown in 960 pixels and 10-pixel cells, stepX
// is 1920 * 5 * 65535 / (960 * 1920) = 341; a view 960 wide gives 170. Without a known size the
// step is 1024, and a computed step is at least 1 so that a key cannot stall.
void mediaMove(mediaControls& c, mediaPageHost& host, int dx, int dy) {
  const mediaPicture p = host.picture();
  int64_t stepX = 1024, stepY = 1024;
  if (p.frameWidth > 0 && p.frameHeight > 0) {
    int64_t boxW = p.imageWidth, boxH = p.imageHeight;
    if (boxW <= 0 || boxH <= 0) {
      const inlineGeometry g =
          terminalInlineGeometryMode(p.frameWidth, p.frameHeight, p.columns, p.rows, p.cellWidth,
                                     p.cellHeight, c.mediaImmersive);
      boxW = g.width;
      boxH = g.height;
    }
    if (boxW > 0 && boxH > 0) {
      sixel::mediaFrame shape;
      shape.width = static_cast<int>(p.frameWidth);
      shape.height = static_cast<int>(p.frameHeight);
      const sixel::sixelView v = sixel::sixelViewDimensions(shape, boxW, boxH, c.paintZoom());
      stepX = std::max<int64_t>(
          1, v.width * std::max<int64_t>(1, p.cellWidth / 2) * 65535 / (boxW * p.frameWidth));
      stepY = std::max<int64_t>(
          1, v.height * std::max<int64_t>(1, p.cellHeight / 2) * 65535 / (boxH * p.frameHeight));
    }
  }
  c.mediaX = clampUnit(int64_t{c.mediaX} + dx * stepX);
  c.mediaY = clampUnit(int64_t{c.mediaY} + dy * stepY);
  // Only a partial view has to follow the pointer; at zoom 1 the same picture would be repainted
  // for nothing.
  if (c.mediaInline && (c.mediaPixelView || (c.mediaZoom >= 2 && c.mediaZoom <= 4))) {
    pointToView(c);
    host.repaintPicture();
  }
  mediaEvent e;
  e.type = "move";
  e.x = c.mediaX;
  e.y = c.mediaY;
  mediaSend(c, host, e);
}

void mediaClick(mediaControls& c, mediaPageHost& host, uint8_t button) {
  mediaInputTransport* s = host.mediaTransport();
  if (s == nullptr) return;
  if (base::Error err =
          s->sendBatch({buttonEvent(c, button, true), buttonEvent(c, button, false)})) {
    host.setStatus(err.text());
    return;
  }
  c.mediaInputQueued += 2;
}

void handleTerminalMouse(mediaControls& c, mediaPageHost& host, std::string_view report,
                         bool pressed) {
  std::optional<int64_t> fields[3];
  size_t n = 0;
  for (size_t start = 0;;) {
    const size_t semi = report.find(';', start);
    const std::string_view part = report.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    // A fourth field ends the parse before it could be written past the array.
    if (n == 3) return;
    fields[n++] = reportNumber(part);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (n != 3 || !fields[0] || !fields[1] || !fields[2]) return;
  const int64_t b = *fields[0], column = *fields[1], row = *fields[2];
  if (b >= 128 || column < 1 || row < 1) return;
  if (host.mediaTransport() == nullptr || !host.mediaRemote() || host.mediaPhase() != "active" ||
      c.mediaMode) {
    return;
  }
  ++c.mediaMouseReports;
  // This call also moves the pointer when the cell is on the picture. Off the picture, a release
  // must still be handled, or a drag that ends outside would leave the button pressed remotely.
  if (!mediaPointerAt(c, host.picture(), column - 1, row - 1)) {
    if (!pressed) releaseTerminalMouseButton(c, host);
    return;
  }
  ++c.mediaMouseInside;
  // Bit 64 marks the wheel: 64 (up) sends 120 and 65 (down) sends -120. A turn has no release, so
  // only the press form counts.
  if ((b & 64) != 0) {
    if (!pressed) return;
    mediaEvent wheel;
    wheel.type = "wheel";
    wheel.delta = b % 2 == 0 ? 120 : -120;
    mediaSend(c, host, wheel);
    return;
  }
  // Terminals number the buttons left, middle, right, none; the remote side has right as 1 and
  // middle as 2. The low two bits pick the entry, so held modifiers do not matter: 18 (right with
  // Ctrl) gives 2, hence button 1.
  static constexpr uint8_t kButtons[] = {0, 2, 1, 3};
  const uint8_t button = kButtons[b % 4];
  if ((b & 32) != 0) {
    const mediaClockPoint now = host.now();
    // Moves during a drag are all sent, to keep its path, while hover is thinned out. A skipped
    // hover has still updated mediaX and mediaY, so the next click uses the right place.
    if (c.mediaButtonHeld || now - c.lastMediaHoverAt > kHoverInterval) {
      c.lastMediaHoverAt = now;
      mediaEvent move;
      move.type = "move";
      move.x = c.mediaX;
      move.y = c.mediaY;
      mediaSend(c, host, move);
    }
    return;
  }
  if (pressed) {
    // One button is tracked at a time, so a second press during a drag is ignored.
    if (button == 3 || c.mediaButtonHeld) return;
    if (base::Error err = host.mediaTransport()->send(buttonEvent(c, button, true))) {
      host.setStatus(err.text());
      return;
    }
    ++c.mediaInputQueued;
    // Marked as held only after the press was accepted, so a failed press is never followed by a
    // release.
    c.mediaButtonHeld = true;
    c.mediaButton = button;
    return;
  }
  releaseTerminalMouseButton(c, host);
}

void releaseTerminalMouseButton(mediaControls& c, mediaPageHost& host) {
  mediaInputTransport* s = host.mediaTransport();
  if (!c.mediaButtonHeld || s == nullptr) return;
  // Releases the button remembered from the press, not one named by the report. The held flag is
  // cleared only once the release was accepted.
  if (base::Error err = s->send(buttonEvent(c, c.mediaButton, false))) {
    host.stopMediaAfterFailedRelease(std::string(kMediaReleaseFailed));
    return;
  }
  ++c.mediaInputQueued;
  c.mediaButtonHeld = false;
}

std::optional<mediaEvent> heldButtonRelease(const mediaControls& c) {
  if (!c.mediaButtonHeld) return std::nullopt;
  return buttonEvent(c, c.mediaButton, false);
}

bool mediaPointerAt(mediaControls& c, const mediaPicture& p, int64_t column, int64_t row) {
  const auto placed = placePicture(c, p);
  if (!placed) return false;
  const placedPicture& b = *placed;
  if (column < b.left || column >= b.left + ceilDiv(b.width, p.cellWidth) || row < b.top ||
      row >= b.top + ceilDiv(b.height, p.cellHeight)) {
    return false;
  }
  // Takes the centre of the cell, limited to the picture because the last cell may be partly
  // covered. In a box 805 pixels wide with 10-pixel cells, the 81st column's centre is 805 and
  // becomes 804. If the view is a whole 1920-wide frame, that is source pixel 1917 and pointer
  // value 65432.
  const int64_t px = std::min((column - b.left) * p.cellWidth + p.cellWidth / 2, b.width - 1);
  const int64_t py = std::min((row - b.top) * p.cellHeight + p.cellHeight / 2, b.height - 1);
  const int64_t sourceX = b.view.left + b.view.width * px / b.width;
  const int64_t sourceY = b.view.top + b.view.height * py / b.height;
  c.mediaX = clampUnit(std::min<int64_t>(sourceX * 65535 / p.frameWidth, 65535));
  c.mediaY = clampUnit(std::min<int64_t>(sourceY * 65535 / p.frameHeight, 65535));
  return true;
}

std::optional<mediaCell> remotePointerCell(const mediaControls& c, const mediaPicture& p,
                                           bool shown) {
  if (!shown) return std::nullopt;
  const auto placed = placePicture(c, p);
  if (!placed) return std::nullopt;
  const placedPicture& b = *placed;
  // The value 65535 would give the pixel just past the edge (1920 in a 1920-wide frame), so it is
  // held at 1919.
  const int64_t sourceX = std::min(p.frameWidth * c.mediaX / 65535, p.frameWidth - 1);
  const int64_t sourceY = std::min(p.frameHeight * c.mediaY / 65535, p.frameHeight - 1);
  // With zoom or pixel view the pointer may lie outside the part shown; no cell then makes
  // writeMediaPointer hide the cursor.
  if (sourceX < b.view.left || sourceX > b.view.left + b.view.width - 1 || sourceY < b.view.top ||
      sourceY > b.view.top + b.view.height - 1) {
    return std::nullopt;
  }
  mediaCell cell;
  // The reverse of mediaPointerAt, plus 1 for the terminal's 1-based columns. Value 32768 in a
  // fully shown 1920-wide frame is pixel 960, so in a 960-pixel box at column 10 with 10-pixel
  // cells it gives 10 + 480 / 10 + 1 = 59.
  cell.column =
      b.left +
      std::min((sourceX - b.view.left) * b.width / b.view.width, b.width - 1) / p.cellWidth + 1;
  cell.row =
      b.top +
      std::min((sourceY - b.view.top) * b.height / b.view.height, b.height - 1) / p.cellHeight + 1;
  return cell;
}

void writeMediaPointer(mediaControls& c, const std::optional<mediaCell>& cell, std::string& out) {
  if (cell) {
    // The bar shape is sent once, when the cursor first appears. Position and visibility are sent
    // each time, as drawing the page moves the cursor.
    if (!c.mediaCursorShown) {
      out += "\x1b[6 q";
      c.mediaCursorShown = true;
    }
    out += "\x1b[" + std::to_string(cell->row) + ";" + std::to_string(cell->column) + "H\x1b[?25h";
    return;
  }
  if (c.mediaCursorShown) {
    out += "\x1b[?25l";
    c.mediaCursorShown = false;
  }
}

bool mediaWantsMotionReports(bool mediaPage, bool session, bool remote, std::string_view phase,
                             bool keyboardMode, bool settingsOpen) {
  // In keyboard mode or with the settings open, handleTerminalMouse would not use a motion, so
  // asking for every one would only add input.
  return mediaPage && session && remote && phase == "active" && !keyboardMode && !settingsOpen;
}

}  // namespace kestry::terminalui
