// Fixed domain-separation bytes of the password-authenticated key exchange.
// Both ends of a pairing must hash exactly these bytes; changing one breaks
// every pairing with an older build.
#ifndef KESTRY_INTERNAL_PAIRINGCRYPTO_LABELS_H_
#define KESTRY_INTERNAL_PAIRINGCRYPTO_LABELS_H_

#include <string_view>

namespace kestry::pairingcrypto {

namespace label_text {
inline constexpr char kPbkdf2SaltPrefix[] = "kestry short-code pbkdf2 salt v1";
}  // namespace label_text

// Hashed in front of the caller's salt before PBKDF2: 32 printable ASCII
// characters and the closing zero byte.
inline constexpr std::string_view kPbkdf2SaltPrefix(label_text::kPbkdf2SaltPrefix,
                                                    sizeof(label_text::kPbkdf2SaltPrefix));
static_assert(kPbkdf2SaltPrefix.size() == 33 && kPbkdf2SaltPrefix.back() == '\0');

}  // namespace kestry::pairingcrypto

#endif  // KESTRY_INTERNAL_PAIRINGCRYPTO_LABELS_H_
