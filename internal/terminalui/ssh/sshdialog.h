// The line-mode SSH dialog: one SSH forwarding created or joined by plain
// questions and answers.
#ifndef KESTRY_INTERNAL_TERMINALUI_SSH_SSHDIALOG_H_
#define KESTRY_INTERNAL_TERMINALUI_SSH_SSHDIALOG_H_

#include "internal/base/context.h"
#include "internal/cli/io/io.h"
#include "internal/terminalui/common/lines.h"
#include "internal/terminalui/ssh/sshsession.h"

namespace kestry::terminalui {

// The SSH dialog of menu entry 7: creates or joins one SSH forwarding and
// keeps it until the user ends it. 0 when it ends, 1 when it failed, 2 for a
// refused choice or start, 4 when the input ends or `ctx` is cancelled.
int runFallbackSSH(const base::ContextPtr& ctx, BufferedReader& in, cli::io::Writer* out,
                   cli::io::Writer* err, const sshStartOptions& options);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_SSH_SSHDIALOG_H_
