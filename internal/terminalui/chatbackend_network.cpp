// The chat's real back end: the chat engine over an ephemeral store, its LAN
// side, and native links through the service origins of the environment.
// Kept with the network controller so that the workspace itself links no
// network stack.
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/thread_annotations.h"
#include "internal/chat/engine.h"
#include "internal/chat/lan.h"
#include "internal/chat/native_dial.h"
#include "internal/chat/store.h"
#include "internal/nativepairing/link_transport.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/serviceorigins/serviceorigins.h"
#include "internal/terminalui/chat/chat.h"
#include "internal/terminalui/network.h"

namespace kestry::terminalui {
namespace {

constexpr std::string_view kLANListen = "0.0.0.0:39178";

// The native-service settings shared by every dial of one back end. The
// issuer's keys are fetched on the first dial that needs them and kept once
// a fetch has succeeded; a failed fetch is tried again by the next dial.
class settingsLoader {
 public:
  explicit settingsLoader(nativepairing::Config config) : config_(std::move(config)) {}
  base::Result<nativepairing::Config> load(const base::ContextPtr& ctx) {
    base::MutexLock lock(mu_);
    if (!loaded_) {
      KESTRY_ASSIGN_OR_RETURN(config_.Issuers, nativepairing::LoadKeys(ctx, &*config_.Issuer));
      loaded_ = true;
    }
    return config_;
  }

 private:
  base::Mutex mu_;
  nativepairing::Config config_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
};

class terminalChat final : public terminalChatEngine {
 public:
  terminalChat(std::unique_ptr<chat::Store> store, std::shared_ptr<settingsLoader> settings)
      : store_(std::move(store)), settings_(std::move(settings)) {}
  ~terminalChat() override { Close(); }

  void start(std::unique_ptr<chat::Engine> engine) { engine_ = std::move(engine); }

  void Close() override {
    if (engine_) engine_->Close();
    engine_.reset();
    if (store_) store_->Close().IgnoreError();
  }
  base::Error ConfirmWords(std::string_view id, std::string_view code) override {
    return engine_->ConfirmWords(id, code);
  }
  base::Result<chat::InviteView> Invitation(std::string_view id) override {
    return engine_->Invitation(id);
  }
  base::Result<chat::InviteView> Invite(std::string_view conv, std::string_view kind,
                                        std::string_view name) override {
    return engine_->InviteWithExpiry(conv, kind, name, "permanent");
  }
  base::Result<chat::InviteView> Join(std::string_view input) override {
    return engine_->JoinWithExpiry(input, "permanent");
  }
  base::Result<chat::MessagesPage> Messages(std::string_view conv, int64_t before) override {
    return store_->Messages(conv, before);
  }
  base::Result<chat::Message> Send(std::string_view conv, std::string_view body) override {
    return engine_->Send(conv, body);
  }
  base::Result<chat::Snapshot> Snapshot() override { return engine_->Snapshot(); }

 private:
  std::unique_ptr<chat::Store> store_;
  std::shared_ptr<settingsLoader> settings_;
  std::unique_ptr<chat::Engine> engine_;  // before the store in Close
};

std::string localHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return std::string(name);
}

}  // namespace

base::Result<std::unique_ptr<terminalChatEngine>> openTerminalChat(const base::ContextPtr& ctx) {
  KESTRY_ASSIGN_OR_RETURN(serviceorigins::Origins origins, serviceorigins::Load());
  KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<chat::Store> store,
                          chat::OpenEphemeralStore(cutHostName(localHostName())));
  nativepairing::Config config;
  config.Origin = origins.Origin;
  config.Issuer = origins.Issuer;
  auto settings = std::make_shared<settingsLoader>(std::move(config));
  chat::SettingsLoader loader = [settings](const base::ContextPtr& c) { return settings->load(c); };

  std::shared_ptr<chat::LANSide> lan;
  base::Error lanError;
  if (auto opened = chat::OpenLAN(ctx, store.get(), kLANListen, /*discover=*/true); opened.ok()) {
    lan = std::move(*opened);
  } else {
    lanError = opened.error();
  }
  chat::EngineOptions options;
  options.invitation_origin =
      origins.InvitationOrigin.Scheme + "://" + origins.InvitationOrigin.Host;
  chat::Store* raw = store.get();
  auto wrapper = std::make_unique<terminalChat>(std::move(store), settings);
  auto engine = chat::Engine::NewWithLANStatus(ctx, raw, chat::NativeDial(loader), std::move(lan),
                                               std::move(lanError), std::move(options));
  engine->ShortDial = [loader](
                          const base::ContextPtr& c, base::ByteView secret,
                          bool creator) -> base::Result<std::shared_ptr<shortpairing::Transport>> {
    KESTRY_ASSIGN_OR_RETURN(nativepairing::Config config, loader(c));
    KESTRY_ASSIGN_OR_RETURN(nativepairing::LinkPtr link,
                            nativepairing::Connect(c, config, secret, creator));
    // Closing the transport ends the whole link, rendezvous client included.
    return std::shared_ptr<shortpairing::Transport>(
        std::make_shared<nativepairing::LinkTransport>(std::move(link)));
  };
  wrapper->start(std::move(engine));
  return std::unique_ptr<terminalChatEngine>(std::move(wrapper));
}

Backends NetworkBackends() {
  return Backends{newMediaController(), newSSHController(), openTerminalChat};
}

}  // namespace kestry::terminalui
