/*
 * Pins the whiteboard's wire format and the error reported for each broken rule, using the free
 * marshal, unmarshal, seal and open functions rather than a Sender or Receiver. Hand-written CBOR
 * is compared with what the marshallers produce and is also fed to the decoders. Tables then
 * change one field at a time and expect one particular error, so they fix the order of the checks
 * too. Two exact sizes tie the largest snapshot and frame to the limits. The last test carries one
 * operation through Seal and Open, then alters the frame, the context or the key. Tests share only
 * constant fixtures, so they can run in any order.
 */
#include "internal/protocol/whiteboard/whiteboard.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"
#include "internal/protocol/whiteboard/whiteboard_testing.h"

namespace kestry::protocol::whiteboard {
namespace {

using base::Bytes;
using cbor::testing::Cat;
using cbor::testing::Hex;
using namespace testing_support;  // NOLINT

TEST(Descriptor, VectorAndRefusals) {
  // Six items: kind 128 (18 80), version 1, the 16-byte board id behind head 50, generation 1,
  // direction 1 and interval 32 (18 20). Integers up to 23 take one byte, larger ones need a
  // longer head.
  const Bytes want = Cat({Hex("86 18 80 01 50"), kBoard, Hex("01 01 18 20")});
  base::Result<Bytes> got = MarshalResourceDescriptor({kBoard, 1, 1, 32});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, want);
  ASSERT_TRUE(UnmarshalResourceDescriptor(want).ok());
  struct Case {
    std::string name;
    ResourceDescriptor d;
    Bytes wire;
    const base::Error& want;
  };
  const std::vector<Case> cases = {
      {"interval 0",
       {kBoard, 1, 1, 0},
       Cat({Hex("86 18 80 01 50"), kBoard, Hex("01 01 00")}),
       ErrSnapshotIntervalInvalid},
      {"interval 129",
       {kBoard, 1, 1, 129},
       Cat({Hex("86 18 80 01 50"), kBoard, Hex("01 01 18 81")}),
       ErrSnapshotIntervalInvalid},
      {"direction 3",
       {kBoard, 1, 3, 1},
       Cat({Hex("86 18 80 01 50"), kBoard, Hex("01 03 01")}),
       ErrDirectionInvalid},
      {"generation 0",
       {kBoard, 0, 1, 1},
       Cat({Hex("86 18 80 01 50"), kBoard, Hex("00 01 01")}),
       ErrBoardGenerationInvalid},
  };
  // Writer and reader must refuse the same value with the same error, so each case holds it both
  // as a struct and as bytes. Interval 129 (18 81) is one above MaxSnapshotInterval.
  for (const Case& c : cases) {
    EXPECT_TRUE(base::Is(MarshalResourceDescriptor(c.d).error(), c.want)) << c.name;
    EXPECT_TRUE(base::Is(UnmarshalResourceDescriptor(c.wire).error(), c.want)) << c.name;
  }
  // Empty input gets the CBOR reader's error here, while UnmarshalOperation reports
  // ErrPlaintextTooLarge for it.
  EXPECT_TRUE(base::Is(UnmarshalResourceDescriptor({}).error(), cbor::ErrTruncatedOrOversized));
  Bytes trailing = want;
  trailing.push_back(0);
  EXPECT_TRUE(base::Is(UnmarshalResourceDescriptor(trailing).error(), cbor::ErrTrailingData));
}

TEST(Operation, PutStrokeVector) {
  const Operation op = Put(kObjA, 0, {{1, 2}, {300, 65535}});
  // Head 8c announces 12 items, the last being the points as one flat array: two points become
  // four integers (84), with 300 as 19 01 2c and 65535 as 19 ff ff.
  const Bytes want = Cat({Hex("8c 18 81 01 50"), kBoard, Hex("01 01 01 50"), kObjA,
                          Hex("00 01 1a ff 00 00 ff 03 84 01 02 19 01 2c 19 ff ff")});
  base::Result<Bytes> got = MarshalOperation(op);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, want);
  base::Result<Operation> back = UnmarshalOperation(want);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Points, op.Points);
  EXPECT_EQ(back->RGBA, 0xff0000ffu);
}

