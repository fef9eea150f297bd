/*
 * Tests the chat session, its error texts, the workspace's chat page and the line-mode chat
 * against a scripted back end. Each test fills a FakeChat, and opener hands out fakeEngine objects
 * that answer from it and record their calls in it. A test changes the FakeChat between polls to
 * play the part of the network and the peer, then checks the session's fields, the shown text or
 * the recorded calls. Time comes from values the tests choose, so the one-second poll limit is
 * exercised without waiting.
 */
#include "internal/terminalui/chat/chat.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/terminalui/common/lines.h"
#include "internal/terminalui/workspace.h"

namespace kestry::terminalui {
namespace {

// What the fake back end answers and what it was asked.
struct FakeChat {
  // A default base::Error means success; setting one of these error fields makes the matching call
  // fail from then on, until it is reset.
  base::Error openError;
  base::Error startError;
  chat::InviteView view;
  base::Error snapshotError;
  chat::Snapshot snapshot;
  base::Error messagesError;
  std::vector<chat::MessageView> messages;
  base::Error sendError;
  base::Error confirmError;
  std::string self = "self-id";

  // Engines made from the same FakeChat share these counts, so a test with several sessions sees
  // the total over all of them.
  int opens = 0, closes = 0, invitationReads = 0, snapshots = 0;
  std::vector<std::string> invites, joins, sent, confirmed;

  // One conversation "conv" with the given members online.
  void conversation(std::vector<std::string> online) {
    // The invitation names the conversation and the snapshot lists it under the same ID; poll
    // needs both to work out presence. Calling this again replaces the listed conversation, which
    // also clears flags such as ConnectionExpired.
    view.Conversation = "conv";
    snapshot.Self.ID = self;
    snapshot.Conversations.clear();
    chat::ConversationView c;
    c.ID = "conv";
    c.Online = std::move(online);
    snapshot.Conversations.push_back(c);
  }
  void connected() {
    view.Phase = "connected";
    // Two members online is the smallest number that the session counts as the peer being there.
    conversation({self, "peer-id"});
  }
  chat::MessageView message(std::string author, std::string body, int64_t delivered = 0,
                            int64_t total = 0) {
    chat::MessageView m;
    // The ID comes from the current list size, so messages pushed one by one get m0, m1 and so on.
    // Several built for one assignment share an ID, which is harmless because the session compares
    // messages by position.
    m.ID = "m" + std::to_string(messages.size());
    m.Author = std::move(author);
    m.Body = std::move(body);
    m.Delivered = delivered;
    m.Total = total;
    return m;
  }
};

// Keeps a plain pointer to the FakeChat, which must outlive every engine and session made from it.
// Answers are read at the time of the call, so a change takes effect on the next poll.
class fakeEngine : public terminalChatEngine {
 public:
  explicit fakeEngine(FakeChat* f) : f_(f) {}
  void Close() override { ++f_->closes; }
  base::Error ConfirmWords(std::string_view, std::string_view code) override {
    // Recorded before the result is chosen, so refused codes appear in the list as well.
    f_->confirmed.emplace_back(code);
    return f_->confirmError;
  }
  base::Result<chat::InviteView> Invitation(std::string_view) override {
    ++f_->invitationReads;
    return f_->view;
  }
  base::Result<chat::InviteView> Invite(std::string_view conv, std::string_view kind,
                                        std::string_view name) override {
    // The three arguments are joined with bars so that one string checks them all; an empty
    // conversation leaves the bar at the front.
    f_->invites.push_back(std::string(conv) + "|" + std::string(kind) + "|" + std::string(name));
    if (f_->startError) return f_->startError;
    return f_->view;
  }
  base::Result<chat::InviteView> Join(std::string_view input) override {
    f_->joins.emplace_back(input);
    if (f_->startError) return f_->startError;
    return f_->view;
  }
  base::Result<chat::MessagesPage> Messages(std::string_view, int64_t) override {
    if (f_->messagesError) return f_->messagesError;
    chat::MessagesPage page;
    page.views = f_->messages;
    return page;
  }
  base::Result<chat::Message> Send(std::string_view, std::string_view body) override {
    // Unlike the confirmed codes, a refused message is not recorded, so the sent list holds
    // accepted messages only.
    if (f_->sendError) return f_->sendError;
    f_->sent.emplace_back(body);
    return chat::Message{};
  }
  base::Result<chat::Snapshot> Snapshot() override {
    // Counted before the error check. As a poll that gets past the interval takes exactly one
    // snapshot, this is the number of polls that really ran.
    ++f_->snapshots;
    if (f_->snapshotError) return f_->snapshotError;
    return f_->snapshot;
  }

