/*
 * Exercises the device-health protocol at three levels: the CBOR records, the key derivation and
 * sealing of single frames, and the stateful sender and receiver. Small builders supply a
 * descriptor, a context and a snapshot that agree with one another, and each case then breaks one
 * thing and checks the exact error. Frames go from a snapshot through Seal, then back through
 * UnmarshalEncrypted, Open or a receiver. Time comes from a fake clock that tests move by hand, so
 * limits are checked to the millisecond. Sender and receiver tests often make a second call after
 * an error to see whether the object closed.
 */
#include "internal/protocol/devicehealth/devicehealth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/crypto.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::devicehealth {
namespace {

using base::Bytes;
using base::ByteView;
using cbor::testing::Cat;
using cbor::testing::Filled;
using cbor::testing::Hex;
using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Starts at 1000 s, so a test can step back before an object's creation and still have a positive
// time. The time sits behind a shared pointer, so one Advance is seen by every sender and receiver
// given a clock from here.
struct FakeClock {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(std::chrono::seconds(1000));
  Clock fn() const {
    // The closure copies the pointer, not the time: it reads the current value on each call and
    // keeps it alive even after the FakeClock is gone.
    auto p = now;
    return [p] { return *p; };
  }
  // Can be const because it changes the time pointed to, not the pointer.
  void Advance(milliseconds d) const { *now += d; }
};

// A different fill byte gives a key of valid length that does not match, as the wrong-key check in
// SealIsDeterministicAndOpens needs.
Bytes Key(uint8_t v = 0x42) { return Filled(RootKeyBytes, v); }

// Positional, so the values must stay in the struct's field order. Id, generation, direction,
// field set, interval and limit match the defaults of MakeContext.
ResourceDescriptor Descriptor() {
  return {Filled(16, 0x11), 1, ResponderToInitiator, FieldSetV1, 5000, 12};
}

// Health id, generation and field set must stay equal to those in Full, or snapshots no longer
// belong to this context. Clock tests mostly pass 1000 ms, the shortest interval accepted, to keep
// their steps small.
Context MakeContext(uint32_t interval = 5000, uint32_t max_snapshots = 12) {
  Context c;
  c.Generation = 1;
  c.GrantID = Filled(16, 0x22);
  c.LaneID = Filled(16, 0x33);
  c.Direction = ResponderToInitiator;
  c.HealthID = Filled(16, 0x11);
  c.HealthGeneration = 1;
  c.FieldSet = FieldSetV1;
  c.MinimumIntervalMS = interval;
  c.MaximumSnapshots = max_snapshots;
  return c;
}

// The producer direction repeats the context's direction; ContextChecks shows that a receiver is
// refused when they differ.
ReceiverContext MakeReceiverContext(uint32_t interval = 5000, uint32_t max_snapshots = 12) {
  return {MakeContext(interval, max_snapshots), ResponderToInitiator};
}

// The values a collector reports: identity and revision left to the sender.
Snapshot Values() {
  // Both memory figures are multiples of 256, as are the accepted totals in SnapshotValueRules;
  // 8000, which is not, is refused there.
  Snapshot s;
  s.Status = StatusComplete;
  s.OSFamily = OSFamilyLinux;
  s.Architecture = ArchitectureX64;
  s.LogicalCPUCount = 8;
  s.MemoryTotalMiB = 16384;
  s.MemoryAvailableMiB = 8192;
  s.UptimeMinutes = 205;
  return s;
}

// Adds the identity that a sender would fill in. The free Seal function is given snapshots of this
// kind, which also lets a test choose any revision, including replayed or skipped ones.
Snapshot Full(uint32_t revision = 1) {
  Snapshot s = Values();
  s.HealthID = Filled(16, 0x11);
  s.HealthGeneration = 1;
  s.FieldSet = FieldSetV1;
  s.Revision = revision;
  return s;
}

// Pins the wire bytes as well as the round trip. 88 opens an array of 8 items, 18 83 is the record
// tag and 01 the version; 50 starts a 16-byte string, 19 13 88 is 5000 and 0c is 12.
TEST(DeviceHealthRecords, DescriptorRoundTripAndPrefix) {
  auto enc = MarshalResourceDescriptor(Descriptor());
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  EXPECT_EQ(Bytes(enc->begin(), enc->begin() + 4), Hex("88 18 83 01"));
  EXPECT_EQ(*enc, Cat({Hex("88 18 83 01 50"), Filled(16, 0x11), Hex("01 02 01 19 13 88 0c")}));
  auto dec = UnmarshalResourceDescriptor(*enc);
  ASSERT_TRUE(dec.ok()) << dec.error().text();
  EXPECT_EQ(*dec, Descriptor());
}

// Checks both sides of each range: the interval runs from 1000 to 29999 ms and the limit from 1 to
// 600. An interval of 30000 would equal the idle timeout tested further down, so a stream could
// never send its second frame in time.
TEST(DeviceHealthRecords, DescriptorValueRules) {
  struct Case {
    uint32_t interval, max_snapshots;
    const char* want;  // empty: accepted
  } cases[] = {
      {999, 12, "DEVICE_HEALTH_INTERVAL_INVALID"},
      {30000, 12, "DEVICE_HEALTH_INTERVAL_INVALID"},
      {1000, 12, ""},
      {29999, 12, ""},
      {5000, 0, "DEVICE_HEALTH_SNAPSHOT_LIMIT_INVALID"},
      {5000, 601, "DEVICE_HEALTH_SNAPSHOT_LIMIT_INVALID"},
      {5000, 1, ""},
      {5000, 600, ""},
  };
  for (const Case& c : cases) {
    ResourceDescriptor d = Descriptor();
    d.MinimumIntervalMS = c.interval;
    d.MaximumSnapshots = c.max_snapshots;
    auto enc = MarshalResourceDescriptor(d);
    // Success maps to an empty string, so one comparison covers accepted and refused rows alike.
    EXPECT_EQ(enc.ok() ? "" : enc.error().text(), c.want) << c.interval << " " << c.max_snapshots;
  }
  ResourceDescriptor d = Descriptor();
  d.HealthID.resize(15);
  EXPECT_EQ(MarshalResourceDescriptor(d).error().text(), "DEVICE_HEALTH_ID_INVALID");
  // Start again from a valid descriptor; otherwise the short id would still be there beside the
  // wrong field set.
  d = Descriptor();
  d.FieldSet = 2;
  EXPECT_EQ(MarshalResourceDescriptor(d).error().text(), "DEVICE_HEALTH_FIELD_SET_INVALID");
}

// Each input is wrong in one place, and the error names the item that failed. 18 01 spells
// generation 1 in two bytes where one is enough and is refused, which keeps a single encoding per
// value. 42 turns the interval into a 2-byte string, and 1b announces an 8-byte integer for the
// limit. The nine-item record is refused by its item count, while an extra byte after a complete
// record is reported as trailing data.
TEST(DeviceHealthRecords, DescriptorDecodeErrors) {
  const Bytes good = *MarshalResourceDescriptor(Descriptor());
  const Bytes id = Filled(16, 0x11);
  struct Case {
    const char* name;
    Bytes in;
    const char* want;
  } cases[] = {
      {"empty", {}, "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"oversized", Filled(1025, 0x00), "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"trailing", Cat({good, Hex("00")}), "CBOR_TRAILING_DATA"},
      {"nine items", Cat({Hex("89"), ByteView(good).subspan(1), Hex("00")}),
       "DEVICE_HEALTH_RESOURCE_DESCRIPTOR_INVALID"},
      {"huge array", Hex("98 41"), "CBOR_ARRAY_TOO_LARGE"},
      {"wrong tag", Cat({Hex("88 18 84 01 50"), id, Hex("01 02 01 19 13 88 0c")}),
       "DEVICE_HEALTH_RESOURCE_DESCRIPTOR_INVALID"},
      {"version 2", Cat({Hex("88 18 83 02 50"), id, Hex("01 02 01 19 13 88 0c")}),
       "DEVICE_HEALTH_VERSION_MISMATCH"},
      {"short id", Cat({Hex("88 18 83 01 4f"), Filled(15, 0x11), Hex("01 02 01 19 13 88 0c")}),
       "DEVICE_HEALTH_ID_INVALID"},
      {"long generation head", Cat({Hex("88 18 83 01 50"), id, Hex("18 01 02 01 19 13 88 0c")}),
       "DEVICE_HEALTH_GENERATION_INVALID"},
      {"interval as bytes", Cat({Hex("88 18 83 01 50"), id, Hex("01 02 01 42 13 88 0c")}),
       "DEVICE_HEALTH_INTERVAL_INVALID"},
      {"64-bit limit", Cat({Hex("88 18 83 01 50"), id, Hex("01 02 01 19 13 88 1b")}),
       "DEVICE_HEALTH_SNAPSHOT_LIMIT_INVALID"},
      {"invalid value", Cat({Hex("88 18 83 01 50"), id, Hex("01 03 01 19 13 88 0c")}),
       "DEVICE_HEALTH_DIRECTION_INVALID"},
  };
  for (const Case& c : cases) {
    auto r = UnmarshalResourceDescriptor(c.in);
    EXPECT_FALSE(r.ok()) << c.name;
    // The error is read only after a failure, so a wrongly accepted input is reported once and the
    // loop goes on to the next row.
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

// Each row edits a valid Full snapshot, so the named error can only come from that edit. Accepted
// rows must also survive encoding and decoding unchanged.
TEST(DeviceHealthRecords, SnapshotValueRules) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(Snapshot&);
    const char* want;
  } cases[] = {
      {"complete", [](Snapshot&) {}, ""},
      {"total 8000", [](Snapshot& s) { s.MemoryTotalMiB = 8000; },
       "DEVICE_HEALTH_MEMORY_TOTAL_INVALID"},
      {"total 8192", [](Snapshot& s) { s.MemoryTotalMiB = 8192; }, ""},
      {"available above total",
       [](Snapshot& s) {
         s.MemoryTotalMiB = 8192;
         // 8448 is 33 times 256, so the value is well formed and fails only because it is larger
         // than the total of 8192.
         s.MemoryAvailableMiB = 8448;
       },
       "DEVICE_HEALTH_MEMORY_AVAILABLE_INVALID"},
      {"available 0", [](Snapshot& s) { s.MemoryAvailableMiB = 0; }, ""},
      {"total max", [](Snapshot& s) { s.MemoryTotalMiB = 16777216; }, ""},
      {"total above max", [](Snapshot& s) { s.MemoryTotalMiB = 16777216 + 256; },
       "DEVICE_HEALTH_MEMORY_TOTAL_INVALID"},
      {"cpu 0", [](Snapshot& s) { s.LogicalCPUCount = 0; }, "DEVICE_HEALTH_CPU_COUNT_INVALID"},
      {"cpu 1025", [](Snapshot& s) { s.LogicalCPUCount = 1025; },
       "DEVICE_HEALTH_CPU_COUNT_INVALID"},
      {"cpu 1024", [](Snapshot& s) { s.LogicalCPUCount = 1024; }, ""},
      {"os 0", [](Snapshot& s) { s.OSFamily = 0; }, "DEVICE_HEALTH_OS_FAMILY_INVALID"},
      {"os 5", [](Snapshot& s) { s.OSFamily = 5; }, "DEVICE_HEALTH_OS_FAMILY_INVALID"},
      {"arch 0", [](Snapshot& s) { s.Architecture = 0; }, "DEVICE_HEALTH_ARCHITECTURE_INVALID"},
      {"arch 4", [](Snapshot& s) { s.Architecture = 4; }, "DEVICE_HEALTH_ARCHITECTURE_INVALID"},
      {"complete with reason", [](Snapshot& s) { s.ReasonCode = 1; },
       "DEVICE_HEALTH_REASON_INVALID"},
      {"uptime max", [](Snapshot& s) { s.UptimeMinutes = 4294967295u; }, ""},
      {"unavailable reason 0",
       [](Snapshot& s) {
         // Rebuilds the snapshot with the readings and the reason at their defaults, keeping the
         // id. The id is read before the assignment replaces the old value. The last unavailable
         // row is accepted with these defaults, so they count as redacted.
         s = Snapshot{s.HealthID, 1, 1, 1, StatusUnavailable};
       },
       "DEVICE_HEALTH_REASON_INVALID"},
      {"unavailable reason 3",
       [](Snapshot& s) {
         s = Snapshot{s.HealthID, 1, 1, 1, StatusUnavailable};
         s.ReasonCode = 3;
       },
       "DEVICE_HEALTH_REASON_INVALID"},
      {"unavailable with uptime",
       [](Snapshot& s) {
         s = Snapshot{s.HealthID, 1, 1, 1, StatusUnavailable};
         s.ReasonCode = 1;
         // A single reading left in place is enough for an unavailable snapshot to be refused.
         s.UptimeMinutes = 5;
       },
       "DEVICE_HEALTH_UNAVAILABLE_REDACTION_INVALID"},
      {"unavailable",
       [](Snapshot& s) {
         s = Snapshot{s.HealthID, 1, 1, 1, StatusUnavailable};
         s.ReasonCode = 2;
       },
       ""},
      {"status 0", [](Snapshot& s) { s.Status = 0; }, "DEVICE_HEALTH_STATUS_INVALID"},
      {"status 3", [](Snapshot& s) { s.Status = 3; }, "DEVICE_HEALTH_STATUS_INVALID"},
      {"revision 0", [](Snapshot& s) { s.Revision = 0; }, "DEVICE_HEALTH_REVISION_INVALID"},
  };
  for (const Case& c : cases) {
    Snapshot s = Full();
    c.edit(s);
    auto enc = MarshalSnapshot(s);
    EXPECT_EQ(enc.ok() ? "" : enc.error().text(), c.want) << c.name;
    if (enc.ok()) {
      // 8e is an array of 14 items, and 18 84 is the snapshot's own tag, one above the
      // descriptor's 83.
      EXPECT_EQ(Bytes(enc->begin(), enc->begin() + 4), Hex("8e 18 84 01"));
      auto dec = UnmarshalSnapshot(*enc);
      ASSERT_TRUE(dec.ok()) << c.name << dec.error().text();
      EXPECT_EQ(*dec, s) << c.name;
    }
  }
}

TEST(DeviceHealthRecords, SnapshotInDeclarationOrderIsRefused) {
  // ReasonCode written last: item 8 then holds the OS family.
  Bytes rec = Cat({Hex("8e 18 84 01 50"), Filled(16, 0x11),
                   Hex("01 01 01 01 02 01 08 19 40 00 19 20 00 18 cd 00")});
  // On the wire the reason follows the status directly. Here that place holds 02 while the status
  // says complete, and a complete snapshot with a nonzero reason is refused.
  EXPECT_EQ(UnmarshalSnapshot(rec).error().text(), "DEVICE_HEALTH_REASON_INVALID");
  // Empty input and 513 bytes give the same error, so the bounds on size are reported as one rule.
  EXPECT_EQ(UnmarshalSnapshot({}).error().text(), "CBOR_TRUNCATED_OR_OVERSIZED");
  EXPECT_EQ(UnmarshalSnapshot(Filled(513, 0)).error().text(), "CBOR_TRUNCATED_OR_OVERSIZED");
  // The uptime item is only checked for its form.
  Bytes bad_uptime = Cat({Hex("8e 18 84 01 50"), Filled(16, 0x11),
                          Hex("01 01 01 01 00 02 01 08 19 40 00 19 20 00 40")});
  // 40 is an empty byte string where an integer belongs. Every 32-bit uptime is valid, as the
  // maximum in SnapshotValueRules shows, so only the form can be wrong.
  EXPECT_EQ(UnmarshalSnapshot(bad_uptime).error().text(), "DEVICE_HEALTH_UPTIME_INVALID");
}

// Puts each number at the widest encoding its range allows, so the sizes below are upper bounds
// for a valid record. A new or wider item changes them.
TEST(DeviceHealthRecords, LargestSnapshotAndFrame) {
  Snapshot s = Full(0xFFFFFFFF);
  s.HealthGeneration = 0xFFFFFFFF;
  s.LogicalCPUCount = 1024;
  s.MemoryTotalMiB = 16777216;
  s.MemoryAvailableMiB = 16777216;
  s.UptimeMinutes = 0xFFFFFFFF;
  auto enc = MarshalSnapshot(s);
  ASSERT_TRUE(enc.ok());
  // The prefix and id take 4 + 17 bytes; generation, field set and revision 5 + 1 + 5; status,
  // reason, OS and architecture 4; the CPU count 3; the two memory figures and the uptime 5 each.
  // That makes 54.
  EXPECT_EQ(enc->size(), 54u);
  Context c = MakeContext(29999, 600);
  c.Generation = 0xFFFFFFFF;
  c.HealthGeneration = 0xFFFFFFFF;
  auto frame = Seal(Key(), c, s);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  // The ciphertext is 54 + 16 = 70 bytes, or 72 with its head. Before it come the prefix 4,
  // generation 5, three ids of 17, direction 1, health generation 5, field set 1, interval 3,
  // limit 3, revision 5 and digest 34, which is 112. Together 184.
  EXPECT_EQ(frame->size(), 184u);
  EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 4), Hex("8e 18 85 01"));
}

