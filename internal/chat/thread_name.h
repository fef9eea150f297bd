// Names the calling thread, so that a thread listing (a debugger, top -H,
// /proc/<pid>/task/*/comm) tells the chat's threads apart.
#ifndef KESTRY_INTERNAL_CHAT_THREAD_NAME_H_
#define KESTRY_INTERNAL_CHAT_THREAD_NAME_H_

#include <pthread.h>

#include <string>
#include <string_view>

namespace kestry::chat {

// Linux keeps 15 bytes of a name; longer ones are cut there.
inline void nameThread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_THREAD_NAME_H_
