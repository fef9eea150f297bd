/*
 * Encodes and checks playback descriptors, operations and encrypted frames, and keeps the
 * receiving side's playback state. Open and Receiver::Receive share one path: decode the frame,
 * bind its header to the local context, derive a key from the root key and the header bytes,
 * decrypt, check the digest, then decode the operation and compare it with the header. Receive
 * adds the revision and snapshot checks before decryption and changes its state only after the
 * last check has passed. Sender and Receiver guard their fields with mu_, and Close wipes the key
 * and the context's byte fields.
 */
#include "internal/protocol/playback/playback.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/featureframe/collab_frame.h"

namespace kestry::protocol::playback {

namespace {

namespace ff = featureframe;
using base::Bytes;
using base::ByteView;
using base::Error;

// Goes into the key derivation in Derive, so both ends of a lane must use exactly the same text.
constexpr std::string_view kSuiteLabel = "KestryFeature/collab.playback.v1/E2EE-v1";

bool ValidDirection(uint32_t d) { return d == InitiatorToResponder || d == ResponderToInitiator; }
// The four-iterator form compares lengths as well, so an id never equals a mere prefix of itself.
bool Equal(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

Error ValidateDescriptor(const ResourceDescriptor& d) {
  if (d.PlaybackID.size() != IDBytes) return ErrIDInvalid;
  if (d.PlaybackGeneration == 0) return ErrGenerationInvalid;
  if (d.MediaSHA256.size() != DigestBytes) return ErrDigestInvalid;
  if (d.DurationMS < 1 || d.DurationMS > MaxDurationMS) return ErrDurationInvalid;
  if (!ValidDirection(d.ControllerDirection)) return ErrDirectionInvalid;
  if (d.SnapshotInterval < 1 || d.SnapshotInterval > MaxSnapshotInterval) {
    return ErrSnapshotIntervalInvalid;
  }
  return {};
}

// Expects a validated descriptor. An encoder error comes back as empty bytes, which in
// UnmarshalResourceDescriptor cannot equal the input and so ends as the non-canonical error.
Bytes EncodeDescriptor(const ResourceDescriptor& d) {
  cbor::Encoder enc(MaxFrameBytes, MaxCiphertextBytes);
  enc.Array(8);
  enc.Uint(ResourceDescriptorKind);
  enc.Uint(Version);
  enc.Bytes(d.PlaybackID);
  enc.Uint(d.PlaybackGeneration);
  enc.Bytes(d.MediaSHA256);
  enc.Uint(d.DurationMS);
  enc.Uint(d.ControllerDirection);
  enc.Uint(d.SnapshotInterval);
  base::Result<Bytes> out = enc.Output();
  return out.ok() ? std::move(out).value() : Bytes();
}

// The operation does not carry the duration; the caller passes it in as the upper bound for the
// position. The state is checked for both kinds, before the kind itself.
Error ValidateOperation(const Operation& op, uint32_t duration) {
  if (op.PlaybackID.size() != IDBytes) return ErrIDInvalid;
  if (op.PlaybackGeneration == 0) return ErrGenerationInvalid;
  if (op.Revision == 0) return ErrRevisionInvalid;
  if (duration < 1 || duration > MaxDurationMS) return ErrDurationInvalid;
  if (op.State.Mode != Paused && op.State.Mode != Playing) return ErrModeInvalid;
  // A position equal to the duration is allowed: that is the end of the media.
  if (op.State.PositionMS > duration) return ErrPositionInvalid;
  if (op.State.RateMilli < MinRateMilli || op.State.RateMilli > MaxRateMilli) {
    return ErrRateInvalid;
  }
  if (op.Kind == SetState) {
    // Base version 4 needs next version 5. The maximum is refused first because adding 1 would
    // wrap to 0, and a next version of 0 would then pass.
    if (op.BaseVersion == UINT32_MAX || op.NextVersion != op.BaseVersion + 1) {
      return ErrVersionTransitionInvalid;
    }
    return {};
  }
  if (op.Kind == Snapshot) return {};
  return ErrOperationKindInvalid;
}

Bytes EncodeOperation(const Operation& op) {
  cbor::Encoder enc(MaxPlaintextBytes, MaxPlaintextBytes);
  // Nine items are common to both kinds: six up to the operation kind and three of state. SetState
  // adds two versions and makes 11, a snapshot adds one and makes 10.
  enc.Array(op.Kind == SetState ? 11 : 10);
  enc.Uint(OperationPayloadKind);
  enc.Uint(Version);
  enc.Bytes(op.PlaybackID);
  enc.Uint(op.PlaybackGeneration);
  enc.Uint(op.Revision);
  enc.Uint(op.Kind);
  if (op.Kind == SetState) {
    enc.Uint(op.BaseVersion);
    enc.Uint(op.NextVersion);
  } else {
    enc.Uint(op.PlaybackVersion);
  }
  enc.Uint(op.State.Mode);
  enc.Uint(op.State.PositionMS);
  enc.Uint(op.State.RateMilli);
  base::Result<Bytes> out = enc.Output();
  return out.ok() ? std::move(out).value() : Bytes();
}

// Checks the header on its own terms; Generation has no rule here and is compared with the context
// in Bind.
Error ValidateHeader(const Header& h) {
  if (h.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  if (h.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
  if (!ValidDirection(h.Direction)) return ErrDirectionInvalid;
  if (h.PlaybackID.size() != IDBytes) return ErrIDInvalid;
  if (h.PlaybackGeneration == 0) return ErrGenerationInvalid;
  if (h.MediaSHA256.size() != DigestBytes || h.PayloadSHA256.size() != DigestBytes) {
    return ErrDigestInvalid;
  }
  if (h.Revision == 0) return ErrRevisionInvalid;
  if (h.OperationKind != SetState && h.OperationKind != Snapshot) return ErrOperationKindInvalid;
  // The ciphertext includes the AEAD tag, so anything shorter than the tag cannot be a sealed
  // payload.
  if (h.CiphertextLength < AEADTagBytes || h.CiphertextLength > MaxCiphertextBytes) {
    return ErrCiphertextLengthInvalid;
  }
  return {};
}

// Adapts this protocol to the shared collab frame templates, which take the record kind, limits,
// error codes, header check and own items from here.
struct FrameTraits {
  using Header = playback::Header;
  static constexpr uint32_t kRecordKind = EncryptedRecordKind;
  // Six of these are the items that EncodeItems writes; the other seven belong to the shared frame
  // layout. Adding an item means changing this count and both item functions together.
  static constexpr uint32_t kItems = 13;
  static constexpr size_t kMaxFrameBytes = MaxFrameBytes;
  static constexpr size_t kMaxCiphertextBytes = MaxCiphertextBytes;
  static constexpr size_t kRootKeyBytes = RootKeyBytes;
  // Within the header's limits a frame stays far below 1024 bytes; the
  // encoder's own frame limit still holds, hence its code.
  static inline const ff::CollabFrameCodes kCodes{
      ErrFrameInvalid,        ErrVersionMismatch,  ErrRecordGenerationInvalid, ErrGrantIDInvalid,
      ErrLaneIDInvalid,       ErrDirectionInvalid, ErrCiphertextLengthInvalid, ErrFrameNonCanonical,
      cbor::ErrFrameTooLarge, ErrRootKeyInvalid};
  static Error ValidateHeader(const Header& h) { return playback::ValidateHeader(h); }
  // The protocol's own items between Direction and CiphertextLength.
  static void EncodeItems(cbor::Encoder& enc, const Header& h) {
    enc.Bytes(h.PlaybackID);
    enc.Uint(h.PlaybackGeneration);
    enc.Bytes(h.MediaSHA256);
    enc.Uint(h.Revision);
    enc.Uint(h.OperationKind);
    enc.Bytes(h.PayloadSHA256);
  }
  // Must read in the order in which EncodeItems writes. Only types and lengths are settled here;
  // zero revisions and unknown operation kinds are left to ValidateHeader.
  static Error DecodeItems(cbor::Decoder& dec, Header& h) {
    KESTRY_ASSIGN_OR_RETURN(h.PlaybackID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.PlaybackGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.MediaSHA256, dec.BytesExact(DigestBytes, ErrDigestInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.Revision, dec.Uint32(ErrRevisionInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.OperationKind, dec.Uint32(ErrOperationKindInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.PayloadSHA256, dec.BytesExact(DigestBytes, ErrDigestInvalid));
    return {};
  }
};

using DecodedFrame = ff::DecodedCollabFrame<Header>;

Error DecodeFrame(ByteView frame, DecodedFrame& out) {
  return ff::DecodeCollabFrame<FrameTraits>(frame, out);
}

// Borrows the descriptor's rules by building one from the context. The closing 1 is merely an
// interval that passes, since the real one lives in ReceiverContext and is checked there.
Error ValidateContext(const Context& c) {
  if (c.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  if (c.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
  return ValidateDescriptor(
      {c.PlaybackID, c.PlaybackGeneration, c.MediaSHA256, c.DurationMS, c.Direction, 1});
}

Error ValidateReceiverContext(const ReceiverContext& c) {
  KESTRY_RETURN_IF_ERROR(ValidateContext(c.Context));
  // Operations may flow only from the controlling side, so the lane's direction has to be the
  // controller's.
  if (c.Context.Direction != c.ControllerDirection) return ErrControllerDirectionMismatch;
  if (c.SnapshotInterval < 1 || c.SnapshotInterval > MaxSnapshotInterval) {
    return ErrSnapshotIntervalInvalid;
  }
  return {};
}

// Open's steps after decoding and binding.
base::Result<Operation> OpenDecoded(ByteView root_key, const Context& context,
                                    const DecodedFrame& frame) {
  // The header bytes feed the key derivation and are also passed as associated data when the
  // payload is opened, which ties the ciphertext to this exact header.
  KESTRY_ASSIGN_OR_RETURN(ff::KeyMaterial material, Derive(root_key, frame.aad));
  KESTRY_ASSIGN_OR_RETURN(
      base::SecretBytes plaintext,
      ff::OpenSealed(material, frame.aad, frame.ciphertext, ErrAuthenticationFailed));
  // The digest in the header covers the plaintext, so it can be compared only after decryption,
  // and it is compared before the plaintext is parsed.
  if (!ff::MatchesPayloadDigest(plaintext.view(), frame.header.PayloadSHA256)) {
    return ErrPayloadDigestMismatch;
  }
  // The duration comes from the local context and not from the frame, so a sender cannot widen the
  // range of positions.
  KESTRY_ASSIGN_OR_RETURN(Operation op, UnmarshalOperation(plaintext.view(), context.DurationMS));
  const Header& h = frame.header;
  // The payload repeats four header fields. Receive has already judged revision and kind from the
  // header, so a payload that disagreed would escape those decisions.
  if (!Equal(op.PlaybackID, h.PlaybackID) || op.PlaybackGeneration != h.PlaybackGeneration ||
      op.Revision != h.Revision || op.Kind != h.OperationKind) {
    return ErrOperationBindingMismatch;
  }
  return op;
}

// Clears the four byte fields; the context's numbers stay as they are.
void WipeContext(ReceiverContext& c) {
  base::Wipe(c.Context.GrantID);
  base::Wipe(c.Context.LaneID);
  base::Wipe(c.Context.PlaybackID);
  base::Wipe(c.Context.MediaSHA256);
}

}  // namespace

std::string_view SuiteLabel() { return kSuiteLabel; }

base::Result<Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d) {
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  return EncodeDescriptor(d);
}

base::Result<ResourceDescriptor> UnmarshalResourceDescriptor(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec,
                          cbor::NewDecoderWithLimits(data, MaxFrameBytes, MaxCiphertextBytes));
  ResourceDescriptor d;
  KESTRY_RETURN_IF_ERROR(dec.Array(8, ErrResourceDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(ResourceDescriptorKind, ErrResourceDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(d.PlaybackID, dec.BytesExact(IDBytes, ErrIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.PlaybackGeneration, dec.Uint32(ErrGenerationInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.MediaSHA256, dec.BytesExact(DigestBytes, ErrDigestInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.DurationMS, dec.Uint32(ErrDurationInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.ControllerDirection, dec.Uint32(ErrDirectionInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.SnapshotInterval, dec.Uint32(ErrSnapshotIntervalInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  // Accepts a single encoding per descriptor, so equal descriptors also have equal bytes.
  if (!Equal(EncodeDescriptor(d), data)) return ErrResourceDescriptorNonCanonical;
  return d;
}

base::Result<Bytes> MarshalOperation(const Operation& op, uint32_t duration_ms) {
  KESTRY_RETURN_IF_ERROR(ValidateOperation(op, duration_ms));
  return EncodeOperation(op);
}

base::Result<Operation> UnmarshalOperation(ByteView data, uint32_t duration_ms) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec,
                          cbor::NewDecoderWithLimits(data, MaxPlaintextBytes, MaxPlaintextBytes));
  Operation op;
  // The count is read first but can be judged only once the operation kind is known, as either 10
  // or 11 may be right.
  KESTRY_ASSIGN_OR_RETURN(uint32_t count, dec.ArrayLength(ErrOperationInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(OperationPayloadKind, ErrOperationInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(op.PlaybackID, dec.BytesExact(IDBytes, ErrIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(op.PlaybackGeneration, dec.Uint32(ErrGenerationInvalid));
  KESTRY_ASSIGN_OR_RETURN(op.Revision, dec.Uint32(ErrRevisionInvalid));
  KESTRY_ASSIGN_OR_RETURN(op.Kind, dec.Uint32(ErrOperationKindInvalid));
  if (op.Kind == SetState) {
    // Checked before the versions are read: a SetState in a ten-item array fails as an invalid
    // operation, not with a version error.
    if (count != 11) return ErrOperationInvalid;
    KESTRY_ASSIGN_OR_RETURN(op.BaseVersion, dec.Uint32(ErrBaseVersionInvalid));
    KESTRY_ASSIGN_OR_RETURN(op.NextVersion, dec.Uint32(ErrNextVersionInvalid));
  } else if (op.Kind == Snapshot) {
    if (count != 10) return ErrOperationInvalid;
    KESTRY_ASSIGN_OR_RETURN(op.PlaybackVersion, dec.Uint32(ErrStateVersionInvalid));
  } else {
    return ErrOperationKindInvalid;
  }
  KESTRY_ASSIGN_OR_RETURN(op.State.Mode, dec.Uint32(ErrModeInvalid));
  KESTRY_ASSIGN_OR_RETURN(op.State.PositionMS, dec.Uint32(ErrPositionInvalid));
  KESTRY_ASSIGN_OR_RETURN(op.State.RateMilli, dec.Uint32(ErrRateInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(ValidateOperation(op, duration_ms));
  Bytes again = EncodeOperation(op);
  // The result is stored so that the second copy of the plaintext is wiped on both outcomes before
  // the function returns.
  const bool canonical = Equal(again, data);
  base::Wipe(again);
  if (!canonical) return ErrOperationNonCanonical;
  return op;
}

base::Result<Bytes> MarshalAAD(const Header& h) { return ff::MarshalCollabAAD<FrameTraits>(h); }

base::Result<Bytes> MarshalEncrypted(const EncryptedRecord& record) {
  return ff::MarshalCollabFrame<FrameTraits>(record.Header, record.Ciphertext);
}

// Checks the frame's form but does not decrypt, so the header and ciphertext it returns are not
// yet authenticated.
base::Result<EncryptedRecord> UnmarshalEncrypted(ByteView frame) {
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(DecodeFrame(frame, decoded));
  return ff::CollabRecordFrom<EncryptedRecord>(decoded);
}

// The key depends on the header bytes too, so frames with different headers do not share a
// derivation input.
base::Result<ff::KeyMaterial> Derive(ByteView root_key, ByteView aad) {
  return ff::DeriveFormB(root_key, kSuiteLabel, aad, ErrRootKeyInvalid);
}

// Compares a decoded header with what the receiver expects, field by field, so the first
// difference picks the error. Playback id, playback generation and media digest together name the
// resource and share one code.
Error Bind(const Header& h, const Context& c) {
  if (h.Generation != c.Generation) return ErrGenerationMismatch;
  if (!Equal(h.GrantID, c.GrantID)) return ErrGrantBindingMismatch;
  if (!Equal(h.LaneID, c.LaneID)) return ErrLaneBindingMismatch;
  if (h.Direction != c.Direction) return ErrDirectionMismatch;
  if (!Equal(h.PlaybackID, c.PlaybackID) || h.PlaybackGeneration != c.PlaybackGeneration ||
      !Equal(h.MediaSHA256, c.MediaSHA256)) {
    return ErrResourceBindingMismatch;
  }
  return {};
}

// Keeps no state: the same frame opens again on each call, and neither revision order nor snapshot
// intervals are checked. A caller that needs those uses Receiver. Errors in the context or key
// length are reported before the frame is looked at.
base::Result<Operation> Open(ByteView root_key, const Context& context, ByteView frame) {
  KESTRY_RETURN_IF_ERROR(ValidateContext(context));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(DecodeFrame(frame, decoded));
  KESTRY_RETURN_IF_ERROR(Bind(decoded.header, context));
  return OpenDecoded(root_key, context, decoded);
}

// ---- Sender ----

base::Result<std::unique_ptr<Sender>> NewSender(ByteView root_key, const ReceiverContext& context,
                                                uint32_t first_revision) {
  KESTRY_RETURN_IF_ERROR(ValidateReceiverContext(context));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  // ValidateHeader refuses revision 0, so a sender must not start there.
  if (first_revision == 0) return ErrRevisionInvalid;
  std::unique_ptr<Sender> s(new Sender());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(s->mu_);
  s->root_ = base::SecretBytes(root_key);
  s->context_ = context;
  s->next_ = first_revision;
  // The pointer moves into the result before the lock is released. The mutex sits in the heap
  // object, which the result then owns, so the unlock still reaches a live mutex.
  return s;
}

Sender::~Sender() { Close(); }

void Sender::Close() {
  base::MutexLock lock(mu_);
  // The destructor calls Close again after an explicit Close; this makes the second call do
  // nothing.
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  WipeContext(context_);
  next_ = 0;
}

// ---- Receiver ----

base::Result<std::unique_ptr<Receiver>> NewReceiver(ByteView root_key,
                                                    const ReceiverContext& context) {
  KESTRY_RETURN_IF_ERROR(ValidateReceiverContext(context));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  std::unique_ptr<Receiver> r(new Receiver());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(r->mu_);
  r->root_ = base::SecretBytes(root_key);
  r->context_ = context;
  return r;
}

Receiver::~Receiver() { Close(); }

// Holds the lock from decoding to the state update, so concurrent calls run one after another.
// Each refusal returns before any field changes: after a bad frame for revision 7, a good frame
// for revision 7 is still accepted.
base::Result<Operation> Receiver::Receive(ByteView frame) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrReceiverClosed;
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(DecodeFrame(frame, decoded));
  const Header& h = decoded.header;
  KESTRY_RETURN_IF_ERROR(Bind(h, context_.Context));
  // Runs before decryption, so replayed or early frames cost no key derivation. The header is not
  // authenticated yet at this point, but nothing from it is stored.
  switch (ff::CheckOrder(h.Revision, next_)) {
    case ff::Order::kReplayed:
      return ErrRevisionReplayed;
    case ff::Order::kGap:
      return ErrRevisionGap;
    case ff::Order::kExpected:
      break;
  }
  // mutations_ counts the SetState operations applied since the last snapshot. Passed with the
  // interval and the frame's kind, it decides whether a snapshot has to come now instead.
  if (ff::SnapshotRequired(h.OperationKind, playback::Snapshot, mutations_,
                           context_.SnapshotInterval)) {
    return ErrSnapshotRequired;
  }
  KESTRY_ASSIGN_OR_RETURN(Operation op, OpenDecoded(root_.view(), context_.Context, decoded));
  if (op.Kind == SetState) {
    // Each change must build on the version held here. With version_ at 4, only base version 4 is
    // accepted, and ValidateOperation has already ensured that the next version is 5.
    if (op.BaseVersion != version_) return ErrVersionConflict;
    state_ = op.State;
    version_ = op.NextVersion;
    ++mutations_;
  } else {
    // A snapshot does not overwrite the state; it must confirm the version and state already held.
    // If it matches, the count restarts and further changes may follow.
    if (op.PlaybackVersion != version_ || !(op.State == state_)) return ErrSnapshotMismatch;
    mutations_ = 0;
  }
  // Comes last, so that a version conflict or snapshot mismatch leaves the same revision expected.
  next_ = ff::Advance(h.Revision);
  return op;
}

// Copies all four values under one lock, so they belong to the same moment and never show a
// half-applied operation.
StateSnapshot Receiver::Snapshot() {
  base::MutexLock lock(mu_);
  return StateSnapshot{next_, version_, mutations_, state_};
}

// Waits for a Receive in progress to finish, since both take the lock. Afterwards Receive returns
// ErrReceiverClosed, while Snapshot still works and reports zeros and a default state.
void Receiver::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  WipeContext(context_);
  next_ = 0;
  version_ = 0;
  mutations_ = 0;
  state_ = State{};
}

}  // namespace kestry::protocol::playback
