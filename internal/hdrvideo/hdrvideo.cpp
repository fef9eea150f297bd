/*
 * Checks an Annex-B HEVC access unit without decoding pictures. Validate splits the data with
 * Units, sorts the units by type and hands each sequence parameter set to parseSPS, which strips
 * the escape bytes and walks the fields with a bits reader. Failure in that reader is sticky and
 * later reads give 0, so the parser can read on and test failed() at chosen points. Callers see a
 * single error, ErrBitstream, whatever went wrong.
 */
#include "internal/hdrvideo/hdrvideo.h"

#include <algorithm>

namespace kestry::hdrvideo {

// The whole request is checked before a bit is taken, so a failed read consumes nothing. A count
// of 0 gives 0 without failing, which ue() needs when its prefix has no zeros.
uint32_t bits::read(int n) {
  if (n <= 0) return 0;
  if (failed_ || n > 32 || pos_ + static_cast<size_t>(n) > data_.size() * 8) {
    failed_ = true;
    return 0;
  }
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t byte = data_[pos_ >> 3];
    v = (v << 1) | ((byte >> (7 - (pos_ & 7))) & 1u);
    ++pos_;
  }
  return v;
}

// After k leading zeros and a one, the value is 2^k - 1 plus the next k bits: 00101 has k = 2 and
// rest 1, so 3 + 1 = 4. The cap on zeros keeps results below 2^31. Failure also gives 0, so
// callers need failed() to tell it from a real 0.
uint32_t bits::ue() {
  if (failed_) return 0;
  int zeros = 0;
  for (;;) {
    uint32_t b = read(1);
    if (failed_) return 0;
    if (b) break;
    if (++zeros > 30) {
      failed_ = true;
      return 0;
    }
  }
  uint32_t rest = read(zeros);
  if (failed_) return 0;
  return ((1u << zeros) - 1) + rest;
}

