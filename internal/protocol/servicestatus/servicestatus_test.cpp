/*
 * Pins the wire format, value rules and pacing of service status snapshots with GoogleTest.
 * Fixtures build one matching descriptor, context and set of values, so a case changes little and
 * names the exact error it expects. The record tests encode and decode directly; the sender and
 * receiver tests pass sealed frames through stateful objects that read a fake clock, so time moves
 * when a test says so. Call order matters there: a successful seal or receive needs a full
 * interval after the previous one, and some failures close the object for good.
 */
#include "internal/protocol/servicestatus/servicestatus.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::servicestatus {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using cbor::testing::Cat;
using cbor::testing::Filled;
using cbor::testing::Hex;
using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The time sits behind a shared_ptr, so a clock function already handed to a sender or receiver
// sees later Advance calls. Advance can be const because it changes the pointed-to time, not the
// pointer. Starting at 1000 s leaves room to step backwards.
struct FakeClock {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(std::chrono::seconds(1000));
  Clock fn() const {
    auto p = now;
    return [p] { return *p; };
  }
  void Advance(milliseconds d) const { *now += d; }
};

const Bytes kID = Hex("000102030405060708090a0b0c0d0e0f");

Bytes Key() { return Filled(RootKeyBytes, 0x42); }

ResourceDescriptor Descriptor() { return {kID, 1, 2, 1, 1, 1000, 300, 262144}; }

Context MakeContext(uint32_t interval = 1000, uint32_t max_snapshots = 300,
                    uint32_t max_bytes = 262144) {
  Context c;
  c.Generation = 1;
  c.GrantID = Filled(16, 0x22);
  c.LaneID = Filled(16, 0x33);
  c.Direction = ResponderToInitiator;
  c.StatusID = kID;
  c.StatusGeneration = 1;
  c.ServiceIdentifier = 1;
  c.FieldSet = 1;
  c.MinimumIntervalMS = interval;
  c.MaximumSnapshots = max_snapshots;
  c.MaximumSealedBytes = max_bytes;
  return c;
}

ReceiverContext MakeReceiverContext(uint32_t interval = 1000, uint32_t max_snapshots = 300,
                                    uint32_t max_bytes = 262144) {
  return {MakeContext(interval, max_snapshots, max_bytes), ResponderToInitiator};
}

// Each value is below 24 and so takes one CBOR byte, which makes this the short baseline for the
// size checks.
const Values kRunning{1, 0, 4, 3, 1, 0};

Snapshot WithIdentity(const Values& v, uint32_t revision) {
  return {kID,          1,           revision,      1,        v.Status,
          v.ReasonCode, v.Lifecycle, v.StartupMode, v.Health, v.RestartCount};
}

TEST(ServiceStatusRecords, Vectors) {
  auto d = MarshalResourceDescriptor(Descriptor());
  ASSERT_TRUE(d.ok()) << d.error().text();
  // 8A opens a ten-item array, 18 8C is 140 and 50 announces 16 bytes. Integers use the shortest
  // head: 1000 is 19 03 E8 and 262144 is 1A 00 04 00 00. The sum is 1 + 2 + 1 + 17 + 4 + 3 + 3 + 5
  // = 36 bytes.
  EXPECT_EQ(*d,
            Cat({Hex("8A 18 8C 01 50"), kID, Hex("01 02 01 01 19 03 E8 19 01 2C 1A 00 04 00 00")}));
  EXPECT_EQ(d->size(), 36u);
  EXPECT_EQ(*UnmarshalResourceDescriptor(*d), Descriptor());
  auto s = MarshalSnapshot(WithIdentity(kRunning, 1));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, Cat({Hex("8C 18 8D 01 50"), kID, Hex("01 01 01 01 00 04 03 01 00")}));
  EXPECT_EQ(s->size(), 30u);
  EXPECT_EQ(*UnmarshalSnapshot(*s), WithIdentity(kRunning, 1));
  // Generations and revision below 24, RestartCount below 24: 154 bytes.
  auto f = Seal(Key(), MakeContext(), WithIdentity(kRunning, 1));
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->size(), 154u);
  Values restarts = kRunning;
  restarts.RestartCount = 24;
  EXPECT_EQ(Seal(Key(), MakeContext(), WithIdentity(restarts, 1))->size(), 155u);
  // Largest frame.
  Context big = MakeContext(60000, 300, 262144);
  big.Generation = 0xFFFFFFFF;
  big.StatusGeneration = 0xFFFFFFFF;
  // The plaintext grows by 9 over the 30-byte baseline: 4 for StatusGeneration, 4 for Revision and
  // 1 for RestartCount 255. The header grows by 12, as Generation, StatusGeneration and Revision
  // go from one byte to five, so 154 + 9 + 12 = 175. The interval 60000 still fits the three-byte
  // form that 1000 uses.
  Snapshot largest = WithIdentity({1, 0, 4, 3, 1, 255}, 0xFFFFFFFF);
  largest.StatusGeneration = 0xFFFFFFFF;
  EXPECT_EQ(MarshalSnapshot(largest)->size(), 39u);
  EXPECT_EQ(Seal(Key(), big, largest)->size(), 175u);
}

