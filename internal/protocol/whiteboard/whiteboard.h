// The whiteboard: one shared board of strokes, replicated from its one
// writer to both ends of a stream.
//
// Each frame carries one operation: put a stroke, delete an object, clear
// the board, or replace the whole board by a snapshot. The writer seals
// operations with a Sender; every end keeps a replica in a Receiver (live
// strokes in drawing order, the version of every object id seen since the
// last clear or snapshot, and the board's limits), and the writer applies
// each frame it sealed to its own receiver before sending it. Frames are
// feature frames in key-schedule form (a) under the session's 32-byte root
// key.
//
// Receiver::Check tries an operation against the replica without changing
// it, so a local edit the replica would refuse is refused before sealing.
//
// Pure in-memory: no input or output, no threads. Nothing here closes
// itself.
#ifndef KESTRY_INTERNAL_PROTOCOL_WHITEBOARD_WHITEBOARD_H_
#define KESTRY_INTERNAL_PROTOCOL_WHITEBOARD_WHITEBOARD_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/protocol/featureframe/featureframe.h"

namespace kestry::protocol::whiteboard {

inline constexpr uint32_t Feature = 1539;
inline constexpr uint32_t ResourceDescriptorKind = 128;
inline constexpr uint32_t OperationPayloadKind = 129;
inline constexpr uint32_t EncryptedRecordKind = 130;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr uint32_t PutStroke = 1;
inline constexpr uint32_t DeleteObject = 2;
inline constexpr uint32_t ClearBoard = 3;
inline constexpr uint32_t Snapshot = 4;
inline constexpr uint32_t CoordinateMax = 65535;
inline constexpr size_t MaxPointsPerStroke = 32;
inline constexpr size_t MaxObjects = 64;
inline constexpr uint32_t MaxTotalPoints = 1024;
inline constexpr uint32_t MaxSnapshotInterval = 128;
inline constexpr size_t IDBytes = 16;
inline constexpr size_t DigestBytes = 32;
inline constexpr size_t RootKeyBytes = 32;
inline constexpr size_t RecordKeyBytes = 32;
inline constexpr size_t NonceBytes = 12;
inline constexpr size_t KeyMaterialBytes = 44;
inline constexpr size_t AEADTagBytes = 16;
inline constexpr size_t MaxPlaintextBytes = 16000;
inline constexpr size_t MaxCiphertextBytes = 16016;
inline constexpr size_t MaxFrameBytes = 16384;

inline const base::Error ErrResourceDescriptorInvalid =
    base::Error::New("WHITEBOARD_RESOURCE_DESCRIPTOR_INVALID");
inline const base::Error ErrResourceDescriptorNonCanonical =
    base::Error::New("WHITEBOARD_RESOURCE_DESCRIPTOR_NON_CANONICAL");
inline const base::Error ErrVersionMismatch = base::Error::New("WHITEBOARD_VERSION_MISMATCH");
inline const base::Error ErrBoardIDInvalid = base::Error::New("WHITEBOARD_BOARD_ID_INVALID");
inline const base::Error ErrBoardGenerationInvalid =
    base::Error::New("WHITEBOARD_BOARD_GENERATION_INVALID");
inline const base::Error ErrDirectionInvalid = base::Error::New("WHITEBOARD_DIRECTION_INVALID");
inline const base::Error ErrSnapshotIntervalInvalid =
    base::Error::New("WHITEBOARD_SNAPSHOT_INTERVAL_INVALID");
inline const base::Error ErrPlaintextTooLarge = base::Error::New("WHITEBOARD_PLAINTEXT_TOO_LARGE");
inline const base::Error ErrOperationInvalid = base::Error::New("WHITEBOARD_OPERATION_INVALID");
inline const base::Error ErrRevisionInvalid = base::Error::New("WHITEBOARD_REVISION_INVALID");
inline const base::Error ErrOperationKindInvalid =
    base::Error::New("WHITEBOARD_OPERATION_KIND_INVALID");
inline const base::Error ErrObjectIDInvalid = base::Error::New("WHITEBOARD_OBJECT_ID_INVALID");
inline const base::Error ErrBaseVersionInvalid =
    base::Error::New("WHITEBOARD_BASE_VERSION_INVALID");
inline const base::Error ErrNextVersionInvalid =
    base::Error::New("WHITEBOARD_NEXT_VERSION_INVALID");
inline const base::Error ErrVersionTransitionInvalid =
    base::Error::New("WHITEBOARD_VERSION_TRANSITION_INVALID");
inline const base::Error ErrRGBAInvalid = base::Error::New("WHITEBOARD_RGBA_INVALID");
inline const base::Error ErrWidthInvalid = base::Error::New("WHITEBOARD_WIDTH_INVALID");
inline const base::Error ErrPointsInvalid = base::Error::New("WHITEBOARD_POINTS_INVALID");
inline const base::Error ErrCoordinateInvalid = base::Error::New("WHITEBOARD_COORDINATE_INVALID");
inline const base::Error ErrSnapshotInvalid = base::Error::New("WHITEBOARD_SNAPSHOT_INVALID");
inline const base::Error ErrObjectVersionInvalid =
    base::Error::New("WHITEBOARD_OBJECT_VERSION_INVALID");
inline const base::Error ErrObjectIDDuplicate = base::Error::New("WHITEBOARD_OBJECT_ID_DUPLICATE");
inline const base::Error ErrObjectLimitExceeded =
    base::Error::New("WHITEBOARD_OBJECT_LIMIT_EXCEEDED");
inline const base::Error ErrPointLimitExceeded =
    base::Error::New("WHITEBOARD_POINT_LIMIT_EXCEEDED");
inline const base::Error ErrOperationNonCanonical =
    base::Error::New("WHITEBOARD_OPERATION_NON_CANONICAL");
inline const base::Error ErrFrameTooLarge = base::Error::New("WHITEBOARD_FRAME_TOO_LARGE");
inline const base::Error ErrFrameInvalid = base::Error::New("WHITEBOARD_FRAME_INVALID");
inline const base::Error ErrGenerationInvalid = base::Error::New("WHITEBOARD_GENERATION_INVALID");
inline const base::Error ErrGrantIDInvalid = base::Error::New("WHITEBOARD_GRANT_ID_INVALID");
inline const base::Error ErrLaneIDInvalid = base::Error::New("WHITEBOARD_LANE_ID_INVALID");
inline const base::Error ErrPayloadDigestInvalid =
    base::Error::New("WHITEBOARD_PAYLOAD_DIGEST_INVALID");
inline const base::Error ErrCiphertextLengthInvalid =
    base::Error::New("WHITEBOARD_CIPHERTEXT_LENGTH_INVALID");
inline const base::Error ErrFrameNonCanonical = base::Error::New("WHITEBOARD_FRAME_NON_CANONICAL");
inline const base::Error ErrRootKeyInvalid = base::Error::New("WHITEBOARD_ROOT_KEY_INVALID");
inline const base::Error ErrKeyDerivationFailed =
    base::Error::New("WHITEBOARD_KEY_DERIVATION_FAILED");
inline const base::Error ErrGenerationMismatch = base::Error::New("WHITEBOARD_GENERATION_MISMATCH");
inline const base::Error ErrGrantBindingMismatch =
    base::Error::New("WHITEBOARD_GRANT_BINDING_MISMATCH");
inline const base::Error ErrLaneBindingMismatch =
    base::Error::New("WHITEBOARD_LANE_BINDING_MISMATCH");
inline const base::Error ErrDirectionMismatch = base::Error::New("WHITEBOARD_DIRECTION_MISMATCH");
inline const base::Error ErrAuthenticationFailed =
    base::Error::New("WHITEBOARD_AUTHENTICATION_FAILED");
inline const base::Error ErrPayloadDigestMismatch =
    base::Error::New("WHITEBOARD_PAYLOAD_DIGEST_MISMATCH");
inline const base::Error ErrOperationBindingMismatch =
    base::Error::New("WHITEBOARD_OPERATION_BINDING_MISMATCH");
inline const base::Error ErrWriterDirectionMismatch =
    base::Error::New("WHITEBOARD_WRITER_DIRECTION_MISMATCH");
inline const base::Error ErrSenderClosed = base::Error::New("WHITEBOARD_SENDER_CLOSED");
inline const base::Error ErrRevisionExhausted = base::Error::New("WHITEBOARD_REVISION_EXHAUSTED");
inline const base::Error ErrReceiverClosed = base::Error::New("WHITEBOARD_RECEIVER_CLOSED");
inline const base::Error ErrBoardMismatch = base::Error::New("WHITEBOARD_BOARD_MISMATCH");
inline const base::Error ErrRevisionReplayed = base::Error::New("WHITEBOARD_REVISION_REPLAYED");
inline const base::Error ErrRevisionGap = base::Error::New("WHITEBOARD_REVISION_GAP");
inline const base::Error ErrSnapshotRequired = base::Error::New("WHITEBOARD_SNAPSHOT_REQUIRED");
inline const base::Error ErrObjectVersionConflict =
    base::Error::New("WHITEBOARD_OBJECT_VERSION_CONFLICT");

struct ResourceDescriptor {
  base::Bytes BoardID;
  uint32_t BoardGeneration = 0;
  uint32_t WriterDirection = 0;
  uint32_t SnapshotInterval = 0;
};

struct Point {
  uint32_t X = 0;
  uint32_t Y = 0;
  bool operator==(const Point&) const = default;
};

struct Stroke {
  base::Bytes ObjectID;
  uint32_t Version = 0;
  uint32_t RGBA = 0;  // carried and stored, never interpreted
  uint32_t Width = 0;
  std::vector<Point> Points;
};

// The plaintext record. PutStroke uses ObjectID, BaseVersion, NextVersion,
// RGBA, Width and Points; DeleteObject ObjectID, BaseVersion and
// NextVersion; ClearBoard none of them; Snapshot Strokes. Unused fields are
// neither checked nor encoded, and are empty after decoding.
struct Operation {
  base::Bytes BoardID;
  uint32_t BoardGeneration = 0;
  uint32_t Revision = 0;
  uint32_t Kind = 0;
  base::Bytes ObjectID;
  uint32_t BaseVersion = 0;
  uint32_t NextVersion = 0;
  uint32_t RGBA = 0;
  uint32_t Width = 0;
  std::vector<Point> Points;
  std::vector<Stroke> Strokes;
};

struct Header {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes BoardID;
  uint32_t BoardGeneration = 0;
  uint32_t Revision = 0;
  uint32_t OperationKind = 0;
  base::Bytes PayloadSHA256;
  uint32_t CiphertextLength = 0;
};

struct EncryptedRecord {
  whiteboard::Header Header;
  base::Bytes Ciphertext;
  base::Bytes AAD;  // rebuilt by UnmarshalEncrypted
};

using Context = featureframe::Context;
using KeyMaterial = featureframe::KeyMaterial;

struct ReceiverContext {
  featureframe::Context Context;  // Direction must equal WriterDirection
  base::Bytes BoardID;
  uint32_t BoardGeneration = 0;
  uint32_t WriterDirection = 0;
  uint32_t SnapshotInterval = 0;
};

// What a receiver publishes: deep copies of the live strokes in drawing
// order.
struct StateSnapshot {
  uint32_t NextRevision = 0;
  uint32_t MutationsSinceSnapshot = 0;
  std::vector<Stroke> Strokes;
  uint32_t TotalPoints = 0;
};

// "KestryFeature/collab.whiteboard.v1/E2EE-v1".
std::string_view SuiteLabel();

base::Result<base::Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d);
base::Result<ResourceDescriptor> UnmarshalResourceDescriptor(base::ByteView data);
base::Result<base::Bytes> MarshalOperation(const Operation& op);
base::Result<Operation> UnmarshalOperation(base::ByteView data);
base::Result<base::Bytes> MarshalAAD(const Header& h);
// The frame of record.Header and record.Ciphertext (record.AAD is ignored).
base::Result<base::Bytes> MarshalEncrypted(const EncryptedRecord& record);
base::Result<EncryptedRecord> UnmarshalEncrypted(base::ByteView frame);

