/*
 * Drives the media input functions with raw terminal bytes, cursor keys and mouse reports, then
 * checks what they send and how they change the control state. FakeHost plays both sides of the
 * dependency: it answers the questions a page would answer and, as the transport, keeps the
 * batches it accepts. Input therefore travels from a handler through mediaTransport() into the
 * recorded batches, while errors come back as status text. The mediaControls object carries mode,
 * pointer, zoom and held button from one call to the next, so the order of steps inside a test
 * matters. Table tests build a new host and new controls for each row to keep rows independent.
 */
#include "internal/terminalui/media/mediainput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestry::terminalui {
namespace {

using namespace std::chrono_literals;

mediaEvent Key(std::string code, bool down) { return {"key", 0, 0, 0, std::move(code), 0, down}; }
mediaEvent Button(uint8_t b, uint16_t x, uint16_t y, bool down) {
  return {"button", x, y, b, "", 0, down};
}
mediaEvent Move(uint16_t x, uint16_t y) { return {"move", x, y, 0, "", 0, false}; }
mediaEvent Wheel(int32_t d) { return {"wheel", 0, 0, 0, "", d, false}; }

// Records what reaches the session and the workspace.
class FakeHost : public mediaPageHost, public mediaInputTransport {
 public:
  // Transport.
  base::Error send(const mediaEvent& e) override {
    // The missing remote feature is checked before failSend, so a screen session reports this text
    // even when both apply. Neither refusal records a batch.
    if (!remote) return base::Error::New("远控尚未就绪");
    if (failSend) return base::Error::New("远控连接已结束");
    // A single event is stored as a batch of one, so expectations have the same form whichever
    // transport method was used.
    batches.push_back({e});
    return {};
  }
  base::Error sendBatch(const mediaBatch& events) override {
    if (!remote) return base::Error::New("远控尚未就绪");
    if (failSend) return base::Error::New("远控输入排队过多；请稍候");
    batches.push_back(events);
    return {};
  }
  // Host.
  mediaInputTransport* mediaTransport() override { return session ? this : nullptr; }
  // Independent of session: a session without remote control still hands out a transport, and that
  // transport then refuses to send.
  bool mediaRemote() const override { return remote; }
  std::string_view mediaPhase() const override { return phase; }
  std::string_view mediaPairingPhase() const override { return pairingPhase; }
  bool sixelSupported() const override { return sixel; }
  mediaPicture picture() const override { return pic; }
  int processorCount() const override { return cores; }
  mediaClockPoint now() const override { return clock; }
  base::Error configureInlineProfile(int height, int fps) override {
    // The request is recorded before the configured error is returned, so a test can see what was
    // asked for even when it was refused.
    profiles.push_back({height, fps});
    return configureErr;
  }
  base::Error confirmWords(std::string_view code) override {
    confirmed.emplace_back(code);
    // Empty and all-space codes both give npos and are refused; a code such as "12" passes. The
    // attempt is recorded in either case.
    return code.find_first_not_of(' ') == std::string_view::npos
               ? base::Error::New("请输入对方显示的核对码")
               : base::Error();
  }
  // Returned by reference: the key handler edits this string in place, and tests read or preset it
  // through code.
  std::string& verificationInput() override { return code; }
  void setStatus(std::string text) override { status = std::move(text); }
  // Clearing session makes mediaTransport() return null from here on, which is how tests reach the
  // state after a stop.
  void stopMediaAndReturnHome() override {
    ++stops;
    session = false;
  }
  // Counted apart from ordinary stops, so a test can tell which of the two ways ended the session.
  void stopMediaAfterFailedRelease(std::string s) override {
    ++failedStops;
    session = false;
    status = std::move(s);
  }
  void resetInlineImage(bool keepFrame) override { resets.push_back(keepFrame); }
  void repaintPicture() override { ++repaints; }
  void clearScreen() override { ++clears; }

