/*
 * Runs both ends of a picture exchange in which one picture is in flight at a time. RunProfile
 * first has the two sides swap a role greeting, then enters the provider or the viewer loop. The
 * provider captures on a tick, checks the picture, sends it in chunks and waits for the matching
 * acknowledgement; the viewer rebuilds and checks it, hands it on and then acknowledges. Both
 * loops count pictures from 1 and must stay in step, and they end only by returning an error.
 */
#include "internal/screensession/screensession.h"

#include <algorithm>
#include <string>

#include "internal/screenvideo/images.h"

namespace kestry::screensession {

namespace {

// Limits the wait for each message, not for a whole picture. The wait for a picture's first chunk
// counts too, so the provider's tick and capture together must stay below it.
constexpr auto kChunkWait = std::chrono::seconds(4);
// Covers the viewer's check and its frame callback as well, because the acknowledgement is sent
// after both.
constexpr auto kAckWait = std::chrono::seconds(10);
constexpr std::string_view kStop = "OSS1";
constexpr std::string_view kChunkTag = "OSF1";
constexpr std::string_view kAckTag = "OSA1";

// Most significant byte first: 00 00 20 00 gives 8192. Widening before the shift keeps a high
// first byte out of the sign bit of int.
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Put32(base::Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void Put16(base::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The sizes must be compared first, because std::equal reads as many message bytes as the text
// has.
bool Equals(base::ByteView message, std::string_view text) {
  return message.size() == text.size() &&
         std::equal(text.begin(), text.end(), message.begin(),
                    [](char c, uint8_t b) { return b == uint8_t(c); });
}
bool StartsWith(base::ByteView message, std::string_view text) {
  return message.size() >= text.size() && Equals(message.first(text.size()), text);
}

base::Bytes Text(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// The next message, waiting at most `limit`; the queue's end is the peer's.
base::Result<base::SecretBytes> Receive(const base::ContextPtr& ctx, Channel& channel,
                                        std::optional<base::Clock::duration> limit) {
  base::ContextPtr wait_ctx = ctx;
  base::CancelFunc cancel = [] {};
  // Without a limit the caller's context is used as it is and cancel does nothing.
  if (limit) std::tie(wait_ctx, cancel) = base::WithTimeout(ctx, *limit);
  auto message = channel.Incoming().Pop(*wait_ctx);
  cancel();
  // Only the closed queue is translated; other errors from Pop reach the caller unchanged.
  if (!message.ok() && Is(message.error(), base::ErrQueueClosed)) return ErrPeerClosed;
  return message;
}

// Each side sends before it reads, so neither waits for the other to begin. The greeting has no
// time limit of its own; only the context bounds it. Two viewers refuse each other, since each
// expects the provider's text.
base::Error Hello(const base::ContextPtr& ctx, Channel& channel, bool provider,
                  std::string_view profile, const ActiveFunc& active) {
  const std::string mine = std::string(profile) + (provider ? "provider" : "viewer");
  const std::string theirs = std::string(profile) + (provider ? "viewer" : "provider");
  KESTRY_RETURN_IF_ERROR(channel.Send(*ctx, Text(mine)));
  auto peer = Receive(ctx, channel, std::nullopt);
  if (!peer.ok()) return peer.error();
  if (!Equals(base::ByteView(peer->data(), peer->size()), theirs)) return ErrProtocol;
  if (active) active();
  return base::Error();
}

base::Error RunViewer(const base::ContextPtr& ctx, Channel& channel, const FrameFunc& frame) {
  uint32_t sequence = 1;
  for (;;) {
    // A new picture each round, so the size of its JPEG is also the offset the next chunk must
    // have.
    desktopcapture::Frame picture;
    size_t total = 0;
    do {
      auto message = Receive(ctx, channel, kChunkWait);
      if (!message.ok()) return message.error();
      base::ByteView m(message->data(), message->size());
      // Looked for before the chunk checks, so a stop is accepted between two chunks as well; the
      // partial picture is dropped.
      if (Equals(m, kStop)) return ErrStopped;
      // Accepts 21 to 8212 bytes. This must come before the fixed-position reads below.
      if (m.size() <= kChunkHeader || m.size() > kChunkHeader + kChunk ||
          !StartsWith(m, kChunkTag)) {
        return ErrProtocol;
      }
      const uint8_t* p = m.data();
      const uint32_t seq = Get32(p + 4), size = Get32(p + 8), offset = Get32(p + 12);
      const uint16_t width = Get16(p + 16), height = Get16(p + 18);
      const size_t payload = m.size() - kChunkHeader;
      // Requiring the offset to equal the bytes gathered so far rules out gaps, repeats and
      // reordering.
      if (seq != sequence || size == 0 || size > kMaxJPEG || width == 0 || width > kMaxWidth ||
          height == 0 || height > kMaxHeight || offset != picture.JPEG.size() ||
          uint64_t{offset} + payload > size) {
        return ErrProtocol;
      }
      // The first chunk fixes the total and the dimensions, and later chunks must repeat them. A
      // payload is at least one byte, so offset 0 cannot occur twice in one picture.
      if (offset == 0) {
        total = size;
        picture.Width = width;
        picture.Height = height;
      } else if (size != total || width != picture.Width || height != picture.Height) {
        return ErrProtocol;
      }
      picture.JPEG.insert(picture.JPEG.end(), p + kChunkHeader, p + m.size());
    } while (picture.JPEG.size() < total);
    KESTRY_RETURN_IF_ERROR(ValidatePicture(picture));
    if (frame) frame(picture);
    base::Bytes ack = Text(kAckTag);
    // Sent after the callback, so a slow callback holds back the provider's next picture.
    Put32(ack, sequence);
    KESTRY_RETURN_IF_ERROR(channel.Send(*ctx, ack));
    // The session ends here rather than let the number wrap to 0.
    if (sequence == UINT32_MAX) return ErrProtocol;
    ++sequence;
  }
}

base::Error RunProvider(const base::ContextPtr& ctx, Channel& channel, std::string_view source,
                        const CaptureFunc& capture, const FrameFunc& frame,
                        base::Clock::duration interval) {
  if (!capture || !desktopcapture::ValidSource(source)) return ErrSourceInvalid;
  // The interval is a divisor below, so it must be positive.
  if (interval <= base::Clock::duration::zero()) interval = std::chrono::milliseconds(100);
  const base::TimePoint start = base::Clock::now();
  uint64_t tick = 0;
  uint32_t sequence = 1;
  for (;;) {
    // The next tick after now: ticks missed while a picture was in flight
    // are dropped, not made up.
    const base::TimePoint now = base::Clock::now();
    // With a 100 ms interval and 250 ms gone, due is 3 and the capture waits until 300 ms.
    // Counting from start keeps sleep errors from adding up.
    const uint64_t due = static_cast<uint64_t>((now - start) / interval) + 1;
    tick = std::max(tick + 1, due);
    const base::TimePoint when = start + interval * static_cast<int64_t>(tick);
    KESTRY_RETURN_IF_ERROR(base::SleepFor(*ctx, when - base::Clock::now()));
    auto picture = capture(source);
    if (!picture.ok()) return picture.error();
    // The capture hook gets no context, so a cancellation during it is noticed here, before any
    // chunk goes out.
    KESTRY_RETURN_IF_ERROR(ctx->Err());
    KESTRY_RETURN_IF_ERROR(ValidatePicture(*picture));
    for (size_t offset = 0; offset < picture->JPEG.size(); offset += kChunk) {
      KESTRY_RETURN_IF_ERROR(channel.Send(*ctx, EncodeChunk(sequence, *picture, offset)));
    }
    // The first read after the greeting comes once all chunks are sent, so a stop from the viewer
    // takes effect only here.
    auto answer = Receive(ctx, channel, kAckWait);
    if (!answer.ok()) return answer.error();
    base::ByteView a(answer->data(), answer->size());
    if (Equals(a, kStop)) return ErrStopped;
    if (a.size() != 8 || !StartsWith(a, kAckTag) || Get32(a.data() + 4) != sequence) {
      return ErrProtocol;
    }
    if (frame) frame(*picture);
    if (sequence == UINT32_MAX) return ErrProtocol;
    ++sequence;
  }
}

}  // namespace

base::Error ValidatePicture(const desktopcapture::Frame& f) {
  // These limits also let EncodeChunk narrow the size to 32 bits and the dimensions to 16 without
  // loss.
  if (f.JPEG.empty() || f.JPEG.size() > kMaxJPEG || f.Width < 1 || f.Width > kMaxWidth ||
      f.Height < 1 || f.Height > kMaxHeight) {
    return ErrProtocol;
  }
  auto size = screenvideo::images::JPEGSize(base::ByteView(f.JPEG.data(), f.JPEG.size()));
  if (!size.ok() || size->Width != f.Width || size->Height != f.Height) return ErrProtocol;
  return base::Error();
}

// The offset must lie within the JPEG, or the subtraction wraps. For 8193 bytes at offset 8192, n
// is 1 and the message has 21 bytes.
base::Bytes EncodeChunk(uint32_t sequence, const desktopcapture::Frame& f, size_t offset) {
  const size_t n = std::min(kChunk, f.JPEG.size() - offset);
  base::Bytes out = Text(kChunkTag);
  out.reserve(kChunkHeader + n);
  Put32(out, sequence);
  Put32(out, static_cast<uint32_t>(f.JPEG.size()));
  Put32(out, static_cast<uint32_t>(offset));
  Put16(out, static_cast<uint16_t>(f.Width));
  Put16(out, static_cast<uint16_t>(f.Height));
  out.insert(out.end(), f.JPEG.begin() + offset, f.JPEG.begin() + offset + n);
  return out;
}

base::Error RunProfile(const base::ContextPtr& ctx, Channel& channel, bool provider,
                       std::string_view source, CaptureFunc capture, ActiveFunc active,
                       FrameFunc frame, std::string_view profile,
                       std::chrono::steady_clock::duration interval) {
  KESTRY_RETURN_IF_ERROR(Hello(ctx, channel, provider, profile, active));
  if (provider) return RunProvider(ctx, channel, source, capture, frame, interval);
  return RunViewer(ctx, channel, frame);
}

}  // namespace kestry::screensession
