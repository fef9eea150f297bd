// The media page's side of the workspace: opening and closing a screen or
// remote-control session, taking its updates, the stall watch, and painting
// the newest picture as Sixel into the box between the page's rows.
#include <openssl/crypto.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/terminalui/forms.h"
#include "internal/terminalui/sixel/sixel.h"
#include "internal/terminalui/text.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {

namespace {

constexpr auto kStallAfter = std::chrono::seconds(3);
constexpr auto kRecoveryEvery = std::chrono::seconds(8);
constexpr auto kWholePaintEvery = std::chrono::seconds(2);
constexpr std::string_view kPairing = "正在配对；请等待对方确认。";
constexpr std::string_view kWordsSubmitted = "核对码已提交，等待对方授权。";
constexpr std::string_view kEnded = "连接已结束。";

// Each switch counts only when exactly "1", read at every paint so that it
// can be flipped while the workspace runs.
bool switchSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Rounds up for a positive b: 961 pixels over cells of 10 give 97 cells, where plain division
// would give 96.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string accent() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color != nullptr && *no_color != '\0' ? std::string() : std::string("\x1b[1m");
}

}  // namespace

// The lesser of the processors present and those the affinity mask allows, never below 1: 8
// present with 2 allowed gives 2. hardware_concurrency may return 0 when it cannot tell, hence the
// floor; if the mask cannot be read, the present count stands.
int usableProcessors() {
  const unsigned present = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return static_cast<int>(present);
  return std::min(static_cast<int>(present), std::max(1, CPU_COUNT(&set)));
}

// Makes the next paint count as a first one: sequence 0 lifts the rate limit and the same-picture
// test in paintMedia, and without a last frame no partial region is tried. The last image size is
// kept.
void Workspace::resetInlineImage() {
  ui_.mediaRecoveryAt = {};
  ui_.imageSequence = 0;
  ui_.imageFPS = 0;
  ui_.imageDrawnAt = {};
  ui_.lastPaintFrame.reset();
  ui_.lastFullPaintAt = {};
  ui_.clearScreen = true;
}

// An invitation that names its feature overrides the menu choice, so a remote-control invitation
// entered on the screen page opens remote control. The per-session fields are set back here
// because ui_ outlives a session and would otherwise carry zoom, view or stall times into the
// next.
void Workspace::startMedia(const std::string& invitation) {
  bool redirected = false;
  if (auto named = mediaFeatureFromInvitation(invitation, mainHost_)) {
    const int wanted = *named == "remote" ? featureRemote : featureScreen;
    if (wanted != ui_.feature) {
      ui_.feature = wanted;
      redirected = true;
    }
  }
  // Has to come before the rate and the new session are set, since stopMedia zeroes mediaRate and
  // moves ui_.media away.
  if (ui_.media) stopMedia();
  // The automatic ceiling refines this once the first picture's size is
  // known.
  ui_.mediaQuality = 720;
  ui_.mediaRate = defaultInlineFPS(ui_.mediaQuality);
  // With fewer than four usable processors 20 pictures a second replace the default, which
  // paintMedia turns into a gap of 50 ms.
  if (usableProcessors() < 4) ui_.mediaRate = 20;
  mediaStartOptions options;
  options.factory = hooks_.newMediaController;
  options.clock = hooks_.mediaSessionClock;
  const base::ContextPtr ctx = ctx_ ? ctx_ : base::Background();
  ui_.media = startMediaWithInlineProfile(ctx, ui_.feature == featureRemote ? "remote" : "screen",
                                          invitation, ui_.sixelSupported, ui_.mediaQuality,
                                          ui_.mediaRate, options);
  ui_.mediaFailed = false;
  ui_.mediaState = mediaSnapshot{};
  ui_.mediaFrame.reset();
  ui_.mediaFrameAt = {};
  ui_.mediaRecoveryAt = {};
  ui_.mediaX = ui_.mediaY = ui_.mediaViewX = ui_.mediaViewY = 32767;
  ui_.mediaMouseReports = ui_.mediaMouseInside = ui_.mediaInputQueued = 0;
  ui_.mediaMode = ui_.mediaSettings = ui_.mediaPixelView = ui_.mediaImmersive = false;
  ui_.mediaMono = false;
  ui_.mediaButtonHeld = false;
  ui_.mediaZoom = 1;
  ui_.mediaAuto = true;
  ui_.mediaAutoFrames = 0;
  ui_.mediaAutoSpan = {};
  ui_.mediaAutoAt = now_();
  ui_.mediaInline = ui_.sixelSupported;
  ui_.imageSequence = 0;
  ui_.imageFPS = 0;
  ui_.imageDrawnAt = {};
  ui_.lastPaintFrame.reset();
  ui_.clearScreen = true;
  ui_.page = screenMedia;
  if (redirected) {
    ui_.status = ui_.feature == featureRemote
                     ? "已识别为远程控制邀请，已切换到远程控制；仍需对方授权。"
                     : "已识别为屏幕共享邀请，已切换到仅观看；对方未授权远程控制。";
  } else {
    ui_.status = ui_.sixelSupported ? kPairing : "正在配对；终端图像能力仍在检测。";
  }
  wipe(ui_.formInput);
  ui_.formCursor = 0;
  dirty_ = true;
}