  bool session = true;
  bool remote = true;
  bool failSend = false;
  std::string phase = "active";
  std::string pairingPhase;
  bool sixel = true;
  // A 1920x1080 frame on 80 columns and 24 rows of 8x16 pixel cells. The two trailing zeros mean
  // no painted size is given, so the drawn box has to be computed.
  mediaPicture pic{1920, 1080, 80, 24, 8, 16, 0, 0};
  int cores = 8;
  // Moves only when a test changes it, which makes the timing cases exact. The start differs from
  // a default time point, so a timestamp copied from it can be told from one never set.
  mediaClockPoint clock{100s};
  base::Error configureErr;
  std::vector<mediaProfile> profiles;
  std::vector<std::string> confirmed;
  std::string code;
  std::string status;
  int stops = 0, failedStops = 0, repaints = 0, clears = 0;
  std::vector<bool> resets;
  std::vector<mediaBatch> batches;
};

class MediaInputTest : public ::testing::Test {
 protected:
  // Only the fixture's own controls get this; tests that build their own mediaControls set
  // mediaInline themselves where they need it.
  MediaInputTest() { c_.mediaInline = true; }
  // Feeds the bytes one at a time to the same controls, so an earlier byte can change what a later
  // one means: in "i " the space comes after the attempt to enter keyboard mode.
  void Keys(std::string_view keys) {
    for (char k : keys) handleMediaKey(c_, host_, static_cast<uint8_t>(k));
  }
  FakeHost host_;
  mediaControls c_;
};

TEST(MediaKeyNames, USLayoutTable) {
  struct Case {
    uint8_t key;
    std::optional<mediaKeyName> want;
  };
  // Bytes 8 and 127 share one name, as do 13 and 10. A shifted character gives the name of its
  // physical key plus true, so '(' is Digit9 with shift. Byte 1 has no name here although keyboard
  // mode sends it as Ctrl+A, so control letters are resolved outside this lookup.
  const std::vector<Case> cases = {
      {8, mediaKeyName{"Backspace", false}},
      {127, mediaKeyName{"Backspace", false}},
      {9, mediaKeyName{"Tab", false}},
      {13, mediaKeyName{"Enter", false}},
      {10, mediaKeyName{"Enter", false}},
      {' ', mediaKeyName{"Space", false}},
      {'7', mediaKeyName{"Digit7", false}},
      {'q', mediaKeyName{"KeyQ", false}},
      {'Q', mediaKeyName{"KeyQ", true}},
      {'\'', mediaKeyName{"Quote", false}},
      {'`', mediaKeyName{"Backquote", false}},
      {'~', mediaKeyName{"Backquote", true}},
      {'(', mediaKeyName{"Digit9", true}},
      {')', mediaKeyName{"Digit0", true}},
      {'"', mediaKeyName{"Quote", true}},
      {'_', mediaKeyName{"Minus", true}},
      {'|', mediaKeyName{"Backslash", true}},
      {'?', mediaKeyName{"Slash", true}},
      {1, std::nullopt},
      {27, std::nullopt},
      {0xC3, std::nullopt},
      {0x80, std::nullopt},
  };
  // The cast prints the failing key as a number; a uint8_t would be streamed as a character,
  // unreadable for control bytes.
  for (const Case& c : cases) EXPECT_EQ(terminalKeyCode(c.key), c.want) << int(c.key);
}

TEST(MediaKeyNames, ModifierOrderAndEncoding) {
  // The modifier parameter is one more than a bit mask of shift 1, alt 2 and control 4. Here 8 - 1
  // = 7 sets all three. They are released in the reverse order of pressing, with the key itself
  // innermost.
  EXPECT_EQ(mediaKeyBatch("KeyX", 8),
            (mediaBatch{Key("ShiftLeft", true), Key("AltLeft", true), Key("ControlLeft", true),
                        Key("KeyX", true), Key("KeyX", false), Key("ControlLeft", false),
                        Key("AltLeft", false), Key("ShiftLeft", false)}));
  EXPECT_EQ(encodeMediaEvent(Button(2, 10, 20, true)),
            R"({"button":2,"down":true,"type":"button","x":10,"y":20})");
  // A key going up has no "down" member at all, so the receiver has to read its absence as false.
  // Members come in alphabetical order, which matters because the comparison is on the exact text.
  EXPECT_EQ(encodeMediaEvent(Key("KeyA", false)), R"({"code":"KeyA","type":"key"})");
  EXPECT_EQ(encodeMediaEvent(Wheel(-120)), R"({"delta":-120,"type":"wheel"})");
}

// One byte yields one batch holding both press and release, with modifiers around them, so a key
// is never left down between two sends. A byte without a key sends nothing and only sets the
// status.
TEST_F(MediaInputTest, KeyboardModeKeys) {
  struct Case {
    const char* name;
    uint8_t key;
    std::vector<mediaBatch> want;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"Ctrl+A",
       1,
       {{Key("ControlLeft", true), Key("KeyA", true), Key("KeyA", false),
         Key("ControlLeft", false)}},
       ""},
      {"A",
       'A',
       {{Key("ShiftLeft", true), Key("KeyA", true), Key("KeyA", false), Key("ShiftLeft", false)}},
       ""},
      {"a", 'a', {{Key("KeyA", true), Key("KeyA", false)}}, ""},
      {"~",
       '~',
       {{Key("ShiftLeft", true), Key("Backquote", true), Key("Backquote", false),
         Key("ShiftLeft", false)}},
       ""},
      {"Ctrl+C goes to the remote",
       3,
       {{Key("ControlLeft", true), Key("KeyC", true), Key("KeyC", false),
         Key("ControlLeft", false)}},
       ""},
      {"Tab is a key of its own", 9, {{Key("Tab", true), Key("Tab", false)}}, ""},
      {"q is typed", 'q', {{Key("KeyQ", true), Key("KeyQ", false)}}, ""},
      {"a UTF-8 byte", 0xC3, {}, std::string(kMediaKeyUnmapped)},
      {"ESC byte unmapped", 27, {}, std::string(kMediaKeyUnmapped)},
  };
  for (const Case& tc : cases) {
    FakeHost host;
    mediaControls c;
    c.mediaMode = true;
    handleMediaKey(c, host, tc.key);
    EXPECT_EQ(host.batches, tc.want) << tc.name;
    EXPECT_EQ(host.status, tc.status) << tc.name;
    // Ctrl+C and q would be natural ways to quit, but in keyboard mode they belong to the remote
    // side and must not end the session.
    EXPECT_EQ(host.stops, 0) << tc.name;
  }
}

