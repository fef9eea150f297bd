/*
 * Drives the media page through a Workspace on a clock that the tests move by hand, with a fake
 * controller that notes calls and sent input in a shared record. Some tests put a picture and a
 * phase straight into the page's state, without a session, and read the terminal output of a draw.
 * Others start a session over the fake and wait for its work on the real clock. No event loop
 * runs, so a test must itself call draw, tick, takeUpdate or pictureWritten. A stopped session is
 * finished by a worker, so joinRetired comes before reading what the stop left in the record.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/terminalui/media/mediatesting.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {
namespace {

using namespace std::chrono_literals;

// Different seeds are there to give different pixels; paintPicture skips a frame whose pixels
// equal the last one, however new its sequence.
std::shared_ptr<const mediaFrame> picture(uint32_t seq, int w, int h, int seed) {
  auto f = std::make_shared<mediaFrame>();
  f->sequence = seq;
  f->width = w;
  f->height = h;
  f->pixels = testing::testPixels(w, h, seed);
  return f;
}

// The same picture with one block of pixels changed.
std::shared_ptr<const mediaFrame> touched(const mediaFrame& base, uint32_t seq, int x0, int y0) {
  // Works on a copy, so the base stays what the page last painted. The caller must keep the 40 by
  // 40 block inside the picture.
  auto f = std::make_shared<mediaFrame>(base);
  f->sequence = seq;
  for (int y = y0; y < y0 + 40; ++y) {
    for (int x = x0; x < x0 + 40; ++x) {
      uint8_t* p = &f->pixels[(static_cast<size_t>(y) * f->width + x) * 4];
      // 255 is odd, so 255 - p never equals p and each pixel of the block is sure to change.
      p[0] = 255 - p[0];
      p[1] = 0;
      p[2] = 255;
    }
  }
  return f;
}

class MediaPageTest : public ::testing::Test {
 protected:
  MediaPageTest() : ws_([this] { return now_; }) {
    // A switch set in the environment of the test run would change how pictures are painted.
    unsetenv("KESTRY_TUI_SIXEL_FULL_FRAMES");
    unsetenv("KESTRY_TUI_SIXEL_ADAPTIVE");
    ws_.ui().width = 80;
    ws_.ui().height = 24;
    // Each session gets its own fake, but all write to the one record. record_ is declared before
    // ws_ and so outlives it.
    ws_.hooks().newMediaController = [this] {
      return std::make_unique<testing::FakeMediaController>(&record_);
    };
    ws_.hooks().mediaSessionClock = clock_.clock();
    record_.states = {R"({"phase":"connecting"})"};
  }
  ~MediaPageTest() override {
    unsetenv("KESTRY_TUI_SIXEL_FULL_FRAMES");
    // Runs before ws_ is destroyed, as a destructor's body comes before its members go.
    record_.release.Set();
  }

  // The media page showing a picture, without a session.
  void Showing(std::shared_ptr<const mediaFrame> f) {
    // paintPicture does not ask for a session, so these fields are enough for a draw to paint.
    screenUI& ui = ws_.ui();
    mediaUI& state = ws_.media().ui();
    ui.page = screenMedia;
    state.mediaInline = true;
    state.mediaRate = 30;
    state.mediaState.phase = "active";
    state.mediaFrame = std::move(f);
  }
  std::string Draw() {
    std::string out;
    ws_.draw(out);
    return out;
  }
  // Where the picture of an update went: the cursor move before the Sixel.
  static std::string Placement(const std::string& out) {
    // ESC P opens the device control string that carries Sixel data; the nearest ESC [ before it
    // is the move that placed the picture. Without a Sixel the answer is "(none)", which the tests
    // take for no paint.
    const size_t dcs = out.find("\x1bP");
    if (dcs == std::string::npos) return "(none)";
    const size_t csi = out.rfind("\x1b[", dcs);
    return out.substr(csi, dcs - csi);
  }

  // The main host whose links are recognised, before the workspace reads it.
  struct origin {
    origin() { setenv("KESTRY_INVITATION_ORIGIN", "https://kestry.test", 1); }
  } origin_;
  // An hour past the default time point, because that default stands for "not yet" in fields such
  // as imageDrawnAt and mediaRecoveryAt.
  base::TimePoint now_ = base::TimePoint{} + 1h;
  testing::FakeMediaController::Record record_;
  testing::DrainingClock clock_;
  Workspace ws_;
};

TEST_F(MediaPageTest, InlinePictureLandsInItsBox) {
  const inlineGeometry g = terminalInlineGeometryMode(1920, 1080, 80, 24, 8, 16, false);
  // Left and top are cells counted from zero, width and height are pixels: 512 by 288 is 64 by 18
  // cells, which leaves 8 columns on each side.
  EXPECT_EQ(g, (inlineGeometry{8, 2, 512, 288}));
  EXPECT_EQ(terminalInlineGeometryMode(1920, 1080, 80, 24, 8, 16, true),
            (inlineGeometry{0, 0, 640, 360}));
  Showing(picture(1, 1920, 1080, 1));
  const std::string out = Draw();
  // Cursor positions count from one, so row 2 and column 8 become 3 and 9.
  EXPECT_EQ(Placement(out), "\x1b[3;9H");
  EXPECT_TRUE(ws_.ui().imagePainted);
  EXPECT_EQ(ws_.media().ui().imageWidth, 512);
  EXPECT_EQ(ws_.media().ui().imageHeight, 288);
  EXPECT_EQ(ws_.media().ui().imageSequence, 1u);
}

TEST_F(MediaPageTest, OnlyChangedCellsRepaintAndAWholePaintFollows) {
  auto first = picture(1, 1920, 1080, 1);
  Showing(first);
  const std::string whole = Draw();
  // Within 1/30 s of the last paint a new picture waits.
  auto second = touched(*first, 2, 960, 540);
  ws_.media().ui().mediaFrame = second;
  now_ += 10ms;
  EXPECT_EQ(Placement(Draw()), "(none)");
  // Now 40 ms after the first paint, past the 33.3 ms gap.
  now_ += 30ms;
  const std::string partial = Draw();
  EXPECT_TRUE(ws_.ui().imagePainted);
  // The block lies in the middle of the picture, so a region that covers just the change cannot
  // start at the corner of the box.
  EXPECT_NE(Placement(partial), "\x1b[3;9H");
  EXPECT_LT(partial.size() * 4, whole.size());
  // The same pixels under a new sequence: nothing is painted.
  auto same = std::make_shared<mediaFrame>(*second);
  same->sequence = 3;
  ws_.media().ui().mediaFrame = same;
  now_ += 100ms;
  EXPECT_EQ(Placement(Draw()), "(none)");
  // The sequence is taken over although nothing was painted, so the same frame is not compared
  // again at the next draw.
  EXPECT_EQ(ws_.media().ui().imageSequence, 3u);
  // Two seconds after the whole paint, the next one is whole again.
  now_ += 2s;
  ws_.media().ui().mediaFrame = touched(*first, 4, 100, 100);
  EXPECT_EQ(Placement(Draw()), "\x1b[3;9H");
}

// The loop's hand-off on the fake clock: a tick every 33 ms that wakes up
// to 2 ms late, a new picture every 1/30 s (its decoding as late), each
// painted update written `write` later and nothing painted while one is in
// flight. Returns the pictures painted a second after the first second.
double LoopPaintsPerSecond(Workspace& ws, base::TimePoint& now, int rate,
                           std::chrono::nanoseconds write) {
  using std::chrono::nanoseconds;
  screenUI& ui = ws.ui();
  mediaUI& state = ws.media().ui();
  // Starts from a cleared screen, so the picture of the previous case does not count as already
  // shown.
  ui.clearScreen = true;
  ui.page = screenMedia;
  state.mediaInline = true;
  state.mediaRate = rate;
  state.mediaState.phase = "active";
  std::vector<std::shared_ptr<const mediaFrame>> pictures;
  // Neighbouring pictures differ, since equal ones would be skipped and lower the count. The zero
  // sequence is replaced on arrival by 1, 2 and so on, as zero stands for no picture.
  for (int seed = 0; seed < 4; ++seed) pictures.push_back(picture(0, 64, 36, seed * 50));
  // Fixed delays keep the run repeatable. Ticks go through all seven, arrivals through the first
  // five, so the two do not stay in step.
  const nanoseconds late[] = {0ms, 2ms, 500us, 1500us, 0ms, 1ms, 1800us};
  const nanoseconds kFrame{33'333'333};
  const base::TimePoint start = now, counted = start + 1s, end = start + 3s;
  base::TimePoint tick = start + 33ms;
  std::optional<base::TimePoint> written;
  size_t ticks = 0, arrivals = 0;
  int paints = 0;
  for (;;) {
    const base::TimePoint wake = tick + late[ticks % std::size(late)];
    const base::TimePoint arrival = start + kFrame * arrivals + late[arrivals % 5];
    // The clock jumps to the earliest of three events; with no write in flight the end stands in
    // for it and cannot win before the run is over.
    const base::TimePoint next = std::min({wake, arrival, written.value_or(end)});
    if (next >= end) break;
    now = next;
    // Checked first, so that a tick at the very same moment already finds the terminal free.
    if (written && next == *written) {
      written.reset();
      // Without a session this stops after its figures, so automatic quality cannot alter the rate
      // under test.
      ws.media().pictureWritten(write, 1000);
    } else if (next == arrival) {
      auto f = std::make_shared<mediaFrame>(*pictures[arrivals % pictures.size()]);
      f->sequence = static_cast<uint32_t>(++arrivals);
      state.mediaFrame = std::move(f);
    } else {
      ++ticks;
      // Counted from the schedule and not from the late waking, so delays do not add up.
      tick += 33ms;
      if (written) continue;
      std::string out;
      ws.draw(out);
      if (!ui.imagePainted) continue;
      written = now + write;
      if (now >= counted) ++paints;
    }
  }
  // Two seconds are counted: 60 paints give 30 a second. now stays where the run ended and the
  // next case goes on from there.
  return paints / std::chrono::duration<double>(end - counted).count();
}

TEST_F(MediaPageTest, EveryPictureOfTheFramePollIsPaintedWhenTheTerminalKeepsUp) {
  struct Case {
    int rate;
    std::chrono::nanoseconds write;
    double low, high;  // painted pictures a second
  } cases[] = {
      {30, 4ms, 28.5, 30.4},
      {20, 4ms, 19.0, 20.4},
      // A slow terminal: every other tick finds the last update in flight.
      {30, 45ms, 14.5, 15.6},
      {1, 4ms, 0.9, 1.1},
  };
  // The bounds follow from the 33 ms tick, which allows at most about 30.3 paints a second. With a
  // 45 ms write the tick at 33 ms finds it in flight and the one at 66 ms paints, which makes
  // about 15.
  for (const auto& c : cases) {
    const double got = LoopPaintsPerSecond(ws_, now_, c.rate, c.write);
    EXPECT_GE(got, c.low) << c.rate << " " << c.write.count();
    EXPECT_LE(got, c.high) << c.rate << " " << c.write.count();
  }
}

TEST_F(MediaPageTest, FullFramesSwitchCountsOnlyWhenOne) {
  struct Case {
    const char* value;
    bool whole;
  } cases[] = {{"1", true}, {"true", false}, {"", false}};
  for (const auto& c : cases) {
    setenv("KESTRY_TUI_SIXEL_FULL_FRAMES", c.value, 1);
    ws_.ui().clearScreen = true;
    auto first = picture(10, 1920, 1080, 2);
    Showing(first);
    Draw();
    // Longer than the pacing gap and far below two seconds, so only the switch can make the next
    // paint whole.
    now_ += 100ms;
    ws_.media().ui().mediaFrame = touched(*first, 11, 960, 540);
    EXPECT_EQ(Placement(Draw()) == "\x1b[3;9H", c.whole) << c.value;
  }
}

TEST_F(MediaPageTest, NoPaintOutsideTheActiveInlinePage) {
  // One frame serves the whole test. As it has not been painted, neither pacing nor an equal
  // sequence can explain an empty draw.
  Showing(picture(1, 320, 180, 1));
  ws_.media().ui().mediaSettings = true;
  EXPECT_EQ(Placement(Draw()), "(none)");
  ws_.media().ui().mediaSettings = false;
  ws_.media().ui().mediaState.phase = "connecting";
  EXPECT_EQ(Placement(Draw()), "(none)");
  ws_.media().ui().mediaState.phase = "active";
  ws_.media().ui().mediaInline = false;
  EXPECT_EQ(Placement(Draw()), "(none)");
  ws_.media().ui().mediaInline = true;
  // With every condition restored the same frame is painted, which shows that the conditions held
  // it back.
  EXPECT_NE(Placement(Draw()), "(none)");
}

TEST_F(MediaPageTest, StartAndStopWithAHeldButton) {
  ws_.ui().feature = featureScreen;
  ws_.ui().sixelSupported = true;
  ws_.ui().formInput = "https://x";
  // A remote-control link on the screen form switches the feature.
  EXPECT_EQ(ws_.ui().feature, featureScreen);
  // The host is the one the fixture put into the environment, so the link is recognised and its
  // path names the feature.
  ws_.media().startMedia("https://" + std::string("kestry.test") + "/remote#pair.v1.abc");
  screenUI& ui = ws_.ui();
  mediaUI& state = ws_.media().ui();
  ASSERT_NE(state.media, nullptr);
  EXPECT_EQ(ui.page, screenMedia);
  EXPECT_TRUE(ui.formInput.empty());
  EXPECT_TRUE(state.mediaInline);
  EXPECT_TRUE(state.automatic.mediaAuto);
  EXPECT_EQ(ui.feature, featureRemote);
  EXPECT_EQ(ui.status, "已识别为远程控制邀请，已切换到远程控制；仍需对方授权。");
  // The session joins on its own thread, so this wait uses the real clock, while now_ stands
  // still. approve() serves as the probe: its text changes once the connection is ready.
  const auto deadline = base::Clock::now() + 20s;
  while (state.media->approve().text() == kMediaConnectionNotReady) {
    ASSERT_LT(base::Clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  // Set by hand, so no press was sent and the release will be the only input in the record.
  state.mediaButtonHeld = true;
  state.mediaButton = 1;
  state.mediaX = 300;
  state.mediaY = 400;
  // "q" ends the connection at once and lets the button go first.
  ws_.decodeByte('q');
  EXPECT_EQ(state.media, nullptr);
  EXPECT_FALSE(state.mediaButtonHeld);
  EXPECT_EQ(ui.page, screenHome);
  // The page has already forgotten the session; the stop and the final release are sure to be done
  // only when the worker is joined.
  ws_.joinRetired();
  EXPECT_TRUE(record_.stopped.IsSet());
  std::lock_guard<std::mutex> lock(record_.mu);
  EXPECT_NE(std::find(record_.calls.begin(), record_.calls.end(),
                      "Join remote https://kestry.test/remote#pair.v1.abc"),
            record_.calls.end());
  ASSERT_EQ(record_.sent.size(), 1u);
  // The release carries the last pointer position, so the other side lets go where the button was
  // held.
  EXPECT_EQ(record_.sent[0], R"({"type":"button","x":300,"y":400,"button":1})");
}

// A remote-control session that has joined, on the media page.
void StartRemote(Workspace& ws) {
  // Nothing in here takes updates, so the phase stays as it is until the test sets it. An ASSERT
  // that fails here leaves this helper, not the calling test.
  ws.ui().feature = featureRemote;
  ws.ui().sixelSupported = true;
  ws.media().startMedia("https://kestry.test/remote#pair.v1.abc");
  ASSERT_NE(ws.media().ui().media, nullptr);
  const auto deadline = base::Clock::now() + 20s;
  while (ws.media().ui().media->approve().text() == kMediaConnectionNotReady) {
    ASSERT_LT(base::Clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(MediaPageTest, CtrlCGoesToTheRemoteOnlyInKeyboardMode) {
  StartRemote(ws_);
  screenUI& ui = ws_.ui();
  mediaUI& state = ws_.media().ui();
  state.mediaState.phase = "active";
  state.mediaMode = true;
  // Byte 3 is Ctrl+C. In keyboard mode it must be used up without leaving the workspace.
  EXPECT_EQ(ws_.decodeByte(0x03), InputOutcome::kNone);
  ASSERT_NE(state.media, nullptr);
  EXPECT_EQ(ui.page, screenMedia);
  const auto deadline = base::Clock::now() + 20s;
  // Input is sent off this thread, so the record is polled, with the lock released between looks.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(record_.mu);
      if (record_.sent.size() >= 4) break;
    }
    ASSERT_LT(base::Clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard<std::mutex> lock(record_.mu);
    ASSERT_EQ(record_.sent.size(), 4u);
    // Four events for one byte, with the letter inside the modifier: Control first, C twice,
    // Control last. In another order the remote side would not see the combination.
    EXPECT_NE(record_.sent[0].find("ControlLeft"), std::string::npos) << record_.sent[0];
    EXPECT_NE(record_.sent[1].find("KeyC"), std::string::npos) << record_.sent[1];
    EXPECT_NE(record_.sent[2].find("KeyC"), std::string::npos) << record_.sent[2];
    EXPECT_NE(record_.sent[3].find("ControlLeft"), std::string::npos) << record_.sent[3];
  }

  // Everywhere else on the media page Ctrl+C still leaves the workspace.
  struct Case {
    int feature;
    const char* phase;
    bool keyboard;
  };
  // Each case breaks one condition of remoteKeyboard: keyboard mode, the active phase, then the
  // remote feature.
  const Case quits[] = {
      {featureRemote, "active", false},
      {featureRemote, "connecting", true},
      {featureScreen, "active", true},
  };
  for (const Case& c : quits) {
    SCOPED_TRACE(std::string(c.phase) + (c.keyboard ? " keyboard" : ""));
    // Set again for every case, whatever the previous quit did to the page.
    ui.page = screenMedia;
    ui.feature = c.feature;
    state.mediaState.phase = c.phase;
    state.mediaMode = c.keyboard;
    EXPECT_EQ(ws_.decodeByte(0x03), InputOutcome::kQuit);
  }
  ws_.joinRetired();
}

TEST_F(MediaPageTest, APointerMoveRepaintsOnlyWhenThePointerMoves) {
  StartRemote(ws_);
  mediaUI& state = ws_.media().ui();
  state.mediaInline = true;
  state.mediaState.phase = "active";
  state.mediaFrame = picture(1, 1920, 1080, 1);
  // Feeds a report byte by byte, as the terminal delivers it, and tells whether it made the page
  // dirty.
  auto motion = [&](std::string_view report) {
    ws_.setDirty(false);
    for (char c : report) ws_.decodeByte(static_cast<uint8_t>(c));
    return ws_.dirty();
  };
  // The picture fills columns 9 to 72 and rows 3 to 20.
  const uint64_t inside = state.mediaMouseInside;
  // In this mouse report 35 is motion with no button held, followed by column and row counted from
  // one. Column 20, row 10 lies within the picture.
  EXPECT_TRUE(motion("\x1b[<35;20;10M"));
  EXPECT_EQ(state.mediaMouseInside, inside + 1);
  const uint16_t x = state.mediaX, y = state.mediaY;
  // The same cell gives the same pointer position, so there is nothing to draw; otherwise every
  // repeated report would cost a repaint.
  EXPECT_FALSE(motion("\x1b[<35;20;10M"));
  EXPECT_TRUE(motion("\x1b[<35;30;12M"));
  EXPECT_NE(state.mediaX, x);
  EXPECT_NE(state.mediaY, y);
  ws_.media().stopMedia();
  ws_.joinRetired();
}

TEST_F(MediaPageTest, FramesArePacedByThePaintCostNotTheGapSinceTheLastPaint) {
  ws_.ui().feature = featureScreen;
  ws_.ui().sixelSupported = true;
  ws_.media().startMedia("abandon ability able");
  mediaUI& state = ws_.media().ui();
  ASSERT_NE(state.media, nullptr);
  state.media->setInline(true, 360);
  struct Case {
    std::chrono::nanoseconds encode, write;
    int64_t pollNS;
  } cases[] = {
      // A fast terminal is asked at the full rate although the last paint
      // was 100 ms ago: that gap was the pacing's own wait.
      {8ms, 4ms, 33'333'333},
      // A slow one no faster than three quarters of what a paint costs it.
      {60ms, 40ms, 75'000'000},
      {8ms, 4ms, 33'333'333},
  };
  for (const auto& c : cases) {
    state.imageEncodeCost = c.encode;
    // Set again in each round, because pictureWritten moves it to the present. The fixed 100 ms
    // gap is what makes the rate 10 each time, whatever the cost.
    state.imageDrawnAt = now_ - 100ms;
    ws_.media().pictureWritten(c.write, 1000);
    // Three quarters of 60 + 40 ms is 75 ms. For 8 + 4 ms that would be 9 ms, below the 1/30 s of
    // the full rate, so the full rate holds. The third case shows that one slow paint leaves no
    // trace.
    EXPECT_EQ(state.media->inlinePollNS(), c.pollNS) << c.encode.count();
    EXPECT_NEAR(state.imageFPS, 10.0, 0.01);
  }
  ws_.media().stopMedia();
  ws_.joinRetired();
}

TEST_F(MediaPageTest, StalledPictureIsRecoveredAtMostEveryEightSeconds) {
  ws_.ui().feature = featureScreen;
  ws_.ui().sixelSupported = true;
  ws_.media().startMedia("abandon ability able");
  screenUI& ui = ws_.ui();
  mediaUI& state = ws_.media().ui();
  ASSERT_NE(state.media, nullptr);
  const auto deadline = base::Clock::now() + 20s;
  while (state.media->approve().text() == kMediaConnectionNotReady) {
    ASSERT_LT(base::Clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  // Put in by hand, as takeUpdate is not called here; the frame's age is then entirely up to now_.
  state.mediaState = *parseMediaSnapshot(testing::activeState());
  state.mediaFrame = picture(1, 64, 36, 1);
  state.mediaFrameAt = now_;
  auto configured = [&] {
    // A recovery request runs apart from tick, so it is joined before the calls are counted.
    state.media->joinRecoveryForTesting();
    std::lock_guard<std::mutex> lock(record_.mu);
    return std::count_if(record_.calls.begin(), record_.calls.end(),
                         [](const std::string& c) { return c.rfind("ConfigureVideo", 0) == 0; });
  };
  now_ += 2s;
  ws_.media().tick();
  EXPECT_EQ(configured(), 0);
  // The picture's age goes 4, 5, 11, 12 and 20 s. The first request comes at 4 s, as 2 s was too
  // fresh; 11 s is just seven after it, 12 s is eight, and 20 s is eight after the second.
  const struct {
    std::chrono::seconds step;
    long want;
  } steps[] = {{2s, 1}, {1s, 1}, {6s, 1}, {1s, 2}, {8s, 3}};
  for (const auto& s : steps) {
    now_ += s.step;
    ws_.media().tick();
    EXPECT_EQ(configured(), s.want);
  }
  EXPECT_EQ(ui.status.rfind("画面已停滞 ", 0), 0u) << ui.status;
  // An idle provider is not stalled.
  state.mediaState = *parseMediaSnapshot(testing::activeState(true, /*idle=*/true));
  ui.status.clear();
  // Long enough for both the stall and the next request, so only the idle flag keeps tick quiet.
  now_ += 9s;
  ws_.media().tick();
  EXPECT_EQ(configured(), 3);
  EXPECT_TRUE(ui.status.empty());
  ws_.media().stopMedia();
}

