/*
 * Exercises the network-diagnostics records, the sender that seals them and the receiver that
 * opens them, with time moved by hand. Helpers supply one fixed key, context and set of
 * direct-path values, so a test can bend a single field and name the error text it expects.
 * WithIdentity fills in the same diagnostics ID that MakeContext binds; a snapshot with another ID
 * is refused by the sender. Values travel through SealValues or Seal into a frame and come back
 * through Receive or UnmarshalEncrypted. Sender and receiver read a shared FakeClock, so a test
 * must advance it between frames or the interval check answers instead.
 */
#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::networkdiagnostics {
namespace {

using base::Bytes;
using base::ByteView;
using cbor::testing::Cat;
using cbor::testing::Filled;
using cbor::testing::Hex;
using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The time sits behind a shared pointer, so clocks handed out by fn() see each later Advance, and
// a copy of this struct moves the same time.
struct FakeClock {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(std::chrono::seconds(1000));
  Clock fn() const {
    // Capturing the pointer by value, not this, keeps the time point alive for a sender or
    // receiver that outlives the FakeClock object.
    auto p = now;
    return [p] { return *p; };
  }
  // Can be const because it changes the pointed-to time, not the pointer.
  void Advance(milliseconds d) const { *now += d; }
};

Bytes Key() { return Filled(RootKeyBytes, 0x42); }

// Tests vary only the interval in milliseconds and the snapshot limit. The IDs are filled with
// different bytes (0x11, 0x22, 0x33), so swapping two of them would change the record.
Context MakeContext(uint32_t interval = 1000, uint32_t max_snapshots = 120) {
  Context c;
  c.Generation = 1;
  c.GrantID = Filled(16, 0x22);
  c.LaneID = Filled(16, 0x33);
  c.Direction = InitiatorToResponder;
  c.DiagnosticsID = Filled(16, 0x11);
  c.DiagnosticsGeneration = 1;
  c.OperationSet = OperationCurrentSessionPath;
  c.MinimumIntervalMS = interval;
  c.MaximumSnapshots = max_snapshots;
  return c;
}

// The second member repeats the direction that MakeContext sets; frames sealed with the plain
// context are therefore accepted by a receiver built from this one.
ReceiverContext MakeReceiverContext(uint32_t interval = 1000, uint32_t max_snapshots = 120) {
  return {MakeContext(interval, max_snapshots), InitiatorToResponder};
}

// Positional, in the order WithIdentity copies the fields: status, reason, connection state, path
// status, local and remote candidate type, transport protocol, ICE generation, restart attempts.
Values Direct() { return {StatusComplete, 0, ConnectionDirect, PathDirect, 1, 2, 1, 1, 0}; }

// The ID, generation and operation set must stay equal to those in MakeContext, since tests seal
// the result under that context and compare received snapshots with it.
Snapshot WithIdentity(const Values& v, uint32_t revision) {
  Snapshot s;
  s.DiagnosticsID = Filled(16, 0x11);
  s.DiagnosticsGeneration = 1;
  s.Revision = revision;
  s.OperationSet = 1;
  s.Status = v.Status;
  s.ReasonCode = v.ReasonCode;
  s.ConnectionState = v.ConnectionState;
  s.PathStatus = v.PathStatus;
  s.LocalCandidateType = v.LocalCandidateType;
  s.RemoteCandidateType = v.RemoteCandidateType;
  s.TransportProtocol = v.TransportProtocol;
  s.ICEGeneration = v.ICEGeneration;
  s.RestartAttempts = v.RestartAttempts;
  return s;
}

// Each row gives the nine values in the order used by Direct, then the expected error text, empty
// for success. The rows fix which states go together: connection 5 needs path 1, 6 needs 2, 9
// needs 4, and 1 to 4, 7 and 8 need 3. They also fix the order of checks: {9, 9, ..., 3} has a bad
// status as well, yet the restart count of 3 is what gets reported.
TEST(NetworkDiagnosticsRecords, SnapshotRules) {
  struct Case {
    Values v;
    const char* want;
  } cases[] = {
      {{1, 0, 5, 1, 1, 2, 1, 1, 0}, ""},
      {{1, 0, 5, 1, 0, 2, 1, 1, 0}, "NETWORK_DIAGNOSTICS_CANDIDATE_TYPE_INVALID"},
      {{1, 0, 5, 2, 1, 2, 1, 1, 0}, "NETWORK_DIAGNOSTICS_PATH_STATE_MISMATCH"},
      {{1, 0, 5, 1, 1, 2, 0, 1, 0}, ""},
      {{1, 0, 6, 2, 0, 0, 0, 1, 0}, ""},
      {{1, 0, 6, 2, 1, 0, 0, 1, 0}, "NETWORK_DIAGNOSTICS_NON_DIRECT_METADATA_INVALID"},
      {{1, 0, 6, 3, 0, 0, 0, 1, 0}, "NETWORK_DIAGNOSTICS_PATH_STATE_MISMATCH"},
      {{1, 0, 9, 4, 0, 0, 0, 1, 0}, ""},
      {{1, 0, 9, 3, 0, 0, 0, 1, 0}, "NETWORK_DIAGNOSTICS_PATH_STATE_MISMATCH"},
      {{1, 0, 8, 4, 0, 0, 0, 1, 0}, "NETWORK_DIAGNOSTICS_PATH_STATE_MISMATCH"},
      {{1, 0, 1, 3, 0, 0, 0, 1, 0}, ""},
      {{1, 0, 2, 3, 0, 0, 0, 1, 0}, ""},
      {{1, 0, 3, 3, 0, 0, 0, 1, 0}, ""},
      {{1, 0, 4, 3, 0, 0, 0, 1, 0}, ""},
      {{1, 0, 7, 3, 0, 0, 0, 1, 0}, ""},
      {{1, 0, 8, 3, 0, 0, 0, 1, 0}, ""},
      {{1, 0, 4, 1, 0, 0, 0, 1, 0}, "NETWORK_DIAGNOSTICS_PATH_STATE_MISMATCH"},
      {{1, 0, 0, 3, 0, 0, 0, 1, 0}, "NETWORK_DIAGNOSTICS_CONNECTION_STATE_INVALID"},
      {{1, 0, 10, 3, 0, 0, 0, 1, 0}, "NETWORK_DIAGNOSTICS_CONNECTION_STATE_INVALID"},
      {{1, 0, 1, 0, 0, 0, 0, 1, 0}, "NETWORK_DIAGNOSTICS_PATH_STATUS_INVALID"},
      {{1, 0, 1, 5, 0, 0, 0, 1, 0}, "NETWORK_DIAGNOSTICS_PATH_STATUS_INVALID"},
      {{1, 0, 5, 1, 4, 2, 1, 1, 0}, "NETWORK_DIAGNOSTICS_CANDIDATE_TYPE_INVALID"},
      {{1, 0, 5, 1, 1, 2, 4, 1, 0}, "NETWORK_DIAGNOSTICS_PROTOCOL_INVALID"},
      {{1, 0, 5, 1, 1, 2, 1, 4294967295u, 2}, ""},
      {{1, 0, 5, 1, 1, 2, 1, 1, 3}, "NETWORK_DIAGNOSTICS_RESTART_ATTEMPTS_INVALID"},
      {{9, 9, 0, 0, 0, 0, 0, 0, 3}, "NETWORK_DIAGNOSTICS_RESTART_ATTEMPTS_INVALID"},
      {{1, 2, 5, 1, 1, 2, 1, 1, 0}, "NETWORK_DIAGNOSTICS_COMPLETE_STATE_INVALID"},
      {{2, 2, 0, 0, 0, 0, 0, 1, 0}, "NETWORK_DIAGNOSTICS_UNAVAILABLE_STATE_INVALID"},
      {{2, 0, 0, 0, 0, 0, 0, 0, 0}, "NETWORK_DIAGNOSTICS_REASON_INVALID"},
      {{2, 1, 0, 0, 0, 0, 0, 0, 0}, ""},
      {{3, 0, 0, 0, 0, 0, 0, 0, 0}, "NETWORK_DIAGNOSTICS_STATUS_INVALID"},
  };
  for (const Case& c : cases) {
    const Snapshot s = WithIdentity(c.v, 1);
    auto enc = MarshalSnapshot(s);
    EXPECT_EQ(enc.ok() ? "" : enc.error().text(), c.want)
        << c.v.Status << " " << c.v.ConnectionState << " " << c.v.PathStatus;
    if (!enc.ok()) continue;
    // CBOR 8f opens an array of 15 items, 18 87 is the number 135 and 01 follows, so these four
    // bytes are the same for each valid row.
    EXPECT_EQ(Bytes(enc->begin(), enc->begin() + 4), Hex("8f 18 87 01"));
    auto dec = UnmarshalSnapshot(*enc);
    ASSERT_TRUE(dec.ok()) << dec.error().text();
    EXPECT_EQ(*dec, s);
  }
  // One error code covers both ends of the length check: empty input gets it just as 513 bytes do.
  EXPECT_EQ(UnmarshalSnapshot({}).error().text(), "NETWORK_DIAGNOSTICS_PLAINTEXT_TOO_LARGE");
  EXPECT_EQ(UnmarshalSnapshot(Filled(513, 0)).error().text(),
            "NETWORK_DIAGNOSTICS_PLAINTEXT_TOO_LARGE");
}

TEST(NetworkDiagnosticsRecords, SizesAndDescriptor) {
  // The widest snapshot: each 0xFFFFFFFF takes five bytes in CBOR, while the small codes take one.
  // That gives 4 opening bytes, 17 for the ID, 15 for the generation, revision and ICE generation,
  // and 9 for the rest, which makes 45.
  Snapshot big = WithIdentity({1, 0, 5, 1, 3, 3, 3, 0xFFFFFFFF, 2}, 0xFFFFFFFF);
  big.DiagnosticsGeneration = 0xFFFFFFFF;
  EXPECT_EQ(MarshalSnapshot(big)->size(), 45u);
  Context c = MakeContext(29999, 120);
  c.Generation = 0xFFFFFFFF;
  c.DiagnosticsGeneration = 0xFFFFFFFF;
  auto frame = Seal(Key(), c, big);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  EXPECT_EQ(frame->size(), 174u);
  // 8e is an array of 14 items and 18 88 the number 136, one above the 135 that opens a plain
  // snapshot.
  EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 4), Hex("8e 18 88 01"));

  ResourceDescriptor d{Filled(16, 0x11), 1, 2, 1, 1000, 120};
  auto enc = MarshalResourceDescriptor(d);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(Bytes(enc->begin(), enc->begin() + 4), Hex("88 18 86 01"));
  EXPECT_EQ(*UnmarshalResourceDescriptor(*enc), d);
  // One above the 120 that was accepted a few lines earlier, so this pins the upper bound.
  d.MaximumSnapshots = 121;
  EXPECT_EQ(MarshalResourceDescriptor(d).error().text(),
            "NETWORK_DIAGNOSTICS_SNAPSHOT_LIMIT_INVALID");
  d = {Filled(16, 0x11), 1, 2, 2, 999, 120};
  EXPECT_EQ(MarshalResourceDescriptor(d).error().text(),
            "NETWORK_DIAGNOSTICS_OPERATION_SET_INVALID");
  // Pins the interval bound from above; the context sealed at the start of this test used 29999
  // and passed.
  d = {Filled(16, 0x11), 1, 2, 1, 30000, 120};
  EXPECT_EQ(MarshalResourceDescriptor(d).error().text(), "NETWORK_DIAGNOSTICS_INTERVAL_INVALID");
  EXPECT_EQ(UnmarshalResourceDescriptor(Cat({*enc, Hex("00")})).error().text(),
            "CBOR_TRAILING_DATA");
}

