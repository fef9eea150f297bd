// The task command: `kestry task preview|run --definition FILE --signature
// FILE --trust-key FILE --key-id ID [--param name=value]...`.
//
// It verifies one signed task definition against one trusted key, prints the
// exact resolved action as an indented JSON block and, for "run", asks for a
// typed one-time phrase before running the task and printing its result. The
// workspace runs the same command in-process and parses the blocks and the
// prompt line, so their text is fixed.
#ifndef KESTRY_INTERNAL_CLI_TASK_H_
#define KESTRY_INTERNAL_CLI_TASK_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"
#include "internal/namedtask/namedtask.h"

namespace kestry::cli {

inline constexpr size_t TaskDefinitionFileLimit = 16384;
inline constexpr size_t TaskSignatureFileLimit = 130;
inline constexpr size_t TaskTrustKeyFileLimit = 66;
// The approval line buffer: a line, a "\r" before its "\n" included, holds at
// most one byte less.
inline constexpr size_t TaskApprovalBufferBytes = 128;

// An approval answer that does not end within the line buffer.
inline const base::Error ErrTaskApprovalTooLong = base::Error::New("TASK_APPROVAL_LINE_TOO_LONG");

// The repeated "--param name=value" option.
class taskParameters {
 public:
  // Splits at the first "=". Refused (namedtask::ErrArguments) without "=",
  // for a name over 64 or a value over 256 bytes, for a 17th parameter and for
  // a name already present.
  base::Error Set(std::string_view text);
  // "name=value" for each parameter, joined by ",".
  std::string String() const;
  const namedtask::Parameters& values() const { return values_; }

 private:
  namedtask::Parameters values_;
};

// Runs the command for the words after "task" and returns the exit code.
int runNamedTask(const base::ContextPtr& ctx, const std::vector<std::string>& words,
                 io::Reader* input, io::Writer* output, io::Writer* error);

// Reads a regular file of at most `limit` bytes. Not regular, too large, or
// grown beyond the limit while read: namedtask::ErrDefinition. Open, status
// and read errors are returned as they are.
base::Result<base::Bytes> readTaskFile(const std::string& path, size_t limit);

// Prints the failure's code on `error` and returns 1 or 4.
int taskFailure(io::Writer* error, const base::Error& err);

// Reads the approval answer. Files, pipes and memory are read on the caller's
// thread with waits that the context's end cuts short (so nothing is left
// reading after the command returns); any other reader kind, or none, is
// namedtask::ErrApproval without reading.
base::Result<std::string> readTaskApproval(const base::Context& ctx, io::Reader* input);

// Reads one line (see TaskApprovalBufferBytes), byte by byte so that nothing
// after its "\n" is consumed, and returns it without surrounding white space.
// No line before the end of input is namedtask::ErrApproval; a line that does
// not fit is ErrTaskApprovalTooLong; an ended context is its error.
base::Result<std::string> scanTaskApproval(const base::Context& ctx, io::Reader& input);

}  // namespace kestry::cli

#endif  // KESTRY_INTERNAL_CLI_TASK_H_
