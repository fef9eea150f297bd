// The desktop pairing manager: turns a request to provide or join a feature
// into a desktop connection whose payload channel is up. A provider offers an
// invitation link (with its QR images) and three words at once; the first
// path to claim the pairing wins. A joiner pastes a link or types the words.
// Once the channel is open the connection's family runs over it through the
// desktop-connection manager.
//
//   auto pairing = desktoppairing::Manager::New(ctx, connections.get(), config);
//   auto snap = pairing->Start("tunnel", "provide", "network.v1:[\"127.0.0.1:22\"]", "");
//   ... pairing->State(snap->Connection.ID) ...
//   pairing->Close();
//
// Locks: the manager's `mu_` or one entry's `mu` (never both), then the
// desktop-connection manager's locks. The manager lock is held while ended
// entries are pruned (which reads connection snapshots); an entry lock while
// a failure publication stops the connection, while Confirm lets the
// short-code session send, and while the SSH profile exchange closes that
// session.
#ifndef KESTRY_INTERNAL_DESKTOPPAIRING_DESKTOPPAIRING_H_
#define KESTRY_INTERNAL_DESKTOPPAIRING_DESKTOPPAIRING_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/thread_annotations.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/payload/payload.h"
#include "internal/savedconnection/savedconnection.h"
#include "internal/shortpairing/session.h"

