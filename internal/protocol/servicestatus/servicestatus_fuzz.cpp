// Round trip of the service-status records: whatever a strict reader accepts
// must be exactly what its writer makes of the decoded value, and opening
// arbitrary bytes as a frame must fail cleanly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/servicestatus/servicestatus.h"

namespace nd = kestry::protocol::servicestatus;
using kestry::base::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  if (auto d = nd::UnmarshalResourceDescriptor(in); d.ok()) {
    auto again = nd::MarshalResourceDescriptor(*d);
    if (!again.ok() || !std::equal(again->begin(), again->end(), in.begin(), in.end())) abort();
  }
  if (auto s = nd::UnmarshalSnapshot(in); s.ok()) {
    auto again = nd::MarshalSnapshot(*s);
    if (!again.ok() || !std::equal(again->begin(), again->end(), in.begin(), in.end())) abort();
  }
  if (auto r = nd::UnmarshalEncrypted(in); r.ok()) {
    auto again = nd::MarshalEncrypted(*r);
    if (!again.ok() || !std::equal(again->begin(), again->end(), in.begin(), in.end())) abort();
    auto aad = nd::MarshalAAD(r->Header);
    if (!aad.ok() || *aad != r->AAD) abort();
    nd::Context ctx;
    ctx.Generation = r->Header.Generation;
    ctx.GrantID = r->Header.GrantID;
    ctx.LaneID = r->Header.LaneID;
    ctx.Direction = r->Header.Direction;
    ctx.StatusID = r->Header.StatusID;
    ctx.StatusGeneration = r->Header.StatusGeneration;
    ctx.ServiceIdentifier = r->Header.ServiceIdentifier;
    ctx.FieldSet = r->Header.FieldSet;
    ctx.MinimumIntervalMS = r->Header.MinimumIntervalMS;
    ctx.MaximumSnapshots = r->Header.MaximumSnapshots;
    ctx.MaximumSealedBytes = r->Header.MaximumSealedBytes;
    const kestry::base::Bytes key(nd::RootKeyBytes, 0x42);
    if (nd::OpenRecord(key, ctx, *r).ok()) abort();  // forging a tag is not expected
  }
  return 0;
}
