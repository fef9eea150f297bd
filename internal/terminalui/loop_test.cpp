#include "internal/terminalui/loop.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/terminalui/chat/chat.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/provider/providertesting.h"
#include "internal/terminalui/ssh/sshtesting.h"

namespace kestry::terminalui {
namespace {

using namespace std::chrono_literals;

// Records every frame; fails the frames it is told to.
class FakeOutput : public tty::FrameOutput {
 public:
  base::Result<size_t> Write(base::ByteView data, base::TimePoint) override {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t index = frames_.size();
    frames_.emplace_back(base::AsText(data));
    cv_.notify_all();
    if (index < failures_.size() && failures_[index]) return base::Error::New("disk on fire");
    return data.size();
  }
  void FailFrames(std::vector<bool> f) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_ = std::move(f);
  }
  // Waits until at least `n` frames were written and returns frame n - 1.
  std::string WaitFrame(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return frames_.size() >= n; })) << "frame " << n;
    return frames_.size() >= n ? frames_[n - 1] : std::string();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::vector<bool> failures_;
};

// A joined built-in terminal that is active, over a fake facade.
std::unique_ptr<sshSession> ActiveTerminal(testing::FakeController::Record* record, sshUI& ui) {
  auto active = testing::snapshot("active");
  active.Connection.Action = "join";
  active.Connection.Terminal.emplace();
  record->first = active;
  record->states.push_back(active);
  ui.sshState = active;
  sshStartOptions options;
  options.factory = [record] { return std::make_unique<testing::FakeController>(record); };
  auto s = startSSHSession(base::Background(), "join", "abandon ability able", options);
  EXPECT_TRUE(s.ok());
  // The first state carries the id that the terminal's calls need.
  base::WaitAny({&(*s)->Updates()}, std::nullopt);
  return std::move(*s);
}

// A chat back end whose Close holds until the test releases it, as the
// real one does for seconds while its tasks and store wind down.
class SlowCloseChat : public terminalChatEngine {
 public:
  SlowCloseChat(std::shared_ptr<base::Event> closing, std::shared_ptr<base::Event> release)
      : closing_(std::move(closing)), release_(std::move(release)) {}
  void Close() override {
    closing_->Set();
    release_->Wait();
  }
  base::Error ConfirmWords(std::string_view, std::string_view) override { return base::Error(); }
  base::Result<chat::InviteView> Invitation(std::string_view) override { return view(); }
  base::Result<chat::InviteView> Invite(std::string_view, std::string_view,
                                        std::string_view) override {
    return view();
  }
  base::Result<chat::InviteView> Join(std::string_view) override { return view(); }
  base::Result<chat::MessagesPage> Messages(std::string_view, int64_t) override {
    return chat::MessagesPage{};
  }
  base::Result<chat::Message> Send(std::string_view, std::string_view) override {
    return chat::Message{};
  }
  base::Result<chat::Snapshot> Snapshot() override { return chat::Snapshot{}; }

 private:
  static chat::InviteView view() {
    chat::InviteView v;
    v.ID = "inv";
    v.Words = "able acid aged";
    v.Phase = "waiting";
    return v;
  }
  std::shared_ptr<base::Event> closing_, release_;
};

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : ws_(base::SteadyNow()), writer_(output_, base::SteadyNow()) {
    unsetenv("NO_COLOR");
    ws_.ui().width = 80;
    ws_.ui().height = 24;
    io_.keys = &keys_;
    io_.writer = &writer_;
    io_.windowSize = [this]() -> std::optional<tty::WindowSize> {
      std::lock_guard<std::mutex> lock(size_mu_);
      return size_;
    };
  }
  ~LoopTest() override {
    if (thread_.joinable()) thread_.join();
  }

  void Start(base::ContextPtr ctx = base::Background()) {
    thread_ = std::thread([this, ctx] {
      code_ = loop(ctx, ws_, io_);
      done_.Set();
    });
  }
  void Keys(std::string_view bytes) {
    for (char c : bytes) ASSERT_TRUE(keys_.TryPush(static_cast<uint8_t>(c)).ok());
  }
  int Finish() {
    EXPECT_TRUE(done_.WaitFor(20s));
    thread_.join();
    return code_;
  }

  void RunShare(const std::vector<std::string>& states, const std::string& last);

  FakeOutput output_;
  Workspace ws_;
  tty::RenderWriter writer_;
  base::Queue<uint8_t> keys_{1024};
  loopIO io_;
  std::mutex size_mu_;
  std::optional<tty::WindowSize> size_ = tty::WindowSize{80, 24};
  std::thread thread_;
  base::Event done_;
  int code_ = -1;
};

