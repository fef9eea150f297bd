// The back end of one joined remote screen ("screen") or remote-control
// ("remote") connection of the workspace: its own viewer facade, a task that
// joins, polls the state and the newest picture and configures the video
// profile, and a task that carries remote input in order. Everything reaches
// the UI thread through one small queue of updates.
//
//   auto s = startMediaWithInlineProfile(ctx, "remote", link, true, 1080, 30, opts);
//   ... s->Updates() ... s->sendBatch(events) ... s->setPointerMove(move) ...
//   s->stop();  // may wait seconds on the facade: call it on a worker
//
// Locks: `mu_` guards the id and the approval and is never held across a
// facade call; `updatesMu_` is held for the whole of a publication.
#ifndef KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIASESSION_H_
#define KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIASESSION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/remoteinput/remoteinput.h"
#include "internal/screenvideo/screenvideo.h"
#include "internal/terminalui/common/sessionclock.h"
#include "internal/terminalui/media/mediainput.h"
#include "internal/terminalui/media/mediaquality.h"
#include "internal/terminalui/media/mediastate.h"
#include "internal/terminalui/sixel/sixel.h"

namespace kestry::terminalui {

using sixel::mediaFrame;

// What a session needs of the viewer facade. It guards itself: the session
// task, the input task, a recovery task and the UI thread call it at once.
class mediaController {
 public:
  virtual ~mediaController() = default;
  virtual base::Error ApproveViewer(std::string_view id) = 0;
  virtual void Close() = 0;
  virtual base::Error ConfigureVideo(std::string_view id, const screenvideo::Options& options) = 0;
  virtual base::Error ConfirmWords(std::string_view id, std::string_view code) = 0;
  virtual base::Result<std::string> Join(std::string_view feature, std::string_view invitation) = 0;
  virtual base::Error SendRemoteInput(std::string_view id, std::string_view event_json) = 0;
  virtual base::Result<std::string> State(std::string_view id) = 0;
  virtual base::Error Stop(std::string_view id) = 0;
  virtual base::Result<base::Bytes> VideoFrame(std::string_view id, int64_t after) = 0;
};

base::Result<mediaSnapshot> parseMediaSnapshot(std::string_view json);

// One element of the update queue: exactly one of the four.
struct mediaUpdate {
  std::optional<mediaSnapshot> state;
  std::shared_ptr<const mediaFrame> frame;
  base::Error err;
  std::string notice;
};

inline constexpr size_t kMediaUpdates = 3;
inline constexpr size_t kMediaInputBatches = 128;
inline constexpr std::chrono::milliseconds kMediaStatePoll{200};
inline constexpr std::chrono::nanoseconds kMediaFramePoll{33'333'333};
inline constexpr std::chrono::nanoseconds kMediaFramePollMax{300'000'000};
inline constexpr std::chrono::seconds kMediaConfigureWithin{10};
inline constexpr std::chrono::seconds kMediaFirstFrameWithin{12};
inline constexpr std::chrono::seconds kMediaNotActiveFor{1};
inline constexpr std::chrono::seconds kMediaReleaseWithin{1};
// The largest picture a packet may announce (3840 x 2160).
inline constexpr int64_t kMediaMaxPixels = 8'294'400;
inline constexpr size_t kMediaMaxCodedBytes = 33'177'600;

inline constexpr std::string_view kMediaNotReady = "远控尚未就绪";
inline constexpr std::string_view kMediaEnded = "远控连接已结束";
inline constexpr std::string_view kMediaConnectionNotReady = "连接尚未就绪";

// The provider's low-bandwidth raw picture for a terminal without images.
screenvideo::Options terminalVideoOptions(const screenvideo::Options& current);
// The inline profile: "terminal-lossless" at `height` and `fps`.
base::Result<screenvideo::Options> inlineVideoOptionsWithFPS(int height, int fps);
// Three quarters of the measured paint interval, within 33.3 to 300 ms.
std::chrono::nanoseconds terminalFramePollInterval(std::chrono::nanoseconds renderInterval);

// A key frame packet the terminal can show: codec 0 (raw RGBA), 4 (JPEG) or
// 5 (PNG). Header, size and codec are checked before any pixel is decoded; a
// raw frame's pixels are the packet's own buffer.
base::Result<mediaFrame> decodeTerminalFrame(base::Bytes packet);
// False only for a packet of a codec the terminal cannot show (VP8, H.264,
// HEVC), judged by its first 13 bytes.
bool terminalFrameCodecSupported(base::ByteView packet);

// One remote-input event as the JSON object the facade reads (zero members
// left out).
std::string encodeRemoteEvent(const remoteinput::Event& e);

base::Error mediaJoinFailure(const base::Error& err);
base::Error mediaFailure(const mediaSnapshot& state);

// "remote" or "screen" when `input` is an invitation link of the main host
// for that feature; nullopt otherwise (three words included).
std::optional<std::string> mediaFeatureFromInvitation(std::string_view input,
                                                      std::string_view mainHost);

class mediaSession : public mediaInputTransport {
 public:
  mediaSession(base::ContextPtr parent, std::string feature,
               std::unique_ptr<mediaController> controller, mediaClock clock);
  mediaSession(const mediaSession&) = delete;
  mediaSession& operator=(const mediaSession&) = delete;
  // Stops the session and joins its tasks.
  ~mediaSession() override;

