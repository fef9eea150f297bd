// The set-up, running and result pages of the workspace: what Enter and
// Escape do on them, form editing, the lifetime choice, the in-process
// commands and the rows the choice, form, running and result pages show.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/rendezvous/url.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/linemode.h"
#include "internal/terminalui/ssh/sshsession.h"
#include "internal/terminalui/task/taskview.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {
namespace {

constexpr std::string_view kTooLong = "粘贴内容过长，未输入。";
constexpr std::string_view kTaskChecking = "正在核对签名任务，请稍候。";
constexpr std::string_view kNothingToType = "当前没有需要输入的内容；按 Esc 可结束连接。";

std::string accentStyle() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color != nullptr && *no_color != '\0' ? std::string() : std::string("\x1b[1m");
}

// Negative rows count from the bottom, so -2 is index 28 of 30, and rows off the screen are
// dropped. The old row is replaced whole, style included. The text is not cut here: callers fit it
// to the width first.
void setRow(std::vector<frameLine>& rows, int k, std::string text, bool accented) {
  const int height = static_cast<int>(rows.size());
  const int i = k < 0 ? height + k : k;
  if (i < 0 || i >= height) return;
  frameLine& r = rows[static_cast<size_t>(i)];
  r = frameLine{};
  r.text = std::move(text);
  if (accented) r.style = accentStyle();
}

// Counts characters, not bytes: two Chinese characters of three bytes each give 2. The loop moves
// by what decodeRune returns, so it ends only if that is at least 1.
size_t countRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t c;
    i += decodeRune(s, i, &c);
  }
  return n;
}

// The second form has the full-width colon that Chinese input methods type.
bool containsLink(std::string_view s) {
  return s.find("://") != std::string_view::npos || s.find("：//") != std::string_view::npos;
}

// The first value of `name` in a query, "%XX" and "+" decoded.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  // A "%" without two hex digits after it is kept as it stands, so "a%2" stays "a%2" while "a%20b"
  // becomes "a b".
  auto unescape = [](std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out.push_back(' ');
      } else if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(in[i + 1]) &&
                 std::isxdigit(in[i + 2])) {
        out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(in[i]);
      }
    }
    return out;
  };
  size_t start = 0;
  // The bound is inclusive so that an empty last piece, as after the "&" in "a=1&", is still
  // looked at. Without a further "&" the next start lies past the end and the loop stops.
  while (start <= query.size()) {
    size_t amp = query.find_first_of("&", start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(start, amp - start);
    const size_t eq = pair.find('=');
    if (unescape(pair.substr(0, eq)) == name) {
      // A name without "=" counts as present with an empty value; nullopt is kept for a name that
      // does not occur.
      return eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1));
    }
    start = amp + 1;
  }
  return std::nullopt;
}

// The members of the diagnostics record that the overview shows.
struct diagnosticsOverview {
  std::string version, commit, os, architecture;
  bool network = false, service = false;
};

// Accepts exactly one JSON object with nothing but white space around it. Blank output, another
// kind of value or trailing text gives nullopt, and visibleOutput then shows the raw text.
std::optional<diagnosticsOverview> readDiagnostics(std::string_view raw) {
  size_t end = 0;
  const size_t first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  auto v = decodeJSONAt(raw, first, &end);
  if (!v || v->kind != jsonValue::kObject) return std::nullopt;
  if (raw.find_first_not_of(" \t\r\n", end) != std::string_view::npos) return std::nullopt;
  diagnosticsOverview d;
  // A missing or null member keeps its default and still succeeds; a member of the wrong type
  // rejects the whole record. The flag helper below follows the same rule.
  auto text = [&](std::string_view name, std::string* out) {
    const jsonValue* m = v->member(name);
    if (m == nullptr || m->kind == jsonValue::kNull) return true;
    if (m->kind != jsonValue::kString) return false;
    *out = m->text;
    return true;
  };
  auto flag = [&](std::string_view name, bool* out) {
    const jsonValue* m = v->member(name);
    if (m == nullptr || m->kind == jsonValue::kNull) return true;
    if (m->kind != jsonValue::kTrue && m->kind != jsonValue::kFalse) return false;
    *out = m->kind == jsonValue::kTrue;
    return true;
  };
  if (!text("version", &d.version) || !text("commit", &d.commit) || !text("os", &d.os) ||
      !text("architecture", &d.architecture) || !flag("network_started", &d.network) ||
      !flag("service_installed", &d.service)) {
    return std::nullopt;
  }
  return d;
}

constexpr std::string_view kHelpText =
    "终端工作台帮助\n"
    "\n"
    "1  屏幕共享：创建或加入画面邀请。\n"
    "2  远程控制：双方授权后查看并操作电脑。\n"
    "3  SSH 连接：创建或加入转发邀请；账号验证由系统 SSH 客户端完成。\n"
    "4  TCP 连接：临时共享指定的一个服务端口。\n"
    "5  协作聊天：与 Windows 桌面版使用相同协议；交换链接或三词短码，核验后发送文字消息。\n"
    "6  状态与诊断：查看本机版本与运行状态。\n"
    "7  签名任务：先预览，再核对并批准执行。\n"
    "\n"
    "方向键选择，Enter 打开，Esc 返回；运行中按 Esc 停止。\n"
    "连接和授权不会因选择菜单而自动发生。";

}  // namespace

