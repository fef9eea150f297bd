/*
 * Serves connection probes on a pairing's peer from a separate thread, and manages the saved grant
 * that a pairing may carry. Enrollment stores the grant, writes its id into the entry under the
 * entry's mutex and starts a watcher; the probe authorization later reads that id to recheck the
 * grant. The watcher polls the store and ends the pairing once the grant can no longer be fetched.
 * Grant secrets fetched along the way are wiped at once, because these checks need only the
 * outcome of the lookup.
 */
#include <thread>

#include "internal/base/thread_annotations.h"
#include "internal/connectionprobe/connectionprobe.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/desktoppairing/internal.h"
#include "internal/savedconnection/savedconnection.h"

namespace kestry::desktoppairing {

// The returned function is the matching teardown and has to be called: until then the thread is
// joinable, and destroying a joinable std::thread terminates the process. The thread also uses
// `this`, so the Manager must live until that call returns.
std::function<void()> Manager::attachConnectionProbe(
    const base::ContextPtr& ctx, const std::string& id, const std::shared_ptr<Entry>& e,
    const std::shared_ptr<webrtcpeer::Peer>& peer) {
  auto [probe_ctx, probe_cancel] = base::WithCancel(ctx);
  {
    base::MutexLock lock(e->mu);
    e->peer = peer;
  }
  auto ended = std::make_shared<base::Event>();
  auto task = std::make_shared<std::thread>([this, id, peer, ended, probe_ctx = probe_ctx] {
    // The probe server's own failures end only the probe.
    ServeConnectionProbe(probe_ctx, id, peer).IgnoreError();
    ended->Set();
  });
  return [this, id, e, peer, task, probe_cancel = probe_cancel] {
    // Cancel before joining: the server runs under probe_ctx, and a join without the cancel could
    // block for as long as the peer stays up.
    probe_cancel();
    CancelConnectionMeasurement(id).IgnoreError();
    if (task->joinable()) task->join();
    base::MutexLock lock(e->mu);
    // Another peer may have been attached meanwhile, so only the peer set by this attachment is
    // cleared.
    if (e->peer == peer) e->peer.reset();
  };
}

base::Error Manager::ServeConnectionProbe(const base::ContextPtr& ctx, std::string_view id,
                                          const std::shared_ptr<webrtcpeer::Peer>& peer) {
  if (!peer) return connectionprobe::ErrPeerInvalid;
  return connectionprobe::Serve(ctx, peer, ProbeAuthorize(std::string(id)));
}

std::function<base::Error()> Manager::ProbeAuthorize(std::string id) {
  return [this, id]() -> base::Error {
    // Evaluated when the callback is called, not when it is built, so a connection that has left
    // "active" or a grant that has gone since then is refused.
    if (!connections_) return ErrConnectionUnavailable;
    auto snap = connections_->State(id);
    if (!snap.ok()) return snap.error();
    if (snap->Phase == "active") return CheckSaved(id);
    return ErrProbeNotActive;
  };
}

base::Error Manager::CancelConnectionMeasurement(std::string_view id) {
  // Nothing in this system starts a measurement of its own, so there is
  // never one to cancel; a known id succeeds.
  if (!lookup(id)) return ErrNotFound;
  return {};
}

base::Error Manager::CheckSaved(std::string_view id) {
  auto e = lookup(id);
  // An unknown id and an entry without a saved grant both pass, as there is no grant to recheck.
  if (!e) return {};
  std::string saved;
  {
    base::MutexLock lock(e->mu);
    saved = e->savedID;
  }
  if (saved.empty()) return {};
  auto grant = saved_.Get(saved);
  if (grant.ok()) grant->Secret.Wipe();
  return grant.error();
}

base::Error Manager::declineEnrollment(const base::ContextPtr& ctx,
                                       payload::MessageChannel& channel, const std::string& mode) {
  savedconnection::Options options;
  options.decline_timeout = options_.DeclineBound;
  return savedconnection::DeclineEnrollment(*ctx, &channel, mode, options);
}

base::Error Manager::enrollSaved(const base::ContextPtr& ctx, const std::string& id,
                                 const std::shared_ptr<Entry>& e, payload::MessageChannel& channel,
                                 int64_t expiresAt) {
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes key, saved_.Identity());
  std::string mode, action, endpoint;
  {
    base::MutexLock lock(e->mu);
    mode = e->mode;
    action = e->action;
    endpoint = e->endpoint;
  }
  auto enrolled =
      savedconnection::Enroll(*ctx, &channel, key.view(), mode, action, endpoint, expiresAt);
  key.Wipe();
  if (!enrolled.ok()) return enrolled.error();
  savedconnection::Grant grant = std::move(*enrolled);
  // A zero ExpiresAt means no expiry, and the limit itself counts as expired: a grant ending at
  // 1000 is refused when the clock reads 1000. It is tested again after Put because the write
  // takes time.
  auto expired = [&] { return grant.ExpiresAt != 0 && saved_.currentTime() >= grant.ExpiresAt; };
  if (ctx->IsDone()) return ctx->Err();
  if (expired()) return savedconnection::ErrExpired;
  base::Error put = saved_.Put(grant);
  grant.Secret.Wipe();
  if (put) return put;
  if (expired()) return savedconnection::ErrExpired;
  {
    base::MutexLock lock(e->mu);
    // Published only after Put succeeded, so savedID never names a grant that failed to be stored.
    // The block ends before watchSaved, which takes the same mutex.
    e->savedID = grant.ID;
    e->authorizationExpiresAt = grant.ExpiresAt;
    e->claimed = true;
    e->view.CanRetry = false;
  }
  watchSaved(ctx, id, e, grant.ID);
  return {};
}

void Manager::watchSaved(const base::ContextPtr& ctx, const std::string& id,
                         const std::shared_ptr<Entry>& e, const std::string& grantID) {
  base::MutexLock lock(e->mu);
  // One watcher per entry; assigning over a joinable std::thread would terminate the process.
  if (e->savedWatcher.joinable()) return;
  e->savedWatcher = std::thread([this, ctx, id, e, grantID] {
    for (;;) {
      // A result of zero or more means the context ended; otherwise a second has passed and the
      // grant is polled again.
      if (base::WaitAny({&ctx->Done()}, base::Clock::now() + std::chrono::seconds(1)) >= 0) return;
      auto grant = saved_.Get(grantID);
      if (grant.ok()) {
        grant->Secret.Wipe();
        continue;
      }
      // Any failed lookup counts as a lost grant, whatever its error.
      e->cancel();
      stopConnection(id).IgnoreError();
      return;
    }
  });
}

}  // namespace kestry::desktoppairing
