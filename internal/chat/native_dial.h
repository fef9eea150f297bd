// The chat's own native links: the pairwise secret two members share, and
// the engine's Dial that opens a persistent native link for a secret and
// returns it as a byte stream for TLS.
#ifndef KESTRY_INTERNAL_CHAT_NATIVE_DIAL_H_
#define KESTRY_INTERNAL_CHAT_NATIVE_DIAL_H_

#include <functional>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/chat/conn.h"
#include "internal/chat/records.h"
#include "internal/nativepairing/nativepairing.h"

namespace kestry::chat {

// Hashed before the X25519 shared value; fixed for every member.
inline constexpr std::string_view kPeerSecretLabel = "kestry.chat.peersecret.v1/";
static_assert(kPeerSecretLabel.size() == 26);

// SHA-256(label || X25519(self's exchange key, p's exchange key)): the same
// 32 bytes on both sides of a pair. The key library's error for a key that
// is not 32 bytes or an all-zero shared value.
base::Result<base::SecretBytes> peerSecret(const Identity& identity, const Member& p);

// (context) -> the native pairing settings; the workspace hands it in.
using SettingsLoader = std::function<base::Result<nativepairing::Config>(const base::ContextPtr&)>;
// (context, 32-byte secret, initiator) -> a byte stream to the peer.
using Dial =
    std::function<base::Result<ConnPtr>(const base::ContextPtr&, base::ByteView secret, bool)>;
// How NativeDial opens its link; ConnectPersistent unless a test says.
using LinkConnect = nativepairing::ConnectFunc;

// A Dial that loads the settings, opens a persistent native link, opens a
// payload channel over the link's Peer in the initiator or joiner role, and
// returns it as a frame connection whose Close closes the channel and then
// the link. The connection's context is a child of the dial's.
Dial NativeDial(SettingsLoader loader, LinkConnect connect = nativepairing::ConnectPersistent);

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_NATIVE_DIAL_H_
