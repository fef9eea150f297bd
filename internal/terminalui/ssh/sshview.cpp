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

// Returns the bold sequence unless NO_COLOR holds a non-empty value; an empty one counts as unset.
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
  // A port given as a name, such as "host:ssh", also gives an empty string.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  return std::string(port);
}

std::string clockText(const networksession::WallTime& t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own tm rather than a shared static one. The time shown is in
  // the local time zone.
  localtime_r(&tt, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string sampleText(std::string_view text) {
  std::string out;
  // Control characters are cleaned first and what is left of the line layout is then flattened, so
  // a sample stays on one row. Working byte by byte is sound for UTF-8, since these ASCII values
  // never occur inside a multi-byte character.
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
  // The rule character takes several bytes in UTF-8, so it is appended as a string once per cell.
  // Zero or fewer cells give an empty string.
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
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, as an empty string matches at every position.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

// Uses steps of 1024 with one decimal: 1023 gives "1023 B" and 1536 gives "1.5 KiB". TiB is the
// last unit, so the pass with i == 3 always returns and larger values just get a longer number.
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
  // Must come before the cast, because converting a NaN, an infinity or a negative value of -1 or
  // below to an unsigned integer is undefined. The cast drops the fraction.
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
  // Kinds must match exactly. One that is not listed gets the general label, so its raw text never
  // reaches the screen. The returned views point at string literals and stay valid.
  for (const auto& [k, label] : kLabels) {
    if (k == kind) return label;
  }
  return "其他连接事件";
}

std::string networkDetailStatus(const pairingSnapshot& s, const networksession::Mapping& m,
                                int index) {
  // The first match decides: a pause comes before live traffic, and live traffic before the
  // mapping's own status. A "ready" mapping with two open connections therefore reads as
  // forwarding, unless it is paused. Local pauses are matched by `index`, the position in the
  // Network list, and configured ones by target.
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
  // An unknown or empty status counts as still preparing.
  return "正在准备";
}

void sshFamily::openNetworkDetail(const std::string& target) {
  // A non-empty target is what makes the page draw the detail view. Offset and mode are reset so
  // that each port opens on its newest events with the preview off.
  ui_.networkDetailTarget = target;
  ui_.networkLogOffset = 0;
  ui_.networkContentMode = false;
  shell_.setStatus("");
}

void sshFamily::closeNetworkDetail() {
  // The preview has to be switched off while the target is still known, so this comes before the
  // fields are cleared. The result is dropped because the view closes either way.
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
  // Counts the entries of the list now on show, samples or events, so that scrolling is bounded by
  // the same list the view draws. The comparison adds 0 or 1.
  int n = 0;
  if (ui_.networkContentMode) {
    for (const auto& s : t->ContentSamples) n += s.Target == ui_.networkDetailTarget;
  } else {
    for (const auto& e : t->Events) n += e.Target == ui_.networkDetailTarget;
  }
  return n;
}

void sshFamily::scrollNetworkLog(int delta) {
  // The offset counts back from the newest entry: 0 is the newest and count - 1 the oldest. With 3
  // entries, moving +5 from 1 stops at 2; with none it stays at 0.
  ui_.networkLogOffset =
      std::clamp(ui_.networkLogOffset + delta, 0, std::max(0, networkDetailCount() - 1));
}

void sshFamily::navigateNetworkLog(std::string_view key) {
  // A page shrinks with the window, for example 7 entries at height 24, but is at least 1 so that
  // the keys still move on a very short screen.
  const int page = std::max(1, shell_.height() - 17);
  if (key == "Home") ui_.networkLogOffset = 0;
  if (key == "End") ui_.networkLogOffset = std::max(0, networkDetailCount() - 1);
  // Up means older here, hence the positive step. Home goes to the newest entry and End to the
  // oldest.
  if (key == "PageUp") scrollNetworkLog(page);
  if (key == "PageDown") scrollNetworkLog(-page);
}

void sshFamily::handleNetworkMouse(int code, int column, int row, bool pressed) {
  const auto& c = ui_.sshState.Connection;
  if (!pressed || c.Phase != "active") return;
  // Mouse positions start at 1 while frame rows start at 0, so mouse row 7 is frame row 6, the
  // "back to the list" line that renderNetworkDetail draws.
  if (column < 1 || column > shell_.width() || row < 1 || row > shell_.height()) return;
  // An open detail view takes the event whole, so a click in it cannot also select a service in
  // the list underneath.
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
  // This window must be worked out as in frameServiceList, or clicks would open the wrong service.
  // At height 24, 10 services are visible; with index 12 selected the first one shown is 3, so a
  // click on row 11 opens index 4.
  const int visible = std::max(1, shell_.height() - 14);
  const int selected = std::min(n - 1, std::max(0, ui_.tcpPortIndex));
  const int first = std::max(0, selected - visible + 1);
  if (row < 10 || row >= 10 + visible) return;
  const int k = first + row - 10;
  // A list shorter than the window leaves blank rows that belong to no service.
  if (k >= n) return;
  // Moves the selection too, so the clicked service is the marked one after the detail view is
  // closed.
  ui_.tcpPortIndex = k;
  openNetworkDetail((*c.Network)[static_cast<size_t>(k)].Target);
}

void sshFamily::renderNetworkDetail(std::vector<frameLine>& rows,
                                    const std::function<std::string(std::string_view)>& body,
                                    const std::string& accent, const std::string& muted) const {
  const int height = static_cast<int>(rows.size());
  // Rows outside the frame are ignored, so on a short screen lines are left out instead of written
  // past the vector.
  auto put = [&](int i, std::string_view text, const std::string& style) {
    if (i < 0 || i >= height) return;
    frameLine& r = rows[static_cast<size_t>(i)];
    // Starts from a fresh line so that nothing set on the row earlier, such as its parts, survives
    // beside the new text.
    r = frameLine{};
    r.text = body(text);
    r.style = style;
  };
  const auto& c = ui_.sshState.Connection;
  const std::string& target = ui_.networkDetailTarget;
  // The position is looked up again for each frame because only the target is remembered and the
  // service list can change. If the target is gone, the view says so and draws nothing more.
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
      // A blank configured name is passed over, and the fallback below numbers the service from 1,
      // as the list does.
      if (svc.Target == target && !trimSpace(svc.Name).empty()) {
        name = cleanTerminalText(svc.Name);
        break;
      }
    }
  }
  if (name.empty()) name = "服务 " + std::to_string(index + 1);
  put(7, name + " · " + networkDetailStatus(ui_.sshState, m, index), accent);
  // The joiner has a local entry as well as the peer's service; the provider has only the service
  // it shares.
  if (c.Action == "join") {
    put(8, "本机入口   " + cleanTerminalText(m.Local), "");
    put(9, "对方服务   " + cleanTerminalText(m.Target), "");
  } else {
    put(8, "本机共享   " + cleanTerminalText(m.Target), "");
  }
  // From 22 rows up the layout has spacing, with counters at 11 and the log heading at 15. Below
  // that they move to 10 and 12, which leaves the log rows 13 to 17 at height 21.
  const bool tall = height >= 22;
  const int counter = tall ? 11 : 10;
  const auto& t = c.NetworkTelemetry;
  if (t) {
    // A port without statistics yet keeps the default-constructed values and still gets its row.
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
  // Entries stop one row above the footer, so a full log cannot cover it.
  const int lastLog = height - 4;
  const int footer = height - 3;
  // The stored offset is kept in range as states arrive (applySSHUpdate).
  int offset = 0;
  // Clamped again against the number of entries in this frame, into a local copy because the
  // method is const. This keeps the start index n - 1 - offset in range; with n at 0 it is -1 and
  // the loops below do not run.
  auto clampOffset = [&](int n) {
    offset = std::clamp(ui_.networkLogOffset, 0, std::max(0, n - 1));
  };
  if (ui_.networkContentMode) {
    put(h, "TCP 可读文本 · 仅当前会话 · V 关闭并清除", accent);
    if (t) {
      // A non-empty reason replaces the samples, and the early return leaves out the footer as
      // well. Reasons other than "nontext" get the SSH/TLS message.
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
    // Walks from newer to older down the screen. With 5 samples and offset 1, k starts at 3 and
    // ends at 0, unless the rows run out first.
    for (int row = h + 1, k = n - 1 - offset; row <= lastLog && k >= 0; ++row, --k) {
      const auto& s = *samples[static_cast<size_t>(k)];
      put(row, clockText(s.Time) + " " + (s.Sent ? "发" : "收") + "  " + sampleText(s.Text), "");
    }
    if (t) {
      // Filtered fragments are counted per target, zero if there is no entry. ContentDropped is
      // one figure for the whole telemetry, not for this port.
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
  // Either the page the user is on or the session's own feature is enough to choose the SSH
  // heading, which does not offer the preview key.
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
  // Same newest-first walk as for the samples above.
  for (int row = h + 1, k = n - 1 - offset; row <= lastLog && k >= 0; ++row, --k) {
    const auto& e = *events[static_cast<size_t>(k)];
    put(row, clockText(e.Time) + "   " + std::string(networkDetailEventLabel(e.Kind)), "");
  }
  // The notice about dropped events takes the place of the scrolling hint, as both use the one
  // footer row.
  if (t && t->Dropped > 0) {
    put(footer, "较早事件已超出会话保留上限。", muted);
  } else if (n > 0) {
    put(footer, "显示最近 " + std::to_string(n) + " 项 · ↑查看更早 · Home 回到最新", muted);
  }
}

namespace {

// The SSH page as one frame draws it: its rows, the body column and the
// narrower invitation column (both centred), and the state shown.
struct sshPage {
  // `rows`, `c` and `p` are references, so a page is built anew for each frame and must not be
  // kept. frameSSH fills it with designated initializers, which must follow the order of
  // declaration; reordering fields here means reordering them there.
  frameRows& rows;
  int width = 0, height = 0;
  int bodyWidth = 0, inviteWidth = 0;
  std::string margin, inviteMargin;
  const desktopconnection::Snapshot& c;
  const desktoppairing::View& p;
  bool provider = false, join = false, tcp = false, active = false;
  int services = 0;
  int f = 0;  // the first row of a centred status

  std::string bodyText(std::string_view text) const { return margin + fitCells(text, bodyWidth); }
  void body(int k, std::string_view text, bool accented) const {
    rows.set(k, bodyText(text), accented);
  }
  void invite(int k, std::string_view text, bool accented) const {
    rows.set(k, inviteMargin + fitCells(text, inviteWidth), accented);
  }
};

// The provider's next step, and whether it waits on the user here.
std::pair<std::string, bool> providerNextStep(const sshPage& pg) {
  const auto& c = pg.c;
  const auto& p = pg.p;
  // The pairing phase is tested before the connection phase, so an open question about the words
  // is put first. A true result sends frameProvider to the status screen instead of the
  // invitation.
  if (p.Phase == "words-approval")
    return {"对方请求短码配对。确认身份后按 A，再告知核对数字。", true};
  if (p.Phase == "words-verification") {
    return {"请将核对数字 " + p.Code + " 告诉对方，由对方输入。", true};
  }
  if (c.Phase == "approval") return {"对方已加入。按 A 授权本次 SSH 转发。", true};
  if (pg.active) return {"SSH 转发中；按 Esc 可随时结束。", false};
  return {"等待对方加入；对方接入后再核对并授权。", false};
}

// The provider's centred status while it is connected or waits on the user.
void frameProviderStatus(const sshPage& pg) {
  const int f = pg.f;
  const auto& p = pg.p;
  // frameProvider calls this only when the session is active or the next step needs the user.
  // After the three tests here, what remains is "words-verification", which the last branch draws.
  if (pg.active) {
    pg.invite(f, "SSH 转发已连接", true);
    pg.invite(f + 2, "对方现在可以使用本次授权的 SSH 服务。", false);
    pg.invite(f + 4, "按 Esc 可随时结束连接。", false);
  } else if (pg.c.Phase == "approval") {
    pg.invite(f, "身份核对已完成", true);
    pg.invite(f + 2, "允许对方接入你共享的 SSH 服务吗？", false);
    pg.invite(f + 4, "按 A 授权本次转发；Esc 拒绝。", true);
  } else if (p.Phase == "words-approval") {
    pg.invite(f, "对方请求三词配对", true);
    pg.invite(f + 2, "先确认是谁在连接，并核对三词短码。", false);
    pg.invite(f + 3, cleanTerminalText(p.Words), true);
    pg.invite(f + 5, "按 A 同意并生成核对数字；Esc 拒绝。", true);
  } else {
    pg.invite(f, "请把核对数字告诉对方", true);
    pg.invite(f + 2, "本次核对数字", false);
    // The phase can be reached before the code has arrived, so an empty code shows a placeholder.
    pg.invite(f + 3, p.Code.empty() ? std::string("正在生成…") : cleanTerminalText(p.Code), true);
    pg.invite(f + 5, "对方输入后会自动继续；本机无需输入。", false);
  }
}

constexpr std::string_view kLinkTooSmall = "窗口较小，请放大后查看完整链接；短码仍可使用。";

// The invitation on a tall screen: numbered, the link below a rule.
void frameInvitationTall(const sshPage& pg, int r, const std::vector<std::string>& link,
                         const std::string& message) {
  const auto& p = pg.p;
  const int linkRows = static_cast<int>(link.size());
  pg.invite(r, "邀请已创建", true);
  pg.invite(r + 2, "发给对方任意一种邀请；接入前还需你确认。", false);
  if (!p.Words.empty()) {
    pg.invite(r + 4, "01  三词短码 · 推荐", false);
    pg.invite(r + 5, cleanTerminalText(p.Words), true);
  }
  // `n` is the row wanted for the next step: directly here without a link, or below the link's
  // rows with one.
  int n = r + 8;
  if (!p.Link.empty()) {
    pg.invite(r + 8, ruleText(std::min(pg.inviteWidth, 72)), false);
    pg.invite(r + 9, "02  邀请链接 · 备用", false);
    // Shows the link whole or not at all. At height 30, r is 6 and 7 link rows are allowed; they
    // fill rows 16 to 22, and the next step lands on 24 and 25.
    if (pg.height - r - 17 >= linkRows) {
      for (int i = 0; i < linkRows; ++i) pg.invite(r + 10 + i, link[i], false);
      n = r + 12 + linkRows;
    } else {
      pg.invite(r + 10, kLinkTooSmall, false);
      n = r + 13;
    }
  }
  // Held at height - 6 at the lowest, which leaves room for the message under it.
  const int next = std::min(pg.height - 6, n);
  pg.invite(next, "接下来", false);
  pg.invite(next + 1, message, true);
}

// The invitation on a short screen: the words first, the next step only
// where it fits.
void frameInvitationShort(const sshPage& pg, int r, const std::vector<std::string>& link,
                          const std::string& message) {
  const auto& p = pg.p;
  const int linkRows = static_cast<int>(link.size());
  pg.invite(r, "邀请已创建", true);
  if (!p.Words.empty()) {
    pg.invite(r + 2, "三词短码 · 优先发给对方", false);
    pg.invite(r + 3, cleanTerminalText(p.Words), true);
  }
  int n = r + 5;
  if (!p.Link.empty()) {
    pg.invite(r + 5, "邀请链接 · 备用", false);
    // The last link row would be r + 5 + linkRows and must not pass height - 3. A cut link would
    // be useless, so a notice stands in for one that does not fit.
    if (r + 5 + linkRows <= pg.height - 3) {
      for (int i = 0; i < linkRows; ++i) pg.invite(r + 6 + i, link[i], false);
      n = r + 8 + linkRows;
    } else {
      pg.invite(r + 6, kLinkTooSmall, false);
      n = r + 8;
    }
  }
  // At height 24, r is 6. A 2-row link puts n at 16 and the next step is drawn; a 5-row link puts
  // n at 19 and it is dropped, since 20 is not below 20.
  if (n + 1 < pg.height - 4) {
    pg.invite(n, "接下来", false);
    pg.invite(n + 1, message, true);
  }
}

// The provider's invitation while it waits for the other side.
void frameInvitation(const sshPage& pg, const std::string& message) {
  const auto& p = pg.p;
  // Centres an 18-row block but never starts above row 6: height 40 gives 11 and height 24 gives
  // 6.
  const int r = std::max((pg.height - 18) / 2, 6);
  // Wrapped to the invitation column beforehand, because both layouts need the number of rows to
  // decide whether the link fits.
  const std::vector<std::string> link = p.Link.empty()
                                            ? std::vector<std::string>{}
                                            : wrapWords(cleanTerminalText(p.Link), pg.inviteWidth);
  if (p.Words.empty() && p.Link.empty()) {
    pg.invite(r, "正在创建邀请…", true);
  } else if (pg.height > 27) {
    frameInvitationTall(pg, r, link, message);
  } else {
    frameInvitationShort(pg, r, link, message);
  }
}

// The providing side before its services are forwarded.
void frameProvider(const sshPage& pg) {
  // `message` is used only under the invitation; the status screen words its own instructions.
  const auto [message, needsUser] = providerNextStep(pg);
  if (needsUser || pg.active) {
    frameProviderStatus(pg);
  } else {
    frameInvitation(pg, message);
  }
}

// The joiner types the code the provider tells it.
void frameCodeEntry(const sshPage& pg, size_t typed) {
  pg.body(pg.f, "输入创建方告知的 4 位核对数字", true);
  std::string dots;
  // Only the number of typed characters is known here, so the digits themselves do not appear on
  // the screen.
  for (size_t i = 0; i < typed; ++i) dots += "•";
  pg.body(pg.f + 2, dots + "_", true);
  pg.body(pg.f + 4, "核对完成后，等待双方确认本次 SSH 连接。", false);
}

// The provider's note on the offered terminal from row `k`, at most three
// rows and kept above the status row.
void frameOfferNote(const sshPage& pg, const std::string& note, int k) {
  constexpr std::string_view kLabel = "对方备注：";
  // Measured in cells, not bytes, so that continuation lines indented by the same amount line up
  // under the note's first line.
  const int labelCells = stringCells(kLabel);
  const std::string indent(static_cast<size_t>(labelCells), ' ');
  // At least 2 cells, which leaves one for text beside the ellipsis below.
  const int noteWidth = std::max(pg.bodyWidth - labelCells, 2);
  std::vector<std::string> lines = wrapWords(note, noteWidth);
  // At height 18 with the note starting at row 13, 18 - 4 - 13 leaves a single row. An empty list
  // gives 0, and then nothing below is indexed.
  const size_t shown =
      std::min<size_t>({lines.size(), 3, static_cast<size_t>(std::max(pg.height - 4 - k, 1))});
  if (shown < lines.size()) {
    // Shortened by one cell so that the ellipsis, which marks the cut, still fits in the width.
    lines[shown - 1] = fitCells(lines[shown - 1], noteWidth - 1) + "…";
  }
  for (size_t i = 0; i < shown; ++i) {
    pg.body(k + static_cast<int>(i), (i == 0 ? std::string(kLabel) : indent) + lines[i], false);
  }
}

// The built-in terminal the provider offers, for the joiner to accept.
void frameTerminalOffer(const sshPage& pg) {
  const int f = pg.f;
  pg.body(f, "身份核对已完成 · 对方提供内置 SSH 终端", true);
  pg.body(f + 2, "按 A 同意本机进入终端；对方也需要在自己的设备上授权。", false);
  pg.body(f + 4, "连接后直接在当前窗口操作，Ctrl+] 可结束连接。", false);
  // What the provider announced: the lifetime and its note, the note's rows
  // kept above the status row.
  const std::string lifetime = lifetimeLabel(pg.c.Terminal->Minutes);
  int k = f + 6;
  // The row moves on only when a lifetime is shown; otherwise the note takes its place.
  if (!lifetime.empty()) pg.body(k++, "会话有效期：" + lifetime, false);
  const std::string cleaned = peerText(pg.c.Terminal->Note);
  const std::string note(trimSpace(cleaned));
  if (!note.empty()) frameOfferNote(pg, note, k);
}

// The joiner's local entry of one service: typed, fixed or automatic.
std::string portNote(const sshUI& ui, const networksession::Mapping& m, bool editing,
                     std::string_view typed) {
  auto it = ui.tcpPortOverrides.find(m.Target);
  if (editing) return "输入端口 " + cleanTerminalText(typed) + "_";
  if (it != ui.tcpPortOverrides.end() && it->second != 0) {
    return "固定 " + std::to_string(it->second);
  }
  if (const std::string port = portOf(m.Local); !port.empty()) return "自动 " + port;
  return "自动";
}

// The joiner picks the local entries of the shared services.
void framePortSelection(const sshPage& pg, const sshUI& ui, std::string_view typed) {
  const auto& c = pg.c;
  const int services = pg.services;
  // Leaves 28 cells for the number, the gaps and the local entry, within 16 to 58: a body of 76
  // cells gives 48. The heading uses the same width, which keeps the columns aligned.
  const int targetWidth = std::max(std::min(pg.bodyWidth - 28, 58), 16);
  pg.body(6, "身份核对已完成 · 共享服务 " + std::to_string(services) + " 项", true);
  pg.body(7, "本机入口默认自动分配；仅需固定的服务才手动设置。", false);
  pg.body(9, "      " + fitCells("对方服务", targetWidth) + "  本机入口", false);
  // The list scrolls just far enough to keep the selection on its last row: with 9 rows and index
  // 11 selected, it shows indexes 3 to 11. The function needs c.Network set with at least one
  // service, since the index is clamped to services - 1.
  const int v = std::max(pg.height - 15, 1);
  const int i = std::min(std::max(ui.tcpPortIndex, 0), services - 1);
  const int s = i >= v ? i - v + 1 : 0;
  int fixed = 0;
  // Counts over the whole list rather than the visible part, because the summary row speaks of all
  // services.
  for (const auto& m : *c.Network) {
    auto it = ui.tcpPortOverrides.find(m.Target);
    fixed += it != ui.tcpPortOverrides.end() && it->second != 0;
  }
  for (int k = s; k < services && k < s + v; ++k) {
    const auto& m = (*c.Network)[static_cast<size_t>(k)];
    // Only the selected row shows the text being typed, and only while a port is edited.
    const std::string note = portNote(ui, m, k == i && ui.tcpEditingPorts, typed);
    char head[32];
    std::snprintf(head, sizeof head, "%s %3d  ", k == i ? ">" : " ", k + 1);
    pg.body(10 + k - s, head + fitCells(cleanTerminalText(m.Target), targetWidth) + "  " + note,
            k == i);
  }
  pg.body(-5,
          "显示 " + std::to_string(s + 1) + "–" + std::to_string(std::min(services, s + v)) +
              " / " + std::to_string(services) + " · 固定 " + std::to_string(fixed) +
              " 项，其余自动",
          false);
}

// The joining side once both have checked each other, before it accepts.
void frameApproval(const sshPage& pg, const sshUI& ui, bool portSelection, std::string_view typed) {
  // A terminal offer comes before the port list. A joiner with neither is told that the list is
  // still being read. A provider does not come here, because frameSSH sends its approval phase to
  // frameProvider.
  if (pg.c.Terminal.has_value() && pg.join) {
    frameTerminalOffer(pg);
  } else if (portSelection) {
    framePortSelection(pg, ui, typed);
  } else if (pg.join) {
    pg.body(6, "身份核对已完成", true);
    pg.body(8, "正在读取对方共享的服务列表，请稍候…", false);
  } else {
    pg.body(pg.f, "身份核对已完成", true);
    pg.body(pg.f + 2, "按 A 允许本机接入 SSH 服务；Esc 拒绝。", false);
  }
}

// The forwarded services, the selected one marked.
void frameServiceList(const sshPage& pg, int selected) {
  const auto& c = pg.c;
  const int services = pg.services;
  pg.body(6, "SSH 转发已就绪 · " + std::to_string(services) + " 项", true);
  pg.body(7,
          pg.join ? "对方服务  →  本机入口；使用系统客户端连接本机入口。"
                  : "以下服务正向对方开放；按 Esc 可随时结束。",
          false);
  // handleNetworkMouse repeats this window and expects the first service at frame row 9. Change
  // the two together.
  const int v = std::max(pg.height - 14, 1);
  const int i = std::min(std::max(selected, 0), services - 1);
  const int s = i >= v ? i - v + 1 : 0;
  for (int k = s; k < services && k < s + v; ++k) {
    const auto& m = (*c.Network)[static_cast<size_t>(k)];
    std::string text = m.Target;
    // A service without a local address is shown by its target alone.
    if (!m.Local.empty()) text += "  →  " + m.Local;
    char head[32];
    std::snprintf(head, sizeof head, "%s %3d  ", k == i ? ">" : " ", k + 1);
    pg.body(9 + k - s, head + cleanTerminalText(text), k == i);
  }
  pg.body(-5,
          "显示 " + std::to_string(s + 1) + "–" + std::to_string(std::min(services, s + v)) +
              " / " + std::to_string(services) + " · ↑↓ 查看其他服务",
          false);
  if (!pg.tcp && pg.join) {
    const std::string port = portOf((*c.Network)[static_cast<size_t>(i)].Local);
    if (!port.empty()) pg.body(-3, "本机 SSH：ssh -p " + port + " 用户名@127.0.0.1", true);
  }
}

// The keys of a session that waits for approval.
std::string approvalKeys(const sshPage& pg, bool portSelection, bool narrow) {
  // Tested in the same order as the screens of frameApproval, so the keys named fit what is drawn
  // above them.
  if (pg.provider) return "  A 授权本次 SSH 转发   Esc 拒绝";
  if (pg.c.Terminal) return "  A 进入内置 SSH 终端   Esc 拒绝";
  if (portSelection) {
    return narrow ? "  ↑↓ 选择   P 改端口   D 自动   A 接入   Esc 拒绝"
                  : "  ↑↓ 选服务   P/Enter 改端口   D 恢复自动   A 接入   Esc 拒绝";
  }
  if (pg.join) return "  正在读取服务列表   Esc 拒绝";
  return "  A 确认本机接入   Esc 拒绝";
}

// The keys the page takes in its present state.
std::string sessionKeys(const sshPage& pg, bool detail, bool portSelection, bool narrow) {
  const auto& p = pg.p;
  // The detail view matters only in an active session, so a target left over in another phase does
  // not change the keys.
  if (pg.active) {
    if (detail) {
      return pg.tcp ? "  V 正文预览开/关   ↑↓ 翻记录   Home 最新   Esc 返回"
                    : "  ↑↓ 翻记录   Home 最新   Esc 返回端口列表   q 结束连接";
    }
    return "  ↑↓ 选服务   Enter/单击 查看详情   Esc 结束连接";
  }
  if (pg.c.Phase == "approval") return approvalKeys(pg, portSelection, narrow);
  if (pg.provider && p.Phase == "words-approval") return "  A 同意短码配对   Esc 拒绝";
  if (pg.provider && p.Phase == "words-verification")
    return "  等待对方输入核对数字   Esc 结束连接";
  if (pg.join && p.Phase == "words-verification") {
    return "  0–9 输入数字   Backspace 删除   Enter 核对   Esc 结束";
  }
  return "  Esc 结束连接";
}

// The key row's text.
std::string keyRowText(const sshPage& pg, const sshUI& ui, bool portSelection) {
  const bool narrow = pg.width < 80;
  // While a port is being typed the row lists the editing keys alone, because the session keys do
  // not describe that mode.
  if (ui.tcpEditingPorts) {
    return narrow ? "  输入端口   Enter 保存（留空自动）   Esc 取消"
                  : "  1–65535 设固定端口   清空后 Enter 为自动   ←→ 光标   Esc 取消";
  }
  std::string keys = sessionKeys(pg, !ui.networkDetailTarget.empty(), portSelection, narrow);
  const auto& c = pg.c;
  // The copy keys are for a provider whose link exists and whose session is neither active nor
  // over. They are appended at the end, so on a narrow window they are the first to be cut.
  if (pg.provider && !pg.p.Link.empty() && !pg.active && c.Phase != "failed" &&
      c.Phase != "closed") {
    keys += "   C 复制短码   L 复制链接";
  }
  return keys;
}

// The TCP page is the SSH page under the other name.
void renameForTCP(std::vector<frameLine>& rows) {
  for (frameLine& r : rows) {
    // Works on finished text and is case-sensitive, so a lower-case "ssh" stays. The parts are
    // handled separately because a row may carry its text there.
    replaceAll(r.text, "SSH", "TCP");
    for (std::string& part : r.parts) replaceAll(part, "SSH", "TCP");
  }
}

}  // namespace

void sshFamily::frameSSH(std::vector<frameLine>& rows) const {
  const int width = shell_.width(), height = static_cast<int>(rows.size());
  const std::string acc = accentText();
  frameRows named(rows, acc);
  const auto& c = ui_.sshState.Connection;
  // At width 120 the body is 104 cells with a margin of 8 and the invitation 84 with a margin of
  // 18. At width 80 both are 76 cells with a margin of 2.
  const int bodyWidth = std::min(width - 4, 104);
  const int inviteWidth = std::min(bodyWidth, 84);
  const sshPage pg{
      .rows = named,
      .width = width,
      .height = height,
      .bodyWidth = bodyWidth,
      .inviteWidth = inviteWidth,
      .margin = std::string(static_cast<size_t>(std::max((width - bodyWidth) / 2, 0)), ' '),
      .inviteMargin = std::string(static_cast<size_t>(std::max((width - inviteWidth) / 2, 0)), ' '),
      .c = c,
      .p = ui_.sshState.Pairing,
      .provider = c.Action == "provide",
      .join = c.Action == "join",
      .tcp = shell_.feature() == featureTCP || c.Feature == "tunnel",
      .active = c.Phase == "active",
      .services = c.Network ? static_cast<int>(c.Network->size()) : 0,
      .f = std::max((height - 12) / 2, 6),
  };
  // Without a session only the reason for the end is drawn. The early return keeps the session's
  // key row off the screen.
  if (!ui_.ssh) {
    pg.body(6, ui_.sshEndReason.empty() ? "本次连接已结束。" : ui_.sshEndReason, true);
    pg.body(8, "按 Enter 返回功能列表。", false);
    named.set(-2, fitCells("  Enter 返回", width), false);
    return;
  }
  const bool portSelection = networkPortSelection();
  // A provider keeps its own screens until it is active with services; from then on it shares the
  // detail view and list with the joiner. For that reason this test stands before the others.
  if (pg.provider && !(pg.active && pg.services > 0)) {
    frameProvider(pg);
  } else if (pg.p.Phase == "words-verification" && c.Phase != "approval" && !pg.active) {
    frameCodeEntry(pg, shell_.commandInput().size());
  } else if (c.Phase == "approval") {
    frameApproval(pg, ui_, portSelection, shell_.formInput());
  } else if (pg.active && !ui_.networkDetailTarget.empty()) {
    renderNetworkDetail(
        rows, [&pg](std::string_view text) { return pg.bodyText(text); }, acc, "");
  } else if (pg.active && pg.services > 0) {
    frameServiceList(pg, ui_.tcpPortIndex);
  } else {
    pg.body(6,
            c.Terminal.has_value() ? "已识别对方的内置 SSH 终端；正在等待双方授权。"
                                   : "正在配对；请保持双方客户端运行。",
            false);
  }
  named.set(-2, fitCells(keyRowText(pg, ui_, portSelection), width), false);
  // Must come last, after the key row, since it rewrites the text already placed in the rows.
  if (pg.tcp) renameForTCP(rows);
}

}  // namespace kestry::terminalui
