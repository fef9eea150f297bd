// The key context: the canonical record (tag 128) that binds a derived key
// to exactly one use. It never travels: both ends build the same Context
// from values they already share and feed Marshal's bytes to HKDF as info.
//
//   keycontext::Context c{.Scope = keycontext::ScopeStreamDirection,
//                         .Generation = generation, .Feature = featurecap::Message,
//                         .GrantID = grant, .StreamID = stream,
//                         .Direction = keycontext::InitiatorToResponder};
//   KESTRY_ASSIGN_OR_RETURN(base::Bytes info, keycontext::Marshal(c));
//
// There is no reader: nobody ever decodes a key context.
#ifndef KESTRY_INTERNAL_PROTOCOL_KEYCONTEXT_KEYCONTEXT_H_
#define KESTRY_INTERNAL_PROTOCOL_KEYCONTEXT_KEYCONTEXT_H_

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/protocol/featurecap/featurecap.h"

namespace kestry::protocol::keycontext {

inline constexpr uint32_t ContextTag = 128;
inline constexpr uint32_t ContextVersion = 1;
inline constexpr uint32_t ScopeFeature = 1;
inline constexpr uint32_t ScopeGrant = 2;
inline constexpr uint32_t ScopeStreamDirection = 3;
inline constexpr uint32_t ScopeMediaTrackEpoch = 4;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr size_t IDBytes = 16;
inline constexpr size_t MaxFeatureLabelBytes = 64;

inline const base::Error ErrScopeInvalid = base::Error::New("PEER_SESSION_V2_KEY_SCOPE_INVALID");
inline const base::Error ErrFeatureLabelInvalid =
    base::Error::New("PEER_SESSION_V2_KEY_FEATURE_LABEL_INVALID");
inline const base::Error ErrStreamFeatureLaneInvalid =
    base::Error::New("PEER_SESSION_V2_KEY_STREAM_FEATURE_LANE_INVALID");
inline const base::Error ErrMediaFeatureLaneInvalid =
    base::Error::New("PEER_SESSION_V2_KEY_MEDIA_FEATURE_LANE_INVALID");
inline const base::Error ErrGrantIDInvalid =
    base::Error::New("PEER_SESSION_V2_KEY_GRANT_ID_INVALID");
inline const base::Error ErrStreamIDInvalid =
    base::Error::New("PEER_SESSION_V2_KEY_STREAM_ID_INVALID");
inline const base::Error ErrTrackIDInvalid =
    base::Error::New("PEER_SESSION_V2_KEY_TRACK_ID_INVALID");
inline const base::Error ErrDirectionInvalid =
    base::Error::New("PEER_SESSION_V2_KEY_DIRECTION_INVALID");
inline const base::Error ErrEpochInvalid = base::Error::New("PEER_SESSION_V2_KEY_EPOCH_INVALID");

// Fields a scope does not use are neither checked nor encoded.
struct Context {
  uint32_t Scope = 0;
  uint32_t Generation = 0;
  featurecap::Feature Feature = 0;
  base::Bytes GrantID;
  base::Bytes StreamID;
  base::Bytes TrackID;
  uint32_t Direction = 0;
  uint32_t KeyEpoch = 0;
};

// The canonical bytes of `context` after its checks, or the first failing
// check's code (the feature table's code for a feature without a row).
// Scope 1 encodes 6 items, scope 2 seven, scope 3 nine, scope 4 ten.
base::Result<base::Bytes> Marshal(const Context& context);

// The scope check alone: "PEER_SESSION_V2_KEY_SCOPE_INVALID" outside 1 to 4.
base::Error Label(uint32_t scope);

}  // namespace kestry::protocol::keycontext

#endif  // KESTRY_INTERNAL_PROTOCOL_KEYCONTEXT_KEYCONTEXT_H_
