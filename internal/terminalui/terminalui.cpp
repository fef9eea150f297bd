#include "internal/terminalui/terminalui.h"

namespace kestry::terminalui {

int Run(const base::ContextPtr& ctx, cli::io::Reader* /*input*/, cli::io::Writer* /*output*/,
        cli::io::Writer* error, const Dispatch& dispatch, const std::string& /*connect_url*/) {
  if (ctx == nullptr || !dispatch) {
    if (error != nullptr) error->WriteString("terminal UI unavailable\n").IgnoreError();
    return 2;
  }
  if (error != nullptr) error->WriteString("TERMINAL_UI_NOT_BUILT\n").IgnoreError();
  return 1;
}

}  // namespace kestry::terminalui
