/*
 * Feeds a Workspace raw terminal bytes under a hand-moved clock, then checks the state record, the
 * composed rows and the bytes that drawing emits. The fixture owns both the clock and the
 * workspace, so no test sleeps: time passes when a test advances it and runs a tick. Tests set the
 * page, size or status straight in the record instead of navigating there. Two further groups call
 * the row differ and the picture placement directly, without a workspace.
 */
#include "internal/terminalui/workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "internal/terminalui/common/text.h"

namespace kestry::terminalui {
namespace {

using std::chrono::milliseconds;

class WorkspaceTest : public ::testing::Test {
 protected:
  // The workspace reads time through this lambda, so moving now_ is enough to age a pending
  // sequence.
  WorkspaceTest() : ws_([this] { return now_; }) {
    ws_.ui().width = 80;
    ws_.ui().height = 24;
    // Styles depend on NO_COLOR, so it is cleared here and again on teardown; otherwise a value
    // from the caller's environment or an earlier test would change the expected rows.
    unsetenv("NO_COLOR");
  }
  ~WorkspaceTest() override { unsetenv("NO_COLOR"); }

  // Feeds bytes; returns whether one of them quit.
  bool Feed(std::string_view bytes) {
    bool quit = false;
    // The |= does not short-circuit, so bytes after a quitting one are still decoded.
    for (char c : bytes) quit |= ws_.decodeByte(static_cast<uint8_t>(c)) == InputOutcome::kQuit;
    return quit;
  }
  // Time-outs take effect in decoderTimeouts, so moving the clock without this tick would change
  // nothing.
  void Advance(milliseconds d) {
    now_ += d;
    ws_.decoderTimeouts();
  }
  std::string Row(int i) const { return ws_.frame()[static_cast<size_t>(i)].text; }