// Also works without a session; then only the view fields are reset. Page, status and mediaFailed
// are left to the callers, and mediaState keeps its last phase, which is why frameMedia tests for
// a missing session first.
void Workspace::stopMedia() {
  if (ui_.media && ui_.mediaButtonHeld) {
    // A button held on the remote computer is let go where the pointer last
    // was before the connection ends.
    remoteinput::Event up;
    up.type = "button";
    up.x = ui_.mediaX;
    up.y = ui_.mediaY;
    up.button = ui_.mediaButton;
    up.down = false;
    // Queued before the session moves to the worker, as ui_.media is null from then on.
    ui_.media->queueFinalRelease(up);
  }
  ui_.mediaButtonHeld = false;
  ui_.mediaInline = false;
  ui_.mediaSettings = false;
  ui_.mediaPixelView = false;
  ui_.mediaImmersive = false;
  ui_.mediaAuto = false;
  ui_.mediaAutoFrames = 0;
  ui_.mediaAutoSpan = {};
  ui_.mediaRate = 0;
  ui_.imageSequence = 0;
  ui_.imageFPS = 0;
  ui_.imageDrawnAt = {};
  ui_.clearScreen = true;
  if (ui_.media) {
    // The facade's Stop may take seconds: the page forgets the session now
    // and a worker, joined at exit, finishes it (and its destructor, which
    // joins the session's tasks, never runs on this thread).
    retired_.emplace_back([held = std::shared_ptr<mediaSession>(std::move(ui_.media))]() mutable {
      held->stop();
      held.reset();
    });
  }
  ui_.mediaFrame.reset();
  ui_.lastPaintFrame.reset();
  dirty_ = true;
}

// Takes at most one update per call. Its parts are applied in the order state, frame, error,
// notice, so a notice is the text left in the status when an error comes with it.
void Workspace::applyMediaUpdate() {
  if (!ui_.media) return;
  dirty_ = true;
  auto update = ui_.media->Updates().TryPop();
  if (!update) {
    // Popping comes before the closed test, so updates queued ahead of the close are still
    // applied. An empty queue that is open means there is nothing to do yet.
    if (!ui_.media->Updates().IsClosed()) return;
    stopMedia();
    if (!ui_.mediaFailed) ui_.status = kEnded;
    return;
  }
  if (update->state) {
    // Read before the snapshot is replaced: the status is cleared on the step into the active
    // phase, not by each later state update, which would wipe stall and notice texts.
    const bool wasActive = ui_.mediaState.phase == "active";
    ui_.mediaState = std::move(*update->state);
    if (ui_.mediaState.phase == "active" && !wasActive) ui_.status.clear();
    if (ui_.mediaState.phase != "answer" &&
        (ui_.status == kPairing || ui_.status == kWordsSubmitted)) {
      ui_.status.clear();
    }
  }
  if (update->frame) {
    ui_.mediaFrame = std::move(update->frame);
    // A new picture restarts the stall clock, and clearing the recovery time lets the next stall
    // ask for recovery at once.
    ui_.mediaFrameAt = now_();
    ui_.mediaRecoveryAt = {};
    if (startsWith(ui_.status, "已进入终端图像，正在请求") ||
        startsWith(ui_.status, "终端画质已自动调整至")) {
      ui_.status.clear();
    }
  }
  // Failure and notice texts may carry the peer's words.
  if (update->err) {
    ui_.status = cleanTerminalText(update->err.text());
    ui_.mediaFailed = true;
  }
  if (!update->notice.empty()) ui_.status = cleanTerminalText(update->notice);
}

