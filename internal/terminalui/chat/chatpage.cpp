/*
 * Runs the chat on the running page, from start to end. The open session's phase drives the rest:
 * it decides whether keys are taken, whether Enter sends a message or submits digits, and which
 * labels appear. Ticks poll the session and tell the shell when output changed. Everything hangs
 * on one owning pointer, null while no chat is open, so each method handles null first or tests
 * for it.
 */
#include "internal/terminalui/chat/chatpage.h"

#include <memory>

#include "internal/base/bytes.h"
#include "internal/terminalui/chat/chat.h"
#include "internal/terminalui/common/text.h"

namespace kestry::terminalui {
namespace {

// Counts bytes and accepts ASCII digits only: "0427" passes, while "427" and "04 7" fail.
bool fourDigits(std::string_view s) {
  if (s.size() != 4) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

chatFamily::chatFamily(pageShell& shell, const terminalChatOpener& open)
    : shell_(shell), open_(open) {}

chatFamily::~chatFamily() = default;

void chatFamily::start(bool created, const std::string& input) {
  auto started = startChatSession(shell_.context(), open_, created, input);
  if (!started.ok()) {
    // A chat that was already open stays as it was.
    shell_.setStatus(chatFriendlyError(started.error().text()));
    return;
  }
  // The new back end was opened while the old one still held its listener;
  // it took another port then.
  close();
  // close() has already emptied chat_; otherwise this assignment would destroy the old session
  // here instead of on a worker.
  chat_ = std::move(*started);
  shell_.openRunningPage();
  chat_->poll(shell_.now());
}

void chatFamily::submit(std::string& line) {
  chatSession* chat = chat_.get();
  if (chat == nullptr) return;
  if (chat->phase() == "connected") {
    // Trimming only tests for blank input; the line is sent with its spaces. The limit counts
    // bytes, and a Chinese character takes three in UTF-8.
    if (trimSpace(line).empty()) {
      shell_.setStatus("请输入消息内容。");
    } else if (line.size() > kChatMessageBytes) {
      shell_.setStatus("单条消息最多 4000 字节，请删减后发送。");
    } else if (base::Error err = chat->send(line)) {
      shell_.setStatus(chatFriendlyError(err.text()));
    } else {
      shell_.setStatus("消息已保存到本机；尚未收到对方送达确认。");
      // Wiped only after success, so a refused message stays available for editing.
      base::Wipe(line);
    }
    return;
  }
  if (chat->phase() == "verify-input") {
    // A view into line, so the wipe must come after confirmWords.
    const std::string_view code = trimSpace(line);
    if (!fourDigits(code)) {
      shell_.setStatus("请输入创建方告知的 4 位数字。");
    } else if (chat->confirmWords(code)) {
      shell_.setStatus("核对数字未通过，请与对方再次确认。");
    } else {
      shell_.setStatus("核对数字已提交，等待连接建立。");
      base::Wipe(line);
      chat->forcePoll();
    }
    return;
  }
  shell_.setStatus("正在等待邀请核验或连接完成。");
}

bool chatFamily::takesTyping() {
  if (!chat_) {
    shell_.setStatus("聊天会话尚未启动；请返回功能列表后重试。");
    return false;
  }
  if (chat_->phase() != "connected" && chat_->phase() != "verify-input") {
    shell_.setStatus("正在等待邀请核验或连接完成。");
    return false;
  }
  return true;
}

std::string chatFamily::output(std::string_view raw, bool shown) const {
  if (chat_) return chat_->display();
  if (shown) return "协作聊天尚未启动。请返回功能列表后重新选择创建或加入。";
  return std::string(raw);
}

// Omitted fields keep their defaults of true; a single false clears mask but leaves the cursor on.
chatFamily::inputRow chatFamily::input() const {
  if (!chat_) return {"聊天未启动", "  Esc 返回功能列表", false, false};
  const std::string& phase = chat_->phase();
  if (phase == "connected") {
    return {"消息：", "  Enter 发送   Ctrl+L 复制链接   Ctrl+W 复制短码   Esc 结束"};
  }
  if (phase == "verify-input") return {"四位核验数字：", "  输入数字后 Enter 确认   Esc 结束"};
  if (phase == "verify-display") {
    return {"等待核验：", "  对照双方数字   Ctrl+L 复制链接   Ctrl+W 复制短码   Esc 结束", false};
  }
  return {"连接处理中", "  等待对方加入   Ctrl+L 复制链接   Ctrl+W 复制短码   Esc 结束", false};
}

// Words first, then link; both are empty for a joined chat.
std::pair<std::string, std::string> chatFamily::invitationCopyContext() const {
  if (chat_ && chat_->created() && chat_->phase() != "connected") {
    return {chat_->invite().Words, chat_->invite().Link};
  }
  return {};
}

void chatFamily::poll() {
  if (chat_ && chat_->poll(shell_.now())) shell_.outputChanged();
}

void chatFamily::close() {
  if (!chat_) return;
  // Closing stops the engine's tasks and the LAN side and deletes the store,
  // which takes seconds: the page drops the chat now and a worker, joined
  // at exit, finishes it.
  shell_.retire([held = std::shared_ptr<chatSession>(std::move(chat_))]() mutable {
    held->close();
    held.reset();
  });
}

}  // namespace kestry::terminalui