TEST_F(MediaInputTest, ControlKeysOutsideKeyboardMode) {
  c_.mediaMode = true;
  // Byte 7 is Ctrl+G. Its first press only leaves keyboard mode; the same byte then ends the
  // session because the mode has changed.
  handleMediaKey(c_, host_, 7);
  EXPECT_FALSE(c_.mediaMode);
  EXPECT_EQ(host_.status, "键盘模式已关闭。");
  EXPECT_EQ(host_.stops, 0);
  handleMediaKey(c_, host_, 7);  // Ctrl+G in pointer mode stops
  EXPECT_EQ(host_.stops, 1);
  // Ctrl+G is the one way out by control key, so it must not be forwarded the way Ctrl+A and
  // Ctrl+C are.
  EXPECT_TRUE(host_.batches.empty());
  // Without a session only Enter and q act.
  handleMediaKey(c_, host_, 'x');
  EXPECT_EQ(host_.stops, 1);
  // The host counts this call too, so stops reaches 2 although the session had already ended with
  // the first.
  handleMediaKey(c_, host_, 13);
  EXPECT_EQ(host_.stops, 2);
}

TEST_F(MediaInputTest, WordVerification) {
  host_.phase = "answer";
  host_.pairingPhase = "words-verification";
  // While a code is being typed q is an ordinary character, not the quit key it is in pointer
  // mode.
  Keys("12q");
  EXPECT_EQ(host_.code, "12q");
  EXPECT_EQ(host_.stops, 0);
  // Backspace removes the q, leaving "12"; byte 1 then changes nothing.
  handleMediaKey(c_, host_, 127);
  handleMediaKey(c_, host_, 1);  // control bytes are ignored
  EXPECT_EQ(host_.code, "12");
  handleMediaKey(c_, host_, 13);
  EXPECT_EQ(host_.confirmed, std::vector<std::string>{"12"});
  EXPECT_EQ(host_.status, "核对码已提交，等待对方授权。");
  // The typed code is cleared once submitted, so the next attempt starts empty.
  EXPECT_EQ(host_.code, "");
  // Input stops growing at 64 bytes; the last 6 of these 70 digits are dropped and the earlier
  // ones kept.
  Keys(std::string(70, '9'));
  EXPECT_EQ(host_.code.size(), 64u);
  // A blank code is still handed to the host, whose error text becomes the status. The input is
  // cleared on failure as well.
  host_.code = "  ";
  handleMediaKey(c_, host_, 13);
  EXPECT_EQ(host_.status, "请输入对方显示的核对码");
  EXPECT_EQ(host_.code, "");
}

