// The full-screen workspace: its shared state record, the input decoder, the
// router that hands Enter, Escape, keys and rows to the page registered for
// the current page number (common/page.h), the page composer and the frame
// drawing. Everything here runs on the one UI thread (see loop.h), which
// owns the record; nothing here locks or blocks.
#ifndef KESTRY_INTERNAL_TERMINALUI_WORKSPACE_H_
#define KESTRY_INTERNAL_TERMINALUI_WORKSPACE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/task_group.h"
#include "internal/base/time.h"
#include "internal/terminalui/chat/chatpage.h"
#include "internal/terminalui/common/frame.h"
#include "internal/terminalui/common/page.h"
#include "internal/terminalui/common/screenpages.h"
#include "internal/terminalui/media/mediafamily.h"
#include "internal/terminalui/provider/providerfamily.h"
#include "internal/terminalui/runner.h"
#include "internal/terminalui/shellpages.h"
#include "internal/terminalui/ssh/sshfamily.h"
#include "internal/terminalui/terminalui.h"

namespace kestry::terminalui {

struct menuEntry {
  int feature;
  int key;
  std::string_view title;
};
extern const std::array<menuEntry, 8> screenMenu;

struct homeFeature {
  std::string_view availability;
  std::string_view description;
  std::string_view next;
};
homeFeature homeFeatureInfo(int feature);
// The first menu entry of `feature`, or the first entry when none matches.
const menuEntry& menuEntryOf(int feature);

// The workspace state record.
struct screenUI {
  screenPage page = screenHome;
  int selected = featureScreen;
  int action = 0;
  int feature = featureScreen;
  std::string formInput;
  size_t formCursor = 0;
  std::string commandInput;
  std::string output;
  int scroll = 0;
  std::string status;
  std::string copyRequest;
  int mouseTracking = 0;
  int result = 0;
  int duration = 0;
  bool tcpAllowRemote = false;
  int width = 0;
  int height = 0;
  std::vector<frameLine> previous;
  bool sixelSupported = false;
  int cellWidth = 8;
  int cellHeight = 16;
  // The last update carried a picture.
  bool imagePainted = false;
  bool renderPending = false;
  base::TimePoint renderStartedAt{};
  bool clearScreen = false;
  bool tunnelConsentSent = false;
  // The running in-process command's output pieces and exit code.
  base::Queue<screenOutput> outputEvents{kOutputEvents};
  base::Queue<int> results{1};
};

// The starts of the sessions whose back ends come with their own pages.
struct workspaceHooks {
  // Each screen or remote-control session gets a viewer facade of its own
  // from this factory (the caller's back end), and runs on this clock.
  mediaControllerFactory newMediaController;
  mediaClock mediaSessionClock = mediaClock::Real();
  // Provides ("provide") or joins ("join") an SSH or TCP connection.
  std::function<base::Result<std::unique_ptr<sshSession>>(int feature, const std::string& mode,
                                                          const std::string& value, int minutes,
                                                          bool allowRemote)>
      startNetwork;
  // Without startNetwork: each SSH/TCP session gets a facade of its own from
  // this factory (the caller's back end).
  sshControllerFactory newSSHController;
  // Each chat gets a back end of its own from this opener (the caller's).
  terminalChatOpener openChat;
  // Each share of this computer's screen gets a provider of its own from
  // this factory; none exists on this platform, so by default the options
  // page refuses to start one.
  providerControllerFactory newProviderController;
};

inline constexpr std::string_view kCommandsUnavailable = "WORKSPACE_COMMANDS_UNAVAILABLE";

// What one byte or one tick did to the workspace.
enum class InputOutcome { kNone, kQuit };

// The state record with its input decoder. The clock drives the decoder's
// time-outs and is the only clock the workspace reads.
class workspaceShell;

class Workspace {
 public:
  static constexpr auto kEscapeTimeout = std::chrono::milliseconds(100);
  static constexpr auto kSequenceTimeout = std::chrono::seconds(1);
  static constexpr auto kPasteTimeout = std::chrono::seconds(3);
  static constexpr size_t kPasteBytes = 4096;

  explicit Workspace(base::SteadyNowFunc now);
  ~Workspace();

  // Where in-process commands run: under `ctx`, through `dispatch`.
  void attach(base::ContextPtr ctx, std::string connect_url, Dispatch dispatch);
  workspaceHooks& hooks() { return hooks_; }

  screenUI& ui() { return ui_; }
  const screenUI& ui() const { return ui_; }
  base::TimePoint now() const { return now_(); }
  bool dirty() const { return dirty_; }
  void setDirty(bool d) { dirty_ = d; }

  // Decodes one terminal byte; kQuit ends the workspace with code 0.
  InputOutcome decodeByte(uint8_t byte);
  // The decoder's time-outs; called on every tick.
  void decoderTimeouts();

  // Stops every back end (the command and every family's sessions).
  void stopAll();
  // Waits for the sessions and chats being ended in the background.
  void joinRetired();