  // Declared before ws_ so that it is initialised before the workspace can read it.
  base::TimePoint now_{};
  Workspace ws_;
};

TEST_F(WorkspaceTest, ArrowsInEveryEncodingMoveTheHomeSelection) {
  struct Row {
    std::string keys;
    int selected;
  };
  // Each case starts from the first entry. Up wraps round to help, and modifier 1 counts as a
  // plain arrow, while modifiers 5, 9 and the malformed x leave the selection alone.
  const std::vector<Row> rows = {
      {"\x1b[B", featureRemote},    {"\x1bOB", featureRemote},    {"\x1b[A", featureHelp},
      {"\x1bOA", featureHelp},      {"\t", featureRemote},        {"\x1b[1;5A", featureScreen},
      {"\x1b[1;9A", featureScreen}, {"\x1b[1;xA", featureScreen}, {"\x1b[B\x1b[B", featureSSH},
      {"\x1b[1;1B", featureRemote}, {"\x1b[3~", featureScreen},   {"\x1b[Z", featureScreen},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.keys);
    ws_.ui().selected = featureScreen;
    EXPECT_FALSE(Feed(row.keys));
    EXPECT_EQ(ws_.ui().selected, row.selected);
  }
}

// Ctrl+C quits from the home and result pages, but on the running page it asks for a stop instead.
// The letter q quits from home and not from the result page. Quitting is just a returned outcome,
// so the same workspace can go on being fed.
TEST_F(WorkspaceTest, QuitKeys) {
  EXPECT_TRUE(Feed("q"));
  EXPECT_TRUE(Feed("\x03"));
  ws_.ui().page = screenResult;
  EXPECT_TRUE(Feed("\x03"));
  EXPECT_FALSE(Feed("q"));
  ws_.ui().page = screenRunning;
  EXPECT_FALSE(Feed("\x03"));
  EXPECT_EQ(ws_.ui().status, "正在停止当前操作…");
}

// The limit is strict: at exactly 100 ms the Escape is still pending, and at 101 ms it goes back.
TEST_F(WorkspaceTest, LoneEscapeActsAfterItsTimeOut) {
  ws_.ui().page = screenChoice;
  Feed("\x1b");
  Advance(milliseconds(100));
  EXPECT_EQ(ws_.ui().page, screenChoice);
  Advance(milliseconds(1));
  EXPECT_EQ(ws_.ui().page, screenHome);
}

TEST_F(WorkspaceTest, EscapeThenAByteRunsBackThenTheByte) {
  ws_.ui().page = screenForm;
  ws_.ui().feature = featureSSH;
  Feed("\x1bx");
  EXPECT_EQ(ws_.ui().page, screenChoice);  // back, then "x" on the choice page
  EXPECT_EQ(ws_.ui().formInput, "");
  ws_.ui().page = screenForm;
  // Two lefts move the cursor from 2 to 0, z makes "zab" with the cursor at 1, and backspace
  // removes the z again, leaving "ab" and 0. The closing Delete sequence changes nothing.
  Feed("ab\x1b[D\x1b[Dz\x7f\x1b[3~");
  EXPECT_EQ(ws_.ui().formInput, "ab");
  EXPECT_EQ(ws_.ui().formCursor, 0u);
}

TEST_F(WorkspaceTest, UnfinishedSequenceIsDroppedAfterOneSecond) {
  Feed("\x1b[");
  Advance(milliseconds(1200));
  EXPECT_TRUE(Feed("q"));  // a plain key again
  // An arrow carrying 97 parameter digits must not move the selection, although a short one ending
  // in B would.
  Feed("\x1b[" + std::string(97, '1') + "B");
  EXPECT_EQ(ws_.ui().selected, featureScreen);
}

TEST_F(WorkspaceTest, Pastes) {
  ws_.ui().page = screenForm;
  // An arrow sequence inside the paste is dropped whole, so neither its bytes nor its movement
  // reach the form.
  Feed("\x1b[200~ab\x1b[Acd\x1b[201~");
  EXPECT_EQ(ws_.ui().formInput, "abcd");
  // 5000 bytes exceed kPasteBytes (4096). The paste is refused as a whole rather than cut short,
  // so the form keeps its earlier text.
  Feed("\x1b[200~" + std::string(5000, 'x') + "\x1b[201~");
  EXPECT_EQ(ws_.ui().formInput, "abcd");
  EXPECT_EQ(ws_.ui().status, "粘贴内容过长，未输入；请复制完整且较短的邀请。");
  ws_.ui().page = screenHome;
  ws_.ui().status.clear();
  Feed("\x1b[200~q\x03\x1b[201~");  // pasted bytes are no keys
  EXPECT_EQ(ws_.ui().status, "当前页面不接受粘贴；请返回输入页面。");
}

TEST_F(WorkspaceTest, StrayPasteStartRecoversByTime) {
  Feed("\x1b[200~stuck");
  Advance(milliseconds(2900));
  EXPECT_FALSE(Feed("q"));    // still pasting: a byte keeps it alive
  Advance(milliseconds(33));  // the tick that sees the byte
  // The 3 s run from the tick that noticed the byte, not from the byte itself: 2990 ms is still
  // short of the limit and 11 more make 3001. Counted from the byte, 33 + 2990 = 3023 would
  // already have expired.
  Advance(milliseconds(2990));
  EXPECT_EQ(ws_.ui().status, "");
  Advance(milliseconds(11));
  EXPECT_EQ(ws_.ui().status, "粘贴内容过长，未输入；请复制完整且较短的邀请。");
  EXPECT_TRUE(Feed("\x03"));
}

TEST_F(WorkspaceTest, TerminalReplies) {
  // A 4 among the device attributes announces sixel support.
  Feed("\x1b[?62;4;22c");
  EXPECT_TRUE(ws_.ui().sixelSupported);
  Feed("\x1b[?62;4;22c");
  EXPECT_TRUE(ws_.ui().sixelSupported);
  // The cell size reply gives height before width, so 20;10 means 20 high and 10 wide.
  Feed("\x1b[6;20;10t");
  EXPECT_EQ(ws_.ui().cellHeight, 20);
  EXPECT_EQ(ws_.ui().cellWidth, 10);
  // A value out of range, a missing or extra field, a non-digit or another leading number leaves
  // the previous cell size in place.
  for (std::string_view bad : {"\x1b[6;100;10t", "\x1b[6;20;3t", "\x1b[6;20t", "\x1b[6;20;10;1t",
                               "\x1b[6;a;10t", "\x1b[8;20;10t"}) {
    Feed(bad);
    EXPECT_EQ(ws_.ui().cellHeight, 20) << bad;
    EXPECT_EQ(ws_.ui().cellWidth, 10) << bad;
  }
  // A fresh workspace is needed because the flag is already set on ws_.
  Workspace other([this] { return now_; });
  other.decodeByte(0x1b);
  for (char c : std::string("[?62;22c")) other.decodeByte(static_cast<uint8_t>(c));
  EXPECT_FALSE(other.ui().sixelSupported);
}

TEST_F(WorkspaceTest, MouseMotionOnItsOwnDoesNotRepaint) {
  ws_.setDirty(false);
  // Button code 35 is motion with no button held, and code 0 is a left press.
  Feed("\x1b[<35;10;5M");
  EXPECT_FALSE(ws_.dirty());
  Feed("\x1b[<0;10;5M");
  EXPECT_TRUE(ws_.dirty());
}

TEST_F(WorkspaceTest, Clipboard) {
  ws_.requestClipboard(std::string(5000, 'a'), "邀请链接");
  EXPECT_EQ(ws_.ui().status, "邀请链接尚未生成，或内容无法复制。");
  // Empty text, control characters and invalid UTF-8 are refused. The explicit length 3 keeps the
  // NUL inside the last case, which would otherwise end at "a".
  for (std::string_view bad :
       {std::string_view(""), std::string_view("a\nb"), std::string_view("a\x1b"),
        std::string_view("\xff"), std::string_view("a\0b", 3)}) {
    ws_.ui().status.clear();
    ws_.requestClipboard(bad, "三词短码");
    EXPECT_EQ(ws_.ui().status, "三词短码尚未生成，或内容无法复制。");
  }
  ws_.requestClipboard("hi", "三词短码");
  EXPECT_EQ(ws_.ui().status, "已请求复制三词短码；未复制时请拖选文字，再按 Ctrl+Shift+C。");
  std::string out;
  ws_.draw(out);
  // "aGk=" is "hi" in base64. Drawing consumes the request, so the next draw does not copy again.
  EXPECT_NE(out.find("\x1b]52;c;aGk=\x07"), std::string::npos);
  EXPECT_TRUE(ws_.ui().copyRequest.empty());
  out.clear();
  ws_.draw(out);
  EXPECT_EQ(out.find("\x1b]52"), std::string::npos);
}

TEST_F(WorkspaceTest, HomeWideLayout) {
  const auto rows = ws_.frame();
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows[0].text, "  " + fitCells("Kestry  /  终端工作台", 64) + fitCells("待命", 12));
  EXPECT_EQ(rows[0].style, "\x1b[1m");
  EXPECT_EQ(rows[6].text, "  " + fitCells("功能列表", 28) + "   当前功能");
  EXPECT_EQ(rows[8].parts[0], fitCells(" > 1  屏幕共享", 28));
  EXPECT_EQ(rows[8].partStyles[0], "\x1b[1m");
  EXPECT_EQ(rows[9].partStyles[0], "");
  EXPECT_EQ(rows[15].parts[0], fitCells("   8  帮助", 28));
  EXPECT_EQ(rows[15].parts[1], fitCells("按 Enter：输入屏幕邀请", 45));
  EXPECT_EQ(rows[22].text,
            "  " + fitCells("↑/↓ 选功能   Enter 打开所选   1-8 直接打开   q 退出", 76));
  // The full rows take 78 of 80 cells: 2 + 64 + 12 in the heading, 2 + 28 + 3 + 45 in the menu.
  // Row 6 is left out because its right-hand title is not padded.
  for (int i : {0, 1, 8, 9, 10, 11, 12, 13, 14, 15, 22, 23}) {
    EXPECT_EQ(stringCells(rows[i].text), 78) << rows[i].text;
  }
}

