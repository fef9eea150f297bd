#include <chrono>
#include <cstring>

#include "internal/screenvideo/checks.h"
#include "internal/screenvideo/internal.h"
#include "internal/screenvideo/session.h"
#include "internal/screenvideo/wire.h"

namespace kestry::screenvideo {

namespace {

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Error CheckStats(const Stats& s) {
  if (s.Options.Validate()) return ErrProtocol;
  if (s.RequestedOptions && s.RequestedOptions->Validate()) return ErrProtocol;
  if (!(s.FPS >= 0 && s.FPS <= 1000)) return ErrProtocol;
  if (!(s.Mbps >= 0) || !(s.RTTMS >= 0) || !(s.JitterMS >= 0)) return ErrProtocol;
  if (!(s.Scale > 0 && s.Scale <= 1)) return ErrProtocol;
  return base::Error();
}

}  // namespace

base::Result<Stats> ParseStatsMessage(base::ByteView m) {
  if (m.size() > MaxStatsMessage || !HasTag(m, TagStats)) return ErrProtocol;
  Stats s;
  base::Error err = internal::ReadStatsLenient(base::AsText(m.subspan(4)), &s);
  if (err) return ErrProtocol;
  KESTRY_RETURN_IF_ERROR(CheckStats(s));
  s.GPU.reset();
  s.Delivery.reset();
  s.Terminal = false;
  return s;
}

base::Error viewWithStats(const base::ContextPtr& ctx, Channel& ch, const FrameFunc& frame,
                          const StatsFunc& stats, const Timings& t) {
  uint32_t expected = 1;
  PreviousFrame prev;
  Frame cur;
  uint32_t total = 0;
  bool assembling = false;
  for (;;) {
    Duration wait = expected == 1                          ? t.first_frame_wait
                    : (prev.Codec >= 1 && prev.Codec <= 3) ? t.motion_wait
                                                           : t.still_wait;
    auto got = recv(*ctx, ch, base::Clock::now() + t.Scaled(wait));
    if (!got.ok()) return got.error();
    base::ByteView m = got->view();
    if (m.size() == 4 && HasTag(m, TagIdle)) {
      if (assembling) return ErrProtocol;
      continue;
    }
    if (HasTag(m, TagStats)) {
      if (assembling) return ErrProtocol;
      auto s = ParseStatsMessage(m);
      if (!s.ok()) return s.error();
      s->SampledAt = UnixMillis();
      if (stats) stats(*s);
      continue;
    }
    if (m.size() < ChunkHeaderBytes + 1 || m.size() > ChunkHeaderBytes + ChunkBytes ||
        !HasTag(m, TagFrame)) {
      return ErrProtocol;
    }
    uint32_t seq = ReadU32(m, 4);
    int64_t w = ReadU16(m, 8), h = ReadU16(m, 10);
    uint8_t codec = m[12], flags = m[13];
    uint32_t chunk_total = ReadU32(m, 16), offset = ReadU32(m, 20);
    int64_t chunk_len = static_cast<int64_t>(m.size() - ChunkHeaderBytes);
    if (seq != expected || codec > 5 || flags > 1 || m[14] != 0 || m[15] != 0) return ErrProtocol;
    if (w == 0 || h == 0 || w > MaxSide || h > MaxSide || w * h > MaxPixels) return ErrProtocol;
    if (chunk_total == 0 || chunk_total > MaxBytes) return ErrProtocol;
    int64_t received = assembling ? static_cast<int64_t>(cur.Data.size()) : 0;
    if (offset != received || int64_t{offset} + chunk_len > int64_t{chunk_total}) {
      return ErrProtocol;
    }
    if (!assembling) {
      cur = Frame();
      cur.Data.reserve(chunk_total);
      cur.Width = w;
      cur.Height = h;
      cur.Codec = codec;
      cur.Key = flags == 1;
      cur.Sequence = expected;
      total = chunk_total;
      assembling = true;
    } else if (chunk_total != total || w != cur.Width || h != cur.Height || codec != cur.Codec ||
               (flags == 1) != cur.Key) {
      return ErrProtocol;
    }
    cur.Data.insert(cur.Data.end(), m.begin() + ChunkHeaderBytes, m.end());
    if (cur.Data.size() < total) continue;

    assembling = false;
    KESTRY_RETURN_IF_ERROR(CheckFrame(cur, prev, ch));
    prev.Width = cur.Width;
    prev.Height = cur.Height;
    prev.Codec = cur.Codec;
    if (frame) frame(cur);
    base::Bytes ack = AckMessage(expected);
    KESTRY_RETURN_IF_ERROR(sendControl(ctx, ch, ack, t));
    if (expected == UINT32_MAX) return ErrProtocol;
    ++expected;
    cur = Frame();
  }
}

}  // namespace kestry::screenvideo
