#include "internal/testsupport/peer_pair.h"

#include <utility>
#include <vector>

#include "internal/base/crypto.h"

namespace kestry::testsupport {

namespace {

// Both directions of one in-memory v2 control channel.
struct ControlShared {
  explicit ControlShared(size_t capacity)
      : queues{base::Queue<base::Bytes>(capacity), base::Queue<base::Bytes>(capacity)} {}
  base::Queue<base::Bytes> queues[2];
  std::atomic<bool> closed{false};
  void CloseAll() {
    closed = true;
    queues[0].Close();
    queues[1].Close();
  }
};

class MemoryControl final : public peersession::ControlLink {
 public:
  MemoryControl(std::shared_ptr<ControlShared> shared, int side)
      : shared_(std::move(shared)), side_(side) {}
  ~MemoryControl() override = default;
  base::Queue<base::Bytes>& IncomingFrames() override { return shared_->queues[side_]; }
  base::Error SendFrame(const base::Context& ctx, base::ByteView frame) override {
    if (shared_->closed) return ErrMemoryControlClosed;
    if (frame.empty() || frame.size() > 4096) return ErrMemoryFrameInvalid;
    base::Error err = shared_->queues[1 - side_].Push(ctx, base::Bytes(frame.begin(), frame.end()));
    if (base::Is(err, base::ErrQueueClosed)) return ErrMemoryControlClosed;
    return err;
  }
  base::Error Close() override {
    shared_->CloseAll();
    return base::Error();
  }

 private:
  std::shared_ptr<ControlShared> shared_;
  int side_;
};

}  // namespace

struct MemoryStream::Shared {
  Shared(base::ByteView stream_id, const PeerPairOptions& o)
      : id(stream_id.begin(), stream_id.end()),
        options(o),
        incoming{base::Queue<base::Bytes>(o.max_incoming_frames),
                 base::Queue<base::Bytes>(o.max_incoming_frames)} {}
  const base::Bytes id;
  const PeerPairOptions options;
  base::Queue<base::Bytes> incoming[2];
  std::mutex send_mu[2];
  std::mutex mu;  // guards hooks and the close result
  std::function<void()> before_guard[2];
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> sent[2] = {0, 0};
  std::once_flag close_once;
  base::Error close_err;
};

MemoryStream::MemoryStream(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}
MemoryStream::~MemoryStream() = default;

base::Bytes MemoryStream::StreamID() const { return shared_->id; }
base::Queue<base::Bytes>& MemoryStream::IncomingFrames() { return shared_->incoming[side_]; }
uint64_t MemoryStream::SentFrames() const { return shared_->sent[side_].load(); }
bool MemoryStream::Closed() const { return shared_->closed.load(); }

void MemoryStream::SetBeforeGuardHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->before_guard[side_] = std::move(hook);
}

base::Error MemoryStream::SendFrameGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                                   const peersession::AuthorizeFunc& authorize,
                                                   const peersession::GuardFunc& guard,
                                                   const peersession::ChargeFunc& charge) {
  if (frame.empty() || frame.size() > shared_->options.max_frame_bytes) {
    return ErrMemoryFrameInvalid;
  }
  if (!authorize || !guard || !charge) return ErrMemoryFrameInvalid;
  if (ctx.IsDone()) return ctx.Err();
  if (shared_->closed) return ErrMemoryStreamClosed;
  if (base::Error err = authorize()) return err;
  base::Queue<base::Bytes>& out = shared_->incoming[1 - side_];
  if (out.Size() >= out.Capacity()) return ErrMemoryBackpressure;
  std::lock_guard<std::mutex> send_lock(shared_->send_mu[side_]);
  if (base::Error err = authorize()) return err;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    hook = shared_->before_guard[side_];
  }
  if (hook) hook();
  return guard([&]() -> base::Error {
    if (ctx.IsDone()) return ctx.Err();
    if (shared_->closed) return ErrMemoryStreamClosed;
    if (base::Error err = charge()) return err;
    base::Error err = out.TryPush(base::Bytes(frame.begin(), frame.end()));
    if (base::Is(err, base::ErrQueueClosed)) return ErrMemoryStreamClosed;
    if (err) return ErrMemoryBackpressure;
    ++shared_->sent[side_];
    return base::Error();
  });
}