TEST_F(WorkspaceTest, HomeNarrowLayout) {
  // One column below 80 switches to the stacked layout, where the menu starts at row 5 and SSH,
  // the third entry, lands on row 7.
  ws_.ui().width = 79;
  ws_.ui().selected = featureSSH;
  const auto rows = ws_.frame();
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows[4].text, "  功能列表");
  EXPECT_EQ(rows[5].text.substr(0, 2 + std::string(" ").size()), "   ");
  EXPECT_NE(rows[7].text.find(" > 3  SSH 连接"), std::string::npos);
  EXPECT_EQ(rows[7].style, "\x1b[1m");
  EXPECT_EQ(stringCells(rows[12].text), 77);
  EXPECT_NE(rows[12].text.find("可查看"), std::string::npos);
  EXPECT_EQ(rows[15].text, "  " + fitCells("当前：SSH 连接 · 可创建 · 可加入", 75));
  EXPECT_EQ(rows[16].text, "  " + fitCells("通过邀请链接或三词短码配对。", 75));
  EXPECT_EQ(rows[18].text, "  " + fitCells("按 Enter：选择创建或加入", 75));
}

TEST_F(WorkspaceTest, NoColorDropsEveryStyle) {
  setenv("NO_COLOR", "1", 1);
  for (const frameLine& r : ws_.frame()) {
    EXPECT_EQ(r.style, "");
    for (const std::string& s : r.partStyles) EXPECT_EQ(s, "");
  }
  // An empty NO_COLOR counts as unset, and the variable is read again for a later frame.
  setenv("NO_COLOR", "", 1);
  EXPECT_EQ(ws_.frame()[0].style, "\x1b[1m");
}

