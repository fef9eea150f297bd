/*
 * Drives the dispatcher in-process with memory streams and compares the exit code and the text of
 * both streams. The first half covers the command words, ended contexts, failing writers, the
 * diagnostics record and the mapping of errors to codes. The second half feeds the share command
 * scripted input lines and lets it run until the input ends, so no peer is needed. Links that an
 * initiator prints there are captured, taken apart, altered and pasted into a joiner or another
 * initiator. Helpers use non-fatal checks and return empty values on a mismatch, so a broken link
 * shows up as further failures in the calling test.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/share/share.h"
#include "internal/tunnel/tunnel.h"

namespace kestry::cli {
namespace {

// Fails each write with a known text, which WriteFailure below expects to find again in the
// printed line.
class FailingWriter : public io::Writer {
 public:
  base::Error Write(base::ByteView) override { return base::Error::New("write out: disk full"); }
};

// The defaulted comparison covers code and both streams, so one EXPECT_EQ also catches text sent
// to the wrong stream.
struct Outcome {
  int code;
  std::string out;
  std::string err;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome. PrintToString quotes the streams and shows line breaks as escapes.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "exit " << o.code << ", stdout " << testing::PrintToString(o.out) << ", stderr "
      << testing::PrintToString(o.err);
}

// The input is empty, so a flow that asks a question meets the end of input at once instead of
// blocking the test.
Outcome Dispatch(const std::vector<std::string>& words, bool interactive = true,
                 base::ContextPtr ctx = base::Background()) {
  io::MemoryReader in("");
  io::StringWriter out, err;
  int code = runContext(ctx, words, &in, &out, &err, "", interactive);
  return {code, out.Text(), err.Text()};
}

// Nothing leaves loopback: set before the share command's stack reads its
// environment.
const bool kLoopbackOnly = [] {
  // The last argument overwrites a value already in the environment, so the settings of the
  // machine running the tests do not count. The initialiser runs before main, and so before the
  // first test.
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

// UsageText is constant-initialised, so copying it during static initialisation does not depend on
// the order in which the source files are initialised.
const std::string kUsage(UsageText);
// Begins right after the command word; the rows put "KESTRY_FEATURE_NOT_IMPLEMENTED: " and the
// word in front.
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
  // Needs the newline at the end of the text, checked above: the last line then sets start to
  // size() and the walk ends.
  while (start < UsageText.size()) {
    size_t end = UsageText.find('\n', start);
    std::string_view line = UsageText.substr(start, end - start);
    if (line.starts_with(" ")) {
      // The indented lines all start with "kestry", so a "k" in third place shows that there are
      // two blanks and not three.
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
  // Out and err are whole expected texts, not fragments. The row {} has no words and succeeds,
  // while {""} has one empty word and is an unknown command whose line shows the code alone.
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
      {{"help", "--whatever", "x"}, 0, kUsage, ""},
      {{"version", "extra"}, 0, version, ""},
      {{"serve", "--listen", "x"}, 3, "", "KESTRY_FEATURE_NOT_IMPLEMENTED: serve" + kServeLine},
      {{"service"}, 3, "", "KESTRY_FEATURE_NOT_IMPLEMENTED: service" + kServeLine},
      {{"remote", "anything"}, 1, "", "KESTRY_REMOTE_ENDED: REMOTE_WINDOWS_AMD64_REQUIRED\n"},
      {{"task", "show"}, 1, "", "NAMED_TASK_ARGUMENTS_INVALID\n"},
  };
  // A copy, because rows is const and the loop below adds to the list.
  std::vector<Row> all = rows;
  // A second word changes nothing about an unknown first one.
  for (const char* word : {"Help", "HELP", "-help", "---help", "-version", "Version", "bogus",
                           "DIAGNOSTICS", "--task"}) {
    all.push_back({{word, "x"}, 2, "", unknown + word + "\n" + kUsage});
  }
  for (const Row& row : all) {
    // Brackets keep the labels apart: no words give an empty label, one empty word gives "[]".
    std::string name;
    for (const auto& w : row.words) name += "[" + w + "]";
    Outcome o = Dispatch(row.words);
    EXPECT_EQ(o.code, row.code) << name;
    EXPECT_EQ(o.out, row.out) << name;
    EXPECT_EQ(o.err, row.err) << name;
  }
}

// Each of these lines is refused by the flow and not by the dispatcher, so the tests see the
// mapping at work: code 2, nothing on the output, the family's line and then the usage on the
// error stream.
TEST(Dispatcher, FlowArgumentErrorsPrintTheUsage) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"share", "join"}, "SHARE"},
      {{"share", "join", "--v1"}, "SHARE"},
      {{"share", "--expires", "5s"}, "SHARE"},
      {{"share", "--bogus"}, "SHARE"},
      // "ssh" lines say TUNNEL too.
      {{"tunnel"}, "TUNNEL"},
      {{"tunnel", "bogus"}, "TUNNEL"},
      {{"ssh"}, "TUNNEL"},
      {{"ssh", "bogus"}, "TUNNEL"},
      {{"tunnel", "join"}, "TUNNEL"},
      {{"ssh", "join", "--listen"}, "TUNNEL"},
  };
  for (const auto& [words, family] : rows) {
    std::string name;
    for (const auto& w : words) name += "[" + w + "]";
    Outcome o = Dispatch(words);
    EXPECT_EQ(o.code, 2) << name;
    EXPECT_EQ(o.out, "") << name;
    // Checks just the start of the line, which leaves room for a detail after the sentinel's text.
    EXPECT_TRUE(o.err.starts_with("KESTRY_" + family + "_FAILED: " + family + "_ARGUMENTS_INVALID"))
        << name << ": " << o.err;
    EXPECT_TRUE(o.err.ends_with("\n" + kUsage)) << name << ": " << o.err;
    // One failure line plus the 28 lines of the usage make 29, so a detail may not bring a line
    // break of its own.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 29) << name << ": " << o.err;
  }
}

// "help" would succeed with any live context, so the empty output shows that the null check comes
// first.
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
  // The deadline is the present moment. The wait below makes sure the context has really ended
  // before it is dispatched, and its ten seconds bound the test if that does not happen.
  auto [expired, cancel_expired] = base::WithDeadline(base::Background(), base::Clock::now());
  ASSERT_TRUE(expired->Done().WaitFor(std::chrono::seconds(10)));
  for (const auto& ctx : {cancelled, expired}) {
    // The first element spells out its type so that the element type of the braced list can be
    // deduced; the others are converted to it. Cancelled and expired contexts print the same line
    // because the cause is not part of the text.
    for (std::vector<std::string> words :
         {std::vector<std::string>{}, {"help"}, {"version"}, {"nonsense"}, {"task"}}) {
      Outcome o = Dispatch(words, true, ctx);
      EXPECT_EQ(o.code, ExitCanceled);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "KESTRY_CONTEXT_CANCELED\n");
    }
  }
  // Called after the loop so that the context stays expired, and not cancelled by hand, while it
  // is being dispatched.
  cancel_expired();
}

TEST(Dispatcher, TuiWithoutATerminalRunsTheLineMenu) {
  // Memory input is no terminal: the menu runs and the input ends at once.
  Outcome tui = Dispatch({"tui"});
  EXPECT_EQ(tui.code, 4);
  // Compares just the tail, so the wording of the menu above the prompt can change without
  // touching this test.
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

// "remote" tells the two modes apart: with interactive false it would return 2 and ask for a
// terminal, so the code 1 shows that the flag was set.
TEST(Dispatcher, InteractiveEntryIsTheSame) {
  io::MemoryReader in("");
  io::StringWriter out, err;
  EXPECT_EQ(RunInteractiveContext(base::Background(), {"remote"}, &in, &out, &err, ""), 1);
  EXPECT_EQ(err.Text(), "KESTRY_REMOTE_ENDED: REMOTE_WINDOWS_AMD64_REQUIRED\n");
}

// Both writers fail here, so neither the answer nor the failure line gets out; the codes are still
// those of a working terminal. Diagnostics differs, as WriteFailure shows.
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
  // Written out as text to pin the order, the indent and the final newline. The version is a
  // literal while commit and build date come from buildinfo, so a new version has to be entered
  // here too.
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

  // Reads the record back with the strict reader and checks the keys in order, independent of the
  // spacing compared above.
  auto parsed = base::json::ReadStrict(o.out);
  ASSERT_TRUE(parsed.ok());
  std::vector<std::string> keys;
  for (const auto& m : parsed->Members()) keys.push_back(m.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "version", "commit", "build_date", "runtime",
                                      "compiler", "os", "architecture", "implemented_commands",
                                      "planned_commands", "network_started", "service_installed"}));
}

// Calls writeDiagnostics directly with two different writers, so the output can fail while the
// error line is still captured.
TEST(Diagnostics, WriteFailure) {
  FailingWriter out;
  io::StringWriter err;
  EXPECT_EQ(writeDiagnostics(&out, &err), ExitUsage);
  EXPECT_EQ(err.Text(), "KESTRY_DIAGNOSTICS_WRITE_FAILED: write out: disk full\n");
}

// Base errors can be combined, and the mapping has to find a sentinel inside them. Wrap and
// WithDetail print as "outer: inner", Join puts a line break between its parts.
TEST(ResultMapping, FollowsWrapping) {
  const base::Error cause = base::Error::New("bad --expires");
  const base::Error other = base::Error::New("SOMETHING_ELSE");
  struct Row {
    bool share;
    base::Error err;
    int code;
    std::string text;
  };
  // In the deadline row the outer error is an unrelated one, and the context error inside still
  // gives 4. The Join row does the same for a consent sentinel in second place.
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
    // The share flag picks the mapping, so the same sentinel can be tried against its own family
    // and the other one.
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

// ---- The share command's words, consent, answers and links ----

// The connect page of these tests: loopback, a port nothing listens on.
const std::string kConnect = "http://127.0.0.1:9/connect";
// Follows the consent prompt on the same line in the expected text, since the prompt ends in a
// blank and memory input echoes no line break.
const std::string kNote =
    "Peer Session v2: connection consent only. Each message grant requires a separate /approve "
    "action after its exact preview.\n";
const std::string kJoinPrompt =
    "Paste the intended peer's v2 invitation (kept out of command arguments):\n";
// The usual ending in these tests: the scripted input ran out at a prompt. It shows how far the
// command got without counting as a refusal.
const std::string kInputClosed = "KESTRY_SHARE_FAILED: SHARE_INPUT_CLOSED\n";
const std::string kShareUsage = "KESTRY_SHARE_FAILED: SHARE_ARGUMENTS_INVALID\n" + kUsage;
// Group 1 captures the link; its address part excludes "#" and line breaks, so the capture stays
// on one line. The closing $ wants the output to stop at the answer prompt.
const std::regex kInvitation(
    "\nInvitation \\(share only with the intended peer\\):\n"
    "(http://[^\n#]+#x6\\.v[12]\\.[^\n]+)\n"
    "\nThe browser will show one encrypted answer token\\. Paste it here:\nanswer> $");

// Puts "share" in front and goes through runContext, so the result includes the mapping to lines
// and codes and not just the share flow itself.
Outcome DispatchShare(const std::vector<std::string>& words, const std::string& input,
                      const std::string& connect_url = kConnect) {
  io::MemoryReader in(input);
  io::StringWriter out, err;
  std::vector<std::string> all = {"share"};
  all.insert(all.end(), words.begin(), words.end());
  int code = runContext(base::Background(), all, &in, &out, &err, connect_url, true);
  return {code, out.Text(), err.Text()};
}

// Builds the expected text up to the consent prompt. Version 2 differs in the line with the byte
// limit, in the question and in the note after it; duration is the printed form, such as "1m30s",
// not the word that was typed.
std::string Preview(bool v2, const std::string& duration = "10m0s",
                    const std::string& url = kConnect) {
  std::string text =
      "Temporary Kestry share request\nprofile: message.v1\nresource: empty.v1\n"
      "duration: " +
      duration + "\nmax streams: 1\n" +
      (v2 ? "max encrypted record bytes: 16384 bytes\n"
          : "max application plaintext: 16777216 bytes\n") +
      "max frame bytes: 16384\nconnect page: " + url +
      "\nNo service or persistent device record will be installed.\n";
  if (v2) return text + "Allow this temporary connection (no message grant yet)? [y/N]: " + kNote;
  return text + "Approve this exact temporary grant? [y/N]: ";
}

// The link of an initiator whose input ends right after its consent.
std::string InitiatorLink(bool v2) {
  // The "y" passes the consent prompt and the input ends at the answer prompt. So exit code 1 is
  // expected here, and the link is already in the output by then.
  Outcome o =
      DispatchShare(v2 ? std::vector<std::string>{"--v2"} : std::vector<std::string>{}, "y\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, kInputClosed);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(o.out, m, kInvitation)) << o.out;
  return m.empty() ? std::string() : m[1].str();
}

// A link's parts: address, version, secret text and invitation JSON.
struct LinkParts {
  // Secret stays in its encoded form so that a test can find and replace it in the link; json is
  // decoded.
  std::string address, version, secret, json;
};

LinkParts SplitLink(const std::string& link) {
  // The secret has 43 characters because 32 bytes are 256 bits, and base64url without padding
  // carries 6 bits in each character: 42 full ones and one for the rest.
  static const std::regex form(
      "(http://[^#]+)#x6\\.(v[12])\\.([A-Za-z0-9_-]{43})\\.([A-Za-z0-9_-]+)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(link, m, form)) << link;
  if (m.empty()) return {};
  auto json = base::Base64UrlDecode(m[4].str());
  EXPECT_TRUE(json.ok());
  return {m[1].str(), m[2].str(), m[3].str(), json.ok() ? std::string(base::AsText(*json)) : ""};
}

// Changes the first occurrence and fails the test if there is none. Otherwise a renamed member
// would leave the text as it was, and a test for a bad link would run on a good one.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Compact JSON written with other separators, as Python's json.dumps does.
std::string Respaced(const std::string& json, const std::string& item, const std::string& key) {
  // Replaces commas and colons outside strings. With ", " and ": ", {"a":"x:y","b":1} becomes
  // {"a": "x:y", "b": 1}; the colon inside the string stays.
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out += c;
      // Copies the character after a backslash unseen, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == ',') {
      out += item;
    } else if (c == ':') {
      out += key;
    } else {
      // Any other character outside a string is copied, and a quote among them opens the next
      // string.
      in_string = c == '"';
      out += c;
    }
  }
  return out;
}

// Wraps the given JSON in the prefix and encoding of an answer, whatever the JSON holds, so bad
// content can be sent in a well-formed token.
std::string AnswerToken(const std::string& json) {
  return "kestry-answer-v1." + base::Base64UrlEncode(base::AsBytes(json));
}

TEST(ShareCommand, RefusedWordsPrintTheUsage) {
  // 59s and 1801s lie one second outside the range whose ends, 60s and 30m, are accepted in the
  // next test. 90500ms is inside that range and refused all the same. The log option is refused
  // here without --v2, with a relative path and when given twice.
  const std::vector<std::vector<std::string>> rows = {
      {"--v2", "--v2"},
      {"--expires", "59s"},
      {"--expires", "1801s"},
      {"--expires", "90500ms"},
      {"--expires"},
      {"--expires", "ten"},
      {"--allow", "file"},
      {"--allow"},
      {"--bogus"},
      {"extra"},
      {"--diagnostic-log", "/tmp/kestry.log"},
      {"--v2", "--diagnostic-log", "relative.log"},
      {"--v2", "--diagnostic-log", "/a", "--diagnostic-log", "/b"},
      {"join"},
      {"join", "--v2", "--expires", "5m"},
      {"join", "--v2", "--allow", "message"},
      {"join", "--v2", "--v2"},
  };
  for (const auto& words : rows) {
    SCOPED_TRACE(testing::PrintToString(words));
    // The empty output shows that the words are checked before the preview is printed.
    EXPECT_EQ(DispatchShare(words, ""), (Outcome{2, "", kShareUsage}));
  }
}

TEST(ShareCommand, AcceptedWordsShowInThePreview) {
  // The last --expires wins, so 5m followed by 7m shows 7m0s. Durations are printed in a normal
  // form: 0.5h becomes 30m0s and 60s becomes 1m0s. Repeating --allow is accepted.
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"--expires", "60s"}, "1m0s"},
      {{"--expires", "30m"}, "30m0s"},
      {{"--expires", "5m", "--expires", "7m"}, "7m0s"},
      {{"--expires", "1m30s"}, "1m30s"},
      {{"--expires", "0.5h"}, "30m0s"},
      {{"--allow", "message", "--allow", "message.v1"}, "10m0s"},
  };
  for (const auto& [words, duration] : rows) {
    SCOPED_TRACE(testing::PrintToString(words));
    EXPECT_EQ(DispatchShare(words, ""), (Outcome{1, Preview(false, duration), kInputClosed}));
  }
}

TEST(ShareCommand, ConnectPageAddresses) {
  // Plain HTTP is accepted for loopback hosts, and the preview shows the address as given, with
  // LOCALHOST still in capitals.
  for (const std::string url :
       {"http://LOCALHOST:8080/connect", "http://[::1]:9/connect", "http://127.0.0.2/connect"}) {
    EXPECT_EQ(DispatchShare({"--v2"}, "", url),
              (Outcome{1, Preview(true, "10m0s", url), kInputClosed}));
  }
  // Each address departs from the accepted form in one way, among them HTTPS on loopback, a
  // trailing slash, a query, a fragment, a user name, a host that is not loopback and another
  // scheme.
  for (const std::string url : {"https://127.0.0.1/connect", "http://127.0.0.1:9/connect/",
                                "http://127.0.0.1:9/connect?x=1", "http://127.0.0.1:9/connect#f",
                                "http://user@127.0.0.1:9/connect", "http://example.invalid/connect",
                                "ftp://127.0.0.1/connect"}) {
    EXPECT_EQ(DispatchShare({}, "", url),
              (Outcome{1, "", "KESTRY_SHARE_FAILED: SHARE_CONNECT_URL_INVALID\n"}));
    // The joiner takes a bad address as an argument fault.
    EXPECT_EQ(DispatchShare({"join", "--v2"}, "", url), (Outcome{2, "", kShareUsage}));
  }
  // Without a setting the built-in page is an HTTPS address.
  Outcome o = DispatchShare({}, "", "");
  // The page is expected to be accepted, so the run gets as far as the consent prompt and ends
  // there for lack of input.
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, kInputClosed);
  EXPECT_TRUE(
      std::regex_search(o.out, std::regex("\nconnect page: https://[A-Za-z0-9.-]+/connect\n")))
      << o.out;
}

TEST(ShareCommand, DiagnosticLogAcceptedWithV2OnBothSides) {
  // Has to be a writable array, because mkdtemp puts the chosen name in place of the six X
  // characters.
  char dir[] = "/tmp/kestry-cli-share-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/events.log";
  // Creates an empty file and closes it at once, so both runs below get the path of an existing
  // file.
  std::ofstream(log).close();
  EXPECT_EQ(DispatchShare({"--v2", "--diagnostic-log", log}, ""),
            (Outcome{1, Preview(true), kInputClosed}));
  EXPECT_EQ(DispatchShare({"join", "--v2", "--diagnostic-log", log}, ""),
            (Outcome{1, kJoinPrompt, kInputClosed}));
  // Reached even when a comparison above fails, since EXPECT_EQ does not leave the test.
  std::filesystem::remove_all(dir);
}

TEST(ShareCommand, ConsentYesGoesOnOtherAnswersEnd) {
  // Case, blanks around the word and a carriage return make no difference. Both outcomes end the
  // program, so the code tells them apart: 1 means that consent was given and the input ran out
  // later, 4 means refusal.
  for (const std::string answer : {"y\n", "Y\n", "yes\n", "YeS\n", "  y  \n", "y\r\n"}) {
    Outcome o = DispatchShare({"--v2"}, answer);
    EXPECT_EQ(o.code, 1) << answer;
    EXPECT_EQ(o.err, kInputClosed) << answer;
    EXPECT_TRUE(o.out.starts_with(Preview(true))) << answer;
    EXPECT_TRUE(std::regex_search(o.out, kInvitation)) << answer << o.out;
  }
  for (bool v2 : {false, true}) {
    // "ye" and "yy" show that the whole word has to match, not just its first letter, and an empty
    // line counts as no.
    for (const std::string answer : {"yy\n", "ye\n", "n\n", "\n", "no\n"}) {
      Outcome o =
          DispatchShare(v2 ? std::vector<std::string>{"--v2"} : std::vector<std::string>{}, answer);
      EXPECT_EQ(o, (Outcome{4, Preview(v2), "KESTRY_SHARE_ENDED: SHARE_CONSENT_DENIED\n"}))
          << v2 << " " << answer;
    }
  }
  // The joiner's refusal.
  Outcome o = DispatchShare({"join", "--v2"}, InitiatorLink(true) + "\nn\n");
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(o.err, "KESTRY_SHARE_ENDED: SHARE_CONSENT_DENIED\n");
  EXPECT_TRUE(o.out.ends_with("Allow connection? [y/N]: ")) << o.out;
  // After a refusal the joiner must not have printed an answer token, which would let the
  // initiator go on.
  EXPECT_EQ(o.out.find("kestry-answer-v1."), std::string::npos);
}

// Cuts the input off one step later each time: initiator at consent, initiator at the answer,
// joiner at the link, joiner at consent. Each ends with the same line and code 1.
TEST(ShareCommand, EndOfInputAtEachStep) {
  EXPECT_EQ(DispatchShare({"--v2"}, ""), (Outcome{1, Preview(true), kInputClosed}));
  Outcome o = DispatchShare({"--v2"}, "y\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, kInputClosed);
  EXPECT_TRUE(std::regex_search(o.out, kInvitation)) << o.out;
  EXPECT_EQ(DispatchShare({"join", "--v2"}, ""), (Outcome{1, kJoinPrompt, kInputClosed}));
  o = DispatchShare({"join", "--v2"}, InitiatorLink(true) + "\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, kInputClosed);
  // A line beyond 65536 bytes.
  o = DispatchShare({"--v2"}, std::string(70000, 'y') + "\n");
  // The line of 70000 bytes is reported as invalid input and not as closed input or a refusal, so
  // its length is judged before its content.
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "KESTRY_SHARE_FAILED: SHARE_INPUT_INVALID\n");
}

TEST(ShareCommand, BadAnswersEndTheInitiator) {
  // Another initiator's offer, and forms of it.
  const LinkParts other = SplitLink(InitiatorLink(true));
  // The offer is the record's last member.
  const size_t at = other.json.find("\"offer\":");
  // The substring below is cut at this position, so the test has to stop here if the member is
  // missing.
  ASSERT_NE(at, std::string::npos) << other.json;
  // Skips the 8 characters of "offer": and leaves out the closing brace of the record, hence 9.
  // For {"a":1,"offer":{"v":1}} at is 7 and the size 23, which gives 7 characters from 15:
  // {"v":1}.
  const std::string offer = other.json.substr(at + 8, other.json.size() - at - 9);
  // From a bare prefix to an offer sent back as an answer. The last token has 60017 characters,
  // under the limit of 65536 for a line, so it is refused as an answer and not as input.
  const std::vector<std::string> tokens = {
      "kestry-answer-v1.",
      "kestry-answer-v2." + base::Base64UrlEncode(base::AsBytes(std::string("{}"))),
      "garbage",
      AnswerToken(offer),
      AnswerToken(Replaced(offer, "\"version\":1", "\"version\":2")),
      AnswerToken("{}"),
      AnswerToken(Respaced(offer, ", ", ": ")) + "=",
      "kestry-answer-v1." + std::string(60000, 'A'),
  };
  for (const std::string& token : tokens) {
    // The "y" line comes first so that the token is read at the answer prompt and not taken as the
    // reply to the consent question.
    Outcome o = DispatchShare({"--v2"}, "y\n" + token + "\n");
    EXPECT_EQ(o.code, 1) << token.substr(0, 80);
    EXPECT_EQ(o.err, "KESTRY_SHARE_FAILED: SHARE_ANSWER_INVALID\n") << token.substr(0, 80);
    EXPECT_EQ(o.out.find("Connected:"), std::string::npos);
  }
}

TEST(ShareCommand, BadLinksEndTheJoinerBeforeAnyPreview) {
  // One good link serves as the pattern, and the rows below alter it in one respect, so a refusal
  // can be put down to that change.
  const std::string link = InitiatorLink(true);
  const LinkParts parts = SplitLink(link);
  ASSERT_FALSE(parts.json.empty());
  // Puts new JSON or another version into the link while keeping the address and the secret.
  auto relink = [&](const std::string& json, const std::string& version = "v2") {
    return parts.address + "#x6." + version + "." + parts.secret + "." +
           base::Base64UrlEncode(base::AsBytes(json));
  };
  auto record = base::json::ReadStrict(parts.json);
  ASSERT_TRUE(record.ok());
  // The expiry differs from run to run, so it is read from the record to build the exact text that
  // Replaced has to find.
  const std::string expires = std::to_string(*record->Find("expiresAtUnixMs")->ToInt64());
  const int64_t past = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       1;
  // Covers the limits, an unknown member, other spacing, an expiry one millisecond in the past and
  // 59999 ms, just under the minute that is accepted. The later rows leave the JSON alone and
  // change the link around it, such as a secret cut to 42 characters.
  const std::vector<std::string> bad = {
      relink(Replaced(parts.json, "\"maxBytes\":16384,", "\"maxBytes\":16777216,")),
      relink(parts.json.substr(0, parts.json.size() - 1) + ",\"extra\":1}"),
      relink(Respaced(parts.json, ",", ": ")),
      relink(Replaced(parts.json, "\"expiresAtUnixMs\":" + expires + ",",
                      "\"expiresAtUnixMs\":" + std::to_string(past) + ",")),
      relink(Replaced(parts.json, "\"durationMs\":600000,", "\"durationMs\":59999,")),
      link + ".x",
      Replaced(link, "#x6.v2." + parts.secret, "#x6.v2." + parts.secret.substr(0, 42)),
      link + "=",
      Replaced(link, kConnect, "https://example.invalid/connect"),
      Replaced(link, "/connect#", "/connect?a=1#"),
      "not a link",
  };
  // The output holds the paste prompt and nothing more, so the link was refused before anything
  // from it was shown.
  for (const std::string& text : bad) {
    EXPECT_EQ(DispatchShare({"join", "--v2"}, text + "\n"),
              (Outcome{1, kJoinPrompt, "KESTRY_SHARE_FAILED: SHARE_V2_INVITATION_INVALID\n"}))
        << text.substr(0, 100);
  }
  // A line-chat link is refused the same way, and named.
  EXPECT_EQ(DispatchShare({"join", "--v2"}, relink(parts.json, "v1") + "\n"),
            (Outcome{1, kJoinPrompt,
                     "KESTRY_SHARE_FAILED: SHARE_V2_INVITATION_INVALID: this is a line-chat link "
                     "(#x6.v1.) for a browser; paste the link that kestry share --v2 printed "
                     "(#x6.v2.)\n"}));
  // The right form, but the offer is sealed under another secret.
  auto other = base::crypto::RandomBytes(32);
  ASSERT_TRUE(other.ok());
  // The new secret also encodes to 43 characters, so the link keeps its form and the error names
  // the offer instead of the invitation.
  EXPECT_EQ(DispatchShare({"join", "--v2"},
                          Replaced(link, parts.secret, base::Base64UrlEncode(*other)) + "\n"),
            (Outcome{1, kJoinPrompt, "KESTRY_SHARE_FAILED: SHARE_OFFER_INVALID\n"}));
}

}  // namespace
}  // namespace kestry::cli
