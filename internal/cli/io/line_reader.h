// The one reader of lines that may hold a secret: a pasted invitation, an
// answer token, a consent or an approval phrase. Every command that asks the
// user for a line reads it through LineReader, so no copy of what was typed is
// left behind in freed or spare memory.
#ifndef KESTRY_INTERNAL_CLI_IO_LINE_READER_H_
#define KESTRY_INTERNAL_CLI_IO_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/io/io.h"

namespace kestry::cli::io {

// A growable byte store for secret text. Every byte it ever held is wiped:
// when it is cleared, when it grows (the new block is allocated, the bytes
// copied and the old block wiped before it is freed) and when it is
// destroyed, spare capacity included. Move-only.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  ~SecretBuffer() { Release(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& o) noexcept;
  SecretBuffer& operator=(SecretBuffer&& o) noexcept;

  void PushBack(uint8_t byte);
  // Wipes the whole capacity and empties the store; the capacity is kept.
  void Clear();
  // The bytes as text, in a string allocated at exactly their size (so the
  // string never reallocates and leaves a copy behind on its own).
  std::string Text() const;

  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  uint8_t back() const { return data_[size_ - 1]; }
  void PopBack() { data_[--size_] = 0; }

 private:
  void Grow();
  void Release();

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Splits an input into lines at line feeds. A line is returned without its
// line feed and without one carriage return before it; a last line without a
// line feed still counts. The input is read one byte at a time with the
// caller's context, so nothing after the line is consumed (input written
// later stays for the next reader) and an ended context ends a wait on any
// reader of kind kFile, kPipe or kMemory.
//
// The line is gathered in a SecretBuffer and handed over as a string that
// the caller wipes (base::Wipe) once it is done with it.
class LineReader {
 public:
  // A line and its line feed must fit in `maximum_line_bytes`: a line of
  // that many bytes or more is `too_long`. The end of input before any byte
  // of a line is `end_of_input`.
  LineReader(Reader* input, size_t maximum_line_bytes, base::Error too_long,
             base::Error end_of_input);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; the context's error once `ctx` has ended (the bytes read
  // of the line so far are kept for the next call); `too_long`,
  // `end_of_input` or the reader's error, which every later call repeats.
  base::Result<std::string> Next(const base::Context& ctx);

 private:
  Reader* input_;
  size_t maximum_line_bytes_;
  base::Error too_long_;
  base::Error end_of_input_;
  SecretBuffer line_;
  base::Error failed_;
};

}  // namespace kestry::cli::io

#endif  // KESTRY_INTERNAL_CLI_IO_LINE_READER_H_
