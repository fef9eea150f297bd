/*
 * Checks the bundle records, the sealing of chunks and the sender and receiver, mostly through
 * tables of cases that give the exact error text expected. Helpers build valid entries, payloads
 * and documents, and the cases then spoil them in one respect. The record tests encode a value and
 * decode it again, while the transfer tests cut a document into frames, hand them to a receiver
 * and look at how each end closes. Where elapsed time matters it comes from a fake clock that the
 * test and the tested objects share, so idle, duration and rate limits are reached without
 * waiting.
 */
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/base/crypto.h"
#include "internal/protocol/cbor/cbor_testing.h"
#include "internal/protocol/devicehealth/devicehealth.h"
#include "internal/protocol/logtail/logtail.h"

namespace kestry::protocol::diagnosticbundle {
namespace {

using base::Bytes;
using base::ByteView;
using cbor::testing::Cat;
using cbor::testing::Filled;
using cbor::testing::Hex;
using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The time lives behind a shared pointer, so copies of this struct and the functions made by fn()
// all read the same instant.
struct FakeClock {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(std::chrono::seconds(1000));
  Clock fn() const {
    // The lambda holds its own copy of the pointer, which keeps the time alive for a sender or
    // receiver that outlives this struct.
    auto p = now;
    return [p] { return *p; };
  }
  // It can be const because it changes the time pointed to, not the pointer.
  void Advance(milliseconds d) const { *now += d; }
};

const Bytes kBundle = Filled(16, 0x11);
Bytes Key() { return Filled(RootKeyBytes, 0x42); }
Bytes Sha(ByteView b) {
  auto d = base::crypto::Sha256(b);
  return Bytes(d.begin(), d.end());
}

// Holds what entries of a section have in common before a status is chosen: field set 1, the
// complete excluded list of that section, and the digest of an empty payload. An entry without
// payload keeps that digest; a zeroed one is refused.
Entry Base(uint32_t section) {
  Entry e;
  e.SectionID = section;
  e.FieldSet = 1;
  e.ExcludedFieldIDs = ExcludedFieldCatalog(section);
  e.PayloadDigest = EmptyDigest();
  return e;
}
Entry Omitted(uint32_t section) {
  Entry e = Base(section);
  e.Status = StatusOmitted;
  e.Reason = ReasonNotSelected;
  return e;
}
// The reason is a parameter so that cases can try values outside the accepted ones, such as 1 and
// 5.
Entry Unavailable(uint32_t section, uint32_t reason = ReasonSourceUnavailable) {
  Entry e = Base(section);
  e.Status = StatusUnavailable;
  e.Reason = reason;
  return e;
}
// Derives length, digest and collected fields from the payload so that they agree with it; only
// the item count is taken on trust from the caller.
Entry Included(uint32_t section, const Bytes& payload, uint32_t items) {
  Entry e = Base(section);
  e.Status = StatusIncluded;
  // A payload that does not fit the section leaves the collected list empty instead of stopping
  // the test, so a deliberately wrong entry can still be built and given to the writer.
  if (auto fields = CollectedFieldsForPayload(section, payload); fields.ok()) {
    e.CollectedFieldIDs = *fields;
  }
  e.ItemCount = items;
  e.PayloadLength = uint32_t(payload.size());
  e.PayloadDigest = Sha(payload);
  e.Payload = payload;
  return e;
}

// A complete snapshot carries measurements and no reason; with another status it carries a reason
// and no measurements. The result is dereferenced unchecked, so the fields set here must form a
// snapshot that MarshalSnapshot accepts.
Bytes HealthPayload(uint32_t status = devicehealth::StatusComplete) {
  devicehealth::Snapshot s;
  s.HealthID = Filled(16, 0x21);
  s.HealthGeneration = 1;
  s.Revision = 1;
  s.FieldSet = 1;
  s.Status = status;
  if (status == devicehealth::StatusComplete) {
    s.OSFamily = 2;
    s.Architecture = 1;
    s.LogicalCPUCount = 4;
    s.MemoryTotalMiB = 4096;
    s.MemoryAvailableMiB = 1024;
    s.UptimeMinutes = 10;
  } else {
    s.ReasonCode = 1;
  }
  return *devicehealth::MarshalSnapshot(s);
}

// Which fields are filled depends on the kind: structured events get severity, component and code,
// redacted ones a discard count. This decides which collected field numbers a log sequence later
// reports.
Bytes LogEvent(uint32_t seq, uint32_t kind = logtail::EventStructured, uint32_t srcgen = 1,
               uint8_t tail = 0x31) {
  logtail::Event e;
  e.TailID = Filled(16, tail);
  e.TailGeneration = 1;
  e.SourceGeneration = srcgen;
  e.Sequence = seq;
  e.Kind = kind;
  if (kind == logtail::EventStructured) e.Severity = e.Component = e.EventCode = 1;
  if (kind == logtail::EventRedacted) e.DiscardedCount = 1;
  return *logtail::MarshalEvent(e);
}

// Bit n-1 of the mask selects section n, so mask 5 (binary 101) selects sections 1 and 3.
Document Doc(uint32_t mask, std::vector<Entry> entries) {
  return {kBundle, 1, mask, std::move(entries)};
}

Document HealthOnly() {
  return Doc(1, {Included(1, HealthPayload(), 1), Omitted(2), Omitted(3), Omitted(4)});
}

// Success maps to an empty string, which lets one table column hold both the expected error text
// and "no error".
std::string CodeOf(const base::Error& e) { return e.ok() ? "" : e.text(); }

TEST(BundleRecords, EntryAndSequenceVectors) {
  Document d = Doc(1, {Unavailable(1), Omitted(2), Omitted(3), Omitted(4)});
  auto enc = MarshalDocument(d);
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  // The head takes 5 + 16 + 1 + 1 + 1 = 24 bytes: the five checked below, the bundle id,
  // generation, mask and list head. Four entries of 56 bytes add 224, giving 248.
  EXPECT_EQ(enc->size(), 248u);
  EXPECT_EQ(Bytes(enc->begin(), enc->begin() + 5), Hex("86 18 90 01 50"));
  // In order: a list of 10, section 2, status 3, reason 1, field set 1, no collected fields,
  // twelve excluded fields, item count 0, payload length 0, a 32-byte digest and an empty payload.
  // That is 7 + 12 + 2 + 2 + 32 + 1 = 56 bytes.
  const Bytes omitted_network =
      Cat({Hex("8A 02 03 01 01 80 8C 01 02 03 04 05 06 07 08 09 0A 0B 0C 00 00 58 20"),
           EmptyDigest(), Hex("40")});
  EXPECT_EQ(omitted_network.size(), 56u);
  EXPECT_NE(std::search(enc->begin(), enc->end(), omitted_network.begin(), omitted_network.end()),
            enc->end());
  EXPECT_EQ(*UnmarshalDocument(*enc), d);
  // An empty sequence is still a full record: a list of 3 holding the record number 0x92, version
  // 1 and an empty list.
  EXPECT_EQ(*MarshalLogSequence({}), Hex("83 18 92 01 80"));
  EXPECT_EQ(EmptyDigest(), Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(BundleRecords, DescriptorGeometry) {
  // Only the four geometry numbers vary; the other fields stay valid, so a failure must come from
  // the geometry.
  auto make = [](uint32_t length, uint32_t chunk, uint32_t count, uint32_t sealed) {
    return ResourceDescriptor{kBundle, 1, 1, 15, Filled(32, 7), length, chunk, count, sealed};
  };
  // The count must be the length divided by the chunk size, rounded up: 4097 / 4096 gives 2, so 1
  // and 3 both fail. 65536 / 4095 does round up to 17, yet 17 is refused because it is too many
  // chunks. The sealed size is tested on both sides of its lower bound, 4260 and 4261, and just
  // above its upper one, 81921.
  struct Case {
    ResourceDescriptor d;
    const char* want;
  } cases[] = {
      {make(4097, 4096, 2, 81920), ""},
      {make(4097, 4096, 1, 81920), "DIAGNOSTIC_BUNDLE_CHUNK_COUNT_INVALID"},
      {make(4097, 4096, 3, 81920), "DIAGNOSTIC_BUNDLE_CHUNK_COUNT_INVALID"},
      {make(65536, 4095, 17, 81920), "DIAGNOSTIC_BUNDLE_CHUNK_COUNT_INVALID"},
      {make(4096, 4096, 1, 4260), "DIAGNOSTIC_BUNDLE_SEALED_BYTES_INVALID"},
      {make(4096, 4096, 1, 4261), ""},
      {make(1, 1, 1, 81921), "DIAGNOSTIC_BUNDLE_SEALED_BYTES_INVALID"},
      {make(0, 1, 1, 100), "DIAGNOSTIC_BUNDLE_DOCUMENT_LENGTH_INVALID"},
      {make(1, 4097, 1, 1000), "DIAGNOSTIC_BUNDLE_CHUNK_BYTES_INVALID"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(MarshalResourceDescriptor(c.d).error()), c.want) << c.d.DocumentLength;
  }
  // The cost per frame is not constant: 157 bytes over a 1-byte document, 162 over 100 bytes and
  // 165 over 4096. Two full chunks cost exactly twice one, 2 x 4261 = 8522.
  EXPECT_EQ(MinimumSealedBytes(1, 1, 1), 158u);
  EXPECT_EQ(MinimumSealedBytes(100, 4096, 1), 262u);
  EXPECT_EQ(MinimumSealedBytes(4096, 4096, 1), 4261u);
  EXPECT_EQ(MinimumSealedBytes(8192, 4096, 2), 8522u);

  const ResourceDescriptor good = make(4097, 4096, 2, 81920);
  const Bytes enc = *MarshalResourceDescriptor(good);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 5), Hex("8B 18 8F 01 50"));
  EXPECT_EQ(*UnmarshalResourceDescriptor(enc), good);
  // The cases splice the good encoding at byte 21, which is the generation: 5 bytes of heads and
  // the 16-byte id precede it. "18 05" spells 5 in two bytes although one is enough, and a strict
  // reader refuses such a longer form. "99 01 06" announces 262 elements where 11 belong.
  struct Bad {
    const char* name;
    Bytes in;
    const char* want;
  } bad[] = {
      {"empty", {}, "DIAGNOSTIC_BUNDLE_RESOURCE_DESCRIPTOR_INVALID"},
      {"4609 bytes", Filled(4609, 0x8b), "DIAGNOSTIC_BUNDLE_RESOURCE_DESCRIPTOR_INVALID"},
      {"trailing", Cat({enc, Hex("00")}), "DIAGNOSTIC_BUNDLE_TRAILING_DATA"},
      {"version 2", Cat({Hex("8B 18 8F 02"), ByteView(enc).subspan(4)}),
       "DIAGNOSTIC_BUNDLE_VERSION_MISMATCH"},
      {"long generation head",
       Cat({ByteView(enc).first(21), Hex("18 05"), ByteView(enc).subspan(22)}),
       "DIAGNOSTIC_BUNDLE_GENERATION_INVALID"},
      {"additional information 27",
       Cat({ByteView(enc).first(21), Hex("1B 00 00 00 00 00 00 00 01"), ByteView(enc).subspan(22)}),
       "DIAGNOSTIC_BUNDLE_GENERATION_INVALID"},
      {"huge array", Hex("99 01 06"), "DIAGNOSTIC_BUNDLE_RESOURCE_DESCRIPTOR_INVALID"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(CodeOf(UnmarshalResourceDescriptor(b.in).error()), b.want) << b.name;
  }
  // Empty input is refused with the size codes here, whereas the descriptor reader above answers
  // with its general invalid code.
  EXPECT_EQ(CodeOf(UnmarshalDocument({}).error()), "DIAGNOSTIC_BUNDLE_DOCUMENT_TOO_LARGE");
  EXPECT_EQ(CodeOf(UnmarshalLogSequence({}).error()), "DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_TOO_LARGE");
  EXPECT_EQ(CodeOf(UnmarshalEncryptedChunk({}).error()), "DIAGNOSTIC_BUNDLE_FRAME_TOO_LARGE");
}

TEST(BundleRecords, DocumentRules) {
  // Takes the document by value, so the edit changes a copy and the rest of the table is
  // unaffected.
  auto with = [](Document d, size_t i, auto edit) {
    edit(d.Entries[i]);
    return d;
  };
  Entry bad_digest = Unavailable(1);
  bad_digest.PayloadDigest = Filled(32, 0);
  Entry short_excluded = Omitted(2);
  short_excluded.ExcludedFieldIDs.pop_back();
  // Keeps the list at twelve numbers but turns its fourth, 4, into 40, which shows that the
  // contents are compared and not just the count.
  Entry changed_excluded = Omitted(2);
  changed_excluded.ExcludedFieldIDs[3] = 40;
  // The entry itself is included; it is the snapshot inside that has the unavailable status. Its
  // shorter collected list is valid, and a later case that claims all eight fields for the same
  // payload must fail.
  Entry all_fields_for_unavailable = Included(1, HealthPayload(devicehealth::StatusUnavailable), 1);
  Entry health_zero_items = Included(1, HealthPayload(), 1);
  health_zero_items.ItemCount = 0;
  // One byte over the 65536 limit, with matching length and digest so that neither of those can be
  // the cause. The zero bytes are no log sequence either, so the expected code also pins the size
  // check ahead of the typed one.
  Entry big = Base(3);
  big.Status = StatusIncluded;
  big.Payload = Filled(65537, 0);
  big.PayloadLength = 65537;
  big.PayloadDigest = Sha(big.Payload);
  // The mask cases depend on which status meets which bit. An included entry in an unselected
  // section is a selection mismatch, while a wrongly placed unavailable or omitted entry gets the
  // code of its own kind.
  struct Case {
    const char* name;
    Document d;
    const char* want;
  } cases[] = {
      {"health only", HealthOnly(), ""},
      {"order", Doc(15, {Unavailable(2), Unavailable(1), Unavailable(3), Unavailable(4)}),
       "DIAGNOSTIC_BUNDLE_SECTION_ORDER_INVALID"},
      {"three entries", Doc(1, {Unavailable(1), Omitted(2), Omitted(3)}),
       "DIAGNOSTIC_BUNDLE_ENTRY_COUNT_INVALID"},
      {"mask 5 ok",
       Doc(5, {Included(1, HealthPayload(), 1), Omitted(2), Unavailable(3, 3), Omitted(4)}), ""},
      {"mask 5 included network",
       Doc(5, {Unavailable(1), Included(2, HealthPayload(), 1), Unavailable(3), Omitted(4)}),
       "DIAGNOSTIC_BUNDLE_STATUS_SELECTION_MISMATCH"},
      {"mask 5 unavailable network",
       Doc(5, {Unavailable(1), Unavailable(2), Unavailable(3), Omitted(4)}),
       "DIAGNOSTIC_BUNDLE_UNAVAILABLE_ENTRY_INVALID"},
      {"mask 5 omitted health", Doc(5, {Omitted(1), Omitted(2), Unavailable(3), Omitted(4)}),
       "DIAGNOSTIC_BUNDLE_OMITTED_ENTRY_INVALID"},
      {"unavailable reason 1", Doc(1, {Unavailable(1, 1), Omitted(2), Omitted(3), Omitted(4)}),
       "DIAGNOSTIC_BUNDLE_UNAVAILABLE_ENTRY_INVALID"},
      {"unavailable reason 5", Doc(1, {Unavailable(1, 5), Omitted(2), Omitted(3), Omitted(4)}),
       "DIAGNOSTIC_BUNDLE_UNAVAILABLE_ENTRY_INVALID"},
      {"zero digest", Doc(1, {bad_digest, Omitted(2), Omitted(3), Omitted(4)}),
       "DIAGNOSTIC_BUNDLE_UNAVAILABLE_ENTRY_INVALID"},
      {"excluded 1 to 11", Doc(1, {Unavailable(1), short_excluded, Omitted(3), Omitted(4)}),
       "DIAGNOSTIC_BUNDLE_EXCLUDED_FIELDS_INVALID"},
      {"excluded changed", Doc(1, {Unavailable(1), changed_excluded, Omitted(3), Omitted(4)}),
       "DIAGNOSTIC_BUNDLE_EXCLUDED_FIELDS_INVALID"},
      {"unavailable health lists 1 and 2",
       Doc(1, {all_fields_for_unavailable, Omitted(2), Omitted(3), Omitted(4)}), ""},
      {"unavailable health lists all",
       with(Doc(1, {all_fields_for_unavailable, Omitted(2), Omitted(3), Omitted(4)}), 0,
            [](Entry& e) { e.CollectedFieldIDs = {1, 2, 3, 4, 5, 6, 7, 8}; }),
       "DIAGNOSTIC_BUNDLE_COLLECTED_FIELDS_INVALID"},
      {"health zero items", Doc(1, {health_zero_items, Omitted(2), Omitted(3), Omitted(4)}),
       "DIAGNOSTIC_BUNDLE_PAYLOAD_INVALID"},
      {"logs without events",
       Doc(4, {Omitted(1), Omitted(2), Included(3, Hex("83 18 92 01 80"), 0), Omitted(4)}), ""},
      {"payload too large", Doc(4, {Omitted(1), Omitted(2), big, Omitted(4)}),
       "DIAGNOSTIC_BUNDLE_PAYLOAD_TOO_LARGE"},
      {"wrong payload digest",
       with(HealthOnly(), 0, [](Entry& e) { e.PayloadDigest = Filled(32, 1); }),
       "DIAGNOSTIC_BUNDLE_PAYLOAD_DIGEST_MISMATCH"},
      {"health payload in service",
       Doc(8, {Omitted(1), Omitted(2), Omitted(3),
               [] {
                 // Length, digest and item count all agree with the payload, and mask 8 selects
                 // section 4, so what remains wrong is that a health snapshot sits in the service
                 // section.
                 Entry e = Base(4);
                 e.Status = StatusIncluded;
                 e.Payload = HealthPayload();
                 e.PayloadLength = uint32_t(e.Payload.size());
                 e.PayloadDigest = Sha(e.Payload);
                 e.ItemCount = 1;
                 return e;
               }()}),
       "DIAGNOSTIC_BUNDLE_SERVICE_PAYLOAD_NOT_TYPED"},
  };
  for (const Case& c : cases) {
    auto enc = MarshalDocument(c.d);
    EXPECT_EQ(CodeOf(enc.error()), c.want) << c.name;
    // Documents the writer accepts must also decode to an equal value, so each passing case checks
    // the reader too.
    if (enc.ok()) {
      auto dec = UnmarshalDocument(*enc);
      ASSERT_TRUE(dec.ok()) << c.name << ": " << dec.error().text();
      EXPECT_EQ(*dec, c.d) << c.name;
    }
  }
}

TEST(BundleRecords, DecodedFieldListsMustRise) {
  const Bytes enc = *MarshalDocument(HealthOnly());
  // The included health entry's collected list "88 01 02 .. 08" is the first
  // 0x88 after the bundle id.
  const Bytes list = Hex("88 01 02 03 04 05 06 07 08");
  auto at = std::search(enc.begin(), enc.end(), list.begin(), list.end());
  ASSERT_NE(at, enc.end());
  const size_t off = size_t(at - enc.begin());
  // Both replacements are as long as the original nine bytes, so every later offset stays valid.
  // The first repeats 3 and the second drops from 4 to 2; equal neighbours are refused just like
  // falling ones.
  for (const Bytes& replacement :
       {Hex("88 03 03 03 04 05 06 07 08"), Hex("88 04 02 03 04 05 06 07 08")}) {
    Bytes bad = enc;
    std::copy(replacement.begin(), replacement.end(), bad.begin() + off);
    EXPECT_EQ(CodeOf(UnmarshalDocument(bad).error()), "DIAGNOSTIC_BUNDLE_COLLECTED_FIELDS_INVALID");
  }
  // "98 21" announces 33 numbers, and the buffer ends right after them. The expected code shows
  // that the list is refused before the absent rest of the document is noticed.
  Bytes many = Cat({ByteView(enc).first(off), Hex("98 21")});
  // Values from 24 up need a two-byte form in CBOR, so zeros stand in for them and each element
  // stays one byte.
  for (int i = 1; i <= 33; ++i) many.push_back(uint8_t(i < 24 ? i : 0));
  EXPECT_EQ(CodeOf(UnmarshalDocument(many).error()), "DIAGNOSTIC_BUNDLE_COLLECTED_FIELDS_INVALID");
}

TEST(BundleRecords, LogSequences) {
  // Neighbouring events must share a tail, rise by exactly one in sequence and not fall in source
  // generation. A rise from 2 to 3 is fine. After 0xFFFFFFFF there is no wrap to 1.
  struct Case {
    const char* name;
    std::vector<Bytes> events;
    const char* want;
    std::vector<uint32_t> fields;
  } cases[] = {
      {"rotations", {LogEvent(1, 2, 2), LogEvent(2, 2, 3)}, "", {1, 2, 3}},
      {"structured and discard", {LogEvent(5, 1), LogEvent(6, 3)}, "", {1, 2, 3, 4, 5, 6, 7}},
      {"gap",
       {LogEvent(5), LogEvent(6), LogEvent(8)},
       "DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_NOT_CONTIGUOUS",
       {}},
      {"after max",
       {LogEvent(0xFFFFFFFF), LogEvent(1)},
       "DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_NOT_CONTIGUOUS",
       {}},
      {"generation drop",
       {LogEvent(1, 1, 3), LogEvent(2, 1, 2)},
       "DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_GENERATION_INVALID",
       {}},
      {"two tails",
       {LogEvent(1, 1, 1, 0x31), LogEvent(2, 1, 1, 0x32)},
       "DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_CONTEXT_INVALID",
       {}},
      {"not an event", {Hex("01")}, "DIAGNOSTIC_BUNDLE_LOG_EVENT_NOT_TYPED", {}},
      {"empty event", {Bytes{}}, "DIAGNOSTIC_BUNDLE_LOG_EVENT_INVALID", {}},
  };
  for (const Case& c : cases) {
    LogSequence s{c.events};
    auto enc = MarshalLogSequence(s);
    EXPECT_EQ(CodeOf(enc.error()), c.want) << c.name;
    if (!enc.ok()) continue;
    EXPECT_EQ(*UnmarshalLogSequence(*enc), s);
    // The reported fields are the union over the events: 1 to 3 for these rotations, 4 to 6 added
    // by structured events, and 7 by one of kind 3.
    EXPECT_EQ(*CollectedFieldsForPayload(SectionLog, *enc), c.fields) << c.name;
  }
  std::vector<Bytes> many;
  // 257 events is one too many; removing one below leaves 256, the largest count shown to pass.
  for (uint32_t i = 1; i <= 257; ++i) many.push_back(LogEvent(i));
  EXPECT_EQ(CodeOf(MarshalLogSequence({many}).error()),
            "DIAGNOSTIC_BUNDLE_LOG_EVENT_COUNT_INVALID");
  many.pop_back();
  auto full = MarshalLogSequence({many});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*CollectedFieldsForPayload(SectionLog, *full),
            (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  // Unknown sections get an empty catalog or field set 0 from the two lookups, but an error from
  // the payload check.
  EXPECT_EQ(CollectedFieldCatalog(5), std::vector<uint32_t>{});
  EXPECT_EQ(FieldSetForSection(0), 0u);
  EXPECT_EQ(CodeOf(CollectedFieldsForPayload(5, {}).error()),
            "DIAGNOSTIC_BUNDLE_SECTION_ID_INVALID");
}

// Describes the given bytes truthfully, so a chunk cut from them passes the length and digest
// rules. The bytes need not be a real bundle document unless a sender is built from them.
Context ChunkContext(const Bytes& document, uint32_t chunk_bytes, uint32_t sealed = 81920) {
  Context c;
  c.Generation = 1;
  c.GrantID = Filled(16, 0x22);
  c.LaneID = Filled(16, 0x33);
  c.Direction = InitiatorToResponder;
  c.BundleID = kBundle;
  c.BundleGeneration = 1;
  c.SectionMask = 1;
  c.DocumentDigest = Sha(document);
  c.DocumentLength = uint32_t(document.size());
  c.ChunkBytes = chunk_bytes;
  // Rounds up: for 4097 bytes in chunks of 4096, (4097 + 4095) / 4096 = 2.
  c.ChunkCount = uint32_t((document.size() + chunk_bytes - 1) / chunk_bytes);
  c.MaximumSealedBytes = sealed;
  return c;
}

TEST(BundleChunks, HeaderRulesAndSizes) {
  const Bytes doc = Filled(4097, 1);
  Context c = ChunkContext(doc, 4096);
  // Chunk 1 covers what is left after the first 4096 bytes, which is a single byte. Its ciphertext
  // is 17 bytes because sealing adds 16.
  auto f = SealChunk(Key(), c, 1, ByteView(doc).subspan(4096));
  ASSERT_TRUE(f.ok()) << f.error().text();
  auto rec = UnmarshalEncryptedChunk(*f);
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  EXPECT_EQ(rec->Header.PlaintextLength, 1u);
  EXPECT_EQ(rec->Header.CiphertextLength, 17u);
  EXPECT_EQ(Bytes(f->begin(), f->begin() + 4), Hex("91 18 91 01"));
  EXPECT_EQ(*MarshalEncryptedChunk(*rec), *f);
  // Two bytes are offered where the geometry leaves one, and then index 2 is used where the count
  // of 2 allows 0 and 1.
  EXPECT_EQ(CodeOf(SealChunk(Key(), c, 1, ByteView(doc).first(2)).error()),
            "DIAGNOSTIC_BUNDLE_PLAINTEXT_LENGTH_INVALID");
  EXPECT_EQ(CodeOf(SealChunk(Key(), c, 2, ByteView(doc).first(1)).error()),
            "DIAGNOSTIC_BUNDLE_CHUNK_INDEX_INVALID");
  auto opened = OpenChunk(Key(), *f, c);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ((*opened)[0], 1);
  // Sixteen frames of a 65536-byte document, generations 1.
  const Bytes big = Filled(65536, 2);
  Context bc = ChunkContext(big, 4096);
  for (uint32_t i = 0; i < 16; ++i) {
    auto frame = SealChunk(Key(), bc, i, ByteView(big).subspan(i * 4096, 4096));
    // Each frame costs 159 bytes on top of its 4096, so all sixteen come to 68080, within the
    // 81920 allowed.
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->size(), 4255u) << i;
  }
  // A receiver given them within one second closes on the 16th.
  FakeClock clock;
  // The clock is not advanced, so all frames arrive at the same instant as far as the receiver can
  // tell.
  auto r = *NewReceiverWithClock(Key(), {bc, InitiatorToResponder}, clock.fn());
  for (uint32_t i = 0; i < 15; ++i) {
    auto got = r->Receive(*SealChunk(Key(), bc, i, ByteView(big).subspan(i * 4096, 4096)));
    ASSERT_TRUE(got.ok()) << i << got.error().text();
    EXPECT_TRUE(got->empty());
  }
  EXPECT_TRUE(base::Is(
      r->Receive(*SealChunk(Key(), bc, 15, ByteView(big).subspan(15 * 4096, 4096))).error(),
      ErrRateLimited));
  // The frame belongs to another document, but a closed receiver says so before it looks at the
  // contents.
  EXPECT_TRUE(base::Is(r->Receive(*f).error(), ErrReceiverClosed));
}

class BundleTransfer : public ::testing::Test {
 protected:
  // Builds a document with health and forty log events, long enough that 500-byte chunks give at
  // least the three frames the ordering test needs.
  void SetUp() override {
    std::vector<Bytes> events;
    for (uint32_t i = 1; i <= 40; ++i) events.push_back(LogEvent(i));
    const Bytes logs = *MarshalLogSequence({events});
    doc_ = *MarshalDocument(
        Doc(5, {Included(1, HealthPayload(), 1), Omitted(2), Included(3, logs, 40), Omitted(4)}));
    ctx_ = ChunkContext(doc_, 500, 81920);
    // ChunkContext sets mask 1; it must be 5 to equal the mask inside the document, or creating a
    // sender fails.
    ctx_.SectionMask = 5;
  }
  // Returns a fresh copy, so a test can alter one field without touching the fixture.
  ReceiverContext Rc() const { return {ctx_, InitiatorToResponder}; }

  FakeClock clock_;
  Bytes doc_;
  Context ctx_;
  base::ContextPtr live_ = base::Background();
};

TEST_F(BundleTransfer, WholeDocumentArrives) {
  auto sender = NewSenderWithClock(Key(), ctx_, doc_, clock_.fn());
  ASSERT_TRUE(sender.ok()) << sender.error().text();
  auto receiver = *NewReceiverWithClock(Key(), Rc(), clock_.fn());
  Bytes got;
  for (uint32_t i = 0; i < ctx_.ChunkCount; ++i) {
    auto frame = (*sender)->NextWithContext(live_.get());
    ASSERT_TRUE(frame.ok()) << i << frame.error().text();
    auto out = receiver->Receive(*frame);
    ASSERT_TRUE(out.ok()) << i << out.error().text();
    // The receiver hands out nothing until the last chunk, and then the whole document at once;
    // that is why the last value kept in the variable is the complete result.
    if (i + 1 < ctx_.ChunkCount) {
      EXPECT_TRUE(out->empty());
    }
    got = *out;
    // A step of 100 ms spreads the frames out enough for the rate limit and stays far below the
    // idle limit of 30 s.
    clock_.Advance(milliseconds(100));
  }
  EXPECT_EQ(got, doc_);
  SenderState st = (*sender)->State();
  EXPECT_TRUE(st.Complete);
  EXPECT_EQ(st.NextChunk, ctx_.ChunkCount);
  // Asking for more after the last chunk is an error but does not close the sender. A canceled
  // context does close it, even when complete, and closing resets the reported chunk count to 0.
  EXPECT_TRUE(base::Is((*sender)->NextWithContext(live_.get()).error(), ErrSenderComplete));
  EXPECT_FALSE((*sender)->State().Closed);
  auto [cancel_ctx, cancel] = base::WithCancel(live_);
  cancel();
  EXPECT_TRUE(base::Is((*sender)->NextWithContext(cancel_ctx.get()).error(), ErrSendCanceled));
  EXPECT_TRUE((*sender)->State().Closed);
  EXPECT_EQ((*sender)->State().ChunkCount, 0u);
  // Ten zero bytes are no valid frame, yet completion is reported first.
  EXPECT_TRUE(base::Is(receiver->Receive(Filled(10, 0)).error(), ErrReceiverComplete));
}

TEST_F(BundleTransfer, ReceiverOrderAndBindings) {
  auto sender = *NewSenderWithClock(Key(), ctx_, doc_, clock_.fn());
  const Bytes f0 = *sender->NextWithContext(live_.get());
  const Bytes f1 = *sender->NextWithContext(live_.get());
  const Bytes f2 = *sender->NextWithContext(live_.get());
  // The frame can still be decoded after this change of one bit, so it is the authentication that
  // must catch it.
  Bytes flipped = f0;
  flipped.back() ^= 1;
  // Frames sealed under these contexts are sound in themselves; they differ from the receiver's
  // context in one id, and each id has its own error.
  Context other_grant = ctx_;
  other_grant.GrantID = Filled(16, 0x66);
  Context other_lane = ctx_;
  other_lane.LaneID = Filled(16, 0x67);
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    const char* want;
  } cases[] = {
      {"replay", {f0, f0}, "DIAGNOSTIC_BUNDLE_CHUNK_REPLAYED"},
      {"gap", {f0, f2}, "DIAGNOSTIC_BUNDLE_CHUNK_GAP"},
      {"flipped", {flipped}, "DIAGNOSTIC_BUNDLE_AUTHENTICATION_FAILED"},
      {"grant",
       {*SealChunk(Key(), other_grant, 0, ByteView(doc_).first(500))},
       "DIAGNOSTIC_BUNDLE_GRANT_BINDING_MISMATCH"},
      {"lane",
       {*SealChunk(Key(), other_lane, 0, ByteView(doc_).first(500))},
       "DIAGNOSTIC_BUNDLE_LANE_BINDING_MISMATCH"},
      {"empty", {Bytes{}}, "DIAGNOSTIC_BUNDLE_FRAME_TOO_LARGE"},
  };
  // Every case gets a new receiver, since one failure closes it for good. The frames before the
  // last must pass, and f1 afterwards proves the closing: after f0 it would have been the next
  // chunk in order.
  for (const Case& c : cases) {
    auto r = *NewReceiverWithClock(Key(), Rc(), clock_.fn());
    for (size_t i = 0; i + 1 < c.frames.size(); ++i) ASSERT_TRUE(r->Receive(c.frames[i]).ok());
    EXPECT_EQ(CodeOf(r->Receive(c.frames.back()).error()), c.want) << c.name;
    EXPECT_TRUE(base::Is(r->Receive(f1).error(), ErrReceiverClosed)) << c.name;
  }
  ReceiverContext bad = Rc();
  bad.ProducerDirection = 2;
  EXPECT_EQ(CodeOf(NewReceiverWithClock(Key(), bad, nullptr).error()),
            "DIAGNOSTIC_BUNDLE_PRODUCER_DIRECTION_MISMATCH");
}

// Creating a sender checks the document against the context: first one byte is missing, then one
// bit differs at equal length, then the mask differs from the document's own.
TEST_F(BundleTransfer, SenderChecksAndLimits) {
  EXPECT_EQ(CodeOf(NewSender(Key(), ctx_, ByteView(doc_).first(doc_.size() - 1)).error()),
            "DIAGNOSTIC_BUNDLE_DOCUMENT_LENGTH_MISMATCH");
  Bytes other = doc_;
  other.back() ^= 1;
  EXPECT_EQ(CodeOf(NewSender(Key(), ctx_, other).error()),
            "DIAGNOSTIC_BUNDLE_DOCUMENT_DIGEST_MISMATCH");
  Context wrong_mask = ctx_;
  wrong_mask.SectionMask = 7;
  EXPECT_EQ(CodeOf(NewSender(Key(), wrong_mask, doc_).error()),
            "DIAGNOSTIC_BUNDLE_DOCUMENT_BINDING_MISMATCH");
  Context small = ctx_;
  // One byte under the minimum for this geometry, the nearest value that has to fail.
  small.MaximumSealedBytes =
      uint32_t(MinimumSealedBytes(ctx_.DocumentLength, 500, ctx_.ChunkCount) - 1);
  EXPECT_EQ(CodeOf(NewSender(Key(), small, doc_).error()),
            "DIAGNOSTIC_BUNDLE_SEALED_BYTES_INVALID");
  EXPECT_TRUE(base::Is(NewSender(Filled(32), ctx_, doc_).error(), ErrRootKeyInvalid));

  // Generation 0 passes creation and fails at the first frame, which also closes the sender.
  Context gen0 = ctx_;
  gen0.Generation = 0;
  auto s0 = NewSenderWithClock(Key(), gen0, doc_, clock_.fn());
  ASSERT_TRUE(s0.ok());
  EXPECT_EQ(CodeOf((*s0)->NextWithContext(live_.get()).error()),
            "DIAGNOSTIC_BUNDLE_SESSION_GENERATION_INVALID");
  EXPECT_TRUE((*s0)->State().Closed);

  auto idle = *NewSenderWithClock(Key(), ctx_, doc_, clock_.fn());
  ASSERT_TRUE(idle->NextWithContext(live_.get()).ok());
  // Exactly 30000 ms already counts as idle, so the limit is inclusive. The timeout is reported
  // once, and later calls just say closed.
  clock_.Advance(milliseconds(30000));
  EXPECT_TRUE(base::Is(idle->NextWithContext(live_.get()).error(), ErrIdleTimeout));
  EXPECT_TRUE(base::Is(idle->NextWithContext(live_.get()).error(), ErrSenderClosed));

  // The clock is set 1 ms before the sender's creation. Time running backwards is reported as an
  // exceeded duration.
  const TimePoint start = *clock_.now;
  auto aged = *NewSenderWithClock(Key(), ctx_, doc_, clock_.fn());
  *clock_.now = start - milliseconds(1);
  EXPECT_TRUE(base::Is(aged->NextWithContext(live_.get()).error(), ErrDurationExceeded));

  auto none = *NewSenderWithClock(Key(), ctx_, doc_, clock_.fn());
  // A null context is treated like a canceled one. Closing again, even twice, has no further
  // effect.
  EXPECT_TRUE(base::Is(none->NextWithContext(nullptr).error(), ErrSendCanceled));
  none->Close();
  none->Close();
  EXPECT_TRUE(none->State().Closed);
}

// Both frames are made before the clock moves, because the sender would otherwise hit its own idle
// limit. f1 is the right next chunk, so the elapsed time is the sole reason for refusal.
TEST_F(BundleTransfer, ReceiverLifetime) {
  auto sender = *NewSenderWithClock(Key(), ctx_, doc_, clock_.fn());
  auto r = *NewReceiverWithClock(Key(), Rc(), clock_.fn());
  const Bytes f0 = *sender->NextWithContext(live_.get());
  const Bytes f1 = *sender->NextWithContext(live_.get());
  ASSERT_TRUE(r->Receive(f0).ok());
  clock_.Advance(milliseconds(30000));
  EXPECT_TRUE(base::Is(r->Receive(f1).error(), ErrIdleTimeout));
}

}  // namespace
}  // namespace kestry::protocol::diagnosticbundle
