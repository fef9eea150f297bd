// Fixed labels hashed together with secret material by three-word pairing.
// Each is its text followed by one zero byte; both ends of a pairing must use
// exactly these bytes, so they never change within a protocol version.
#ifndef KESTRY_INTERNAL_SHORTPAIRING_LABELS_H_
#define KESTRY_INTERNAL_SHORTPAIRING_LABELS_H_

#include <string_view>

namespace kestry::shortpairing {

namespace label_text {
inline constexpr char kLocator[] = "kestry three-word rendezvous v1";
inline constexpr char kControl[] = "kestry three-word pairing control v1";
inline constexpr char kIntent[] = "kestry.durable.link.v1";
inline constexpr char kPasswordPrefix[] = "kestry short-code pake password v1";
inline constexpr char kTranscriptPrefix[] = "kestry short-code pake attempt v1";
}  // namespace label_text

// The views include the closing zero byte.
inline constexpr std::string_view kLocatorLabel(label_text::kLocator, sizeof(label_text::kLocator));
inline constexpr std::string_view kControlLabel(label_text::kControl, sizeof(label_text::kControl));
inline constexpr std::string_view kIntentLabel(label_text::kIntent, sizeof(label_text::kIntent));
inline constexpr std::string_view kPasswordPrefix(label_text::kPasswordPrefix,
                                                  sizeof(label_text::kPasswordPrefix));
inline constexpr std::string_view kTranscriptPrefix(label_text::kTranscriptPrefix,
                                                    sizeof(label_text::kTranscriptPrefix));

static_assert(kLocatorLabel.size() == 32 && kLocatorLabel.back() == '\0');
static_assert(kControlLabel.size() == 37 && kControlLabel.back() == '\0');
static_assert(kIntentLabel.size() == 23 && kIntentLabel.back() == '\0');
static_assert(kPasswordPrefix.size() == 35 && kPasswordPrefix.back() == '\0');
static_assert(kTranscriptPrefix.size() == 34 && kTranscriptPrefix.back() == '\0');

// SPAKE2 identities of the two roles.
inline constexpr std::string_view kJoinerIdentity = "Kestry short-code joiner";
inline constexpr std::string_view kCreatorIdentity = "Kestry short-code creator";
static_assert(kJoinerIdentity.size() == 24 && kCreatorIdentity.size() == 25);

// First parts of the three HMAC proofs, with their zero bytes.
inline constexpr std::string_view kChallengeProofLabel("challenge", 10);
inline constexpr std::string_view kRejectProofLabel("reject", 7);
inline constexpr std::string_view kDeliveryAckProofLabel("delivery-ack", 13);

// Info of the application-key derivation, with its zero byte.
inline constexpr std::string_view kApplicationKeysInfo("Kestry short-code PAKE application keys v1",
                                                       43);

inline constexpr std::string_view kProtocol = "kestry-short-invite-v6";

}  // namespace kestry::shortpairing

#endif  // KESTRY_INTERNAL_SHORTPAIRING_LABELS_H_
