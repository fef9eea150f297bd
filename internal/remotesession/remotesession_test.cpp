/*
 * Checks the event codec by table, whole sessions over an in-memory pipe, and the Mux against
 * small fake channels. In the session tests a viewer and a provider run on their own threads; the
 * test sends events through the function the viewer's session handed out, or writes raw messages
 * to one end of the pipe. What arrives is read from the recording driver's list of calls. A
 * session's result is a plain member written by its thread, so a test joins that thread before
 * reading it.
 */
#include "internal/remotesession/remotesession.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/desktopcapture/desktopcapture.h"
#include "internal/remotesession/mux.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/testsupport/recording_driver.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::remotesession {
namespace {

using testsupport::Eventually;
using testsupport::RecordingDriver;

const base::Error kDriverDown = base::Error::New("DRIVER_DOWN");

base::Bytes Text(std::string_view t) { return base::Bytes(t.begin(), t.end()); }

TEST(DecodeTest, Table) {
  // The text around the code takes 23 + 2 bytes, so 487 letters make exactly 512, the largest size
  // accepted. The next case adds one blank and is refused.
  const std::string big = R"({"type":"move","code":")" + std::string(487, 'a') + R"("})";
  ASSERT_EQ(big.size(), 512u);
  struct Case {
    const char* name;
    std::string text;
    base::Error error;  // empty: decodes
    Event want{};
  } cases[] = {
      {"512 bytes", big, {}, Event{"move", 0, 0, 0, std::string(487, 'a'), 0, false}},
      {"513 bytes", big + " ", ErrEventSize},
      {"blanks and line feed",
       "{\"type\":\"move\",\"x\":3}  \t\n",
       {},
       Event{"move", 3, 0, 0, "", 0, false}},
      {"second object", R"({"type":"move"}{"type":"move"})", ErrEventTrailing},
      {"stray characters", R"({"type":"move"} x)", ErrEventTrailing},
      {"unknown member", R"({"type":"move","z":1})", base::json::ErrInvalid},
      {"capital X",
       R"({"type":"move","X":7,"DOWN":true})",
       {},
       Event{"move", 7, 0, 0, "", 0, true}},
      {"duplicate", R"({"x":1,"x":2})", base::json::ErrInvalid},
      {"duplicate in other case", R"({"x":1,"X":2})", base::json::ErrInvalid},
      {"x 65536", R"({"x":65536})", base::json::ErrInvalid},
      {"x -1", R"({"x":-1})", base::json::ErrInvalid},
      {"button 256", R"({"button":256})", base::json::ErrInvalid},
      {"delta beyond 32 bits", R"({"delta":2147483648})", base::json::ErrInvalid},
      {"delta negative",
       R"({"type":"wheel","delta":-120})",
       {},
       Event{"wheel", 0, 0, 0, "", -120, false}},
      {"down not bool", R"({"down":1})", base::json::ErrInvalid},
      {"null", "null", {}, Event{}},
      {"empty", "", base::json::ErrInvalid},
      {"array", "[1]", base::json::ErrInvalid},
      {"unterminated", R"({"type":"move")", base::json::ErrInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Decode(base::ByteView(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()));
    if (c.error) {
      ASSERT_FALSE(e.ok());
      // Compared with Is, because Decode attaches a detail to ErrInvalid that names the member.
      EXPECT_TRUE(Is(e.error(), c.error)) << e.error().text();
    } else {
      ASSERT_TRUE(e.ok()) << e.error().text();
      EXPECT_EQ(*e, c.want);
    }
  }
}

// Each event leaves different members at zero, so together the cases show both which members are
// dropped and the order of those that stay.
TEST(EncodeTest, LeavesZeroMembersOut) {
  EXPECT_EQ(Encode(Event{"button", 10, 20, 0, "", 0, false}), R"({"type":"button","x":10,"y":20})");
  EXPECT_EQ(Encode(Event{"key", 0, 0, 0, "KeyA", 0, true}),
            R"({"type":"key","code":"KeyA","down":true})");
  EXPECT_EQ(Encode(Event{"wheel", 0, 0, 2, "", -120, false}),
            R"({"type":"wheel","button":2,"delta":-120})");
}

// Fills each frame with the next tick value, so two successive frames differ in every byte and the
// video always has a change to send.
class MovingSource : public desktopcapture::CaptureSource {
 public:
  base::Result<desktopcapture::Bounds> ResolveBounds(std::string_view) override {
    return desktopcapture::Bounds{0, 0, 64, 48};
  }
  base::Result<desktopcapture::Frame> Read(std::string_view, int64_t w, int64_t h) override {
    // Four bytes per pixel: a full 64 by 48 frame takes 12288 bytes.
    base::Bytes p(static_cast<size_t>(4 * w * h), static_cast<uint8_t>(tick_++));
    return desktopcapture::Frame{std::move(p), w, h};
  }

 private:
  std::atomic<int> tick_{0};
};

screenvideo::Options Direct() {
  screenvideo::Options o;
  o.Compression = "direct";
  o.FPS = 30;
  return o;
}

// A viewer on end A and a provider on end B of an in-memory pipe, each on
// its own thread, or one of them scripted by the test.
class Pair {
 public:
  Pair() {
    auto [a, b] = testsupport::NewMessagePipePair();
    a_ = a;
    b_ = b;
    // Plain pointers into a_ and b_, which own the ends; they are valid as long as the Pair lives.
    ca_ = a_.get();
    cb_ = b_.get();
    std::tie(viewer_ctx_, cancel_viewer_) = base::WithCancel(base::Background());
    std::tie(provider_ctx_, cancel_provider_) = base::WithCancel(base::Background());
    // Installed before any provider thread exists, so no session can start on another source.
    desktopcapture::SetCaptureSourceForTesting(std::make_shared<MovingSource>());
    timings_.scale = 0.05;
  }
  ~Pair() {
    // Canceling and closing come before the joins, because a session that is still waiting would
    // keep join from returning. A test may have joined a thread already, hence the joinable
    // checks. The capture source goes last, when no provider can be reading from it.
    cancel_viewer_();
    cancel_provider_();
    a_->Close().IgnoreError();
    b_->Close().IgnoreError();
    if (viewer_.joinable()) viewer_.join();
    if (provider_.joinable()) provider_.join();
    desktopcapture::SetCaptureSourceForTesting(nullptr);
  }

  // The session hands out its send function on its own schedule, so it is stored under the mutex
  // for ViewerSend to pick up from the test's thread.
  void StartViewer() {
    viewer_ = std::thread([this] {
      viewer_err_ = RunVideoWithCustody(
          viewer_ctx_, *ca_, false, "", nullptr,
          [this](SendFunc send) {
            std::lock_guard<std::mutex> lock(mu_);
            send_ = send;
          },
          [] { return Direct(); }, [this](const screenvideo::Frame&) { ++frames_; }, nullptr,
          nullptr, timings_);
    });
  }
  // The slot is reserved on the test's thread before the provider's starts, so slot_ is set by the
  // time the session reads it and the test can inspect it later.
  void StartProvider(bool with_slot = true) {
    if (with_slot) {
      auto slot = custody_->Reserve(provider_ctx_);
      ASSERT_TRUE(slot.ok());
      slot_ = *slot;
    }
    provider_ = std::thread([this, with_slot] {
      auto active = [this](SendFunc send) {
        // Input travels from viewer to provider only, so the provider's own send is expected to
        // fail; a test compares the stored answer with ErrNotActive.
        provider_send_err_ = send(Event{"move", 1, 1, 0, "", 0, false});
        provider_active_ = true;
      };
      // RunVideoWithCustody refuses a provider without a slot, so this variant has to go through
      // Run. Capture and JPEG frame callbacks are null because the options select the video path.
      if (with_slot) {
        provider_err_ = RunVideoWithCustody(
            provider_ctx_, *cb_, true, "primary", driver_, active, [] { return Direct(); }, nullptr,
            nullptr, slot_, timings_);
      } else {
        provider_err_ = remotesession::Run(
            provider_ctx_, *cb_, true, "primary", nullptr, driver_, active, nullptr,
            [] { return Direct(); }, nullptr, nullptr, nullptr, timings_);
      }
    });
  }
  // Polls until the viewer's session has become active, then returns a copy, so the lock is not
  // held while the test sends.
  SendFunc ViewerSend() {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return send_ != nullptr;
    }));
    std::lock_guard<std::mutex> lock(mu_);
    return send_;
  }
  // Ends the viewer as a connection's owner does: its session, then a stop.
  void StopViewer() {
    // The viewer has to be gone before the stop is sent. The stop uses a background context, since
    // the viewer's own is canceled by then.
    cancel_viewer_();
    viewer_.join();
    ca_->Send(*base::Background(), Text("OSS1")).IgnoreError();
  }
  // Waits for at least n calls but returns the whole list, so a comparison with an exact list also
  // catches extra calls made by then.
  std::vector<std::string> WaitCalls(size_t n) {
    EXPECT_TRUE(Eventually([&] { return driver_->Calls().size() >= n; })) << n;
    return driver_->Calls();
  }

  testsupport::Watchdog watchdog_{std::chrono::seconds(60)};
  std::shared_ptr<testsupport::MessagePipe> a_, b_;
  screenvideo::Channel* ca_ = nullptr;
  screenvideo::Channel* cb_ = nullptr;
  base::ContextPtr viewer_ctx_, provider_ctx_;
  base::CancelFunc cancel_viewer_, cancel_provider_;
  screenvideo::Timings timings_;
  std::shared_ptr<RecordingDriver> driver_ = std::make_shared<RecordingDriver>();
  remoteinput::CustodyPtr custody_ = remoteinput::NewCustody();
  remoteinput::CustodySlotPtr slot_;
  // The destructor must have joined both by the time they are destroyed, as destroying a joinable
  // std::thread ends the process.
  std::thread viewer_, provider_;
  // Guards send_ only.
  std::mutex mu_;
  SendFunc send_;
  // Written by the session threads while the test polls, hence atomic.
  std::atomic<int> frames_{0};
  std::atomic<bool> provider_active_{false};
  // Not guarded: the two session results are settled once their thread has been joined.
  base::Error viewer_err_, provider_err_, provider_send_err_;
};