// Recomputes the derivation by hand: HKDF-Expand with SHA-512, the root key as its key, and the
// suite label followed by the encoded header as info. Both ends must build the same bytes, so a
// change to the label or the header encoding breaks compatibility.
TEST(DeviceHealthCrypto, DeriveIsHkdfExpandOverLabelAndHeader) {
  Header h;
  h.Generation = 1;
  h.GrantID = Filled(16, 1);
  h.LaneID = Filled(16, 2);
  h.Direction = 2;
  h.HealthID = Filled(16, 3);
  h.HealthGeneration = 1;
  h.FieldSet = 1;
  h.MinimumIntervalMS = 1000;
  h.MaximumSnapshots = 12;
  h.Revision = 7;
  // The digest and the length below belong to no real payload; Derive needs only a header that can
  // be encoded.
  h.PayloadSHA256 = Filled(32, 4);
  h.CiphertextLength = 60;
  auto aad = MarshalAAD(h);
  ASSERT_TRUE(aad.ok());
  auto m = Derive(Key(), h);
  ASSERT_TRUE(m.ok());
  Bytes info = Cat({base::AsBytes(SuiteLabel), *aad});
  // 44 bytes are expanded in one go: the first 32 become the key and the last 12 the nonce.
  Bytes want(44);
  ASSERT_TRUE(base::crypto::HkdfExpandSha512(Key(), info, want).ok());
  EXPECT_EQ(Bytes(m->Key.view().begin(), m->Key.view().end()),
            Bytes(want.begin(), want.begin() + 32));
  EXPECT_EQ(Bytes(m->Nonce.view().begin(), m->Nonce.view().end()),
            Bytes(want.begin() + 32, want.end()));
  // HKDF appends the block counter to the info, and 44 bytes fit in the first 64-byte SHA-512
  // block. The kept info therefore ends in 01 and in no other counter.
  EXPECT_EQ(Bytes(m->LabeledInfo.view().begin(), m->LabeledInfo.view().end()),
            Cat({info, Hex("01")}));
  m->Zero();
  EXPECT_TRUE(m->Key.empty());
  // The label feeds every derived key, so its length is pinned against an accidental edit.
  EXPECT_EQ(SuiteLabel.size(), 43u);
  // One length is too short and the other too long. The four calls must refuse both with the same
  // error, and the null clock is never the reason for it.
  for (size_t n : {32, 65}) {
    EXPECT_TRUE(base::Is(Derive(Filled(n), h).error(), ErrRootKeyInvalid));
    EXPECT_TRUE(base::Is(Seal(Filled(n), MakeContext(), Full()).error(), ErrRootKeyInvalid));
    EXPECT_TRUE(
        base::Is(NewSenderWithClock(Filled(n), MakeContext(), nullptr).error(), ErrRootKeyInvalid));
    EXPECT_TRUE(base::Is(NewReceiverWithClock(Filled(n), MakeReceiverContext(), nullptr).error(),
                         ErrRootKeyInvalid));
  }
}

