/*
 * Runs the words path of a pairing: it dials a temporary link, drives a short pairing session over
 * it and hands the resulting secret to runCourier. Session steps are mirrored into the entry's
 * view until a later phase or the link path has taken over. The peer's wish to be remembered is
 * stored on the entry, and negotiatedRemember waits on an event for it before combining it with
 * the local wish.
 */
#include <string>

#include "internal/base/defer.h"
#include "internal/base/thread_annotations.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/desktoppairing/internal.h"
#include "internal/shortpairing/driver.h"
#include "internal/shortpairing/shortpairing.h"

namespace kestry::desktoppairing {

namespace {

// The caller holds e.mu. A late session step must not write a "words-" phase over one of these,
// nor over a pairing claimed by the link path.
bool MirroringEnded(const Entry& e) {
  const std::string& p = e.view.Phase;
  return p == "active" || p == "closed" || p == "failed" || p == "approval" || p == "connected" ||
         p == "confirming" || p == "words-exhausted" || e.path == "link";
}

void UpdateWordsView(Entry& e, const shortpairing::Snapshot& s) {
  base::MutexLock lock(e.mu);
  if (MirroringEnded(e)) return;
  e.view.Phase = "words-" + s.Phase;
  e.view.Code = s.VerificationCode;
  if (s.Deadline == WallTime{}) {
    e.view.VerificationDeadline.reset();
  } else {
    // Capped at the invitation's expiry: a session deadline of 12:07 with an expiry of 12:05 shows
    // 12:05. A default WallTime means that there is no deadline.
    e.view.VerificationDeadline = std::min(s.Deadline, e.expires);
  }
  e.view.AttemptsRemaining = s.AttemptsRemaining;
}

void SetShortIntentLocked(Entry& e, const shortpairing::PersistenceIntent& intent) {
  // The first intent wins. The event is set after the fields, so a waiter that wakes finds them
  // filled in.
  if (e.shortIntentReady) return;
  e.shortIntent = intent;
  e.shortIntentReady = true;
  e.shortIntentDone.Set();
}

// The words task's last clean-up: the link task loses the race once the
// words path has claimed the pairing, and a waiter for the intent learns
// that none will come.
void FinishShortIntent(Entry& e) {
  base::CancelFunc stop_link;
  bool words = false;
  {
    base::MutexLock lock(e.mu);
    stop_link = std::move(e.linkCancel);
    e.linkCancel = nullptr;
    e.wordsCancel = nullptr;
    e.shortSecret.Wipe();
    words = e.path == "words";
    // Setting the event while shortIntentReady stays false tells negotiatedRemember that no intent
    // is coming; without it the wait would last until its context ended.
    if (words && !e.shortIntentReady) e.shortIntentDone.Set();
  }
  if (words && stop_link) stop_link();
}

}  // namespace

base::Error Manager::runWords(const base::ContextPtr& ctx, const std::string& id,
                              const std::shared_ptr<Entry>& e, bool creator) {
  std::string words;
  std::optional<int64_t> remember;
  {
    base::MutexLock lock(e->mu);
    words = e->view.Words;
    remember = e->rememberExpiresAt;
  }
  shortpairing::DriverOptions options;
  options.creator = creator;
  options.words = words;
  // Presence makes the request, not the value: a stored 0 still asks to be remembered.
  options.intent.Requested = remember.has_value();
  options.intent.ExpiresAt = remember.value_or(0);
  options.session = options_.Short;
  options.deadline = e->steadyExpiry;
  std::shared_ptr<nativepairing::Link> link;
  options.dial =
      [&](const base::ContextPtr& dial_ctx,
          base::ByteView locator) -> base::Result<std::shared_ptr<shortpairing::Transport>> {
    KESTRY_ASSIGN_OR_RETURN(nativepairing::LinkPtr opened,
                            nativepairing::Connect(dial_ctx, config_, locator, creator));
    link = std::move(opened);
    base::MutexLock lock(e->mu);
    e->temporaryLink = link;
    return std::shared_ptr<shortpairing::Transport>(link->Peer());
  };
  std::unique_ptr<shortpairing::Driver> driver;
  // Once the link is open; a failed dial leaves nothing to undo.
  auto way_out = base::Defer([&] {
    if (!link) return;
    {
      base::MutexLock lock(e->mu);
      // The entry's pointers are dropped under the lock before the driver and link close, so
      // Confirm cannot pick up a session that is being torn down.
      e->shortSession.reset();
      if (e->temporaryLink == link) e->temporaryLink.reset();
    }
    FinishShortIntent(*e);
    if (driver) driver->Close();
    link->Close().IgnoreError();
  });
  KESTRY_ASSIGN_OR_RETURN(driver, shortpairing::Driver::Start(ctx, std::move(options)));
  {
    base::MutexLock lock(e->mu);
    e->shortSession = driver->session();
  }

  KESTRY_ASSIGN_OR_RETURN(
      shortpairing::Outcome outcome,
      driver->Run(ctx, [&](shortpairing::Session&, const shortpairing::Snapshot& s) -> base::Error {
        if (!creator && !s.Mode.empty() && s.Mode != e->mode) return ErrFeatureMismatch;
        UpdateWordsView(*e, s);
        if (s.Phase == "closed") {
          // A session that closes at or after its deadline is reported as expired, and an earlier
          // close as a lost transport.
          if (s.Deadline != WallTime{} && now() >= s.Deadline) return ErrInvitationExpired;
          return ErrTransportClosed;
        }
        if (s.Phase == "exhausted") return ErrAttemptsExhausted;
        return base::Error();
      }));
  // Every quiet end short of completion is "closed" or "exhausted", which
  // the step has answered.
  if (!outcome.Completed) return ErrTransportClosed;

  if (creator) {
    base::SecretBytes secret;
    {
      base::MutexLock lock(e->mu);
      SetShortIntentLocked(*e, outcome.RemoteIntent);
      // Confirm holds the same mutex from Approve until the secret is stored, so a completion that
      // follows the approval cannot read it too early. The clone outlives the wipe in
      // FinishShortIntent.
      secret = e->shortSecret.Clone();
    }
    if (secret.size() != 32) return ErrShortSecretUnavailable;
    return runCourier(ctx, id, e, secret.view(), true, "words");
  }
  shortpairing::DeliveredSecret& delivered = outcome.Delivered;
  if (delivered.Mode != e->mode) {
    delivered.Secret.Wipe();
    return ErrFeatureMismatch;
  }
  // Cloned before the move below, so runCourier works on a local copy that does not depend on what
  // happens to the entry's secret.
  base::SecretBytes secret = delivered.Secret.Clone();
  {
    base::MutexLock lock(e->mu);
    e->secret = std::move(delivered.Secret);
    SetShortIntentLocked(*e, delivered.Intent);
  }
  return runCourier(ctx, id, e, secret.view(), false, "words");
}

base::Result<std::optional<Manager::RememberRequest>> Manager::negotiatedRemember(
    const base::ContextPtr& ctx, const std::shared_ptr<Entry>& e) {
  std::optional<int64_t> remember;
  bool ready = false, requested = false, words = false;
  {
    base::MutexLock lock(e->mu);
    remember = e->rememberExpiresAt;
    ready = e->shortIntentReady;
    requested = e->shortIntent.Requested;
    words = e->path == "words";
  }
  if (words && !ready) {
    base::WaitAny({&e->shortIntentDone, &ctx->Done()});
    // The wait also ends with the context; if the intent event is unset by then, the negotiation
    // has failed.
    if (!e->shortIntentDone.IsSet()) return ErrPersistenceNegotiation;
    base::MutexLock lock(e->mu);
    ready = e->shortIntentReady;
    requested = e->shortIntent.Requested;
    if (!ready) return ErrPersistenceNegotiation;
  }
  // Both ends must agree once an intent has arrived: a local wish with no request from the peer
  // yields nothing. Without an intent, off the words path, the local wish is enough. The expiry
  // returned is the local one.
  if (!remember || (ready && !requested)) return std::optional<RememberRequest>();
  return std::optional<RememberRequest>(RememberRequest{*remember});
}

}  // namespace kestry::desktoppairing
