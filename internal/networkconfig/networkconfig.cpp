/*
 * Keeps the sharing state in one snapshot and changes it by versioned requests. Apply takes the
 * lock, runs applyLocked and stamps the outcome on the state it returns; edits go on to
 * editLocked, both directly and when a queued one is approved. A request passes the id check
 * first, then, except for a withdrawal, the version check, then the rules of its kind. Raising a
 * version always empties the pending list, so queued requests carry the current versions.
 */
#include "internal/networkconfig/networkconfig.h"

#include <algorithm>

#include "internal/base/thread_annotations.h"

namespace kestry::networkconfig {

using base::Error;

Grant DefaultGrant() {
  Grant g;
  g.Enabled = false;
  g.Direct = false;
  g.Pause = true;
  g.Name = true;
  g.Limits = true;
  g.MaxConnections = MaxConnectionsLimit;
  g.MaxIdleSeconds = 3600;
  return g;
}

Authority::Authority(const std::vector<std::string>& targets) {
  v_.Protocol = std::string(Protocol);
  v_.Supported = true;
  v_.Version = 1;
  v_.GrantVersion = 1;
  v_.Grant = DefaultGrant();
  // Services and Pending are optional fields, filled here even when empty; the methods below
  // dereference them without a test.
  v_.Services.emplace();
  for (const std::string& t : targets) {
    Service s;
    s.Target = t;
    s.MaxConnections = MaxConnectionsLimit;
    v_.Services->push_back(std::move(s));
  }
  v_.Pending.emplace();
}

networkconfig::Snapshot Authority::Snapshot() const {
  base::MutexLock lock(mu_);
  return v_;
}

ApplyResult Authority::Apply(const Request& r, bool local) {
  base::MutexLock lock(mu_);
  Error err = applyLocked(r, local);
  // Set for refused requests too, so `Result` and `ResultID` describe the latest request, not the
  // latest change.
  v_.Result = err ? err.text() : "applied";
  v_.ResultID = r.ID;
  return ApplyResult{v_, err};
}

Error Authority::applyLocked(const Request& r, bool local) {
  if (r.ID.empty() || r.ID.size() > MaxRequestIDBytes) return ErrRequestInvalid;
  if (seen_.count(r.ID) > 0) return ErrDuplicate;
  // The id is spent before the remaining rules run, so a request that fails below cannot be
  // retried under it at once. The set answers lookups and the queue keeps arrival order: the 513th
  // id pushes out the oldest.
  seen_.insert(r.ID);
  order_.push_back(r.ID);
  if (order_.size() > RememberedIDs) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  std::vector<Request>& pending = *v_.Pending;
  auto findPending = [&](const std::string& id) {
    return std::find_if(pending.begin(), pending.end(),
                        [&](const Request& p) { return p.ID == id; });
  };

  if (r.Kind == "withdraw") {
    auto it = findPending(r.RequestID);
    if (it == pending.end()) return ErrRequestMissing;
    pending.erase(it);
    return {};
  }
  if (r.Version != v_.Version || r.GrantVersion != v_.GrantVersion) return ErrVersionConflict;

  if (r.Kind == "edit") return editLocked(r, local, false);
  if (r.Kind == "grant") {
    if (!local) return ErrForbidden;
    if (r.Grant.MaxConnections < 1 || r.Grant.MaxConnections > MaxConnectionsLimit ||
        r.Grant.MaxIdleSeconds < 0 || r.Grant.MaxIdleSeconds > MaxIdleSecondsLimit) {
      return ErrBounds;
    }
    v_.Grant = r.Grant;
    ++v_.GrantVersion;
    ++v_.Version;
    pending.clear();
    return {};
  }
  if (r.Kind == "decision") {
    if (!local) return ErrForbidden;
    auto it = findPending(r.RequestID);
    if (it == pending.end()) return ErrRequestMissing;
    // Moved out because the erase destroys the entry, which the rules below still read.
    Request decided = std::move(*it);
    // A decision uses up the queued request whether or not it is approved or then succeeds.
    pending.erase(it);
    if (!r.Approve) return {};
    if (decided.Version != v_.Version || decided.GrantVersion != v_.GrantVersion) {
      return ErrVersionConflict;
    }
    if (decided.Kind == "permission") {
      v_.Grant.Enabled = true;
      ++v_.GrantVersion;
      ++v_.Version;
      pending.clear();
      return {};
    }
    // Approval waives the queue, not the grant: with `local` false, the permissions and caps are
    // tested again.
    return editLocked(decided, false, true);
  }
  if (r.Kind == "permission") {
    if (local) return ErrRole;
    bool permissionPending = std::any_of(pending.begin(), pending.end(),
                                         [](const Request& p) { return p.Kind == "permission"; });
    if (permissionPending) return ErrAlreadyPending;
    if (pending.size() >= MaxPending) return ErrQueueFull;
    pending.push_back(r);
    return {};
  }
  return ErrOperationInvalid;
}

Error Authority::editLocked(const Request& r, bool local, bool approved) {
  std::vector<Service>& services = *v_.Services;
  if (r.Index < 0 || r.Index >= int64_t(services.size())) return ErrTargetInvalid;
  const Service& old = services[size_t(r.Index)];
  const Service& next = r.Service;
  if (next.Target != old.Target || next.Name.size() > MaxNameBytes || next.MaxConnections < 1 ||
      next.MaxConnections > MaxConnectionsLimit || next.IdleSeconds < 0 ||
      next.IdleSeconds > MaxIdleSecondsLimit) {
    return ErrBounds;
  }
  if (!local) {
    const Grant& g = v_.Grant;
    // The caps look at the resulting values, not at what changed: a service with 7200 idle seconds
    // under a cap of 3600 refuses even a rename. Zero would pass the cap, so changing a set
    // time-out to 0 has its own test.
    bool forbidden =
        !g.Enabled || (!g.Pause && next.Paused != old.Paused) ||
        (!g.Name && next.Name != old.Name) ||
        (!g.Limits &&
         (next.MaxConnections != old.MaxConnections || next.IdleSeconds != old.IdleSeconds)) ||
        next.MaxConnections > g.MaxConnections || next.IdleSeconds > g.MaxIdleSeconds ||
        (next.IdleSeconds == 0 && old.IdleSeconds != 0);
    if (forbidden) return ErrForbidden;
    if (!approved && !g.Direct) {
      std::vector<Request>& pending = *v_.Pending;
      if (pending.size() >= MaxPending) return ErrQueueFull;
      // One waiting edit per service; a full queue is reported before this.
      bool same = std::any_of(pending.begin(), pending.end(), [&](const Request& p) {
        return p.Kind == "edit" && p.Index == r.Index;
      });
      if (same) return ErrAlreadyPending;
      pending.push_back(r);
      return {};
    }
  }
  services[size_t(r.Index)] = next;
  ++v_.Version;
  v_.Pending->clear();
  return {};
}

}  // namespace kestry::networkconfig