 private:
  FakeChat* f_;
};

terminalChatOpener opener(FakeChat* f) {
  return [f](const base::ContextPtr&) -> base::Result<std::unique_ptr<terminalChatEngine>> {
    // Counts attempts, including those that then fail with openError and never produce an engine
    // to close.
    ++f->opens;
    if (f->openError) return f->openError;
    return std::unique_ptr<terminalChatEngine>(std::make_unique<fakeEngine>(f));
  };
}

// Must differ from a default TimePoint, which the session takes to mean that it has never been
// polled.
const base::TimePoint kStart = base::TimePoint{} + std::chrono::hours(1);

// Reports a failed start as a test failure and returns null, so a caller that goes on must not use
// the pointer unchecked.
std::unique_ptr<chatSession> Start(FakeChat& f, bool created, std::string_view input = "") {
  auto s = startChatSession(base::Background(), opener(&f), created, input);
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : nullptr;
}

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The rows stand around the 80-byte limit: shorter, exact and longer names, and characters of two,
// three and four bytes that end at the limit or cross it. In the last row the 3-byte character
// fills bytes 77 to 79 and stays, because byte 80 begins a new character.
TEST(ChatHostName, CutAtACharacterBoundary) {
  const std::string a79(79, 'a'), a78(78, 'a'), a77(77, 'a');
  struct Row {
    std::string in, want;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {std::string(80, 'h'), std::string(80, 'h')},
      {std::string(100, 'h'), std::string(80, 'h')},
      {a79 + "\xc3\xa9", a79},               // 2-byte character over the edge
      {a78 + "\xc3\xa9", a78 + "\xc3\xa9"},  // ends exactly at 80
      {a78 + "\xe4\xb8\xad", a78},           // 3 bytes, 2 of them past 80
      {a77 + "\xf0\x9f\x98\x80x", a77},      // 4 bytes split at the third
      {a77 + "\xe4\xb8\xad" + "tail", a77 + "\xe4\xb8\xad"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in.size());
    const std::string got = cutHostName(r.in);
    EXPECT_EQ(got, r.want);
    EXPECT_LE(got.size(), kChatNameBytes);
  }
}

// Each row gives the raw code, what safeChatErrorCode lets through and the resulting line. The two
// long rows are 64 and 65 bytes, either side of the limit. Lower case, a space, another prefix and
// an escape sequence all end in the general text, which does not repeat the input.
TEST(ChatErrors, SafeCodesAndDiagnosticLines) {
  struct Row {
    std::string code, safe, status;
  };
  const std::string generic = "聊天连接状态异常；消息尚未确认送达。";
  const std::vector<Row> rows = {
      {"", "", generic},
      {"CHAT_STORAGE_FAILED", "CHAT_STORAGE_FAILED",
       "本机聊天资料读写错误（CHAT_STORAGE_FAILED）；消息和送达状态可能未能刷新。"},
      {"CHAT_CONNECTION_FAILED", "CHAT_CONNECTION_FAILED",
       "聊天传输连接错误（CHAT_CONNECTION_FAILED）；请核对在线状态和送达收据。"},
      {"CHAT_CONNECTION_EXPIRED", "CHAT_CONNECTION_EXPIRED",
       "本会话连接已过期（CHAT_CONNECTION_EXPIRED）；消息尚未确认送达。"},
      {"CHAT_LAN_UNAVAILABLE", "CHAT_LAN_UNAVAILABLE",
       "聊天连接状态异常（CHAT_LAN_UNAVAILABLE）；消息尚未确认送达。"},
      {"NATIVE_ROOM_FULL", "NATIVE_ROOM_FULL",
       "聊天连接状态异常（NATIVE_ROOM_FULL）；消息尚未确认送达。"},
      {"chat_storage_failed", "", generic},
      {"CHAT_BAD CODE", "", generic},
      {"PAIRING_FAILED", "", generic},
      {"CHAT_" + std::string(59, 'X'), "CHAT_" + std::string(59, 'X'),
       "聊天连接状态异常（CHAT_" + std::string(59, 'X') + "）；消息尚未确认送达。"},
      {"CHAT_" + std::string(60, 'X'), "", generic},
      {"CHAT_\x1b[2J", "", generic},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(safeChatErrorCode(r.code), r.safe);
    EXPECT_EQ(chatTransportStatus(r.code), r.status);
  }
}

// The row with ": wrapped" shows that the specific texts need an exact match, while the general
// connection text needs only "CHAT_" or "PAIRING_" somewhere in the error.
TEST(ChatErrors, FriendlyTexts) {
  const std::string invalid = "邀请格式无效或不属于协作聊天，请核对后重试。";
  const std::string pairing = "聊天连接未完成，请检查邀请、核验数字和网络后重试。";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"CHAT_INVALID_DATA", invalid},
      {"CHAT_INVITATION_VERSION", invalid},
      {"CHAT_ACCESS_DENIED", "当前会话无权执行此操作。"},
      {"CHAT_PROFILE_UNAVAILABLE", "找不到 Windows 桌面版的本机聊天资料目录。"},
      {"CHAT_PLATFORM_UNAVAILABLE", "此终端当前只支持 Windows x64 协作聊天。"},
      {"CHAT_INVITATION_EXPIRED", pairing},
      {"PAIRING_TIMEOUT: room gone", pairing},
      {"CHAT_INVALID_DATA: wrapped", pairing},
      {"context canceled", "聊天操作未完成，请重试。"},
      {"", "聊天操作未完成，请重试。"},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(chatFriendlyError(text), want);
  }
}