base::Result<KeyMaterial> Derive(base::ByteView root_key, const Header& h);
base::Result<base::Bytes> Seal(base::ByteView root_key, const Context& context,
                               const Operation& op);
base::Result<Operation> Open(base::ByteView root_key, const Context& expected,
                             base::ByteView frame);

// Seals the writer's operations in revision order. Thread-safe.
class Sender {
 public:
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  // Seals `op` as the next revision (its BoardID, BoardGeneration and
  // Revision are the sender's); the revision advances only on success.
  base::Result<base::Bytes> Seal(const Operation& op);
  void Close();

 private:
  friend base::Result<std::unique_ptr<Sender>> NewSender(base::ByteView, const ReceiverContext&,
                                                         uint32_t);
  Sender() = default;

  base::Mutex mu_;
  base::SecretBytes root_ GUARDED_BY(mu_);
  ReceiverContext context_ GUARDED_BY(mu_);
  uint32_t next_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

base::Result<std::unique_ptr<Sender>> NewSender(base::ByteView root_key,
                                                const ReceiverContext& context,
                                                uint32_t first_revision);

// Checks order, opens and applies frames to the board replica. Thread-safe.
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Opens and applies the next frame; on any error nothing changes.
  base::Result<Operation> Receive(base::ByteView frame);
  // Whether the replica would accept `op` as its next operation (with the
  // replica's board id, generation and next revision filled in): the
  // operation's own rules, then the version and limit tests of applying it.
  // Changes nothing. The snapshot-interval rule is not part of it: the
  // writer seals a due snapshot first, which leaves the answer unchanged.
  base::Error Check(const Operation& op);
  StateSnapshot Snapshot();
  void Close();

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiver(base::ByteView,
                                                             const ReceiverContext&);
  Receiver() = default;
  base::Error CheckApply(const Operation& op) const REQUIRES(mu_);
  void Apply(Operation& op) REQUIRES(mu_);
  void ClearTables() REQUIRES(mu_);

  base::Mutex mu_;
  base::SecretBytes root_ GUARDED_BY(mu_);
  ReceiverContext context_ GUARDED_BY(mu_);
  uint32_t next_revision_ GUARDED_BY(mu_) = 1;
  uint32_t mutations_since_snapshot_ GUARDED_BY(mu_) = 0;
  uint32_t total_points_ GUARDED_BY(mu_) = 0;
  std::map<base::Bytes, Stroke> strokes_ GUARDED_BY(mu_);  // live strokes by object id
  // Every id seen, deleted ones included.
  std::map<base::Bytes, uint32_t> versions_ GUARDED_BY(mu_);
  std::vector<base::Bytes> order_ GUARDED_BY(mu_);  // live ids in drawing order
  bool closed_ GUARDED_BY(mu_) = false;
};

base::Result<std::unique_ptr<Receiver>> NewReceiver(base::ByteView root_key,
                                                    const ReceiverContext& context);

}  // namespace kestry::protocol::whiteboard

#endif  // KESTRY_INTERNAL_PROTOCOL_WHITEBOARD_WHITEBOARD_H_
