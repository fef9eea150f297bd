/*
 * Checks that the bytes of one complete frame agree with the codec, size and key flag stated for
 * it, reading headers and structure without decoding the picture. CheckFrame chooses the test by
 * codec and uses the previous frame only to demand a key frame after a change. H.264 goes on to
 * validateAVC, which splits the data into units and has avcSize read the dimensions from each
 * parameter set; HEVC is left to hdrvideo.
 */
#include "internal/screenvideo/checks.h"

#include "internal/hdrvideo/hdrvideo.h"
#include "internal/screenvideo/images.h"

namespace kestry::screenvideo {

std::tuple<int64_t, int64_t, bool> avcSize(base::ByteView unit) {
  const std::tuple<int64_t, int64_t, bool> no{0, 0, false};
  if (unit.size() < 5 || unit.size() > 4096) return no;
  base::Bytes rbsp;
  // The header byte is dropped and escapes are removed first, as an escape byte would shift the
  // bit fields behind it.
  hdrvideo::unescape(unit.subspan(1), rbsp);
  hdrvideo::bits r(rbsp);
  uint32_t profile = r.read(8);
  r.read(8);
  r.read(8);
  r.ue();
  // Profile 100 has extra fields here. Only 4:2:0 with 8-bit samples passes, and a scaling matrix
  // is refused because its lists are not parsed.
  if (profile == 100) {
    if (r.ue() != 1) return no;
    if (r.ue() != 0 || r.ue() != 0) return no;
    r.flag();
    if (r.flag()) return no;
  } else if (profile != 66 && profile != 77) {
    return no;
  }
  if (r.ue() > 12) return no;
  uint32_t poc = r.ue();
  if (poc == 0) {
    if (r.ue() > 12) return no;
  } else if (poc != 2) {
    return no;
  }
  if (r.ue() > 16) return no;
  r.flag();
  uint32_t wmbs = r.ue(), hmbs = r.ue();
  if (wmbs > 479 || hmbs > 479) return no;
  // With frame-only coding a height unit is 16 rows, which the next size calculation depends on.
  if (!r.flag()) return no;  // frame_mbs_only_flag
  r.flag();
  // For 1920x1080 the fields are 119 and 67, giving 1920x1088; a bottom crop of 4 then removes 8
  // rows.
  int64_t w = 16 * (int64_t{wmbs} + 1), h = 16 * (int64_t{hmbs} + 1);
  if (r.flag()) {
    int64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
    if (left > 3840 || right > 3840 || top > 3840 || bottom > 3840) return no;
    w -= 2 * (left + right);
    h -= 2 * (top + bottom);
  }
  // The reader's failure state is looked at once, here, so the single reads above need no check.
  if (r.failed() || w < 1 || h < 1 || w * h > MaxPixels) return no;
  return {w, h, true};
}

base::Error validateAVC(const Frame& f) {
  base::ByteView d(f.Data);
  if (d.empty()) return ErrProtocol;
  auto start_at = [&](size_t i) {
    return i + 2 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
  };
  size_t pos;
  if (start_at(0)) {
    pos = 3;
  } else if (start_at(1)) {
    pos = 4;
  } else {
    return ErrProtocol;
  }
  bool slice = false, idr = false, sps = false, pps = false;
  size_t units = 0;
  for (;;) {
    if (pos >= d.size()) return ErrProtocol;  // a start code with nothing after it
    size_t next = pos;
    while (next < d.size() && !start_at(next)) ++next;
    base::ByteView unit = d.subspan(pos, next - pos);
    // Two start codes in a row give an empty unit. The top bit of a unit header must be zero.
    if (unit.empty() || (unit[0] & 0x80) || ++units > 1024) return ErrProtocol;
    switch (unit[0] & 0x1F) {
      case 1:
        slice = true;
        break;
      case 5:
        slice = idr = true;
        break;
      case 7: {
        auto [w, h, ok] = avcSize(unit);
        if (!ok || w != f.Width || h != f.Height) return ErrProtocol;
        sps = true;
        break;
      }
      case 8:
        pps = true;
        break;
      case 6:
      case 9:
      case 12:
        break;
      default:
        return ErrProtocol;
    }
    if (next >= d.size()) break;
    pos = next + 3;
  }
  // A key frame must bring both parameter sets itself, so that decoding can begin with it.
  if (!slice || f.Key != idr || (f.Key && !(sps && pps))) return ErrProtocol;
  return base::Error();
}

base::Error CheckFrame(const Frame& f, const PreviousFrame& prev, Channel& ch) {
  const size_t n = f.Data.size();
  // A negative codec means no frame came before, so the first frame counts as a change.
  const bool changed =
      prev.Codec < 0 || prev.Width != f.Width || prev.Height != f.Height || prev.Codec != f.Codec;
  switch (f.Codec) {
    case CodecRaw:
      if (!f.Key || int64_t(n) != 4 * f.Width * f.Height) return ErrProtocol;
      return base::Error();
    case CodecVP8: {
      if (n < 3) return ErrProtocol;
      // In VP8 a zero lowest bit marks a key frame. Only key frames carry a size, hence the demand
      // for one after a change.
      bool key = (f.Data[0] & 1) == 0;
      if (key != f.Key || (changed && !f.Key)) return ErrProtocol;
      if (f.Key) {
        if (n < 10 || f.Data[3] != 0x9D || f.Data[4] != 0x01 || f.Data[5] != 0x2A) {
          return ErrProtocol;
        }
        // Fourteen bits, low byte first: 80 02 gives 640. The mask removes the two scaling bits.
        int64_t w = (f.Data[6] | (f.Data[7] << 8)) & 0x3FFF;
        int64_t h = (f.Data[8] | (f.Data[9] << 8)) & 0x3FFF;
        if (w != f.Width || h != f.Height) return ErrProtocol;
      }
      return base::Error();
    }
    case CodecH264:
      if (changed && !f.Key) return ErrProtocol;
      return validateAVC(f);
    case CodecHEVC: {
      // The receiver is asked before the data is looked at, so an unready one is reported even for
      // a malformed frame.
      auto* ready = dynamic_cast<HDRReceiveReadySource*>(&ch);
      if (!ready || !ready->HDRReceiveReady()) return ErrHDRReceiverUnsupported;
      if (changed && !f.Key) return ErrProtocol;
      auto c =
          hdrvideo::Validate(f.Data, static_cast<int>(f.Width), static_cast<int>(f.Height), f.Key);
      return c.ok() ? base::Error() : c.error();
    }
    case CodecJPEG: {
      // Four bytes keep the start and end markers from overlapping.
      if (!f.Key || n < 4) return ErrProtocol;
      if (f.Data[0] != 0xFF || f.Data[1] != 0xD8 || f.Data[n - 2] != 0xFF ||
          f.Data[n - 1] != 0xD9) {
        return ErrProtocol;
      }
      auto s = images::JPEGSize(f.Data);
      if (!s.ok() || s->Width != f.Width || s->Height != f.Height) return ErrProtocol;
      return base::Error();
    }
    case CodecPNG: {
      // The signature, the first chunk's length and type, and the two dimensions take 24 bytes.
      if (!f.Key || n < 24) return ErrProtocol;
      auto s = images::PNGSize(f.Data);
      if (!s.ok() || s->Width != f.Width || s->Height != f.Height) return ErrProtocol;
      return base::Error();
    }
    default:
      return ErrProtocol;
  }
}

}  // namespace kestry::screenvideo
