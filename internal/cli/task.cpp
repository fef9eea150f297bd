/*
 * Previews or executes a signed task named on the command line. The options lead to three
 * size-limited files; the definition is registered with its key and signature, resolved with the
 * parameters and printed as the action to be taken. A preview stops there, while a run asks for a
 * random phrase, reads one line and goes on to the runner only if the two match. Errors end in
 * taskFailure, which writes a code instead of the error's own text and picks the exit status.
 */
#include "internal/cli/task.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/cli/cli.h"
#include "internal/cli/io/line_reader.h"

namespace kestry::cli {

namespace {

using namedtask::ErrApproval;
using namedtask::ErrArguments;
using namedtask::ErrDefinition;
using namedtask::ErrSignature;

// The longest name accepted: 64 bytes pass, 65 are refused.
constexpr size_t kMaxParameterNameBytes = 64;

// Relies on the GNU strerror_r, which returns the text and may leave buf unused. The first letter
// is lowered so the text can follow a prefix, as in "open x: no such file or directory".
std::string ErrnoText(int err) {
  char buf[256];
  std::string out(strerror_r(err, buf, sizeof buf));
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// Length of the Unicode white space (as UTF-8) that ends at s[end-1], or 0.
size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Whole sequences are compared, since a last byte alone proves nothing: 0xa0 also ends the
  // letter à (0xc3 0xa0).
  for (std::string_view space : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8",
                                 "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (s.ends_with(space)) return space.size();
  }
  // U+2000 to U+200A.
  if (s.size() >= 3 && s[s.size() - 3] == '\xe2' && s[s.size() - 2] == '\x80' &&
      static_cast<unsigned char>(s.back()) >= 0x80 &&
      static_cast<unsigned char>(s.back()) <= 0x8a) {
    return 3;
  }
  return 0;
}

// The counterpart of TrailingSpace for the front. Both return the length of one character, never
// more than s.size(), so TrimSpace can remove it and ask again until the answer is 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s.front());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view space : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8",
                                 "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (s.starts_with(space)) return space.size();
  }
  // U+2000 to U+200A differ only in the third byte: U+2009 is e2 80 89 and is trimmed, U+200B ends
  // in 8b and is kept.
  if (s.size() >= 3 && s[0] == '\xe2' && s[1] == '\x80' &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

// Removes leading and trailing white space (ASCII and the Unicode spaces).
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  // Still a view into the caller's bytes, so it must be copied or decoded before those are wiped
  // or freed.
  return s;
}

// An empty string means the option was not given, so "--key-id=" is refused just like a missing
// "--key-id".
struct TaskOptions {
  std::string definition;
  std::string signature;
  std::string trust_key;
  std::string key_id;
  taskParameters params;
};

// Options take one or two dashes and their value after "=" or as the next
// word; parsing stops at "--" or at the first word that is not an option.
// Unknown options, missing values, a help request, refused "--param" values
// and words left over are all ErrArguments.
base::Error ParseTaskOptions(const std::vector<std::string>& words, size_t start,
                             TaskOptions* out) {
  size_t i = start;
  while (i < words.size()) {
    const std::string& w = words[i];
    // A lone "-" is not an option. It stops the loop and is then refused as a word left over.
    if (w.size() < 2 || w[0] != '-') break;
    size_t dashes = 1;
    if (w[1] == '-') {
      dashes = 2;
      if (w.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = w.substr(dashes);
    // Refuses forms such as "---x" and "--=v", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return ErrArguments;
    ++i;
    std::optional<std::string> value;
    // Only the first "=" splits the word: "--param=a=b" has the value "a=b", which Set splits
    // again.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Stays null for "param" alone, whose values are collected instead of stored in one string.
    std::string* target = nullptr;
    if (name == "definition") {
      target = &out->definition;
    } else if (name == "signature") {
      target = &out->signature;
    } else if (name == "trust-key") {
      target = &out->trust_key;
    } else if (name == "key-id") {
      target = &out->key_id;
    } else if (name != "param") {
      return ErrArguments;  // also "-h" and "--help"
    }
    if (!value) {
      // The next word is taken whatever it looks like, so in "--key-id --param" the key id is
      // "--param".
      if (i >= words.size()) return ErrArguments;
      value = words[i++];
    }
    // A repeated plain option replaces the earlier value, while each "--param" adds an entry and
    // Set refuses a repeated name.
    if (target != nullptr) {
      *target = *value;
    } else {
      KESTRY_RETURN_IF_ERROR(out->params.Set(*value));
    }
  }
  if (i != words.size()) return ErrArguments;
  if (out->definition.empty() || out->signature.empty() || out->trust_key.empty() ||
      out->key_id.empty()) {
    return ErrArguments;
  }
  return base::Error();
}

base::json::Value PreviewJSON(const namedtask::Preview& p) {
  using base::json::Value;
  Value digest = Value::Array();
  // The digest is written as numbers, not text: the bytes 0x0a 0xff become [10, 255].
  for (uint8_t b : p.DefinitionDigest) digest.Push(static_cast<unsigned>(b));
  Value arguments = Value::Array();
  for (const std::string& a : p.Arguments) arguments.Push(a);
  Value environment = Value::Object();
  for (const auto& [name, value] : p.Environment) environment.Add(name, value);
  Value v = Value::Object();
  v.Add("ID", p.ID)
      .Add("Version", static_cast<uint64_t>(p.Version))
      .Add("DefinitionDigest", std::move(digest))
      .Add("Executable", p.Executable)
      .Add("ExecutableSHA256", p.ExecutableSHA256)
      .Add("Arguments", std::move(arguments))
      .Add("WorkingDirectory", p.WorkingDirectory)
      .Add("Environment", std::move(environment))
      .Add("Timeout", static_cast<int64_t>(p.Timeout.count()))
      .Add("MaximumOutputBytes", static_cast<uint64_t>(p.MaximumOutputBytes))
      .Add("Privilege", p.Privilege)
      .Add("SideEffects", p.SideEffects)
      .Add("Cleanup", p.Cleanup);
  return v;
}

std::string Indented(const base::json::Value& v) {
  base::json::WriteOptions options;
  options.indent = 2;
  options.escape_html = true;
  options.trailing_newline = true;
  return base::json::Write(v, options);
}

// Shows the user what an approval would cover. The timeout appears twice: as the raw count of its
// own unit inside resolvedAction, and as timeoutMs, where a fraction of a millisecond is cut off.
base::Error WriteResolvedAction(io::Writer* output, const namedtask::Preview& p) {
  base::json::Value block = base::json::Value::Object();
  block.Add("resolvedAction", PreviewJSON(p))
      .Add("timeoutMs",
           static_cast<int64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(p.Timeout).count()))
      .Add("resultOutputEncoding", "base64")
      .Add("registrationPersistence", "this invocation only; no persistent rollback protection");
  return output->WriteString(Indented(block));
}

// The output is encoded because a program may print any bytes, while JSON holds text. No output is
// written as null, not as an empty string.
base::Error WriteTaskResult(io::Writer* output, const namedtask::Result& r) {
  using base::json::Value;
  Value result = Value::Object();
  result.Add("Started", r.Started)
      .Add("ExitCode", static_cast<uint64_t>(r.ExitCode))
      .Add("Output", r.Output.empty() ? Value::Null() : Value(base::Base64StdEncode(r.Output)))
      .Add("CleanupVerified", r.CleanupVerified);
  Value block = Value::Object();
  block.Add("taskResult", std::move(result));
  std::string text = Indented(block);
  base::Error err = output->WriteString(text);
  // Wiped whether or not the write succeeded, which is why its error is held until afterwards.
  base::Wipe(text);
  return err;
}

// "approve " and 16 lowercase hexadecimal digits of 8 random bytes.
base::Result<std::string> ApprovalPhrase() {
  // The phrase is new for each run, so an answer prepared in advance does not match. Without
  // random bytes there is no phrase, and the run ends before asking.
  KESTRY_ASSIGN_OR_RETURN(base::Bytes random, base::crypto::RandomBytes(8));
  return "approve " + base::HexEncode(random);
}

// The order of steps carries the guarantees: the definition is resolved only after it was
// registered, and the runner is reached only after the resolved action was shown and the phrase
// typed back. Files are read before anything is printed, so a bad path leaves the output empty.
int RunTask(const base::ContextPtr& ctx, const std::vector<std::string>& words, io::Reader* input,
            io::Writer* output, io::Writer* error) {
  if (words.empty() || (words[0] != "preview" && words[0] != "run")) {
    return taskFailure(error, ErrArguments);
  }
  const bool run = words[0] == "run";
  TaskOptions options;
  if (base::Error err = ParseTaskOptions(words, 1, &options)) return taskFailure(error, err);

  auto definition = readTaskFile(options.definition, TaskDefinitionFileLimit);
  if (!definition.ok()) return taskFailure(error, definition.error());
  auto signature_text = readTaskFile(options.signature, TaskSignatureFileLimit);
  if (!signature_text.ok()) return taskFailure(error, signature_text.error());
  auto key_text = readTaskFile(options.trust_key, TaskTrustKeyFileLimit);
  if (!key_text.ok()) return taskFailure(error, key_text.error());

  // Trimming allows for the line feed that usually ends a text file. The key must be 64
  // hexadecimal digits (32 bytes) and the signature 128 (64 bytes); bad digits or another length
  // count as an invalid signature.
  auto key = base::HexDecode(TrimSpace(base::AsText(*key_text)));
  if (!key.ok() || key->size() != 32) return taskFailure(error, ErrSignature);
  auto signature = base::HexDecode(TrimSpace(base::AsText(*signature_text)));
  if (!signature.ok() || signature->size() != 64) return taskFailure(error, ErrSignature);

  // The registry knows a single key, the one from the command line, and the definition is
  // registered under the same key id.
  auto registry = namedtask::NewRegistry({{options.key_id, *key}});
  if (!registry.ok()) return taskFailure(error, registry.error());
  if (base::Error err = (*registry)->Register({options.key_id, *definition, *signature})) {
    return taskFailure(error, err);
  }

  // Registered, so the definition is one canonical JSON object with an "id".
  auto parsed = base::json::ReadStrict(base::AsText(*definition));
  // Null for a failed parse as well as for a missing field. The pointer leads into parsed, which
  // must therefore outlive the Resolve call.
  const base::json::Value* id = parsed.ok() ? parsed->Find("id") : nullptr;
  if (id == nullptr || id->kind() != base::json::Value::Kind::kString) {
    return taskFailure(error, ErrDefinition);
  }
  auto preview = (*registry)->Resolve(id->AsString(), options.params.values());
  if (!preview.ok()) return taskFailure(error, preview.error());

  // Needed before the first write, since output is used without a check from here on.
  if (output == nullptr) return taskFailure(error, base::Error::New("task output absent"));
  if (base::Error err = WriteResolvedAction(output, *preview)) return taskFailure(error, err);
  // A preview ends here, with neither the input read nor a runner made.
  if (!run) return ExitOK;

  auto phrase = ApprovalPhrase();
  if (!phrase.ok()) return taskFailure(error, phrase.error());
  if (base::Error err = output->WriteString(
          "Type \"" + *phrase +
          "\" to execute this resolved action; anything else denies. Ctrl+C cancels.\n")) {
    return taskFailure(error, err);
  }
  auto answer = readTaskApproval(*ctx, input);
  if (!answer.ok()) return taskFailure(error, answer.error());
  // The comparison is exact once the white space around the answer is gone: "Approve" with a
  // capital denies.
  if (*answer != *phrase) return taskFailure(error, ErrApproval);

  auto runner = namedtask::NewRunner(*registry);
  // Takes the very preview that was printed, with the same parameters, so the approval is for what
  // the user saw.
  auto approval = runner->ApproveLocal(options.params.values(), *preview);
  if (!approval.ok()) return taskFailure(error, approval.error());
  namedtask::Result result;
  // The error is held, not returned at once, so the result is written and its output wiped after a
  // failed run too. If the write fails as well, that error is the one reported.
  base::Error run_err = runner->Run(ctx, *approval, &result);
  base::Error write_err = WriteTaskResult(output, result);
  base::Wipe(result.Output);
  if (write_err) return taskFailure(error, write_err);
  if (run_err) return taskFailure(error, run_err);
  // An exit code of 0 is not enough: a task that did not start, or whose cleanup was not verified,
  // also gives ExitFailure. No code goes to the error writer in this case.
  return result.Started && result.CleanupVerified && result.ExitCode == 0 ? ExitOK : ExitFailure;
}

}  // namespace

// Splits at the first "=", so "a=b=c" is the name "a" with the value "b=c". Text without "=" is
// refused, while "a=" sets an empty value.
base::Error taskParameters::Set(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return ErrArguments;
  std::string name(text.substr(0, eq));
  std::string value(text.substr(eq + 1));
  if (name.size() > kMaxParameterNameBytes || value.size() > namedtask::MaxValueBytes) {
    return ErrArguments;
  }
  // Tested before the insertion, so the map never exceeds MaxParameters. A repeated name is
  // refused rather than replacing the earlier value.
  if (values_.size() >= namedtask::MaxParameters || values_.count(name)) return ErrArguments;
  values_.emplace(std::move(name), std::move(value));
  return base::Error();
}

// Entries a=1 and b=2 give "a=1,b=2", and no entries give an empty string.
std::string taskParameters::String() const {
  std::string out;
  for (const auto& [name, value] : values_) {
    if (!out.empty()) out.push_back(',');
    out.append(name).append("=").append(value);
  }
  return out;
}

// Refuses a null context up front, because RunTask dereferences it for the prompt.
int runNamedTask(const base::ContextPtr& ctx, const std::vector<std::string>& words,
                 io::Reader* input, io::Writer* output, io::Writer* error) {
  if (ctx == nullptr) return taskFailure(error, base::Error::New("task context absent"));
  return RunTask(ctx, words, input, output, error);
}

base::Result<base::Bytes> readTaskFile(const std::string& path, size_t limit) {
  // O_NONBLOCK so that naming a FIFO cannot hang the open; the status check
  // below refuses it anyway.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Error::New("open " + path + ": " + ErrnoText(errno));
  // Closes the descriptor on each return below. The error texts are built before it runs, so close
  // cannot change the errno they use.
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return base::Error::New("stat " + path + ": " + ErrnoText(errno));
  // The status comes from the open descriptor, not the path, so the file checked is the file read
  // even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
    return ErrDefinition;
  }
  // One byte of room beyond the limit reveals a file that grew after the status check: got reaches
  // limit + 1 and the file is refused instead of being cut short.
  base::Bytes out(limit + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so it is simply repeated.
      if (errno == EINTR) continue;
      return base::Error::New("read " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return ErrDefinition;
  out.resize(got);
  return out;
}

// Turns an error into a code line and an exit status. Context errors are tested first, then the
// rows in order, and the first match wins. The error writer may be null, and a failed write to it
// does not change the status.
int taskFailure(io::Writer* error, const base::Error& err) {
  struct Row {
    const base::Error* sentinel;
    std::string_view code;
    int exit;
  };
  static const Row kRows[] = {
      {&namedtask::ErrSignature, "NAMED_TASK_SIGNATURE_INVALID", ExitFailure},
      {&namedtask::ErrDefinition, "NAMED_TASK_DEFINITION_INVALID", ExitFailure},
      {&namedtask::ErrArguments, "NAMED_TASK_ARGUMENTS_INVALID", ExitFailure},
      {&namedtask::ErrApproval, "NAMED_TASK_APPROVAL_INVALID", ExitCanceled},
      {&namedtask::ErrIdentity, "NAMED_TASK_EXECUTABLE_IDENTITY_INVALID", ExitFailure},
      {&namedtask::ErrOutputLimit, "NAMED_TASK_OUTPUT_LIMIT", ExitFailure},
      {&namedtask::ErrUnsupported, "NAMED_TASK_PLATFORM_UNSUPPORTED", ExitFailure},
  };
  // Kept for errors without a row, such as a file that could not be opened.
  std::string_view code = "NAMED_TASK_FAILED";
  int exit = ExitFailure;
  if (base::IsContextError(err)) {
    code = "NAMED_TASK_CANCELED";
    exit = ExitCanceled;
  } else {
    for (const Row& row : kRows) {
      if (base::Is(err, *row.sentinel)) {
        code = row.code;
        exit = row.exit;
        break;
      }
    }
  }
  if (error != nullptr) error->WriteString(std::string(code) + "\n").IgnoreError();
  return exit;
}

// The context is tested first, so a cancelled command reports the cancellation even when there is
// no input.
base::Result<std::string> readTaskApproval(const base::Context& ctx, io::Reader* input) {
  if (ctx.IsDone()) return ctx.Err();
  if (input == nullptr) return ErrApproval;
  switch (input->kind()) {
    case io::Reader::Kind::kFile:
    case io::Reader::Kind::kPipe:
    case io::Reader::Kind::kMemory:
      return scanTaskApproval(ctx, *input);
    // LineReader promises that an ended context stops a wait only for the three kinds above.
    // Another reader could leave the prompt hanging after a cancel, so it counts as no approval.
    case io::Reader::Kind::kOther:
      break;
  }
  return ErrApproval;
}

// Reads a single line. End of input before any byte gives ErrApproval, so an empty input denies.
base::Result<std::string> scanTaskApproval(const base::Context& ctx, io::Reader& input) {
  io::LineReader reader(&input, TaskApprovalBufferBytes, ErrTaskApprovalTooLong, ErrApproval);
  auto line = reader.Next(ctx);
  // Tested before the line is looked at: if the context ended while the answer arrived, the
  // cancellation wins and the answer is wiped unused.
  if (ctx.IsDone()) {
    if (line.ok()) base::Wipe(*line);
    return ctx.Err();
  }
  if (!line.ok()) return line.error();
  // The trimmed view points into *line, so the answer must be copied out before the wipe.
  std::string answer(TrimSpace(*line));
  base::Wipe(*line);
  return answer;
}

}  // namespace kestry::cli
