// The chat family of the workspace: the chat shown on the running page, its
// start, Enter, what the page shows and takes of it, the poll on every tick
// and its end. The running page is the shell's; while a chat is open this
// object says what it shows and does.
#ifndef KESTRY_INTERNAL_TERMINALUI_CHAT_CHATPAGE_H_
#define KESTRY_INTERNAL_TERMINALUI_CHAT_CHATPAGE_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/terminalui/chat/chatstate.h"
#include "internal/terminalui/common/page.h"

namespace kestry::terminalui {

class chatFamily : public pageFamily {
 public:
  // Each chat gets its back end from `open`, read when it starts; both
  // references outlive the family.
  chatFamily(pageShell& shell, const terminalChatOpener& open);
  // The shell closes the chat (stop) before it joins its retired workers.
  ~chatFamily() override;

  // The open chat, or null.
  chatSession* session() const { return chat_.get(); }

  // Starts a chat, created (no input) or joined, on a fresh running page;
  // a failed start leaves an open chat as it was.
  void start(bool created, const std::string& input);
  // Enter on the running page: sends `line` as a message, or submits it as
  // the four digits; wiped once taken.
  void submit(std::string& line);
  // Whether the running page takes a typed key now; says why not on the
  // status line.
  bool takesTyping();
  // The output area's text: the chat, or why there is none.
  std::string output(std::string_view raw, bool shown) const;
  // The input row's label and the key row, and whether the typed text is
  // masked and a cursor shown.
  struct inputRow {
    std::string_view label;
    std::string_view keys;
    bool mask = true;
    bool cursor = true;
  };
  inputRow input() const;
  // The words and link offered to copy until the peer has joined.
  std::pair<std::string, std::string> invitationCopyContext() const;
  // Refreshes the chat (at most once a second).
  void poll();
  // Drops the chat at once; its back end is closed on a retired worker.
  void close();

  std::vector<std::pair<screenPage, workspacePage*>> pages() override { return {}; }
  void tick() override { poll(); }
  void stop() override { close(); }

 private:
  pageShell& shell_;
  const terminalChatOpener& open_;
  std::unique_ptr<chatSession> chat_;
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_CHAT_CHATPAGE_H_
