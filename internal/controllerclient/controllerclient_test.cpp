// The facade's own rules over real managers pointed at the fake services:
// its codes before and after Close, the feature check made without its
// lock, the exact command each call sends, the frame sequence bounds, and
// the issuer keys fetched once.
#include "internal/controllerclient/controllerclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "internal/base/json.h"
#include "internal/nativepairing/link_testing.h"
#include "internal/rendezvous/url.h"
#include "internal/signaling/signaling.h"
#include "internal/testsupport/fake_services.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::controllerclient {
namespace {

constexpr std::string_view kKeysPath = "/.well-known/kestry-native-keys.json";
constexpr std::string_view kMove = R"({"type":"move","x":5,"y":7})";
// Has the look of a connection id, but no join in these tests produced it.
const std::string kUnknown = "0123456789abcdef0123456789abcdef";

struct Sent {
  std::string id, kind, value;
};

// Fixture for the facade tests. Its `mu_` is separate from the controller's lock of the same name:
// it guards the recording state below, and the hook takes it while the controller's lock is
// already held.
class ControllerTest : public nativepairing::ServicesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServicesTest::SetUp());
    config_.InvitationOrigin = config_.Origin;
  }

  // The secret is 32 copies of `fill`, so the same feature and fill give the same link. Tests that
  // join more than once pass another fill, such as 8 or 9, to get a distinct invitation.
  std::string Link(std::string_view feature, uint8_t fill = 7) const {
    return services_->Origin() + "/" + std::string(feature) + "#pair.v1." +
           *signaling::EncodeInvitationSecret(base::Bytes(32, fill));
  }

  // A controller whose commands are recorded instead of reaching the
  // manager; a recorded command waits while `hold_` is set.
  std::unique_ptr<Controller> Recording() {
    Hooks hooks;
    hooks.input = [this](std::string_view id, std::string_view kind, std::string_view value) {
      std::unique_lock lock(mu_);
      sent_.push_back({std::string(id), std::string(kind), std::string(value)});
      // A promise can be fulfilled once and a second set_value throws, so the flag lets later
      // commands skip it.
      if (!entered_set_) {
        entered_set_ = true;
        entered_.set_value();
      }
      // Waiting releases the fixture's mutex but not the controller's lock, which the calling
      // method still holds. That is how a test keeps the controller busy.
      cv_.wait(lock, [this] { return !hold_; });
      return base::Error();
    };
    return Controller::NewWithConfig(config_, std::move(hooks));
  }

  // Joins with a fresh link and returns the id. A failed join is reported with EXPECT, since
  // ASSERT cannot be used in a function that returns a value, and gives an empty id.
  std::string Join(Controller& c, std::string_view feature, uint8_t fill = 7) {
    auto id = c.Join(feature, Link(feature, fill));
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : std::string();
  }

  // Counts the requests the fake services saw for the issuer key document, failed ones included.
  size_t KeyFetches() const {
    size_t n = 0;
    for (const std::string& t : services_->RequestTargets()) n += t == kKeysPath;
    return n;
  }

  testsupport::Watchdog dog_{std::chrono::seconds(60)};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool entered_set_ = false;
  std::promise<void> entered_;
  std::vector<Sent> sent_;
};

// Sets just these two fields; the others keep the defaults of Options.
screenvideo::Options Make(std::string compression, int64_t fps) {
  screenvideo::Options o;
  o.Compression = std::move(compression);
  o.FPS = fps;
  return o;
}