// Every test gets a fresh Pair through the base class, while Pair stays usable on its own where
// one test needs several.
class RemoteTest : public ::testing::Test, public Pair {};

TEST_F(RemoteTest, EventsReachTheDriverInOrderBesideTheVideo) {
  StartProvider();
  StartViewer();
  SendFunc send = ViewerSend();
  const std::vector<Event> events = {
      {"move", 100, 200, 0, "", 0, false}, {"key", 0, 0, 0, "KeyA", 0, true},
      {"key", 0, 0, 0, "KeyA", 0, false},  {"button", 5, 6, 1, "", 0, true},
      {"button", 5, 6, 1, "", 0, false},
  };
  for (const Event& e : events) ASSERT_FALSE(send(e));
  // Five events make seven calls, because each button event first moves the pointer to its
  // position: 1 + 1 + 1 + 2 + 2.
  EXPECT_EQ(WaitCalls(7),
            (std::vector<std::string>{"move 100 200", "key KeyA down", "key KeyA up", "move 5 6",
                                      "button 1 down", "move 5 6", "button 1 up"}));
  EXPECT_TRUE(Eventually([&] { return frames_ >= 2; }));
  EXPECT_TRUE(provider_send_err_.SameAs(ErrNotActive));
  StopViewer();
  provider_.join();
  // The two ends finish differently: the provider sees the stop message, the viewer its own
  // canceled context.
  EXPECT_TRUE(Is(provider_err_, screenvideo::ErrStopped)) << provider_err_.text();
  EXPECT_TRUE(Is(viewer_err_, base::ErrCanceled)) << viewer_err_.text();
  EXPECT_EQ(slot_->Snapshot().status, "released");
  // After the end, send answers without sending.
  EXPECT_TRUE(send(events[0]).SameAs(ErrNotActive));
}

