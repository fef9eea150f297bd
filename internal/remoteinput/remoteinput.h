// Remote input on the providing end: the input lease (`Owner`) that applies a
// viewer's events to a platform input driver, and the custody registry
// (`Custody`) that keeps input held by an ended session from being forgotten.
//
//   auto custody = NewCustody();
//   auto slot = custody->Reserve(connection_ctx);        // per connection
//   auto owner = (*slot)->NewForSession(session_ctx, driver);
//   (*owner)->Apply(event);                              // per input event
//   (*owner)->Finalize();                                // lets go of held input
//
// Lock order: an owner's lock before the registry's lock; the registry never
// takes an owner's lock. Context watchers and held-input checks hold shared
// references, so they never reach freed state, and they never wait for a lock
// that the code cancelling them may hold.
#ifndef KESTRY_INTERNAL_REMOTEINPUT_REMOTEINPUT_H_
#define KESTRY_INTERNAL_REMOTEINPUT_REMOTEINPUT_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace kestry::remoteinput {

// One input event of a viewer; a left-out member reads as zero.
struct Event {
  std::string type;  // "move", "key", "wheel", "button" or "release"
  uint16_t x = 0;
  uint16_t y = 0;
  uint8_t button = 0;
  std::string code;
  int32_t delta = 0;
  bool down = false;
  bool operator==(const Event&) const = default;
};

// The platform's input injector. Calls are never made from two threads at
// once.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Error Button(uint8_t button, bool down) = 0;
  // Whether input can still be injected.
  virtual base::Error Check() = 0;
  virtual base::Error Key(const std::string& code, bool down) = 0;
  virtual base::Error Move(uint16_t x, uint16_t y) = 0;
};

// Offered by drivers that can scroll; wheel events are refused otherwise.
class WheelDriver {
 public:
  virtual ~WheelDriver() = default;
  virtual base::Error Wheel(int32_t delta) = 0;
};

inline const base::Error ErrLeaseInvalid = base::Error::New("REMOTE_LEASE_INVALID");
inline const base::Error ErrLeaseEnded = base::Error::New("REMOTE_LEASE_ENDED");
inline const base::Error ErrRateLimit = base::Error::New("REMOTE_RATE_LIMIT");
inline const base::Error ErrButtonInvalid = base::Error::New("REMOTE_BUTTON_INVALID");
inline const base::Error ErrKeyInvalid = base::Error::New("REMOTE_KEY_INVALID");
inline const base::Error ErrWheelInvalid = base::Error::New("REMOTE_WHEEL_INVALID");
inline const base::Error ErrEventInvalid = base::Error::New("REMOTE_EVENT_INVALID");

inline const base::Error ErrCustodyPending = base::Error::New("REMOTE_INPUT_RELEASE_PENDING");
inline const base::Error ErrCustodyLimit = base::Error::New("REMOTE_INPUT_CUSTODY_LIMIT");
inline const base::Error ErrCustodyState = base::Error::New("REMOTE_INPUT_CUSTODY_INVALID");

inline constexpr size_t kMaxCustodySlots = 16;
inline constexpr int kMaxEventsPerWindow = 480;
inline constexpr base::Clock::duration kRateWindow = std::chrono::seconds(1);
inline constexpr base::Clock::duration kHeldInputCheck = std::chrono::milliseconds(100);

// Windows virtual-key code of a key name ("KeyA" 65, "Enter" 13); none for an
// unknown name. Names are case-sensitive.
std::optional<uint16_t> KeyCode(std::string_view name);

// "explicit", "lease_ended" or "guard_failure".
inline constexpr std::string_view kCloseExplicit = "explicit";
inline constexpr std::string_view kCloseLeaseEnded = "lease_ended";
inline constexpr std::string_view kCloseGuardFailure = "guard_failure";

struct CloseNotice {
  std::string reason;
  base::Error cause;
  base::Error release_error;
};

// The view of one custody slot.
struct CustodySnapshot {
  uint64_t epoch = 0;
  std::string status;
  int held_keys = 0;
  int held_buttons = 0;
  uint32_t attempts = 0;
  bool operation_pending = false;
  std::string error;
  bool operator==(const CustodySnapshot&) const = default;
};
// {"epoch","status","heldKeys","heldButtons","attempts","operationPending","error"},
// "error" left out when empty.
std::string EncodeCustodySnapshot(const CustodySnapshot& s);

// A copy fit to keep for a finished connection, or none when the snapshot is
// out of bounds.
std::optional<CustodySnapshot> RedactCustodySnapshot(const std::optional<CustodySnapshot>& s);

class Custody;
class CustodySlot;
class Owner;
using CustodyPtr = std::shared_ptr<Custody>;
using CustodySlotPtr = std::shared_ptr<CustodySlot>;
using OwnerPtr = std::shared_ptr<Owner>;

// Opens a lease without a custody slot. `now` drives the rate window.
base::Result<OwnerPtr> NewForSession(const base::ContextPtr& session,
                                     std::shared_ptr<Driver> driver,
                                     base::SteadyNowFunc now = base::SteadyNow());

class Owner : public std::enable_shared_from_this<Owner> {
 public:
  base::Error Apply(const Event& event);
  base::Error Close();
  base::Error Finalize();
  std::optional<CloseNotice> LatestCloseNotice();
  // At most one notice ever arrives; the queue has room for one.
  base::Queue<CloseNotice>& CloseNotices() { return notices_; }

  // Held input, for tests and the slot's view.
  int HeldKeys();
  int HeldButtons();

  struct Private {};
  Owner(Private, const base::ContextPtr& session, std::shared_ptr<Driver> driver,
        base::SteadyNowFunc now);
  ~Owner();

