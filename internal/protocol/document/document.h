// The shared document: one plain-text document of at most 12288 bytes of
// UTF-8, replicated from its one writer to both ends of a stream.
//
// The writer seals insert, delete and snapshot operations with a Sender;
// every end keeps a replica in a Receiver, and the writer feeds each frame it
// sealed to its own receiver before sending it, so both replicas move in
// step. Frames are feature frames in key-schedule form (a) under the
// session's 32-byte root key.
//
// A local edit can be tried against the replica first with
// Receiver::Check, which refuses exactly what Receive would refuse of that
// operation and changes nothing.
//
// Pure in-memory: no input or output, no threads. Nothing here closes
// itself; every error is for the caller (the session) to act on.
#ifndef KESTRY_INTERNAL_PROTOCOL_DOCUMENT_DOCUMENT_H_
#define KESTRY_INTERNAL_PROTOCOL_DOCUMENT_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/protocol/featureframe/featureframe.h"

namespace kestry::protocol::document {

inline constexpr uint32_t Feature = 1540;
inline constexpr uint32_t ResourceDescriptorKind = 128;
inline constexpr uint32_t OperationPayloadKind = 129;
inline constexpr uint32_t EncryptedRecordKind = 130;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr uint32_t Insert = 1;
inline constexpr uint32_t Delete = 2;
inline constexpr uint32_t Snapshot = 3;
inline constexpr size_t IDBytes = 16;
inline constexpr size_t RootKeyBytes = 32;
inline constexpr size_t KeyMaterialBytes = 44;
inline constexpr size_t DigestBytes = 32;
inline constexpr size_t AEADTagBytes = 16;
inline constexpr size_t MaxFrameBytes = 16384;
inline constexpr size_t MaxPlaintextBytes = 16000;
inline constexpr size_t MaxCiphertextBytes = 16016;
inline constexpr size_t MaxDocumentBytes = 12288;
inline constexpr size_t MaxInsertBytes = 4096;
inline constexpr uint32_t MaxSnapshotInterval = 128;

inline const base::Error ErrResourceDescriptorInvalid =
    base::Error::New("DOCUMENT_RESOURCE_DESCRIPTOR_INVALID");
inline const base::Error ErrResourceDescriptorNonCanonical =
    base::Error::New("DOCUMENT_RESOURCE_DESCRIPTOR_NON_CANONICAL");
inline const base::Error ErrVersionMismatch = base::Error::New("DOCUMENT_VERSION_MISMATCH");
inline const base::Error ErrDocumentIDInvalid = base::Error::New("DOCUMENT_DOCUMENT_ID_INVALID");
inline const base::Error ErrDocumentGenerationInvalid =
    base::Error::New("DOCUMENT_DOCUMENT_GENERATION_INVALID");
inline const base::Error ErrDirectionInvalid = base::Error::New("DOCUMENT_DIRECTION_INVALID");
inline const base::Error ErrSnapshotIntervalInvalid =
    base::Error::New("DOCUMENT_SNAPSHOT_INTERVAL_INVALID");
inline const base::Error ErrOperationInvalid = base::Error::New("DOCUMENT_OPERATION_INVALID");
inline const base::Error ErrOperationNonCanonical =
    base::Error::New("DOCUMENT_OPERATION_NON_CANONICAL");
inline const base::Error ErrRevisionInvalid = base::Error::New("DOCUMENT_REVISION_INVALID");
inline const base::Error ErrOperationKindInvalid =
    base::Error::New("DOCUMENT_OPERATION_KIND_INVALID");
inline const base::Error ErrBaseVersionInvalid = base::Error::New("DOCUMENT_BASE_VERSION_INVALID");
inline const base::Error ErrNextVersionInvalid = base::Error::New("DOCUMENT_NEXT_VERSION_INVALID");
inline const base::Error ErrVersionTransitionInvalid =
    base::Error::New("DOCUMENT_VERSION_TRANSITION_INVALID");
inline const base::Error ErrOffsetUTF8BytesInvalid =
    base::Error::New("DOCUMENT_OFFSET_UTF8_BYTES_INVALID");
inline const base::Error ErrInsertTextInvalid = base::Error::New("DOCUMENT_INSERT_TEXT_INVALID");
inline const base::Error ErrDeleteByteLengthInvalid =
    base::Error::New("DOCUMENT_DELETE_BYTE_LENGTH_INVALID");
inline const base::Error ErrDeleteRangeInvalid = base::Error::New("DOCUMENT_DELETE_RANGE_INVALID");
inline const base::Error ErrDocumentVersionInvalid =
    base::Error::New("DOCUMENT_DOCUMENT_VERSION_INVALID");
inline const base::Error ErrSnapshotTextInvalid =
    base::Error::New("DOCUMENT_SNAPSHOT_TEXT_INVALID");
inline const base::Error ErrPlaintextTooLarge = base::Error::New("DOCUMENT_PLAINTEXT_TOO_LARGE");
inline const base::Error ErrFrameInvalid = base::Error::New("DOCUMENT_FRAME_INVALID");
inline const base::Error ErrFrameNonCanonical = base::Error::New("DOCUMENT_FRAME_NON_CANONICAL");
inline const base::Error ErrFrameTooLarge = base::Error::New("DOCUMENT_FRAME_TOO_LARGE");
inline const base::Error ErrGenerationInvalid = base::Error::New("DOCUMENT_GENERATION_INVALID");
inline const base::Error ErrGrantIDInvalid = base::Error::New("DOCUMENT_GRANT_ID_INVALID");
inline const base::Error ErrLaneIDInvalid = base::Error::New("DOCUMENT_LANE_ID_INVALID");
inline const base::Error ErrPayloadDigestInvalid =
    base::Error::New("DOCUMENT_PAYLOAD_DIGEST_INVALID");
inline const base::Error ErrCiphertextLengthInvalid =
    base::Error::New("DOCUMENT_CIPHERTEXT_LENGTH_INVALID");
inline const base::Error ErrRootKeyInvalid = base::Error::New("DOCUMENT_ROOT_KEY_INVALID");
inline const base::Error ErrKeyDerivationFailed =
    base::Error::New("DOCUMENT_KEY_DERIVATION_FAILED");
inline const base::Error ErrAuthenticationFailed =
    base::Error::New("DOCUMENT_AUTHENTICATION_FAILED");
inline const base::Error ErrPayloadDigestMismatch =
    base::Error::New("DOCUMENT_PAYLOAD_DIGEST_MISMATCH");
inline const base::Error ErrOperationBindingMismatch =
    base::Error::New("DOCUMENT_OPERATION_BINDING_MISMATCH");
inline const base::Error ErrGenerationMismatch = base::Error::New("DOCUMENT_GENERATION_MISMATCH");
inline const base::Error ErrGrantBindingMismatch =
    base::Error::New("DOCUMENT_GRANT_BINDING_MISMATCH");
inline const base::Error ErrLaneBindingMismatch =
    base::Error::New("DOCUMENT_LANE_BINDING_MISMATCH");
inline const base::Error ErrDirectionMismatch = base::Error::New("DOCUMENT_DIRECTION_MISMATCH");
inline const base::Error ErrWriterDirectionMismatch =
    base::Error::New("DOCUMENT_WRITER_DIRECTION_MISMATCH");
inline const base::Error ErrDocumentMismatch = base::Error::New("DOCUMENT_DOCUMENT_MISMATCH");
inline const base::Error ErrRevisionReplayed = base::Error::New("DOCUMENT_REVISION_REPLAYED");
inline const base::Error ErrRevisionGap = base::Error::New("DOCUMENT_REVISION_GAP");
inline const base::Error ErrSnapshotRequired = base::Error::New("DOCUMENT_SNAPSHOT_REQUIRED");
inline const base::Error ErrVersionConflict = base::Error::New("DOCUMENT_VERSION_CONFLICT");
inline const base::Error ErrOffsetUTF8BoundaryInvalid =
    base::Error::New("DOCUMENT_OFFSET_UTF8_BOUNDARY_INVALID");
inline const base::Error ErrDocumentTooLarge = base::Error::New("DOCUMENT_DOCUMENT_TOO_LARGE");
inline const base::Error ErrSnapshotMismatch = base::Error::New("DOCUMENT_SNAPSHOT_MISMATCH");
inline const base::Error ErrSenderClosed = base::Error::New("DOCUMENT_SENDER_CLOSED");
inline const base::Error ErrReceiverClosed = base::Error::New("DOCUMENT_RECEIVER_CLOSED");
inline const base::Error ErrRevisionExhausted = base::Error::New("DOCUMENT_REVISION_EXHAUSTED");

// Record 128, travels inside the feature request and grant.
struct ResourceDescriptor {
  base::Bytes DocumentID;
  uint32_t DocumentGeneration = 0;
  uint32_t WriterDirection = 0;
  uint32_t SnapshotInterval = 0;
};

// Record 129, the plaintext. Members a kind does not encode are 0 or empty
// after decoding: insert carries BaseVersion, NextVersion, OffsetUTF8Bytes
// and TextBytes; delete BaseVersion, NextVersion, OffsetUTF8Bytes and
// DeleteByteLength; snapshot DocumentVersion and TextBytes.
struct Operation {
  base::Bytes DocumentID;
  uint32_t DocumentGeneration = 0;
  uint32_t Revision = 0;
  uint32_t Kind = 0;
  uint32_t BaseVersion = 0;
  uint32_t NextVersion = 0;
  uint32_t OffsetUTF8Bytes = 0;
  base::Bytes TextBytes;
  uint32_t DeleteByteLength = 0;
  uint32_t DocumentVersion = 0;
};

// Record 130: the associated data (last item CiphertextLength) and, with
// the ciphertext in that place, the frame.
struct Header {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes DocumentID;
  uint32_t DocumentGeneration = 0;
  uint32_t Revision = 0;
  uint32_t OperationKind = 0;
  base::Bytes PayloadSHA256;
  uint32_t CiphertextLength = 0;
};

struct EncryptedRecord {
  document::Header Header;
  base::Bytes Ciphertext;
  base::Bytes AAD;  // rebuilt by UnmarshalEncrypted
};

using Context = featureframe::Context;
using KeyMaterial = featureframe::KeyMaterial;

struct ReceiverContext {
  featureframe::Context Context;  // Direction must equal WriterDirection
  base::Bytes DocumentID;
  uint32_t DocumentGeneration = 0;
  uint32_t WriterDirection = 0;
  uint32_t SnapshotInterval = 0;
};

// What a receiver publishes after each accepted frame.
struct StateSnapshot {
  uint32_t NextRevision = 0;
  uint32_t MutationsSinceSnapshot = 0;
  uint32_t DocumentVersion = 0;
  base::Bytes TextBytes;
};

// "KestryFeature/collab.document.v1/E2EE-v1".
std::string_view SuiteLabel();

base::Result<base::Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d);
base::Result<ResourceDescriptor> UnmarshalResourceDescriptor(base::ByteView data);
base::Result<base::Bytes> MarshalOperation(const Operation& op);
base::Result<Operation> UnmarshalOperation(base::ByteView data);
base::Result<base::Bytes> MarshalAAD(const Header& h);
// The frame of record.Header and record.Ciphertext (record.AAD is ignored).
base::Result<base::Bytes> MarshalEncrypted(const EncryptedRecord& record);
base::Result<EncryptedRecord> UnmarshalEncrypted(base::ByteView frame);