// startCommand refuses to run until both a context and a dispatch function have been set here.
void Workspace::attach(base::ContextPtr ctx, std::string connect_url, Dispatch dispatch) {
  ctx_ = std::move(ctx);
  connectURL_ = std::move(connect_url);
  dispatch_ = std::move(dispatch);
}

// ---- Enter and Escape ----

void Workspace::emptyForm() {
  base::Wipe(ui_.formInput);
  // The cursor is a byte offset into formInput, so it goes back to 0 together with the text.
  ui_.formCursor = 0;
}

void Workspace::enter() {
  if (workspacePage* page = routedPage()) page->enter();
}

// Opening a feature drops the choices made for the last one. Duration 0 means "not chosen", which
// durationValue turns into the default. Screen, remote control and task go straight to the form,
// help runs at once, and the others ask first with the first option selected.
void Workspace::enterHome() {
  ui_.feature = ui_.selected;
  ui_.duration = 0;
  ui_.tcpAllowRemote = false;
  ssh_.ui().tcpPortIndex = 0;
  ssh_.ui().tcpEditingPorts = false;
  ui_.status.clear();
  switch (ui_.feature) {
    case featureScreen:
    case featureRemote:
    case featureTask:
      emptyForm();
      ui_.page = screenForm;
      break;
    case featureHelp:
      startCommand({"help"});
      break;
    default:
      ui_.action = 0;
      ui_.page = screenChoice;
      break;
  }
}

// Action 1 is the joining side, which needs an invitation and so goes to the form. SSH and TCP
// need the form on both sides, for targets or for an invitation. Creating a chat needs no input
// and starts here.
void Workspace::enterChoice() {
  switch (ui_.feature) {
    case featureScreen:
    case featureRemote:
      if (ui_.action == 1) {
        emptyForm();
        ui_.page = screenForm;
      } else {
        provider_.openSources();
      }
      return;
    case featureSSH:
    case featureTCP:
      emptyForm();
      ui_.page = screenForm;
      return;
    case featureCollaboration:
      if (ui_.action == 1) {
        emptyForm();
        ui_.page = screenForm;
        return;
      }
      chat_.start(true, std::string());
      return;
    case featureStatus:
      startCommand({ui_.action == 1 ? "version" : "diagnostics"});
      return;
    default:
      return;
  }
}

void Workspace::enterForm() {
  const int f = ui_.feature;
  const bool invitation = f == featureScreen || f == featureRemote ||
                          ((f == featureSSH || f == featureTCP) && ui_.action == 1);
  // A working copy: the form keeps what was typed until a session has started, so a rejected value
  // can be corrected in place. The copy is wiped at the end of the method, which is why the cases
  // leave by break and not by return.
  std::string value(trimSpace(ui_.formInput));
  if (invitation) value = normalizePastedInvitation(value);
  if (value.empty()) {
    ui_.status = "请先填写内容。";
    return;
  }
  switch (f) {
    case featureScreen:
    case featureRemote:
      media_.startMedia(value);
      base::Wipe(value);
      break;
    case featureSSH:
    case featureTCP: {
      const std::string mode = ui_.action == 0 ? "provide" : "join";
      // The checks of the value come before the back end, so a mistyped
      // address or invitation is said as such in every build.
      if (ui_.action == 1) {
        auto normal = normalizeSSHInvitation(value, mainHost_);
        if (!normal.ok()) {
          ui_.status = normal.error().text();
          break;
        }
      } else {
        auto targets = parseTCPTargets(value);
        if (!targets.ok()) {
          ui_.status = targets.error().text();
          break;
        }
      }
      // A Result has to hold something before one of the branches below fills it; each of them
      // replaces this empty error.
      base::Result<std::unique_ptr<sshSession>> session = base::Error::New("");
      // A startNetwork hook takes the place of the built-in start. Remote access is passed on for
      // TCP alone, so a flag left set cannot widen an SSH session.
      if (hooks_.startNetwork) {
        session = hooks_.startNetwork(f, mode, value, durationValue(),
                                      f == featureTCP && ui_.tcpAllowRemote);
      } else {
        sshStartOptions options;
        options.factory = hooks_.newSSHController;
        options.mainHost = mainHost_;
        const base::ContextPtr ctx = ctx_ ? ctx_ : base::Background();
        session =
            f == featureSSH
                ? startSSHSessionWithDuration(ctx, mode, value, durationValue(), options)
                : startTCPSession(ctx, mode, value, durationValue(), ui_.tcpAllowRemote, options);
      }
      if (!session.ok()) {
        ui_.status = session.error().text();
        break;
      }
      // The session is handed over before the page changes, and the form is emptied only now that
      // the start has succeeded.
      ssh_.begin(std::move(*session));
      ui_.page = screenSSH;
      ui_.status = f == featureSSH ? "正在准备 SSH 连接…" : "正在准备 TCP 连接…";
      emptyForm();
      break;
    }
    case featureCollaboration:
      emptyForm();
      chat_.start(false, value);
      break;
    case featureTask: {
      // Unbalanced quoting and an empty list get the same message, so startCommand is not reached
      // without at least one word after "task".
      auto words = splitArgs(value);
      if (!words.ok() || words->empty()) {
        ui_.status = "请检查任务参数和引号。";
        break;
      }
      std::vector<std::string> command{"task"};
      command.insert(command.end(), words->begin(), words->end());
      startCommand(command);
      for (std::string& w : *words) base::Wipe(w);
      break;
    }
    default:
      break;
  }
  base::Wipe(value);
}

