// What a payload channel runs over: a reliable, ordered carrier of whole
// binary frames (in practice the control data channel of a direct WebRTC
// peer; in tests an in-memory pair).
#ifndef KESTRY_INTERNAL_PAYLOAD_FRAME_TRANSPORT_H_
#define KESTRY_INTERNAL_PAYLOAD_FRAME_TRANSPORT_H_

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace kestry::payload {

class FrameTransport {
 public:
  virtual ~FrameTransport() = default;

  // Ends the transport; IncomingFrames() is closed afterwards. Idempotent.
  virtual base::Error Close() = 0;
  // Received frames, oldest first; closed when the transport ends. The queue
  // lives as long as the transport.
  virtual base::Queue<base::Bytes>& IncomingFrames() = 0;
  // Sends one frame, waiting at most as long as `ctx` allows.
  virtual base::Error SendFrame(const base::Context& ctx, base::Bytes frame) = 0;
  // Set when the transport ends, if it can tell; nullptr when it cannot.
  virtual const base::Event* Done() const { return nullptr; }
};

}  // namespace kestry::payload

#endif  // KESTRY_INTERNAL_PAYLOAD_FRAME_TRANSPORT_H_