// The text rule: valid UTF-8 whose only control bytes are tab and line
// feed, at most `limit` bytes, and not empty unless `allow_empty`.
bool ValidText(base::ByteView text, size_t limit, bool allow_empty);
// False beyond the text; true at 0 and at the end; otherwise true unless the
// byte at `offset` is a UTF-8 continuation byte.
bool IsUTF8Boundary(base::ByteView text, size_t offset);

// Per-frame key and nonce (form (a)).
base::Result<KeyMaterial> Derive(base::ByteView root_key, const Header& h);
// Stateless seal and open. Seal does not compare the context with anything;
// Open checks the frame's binding to `expected` before decrypting.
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

  // Seals `op` as the next revision: its DocumentID, DocumentGeneration and
  // Revision are replaced by the sender's. The revision advances only on
  // success.
  base::Result<base::Bytes> Seal(const Operation& op);
  // Wipes the key and identifiers; later seals give "DOCUMENT_SENDER_CLOSED".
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

// Checks order, opens and applies frames to the replica. Thread-safe.
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Opens and applies the next frame; on any error nothing changes.
  base::Result<Operation> Receive(base::ByteView frame);
  // Whether the replica would accept `op` as its next operation (with the
  // replica's document id, generation and next revision filled in): the
  // operation's own rules, then the version, boundary, size and snapshot
  // tests of applying it. Changes nothing. The snapshot-interval rule is
  // not part of it: the writer seals a due snapshot first, which leaves the
  // answer unchanged.
  base::Error Check(const Operation& op);
  StateSnapshot Snapshot();
  // Wipes key, identifiers and text; Snapshot then reports zeros.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiver(base::ByteView,
                                                             const ReceiverContext&);
  Receiver() = default;
  base::Error CheckApply(const Operation& op) const REQUIRES(mu_);
  void Apply(const Operation& op) REQUIRES(mu_);

  base::Mutex mu_;
  base::SecretBytes root_ GUARDED_BY(mu_);
  ReceiverContext context_ GUARDED_BY(mu_);
  uint32_t next_revision_ GUARDED_BY(mu_) = 1;
  uint32_t document_version_ GUARDED_BY(mu_) = 0;
  uint32_t mutations_since_snapshot_ GUARDED_BY(mu_) = 0;
  base::Bytes text_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

base::Result<std::unique_ptr<Receiver>> NewReceiver(base::ByteView root_key,
                                                    const ReceiverContext& context);

}  // namespace kestry::protocol::document

#endif  // KESTRY_INTERNAL_PROTOCOL_DOCUMENT_DOCUMENT_H_
