/*
 * Runs an input lease: each event is checked, injected through the driver and, for keys and
 * buttons, remembered so that it can be let go when the lease closes. State changes happen under
 * the owner's mutex, which timer callbacks take through RunLockedAt. While anything is held, a
 * check repeats every 100 ms and closes the lease if the driver, the session or the custody
 * registry no longer allows input. With a custody slot, BeginInput and Publish bracket each event,
 * and a closed lease does not try its release again.
 */
#include <limits>
#include <vector>

#include "internal/remoteinput/remoteinput.h"

namespace kestry::remoteinput {

namespace {

struct NamedKey {
  std::string_view name;
  uint16_t code;
};

constexpr NamedKey kNamedKeys[] = {
    {"MetaLeft", 91},     {"MetaRight", 92},    {"CapsLock", 20},      {"NumLock", 144},
    {"Backspace", 8},     {"Tab", 9},           {"Enter", 13},         {"ShiftLeft", 160},
    {"ShiftRight", 161},  {"ControlLeft", 162}, {"ControlRight", 163}, {"AltLeft", 164},
    {"AltRight", 165},    {"Escape", 27},       {"Space", 32},         {"PageUp", 33},
    {"PageDown", 34},     {"End", 35},          {"Home", 36},          {"ArrowLeft", 37},
    {"ArrowUp", 38},      {"ArrowRight", 39},   {"ArrowDown", 40},     {"Insert", 45},
    {"Delete", 46},       {"Semicolon", 186},   {"Equal", 187},        {"Comma", 188},
    {"Minus", 189},       {"Period", 190},      {"Slash", 191},        {"Backquote", 192},
    {"BracketLeft", 219}, {"Backslash", 220},   {"BracketRight", 221}, {"Quote", 222},
};

// A lock that is busy is tried again this much later, so the timer thread
// never waits for a lock held across a driver call.
constexpr auto kLockRetry = std::chrono::milliseconds(1);

}  // namespace

std::optional<uint16_t> KeyCode(std::string_view name) {
  if (name.size() == 4 && name.substr(0, 3) == "Key" && name[3] >= 'A' && name[3] <= 'Z') {
    // Windows virtual-key codes of letters and digits equal their ASCII values, so "KeyC" gives 67
    // and "Digit7" gives 55.
    return static_cast<uint16_t>(name[3]);
  }
  if (name.size() == 6 && name.substr(0, 5) == "Digit" && name[5] >= '0' && name[5] <= '9') {
    return static_cast<uint16_t>(name[5]);
  }
  if (name.size() == 2 && name[0] == 'F' && name[1] >= '1' && name[1] <= '9') {
    // F1 to F12 are consecutive from 112: "F5" gives 112 + 4 = 116 here, and "F11" gives 121 + 1 =
    // 122 below. "F0" and "F13" match neither branch nor the table.
    return static_cast<uint16_t>(112 + (name[1] - '1'));
  }
  if (name.size() == 3 && name[0] == 'F' && name[1] == '1' && name[2] >= '0' && name[2] <= '2') {
    return static_cast<uint16_t>(121 + (name[2] - '0'));
  }
  for (const NamedKey& k : kNamedKeys) {
    if (k.name == name) return k.code;
  }
  return std::nullopt;
}

base::Result<OwnerPtr> NewForSession(const base::ContextPtr& session,
                                     std::shared_ptr<Driver> driver, base::SteadyNowFunc now) {
  if (!session || session == base::Background() || !driver) return ErrLeaseInvalid;
  if (session->IsDone()) return session->Err();
  KESTRY_RETURN_IF_ERROR(driver->Check());
  auto owner = std::make_shared<Owner>(Owner::Private{}, session, std::move(driver),
                                       now ? std::move(now) : base::SteadyNow());
  // Not done in the constructor, because weak_from_this yields a usable reference only once a
  // shared_ptr owns the object.
  owner->StartSessionWatch();
  return owner;
}

Owner::Owner(Private, const base::ContextPtr& session, std::shared_ptr<Driver> driver,
             base::SteadyNowFunc now)
    : driver_(std::move(driver)), session_(session), now_(std::move(now)) {}

// Makes no driver call, so held input has to be let go through Close or Finalize before the last
// reference is dropped.
Owner::~Owner() {
  // Only the registration is left: its callback holds a weak reference.
  uint64_t id = 0;
  {
    base::MutexLock lock(mu_);
    id = session_watch_;
    session_watch_ = 0;
  }
  if (id != 0) session_->RemoveOnCancel(id);
}

uint64_t Owner::RunLockedAt(std::weak_ptr<Owner> self, base::TimePoint when,
                            std::function<void(Owner&)> fn) {
  return base::Timer::Schedule(when, [self = std::move(self), fn = std::move(fn)]() mutable {
    // Declared before the lock, so it is destroyed after it: if this is the last reference, ~Owner
    // takes the same mutex and would otherwise deadlock.
    OwnerPtr owner = self.lock();
    if (!owner) return;
    if (!owner->mu_.try_lock()) {
      // The retry gets a new timer id that nobody keeps. The id returned to the caller can cancel
      // only the first attempt, so callbacks must recognise by themselves that they are stale.
      RunLockedAt(std::move(self), base::Clock::now() + kLockRetry, std::move(fn));
      return;
    }
    base::MutexLock lock(owner->mu_, std::adopt_lock);
    fn(*owner);
  });
}

void Owner::StartSessionWatch() {
  std::weak_ptr<Owner> self = weak_from_this();
  // The callback only schedules: it may run on a thread that holds locks of
  // its own, and RemoveOnCancel under our lock must not wait for it.
  const uint64_t id = session_->OnCancel([self] {
    RunLockedAt(self, base::Clock::now(), [](Owner& o) {
      o.mu_.AssertHeld();  // RunLockedAt holds it
      if (!o.closed_) o.CloseWithReasonLocked(kCloseLeaseEnded, o.LeaseEndedCause()).IgnoreError();
    });
  });
  base::MutexLock lock(mu_);
  // The session can end and the lease close before the lock is taken here. EndLocked then found no
  // id to remove, so the registration is dropped now.
  if (closed_) {
    session_->RemoveOnCancel(id);
    return;
  }
  session_watch_ = id;
}

base::Error Owner::LeaseEndedCause() const { return base::Join(ErrLeaseEnded, session_->Err()); }

int Owner::HeldKeys() {
  base::MutexLock lock(mu_);
  return static_cast<int>(keys_.size());
}

int Owner::HeldButtons() {
  base::MutexLock lock(mu_);
  return static_cast<int>(buttons_.size());
}

base::Error Owner::Apply(const Event& event) {
  base::MutexLock lock(mu_);
  return ApplyLocked(event);
}

base::Error Owner::ApplyLocked(const Event& event) {
  if (closed_ || session_->IsDone()) {
    base::Error cause = LeaseEndedCause();
    // A sealed lease, or a closed one with a slot, answers with the stored release error.
    // Otherwise a closed lease goes through CloseWithReasonLocked again, which retries whatever is
    // still held.
    if (sealed_ || (closed_ && custody_)) {
      if (latest_ && latest_->reason == kCloseGuardFailure) {
        cause = base::Join(cause, latest_->cause);
      }
      return base::Join(cause, release_err_);
    }
    base::Error released = CloseWithReasonLocked(kCloseLeaseEnded, cause);
    return base::Join(cause, released);
  }
  if (custody_) {
    if (base::Error err = custody_->BeginInput(*this)) {
      return base::Join(err, CloseWithReasonLocked(kCloseGuardFailure, err));
    }
  }
  base::Error result = ApplyEventLocked(event);
  if (custody_) custody_->Publish(*this, false);
  return result;
}

base::Error Owner::ApplyEventLocked(const Event& event) {
  if (base::Error err = driver_->Check()) {
    return base::Join(err, CloseWithReasonLocked(kCloseGuardFailure, err));
  }
  const base::TimePoint now = now_();
  // The window is fixed, starting at the event that opens it. After 480 events at 0 ms, one at 999
  // ms is refused, while one at 1000 ms opens a new window and counts as its first.
  if (now - period_ >= kRateWindow) {
    period_ = now;
    count_ = 0;
  }
  if (++count_ > kMaxEventsPerWindow) {
    count_ = kMaxEventsPerWindow + 1;
    return base::Join(ErrRateLimit, CloseWithReasonLocked(kCloseExplicit, base::Error()));
  }
  base::Error failure;
  if (event.type == "move") {
    failure = driver_->Move(event.x, event.y);
  } else if (event.type == "button") {
    if (event.button > 2) {
      failure = ErrButtonInvalid;
    } else if (buttons_.count(event.button) != 0 ? !event.down : event.down) {
      // The pointer goes to the event's position first, so the button acts there; if the move
      // fails, the button is not touched. The held set changes only after the driver has
      // succeeded.
      failure = driver_->Move(event.x, event.y);
      if (!failure) failure = driver_->Button(event.button, event.down);
      if (!failure) {
        if (event.down) {
          buttons_.insert(event.button);
        } else {
          buttons_.erase(event.button);
        }
      }
    }
  } else if (event.type == "key") {
    if (!KeyCode(event.code)) {
      failure = ErrKeyInvalid;
    } else if (event.down || keys_.count(event.code) != 0) {
      failure = driver_->Key(event.code, event.down);
      if (!failure) {
        if (event.down) {
          keys_.insert(event.code);
        } else {
          keys_.erase(event.code);
        }
      }
    }
  } else if (event.type == "wheel") {
    auto* wheel = dynamic_cast<WheelDriver*>(driver_.get());
    if (wheel == nullptr || event.delta == 0 || event.delta < -1200 || event.delta > 1200) {
      failure = ErrWheelInvalid;
    } else {
      failure = wheel->Wheel(event.delta);
    }
  } else if (event.type == "release") {
    failure = ReleaseLocked();
    // The lease was still open during ReleaseLocked, so the slot was published as active or
    // pending. Once EndLocked has set closed_, the Publish in ApplyLocked turns it unresolved.
    if (failure && custody_) {
      // The slot now shows the input it could not let go of; trying again
      // under a closed lease would only hide that.
      EndLocked();
      return failure;
    }
  } else {
    failure = ErrEventInvalid;
  }
  if (failure) return base::Join(failure, CloseWithReasonLocked(kCloseExplicit, base::Error()));
  WatchHeldInputLocked();
  return base::Error();
}

void Owner::WatchHeldInputLocked() {
  if (!closed_ && (!keys_.empty() || !buttons_.empty())) {
    // A check already armed keeps its due time, so a steady stream of events cannot push it back.
    if (guard_pending_) return;
    guard_pending_ = true;
    const uint64_t epoch = ++guard_epoch_;
    guard_timer_ =
        RunLockedAt(weak_from_this(), base::Clock::now() + kHeldInputCheck, [epoch](Owner& o) {
          o.mu_.AssertHeld();  // RunLockedAt holds it
          o.CheckHeldInput(epoch);
        });
    return;
  }
  CancelGuardLocked();
}

void Owner::CancelGuardLocked() {
  if (!guard_pending_) return;
  guard_pending_ = false;
  ++guard_epoch_;
  // A check that is retrying for the lock has a newer timer id; it finds the
  // epoch moved on and does nothing.
  base::Timer::Cancel(guard_timer_);
  guard_timer_ = 0;
}

void Owner::CheckHeldInput(uint64_t epoch) {
  if (epoch != guard_epoch_ || !guard_pending_) return;
  // Cleared before re-arming, since WatchHeldInputLocked returns at once while a check is pending
  // and the checks would stop.
  guard_pending_ = false;
  guard_timer_ = 0;
  if (closed_ || (keys_.empty() && buttons_.empty())) return;
  if (custody_ && custody_->Blocked(*this)) {
    CloseWithReasonLocked(kCloseGuardFailure, ErrCustodyPending).IgnoreError();
    return;
  }
  if (session_->IsDone()) {
    CloseWithReasonLocked(kCloseLeaseEnded, LeaseEndedCause()).IgnoreError();
    return;
  }
  if (base::Error err = driver_->Check()) {
    CloseWithReasonLocked(kCloseGuardFailure, err).IgnoreError();
    return;
  }
  WatchHeldInputLocked();
}

// Tries every held key and button even after an error. What fails stays in its set: with KeyA and
// KeyB held and KeyB failing, KeyA is erased, KeyB stays and the attempts rise by one. The counter
// stops at its maximum instead of wrapping.
base::Error Owner::ReleaseLocked() {
  if ((!keys_.empty() || !buttons_.empty()) &&
      release_attempts_ < std::numeric_limits<uint32_t>::max()) {
    ++release_attempts_;
  }
  if (custody_) custody_->Publish(*this, true);
  std::vector<base::Error> errs;
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (base::Error err = driver_->Key(*it, false)) {
      errs.push_back(err);
      ++it;
    } else {
      it = keys_.erase(it);
    }
  }
  for (auto it = buttons_.begin(); it != buttons_.end();) {
    if (base::Error err = driver_->Button(*it, false)) {
      errs.push_back(err);
      ++it;
    } else {
      it = buttons_.erase(it);
    }
  }
  release_err_ = base::Join(errs);
  if (custody_) custody_->Publish(*this, false);
  return release_err_;
}