// Sends the typed line to whatever is running, a chat session first. For tasks and TCP, the output
// so far decides whether a line is welcome: a task takes none until its approval command has been
// printed, and TCP takes none while starting, connecting or active.
void Workspace::enterRunning() {
  if (chat_.session() != nullptr) {
    chat_.submit(ui_.commandInput);
    return;
  }
  if (!runner_.running()) return;
  const std::string raw = cleanTerminalText(ui_.output);
  if (ui_.feature == featureTask && !taskApprovalCommand(raw)) {
    ui_.status = kTaskChecking;
    return;
  }
  if (ui_.feature == featureTCP) {
    const int stage = tunnelStage(raw, ui_.action, ui_.tunnelConsentSent);
    if (stage == tunnelStarting || stage == tunnelConnecting || stage == tunnelActive) {
      ui_.status = kNothingToType;
      return;
    }
    // Consent is given by a single key in typeOnRunningPage, so Enter cannot grant it by accident.
    if (stage == tunnelConsent) {
      ui_.status = "请先按 A 明确允许，或按 N 拒绝。";
      return;
    }
  }
  // A true result means the line was not taken. The text then stays in the input so that Enter can
  // be pressed again; it is wiped only after it has been accepted.
  if (runner_.sendLine(ui_.commandInput)) {
    ui_.status = "上一条回复仍在处理中，请稍候。";
    return;
  }
  base::Wipe(ui_.commandInput);
  ui_.status.clear();
}

// Applies the same stage tests as enterRunning, but to single bytes, so text cannot pile up before
// it is wanted and be sent later by Enter. In the consent stage the key is the answer itself and
// is not added to the input.
void Workspace::typeOnRunningPage(uint8_t b) {
  if (ui_.feature == featureTask &&
      !taskApprovalCommand(cleanTerminalText(ui_.output)).has_value()) {
    ui_.status = kTaskChecking;
    return;
  }
  if (ui_.feature == featureTCP) {
    const int stage = tunnelStage(cleanTerminalText(ui_.output), ui_.action, ui_.tunnelConsentSent);
    if (stage == tunnelStarting || stage == tunnelConnecting || stage == tunnelActive) {
      ui_.status = kNothingToType;
      return;
    }
    if (stage == tunnelConsent) {
      // Setting bit 0x20 folds ASCII capitals to small letters: "A" is 0x41 and becomes 0x61.
      const char c = static_cast<char>(b | 0x20);
      if (c == 'a' || c == 'y') {
        submitTunnelConsent("y");
      } else if (c == 'n') {
        submitTunnelConsent("n");
      } else {
        ui_.status = "请按 A 允许，或按 N 拒绝；Esc 可结束连接。";
      }
      return;
    }
  }
  if (ui_.feature == featureCollaboration && !chat_.takesTyping()) return;
  // Refuses a byte once maxCommandInput bytes are held, so the input can reach that size but not
  // pass it.
  if (ui_.commandInput.size() > maxCommandInput - 1) {
    ui_.status = "输入过长，请缩短后重试。";
    return;
  }
  ui_.commandInput.push_back(static_cast<char>(b));
}

// Answers once per command: after a line has been accepted the flag blocks further answers, and
// tunnelStage takes it into account. While the runner is still busy the flag stays clear, so the
// key can be pressed again.
void Workspace::submitTunnelConsent(std::string_view value) {
  if (!runner_.running() || ui_.tunnelConsentSent) return;
  if (runner_.sendLine(std::string(value))) {
    ui_.status = "正在处理上一项操作，请稍候。";
    return;
  }
  ui_.tunnelConsentSent = true;
  ui_.status = value == "y" ? "已允许本次 TCP 连接。" : "已拒绝本次 TCP 连接。";
}

// A routed page decides for itself what Escape means; on the others everything running is stopped
// before the home page is shown.
void Workspace::back() {
  if (workspacePage* page = routedPage()) {
    page->back();
    return;
  }
  stopAll();
  returnHome();
}

// ---- Forms ----

bool Workspace::endpointForm() const {
  return ui_.page == screenForm &&
         (ui_.feature == featureTCP || (ui_.feature == featureSSH && ui_.action == 0));
}

void Workspace::insertFormByte(uint8_t byte) {
  std::string& in = ui_.formInput;
  if (ui_.formCursor > in.size()) ui_.formCursor = in.size();
  in.insert(ui_.formCursor, 1, static_cast<char>(byte));
  ++ui_.formCursor;
  // A character of several bytes arrives one byte at a time. The full-width comma is EF BC 8C, so
  // after its first two bytes the text is not valid UTF-8 and rewriting waits for the third.
  if (!endpointForm() || !base::ValidUTF8(in)) return;
  std::string rewritten = normalizeEndpointPunctuation(in, true);
  if (rewritten == in) {
    base::Wipe(rewritten);
    return;
  }
  // Rewriting can change the length in bytes, so the old offset may not fit any more. The part
  // before the cursor is rewritten by itself and its length is the new offset: if "22" and a
  // full-width comma, 5 bytes, become "22,", the cursor goes from 5 to 3.
  std::string before =
      normalizeEndpointPunctuation(std::string_view(in).substr(0, ui_.formCursor), true);
  ui_.formCursor = before.size();
  base::Wipe(before);
  // Wiped first, because the assignment that follows may free the old buffer with the text still
  // in it.
  base::Wipe(in);
  in = std::move(rewritten);
}