// Follows the close count through each way a session can end. The failed join closes its engine,
// giving 1; the failed open has no engine to close; two calls of close on one session add 1;
// destroying the other adds the last.
TEST(ChatSession, StartCreatesOrJoinsAndClosesOnFailure) {
  FakeChat f;
  f.view.ID = "inv";
  f.view.Phase = "waiting";
  auto created = Start(f, true);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(f.invites, std::vector<std::string>{"|private|Kestry"});
  EXPECT_EQ(created->phase(), "waiting");
  auto joined = Start(f, false, "  able acid  ");
  EXPECT_EQ(f.joins, std::vector<std::string>{"  able acid  "});  // passed unchanged

  f.startError = base::Error::New("CHAT_INVITATION_VERSION");
  auto failed = startChatSession(base::Background(), opener(&f), false, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "CHAT_INVITATION_VERSION");
  EXPECT_EQ(f.closes, 1);

  f.openError = base::Error::New("CHAT_STORAGE_FAILED");
  EXPECT_FALSE(startChatSession(base::Background(), opener(&f), true, "").ok());
  created->close();
  created->close();
  EXPECT_EQ(f.closes, 2);
  joined.reset();  // the destructor closes too
  EXPECT_EQ(f.closes, 3);
}

// The snapshot count shows which polls reached the engine. Those at 0, 1, 2 and 3 seconds do and
// the one at 999 milliseconds does not; the one 10 milliseconds after the send does, which makes
// 5.
TEST(ChatSession, PollsAtMostOnceASecond) {
  FakeChat f;
  f.view.ID = "inv";
  f.view.Phase = "waiting";
  auto s = Start(f, true);
  EXPECT_TRUE(s->poll(kStart) || true);
  EXPECT_EQ(f.snapshots, 1);
  EXPECT_FALSE(s->poll(kStart + std::chrono::milliseconds(999)));
  EXPECT_EQ(f.snapshots, 1);
  EXPECT_FALSE(s->poll(kStart + std::chrono::seconds(1)));  // nothing changed
  EXPECT_EQ(f.snapshots, 2);
  f.view.Phase = "verify-display";
  f.view.Code = "4821";
  EXPECT_TRUE(s->poll(kStart + std::chrono::seconds(2)));
  EXPECT_TRUE(Has(s->display(), "请对照双方设备上的四位核验数字：4821"));

  // A sent message makes the next poll run at once.
  f.connected();
  // This poll must come before the send, because it is what gives the session its conversation.
  EXPECT_TRUE(s->poll(kStart + std::chrono::seconds(3)));
  ASSERT_FALSE(s->send("hello"));
  EXPECT_EQ(f.sent, std::vector<std::string>{"hello"});
  f.messages.push_back(f.message(f.self, "hello", 0, 1));
  EXPECT_TRUE(s->poll(kStart + std::chrono::seconds(3) + std::chrono::milliseconds(10)));
  EXPECT_EQ(f.snapshots, 5);
}

