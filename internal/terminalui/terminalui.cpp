/*
 * Picks between the full-screen workspace and the line menu. Full screen is tried when both
 * streams wrap file descriptors; if it reports that it did not run, control falls through to the
 * menu on the same streams.
 */
#include "internal/terminalui/terminalui.h"

#include <memory>

#include "internal/terminalui/backends.h"
#include "internal/terminalui/linemode.h"
#include "internal/terminalui/loop.h"

namespace kestry::terminalui {

int Run(const base::ContextPtr& ctx, cli::io::Reader* input, cli::io::Writer* output,
        cli::io::Writer* error, const Dispatch& dispatch, const std::string& connect_url,
        const Backends& backends) {
  if (ctx == nullptr || !dispatch) {
    if (error != nullptr) error->WriteString("terminal UI unavailable\n").IgnoreError();
    return 2;
  }
  auto* in_file = dynamic_cast<cli::io::FdReader*>(input);
  auto* out_file = dynamic_cast<cli::io::FdWriter*>(output);
  if (in_file != nullptr && out_file != nullptr) {
    auto [code, ran] = runFullscreenIfTerminal(ctx, in_file->fd(), out_file->fd(), connect_url,
                                               dispatch, backends);
    if (ran) return code;
  }
  // Checked after the full-screen attempt, which a null input skips because dynamic_cast of null
  // gives null.
  if (input == nullptr) {
    if (output != nullptr) output->WriteString("Cancelled.\n").IgnoreError();
    return 4;
  }
  // A buffered reader that is already big enough is shared as it is, so bytes
  // it holds are not stranded in a second buffer.
  auto* shared = dynamic_cast<BufferedReader*>(input);
  // Declared outside the branch so that a new buffer lives until runMenu returns.
  std::unique_ptr<BufferedReader> own;
  if (shared == nullptr || shared->capacity() < kLineBytes) {
    own = std::make_unique<BufferedReader>(*input);
    shared = own.get();
  }
  return runMenu(ctx, *shared, output, error, dispatch, connect_url, backends);
}

}  // namespace kestry::terminalui
