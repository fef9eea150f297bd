// The media page's side of the workspace: opening and closing a screen or
// remote-control session, taking its updates, the stall watch, and painting
// the newest picture as Sixel into the box between the page's rows.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/loop.h"
#include "internal/terminalui/media/mediainput.h"
#include "internal/terminalui/media/medialayout.h"
#include "internal/terminalui/media/mediasession.h"
#include "internal/terminalui/sixel/sixel.h"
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

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

std::string accent() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color != nullptr && *no_color != '\0' ? std::string() : std::string("\x1b[1m");
}

}  // namespace

// The media page's rules reach the workspace and the session through this.
class workspaceMediaHost : public mediaPageHost {
 public:
  explicit workspaceMediaHost(Workspace& ws) : ws_(ws) {}
  mediaInputTransport* mediaTransport() override { return ws_.ui_.media.get(); }
  bool mediaRemote() const override { return ws_.ui_.feature == featureRemote; }
  std::string_view mediaPhase() const override { return ws_.ui_.mediaState.phase; }
  std::string_view mediaPairingPhase() const override { return ws_.ui_.mediaState.pairingPhase; }
  bool sixelSupported() const override { return ws_.ui_.sixelSupported; }
  mediaPicture picture() const override { return ws_.mediaPictureNow(); }
  int processorCount() const override { return usableProcessorCount(); }
  mediaClockPoint now() const override { return ws_.now_(); }
  base::Error configureInlineProfile(int height, int fps) override {
    if (!ws_.ui_.media) return base::Error::New(std::string(kMediaConnectionNotReady));
    return ws_.ui_.media->configureInlineProfile(height, fps);
  }
  base::Error confirmWords(std::string_view code) override {
    if (!ws_.ui_.media) return base::Error::New(std::string(kMediaConnectionNotReady));
    return ws_.ui_.media->confirm(code);
  }
  std::string& verificationInput() override { return ws_.ui_.commandInput; }
  void setStatus(std::string text) override { ws_.ui_.status = std::move(text); }
  void stopMediaAndReturnHome() override {
    ws_.stopMedia();
    ws_.returnHome();
  }
  void stopMediaAfterFailedRelease(std::string status) override {
    ws_.stopMedia();
    ws_.ui_.mediaFailed = true;
    ws_.ui_.status = std::move(status);
  }
  void resetInlineImage(bool keepFrame) override {
    if (!keepFrame) {
      ws_.ui_.mediaFrame.reset();
      ws_.ui_.mediaFrameAt = {};
    }
    ws_.resetInlineImage();
  }
  void repaintPicture() override {
    ws_.ui_.imageSequence = 0;
    ws_.ui_.lastPaintFrame.reset();
  }
  void clearScreen() override { ws_.ui_.clearScreen = true; }

 private:
  Workspace& ws_;
};

mediaPageHost& Workspace::mediaHost() {
  if (!mediaHost_) mediaHost_ = std::make_shared<workspaceMediaHost>(*this);
  return *mediaHost_;
}

mediaPicture Workspace::mediaPictureNow() const {
  mediaPicture p;
  if (ui_.mediaFrame) {
    p.frameWidth = ui_.mediaFrame->width;
    p.frameHeight = ui_.mediaFrame->height;
  }
  p.columns = ui_.width;
  p.rows = ui_.height;
  p.cellWidth = ui_.cellWidth;
  p.cellHeight = ui_.cellHeight;
  p.imageWidth = ui_.imageWidth;
  p.imageHeight = ui_.imageHeight;
  return p;
}

namespace {

mediaQualityWindow qualityWindow(const screenUI& ui) {
  mediaQualityWindow w;
  w.columns = ui.width;
  w.rows = ui.height;
  w.cellWidth = ui.cellWidth;
  w.cellHeight = ui.cellHeight;
  w.cores = usableProcessorCount();
  w.immersive = ui.mediaImmersive;
  w.pixelView = ui.mediaPixelView;
  if (ui.mediaFrame) {
    w.frameWidth = ui.mediaFrame->width;
    w.frameHeight = ui.mediaFrame->height;
  }
  return w;
}

}  // namespace

void Workspace::resetInlineImage() {
  ui_.mediaRecoveryAt = {};
  ui_.imageSequence = 0;
  ui_.imageFPS = 0;
  ui_.imageDrawnAt = {};
  ui_.lastPaintFrame.reset();
  ui_.lastFullPaintAt = {};
  ui_.clearScreen = true;
}