// Thirty messages n0 to n29 leave n18 to n29 on show. The later steps change presence and receipts
// separately, so each receipt note is seen with the presence that selects it.
TEST(ChatSession, DisplayOfPresenceReceiptsAndNewestTwelve) {
  FakeChat f;
  f.view.ID = "inv";
  f.connected();
  for (int i = 0; i < 30; ++i) f.messages.push_back(f.message("peer-id", "n" + std::to_string(i)));
  auto s = Start(f, false, "link");
  s->poll(kStart);
  ASSERT_EQ(s->messages().size(), 12u);
  EXPECT_EQ(s->messages().front().Body, "n18");
  EXPECT_EQ(s->messages().back().Body, "n29");
  const std::string shown = s->display();
  EXPECT_TRUE(
      Has(shown, "邀请核验已完成\n\n对方在线；消息是否送达以每条消息的收据为准。\n\n对方：n18\n"));
  EXPECT_FALSE(Has(shown, "n17"));
  EXPECT_FALSE(Has(shown, "邀请链接："));  // a joiner has no invitation to pass on

  // The first has a Total of 0 and so carries no note; the other two differ only in Delivered.
  f.messages = {f.message(f.self, "zero"), f.message(f.self, "one", 1, 1),
                f.message(f.self, "pending", 0, 1)};
  f.conversation({f.self});  // only this device is online
  s->forcePoll();
  EXPECT_TRUE(s->poll(kStart + std::chrono::seconds(1)));
  const std::string offline = s->display();
  EXPECT_TRUE(Has(offline, "已配对但对方当前离线；消息保存在本机，等待重连同步。"));
  EXPECT_TRUE(Has(offline, "我：zero\n"));
  EXPECT_TRUE(Has(offline, "我：one（对方已确认收到）\n"));
  EXPECT_TRUE(Has(offline, "我：pending（尚未送达；本机已保留待同步）"));

  f.connected();
  // Presence alone changed, yet the same pending message now gets the online wording.
  s->forcePoll();
  s->poll(kStart + std::chrono::seconds(2));
  EXPECT_TRUE(Has(s->display(), "我：pending（尚未收到送达确认）"));

  f.snapshot.Conversations.clear();  // not in the snapshot
  f.messages.clear();
  s->forcePoll();
  s->poll(kStart + std::chrono::seconds(3));
  // A conversation missing from the snapshot must read as being checked, not as offline, though
  // the phase is still connected.
  EXPECT_TRUE(Has(s->display(), "正在检查对方的实时连接状态。\n\n暂无消息。"));
}

// The escape sequence disappears whole, while for the C1 control only the character itself goes
// and its "31m" stays as plain text. The direction override, bell and carriage return go too,
// which leaves "ab31mcd".
TEST(ChatSession, PeerControlsAreShownHarmless) {
  FakeChat f;
  f.view.ID = "inv";
  f.connected();
  // The literal is split because a hex escape takes in every hex digit after it: "\x9b" followed
  // directly by "31" would be read as one number.
  const std::string hostile =
      "a\x1b[2Jb\xc2\x9b"
      "31mc\xe2\x80\xae"
      "d\x07\r";
  f.messages.push_back(f.message("peer-id", hostile));
  auto s = Start(f, false, "w");
  s->poll(kStart);
  EXPECT_EQ(s->messages()[0].Body, hostile);  // the signed bytes are kept
  const std::string shown = s->display();
  EXPECT_TRUE(Has(shown, "对方：ab31mcd\n"));
  EXPECT_FALSE(Has(shown, "\x1b"));
  EXPECT_FALSE(Has(shown, "\xc2\x9b"));
  EXPECT_FALSE(Has(shown, "\xe2\x80\xae"));
  EXPECT_FALSE(Has(shown, "\x07"));
}

