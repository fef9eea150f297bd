/*
 * Drives the signed task command from its option words to its exit code, then its helper functions
 * on their own, comparing the printed text exactly wherever it is predictable. Two fixtures write
 * a fresh key, a definition and its signature into a temporary directory and build command words
 * that point at them. Tests that must answer with the real phrase run the command on a second
 * thread with a pipe as input: WatchedWriter holds the test until the prompt has appeared,
 * PhraseFrom cuts the phrase out, and the answer goes into the pipe. The command thread has to be
 * joined before its exit code is read.
 */
#include "internal/cli/task.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/cli/cli.h"

namespace kestry::cli {
namespace {

namespace fs = std::filesystem;

const char kDefinition[] =
    R"({"schema":1,"id":"disk.report","version":2,"executable":"/usr/bin/df",)"
    R"("executableSha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("arguments":[{"literal":"-h","parameter":""},{"literal":null,"parameter":"unit"}],)"
    R"("parameters":[{"name":"unit","kind":"enum","values":["k","m"],"minimum":0,"maximum":0}],)"
    R"("workingDirectory":"/","environment":{"LC_ALL":"C","TZ":"\u003cUTC\u003e"},"timeoutMs":1500,)"
    R"("maximumOutputBytes":4096,"privilege":"current-user","sideEffects":"Reads \u0026 reports",)"
    R"("cleanup":"Nothing to clean"})";

// Builds the preview block for kDefinition with unit=m, so the null argument becomes "m". The
// digest is computed here from the definition's bytes and listed as decimal numbers, one per line.
// The timeout appears twice in different units: 1500 ms is also shown as 1500000000 nanoseconds.
std::string ExpectedResolvedAction() {
  std::string digest;
  for (uint8_t b : base::crypto::Sha256(base::AsBytes(kDefinition))) {
    digest += "      " + std::to_string(b) + ",\n";
  }
  digest.resize(digest.size() - 2);  // the last element has no comma
  // The resize took off both the comma and the line break, so the line break is put back before
  // the closing bracket.
  digest += "\n";
  return "{\n"
         "  \"resolvedAction\": {\n"
         "    \"ID\": \"disk.report\",\n"
         "    \"Version\": 2,\n"
         "    \"DefinitionDigest\": [\n" +
         digest +
         "    ],\n"
         "    \"Executable\": \"/usr/bin/df\",\n"
         "    \"ExecutableSHA256\": "
         "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\n"
         "    \"Arguments\": [\n"
         "      \"-h\",\n"
         "      \"m\"\n"
         "    ],\n"
         "    \"WorkingDirectory\": \"/\",\n"
         "    \"Environment\": {\n"
         "      \"LC_ALL\": \"C\",\n"
         "      \"TZ\": \"\\u003cUTC\\u003e\"\n"
         "    },\n"
         "    \"Timeout\": 1500000000,\n"
         "    \"MaximumOutputBytes\": 4096,\n"
         "    \"Privilege\": \"current-user\",\n"
         "    \"SideEffects\": \"Reads \\u0026 reports\",\n"
         "    \"Cleanup\": \"Nothing to clean\"\n"
         "  },\n"
         "  \"timeoutMs\": 1500,\n"
         "  \"resultOutputEncoding\": \"base64\",\n"
         "  \"registrationPersistence\": \"this invocation only; no persistent rollback "
         "protection\"\n"
         "}\n";
}

// The result block of a run that never started the executable. It is still printed when the
// platform step refuses, with the output as null and not as an empty string.
const char kEmptyResult[] =
    "{\n"
    "  \"taskResult\": {\n"
    "    \"Started\": false,\n"
    "    \"ExitCode\": 0,\n"
    "    \"Output\": null,\n"
    "    \"CleanupVerified\": false\n"
    "  }\n"
    "}\n";

// A writer that lets a test wait until some text has been written.
class WatchedWriter : public io::Writer {
 public:
  // The command may split its text over several writes, so pieces are collected and a waiter
  // searches the whole text again after each one. The lock is released before the notification so
  // that a woken waiter can take it at once.
  base::Error Write(base::ByteView data) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(base::AsText(data));
    }
    cv_.notify_all();
    return base::Error();
  }
  // Waits until `needle` was written or the command finished without it.
  std::string WaitFor(std::string_view needle) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before the first sleep, so text written before this call counts as
    // well. Testing finished_ too keeps the test from hanging when the command fails before it
    // prints the needle; the next check then reports that.
    cv_.wait(lock, [&] { return finished_ || text_.find(needle) != std::string::npos; });
    EXPECT_NE(text_.find(needle), std::string::npos) << "command ended before " << needle;
    return text_;
  }
  // Called on the command's thread after the command has returned. Without it, a WaitFor whose
  // text never comes would block forever.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  // Guards text_ and finished_, which the command's thread writes while the test's thread reads
  // them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool finished_ = false;
};

// Takes 24 characters after the opening quote: 8 for "approve " and 16 for the hexadecimal digits.
// A longer or shorter phrase would be cut wrongly here, so a change of its length must be made
// here too.
std::string PhraseFrom(const std::string& output) {
  const std::string marker = "Type \"";
  size_t at = output.find(marker);
  EXPECT_NE(at, std::string::npos);
  return output.substr(at + marker.size(), 24);
}

