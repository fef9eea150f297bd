// The v1 line chat. One loop on the run's thread takes, in turn, the end of
// the share, a plaintext of the peer or a local line, and never keeps a
// plaintext or a sent frame beyond the turn that handled it.
#include "internal/share/linechat.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/payload/frames.h"
#include "internal/share/invitation.h"
#include "internal/share/options.h"
#include "internal/share/share.h"

namespace kestry::share {

namespace {

constexpr std::string_view kTypeMessage = "message";
constexpr std::string_view kTypeDelivered = "message-delivered";
constexpr std::string_view kTypeSessionEnd = "session-end";

// One chat message as it travels in a plaintext; empty members are left out.
struct MessageEnvelope {
  std::string Type;
  std::string ID;
  std::string Text;
  int64_t SentAt = 0;
};

std::string EncodeEnvelope(const MessageEnvelope& m) {
  base::json::Value v = base::json::Value::Object();
  v.Add("type", m.Type);
  if (!m.ID.empty()) v.Add("id", m.ID);
  if (!m.Text.empty()) v.Add("text", m.Text);
  if (m.SentAt != 0) v.Add("sentAt", m.SentAt);
  return base::json::Write(v);
}

// Reads one plaintext strictly: exactly one object of the four known
// members (a null member counts as absent), nothing but white space after.
std::optional<MessageEnvelope> DecodeEnvelope(std::string_view text) {
  MessageEnvelope m;
  base::Error err = DecodeStrict(text, [&m](const base::json::Value& value) -> base::Error {
    base::json::ObjectReader r(value);
    KESTRY_RETURN_IF_ERROR(r.status());
    for (std::string_view key : {"type", "id", "text"}) {
      const base::json::Value* member = r.Get(key);
      if (member == nullptr || member->is_null()) continue;
      if (member->kind() != base::json::Value::Kind::kString) return base::json::ErrInvalid;
      std::string& out = key == "type" ? m.Type : key == "id" ? m.ID : m.Text;
      out = member->AsString();
    }
    if (const base::json::Value* sent = r.Get("sentAt"); sent != nullptr && !sent->is_null()) {
      KESTRY_ASSIGN_OR_RETURN(m.SentAt, sent->ToInt64());
    }
    return r.Finish();
  });
  if (err) {
    base::Wipe(m.ID);
    base::Wipe(m.Text);
    return std::nullopt;
  }
  return m;
}

void WipeEnvelope(MessageEnvelope& m) {
  base::Wipe(m.ID);
  base::Wipe(m.Text);
}

constexpr uint64_t kBudgetBytes = static_cast<uint64_t>(MaximumBytes);

// The plaintext budget of both directions together.
class Budget {
 public:
  // Adds n when it fits; reaching the limit exactly is allowed.
  bool Consume(uint64_t n) {
    if (consumed_ > kBudgetBytes || n > kBudgetBytes - consumed_) return false;
    consumed_ += n;
    return true;
  }

