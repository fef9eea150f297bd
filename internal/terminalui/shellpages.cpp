/*
 * Turns key presses on the shell's own pages (menu, choice, form, running command and result) into
 * calls on the Workspace and changes to its ui_. Input comes in as single bytes through key() or
 * as arrow names through namedKey(), and frame() hands the drawing back to the Workspace. The
 * pages keep no screen state of their own, only a reference to the Workspace, which therefore has
 * to outlive them. shellPages owns them and lists them by page number.
 */
#include "internal/terminalui/shellpages.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {
namespace {

constexpr std::string_view kStopping = "正在停止当前操作…";

// Escape on the result page ends what runs and goes home.
void leave(Workspace& ws) {
  ws.stopAll();
  ws.returnHome();
}

}  // namespace

class shellHomePage : public workspacePage {
 public:
  explicit shellHomePage(Workspace& ws) : ws_(ws) {}
  void enter() override { ws_.enterHome(); }
  // Home is the outermost page, so Escape has nowhere to go.
  void back() override {}
  void key(uint8_t b) override {
    if (b == 0x0D || b == 0x0A) {
      enter();
    } else if (b == 0x09) {
      move(+1);
    } else if (b >= '1' && b <= '8') {
      // '1' is entry 0 and '8' entry 7, so screenMenu must hold at least eight entries for this
      // index to stay in range.
      ws_.ui_.selected = screenMenu[b - '1'].feature;
      enter();
    }
  }
  void namedKey(std::string_view name, int modifier) override {
    // Arrows act only with modifier 1; those with another value are ignored.
    if (modifier != 1) return;
    if (name == "ArrowUp" || name == "ArrowDown") move(name == "ArrowUp" ? -1 : +1);
  }
  bool sharedHeader() const override { return false; }
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame& f) const override {
    ws_.frameHome(rows, f.accent);
    return {};
  }
  std::string statusLabel() const override { return "待命"; }

 private:
  // The next or previous menu entry, wrapping both ways.
  void move(int delta) {
    // A selected feature that is not in the menu counts as the first entry.
    int index = 0;
    for (size_t i = 0; i < screenMenu.size(); ++i) {
      if (screenMenu[i].feature == ws_.ui_.selected) index = static_cast<int>(i);
    }
    const int n = static_cast<int>(screenMenu.size());
    // % keeps the sign in C++, hence the added n: with eight entries, -1 from index 0 gives (-1 +
    // 8) % 8 = 7. n is an int so that the sum can go negative.
    ws_.ui_.selected = screenMenu[((index + delta) % n + n) % n].feature;
  }

  Workspace& ws_;
};

class shellChoicePage : public workspacePage {
 public:
  explicit shellChoicePage(Workspace& ws) : ws_(ws) {}
  void enter() override { ws_.enterChoice(); }
  void back() override { ws_.ui_.page = screenHome; }
  void key(uint8_t b) override {
    screenUI& ui = ws_.ui_;
    if (b == 0x0D || b == 0x0A) {
      enter();
    } else if (b == 0x09) {
      toggle();
    } else if (b == '1' || b == '2') {
      // '1' is action 0 and '2' action 1; a digit chooses and enters in one press.
      ui.action = b - '1';
      enter();
    } else if (b == 'D' || b == 'd') {
      if (!ws_.canChangeDuration()) {
        ui.status = "当前选项没有可调有效期；按 Enter 继续或 Esc 返回。";
      } else {
        ws_.cycleDuration();
      }
    } else if ((b == 'R' || b == 'r') && ui.feature == featureTCP && ui.action == 0) {
      // Remote access can be switched only for TCP with action 0; elsewhere the key is ignored.
      ui.tcpAllowRemote = !ui.tcpAllowRemote;
      ui.status.clear();
    }
  }
  void namedKey(std::string_view name, int modifier) override {
    if (modifier != 1) return;
    if (name == "ArrowUp" || name == "ArrowDown" || name == "ArrowLeft" || name == "ArrowRight") {
      // With only two actions each arrow means the same: the other one.
      toggle();
    }
  }
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame&) const override {
    ws_.frameChoice(rows);
    return {};
  }
  std::string statusLabel() const override { return "设置中"; }

 private:
  // The other of the two actions (create, join).
  void toggle() {
    ws_.ui_.action = ws_.ui_.action == 0 ? 1 : 0;
    ws_.ui_.status.clear();
  }

  Workspace& ws_;
};

