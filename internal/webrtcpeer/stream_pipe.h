// A stream channel as the layers above take it: the pipe of one stream's
// frames, with the stream's id and a close that names its reason. The peer's
// stream channel is one; tests and benchmarks above give their own over
// in-memory pipes. Close ends the stream with the layer's own close reason.
//
// A close goes after the frames sent before it (the stack sends a channel's
// close behind the data queued before it), so a caller may close right after
// its last Send without losing those frames.
#ifndef KESTRY_INTERNAL_WEBRTCPEER_STREAM_PIPE_H_
#define KESTRY_INTERNAL_WEBRTCPEER_STREAM_PIPE_H_

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/message_pipe.h"

namespace kestry::webrtcpeer {

// A stream channel closed by either side, and the reason of a close that
// gives none.
inline const base::Error ErrStreamChannelClosed = base::Error::New("STREAM_CHANNEL_CLOSED");

class StreamPipe : public base::MessagePipe<base::Bytes> {
 public:
  // A copy of the 16-byte id.
  virtual base::Bytes StreamID() const = 0;
  // Closes once with `reason` as the terminal error; later calls return the
  // first call's result.
  virtual base::Error CloseWithReason(base::Error reason) = 0;
};

}  // namespace kestry::webrtcpeer

#endif  // KESTRY_INTERNAL_WEBRTCPEER_STREAM_PIPE_H_
