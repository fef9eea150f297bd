/*
 * Turns packets into JSON text and back, and carries that text as length-prefixed frames over one
 * connection. Sending encodes and checks the size first, then writes length and text under one
 * lock; reading takes the length, checks it, and hands exactly that many bytes to the decoder. The
 * outgoing queue stands apart from both: queueing stores a packet without writing it, and fails
 * until the queue has been made.
 */
#include "internal/chat/wire.h"

#include <array>

#include "internal/base/json.h"
#include "internal/chat/record_json.h"

namespace kestry::chat {

namespace json = base::json;
using record_json::Field;

// Compares exactly, so "HELLO" is unknown even though member names match in any letter case.
bool KnownPacketType(std::string_view type) {
  for (std::string_view t : kPacketTypes) {
    if (t == type) return true;
  }
  return false;
}

std::string EncodePacket(const Packet& p) {
  std::string out = "{";
  bool first = true;
  // Tracks whether a member was already written, since any of the optional ones may be the first.
  auto key = [&](std::string_view k) {
    record_json::AppendKey(out, k, first);
    first = false;
  };
  if (p.Profile) {
    key("profile");
    AppendJSON(out, *p.Profile);
  }
  if (!p.IDs.empty()) {
    key("ids");
    out += '[';
    for (size_t i = 0; i < p.IDs.size(); ++i) {
      if (i) out += ',';
      json::AppendQuoted(out, p.IDs[i]);
    }
    out += ']';
  }
  key("type");
  json::AppendQuoted(out, p.Type);
  if (p.Member) {
    key("member");
    AppendJSON(out, *p.Member);
  }
  if (p.Manifest) {
    key("manifest");
    AppendJSON(out, *p.Manifest);
  }
  if (p.Message) {
    key("message");
    AppendJSON(out, *p.Message);
  }
  if (p.Receipt) {
    key("receipt");
    AppendJSON(out, *p.Receipt);
  }
  if (!p.Conversation.empty()) {
    key("conversation");
    json::AppendQuoted(out, p.Conversation);
  }
  out += '}';
  return out;
}

size_t PacketSize(const Packet& p) { return EncodePacket(p).size(); }

namespace {

// A member holding an embedded record: null leaves it absent.
template <typename T, typename Read>
Field RecordField(std::string_view name, std::optional<T>* out, Read read) {
  // The reader holds a pointer to the caller's optional, which must outlive the Field. *out is set
  // only after a full read, and the record's own error is replaced by ErrInvalid.
  return Field{name, [out, read](const json::Value& v) -> base::Error {
                 if (v.is_null()) return base::Error();
                 if (v.kind() != json::Value::Kind::kObject) return ErrInvalid;
                 base::Result<T> r = read(v, DecodeMode::kLenient);
                 if (!r.ok()) return ErrInvalid;
                 *out = std::move(r).value();
                 return base::Error();
               }};
}

}  // namespace

base::Result<Packet> DecodePacket(std::string_view text) {
  json::ReadLimits limits;
  limits.max_bytes = kMaxPacketBytes;
  limits.max_depth = kMaxPacketDepth;
  base::Result<json::Value> v = json::ReadStrict(text, limits);
  if (!v.ok()) return ErrInvalid;
  Packet p;
  std::optional<std::vector<std::string>> ids;
  // These fields write straight into p and ids, so both are declared before them.
  const std::array<Field, 8> fields = {
      RecordField<chat::Profile>("profile", &p.Profile, ProfileFromJSON),
      record_json::StringListField("ids", &ids, DecodeMode::kLenient),
      record_json::StringField("type", &p.Type, DecodeMode::kLenient),
      RecordField<chat::Member>("member", &p.Member, MemberFromJSON),
      RecordField<chat::Manifest>("manifest", &p.Manifest, ManifestFromJSON),
      RecordField<chat::Message>("message", &p.Message, MessageFromJSON),
      RecordField<chat::Receipt>("receipt", &p.Receipt, ReceiptFromJSON),
      record_json::StringField("conversation", &p.Conversation, DecodeMode::kLenient),
  };
  if (record_json::ReadFields(*v, DecodeMode::kLenient, fields)) return ErrInvalid;
  if (ids) p.IDs = std::move(*ids);
  // Checked after the shape, so a malformed packet gives ErrInvalid whatever its type. A missing
  // type stays empty and counts as unknown.
  if (!KnownPacketType(p.Type)) return base::Error::New(std::string(kProtocolVersionCode));
  return p;
}

Wire::Wire(ConnPtr conn, WireOptions options) : conn_(std::move(conn)), options_(options) {}

base::Error Wire::send(const Packet& p) {
  std::string text = EncodePacket(p);
  // Refusing here, before the lock and the first byte, leaves the stream at a frame boundary.
  if (text.empty() || text.size() > kMaxPacketBytes) return ErrInvalid;
  const uint32_t n = static_cast<uint32_t>(text.size());
  // Most significant byte first: 16384 is sent as 00 00 40 00.
  const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  // Held across both writes and both deadline changes; otherwise another sender's frame could land
  // between this length and its text, or its reset could clear this deadline.
  base::MutexLock lock(mu_);
  // One deadline for the whole frame, not one for each write.
  conn_->SetWriteDeadline(base::Clock::now() + options_.write_timeout);
  base::Error err = conn_->Write(base::ByteView(length, 4));
  if (!err) err = conn_->Write(base::AsBytes(text));
  conn_->SetWriteDeadline(std::nullopt);
  return err;
}

base::Result<Packet> Wire::read() {
  uint8_t length[4];
  KESTRY_RETURN_IF_ERROR(ReadFull(*conn_, base::MutableByteView(length, 4)));
  const uint32_t n = uint32_t{length[0]} << 24 | uint32_t{length[1]} << 16 |
                     uint32_t{length[2]} << 8 | uint32_t{length[3]};
  // Checked before the buffer is made, so a length from the peer allocates at most 16384 bytes.
  if (n == 0 || n > kMaxPacketBytes) return ErrInvalid;
  std::string text(n, '\0');
  KESTRY_RETURN_IF_ERROR(
      ReadFull(*conn_, base::MutableByteView(reinterpret_cast<uint8_t*>(text.data()), n)));
  return DecodePacket(text);
}

bool Wire::askOnce(const std::string& id) {
  // Once the set is full even a new ID gives false, which bounds the memory a session uses for it.
  if (asked_.size() >= kMaxAskedOnce) return false;
  return asked_.insert(id).second;
}

void Wire::MakeQueue() {
  // A second call keeps the existing queue and the packets in it.
  if (!out_) out_ = std::make_unique<base::Queue<Packet>>(kOutgoingQueue);
}

base::Error Wire::queue(Packet p) {
  if (!out_) return ErrInvalid;
  base::Error err = out_->TryPush(std::move(p));
  // Only a full queue gets the chat's own code; other push errors are returned unchanged.
  if (base::Is(err, base::ErrQueueFull)) return base::Error::New(std::string(kQueueLimitCode));
  return err;
}

}  // namespace kestry::chat
