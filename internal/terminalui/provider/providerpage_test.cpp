/*
 * Checks the provide pages at three levels: free functions over a bare providerPage, a
 * providerSession driven by the scripted FakeProvider, and whole key sequences sent through a
 * Workspace. The scripted tests share a FakeProvider::Record with the session, so its call list is
 * read under its mutex. Where that record is gated, a token pushed into gate lets one State call
 * answer, which keeps polling in step with the test: push a token, wait for the update, apply it,
 * then check status, rows and calls.
 */
#include "internal/terminalui/provider/providerpage.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/provider/providertesting.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {
namespace {

using namespace std::chrono_literals;

using testing::FakeProvider;

// Stands in for the workspace in tests without one: it keeps the latest status text, counts the
// returns home and logs copy requests in order.
class FakePageHost : public providerPageHost {
 public:
  void setStatus(std::string text) override { status_ = std::move(text); }
  const std::string& status() const override { return status_; }
  void returnHome() override { ++homes; }
  // The label goes first in the log although it is the second argument, so copying the words "a b
  // c" is stored as "三词短码:a b c".
  void requestClipboard(std::string_view value, std::string_view label) override {
    copies.push_back(std::string(label) + ":" + std::string(value));
  }
  std::string status_;
  int homes = 0;
  std::vector<std::string> copies;
};

// Each row is one key press on one option: 0 automatic, 1 compression, 2 frame rate, 3 height, 4
// bitrate. An accepted press on options 1 to 4 also turns Automatic off, even when the value
// itself stays as it was.
TEST(ProviderPageTest, OptionCyclingTable) {
  struct Case {
    const char* name;
    int option;
    // -1 is a step left, +1 a step right.
    int delta;
    screenvideo::Options before;
    screenvideo::Options after;
    // The text cycleProviderOption returns; empty unless the press was refused.
    std::string status;
  };
  auto opts = [](bool automatic, std::string compression, int64_t fps, int64_t height,
                 int64_t mbps) {
    screenvideo::Options o;
    o.Automatic = automatic;
    o.Compression = std::move(compression);
    o.FPS = fps;
    o.MaxHeight = height;
    o.BitrateMbps = mbps;
    return o;
  };
  // The lists wrap at both ends. A number that is not in its list lands on the first entry
  // whichever way it is stepped: 25 FPS goes to 20, height 480 goes to 0. An unknown compression
  // keeps its name instead. Under "direct" the bitrate press is refused as a whole, so Automatic
  // stays on there.
  const std::vector<Case> cases = {
      {"automatic toggles either way", 0, -1, opts(true, "light", 30, 0, 0),
       opts(false, "light", 30, 0, 0), ""},
      {"automatic back on", 0, +1, opts(false, "light", 30, 0, 0), opts(true, "light", 30, 0, 0),
       ""},
      {"compression right", 1, +1, opts(true, "light", 30, 0, 0), opts(false, "extreme", 30, 0, 0),
       ""},
      {"compression wraps left", 1, -1, opts(true, "direct", 30, 0, 0),
       opts(false, "extreme", 30, 0, 0), ""},
      {"unknown compression unchanged", 1, +1, opts(true, "terminal", 30, 0, 0),
       opts(false, "terminal", 30, 0, 0), ""},
      {"frame rate left from 20 gives 120", 2, -1, opts(true, "light", 20, 0, 0),
       opts(false, "light", 120, 0, 0), ""},
      {"frame rate 25 becomes 20", 2, +1, opts(true, "light", 25, 0, 0),
       opts(false, "light", 20, 0, 0), ""},
      {"height right from 2160 gives automatic", 3, +1, opts(true, "light", 30, 2160, 0),
       opts(false, "light", 30, 0, 0), ""},
      {"height 480 becomes automatic", 3, -1, opts(true, "light", 30, 480, 0),
       opts(false, "light", 30, 0, 0), ""},
      {"bitrate right", 4, +1, opts(true, "light", 30, 0, 50), opts(false, "light", 30, 0, 100),
       ""},
      {"bitrate wraps", 4, +1, opts(true, "light", 30, 0, 100), opts(false, "light", 30, 0, 0), ""},
      {"bitrate with direct keeps everything", 4, +1, opts(true, "direct", 30, 0, 5),
       opts(true, "direct", 30, 0, 5), "无压缩模式不使用目标码率。"},
  };
  for (const Case& c : cases) {
    // A fresh page per row, so that no option or index carries over from the row before.
    providerPage p;
    p.providerOptions = c.before;
    p.sourceOptionIndex = c.option;
    EXPECT_EQ(cycleProviderOption(p, c.delta), c.status) << c.name;
    EXPECT_EQ(p.providerOptions, c.after) << c.name;
  }
  // "direct" wins over the number: 5 Mbps is not shown at all. Otherwise 0 reads as automatic, for
  // bitrate and height alike.
  EXPECT_EQ(providerBitrateLabel(5, "direct"), "无压缩模式不适用");
  EXPECT_EQ(providerBitrateLabel(0, "light"), "自动");
  EXPECT_EQ(providerBitrateLabel(20, "light"), "20 Mbps");
  EXPECT_EQ(providerResolutionLabel(0), "自动");
  EXPECT_EQ(providerResolutionLabel(1440), "1440p");
}

TEST(ProviderPageTest, NoCaptureHere) {
  auto sources = loadProviderSources();
  // ASSERT rather than EXPECT, since error() is read next and needs a failed result. The test
  // expects to run where screen capture is not available.
  ASSERT_FALSE(sources.ok());
  EXPECT_EQ(sources.error().text(), "当前系统没有本机画面采集能力");
}

TEST(ProviderPageTest, SourceAndOptionPages) {
  providerPage p;
  // The first title holds a line break, to show that it is drawn as one row. The second id asks
  // for a region that has not been picked, and the third is a plain screen.
  p.providerSources = {{"Editor", false, "window:1a:7", "notes\nline two", {}},
                       {"", false, "region-select", "区域", {}},
                       {"", false, "primary", "主屏幕", {}}};
  resetProviderOptions(p);
  EXPECT_EQ(p.providerOptions.Compression, "light");
  EXPECT_TRUE(p.providerOptions.Automatic);
  // With three sources, one step back from index 0 wraps to 2, and one step forward from there
  // wraps to 0.
  moveProviderSelection(p, screenSource, -1);
  EXPECT_EQ(p.sourceIndex, 2);
  moveProviderSelection(p, screenSource, +1);
  EXPECT_EQ(p.sourceIndex, 0);
  std::string status;
  // The return value is the page to show next. A source that can't be used returns screenSource
  // again, with the reason in status.
  EXPECT_EQ(enterProviderSources(p, status), screenSourceOptions);
  p.sourceIndex = 1;
  EXPECT_EQ(enterProviderSources(p, status), screenSource);
  EXPECT_EQ(status, "区域选择未完成，请重试或选择其他范围。");
  // Past the end of the three sources: it must be refused with a message, not used as an index.
  p.sourceIndex = 7;
  EXPECT_EQ(enterProviderSources(p, status), screenSource);
  EXPECT_EQ(status, "请先选择共享范围。");

  // Rows: the title keeps to one row; with more sources than rows the
  // selected one stays on the last visible row.
  providerRows r{80, 14, "", "1 小时", false};
  p.sourceIndex = 0;
  std::vector<frameLine> rows(14);
  frameProviderSources(rows, p, r);
  // Only the start of the row is compared, so whatever follows the label is left open. The length
  // is counted in bytes, which substr needs as the middle dot takes more than one; the 2 is for
  // the leading spaces.
  EXPECT_EQ(rows[8].text.substr(0, 2 + std::string("> notes line two · Editor").size()),
            "  > notes line two · Editor");
  p.sourceIndex = 2;  // 3 visible rows: 14 - 11
  // Blank rows again, so that text left by the first drawing can't satisfy the next check.
  rows.assign(14, frameLine{});
  frameProviderSources(rows, p, r);
  EXPECT_EQ(rows[10].text.substr(0, 2 + std::string("> 主屏幕").size()), "  > 主屏幕");

  // Enter on the options: no controller exists here.
  p.sourceIndex = 2;
  status.clear();
  // A start that fails returns the options page itself, so the user stays there and reads the
  // reason in status.
  EXPECT_EQ(enterProviderOptions(p, base::Background(), nullptr, false, 0, status),
            screenSourceOptions);
  EXPECT_EQ(status, safeProviderError("当前系统没有本机画面采集能力"));
  // The same call now reports the frame rate instead of the missing capture, so the options are
  // checked before a controller is needed.
  p.providerOptions.FPS = 25;
  EXPECT_EQ(enterProviderOptions(p, base::Background(), nullptr, false, 0, status),
            screenSourceOptions);
  EXPECT_EQ(status, safeProviderError("SCREEN_FPS_INVALID"));
}

TEST(ProviderPageTest, ShareRunsOverAFakeController) {
  // Declared before the page so that it is destroyed after it: the session's FakeProvider keeps a
  // plain pointer to this record.
  FakeProvider::Record rec;
  rec.states = {
      R"({"id":"share-1","phase":"invitation","unknown":1,)"
      R"("pairing":{"phase":"words-approval","words":"a b c","link":"https://x/screen#pair.v1.s"}})",
      R"({"id":"share-1","phase":"approval","pairing":{"phase":"approved"}})",
      R"({"id":"share-1","phase":"closed"})",
  };
  providerPage p;
  p.providerSources = {{"", false, "primary", "主屏幕", {}}};
  resetProviderOptions(p);
  std::string status;
  auto factory = [&] { return std::make_unique<FakeProvider>(&rec); };
  // A real poll interval would be 250 ms; the session takes a shorter one.
  p.provider = providerSession::startProviderWithOptions(base::Background(), factory(), "remote",
                                                         "primary", 60, p.providerOptions, 1ms);
  FakePageHost host;
  host.setStatus("正在创建邀请…");
  std::vector<std::string> phases;
  // The first token. The loop adds one more for each update it takes, well within the gate's 16
  // places; a push that failed would leave the session waiting for good.
  ASSERT_FALSE(rec.gate.TryPush(1));
  for (;;) {
    auto u = p.provider->updates().Pop(*base::Background());
    // The queue ends after the "closed" state, and this is the loop's only normal way out.
    if (!u.ok()) break;
    ASSERT_FALSE(rec.gate.TryPush(1));
    applyProviderUpdate(p, host, *u);
    // An update may come without a state, so only those with one count as a phase.
    if (u->state) phases.push_back(u->state->Phase);
    if (phases.size() == 1) {
      EXPECT_EQ(phases[0], "invitation");
      EXPECT_EQ(host.status(), "");
      EXPECT_TRUE(providerOffersInvitation(p));
      std::vector<frameLine> rows(24);
      frameProviderShare(rows, p, providerRows{80, 24, "", "1 小时", true});
      EXPECT_NE(rows[8].text.find("配对短语：a b c"), std::string::npos);
      EXPECT_NE(rows[20].text.find("对方请求短语配对"), std::string::npos);
      // "c" copies the words and "a" confirms them. No code is typed, which is why the call is
      // logged with empty brackets.
      handleProviderKey(p, host, 'c');
      handleProviderKey(p, host, 'a');
      EXPECT_EQ(host.status(), "已确认短语核对，等待双方连接。");
    }
  }
  // Replaces the status with the closing text and drops the session, so the checks below look at a
  // finished share.
  applyProviderEnd(p, host);
  EXPECT_EQ(host.status(), "邀请或连接已结束。");
  EXPECT_FALSE(p.provider);
  EXPECT_EQ(host.copies, std::vector<std::string>{"三词短码:a b c"});
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases, (std::vector<std::string>{"invitation", "approval", "closed"}));
  std::lock_guard<std::mutex> lock(rec.mu);
  // Start, ConfirmWords, Stop and Close at the least. State adds nothing to the log, so index 1 is
  // the first call after the start however often the share was polled.
  ASSERT_GE(rec.calls.size(), 4u);
  EXPECT_EQ(rec.calls.front(), "Start remote primary 60");
  EXPECT_EQ(rec.calls[1], "ConfirmWords share-1 []");
  // The task stops the share, then closes the controller.
  const auto stop = std::find(rec.calls.begin(), rec.calls.end(), "Stop share-1");
  // The search for Close begins at Stop, so a Close logged earlier would not pass.
  ASSERT_NE(stop, rec.calls.end());
  EXPECT_NE(std::find(stop, rec.calls.end(), "Close"), rec.calls.end());
}