// Each case edits one field of a valid descriptor, so the expected code comes from that field.
// Limits are tested on both sides of the edge: 999 fails and 1000 passes, 60000 passes and 60001
// fails.
TEST(ServiceStatusRecords, DescriptorRules) {
  struct Case {
    void (*edit)(ResourceDescriptor&);
    const char* want;
  } cases[] = {
      {[](ResourceDescriptor& d) { d.MinimumIntervalMS = 999; }, "SERVICE_STATUS_INTERVAL_INVALID"},
      {[](ResourceDescriptor& d) { d.MinimumIntervalMS = 60001; },
       "SERVICE_STATUS_INTERVAL_INVALID"},
      {[](ResourceDescriptor& d) { d.MaximumSnapshots = 0; },
       "SERVICE_STATUS_SNAPSHOT_LIMIT_INVALID"},
      {[](ResourceDescriptor& d) { d.MaximumSnapshots = 301; },
       "SERVICE_STATUS_SNAPSHOT_LIMIT_INVALID"},
      {[](ResourceDescriptor& d) { d.MaximumSealedBytes = 0; },
       "SERVICE_STATUS_BYTE_LIMIT_INVALID"},
      {[](ResourceDescriptor& d) { d.MaximumSealedBytes = 262145; },
       "SERVICE_STATUS_BYTE_LIMIT_INVALID"},
      {[](ResourceDescriptor& d) { d.ServiceIdentifier = 2; },
       "SERVICE_STATUS_SERVICE_IDENTIFIER_INVALID"},
      {[](ResourceDescriptor& d) { d.FieldSet = 0; }, "SERVICE_STATUS_FIELD_SET_INVALID"},
      {[](ResourceDescriptor& d) { d.MinimumIntervalMS = 1000; }, ""},
      {[](ResourceDescriptor& d) { d.MinimumIntervalMS = 30000; }, ""},
      {[](ResourceDescriptor& d) { d.MinimumIntervalMS = 60000; }, ""},
      {[](ResourceDescriptor& d) { d.MaximumSnapshots = 1; }, ""},
      {[](ResourceDescriptor& d) { d.MaximumSealedBytes = 1; }, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ResourceDescriptor d = Descriptor();
    cases[i].edit(d);
    auto r = MarshalResourceDescriptor(d);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), cases[i].want) << i;
  }
  const Bytes good = *MarshalResourceDescriptor(Descriptor());
  EXPECT_EQ(UnmarshalResourceDescriptor({}).error().text(),
            "SERVICE_STATUS_RESOURCE_DESCRIPTOR_INVALID");
  EXPECT_EQ(UnmarshalResourceDescriptor(Filled(1025, 0x8a)).error().text(),
            "SERVICE_STATUS_RESOURCE_DESCRIPTOR_INVALID");
  EXPECT_EQ(UnmarshalResourceDescriptor(Cat({good, Hex("00")})).error().text(),
            "CBOR_TRAILING_DATA");
  // MinimumIntervalMS 1000 written with a four-byte head.
  Bytes long_head =
      Cat({Hex("8A 18 8C 01 50"), kID, Hex("01 02 01 01 1A 00 00 03 E8 19 01 2C 1A 00 04 00 00")});
  // The value 1000 is in range, but 1A 00 00 03 E8 is not its shortest form, 19 03 E8. The refusal
  // carries the code of the field being read, not a separate non-canonical one.
  EXPECT_EQ(UnmarshalResourceDescriptor(long_head).error().text(),
            "SERVICE_STATUS_INTERVAL_INVALID");
}

