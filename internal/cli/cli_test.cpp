#include "internal/cli/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/share/share.h"
#include "internal/tunnel/tunnel.h"

namespace kestry::cli {
namespace {

class FailingWriter : public io::Writer {
 public:
  base::Error Write(base::ByteView) override { return base::Error::New("write out: disk full"); }
};

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome Dispatch(const std::vector<std::string>& words, bool interactive = true,
                 base::ContextPtr ctx = base::Background()) {
  io::MemoryReader in("");
  io::StringWriter out, err;
  int code = runContext(ctx, words, &in, &out, &err, "", interactive);
  return {code, out.Text(), err.Text()};
}

const std::string kUsage(UsageText);
const std::string kServeLine =
    " is not runtime-wired on this branch; no session, listener, service, tunnel, SSH, media, or "
    "remote-control path was started.\n";

TEST(Usage, Is28LinesOf1282Bytes) {
  EXPECT_EQ(UsageText.size(), 1282u);
  EXPECT_EQ(std::count(UsageText.begin(), UsageText.end(), '\n'), 28);
  EXPECT_TRUE(UsageText.starts_with(
      "Kestry native command-line runtime (X7 bounded direct tunnel candidate)\n\nUsage:\n"));
  EXPECT_TRUE(UsageText.ends_with(
      "signaling. The SSH preset forwards bytes only; use your normal system ssh client.\n"));
  // Indented lines begin with exactly two blanks.
  size_t start = 0;
  while (start < UsageText.size()) {
    size_t end = UsageText.find('\n', start);
    std::string_view line = UsageText.substr(start, end - start);
    if (line.starts_with(" ")) {
      EXPECT_TRUE(line.starts_with("  k")) << line;
    }
    start = end + 1;
  }
}

TEST(Dispatcher, Table) {
  const std::string version = "kestry " + std::string(buildinfo::Version) + "\n";
  const std::string unknown = "KESTRY_COMMAND_UNKNOWN: ";
  struct Row {
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{}, 0, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"help", "extra", "--x"}, 0, kUsage, ""},
      {{"version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"version", "more"}, 0, version, ""},
      {{"Help"}, 2, "", unknown + "Help\n" + kUsage},
      {{"HELP"}, 2, "", unknown + "HELP\n" + kUsage},
      {{"-help"}, 2, "", unknown + "-help\n" + kUsage},
      {{"---help"}, 2, "", unknown + "---help\n" + kUsage},
      {{"-version"}, 2, "", unknown + "-version\n" + kUsage},
      {{"Version"}, 2, "", unknown + "Version\n" + kUsage},
      {{"nonsense", "x"}, 2, "", unknown + "nonsense\n" + kUsage},
      {{""}, 2, "", "KESTRY_COMMAND_UNKNOWN\n" + kUsage},
      {{"serve"}, 3, "", "KESTRY_FEATURE_NOT_IMPLEMENTED: serve" + kServeLine},
      {{"serve", "--port", "1"}, 3, "", "KESTRY_FEATURE_NOT_IMPLEMENTED: serve" + kServeLine},
      {{"service", "install"}, 3, "", "KESTRY_FEATURE_NOT_IMPLEMENTED: service" + kServeLine},
      {{"remote"}, 1, "", "KESTRY_REMOTE_ENDED: REMOTE_WINDOWS_AMD64_REQUIRED\n"},
      {{"remote", "x"}, 1, "", "KESTRY_REMOTE_ENDED: REMOTE_WINDOWS_AMD64_REQUIRED\n"},
      // The initiator's preview, then the input ends at the consent prompt.
      {{"share"},
       1,
       "Temporary Kestry share request\nprofile: message.v1\nresource: empty.v1\n"
       "duration: 10m0s\nmax streams: 1\nmax application plaintext: 16777216 bytes\n"
       "max frame bytes: 16384\nconnect page: https://connect.kestry.example/connect\n"
       "No service or persistent device record will be installed.\n"
       "Approve this exact temporary grant? [y/N]: ",
       "KESTRY_SHARE_FAILED: SHARE_INPUT_CLOSED\n"},
      // "ssh" lines say TUNNEL too.
      {{"tunnel"}, 2, "", "KESTRY_TUNNEL_FAILED: TUNNEL_ARGUMENTS_INVALID\n" + kUsage},
      {{"ssh", "bogus"}, 2, "", "KESTRY_TUNNEL_FAILED: TUNNEL_ARGUMENTS_INVALID\n" + kUsage},
      {{"task"}, 1, "", "NAMED_TASK_ARGUMENTS_INVALID\n"},
  };
  for (const Row& row : rows) {
    std::string name;
    for (const auto& w : row.words) name += "[" + w + "]";
    Outcome o = Dispatch(row.words);
    EXPECT_EQ(o.code, row.code) << name;
    EXPECT_EQ(o.out, row.out) << name;
    EXPECT_EQ(o.err, row.err) << name;
  }
}

TEST(Dispatcher, AbsentContext) {
  io::MemoryReader in("");
  io::StringWriter out, err;
  EXPECT_EQ(runContext(nullptr, {"help"}, &in, &out, &err, "", true), ExitUsage);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "KESTRY_CONTEXT_INVALID\n");
}

TEST(Dispatcher, EndedContextWhateverTheWords) {
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  auto [expired, cancel_expired] = base::WithDeadline(base::Background(), base::Clock::now());
  ASSERT_TRUE(expired->Done().WaitFor(std::chrono::seconds(10)));
  for (const auto& ctx : {cancelled, expired}) {
    for (std::vector<std::string> words :
         {std::vector<std::string>{}, {"help"}, {"version"}, {"nonsense"}, {"task"}}) {
      Outcome o = Dispatch(words, true, ctx);
      EXPECT_EQ(o.code, ExitCanceled);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "KESTRY_CONTEXT_CANCELED\n");
    }
  }
  cancel_expired();
}

