// The SSH/TCP page on the UI thread: how published states change it, its
// keys, the joiner's local ports and the built-in terminal's input.
#include <algorithm>
#include <charconv>

#include "internal/base/bytes.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/ssh/sshfamily.h"
#include "internal/terminalui/ssh/sshsession.h"

namespace kestry::terminalui {
namespace {

constexpr std::string_view kNoReason = "连接失败，但未收到具体原因；请重新创建邀请并查看两端状态。";

bool isTCP(int feature, const sshUI& ui) {
  return feature == featureTCP || ui.sshState.Connection.Feature == "tunnel";
}

// The SSH/TCP page. Escape is one of its keys: it closes the detail view or
// the port editor before it ends the connection.
class sshPage : public workspacePage {
 public:
  sshPage(sshFamily& family, pageShell& shell) : family_(family), shell_(shell) {}
  void enter() override { leave(); }
  void back() override { leave(); }
  void escape() override { family_.handleSSHKey(0x1B); }
  void key(uint8_t b) override { family_.handleSSHKey(b); }
  void namedKey(std::string_view name, int modifier) override {
    if (modifier == 1) family_.sshNamedKey(name);
  }
  void mouse(std::string_view report, bool pressed) override { family_.sshMouse(report, pressed); }
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame&) const override {
    family_.frameSSH(rows);
    return {.status = family_.ui().ssh != nullptr};
  }
  std::string statusLabel() const override { return family_.sshStatusLabel(); }
  std::pair<std::string, std::string> invitationCopyContext() const override {
    return family_.sshInvitationCopyContext();
  }

 private:
  // Ends the running work before the home page is shown; enter() and back() both come through
  // here.
  void leave() {
    shell_.stopAll();
    shell_.returnHome();
  }

  sshFamily& family_;
  pageShell& shell_;
};

}  // namespace

sshFamily::sshFamily(pageShell& shell)
    : shell_(shell), page_(std::make_unique<sshPage>(*this, shell)) {}

// The shell stops the family (stop) before it joins its retired workers.
sshFamily::~sshFamily() = default;

std::vector<std::pair<screenPage, workspacePage*>> sshFamily::pages() {
  return {{screenSSH, page_.get()}};
}

// stopSSH retires the old session and resets the port and detail fields. The fields set below are
// the ones it leaves alone, so they have to be cleared here or the new connection would show the
// old one's result.
void sshFamily::begin(std::unique_ptr<sshSession> session) {
  stopSSH();
  ui_.ssh = std::move(session);
  ui_.sshState = pairingSnapshot{};
  ui_.sshFailed = false;
  ui_.sshWasActive = false;
  ui_.sshEndReason.clear();
}

bool sshFamily::wantsClicks() const {
  const auto& net = ui_.sshState.Connection.Network;
  return networkListNavigable() && ui_.ssh && net && !net->empty() &&
         ui_.sshState.Connection.Phase == "active" && !ui_.tcpEditingPorts;
}

// The provider can move through the list only once the connection is active. The joiner can also
// do so during approval, because local ports are chosen before consent is sent.
bool sshFamily::networkListNavigable() const {
  const auto& c = ui_.sshState.Connection;
  return shell_.page() == screenSSH &&
         (shell_.feature() == featureSSH || shell_.feature() == featureTCP) &&
         (c.Phase == "active" || (c.Action == "join" && c.Phase == "approval"));
}

bool sshFamily::networkPortSelection() const {
  const auto& c = ui_.sshState.Connection;
  return networkListNavigable() && c.Network && !c.Network->empty() && c.Action == "join" &&
         c.Phase == "approval";
}

bool sshFamily::sshTerminalActive() const {
  const auto& c = ui_.sshState.Connection;
  return shell_.page() == screenSSH && ui_.ssh && c.Terminal && c.Action == "join" &&
         c.Phase == "active";
}

// Clamps the stored index as a side effect, so an index of 5 over a list of three becomes 2.
// networkPortSelection has already ruled out an empty list, which keeps the upper bound at 0 or
// more. An empty result means no port can be chosen now.
std::string sshFamily::selectedNetworkTarget() {
  if (!networkPortSelection()) return std::string();
  const auto& list = *ui_.sshState.Connection.Network;
  ui_.tcpPortIndex = std::clamp(ui_.tcpPortIndex, 0, static_cast<int>(list.size()) - 1);
  return list[static_cast<size_t>(ui_.tcpPortIndex)].Target;
}