// Sealing takes no random input: key and nonce follow from the root key and the header. Equal
// snapshots under one context give equal frames, and a new revision changes both key and nonce.
TEST(DeviceHealthCrypto, SealIsDeterministicAndOpens) {
  auto a = Seal(Key(), MakeContext(), Full(1));
  auto b = Seal(Key(), MakeContext(), Full(1));
  auto c = Seal(Key(), MakeContext(), Full(2));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  auto ra = UnmarshalEncrypted(*a);
  auto rc = UnmarshalEncrypted(*c);
  ASSERT_TRUE(ra.ok() && rc.ok());
  // Different revisions: different keys and nonces.
  auto ka = Derive(Key(), ra->Header);
  auto kc = Derive(Key(), rc->Header);
  EXPECT_NE(Bytes(ka->Key.view().begin(), ka->Key.view().end()),
            Bytes(kc->Key.view().begin(), kc->Key.view().end()));
  EXPECT_NE(Bytes(ka->Nonce.view().begin(), ka->Nonce.view().end()),
            Bytes(kc->Nonce.view().begin(), kc->Nonce.view().end()));
  // The AEAD adds a 16-byte tag and no padding.
  EXPECT_EQ(ra->Ciphertext.size(), MarshalSnapshot(Full(1))->size() + 16);
  EXPECT_EQ(*MarshalEncrypted(*ra), *a);
  auto opened = Open(Key(), MakeContext(), *a);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, Full(1));
  // A wrong root key looks the same as a damaged frame; there is no separate error for it.
  EXPECT_EQ(Open(Key(0x43), MakeContext(), *a).error().text(),
            "DEVICE_HEALTH_AUTHENTICATION_FAILED");
}

