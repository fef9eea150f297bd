// The traffic monitor of one network-sharing session end: bytes each way
// and open connections per target, rates on request, a ring of the last
// 2000 session events, and an opt-in content preview that keeps up to 128
// samples of readable text per session. Traffic that starts like SSH or
// TLS, or that is not readable text, is never previewed; the target is
// marked instead. Samples and held bytes are user plaintext and are wiped
// when they are dropped and when the monitor ends.
//
// One lock guards everything; the monitor calls nothing outside itself
// while holding it. Every session-facing call accepts a null Monitor* and
// then does nothing (see the free functions below the class).
#ifndef KESTRY_INTERNAL_NETWORKSESSION_MONITOR_H_
#define KESTRY_INTERNAL_NETWORKSESSION_MONITOR_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/json.h"
#include "internal/base/thread_annotations.h"
#include "internal/streammux/byte_stream.h"

namespace kestry::networksession {

using WallTime = std::chrono::system_clock::time_point;

struct PortStats {
  double SendRate = 0;      // "sendRate", bytes per second
  double ReceiveRate = 0;   // "receiveRate"
  uint64_t Sent = 0;        // "sent"
  uint64_t Received = 0;    // "received"
  int64_t Connections = 0;  // "connections"
  bool operator==(const PortStats&) const = default;
};

struct Activity {
  uint64_t Sequence = 0;
  WallTime Time;
  std::string Target;
  std::string Kind;
};

struct ContentSample {
  uint64_t Sequence = 0;
  WallTime Time;
  std::string Target;
  bool Sent = false;
  std::string Text;
};

// The published value. Times that are not set are the zero time.
struct Telemetry {
  bool RatesReady = false;
  std::optional<WallTime> EndedAt;
  std::optional<WallTime> StartedAt;
  std::map<std::string, PortStats> Ports;
  std::deque<Activity> Events;
  uint64_t Dropped = 0;
  std::map<std::string, bool> ContentEnabled;
  std::map<std::string, uint64_t> ContentFiltered;
  std::map<std::string, std::string> ContentUnavailable;
  std::deque<ContentSample> ContentSamples;
  uint64_t ContentDropped = 0;
};

// JSON with the keys "ratesReady", "endedAt", "startedAt", "ports",
// "events", "dropped", "contentEnabled", "contentFiltered",
// "contentUnavailable", "contentSamples", "contentDropped" (the content
// members left out when empty or 0).
base::json::Value ToJSON(const Telemetry& t);
// RFC 3339 in the local zone with up to nine fractional digits; the zero
// time for std::nullopt.
std::string FormatTime(const std::optional<WallTime>& t);

// A source of "now" for tests: wall time for what is shown, steady time for
// rates.
struct MonitorClock {
  std::function<WallTime()> wall;
  std::function<std::chrono::steady_clock::time_point()> steady;
};

inline constexpr size_t MaxEvents = 2000;
inline constexpr size_t MaxSamples = 128;
inline constexpr size_t MaxSampleBytes = 512;

class Monitor {
 public:
  Monitor();
  explicit Monitor(MonitorClock clock);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor();

  void Start();
  void End();
  void Event(std::string_view target, std::string_view kind);
  void Connection(std::string_view target, int change);
  void Bytes(std::string_view target, bool sent, int64_t count);
  void SetContentPreview(std::string_view target, bool enabled);
  bool ContentPreviewEnabled(std::string_view target);
  // The preview step for one chunk that has passed a metered writer.
  void Observe(std::string_view target, bool sent, base::ByteView chunk);
  // Samples the rates, then returns a deep copy.
  Telemetry Snapshot();

 private:
  struct Instant {
    WallTime wall;
    std::chrono::steady_clock::time_point steady;
  };
  Instant now() const;
  void eventLocked(std::string_view target, std::string_view kind, const Instant& at) REQUIRES(mu_);
  void removeSamplesLocked(std::string_view target) REQUIRES(mu_);
  void sampleRatesLocked(const Instant& at) REQUIRES(mu_);

  MonitorClock clock_;
  base::Mutex mu_;
  Telemetry value_ GUARDED_BY(mu_);
  uint64_t sequence_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> sampled_ GUARDED_BY(mu_);
  std::map<std::string, PortStats> previous_ GUARDED_BY(mu_);
};

// Session-side calls that accept an absent monitor.
inline void MonitorEvent(Monitor* m, std::string_view target, std::string_view kind) {
  if (m) m->Event(target, kind);
}

// Passes every byte to another writer and counts it for one target in one
// direction; with the target's preview on, hands readable text to
// Observe, holding back a possible protocol preface and a character cut at
// the end of a write. Used by one thread only.
class MeteredWriter {
 public:
  using WriteFunc = std::function<streammux::IoResult(base::ByteView)>;
  MeteredWriter(Monitor* monitor, std::string target, bool sent, WriteFunc write);
  MeteredWriter(const MeteredWriter&) = delete;
  MeteredWriter& operator=(const MeteredWriter&) = delete;
  ~MeteredWriter();

  // The wrapped writer's count and error, unchanged.
  streammux::IoResult Write(base::ByteView chunk);
  // Counts (and previews) bytes a caller wrote by other means.
  void Record(base::ByteView written);

 private:
  Monitor* monitor_;
  std::string target_;
  bool sent_;
  WriteFunc write_;
  base::Bytes preface_;
  bool preface_checked_ = false;
  base::Bytes pending_;
};

// Whole valid UTF-8 of printable characters, tabs and line breaks.
bool ReadableContent(base::ByteView data);

}  // namespace kestry::networksession

#endif  // KESTRY_INTERNAL_NETWORKSESSION_MONITOR_H_