TEST_F(ControllerTest, CommandsSendExactly) {
  TrustIssuer();
  auto viewer = Recording();
  // One manager holds one screen or remote connection at a time, so the
  // remote join is stopped before the screen join.
  const std::string remote = Join(*viewer, "remote");
  screenvideo::Options all = Make("light", 30);
  all.HDR = true;
  all.Automatic = true;
  all.MaxHeight = 2160;
  all.BitrateMbps = 100;
  ASSERT_TRUE(viewer->ConfigureVideo(remote, all).ok());
  ASSERT_TRUE(viewer->SendRemoteInput(remote, kMove).ok());
  // The checks before the manager: nothing of these is sent.
  EXPECT_EQ(viewer->ConfigureVideo(remote, Make("light", 25)).text(), "SCREEN_FPS_INVALID");
  // The event is 27 bytes, so 486 spaces bring it to 513 and the size error answers. The single
  // extra letter in the next check stays short and reaches the trailing-data error instead.
  EXPECT_EQ(viewer->SendRemoteInput(remote, std::string(kMove) + std::string(486, ' ')).text(),
            "REMOTE_EVENT_SIZE");
  EXPECT_EQ(viewer->SendRemoteInput(remote, std::string(kMove) + "x").text(),
            "REMOTE_EVENT_TRAILING");
  // The outcome of this stop is not under test; the facade drops the id either way.
  viewer->Stop(remote).IgnoreError();
  const std::string screen = Join(*viewer, "screen", 8);
  ASSERT_TRUE(viewer->ApproveViewer(screen).ok());
  ASSERT_TRUE(viewer->ConfigureVideo(screen, Make("terminal", 30)).ok());
  EXPECT_EQ(viewer->SendRemoteInput(screen, kMove).text(), "CLIENT_REMOTE_NOT_ACTIVE");
  // The order matters as well as the content. Options left at their defaults are absent from the
  // JSON, so the second "screen-options" value has two members while the first has all six. The
  // refused calls above must leave no entry.
  const std::vector<Sent> want = {
      {remote, "screen-options",
       R"({"hdr":true,"automatic":true,"compression":"light","fps":30,"maxHeight":2160,)"
       R"("bitrateMbps":100})"},
      {remote, "remote-input", std::string(kMove)},
      {screen, "approve", ""},
      {screen, "screen-options", R"({"compression":"terminal","fps":30})"},
  };
  // Stops the test on a length mismatch, so the loop cannot index past the end of `sent_`.
  ASSERT_EQ(sent_.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent_[i].id, want[i].id) << i;
    EXPECT_EQ(sent_[i].kind, want[i].kind) << i;
    EXPECT_EQ(sent_[i].value, want[i].value) << i;
  }
}