TEST_F(LoopTest, PaintsChangesOnlyAndQuits) {
  Start();
  const std::string first = output_.WaitFrame(1);
  EXPECT_NE(first.find("屏幕共享"), std::string::npos);
  Keys("\x1b[B");
  const std::string second = output_.WaitFrame(2);
  // Only the rows that changed: the two menu rows and the right column.
  EXPECT_EQ(second.find("Kestry"), std::string::npos);
  EXPECT_NE(second.find("> 2  远程控制"), std::string::npos);
  Keys("q");
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(output_.Count(), 2u);
}

TEST_F(LoopTest, ContextEndStopsBackEndsAndGives4) {
  testing::FakeController::Record record;
  ws_.ssh().ui().ssh = ActiveTerminal(&record, ws_.ssh().ui());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Start(ctx);
  output_.WaitFrame(1);
  cancel();
  EXPECT_EQ(Finish(), 4);
  EXPECT_TRUE(record.closed.IsSet());
}

TEST_F(LoopTest, InputEndEndsTheWorkspace) {
  Start();
  output_.WaitFrame(1);
  Keys("\x1b[B");
  keys_.Close();
  EXPECT_EQ(Finish(), 4);
  EXPECT_EQ(ws_.ui().selected, featureRemote);  // the queued keys came first
}

TEST_F(LoopTest, FailedWriteIsShownAndRepaintsEverything) {
  output_.FailFrames({true});
  Start();
  output_.WaitFrame(1);
  const std::string second = output_.WaitFrame(2);
  EXPECT_EQ(second.find("\x1b[H\x1b[2J"), 0u);
  EXPECT_NE(second.find("终端画面写入失败：disk on fire"), std::string::npos);
  EXPECT_NE(second.find("Kestry"), std::string::npos);
  Keys("q");
  EXPECT_EQ(Finish(), 0);
}

TEST_F(LoopTest, ResizeBelowTheMinimumKeepsTheOldSize) {
  Start();
  output_.WaitFrame(1);
  {
    std::lock_guard<std::mutex> lock(size_mu_);
    size_ = tty::WindowSize{50, 24};
  }
  Keys("\x1b[B");
  output_.WaitFrame(2);
  {
    std::lock_guard<std::mutex> lock(size_mu_);
    size_ = tty::WindowSize{100, 30};
  }
  Keys("\x1b[A");
  // The new size clears the screen and rewrites every row (perhaps after one
  // more frame of the old size).
  std::string frame;
  for (size_t n = 3; frame.find("\x1b[H\x1b[2J") != 0; ++n) frame = output_.WaitFrame(n);
  EXPECT_NE(frame.find("\x1b[30;1H"), std::string::npos);
  Keys("q");
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(ws_.ui().width, 100);
}

// The loop polls a running share of this computer's screen: its states
// reach the page, a key on the page reaches the share, and the share's end
// stops it; `last` is the status line then: a failure stays, a plain end
// says so.
void LoopTest::RunShare(const std::vector<std::string>& states, const std::string& last) {
  testing::FakeProvider::Record rec;
  rec.states = states;
  ws_.ui().page = screenProvide;
  ws_.ui().feature = featureScreen;
  ws_.provider().state().provider = providerSession::startProviderWithOptions(
      base::Background(), std::make_unique<testing::FakeProvider>(&rec), "screen", "primary", 60,
      {}, 1ms);
  Start();
  size_t n = 1;
  auto until = [&](std::string_view text) {
    while (output_.WaitFrame(n).find(text) == std::string::npos) ++n;
  };
  auto called = [&rec](std::string_view call) {
    std::lock_guard<std::mutex> lock(rec.mu);
    return std::find(rec.calls.begin(), rec.calls.end(), call) != rec.calls.end();
  };
  EXPECT_NE(output_.WaitFrame(1).find("等待授权"), std::string::npos);
  ASSERT_FALSE(rec.gate.TryPush(1));
  until("按 A 授权");
  Keys("a");
  until("已授权本次共享；可随时按 Esc 停止。");
  EXPECT_TRUE(called("Approve share-1"));
  ASSERT_FALSE(rec.gate.TryPush(1));
  until("共享中");
  ASSERT_FALSE(rec.gate.TryPush(1));
  until(last);
  until("连接已结束。按 Enter 返回功能列表。");
  EXPECT_TRUE(called("Stop share-1"));
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    EXPECT_EQ(rec.calls.back(), "Close");
  }
  Keys("\x03");
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(ws_.ui().status, last);
  EXPECT_EQ(ws_.provider().state().provider, nullptr);
}

