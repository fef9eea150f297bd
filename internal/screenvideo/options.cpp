#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/screenvideo/internal.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::screenvideo {

namespace json = base::json;
using internal::StrictObject;

base::Error Options::Validate() const {
  if (HDR && (Compression == "direct" || IsTerminalCompression(Compression))) {
    return ErrHDRDirectUnsupported;
  }
  switch (MaxHeight) {
    case 0:
    case 180:
    case 480:
    case 720:
    case 1080:
    case 1440:
    case 2160:
      break;
    default:
      return ErrResolutionInvalid;
  }
  if (BitrateMbps < 0 || BitrateMbps > 100) return ErrBitrateInvalid;
  if (Compression != "direct" && Compression != "light" && Compression != "extreme" &&
      !IsTerminalCompression(Compression)) {
    return ErrCompressionInvalid;
  }
  switch (FPS) {
    case 20:
    case 30:
    case 50:
    case 60:
    case 120:
      return base::Error();
    default:
      return ErrFPSInvalid;
  }
}

Options DefaultOptions() {
  Options o;
  o.Compression = "light";
  o.FPS = 30;
  return o;
}

bool IsTerminalCompression(std::string_view c) {
  return c == "terminal" || c == "terminal-lossless";
}

namespace internal {

std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

json::Value FloatValue(double v) { return json::Value::RawNumber(FormatFloat(v)); }

json::Value OptionsValue(const Options& o) {
  json::Value v = json::Value::Object();
  if (o.HDR) v.Add("hdr", true);
  if (o.Automatic) v.Add("automatic", true);
  v.Add("compression", o.Compression);
  v.Add("fps", o.FPS);
  if (o.MaxHeight != 0) v.Add("maxHeight", o.MaxHeight);
  if (o.BitrateMbps != 0) v.Add("bitrateMbps", o.BitrateMbps);
  return v;
}

StrictObject::StrictObject(const json::Value& v) : obj_(&v) {
  if (v.kind() != json::Value::Kind::kObject) {
    status_ = json::ErrInvalid;
    return;
  }
  const auto& m = v.Members();
  seen_.assign(m.size(), false);
  for (size_t i = 0; i < m.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (base::EqualFoldASCII(m[i].first, m[j].first)) {
        status_ = base::WithDetail(json::ErrInvalid, "duplicate member " + m[i].first);
        return;
      }
    }
  }
}

const json::Value* StrictObject::Get(std::string_view key) {
  if (status_) return nullptr;
  const auto& m = obj_->Members();
  for (size_t i = 0; i < m.size(); ++i) {
    if (base::EqualFoldASCII(m[i].first, key)) {
      seen_[i] = true;
      return m[i].second.is_null() ? nullptr : &m[i].second;
    }
  }
  return nullptr;
}

base::Error StrictObject::Finish() {
  if (status_) return status_;
  const auto& m = obj_->Members();
  for (size_t i = 0; i < m.size(); ++i) {
    if (!seen_[i]) return base::WithDetail(json::ErrInvalid, "unknown member " + m[i].first);
  }
  return base::Error();
}

namespace {

base::Error ReadBool(const json::Value* v, bool* out) {
  if (!v) return base::Error();
  if (v->kind() != json::Value::Kind::kBool) return json::ErrInvalid;
  *out = v->AsBool();
  return base::Error();
}

base::Error ReadInt(const json::Value* v, int64_t* out) {
  if (!v) return base::Error();
  auto n = v->ToInt64();
  if (!n.ok()) return n.error();
  *out = *n;
  return base::Error();
}

base::Error ReadString(const json::Value* v, std::string* out) {
  if (!v) return base::Error();
  if (v->kind() != json::Value::Kind::kString) return json::ErrInvalid;
  *out = v->AsString();
  return base::Error();
}

// The end of the first JSON value in `s` (after leading white space), found
// by structure alone; the value itself is checked by the strict reader.
size_t FirstValueEnd(std::string_view s) {
  size_t i = 0;
  auto ws = [&](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && ws(s[i])) ++i;
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (ws(c) || c == ',')) {
      return i;
    }
  }
  return s.size();
}

}  // namespace

