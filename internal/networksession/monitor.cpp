/*
 * Gathers one session's telemetry and turns it into JSON. MeteredWriter passes data to its write
 * function, then reports the bytes written to Monitor, which adds them to the target's totals and,
 * where preview is on, keeps short text samples. Monitor holds its state in value_ under mu_ and
 * reads its clocks before taking that lock. Rates have no timer of their own: Snapshot works them
 * out from the totals and returns a copy, which ToJSON can render. Sample text held by Monitor is
 * wiped before it is removed, and End stops sampling for good.
 */
#include "internal/networksession/monitor.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "internal/base/encoding.h"

namespace kestry::networksession {
namespace {

using base::json::Value;

// Length of the valid UTF-8 sequence at data[i], or 0 when it is invalid
// or incomplete. Overlong forms, surrogates and values above U+10FFFF are
// invalid.
size_t sequenceLength(base::ByteView d, size_t i, int32_t* cp) {
  uint8_t b = d[i];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  int32_t v;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    v = b & 0x0F;
    // After E0 a second byte below A0 would spell a value under 0x800, which fits in two bytes;
    // after ED one above 9F would give a surrogate.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    v = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > d.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    uint8_t c = d[i + k];
    uint8_t l = k == 1 ? lo : 0x80;
    uint8_t h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return 0;
    // For E2 82 AC, v goes from 2 to 0x82 and then to 0x20AC.
    v = (v << 6) | (c & 0x3F);
  }
  *cp = v;
  return n;
}

// True when `tail` is the start of one multi-byte character that lacks its
// last bytes: a lead byte announcing more bytes than present, followed only
// by bytes allowed after it.
bool incompleteStart(base::ByteView tail) {
  // The lead-byte ranges and second-byte limits must match those in sequenceLength, or a tail held
  // back here could prove invalid later. E2 82 gives true, E2 82 AC false because it is whole, and
  // E0 80 false because E0 needs at least A0 next.
  if (tail.empty()) return false;
  uint8_t b = tail[0];
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (tail.size() >= need) return false;
  for (size_t k = 1; k < tail.size(); ++k) {
    uint8_t l = k == 1 ? lo : 0x80;
    uint8_t h = k == 1 ? hi : 0xBF;
    if (tail[k] < l || tail[k] > h) return false;
  }
  return true;
}

bool printable(int32_t cp) {
  // The space is a separator and lies outside the range below, which runs from letters through
  // marks, numbers and punctuation to symbols. Controls, format characters, other separators,
  // private use and unassigned code points fail.
  if (cp == ' ') return true;
  utf8proc_category_t c = utf8proc_category(cp);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

std::string floatText(double f) {
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(f);
  std::to_chars_result r;
  // Very small and very large numbers are written with an exponent. Without a precision, to_chars
  // gives the shortest digits that read back as the same value.
  if (a < 1e-6 || a >= 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" is written "1e-7", as the peer's encoder does.
    size_t e = s.find("e-0");
    // For 1e-07, e is 1 and the length 5, so the zero at index 3 goes; 1e-10 has no "e-0" and
    // stays.
    if (e != std::string::npos && s.size() == e + 4) s.erase(e + 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Value timeValue(const std::optional<WallTime>& t) { return Value(FormatTime(t)); }

void wipe(std::string& s) { base::Wipe(s); }

}  // namespace

bool ReadableContent(base::ByteView data) {
  if (data.empty()) return false;
  for (size_t i = 0; i < data.size();) {
    int32_t cp;
    size_t n = sequenceLength(data, i, &cp);
    if (n == 0) return false;
    if (cp != '\n' && cp != '\r' && cp != '\t' && !printable(cp)) return false;
    i += n;
  }
  return true;
}

std::string FormatTime(const std::optional<WallTime>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  auto since = t->time_since_epoch();
  // Rounding down keeps the fraction from going negative before 1970: -0.25 s becomes -1 s plus
  // 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = std::time_t(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A quarter second is printed as .250000000 and trimmed to .25. Since nanos is above zero, the
  // trimming stops at a nonzero digit.
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[32];
  // The sign is split off before dividing: -12600 gives 03 and 30, hence -03:30.
  long a = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + zone;
}

Value ToJSON(const Telemetry& t) {
  Value v = Value::Object();
  v.Add("ratesReady", t.RatesReady);
  v.Add("endedAt", timeValue(t.EndedAt));
  v.Add("startedAt", timeValue(t.StartedAt));
  Value ports = Value::Object();
  for (const auto& [target, p] : t.Ports) {
    Value s = Value::Object();
    s.Add("sendRate", Value::RawNumber(floatText(p.SendRate)))
        .Add("receiveRate", Value::RawNumber(floatText(p.ReceiveRate)))
        .Add("sent", p.Sent)
        .Add("received", p.Received)
        .Add("connections", p.Connections);
    ports.Add(target, std::move(s));
  }
  v.Add("ports", std::move(ports));
  if (t.Events.empty()) {
    v.Add("events", Value());
  } else {
    Value events = Value::Array();
    for (const Activity& a : t.Events) {
      Value e = Value::Object();
      e.Add("sequence", a.Sequence)
          .Add("time", timeValue(a.Time))
          .Add("target", a.Target)
          .Add("kind", a.Kind);
      events.Push(std::move(e));
    }
    v.Add("events", std::move(events));
  }
  v.Add("dropped", t.Dropped);
  if (!t.ContentEnabled.empty()) {
    Value m = Value::Object();
    for (const auto& [k, b] : t.ContentEnabled) m.Add(k, b);
    v.Add("contentEnabled", std::move(m));
  }
  if (!t.ContentFiltered.empty()) {
    Value m = Value::Object();
    for (const auto& [k, n] : t.ContentFiltered) m.Add(k, n);
    v.Add("contentFiltered", std::move(m));
  }
  if (!t.ContentUnavailable.empty()) {
    Value m = Value::Object();
    for (const auto& [k, s] : t.ContentUnavailable) m.Add(k, s);
    v.Add("contentUnavailable", std::move(m));
  }
  if (!t.ContentSamples.empty()) {
    Value list = Value::Array();
    for (const ContentSample& s : t.ContentSamples) {
      Value e = Value::Object();
      e.Add("sequence", s.Sequence)
          .Add("time", timeValue(s.Time))
          .Add("target", s.Target)
          .Add("sent", s.Sent)
          .Add("text", s.Text);
      list.Push(std::move(e));
    }
    v.Add("contentSamples", std::move(list));
  }
  if (t.ContentDropped != 0) v.Add("contentDropped", t.ContentDropped);
  return v;
}

// ---- Monitor ----

Monitor::Monitor()
    : Monitor(MonitorClock{[] { return std::chrono::system_clock::now(); },
                           [] { return std::chrono::steady_clock::now(); }}) {}

Monitor::Monitor(MonitorClock clock) : clock_(std::move(clock)) {}

Monitor::~Monitor() {
  for (ContentSample& s : value_.ContentSamples) wipe(s.Text);
}

Monitor::Instant Monitor::now() const { return Instant{clock_.wall(), clock_.steady()}; }

void Monitor::Start() {
  Instant at = now();
  base::MutexLock lock(mu_);
  value_.StartedAt = at.wall;
  sampled_ = at.steady;
  previous_.clear();
}

void Monitor::End() {
  Instant at = now();
  base::MutexLock lock(mu_);
  if (ended_) return;
  ended_ = true;
  value_.EndedAt = at.wall;
  for (ContentSample& s : value_.ContentSamples) wipe(s.Text);
  value_.ContentSamples.clear();
  value_.ContentEnabled.clear();
  value_.ContentUnavailable.clear();
  for (auto& [target, p] : value_.Ports) {
    p.SendRate = 0;
    p.ReceiveRate = 0;
  }
  // The zero rates are final, because sampleRatesLocked returns at once after the end. Totals and
  // events are kept and can still grow.
  value_.RatesReady = true;
}

void Monitor::eventLocked(std::string_view target, std::string_view kind, const Instant& at) {
  // The caller must hold mu_. Content samples draw from the same counter, so a gap between two
  // events does not by itself mean that one was dropped.
  ++sequence_;
  value_.Ports.try_emplace(std::string(target));
  if (value_.Events.size() >= MaxEvents) {
    value_.Events.pop_front();
    ++value_.Dropped;
  }
  value_.Events.push_back(Activity{sequence_, at.wall, std::string(target), std::string(kind)});
}

void Monitor::Event(std::string_view target, std::string_view kind) {
  Instant at = now();
  base::MutexLock lock(mu_);
  eventLocked(target, kind, at);
}

void Monitor::Connection(std::string_view target, int change) {
  {
    // The inner block releases mu_ before Event locks it again. A Snapshot in between can show the
    // new count without its event.
    base::MutexLock lock(mu_);
    value_.Ports[std::string(target)].Connections += change;
  }
  Event(target, change < 0 ? "stream-closed" : "stream-opened");
}

void Monitor::Bytes(std::string_view target, bool sent, int64_t count) {
  // A negative count would become a huge number in the unsigned cast below.
  if (count <= 0) return;
  base::MutexLock lock(mu_);
  PortStats& p = value_.Ports[std::string(target)];
  (sent ? p.Sent : p.Received) += uint64_t(count);
}

void Monitor::removeSamplesLocked(std::string_view target) {
  auto& samples = value_.ContentSamples;
  for (auto it = samples.begin(); it != samples.end();) {
    if (it->Target == target) {
      wipe(it->Text);
      it = samples.erase(it);
    } else {
      ++it;
    }
  }
}

void Monitor::SetContentPreview(std::string_view target, bool enabled) {
  base::MutexLock lock(mu_);
  if (ended_) return;
  std::string key(target);
  if (enabled) {
    value_.ContentEnabled[key] = true;
    return;
  }
  // Presence of the key means on, so switching off erases it. A ContentUnavailable mark is kept,
  // so a marked target gets no samples after being switched on again.
  value_.ContentEnabled.erase(key);
  value_.ContentFiltered.erase(key);
  removeSamplesLocked(target);
}

bool Monitor::ContentPreviewEnabled(std::string_view target) {
  base::MutexLock lock(mu_);
  return value_.ContentEnabled.count(std::string(target)) > 0;
}

void Monitor::Observe(std::string_view target, bool sent, base::ByteView chunk) {
  if (chunk.empty()) return;
  Instant at = now();
  base::MutexLock lock(mu_);
  std::string key(target);
  // Checked again under the lock, since preview may have been switched off or the session ended
  // after the writer asked.
  if (ended_ || value_.ContentEnabled.count(key) == 0) return;
  const char* detected = nullptr;
  if (chunk.size() >= 4 && chunk[0] == 'S' && chunk[1] == 'S' && chunk[2] == 'H' &&
      chunk[3] == '-') {
    detected = "ssh";
  } else if (chunk.size() >= 3 && chunk[0] == 0x16 && chunk[1] == 0x03 && chunk[2] <= 0x04) {
    detected = "tls";
  }
  // Runs ahead of the check for an existing mark, so a recognised protocol replaces an earlier
  // "nontext".
  if (detected != nullptr) {
    value_.ContentUnavailable[key] = detected;
    removeSamplesLocked(target);
  }
  if (value_.ContentUnavailable.count(key) > 0) return;
  if (!ReadableContent(chunk)) {
    ++value_.ContentFiltered[key];
    value_.ContentUnavailable[key] = "nontext";
    removeSamplesLocked(target);
    return;
  }
  // The cut may fall inside a character. The chunk is known to be valid UTF-8, so the loop drops
  // at most three bytes to end on a whole one.
  size_t n = std::min(chunk.size(), MaxSampleBytes);
  while (n > 0 && !base::ValidUTF8(chunk.first(n))) --n;
  ++sequence_;
  if (value_.ContentSamples.size() >= MaxSamples) {
    wipe(value_.ContentSamples.front().Text);
    value_.ContentSamples.pop_front();
    ++value_.ContentDropped;
  }
  value_.ContentSamples.push_back(
      ContentSample{sequence_, at.wall, key, sent, std::string(base::AsText(chunk.first(n)))});
}

void Monitor::sampleRatesLocked(const Instant& at) {
  if (ended_) return;
  if (!sampled_) {
    sampled_ = at.steady;
    previous_ = value_.Ports;
    return;
  }
  auto elapsed = at.steady - *sampled_;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  double e =
      double(secs.count()) +
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count()) / 1e9;
  // Under a second, the last rates and the baseline both stay, so frequent snapshots still measure
  // a full interval. Going from 1000 to 6000 bytes sent in 2.5 s gives 2000 per second.
  if (e < 1.0) return;
  for (auto& [target, p] : value_.Ports) {
    PortStats before;
    auto it = previous_.find(target);
    if (it != previous_.end()) before = it->second;
    p.SendRate = double(p.Sent - before.Sent) / e;
    p.ReceiveRate = double(p.Received - before.Received) / e;
    previous_[target] = p;
  }
  sampled_ = at.steady;
  value_.RatesReady = true;
}

Telemetry Monitor::Snapshot() {
  Instant at = now();
  base::MutexLock lock(mu_);
  sampleRatesLocked(at);
  return value_;
}

// ---- MeteredWriter ----

MeteredWriter::MeteredWriter(Monitor* monitor, std::string target, bool sent, WriteFunc write)
    : monitor_(monitor), target_(std::move(target)), sent_(sent), write_(std::move(write)) {}

MeteredWriter::~MeteredWriter() {
  base::Wipe(preface_);
  base::Wipe(pending_);
}

streammux::IoResult MeteredWriter::Write(base::ByteView chunk) {
  streammux::IoResult r = write_(chunk);
  // Records the r.n bytes that were accepted, even when the write also returned an error.
  Record(chunk.first(r.n));
  return r;
}

void MeteredWriter::Record(base::ByteView written) {
  if (monitor_ == nullptr) return;
  monitor_->Bytes(target_, sent_, int64_t(written.size()));
  // Totals are counted with preview off too; just the text path stops here.
  if (written.empty() || !monitor_->ContentPreviewEnabled(target_)) return;
  base::Bytes data;
  if (!preface_checked_) {
    preface_.insert(preface_.end(), written.begin(), written.end());
    static constexpr char kSSH[] = "SSH-";
    // Bytes that might still be the start of an SSH or TLS preface are held, so Observe sees it in
    // one piece. "S" then "SH-2" is passed on as "SSH-2", while "S" then "ome" goes on as "Some".
    bool sshStart = preface_.size() <= 3 && std::equal(preface_.begin(), preface_.end(), kSSH);
    bool tlsStart = preface_.size() <= 2 && preface_[0] == 0x16 &&
                    (preface_.size() == 1 || preface_[1] == 0x03);
    if (sshStart || tlsStart) return;
    preface_checked_ = true;
    data = std::move(preface_);
    preface_.clear();
  } else {
    data.assign(written.begin(), written.end());
  }
  // A character split between writes is joined here: a held E2 82 followed by AC becomes one valid
  // sequence.
  if (!pending_.empty()) {
    data.insert(data.begin(), pending_.begin(), pending_.end());
    base::Wipe(pending_);
  }
  base::ByteView d(data);
  if (base::ValidUTF8(d)) {
    monitor_->Observe(target_, sent_, d);
  } else {
    bool cut = false;
    // A character has at most four bytes, so an incomplete one leaves at most three. For "ab" E2
    // 82, a tail of one fails because "ab" E2 is not valid; a tail of two passes "ab" on and holds
    // E2 82.
    for (size_t tail = 1; tail <= 3 && tail <= d.size(); ++tail) {
      base::ByteView head = d.first(d.size() - tail);
      base::ByteView last = d.last(tail);
      if (base::ValidUTF8(head) && incompleteStart(last)) {
        if (!head.empty()) monitor_->Observe(target_, sent_, head);
        pending_.assign(last.begin(), last.end());
        cut = true;
        break;
      }
    }
    // The bytes are invalid in some other way than a split last character, so they go on whole and
    // Observe decides how to mark the target.
    if (!cut) monitor_->Observe(target_, sent_, d);
  }
  base::Wipe(data);
}

}  // namespace kestry::networksession
