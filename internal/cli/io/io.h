// Byte readers and writers for commands.
//
// A command gets its input as a `Reader` and its output and error streams as
// `Writer`s, so the same command runs on the process's standard streams, on an
// in-process pipe (a workspace running it in-process) or on memory (tests).
//
// Readers say what they are (`Kind`), because some callers must treat them
// differently: an approval prompt may wait on a file, a pipe or memory, and
// only those kinds can be waited on in a way that a cancelled context cuts
// short (`ReadContext`). Other readers are read as they are.
//
// Writers write everything or report an error. The process ignores SIGPIPE, so
// writing to a closed pipe is an ordinary error ("write /dev/stdout: broken
// pipe") like writing to a full device.
#ifndef KESTRY_INTERNAL_CLI_IO_IO_H_
#define KESTRY_INTERNAL_CLI_IO_IO_H_

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync_pipe.h"
#include "internal/base/thread_annotations.h"

namespace kestry::cli::io {

// "PIPE_CLOSED": writing to an in-process pipe whose reader has gone (the same
// error as base's synchronous pipe gives).
inline const base::Error& ErrPipeClosed = base::ErrPipeClosed;

class Reader {
 public:
  enum class Kind {
    kFile,    // an open file descriptor: standard input, a file, an OS pipe
    kPipe,    // the read end of an in-process `Pipe`
    kMemory,  // bytes held in memory; never blocks
    kOther,   // anything else, such as a reader that hands over one byte at a time
  };

  virtual ~Reader() = default;

  // Reads at least one and at most out.size() bytes, waiting as long as it
  // takes. Returns 0 only at the end of input (or for an empty `out`).
  virtual base::Result<size_t> Read(base::MutableByteView out) = 0;

  // Like Read, but a reader of kind kFile, kPipe or kMemory returns the
  // context's error as soon as `ctx` has ended while no input is ready, and
  // consumes nothing then. Other kinds check the context once and then block
  // in Read.
  virtual base::Result<size_t> ReadContext(const base::Context& ctx, base::MutableByteView out);