base::Error MemoryStream::CloseWithReason(base::Error reason) {
  std::call_once(shared_->close_once, [&] {
    // Like the real channel, closing takes this end's send lock.
    std::lock_guard<std::mutex> send_lock(shared_->send_mu[side_]);
    shared_->closed = true;
    shared_->incoming[0].Close();
    shared_->incoming[1].Close();
    (void)reason;
  });
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->close_err;
}

struct MemoryPeer::Shared {
  explicit Shared(const PeerPairOptions& o)
      : options(o),
        accept{base::Queue<std::shared_ptr<MemoryStream>>(16),
               base::Queue<std::shared_ptr<MemoryStream>>(16)} {}
  const PeerPairOptions options;
  std::atomic<bool> direct{true};
  mutable std::mutex mu;
  std::shared_ptr<ControlShared> control;  // guarded by mu
  bool control_claimed[2] = {false, false};
  base::Event control_ready;
  base::Queue<std::shared_ptr<MemoryStream>> accept[2];
  base::Error fail_open[2];
  std::vector<std::shared_ptr<MemoryStream>> streams[2];
};

MemoryPeer::MemoryPeer(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}
MemoryPeer::~MemoryPeer() = default;

bool MemoryPeer::Direct() const { return shared_->direct.load(); }
bool MemoryPeer::DatagramChannelsEnabled() const { return shared_->options.datagram_channels; }
void MemoryPeer::SetDirect(bool direct) { shared_->direct = direct; }

void MemoryPeer::FailNextStreamOpen(base::Error err) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->fail_open[side_] = std::move(err);
}

std::vector<std::shared_ptr<MemoryStream>> MemoryPeer::Streams() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->streams[side_];
}

void MemoryPeer::CloseControl() {
  std::shared_ptr<ControlShared> control;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    control = shared_->control;
  }
  if (control) control->CloseAll();
}

base::Result<std::shared_ptr<peersession::ControlLink>> MemoryPeer::OpenV2Control(
    const base::Context& ctx) {
  if (ctx.IsDone()) return ctx.Err();
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (shared_->control_claimed[side_]) return ErrMemoryControlOwned;
  if (!shared_->control) {
    shared_->control = std::make_shared<ControlShared>(shared_->options.control_incoming_frames);
  }
  shared_->control_claimed[side_] = true;
  shared_->control_ready.Set();
  return std::shared_ptr<peersession::ControlLink>(
      std::make_shared<MemoryControl>(shared_->control, side_));
}

base::Result<std::shared_ptr<peersession::ControlLink>> MemoryPeer::WaitV2Control(
    const base::Context& ctx) {
  if (!shared_->control_ready.Wait(ctx)) return ctx.Err();
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (shared_->control_claimed[side_]) return ErrMemoryControlOwned;
  shared_->control_claimed[side_] = true;
  return std::shared_ptr<peersession::ControlLink>(
      std::make_shared<MemoryControl>(shared_->control, side_));
}

base::Result<std::shared_ptr<peersession::StreamLink>> MemoryPeer::OpenStreamChannel(
    const base::Context& ctx, base::ByteView id) {
  if (ctx.IsDone()) return ctx.Err();
  if (id.size() != 16) return ErrMemoryFrameInvalid;
  auto shared = std::make_shared<MemoryStream::Shared>(id, shared_->options);
  auto local = std::make_shared<MemoryStream>(shared, side_);
  auto remote = std::make_shared<MemoryStream>(shared, 1 - side_);
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (base::Error err = std::exchange(shared_->fail_open[side_], base::Error())) return err;
    shared_->streams[side_].push_back(local);
    shared_->streams[1 - side_].push_back(remote);
  }
  if (base::Error err = shared_->accept[1 - side_].TryPush(remote)) return err;
  return std::shared_ptr<peersession::StreamLink>(local);
}

const base::Waitable& MemoryPeer::IncomingStreamsReady() { return shared_->accept[side_]; }

