// Round trip of the device-health records: whatever a strict reader accepts
// must be exactly what its writer makes of the decoded value, and opening
// arbitrary bytes as a frame must fail cleanly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/devicehealth/devicehealth.h"

namespace dh = kestry::protocol::devicehealth;
using kestry::base::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  if (auto d = dh::UnmarshalResourceDescriptor(in); d.ok()) {
    auto again = dh::MarshalResourceDescriptor(*d);
    if (!again.ok() || !std::equal(again->begin(), again->end(), in.begin(), in.end())) abort();
  }
  if (auto s = dh::UnmarshalSnapshot(in); s.ok()) {
    auto again = dh::MarshalSnapshot(*s);
    if (!again.ok() || !std::equal(again->begin(), again->end(), in.begin(), in.end())) abort();
  }
  if (auto r = dh::UnmarshalEncrypted(in); r.ok()) {
    auto again = dh::MarshalEncrypted(*r);
    if (!again.ok() || !std::equal(again->begin(), again->end(), in.begin(), in.end())) abort();
    auto aad = dh::MarshalAAD(r->Header);
    if (!aad.ok() || *aad != r->AAD) abort();
    dh::Context ctx;
    ctx.Generation = r->Header.Generation;
    ctx.GrantID = r->Header.GrantID;
    ctx.LaneID = r->Header.LaneID;
    ctx.Direction = r->Header.Direction;
    ctx.HealthID = r->Header.HealthID;
    ctx.HealthGeneration = r->Header.HealthGeneration;
    ctx.FieldSet = r->Header.FieldSet;
    ctx.MinimumIntervalMS = r->Header.MinimumIntervalMS;
    ctx.MaximumSnapshots = r->Header.MaximumSnapshots;
    const kestry::base::Bytes key(dh::RootKeyBytes, 0x42);
    if (dh::Open(key, ctx, in).ok()) abort();  // forging a tag is not expected
  }
  return 0;
}
