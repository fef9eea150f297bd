// The narrow view of one direct connection that a Peer Session v2 works
// through: the v2 control channel, stream data channels with guarded sends,
// and the connection's state. The WebRTC peer provides it in production (an
// adapter over its V2Control, StreamChannel and Peer); tests provide an
// in-memory pair.
//
// Contracts every implementation keeps:
// - A ControlLink carries whole frames in order; IncomingFrames closes when
//   the channel ends (either side's Close).
// - A StreamLink's guarded send refuses an empty frame or one above its frame
//   limit, then until `ctx` ends: authorize; wait for send-buffer room; take
//   its own send lock; authorize again; call `guard` with a send operation
//   while holding that lock. The send operation checks `ctx` and the channel
//   state, calls `charge`, and only then hands the frame over. Close may take
//   the send lock, so callers never close a stream while holding a lock that
//   a guard callback waits for.
// - IncomingFrames of a StreamLink closes when either side closes the stream.
#ifndef KESTRY_INTERNAL_PEERSESSION_LINK_H_
#define KESTRY_INTERNAL_PEERSESSION_LINK_H_

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/payload/payload.h"

namespace kestry::peersession {

using AuthorizeFunc = std::function<base::Error()>;
using SendOperation = std::function<base::Error()>;
using GuardFunc = std::function<base::Error(const SendOperation& send)>;
using ChargeFunc = std::function<base::Error()>;

class ControlLink {
 public:
  virtual ~ControlLink() = default;
  virtual base::Queue<base::Bytes>& IncomingFrames() = 0;
  virtual base::Error SendFrame(const base::Context& ctx, base::ByteView frame) = 0;
  virtual base::Error Close() = 0;
};

class StreamLink {
 public:
  virtual ~StreamLink() = default;
  virtual base::Bytes StreamID() const = 0;
  virtual base::Queue<base::Bytes>& IncomingFrames() = 0;
  virtual base::Error SendFrameGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                               const AuthorizeFunc& authorize,
                                               const GuardFunc& guard,
                                               const ChargeFunc& charge) = 0;
  // Closes once with `reason`; later calls return the first result.
  virtual base::Error CloseWithReason(base::Error reason) = 0;
};

class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // True while the connection's state kind is "direct".
  virtual bool Direct() const = 0;
  virtual bool DatagramChannelsEnabled() const = 0;
  // Initiator: creates the v2 control channel. Joiner: waits for it.
  virtual base::Result<std::shared_ptr<ControlLink>> OpenV2Control(const base::Context& ctx) = 0;
  virtual base::Result<std::shared_ptr<ControlLink>> WaitV2Control(const base::Context& ctx) = 0;
  virtual base::Result<std::shared_ptr<StreamLink>> OpenStreamChannel(const base::Context& ctx,
                                                                      base::ByteView id) = 0;
  // Ready when a stream channel the other side opened is waiting, or when
  // no more will come.
  virtual const base::Waitable& IncomingStreamsReady() = 0;
  // A waiting stream channel, nullptr when none waits, ErrQueueClosed once
  // no more will come.
  virtual base::Result<std::shared_ptr<StreamLink>> TryAcceptStream() = 0;
  virtual void ForgetStreamFrameLimit(base::ByteView id) = 0;
};

// Hands the session the payload channel's v2 keying, exactly once.
using ClaimKeyingFunc =
    std::function<base::Result<payload::PeerSessionV2Keying>(std::string_view role)>;

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_LINK_H_