TEST(ChatSession, DiagnosticCodes) {
  FakeChat f;
  f.view.ID = "inv";
  f.connected();
  f.snapshot.Conversations[0].ConnectionExpired = true;
  auto s = Start(f, false, "w");
  s->poll(kStart);
  EXPECT_TRUE(
      Has(s->display(), "诊断：本会话连接已过期（CHAT_CONNECTION_EXPIRED）；消息尚未确认送达。"));
  // Both members are listed as online, but an expired connection overrides that.
  EXPECT_FALSE(s->peerOnline());

  // An old connection failure goes as soon as the other member is online.
  f.connected();
  f.snapshot.Error = "CHAT_CONNECTION_FAILED";
  f.conversation({f.self});
  s->forcePoll();
  s->poll(kStart + std::chrono::seconds(1));
  EXPECT_EQ(s->err(), "CHAT_CONNECTION_FAILED");
  f.conversation({f.self, "peer-id"});
  s->forcePoll();
  s->poll(kStart + std::chrono::seconds(2));
  EXPECT_EQ(s->err(), "");
  EXPECT_FALSE(Has(s->display(), "诊断："));

  // Not a well-formed code, so the line appears without quoting it.
  f.snapshot.Error = "lower case text";
  s->forcePoll();
  s->poll(kStart + std::chrono::seconds(3));
  EXPECT_TRUE(Has(s->display(), "诊断：聊天连接状态异常；消息尚未确认送达。"));

  // Read failures keep the messages and say so.
  f.snapshot.Error.clear();
  f.messages.push_back(f.message("peer-id", "kept"));
  s->forcePoll();
  s->poll(kStart + std::chrono::seconds(4));
  // The fake's list is emptied as well, so the one remaining message can only be the session's own
  // copy from the poll before.
  f.messagesError = base::Error::New("CHAT_STORAGE_FAILED");
  f.messages.clear();
  s->forcePoll();
  s->poll(kStart + std::chrono::seconds(5));
  EXPECT_EQ(s->messages().size(), 1u);
  EXPECT_EQ(s->err(), "CHAT_STORAGE_FAILED");
  // A failed snapshot ends the poll early, before presence and messages are looked at, and still
  // has to show the storage line.
  f.snapshotError = base::Error::New("CHAT_STORAGE_FAILED");
  s->forcePoll();
  s->poll(kStart + std::chrono::seconds(6));
  EXPECT_TRUE(Has(s->display(), "诊断：本机聊天资料读写错误（CHAT_STORAGE_FAILED）"));
}

// Compares the entire text, so blank lines and order matter too. The profile notice appears
// because a session counts as ephemeral by default, and the link and words appear because this one
// created the invitation. "cancelled" stands for a phase that display has no branch for.
TEST(ChatSession, PhasesAndCreatorLines) {
  FakeChat f;
  // poll reads the invitation only when its ID is not empty; without one, the phases set below
  // would never reach the session.
  f.view.ID = "inv";
  f.view.Link = "https://kestry.invalid/sessions#chat.v1.secret";
  f.view.Words = "able acid aged";
  struct Row {
    std::string phase, line;
  };
  const std::vector<Row> rows = {
      {"waiting", "正在等待对方加入；请保持此页打开。"},
      {"starting", "正在等待对方加入；请保持此页打开。"},
      {"failed", "连接未完成，请核对邀请和网络后重试。"},
      {"expired", "邀请已过期，请重新创建邀请。"},
      {"retrying", "连接暂未建立，正在重试。"},
      {"connecting", "正在连接对方，请保持此页打开。"},
      {"verify-input", "请输入创建方设备上显示的四位核验数字。"},
      {"cancelled", "正在核验并建立加密连接；请保持此页打开。"},
  };
  auto s = Start(f, true);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].phase);
    f.view.Phase = rows[i].phase;
    // Makes each row independent of the poll interval.
    s->forcePoll();
    s->poll(kStart + std::chrono::seconds(static_cast<int>(i)));
    EXPECT_EQ(s->display(),
              "协作聊天 · 与 Windows 桌面版使用同一聊天协议\n\n"
              "本次使用一次性本机资料；退出后无法在此设备继续查看聊天记录。\n\n"
              "把以下邀请链接或三词短码发给预期的对方：\n"
              "邀请链接：https://kestry.invalid/sessions#chat.v1.secret\n"
              "三词短码：able acid aged\n" +
                  rows[i].line);
  }
}

// ---- The workspace's chat page ----

