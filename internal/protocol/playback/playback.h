// Playback control: the controller's steering of one shared media item
// (paused or playing, position, rate), replicated to both ends.
//
// This build has only the receiving half: nothing seals a playback frame.
// The Sender exists with NewSender and Close only; the encoders serve the
// decoders' canonical re-encoding checks and define the bytes a controller
// sends. Frames are feature frames in key-schedule form (b) under the
// grant's 64-byte feature root key; the binding context already holds the
// resource (id, generation, media digest and duration).
//
// Pure in-memory: no input or output, no threads. Nothing here closes
// itself.
#ifndef KESTRY_INTERNAL_PROTOCOL_PLAYBACK_PLAYBACK_H_
#define KESTRY_INTERNAL_PROTOCOL_PLAYBACK_PLAYBACK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/protocol/featureframe/featureframe.h"

namespace kestry::protocol::playback {

inline constexpr uint32_t Feature = 1541;
inline constexpr uint32_t ResourceDescriptorKind = 128;
inline constexpr uint32_t OperationPayloadKind = 129;
inline constexpr uint32_t EncryptedRecordKind = 130;
inline constexpr uint32_t Version = 1;
// Direction values say which end sent a frame. ControllerDirection holds one of them to fix which
// end may steer.
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
// A SetState operation moves the version on by one. A Snapshot operation restates the version and
// state the receiver should already hold.
inline constexpr uint32_t SetState = 1;
inline constexpr uint32_t Snapshot = 2;
inline constexpr uint32_t Paused = 1;
inline constexpr uint32_t Playing = 2;
inline constexpr size_t IDBytes = 16;
inline constexpr size_t DigestBytes = 32;
inline constexpr size_t RootKeyBytes = 64;
inline constexpr size_t RecordKeyBytes = 32;
inline constexpr size_t NonceBytes = 12;
inline constexpr size_t AEADTagBytes = 16;
// 24 hours: 24 * 3600 * 1000 ms. The bound is inclusive, so a descriptor with 86400001 is refused
// with ErrDurationInvalid.
inline constexpr uint32_t MaxDurationMS = 86400000;
// Rates are in thousandths of normal speed, so 250 is a quarter and 4000 is four times. Both ends
// are accepted; 249 and 4001 give ErrRateInvalid.
inline constexpr uint32_t MinRateMilli = 250;
inline constexpr uint32_t MaxRateMilli = 4000;
inline constexpr uint32_t MaxSnapshotInterval = 128;
inline constexpr size_t MaxPlaintextBytes = 512;
// The largest plaintext plus its tag: 512 + 16. Change it together with MaxPlaintextBytes and
// AEADTagBytes.
inline constexpr size_t MaxCiphertextBytes = 528;
inline constexpr size_t MaxFrameBytes = 1024;

// Being inline, each code is one object for the whole program, however many source files include
// this header.
inline const base::Error ErrResourceDescriptorInvalid =
    base::Error::New("PLAYBACK_RESOURCE_DESCRIPTOR_INVALID");
inline const base::Error ErrResourceDescriptorNonCanonical =
    base::Error::New("PLAYBACK_RESOURCE_DESCRIPTOR_NON_CANONICAL");
inline const base::Error ErrVersionMismatch = base::Error::New("PLAYBACK_VERSION_MISMATCH");
inline const base::Error ErrIDInvalid = base::Error::New("PLAYBACK_ID_INVALID");
inline const base::Error ErrGenerationInvalid = base::Error::New("PLAYBACK_GENERATION_INVALID");
inline const base::Error ErrDigestInvalid = base::Error::New("PLAYBACK_DIGEST_INVALID");
inline const base::Error ErrDurationInvalid = base::Error::New("PLAYBACK_DURATION_INVALID");
inline const base::Error ErrDirectionInvalid = base::Error::New("PLAYBACK_DIRECTION_INVALID");
inline const base::Error ErrSnapshotIntervalInvalid =
    base::Error::New("PLAYBACK_SNAPSHOT_INTERVAL_INVALID");
inline const base::Error ErrOperationInvalid = base::Error::New("PLAYBACK_OPERATION_INVALID");
inline const base::Error ErrOperationNonCanonical =
    base::Error::New("PLAYBACK_OPERATION_NON_CANONICAL");
inline const base::Error ErrRevisionInvalid = base::Error::New("PLAYBACK_REVISION_INVALID");
inline const base::Error ErrOperationKindInvalid =
    base::Error::New("PLAYBACK_OPERATION_KIND_INVALID");
inline const base::Error ErrBaseVersionInvalid = base::Error::New("PLAYBACK_BASE_VERSION_INVALID");
inline const base::Error ErrNextVersionInvalid = base::Error::New("PLAYBACK_NEXT_VERSION_INVALID");
inline const base::Error ErrStateVersionInvalid =
    base::Error::New("PLAYBACK_STATE_VERSION_INVALID");
// NextVersion must be BaseVersion + 1 without wrapping. A base of UINT32_MAX would give a next
// version of 0 and is refused with this code.
inline const base::Error ErrVersionTransitionInvalid =
    base::Error::New("PLAYBACK_VERSION_TRANSITION_INVALID");
inline const base::Error ErrModeInvalid = base::Error::New("PLAYBACK_MODE_INVALID");
inline const base::Error ErrPositionInvalid = base::Error::New("PLAYBACK_POSITION_INVALID");
inline const base::Error ErrRateInvalid = base::Error::New("PLAYBACK_RATE_INVALID");
inline const base::Error ErrFrameInvalid = base::Error::New("PLAYBACK_FRAME_INVALID");
inline const base::Error ErrFrameNonCanonical = base::Error::New("PLAYBACK_FRAME_NON_CANONICAL");
inline const base::Error ErrRecordGenerationInvalid =
    base::Error::New("PLAYBACK_RECORD_GENERATION_INVALID");
inline const base::Error ErrGrantIDInvalid = base::Error::New("PLAYBACK_GRANT_ID_INVALID");
inline const base::Error ErrLaneIDInvalid = base::Error::New("PLAYBACK_LANE_ID_INVALID");
inline const base::Error ErrCiphertextLengthInvalid =
    base::Error::New("PLAYBACK_CIPHERTEXT_LENGTH_INVALID");
inline const base::Error ErrRootKeyInvalid = base::Error::New("PLAYBACK_ROOT_KEY_INVALID");
inline const base::Error ErrAuthenticationFailed =
    base::Error::New("PLAYBACK_AUTHENTICATION_FAILED");
inline const base::Error ErrPayloadDigestMismatch =
    base::Error::New("PLAYBACK_PAYLOAD_DIGEST_MISMATCH");
inline const base::Error ErrOperationBindingMismatch =
    base::Error::New("PLAYBACK_OPERATION_BINDING_MISMATCH");
inline const base::Error ErrGenerationMismatch = base::Error::New("PLAYBACK_GENERATION_MISMATCH");
inline const base::Error ErrGrantBindingMismatch =
    base::Error::New("PLAYBACK_GRANT_BINDING_MISMATCH");
inline const base::Error ErrLaneBindingMismatch =
    base::Error::New("PLAYBACK_LANE_BINDING_MISMATCH");
inline const base::Error ErrDirectionMismatch = base::Error::New("PLAYBACK_DIRECTION_MISMATCH");
inline const base::Error ErrResourceBindingMismatch =
    base::Error::New("PLAYBACK_RESOURCE_BINDING_MISMATCH");
// Raised when a context's Direction and its ControllerDirection differ, for example 2 and 1. It is
// reported before a bad root key.
inline const base::Error ErrControllerDirectionMismatch =
    base::Error::New("PLAYBACK_CONTROLLER_DIRECTION_MISMATCH");
// The revision is behind the one expected next, as when revision 1 arrives a second time.
// ErrRevisionGap is the opposite case: revision 2 while 1 is still expected.
inline const base::Error ErrRevisionReplayed = base::Error::New("PLAYBACK_REVISION_REPLAYED");
inline const base::Error ErrRevisionGap = base::Error::New("PLAYBACK_REVISION_GAP");
// SnapshotInterval set-states have been applied since the last snapshot, so another set-state is
// refused until a snapshot arrives at that same revision.
inline const base::Error ErrSnapshotRequired = base::Error::New("PLAYBACK_SNAPSHOT_REQUIRED");
// The operation was built on another version than the receiver holds, such as BaseVersion 0 when
// the receiver is at version 1.
inline const base::Error ErrVersionConflict = base::Error::New("PLAYBACK_VERSION_CONFLICT");
// A snapshot checks state and does not repair it. If it says rate 1500 where the receiver holds
// 1000, it is refused and the receiver keeps its own state.
inline const base::Error ErrSnapshotMismatch = base::Error::New("PLAYBACK_SNAPSHOT_MISMATCH");
inline const base::Error ErrReceiverClosed = base::Error::New("PLAYBACK_RECEIVER_CLOSED");

// Encoded as a CBOR array of eight items: kind and version, then these six fields in this order.
struct ResourceDescriptor {
  base::Bytes PlaybackID;
  uint32_t PlaybackGeneration = 0;
  base::Bytes MediaSHA256;
  uint32_t DurationMS = 0;
  uint32_t ControllerDirection = 0;
  uint32_t SnapshotInterval = 0;
};

// The defaults are what a new receiver reports before its first frame, and what it reports again
// after Close.
struct State {
  uint32_t Mode = Paused;
  // May equal the media's duration but not pass it: for 60000 ms of media, 60000 is valid and
  // 60001 gives ErrPositionInvalid.
  uint32_t PositionMS = 0;
  uint32_t RateMilli = 1000;
  bool operator==(const State&) const = default;
};

// The plaintext record. SetState carries BaseVersion and NextVersion,
// Snapshot PlaybackVersion; both carry the State.
struct Operation {
  base::Bytes PlaybackID;
  uint32_t PlaybackGeneration = 0;
  // Counts frames of both kinds, starting at 1, while the version counts set-states alone. After
  // set-state, snapshot, set-state the revision is 3 and the version is 2.
  uint32_t Revision = 0;
  uint32_t Kind = 0;
  uint32_t BaseVersion = 0;
  uint32_t NextVersion = 0;
  uint32_t PlaybackVersion = 0;
  // The type is written with its namespace because the member has the same name and hides it
  // inside the struct.
  playback::State State;
};

// The authenticated header. MarshalAAD turns it into the bytes from which Derive takes key and
// nonce, so a change to one field changes the key as well as the tag check.
struct Header {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes PlaybackID;
  uint32_t PlaybackGeneration = 0;
  base::Bytes MediaSHA256;
  uint32_t Revision = 0;
  uint32_t OperationKind = 0;
  // Digest of the plaintext operation, taken before sealing.
  base::Bytes PayloadSHA256;
  // Counts the tag too, so it is the plaintext length plus 16.
  uint32_t CiphertextLength = 0;
};

struct EncryptedRecord {
  playback::Header Header;
  base::Bytes Ciphertext;
  base::Bytes AAD;  // rebuilt by UnmarshalEncrypted
};

// Unlike the other collaboration protocols, the binding context holds the
// resource fields too.
struct Context {
  // The record generation, separate from PlaybackGeneration below. The two may differ, and each
  // has its own mismatch code.
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes PlaybackID;
  uint32_t PlaybackGeneration = 0;
  base::Bytes MediaSHA256;
  // Header carries no duration, so Bind cannot compare this one. It serves as the upper bound for
  // an operation's position.
  uint32_t DurationMS = 0;
};

struct ReceiverContext {
  playback::Context Context;  // Direction must equal ControllerDirection
  uint32_t ControllerDirection = 0;
  // How many set-states may follow one another before a snapshot is due. With 1, every set-state
  // must be followed by a snapshot; a snapshot may also come early.
  uint32_t SnapshotInterval = 0;
};

struct StateSnapshot {
  // The revision the next frame must carry. It is at least 1 while the receiver is open and reads
  // 0 after Close.
  uint32_t NextRevision = 0;
  uint32_t PlaybackVersion = 0;
  uint32_t MutationsSinceSnapshot = 0;
  playback::State State;
};

// "KestryFeature/collab.playback.v1/E2EE-v1".
std::string_view SuiteLabel();

base::Result<base::Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d);
// Strict: a trailing byte is an error, and accepted input is byte for byte what
// MarshalResourceDescriptor writes for the result.
base::Result<ResourceDescriptor> UnmarshalResourceDescriptor(base::ByteView data);
// Operations are validated against the media's duration.
base::Result<base::Bytes> MarshalOperation(const Operation& op, uint32_t duration_ms);
base::Result<Operation> UnmarshalOperation(base::ByteView data, uint32_t duration_ms);
base::Result<base::Bytes> MarshalAAD(const Header& h);
base::Result<base::Bytes> MarshalEncrypted(const EncryptedRecord& record);
base::Result<EncryptedRecord> UnmarshalEncrypted(base::ByteView frame);