void Workspace::startMedia(const std::string& invitation) {
  bool redirected = false;
  if (auto named = mediaFeatureFromInvitation(invitation, mainHost_)) {
    const int wanted = *named == "remote" ? featureRemote : featureScreen;
    if (wanted != ui_.feature) {
      ui_.feature = wanted;
      redirected = true;
    }
  }
  if (ui_.media) stopMedia();
  ui_.mediaFrame.reset();
  ui_.mediaQuality = automaticMediaQuality(qualityWindow(ui_));
  ui_.mediaRate = defaultInlineFPS(ui_.mediaQuality);
  if (usableProcessorCount() < 4) ui_.mediaRate = 20;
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
  ui_.automatic.mediaAuto = true;
  ui_.automatic.restart(now_());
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
  base::Wipe(ui_.formInput);
  ui_.formCursor = 0;
  dirty_ = true;
}

void Workspace::stopMedia() {
  if (ui_.media) {
    // A button held on the remote computer is let go where the pointer last
    // was before the connection ends.
    if (auto up = heldButtonRelease(ui_)) ui_.media->queueFinalRelease(*up);
  }
  ui_.mediaButtonHeld = false;
  ui_.mediaInline = false;
  ui_.mediaSettings = false;
  ui_.mediaPixelView = false;
  ui_.mediaImmersive = false;
  ui_.automatic.mediaAuto = false;
  ui_.automatic.mediaAutoFrames = 0;
  ui_.automatic.mediaAutoSpan = {};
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

void Workspace::applyMediaUpdate() {
  if (!ui_.media) return;
  dirty_ = true;
  auto update = ui_.media->Updates().TryPop();
  if (!update) {
    if (!ui_.media->Updates().IsClosed()) return;
    stopMedia();
    if (!ui_.mediaFailed) ui_.status = kEnded;
    return;
  }
  if (update->state) {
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

void Workspace::mediaTick() {
  if (ui_.page != screenMedia || !ui_.media || ui_.mediaState.phase != "active" ||
      !ui_.mediaFrame) {
    return;
  }
  // A failure, or the session's end still in its queue, is what the status
  // line says from then on: a stall notice over it would hide why the
  // picture stopped, and asking for recovery would be in vain.
  if (ui_.mediaFailed || ui_.media->Updates().IsClosed()) return;
  const base::TimePoint now = now_();
  const auto age = now - ui_.mediaFrameAt;
  if (age <= kStallAfter || (ui_.mediaState.hasScreen && ui_.mediaState.idle)) return;
  char text[96];
  std::snprintf(text, sizeof(text), "画面已停滞 %.0f 秒；正在尝试恢复。",
                std::chrono::duration<double>(age).count());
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
  if (!ui_.media) return;
  // Frames are asked for no faster than this terminal paints them: the
  // picture's own encode-plus-write cost. The time since the previous paint
  // would include the wait this pacing itself imposes, and on the loop's
  // 33 ms ticks a single slow paint then holds the rate at 10 pictures a
  // second however fast the terminal is.
  ui_.media->paceInlineFrames(ui_.imageEncodeCost + writeCost);
  const bool active =
      ui_.page == screenMedia && ui_.mediaInline && ui_.mediaState.phase == "active";
  mediaAutoOutcome outcome = adjustAutomaticMedia(
      ui_.automatic, active, ui_.imageEncodeCost + writeCost,
      mediaProfile{selectedHDQuality(ui_.mediaQuality), ui_.mediaRate},
      automaticMediaQuality(qualityWindow(ui_)), now,
      [this](int height, int fps) { return ui_.media->configureInlineProfile(height, fps); });
  if (outcome.changed) {
    ui_.mediaQuality = outcome.profile.height;
    ui_.mediaRate = outcome.profile.fps;
    ui_.mediaFrame.reset();
    ui_.mediaFrameAt = {};
    resetInlineImage();
  }
  if (!outcome.status.empty()) ui_.status = cleanTerminalText(outcome.status);
  dirty_ = true;
}

void Workspace::handleMediaKey(uint8_t b) { terminalui::handleMediaKey(ui_, mediaHost(), b); }

void Workspace::mediaLeave() { mediaEscape(ui_, mediaHost()); }

mediaPageView Workspace::mediaView() const {
  mediaPageView v;
  v.width = ui_.width;
  v.height = ui_.height;
  v.cellWidth = ui_.cellWidth;
  v.cellHeight = ui_.cellHeight;
  v.now = now_();
  v.accent = accent();
  v.session = ui_.media != nullptr;
  v.remote = ui_.feature == featureRemote;
  v.phase = ui_.mediaState.phase;
  v.pairingPhase = ui_.mediaState.pairingPhase;
  v.codeBytes = ui_.commandInput.size();
  v.screenKnown = ui_.mediaState.hasScreen;
  v.scale = ui_.mediaState.scale;
  v.actualFPS = ui_.mediaState.actualFPS;
  v.idle = ui_.mediaState.idle;
  if (const auto& f = ui_.mediaFrame) {
    v.hasFrame = true;
    v.frameSequence = f->sequence;
    v.frameCodec = f->codec;
    v.frameWidth = f->width;
    v.frameHeight = f->height;
    v.frameAt = ui_.mediaFrameAt;
  }
  v.imageWidth = ui_.imageWidth;
  v.imageHeight = ui_.imageHeight;
  v.imageWritten = ui_.imageDrawnAt != base::TimePoint{};
  v.imageFPS = ui_.imageFPS;
  v.imageDrawnAt = ui_.imageDrawnAt;
  v.imageEncodeCost = ui_.imageEncodeCost;
  v.imageWriteCost = ui_.imageWriteCost;
  v.imageWriteBytes = static_cast<int64_t>(ui_.imageWriteBytes);
  v.renderPending = ui_.renderPending;
  v.renderStartedAt = ui_.renderStartedAt;
  v.inputWaiting = ui_.media ? ui_.media->queuedInput() : 0;
  v.controls = &ui_;
  return v;
}

void Workspace::paintMedia(std::string& out) {
  const std::shared_ptr<const mediaFrame> picture = ui_.mediaFrame;
  if (ui_.page != screenMedia || ui_.mediaSettings || !ui_.mediaInline || !picture ||
      ui_.mediaState.phase != "active") {
    return;
  }
  const base::TimePoint started = now_();
  const auto gap = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(ui_.mediaRate, 1);
  if (ui_.imageSequence == 0) {
    ui_.imagePaints.restart();
  } else {
    if (picture->sequence == ui_.imageSequence) return;
    // Kept on the schedule of the ticks that paint: a 1/30 s gap measured
    // from the end of the last write is not yet over at the next 33 ms
    // tick, which left every other picture of a 30/s poll unpainted.
    if (!ui_.imagePaints.due(started, gap, kTick)) return;
  }
  const inlineGeometry g =
      terminalInlineGeometryMode(picture->width, picture->height, ui_.width, ui_.height,
                                 ui_.cellWidth, ui_.cellHeight, ui_.mediaImmersive);
  int64_t w = g.width, h = g.height;
  const int zoom =
      ui_.mediaPixelView ? 0 : (ui_.mediaZoom >= 1 && ui_.mediaZoom <= 4 ? ui_.mediaZoom : 1);
  const bool mono = ui_.mediaMono;
  const uint16_t cx = ui_.mediaViewX, cy = ui_.mediaViewY;
  const bool adaptive = switchSet("KESTRY_TUI_SIXEL_ADAPTIVE") && !mono;
  const bool fullFrames = switchSet("KESTRY_TUI_SIXEL_FULL_FRAMES");
  const auto& last = ui_.lastPaintFrame;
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
      if (!err || !ui_.automatic.mediaAuto || err.text().find("输出过大") == std::string::npos ||
          w < 160 || h < 90) {
        break;
      }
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
    ui_.imageWidth = static_cast<int>(w);
    ui_.imageHeight = static_cast<int>(h);
    std::vector<frameLine> rows = frame();
    writeFrameDiff(out, rows, {});
    ui_.previous = std::move(rows);
  }
  const int64_t c = ceilDiv(w, ui_.cellWidth);
  const int64_t r = ceilDiv(h, ui_.cellHeight);
  int64_t left = std::max<int64_t>((ui_.width - c) / 2, 0);
  int64_t top = ui_.mediaImmersive ? std::max<int64_t>((ui_.height - r - 1) / 2, 0)
                                   : std::max<int64_t>((ui_.height - r - 6) / 2, 0) + 2;
  if (partial) {
    left += region->left / ui_.cellWidth;
    top += region->top / ui_.cellHeight;
  }
  out += "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(left + 1) + "H";
  out += encoded;
  const base::TimePoint finished = now_();
  ui_.imagePainted = true;
  ui_.imagePaints.took(started, gap);
  ui_.imageEncodeCost = std::chrono::duration_cast<std::chrono::nanoseconds>(finished - started);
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
