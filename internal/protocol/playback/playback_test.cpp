/*
 * Checks the playback records, the opening of a single frame, the receiver's ordering rules and
 * the constructors' refusals. The helpers build a matching context, operations and sealed frames,
 * so a test can spoil one thing and expect one particular error. Byte vectors pin the encoding,
 * and other tests feed frames to Open or to a Receiver. The receiver test depends on its order of
 * calls, because each step relies on the revision, version and snapshot count left by those before
 * it.
 */
#include "internal/protocol/playback/playback.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::playback {
namespace {

using base::Bytes;
using cbor::testing::Cat;
using cbor::testing::Hex;

Bytes Id(uint8_t v) { return Bytes(16, v); }
const Bytes kRoot = [] {
  Bytes b(64);
  std::iota(b.begin(), b.end(), uint8_t(0));
  return b;
}();
const Bytes kMedia = Bytes(32, 0x4d);
// 60000 is 0xea60, which shows up in the descriptor vector as 19 ea 60.
constexpr uint32_t kDuration = 60000;

// Both directions are set alike, since NewReceiver refuses a context in which they differ. An
// interval of 1 makes a snapshot due after every set-state.
ReceiverContext MakeContext(uint32_t interval = 32) {
  ReceiverContext c;
  c.Context = Context{7, Id(1), Id(2), ResponderToInitiator, Id(3), 1, kMedia, kDuration};
  c.ControllerDirection = ResponderToInitiator;
  c.SnapshotInterval = interval;
  return c;
}

// The next version is derived from the base. For UINT32_MAX the unsigned sum wraps to 0, which the
// "base max" case uses.
Operation Set(uint32_t revision, uint32_t base, State s) {
  return Operation{Id(3), 1, revision, SetState, base, base + 1, 0, s};
}
Operation Snap(uint32_t revision, uint32_t version, State s) {
  return Operation{Id(3), 1, revision, Snapshot, 0, 0, version, s};
}

// What a controller would send: this build has no playback sealing, so the
// test seals with the shared frame steps directly.
Bytes SealForTest(const Operation& op, const Context& c = MakeContext().Context,
                  const Bytes& root = kRoot) {
  // The result is dereferenced unchecked, so op must be valid for the context's duration. Invalid
  // operations are tested through MarshalOperation instead.
  const Bytes plaintext = *MarshalOperation(op, c.DurationMS);
  const base::crypto::Digest32 digest = base::crypto::Sha256(plaintext);
  // The header must be complete before MarshalAAD, because key and nonce are derived from its
  // bytes. The ciphertext length is therefore worked out ahead of sealing, as plaintext plus a
  // 16-byte tag.
  Header h{c.Generation,
           c.GrantID,
           c.LaneID,
           c.Direction,
           op.PlaybackID,
           op.PlaybackGeneration,
           c.MediaSHA256,
           op.Revision,
           op.Kind,
           Bytes(digest.begin(), digest.end()),
           uint32_t(plaintext.size() + 16)};
  const Bytes aad = *MarshalAAD(h);
  return *featureframe::SealFrame(*Derive(root, aad), aad, plaintext);
}

TEST(Records, DescriptorVectorAndRules) {
  const ResourceDescriptor d{Id(3), 1, kMedia, kDuration, 2, 32};
  // Read as CBOR: 88 is an array of 8, 18 80 is kind 128, 01 the version, 50 starts a 16-byte
  // string and 58 20 a 32-byte one. After the media digest come 60000, direction 2 and interval 32
  // (18 20).
  const Bytes want =
      Cat({Hex("88 18 80 01 50"), Id(3), Hex("01 58 20"), kMedia, Hex("19 ea 60 02 18 20")});
  EXPECT_EQ(*MarshalResourceDescriptor(d), want);
  ASSERT_TRUE(UnmarshalResourceDescriptor(want).ok());
  ResourceDescriptor bad = d;
  bad.DurationMS = 86400001;
  EXPECT_TRUE(base::Is(MarshalResourceDescriptor(bad).error(), ErrDurationInvalid));
  bad = d;
  bad.MediaSHA256.pop_back();
  EXPECT_TRUE(base::Is(MarshalResourceDescriptor(bad).error(), ErrDigestInvalid));
  // One byte over the 1024 limit, so the size is what gets reported and not the meaningless
  // content.
  EXPECT_TRUE(base::Is(UnmarshalResourceDescriptor(Bytes(1025, 0x88)).error(),
                       cbor::ErrTruncatedOrOversized));
  Bytes trailing = want;
  trailing.push_back(0);
  EXPECT_TRUE(base::Is(UnmarshalResourceDescriptor(trailing).error(), cbor::ErrTrailingData));
}

TEST(Records, OperationRules) {
  // 8b is an array of 11 and 18 81 is kind 129. After the ID come generation 1, revision 1, kind
  // 1, base 0, next 1, mode 2, then position and rate, both 1000 (19 03 e8).
  const Bytes set = Cat({Hex("8b 18 81 01 50"), Id(3), Hex("01 01 01 00 01 02 19 03 e8 19 03 e8")});
  EXPECT_EQ(*MarshalOperation(Set(1, 0, {Playing, 1000, 1000}), kDuration), set);
  ASSERT_TRUE(UnmarshalOperation(set, kDuration).ok());
  struct Case {
    std::string name;
    Operation op;
    // Null means the operation must be accepted.
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"position at duration", Set(1, 0, {Paused, kDuration, 1000}), nullptr},
      {"position beyond", Set(1, 0, {Paused, kDuration + 1, 1000}), &ErrPositionInvalid},
      {"rate 250", Set(1, 0, {Paused, 0, 250}), nullptr},
      {"rate 4000", Set(1, 0, {Paused, 0, 4000}), nullptr},
      {"rate 249", Set(1, 0, {Paused, 0, 249}), &ErrRateInvalid},
      {"rate 4001", Set(1, 0, {Paused, 0, 4001}), &ErrRateInvalid},
      {"mode 0", Set(1, 0, {0, 0, 1000}), &ErrModeInvalid},
      {"mode 3", Set(1, 0, {3, 0, 1000}), &ErrModeInvalid},
      {"base max", Set(1, UINT32_MAX, {Paused, 0, 1000}), &ErrVersionTransitionInvalid},
      {"kind 3", Operation{Id(3), 1, 1, 3, 0, 0, 0, {}}, &ErrOperationKindInvalid},
      {"revision 0", Set(0, 0, {}), &ErrRevisionInvalid},
  };
  for (const Case& c : cases) {
    base::Result<Bytes> got = MarshalOperation(c.op, kDuration);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    } else {
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": " << got.error().text();
    }
  }
  // 8a announces 10 items, the length of a snapshot. The first input names kind 1, which needs 11.
  // The second is a snapshot whose version is 40, an empty byte string where an integer belongs.
  const Bytes head = Cat({Hex("8a 18 81 01 50"), Id(3), Hex("01 01")});
  EXPECT_TRUE(
      base::Is(UnmarshalOperation(Cat({head, Hex("01 00 01 00 19 03 e8")}), kDuration).error(),
               ErrOperationInvalid));  // a set-state of 10 items
  EXPECT_TRUE(
      base::Is(UnmarshalOperation(Cat({head, Hex("02 40 01 00 19 03 e8")}), kDuration).error(),
               ErrStateVersionInvalid));
  EXPECT_TRUE(base::Is(UnmarshalOperation({}, kDuration).error(), cbor::ErrTruncatedOrOversized));
}