// Returns nullopt when the choice is stored and otherwise the text to show for the refusal. An
// empty field removes the service's override.
std::optional<std::string> sshFamily::saveSelectedNetworkPort() {
  const std::string target = selectedNetworkTarget();
  if (target.empty()) return std::string("没有可配置的服务");
  const std::string_view text = trimSpace(shell_.formInput());
  if (text.empty()) {
    if (auto it = ui_.tcpPortOverrides.find(target); it != ui_.tcpPortOverrides.end()) {
      ui_.tcpPortOverrides.erase(it);
    }
    return std::nullopt;
  }
  int port = 0;
  // from_chars alone would take a minus sign, and it stops at the first bad character, so the
  // digit test and the end test are both made. "99999" passes as five digits but fails the 65535
  // limit.
  const bool digits =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (!digits || text.size() > 5 || ec != std::errc() || end != text.data() + text.size() ||
      port < 1 || port > 65535) {
    return std::string("本机端口须为 1–65535；留空则自动分配");
  }
  // Two services can't share one fixed local port. The `other != target` test lets a service save
  // its own port again.
  for (const auto& [other, p] : ui_.tcpPortOverrides) {
    if (p == port && other != target) {
      return "本机端口 " + std::to_string(port) + " 已分配给 " + other + "；请选择其他端口";
    }
  }
  ui_.tcpPortOverrides[target] = port;
  return std::nullopt;
}

// The result follows the order of the list, one entry per service, with 0 for automatic. With 2222
// fixed for the first of three services it is [2222, 0, 0].
std::vector<int> sshFamily::requestedNetworkPorts() const {
  std::vector<int> ports;
  if (!ui_.sshState.Connection.Network) return ports;
  for (const auto& m : *ui_.sshState.Connection.Network) {
    auto it = ui_.tcpPortOverrides.find(m.Target);
    ports.push_back(it == ui_.tcpPortOverrides.end() ? 0 : it->second);
  }
  return ports;
}

// Works with or without a session, so callers need not check first. The connection's phase and
// action stay readable afterwards, while the invitation and the code are wiped and the joiner's
// port choices are forgotten.
void sshFamily::stopSSH() {
  if (ui_.ssh) {
    // Stopping closes the facade, which may take seconds: the page forgets
    // the session now and a worker finishes it. The worker holds the only
    // reference, so the session's destructor (which joins its poller, maybe
    // still inside a start call) never runs on this thread.
    shell_.retire([held = std::shared_ptr<sshSession>(std::move(ui_.ssh))]() mutable {
      held->Stop();
      held.reset();
    });
  }
  base::Wipe(ui_.sshState.Pairing.Link);
  base::Wipe(ui_.sshState.Pairing.Words);
  base::Wipe(ui_.sshState.Pairing.Code);
  ui_.tcpPortOverrides.clear();
  ui_.tcpPortIndex = 0;
  ui_.tcpEditingPorts = false;
  ui_.networkDetailTarget.clear();
  ui_.networkLogOffset = 0;
  ui_.networkContentMode = false;
}

