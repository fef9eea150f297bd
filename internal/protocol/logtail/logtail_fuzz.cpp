// Round trip of the log-tail records: whatever a strict reader accepts must
// be exactly what its writer makes of the decoded value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/logtail/logtail.h"

namespace lt = kestry::protocol::logtail;
using kestry::base::ByteView;

// Feeds the same bytes to the three strict readers in turn and aborts when an accepted value does
// not write back to identical bytes, which would mean two encodings share one meaning. A decoded
// frame must also have stored AAD equal to the AAD rebuilt from its header, and must then fail to
// open.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  if (auto d = lt::UnmarshalResourceDescriptor(in); d.ok()) {
    auto again = lt::MarshalResourceDescriptor(*d);
    if (!again.ok() || !std::equal(again->begin(), again->end(), in.begin(), in.end())) abort();
  }
  if (auto e = lt::UnmarshalEvent(in); e.ok()) {
    auto again = lt::MarshalEvent(*e);
    if (!again.ok() || !std::equal(again->begin(), again->end(), in.begin(), in.end())) abort();
  }
  if (auto r = lt::UnmarshalEncrypted(in); r.ok()) {
    auto again = lt::MarshalEncrypted(*r);
    if (!again.ok() || !std::equal(again->begin(), again->end(), in.begin(), in.end())) abort();
    auto aad = lt::MarshalAAD(r->Header);
    if (!aad.ok() || *aad != r->AAD) abort();
    lt::Context ctx;
    const lt::Header& h = r->Header;
    ctx.Generation = h.Generation;
    ctx.GrantID = h.GrantID;
    ctx.LaneID = h.LaneID;
    ctx.Direction = h.Direction;
    ctx.TailID = h.TailID;
    ctx.TailGeneration = h.TailGeneration;
    ctx.SourceIdentifier = h.SourceIdentifier;
    ctx.FieldSet = h.FieldSet;
    ctx.MinimumIntervalMS = h.MinimumIntervalMS;
    ctx.MaximumEvents = h.MaximumEvents;
    ctx.MaximumSealedBytes = h.MaximumSealedBytes;
    ctx.SourceGeneration = h.SourceGeneration;
    const kestry::base::Bytes key(lt::RootKeyBytes, 0x42);
    // The context is copied from the frame's own header, so the binding comparisons have nothing
    // to object to, and refusal has to come from the cryptographic or payload checks.
    if (lt::OpenRecord(key, ctx, *r).ok()) abort();
  }
  return 0;
}
