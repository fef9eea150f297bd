// Feeds arbitrary frame packets to the terminal's picture decoder. The first
// byte picks the codec (raw, JPEG, PNG, or the whole input as the packet as
// it came), the next four the picture's width and height, zero for both
// meaning the coded image's own size, so that mutations of a picture get
// past the size check and into the decoders. Nothing may crash, leak or take
// long, and a decoded picture is exactly width x height RGBA.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/terminalui/media/mediasession.h"

namespace {

using kestry::base::Bytes;

// Small pictures keep each run short; the size checks themselves are
// reached through the packet-as-is mode.
constexpr int kMaxSide = 512;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The size in a PNG's header or a JPEG's frame header, when there is one.
bool ownSize(uint8_t codec, const uint8_t* p, size_t n, int& w, int& h) {
  if (codec == 5) {
    if (n < 24 || be16(p + 16) != 0 || be16(p + 20) != 0) return false;
    w = be16(p + 18);
    h = be16(p + 22);
    return true;
  }
  for (size_t i = 2; i + 9 <= n; ++i) {
    if (p[i] == 0xFF && p[i + 1] >= 0xC0 && p[i + 1] <= 0xC2) {
      h = be16(p + i + 5);
      w = be16(p + i + 7);
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t mode = data[0] & 3;
  Bytes packet;
  int w = be16(data + 1), h = be16(data + 3);
  if (mode == 3) {
    packet.assign(data + 1, data + size);
    if (packet.size() > 16) {
      w = be16(packet.data() + 8);
      h = be16(packet.data() + 10);
    }
  } else {
    static constexpr uint8_t kCodecs[] = {0, 4, 5};
    const uint8_t codec = kCodecs[mode];
    const uint8_t* payload = data + 5;
    const size_t n = size - 5;
    if (w == 0 && h == 0 && !ownSize(codec, payload, n, w, h)) return 0;
    packet = {'O', 'V', 'F', '2', 0, 0, 0, 1};
    packet.insert(packet.end(),
                  {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w),
                   static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), codec, 1, 0, 0});
    packet.insert(packet.end(), payload, payload + n);
  }
  if (w > kMaxSide || h > kMaxSide) return 0;
  auto frame = kestry::terminalui::decodeTerminalFrame(std::move(packet));
  if (frame.ok() && (frame->width != w || frame->height != h ||
                     frame->pixels.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4)) {
    std::abort();
  }
  return 0;
}