TEST(ProviderPageTest, FailuresAndKeys) {
  FakeProvider::Record rec;
  // The start itself fails, so there is no share to poll: no states are scripted and no token is
  // pushed.
  rec.startErr = base::Error::New("SCREEN_SOURCE_INVALID");
  providerPage p;
  p.provider = providerSession::startProviderWithOptions(
      base::Background(), std::make_unique<FakeProvider>(&rec), "screen", "primary", 60, {}, 1ms);
  FakePageHost host;
  // Before the id, the share's operations wait for it.
  for (;;) {
    auto u = p.provider->updates().Pop(*base::Background());
    if (!u.ok()) break;
    applyProviderUpdate(p, host, *u);
  }
  EXPECT_TRUE(p.providerFailed);
  EXPECT_EQ(host.status(), safeProviderError("SCREEN_SOURCE_INVALID"));
  // After a failure the end must not put its general closing text over the reason.
  applyProviderEnd(p, host);
  EXPECT_EQ(host.status(), safeProviderError("SCREEN_SOURCE_INVALID"));  // kept
  // Once the share has ended, Enter and "q" each go home and other keys such as "x" do nothing.
  handleProviderKey(p, host, 'x');
  EXPECT_EQ(host.homes, 0);
  handleProviderKey(p, host, 13);
  EXPECT_EQ(host.homes, 1);
  handleProviderKey(p, host, 'q');
  EXPECT_EQ(host.homes, 2);

  // Snapshots: unknown members ignored, wrong types refused.
  auto s = decodeProviderSnapshot(
      R"({"id":"a","phase":"approval","x":[1],"pairing":{"code":"1234","remainingSeconds":-5}})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Pairing.Code, "1234");
  // A negative remaining time is passed on as it came, not clamped to 0.
  EXPECT_EQ(s->Pairing.RemainingSeconds, -5);
  // Refused in turn: a number as the id, a string as the pairing, and an array as the whole
  // snapshot.
  EXPECT_FALSE(decodeProviderSnapshot(R"({"id":1})").ok());
  EXPECT_FALSE(decodeProviderSnapshot(R"({"pairing":"x"})").ok());
  EXPECT_FALSE(decodeProviderSnapshot("[]").ok());
}

}  // namespace
}  // namespace kestry::terminalui