base::Error ReadOptionsStrict(const json::Value& v, Options* o) {
  StrictObject r(v);
  if (r.status()) return r.status();
  KESTRY_RETURN_IF_ERROR(ReadBool(r.Get("hdr"), &o->HDR));
  KESTRY_RETURN_IF_ERROR(ReadBool(r.Get("automatic"), &o->Automatic));
  KESTRY_RETURN_IF_ERROR(ReadString(r.Get("compression"), &o->Compression));
  KESTRY_RETURN_IF_ERROR(ReadInt(r.Get("fps"), &o->FPS));
  KESTRY_RETURN_IF_ERROR(ReadInt(r.Get("maxHeight"), &o->MaxHeight));
  KESTRY_RETURN_IF_ERROR(ReadInt(r.Get("bitrateMbps"), &o->BitrateMbps));
  return r.Finish();
}

// Splits `text` into its first JSON value and what follows it.
std::pair<std::string_view, std::string_view> SplitFirstValue(std::string_view text) {
  size_t end = FirstValueEnd(text);
  return {text.substr(0, end), text.substr(end)};
}

bool OnlyWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace internal

std::string MarshalOptions(const Options& o) { return json::Write(internal::OptionsValue(o)); }

std::pair<Request, base::Error> ParseRequest(std::string_view s) {
  Request req;
  req.Source = std::string(s);
  req.Options = DefaultOptions();
  constexpr std::string_view kPrefix = "screen.v2:";
  if (s.size() < kPrefix.size() || s.substr(0, kPrefix.size()) != kPrefix) {
    return {std::move(req), base::Error()};
  }
  if (s.size() > 1024) return {std::move(req), ErrProtocol};
  auto [first, rest] = internal::SplitFirstValue(s.substr(kPrefix.size()));
  auto value = json::ReadStrict(first);
  if (!value.ok()) return {std::move(req), value.error()};
  StrictObject r(*value);
  base::Error err = r.status();
  if (!err) err = internal::ReadInt(r.Get("minutes"), &req.Minutes);
  if (!err) err = internal::ReadString(r.Get("source"), &req.Source);
  if (!err) {
    if (const json::Value* o = r.Get("options"))
      err = internal::ReadOptionsStrict(*o, &req.Options);
  }
  if (!err) err = r.Finish();
  if (err) return {std::move(req), err};
  if (!internal::OnlyWhiteSpace(rest)) return {std::move(req), ErrProtocol};
  switch (req.Minutes) {
    case 0:
    case 60:
    case 1440:
    case 4320:
    case -1:
      break;
    default:
      return {std::move(req), ErrDurationInvalid};
  }
  if (req.Options.HDR) return {std::move(req), ErrHDRRequiresActive};
  base::Error v = req.Options.Validate();
  return {std::move(req), v};
}

std::pair<int64_t, int64_t> Fit(int64_t w, int64_t h, double scale) {
  if (w < 2 || h < 2) return {0, 0};
  double a = static_cast<double>(w), b = static_cast<double>(h);
  // Bounded: each pass shrinks the scale by a tenth.
  for (int i = 0; i < 10000; ++i) {
    if (!(a * b * scale * scale > 8294400.0 || a * scale > 7680.0 || b * scale > 7680.0)) break;
    scale *= 0.9;
  }
  auto side = [&](double v) {
    int64_t s = static_cast<int64_t>(v * scale);
    s -= s % 2;
    return s < 4 ? int64_t{2} : s;
  };
  return {side(a), side(b)};
}

std::pair<int64_t, int64_t> FitTerminalEquivalent(int64_t w, int64_t h, int64_t ref) {
  if (w < 2 || h < 2 || ref <= 0) return {0, 0};
  // 64-bit signed arithmetic throughout; sides are bounded before any
  // product so nothing overflows.
  if (w > (int64_t{1} << 30) || h > (int64_t{1} << 30) || ref > (int64_t{1} << 30)) {
    return Fit(w, h, 0);
  }
  int64_t budget = ref * ref * 16 / 9;
  int64_t area = w * h;
  if (area <= budget && area <= MaxPixels && w <= MaxSide && h <= MaxSide) return {w, h};
  double target = static_cast<double>(std::min(budget, MaxPixels));
  return Fit(w, h, std::sqrt(target / static_cast<double>(area)));
}

base::Error ProbeHDR(const base::Context&, std::string_view, const Options&) {
  return ErrHDRCaptureUnsupported;
}

}  // namespace kestry::screenvideo
