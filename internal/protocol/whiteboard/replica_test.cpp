/*
 * These tests drive a Sender and a Receiver against each other through real sealed frames and
 * compare the resulting board with the expected one. Most go through Board::Edit, which asks Check
 * for its verdict, seals, delivers the frame and demands that both answers agree. Sealing uses up
 * a sender revision even when the receiver then refuses the frame, so the two are out of step
 * after a refusal. For that reason tests continue on a fresh Board or call only Check from there
 * on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/protocol/whiteboard/whiteboard.h"
#include "internal/protocol/whiteboard/whiteboard_testing.h"

namespace kestry::protocol::whiteboard {
namespace {

using base::Bytes;
using namespace testing_support;  // NOLINT

// A writer's sender and its own receiver, fed in step.
struct Board {
  std::unique_ptr<Sender> sender;
  std::unique_ptr<Receiver> receiver;
  explicit Board(uint32_t interval = 128, uint32_t first = 1) {
    sender = std::move(NewSender(kRoot, MakeContext(interval), first).value());
    receiver = std::move(NewReceiver(kRoot, MakeContext(interval)).value());
  }
  // Checks first, the way the session refuses a local edit before sealing;
  // the check and the replica must agree.
  base::Error Edit(const Operation& op) {
    base::Error checked = receiver->Check(op);
    base::Result<Bytes> frame = sender->Seal(op);
    // The operation was too malformed to seal; no frame exists and the receiver is not touched.
    if (!frame.ok()) return frame.error();
    base::Error applied = receiver->Receive(*frame).error();
    // Check ignores the snapshot interval, so this is the one answer on which the two may differ.
    if (!base::Is(applied, ErrSnapshotRequired)) {
      EXPECT_EQ(checked.text(), applied.text());
    }
    return applied;
  }
  std::vector<Bytes> Order() {
    std::vector<Bytes> ids;
    // The range loop keeps the temporary snapshot alive, because Strokes is a direct member of it.
    for (const Stroke& s : receiver->Snapshot().Strokes) ids.push_back(s.ObjectID);
    return ids;
  }
};

// Sizes are compared first, so the loop can index both lists with one counter. Stroke order
// matters: the same strokes in another order are not the same board.
bool Same(const StateSnapshot& a, const StateSnapshot& b) {
  if (a.NextRevision != b.NextRevision || a.MutationsSinceSnapshot != b.MutationsSinceSnapshot ||
      a.TotalPoints != b.TotalPoints || a.Strokes.size() != b.Strokes.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Strokes.size(); ++i) {
    if (a.Strokes[i].ObjectID != b.Strokes[i].ObjectID ||
        a.Strokes[i].Version != b.Strokes[i].Version ||
        a.Strokes[i].Points != b.Strokes[i].Points) {
      return false;
    }
  }
  return true;
}

TEST(Replica, ObjectVersions) {
  struct Step {
    Operation op;
    const base::Error* want;
  };
  // A null want means the step is accepted. kObjA moves through versions 1 and 2, is deleted as 3
  // and returns as 4, while kObjB stays at 1.
  const std::vector<Step> steps = {
      {Put(kObjA, 1, {{1, 1}}), &ErrObjectVersionConflict},  // new id needs base 0
      {Put(kObjA, 0, {{1, 1}}), nullptr},
      {Put(kObjB, 0, {{2, 2}}), nullptr},
      {Put(kObjA, 1, {{3, 3}, {4, 4}}), nullptr},     // replaced in place
      {Delete(kObjA, 2), nullptr},                    // version 3
      {Delete(kObjA, 3), &ErrObjectVersionConflict},  // already deleted
      {Put(kObjA, 0, {{1, 1}}), &ErrObjectVersionConflict},
      {Put(kObjA, 3, {{5, 5}}), nullptr},                // back, at the end
      {Delete(Id(0x55), 1), &ErrObjectVersionConflict},  // never put
  };
  // Each refused frame uses a sender revision, so a refusal is followed by a
  // fresh board replaying the accepted steps.
  std::vector<Operation> accepted;
  for (const Step& step : steps) {
    Board b;
    for (const Operation& op : accepted) ASSERT_TRUE(b.Edit(op).ok());
    const StateSnapshot before = b.receiver->Snapshot();
    base::Error err = b.Edit(step.op);
    if (step.want == nullptr) {
      ASSERT_TRUE(err.ok()) << err.text();
      accepted.push_back(step.op);
    } else {
      EXPECT_TRUE(base::Is(err, *step.want)) << err.text();
      // A refusal must not move the expected revision or the mutation count either, and both are
      // part of the comparison.
      EXPECT_TRUE(Same(before, b.receiver->Snapshot()));
    }
  }
  Board b;
  for (const Operation& op : accepted) ASSERT_TRUE(b.Edit(op).ok());
  // Deleting kObjA took it out of the order, so its return puts it behind kObjB. Two points
  // remain, one per stroke, and the five mutations are four puts and one delete.
  EXPECT_EQ(b.Order(), (std::vector<Bytes>{kObjB, kObjA}));
  StateSnapshot s = b.receiver->Snapshot();
  EXPECT_EQ(s.TotalPoints, 2u);
  EXPECT_EQ(s.Strokes[1].Version, 4u);
  EXPECT_EQ(s.MutationsSinceSnapshot, 5u);
}

TEST(Replica, ReplacementKeepsItsPlace) {
  Board b;
  ASSERT_TRUE(b.Edit(Put(kObjA, 0, {{1, 1}})).ok());
  ASSERT_TRUE(b.Edit(Put(kObjB, 0, {{1, 1}})).ok());
  ASSERT_TRUE(b.Edit(Put(kObjA, 1, {{9, 9}})).ok());
  EXPECT_EQ(b.Order(), (std::vector<Bytes>{kObjA, kObjB}));
  EXPECT_EQ(b.receiver->Snapshot().Strokes[0].Points[0], (Point{9, 9}));
}

// Only id 0 is still live after the loop, yet 64 ids are known, and it is the known ones that fill
// the limit.
TEST(Replica, ObjectLimitCountsDeletedIds) {
  Board b;
  // 64 ids put and 63 of them deleted: 127 mutations, below the interval.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(b.Edit(Put(Id(uint8_t(i)), 0, {{1, 1}})).ok());
    if (i > 0) {
      ASSERT_TRUE(b.Edit(Delete(Id(uint8_t(i)), 1)).ok());
    }
  }
  // Check comes first because the refused Edit below leaves the sender one revision ahead. The
  // last test on this board is again a Check for the same reason.
  EXPECT_TRUE(base::Is(b.receiver->Check(Put(Id(200), 0, {{1, 1}})), ErrObjectLimitExceeded));
  EXPECT_TRUE(base::Is(b.Edit(Put(Id(200), 0, {{1, 1}})), ErrObjectLimitExceeded));
  // A known id may still come back.
  EXPECT_TRUE(b.receiver->Check(Put(Id(3), 2, {{1, 1}})).ok());

  // Clearing forgets all 64 ids, so a new one fits.
  Board c;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(c.Edit(Put(Id(uint8_t(i)), 0, {{1, 1}})).ok());
  ASSERT_TRUE(c.Edit(Clear()).ok());
  EXPECT_TRUE(c.Edit(Put(Id(200), 0, {{1, 1}})).ok());

  Board d;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(d.Edit(Put(Id(uint8_t(i)), 0, {{1, 1}})).ok());
  ASSERT_TRUE(d.Edit(SnapshotOf({StrokeOf(Id(0), 1, 1)})).ok());
  EXPECT_TRUE(d.Edit(Put(Id(200), 0, {{1, 1}})).ok());
  // The snapshot listed only id 0. Id 5 is therefore unknown, its stored version counts as 0, and
  // base 1 conflicts.
  EXPECT_TRUE(base::Is(d.receiver->Check(Put(Id(5), 1, {{1, 1}})), ErrObjectVersionConflict));
}

// 32 strokes of 32 points fill the board to exactly 1024, which is allowed; a single further point
// is not.
TEST(Replica, PointLimit) {
  Board b;
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(b.Edit(Put(Id(uint8_t(i)), 0, std::vector<Point>(32))).ok());
  }
  EXPECT_EQ(b.receiver->Snapshot().TotalPoints, 1024u);
  const StateSnapshot full = b.receiver->Snapshot();
  EXPECT_TRUE(base::Is(b.Edit(Put(Id(100), 0, {{1, 1}})), ErrPointLimitExceeded));
  EXPECT_TRUE(Same(full, b.receiver->Snapshot()));
  Board c;
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(c.Edit(Put(Id(uint8_t(i)), 0, std::vector<Point>(32))).ok());
  }
  // Replacing a stroke on a full board gives back its 32 points before adding 1, hence 993.
  ASSERT_TRUE(c.Edit(Put(Id(0), 1, {{1, 1}})).ok());
  EXPECT_EQ(c.receiver->Snapshot().TotalPoints, 993u);
}

TEST(Replica, SnapshotReplacesTheBoard) {
  Board b(3);
  ASSERT_TRUE(b.Edit(Put(kObjA, 0, {{1, 1}})).ok());
  ASSERT_TRUE(b.Edit(Delete(kObjA, 1)).ok());
  ASSERT_TRUE(b.Edit(Put(kObjB, 0, {{1, 1}, {2, 2}})).ok());
  // Three mutations have reached the interval of 3, so this snapshot is due. The later empty one
  // arrives after only two, showing that a snapshot may come early.
  ASSERT_TRUE(b.Edit(SnapshotOf({StrokeOf(Id(7), 5, 3), StrokeOf(Id(8), 1, 1)})).ok());
  StateSnapshot s = b.receiver->Snapshot();
  EXPECT_EQ(s.MutationsSinceSnapshot, 0u);
  EXPECT_EQ(s.TotalPoints, 4u);
  EXPECT_EQ(b.Order(), (std::vector<Bytes>{Id(7), Id(8)}));
  // Deleted ids the snapshot did not list are forgotten: kObjA is new again.
  EXPECT_TRUE(b.Edit(Put(kObjA, 0, {{1, 1}})).ok());
  // Id 7 came in at version 5, so an edit continues from there as if it had been put here.
  EXPECT_TRUE(b.Edit(Put(Id(7), 5, {{1, 1}})).ok());
  ASSERT_TRUE(b.Edit(SnapshotOf({})).ok());
  s = b.receiver->Snapshot();
  EXPECT_TRUE(s.Strokes.empty());
  EXPECT_EQ(s.TotalPoints, 0u);
}

TEST(Replica, SnapshotIntervalOne) {
  Board b(1);
  ASSERT_TRUE(b.Edit(Put(kObjA, 0, {{1, 1}})).ok());
  EXPECT_TRUE(base::Is(b.Edit(Put(kObjB, 0, {{1, 1}})), ErrSnapshotRequired));
  // Refused before decryption: even a frame under another key gets it.
  auto stranger = std::move(NewSender(Bytes(32, 0xee), MakeContext(1), 2).value());
  // The stranger starts at revision 2, the one the receiver still expects after its refusal. Any
  // other number would fail the order test, which comes before the snapshot test.
  EXPECT_TRUE(base::Is(b.receiver->Receive(*stranger->Seal(Clear())).error(), ErrSnapshotRequired));
}

TEST(Replica, ReplayGapAndWrap) {
  auto sender = std::move(NewSender(kRoot, MakeContext(), 1).value());
  auto receiver = std::move(NewReceiver(kRoot, MakeContext()).value());
  // The frames carry revisions 1 and 3; the one sealed between them is thrown away. After the
  // first, the receiver expects 2, so 1 is a replay and 3 a gap.
  const Bytes f1 = *sender->Seal(Put(kObjA, 0, {{1, 1}}));
  (void)sender->Seal(Clear());
  const Bytes f3 = *sender->Seal(Clear());
  ASSERT_TRUE(receiver->Receive(f1).ok());
  const StateSnapshot after = receiver->Snapshot();
  EXPECT_TRUE(base::Is(receiver->Receive(f1).error(), ErrRevisionReplayed));
  EXPECT_TRUE(base::Is(receiver->Receive(f3).error(), ErrRevisionGap));
  EXPECT_TRUE(Same(after, receiver->Snapshot()));
}

TEST(Sender, IgnoresCallerBindingAndExhausts) {
  Board b;
  Operation op = Clear();
  // Values unlike the sender's own, so the frame shows whose were used.
  op.Revision = 7;
  op.BoardID = Id(0x66);
  op.BoardGeneration = 9;
  base::Result<Bytes> frame = b.sender->Seal(op);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(UnmarshalEncrypted(*frame)->Header.Revision, 1u);
  EXPECT_TRUE(b.receiver->Receive(*frame).ok());
  // A failed seal consumes nothing.
  EXPECT_TRUE(base::Is(b.sender->Seal(Put(kObjA, 0, {})).error(), ErrPointsInvalid));
  EXPECT_EQ(UnmarshalEncrypted(*b.sender->Seal(Clear()))->Header.Revision, 2u);

  auto last = std::move(NewSender(kRoot, MakeContext(), 0xFFFFFFFF).value());
  // The last revision is usable; only the call after it finds none left.
  EXPECT_TRUE(last->Seal(Clear()).ok());
  EXPECT_TRUE(base::Is(last->Seal(Clear()).error(), ErrRevisionExhausted));
}

TEST(Constructors, Refusals) {
  ReceiverContext c = MakeContext();
  // Only the writer's direction changes, so it no longer equals the one inside Context.
  c.WriterDirection = 2;
  EXPECT_TRUE(base::Is(NewReceiver(kRoot, c).error(), ErrWriterDirectionMismatch));
  EXPECT_TRUE(base::Is(NewSender(kRoot, c, 1).error(), ErrWriterDirectionMismatch));
  EXPECT_TRUE(base::Is(NewReceiver(Bytes(33, 0), MakeContext()).error(), ErrRootKeyInvalid));
  EXPECT_TRUE(base::Is(NewSender(kRoot, MakeContext(), 0).error(), ErrRevisionInvalid));
  // 129 is one above the 128 that the other boards here use by default.
  EXPECT_TRUE(base::Is(NewReceiver(kRoot, MakeContext(129)).error(), ErrSnapshotIntervalInvalid));
  c = MakeContext();
  c.BoardGeneration = 0;
  EXPECT_TRUE(base::Is(NewReceiver(kRoot, c).error(), ErrBoardGenerationInvalid));
}

TEST(Lifecycle, CloseKeepsTheRevisionAndDropsTheBoard) {
  Board b;
  ASSERT_TRUE(b.Edit(Put(kObjA, 0, {{1, 1}})).ok());
  b.receiver->Close();
  b.receiver->Close();
  b.sender->Close();
  b.sender->Close();
  StateSnapshot s = b.receiver->Snapshot();
  // The one accepted put moved the expected revision from 1 to 2, and closing keeps it.
  EXPECT_EQ(s.NextRevision, 2u);
  EXPECT_EQ(s.MutationsSinceSnapshot, 0u);
  EXPECT_EQ(s.TotalPoints, 0u);
  EXPECT_TRUE(s.Strokes.empty());
  EXPECT_TRUE(base::Is(b.sender->Seal(Clear()).error(), ErrSenderClosed));
  // Three bytes are no frame, but the closed test comes before decoding and decides the answer.
  EXPECT_TRUE(base::Is(b.receiver->Receive(Bytes(3, 0)).error(), ErrReceiverClosed));
}

}  // namespace
}  // namespace kestry::protocol::whiteboard