namespace kestry::terminalui {
namespace {

TEST(ProviderPageTest, WorkspaceReachesThePagesOnlyWithSources) {
  // The clock stands still; no check here depends on time passing.
  Workspace ws([] { return std::chrono::steady_clock::time_point{}; });
  ws.ui().width = 80;
  ws.ui().height = 24;
  ws.ui().page = screenChoice;
  ws.ui().feature = featureScreen;
  ws.ui().action = 0;
  // Enter on "create" looks for sources first. None can be loaded, so the choice page stays and
  // only the status changes.
  ws.decodeByte('\r');
  EXPECT_EQ(ws.ui().page, screenChoice);
  EXPECT_EQ(ws.ui().status, "创建或连接失败；请检查本机状态");

  // With sources (a platform with capture), the pages navigate.
  providerPage& p = ws.provider().state();
  // p refers to the workspace's own page state, so sources put in here are the ones its keys act
  // on.
  p.providerSources = {{"", false, "primary", "主屏幕", {}}, {"", false, "desktop", "桌面", {}}};
  resetProviderOptions(p);
  ws.ui().page = screenSource;
  // The three bytes of the Down arrow, fed singly as a terminal would deliver them; the decoder
  // has to join them into one key.
  for (char b : std::string("\x1b[B")) ws.decodeByte(static_cast<uint8_t>(b));
  EXPECT_EQ(p.sourceIndex, 1);
  ws.decodeByte('\t');
  EXPECT_EQ(p.sourceIndex, 0);
  ws.decodeByte('\r');
  ASSERT_EQ(ws.ui().page, screenSourceOptions);
  ws.decodeByte('\t');
  ws.decodeByte('\t');  // the frame rate
  // Left arrow: the frame rate steps down to 20, and changing it by hand turns Automatic off.
  for (char b : std::string("\x1b[D")) ws.decodeByte(static_cast<uint8_t>(b));
  EXPECT_EQ(p.providerOptions.FPS, 20);
  EXPECT_FALSE(p.providerOptions.Automatic);
  const auto rows = ws.frame();
  EXPECT_NE(rows[10].text.find("> 目标帧率：20 FPS"), std::string::npos);
  // Unlike the next test, this one sets no controller hook, so the start fails and the options
  // stay on screen.
  ws.decodeByte('\r');
  EXPECT_EQ(ws.ui().page, screenSourceOptions);
  EXPECT_EQ(ws.ui().status, "创建或连接失败；请检查本机状态");
}

}  // namespace
}  // namespace kestry::terminalui

