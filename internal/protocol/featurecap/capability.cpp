/*
 * Converts feature advertisements, requests, grants and revocations to and from CBOR arrays that
 * begin with the same leader of tag, version and generation. Marshalling validates the value
 * before writing a byte. Unmarshalling reads the items in the same fixed order, requires the input
 * to end there, and accepts the value if encoding it again reproduces the input. A final check
 * compares a grant with the request it answers. The functions share no mutable state, but the
 * field order and item counts of the two directions must be changed together.
 */
#include "internal/protocol/featurecap/capability.h"

#include <algorithm>

#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::featurecap {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

// These counts include the three leader items: a request has 3 + 6, a grant 3 + 7, a revocation 3
// + 2. An advertisement has 3 + 1 because its feature list is one nested array, whatever its
// length.
constexpr uint32_t AdvertisementItems = 4;
constexpr uint32_t RequestItems = 9;
constexpr uint32_t GrantItems = 10;
constexpr uint32_t RevokeItems = 5;

// An empty set passes. Elements are checked one after another, so the first bad one decides the
// error.
Error validateFeatureSet(const std::vector<Feature>& features) {
  if (features.size() > ProfileCount) return ErrSetInvalid;
  for (size_t i = 0; i < features.size(); ++i) {
    if (!IsKnownFeature(features[i])) return ErrUnknown;
    if (!IsRequestableFeature(features[i])) return ErrProfileUnavailable;
    // Strictly ascending order gives a set a single encoding and also refuses duplicates: {2, 2}
    // fails because 2 <= 2.
    if (i > 0 && features[i] <= features[i - 1]) return ErrNonCanonical;
  }
  return {};
}

// Steps shared by requests and grants once their ids have been checked:
// the feature's row, the descriptor and the three limits.
Error validateLimits(Feature feature, ByteView descriptor, uint32_t duration_ms,
                     uint32_t max_streams, uint32_t max_bytes) {
  // FindProfile fills this in when it returns null, so its reason for refusing the feature reaches
  // the caller unchanged.
  Error err;
  const Profile* row = FindProfile(feature, &err);
  if (row == nullptr) return err;
  // The descriptor is opaque here; its size is bounded but its contents are not examined, and an
  // empty one passes.
  if (descriptor.size() > MaxResourceBytes) return ErrResourceInvalid;
  // Both ends are inclusive. The lower bound is common to the features, while the upper one comes
  // from the feature's row, as do the stream and byte limits below, where zero is refused.
  if (duration_ms < MinDurationMS || duration_ms > row->MaximumDurationMS) {
    return ErrDurationInvalid;
  }
  if (max_streams == 0 || max_streams > row->MaximumStreams) return ErrStreamLimitInvalid;
  if (max_bytes == 0 || max_bytes > row->MaximumBytes) return ErrByteLimitInvalid;
  return {};
}

Error validateRequest(const Request& v) {
  if (v.RequestID.size() != IDBytes) return ErrRequestIDInvalid;
  return validateLimits(v.Feature, v.ResourceDescriptor, v.RequestedDurationMS, v.MaxStreams,
                        v.MaxBytes);
}

