// The chat on the workspace's running page: its start, Enter, the poll on
// every tick and its end.

#include <memory>

#include "internal/base/bytes.h"
#include "internal/terminalui/chat/chat.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {
namespace {

bool fourDigits(std::string_view s) {
  if (s.size() != 4) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void Workspace::startChat(bool created, const std::string& input) {
  const base::ContextPtr ctx = ctx_ ? ctx_ : base::Background();
  auto started = startChatSession(ctx, hooks_.openChat, created, input);
  if (!started.ok()) {
    // A chat that was already open stays as it was.
    ui_.status = chatFriendlyError(started.error().text());
    return;
  }
  // The new back end was opened while the old one still held its listener;
  // it took another port then.
  closeChat();
  ui_.chat = std::move(*started);
  ui_.page = screenRunning;
  ui_.status.clear();
  ui_.scroll = 0;
  ui_.result = 0;
  base::Wipe(ui_.output);
  base::Wipe(ui_.commandInput);
  ++outputGeneration_;
  ui_.chat->poll(now());
  dirty_ = true;
}

void Workspace::submitChatInput() {
  chatSession* chat = ui_.chat.get();
  if (chat == nullptr) return;
  std::string& line = ui_.commandInput;
  if (chat->phase() == "connected") {
    if (trimSpace(line).empty()) {
      ui_.status = "请输入消息内容。";
    } else if (line.size() > kChatMessageBytes) {
      ui_.status = "单条消息最多 4000 字节，请删减后发送。";
    } else if (base::Error err = chat->send(line)) {
      ui_.status = chatFriendlyError(err.text());
    } else {
      ui_.status = "消息已保存到本机；尚未收到对方送达确认。";
      base::Wipe(line);
    }
    return;
  }
  if (chat->phase() == "verify-input") {
    const std::string_view code = trimSpace(line);
    if (!fourDigits(code)) {
      ui_.status = "请输入创建方告知的 4 位数字。";
    } else if (chat->confirmWords(code)) {
      ui_.status = "核对数字未通过，请与对方再次确认。";
    } else {
      ui_.status = "核对数字已提交，等待连接建立。";
      base::Wipe(line);
      chat->forcePoll();
    }
    return;
  }
  ui_.status = "正在等待邀请核验或连接完成。";
}

void Workspace::pollChat() {
  if (!ui_.chat) return;
  if (ui_.chat->poll(now())) {
    ++outputGeneration_;
    dirty_ = true;
  }
}

void Workspace::closeChat() {
  if (!ui_.chat) return;
  // Closing stops the engine's tasks and the LAN side and deletes the store,
  // which takes seconds: the page drops the chat now and a worker, joined
  // at exit, finishes it.
  retired_.emplace_back([held = std::shared_ptr<chatSession>(std::move(ui_.chat))]() mutable {
    held->close();
    held.reset();
  });
}

}  // namespace kestry::terminalui
