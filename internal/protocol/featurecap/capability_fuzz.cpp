// Round trip of the capability records: whatever a strict reader accepts
// must be exactly what its writer makes of the decoded value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/featurecap/capability.h"

namespace {

using kestry::base::ByteView;
namespace featurecap = kestry::protocol::featurecap;

template <typename Unmarshal, typename Marshal>
void RoundTrip(ByteView in, Unmarshal unmarshal, Marshal marshal) {
  auto value = unmarshal(in);
  if (!value.ok()) return;
  auto again = marshal(*value);
  if (!again.ok()) abort();
  if (!std::equal(again->begin(), again->end(), in.begin(), in.end())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  RoundTrip(in, featurecap::UnmarshalAdvertisement,
            [](const featurecap::Advertisement& v) { return featurecap::MarshalAdvertisement(v); });
  RoundTrip(in, featurecap::UnmarshalRequest,
            [](const featurecap::Request& v) { return featurecap::MarshalRequest(v); });
  RoundTrip(in, featurecap::UnmarshalGrant,
            [](const featurecap::Grant& v) { return featurecap::MarshalGrant(v); });
  RoundTrip(in, featurecap::UnmarshalRevoke,
            [](const featurecap::Revoke& v) { return featurecap::MarshalRevoke(v); });
  // A decoded grant checked against the request read from the same bytes
  // must not crash whatever it holds.
  auto request = featurecap::UnmarshalRequest(in);
  auto grant = featurecap::UnmarshalGrant(in);
  if (request.ok()) {
    featurecap::Grant g;
    g.Generation = request->Generation;
    g.RequestID = request->RequestID;
    g.GrantID = request->RequestID;
    g.Feature = request->Feature;
    g.ResourceDescriptor = request->ResourceDescriptor;
    g.ValidForMS = request->RequestedDurationMS;
    g.MaxStreams = request->MaxStreams;
    g.MaxBytes = request->MaxBytes;
    if (!featurecap::ValidateGrantWithinRequest(*request, g).ok()) abort();
  }
  if (grant.ok())
    featurecap::ValidateGrantWithinRequest(featurecap::Request{}, *grant).IgnoreError();
  return 0;
}
