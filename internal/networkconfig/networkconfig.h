// The providing end's config authority for one network-sharing session: per
// shared service a name, a pause switch, a connection limit and an idle
// time-out, and one grant saying what the joining end may change. Local
// requests come from the provider's own user, remote ones from the joining
// end; every applied change raises the version, remote edits that need the
// provider's decision wait in "pending", and request ids are accepted once
// (the last 512 are remembered).
//
// Pure and in memory: no I/O, clock or threads. One lock; Apply and
// Snapshot each hold it for their whole run and call nothing outside.
#ifndef KESTRY_INTERNAL_NETWORKCONFIG_NETWORKCONFIG_H_
#define KESTRY_INTERNAL_NETWORKCONFIG_NETWORKCONFIG_H_

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/networkconfig/records.h"

namespace kestry::networkconfig {

inline const base::Error ErrRequestInvalid = base::Error::New("NETWORK_CONFIG_REQUEST_INVALID");
inline const base::Error ErrDuplicate = base::Error::New("NETWORK_CONFIG_DUPLICATE");
inline const base::Error ErrRequestMissing = base::Error::New("NETWORK_CONFIG_REQUEST_MISSING");
inline const base::Error ErrVersionConflict = base::Error::New("NETWORK_CONFIG_VERSION_CONFLICT");
inline const base::Error ErrForbidden = base::Error::New("NETWORK_CONFIG_FORBIDDEN");
inline const base::Error ErrRole = base::Error::New("NETWORK_CONFIG_ROLE");
inline const base::Error ErrAlreadyPending = base::Error::New("NETWORK_CONFIG_ALREADY_PENDING");
inline const base::Error ErrQueueFull = base::Error::New("NETWORK_CONFIG_QUEUE_FULL");
inline const base::Error ErrBounds = base::Error::New("NETWORK_CONFIG_BOUNDS");
inline const base::Error ErrTargetInvalid = base::Error::New("NETWORK_CONFIG_TARGET_INVALID");
inline const base::Error ErrOperationInvalid = base::Error::New("NETWORK_CONFIG_OPERATION_INVALID");

inline constexpr size_t MaxRequestIDBytes = 80;
inline constexpr size_t RememberedIDs = 512;
inline constexpr size_t MaxPending = 16;
inline constexpr int64_t MaxConnectionsLimit = 32;
inline constexpr int64_t MaxIdleSecondsLimit = 86400;
inline constexpr size_t MaxNameBytes = 128;

// The grant every session starts with.
Grant DefaultGrant();

struct ApplyResult {
  networkconfig::Snapshot Snapshot;  // the state after the request, also on failure
  base::Error Err;
};

class Authority {
 public:
  // One service per target, in order; the targets were validated by the
  // caller.
  explicit Authority(const std::vector<std::string>& targets);
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // A copy of the current state ("localPaused" absent).
  networkconfig::Snapshot Snapshot() const;
  // Runs the request rules; "result" and "resultId" then describe this
  // request. `local` is true for the provider's own requests.
  ApplyResult Apply(const Request& r, bool local);

 private:
  base::Error applyLocked(const Request& r, bool local) REQUIRES(mu_);
  base::Error editLocked(const Request& r, bool local, bool approved) REQUIRES(mu_);

  mutable base::Mutex mu_;
  networkconfig::Snapshot v_;
  std::set<std::string> seen_;
  std::deque<std::string> order_;
};

}  // namespace kestry::networkconfig

#endif  // KESTRY_INTERNAL_NETWORKCONFIG_NETWORKCONFIG_H_
