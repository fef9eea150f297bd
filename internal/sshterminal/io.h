// Byte streams of the terminal: the reader and writer interfaces that the SSH
// client and server take, the optional capabilities an input may offer, and
// an owned file descriptor used as a byte connection.
#ifndef KESTRY_INTERNAL_SSHTERMINAL_IO_H_
#define KESTRY_INTERNAL_SSHTERMINAL_IO_H_

#include <atomic>
#include <cstddef>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io_errors.h"
#include "internal/base/thread_annotations.h"

namespace kestry::sshterminal {

// "EOF": the end of a byte stream.
inline const base::Error& ErrEndOfStream = base::ErrEOF;
// "short write": a writer took fewer bytes than it was given.
inline const base::Error& ErrShortWrite = base::ErrShortWrite;

// A source of bytes. Read returns at least one byte, ErrEndOfStream at the
// end of input, or another error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(base::MutableByteView buf) = 0;
};

// A sink of bytes. Write takes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(base::ByteView data) = 0;
};

// An input that can be closed to stop a pending Read from another thread.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

// An input that knows how much it still holds (an in-memory buffer); it ends
// by itself.
class LengthReader {
 public:
  virtual ~LengthReader() = default;
  virtual size_t Remaining() const = 0;
};

// An in-memory input: reads its bytes, then ErrEndOfStream.
class BufferReader final : public Reader, public LengthReader {
 public:
  explicit BufferReader(std::string data) : data_(std::move(data)) {}
  ~BufferReader() override;
  base::Result<size_t> Read(base::MutableByteView buf) override EXCLUDES(mu_);
  size_t Remaining() const override EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
  size_t pos_ GUARDED_BY(mu_) = 0;
};

// A writer that keeps everything written, for callers that collect output.
class StringWriter final : public Writer {
 public:
  base::Error Write(base::ByteView data) override EXCLUDES(mu_);
  std::string Text() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// An owned file descriptor. Shutdown() may be called from any thread to
// unblock pending reads and writes; the descriptor itself is closed only by
// the owner (Reset or destruction), so it is never reused under a reader.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset();
  // shutdown(SHUT_RDWR) for sockets; harmless on other descriptors.
  void Shutdown() const;

  // Reads at least one byte (retrying EINTR): ErrEndOfStream at the end.
  base::Result<size_t> Read(base::MutableByteView buf) const;
  // Writes all of `data` (retrying EINTR and short writes).
  base::Error Write(base::ByteView data) const;

 private:
  int fd_ = -1;
};

// A connected pair of stream sockets (AF_UNIX): the in-process byte
// connection between an SSH end and a relay.
base::Result<std::pair<Fd, Fd>> NewSocketPair();

// Dials "host:port" over TCP within `timeout` (and the context).
base::Result<Fd> DialTCP(const base::Context& ctx, const std::string& address,
                         base::Clock::duration timeout);

// An error with the text of errno: "<what>: <strerror>".
base::Error ErrnoError(const char* what, int err);

}  // namespace kestry::sshterminal

#endif  // KESTRY_INTERNAL_SSHTERMINAL_IO_H_
