// Sealed signaling: the WebRTC signals of one connection (offer, answer,
// restart request, ICE candidate) carried as `Envelope`s that may cross
// untrusted paths (a pasted link or token, the rendezvous relay).
//
// Both ends hold the same 32-byte pairing secret and make one `Codec` each,
// in opposite roles. A codec seals what its side sends and opens what the
// other side sends; every envelope is bound to its direction, the remote
// sender is pinned by the first accepted envelope, and sequences must rise
// strictly:
//
//   KESTRY_ASSIGN_OR_RETURN(auto codec, signaling::NewCodec(secret, "joiner"));
//   KESTRY_ASSIGN_OR_RETURN(signaling::Signal offer, codec->Open(envelope));
//   ...
//   KESTRY_ASSIGN_OR_RETURN(signaling::Envelope answer, codec->Seal(answer_signal));
//
// The unit also owns the text form of the pairing secret and the rendezvous
// room id that derives from it.
#ifndef KESTRY_INTERNAL_SIGNALING_SIGNALING_H_
#define KESTRY_INTERNAL_SIGNALING_SIGNALING_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/thread_annotations.h"

namespace kestry::signaling {

inline constexpr int ProtocolVersion = 1;
inline constexpr size_t InvitationBytes = 32;
inline constexpr size_t SignalIVBytes = 12;
inline constexpr uint32_t MaxSignalSequence = 4096;
inline constexpr size_t MaxSignalCiphertextChars = 60000;
inline constexpr size_t MaxSDPChars = 32768;
inline constexpr size_t MaxICECandidateChars = 4096;
inline constexpr size_t MaxICETokenChars = 256;
// Text length of a pairing secret, a room id and an IV.
inline constexpr size_t InvitationTextChars = 43;
inline constexpr size_t RoomIDChars = 43;
inline constexpr size_t IVTextChars = 16;
inline constexpr size_t SenderIDBytes = 16;
inline constexpr size_t SenderIDChars = 22;
// Largest envelope JSON text UnmarshalEnvelope reads.
inline constexpr size_t MaxEnvelopeJSONBytes = 65536;

inline const base::Error ErrInvalidInvitationLength = base::Error::New("INVALID_INVITATION_LENGTH");
inline const base::Error ErrInvalidInvitationEncoding =
    base::Error::New("INVALID_INVITATION_ENCODING");
inline const base::Error ErrRoleInvalid = base::Error::New("SIGNAL_ROLE_INVALID");
inline const base::Error ErrKeyDerivationFailed = base::Error::New("SIGNAL_KEY_DERIVATION_FAILED");
inline const base::Error ErrCipherInitFailed = base::Error::New("SIGNAL_CIPHER_INIT_FAILED");
inline const base::Error ErrEntropyFailed = base::Error::New("SIGNAL_ENTROPY_FAILED");
inline const base::Error ErrSignalInvalid = base::Error::New("SIGNAL_INVALID");
inline const base::Error ErrSequenceExhausted = base::Error::New("SIGNAL_SEQUENCE_EXHAUSTED");
inline const base::Error ErrPlaintextInvalid = base::Error::New("SIGNAL_PLAINTEXT_INVALID");
inline const base::Error ErrEnvelopeInvalid = base::Error::New("SIGNAL_ENVELOPE_INVALID");
inline const base::Error ErrIVInvalid = base::Error::New("SIGNAL_IV_INVALID");
inline const base::Error ErrAuthenticationFailed = base::Error::New("SIGNAL_AUTHENTICATION_FAILED");
inline const base::Error ErrReflectionRejected = base::Error::New("SIGNAL_REFLECTION_REJECTED");
inline const base::Error ErrRemoteSenderChanged = base::Error::New("SIGNAL_REMOTE_SENDER_CHANGED");
inline const base::Error ErrReplayRejected = base::Error::New("SIGNAL_REPLAY_REJECTED");
inline const base::Error ErrICECandidateInvalid = base::Error::New("ICE_CANDIDATE_INVALID");
inline const base::Error ErrTrailingJSON = base::Error::New("TRAILING_JSON");
// Unit-internal: a text that is not canonical base64url. Callers in this unit
// replace it by their own code.
inline const base::Error ErrInvalidBase64URL = base::Error::New("INVALID_BASE64URL");

// ---- Pairing secret and room id ----

// The 43-character canonical base64url text of a 32-byte secret;
// ErrInvalidInvitationLength for any other length.
base::Result<std::string> EncodeInvitationSecret(base::ByteView secret);
// The secret of a 43-character canonical text; anything else is
// ErrInvalidInvitationEncoding.
base::Result<base::SecretBytes> ParseInvitationSecret(std::string_view text);
// The rendezvous room id of a connection: base64url of HMAC-SHA256 keyed with
// the secret over the room label. ErrInvalidInvitationLength unless 32 bytes.
base::Result<std::string> DeriveRoomID(base::ByteView secret);

// Canonical base64url: URL alphabet, no padding, and re-encoding must give
// the same text. ErrInvalidBase64URL otherwise.
base::Result<base::Bytes> DecodeCanonicalBase64URL(std::string_view text);

// ---- Signals ----

inline constexpr std::string_view SignalOffer = "offer";
inline constexpr std::string_view SignalAnswer = "answer";
inline constexpr std::string_view SignalRestart = "restart";
inline constexpr std::string_view SignalCandidate = "candidate";

// One ICE candidate as the WebRTC stack describes it; every member optional.
struct ICECandidateInit {
  std::optional<std::string> Candidate;
  std::optional<std::string> SDPMid;
  std::optional<uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;