// Calls runNamedTask directly, with a single key pair and a definition whose executable digest is
// made up. The files are made anew for each test, so a test may add or replace files freely.
class TaskCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/kestry-task-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto seed = base::crypto::Ed25519GenerateSeed();
    ASSERT_TRUE(seed.ok());
    // Sign reads seed_, so the seed must be stored before the signature file is written below.
    seed_ = std::move(*seed);
    auto pub = base::crypto::Ed25519PublicKey(seed_.view());
    ASSERT_TRUE(pub.ok());
    // With the line break this file has 65 bytes, one below the 66-byte limit; the signature file
    // has 129 of its 130. The command therefore has to strip white space before it decodes the
    // digits.
    Put("key.hex", base::HexEncode(*pub) + "\n");
    Put("def.json", kDefinition);
    Put("sig.hex", Sign(kDefinition) + "\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The stream is a temporary that is flushed and closed at the end of the statement, so the
  // command can read the complete file right afterwards.
  void Put(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  // The signature covers what namedtask::SignatureInput makes of the text, not the bare text. The
  // returned hexadecimal text has no line break; callers add one where they want it.
  std::string Sign(std::string_view text) {
    auto sig =
        base::crypto::Ed25519Sign(seed_.view(), namedtask::SignatureInput(base::AsBytes(text)));
    EXPECT_TRUE(sig.ok());
    return base::HexEncode(*sig);
  }
  // The extra words follow a complete set of options. A repeated file or key option therefore
  // replaces the default given before it, which the error tests use to swap in one bad file, while
  // a repeated "--param" adds to unit=m.
  std::vector<std::string> Words(const std::string& verb, std::vector<std::string> extra = {}) {
    std::vector<std::string> w = {
        verb,          "--definition",  Path("def.json"), "--signature", Path("sig.hex"),
        "--trust-key", Path("key.hex"), "--key-id",       "local",       "--param",
        "unit=m"};
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
  }
  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };
  // Runs on the test's own thread, so the whole input has to be known in advance. A test that must
  // answer with the phrase just shown needs a thread and a pipe instead.
  Outcome Run(const std::vector<std::string>& words, io::Reader* in,
              base::ContextPtr ctx = base::Background()) {
    io::StringWriter out, err;
    int code = runNamedTask(ctx, words, in, &out, &err);
    return {code, out.Text(), err.Text()};
  }
  // The empty input is enough for a preview, which asks nothing, and for commands that fail before
  // the prompt.
  Outcome Run(const std::vector<std::string>& words) {
    io::MemoryReader in("");
    return Run(words, &in);
  }

  fs::path dir_;
  base::SecretBytes seed_;
};

// The comparison covers the full output, so a prompt or a result block printed by a preview would
// fail it.
TEST_F(TaskCommand, PreviewPrintsOnlyTheResolvedAction) {
  Outcome o = Run(Words("preview"));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, ExpectedResolvedAction());
}

// One or two dashes are accepted, with the value after "=" or as the next word. In "-param=unit=m"
// the option ends at the first "=", leaving unit=m to be split again as name and value. A final
// "--" ends the options and is harmless with nothing behind it.
TEST_F(TaskCommand, OptionForms) {
  const std::vector<std::string> single_dash_equals = {"preview",
                                                       "-definition=" + Path("def.json"),
                                                       "-signature",
                                                       Path("sig.hex"),
                                                       "--trust-key=" + Path("key.hex"),
                                                       "-key-id=local",
                                                       "-param=unit=m",
                                                       "--"};
  Outcome o = Run(single_dash_equals);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, ExpectedResolvedAction());
}

// Every mistake in the words gives the same code, exit code 1 and no output, whether the option
// parser, the parameter list or the definition's own parameter rules refuse it.
TEST_F(TaskCommand, ArgumentErrors) {
  const std::string arguments = "NAMED_TASK_ARGUMENTS_INVALID\n";
  // Words already holds unit=m, so the 16 added names p0 to p15 make 17 parameters, one more than
  // allowed.
  std::vector<std::string> seventeen = Words("preview");
  for (int i = 0; i < 16; ++i) {
    seventeen.push_back("--param");
    seventeen.push_back("p" + std::to_string(i) + "=1");
  }
  // Most rows append one mistake to an otherwise valid command, so nothing else can explain the
  // refusal. The sizes sit just past the limits: a name of 65 bytes against 64 and a value of 257
  // against 256. Help options are refused like unknown ones, and words after "--" count as
  // leftovers even when they look like options. The last row gives unit the value g, which is not
  // among k and m.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, arguments},
      {{"show"}, arguments},
      {{"Preview"}, arguments},
      {{"preview"}, arguments},
      {{"preview", "--definition", Path("def.json")}, arguments},
      {Words("preview", {"--key-id="}), arguments},
      {Words("preview", {"--signature", ""}), arguments},
      {Words("preview", {"--unknown", "x"}), arguments},
      {Words("preview", {"-h"}), arguments},
      {Words("preview", {"--help"}), arguments},
      {Words("preview", {"--key-id"}), arguments},
      {Words("preview", {"---key-id", "x"}), arguments},
      {Words("preview", {"--=x"}), arguments},
      {Words("preview", {"leftover"}), arguments},
      {Words("preview", {"--", "--key-id", "local"}), arguments},
      {Words("preview", {"-", "x"}), arguments},
      {Words("preview", {"--param", "unit=m"}), arguments},
      {Words("preview", {"--param", "noequals"}), arguments},
      {Words("preview", {"--param", std::string(65, 'n') + "=1"}), arguments},
      {Words("preview", {"--param", "v=" + std::string(257, 'v')}), arguments},
      {seventeen, arguments},
      // Well-formed options, but not the declared parameters.
      {Words("preview", {"--param", "extra=1"}), arguments},
      {{"preview", "--definition", Path("def.json"), "--signature", Path("sig.hex"), "--trust-key",
        Path("key.hex"), "--key-id", "local"},
       arguments},
      {{"preview", "--definition", Path("def.json"), "--signature", Path("sig.hex"), "--trust-key",
        Path("key.hex"), "--key-id", "local", "--param", "unit=g"},
       arguments},
  };
  for (const auto& [words, err] : cases) {
    Outcome o = Run(words);
    // The brackets keep empty words and word boundaries visible in a failure message.
    std::string name;
    for (const auto& w : words) name += "[" + w + "]";
    EXPECT_EQ(o.code, 1) << name;
    EXPECT_EQ(o.err, err) << name;
    EXPECT_EQ(o.out, "") << name;
  }
}

