// Wire constants of the control-record key schedule. Both ends must use
// these exact bytes; changing one breaks every session.
#ifndef KESTRY_INTERNAL_CONTROLCRYPTO_LABELS_H_
#define KESTRY_INTERNAL_CONTROLCRYPTO_LABELS_H_

#include <string_view>

namespace kestry::controlcrypto {

// HKDF-SHA256 salt, 34 ASCII bytes.
inline constexpr std::string_view ControlSalt = "QuendaFoxPlumeR8GravelBay-minty-k4";
// First 29 bytes of the HKDF info.
inline constexpr std::string_view ControlLabel = "KestryPeerSessionV2Control-v1";

static_assert(ControlSalt.size() == 34);
static_assert(ControlLabel.size() == 29);

}  // namespace kestry::controlcrypto

#endif  // KESTRY_INTERNAL_CONTROLCRYPTO_LABELS_H_
