// The media family: opening and closing a screen or remote-control session,
// taking its updates, the stall watch, the media page, and painting the
// newest picture as Sixel into the box between the page's rows.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/media/mediafamily.h"
#include "internal/terminalui/media/mediainput.h"
#include "internal/terminalui/media/medialayout.h"
#include "internal/terminalui/media/mediasession.h"
#include "internal/terminalui/sixel/sixel.h"

namespace kestry::terminalui {

namespace {

// A picture exactly this old is not yet stalled; tick asks for more than three seconds.
constexpr auto kStallAfter = std::chrono::seconds(3);
constexpr auto kRecoveryEvery = std::chrono::seconds(8);
// Bounds how long changed regions may be painted over one another: once this much time has passed
// since the last whole paint, paintPicture encodes the whole picture again.
constexpr auto kWholePaintEvery = std::chrono::seconds(2);
// takeUpdate compares the status line with this text and the next to clear them when pairing moves
// on, so use the constants and do not spell the words out again.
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

// Meant for a of zero or more and b above zero: 360 pixels in cells of 16 give 375 / 16 = 23 rows,
// the last one half filled.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// An empty NO_COLOR counts as unset; any other value, even "0", turns the accent off.
std::string accent() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color != nullptr && *no_color != '\0' ? std::string() : std::string("\x1b[1m");
}

}  // namespace

// The media page's rules reach the shell and the session through this.
class mediaFamily::shellHost : public mediaPageHost {
 public:
  // Both members refer into the family that owns this host, so the host must not outlive it.
  explicit shellHost(mediaFamily& family) : family_(family), ui_(family.ui_) {}
  mediaInputTransport* mediaTransport() override { return ui_.media.get(); }
  bool mediaRemote() const override { return family_.shell_.feature() == featureRemote; }
  std::string_view mediaPhase() const override { return ui_.mediaState.phase; }
  std::string_view mediaPairingPhase() const override { return ui_.mediaState.pairingPhase; }
  bool sixelSupported() const override { return family_.shell_.sixelSupported(); }
  mediaPicture picture() const override { return family_.picture(); }
  int processorCount() const override { return usableProcessorCount(); }
  mediaClockPoint now() const override { return family_.shell_.now(); }
  base::Error configureInlineProfile(int height, int fps) override {
    // A key can still arrive after the session was put away, so the missing session is answered
    // with an error the page can show.
    if (!ui_.media) return base::Error::New(std::string(kMediaConnectionNotReady));
    return ui_.media->configureInlineProfile(height, fps);
  }
  base::Error confirmWords(std::string_view code) override {
    if (!ui_.media) return base::Error::New(std::string(kMediaConnectionNotReady));
    return ui_.media->confirm(code);
  }
  // The verification code is typed into the shell's command input; view() hands the page only its
  // length.
  std::string& verificationInput() override { return family_.shell_.commandInput(); }
  void setStatus(std::string text) override { family_.shell_.setStatus(std::move(text)); }
  void stopMediaAndReturnHome() override {
    family_.stopMedia();
    family_.shell_.returnHome();
  }
  void stopMediaAfterFailedRelease(std::string status) override {
    // stopMedia leaves the status line alone, so the text set last is what the user sees.
    // mediaFailed stays set until the next startMedia.
    family_.stopMedia();
    ui_.mediaFailed = true;
    family_.shell_.setStatus(std::move(status));
  }
  // Without keepFrame the screen stays without a picture until a new frame arrives. With it the
  // present frame is painted again, because resetInlineImage sets imageSequence to zero and so
  // makes it look unpainted.
  void resetInlineImage(bool keepFrame) override {
    if (!keepFrame) {
      ui_.mediaFrame.reset();
      ui_.mediaFrameAt = {};
    }
    family_.resetInlineImage();
  }
  // Paints the present frame again without clearing the screen: a zero imageSequence skips the
  // pacing, and without a last frame there is nothing to take a changed region from, so the paint
  // is whole.
  void repaintPicture() override {
    ui_.imageSequence = 0;
    ui_.lastPaintFrame.reset();
  }
  void clearScreen() override { family_.shell_.clearScreen(); }

 private:
  mediaFamily& family_;
  mediaUI& ui_;
};

