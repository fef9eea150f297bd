/*
 * Repeats a round of printing a menu, reading one line and acting on it. A choice becomes command
 * words for the dispatcher, or hands the same reader to the chat or SSH dialog, whose code then
 * ends the menu. Help, version and diagnostics come back to the menu; a signed task or tunnel ends
 * it with the command's code.
 */
#include "internal/terminalui/linemode.h"

#include "internal/base/bytes.h"
#include "internal/terminalui/chat/chat.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/ssh/sshdialog.h"

namespace kestry::terminalui {
namespace {

constexpr std::string_view kMenu =
    "\n"
    "+----------------------------------+\n"
    "|              Kestry              |\n"
    "|       Terminal workspace         |\n"
    "+----------------------------------+\n"
    "  1  Help             2  Version\n"
    "  3  Diagnostics      4  Signed task\n"
    "  5  Collaboration chat  6  TCP tunnel\n"
    "  7  SSH 连接         0  Exit\n"
    "\n"
    "Select: ";

constexpr std::string_view kArgumentsPrompt =
    "Arguments (for example: provide --target 192.0.2.10:22): ";

// A null writer drops the text, and write errors are ignored, so failing output does not end the
// menu.
void put(cli::io::Writer* w, std::string_view text) {
  if (w != nullptr) w->WriteString(text).IgnoreError();
}

// Folds ASCII letters only; bytes of multi-byte characters pass unchanged, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

int runMenu(const base::ContextPtr& ctx, BufferedReader& in, cli::io::Writer* out,
            cli::io::Writer* err, const Dispatch& dispatch, const std::string& connect_url,
            const Backends& backends) {
  for (;;) {
    if (ctx->IsDone()) return 4;
    put(out, kMenu);
    lineResult choice_line = readLine(in);
    if (!choice_line.ok) {
      put(out, "Cancelled.\n");
      return 4;
    }
    if (choice_line.tooLong) {
      put(err, "Input too long; try again.\n");
      continue;
    }
    const std::string choice(trimSpace(choice_line.value));
    // The choice was copied into its own string first, because the wipe clears the line it was
    // trimmed from.
    base::Wipe(choice_line.value);
    const std::string folded = lower(choice);
    if (choice == "0" || folded == "q" || folded == "quit") return 0;
    // The length test comes first, so an empty line never reaches choice[0], and "12" is refused
    // rather than read as 1.
    if (choice.size() != 1 || choice[0] < '1' || choice[0] > '7') {
      put(err, "Invalid selection.\n");
      continue;
    }
    if (choice == "5") return runChatFallback(ctx, in, out, err, backends.openChat);
    if (choice == "7") {
      sshStartOptions options;
      options.factory = backends.newSSHController;
      options.mainHost = mainHost();
      return runFallbackSSH(ctx, in, out, err, options);
    }
    // Indexed by digit minus '1': "4" gives 3, "task". The empty slot keeps "tunnel" at 5 for "6";
    // choice 5 has returned by now.
    static constexpr const char* kWords[] = {"help", "version", "diagnostics",
                                             "task", "",        "tunnel"};
    std::vector<std::string> words = {kWords[choice[0] - '1']};
    const bool asks_arguments = choice == "4" || choice == "6";
    if (asks_arguments) {
      put(out, kArgumentsPrompt);
      lineResult args_line = readLine(in);
      if (!args_line.ok) {
        put(out, "Cancelled.\n");
        return 4;
      }
      if (args_line.tooLong) {
        put(err, "Input too long; try again.\n");
        continue;
      }
      auto split = splitArgs(args_line.value);
      base::Wipe(args_line.value);
      if (!split.ok()) {
        put(err, "Arguments must not contain unmatched quotes.\n");
        continue;
      }
      for (std::string& w : *split) words.push_back(std::move(w));
    }
    // The command reads from the menu's own buffer, a byte at a time, so lines typed ahead that it
    // does not ask for stay for the next round.
    cli::io::OneByteReader single(in);
    const int code = dispatch(ctx, words, &single, out, err, connect_url);
    if (code != 0) put(out, "Command exited with code " + std::to_string(code) + ".\n");
    if (asks_arguments) return code;
  }
}

}  // namespace kestry::terminalui