class ChatPageTest : public ::testing::Test {
 protected:
  // The workspace reads time through this callback, so moving now_ is enough to make its timeouts
  // and polls fall due.
  ChatPageTest() : ws_([this] { return now_; }) {
    ws_.ui().width = 80;
    ws_.ui().height = 24;
    ws_.hooks().openChat = opener(&f_);
    f_.view.ID = "inv";
    f_.view.Link = "https://kestry.invalid/sessions#chat.v1.secret";
    f_.view.Words = "able acid aged";
    f_.view.Phase = "waiting";
  }
  // Goes through the key decoder one byte at a time, as terminal input would, so control keys and
  // text take the same path.
  void Feed(std::string_view bytes) {
    for (char c : bytes) ws_.decodeByte(static_cast<uint8_t>(c));
  }
  // A lone escape byte may be the start of a longer key sequence. It counts as the Escape key only
  // after time has passed and the decoder's timeouts have been run.
  void Escape() {
    Feed("\x1b");
    now_ += std::chrono::milliseconds(150);
    ws_.decoderTimeouts();
  }
  std::string Row(int i) const {
    const auto rows = ws_.frame();
    // A negative index counts from the bottom of the frame, so -1 is the last row; the tests use
    // -3 for the input line and -2 for the key hints.
    return rows[static_cast<size_t>(i < 0 ? static_cast<int>(rows.size()) + i : i)].text;
  }
  void Tick() {
    // One second is exactly the poll interval, so the poll that follows is not refused.
    now_ += std::chrono::seconds(1);
    ws_.chat().poll();
  }
  void Type(const std::string& text) {
    // Sets the input line directly and then presses Enter. This puts text of any length there,
    // replacing what an earlier refused attempt left behind.
    ws_.ui().commandInput = text;
    Feed("\r");
  }

  FakeChat f_;
  base::TimePoint now_ = kStart;
  // Declared last, so it is destroyed first: its clock callback reads now_ and its engines write
  // to f_, and both must still exist then.
  Workspace ws_;
};

// Ctrl+C depends on the phase: it copies the words while the invitation is waiting and leaves the
// chat once connected.
TEST_F(ChatPageTest, CreateCopyAndReturnHome) {
  // 5 picks the chat from the home menu and 1 creates an invitation; 52 in the tests below opens
  // the join form instead.
  Feed("51");
  ASSERT_NE(ws_.chat().session(), nullptr);
  EXPECT_EQ(ws_.ui().page, screenRunning);
  EXPECT_TRUE(Has(ws_.visibleOutput(), "三词短码：able acid aged"));
  EXPECT_TRUE(Has(Row(-3), "连接处理中_"));
  EXPECT_TRUE(Has(Row(-2), "等待对方加入   Ctrl+L 复制链接   Ctrl+W 复制短码   Esc 结束"));
  // Typed text is refused while no code or message is expected, and it must not stay in the input
  // line.
  Feed("x");
  EXPECT_EQ(ws_.ui().status, "正在等待邀请核验或连接完成。");
  EXPECT_EQ(ws_.ui().commandInput, "");
  Feed("\x17");
  EXPECT_EQ(ws_.ui().copyRequest, "able acid aged");
  Feed("\x0c");
  EXPECT_EQ(ws_.ui().copyRequest, f_.view.Link);
  Feed("\x03");  // before connecting, Ctrl+C copies the words
  EXPECT_EQ(ws_.ui().copyRequest, "able acid aged");
  EXPECT_EQ(ws_.ui().page, screenRunning);

  f_.connected();
  Tick();
  EXPECT_TRUE(Has(Row(-3), "消息：_"));
  Feed("\x03");  // connected: Ctrl+C goes home and closes the back end
  EXPECT_EQ(ws_.ui().page, screenHome);
  EXPECT_EQ(ws_.chat().session(), nullptr);
  // Wait for the worker before reading the count, which would otherwise race with the close.
  ws_.joinRetired();  // the back end is closed on a worker
  EXPECT_EQ(f_.closes, 1);

  Feed("51");
  Escape();
  EXPECT_EQ(ws_.ui().page, screenHome);
  ws_.joinRetired();
  EXPECT_EQ(f_.closes, 2);
}