// Runs one table through ValidateValues and MarshalSnapshot, so validator and encoder must agree
// on each code. For Status 2 the reason and lifecycle have to pair up: reason 1 goes with
// lifecycle 1 and 4 with 7, while 1 with 7 or 2 with 1 is refused.
TEST(ServiceStatusRecords, ValueRules) {
  struct Case {
    Values v;
    const char* want;
  } cases[] = {
      {{1, 0, 4, 3, 1, 255}, ""},
      {{1, 0, 4, 3, 1, 256}, "SERVICE_STATUS_VALUES_INVALID"},
      {{1, 0, 1, 3, 1, 0}, "SERVICE_STATUS_VALUES_INVALID"},
      {{2, 1, 1, 4, 4, 0}, ""},
      {{2, 4, 7, 4, 4, 0}, ""},
      {{2, 1, 7, 4, 4, 0}, "SERVICE_STATUS_UNAVAILABLE_REDACTION_INVALID"},
      {{2, 2, 1, 4, 4, 0}, "SERVICE_STATUS_UNAVAILABLE_REDACTION_INVALID"},
      {{2, 6, 7, 4, 4, 0}, "SERVICE_STATUS_UNAVAILABLE_REDACTION_INVALID"},
      {{2, 3, 7, 4, 4, 1}, "SERVICE_STATUS_UNAVAILABLE_REDACTION_INVALID"},
      {{0, 0, 4, 3, 1, 0}, "SERVICE_STATUS_STATUS_INVALID"},
      {{3, 0, 4, 3, 1, 0}, "SERVICE_STATUS_STATUS_INVALID"},
  };
  for (const Case& c : cases) {
    Error err = ValidateValues(c.v);
    EXPECT_EQ(err.ok() ? "" : err.text(), c.want) << c.v.Status << c.v.ReasonCode;
    auto enc = MarshalSnapshot(WithIdentity(c.v, 1));
    EXPECT_EQ(enc.ok() ? "" : enc.error().text(), c.want);
  }
  EXPECT_EQ(UnmarshalSnapshot({}).error().text(), "SERVICE_STATUS_PLAINTEXT_TOO_LARGE");
}

// Refused seals must not cost a revision: the frames that go through carry 1, 2 and 3 despite the
// five refusals between them.
TEST(ServiceStatusSender, SealsOpensAndPaces) {
  FakeClock clock;
  auto sender = *NewSenderWithClockAndRevision(Key(), MakeContext(), clock.fn(), 1);
  auto receiver = *NewReceiverWithClock(Key(), MakeReceiverContext(), clock.fn());
  EXPECT_FALSE(receiver->Snapshot().second);
  auto f1 = sender->SealValues(kRunning);
  ASSERT_TRUE(f1.ok()) << f1.error().text();
  auto rec = UnmarshalEncrypted(*f1);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Header.Revision, 1u);
  EXPECT_EQ(rec->Header.StatusID, kID);
  EXPECT_EQ(rec->Header.MaximumSealedBytes, 262144u);
  EXPECT_EQ(rec->Ciphertext.size(), 30u + 16u);
  auto s1 = receiver->Receive(*f1);
  ASSERT_TRUE(s1.ok()) << s1.error().text();
  EXPECT_EQ(*s1, WithIdentity(kRunning, 1));
  auto [latest, present] = receiver->Snapshot();
  EXPECT_TRUE(present);
  EXPECT_EQ(latest, *s1);
  EXPECT_NE(latest.StatusID.data(), s1->StatusID.data());

  clock.Advance(milliseconds(500));
  // 500 ms into a 1000 ms interval. The refusal matches both the specific and the general rate
  // error, so callers can test for either, and the sender stays open.
  EXPECT_TRUE(base::Is(sender->SealValues(kRunning).error(), ErrIntervalNotElapsed));
  EXPECT_TRUE(base::Is(sender->SealValues(kRunning).error(), ErrRateLimited));
  clock.Advance(milliseconds(500));
  auto f2 = sender->SealValues(kRunning);
  ASSERT_TRUE(f2.ok());
  EXPECT_EQ(UnmarshalEncrypted(*f2)->Header.Revision, 2u);
  // A foreign snapshot is refused and leaves the sender usable.
  clock.Advance(milliseconds(1000));
  Snapshot foreign = WithIdentity(kRunning, 0);
  foreign.StatusID = Filled(16, 0x99);
  EXPECT_EQ(sender->Seal(foreign).error().text(), "SERVICE_STATUS_SNAPSHOT_BINDING_MISMATCH");
  EXPECT_EQ(sender->Seal(WithIdentity(kRunning, 5)).error().text(),
            "SERVICE_STATUS_REVISION_INVALID");
  EXPECT_EQ(sender->SealValues({2, 2, 1, 4, 4, 0}).error().text(),
            "SERVICE_STATUS_UNAVAILABLE_REDACTION_INVALID");
  EXPECT_EQ(UnmarshalEncrypted(*sender->SealValues(kRunning))->Header.Revision, 3u);
}