// Header items known from the context are compared one by one and get their own errors. The digest
// and the ciphertext have nothing in the context to be compared with, so changes there show up
// only as failed authentication.
TEST(DeviceHealthCrypto, AlteredFramesAreRefused) {
  const Bytes frame = *Seal(Key(), MakeContext(), Full(1));
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    const char* want;
  } cases[] = {
      // Offsets into [8E 18 85 01 | 01 | 50 grant | 50 lane | 02 | 50 id | 01 | 01 | 19 1388 |
      // 0C | 01 | 58 20 digest | 58 len ciphertext].
      {"generation", 4, 0x02, "DEVICE_HEALTH_SESSION_GENERATION_MISMATCH"},
      {"grant", 6, 0x00, "DEVICE_HEALTH_GRANT_BINDING_MISMATCH"},
      {"lane", 23, 0x00, "DEVICE_HEALTH_LANE_BINDING_MISMATCH"},
      {"direction", 39, 0x01, "DEVICE_HEALTH_DIRECTION_MISMATCH"},
      {"health id", 41, 0x00, "DEVICE_HEALTH_RESOURCE_BINDING_MISMATCH"},
      {"limit", 62, 0x0b, "DEVICE_HEALTH_RESOURCE_BINDING_MISMATCH"},
      {"digest", 66, 0x00, "DEVICE_HEALTH_AUTHENTICATION_FAILED"},
      {"ciphertext", 110, 0x00, "DEVICE_HEALTH_AUTHENTICATION_FAILED"},
  };
  for (const Case& c : cases) {
    Bytes f = frame;
    ASSERT_LT(c.offset, f.size());
    // Makes sure the byte really changes. If the ciphertext already has 00 at offset 110, it
    // becomes 80 instead; otherwise the frame would stay valid and the row would fail by chance.
    f[c.offset] = f[c.offset] == c.value ? uint8_t(c.value ^ 0x80) : c.value;
    auto r = Open(Key(), MakeContext(), f);
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
  Bytes trailing = Cat({frame, Hex("00")});
  EXPECT_EQ(UnmarshalEncrypted(trailing).error().text(), "CBOR_TRAILING_DATA");
  EXPECT_EQ(UnmarshalEncrypted(Filled(1025, 0)).error().text(), "DEVICE_HEALTH_FRAME_TOO_LARGE");
  // Empty input shares the error for oversized frames.
  EXPECT_EQ(UnmarshalEncrypted({}).error().text(), "DEVICE_HEALTH_FRAME_TOO_LARGE");
  // Generation 1 written with a one-byte extension head.
  Bytes long_head = Cat({Hex("8e 18 85 01 18 01"), ByteView(frame).subspan(5)});
  // subspan(5) drops the one-byte generation at offset 4, which 18 01 replaces. The value is still
  // 1, so only the longer spelling is refused.
  EXPECT_EQ(UnmarshalEncrypted(long_head).error().text(),
            "DEVICE_HEALTH_RECORD_GENERATION_INVALID");
  // The record still holds 53 bytes of ciphertext, 37 of snapshot and 16 of tag, while the header
  // now claims 54. The writer refuses the mismatch.
  EncryptedRecord rec = *UnmarshalEncrypted(frame);
  rec.Header.CiphertextLength += 1;
  EXPECT_EQ(MarshalEncrypted(rec).error().text(), "DEVICE_HEALTH_CIPHERTEXT_LENGTH_INVALID");
}

