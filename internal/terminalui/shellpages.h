// The shell's own pages: home, choice, form, running and result. Each is a
// page object registered for its number like any family's.
#ifndef KESTRY_INTERNAL_TERMINALUI_SHELLPAGES_H_
#define KESTRY_INTERNAL_TERMINALUI_SHELLPAGES_H_

#include <memory>
#include <utility>
#include <vector>

#include "internal/terminalui/common/page.h"

namespace kestry::terminalui {

class Workspace;

class shellPages : public pageFamily {
 public:
  explicit shellPages(Workspace& ws);
  ~shellPages() override;

  std::vector<std::pair<screenPage, workspacePage*>> pages() override;
  // The shell's back ends are stopped by the workspace itself.
  void stop() override {}

 private:
  std::vector<std::pair<screenPage, std::unique_ptr<workspacePage>>> pages_;
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_SHELLPAGES_H_
