/*
 * Puts a WebRTC peer, and the channels that come out of it, behind the link interfaces the session
 * runs on. The opener at the end checks its arguments, turns the payload channel into a keying
 * callback and passes a wrapped peer to the link-based opener. After that, channels the peer opens
 * or accepts are wrapped one by one, and calls on them go straight through. Little is translated
 * on the way: two channel errors become this package's values, and datagram frames and peer states
 * are copied into this side's structs.
 */
#include "internal/peersession/webrtc_link.h"

#include <utility>

namespace kestry::peersession {

namespace {

// The shared pointer keeps the channel alive at least as long as the adapter. IncomingFrames
// returns the channel's queue by reference; no frame is buffered here.
class ControlAdapter final : public ControlLink {
 public:
  explicit ControlAdapter(std::shared_ptr<webrtcpeer::V2Control> c) : c_(std::move(c)) {}
  base::Queue<base::Bytes>& IncomingFrames() override { return c_->IncomingFrames(); }
  base::Error SendFrame(const base::Context& ctx, base::ByteView frame) override {
    return c_->SendFrame(ctx, frame);
  }
  base::Error Close() override { return c_->Close(); }

 private:
  std::shared_ptr<webrtcpeer::V2Control> c_;
};

class StreamAdapter final : public StreamLink {
 public:
  explicit StreamAdapter(std::shared_ptr<webrtcpeer::StreamChannel> s) : s_(std::move(s)) {}
  base::Bytes StreamID() const override { return s_->StreamID(); }
  base::Queue<base::Bytes>& IncomingFrames() override { return s_->IncomingFrames(); }
  // The callbacks go down in the order they came. When each one runs, and under which lock, is the
  // channel's decision, so nothing may be called here ahead of it.
  base::Error SendFrameGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                       const AuthorizeFunc& authorize, const GuardFunc& guard,
                                       const ChargeFunc& charge) override {
    return s_->SendFrameGuardedAdmitted(ctx, frame, authorize, guard, charge);
  }
  base::Error CloseWithReason(base::Error reason) override {
    base::Error err = s_->CloseWithReason(std::move(reason));
    // The session knows its own close by this package's value; the text stays.
    if (base::Is(err, webrtcpeer::ErrStreamChannelClosed)) {
      // The new error lists both causes, so the original channel error is kept beside
      // ErrStreamClosed.
      return base::WrapText(err.text(), {ErrStreamClosed, err});
    }
    return err;
  }
  bool Closing() const override { return s_->Closing(); }

 private:
  std::shared_ptr<webrtcpeer::StreamChannel> s_;
};

class DatagramAdapter final : public DatagramLink {
 public:
  explicit DatagramAdapter(std::shared_ptr<webrtcpeer::DatagramChannel> d) : d_(std::move(d)) {}
  base::Bytes DatagramID() const override { return d_->ID(); }
  // Waits in Pop under the caller's context; a failed pop is returned as the error and no frame is
  // built. The payload is moved, while the two receive counters are copied with it.
  base::Result<DatagramFrame> NextFrame(const base::Context& ctx) override {
    KESTRY_ASSIGN_OR_RETURN(webrtcpeer::DatagramFrame f, d_->IncomingFrames().Pop(ctx));
    return DatagramFrame{std::move(f.Bytes), f.ReceivedBytes, f.ReceivedFrames};
  }
  base::Error SendGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                  const GuardFunc& guard, const ChargeFunc& admit) override {
    // Unlike the stream close above, back-pressure is replaced outright: the channel's own text is
    // dropped and callers get the plain package value.
    base::Error err = d_->SendGuardedAdmitted(ctx, frame, guard, admit);
    // The session knows back-pressure by this package's value.
    if (base::Is(err, webrtcpeer::ErrDatagramBackpressure)) return ErrDatagramBackpressure;
    return err;
  }
  base::Error Close() override { return d_->Close(); }
  bool Closing() const override { return d_->Closing(); }

 private:
  std::shared_ptr<webrtcpeer::DatagramChannel> d_;
};

// The kind crosses over as its name, so the diagnostics side needs no knowledge of the peer's
// enum; the other fields are copied as they are.
networkdiagnostics::PeerState PathState(const webrtcpeer::State& s) {
  networkdiagnostics::PeerState out;
  out.Kind = std::string(webrtcpeer::StateKindName(s.Kind));
  out.Generation = s.Generation;
  out.Reason = s.Reason;
  out.LocalCandidateType = s.LocalCandidateType;
  out.RemoteCandidateType = s.RemoteCandidateType;
  out.ConnectionPath = s.ConnectionPath;
  return out;
}

// Holds its own share of the peer, not a pointer to PeerAdapter, so a source may outlive the link
// that made it.
class PathSource final : public networkdiagnostics::PeerSource {
 public:
  explicit PathSource(std::shared_ptr<webrtcpeer::Peer> p) : p_(std::move(p)) {}
  uint32_t RestartAttempts() override { return p_->RestartAttempts(); }
  base::Result<networkdiagnostics::PeerState> SelectedCandidatePair() override {
    KESTRY_ASSIGN_OR_RETURN(webrtcpeer::State s, p_->SelectedCandidatePair());
    return PathState(s);
  }
  networkdiagnostics::PeerState State() override { return PathState(p_->State()); }

 private:
  std::shared_ptr<webrtcpeer::Peer> p_;
};

