/*
 * Builds a coarse health sample of the machine (CPU count, memory, uptime) from two proc files and
 * hands it to a sealer as a snapshot. CollectFrom reads each file through a bounded buffer, parses
 * it and wipes the buffer before going on. ValidateSample is the common gate: it checks the sample
 * once after collection and again in CollectAndSeal, whatever collector supplied it. A failed
 * collection still yields a sealed snapshot, marked unavailable with a reason, whereas a cancelled
 * context yields an error and no snapshot.
 */
#include "internal/devicehealth/devicehealth.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kestry::devicehealth {

namespace {

using base::Error;
using base::Result;
namespace proto = protocol::devicehealth;

// Counts the CPUs this process may run on, not those installed: a process confined to 2 of 8 gets
// 2. A failure gives 0, which CollectFrom refuses.
uint32_t ReadAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return uint32_t(CPU_COUNT(&set));
}

// Taken once, before main, so the count is the one the process started with.
const uint32_t kStartupCPUCount = ReadAffinity();

// Reads at most `limit` bytes of a file into a buffer that the caller wipes;
// more than `limit - 1` bytes is ErrSourceUnavailable.
Error ReadBounded(const std::string& path, size_t limit, std::vector<char>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ErrSourceUnavailable;
  out.assign(limit, 0);
  size_t used = 0;
  Error err;
  // A read may return less than asked for, so the loop goes on until end of file, an error or a
  // full buffer.
  while (used < limit) {
    const ssize_t n = ::read(fd, out.data() + used, limit - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrSourceUnavailable;
      break;
    }
    if (n == 0) break;
    used += size_t(n);
  }
  ::close(fd);
  // Callers pass the allowed size plus one, so a full buffer means the file held at least one byte
  // too many. A file of exactly the allowed size passes.
  if (!err && used >= limit) err = ErrSourceUnavailable;  // larger than allowed
  if (err) {
    // Wiped before clear(), which would only set the size to 0 and leave the bytes in memory.
    base::Wipe(base::MutableByteView(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    out.clear();
    return err;
  }
  out.resize(used);
  return {};
}

void WipeChars(std::vector<char>& v) {
  base::Wipe(base::MutableByteView(reinterpret_cast<uint8_t*>(v.data()), v.size()));
  v.clear();
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The fields are views into s, so they must not be used once the underlying buffer has been wiped.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool ParseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = uint64_t(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5 gives
    // exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

Sample Unavailable(uint32_t reason) {
  Sample s;
  s.Status = proto::StatusUnavailable;
  s.ReasonCode = reason;
  return s;
}

}  // namespace

uint32_t StartupCPUCount() { return kStartupCPUCount; }

Result<uint32_t> ParseUptimeMinutes(std::string_view content) {
  std::vector<std::string_view> f = Fields(content);
  if (f.empty()) return ErrInvalidSource;
  std::string_view first = f[0];
  // Drops the fraction: "350735.47 234388.90" gives 350735 seconds, hence 5845 minutes. A field
  // starting with the dot leaves an empty string, which ParseDecimal refuses.
  if (size_t dot = first.find('.'); dot != std::string_view::npos) first = first.substr(0, dot);
  uint64_t seconds;
  if (!ParseDecimal(first, &seconds)) return ErrInvalidSource;
  const uint64_t minutes = seconds / 60;
  if (minutes > UINT32_MAX) return ErrInvalidSource;
  return uint32_t(minutes);
}

Result<MemInfo> ParseMeminfo(std::string_view content) {
  MemInfo m;
  bool have_total = false, have_available = false;
  size_t start = 0;
  // With <= a final newline yields one more, empty line, which the field count skips; start then
  // passes the size and the loop ends.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::vector<std::string_view> f = Fields(content.substr(start, end - start));
    start = end + 1;
    // Lines without a kB unit are skipped, so a MemTotal line lacking it counts as missing and
    // fails the check at the end.
    if (f.size() < 3 || f[2] != "kB") continue;
    uint64_t* slot = nullptr;
    bool* seen = nullptr;
    if (f[0] == "MemTotal:") {
      slot = &m.TotalKiB;
      seen = &have_total;
    } else if (f[0] == "MemAvailable:") {
      slot = &m.AvailableKiB;
      seen = &have_available;
    } else {
      continue;
    }
    // A repeated key is refused rather than letting the later value win.
    if (*seen) return ErrInvalidSource;
    if (!ParseDecimal(f[1], slot)) return ErrInvalidSource;
    *seen = true;
  }
  if (!have_total || !have_available || m.TotalKiB == 0 || m.TotalKiB < m.AvailableKiB) {
    return ErrInvalidSource;
  }
  return m;
}

// An unavailable sample must carry a known reason and zeros elsewhere, so no partial readings slip
// through. A complete one needs reason 0 and memory in steps of 256 MiB, from 256 to 16777216 MiB
// in total. Uptime has no limit of its own here.
Error ValidateSample(const Sample& s) {
  if (s.Status == proto::StatusUnavailable) {
    if ((s.ReasonCode != proto::ReasonSourceUnavailable &&
         s.ReasonCode != proto::ReasonSourceInvalid) ||
        s.OSFamily != 0 || s.Architecture != 0 || s.LogicalCPUCount != 0 || s.MemoryTotalMiB != 0 ||
        s.MemoryAvailableMiB != 0 || s.UptimeMinutes != 0) {
      return ErrInvalidSource;
    }
    return {};
  }
  if (s.Status == proto::StatusComplete && s.ReasonCode == 0 && s.OSFamily >= 1 &&
      s.OSFamily <= 4 && s.Architecture >= 1 && s.Architecture <= 3 && s.LogicalCPUCount >= 1 &&
      s.LogicalCPUCount <= 1024 && s.MemoryTotalMiB >= 256 && s.MemoryTotalMiB <= 16777216 &&
      s.MemoryTotalMiB % 256 == 0 && s.MemoryAvailableMiB % 256 == 0 &&
      s.MemoryAvailableMiB <= s.MemoryTotalMiB) {
    return {};
  }
  return ErrInvalidSource;
}

Result<Sample> CollectFrom(const std::string& uptime_path, const std::string& meminfo_path,
                           uint32_t cpu_count) {
  std::vector<char> buf;
  if (ReadBounded(uptime_path, MaxUptimeBytes + 1, buf)) return ErrSourceUnavailable;
  Result<uint32_t> minutes = ParseUptimeMinutes(std::string_view(buf.data(), buf.size()));
  WipeChars(buf);
  if (!minutes.ok()) return ErrSourceUnavailable;
  if (ReadBounded(meminfo_path, MaxSourceBytes + 1, buf)) return ErrSourceUnavailable;
  Result<MemInfo> mem = ParseMeminfo(std::string_view(buf.data(), buf.size()));
  WipeChars(buf);
  if (!mem.ok()) return ErrSourceUnavailable;
  // 262144 KiB are 256 MiB, so both figures round down to a multiple of 256 MiB: 16307108 KiB
  // holds 62 whole steps and becomes 15872. A total below one step becomes 0 and is refused.
  const uint64_t total = (mem->TotalKiB / 262144) * 256;
  const uint64_t available = (mem->AvailableKiB / 262144) * 256;
  if (total == 0 || total > 16777216 || available > total) return ErrSourceUnavailable;
  if (cpu_count < 1 || cpu_count > 1024) return ErrSourceUnavailable;
  // The values are positional and must follow the order of the fields in Sample.
  Sample s{proto::StatusComplete,  0,         proto::OSFamilyLinux,
           proto::ArchitectureX64, cpu_count, uint32_t(total),
           uint32_t(available),    *minutes};
  if (ValidateSample(s)) return ErrSourceUnavailable;
  return s;
}

Result<Sample> Collect() { return CollectFrom("/proc/uptime", "/proc/meminfo", kStartupCPUCount); }

// Takes a sample from the collector, replaces a failed or invalid one with an unavailable record,
// then copies it field by field into the snapshot to seal.
Result<base::Bytes> Adapter::CollectAndSeal(const base::Context* ctx,
                                            proto::SnapshotSealer& sealer) {
  if (ctx == nullptr || ctx->IsDone()) return ErrCollectionCanceled;
  Sample sample;
  if (collect_) {
    Result<Sample> got = collect_();
    if (got.ok()) {
      sample = *got;
    } else {
      sample =
          Unavailable(base::Is(got.error(), ErrInvalidSource) ? proto::ReasonSourceInvalid
                                                              : proto::ReasonSourceUnavailable);
    }
  } else {
    sample = Unavailable(proto::ReasonSourceUnavailable);
  }
  // Catches a collector that reports success with out-of-range values; these are replaced as a
  // whole, not corrected.
  if (ValidateSample(sample)) sample = Unavailable(proto::ReasonSourceInvalid);
  // Checked again because the context may have ended during collection; nothing is sealed in that
  // case.
  if (ctx->IsDone()) return ErrCollectionCanceled;
  proto::Snapshot snap;
  snap.Status = sample.Status;
  snap.ReasonCode = sample.ReasonCode;
  snap.OSFamily = sample.OSFamily;
  snap.Architecture = sample.Architecture;
  snap.LogicalCPUCount = sample.LogicalCPUCount;
  snap.MemoryTotalMiB = sample.MemoryTotalMiB;
  snap.MemoryAvailableMiB = sample.MemoryAvailableMiB;
  snap.UptimeMinutes = sample.UptimeMinutes;
  return sealer.Seal(snap);
}

Adapter NewAdapter() { return Adapter(Collect); }

}  // namespace kestry::devicehealth