// A file of the wrong kind or size is a definition error even when it is the signature file. A
// file that cannot be opened keeps its system error, for which taskFailure has no code of its own,
// so it ends as NAMED_TASK_FAILED.
TEST_F(TaskCommand, FileErrors) {
  fs::create_directory(Path("dir"));
  Put("sig131.hex", std::string(131, 'a'));
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here. The
  // case therefore also shows that the command refuses the FIFO without getting stuck on it.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // One byte over TaskDefinitionFileLimit, just as the 131-byte signature is one over its own
  // limit.
  Put("def-big.json", std::string(16385, ' '));
  const std::string definition_invalid = "NAMED_TASK_DEFINITION_INVALID\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {Words("preview", {"--signature", Path("sig131.hex")}), definition_invalid},
      {Words("preview", {"--signature", Path("dir")}), definition_invalid},
      {Words("preview", {"--definition", Path("fifo")}), definition_invalid},
      {Words("preview", {"--definition", Path("def-big.json")}), definition_invalid},
      {Words("preview", {"--trust-key", Path("missing")}), "NAMED_TASK_FAILED\n"},
  };
  for (const auto& [words, err] : cases) {
    Outcome o = Run(words);
    EXPECT_EQ(o.code, 1) << words[words.size() - 1];
    EXPECT_EQ(o.err, err) << words[words.size() - 1];
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(TaskCommand, KeyAndSignatureErrors) {
  const std::string key = std::string(base::AsText(*readTaskFile(Path("key.hex"), 66)));
  const std::string sig = std::string(base::AsText(*readTaskFile(Path("sig.hex"), 130)));
  // 62 digits decode cleanly but give 31 bytes, one too few for an Ed25519 public key.
  Put("key31.hex", key.substr(0, 62));
  // 127 digits are an odd number, so the last one has no partner and the text is no valid
  // hexadecimal.
  Put("sig-odd.hex", sig.substr(0, 127));
  // A genuine signature by the right key, but over the definition with one blank added.
  Put("sig-other.hex", Sign(std::string(kDefinition) + " "));
  // Index 10 is the 1 of "schema":1, and an X there is no valid JSON. The expected answer is still
  // the signature error, so a definition that does not match its signature is reported as such and
  // not as a syntax error.
  Put("def-tampered.json", std::string(kDefinition).replace(10, 1, "X"));
  // The last row changes only the case of the key ID, which is reported as a definition error and
  // not as a signature error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {Words("preview", {"--trust-key", Path("key31.hex")}), "NAMED_TASK_SIGNATURE_INVALID\n"},
      {Words("preview", {"--signature", Path("sig-odd.hex")}), "NAMED_TASK_SIGNATURE_INVALID\n"},
      {Words("preview", {"--signature", Path("sig-other.hex")}), "NAMED_TASK_SIGNATURE_INVALID\n"},
      {Words("preview", {"--definition", Path("def-tampered.json")}),
       "NAMED_TASK_SIGNATURE_INVALID\n"},
      {Words("preview", {"--key-id", "Local"}), "NAMED_TASK_DEFINITION_INVALID\n"},
  };
  for (const auto& [words, err] : cases) {
    Outcome o = Run(words);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, err) << words[words.size() - 1];
  }
}

// Both files are filled exactly to their limits with white space around the digits. The limit thus
// applies to the file as it is on disk, before trimming, and upper-case digits decode to the same
// bytes.
TEST_F(TaskCommand, UpperCaseHexAndWhiteSpaceAccepted) {
  std::string key = std::string(base::AsText(*readTaskFile(Path("key.hex"), 66)));
  std::string sig = std::string(base::AsText(*readTaskFile(Path("sig.hex"), 130)));
  for (char& c : key) c = static_cast<char>(toupper(c));
  for (char& c : sig) c = static_cast<char>(toupper(c));
  Put("key-upper.hex", "\t" + key.substr(0, 64) + "\n");  // 66 bytes, the limit
  Put("sig-upper.hex", "\n" + sig.substr(0, 128) + " ");  // 130 bytes
  Outcome o = Run(Words(
      "preview", {"--trust-key", Path("key-upper.hex"), "--signature", Path("sig-upper.hex")}));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, ExpectedResolvedAction());
}

// Only a matching phrase leads past the approval, where the run ends with
// NAMED_TASK_PLATFORM_UNSUPPORTED and exit code 1. A wrong phrase would give exit code 4 instead,
// so the code tells the two apart.
TEST_F(TaskCommand, RunWithTheTypedPhraseReachesThePlatformStep) {
  auto [reader, writer] = io::NewPipe();
  WatchedWriter out;
  io::StringWriter err;
  int code = -1;
  // The thread borrows the reader and the locals by reference or raw pointer, so the join must
  // come before they go out of scope.
  std::thread t([&, r = reader.get()] {
    code = runNamedTask(base::Background(), Words("run"), r, &out, &err);
    out.Finish();
  });
  // Waiting for the last words of the prompt ensures that the block and the phrase before them are
  // complete.
  const std::string shown = out.WaitFor("Ctrl+C cancels.\n");
  const std::string phrase = PhraseFrom(shown);
  // Since PhraseFrom always cuts at 24 characters, finding the closing quote right behind them
  // here is what pins the phrase's length.
  EXPECT_EQ(shown, ExpectedResolvedAction() + "Type \"" + phrase +
                       "\" to execute this resolved action; anything else denies. Ctrl+C "
                       "cancels.\n");
  ASSERT_EQ(phrase.substr(0, 8), "approve ");
  ASSERT_EQ(phrase.find_first_not_of("0123456789abcdef", 8), std::string::npos) << phrase;
  // Blanks around the phrase are trimmed; "\r\n" line ends are accepted.
  EXPECT_TRUE(writer->WriteString("  " + phrase + " \r\nleft for the next reader\n").ok());
  t.join();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.Text(), "NAMED_TASK_PLATFORM_UNSUPPORTED\n");
  EXPECT_EQ(out.Text(), shown + kEmptyResult);
  // Nothing after the answer line was consumed.
  std::string rest(64, '\0');
  // The writer's end is still open and its second line was sent together with the answer. Had the
  // command read ahead in larger pieces, that line would be missing here.
  auto n = reader->Read(base::MutableByteView(reinterpret_cast<uint8_t*>(rest.data()), 64));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(rest.substr(0, *n), "left for the next reader\n");
}

