// Saved connections: the enrollment exchange that turns an established
// pairing into a grant both sides may keep, and the store that keeps grants.
//
// The exchange runs over the pairing's payload channel. The provider offers a
// grant (id, secret, feature, expiry, its public key, a nonce), the joiner
// accepts it with its own key and nonce, and the provider acknowledges; every
// message that carries key material is signed with the sender's Ed25519
// identity key, and each side checks every member of what it receives. A side
// that wants no saved connection answers the offer with a decline instead.
//
//   base::Error err = savedconnection::DeclineEnrollment(*ctx, channel, "ssh");
//
// On this platform there is no secure storage: every Store operation fails
// with ErrUnsupported (or ErrDenied for a malformed grant id), so no grant is
// ever kept.
#ifndef KESTRY_INTERNAL_SAVEDCONNECTION_SAVEDCONNECTION_H_
#define KESTRY_INTERNAL_SAVEDCONNECTION_SAVEDCONNECTION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/payload/message_channel.h"

namespace kestry::savedconnection {

inline const base::Error ErrCapacity = base::Error::New("SAVED_CONNECTION_CAPACITY_REACHED");
inline const base::Error ErrDenied = base::Error::New("SAVED_CONNECTION_DENIED");
inline const base::Error ErrUnsupported =
    base::Error::New("SAVED_CONNECTION_SECURE_STORAGE_UNSUPPORTED");
inline const base::Error ErrInvalidGrant = base::Error::New("SAVED_CONNECTION_GRANT_INVALID");
inline const base::Error ErrInvalidIdentity = base::Error::New("SAVED_CONNECTION_IDENTITY_INVALID");
inline const base::Error ErrInvalidChannel = base::Error::New("SAVED_CONNECTION_CHANNEL_INVALID");
inline const base::Error ErrProtocol = base::Error::New("SAVED_CONNECTION_PROTOCOL_INVALID");
inline const base::Error ErrAuthentication =
    base::Error::New("SAVED_CONNECTION_AUTHENTICATION_FAILED");
inline const base::Error ErrExpired = base::Error::New("SAVED_CONNECTION_EXPIRED");
inline const base::Error ErrTimeout = base::Error::New("SAVED_CONNECTION_TIMEOUT");
inline const base::Error ErrDeclined = base::Error::New("SAVED_CONNECTION_DECLINED");

inline constexpr int kProtocolVersion = 1;
inline constexpr size_t kMaxMessageBytes = 16384;
inline constexpr size_t kMaxFeatureBytes = 128;
inline constexpr size_t kMaxEndpointBytes = 4096;
inline constexpr std::chrono::seconds kMaxTimeout{20};
inline constexpr size_t kNonceBytes = 32;
inline constexpr size_t kGrantIDBytes = 16;
inline constexpr size_t kIdentityKeyBytes = 64;

// What both sides keep after an enrollment (JSON member names in comments).
struct Grant {
  std::string ID;             // "id": 32 lowercase hexadecimal digits
  std::string Feature;        // "feature"
  std::string Action;         // "action": this side's role, "provide" or "join"
  std::string Endpoint;       // "endpoint": this side's own endpoint text
  std::string Name;           // "name": empty after enrollment
  base::Bytes PeerPublicKey;  // "peerPublicKey": the other side's 32 bytes
  base::SecretBytes Secret;   // "secret": the shared 32 bytes
  int64_t CreatedAt = 0;      // "createdAt": Unix seconds
  int64_t ExpiresAt = 0;      // "expiresAt": Unix seconds, 0 = none
  bool Paused = false;        // "paused"
  bool Revoked = false;       // "revoked"
};

// Clocks of one exchange. The defaults are the real clocks; tests move them.
struct Options {
  // Whole Unix seconds; the wall clock when empty.
  std::function<int64_t()> now;
  // The steady time a decline's deadline is counted from; the steady clock
  // when empty.
  std::function<base::TimePoint()> steady_now;
  // The bound of a decline exchange.
  base::Clock::duration decline_timeout = kMaxTimeout;
};

// Runs one enrollment in the role `action` ("provide" or "join") over
// `channel`, signing with `identityKey` (64 bytes: seed || public key).
// `expiresAt` (Unix seconds, 0 = none) is the provider's requested expiry.
// Bounded only by ctx. On failure no grant is returned.
base::Result<Grant> Enroll(const base::Context& ctx, payload::MessageChannel* channel,
                           base::ByteView identityKey, std::string_view feature,
                           std::string_view action, std::string_view endpoint, int64_t expiresAt);
base::Result<Grant> Enroll(const base::Context& ctx, payload::MessageChannel* channel,
                           base::ByteView identityKey, std::string_view feature,
                           std::string_view action, std::string_view endpoint, int64_t expiresAt,
                           const Options& options);

// Answers the peer's offer for `feature` with a decline and waits for its
// acknowledgement, within 20 s and ctx. Success means the peer acknowledged.
base::Error DeclineEnrollment(const base::Context& ctx, payload::MessageChannel* channel,
                              std::string_view feature);
base::Error DeclineEnrollment(const base::Context& ctx, payload::MessageChannel* channel,
                              std::string_view feature, const Options& options);

// The saved-connection store. Without secure storage every operation fails
// as documented on it; a default-constructed store stands for "no store".
class Store {
 public:
  Store() = default;
  // `now` gives whole Unix seconds; the wall clock when empty.
  explicit Store(std::string dir, std::function<int64_t()> now = {});

  // Always ErrUnsupported here.
  base::Result<base::SecretBytes> Identity() const;
  // ErrDenied for an id that is not exactly 32 hexadecimal digits (either
  // case), otherwise ErrUnsupported.
  base::Result<Grant> Get(std::string_view id) const;
  // Always ErrUnsupported here.
  base::Error Put(const Grant& grant);
  // The store's clock in Unix seconds, or the wall clock.
  int64_t currentTime() const;

 private:
  std::string dir_;
  std::function<int64_t()> now_;
};

}  // namespace kestry::savedconnection

#endif  // KESTRY_INTERNAL_SAVEDCONNECTION_SAVEDCONNECTION_H_
