// The narrow view most users take of a payload channel: an encrypted pipe of
// whole messages. Users that must not close the channel take it as
// `MessageChannel` and simply never call Close.
#ifndef KESTRY_INTERNAL_PAYLOAD_MESSAGE_CHANNEL_H_
#define KESTRY_INTERNAL_PAYLOAD_MESSAGE_CHANNEL_H_

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace kestry::payload {

class MessageChannel {
 public:
  virtual ~MessageChannel() = default;

  // Closes the channel; every call returns the result of the first.
  virtual base::Error Close() = 0;
  // Opened messages in order; closed when the channel ends. Each message
  // belongs to the consumer (and is wiped when it is dropped).
  virtual base::Queue<base::SecretBytes>& Incoming() = 0;
  // Sends one message; the caller's bytes are not kept.
  virtual base::Error Send(const base::Context& ctx, base::ByteView message) = 0;
};

}  // namespace kestry::payload

#endif  // KESTRY_INTERNAL_PAYLOAD_MESSAGE_CHANNEL_H_
