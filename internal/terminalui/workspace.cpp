/*
 * Turns terminal input bytes into page actions and the current state into screen bytes. decodeByte
 * separates escape sequences, pasted text and plain keys and hands them to the page that routes_
 * holds for the current number; decoderTimeouts ends sequences and pastes that stay unfinished.
 * Page families share ui_ through workspaceShell and set dirty_ when something shown has changed.
 * draw sends mouse mode, clipboard request and screen clear first, then the difference between the
 * new rows and the last ones, and lets the families paint on top. Inputs, output and clipboard
 * text are wiped rather than just cleared.
 */
#include "internal/terminalui/workspace.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/tty/tty.h"

namespace kestry::terminalui {
namespace {

constexpr std::string_view kPasteRefused = "粘贴内容过长，未输入；请复制完整且较短的邀请。";
constexpr size_t kReplyBytes = 96;

// The line character takes three bytes in UTF-8, so it is appended once per cell; a count of zero
// or less gives an empty string.
std::string rule(int cells) {
  std::string out;
  for (int i = 0; i < cells; ++i) out += "─";
  return out;
}

std::string accent() {
  // An empty NO_COLOR counts as unset, so bold stays on.
  const char* no_color = std::getenv("NO_COLOR");
  return no_color != nullptr && *no_color != '\0' ? std::string() : std::string("\x1b[1m");
}

// A status text as one row: what could move the cursor or break the row is
// gone or a blank.
std::string oneLine(std::string_view text) {
  std::string out = cleanTerminalText(text);
  // Newline and tab are single bytes in UTF-8, so replacing them one for one leaves the characters
  // around them whole.
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return out;
}

// An SGR mouse report of motion: "<", a first number with bit 32, "M" last.
bool isMotionReport(std::string_view seq) {
  if (seq.size() < 3 || seq.front() != '<' || seq.back() != 'M') return false;
  int first = 0;
  size_t i = 1;
  // Stopping before index 10 allows at most nine digits, which fit an int. The closing "M" is no
  // digit, so seq[i] below stays in range. "<35;10;5M" gives 35, which has bit 32 set; a click
  // such as "<0;10;5M" gives 0.
  for (; i < seq.size() && seq[i] >= '0' && seq[i] <= '9' && i < 10; ++i) {
    first = first * 10 + (seq[i] - '0');
  }
  return i > 1 && (seq[i] == ';' || seq[i] == 'M') && (first & 32) != 0;
}

}  // namespace

// What the families' pages reach of the workspace.
class workspaceShell : public pageShell {
 public:
  explicit workspaceShell(Workspace& ws) : ws_(ws) {}
  void showPage(screenPage page) override { ws_.ui_.page = page; }
  screenPage page() const override { return ws_.ui_.page; }
  int width() const override { return ws_.ui_.width; }
  int height() const override { return ws_.ui_.height; }
  std::string& formInput() override { return ws_.ui_.formInput; }
  size_t& formCursor() override { return ws_.ui_.formCursor; }
  std::string& commandInput() override { return ws_.ui_.commandInput; }
  void backspaceForm() override { ws_.backspaceForm(); }
  void moveFormCursor(bool right) override { ws_.moveFormCursor(right); }
  void markDirty() override { ws_.dirty_ = true; }
  int feature() const override { return ws_.ui_.feature; }
  void setFeature(int feature) override { ws_.ui_.feature = feature; }
  const std::string& status() const override { return ws_.ui_.status; }
  void setStatus(std::string text) override { ws_.ui_.status = std::move(text); }
  int duration() const override { return ws_.ui_.duration; }
  std::string durationLabel() const override { return ws_.durationLabel(); }
  // Before a context has been set, pages get the background one, so they need no null check.
  base::ContextPtr context() const override { return ws_.ctx_ ? ws_.ctx_ : base::Background(); }
  void requestClipboard(std::string_view value, std::string_view label) override {
    ws_.requestClipboard(value, label);
  }
  void stopAll() override { ws_.stopAll(); }
  void returnHome() override { ws_.returnHome(); }
  void openRunningPage() override {
    // The page starts empty: status, scroll and result are reset, and the former output and
    // command text are wiped.
    screenUI& ui = ws_.ui_;
    ui.page = screenRunning;
    ui.status.clear();
    ui.scroll = 0;
    ui.result = 0;
    base::Wipe(ui.output);
    base::Wipe(ui.commandInput);
    outputChanged();
  }
  void outputChanged() override {
    ++ws_.outputGeneration_;
    ws_.dirty_ = true;
  }
  base::TimePoint now() const override { return ws_.now_(); }
  const std::string& mainHost() const override { return ws_.mainHost_; }
  bool sixelSupported() const override { return ws_.ui_.sixelSupported; }
  int cellWidth() const override { return ws_.ui_.cellWidth; }
  int cellHeight() const override { return ws_.ui_.cellHeight; }
  void clearScreen() override { ws_.ui_.clearScreen = true; }
  void writeRowsAnew(std::string& out) override {
    // Comparing with an empty list writes the rows without regard to the last ones. They must then
    // become the previous rows, or the next draw would compare against an outdated screen.
    std::vector<frameLine> rows = ws_.frame();
    writeFrameDiff(out, rows, {});
    ws_.ui_.previous = std::move(rows);
  }
  bool renderPending() const override { return ws_.ui_.renderPending; }
  base::TimePoint renderStartedAt() const override { return ws_.ui_.renderStartedAt; }
  void retire(std::function<void()> finish) override {
    // Lets a family hand off its closing work without waiting for it; joinRetired closes the group
    // later.
    ws_.retired_->Spawn("ws-retired", std::move(finish));
  }

