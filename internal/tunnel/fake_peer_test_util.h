// Test doubles of the peer: in-memory stream lanes, a PeerLink pair for the
// stream loops, and a TunnelPeer factory whose two sides meet through the
// offer's text, so that two flows in one process connect without a network.
#ifndef KESTRY_INTERNAL_TUNNEL_FAKE_PEER_TEST_UTIL_H_
#define KESTRY_INTERNAL_TUNNEL_FAKE_PEER_TEST_UTIL_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/testsupport/memory_transport.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel::testing {

// A stream lane over one end of a memory transport pair. It counts the calls of CloseWithReason,
// so that a test can tell them from a plain Close, which is not counted; the reason itself is
// dropped.
class FakeLane final : public StreamLane {
 public:
  FakeLane(std::shared_ptr<testsupport::MemoryTransport> t, base::Bytes id)
      : t_(std::move(t)), id_(std::move(id)) {}
  base::Queue<base::Bytes>& Incoming() override { return t_->Incoming(); }
  base::Error Send(const base::Context& ctx, base::ByteView frame) override {
    return t_->Send(ctx, frame);
  }
  base::Error TrySend(base::ByteView frame) override { return t_->TrySend(frame); }
  void SetWritableHook(std::function<void()> hook) override {
    t_->SetWritableHook(std::move(hook));
  }
  const base::Event& Done() const override { return t_->Done(); }
  base::Error Close() override { return t_->Close(); }
  base::Bytes StreamID() const override { return id_; }
  base::Error CloseWithReason(base::Error) override {
    closes_++;
    return t_->Close();
  }
  int closes() const { return closes_.load(); }
  testsupport::MemoryTransport& transport() { return *t_; }

 private:
  std::shared_ptr<testsupport::MemoryTransport> t_;
  base::Bytes id_;
  std::atomic<int> closes_{0};
};

// Both lanes carry the same id, each in its own copy, and a frame sent on one arrives in the
// other's Incoming.
inline std::pair<std::shared_ptr<FakeLane>, std::shared_ptr<FakeLane>> NewLanePair(
    base::ByteView id) {
  auto [a, b] = testsupport::NewMemoryTransportPair();
  base::Bytes copy(id.begin(), id.end());
  return {std::make_shared<FakeLane>(a, copy), std::make_shared<FakeLane>(b, copy)};
}

// One end of a pair of links: what one opens arrives at the other.
class FakeLink final : public PeerLink {
 public:
  // The capacity bounds the lanes that wait to be taken, not those in use.
  explicit FakeLink(size_t capacity = 8) : incoming_(capacity) {}
  const base::Event& Done() const override { return done_; }
  PeerState State() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }
  const base::Waitable& IncomingStreamsReady() const override { return incoming_; }
  // Sets closed only when no lane came out, so a caller that gets a lane always sees closed as
  // false and learns of the end on a later call.
  std::optional<LanePtr> TryTakeIncomingStream(bool* closed) override {
    auto item = incoming_.TryPop();
    *closed = !item && incoming_.IsClosed();
    return item;
  }
  // Succeeds even when the lane cannot be delivered. If no link is connected, or the other side's
  // queue takes no more, the far end is closed at once and the caller learns of it through its own
  // lane. With capacity 1, a second open before the first lane is taken ends this way, and it
  // still counts in opened.
  base::Result<LanePtr> OpenStreamChannel(const base::ContextPtr& ctx, base::ByteView id) override {
    if (ctx->IsDone()) return ctx->Err();
    if (done_.IsSet()) return base::Error::New("WEBRTC_CLOSED");
    auto [mine, theirs] = NewLanePair(id);
    FakeLink* other = other_.load();
    if (other == nullptr || other->incoming_.TryPush(theirs)) {
      theirs->CloseWithReason(base::Error()).IgnoreError();
    }
    opened_++;
    return LanePtr(mine);
  }
  // Ends this side (and the other, as a peer connection would).
  void End(const std::string& reason = "") {
    {
      // The reason is stored before done_ is set, so a thread woken by Done finds it in State.
      std::lock_guard<std::mutex> lock(mu_);
      state_.Reason = reason;
    }
    incoming_.Close();
    done_.Set();
  }
  base::Queue<LanePtr>& incoming() { return incoming_; }
  int opened() const { return opened_.load(); }
  void SetGeneration(uint32_t g) {
    std::lock_guard<std::mutex> lock(mu_);
    state_.Generation = g;
  }

  // Stores plain pointers and keeps neither link alive. Whoever connects two links must hold both
  // for as long as either may open a lane; FakeTunnelPeer does so through remote_.
  static void Connect(FakeLink& a, FakeLink& b) {
    a.other_ = &b;
    b.other_ = &a;
  }

 private:
  mutable std::mutex mu_;
  PeerState state_{1, "", "host", "host"};
  base::Event done_;
  base::Queue<LanePtr> incoming_;
  // Atomic because the peer that applies the offer connects both links, possibly while the other
  // flow is running on its own thread.
  std::atomic<FakeLink*> other_{nullptr};
  std::atomic<int> opened_{0};
};

