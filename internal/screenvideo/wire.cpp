/*
 * Builds and parses the session's binary messages and runs the hello exchange that opens a
 * session. Integers travel big-endian, and the fixed-size messages start with a four-byte tag.
 * negotiate sends this side's hello, then takes the peer's through recv, which turns a bare stop
 * or failure tag into an error before its caller sees a message.
 */
#include "internal/screenvideo/wire.h"

#include <cstring>

#include "internal/screenvideo/frame_header.h"

namespace kestry::screenvideo {

namespace {
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
}  // namespace

// The caller must already know that at + 4 bytes exist, because nothing here checks the length.
uint32_t ReadU32(base::ByteView b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}
uint16_t ReadU16(base::ByteView b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

bool HasTag(base::ByteView m, std::string_view tag) {
  return m.size() >= tag.size() && std::memcmp(m.data(), tag.data(), tag.size()) == 0;
}

std::string HelloText(bool provider, bool remote) {
  std::string s(remote ? RemoteProfile : ScreenProfile);
  s += provider ? "provider" : "viewer";
  return s;
}

std::array<uint8_t, 16> Binary(const Frame& f) { return EncodeFrameHeader(FrameHeaderOf(f)); }

base::Bytes ChunkMessage(const std::array<uint8_t, 16>& header, uint32_t total, uint32_t offset,
                         base::ByteView chunk) {
  base::Bytes m(ChunkHeaderBytes + chunk.size());
  std::memcpy(m.data(), header.data(), header.size());
  PutU32(&m[16], total);
  PutU32(&m[20], offset);
  // The guard keeps a possibly null data pointer of an empty view away from memcpy, which is
  // undefined even for zero bytes.
  if (!chunk.empty()) std::memcpy(m.data() + ChunkHeaderBytes, chunk.data(), chunk.size());
  return m;
}

base::Bytes AckMessage(uint32_t sequence) {
  base::Bytes m(8);
  std::memcpy(m.data(), TagAck.data(), 4);
  PutU32(&m[4], sequence);
  return m;
}

base::Result<ReceiverReport> ParseReceiverReport(base::ByteView m) {
  // The exact length is tested first, so the reads at 4 and 8 stay inside the message.
  if (m.size() != 12 || !HasTag(m, TagReceiverReport)) return ErrProtocol;
  ReceiverReport r{ReadU32(m, 4), ReadU32(m, 8)};
  if (r.Pending > 128 || r.DelayMS > 2000) return ErrProtocol;
  return r;
}

base::Bytes ReceiverReportMessage(const ReceiverReport& r) {
  base::Bytes m(12);
  std::memcpy(m.data(), TagReceiverReport.data(), 4);
  PutU32(&m[4], r.Pending);
  PutU32(&m[8], r.DelayMS);
  return m;
}

base::Result<base::SecretBytes> recv(const base::Context& ctx, Channel& ch,
                                     std::optional<base::TimePoint> deadline) {
  base::SecretBytes m;
  if (deadline) {
    auto r = ch.Incoming().PopUntil(ctx, *deadline);
    if (!r.ok()) return Is(r.error(), base::ErrQueueClosed) ? ErrPeerClosed : r.error();
    // An ok result holding no value means the deadline passed with nothing queued.
    if (!r->has_value()) return base::ErrDeadlineExceeded;
    m = std::move(**r);
  } else {
    auto r = ch.Incoming().Pop(ctx);
    if (!r.ok()) return Is(r.error(), base::ErrQueueClosed) ? ErrPeerClosed : r.error();
    m = std::move(*r);
  }
  // Only a message of exactly four bytes can be a stop or failure; "OSS1x" goes back to the caller
  // as ordinary data.
  if (m.size() == 4) {
    if (HasTag(m.view(), TagStop)) return ErrStopped;
    if (HasTag(m.view(), TagFailed)) return ErrPeerFailed;
  }
  return m;
}

base::Error sendControl(const base::ContextPtr& ctx, Channel& ch, base::ByteView m,
                        const Timings& t) {
  auto [sctx, cancel] = base::WithTimeout(ctx, t.Scaled(t.control_send));
  base::Error err = ch.Send(*sctx, m);
  cancel();
  return err;
}

base::Error negotiate(const base::ContextPtr& ctx, Channel& ch, bool provider, bool remote,
                      const Timings& t) {
  {
    std::string hello = HelloText(provider, remote);
    auto [sctx, cancel] = base::WithTimeout(ctx, t.Scaled(t.hello_send));
    base::Error err = ch.Send(*sctx, base::AsBytes(hello));
    cancel();
    if (err) return err;
  }
  // The wait starts after the send has finished, so a slow send does not eat into it.
  auto m = recv(*ctx, ch, base::Clock::now() + t.Scaled(t.hello_wait));
  if (!m.ok()) {
    // The same error could come from the session's own context ending, so it counts as an approval
    // time-out only while that context is still live.
    if (Is(m.error(), base::ErrDeadlineExceeded) && !ctx->IsDone()) return ErrApprovalTimeout;
    return m.error();
  }
  // The peer must name the opposite role under the same profile: a screen viewer accepts only
  // "kestry.desktop.screen.video.v4/provider".
  if (base::AsText(m->view()) != HelloText(!provider, remote)) return ErrVersionMismatch;
  return base::Error();
}

}  // namespace kestry::screenvideo
