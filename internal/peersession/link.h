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
// - A DatagramLink is one unordered datagram channel without retransmission
//   (a cursor lane runs on one). Its send never waits: a concurrent send fails
//   at once with "DATAGRAM_SEND_BUSY"; `guard` gets a send operation that
//   checks `ctx`, the path and the channel state, refuses with
//   ErrDatagramBackpressure (before `admit` runs, nothing charged) when the
//   frame does not fit below the channel's send-buffer limit,
//   then calls `admit` and hands the frame over. The receiving end keeps only
//   the newest unread frame; every frame received, read or replaced, counts
//   in the cumulative totals that come with the next frame read.
//
// Threads: the session calls a link from its own threads (the control
// reader, the stream acceptor, one receiver per stream or datagram channel)
// and from the caller's threads that run its operations; every link is safe
// to call from any of them at once. `authorize`, `guard`, `charge` and
// `admit` run on the calling thread, within the call.
#ifndef KESTRY_INTERNAL_PEERSESSION_LINK_H_
#define KESTRY_INTERNAL_PEERSESSION_LINK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/networkdiagnostics/networkdiagnostics.h"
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
  // Whether the channel has closed or begun to close, at either end.
  virtual bool Closing() const = 0;
};

// Largest datagram a datagram channel carries, and the send-buffer limit
// above which a datagram is dropped for back-pressure.
inline constexpr size_t kDatagramMaxFrameBytes = 256;
inline constexpr uint64_t kDatagramSendBufferBytes = 4096;
// At most this many datagram channels open or opening per connection.
inline constexpr size_t kDatagramMaxActive = 8;

// The links' own codes. The WebRTC peer makes the same texts, but the session
// stands apart from it (its tests run over a memory pair): the adapter in
// webrtc_link.cpp turns the peer's values into these. codecheck: distinct
//
// A datagram dropped because the channel's send buffer is full.
inline const base::Error ErrDatagramBackpressure = base::Error::New("DATAGRAM_BACKPRESSURE");
// A stream link closed with no reason of its own. codecheck: distinct
inline const base::Error ErrStreamClosed = base::Error::New("STREAM_CHANNEL_CLOSED");

// One datagram read from a channel, with its cumulative receive counts
// including it and every frame replaced unread before it.
struct DatagramFrame {
  base::Bytes Bytes;
  uint64_t ReceivedBytes = 0;
  uint64_t ReceivedFrames = 0;
};

class DatagramLink {
 public:
  virtual ~DatagramLink() = default;
  virtual base::Bytes DatagramID() const = 0;
  // Waits for the newest unread frame. ErrQueueClosed once the channel has
  // closed (either side), `ctx`'s error when it ends first.
  virtual base::Result<DatagramFrame> NextFrame(const base::Context& ctx) = 0;
  // A frame of 1 to kDatagramMaxFrameBytes; see the contract above. `admit` may
  // be empty.
  virtual base::Error SendGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                          const GuardFunc& guard, const ChargeFunc& admit) = 0;
  // Closes once; later calls return the first result. Never waits for a send
  // in progress.
  virtual base::Error Close() = 0;
  // Whether the channel has closed or begun to close, at either end.
  virtual bool Closing() const = 0;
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
  // Bounds the stream channel with this 16-byte id, before it exists: once
  // it opens (either side opening it), it refuses to send a frame above
  // `maximum_frame_bytes`, and closes itself when it receives an empty or
  // longer frame or a frame while `queued_frames` received frames wait
  // unread. Refused when the id is malformed, the bound is out of the
  // link's range, the channel exists already, the id is bounded already, or
  // as many bounds wait as streams may be active.
  virtual base::Error LimitStreamReceive(base::ByteView id, int64_t maximum_frame_bytes,
                                         int64_t queued_frames) = 0;
  // Drops a bound recorded for `id` and not used yet; anything else is
  // ignored.
  virtual void ForgetStreamFrameLimit(base::ByteView id) = 0;
  // What network diagnostics read of the connection: its state, selected
  // pair and restarts. nullptr when the link cannot tell; the collector then
  // reports the path as unavailable.
  virtual std::unique_ptr<networkdiagnostics::PeerSource> NewPathSource() { return nullptr; }
  // Datagram channels, when DatagramChannelsEnabled. Opens the channel with
  // this 16-byte id and waits (within `ctx`) until it is open; an id used
  // before on this connection, or kDatagramMaxActive channels open, is
  // refused.
  virtual base::Result<std::shared_ptr<DatagramLink>> OpenDatagramChannel(const base::Context& ctx,
                                                                          base::ByteView id) = 0;
  // Ready when a datagram channel the other side opened is waiting, or when
  // no more will come. Never ready without datagram channels.
  virtual const base::Waitable& IncomingDatagramsReady() = 0;
  // A waiting datagram channel, nullptr when none waits, ErrQueueClosed once
  // no more will come.
  virtual base::Result<std::shared_ptr<DatagramLink>> TryAcceptDatagram() = 0;
};

// Hands the session the payload channel's v2 keying, exactly once.
using ClaimKeyingFunc =
    std::function<base::Result<payload::PeerSessionV2Keying>(std::string_view role)>;

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_LINK_H_
