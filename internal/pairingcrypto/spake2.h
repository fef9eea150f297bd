// SPAKE2 (RFC 9382) over P-256 with SHA-256, HKDF-SHA256 and HMAC-SHA256,
// with key confirmation.
//
// Role A masks its public value with the point M, role B with N. A run is one
// `Participant` (from `Start`) whose `Finish` yields one `Result`; both are
// single-use, guard themselves with their own lock and wipe their secrets
// when they end:
//
//   auto a = Start(RoleA, w, ctx);            // send (*a)->PublicMessage()
//   auto ra = (*a)->Finish(peer_public);      // ends the participant
//   send (*ra)->Confirmation();
//   auto key = (*ra)->Verify(peer_conf);      // ends the result; wipe the key
#ifndef KESTRY_INTERNAL_PAIRINGCRYPTO_SPAKE2_H_
#define KESTRY_INTERNAL_PAIRINGCRYPTO_SPAKE2_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"

namespace kestry::pairingcrypto {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::SecretBytes;

inline const Error ErrPasswordOrSaltLength = Error::New("SPAKE2_PASSWORD_OR_SALT_LENGTH_INVALID");
inline const Error ErrPublicMessageEncoding = Error::New("SPAKE2_PUBLIC_MESSAGE_ENCODING_INVALID");
inline const Error ErrPublicMessage = Error::New("SPAKE2_PUBLIC_MESSAGE_INVALID");
inline const Error ErrRole = Error::New("SPAKE2_ROLE_INVALID");
inline const Error ErrScalar = Error::New("SPAKE2_SCALAR_INVALID");
inline const Error ErrContext = Error::New("SPAKE2_CONTEXT_INVALID");
inline const Error ErrPublicPoint = Error::New("SPAKE2_PUBLIC_POINT_INVALID");
inline const Error ErrParticipantEnded = Error::New("SPAKE2_PARTICIPANT_ENDED");
inline const Error ErrReflection = Error::New("SPAKE2_REFLECTION_REJECTED");
inline const Error ErrUnmaskedPoint = Error::New("SPAKE2_UNMASKED_POINT_INVALID");
inline const Error ErrSharedPoint = Error::New("SPAKE2_SHARED_POINT_INVALID");
inline const Error ErrResultEnded = Error::New("SPAKE2_RESULT_ENDED");
inline const Error ErrConfirmation = Error::New("SPAKE2_CONFIRMATION_INVALID");

// The role byte: "A" masks with M, "B" with N. Any other value is refused by
// Start.
using Role = uint8_t;
inline constexpr Role RoleA = 65;
inline constexpr Role RoleB = 66;

inline constexpr uint32_t PasswordIterations = 120000;
inline constexpr size_t kScalarSize = 32;
inline constexpr size_t kPublicMessageSize = 65;
inline constexpr size_t kConfirmationSize = 32;
inline constexpr size_t kKeySize = 16;
inline constexpr size_t kMaxIdentitySize = 1024;
inline constexpr size_t kMaxAADSize = 8176;

// Identities of the two roles and the associated data. Both sides must give
// the same three values; IdentityA and IdentityB are 1 to 1024 bytes, AAD at
// most 8176.
struct Context {
  Bytes IdentityA;
  Bytes IdentityB;
  Bytes AAD;
};

// Turns a password (1 to 4096 bytes) and salt (16 to 4096 bytes) into a
// password scalar in 1..n-1 (32 bytes big-endian) with PBKDF2-HMAC-SHA256 at
// PasswordIterations. Deliberately slow.
base::Result<SecretBytes> DerivePasswordScalar(ByteView password, ByteView salt);

// Succeeds for a 65-byte uncompressed SEC1 encoding of a P-256 point.
// ErrPublicMessageEncoding for any other shape, ErrPublicMessage for
// coordinates off the curve.
Error ValidatePublicMessage(ByteView message);

class Result;

class Participant {
 public:
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;
  ~Participant();

  // A copy of this side's 65-byte public message; empty once ended.
  Bytes PublicMessage() const;

  // Completes the exchange with the peer's public message. Ends this
  // participant whatever the outcome; a second call is ErrParticipantEnded.
  base::Result<std::unique_ptr<Result>> Finish(ByteView peer);

  // Ends and wipes; harmless when repeated.
  void Destroy();

 private:
  friend base::Result<std::unique_ptr<Participant>> start(Role, ByteView, ByteView, const Context&);
  Participant() = default;
  void destroyLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  Role role_ = 0;
  SecretBytes w_;
  SecretBytes private_;
  Bytes public_;
  Bytes identity_a_, identity_b_, aad_;
  bool closed_ = false;
};

class Result {
 public:
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result();

  // A copy of the confirmation to send to the peer; empty once ended.
  Bytes Confirmation() const;

  // Checks the peer's confirmation in constant time, once. On success a
  // fresh copy of the 16-byte key (the caller wipes it); otherwise
  // ErrConfirmation. Either way the result ends; an ended result gives
  // ErrResultEnded and nothing else happens.
  base::Result<SecretBytes> Verify(ByteView confirmation);

  void Destroy();

 private:
  friend class Participant;
  Result() = default;
  void destroyLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  SecretBytes key_;
  SecretBytes local_;
  SecretBytes peer_;
  bool closed_ = false;
};

// Starts a run in `role` with the password scalar `w`, drawing a fresh
// private scalar from the cryptographic random source.
base::Result<std::unique_ptr<Participant>> Start(Role role, ByteView w, const Context& context);

// Start after the private scalar has been drawn; `x` is the private scalar.
// Exposed for known-answer tests; production code calls Start.
base::Result<std::unique_ptr<Participant>> start(Role role, ByteView w, ByteView x,
                                                 const Context& context);

}  // namespace kestry::pairingcrypto

#endif  // KESTRY_INTERNAL_PAIRINGCRYPTO_SPAKE2_H_