// The sender completes each snapshot with the identity from its context and the next revision, so
// callers pass only readings. Both ends share one clock, which is turned back once to replay the
// arrival times.
TEST(DeviceHealthSender, FillsIdentityAndPacesOnItsClock) {
  FakeClock clock;
  auto sender = NewSenderWithClock(Key(), MakeContext(1000), clock.fn());
  auto receiver = NewReceiverWithClock(Key(), MakeReceiverContext(1000), clock.fn());
  ASSERT_TRUE(sender.ok() && receiver.ok());
  auto f1 = (*sender)->Seal(Values());
  ASSERT_TRUE(f1.ok()) << f1.error().text();
  EXPECT_EQ(UnmarshalEncrypted(*f1)->Header.Revision, 1u);
  clock.Advance(milliseconds(999));
  // Calling too early is the one sender error here that does not close it. It also uses up no
  // revision, since the next accepted frame carries 2.
  EXPECT_TRUE(base::Is((*sender)->Seal(Values()).error(), ErrIntervalNotElapsed));
  clock.Advance(milliseconds(1));
  auto f2 = (*sender)->Seal(Values());
  ASSERT_TRUE(f2.ok()) << f2.error().text();
  EXPECT_EQ(UnmarshalEncrypted(*f2)->Header.Revision, 2u);
  // Before the first accepted frame the second value is false, so a caller can tell no snapshot
  // from an empty one.
  EXPECT_FALSE((*receiver)->Snapshot().second);
  // The receiver's clock is the same: both frames arrive 1000 ms apart.
  *clock.now -= milliseconds(1000);
  auto s1 = (*receiver)->Receive(*f1);
  ASSERT_TRUE(s1.ok()) << s1.error().text();
  EXPECT_EQ(*s1, Full(1));
  clock.Advance(milliseconds(1000));
  ASSERT_TRUE((*receiver)->Receive(*f2).ok());
  // Only the latest snapshot is kept; revision 2 has replaced revision 1.
  auto [latest, present] = (*receiver)->Snapshot();
  EXPECT_TRUE(present);
  EXPECT_EQ(latest, Full(2));
}

