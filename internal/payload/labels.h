// Fixed texts of the payload key schedule and hello. They are a wire
// contract with every other end (another instance or the connect page), so
// they must match byte for byte.
#ifndef KESTRY_INTERNAL_PAYLOAD_LABELS_H_
#define KESTRY_INTERNAL_PAYLOAD_LABELS_H_

#include <string_view>

namespace kestry::payload {

// HKDF info prefix of every channel key; the key's label follows.
inline constexpr std::string_view kKeyInfoPrefix = "Kestry application payload v2/";
inline constexpr std::string_view kBootstrapLabelPrefix = "bootstrap/";
inline constexpr std::string_view kSessionLabelPrefix = "session/";
// HKDF salt of the hello keys, the same at both ends.
inline constexpr std::string_view kBootstrapSalt = "Quimby harvest lantern pebble kx7 w9";
// First 35 bytes of the hashed session-salt input: these 34 characters and
// one zero byte (the literal's terminator is part of the view).
inline constexpr std::string_view kSessionSaltPrefix{"kestry/payload-session-salt/v2/x7a", 35};
// HKDF info of the Peer Session v2 keying material, used alone.
inline constexpr std::string_view kPeerSessionV2Info =
    "KestryPeerSessionV2/authenticated-payload-v2/initiator-responder/generation-1/root-attempt/v1";
// "type" of every hello.
inline constexpr std::string_view kHelloType = "kestry.session-hello";

inline constexpr std::string_view kRoleInitiator = "initiator";
inline constexpr std::string_view kRoleJoiner = "joiner";
inline constexpr std::string_view kInitiatorToJoiner = "initiator-to-joiner";
inline constexpr std::string_view kJoinerToInitiator = "joiner-to-initiator";

static_assert(kBootstrapSalt.size() == 36);
static_assert(kSessionSaltPrefix.size() == 35 && kSessionSaltPrefix[34] == '\0');
static_assert(kPeerSessionV2Info.size() == 93);

}  // namespace kestry::payload

#endif  // KESTRY_INTERNAL_PAYLOAD_LABELS_H_