// Removes the whole character before the cursor. With "ab", a three-byte character and "c", and
// the cursor at 5, start is 2 and gone is 3: "c" moves to offset 2, the last three bytes are
// zeroed, and the size drops from 6 to 3.
void Workspace::backspaceForm() {
  std::string& in = ui_.formInput;
  size_t& cur = ui_.formCursor;
  if (cur < 1 || cur > in.size()) return;
  const size_t start = removeLastRune(std::string_view(in).substr(0, cur)).size();
  // The tail moves down; the bytes freed at the end are zeroed before the
  // string lets go of them.
  const size_t gone = cur - start;
  std::copy(in.begin() + static_cast<ptrdiff_t>(cur), in.end(),
            in.begin() + static_cast<ptrdiff_t>(start));
  OPENSSL_cleanse(in.data() + in.size() - gone, gone);
  in.resize(in.size() - gone);
  cur = start;
}

// Moves by whole characters, so the cursor does not come to rest inside a multi-byte one, where an
// insertion would split it.
void Workspace::moveFormCursor(bool right) {
  size_t& cur = ui_.formCursor;
  const std::string& in = ui_.formInput;
  if (cur > in.size()) cur = in.size();
  if (right) {
    if (cur < in.size()) {
      char32_t c;
      cur += decodeRune(in, cur, &c);
    }
  } else if (cur > 0) {
    cur = removeLastRune(std::string_view(in).substr(0, cur)).size();
  }
}

void Workspace::insertPastedText(std::string_view text) {
  // Checked before anything is inserted, so a broken paste leaves the input as it was.
  if (!base::ValidUTF8(text)) {
    ui_.status = "粘贴内容不是有效文字，请重新复制。";
    return;
  }
  if (ui_.page == screenForm) {
    const int f = ui_.feature;
    std::string value;
    if (f == featureScreen || f == featureRemote || (f == featureSSH && ui_.action == 1)) {
      value = normalizePastedInvitation(text);
      // Without a link the text is taken for a short code, where line breaks and repeated spaces
      // from copying do not matter. The uncollapsed copy is wiped before it is replaced.
      if (!containsLink(value)) {
        std::string collapsed = collapseSpace(value);
        base::Wipe(value);
        value = std::move(collapsed);
      }
    } else {
      value = collapseSpace(text);
    }
    // All or nothing: a text that would pass the limit is refused whole, as a shortened invitation
    // or address would be of no use.
    if (ui_.formInput.size() + value.size() > maxInputBytes) {
      ui_.status = kTooLong;
    } else {
      // Goes through insertFormByte so that a paste lands at the cursor and gets the same
      // punctuation rewriting as typing.
      for (char c : value) insertFormByte(static_cast<uint8_t>(c));
      ui_.status.clear();
    }
    base::Wipe(value);
    return;
  }
  if (ui_.page == screenRunning) {
    std::string value = collapseSpace(text);
    if (ui_.commandInput.size() + value.size() > maxCommandInput) {
      ui_.status = kTooLong;
    } else {
      // Pasted text is added at the end and not sent; spaces stand where line breaks were, so a
      // copied line end does not act as Enter.
      ui_.commandInput += value;
      ui_.status = "已粘贴；检查后按 Enter 发送。";
    }
    base::Wipe(value);
    return;
  }
  ui_.status = "当前页面不接受粘贴；请返回输入页面。";
}

// ---- Lifetime ----

bool Workspace::canChangeDuration() const {
  // Only the creating side sets a lifetime, and only before it starts.
  return ui_.page == screenChoice && ui_.action == 0 &&
         (ui_.feature == featureScreen || ui_.feature == featureRemote ||
          ui_.feature == featureSSH || ui_.feature == featureTCP);
}

// Values are minutes. 0 stands for no choice yet and gives 30 for chat and 60 for the rest.
int Workspace::durationValue() const {
  if (ui_.duration != 0) return ui_.duration;
  return ui_.feature == featureCollaboration ? 30 : 60;
}

// Steps through 60, 1440, 4320 and -1, the permanent setting, then back to 60. As an unset
// duration reads as 60, the first press gives 1440. Chat goes 30, 20, 10, 5. A value outside the
// table is left unchanged.
void Workspace::cycleDuration() {
  static constexpr int kCycle[] = {60, 1440, 4320, -1};
  static constexpr int kChatCycle[] = {30, 20, 10, 5};
  const int current = durationValue();
  const bool chat = ui_.feature == featureCollaboration;
  const int* cycle = chat ? kChatCycle : kCycle;
  for (int i = 0; i < 4; ++i) {
    if (cycle[i] == current) {
      ui_.duration = cycle[(i + 1) % 4];
      break;
    }
  }
  ui_.status.clear();
}

std::string Workspace::durationLabel() const { return lifetimeLabel(durationValue()); }

// ---- Commands ----

