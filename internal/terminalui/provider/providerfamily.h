// The provider family of the workspace: the source list (page 6), the
// options (7) and the share (8) as pages, over the share's state in
// providerpage.h.
#ifndef KESTRY_INTERNAL_TERMINALUI_PROVIDER_PROVIDERFAMILY_H_
#define KESTRY_INTERNAL_TERMINALUI_PROVIDER_PROVIDERFAMILY_H_

#include <memory>
#include <utility>
#include <vector>

#include "internal/terminalui/common/page.h"
#include "internal/terminalui/provider/providerpage.h"

namespace kestry::terminalui {

class providerFamily : public pageFamily {
 public:
  // Each share gets its provider from `factory`, read when the share
  // starts; both references outlive the family.
  providerFamily(pageShell& shell, const providerControllerFactory& factory);
  ~providerFamily() override;

  providerPage& state() { return state_; }
  const providerPage& state() const { return state_; }

  // The choice page's "share this screen": the source list, or the failure
  // to load it on the status line.
  void openSources();

  std::vector<std::pair<screenPage, workspacePage*>> pages() override;
  const base::Waitable* updates() override;
  // One update of the share's queue, or the share's end once the queue is
  // closed and empty.
  void takeUpdate() override;
  void stop() override;

 private:
  class sourcesPage;
  class optionsPage;
  class sharePage;

  pageShell& shell_;
  const providerControllerFactory& factory_;
  providerPage state_;
  std::unique_ptr<workspacePage> sources_;
  std::unique_ptr<workspacePage> options_;
  std::unique_ptr<workspacePage> share_;
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_PROVIDER_PROVIDERFAMILY_H_
