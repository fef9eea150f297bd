/*
 * Turns a list of words into one flow and one exit code. runContext checks the context first, then
 * compares the first word with the commands it knows, and either answers by itself or calls the
 * flow behind that command on the caller's thread. Share and tunnel flows come back as an error
 * value, which MapFlowResult turns into a line and a code, while the task and workspace flows
 * return their own code. The workspace gets RunInteractiveContext as a callback, so a command
 * chosen there passes through the same checks.
 */
#include "internal/cli/cli.h"

#include <utility>

#include "internal/base/json.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/task.h"
#include "internal/desktopcontrol/desktopcontrol.h"
#include "internal/protocol/featurecap/featurecap.h"
#include "internal/share/share.h"
#include "internal/terminalui/network.h"
#include "internal/terminalui/terminalui.h"
#include "internal/tunnel/tunnel.h"

namespace kestry::cli {

// The header declares this extern, which gives the constant external linkage. Its size is repeated
// there and in the tests (28 lines, 1282 bytes), so an edit here has to change both.
const std::string_view UsageText =
    "Kestry native command-line runtime (X7 bounded direct tunnel candidate)\n"
    "\n"
    "Usage:\n"
    "  kestry help\n"
    "  kestry version\n"
    "  kestry diagnostics\n"
    "  kestry tui\n"
    "  kestry task preview|run --definition <canonical.json> --signature <signature.hex> "
    "--trust-key <public.hex> --key-id <local-id> [--param name=value]\n"
    "  kestry share [--allow message.v1] [--expires 10m]\n"
    "  kestry share --v2 [--expires 10m]\n"
    "  kestry share join --v2\n"
    "  kestry tunnel provide --target <numeric-ip>:<port> [--expires 10m] [--max-streams 4] "
    "[--max-bytes 67108864]\n"
    "  kestry tunnel join --listen <loopback-ip>:<port>\n"
    "  kestry ssh provide --target <numeric-ip>:<port> [--expires 10m] [--max-streams 2] "
    "[--max-bytes 16777216]\n"
    "  kestry ssh join --listen <loopback-ip>:<port>\n"
    "\n"
    "Planned, currently fail-closed everywhere:\n"
    "  kestry serve\n"
    "  kestry service\n"
    "\n"
    "Platform-specific (Windows amd64 only; fail-closed elsewhere):\n"
    "  kestry remote\n"
    "\n"
    "The temporary share command requires exact local consent, stores no persistent\n"
    "device trust, installs no service, and stops when the process exits or expires.\n"
    "Tunnel and SSH commands require exact local consent, numeric targets, loopback\n"
    "listeners, direct WebRTC, bounded application E2EE streams, and manual encrypted\n"
    "signaling. The SSH preset forwards bytes only; use your normal system ssh client.\n";

// An empty command word reads the same as no command: dispatching {""} prints the bare code, while
// "x" gives "KESTRY_COMMAND_UNKNOWN: x".
std::string CommandError::Text() const {
  std::string out(Code);
  if (!Command.empty()) {
    out.append(": ");
    out.append(Command);
  }
  return out;
}

// Clang defines __GNUC__ as well, so it has to be tested first or it would be reported as g++.
std::string ToolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

namespace {

// Failure lines of the dispatcher go to the error writer; a write that fails
// leaves the exit code as it is.
void Print(io::Writer* w, std::string_view text) {
  // A null writer drops the text, so callers may pass one without a check of their own.
  if (w != nullptr) w->WriteString(text).IgnoreError();
}

// Members appear in the order of the Add calls, and the tests compare the whole text, so moving a
// call changes the output. "remote" is listed as planned here although runContext handles it in a
// branch of its own and not through isPlannedCommand.
base::json::Value DiagnosticsRecord() {
  base::json::Value commands = base::json::Value::Array();
  for (const char* c :
       {"help", "version", "diagnostics", "tui", "share", "tunnel", "ssh", "task"}) {
    commands.Push(c);
  }
  base::json::Value planned = base::json::Value::Array();
  for (const char* c : {"serve", "service", "remote"}) planned.Push(c);
  base::json::Value record = base::json::Value::Object();
  record.Add("name", "kestry")
      .Add("version", buildinfo::Version)
      .Add("commit", buildinfo::Commit)
      .Add("build_date", buildinfo::BuildDate)
      .Add("runtime", "native-command-line")
      .Add(std::string(ToolchainKey), ToolchainVersion())
      .Add("os", "linux")
      .Add("architecture", "amd64")
      .Add("implemented_commands", std::move(commands))
      .Add("planned_commands", std::move(planned))
      .Add("network_started", false)
      .Add("service_installed", false);
  return record;
}

// The share and tunnel commands report only an error value; this turns it
// into the family's line and exit code. Sentinels are found through wrapping.
int MapFlowResult(io::Writer* error, std::string_view family, const base::Error& err,
                  const base::Error& arguments_invalid, const base::Error& consent_denied) {
  if (!err) return ExitOK;
  const std::string prefix = "KESTRY_" + std::string(family);
  // Tested before consent and context, so an error that wraps several causes counts as a usage
  // fault if bad arguments are among them. This is the one outcome that adds the usage text.
  if (base::Is(err, arguments_invalid)) {
    Print(error, prefix + "_FAILED: " + err.text() + "\n");
    writeUsage(error);
    return ExitUsage;
  }
  // A refusal and an ended context are not failures of the flow: they say ENDED and share exit
  // code 4.
  if (base::Is(err, consent_denied) || base::IsContextError(err)) {
    Print(error, prefix + "_ENDED: " + err.text() + "\n");
    return ExitCanceled;
  }
  Print(error, prefix + "_FAILED: " + err.text() + "\n");
  return ExitFailure;
}

}  // namespace

// Passes the share sentinels only, so a tunnel sentinel arriving here is an ordinary failure with
// exit code 1.
int mapShareResult(io::Writer* error, const base::Error& err) {
  return MapFlowResult(error, "SHARE", err, share::ErrArgumentsInvalid, share::ErrConsentDenied);
}

// Serves both "tunnel" and "ssh", which is why failures of an ssh command also say TUNNEL.
int mapTunnelResult(io::Writer* error, const base::Error& err) {
  return MapFlowResult(error, "TUNNEL", err, tunnel::ErrArgumentsInvalid, tunnel::ErrConsentDenied);
}

void writeCommandError(io::Writer* w, const CommandError& e) { Print(w, e.Text() + "\n"); }

void writeUsage(io::Writer* w) { Print(w, UsageText); }

bool isPlannedCommand(std::string_view word) { return word == "serve" || word == "service"; }

// The record is built in full before the single write. A null output counts as a failed write and
// gives 2, unlike Print, which passes over it.
int writeDiagnostics(io::Writer* output, io::Writer* error) {
  base::json::WriteOptions options;
  options.indent = 2;
  options.escape_html = true;
  options.trailing_newline = true;
  const std::string text = base::json::Write(DiagnosticsRecord(), options);
  base::Error err =
      output != nullptr ? output->WriteString(text) : base::Error::New("diagnostics output absent");
  if (err) {
    Print(error, "KESTRY_DIAGNOSTICS_WRITE_FAILED: " + err.text() + "\n");
    return ExitUsage;
  }
  return ExitOK;
}

int runContext(const base::ContextPtr& ctx, const std::vector<std::string>& words,
               io::Reader* input, io::Writer* output, io::Writer* error,
               const std::string& connect_url, bool interactive) {
  if (ctx == nullptr) {
    writeCommandError(error, CommandError{CodeContextInvalid, "", base::Error()});
    return ExitUsage;
  }
  // Comes before the words are looked at, so even "help" or an empty list gives 4 once the context
  // has ended.
  if (ctx->IsDone()) {
    writeCommandError(error, CommandError{CodeContextCanceled, "", ctx->Err()});
    return ExitCanceled;
  }
  // Keeps words[0] and begin() + 1 below valid. No command is a success with the usage on the
  // output; an unknown one puts it on the error writer.
  if (words.empty()) {
    writeUsage(output);
    return ExitOK;
  }
  const std::string& word = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());

