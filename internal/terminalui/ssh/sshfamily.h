// The SSH and TCP family of the workspace: the connection's session, the
// pairing state it shows, the joiner's local ports, the service list with
// its detail view, and the built-in terminal's pass-through. Its one page is
// the SSH/TCP page; it reaches the shell only through pageShell.
#ifndef KESTRY_INTERNAL_TERMINALUI_SSH_SSHFAMILY_H_
#define KESTRY_INTERNAL_TERMINALUI_SSH_SSHFAMILY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/terminalui/common/page.h"
#include "internal/terminalui/ssh/sshsession.h"
#include "internal/terminalui/ssh/sshstate.h"

namespace kestry::terminalui {

// The texts of the network detail view.
std::string networkDetailBytes(uint64_t n);
std::string networkDetailRate(double bytesPerSecond);
std::string_view networkDetailEventLabel(std::string_view kind);
std::string networkDetailStatus(const pairingSnapshot& s, const networksession::Mapping& m,
                                int index);

// The family's state.
struct sshUI {
  std::unique_ptr<sshSession> ssh;
  // The last state applied; kept after the end without its invitation.
  pairingSnapshot sshState;
  bool sshFailed = false;
  bool sshWasActive = false;
  std::string sshEndReason;
  // The joined built-in terminal owns the screen, or has just given it back.
  bool sshTerminalPass = false;
  bool sshTerminalReset = false;
  int tcpPortIndex = 0;
  bool tcpEditingPorts = false;
  // The joiner's fixed local ports by service target.
  std::map<std::string, int, std::less<>> tcpPortOverrides;
  std::string networkDetailTarget;
  int networkLogOffset = 0;
  bool networkContentMode = false;
};

class sshFamily : public pageFamily {
 public:
  // `shell` outlives the family.
  explicit sshFamily(pageShell& shell);
  ~sshFamily() override;

  sshUI& ui() { return ui_; }
  const sshUI& ui() const { return ui_; }

  // Takes a started session for a fresh page (the previous one is ended).
  void begin(std::unique_ptr<sshSession> session);
  void applySSHUpdate(const std::optional<pairingSnapshot>& state, const base::Error& err,
                      bool open);
  void handleSSHKey(uint8_t byte);
  bool networkListNavigable() const;
  bool networkPortSelection() const;
  std::string selectedNetworkTarget();
  std::optional<std::string> saveSelectedNetworkPort();
  std::vector<int> requestedNetworkPorts() const;
  // Ends the session at once; its stop runs on a worker joined at exit.
  void stopSSH();
  // The joined built-in terminal is active: the screen is the remote shell's.
  bool sshTerminalActive() const;
  // Sends keys of the built-in terminal; the error is the user's text.
  base::Error forwardTerminalInput(base::ByteView input);
  void moveServiceSelection(int delta);
  void serviceListKey(std::string_view key);
  // The network detail view of one service.
  void openNetworkDetail(const std::string& target);
  void closeNetworkDetail();
  int networkDetailCount() const;
  void scrollNetworkLog(int delta);
  void navigateNetworkLog(std::string_view key);
  void handleNetworkMouse(int code, int column, int row, bool pressed);
  // Whether the page wants click reports (the service list is shown).
  bool wantsClicks() const;

  // What the page shows and offers.
  void sshNamedKey(std::string_view key);
  void sshMouse(std::string_view report, bool pressed);
  std::pair<std::string, std::string> sshInvitationCopyContext() const;
  std::string sshStatusLabel() const;
  void frameSSH(std::vector<frameLine>& rows) const;

  std::vector<std::pair<screenPage, workspacePage*>> pages() override;
  void stop() override { stopSSH(); }

 private:
  void renderNetworkDetail(std::vector<frameLine>& rows,
                           const std::function<std::string(std::string_view)>& body,
                           const std::string& accent, const std::string& muted) const;

  pageShell& shell_;
  sshUI ui_;
  std::unique_ptr<workspacePage> page_;
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_SSH_SSHFAMILY_H_