// A refused snapshot must cost nothing: neither a revision number nor the waiting time.
TEST(NetworkDiagnosticsSender, InconsistentValuesKeepTheRevision) {
  FakeClock clock;
  auto sender = *NewSenderWithClockAndRevision(Key(), MakeContext(), clock.fn(), 1);
  Values bad = Direct();
  bad.LocalCandidateType = 0;
  EXPECT_EQ(sender->SealValues(bad).error().text(), "NETWORK_DIAGNOSTICS_CANDIDATE_TYPE_INVALID");
  // Sent without moving the clock after the refusal, so it also shows that the failed attempt did
  // not start the interval.
  auto f = sender->SealValues(Direct());
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(UnmarshalEncrypted(*f)->Header.Revision, 1u);
  Snapshot foreign = WithIdentity(Direct(), 0);
  foreign.DiagnosticsID = Filled(16, 0x77);
  // Needed for f2 below as well: without a full 1000 ms since f, that call would be rate limited.
  clock.Advance(milliseconds(1000));
  EXPECT_EQ(sender->Seal(foreign).error().text(), "NETWORK_DIAGNOSTICS_SNAPSHOT_BINDING_MISMATCH");
  auto f2 = sender->SealValues(Direct());
  ASSERT_TRUE(f2.ok());
  EXPECT_EQ(UnmarshalEncrypted(*f2)->Header.Revision, 2u);
  // Both names stand for the same error, so callers may test for either one.
  EXPECT_TRUE(ErrRateLimited.SameAs(ErrIntervalNotElapsed));
  EXPECT_TRUE(base::Is(sender->SealValues(Direct()).error(), ErrRateLimited));
  EXPECT_EQ(NewSenderWithClockAndRevision(Key(), MakeContext(), clock.fn(), 0).error().text(),
            "NETWORK_DIAGNOSTICS_REVISION_INVALID");
}

