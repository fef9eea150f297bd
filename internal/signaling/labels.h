// Fixed texts of the signaling key schedule and envelope. Every instance that
// is to talk to another must use exactly these bytes.
#ifndef KESTRY_INTERNAL_SIGNALING_LABELS_H_
#define KESTRY_INTERNAL_SIGNALING_LABELS_H_

#include <string_view>

namespace kestry::signaling {

// Hashed with SHA-512 to give the HKDF salt; 24 bytes, no terminator, used
// for nothing else.
inline constexpr std::string_view kSignalingSaltLabel = "kestry/signaling-salt/v1";
// HKDF info prefix; the direction label follows.
inline constexpr std::string_view kSignalingKeyInfoPrefix = "kestry/signaling-key/v1/";
// Associated data prefix of every envelope; the direction label follows.
inline constexpr std::string_view kEnvelopeAADPrefix = "kestry/signaling-envelope/v1/";
// HMAC-SHA256 message of the rendezvous room id; 23 bytes.
inline constexpr std::string_view kRoomContext = "kestry/rendezvous-id/v1";

inline constexpr std::string_view kRoleInitiator = "initiator";
inline constexpr std::string_view kRoleJoiner = "joiner";
inline constexpr std::string_view kInitiatorToJoiner = "initiator-to-joiner";
inline constexpr std::string_view kJoinerToInitiator = "joiner-to-initiator";

static_assert(kSignalingSaltLabel.size() == 24);
static_assert(kRoomContext.size() == 23);

}  // namespace kestry::signaling

#endif  // KESTRY_INTERNAL_SIGNALING_LABELS_H_