// `open` false means the session's updates have ended, and then `state` and `err` are not looked
// at. Otherwise a state is stored first and an error is applied last, so its text wins over one
// taken from the state.
void sshFamily::applySSHUpdate(const std::optional<pairingSnapshot>& state, const base::Error& err,
                               bool open) {
  shell_.markDirty();
  if (!open) {
    std::string summary;
    // The most specific reason goes first: a failure already on the status line is kept as the
    // summary. It has to be read before setStatus("") below clears it.
    if (ui_.sshFailed && !shell_.status().empty()) {
      summary = shell_.status();
    } else if (ui_.sshState.Connection.Phase == "failed") {
      summary = kNoReason;
    } else if (ui_.sshWasActive) {
      summary = "本次连接已结束；如非主动结束，请检查对方设备和网络。";
    } else {
      summary = "连接尚未就绪就已结束；请确认对方仍在等待授权，或重新创建邀请。";
    }
    ui_.sshEndReason = std::move(summary);
    if (!ui_.sshWasActive) ui_.sshFailed = true;
    stopSSH();
    shell_.setStatus("");
    return;
  }
  if (state) {
    ui_.sshState = *state;
    if (state->Connection.Phase == "active") ui_.sshWasActive = true;
  }
  const auto& c = ui_.sshState.Connection;
  const auto& p = ui_.sshState.Pairing;
  // Progress texts are cleared once the state has passed them, for example "正在准备 …" when the
  // connection has an ID. After a failure nothing is cleared here, so the reason stays on screen.
  if (state && !ui_.sshFailed) {
    const bool obsolete = (shell_.status().rfind("正在准备 ", 0) == 0 && !c.ID.empty()) ||
                          c.Phase == "active" ||
                          (shell_.status() == "已同意短码配对，正在生成核对数字。" &&
                           p.Phase == "words-verification") ||
                          (shell_.status() == "核对完成，等待双方授权。" && c.Phase == "approval");
    if (obsolete) shell_.setStatus("");
  }
  if (state) {
    const std::string& code =
        !c.Error.empty() || closedAfterActive(ui_.sshState, ui_.sshWasActive) ? c.Error : p.Error;
    if (!code.empty()) {
      shell_.setStatus(safeProviderError(code));
      ui_.sshFailed = true;
    } else if (c.Phase == "failed" && !ui_.sshFailed) {
      // The general text is set only when no failure was recorded, since it would otherwise
      // replace a real reason given earlier.
      shell_.setStatus(std::string(kNoReason));
      ui_.sshFailed = true;
    }
  }
  if (err) {
    shell_.setStatus(safeProviderError(err));
    ui_.sshFailed = true;
  }
  // The new state can hold fewer log entries than the offset needs; a move by zero brings it back
  // into range, as from 5 to 2 with three entries.
  if (!ui_.networkDetailTarget.empty()) scrollNetworkLog(0);
}

void sshFamily::moveServiceSelection(int delta) {
  const auto& list = ui_.sshState.Connection.Network;
  if (!networkListNavigable() || !list || list->empty() || ui_.tcpEditingPorts) return;
  const int last = static_cast<int>(list->size()) - 1;
  const int before = ui_.tcpPortIndex;
  ui_.tcpPortIndex = std::clamp(ui_.tcpPortIndex + delta, 0, last);
  if (ui_.tcpPortIndex != before) shell_.setStatus("");
}

void sshFamily::serviceListKey(std::string_view key) {
  // A page is the height less 15 rows, which is 9 at 24 rows, and at least 1. End passes a step
  // far past the list and relies on the clamp in moveServiceSelection.
  const int page = std::max(1, shell_.height() - 15);
  if (key == "ArrowUp") moveServiceSelection(-1);
  if (key == "ArrowDown") moveServiceSelection(+1);
  if (key == "Home") moveServiceSelection(-ui_.tcpPortIndex);
  if (key == "End") moveServiceSelection(1 << 20);
  if (key == "PageUp") moveServiceSelection(-page);
  if (key == "PageDown") moveServiceSelection(page);
}

base::Error sshFamily::forwardTerminalInput(base::ByteView input) {
  if (!ui_.ssh) return base::Error();
  sshSession* s = ui_.ssh.get();
  return forwardSSHTerminalInput(
      shell_.context(), [s](base::ByteView b) { return s->SendTerminal(b); }, input, s->clock());
}