// Judges a stall by the age of the last picture; an idle shared screen does not count as one. The
// first tick past 3 seconds asks for recovery and, while no picture comes, another request follows
// every 8 seconds, so at about 3, 11 and 19 seconds.
void Workspace::mediaTick() {
  if (ui_.page != screenMedia || !ui_.media || ui_.mediaState.phase != "active" ||
      !ui_.mediaFrame) {
    return;
  }
  const base::TimePoint now = now_();
  const auto age = now - ui_.mediaFrameAt;
  if (age <= kStallAfter || (ui_.mediaState.hasScreen && ui_.mediaState.idle)) return;
  char text[96];
  std::snprintf(text, sizeof(text), "画面已停滞 %.0f 秒；正在尝试恢复。",
                std::chrono::duration<double>(age).count());
  // The seconds are rounded to whole numbers, so the page is redrawn about once a second however
  // often the tick runs.
  if (ui_.status != text) {
    ui_.status = text;
    dirty_ = true;
  }
  if (!ui_.mediaInline) return;
  if (ui_.mediaRecoveryAt == base::TimePoint{} || now - ui_.mediaRecoveryAt >= kRecoveryEvery) {
    ui_.mediaRecoveryAt = now;
    ui_.media->requestFrameRecovery(selectedHDQuality(ui_.mediaQuality), ui_.mediaRate);
  }
}

// Moves a session that began before image support was known over to inline pictures. An active
// session has to accept the profile first; if it refuses, mediaInline stays false and a later call
// can try again. The old picture is dropped, so painting waits for a new one.
void Workspace::mediaImageSupported() {
  if (!ui_.media || ui_.mediaInline) return;
  const int quality = selectedHDQuality(ui_.mediaQuality);
  if (ui_.mediaState.phase == "active") {
    if (base::Error err = ui_.media->configureInlineProfile(quality, defaultInlineFPS(quality))) {
      ui_.status = "终端图像自动切换失败：" + cleanTerminalText(err.text());
      dirty_ = true;
      return;
    }
  } else {
    ui_.media->setInline(true, quality);
  }
  ui_.mediaInline = true;
  ui_.mediaFrame.reset();
  ui_.mediaFrameAt = {};
  resetInlineImage();
  dirty_ = true;
}

// Belongs after the output of paintMedia has been written, because it uses the encode cost stored
// there. The interval runs from one written picture to the next, and 50 ms means 20 a second; the
// first has no predecessor, so encode plus write time stands in.
void Workspace::mediaPictureWritten(std::chrono::nanoseconds writeCost, size_t bytes) {
  const base::TimePoint now = now_();
  const std::chrono::nanoseconds interval =
      ui_.imageDrawnAt == base::TimePoint{}
          ? ui_.imageEncodeCost + writeCost
          : std::chrono::duration_cast<std::chrono::nanoseconds>(now - ui_.imageDrawnAt);
  ui_.imageFPS = interval.count() > 0 ? 1e9 / static_cast<double>(interval.count()) : 0;
  ui_.imageDrawnAt = now;
  ui_.imageWriteCost = writeCost;
  ui_.imageWriteBytes = bytes;
  if (ui_.media) ui_.media->paceInlineFrames(interval);
}

