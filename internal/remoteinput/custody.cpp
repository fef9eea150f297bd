/*
 * Keeps a registry of input reservations, so that input held by an ended session blocks new input
 * until it is let go. A slot starts as reserved, turns active once a lease is attached, and leaves
 * the registry as released or cancelled; a pending or unresolved slot stays and raises a barrier
 * against new reservations and the other slots' input. The registry's mutex guards the slots'
 * shared state. Context watchers report an ending, the owner publishes its counts and status, and
 * watchers are removed only after the mutex is released.
 */
#include <limits>

#include "internal/base/json.h"
#include "internal/remoteinput/remoteinput.h"

namespace kestry::remoteinput {

namespace {

constexpr std::string_view kReserved = "reserved";
constexpr std::string_view kActive = "active";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kReleased = "released";
constexpr std::string_view kUnresolved = "unresolved";
constexpr std::string_view kCancelled = "cancelled";

const std::string kPendingText = "REMOTE_INPUT_RELEASE_PENDING";
const std::string kFailedText = "REMOTE_INPUT_RELEASE_FAILED";

}  // namespace

CustodyPtr NewCustody() { return std::make_shared<Custody>(Custody::Private{}); }

std::string EncodeCustodySnapshot(const CustodySnapshot& s) {
  base::json::Value v = base::json::Value::Object();
  v.Add("epoch", s.epoch)
      .Add("status", s.status)
      .Add("heldKeys", s.held_keys)
      .Add("heldButtons", s.held_buttons)
      .Add("attempts", s.attempts)
      .Add("operationPending", s.operation_pending);
  if (!s.error.empty()) v.Add("error", s.error);
  return base::json::Write(v);
}

std::optional<CustodySnapshot> RedactCustodySnapshot(const std::optional<CustodySnapshot>& s) {
  // Reserve counts epochs from 1, so 0 marks a snapshot that belongs to no slot. Three buttons is
  // the most a lease can hold, since it accepts only the numbers 0 to 2.
  if (!s || s->epoch == 0 || s->held_keys < 0 || s->held_keys > 87 || s->held_buttons < 0 ||
      s->held_buttons > 3) {
    return std::nullopt;
  }
  // The error text is rebuilt from the status and never taken from the input: an active snapshot
  // carrying "X" comes out with an empty error.
  CustodySnapshot out = *s;
  if (out.status == kActive || out.status == kReleased || out.status == kReserved ||
      out.status == kCancelled) {
    out.error.clear();
  } else if (out.status == kPending) {
    out.error = kPendingText;
  } else if (out.status == kUnresolved) {
    out.error = kFailedText;
  } else {
    return std::nullopt;
  }
  return out;
}

// Asks every slot but the excepted one. EndingLocked looks at the contexts directly, so a slot
// whose context has ended counts even before its watcher has marked it. Released and cancelled
// slots are erased from the map and no longer block.
bool Custody::BarrierLocked(const CustodySlot* except) const {
  for (const auto& [epoch, slot] : slots_) {
    if (slot.get() == except) continue;
    if (slot->EndingLocked() || slot->view_.status == kPending ||
        slot->view_.status == kUnresolved) {
      return true;
    }
  }
  return false;
}

base::Result<CustodySlotPtr> Custody::Reserve(const base::ContextPtr& ctx) {
  if (!ctx || ctx == base::Background()) return ErrCustodyState;
  if (ctx->IsDone()) return ctx->Err();
  CustodySlotPtr slot;
  {
    base::MutexLock lock(mu_);
    if (BarrierLocked(nullptr)) return ErrCustodyPending;
    // At the maximum the increment below would wrap to 0, an epoch that RedactCustodySnapshot
    // rejects. Refusing first also means a failed call uses up no epoch.
    if (slots_.size() >= kMaxCustodySlots || next_ == std::numeric_limits<uint64_t>::max()) {
      return ErrCustodyLimit;
    }
    const uint64_t epoch = ++next_;
    slot = std::make_shared<CustodySlot>(CustodySlot::Private{}, shared_from_this(), epoch, ctx);
    slots_[epoch] = slot;
  }
  // Registered outside the lock: on an ended context the callback runs here
  // at once and takes the lock itself.
  std::weak_ptr<CustodySlot> weak = slot;
  const uint64_t id = ctx->OnCancel([weak] {
    if (CustodySlotPtr s = weak.lock()) s->outer_done_.store(true);
    CustodySlot::MarkEnding(weak);
  });
  bool registered = false;
  {
    base::MutexLock lock(mu_);
    registered = slot->RegisteredLocked();
    // The id is stored only while the slot is registered, because UnregisterLocked is what hands
    // stored ids on for removal. An id stored after that would stay on the context.
    if (registered) slot->stop_outer_ = id;
  }
  if (!registered) ctx->RemoveOnCancel(id);
  return slot;
}

CustodySlot::CustodySlot(Private, CustodyPtr registry, uint64_t epoch, base::ContextPtr ctx)
    : registry_(registry), registry_raw_(registry.get()), epoch_(epoch), ctx_(std::move(ctx)) {
  view_.epoch = epoch;
  view_.status = kReserved;
}

// False once Cancel or a clean release has erased the slot. Late watchers and owner calls test
// this first, which keeps a finished view from being changed again.
bool CustodySlot::RegisteredLocked() const {
  // Only called under the registry's lock, so the registry is alive.
  Custody* reg = registry_raw_;
  reg->mu_.AssertHeld();  // taken by the caller through another pointer
  auto it = reg->slots_.find(epoch_);
  return it != reg->slots_.end() && it->second.get() == this;
}

bool CustodySlot::EndingLocked() const {
  return ending_ || ctx_->IsDone() || (owner_ctx_ && owner_ctx_->IsDone());
}

bool CustodySlot::OwnerSeesEndingLocked() const {
  return ending_ || outer_done_.load() || owner_done_.load();
}

// Moves the watcher ids out and zeroes them, 0 meaning none, so each is handed out once. Erasing
// drops the registry's reference to the slot, so the caller must hold another; an owner does so
// through custody_.
CustodySlot::Watchers CustodySlot::UnregisterLocked() {
  Watchers out;
  if (stop_outer_ != 0) out.emplace_back(ctx_, stop_outer_);
  if (stop_owner_ != 0) out.emplace_back(owner_ctx_, stop_owner_);
  stop_outer_ = 0;
  stop_owner_ = 0;
  if (CustodyPtr reg = registry_.lock()) {
    reg->mu_.AssertHeld();  // taken by the caller through another pointer
    reg->slots_.erase(epoch_);
  }
  return out;
}

void CustodySlot::StopWatchers(const Watchers& watchers) {
  for (const auto& [ctx, id] : watchers) ctx->RemoveOnCancel(id);
}

void CustodySlot::MarkEnding(const std::weak_ptr<CustodySlot>& weak) {
  CustodySlotPtr slot = weak.lock();
  if (!slot) return;
  CustodyPtr reg = slot->registry_.lock();
  if (!reg) return;
  base::MutexLock lock(reg->mu_);
  if (!slot->RegisteredLocked()) return;
  slot->ending_ = true;
  // Unresolved is final: turning it back to pending would hide that a release has already failed.
  if (slot->view_.status != kUnresolved) {
    slot->view_.status = kPending;
    slot->view_.error = kPendingText;
  }
}

void CustodySlot::Cancel() {
  CustodyPtr reg = registry_.lock();
  if (!reg) return;
  Watchers watchers;
  {
    base::MutexLock lock(reg->mu_);
    // A slot with an owner may stand for held input, so only the owner's Publish can take it out.
    // A second Cancel stops here too, as the slot is no longer registered.
    if (!RegisteredLocked() || owner_ != nullptr) return;
    watchers = UnregisterLocked();
    view_.status = kCancelled;
    view_.error.clear();
  }
  StopWatchers(watchers);
}

CustodySnapshot CustodySlot::Snapshot() {
  CustodyPtr reg = registry_.lock();
  // Without a registry nothing writes the view any more.
  if (!reg) return view_;
  base::MutexLock lock(reg->mu_);
  // Reading also updates the view: a reserved or active slot whose context has ended is shown as
  // pending even if its watcher has not run yet.
  if ((view_.status == kReserved || view_.status == kActive) && RegisteredLocked() &&
      EndingLocked()) {
    view_.status = kPending;
    view_.error = kPendingText;
  }
  return view_;
}

base::Result<OwnerPtr> CustodySlot::NewForSession(const base::ContextPtr& session,
                                                  std::shared_ptr<Driver> driver,
                                                  base::SteadyNowFunc now) {
  CustodyPtr reg = registry_.lock();
  if (!reg) return ErrCustodyState;
  {
    base::MutexLock lock(reg->mu_);
    if (!RegisteredLocked() || owner_ != nullptr) return ErrCustodyState;
    if (EndingLocked() || reg->BarrierLocked(this)) return ErrCustodyPending;
  }
  // The lock is dropped here because opening calls the driver. Attach therefore repeats the checks
  // made above, as another call may have attached a lease or raised the barrier meanwhile.
  auto opened = remoteinput::NewForSession(session, std::move(driver), std::move(now));
  if (!opened.ok()) {
    Cancel();
    return opened.error();
  }
  OwnerPtr owner = std::move(opened).value();
  if (base::Error err = Attach(*owner)) {
    owner->Finalize().IgnoreError();
    // If the attach failed because another owner got the slot first, this does nothing and that
    // owner keeps it.
    Cancel();
    return err;
  }
  return owner;
}

base::Error CustodySlot::Attach(Owner& owner) {
  CustodyPtr reg = registry_.lock();
  if (!reg) return ErrCustodyState;
  base::MutexLock owner_lock(owner.mu_);
  if (owner.closed_ || owner.sealed_ || owner.custody_) return ErrLeaseEnded;
  if (owner.session_->IsDone()) return owner.session_->Err();
  {
    base::MutexLock lock(reg->mu_);
    if (!RegisteredLocked() || owner_ != nullptr) return ErrCustodyState;
    if (EndingLocked() || reg->BarrierLocked(this)) return ErrCustodyPending;
    // This pointer is only compared, never dereferenced. Shared ownership runs from the owner to
    // the slot and the registry, so no cycle forms.
    owner_ = &owner;
    owner.custody_ = shared_from_this();
    owner.registry_ = reg;
    view_.status = kActive;
    view_.error.clear();
    owner_ctx_ = owner.session_;
  }
  // The watcher only takes the registry lock, so registering it under the
  // owner's lock is safe even when it runs at once.
  std::weak_ptr<CustodySlot> weak = weak_from_this();
  const uint64_t id = owner_ctx_->OnCancel([weak] {
    if (CustodySlotPtr s = weak.lock()) s->owner_done_.store(true);
    MarkEnding(weak);
  });
  bool registered = false;
  {
    base::MutexLock lock(reg->mu_);
    registered = RegisteredLocked();
    if (registered) stop_owner_ = id;
  }
  if (!registered) owner.session_->RemoveOnCancel(id);
  return base::Error();
}

base::Error CustodySlot::BeginInput(const Owner& owner) {
  Custody* reg = registry_raw_;
  base::MutexLock lock(reg->mu_);
  if (!RegisteredLocked() || owner_ != &owner) return ErrCustodyState;
  if (OwnerSeesEndingLocked() || reg->BarrierLocked(this)) return ErrCustodyPending;
  view_.operation_pending = true;
  return base::Error();
}

// Tells a held-input check whether the lease must close. It does not read owner_done_: a finished
// session counts here only once MarkEnding has set ending_, and CheckHeldInput asks the session
// itself afterwards.
bool CustodySlot::Blocked(const Owner& owner) {
  Custody* reg = registry_raw_;
  base::MutexLock lock(reg->mu_);
  if (!RegisteredLocked() || owner_ != &owner || ending_) return true;
  return outer_done_.load() || reg->BarrierLocked(this);
}

void CustodySlot::Publish(const Owner& owner, bool releasing) {
  Custody* reg = registry_raw_;
  Watchers watchers;
  {
    base::MutexLock lock(reg->mu_);
    // A clean release unregisters the slot inside ReleaseLocked, so the Publish that ApplyLocked
    // makes afterwards stops here and leaves the released view alone.
    if (!RegisteredLocked() || owner_ != &owner) return;
    view_.held_keys = static_cast<int>(owner.keys_.size());
    view_.held_buttons = static_cast<int>(owner.buttons_.size());
    view_.attempts = owner.release_attempts_;
    view_.operation_pending = releasing;
    const bool held = !owner.keys_.empty() || !owner.buttons_.empty();
    const bool ending = OwnerSeesEndingLocked();
    // ReleaseLocked publishes twice, before and after its driver calls. Closing with one key that
    // will not come up shows pending with the operation pending, then unresolved with one held
    // key; if the key comes up, the second call shows released.
    if (releasing) {
      if (owner.closed_ || ending) {
        view_.status = kPending;
        view_.error = kPendingText;
      } else {
        view_.status = kActive;
        view_.error.clear();
      }
    } else if (owner.closed_ && held) {
      view_.status = kUnresolved;
      view_.error = kFailedText;
    } else if (owner.closed_) {
      view_.status = kReleased;
      view_.error.clear();
      owner_ = nullptr;
      watchers = UnregisterLocked();
    } else if (ending) {
      view_.status = kPending;
      view_.error = kPendingText;
    } else {
      view_.status = kActive;
      view_.error.clear();
    }
  }
  // Under the owner's lock, which the watchers never take.
  StopWatchers(watchers);
}

}  // namespace kestry::remoteinput