TEST_F(MediaInputTest, PointerModeTable) {
  c_.mediaX = 1000;
  c_.mediaY = 2000;
  // Space and Enter click button 0, r and R click button 1, and plus and minus turn the wheel by
  // 120 units each way. Clicks land on the stored pointer, here (1000, 2000).
  Keys(" rR+-");
  handleMediaKey(c_, host_, 13);
  EXPECT_EQ(host_.batches, (std::vector<mediaBatch>{
                               {Button(0, 1000, 2000, true), Button(0, 1000, 2000, false)},
                               {Button(1, 1000, 2000, true), Button(1, 1000, 2000, false)},
                               {Button(1, 1000, 2000, true), Button(1, 1000, 2000, false)},
                               {Wheel(120)},
                               {Wheel(-120)},
                               {Button(0, 1000, 2000, true), Button(0, 1000, 2000, false)},
                           }));
  // Counts events, not batches: four clicks of two events and two wheel turns make 8 + 2 = 10.
  EXPECT_EQ(c_.mediaInputQueued, 10u);
  // An unassigned letter is dropped, so the batch count stays at 6.
  Keys("x");
  EXPECT_EQ(host_.batches.size(), 6u);
  Keys("i");
  EXPECT_TRUE(c_.mediaMode);
  EXPECT_EQ(host_.status, "键盘模式：输入发给对方；Ctrl+G 返回指针模式。");
  // Escape leaves keyboard mode first and keeps the session; q in pointer mode is what ends it
  // below.
  mediaEscape(c_, host_);
  EXPECT_FALSE(c_.mediaMode);
  EXPECT_EQ(host_.status, "已返回指针模式。");
  Keys("q");
  EXPECT_EQ(host_.stops, 1);
}

TEST_F(MediaInputTest, SettingsPanelAndPictureKeys) {
  Keys("s");
  EXPECT_TRUE(c_.mediaSettings);
  EXPECT_EQ(host_.status, "画面设置已打开；按 S 或 Esc 返回。");
  // With the panel open F is refused with a hint, so the immersive flag stays off.
  Keys("F");
  EXPECT_EQ(host_.status, "设置里可用 A、1–4、Z、P、C；按 S 或 Esc 返回画面。");
  EXPECT_FALSE(c_.mediaImmersive);
  // A number key fixes the quality by hand, which leaves automatic mode off, and resets the image
  // without keeping the frame.
  Keys("2");
  EXPECT_EQ(host_.profiles, (std::vector<mediaProfile>{{720, 30}}));
  EXPECT_EQ(c_.mediaQuality, 720);
  EXPECT_FALSE(c_.automatic.mediaAuto);
  EXPECT_EQ(host_.resets, std::vector<bool>{false});
  EXPECT_EQ(host_.status,
            "已进入终端图像，正在请求等效 720p；原画面比例保持不变，实际显示尺寸取决于终端窗口。");
  Keys("4");
  EXPECT_EQ(host_.profiles.back(), (mediaProfile{1440, 20}));
  // From here the host refuses. The 1 key must leave mediaQuality at the last accepted value,
  // 1440, so the controls keep matching the stream in use.
  host_.configureErr = base::Error::New("SCREEN_OPTIONS_BUSY");
  Keys("1");
  EXPECT_EQ(host_.status, "终端图像切换失败：SCREEN_OPTIONS_BUSY");
  EXPECT_EQ(c_.mediaQuality, 1440);
  // Escape closes only the panel; stops stays 0.
  mediaEscape(c_, host_);
  EXPECT_FALSE(c_.mediaSettings);
  EXPECT_EQ(host_.stops, 0);

  // Without image support a quality key gets an explanation instead of a switch.
  host_.sixel = false;
  Keys("3");
  EXPECT_EQ(host_.status, "当前终端未报告图像支持；画质档位仅在图像模式可用。");
  Keys("g");
  EXPECT_EQ(host_.status, "画面始终在当前终端显示；按 1–4 调整画质。");
}