  // Session to UI loop; closed (after the last update) when the session task
  // has ended.
  base::Queue<mediaUpdate>& Updates() { return updates_; }
  const std::string& feature() const { return feature_; }

  // Starts `run` and `runInput`; used by startMediaWithInlineProfile only.
  void start(std::string invitation);

  base::Error approve();
  base::Error confirm(std::string_view code);
  // One event: a pointer move ("move") takes the move slot (the newest
  // wins), any other event is a batch of one.
  base::Error send(const remoteinput::Event& event) override;
  // Events that go out together and in order; a waiting move is dropped.
  base::Error sendBatch(const std::vector<remoteinput::Event>& events) override;
  // The pointer move slot alone.
  base::Error setPointerMove(const remoteinput::Event& move);
  // The held button's release on the way out: queued even when the queue is
  // full (the oldest waiting batch gives way), and given up to
  // kMediaReleaseWithin to go out before stop() cancels the input task.
  void queueFinalRelease(const remoteinput::Event& release);
  // Waiting input batches and pointer moves.
  size_t queuedInput() const { return inputQueue_.Size() + moveQueue_.Size(); }
  uint64_t inputSent() const { return inputSent_.load(); }

  base::Error configureInlineProfile(int height, int fps);
  base::Error configureInline(int height) {
    return configureInlineProfile(height, defaultInlineFPS(height));
  }
  // Runs a recovery configuration on a task of its own unless one is in
  // flight.
  void requestFrameRecovery(int height, int fps);
  void paceInlineFrames(std::chrono::nanoseconds renderInterval);
  // Before the tasks start: the profile of the first configuration.
  void setProfile(bool on, int height, int fps) {
    inlineHeight_.store(height);
    inlineFPS_.store(fps);
    inlineMode_.store(on);
  }
  // Before the first configuration: the inline profile to use.
  void setInline(bool on, int height) {
    inlineHeight_.store(height);
    inlineMode_.store(on);
  }
  bool inlineMode() const { return inlineMode_.load(); }
  bool inlineLegacy() const { return inlineLegacy_.load(); }
  int64_t inlinePollNS() const { return inlinePollNS_.load(); }
  bool recovering() const { return recovering_.load(); }

  // Stops the connection, ends both tasks and closes the facade. Waits on
  // the facade's Stop: call it off the UI thread.
  void stop();

  // For the tests: waits for the recovery task, if one ran; publishes as
  // the session task does.
  void joinRecoveryForTesting();
  void publishForTesting(mediaUpdate update) { publish(std::move(update)); }

 private:
  void run(const std::string& invitation);
  void runInput();
  // True when the task goes on.
  bool stateTick(const std::string& id);
  bool frameTick(const std::string& id, base::TimePoint now);
  base::Error configureInlineVideo(const std::string& id, screenvideo::Options options);
  void publish(mediaUpdate update);
  void publishError(base::Error err);
  void publishNotice(std::string text);
  void closeUpdates();
  std::string currentID();

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  const std::string feature_;
  std::unique_ptr<mediaController> controller_;
  mediaClock clock_;

  base::Mutex mu_;
  std::string id_ GUARDED_BY(mu_);
  bool approved_ GUARDED_BY(mu_) = false;

  base::Queue<mediaUpdate> updates_{kMediaUpdates};
  base::Mutex updatesMu_;
  bool updatesClosed_ GUARDED_BY(updatesMu_) = false;
  bool fatalPublished_ GUARDED_BY(updatesMu_) = false;

  // The session task's own.
  bool configured_ = false;
  bool firstRaw_ = false;
  int64_t sequence_ = 0;
  base::TimePoint activatedAt_{};
  base::TimePoint configuredAt_{};
  tickPacer inlinePolls_;
  bool notActiveRun_ = false;
  base::TimePoint notActiveSince_{};
  mediaSnapshot lastState_;

  std::atomic<bool> inlineMode_{false};
  std::atomic<int> inlineHeight_{720};
  std::atomic<int> inlineFPS_{30};
  std::atomic<bool> inlineLegacy_{false};
  std::atomic<int64_t> inlinePollNS_{kMediaFramePoll.count()};
  base::Queue<std::vector<std::string>> inputQueue_{kMediaInputBatches};
  // Set by runInput while it holds a batch taken from a queue.
  base::Mutex drainMu_;
  std::condition_variable drained_;
  bool sending_ GUARDED_BY(drainMu_) = false;
  bool finalRelease_ = false;
  base::Queue<std::string> moveQueue_{1};
  std::atomic<uint64_t> inputSent_{0};
  std::atomic<bool> recovering_{false};

  std::thread runner_;
  std::thread input_;
  base::Mutex recoveryMu_;
  std::thread recovery_ GUARDED_BY(recoveryMu_);
};

struct mediaStartOptions {
  mediaControllerFactory factory;
  mediaClock clock = mediaClock::Real();
};

std::unique_ptr<mediaSession> startMediaWithInlineProfile(const base::ContextPtr& ctx,
                                                          std::string_view feature,
                                                          std::string_view invitation, bool inline_,
                                                          int height, int fps,
                                                          const mediaStartOptions& options);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_MEDIA_MEDIASESSION_H_
