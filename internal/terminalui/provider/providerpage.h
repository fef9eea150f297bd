// Sharing this computer's own screen: the capture-source list, the video
// options, and the invitation and consent page of a running share, with the
// share's session over a `providerController`.
//
// This platform has no screen capture: `loadProviderSources` always fails
// and no controller exists, so the choice page shows the failure and these
// pages are never entered. They are kept whole so that a platform that can
// capture its screen only has to supply a controller.
#ifndef KESTRY_INTERNAL_TERMINALUI_PROVIDER_PROVIDERPAGE_H_
#define KESTRY_INTERNAL_TERMINALUI_PROVIDER_PROVIDERPAGE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/desktopcapture/desktopcapture.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::terminalui {

// Declared in common/frame.h and common/screenpages.h.
struct frameLine;
enum screenPage : uint8_t;

inline constexpr std::string_view kNoLocalCapture = "当前系统没有本机画面采集能力";

// A local screen provider.
class providerController {
 public:
  virtual ~providerController() = default;
  virtual base::Error Approve(std::string_view id) = 0;
  virtual void Close() = 0;
  virtual base::Error ConfirmWords(std::string_view id, std::string_view code) = 0;
  virtual base::Result<std::vector<desktopcapture::Source>> Sources() = 0;
  virtual base::Result<std::string> StartWithOptions(std::string_view feature,
                                                     std::string_view source, int minutes,
                                                     const screenvideo::Options& options) = 0;
  virtual base::Result<std::string> State(std::string_view id) = 0;
  virtual base::Error Stop(std::string_view id) = 0;
};
using providerControllerFactory = std::function<std::unique_ptr<providerController>()>;

struct providerPairing {
  std::string Phase;
  std::string Link;
  std::string Words;
  std::string Code;
  std::string Error;
  int64_t RemainingSeconds = 0;
};
struct providerSnapshot {
  std::string ID;
  std::string Phase;
  std::string Error;
  providerPairing Pairing;
};
// The state JSON of a share; members not listed above are ignored.
base::Result<providerSnapshot> decodeProviderSnapshot(std::string_view json);

struct providerUpdate {
  std::optional<providerSnapshot> state;
  base::Error err;
};

// The capture sources of this computer; on this platform always
// kNoLocalCapture.
base::Result<std::vector<desktopcapture::Source>> loadProviderSources();

// One running share: starts it, polls its state and publishes it until the
// share ends, then stops and closes the controller and closes the updates.
class providerSession {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{250};

  static std::unique_ptr<providerSession> startProviderWithOptions(
      const base::ContextPtr& ctx, std::unique_ptr<providerController> controller,
      std::string feature, std::string source, int minutes, screenvideo::Options options,
      std::chrono::nanoseconds poll = kPollInterval);
  ~providerSession();

  // Updates for the UI thread; at most 2 wait, the oldest giving way.
  base::Queue<providerUpdate>& updates() { return updates_; }
  base::Error approve();
  // The words are confirmed on this side with an empty code.
  base::Error confirmWords();
  void stop();

 private:
  providerSession(const base::ContextPtr& ctx, std::shared_ptr<providerController> controller);
  void run(std::string feature, std::string source, int minutes, screenvideo::Options options,
           std::chrono::nanoseconds poll);
  void publish(providerUpdate update);
  base::Error withID(const std::function<base::Error(const std::string&)>& op);

  base::Mutex mu_;
  std::shared_ptr<providerController> controller_;
  std::string id_ GUARDED_BY(mu_);
  base::Queue<providerUpdate> updates_{2};
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread task_;
};

// The provider pages' fields of the workspace record.
struct providerPage {
  std::vector<desktopcapture::Source> providerSources;
  int sourceIndex = 0;
  screenvideo::Options providerOptions;
  int sourceOptionIndex = 0;  // 0 automatic .. 4 bitrate
  std::unique_ptr<providerSession> provider;
  providerSnapshot providerState;
  bool providerFailed = false;
};

std::string providerResolutionLabel(int64_t height);
std::string providerBitrateLabel(int64_t mbps, std::string_view compression);

// Changes the chosen option by one step (wrapping both ways); returns the
// status line's new text, empty to clear it.
std::string cycleProviderOption(providerPage& p, int delta);
// Up, Down or Tab on the source list (page 6) or the options (page 7).
void moveProviderSelection(providerPage& p, screenPage page, int delta);
// Fresh options for a new source list: light compression, 30 frames per
// second, automatic on, the first source and the first option selected.
void resetProviderOptions(providerPage& p);
// Enter on the source list: the next page, or the refusal on the status line.
screenPage enterProviderSources(const providerPage& p, std::string& status);
// Enter on the options: starts the share with a controller from `factory`
// and goes to the share page, or refuses on the status line.
screenPage enterProviderOptions(providerPage& p, const base::ContextPtr& ctx,
                                const providerControllerFactory& factory, bool remote, int minutes,
                                std::string& status);

// Stops and drops a running share and forgets its link, words and code.
void stopProvider(providerPage& p);

// What page 8's keys reach beyond the page.
class providerPageHost {
 public:
  virtual ~providerPageHost() = default;
  virtual void setStatus(std::string text) = 0;
  virtual const std::string& status() const = 0;
  virtual void returnHome() = 0;
  virtual void requestClipboard(std::string_view value, std::string_view label) = 0;
};
void handleProviderKey(providerPage& p, providerPageHost& host, uint8_t key);
// Applies one update taken from the share's queue on the UI thread.
void applyProviderUpdate(providerPage& p, providerPageHost& host, const providerUpdate& u);
// The share's queue was closed and is empty.
void applyProviderEnd(providerPage& p, providerPageHost& host);
// Whether page 8 offers words or a link to copy.
bool providerOffersInvitation(const providerPage& p);

// The rows of pages 6, 7 and 8 below the common rows.
struct providerRows {
  int width = 0;
  int height = 0;
  std::string accent;
  std::string durationLabel;
  bool remote = false;
};
void frameProviderSources(std::vector<frameLine>& rows, const providerPage& p,
                          const providerRows& r);
void frameProviderOptions(std::vector<frameLine>& rows, const providerPage& p,
                          const providerRows& r);
void frameProviderShare(std::vector<frameLine>& rows, const providerPage& p, const providerRows& r);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_PROVIDER_PROVIDERPAGE_H_
