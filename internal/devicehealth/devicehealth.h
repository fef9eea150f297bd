// The local source of device health: reads this machine's uptime and memory
// from the process-information files, takes the number of processors the
// process may use (fixed when the process started), coarsens memory into
// 256 MiB buckets and uptime into whole minutes, and seals the result as one
// snapshot. A source that cannot be read or does not parse becomes an
// unavailable snapshot with a reason, never a failure of the feature.
//
// Stateless: every call opens and closes its own files.
#ifndef KESTRY_INTERNAL_DEVICEHEALTH_DEVICEHEALTH_H_
#define KESTRY_INTERNAL_DEVICEHEALTH_DEVICEHEALTH_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/devicehealth/devicehealth.h"

namespace kestry::devicehealth {

inline constexpr size_t MaxSourceBytes = 65536;
inline constexpr size_t MaxUptimeBytes = 128;

inline const base::Error ErrCollectionCanceled =
    base::Error::New("DEVICE_HEALTH_COLLECTION_CANCELED");
inline const base::Error ErrSourceUnavailable =
    base::Error::New("DEVICE_HEALTH_SOURCE_UNAVAILABLE");
inline const base::Error ErrInvalidSource = base::Error::New("DEVICE_HEALTH_SOURCE_INVALID");

// What leaves the machine: eight figures, in this order.
struct Sample {
  uint32_t Status = 0;
  uint32_t ReasonCode = 0;
  uint32_t OSFamily = 0;
  uint32_t Architecture = 0;
  uint32_t LogicalCPUCount = 0;
  uint32_t MemoryTotalMiB = 0;
  uint32_t MemoryAvailableMiB = 0;
  uint32_t UptimeMinutes = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// One collection from /proc/uptime, /proc/meminfo and the start-up CPU
// affinity: a complete sample, or a zero sample and ErrSourceUnavailable.
base::Result<Sample> Collect();

// The same collection from other files and a given CPU count; the fixed
// paths are what Collect uses. For fixtures in tests.
base::Result<Sample> CollectFrom(const std::string& uptime_path, const std::string& meminfo_path,
                                 uint32_t cpu_count);

// Whole minutes of the first field of an uptime file's content (the
// fraction ignored); ErrInvalidSource when it does not parse.
base::Result<uint32_t> ParseUptimeMinutes(std::string_view content);
struct MemInfo {
  uint64_t TotalKiB = 0;
  uint64_t AvailableKiB = 0;
};
// "MemTotal:" and "MemAvailable:" in kB, each exactly once.
base::Result<MemInfo> ParseMeminfo(std::string_view content);
// The number of processors in the affinity mask taken at process start.
uint32_t StartupCPUCount();
// The sample rules; ErrInvalidSource for any violation.
base::Error ValidateSample(const Sample& s);

// Binds a collect function to sealing.
class Adapter {
 public:
  using CollectFunc = std::function<base::Result<Sample>()>;
  explicit Adapter(CollectFunc collect) : collect_(std::move(collect)) {}
  // One reading sealed into one frame. An absent or ended context gives
  // ErrCollectionCanceled (nothing read, or nothing sealed); a failed
  // reading is sealed as an unavailable snapshot; the sealer's result is
  // returned unchanged.
  base::Result<base::Bytes> CollectAndSeal(const base::Context* ctx,
                                           protocol::devicehealth::SnapshotSealer& sealer);

 private:
  CollectFunc collect_;
};

// An adapter whose collect function is Collect.
Adapter NewAdapter();

}  // namespace kestry::devicehealth

#endif  // KESTRY_INTERNAL_DEVICEHEALTH_DEVICEHEALTH_H_