TEST_F(MediaInputTest, ZoomCyclesAndUpgrades) {
  std::vector<int> zooms;
  for (int i = 0; i < 4; ++i) {
    Keys("z");
    zooms.push_back(c_.mediaZoom);
  }
  // Zoom wraps from 4 back to 1, so four presses return to the starting size.
  EXPECT_EQ(zooms, (std::vector<int>{2, 3, 4, 1}));
  EXPECT_EQ(host_.status, "终端局部放大 1 倍；按 Z 可继续切换。");

  // Pixel view under automatic quality asks for 1080, 20 fps on 2 cores.
  c_.automatic.mediaAuto = true;
  c_.mediaQuality = 480;
  // The core count decides the frame rate: 2 cores give 20 fps at 1080, while 8 cores give 30
  // further down.
  host_.cores = 2;
  Keys("p");
  EXPECT_TRUE(c_.mediaPixelView);
  EXPECT_EQ(host_.profiles, (std::vector<mediaProfile>{{1080, 20}}));
  // The automatic timer restarts at the moment of the manual request.
  EXPECT_EQ(c_.automatic.mediaAutoAt, host_.clock);
  Keys("p");
  EXPECT_FALSE(c_.mediaPixelView);
  // Leaving pixel view makes no new request, so the list still holds one entry.
  EXPECT_EQ(host_.profiles.size(), 1u);

  // Immersive on a large window: the ceiling is asked for; a refusal turns
  // immersive off again.
  host_.pic.columns = 200;
  // 200 columns of 8 pixels and 60 rows of 16 give a window of 1600x960 pixels, room for more than
  // the 720 set below.
  host_.pic.rows = 60;
  host_.configureErr = base::Error::New("X");
  c_.mediaQuality = 720;
  Keys("f");
  EXPECT_EQ(host_.profiles.back(), (mediaProfile{1080, 20}));
  EXPECT_FALSE(c_.mediaImmersive);
  EXPECT_EQ(host_.status, "沉浸画面请求高清失败：X");
  host_.configureErr = {};
  host_.cores = 8;
  Keys("f");
  EXPECT_TRUE(c_.mediaImmersive);
  EXPECT_EQ(host_.profiles.back(), (mediaProfile{1080, 30}));
  // The quality is raised only after the host accepts; the refused attempt above had to undo the
  // immersive flag.
  EXPECT_EQ(c_.mediaQuality, 1080);
  EXPECT_EQ(host_.resets.back(), true);  // the picture is kept
}

TEST_F(MediaInputTest, ScreenSessionPansButSendsNothing) {
  host_.remote = false;
  c_.mediaZoom = 2;
  // With zoom at 2 the key moves the local point and recentres the view on it before the send is
  // refused. Panning therefore works without remote control, and the refusal shows only as status.
  handleMediaCursorKey(c_, host_, "ArrowRight", 1);
  EXPECT_GT(c_.mediaX, 32767);
  EXPECT_EQ(c_.mediaViewX, c_.mediaX);
  EXPECT_EQ(host_.repaints, 1);
  EXPECT_EQ(host_.status, "远控尚未就绪");
  // A refused event does not count as queued.
  EXPECT_EQ(c_.mediaInputQueued, 0u);
  Keys("i ");  // no keyboard mode, no clicks in a screen session
  EXPECT_FALSE(c_.mediaMode);
  EXPECT_TRUE(host_.batches.empty());
}

