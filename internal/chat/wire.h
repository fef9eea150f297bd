// The chat's packets and their framing inside TLS: a 4-byte big-endian
// length, then one JSON object of 1 to 16384 bytes.
//
// Packets are read leniently (unknown members ignored, member names in any
// letter case), because the signed records inside them are judged by their
// signatures over their re-encoded form; nesting is still capped so that a
// packet of nested arrays cannot run deep.
#ifndef KESTRY_INTERNAL_CHAT_WIRE_H_
#define KESTRY_INTERNAL_CHAT_WIRE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/chat/conn.h"
#include "internal/chat/profiles.h"
#include "internal/chat/records.h"

namespace kestry::chat {

inline constexpr size_t kMaxPacketBytes = 16384;
inline constexpr size_t kOutgoingQueue = 512;
inline constexpr size_t kMaxAskedOnce = 4096;
inline constexpr auto kFrameWriteTimeout = std::chrono::seconds(20);
// Deep enough for a manifest's member list inside a packet.
inline constexpr int kMaxPacketDepth = kMaxRecordDepth + 1;

inline constexpr std::string_view kProtocolVersionCode = "CHAT_PROTOCOL_VERSION";
inline constexpr std::string_view kQueueLimitCode = "CHAT_QUEUE_LIMIT";

// The ten packet types.
inline constexpr std::string_view kPacketTypes[] = {
    "hello", "ready", "manifest", "profile", "offer", "want", "message", "receipt", "leave", "ping",
};
bool KnownPacketType(std::string_view type);

// The content of every frame; members are written in this order, each
// optional one only when present (or non-empty).
struct Packet {
  std::optional<chat::Profile> Profile;
  std::vector<std::string> IDs;
  std::string Type;
  std::optional<chat::Member> Member;
  std::optional<chat::Manifest> Manifest;
  std::optional<chat::Message> Message;
  std::optional<chat::Receipt> Receipt;
  std::string Conversation;
  bool operator==(const Packet&) const = default;
};

// A packet of that type and nothing else.
inline Packet Typed(std::string_view type) {
  Packet p;
  p.Type = std::string(type);
  return p;
}

// The packet's JSON text (no size check).
std::string EncodePacket(const Packet& p);
// Bytes the packet's JSON takes on the wire (without the length prefix); a
// packet over kMaxPacketBytes cannot be sent.
size_t PacketSize(const Packet& p);
// Reads one packet text leniently: ErrInvalid for anything but exactly one
// JSON object of the packet's shape (or nesting deeper than
// kMaxPacketDepth), "CHAT_PROTOCOL_VERSION" for an unknown type.
base::Result<Packet> DecodePacket(std::string_view text);

struct WireOptions {
  std::chrono::milliseconds write_timeout = kFrameWriteTimeout;
};

// One secured connection with its framing. Lives for one handshake or one
// sync session.
class Wire {
 public:
  explicit Wire(ConnPtr conn, WireOptions options = {});
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Writes one frame (length, then text) under the write lock with a write
  // deadline; ErrInvalid with nothing written when the packet is too big.
  base::Error send(const Packet& p);
  // Reads one frame. Sets no deadline.
  base::Result<Packet> read();
  // Puts p on the outgoing queue without waiting; "CHAT_QUEUE_LIMIT" when it
  // holds 512 (p is dropped). ErrInvalid when no queue was made.
  base::Error queue(Packet p);
  // Makes the outgoing queue (a sync session does when it starts).
  void MakeQueue();
  // Null until MakeQueue.
  base::Queue<Packet>* out() { return out_.get(); }
  const ConnPtr& conn() const { return conn_; }
  // For the session's reader alone: true the first time an ID is given
  // (up to kMaxAskedOnce IDs, then false), so a request the peer cannot
  // settle is made once per session rather than every round.
  bool askOnce(const std::string& id);

 private:
  const ConnPtr conn_;
  const WireOptions options_;
  base::Mutex mu_;  // one frame written at a time: its length, its text, its deadline
  std::unique_ptr<base::Queue<Packet>> out_;
  std::set<std::string> asked_;
};

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_WIRE_H_
