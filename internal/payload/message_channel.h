// The view most users take of a payload channel: an encrypted pipe of whole
// messages. Users that must not close the channel take it as
// `MessageChannel` and simply never call Close. Each message taken from
// Incoming() belongs to the consumer (and is wiped when it is dropped).
#ifndef KESTRY_INTERNAL_PAYLOAD_MESSAGE_CHANNEL_H_
#define KESTRY_INTERNAL_PAYLOAD_MESSAGE_CHANNEL_H_

#include "internal/base/bytes.h"
#include "internal/base/message_pipe.h"

namespace kestry::payload {

using MessageChannel = base::MessagePipe<base::SecretBytes>;

}  // namespace kestry::payload

#endif  // KESTRY_INTERNAL_PAYLOAD_MESSAGE_CHANNEL_H_
