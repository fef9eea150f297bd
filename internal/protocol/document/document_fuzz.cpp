// Round trip of every document decoder: whatever a strict reader accepts must
// be exactly what its writer makes of the decoded value. Frames also go
// through a receiver, which must refuse or accept without crashing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/document/document.h"

namespace {

namespace document = kestry::protocol::document;
using kestry::base::Bytes;
using kestry::base::ByteView;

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
  RoundTrip(in, document::UnmarshalResourceDescriptor, [](const document::ResourceDescriptor& v) {
    return document::MarshalResourceDescriptor(v);
  });
  RoundTrip(in, document::UnmarshalOperation,
            [](const document::Operation& v) { return document::MarshalOperation(v); });
  RoundTrip(in, document::UnmarshalEncrypted,
            [](const document::EncryptedRecord& v) { return document::MarshalEncrypted(v); });
  auto rec = document::UnmarshalEncrypted(in);
  if (rec.ok() && rec->AAD != *document::MarshalAAD(rec->Header)) abort();

  static const Bytes root(32, 7);
  document::ReceiverContext ctx;
  ctx.Context = {1, Bytes(16, 1), Bytes(16, 2), 1};
  ctx.DocumentID = Bytes(16, 3);
  ctx.DocumentGeneration = 1;
  ctx.WriterDirection = 1;
  ctx.SnapshotInterval = 2;
  auto receiver = document::NewReceiver(root, ctx);
  if (!receiver.ok()) abort();
  (void)(*receiver)->Receive(in);
  return 0;
}
