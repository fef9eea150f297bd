// The English line-mode menu that `tui` runs where no capable terminal is
// present.
#ifndef KESTRY_INTERNAL_TERMINALUI_LINEMODE_H_
#define KESTRY_INTERNAL_TERMINALUI_LINEMODE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"
#include "internal/terminalui/backends.h"
#include "internal/terminalui/common/lines.h"
#include "internal/terminalui/terminalui.h"

namespace kestry::terminalui {

// Runs the menu until it ends, returning the exit code (0 on leaving, 4 on
// cancellation or end of input, else the last command's code).
int runMenu(const base::ContextPtr& ctx, BufferedReader& in, cli::io::Writer* out,
            cli::io::Writer* err, const Dispatch& dispatch, const std::string& connect_url,
            const Backends& backends);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_LINEMODE_H_
