// The line helpers that the line-mode menu and dialogs share: a buffered
// reader, whole lines and words.
#ifndef KESTRY_INTERNAL_TERMINALUI_COMMON_LINES_H_
#define KESTRY_INTERNAL_TERMINALUI_COMMON_LINES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"

namespace kestry::terminalui {

// "unmatched quote": splitArgs of a line whose quoted section never closes.
inline const base::Error ErrUnmatchedQuote = base::Error::New("unmatched quote");

// The longest line readLine takes whole, line feed not counted.
inline constexpr size_t kLineBytes = 4096;

// A buffer over a reader that it does not own. The menu and the line-mode
// dialogs share one, so bytes one of them buffered are not lost to the next.
// It keeps the kind of the reader below and its ReadContext, so a command that
// waits on it can still be cut short by a cancelled context.
class BufferedReader : public cli::io::Reader {
 public:
  explicit BufferedReader(cli::io::Reader& inner, size_t capacity = kLineBytes);
  base::Result<size_t> Read(base::MutableByteView out) override;
  base::Result<size_t> ReadContext(const base::Context& ctx, base::MutableByteView out) override;
  Kind kind() const override { return inner_.kind(); }
  size_t capacity() const { return buffer_.size(); }

  // Hands out the buffered bytes up to and including the next line feed,
  // filling the buffer first when it is empty. An empty view means the end of
  // input; a read error is returned as it is.
  // With `ctx`, a wait for more input ends when the context does.
  base::Result<std::string_view> NextPiece(const base::Context* ctx = nullptr);

 private:
  cli::io::Reader& inner_;
  base::Bytes buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct lineResult {
  std::string value;
  bool ok = false;
  bool tooLong = false;
};

// Reads one line: up to kLineBytes bytes before its line feed are taken whole
// (one trailing "\n", then one "\r", removed); a longer line is consumed to
// its end and reported tooLong. End of input with nothing read, or a read
// error, is not ok.
lineResult readLine(BufferedReader& in, const base::Context* ctx = nullptr);

// Splits a line at blanks and tabs; "..." and '...' quote (the quotes never
// join a word, and an empty pair is an empty word). No escapes. An open quote
// at the end is ErrUnmatchedQuote. Invalid UTF-8 bytes become U+FFFD.
base::Result<std::vector<std::string>> splitArgs(std::string_view line);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_COMMON_LINES_H_
