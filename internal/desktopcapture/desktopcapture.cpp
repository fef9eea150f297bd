/*
 * Checks the text form of capture sources and passes requests for bounds and frames to one source
 * installed for the whole process. ValidSource judges the text alone and does not consult the
 * installed source. The other calls take their own reference to it under `g_mu`, then use it with
 * the lock released, and answer ErrUnavailable while none is installed.
 */
#include "internal/desktopcapture/desktopcapture.h"

#include <charconv>
#include <mutex>
#include <vector>

#include "internal/base/thread_annotations.h"

namespace kestry::desktopcapture {
namespace {

base::Mutex g_mu;
std::shared_ptr<CaptureSource> g_source;  // guarded by g_mu

// Returns a copy of the pointer, so a source replaced in the middle of a call lives until that
// call is done.
std::shared_ptr<CaptureSource> Installed() {
  base::MutexLock lock(g_mu);
  return g_source;
}

// The parts are views into `s` and must not outlive it. Empty parts are kept: "a::b" gives three,
// and an empty string gives one.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = s.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, colon - start));
    start = colon + 1;
  }
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Hexadecimal digits only (no prefix, no sign), non-zero, fitting 64 bits.
bool ParseWindowID(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  uint64_t v = 0;
  // A value beyond 64 bits is reported in `ec`: sixteen f digits pass, a 1 followed by sixteen
  // zeros does not.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && v != 0;
}

bool ParsePID(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && v != 0 && v <= 0xFFFFFFFFull;
}

// A decimal integer with an optional sign, within -32768..32768.
bool ParseCoordinate(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Counted after the sign. Twelve digits fit easily in int64_t, so the negation below cannot
  // overflow.
  if (s.empty() || s.size() > 12) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (negative) v = -v;
  if (v < -32768 || v > 32768) return false;
  *out = v;
  return true;
}

}  // namespace

bool ValidSource(std::string_view source) {
  if (source == "primary" || source == "desktop") return true;
  std::vector<std::string_view> parts = Split(source);
  if (parts.size() == 3 && parts[0] == "window") {
    return ParseWindowID(parts[1]) && ParsePID(parts[2]);
  }
  if (parts.size() == 5 && parts[0] == "region") {
    int64_t v[4];
    for (int i = 0; i < 4; ++i) {
      if (!ParseCoordinate(parts[i + 1], &v[i])) return false;
    }
    // The last two numbers must be at least 16: "region:-100:0:640:480" passes,
    // "region:0:0:15:480" does not.
    return v[2] >= 16 && v[3] >= 16;
  }
  return false;
}

base::Result<Bounds> ResolveBounds(std::string_view source) {
  if (auto s = Installed()) return s->ResolveBounds(source);
  return ErrUnavailable;
}

base::Result<Pixels> ReadPixels(std::string_view source, int64_t width, int64_t height) {
  auto s = Installed();
  if (!s) return ErrUnavailable;
  auto frame = s->Read(source, width, height);
  if (!frame.ok()) return frame.error();
  // The size comes from the frame itself, not from the size requested.
  return Pixels{std::move(frame->JPEG), frame->Width, frame->Height};
}

base::Result<Frame> Reader::Read(std::string_view source, int64_t width, int64_t height) {
  if (auto s = Installed()) return s->Read(source, width, height);
  return ErrUnavailable;
}

// A null pointer uninstalls the source.
void SetCaptureSourceForTesting(std::shared_ptr<CaptureSource> source) {
  base::MutexLock lock(g_mu);
  g_source = std::move(source);
}

}  // namespace kestry::desktopcapture
