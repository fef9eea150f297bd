// The workspace's back ends: where each screen session, SSH/TCP session and
// chat gets its facade. The workspace never makes one itself; the program
// hands in the network ones (internal/terminalui/network.h) and tests hand in
// fakes, so the workspace's library depends on no network stack.
#ifndef KESTRY_INTERNAL_TERMINALUI_BACKENDS_H_
#define KESTRY_INTERNAL_TERMINALUI_BACKENDS_H_

#include "internal/terminalui/chat/chatstate.h"
#include "internal/terminalui/media/mediastate.h"
#include "internal/terminalui/ssh/sshstate.h"

namespace kestry::terminalui {

struct Backends {
  mediaControllerFactory newMediaController;
  sshControllerFactory newSSHController;
  terminalChatOpener openChat;
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_BACKENDS_H_
