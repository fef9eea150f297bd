/*
 * Forwards a viewer's calls to the pairing and connection managers held by `host_`, after checks
 * of its own on feature, id and range. A successful Join records the connection id and its feature
 * in `active_`; the calls that take an id look there before they touch a manager, and Stop and
 * Close remove what Join recorded. Session calls do their work under `mu_`, apart from Join's
 * feature check, which needs no shared state.
 */
#include "internal/controllerclient/controllerclient.h"

#include <utility>

#include "internal/remotesession/remotesession.h"

namespace kestry::controllerclient {

namespace {

// 2^32 - 1, the largest value VideoFrame's cast to uint32_t keeps; 4294967296 would become 0.
constexpr int64_t kMaxSequence = 4294967295;

}  // namespace

std::unique_ptr<Controller> Controller::NewController(Hooks hooks) {
  return std::make_unique<Controller>(nativepairing::ConfigFromOrigins(), std::move(hooks));
}

std::unique_ptr<Controller> Controller::NewWithConfig(nativepairing::Config config, Hooks hooks) {
  return std::make_unique<Controller>(std::move(config), std::move(hooks));
}

Controller::Controller(base::Result<nativepairing::Config> config, Hooks hooks)
    : host_(std::move(config), std::move(hooks)) {}

Controller::~Controller() { Close(); }

base::Result<std::string> Controller::Join(std::string_view feature, std::string_view invitation) {
  if (feature != "screen" && feature != "remote") return ErrFeatureNotSupported;
  base::MutexLock lock(mu_);
  // Close cancels the host before it takes `mu_`, so the host can be cancelled here while
  // `closed_` is still false.
  if (closed_ || host_.Cancelled()) return ErrControllerClosed;
  KESTRY_ASSIGN_OR_RETURN(desktoppairing::Manager * pairing, host_.Pairing());
  // Close may have cancelled while Pairing() ran; checking again keeps a new pairing from starting
  // on a host about to be closed.
  if (host_.Cancelled()) return ErrControllerClosed;
  auto snap = pairing->Start(feature, "join", JoinEndpoint, invitation);
  if (!snap.ok()) return snap.error();
  active_[snap->Connection.ID] = std::string(feature);
  return snap->Connection.ID;
}

bool Controller::knownLocked(std::string_view id) const {
  return !closed_ && active_.find(id) != active_.end();
}

base::Result<std::string> Controller::State(std::string_view id) {
  base::MutexLock lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  // A known id means an earlier Join obtained the pairing manager, so the pointer needs no null
  // test here, unlike in Close.
  auto snap = host_.PairingMade()->State(id);
  if (!snap.ok()) return snap.error();
  if (snap->Connection.Action != "join" || snap->Connection.Feature != active_.find(id)->second) {
    return ErrSessionRoleInvalid;
  }
  return desktoppairing::SnapshotJSON(*snap);
}

base::Error Controller::ConfirmWords(std::string_view id, std::string_view code) {
  base::MutexLock lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  return host_.PairingMade()->Confirm(id, code);
}

base::Error Controller::ApproveViewer(std::string_view id) {
  base::MutexLock lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  return host_.Input(id, "approve", "");
}

base::Error Controller::ConfigureVideo(std::string_view id, const screenvideo::Options& options) {
  base::MutexLock lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  KESTRY_RETURN_IF_ERROR(options.Validate());
  return host_.Input(id, "screen-options", screenvideo::MarshalOptions(options));
}

base::Error Controller::SendRemoteInput(std::string_view id, std::string_view event_json) {
  base::MutexLock lock(mu_);
  auto it = active_.find(id);
  // One code covers a closed controller, an unknown id and a "screen" join.
  if (closed_ || it == active_.end() || it->second != "remote") return ErrRemoteNotActive;
  // Decoded only as a check: the caller's own text is what gets sent, not a re-encoded event.
  auto event = remotesession::Decode(base::AsBytes(event_json));
  if (!event.ok()) return event.error();
  return host_.Input(id, "remote-input", event_json);
}

base::Result<base::Bytes> Controller::VideoFrame(std::string_view id, int64_t after) {
  base::MutexLock lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  if (after < 0 || after > kMaxSequence) return ErrVideoSequenceInvalid;
  return host_.Connections().VideoFrame(id, static_cast<uint32_t>(after));
}

base::Error Controller::Stop(std::string_view id) {
  base::MutexLock lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  base::Error err = host_.PairingMade()->Stop(id);
  active_.erase(active_.find(id));
  return err;
}

void Controller::Close() {
  // Cancelled before the lock, so a join that is fetching the issuer keys
  // under it ends now with the fetch's error.
  host_.Cancel();
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Null if no pairing manager was ever made, for example when Close comes before the first Join.
  if (auto* pairing = host_.PairingMade()) pairing->Close();
  host_.Connections().Close();
  active_.clear();
}

}  // namespace kestry::controllerclient