  friend bool operator==(const ICECandidateInit&, const ICECandidateInit&) = default;
};

struct Signal {
  std::string Type;                           // "offer", "answer", "restart" or "candidate"
  std::string SDP;                            // offer and answer only
  std::optional<ICECandidateInit> Candidate;  // "candidate" only

  // Success when the type, SDP and candidate fit together and within their
  // limits; ErrSignalInvalid otherwise.
  base::Error Validate() const;

  friend bool operator==(const Signal&, const Signal&) = default;
};

// JSON forms. Members left out when empty or absent; the readers refuse
// unknown members at every level, a second value or trailing text
// (ErrTrailingJSON), and report ErrICECandidateInvalid for a refused
// candidate member. Other malformed input gives base::json::ErrInvalid.
base::json::Value SignalToJSON(const Signal& signal);
base::json::Value ICECandidateInitToJSON(const ICECandidateInit& candidate);
std::string MarshalSignal(const Signal& signal);
std::string MarshalICECandidateInit(const ICECandidateInit& candidate);
base::Result<Signal> SignalFromJSON(const base::json::Value& value);
base::Result<ICECandidateInit> ICECandidateInitFromJSON(const base::json::Value& value);
base::Result<Signal> UnmarshalSignal(std::string_view text);
base::Result<ICECandidateInit> UnmarshalICECandidateInit(std::string_view text);

// Parses exactly one JSON value under `limits`: ErrTrailingJSON when a value
// is followed by anything but white space, base::json::ErrInvalid for every
// other fault.
base::Result<base::json::Value> DecodeStrictJSON(std::string_view text,
                                                 const base::json::ReadLimits& limits = {});

// ---- Envelopes ----

// What travels: all three members always written, in this order.
struct Envelope {
  int64_t Version = 0;
  std::string IV;          // 16 characters: base64url of the 12-byte nonce
  std::string Ciphertext;  // base64url of ciphertext and tag

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// {"version":1,"iv":"...","ciphertext":"..."}.
std::string MarshalEnvelope(const Envelope& envelope);
// Strict reader of that object: no unknown member, "version" an integer,
// "iv" and "ciphertext" texts, at most MaxEnvelopeJSONBytes. A fault gives
// ErrEnvelopeInvalid wrapping the decoder's error (ErrTrailingJSON among
// them). The values themselves are checked by Codec::Open.
base::Result<Envelope> UnmarshalEnvelope(std::string_view text);

// Source of random bytes: fills the whole view or fails.
using Entropy = std::function<base::Error(base::MutableByteView)>;

// The sealing and opening of one connection's signals in one role. Seal and
// Open may be called from different threads; one lock serialises them. The
// derived keys live only inside the two cipher instances; the codec keeps no
// copy of the secret.
class Codec {
 public:
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // Validates and seals the next signal. ErrSignalInvalid uses no sequence;
  // ErrSequenceExhausted after 4096 seals.
  base::Result<Envelope> Seal(const Signal& signal);
  // Checks, opens and accepts one envelope of the other side. A failed Open
  // changes nothing.
  base::Result<Signal> Open(const Envelope& envelope);

  // This codec's 22-character sender id.
  const std::string& Sender() const { return sender_; }

 private:
  friend base::Result<std::unique_ptr<Codec>> NewCodecWithEntropy(base::ByteView secret,
                                                                  std::string_view role,
                                                                  const Entropy& entropy);
  Codec(base::crypto::AesGcm outgoing, base::crypto::AesGcm incoming, std::string out_aad,
        std::string in_aad, std::string sender, std::array<uint8_t, SignalIVBytes> iv_base);

  base::crypto::AesGcm outgoing_;
  base::crypto::AesGcm incoming_;
  const std::string out_aad_;
  const std::string in_aad_;
  const std::string sender_;
  const std::array<uint8_t, SignalIVBytes> iv_base_;

  base::Mutex mu_;
  uint32_t send_sequence_ GUARDED_BY(mu_) = 0;
  std::string remote_sender_ GUARDED_BY(mu_);
  uint32_t remote_sequence_ GUARDED_BY(mu_) = 0;
};

// A codec for `role` ("initiator" or "joiner") with the system's secure
// random source. Errors in order: ErrInvalidInvitationLength,
// ErrRoleInvalid, ErrKeyDerivationFailed, ErrCipherInitFailed,
// ErrEntropyFailed (the last three with their cause).
base::Result<std::unique_ptr<Codec>> NewCodec(base::ByteView secret, std::string_view role);
// The same with an explicit random source.
base::Result<std::unique_ptr<Codec>> NewCodecWithEntropy(base::ByteView secret,
                                                         std::string_view role,
                                                         const Entropy& entropy);

// The 32-byte key of one direction ("initiator-to-joiner" or
// "joiner-to-initiator"): HKDF-SHA512 over the secret with the hashed salt
// label. Exposed for key-schedule checks.
base::Result<base::SecretBytes> DeriveDirectionKey(base::ByteView secret,
                                                   std::string_view direction_label);

}  // namespace kestry::signaling

#endif  // KESTRY_INTERNAL_SIGNALING_SIGNALING_H_