// The order of the checks is the priority of the keys: an open detail view first, then the port
// editor, the quit keys, the joiner's code, port selection and at last consent. A block that
// returns hides the same key from the later ones, which is why Escape in the editor cancels the
// typing and not the connection.
void sshFamily::handleSSHKey(uint8_t b) {
  const auto& c = ui_.sshState.Connection;
  const auto& p = ui_.sshState.Pairing;
  const bool active = c.Phase == "active";
  const bool provider = c.Action == "provide";
  const bool joinerCode =
      c.Action == "join" && p.Phase == "words-verification" && c.Phase != "approval" && !active;
  const bool enter = b == 0x0D || b == 0x0A;
  const bool erase = b == 0x7F || b == 0x08;
  // Keys not handled in this block fall through, so 'q' still ends the connection from the detail
  // view.
  if (!ui_.networkDetailTarget.empty() && active) {
    if (enter || erase || b == 0x1B) {
      closeNetworkDetail();
      return;
    }
    if (b == 'R' || b == 'r') {
      ui_.networkLogOffset = 0;
      return;
    }
    if (b == 'V' || b == 'v') {
      if (isTCP(shell_.feature(), ui_) && ui_.ssh) {
        // The mode flips only after the session accepted the change, so the flag here and the
        // session's setting stay the same.
        if (base::Error err =
                ui_.ssh->SetContentPreview(ui_.networkDetailTarget, !ui_.networkContentMode)) {
          shell_.setStatus(err.text());
          return;
        }
        ui_.networkContentMode = !ui_.networkContentMode;
        ui_.networkLogOffset = 0;
        shell_.setStatus("");
      } else if (!isTCP(shell_.feature(), ui_)) {
        shell_.setStatus("SSH 转发内容已在 SSH 协议内加密；只有内置 SSH 终端能显示命令。");
      }
      return;
    }
  }
  if (ui_.tcpEditingPorts) {
    if (b == 0x1B) {
      ui_.tcpEditingPorts = false;
      base::Wipe(shell_.formInput());
      shell_.formCursor() = 0;
      shell_.setStatus("已取消端口编辑；连接仍在等待授权。");
    } else if (erase) {
      shell_.backspaceForm();
    } else if (enter) {
      // A refused port leaves both the text and the editor as they are, so it can be corrected.
      if (auto refused = saveSelectedNetworkPort()) {
        shell_.setStatus(*refused);
        return;
      }
      ui_.tcpEditingPorts = false;
      base::Wipe(shell_.formInput());
      shell_.formCursor() = 0;
      auto it = ui_.tcpPortOverrides.find(selectedNetworkTarget());
      shell_.setStatus(it == ui_.tcpPortOverrides.end()
                           ? "所选服务已恢复自动分配；其他服务的设置不变。"
                           : "所选服务已固定本机端口 " + std::to_string(it->second) +
                                 "；其他服务的设置不变。");
    } else if (b >= '0' && b <= '9' && shell_.formInput().size() < 5) {
      shell_.formInput().insert(std::min(shell_.formCursor(), shell_.formInput().size()), 1,
                                static_cast<char>(b));
      ++shell_.formCursor();
    }
    return;
  }
  if (joinerCode && b == 'q') return;
  if (b == 'q' || b == 0x1B) {
    stopSSH();
    shell_.returnHome();
    return;
  }
  if (!ui_.ssh) {
    if (enter) shell_.returnHome();
    return;
  }
  if (provider && !ui_.sshFailed && c.Phase != "failed" && c.Phase != "closed") {
    if (b == 'C' || b == 'c') {
      shell_.requestClipboard(p.Words, "三词短码");
      return;
    }
    if (b == 'L' || b == 'l') {
      shell_.requestClipboard(p.Link, "邀请链接");
      return;
    }
  }
  if (joinerCode) {
    if (erase) {
      if (!shell_.commandInput().empty()) shell_.commandInput().pop_back();
    } else if (enter) {
      // Nothing is sent for a short code. A failed Confirm keeps the digits, and a successful one
      // wipes them.
      if (shell_.commandInput().size() != 4) {
        shell_.setStatus("请输入创建方显示的 4 位核对数字。");
      } else if (base::Error err = ui_.ssh->Confirm(shell_.commandInput())) {
        shell_.setStatus(safeProviderError(err));
      } else {
        base::Wipe(shell_.commandInput());
        shell_.setStatus("核对完成，等待双方授权。");
      }
    } else if (b >= '0' && b <= '9' && shell_.commandInput().size() < 4) {
      shell_.commandInput().push_back(static_cast<char>(b));
    }
    return;
  }
  if (networkPortSelection()) {
    if (enter || b == 'P' || b == 'p') {
      const std::string target = selectedNetworkTarget();
      // The editor opens with the service's fixed port, or empty for an automatic one, and the
      // cursor at the end.
      base::Wipe(shell_.formInput());
      if (auto it = ui_.tcpPortOverrides.find(target); it != ui_.tcpPortOverrides.end()) {
        shell_.formInput() = std::to_string(it->second);
      }
      shell_.formCursor() = shell_.formInput().size();
      ui_.tcpEditingPorts = true;
      shell_.setStatus("只编辑当前选中的服务；清空端口可恢复自动分配。");
      return;
    }
    if (b == 'D' || b == 'd') {
      if (auto it = ui_.tcpPortOverrides.find(selectedNetworkTarget());
          it != ui_.tcpPortOverrides.end()) {
        ui_.tcpPortOverrides.erase(it);
      }
      shell_.setStatus("所选服务已改为自动分配；其他服务的设置不变。");
      return;
    }
  }
  const bool services = c.Network && !c.Network->empty();
  const bool networkFeature = shell_.feature() == featureSSH || shell_.feature() == featureTCP;
  if (active && networkFeature && services && enter) {
    if (ui_.tcpPortIndex >= 0 && ui_.tcpPortIndex < static_cast<int>(c.Network->size())) {
      openNetworkDetail((*c.Network)[static_cast<size_t>(ui_.tcpPortIndex)].Target);
    }
    return;
  }
  if (c.Phase == "approval" && (b == 'A' || b == 'a')) {
    base::Error err;
    // Without the list there are no services to match ports to, so the joiner's consent waits for
    // it. A built-in terminal is approved without one.
    if (c.Action == "join" && !c.Terminal && networkFeature && !services) {
      shell_.setStatus("正在读取对方共享的服务列表，请稍候。");
      return;
    }
    if (c.Action == "join" && services) {
      err = ui_.ssh->ApproveNetworkJoin(requestedNetworkPorts());
    } else {
      err = ui_.ssh->Approve();
    }
    if (err) {
      shell_.setStatus(safeProviderError(err));
    } else if (c.Terminal) {
      shell_.setStatus("已授权内置 SSH 终端，等待对方确认。");
    } else if (shell_.feature() == featureTCP) {
      shell_.setStatus("已授权本次 TCP 转发，正在建立连接。");
    } else {
      shell_.setStatus("已授权本次 SSH 转发，正在建立连接。");
    }
    return;
  }
  // Not reached with 'A' while the connection itself is in approval, because that case returns
  // above. Confirm takes an empty code here: the provider agrees and types nothing.
  if (provider && p.Phase == "words-approval" && (b == 'A' || b == 'a')) {
    if (base::Error err = ui_.ssh->Confirm("")) {
      shell_.setStatus(safeProviderError(err));
    } else {
      shell_.setStatus("已同意短码配对，正在生成核对数字。");
    }
  }
}

