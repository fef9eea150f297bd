/*
 * Validates, encodes and seals the diagnostics records and runs the two ends of their stream. The
 * validators near the top serve readers and writers alike: the descriptor and snapshot writers
 * validate before they encode, and their readers validate what they decoded, then encode it again
 * to compare bytes. Traits hands these rules, the error codes and the limits to the
 * diagnosticstream templates, which do the frame, key and stream work behind the free functions,
 * Sender and Receiver. Both ends keep their state in end_, which is started only after the context
 * and root key have passed their checks.
 */
#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/diagnosticstream/diagnosticstream.h"
#include "internal/protocol/featureframe/stream.h"

namespace kestry::protocol::networkdiagnostics {

namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

// Codes that callers see by text only.
const Error ErrDescriptorInvalid = Error::New("NETWORK_DIAGNOSTICS_RESOURCE_DESCRIPTOR_INVALID");
const Error ErrDescriptorNonCanonical =
    Error::New("NETWORK_DIAGNOSTICS_RESOURCE_DESCRIPTOR_NON_CANONICAL");
const Error ErrSnapshotInvalid = Error::New("NETWORK_DIAGNOSTICS_SNAPSHOT_INVALID");
const Error ErrSnapshotNonCanonical = Error::New("NETWORK_DIAGNOSTICS_SNAPSHOT_NON_CANONICAL");
const Error ErrFrameInvalid = Error::New("NETWORK_DIAGNOSTICS_FRAME_INVALID");
const Error ErrFrameNonCanonical = Error::New("NETWORK_DIAGNOSTICS_FRAME_NON_CANONICAL");
const Error ErrFrameTooLarge = Error::New("NETWORK_DIAGNOSTICS_FRAME_TOO_LARGE");
const Error ErrVersionMismatch = Error::New("NETWORK_DIAGNOSTICS_VERSION_MISMATCH");
const Error ErrIDInvalid = Error::New("NETWORK_DIAGNOSTICS_ID_INVALID");
// Belongs to DiagnosticsGeneration. A zero Generation in a Context gives
// ErrSessionGenerationInvalid instead, and the frame codec is handed ErrRecordGenerationInvalid,
// so the three codes are not interchangeable.
const Error ErrGenerationInvalid = Error::New("NETWORK_DIAGNOSTICS_GENERATION_INVALID");
const Error ErrDirectionInvalid = Error::New("NETWORK_DIAGNOSTICS_DIRECTION_INVALID");
const Error ErrOperationSetInvalid = Error::New("NETWORK_DIAGNOSTICS_OPERATION_SET_INVALID");
const Error ErrIntervalInvalid = Error::New("NETWORK_DIAGNOSTICS_INTERVAL_INVALID");
const Error ErrSnapshotLimitInvalid = Error::New("NETWORK_DIAGNOSTICS_SNAPSHOT_LIMIT_INVALID");
const Error ErrRevisionInvalid = Error::New("NETWORK_DIAGNOSTICS_REVISION_INVALID");
const Error ErrStatusInvalid = Error::New("NETWORK_DIAGNOSTICS_STATUS_INVALID");
const Error ErrReasonInvalid = Error::New("NETWORK_DIAGNOSTICS_REASON_INVALID");
const Error ErrCompleteStateInvalid = Error::New("NETWORK_DIAGNOSTICS_COMPLETE_STATE_INVALID");
const Error ErrConnectionStateInvalid = Error::New("NETWORK_DIAGNOSTICS_CONNECTION_STATE_INVALID");
const Error ErrPathStatusInvalid = Error::New("NETWORK_DIAGNOSTICS_PATH_STATUS_INVALID");
const Error ErrPathStateMismatch = Error::New("NETWORK_DIAGNOSTICS_PATH_STATE_MISMATCH");
const Error ErrCandidateTypeInvalid = Error::New("NETWORK_DIAGNOSTICS_CANDIDATE_TYPE_INVALID");
const Error ErrProtocolInvalid = Error::New("NETWORK_DIAGNOSTICS_PROTOCOL_INVALID");
const Error ErrNonDirectMetadataInvalid =
    Error::New("NETWORK_DIAGNOSTICS_NON_DIRECT_METADATA_INVALID");
const Error ErrICEGenerationInvalid = Error::New("NETWORK_DIAGNOSTICS_ICE_GENERATION_INVALID");
const Error ErrRestartAttemptsInvalid = Error::New("NETWORK_DIAGNOSTICS_RESTART_ATTEMPTS_INVALID");
const Error ErrPlaintextTooLarge = Error::New("NETWORK_DIAGNOSTICS_PLAINTEXT_TOO_LARGE");
const Error ErrUnavailableStateInvalid =
    Error::New("NETWORK_DIAGNOSTICS_UNAVAILABLE_STATE_INVALID");
const Error ErrRecordGenerationInvalid =
    Error::New("NETWORK_DIAGNOSTICS_RECORD_GENERATION_INVALID");
const Error ErrGrantIDInvalid = Error::New("NETWORK_DIAGNOSTICS_GRANT_ID_INVALID");
const Error ErrLaneIDInvalid = Error::New("NETWORK_DIAGNOSTICS_LANE_ID_INVALID");
const Error ErrPayloadDigestInvalid = Error::New("NETWORK_DIAGNOSTICS_PAYLOAD_DIGEST_INVALID");
const Error ErrCiphertextLengthInvalid =
    Error::New("NETWORK_DIAGNOSTICS_CIPHERTEXT_LENGTH_INVALID");
const Error ErrSessionGenerationInvalid =
    Error::New("NETWORK_DIAGNOSTICS_SESSION_GENERATION_INVALID");
const Error ErrProducerDirectionMismatch =
    Error::New("NETWORK_DIAGNOSTICS_PRODUCER_DIRECTION_MISMATCH");
// The text lacks the SESSION of the constant's name. Callers go by the text, so that is the part
// that must not change.
const Error ErrSessionGenerationMismatch = Error::New("NETWORK_DIAGNOSTICS_GENERATION_MISMATCH");
const Error ErrGrantBindingMismatch = Error::New("NETWORK_DIAGNOSTICS_GRANT_BINDING_MISMATCH");
const Error ErrLaneBindingMismatch = Error::New("NETWORK_DIAGNOSTICS_LANE_BINDING_MISMATCH");
const Error ErrDirectionMismatch = Error::New("NETWORK_DIAGNOSTICS_DIRECTION_MISMATCH");
const Error ErrResourceBindingMismatch =
    Error::New("NETWORK_DIAGNOSTICS_RESOURCE_BINDING_MISMATCH");
const Error ErrAuthenticationFailed = Error::New("NETWORK_DIAGNOSTICS_AUTHENTICATION_FAILED");
const Error ErrPayloadDigestMismatch = Error::New("NETWORK_DIAGNOSTICS_PAYLOAD_DIGEST_MISMATCH");
const Error ErrSnapshotBindingMismatch =
    Error::New("NETWORK_DIAGNOSTICS_SNAPSHOT_BINDING_MISMATCH");
const Error ErrRevisionExhausted = Error::New("NETWORK_DIAGNOSTICS_REVISION_EXHAUSTED");
const Error ErrRevisionReplayed = Error::New("NETWORK_DIAGNOSTICS_REVISION_REPLAYED");
const Error ErrRevisionGap = Error::New("NETWORK_DIAGNOSTICS_REVISION_GAP");

// Codec limits for the resource descriptor. They repeat the values of MaxFrameBytes and
// MaxCiphertextBytes, which frame records get through Traits, so a change to those does not reach
// here by itself.
constexpr int64_t kRecordFrameLimit = 1024;
constexpr int64_t kRecordByteStringLimit = 528;
// Keep equal to MaxPlaintextBytes. UnmarshalSnapshot tests the length against that constant first,
// and a smaller value here would put the codec's limit below what that test lets through.
constexpr int64_t kPlaintextLimit = 512;

// The descriptor's rules on its resource items, shared by descriptor,
// header and context checks.
Error ValidateResource(ByteView id, uint32_t generation, uint32_t direction, uint32_t field_set,
                       uint32_t interval, uint32_t max_snapshots) {
  // The first failing rule decides the code: a 15-byte ID with generation 0 gives ErrIDInvalid. An
  // ID is judged by its length alone.
  if (id.size() != IDBytes) return ErrIDInvalid;
  if (generation == 0) return ErrGenerationInvalid;
  if (direction != InitiatorToResponder && direction != ResponderToInitiator) {
    return ErrDirectionInvalid;
  }
  if (field_set != OperationCurrentSessionPath) return ErrOperationSetInvalid;
  // The idle timeout is the tighter upper bound. With 1000, 60000 and 30000 ms the accepted range
  // is 1000 to 29999, so 30000 is refused although it lies below MaximumIntervalMS. An interval as
  // long as the idle timeout would leave no time for the next snapshot before the stream goes
  // idle.
  if (interval < MinimumIntervalMS || interval > MaximumIntervalMS || interval >= IdleTimeoutMS) {
    return ErrIntervalInvalid;
  }
  if (max_snapshots < 1 || max_snapshots > MaximumSnapshots) return ErrSnapshotLimitInvalid;
  return {};
}

// ProducerDirection fills the slot that Context and Header fill from Direction. The last five
// arguments share one type, so a swapped pair would compile and test the wrong field.
Error ValidateDescriptor(const ResourceDescriptor& d) {
  return ValidateResource(d.DiagnosticsID, d.DiagnosticsGeneration, d.ProducerDirection,
                          d.OperationSet, d.MinimumIntervalMS, d.MaximumSnapshots);
}

// Status picks one of two shapes. A complete snapshot has ReasonNone and a consistent connection
// report; an unavailable one has a reason and zeros in the seven values after it. MarshalSnapshot
// and UnmarshalSnapshot both call this, so a mixed shape is neither written nor accepted.
Error ValidateSnapshot(const Snapshot& s) {
  if (s.DiagnosticsID.size() != IDBytes) return ErrIDInvalid;
  if (s.DiagnosticsGeneration == 0) return ErrGenerationInvalid;
  if (s.Revision == 0) return ErrRevisionInvalid;
  if (s.OperationSet != OperationCurrentSessionPath) return ErrOperationSetInvalid;
  // Tested ahead of Status. An unavailable snapshot with a valid reason and 3 attempts gives
  // ErrRestartAttemptsInvalid, while one with 2 gives ErrUnavailableStateInvalid further down.
  if (s.RestartAttempts > 2) return ErrRestartAttemptsInvalid;
  if (s.Status == StatusComplete) {
    if (s.ReasonCode != ReasonNone) return ErrCompleteStateInvalid;
    if (s.ConnectionState < ConnectionNew || s.ConnectionState > ConnectionClosed) {
      return ErrConnectionStateInvalid;
    }
    if (s.PathStatus < PathDirect || s.PathStatus > PathClosed) return ErrPathStatusInvalid;
    // Each comparison is an equivalence, so neither half may appear without the other.
    // PathUnavailable is left for the six remaining connection states. Example: ConnectionFailed
    // (8) with PathUnavailable (3) passes all three, while 8 with PathClosed (4) turns the last
    // one into true != false and is refused.
    if ((s.PathStatus == PathDirect) != (s.ConnectionState == ConnectionDirect) ||
        (s.PathStatus == PathUnverified) != (s.ConnectionState == ConnectionDirectnessUnverified) ||
        (s.PathStatus == PathClosed) != (s.ConnectionState == ConnectionClosed)) {
      return ErrPathStateMismatch;
    }
    // The fields are unsigned and their values start at 0, so an upper bound is enough. Whether 0
    // is acceptable depends on the connection state, tested below.
    if (s.LocalCandidateType > CandidatePrflx || s.RemoteCandidateType > CandidatePrflx) {
      return ErrCandidateTypeInvalid;
    }
    if (s.TransportProtocol > ProtocolMixed) return ErrProtocolInvalid;
    // A direct connection needs both candidate types in 1 to 3 but may leave TransportProtocol at
    // ProtocolUnknown. Any other state must leave all three at 0. ICEGeneration has no limit in a
    // complete snapshot.
    if (s.ConnectionState == ConnectionDirect) {
      if (s.LocalCandidateType == CandidateUnknown || s.RemoteCandidateType == CandidateUnknown) {
        return ErrCandidateTypeInvalid;
      }
    } else if (s.LocalCandidateType != 0 || s.RemoteCandidateType != 0 ||
               s.TransportProtocol != 0) {
      return ErrNonDirectMetadataInvalid;
    }
    return {};
  }
  if (s.Status == StatusUnavailable) {
    // ReasonNone is refused as well, so an unavailable report has to give a cause.
    if (s.ReasonCode != ReasonSourceUnavailable && s.ReasonCode != ReasonSourceInvalid) {
      return ErrReasonInvalid;
    }
    // Leftovers from an earlier complete report are refused, not ignored, so a caller must zero
    // these values when the source becomes unavailable.
    if (s.ConnectionState != 0 || s.PathStatus != 0 || s.LocalCandidateType != 0 ||
        s.RemoteCandidateType != 0 || s.TransportProtocol != 0 || s.ICEGeneration != 0 ||
        s.RestartAttempts != 0) {
      return ErrUnavailableStateInvalid;
    }
    return {};
  }
  // Reached for 0 and for values above 2, so a snapshot whose Status was left at its default is
  // refused.
  return ErrStatusInvalid;
}

// Session fields are tested before the resource rules, so a default Context reports
// ErrSessionGenerationInvalid and not a resource code.
Error ValidateContext(const Context& c) {
  if (c.Generation == 0) return ErrSessionGenerationInvalid;
  if (c.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  if (c.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
  return ValidateResource(c.DiagnosticsID, c.DiagnosticsGeneration, c.Direction, c.OperationSet,
                          c.MinimumIntervalMS, c.MaximumSnapshots);
}

// The frame record, sender and receiver on the diagnostics stream template.
struct Traits : diagnosticstream::SnapshotTraits<Traits> {
  using Header = networkdiagnostics::Header;
  using Record = EncryptedRecord;
  using Context = networkdiagnostics::Context;
  using Payload = networkdiagnostics::Snapshot;
  using Step = diagnosticstream::Step;
  static constexpr uint32_t kRecordKind = EncryptedRecordKind;
  // Counts the whole record: kind and version, four session items, the six from EncodeItems, then
  // the digest and the closing length or ciphertext, 2 + 4 + 6 + 2 = 14. An item added to
  // EncodeItems and DecodeItems must raise this too.
  static constexpr uint32_t kItems = 14;
  static constexpr size_t kMaxFrameBytes = MaxFrameBytes;
  static constexpr size_t kMaxCiphertextBytes = MaxCiphertextBytes;
  static constexpr size_t kRootKeyBytes = RootKeyBytes;
  static constexpr std::string_view kSuiteLabel = SuiteLabel;
  // A pointer to member, so the cap comes from the context the stream is bound to. The constant
  // 120 is just the largest cap ValidateResource accepts.
  static constexpr auto kLimit = &Context::MaximumSnapshots;
  static constexpr auto kCounter = &Header::Revision;
  // With both flags false, a refused snapshot or a failed seal does not end the stream, and the
  // producer can correct its values and call SealValues again.
  static constexpr bool kPrepareFailureCloses = false;
  static constexpr bool kSealFailureCloses = false;
  // The count and budget come first, the pace once the frame is in order.
  static constexpr Step kReceiveOrder[] = {Step::Count,  Step::Budget,   Step::FrameSize,
                                           Step::Decode, Step::Lifetime, Step::Interval,
                                           Step::Open};
  // Position decides which failure gets which code, here and in the tables below. The entries
  // share one type, so a swapped pair would still compile.
  static inline const diagnosticstream::FrameCodes kFrameCodes{
      ErrFrameTooLarge,           ErrFrameInvalid,         ErrVersionMismatch,
      ErrRecordGenerationInvalid, ErrGrantIDInvalid,       ErrLaneIDInvalid,
      ErrDirectionInvalid,        ErrPayloadDigestInvalid, ErrCiphertextLengthInvalid,
      ErrFrameNonCanonical,       ErrRootKeyInvalid};
  static inline const featureframe::PayloadCodes kPayloadCodes{
      ErrRootKeyInvalid, ErrAuthenticationFailed, ErrPayloadDigestMismatch};
  static inline const featureframe::CounterCodes kCounterCodes{ErrRevisionExhausted,
                                                               ErrRevisionReplayed, ErrRevisionGap};
  // At an interval of 1000 ms, 120 snapshots need 119 gaps, or 119000 ms, which fits in the 300000
  // ms duration. At 5000 ms they would need 595000 ms, so the duration ends the stream before the
  // count does.
  static inline const featureframe::LifetimeRule kLifetime{MaxDurationMS, IdleTimeoutMS,
                                                           ErrDurationExceeded, ErrIdleTimeout};
  static inline const diagnosticstream::LimitCodes kLimitCodes{
      ErrSnapshotLimit, ErrIntervalNotElapsed, ErrFeatureBytesExceeded};
  static inline const diagnosticstream::BindCodes kBindCodes{
      ErrSessionGenerationMismatch, ErrGrantBindingMismatch, ErrLaneBindingMismatch,
      ErrDirectionMismatch, ErrResourceBindingMismatch};
  static inline const diagnosticstream::SnapshotCodes kSnapshotCodes{ErrSnapshotBindingMismatch,
                                                                     ErrRevisionInvalid};
  static inline const Error& kSenderClosed = ErrSenderClosed;
  static inline const Error& kReceiverClosed = ErrReceiverClosed;
  static inline const Error& kProducerDirectionMismatch = ErrProducerDirectionMismatch;

  // Deducing T lets one accessor serve const and mutable objects of Header, Context and Snapshot,
  // which share this member name.
  template <typename T>
  static auto& ResourceID(T& x) {
    return x.DiagnosticsID;
  }
  template <typename T>
  static auto ResourceBinding(T& x) {
    // std::tie holds references into x, so the result must not outlive it. Revision stays out
    // because it changes from frame to frame.
    return std::tie(x.DiagnosticsID, x.DiagnosticsGeneration, x.OperationSet, x.MinimumIntervalMS,
                    x.MaximumSnapshots);
  }
  template <typename T>
  static auto SnapshotBinding(T& x) {
    // Narrower than ResourceBinding because Snapshot has no interval or snapshot cap to compare.
    return std::tie(x.DiagnosticsID, x.DiagnosticsGeneration, x.OperationSet);
  }
  // Direction is not among the items EncodeItems writes, but ValidateResource covers it, so it is
  // checked here along with them.
  static Error ValidateItems(const Header& h) {
    KESTRY_RETURN_IF_ERROR(ValidateResource(h.DiagnosticsID, h.DiagnosticsGeneration, h.Direction,
                                            h.OperationSet, h.MinimumIntervalMS,
                                            h.MaximumSnapshots));
    if (h.Revision == 0) return ErrRevisionInvalid;
    return {};
  }
  // The qualification is needed: inside Traits the plain name finds this member, which would then
  // call itself. The same holds for ValidateSnapshot.
  static Error ValidateContext(const Context& c) { return networkdiagnostics::ValidateContext(c); }
  static Error ValidateSnapshot(const Snapshot& s) {
    return networkdiagnostics::ValidateSnapshot(s);
  }
  // Must keep the order DecodeItems reads. The header record also serves as associated data and
  // key input, so reordering items changes the keys as well as the layout.
  static void EncodeItems(cbor::Encoder& enc, const Header& h) {
    enc.Bytes(h.DiagnosticsID);
    enc.Uint(h.DiagnosticsGeneration);
    enc.Uint(h.OperationSet);
    enc.Uint(h.MinimumIntervalMS);
    enc.Uint(h.MaximumSnapshots);
    enc.Uint(h.Revision);
  }
  // Settles sizes and types and leaves ranges to ValidateItems. An OperationSet of 7 decodes here
  // and is refused there under the same code.
  static Error DecodeItems(cbor::Decoder& dec, Header& h) {
    KESTRY_ASSIGN_OR_RETURN(h.DiagnosticsID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.DiagnosticsGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.OperationSet, dec.Uint32(ErrOperationSetInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.MinimumIntervalMS, dec.Uint32(ErrIntervalInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.MaximumSnapshots, dec.Uint32(ErrSnapshotLimitInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.Revision, dec.Uint32(ErrRevisionInvalid));
    return {};
  }
  // The payload passes through the public snapshot codec, so plaintext from a frame meets the same
  // length, value and canonical rules as a snapshot decoded on its own.
  static Result<Snapshot> UnmarshalPayload(ByteView data) { return UnmarshalSnapshot(data); }
  static Result<Bytes> MarshalPayload(const Snapshot& s) { return MarshalSnapshot(s); }
  static void WipePayload(Snapshot& s) { WipeSnapshot(s); }
  // The same for all contexts. Even 120 frames of the largest size, 1024 bytes, come to 122880
  // bytes, well below 524288.
  static uint64_t ByteBudget(const Context&) { return MaxFeatureBytes; }
};

}  // namespace

void WipeSnapshot(Snapshot& s) {
  // Has to come before the reset, since assigning an empty snapshot does not promise to overwrite
  // the old identifier bytes.
  base::Wipe(s.DiagnosticsID);
  s = Snapshot{};
}

Result<Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d) {
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  cbor::Encoder enc(kRecordFrameLimit, kRecordByteStringLimit);
  // Must match the writes below: kind, version and six fields. Generation 1, interval 1000 and 120
  // snapshots encode to 1 + 2 + 1 + 17 + 1 + 1 + 1 + 3 + 2 = 29 bytes, array head included.
  enc.Array(8);
  enc.Uint(ResourceDescriptorKind);
  enc.Uint(Version);
  enc.Bytes(d.DiagnosticsID);
  enc.Uint(d.DiagnosticsGeneration);
  enc.Uint(d.ProducerDirection);
  enc.Uint(d.OperationSet);
  enc.Uint(d.MinimumIntervalMS);
  enc.Uint(d.MaximumSnapshots);
  return enc.Output();
}

Result<ResourceDescriptor> UnmarshalResourceDescriptor(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoderWithLimits(data, kRecordFrameLimit,
                                                                        kRecordByteStringLimit));
  ResourceDescriptor d;
  // The macros return from the lambda, not from the function, so a failure at any item reaches the
  // one exit below that wipes the identifier.
  Error err = [&]() -> Error {
    KESTRY_RETURN_IF_ERROR(dec.Array(8, ErrDescriptorInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(ResourceDescriptorKind, ErrDescriptorInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(d.DiagnosticsID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.DiagnosticsGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.ProducerDirection, dec.Uint32(ErrDirectionInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.OperationSet, dec.Uint32(ErrOperationSetInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.MinimumIntervalMS, dec.Uint32(ErrIntervalInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.MaximumSnapshots, dec.Uint32(ErrSnapshotLimitInvalid));
    // Trailing bytes are reported ahead of an out-of-range value.
    KESTRY_RETURN_IF_ERROR(dec.Done());
    KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
    Result<Bytes> again = MarshalResourceDescriptor(d);
    // Accepts the input only if encoding the decoded descriptor gives the same bytes back, so one
    // descriptor has a single accepted form.
    if (!diagnosticstream::MatchesEncoding(again, data)) return ErrDescriptorNonCanonical;
    return {};
  }();
  if (err) {
    base::Wipe(d.DiagnosticsID);
    return err;
  }
  return d;
}

Result<Bytes> MarshalSnapshot(const Snapshot& s) {
  KESTRY_RETURN_IF_ERROR(ValidateSnapshot(s));
  cbor::Encoder enc(kPlaintextLimit, kPlaintextLimit);
  // Kind and version, four identifying fields and nine values, 2 + 4 + 9 = 15. With 5-byte
  // integers for DiagnosticsGeneration, Revision and ICEGeneration the result is 45 bytes, far
  // below the 512 limit.
  enc.Array(15);
  enc.Uint(SnapshotPayloadKind);
  enc.Uint(Version);
  enc.Bytes(s.DiagnosticsID);
  enc.Uint(s.DiagnosticsGeneration);
  enc.Uint(s.Revision);
  enc.Uint(s.OperationSet);
  enc.Uint(s.Status);
  enc.Uint(s.ReasonCode);
  enc.Uint(s.ConnectionState);
  enc.Uint(s.PathStatus);
  enc.Uint(s.LocalCandidateType);
  enc.Uint(s.RemoteCandidateType);
  enc.Uint(s.TransportProtocol);
  enc.Uint(s.ICEGeneration);
  enc.Uint(s.RestartAttempts);
  return enc.Output();
}

Result<Snapshot> UnmarshalSnapshot(ByteView data) {
  // Empty input shares the code for oversized input, so ErrPlaintextTooLarge does not prove that
  // the data was long.
  if (data.empty() || data.size() > MaxPlaintextBytes) return ErrPlaintextTooLarge;
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec,
                          cbor::NewDecoderWithLimits(data, kPlaintextLimit, kPlaintextLimit));
  Snapshot s;
  Error err = [&]() -> Error {
    KESTRY_RETURN_IF_ERROR(dec.Array(15, ErrSnapshotInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(SnapshotPayloadKind, ErrSnapshotInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(s.DiagnosticsID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.DiagnosticsGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.Revision, dec.Uint32(ErrRevisionInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.OperationSet, dec.Uint32(ErrOperationSetInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.Status, dec.Uint32(ErrStatusInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.ReasonCode, dec.Uint32(ErrReasonInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.ConnectionState, dec.Uint32(ErrConnectionStateInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.PathStatus, dec.Uint32(ErrPathStatusInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.LocalCandidateType, dec.Uint32(ErrCandidateTypeInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.RemoteCandidateType, dec.Uint32(ErrCandidateTypeInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.TransportProtocol, dec.Uint32(ErrProtocolInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.ICEGeneration, dec.Uint32(ErrICEGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(s.RestartAttempts, dec.Uint32(ErrRestartAttemptsInvalid));
    KESTRY_RETURN_IF_ERROR(dec.Done());
    // MarshalSnapshot repeats this check, but its code would be lost there, because the comparison
    // after it reports ErrSnapshotNonCanonical. Checking first keeps the specific code.
    KESTRY_RETURN_IF_ERROR(ValidateSnapshot(s));
    Result<Bytes> again = MarshalSnapshot(s);
    if (!diagnosticstream::MatchesEncoding(again, data)) return ErrSnapshotNonCanonical;
    return {};
  }();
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

// The header is key input, with Revision and PayloadSHA256 in it, so h must be complete before the
// call. A field changed afterwards no longer matches the derived key.
Result<KeyMaterial> Derive(ByteView root_key, const Header& h) {
  return diagnosticstream::Derive<Traits>(root_key, h);
}

// Takes Revision from s and applies no count, pace or lifetime. Those need the state in end_,
// which Sender::Seal passes to SealNext.
Result<Bytes> Seal(ByteView root_key, const Context& ctx, const Snapshot& s) {
  return diagnosticstream::SealPayload<Traits>(root_key, ctx, s);
}

Result<Snapshot> Open(ByteView root_key, const Context& ctx, ByteView frame) {
  return diagnosticstream::OpenFrame<Traits>(root_key, ctx, frame);
}

// ---- Sender ----------------------------------------------------------------

Result<std::unique_ptr<Sender>> NewSenderWithClockAndRevision(ByteView root_key, const Context& ctx,
                                                              Clock clock,
                                                              uint32_t first_revision) {
  KESTRY_RETURN_IF_ERROR(ValidateContext(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  if (first_revision == 0) return ErrRevisionInvalid;
  // The constructor is private and this function is a friend, so std::make_unique could not reach
  // it. All checks are done by now, so a caller does not receive a sender with a bad context or
  // key.
  std::unique_ptr<Sender> s(new Sender());
  s->end_.Start(root_key, ctx, std::move(clock), first_revision);
  return s;
}

Result<std::unique_ptr<Sender>> NewSender(ByteView root_key, const Context& ctx) {
  // nullptr becomes an empty Clock. Revision 1 is the lowest start, as 0 is refused.
  return NewSenderWithClockAndRevision(root_key, ctx, nullptr, 1);
}

// The wipe function has to fit the state type: a bare Context here, but a context together with
// the latest snapshot in Receiver, which is why the two constructors pass different ones.
Sender::Sender() : end_(&diagnosticstream::WipeBinding<Traits, Context>) {}
Sender::~Sender() = default;
void Sender::Close() { end_.Close(); }
Result<Bytes> Sender::Seal(const Snapshot& in) {
  return diagnosticstream::SealNext<Traits>(end_, in);
}

// Copies the nine values and leaves the ID, generation, revision and operation set at their
// defaults for the stream to supply. A field added to Values must be copied here too, or it is
// sent as 0.
Result<Bytes> Sender::SealValues(const Values& v) {
  Snapshot s;
  s.Status = v.Status;
  s.ReasonCode = v.ReasonCode;
  s.ConnectionState = v.ConnectionState;
  s.PathStatus = v.PathStatus;
  s.LocalCandidateType = v.LocalCandidateType;
  s.RemoteCandidateType = v.RemoteCandidateType;
  s.TransportProtocol = v.TransportProtocol;
  s.ICEGeneration = v.ICEGeneration;
  s.RestartAttempts = v.RestartAttempts;
  return Seal(s);
}

// ---- Receiver --------------------------------------------------------------

Result<std::unique_ptr<Receiver>> NewReceiverWithClock(ByteView root_key,
                                                       const ReceiverContext& ctx, Clock clock) {
  // Also covers the rule that ProducerDirection equals Context.Direction, which ValidateContext
  // alone cannot see.
  KESTRY_RETURN_IF_ERROR(diagnosticstream::ValidateReceiverContext<Traits>(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  std::unique_ptr<Receiver> r(new Receiver());
  // Starts with an empty snapshot and a false flag, so Snapshot() reports nothing until a frame
  // has been accepted.
  r->end_.Start(root_key, {ctx, {}, false}, std::move(clock));
  return r;
}

Receiver::Receiver() : end_(&Traits::WipeState) {}
Receiver::~Receiver() = default;
void Receiver::Close() { end_.Close(); }
// The return type means the struct because it stands before the Receiver:: qualifier. Within the
// class, the name Snapshot refers to this method, hence the qualified struct name in the class
// declaration.
std::pair<Snapshot, bool> Receiver::Snapshot() { return diagnosticstream::Latest<Traits>(end_); }
// Runs the steps in the order of Traits::kReceiveOrder against the state in end_. Since a failure
// closes the receiver, a caller cannot skip a bad frame and go on with the next.
Result<Snapshot> Receiver::Receive(ByteView frame) {
  return diagnosticstream::ReceiveNext<Traits>(end_, frame);
}

}  // namespace kestry::protocol::networkdiagnostics
