// Stream-control records (tags 101 to 106): open, accept, refuse and end one
// reliable feature stream that a grant allows. Users keep the stream state
// machines; this unit only encodes, decodes and checks.
//
//   101 open         [101, 1, Generation, GrantID, StreamID, Feature]
//   102 accepted     [102, 1, Generation, GrantID, StreamID]
//   103 rejected     [103, 1, Generation, StreamID, ReasonCode]
//   104 half-close   [104, 1, Generation, StreamID]
//   105 reset        [105, 1, Generation, StreamID, ReasonCode]
//   106 closed       [106, 1, Generation, StreamID, ReasonCode]
//
// Ids are 16-byte strings, reason codes 0 to 65535. A field that a kind does
// not carry is neither checked nor encoded and reads back zero or empty.
#ifndef KESTRY_INTERNAL_PROTOCOL_PEERSTREAM_PEERSTREAM_H_
#define KESTRY_INTERNAL_PROTOCOL_PEERSTREAM_PEERSTREAM_H_

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/protocol/featurecap/capability.h"
#include "internal/protocol/featurecap/featurecap.h"

namespace kestry::protocol::peerstream {

inline constexpr uint32_t OpenKind = 101;
inline constexpr uint32_t AcceptedKind = 102;
inline constexpr uint32_t RejectedKind = 103;
inline constexpr uint32_t HalfCloseKind = 104;
inline constexpr uint32_t ResetKind = 105;
inline constexpr uint32_t ClosedKind = 106;
inline constexpr uint32_t Version = 1;
inline constexpr size_t IDBytes = 16;
inline constexpr uint32_t MaxReasonCode = 65535;

inline const base::Error ErrFrameInvalid =
    base::Error::New("PEER_SESSION_V2_CONTROL_FRAME_INVALID");
inline const base::Error ErrKindUnknown = base::Error::New("PEER_SESSION_V2_CONTROL_KIND_UNKNOWN");
inline const base::Error ErrVersionMismatch =
    base::Error::New("PEER_SESSION_V2_CONTROL_VERSION_MISMATCH");
inline const base::Error ErrGenerationInvalid =
    base::Error::New("PEER_SESSION_V2_GENERATION_INVALID");
inline const base::Error ErrGrantIDInvalid = base::Error::New("PEER_SESSION_V2_GRANT_ID_INVALID");
inline const base::Error ErrStreamIDInvalid = base::Error::New("PEER_SESSION_V2_STREAM_ID_INVALID");
inline const base::Error ErrFeatureInvalid = base::Error::New("PEER_SESSION_V2_FEATURE_INVALID");
inline const base::Error ErrFeatureProfileUnavailable =
    base::Error::New("PEER_SESSION_V2_FEATURE_PROFILE_UNAVAILABLE");
inline const base::Error ErrStreamFeatureLaneInvalid =
    base::Error::New("PEER_SESSION_V2_STREAM_FEATURE_LANE_INVALID");
inline const base::Error ErrReasonCodeInvalid =
    base::Error::New("PEER_SESSION_V2_REASON_CODE_INVALID");
inline const base::Error ErrNonCanonical =
    base::Error::New("PEER_SESSION_V2_CONTROL_NON_CANONICAL");
inline const base::Error ErrKindMismatch =
    base::Error::New("PEER_SESSION_V2_CONTROL_KIND_MISMATCH");
inline const base::Error ErrGenerationMismatch =
    base::Error::New("PEER_SESSION_V2_GENERATION_MISMATCH");
inline const base::Error ErrGrantBindingMismatch =
    base::Error::New("PEER_SESSION_V2_GRANT_BINDING_MISMATCH");
inline const base::Error ErrFeatureMismatch = base::Error::New("PEER_SESSION_V2_FEATURE_MISMATCH");
inline const base::Error ErrStreamBindingMismatch =
    base::Error::New("PEER_SESSION_V2_STREAM_BINDING_MISMATCH");

struct Control {
  uint32_t Kind = 0;
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes StreamID;
  featurecap::Feature Feature = 0;
  uint32_t ReasonCode = 0;

  friend bool operator==(const Control&, const Control&) = default;
};

// The kind's checks, then its canonical bytes.
base::Result<base::Bytes> Marshal(const Control& control);
// The exact canonical record of one kind that passes the same checks.
base::Result<Control> Unmarshal(base::ByteView data);

// The open record answers `grant`: kind 101, valid, then the same
// generation, grant id and feature. The grant itself is not checked.
base::Error ValidateOpenWithinGrant(const Control& open, const featurecap::Grant& grant);
// The acceptance answers the open record: kinds 102 and 101, both valid,
// then the same generation, grant id and stream id.
base::Error ValidateAcceptedMatchesOpen(const Control& accepted, const Control& open);

}  // namespace kestry::protocol::peerstream

#endif  // KESTRY_INTERNAL_PROTOCOL_PEERSTREAM_PEERSTREAM_H_