 private:
  friend class CustodySlot;
  friend base::Result<OwnerPtr> NewForSession(const base::ContextPtr&, std::shared_ptr<Driver>,
                                              base::SteadyNowFunc);

  base::Error ApplyLocked(const Event& event) REQUIRES(mu_);
  base::Error ApplyEventLocked(const Event& event) REQUIRES(mu_);
  base::Error CloseWithReasonLocked(std::string_view reason, const base::Error& cause)
      REQUIRES(mu_);
  void EndLocked() REQUIRES(mu_);
  base::Error ReleaseLocked() REQUIRES(mu_);
  void WatchHeldInputLocked() REQUIRES(mu_);
  void CancelGuardLocked() REQUIRES(mu_);
  void CheckHeldInput(uint64_t epoch) REQUIRES(mu_);
  base::Error LeaseEndedCause() const;
  void StartSessionWatch();
  // Runs `fn` with the lock taken, from the timer thread at `when`, without
  // ever waiting for the lock there.
  static uint64_t RunLockedAt(std::weak_ptr<Owner> self, base::TimePoint when,
                              std::function<void(Owner&)> fn);

  base::Mutex mu_;
  const std::shared_ptr<Driver> driver_;
  std::set<std::string> keys_ GUARDED_BY(mu_);
  std::set<uint8_t> buttons_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool sealed_ GUARDED_BY(mu_) = false;
  bool attached_ GUARDED_BY(mu_) = false;
  base::Error release_err_ GUARDED_BY(mu_);
  CustodySlotPtr custody_ GUARDED_BY(mu_);
  // Keeps the slot's registry alive for the slot's calls made from here.
  CustodyPtr registry_ GUARDED_BY(mu_);
  uint32_t release_attempts_ GUARDED_BY(mu_) = 0;
  base::TimePoint period_ GUARDED_BY(mu_){};
  int count_ GUARDED_BY(mu_) = 0;
  bool guard_pending_ GUARDED_BY(mu_) = false;
  uint64_t guard_timer_ GUARDED_BY(mu_) = 0;
  uint64_t guard_epoch_ GUARDED_BY(mu_) = 0;
  const base::ContextPtr session_;
  uint64_t session_watch_ GUARDED_BY(mu_) = 0;
  base::Queue<CloseNotice> notices_{1};
  std::optional<CloseNotice> latest_ GUARDED_BY(mu_);
  const base::SteadyNowFunc now_;
};

// One reservation in a custody registry.
class CustodySlot : public std::enable_shared_from_this<CustodySlot> {
 public:
  // Drops a slot that never got a lease; a slot with a lease is left to it.
  void Cancel();
  CustodySnapshot Snapshot();
  // Opens the lease of this slot and attaches it.
  base::Result<OwnerPtr> NewForSession(const base::ContextPtr& session,
                                       std::shared_ptr<Driver> driver,
                                       base::SteadyNowFunc now = base::SteadyNow());
  uint64_t Epoch() const { return epoch_; }

  struct Private {};
  CustodySlot(Private, CustodyPtr registry, uint64_t epoch, base::ContextPtr ctx);

 private:
  friend class Custody;
  friend class Owner;

  // Takes the owner's lock, then the registry's.
  base::Error Attach(Owner& owner);
  // Called by the owner under its lock.
  base::Error BeginInput(const Owner& owner) REQUIRES(owner.mu_);
  bool Blocked(const Owner& owner) REQUIRES(owner.mu_);
  void Publish(const Owner& owner, bool releasing) REQUIRES(owner.mu_);

  bool EndingLocked() const;
  // The same from the watchers' flags; for the attached owner's calls.
  bool OwnerSeesEndingLocked() const;
  bool RegisteredLocked() const;
  // Unregisters; the returned watchers are removed once the lock is released,
  // since a watcher that has started waits for that lock.
  using Watchers = std::vector<std::pair<base::ContextPtr, uint64_t>>;
  Watchers UnregisterLocked();
  static void StopWatchers(const Watchers& watchers);
  static void MarkEnding(const std::weak_ptr<CustodySlot>& slot);

  // Weak: the registry holds its slots, and a slot whose registry is gone is
  // no longer registered anywhere.
  const std::weak_ptr<Custody> registry_;
  // The same registry, for the calls of an attached owner, which holds it.
  Custody* const registry_raw_;
  const uint64_t epoch_;
  const base::ContextPtr ctx_;
  // Guarded by the registry's lock.
  base::ContextPtr owner_ctx_;
  const Owner* owner_ = nullptr;
  CustodySnapshot view_;
  bool ending_ = false;
  uint64_t stop_outer_ = 0;
  uint64_t stop_owner_ = 0;
  // Set by the watchers before anything else, so that the owner's calls on
  // its input path read the end of either context without taking the
  // contexts' locks. A context's cancel returns only after its watchers ran.
  std::atomic<bool> outer_done_{false};
  std::atomic<bool> owner_done_{false};
};

class Custody : public std::enable_shared_from_this<Custody> {
 public:
  base::Result<CustodySlotPtr> Reserve(const base::ContextPtr& ctx);
  struct Private {};
  explicit Custody(Private) {}

 private:
  friend class CustodySlot;
  bool BarrierLocked(const CustodySlot* except) const REQUIRES(mu_);

  base::Mutex mu_;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, CustodySlotPtr> slots_ GUARDED_BY(mu_);
};

CustodyPtr NewCustody();

}  // namespace kestry::remoteinput

#endif  // KESTRY_INTERNAL_REMOTEINPUT_REMOTEINPUT_H_