// ---- Fake peers for whole flows ----

// Closes both links when the payload channel closes its transport.
class FakeControl final : public payload::FrameTransport {
 public:
  FakeControl(std::shared_ptr<testsupport::MemoryTransport> t, std::function<void()> on_close)
      : t_(std::move(t)), on_close_(std::move(on_close)) {}
  base::Error Close() override {
    base::Error err = t_->Close();
    // Runs on each Close, after the transport is closed, so the callback must bear being called
    // more than once. Ending a link twice does no harm to its queue or its event.
    on_close_();
    return err;
  }
  base::Queue<base::Bytes>& Incoming() override { return t_->Incoming(); }
  base::Error Send(const base::Context& ctx, base::ByteView frame) override {
    return t_->Send(ctx, frame);
  }
  base::Error TrySend(base::ByteView frame) override { return t_->TrySend(frame); }
  void SetWritableHook(std::function<void()> hook) override {
    t_->SetWritableHook(std::move(hook));
  }
  const base::Event& Done() const override { return t_->Done(); }

 private:
  std::shared_ptr<testsupport::MemoryTransport> t_;
  std::function<void()> on_close_;
};

class FakeNetwork;

// Both links stay alive as long as either peer does, so that a late close on
// one side can still end the other.
class FakeTunnelPeer final : public TunnelPeer {
 public:
  // link_ reads settings_, not the parameter, which has been moved from by then. That works
  // because settings_ is declared before link_, so the two must keep their order. A MaxStreams of
  // 0 still gives a queue of one lane.
  FakeTunnelPeer(FakeNetwork* net, PeerSettings settings, SignalSink sink)
      : net_(net),
        settings_(std::move(settings)),
        sink_(std::move(sink)),
        link_(std::make_shared<FakeLink>(std::max<uint32_t>(settings_.MaxStreams, 1))) {}
  // A peer that is dropped without Close still ends the other side, so a flow that waits there
  // wakes up.
  ~FakeTunnelPeer() override { Close().IgnoreError(); }

  const base::Event& Done() const override { return link_->Done(); }
  PeerState State() const override { return link_->State(); }
  const base::Waitable& IncomingStreamsReady() const override {
    return link_->IncomingStreamsReady();
  }
  std::optional<LanePtr> TryTakeIncomingStream(bool* closed) override {
    return link_->TryTakeIncomingStream(closed);
  }
  base::Result<LanePtr> OpenStreamChannel(const base::ContextPtr& ctx, base::ByteView id) override {
    return link_->OpenStreamChannel(ctx, id);
  }
  base::Error Start(const base::ContextPtr& ctx) override;
  base::Error HandleSignal(const base::ContextPtr& ctx, const signaling::Signal& signal) override;
  // The index that WaitAny returns follows the list: 0 for connected, 1 for an ended link, 2 for
  // the context. The number argument is ignored.
  base::Result<PeerState> WaitDirect(const base::ContextPtr& ctx, uint32_t) override {
    int which = base::WaitAny({&connected_, &link_->Done(), &ctx->Done()});
    if (which == 0) return link_->State();
    if (which == 1) return base::Error::New("WEBRTC_CLOSED");
    return ctx->Err();
  }
  std::shared_ptr<payload::FrameTransport> ControlTransport() override {
    std::lock_guard<std::mutex> lock(mu_);
    return control_;
  }
  // Takes effect once; later calls, the destructor's among them, return at once. The pointers are
  // copied out under mu_ and used after it is released, so no lock is held while closing runs
  // callbacks.
  base::Error Close() override {
    if (closed_.exchange(true)) return base::Error();
    std::shared_ptr<FakeControl> control;
    {
      std::lock_guard<std::mutex> lock(mu_);
      control = control_;
    }
    if (control) control->Close().IgnoreError();
    std::shared_ptr<FakeLink> remote;
    {
      std::lock_guard<std::mutex> lock(mu_);
      remote = remote_;
    }
    // Closing the control has ended both links already if there was one. A peer that never got as
    // far as an offer has no control, and its link ends here.
    link_->End();
    if (remote) remote->End();
    return base::Error();
  }
  // Called on both peers by the one that applies the offer, so for the offerer it may come from
  // another thread; hence the lock.
  void Attach(std::shared_ptr<FakeControl> control, std::shared_ptr<FakeLink> remote) {
    std::lock_guard<std::mutex> lock(mu_);
    control_ = std::move(control);
    remote_ = std::move(remote);
  }

