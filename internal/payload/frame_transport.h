// What a payload channel runs over: a reliable, ordered pipe of whole binary
// frames (in practice the control data channel of a direct WebRTC peer; in
// tests an in-memory pair). Closing the payload channel closes it.
#ifndef KESTRY_INTERNAL_PAYLOAD_FRAME_TRANSPORT_H_
#define KESTRY_INTERNAL_PAYLOAD_FRAME_TRANSPORT_H_

#include "internal/base/bytes.h"
#include "internal/base/message_pipe.h"

namespace kestry::payload {

// Incoming() closes when the transport ends, and the payload channel reads
// the end from that; Done() is for those that wait on it. TrySend answers
// base::ErrWouldBlock while a frame cannot leave now.
using FrameTransport = base::MessagePipe<base::Bytes>;

}  // namespace kestry::payload

#endif  // KESTRY_INTERNAL_PAYLOAD_FRAME_TRANSPORT_H_