// While the words are being verified, keys edit the code: digits up to 16, either backspace code,
// Enter as CR or LF. Other bytes except q are dropped.
void Workspace::handleMediaKey(uint8_t b) {
  if (ui_.media && ui_.mediaState.pairingPhase == "words-verification") {
    std::string& code = ui_.commandInput;
    if (b >= '0' && b <= '9' && code.size() < 16) {
      code.push_back(static_cast<char>(b));
    } else if ((b == 0x08 || b == 0x7F) && !code.empty()) {
      code.back() = '\0';
      code.pop_back();
    } else if (b == 0x0D || b == 0x0A) {
      base::Error err = ui_.media->confirm(code);
      // Wiped whether or not confirm took it, so after an error the code is typed anew.
      wipe(code);
      ui_.status = err ? cleanTerminalText(err.text()) : std::string(kWordsSubmitted);
    } else if (b == 'q' || b == 'Q') {
      mediaLeave();
    }
    return;
  }
  if (b == 'q' || b == 'Q') mediaLeave();
}

// Leaving takes two steps: the first call ends the session and stays on the page so that the
// result can be read, the second goes home.
void Workspace::mediaLeave() {
  if (!ui_.media) {
    returnHome();
    return;
  }
  stopMedia();
  if (!ui_.mediaFailed) ui_.status = kEnded;
}

void Workspace::frameMedia(std::vector<frameLine>& rows) const {
  const int width = ui_.width;
  const int height = static_cast<int>(rows.size());
  const std::string acc = accent();
  // Negative rows count from the bottom: of 30 rows, -2 is index 28. Rows off the screen are
  // skipped, so the calls need no height tests.
  auto set = [&](int k, std::string text, bool accented) {
    const int i = k < 0 ? height + k : k;
    if (i < 0 || i >= height) return;
    frameLine& r = rows[static_cast<size_t>(i)];
    r = frameLine{};
    r.text = fitCells(text, width);
    if (accented) r.style = acc;
  };
  const mediaSnapshot& s = ui_.mediaState;
  const bool active = s.phase == "active";
  const bool picture = active && ui_.mediaInline && !ui_.mediaSettings;
  if (picture && ui_.mediaImmersive && ui_.mediaFrame) {
    for (frameLine& r : rows) r = frameLine{};
    return;
  }
  const int quality = selectedHDQuality(ui_.mediaQuality);
  if (!ui_.media) {
    set(6, "  连接已结束。请查看下方结果。", true);
  } else if (s.phase == "approval") {
    set(6, "  配对成功，正在进入画面；请等待共享方在自己的设备授权。", true);
  } else if (s.pairingPhase == "words-verification") {
    set(6, "  请从对方设备核对验证码，输入后按 Enter：", true);
    std::string typed = "  ";
    for (size_t i = 0; i < ui_.commandInput.size(); ++i) typed += "•";
    set(8, typed + "_", false);
  } else if (picture) {
    set(3, "", false);
    set(4, "", false);
    if (const auto& f = ui_.mediaFrame) {
      // The painted size is preferred because paintMedia may have shrunk the picture; before the
      // first paint the planned geometry stands in.
      int64_t shownW = ui_.imageWidth, shownH = ui_.imageHeight;
      if (shownW == 0) {
        const inlineGeometry g =
            terminalInlineGeometryMode(f->width, f->height, ui_.width, ui_.height, ui_.cellWidth,
                                       ui_.cellHeight, ui_.mediaImmersive);
        shownW = g.width;
        shownH = g.height;
      }
      std::string zoom;
      if (ui_.mediaPixelView) {
        zoom = " · 原像素局部查看";
      } else if (ui_.mediaZoom > 1 && ui_.mediaZoom <= 4) {
        zoom = " · 局部放大 " + std::to_string(ui_.mediaZoom) + " 倍";
      }
      set(1,
          "  对方共享画面 · 收到 " + std::to_string(f->width) + "×" + std::to_string(f->height) +
              "（" + (f->codec == 4 ? "JPEG 有损" : "无损") + "） · 显示 " +
              std::to_string(shownW) + "×" + std::to_string(shownH) + " · 请求上限 " +
              std::to_string(quality) + "p · " + (ui_.mediaMono ? "灰阶" : "彩色") + zoom,
          true);
    } else {
      set(1, "  终端画面 · 请求上限 " + std::to_string(quality) + "p · 正在等待画面", true);
    }
  } else if (active && !ui_.mediaInline) {
    set(6, "  当前终端图像未就绪；不会降级显示字符缩略图。", true);
    set(-4, "  请检查终端 Sixel 能力和共享端版本，或按 Esc 结束连接。", false);
  } else if (!active) {
    set(6, "  正在等待配对和对方授权。无需反复按键。", false);
    set(8, "  状态：" + cleanTerminalText(s.phase) + " / " + cleanTerminalText(s.pairingPhase),
        false);
  }
  set(-2, ui_.media ? "  Esc/q 结束连接" : "  Esc/q 返回功能列表", true);
}

