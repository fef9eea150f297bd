/*
 * Tests the ink event log in layers: exact record bytes, then sealed frames, then sequence order
 * and the limits of the stroke set. Small builders make valid events for one surface, and tests
 * alter a field to reach a given refusal. Ink joins a Sender to a mirror Receiver under one key
 * and context, both starting at sequence 1, so an event passes through Check, Seal and Receive in
 * that order.
 */
#include "internal/protocol/annotation/annotation.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::annotation {
namespace {

using base::Bytes;
using cbor::testing::Cat;
using cbor::testing::Hex;

Bytes Id(uint8_t v) { return Bytes(16, v); }
const Bytes kRoot = [] {
  Bytes b(32);
  std::iota(b.begin(), b.end(), uint8_t(0));
  return b;
}();
const Bytes kSurface = Id(0x05);

ReceiverContext MakeContext(uint32_t direction = InitiatorToResponder) {
  return ReceiverContext{Context{3, Id(1), Id(2), direction}, kSurface, 1};
}

// Fills just the fields that the kind carries. The surface and sequence 1 matter when an event
// goes straight to MarshalEvent or Seal; a Sender puts in its own surface and next sequence, so
// tests can draw the same event again.
Event Ev(uint32_t kind, uint8_t stroke = 0xa1) {
  Event e;
  e.SurfaceID = kSurface;
  e.SurfaceGeneration = 1;
  e.Sequence = 1;
  e.Kind = kind;
  if (kind != ClearSurface) e.StrokeID = Id(stroke);
  if (kind == BeginStroke) {
    e.Width = 2;
    e.RGBA = 0x01020304;
    e.Point = {10, 20};
  }
  if (kind == AppendPoints) e.Points = {{1, 2}};
  return e;
}
Event Begin(uint8_t s) { return Ev(BeginStroke, s); }
Event Append(uint8_t s, size_t n) {
  Event e = Ev(AppendPoints, s);
  e.Points.assign(n, Point{3, 4});
  return e;
}
Event End(uint8_t s) { return Ev(EndStroke, s); }
Event Undo(uint8_t s) { return Ev(UndoStroke, s); }
Event Clear() { return Ev(ClearSurface); }

// A drawing side: its sender and mirror receiver, fed in step.
struct Ink {
  std::unique_ptr<Sender> sender = std::move(NewSender(kRoot, MakeContext(), 1).value());
  std::unique_ptr<Receiver> mirror = std::move(NewReceiver(kRoot, MakeContext()).value());
  // Checks first, then seals and applies; Check and Receive must agree.
  base::Error Draw(const Event& e) {
    // Check has to run before Receive, since an accepted event changes the set: a Begin checked
    // afterwards would be refused as a reused id.
    base::Error checked = mirror->Check(e);
    // Sealing goes ahead even if Check refused. That sequence is then spent while the mirror still
    // waits for it, so later frames would be refused as a gap.
    base::Result<Bytes> frame = sender->Seal(e);
    if (!frame.ok()) return frame.error();
    base::Error applied = mirror->Receive(*frame).error();
    EXPECT_EQ(checked.text(), applied.text());
    return applied;
  }
  // Draws through Check only: a refused event is never sealed, so no
  // sequence is lost and the stream stays usable.
  base::Error TryDraw(const Event& e) {
    if (base::Error err = mirror->Check(e)) return err;
    return Draw(e);
  }
};

TEST(Records, Vectors) {
  // Array of 4 (0x84), kind 120 as 18 78, version 1, then 0x50 for a byte string of 16 bytes (0x40
  // + 16), and the surface generation.
  const Bytes desc = Cat({Hex("84 18 78 01 50"), kSurface, Hex("01")});
  EXPECT_EQ(*MarshalSurfaceDescriptor({kSurface, 1}), desc);
  ASSERT_TRUE(UnmarshalSurfaceDescriptor(desc).ok());
  EXPECT_TRUE(base::Is(
      UnmarshalSurfaceDescriptor(Cat({Hex("84 18 79 01 50"), kSurface, Hex("01")})).error(),
      ErrResourceDescriptorInvalid));
  // Eleven items; after the stroke id come X 0a, Y 14, width 2, and RGBA, which needs the
  // four-byte head 1a.
  const Bytes begin = Cat({Hex("8b 18 76 01 50"), kSurface, Hex("01 01 01 50"), Id(0xa1),
                           Hex("0a 14 02 1a 01 02 03 04")});
  EXPECT_EQ(*MarshalEvent(Begin(0xa1)), begin);
  base::Result<Event> back = UnmarshalEvent(begin);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Point, (Point{10, 20}));
  EXPECT_EQ(back->RGBA, 0x01020304u);
  const Bytes clear = Cat({Hex("86 18 76 01 50"), kSurface, Hex("01 01 05")});
  EXPECT_EQ(*MarshalEvent(Clear()), clear);
  EXPECT_TRUE(UnmarshalEvent(clear)->StrokeID.empty());
}