TEST_F(MediaInputTest, KeyStepIsHalfACellOfThePicture) {
  // 1920x1080 at 80x24 of 8x16 is drawn 512x288: half a cell (4 px) of the
  // picture is 4 * 65535 / 512 units.
  handleMediaCursorKey(c_, host_, "ArrowLeft", 1);
  // Integer division gives 262140 / 512 = 511, so the pointer moves from 32767 to 32256.
  EXPECT_EQ(c_.mediaX, 32767 - 4 * 65535 / 512);
  handleMediaCursorKey(c_, host_, "ArrowDown", 1);
  // Half a row is 8 pixels of 288: 524280 / 288 = 1820, which leads to 34587.
  EXPECT_EQ(c_.mediaY, 32767 + 8 * 65535 / 288);
  // Each move carries the absolute position, so the unchanged x is sent along with the new y.
  EXPECT_EQ(host_.batches.back(), (mediaBatch{Move(c_.mediaX, c_.mediaY)}));
  // Parameter 5 is control, since 5 - 1 = 4. The arrow is dropped whole, and no plain move is sent
  // in its place.
  handleMediaCursorKey(c_, host_, "ArrowLeft", 5);  // modifiers do nothing in pointer mode
  EXPECT_EQ(host_.batches.size(), 2u);
  host_.pic.frameWidth = 0;  // no picture: 1024 units
  handleMediaCursorKey(c_, host_, "ArrowRight", 1);
  EXPECT_EQ(c_.mediaX, 32767 - 4 * 65535 / 512 + 1024);
  // Many steps down stop at 65535, the end of the coordinate range, instead of wrapping round to
  // the top.
  for (int i = 0; i < 100; ++i) mediaMove(c_, host_, 0, 1);
  EXPECT_EQ(c_.mediaY, 65535);
  c_.mediaMode = true;
  // In keyboard mode the same function types the key; parameter 2 is shift, so Shift+Tab goes out
  // as one batch.
  handleMediaCursorKey(c_, host_, "Tab", 2);
  EXPECT_EQ(host_.batches.back(), (mediaBatch{Key("ShiftLeft", true), Key("Tab", true),
                                              Key("Tab", false), Key("ShiftLeft", false)}));
}

// The picture of these cases: 1920x1080 on 80x24 cells of 8x16, drawn
// 512x288 at column 8, row 2 (0-based), so the cell (8, 2) is its corner.
TEST_F(MediaInputTest, MouseReportsTable) {
  // One SGR mouse report: params is "button;column;row" with 1-based cells, and pressed tells the
  // press ending from the release ending.
  struct Report {
    std::string params;
    bool pressed;
    mediaNanos later = 0ms;  // clock step before the report
  };
  // A case lists reports sent in order to the same controls, the batches they must cause and
  // whether a button is still down at the end.
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::vector<mediaBatch> want;
    bool held;
  };
  // Cell (9, 3) 1-based is the picture's top-left cell; its centre, box
  // pixel (4, 8), is picture pixel (15, 30).
  const uint16_t x0 = 15 * 65535 / 1920, y0 = 30 * 65535 / 1080;
  // Takes cells as reports write them, 1-based, and subtracts 1 for mediaPointerAt. Expected
  // points thus come from the mapping itself, and the table checks which events are sent.
  auto at = [](int col, int row) {
    mediaControls c;
    c.mediaInline = true;
    EXPECT_TRUE(mediaPointerAt(c, {1920, 1080, 80, 24, 8, 16, 0, 0}, col - 1, row - 1));
    return std::pair<uint16_t, uint16_t>{c.mediaX, c.mediaY};
  };
  const auto [ax, ay] = at(20, 10);
  const auto [bx, by] = at(30, 12);
  // Ties the mapping to values worked out by hand. The frame is 1920 / 512 = 3.75 times the box,
  // so pixel (4, 8) becomes (15, 30), giving the units 511 and 1820.
  EXPECT_EQ(at(9, 3), (std::pair<uint16_t, uint16_t>{x0, y0}));
  // In a button code 32 marks motion, so 32 is a left drag and 35 a move with no button, while 64
  // and 65 are the wheel. Middle and right swap numbers on the way out: code 1 is sent as 2 and
  // code 2 as 1. In the hover case the report after 10 ms is dropped and the next, 40 ms after the
  // last sent move, passes; drags are not thinned.
  const std::vector<Case> cases = {
      {"left click",
       {{"0;20;10", true}, {"0;20;10", false}},
       {{Button(0, ax, ay, true)}, {Button(0, ax, ay, false)}},
       false},
      {"middle is 2", {{"1;20;10", true}}, {{Button(2, ax, ay, true)}}, true},
      {"right is 1", {{"2;20;10", true}}, {{Button(1, ax, ay, true)}}, true},
      {"button 3 press ignored", {{"3;20;10", true}}, {}, false},
      {"second press while held ignored",
       {{"0;20;10", true}, {"2;30;12", true}},
       {{Button(0, ax, ay, true)}},
       true},
      {"drag ending outside releases at the last point",
       {{"0;20;10", true}, {"32;30;12", true, 1ms}, {"32;2;2", true, 1ms}, {"0;2;2", false}},
       {{Button(0, ax, ay, true)}, {Move(bx, by)}, {Button(0, bx, by, false)}},
       false},
      {"press outside ignored", {{"0;2;2", true}, {"0;2;2", false}}, {}, false},
      {"wheel down, its release sends nothing",
       {{"65;20;10", true}, {"65;20;10", false}},
       {{Wheel(-120)}},
       false},
      {"wheel up", {{"64;20;10", true}}, {{Wheel(120)}}, false},
      {"hover thinned to 30 ms",
       {{"35;20;10", true, 100ms}, {"35;30;12", true, 10ms}, {"35;30;12", true, 30ms}},
       {{Move(ax, ay)}, {Move(bx, by)}},
       false},
      {"drag passes every report",
       {{"0;20;10", true}, {"32;30;12", true, 1ms}, {"32;20;10", true, 10ms}},
       {{Button(0, ax, ay, true)}, {Move(bx, by)}, {Move(ax, ay)}},
       true},
      {"malformed reports ignored",
       {{"0;0;10", true},
        {"0;20;0", true},
        {"128;20;10", true},
        {"0;20", true},
        {"0;20;10;1", true},
        {"a;20;10", true},
        {"0;;10", true},
        {"", true},
        {"-1;20;10", true},
        {"0;99999999999;10", true}},
       {},
       false},
  };
  for (const Case& tc : cases) {
    FakeHost host;
    mediaControls c;
    c.mediaInline = true;
    for (const Report& r : tc.reports) {
      // The clock moves before the report is handled, so a first report with a step of 100ms
      // arrives at 100.1 seconds.
      host.clock += r.later;
      handleTerminalMouse(c, host, r.params, r.pressed);
    }
    EXPECT_EQ(host.batches, tc.want) << tc.name;
    EXPECT_EQ(c.mediaButtonHeld, tc.held) << tc.name;
    // A release is owed exactly when a button is held, so both answers must agree after each case.
    EXPECT_EQ(heldButtonRelease(c).has_value(), tc.held) << tc.name;
  }
}

