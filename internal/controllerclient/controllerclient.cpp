#include "internal/controllerclient/controllerclient.h"

#include <utility>

#include "internal/remotesession/remotesession.h"
#include "internal/serviceorigins/serviceorigins.h"

namespace kestry::controllerclient {

namespace {

constexpr int64_t kMaxSequence = 4294967295;

base::Result<nativepairing::Config> configFromOrigins() {
  auto origins = serviceorigins::Load();
  if (!origins.ok()) return origins.error();
  nativepairing::Config config;
  config.Origin = origins->Origin;
  config.InvitationOrigin = origins->InvitationOrigin;
  config.Issuer = origins->Issuer;
  return config;
}

}  // namespace

std::unique_ptr<Controller> Controller::NewController(Hooks hooks) {
  return std::make_unique<Controller>(configFromOrigins(), std::move(hooks));
}

std::unique_ptr<Controller> Controller::NewWithConfig(nativepairing::Config config, Hooks hooks) {
  return std::make_unique<Controller>(std::move(config), std::move(hooks));
}

Controller::Controller(base::Result<nativepairing::Config> config, Hooks hooks)
    : hooks_(std::move(hooks)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  if (config.ok()) {
    config_ = std::move(*config);
  } else {
    config_error_ = config.error();
  }
  connections_ = desktopconnection::Manager::New(ctx_, hooks_.connections);
}

Controller::~Controller() {
  Close();
  // The pairing manager reaches into the connection manager until it is gone.
  pairing_.reset();
  connections_.reset();
}

base::Result<std::string> Controller::Join(std::string_view feature, std::string_view invitation) {
  if (feature != "screen" && feature != "remote") return ErrFeatureNotSupported;
  std::lock_guard lock(mu_);
  if (closed_ || ctx_->IsDone()) return ErrControllerClosed;
  if (!pairing_) {
    if (config_error_) return config_error_;
    if (config_.Issuers.empty()) {
      auto keys = nativepairing::LoadKeys(ctx_, config_.Issuer ? &*config_.Issuer : nullptr);
      if (!keys.ok()) return keys.error();
      config_.Issuers = std::move(*keys);
    }
    pairing_ = desktoppairing::Manager::New(ctx_, connections_.get(), config_, hooks_.pairing);
  }
  if (ctx_->IsDone()) return ErrControllerClosed;
  auto snap = pairing_->Start(feature, "join", JoinEndpoint, invitation);
  if (!snap.ok()) return snap.error();
  active_[snap->Connection.ID] = std::string(feature);
  return snap->Connection.ID;
}

bool Controller::knownLocked(std::string_view id) const {
  return !closed_ && active_.find(id) != active_.end();
}

base::Error Controller::inputLocked(std::string_view id, std::string_view kind,
                                    std::string_view value) {
  if (hooks_.input) return hooks_.input(id, kind, value);
  return connections_->Input(id, kind, value);
}

base::Result<std::string> Controller::State(std::string_view id) {
  std::lock_guard lock(mu_);
  if (!knownLocked(id) || !pairing_) return ErrSessionNotFound;
  auto snap = pairing_->State(id);
  if (!snap.ok()) return snap.error();
  if (snap->Connection.Action != "join" || snap->Connection.Feature != active_.find(id)->second) {
    return ErrSessionRoleInvalid;
  }
  return desktoppairing::SnapshotJSON(*snap);
}

base::Error Controller::ConfirmWords(std::string_view id, std::string_view code) {
  std::lock_guard lock(mu_);
  if (!knownLocked(id) || !pairing_) return ErrSessionNotFound;
  return pairing_->Confirm(id, code);
}

base::Error Controller::ApproveViewer(std::string_view id) {
  std::lock_guard lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  return inputLocked(id, "approve", "");
}

base::Error Controller::ConfigureVideo(std::string_view id, const screenvideo::Options& options) {
  std::lock_guard lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  KESTRY_RETURN_IF_ERROR(options.Validate());
  return inputLocked(id, "screen-options", screenvideo::MarshalOptions(options));
}

base::Error Controller::SendRemoteInput(std::string_view id, std::string_view event_json) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  if (closed_ || it == active_.end() || it->second != "remote") return ErrRemoteNotActive;
  auto event = remotesession::Decode(base::AsBytes(event_json));
  if (!event.ok()) return event.error();
  return inputLocked(id, "remote-input", event_json);
}

base::Result<base::Bytes> Controller::VideoFrame(std::string_view id, int64_t after) {
  std::lock_guard lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  if (after < 0 || after > kMaxSequence) return ErrVideoSequenceInvalid;
  return connections_->VideoFrame(id, static_cast<uint32_t>(after));
}

base::Error Controller::Stop(std::string_view id) {
  std::lock_guard lock(mu_);
  if (!knownLocked(id) || !pairing_) return ErrSessionNotFound;
  base::Error err = pairing_->Stop(id);
  active_.erase(active_.find(id));
  return err;
}

void Controller::Close() {
  // Cancelled before the lock, so a join that is fetching the issuer keys
  // under it ends now with the fetch's error.
  cancel_();
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (pairing_) pairing_->Close();
  connections_->Close();
  active_.clear();
}

}  // namespace kestry::controllerclient
