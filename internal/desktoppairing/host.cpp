/*
 * Owns the connection manager and builds the pairing manager on the first call to Pairing. A
 * configuration error is kept until then, so plain connections work without pairing.
 */
#include <utility>

#include "internal/desktoppairing/desktoppairing.h"

namespace kestry::desktoppairing {

Host::Host(base::Result<nativepairing::Config> config, HostHooks hooks) : hooks_(std::move(hooks)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  if (config.ok()) {
    config_ = std::move(*config);
  } else {
    config_error_ = config.error();
  }
  connections_ = desktopconnection::Manager::New(ctx_, hooks_.connections);
}

Host::~Host() {
  // Work under ctx_ is cancelled first; pairing_ goes before connections_, which it points to.
  cancel_();
  pairing_.reset();
  connections_.reset();
}

base::Result<Manager*> Host::Pairing() {
  if (pairing_) return pairing_.get();
  if (config_error_) return config_error_;
  // A failed key load stores nothing, so the next call tries again.
  if (config_.Issuers.empty()) {
    auto keys = nativepairing::LoadKeys(ctx_, config_.Issuer ? &*config_.Issuer : nullptr);
    if (!keys.ok()) return keys.error();
    config_.Issuers = std::move(*keys);
  }
  pairing_ = Manager::New(ctx_, connections_.get(), config_, hooks_.pairing);
  return pairing_.get();
}

base::Error Host::Input(std::string_view id, std::string_view kind, std::string_view value) {
  if (hooks_.input) return hooks_.input(id, kind, value);
  return connections_->Input(id, kind, value);
}

}  // namespace kestry::desktoppairing