// At 20 s the seal is too early for the 45 s interval, which leaves the sender open. At 46 s the
// interval has passed, yet the idle timeout wins and closes the sender, as the last call shows.
TEST(ServiceStatusSender, LongIntervalCarriesOneSnapshot) {
  FakeClock clock;
  auto sender = *NewSenderWithClockAndRevision(Key(), MakeContext(45000), clock.fn(), 1);
  ASSERT_TRUE(sender->SealValues(kRunning).ok());
  clock.Advance(milliseconds(20000));
  EXPECT_TRUE(base::Is(sender->SealValues(kRunning).error(), ErrIntervalNotElapsed));
  clock.Advance(milliseconds(26000));
  EXPECT_TRUE(base::Is(sender->SealValues(kRunning).error(), ErrIdleTimeout));
  EXPECT_TRUE(base::Is(sender->SealValues(kRunning).error(), ErrSenderClosed));
}

TEST(ServiceStatusSender, ClosingLimits) {
  FakeClock clock;
  {
    auto s = *NewSenderWithClockAndRevision(Key(), MakeContext(1000, 2), clock.fn(), 1);
    ASSERT_TRUE(s->SealValues(kRunning).ok());
    clock.Advance(milliseconds(1000));
    ASSERT_TRUE(s->SealValues(kRunning).ok());
    clock.Advance(milliseconds(1000));
    EXPECT_TRUE(base::Is(s->SealValues(kRunning).error(), ErrSnapshotLimit));
    EXPECT_TRUE(base::Is(s->SealValues(kRunning).error(), ErrSenderClosed));
  }
  {
    // Starting at the highest 32-bit revision allows one last seal. The next is refused, where
    // wrapping would have led to 0, a revision that the last check of this test rejects.
    auto s = *NewSenderWithClockAndRevision(Key(), MakeContext(), clock.fn(), 0xFFFFFFFF);
    ASSERT_TRUE(s->SealValues(kRunning).ok());
    clock.Advance(milliseconds(1000));
    EXPECT_EQ(s->SealValues(kRunning).error().text(), "SERVICE_STATUS_REVISION_EXHAUSTED");
  }
  {
    // Two 154-byte frames fit in 308 bytes; the third would not.
    auto s = *NewSenderWithClockAndRevision(Key(), MakeContext(1000, 300, 400), clock.fn(), 1);
    ASSERT_TRUE(s->SealValues(kRunning).ok());
    clock.Advance(milliseconds(1000));
    ASSERT_TRUE(s->SealValues(kRunning).ok());
    clock.Advance(milliseconds(1000));
    // The 400-byte budget adds up over the sender's frames. Time and the snapshot limit of 300
    // would both allow this seal, so the byte count alone stops it.
    EXPECT_TRUE(base::Is(s->SealValues(kRunning).error(), ErrFeatureBytesExceeded));
  }
  {
    const TimePoint start = *clock.now;
    auto s = *NewSenderWithClockAndRevision(Key(), MakeContext(), clock.fn(), 1);
    ASSERT_TRUE(s->SealValues(kRunning).ok());
    *clock.now = start - milliseconds(1);
    // The clock now reads one millisecond before the sender's start. Going backwards counts as an
    // exceeded duration, not as an interval still to wait for.
    EXPECT_TRUE(base::Is(s->SealValues(kRunning).error(), ErrDurationExceeded));
  }
  EXPECT_EQ(NewSenderWithClockAndRevision(Key(), MakeContext(), clock.fn(), 0).error().text(),
            "SERVICE_STATUS_REVISION_INVALID");
}