void Workspace::startCommand(const std::vector<std::string>& words) {
  if (!dispatch_ || ctx_ == nullptr) {
    ui_.status = kCommandsUnavailable;
    return;
  }
  runner_.start(ctx_, words, connectURL_, dispatch_);
  ui_.page = screenRunning;
  ui_.status.clear();
  ui_.scroll = 0;
  ui_.result = 0;
  ui_.tunnelConsentSent = false;
  base::Wipe(ui_.output);
  // The generation is part of the cache key in wrappedOutput, so each change of the output has to
  // raise it or old rows stay on the page.
  ++outputGeneration_;
  base::Wipe(ui_.commandInput);
}

void Workspace::stopCommand() { runner_.stop(); }

void Workspace::finishCommand(int code) {
  // Output still queued when the command ends is taken in first, or its last lines would be
  // missing from the result page. Pieces are wiped once copied.
  while (auto piece = ui_.outputEvents.TryPop()) {
    appendOutput(piece->text);
    base::Wipe(piece->text);
  }
  runner_.finish();
  ui_.page = screenResult;
  ui_.result = code;
  ui_.scroll = 0;
  base::Wipe(ui_.commandInput);
  ui_.status =
      code == 0 ? std::string("操作已完成。") : "操作已结束（代码 " + std::to_string(code) + "）。";
}

// Keeps the newest 262144 bytes and drops the oldest. With 262000 held and 300 added the total is
// 262300, so 156 bytes go from the front.
void Workspace::appendOutput(std::string_view text) {
  constexpr size_t kMaxScreenOutput = 262144;
  std::string& out = ui_.output;
  if (text.size() >= kMaxScreenOutput) {
    base::Wipe(out);
    out.assign(text.substr(text.size() - kMaxScreenOutput));
  } else {
    const size_t total = out.size() + text.size();
    if (total > kMaxScreenOutput) {
      const size_t drop = total - kMaxScreenOutput;
      std::copy(out.begin() + static_cast<ptrdiff_t>(drop), out.end(), out.begin());
      // Moving the rest down leaves a stale copy of its last bytes behind the new end; it is
      // zeroed while still inside the string.
      OPENSSL_cleanse(out.data() + out.size() - drop, drop);
      out.resize(out.size() - drop);
    }
    if (out.capacity() < kMaxScreenOutput && out.size() + text.size() > out.capacity()) {
      // Growing moves the bytes: the old buffer is wiped before it goes.
      std::string grown;
      // Capacity at least doubles but stops at the limit: with capacity 1000, 900 bytes held and
      // 300 to add, 2000 are reserved. The append below then fits, so the string does not
      // reallocate by itself and leave an unwiped buffer behind.
      grown.reserve(
          std::min(kMaxScreenOutput, std::max(out.capacity() * 2, out.size() + text.size())));
      grown = out;
      base::Wipe(out);
      out = std::move(grown);
    }
    out.append(text);
  }
  ++outputGeneration_;
}

// ---- Output views ----

int Workspace::tunnelStageNow() const {
  return tunnelStage(cleanTerminalText(ui_.output), ui_.action, ui_.tunnelConsentSent);
}

// Turns the raw output into what the page shows. Each feature has its own view, and raw text is
// the fallback. The help page uses the fixed text here whatever its command printed.
std::string Workspace::visibleOutput() const {
  // Most output needs no cleaning; it is then read where it stands.
  std::string cleaned;
  const bool clean = isCleanTerminalText(ui_.output);
  if (!clean) cleaned = cleanTerminalText(ui_.output);
  // A view into either ui_.output or the local cleaned copy, so results are built as new strings
  // and do not point into it.
  const std::string_view raw = clean ? std::string_view(ui_.output) : std::string_view(cleaned);
  const bool shown = ui_.page == screenRunning || ui_.page == screenResult;
  const bool failed = ui_.page == screenResult && ui_.result != 0;
  if (ui_.feature == featureCollaboration) return chat_.output(raw, shown);
  if (ui_.feature == featureTCP && shown) {
    return tunnelOutput(raw, ui_.action, ui_.tunnelConsentSent, failed);
  }
  if (ui_.feature == featureHelp && shown) return std::string(kHelpText);
  if (ui_.feature == featureTask && shown) {
    return taskOutput(raw, ui_.page == screenRunning, failed);
  }
  if (ui_.feature == featureStatus && ui_.action == 0 && ui_.page == screenResult &&
      ui_.result == 0) {
    auto d = readDiagnostics(raw);
    // A record that cannot be read or names no system is shown raw, so the output is not hidden
    // behind an overview full of gaps.
    if (!d || d->os.empty()) return std::string(raw);
    return "本机运行概况\n系统       " + d->os + " / " + d->architecture + "\n版本       " +
           (d->version.empty() ? std::string("开发构建") : d->version) + "\n提交       " +
           (d->commit.empty() ? std::string("未标记") : d->commit) + "\n网络       " +
           (d->network ? "已启动" : "未启动") + "\n后台服务   " +
           (d->service ? "已安装" : "未安装");
  }
  return std::string(raw);
}

