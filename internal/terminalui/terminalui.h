// The terminal workspace: the `tui` command.
//
// `Dispatch` is the shape in which the workspace receives the command
// dispatcher; it runs help, version, diagnostics and signed tasks in-process
// through it.
#ifndef KESTRY_INTERNAL_TERMINALUI_TERMINALUI_H_
#define KESTRY_INTERNAL_TERMINALUI_TERMINALUI_H_

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/cli/io/io.h"

namespace kestry::terminalui {

struct Backends;

// Runs one command line in-process: (context, words, input, output, error,
// connect-page address) -> exit code.
using Dispatch = std::function<int(
    const base::ContextPtr& ctx, const std::vector<std::string>& words, cli::io::Reader* input,
    cli::io::Writer* output, cli::io::Writer* error, const std::string& connect_url)>;

// Runs the workspace on the caller's thread and returns its exit code; its
// sessions get their facades from `backends`. With `ctx` or `dispatch` absent
// it writes "terminal UI unavailable" and a newline to `error` and returns 2.
int Run(const base::ContextPtr& ctx, cli::io::Reader* input, cli::io::Writer* output,
        cli::io::Writer* error, const Dispatch& dispatch, const std::string& connect_url,
        const Backends& backends);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_TERMINALUI_H_