// Appends the newest picture to out, or nothing when it is not due or has not changed. It tries
// the changed region first and the whole picture otherwise. What was painted is recorded only
// after encoding succeeds, so a failed picture is tried again at the next paint.
void Workspace::paintMedia(std::string& out) {
  const std::shared_ptr<const mediaFrame> picture = ui_.mediaFrame;
  if (ui_.page != screenMedia || ui_.mediaSettings || !ui_.mediaInline || !picture ||
      ui_.mediaState.phase != "active") {
    return;
  }
  const base::TimePoint started = now_();
  // Sequence 0 means nothing has been painted, and the picture goes out at once. Otherwise the gap
  // since the last written picture is kept; max() guards the division against a rate of 0.
  if (ui_.imageSequence != 0) {
    if (picture->sequence == ui_.imageSequence) return;
    const auto gap = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(ui_.mediaRate, 1);
    if (started - ui_.imageDrawnAt < gap) return;
  }
  const inlineGeometry g =
      terminalInlineGeometryMode(picture->width, picture->height, ui_.width, ui_.height,
                                 ui_.cellWidth, ui_.cellHeight, ui_.mediaImmersive);
  int64_t w = g.width, h = g.height;
  const int zoom =
      ui_.mediaPixelView ? 0 : (ui_.mediaZoom >= 1 && ui_.mediaZoom <= 4 ? ui_.mediaZoom : 1);
  const bool mono = ui_.mediaMono;
  const uint16_t cx = ui_.mediaViewX, cy = ui_.mediaViewY;
  // The adaptive encoder takes no mono argument, so grey pictures go through the fixed one.
  const bool adaptive = switchSet("KESTRY_TUI_SIXEL_ADAPTIVE") && !mono;
  const bool fullFrames = switchSet("KESTRY_TUI_SIXEL_FULL_FRAMES");
  const auto& last = ui_.lastPaintFrame;
  // A partial paint is laid over what the terminal already shows, so size, zoom, view position and
  // colour all have to match the last paint.
  const bool sameView = ui_.imageSequence != 0 && last && w == ui_.imageWidth &&
                        h == ui_.imageHeight && zoom == ui_.lastPaintZoom &&
                        cx == ui_.lastPaintViewX && cy == ui_.lastPaintViewY &&
                        mono == ui_.lastPaintMono;
  if (sameView && picture->width == last->width && picture->height == last->height &&
      picture->pixels == last->pixels) {
    ui_.imageSequence = picture->sequence;
    ui_.lastPaintFrame = picture;
    return;
  }
  std::optional<sixel::sixelRegion> region;
  std::string encoded;
  bool partial = false;
  if (!adaptive && !fullFrames && sameView && started - ui_.lastFullPaintAt < kWholePaintEvery) {
    region = sixel::sixelChangedRegion(*last, *picture, w, h, zoom, cx, cy, mono, ui_.cellWidth,
                                       ui_.cellHeight);
    // A region of width 0 means no visible change, and only the sequence moves on. No region at
    // all, or one that fails to encode, leads to a whole paint.
    if (region && region->width == 0) {
      ui_.imageSequence = picture->sequence;
      ui_.lastPaintFrame = picture;
      return;
    }
    if (region) {
      auto r = sixel::encodeSixelRegion(*picture, w, h, zoom, cx, cy, mono, *region);
      if (r.ok()) {
        encoded = std::move(*r);
        partial = true;
      }
    }
  }
  if (!partial) {
    base::Error err;
    while (w > 0 && h > 0) {
      err = base::Error();
      bool done = false;
      if (adaptive) {
        // Three outcomes: an error, a picture, or success without a picture, which hands over to
        // the fixed encoder below.
        auto a = sixel::encodeAdaptiveSixelView(*picture, w, h, zoom, cx, cy);
        if (!a.ok()) {
          err = a.error();
        } else if (*a) {
          encoded = std::move(**a);
          done = true;
        }
      }
      if (!done && !err) {
        auto f = sixel::encodeSixelView(*picture, w, h, zoom, cx, cy, mono);
        if (f.ok()) {
          encoded = std::move(*f);
        } else {
          err = f.error();
        }
      }
      // Too large a picture shrinks by a quarter a round under automatic
      // quality, down to 160 x 90.
      if (!err || !ui_.mediaAuto || err.text().find("输出过大") == std::string::npos || w < 160 ||
          h < 90) {
        break;
      }
      // 1280 x 720 becomes 960 x 540, then 720 x 405. The limit is tested before shrinking, so 170
      // x 95 still goes on to 127 x 71, the last size tried.
      w = w * 3 / 4;
      h = h * 3 / 4;
    }
    if (err) {
      ui_.status = err.text();
      return;
    }
    if (encoded.empty()) return;
  }
  if (ui_.imageWidth != 0 && (w != ui_.imageWidth || h != ui_.imageHeight)) {
    // The rows show the picture's size, so they are written anew around it.
    out += "\x1b[H\x1b[2J";
    // Stored before frame() runs, since frameMedia prints the size from these fields. ui_.previous
    // is then replaced so that the next row diff starts from what the terminal shows.
    ui_.imageWidth = static_cast<int>(w);
    ui_.imageHeight = static_cast<int>(h);
    std::vector<frameLine> rows = frame();
    writeFrameDiff(out, rows, {});
    ui_.previous = std::move(rows);
  }
  const int64_t c = ceilDiv(w, ui_.cellWidth);
  const int64_t r = ceilDiv(h, ui_.cellHeight);
  // On 120 x 40 cells of 10 x 20 pixels, a 960 x 540 picture takes 96 x 27 cells: left is 12 and
  // top 5, so the cursor goes to row 6, column 13. The immersive view gives top 6.
  int64_t left = std::max<int64_t>((ui_.width - c) / 2, 0);
  int64_t top = ui_.mediaImmersive ? std::max<int64_t>((ui_.height - r - 1) / 2, 0)
                                   : std::max<int64_t>((ui_.height - r - 6) / 2, 0) + 2;
  if (partial) {
    // The region's offsets are pixels and the division drops a remainder, so a region has to start
    // on a cell border.
    left += region->left / ui_.cellWidth;
    top += region->top / ui_.cellHeight;
  }
  out += "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(left + 1) + "H";
  out += encoded;
  const base::TimePoint finished = now_();
  ui_.imagePainted = true;
  ui_.imageEncodeCost = std::chrono::duration_cast<std::chrono::nanoseconds>(finished - started);
  // Partial paints leave this time alone; otherwise a steady run of them would put off the whole
  // paint without end.
  if (!partial) ui_.lastFullPaintAt = finished;
  ui_.imageSequence = picture->sequence;
  ui_.imageWidth = static_cast<int>(w);
  ui_.imageHeight = static_cast<int>(h);
  ui_.lastPaintFrame = picture;
  ui_.lastPaintZoom = zoom;
  ui_.lastPaintViewX = cx;
  ui_.lastPaintViewY = cy;
  ui_.lastPaintMono = mono;
}

}  // namespace kestry::terminalui
