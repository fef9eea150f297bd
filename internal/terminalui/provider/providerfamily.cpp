/*
 * Ties the provider pages to the shell. Two list pages and one share page work on the family's
 * single state record and pass keys and frames on to the functions of providerpage.h, keeping no
 * share data of their own. A loaded source list opens page 6, Enter there leads to the options,
 * and Enter on the options starts the share. While a share runs, updates() exposes its queue and
 * takeUpdate() moves one entry from it into the record that the next frame draws from.
 */
#include "internal/terminalui/provider/providerfamily.h"

#include "internal/terminalui/common/forms.h"

namespace kestry::terminalui {
namespace {

// What the share page's keys and the share's updates reach of the shell.
class shellProviderHost : public providerPageHost {
 public:
  explicit shellProviderHost(pageShell& shell) : shell_(shell) {}
  void setStatus(std::string text) override { shell_.setStatus(std::move(text)); }
  const std::string& status() const override { return shell_.status(); }
  void returnHome() override { shell_.returnHome(); }
  void requestClipboard(std::string_view value, std::string_view label) override {
    shell_.requestClipboard(value, label);
  }

 private:
  pageShell& shell_;
};

// Reads the duration and the feature from the shell on each call, so a change there shows in the
// next frame.
providerRows rowsOf(const pageShell& shell, const pageFrame& f) {
  return providerRows{f.width, f.height, f.accent, shell.durationLabel(),
                      shell.feature() == featureRemote};
}

}  // namespace

// Pages 6 and 7: lists that Up, Down and Tab move through.
class providerFamily::sourcesPage : public workspacePage {
 public:
  sourcesPage(providerFamily& family, screenPage page) : family_(family), page_(page) {}

  void enter() override {
    pageShell& shell = family_.shell_;
    // Works on a copy because a successful Enter on the source list leaves the text alone; the old
    // status is then written back unchanged.
    std::string status = shell.status();
    screenPage next;
    if (page_ == screenSource) {
      next = enterProviderSources(family_.state_, status);
    } else {
      // No provider controller exists on this platform: without one from
      // the hooks the page refuses.
      next = enterProviderOptions(family_.state_, shell.context(), family_.factory_,
                                  shell.feature() == featureRemote, shell.duration(), status);
    }
    shell.setStatus(std::move(status));
    // A refusal returns the current page, so this shows the same page again, with the reason
    // already on the status line.
    shell.showPage(next);
  }
  void back() override {
    family_.shell_.showPage(page_ == screenSource ? screenChoice : screenSource);
  }
  void key(uint8_t byte) override {
    if (byte == 0x0D || byte == 0x0A) {
      enter();
    } else if (byte == 0x09) {
      moveProviderSelection(family_.state_, page_, +1);
    }
  }
  void namedKey(std::string_view name, int modifier) override {
    // Named keys with a modifier value other than 1 are ignored.
    if (modifier != 1) return;
    if (name == "ArrowUp" || name == "ArrowDown") {
      moveProviderSelection(family_.state_, page_, name == "ArrowUp" ? -1 : +1);
    } else if (page_ == screenSourceOptions && (name == "ArrowLeft" || name == "ArrowRight")) {
      // The result replaces the status even when it is empty, so a successful change clears an
      // earlier refusal.
      family_.shell_.setStatus(cycleProviderOption(family_.state_, name == "ArrowLeft" ? -1 : +1));
    }
  }
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame& f) const override {
    const providerRows r = rowsOf(family_.shell_, f);
    if (page_ == screenSource) {
      frameProviderSources(rows, family_.state_, r);
    } else {
      frameProviderOptions(rows, family_.state_, r);
    }
    return {};
  }
  std::string statusLabel() const override { return "设置中"; }

 private:
  providerFamily& family_;
  const screenPage page_;
};

// Page 8: the running share's invitation, consent and state.
class providerFamily::sharePage : public workspacePage {
 public:
  explicit sharePage(providerFamily& family) : family_(family) {}

  void enter() override { leave(); }
  void back() override { leave(); }
  void key(uint8_t byte) override {
    shellProviderHost host(family_.shell_);
    handleProviderKey(family_.state_, host, byte);
  }
  void namedKey(std::string_view, int) override {}
  pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame& f) const override {
    frameProviderShare(rows, family_.state_, rowsOf(family_.shell_, f));
    return {};
  }
  std::string statusLabel() const override {
    const providerPage& p = family_.state_;
    if (p.providerState.Phase == "active") return "共享中";
    return p.provider ? "等待授权" : "已结束";
  }
  std::pair<std::string, std::string> invitationCopyContext() const override {
    const providerPage& p = family_.state_;
    const providerSnapshot& share = p.providerState;
    // Once the share is active, closed or failed, both strings come back empty and there is no
    // invitation to copy. Otherwise the words come first and the link second.
    if (p.provider && share.Phase != "active" && share.Phase != "closed" &&
        share.Phase != "failed") {
      return {share.Pairing.Words, share.Pairing.Link};
    }
    return {};
  }

 private:
  void leave() {
    family_.shell_.stopAll();
    family_.shell_.returnHome();
  }

  providerFamily& family_;
};

// The pages get *this while the family is still being built. That works because their constructors
// only store the reference; they must not use the state there.
providerFamily::providerFamily(pageShell& shell, const providerControllerFactory& factory)
    : shell_(shell),
      factory_(factory),
      sources_(std::make_unique<sourcesPage>(*this, screenSource)),
      options_(std::make_unique<sourcesPage>(*this, screenSourceOptions)),
      share_(std::make_unique<sharePage>(*this)) {}

// Ends the share while all members still exist, which joins its thread and wipes the link, words
// and code.
providerFamily::~providerFamily() { stopProvider(state_); }

// A failed load changes only the status; the old list, options and page stay. On success the reset
// follows the new list, so that the selection starts at its first entry.
void providerFamily::openSources() {
  auto sources = loadProviderSources();
  if (!sources.ok()) {
    shell_.setStatus(safeProviderError(sources.error()));
    return;
  }
  state_.providerSources = std::move(*sources);
  resetProviderOptions(state_);
  shell_.showPage(screenSource);
}

// The family keeps ownership; the pointers are good only while it lives.
std::vector<std::pair<screenPage, workspacePage*>> providerFamily::pages() {
  return {{screenSource, sources_.get()},
          {screenSourceOptions, options_.get()},
          {screenProvide, share_.get()}};
}

// The pointer leads into the running session and dangles once stopProvider() drops it, so fetch it
// again after a stop or a new start.
const base::Waitable* providerFamily::updates() {
  return state_.provider ? &state_.provider->updates() : nullptr;
}

void providerFamily::takeUpdate() {
  if (!state_.provider) return;
  shellProviderHost host(shell_);
  // Waiting updates go first, one per call. The end is applied only by a call that found nothing
  // to pop, so a failure queued before the close is shown before the session is dropped.
  if (auto update = state_.provider->updates().TryPop()) {
    applyProviderUpdate(state_, host, *update);
    return;
  }
  if (state_.provider->updates().IsClosed()) applyProviderEnd(state_, host);
}

void providerFamily::stop() { stopProvider(state_); }

}  // namespace kestry::terminalui
