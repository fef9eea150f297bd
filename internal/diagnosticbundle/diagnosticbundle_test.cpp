/*
 * Runs whole assemblies and decodes the resulting documents to look at their entries. Small
 * builders supply a valid health snapshot, log events and a base fixture, and each test then
 * changes the one thing it is about. The failure cases compare error codes as text, and a counting
 * clock places timeouts at chosen steps of the assembly.
 */
#include "internal/diagnosticbundle/diagnosticbundle.h"

#include <gtest/gtest.h>

#include <memory>

namespace kestry::diagnosticbundle {
namespace {

using base::Bytes;
namespace dh = protocol::devicehealth;
namespace lt = protocol::logtail;

// A snapshot that encodes and decodes cleanly, so a test can spoil a single field and know which
// one caused the refusal.
dh::Snapshot Health() {
  dh::Snapshot s;
  s.HealthID = Bytes(16, 1);
  s.HealthGeneration = 1;
  s.Revision = 3;
  s.FieldSet = 1;
  s.Status = 1;
  s.OSFamily = 2;
  s.Architecture = 1;
  s.LogicalCPUCount = 8;
  s.MemoryTotalMiB = 8192;
  s.MemoryAvailableMiB = 4096;
  s.UptimeMinutes = 7;
  return s;
}

// Only the sequence number varies, so a list is valid or not by its numbering alone.
lt::Event Event(uint32_t seq) {
  lt::Event e;
  e.TailID = Bytes(16, 2);
  e.TailGeneration = 1;
  e.SourceGeneration = 1;
  e.Sequence = seq;
  e.Kind = 1;
  e.Severity = e.Component = e.EventCode = 1;
  return e;
}

// Sets no values and no reasons; each test must add them for the sections its mask selects, except
// where their absence is the point.
Fixtures Base(uint32_t mask) {
  Fixtures f;
  f.BundleID = Bytes(16, 9);
  f.BundleGeneration = 1;
  f.Direction = 1;
  f.SectionMask = mask;
  return f;
}

// Gives an empty string for success, so an unexpected success shows up as a plain text mismatch.
std::string Code(const base::Error& e) { return e.ok() ? "" : e.text(); }

TEST(BundleAssembly, SectionsAndDescriptor) {
  auto ctx = base::Background();
  // 5 is 1 + 4, which selects sections 1 and 3. Sections 2 and 4 must therefore come out as
  // omitted.
  Fixtures f = Base(5);
  f.Health = Health();
  f.LogUnavailableReason = 3;
  f.Network = protocol::networkdiagnostics::Snapshot{};  // not selected: not looked at
  auto r = AssembleWithContext(ctx.get(), f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto doc = proto::UnmarshalDocument(r->Document);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(doc->Entries[0].Status, proto::StatusIncluded);
  EXPECT_EQ(doc->Entries[0].ItemCount, 1u);
  EXPECT_EQ(doc->Entries[0].Payload, *dh::MarshalSnapshot(Health()));
  EXPECT_EQ(doc->Entries[1].Status, proto::StatusOmitted);
  EXPECT_EQ(doc->Entries[1].Reason, proto::ReasonNotSelected);
  EXPECT_EQ(doc->Entries[2].Status, proto::StatusUnavailable);
  EXPECT_EQ(doc->Entries[2].Reason, 3u);
  EXPECT_EQ(doc->Entries[3].Status, proto::StatusOmitted);
  EXPECT_EQ(r->Descriptor.ChunkBytes, 4096u);
  EXPECT_EQ(r->Descriptor.MaximumSealedBytes, 81920u);
  EXPECT_EQ(r->Descriptor.ChunkCount, 1u);
  EXPECT_EQ(r->Descriptor.DocumentDigest, r->Digest);
  EXPECT_EQ(r->Descriptor.DocumentLength, r->Document.size());
  // The same input must give the same bytes and digest again. This second result also serves as
  // the reference after the first one is zeroed.
  auto again = AssembleWithContext(ctx.get(), f);
  EXPECT_EQ(again->Document, r->Document);
  EXPECT_EQ(again->Digest, r->Digest);
  // The copy is taken before Zero and must still hold the digest afterwards, which shows that it
  // does not share storage with the result.
  proto::ResourceDescriptor copy = r->DescriptorValue();
  r->Zero();
  EXPECT_TRUE(r->Document.empty());
  EXPECT_EQ(copy.DocumentDigest, again->Digest);
}

TEST(BundleAssembly, LogsAndReasons) {
  auto ctx = base::Background();
  Fixtures empty_logs = Base(4);
  // A list that is present but empty is included with no items, not reported as unavailable.
  empty_logs.Logs = std::vector<lt::Event>{};
  auto r = AssembleWithContext(ctx.get(), empty_logs);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto doc = *proto::UnmarshalDocument(r->Document);
  EXPECT_EQ(doc.Entries[2].ItemCount, 0u);
  EXPECT_EQ(doc.Entries[2].Payload, (Bytes{0x83, 0x18, 0x92, 0x01, 0x80}));

  Fixtures logs = Base(4);
  logs.Logs = std::vector<lt::Event>{Event(5), Event(6)};
  auto lr = AssembleWithContext(ctx.get(), logs);
  ASSERT_TRUE(lr.ok()) << lr.error().text();
  EXPECT_EQ(proto::UnmarshalDocument(lr->Document)->Entries[2].ItemCount, 2u);

  struct Case {
    const char* name;
    Fixtures f;
    const char* want;
  };
  Fixtures no_reason = Base(1);
  // Reason 1 is refused for the health section, whereas reason 2, used further down, is accepted.
  Fixtures reason1 = Base(1);
  reason1.HealthUnavailableReason = 1;
  Fixtures gap = Base(4);
  // Both events are valid alone; the missing 6 between them is what must be refused.
  gap.Logs = std::vector<lt::Event>{Event(5), Event(7)};
  Fixtures many = Base(4);
  many.Logs = std::vector<lt::Event>();
  // One event more than the list may hold.
  for (uint32_t i = 1; i <= 257; ++i) many.Logs->push_back(Event(i));
  Fixtures bad_health = Base(1);
  bad_health.Health = Health();
  bad_health.Health->Status = 3;
  Fixtures direction = Base(1);
  direction.HealthUnavailableReason = 2;
  direction.Direction = 3;
  Fixtures chunks = Base(4);
  // The 16-byte tail IDs of 100 events take 1600 bytes by themselves, which is 16 chunks of 100,
  // so the whole document needs at least 17.
  chunks.ChunkBytes = 100;
  chunks.Logs = std::vector<lt::Event>();
  for (uint32_t i = 1; i <= 100; ++i) chunks.Logs->push_back(Event(i));
  Fixtures id = Base(1);
  id.BundleID.resize(15);
  Fixtures gen = Base(1);
  gen.BundleGeneration = 0;
  // Bit 4 would stand for a fifth section, and there are only four.
  Fixtures mask = Base(16);
  Case cases[] = {
      {"reason required", no_reason, "DIAGNOSTIC_BUNDLE_UNAVAILABLE_REASON_REQUIRED"},
      {"reason 1", reason1, "DIAGNOSTIC_BUNDLE_UNAVAILABLE_ENTRY_INVALID"},
      {"log gap", gap, "DIAGNOSTIC_BUNDLE_LOG_FIXTURE_INVALID"},
      {"257 events", many, "DIAGNOSTIC_BUNDLE_LOG_EVENT_COUNT_INVALID"},
      {"health status 3", bad_health, "DIAGNOSTIC_BUNDLE_HEALTH_FIXTURE_INVALID"},
      {"direction 3", direction, "DIAGNOSTIC_BUNDLE_DIRECTION_INVALID"},
      {"17 chunks", chunks, "DIAGNOSTIC_BUNDLE_CHUNK_COUNT_INVALID"},
      {"id", id, "DIAGNOSTIC_BUNDLE_ID_INVALID"},
      {"generation", gen, "DIAGNOSTIC_BUNDLE_GENERATION_INVALID"},
      {"mask", mask, "DIAGNOSTIC_BUNDLE_SECTION_MASK_INVALID"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Code(AssembleWithContext(ctx.get(), c.f).error()), c.want) << c.name;
  }
  // No entry carries a payload here: health is unavailable and the other three are not selected.
  // The exact size therefore pins the encoding of the document's fixed parts.
  Fixtures all_unavailable = Base(1);
  all_unavailable.HealthUnavailableReason = 2;
  auto small = AssembleWithContext(ctx.get(), all_unavailable);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->Document.size(), 248u);
  EXPECT_EQ(small->Descriptor.DocumentLength, 248u);
  EXPECT_EQ(small->Descriptor.ChunkCount, 1u);
}

TEST(BundleAssembly, ContextAndClock) {
  Fixtures f = Base(1);
  f.HealthUnavailableReason = 2;
  EXPECT_EQ(Code(AssembleWithContext(nullptr, f).error()),
            "DIAGNOSTIC_BUNDLE_ASSEMBLY_CONTEXT_INVALID");
  auto [dead, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(Code(AssembleWithContext(dead.get(), f).error()),
            "DIAGNOSTIC_BUNDLE_ASSEMBLY_CANCELED");
  auto ctx = base::Background();
  // Reading 0 of the clock is the start, reading 1 the check before validation, and readings 2 to
  // 5 come before sections 1 to 4. Steps 1, 2 and 4 thus fail at the first check, before section 1
  // and before section 3.
  for (int step : {1, 2, 4}) {
    // One jump goes 1 ms behind the start and the other lands exactly on the 5 s limit; both must
    // count as a timeout.
    for (int64_t jump_ms : {-1, 5000}) {
      // The counter is shared through a pointer, so copies of the clock function go on counting
      // together.
      auto t = std::make_shared<int>(0);
      Clock clock = [t, step, jump_ms] {
        const int n = (*t)++;
        return std::chrono::steady_clock::time_point(std::chrono::seconds(100)) +
               (n >= step ? std::chrono::milliseconds(jump_ms) : std::chrono::milliseconds(0));
      };
      EXPECT_EQ(Code(Assemble(ctx.get(), f, clock).error()), "DIAGNOSTIC_BUNDLE_ASSEMBLY_TIMEOUT")
          << step << " " << jump_ms;
    }
  }
}

}  // namespace
}  // namespace kestry::diagnosticbundle