class shellFormPage : public workspacePage {
 public:
  explicit shellFormPage(Workspace& ws) : ws_(ws) {}
  void enter() override { ws_.enterForm(); }
  // Four features reach their form from the choice page and go back to it; the others return to
  // the menu.
  void back() override {
    const int f = ws_.ui_.feature;
    ws_.ui_.page =
        (f == featureSSH || f == featureTCP || f == featureCollaboration || f == featureStatus)
            ? screenChoice
            : screenHome;
  }
  void key(uint8_t b) override {
    if (b == 0x0D || b == 0x0A) {
      enter();
    } else if (b == 0x08 || b == 0x7F) {
      // Terminals send either 0x08 or 0x7F for Backspace. This test has to come before the one for
      // text, which would take 0x7F as a character.
      ws_.backspaceForm();
    } else if (b >= 0x20 && ws_.ui_.formInput.size() < maxInputBytes) {
      // Text arrives byte by byte, so a UTF-8 character comes as several calls and counts as
      // several bytes towards maxInputBytes. At the limit further bytes are dropped without a
      // message.
      ws_.insertFormByte(b);
      ws_.ui_.status.clear();
    }
  }
  void namedKey(std::string_view name, int modifier) override {
    if (modifier != 1) return;
    if (name == "ArrowLeft" || name == "ArrowRight") ws_.moveFormCursor(name == "ArrowRight");
  }
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame&) const override {
    ws_.frameForm(rows);
    return {};
  }
  std::string statusLabel() const override { return "设置中"; }

 private:
  Workspace& ws_;
};

// The running page and the result page show the output area.
class shellOutputPage : public workspacePage {
 public:
  // One class serves both pages; `running` is fixed for the object's life and tells which one it
  // is.
  shellOutputPage(Workspace& ws, bool running) : ws_(ws), running_(running) {}
  void enter() override {
    if (running_) {
      ws_.enterRunning();
    } else {
      ws_.returnHome();
    }
  }
  void back() override {
    if (running_) {
      stop();
    } else {
      // Escape also stops whatever still runs, while Enter on the same page just goes home.
      leave(ws_);
    }
  }
  void key(uint8_t b) override {
    if (b == 0x0D || b == 0x0A) {
      enter();
    } else if (!running_) {
      return;
    } else if (b == 0x03) {  // the running page takes the interrupt as a stop
      stop();
    } else if (b == 0x08 || b == 0x7F) {
      std::string& in = ws_.ui_.commandInput;
      // The size without the last character, which may be several bytes: "a中" has 4 and keeps 1.
      // On empty input nothing is shorter and nothing happens.
      const size_t keep = removeLastRune(in).size();
      if (keep < in.size()) {
        // Wiped before the resize, which would leave the old bytes in the buffer: a typed line may
        // be a secret. OPENSSL_cleanse is not optimized away as a plain memset could be.
        OPENSSL_cleanse(in.data() + keep, in.size() - keep);
        in.resize(keep);
      }
    } else if (b >= 0x20) {
      ws_.typeOnRunningPage(b);
    }
  }
  void namedKey(std::string_view name, int modifier) override {
    if (modifier != 1) return;
    if (name == "ArrowUp" || name == "ArrowDown") {
      // Up adds a line and Down takes one off, never below 0; no upper limit is applied here.
      ws_.ui_.scroll = std::max(ws_.ui_.scroll + (name == "ArrowUp" ? 1 : -1), 0);
    }
  }
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame&) const override {
    ws_.frameOutput(rows);
    // The running page's input row is where the copy hint would go; the
    // result page's own rows say how it ended.
    return {.copyHint = !running_, .status = running_};
  }
  std::string statusLabel() const override {
    if (running_) return "运行中";
    return ws_.ui_.result != 0 ? "已结束" : "已完成";
  }
  std::pair<std::string, std::string> invitationCopyContext() const override {
    // Only the running page, where the chat lives, has an invitation to copy.
    if (!running_) return {};
    return ws_.chat_.invitationCopyContext();
  }

 private:
  // Escape or Ctrl+C on the running page: leaves the chat, or stops the
  // command.
  void stop() {
    // An open chat session is left by going home; the early return keeps the command's stop and
    // its status text out of that path.
    if (ws_.chat_.session() != nullptr) {
      ws_.returnHome();
      return;
    }
    ws_.ui_.status = kStopping;
    ws_.stopCommand();
  }

  Workspace& ws_;
  const bool running_;
};

shellPages::shellPages(Workspace& ws) {
  pages_.emplace_back(screenHome, std::make_unique<shellHomePage>(ws));
  pages_.emplace_back(screenChoice, std::make_unique<shellChoicePage>(ws));
  pages_.emplace_back(screenForm, std::make_unique<shellFormPage>(ws));
  pages_.emplace_back(screenRunning, std::make_unique<shellOutputPage>(ws, true));
  pages_.emplace_back(screenResult, std::make_unique<shellOutputPage>(ws, false));
}

shellPages::~shellPages() = default;

// The pointers are borrowed: they hold as long as this shellPages does, and callers must not
// delete them.
std::vector<std::pair<screenPage, workspacePage*>> shellPages::pages() {
  std::vector<std::pair<screenPage, workspacePage*>> out;
  for (auto& [number, page] : pages_) out.emplace_back(number, page.get());
  return out;
}

}  // namespace kestry::terminalui
