// Round trip of every playback decoder: whatever a strict reader accepts must
// be exactly what its writer makes of the decoded value. Frames also go
// through a receiver, which must refuse or accept without crashing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/playback/playback.h"

namespace {

namespace playback = kestry::protocol::playback;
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
  RoundTrip(in, playback::UnmarshalResourceDescriptor, [](const playback::ResourceDescriptor& v) {
    return playback::MarshalResourceDescriptor(v);
  });
  RoundTrip(
      in, [](ByteView b) { return playback::UnmarshalOperation(b, 86400000); },
      [](const playback::Operation& v) { return playback::MarshalOperation(v, 86400000); });
  RoundTrip(in, playback::UnmarshalEncrypted,
            [](const playback::EncryptedRecord& v) { return playback::MarshalEncrypted(v); });

  static const Bytes root(64, 7);
  playback::ReceiverContext ctx;
  ctx.Context = {1, Bytes(16, 1), Bytes(16, 2), 1, Bytes(16, 3), 1, Bytes(32, 4), 60000};
  ctx.ControllerDirection = 1;
  ctx.SnapshotInterval = 2;
  auto receiver = playback::NewReceiver(root, ctx);
  if (!receiver.ok()) abort();
  (void)(*receiver)->Receive(in);
  return 0;
}