 private:
  uint64_t consumed_ = 0;
};

base::Error WriteJSON(cli::io::Writer* output, const base::json::Value& line) {
  base::json::WriteOptions options;
  options.sort_keys = true;
  options.escape_html = true;
  options.trailing_newline = true;
  std::string text = base::json::Write(line, options);
  base::Error err = output->WriteString(text);
  base::Wipe(text);  // it may hold a chat text
  if (err) return ErrOutputFailed;
  return base::Error();
}

base::Error WriteEnded(cli::io::Writer* output, std::string_view reason) {
  base::json::Value line = base::json::Value::Object();
  line.Add("kind", "share-ended");
  line.Add("reason", reason);
  return WriteJSON(output, line);
}

base::Error WriteRejected(cli::io::Writer* output) {
  base::json::Value line = base::json::Value::Object();
  line.Add("kind", "local-message-rejected");
  line.Add("reason", "MESSAGE_SIZE_INVALID");
  return WriteJSON(output, line);
}

int64_t NowUnixMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class LineChat {
 public:
  LineChat(const base::ContextPtr& ctx, LineQueue& lines, payload::MessageChannel& channel,
           cli::io::Writer* output)
      : ctx_(ctx), lines_(lines), channel_(channel), output_(output) {}

  base::Error Run() {
    for (;;) {
      base::WaitAny({&ctx_->Done(), &channel_.Incoming(), &lines_});
      // The end of the share first, so that nothing is sent once it is
      // over; then the peer, then the local user.
      if (ctx_->IsDone()) return WriteEnded(output_, "expired-or-canceled");
      if (auto plaintext = channel_.Incoming().TryPop()) {
        std::optional<base::Error> end = HandleIncoming(std::move(*plaintext));
        if (end) return *end;
        continue;
      }
      if (channel_.Incoming().IsClosed()) {
        // The channel ended without a "session-end": the tab was closed or
        // the path was lost. That still ends the chat normally.
        return WriteEnded(output_, "peer-ended");
      }
      if (auto item = lines_.TryPop()) {
        std::optional<base::Error> end = HandleLine(std::move(*item));
        if (end) return *end;
        continue;
      }
      if (lines_.IsClosed()) return base::Error();
    }
  }

 private:
  // Sends "session-end" (never charged; a failure is ignored).
  void SendSessionEnd() {
    std::string frame = EncodeEnvelope(MessageEnvelope{std::string(kTypeSessionEnd), {}, {}, 0});
    channel_.Send(*ctx_, base::AsBytes(frame)).IgnoreError();
    base::Wipe(frame);
  }

  base::Error EndForByteBudget() {
    SendSessionEnd();
    return WriteEnded(output_, "byte-budget-exhausted");
  }

  // The chat's result when a turn ends it; nothing to go on.
  std::optional<base::Error> HandleLine(InputLine item) {
    if (item.err) return item.err;
    std::string line = std::move(item.line);
    if (line == "/stop") {
      base::Wipe(line);
      SendSessionEnd();
      return base::Error();
    }
    if (line.empty()) return std::nullopt;
    if (line.size() > kMaximumMessageBytes || !base::ValidUTF8(line)) {
      base::Wipe(line);
      if (base::Error err = WriteRejected(output_)) return err;
      return std::nullopt;
    }
    uint8_t id[16];
    if (base::crypto::RandomFill(base::MutableByteView(id, sizeof id))) {
      base::Wipe(base::MutableByteView(id, sizeof id));
      base::Wipe(line);
      return ErrEntropyFailed;
    }
    MessageEnvelope m{std::string(kTypeMessage), base::Base64UrlEncode(base::ByteView(id, 16)),
                      std::move(line), NowUnixMS()};
    base::Wipe(base::MutableByteView(id, sizeof id));
    std::string frame = EncodeEnvelope(m);
    WipeEnvelope(m);
    if (frame.empty()) return ErrMessageInvalid;
    // Escaping can make a text of at most 4000 bytes several times longer
    // (every "<" becomes six bytes). A message the channel cannot carry is
    // refused here like an overlong line, before anything is charged.
    if (frame.size() > payload::MaxPlaintextBytes) {
      base::Wipe(frame);
      if (base::Error err = WriteRejected(output_)) return err;
      return std::nullopt;
    }
    if (!budget_.Consume(frame.size())) {
      base::Wipe(frame);
      return EndForByteBudget();
    }
    base::Error err = channel_.Send(*ctx_, base::AsBytes(frame));
    base::Wipe(frame);
    if (err) {
      // A send cut short by the end of the share is that end, not a fault.
      if (ctx_->IsDone() && base::IsContextError(err)) {
        return WriteEnded(output_, "expired-or-canceled");
      }
      return err;
    }
    return std::nullopt;
  }

  std::optional<base::Error> HandleIncoming(base::SecretBytes plaintext) {
    if (!budget_.Consume(plaintext.size())) {
      plaintext.Wipe();
      return EndForByteBudget();
    }
    std::optional<MessageEnvelope> m = DecodeEnvelope(base::AsText(plaintext.view()));
    plaintext.Wipe();
    if (!m) return std::nullopt;  // dropped without a word; its length stays charged
    std::optional<base::Error> result;
    if (m->Type == kTypeMessage) {
      result = HandlePeerMessage(*m);
    } else if (m->Type == kTypeSessionEnd) {
      result = WriteEnded(output_, "peer-ended");
    }
    // "message-delivered" and unknown types: nothing to do.
    WipeEnvelope(*m);
    return result;
  }

  std::optional<base::Error> HandlePeerMessage(const MessageEnvelope& m) {
    if (!ValidMessageID(m.ID) || m.Text.empty() || m.Text.size() > kMaximumMessageBytes ||
        !base::ValidUTF8(m.Text)) {
      return std::nullopt;
    }
    base::json::Value line = base::json::Value::Object();
    line.Add("id", m.ID);
    line.Add("kind", "peer-message");
    line.Add("sentAt", m.SentAt);
    line.Add("text", m.Text);
    if (base::Error err = WriteJSON(output_, line)) return err;
    std::string ack = EncodeEnvelope(MessageEnvelope{std::string(kTypeDelivered), m.ID, {}, 0});
    if (!budget_.Consume(ack.size())) {
      base::Wipe(ack);
      return EndForByteBudget();
    }
    channel_.Send(*ctx_, base::AsBytes(ack)).IgnoreError();
    base::Wipe(ack);
    return std::nullopt;
  }

  const base::ContextPtr& ctx_;
  LineQueue& lines_;
  payload::MessageChannel& channel_;
  cli::io::Writer* output_;
  Budget budget_;
};

}  // namespace

bool ValidMessageID(std::string_view id) {
  if (id.size() != 22) return false;
  auto decoded = base::Base64UrlDecode(id);
  if (!decoded.ok() || decoded->size() != 16) return false;
  const bool canonical = base::Base64UrlEncode(*decoded) == id;
  base::Wipe(*decoded);
  return canonical;
}

base::Error RunMessages(const base::ContextPtr& ctx, LineQueue& lines, payload::Channel* channel,
                        cli::io::Writer* output) {
  if (ctx == nullptr || channel == nullptr || output == nullptr) return ErrContextInvalid;
  return LineChat(ctx, lines, *channel, output).Run();
}

}  // namespace kestry::share
