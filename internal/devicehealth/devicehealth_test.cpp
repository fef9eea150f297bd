/*
 * Checks the collector from the parser up to a sealed frame. Literal text goes to the uptime
 * parser, and fixture files written to a temporary directory go through CollectFrom, so the
 * expected figures do not depend on the machine. The adapter is driven with stub collect functions
 * and a sealer that records its input, then once with a protocol sender and receiver. The last
 * tests read the host itself and compare the result with sysconf, nproc and a child process pinned
 * to one processor.
 */
#include "internal/devicehealth/devicehealth.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kestry::devicehealth {
namespace {

namespace proto = protocol::devicehealth;
using base::Bytes;

class TempDir {
 public:
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a string literal.
  TempDir() {
    char tmpl[] = "/tmp/kestry-dh-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  // The stream is a temporary that closes at the end of its statement, so the content is on file
  // before the path is returned. Writing the same name again replaces the old content, which lets
  // one directory serve a whole table of cases.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Records what it was asked to seal.
struct RecordingSealer : proto::SnapshotSealer {
  // Keeps a copy of the snapshot and returns a fixed three-byte frame, so tests look at what was
  // handed over and not at the frame.
  base::Result<Bytes> Seal(const proto::Snapshot& s) override {
    sealed.push_back(s);
    return Bytes{1, 2, 3};
  }
  std::vector<proto::Snapshot> sealed;
};

// The total is 1 GiB plus 100 KiB and the available figure is 1 KiB short of 1 GiB. Rounding down
// to 256 MiB buckets gives 1048676 / 262144 = 4 buckets, or 1024 MiB, and 1048575 / 262144 = 3
// buckets, or 768 MiB.
const char* kMeminfo =
    "MemTotal:        1048676 kB\nMemFree:  10 kB\nMemAvailable:    1048575 kB\nHugePages_Total: "
    "0\n";

// 12345 / 60 is 205 with the remainder dropped. The last two rows sit on either side of the 32-bit
// limit: 257698037759 / 60 gives 4294967295, the largest uint32_t, and one second more gives
// 4294967296, which must be refused instead of wrapping to 0.
TEST(DeviceHealthCollector, UptimeParsing) {
  struct Case {
    const char* content;
    // Signed and 64 bits wide so that it can hold both the -1 marker and 4294967295.
    int64_t minutes;  // -1: invalid
  } cases[] = {
      {"12345.67 500.00\n", 205},
      {"59.99 1\n", 0},
      {"12345\n", 205},
      {".5 1\n", -1},
      {"1a.5 1\n", -1},
      {"-3.0 1\n", -1},
      {"", -1},
      {"257698037759.99 0", 4294967295},
      {"257698037760 0", -1},
  };
  for (const Case& c : cases) {
    auto r = ParseUptimeMinutes(c.content);
    if (c.minutes < 0) {
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidSource)) << c.content;
    } else {
      ASSERT_TRUE(r.ok()) << c.content;
      EXPECT_EQ(*r, uint32_t(c.minutes)) << c.content;
    }
  }
}

// Each row replaces the meminfo file while uptime and the CPU count stay fixed. The largest
// accepted total is 17179869184 / 262144 = 65536 buckets, or 16777216 MiB, and one bucket more is
// refused. A total below one bucket would round to 0 and makes the source unavailable, while an
// available figure of 0 is allowed.
TEST(DeviceHealthCollector, MeminfoAndBuckets) {
  TempDir dir;
  const std::string uptime = dir.Write("uptime", "12345.67 1.0\n");
  struct Case {
    const char* name;
    std::string meminfo;
    uint32_t total, available;  // 0/0: unavailable
  } cases[] = {
      {"1 GiB and 100 KiB", kMeminfo, 1024, 768},
      {"just under 256 MiB", "MemTotal: 262143 kB\nMemAvailable: 0 kB\n", 0, 0},
      {"256 MiB", "MemTotal: 262144 kB\nMemAvailable: 0 kB\n", 256, 0},
      {"largest", "MemTotal: 17179869184 kB\nMemAvailable: 0 kB\n", 16777216, 0},
      {"beyond largest", "MemTotal: 17180131328 kB\nMemAvailable: 0 kB\n", 0, 0},
      {"missing available", "MemTotal: 1048576 kB\n", 0, 0},
      {"available twice", "MemTotal: 1048576 kB\nMemAvailable: 1 kB\nMemAvailable: 1 kB\n", 0, 0},
      {"other unit", "MemTotal: 1048576 kB\nMemAvailable: 1 MB\n", 0, 0},
      {"above total", "MemTotal: 1048576 kB\nMemAvailable: 1048577 kB\n", 0, 0},
      {"sign", "MemTotal: +1048576 kB\nMemAvailable: 1 kB\n", 0, 0},
      {"letter", "MemTotal: 10485x6 kB\nMemAvailable: 1 kB\n", 0, 0},
      {"fourth field", "MemTotal: 1048576 kB extra\nMemAvailable: 1 kB\nOther: 5 kB\n", 1024, 0},
      {"too large", std::string(65537, ' '), 0, 0},
  };
  for (const Case& c : cases) {
    const std::string meminfo = dir.Write("meminfo", c.meminfo);
    auto r = CollectFrom(uptime, meminfo, 4);
    // A total of 0 never occurs in a good sample here, so it can mark the rows that must fail.
    if (c.total == 0) {
      EXPECT_TRUE(base::Is(r.error(), ErrSourceUnavailable)) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, (Sample{1, 0, 2, 1, 4, c.total, c.available, 205})) << c.name;
  }
  const std::string meminfo = dir.Write("meminfo", kMeminfo);
  // CPU counts of 1025 and 0 are both refused although the two files are good.
  EXPECT_TRUE(base::Is(CollectFrom(uptime, meminfo, 1025).error(), ErrSourceUnavailable));
  EXPECT_TRUE(base::Is(CollectFrom(uptime, meminfo, 0).error(), ErrSourceUnavailable));
  // 129 bytes is one over MaxUptimeBytes. The next check uses exactly 128 bytes, one digit and 127
  // spaces, and must pass, so the limit is inclusive.
  EXPECT_TRUE(base::Is(CollectFrom(dir.Write("u", std::string(129, '1')), meminfo, 4).error(),
                       ErrSourceUnavailable));
  EXPECT_TRUE(CollectFrom(dir.Write("u", "1" + std::string(127, ' ')), meminfo, 4).ok());
  EXPECT_TRUE(
      base::Is(CollectFrom("/nonexistent/uptime", meminfo, 4).error(), ErrSourceUnavailable));
}

// A failed reading still produces a frame: ErrInvalidSource becomes status 2 with reason 2, and
// the other error becomes status 2 with reason 1.
TEST(DeviceHealthCollector, AdapterSubstitutesUnavailableSnapshots) {
  auto ctx = base::Background();
  struct Case {
    const char* name;
    Adapter::CollectFunc collect;
    uint32_t status, reason;
  } cases[] = {
      {"invalid source", [] { return base::Result<Sample>(ErrInvalidSource); }, 2, 2},
      {"other error", [] { return base::Result<Sample>(ErrSourceUnavailable); }, 2, 1},
      {"bad sample",
       [] {
         // The collect function reports success, but 300 MiB is not a multiple of 256, so the
         // adapter has to validate the sample itself and treat it as an invalid source.
         return base::Result<Sample>(Sample{1, 0, 2, 1, 4, 300, 0, 1});
       },
       2, 2},
      {"good sample",
       [] {
         return base::Result<Sample>(Sample{1, 0, 2, 1, 4, 512, 256, 1});
       },
       1, 0},
  };
  for (const Case& c : cases) {
    RecordingSealer sealer;
    auto frame = Adapter(c.collect).CollectAndSeal(ctx.get(), sealer);
    ASSERT_TRUE(frame.ok()) << c.name;
    ASSERT_EQ(sealer.sealed.size(), 1u);
    EXPECT_EQ(sealer.sealed[0].Status, c.status) << c.name;
    EXPECT_EQ(sealer.sealed[0].ReasonCode, c.reason) << c.name;
    // The adapter leaves the identity and the revision unset; filling them in is the sealer's
    // part.
    EXPECT_TRUE(sealer.sealed[0].HealthID.empty());
    EXPECT_EQ(sealer.sealed[0].Revision, 0u);
  }
  // Cancelled before: nothing collected. Cancelled during: nothing sealed.
  auto [cctx, cancel] = base::WithCancel(ctx);
  bool called = false;
  RecordingSealer sealer;
  // The function cancels its own context and then returns a good sample, so the adapter must look
  // at the context again after collecting. The second call below starts with that context already
  // ended and must not reach the function.
  Adapter during([&, c = cancel] {
    called = true;
    c();
    return base::Result<Sample>(Sample{1, 0, 2, 1, 4, 512, 256, 1});
  });
  EXPECT_TRUE(base::Is(during.CollectAndSeal(cctx.get(), sealer).error(), ErrCollectionCanceled));
  EXPECT_TRUE(called);
  called = false;
  EXPECT_TRUE(base::Is(during.CollectAndSeal(cctx.get(), sealer).error(), ErrCollectionCanceled));
  EXPECT_FALSE(called);
  EXPECT_TRUE(base::Is(during.CollectAndSeal(nullptr, sealer).error(), ErrCollectionCanceled));
  EXPECT_TRUE(sealer.sealed.empty());
}

// Sender and receiver are built from the same 64-byte key and the same context values, so the
// receiver can open what the adapter had sealed. The revision of 1 comes from the sender, since
// the adapter supplies 0.
TEST(DeviceHealthCollector, SealsThroughTheRealSender) {
  proto::Context c;
  c.Generation = 1;
  c.GrantID = Bytes(16, 1);
  c.LaneID = Bytes(16, 2);
  c.Direction = 1;
  c.HealthID = Bytes(16, 3);
  c.HealthGeneration = 1;
  c.FieldSet = 1;
  c.MinimumIntervalMS = 5000;
  c.MaximumSnapshots = 12;
  auto sender = *proto::NewSender(Bytes(64, 9), c);
  auto receiver = *proto::NewReceiverWithClock(Bytes(64, 9), {c, 1}, nullptr);
  auto ctx = base::Background();
  auto frame = NewAdapter().CollectAndSeal(ctx.get(), *sender);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  auto snap = receiver->Receive(*frame);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_EQ(snap->Status, proto::StatusComplete);
  EXPECT_EQ(snap->Revision, 1u);
  // The interval refusal of the sender comes back unchanged.
  EXPECT_TRUE(base::Is(NewAdapter().CollectAndSeal(ctx.get(), *sender).error(),
                       proto::ErrIntervalNotElapsed));
}

TEST(DeviceHealthCollector, ThisMachine) {
  auto s = Collect();
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The same bucket arithmetic done independently: 16303428 KiB / 262144 = 62 buckets, or 15872
  // MiB.
  const uint64_t total_kib =
      uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)) / 1024;
  EXPECT_EQ(s->MemoryTotalMiB, uint32_t(total_kib / 262144 * 256));
  EXPECT_LE(s->MemoryAvailableMiB, s->MemoryTotalMiB);
  EXPECT_LE(s->LogicalCPUCount, uint32_t(sysconf(_SC_NPROCESSORS_ONLN)));
  // The child inherits this process's affinity, so nproc counts the processors allowed here and
  // not all those in the machine.
  FILE* p = ::popen("nproc", "r");
  ASSERT_NE(p, nullptr);
  unsigned nproc = 0;
  ASSERT_EQ(fscanf(p, "%u", &nproc), 1);
  ::pclose(p);
  EXPECT_EQ(s->LogicalCPUCount, nproc);
  EXPECT_EQ(s->OSFamily, proto::OSFamilyLinux);
  EXPECT_EQ(s->Architecture, proto::ArchitectureX64);
}

// Run by the next test in a child pinned with taskset.
TEST(DeviceHealthCollector, PinnedChild) {
  // The variable carries the expected count and also tells a pinned run from an ordinary one,
  // where the test skips.
  const char* want = std::getenv("KESTRY_DH_EXPECT_CPUS");
  if (want == nullptr) GTEST_SKIP() << "only run under taskset";
  auto s = Collect();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->LogicalCPUCount, uint32_t(std::atoi(want)));
}

// Runs this same binary again under taskset, which sets the affinity before the program starts, so
// the count taken at start-up must be 1.
TEST(DeviceHealthCollector, CPUCountIsTheStartupAffinity) {
  char self[4096];
  // readlink does not add a terminating zero, so one byte is kept free for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string cmd = std::string("KESTRY_DH_EXPECT_CPUS=1 taskset -c 0 ") + self +
                          " --gtest_filter=DeviceHealthCollector.PinnedChild >/dev/null 2>&1";
  // A skipped test also exits with 0, so the command has to set the variable for this status to
  // prove anything.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace kestry::devicehealth