// Each input refuses the run after the block and the prompt have been shown. An answer that is
// read but wrong, or missing, gives exit code 4; one of 200 bytes overflows the line buffer and
// ends as a general failure with 1.
TEST_F(TaskCommand, RunRefusals) {
  struct Case {
    std::string input;
    int code;
    std::string err;
  };
  // The third input has the right form but not the digits of this run. An empty input ends before
  // any line, while a lone line break is a line with an empty answer.
  const std::vector<Case> cases = {
      {"", 4, "NAMED_TASK_APPROVAL_INVALID\n"},
      {"\n", 4, "NAMED_TASK_APPROVAL_INVALID\n"},
      {"approve 0000000000000000\n", 4, "NAMED_TASK_APPROVAL_INVALID\n"},
      {"y\n", 4, "NAMED_TASK_APPROVAL_INVALID\n"},
      {std::string(200, 'a') + "\n", 1, "NAMED_TASK_FAILED\n"},
  };
  for (const Case& c : cases) {
    io::MemoryReader in(c.input);
    Outcome o = Run(Words("run"), &in);
    EXPECT_EQ(o.code, c.code) << c.input;
    EXPECT_EQ(o.err, c.err) << c.input;
    // The digits change with every run, so only the fixed start of the prompt can be compared.
    EXPECT_TRUE(o.out.starts_with(ExpectedResolvedAction() + "Type \"approve "));
    EXPECT_EQ(o.out.find("taskResult"), std::string::npos);
  }
}

// Both variants start from the phrase really shown and spoil one character, which needs the pipe.
// They show that the comparison respects case and does not accept a mere beginning of the phrase.
TEST_F(TaskCommand, WrongCaseOrMissingDigitIsRefused) {
  for (int variant = 0; variant < 2; ++variant) {
    auto [reader, writer] = io::NewPipe();
    WatchedWriter out;
    io::StringWriter err;
    int code = -1;
    std::thread t([&, r = reader.get()] {
      code = runNamedTask(base::Background(), Words("run"), r, &out, &err);
      out.Finish();
    });
    std::string phrase = PhraseFrom(out.WaitFor("Ctrl+C cancels.\n"));
    if (variant == 0) {
      phrase[0] = 'A';
    } else {
      phrase.pop_back();
    }
    EXPECT_TRUE(writer->WriteString(phrase + "\n").ok());
    t.join();
    EXPECT_EQ(code, 4);
    EXPECT_EQ(err.Text(), "NAMED_TASK_APPROVAL_INVALID\n");
  }
}

// Nothing is written and the pipe stays open, so only the cancellation can release the command. A
// plain blocking read would hang at the join.
TEST_F(TaskCommand, CancelWhileThePromptWaits) {
  auto [reader, writer] = io::NewPipe();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  WatchedWriter out;
  io::StringWriter err;
  int code = -1;
  std::thread t([&, r = reader.get(), c = ctx] {
    code = runNamedTask(c, Words("run"), r, &out, &err);
    out.Finish();
  });
  // Cancelling before the prompt appears would test an earlier stop, so the test waits for it
  // first.
  out.WaitFor("Ctrl+C cancels.\n");
  cancel();
  t.join();  // the command returned: no reader is left behind
  EXPECT_EQ(code, 4);
  EXPECT_EQ(err.Text(), "NAMED_TASK_CANCELED\n");
  // A reading thread left behind by the command could swallow this line; the read below shows that
  // it still reaches the next reader.
  EXPECT_TRUE(writer->WriteString("still here\n").ok());
  std::string rest(64, '\0');
  auto n = reader->Read(base::MutableByteView(reinterpret_cast<uint8_t*>(rest.data()), 64));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(rest.substr(0, *n), "still here\n");
}

// A reader that cannot be waited on with a context.
class UnwaitableReader : public io::Reader {
 public:
  // Wraps a reader that the command would accept and hides its kind, so only the type makes the
  // difference. The inner reader is borrowed and must outlive this object.
  explicit UnwaitableReader(io::Reader& inner) : inner_(inner) {}
  base::Result<size_t> Read(base::MutableByteView out) override { return inner_.Read(out); }

 private:
  io::Reader& inner_;
};

// A reader whose wait cannot be cut short is refused instead of risking a read that never ends.
// The inner text must remain whole, which shows that no byte was taken. A null reader gets the
// same answer.
TEST_F(TaskCommand, OtherReaderKindsAreNotRead) {
  io::MemoryReader inner("approve whatever\n");
  UnwaitableReader in(inner);
  Outcome o = Run(Words("run"), &in);
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(o.err, "NAMED_TASK_APPROVAL_INVALID\n");
  EXPECT_EQ(inner.Remaining(), "approve whatever\n");
  Outcome none = Run(Words("run"), nullptr);
  EXPECT_EQ(none.code, 4);
  EXPECT_EQ(none.err, "NAMED_TASK_APPROVAL_INVALID\n");
}