TEST_F(ControllerTest, FeatureCheckDoesNotWaitForTheLock) {
  TrustIssuer();
  auto viewer = Recording();
  const std::string id = Join(*viewer, "screen");
  // Set without the mutex because no other thread is using the fixture's state yet; the thread
  // started next sees it.
  hold_ = true;
  auto busy = std::async(std::launch::async, [&] { return viewer->ApproveViewer(id); });
  // Returns once the hook has been entered, which means ApproveViewer now holds the controller's
  // lock and will keep it until `hold_` is cleared.
  entered_.get_future().wait();
  // If Join took the lock before checking the feature, the first call would block for good, as
  // `hold_` is cleared only after this loop. The names also show that the match is exact and
  // case-sensitive.
  for (std::string_view feature : {"Screen", "REMOTE", "screens", "", "ssh", "tunnel"}) {
    EXPECT_EQ(viewer->Join(feature, Link("screen")).error().text(), "CLIENT_FEATURE_NOT_SUPPORTED")
        << feature;
  }
  {
    // Changed under the mutex so the waiting hook cannot miss it between testing `hold_` and going
    // to sleep.
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
  EXPECT_TRUE(busy.get().ok());
}

// Every id operation, by name, as the code it answers.
std::vector<std::pair<std::string, std::string>> Answers(Controller& c, const std::string& id) {
  // Stop comes last because it would make a known id unknown to the calls after it. The two
  // variants with a bad argument, 25 fps and sequence -1, show that the id is checked before the
  // argument: for an unknown id they must give the same code as the valid calls.
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("State", c.State(id).error().text());
  out.emplace_back("ConfirmWords", c.ConfirmWords(id, "1234").text());
  out.emplace_back("ApproveViewer", c.ApproveViewer(id).text());
  out.emplace_back("ConfigureVideo", c.ConfigureVideo(id, Make("light", 30)).text());
  out.emplace_back("ConfigureVideo/invalid", c.ConfigureVideo(id, Make("light", 25)).text());
  out.emplace_back("VideoFrame", c.VideoFrame(id, 0).error().text());
  out.emplace_back("VideoFrame/-1", c.VideoFrame(id, -1).error().text());
  out.emplace_back("Stop", c.Stop(id).text());
  return out;
}

TEST_F(ControllerTest, CodesBeforeAndAfterClose) {
  TrustIssuer();
  auto viewer = Controller::NewWithConfig(config_);
  // No pairing manager yet, and an id nobody joined.
  for (const auto& [op, code] : Answers(*viewer, kUnknown)) {
    EXPECT_EQ(code, "CLIENT_SESSION_NOT_FOUND") << op;
  }
  EXPECT_EQ(viewer->SendRemoteInput(kUnknown, kMove).text(), "CLIENT_REMOTE_NOT_ACTIVE");

  const std::string screen = Join(*viewer, "screen");
  auto state = viewer->State(screen);
  ASSERT_TRUE(state.ok()) << state.error().text();
  auto json = base::json::ReadStrict(*state);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->Find("feature")->AsString(), "screen");
  EXPECT_EQ(json->Find("action")->AsString(), "join");
  EXPECT_NE(json->Find("pairing"), nullptr);
  // A join the pairing manager refuses records nothing.
  EXPECT_EQ(viewer->Join("screen", Link("remote")).error().text(), "PAIRING_FEATURE_MISMATCH");
  // Another facade's id is unknown here.
  auto other = Controller::NewWithConfig(config_);
  EXPECT_EQ(other->State(screen).error().text(), "CLIENT_SESSION_NOT_FOUND");
  other->Close();

  viewer->Close();
  // The link carries a new secret, so the refusal cannot come from reusing an invitation. Join has
  // its own code for a closed controller, whereas the id calls below report an unknown session.
  EXPECT_EQ(viewer->Join("screen", Link("screen", 9)).error().text(), "CLIENT_CONTROLLER_CLOSED");
  for (const auto& [op, code] : Answers(*viewer, screen)) {
    EXPECT_EQ(code, "CLIENT_SESSION_NOT_FOUND") << op;
  }
  // Takes the early return on `closed_`.
  viewer->Close();

  // A closed controller cannot join again, so the "remote" case needs a new one. Its id was valid
  // until Close, yet it gets the same code as an id that never existed.
  auto remote_viewer = Controller::NewWithConfig(config_);
  const std::string remote = Join(*remote_viewer, "remote", 8);
  remote_viewer->Close();
  EXPECT_EQ(remote_viewer->SendRemoteInput(remote, kMove).text(), "CLIENT_REMOTE_NOT_ACTIVE");
  EXPECT_EQ(remote_viewer->Stop(remote).text(), "CLIENT_SESSION_NOT_FOUND");
}

TEST_F(ControllerTest, VideoFrameSequenceBounds) {
  TrustIssuer();
  auto viewer = Controller::NewWithConfig(config_);
  const std::string id = Join(*viewer, "screen");
  struct Case {
    int64_t after;
    bool refused;
  };
  // Both ends of the accepted range and the values just outside them. Without the range check,
  // 4294967296 would be cast to 0 and -1 to 4294967295, and both would pass as valid sequences.
  const Case cases[] = {
      {-1, true}, {0, false}, {4294967295, false}, {4294967296, true}, {INT64_MIN, true}};
  for (const Case& c : cases) {
    auto frame = viewer->VideoFrame(id, c.after);
    ASSERT_FALSE(frame.ok()) << c.after;  // the connection is not showing video yet
    if (c.refused) {
      EXPECT_EQ(frame.error().text(), "CLIENT_VIDEO_SEQUENCE_INVALID") << c.after;
    } else {
      // rfind with position 0 tests for a prefix, so npos means the error does not begin with
      // "CLIENT_": the call got past the facade's range check and failed further on.
      EXPECT_EQ(frame.error().text().rfind("CLIENT_", 0), std::string::npos) << c.after;
    }
  }
}

