// Round trip of the bundle records: whatever a strict reader accepts must be
// exactly what its writer makes of the decoded value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"

namespace db = kestry::protocol::diagnosticbundle;
using kestry::base::ByteView;

namespace {
template <typename U, typename M>
void RoundTrip(ByteView in, U unmarshal, M marshal) {
  auto v = unmarshal(in);
  if (!v.ok()) return;
  auto again = marshal(*v);
  if (!again.ok() || !std::equal(again->begin(), again->end(), in.begin(), in.end())) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  RoundTrip(in, db::UnmarshalResourceDescriptor, db::MarshalResourceDescriptor);
  RoundTrip(in, db::UnmarshalDocument, db::MarshalDocument);
  RoundTrip(in, db::UnmarshalLogSequence, db::MarshalLogSequence);
  RoundTrip(in, db::UnmarshalEncryptedChunk, db::MarshalEncryptedChunk);
  for (uint32_t section = 1; section <= 4; ++section) {
    (void)db::CollectedFieldsForPayload(section, in);
  }
  return 0;
}