TEST_F(RemoteTest, HeldKeyIsReleasedWhenTheViewerStops) {
  StartProvider();
  StartViewer();
  // The key goes down and no matching up event is ever sent, so the final "up" call can only come
  // from the release at the end of the session.
  ASSERT_FALSE(ViewerSend()(Event{"key", 0, 0, 0, "ShiftLeft", 0, true}));
  WaitCalls(1);
  StopViewer();
  provider_.join();
  EXPECT_EQ(driver_->Calls().back(), "key ShiftLeft up");
  remoteinput::CustodySnapshot snap = slot_->Snapshot();
  EXPECT_EQ(snap.status, "released");
  EXPECT_EQ(snap.attempts, 1u);
}

TEST_F(RemoteTest, GuardFailureJoinsItsCauseAndTheFailedRelease) {
  StartProvider();
  StartViewer();
  ASSERT_FALSE(ViewerSend()(Event{"key", 0, 0, 0, "KeyK", 0, true}));
  WaitCalls(1);
  const base::Error key_up = base::Error::New("KEY_UP_FAILED");
  // The order matters: the failing check ends the session and starts the release. Were it armed
  // first, the key could be released successfully before its failure was in place.
  driver_->FailWith("key-up", key_up);
  driver_->FailWith("check", kDriverDown);
  provider_.join();
  EXPECT_TRUE(Is(provider_err_, kDriverDown)) << provider_err_.text();
  EXPECT_TRUE(Is(provider_err_, ErrInputRelease));
  EXPECT_TRUE(Is(provider_err_, key_up));
  // The joined text keeps the order of events: what ended the session, then the failed release,
  // then the reason for that failure.
  EXPECT_EQ(provider_err_.text(), "DRIVER_DOWN\nREMOTE_INPUT_RELEASE_FAILED\nKEY_UP_FAILED");
  EXPECT_EQ(slot_->Snapshot().status, "unresolved");
  // An unresolved slot blocks its custody: no new one can be reserved while input may still be
  // held down.
  EXPECT_TRUE(custody_->Reserve(provider_ctx_).error().SameAs(remoteinput::ErrCustodyPending));
}

