// Round trip of every annotation decoder: whatever a strict reader accepts
// must be exactly what its writer makes of the decoded value. Frames also go
// through a receiver, which must refuse or accept without crashing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/annotation/annotation.h"

namespace {

namespace annotation = kestry::protocol::annotation;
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
  RoundTrip(in, annotation::UnmarshalSurfaceDescriptor, [](const annotation::SurfaceDescriptor& v) {
    return annotation::MarshalSurfaceDescriptor(v);
  });
  RoundTrip(in, annotation::UnmarshalEvent,
            [](const annotation::Event& v) { return annotation::MarshalEvent(v); });
  RoundTrip(in, annotation::UnmarshalEncrypted,
            [](const annotation::EncryptedEvent& v) { return annotation::MarshalEncrypted(v); });

  static const Bytes root(32, 7);
  const annotation::ReceiverContext ctx{{1, Bytes(16, 1), Bytes(16, 2), 1}, Bytes(16, 3), 1};
  auto receiver = annotation::NewReceiver(root, ctx);
  if (!receiver.ok()) abort();
  (void)(*receiver)->Receive(in);
  auto event = annotation::UnmarshalEvent(in);
  if (event.ok()) (void)(*receiver)->Check(*event);
  return 0;
}
