// The SSH/TCP page on the UI thread: how published states change it, its
// keys, the joiner's local ports and the built-in terminal's input.
#include <algorithm>
#include <charconv>

#include "internal/base/bytes.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/ssh/sshsession.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {
namespace {

constexpr std::string_view kNoReason = "连接失败，但未收到具体原因；请重新创建邀请并查看两端状态。";

bool isTCP(const screenUI& ui) {
  return ui.feature == featureTCP || ui.sshState.Connection.Feature == "tunnel";
}

}  // namespace

bool Workspace::networkListNavigable() const {
  const auto& c = ui_.sshState.Connection;
  return ui_.page == screenSSH && (ui_.feature == featureSSH || ui_.feature == featureTCP) &&
         (c.Phase == "active" || (c.Action == "join" && c.Phase == "approval"));
}

bool Workspace::networkPortSelection() const {
  const auto& c = ui_.sshState.Connection;
  return networkListNavigable() && c.Network && !c.Network->empty() && c.Action == "join" &&
         c.Phase == "approval";
}

bool Workspace::sshTerminalActive() const {
  const auto& c = ui_.sshState.Connection;
  return ui_.page == screenSSH && ui_.ssh && c.Terminal && c.Action == "join" &&
         c.Phase == "active";
}

std::string Workspace::selectedNetworkTarget() {
  if (!networkPortSelection()) return std::string();
  const auto& list = *ui_.sshState.Connection.Network;
  ui_.tcpPortIndex = std::clamp(ui_.tcpPortIndex, 0, static_cast<int>(list.size()) - 1);
  return list[static_cast<size_t>(ui_.tcpPortIndex)].Target;
}

std::optional<std::string> Workspace::saveSelectedNetworkPort() {
  const std::string target = selectedNetworkTarget();
  if (target.empty()) return std::string("没有可配置的服务");
  const std::string_view text = trimSpace(ui_.formInput);
  if (text.empty()) {
    if (auto it = ui_.tcpPortOverrides.find(target); it != ui_.tcpPortOverrides.end()) {
      ui_.tcpPortOverrides.erase(it);
    }
    return std::nullopt;
  }
  int port = 0;
  const bool digits =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (!digits || text.size() > 5 || ec != std::errc() || end != text.data() + text.size() ||
      port < 1 || port > 65535) {
    return std::string("本机端口须为 1–65535；留空则自动分配");
  }
  for (const auto& [other, p] : ui_.tcpPortOverrides) {
    if (p == port && other != target) {
      return "本机端口 " + std::to_string(port) + " 已分配给 " + other + "；请选择其他端口";
    }
  }
  ui_.tcpPortOverrides[target] = port;
  return std::nullopt;
}

std::vector<int> Workspace::requestedNetworkPorts() const {
  std::vector<int> ports;
  if (!ui_.sshState.Connection.Network) return ports;
  for (const auto& m : *ui_.sshState.Connection.Network) {
    auto it = ui_.tcpPortOverrides.find(m.Target);
    ports.push_back(it == ui_.tcpPortOverrides.end() ? 0 : it->second);
  }
  return ports;
}

