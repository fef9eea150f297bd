// The one shape of every layer that carries whole messages: a data channel,
// the payload channel over the control channel, an encrypted stream over a
// stream channel, the screen video channels. Each layer wraps the pipe below
// it and offers the same five things above, so a consumer codes against this
// and nothing forwards messages for the sake of a different interface.
//
// Threads: `Incoming()` is filled by the layer on its own strand or loop (the
// one that read the message from the layer below); the consumer takes from it
// on its own thread or, without a thread, from the queue's ready hook. `Send`
// and `TrySend` may be called from any thread; whether several senders may
// overlap is the layer's to say. The writable hook and `Done` are raised on no
// lock of the pipe's. `Close` may be called from any thread; whether also
// from inside a hook is the layer's to say.
#ifndef KESTRY_INTERNAL_BASE_MESSAGE_PIPE_H_
#define KESTRY_INTERNAL_BASE_MESSAGE_PIPE_H_

#include <functional>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace kestry::base {

class Context;

// "PIPE_WOULD_BLOCK": TrySend of a layer with no would-block code of its own
// found no room; nothing was sent.
inline const Error ErrWouldBlock = Error::New("PIPE_WOULD_BLOCK");

template <typename Message>
class MessagePipe {
 public:
  virtual ~MessagePipe() = default;

  // Received messages, oldest first. Closed once the pipe has ended; what
  // was queued before the end can still be taken afterwards. A full queue
  // holds the layer below (back-pressure), it never drops.
  virtual Queue<Message>& Incoming() = 0;
  // Sends one message, waiting for room as long as `ctx` allows. The
  // caller's bytes are not kept.
  virtual Error Send(const Context& ctx, ByteView message) = 0;
  // Sends only if the message can leave now. Otherwise nothing is sent and
  // the layer's would-block code says so; the writable hook tells when to
  // try again. Any other error is Send's.
  virtual Error TrySend(ByteView message) = 0;
  // Called, on no lock of the pipe's, whenever a TrySend that found no room
  // may succeed now, and once when the pipe ends. Replaces the previous
  // hook; null removes it. Must not block.
  virtual void SetWritableHook(std::function<void()> hook) = 0;
  // Set once, when the pipe has ended.
  virtual const Event& Done() const = 0;
  // Ends the pipe; every call returns the first call's result. Whether it
  // ends the layer below is the layer's to say.
  virtual Error Close() = 0;
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_MESSAGE_PIPE_H_