// Every change of the terminal's size repaints the whole screen, one the
// layout ignores (below 64 by 18) and the return from it included: the
// screen after the round trip is the first paint again, after a clear.
TEST_F(LoopTest, EverySizeChangeRepaintsTheWholeScreen) {
  Start();
  const std::string first = output_.WaitFrame(1);
  ASSERT_NE(first.find("Kestry  /  终端工作台"), std::string::npos);
  size_t n = 1;
  for (const tty::WindowSize between : {tty::WindowSize{50, 12}, tty::WindowSize{120, 40},
                                        tty::WindowSize{63, 24}, tty::WindowSize{80, 17}}) {
    SCOPED_TRACE(std::to_string(between.columns) + "x" + std::to_string(between.rows));
    {
      std::lock_guard<std::mutex> lock(size_mu_);
      size_ = between;
    }
    EXPECT_EQ(output_.WaitFrame(++n).find("\x1b[H\x1b[2J"), 0u);
    {
      std::lock_guard<std::mutex> lock(size_mu_);
      size_ = tty::WindowSize{80, 24};
    }
    EXPECT_EQ(output_.WaitFrame(++n), "\x1b[H\x1b[2J" + first);
  }
  Keys("q");
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(output_.Count(), n);
}

// The same through a pseudo-terminal whose size changes under the running
// workspace: each way back to 80x24, from a size the layout ignores and from
// a larger one, ends in a clear and the whole home page, the same both times.
TEST(FullscreenPty, EverySizeChangeRepaintsTheWholeScreen) {
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  setenv("TERM", "xterm-256color", 1);
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  bool ended = false;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(mu);
      if (n <= 0) {
        ended = true;
        cv.notify_all();
        return;
      }
      out.append(buf, static_cast<size_t>(n));
      cv.notify_all();
    }
  });
  std::pair<int, bool> result{-1, false};
  std::thread workspace([&] {
    result = runFullscreenIfTerminal(base::Background(), slave, slave, "", nullptr, Backends{});
  });
  // Waits until the output after `from` holds a clear followed by `text`;
  // returns where that clear starts.
  auto until = [&](size_t from, std::string_view text) -> size_t {
    std::unique_lock<std::mutex> lock(mu);
    size_t at = std::string::npos;
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] {
      at = out.rfind("\x1b[H\x1b[2J");
      return at != std::string::npos && at >= from && out.find(text, at) != std::string::npos;
    })) << text;
    return at == std::string::npos ? out.size() : at;
  };
  auto resize = [&](int cols, int rows) {
    winsize w{};
    w.ws_col = static_cast<unsigned short>(cols);
    w.ws_row = static_cast<unsigned short>(rows);
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &w), 0);
  };
  // The home page's last row: the rule under its keys.
  const std::string footer = "\x1b[24;1H";
  size_t mark = until(0, "Enter 打开所选");
  std::vector<std::string> returns;
  for (const auto& [cols, rows] : {std::pair{50, 12}, std::pair{120, 40}}) {
    SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
    resize(cols, rows);
    mark = until(mark + 1, "Kestry");
    resize(80, 24);
    mark = until(mark + 1, footer);
    // What was painted for the way back, from its clear to its last row.
    std::lock_guard<std::mutex> lock(mu);
    returns.push_back(out.substr(mark, out.find(footer, mark) - mark));
  }
  ASSERT_EQ(returns.size(), 2u);
  for (const char* row : {"Kestry  /  终端工作台", "1  屏幕共享", "4  TCP 连接", "7  签名任务",
                          "8  帮助", "Enter 打开所选"}) {
    EXPECT_NE(returns[0].find(row), std::string::npos) << row;
  }
  EXPECT_EQ(returns[0], returns[1]);
  ASSERT_EQ(write(master, "q", 1), 1);
  workspace.join();
  EXPECT_EQ(result, (std::pair<int, bool>{0, true}));
  // With the last slave descriptor gone the reader's read ends; the master
  // goes only after it.
  close(slave);
  reader.join();
  close(master);
  EXPECT_TRUE(ended);
}