// The media page: Enter ends what runs and goes home, "q" and Escape are
// the page's own keys.
class mediaFamily::page : public workspacePage {
 public:
  explicit page(mediaFamily& family) : family_(family) {}
  void enter() override {
    family_.shell_.stopAll();
    family_.shell_.returnHome();
  }
  void back() override { mediaEscape(family_.ui_, family_.host()); }
  void key(uint8_t b) override { handleMediaKey(family_.ui_, family_.host(), b); }
  void namedKey(std::string_view name, int modifier) override {
    handleMediaCursorKey(family_.ui_, family_.host(), name, modifier);
  }
  void mouse(std::string_view report, bool pressed) override {
    handleTerminalMouse(family_.ui_, family_.host(), report, pressed);
  }
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame&) const override {
    return family_.frameMedia(rows);
  }
  std::string statusLabel() const override {
    if (!family_.ui_.media) return "已结束";
    return family_.ui_.mediaState.phase == "active" ? "画面中" : "连接中";
  }

 private:
  mediaFamily& family_;
};

mediaFamily::mediaFamily(pageShell& shell, const mediaControllerFactory& factory,
                         const mediaClock& clock)
    : shell_(shell),
      factory_(factory),
      clock_(clock),
      host_(std::make_unique<shellHost>(*this)),
      page_(std::make_unique<page>(*this)) {}

// Defined here because the unique_ptr members can delete shellHost and page only where both are
// complete types.
mediaFamily::~mediaFamily() = default;

std::vector<std::pair<screenPage, workspacePage*>> mediaFamily::pages() {
  return {{screenMedia, page_.get()}};
}

// The pointer leads into the session and is good only until stopMedia gives the session away, so
// ask for it again rather than keep it.
const base::Waitable* mediaFamily::updates() { return ui_.media ? &ui_.media->Updates() : nullptr; }

void mediaFamily::stop() {
  if (ui_.media) stopMedia();
}

// Without a frame the frame size keeps its defaults, and the image size is zero after
// screenCleared; callers must cope with both.
mediaPicture mediaFamily::picture() const {
  mediaPicture p;
  if (ui_.mediaFrame) {
    p.frameWidth = ui_.mediaFrame->width;
    p.frameHeight = ui_.mediaFrame->height;
  }
  p.columns = shell_.width();
  p.rows = shell_.height();
  p.cellWidth = shell_.cellWidth();
  p.cellHeight = shell_.cellHeight();
  p.imageWidth = ui_.imageWidth;
  p.imageHeight = ui_.imageHeight;
  return p;
}

bool mediaFamily::remoteKeyboard() const {
  return shell_.page() == screenMedia && shell_.feature() == featureRemote &&
         ui_.mediaState.phase == "active" && ui_.mediaMode;
}

bool mediaFamily::wantsMotionReports() const {
  return mediaWantsMotionReports(shell_.page() == screenMedia, ui_.media != nullptr,
                                 shell_.feature() == featureRemote, ui_.mediaState.phase,
                                 ui_.mediaMode, ui_.mediaSettings);
}