// Rebuilds the wrapped rows only when something they depend on has changed: the output, page,
// result, feature, action, width or consent flag. A new input to visibleOutput needs a field here
// too. The returned reference holds until the next rebuild.
const std::vector<std::string>& Workspace::wrappedOutput() const {
  outputCache& c = cache_;
  const bool same = c.valid && c.generation == outputGeneration_ && c.size == ui_.output.size() &&
                    c.data == ui_.output.data() && c.page == ui_.page && c.result == ui_.result &&
                    c.feature == ui_.feature && c.action == ui_.action && c.width == ui_.width &&
                    c.consentSent == ui_.tunnelConsentSent;
  if (same) return c.rows;
  // The visible slice in c.area is cut from these rows, so it becomes stale with them.
  c.areaValid = false;
  // Four cells fewer than the screen, matching the width to which frameOutput fits each row beside
  // its two-space indent.
  c.rows = wrapOutput(visibleOutput(), ui_.width - 4);
  c.valid = true;
  c.generation = outputGeneration_;
  c.size = ui_.output.size();
  c.data = ui_.output.data();
  c.page = ui_.page;
  c.result = ui_.result;
  c.feature = ui_.feature;
  c.action = ui_.action;
  c.width = ui_.width;
  c.consentSent = ui_.tunnelConsentSent;
  return c.rows;
}

// ---- Rows ----

void Workspace::frameChoice(std::vector<frameLine>& rows) const {
  const int width = ui_.width, height = ui_.height;
  // The text column is at most 104 cells wide and centred: a width of 140 gives 104 with a margin
  // of 18, and 80 gives 76 with a margin of 2.
  const int body = std::min(width - 4, 104);
  const std::string margin(static_cast<size_t>(std::max((width - body) / 2, 0)), ' ');
  auto bodyRow = [&](int k, std::string_view text, bool accented) {
    setRow(rows, k, margin + fitCells(text, body), accented);
  };
  const int f = ui_.feature;
  static constexpr std::string_view kOptions[][2] = {
      {"共享本机画面", "加入屏幕共享"},   {"允许远控这台电脑", "控制对方电脑"},
      {"创建 SSH 邀请", "加入 SSH 邀请"}, {"共享 TCP 服务", "接入 TCP 服务"},
      {"创建聊天邀请", "加入已有聊天"},   {"查看本机诊断", "查看版本"},
      {"创建连接", "加入已有连接"},
  };
  // The table is indexed by the feature number, so its rows have to follow the order of the
  // feature constants; the last row serves numbers outside 0 to 5.
  const auto& options = kOptions[f >= 0 && f <= 5 ? f : 6];
  // Centres the block but keeps it at row 6 or lower: a height of 40 gives 12, while 24 would give
  // 4 and is raised to 6.
  const int s = std::max((height - 16) / 2, 6);
  bodyRow(s, "这次要做什么？", true);
  for (int i = 0; i < 2; ++i) {
    bodyRow(s + 2 + i,
            std::string(ui_.action == i ? ">" : " ") + (i == 0 ? " 1  " : " 2  ") +
                std::string(options[i]),
            ui_.action == i);
  }
  const std::string durationRow = "会话有效期：" + durationLabel() + "  ·  按 D 调整";
  constexpr std::string_view kDurationOptions =
      "可选 1 小时 / 24 小时 / 72 小时 / 永久；邀请本身仍只短时有效。";
  if (f == featureScreen || f == featureRemote) {
    if (ui_.action == 1) {
      bodyRow(s + 5, "加入已有连接：会话有效期由创建方决定。", false);
    } else {
      bodyRow(s + 5, durationRow, false);
      bodyRow(s + 6, kDurationOptions, false);
    }
    bodyRow(s + 7, "加入时粘贴对方邀请；任一方可随时结束连接。", false);
  } else if (f == featureStatus) {
    bodyRow(s + 5, "只查看本机信息，不会建立连接。", false);
  } else if (canChangeDuration()) {
    bodyRow(s + 5, durationRow, false);
    bodyRow(s + 6, kDurationOptions, false);
    if (f == featureTCP) {
      bodyRow(s + 7,
              std::string("访问范围：") +
                  (ui_.tcpAllowRemote ? "允许私网访问本机监听端口" : "仅本机访问") +
                  "  ·  按 R 切换",
              false);
    } else {
      bodyRow(s + 7, "启动前还会确认共享范围，之后可随时停止。", false);
    }
  } else {
    bodyRow(s + 5, "加入已有连接：有效期由创建方决定。", false);
    bodyRow(s + 7, "输入邀请后，双方仍需核对并授权。", false);
  }
  std::vector<std::string_view> details;
  const bool first = ui_.action == 0;
  switch (f) {
    case featureScreen:
      details = {first ? "选择本机画面来源，创建临时邀请；对方接入后需明确授权。"
                       : "输入对方邀请；终端支持图像时，可直接在本界面查看高清画面。"};
      break;
    case featureRemote:
      details = {first ? "选择本机画面来源，创建被控端邀请；鼠标键盘操作需另行授权。"
                       : "加入后可操作对方电脑；高清画面可在授权后按 G 打开。"};
      break;
    case featureSSH:
      if (first) {
        details = {"填入一个或多个 SSH 服务地址，创建链接与三词短码。",
                   "Kestry 不读取 SSH 账号或密码；邀请有效 5 分钟。"};
      } else {
        details = {"粘贴邀请链接或三词短码；各服务本机端口默认自动分配。",
                   "可只为个别服务固定端口，连接后用系统 SSH 客户端登录。"};
      }
      break;
    case featureTCP:
      if (first) {
        details = {"可填写最多 128 个本机或私网服务地址；多个地址用逗号隔开。",
                   "与 Windows 桌面端使用同一种配对邀请和本机服务映射。"};
      } else {
        details = {"用链接或三词短码加入；配对后逐项设置，需要固定的才改端口。"};
      }
      break;
    case featureCollaboration:
      if (first) {
        details = {"创建后可复制邀请链接或三词短码发给对方。",
                   "连接前双方核对四位数字；连接后可发送文字消息。"};
      } else {
        details = {"输入 Windows 桌面版发来的聊天链接或三词短码。",
                   "连接前请与创建方核对四位数字。"};
      }
      break;
    case featureStatus:
      details = {"可核对版本、已接入命令与网络启动状态。"};
      break;
    default:
      break;
  }
  for (size_t i = 0; i < details.size(); ++i) {
    const int r = s + 8 + static_cast<int>(i);
    // On a low screen the details stop short of the last three rows, which keeps the key line
    // clear.
    if (r >= height - 3) break;
    bodyRow(r, details[i], false);
  }
  std::string keys = "  ←→/↑↓ 选择   Enter 继续   Esc 返回";
  // The key hints use the same test as the duration row, so D is not offered where no lifetime can
  // be set.
  if (canChangeDuration()) keys += "   D 调整有效期";
  if (f == featureTCP && ui_.action == 0) keys += "   R 访问范围";
  setRow(rows, -2, fitCells(keys, width), false);
}