void Owner::EndLocked() {
  closed_ = true;
  if (session_watch_ != 0) {
    // Safe under our lock: the watcher's callback only schedules.
    session_->RemoveOnCancel(session_watch_);
    session_watch_ = 0;
  }
  CancelGuardLocked();
}

base::Error Owner::CloseWithReasonLocked(std::string_view reason, const base::Error& cause) {
  const bool was_closed = closed_;
  // Must come before ReleaseLocked, whose Publish calls read closed_ to choose between active,
  // released and unresolved.
  EndLocked();
  base::Error released = ReleaseLocked();
  // Only the first close can leave a notice, and an explicit one leaves none, as its caller gets
  // the result directly. A repeated close just retries the release.
  if (was_closed || reason == kCloseExplicit) return released;
  latest_ = CloseNotice{std::string(reason), cause, released};
  notices_.TryPush(*latest_).IgnoreError();
  return released;
}

base::Error Owner::Close() {
  base::MutexLock lock(mu_);
  if (sealed_ || (closed_ && custody_)) return release_err_;
  return CloseWithReasonLocked(kCloseExplicit, base::Error());
}

// Seals the lease, so a later Close returns the stored result instead of trying again. On a lease
// that is already closed it makes no driver call either.
base::Error Owner::Finalize() {
  base::MutexLock lock(mu_);
  if (sealed_) return release_err_;
  sealed_ = true;
  if (closed_) return release_err_;
  return CloseWithReasonLocked(kCloseExplicit, base::Error());
}

std::optional<CloseNotice> Owner::LatestCloseNotice() {
  base::MutexLock lock(mu_);
  return latest_;
}

}  // namespace kestry::remoteinput
