/*
 * Checks the buffer between a terminal session and the reader that polls it, first alone and then
 * with a joining and a providing session run against each other over an in-memory channel. Output
 * is read by byte position: the reader passes the position it wants next, and in a joining view
 * that position also acknowledges what came before it, which makes room for a waiting writer. In
 * the paired tests the manager runs the joining side on one thread and a direct session run
 * provides on another, while the test body sends commands through Input and polls State and
 * ReadTerminal.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/encoding.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/internal.h"
#include "internal/desktopconnection/test_util.h"
#include "internal/sshterminal/testing.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/testsupport/watchdog.h"

#if defined(__SANITIZE_ADDRESS__)
// The terminal pairs below run the SSH client, whose library can leave a
// host key behind when a handshake is cut short (scripts/lsan.supp). Its
// allocations come through OpenSSL, built without frame pointers, so only
// the slow unwinder sees the handshake call the suppression matches.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace kestry::desktopconnection {
namespace {

using testing::ManualTimers;
using testing::TestHooks;
using testsupport::Eventually;

std::string B64(std::string_view s) { return base::Base64StdEncode(base::AsBytes(s)); }
std::string Text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- The view on its own ----

TEST(TerminalView, CursorRules) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  TerminalView view(ctx);
  auto fresh = view.ReadAfter(0, false);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->Data.empty());
  EXPECT_EQ(fresh->Next, 0u);
  EXPECT_EQ(TerminalOutputJSON(*fresh), R"({"data":"","next":0})");

  // One read hands out at most 32768 bytes, so 40000 bytes take two reads: 32768, then the
  // remaining 7232.
  ASSERT_TRUE(view.Write(base::Bytes(40000, 'o')).ok());
  auto a = view.ReadAfter(0, false);
  EXPECT_EQ(a->Data.size(), 32768u);
  EXPECT_EQ(a->Next, 32768u);
  auto again = view.ReadAfter(0, false);
  EXPECT_EQ(again->Data, a->Data) << "an unchanged cursor returns the same bytes";
  // Passing 32768 acknowledges the first chunk. From here on position 100 lies below what is held
  // and is refused, just as 40001 lies past the end.
  auto b = view.ReadAfter(32768, false);
  EXPECT_EQ(b->Data.size(), 7232u);
  EXPECT_EQ(b->Next, 40000u);
  EXPECT_EQ(view.ReadAfter(40001, false).error().text(), "TERMINAL_OUTPUT_CURSOR_INVALID");
  EXPECT_EQ(view.ReadAfter(100, false).error().text(), "TERMINAL_OUTPUT_CURSOR_INVALID")
      << "a joining view skips nothing";
  cancel();
}

// Observe does not wait for room as Write does. It keeps the newest 131072 bytes, and a reader
// that fell behind is moved forward and told how many bytes it missed.
TEST(TerminalView, ObserverDropsTheOldestAndReportsSkipped) {
  TerminalView view(base::Background());
  view.Observe(base::Bytes(100000, 'a'));
  view.Observe(base::Bytes(50000, 'b'));  // 18928 of the oldest dropped
  auto out = view.ReadAfter(0, true);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Skipped, 150000u - 131072u);
  EXPECT_EQ(out->Next, 18928u + 32768u);
  // 350000 bytes have now passed, so the held window starts at 218928. The reader stopped at 18928
  // + 32768 = 51696 and therefore misses 167232 bytes.
  view.Observe(base::Bytes(200000, 'c'));  // replaces everything
  auto late = view.ReadAfter(out->Next, true);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->Skipped, 350000u - 131072u - out->Next);
  EXPECT_EQ(late->Data[0], 'c');
}

TEST(TerminalView, WriterWaitsAt128KiBUntilAReadAcknowledges) {
  testsupport::Watchdog dog(std::chrono::seconds(30));
  TerminalView view(base::Background());
  ASSERT_TRUE(view.Write(base::Bytes(131072, 'x')).ok());
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(view.Write(base::Bytes(10, 'y')).ok());
    written = true;
  });
  auto first = view.ReadAfter(0, false);  // hands out, acknowledges nothing
  // This holds whether or not the writer thread has started yet, because the view is still full
  // and the read from 0 freed nothing.
  EXPECT_FALSE(written.load());
  ASSERT_TRUE(view.ReadAfter(1, false).ok());  // one byte: room for one of the ten
  // Acknowledging up to 32768 frees far more than the nine bytes still to be written, so the
  // writer can finish and the join returns.
  ASSERT_TRUE(view.ReadAfter(first->Next, false).ok());
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST(TerminalView, CloseEndsAWaitingWriterAndTheReader) {
  testsupport::Watchdog dog(std::chrono::seconds(30));
  TerminalView view(base::Background());
  ASSERT_TRUE(view.Write(base::Bytes(131072, 'x')).ok());
  base::Error err;
  std::thread writer([&] { err = view.Write(base::Bytes(1, 'y')); });
  // Close may run before or after the writer starts to wait, and both orders must give the same
  // error. That error is read only after the join, so the two threads never touch it at once.
  view.Close().IgnoreError();
  writer.join();
  EXPECT_TRUE(base::Is(err, ErrClosedPipe));
  uint8_t buf[4];
  EXPECT_TRUE(
      base::Is(view.Read(base::MutableByteView(buf, 4)).error(), sshterminal::ErrEndOfStream));
  EXPECT_EQ(view.ReadAfter(0, false)->Data.size(), 32768u) << "what is held stays readable";
}

// Five bytes do not fit a two-byte buffer, so the view has to keep the rest of a chunk between
// reads and lose none of it.
TEST(TerminalView, ChunkLargerThanTheReadBufferArrivesInOrder) {
  TerminalView view(base::Background());
  ASSERT_TRUE(view.OfferInput(base::Bytes{'a', 'b', 'c', 'd', 'e'}).ok());
  std::string got;
  uint8_t buf[2];
  while (got.size() < 5) {
    auto n = view.Read(base::MutableByteView(buf, 2));
    ASSERT_TRUE(n.ok());
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "abcde");
}

// ---- Through the manager ----

// A joining terminal connection driven by Input against a real terminal
// session on the other end of an in-memory channel.
class TerminalPair : public ::testing::Test {
 protected:
  // Only the joining side belongs to the manager. The providing side is run directly on the other
  // end of the pipe, so its consent and its backend are under the test's control.
  void SetUp() override {
    manager_ = Manager::New(nullptr, TestHooks(timers_));
    auto s = manager_->Start("ssh", "join", "terminal.v1:auto");
    ASSERT_TRUE(s.ok());
    id_ = s->ID;
    auto [a, b] = testsupport::NewMessagePipePair();
    ppipe_ = a;
    jpipe_ = b;
  }
  void RunBoth(bool approve_provider = true) {
    terminalsession::Config p;
    p.Provider = true;
    p.Backend = &backend_;
    p.Note = "hello";
    p.Approve = [approve_provider](const base::ContextPtr&, const terminalsession::Consent&) {
      return approve_provider ? base::Error() : sshterminal::ErrConsent;
    };
    p.Ready = [] {};
    // The configuration is copied into the thread because it is a local of this function. The
    // backend it points to is a fixture member and outlives the thread.
    prun_ = std::thread([this, p] { presult_ = terminalsession::Run(pctx_, ppipe_.get(), p); });
    jrun_ = std::thread(
        [this] { jresult_ = manager_->RunTerminal(nullptr, id_, *jpipe_, [this] { ready_++; }); });
  }
  std::string Phase() { return manager_->State(id_)->Phase; }
  // Reads until `want` shows up in what was read since it last did.
  bool ReadUntil(const std::string& want,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    // Each poll moves the cursor on, which acknowledges the previous chunk. Unmatched text is kept
    // so that a match split over two reads, such as "kes2" and "try", is still found. Erasing
    // through the match makes the next call wait for a new occurrence.
    return Eventually(
        [&] {
          auto out = manager_->ReadTerminal(id_, cursor_);
          if (!out.ok()) return false;
          unmatched_ += Text(out->Data);
          cursor_ = out->Next;
          const size_t at = unmatched_.find(want);
          if (at == std::string::npos) return false;
          unmatched_.erase(0, at + want.size());
          return true;
        },
        limit);
  }
  void TearDown() override {
    // Both ends are shut before the joins, since a session still waiting for its peer would keep
    // its thread alive. A test may have joined the joining thread itself, hence the joinable
    // checks.
    manager_->Stop(id_).IgnoreError();
    ppipe_->Close().IgnoreError();
    if (jrun_.joinable()) jrun_.join();
    if (prun_.joinable()) prun_.join();
  }

  testsupport::Watchdog dog_{std::chrono::seconds(90)};
  // The manager's hooks keep a pointer to these timers, so they are declared before it and
  // destroyed after it.
  ManualTimers timers_;
  std::unique_ptr<Manager> manager_;
  std::string id_;
  sshterminal::testing::PtyBackend backend_;
  std::shared_ptr<testsupport::MessagePipe> ppipe_, jpipe_;
  base::ContextPtr pctx_ = base::Background();
  std::thread prun_, jrun_;
  // Each is written by its run thread, so read it only after joining that thread.
  base::Error presult_, jresult_;
  std::atomic<int> ready_{0};
  uint64_t cursor_ = 0;
  std::string unmatched_;
};

TEST_F(TerminalPair, ApproveThenTypeAndRead) {
  RunBoth();
  ASSERT_TRUE(Eventually([&] { return Phase() == "approval"; }, std::chrono::milliseconds(20000)));
  auto s = manager_->State(id_);
  ASSERT_TRUE(s->Terminal);
  EXPECT_EQ(s->Terminal->Note, "hello");
  // Typed bytes are refused until the session is active; waiting for approval is not enough.
  EXPECT_EQ(manager_->Input(id_, "terminal-data", B64("x")).text(), "TERMINAL_NOT_ACTIVE");
  ASSERT_TRUE(manager_->Input(id_, "approve", "").ok());
  ASSERT_TRUE(Eventually([&] { return Phase() == "active"; }, std::chrono::milliseconds(20000)));
  // Ready follows the active phase, outside the connection's lock.
  ASSERT_TRUE(Eventually([&] { return ready_.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return backend_.LastSize() == sshterminal::Size{100, 28}; }));
  ASSERT_TRUE(manager_->Input(id_, "terminal-size", R"({"columns": 120, "rows": 40})").ok());
  // The terminal may echo the typed line, but that holds the unexpanded sum. Only a shell that ran
  // the command prints "kes2try".
  ASSERT_TRUE(manager_->Input(id_, "terminal-data", B64("echo kes$((1+1))try\n")).ok());
  EXPECT_TRUE(ReadUntil("kes2try"));
  // A size and typed bytes travel apart, as a window change and keys do, so
  // on a busy machine the change may land after a command typed right
  // behind it; a person would look again, and so does this test.
  bool resized = false;
  for (int i = 0; i < 40 && !resized; ++i) {
    ASSERT_TRUE(manager_->Input(id_, "terminal-data", B64("stty size\n")).ok());
    // stty prints rows before columns, so 120 columns by 40 rows reads "40 120". Forty tries of
    // 500 ms allow about 20 seconds in all.
    resized = ReadUntil("40 120", std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(resized);
  ASSERT_TRUE(manager_->Input(id_, "terminal-data", B64("exit\n")).ok());
  jrun_.join();
  auto held = manager_->ReadTerminal(id_, cursor_);
  ASSERT_TRUE(held.ok()) << "output stays readable after the run";
  // Earlier reads acknowledged output as they went, so position 0 is no longer held even though
  // the cursor's own position still reads.
  EXPECT_EQ(manager_->ReadTerminal(id_, 0).error().text(), "TERMINAL_OUTPUT_CURSOR_INVALID")
      << "a joining side's cursor below the held output";
  EXPECT_EQ(manager_->RunTerminal(nullptr, id_, *jpipe_, [] {}).text(), "TERMINAL_SESSION_INVALID");
}

TEST_F(TerminalPair, DenyEndsTheSession) {
  RunBoth();
  ASSERT_TRUE(Eventually([&] { return Phase() == "approval"; }, std::chrono::milliseconds(20000)));
  ASSERT_TRUE(manager_->Input(id_, "deny", "").ok());
  // The phase has already left "approval" when Input returns; the run itself ends later, so its
  // result is checked after the join.
  EXPECT_EQ(Phase(), "connecting");
  jrun_.join();
  EXPECT_TRUE(base::Is(jresult_, sshterminal::ErrConsent)) << jresult_.text();
}

TEST_F(TerminalPair, InputTable) {
  RunBoth();
  ASSERT_TRUE(Eventually([&] { return Phase() == "approval"; }, std::chrono::milliseconds(20000)));
  ASSERT_TRUE(manager_->Input(id_, "approve", "").ok());
  ASSERT_TRUE(Eventually([&] { return Phase() == "active"; }, std::chrono::milliseconds(20000)));
  struct Case {
    // An empty error means the input must be accepted.
    std::string kind, value, error;
  };
  // Text length is checked before decoding: 8193 characters are too large, not malformed. 4097
  // bytes encode to 5464 characters, which pass that check and then fail the limit on decoded
  // bytes, while 4096 bytes are accepted. Accepted data reaches a real shell, so it begins with
  // "#" and never contains a newline, and no command runs. Size members match in any letter case
  // and unknown ones are ignored.
  const std::vector<Case> cases = {
      {"terminal-data", std::string(8193, 'A'), "TERMINAL_INPUT_TOO_LARGE"},
      {"terminal-data", std::string(70000, 'A'), "TERMINAL_INPUT_TOO_LARGE"},
      {"terminal-data", B64(std::string(4097, 'a')), "TERMINAL_INPUT_INVALID"},
      {"terminal-data", B64("#" + std::string(4095, ' ')), ""},
      {"terminal-data", "", "TERMINAL_INPUT_INVALID"},
      {"terminal-data", "YQ", "TERMINAL_INPUT_INVALID"},    // padding missing
      {"terminal-data", "YR==", "TERMINAL_INPUT_INVALID"},  // non-zero trailing bits
      {"terminal-data", "Y\r\nQ=\n=", ""},                  // line breaks skipped
      {"terminal-data", B64("#") + "\n", ""},
      {"terminal-size", R"({"Columns": 0, "Rows": 40})", "TERMINAL_SIZE_INVALID"},
      {"terminal-size", R"({"Columns": 1001, "Rows": 40})", "TERMINAL_SIZE_INVALID"},
      {"terminal-size", R"({"COLUMNS": 80, "rows": 24, "other": 1})", ""},
      {"terminal-size", "[80,24]", "TERMINAL_SIZE_INVALID"},
      {"terminal-size", "{", "TERMINAL_SIZE_INVALID"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.value.substr(0, 30));
    EXPECT_EQ(manager_->Input(id_, tc.kind, tc.value).text(), tc.error);
  }
}

TEST(TerminalView, BackpressureAtTheSeventeenthChunkAndNewestSize) {
  TerminalView view(base::Background());
  // Nothing reads the input here, so sixteen chunks stay queued. The next offer fails at once,
  // even for one byte, where Write would wait.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(view.OfferInput(base::Bytes(4096, 'a')).ok()) << i;
  EXPECT_EQ(view.OfferInput(base::Bytes{'b'}).text(), "TERMINAL_INPUT_BACKPRESSURE");
  view.OfferSize({80, 24});
  view.OfferSize({120, 40});
  // Sizes do not queue up: the second replaced the first, so one event comes out and then none.
  auto only = view.ResizeEvents().TryPop();
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, (sshterminal::Size{120, 40}));
  EXPECT_FALSE(view.ResizeEvents().TryPop());
  view.Close().IgnoreError();
  // The queue is still full, yet a closed view reports that it is closed rather than backpressure.
  EXPECT_EQ(view.OfferInput(base::Bytes{'c'}).text(), "PIPE_CLOSED");
}

TEST(TerminalStart, ProvidingRunIsUnsupportedAndWipes) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto s = m->Start("ssh", "provide", R"(terminal.v1:{"shell":"cmd","credential":"s3cret"})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->Terminal && s->Terminal->Provider);
  auto [a, b] = testsupport::NewMessagePipePair();
  EXPECT_EQ(m->RunTerminal(nullptr, s->ID, *a, [] {}).text(), "TERMINAL_PLATFORM_UNSUPPORTED");
  // The refused run still closes the channel it was given, and the session's output can still be
  // read, as empty.
  EXPECT_TRUE(a->IsClosed());
  EXPECT_EQ(m->ReadTerminal(s->ID, 0)->Data.size(), 0u);
}

TEST(TerminalSelect, SwitchesBetweenKinds) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto s = m->Start("ssh", "join", "network.v1:auto");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(m->ReadTerminal(s->ID, 0).error().text(), "TERMINAL_NOT_AVAILABLE");
  ASSERT_TRUE(m->SelectSSHJoin(s->ID, true).ok());
  // The snapshot from Start does not follow later changes, so the state is fetched again after
  // each switch.
  auto t = m->State(s->ID);
  EXPECT_TRUE(t->Terminal);
  EXPECT_FALSE(t->Network) << "absent, not empty";
  EXPECT_FALSE(t->NetworkConfig);
  ASSERT_TRUE(m->SelectSSHJoin(s->ID, true).ok()) << "twice keeps the view";
  EXPECT_TRUE(m->ReadTerminal(s->ID, 0).ok());
  ASSERT_TRUE(m->SelectSSHJoin(s->ID, false).ok());
  auto n = m->State(s->ID);
  EXPECT_FALSE(n->Terminal);
  ASSERT_TRUE(n->Network);
  EXPECT_TRUE(n->Network->empty());
  EXPECT_EQ(m->ReadTerminal(s->ID, 0).error().text(), "TERMINAL_NOT_AVAILABLE");
  auto tunnel = m->Start("tunnel", "join", "network.v1:auto");
  // The endpoint text is the same as above; the "tunnel" mode is what makes the switch invalid.
  EXPECT_EQ(m->SelectSSHJoin(tunnel->ID, true).text(), "SSH_PROFILE_INVALID");
}

}  // namespace
}  // namespace kestry::desktopconnection
