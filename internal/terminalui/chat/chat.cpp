/*
 * Drives one chat over a terminalChatEngine and turns its state into display text, both for a
 * caller that polls on a clock and for a loop that works line by line. startChatSession opens the
 * engine and creates or joins an invitation. poll then copies the invitation, presence and newest
 * messages into the session's fields, and display builds its text from those fields without
 * touching the engine. send needs a conversation ID, which only poll fills in, so a session must
 * be polled before it can send. runChatFallback runs the whole cycle itself: poll, show, read a
 * line, act on it.
 */
#include "internal/terminalui/chat/chat.h"

#include <algorithm>

#include "internal/terminalui/common/lines.h"
#include "internal/terminalui/common/text.h"

namespace kestry::terminalui {
namespace {

// A null writer is skipped and a failed write is dropped, so output trouble does not end the
// line-mode chat.
void say(cli::io::Writer* w, std::string_view text) {
  if (w != nullptr) w->WriteString(text).IgnoreError();
}

// Delivered and Total count as part of a message here, so a receipt that arrives for an old
// message is reported as a change.
bool sameMessage(const chat::MessageView& a, const chat::MessageView& b) {
  return a.ID == b.ID && a.Body == b.Body && a.Author == b.Author && a.Delivered == b.Delivered &&
         a.Total == b.Total;
}

// Only A to Z are changed. The bytes of multi-byte UTF-8 characters are all 0x80 or above and pass
// through untouched.
std::string foldASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Reading name[limit] is in range because shorter names have already returned. With 79 letters and
// a 2-byte character, name[80] is a continuation byte, so n steps back to 79 and the result is the
// 79 letters.
std::string cutHostName(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  size_t n = limit;
  // Back off over continuation bytes to the start of the character that
  // would be split; that character goes whole.
  while (n > 0 && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

chatSession::chatSession(std::unique_ptr<terminalChatEngine> engine, bool created)
    : engine_(std::move(engine)), created_(created) {}

chatSession::~chatSession() { close(); }

void chatSession::close() {
  if (!engine_) return;
  // Emptying engine_ before the call makes a second close, or the destructor after a close, do
  // nothing. poll, send and confirmWords also check for the empty pointer.
  std::unique_ptr<terminalChatEngine> engine = std::move(engine_);
  engine->Close();
}

// The input is used only for a join. An empty opener and an opener that yields a null engine both
// give ErrInvalid.
base::Result<std::unique_ptr<chatSession>> startChatSession(const base::ContextPtr& ctx,
                                                            const terminalChatOpener& open,
                                                            bool created, std::string_view input) {
  if (!open) return chat::ErrInvalid;
  KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<terminalChatEngine> engine, open(ctx));
  if (!engine) return chat::ErrInvalid;
  base::Result<chat::InviteView> view =
      created ? engine->Invite("", "private", chat::kDefaultConversationName) : engine->Join(input);
  if (!view.ok()) {
    // No chatSession owns the engine yet, so its destructor cannot do this close.
    engine->Close();
    return view.error();
  }
  auto session = std::make_unique<chatSession>(std::move(engine), created);
  session->invite_ = std::move(*view);
  // Takes the phase from the first answer, so the session can be displayed before its first poll.
  session->phase_ = session->invite_.Phase;
  return session;
}

bool chatSession::poll(base::TimePoint now) {
  if (!engine_) return false;
  // A default TimePoint means that no poll has run or that one was forced. The time is stored
  // before the engine is read, so a poll that fails also waits out the interval.
  if (lastPoll_ != base::TimePoint{} && now - lastPoll_ < kChatPollInterval) return false;
  // This copy must be taken before any field is refreshed; changedSince compares against it on
  // both ways out.
  remembered old{phase_, invite_.Code, conversation_, err_, peerOnline_, onlineKnown_, messages_};
  lastPoll_ = now;
  // When the invitation can't be read, the previous view and phase stay in place and the poll goes
  // on.
  if (!invite_.ID.empty()) {
    auto view = engine_->Invitation(invite_.ID);
    if (view.ok()) {
      invite_ = std::move(*view);
      phase_ = invite_.Phase;
    }
  }
  auto snap = engine_->Snapshot();
  if (!snap.ok()) {
    err_ = std::string(chat::CodeStorageFailed);
    return changedSince(old);
  }
  // Each successful snapshot replaces the diagnostic, so an earlier error lasts only if this poll
  // finds it again.
  err_ = snap->Error;
  self_ = snap->Self.ID;
  // An invitation without a conversation does not clear one that is already known.
  if (!invite_.Conversation.empty()) conversation_ = invite_.Conversation;
  if (!conversation_.empty()) {
    // Reset first, so a conversation absent from the snapshot shows as unknown and not with its
    // last known presence.
    peerOnline_ = false;
    onlineKnown_ = false;
    for (const chat::ConversationView& c : snap->Conversations) {
      if (c.ID != conversation_) continue;
      onlineKnown_ = true;
      // One member online is not enough, since that can be this device alone.
      peerOnline_ = c.Online.size() >= 2 && !c.Paused && !c.Left && !c.ConnectionExpired;
      if (c.ConnectionExpired) err_ = "CHAT_CONNECTION_EXPIRED";
      break;
    }
    // Runs before the messages are read, so a storage failure found there is still reported.
    if (peerOnline_ && err_ == "CHAT_CONNECTION_FAILED") err_.clear();
    auto page = engine_->Messages(conversation_, 0);
    if (!page.ok()) {
      err_ = std::string(chat::CodeStorageFailed);
    } else {
      std::vector<chat::MessageView>& views = page->views;
      if (views.size() > kChatShownMessages) {
        // Drops from the front: of 30 messages the first 18 go and indexes 18 to 29 stay. A failed
        // read skips this branch and keeps the messages already held.
        views.erase(views.begin(), views.end() - static_cast<ptrdiff_t>(kChatShownMessages));
      }
      messages_ = std::move(views);
    }
  }
  return changedSince(old);
}

bool chatSession::changedSince(const remembered& old) const {
  if (old.phase != phase_ || old.code != invite_.Code || old.conversation != conversation_ ||
      old.err != err_ || old.peerOnline != peerOnline_ || old.onlineKnown != onlineKnown_ ||
      old.messages.size() != messages_.size()) {
    return true;
  }
  // The sizes are known to be equal here, so one index serves both lists.
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (!sameMessage(old.messages[i], messages_[i])) return true;
  }
  return false;
}

// Each phase selects one block of lines, and a phase not named here gets the general text of the
// last branch. Only "connected" shows presence and messages. Engine texts pass through
// cleanTerminalText before they are joined, so the line feeds between entries are the ones added
// at the end.
std::string chatSession::display() const {
  std::vector<std::string> lines;
  lines.emplace_back("协作聊天 · 与 Windows 桌面版使用同一聊天协议");
  lines.emplace_back();
  if (sharedProfile_) {
    lines.emplace_back("本机资料与 Windows 桌面版共用；请勿同时操作同一邀请或会话。");
    lines.emplace_back();
  } else if (ephemeral_) {
    lines.emplace_back("本次使用一次性本机资料；退出后无法在此设备继续查看聊天记录。");
    lines.emplace_back();
  }
  if (created_) {
    lines.emplace_back("把以下邀请链接或三词短码发给预期的对方：");
    std::string link = "邀请链接：";
    if (!invite_.Link.empty()) link += cleanTerminalText(invite_.Link);
    lines.push_back(std::move(link));
    std::string words = "三词短码：";
    if (!invite_.Words.empty()) words += cleanTerminalText(invite_.Words);
    lines.push_back(std::move(words));
  }
  const std::string& p = phase_;
  if (p == "failed") {
    lines.emplace_back("连接未完成，请核对邀请和网络后重试。");
  } else if (p == "expired") {
    lines.emplace_back("邀请已过期，请重新创建邀请。");
  } else if (p == "waiting" || p == "starting") {
    lines.emplace_back("正在等待对方加入；请保持此页打开。");
  } else if (p == "retrying") {
    lines.emplace_back("连接暂未建立，正在重试。");
  } else if (p == "connecting") {
    lines.emplace_back("正在连接对方，请保持此页打开。");
  } else if (p == "verify-input") {
    lines.emplace_back("请输入创建方设备上显示的四位核验数字。");
  } else if (p == "verify-display") {
    lines.push_back("请对照双方设备上的四位核验数字：" + cleanTerminalText(invite_.Code));
    lines.emplace_back("只有数字一致才继续；否则请结束本次邀请。");
  } else if (p == "connected") {
    lines.emplace_back("邀请核验已完成");
    lines.emplace_back();
    if (!onlineKnown_) {
      lines.emplace_back("正在检查对方的实时连接状态。");
    } else if (peerOnline_) {
      lines.emplace_back("对方在线；消息是否送达以每条消息的收据为准。");
    } else {
      lines.emplace_back("已配对但对方当前离线；消息保存在本机，等待重连同步。");
    }
    lines.emplace_back();
    if (messages_.empty()) lines.emplace_back("暂无消息。");
    for (const chat::MessageView& m : messages_) {
      const bool own = m.Author == self_;
      // The chat keeps the signed bytes; only what is shown is cleaned.
      std::string line = std::string(own ? "我" : "对方") + "：" + cleanTerminalText(m.Body);
      // A message of one's own with a Total of 0 gets no receipt note at all. With Total 1,
      // Delivered 1 reads as confirmed, and Delivered 0 depends on whether the peer is online.
      if (own && m.Total > 0) {
        if (m.Delivered >= m.Total) {
          line += "（对方已确认收到）";
        } else if (peerOnline_) {
          line += "（尚未收到送达确认）";
        } else {
          line += "（尚未送达；本机已保留待同步）";
        }
      }
      lines.push_back(std::move(line));
    }
  } else {
    lines.emplace_back("正在核验并建立加密连接；请保持此页打开。");
  }
  if (!err_.empty()) lines.push_back("诊断：" + chatTransportStatus(err_));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

base::Error chatSession::send(std::string_view body) {
  if (!engine_ || conversation_.empty()) return chat::ErrDenied;
  auto sent = engine_->Send(conversation_, body);
  if (!sent.ok()) return sent.error();
  // Only a stored message forces the next poll; a refused one returns above and leaves the
  // interval running.
  lastPoll_ = {};
  return base::Error();
}

base::Error chatSession::confirmWords(std::string_view code) {
  if (!engine_) return chat::ErrInvalid;
  return engine_->ConfirmWords(invite_.ID, code);
}

// The limit covers the whole code: "CHAT_" with 59 more characters is 64 bytes and passes, one
// more is rejected. The narrow alphabet keeps spaces and control bytes out of the diagnostic line.
std::string safeChatErrorCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return "";
  if (code.substr(0, 5) != "CHAT_" && code.substr(0, 7) != "NATIVE_") return "";
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return "";
  }
  return std::string(code);
}

// Only the checked code is ever put into the text; anything rejected gets the general sentence
// without it.
std::string chatTransportStatus(std::string_view raw) {
  const std::string code = safeChatErrorCode(raw);
  if (code.empty()) return "聊天连接状态异常；消息尚未确认送达。";
  if (code == "CHAT_STORAGE_FAILED") {
    return "本机聊天资料读写错误（" + code + "）；消息和送达状态可能未能刷新。";
  }
  if (code == "CHAT_CONNECTION_FAILED") {
    return "聊天传输连接错误（" + code + "）；请核对在线状态和送达收据。";
  }
  if (code == "CHAT_CONNECTION_EXPIRED") {
    return "本会话连接已过期（" + code + "）；消息尚未确认送达。";
  }
  return "聊天连接状态异常（" + code + "）；消息尚未确认送达。";
}

// The first tests need the exact text, the later ones only a part of it. "CHAT_INVALID_DATA:
// wrapped" therefore misses the invitation text and gets the general connection one.
std::string chatFriendlyError(std::string_view text) {
  if (text == "CHAT_INVALID_DATA" || text == "CHAT_INVITATION_VERSION") {
    return "邀请格式无效或不属于协作聊天，请核对后重试。";
  }
  if (text == "CHAT_ACCESS_DENIED") return "当前会话无权执行此操作。";
  if (text == "CHAT_PROFILE_UNAVAILABLE") return "找不到 Windows 桌面版的本机聊天资料目录。";
  if (text == "CHAT_PLATFORM_UNAVAILABLE") return "此终端当前只支持 Windows x64 协作聊天。";
  if (text.find("PAIRING_") != std::string_view::npos ||
      text.find("CHAT_") != std::string_view::npos) {
    return "聊天连接未完成，请检查邀请、核验数字和网络后重试。";
  }
  return "聊天操作未完成，请重试。";
}

int runChatFallback(const base::ContextPtr& ctx, BufferedReader& in, cli::io::Writer* out,
                    cli::io::Writer* err, const terminalChatOpener& open,
                    const base::SteadyNowFunc& now) {
  say(out,
      "协作聊天 · 与 Windows 桌面版使用同一聊天协议\n1 创建聊天邀请  2 加入已有聊天  0 "
      "返回\n选择：");
  lineResult choice = readLine(in, ctx.get());
  if (!choice.ok || choice.tooLong) return 4;
  const std::string picked(trimSpace(choice.value));
  if (picked == "0") return 0;
  if (picked != "1" && picked != "2") {
    say(err, "请选择 1、2 或 0。\n");
    return 2;
  }
  const bool created = picked == "1";
  lineResult invitation;
  if (!created) {
    say(out, "粘贴聊天邀请链接或三词短码：");
    invitation = readLine(in, ctx.get());
    if (!invitation.ok || invitation.tooLong) {
      base::Wipe(invitation.value);
      return 4;
    }
  }
  auto started = startChatSession(ctx, open, created, invitation.value);
  // Wiped before the result is looked at, so the success and failure paths both clear it.
  base::Wipe(invitation.value);
  if (!started.ok()) {
    say(err, chatFriendlyError(started.error().text()) + "\n");
    return 1;
  }
  std::unique_ptr<chatSession> session = std::move(*started);
  while (!ctx->IsDone()) {
    // Every turn polls, however quickly the lines arrive. The phase read below then decides both
    // the prompt and what the typed line means.
    session->forcePoll();
    session->poll(now());
    say(out, "\n" + session->display() + "\n");
    const std::string phase = session->phase();
    if (phase == "verify-input") {
      say(out, "输入对方显示的四位核验数字，或 quit 结束：");
    } else if (phase == "connected") {
      say(out, "输入消息并按 Enter 发送，quit 结束：");
    } else {
      say(out, "输入 refresh 刷新连接状态，或 quit 结束：");
    }
    lineResult line = readLine(in, ctx.get());
    if (!line.ok || line.tooLong) {
      base::Wipe(line.value);
      return 4;
    }
    // Trimmed here, so a message entered in line mode is sent without its outer spaces.
    std::string typed(trimSpace(line.value));
    base::Wipe(line.value);
    const bool quit = foldASCII(typed) == "quit" || foldASCII(typed) == "/quit";
    const bool refresh = typed.empty() || foldASCII(typed) == "refresh";
    if (quit) {
      base::Wipe(typed);
      // The session's destructor closes the engine on each return from the loop.
      return 0;
    }
    if (!refresh && phase == "verify-input") {
      if (session->confirmWords(typed)) say(out, "核验数字未通过，请与对方再次确认。\n");
      session->forcePoll();
    } else if (!refresh && phase == "connected") {
      if (base::Error e = session->send(typed)) say(out, chatFriendlyError(e.text()) + "\n");
    }
    base::Wipe(typed);
  }
  return 4;
}

}  // namespace kestry::terminalui