namespace {

// Gathers what the automatic choice of quality depends on. The frame size is filled in only when a
// frame is held, which is why startMedia drops the old frame before it asks.
mediaQualityWindow qualityWindow(const pageShell& shell, const mediaUI& ui) {
  mediaQualityWindow w;
  w.columns = shell.width();
  w.rows = shell.height();
  w.cellWidth = shell.cellWidth();
  w.cellHeight = shell.cellHeight();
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

// Forgets the painted picture together with its timing and asks for a clear screen. Zero in
// imageSequence means that no picture is up: paintPicture then restarts its schedule and paints
// whole, without waiting for the gap.
void mediaFamily::resetInlineImage() {
  ui_.mediaRecoveryAt = {};
  ui_.imageSequence = 0;
  ui_.imageFPS = 0;
  ui_.imageDrawnAt = {};
  ui_.lastPaintFrame.reset();
  ui_.lastFullPaintAt = {};
  shell_.clearScreen();
}

// The state after the screen has been wiped. A zero image size tells paintPicture that there is no
// old picture to clear away, which spares a second wipe. The paint time and rate are kept, as they
// are figures for the readout and not a claim about the screen.
void mediaFamily::screenCleared() {
  ui_.imageSequence = 0;
  ui_.imageWidth = 0;
  ui_.imageHeight = 0;
  ui_.lastPaintFrame.reset();
  ui_.lastFullPaintAt = {};
}

// Opens a session for the invitation and puts every control back to its starting value. The
// feature, quality and rate must be settled before the session is made, as they are passed to it;
// the page is shown only after that.
void mediaFamily::startMedia(const std::string& invitation) {
  bool redirected = false;
  // An invitation that names no feature leaves the present one in place. A remote-control link
  // entered on the screen form switches the shell first, so that the session is started for the
  // right kind.
  if (auto named = mediaFeatureFromInvitation(invitation, shell_.mainHost())) {
    const int wanted = *named == "remote" ? featureRemote : featureScreen;
    if (wanted != shell_.feature()) {
      shell_.setFeature(wanted);
      redirected = true;
    }
  }
  // Must come before the controls are reset below: the final button release of the old session is
  // built from its pointer position.
  if (ui_.media) stopMedia();
  ui_.mediaFrame.reset();
  ui_.mediaQuality = automaticMediaQuality(qualityWindow(shell_, ui_));
  ui_.mediaRate = defaultInlineFPS(ui_.mediaQuality);
  // With fewer than four usable processors the rate is 20, whatever the default for the chosen
  // quality.
  if (usableProcessorCount() < 4) ui_.mediaRate = 20;
  mediaStartOptions options;
  options.factory = factory_;
  options.clock = clock_;
  ui_.media = startMediaWithInlineProfile(
      shell_.context(), shell_.feature() == featureRemote ? "remote" : "screen", invitation,
      shell_.sixelSupported(), ui_.mediaQuality, ui_.mediaRate, options);
  ui_.mediaFailed = false;
  ui_.mediaState = mediaSnapshot{};
  ui_.mediaFrame.reset();
  ui_.mediaFrameAt = {};
  ui_.mediaRecoveryAt = {};
  // The middle of the range 0 to 65535, both for the pointer and for the centre of a magnified
  // view.
  ui_.mediaX = ui_.mediaY = ui_.mediaViewX = ui_.mediaViewY = 32767;
  ui_.mediaMouseReports = ui_.mediaMouseInside = ui_.mediaInputQueued = 0;
  ui_.mediaMode = ui_.mediaSettings = ui_.mediaPixelView = ui_.mediaImmersive = false;
  ui_.mediaMono = false;
  ui_.mediaButtonHeld = false;
  ui_.mediaZoom = 1;
  ui_.automatic.mediaAuto = true;
  ui_.automatic.restart(shell_.now());
  // Without Sixel support yet, the session starts with no terminal picture, and imageSupported
  // switches it on later.
  ui_.mediaInline = shell_.sixelSupported();
  ui_.imageSequence = 0;
  ui_.imageFPS = 0;
  ui_.imageDrawnAt = {};
  ui_.lastPaintFrame.reset();
  shell_.clearScreen();
  shell_.showPage(screenMedia);
  if (redirected) {
    shell_.setStatus(shell_.feature() == featureRemote
                         ? "已识别为远程控制邀请，已切换到远程控制；仍需对方授权。"
                         : "已识别为屏幕共享邀请，已切换到仅观看；对方未授权远程控制。");
  } else {
    // The second text is not one that takeUpdate compares with; it goes away when the phase turns
    // active.
    shell_.setStatus(
        std::string(shell_.sixelSupported() ? kPairing : "正在配对；终端图像能力仍在检测。"));
  }
  // Wiped last, after the session was given the invitation: a caller that passes the form's own
  // string by reference would otherwise hand over an empty one.
  base::Wipe(shell_.formInput());
  shell_.formCursor() = 0;
  shell_.markDirty();
}

// Ends the session as far as the page is concerned, at once; the slow part runs elsewhere. It may
// be called without a session, and then just resets the controls and the screen. It sets no status
// text, so callers choose what is shown.
void mediaFamily::stopMedia() {
  if (ui_.media) {
    // A button held on the remote computer is let go where the pointer last
    // was before the connection ends.
    if (auto up = heldButtonRelease(ui_)) ui_.media->queueFinalRelease(*up);
  }
  // Cleared only after the release above was built, since that depends on the button still being
  // marked as held.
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
  shell_.clearScreen();
  if (ui_.media) {
    // The facade's Stop may take seconds: the page forgets the session now
    // and a worker, joined at exit, finishes it (and its destructor, which
    // joins the session's tasks, never runs on this thread).
    shell_.retire([held = std::shared_ptr<mediaSession>(std::move(ui_.media))]() mutable {
      held->stop();
      held.reset();
    });
  }
  ui_.mediaFrame.reset();
  ui_.lastPaintFrame.reset();
  shell_.markDirty();
}

// Takes at most one update a call, so the caller must come back while the queue holds more. State,
// frame, failure and notice may share one update and are applied in that order.
void mediaFamily::takeUpdate() {
  if (!ui_.media) return;
  shell_.markDirty();
  auto update = ui_.media->Updates().TryPop();
  // An empty pop means either that nothing has come yet or that the queue is at its end. The close
  // is looked at only after an empty pop, so a failure still queued is shown before the session is
  // put away.
  if (!update) {
    if (!ui_.media->Updates().IsClosed()) return;
    stopMedia();
    // After a failure its text says why the session ended, and the plain notice would hide it.
    if (!ui_.mediaFailed) shell_.setStatus(std::string(kEnded));
    return;
  }
  if (update->state) {
    // Read before the new state replaces the old one. Only the change to active clears the status
    // line, so later active states do not wipe other messages.
    const bool wasActive = ui_.mediaState.phase == "active";
    ui_.mediaState = std::move(*update->state);
    if (ui_.mediaState.phase == "active" && !wasActive) shell_.setStatus(std::string());
    if (ui_.mediaState.phase != "answer" &&
        (shell_.status() == kPairing || shell_.status() == kWordsSubmitted)) {
      shell_.setStatus(std::string());
    }
  }
  if (update->frame) {
    // The arrival ends any stall: the age counts from now, and clearing mediaRecoveryAt lets the
    // next stall ask for recovery at once.
    ui_.mediaFrame = std::move(update->frame);
    ui_.mediaFrameAt = shell_.now();
    ui_.mediaRecoveryAt = {};
    // These two texts announce a change of picture, and the first frame after it makes them stale.
    // Only the beginning is compared, as the rest of the text may vary.
    if (startsWith(shell_.status(), "已进入终端图像，正在请求") ||
        startsWith(shell_.status(), "终端画质已自动调整至")) {
      shell_.setStatus(std::string());
    }
  }
  // Failure and notice texts may carry the peer's words.
  if (update->err) {
    shell_.setStatus(cleanTerminalText(update->err.text()));
    // Keeps the failure text in place when the session ends and silences the stall watch in tick.
    ui_.mediaFailed = true;
  }
  if (!update->notice.empty()) shell_.setStatus(cleanTerminalText(update->notice));
}

// The stall watch: shows how long the picture has stood still and, for a terminal picture, asks
// the provider to recover. It acts only while an active session has delivered a frame.
void mediaFamily::tick() {
  if (shell_.page() != screenMedia || !ui_.media || ui_.mediaState.phase != "active" ||
      !ui_.mediaFrame) {
    return;
  }
  // A failure, or the session's end still in its queue, is what the status
  // line says from then on: a stall notice over it would hide why the
  // picture stopped, and asking for recovery would be in vain.
  if (ui_.mediaFailed || ui_.media->Updates().IsClosed()) return;
  const base::TimePoint now = shell_.now();
  const auto age = now - ui_.mediaFrameAt;
  // A provider that reports itself idle has nothing new to send, so an old frame is then no stall.
  // The idle flag counts only when the state carries screen data.
  if (age <= kStallAfter || (ui_.mediaState.hasScreen && ui_.mediaState.idle)) return;
  char text[96];
  std::snprintf(text, sizeof(text), "画面已停滞 %.0f 秒；正在尝试恢复。",
                std::chrono::duration<double>(age).count());
  // The seconds are rounded to whole numbers, so the text changes about once a second and the page
  // is not redrawn at every tick.
  if (shell_.status() != text) {
    shell_.setStatus(text);
    shell_.markDirty();
  }
  if (!ui_.mediaInline) return;
  // The default time point means that this stall has not asked yet, so the first request goes out
  // at once. Later ones wait eight seconds: a stall noticed at 4 s asks again at 12 s and 20 s.
  if (ui_.mediaRecoveryAt == base::TimePoint{} || now - ui_.mediaRecoveryAt >= kRecoveryEvery) {
    ui_.mediaRecoveryAt = now;
    ui_.media->requestFrameRecovery(selectedHDQuality(ui_.mediaQuality), ui_.mediaRate);
  }
}

// Switches a running session to terminal pictures once the terminal turns out to support them.
// Without a session, or when the pictures are already on, nothing happens.
void mediaFamily::imageSupported() {
  if (!ui_.media || ui_.mediaInline) return;
  const int quality = selectedHDQuality(ui_.mediaQuality);
  if (ui_.mediaState.phase == "active") {
    // A refused profile leaves mediaInline false, so the page keeps its former state and a later
    // call can try again.
    if (base::Error err = ui_.media->configureInlineProfile(quality, defaultInlineFPS(quality))) {
      shell_.setStatus("终端图像自动切换失败：" + cleanTerminalText(err.text()));
      shell_.markDirty();
      return;
    }
  } else {
    ui_.media->setInline(true, quality);
  }
  ui_.mediaInline = true;
  // The frame at hand belongs to the old profile, so painting waits for the next one.
  ui_.mediaFrame.reset();
  ui_.mediaFrameAt = {};
  resetInlineImage();
  shell_.markDirty();
}

// Called with the cost of a finished write. It updates the figures for the readout, paces the
// frame requests, and lets automatic quality move the profile.
void mediaFamily::pictureWritten(std::chrono::nanoseconds writeCost, size_t bytes) {
  const base::TimePoint now = shell_.now();
  // The first picture has no predecessor, so its own cost stands in: 8 ms encoding and 4 ms
  // writing give 83.3 a second. After that the gap between paints counts, so 100 ms give 10.
  const std::chrono::nanoseconds interval =
      ui_.imageDrawnAt == base::TimePoint{}
          ? ui_.imageEncodeCost + writeCost
          : std::chrono::duration_cast<std::chrono::nanoseconds>(now - ui_.imageDrawnAt);
  ui_.imageFPS = interval.count() > 0 ? 1e9 / static_cast<double>(interval.count()) : 0;
  ui_.imageDrawnAt = now;
  ui_.imageWriteCost = writeCost;
  ui_.imageWriteBytes = bytes;
  // A write can finish after stopMedia; its figures are kept, but there is no session left to pace
  // or adjust.
  if (!ui_.media) return;
  // Frames are asked for no faster than this terminal paints them: the
  // picture's own encode-plus-write cost. The time since the previous paint
  // would include the wait this pacing itself imposes, and on the loop's
  // 33 ms ticks a single slow paint then holds the rate at 10 pictures a
  // second however fast the terminal is.
  ui_.media->paceInlineFrames(ui_.imageEncodeCost + writeCost);
  const bool active =
      shell_.page() == screenMedia && ui_.mediaInline && ui_.mediaState.phase == "active";
  mediaAutoOutcome outcome = adjustAutomaticMedia(
      ui_.automatic, active, ui_.imageEncodeCost + writeCost,
      mediaProfile{selectedHDQuality(ui_.mediaQuality), ui_.mediaRate},
      automaticMediaQuality(qualityWindow(shell_, ui_)), now,
      [this](int height, int fps) { return ui_.media->configureInlineProfile(height, fps); });
  // A new profile makes the old frame and the painted picture stale. Both are dropped before a
  // frame of the new size can be compared with them.
  if (outcome.changed) {
    ui_.mediaQuality = outcome.profile.height;
    ui_.mediaRate = outcome.profile.fps;
    ui_.mediaFrame.reset();
    ui_.mediaFrameAt = {};
    resetInlineImage();
  }
  // Outside the branch above, because an outcome may carry a text without a change.
  if (!outcome.status.empty()) shell_.setStatus(cleanTerminalText(outcome.status));
  shell_.markDirty();
}

// Collects all that the layout reads, so the layout itself needs neither shell nor session. The
// controls go by pointer into ui_, so a view is for immediate use, not for keeping.
mediaPageView mediaFamily::view() const {
  mediaPageView v;
  v.width = shell_.width();
  v.height = shell_.height();
  v.cellWidth = shell_.cellWidth();
  v.cellHeight = shell_.cellHeight();
  v.now = shell_.now();
  v.accent = accent();
  v.session = ui_.media != nullptr;
  v.remote = shell_.feature() == featureRemote;
  v.phase = ui_.mediaState.phase;
  v.pairingPhase = ui_.mediaState.pairingPhase;
  // Just the length of the typed code goes to the layout, enough to draw a bullet for each
  // character.
  v.codeBytes = shell_.commandInput().size();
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
  v.renderPending = shell_.renderPending();
  v.renderStartedAt = shell_.renderStartedAt();
  v.inputWaiting = ui_.media ? ui_.media->queuedInput() : 0;
  v.controls = &ui_;
  return v;
}

// Fills the text rows; the picture itself is added afterwards by paint. A complete page takes no
// status row, and otherwise the status goes to the readout row, third from the bottom, or to the
// row above it.
pageFrameEnd mediaFamily::frameMedia(std::vector<frameLine>& rows) const {
  const mediaPageView v = view();
  if (mediaImmersivePicture(v)) {
    for (frameLine& r : rows) r = frameLine{};
    return {.complete = true};
  }
  if (frameMediaPage(rows, v) == mediaFrameEnd::kStop) return {.complete = true};
  return {.statusRow = mediaStatusOnReadout(v) ? -3 : -4};
}

bool mediaFamily::paint(std::string& out) {
  const bool painted = paintPicture(out);
  // Last: the terminal cursor shows the remote pointer over the picture.
  const bool shown = shell_.page() == screenMedia && ui_.media &&
                     shell_.feature() == featureRemote && ui_.mediaState.phase == "active";
  writeMediaPointer(ui_, remotePointerCell(ui_, picture(), shown), out);
  // Reports the picture alone; writing the pointer does not count as a paint.
  return painted;
}

// Appends the newest frame to out as Sixel and returns true, or returns false with out untouched.
// The order is: pacing, skip if nothing changed, changed region if allowed, whole picture
// otherwise. The record of what is on the screen is updated at the end, so a failed encoding does
// not pass for a painted picture.
bool mediaFamily::paintPicture(std::string& out) {
  // The copy keeps this frame alive and the same throughout, whatever happens to ui_.mediaFrame.
  const std::shared_ptr<const mediaFrame> picture = ui_.mediaFrame;
  if (shell_.page() != screenMedia || ui_.mediaSettings || !ui_.mediaInline || !picture ||
      ui_.mediaState.phase != "active") {
    return false;
  }
  const int columns = shell_.width(), rows = shell_.height();
  const int cellWidth = shell_.cellWidth(), cellHeight = shell_.cellHeight();
  const base::TimePoint started = shell_.now();
  // A rate of 30 gives 33,333,333 ns. The lower bound of 1 is needed because stopMedia leaves the
  // rate at zero, which would divide by zero here.
  const auto gap = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(ui_.mediaRate, 1);
  if (ui_.imageSequence == 0) {
    ui_.imagePaints.restart();
  } else {
    if (picture->sequence == ui_.imageSequence) return false;
    // Kept on the schedule of the ticks that paint: a 1/30 s gap measured
    // from the end of the last write is not yet over at the next 33 ms
    // tick, which left every other picture of a 30/s poll unpainted.
    if (!ui_.imagePaints.due(started, gap, kTick)) return false;
  }
  const inlineGeometry g = terminalInlineGeometryMode(
      picture->width, picture->height, columns, rows, cellWidth, cellHeight, ui_.mediaImmersive);
  int64_t w = g.width, h = g.height;
  // Zero stands for pixel view; a zoom outside 1 to 4 is taken as 1.
  const int zoom =
      ui_.mediaPixelView ? 0 : (ui_.mediaZoom >= 1 && ui_.mediaZoom <= 4 ? ui_.mediaZoom : 1);
  const bool mono = ui_.mediaMono;
  const uint16_t cx = ui_.mediaViewX, cy = ui_.mediaViewY;
  // The adaptive encoder takes no mono argument, so grey pictures go to the plain one.
  const bool adaptive = switchSet("KESTRY_TUI_SIXEL_ADAPTIVE") && !mono;
  const bool fullFrames = switchSet("KESTRY_TUI_SIXEL_FULL_FRAMES");
  const auto& last = ui_.lastPaintFrame;
  // Comparing with the last frame makes sense only if the screen shows it at the same size, zoom,
  // centre and colouring. After a shrink further down, the geometry's size differs from the
  // painted one, so the next picture is encoded whole.
  const bool sameView = ui_.imageSequence != 0 && last && w == ui_.imageWidth &&
                        h == ui_.imageHeight && zoom == ui_.lastPaintZoom &&
                        cx == ui_.lastPaintViewX && cy == ui_.lastPaintViewY &&
                        mono == ui_.lastPaintMono;
  // The sizes are compared first because equal pixel buffers alone do not prove an equal picture.
  // Taking over the sequence lets the next call return early, and no paint is booked in the
  // schedule.
  if (sameView && picture->width == last->width && picture->height == last->height &&
      picture->pixels == last->pixels) {
    ui_.imageSequence = picture->sequence;
    ui_.lastPaintFrame = picture;
    return false;
  }
  std::optional<sixel::sixelRegion> region;
  std::string encoded;
  bool partial = false;
  if (!adaptive && !fullFrames && sameView && started - ui_.lastFullPaintAt < kWholePaintEvery) {
    region =
        sixel::sixelChangedRegion(*last, *picture, w, h, zoom, cx, cy, mono, cellWidth, cellHeight);
    // There are three answers: no region asks for a whole paint, zero width means that nothing
    // visible changed, and anything else is the part to encode.
    if (region && region->width == 0) {
      ui_.imageSequence = picture->sequence;
      ui_.lastPaintFrame = picture;
      return false;
    }
    if (region) {
      auto r = sixel::encodeSixelRegion(*picture, w, h, zoom, cx, cy, mono, *region);
      // A region that cannot be encoded leaves partial false, and the whole picture is tried
      // instead.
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
        // Success with an empty result means that the adaptive encoder passes; the plain one then
        // takes over in the same round. An error does not fall through to it.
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
      if (!err || !ui_.automatic.mediaAuto || !base::Is(err, sixel::ErrSixelOutputTooLarge) ||
          w < 160 || h < 90) {
        break;
      }
      // For example 512 x 288 becomes 384 x 216 and then 288 x 162, with fractions cut off. The
      // bound above is tested on the size just refused, not on the next one.
      w = w * 3 / 4;
      h = h * 3 / 4;
    }
    if (err) {
      shell_.setStatus(err.text());
      return false;
    }
    if (encoded.empty()) return false;
  }
  if (ui_.imageWidth != 0 && (w != ui_.imageWidth || h != ui_.imageHeight)) {
    // The rows show the picture's size, so they are written anew around it.
    out += "\x1b[H\x1b[2J";
    // Stored before the rows are written, because view() reads these fields for the size shown in
    // the rows. A partial paint does not get here: sameView already made the sizes equal.
    ui_.imageWidth = static_cast<int>(w);
    ui_.imageHeight = static_cast<int>(h);
    shell_.writeRowsAnew(out);
  }
  const int64_t c = ceilDiv(w, cellWidth);
  const int64_t r = ceilDiv(h, cellHeight);
  // Centres the picture in whole cells, counted from zero. 512 x 288 in 8 x 16 cells is 64 by 18,
  // so on 80 by 24 left is 8 and top is (24 - 18 - 6) / 2 + 2 = 2. Immersive mode keeps one row
  // free instead of six; the lower bound of zero holds a picture too large for the terminal at the
  // edge.
  int64_t left = std::max<int64_t>((columns - c) / 2, 0);
  int64_t top = ui_.mediaImmersive ? std::max<int64_t>((rows - r - 1) / 2, 0)
                                   : std::max<int64_t>((rows - r - 6) / 2, 0) + 2;
  if (partial) {
    // The region's offsets are pixels within the picture, while the cursor moves in cells.
    left += region->left / cellWidth;
    top += region->top / cellHeight;
  }
  out += "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(left + 1) + "H";
  out += encoded;
  const base::TimePoint finished = shell_.now();
  ui_.imagePaints.took(started, gap);
  // Runs from before the comparison with the last frame, so finding the changed region counts as
  // part of the encoding cost.
  ui_.imageEncodeCost = std::chrono::duration_cast<std::chrono::nanoseconds>(finished - started);
  // A partial paint leaves this time alone; otherwise steady small changes would put off the whole
  // repaint for ever.
  if (!partial) ui_.lastFullPaintAt = finished;
  ui_.imageSequence = picture->sequence;
  ui_.imageWidth = static_cast<int>(w);
  ui_.imageHeight = static_cast<int>(h);
  ui_.lastPaintFrame = picture;
  ui_.lastPaintZoom = zoom;
  ui_.lastPaintViewX = cx;
  ui_.lastPaintViewY = cy;
  ui_.lastPaintMono = mono;
  return true;
}

}  // namespace kestry::terminalui