TEST(Dispatcher, TuiWithoutATerminalRunsTheLineMenu) {
  // Memory input is no terminal: the menu runs and the input ends at once.
  Outcome tui = Dispatch({"tui"});
  EXPECT_EQ(tui.code, 4);
  EXPECT_TRUE(tui.out.ends_with("\n\nSelect: Cancelled.\n"));
  EXPECT_EQ(tui.err, "");
}

TEST(Dispatcher, NotInteractive) {
  Outcome tui = Dispatch({"tui"}, false);
  EXPECT_EQ(tui.code, 2);
  EXPECT_EQ(tui.err, "KESTRY_TUI_INTERACTIVE_TERMINAL_REQUIRED\n");
  Outcome remote = Dispatch({"remote"}, false);
  EXPECT_EQ(remote.code, 2);
  EXPECT_EQ(remote.err, "REMOTE_INTERACTIVE_TERMINAL_REQUIRED\n");
}

TEST(Dispatcher, InteractiveEntryIsTheSame) {
  io::MemoryReader in("");
  io::StringWriter out, err;
  EXPECT_EQ(RunInteractiveContext(base::Background(), {"remote"}, &in, &out, &err, ""), 1);
  EXPECT_EQ(err.Text(), "KESTRY_REMOTE_ENDED: REMOTE_WINDOWS_AMD64_REQUIRED\n");
}

TEST(Dispatcher, WriteFailuresLeaveTheCode) {
  io::MemoryReader in("");
  FailingWriter out, err;
  EXPECT_EQ(runContext(base::Background(), {"help"}, &in, &out, &err, "", true), 0);
  EXPECT_EQ(runContext(base::Background(), {"version"}, &in, &out, &err, "", true), 0);
  EXPECT_EQ(runContext(base::Background(), {"bad"}, &in, &out, &err, "", true), 2);
}

TEST(Diagnostics, ExactRecord) {
  Outcome o = Dispatch({"diagnostics", "ignored"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  const std::string expected =
      "{\n"
      "  \"name\": \"kestry\",\n"
      "  \"version\": \"0.1.2\",\n"
      "  \"commit\": \"" +
      std::string(buildinfo::Commit) +
      "\",\n"
      "  \"build_date\": \"" +
      std::string(buildinfo::BuildDate) +
      "\",\n"
      "  \"runtime\": \"native-command-line\",\n"
      "  \"compiler\": \"" +
      ToolchainVersion() +
      "\",\n"
      "  \"os\": \"linux\",\n"
      "  \"architecture\": \"amd64\",\n"
      "  \"implemented_commands\": [\n"
      "    \"help\",\n    \"version\",\n    \"diagnostics\",\n    \"tui\",\n"
      "    \"share\",\n    \"tunnel\",\n    \"ssh\",\n    \"task\"\n"
      "  ],\n"
      "  \"planned_commands\": [\n"
      "    \"serve\",\n    \"service\",\n    \"remote\"\n"
      "  ],\n"
      "  \"network_started\": false,\n"
      "  \"service_installed\": false\n"
      "}\n";
  EXPECT_EQ(o.out, expected);

  auto parsed = base::json::ReadStrict(o.out);
  ASSERT_TRUE(parsed.ok());
  std::vector<std::string> keys;
  for (const auto& m : parsed->Members()) keys.push_back(m.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "version", "commit", "build_date", "runtime",
                                      "compiler", "os", "architecture", "implemented_commands",
                                      "planned_commands", "network_started", "service_installed"}));
}

