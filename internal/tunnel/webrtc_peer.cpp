// The tunnel's view of the real WebRTC peer: trickle ICE off, the tunnel's
// ICE time-outs and stream-channel limits, and nothing else enabled.
#include "internal/tunnel/internal.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::tunnel {

namespace {

PeerState FromState(const webrtcpeer::State& s) {
  PeerState out;
  out.Generation = s.Generation;
  out.Reason = s.Reason;
  out.LocalCandidateType = s.LocalCandidateType;
  out.RemoteCandidateType = s.RemoteCandidateType;
  return out;
}

// Never ready: stands in for the queue of a peer without stream channels.
class NeverReady final : public base::Waitable {
 public:
  bool Ready() const override { return false; }
  // Readiness can never change, so there is nothing to announce and the notifier is not kept.
  void AddNotifier(const std::shared_ptr<base::Notifier>&) const override {}
  void RemoveNotifier(const base::Notifier*) const override {}
};

// Adapts a webrtcpeer::Peer to TunnelPeer. The peer is held by shared_ptr because ControlTransport
// hands out the same object, which may then outlive this adapter, though closed by its destructor.
class WebRTCTunnelPeer final : public TunnelPeer {
 public:
  explicit WebRTCTunnelPeer(std::shared_ptr<webrtcpeer::Peer> peer) : peer_(std::move(peer)) {}
  // A destructor cannot report an error, so a caller that needs the result must call Close itself
  // first.
  ~WebRTCTunnelPeer() override { peer_->Close().IgnoreError(); }

  const base::Event& Done() const override { return peer_->Done(); }
  PeerState State() const override { return FromState(peer_->State()); }
  // Returns a reference, so the fallback is a member: it stays valid as long as the adapter does.
  const base::Waitable& IncomingStreamsReady() const override {
    auto* q = peer_->IncomingStreamChannels();
    if (q == nullptr) return never_;
    return *q;
  }
  // An empty result with *closed false means no lane for now, or a peer without stream channels;
  // with *closed true the queue has ended.
  std::optional<LanePtr> TryTakeIncomingStream(bool* closed) override {
    *closed = false;
    auto* q = peer_->IncomingStreamChannels();
    if (q == nullptr) return std::nullopt;
    // Closure is looked at only when the pop yields nothing, so a returned lane always comes with
    // *closed false.
    auto item = q->TryPop();
    if (!item) {
      *closed = q->IsClosed();
      return std::nullopt;
    }
    return LanePtr(std::move(*item));
  }
  base::Result<LanePtr> OpenStreamChannel(const base::ContextPtr& ctx,
                                          base::ByteView stream_id) override {
    if (ctx == nullptr) return webrtcpeer::ErrStreamContextInvalid;
    auto channel = peer_->OpenStreamChannel(*ctx, stream_id);
    if (!channel.ok()) return channel.error();
    return LanePtr(std::move(*channel));
  }
  // ctx must not be null here or in HandleSignal and WaitDirect, which dereference it directly.
  base::Error Start(const base::ContextPtr& ctx) override { return peer_->Start(*ctx); }
  base::Error HandleSignal(const base::ContextPtr& ctx, const signaling::Signal& signal) override {
    return peer_->HandleSignal(*ctx, signal);
  }
  base::Result<PeerState> WaitDirect(const base::ContextPtr& ctx,
                                     uint32_t minimum_generation) override {
    auto [state, err] = peer_->WaitDirect(*ctx, minimum_generation);
    // The state is used only when there is no error.
    if (err) return err;
    return FromState(state);
  }
  std::shared_ptr<payload::FrameTransport> ControlTransport() override { return peer_; }
  base::Error Close() override { return peer_->Close(); }

 private:
  std::shared_ptr<webrtcpeer::Peer> peer_;
  NeverReady never_;
};

}  // namespace

PeerFactory WebRTCPeerFactory() {
  return [](const PeerSettings& settings,
            SignalSink sink) -> base::Result<std::unique_ptr<TunnelPeer>> {
    webrtcpeer::Options options;
    // Without trickling, ICE candidates travel inside the session description, so one offer and
    // one answer are enough and fit the exchange of two pasted tokens.
    options.DisableTrickleICE = true;
    options.ICETimeouts =
        webrtcpeer::ICETimeoutOptions{std::chrono::milliseconds(iceDisconnectedTimeout),
                                      std::chrono::milliseconds(iceFailedTimeout),
                                      std::chrono::milliseconds(iceKeepAliveInterval)};
    webrtcpeer::StreamChannelOptions streams;
    streams.MaxActive = int64_t(settings.MaxStreams);
    streams.MaxIncomingFrames = 128;
    streams.MaxFrameBytes = 16384;
    // The high mark equals 32 full frames of 16384 bytes and the low mark 4. The wide gap keeps a
    // sender from switching between paused and running on every frame.
    streams.HighWaterBytes = 524288;
    streams.LowWaterBytes = 65536;
    options.StreamChannels = streams;
    auto peer = webrtcpeer::New(settings.Role, std::move(sink), std::move(options));
    if (!peer.ok()) return peer.error();
    // The adapter takes over the peer, so destroying the returned object closes the connection.
    return std::unique_ptr<TunnelPeer>(std::make_unique<WebRTCTunnelPeer>(std::move(*peer)));
  };
}

}  // namespace kestry::tunnel