void Workspace::frameForm(std::vector<frameLine>& rows) const {
  const int width = ui_.width, height = ui_.height;
  const int body = std::min(width - 4, 104);
  const std::string margin(static_cast<size_t>(std::max((width - body) / 2, 0)), ' ');
  auto bodyRow = [&](int k, std::string_view text, bool accented) {
    setRow(rows, k, margin + fitCells(text, body), accented);
  };
  const int f = ui_.feature;
  const bool media = f == featureScreen || f == featureRemote;
  const bool join = ui_.action == 1;
  std::string_view prompt = "任务参数";
  std::string_view example =
      "preview --definition ... --signature ... --trust-key ... --key-id ...";
  if (media) {
    prompt = "对方发来的邀请链接或短语";
    example = "粘贴完整邀请，核对后再连接";
  } else if (f == featureCollaboration) {
    prompt = "Windows 协作聊天邀请或三词短码";
    example = "粘贴完整聊天链接，或输入三词短码";
  } else if (f == featureSSH || f == featureTCP) {
    if (!join) {
      prompt = f == featureSSH ? "要共享的 SSH 服务（多个用逗号隔开）"
                               : "要共享的 TCP 服务（多个用逗号隔开）";
      example = f == featureSSH ? "22, 127.0.0.1:2222" : "8080, 127.0.0.1:5432";
    } else {
      prompt = "邀请链接或三词短码";
      example = f == featureSSH ? "直接粘贴链接，或输入三个英文单词"
                                : "直接粘贴邀请；本机端口随后自动分配，也可手动指定";
    }
  }
  const int s = std::max((height - 14) / 2, 6);
  bodyRow(s, prompt, true);
  const std::string& in = ui_.formInput;
  // Invitations are not shown as text. The row gives the number of characters and the cursor
  // position instead, which is enough to see that a paste arrived.
  const bool hidden = media || ((f == featureSSH || f == featureTCP) && join);
  if (hidden) {
    const size_t cursor = std::min(ui_.formCursor, in.size());
    bodyRow(s + 2,
            "已输入 " + std::to_string(countRunes(in)) + " 字符 · 光标 " +
                std::to_string(countRunes(std::string_view(in).substr(0, cursor))),
            true);
  } else {
    bodyRow(s + 2, formInputView(in, ui_.formCursor, body - 3), true);
  }
  bodyRow(s + 4, "示例：" + std::string(example), false);
  if (!in.empty()) {
    if (media) {
      const std::string value = normalizePastedInvitation(in);
      auto url = rendezvous::ParseURL(value);
      std::string_view row = "正在输入三词短码";
      // A link is recognised only with https and exactly the configured host; with no host
      // configured none is. Other input keeps the short-code text. This sets the hint alone, and
      // Enter still runs its own checks.
      if (url.ok() && url->Scheme == "https" && !mainHost_.empty() && url->Host == mainHost_) {
        const auto remember = url->HasQuery ? queryValue(url->RawQuery, "remember") : std::nullopt;
        row = remember && *remember == "1"
                  ? "保存连接邀请 · 本机仅临时加入，不会保存授权 · 按 Enter 连接"
                  : "已识别邀请链接 · 按 Enter 连接";
      }
      bodyRow(s + 5, row, false);
    } else if ((f == featureSSH || f == featureTCP) && join) {
      std::string_view row = "正在输入三词短码";
      if (containsLink(in)) {
        row = "已识别邀请链接";
      } else if (normalizeSSHInvitation(in, mainHost_).ok()) {
        row = "已识别三词短码";
      }
      bodyRow(s + 5, row, false);
    }
  }
  std::string note;
  if (media) {
    note = "本机作为加入方；对方同意后才会开始。";
  } else if (f == featureTask ||
             (f != featureSSH && f != featureTCP && f != featureCollaboration)) {
    note = "建议先运行 preview 核对任务；不会执行 Shell 展开。";
  } else if (join && f == featureSSH) {
    note = "配对后可逐项查看服务，并只修改需要固定的本机端口。";
  } else if (join && f == featureTCP) {
    note = "配对后逐项设置本机端口；未修改的服务自动分配。";
  } else if (join) {
    note = "只在本机监听；有效期由创建方决定。";
  } else {
    note = "有效期：" + durationLabel() + "；启动前请核对共享目标。";
  }
  bodyRow(s + 6, note, false);
  setRow(rows, -2, fitCells("  Enter 继续   ←→ 移动光标   Backspace 编辑   Esc 返回", width),
         false);
}

