/*
 * Turns lane-control records into CBOR arrays and back. Both directions share validate, so a
 * record that cannot be written cannot be read either. Unmarshal also encodes its result again and
 * compares the bytes, which leaves one accepted encoding per record.
 */
#include "internal/protocol/peerdatagram/peerdatagram.h"

#include <algorithm>

#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::peerdatagram {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

bool carriesGrant(uint32_t kind) { return kind == OpenKind || kind == AcceptedKind; }
bool carriesReason(uint32_t kind) { return kind == RejectedKind || kind == ClosedKind; }

// The order of the checks decides which error a record with several faults gets. An open also
// needs a feature whose profile uses the unordered-latest lane policy.
Error validate(const Control& c) {
  switch (c.Kind) {
    case OpenKind: {
      if (c.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
      if (c.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
      Error err;
      const featurecap::Profile* row = featurecap::FindProfile(c.Feature, &err);
      if (row == nullptr) return err;
      if (row->LanePolicy != featurecap::LaneDatagramUnorderedLatest) {
        return ErrFeatureLaneInvalid;
      }
      return {};
    }
    case AcceptedKind:
      if (c.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
      if (c.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
      return {};
    case RejectedKind:
    case ClosedKind:
      if (c.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
      if (c.ReasonCode > MaxReasonCode) return ErrReasonInvalid;
      return {};
    default:
      return ErrKindUnknown;
  }
}

}  // namespace

Result<Bytes> Marshal(const Control& c) {
  KESTRY_RETURN_IF_ERROR(validate(c));
  cbor::Encoder enc;
  // An open has six items because it carries both the grant ID and the feature. The writes below
  // must keep the order in which Unmarshal reads. Fields the kind does not carry are left out
  // without an error.
  enc.Array(c.Kind == OpenKind ? 6 : 5);
  enc.Uint(c.Kind);
  enc.Uint(Version);
  enc.Uint(c.Generation);
  if (carriesGrant(c.Kind)) enc.Bytes(c.GrantID);
  enc.Bytes(c.LaneID);
  if (c.Kind == OpenKind) enc.Uint(c.Feature);
  if (carriesReason(c.Kind)) enc.Uint(c.ReasonCode);
  return enc.Output();
}

Result<Control> Unmarshal(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoder(data));
  KESTRY_ASSIGN_OR_RETURN(uint32_t count, dec.ArrayLength(ErrControlInvalid));
  Control c;
  KESTRY_ASSIGN_OR_RETURN(c.Kind, dec.Uint32(ErrControlInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(c.Generation, dec.Uint32(ErrGenerationInvalid));
  // Runs before the count check, so an unknown kind is reported as such whatever its array length.
  if (c.Kind < OpenKind || c.Kind > ClosedKind) return ErrKindUnknown;
  if (count != (c.Kind == OpenKind ? 6u : 5u)) return ErrControlInvalid;
  if (carriesGrant(c.Kind)) {
    KESTRY_ASSIGN_OR_RETURN(c.GrantID, dec.BytesExact(IDBytes, ErrGrantIDInvalid));
  }
  KESTRY_ASSIGN_OR_RETURN(c.LaneID, dec.BytesExact(IDBytes, ErrLaneIDInvalid));
  if (c.Kind == OpenKind) {
    KESTRY_ASSIGN_OR_RETURN(c.Feature, dec.Uint32(ErrFeatureInvalid));
  }
  if (carriesReason(c.Kind)) {
    KESTRY_ASSIGN_OR_RETURN(c.ReasonCode, dec.Uint32(ErrReasonInvalid));
  }
  // Leftover bytes are reported before any fault that validate would find.
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(validate(c));
  KESTRY_ASSIGN_OR_RETURN(Bytes again, Marshal(c));
  if (!std::equal(again.begin(), again.end(), data.begin(), data.end())) return ErrNonCanonical;
  return c;
}

}  // namespace kestry::protocol::peerdatagram