 private:
  Workspace& ws_;
};

// The order here is the order on the home page. frameHome pairs entry i with slot i of an array of
// eight, so a ninth entry needs changes there as well.
const std::array<menuEntry, 8> screenMenu = {{
    {featureScreen, 1, "屏幕共享"},
    {featureRemote, 2, "远程控制"},
    {featureSSH, 3, "SSH 连接"},
    {featureTCP, 4, "TCP 连接"},
    {featureCollaboration, 5, "协作聊天"},
    {featureStatus, 6, "状态与诊断"},
    {featureTask, 7, "签名任务"},
    {featureHelp, 8, "帮助"},
}};

homeFeature homeFeatureInfo(int f) {
  switch (f) {
    case featureScreen:
      return {"仅可加入",
              "加入 Windows 屏幕邀请，在当前终端查看画面。\n支持 Sixel 时可直接切换高清。",
              "输入屏幕邀请"};
    case featureRemote:
      return {"仅可加入",
              "加入 Windows 远控邀请，经对方授权后控制电脑。\n高清画面与操作都留在当前终端。",
              "输入远控邀请"};
    case featureSSH:
      return {"可创建 · 可加入", "通过邀请链接或三词短码配对。\n连接后使用本机 SSH 客户端登录。",
              "选择创建或加入"};
    case featureTCP:
      return {"可创建 · 可加入", "临时共享一个 TCP 端口，\n或接入对方共享的服务。",
              "选择创建或加入"};
    case featureCollaboration:
      return {
          "聊天 · 加密连接",
          "与 Windows 桌面版使用相同的协作聊天协议。\n可创建邀请或加入对方会话，并交换文字消息。",
          "选择创建或加入"};
    case featureStatus:
      return {"可查看", "读取本机版本和运行状态。\n查看时不会建立连接。", "选择查看诊断或版本"};
    case featureTask:
      return {"可操作", "预览或运行已签名的本机任务。\n执行前请核对参数。",
              "输入任务参数，建议先 preview"};
    default:
      return {"可查看", "查看命令、授权方式和功能范围。", "打开帮助"};
  }
}

// Returns a reference into the static table, so it stays valid. An unknown number falls back to
// the first entry, whereas homeFeatureInfo falls back to the help text.
const menuEntry& menuEntryOf(int f) {
  for (const menuEntry& e : screenMenu) {
    if (e.feature == f) return e;
  }
  return screenMenu[0];
}

// ---- Workspace ----

Workspace::Workspace(base::SteadyNowFunc now)
    : now_(std::move(now)),
      mainHost_(mainHost()),
      shell_(std::make_unique<workspaceShell>(*this)),
      media_(*shell_, hooks_.newMediaController, hooks_.mediaSessionClock),
      provider_(*shell_, hooks_.newProviderController),
      chat_(*shell_, hooks_.openChat),
      ssh_(*shell_),
      shellPages_(*this) {
  // This order is also the order in which families are stopped, told of a cleared screen and
  // painted. If two claim one page number, the later one gets it. The initialisers above
  // dereference shell_, so the class has to declare shell_ ahead of the families that take it.
  registerFamily(shellPages_);
  registerFamily(media_);
  registerFamily(provider_);
  registerFamily(chat_);
  registerFamily(ssh_);
}

// Keeps a pointer, so the family must live as long as the workspace. The table grows to fit the
// page number: page 7 on an empty table makes eight slots, and slots nobody claims stay null.
void Workspace::registerFamily(pageFamily& family) {
  families_.push_back(&family);
  for (auto [number, page] : family.pages()) {
    if (number >= routes_.size()) routes_.resize(number + 1u, nullptr);
    routes_[number] = page;
  }
}

// Null means that no family claimed the page, so callers have to check: keys are then dropped,
// Escape goes to back() and the status label has a default.
workspacePage* Workspace::routedPage() const {
  return ui_.page < routes_.size() ? routes_[ui_.page] : nullptr;
}

Workspace::~Workspace() {
  wipePaste();
  base::Wipe(ui_.formInput);
  base::Wipe(ui_.commandInput);
  base::Wipe(ui_.copyRequest);
  base::Wipe(ui_.output);
  chat_.close();
  ssh_.stopSSH();
  // Families stop before the retired group is joined, so work they hand to retire while stopping
  // still finds the group open.
  for (pageFamily* f : families_) f->stop();
  joinRetired();
}

void Workspace::joinRetired() {
  retired_->Close();
  // A closed group is replaced at once, so a later retire has a fresh one to spawn into.
  retired_ = std::make_unique<base::TaskGroup>();
}

void Workspace::wipePaste() { base::Wipe(pasteBuffer_); }

// A state machine over escape_: 0 is plain input, 1 follows ESC, 2 is inside ESC [, and 3 follows
// ESC O. The bytes ESC [ A go through 1 and 2, and the "A" then ends the sequence and reaches
// handleCSI. Inside a paste, sequences other than the end marker are swallowed.
InputOutcome Workspace::decodeByte(uint8_t b) {
  // The paste time-out needs only to know that bytes came since the last
  // tick; reading the clock for each pasted byte would cost more.
  if (pasting_) ++pasteBytesSeen_;
  if (escape_ == 1 && b == '[') {
    terminalReply_.clear();
    escape_ = 2;
    return InputOutcome::kNone;
  }
  if (escape_ == 1 && b == 'O') {
    escape_ = 3;
    return InputOutcome::kNone;
  }
  if (escape_ == 2) {
    // A control byte, a byte above 0x7E or a 97th byte drops the whole sequence, that byte
    // included, so the reply buffer stays bounded.
    if (b < 0x20 || b > 0x7E || terminalReply_.size() >= kReplyBytes) {
      escape_ = 0;
      terminalReply_.clear();
      return InputOutcome::kNone;
    }
    terminalReply_.push_back(static_cast<char>(b));
    // Bytes below 0x40 are parameters; the first one from 0x40 up ends the sequence. In "200~" the
    // digits are collected and the tilde closes it.
    if (b < 0x40) return InputOutcome::kNone;
    escape_ = 0;
    const std::string seq = std::move(terminalReply_);
    terminalReply_.clear();
    if (seq == "200~") {
      wipePaste();
      pasting_ = true;
      pasteOverflow_ = false;
      pasteByteAt_ = now_();
      return InputOutcome::kNone;
    }
    // An end marker outside a paste goes on to handleCSI, which ignores it because 201 is not
    // within 1 to 8.
    if (seq == "201~" && pasting_) {
      // A paste that was too long is refused whole, because inserting its first part would leave a
      // truncated invitation in the form.
      if (pasteOverflow_) {
        ui_.status = kPasteRefused;
      } else {
        insertPastedText(pasteBuffer_);
      }
      wipePaste();
      pasting_ = false;
      dirty_ = true;
      return InputOutcome::kNone;
    }
    if (pasting_) return InputOutcome::kNone;
    if (!isMotionReport(seq)) {
      handleCSI(seq);
      dirty_ = true;
      return InputOutcome::kNone;
    }
    // Motion reports come by the hundred; one repaints only when it changed
    // what is shown: the status or where the remote pointer is drawn.
    const std::string status_before = ui_.status;
    const mediaUI& media = media_.ui();
    const uint16_t x_before = media.mediaX, y_before = media.mediaY;
    handleCSI(seq);
    if (ui_.status != status_before || media.mediaX != x_before || media.mediaY != y_before) {
      dirty_ = true;
    }
    return InputOutcome::kNone;
  }
  // These sequences have a single byte after ESC O, which is passed on like a bare final byte: ESC
  // O A becomes "A", the up arrow.
  if (escape_ == 3) {
    escape_ = 0;
    if (!pasting_) {
      handleCSI(std::string(1, static_cast<char>(b)));
      dirty_ = true;
    }
    return InputOutcome::kNone;
  }
  if (escape_ == 1) {
    // The state is cleared before the action so that this byte can start afresh: with ESC ESC the
    // first one acts now and the second waits below.
    escape_ = 0;
    if (pasting_) return InputOutcome::kNone;
    escapeAction();
    dirty_ = true;
    // The byte after a lone ESC is a key of its own, on the page the Escape
    // action led to.
  }
  if (b == 0x1B) {
    escape_ = 1;
    escapeAt_ = now_();
    return InputOutcome::kNone;
  }
  if (pasting_) {
    // Control bytes other than tab, line feed and carriage return are dropped from a paste. Past
    // the limit nothing more is stored and just the flag is set, which bounds the buffer.
    if (b == 0x09 || b == 0x0A || b == 0x0D || b >= 0x20) {
      if (pasteBuffer_.size() < kPasteBytes) {
        pasteBuffer_.push_back(static_cast<char>(b));
      } else {
        pasteOverflow_ = true;
      }
    }
    return InputOutcome::kNone;
  }
  // Comes before the Ctrl+C test below, so on a page that shows an invitation Ctrl+C copies it
  // instead of quitting.
  if (handleInvitationCopyKey(b)) {
    dirty_ = true;
    return InputOutcome::kNone;
  }
  // In keyboard mode of an active remote control Ctrl+C belongs to the
  // remote computer, as the page says; the media key handler sends it.
  if (b == 0x03 && ui_.page != screenRunning && !media_.remoteKeyboard()) {
    stopAll();
    return InputOutcome::kQuit;
  }
  // Elsewhere "q" is an ordinary character for the page, for instance in a form.
  if (b == 'q' && ui_.page == screenHome) return InputOutcome::kQuit;
  InputOutcome outcome = InputOutcome::kNone;
  handleKey(b, &outcome);
  dirty_ = true;
  return outcome;
}

void Workspace::decoderTimeouts() {
  const base::TimePoint now = now_();
  // Bytes counted since the last call are stamped with this call's time. A paste therefore expires
  // after a silence, however long it takes in total.
  if (pasteBytesSeen_ != 0) {
    pasteBytesSeen_ = 0;
    pasteByteAt_ = now;
  }
  if (pasting_ && now - pasteByteAt_ > kPasteTimeout) {
    // A paste whose end never came (a stray ESC[200~) would otherwise take
    // every later byte, Ctrl+C included.
    wipePaste();
    pasting_ = false;
    pasteOverflow_ = false;
    ui_.status = kPasteRefused;
    dirty_ = true;
  }
  // The time runs from the ESC byte, not from the latest one, so a sequence that trickles in does
  // not extend its own limit.
  const bool expired = ((escape_ == 1 || escape_ == 3) && now - escapeAt_ > kEscapeTimeout) ||
                       (escape_ == 2 && now - escapeAt_ > kSequenceTimeout);
  if (!expired) return;
  // A lone Escape key looks like the start of a sequence until nothing follows, so this is where
  // it takes effect. Unfinished longer sequences are dropped without any action.
  if (escape_ == 1 && !pasting_) escapeAction();
  terminalReply_.clear();
  escape_ = 0;
  dirty_ = true;
}

// Takes a sequence without its ESC [ prefix. "1;5A" splits into final "A", parameter "1" and
// modifier 5, and the page gets ArrowUp with 5; a bare "A" gives modifier 1. Values out of range
// and unknown finals are ignored.
void Workspace::handleCSI(std::string_view seq) {
  if (seq.empty()) return;
  const char final = seq.back();
  if (final == 'c' || final == 't') {
    acceptTerminalReply(seq);
    return;
  }
  // The "<" and the final letter are cut off, so "<0;10;5M" reaches the page as "0;10;5" with
  // true; a final "m" marks a release and gives false.
  if (seq.front() == '<' && (final == 'M' || final == 'm')) {
    if (workspacePage* page = routedPage())
      page->mouse(seq.substr(1, seq.size() - 2), final == 'M');
    return;
  }
  std::string_view param = seq.substr(0, seq.size() - 1);
  int modifier = 1;
  // The last field is the modifier, which is one more than the sum of Shift 1, Alt 2 and Ctrl 4,
  // so 5 means Ctrl.
  if (const size_t semi = param.rfind(';'); semi != std::string_view::npos) {
    auto m = smallNumber(param.substr(semi + 1));
    if (!m || *m < 1 || *m > 8) return;
    modifier = *m;
    param = param.substr(0, semi);
  }
  std::string_view key;
  if (final == '~') {
    // Indexed by the number less one: "3~" is Delete. 7 and 8 are second codes for Home and End.
    static constexpr std::string_view kTilde[] = {"Home",   "Insert",   "Delete", "End",
                                                  "PageUp", "PageDown", "Home",   "End"};
    auto n = smallNumber(param);
    if (!n || *n < 1 || *n > 8) return;
    key = kTilde[*n - 1];
  } else {
    switch (final) {
      case 'A':
        key = "ArrowUp";
        break;
      case 'B':
        key = "ArrowDown";
        break;
      case 'C':
        key = "ArrowRight";
        break;
      case 'D':
        key = "ArrowLeft";
        break;
      case 'H':
        key = "Home";
        break;
      case 'F':
        key = "End";
        break;
      case 'Z':
        // Terminals send this final for Shift+Tab and give no modifier, so the Shift value 2 is
        // filled in.
        key = "Tab", modifier = 2;
        break;
      default:
        return;
    }
  }
  if (workspacePage* page = routedPage()) page->namedKey(key, modifier);
}

void Workspace::acceptTerminalReply(std::string_view reply) {
  if (reply.size() >= 2 && reply.front() == '?' && reply.back() == 'c') {
    // Fields are compared whole: "?62;4c" announces Sixel support, while a field such as "14" does
    // not. A reply without the field leaves the earlier setting alone.
    for (std::string_view field : splitOn(reply.substr(1, reply.size() - 2), ';')) {
      if (field != "4") continue;
      ui_.sixelSupported = true;
      media_.imageSupported();
      return;
    }
    return;
  }
  // Height comes before width: "6;20;10t" means cells 20 pixels high and 10 wide. Sizes outside 8
  // to 64 by 4 to 32 are ignored and the former ones stay.
  if (reply.size() >= 3 && reply.substr(0, 2) == "6;" && reply.back() == 't') {
    const auto fields = splitOn(reply.substr(0, reply.size() - 1), ';');
    if (fields.size() != 3) return;
    auto h = smallNumber(fields[1]);
    auto w = smallNumber(fields[2]);
    if (!h || !w || *h < 8 || *h > 64 || *w < 4 || *w > 32) return;
    ui_.cellHeight = *h;
    ui_.cellWidth = *w;
  }
}

void Workspace::escapeAction() {
  if (workspacePage* page = routedPage()) {
    page->escape();
    return;
  }
  back();
}

void Workspace::handleKey(uint8_t b, InputOutcome* outcome) {
  *outcome = InputOutcome::kNone;
  if (handleInvitationCopyKey(b)) return;
  if (workspacePage* page = routedPage()) page->key(b);
}

// Ctrl+L asks for the link, Ctrl+W for the words, and Ctrl+C for the words or, without them, the
// link. False means the key was not used, so Ctrl+C keeps its other meaning when the page has
// nothing to copy.
bool Workspace::handleInvitationCopyKey(uint8_t b) {
  if (b != 0x03 && b != 0x0C && b != 0x17) return false;
  auto [words, link] = invitationCopyContext();
  if (words.empty() && link.empty()) return false;
  if (b == 0x0C || (b == 0x03 && words.empty())) {
    requestClipboard(link, "邀请链接");
  } else {
    requestClipboard(words, "三词短码");
  }
  base::Wipe(words);
  base::Wipe(link);
  return true;
}

std::pair<std::string, std::string> Workspace::invitationCopyContext() const {
  if (workspacePage* page = routedPage()) return page->invitationCopyContext();
  return {};
}

void Workspace::requestClipboard(std::string_view value, std::string_view label) {
  // The length 4 is given because the character set begins with a NUL byte, at which a plain
  // literal would end and leave an empty set.
  const bool refused =
      value.empty() || value.size() > 4096 || !base::ValidUTF8(value) ||
      value.find_first_of(std::string_view("\0\r\n\x1b", 4)) != std::string_view::npos;
  if (refused) {
    ui_.status = std::string(label) + "尚未生成，或内容无法复制。";
    return;
  }
  // Wiped before the assignment, which could otherwise release the old buffer with its text still
  // in it. The new value waits here until draw sends it.
  base::Wipe(ui_.copyRequest);
  ui_.copyRequest = std::string(value);
  ui_.status = "已请求复制" + std::string(label) + "；未复制时请拖选文字，再按 Ctrl+Shift+C。";
}

void Workspace::stopAll() {
  stopCommand();
  for (pageFamily* f : families_) f->stop();
}

// Ends chat and SSH but does not stop the other families; stopAll does that and leaves the page as
// it is. A copy request still waiting is wiped, so it is not sent after leaving the page.
void Workspace::returnHome() {
  chat_.close();
  ssh_.stopSSH();
  ui_.page = screenHome;
  ui_.status.clear();
  ui_.scroll = 0;
  base::Wipe(ui_.output);
  ++outputGeneration_;
  base::Wipe(ui_.formInput);
  // The cursor is a position in the form text and must go back to 0 together with it.
  ui_.formCursor = 0;
  base::Wipe(ui_.commandInput);
  base::Wipe(ui_.copyRequest);
}

std::string Workspace::statusLabel() const {
  if (workspacePage* page = routedPage()) return page->statusLabel();
  return "待命";
}

void Workspace::frameHome(std::vector<frameLine>& rows, const std::string& acc) const {
  const int width = ui_.width;
  const int height = std::max(ui_.height, 0);
  const std::string label = statusLabel();
  // The loop never lets the size drop below 64 by 18, where every named row
  // exists; a row outside the screen anyway goes to a scratch line.
  frameRows named(rows, acc);
  auto row = [&](int k) -> frameLine& { return named.row(k); };
  auto set = [&](int k, std::string text, bool accented) {
    named.set(k, std::move(text), accented);
  };
  const int body = std::min(width - 4, 104);
  // At width 120 the body is capped at 104 cells and the margin is 8; at width 80 they are 76 and
  // 2.
  const std::string margin(static_cast<size_t>(std::max((width - body) / 2, 0)), ' ');
  set(0, margin + fitCells("Kestry  /  终端工作台", body - 12) + fitCells(label, 12), true);
  set(1, margin + rule(body), false);
  const menuEntry& sel = menuEntryOf(ui_.selected);
  const homeFeature info = homeFeatureInfo(sel.feature);
  auto entryLeft = [&](const menuEntry& e) {
    return std::string(" ") + (e.feature == sel.feature ? ">" : " ") + " " + std::to_string(e.key) +
           "  " + std::string(e.title);
  };
  if (width < 80) {
    const int s = std::max((height - 16) / 2, 3);
    set(s, margin + "功能列表", true);
    for (size_t i = 0; i < screenMenu.size(); ++i) {
      const menuEntry& e = screenMenu[i];
      const std::string left = entryLeft(e);
      const std::string avail(homeFeatureInfo(e.feature).availability);
      const int gap = std::max(body - stringCells(left) - stringCells(avail), 1);
      set(s + 1 + static_cast<int>(i),
          margin + fitCells(left + std::string(static_cast<size_t>(gap), ' ') + avail, body),
          e.feature == sel.feature);
    }
    // The Enter hint sits at s + 14 but stays above the last two rows. At height 24 s is 4 and the
    // hint is on row 18, which leaves rows 16 and 17 for the description; at height 18 the hint is
    // on row 15 and no description line fits.
    const int a = std::min(s + 14, height - 3);
    set(s + 11,
        margin +
            fitCells("当前：" + std::string(sel.title) + " · " + std::string(info.availability),
                     body),
        true);
    int r = s + 12;
    for (const std::string& line : wrapWords(info.description, body)) {
      if (r >= a) break;
      set(r++, margin + fitCells(line, body), false);
    }
    set(a, margin + fitCells("按 Enter：" + std::string(info.next), body), true);
  } else {
    constexpr int kLeft = 28;
    // 31 is the left column of 28 plus a gap of three blanks, so a body of 76 leaves 45 cells.
    const int right_width = body - 31;
    const int s = std::max((height - 11) / 2, 3);
    set(s, margin + fitCells("功能列表", kLeft) + "   " + "当前功能", true);
    std::array<std::string, 8> right;
    right[0] = sel.title;
    right[1] = "可用状态：" + std::string(info.availability);
    right[3] = "用途";
    const auto desc = wrapWords(info.description, right_width);
    // Slots 4 to 6 hold the description and slot 7 the Enter hint, so a fourth wrapped line is
    // dropped.
    for (size_t i = 0; i < 3 && i < desc.size(); ++i) right[4 + i] = desc[i];
    right[7] = "按 Enter：" + std::string(info.next);
    for (size_t i = 0; i < screenMenu.size(); ++i) {
      const menuEntry& e = screenMenu[i];
      frameLine& r = row(s + 2 + static_cast<int>(i));
      r = frameLine{};
      const std::string left = fitCells(entryLeft(e), kLeft);
      const std::string rt = fitCells(right[i], right_width);
      // The two columns have separate styles, so they are stored as parts; text holds the same row
      // joined up and must be kept in step with them.
      r.leading = margin;
      r.parts[0] = left;
      r.parts[1] = rt;
      if (e.feature == sel.feature) r.partStyles[0] = acc;
      if (i == 0 || i == 3 || i == 7) r.partStyles[1] = acc;
      r.text = margin + left + "   " + rt;
    }
  }
  set(-2, margin + fitCells("↑/↓ 选功能   Enter 打开所选   1-8 直接打开   q 退出", body), false);
  set(-1, margin + rule(body), false);
}

std::vector<frameLine> Workspace::frame() const {
  const int width = ui_.width;
  const int height = std::max(ui_.height, 0);
  std::vector<frameLine> rows(static_cast<size_t>(height));
  if (height == 0) return rows;
  const std::string acc = accent();
  // The loop never lets the size drop below 64 by 18, where every named row
  // exists; a row outside the screen anyway goes to a scratch line.
  frameRows named(rows, acc);
  auto set = [&](int k, std::string text, bool accented) {
    named.set(k, std::move(text), accented);
  };
  workspacePage* page = routedPage();
  const bool shared = page == nullptr || page->sharedHeader();
  if (shared) {
    const std::string label = statusLabel();
    set(0, fitCells("  Kestry  /  终端工作台", width - 14) + fitCells(label, 12), true);
    set(1, rule(width), false);
    set(3, fitCells("  " + std::string(menuEntryOf(ui_.feature).title), width), true);
    set(4, rule(width), false);
  }
  // The page reports back what the shared code may still add. A complete page gets no copy hint,
  // status or bottom rule, and without a page the default values apply.
  pageFrameEnd end;
  if (page != nullptr) end = page->frame(rows, pageFrame{width, height, acc});
  if (end.complete) return rows;
  if (end.copyHint) {
    // The invitation is fetched just to see whether there is one, and both copies are wiped again
    // below.
    auto [words, link] = invitationCopyContext();
    if (!words.empty() || !link.empty()) {
      set(-3, fitCells("  Ctrl+C 复制短码 · 也可鼠标拖选文字，再按 Ctrl+Shift+C", width), false);
    }
    base::Wipe(words);
    base::Wipe(link);
  }
  if (!ui_.status.empty() && end.status) {
    set(end.statusRow, "  " + fitCells(oneLine(ui_.status), width - 4), false);
  }
  if (shared) set(-1, rule(width), false);
  return rows;
}

void Workspace::writeMouseTracking(std::string& out) {
  int wanted = 0;
  // 1003 reports all motion and 1000 just clicks. If both are wanted the later assignment wins,
  // and nothing is sent while the mode stays the same.
  if (media_.wantsMotionReports()) wanted = 1003;
  if (ssh_.wantsClicks()) wanted = 1000;
  if (wanted == ui_.mouseTracking) return;
  out += tty::mouseModeBytes(wanted);
  ui_.mouseTracking = wanted;
}

void Workspace::draw(std::string& out) {
  writeMouseTracking(out);
  ui_.imagePainted = false;
  if (!ui_.copyRequest.empty()) {
    // Base64 keeps the text from ending the clipboard sequence early: "abc" is sent as "YWJj".
    // Wiping the request afterwards makes it go out once.
    std::string encoded = base::Base64StdEncode(base::AsBytes(ui_.copyRequest));
    out += "\x1b]52;c;";
    out += encoded;
    out += '\a';
    base::Wipe(encoded);
    base::Wipe(ui_.copyRequest);
  }
  if (ui_.clearScreen) {
    out += "\x1b[H\x1b[2J";
    // With no previous rows the diff writes the screen afresh, and the families learn that what
    // they painted is gone.
    ui_.previous.clear();
    for (pageFamily* f : families_) f->screenCleared();
    ui_.clearScreen = false;
  }
  std::vector<frameLine> rows = frame();
  writeFrameDiff(out, rows, ui_.previous);
  ui_.previous = std::move(rows);
  // What the families paint over the rows (the media page's picture and
  // the remote pointer as the terminal cursor) comes last.
  for (pageFamily* f : families_) {
    // paint is called for each family, also after one has reported an image; a single true is
    // enough to set the flag.
    if (f->paint(out)) ui_.imagePainted = true;
  }
}

}  // namespace kestry::terminalui