TEST(Operation, ClearBoardIgnoresUnusedFields) {
  Operation op = Put(kObjA, 0, {{1, 2}});
  op.Kind = ClearBoard;
  // A put with width 0 would be refused, so success here shows that a clear skips the check. The
  // record shrinks to the six items every operation starts with.
  op.Width = 0;
  const Bytes want = Cat({Hex("86 18 81 01 50"), kBoard, Hex("01 01 03")});
  EXPECT_EQ(*MarshalOperation(op), want);
  base::Result<Operation> back = UnmarshalOperation(want);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->ObjectID.empty());
  EXPECT_TRUE(back->Points.empty());
  EXPECT_EQ(back->Width, 0u);
}

TEST(Operation, ValidationTable) {
  auto with = [](Operation op, auto change) {
    change(op);
    return op;
  };
  // These 65 default strokes have empty ids and no points, so the expected limit error also shows
  // that the count is tested before the strokes themselves.
  std::vector<Stroke> over(65);
  std::vector<Stroke> too_many_points;
  // Ids 10 to 42 and then 99 are distinct, and 34 strokes of at most 31 points stay within the
  // other limits, leaving the total of 1025 as the only broken rule.
  for (int i = 0; i < 33; ++i) too_many_points.push_back(StrokeOf(Id(uint8_t(i + 10)), 1, 31));
  // 33 * 31 = 1023 points, one more stroke of 2 brings 1025.
  too_many_points.push_back(StrokeOf(Id(99), 1, 2));
  struct Case {
    std::string name;
    Operation op;
    const base::Error* want;
  };
  // A null want means the operation must marshal. In "put base max" the next version 0 is what
  // UINT32_MAX + 1 wraps to, and it must not pass as a valid step. A delete needs a base of at
  // least 1, whereas a put may start from 0.
  const std::vector<Case> cases = {
      {"put from 0", Put(kObjA, 0, {{0, 0}}), nullptr},
      {"put base max",
       with(Put(kObjA, 0, {{0, 0}}),
            [](Operation& o) {
              o.BaseVersion = UINT32_MAX;
              o.NextVersion = 0;
            }),
       &ErrVersionTransitionInvalid},
      {"delete base 0", Delete(kObjA, 0), &ErrBaseVersionInvalid},
      {"delete base 1", Delete(kObjA, 1), nullptr},
      {"width 0", with(Put(kObjA, 0, {{0, 0}}), [](Operation& o) { o.Width = 0; }),
       &ErrWidthInvalid},
      {"width 65536", with(Put(kObjA, 0, {{0, 0}}), [](Operation& o) { o.Width = 65536; }),
       &ErrWidthInvalid},
      {"coordinate 65536", Put(kObjA, 0, {{65536, 0}}), &ErrCoordinateInvalid},
      {"no points", Put(kObjA, 0, {}), &ErrPointsInvalid},
      {"33 points", Put(kObjA, 0, std::vector<Point>(33)), &ErrPointsInvalid},
      {"short object id", Put(Bytes(15, 1), 0, {{0, 0}}), &ErrObjectIDInvalid},
      {"kind 5", with(Clear(), [](Operation& o) { o.Kind = 5; }), &ErrOperationKindInvalid},
      {"revision 0", with(Clear(), [](Operation& o) { o.Revision = 0; }), &ErrRevisionInvalid},
      {"empty snapshot", SnapshotOf({}), nullptr},
      {"65 strokes", SnapshotOf(over), &ErrObjectLimitExceeded},
      {"duplicate id", SnapshotOf({StrokeOf(kObjA, 1, 1), StrokeOf(kObjA, 2, 1)}),
       &ErrObjectIDDuplicate},
      {"stroke version 0", SnapshotOf({StrokeOf(kObjA, 0, 1)}), &ErrObjectVersionInvalid},
      {"1025 points", SnapshotOf(too_many_points), &ErrPointLimitExceeded},
  };
  for (const Case& c : cases) {
    base::Result<Bytes> got = MarshalOperation(c.op);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    } else {
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": " << got.error().text();
    }
  }
}