void unescape(base::ByteView in, base::Bytes& out) {
  out.clear();
  out.reserve(in.size());
  int zeros = 0;
  for (uint8_t b : in) {
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

namespace {

// The offset of the next 00 00 01 at or after `from`, or npos.
size_t FindStartCode(base::ByteView d, size_t from) {
  for (size_t i = from; i + 2 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  }
  return base::ByteView::extent;  // npos
}

constexpr size_t npos = base::ByteView::extent;

// Reads the scaling list data without keeping it.
void SkipScalingLists(bits& r) {
  for (int size = 0; size < 4; ++size) {
    for (int matrix = 0; matrix < 6; matrix += (size == 3) ? 3 : 1) {
      if (!r.flag()) {
        r.ue();  // scaling_list_pred_matrix_id_delta
      } else {
        // 16 for the smallest size, then 64, with 256 and 1024 capped to 64. Signed codes are as
        // long as unsigned ones, so ue() consumes the right bits for values that are thrown away.
        int coefs = std::min(64, 1 << (4 + (size << 1)));
        if (size > 1) r.ue();                                   // scaling_list_dc_coef_minus8 (se)
        for (int i = 0; i < coefs && !r.failed(); ++i) r.ue();  // delta (se)
      }
      if (r.failed()) return;
    }
  }
}

}  // namespace

base::Result<std::vector<base::ByteView>> Units(base::ByteView data) {
  std::vector<base::ByteView> units;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start;
    if (data.size() - pos >= 3 && data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1) {
      start = pos + 3;
    } else if (data.size() - pos >= 4 && data[pos] == 0 && data[pos + 1] == 0 &&
               data[pos + 2] == 0 && data[pos + 3] == 1) {
      start = pos + 4;
    } else {
      return ErrBitstream;
    }
    size_t next = FindStartCode(data, start);
    size_t end = next == npos ? data.size() : next;
    // Saved before the zeros at the end are trimmed, so the next pass begins exactly at 00 00 01.
    // The extra zero of a four-byte start code is trimmed off the unit before it.
    pos = end;
    while (end > start && data[end - 1] == 0) --end;
    base::ByteView unit = data.subspan(start, end - start);
    if (unit.size() < 2) return ErrBitstream;
    // Requires a clear forbidden bit, layer id 0 and a temporal id field of 1. The layer id spans
    // both bytes: 02 09 has 0x09 >> 3 = 1 and fails.
    if ((unit[0] & 0x81) != 0 || (unit[1] >> 3) != 0 || (unit[1] & 7) != 1) return ErrBitstream;
    if (units.size() >= MaxUnits) return ErrBitstream;
    units.push_back(unit);
  }
  return units;
}

base::Result<Configuration> parseSPS(base::ByteView unit) {
  if (unit.size() < 16 || unit.size() > MaxParameterSetBytes) return ErrBitstream;
  base::Bytes rbsp;
  unescape(unit.subspan(2), rbsp);
  bits r(rbsp);
  Configuration c;
  r.read(4);  // sps_video_parameter_set_id
  // One sub-layer only: with more, extra fields would follow and the fixed reads below would lose
  // their place.
  if (r.read(3) != 0) return ErrBitstream;
  r.read(1);
  c.Profile = static_cast<uint8_t>(r.read(8));
  if ((c.Profile & 0x1F) != 2) return ErrBitstream;
  c.Compatibility = r.read(32);
  for (auto& b : c.Constraints) b = static_cast<uint8_t>(r.read(8));
  c.Level = static_cast<uint8_t>(r.read(8));
  if (r.ue() > 15) return ErrBitstream;
  if (r.ue() != 1) return ErrBitstream;  // chroma_format_idc 4:2:0
  int64_t w = r.ue(), h = r.ue();
  if (w < 2 || w > 7680 || h < 2 || h > 7680) return ErrBitstream;
  // In 4:2:0 each window offset counts two luma samples: height 48 with a bottom offset of 4 gives
  // 48 - 8 = 40. A window that leaves nothing is refused.
  if (r.flag()) {
    int64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
    if (left > w / 2 || right > w / 2 || top > h / 2 || bottom > h / 2) return ErrBitstream;
    if (2 * (left + right) >= w || 2 * (top + bottom) >= h) return ErrBitstream;
    w -= 2 * (left + right);
    h -= 2 * (top + bottom);
  }
  if (r.ue() != 2 || r.ue() != 2) return ErrBitstream;  // 10-bit luma and chroma
  // The area after cropping may reach 3840 x 2160 = 8294400, so 4096 x 2160 fails though both
  // sides are in range.
  if (r.failed() || w * h > 8294400) return ErrBitstream;
  uint32_t lsb = r.ue() + 4;
  if (lsb > 16) return ErrBitstream;
  r.flag();
  r.ue();
  r.ue();
  r.ue();
  for (int i = 0; i < 6; ++i) r.ue();
  // The second flag is in the stream only when the first is set, which the short circuit follows.
  if (r.flag() && r.flag()) SkipScalingLists(r);
  r.flag();
  r.flag();
  if (r.flag()) {  // pcm_enabled_flag
    r.read(4);
    r.read(4);
    r.ue();
    r.ue();
    r.flag();
  }
  uint32_t sets = r.ue();
  if (sets > 64) return ErrBitstream;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < sets && !r.failed(); ++i) {
    uint32_t count = 0;
    if (i > 0 && r.flag()) {
      r.flag();
      r.ue();
      // A predicted set codes one entry more than the previous set holds, and the second flag is
      // present only when the first is clear. With previous = 3, four entries are read and up to
      // four are counted.
      for (uint32_t j = 0; j <= previous && !r.failed(); ++j) {
        bool used = r.flag();
        bool delta = used ? false : r.flag();
        if (used || delta) ++count;
      }
    } else {
      uint32_t negative = r.ue(), positive = r.ue();
      if (negative > 64 || positive > 64 || negative + positive > 64) return ErrBitstream;
      count = negative + positive;
      for (uint32_t j = 0; j < count && !r.failed(); ++j) {
        r.ue();
        r.flag();
      }
    }
    // Prediction can turn 64 into 65, which the sum check above does not cover.
    if (count > 64) return ErrBitstream;
    previous = count;
  }
  if (r.flag()) {
    uint32_t n = r.ue();
    if (n > 32) return ErrBitstream;
    for (uint32_t i = 0; i < n && !r.failed(); ++i) {
      r.read(static_cast<int>(lsb));
      r.flag();
    }
  }
  r.flag();
  r.flag();
  if (!r.flag()) return ErrBitstream;  // vui_parameters_present_flag
  if (r.flag() && r.read(8) == 255) {
    r.read(16);
    r.read(16);
  }
  if (r.flag()) r.flag();
  if (!r.flag()) return ErrBitstream;  // video_signal_type_present_flag
  r.read(3);
  if (r.flag()) return ErrBitstream;   // full range
  if (!r.flag()) return ErrBitstream;  // colour_description_present_flag
  // BT.2020 primaries, PQ transfer and the BT.2020 non-constant luminance matrix, in that order.
  if (r.read(8) != 9) return ErrBitstream;
  if (r.read(8) != 16) return ErrBitstream;
  if (r.read(8) != 9) return ErrBitstream;
  if (r.failed()) return ErrBitstream;
  c.Width = static_cast<int>(w);
  c.Height = static_cast<int>(h);
  return c;
}

// The size is compared only when a sequence parameter set is there; a non-key unit without one
// passes and returns Width and Height 0.
base::Result<Configuration> Validate(base::ByteView data, int width, int height, bool key) {
  auto units = Units(data);
  if (!units.ok()) return ErrBitstream;
  Configuration config;
  bool slice = false, idr = false, vps = false, sps = false, pps = false;
  for (base::ByteView u : *units) {
    int type = (u[0] >> 1) & 0x3F;
    switch (type) {
      case 0:
      case 1:
        slice = true;
        break;
      case 19:
      case 20:
        slice = idr = true;
        break;
      case 32:
        if (u.size() > MaxParameterSetBytes) return ErrBitstream;
        config.VPS.assign(u.begin(), u.end());
        vps = true;
        break;
      case 33: {
        auto parsed = parseSPS(u);
        if (!parsed.ok() || parsed->Width != width || parsed->Height != height) {
          return ErrBitstream;
        }
        // parseSPS leaves VPS and PPS empty, so sets already collected are carried across the
        // assignment and the units may come in any order.
        base::Bytes keep_vps = std::move(config.VPS), keep_pps = std::move(config.PPS);
        config = std::move(*parsed);
        config.VPS = std::move(keep_vps);
        config.PPS = std::move(keep_pps);
        config.SPS.assign(u.begin(), u.end());
        sps = true;
        break;
      }
      case 34:
        if (u.size() > MaxParameterSetBytes) return ErrBitstream;
        config.PPS.assign(u.begin(), u.end());
        pps = true;
        break;
      case 35:
      case 38:
      case 39:
      case 40:
        break;
      default:
        return ErrBitstream;
    }
  }
  if (!slice || key != idr) return ErrBitstream;
  if (key && !(vps && sps && pps)) return ErrBitstream;
  return config;
}

}  // namespace kestry::hdrvideo