TEST_F(WorkspaceTest, StatusRows) {
  // The escape sequence is removed and the line feed becomes a space, so a status cannot move the
  // cursor or break the row.
  ws_.ui().status = "hello\x1b[2J\nworld";
  EXPECT_EQ(Row(20), "  " + fitCells("hello world", 76));
  ws_.ui().page = screenResult;
  EXPECT_EQ(Row(20), "");
  ws_.ui().page = screenSSH;
  EXPECT_EQ(Row(20), "");
  EXPECT_EQ(Row(0), fitCells("  Kestry  /  终端工作台", 66) + fitCells("已结束", 12));
  ws_.ssh().ui().sshFailed = true;
  EXPECT_EQ(Row(0).substr(Row(0).size() - std::string("连接未完成  ").size()), "连接未完成  ");
}

// The frame must have exactly `height` rows even when the page's content does not fit, down to
// none at height 0.
TEST_F(WorkspaceTest, TinySizesStillGiveOneRowALine) {
  for (int h : {0, 1, 5, 17}) {
    for (int page : {0, 2, 9}) {
      ws_.ui().height = h;
      ws_.ui().width = 10;
      ws_.ui().page = static_cast<screenPage>(page);
      EXPECT_EQ(ws_.frame().size(), static_cast<size_t>(h));
    }
  }
}

TEST(FrameDiff, OnlyChangedRows) {
  std::vector<frameLine> a(3), b(3);
  a[0].text = "one";
  b = a;
  std::string out;
  writeFrameDiff(out, b, a);
  EXPECT_EQ(out, "");
  b[2].text = "three";
  b[2].style = "\x1b[1m";
  writeFrameDiff(out, b, a);
  // Terminal rows count from 1, so index 2 is addressed as row 3. The line is reset and erased
  // before the new text, which clears any longer old text.
  EXPECT_EQ(out, "\x1b[3;1H\x1b[0m\x1b[2K\x1b[1mthree\x1b[0m");
  out.clear();
  frameLine cols;
  cols.leading = "  ";
  cols.parts = {"L", "R", ""};
  cols.partStyles = {"\x1b[1m", "", ""};
  // Styled parts are joined by three spaces, and the empty third part adds neither spaces nor
  // codes.
  cols.text = "  L   R";
  writeFrameDiff(out, {cols}, {});
  EXPECT_EQ(out, "\x1b[1;1H\x1b[0m\x1b[2K  \x1b[1mL\x1b[0m   R\x1b[0m");
}

TEST_F(WorkspaceTest, UnchangedPageWritesNothing) {
  std::string out;
  ws_.draw(out);
  EXPECT_FALSE(out.empty());
  out.clear();
  ws_.draw(out);
  EXPECT_EQ(out, "");
  ws_.ui().clearScreen = true;
  ws_.draw(out);
  // Searching backwards from position 0 makes this a prefix test: the clear must come before the
  // rows.
  EXPECT_EQ(out.rfind("\x1b[H\x1b[2J", 0), 0u);
}

TEST(InlineGeometry, Placement) {
  // The height limits the first case: 288 pixels are 18 rows of 16, giving a width of 288 * 1920 /
  // 1080 = 512, or 64 columns, centred by (80 - 64) / 2 = 8. With the last argument true the width
  // limits it: 80 * 8 = 640, hence 360.
  EXPECT_EQ(terminalInlineGeometryMode(1920, 1080, 80, 24, 8, 16, false),
            (inlineGeometry{8, 2, 512, 288}));
  EXPECT_EQ(terminalInlineGeometryMode(1920, 1080, 80, 24, 8, 16, true),
            (inlineGeometry{0, 0, 640, 360}));
  EXPECT_EQ(terminalInlineGeometryMode(0, 1080, 80, 24, 8, 16, false), inlineGeometry{});
  EXPECT_EQ(terminalInlineGeometryMode(100, 100, 7, 24, 8, 16, false), inlineGeometry{});
  EXPECT_EQ(terminalInlineGeometryMode(100, 100, 80, 13, 8, 16, false), inlineGeometry{});
  // Products beyond 32 bits.
  const auto big = terminalInlineGeometryMode(int64_t{1} << 31, int64_t{1} << 31, 1 << 20, 1 << 20,
                                              1 << 12, 1 << 12, false);
  EXPECT_GT(big.width, 0);
  EXPECT_GT(big.height, 0);
}

}  // namespace
}  // namespace kestry::terminalui
