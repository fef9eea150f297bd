// Test-only builders shared by the whiteboard unit's tests.
#ifndef KESTRY_INTERNAL_PROTOCOL_WHITEBOARD_WHITEBOARD_TESTING_H_
#define KESTRY_INTERNAL_PROTOCOL_WHITEBOARD_WHITEBOARD_TESTING_H_

#include <numeric>
#include <vector>

#include "internal/protocol/whiteboard/whiteboard.h"

namespace kestry::protocol::whiteboard::testing_support {

// An id of IDBytes equal bytes. Different values of v give different ids, which the tests with
// many strokes rely on to avoid duplicates.
inline base::Bytes Id(uint8_t v) { return base::Bytes(16, v); }

// Bytes 0 to 31, the full RootKeyBytes length.
inline const base::Bytes kRoot = [] {
  base::Bytes b(32);
  std::iota(b.begin(), b.end(), uint8_t(0));
  return b;
}();
// Each id has its own fill byte, so two swapped fields change the encoded bytes.
inline const base::Bytes kGrant = Id(0x01);
inline const base::Bytes kLane = Id(0x02);
inline const base::Bytes kBoard = Id(0x03);
inline const base::Bytes kObjA = Id(0xa1);
inline const base::Bytes kObjB = Id(0xb2);

inline ReceiverContext MakeContext(uint32_t interval = 32) {
  ReceiverContext c;
  // This direction must equal WriterDirection below, so change both together.
  c.Context = Context{5, kGrant, kLane, InitiatorToResponder};
  c.BoardID = kBoard;
  c.BoardGeneration = 1;
  c.WriterDirection = InitiatorToResponder;
  c.SnapshotInterval = interval;
  return c;
}

// Board id and generation match MakeContext, so the result can be sealed under its context without
// changes.
inline Operation Base(uint32_t kind) {
  Operation op;
  op.BoardID = kBoard;
  op.BoardGeneration = 1;
  op.Revision = 1;
  op.Kind = kind;
  return op;
}

inline Operation Put(const base::Bytes& id, uint32_t base_version, std::vector<Point> points) {
  Operation op = Base(PutStroke);
  op.ObjectID = id;
  op.BaseVersion = base_version;
  // Wraps to 0 for a base version of UINT32_MAX, which is not a valid transition.
  op.NextVersion = base_version + 1;
  op.RGBA = 0xff0000ff;
  op.Width = 3;
  op.Points = std::move(points);
  return op;
}

inline Operation Delete(const base::Bytes& id, uint32_t base_version) {
  Operation op = Base(DeleteObject);
  op.ObjectID = id;
  op.BaseVersion = base_version;
  op.NextVersion = base_version + 1;
  return op;
}

inline Operation Clear() { return Base(ClearBoard); }

// Takes the version and point count unchecked, so tests can build strokes that break the rules.
inline Stroke StrokeOf(const base::Bytes& id, uint32_t version, size_t points) {
  return Stroke{id, version, 0x11223344, 2, std::vector<Point>(points, Point{7, 8})};
}

inline Operation SnapshotOf(std::vector<Stroke> strokes) {
  Operation op = Base(Snapshot);
  op.Strokes = std::move(strokes);
  return op;
}

}  // namespace kestry::protocol::whiteboard::testing_support

#endif  // KESTRY_INTERNAL_PROTOCOL_WHITEBOARD_WHITEBOARD_TESTING_H_