// Adds the word "task", which the dispatcher removes before the command sees the rest, and expects
// the same block as a direct call.
TEST_F(TaskCommand, DispatchedThroughTheDispatcher) {
  io::MemoryReader in("");
  io::StringWriter out, err;
  std::vector<std::string> words = Words("preview");
  words.insert(words.begin(), "task");
  EXPECT_EQ(runContext(base::Background(), words, &in, &out, &err, "", true), 0);
  EXPECT_EQ(out.Text(), ExpectedResolvedAction());
}

// ---- A task of a real executable, with an integer parameter ----

// The definition text of logs.rotate for an executable with this digest.
std::string RotateDefinition(const std::string& sha256) {
  return R"({"schema":1,"id":"logs.rotate","version":7,"executable":"/bin/sh",)"
         R"("executableSha256":")" +
         sha256 +
         R"(","arguments":[{"literal":"-c","parameter":""},)"
         R"({"literal":"rotate \"$1\" \u0026 keep \u003c$2\u003e","parameter":""},)"
         R"({"literal":null,"parameter":"target"},{"literal":null,"parameter":"keep"}],)"
         R"("parameters":[{"name":"target","kind":"enum","values":["app","web"],"minimum":0,)"
         R"("maximum":0},{"name":"keep","kind":"integer","values":null,"minimum":-5,"maximum":30}],)"
         R"("workingDirectory":"/tmp","environment":{"LANG":"C.UTF-8","ROTATE_MODE":"größe"},)"
         R"("timeoutMs":2500,"maximumOutputBytes":1024,"privilege":"current-user",)"
         R"("sideEffects":"Renames log files \u0026 removes old ones","cleanup":"None needed"})";
}

// Goes through runContext and names a real executable with its true digest. It holds two key
// pairs, so a correct signature by the wrong signer can be tried as well.
class RotateTask : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestry-task-rotate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Uses the command's own file reader with a limit of 1 << 24 bytes, or 16 MiB. It follows
    // symbolic links, which matters because /bin/sh is often one.
    auto sh = readTaskFile("/bin/sh", 1 << 24);
    ASSERT_TRUE(sh.ok()) << sh.error().text();
    sha256_ = base::HexEncode(base::crypto::Sha256(*sh));
    definition_ = RotateDefinition(sha256_);
    // The order fixes the indexes that Sign takes: seeds_[0] belongs to trusted.hex and seeds_[1]
    // to other.hex.
    for (const char* name : {"trusted", "other"}) {
      auto seed = base::crypto::Ed25519GenerateSeed();
      ASSERT_TRUE(seed.ok());
      auto pub = base::crypto::Ed25519PublicKey(seed->view());
      ASSERT_TRUE(pub.ok());
      Put(std::string(name) + ".hex", base::HexEncode(*pub) + "\n");
      // The seed is moved away last, because the public key above is still derived from it.
      seeds_.push_back(std::move(*seed));
    }
    Put("task.json", definition_);
    Put("task.sig", Sign(0, definition_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Put(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  // The key argument is an index into seeds_. The line break is part of the result here, so it can
  // be written to a file as it is.
  std::string Sign(int key, std::string_view text) {
    auto sig = base::crypto::Ed25519Sign(seeds_[key].view(),
                                         namedtask::SignatureInput(base::AsBytes(text)));
    EXPECT_TRUE(sig.ok());
    return base::HexEncode(*sig) + "\n";
  }
  // The dispatcher's words for `verb`.
  std::vector<std::string> Words(const std::string& verb,
                                 const std::string& definition = "task.json",
                                 const std::string& signature = "task.sig",
                                 const std::string& key = "trusted.hex",
                                 std::vector<std::string> params = {"target=web", "keep=-2"}) {
    // The key ID's value is the last word before the parameters. A test that passes no parameters
    // can therefore replace it through back().
    std::vector<std::string> w = {
        "task",          verb,          "--definition", Path(definition), "--signature",
        Path(signature), "--trust-key", Path(key),      "--key-id",       "ops"};
    for (const auto& p : params) {
      w.push_back("--param");
      w.push_back(p);
    }
    return w;
  }
  // The default values match those of Words, so a plain preview or run can be compared without
  // arguments. The digest is taken from definition_, so the block fits only commands that use
  // task.json. The 2500 ms timeout is also shown as 2500000000 nanoseconds.
  std::string ResolvedAction(const std::string& target = "web", const std::string& keep = "-2") {
    std::string digest;
    for (uint8_t b : base::crypto::Sha256(base::AsBytes(definition_))) {
      digest += "      " + std::to_string(b) + ",\n";
    }
    // Drops the last comma and its line break; the line break returns at the start of the next
    // literal.
    digest.resize(digest.size() - 2);
    return "{\n"
           "  \"resolvedAction\": {\n"
           "    \"ID\": \"logs.rotate\",\n"
           "    \"Version\": 7,\n"
           "    \"DefinitionDigest\": [\n" +
           digest +
           "\n    ],\n"
           "    \"Executable\": \"/bin/sh\",\n"
           "    \"ExecutableSHA256\": \"" +
           sha256_ +
           "\",\n"
           "    \"Arguments\": [\n"
           "      \"-c\",\n"
           "      \"rotate \\\"$1\\\" \\u0026 keep \\u003c$2\\u003e\",\n"
           "      \"" +
           target + "\",\n      \"" + keep +
           "\"\n"
           "    ],\n"
           "    \"WorkingDirectory\": \"/tmp\",\n"
           "    \"Environment\": {\n"
           "      \"LANG\": \"C.UTF-8\",\n"
           "      \"ROTATE_MODE\": \"größe\"\n"
           "    },\n"
           "    \"Timeout\": 2500000000,\n"
           "    \"MaximumOutputBytes\": 1024,\n"
           "    \"Privilege\": \"current-user\",\n"
           "    \"SideEffects\": \"Renames log files \\u0026 removes old ones\",\n"
           "    \"Cleanup\": \"None needed\"\n"
           "  },\n"
           "  \"timeoutMs\": 2500,\n"
           "  \"resultOutputEncoding\": \"base64\",\n"
           "  \"registrationPersistence\": \"this invocation only; no persistent rollback "
           "protection\"\n"
           "}\n";
  }
  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };
  // With the default empty input a "run" still shows its block and prompt, then ends as refused
  // because no answer comes.
  Outcome Dispatch(const std::vector<std::string>& words, const std::string& input = "") {
    io::MemoryReader in(input);
    io::StringWriter out, err;
    int code = runContext(base::Background(), words, &in, &out, &err, "", true);
    return {code, out.Text(), err.Text()};
  }
  // Runs "task run" on a pipe and answers its prompt with answer_for(phrase);
  // returns the outcome and the text shown up to the prompt.
  std::pair<Outcome, std::string> RunAnswering(
      const std::function<std::string(const std::string& phrase)>& answer_for) {
    auto [reader, writer] = io::NewPipe();
    WatchedWriter out;
    io::StringWriter err;
    int code = -1;
    std::thread t([&, r = reader.get()] {
      code = runContext(base::Background(), Words("run"), r, &out, &err, "", true);
      out.Finish();
    });
    const std::string shown = out.WaitFor("Ctrl+C cancels.\n");
    // The answer is built only now, since it may depend on the phrase of this very run.
    const std::string answer = answer_for(PhraseFrom(shown));
    // An empty answer means that nothing is written, so the command sees only the end of input.
    if (!answer.empty()) {
      EXPECT_TRUE(writer->WriteString(answer).ok());
    }
    // Closing after the write gives an answer without a line break an end too, so the command
    // cannot wait for more input and the join returns.
    writer->Close();
    t.join();
    return {Outcome{code, out.Text(), err.Text()}, shown};
  }

  fs::path dir_;
  // Kept in the order in which SetUp creates the keys: trusted first, then other.
  std::vector<base::SecretBytes> seeds_;
  std::string sha256_;
  // The signed text of task.json, from which ResolvedAction also computes the expected digest.
  std::string definition_;
};

// The parameters are given in the opposite order, yet the arguments must follow the definition's
// order. The value 30 is the upper bound itself, so the range includes it.
TEST_F(RotateTask, PreviewOfOtherValues) {
  Outcome o =
      Dispatch(Words("preview", "task.json", "task.sig", "trusted.hex", {"keep=30", "target=app"}));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, ResolvedAction("app", "30"));
}

