// The workspace's collaborative chat: the narrow back end it talks to, one
// chat over that back end (start, a poll at most once a second, the text it
// shows, send and confirm), the texts of its errors, and the line-mode chat
// of menu entry 5.
//
//   auto s = startChatSession(ctx, openTerminalChat, /*created=*/true, "");
//   (*s)->poll(now);  ... (*s)->display() ...  (*s)->send("hi");
//   (*s)->close();
//
// A session is used by one thread only (the UI thread, or the line mode's
// caller); the back end's engine does the networking on its own tasks.
#ifndef KESTRY_INTERNAL_TERMINALUI_CHAT_CHAT_H_
#define KESTRY_INTERNAL_TERMINALUI_CHAT_CHAT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/chat/engine.h"
#include "internal/cli/io/io.h"
#include "internal/terminalui/chat/chatstate.h"

namespace kestry::terminalui {

class BufferedReader;

// What the chat view uses of the chat engine and its store.
class terminalChatEngine {
 public:
  virtual ~terminalChatEngine() = default;
  // The engine first, then the store (which removes its files).
  virtual void Close() = 0;
  virtual base::Error ConfirmWords(std::string_view id, std::string_view code) = 0;
  virtual base::Result<chat::InviteView> Invitation(std::string_view id) = 0;
  // A new conversation when `conv` is empty; the invitation never expires
  // the conversation's connection.
  virtual base::Result<chat::InviteView> Invite(std::string_view conv, std::string_view kind,
                                                std::string_view name) = 0;
  virtual base::Result<chat::InviteView> Join(std::string_view input) = 0;
  virtual base::Result<chat::MessagesPage> Messages(std::string_view conv, int64_t before) = 0;
  virtual base::Result<chat::Message> Send(std::string_view conv, std::string_view body) = 0;
  virtual base::Result<chat::Snapshot> Snapshot() = 0;
};

// The longest display name a store takes.
inline constexpr size_t kChatNameBytes = 80;
// `name` cut to at most `limit` bytes at the last UTF-8 character boundary,
// so a signed record never carries half a character.
std::string cutHostName(std::string_view name, size_t limit = kChatNameBytes);

inline constexpr size_t kChatMessageBytes = 4000;
inline constexpr size_t kChatShownMessages = 12;
inline constexpr auto kChatPollInterval = std::chrono::seconds(1);

class chatSession {
 public:
  chatSession(std::unique_ptr<terminalChatEngine> engine, bool created);
  ~chatSession();
  chatSession(const chatSession&) = delete;
  chatSession& operator=(const chatSession&) = delete;

  // Refreshes from the back end unless less than a second has passed since
  // the last poll; whether anything shown changed.
  bool poll(base::TimePoint now);
  // The chat as lines joined by LF; peer text passes cleanTerminalText.
  std::string display() const;
  // Stores and signs a message in the conversation; the next poll runs at once.
  base::Error send(std::string_view body);
  base::Error confirmWords(std::string_view code);
  // Closes the back end once.
  void close();
  // The next poll runs whatever the time.
  void forcePoll() { lastPoll_ = {}; }

  bool created() const { return created_; }
  const std::string& phase() const { return phase_; }
  const chat::InviteView& invite() const { return invite_; }
  const std::string& conversation() const { return conversation_; }
  const std::string& err() const { return err_; }
  bool peerOnline() const { return peerOnline_; }
  bool onlineKnown() const { return onlineKnown_; }
  const std::vector<chat::MessageView>& messages() const { return messages_; }

 private:
  friend base::Result<std::unique_ptr<chatSession>> startChatSession(const base::ContextPtr&,
                                                                     const terminalChatOpener&,
                                                                     bool, std::string_view);
  struct remembered {
    std::string phase, code, conversation, err;
    bool peerOnline = false, onlineKnown = false;
    std::vector<chat::MessageView> messages;
  };
  bool changedSince(const remembered& old) const;

  std::unique_ptr<terminalChatEngine> engine_;
  chat::InviteView invite_;
  bool created_ = false;
  std::string conversation_;
  std::string phase_ = "starting";
  std::string err_;
  bool peerOnline_ = false;
  bool onlineKnown_ = false;
  std::string self_;
  std::vector<chat::MessageView> messages_;
  base::TimePoint lastPoll_{};
  bool sharedProfile_ = false;
  bool ephemeral_ = true;
};

// Opens a back end and creates a private conversation ("Kestry") with its
// invitation, or joins `input` as given; the back end is closed on failure.
base::Result<std::unique_ptr<chatSession>> startChatSession(const base::ContextPtr& ctx,
                                                            const terminalChatOpener& open,
                                                            bool created, std::string_view input);

// The user's text for a failed start or send.
std::string chatFriendlyError(std::string_view text);
// The diagnostic line's text for an engine or store code.
std::string chatTransportStatus(std::string_view code);
// `code` when it is a short upper-case chat or native-link code, else empty.
std::string safeChatErrorCode(std::string_view code);

// The line-mode chat: 0 on "0" or quit, 1 for a failed start, 2 for an
// invalid choice, 4 when input ends, a line is too long or `ctx` ends.
int runChatFallback(const base::ContextPtr& ctx, BufferedReader& in, cli::io::Writer* out,
                    cli::io::Writer* err, const terminalChatOpener& open,
                    const base::SteadyNowFunc& now = base::SteadyNow());

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_CHAT_CHAT_H_
