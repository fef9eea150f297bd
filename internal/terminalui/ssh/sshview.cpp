// What the SSH/TCP page shows: the providing and joining layouts, the port
// table, the service list and the per-service detail view with its log.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/terminalui/common/text.h"
#include "internal/terminalui/ssh/sshfamily.h"
#include "internal/terminalui/ssh/sshsession.h"

namespace kestry::terminalui {
namespace {

std::string accentText() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color != nullptr && *no_color != '\0' ? std::string() : std::string("\x1b[1m");
}

// Host and port of "host:port" or "[v6]:port"; empty when it does not split.
std::string portOf(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= address.size()) return "";
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos && !(host.front() == '[' && host.back() == ']')) {
    return "";
  }
  const std::string_view port = address.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  return std::string(port);
}

std::string clockText(const networksession::WallTime& t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string sampleText(std::string_view text) {
  std::string out;
  for (char c : cleanTerminalText(text)) {
    if (c == '\r' || c == '\t') {
      out += ' ';
    } else if (c == '\n') {
      out += " ↵ ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ruleText(int cells) {
  std::string out;
  for (int i = 0; i < cells; ++i) out += "─";
  return out;
}

// A peer's text on one row: no controls, no line breaks.
std::string peerText(std::string_view text) {
  std::string out = cleanTerminalText(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string networkDetailBytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double q = static_cast<double>(n);
  for (int i = 0; i < 4; ++i) {
    q /= 1024;
    if (q < 1024 || i == 3) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f %s", q, kUnits[i]);
      return buf;
    }
  }
  return std::string();
}

std::string networkDetailRate(double r) {
  if (!std::isfinite(r) || r < 0) return "—";
  return networkDetailBytes(static_cast<uint64_t>(r)) + "/s";
}

std::string_view networkDetailEventLabel(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"ready", "入口已就绪"},
      {"closed", "服务连接已关闭"},
      {"unreachable", "目标服务不可达"},
      {"stream-opened", "转发连接建立"},
      {"stream-closed", "转发连接关闭"},
      {"config-edit", "共享配置变更"},
      {"config-grant", "共享权限已变更"},
      {"config-blocked", "共享策略阻止新连接"},
      {"config-decision", "配置申请已处理"},
      {"config-rejected", "配置申请被拒绝"},
      {"config-withdraw", "配置申请已撤回"},
      {"config-permission", "收到配置申请"},
  };
  for (const auto& [k, label] : kLabels) {
    if (k == kind) return label;
  }
  return "其他连接事件";
}

std::string networkDetailStatus(const pairingSnapshot& s, const networksession::Mapping& m,
                                int index) {
  const auto& c = s.Connection;
  if (c.NetworkConfig) {
    if (c.NetworkConfig->LocalPaused) {
      for (int64_t i : *c.NetworkConfig->LocalPaused) {
        if (i == index) return "已暂停新连接";
      }
    }
    if (c.NetworkConfig->Services) {
      for (const auto& svc : *c.NetworkConfig->Services) {
        if (svc.Target == m.Target && svc.Paused) return "已暂停新连接";
      }
    }
  }
  if (c.NetworkTelemetry) {
    auto it = c.NetworkTelemetry->Ports.find(m.Target);
    if (it != c.NetworkTelemetry->Ports.end() && it->second.Connections >= 1) return "正在转发";
  }
  if (m.Status == "ready") return "已就绪";
  if (m.Status == "closed") return "已关闭";
  if (m.Status == "connected") return "正在转发";
  if (m.Status == "unreachable") return "服务不可达";
  return "正在准备";
}

void sshFamily::openNetworkDetail(const std::string& target) {
  ui_.networkDetailTarget = target;
  ui_.networkLogOffset = 0;
  ui_.networkContentMode = false;
  shell_.setStatus("");
}

void sshFamily::closeNetworkDetail() {
  if (ui_.networkContentMode && ui_.ssh && !ui_.networkDetailTarget.empty()) {
    (void)ui_.ssh->SetContentPreview(ui_.networkDetailTarget, false);
  }
  ui_.networkDetailTarget.clear();
  ui_.networkLogOffset = 0;
  ui_.networkContentMode = false;
  shell_.setStatus("");
}

int sshFamily::networkDetailCount() const {
  const auto& t = ui_.sshState.Connection.NetworkTelemetry;
  if (!t || ui_.networkDetailTarget.empty()) return 0;
  int n = 0;
  if (ui_.networkContentMode) {
    for (const auto& s : t->ContentSamples) n += s.Target == ui_.networkDetailTarget;
  } else {
    for (const auto& e : t->Events) n += e.Target == ui_.networkDetailTarget;
  }
  return n;
}

void sshFamily::scrollNetworkLog(int delta) {
  ui_.networkLogOffset =
      std::clamp(ui_.networkLogOffset + delta, 0, std::max(0, networkDetailCount() - 1));
}

void sshFamily::navigateNetworkLog(std::string_view key) {
  const int page = std::max(1, shell_.height() - 17);
  if (key == "Home") ui_.networkLogOffset = 0;
  if (key == "End") ui_.networkLogOffset = std::max(0, networkDetailCount() - 1);
  if (key == "PageUp") scrollNetworkLog(page);
  if (key == "PageDown") scrollNetworkLog(-page);
}

void sshFamily::handleNetworkMouse(int code, int column, int row, bool pressed) {
  const auto& c = ui_.sshState.Connection;
  if (!pressed || c.Phase != "active") return;
  if (column < 1 || column > shell_.width() || row < 1 || row > shell_.height()) return;
  if (!ui_.networkDetailTarget.empty()) {
    if (code == 64) scrollNetworkLog(+1);
    if (code == 65) scrollNetworkLog(-1);
    if (code == 0 && row == 7) closeNetworkDetail();
    return;
  }
  if (code != 0 || shell_.page() != screenSSH ||
      (shell_.feature() != featureSSH && shell_.feature() != featureTCP) || !c.Network ||
      c.Network->empty()) {
    return;
  }
  const int n = static_cast<int>(c.Network->size());
  const int visible = std::max(1, shell_.height() - 14);
  const int selected = std::min(n - 1, std::max(0, ui_.tcpPortIndex));
  const int first = std::max(0, selected - visible + 1);
  if (row < 10 || row >= 10 + visible) return;
  const int k = first + row - 10;
  if (k >= n) return;
  ui_.tcpPortIndex = k;
  openNetworkDetail((*c.Network)[static_cast<size_t>(k)].Target);
}

void sshFamily::renderNetworkDetail(std::vector<frameLine>& rows,
                                    const std::function<std::string(std::string_view)>& body,
                                    const std::string& accent, const std::string& muted) const {
  const int height = static_cast<int>(rows.size());
  auto put = [&](int i, std::string_view text, const std::string& style) {
    if (i < 0 || i >= height) return;
    frameLine& r = rows[static_cast<size_t>(i)];
    r = frameLine{};
    r.text = body(text);
    r.style = style;
  };
  const auto& c = ui_.sshState.Connection;
  const std::string& target = ui_.networkDetailTarget;
  int index = -1;
  if (c.Network) {
    for (size_t i = 0; i < c.Network->size(); ++i) {
      if ((*c.Network)[i].Target == target) {
        index = static_cast<int>(i);
        break;
      }
    }
  }
  put(6, "← 返回端口列表   /   端口详情", accent);
  if (index < 0) {
    put(8, "此端口已不在当前服务列表；按 Esc 返回。", muted);
    return;
  }
  const auto& m = (*c.Network)[static_cast<size_t>(index)];
  std::string name;
  if (c.NetworkConfig && c.NetworkConfig->Services) {
    for (const auto& svc : *c.NetworkConfig->Services) {
      if (svc.Target == target && !trimSpace(svc.Name).empty()) {
        name = cleanTerminalText(svc.Name);
        break;
      }
    }
  }
  if (name.empty()) name = "服务 " + std::to_string(index + 1);
  put(7, name + " · " + networkDetailStatus(ui_.sshState, m, index), accent);
  if (c.Action == "join") {
    put(8, "本机入口   " + cleanTerminalText(m.Local), "");
    put(9, "对方服务   " + cleanTerminalText(m.Target), "");
  } else {
    put(8, "本机共享   " + cleanTerminalText(m.Target), "");
  }
  const bool tall = height >= 22;
  const int counter = tall ? 11 : 10;
  const auto& t = c.NetworkTelemetry;
  if (t) {
    networksession::PortStats stats;
    if (auto it = t->Ports.find(target); it != t->Ports.end()) stats = it->second;
    put(counter,
        "活动连接 " + std::to_string(stats.Connections) + "   已发送 " +
            networkDetailBytes(stats.Sent) + "   已接收 " + networkDetailBytes(stats.Received),
        "");
    put(counter + 1,
        t->RatesReady ? "发送 " + networkDetailRate(stats.SendRate) + "   接收 " +
                            networkDetailRate(stats.ReceiveRate)
                      : std::string("速率统计中…"),
        muted);
  } else {
    put(counter, "实时统计暂不可用", muted);
  }
  const int h = tall ? 15 : 12;
  const int lastLog = height - 4;
  const int footer = height - 3;
  // The stored offset is kept in range as states arrive (applySSHUpdate).
  int offset = 0;
  auto clampOffset = [&](int n) {
    offset = std::clamp(ui_.networkLogOffset, 0, std::max(0, n - 1));
  };
  if (ui_.networkContentMode) {
    put(h, "TCP 可读文本 · 仅当前会话 · V 关闭并清除", accent);
    if (t) {
      if (auto it = t->ContentUnavailable.find(target);
          it != t->ContentUnavailable.end() && !it->second.empty()) {
        put(h + 1,
            it->second == "nontext"
                ? "出现非文本或无法解析的内容；此端口预览已清空并停止。不能据此断定已加密。"
                : "检测到 SSH/TLS 协议标识；内层加密内容无法在转发页查看。",
            muted);
        return;
      }
    }
    std::vector<const networksession::ContentSample*> samples;
    if (t) {
      for (const auto& s : t->ContentSamples) {
        if (s.Target == target) samples.push_back(&s);
      }
    }
    const int n = static_cast<int>(samples.size());
    if (n == 0 && h + 1 <= lastLog)
      put(h + 1, "暂无可读文本；二进制或无法解析的字节不会显示。", muted);
    clampOffset(n);
    for (int row = h + 1, k = n - 1 - offset; row <= lastLog && k >= 0; ++row, --k) {
      const auto& s = *samples[static_cast<size_t>(k)];
      put(row, clockText(s.Time) + " " + (s.Sent ? "发" : "收") + "  " + sampleText(s.Text), "");
    }
    if (t) {
      uint64_t filtered = 0;
      if (auto it = t->ContentFiltered.find(target); it != t->ContentFiltered.end()) {
        filtered = it->second;
      }
      put(footer,
          "不可读片段 " + std::to_string(filtered) + " · 超出缓冲 " +
              std::to_string(t->ContentDropped) + " · 不是加密鉴定",
          muted);
    }
    return;
  }
  const bool ssh = shell_.feature() == featureSSH || c.Feature == "ssh";
  put(h,
      ssh ? "连接事件 · SSH 转发内容是密文；命令需使用内置终端查看"
          : "最近连接事件 · V 开启 TCP 可读文本预览",
      accent);
  std::vector<const networksession::Activity*> events;
  if (t) {
    for (const auto& e : t->Events) {
      if (e.Target == target) events.push_back(&e);
    }
  }
  const int n = static_cast<int>(events.size());
  if (n == 0 && h + 1 <= lastLog) put(h + 1, "尚无此端口的连接事件。", muted);
  clampOffset(n);
  for (int row = h + 1, k = n - 1 - offset; row <= lastLog && k >= 0; ++row, --k) {
    const auto& e = *events[static_cast<size_t>(k)];
    put(row, clockText(e.Time) + "   " + std::string(networkDetailEventLabel(e.Kind)), "");
  }
  if (t && t->Dropped > 0) {
    put(footer, "较早事件已超出会话保留上限。", muted);
  } else if (n > 0) {
    put(footer, "显示最近 " + std::to_string(n) + " 项 · ↑查看更早 · Home 回到最新", muted);
  }
}

void sshFamily::frameSSH(std::vector<frameLine>& rows) const {
  const int width = shell_.width(), height = static_cast<int>(rows.size());
  const int bodyWidth = std::min(width - 4, 104);
  const std::string margin(static_cast<size_t>(std::max((width - bodyWidth) / 2, 0)), ' ');
  const std::string acc = accentText();
  auto bodyText = [&](std::string_view text) { return margin + fitCells(text, bodyWidth); };
  auto rowAt = [&](int k) -> frameLine* {
    const int i = k < 0 ? height + k : k;
    return i >= 0 && i < height ? &rows[static_cast<size_t>(i)] : nullptr;
  };
  auto set = [&](int k, std::string text, bool accented) {
    if (frameLine* r = rowAt(k)) {
      *r = frameLine{};
      r->text = std::move(text);
      if (accented) r->style = acc;
    }
  };
  auto bodyRow = [&](int k, std::string_view text, bool accented) {
    set(k, bodyText(text), accented);
  };
  const int inviteWidth = std::min(bodyWidth, 84);
  const std::string inviteMargin(static_cast<size_t>(std::max((width - inviteWidth) / 2, 0)), ' ');
  auto inviteRow = [&](int k, std::string_view text, bool accented) {
    set(k, inviteMargin + fitCells(text, inviteWidth), accented);
  };
  if (!ui_.ssh) {
    bodyRow(6, ui_.sshEndReason.empty() ? "本次连接已结束。" : ui_.sshEndReason, true);
    bodyRow(8, "按 Enter 返回功能列表。", false);
    set(-2, fitCells("  Enter 返回", width), false);
    return;
  }
  const auto& c = ui_.sshState.Connection;
  const auto& p = ui_.sshState.Pairing;
  const bool provider = c.Action == "provide";
  const bool join = c.Action == "join";
  const bool tcp = shell_.feature() == featureTCP || c.Feature == "tunnel";
  const int services = c.Network ? static_cast<int>(c.Network->size()) : 0;
  const int f = std::max((height - 12) / 2, 6);
  const bool active = c.Phase == "active";
  if (provider && !(active && services > 0)) {
    std::string message;
    bool needsUser = true;
    if (p.Phase == "words-approval") {
      message = "对方请求短码配对。确认身份后按 A，再告知核对数字。";
    } else if (p.Phase == "words-verification") {
      message = "请将核对数字 " + p.Code + " 告诉对方，由对方输入。";
    } else if (c.Phase == "approval") {
      message = "对方已加入。按 A 授权本次 SSH 转发。";
    } else if (active) {
      message = "SSH 转发中；按 Esc 可随时结束。";
      needsUser = false;
    } else {
      message = "等待对方加入；对方接入后再核对并授权。";
      needsUser = false;
    }
    if (needsUser || active) {
      if (active) {
        inviteRow(f, "SSH 转发已连接", true);
        inviteRow(f + 2, "对方现在可以使用本次授权的 SSH 服务。", false);
        inviteRow(f + 4, "按 Esc 可随时结束连接。", false);
      } else if (c.Phase == "approval") {
        inviteRow(f, "身份核对已完成", true);
        inviteRow(f + 2, "允许对方接入你共享的 SSH 服务吗？", false);
        inviteRow(f + 4, "按 A 授权本次转发；Esc 拒绝。", true);
      } else if (p.Phase == "words-approval") {
        inviteRow(f, "对方请求三词配对", true);
        inviteRow(f + 2, "先确认是谁在连接，并核对三词短码。", false);
        inviteRow(f + 3, cleanTerminalText(p.Words), true);
        inviteRow(f + 5, "按 A 同意并生成核对数字；Esc 拒绝。", true);
      } else {
        inviteRow(f, "请把核对数字告诉对方", true);
        inviteRow(f + 2, "本次核对数字", false);
        inviteRow(f + 3, p.Code.empty() ? std::string("正在生成…") : cleanTerminalText(p.Code),
                  true);
        inviteRow(f + 5, "对方输入后会自动继续；本机无需输入。", false);
      }
    } else {
      const int r = std::max((height - 18) / 2, 6);
      const std::vector<std::string> link = p.Link.empty()
                                                ? std::vector<std::string>{}
                                                : wrapWords(cleanTerminalText(p.Link), inviteWidth);
      const int linkRows = static_cast<int>(link.size());
      constexpr std::string_view kSmall = "窗口较小，请放大后查看完整链接；短码仍可使用。";
      if (p.Words.empty() && p.Link.empty()) {
        inviteRow(r, "正在创建邀请…", true);
      } else if (height > 27) {
        inviteRow(r, "邀请已创建", true);
        inviteRow(r + 2, "发给对方任意一种邀请；接入前还需你确认。", false);
        if (!p.Words.empty()) {
          inviteRow(r + 4, "01  三词短码 · 推荐", false);
          inviteRow(r + 5, cleanTerminalText(p.Words), true);
        }
        int n = r + 8;
        if (!p.Link.empty()) {
          inviteRow(r + 8, ruleText(std::min(inviteWidth, 72)), false);
          inviteRow(r + 9, "02  邀请链接 · 备用", false);
          if (height - r - 17 >= linkRows) {
            for (int i = 0; i < linkRows; ++i) inviteRow(r + 10 + i, link[i], false);
            n = r + 12 + linkRows;
          } else {
            inviteRow(r + 10, kSmall, false);
            n = r + 13;
          }
        }
        const int next = std::min(height - 6, n);
        inviteRow(next, "接下来", false);
        inviteRow(next + 1, message, true);
      } else {
        inviteRow(r, "邀请已创建", true);
        if (!p.Words.empty()) {
          inviteRow(r + 2, "三词短码 · 优先发给对方", false);
          inviteRow(r + 3, cleanTerminalText(p.Words), true);
        }
        int n = r + 5;
        if (!p.Link.empty()) {
          inviteRow(r + 5, "邀请链接 · 备用", false);
          if (r + 5 + linkRows <= height - 3) {
            for (int i = 0; i < linkRows; ++i) inviteRow(r + 6 + i, link[i], false);
            n = r + 8 + linkRows;
          } else {
            inviteRow(r + 6, kSmall, false);
            n = r + 8;
          }
        }
        if (n + 1 < height - 4) {
          inviteRow(n, "接下来", false);
          inviteRow(n + 1, message, true);
        }
      }
    }
  } else {
    const bool offersTerminal = c.Terminal.has_value();
    if (p.Phase == "words-verification" && c.Phase != "approval" && !active) {
      bodyRow(f, "输入创建方告知的 4 位核对数字", true);
      std::string dots;
      for (size_t i = 0; i < shell_.commandInput().size(); ++i) dots += "•";
      bodyRow(f + 2, dots + "_", true);
      bodyRow(f + 4, "核对完成后，等待双方确认本次 SSH 连接。", false);
    } else if (c.Phase == "approval") {
      if (offersTerminal && join) {
        bodyRow(f, "身份核对已完成 · 对方提供内置 SSH 终端", true);
        bodyRow(f + 2, "按 A 同意本机进入终端；对方也需要在自己的设备上授权。", false);
        bodyRow(f + 4, "连接后直接在当前窗口操作，Ctrl+] 可结束连接。", false);
        // What the provider announced: the lifetime and its note, the
        // note's rows kept above the status row.
        const std::string lifetime = lifetimeLabel(c.Terminal->Minutes);
        int k = f + 6;
        if (!lifetime.empty()) bodyRow(k++, "会话有效期：" + lifetime, false);
        const std::string cleaned = peerText(c.Terminal->Note);
        const std::string note(trimSpace(cleaned));
        if (!note.empty()) {
          constexpr std::string_view kLabel = "对方备注：";
          const int labelCells = stringCells(kLabel);
          const std::string indent(static_cast<size_t>(labelCells), ' ');
          const int noteWidth = std::max(bodyWidth - labelCells, 2);
          std::vector<std::string> lines = wrapWords(note, noteWidth);
          const size_t shown =
              std::min<size_t>({lines.size(), 3, static_cast<size_t>(std::max(height - 4 - k, 1))});
          if (shown < lines.size()) {
            lines[shown - 1] = fitCells(lines[shown - 1], noteWidth - 1) + "…";
          }
          for (size_t i = 0; i < shown; ++i) {
            bodyRow(k + static_cast<int>(i), (i == 0 ? std::string(kLabel) : indent) + lines[i],
                    false);
          }
        }
      } else if (networkPortSelection()) {
        const int targetWidth = std::max(std::min(bodyWidth - 28, 58), 16);
        bodyRow(6, "身份核对已完成 · 共享服务 " + std::to_string(services) + " 项", true);
        bodyRow(7, "本机入口默认自动分配；仅需固定的服务才手动设置。", false);
        bodyRow(9, "      " + fitCells("对方服务", targetWidth) + "  本机入口", false);
        const int v = std::max(height - 15, 1);
        const int i = std::min(std::max(ui_.tcpPortIndex, 0), services - 1);
        const int s = i >= v ? i - v + 1 : 0;
        int fixed = 0;
        for (const auto& m : *c.Network) {
          auto it = ui_.tcpPortOverrides.find(m.Target);
          fixed += it != ui_.tcpPortOverrides.end() && it->second != 0;
        }
        for (int k = s; k < services && k < s + v; ++k) {
          const auto& m = (*c.Network)[static_cast<size_t>(k)];
          std::string note;
          auto it = ui_.tcpPortOverrides.find(m.Target);
          if (k == i && ui_.tcpEditingPorts) {
            note = "输入端口 " + cleanTerminalText(shell_.formInput()) + "_";
          } else if (it != ui_.tcpPortOverrides.end() && it->second != 0) {
            note = "固定 " + std::to_string(it->second);
          } else if (const std::string port = portOf(m.Local); !port.empty()) {
            note = "自动 " + port;
          } else {
            note = "自动";
          }
          char head[32];
          std::snprintf(head, sizeof head, "%s %3d  ", k == i ? ">" : " ", k + 1);
          bodyRow(10 + k - s,
                  head + fitCells(cleanTerminalText(m.Target), targetWidth) + "  " + note, k == i);
        }
        bodyRow(-5,
                "显示 " + std::to_string(s + 1) + "–" + std::to_string(std::min(services, s + v)) +
                    " / " + std::to_string(services) + " · 固定 " + std::to_string(fixed) +
                    " 项，其余自动",
                false);
      } else if (join) {
        bodyRow(6, "身份核对已完成", true);
        bodyRow(8, "正在读取对方共享的服务列表，请稍候…", false);
      } else {
        bodyRow(f, "身份核对已完成", true);
        bodyRow(f + 2, "按 A 允许本机接入 SSH 服务；Esc 拒绝。", false);
      }
    } else if (active && !ui_.networkDetailTarget.empty()) {
      renderNetworkDetail(rows, bodyText, acc, "");
    } else if (active && services > 0) {
      bodyRow(6, "SSH 转发已就绪 · " + std::to_string(services) + " 项", true);
      bodyRow(7,
              join ? "对方服务  →  本机入口；使用系统客户端连接本机入口。"
                   : "以下服务正向对方开放；按 Esc 可随时结束。",
              false);
      const int v = std::max(height - 14, 1);
      const int i = std::min(std::max(ui_.tcpPortIndex, 0), services - 1);
      const int s = i >= v ? i - v + 1 : 0;
      for (int k = s; k < services && k < s + v; ++k) {
        const auto& m = (*c.Network)[static_cast<size_t>(k)];
        std::string text = m.Target;
        if (!m.Local.empty()) text += "  →  " + m.Local;
        char head[32];
        std::snprintf(head, sizeof head, "%s %3d  ", k == i ? ">" : " ", k + 1);
        bodyRow(9 + k - s, head + cleanTerminalText(text), k == i);
      }
      bodyRow(-5,
              "显示 " + std::to_string(s + 1) + "–" + std::to_string(std::min(services, s + v)) +
                  " / " + std::to_string(services) + " · ↑↓ 查看其他服务",
              false);
      if (!tcp && join) {
        const std::string port = portOf((*c.Network)[static_cast<size_t>(i)].Local);
        if (!port.empty()) bodyRow(-3, "本机 SSH：ssh -p " + port + " 用户名@127.0.0.1", true);
      }
    } else {
      bodyRow(6,
              offersTerminal ? "已识别对方的内置 SSH 终端；正在等待双方授权。"
                             : "正在配对；请保持双方客户端运行。",
              false);
    }
  }
  // The key row.
  const bool narrow = width < 80;
  std::string keys;
  if (ui_.tcpEditingPorts) {
    keys = narrow ? "  输入端口   Enter 保存（留空自动）   Esc 取消"
                  : "  1–65535 设固定端口   清空后 Enter 为自动   ←→ 光标   Esc 取消";
  } else {
    if (active) {
      if (!ui_.networkDetailTarget.empty()) {
        keys = tcp ? "  V 正文预览开/关   ↑↓ 翻记录   Home 最新   Esc 返回"
                   : "  ↑↓ 翻记录   Home 最新   Esc 返回端口列表   q 结束连接";
      } else {
        keys = "  ↑↓ 选服务   Enter/单击 查看详情   Esc 结束连接";
      }
    } else if (c.Phase == "approval") {
      if (provider) {
        keys = "  A 授权本次 SSH 转发   Esc 拒绝";
      } else if (c.Terminal) {
        keys = "  A 进入内置 SSH 终端   Esc 拒绝";
      } else if (networkPortSelection()) {
        keys = narrow ? "  ↑↓ 选择   P 改端口   D 自动   A 接入   Esc 拒绝"
                      : "  ↑↓ 选服务   P/Enter 改端口   D 恢复自动   A 接入   Esc 拒绝";
      } else if (join) {
        keys = "  正在读取服务列表   Esc 拒绝";
      } else {
        keys = "  A 确认本机接入   Esc 拒绝";
      }
    } else if (provider && p.Phase == "words-approval") {
      keys = "  A 同意短码配对   Esc 拒绝";
    } else if (provider && p.Phase == "words-verification") {
      keys = "  等待对方输入核对数字   Esc 结束连接";
    } else if (join && p.Phase == "words-verification") {
      keys = "  0–9 输入数字   Backspace 删除   Enter 核对   Esc 结束";
    } else {
      keys = "  Esc 结束连接";
    }
    if (provider && !p.Link.empty() && !active && c.Phase != "failed" && c.Phase != "closed") {
      keys += "   C 复制短码   L 复制链接";
    }
  }
  set(-2, fitCells(keys, width), false);
  if (tcp) {
    for (frameLine& r : rows) {
      replaceAll(r.text, "SSH", "TCP");
      for (std::string& part : r.parts) replaceAll(part, "SSH", "TCP");
    }
  }
}

}  // namespace kestry::terminalui
