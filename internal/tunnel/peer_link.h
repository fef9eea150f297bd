// What the tunnel needs of a direct WebRTC peer, as a narrow interface: the
// flows create one through a `PeerFactory` (the real one wraps
// webrtcpeer::Peer; tests plug in an in-memory pair), and the stream loops
// see only its `PeerLink` half.
#ifndef KESTRY_INTERNAL_TUNNEL_PEER_LINK_H_
#define KESTRY_INTERNAL_TUNNEL_PEER_LINK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/message_pipe.h"
#include "internal/base/sync.h"
#include "internal/payload/frame_transport.h"
#include "internal/signaling/signaling.h"
#include "internal/streamcrypto/streamcrypto.h"
#include "internal/webrtcpeer/stream_pipe.h"

namespace kestry::tunnel {

// The parts of the peer's state the tunnel reads.
struct PeerState {
  uint32_t Generation = 0;
  std::string Reason;  // non-empty after the peer failed
  std::string LocalCandidateType;
  std::string RemoteCandidateType;
};

// One reliable ordered stream channel with its 16-byte id: the pipe of
// frames under a stream-crypto channel, the peer's stream channel itself.
// Close ends it with the channel's own close reason, after the frames sent
// before it.
using StreamLane = webrtcpeer::StreamPipe;
using LanePtr = std::shared_ptr<StreamLane>;

class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Fires once, when the peer has failed or has been closed.
  virtual const base::Event& Done() const = 0;
  virtual PeerState State() const = 0;
  // Ready when a stream channel opened by the remote side is waiting or the
  // queue of them has been closed (the peer closed).
  virtual const base::Waitable& IncomingStreamsReady() const = 0;
  // The next waiting remote stream channel; none when there is none now.
  // `*closed` is set when the queue is closed and empty.
  virtual std::optional<LanePtr> TryTakeIncomingStream(bool* closed) = 0;
  // Opens a stream channel for the 16-byte id and waits until it is open.
  virtual base::Result<LanePtr> OpenStreamChannel(const base::ContextPtr& ctx,
                                                  base::ByteView stream_id) = 0;
};

// The sink the peer calls with its one complete offer or answer.
using SignalSink = std::function<base::Error(const base::Context&, const signaling::Signal&)>;

class TunnelPeer : public PeerLink {
 public:
  // Creates the offer and hands it to the sink (initiator only).
  virtual base::Error Start(const base::ContextPtr& ctx) = 0;
  // Applies a remote offer (the joiner then hands its answer to the sink) or
  // answer.
  virtual base::Error HandleSignal(const base::ContextPtr& ctx,
                                   const signaling::Signal& signal) = 0;
  // Returns once the path is direct at or above `minimum_generation`.
  virtual base::Result<PeerState> WaitDirect(const base::ContextPtr& ctx,
                                             uint32_t minimum_generation) = 0;
  // The control data channel as the payload channel's transport; closing it
  // closes the peer.
  virtual std::shared_ptr<payload::FrameTransport> ControlTransport() = 0;
  // Closes once; later calls return the first result.
  virtual base::Error Close() = 0;
};

struct PeerSettings {
  std::string Role;         // "initiator" or "joiner"
  uint32_t MaxStreams = 0;  // the grant's stream limit
};

using PeerFactory = std::function<base::Result<std::unique_ptr<TunnelPeer>>(
    const PeerSettings& settings, SignalSink sink)>;

// The factory over the real WebRTC peer, with the tunnel's settings: trickle
// ICE off, ICE time-outs 5 s / 10 s / 2 s, stream channels {MaxStreams, 128,
// 16384, 524288, 65536}.
PeerFactory WebRTCPeerFactory();

}  // namespace kestry::tunnel

#endif  // KESTRY_INTERNAL_TUNNEL_PEER_LINK_H_
