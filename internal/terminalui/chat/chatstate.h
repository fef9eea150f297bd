// What the workspace's record and hooks hold of the chat: the names of the
// chat session and of the back end's opener. The shell's header takes only
// this of the chat.
#ifndef KESTRY_INTERNAL_TERMINALUI_CHAT_CHATSTATE_H_
#define KESTRY_INTERNAL_TERMINALUI_CHAT_CHATSTATE_H_

#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kestry::terminalui {

class terminalChatEngine;
class chatSession;

// Opens one back end for one chat, bounded by the context.
using terminalChatOpener =
    std::function<base::Result<std::unique_ptr<terminalChatEngine>>(const base::ContextPtr&)>;

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_CHAT_CHATSTATE_H_