// Form (b): key and nonce from HMAC-SHA-512(root, label || aad || 0x01).
base::Result<featureframe::KeyMaterial> Derive(base::ByteView root_key, base::ByteView aad);
// The binding of a header to a context: Generation, GrantID, LaneID,
// Direction, then the resource (id, generation and media digest together).
base::Error Bind(const Header& h, const Context& context);
// Holds no state between calls, so it cannot notice a repeated or skipped frame. Receiver adds the
// revision, version and snapshot checks.
base::Result<Operation> Open(base::ByteView root_key, const Context& context, base::ByteView frame);

// The controller's end. This build never seals with it.
class Sender {
 public:
  // Copying is deleted, which also rules out moving: one object owns the root key and the revision
  // counter.
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();
  void Close();

 private:
  friend base::Result<std::unique_ptr<Sender>> NewSender(base::ByteView, const ReceiverContext&,
                                                         uint32_t);
  Sender() = default;

  base::Mutex mu_;
  base::SecretBytes root_ GUARDED_BY(mu_);
  ReceiverContext context_ GUARDED_BY(mu_);
  // Set from first_revision, which may not be 0.
  uint32_t next_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

base::Result<std::unique_ptr<Sender>> NewSender(base::ByteView root_key,
                                                const ReceiverContext& context,
                                                uint32_t first_revision);

// Checks order, opens and applies the controller's frames. Thread-safe.
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Opens and applies the next frame; on any error nothing changes.
  base::Result<Operation> Receive(base::ByteView frame);
  // Returns a copy taken at one moment. Inside this class the name hides the constant Snapshot, so
  // member code must write playback::Snapshot for the operation kind.
  StateSnapshot Snapshot();
  // May be called more than once. Afterwards Receive gives ErrReceiverClosed, even for a frame
  // that would otherwise count as replayed.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiver(base::ByteView,
                                                             const ReceiverContext&);
  Receiver() = default;

  base::Mutex mu_;
  base::SecretBytes root_ GUARDED_BY(mu_);
  ReceiverContext context_ GUARDED_BY(mu_);
  // The first frame must have revision 1; unlike a sender, a receiver takes no starting revision.
  uint32_t next_ GUARDED_BY(mu_) = 1;
  // Starts at 0, so the first set-state has BaseVersion 0, and a snapshot sent as the first frame
  // has PlaybackVersion 0.
  uint32_t version_ GUARDED_BY(mu_) = 0;
  // Set-states since the last snapshot. An accepted snapshot sets it back to 0.
  uint32_t mutations_ GUARDED_BY(mu_) = 0;
  playback::State state_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Checks the context before the root key, so when both are wrong the context's error is returned.
base::Result<std::unique_ptr<Receiver>> NewReceiver(base::ByteView root_key,
                                                    const ReceiverContext& context);

}  // namespace kestry::protocol::playback

#endif  // KESTRY_INTERNAL_PROTOCOL_PLAYBACK_PLAYBACK_H_
