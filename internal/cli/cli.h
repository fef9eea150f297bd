// The command dispatcher: one command line in, one flow run to its end, one
// exit code out.
//
// The entry point calls runContext with the process's streams; the terminal
// workspace calls RunInteractiveContext (its Dispatch callback) to run
// "help", "version", "diagnostics", "task" and, in line mode, "tunnel"
// in-process with streams of its own.
#ifndef KESTRY_INTERNAL_CLI_CLI_H_
#define KESTRY_INTERNAL_CLI_CLI_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"

namespace kestry::cli {

// Every flow of the program ends in one of these.
inline constexpr int ExitOK = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;
inline constexpr int ExitNotImplemented = 3;
inline constexpr int ExitCanceled = 4;

// Command-level codes.
using ErrorCode = std::string_view;
inline constexpr ErrorCode CodeContextInvalid = "KESTRY_CONTEXT_INVALID";
inline constexpr ErrorCode CodeContextCanceled = "KESTRY_CONTEXT_CANCELED";
inline constexpr ErrorCode CodeCommandUnknown = "KESTRY_COMMAND_UNKNOWN";
inline constexpr ErrorCode CodeFeatureNotImplemented = "KESTRY_FEATURE_NOT_IMPLEMENTED";

// A dispatcher failure. Text() is Code alone when Command is empty, else
// "Code: Command". Cause is kept for callers and never printed.
struct CommandError {
  ErrorCode Code;
  std::string Command;
  base::Error Cause;

  std::string Text() const;
};

// The usage text: 28 lines, 1282 bytes.
extern const std::string_view UsageText;

// The toolchain-version key of the diagnostics record and its value.
inline constexpr std::string_view ToolchainKey = "compiler";
std::string ToolchainVersion();

// Writes the error's text and a newline; write failures are ignored.
void writeCommandError(io::Writer* w, const CommandError& e);
// Writes the usage text; write failures are ignored.
void writeUsage(io::Writer* w);
// True for "serve" and "service".
bool isPlannedCommand(std::string_view word);
// Prints the diagnostics record on `output`: 0, or 2 after printing
// "KESTRY_DIAGNOSTICS_WRITE_FAILED: <write error>" on `error`.
int writeDiagnostics(io::Writer* output, io::Writer* error);

// The result mapping of the share command ("SHARE") and of the tunnel and ssh
// commands ("TUNNEL"): success 0; arguments invalid (also wrapped) prints
// "KESTRY_<family>_FAILED: <error>" and the usage text, 2; consent denied or
// a context error prints "KESTRY_<family>_ENDED: <error>", 4; anything else
// prints the FAILED line, 1. Everything goes to `error`.
int mapShareResult(io::Writer* error, const base::Error& err);
int mapTunnelResult(io::Writer* error, const base::Error& err);

// The dispatcher: runs the command named by words[0] on the caller's thread
// until its flow ends and returns the exit code. `connect_url` is passed to
// the share command and the workspace. `interactive` is false only for callers
// that cannot host the workspace or the remote-control path.
int runContext(const base::ContextPtr& ctx, const std::vector<std::string>& words,
               io::Reader* input, io::Writer* output, io::Writer* error,
               const std::string& connect_url, bool interactive);

// runContext with interactive = true; the workspace's Dispatch callback.
int RunInteractiveContext(const base::ContextPtr& ctx, const std::vector<std::string>& words,
                          io::Reader* input, io::Writer* output, io::Writer* error,
                          const std::string& connect_url);

}  // namespace kestry::cli

#endif  // KESTRY_INTERNAL_CLI_CLI_H_
