/*
 * Turns pairing entries into snapshots, JSON and stable failure codes, and carries them through
 * confirmation, stopping and retirement. When a pairing finishes, its entry is cleaned up, a
 * redacted final snapshot is published, the context is cancelled and the done event is set, in
 * that order. Stop and pruning both depend on that event. The fields of an entry are guarded by
 * its own mutex, while the entry table and the final snapshots are guarded by the manager's.
 */
#include <limits>
#include <utility>

#include "internal/base/thread_annotations.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/desktoppairing/internal.h"
#include "internal/networksession/monitor.h"
#include "internal/remoteinput/remoteinput.h"
#include "internal/remotesession/remotesession.h"
#include "internal/savedconnection/savedconnection.h"
#include "internal/signaling/signaling.h"
#include "internal/sshterminal/sshterminal.h"
#include "internal/terminalsession/terminalsession.h"

namespace kestry::desktoppairing {

namespace json = base::json;

namespace {

constexpr std::string_view kReleaseFailed = "REMOTE_INPUT_RELEASE_FAILED";
constexpr std::string_view kReleasePending = "REMOTE_INPUT_RELEASE_PENDING";
constexpr std::string_view kCapacity = "SAVED_CONNECTION_CAPACITY_REACHED";

// The codes of the lines of a message: each line up to its first colon.
std::vector<std::string_view> LineCodes(std::string_view text) {
  std::vector<std::string_view> codes;
  for (;;) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a colon, find gives npos and substr keeps the whole line, so "A: x\nB" yields "A"
    // and "B". Empty text yields one empty code, which ranks 0.
    codes.push_back(line.substr(0, line.find(':')));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return codes;
}

// The higher-priority of two stable texts; `a` on a tie.
std::string Higher(std::string a, std::string b) {
  return FailurePriority(b) > FailurePriority(a) ? b : a;
}

// The stable code an error stands for: from its text's lines or from the
// values it matches.
std::string StableFailure(const base::Error& err) {
  if (!err) return "";
  // Both the text and the matched values are consulted, since an error can match a value without
  // having the code at the start of a line.
  std::string best = StableFailureText(err.text());
  if (base::Is(err, remotesession::ErrInputRelease))
    best = Higher(best, std::string(kReleaseFailed));
  if (base::Is(err, remoteinput::ErrCustodyPending)) {
    best = Higher(best, std::string(kReleasePending));
  }
  if (base::Is(err, savedconnection::ErrCapacity)) best = Higher(best, std::string(kCapacity));
  return best;
}

// The input-safety error a message's text names, if any.
base::Error InputSafetyText(std::string_view text) {
  bool pending = false;
  for (std::string_view code : LineCodes(text)) {
    if (code == kReleaseFailed) return remotesession::ErrInputRelease;
    // Only remembered, because a later line may still name the release failure, which wins
    // regardless of order.
    if (code == kReleasePending) pending = true;
  }
  return pending ? remoteinput::ErrCustodyPending : base::Error();
}

json::Value TimeValue(const std::optional<WallTime>& t) { return json::Value(FormatTime(t)); }

}  // namespace

// Ranks the codes for every comparison here. The two input-safety codes sit at 2 and above, and
// publishWorkerFailureLocked refuses a retry from 2 up, so a new code's rank also decides whether
// it blocks retrying.
int FailurePriority(std::string_view code) {
  if (code == kReleaseFailed) return 3;
  if (code == kReleasePending) return 2;
  if (code == kCapacity) return 1;
  return 0;
}

std::string StableFailureText(std::string_view text) {
  std::string best;
  for (std::string_view code : LineCodes(text)) {
    // The comparison is strict and starts from the empty string, which ranks 0, so unknown codes
    // are never picked and the first of equal codes stays. The result is empty if no line has a
    // known code.
    if (FailurePriority(code) > FailurePriority(best)) best = std::string(code);
  }
  return best;
}

bool InputSafetyStop(const base::Error& err) {
  return base::Is(err, remotesession::ErrInputRelease) ||
         base::Is(err, remoteinput::ErrCustodyPending);
}

std::string FormatTime(const std::optional<WallTime>& t) { return networksession::FormatTime(t); }

json::Value ToJSON(const View& v) {
  json::Value out = json::Value::Object();
  out.Add("verificationDeadline", TimeValue(v.VerificationDeadline))
      .Add("attemptsRemaining", v.AttemptsRemaining)
      .Add("expiresAt", TimeValue(v.ExpiresAt))
      .Add("remainingSeconds", v.RemainingSeconds)
      .Add("link", v.Link)
      .Add("words", v.Words);
  if (v.QR) {
    json::Value list = json::Value::Array();
    for (const auto& q : *v.QR) list.Push(q);
    out.Add("qr", std::move(list));
  } else {
    out.Add("qr", json::Value::Null());
  }
  out.Add("phase", v.Phase).Add("code", v.Code).Add("error", v.Error).Add("canRetry", v.CanRetry);
  return out;
}

json::Value ToJSON(const Snapshot& s) {
  json::Value out = desktopconnection::ToJSON(s.Connection);
  out.Add("pairing", ToJSON(s.Pairing));
  if (!s.SavedID.empty()) out.Add("savedId", s.SavedID);
  if (s.AuthorizationExpiresAt) out.Add("authorizationExpiresAt", *s.AuthorizationExpiresAt);
  return out;
}

std::string SnapshotJSON(const Snapshot& s) { return json::Write(ToJSON(s)); }

base::Result<Snapshot> Manager::State(std::string_view id) {
  if (!connections_) return ErrConnectionUnavailable;
  // Taken before the entry is locked, so the connection and pairing halves of the snapshot may
  // come from slightly different moments.
  KESTRY_ASSIGN_OR_RETURN(desktopconnection::Snapshot conn, connections_->State(id));
  auto e = lookup(id);
  if (!e) return ErrNotFound;
  Snapshot out;
  out.Connection = std::move(conn);
  {
    base::MutexLock lock(e->mu);
    out.Pairing = e->view;
    out.Pairing.ExpiresAt = e->expires;
    const auto left = e->expires - now();
    if (left <= WallTime::duration::zero()) {
      out.Pairing.CanRetry = false;
    } else {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // Rounds up, so that 0 is not shown while time is left: 1.2 s is 1200000000 ns, which
      // becomes 2199999999 and divides to 2.
      out.Pairing.RemainingSeconds = (ns + 999999999) / 1000000000;
    }
    out.AuthorizationExpiresAt = e->authorizationExpiresAt;
    out.SavedID = e->savedID;
  }
  return out;
}

// On the provider side this approves the session and `value` is not consulted; on the other side
// `value` is handed to the short session. Approval creates a fresh random secret and closes the
// link path.
base::Error Manager::Confirm(std::string_view id, std::string_view value) {
  auto e = lookup(id);
  if (!e) return ErrNotFound;
  base::MutexLock lock(e->mu);
  if (!e->shortSession) return ErrNotReady;
  if (!e->isProvider()) return e->shortSession->Confirm(value);
  if (e->path == "link") return ErrPathClaimed;
  if (e->shortSession->State().Phase != "approval") return ErrApprovalState;
  base::SecretBytes secret(signaling::InvitationBytes);
  KESTRY_RETURN_IF_ERROR(options_.Random(secret.mutable_view()));
  KESTRY_RETURN_IF_ERROR(e->shortSession->Approve(secret.view(), e->mode));
  // The path is claimed only after Approve succeeded, so a failed approval leaves the link path
  // usable. Checking and claiming under one lock keeps the link path from claiming in between.
  e->path = "words";
  e->shortSecret = std::move(secret);
  base::CancelFunc stop_link = std::move(e->linkCancel);
  e->linkCancel = nullptr;
  lock.Unlock();
  // Called with the mutex released, so that work it triggers can lock the entry.
  if (stop_link) stop_link();
  return {};
}

base::Error Manager::Stop(std::string_view id) {
  auto e = lookup(id);
  if (!e) return stopConnection(id);
  bool media = false;
  {
    base::MutexLock lock(e->mu);
    e->view.Phase = "closed";
    e->view.CanRetry = false;
    ClearOffer(e->view, false);
    media = e->mode == "screen" || e->mode == "remote" || e->mode == "ssh";
  }
  base::Error result;
  // These modes stop the connection before the pairing context is cancelled and keep the error as
  // the result; the other modes cancel first and stop the connection afterwards.
  if (media) result = stopConnection(id);
  e->cancel();
  // Once done is set, finishEntry has made its own clean-up pass, so anything left on the entry
  // after that is cleared here.
  if (e->done.IsSet()) {
    base::MutexLock lock(e->mu);
    e->cleanupTerminalLocked();
  }
  if (!media) return stopConnection(id);
  if (e->mode == "remote" && !result) {
    // The worker's last error reaches the view before it ends, so a remote stop that looks
    // successful waits for the end before the check below. A stop that already failed skips the
    // wait.
    if (!e->done.WaitFor(options_.RemoteStopWait)) return ErrRemoteStopTimeout;
  }
  if (e->done.IsSet()) {
    base::MutexLock lock(e->mu);
    // An input-safety failure in the view takes precedence over the result of stopping the
    // connection.
    if (base::Error safety = InputSafetyText(e->view.Error)) return safety;
  }
  return result;
}

void Manager::Close() {
  std::vector<std::string> ids;
  {
    base::MutexLock lock(mu_);
    // The ids are copied so that Stop runs without mu_ held and the table may change during the
    // loop.
    for (const auto& [id, e] : entries_) ids.push_back(id);
  }
  for (const auto& id : ids) Stop(id).IgnoreError();
}

void Manager::pruneEndedLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& e = it->second;
    bool drop = false;
    if (e->done.IsSet()) {
      auto snap = connections_ ? connections_->State(it->first)
                               : base::Result<desktopconnection::Snapshot>(ErrNotFound);
      // A finished pairing whose connection is still running stays in the table, so that State and
      // Stop can still find it by id.
      drop = !snap.ok() || snap->Phase == "closed" || snap->Phase == "failed";
    }
    if (drop) {
      e->quit.Set();
      retired_.push_back(e);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // A retired entry's task has signalled its end and its watcher was told
  // to quit: both are about to return, so joining them here is brief.
  for (auto& e : retired_) {
    if (e->task.joinable()) e->task.join();
    if (e->watcher.joinable()) e->watcher.join();
    // A grant watcher ends with the pairing context, cancelled by now.
    if (e->savedWatcher.joinable()) e->savedWatcher.join();
  }
  retired_.clear();
}

// Returns whether the entry was still waiting when its time ran out; an authenticated, claimed or
// closed entry is left as it is. A stable code already in the view is kept in preference to the
// expiry text.
bool Manager::publishExpiry(Entry& e) {
  base::MutexLock lock(e.mu);
  const bool waiting = !e.authenticated && !e.claimed && e.view.Phase != "closed";
  if (waiting) {
    std::string stable = StableFailureText(e.view.Error);
    e.view.Error = stable.empty() ? std::string(ErrInvitationExpired.text()) : stable;
    e.view.CanRetry = false;
  }
  return waiting;
}

// The caller holds e.mu. The error shown is the highest stable code from this error and the
// previous view, then the expiry text if the invitation ran out unused, and otherwise the error's
// own text.
void Manager::publishWorkerFailureLocked(Entry& e, const base::Error& err, WallTime at) {
  const std::string run_stable = StableFailure(err);
  const std::string stable = Higher(run_stable, StableFailureText(e.view.Error));
  const std::string run_text_stable = StableFailureText(err.text());
  const bool expired = !e.authenticated && !e.claimed && at >= e.expires;
  e.view.Error = err.text();
  if (!stable.empty()) {
    // The full text survives only when this run's own text names the release failure, so its
    // details stay visible. If the code comes from the earlier view and the new error is
    // unrelated, the view gets the bare code.
    const bool preserve = !expired && stable == kReleaseFailed && run_stable == kReleaseFailed &&
                          run_text_stable == kReleaseFailed;
    if (!preserve) e.view.Error = stable;
  } else if (expired) {
    e.view.Error = ErrInvitationExpired.text();
  }
  const bool exhausted = e.view.Phase == "words-exhausted";
  if (!exhausted) e.view.Phase = "failed";
  // `stable` includes the code from the earlier view, so an input-safety failure keeps blocking a
  // retry even when the new error is harmless. The capacity code ranks 1 and does not block one.
  e.view.CanRetry = !base::Is(err, ErrInvitationExpired) && !exhausted && !e.claimed &&
                    at < e.expires && !base::Is(err, sshterminal::ErrConsent) &&
                    !base::Is(err, terminalsession::ErrPeerCanceled) && !InputSafetyStop(err) &&
                    FailurePriority(stable) < 2;
}

void Manager::finishEntry(const std::string& id, const std::shared_ptr<Entry>& e) {
  {
    base::MutexLock lock(e->mu);
    e->cleanupTerminalLocked();
  }
  // Published before done is set, so a caller that sees done can read the final snapshot, and
  // pruning, which waits for done, cannot remove the entry first. The entry lock is released
  // because publishTerminal takes it again.
  publishTerminal(id, e);
  e->cancel();
  e->done.Set();
}

namespace {

// Keeps only what may outlive the pairing: who, what, how it ended, the
// custody state and the traffic totals.
Snapshot Redact(const Snapshot& s) {
  // Starts empty and copies named fields, so a field added to Snapshot later stays out until it is
  // listed here.
  Snapshot out;
  out.Connection.ID = s.Connection.ID;
  out.Connection.Feature = s.Connection.Feature;
  out.Connection.Action = s.Connection.Action;
  out.Connection.Phase = s.Connection.Phase;
  out.Connection.Error = s.Connection.Error;
  out.Connection.InputCustody = remoteinput::RedactCustodySnapshot(s.Connection.InputCustody);
  if (s.Connection.NetworkTelemetry) {
    networksession::Telemetry t;
    t.StartedAt = s.Connection.NetworkTelemetry->StartedAt;
    t.EndedAt = s.Connection.NetworkTelemetry->EndedAt;
    networksession::PortStats total;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (const auto& [port, p] : s.Connection.NetworkTelemetry->Ports) {
      // The sum saturates, and the test itself cannot overflow: with the total at kMax - 5, adding
      // 10 gives kMax instead of wrapping to 4.
      total.Sent = p.Sent > kMax - total.Sent ? kMax : total.Sent + p.Sent;
      total.Received = p.Received > kMax - total.Received ? kMax : total.Received + p.Received;
    }
    t.Ports["total"] = total;
    out.Connection.NetworkTelemetry = std::move(t);
  }
  out.Pairing.Phase = s.Pairing.Phase;
  out.Pairing.Error = s.Pairing.Error;
  return out;
}

}  // namespace

void Manager::publishTerminal(const std::string& id, const std::shared_ptr<Entry>& e) {
  std::optional<Snapshot> snap;
  if (connections_) {
    auto s = State(id);
    if (s.ok()) snap = std::move(*s);
  }
  // If the connection's state cannot be read, the entry still holds the pairing's view, which then
  // supplies the connection's phase and error too.
  if (!snap) {
    Snapshot minimal;
    {
      base::MutexLock lock(e->mu);
      minimal.Pairing = e->view;
      minimal.Connection.Feature = e->mode;
      minimal.Connection.Action = e->action;
    }
    minimal.Connection.ID = id;
    minimal.Connection.Phase = minimal.Pairing.Phase;
    minimal.Connection.Error = minimal.Pairing.Error;
    snap = std::move(minimal);
  }
  Snapshot redacted = Redact(*snap);
  base::MutexLock lock(mu_);
  // The first published snapshot stays; later calls change nothing.
  if (e->terminalPublished) return;
  e->terminalSnapshot = std::move(redacted);
  e->terminalPublished = true;
}

std::optional<Snapshot> Manager::FinalSnapshot(std::string_view id) {
  auto e = lookup(id);
  if (!e) return std::nullopt;
  // The final snapshot is guarded by mu_, not by the entry's mutex. An unknown id and a pairing
  // with nothing published yet both give nullopt.
  base::MutexLock lock(mu_);
  return e->terminalSnapshot;
}

}  // namespace kestry::desktoppairing