// A caller may set the identity or revision itself, but only to the values the sender would use.
// Anything else closes the sender for good, so the valid call that follows fails too.
TEST(DeviceHealthSender, WrongRevisionOrForeignSnapshotCloses) {
  FakeClock clock;
  auto sender = *NewSenderWithClock(Key(), MakeContext(1000), clock.fn());
  ASSERT_TRUE(sender->Seal(Values()).ok());
  clock.Advance(milliseconds(1000));
  Snapshot s = Values();
  // The sender has sealed one frame and expects 2 next.
  s.Revision = 5;
  EXPECT_EQ(sender->Seal(s).error().text(), "DEVICE_HEALTH_REVISION_INVALID");
  EXPECT_TRUE(base::Is(sender->Seal(Values()).error(), ErrSenderClosed));

  auto other = *NewSenderWithClock(Key(), MakeContext(1000), clock.fn());
  Snapshot foreign = Values();
  foreign.HealthID = Filled(16, 0x99);
  EXPECT_EQ(other->Seal(foreign).error().text(), "DEVICE_HEALTH_SNAPSHOT_BINDING_MISMATCH");
  EXPECT_TRUE(base::Is(other->Seal(Values()).error(), ErrSenderClosed));
  // The sender is already closed by the error, and closing it again, even twice, must do no harm.
  other->Close();
  other->Close();
}