// ValidForMS takes the place that RequestedDurationMS has in a request, so both are held to the
// same profile bounds.
Error validateGrant(const Grant& v) {
  if (v.RequestID.size() != IDBytes) return ErrRequestIDInvalid;
  if (v.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  return validateLimits(v.Feature, v.ResourceDescriptor, v.ValidForMS, v.MaxStreams, v.MaxBytes);
}

// The canonical re-encoding rule: `marshal` of the decoded value must give
// the input back; its own error is returned as it is.
template <typename T, typename Marshal>
Result<T> requireCanonical(ByteView data, T value, Marshal marshal) {
  // Marshalling validates again, so a value that breaks a rule ends here with that rule's error
  // and not with ErrNonCanonical.
  Result<Bytes> again = marshal(value);
  if (!again.ok()) return again.error();
  // Passing both end iterators makes the comparison cover length as well: a re-encoding that is
  // shorter or longer than the input counts as different, with no read past either end.
  if (!std::equal(again->begin(), again->end(), data.begin(), data.end())) {
    return ErrNonCanonical;
  }
  return value;
}

// The items every record starts with: array head, tag, version, generation.
Result<uint32_t> readLeader(cbor::Decoder& dec, uint32_t items, uint32_t tag) {
  // A wrong item count or tag means some other record and gives ErrFrameInvalid; an unexpected
  // version is reported separately. The generation is returned without a further range check.
  KESTRY_RETURN_IF_ERROR(dec.Array(items, ErrFrameInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(tag, ErrFrameInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  return dec.Uint32(ErrGenerationInvalid);
}

// Must write the items in the order readLeader reads them. `items` is the total for the record, so
// the caller has to write exactly items - 3 more.
void writeLeader(cbor::Encoder& enc, uint32_t items, uint32_t tag, uint32_t generation) {
  enc.Array(items);
  enc.Uint(tag);
  enc.Uint(Version);
  enc.Uint(generation);
}

}  // namespace

Result<Bytes> MarshalAdvertisement(const Advertisement& value) {
  KESTRY_RETURN_IF_ERROR(validateFeatureSet(value.Features));
  cbor::Encoder enc;
  writeLeader(enc, AdvertisementItems, AdvertisementKind, value.Generation);
  // The narrowing cast cannot lose anything, since the set was limited to ProfileCount above.
  enc.Array(uint32_t(value.Features.size()));
  for (Feature f : value.Features) enc.Uint(f);
  return enc.Output();
}

Result<Bytes> MarshalAdvertisement(uint32_t generation, const std::vector<Feature>& features) {
  return MarshalAdvertisement(Advertisement{generation, features});
}

Result<Bytes> MarshalRequest(const Request& value) {
  KESTRY_RETURN_IF_ERROR(validateRequest(value));
  cbor::Encoder enc;
  writeLeader(enc, RequestItems, RequestKind, value.Generation);
  enc.Bytes(value.RequestID);
  enc.Uint(value.Feature);
  enc.Bytes(value.ResourceDescriptor);
  enc.Uint(value.RequestedDurationMS);
  enc.Uint(value.MaxStreams);
  enc.Uint(value.MaxBytes);
  return enc.Output();
}

Result<Bytes> MarshalGrant(const Grant& value) {
  KESTRY_RETURN_IF_ERROR(validateGrant(value));
  cbor::Encoder enc;
  writeLeader(enc, GrantItems, GrantKind, value.Generation);
  enc.Bytes(value.RequestID);
  enc.Bytes(value.GrantID);
  enc.Uint(value.Feature);
  enc.Bytes(value.ResourceDescriptor);
  enc.Uint(value.ValidForMS);
  enc.Uint(value.MaxStreams);
  enc.Uint(value.MaxBytes);
  return enc.Output();
}

// The id length is the one rule checked; the reason code is written as given.
Result<Bytes> MarshalRevoke(const Revoke& value) {
  if (value.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  cbor::Encoder enc;
  writeLeader(enc, RevokeItems, RevokeKind, value.Generation);
  enc.Bytes(value.GrantID);
  enc.Uint(value.ReasonCode);
  return enc.Output();
}

Result<Bytes> MarshalRevoke(uint32_t generation, ByteView grant_id, uint32_t reason_code) {
  return MarshalRevoke(Revoke{generation, Bytes(grant_id.begin(), grant_id.end()), reason_code});
}

Result<Advertisement> UnmarshalAdvertisement(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoder(data));
  Advertisement v;
  KESTRY_ASSIGN_OR_RETURN(v.Generation, readLeader(dec, AdvertisementItems, AdvertisementKind));
  KESTRY_ASSIGN_OR_RETURN(uint32_t count, dec.ArrayLength(ErrSetInvalid));
  // Tested before reserve and the loop, so a huge count in a short input cannot cause a large
  // allocation.
  if (count > ProfileCount) return ErrSetInvalid;
  v.Features.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    KESTRY_ASSIGN_OR_RETURN(Feature f, dec.Uint32(ErrUnknown));
    v.Features.push_back(f);
  }
  // Refuses bytes left after the last expected item, before the set rules are applied.
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(validateFeatureSet(v.Features));
  // MarshalAdvertisement is overloaded, so its bare name would not tell the template which
  // function to use; the lambda picks the one that takes the record.
  return requireCanonical(data, std::move(v),
                          [](const Advertisement& a) { return MarshalAdvertisement(a); });
}

Result<Request> UnmarshalRequest(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoder(data));
  Request v;
  KESTRY_ASSIGN_OR_RETURN(v.Generation, readLeader(dec, RequestItems, RequestKind));
  // Each read names the error for its own field, so a wrong type or size is reported against the
  // item where it occurs. The profile limits wait until the whole record is read, because they
  // depend on the feature.
  KESTRY_ASSIGN_OR_RETURN(v.RequestID, dec.BytesExact(IDBytes, ErrRequestIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(v.Feature, dec.Uint32(ErrUnknown));
  KESTRY_ASSIGN_OR_RETURN(v.ResourceDescriptor,
                          dec.BytesBounded(0, MaxResourceBytes, ErrResourceInvalid));
  KESTRY_ASSIGN_OR_RETURN(v.RequestedDurationMS, dec.Uint32(ErrDurationInvalid));
  KESTRY_ASSIGN_OR_RETURN(v.MaxStreams, dec.Uint32(ErrStreamLimitInvalid));
  KESTRY_ASSIGN_OR_RETURN(v.MaxBytes, dec.Uint32(ErrByteLimitInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(validateRequest(v));
  return requireCanonical(data, std::move(v), [](const Request& r) { return MarshalRequest(r); });
}

Result<Grant> UnmarshalGrant(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoder(data));
  Grant v;
  KESTRY_ASSIGN_OR_RETURN(v.Generation, readLeader(dec, GrantItems, GrantKind));
  KESTRY_ASSIGN_OR_RETURN(v.RequestID, dec.BytesExact(IDBytes, ErrRequestIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(v.GrantID, dec.BytesExact(IDBytes, ErrGrantIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(v.Feature, dec.Uint32(ErrUnknown));
  KESTRY_ASSIGN_OR_RETURN(v.ResourceDescriptor,
                          dec.BytesBounded(0, MaxResourceBytes, ErrResourceInvalid));
  KESTRY_ASSIGN_OR_RETURN(v.ValidForMS, dec.Uint32(ErrDurationInvalid));
  KESTRY_ASSIGN_OR_RETURN(v.MaxStreams, dec.Uint32(ErrStreamLimitInvalid));
  KESTRY_ASSIGN_OR_RETURN(v.MaxBytes, dec.Uint32(ErrByteLimitInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(validateGrant(v));
  return requireCanonical(data, std::move(v), [](const Grant& g) { return MarshalGrant(g); });
}

Result<Revoke> UnmarshalRevoke(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoder(data));
  Revoke v;
  KESTRY_ASSIGN_OR_RETURN(v.Generation, readLeader(dec, RevokeItems, RevokeKind));
  KESTRY_ASSIGN_OR_RETURN(v.GrantID, dec.BytesExact(IDBytes, ErrGrantIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(v.ReasonCode, dec.Uint32(ErrRevokeReasonInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  // No separate validation step is needed: BytesExact has fixed the id length, and MarshalRevoke
  // checks it again while re-encoding.
  return requireCanonical(data, std::move(v), [](const Revoke& r) { return MarshalRevoke(r); });
}

// Both records are validated alone first, so a malformed one is reported as such and not as a
// mismatch. Generation, request id, feature and descriptor must then be equal. The grant id has no
// counterpart in the request, so its length is all that is checked.
Error ValidateGrantWithinRequest(const Request& request, const Grant& grant) {
  KESTRY_RETURN_IF_ERROR(validateRequest(request));
  KESTRY_RETURN_IF_ERROR(validateGrant(grant));
  if (grant.Generation != request.Generation) return ErrGenerationMismatch;
  if (grant.RequestID != request.RequestID) return ErrRequestBindingMismatch;
  if (grant.Feature != request.Feature) return ErrFeatureMismatch;
  if (grant.ResourceDescriptor != request.ResourceDescriptor) return ErrResourceMismatch;
  // A grant may equal or narrow the request but not exceed it in any one limit. If 4 streams were
  // requested, 4 or 3 pass and 5 gives ErrGrantWidened, even when the profile would allow 5.
  if (grant.ValidForMS > request.RequestedDurationMS || grant.MaxStreams > request.MaxStreams ||
      grant.MaxBytes > request.MaxBytes) {
    return ErrGrantWidened;
  }
  return {};
}

}  // namespace kestry::protocol::featurecap
