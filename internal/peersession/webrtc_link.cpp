#include "internal/peersession/webrtc_link.h"

#include <utility>

namespace kestry::peersession {

namespace {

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
  base::Error SendFrameGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                       const AuthorizeFunc& authorize, const GuardFunc& guard,
                                       const ChargeFunc& charge) override {
    return s_->SendFrameGuardedAdmitted(ctx, frame, authorize, guard, charge);
  }
  base::Error CloseWithReason(base::Error reason) override {
    return s_->CloseWithReason(std::move(reason));
  }

 private:
  std::shared_ptr<webrtcpeer::StreamChannel> s_;
};

class PeerAdapter final : public PeerLink {
 public:
  explicit PeerAdapter(std::shared_ptr<webrtcpeer::Peer> p) : p_(std::move(p)) {}
  bool Direct() const override { return p_->State().Kind == webrtcpeer::StateKind::kDirect; }
  bool DatagramChannelsEnabled() const override { return p_->DatagramChannelsEnabled(); }
  base::Result<std::shared_ptr<ControlLink>> OpenV2Control(const base::Context& ctx) override {
    KESTRY_ASSIGN_OR_RETURN(auto c, p_->OpenV2Control(ctx));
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
  const base::Waitable& IncomingStreamsReady() override {
    auto* q = p_->IncomingStreamChannels();
    if (q == nullptr) return never_;
    return *q;
  }
  base::Result<std::shared_ptr<StreamLink>> TryAcceptStream() override {
    auto* q = p_->IncomingStreamChannels();
    if (q == nullptr) return std::shared_ptr<StreamLink>();
    if (auto s = q->TryPop()) {
      return std::shared_ptr<StreamLink>(std::make_shared<StreamAdapter>(std::move(*s)));
    }
    if (q->IsClosed()) return base::ErrQueueClosed;
    return std::shared_ptr<StreamLink>();
  }
  void ForgetStreamFrameLimit(base::ByteView id) override { p_->ForgetStreamFrameLimit(id); }

 private:
  std::shared_ptr<webrtcpeer::Peer> p_;
  base::Event never_;  // a peer without stream channels never offers one
};

}  // namespace

std::shared_ptr<PeerLink> NewWebRTCLink(std::shared_ptr<webrtcpeer::Peer> peer) {
  return std::make_shared<PeerAdapter>(std::move(peer));
}

base::Result<std::unique_ptr<Session>> OpenWithOptions(const base::ContextPtr& ctx,
                                                       std::shared_ptr<webrtcpeer::Peer> peer,
                                                       payload::Channel* channel,
                                                       std::string_view role, Options options) {
  if (!ctx || !peer || channel == nullptr) return ErrState;
  ClaimKeyingFunc claim = [channel](std::string_view r) {
    return channel->ClaimPeerSessionV2Keying(r);
  };
  return OpenWithOptions(ctx, NewWebRTCLink(std::move(peer)), std::move(claim), role,
                         std::move(options));
}

}  // namespace kestry::peersession