TEST(Open, BindingOrderAndKeys) {
  const ReceiverContext rc = MakeContext();
  const Bytes frame = SealForTest(Set(1, 0, {Playing, 5, 1000}));
  base::Result<Operation> op = Open(kRoot, rc.Context, frame);
  ASSERT_TRUE(op.ok()) << op.error().text();
  EXPECT_EQ(op->State.PositionMS, 5u);

  // The frame stays intact and the context changes, so these errors come from the binding check
  // and not from authentication.
  Context media = rc.Context;
  media.MediaSHA256[0] ^= 1;
  EXPECT_TRUE(base::Is(Open(kRoot, media, frame).error(), ErrResourceBindingMismatch));
  Context lane = rc.Context;
  lane.LaneID = Id(9);
  EXPECT_TRUE(base::Is(Open(kRoot, lane, frame).error(), ErrLaneBindingMismatch));
  EXPECT_TRUE(base::Is(Open(Bytes(32, 0), rc.Context, frame).error(), ErrRootKeyInvalid));
  EXPECT_TRUE(base::Is(Open(Bytes(63, 0), rc.Context, frame).error(), ErrRootKeyInvalid));
  // The key still has 64 bytes and passes the length check, so the wrong byte shows up as a failed
  // authentication.
  Bytes other = kRoot;
  other[63] ^= 1;
  EXPECT_TRUE(base::Is(Open(other, rc.Context, frame).error(), ErrAuthenticationFailed));
  Bytes appended = frame;
  appended.push_back(0);
  EXPECT_TRUE(base::Is(Open(kRoot, rc.Context, appended).error(), cbor::ErrTrailingData));
  base::Result<EncryptedRecord> rec = UnmarshalEncrypted(frame);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(*MarshalEncrypted(*rec), frame);
}