// Each failure runs on a fresh receiver and is followed by f1, a valid first frame. That call must
// report the closed state, which shows that one bad frame ends the receiver.
TEST(ServiceStatusReceiver, FailuresClose) {
  FakeClock clock;
  const Context ctx = MakeContext();
  struct Case {
    const char* name;
    std::vector<Bytes> frames;  // the last one fails
    const char* want;
  };
  Bytes f1 = *Seal(Key(), ctx, WithIdentity(kRunning, 1));
  Bytes f2 = *Seal(Key(), ctx, WithIdentity(kRunning, 2));
  Bytes flipped = f1;
  flipped.back() ^= 1;
  Context other_grant = ctx;
  // The root key stays the same and the grant ID is the one difference; the mismatch gets its own
  // code instead of an authentication failure.
  other_grant.GrantID = Filled(16, 0x44);
  Case cases[] = {
      {"replay", {f1, f1}, "SERVICE_STATUS_REVISION_REPLAYED"},
      {"gap", {f2}, "SERVICE_STATUS_REVISION_GAP"},
      {"flipped", {flipped}, "SERVICE_STATUS_AUTHENTICATION_FAILED"},
      {"other grant",
       {*Seal(Key(), other_grant, WithIdentity(kRunning, 1))},
       "SERVICE_STATUS_GRANT_BINDING_MISMATCH"},
      {"oversized", {Filled(1025, 0)}, "SERVICE_STATUS_FRAME_TOO_LARGE"},
      {"empty", {Bytes{}}, "SERVICE_STATUS_FRAME_TOO_LARGE"},
  };
  for (const Case& c : cases) {
    auto r = *NewReceiverWithClock(Key(), MakeReceiverContext(), clock.fn());
    // Frames before the last must succeed. The full interval after each keeps the replay case from
    // failing on pacing instead; cases with one frame skip the loop.
    for (size_t i = 0; i + 1 < c.frames.size(); ++i) {
      ASSERT_TRUE(r->Receive(c.frames[i]).ok()) << c.name;
      clock.Advance(milliseconds(1000));
    }
    EXPECT_EQ(r->Receive(c.frames.back()).error().text(), c.want) << c.name;
    EXPECT_TRUE(base::Is(r->Receive(f1).error(), ErrReceiverClosed)) << c.name;
  }
  // Too early.
  auto r = *NewReceiverWithClock(Key(), MakeReceiverContext(), clock.fn());
  ASSERT_TRUE(r->Receive(f1).ok());
  // f2 carries the right next revision, so 999 ms of the required 1000 is the sole reason for the
  // refusal.
  clock.Advance(milliseconds(999));
  EXPECT_TRUE(base::Is(r->Receive(f2).error(), ErrIntervalNotElapsed));
  // A sender that starts elsewhere cannot feed a fresh receiver.
  auto late = *NewSenderWithClockAndRevision(Key(), ctx, clock.fn(), 5);
  auto r2 = *NewReceiverWithClock(Key(), MakeReceiverContext(), clock.fn());
  EXPECT_EQ(r2->Receive(*late->SealValues(kRunning)).error().text(), "SERVICE_STATUS_REVISION_GAP");
  // The failed Receive has already closed r2, so these calls check that Close can be repeated.
  r2->Close();
  r2->Close();
  ReceiverContext bad = MakeReceiverContext();
  bad.ProducerDirection = 1;
  EXPECT_EQ(NewReceiverWithClock(Key(), bad, clock.fn()).error().text(),
            "SERVICE_STATUS_PRODUCER_DIRECTION_MISMATCH");
}

}  // namespace
}  // namespace kestry::protocol::servicestatus