namespace kestry::desktoppairing {

using namespace std::chrono_literals;
using WallTime = std::chrono::system_clock::time_point;

inline const base::Error ErrFeatureInvalid = base::Error::New("PAIRING_FEATURE_INVALID");
inline const base::Error ErrServiceConfiguration =
    base::Error::New("PAIRING_SERVICE_CONFIGURATION");
inline const base::Error ErrFeatureMismatch = base::Error::New("PAIRING_FEATURE_MISMATCH");
inline const base::Error ErrLinkInvalid = base::Error::New("PAIRING_LINK_INVALID");
// The short-code unit's value, so that either layer's expiry matches one.
inline const base::Error& ErrInvitationExpired = shortpairing::ErrInvitationExpired;
inline const base::Error ErrPathClaimed = base::Error::New("PAIRING_PATH_CLAIMED");
inline const base::Error ErrPathInvalid = base::Error::New("PAIRING_PATH_INVALID");
inline const base::Error ErrNotFound = base::Error::New("PAIRING_NOT_FOUND");
inline const base::Error ErrNotReady = base::Error::New("PAIRING_NOT_READY");
inline const base::Error& ErrApprovalState = shortpairing::ErrApprovalState;
inline const base::Error& ErrTransportClosed = shortpairing::ErrTransportClosed;
inline const base::Error ErrAttemptsExhausted = base::Error::New("PAIRING_ATTEMPTS_EXHAUSTED");
inline const base::Error ErrShortSecretUnavailable =
    base::Error::New("PAIRING_SHORT_SECRET_UNAVAILABLE");
inline const base::Error ErrPersistenceNegotiation =
    base::Error::New("PAIRING_PERSISTENCE_NEGOTIATION_FAILED");
inline const base::Error ErrTerminalClosedBeforeReady =
    base::Error::New("TERMINAL_CLOSED_BEFORE_READY");
inline const base::Error ErrConnectionUnavailable =
    base::Error::New("DESKTOP_CONNECTION_UNAVAILABLE");
inline const base::Error ErrSSHProfileVersionMismatch =
    base::Error::New("SSH_PROFILE_VERSION_MISMATCH");
inline const base::Error ErrSSHProfileClosed = base::Error::New("SSH_PROFILE_CLOSED");
inline const base::Error ErrProbeNotActive = base::Error::New("CONNECTION_PROBE_NOT_ACTIVE");
inline const base::Error& ErrRemoteStopTimeout = desktopconnection::ErrRemoteStopTimeout;

inline constexpr std::string_view SecretFragmentPrefix = "pair.v1.";
inline constexpr std::string_view ProfileTerminal = "kestry.ssh.profile.v2:terminal";
inline constexpr std::string_view ProfileService = "kestry.ssh.profile.v2:service";
inline constexpr std::string_view ProfileAck = "kestry.ssh.profile-ack.v2";

// The pairing's own clocks and waits. The defaults are the product's; only
// tests change them.
struct Options {
  std::chrono::milliseconds Expiry = 300s;       // an invitation's life
  std::chrono::milliseconds ProfileBound = 10s;  // the SSH profile exchange
  std::chrono::milliseconds RemoteStopWait = 3s;
  std::chrono::milliseconds DeclineBound = 20s;  // passed to the enrollment decline
  base::WallNowFunc WallNow;                     // empty: the system clock
  // The cryptographically secure random source (secrets); empty: OpenSSL's.
  std::function<base::Error(base::MutableByteView)> Random;
  shortpairing::SessionOptions Short;
  // Replaces stopping a connection through the desktop-connection manager.
  std::function<base::Error(std::string_view id)> StopConnection;
};

// What the workspace shows beside the connection's own view. Times absent
// stand for the zero time.
struct View {
  std::optional<WallTime> VerificationDeadline;
  int64_t AttemptsRemaining = 0;
  std::optional<WallTime> ExpiresAt;
  int64_t RemainingSeconds = 0;
  std::string Link;
  std::string Words;
  std::optional<std::vector<std::string>> QR;  // null when there is none
  std::string Phase;
  std::string Code;
  std::string Error;
  bool CanRetry = false;
};

struct Snapshot {
  desktopconnection::Snapshot Connection;
  View Pairing;
  std::string SavedID;
  std::optional<int64_t> AuthorizationExpiresAt;
};

// RFC 3339 in the local zone, up to nine fraction digits without trailing
// zeros; "0001-01-01T00:00:00Z" for an absent time.
std::string FormatTime(const std::optional<WallTime>& t);
base::json::Value ToJSON(const View& v);
// The connection's members at the top level, then "pairing", "savedId"
// (when set) and "authorizationExpiresAt" (when set).
base::json::Value ToJSON(const Snapshot& s);
std::string SnapshotJSON(const Snapshot& s);

// The route of a mode: "/sessions" for "collaboration", else "/<mode>".
std::string PairingRoute(std::string_view mode);

// What a failure shows: the stable code among the lines of `text` with the
// highest priority ("REMOTE_INPUT_RELEASE_FAILED" 3, "..._PENDING" 2,
// "SAVED_CONNECTION_CAPACITY_REACHED" 1), or empty.
std::string StableFailureText(std::string_view text);
int FailurePriority(std::string_view code);
// An input-safety stop: the error matches a release failure or a pending
// release.
bool InputSafetyStop(const base::Error& err);

// The end of a terminal session: closed before it was ready, or cleanly.
base::Error TerminalEndError(const base::Error& err, bool ready);

struct Entry;

class Manager {
 public:
  // `connections` must outlive the manager. Diagnostics are always on.
  static std::unique_ptr<Manager> New(base::ContextPtr ctx, desktopconnection::Manager* connections,
                                      nativepairing::Config config, Options options = {});
  Manager(base::ContextPtr ctx, desktopconnection::Manager* connections,
          nativepairing::Config config, Options options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Stops every pairing and joins every task.
  ~Manager();

  // Creates the connection and starts pairing it; `input` is a joiner's link
  // or words and is ignored for "provide".
  base::Result<Snapshot> Start(std::string_view mode, std::string_view action,
                               std::string_view endpoint, std::string_view input);
  base::Result<Snapshot> State(std::string_view id);
  // A joiner's 4-digit code, or a provider's approval of the joiner.
  base::Error Confirm(std::string_view id, std::string_view value);
  base::Error Stop(std::string_view id);
  // Stops every pairing; the connections stay the desktop manager's.
  void Close();

  base::Error CancelConnectionMeasurement(std::string_view id);
  base::Error ServeConnectionProbe(const base::ContextPtr& ctx, std::string_view id,
                                   const std::shared_ptr<webrtcpeer::Peer>& peer);
  // The authoriser the probe server calls: allowed while "active".
  std::function<base::Error()> ProbeAuthorize(std::string id);
  base::Error CheckSaved(std::string_view id);

  // The redacted final snapshot of a finished pairing, when one was made.
  std::optional<Snapshot> FinalSnapshot(std::string_view id);

 private:
  friend struct ManagerAccess;
  struct RememberRequest {
    int64_t expiresAt = 0;
  };

  base::Result<Snapshot> start(std::string_view mode, std::string_view action,
                               std::string_view endpoint, std::string_view input);
  std::shared_ptr<Entry> lookup(std::string_view id);
  void runTask(const std::string& id, const std::shared_ptr<Entry>& e);
  void watchExpiry(const std::string& id, const std::shared_ptr<Entry>& e);
  base::Error runCourier(const base::ContextPtr& ctx, const std::string& id,
                         const std::shared_ptr<Entry>& e, base::ByteView secret, bool creator,
                         const std::string& route);
  base::Error runEstablished(const base::ContextPtr& ctx, const std::string& id,
                             const std::shared_ptr<Entry>& e,
                             const std::shared_ptr<payload::Channel>& channel, bool creator);
  base::Error runWords(const base::ContextPtr& ctx, const std::string& id,
                       const std::shared_ptr<Entry>& e, bool creator);
  base::Error sshProfile(const base::ContextPtr& parent, const std::string& id,
                         const std::shared_ptr<Entry>& e, payload::MessageChannel& channel,
                         bool creator);
  base::Result<std::optional<RememberRequest>> negotiatedRemember(const base::ContextPtr& ctx,
                                                                  const std::shared_ptr<Entry>& e);
  base::Error declineEnrollment(const base::ContextPtr& ctx, payload::MessageChannel& channel,
                                const std::string& mode);
  std::function<void()> attachConnectionProbe(const base::ContextPtr& ctx, const std::string& id,
                                              const std::shared_ptr<Entry>& e,
                                              const std::shared_ptr<webrtcpeer::Peer>& peer);
  base::Error enrollSaved(const base::ContextPtr& ctx, const std::string& id,
                          const std::shared_ptr<Entry>& e, payload::MessageChannel& channel,
                          int64_t expiresAt);
  void watchSaved(const base::ContextPtr& ctx, const std::string& id,
                  const std::shared_ptr<Entry>& e, const std::string& grantID);
  void publishWorkerFailureLocked(Entry& e, const base::Error& err, WallTime now);
  bool publishExpiry(Entry& e);
  void finishEntry(const std::string& id, const std::shared_ptr<Entry>& e);
  void publishTerminal(const std::string& id, const std::shared_ptr<Entry>& e);
  void pruneEndedLocked() REQUIRES(mu_);
  base::Error stopConnection(std::string_view id);
  WallTime now() const { return options_.WallNow(); }

  const base::ContextPtr ctx_;
  desktopconnection::Manager* const connections_;
  const nativepairing::Config config_;
  Options options_;
  // The saved-connection store; none is ever opened, so it answers as an
  // absent one.
  savedconnection::Store saved_;

  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_ GUARDED_BY(mu_);
  // Entries pruned from the table whose threads are still to be joined.
  std::vector<std::shared_ptr<Entry>> retired_ GUARDED_BY(mu_);
};

// ---- What a desktop facade holds ----

// What test executables set on a facade; the product leaves all of it empty.
struct HostHooks {
  desktopconnection::Hooks connections;
  Options pairing;
  // Replaces the desktop-connection manager's command entry (tests that read
  // what each command sends).
  std::function<base::Error(std::string_view id, std::string_view kind, std::string_view value)>
      input;
};

// The part both desktop facades share: their desktop-connection manager, a
// pairing manager made by the first start, and the context that ends both.
// The caller serialises every call but `Cancel`.
class Host {
 public:
  // A failed configuration (a bad origin setting) is kept and answered,
  // unchanged, by every `Pairing` call.
  Host(base::Result<nativepairing::Config> config, HostHooks hooks);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Cancels; the pairing manager goes before the connection manager it
  // reaches into, each joining its tasks.
  ~Host();

  // Ends the context, so a key fetch in progress ends now. Any thread.
  void Cancel() { cancel_(); }
  bool Cancelled() const { return ctx_->IsDone(); }
  // The pairing manager, made on the first call with the issuer keys fetched
  // then, unless the configuration brought them. A failed fetch is kept
  // nowhere: the next call fetches again.
  base::Result<Manager*> Pairing();
  // Null until `Pairing` has made it.
  Manager* PairingMade() const { return pairing_.get(); }
  desktopconnection::Manager& Connections() const { return *connections_; }
  // A command to a connection, through the test hook when one is set.
  base::Error Input(std::string_view id, std::string_view kind, std::string_view value);

 private:
  const HostHooks hooks_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  nativepairing::Config config_;
  base::Error config_error_;
  std::unique_ptr<desktopconnection::Manager> connections_;
  std::unique_ptr<Manager> pairing_;
};

}  // namespace kestry::desktoppairing

#endif  // KESTRY_INTERNAL_DESKTOPPAIRING_DESKTOPPAIRING_H_