// Each row must leave the output empty, so a refused definition is never shown as if it were a
// resolved action.
TEST_F(RotateTask, RefusalsBeforeAnythingIsShown) {
  Put("other.sig", Sign(1, definition_));
  std::string tampered = definition_;
  // The replacement has the same length and leaves valid JSON, so only the signature can reveal
  // the change.
  tampered.replace(tampered.find("None needed"), 11, "None needeD");
  Put("tampered.json", tampered);
  // Correctly signed but not in canonical form: one extra blank.
  std::string spaced = definition_;
  spaced.replace(spaced.find("\"version\":7"), 11, "\"version\": 7");
  Put("spaced.json", spaced);
  Put("spaced.sig", Sign(0, spaced));
  // Signed by the trusted key, so this definition passes the signature check and is refused for
  // its content: the executable digest must be in lower case.
  std::string upper_sha = sha256_;
  for (char& c : upper_sha) c = static_cast<char>(toupper(c));
  const std::string upper = RotateDefinition(upper_sha);
  Put("upper.json", upper);
  Put("upper.sig", Sign(0, upper));
  auto key = readTaskFile(Path("trusted.hex"), 66);
  ASSERT_TRUE(key.ok());
  Put("short.hex", std::string(base::AsText(*key)).substr(0, 62));  // 31 bytes of key
  Put("big.sig", std::string(131, 'a'));
  fs::create_directory(Path("dir"));
  const std::string signature = "NAMED_TASK_SIGNATURE_INVALID\n";
  const std::string definition = "NAMED_TASK_DEFINITION_INVALID\n";
  const std::string arguments = "NAMED_TASK_ARGUMENTS_INVALID\n";
  std::vector<std::string> leftover = Words("preview");
  leftover.push_back("extra");
  // Built without parameters so that back() is the key ID; with the defaults it would be
  // "keep=-2". The parameters are added afterwards, which leaves the ID as the only mistake.
  std::vector<std::string> key_id = Words("preview", "task.json", "task.sig", "trusted.hex", {});
  key_id.back() = "Ops";
  for (const char* p : {"target=web", "keep=1"}) {
    key_id.push_back("--param");
    key_id.push_back(p);
  }
  // The first two rows are the same mismatch from both sides: the wrong key for a good signature,
  // then the wrong signature for a good key. Among the numbers, 31 is one above the maximum and 01
  // is refused for its form although its value is in range.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {"wrong key", Words("preview", "task.json", "task.sig", "other.hex"), signature},
      {"other signer", Words("preview", "task.json", "other.sig"), signature},
      {"tampered", Words("preview", "tampered.json"), signature},
      {"31-byte key", Words("preview", "task.json", "task.sig", "short.hex"), signature},
      {"not canonical", Words("preview", "spaced.json", "spaced.sig"), definition},
      {"upper-case digest", Words("preview", "upper.json", "upper.sig"), definition},
      {"131-byte signature", Words("preview", "task.json", "big.sig"), definition},
      {"directory", Words("preview", "task.json", "dir"), definition},
      {"missing file", Words("preview", "missing.json"), "NAMED_TASK_FAILED\n"},
      {"missing parameter",
       Words("preview", "task.json", "task.sig", "trusted.hex", {"target=web"}), arguments},
      {"extra parameter",
       Words("preview", "task.json", "task.sig", "trusted.hex", {"target=web", "keep=1", "x=1"}),
       arguments},
      {"enum value",
       Words("preview", "task.json", "task.sig", "trusted.hex", {"target=WEB", "keep=1"}),
       arguments},
      {"out of range",
       Words("preview", "task.json", "task.sig", "trusted.hex", {"target=web", "keep=31"}),
       arguments},
      {"leading zero",
       Words("preview", "task.json", "task.sig", "trusted.hex", {"target=web", "keep=01"}),
       arguments},
      {"repeated parameter",
       Words("preview", "task.json", "task.sig", "trusted.hex", {"keep=1", "keep=2"}), arguments},
      {"parameter without =", Words("preview", "task.json", "task.sig", "trusted.hex", {"keep"}),
       arguments},
      {"leftover word", leftover, arguments},
      {"key id", key_id, definition},
  };
  for (const auto& [name, words, err] : cases) {
    Outcome o = Dispatch(words);
    EXPECT_EQ(o.code, 1) << name;
    EXPECT_EQ(o.out, "") << name;
    EXPECT_EQ(o.err, err) << name;
  }
}