TEST(Operation, StrictDecodingTable) {
  // Board id, generation and revision, which follow the kind and version in every operation.
  const Bytes base6 = Cat({Hex("50"), kBoard, Hex("01 01")});
  // A put up to its object id. The cases append base version, next version, RGBA, width and
  // points.
  const Bytes put = Cat({Hex("8c 18 81 01"), base6, Hex("01 50"), kObjA});
  struct Case {
    std::string name;
    Bytes data;
    const base::Error& want;
  };
  // Several inputs stop right after the bad item, which shows that it is refused before anything
  // further is read: 98 42 claims 66 point items, above the 64 that 32 points need, and supplies
  // none. The generation 19 00 05 is the valid value 5 in a longer form than necessary, and is
  // reported as a bad generation.
  const std::vector<Case> cases = {
      {"empty", {}, ErrPlaintextTooLarge},
      {"16001", Bytes(16001, 0x86), ErrPlaintextTooLarge},
      {"3 point items", Cat({put, Hex("00 01 00 01 83 01 02 03")}), ErrPointsInvalid},
      {"66 point items", Cat({put, Hex("00 01 00 01 98 42")}), cbor::ErrArrayTooLarge},
      {"coordinate 65536", Cat({put, Hex("00 01 00 01 82 1a 00 01 00 00 00")}),
       ErrCoordinateInvalid},
      {"width 0", Cat({put, Hex("00 01 00 00 82 00 00")}), ErrWidthInvalid},
      {"width 65536", Cat({put, Hex("00 01 00 1a 00 01 00 00 82 00 00")}), ErrWidthInvalid},
      {"delete base 0", Cat({Hex("89 18 81 01"), base6, Hex("02 50"), kObjA, Hex("00 01")}),
       ErrBaseVersionInvalid},
      {"put base max", Cat({put, Hex("1a ff ff ff ff 00 00 01 82 00 00")}),
       ErrVersionTransitionInvalid},
      {"generation long head", Cat({Hex("86 18 81 01 50"), kBoard, Hex("19 00 05 01 03")}),
       ErrBoardGenerationInvalid},
      {"generation 0", Cat({Hex("86 18 81 01 50"), kBoard, Hex("00 01 03")}),
       ErrBoardGenerationInvalid},
      {"delete as 12 items", Cat({Hex("8c 18 81 01"), base6, Hex("02")}), ErrOperationInvalid},
      {"kind 5", Cat({Hex("86 18 81 01"), base6, Hex("05")}), ErrOperationKindInvalid},
      {"duplicate snapshot id",
       Cat({Hex("87 18 81 01"), base6, Hex("04 82 85 50"), kObjA, Hex("01 00 01 82 00 00 85 50"),
            kObjA, Hex("01 00 01 82 00 00")}),
       ErrObjectIDDuplicate},
      {"snapshot not a list", Cat({Hex("87 18 81 01"), base6, Hex("04 05")}),
       ErrObjectLimitExceeded},
      {"snapshot entry of 4",
       Cat({Hex("87 18 81 01"), base6, Hex("04 81 84 50"), kObjA, Hex("01 00 01")}),
       ErrSnapshotInvalid},
      {"trailing", Cat({Hex("86 18 81 01"), base6, Hex("03 00")}), cbor::ErrTrailingData},
      {"rgba bytes", Cat({put, Hex("00 01 40 01 82 00 00")}), ErrRGBAInvalid},
  };
  for (const Case& c : cases) {
    base::Result<Operation> got = UnmarshalOperation(c.data);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error().text();
  }
  // An empty list (80) is a valid snapshot and stands for an empty board.
  EXPECT_TRUE(UnmarshalOperation(Cat({Hex("87 18 81 01"), base6, Hex("04 80")})).ok());
}

