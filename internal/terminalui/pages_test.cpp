/*
 * Drives a Workspace through raw key bytes and checks the pages it draws, with no terminal
 * attached. The fixture swaps in fake SSH and media controllers, a chat hook that fails and a
 * clock the tests move by hand. Form tests feed bytes and then compare the page, status, input
 * field and drawn rows. Command tests attach a dispatch function, open a feature that runs it, and
 * carry its output and exit code from the queues back into the workspace, as the main loop would.
 * A few tests skip the keys and set UI fields directly to check the drawing alone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/terminalui/chat/chat.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/media/mediatesting.h"
#include "internal/terminalui/runner.h"
#include "internal/terminalui/ssh/sshtesting.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {
namespace {

using base::ContextPtr;

class PagesTest : public ::testing::Test {
 protected:
  // The workspace reads time through this lambda, so a timeout passes only when a test advances
  // now_ and then calls decoderTimeouts.
  PagesTest() : ws_([this] { return now_; }) {
    ws_.ui().width = 80;
    ws_.ui().height = 24;
    ws_.hooks().newSSHController = [this] {
      return std::make_unique<testing::FakeController>(&record_);
    };
    record_.startGate = true;  // no state arrives while a test runs
    ws_.hooks().newMediaController = [this] {
      return std::make_unique<testing::FakeMediaController>(&media_);
    };
    media_.states = {R"({"phase":"connecting"})"};
    // No test here opens a real chat.
    ws_.hooks().openChat =
        [](const base::ContextPtr&) -> base::Result<std::unique_ptr<terminalChatEngine>> {
      return base::Error::New("CHAT_STORAGE_FAILED");
    };
  }
  // This body runs before the members are destroyed, so a fake waiting on release is let go before
  // ws_ is torn down.
  ~PagesTest() override { record_.release.Set(); }
  testing::FakeController::Record record_;
  testing::FakeMediaController::Record media_;

  // Bytes go in one at a time, as from a terminal, so multibyte characters and escape sequences
  // reach the decoder in pieces and it must join them.
  void Feed(std::string_view bytes) {
    for (char c : bytes) ws_.decodeByte(static_cast<uint8_t>(c));
  }
  // Wraps the text in the bracketed-paste markers, which is how the decoder tells a paste from
  // typing. Line breaks inside it are therefore not taken as Enter.
  void Paste(std::string_view text) { Feed("\x1b[200~" + std::string(text) + "\x1b[201~"); }
  // A negative index counts from the bottom: in a frame of 24 rows, -3 is row 21. Footer checks
  // use this form.
  std::string Row(int i) const {
    const auto rows = ws_.frame();
    return rows[static_cast<size_t>(i < 0 ? static_cast<int>(rows.size()) + i : i)].text;
  }
  bool Shown(std::string_view text) const {
    for (const frameLine& r : ws_.frame()) {
      if (r.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // What the loop does with a command's queues, until its code arrives.
  void Pump() {
    // When both queues are ready, the output piece is appended before the code finishes the
    // command. The deadline turns a command that never ends into a failure instead of a hang. That
    // ASSERT leaves only this helper, so the calling test goes on to its own checks.
    screenUI& ui = ws_.ui();
    const auto deadline = base::Clock::now() + std::chrono::seconds(20);
    for (;;) {
      ASSERT_GE(base::WaitAny({&ui.outputEvents, &ui.results}, deadline), 0) << "no exit code";
      if (auto piece = ui.outputEvents.TryPop()) ws_.appendOutput(piece->text);
      if (auto code = ui.results.TryPop()) {
        ws_.finishCommand(*code);
        return;
      }
    }
  }
  void Attach(Dispatch d) { ws_.attach(base::Background(), "", std::move(d)); }
  // Opens a feature from the home page and picks its option on the choice page.
  void Open(int key, int action = -1) {
    // Going home first makes this work from any page a test has left behind. Keys count from 1 but
    // actions from 0: Open(4, 1) feeds "4" and then "2". With action -1 only the feature key is
    // sent, which for some features already lands on the form.
    ws_.returnHome();
    Feed(std::string(1, static_cast<char>('0' + key)));
    if (action >= 0) Feed(std::string(1, static_cast<char>('1' + action)));
  }

  // Keep now_, record_ and media_ declared above ws_. The workspace is then built after them and
  // destroyed before them, and its clock and hooks hold pointers into this fixture.
  base::TimePoint now_{};
  Workspace ws_;
};

TEST_F(PagesTest, HomeKeysAndLifetimes) {
  Feed("5");
  EXPECT_EQ(ws_.ui().page, screenChoice);
  EXPECT_EQ(ws_.ui().feature, featureCollaboration);
  EXPECT_EQ(ws_.ui().action, 0);
  EXPECT_TRUE(Shown("加入已有连接：有效期由创建方决定。"));
  Feed("d");
  EXPECT_EQ(ws_.ui().status, "当前选项没有可调有效期；按 Enter 继续或 Esc 返回。");
  EXPECT_EQ(ws_.durationLabel(), "30 分钟");
  // Joining refuses the D key, so the cycle is called directly. It steps down from 30 minutes and
  // wraps from 5 back to 30.
  for (const char* label : {"20 分钟", "10 分钟", "5 分钟", "30 分钟"}) {
    ws_.cycleDuration();
    EXPECT_EQ(ws_.durationLabel(), label);
  }
  ws_.returnHome();
  Feed("9");
  EXPECT_EQ(ws_.ui().page, screenHome);
  Feed("4");
  ASSERT_EQ(ws_.ui().page, screenChoice);
  EXPECT_EQ(Row(6), "  " + fitCells("这次要做什么？", 76));
  // The label is checked before D is pressed, so the repeated first value at the end proves the
  // wrap after the fourth press.
  for (const char* label : {"1 小时", "24 小时", "72 小时", "永久（直到手动结束）", "1 小时"}) {
    EXPECT_EQ(ws_.durationLabel(), label);
    EXPECT_TRUE(Shown(std::string("会话有效期：") + label + "  ·  按 D 调整"));
    Feed("D");
  }
  EXPECT_TRUE(Shown("访问范围：仅本机访问  ·  按 R 切换"));
  Feed("r");
  EXPECT_TRUE(Shown("访问范围：允许私网访问本机监听端口  ·  按 R 切换"));
  EXPECT_TRUE(Shown("   D 调整有效期   R 访问范围"));
  // The down arrow selects the joining option, whose lifetime is not adjustable, so D now only
  // sets a status.
  Feed("\x1b[B");
  EXPECT_FALSE(ws_.canChangeDuration());
  Feed("D");
  EXPECT_EQ(ws_.ui().status, "当前选项没有可调有效期；按 Enter 继续或 Esc 返回。");
  EXPECT_TRUE(Shown("用链接或三词短码加入；配对后逐项设置，需要固定的才改端口。"));
  // The same heading moves from row 6 to row 12 on a taller screen, so fixed row numbers in these
  // tests hold for one height only.
  ws_.ui().height = 40;
  EXPECT_EQ(Row(12), "  " + fitCells("这次要做什么？", 76));
}

TEST_F(PagesTest, FormEnterAndBack) {
  Open(3, 0);
  ASSERT_EQ(ws_.ui().page, screenForm);
  // Spaces alone count as empty input.
  Feed("   \r");
  EXPECT_EQ(ws_.ui().status, "请先填写内容。");
  struct Row {
    std::string typed, status;
  };
  const std::vector<Row> rows = {
      {"10.0.0.5:0", "请填写数字 IP 和 1–65535 的端口。"},
      {"8.8.8.8:53", "只可共享本机或私网中不重复的服务地址"},
      {"::1:22", "请输入端口或 IP:端口；IPv6 地址需要方括号。"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    Open(3, 0);
    Feed(row.typed + "\r");
    EXPECT_EQ(ws_.ui().status, row.status);
    EXPECT_EQ(ws_.ui().formInput, row.typed);
    EXPECT_EQ(ws_.ui().page, screenForm);
  }
  Feed("\x1b[D");  // the cursor moves; the text stays through Escape
  // A lone Escape byte may be the start of an arrow key, so the decoder holds it. It counts as the
  // Escape key only once the clock has moved on and decoderTimeouts runs.
  Feed("\x1b");
  now_ += std::chrono::milliseconds(150);
  ws_.decoderTimeouts();
  EXPECT_EQ(ws_.ui().page, screenChoice);
  EXPECT_EQ(ws_.ui().formInput, "::1:22");
  // Going back kept the text, but entering the form again from the choice page starts with an
  // empty field.
  Feed("\r");
  EXPECT_EQ(ws_.ui().formInput, "");
  Open(7);
  Feed("preview \"x\r");
  EXPECT_EQ(ws_.ui().status, "请检查任务参数和引号。");
  EXPECT_EQ(ws_.ui().page, screenForm);
  Open(1);
  Feed("x\r");
  EXPECT_EQ(ws_.ui().page, screenMedia);
  EXPECT_NE(ws_.media().ui().media, nullptr);
  EXPECT_EQ(ws_.ui().formInput, "");
  // The first q drops the media controller, and the second one leaves for the home page.
  Feed("q");
  EXPECT_EQ(ws_.media().ui().media, nullptr);
  Feed("q");
  EXPECT_EQ(ws_.ui().page, screenHome);
  Open(4, 1);
  Feed("abandon ability able\r");
  EXPECT_EQ(ws_.ui().status, "正在准备 TCP 连接…");
  EXPECT_EQ(ws_.ui().page, screenSSH);
  EXPECT_EQ(ws_.ui().formInput, "");
  ASSERT_NE(ws_.ssh().ui().ssh, nullptr);
  Feed("\x1b");  // Escape ends the session and goes home
  now_ += std::chrono::milliseconds(150);
  ws_.decoderTimeouts();
  EXPECT_EQ(ws_.ui().page, screenHome);
  EXPECT_EQ(ws_.ssh().ui().ssh, nullptr);
  // The fixture's chat hook returns an error, so the workspace reports it and stays on the choice
  // page.
  Open(5, 0);
  EXPECT_EQ(ws_.ui().status, "聊天连接未完成，请检查邀请、核验数字和网络后重试。");
  EXPECT_EQ(ws_.ui().page, screenChoice);
}

TEST_F(PagesTest, TypingAndCursorByCharacters) {
  Open(4, 0);
  // Full-width digits, dots and the colon are turned into ASCII as they are typed. The cursor is a
  // byte offset, so it ends at 14 rather than the 42 bytes that were fed.
  Feed("１９２．１６８．１．２：２２");
  EXPECT_EQ(ws_.ui().formInput, "192.168.1.2:22");
  EXPECT_EQ(ws_.ui().formCursor, 14u);
  EXPECT_TRUE(Shown("192.168.1.2:22_"));
  // Three steps left take the cursor from 14 to 11, just after the address. The colon goes in
  // there and the cursor moves to 12.
  Feed("\x1b[D\x1b[D\x1b[D");
  Feed("：");
  EXPECT_EQ(ws_.ui().formInput, "192.168.1.2::22");
  EXPECT_EQ(ws_.ui().formCursor, 12u);
  Open(3, 0);
  Feed("22,80");
  EXPECT_EQ(ws_.ui().formInput, "22,80");
  Open(1);
  // This form takes free text such as links, so the full-width colon is kept as typed.
  Feed("a：b");
  EXPECT_EQ(ws_.ui().formInput, "a：b");
  // Mixed widths and an invalid byte: each is one character.
  Open(7);
  // The field holds 1 + 3 + 1 + 1 = 6 bytes, so moving left gives offsets 5, 4 and 1. The literal
  // is split because the hex escape would otherwise take the following b as another digit.
  Feed(
      "a中\xff"
      "b");
  Feed("\x1b[D");
  EXPECT_EQ(ws_.ui().formCursor, 5u);
  Feed("\x1b[D");
  EXPECT_EQ(ws_.ui().formCursor, 4u);
  Feed("\x1b[D");
  EXPECT_EQ(ws_.ui().formCursor, 1u);
  Feed("\x1b[C");
  EXPECT_EQ(ws_.ui().formCursor, 4u);
  // Backspace at offset 4 removes the whole three-byte character before it, not a single byte.
  Feed("\x7f");
  EXPECT_EQ(ws_.ui().formInput,
            "a\xff"
            "b");
  EXPECT_EQ(ws_.ui().formCursor, 1u);
  // The first backspace removes the a; the second finds the cursor at 0 and changes nothing.
  Feed("\x7f\x7f");
  EXPECT_EQ(ws_.ui().formInput,
            "\xff"
            "b");
  // The 4097th typed byte is refused and the field stays.
  Open(7);
  Feed(std::string(4096, 'x'));
  Feed("y");
  EXPECT_EQ(ws_.ui().formInput, std::string(4096, 'x'));
}

TEST_F(PagesTest, PastesPerForm) {
  Open(2);
  // A link may be wrapped over several lines when copied, and here the line breaks are dropped so
  // that its parts join without a gap.
  Paste("https://kestry.invalid/r\n#abc\r\ndef");
  EXPECT_EQ(ws_.ui().formInput, "https://kestry.invalid/r#abcdef");
  Open(3, 1);
  // In a phrase, line breaks separate words: a run of them becomes one space, and the trailing one
  // is trimmed.
  Paste("abandon\nability\n\nable\n");
  EXPECT_EQ(ws_.ui().formInput, "abandon ability able");
  Open(4, 0);
  // The break becomes a space and the full-width digits become ASCII, but the full-width comma
  // stays.
  Paste(" 22 ，\n８０ ");
  EXPECT_EQ(ws_.ui().formInput, "22 ， 80");
  Open(7);
  Feed(std::string(4000, 'x'));
  // 4000 + 97 is one byte over the limit of 4096, and the paste is refused whole rather than cut.
  // The next one, of 96 bytes, fits exactly and clears the status.
  Paste(std::string(97, 'y'));
  EXPECT_EQ(ws_.ui().status, "粘贴内容过长，未输入。");
  EXPECT_EQ(ws_.ui().formInput.size(), 4000u);
  Paste(std::string(96, 'y'));
  EXPECT_EQ(ws_.ui().formInput.size(), 4096u);
  EXPECT_EQ(ws_.ui().status, "");
  // A UTF-8 lead byte with nothing after it. The field is already full, yet the status names the
  // bad text, so validity is checked before length.
  Paste("\xc3");
  EXPECT_EQ(ws_.ui().status, "粘贴内容不是有效文字，请重新复制。");
  ws_.returnHome();
  Paste("x");
  EXPECT_EQ(ws_.ui().status, "当前页面不接受粘贴；请返回输入页面。");
}

TEST_F(PagesTest, FormRows) {
  // The origin is read while the workspace is built, so the variable must be set before the
  // constructor and can be removed right after it. That is why this test needs its own Workspace
  // instead of ws_.
  setenv("KESTRY_INVITATION_ORIGIN", "https://kestry.test", 1);
  Workspace ws([this] { return now_; });
  unsetenv("KESTRY_INVITATION_ORIGIN");
  ws.ui().width = 80;
  ws.ui().height = 24;
  auto row = [&](int i) { return std::string(trimSpace(ws.frame()[static_cast<size_t>(i)].text)); };
  ws.decodeByte('1');
  EXPECT_EQ(row(6), "对方发来的邀请链接或短语");
  EXPECT_EQ(row(8), "已输入 0 字符 · 光标 0");
  EXPECT_EQ(row(10), "示例：粘贴完整邀请，核对后再连接");
  EXPECT_EQ(row(11), "");
  EXPECT_EQ(row(12), "本机作为加入方；对方同意后才会开始。");
  struct Row {
    std::string field, recognised;
  };
  // Only an https link on the configured origin counts as an invitation. An explicit port, plain
  // http or another host all fall back to the phrase hint, and only remember=1 selects the longer
  // message.
  const std::vector<Row> rows = {
      {"https://kestry.test/screen#k", "已识别邀请链接 · 按 Enter 连接"},
      {"https://kestry.test/screen?remember=1#k",
       "保存连接邀请 · 本机仅临时加入，不会保存授权 · 按 Enter 连接"},
      {"https://kestry.test/screen?remember=2", "已识别邀请链接 · 按 Enter 连接"},
      {"https://kestry.test:443/screen", "正在输入三词短码"},
      {"http://kestry.test/screen", "正在输入三词短码"},
      {"https://other.test/screen", "正在输入三词短码"},
      {"中文", "正在输入三词短码"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field);
    ws.ui().formInput = r.field;
    ws.ui().formCursor = 2;
    EXPECT_EQ(row(11), r.recognised);
  }
  // The length is in characters: the last field is 6 bytes but 2 characters.
  EXPECT_EQ(row(8), "已输入 2 字符 · 光标 2");
  ws.returnHome();
  ws.decodeByte('3');
  ws.decodeByte('2');
  // This form recognises a link by its scheme, whatever the host, and accepts a full-width colon
  // in it. A phrase is recognised only once it has three words.
  const std::vector<Row> joins = {
      {"https://x", "已识别邀请链接"},
      {"https：//x", "已识别邀请链接"},
      {"abandon ability able", "已识别三词短码"},
      {"abandon ability", "正在输入三词短码"},
  };
  for (const Row& r : joins) {
    SCOPED_TRACE(r.field);
    ws.ui().formInput = r.field;
    EXPECT_EQ(row(11), r.recognised);
  }
  EXPECT_EQ(row(12), "配对后可逐项查看服务，并只修改需要固定的本机端口。");
}

// A command that writes what it is told and reads lines until its input ends.
int Echo(const ContextPtr& ctx, const std::vector<std::string>& words, cli::io::Reader* in,
         cli::io::Writer* out, cli::io::Writer* err) {
  if (words[0] == "big") {
    std::string chunk(1000, 'a');
    // Writes 300,000 bytes, more than the 262,144 the page keeps. The cycling first letter marks
    // each piece, so a test can tell which ones survived. WriteString's result is true on an
    // error, for example when the command is stopped.
    for (int i = 0; i < 300; ++i) {
      chunk[0] = static_cast<char>('A' + i % 26);
      if (out->WriteString(chunk)) return 1;
    }
    return 0;
  }
  if (words[0] == "read") {
    std::array<uint8_t, 64> buf;
    auto n = in->ReadContext(*ctx, base::MutableByteView(buf.data(), buf.size()));
    err->WriteString(n.ok() ? "read" : n.error().text()).IgnoreError();
    return n.ok() ? 0 : 4;
  }
  out->WriteString("").IgnoreError();
  out->WriteString(words[0]).IgnoreError();
  return 2;
}

TEST_F(PagesTest, RunnerShowsOutputWrittenBeforeTheCode) {
  Attach([](const ContextPtr& ctx, const std::vector<std::string>&, cli::io::Reader* in,
            cli::io::Writer* out, cli::io::Writer* err,
            const std::string&) { return Echo(ctx, {"last words"}, in, out, err); });
  Open(6, 1);
  ASSERT_EQ(ws_.ui().page, screenRunning);
  // The code first, then the output: both arrive.
  ASSERT_EQ(base::WaitAny({&ws_.ui().results}, base::Clock::now() + std::chrono::seconds(20)), 0);
  // Nothing has called appendOutput yet, so finishCommand itself must collect the text still
  // queued. Otherwise a command's last words would be lost whenever its code is seen first.
  ws_.finishCommand(*ws_.ui().results.TryPop());
  EXPECT_EQ(ws_.ui().output, "last words");
  EXPECT_EQ(ws_.ui().page, screenResult);
  EXPECT_EQ(ws_.ui().status, "操作已结束（代码 2）。");
  EXPECT_EQ(Row(-3), fitCells("  操作结束 · 代码 2", 80));
  EXPECT_EQ(Row(-2), fitCells("  Enter 返回功能列表   ↑↓ 滚动", 80));
}

TEST_F(PagesTest, RunnerKeepsTheNewestOutput) {
  Attach([](const ContextPtr& ctx, const std::vector<std::string>&, cli::io::Reader* in,
            cli::io::Writer* out, cli::io::Writer* err,
            const std::string&) { return Echo(ctx, {"big"}, in, out, err); });
  Open(6, 1);
  Pump();
  // 300,000 - 262,144 = 37,856 bytes were dropped from the front, and the newest output stayed
  // whole.
  ASSERT_EQ(ws_.ui().output.size(), 262144u);
  EXPECT_EQ(ws_.ui().status, "操作已完成。");
  // The last of 300 pieces of 1000 bytes starts with 'A' + 299 % 26.
  EXPECT_EQ(ws_.ui().output[262144 - 1000], static_cast<char>('A' + 299 % 26));
  EXPECT_EQ(ws_.ui().output.substr(262144 - 999), std::string(999, 'a'));
}

TEST_F(PagesTest, StopWhileTheCommandWaitsForInput) {
  std::atomic<bool> reading{false};
  Attach([&](const ContextPtr& ctx, const std::vector<std::string>&, cli::io::Reader* in,
             cli::io::Writer* out, cli::io::Writer* err, const std::string&) {
    reading = true;
    return Echo(ctx, {"read"}, in, out, err);
  });
  Open(6, 1);
  ws_.ui().feature = featureStatus;
  Feed("\x1b");
  now_ += std::chrono::milliseconds(150);
  ws_.decoderTimeouts();
  // Escape only asks for a stop. The page stays on the running screen until the exit code arrives
  // through Pump.
  EXPECT_EQ(ws_.ui().status, "正在停止当前操作…");
  EXPECT_EQ(ws_.ui().page, screenRunning);
  Pump();
  EXPECT_EQ(ws_.ui().result, 4);
  // The read ends with the closed pipe or the ended context, whichever it meets first.
  EXPECT_TRUE(ws_.ui().output == "PIPE_CLOSED" || ws_.ui().output == "context canceled")
      << ws_.ui().output;
  EXPECT_FALSE(ws_.commandRunning());
}

// A command that judges its read's failure by its context (as a task does:
// an ended context is a cancel, code 4, anything else a failure) always
// finds the context ended when a stop ends its read.
TEST_F(PagesTest, AStopEndsTheContextBeforeItEndsTheRead) {
  // The order of ending the context and closing the input is a race between threads, so one lucky
  // round would prove little.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> reading{false};
    Attach([&](const ContextPtr& ctx, const std::vector<std::string>&, cli::io::Reader* in,
               cli::io::Writer*, cli::io::Writer* err, const std::string&) {
      reading = true;
      std::array<uint8_t, 8> buf;
      auto n = in->ReadContext(*ctx, base::MutableByteView(buf.data(), buf.size()));
      // Looks at the context as soon as the read returns. If a stop closed the pipe first, this
      // could still be false and the round would end with "failed" and code 1.
      const bool ended = ctx->IsDone();
      err->WriteString(ended ? "canceled" : "failed").IgnoreError();
      return n.ok() ? 0 : ended ? 4 : 1;
    });
    Open(6, 1);
    ws_.ui().feature = featureStatus;
    while (!reading) std::this_thread::yield();
    Feed("\x1b");
    now_ += std::chrono::milliseconds(150);
    ws_.decoderTimeouts();
    Pump();
    EXPECT_EQ(ws_.ui().result, 4);
    EXPECT_EQ(ws_.ui().output, "canceled");
  }
}

TEST_F(PagesTest, SixthLineIsRefusedWhileTheCommandReadsNothing) {
  base::Event release;
  Attach([&](const ContextPtr& ctx, const std::vector<std::string>&, cli::io::Reader*,
             cli::io::Writer*, cli::io::Writer*, const std::string&) {
    // Reads no input, so queued lines pile up. Waiting on the context as well lets a stop end the
    // command without release.
    base::WaitAny({&release, &ctx->Done()});
    return 0;
  });
  Open(6, 1);
  ws_.ui().feature = featureStatus;  // any command that is no task
  Feed("line\r");
  // The feeder takes the first line and waits in its write for a reader.
  while (ws_.runner().queuedLines() != 0) std::this_thread::yield();
  for (int i = 2; i <= 5; ++i) {
    Feed("line\r");
    EXPECT_EQ(ws_.ui().commandInput, "") << i;
    EXPECT_EQ(ws_.ui().status, "") << i;
  }
  Feed("line\r");
  EXPECT_EQ(ws_.ui().status, "上一条回复仍在处理中，请稍候。");
  EXPECT_EQ(ws_.ui().commandInput, "line");
  release.Set();
  Pump();
  EXPECT_EQ(ws_.ui().status, "操作已完成。");
}

TEST_F(PagesTest, EmptyWritesSendNothing) {
  base::Queue<screenOutput> events(4);
  // The last argument marks pieces as error output. A write returns true only when it fails, hence
  // the EXPECT_FALSE on success.
  outputWriter w(base::Background(), &events, true);
  EXPECT_FALSE(w.Write({}));
  EXPECT_FALSE(events.TryPop().has_value());
  EXPECT_FALSE(w.WriteString("x"));
  auto e = events.TryPop();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text, "x");
  EXPECT_TRUE(e->error);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  outputWriter full(ctx, &events, false);
  // Fills all four places, so the next write finds no room. The context must be ended before it,
  // because nobody is taking pieces out.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(full.WriteString("y"));
  cancel();
  EXPECT_TRUE(full.WriteString("z"));  // full and ended: fails
}

TEST_F(PagesTest, RunningPageRows) {
  // No command runs here; the page is set by hand, so only drawing and key handling are tested.
  ws_.ui().page = screenRunning;
  ws_.ui().feature = featureStatus;
  struct Case {
    std::string typed, row;
  };
  // Typed input is masked with at most 16 bullets, one per character. The byte count is added when
  // it differs from the number of bullets: 20 letters show 16 bullets and "(20 bytes)", six
  // Chinese characters show six and "(18 bytes)", and 16 letters need no count. The width of 72 is
  // 80 less the margin of 2 and a label of 6 cells.
  const std::vector<Case> rows = {
      {std::string(20, 'a'), "  输入：" + fitCells("••••••••••••••••"
                                                   " (20 bytes)_",
                                                   80 - 6 - 2)},
      {"中文中文中文", "  输入：" + fitCells("•••••• (18 bytes)_", 72)},
      {std::string(16, 'a'), "  输入：" + fitCells("••••••••••••••••_", 72)},
  };
  for (const Case& r : rows) {
    ws_.ui().commandInput = r.typed;
    EXPECT_EQ(Row(-3), r.row);
  }
  EXPECT_EQ(Row(-2), fitCells("  Enter 发送   Esc/Ctrl+C 停止   ↑↓ 滚动", 80));
  ws_.ui().feature = featureTask;
  EXPECT_EQ(Row(-3), "  正在核对任务" + fitCells("", 80 - 12 - 2));
  // A task takes no typing until its output asks for approval; the prompt line set below is what
  // opens the confirmation field.
  Feed("x");
  EXPECT_EQ(ws_.ui().status, "正在核对签名任务，请稍候。");
  ws_.ui().output = "Type \"approve 0123456789abcdef\" to execute";
  ws_.ui().commandInput.clear();
  EXPECT_EQ(Row(-3), "  确认口令：" + fitCells("_", 80 - 10 - 2));
  // 30 rows of output in a 14-row area.
  ws_.ui().feature = featureStatus;
  ws_.ui().output.clear();
  for (int i = 0; i < 30; ++i) ws_.appendOutput("r" + std::to_string(i) + "\n");
  ws_.appendOutput("r30");
  auto area = [&](int i) { return std::string(trimSpace(Row(i))); };
  // The lines run from r0 to r30 and rows 6 to 19 show the last 14, so the top one is r17. A
  // scroll of 5 moves it to r12, and scrolling past the beginning leaves the row blank.
  EXPECT_EQ(area(6), "r17");
  EXPECT_EQ(area(19), "r30");
  ws_.ui().scroll = 5;
  EXPECT_EQ(area(6), "r12");
  ws_.ui().scroll = 100;
  EXPECT_EQ(area(6), "");
}

TEST_F(PagesTest, VisibleOutputViews) {
  ws_.ui().page = screenResult;
  ws_.ui().feature = featureHelp;
  // The title is seven characters of three bytes plus the line break, 22 bytes in all.
  EXPECT_EQ(ws_.visibleOutput().substr(0, 22), "终端工作台帮助\n");
  ws_.ui().feature = featureStatus;
  ws_.ui().action = 0;
  const std::string record =
      "{\n  \"name\": \"kestry\",\n  \"version\": \"\",\n  \"commit\": \"abc\",\n"
      "  \"os\": \"linux\",\n  \"architecture\": \"amd64\",\n  \"network_started\": false,\n"
      "  \"service_installed\": false,\n  \"implemented_commands\": [\"help\"]\n}\n";
  ws_.appendOutput(record);
  // The JSON record is shown as a summary only when the command succeeded. An empty version is
  // drawn as a development build.
  EXPECT_EQ(ws_.visibleOutput(),
            "本机运行概况\n系统       linux / amd64\n版本       开发构建\n提交       abc\n"
            "网络       未启动\n后台服务   未安装");
  ws_.ui().result = 1;
  // With a failure code the output is shown as it came, so nothing the command reported is hidden.
  EXPECT_EQ(ws_.visibleOutput(), record);
  ws_.ui().result = 0;
  // Valid JSON without the expected content is no record, so it is shown unchanged.
  ws_.ui().output = "{\"os\": \"\"}";
  EXPECT_EQ(ws_.visibleOutput(), "{\"os\": \"\"}");
  // Text that is not JSON is shown with its terminal escape sequences removed, so command output
  // cannot recolour the page.
  ws_.ui().output = "not json \x1b[31mred";
  EXPECT_EQ(ws_.visibleOutput(), "not json red");
  ws_.ui().feature = featureCollaboration;
  EXPECT_EQ(ws_.visibleOutput(), "协作聊天尚未启动。请返回功能列表后重新选择创建或加入。");
}

}  // namespace
}  // namespace kestry::terminalui