TEST(NetworkDiagnosticsSender, LimitsClose) {
  FakeClock clock;
  // Room for two snapshots only. The third call reports the limit and closes the sender, which is
  // why the fourth gets the closed error instead.
  auto sender = *NewSenderWithClockAndRevision(Key(), MakeContext(1000, 2), clock.fn(), 1);
  ASSERT_TRUE(sender->SealValues(Direct()).ok());
  clock.Advance(milliseconds(1000));
  ASSERT_TRUE(sender->SealValues(Direct()).ok());
  clock.Advance(milliseconds(1000));
  EXPECT_TRUE(base::Is(sender->SealValues(Direct()).error(), ErrSnapshotLimit));
  EXPECT_TRUE(base::Is(sender->SealValues(Direct()).error(), ErrSenderClosed));

  // Starting at the largest 32-bit revision allows exactly one frame; the next must fail rather
  // than wrap to 0, which is not a valid starting revision.
  auto last = *NewSenderWithClockAndRevision(Key(), MakeContext(), clock.fn(), 0xFFFFFFFF);
  ASSERT_TRUE(last->SealValues(Direct()).ok());
  clock.Advance(milliseconds(1000));
  EXPECT_EQ(last->SealValues(Direct()).error().text(), "NETWORK_DIAGNOSTICS_REVISION_EXHAUSTED");

  // 300 s lifetime.
  FakeClock c2;
  auto aged = *NewSenderWithClockAndRevision(Key(), MakeContext(1000), c2.fn(), 1);
  // Eleven frames stay well below the 120 limit and far enough apart for the 1000 ms interval, so
  // neither check can hide the lifetime check.
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(aged->SealValues(Direct()).ok()) << i;
    c2.Advance(milliseconds(27272));
  }
  // 11 * 27272 is 299992, so this adds the last 8 ms. The age is then exactly 300000 ms, which
  // already counts as exceeded.
  c2.Advance(milliseconds(300000 - 11 * 27272));
  EXPECT_TRUE(base::Is(aged->SealValues(Direct()).error(), ErrDurationExceeded));
}

