// The product's back ends of the workspace, over the service origins of the
// environment: the network-client facade for SSH/TCP, the viewer facade for
// screens, and the chat engine.
#ifndef KESTRY_INTERNAL_TERMINALUI_NETWORK_H_
#define KESTRY_INTERNAL_TERMINALUI_NETWORK_H_

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/terminalui/backends.h"

namespace kestry::terminalui {

// A viewer facade for each screen or remote-control session.
mediaControllerFactory newMediaController();
// A network-client facade for each SSH/TCP session.
sshControllerFactory newSSHController();
// The chat's back end: an ephemeral store named after this host, the LAN side
// on all IPv4 addresses, native links through the service origins.
base::Result<std::unique_ptr<terminalChatEngine>> openTerminalChat(const base::ContextPtr& ctx);

// The three above, as the workspace takes them.
Backends NetworkBackends();

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_NETWORK_H_
