/*
 * Tests screen and remote connections through the Manager's public calls, at two levels. The
 * ScriptedScreen tests replace the session with a script whose callbacks the test calls by hand,
 * which makes phases, frames, options and stop words predictable; the RealScreenPair tests join a
 * provider and a viewer over an in-memory pipe and run both sessions. RunScreen blocks, so where a
 * session is to run it gets its own thread, and the test waits for a phase before it acts. Consent
 * timers are manual and fire when a test says so.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/desktopcapture/desktopcapture.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/test_util.h"
#include "internal/remotesession/remotesession.h"
#include "internal/screenvideo/option_channel.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/testsupport/recording_driver.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::desktopconnection {
namespace {

using testing::ManualTimers;
using testing::TestHooks;
using testsupport::Eventually;

// The size is 2 by 1 and the data repeats the low byte of the sequence; `bytes` exists for the
// test of the byte bound.
screenvideo::Frame MakeFrame(uint32_t seq, uint8_t codec, bool key, size_t bytes = 4) {
  screenvideo::Frame f;
  f.Sequence = seq;
  f.Codec = codec;
  f.Key = key;
  f.Width = 2;
  f.Height = 1;
  f.Data.assign(bytes, static_cast<uint8_t>(seq));
  return f;
}

// Reads the big-endian sequence in bytes 4 to 7, after the four-letter tag. The packet must not be
// empty, so callers check that first or rely on a frame being there.
uint32_t SequenceOf(const base::Bytes& packet) {
  return (uint32_t(packet[4]) << 24) | (uint32_t(packet[5]) << 16) | (uint32_t(packet[6]) << 8) |
         packet[7];
}

TEST(TerminalFramePacket, Layout) {
  screenvideo::Frame f = MakeFrame(0x01020304, screenvideo::CodecPNG, true, 3);
  // Wider than 16 bits on purpose: the packet keeps the low 16, so 0x12345 is expected as 0x23
  // 0x45 and 0x10203 as 0x02 0x03.
  f.Width = 0x12345;
  f.Height = 0x10203;
  auto p = TerminalFramePacket(f);
  // A 16-byte header and the 3 data bytes.
  ASSERT_EQ(p.size(), 19u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "OVF2");
  EXPECT_EQ(SequenceOf(p), 0x01020304u);
  EXPECT_EQ(p[8], 0x23);
  EXPECT_EQ(p[9], 0x45);
  EXPECT_EQ(p[10], 0x02);
  EXPECT_EQ(p[11], 0x03);
  // Byte 12 carries the codec, here that of PNG, and byte 13 the key flag.
  EXPECT_EQ(p[12], 5);
  EXPECT_EQ(p[13], 1);
  EXPECT_EQ(p[14], 0);
  EXPECT_EQ(p[15], 0);
}

// A stand-in session whose callbacks the test drives.
struct Script {
  // Held while the session thread stores the callbacks. The tests read them without it, once
  // `started` has been set.
  std::mutex mu;
  screenvideo::ActiveFunc active;
  screenvideo::FrameFunc frame;
  screenvideo::StatsFunc stats;
  screenvideo::Channel* channel = nullptr;
  base::Event started;
  // Ends the session with `result`, even if its context is done as well.
  base::Event release;
  bool stuck = false;  // ignores its context until released
  base::Error result = screenvideo::ErrStopped;
};

class ScriptedScreen : public ::testing::Test {
 protected:
  // Starts a connection, runs it on its own thread over one end of a pipe and returns once the run
  // waits for approval. Settings the session reads at its start, such as `stuck`, have to be made
  // before this call.
  void Start(const std::string& action = "join", const std::string& source = "primary",
             const std::string& feature = "screen") {
    Hooks h = TestHooks(timers_);
    // Short, so that the watcher gives up on a stuck session within the test.
    h.screen_run_bound = std::chrono::milliseconds(200);
    // The hook holds the script by shared pointer, so a session that returns late still finds it.
    auto script = script_;
    h.screen_session = [script](const base::ContextPtr& ctx, screenvideo::Channel& channel,
                                const screenvideo::ActiveFunc& active,
                                const screenvideo::FrameFunc& frame,
                                const screenvideo::StatsFunc& stats) {
      {
        std::lock_guard<std::mutex> lock(script->mu);
        script->active = active;
        script->frame = frame;
        script->stats = stats;
        script->channel = &channel;
      }
      script->started.Set();
      // A stuck session looks only at `release`; the normal one also ends with its context, as a
      // real session does.
      if (script->stuck) {
        script->release.Wait();
      } else {
        base::WaitAny({&script->release, &ctx->Done()});
      }
      // The context error is returned only when the test did not release the session; a release
      // takes precedence, so a test gets the result it set.
      return ctx->IsDone() && !script->release.IsSet() ? ctx->Err() : script->result;
    };
    manager_ = Manager::New(nullptr, h);
    auto s = manager_->Start(feature, action, source);
    ASSERT_TRUE(s.ok()) << s.error().text();
    id_ = s->ID;
    auto [a, b] = testsupport::NewMessagePipePair();
    mine_ = a;
    peer_ = b;
    run_ = std::thread(
        [this] { result_ = manager_->RunScreen(nullptr, id_, *mine_, [this] { ready_++; }); });
    // Phase "approval" shows that the run has claimed the connection, so an approval sent now
    // meets a waiting run.
    ASSERT_TRUE(Eventually([&] { return Phase() == "approval"; }));
  }
  void Approve() {
    ASSERT_TRUE(manager_->Input(id_, "approve", "").ok());
    // The callbacks are stored before `started` is set, so after this wait the test may call them.
    ASSERT_TRUE(script_->started.WaitFor(std::chrono::seconds(10)));
  }
  std::string Phase() { return manager_->State(id_)->Phase; }
  // Runs the frame callback on the test's own thread, so the frame has been kept or dropped when
  // this returns.
  void Feed(const screenvideo::Frame& f) { script_->frame(f); }
  // The stop message the peer received last.
  std::string StopMessage() {
    // Empties the peer's queue and passes over other messages. An empty string means that no stop
    // word came.
    std::string last;
    while (auto m = peer_->Incoming().TryPop()) {
      std::string text(reinterpret_cast<const char*>(m->data()), m->size());
      if (text == "OSS1" || text == "OSF1") last = text;
    }
    return last;
  }
  // The order matters: the release lets a stuck session return, Stop ends a run still waiting for
  // approval, and then the join can finish. Destroying a joinable thread would end the process.
  void TearDown() override {
    script_->release.Set();
    if (manager_) manager_->Stop(id_).IgnoreError();
    if (run_.joinable()) run_.join();
  }

  // Declared first and so destroyed last, which keeps it watching through the teardown of the
  // other members.
  testsupport::Watchdog dog_{std::chrono::seconds(60)};
  // Declared before the manager, whose hooks are built from it, so it outlives the manager.
  ManualTimers timers_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::unique_ptr<Manager> manager_;
  std::string id_;
  std::shared_ptr<testsupport::MessagePipe> mine_, peer_;
  std::thread run_;
  base::Error result_;
  std::atomic<int> ready_{0};
};

TEST_F(ScriptedScreen, FramesBeforeActivationAreDropped) {
  Start();
  Approve();
  // Approval leads to "connecting"; the session's own active callback is what makes it "active".
  EXPECT_EQ(Phase(), "connecting");
  Feed(MakeFrame(1, screenvideo::CodecJPEG, true));
  // KeepFrame dropped the frame before counting it.
  EXPECT_EQ(manager_->State(id_)->Screen->Frames, 0u);
  EXPECT_EQ(manager_->VideoFrame(id_, 0).error().text(), "SCREEN_VIDEO_NOT_ACTIVE");
  script_->active();
  EXPECT_EQ(Phase(), "active");
  EXPECT_EQ(ready_.load(), 1);
  // The early frame was not held back for later: an active session with an empty buffer succeeds
  // with no bytes.
  auto empty = manager_->VideoFrame(id_, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

struct SelectCase {
  std::string name;
  std::vector<screenvideo::Frame> frames;
  uint32_t after;
  // Empty when VideoFrame should have nothing to give.
  std::optional<uint32_t> want;
};

TEST_F(ScriptedScreen, VideoFrameSelection) {
  Start();
  Approve();
  script_->active();
  using screenvideo::CodecJPEG, screenvideo::CodecVP8, screenvideo::CodecRaw;
  // The last two cases sit at the wrap of the 32-bit sequence. With `after` at 4294967295 the next
  // number is 0, but a frame numbered 0 is not greater than `after`, so it is not returned.
  const std::vector<SelectCase> cases = {
      {"newest still key wins",
       {MakeFrame(3, CodecJPEG, true), MakeFrame(4, CodecJPEG, true),
        MakeFrame(5, CodecJPEG, true)},
       1,
       5},
      {"next delta", {MakeFrame(6, CodecVP8, false), MakeFrame(7, CodecVP8, false)}, 5, 6},
      {"gap then key", {MakeFrame(8, CodecVP8, false), MakeFrame(9, CodecVP8, true)}, 5, 9},
      {"gap without key", {MakeFrame(8, CodecVP8, false), MakeFrame(10, CodecVP8, false)}, 5, {}},
      {"nothing after the last", {MakeFrame(7, CodecRaw, true)}, 7, {}},
      {"nothing beyond 2^32-1", {MakeFrame(4294967295u, CodecVP8, false)}, 4294967295u, {}},
      {"a wrapped delta is not greater", {MakeFrame(0, CodecVP8, false)}, 4294967295u, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Flush the buffer with frames that the cases never ask for.
    for (int i = 0; i < 8; ++i) Feed(MakeFrame(1000000 + i, CodecVP8, false));
    // The buffer holds eight frames, so the fill has pushed out the previous case, and this case's
    // frames push out as many of the fill. Three frames leave five fill deltas in front of them.
    for (const auto& f : tc.frames) Feed(f);
    // The fill frames that remain are deltas that continue nothing here.
    auto got = manager_->VideoFrame(id_, tc.after);
    ASSERT_TRUE(got.ok());
    if (!tc.want) {
      EXPECT_TRUE(got->empty());
      continue;
    }
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(SequenceOf(*got), *tc.want);
  }
}

TEST_F(ScriptedScreen, BufferKeepsEightAndTheNewestWhateverItsSize) {
#if defined(__SANITIZE_THREAD__)
  // Each copy of the 66 MB frame costs ThreadSanitizer seconds of shadow
  // bookkeeping, past the watchdog on a loaded machine; the frames come from
  // this thread alone, and the AddressSanitizer build runs the test.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  Start();
  Approve();
  script_->active();
  using screenvideo::CodecVP8;
  // Only frame 1 is a key. The ninth frame pushes it out and leaves deltas 2 to 9, of which a
  // terminal at 0 can use none and a terminal at 1 can use frame 2.
  for (uint32_t i = 1; i <= 9; ++i) Feed(MakeFrame(i, CodecVP8, i == 1));
  // Frame 1 (the key) was evicted by the ninth: nothing continues from 0.
  EXPECT_TRUE(manager_->VideoFrame(id_, 0)->empty());
  EXPECT_EQ(SequenceOf(*manager_->VideoFrame(id_, 1)), 2u);
  // One byte over the bound on its own: the eight older frames are evicted and this one stays,
  // because the byte bound does not empty the buffer.
  Feed(MakeFrame(10, CodecVP8, true, MaxVideoBytes + 1));
  // Frame 2 would continue from 1 had it stayed.
  EXPECT_EQ(SequenceOf(*manager_->VideoFrame(id_, 1)), 10u) << "kept alone";
  // Now two frames exceed the byte bound, so the big one in front goes and frame 11 remains. Being
  // a key, it serves a terminal at 0.
  Feed(MakeFrame(11, CodecVP8, true));
  EXPECT_EQ(SequenceOf(*manager_->VideoFrame(id_, 0)), 11u) << "the big one went next";
  auto s = manager_->State(id_);
  // All 11 frames fed are counted, although one is left in the buffer.
  EXPECT_EQ(s->Screen->Frames, 11u);
  EXPECT_EQ(s->Screen->Width, 2);
}

TEST_F(ScriptedScreen, OptionRequestWaitsForRequestedOptions) {
  Start();
  Approve();
  script_->active();
  const std::string opts = R"({"compression":"terminal","fps":20})";
  // The viewer's handler is installed, but no statistics have carried RequestedOptions yet, so the
  // option channel is not enabled for requests.
  EXPECT_EQ(manager_->Input(id_, "screen-options", opts).text(), "SCREEN_OPTIONS_UNSUPPORTED");
  screenvideo::Stats stats;
  // Any value will do here; its presence is what makes keepStats set providerStats.
  stats.RequestedOptions = screenvideo::DefaultOptions();
  script_->stats(stats);
  // The provider's side: answer the request with the same options.
  std::thread provider([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    for (;;) {
      auto m = peer_->Incoming().Pop(*ctx);
      if (!m.ok()) return;
      std::string text(reinterpret_cast<const char*>(m->data()), m->size());
      if (text.rfind("OVC5", 0) != 0) continue;
      // The body follows the four-letter tag. The reply is built from the parsed request, so it
      // carries the same ID.
      auto req = screenvideo::ParseOptionMessage(base::ByteView(m->data() + 4, m->size() - 4));
      ASSERT_TRUE(req.ok());
      std::string reply = screenvideo::MarshalOptionMessage("OVD5", *req);
      peer_->Send(*ctx, base::AsBytes(reply)).IgnoreError();
      return;
    }
  });
  // Input waits for the provider's reply, which is why the answer has to come from a second
  // thread.
  EXPECT_TRUE(manager_->Input(id_, "screen-options", opts).ok());
  provider.join();
  // Decoding fails before a request is sent, so this call needs no one at the other end.
  EXPECT_EQ(manager_->Input(id_, "screen-options", "{").text(), "JSON_INVALID");
}

TEST_F(ScriptedScreen, PeerFailureAnswersStoppedAndLocalFaultAnswersFailed) {
  Start();
  Approve();
  // Set before the release, as the session reads it once it has been released.
  script_->result = screenvideo::ErrPeerFailed;
  script_->release.Set();
  run_.join();
  EXPECT_TRUE(base::Is(result_, screenvideo::ErrPeerFailed));
  // A failure that the peer reported is not sent back to it as a failure.
  EXPECT_EQ(StopMessage(), "OSS1");
  // The join covers the whole way out, including the close in SendStop.
  EXPECT_TRUE(mine_->IsClosed());
}

TEST_F(ScriptedScreen, LocalProtocolErrorAnswersFailedAndWaitsAtMost750ms) {
  Start();
  Approve();
  script_->result = screenvideo::ErrProtocol;
  // Taken before the release, so the measured time includes the entire way out.
  const auto began = std::chrono::steady_clock::now();
  script_->release.Set();
  run_.join();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(base::Is(result_, screenvideo::ErrProtocol));
  // A protocol error is neither a local stop nor one of the exempt results, so the peer is told of
  // a failure.
  EXPECT_EQ(StopMessage(), "OSF1");
  // Nobody writes a stop word at the peer's end, so the run waits its full 750 ms. The limit of
  // 700 leaves slack for the clock, and the upper one leaves room for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(700)) << "the peer never answered";
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(ScriptedScreen, ConsentWindowDuringApprovalCloses) {
  Start();
  // Two windows have been armed by now, one at registration and one by the claim. A count of 1
  // shows that the claim stopped the first.
  ASSERT_EQ(timers_.Fire(std::chrono::seconds(300)), 1) << "re-armed when the run began";
  run_.join();
  // The timer cancels the connection, whose context is tied to the run's, so the run stops waiting
  // for approval with a context error.
  EXPECT_TRUE(base::IsContextError(result_)) << result_.text();
  // The watcher clears the connection on its own, so the phase may change a little after the run
  // has returned.
  ASSERT_TRUE(Eventually([&] { return Phase() == "closed"; }));
  // A run that ends before its session starts still tells the peer, and a closed window counts as
  // a local stop.
  EXPECT_EQ(StopMessage(), "OSS1");
}

TEST_F(ScriptedScreen, DoneFiresAfterStopWithASessionStuckInItsLoop) {
  // Set before Start, since the session thread reads it without a lock.
  script_->stuck = true;
  Start();
  Approve();
  script_->active();
  EXPECT_EQ(manager_->Stop(id_).text(), "REMOTE_STOP_TIMEOUT");
  // The watcher gave up on the stuck run after its bound: the one screen
  // place is free again although the session still has not returned.
  auto next = manager_->Start("screen", "join", "primary");
  EXPECT_TRUE(next.ok()) << next.error().text();
  // The old session must be let go before the join, or the join would wait for it without end.
  script_->release.Set();
  run_.join();
}

TEST_F(ScriptedScreen, SecondRunIsRefused) {
  Start();
  // A pipe of its own, so the check below shows what the refused run did to its channel and not
  // what the first run did.
  auto [a, b] = testsupport::NewMessagePipePair();
  EXPECT_EQ(manager_->RunScreen(nullptr, id_, *a, [] {}).text(), "SCREEN_SESSION_ALREADY_RUNNING");
  // The claim failed before a way-out step was registered, so nothing was sent or closed.
  EXPECT_FALSE(a->IsClosed());
}

// The provider's side of an option request over the peer's end of the pipe:
// the reply to request `id`, or nothing within the bound.
std::optional<screenvideo::optionMessage> AskOptions(testsupport::MessagePipe& peer, uint64_t id,
                                                     const std::string& options_json) {
  // Acts as the viewer: sends an "OVC5" request and waits up to ten seconds for the "OVD5" reply.
  // The caller has to look at the reply's Error, since a refusal also arrives as a reply.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  // The options are wrapped in a complete message so that the ordinary parser reads them. The ID 1
  // is a filler; the caller's ID is set below.
  auto options =
      screenvideo::ParseOptionMessage(base::AsBytes(R"({"id":1,"options":)" + options_json + "}"));
  if (!options.ok()) return std::nullopt;
  screenvideo::optionMessage req;
  req.ID = id;
  req.Options = options->Options;
  std::string body = screenvideo::MarshalOptionMessage("OVC5", req);
  // Send returns an error that tests true, so this branch is the failed send.
  if (peer.Send(*ctx, base::AsBytes(body))) return std::nullopt;
  for (;;) {
    auto m = peer.Incoming().Pop(*ctx);
    if (!m.ok()) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(m->data()), m->size());
    if (text.rfind("OVD5", 0) != 0) continue;
    auto reply = screenvideo::ParseOptionMessage(base::ByteView(m->data() + 4, m->size() - 4));
    if (!reply.ok()) return std::nullopt;
    return *reply;
  }
}

TEST_F(ScriptedScreen, ProviderOptionPolicy) {
  Start("provide");
  Approve();
  // Before activation the peer's request is refused and nothing changes.
  auto early = AskOptions(*peer_, 1, R"({"compression":"extreme","fps":20})");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Error, "SCREEN_OPTIONS_NOT_ACTIVE");
  script_->active();
  struct Case {
    std::string name, options, want;
  };
  // The cases run in order on one session and build on each other: once "terminal" is accepted,
  // "light" is refused, while "terminal" at 30 fps passes because the format stays the same. The
  // refused cases must leave the stored options alone.
  const std::vector<Case> cases = {
      {"invalid", R"({"compression":"light","fps":31})", "SCREEN_FPS_INVALID"},
      {"HDR without a receiver", R"({"compression":"light","fps":30,"hdr":true})",
       "HDR_RECEIVER_UNSUPPORTED"},
      {"a terminal format", R"({"compression":"terminal","fps":20})", ""},
      {"the viewer owns the terminal format", R"({"compression":"light","fps":30})",
       "SCREEN_TERMINAL_FORMAT_OWNED_BY_VIEWER"},
      {"the same format at another rate", R"({"compression":"terminal","fps":30})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(manager_->Input(id_, "screen-options", tc.options).text(), tc.want);
  }
  // Comes from the last case, the second of the two that were accepted.
  EXPECT_EQ(manager_->State(id_)->Screen->Options.FPS, 30);
  // A capture back end without HDR answers for itself.
  screenvideo::Stats stats;
  // The prefix "GDI /" is what apply looks for. The receiver is still not ready, so the capture
  // error below also shows which check comes first.
  stats.Backend = "GDI / VP8 CPU";
  script_->stats(stats);
  EXPECT_EQ(manager_->Input(id_, "screen-options", R"({"compression":"light","fps":30,"hdr":true})")
                .text(),
            "HDR_CAPTURE_UNSUPPORTED");
  EXPECT_TRUE(manager_->State(id_)->Screen->Stats.HDRControl) << "a provider's statistics";
  // The peer's request goes through the same policy and replaces the options.
  auto later = AskOptions(*peer_, 2, R"({"compression":"terminal-lossless","fps":20})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Error, "");
  // From "terminal" to "terminal-lossless" is a change of format, which the provider's own side
  // was refused above and the viewer is allowed.
  EXPECT_EQ(manager_->State(id_)->Screen->Options.Compression, "terminal-lossless");
}

TEST_F(ScriptedScreen, HDRCapabilitiesOfAViewer) {
  Start();
  Approve();
  // Before activation screenInput does not handle this kind, so the answer is the general one for
  // an input out of place.
  EXPECT_EQ(manager_->Input(id_, "screen-hdr-capabilities", "true").text(),
            "DESKTOP_CONNECTION_INPUT_STATE")
      << "not active yet";
  script_->active();
  // The handler exists by now; it is the value that is refused.
  EXPECT_EQ(manager_->Input(id_, "screen-hdr-capabilities", "maybe").text(),
            "HDR_CAPABILITIES_UNAVAILABLE");
  EXPECT_EQ(manager_->Input(id_, "screen-hdr-capabilities", "true").text(),
            "SCREEN_OPTIONS_NOT_ACTIVE")
      << "the provider has not said it takes requests";
  screenvideo::Stats stats;
  stats.RequestedOptions = screenvideo::DefaultOptions();
  script_->stats(stats);
  ASSERT_TRUE(manager_->Input(id_, "screen-hdr-capabilities", "true").ok());
  // No wait is needed: the message is in the pipe by the time the successful Input returns.
  auto m = peer_->Incoming().TryPop();
  ASSERT_TRUE(m);
  // The length is given explicitly: four letters of tag and one byte that is not a letter.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data()), m->size()),
            std::string("OVE5\x01", 5));
}

TEST_F(ScriptedScreen, RemoteInputWithoutASendOperation) {
  Start("join", "primary", "remote");
  Approve();
  const std::string move = R"({"type":"move","x":1,"y":2})";
  // Even a valid event is out of place before activation, because the remote branch asks for the
  // active phase.
  EXPECT_EQ(manager_->Input(id_, "remote-input", move).text(), "DESKTOP_CONNECTION_INPUT_STATE");
  script_->active();
  // The stand-in session never hands a send operation over; that is
  // checked before the event is read.
  EXPECT_EQ(manager_->Input(id_, "remote-input", "{").text(), "REMOTE_INPUT_NOT_ACTIVE");
  // The same answer for a valid event shows that the missing send function is the cause, not the
  // event.
  EXPECT_EQ(manager_->Input(id_, "remote-input", move).text(), "REMOTE_INPUT_NOT_ACTIVE");
}

TEST(ScreenRun, RefusedRunsLeaveTheChannelAlone) {
  testsupport::Watchdog dog(std::chrono::seconds(30));
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  // A connection whose feature is neither screen nor remote, which a run must refuse to claim.
  auto net = m->Start("tunnel", "join", "network.v1:auto");
  ASSERT_TRUE(net.ok());
  auto screen = m->Start("screen", "join", "primary");
  ASSERT_TRUE(screen.ok());
  // The stopped connection can still be looked up; it is its closed phase that the run refuses.
  ASSERT_TRUE(m->Stop(screen->ID).ok());
  auto [a, b] = testsupport::NewMessagePipePair();
  EXPECT_EQ(m->RunScreen(nullptr, net->ID, *a, [] {}).text(), "SCREEN_SESSION_INVALID");
  EXPECT_EQ(m->RunScreen(nullptr, screen->ID, *a, [] {}).text(), "SCREEN_SESSION_INVALID");
  EXPECT_EQ(m->RunScreen(nullptr, "nobody", *a, [] {}).text(), "DESKTOP_CONNECTION_UNKNOWN");
  EXPECT_EQ(m->VideoFrame("nobody", 0).error().text(), "DESKTOP_CONNECTION_UNKNOWN");
  // One channel serves three refusals and stays open through them, since none got past the claim.
  EXPECT_FALSE(a->IsClosed());
}

TEST(ScreenRun, RemoteProviderWhenTheCustodyRegistryIsFull) {
  testsupport::Watchdog dog(std::chrono::seconds(30));
  auto registry = remoteinput::NewCustody();
  // The reservations are made under this context, which stays open until the end of the test.
  auto [held, release] = base::WithCancel(base::Background());
  std::vector<remoteinput::CustodySlotPtr> slots;
  // Sixteen reservations fill the registry, so the run's own is the one too many.
  for (int i = 0; i < 16; ++i) {
    auto slot = registry->Reserve(held);
    ASSERT_TRUE(slot.ok()) << slot.error().text();
    slots.push_back(*slot);
  }
  ManualTimers timers;
  auto m = Manager::NewWithCustody(nullptr, registry, TestHooks(timers));
  EXPECT_EQ(m->custodyRegistry(), registry);
  auto p = m->Start("remote", "provide", "primary");
  ASSERT_TRUE(p.ok());
  auto [a, b] = testsupport::NewMessagePipePair();
  base::Error result;
  std::thread run([&] { result = m->RunScreen(nullptr, p->ID, *a, [] {}); });
  // Wait for the claim first, so that the approval reaches a run that is waiting for it.
  ASSERT_TRUE(Eventually([&] { return m->State(p->ID)->Phase == "approval"; }));
  ASSERT_TRUE(m->Input(p->ID, "approve", "").ok());
  run.join();
  // These hooks supply no driver either, so this error also shows that custody is asked for before
  // the driver.
  EXPECT_EQ(result.text(), "REMOTE_INPUT_CUSTODY_LIMIT");
  // Unlike a refused claim, this run had started its way out, so its channel is closed.
  EXPECT_TRUE(a->IsClosed());
  for (auto& slot : slots) slot->Cancel();
  release();
}

TEST(ScreenStart, MinutesAndOptions) {
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto j = m->Start("screen", "join", R"(screen.v2:{"minutes":1440,"source":"primary"})");
  ASSERT_TRUE(j.ok());
  // The 1440 minutes in the request are ignored for a joiner, and -1 marks a connection without a
  // lifetime of its own.
  EXPECT_EQ(j->Screen->Minutes, -1);
  EXPECT_EQ(SnapshotJSON(*j).find("expiresAt"), std::string::npos);
  // Frees the one screen place, without which the provider below would be refused.
  ASSERT_TRUE(m->Stop(j->ID).ok());
  auto p = m->Start("screen", "provide", "primary");
  ASSERT_TRUE(p.ok());
  // The plain source names no minutes, so the default applies.
  EXPECT_EQ(p->Screen->Minutes, 60);
  // No run exists, so the options are checked and stored by screenInput itself and not by a
  // session.
  EXPECT_EQ(m->Input(p->ID, "screen-options", R"({"compression":"light","fps":31})").text(),
            "SCREEN_FPS_INVALID");
  EXPECT_EQ(
      m->Input(p->ID, "screen-options", R"({"compression":"light","fps":30,"hdr":true})").text(),
      "HDR_REQUIRES_ACTIVE_SESSION");
  ASSERT_TRUE(m->Input(p->ID, "screen-options", R"({"compression":"extreme","fps":20})").ok());
  EXPECT_EQ(m->State(p->ID)->Screen->Options.Compression, "extreme");
  // Only the first 60 characters are compared, which fixes the order of the leading keys and
  // leaves the rest of the snapshot open.
  EXPECT_EQ(SnapshotJSON(*m->State(p->ID)).substr(0, 60),
            R"({"screen":{"minutes":60,"options":{"compression":"extreme",")");
}

TEST(ScreenRun, RemoteProviderWithoutDriverIsUnsupported) {
  testsupport::Watchdog dog(std::chrono::seconds(30));
  ManualTimers timers;
  auto m = Manager::New(nullptr, TestHooks(timers));
  auto p = m->Start("remote", "provide", "primary");
  ASSERT_TRUE(p.ok());
  auto [a, b] = testsupport::NewMessagePipePair();
  base::Error result;
  std::thread run([&] { result = m->RunScreen(nullptr, p->ID, *a, [] {}); });
  ASSERT_TRUE(Eventually([&] { return m->State(p->ID)->Phase == "approval"; }));
  ASSERT_TRUE(m->Input(p->ID, "approve", "").ok());
  run.join();
  // The custody place was granted here, and the empty driver hook is what ends the run.
  EXPECT_EQ(result.text(), "REMOTE_PLATFORM_UNSUPPORTED");
  EXPECT_TRUE(a->IsClosed());
}

// ---- Real sessions on both ends ----

class StillSource final : public desktopcapture::CaptureSource {
 public:
  // A fixed 64 by 48 picture whatever the source, which the pair test expects to find again in the
  // frame packet.
  base::Result<desktopcapture::Bounds> ResolveBounds(std::string_view) override {
    return desktopcapture::Bounds{0, 0, 64, 48};
  }
  base::Result<desktopcapture::Frame> Read(std::string_view, int64_t w, int64_t h) override {
    desktopcapture::Frame f;
    f.Width = w;
    f.Height = h;
    // Numbers the reads and shifts the pattern, so that successive pictures differ.
    const int t = n_++;
    // Despite the field's name this is raw data, four bytes per pixel. In the first picture, 64
    // wide, the pixel at x 10, y 2 gets 10 * 4 = 40, then 2 * 5 = 10, then 10 / 8 % 2 * 200 = 200,
    // and 255.
    f.JPEG.resize(static_cast<size_t>(4 * w * h));
    for (int64_t i = 0; i < w * h; ++i) {
      f.JPEG[4 * i] = static_cast<uint8_t>((i % w + t * 3) % 64 * 4);
      f.JPEG[4 * i + 1] = static_cast<uint8_t>(i / w * 5);
      f.JPEG[4 * i + 2] = static_cast<uint8_t>(((i % w) / 8 + t) % 2 * 200);
      f.JPEG[4 * i + 3] = 255;
    }
    return f;
  }

 private:
  // Atomic because the reads come from the session's side and not from the test's thread.
  std::atomic<int> n_{0};
};

class RealScreenPair : public ::testing::Test {
 protected:
  void SetUp() override { desktopcapture::SetCaptureSourceForTesting(source_); }
  // Starts both managers, runs each end on its own thread, approves both and returns once the
  // viewer is active. The provider's phase is not awaited, so a test that needs it active has to
  // wait for that itself.
  void Run(const std::string& feature) {
    Hooks ph = TestHooks(ptimers_);
    // Room for a loaded machine: every limit of the session ten times longer.
    screenvideo::Timings slow;
    slow.scale = 10;
    ph.screen_timings = slow;
    // Both features get this hook, but a provider's remote session is what calls it. Handing out
    // the fixture's driver lets the tests see the calls made and inject failures.
    ph.remote_driver =
        [this](std::string_view) -> base::Result<std::shared_ptr<remoteinput::Driver>> {
      return std::static_pointer_cast<remoteinput::Driver>(driver_);
    };
    provider_ = Manager::New(nullptr, ph);
    Hooks jh = TestHooks(jtimers_);
    // The same scale as the provider's, so that neither end gives up on the other early.
    jh.screen_timings = slow;
    joiner_ = Manager::New(nullptr, jh);
    // A lossless terminal picture is sized against its reference height, so
    // the request names one, as the workspace's always does.
    const std::string req =
        R"(screen.v2:{"source":"primary","options":{"compression":"terminal-lossless","fps":20,"maxHeight":480}})";
    auto p = provider_->Start(feature, "provide", req);
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto j = joiner_->Start(feature, "join", req);
    ASSERT_TRUE(j.ok()) << j.error().text();
    pid_ = p->ID;
    jid_ = j->ID;
    auto [a, b] = testsupport::NewMessagePipePair();
    pa_ = a;
    pb_ = b;
    prun_ = std::thread([this] { presult_ = provider_->RunScreen(nullptr, pid_, *pa_, [] {}); });
    jrun_ = std::thread([this] { jresult_ = joiner_->RunScreen(nullptr, jid_, *pb_, [] {}); });
    // Each end is approved once its own run has reached "approval", the provider first.
    ASSERT_TRUE(Eventually([&] { return provider_->State(pid_)->Phase == "approval"; }));
    ASSERT_TRUE(provider_->Input(pid_, "approve", "").ok());
    ASSERT_TRUE(Eventually([&] { return joiner_->State(jid_)->Phase == "approval"; }));
    ASSERT_TRUE(joiner_->Input(jid_, "approve", "").ok());
    ASSERT_TRUE(Eventually([&] { return joiner_->State(jid_)->Phase == "active"; },
                           std::chrono::milliseconds(20000)));
  }
  void TearDown() override {
    // Both stops come before the joins, as each run blocks its thread until it ends. The capture
    // source is reset last, when no session can be reading from it.
    if (joiner_) joiner_->Stop(jid_).IgnoreError();
    if (provider_) provider_->Stop(pid_).IgnoreError();
    if (jrun_.joinable()) jrun_.join();
    if (prun_.joinable()) prun_.join();
    desktopcapture::SetCaptureSourceForTesting(nullptr);
  }

  testsupport::Watchdog dog_{std::chrono::seconds(90)};
  std::shared_ptr<StillSource> source_ = std::make_shared<StillSource>();
  std::shared_ptr<testsupport::RecordingDriver> driver_ =
      std::make_shared<testsupport::RecordingDriver>();
  // One set for each manager, so the two ends do not share timers.
  ManualTimers ptimers_, jtimers_;
  std::unique_ptr<Manager> provider_, joiner_;
  std::string pid_, jid_;
  std::shared_ptr<testsupport::MessagePipe> pa_, pb_;
  std::thread prun_, jrun_;
  base::Error presult_, jresult_;
};

TEST_F(RealScreenPair, BothEndsActiveAndAViewerStopEndsTheProviderCleanly) {
  Run("screen");
  ASSERT_TRUE(Eventually([&] { return provider_->State(pid_)->Phase == "active"; }));
  auto s = joiner_->State(jid_);
  EXPECT_EQ(s->Screen->Minutes, -1);
  // Without a lifetime of its own the viewer shows no expiry; the provider's is computed when it
  // becomes active.
  EXPECT_TRUE(s->Screen->ExpiresAt.empty());
  EXPECT_FALSE(provider_->State(pid_)->Screen->ExpiresAt.empty()) << "60 minutes from activation";
  // The provider's pictures reach the viewer's frame buffer whole.
  base::Bytes packet;
  ASSERT_TRUE(Eventually(
      [&] {
        // With `after` 0 the newest PNG key frame is returned, so the test does not depend on how
        // many pictures have already arrived.
        auto got = joiner_->VideoFrame(jid_, 0);
        if (got.ok() && !got->empty()) packet = *got;
        return !packet.empty();
      },
      std::chrono::milliseconds(20000)))
      << presult_.text();
  ASSERT_GT(packet.size(), FramePacketHeader);
  EXPECT_EQ(std::string(packet.begin(), packet.begin() + 4), "OVF2");
  EXPECT_GE(SequenceOf(packet), 1u);
  // Width and height are big-endian pairs and match the source's bounds, so the picture arrived
  // unscaled.
  EXPECT_EQ((packet[8] << 8) | packet[9], 64);
  EXPECT_EQ((packet[10] << 8) | packet[11], 48);
  EXPECT_EQ(packet[12], screenvideo::CodecPNG);
  EXPECT_EQ(packet[13], 1) << "a key frame";
  ASSERT_TRUE(Eventually([&] { return provider_->State(pid_)->Screen->Frames >= 2; },
                         std::chrono::milliseconds(20000)));
  EXPECT_GE(joiner_->State(jid_)->Screen->Width, 64);
  ASSERT_TRUE(joiner_->Stop(jid_).ok());
  // The viewer's stop ends the provider's run as a clean stop.
  prun_.join();
  jrun_.join();
  // The two ends see one stop differently: the viewer's run ends by its own cancelled context,
  // while the provider learns of it from the peer and gets ErrStopped.
  EXPECT_TRUE(base::IsContextError(jresult_)) << jresult_.text();
  EXPECT_TRUE(base::Is(presult_, screenvideo::ErrStopped)) << presult_.text();
}

TEST_F(RealScreenPair, RemoteInputReachesTheDriver) {
  Run("remote");
  // An unknown member makes the event invalid, unlike in the screen options, where unknown names
  // are ignored.
  EXPECT_EQ(joiner_->Input(jid_, "remote-input", R"({"type":"move","x":1,"y":2,"bogus":1})")
                .text()
                .empty(),
            false);
  // Tried repeatedly, since the viewer may be active a little before its session accepts input.
  ASSERT_TRUE(Eventually(
      [&] { return joiner_->Input(jid_, "remote-input", R"({"type":"move","x":1,"y":2})").ok(); }));
  ASSERT_TRUE(
      joiner_->Input(jid_, "remote-input", R"({"type":"key","code":"KeyA","down":true})").ok());
  // A successful Input says that the event was sent; the driver at the other end sees it later, so
  // its record is polled.
  ASSERT_TRUE(Eventually(
      [&] {
        auto calls = driver_->Calls();
        return std::find(calls.begin(), calls.end(), "key KeyA down") != calls.end();
      },
      std::chrono::milliseconds(20000)))
      << presult_.text();
  auto calls = driver_->Calls();
  // No polling here: the move was sent before the key, so it has been recorded by the time the key
  // is.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "move 1 2"), calls.end());
  auto ps = provider_->State(pid_);
  // The slot that takeCustody left in the connection shows up in the provider's state.
  ASSERT_TRUE(ps->InputCustody);
  EXPECT_GT(ps->InputCustody->epoch, 0u);
  EXPECT_FALSE(ps->InputCustody->status.empty());
  ASSERT_TRUE(joiner_->Stop(jid_).ok());
  prun_.join();
  EXPECT_TRUE(base::Is(presult_, screenvideo::ErrStopped)) << presult_.text();
  // The key left down was let go of when the session ended.
  ASSERT_TRUE(Eventually([&] {
    auto c = driver_->Calls();
    return std::find(c.begin(), c.end(), "key KeyA up") != c.end();
  }));
}

TEST_F(RealScreenPair, InputThatCannotBeLetGoOfFailsTheStop) {
  Run("remote");
  ASSERT_TRUE(Eventually([&] {
    return joiner_->Input(jid_, "remote-input", R"({"type":"key","code":"KeyB","down":true})").ok();
  }));
  ASSERT_TRUE(Eventually(
      [&] {
        auto calls = driver_->Calls();
        return std::find(calls.begin(), calls.end(), "key KeyB down") != calls.end();
      },
      std::chrono::milliseconds(20000)))
      << presult_.text();
  // Set while the key is down, so the release at the end of the session is what fails.
  driver_->FailWith("key-up", base::Error::New("KEY_STUCK"));
  ASSERT_TRUE(joiner_->Stop(jid_).ok());
  prun_.join();
  // The viewer stopped normally, yet the failed release takes the place of the stop result, so the
  // provider does not report a normal end while a key may still be held.
  EXPECT_TRUE(base::Is(presult_, remotesession::ErrInputRelease)) << presult_.text();
  // Stop reports the same failure after the run is over, so a caller that did not run the session
  // learns of it too.
  const base::Error stopped = provider_->Stop(pid_);
  EXPECT_TRUE(base::Is(stopped, remotesession::ErrInputRelease)) << stopped.text();
  EXPECT_EQ(provider_->State(pid_)->InputCustody->status, "unresolved");
}

// The screen options' refusals are the screen video's codes, so Is matches
// them from either unit.
TEST(ScreenErrors, OptionsCodesAreTheVideosCodes) {
  EXPECT_TRUE(base::Is(ErrScreenOptionsUnsupported, screenvideo::ErrOptionsUnsupported));
  EXPECT_TRUE(base::Is(ErrScreenOptionsNotActive, screenvideo::ErrOptionsNotActive));
  EXPECT_TRUE(base::Is(ErrHDRRequiresActive, screenvideo::ErrHDRRequiresActive));
}

}  // namespace
}  // namespace kestry::desktopconnection
