// The enrollment messages: their record, the one JSON encoding that is both
// the wire form and (with a null signature) the signed bytes, the strict
// decoder, and the checks each side applies to what it receives.
//
// Both sides sign and verify bytes rebuilt from decoded members, never the
// received text, so the encoder here is the only definition of the signed
// form: compact, members in the record's order, byte strings as padded
// standard base64 (null where an always-written one is absent), texts with
// < > & U+2028 U+2029 escaped.
#ifndef KESTRY_INTERNAL_SAVEDCONNECTION_ENROLLMENT_H_
#define KESTRY_INTERNAL_SAVEDCONNECTION_ENROLLMENT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::savedconnection {

inline constexpr std::string_view kSignatureDomain = "kestry.savedconnection.v1/enroll/";
inline constexpr std::string_view kEndpointDigestDomain = "kestry.savedconnection.v1/endpoint/";

inline constexpr std::string_view kTypeOffer = "offer";
inline constexpr std::string_view kTypeAccept = "accept";
inline constexpr std::string_view kTypeAck = "ack";
inline constexpr std::string_view kTypeDecline = "decline";
inline constexpr std::string_view kTypeDeclineAck = "decline-ack";
inline constexpr std::string_view kActionProvide = "provide";
inline constexpr std::string_view kActionJoin = "join";

// One message of the exchange. Member order here is the encoding's order.
// The secret and both nonces are secrets of their own; a message is copied
// only with Clone().
struct enrollmentMessage {
  std::string type;
  uint8_t version = 0;
  std::string id;
  base::SecretBytes secret;
  std::string feature;
  std::string providerAction;
  std::string joinerAction;
  base::Bytes providerEndpointDigest;
  base::Bytes joinerEndpointDigest;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
  int64_t joinerExpiresAt = 0;
  base::Bytes providerPublicKey;
  base::Bytes joinerPublicKey;
  base::SecretBytes providerNonce;
  base::SecretBytes joinerNonce;
  base::Bytes signature;

  enrollmentMessage() = default;
  enrollmentMessage(enrollmentMessage&&) = default;
  enrollmentMessage& operator=(enrollmentMessage&&) = default;
  enrollmentMessage Clone() const;
};

// The JSON text of `m`. It carries the secret, so it is held as a secret.
base::SecretBytes encodeEnrollment(const enrollmentMessage& m);

// Exactly one JSON object of known members with nothing but white space
// after it; members left out stay empty or 0. ErrProtocol otherwise.
base::Result<enrollmentMessage> decodeEnrollment(base::ByteView text);

// The signature domain followed by the encoding of `m` with a null signature.
base::SecretBytes signInput(const enrollmentMessage& m);

// Sets m.signature: pure Ed25519 with the 64-byte identity key (seed ||
// public key) over signInput(m).
base::Error signEnrollment(enrollmentMessage& m, base::ByteView identityKey);

// Whether m.signature verifies over signInput(m) with `publicKey`.
bool verifyEnrollment(const enrollmentMessage& m, base::ByteView publicKey);

// SHA-256 of the endpoint digest domain followed by `endpoint`.
base::Bytes endpointDigest(std::string_view endpoint);

// Whether an expiry (Unix seconds, 0 = none) has passed at `now`.
bool enrollmentExpired(int64_t expiresAt, int64_t now);

// Checks of local input, each ErrInvalidGrant on failure.
base::Error validateFeature(std::string_view feature);
base::Error validateEndpoint(std::string_view endpoint);

// Checks of received messages, in the order their codes are decided.
base::Error validateOfferCommon(const enrollmentMessage& offer, std::string_view feature,
                                int64_t now);
// The common offer checks, then a provider key other than the joiner's own.
base::Error validateOffer(const enrollmentMessage& offer, std::string_view feature,
                          base::ByteView ownPublicKey, int64_t now);
base::Error validateAccept(const enrollmentMessage& accept, const enrollmentMessage& offer,
                           std::string_view feature, base::ByteView providerPublicKey);
base::Error validateAck(const enrollmentMessage& ack, const enrollmentMessage& accept,
                        base::ByteView providerPublicKey);
base::Error validateDecline(const enrollmentMessage& decline, const enrollmentMessage& offer);
// Every member equal but type, version and signature (byte strings compared
// in constant time).
bool sameEnrollment(const enrollmentMessage& a, const enrollmentMessage& b);

// Whether `id` is exactly 32 hexadecimal digits, either case.
bool validGrantID(std::string_view id);

}  // namespace kestry::savedconnection

#endif  // KESTRY_INTERNAL_SAVEDCONNECTION_ENROLLMENT_H_