// The output must equal what was shown up to the prompt, so a refused answer prints no result
// block and no second prompt.
TEST_F(RotateTask, WrongApprovalsAndEndsOfInput) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> answer;
    int code;
    std::string err;
  };
  // The text is captured by value, because the returned function is called long after this call
  // has ended.
  auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
  const std::vector<Case> cases = {
      {"other digits", fixed("approve 0000000000000000\n"), 4, "NAMED_TASK_APPROVAL_INVALID\n"},
      {"upper case",
       [](const std::string& phrase) {
         std::string upper = phrase;
         for (char& c : upper) c = static_cast<char>(toupper(c));
         return upper + "\n";
       },
       4, "NAMED_TASK_APPROVAL_INVALID\n"},
      {"missing digit",
       [](const std::string& phrase) { return phrase.substr(0, phrase.size() - 1) + "\n"; }, 4,
       "NAMED_TASK_APPROVAL_INVALID\n"},
      {"yes", fixed("yes\n"), 4, "NAMED_TASK_APPROVAL_INVALID\n"},
      {"blank line", fixed("\n"), 4, "NAMED_TASK_APPROVAL_INVALID\n"},
      {"long answer", fixed(std::string(200, 'a') + "\n"), 1, "NAMED_TASK_FAILED\n"},
      {"empty input", fixed(""), 4, "NAMED_TASK_APPROVAL_INVALID\n"},
  };
  for (const Case& c : cases) {
    auto [o, shown] = RunAnswering(c.answer);
    EXPECT_TRUE(shown.starts_with(ResolvedAction())) << c.name << shown;
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.out, shown) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
  }
}

// With no input the runs are refused, but their output already holds the prompt, so the phrases
// can be compared without a pipe. A phrase seen in one run is thus of no use in the next.
TEST_F(RotateTask, PhraseIsFreshEachRun) {
  const std::string first = PhraseFrom(Dispatch(Words("run")).out);
  const std::string second = PhraseFrom(Dispatch(Words("run")).out);
  EXPECT_TRUE(first.starts_with("approve ")) << first;
  EXPECT_NE(first, second);
}

// ---- helpers ----

TEST(ScanTaskApproval, LineRules) {
  struct Case {
    std::string input;
    bool ok;
    std::string line;  // or the error text
    std::string remaining;
  };
  // 127 bytes is the longest line the 128-byte buffer holds.
  const std::string s127(127, 'x');
  // The end of input closes a line only if something was read: "tail" is accepted and an empty
  // input is not, while a lone line break gives a valid empty line. A "\r" takes up room, so 126
  // characters and "\r\n" fit but 127 and "\r\n" do not. An overflow is noticed on the 128th byte,
  // which is consumed, so the "\n" behind it stays in the input.
  const std::vector<Case> cases = {
      {"abc\nnext", true, "abc", "next"},
      {"abc\r\n", true, "abc", ""},
      {"abc\r\r\n", true, "abc", ""},  // one "\r" dropped, the other is white space
      {"  a b \t\n", true, "a b", ""},
      {"tail", true, "tail", ""},
      {"\n", true, "", ""},
      {"", false, "NAMED_TASK_APPROVAL_INVALID", ""},
      {s127 + "\n", true, s127, ""},
      {s127.substr(1) + "\r\n", true, s127.substr(1), ""},
      {s127, true, s127, ""},
      {s127 + "x\n", false, "TASK_APPROVAL_LINE_TOO_LONG", "\n"},
      {s127 + "\r\n", false, "TASK_APPROVAL_LINE_TOO_LONG", "\n"},
      {s127 + "x", false, "TASK_APPROVAL_LINE_TOO_LONG", ""},
  };
  for (const Case& c : cases) {
    io::MemoryReader in(c.input);
    auto line = scanTaskApproval(*base::Background(), in);
    ASSERT_EQ(line.ok(), c.ok) << c.input;
    EXPECT_EQ(line.ok() ? *line : line.error().text(), c.line) << c.input;
    // Checked for failures too, so the number of bytes taken is fixed in every case.
    EXPECT_EQ(in.Remaining(), c.remaining) << c.input;
  }
}