  // Comparisons are exact and look at the first word alone: "help extra" prints the usage, while
  // "Help" falls through to the unknown command.
  if (word == "help" || word == "-h" || word == "--help") {
    writeUsage(output);
    return ExitOK;
  }
  if (word == "version" || word == "--version") {
    Print(output, "kestry " + std::string(buildinfo::Version) + "\n");
    return ExitOK;
  }
  if (word == "diagnostics") return writeDiagnostics(output, error);
  if (word == "tui") {
    if (!interactive) {
      Print(error, "KESTRY_TUI_INTERACTIVE_TERMINAL_REQUIRED\n");
      return ExitUsage;
    }
    return terminalui::Run(ctx, input, output, error, RunInteractiveContext, connect_url,
                           terminalui::NetworkBackends());
  }
  // The task flow gets the error writer and its exit code is returned unmapped, so no usage text
  // is added here.
  if (word == "task") return runNamedTask(ctx, rest, input, output, error);
  if (word == "share") {
    return mapShareResult(error, share::Run(ctx, rest, input, output, connect_url));
  }
  // Both words run the same tunnel code; the feature value is the only thing that differs between
  // them.
  if (word == "tunnel" || word == "ssh") {
    const protocol::featurecap::Feature feature =
        word == "tunnel" ? protocol::featurecap::TCPConnect : protocol::featurecap::SSHForward;
    return mapTunnelResult(error, tunnel::Run(ctx, rest, input, output, feature));
  }
  if (word == "remote") {
    if (!interactive) {
      Print(error, "REMOTE_INTERACTIVE_TERMINAL_REQUIRED\n");
      return ExitUsage;
    }
    // The remaining words are not passed on, so "remote x" runs exactly like "remote".
    base::Error err = desktopcontrol::Run();
    Print(error, "KESTRY_REMOTE_ENDED: " + err.text() + "\n");
    return ExitFailure;
  }
  if (isPlannedCommand(word)) {
    Print(error, std::string(CodeFeatureNotImplemented) + ": " + word +
                     " is not runtime-wired on this branch; no session, listener, service, "
                     "tunnel, SSH, media, or remote-control path was started.\n");
    return ExitNotImplemented;
  }
  // Two writes in this order: the line naming the word, then the usage text, both on the error
  // writer.
  writeCommandError(error, CommandError{CodeCommandUnknown, word, base::Error()});
  writeUsage(error);
  return ExitUsage;
}

int RunInteractiveContext(const base::ContextPtr& ctx, const std::vector<std::string>& words,
                          io::Reader* input, io::Writer* output, io::Writer* error,
                          const std::string& connect_url) {
  return runContext(ctx, words, input, output, error, connect_url, /*interactive=*/true);
}

}  // namespace kestry::cli
