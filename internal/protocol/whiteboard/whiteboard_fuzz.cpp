// Round trip of every whiteboard decoder: whatever a strict reader accepts
// must be exactly what its writer makes of the decoded value. Frames also go
// through a receiver, which must refuse or accept without crashing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/whiteboard/whiteboard.h"

namespace {

namespace whiteboard = kestry::protocol::whiteboard;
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
  RoundTrip(in, whiteboard::UnmarshalResourceDescriptor,
            [](const whiteboard::ResourceDescriptor& v) {
              return whiteboard::MarshalResourceDescriptor(v);
            });
  RoundTrip(in, whiteboard::UnmarshalOperation,
            [](const whiteboard::Operation& v) { return whiteboard::MarshalOperation(v); });
  RoundTrip(in, whiteboard::UnmarshalEncrypted,
            [](const whiteboard::EncryptedRecord& v) { return whiteboard::MarshalEncrypted(v); });

  static const Bytes root(32, 7);
  whiteboard::ReceiverContext ctx;
  ctx.Context = {1, Bytes(16, 1), Bytes(16, 2), 1};
  ctx.BoardID = Bytes(16, 3);
  ctx.BoardGeneration = 1;
  ctx.WriterDirection = 1;
  ctx.SnapshotInterval = 2;
  auto receiver = whiteboard::NewReceiver(root, ctx);
  if (!receiver.ok()) abort();
  (void)(*receiver)->Receive(in);
  // Any decodable operation checked against an empty replica must not crash.
  auto op = whiteboard::UnmarshalOperation(in);
  if (op.ok()) (void)(*receiver)->Check(*op);
  return 0;
}