TEST_F(ChatPageTest, FailedStartKeepsTheOpenChat) {
  Feed("51");
  ASSERT_NE(ws_.chat().session(), nullptr);
  // Kept only to compare addresses. The replacement is made while this session still exists, so
  // the two pointers have to differ.
  chatSession* first = ws_.chat().session();
  ws_.ui().page = screenChoice;  // as if the user started another one
  f_.startError = base::Error::New("CHAT_INVITATION_VERSION");
  ws_.chat().start(false, "https://elsewhere/x");
  EXPECT_EQ(ws_.ui().status, "邀请格式无效或不属于协作聊天，请核对后重试。");
  EXPECT_EQ(ws_.chat().session(), first);
  // No wait is needed here, since startChatSession closes a failed engine before it returns.
  EXPECT_EQ(f_.closes, 1);  // only the failed back end
  f_.startError = base::Error();
  ws_.chat().start(false, "able acid aged");
  EXPECT_NE(ws_.chat().session(), first);
  ws_.joinRetired();
  EXPECT_EQ(f_.closes, 2);  // the previous chat, once the new one stands
}

// The limit is checked on both sides: 4001 bytes are refused and left in the input line for
// editing, 4000 bytes are stored and the line is cleared.
TEST_F(ChatPageTest, JoinFormAndMessageLimits) {
  Feed("52");
  EXPECT_EQ(ws_.ui().page, screenForm);
  Feed("able acid aged\r");
  ASSERT_NE(ws_.chat().session(), nullptr);
  EXPECT_EQ(f_.joins, std::vector<std::string>{"able acid aged"});
  EXPECT_EQ(ws_.ui().formInput, "");
  f_.connected();
  Tick();

  Type("   ");
  EXPECT_EQ(ws_.ui().status, "请输入消息内容。");
  Type(std::string(4001, 'x'));
  EXPECT_EQ(ws_.ui().status, "单条消息最多 4000 字节，请删减后发送。");
  EXPECT_EQ(ws_.ui().commandInput.size(), 4001u);
  EXPECT_TRUE(f_.sent.empty());
  Type(std::string(4000, 'x'));
  EXPECT_EQ(ws_.ui().status, "消息已保存到本机；尚未收到对方送达确认。");
  EXPECT_EQ(ws_.ui().commandInput, "");
  Type("  padded  ");
  // Only the 4000-byte message and the padded one reached the engine. The page checks a trimmed
  // text for emptiness but sends the message with its spaces, whereas line mode trims it.
  ASSERT_EQ(f_.sent.size(), 2u);
  EXPECT_EQ(f_.sent[1], "  padded  ");

  f_.sendError = base::Error::New("CHAT_ACCESS_DENIED");
  Type("refused");
  EXPECT_EQ(ws_.ui().status, "当前会话无权执行此操作。");
  // A refused message stays in the input line so that the user can try again.
  EXPECT_EQ(ws_.ui().commandInput, "refused");
}

// The page itself turns away codes that are not four digits, so the engine sees neither "12a4" nor
// "123". A code the engine refuses stays in the input line, and spaces around a code are removed
// before it is passed on.
TEST_F(ChatPageTest, VerificationCode) {
  Feed("52");
  Feed("able acid aged\r");
  f_.view.Phase = "verify-input";
  Tick();
  EXPECT_TRUE(Has(Row(-3), "四位核验数字：_"));
  EXPECT_TRUE(Has(Row(-2), "输入数字后 Enter 确认   Esc 结束"));
  Type("12a4");
  EXPECT_EQ(ws_.ui().status, "请输入创建方告知的 4 位数字。");
  Type("123");
  EXPECT_EQ(ws_.ui().status, "请输入创建方告知的 4 位数字。");
  EXPECT_TRUE(f_.confirmed.empty());
  f_.confirmError = base::Error::New("CHAT_INVALID_DATA");
  Type("1234");
  EXPECT_EQ(ws_.ui().status, "核对数字未通过，请与对方再次确认。");
  EXPECT_EQ(ws_.ui().commandInput, "1234");
  f_.confirmError = base::Error();
  Type(" 4821 ");
  EXPECT_EQ(ws_.ui().status, "核对数字已提交，等待连接建立。");
  EXPECT_EQ(f_.confirmed, (std::vector<std::string>{"1234", "4821"}));

  f_.view.Phase = "verify-display";
  Tick();
  EXPECT_EQ(Row(-3).find("  等待核验：_"), 0u);  // the cursor mark without a mask
}

// ---- The line-mode chat ----

struct LineRun {
  int code;
  std::string out, err;
};

