// The workspace's SSH and TCP sessions reach the network-client facade
// through this factory. It lives in a library of its own so that the
// workspace itself links no network stack (its input decoder is fuzzed alone).
#include <memory>

#include "internal/networkclient/networkclient.h"
#include "internal/terminalui/network.h"
#include "internal/terminalui/ssh/sshsession.h"

namespace kestry::terminalui {

namespace {

// Passes each call straight to the client it owns and hands back that client's result unchanged.
// It checks no arguments and keeps no session state of its own, so ids, cursors and terminal sizes
// reach the client exactly as the caller gave them. A new virtual method on the base class needs a
// matching forward here.
class networkController : public sshController {
 public:
  // The client is created together with the controller and is never replaced, so every method can
  // use the pointer without first setting it up.
  networkController() : client_(networkclient::Client::New()) {}
  base::Error Approve(std::string_view id) override { return client_->Approve(id); }
  void Close() override { client_->Close(); }
  base::Error ConfigurePorts(std::string_view id, std::string_view ports) override {
    return client_->ConfigurePorts(id, ports);
  }
  base::Error ConfirmWords(std::string_view id, std::string_view code) override {
    return client_->ConfirmWords(id, code);
  }
  base::Result<desktopconnection::TerminalOutput> ReadTerminal(std::string_view id,
                                                               uint64_t cursor) override {
    return client_->ReadTerminal(id, cursor);
  }
  base::Error ResizeTerminal(std::string_view id, int columns, int rows) override {
    return client_->ResizeTerminal(id, columns, rows);
  }
  base::Error SendTerminal(std::string_view id, base::ByteView data) override {
    return client_->SendTerminal(id, data);
  }
  base::Error SetContentPreview(std::string_view id, std::string_view target,
                                bool enabled) override {
    return client_->SetContentPreview(id, target, enabled);
  }
  base::Result<pairingSnapshot> StartFeature(std::string_view feature, std::string_view action,
                                             std::string_view endpoint,
                                             std::string_view input) override {
    return client_->StartFeature(feature, action, endpoint, input);
  }
  base::Result<pairingSnapshot> State(std::string_view id) override { return client_->State(id); }
  base::Error Stop(std::string_view id) override { return client_->Stop(id); }

 private:
  // Sole owner of the client, which is destroyed along with the controller. Close only forwards
  // the call and leaves this pointer set.
  std::unique_ptr<networkclient::Client> client_;
};

}  // namespace

// Returns a callable, not a controller: no client exists until the callable runs, and each run
// builds a separate controller with a client of its own.
sshControllerFactory newSSHController() {
  return [] { return std::make_unique<networkController>(); };
}

}  // namespace kestry::terminalui