TEST_F(LoopTest, ShareEndsPlainly) {
  RunShare({R"({"id":"share-1","phase":"approval"})", R"({"id":"share-1","phase":"active"})",
            R"({"id":"share-1","phase":"closed"})"},
           "邀请或连接已结束。");
}

TEST_F(LoopTest, ShareFailureStaysOnTheStatusLine) {
  RunShare({R"({"id":"share-1","phase":"approval"})", R"({"id":"share-1","phase":"active"})",
            R"({"id":"share-1","phase":"active","error":"SCREEN_CAPTURE_FAILED"})"},
           safeProviderError("SCREEN_CAPTURE_FAILED"));
}

TEST_F(LoopTest, RemoteTerminalPassThrough) {
  testing::FakeController::Record record;
  record.outputs.push_back("$ ");
  ws_.ui().page = screenSSH;
  ws_.ui().feature = featureSSH;
  ws_.ssh().ui().ssh = ActiveTerminal(&record, ws_.ssh().ui());
  Start();
  EXPECT_EQ(output_.WaitFrame(1), tty::kPassThroughStart);
  EXPECT_EQ(output_.WaitFrame(2), "$ ");
  // ESC and Ctrl+C go to the remote terminal; Ctrl+] leaves.
  Keys("ls\x1b\x03\x1d");
  const std::string end = output_.WaitFrame(3);
  // Mouse off, paste on, cleared; then whatever the shell left is reset.
  EXPECT_EQ(end.find(tty::kPassThroughEnd), 0u);
  EXPECT_EQ(end.substr(tty::kPassThroughEnd.size()),
            "\x18\x1b\\\x1b[?1049h\x1b[r\x1b[?6l\x1b[?7h\x1b(B\x0f\x1b[0m\x1b[?25l\x1b[?1l\x1b>");
  const std::string home = output_.WaitFrame(4);
  EXPECT_EQ(home.find("\x1b[H\x1b[2J"), 0u);
  EXPECT_NE(home.find("功能列表"), std::string::npos);
  Keys("q");
  EXPECT_EQ(Finish(), 0);
  EXPECT_TRUE(record.closed.IsSet());
  std::lock_guard<std::mutex> lock(record.mu);
  EXPECT_EQ(record.sent, "ls\x1b\x03");
  EXPECT_NE(std::find(record.calls.begin(), record.calls.end(), "ResizeTerminal c0ffee 80 24"),
            record.calls.end());
}

TEST_F(LoopTest, ChatCloseRunsBesideTheLoop) {
  auto closing = std::make_shared<base::Event>();
  auto release = std::make_shared<base::Event>();
  ws_.hooks().openChat =
      [closing,
       release](const base::ContextPtr&) -> base::Result<std::unique_ptr<terminalChatEngine>> {
    return std::unique_ptr<terminalChatEngine>(std::make_unique<SlowCloseChat>(closing, release));
  };
  Start();
  // Frames from the n-th on until one shows `text`; false when none comes.
  size_t n = 1;
  auto shown = [&](std::string_view text) {
    for (;; ++n) {
      if (output_.WaitFrame(n).find(text) != std::string::npos) return true;
      if (output_.Count() < n) return false;
    }
  };
  Keys("51");
  ASSERT_TRUE(shown("able acid aged"));
  Keys("\x1b");
  // The home page is painted and keys are answered while the back end is
  // still closing.
  EXPECT_TRUE(shown("功能列表"));
  EXPECT_TRUE(closing->WaitFor(20s));
  const size_t before = output_.Count();
  Keys("\x1b[B");  // Down moves the selection: a new frame
  EXPECT_GT(output_.WaitFrame(before + 1).size(), 0u);
  EXPECT_FALSE(done_.IsSet());
  release->Set();
  Keys("q");
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(ws_.chat().session(), nullptr);
}

}  // namespace
}  // namespace kestry::terminalui