// A PNG that is only its signature and a header claiming 7680x1080.
base::Bytes headerOnlyPNG() {
  base::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  base::Bytes chunk = {'I', 'H', 'D', 'R', 0, 0, 0x1E, 0x00, 0, 0, 0x04, 0x38, 8, 6, 0, 0, 0};
  // The checksum of a PNG chunk covers its type and data but not the length before them, so the
  // length sits in the first array and stays out. It is appended with the highest byte first.
  const uLong crc = crc32(0, chunk.data(), static_cast<uInt>(chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(crc >> shift));
  return out;
}

// A frame refused after the picture has stalled ends the session; whichever
// of the failure and the stall watch's tick comes first, the refusal stays
// on the status line, through the session's end, and no recovery is asked
// for after it.
TEST_F(MediaPageTest, ARefusalAfterAStallWinsOverTheStallNotice) {
  const base::Bytes packet = testing::framePacket(7, 5, 7680, 1080, headerOnlyPNG());
  // Decoded here once just to learn the error text, so the test does not depend on its wording.
  auto refused = decodeTerminalFrame(packet);
  ASSERT_FALSE(refused.ok());
  const std::string refusal = refused.error().text();
  record_.states = {testing::activeState()};
  ws_.ui().feature = featureScreen;
  ws_.ui().sixelSupported = true;
  ws_.media().startMedia("abandon ability able");
  screenUI& ui = ws_.ui();
  mediaUI& state = ws_.media().ui();
  ASSERT_NE(state.media, nullptr);
  state.mediaState = *parseMediaSnapshot(testing::activeState());
  state.mediaFrame = picture(1, 64, 36, 1);
  state.mediaFrameAt = now_;
  now_ += 5s;
  ws_.media().tick();
  ASSERT_EQ(ui.status, "画面已停滞 5 秒；正在尝试恢复。");
  {
    // The provider's next picture is the one refused.
    std::lock_guard<std::mutex> lock(record_.mu);
    // Queued only after the stall notice stands, so the refusal has to replace it.
    record_.frames.push_back(packet);
  }
  auto recoveries = [&] {
    // The loop below ends with the session gone, and the last count is taken after that.
    if (state.media) state.media->joinRecoveryForTesting();
    std::lock_guard<std::mutex> lock(record_.mu);
    return std::count_if(record_.calls.begin(), record_.calls.end(),
                         [](const std::string& c) { return c.rfind("ConfigureVideo", 0) == 0; });
  };
  // Each update is followed by a tick, as a loaded loop takes them.
  bool failed = false;
  long asked = 0;
  const auto deadline = base::Clock::now() + 20s;
  // Ends when takeUpdate finds the queue closed and empty and puts the session away.
  while (state.media) {
    ASSERT_LT(base::Clock::now(), deadline);
    // Waits in real time, up to 100 ms; takeUpdate copes with an empty queue if nothing came.
    base::WaitAny({&state.media->Updates()}, base::Clock::now() + 100ms);
    ws_.media().takeUpdate();
    if (!failed && state.mediaFailed) {
      failed = true;
      // Ticks before the failure may rightly have asked for recovery, so the number so far is
      // noted and must not grow afterwards.
      asked = recoveries();
      EXPECT_EQ(ui.status, refusal);
    }
    // A second a round keeps the picture stalled and would, in time, make another request due.
    now_ += 1s;
    ws_.media().tick();
    if (failed) {
      EXPECT_EQ(ui.status, refusal);
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(ui.status, refusal);
  EXPECT_EQ(recoveries(), asked);
  ws_.joinRetired();
}

}  // namespace
}  // namespace kestry::terminalui
