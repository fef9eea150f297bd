/*
 * Carries one connection's packets between the process-wide SCTP stack and the layer below. Input
 * goes straight to the association; output comes back through `OnSctpOutput`, which moves it to
 * the network thread if needed, and `Emit`, which writes it at once or hands it to the pacer,
 * whose backlog a one-shot timer drains. The pacing state has no lock and belongs to the network
 * thread. Setup runs `New`, `SetUpper`, `Start`; teardown runs `Close` on the loop, then `Detach`.
 */
#include "internal/rtc/sctp_transport.h"

#include <usrsctp.h>

#include <algorithm>

namespace kestry::rtc::sctp {

std::shared_ptr<Transport> Transport::New(std::weak_ptr<engine::NetLoop> loop, Options opts,
                                          WriteFn write) {
  std::shared_ptr<Transport> t(new Transport(std::move(loop), opts, std::move(write)));
  Acquire();
  t->acquired_ = true;
  // This connection's loop runs the stack's timers while it is the first.
  if (auto l = t->loop_.lock()) t->timer_loop_ = AddTimerLoop(l->context());
  // Needs an owning shared_ptr: inside the constructor `weak_from_this` would still be empty, and
  // every callback would find nothing.
  t->addr_ = Register(t->weak_from_this());
  usrsctp_register_address(reinterpret_cast<void*>(t->addr_));
  return t;
}

namespace {

// Pacing credit saved while idle: about two pacing ticks.
constexpr auto kPaceBurst = std::chrono::microseconds(2000);
constexpr auto kRateReadInterval = std::chrono::milliseconds(1);

}  // namespace

Transport::Transport(std::weak_ptr<engine::NetLoop> loop, Options opts, WriteFn write)
    : loop_(std::move(loop)),
      opts_(opts),
      write_(std::move(write)),
      // The send room bounds what the association has in flight, and so what
      // the pacer can hold; the bound, twice that with the packets' own
      // overhead, is never reached in practice, so no burst leaves early.
      pacer_(Pacer::Options{2 * size_t(kAssociationBuffer), kPaceBurst, 4 * size_t(opts.mtu)}) {}

Transport::~Transport() { Detach(); }

base::Error Transport::Start(uint16_t remote_port) {
  if (!assoc_) {
    // Dereferences `upper_`, so `SetUpper` must have run. A later call keeps this association and
    // only forwards to its `Start`.
    assoc_ = std::make_unique<Association>(addr_, *upper_, opts_.mtu, opts_.heartbeat,
                                           opts_.max_message, opts_.congestion);
  }
  return assoc_->Start(remote_port);
}

void Transport::Input(base::ByteView packet) {
  if (!assoc_) return;
  assoc_->Input(packet);
  RefreshRate(Pacer::Clock::now(), false);
}

void Transport::Read() {
  if (assoc_) assoc_->Read();
}

Association::SendResult Transport::Send(uint16_t sid, uint32_t ppid, base::ByteView payload,
                                        const Association::SendOptions& opts) {
  return assoc_->Send(sid, ppid, payload, opts);
}

bool Transport::ResetStream(uint16_t sid) { return assoc_ && assoc_->ResetStream(sid); }

bool Transport::Shutdown() { return assoc_ && assoc_->Shutdown(); }

void Transport::Close() {
  // The loop ends soon: another one runs the timers, this association's
  // last ones (its ABORT's) included.
  RemoveTimerLoop(timer_loop_);
  timer_loop_ = 0;
  if (auto loop = loop_.lock()) loop->RemoveSource(pace_timer_);
  pacer_.Clear();
  if (assoc_) assoc_->Close();
  // `addr_` stays set, since `Detach` still needs it to remove the route.
  if (addr_) usrsctp_deregister_address(reinterpret_cast<void*>(addr_));
}

void Transport::Detach() {
  RemoveTimerLoop(timer_loop_);
  timer_loop_ = 0;
  if (auto loop = loop_.lock()) {
    loop->RemoveSource(pace_timer_);
  } else {
    pace_timer_ = 0;  // went with the loop's context
  }
  pacer_.Clear();
  // Goes before the address and the runtime reference, as the last `Release` shuts down the stack
  // the association works on.
  assoc_.reset();
  if (addr_) {
    Unregister(addr_);
    addr_ = 0;
  }
  if (acquired_) {
    Release();
    acquired_ = false;
  }
}

std::string Transport::Describe() const {
  std::string out = "association: " + (assoc_ ? assoc_->Describe() : std::string("none"));
  out += "\npacer: rate " + std::to_string(pacer_.rate()) + " B/s, queued " +
         std::to_string(pacer_.queued_packets()) + " packets/" +
         std::to_string(pacer_.queued_bytes()) + " B, tick " +
         (pace_timer_ != 0 ? "armed" : "not armed") + ", upcall " +
         (upcall_posted_ ? "posted" : "not posted");
  out += "\nstack: " + DescribeStack();
  return out;
}

void Transport::OnSctpOutput(uint8_t* packet, size_t len) {
  auto loop = loop_.lock();
  if (!loop) return;
  if (loop->OnLoopThread()) {
    Emit(base::ByteView(packet, len));
    return;
  }
  // From the thread of another connection's loop, running the stack's
  // timers: the packet leaves from this connection's network thread.
  loop->Post([w = weak_from_this(), p = base::Bytes(packet, packet + len)] {
    if (auto t = w.lock()) t->Emit(p);
  });
}

void Transport::Emit(base::ByteView packet) {
  // Control packets overtake queued data, so an acknowledgement never waits for the pacer.
  if (pacer_.idle() || !CarriesSctpData(packet)) {
    write_(packet);
    return;
  }
  Arm(pacer_.Push(packet, Pacer::Clock::now(), write_));
}

gboolean Transport::OnPaceTimer(gpointer data) {
  if (auto t = static_cast<std::weak_ptr<Transport>*>(data)->lock()) {
    // Cleared first, because `Arm` does nothing while an id is set and this source ends on return;
    // otherwise pacing would stop after one tick.
    t->pace_timer_ = 0;
    t->Pace();
  }
  return G_SOURCE_REMOVE;
}

void Transport::RefreshRate(Pacer::Clock::time_point now, bool force) {
  if (!assoc_ || opts_.congestion != Congestion::kModel) return;
  if (!force && now - rate_read_ < kRateReadInterval) return;
  rate_read_ = now;
  pacer_.SetRate(assoc_->PacingRate(), now);
  // A new rate may free queued packets before the tick. A forced call skips this, as `Pace`
  // releases them itself right after.
  if (!force && pacer_.queued_packets() > 0) Arm(pacer_.Release(now, write_));
}

void Transport::Pace() {
  auto now = Pacer::Clock::now();
  RefreshRate(now, true);
  Arm(pacer_.Release(now, write_));
}

void Transport::Arm(std::optional<Pacer::Clock::duration> wait) {
  if (!wait || pace_timer_ != 0) return;
  auto loop = loop_.lock();
  if (!loop) return;
  // Rounded up so the tick doesn't come before the packet is due: 1.3 ms becomes 2. A wait of zero
  // becomes 1, so the loop doesn't spin.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
  pace_timer_ = loop->AddTimeout(uint32_t(std::max<int64_t>(ms, 1)), OnPaceTimer,
                                 new std::weak_ptr<Transport>(weak_from_this()), [](gpointer data) {
                                   delete static_cast<std::weak_ptr<Transport>*>(data);
                                 });
}

void Transport::OnSctpUpcall() {
  // Upcalls that come before the posted task runs share that one task.
  if (upcall_posted_.exchange(true)) return;
  auto loop = loop_.lock();
  if (!loop) return;
  loop->Post([w = weak_from_this()] {
    auto t = w.lock();
    if (!t) return;
    // Cleared before the call, so an upcall raised during `OnSctpReady` posts another pass instead
    // of being lost.
    t->upcall_posted_ = false;
    if (t->upper_) t->upper_->OnSctpReady();
  });
}

}  // namespace kestry::rtc::sctp
