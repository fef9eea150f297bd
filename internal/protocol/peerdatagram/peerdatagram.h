// Lane-control records (tags 112 to 115): open, accept, refuse and end one
// unordered datagram lane that a grant allows.
//
//   112 open      [112, 1, Generation, GrantID, LaneID, Feature]
//   113 accepted  [113, 1, Generation, GrantID, LaneID]
//   114 rejected  [114, 1, Generation, LaneID, ReasonCode]
//   115 closed    [115, 1, Generation, LaneID, ReasonCode]
//
// Unlike the stream family, the grant id is checked before the lane id and
// an unusable feature is reported with the feature table's own codes.
#ifndef KESTRY_INTERNAL_PROTOCOL_PEERDATAGRAM_PEERDATAGRAM_H_
#define KESTRY_INTERNAL_PROTOCOL_PEERDATAGRAM_PEERDATAGRAM_H_

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/protocol/featurecap/featurecap.h"

namespace kestry::protocol::peerdatagram {

inline constexpr uint32_t OpenKind = 112;
inline constexpr uint32_t AcceptedKind = 113;
inline constexpr uint32_t RejectedKind = 114;
inline constexpr uint32_t ClosedKind = 115;
inline constexpr uint32_t Version = 1;
inline constexpr size_t IDBytes = 16;
inline constexpr uint32_t MaxReasonCode = 65535;

inline const base::Error ErrControlInvalid =
    base::Error::New("PEER_SESSION_V2_DATAGRAM_CONTROL_INVALID");
inline const base::Error ErrKindUnknown =
    base::Error::New("PEER_SESSION_V2_DATAGRAM_CONTROL_KIND_UNKNOWN");
inline const base::Error ErrVersionMismatch =
    base::Error::New("PEER_SESSION_V2_DATAGRAM_CONTROL_VERSION_MISMATCH");
inline const base::Error ErrGenerationInvalid =
    base::Error::New("PEER_SESSION_V2_DATAGRAM_GENERATION_INVALID");
inline const base::Error ErrGrantIDInvalid =
    base::Error::New("PEER_SESSION_V2_DATAGRAM_GRANT_ID_INVALID");
inline const base::Error ErrLaneIDInvalid =
    base::Error::New("PEER_SESSION_V2_DATAGRAM_LANE_ID_INVALID");
inline const base::Error ErrFeatureInvalid =
    base::Error::New("PEER_SESSION_V2_DATAGRAM_FEATURE_INVALID");
inline const base::Error ErrFeatureLaneInvalid =
    base::Error::New("PEER_SESSION_V2_DATAGRAM_FEATURE_LANE_INVALID");
inline const base::Error ErrReasonInvalid =
    base::Error::New("PEER_SESSION_V2_DATAGRAM_REASON_INVALID");
inline const base::Error ErrNonCanonical =
    base::Error::New("PEER_SESSION_V2_DATAGRAM_CONTROL_NON_CANONICAL");

struct Control {
  uint32_t Kind = 0;
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  featurecap::Feature Feature = 0;
  uint32_t ReasonCode = 0;

  friend bool operator==(const Control&, const Control&) = default;
};

// The kind's checks, then its canonical bytes.
base::Result<base::Bytes> Marshal(const Control& control);
// The exact canonical record of one kind that passes the same checks.
base::Result<Control> Unmarshal(base::ByteView data);

}  // namespace kestry::protocol::peerdatagram

#endif  // KESTRY_INTERNAL_PROTOCOL_PEERDATAGRAM_PEERDATAGRAM_H_
