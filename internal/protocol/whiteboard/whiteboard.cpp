// Records, validation, codecs and the stateless Seal and Open.
#include "internal/protocol/whiteboard/whiteboard.h"

#include <algorithm>
#include <array>

#include "internal/base/crypto.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/featureframe/canonical.h"
#include "internal/protocol/whiteboard/internal.h"

namespace kestry::protocol::whiteboard {

namespace ff = featureframe;
using base::Bytes;
using base::ByteView;
using base::Error;

namespace internal {

const ff::BindingCodes kBindingCodes{ErrGenerationMismatch, ErrGrantBindingMismatch,
                                     ErrLaneBindingMismatch, ErrDirectionMismatch};

namespace {

// Goes into key derivation through DeriveFromAAD, so writer and receiver must use the same text.
constexpr std::string_view kSuiteLabel = "KestryFeature/collab.whiteboard.v1/E2EE-v1";

bool ValidDirection(uint32_t d) { return d == InitiatorToResponder || d == ResponderToInitiator; }
// Relies on the kinds being consecutive numbers. It also guards the kItems tables, which are
// indexed by kind.
bool ValidKind(uint32_t k) { return k >= PutStroke && k <= Snapshot; }

// Only the length is checked, never the content. The caller passes the code so that the error
// names the field at fault.
Error ValidateID(const Bytes& id, const Error& code) {
  return id.size() == IDBytes ? Error() : code;
}

// A version moves up by exactly one: 0 to 1 for a new object, 4 to 5 for a later edit. UINT32_MAX
// is refused as a base because adding one would wrap to 0, which stands for an unknown object.
Error ValidateVersionTransition(uint32_t base_version, uint32_t next_version) {
  if (base_version == UINT32_MAX || next_version == 0 || next_version != base_version + 1) {
    return ErrVersionTransitionInvalid;
  }
  return {};
}

Error ValidateWidth(uint32_t w) { return w >= 1 && w <= CoordinateMax ? Error() : ErrWidthInvalid; }

// A stroke has at least one point. A single one is enough, but an empty stroke is refused rather
// than treated as a delete.
Error ValidatePoints(const std::vector<Point>& points) {
  if (points.empty() || points.size() > MaxPointsPerStroke) return ErrPointsInvalid;
  for (const Point& p : points) {
    if (p.X > CoordinateMax || p.Y > CoordinateMax) return ErrCoordinateInvalid;
  }
  return {};
}

Error ValidateDescriptor(const ResourceDescriptor& d) {
  KESTRY_RETURN_IF_ERROR(ValidateID(d.BoardID, ErrBoardIDInvalid));
  if (d.BoardGeneration == 0) return ErrBoardGenerationInvalid;
  if (!ValidDirection(d.WriterDirection)) return ErrDirectionInvalid;
  if (d.SnapshotInterval < 1 || d.SnapshotInterval > MaxSnapshotInterval) {
    return ErrSnapshotIntervalInvalid;
  }
  return {};
}

// The checks shared by all kinds. They come before anything that depends on the kind, so later
// code can take it as one of the four known values.
Error ValidateOperationBase(const Operation& op) {
  KESTRY_RETURN_IF_ERROR(ValidateID(op.BoardID, ErrBoardIDInvalid));
  if (op.BoardGeneration == 0) return ErrBoardGenerationInvalid;
  if (op.Revision == 0) return ErrRevisionInvalid;
  if (!ValidKind(op.Kind)) return ErrOperationKindInvalid;
  return {};
}

// Points are flattened into one array of alternating X and Y, so 3 points make an array of 6
// numbers. The sink decides what happens to the items: they can be counted, written or compared.
template <typename Sink>
void WritePoints(Sink& out, const std::vector<Point>& points) {
  out.Array(uint32_t(points.size() * 2));
  out.Uints(
      points, [](const Point& p) { return p.X; }, [](const Point& p) { return p.Y; });
}

// The field order is part of the format and has to match the reads in ReadSnapshot.
template <typename Sink>
void WriteStroke(Sink& out, const Stroke& s) {
  out.Array(5);
  out.Bytes(s.ObjectID);
  out.Uint(s.Version);
  out.Uint(s.RGBA);
  out.Uint(s.Width);
  WritePoints(out, s.Points);
}

// The items of a validated operation. Validation bounds every array (64
// strokes, 32 points a stroke) and byte string (16-byte ids), so none can
// exceed the encoder's limits.
template <typename Sink>
void WriteOperation(Sink& out, const Operation& op) {
  // Indexed by kind; slot 0 belongs to no kind. Six items are common to all: PutStroke adds 6 for
  // 12, DeleteObject adds 3 for 9, ClearBoard adds none and Snapshot adds its one stroke array for
  // 7. A new field needs a new count here and in UnmarshalOperation.
  static constexpr uint32_t kItems[] = {0, 12, 9, 6, 7};
  out.Array(kItems[op.Kind]);
  out.Uint(OperationPayloadKind);
  out.Uint(Version);
  out.Bytes(op.BoardID);
  out.Uint(op.BoardGeneration);
  out.Uint(op.Revision);
  out.Uint(op.Kind);
  switch (op.Kind) {
    case PutStroke:
      out.Bytes(op.ObjectID);
      out.Uint(op.BaseVersion);
      out.Uint(op.NextVersion);
      out.Uint(op.RGBA);
      out.Uint(op.Width);
      WritePoints(out, op.Points);
      break;
    case DeleteObject:
      out.Bytes(op.ObjectID);
      out.Uint(op.BaseVersion);
      out.Uint(op.NextVersion);
      break;
    case Snapshot:
      out.Array(uint32_t(op.Strokes.size()));
      for (const Stroke& s : op.Strokes) WriteStroke(out, s);
      break;
    default:
      break;
  }
}

// Encodes a validated operation into a buffer of its exact size.
base::Result<Bytes> EncodeOperation(const Operation& op) {
  // WriteOperation runs twice, first to count and then to fill. The writer gets a bare pointer, so
  // both passes must produce the same items or the buffer would not fit.
  ff::ItemCounter counter;
  WriteOperation(counter, op);
  if (counter.size() > MaxFrameBytes) return cbor::ErrFrameTooLarge;
  if (counter.size() > MaxPlaintextBytes) return ErrPlaintextTooLarge;
  Bytes out(counter.size());
  ff::ItemWriter writer(out.data());
  WriteOperation(writer, op);
  return out;
}

// Expects a validated descriptor. If the encoder fails the result is empty, which
// UnmarshalResourceDescriptor then sees as a mismatch with its input.
Bytes EncodeDescriptor(const ResourceDescriptor& d) {
  cbor::Encoder enc(MaxFrameBytes, MaxCiphertextBytes);
  enc.Array(6);
  enc.Uint(ResourceDescriptorKind);
  enc.Uint(Version);
  enc.Bytes(d.BoardID);
  enc.Uint(d.BoardGeneration);
  enc.Uint(d.WriterDirection);
  enc.Uint(d.SnapshotInterval);
  base::Result<Bytes> out = enc.Output();
  return out.ok() ? std::move(out).value() : Bytes();
}

// Reads what WritePoints wrote, pairing the numbers again: an array of 6 gives points from slots 0
// and 1, 2 and 3, 4 and 5. An odd count or an empty array is refused.
base::Result<std::vector<Point>> ReadPoints(cbor::Decoder& dec) {
  KESTRY_ASSIGN_OR_RETURN(uint32_t count, dec.ArrayLength(ErrPointsInvalid));
  if (count % 2 != 0 || count < 2 || count > 2 * MaxPointsPerStroke) return ErrPointsInvalid;
  // A malformed coordinate and one out of range share one code, so all of
  // them are read first and checked after.
  std::array<uint32_t, 2 * MaxPointsPerStroke> coordinates;
  if (!dec.ReadUint32s(std::span<uint32_t>(coordinates.data(), count))) {
    return ErrCoordinateInvalid;
  }
  std::vector<Point> points(count / 2);
  for (size_t i = 0; i < points.size(); ++i) {
    points[i] = {coordinates[2 * i], coordinates[2 * i + 1]};
    if (points[i].X > CoordinateMax || points[i].Y > CoordinateMax) return ErrCoordinateInvalid;
  }
  return points;
}

// Fields are checked in the order they are read, so the first bad one decides the error. Duplicate
// ids and the point total concern the whole list and wait for ValidateSnapshot at the end.
base::Result<std::vector<Stroke>> ReadSnapshot(cbor::Decoder& dec) {
  KESTRY_ASSIGN_OR_RETURN(uint32_t count, dec.ArrayLength(ErrObjectLimitExceeded));
  std::vector<Stroke> strokes(count);
  for (Stroke& s : strokes) {
    KESTRY_RETURN_IF_ERROR(dec.Array(5, ErrSnapshotInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.ObjectID, dec.BytesExact(IDBytes, ErrObjectIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.Version, dec.Uint32(ErrObjectVersionInvalid));
    if (s.Version == 0) return ErrObjectVersionInvalid;
    KESTRY_ASSIGN_OR_RETURN(s.RGBA, dec.Uint32(ErrRGBAInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.Width, dec.Uint32(ErrWidthInvalid));
    KESTRY_RETURN_IF_ERROR(ValidateWidth(s.Width));
    KESTRY_ASSIGN_OR_RETURN(s.Points, ReadPoints(dec));
  }
  KESTRY_RETURN_IF_ERROR(ValidateSnapshot(strokes));
  return strokes;
}

// Used for headers of real frames and, through ValidateReceiverContext, for a sender's or
// receiver's context, so both obey the same limits.
Error ValidateHeader(const Header& h) {
  KESTRY_RETURN_IF_ERROR(ValidateID(h.GrantID, ErrGrantIDInvalid));
  KESTRY_RETURN_IF_ERROR(ValidateID(h.LaneID, ErrLaneIDInvalid));
  if (!ValidDirection(h.Direction)) return ErrDirectionInvalid;
  KESTRY_RETURN_IF_ERROR(ValidateID(h.BoardID, ErrBoardIDInvalid));
  if (h.BoardGeneration == 0) return ErrBoardGenerationInvalid;
  if (h.Revision == 0) return ErrRevisionInvalid;
  if (!ValidKind(h.OperationKind)) return ErrOperationKindInvalid;
  if (h.PayloadSHA256.size() != DigestBytes) return ErrPayloadDigestInvalid;
  // The ciphertext includes the authentication tag, so it cannot be shorter than the tag.
  if (h.CiphertextLength < AEADTagBytes || h.CiphertextLength > MaxCiphertextBytes) {
    return ErrCiphertextLengthInvalid;
  }
  return {};
}

// The encoded header is an input to the key derivation, which ties the derived material to that
// header and not just to the root key.
base::Result<KeyMaterial> DeriveFromAAD(ByteView root_key, ByteView aad) {
  return ff::DeriveFormA(root_key, kSuiteLabel, aad, ErrRootKeyInvalid, ErrKeyDerivationFailed);
}

// Supplies the shared frame code with this protocol's limits, error codes and header items. That
// code calls these members by name as a template argument, so they have no direct caller here.
struct FrameTraits {
  using Header = whiteboard::Header;
  static constexpr uint32_t kRecordKind = EncryptedRecordKind;
  // Has to change together with EncodeItems and DecodeItems when an item is added or removed.
  static constexpr uint32_t kItems = 12;
  static constexpr size_t kMaxFrameBytes = MaxFrameBytes;
  static constexpr size_t kMaxCiphertextBytes = MaxCiphertextBytes;
  static constexpr size_t kRootKeyBytes = RootKeyBytes;
  // Filled by position, so the order of the codes matters and a swap would still compile.
  static inline const ff::CollabFrameCodes kCodes{
      ErrFrameInvalid,  ErrVersionMismatch,  ErrGenerationInvalid,       ErrGrantIDInvalid,
      ErrLaneIDInvalid, ErrDirectionInvalid, ErrCiphertextLengthInvalid, ErrFrameNonCanonical,
      ErrFrameTooLarge, ErrRootKeyInvalid};
  // The qualified name is needed: the plain one would find this member and call itself without
  // end. DeriveFromAAD below does the same.
  static Error ValidateHeader(const Header& h) { return internal::ValidateHeader(h); }
  // The protocol's own items between Direction and CiphertextLength.
  template <typename Sink>
  static void EncodeItems(Sink& enc, const Header& h) {
    enc.Bytes(h.BoardID);
    enc.Uint(h.BoardGeneration);
    enc.Uint(h.Revision);
    enc.Uint(h.OperationKind);
    enc.Bytes(h.PayloadSHA256);
  }
  // Must read in the order EncodeItems writes. Fixed lengths are enforced here, while zero and
  // range checks are left to ValidateHeader.
  static Error DecodeItems(cbor::Decoder& dec, Header& h) {
    KESTRY_ASSIGN_OR_RETURN(h.BoardID, dec.BytesExact(IDBytes, ErrBoardIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.BoardGeneration, dec.Uint32(ErrBoardGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.Revision, dec.Uint32(ErrRevisionInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.OperationKind, dec.Uint32(ErrOperationKindInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.PayloadSHA256, dec.BytesExact(DigestBytes, ErrPayloadDigestInvalid));
    return {};
  }
  static base::Result<KeyMaterial> DeriveFromAAD(ByteView root_key, ByteView aad) {
    return internal::DeriveFromAAD(root_key, aad);
  }
};

}  // namespace

// Makes the label reachable from outside the unnamed namespace.
std::string_view Label() { return kSuiteLabel; }

// Checks a snapshot as a whole, both before encoding and after decoding. The size test must come
// first because it also keeps the array of seen ids from overflowing. An empty list is valid and
// stands for an empty board.
Error ValidateSnapshot(const std::vector<Stroke>& strokes) {
  if (strokes.size() > MaxObjects) return ErrObjectLimitExceeded;
  // The ids seen so far, kept sorted in place of a node-based set: at most
  // 64 of them, looked up and inserted without an allocation each.
  std::array<std::array<uint8_t, IDBytes>, MaxObjects> seen;
  size_t seen_count = 0;
  uint32_t total = 0;
  for (const Stroke& s : strokes) {
    KESTRY_RETURN_IF_ERROR(ValidateID(s.ObjectID, ErrObjectIDInvalid));
    std::array<uint8_t, IDBytes> id;
    std::copy(s.ObjectID.begin(), s.ObjectID.end(), id.begin());
    // Finds the first seen id that is not smaller. With 05 and 09 seen, a new 07 lands on 09,
    // which is moved one place right to make room; a second 09 lands on its equal and is a
    // duplicate.
    auto* const at = std::lower_bound(seen.begin(), seen.begin() + seen_count, id);
    if (at != seen.begin() + seen_count && *at == id) return ErrObjectIDDuplicate;
    std::move_backward(at, seen.begin() + seen_count, seen.begin() + seen_count + 1);
    *at = id;
    ++seen_count;
    if (s.Version == 0) return ErrObjectVersionInvalid;
    KESTRY_RETURN_IF_ERROR(ValidateWidth(s.Width));
    KESTRY_RETURN_IF_ERROR(ValidatePoints(s.Points));
    total += uint32_t(s.Points.size());
    // Tested after each stroke, so the sum stops at most one stroke above the limit and cannot
    // wrap.
    if (total > MaxTotalPoints) return ErrPointLimitExceeded;
  }
  return {};
}

// Fields that do not belong to the kind are ignored, and WriteOperation leaves them out: points
// set on a ClearBoard do no harm and are never sent. RGBA has no check because all 32-bit values
// are allowed.
Error ValidateOperation(const Operation& op) {
  KESTRY_RETURN_IF_ERROR(ValidateOperationBase(op));
  switch (op.Kind) {
    case PutStroke:
      KESTRY_RETURN_IF_ERROR(ValidateID(op.ObjectID, ErrObjectIDInvalid));
      KESTRY_RETURN_IF_ERROR(ValidateVersionTransition(op.BaseVersion, op.NextVersion));
      KESTRY_RETURN_IF_ERROR(ValidateWidth(op.Width));
      return ValidatePoints(op.Points);
    case DeleteObject:
      KESTRY_RETURN_IF_ERROR(ValidateID(op.ObjectID, ErrObjectIDInvalid));
      // A put may start from 0 and create the object, but a delete needs one that exists, and
      // existing versions begin at 1.
      if (op.BaseVersion == 0) return ErrBaseVersionInvalid;
      return ValidateVersionTransition(op.BaseVersion, op.NextVersion);
    case Snapshot:
      return ValidateSnapshot(op.Strokes);
    default:
      return {};
  }
}

// Fills a throwaway header so that ValidateHeader's rules serve for the context too. Kind, digest
// and ciphertext length are fillers chosen to pass; only the context's fields and the revision can
// fail.
Error ValidateReceiverContext(const ReceiverContext& c, uint32_t first_revision) {
  Header h;
  h.Generation = c.Context.Generation;
  h.GrantID = c.Context.GrantID;
  h.LaneID = c.Context.LaneID;
  h.Direction = c.Context.Direction;
  h.BoardID = c.BoardID;
  h.BoardGeneration = c.BoardGeneration;
  h.Revision = first_revision;
  h.OperationKind = ClearBoard;
  h.PayloadSHA256 = Bytes(DigestBytes, 0);
  h.CiphertextLength = AEADTagBytes;
  KESTRY_RETURN_IF_ERROR(ValidateHeader(h));
  if (c.SnapshotInterval < 1 || c.SnapshotInterval > MaxSnapshotInterval) {
    return ErrSnapshotIntervalInvalid;
  }
  return {};
}

Error DecodeFrame(ByteView frame, DecodedFrame& out) {
  // An empty frame shares the code for one that is too large.
  if (frame.empty() || frame.size() > MaxFrameBytes) return ErrFrameTooLarge;
  return ff::DecodeCollabFrame<FrameTraits>(frame, out);
}

// Expects a frame from DecodeFrame whose binding the caller has already compared. It decrypts,
// compares the digest, decodes the operation and last matches it with the header.
base::Result<Operation> OpenDecoded(ByteView root_key, const DecodedFrame& frame) {
  KESTRY_ASSIGN_OR_RETURN(
      base::SecretBytes plaintext,
      ff::OpenCollabFrame<FrameTraits>(root_key, frame, ErrAuthenticationFailed));
  if (!ff::MatchesPayloadDigest(plaintext.view(), frame.header.PayloadSHA256)) {
    return ErrPayloadDigestMismatch;
  }
  KESTRY_ASSIGN_OR_RETURN(Operation op, UnmarshalOperation(plaintext.view()));
  const Header& h = frame.header;
  // The board, revision and kind are stored both in the header and in the payload. Receiver judges
  // order and the snapshot rule by the header before decryption, so a payload of another kind or
  // revision would slip past those rules if it were not refused here.
  if (op.BoardID != h.BoardID || op.BoardGeneration != h.BoardGeneration ||
      op.Revision != h.Revision || op.Kind != h.OperationKind) {
    return ErrOperationBindingMismatch;
  }
  return op;
}

}  // namespace internal

using namespace internal;  // NOLINT: this file is the unit's implementation

std::string_view SuiteLabel() { return Label(); }

base::Result<Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d) {
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  return EncodeDescriptor(d);
}

// Parses, checks the ranges and then encodes the result again. The input must equal that encoding
// byte for byte, so a descriptor has one accepted form and can be compared as bytes.
base::Result<ResourceDescriptor> UnmarshalResourceDescriptor(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec,
                          cbor::NewDecoderWithLimits(data, MaxFrameBytes, MaxCiphertextBytes));
  ResourceDescriptor d;
  KESTRY_RETURN_IF_ERROR(dec.Array(6, ErrResourceDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(ResourceDescriptorKind, ErrResourceDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(d.BoardID, dec.BytesExact(IDBytes, ErrBoardIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.BoardGeneration, dec.Uint32(ErrBoardGenerationInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.WriterDirection, dec.Uint32(ErrDirectionInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.SnapshotInterval, dec.Uint32(ErrSnapshotIntervalInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  const Bytes again = EncodeDescriptor(d);
  if (!std::equal(again.begin(), again.end(), data.begin(), data.end())) {
    return ErrResourceDescriptorNonCanonical;
  }
  return d;
}

base::Result<Bytes> MarshalOperation(const Operation& op) {
  KESTRY_RETURN_IF_ERROR(ValidateOperation(op));
  return EncodeOperation(op);
}

// The reverse of MarshalOperation, with the fields read in the order WriteOperation puts them.
// Empty input is refused with the same code as input that is too long.
base::Result<Operation> UnmarshalOperation(ByteView data) {
  if (data.empty() || data.size() > MaxPlaintextBytes) return ErrPlaintextTooLarge;
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec,
                          cbor::NewDecoderWithLimits(data, MaxPlaintextBytes, MaxCiphertextBytes));
  Operation op;
  // The count comes first in the data but can be judged only once the kind is known, further down.
  KESTRY_ASSIGN_OR_RETURN(uint32_t count, dec.ArrayLength(ErrOperationInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(OperationPayloadKind, ErrOperationInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(op.BoardID, dec.BytesExact(IDBytes, ErrBoardIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(op.BoardGeneration, dec.Uint32(ErrBoardGenerationInvalid));
  if (op.BoardGeneration == 0) return ErrBoardGenerationInvalid;
  KESTRY_ASSIGN_OR_RETURN(op.Revision, dec.Uint32(ErrRevisionInvalid));
  if (op.Revision == 0) return ErrRevisionInvalid;
  KESTRY_ASSIGN_OR_RETURN(op.Kind, dec.Uint32(ErrOperationKindInvalid));
  // Must stay ahead of the table lookup: a kind of 0 or above 4 has no usable slot, and a large
  // one would read past the end.
  if (!ValidKind(op.Kind)) return ErrOperationKindInvalid;
  static constexpr uint32_t kItems[] = {0, 12, 9, 6, 7};
  if (count != kItems[op.Kind]) return ErrOperationInvalid;
  switch (op.Kind) {
    case PutStroke: {
      KESTRY_ASSIGN_OR_RETURN(op.ObjectID, dec.BytesExact(IDBytes, ErrObjectIDInvalid));
      KESTRY_ASSIGN_OR_RETURN(op.BaseVersion, dec.Uint32(ErrBaseVersionInvalid));
      KESTRY_ASSIGN_OR_RETURN(op.NextVersion, dec.Uint32(ErrNextVersionInvalid));
      KESTRY_ASSIGN_OR_RETURN(op.RGBA, dec.Uint32(ErrRGBAInvalid));
      KESTRY_ASSIGN_OR_RETURN(op.Width, dec.Uint32(ErrWidthInvalid));
      KESTRY_ASSIGN_OR_RETURN(op.Points, ReadPoints(dec));
      KESTRY_RETURN_IF_ERROR(ValidateVersionTransition(op.BaseVersion, op.NextVersion));
      break;
    }
    case DeleteObject: {
      KESTRY_ASSIGN_OR_RETURN(op.ObjectID, dec.BytesExact(IDBytes, ErrObjectIDInvalid));
      KESTRY_ASSIGN_OR_RETURN(op.BaseVersion, dec.Uint32(ErrBaseVersionInvalid));
      // Tested before NextVersion is read, so a delete from version 0 gets this code even when the
      // rest is malformed.
      if (op.BaseVersion == 0) return ErrBaseVersionInvalid;
      KESTRY_ASSIGN_OR_RETURN(op.NextVersion, dec.Uint32(ErrNextVersionInvalid));
      KESTRY_RETURN_IF_ERROR(ValidateVersionTransition(op.BaseVersion, op.NextVersion));
      break;
    }
    case Snapshot: {
      KESTRY_ASSIGN_OR_RETURN(op.Strokes, ReadSnapshot(dec));
      break;
    }
    default:
      break;
  }
  KESTRY_RETURN_IF_ERROR(dec.Done());
  // A snapshot's strokes were validated whole as they were read.
  if (op.Kind != Snapshot) KESTRY_RETURN_IF_ERROR(ValidateOperation(op));
  // The re-encoding is compared as it is produced: no copy of the
  // plaintext is made that would need wiping.
  if (!ff::ItemsMatch(data, [&](auto& out) { WriteOperation(out, op); })) {
    return ErrOperationNonCanonical;
  }
  return op;
}

base::Result<Bytes> MarshalAAD(const Header& h) { return ff::MarshalCollabAAD<FrameTraits>(h); }

base::Result<Bytes> MarshalEncrypted(const EncryptedRecord& record) {
  return ff::MarshalCollabFrame<FrameTraits>(record.Header, record.Ciphertext);
}

// Needs no key: it splits and checks the frame's form, but decrypts and authenticates nothing. The
// header it returns is only a claim until Open or Receive succeeds.
base::Result<EncryptedRecord> UnmarshalEncrypted(ByteView frame) {
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(DecodeFrame(frame, decoded));
  return ff::CollabRecordFrom<EncryptedRecord>(decoded);
}

base::Result<KeyMaterial> Derive(ByteView root_key, const Header& h) {
  return ff::DeriveCollabKey<FrameTraits>(root_key, h);
}

// Keeps no state, so the caller chooses the revision and must not use one twice; Sender does that
// bookkeeping. The operation is validated while being encoded, before any key is derived.
base::Result<Bytes> Seal(ByteView root_key, const Context& context, const Operation& op) {
  KESTRY_ASSIGN_OR_RETURN(Bytes encoded, MarshalOperation(op));
  const base::SecretBytes plaintext(std::move(encoded));
  Header h;
  h.Generation = context.Generation;
  h.GrantID = context.GrantID;
  h.LaneID = context.LaneID;
  h.Direction = context.Direction;
  // Copied from the operation itself, which is what lets the comparison in OpenDecoded succeed on
  // the other side. The digest and ciphertext length are not known yet and are left to the sealing
  // call.
  h.BoardID = op.BoardID;
  h.BoardGeneration = op.BoardGeneration;
  h.Revision = op.Revision;
  h.OperationKind = op.Kind;
  return ff::SealCollabPayload<FrameTraits>(root_key, std::move(h), plaintext.view());
}

// Compares the context but not the board, the revision order or the snapshot interval. The same
// frame opens again and again here; a caller that needs those rules has to use Receiver.
base::Result<Operation> Open(ByteView root_key, const Context& expected, ByteView frame) {
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(DecodeFrame(frame, decoded));
  const Header& h = decoded.header;
  KESTRY_RETURN_IF_ERROR(
      ff::CheckBinding(h.Generation, h.GrantID, h.LaneID, h.Direction, expected, kBindingCodes));
  return OpenDecoded(root_key, decoded);
}

}  // namespace kestry::protocol::whiteboard
