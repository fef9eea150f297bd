/*
 * Turns stream-control records into canonical CBOR arrays and back, and compares an open with its
 * grant or an acceptance with its open. All four public functions pass through validate: Marshal
 * before it writes, Unmarshal after it has read, the two comparisons before they compare.
 * itemCount, carriesGrant and carriesReason describe each kind's layout for both directions, so a
 * change to a layout belongs there. Nothing is kept between calls.
 */
#include "internal/protocol/peerstream/peerstream.h"

#include <algorithm>

#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::peerstream {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

// Item count of each kind; 0 for a kind outside 101 to 106.
uint32_t itemCount(uint32_t kind) {
  switch (kind) {
    case OpenKind:
      return 6;
    case AcceptedKind:
    case RejectedKind:
    case ResetKind:
    case ClosedKind:
      return 5;
    case HalfCloseKind:
      return 4;
    default:
      return 0;
  }
}

bool carriesGrant(uint32_t kind) { return kind == OpenKind || kind == AcceptedKind; }
bool carriesReason(uint32_t kind) {
  return kind == RejectedKind || kind == ResetKind || kind == ClosedKind;
}

bool isStreamLane(std::string_view lane) {
  return lane == featurecap::LaneStreamReliableOrdered ||
         lane == featurecap::LaneBulkReliableOrdered ||
         lane == featurecap::LaneEventReliableOrdered || lane == featurecap::LaneStateReplication;
}

// The stream id comes before the switch, so its error wins over a bad grant id and even over an
// unknown kind.
Error validate(const Control& c) {
  if (c.StreamID.size() != IDBytes) return ErrStreamIDInvalid;
  switch (c.Kind) {
    case OpenKind: {
      if (c.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
      if (!featurecap::IsKnownFeature(c.Feature)) return ErrFeatureInvalid;
      // A known feature can still lack a profile row, hence a code of its own: the tests get it
      // for 769, while 6 is not known at all.
      const featurecap::Profile* row = featurecap::FindProfile(c.Feature, nullptr);
      if (row == nullptr) return ErrFeatureProfileUnavailable;
      if (!isStreamLane(row->LanePolicy)) return ErrStreamFeatureLaneInvalid;
      return {};
    }
    case AcceptedKind:
      if (c.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
      return {};
    case HalfCloseKind:
      return {};
    case RejectedKind:
    case ResetKind:
    case ClosedKind:
      if (c.ReasonCode > MaxReasonCode) return ErrReasonCodeInvalid;
      return {};
    default:
      return ErrKindUnknown;
  }
}

}  // namespace

Result<Bytes> Marshal(const Control& c) {
  // Also keeps itemCount from returning 0 below, as an unknown kind fails here.
  KESTRY_RETURN_IF_ERROR(validate(c));
  cbor::Encoder enc;
  enc.Array(itemCount(c.Kind));
  enc.Uint(c.Kind);
  enc.Uint(Version);
  enc.Uint(c.Generation);
  if (carriesGrant(c.Kind)) enc.Bytes(c.GrantID);
  enc.Bytes(c.StreamID);
  if (c.Kind == OpenKind) enc.Uint(c.Feature);
  if (carriesReason(c.Kind)) enc.Uint(c.ReasonCode);
  return enc.Output();
}

Result<Control> Unmarshal(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoder(data));
  KESTRY_ASSIGN_OR_RETURN(uint32_t count, dec.ArrayLength(ErrFrameInvalid));
  Control c;
  KESTRY_ASSIGN_OR_RETURN(c.Kind, dec.Uint32(ErrKindUnknown));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(c.Generation, dec.Uint32(ErrGenerationInvalid));
  // The kind is judged only after version and generation are read, so their errors come first. An
  // unknown kind is reported before the count is compared; kind 102 in a six-item array wants 5
  // and is a frame error.
  const uint32_t want = itemCount(c.Kind);
  if (want == 0) return ErrKindUnknown;
  if (count != want) return ErrFrameInvalid;
  if (carriesGrant(c.Kind)) {
    KESTRY_ASSIGN_OR_RETURN(c.GrantID, dec.BytesExact(IDBytes, ErrGrantIDInvalid));
  }
  KESTRY_ASSIGN_OR_RETURN(c.StreamID, dec.BytesExact(IDBytes, ErrStreamIDInvalid));
  if (c.Kind == OpenKind) {
    KESTRY_ASSIGN_OR_RETURN(c.Feature, dec.Uint32(ErrFeatureInvalid));
  }
  if (carriesReason(c.Kind)) {
    KESTRY_ASSIGN_OR_RETURN(c.ReasonCode, dec.Uint32(ErrReasonCodeInvalid));
  }
  KESTRY_RETURN_IF_ERROR(dec.Done());
  // Id lengths were enforced while reading; this adds the feature, lane and reason range rules.
  KESTRY_RETURN_IF_ERROR(validate(c));
  KESTRY_ASSIGN_OR_RETURN(Bytes again, Marshal(c));
  // Encoding the result again must give the input byte for byte. The four-iterator form of
  // std::equal compares lengths too.
  if (!std::equal(again.begin(), again.end(), data.begin(), data.end())) return ErrNonCanonical;
  return c;
}

Error ValidateOpenWithinGrant(const Control& open, const featurecap::Grant& grant) {
  if (open.Kind != OpenKind) return ErrKindMismatch;
  // Runs before the comparisons, so a malformed id gets its own error instead of a mismatch.
  KESTRY_RETURN_IF_ERROR(validate(open));
  if (open.Generation != grant.Generation) return ErrGenerationMismatch;
  if (open.GrantID != grant.GrantID) return ErrGrantBindingMismatch;
  if (open.Feature != grant.Feature) return ErrFeatureMismatch;
  return {};
}

Error ValidateAcceptedMatchesOpen(const Control& accepted, const Control& open) {
  if (accepted.Kind != AcceptedKind || open.Kind != OpenKind) return ErrKindMismatch;
  KESTRY_RETURN_IF_ERROR(validate(accepted));
  KESTRY_RETURN_IF_ERROR(validate(open));
  if (accepted.Generation != open.Generation) return ErrGenerationMismatch;
  if (accepted.GrantID != open.GrantID) return ErrGrantBindingMismatch;
  if (accepted.StreamID != open.StreamID) return ErrStreamBindingMismatch;
  return {};
}

}  // namespace kestry::protocol::peerstream
