// The names the SSH and TCP family and the workspace's hooks share: the
// pairing state the pages show, the session and the facade factory.
#ifndef KESTRY_INTERNAL_TERMINALUI_SSH_SSHSTATE_H_
#define KESTRY_INTERNAL_TERMINALUI_SSH_SSHSTATE_H_

#include <functional>
#include <memory>

#include "internal/desktoppairing/desktoppairing.h"

namespace kestry::terminalui {

using pairingSnapshot = desktoppairing::Snapshot;

class sshController;
class sshSession;

// Makes a fresh facade for each session.
using sshControllerFactory = std::function<std::unique_ptr<sshController>()>;

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_SSH_SSHSTATE_H_