TEST(Receiver, RevisionsStateAndSnapshots) {
  auto r = std::move(NewReceiver(kRoot, MakeContext(1)).value());
  EXPECT_EQ(r->Snapshot().State, (State{Paused, 0, 1000}));
  const Bytes f1 = SealForTest(Set(1, 0, {Playing, 10, 1000}));
  const Bytes f2 = SealForTest(Set(2, 1, {Paused, 20, 1000}));
  // Three different frames carry revision 2. A refused frame does not use up its revision, so the
  // right one can still be accepted later.
  const Bytes f2_snap = SealForTest(Snap(2, 1, {Playing, 10, 1000}));
  const Bytes f2_bad_rate = SealForTest(Snap(2, 1, {Playing, 10, 1500}));
  EXPECT_TRUE(base::Is(r->Receive(f2).error(), ErrRevisionGap));
  ASSERT_TRUE(r->Receive(f1).ok());
  EXPECT_TRUE(base::Is(r->Receive(f1).error(), ErrRevisionReplayed));
  EXPECT_TRUE(base::Is(r->Receive(f2).error(), ErrSnapshotRequired));
  EXPECT_TRUE(base::Is(r->Receive(f2_bad_rate).error(), ErrSnapshotMismatch));
  // Of the five frames received so far only f1 was accepted, and the counters show that one alone.
  StateSnapshot s = r->Snapshot();
  EXPECT_EQ(s.NextRevision, 2u);
  EXPECT_EQ(s.PlaybackVersion, 1u);
  EXPECT_EQ(s.MutationsSinceSnapshot, 1u);
  ASSERT_TRUE(r->Receive(f2_snap).ok());
  EXPECT_EQ(r->Snapshot().MutationsSinceSnapshot, 0u);
  // The revision is right but the base is 0 while the receiver is at version 1. Revision 3 stays
  // free for the next line.
  EXPECT_TRUE(
      base::Is(r->Receive(SealForTest(Set(3, 0, {Playing, 1, 1000}))).error(), ErrVersionConflict));
  EXPECT_TRUE(r->Receive(SealForTest(Set(3, 1, {Playing, 1, 1000}))).ok());
  r->Close();
  r->Close();
  s = r->Snapshot();
  // 0 is not a revision an open receiver can expect, so it marks the closed one.
  EXPECT_EQ(s.NextRevision, 0u);
  EXPECT_EQ(s.State, (State{Paused, 0, 1000}));
  // f1 is also an old revision, so this shows that the closed check comes first.
  EXPECT_TRUE(base::Is(r->Receive(f1).error(), ErrReceiverClosed));
}

// Version 0 and the default state match a fresh receiver, and a snapshot is accepted although the
// interval of 32 has not run out.
TEST(Receiver, FirstFrameMayBeASnapshot) {
  auto r = std::move(NewReceiver(kRoot, MakeContext()).value());
  EXPECT_TRUE(r->Receive(SealForTest(Snap(1, 0, {Paused, 0, 1000}))).ok());
}

TEST(Constructors, Refusals) {
  ReceiverContext mismatch = MakeContext();
  // MakeContext uses direction 2 for both fields, so 1 makes them disagree.
  mismatch.ControllerDirection = 1;
  // The context is looked at before the root key.
  EXPECT_TRUE(
      base::Is(NewReceiver(Bytes(32, 0), mismatch).error(), ErrControllerDirectionMismatch));
  EXPECT_TRUE(base::Is(NewReceiver(Bytes(32, 0), MakeContext()).error(), ErrRootKeyInvalid));
  EXPECT_TRUE(base::Is(NewSender(Bytes(32, 0), MakeContext(), 1).error(), ErrRootKeyInvalid));
  EXPECT_TRUE(base::Is(NewSender(kRoot, MakeContext(), 0).error(), ErrRevisionInvalid));
  auto sender = NewSender(kRoot, MakeContext(), 1);
  ASSERT_TRUE(sender.ok());
  (*sender)->Close();
  (*sender)->Close();
}

}  // namespace
}  // namespace kestry::protocol::playback