// The messages are written by hand, since Encode would not produce the malformed ones. In the size
// case 513 blanks follow the tag, one more than an event may have.
TEST_F(RemoteTest, BadEventsEndTheProviderAndReleaseHeldInput) {
  struct Case {
    const char* name;
    std::string message;
    base::Error error;
  } cases[] = {
      {"empty json", "ORI1", base::json::ErrInvalid},
      {"size", "ORI1" + std::string(513, ' '), ErrEventSize},
      {"trailing", R"(ORI1{"type":"move"}{})", ErrEventTrailing},
      {"type", R"(ORI1{"type":"jump"})", remoteinput::ErrEventInvalid},
      {"key", R"(ORI1{"type":"key","code":"Keya","down":true})", remoteinput::ErrKeyInvalid},
      {"button", R"(ORI1{"type":"button","button":3,"down":true})", remoteinput::ErrButtonInvalid},
      {"wheel", R"(ORI1{"type":"wheel","delta":120})", remoteinput::ErrWheelInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, as a bad event ends the provider for good. Its destructor stops
    // the viewer that is still running.
    Pair t;
    t.StartProvider();
    t.StartViewer();
    ASSERT_FALSE(t.ViewerSend()(Event{"button", 1, 1, 0, "", 0, true}));
    // The press makes two calls, a move to 1 1 and the button going down, so the button is surely
    // held when the bad message arrives.
    t.WaitCalls(2);
    // Goes straight to the channel, past the viewer's send function, which accepts only an Event.
    ASSERT_FALSE(t.ca_->Send(*base::Background(), Text(c.message)));
    t.provider_.join();
    EXPECT_TRUE(Is(t.provider_err_, c.error)) << t.provider_err_.text();
    EXPECT_EQ(t.driver_->Calls().back(), "button 0 up");
    EXPECT_EQ(t.slot_->Snapshot().status, "released");
  }
}

// No provider runs here; the test plays that end and sends an event in the wrong direction, which
// ends the viewer's session.
TEST_F(RemoteTest, InputAtTheViewerIsNotAuthorized) {
  StartViewer();
  ASSERT_FALSE(cb_->Send(*base::Background(), Text(R"(ORI1{"type":"move"})")));
  viewer_.join();
  EXPECT_TRUE(viewer_err_.SameAs(ErrNotAuthorized)) << viewer_err_.text();
}

// With no viewer started there is no hello, so the session never becomes active: the callback must
// not have run and the driver must be untouched.
TEST_F(RemoteTest, InputBeforeActivationIsNotAuthorized) {
  StartProvider(/*with_slot=*/false);
  // The provider waits for the viewer's hello; an event comes first.
  ASSERT_FALSE(ca_->Send(*base::Background(), Text(R"(ORI1{"type":"move"})")));
  provider_.join();
  EXPECT_TRUE(provider_err_.SameAs(ErrNotAuthorized)) << provider_err_.text();
  EXPECT_FALSE(provider_active_);
  EXPECT_TRUE(driver_->Calls().empty());
}

// Without a slot the lease is opened outside any registry, so there is no snapshot to check, only
// the driver's calls and the way the session ends.
TEST_F(RemoteTest, SlotLessProviderThroughRunStillAppliesEvents) {
  StartProvider(/*with_slot=*/false);
  StartViewer();
  ASSERT_FALSE(ViewerSend()(Event{"move", 9, 9, 0, "", 0, false}));
  EXPECT_EQ(WaitCalls(1), std::vector<std::string>{"move 9 9"});
  StopViewer();
  provider_.join();
  EXPECT_TRUE(Is(provider_err_, screenvideo::ErrStopped)) << provider_err_.text();
}

TEST_F(RemoteTest, ProviderWithoutSlotIsRefused) {
  // Called on the test's own thread, as the refusal comes back without waiting for a viewer.
  base::Error err = RunVideoWithCustody(
      provider_ctx_, *cb_, true, "primary", driver_, nullptr, [] { return Direct(); }, nullptr,
      nullptr, nullptr);
  EXPECT_TRUE(err.SameAs(remoteinput::ErrCustodyState)) << err.text();
  EXPECT_EQ(err.text(), "REMOTE_INPUT_CUSTODY_INVALID");
}

// The slot is already reserved when the missing driver is noticed, so it has to end as "cancelled"
// and not stay reserved.
TEST_F(RemoteTest, ProviderWithoutDriverCancelsItsSlot) {
  auto slot = custody_->Reserve(provider_ctx_);
  ASSERT_TRUE(slot.ok());
  base::Error err = RunVideoWithCustody(
      provider_ctx_, *cb_, true, "primary", nullptr, nullptr, [] { return Direct(); }, nullptr,
      nullptr, *slot);
  EXPECT_TRUE(err.SameAs(remoteinput::ErrLeaseInvalid)) << err.text();
  EXPECT_EQ((*slot)->Snapshot().status, "cancelled");
}

}  // namespace
}  // namespace kestry::remotesession

