// Names the calling thread, so that a thread listing (a debugger, top -H,
// /proc/<pid>/task/*/comm) tells the chat's threads apart.
#ifndef KESTRY_INTERNAL_CHAT_THREAD_NAME_H_
#define KESTRY_INTERNAL_CHAT_THREAD_NAME_H_

#include <string_view>

#include "internal/base/task_group.h"

namespace kestry::chat {

// Linux keeps 15 bytes of a name; longer ones are cut there.
inline void nameThread(std::string_view name) { base::NameThread(name); }

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_THREAD_NAME_H_
