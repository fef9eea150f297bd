// Fixed texts of the stream key schedule; both ends of a stream must use
// exactly these bytes.
#ifndef KESTRY_INTERNAL_STREAMCRYPTO_LABELS_H_
#define KESTRY_INTERNAL_STREAMCRYPTO_LABELS_H_

#include <string_view>

namespace kestry::streamcrypto {

// HKDF salt of every stream key.
inline constexpr std::string_view kKeySalt = "MavrickTulipGardenW9FlockCanoeWobbly-q7x";
// HKDF info starts with these 32 characters and one zero byte (the literal's
// terminator is part of the view); the encoded key context follows.
inline constexpr std::string_view kKeyInfoLabel{"KestryX7StreamCryptoAES256GCM-v1", 33};

inline constexpr std::string_view kRoleInitiator = "initiator";
inline constexpr std::string_view kRoleResponder = "responder";

static_assert(kKeySalt.size() == 40);
static_assert(kKeyInfoLabel.size() == 33 && kKeyInfoLabel[32] == '\0');

}  // namespace kestry::streamcrypto

#endif  // KESTRY_INTERNAL_STREAMCRYPTO_LABELS_H_