namespace kestry::remotesession::detail {
namespace {

// Implements nothing beyond the basic channel, so every dynamic_cast in Mux yields null.
class Bare final : public screenvideo::BasicChannel {
 public:
  base::Queue<base::SecretBytes>& Incoming() override { return q_; }
  base::Error Send(const base::Context&, base::ByteView) override { return base::Error(); }

 protected:
  base::Queue<base::SecretBytes> q_{1};
};

// Offers the setter but not the binding, which leads Mux to its fallback. It counts the calls and
// keeps the last requester, so clearing shows up as an empty function.
class SetterOnly final : public screenvideo::BasicChannel,
                         public screenvideo::KeyframeRequesterSetter {
 public:
  base::Queue<base::SecretBytes>& Incoming() override { return q_; }
  base::Error Send(const base::Context&, base::ByteView) override { return base::Error(); }
  void SetVideoKeyframeRequester(std::function<void()> r) override {
    ++sets;
    current = std::move(r);
  }
  int sets = 0;
  std::function<void()> current;

 private:
  base::Queue<base::SecretBytes> q_{1};
};

TEST(MuxTest, ChannelWithoutCapabilities) {
  Bare bare;
  Mux mux(bare);
  EXPECT_FALSE(mux.VideoConfiguration());
  EXPECT_FALSE(mux.HDRReady());
  EXPECT_FALSE(mux.HDRReceiveReady());
  bool called = false;
  // Neither binding nor unbinding may invoke the request itself.
  auto unbind = mux.BindVideoKeyframeRequester([&] { called = true; });
  unbind();
  EXPECT_FALSE(called);
  // Shows that the queue is the Mux's own, with room for 32 messages, and not that of Bare, which
  // holds one.
  EXPECT_EQ(mux.Incoming().Capacity(), kQueueDepth);
}

TEST(MuxTest, SetterOnlyUnbindsOnce) {
  SetterOnly ch;
  Mux mux(ch);
  int requests = 0;
  auto unbind = mux.BindVideoKeyframeRequester([&] { ++requests; });
  ASSERT_TRUE(ch.current);
  ch.current();
  EXPECT_EQ(requests, 1);
  unbind();
  unbind();
  // One call for the binding and one for the first unbind; the second unbind adds none, otherwise
  // this would be 3.
  EXPECT_EQ(ch.sets, 2);
  EXPECT_FALSE(ch.current);
}

}  // namespace
}  // namespace kestry::remotesession::detail