  // What the page offers to copy: (words, link), both empty for nothing.
  std::pair<std::string, std::string> invitationCopyContext() const;
  void returnHome();

  // The page families that own their pages, and the pages they registered.
  mediaFamily& media() { return media_; }
  const mediaFamily& media() const { return media_; }
  providerFamily& provider() { return provider_; }
  chatFamily& chat() { return chat_; }
  sshFamily& ssh() { return ssh_; }
  const sshFamily& ssh() const { return ssh_; }
  const std::vector<pageFamily*>& families() const { return families_; }

  // Enter and Escape on the current page.
  void enter();
  void back();

  // Form editing by whole characters; an endpoint form is rewritten to
  // ASCII as it is typed.
  void insertFormByte(uint8_t byte);
  void backspaceForm();
  void moveFormCursor(bool right);
  void insertPastedText(std::string_view text);
  bool endpointForm() const;

  // The lifetime of a new connection.
  bool canChangeDuration() const;
  void cycleDuration();
  std::string durationLabel() const;
  int durationValue() const;

  // In-process commands (help, diagnostics, version, task).
  void startCommand(const std::vector<std::string>& words);
  void stopCommand();
  void finishCommand(int code);
  void appendOutput(std::string_view text);
  bool commandRunning() const { return runner_.running(); }
  const commandRunner& runner() const { return runner_; }
  void submitTunnelConsent(std::string_view value);

  // The text of the output area of the running and result pages.
  std::string visibleOutput() const;
  int tunnelStageNow() const;
  void requestClipboard(std::string_view value, std::string_view label);

  // The rows of the current page: exactly `height` of them.
  std::vector<frameLine> frame() const;
  // Appends one screen update to `out`: mouse mode, clipboard, clear, rows.
  void draw(std::string& out);
  // The bytes that bring the terminal's mouse mode up to date, if any.
  void writeMouseTracking(std::string& out);

 private:
  void handleCSI(std::string_view seq);
  void handleKey(uint8_t byte, InputOutcome* outcome);
  void acceptTerminalReply(std::string_view reply);
  void escapeAction();
  // The registered page for the current page number, or null.
  workspacePage* routedPage() const;
  void registerFamily(pageFamily& family);
  // What the shell's own pages do (shellpages.cpp routes to them).
  void enterHome();
  void enterChoice();
  void frameHome(std::vector<frameLine>& rows, const std::string& accent) const;
  void typeOnRunningPage(uint8_t byte);
  void enterRunning();
  void enterForm();
  void emptyForm();
  void frameChoice(std::vector<frameLine>& rows) const;
  void frameForm(std::vector<frameLine>& rows) const;
  void frameOutput(std::vector<frameLine>& rows) const;
  const std::vector<std::string>& wrappedOutput() const;
  void wipePaste();
  bool handleInvitationCopyKey(uint8_t byte);
  std::string statusLabel() const;

  base::SteadyNowFunc now_;
  screenUI ui_;
  bool dirty_ = true;
  // Decoder state.
  int escape_ = 0;
  base::TimePoint escapeAt_{};
  std::string terminalReply_;
  bool pasting_ = false;
  bool pasteOverflow_ = false;
  std::string pasteBuffer_;
  base::TimePoint pasteByteAt_{};
  uint64_t pasteBytesSeen_ = 0;
  // In-process commands.
  base::ContextPtr ctx_;
  std::string connectURL_;
  Dispatch dispatch_;
  workspaceHooks hooks_;
  std::string mainHost_;
  // The router: page numbers to the pages of the families that own them.
  friend class workspaceShell;
  friend class shellHomePage;
  friend class shellChoicePage;
  friend class shellFormPage;
  friend class shellOutputPage;
  std::unique_ptr<pageShell> shell_;
  mediaFamily media_;
  providerFamily provider_;
  chatFamily chat_;
  sshFamily ssh_;
  shellPages shellPages_;
  std::vector<pageFamily*> families_;
  std::vector<workspacePage*> routes_;
  uint64_t outputGeneration_ = 0;
  // The wrapped output area, kept while what it was made from is unchanged.
  struct outputCache {
    bool valid = false;
    uint64_t generation = 0;
    size_t size = 0;
    const char* data = nullptr;
    int page = -1, result = 0, feature = -1, action = -1, width = -1;
    bool consentSent = false;
    std::vector<std::string> rows;
    // The area's rows as shown, for one scroll position and height.
    bool areaValid = false;
    int areaScroll = 0, areaHeight = 0, areaTop = 0;
    std::vector<std::string> area;
  };
  mutable outputCache cache_;
  // The workers that end sessions and chats in the background. joinRetired
  // waits for every one started so far and leaves a new group for later ones.
  std::unique_ptr<base::TaskGroup> retired_ = std::make_unique<base::TaskGroup>();
  // Last, so that its threads are joined before the queues they use go.
  commandRunner runner_{&ui_.outputEvents, &ui_.results};
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_WORKSPACE_H_