base::Result<std::shared_ptr<peersession::StreamLink>> MemoryPeer::TryAcceptStream() {
  auto item = shared_->accept[side_].TryPop();
  if (item) return std::shared_ptr<peersession::StreamLink>(*item);
  if (shared_->accept[side_].IsClosed()) return base::ErrQueueClosed;
  return std::shared_ptr<peersession::StreamLink>();
}

void MemoryPeer::ForgetStreamFrameLimit(base::ByteView) {}

PeerPair NewPeerPair(const PeerPairOptions& options) {
  auto shared = std::make_shared<MemoryPeer::Shared>(options);
  return PeerPair{std::make_shared<MemoryPeer>(shared, 0), std::make_shared<MemoryPeer>(shared, 1)};
}

namespace {

struct KeyingState {
  std::mutex mu;
  base::Bytes root;
  base::Bytes attempt;
  bool claimed[2] = {false, false};
};

peersession::ClaimKeyingFunc MakeClaim(std::shared_ptr<KeyingState> state, int side,
                                       std::string role) {
  return [state, side, role](std::string_view asked) -> base::Result<payload::PeerSessionV2Keying> {
    std::lock_guard<std::mutex> lock(state->mu);
    if (asked != role) return payload::ErrV2SessionRoleMismatch;
    if (state->claimed[side]) return payload::ErrV2SessionExportUnavailable;
    state->claimed[side] = true;
    payload::PeerSessionV2Keying k;
    k.RootKey = base::SecretBytes(base::ByteView(state->root));
    k.AttemptID = base::SecretBytes(base::ByteView(state->attempt));
    k.Generation = 1;
    return k;
  };
}

}  // namespace

KeyingPair NewKeyingPair() {
  auto state = std::make_shared<KeyingState>();
  state->root = base::Bytes(32);
  state->attempt = base::Bytes(16);
  base::crypto::RandomFill(state->root).IgnoreError();
  base::crypto::RandomFill(state->attempt).IgnoreError();
  KeyingPair out;
  out.initiator = MakeClaim(state, 0, "initiator");
  out.joiner = MakeClaim(state, 1, "joiner");
  out.root = state->root;
  out.attempt = state->attempt;
  return out;
}

base::Result<std::unique_ptr<ScriptedPeer>> ScriptedPeer::New(const base::Context& ctx,
                                                              std::shared_ptr<MemoryPeer> peer,
                                                              const KeyingPair& keying,
                                                              uint32_t direction) {
  std::unique_ptr<ScriptedPeer> out(new ScriptedPeer());
  out->peer_ = peer;
  KESTRY_ASSIGN_OR_RETURN(
      out->sender_, controlcrypto::New(keying.root, keying.attempt, keying.generation, direction));
  KESTRY_ASSIGN_OR_RETURN(out->receiver_, controlcrypto::New(keying.root, keying.attempt,
                                                             keying.generation, 3 - direction));
  if (direction == 1) {
    KESTRY_ASSIGN_OR_RETURN(out->control_, peer->OpenV2Control(ctx));
  } else {
    KESTRY_ASSIGN_OR_RETURN(out->control_, peer->WaitV2Control(ctx));
  }
  return out;
}

ScriptedPeer::~ScriptedPeer() { Close(); }

base::Error ScriptedPeer::Send(const base::Context& ctx, base::ByteView plaintext) {
  KESTRY_ASSIGN_OR_RETURN(base::Bytes sealed, sender_->Seal(plaintext));
  return control_->SendFrame(ctx, sealed);
}

base::Error ScriptedPeer::SendRaw(const base::Context& ctx, base::ByteView frame) {
  return control_->SendFrame(ctx, frame);
}

base::Result<base::Bytes> ScriptedPeer::Receive(const base::Context& ctx) {
  KESTRY_ASSIGN_OR_RETURN(base::Bytes frame, control_->IncomingFrames().Pop(ctx));
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes plain, receiver_->Open(frame));
  return base::Bytes(plain.view().begin(), plain.view().end());
}

void ScriptedPeer::Close() {
  if (control_) control_->Close().IgnoreError();
  if (sender_) sender_->Close();
  if (receiver_) receiver_->Close();
}

}  // namespace kestry::testsupport
