// A link's Peer as a frame transport that owns the link, for a protocol
// that runs straight over the Peer and should take the link down with it
// (the three-word exchange of a temporary link).
//
//   KESTRY_ASSIGN_OR_RETURN(nativepairing::LinkPtr link, nativepairing::Connect(...));
//   auto transport = std::make_shared<nativepairing::LinkTransport>(std::move(link));
#ifndef KESTRY_INTERNAL_NATIVEPAIRING_LINK_TRANSPORT_H_
#define KESTRY_INTERNAL_NATIVEPAIRING_LINK_TRANSPORT_H_

#include <mutex>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/payload/frame_transport.h"

namespace kestry::nativepairing {

// Frames, the incoming queue and the end event are the Peer's. Close (and
// the destructor) closes the whole link, room and rendezvous client
// included: once, from any thread; always succeeds.
class LinkTransport final : public payload::FrameTransport {
 public:
  explicit LinkTransport(LinkPtr link);
  ~LinkTransport() override;
  LinkTransport(const LinkTransport&) = delete;
  LinkTransport& operator=(const LinkTransport&) = delete;

  base::Error Close() override;
  base::Queue<base::Bytes>& Incoming() override;
  base::Queue<base::Bytes>& IncomingFrames() { return Incoming(); }
  base::Error Send(const base::Context& ctx, base::ByteView frame) override;
  base::Error SendFrame(const base::Context& ctx, base::Bytes frame) { return Send(ctx, frame); }
  base::Error TrySend(base::ByteView frame) override;
  void SetWritableHook(std::function<void()> hook) override;
  const base::Event& Done() const override;

 private:
  const LinkPtr link_;
  std::once_flag once_;
};

}  // namespace kestry::nativepairing

#endif  // KESTRY_INTERNAL_NATIVEPAIRING_LINK_TRANSPORT_H_