TEST(Diagnostics, WriteFailure) {
  FailingWriter out;
  io::StringWriter err;
  EXPECT_EQ(writeDiagnostics(&out, &err), ExitUsage);
  EXPECT_EQ(err.Text(), "KESTRY_DIAGNOSTICS_WRITE_FAILED: write out: disk full\n");
}

TEST(ResultMapping, FollowsWrapping) {
  const base::Error cause = base::Error::New("bad --expires");
  const base::Error other = base::Error::New("SOMETHING_ELSE");
  struct Row {
    bool share;
    base::Error err;
    int code;
    std::string text;
  };
  const std::vector<Row> rows = {
      {true, base::Error(), 0, ""},
      {true, share::ErrArgumentsInvalid, 2,
       "KESTRY_SHARE_FAILED: SHARE_ARGUMENTS_INVALID\n" + kUsage},
      {true, base::Wrap(share::ErrArgumentsInvalid, cause), 2,
       "KESTRY_SHARE_FAILED: SHARE_ARGUMENTS_INVALID: bad --expires\n" + kUsage},
      {true, base::WithDetail(share::ErrConsentDenied, "answer n"), 4,
       "KESTRY_SHARE_ENDED: SHARE_CONSENT_DENIED: answer n\n"},
      {true, base::ErrCanceled, 4, "KESTRY_SHARE_ENDED: context canceled\n"},
      {true, base::Wrap(base::WithDetail(other, "waiting"), base::ErrDeadlineExceeded), 4,
       "KESTRY_SHARE_ENDED: SOMETHING_ELSE: waiting: context deadline exceeded\n"},
      {true, other, 1, "KESTRY_SHARE_FAILED: SOMETHING_ELSE\n"},
      // The other family's sentinels are just failures.
      {true, tunnel::ErrArgumentsInvalid, 1, "KESTRY_SHARE_FAILED: TUNNEL_ARGUMENTS_INVALID\n"},
      {false, base::Wrap(tunnel::ErrArgumentsInvalid, cause), 2,
       "KESTRY_TUNNEL_FAILED: TUNNEL_ARGUMENTS_INVALID: bad --expires\n" + kUsage},
      {false, base::Join(other, tunnel::ErrConsentDenied), 4,
       "KESTRY_TUNNEL_ENDED: SOMETHING_ELSE\nTUNNEL_CONSENT_DENIED\n"},
      {false, share::ErrConsentDenied, 1, "KESTRY_TUNNEL_FAILED: SHARE_CONSENT_DENIED\n"},
      {false, base::ErrDeadlineExceeded, 4, "KESTRY_TUNNEL_ENDED: context deadline exceeded\n"},
  };
  for (const Row& row : rows) {
    io::StringWriter err;
    int code = row.share ? mapShareResult(&err, row.err) : mapTunnelResult(&err, row.err);
    EXPECT_EQ(code, row.code) << row.err.text();
    EXPECT_EQ(err.Text(), row.text) << row.err.text();
  }
}

TEST(CommandErrorText, CodeAndCommand) {
  EXPECT_EQ((CommandError{CodeCommandUnknown, "x", base::Error()}).Text(),
            "KESTRY_COMMAND_UNKNOWN: x");
  EXPECT_EQ((CommandError{CodeContextCanceled, "", base::ErrCanceled}).Text(),
            "KESTRY_CONTEXT_CANCELED");
  EXPECT_TRUE(isPlannedCommand("serve"));
  EXPECT_TRUE(isPlannedCommand("service"));
  EXPECT_FALSE(isPlannedCommand("remote"));
}

}  // namespace
}  // namespace kestry::cli
