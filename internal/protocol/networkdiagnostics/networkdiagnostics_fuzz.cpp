// Round trip of the network-diagnostics records: whatever a strict reader accepts
// must be exactly what its writer makes of the decoded value, and opening
// arbitrary bytes as a frame must fail cleanly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"

namespace nd = kestry::protocol::networkdiagnostics;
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
    ctx.DiagnosticsID = r->Header.DiagnosticsID;
    ctx.DiagnosticsGeneration = r->Header.DiagnosticsGeneration;
    ctx.OperationSet = r->Header.OperationSet;
    ctx.MinimumIntervalMS = r->Header.MinimumIntervalMS;
    ctx.MaximumSnapshots = r->Header.MaximumSnapshots;
    const kestry::base::Bytes key(nd::RootKeyBytes, 0x42);
    if (nd::Open(key, ctx, in).ok()) abort();  // forging a tag is not expected
  }
  return 0;
}
