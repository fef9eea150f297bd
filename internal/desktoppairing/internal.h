// The pairing entry and helpers shared by the manager's files.
#ifndef KESTRY_INTERNAL_DESKTOPPAIRING_INTERNAL_H_
#define KESTRY_INTERNAL_DESKTOPPAIRING_INTERNAL_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/shortpairing/session.h"

namespace kestry::desktoppairing {

struct Entry {
  base::Mutex mu;
  // Everything below but the last group is guarded by mu.
  std::shared_ptr<webrtcpeer::Peer> peer;  // while the probe server is attached
  std::string savedID;
  std::optional<int64_t> rememberExpiresAt;  // this side's remember request
  View view;
  std::optional<int64_t> authorizationExpiresAt;
  base::ContextPtr ctx;  // the pairing context
  base::CancelFunc cancel;
  std::shared_ptr<shortpairing::Session> shortSession;
  // The words path's temporary link, so that the link path can close it as
  // soon as the delivered secret has done its work.
  std::shared_ptr<nativepairing::Link> temporaryLink;
  base::SecretBytes secret;
  std::string mode;
  std::string action;
  std::string endpoint;
  bool claimed = false;
  bool authenticated = false;
  WallTime expires;
  base::TimePoint steadyExpiry;  // the same instant on the steady clock
  bool shortIntentReady = false;
  shortpairing::PersistenceIntent shortIntent;
  base::SecretBytes shortSecret;
  base::CancelFunc linkCancel;
  base::CancelFunc wordsCancel;
  bool viaWords = false;
  bool temporarySavedLink = false;
  std::string path;  // "", "link" or "words"

  // Signals, safe without the lock.
  base::Event done;             // the pairing task has finished all its work
  base::Event shortIntentDone;  // set once, under mu
  base::Event quit;             // ends the expiry watcher early

  // Guarded by the manager's mu_.
  std::optional<Snapshot> terminalSnapshot;
  bool terminalPublished = false;
  bool terminalDelivered = false;

  // Owned by the manager: started in Start, joined on prune or destruction.
  std::thread task;
  std::thread watcher;
  std::thread savedWatcher;  // while an enrolled grant is watched

  bool isProvider() const { return action == "provide"; }
  // Under mu: wipes the secret and clears the endpoint once no retry can
  // use them.
  void cleanupTerminalLocked() REQUIRES(mu);
  // Under mu: the words path's session and temporary link, taken out.
  void closeShortLocked() REQUIRES(mu);
};

// Zeros a text before dropping it (texts that carry a secret).
void WipeText(std::string& s);
// Clears the view's link, words, QR images and, when `code`, the code.
void ClearOffer(View& v, bool code);
bool IsEndOfStream(const base::Error& err);
bool IsSessionMode(std::string_view mode);

}  // namespace kestry::desktoppairing

#endif  // KESTRY_INTERNAL_DESKTOPPAIRING_INTERNAL_H_