namespace kestry::terminalui {
namespace {

// The share page inside the workspace: Enter on the options starts a share
// with the hooks' provider, the share's updates reach the page, the page's
// keys reach handleProviderKey (copy, confirm, approve, stop) and the
// workspace's copy keys offer its invitation.
TEST(ProviderPageTest, SharePageKeysAndUpdatesGoThroughTheWorkspace) {
  FakeProvider::Record rec;
  rec.states = {
      R"({"id":"share-1","phase":"invitation","pairing":{"phase":"words-approval",)"
      R"("words":"able acid aged","link":"https://x.test/remote#pair.v1.s"}})",
      R"({"id":"share-1","phase":"approval","pairing":{"phase":"approved","words":"able acid aged"}})",
      R"({"id":"share-1","phase":"active","pairing":{"phase":"connected"}})",
  };
  base::TimePoint now = base::TimePoint{} + 1h;
  Workspace ws([&now] { return now; });
  ws.ui().width = 80;
  ws.ui().height = 24;
  ws.hooks().newProviderController = [&rec] { return std::make_unique<FakeProvider>(&rec); };
  providerPage& p = ws.provider().state();
  // Hands out a copy taken under the lock, so a check can read it while the share goes on logging.
  auto calls = [&rec] {
    std::lock_guard<std::mutex> lock(rec.mu);
    return rec.calls;
  };
  auto open = [&] {
    p.providerSources = {{"", false, "primary", "主屏幕", {}}};
    resetProviderOptions(p);
    ws.ui().feature = featureRemote;
    ws.ui().page = screenSourceOptions;
    ws.decodeByte('\r');
    ASSERT_EQ(ws.ui().page, screenProvide);
    ASSERT_NE(p.provider, nullptr);
    EXPECT_EQ(ws.ui().status, "正在创建邀请…");
  };
  // Lets the share poll once and takes the update it published.
  auto poll = [&] {
    ASSERT_FALSE(rec.gate.TryPush(1));
    // The deadline uses the real clock, not the test's `now`, which moves only by hand. A share
    // that never answers fails here after 20 s instead of hanging.
    ASSERT_GE(base::WaitAny({&p.provider->updates()}, base::Clock::now() + 20s), 0);
    ws.provider().takeUpdate();
  };
  // A negative k counts from the bottom: of 24 rows, -3 is row 21.
  auto row = [&ws](int k) {
    const auto rows = ws.frame();
    return rows[static_cast<size_t>(k < 0 ? static_cast<int>(rows.size()) + k : k)].text;
  };
  open();
  poll();
  EXPECT_EQ(calls().front(), "Start remote primary 60");
  EXPECT_EQ(ws.ui().status, "");
  EXPECT_NE(row(0).find("等待授权"), std::string::npos);
  EXPECT_NE(row(8).find("配对短语：able acid aged"), std::string::npos);
  EXPECT_NE(row(-3).find("Ctrl+C 复制短码"), std::string::npos);
  ws.decodeByte(0x0C);  // Ctrl+L: the workspace's copy of the link
  EXPECT_EQ(ws.ui().copyRequest, "https://x.test/remote#pair.v1.s");
  ws.decodeByte(0x17);  // Ctrl+W: the words
  EXPECT_EQ(ws.ui().copyRequest, "able acid aged");
  // Ctrl+W has put the words in copyRequest, so finding the link again proves that this key did
  // its work.
  ws.decodeByte('L');  // the page's own key
  EXPECT_EQ(ws.ui().copyRequest, "https://x.test/remote#pair.v1.s");
  ws.decodeByte('a');
  EXPECT_EQ(ws.ui().status, "已确认短语核对，等待双方连接。");
  EXPECT_EQ(calls().back(), "ConfirmWords share-1 []");

  poll();
  EXPECT_EQ(ws.ui().status, "");
  EXPECT_NE(row(-4).find("对方已接入。允许本次屏幕画面和鼠标键盘控制？按 A 授权。"),
            std::string::npos);
  // The same letter as before, but the new state is past the words, so it now approves the share
  // instead of confirming them.
  ws.decodeByte('A');
  EXPECT_EQ(ws.ui().status, "已授权本次共享；可随时按 Esc 停止。");
  EXPECT_EQ(calls().back(), "Approve share-1");

  poll();
  EXPECT_EQ(ws.ui().status, "");
  EXPECT_NE(row(0).find("共享中"), std::string::npos);
  EXPECT_EQ(ws.invitationCopyContext(), (std::pair<std::string, std::string>{}));
  ws.decodeByte('\r');  // ignored while the share runs
  EXPECT_EQ(ws.ui().page, screenProvide);
  // "q" stops the share and returns home; a poll waiting for its token is
  // let go first.
  rec.gate.Close();
  ws.decodeByte('q');
  EXPECT_EQ(ws.ui().page, screenHome);
  EXPECT_EQ(p.provider, nullptr);
  {
    const auto c = calls();
    const auto stop = std::find(c.begin(), c.end(), "Stop share-1");
    ASSERT_NE(stop, c.end());
    EXPECT_NE(std::find(stop, c.end(), "Close"), c.end());
  }

  // Esc stops a share as well.
  FakeProvider::Record again;
  // State now answers at once and repeats its single state, so this share needs neither tokens nor
  // a closed gate.
  again.gated = false;
  again.states = {rec.states[0]};
  ws.hooks().newProviderController = [&again] { return std::make_unique<FakeProvider>(&again); };
  open();
  ws.decodeByte(0x1B);
  // A lone Esc may be the start of an arrow key's sequence, so it counts as Esc only once time has
  // passed and decoderTimeouts runs.
  now += 200ms;
  ws.decoderTimeouts();
  EXPECT_EQ(ws.ui().page, screenHome);
  EXPECT_EQ(p.provider, nullptr);
  std::lock_guard<std::mutex> lock(again.mu);
  EXPECT_NE(std::find(again.calls.begin(), again.calls.end(), "Close"), again.calls.end());
}

}  // namespace
}  // namespace kestry::terminalui