TEST(Records, LargestAppendSizes) {
  Event e = Append(0xa1, 24);
  e.SurfaceGeneration = e.Sequence = UINT32_MAX;
  for (Point& p : e.Points) p = {65535, 65535};
  base::Result<Bytes> plaintext = MarshalEvent(e);
  ASSERT_TRUE(plaintext.ok());
  // With 5-byte generation and sequence and 3-byte coordinates: 1 array head + 2 kind + 1 version
  // + 17 surface + 5 + 5 + 1 event kind + 17 stroke + 2 points head + 48 * 3 = 195.
  EXPECT_EQ(plaintext->size(), 195u);
  Context ctx = MakeContext().Context;
  ctx.Generation = UINT32_MAX;
  base::Result<Bytes> frame = Seal(kRoot, ctx, e);
  ASSERT_TRUE(frame.ok());
  // 195 plaintext bytes plus the 16-byte tag; the rest of the frame adds 74, giving 285.
  EXPECT_EQ(UnmarshalEncrypted(*frame)->Ciphertext.size(), 211u);
  EXPECT_EQ(frame->size(), 285u);
}

TEST(Records, EventRulesAndDecoding) {
  EXPECT_TRUE(MarshalEvent(Append(1, 24)).ok());
  EXPECT_TRUE(base::Is(MarshalEvent(Append(1, 25)).error(), ErrPointsInvalid));
  EXPECT_TRUE(base::Is(MarshalEvent(Append(1, 0)).error(), ErrPointsInvalid));
  Event w = Begin(1);
  w.Width = 0;
  EXPECT_TRUE(base::Is(MarshalEvent(w).error(), ErrWidthInvalid));
  Event c = Begin(1);
  c.Point.X = 65536;
  EXPECT_TRUE(base::Is(MarshalEvent(c).error(), ErrCoordinateInvalid));

  const Bytes head = Cat({Hex("88 18 76 01 50"), kSurface, Hex("01 01 02 50"), Id(1)});
  // Points are one flat array of alternating X and Y, so 0x30 = 48 items are the allowed 24
  // points.
  Bytes p48 = Cat({head, Hex("98 30")});
  for (int i = 0; i < 48; ++i) p48.push_back(0x01);
  struct Case {
    std::string name;
    Bytes data;
    const base::Error* want;
  };
  // Point counts must be even and from 2 to 48. 50 items pass the decoder's own array limit and
  // fail the event rule, while 66 are stopped by cbor at the array head, before an item is read.
  // Empty input shares ErrPlaintextTooLarge with the 385-byte one. The end case announces 8 items
  // but holds 7.
  const std::vector<Case> cases = {
      {"48 items", p48, nullptr},
      {"50 items", Cat({head, Hex("98 32"), Bytes(50, 1)}), &ErrPointsInvalid},
      {"3 items", Cat({head, Hex("83 01 01 01")}), &ErrPointsInvalid},
      {"0 items", Cat({head, Hex("80")}), &ErrPointsInvalid},
      {"66 items", Cat({head, Hex("98 42")}), &cbor::ErrArrayTooLarge},
      {"not an array", Cat({head, Hex("01")}), &ErrPointsInvalid},
      {"empty", {}, &ErrPlaintextTooLarge},
      {"385 bytes", Bytes(385, 0x88), &ErrPlaintextTooLarge},
      {"kind 6", Cat({Hex("86 18 76 01 50"), kSurface, Hex("01 01 06")}), &ErrEventKindInvalid},
      {"end as 8 items", Cat({Hex("88 18 76 01 50"), kSurface, Hex("01 01 03 50"), Id(1)}),
       &ErrEventInvalid},
      {"sequence 0", Cat({Hex("86 18 76 01 50"), kSurface, Hex("01 00 05")}), &ErrSequenceInvalid},
      {"trailing", Cat({Hex("86 18 76 01 50"), kSurface, Hex("01 01 05 00")}),
       &cbor::ErrTrailingData},
  };
  for (const Case& cs : cases) {
    base::Result<Event> got = UnmarshalEvent(cs.data);
    if (cs.want == nullptr) {
      EXPECT_TRUE(got.ok()) << cs.name << ": " << got.error().text();
    } else {
      EXPECT_TRUE(base::Is(got.error(), *cs.want)) << cs.name << ": " << got.error().text();
    }
  }
}