TEST(NetworkDiagnosticsReceiver, ChecksBeforeDecrypting) {
  FakeClock clock;
  const Context ctx = MakeContext(1000, 1);
  // Count used up: even garbage is refused with the limit.
  auto r = *NewReceiverWithClock(Key(), MakeReceiverContext(1000, 1), clock.fn());
  // Uses up the single snapshot allowed, so the next call meets the count check before the bytes
  // are parsed.
  ASSERT_TRUE(r->Receive(*Seal(Key(), ctx, WithIdentity(Direct(), 1))).ok());
  clock.Advance(milliseconds(1000));
  EXPECT_TRUE(base::Is(r->Receive(Hex("00")).error(), ErrSnapshotLimit));
  EXPECT_TRUE(base::Is(r->Receive(Hex("00")).error(), ErrReceiverClosed));

  // A replay is refused before the lifetime is looked at.
  auto r2 = *NewReceiverWithClock(Key(), MakeReceiverContext(), clock.fn());
  const Bytes f1 = *Seal(Key(), MakeContext(), WithIdentity(Direct(), 1));
  ASSERT_TRUE(r2->Receive(f1).ok());
  clock.Advance(milliseconds(400000));
  EXPECT_EQ(r2->Receive(f1).error().text(), "NETWORK_DIAGNOSTICS_REVISION_REPLAYED");

  // Too early: refused without decrypting (a frame with a broken tag still
  // gets the interval error).
  auto r3 = *NewReceiverWithClock(Key(), MakeReceiverContext(), clock.fn());
  ASSERT_TRUE(r3->Receive(*Seal(Key(), MakeContext(), WithIdentity(Direct(), 1))).ok());
  // One millisecond short of the 1000 ms interval.
  clock.Advance(milliseconds(999));
  Bytes f2 = *Seal(Key(), MakeContext(), WithIdentity(Direct(), 2));
  f2.back() ^= 1;
  EXPECT_TRUE(base::Is(r3->Receive(f2).error(), ErrIntervalNotElapsed));

  // Bindings and authentication.
  auto r4 = *NewReceiverWithClock(Key(), MakeReceiverContext(), clock.fn());
  Context other = MakeContext();
  // The frame is sealed correctly under the same key; only the generation differs from the
  // receiver's context, so the binding error is reported and not an authentication one.
  other.Generation = 2;
  EXPECT_EQ(r4->Receive(*Seal(Key(), other, WithIdentity(Direct(), 1))).error().text(),
            "NETWORK_DIAGNOSTICS_GENERATION_MISMATCH");
  auto r5 = *NewReceiverWithClock(Key(), MakeReceiverContext(), clock.fn());
  Bytes f = *Seal(Key(), MakeContext(), WithIdentity(Direct(), 1));
  // Flipping one bit in the last byte leaves the header fields matching, so only authentication
  // can fail.
  f.back() ^= 1;
  EXPECT_EQ(r5->Receive(f).error().text(), "NETWORK_DIAGNOSTICS_AUTHENTICATION_FAILED");
  auto r6 = *NewReceiverWithClock(Key(), MakeReceiverContext(), clock.fn());
  EXPECT_EQ(r6->Receive(Filled(1025, 0)).error().text(), "NETWORK_DIAGNOSTICS_FRAME_TOO_LARGE");
}

TEST(NetworkDiagnosticsReceiver, AcceptsAndKeepsLatest) {
  FakeClock clock;
  auto sender = *NewSenderWithClockAndRevision(Key(), MakeContext(), clock.fn(), 1);
  auto r = *NewReceiverWithClock(Key(), MakeReceiverContext(), clock.fn());
  for (uint32_t i = 1; i <= 3; ++i) {
    Values v = Direct();
    // Changes with each frame, so the check after the loop can tell the latest snapshot from an
    // earlier one.
    v.ICEGeneration = i;
    auto f = sender->SealValues(v);
    ASSERT_TRUE(f.ok());
    auto s = r->Receive(*f);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The sender was given values without an identity; equality here shows that it added the ID
    // and numbered the frames 1, 2, 3 in step with i.
    EXPECT_EQ(*s, WithIdentity(v, i));
    clock.Advance(milliseconds(1000));
  }
  EXPECT_EQ(r->Snapshot().first.ICEGeneration, 3u);
  r->Close();
  // The second member of the pair tells whether a snapshot is available; closing the receiver
  // withdraws the one it had kept.
  EXPECT_FALSE(r->Snapshot().second);
}

}  // namespace
}  // namespace kestry::protocol::networkdiagnostics