  virtual Kind kind() const { return Kind::kOther; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`, or returns an error (part of it may be written).
  virtual base::Error Write(base::ByteView data) = 0;
  base::Error WriteString(std::string_view text) { return Write(base::AsBytes(text)); }
};

// Reads a file descriptor it does not own (standard input, a file, an OS
// pipe). ReadContext polls the descriptor together with a wake-up descriptor
// that the context's cancellation signals, so no thread is ever left blocked
// in read(2).
class FdReader : public Reader {
 public:
  // `name` appears in error texts: "read <name>: <reason>".
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Result<size_t> Read(base::MutableByteView out) override;
  base::Result<size_t> ReadContext(const base::Context& ctx, base::MutableByteView out) override;
  Kind kind() const override { return Kind::kFile; }
  int fd() const { return fd_; }

 private:
  base::Result<size_t> ReadReady(base::MutableByteView out, bool* would_block);
  int fd_;
  std::string name_;
};

// Writes to a file descriptor it does not own, retrying short writes.
class FdWriter : public Writer {
 public:
  // `name` appears in error texts: "write <name>: <reason>".
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Error Write(base::ByteView data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// Hands out a fixed text. Safe for one reader thread.
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(base::MutableByteView out) override;
  base::Result<size_t> ReadContext(const base::Context& ctx, base::MutableByteView out) override;
  Kind kind() const override { return Kind::kMemory; }
  // The bytes not read yet.
  std::string_view Remaining() const { return std::string_view(data_).substr(pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Passes another reader on one byte per Read, so a command reading from it
// never takes more than it uses. It has the kind of `inner` and passes
// ReadContext on, so a wait on it ends with the context as a wait on `inner`
// would.
class OneByteReader : public Reader {
 public:
  // `inner` must outlive this reader.
  explicit OneByteReader(Reader& inner) : inner_(inner) {}
  base::Result<size_t> Read(base::MutableByteView out) override;
  base::Result<size_t> ReadContext(const base::Context& ctx, base::MutableByteView out) override;
  Kind kind() const override { return inner_.kind(); }

 private:
  Reader& inner_;
};

// Collects everything written; thread-safe, so one thread may write while
// another reads what arrived so far.
class StringWriter : public Writer {
 public:
  base::Error Write(base::ByteView data) override;
  std::string Text() const;

 private:
  mutable base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// An in-process pipe: bytes written to the writer end are read from the reader
// end in order. Writes do not wait (the buffer grows); reads wait for data,
// for the writer's Close (end of input) or, in ReadContext, for the context.
// The two ends may be used from different threads.
class PipeReader;
class PipeWriter;
std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe();

class PipeReader : public Reader {
 public:
  ~PipeReader() override;
  base::Result<size_t> Read(base::MutableByteView out) override;
  base::Result<size_t> ReadContext(const base::Context& ctx, base::MutableByteView out) override;
  Kind kind() const override { return Kind::kPipe; }
  // Later writes fail with ErrPipeClosed; reads see the end of input.
  void Close();

 private:
  friend std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe();
  struct State;
  explicit PipeReader(std::shared_ptr<State> s) : state_(std::move(s)) {}
  base::Result<size_t> ReadUntil(const base::Context* ctx, base::MutableByteView out);
  std::shared_ptr<State> state_;
  friend class PipeWriter;
};

class PipeWriter : public Writer {
 public:
  ~PipeWriter() override;
  base::Error Write(base::ByteView data) override;
  // The reader sees the end of input once it has read what was written.
  void Close();

 private:
  friend std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe();
  explicit PipeWriter(std::shared_ptr<PipeReader::State> s) : state_(std::move(s)) {}
  std::shared_ptr<PipeReader::State> state_;
};

// A synchronous in-process pipe (`base::SyncPipe`) as a command's standard
// input: a write returns once the command has read every byte of it, so the
// feeder knows its line was taken. The reader is of kind kPipe, so a wait in
// ReadContext (an approval prompt) ends with the context. Destroying an end
// closes it; either end may be closed from any thread while the other waits.
class SyncPipeReader;
class SyncPipeWriter;
std::pair<std::unique_ptr<SyncPipeReader>, std::unique_ptr<SyncPipeWriter>> NewSyncPipe();

class SyncPipeReader : public Reader {
 public:
  explicit SyncPipeReader(std::shared_ptr<base::SyncPipe> pipe) : pipe_(std::move(pipe)) {}
  ~SyncPipeReader() override { Close(); }
  base::Result<size_t> Read(base::MutableByteView out) override { return pipe_->Read(out); }
  base::Result<size_t> ReadContext(const base::Context& ctx, base::MutableByteView out) override {
    return pipe_->Read(out, &ctx);
  }
  Kind kind() const override { return Kind::kPipe; }
  // Pending and later writes fail with ErrPipeClosed.
  void Close() { pipe_->CloseRead(); }

 private:
  std::shared_ptr<base::SyncPipe> pipe_;
};

class SyncPipeWriter : public Writer {
 public:
  explicit SyncPipeWriter(std::shared_ptr<base::SyncPipe> pipe) : pipe_(std::move(pipe)) {}
  ~SyncPipeWriter() override { Close(); }
  base::Error Write(base::ByteView data) override { return pipe_->Write(data); }
  // Like Write, but gives up with the context's error when `ctx` ends first.
  base::Error WriteContext(const base::Context& ctx, base::ByteView data) {
    return pipe_->Write(data, &ctx);
  }
  // The reader sees the end of input; a write still waiting fails.
  void Close() { pipe_->CloseWrite(); }

 private:
  std::shared_ptr<base::SyncPipe> pipe_;
};

}  // namespace kestry::cli::io

#endif  // KESTRY_INTERNAL_CLI_IO_IO_H_