TEST(Frames, StrictAndBound) {
  const Context ctx = MakeContext().Context;
  const Bytes frame = *Seal(kRoot, ctx, Begin(1));
  ASSERT_TRUE(Open(kRoot, ctx, frame).ok());
  Bytes appended = frame;
  appended.push_back(0);
  EXPECT_TRUE(base::Is(Open(kRoot, ctx, appended).error(), cbor::ErrTrailingData));
  EXPECT_TRUE(base::Is(Open(kRoot, ctx, Bytes(513, 0x8b)).error(), ErrFrameTooLarge));
  Context other = ctx;
  other.Direction = 2;
  EXPECT_TRUE(base::Is(Open(kRoot, other, frame).error(), ErrDirectionMismatch));
  EXPECT_TRUE(base::Is(Open(Bytes(33, 0), ctx, frame).error(), ErrRootKeyInvalid));
  // A 16-byte ciphertext that authenticates opens to nothing.
  Header h{3, Id(1), Id(2), 1, kSurface, 1, 1, ClearSurface, 16};
  const Bytes aad = *MarshalAAD(h);
  // Seal would marshal a real event, so the empty plaintext goes through featureframe directly.
  // The result is a bare 16-byte tag, matching the CiphertextLength in h; it authenticates, and
  // the event decoder then refuses the empty input.
  base::Result<Bytes> empty = featureframe::SealFrame(*Derive(kRoot, h), aad, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(base::Is(Open(kRoot, ctx, *empty).error(), ErrPlaintextTooLarge));
}

TEST(Receiver, SequenceOrder) {
  auto sender = std::move(NewSender(kRoot, MakeContext(), 1).value());
  auto receiver = std::move(NewReceiver(kRoot, MakeContext()).value());
  const Bytes f1 = *sender->Seal(Begin(1));
  const Bytes f2 = *sender->Seal(Append(1, 2));
  EXPECT_TRUE(base::Is(receiver->Receive(f2).error(), ErrSequenceGap));
  ASSERT_TRUE(receiver->Receive(f1).ok());
  EXPECT_TRUE(base::Is(receiver->Receive(f1).error(), ErrSequenceReplayed));
  // A frame that fails to open does not consume its sequence.
  Bytes tampered = f2;
  tampered.back() ^= 1;
  EXPECT_TRUE(base::Is(receiver->Receive(tampered).error(), ErrAuthenticationFailed));
  EXPECT_TRUE(receiver->Receive(f2).ok());
  EXPECT_EQ(receiver->Snapshot().NextSequence, 3u);
  // Another surface, whatever its sequence.
  ReceiverContext other = MakeContext();
  other.SurfaceGeneration = 2;
  // Starting at 3 gives the sequence the receiver expects next, which leaves surface generation 2
  // against 1 as the difference.
  auto stranger = std::move(NewSender(kRoot, other, 3).value());
  EXPECT_TRUE(base::Is(receiver->Receive(*stranger->Seal(Clear())).error(), ErrSurfaceMismatch));
  // The peer's receiver (other direction) refuses this direction's frames.
  auto peer = std::move(NewReceiver(kRoot, MakeContext(2)).value());
  EXPECT_TRUE(base::Is(peer->Receive(f1).error(), ErrDirectionMismatch));
}

TEST(Sender, FailedSealConsumesItsSequence) {
  auto sender = std::move(NewSender(kRoot, MakeContext(), 1).value());
  auto receiver = std::move(NewReceiver(kRoot, MakeContext()).value());
  Event bad = Begin(1);
  bad.Width = 0;
  // The refused seal spends sequence 1, so the good event after it carries 2 while the receiver
  // waits for 1.
  EXPECT_TRUE(base::Is(sender->Seal(bad).error(), ErrWidthInvalid));
  EXPECT_TRUE(base::Is(receiver->Receive(*sender->Seal(Begin(1))).error(), ErrSequenceGap));
  // UINT32_MAX itself can be sealed; the next call has no number left and fails instead of
  // wrapping to 0, an invalid sequence.
  auto last = std::move(NewSender(kRoot, MakeContext(), UINT32_MAX).value());
  EXPECT_TRUE(last->Seal(Clear()).ok());
  EXPECT_TRUE(base::Is(last->Seal(Clear()).error(), ErrSequenceExhausted));
  EXPECT_TRUE(base::Is(NewSender(kRoot, MakeContext(), 0).error(), ErrSequenceInvalid));
  EXPECT_TRUE(base::Is(NewSender(Bytes(31, 0), MakeContext(), 1).error(), ErrRootKeyInvalid));
}

TEST(StrokeSet, ActiveAndCompletedLimits) {
  Ink ink;
  for (uint8_t s = 1; s <= 8; ++s) ASSERT_TRUE(ink.Draw(Begin(s)).ok());
  EXPECT_TRUE(base::Is(ink.TryDraw(Begin(9)), ErrActiveStrokeLimitExceeded));
  ASSERT_TRUE(ink.Draw(End(1)).ok());
  EXPECT_TRUE(ink.Draw(Begin(9)).ok());
  // A finished id cannot begin again until undone.
  EXPECT_TRUE(base::Is(ink.TryDraw(Begin(1)), ErrStrokeIDReused));
  EXPECT_TRUE(base::Is(ink.TryDraw(Begin(2)), ErrStrokeIDReused));
  EXPECT_TRUE(base::Is(ink.TryDraw(Undo(2)), ErrStrokeNotCompleted));  // still active
  ASSERT_TRUE(ink.Draw(Undo(1)).ok());
  // Strokes 2 to 9 fill all 8 active places at this point, so one has to end before id 1 can begin
  // again.
  ASSERT_TRUE(ink.Draw(End(2)).ok());
  EXPECT_TRUE(ink.Draw(Begin(1)).ok());
  EXPECT_TRUE(base::Is(ink.TryDraw(Append(0x77, 1)), ErrStrokeNotActive));
  EXPECT_TRUE(base::Is(ink.TryDraw(End(0x77)), ErrStrokeNotActive));
  Snapshot s = ink.mirror->Snapshot();
  EXPECT_EQ(s.Active.size(), 8u);
  ASSERT_EQ(s.Completed.size(), 1u);
  EXPECT_EQ(s.Completed[0].StrokeID, Id(2));
  EXPECT_EQ(s.TotalPoints, 9u);

  Ink full;
  // Ending each stroke at once keeps one active at a time, so the active limit is not reached. The
  // 0x42 in the second byte keeps these ids apart from Begin(0xee), whose 16 bytes are all 0xee.
  for (int i = 0; i < 256; ++i) {
    const uint8_t id = uint8_t(i);
    Event b = Begin(0);
    b.StrokeID = Bytes(16, 0);
    b.StrokeID[0] = id;
    b.StrokeID[1] = 0x42;
    ASSERT_TRUE(full.Draw(b).ok());
    Event e = End(0);
    e.StrokeID = b.StrokeID;
    ASSERT_TRUE(full.Draw(e).ok());
  }
  ASSERT_TRUE(full.Draw(Begin(0xee)).ok());
  // A full completed list blocks the end, not the begin. The refused stroke stays active, so the
  // total is 256 + 1 = 257.
  EXPECT_TRUE(base::Is(full.TryDraw(End(0xee)), ErrCompletedStrokeLimitExceeded));
  EXPECT_EQ(full.mirror->Snapshot().Active.size(), 1u);
  EXPECT_EQ(full.mirror->Snapshot().TotalPoints, 257u);
}

TEST(StrokeSet, PointBudget) {
  Ink ink;
  // 8 strokes, 1 point each from the begin, then 32760 appended.
  for (uint8_t s = 1; s <= 8; ++s) ASSERT_TRUE(ink.Draw(Begin(s)).ok());
  // 32760 is 1365 * 24, so the loop draws full appends and ends at exactly 32768. They go to
  // stroke 1: the budget is shared, not counted per stroke.
  uint32_t left = 32768 - 8;
  while (left > 0) {
    const size_t n = std::min<uint32_t>(24, left);
    ASSERT_TRUE(ink.Draw(Append(1, n)).ok());
    left -= uint32_t(n);
  }
  EXPECT_EQ(ink.mirror->Snapshot().TotalPoints, 32768u);
  EXPECT_TRUE(base::Is(ink.TryDraw(Append(2, 1)), ErrPointLimitExceeded));
  // Ending stroke 2 frees an active place, so Begin(9) meets the point limit and not the active
  // limit. A completed stroke still counts towards the total.
  ASSERT_TRUE(ink.Draw(End(2)).ok());
  EXPECT_TRUE(base::Is(ink.TryDraw(Begin(9)), ErrPointLimitExceeded));
  ASSERT_TRUE(ink.Draw(Undo(2)).ok());  // gives its one point back
  EXPECT_TRUE(ink.Draw(Append(3, 1)).ok());
  const Snapshot before_clear = ink.mirror->Snapshot();
  ASSERT_TRUE(ink.Draw(Clear()).ok());
  Snapshot s = ink.mirror->Snapshot();
  EXPECT_EQ(s.TotalPoints, 0u);
  EXPECT_TRUE(s.Active.empty());
  EXPECT_EQ(s.NextSequence, before_clear.NextSequence + 1);
  EXPECT_EQ(before_clear.TotalPoints, 32768u);  // an earlier snapshot is a copy
}

TEST(Lifecycle, CloseTwice) {
  Ink ink;
  ASSERT_TRUE(ink.Draw(Begin(1)).ok());
  ink.mirror->Close();
  ink.mirror->Close();
  ink.sender->Close();
  ink.sender->Close();
  // Close drops the strokes yet keeps the sequence: one accepted begin leaves 2 as the next.
  Snapshot s = ink.mirror->Snapshot();
  EXPECT_TRUE(s.Active.empty());
  EXPECT_EQ(s.TotalPoints, 0u);
  EXPECT_EQ(s.NextSequence, 2u);
  EXPECT_TRUE(base::Is(ink.sender->Seal(Clear()).error(), ErrSenderClosed));
  EXPECT_TRUE(base::Is(ink.mirror->Receive(Bytes(4, 0)).error(), ErrReceiverClosed));
}

}  // namespace
}  // namespace kestry::protocol::annotation
