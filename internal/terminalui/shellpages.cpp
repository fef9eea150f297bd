#include "internal/terminalui/shellpages.h"

#include "internal/terminalui/media/mediainput.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {
namespace {

// Enter and Escape on the media and SSH/TCP pages and on the result page
// end what runs and go home.
void leave(Workspace& ws) {
  ws.stopAll();
  ws.returnHome();
}

}  // namespace

class shellHomePage : public workspacePage {
 public:
  explicit shellHomePage(Workspace& ws) : ws_(ws) {}
  void enter() override { ws_.enterHome(); }
  void back() override {}
  void key(uint8_t b) override {
    if (b == 0x0D || b == 0x0A) {
      enter();
    } else if (b == 0x09) {
      ws_.moveHome(+1);
    } else if (b >= '1' && b <= '8') {
      ws_.ui_.selected = screenMenu[b - '1'].feature;
      enter();
    }
  }
  void namedKey(std::string_view name, int modifier) override {
    if (modifier != 1) return;
    if (name == "ArrowUp" || name == "ArrowDown") ws_.moveHome(name == "ArrowUp" ? -1 : +1);
  }
  bool sharedHeader() const override { return false; }
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame& f) const override {
    ws_.frameHome(rows, f.accent);
    return {};
  }
  std::string statusLabel() const override { return "待命"; }

 private:
  Workspace& ws_;
};

class shellChoicePage : public workspacePage {
 public:
  explicit shellChoicePage(Workspace& ws) : ws_(ws) {}
  void enter() override { ws_.enterChoice(); }
  void back() override { ws_.ui_.page = screenHome; }
  void key(uint8_t b) override { ws_.keyOnChoice(b); }
  void namedKey(std::string_view name, int modifier) override {
    if (modifier != 1) return;
    if (name == "ArrowUp" || name == "ArrowDown" || name == "ArrowLeft" || name == "ArrowRight") {
      ws_.moveChoice();
    }
  }
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame&) const override {
    ws_.frameChoice(rows);
    return {};
  }
  std::string statusLabel() const override { return "设置中"; }

 private:
  Workspace& ws_;
};

class shellFormPage : public workspacePage {
 public:
  explicit shellFormPage(Workspace& ws) : ws_(ws) {}
  void enter() override { ws_.enterForm(); }
  void back() override { ws_.backFromForm(); }
  void key(uint8_t b) override { ws_.keyOnForm(b); }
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
      ws_.stopRunning();
    } else {
      leave(ws_);
    }
  }
  void key(uint8_t b) override {
    if (running_) {
      ws_.keyOnRunning(b);
    } else if (b == 0x0D || b == 0x0A) {
      enter();
    }
  }
  void namedKey(std::string_view name, int modifier) override {
    if (modifier != 1) return;
    if (name == "ArrowUp" || name == "ArrowDown") ws_.scrollOutput(name == "ArrowUp" ? -1 : +1);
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
    if (!running_) return {};
    return ws_.chat_.invitationCopyContext();
  }

 private:
  Workspace& ws_;
  const bool running_;
};

class shellMediaPage : public workspacePage {
 public:
  explicit shellMediaPage(Workspace& ws) : ws_(ws) {}
  void enter() override { leave(ws_); }
  void back() override { ws_.mediaLeave(); }
  void key(uint8_t b) override { ws_.handleMediaKey(b); }
  void namedKey(std::string_view name, int modifier) override {
    handleMediaCursorKey(ws_.ui_, ws_.mediaHost(), name, modifier);
  }
  void mouse(std::string_view report, bool pressed) override {
    handleTerminalMouse(ws_.ui_, ws_.mediaHost(), report, pressed);
  }
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame&) const override {
    return ws_.frameMedia(rows);
  }
  std::string statusLabel() const override { return ws_.mediaStatusLabel(); }

 private:
  Workspace& ws_;
};

class shellSSHPage : public workspacePage {
 public:
  explicit shellSSHPage(Workspace& ws) : ws_(ws) {}
  void enter() override { leave(ws_); }
  void back() override { leave(ws_); }
  // Escape is one of the page's keys: it closes the detail view or the
  // port editor before it ends the connection.
  void escape() override { ws_.handleSSHKey(0x1B); }
  void key(uint8_t b) override { ws_.handleSSHKey(b); }
  void namedKey(std::string_view name, int modifier) override {
    if (modifier == 1) ws_.sshNamedKey(name);
  }
  void mouse(std::string_view report, bool pressed) override { ws_.sshMouse(report, pressed); }
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame&) const override {
    ws_.frameSSH(rows);
    return {.status = ws_.ui_.ssh != nullptr};
  }
  std::string statusLabel() const override { return ws_.sshStatusLabel(); }
  std::pair<std::string, std::string> invitationCopyContext() const override {
    return ws_.sshInvitationCopyContext();
  }

 private:
  Workspace& ws_;
};

shellPages::shellPages(Workspace& ws) {
  pages_.emplace_back(screenHome, std::make_unique<shellHomePage>(ws));
  pages_.emplace_back(screenChoice, std::make_unique<shellChoicePage>(ws));
  pages_.emplace_back(screenForm, std::make_unique<shellFormPage>(ws));
  pages_.emplace_back(screenRunning, std::make_unique<shellOutputPage>(ws, true));
  pages_.emplace_back(screenResult, std::make_unique<shellOutputPage>(ws, false));
  pages_.emplace_back(screenMedia, std::make_unique<shellMediaPage>(ws));
  pages_.emplace_back(screenSSH, std::make_unique<shellSSHPage>(ws));
}

shellPages::~shellPages() = default;

std::vector<std::pair<screenPage, workspacePage*>> shellPages::pages() {
  std::vector<std::pair<screenPage, workspacePage*>> out;
  for (auto& [number, page] : pages_) out.emplace_back(number, page.get());
  return out;
}

}  // namespace kestry::terminalui