// Draws a window of the wrapped output, then either the result line or the input line for the
// current stage, and the keys that work there.
void Workspace::frameOutput(std::vector<frameLine>& rows) const {
  const int width = ui_.width, height = ui_.height;
  const std::vector<std::string>& wrapped = wrappedOutput();
  const int n = static_cast<int>(wrapped.size());
  // Output starts at row 6 and leaves the last rows free: a height of 30 gives 20 rows, 6 to 25,
  // with input and keys at 27 and 28.
  const int area = height - 10;
  const int stage = ui_.feature == featureTCP ? tunnelStageNow() : -1;
  int top = 6;
  if (ui_.page == screenRunning && stage == tunnelConsent && n < area) {
    // A short consent question is centred in the area: with a height of 30 and 6 rows, top is 7 +
    // 6 = 13.
    top = (height - n - 10) / 2 + 6;
  }
  outputCache& c = cache_;
  if (!c.areaValid || c.areaScroll != ui_.scroll || c.areaHeight != height || c.areaTop != top) {
    // Scroll counts up from the newest row. With 100 rows, an area of 20 and scroll 10, rows 70 to
    // 89 are shown; scrolling past the start leaves the area empty.
    const int end = std::max(n - ui_.scroll, 0);
    const int first = std::max(end - area, 0);
    c.area.clear();
    for (int i = first; i < end; ++i) {
      c.area.push_back("  " + fitCells(wrapped[static_cast<size_t>(i)], width - 4));
    }
    c.areaValid = true;
    c.areaScroll = ui_.scroll;
    c.areaHeight = height;
    c.areaTop = top;
  }
  for (size_t i = 0; i < c.area.size(); ++i) {
    setRow(rows, top + static_cast<int>(i), c.area[i], false);
  }
  if (ui_.page == screenResult) {
    setRow(rows, -3,
           fitCells(ui_.result != 0 ? "  操作结束 · 代码 " + std::to_string(ui_.result)
                                    : std::string("  操作完成"),
                    width),
           false);
    setRow(rows, -2, fitCells("  Enter 返回功能列表   ↑↓ 滚动", width), false);
    return;
  }
  std::string_view label = "输入：";
  std::string_view keys = "  Enter 发送   Esc/Ctrl+C 停止   ↑↓ 滚动";
  // The mask stands for typed text and the cursor for a place to type; stages that take no input
  // turn both off.
  bool mask = true, cursor = true;
  if (ui_.feature == featureCollaboration) {
    const chatFamily::inputRow in = chat_.input();
    label = in.label;
    keys = in.keys;
    mask = in.mask;
    cursor = in.cursor;
  } else if (ui_.feature == featureTCP) {
    switch (stage) {
      case tunnelInvitation:
        label = "邀请码：";
        keys = "  粘贴完整邀请后按 Enter   Esc 结束";
        break;
      case tunnelConsent:
        label = "等待你的决定";
        keys = "  A 允许连接   N 拒绝   Esc 结束";
        mask = cursor = false;
        break;
      case tunnelAnswer:
        label = "对方回答码：";
        keys = "  粘贴回答码后按 Enter   Esc 结束";
        break;
      case tunnelActive:
        label = "连接已建立";
        keys = "  Esc 结束连接   ↑↓ 滚动";
        mask = cursor = false;
        break;
      default:
        label = "连接处理中";
        keys = "  请稍候   Esc 结束";
        mask = cursor = false;
        break;
    }
  } else if (ui_.feature == featureTask) {
    if (taskApprovalCommand(cleanTerminalText(ui_.output))) {
      label = "确认口令：";
      keys = "  核对完整任务后输入上方口令并按 Enter   Esc 取消";
    } else {
      label = "正在核对任务";
      keys = "  请稍候   Esc 取消";
      mask = cursor = false;
    }
  }
  std::string typed;
  if (mask) {
    // Dots count characters and stop at 16, while the size behind them counts bytes: 20 ASCII
    // letters show 16 dots and "(20 bytes)", six Chinese characters show 6 dots and "(18 bytes)".
    const size_t chars = countRunes(ui_.commandInput);
    for (size_t i = 0; i < std::min<size_t>(chars, 16); ++i) typed += "•";
    if (ui_.commandInput.size() > 16) {
      typed += " (" + std::to_string(ui_.commandInput.size()) + " bytes)";
    }
  }
  if (cursor) typed += "_";
  // The typed part gets what is left after the two-space indent and the label, measured in cells
  // because a Chinese character takes two.
  setRow(rows, -3, "  " + std::string(label) + fitCells(typed, width - stringCells(label) - 2),
         true);
  setRow(rows, -2, fitCells(keys, width), false);
}

}  // namespace kestry::terminalui