  // Not owned: the network must outlive the peer, which uses it to register and to look up offers.
  FakeNetwork* net_;
  PeerSettings settings_;
  SignalSink sink_;
  std::shared_ptr<FakeLink> link_;
  base::Event connected_;
  std::atomic<bool> closed_{false};

 private:
  std::mutex mu_;
  std::shared_ptr<FakeControl> control_;
  std::shared_ptr<FakeLink> remote_;
};

// Pairs an offering peer with the peer that applies its offer.
class FakeNetwork {
 public:
  // The returned factory captures this, so the network must also outlive the factory.
  PeerFactory Factory() {
    return [this](const PeerSettings& settings,
                  SignalSink sink) -> base::Result<std::unique_ptr<TunnelPeer>> {
      return std::unique_ptr<TunnelPeer>(
          std::make_unique<FakeTunnelPeer>(this, settings, std::move(sink)));
    };
  }
  // Eight random bytes give a key of 16 hex digits, the length that HandleSignal cuts out of the
  // text. The map holds a plain pointer and entries stay in it, so an offering peer must be alive
  // when its offer or answer is applied.
  std::string Register(FakeTunnelPeer* p) {
    base::Bytes id(8);
    base::crypto::RandomFill(base::MutableByteView(id)).IgnoreError();
    std::string key = base::HexEncode(id);
    std::lock_guard<std::mutex> lock(mu_);
    offers_[key] = p;
    return key;
  }
  FakeTunnelPeer* Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = offers_.find(key);
    return it == offers_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, FakeTunnelPeer*> offers_;
};

inline base::Error FakeTunnelPeer::Start(const base::ContextPtr& ctx) {
  if (settings_.Role != "initiator") return base::Error::New("ONLY_INITIATOR_CAN_START_OFFER");
  // Registered before the offer goes out, so the key can be found as soon as anyone holds the
  // text.
  const std::string key = net_->Register(this);
  return sink_(*ctx, signaling::Signal{"offer", "v=0\r\na=fake-offer:" + key + "\r\n", {}});
}

// The joiner gets the offer and does all the joining: it finds the offerer by the key, gives each
// side one end of a control pair, connects the links and sends the answer through its sink before
// it returns. The offerer later gets the answer, which only marks it connected. A text without the
// marker or with an unknown key is refused.
inline base::Error FakeTunnelPeer::HandleSignal(const base::ContextPtr& ctx,
                                                const signaling::Signal& signal) {
  const std::string marker = signal.Type == "offer" ? "a=fake-offer:" : "a=fake-answer:";
  const size_t at = signal.SDP.find(marker);
  if (at == std::string::npos) return base::Error::New("REMOTE_SIGNAL_INVALID");
  const std::string key = signal.SDP.substr(at + marker.size(), 16);
  FakeTunnelPeer* offerer = net_->Find(key);
  if (offerer == nullptr) return base::Error::New("REMOTE_SIGNAL_INVALID");
  if (signal.Type == "offer") {
    auto [a, b] = testsupport::NewMemoryTransportPair();
    std::shared_ptr<FakeLink> mine = link_, theirs = offerer->link_;
    // Captures the links by value, so each control keeps both alive until it is destroyed.
    auto end_both = [mine, theirs] {
      mine->End();
      theirs->End();
    };
    offerer->Attach(std::make_shared<FakeControl>(a, end_both), mine);
    Attach(std::make_shared<FakeControl>(b, end_both), theirs);
    FakeLink::Connect(*link_, *offerer->link_);
    // Set only after the control is attached and the links are connected, because WaitDirect
    // returns on it and the flow then asks for ControlTransport at once.
    connected_.Set();
    return sink_(*ctx, signaling::Signal{"answer", "v=0\r\na=fake-answer:" + key + "\r\n", {}});
  }
  // The answer repeats the offer's key, so the lookup must lead back to this very peer; any other
  // result means that the answer belongs to a different offer.
  if (offerer != this) return base::Error::New("REMOTE_ANSWER_INVALID");
  connected_.Set();
  return base::Error();
}

}  // namespace kestry::tunnel::testing

#endif  // KESTRY_INTERNAL_TUNNEL_FAKE_PEER_TEST_UTIL_H_