// The idle limit is reached at exactly 30000 ms and counts from creation until the first frame,
// then from the last frame. A clock that runs backwards counts as a limit reached: before creation
// it is the duration, and between creation and the last frame it is the idle time.
TEST(DeviceHealthSender, LifetimeAndIdleLimitsAreStrict) {
  struct Case {
    const char* name;
    int64_t first_ms;   // time of a first seal after creation, or -1 for none
    int64_t second_ms;  // time of the checked call after creation
    // Points at one of the shared error constants; null means the call must succeed.
    const base::Error* want;
  } cases[] = {
      {"idle from creation", -1, 30000, &ErrIdleTimeout},
      {"just before idle", -1, 29999, nullptr},
      {"idle after frame", 10000, 40000, &ErrIdleTimeout},
      {"clock before creation", -1, -1, &ErrDurationExceeded},
      {"clock before last frame", 10000, 9000, &ErrIdleTimeout},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    const TimePoint start = *clock.now;
    auto sender = *NewSenderWithClock(Key(), MakeContext(1000), clock.fn());
    if (c.first_ms >= 0) {
      *clock.now = start + milliseconds(c.first_ms);
      ASSERT_TRUE(sender->Seal(Values()).ok()) << c.name;
    }
    *clock.now = start + milliseconds(c.second_ms);
    auto r = sender->Seal(Values());
    if (c.want == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name;
      continue;
    }
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.name << ": " << r.error().text();
    EXPECT_TRUE(base::Is(sender->Seal(Values()).error(), ErrSenderClosed)) << c.name;
  }
  // Exactly 600 s after creation, with frames keeping the stream busy.
  FakeClock clock;
  // The longest interval and the highest limit let 20 frames span almost the whole lifetime
  // without reaching the snapshot limit.
  auto sender = *NewSenderWithClock(Key(), MakeContext(29999, 600), clock.fn());
  auto receiver = *NewReceiverWithClock(Key(), MakeReceiverContext(29999, 600), clock.fn());
  for (int i = 0; i < 20; ++i) {
    auto f = sender->Seal(Values());
    ASSERT_TRUE(f.ok()) << i << f.error().text();
    ASSERT_TRUE(receiver->Receive(*f).ok()) << i;
    clock.Advance(milliseconds(29999));
  }
  // 20 steps of 29999 ms make 599980, so 20 ms more reach 600000 exactly. The last frame went out
  // at 569981, which is 30019 ms ago and past the idle limit as well; the expected error shows
  // that the duration is checked first.
  clock.Advance(milliseconds(600000 - 20 * 29999));
  EXPECT_TRUE(base::Is(sender->Seal(Values()).error(), ErrDurationExceeded));
}

