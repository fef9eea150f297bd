/*
 * Turns a Context into the exact bytes that separate one derived key from another. Marshal first
 * runs validate, which checks the scope, finds the feature's table row, then checks its label, its
 * lane and the ids the scope uses. The row it returns supplies the label, so a caller cannot
 * choose one. Encoding follows the same scope branches as the checks.
 */
#include "internal/protocol/keycontext/keycontext.h"

#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::keycontext {
namespace {

using base::Bytes;
using base::Error;
using base::Result;

// Only the stream and media scopes restrict the lane; the feature and grant scopes accept a
// feature on any lane.
Error validateScopeLane(uint32_t scope, std::string_view lane) {
  if (scope == ScopeStreamDirection && lane != featurecap::LaneStreamReliableOrdered &&
      lane != featurecap::LaneBulkReliableOrdered) {
    return ErrStreamFeatureLaneInvalid;
  }
  if (scope == ScopeMediaTrackEpoch && lane != featurecap::LaneMediaRTP) {
    return ErrMediaFeatureLaneInvalid;
  }
  return {};
}

Error validateDirection(uint32_t direction) {
  if (direction != InitiatorToResponder && direction != ResponderToInitiator) {
    return ErrDirectionInvalid;
  }
  return {};
}

// Accepts 1 to 64 bytes of visible ASCII, from '!' (0x21) to '~' (0x7e), so a space is refused.
Error validateLabel(std::string_view label) {
  if (label.empty() || label.size() > MaxFeatureLabelBytes) return ErrFeatureLabelInvalid;
  for (char c : label) {
    if (uint8_t(c) < 0x21 || uint8_t(c) > 0x7e) return ErrFeatureLabelInvalid;
  }
  return {};
}

// The checks in their fixed order; on success the feature's row, from which
// Marshal takes the label.
Result<const featurecap::Profile*> validate(const Context& c) {
  KESTRY_RETURN_IF_ERROR(Label(c.Scope));
  Error err;
  const featurecap::Profile* row = featurecap::FindProfile(c.Feature, &err);
  if (row == nullptr) return err;
  KESTRY_RETURN_IF_ERROR(validateLabel(row->FeatureKeyLabel));
  KESTRY_RETURN_IF_ERROR(validateScopeLane(c.Scope, row->LanePolicy));
  if (c.Scope == ScopeFeature) return row;
  if (c.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  if (c.Scope == ScopeStreamDirection) {
    if (c.StreamID.size() != IDBytes) return ErrStreamIDInvalid;
    KESTRY_RETURN_IF_ERROR(validateDirection(c.Direction));
  } else if (c.Scope == ScopeMediaTrackEpoch) {
    if (c.TrackID.size() != IDBytes) return ErrTrackIDInvalid;
    KESTRY_RETURN_IF_ERROR(validateDirection(c.Direction));
    if (c.KeyEpoch == 0) return ErrEpochInvalid;
  }
  return row;
}

// Must agree with the writes in Marshal. Six items are common; a grant adds one, a stream two more
// (9), a media track three more (10). The default is reached only for scope 4, since validate has
// refused the rest.
uint32_t itemCount(uint32_t scope) {
  switch (scope) {
    case ScopeFeature:
      return 6;
    case ScopeGrant:
      return 7;
    case ScopeStreamDirection:
      return 9;
    default:
      return 10;
  }
}

}  // namespace

Error Label(uint32_t scope) {
  if (scope < ScopeFeature || scope > ScopeMediaTrackEpoch) return ErrScopeInvalid;
  return {};
}

Result<Bytes> Marshal(const Context& c) {
  KESTRY_ASSIGN_OR_RETURN(const featurecap::Profile* row, validate(c));
  cbor::Encoder enc;
  enc.Array(itemCount(c.Scope));
  enc.Uint(ContextTag);
  enc.Uint(ContextVersion);
  enc.Uint(c.Scope);
  enc.Uint(c.Generation);
  enc.Uint(c.Feature);
  enc.Bytes(base::AsBytes(row->FeatureKeyLabel));
  if (c.Scope >= ScopeGrant) enc.Bytes(c.GrantID);
  if (c.Scope == ScopeStreamDirection) {
    enc.Bytes(c.StreamID);
    enc.Uint(c.Direction);
  } else if (c.Scope == ScopeMediaTrackEpoch) {
    enc.Bytes(c.TrackID);
    enc.Uint(c.Direction);
    enc.Uint(c.KeyEpoch);
  }
  return enc.Output();
}

}  // namespace kestry::protocol::keycontext