// Each row breaks one condition while the others hold, so each is shown to block the mouse by
// itself.
TEST_F(MediaInputTest, MouseOnlyInActiveRemotePointerMode) {
  struct Case {
    const char* name;
    bool session, remote;
    const char* phase;
    bool keyboard;
  };
  for (const Case& tc : std::vector<Case>{{"no session", false, true, "active", false},
                                          {"screen", true, false, "active", false},
                                          {"approval", true, true, "approval", false},
                                          {"keyboard mode", true, true, "active", true}}) {
    FakeHost host;
    host.session = tc.session;
    host.remote = tc.remote;
    host.phase = tc.phase;
    mediaControls c;
    c.mediaInline = true;
    c.mediaMode = tc.keyboard;
    handleTerminalMouse(c, host, "0;20;10", true);
    EXPECT_TRUE(host.batches.empty()) << tc.name;
    // A refused report is not counted either, so the check comes before the counter.
    EXPECT_EQ(c.mediaMouseReports, 0u) << tc.name;
    EXPECT_FALSE(mediaWantsMotionReports(true, tc.session, tc.remote, tc.phase, tc.keyboard, false))
        << tc.name;
  }
  // The base case that allows motion reports. Changing only the last argument, or only the first,
  // turns them off again.
  EXPECT_TRUE(mediaWantsMotionReports(true, true, true, "active", false, false));
  EXPECT_FALSE(mediaWantsMotionReports(true, true, true, "active", false, true));
  EXPECT_FALSE(mediaWantsMotionReports(false, true, true, "active", false, false));
}