class PeerAdapter final : public PeerLink {
 public:
  explicit PeerAdapter(std::shared_ptr<webrtcpeer::Peer> p) : p_(std::move(p)) {}
  // Reads the peer's state on every call, so the answer can change between two calls; callers must
  // not treat it as settled.
  bool Direct() const override { return p_->State().Kind == webrtcpeer::StateKind::kDirect; }
  bool DatagramChannelsEnabled() const override { return p_->DatagramChannelsEnabled(); }
  base::Result<std::shared_ptr<ControlLink>> OpenV2Control(const base::Context& ctx) override {
    KESTRY_ASSIGN_OR_RETURN(auto c, p_->OpenV2Control(ctx));
    // Converted to the interface pointer first, so the Result is built from the type it is
    // declared to hold. The other wrapping returns do the same.
    return std::shared_ptr<ControlLink>(std::make_shared<ControlAdapter>(std::move(c)));
  }
  base::Result<std::shared_ptr<ControlLink>> WaitV2Control(const base::Context& ctx) override {
    KESTRY_ASSIGN_OR_RETURN(auto c, p_->WaitV2Control(ctx));
    return std::shared_ptr<ControlLink>(std::make_shared<ControlAdapter>(std::move(c)));
  }
  base::Result<std::shared_ptr<StreamLink>> OpenStreamChannel(const base::Context& ctx,
                                                              base::ByteView id) override {
    KESTRY_ASSIGN_OR_RETURN(auto s, p_->OpenStreamChannel(ctx, id));
    return std::shared_ptr<StreamLink>(std::make_shared<StreamAdapter>(std::move(s)));
  }
  // Returns a reference, so the fallback has to be a member and not a local. Nothing in this class
  // sets never_, so waiting on it simply never wakes for a stream.
  const base::Waitable& IncomingStreamsReady() override {
    auto* q = p_->IncomingStreamChannels();
    if (q == nullptr) return never_;
    return *q;
  }
  // Never waits, and has three outcomes: a link, a null link when nothing is queued or the peer
  // has no queue, and ErrQueueClosed. Callers must test the pointer even when the Result is ok.
  base::Result<std::shared_ptr<StreamLink>> TryAcceptStream() override {
    auto* q = p_->IncomingStreamChannels();
    if (q == nullptr) return std::shared_ptr<StreamLink>();
    if (auto s = q->TryPop()) {
      return std::shared_ptr<StreamLink>(std::make_shared<StreamAdapter>(std::move(*s)));
    }
    // Asked only after the pop came back empty; checking first could report closure while a stream
    // still sat in the queue.
    if (q->IsClosed()) return base::ErrQueueClosed;
    return std::shared_ptr<StreamLink>();
  }
  base::Error LimitStreamReceive(base::ByteView id, int64_t maximum_frame_bytes,
                                 int64_t queued_frames) override {
    return p_->LimitStreamReceive(id, maximum_frame_bytes, queued_frames);
  }
  void ForgetStreamFrameLimit(base::ByteView id) override { p_->ForgetStreamFrameLimit(id); }
  std::unique_ptr<networkdiagnostics::PeerSource> NewPathSource() override {
    return std::make_unique<PathSource>(p_);
  }
  base::Result<std::shared_ptr<DatagramLink>> OpenDatagramChannel(const base::Context& ctx,
                                                                  base::ByteView id) override {
    KESTRY_ASSIGN_OR_RETURN(auto d, p_->OpenDatagramChannel(ctx, id));
    return std::shared_ptr<DatagramLink>(std::make_shared<DatagramAdapter>(std::move(d)));
  }
  const base::Waitable& IncomingDatagramsReady() override {
    auto* q = p_->IncomingDatagramChannels();
    if (q == nullptr) return never_;
    return *q;
  }
  // Same three outcomes as TryAcceptStream, so one accept loop can treat both kinds alike.
  base::Result<std::shared_ptr<DatagramLink>> TryAcceptDatagram() override {
    auto* q = p_->IncomingDatagramChannels();
    if (q == nullptr) return std::shared_ptr<DatagramLink>();
    if (auto d = q->TryPop()) {
      return std::shared_ptr<DatagramLink>(std::make_shared<DatagramAdapter>(std::move(*d)));
    }
    if (q->IsClosed()) return base::ErrQueueClosed;
    return std::shared_ptr<DatagramLink>();
  }

 private:
  std::shared_ptr<webrtcpeer::Peer> p_;
  base::Event never_;  // a peer without stream or datagram channels never offers one
};

}  // namespace

// The link takes a share in the peer's lifetime, but none of the adapters calls the peer's Close;
// ending the connection stays with the caller.
std::shared_ptr<PeerLink> NewWebRTCLink(std::shared_ptr<webrtcpeer::Peer> peer) {
  return std::make_shared<PeerAdapter>(std::move(peer));
}

base::Result<std::unique_ptr<Session>> OpenWithOptions(const base::ContextPtr& ctx,
                                                       std::shared_ptr<webrtcpeer::Peer> peer,
                                                       payload::Channel* channel,
                                                       std::string_view role, Options options) {
  // Checked before the peer is moved or any keying is claimed, so a refused call leaves the
  // payload channel untouched.
  if (!ctx || !peer || channel == nullptr) return ErrState;
  // Captures the raw pointer without owning it, and claims nothing yet: the keying is taken when
  // the opener below invokes the callback with its role.
  ClaimKeyingFunc claim = [channel](std::string_view r) {
    return channel->ClaimPeerSessionV2Keying(r);
  };
  // Not a recursion: the PeerLink and the claim callback select the overload that works on links.
  return OpenWithOptions(ctx, NewWebRTCLink(std::move(peer)), std::move(claim), role,
                         std::move(options));
}

}  // namespace kestry::peersession