// The clock also moves on after the twelfth frame, so the interval has passed and only the limit
// can refuse the thirteenth.
TEST(DeviceHealthSender, SnapshotLimit) {
  FakeClock clock;
  auto sender = *NewSenderWithClock(Key(), MakeContext(1000, 12), clock.fn());
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(sender->Seal(Values()).ok()) << i;
    clock.Advance(milliseconds(1000));
  }
  EXPECT_TRUE(base::Is(sender->Seal(Values()).error(), ErrSnapshotLimit));
  EXPECT_TRUE(base::Is(sender->Seal(Values()).error(), ErrSenderClosed));
}

// Frames come from the free Seal function, because a sender would not produce a repeated or
// skipped revision. Each block uses a new receiver, since an error closes the old one.
TEST(DeviceHealthReceiver, OrderIntervalAndLimits) {
  FakeClock clock;
  const Context ctx = MakeContext(1000, 12);
  // Replay, then a closed receiver.
  {
    auto r = *NewReceiverWithClock(Key(), MakeReceiverContext(1000, 12), clock.fn());
    const Bytes f1 = *Seal(Key(), ctx, Full(1));
    ASSERT_TRUE(r->Receive(f1).ok());
    // With the interval over, the repeated revision is the only thing left to refuse.
    clock.Advance(milliseconds(1000));
    EXPECT_EQ(r->Receive(f1).error().text(), "DEVICE_HEALTH_REVISION_REPLAYED");
    EXPECT_TRUE(base::Is(r->Receive(f1).error(), ErrReceiverClosed));
    // Closing also discards the snapshot accepted earlier.
    EXPECT_FALSE(r->Snapshot().second);
  }
  // Gap.
  {
    auto r = *NewReceiverWithClock(Key(), MakeReceiverContext(1000, 12), clock.fn());
    // A new receiver expects revision 1, so a first frame with 2 is already a gap.
    EXPECT_EQ(r->Receive(*Seal(Key(), ctx, Full(2))).error().text(), "DEVICE_HEALTH_REVISION_GAP");
  }
  // An authentic frame 999 ms after the previous one closes the receiver.
  {
    auto r = *NewReceiverWithClock(Key(), MakeReceiverContext(1000, 12), clock.fn());
    ASSERT_TRUE(r->Receive(*Seal(Key(), ctx, Full(1))).ok());
    clock.Advance(milliseconds(999));
    // The sender answers an early call with the same error and stays open; the receiver closes,
    // because the peer has broken the agreed pace.
    EXPECT_TRUE(base::Is(r->Receive(*Seal(Key(), ctx, Full(2))).error(), ErrIntervalNotElapsed));
    EXPECT_TRUE(base::Is(r->Receive(*Seal(Key(), ctx, Full(2))).error(), ErrReceiverClosed));
  }
  // A 13th authentic frame under a limit of 12.
  {
    auto r = *NewReceiverWithClock(Key(), MakeReceiverContext(1000, 12), clock.fn());
    for (uint32_t i = 1; i <= 12; ++i) {
      ASSERT_TRUE(r->Receive(*Seal(Key(), ctx, Full(i))).ok()) << i;
      clock.Advance(milliseconds(1000));
    }
    EXPECT_TRUE(base::Is(r->Receive(*Seal(Key(), ctx, Full(13))).error(), ErrSnapshotLimit));
  }
  // Frames too large or empty.
  for (const Bytes& f : {Bytes{}, Filled(1025, 0x8e)}) {
    auto r = *NewReceiverWithClock(Key(), MakeReceiverContext(1000, 12), clock.fn());
    EXPECT_EQ(r->Receive(f).error().text(), "DEVICE_HEALTH_FRAME_TOO_LARGE");
    EXPECT_TRUE(base::Is(r->Receive(f).error(), ErrReceiverClosed));
  }
}

// A receiver is refused at creation if its context is unusable, before any frame arrives. The null
// clock plays no part in these errors.
TEST(DeviceHealthReceiver, ContextChecks) {
  ReceiverContext rc = MakeReceiverContext();
  rc.ProducerDirection = InitiatorToResponder;
  EXPECT_EQ(NewReceiverWithClock(Key(), rc, nullptr).error().text(),
            "DEVICE_HEALTH_PRODUCER_DIRECTION_MISMATCH");
  rc = MakeReceiverContext();
  rc.Context.Generation = 0;
  EXPECT_EQ(NewReceiverWithClock(Key(), rc, nullptr).error().text(),
            "DEVICE_HEALTH_SESSION_GENERATION_INVALID");
  rc = MakeReceiverContext();
  rc.Context.LaneID.clear();
  EXPECT_EQ(NewReceiverWithClock(Key(), rc, nullptr).error().text(),
            "DEVICE_HEALTH_LANE_ID_INVALID");
}

}  // namespace
}  // namespace kestry::protocol::devicehealth
