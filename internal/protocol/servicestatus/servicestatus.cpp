/*
 * Encodes, checks, seals and opens status snapshots of one service, and supplies the sending and
 * receiving ends for a stream of them. Descriptors and snapshots are encoded here by hand. Frames,
 * key derivation and both ends come from the diagnosticstream templates, which Traits fills with
 * this protocol's fields, limits and error codes. Values go into a Snapshot, through Sender and
 * SealNext, and leave as a frame; Receiver takes the reverse path through ReceiveNext. The state
 * of a stream lives in end_, which the factory functions start only after context and root key
 * have been checked.
 */
#include "internal/protocol/servicestatus/servicestatus.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/diagnosticstream/diagnosticstream.h"
#include "internal/protocol/featureframe/stream.h"

namespace kestry::protocol::servicestatus {

namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

// Codes that callers see by text only.
#define KESTRY_SS_CODE(name, text) const Error name = Error::New("SERVICE_STATUS_" text)
// The macro joins two literals, so its second argument must be a string literal; this code reads
// SERVICE_STATUS_RESOURCE_DESCRIPTOR_INVALID. The names are local to this file, the texts are what
// callers can compare.
KESTRY_SS_CODE(ErrDescriptorInvalid, "RESOURCE_DESCRIPTOR_INVALID");
KESTRY_SS_CODE(ErrDescriptorNonCanonical, "RESOURCE_DESCRIPTOR_NON_CANONICAL");
KESTRY_SS_CODE(ErrSnapshotInvalid, "SNAPSHOT_INVALID");
KESTRY_SS_CODE(ErrSnapshotNonCanonical, "SNAPSHOT_NON_CANONICAL");
KESTRY_SS_CODE(ErrPlaintextTooLarge, "PLAINTEXT_TOO_LARGE");
KESTRY_SS_CODE(ErrFrameInvalid, "FRAME_INVALID");
KESTRY_SS_CODE(ErrFrameNonCanonical, "FRAME_NON_CANONICAL");
KESTRY_SS_CODE(ErrFrameTooLarge, "FRAME_TOO_LARGE");
KESTRY_SS_CODE(ErrVersionMismatch, "VERSION_MISMATCH");
KESTRY_SS_CODE(ErrIDInvalid, "ID_INVALID");
KESTRY_SS_CODE(ErrGenerationInvalid, "GENERATION_INVALID");
KESTRY_SS_CODE(ErrDirectionInvalid, "DIRECTION_INVALID");
KESTRY_SS_CODE(ErrServiceIdentifierInvalid, "SERVICE_IDENTIFIER_INVALID");
KESTRY_SS_CODE(ErrFieldSetInvalid, "FIELD_SET_INVALID");
KESTRY_SS_CODE(ErrIntervalInvalid, "INTERVAL_INVALID");
KESTRY_SS_CODE(ErrSnapshotLimitInvalid, "SNAPSHOT_LIMIT_INVALID");
KESTRY_SS_CODE(ErrByteLimitInvalid, "BYTE_LIMIT_INVALID");
KESTRY_SS_CODE(ErrRevisionInvalid, "REVISION_INVALID");
KESTRY_SS_CODE(ErrStatusInvalid, "STATUS_INVALID");
KESTRY_SS_CODE(ErrReasonInvalid, "REASON_INVALID");
KESTRY_SS_CODE(ErrLifecycleInvalid, "LIFECYCLE_INVALID");
KESTRY_SS_CODE(ErrStartupModeInvalid, "STARTUP_MODE_INVALID");
KESTRY_SS_CODE(ErrHealthInvalid, "HEALTH_INVALID");
KESTRY_SS_CODE(ErrRestartCountInvalid, "RESTART_COUNT_INVALID");
KESTRY_SS_CODE(ErrValuesInvalid, "VALUES_INVALID");
KESTRY_SS_CODE(ErrUnavailableRedaction, "UNAVAILABLE_REDACTION_INVALID");
KESTRY_SS_CODE(ErrRecordGenerationInvalid, "RECORD_GENERATION_INVALID");
KESTRY_SS_CODE(ErrGrantIDInvalid, "GRANT_ID_INVALID");
KESTRY_SS_CODE(ErrLaneIDInvalid, "LANE_ID_INVALID");
KESTRY_SS_CODE(ErrDigestInvalid, "DIGEST_INVALID");
KESTRY_SS_CODE(ErrCiphertextLengthInvalid, "CIPHERTEXT_LENGTH_INVALID");
KESTRY_SS_CODE(ErrSessionGenerationInvalid, "SESSION_GENERATION_INVALID");
KESTRY_SS_CODE(ErrProducerDirectionMismatch, "PRODUCER_DIRECTION_MISMATCH");
KESTRY_SS_CODE(ErrSessionGenerationMismatch, "SESSION_GENERATION_MISMATCH");
KESTRY_SS_CODE(ErrGrantBindingMismatch, "GRANT_BINDING_MISMATCH");
KESTRY_SS_CODE(ErrLaneBindingMismatch, "LANE_BINDING_MISMATCH");
KESTRY_SS_CODE(ErrDirectionMismatch, "DIRECTION_MISMATCH");
KESTRY_SS_CODE(ErrResourceBindingMismatch, "RESOURCE_BINDING_MISMATCH");
KESTRY_SS_CODE(ErrAuthenticationFailed, "AUTHENTICATION_FAILED");
KESTRY_SS_CODE(ErrPayloadDigestMismatch, "PAYLOAD_DIGEST_MISMATCH");
KESTRY_SS_CODE(ErrSnapshotBindingMismatch, "SNAPSHOT_BINDING_MISMATCH");
KESTRY_SS_CODE(ErrRevisionExhausted, "REVISION_EXHAUSTED");
KESTRY_SS_CODE(ErrRevisionReplayed, "REVISION_REPLAYED");
KESTRY_SS_CODE(ErrRevisionGap, "REVISION_GAP");
#undef KESTRY_SS_CODE

// Encoder and decoder are given the same limits, so what one writes the other can read. The record
// limits serve the descriptor here, the plaintext limit the snapshot.
constexpr int64_t kRecordFrameLimit = 1024;
constexpr int64_t kRecordByteStringLimit = 528;
constexpr int64_t kPlaintextLimit = 512;

// The descriptor's rules on its resource items, shared by descriptor,
// header and context checks.
Error ValidateResource(ByteView id, uint32_t generation, uint32_t direction, uint32_t service,
                       uint32_t field_set, uint32_t interval, uint32_t max_snapshots,
                       uint32_t max_sealed_bytes) {
  // The first broken rule decides the code: a wrong ID length together with generation 0 reports
  // ErrIDInvalid. Callers reach this with a descriptor, a context or a frame header, so a change
  // here affects all three.
  if (id.size() != IDBytes) return ErrIDInvalid;
  if (generation == 0) return ErrGenerationInvalid;
  if (direction != InitiatorToResponder && direction != ResponderToInitiator) {
    return ErrDirectionInvalid;
  }
  if (service != ServiceKestryRuntime) return ErrServiceIdentifierInvalid;
  if (field_set != FieldSetV1) return ErrFieldSetInvalid;
  // Both bounds are inclusive here and in the two limits below.
  if (interval < MinimumIntervalMS || interval > MaximumIntervalMS) return ErrIntervalInvalid;
  if (max_snapshots < 1 || max_snapshots > MaximumSnapshots) return ErrSnapshotLimitInvalid;
  if (max_sealed_bytes < 1 || max_sealed_bytes > MaxFeatureBytes) return ErrByteLimitInvalid;
  // An empty Error means success, which is what the "if (err)" tests further down rely on.
  return {};
}

// The numbers are passed by position and share one type, so two swapped arguments would still
// compile. ProducerDirection takes the place that Direction has in a context.
Error ValidateDescriptor(const ResourceDescriptor& d) {
  return ValidateResource(d.StatusID, d.StatusGeneration, d.ProducerDirection, d.ServiceIdentifier,
                          d.FieldSet, d.MinimumIntervalMS, d.MaximumSnapshots,
                          d.MaximumSealedBytes);
}

// Filled by position: the order must follow the members of Values.
Values ValuesOf(const Snapshot& s) {
  return {s.Status, s.ReasonCode, s.Lifecycle, s.StartupMode, s.Health, s.RestartCount};
}

// Identity, revision and field set are checked before the values, so a snapshot with revision 0
// and a bad status reports ErrRevisionInvalid.
Error ValidateSnapshot(const Snapshot& s) {
  if (s.StatusID.size() != IDBytes) return ErrIDInvalid;
  if (s.StatusGeneration == 0) return ErrGenerationInvalid;
  if (s.Revision == 0) return ErrRevisionInvalid;
  if (s.FieldSet != FieldSetV1) return ErrFieldSetInvalid;
  return ValidateValues(ValuesOf(s));
}

// Session, grant and lane come first, then the same resource rules a descriptor has to meet.
Error ValidateContext(const Context& c) {
  if (c.Generation == 0) return ErrSessionGenerationInvalid;
  if (c.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  if (c.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
  return ValidateResource(c.StatusID, c.StatusGeneration, c.Direction, c.ServiceIdentifier,
                          c.FieldSet, c.MinimumIntervalMS, c.MaximumSnapshots,
                          c.MaximumSealedBytes);
}

// The byte budget of a stream: the descriptor's, never above the cap.
uint64_t ByteBudget(const Context& c) {
  // The type is named because std::min needs both arguments alike. For a context that passed
  // ValidateContext the first argument is already within the cap.
  return std::min<uint64_t>(c.MaximumSealedBytes, MaxFeatureBytes);
}

// The frame record, sender and receiver on the diagnostics stream template.
struct Traits : diagnosticstream::SnapshotTraits<Traits> {
  using Header = servicestatus::Header;
  using Record = EncryptedRecord;
  using Context = servicestatus::Context;
  using Payload = servicestatus::Snapshot;
  using Step = diagnosticstream::Step;
  static constexpr uint32_t kRecordKind = EncryptedRecordKind;
  static constexpr uint32_t kItems = 16;
  static constexpr size_t kMaxFrameBytes = MaxFrameBytes;
  static constexpr size_t kMaxCiphertextBytes = MaxCiphertextBytes;
  static constexpr size_t kRootKeyBytes = RootKeyBytes;
  static constexpr std::string_view kSuiteLabel = SuiteLabel;
  // Pointers to members: they tell the shared templates which context field limits the number of
  // snapshots and which header field is the stream's counter.
  static constexpr auto kLimit = &Context::MaximumSnapshots;
  static constexpr auto kCounter = &Header::Revision;
  static constexpr bool kPrepareFailureCloses = false;
  static constexpr bool kSealFailureCloses = false;
  // Every rule that needs no decoding first, the pace once the frame is in order.
  static constexpr Step kReceiveOrder[] = {Step::Count,    Step::FrameSize, Step::Budget,
                                           Step::Lifetime, Step::Decode,    Step::Interval,
                                           Step::Open};
  // This table and those below are filled by position. Two swapped codes would compile and make
  // the templates report the wrong error.
  static inline const diagnosticstream::FrameCodes kFrameCodes{
      ErrFrameTooLarge,           ErrFrameInvalid,   ErrVersionMismatch,
      ErrRecordGenerationInvalid, ErrGrantIDInvalid, ErrLaneIDInvalid,
      ErrDirectionInvalid,        ErrDigestInvalid,  ErrCiphertextLengthInvalid,
      ErrFrameNonCanonical,       ErrRootKeyInvalid};
  static inline const featureframe::PayloadCodes kPayloadCodes{
      ErrRootKeyInvalid, ErrAuthenticationFailed, ErrPayloadDigestMismatch};
  // In the order exhausted, replayed, gap: no revision left, one already passed, one too far
  // ahead.
  static inline const featureframe::CounterCodes kCounterCodes{ErrRevisionExhausted,
                                                               ErrRevisionReplayed, ErrRevisionGap};
  // Two separate limits, one on total duration and one on idle time, each with its own code.
  static inline const featureframe::LifetimeRule kLifetime{MaxDurationMS, IdleTimeoutMS,
                                                           ErrDurationExceeded, ErrIdleTimeout};
  static inline const diagnosticstream::LimitCodes kLimitCodes{
      ErrSnapshotLimit, ErrIntervalNotElapsed, ErrFeatureBytesExceeded};
  static inline const diagnosticstream::BindCodes kBindCodes{
      ErrSessionGenerationMismatch, ErrGrantBindingMismatch, ErrLaneBindingMismatch,
      ErrDirectionMismatch, ErrResourceBindingMismatch};
  static inline const diagnosticstream::SnapshotCodes kSnapshotCodes{ErrSnapshotBindingMismatch,
                                                                     ErrRevisionInvalid};
  // These are references, so the templates return the existing Error objects and no second copy is
  // made.
  static inline const Error& kSenderClosed = ErrSenderClosed;
  static inline const Error& kReceiverClosed = ErrReceiverClosed;
  static inline const Error& kProducerDirectionMismatch = ErrProducerDirectionMismatch;

  // Returns a reference, const when x is const, so a caller can read the ID or change it in place.
  template <typename T>
  static auto& ResourceID(T& x) {
    return x.StatusID;
  }
  // std::tie builds a tuple of references, so header and context can be compared in one step
  // without copying. All seven fields share ErrResourceBindingMismatch; the direction is left out
  // because it has its own code. The tuple must not outlive x.
  template <typename T>
  static auto ResourceBinding(T& x) {
    return std::tie(x.StatusID, x.StatusGeneration, x.ServiceIdentifier, x.FieldSet,
                    x.MinimumIntervalMS, x.MaximumSnapshots, x.MaximumSealedBytes);
  }
  // The shorter set of fields that a snapshot shares with the context; a snapshot carries no
  // interval or limits.
  template <typename T>
  static auto SnapshotBinding(T& x) {
    return std::tie(x.StatusID, x.StatusGeneration, x.FieldSet);
  }
  // Adds to the shared resource rules the one item a context does not have, the revision, which
  // starts at 1.
  static Error ValidateItems(const Header& h) {
    KESTRY_RETURN_IF_ERROR(ValidateResource(h.StatusID, h.StatusGeneration, h.Direction,
                                            h.ServiceIdentifier, h.FieldSet, h.MinimumIntervalMS,
                                            h.MaximumSnapshots, h.MaximumSealedBytes));
    if (h.Revision == 0) return ErrRevisionInvalid;
    return {};
  }
  // The namespace is needed: a plain ValidateContext would find this member and call itself
  // without end. The same goes for ValidateSnapshot and ByteBudget.
  static Error ValidateContext(const Context& c) { return servicestatus::ValidateContext(c); }
  static Error ValidateSnapshot(const Snapshot& s) { return servicestatus::ValidateSnapshot(s); }
  // These eight items and their order are part of the frame format. DecodeItems must read them in
  // the same order, and a change to one side alone breaks frames between the two ends.
  static void EncodeItems(cbor::Encoder& enc, const Header& h) {
    enc.Bytes(h.StatusID);
    enc.Uint(h.StatusGeneration);
    enc.Uint(h.ServiceIdentifier);
    enc.Uint(h.FieldSet);
    enc.Uint(h.MinimumIntervalMS);
    enc.Uint(h.MaximumSnapshots);
    enc.Uint(h.MaximumSealedBytes);
    enc.Uint(h.Revision);
  }
  // Checks the ID length and that each number is a 32-bit unsigned integer. Ranges are left to
  // ValidateItems, which uses the same codes, so a bad interval reports ErrIntervalInvalid from
  // either place.
  static Error DecodeItems(cbor::Decoder& dec, Header& h) {
    KESTRY_ASSIGN_OR_RETURN(h.StatusID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.StatusGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.ServiceIdentifier, dec.Uint32(ErrServiceIdentifierInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.FieldSet, dec.Uint32(ErrFieldSetInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.MinimumIntervalMS, dec.Uint32(ErrIntervalInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.MaximumSnapshots, dec.Uint32(ErrSnapshotLimitInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.MaximumSealedBytes, dec.Uint32(ErrByteLimitInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.Revision, dec.Uint32(ErrRevisionInvalid));
    return {};
  }
  static Result<Snapshot> UnmarshalPayload(ByteView data) { return UnmarshalSnapshot(data); }
  static Result<Bytes> MarshalPayload(const Snapshot& s) { return MarshalSnapshot(s); }
  static void WipePayload(Snapshot& s) { WipeSnapshot(s); }
  static uint64_t ByteBudget(const Context& c) { return servicestatus::ByteBudget(c); }
};

}  // namespace

// The ID is wiped before the assignment, which would otherwise drop its old bytes without erasing
// them. The assignment then resets the remaining fields.
void WipeSnapshot(Snapshot& s) {
  base::Wipe(s.StatusID);
  s = Snapshot{};
}

// Accepts two shapes. A complete status has no reason and every value in range; an unavailable one
// has a reason and fixed placeholders for the rest. Any other status gives ErrStatusInvalid.
Error ValidateValues(const Values& v) {
  if (v.Status == StatusComplete) {
    // The range checks depend on each set of constants being numbered without gaps from its first
    // to its last name. A new value outside those ends is refused until the bound here is moved.
    if (v.ReasonCode != ReasonNone || v.Lifecycle < LifecycleStopped ||
        v.Lifecycle > LifecycleUnknown || v.StartupMode < StartupDisabled ||
        v.StartupMode > StartupUnknown || v.Health < HealthHealthy || v.Health > HealthUnknown ||
        v.RestartCount > MaxRestartCount) {
      return ErrValuesInvalid;
    }
    return {};
  }
  if (v.Status == StatusUnavailable) {
    // The reason dictates the lifecycle: ReasonNotInstalled calls for LifecycleNotInstalled, the
    // other reasons for LifecycleUnknown.
    const uint32_t lifecycle =
        v.ReasonCode == ReasonNotInstalled ? LifecycleNotInstalled : LifecycleUnknown;
    // An unavailable status may tell nothing beyond its reason. A restart count of 3 or a known
    // health value is refused, so the sender has to blank them first.
    if (v.ReasonCode < ReasonNotInstalled || v.ReasonCode > ReasonSourceInvalid ||
        v.StartupMode != StartupUnknown || v.Health != HealthUnknown || v.RestartCount != 0 ||
        v.Lifecycle != lifecycle) {
      return ErrUnavailableRedaction;
    }
    return {};
  }
  return ErrStatusInvalid;
}

// Validation comes first, so a descriptor that breaks a rule yields an error and no bytes.
// UnmarshalResourceDescriptor also calls this to get the canonical form.
Result<Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d) {
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  cbor::Encoder enc(kRecordFrameLimit, kRecordByteStringLimit);
  // Kind and version plus the eight fields below. The count must match both the calls that follow
  // and the Array(10) in the decoder.
  enc.Array(10);
  enc.Uint(ResourceDescriptorKind);
  enc.Uint(Version);
  enc.Bytes(d.StatusID);
  enc.Uint(d.StatusGeneration);
  enc.Uint(d.ProducerDirection);
  enc.Uint(d.ServiceIdentifier);
  enc.Uint(d.FieldSet);
  enc.Uint(d.MinimumIntervalMS);
  enc.Uint(d.MaximumSnapshots);
  enc.Uint(d.MaximumSealedBytes);
  return enc.Output();
}

// Decodes field by field, applies the same rules as the writer, then encodes the result again and
// compares it with the input.
Result<ResourceDescriptor> UnmarshalResourceDescriptor(ByteView data) {
  // Size is settled before a decoder is made; empty input gets the same code as an oversized one.
  if (data.empty() || data.size() > MaxFrameBytes) return ErrDescriptorInvalid;
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoderWithLimits(data, kRecordFrameLimit,
                                                                        kRecordByteStringLimit));
  ResourceDescriptor d;
  // The lambda gives every failure one exit, so a partly filled descriptor passes through the wipe
  // below. The macros return from the lambda, not from the function.
  Error err = [&]() -> Error {
    KESTRY_RETURN_IF_ERROR(dec.Array(10, ErrDescriptorInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(ResourceDescriptorKind, ErrDescriptorInvalid));
    // Version has its own code, so a caller can tell another protocol version from malformed
    // input.
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(d.StatusID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.StatusGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.ProducerDirection, dec.Uint32(ErrDirectionInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.ServiceIdentifier, dec.Uint32(ErrServiceIdentifierInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.FieldSet, dec.Uint32(ErrFieldSetInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.MinimumIntervalMS, dec.Uint32(ErrIntervalInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.MaximumSnapshots, dec.Uint32(ErrSnapshotLimitInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.MaximumSealedBytes, dec.Uint32(ErrByteLimitInvalid));
    // Refuses bytes left over after the tenth item.
    KESTRY_RETURN_IF_ERROR(dec.Done());
    KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
    // Leaves one accepted byte form for each descriptor. CBOR can spell the integer 1 as 01 or as
    // 18 01, and only the spelling the encoder writes can match.
    Result<Bytes> again = MarshalResourceDescriptor(d);
    if (!diagnosticstream::MatchesEncoding(again, data)) return ErrDescriptorNonCanonical;
    return {};
  }();
  if (err) {
    // The ID is the only field wiped here; the rest are plain numbers that go away with d.
    base::Wipe(d.StatusID);
    return err;
  }
  return d;
}

// Refuses an invalid snapshot before encoding, so sealed plaintext meets the same rules that
// UnmarshalSnapshot applies on the other end.
Result<Bytes> MarshalSnapshot(const Snapshot& s) {
  KESTRY_RETURN_IF_ERROR(ValidateSnapshot(s));
  cbor::Encoder enc(kPlaintextLimit, kPlaintextLimit);
  // Kind and version plus ten fields. Their order must stay the same as in UnmarshalSnapshot.
  enc.Array(12);
  enc.Uint(SnapshotPayloadKind);
  enc.Uint(Version);
  enc.Bytes(s.StatusID);
  enc.Uint(s.StatusGeneration);
  enc.Uint(s.Revision);
  enc.Uint(s.FieldSet);
  enc.Uint(s.Status);
  enc.Uint(s.ReasonCode);
  enc.Uint(s.Lifecycle);
  enc.Uint(s.StartupMode);
  enc.Uint(s.Health);
  enc.Uint(s.RestartCount);
  return enc.Output();
}

Result<Snapshot> UnmarshalSnapshot(ByteView data) {
  // Empty input shares the code of oversized input, although nothing is too large in that case.
  if (data.empty() || data.size() > MaxPlaintextBytes) return ErrPlaintextTooLarge;
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec,
                          cbor::NewDecoderWithLimits(data, kPlaintextLimit, kPlaintextLimit));
  Snapshot s;
  // Works like the descriptor's reader: one exit for all failures, so a half-decoded snapshot is
  // wiped.
  Error err = [&]() -> Error {
    KESTRY_RETURN_IF_ERROR(dec.Array(12, ErrSnapshotInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(SnapshotPayloadKind, ErrSnapshotInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(s.StatusID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.StatusGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.Revision, dec.Uint32(ErrRevisionInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.FieldSet, dec.Uint32(ErrFieldSetInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.Status, dec.Uint32(ErrStatusInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.ReasonCode, dec.Uint32(ErrReasonInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.Lifecycle, dec.Uint32(ErrLifecycleInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.StartupMode, dec.Uint32(ErrStartupModeInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.Health, dec.Uint32(ErrHealthInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.RestartCount, dec.Uint32(ErrRestartCountInvalid));
    KESTRY_RETURN_IF_ERROR(dec.Done());
    // The decoder has checked types alone so far. This applies ranges and the rules between
    // fields, such as an unavailable status with restart count 0.
    KESTRY_RETURN_IF_ERROR(ValidateSnapshot(s));
    Result<Bytes> again = MarshalSnapshot(s);
    if (!diagnosticstream::MatchesEncoding(again, data)) return ErrSnapshotNonCanonical;
    return {};
  }();
  if (err) {
    // Clears the whole snapshot, since status values may already have been decoded when a later
    // field failed.
    WipeSnapshot(s);
    return err;
  }
  return s;
}

Result<Bytes> MarshalAAD(const Header& h) { return diagnosticstream::MarshalAAD<Traits>(h); }

Result<Bytes> MarshalEncrypted(const EncryptedRecord& r) {
  return diagnosticstream::MarshalEncrypted<Traits>(r);
}

Result<EncryptedRecord> UnmarshalEncrypted(ByteView data) {
  return diagnosticstream::UnmarshalEncrypted<Traits>(data);
}

// Takes the header itself, not its encoded bytes as the playback version does.
Result<KeyMaterial> Derive(ByteView root_key, const Header& h) {
  return diagnosticstream::Derive<Traits>(root_key, h);
}

// For a single snapshot: it has no stream state, so the revision comes from the caller's snapshot.
// Sender::Seal works from end_ instead.
Result<Bytes> Seal(ByteView root_key, const Context& ctx, const Snapshot& s) {
  return diagnosticstream::SealPayload<Traits>(root_key, ctx, s);
}

// Context and key length are checked here in the order the constructors use, so the same mistake
// gives the same code in both places.
Result<Snapshot> OpenRecord(ByteView root_key, const Context& ctx, const EncryptedRecord& rec) {
  KESTRY_RETURN_IF_ERROR(ValidateContext(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  return diagnosticstream::OpenRecord<Traits>(root_key, ctx, rec);
}

// ---- Sender ----------------------------------------------------------------

Result<std::unique_ptr<Sender>> NewSenderWithClockAndRevision(ByteView root_key, const Context& ctx,
                                                              Clock clock,
                                                              uint32_t first_revision) {
  // Context, key, revision: with several faults the first in this order is reported, and no sender
  // is created.
  KESTRY_RETURN_IF_ERROR(ValidateContext(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  if (first_revision == 0) return ErrRevisionInvalid;
  std::unique_ptr<Sender> s(new Sender());
  // Started only now that all arguments have passed, so end_ does not hold a key for a context
  // that was refused.
  s->end_.Start(root_key, ctx, std::move(clock), first_revision);
  return s;
}

// Passes no clock of its own and starts at 1, the lowest revision the check above lets through.
Result<std::unique_ptr<Sender>> NewSender(ByteView root_key, const Context& ctx) {
  return NewSenderWithClockAndRevision(root_key, ctx, nullptr, 1);
}

// end_ is given the function that wipes this protocol's binding, as it cannot know the fields
// itself.
Sender::Sender() : end_(&diagnosticstream::WipeBinding<Traits, Context>) {}
// Cleanup on destruction is left to end_'s own destructor.
Sender::~Sender() = default;
void Sender::Close() { end_.Close(); }
Result<Bytes> Sender::Seal(const Snapshot& in) {
  return diagnosticstream::SealNext<Traits>(end_, in);
}

// Copies the six values alone. ID, generation, revision and field set stay at their defaults and
// are left to Seal, so a caller need not know the stream's position.
Result<Bytes> Sender::SealValues(const Values& v) {
  Snapshot s;
  s.Status = v.Status;
  s.ReasonCode = v.ReasonCode;
  s.Lifecycle = v.Lifecycle;
  s.StartupMode = v.StartupMode;
  s.Health = v.Health;
  s.RestartCount = v.RestartCount;
  // Inside the class this is the member Seal, which uses end_, not the free function that takes a
  // key and context.
  return Seal(s);
}

// ---- Receiver --------------------------------------------------------------

Result<std::unique_ptr<Receiver>> NewReceiverWithClock(ByteView root_key,
                                                       const ReceiverContext& ctx, Clock clock) {
  // The shared check also covers the producer's direction, using the context rules and the
  // mismatch code from Traits.
  KESTRY_RETURN_IF_ERROR(diagnosticstream::ValidateReceiverContext<Traits>(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  std::unique_ptr<Receiver> r(new Receiver());
  // The stream begins with the context, an empty snapshot and a false flag, as nothing has been
  // received yet.
  r->end_.Start(root_key, {ctx, {}, false}, std::move(clock));
  return r;
}

// WipeState is not defined in Traits itself; it is inherited from SnapshotTraits.
Receiver::Receiver() : end_(&Traits::WipeState) {}
Receiver::~Receiver() = default;
void Receiver::Close() { end_.Close(); }
// In the return type Snapshot still means the struct, because it stands before the class name.
// Inside the member functions the same word would mean this method.
std::pair<Snapshot, bool> Receiver::Snapshot() { return diagnosticstream::Latest<Traits>(end_); }
// Runs the steps of Traits::kReceiveOrder: count, frame size, byte budget and lifetime come before
// decoding, so a frame over those limits is refused without being parsed. The interval is checked
// after decoding and before the payload is opened.
Result<Snapshot> Receiver::Receive(ByteView frame) {
  return diagnosticstream::ReceiveNext<Traits>(end_, frame);
}

}  // namespace kestry::protocol::servicestatus
