// Round trip of every shared-cursor decoder: whatever a strict reader accepts
// must be exactly what its writer makes of the decoded value. Datagrams also
// go through a receiver, which must refuse or answer without crashing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/sharedcursor/sharedcursor.h"

namespace {

namespace sharedcursor = kestry::protocol::sharedcursor;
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
  RoundTrip(in, sharedcursor::UnmarshalSurfaceDescriptor,
            [](const sharedcursor::SurfaceDescriptor& v) {
              return sharedcursor::MarshalSurfaceDescriptor(v);
            });
  RoundTrip(in, sharedcursor::UnmarshalPayload,
            [](const sharedcursor::Payload& v) { return sharedcursor::MarshalPayload(v); });
  RoundTrip(in, sharedcursor::UnmarshalDatagram,
            [](const sharedcursor::Datagram& v) { return sharedcursor::MarshalDatagram(v); });

  static const Bytes root(32, 7);
  const sharedcursor::ReceiverContext ctx{{1, Bytes(16, 1), Bytes(16, 2), 1}, Bytes(16, 3), 1};
  auto receiver = sharedcursor::NewReceiver(root, ctx);
  if (!receiver.ok()) abort();
  auto got = (*receiver)->Receive(in);
  if (got.ok() && got->Result != sharedcursor::ResultAccepted && !got->Payload.SurfaceID.empty()) {
    abort();
  }
  return 0;
}
