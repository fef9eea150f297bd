// What the workspace's record and hooks hold of the SSH and TCP pages: the
// pairing state they show and the names of the session and of the facade
// factory. The shell's header takes only this of the SSH and TCP pages.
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
