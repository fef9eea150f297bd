// The encrypted control record (tag 96): the canonical frame that carries
// one sealed control plaintext on the v2 control channel, and the associated
// data its encryption binds.
//
//   associated data  [96, 1, Generation, AttemptID, Direction, Counter, CiphertextLength]
//   record           [96, 1, Generation, AttemptID, Direction, Counter, Ciphertext]
//
// The longest record (a 4061-byte ciphertext with 5-byte generation and
// counter heads) is exactly 4096 bytes. Sealing and opening are the
// controlcrypto unit's.
#ifndef KESTRY_INTERNAL_PROTOCOL_CONTROLRECORD_CONTROLRECORD_H_
#define KESTRY_INTERNAL_PROTOCOL_CONTROLRECORD_CONTROLRECORD_H_

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::protocol::controlrecord {

inline constexpr uint32_t RecordKind = 96;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr size_t AttemptIDBytes = 16;
inline constexpr size_t AEADTagBytes = 16;
inline constexpr size_t MaxPlaintextBytes = 4045;
inline constexpr size_t MaxCiphertextBytes = MaxPlaintextBytes + AEADTagBytes;  // 4061

inline const base::Error ErrAttemptIDInvalid =
    base::Error::New("PEER_SESSION_V2_CONTROL_ATTEMPT_ID_INVALID");
inline const base::Error ErrDirectionInvalid =
    base::Error::New("PEER_SESSION_V2_CONTROL_DIRECTION_INVALID");
inline const base::Error ErrCounterInvalid =
    base::Error::New("PEER_SESSION_V2_CONTROL_COUNTER_INVALID");
inline const base::Error ErrCiphertextLengthInvalid =
    base::Error::New("PEER_SESSION_V2_CONTROL_CIPHERTEXT_LENGTH_INVALID");
inline const base::Error ErrRecordInvalid =
    base::Error::New("PEER_SESSION_V2_CONTROL_RECORD_INVALID");
inline const base::Error ErrRecordVersionMismatch =
    base::Error::New("PEER_SESSION_V2_CONTROL_RECORD_VERSION_MISMATCH");
inline const base::Error ErrGenerationInvalid =
    base::Error::New("PEER_SESSION_V2_CONTROL_GENERATION_INVALID");
inline const base::Error ErrRecordNonCanonical =
    base::Error::New("PEER_SESSION_V2_CONTROL_RECORD_NON_CANONICAL");

struct Header {
  uint32_t Generation = 0;        // not checked here
  base::Bytes AttemptID;          // exactly 16 bytes
  uint32_t Direction = 0;         // 1 or 2
  uint32_t Counter = 0;           // not 0
  uint32_t CiphertextLength = 0;  // 16 to 4061

  friend bool operator==(const Header&, const Header&) = default;
};

struct Frame {
  controlrecord::Header Header;
  base::Bytes Ciphertext;
  // The associated data rebuilt from the header by Unmarshal; Marshal
  // ignores it.
  base::Bytes AAD;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// The header's checks, then the associated data.
base::Result<base::Bytes> MarshalAAD(const Header& header);
// The header's checks, a ciphertext exactly CiphertextLength long, then the
// record.
base::Result<base::Bytes> Marshal(const Frame& frame);
// The exact canonical record, with its AAD rebuilt.
base::Result<Frame> Unmarshal(base::ByteView data);

}  // namespace kestry::protocol::controlrecord

#endif  // KESTRY_INTERNAL_PROTOCOL_CONTROLRECORD_CONTROLRECORD_H_