void Workspace::stopSSH() {
  if (ui_.ssh) {
    // Stopping closes the facade, which may take seconds: the page forgets
    // the session now and a worker finishes it. The worker holds the only
    // reference, so the session's destructor (which joins its poller, maybe
    // still inside a start call) never runs on this thread.
    retired_.emplace_back([held = std::shared_ptr<sshSession>(std::move(ui_.ssh))]() mutable {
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

void Workspace::joinRetired() {
  for (std::thread& t : retired_) {
    if (t.joinable()) t.join();
  }
  retired_.clear();
}

void Workspace::applySSHUpdate(const std::optional<pairingSnapshot>& state, const base::Error& err,
                               bool open) {
  dirty_ = true;
  if (!open) {
    std::string summary;
    if (ui_.sshFailed && !ui_.status.empty()) {
      summary = ui_.status;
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
    ui_.status.clear();
    return;
  }
  if (state) {
    ui_.sshState = *state;
    if (state->Connection.Phase == "active") ui_.sshWasActive = true;
  }
  const auto& c = ui_.sshState.Connection;
  const auto& p = ui_.sshState.Pairing;
  if (state && !ui_.sshFailed) {
    const bool obsolete =
        (ui_.status.rfind("正在准备 ", 0) == 0 && !c.ID.empty()) || c.Phase == "active" ||
        (ui_.status == "已同意短码配对，正在生成核对数字。" && p.Phase == "words-verification") ||
        (ui_.status == "核对完成，等待双方授权。" && c.Phase == "approval");
    if (obsolete) ui_.status.clear();
  }
  if (state) {
    const std::string& code =
        !c.Error.empty() || closedAfterActive(ui_.sshState, ui_.sshWasActive) ? c.Error : p.Error;
    if (!code.empty()) {
      ui_.status = safeProviderError(code);
      ui_.sshFailed = true;
    } else if (c.Phase == "failed" && !ui_.sshFailed) {
      ui_.status = kNoReason;
      ui_.sshFailed = true;
    }
  }
  if (err) {
    ui_.status = safeProviderError(err);
    ui_.sshFailed = true;
  }
  if (!ui_.networkDetailTarget.empty()) scrollNetworkLog(0);
}

void Workspace::moveServiceSelection(int delta) {
  const auto& list = ui_.sshState.Connection.Network;
  if (!networkListNavigable() || !list || list->empty() || ui_.tcpEditingPorts) return;
  const int last = static_cast<int>(list->size()) - 1;
  const int before = ui_.tcpPortIndex;
  ui_.tcpPortIndex = std::clamp(ui_.tcpPortIndex + delta, 0, last);
  if (ui_.tcpPortIndex != before) ui_.status.clear();
}

void Workspace::serviceListKey(std::string_view key) {
  const int page = std::max(1, ui_.height - 15);
  if (key == "ArrowUp") moveServiceSelection(-1);
  if (key == "ArrowDown") moveServiceSelection(+1);
  if (key == "Home") moveServiceSelection(-ui_.tcpPortIndex);
  if (key == "End") moveServiceSelection(1 << 20);
  if (key == "PageUp") moveServiceSelection(-page);
  if (key == "PageDown") moveServiceSelection(page);
}

base::Error Workspace::forwardTerminalInput(base::ByteView input) {
  if (!ui_.ssh) return base::Error();
  sshSession* s = ui_.ssh.get();
  return forwardSSHTerminalInput(
      ctx_ ? ctx_ : base::Background(), [s](base::ByteView b) { return s->SendTerminal(b); }, input,
      s->clock());
}

void Workspace::handleSSHKey(uint8_t b) {
  const auto& c = ui_.sshState.Connection;
  const auto& p = ui_.sshState.Pairing;
  const bool active = c.Phase == "active";
  const bool provider = c.Action == "provide";
  const bool joinerCode =
      c.Action == "join" && p.Phase == "words-verification" && c.Phase != "approval" && !active;
  const bool enter = b == 0x0D || b == 0x0A;
  const bool erase = b == 0x7F || b == 0x08;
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
      if (isTCP(ui_) && ui_.ssh) {
        if (base::Error err =
                ui_.ssh->SetContentPreview(ui_.networkDetailTarget, !ui_.networkContentMode)) {
          ui_.status = err.text();
          return;
        }
        ui_.networkContentMode = !ui_.networkContentMode;
        ui_.networkLogOffset = 0;
        ui_.status.clear();
      } else if (!isTCP(ui_)) {
        ui_.status = "SSH 转发内容已在 SSH 协议内加密；只有内置 SSH 终端能显示命令。";
      }
      return;
    }
  }
  if (ui_.tcpEditingPorts) {
    if (b == 0x1B) {
      ui_.tcpEditingPorts = false;
      base::Wipe(ui_.formInput);
      ui_.formCursor = 0;
      ui_.status = "已取消端口编辑；连接仍在等待授权。";
    } else if (erase) {
      backspaceForm();
    } else if (enter) {
      if (auto refused = saveSelectedNetworkPort()) {
        ui_.status = *refused;
        return;
      }
      ui_.tcpEditingPorts = false;
      base::Wipe(ui_.formInput);
      ui_.formCursor = 0;
      auto it = ui_.tcpPortOverrides.find(selectedNetworkTarget());
      ui_.status =
          it == ui_.tcpPortOverrides.end()
              ? "所选服务已恢复自动分配；其他服务的设置不变。"
              : "所选服务已固定本机端口 " + std::to_string(it->second) + "；其他服务的设置不变。";
    } else if (b >= '0' && b <= '9' && ui_.formInput.size() < 5) {
      ui_.formInput.insert(std::min(ui_.formCursor, ui_.formInput.size()), 1, static_cast<char>(b));
      ++ui_.formCursor;
    }
    return;
  }
  if (joinerCode && b == 'q') return;
  if (b == 'q' || b == 0x1B) {
    stopSSH();
    returnHome();
    return;
  }
  if (!ui_.ssh) {
    if (enter) returnHome();
    return;
  }
  if (provider && !ui_.sshFailed && c.Phase != "failed" && c.Phase != "closed") {
    if (b == 'C' || b == 'c') {
      requestClipboard(p.Words, "三词短码");
      return;
    }
    if (b == 'L' || b == 'l') {
      requestClipboard(p.Link, "邀请链接");
      return;
    }
  }
  if (joinerCode) {
    if (erase) {
      if (!ui_.commandInput.empty()) ui_.commandInput.pop_back();
    } else if (enter) {
      if (ui_.commandInput.size() != 4) {
        ui_.status = "请输入创建方显示的 4 位核对数字。";
      } else if (base::Error err = ui_.ssh->Confirm(ui_.commandInput)) {
        ui_.status = safeProviderError(err);
      } else {
        base::Wipe(ui_.commandInput);
        ui_.status = "核对完成，等待双方授权。";
      }
    } else if (b >= '0' && b <= '9' && ui_.commandInput.size() < 4) {
      ui_.commandInput.push_back(static_cast<char>(b));
    }
    return;
  }
  if (networkPortSelection()) {
    if (enter || b == 'P' || b == 'p') {
      const std::string target = selectedNetworkTarget();
      base::Wipe(ui_.formInput);
      if (auto it = ui_.tcpPortOverrides.find(target); it != ui_.tcpPortOverrides.end()) {
        ui_.formInput = std::to_string(it->second);
      }
      ui_.formCursor = ui_.formInput.size();
      ui_.tcpEditingPorts = true;
      ui_.status = "只编辑当前选中的服务；清空端口可恢复自动分配。";
      return;
    }
    if (b == 'D' || b == 'd') {
      if (auto it = ui_.tcpPortOverrides.find(selectedNetworkTarget());
          it != ui_.tcpPortOverrides.end()) {
        ui_.tcpPortOverrides.erase(it);
      }
      ui_.status = "所选服务已改为自动分配；其他服务的设置不变。";
      return;
    }
  }
  const bool services = c.Network && !c.Network->empty();
  const bool networkFeature = ui_.feature == featureSSH || ui_.feature == featureTCP;
  if (active && networkFeature && services && enter) {
    if (ui_.tcpPortIndex >= 0 && ui_.tcpPortIndex < static_cast<int>(c.Network->size())) {
      openNetworkDetail((*c.Network)[static_cast<size_t>(ui_.tcpPortIndex)].Target);
    }
    return;
  }
  if (c.Phase == "approval" && (b == 'A' || b == 'a')) {
    base::Error err;
    if (c.Action == "join" && !c.Terminal && networkFeature && !services) {
      ui_.status = "正在读取对方共享的服务列表，请稍候。";
      return;
    }
    if (c.Action == "join" && services) {
      err = ui_.ssh->ApproveNetworkJoin(requestedNetworkPorts());
    } else {
      err = ui_.ssh->Approve();
    }
    if (err) {
      ui_.status = safeProviderError(err);
    } else if (c.Terminal) {
      ui_.status = "已授权内置 SSH 终端，等待对方确认。";
    } else if (ui_.feature == featureTCP) {
      ui_.status = "已授权本次 TCP 转发，正在建立连接。";
    } else {
      ui_.status = "已授权本次 SSH 转发，正在建立连接。";
    }
    return;
  }
  if (provider && p.Phase == "words-approval" && (b == 'A' || b == 'a')) {
    if (base::Error err = ui_.ssh->Confirm("")) {
      ui_.status = safeProviderError(err);
    } else {
      ui_.status = "已同意短码配对，正在生成核对数字。";
    }
  }
}

}  // namespace kestry::terminalui
