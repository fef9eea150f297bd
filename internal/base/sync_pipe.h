// A synchronous in-memory pipe.
//
// A write hands its bytes to the reading side and returns only once readers
// have taken all of them, so a writer knows its line was consumed (a command
// fed from a user's typing, an answer to a question the command asked). Either
// end can be closed at any time:
//   - after `CloseRead`, pending and later writes fail with `ErrPipeClosed`
//     and reads fail with it too;
//   - after `CloseWrite`, reads end with end of input (0), and a write that
//     was still waiting fails with `ErrPipeClosed`; bytes it had not handed
//     over are not delivered.
// Writes from several threads are taken one after another, never interleaved.
// Every wait can also be cut short by a context.
#ifndef KESTRY_INTERNAL_BASE_SYNC_PIPE_H_
#define KESTRY_INTERNAL_BASE_SYNC_PIPE_H_

#include <cstddef>
#include <memory>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::base {

class Context;

// "PIPE_CLOSED": the pipe's other end (or this one) was closed.
inline const Error ErrPipeClosed = Error::New("PIPE_CLOSED");

class SyncPipe {
 public:
  SyncPipe();
  ~SyncPipe();
  SyncPipe(const SyncPipe&) = delete;
  SyncPipe& operator=(const SyncPipe&) = delete;

  // Takes at least one and at most out.size() bytes of a pending write,
  // waiting for one. Returns 0 at end of input (write end closed) or for an
  // empty `out`; ErrPipeClosed once the read end is closed. When `ctx` ends
  // while no bytes are pending, returns its error and takes nothing.
  Result<size_t> Read(MutableByteView out, const Context* ctx = nullptr);

  // Returns once every byte of `data` was read: success; or the error that
  // ended the wait (ErrPipeClosed, or `ctx`'s error). `*taken`, when given,
  // receives how many bytes readers took either way.
  Error Write(ByteView data, const Context* ctx = nullptr, size_t* taken = nullptr);

  void CloseRead();
  void CloseWrite();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_SYNC_PIPE_H_