// A complete line is ready, yet the ended context wins and the input stays untouched, so an answer
// cannot approve a run that was already cancelled.
TEST(ReadTaskApproval, EndedContextFirst) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  io::MemoryReader in("approve\n");
  EXPECT_TRUE(base::Is(readTaskApproval(*ctx, &in).error(), base::ErrCanceled));
  EXPECT_EQ(in.Remaining(), "approve\n");
}

// Codes are matched through wrapping: a deadline error around another error still counts as a
// cancellation, and added detail such as "environment" changes nothing in the printed line. Only
// cancellations and approval errors give 4; errors without a row of their own print
// NAMED_TASK_FAILED and give 1.
TEST(TaskFailure, Table) {
  const base::Error other = base::Error::New("OTHER");
  const std::vector<std::tuple<base::Error, std::string, int>> rows = {
      {base::ErrCanceled, "NAMED_TASK_CANCELED", 4},
      {base::Wrap(other, base::ErrDeadlineExceeded), "NAMED_TASK_CANCELED", 4},
      {namedtask::ErrSignature, "NAMED_TASK_SIGNATURE_INVALID", 1},
      {base::WithDetail(namedtask::ErrDefinition, "environment"), "NAMED_TASK_DEFINITION_INVALID",
       1},
      {namedtask::ErrArguments, "NAMED_TASK_ARGUMENTS_INVALID", 1},
      {namedtask::ErrApproval, "NAMED_TASK_APPROVAL_INVALID", 4},
      {namedtask::ErrIdentity, "NAMED_TASK_EXECUTABLE_IDENTITY_INVALID", 1},
      {namedtask::ErrOutputLimit, "NAMED_TASK_OUTPUT_LIMIT", 1},
      {namedtask::ErrUnsupported, "NAMED_TASK_PLATFORM_UNSUPPORTED", 1},
      {namedtask::ErrUnknown, "NAMED_TASK_FAILED", 1},
      {namedtask::ErrVersion, "NAMED_TASK_FAILED", 1},
      {namedtask::ErrBusy, "NAMED_TASK_FAILED", 1},
      {ErrTaskApprovalTooLong, "NAMED_TASK_FAILED", 1},
      {other, "NAMED_TASK_FAILED", 1},
      // The first matching row wins.
      {base::Join(namedtask::ErrApproval, namedtask::ErrSignature), "NAMED_TASK_SIGNATURE_INVALID",
       1},
  };
  // The joined error in the last row matches both approval and signature. The signature is looked
  // up first, so the exit code is 1 and not 4; reordering the lookup would change what callers
  // see.
  for (const auto& [err, code, exit] : rows) {
    io::StringWriter w;
    EXPECT_EQ(taskFailure(&w, err), exit) << err.text();
    EXPECT_EQ(w.Text(), code + "\n") << err.text();
  }
}

TEST(TaskParameters, Set) {
  taskParameters p;
  EXPECT_TRUE(p.Set("a=1").ok());
  // Only the first "=" separates, so the value keeps the second one and becomes "x=y". The next
  // line shows that an empty value is allowed.
  EXPECT_TRUE(p.Set("b=x=y").ok());
  EXPECT_TRUE(p.Set("c=").ok());
  EXPECT_EQ(p.values().at("b"), "x=y");
  EXPECT_EQ(p.String(), "a=1,b=x=y,c=");
  EXPECT_TRUE(base::Is(p.Set("a=2"), namedtask::ErrArguments));
  EXPECT_TRUE(base::Is(p.Set("novalue"), namedtask::ErrArguments));
  // Both lengths are exactly at their limits and accepted; the two lines below go one byte over on
  // each side.
  EXPECT_TRUE(p.Set(std::string(64, 'n') + "=" + std::string(256, 'v')).ok());
  EXPECT_TRUE(base::Is(p.Set(std::string(65, 'n') + "=1"), namedtask::ErrArguments));
  EXPECT_TRUE(base::Is(p.Set("d=" + std::string(257, 'v')), namedtask::ErrArguments));
  // The refused calls added nothing, so a, b, c and the 64-byte name make 4 parameters, and these
  // 12 bring the count to the maximum of 16.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(p.Set("p" + std::to_string(i) + "=1").ok());
  EXPECT_EQ(p.values().size(), 16u);
  // The name is new and well formed, so only the count can be the reason for the refusal.
  EXPECT_TRUE(base::Is(p.Set("q=1"), namedtask::ErrArguments));
}

// The limit is inclusive: 10 bytes pass with a limit of 10 and 11 do not.
TEST(ReadTaskFile, Limits) {
  char tmpl[] = "/tmp/kestry-task-file-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "exact", std::ios::binary) << std::string(10, 'x');
  std::ofstream(dir / "over", std::ios::binary) << std::string(11, 'x');
  // The link is judged by the file it points to, so a linked regular file is accepted.
  fs::create_symlink(dir / "exact", dir / "link");
  auto exact = readTaskFile((dir / "exact").string(), 10);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 10u);
  EXPECT_TRUE(readTaskFile((dir / "link").string(), 10).ok());
  EXPECT_TRUE(
      base::Is(readTaskFile((dir / "over").string(), 10).error(), namedtask::ErrDefinition));
  EXPECT_TRUE(base::Is(readTaskFile(dir.string(), 10).error(), namedtask::ErrDefinition));
  auto missing = readTaskFile((dir / "missing").string(), 10);
  ASSERT_FALSE(missing.ok());
  // A missing file must not look like a bad definition; its error is passed on unchanged, which is
  // why the command reports NAMED_TASK_FAILED for it.
  EXPECT_FALSE(base::Is(missing.error(), namedtask::ErrDefinition));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestry::cli
