// The UI loop of the full-screen workspace and the way into it.
#ifndef KESTRY_INTERNAL_TERMINALUI_LOOP_H_
#define KESTRY_INTERNAL_TERMINALUI_LOOP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/terminalui/backends.h"
#include "internal/terminalui/terminalui.h"
#include "internal/terminalui/tty/tty.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {

// What the loop reads and writes besides the state record.
struct loopIO {
  base::Queue<uint8_t>* keys = nullptr;  // the key reader's queue
  tty::RenderWriter* writer = nullptr;   // the only writer to the terminal
  std::function<std::optional<tty::WindowSize>()> windowSize;
};

// Runs the workspace on the calling thread, which then owns `ws`, until the
// user leaves (0), or `ctx` ends or the key queue is closed and drained (4,
// after stopping every back end). Frames are
// painted on 33 ms ticks when something changed, one in flight at a time.
int loop(const base::ContextPtr& ctx, Workspace& ws, const loopIO& io);

// Runs the workspace when `in_fd` and `out_fd` are a capable terminal and
// returns (its code, true); (0, false) with nothing written otherwise. Every
// way out leaves the terminal as it was, SIGTERM and SIGHUP included, which
// end the workspace as the interrupt does.
// The workspace's sessions get their facades from `backends`; `prepare`, when
// set, sees the workspace before the loop starts (test executables replace
// hooks in it).
std::pair<int, bool> runFullscreenIfTerminal(
    const base::ContextPtr& ctx, int in_fd, int out_fd, const std::string& connect_url,
    const Dispatch& dispatch, const Backends& backends,
    const std::function<void(Workspace&)>& prepare = nullptr);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_LOOP_H_