TEST_F(ControllerTest, StopForgetsTheIdOnce) {
  TrustIssuer();
  auto viewer = Controller::NewWithConfig(config_);
  const std::string id = Join(*viewer, "remote");
  // Whatever the pairing manager answers, the id is erased, so the second Stop below finds
  // nothing.
  viewer->Stop(id).IgnoreError();
  EXPECT_EQ(viewer->Stop(id).text(), "CLIENT_SESSION_NOT_FOUND");
  EXPECT_EQ(viewer->State(id).error().text(), "CLIENT_SESSION_NOT_FOUND");
  EXPECT_EQ(viewer->SendRemoteInput(id, kMove).text(), "CLIENT_REMOTE_NOT_ACTIVE");
}

TEST_F(ControllerTest, KeyFetchFailsThenSucceedsOnce) {
  testsupport::IssuerKnobs knobs;
  knobs.keys_status = 500;
  services_->SetIssuerKnobs(knobs);
  auto viewer = Controller::NewWithConfig(config_);
  EXPECT_EQ(viewer->Join("screen", Link("screen")).error().text(), "PAIRING_ISSUER_UNAVAILABLE");
  EXPECT_EQ(viewer->Join("remote", Link("remote")).error().text(), "PAIRING_ISSUER_UNAVAILABLE");
  // Two failed joins made two fetches, so a failure is not remembered and the next join tries
  // again.
  EXPECT_EQ(KeyFetches(), 2u);
  services_->SetIssuerKnobs({});
  // Stopped at once to make room for the remote join that follows.
  viewer->Stop(Join(*viewer, "screen")).IgnoreError();
  Join(*viewer, "remote", 8);
  // The two failures plus one successful fetch, whose keys served both of the later joins.
  EXPECT_EQ(KeyFetches(), 3u);
}

TEST_F(ControllerTest, OriginSettings) {
  // Must be set before NewController, which reads the configuration as it builds the controller.
  // Construction still succeeds, and the error appears at Join.
  setenv("KESTRY_RENDEZVOUS_ORIGIN", "http://rendezvous.example", 1);
  auto bad = Controller::NewController();
  EXPECT_EQ(bad->Join("screen", "abandon ability able").error().text(),
            "SERVICE_ORIGIN_INVALID: KESTRY_RENDEZVOUS_ORIGIN");
  // The environment belongs to the whole process, so a leftover value could reach tests that run
  // later.
  unsetenv("KESTRY_RENDEZVOUS_ORIGIN");
}

TEST_F(ControllerTest, CloseEndsAKeyFetchInProgress) {
  // An issuer that takes the connection and never answers.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0 for the system to choose, so the chosen one is read back to build the
  // issuer's URL.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  config_.Issuer =
      *rendezvous::ParseURL("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  auto viewer = Controller::NewWithConfig(config_);
  auto pending = std::async(std::launch::async,
                            [&] { return viewer->Join("screen", Link("screen")).error(); });
  // The fetch has connected and waits for an answer under the facade's lock.
  const int peer = accept(fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Timing starts before Close, so the bound below covers both Close itself and the end of the
  // pending join.
  const auto start = std::chrono::steady_clock::now();
  viewer->Close();
  // A context error shows that the fetch ended by cancellation and not by an answer from the
  // issuer.
  EXPECT_TRUE(base::IsContextError(pending.get()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(viewer->Join("screen", Link("screen")).error().text(), "CLIENT_CONTROLLER_CLOSED");
  // Kept open until the join has ended; closing it sooner could end the fetch by itself and hide
  // whether Close did.
  close(peer);
  close(fd);
}

}  // namespace
}  // namespace kestry::controllerclient
