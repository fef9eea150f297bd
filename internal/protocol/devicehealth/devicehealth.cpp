/*
 * Encodes, checks, seals and opens device health reports. Descriptors and plaintext snapshots have
 * their own codecs here, while encrypted frames, key derivation and the sender and receiver logic
 * come from the diagnostics stream templates, which Traits fills with this protocol's fields,
 * limits and error codes. A reader decodes item by item, validates the values, then encodes the
 * result again and compares it with the input, so a value has one accepted encoding. The free Seal
 * and Open keep no state; Sender and Receiver hold theirs in a stream end that must be started
 * with a checked context and root key before use.
 */
#include "internal/protocol/devicehealth/devicehealth.h"

#include <tuple>
#include <utility>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/diagnosticstream/diagnosticstream.h"
#include "internal/protocol/featureframe/stream.h"

namespace kestry::protocol::devicehealth {

namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

// Codes that callers see by text only.
const Error ErrDescriptorInvalid = Error::New("DEVICE_HEALTH_RESOURCE_DESCRIPTOR_INVALID");
// The NON_CANONICAL codes mean that a record decoded and validated but did not encode back to the
// same bytes. The plain INVALID code of a descriptor or snapshot covers a wrong item count or
// record kind.
const Error ErrDescriptorNonCanonical =
    Error::New("DEVICE_HEALTH_RESOURCE_DESCRIPTOR_NON_CANONICAL");
const Error ErrSnapshotInvalid = Error::New("DEVICE_HEALTH_SNAPSHOT_INVALID");
const Error ErrSnapshotNonCanonical = Error::New("DEVICE_HEALTH_SNAPSHOT_NON_CANONICAL");
const Error ErrFrameInvalid = Error::New("DEVICE_HEALTH_FRAME_INVALID");
const Error ErrFrameNonCanonical = Error::New("DEVICE_HEALTH_FRAME_NON_CANONICAL");
const Error ErrFrameTooLarge = Error::New("DEVICE_HEALTH_FRAME_TOO_LARGE");
const Error ErrVersionMismatch = Error::New("DEVICE_HEALTH_VERSION_MISMATCH");
const Error ErrIDInvalid = Error::New("DEVICE_HEALTH_ID_INVALID");
const Error ErrGenerationInvalid = Error::New("DEVICE_HEALTH_GENERATION_INVALID");
const Error ErrDirectionInvalid = Error::New("DEVICE_HEALTH_DIRECTION_INVALID");
const Error ErrFieldSetInvalid = Error::New("DEVICE_HEALTH_FIELD_SET_INVALID");
const Error ErrIntervalInvalid = Error::New("DEVICE_HEALTH_INTERVAL_INVALID");
const Error ErrSnapshotLimitInvalid = Error::New("DEVICE_HEALTH_SNAPSHOT_LIMIT_INVALID");
const Error ErrRevisionInvalid = Error::New("DEVICE_HEALTH_REVISION_INVALID");
const Error ErrStatusInvalid = Error::New("DEVICE_HEALTH_STATUS_INVALID");
const Error ErrReasonInvalid = Error::New("DEVICE_HEALTH_REASON_INVALID");
const Error ErrOSFamilyInvalid = Error::New("DEVICE_HEALTH_OS_FAMILY_INVALID");
const Error ErrArchitectureInvalid = Error::New("DEVICE_HEALTH_ARCHITECTURE_INVALID");
const Error ErrCPUCountInvalid = Error::New("DEVICE_HEALTH_CPU_COUNT_INVALID");
const Error ErrMemoryTotalInvalid = Error::New("DEVICE_HEALTH_MEMORY_TOTAL_INVALID");
const Error ErrMemoryAvailableInvalid = Error::New("DEVICE_HEALTH_MEMORY_AVAILABLE_INVALID");
const Error ErrUptimeInvalid = Error::New("DEVICE_HEALTH_UPTIME_INVALID");
const Error ErrUnavailableRedaction = Error::New("DEVICE_HEALTH_UNAVAILABLE_REDACTION_INVALID");
const Error ErrRecordGenerationInvalid = Error::New("DEVICE_HEALTH_RECORD_GENERATION_INVALID");
const Error ErrGrantIDInvalid = Error::New("DEVICE_HEALTH_GRANT_ID_INVALID");
const Error ErrLaneIDInvalid = Error::New("DEVICE_HEALTH_LANE_ID_INVALID");
const Error ErrPayloadDigestInvalid = Error::New("DEVICE_HEALTH_PAYLOAD_DIGEST_INVALID");
const Error ErrCiphertextLengthInvalid = Error::New("DEVICE_HEALTH_CIPHERTEXT_LENGTH_INVALID");
// Three generations have separate codes: this one is for a context's Generation of 0, the RECORD
// one belongs to the frame record, and the plain one is for HealthGeneration.
const Error ErrSessionGenerationInvalid = Error::New("DEVICE_HEALTH_SESSION_GENERATION_INVALID");
const Error ErrProducerDirectionMismatch = Error::New("DEVICE_HEALTH_PRODUCER_DIRECTION_MISMATCH");
const Error ErrSessionGenerationMismatch = Error::New("DEVICE_HEALTH_SESSION_GENERATION_MISMATCH");
const Error ErrGrantBindingMismatch = Error::New("DEVICE_HEALTH_GRANT_BINDING_MISMATCH");
const Error ErrLaneBindingMismatch = Error::New("DEVICE_HEALTH_LANE_BINDING_MISMATCH");
const Error ErrDirectionMismatch = Error::New("DEVICE_HEALTH_DIRECTION_MISMATCH");
const Error ErrResourceBindingMismatch = Error::New("DEVICE_HEALTH_RESOURCE_BINDING_MISMATCH");
const Error ErrAuthenticationFailed = Error::New("DEVICE_HEALTH_AUTHENTICATION_FAILED");
const Error ErrPayloadDigestMismatch = Error::New("DEVICE_HEALTH_PAYLOAD_DIGEST_MISMATCH");
const Error ErrSnapshotBindingMismatch = Error::New("DEVICE_HEALTH_SNAPSHOT_BINDING_MISMATCH");
const Error ErrRevisionExhausted = Error::New("DEVICE_HEALTH_REVISION_EXHAUSTED");
const Error ErrRevisionReplayed = Error::New("DEVICE_HEALTH_REVISION_REPLAYED");
const Error ErrRevisionGap = Error::New("DEVICE_HEALTH_REVISION_GAP");

// These repeat MaxFrameBytes, MaxCiphertextBytes and MaxPlaintextBytes as signed values for the
// CBOR coder, so a change to either set must be made in both. The first two bound the descriptor
// codec, the third the snapshot codec; 528 is 512 plus the 16-byte AEAD tag.
constexpr int64_t kRecordFrameLimit = 1024;
constexpr int64_t kRecordByteStringLimit = 528;
constexpr int64_t kPlaintextLimit = 512;

// The descriptor's rules on its resource items, shared by descriptor,
// header and context checks.
Error ValidateResource(ByteView id, uint32_t generation, uint32_t direction, uint32_t field_set,
                       uint32_t interval, uint32_t max_snapshots) {
  // The checks run in the order of the parameters and the first failure is returned, so input with
  // several faults reports the earliest one.
  if (id.size() != IDBytes) return ErrIDInvalid;
  if (generation == 0) return ErrGenerationInvalid;
  if (direction != InitiatorToResponder && direction != ResponderToInitiator) {
    return ErrDirectionInvalid;
  }
  if (field_set != FieldSetV1) return ErrFieldSetInvalid;
  // The idle timeout of 30000 is stricter than MaximumIntervalMS of 60000, so the accepted range
  // is really 1000 to 29999: 45000 passes the second test and fails the third. An interval as long
  // as the idle timeout would leave no moment at which the next snapshot is both allowed and in
  // time.
  if (interval < MinimumIntervalMS || interval > MaximumIntervalMS || interval >= IdleTimeoutMS) {
    return ErrIntervalInvalid;
  }
  if (max_snapshots < 1 || max_snapshots > MaximumSnapshots) return ErrSnapshotLimitInvalid;
  return {};
}

// Runs before a descriptor is written and after one is read, so both directions accept the same
// values.
Error ValidateDescriptor(const ResourceDescriptor& d) {
  return ValidateResource(d.HealthID, d.HealthGeneration, d.ProducerDirection, d.FieldSet,
                          d.MinimumIntervalMS, d.MaximumSnapshots);
}

// Status selects the rule set once the identity fields have passed. A complete report needs
// in-range readings and no reason; an unavailable one needs a reason and no readings.
Error ValidateSnapshot(const Snapshot& s) {
  if (s.HealthID.size() != IDBytes) return ErrIDInvalid;
  if (s.HealthGeneration == 0) return ErrGenerationInvalid;
  if (s.Revision == 0) return ErrRevisionInvalid;
  if (s.FieldSet != FieldSetV1) return ErrFieldSetInvalid;
  if (s.Status == StatusComplete) {
    if (s.ReasonCode != ReasonNone) return ErrReasonInvalid;
    // Relies on the family codes being consecutive, from 1 to 4. Zero is refused here because it
    // stands for "not reported" in an unavailable snapshot. The architecture test below works the
    // same way with 1 to 3.
    if (s.OSFamily < OSFamilyWindows || s.OSFamily > OSFamilyOther) return ErrOSFamilyInvalid;
    if (s.Architecture < ArchitectureX64 || s.Architecture > ArchitectureOther) {
      return ErrArchitectureInvalid;
    }
    if (s.LogicalCPUCount < 1 || s.LogicalCPUCount > 1024) return ErrCPUCountInvalid;
    // Totals are whole steps of 256 MiB up to 16 TiB: 1024 passes, while 1000 leaves a remainder
    // of 232 and fails.
    if (s.MemoryTotalMiB < 256 || s.MemoryTotalMiB > 16777216 || s.MemoryTotalMiB % 256 != 0) {
      return ErrMemoryTotalInvalid;
    }
    // Zero available memory is legal. With a total of 8192, a value of 8448 is a proper multiple
    // of 256 and still fails, because it exceeds the total.
    if (s.MemoryAvailableMiB > s.MemoryTotalMiB || s.MemoryAvailableMiB % 256 != 0) {
      return ErrMemoryAvailableInvalid;
    }
    // UptimeMinutes has no bound of its own, so a complete snapshot may carry any 32-bit value
    // there.
    return {};
  }
  if (s.Status == StatusUnavailable) {
    if (s.ReasonCode != ReasonSourceUnavailable && s.ReasonCode != ReasonSourceInvalid) {
      return ErrReasonInvalid;
    }
    // A report without data must not carry leftovers from a partial reading, so one nonzero value
    // is enough to refuse it.
    if (s.OSFamily != 0 || s.Architecture != 0 || s.LogicalCPUCount != 0 || s.MemoryTotalMiB != 0 ||
        s.MemoryAvailableMiB != 0 || s.UptimeMinutes != 0) {
      return ErrUnavailableRedaction;
    }
    return {};
  }
  // Reached by any status other than the two above, including the default 0.
  return ErrStatusInvalid;
}

// Checks the session, grant and lane fields first, then applies the same resource rules as the
// descriptor, with Direction in the place of ProducerDirection.
Error ValidateContext(const Context& c) {
  if (c.Generation == 0) return ErrSessionGenerationInvalid;
  if (c.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  if (c.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
  return ValidateResource(c.HealthID, c.HealthGeneration, c.Direction, c.FieldSet,
                          c.MinimumIntervalMS, c.MaximumSnapshots);
}

// The frame record, sender and receiver on the diagnostics stream template.
struct Traits : diagnosticstream::SnapshotTraits<Traits> {
  using Header = devicehealth::Header;
  using Record = EncryptedRecord;
  using Context = devicehealth::Context;
  using Payload = devicehealth::Snapshot;
  using Step = diagnosticstream::Step;
  static constexpr uint32_t kRecordKind = EncryptedRecordKind;
  // Counts the kind, version, Generation, GrantID, LaneID and Direction, the six items written by
  // EncodeItems, the payload digest, and the ciphertext or its length. Adding an item to
  // EncodeItems and DecodeItems means raising this number too.
  static constexpr uint32_t kItems = 14;
  static constexpr size_t kMaxFrameBytes = MaxFrameBytes;
  static constexpr size_t kMaxCiphertextBytes = MaxCiphertextBytes;
  static constexpr size_t kRootKeyBytes = RootKeyBytes;
  static constexpr std::string_view kSuiteLabel = SuiteLabel;
  // Pointers to members let the shared templates reach this protocol's limit and counter without
  // knowing the field names.
  static constexpr auto kLimit = &Context::MaximumSnapshots;
  static constexpr auto kCounter = &Header::Revision;
  // A snapshot that does not fit its context is a producer fault here.
  static constexpr bool kPrepareFailureCloses = true;
  // Both flags serve the contract of Sender::Seal, where a failure closes the sender unless the
  // call merely came too early or the sender was closed already.
  static constexpr bool kSealFailureCloses = true;
  // The frame is checked and opened before its pace and budget.
  static constexpr Step kReceiveOrder[] = {Step::Lifetime, Step::FrameSize, Step::Decode,
                                           Step::Open,     Step::Interval,  Step::Count,
                                           Step::Budget};
  // The codes in these bundles are matched by position and are all of type Error, so two swapped
  // entries would still compile and report the wrong failure.
  static inline const diagnosticstream::FrameCodes kFrameCodes{
      ErrFrameTooLarge,           ErrFrameInvalid,         ErrVersionMismatch,
      ErrRecordGenerationInvalid, ErrGrantIDInvalid,       ErrLaneIDInvalid,
      ErrDirectionInvalid,        ErrPayloadDigestInvalid, ErrCiphertextLengthInvalid,
      ErrFrameNonCanonical,       ErrRootKeyInvalid};
  static inline const featureframe::PayloadCodes kPayloadCodes{
      ErrRootKeyInvalid, ErrAuthenticationFailed, ErrPayloadDigestMismatch};
  static inline const featureframe::CounterCodes kCounterCodes{ErrRevisionExhausted,
                                                               ErrRevisionReplayed, ErrRevisionGap};
  // A stream may last 600000 ms in total and 30000 ms without activity. At an interval of 5000 ms
  // about 120 intervals fit into that duration, so it ends long before 600 snapshots are reached.
  static inline const featureframe::LifetimeRule kLifetime{MaxDurationMS, IdleTimeoutMS,
                                                           ErrDurationExceeded, ErrIdleTimeout};
  static inline const diagnosticstream::LimitCodes kLimitCodes{
      ErrSnapshotLimit, ErrIntervalNotElapsed, ErrFeatureBytesExceeded};
  static inline const diagnosticstream::BindCodes kBindCodes{
      ErrSessionGenerationMismatch, ErrGrantBindingMismatch, ErrLaneBindingMismatch,
      ErrDirectionMismatch, ErrResourceBindingMismatch};
  static inline const diagnosticstream::SnapshotCodes kSnapshotCodes{ErrSnapshotBindingMismatch,
                                                                     ErrRevisionInvalid};
  // These are references, so they name the public sentinels themselves and not copies of them.
  static inline const Error& kSenderClosed = ErrSenderClosed;
  static inline const Error& kReceiverClosed = ErrReceiverClosed;
  static inline const Error& kProducerDirectionMismatch = ErrProducerDirectionMismatch;

  // T is deduced as const or not from the argument, so one accessor serves for reading and for
  // writing the field.
  template <typename T>
  static auto& ResourceID(T& x) {
    return x.HealthID;
  }
  // Returns a tuple of references, which lets the five fields be handled as one value but must not
  // outlive x. It fits types that have all five, such as Header and Context. Direction is left out
  // because a mismatch there has its own code.
  template <typename T>
  static auto ResourceBinding(T& x) {
    return std::tie(x.HealthID, x.HealthGeneration, x.FieldSet, x.MinimumIntervalMS,
                    x.MaximumSnapshots);
  }
  // A Snapshot has no interval or snapshot limit, so its binding covers just the three fields it
  // shares with the context.
  template <typename T>
  static auto SnapshotBinding(T& x) {
    return std::tie(x.HealthID, x.HealthGeneration, x.FieldSet);
  }
  static Error ValidateItems(const Header& h) {
    KESTRY_RETURN_IF_ERROR(ValidateResource(h.HealthID, h.HealthGeneration, h.Direction, h.FieldSet,
                                            h.MinimumIntervalMS, h.MaximumSnapshots));
    // Zero is the unset value of Revision and is refused in a header, as it is in a snapshot.
    if (h.Revision == 0) return ErrRevisionInvalid;
    return {};
  }
  // The qualified name is needed: inside Traits the plain name finds this member, which would then
  // call itself. The next method is qualified for the same reason.
  static Error ValidateContext(const Context& c) { return devicehealth::ValidateContext(c); }
  static Error ValidateSnapshot(const Snapshot& s) { return devicehealth::ValidateSnapshot(s); }
  // The order here is part of the wire format and must match DecodeItems item for item. These
  // bytes also enter the associated data, so a change breaks the opening of existing frames.
  static void EncodeItems(cbor::Encoder& enc, const Header& h) {
    enc.Bytes(h.HealthID);
    enc.Uint(h.HealthGeneration);
    enc.Uint(h.FieldSet);
    enc.Uint(h.MinimumIntervalMS);
    enc.Uint(h.MaximumSnapshots);
    enc.Uint(h.Revision);
  }
  // Each read names the code for its own item, so the caller learns which field was malformed.
  // This step checks type and width; the ranges are the business of ValidateItems, which refuses,
  // for example, an interval of 5 that decodes without trouble.
  static Error DecodeItems(cbor::Decoder& dec, Header& h) {
    KESTRY_ASSIGN_OR_RETURN(h.HealthID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.HealthGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.FieldSet, dec.Uint32(ErrFieldSetInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.MinimumIntervalMS, dec.Uint32(ErrIntervalInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.MaximumSnapshots, dec.Uint32(ErrSnapshotLimitInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.Revision, dec.Uint32(ErrRevisionInvalid));
    return {};
  }
  static Result<Snapshot> UnmarshalPayload(ByteView data) { return UnmarshalSnapshot(data); }
  static Result<Bytes> MarshalPayload(const Snapshot& s) { return MarshalSnapshot(s); }
  static void WipePayload(Snapshot& s) { WipeSnapshot(s); }
  // The budget is fixed and does not depend on the context. 600 frames of 1024 bytes come to
  // 614400 bytes, below the 1048576 allowed, so for frame bytes alone the snapshot limit is the
  // tighter bound.
  static uint64_t ByteBudget(const Context&) { return MaxFeatureBytes; }
};

}  // namespace

void WipeSnapshot(Snapshot& s) {
  // Has to come before the reset, since replacing the snapshot could release the ID's buffer with
  // its bytes still in it.
  base::Wipe(s.HealthID);
  s = Snapshot{};
}

Result<Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d) {
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  cbor::Encoder enc(kRecordFrameLimit, kRecordByteStringLimit);
  // Eight items are the kind, the version and six fields. With the accepted ranges the record
  // takes at most 34 bytes, far below the frame limit.
  enc.Array(8);
  enc.Uint(ResourceDescriptorKind);
  enc.Uint(Version);
  enc.Bytes(d.HealthID);
  enc.Uint(d.HealthGeneration);
  enc.Uint(d.ProducerDirection);
  enc.Uint(d.FieldSet);
  enc.Uint(d.MinimumIntervalMS);
  enc.Uint(d.MaximumSnapshots);
  // The calls above return nothing that is checked here, so an encoder failure can reach the
  // caller only through this result.
  return enc.Output();
}

Result<ResourceDescriptor> UnmarshalResourceDescriptor(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoderWithLimits(data, kRecordFrameLimit,
                                                                        kRecordByteStringLimit));
  ResourceDescriptor d;
  // A wrong count or kind means that this is not a descriptor at all and gives the general code;
  // from the version on, each item has its own.
  KESTRY_RETURN_IF_ERROR(dec.Array(8, ErrDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(ResourceDescriptorKind, ErrDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(d.HealthID, dec.BytesExact(IDBytes, ErrIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.HealthGeneration, dec.Uint32(ErrGenerationInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.ProducerDirection, dec.Uint32(ErrDirectionInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.FieldSet, dec.Uint32(ErrFieldSetInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.MinimumIntervalMS, dec.Uint32(ErrIntervalInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.MaximumSnapshots, dec.Uint32(ErrSnapshotLimitInvalid));
  // Comes before the value checks, so a record with both trailing bytes and a bad value reports
  // the trailing bytes.
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  // Encoding the decoded fields again catches any input whose bytes differ from the one form the
  // writer produces. The values have just been validated, so the writer's own check passes here.
  Result<Bytes> again = MarshalResourceDescriptor(d);
  if (!diagnosticstream::MatchesEncoding(again, data)) return ErrDescriptorNonCanonical;
  return d;
}

Result<Bytes> MarshalSnapshot(const Snapshot& s) {
  KESTRY_RETURN_IF_ERROR(ValidateSnapshot(s));
  cbor::Encoder enc(kPlaintextLimit, kPlaintextLimit);
  // Fourteen items are the kind, the version and twelve fields. The order is that of the wire, not
  // of the struct: ReasonCode is declared last but written right after Status. A valid snapshot
  // takes at most 54 bytes.
  enc.Array(14);
  enc.Uint(SnapshotPayloadKind);
  enc.Uint(Version);
  enc.Bytes(s.HealthID);
  enc.Uint(s.HealthGeneration);
  enc.Uint(s.Revision);
  enc.Uint(s.FieldSet);
  enc.Uint(s.Status);
  enc.Uint(s.ReasonCode);
  enc.Uint(s.OSFamily);
  enc.Uint(s.Architecture);
  enc.Uint(s.LogicalCPUCount);
  enc.Uint(s.MemoryTotalMiB);
  enc.Uint(s.MemoryAvailableMiB);
  enc.Uint(s.UptimeMinutes);
  return enc.Output();
}

Result<Snapshot> UnmarshalSnapshot(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec,
                          cbor::NewDecoderWithLimits(data, kPlaintextLimit, kPlaintextLimit));
  Snapshot s;
  // The macros return from the function around them, which here is the lambda. Every failure after
  // this point therefore lands in err and passes the wipe below instead of leaving with a
  // half-filled snapshot. The decoder is made earlier, when there is nothing to wipe yet.
  Error err = [&]() -> Error {
    KESTRY_RETURN_IF_ERROR(dec.Array(14, ErrSnapshotInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(SnapshotPayloadKind, ErrSnapshotInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(s.HealthID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.HealthGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.Revision, dec.Uint32(ErrRevisionInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.FieldSet, dec.Uint32(ErrFieldSetInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.Status, dec.Uint32(ErrStatusInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.ReasonCode, dec.Uint32(ErrReasonInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.OSFamily, dec.Uint32(ErrOSFamilyInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.Architecture, dec.Uint32(ErrArchitectureInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.LogicalCPUCount, dec.Uint32(ErrCPUCountInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.MemoryTotalMiB, dec.Uint32(ErrMemoryTotalInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.MemoryAvailableMiB, dec.Uint32(ErrMemoryAvailableInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.UptimeMinutes, dec.Uint32(ErrUptimeInvalid));
    KESTRY_RETURN_IF_ERROR(dec.Done());
    KESTRY_RETURN_IF_ERROR(ValidateSnapshot(s));
    Result<Bytes> again = MarshalSnapshot(s);
    if (!diagnosticstream::MatchesEncoding(again, data)) return ErrSnapshotNonCanonical;
    return {};
  }();
  // An Error tests true when it holds a failure; the empty one returned at the end of the lambda
  // means success.
  if (err) {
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

Result<KeyMaterial> Derive(ByteView root_key, const Header& h) {
  return diagnosticstream::Derive<Traits>(root_key, h);
}

// Uses the Revision that the caller set in the snapshot, whereas Sender::Seal draws it from its
// own counter.
Result<Bytes> Seal(ByteView root_key, const Context& ctx, const Snapshot& s) {
  return diagnosticstream::SealPayload<Traits>(root_key, ctx, s);
}

Result<Snapshot> Open(ByteView root_key, const Context& ctx, ByteView frame) {
  return diagnosticstream::OpenFrame<Traits>(root_key, ctx, frame);
}

// ---- Sender ----------------------------------------------------------------

Result<std::unique_ptr<Sender>> NewSenderWithClock(ByteView root_key, const Context& ctx,
                                                   Clock clock) {
  // The context is checked before the key, so if both are bad the context's error is returned.
  // Nothing is allocated and no key is handed over until both have passed.
  KESTRY_RETURN_IF_ERROR(ValidateContext(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  // The constructor is private and open to this friend function, which std::make_unique is not,
  // hence the plain new.
  std::unique_ptr<Sender> s(new Sender());
  s->end_.Start(root_key, ctx, std::move(clock));
  return s;
}

Result<std::unique_ptr<Sender>> NewSender(ByteView root_key, const Context& ctx) {
  // The null function makes an empty Clock, which selects the monotonic system clock.
  return NewSenderWithClock(root_key, ctx, nullptr);
}

// Hands the stream end the function that clears a Context, as this is the whole of a sender's
// state beside the key material.
Sender::Sender() : end_(&diagnosticstream::WipeBinding<Traits, Context>) {}
Sender::~Sender() = default;
void Sender::Close() { end_.Close(); }
// Goes through end_, which carries the key, context and counter from one call to the next, so the
// result depends on earlier calls.
Result<Bytes> Sender::Seal(const Snapshot& in) {
  return diagnosticstream::SealNext<Traits>(end_, in);
}

// ---- Receiver --------------------------------------------------------------

Result<std::unique_ptr<Receiver>> NewReceiverWithClock(ByteView root_key,
                                                       const ReceiverContext& ctx, Clock clock) {
  // A receiver's context also holds ProducerDirection, so it goes through the template's check and
  // not through ValidateContext directly.
  KESTRY_RETURN_IF_ERROR(diagnosticstream::ValidateReceiverContext<Traits>(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  std::unique_ptr<Receiver> r(new Receiver());
  // The initial state is the context, an empty snapshot and a false flag, so that Snapshot can
  // tell "nothing received yet" from a real report.
  r->end_.Start(root_key, {ctx, {}, false}, std::move(clock));
  return r;
}

// The state to clear includes the newest snapshot as well as the context, so this needs a
// different wipe function from the sender's.
Receiver::Receiver() : end_(&Traits::WipeState) {}
Receiver::~Receiver() = default;
void Receiver::Close() { end_.Close(); }
// The return type is looked up in the namespace and means the struct; inside the class the same
// name means this method.
std::pair<Snapshot, bool> Receiver::Snapshot() { return diagnosticstream::Latest<Traits>(end_); }
// Unlike the free Open, this applies the lifetime, pace, order and budget rules held in end_, and
// a failure closes the receiver.
Result<Snapshot> Receiver::Receive(ByteView frame) {
  return diagnosticstream::ReceiveNext<Traits>(end_, frame);
}

}  // namespace kestry::protocol::devicehealth