TEST_F(MediaInputTest, FailedReleaseStopsTheSession) {
  handleTerminalMouse(c_, host_, "0;20;10", true);
  ASSERT_TRUE(c_.mediaButtonHeld);
  // Set after the press went through, so that only the release fails and a button is really held
  // on the remote side.
  host_.failSend = true;
  handleTerminalMouse(c_, host_, "0;20;10", false);
  EXPECT_EQ(host_.failedStops, 1);
  EXPECT_EQ(host_.status, "鼠标释放未送达，已断开远控以释放按键。");
  // Still held: the stop that follows owes the remote side one release.
  const auto release = heldButtonRelease(c_);
  // Keeping the held flag after the failure is what lets the stop produce this release, at the
  // pointer's last position.
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(*release, Button(0, c_.mediaX, c_.mediaY, false));
}

TEST_F(MediaInputTest, BoxFromThePaintedSize) {
  // 80 columns of 10x20 cells and a painted picture 600 pixels wide: the
  // box starts at column (80 - 60) / 2 = 10.
  const mediaPicture p{1920, 1080, 80, 24, 10, 20, 600, 338};
  mediaControls c;
  c.mediaInline = true;
  // 600 pixels at 10 per cell cover 60 columns, so columns 10 to 69 hit the picture and 9 and 70
  // miss it.
  EXPECT_FALSE(mediaPointerAt(c, p, 9, 5));
  EXPECT_TRUE(mediaPointerAt(c, p, 10, 5));
  // The centre of the first cell is 5 pixels in: 5 * 1920 / 600 = 16 frame pixels, and 16 * 65535
  // / 1920 = 546 units.
  EXPECT_EQ(c.mediaX, 5 * 1920 / 600 * 65535 / 1920);
  EXPECT_TRUE(mediaPointerAt(c, p, 69, 5));
  EXPECT_FALSE(mediaPointerAt(c, p, 70, 5));
  // An open settings panel covers the picture, so a cell that would otherwise hit is refused.
  c.mediaSettings = true;
  EXPECT_FALSE(mediaPointerAt(c, p, 30, 5));
}

TEST_F(MediaInputTest, CursorFollowsThePointer) {
  const mediaPicture p{1920, 1080, 80, 24, 8, 16, 0, 0};
  mediaControls c;
  c.mediaInline = true;
  auto cell = remotePointerCell(c, p, true);
  ASSERT_TRUE(cell.has_value());
  // The centre of a 512x288 box at column 8, row 2 (0-based).
  EXPECT_EQ(*cell, (mediaCell{8 + 255 / 8 + 1, 2 + 143 / 16 + 1}));
  std::string out;
  writeMediaPointer(c, cell, out);
  // The first write also sets the cursor shape, a steady bar. The position sequence puts the row
  // before the column.
  EXPECT_EQ(out, "\x1b[6 q\x1b[11;40H\x1b[?25h");
  out.clear();
  writeMediaPointer(c, cell, out);
  // The controls remember that the shape was set, so later writes only move and show the cursor.
  EXPECT_EQ(out, "\x1b[11;40H\x1b[?25h");
  // Magnified around the top-left corner, the centre pointer is off view.
  c.mediaZoom = 4;
  c.mediaViewX = c.mediaViewY = 0;
  cell = remotePointerCell(c, p, true);
  EXPECT_FALSE(cell.has_value());
  out.clear();
  writeMediaPointer(c, cell, out);
  EXPECT_EQ(out, "\x1b[?25l");
  out.clear();
  writeMediaPointer(c, cell, out);
  // Hiding is remembered as well: a cursor already hidden costs no further output.
  EXPECT_EQ(out, "");
  // Centring the view on the pointer brings it back into the magnified part, at the same zoom.
  c.mediaViewX = c.mediaViewY = 32767;
  EXPECT_TRUE(remotePointerCell(c, p, true).has_value());
  EXPECT_FALSE(remotePointerCell(c, p, false).has_value());
  // Mapping a cell and showing it again gives the same cell.
  c.mediaZoom = 1;
  // The mapping takes 0-based cells and the answer is 1-based, so (30, 10) comes back as (31, 11).
  ASSERT_TRUE(mediaPointerAt(c, p, 30, 10));
  EXPECT_EQ(remotePointerCell(c, p, true), (mediaCell{31, 11}));
}

}  // namespace
}  // namespace kestry::terminalui