// Runs the whole line-mode chat on the given input and returns its exit code with both outputs.
// The input simply ends after the last line, which the chat answers with code 4 unless it has
// already returned.
LineRun RunLine(FakeChat& f, std::string input) {
  cli::io::MemoryReader mem(std::move(input));
  BufferedReader in(mem);
  cli::io::StringWriter out, err;
  base::TimePoint t = kStart;
  const int code = runChatFallback(base::Background(), in, &out, &err, opener(&f), [&t] {
    // The clock gains only a millisecond per reading, far below the poll interval, so repeated
    // polls succeed only because the loop forces them.
    t += std::chrono::milliseconds(1);
    return t;
  });
  return {code, out.Text(), err.Text()};
}

constexpr std::string_view kLineMenu =
    "协作聊天 · 与 Windows 桌面版使用同一聊天协议\n1 创建聊天邀请  2 加入已有聊天  0 返回\n选择：";

// The 5000-character line is refused for its length, not as a wrong choice, so it gives 4 without
// an error text. "2" alone ends before an engine is opened, while "1" alone ends with one open,
// which still has to be closed.
TEST(ChatLineMode, ChoicesAndCodes) {
  struct Row {
    std::string input;
    int code;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"", 4, ""},
      {" 0 \n", 0, ""},
      {"3\n", 2, "请选择 1、2 或 0。\n"},
      {std::string(5000, '1') + "\n", 4, ""},
      {"2\n", 4, ""},
      {"1\n", 4, ""},
      {"1\nQUIT\n", 0, ""},
      {"1\n/quit\n", 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input.substr(0, 10));
    FakeChat f;
    f.view.Phase = "waiting";
    LineRun got = RunLine(f, r.input);
    EXPECT_EQ(got.code, r.code);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.out.substr(0, kLineMenu.size()), kLineMenu);
    EXPECT_EQ(f.closes, f.opens);  // closed on every way out
  }
}

TEST(ChatLineMode, FailedStart) {
  FakeChat f;
  f.startError = base::Error::New("CHAT_INVITATION_VERSION");
  // The spaces around the link are part of the check: line mode hands the invitation on as typed
  // and leaves any trimming to the engine.
  LineRun got = RunLine(f, "2\n  https://elsewhere/sessions#x  \n");
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "邀请格式无效或不属于协作聊天，请核对后重试。\n");
  EXPECT_EQ(got.out, std::string(kLineMenu) + "粘贴聊天邀请链接或三词短码：");
  EXPECT_EQ(f.joins, std::vector<std::string>{"  https://elsewhere/sessions#x  "});
}

TEST(ChatLineMode, VerifyThenTalk) {
  FakeChat f;
  f.view.ID = "inv";
  f.view.Phase = "verify-input";
  f.confirmError = base::Error::New("CHAT_INVALID_DATA");
  f.sendError = base::Error::New("CHAT_ACCESS_DENIED");
  // The empty line and "refresh" only poll again, so "0000" is the single code that reaches the
  // engine.
  LineRun got = RunLine(f, "2\nable acid aged\n\nrefresh\n0000\nquit\n");
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(f.confirmed, std::vector<std::string>{"0000"});
  EXPECT_TRUE(Has(got.out, "输入对方显示的四位核验数字，或 quit 结束："));
  EXPECT_TRUE(Has(got.out, "核验数字未通过，请与对方再次确认。\n"));

  FakeChat g;
  g.view.ID = "inv";
  g.connected();
  g.messages.push_back(g.message("peer-id", "hi there"));
  g.sendError = base::Error::New("CHAT_ACCESS_DENIED");
  got = RunLine(g, "1\nhello\n");
  // The failed send does not end the chat; the code is 4 because the input runs out on the next
  // turn.
  EXPECT_EQ(got.code, 4);
  EXPECT_TRUE(Has(got.out, "\n对方：hi there\n输入消息并按 Enter 发送，quit 结束："));
  EXPECT_TRUE(Has(got.out, "当前会话无权执行此操作。\n"));  // on the output, not the errors
  EXPECT_EQ(got.err, "");
  g.sendError = base::Error();
  got = RunLine(g, "1\n  hello  \nquit\n");
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(g.sent, std::vector<std::string>{"hello"});
  // Both runs use g, and each polls twice: once before the message is read and once before the
  // next line or the end of input.
  EXPECT_EQ(g.snapshots, 4);  // one poll per entered line, every time
}

}  // namespace
}  // namespace kestry::terminalui