// Delete is treated as the erase byte 0x7F, so it closes the detail view, or removes a character
// in the editor and in the code field. Up adds 1 to the log offset, which moves towards older
// entries.
void sshFamily::sshNamedKey(std::string_view key) {
  const bool detail = !ui_.networkDetailTarget.empty() && ui_.sshState.Connection.Phase == "active";
  if (key == "Delete") {
    handleSSHKey(0x7F);
  } else if (ui_.tcpEditingPorts && (key == "ArrowLeft" || key == "ArrowRight")) {
    shell_.moveFormCursor(key == "ArrowRight");
  } else if (detail && (key == "ArrowUp" || key == "ArrowDown")) {
    scrollNetworkLog(key == "ArrowUp" ? +1 : -1);
  } else if (detail) {
    navigateNetworkLog(key);
  } else {
    serviceListKey(key);
  }
}

void sshFamily::sshMouse(std::string_view report, bool pressed) {
  // A report such as "0;5;12" is button code, column and row; one with a missing field or a bad
  // number is ignored.
  const auto fields = splitOn(report, ';');
  if (fields.size() != 3) return;
  auto code = smallNumber(fields[0]);
  auto column = smallNumber(fields[1]);
  auto row = smallNumber(fields[2]);
  if (!code || !column || !row) return;
  handleNetworkMouse(*code, *column, *row, pressed);
}

// Words come first and the link second. Both are empty once the connection is active, closed or
// failed.
std::pair<std::string, std::string> sshFamily::sshInvitationCopyContext() const {
  const auto& c = ui_.sshState.Connection;
  if (ui_.ssh && c.Action == "provide" && !ui_.sshFailed && c.Phase != "active" &&
      c.Phase != "closed" && c.Phase != "failed") {
    return {ui_.sshState.Pairing.Words, ui_.sshState.Pairing.Link};
  }
  return {};
}

// The connection's approval is tested before the pairing's phases, so "approval" with
// "words-verification" reads 待授权.
std::string sshFamily::sshStatusLabel() const {
  if (!ui_.ssh) return ui_.sshFailed ? "连接未完成" : "已结束";
  if (ui_.sshState.Connection.Phase == "active") {
    return shell_.feature() == featureTCP ? "TCP 已就绪" : "SSH 已就绪";
  }
  if (ui_.sshState.Connection.Phase == "approval") return "待授权";
  if (ui_.sshState.Pairing.Phase == "words-approval") return "待确认";
  if (ui_.sshState.Pairing.Phase == "words-verification") {
    return ui_.sshState.Connection.Action == "provide" ? "待对方核对" : "待输入数字";
  }
  return "连接中";
}

}  // namespace kestry::terminalui