TEST(Sizes, LargestSnapshotAndFrame) {
  std::vector<Stroke> strokes;
  for (int i = 0; i < 64; ++i) {
    // 64 strokes of 16 points reach the object limit and the 1024-point limit together, and the
    // largest field values take the longest integer heads.
    Stroke s = StrokeOf(Id(uint8_t(i)), UINT32_MAX, 16);
    s.RGBA = UINT32_MAX;
    s.Width = 65535;
    for (Point& p : s.Points) p = {65535, 65535};
    strokes.push_back(s);
  }
  Operation op = SnapshotOf(strokes);
  op.BoardGeneration = UINT32_MAX;
  op.Revision = UINT32_MAX;
  base::Result<Bytes> plaintext = MarshalOperation(op);
  ASSERT_TRUE(plaintext.ok()) << plaintext.error().text();
  // Each stroke takes 129 bytes: 1 for its head, 17 for the id, 5 for the version, 5 for RGBA, 3
  // for the width, 2 for the points head and 96 for 32 coordinates. 64 * 129 = 8256, plus 34 bytes
  // before the first stroke.
  EXPECT_EQ(plaintext->size(), 8290u);

  Header h;
  h.Generation = h.BoardGeneration = h.Revision = UINT32_MAX;
  h.GrantID = kGrant;
  h.LaneID = kLane;
  h.Direction = 1;
  h.BoardID = kBoard;
  h.OperationKind = Snapshot;
  // Marshalling checks the digest's length, not its match with the ciphertext, so zeros will do.
  h.PayloadSHA256 = Bytes(32, 0);
  h.CiphertextLength = 16016;
  base::Result<Bytes> frame = MarshalEncrypted({h, Bytes(16016, 0), {}});
  ASSERT_TRUE(frame.ok());
  // 106 bytes of items before the ciphertext, a 3-byte string head and 16016 bytes of ciphertext,
  // which stays below MaxFrameBytes.
  EXPECT_EQ(frame->size(), 16125u);
}

TEST(SealOpen, RoundTripAndRefusals) {
  const Context ctx = MakeContext().Context;
  const Operation op = Put(kObjA, 0, {{5, 6}});
  base::Result<Bytes> frame = Seal(kRoot, ctx, op);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  base::Result<Operation> back = Open(kRoot, ctx, *frame);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Points, op.Points);

  Bytes appended = *frame;
  appended.push_back(0);
  EXPECT_TRUE(base::Is(Open(kRoot, ctx, appended).error(), cbor::ErrTrailingData));
  Bytes long_head = *frame;  // Generation 5 written as 18 05
  // Byte 4 is the generation, after the array head, the two-byte kind and the version. This
  // depends on MakeContext using a generation below 24, which fits in one byte.
  long_head.erase(long_head.begin() + 4);
  long_head.insert(long_head.begin() + 4, {0x18, 0x05});
  EXPECT_TRUE(base::Is(Open(kRoot, ctx, long_head).error(), ErrGenerationInvalid));
  Context other_lane = ctx;
  other_lane.LaneID = Id(0x77);
  // A wrong lane gets its own error instead of an authentication failure, so the header is
  // compared with the context before decryption.
  EXPECT_TRUE(base::Is(Open(kRoot, other_lane, *frame).error(), ErrLaneBindingMismatch));
  Bytes other_root = kRoot;
  other_root[31] ^= 1;
  EXPECT_TRUE(base::Is(Open(other_root, ctx, *frame).error(), ErrAuthenticationFailed));
  EXPECT_TRUE(base::Is(Open(Bytes(31, 0), ctx, *frame).error(), ErrRootKeyInvalid));
  base::Result<EncryptedRecord> rec = UnmarshalEncrypted(*frame);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->AAD, *MarshalAAD(rec->Header));
  // Ciphertext and header length shrink together so that they still agree. What fails is the
  // minimum: 15 bytes cannot hold the 16-byte tag.
  rec->Ciphertext.resize(15);
  rec->Header.CiphertextLength = 15;
  EXPECT_TRUE(base::Is(MarshalEncrypted(*rec).error(), ErrCiphertextLengthInvalid));
  // A 15-byte ciphertext on the wire: the frame's items before the
  // ciphertext, then a 15-byte string.
  rec = UnmarshalEncrypted(*frame);
  // The AAD ends with the ciphertext length as an integer. Without that head, its size equals the
  // number of frame bytes before the ciphertext.
  const size_t items = rec->AAD.size() - cbor::HeadLength(rec->Header.CiphertextLength);
  Bytes short_ct(frame->begin(), frame->begin() + ptrdiff_t(items));
  // 4f is the CBOR head of a 15-byte string.
  short_ct.push_back(0x4f);
  short_ct.insert(short_ct.end(), 15, 0);
  EXPECT_TRUE(base::Is(UnmarshalEncrypted(short_ct).error(), ErrCiphertextLengthInvalid));
}

}  // namespace
}  // namespace kestry::protocol::whiteboard
