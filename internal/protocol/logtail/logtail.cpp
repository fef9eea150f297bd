/*
 * Encodes, checks and seals the events of a log tail, a one-way stream of small structured
 * records. Traits describes this stream to the diagnosticstream templates, which do the sealing,
 * opening and stream handling and call back into it for the fields and rules that belong to log
 * tails. Sender and Receiver each keep a TailState, whose source generation starts from the
 * caller's context and moves up by one with each rotation event. Events and descriptors go through
 * a validate, encode, decode and re-encode cycle, so one value has one accepted byte form. The
 * functions outside the two classes keep no state and leave sequence and order to the caller.
 */
#include "internal/protocol/logtail/logtail.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/diagnosticstream/diagnosticstream.h"
#include "internal/protocol/featureframe/stream.h"

namespace kestry::protocol::logtail {

namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

// Joins the prefix to the text at compile time: ErrEventInvalid becomes "LOG_TAIL_EVENT_INVALID".
#define KESTRY_LT_CODE(name, text) const Error name = Error::New("LOG_TAIL_" text)
KESTRY_LT_CODE(ErrDescriptorInvalid, "RESOURCE_DESCRIPTOR_INVALID");
KESTRY_LT_CODE(ErrDescriptorNonCanonical, "RESOURCE_DESCRIPTOR_NON_CANONICAL");
KESTRY_LT_CODE(ErrEventInvalid, "EVENT_INVALID");
KESTRY_LT_CODE(ErrEventNonCanonical, "EVENT_NON_CANONICAL");
KESTRY_LT_CODE(ErrPlaintextTooLarge, "PLAINTEXT_TOO_LARGE");
KESTRY_LT_CODE(ErrFrameInvalid, "FRAME_INVALID");
KESTRY_LT_CODE(ErrFrameNonCanonical, "FRAME_NON_CANONICAL");
KESTRY_LT_CODE(ErrFrameTooLarge, "FRAME_TOO_LARGE");
KESTRY_LT_CODE(ErrVersionMismatch, "VERSION_MISMATCH");
KESTRY_LT_CODE(ErrIDInvalid, "ID_INVALID");
KESTRY_LT_CODE(ErrGenerationInvalid, "GENERATION_INVALID");
KESTRY_LT_CODE(ErrDirectionInvalid, "DIRECTION_INVALID");
KESTRY_LT_CODE(ErrSourceIdentifierInvalid, "SOURCE_IDENTIFIER_INVALID");
KESTRY_LT_CODE(ErrFieldSetInvalid, "FIELD_SET_INVALID");
KESTRY_LT_CODE(ErrIntervalInvalid, "INTERVAL_INVALID");
KESTRY_LT_CODE(ErrEventLimitInvalid, "EVENT_LIMIT_INVALID");
KESTRY_LT_CODE(ErrByteLimitInvalid, "BYTE_LIMIT_INVALID");
KESTRY_LT_CODE(ErrSourceGenerationInvalid, "SOURCE_GENERATION_INVALID");
KESTRY_LT_CODE(ErrSequenceInvalid, "SEQUENCE_INVALID");
KESTRY_LT_CODE(ErrEventKindInvalid, "EVENT_KIND_INVALID");
KESTRY_LT_CODE(ErrSeverityInvalid, "SEVERITY_INVALID");
KESTRY_LT_CODE(ErrComponentInvalid, "COMPONENT_INVALID");
KESTRY_LT_CODE(ErrEventCodeInvalid, "EVENT_CODE_INVALID");
KESTRY_LT_CODE(ErrDiscardedCountInvalid, "DISCARDED_COUNT_INVALID");
KESTRY_LT_CODE(ErrRecordGenerationInvalid, "RECORD_GENERATION_INVALID");
KESTRY_LT_CODE(ErrGrantIDInvalid, "GRANT_ID_INVALID");
KESTRY_LT_CODE(ErrLaneIDInvalid, "LANE_ID_INVALID");
KESTRY_LT_CODE(ErrDigestInvalid, "DIGEST_INVALID");
KESTRY_LT_CODE(ErrCiphertextLengthInvalid, "CIPHERTEXT_LENGTH_INVALID");
KESTRY_LT_CODE(ErrProducerDirectionMismatch, "PRODUCER_DIRECTION_MISMATCH");
KESTRY_LT_CODE(ErrGenerationMismatch, "GENERATION_MISMATCH");
KESTRY_LT_CODE(ErrGrantBindingMismatch, "GRANT_BINDING_MISMATCH");
KESTRY_LT_CODE(ErrLaneBindingMismatch, "LANE_BINDING_MISMATCH");
KESTRY_LT_CODE(ErrDirectionMismatch, "DIRECTION_MISMATCH");
KESTRY_LT_CODE(ErrResourceBindingMismatch, "RESOURCE_BINDING_MISMATCH");
KESTRY_LT_CODE(ErrSourceGenerationMismatch, "SOURCE_GENERATION_MISMATCH");
KESTRY_LT_CODE(ErrEventResourceBindingMismatch, "EVENT_RESOURCE_BINDING_MISMATCH");
KESTRY_LT_CODE(ErrEventBindingMismatch, "EVENT_BINDING_MISMATCH");
KESTRY_LT_CODE(ErrAuthenticationFailed, "AUTHENTICATION_FAILED");
KESTRY_LT_CODE(ErrPayloadDigestMismatch, "PAYLOAD_DIGEST_MISMATCH");
KESTRY_LT_CODE(ErrSequenceExhausted, "SEQUENCE_EXHAUSTED");
KESTRY_LT_CODE(ErrSequenceReplayed, "SEQUENCE_REPLAYED");
KESTRY_LT_CODE(ErrSequenceGap, "SEQUENCE_GAP");
KESTRY_LT_CODE(ErrSourceGenerationExhausted, "SOURCE_GENERATION_EXHAUSTED");
KESTRY_LT_CODE(ErrSourceGenerationReplayed, "SOURCE_GENERATION_REPLAYED");
KESTRY_LT_CODE(ErrSourceGenerationGap, "SOURCE_GENERATION_GAP");
KESTRY_LT_CODE(ErrRotationSourceGeneration, "ROTATION_SOURCE_GENERATION_INVALID");
#undef KESTRY_LT_CODE

constexpr int64_t kRecordFrameLimit = 1024;
constexpr int64_t kRecordByteStringLimit = 528;
constexpr int64_t kPlaintextLimit = 512;

// One rule set for the descriptor, the context and the frame header, so a bad field gives the same
// code wherever it appears. The first failing rule decides the code: an id of the wrong length
// hides a zero generation. Both maxima must be at least 1, since 0 does not mean unlimited.
Error ValidateResource(ByteView id, uint32_t generation, uint32_t direction, uint32_t source,
                       uint32_t field_set, uint32_t interval, uint32_t max_events,
                       uint32_t max_sealed_bytes) {
  if (id.size() != IDBytes) return ErrIDInvalid;
  if (generation == 0) return ErrGenerationInvalid;
  if (direction != InitiatorToResponder && direction != ResponderToInitiator) {
    return ErrDirectionInvalid;
  }
  if (source != SourceKestryRuntime) return ErrSourceIdentifierInvalid;
  if (field_set != FieldSetStructuredSafe) return ErrFieldSetInvalid;
  if (interval < MinimumIntervalMS) return ErrIntervalInvalid;
  if (max_events < 1 || max_events > MaximumEvents) return ErrEventLimitInvalid;
  if (max_sealed_bytes < 1 || max_sealed_bytes > MaxFeatureBytes) return ErrByteLimitInvalid;
  return {};
}

Error ValidateDescriptor(const ResourceDescriptor& d) {
  return ValidateResource(d.TailID, d.TailGeneration, d.ProducerDirection, d.SourceIdentifier,
                          d.FieldSet, d.MinimumIntervalMS, d.MaximumEvents, d.MaximumSealedBytes);
}

// The source generation is deliberately not checked. Zero means that the context does not bind
// one, which BindEvent and BindHeader rely on; ValidateStateContext adds the non-zero rule for
// senders and receivers.
Error ValidateContext(const Context& c) {
  if (c.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  if (c.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
  return ValidateResource(c.TailID, c.TailGeneration, c.Direction, c.SourceIdentifier, c.FieldSet,
                          c.MinimumIntervalMS, c.MaximumEvents, c.MaximumSealedBytes);
}

// Widened to 64 bits, so the result can be compared with byte totals beyond the 32-bit range.
uint64_t ByteBudget(const Context& c) {
  return std::min<uint64_t>(c.MaximumSealedBytes, MaxFeatureBytes);
}

// Ties an event to the tail the context describes. The source generation is compared only when the
// context names one; in a sender or receiver it is 0 there, because the current value changes with
// rotations and is kept in TailState.
Error BindEvent(const Event& e, const Context& c) {
  KESTRY_RETURN_IF_ERROR(ValidateEvent(e));
  if (!base::ConstantTimeEqual(e.TailID, c.TailID) || e.TailGeneration != c.TailGeneration) {
    return ErrEventResourceBindingMismatch;
  }
  if (c.SourceGeneration != 0 && e.SourceGeneration != c.SourceGeneration) {
    return ErrSourceGenerationMismatch;
  }
  return {};
}

// Item count of a record 138 of the given kind; 0 for an unknown kind.
uint32_t EventItems(uint32_t kind) {
  // Seven items are common: record kind, version, tail id, tail generation, source generation,
  // sequence and event kind. A structured event adds severity, component and code (10), a redacted
  // one its discarded count (8), and a rotation nothing. MarshalEvent has to write exactly this
  // many.
  switch (kind) {
    case EventStructured:
      return 10;
    case EventRotated:
      return 7;
    case EventRedacted:
      return 8;
    default:
      return 0;
  }
}

// The frame record, sender and receiver on the diagnostics stream template.
struct Traits {
  using Header = logtail::Header;
  using Record = EncryptedRecord;
  using Context = logtail::Context;
  using Payload = Event;
  using Step = diagnosticstream::Step;
  static constexpr uint32_t kRecordKind = EncryptedRecordKind;
  static constexpr uint32_t kItems = 18;
  static constexpr size_t kMaxFrameBytes = MaxFrameBytes;
  static constexpr size_t kMaxCiphertextBytes = MaxCiphertextBytes;
  static constexpr size_t kRootKeyBytes = RootKeyBytes;
  static constexpr std::string_view kSuiteLabel = SuiteLabel;
  // The session generation is compared, never validated.
  static constexpr bool kGenerationRequired = false;
  // Pointers to members tell the template which context field holds the event limit and which
  // header field holds the counter, whose names differ from stream to stream.
  static constexpr auto kLimit = &Context::MaximumEvents;
  static constexpr auto kCounter = &Header::Sequence;
  // An exhausted source generation closes; an invalid event leaves the
  // sender open.
  static constexpr bool kPrepareFailureCloses = true;
  static constexpr bool kSealFailureCloses = false;
  // Every rule that needs no decoding first; no pace on receipt.
  static constexpr Step kReceiveOrder[] = {Step::Count,    Step::FrameSize, Step::Budget,
                                           Step::Lifetime, Step::Decode,    Step::Open};
  // The codes are matched to their meaning by position alone. They all have the same type, so two
  // swapped entries would still compile and report the wrong failure.
  static inline const diagnosticstream::FrameCodes kFrameCodes{
      ErrFrameTooLarge,           ErrFrameInvalid,   ErrVersionMismatch,
      ErrRecordGenerationInvalid, ErrGrantIDInvalid, ErrLaneIDInvalid,
      ErrDirectionInvalid,        ErrDigestInvalid,  ErrCiphertextLengthInvalid,
      ErrFrameNonCanonical,       ErrRootKeyInvalid};
  static inline const featureframe::PayloadCodes kPayloadCodes{
      ErrRootKeyInvalid, ErrAuthenticationFailed, ErrPayloadDigestMismatch};
  static inline const featureframe::CounterCodes kCounterCodes{ErrSequenceExhausted,
                                                               ErrSequenceReplayed, ErrSequenceGap};
  static inline const featureframe::LifetimeRule kLifetime{MaxDurationMS, IdleTimeoutMS,
                                                           ErrDurationExceeded, ErrIdleTimeout};
  static inline const diagnosticstream::LimitCodes kLimitCodes{ErrEventLimit, ErrRateLimited,
                                                               ErrFeatureBytesExceeded};
  static inline const diagnosticstream::BindCodes kBindCodes{
      ErrGenerationMismatch, ErrGrantBindingMismatch, ErrLaneBindingMismatch, ErrDirectionMismatch,
      ErrResourceBindingMismatch};
  static inline const Error& kSenderClosed = ErrSenderClosed;
  static inline const Error& kReceiverClosed = ErrReceiverClosed;
  static inline const Error& kProducerDirectionMismatch = ErrProducerDirectionMismatch;

  template <typename T>
  static auto& ResourceID(T& x) {
    // T is deduced as const or non-const, so one accessor serves both reading and changing the id.
    return x.TailID;
  }
  // The source and field set are not compared: both have one valid value.
  template <typename T>
  static auto ResourceBinding(T& x) {
    // The tuple holds references, so no id is copied and two bindings compare field by field. It
    // must not outlive x.
    return std::tie(x.TailID, x.TailGeneration, x.MinimumIntervalMS, x.MaximumEvents,
                    x.MaximumSealedBytes);
  }
  // The source generation and sequence start at 1, which leaves 0 free to mean "not bound" in a
  // context and "used up" in a counter.
  static Error ValidateItems(const Header& h) {
    KESTRY_RETURN_IF_ERROR(ValidateResource(h.TailID, h.TailGeneration, h.Direction,
                                            h.SourceIdentifier, h.FieldSet, h.MinimumIntervalMS,
                                            h.MaximumEvents, h.MaximumSealedBytes));
    if (h.SourceGeneration == 0) return ErrSourceGenerationInvalid;
    if (h.Sequence == 0) return ErrSequenceInvalid;
    if (h.EventKind < EventStructured || h.EventKind > EventRedacted) return ErrEventKindInvalid;
    return {};
  }
  static Error ValidateContext(const Context& c) { return logtail::ValidateContext(c); }
  // This order is part of the frame format and must match DecodeItems line for line. Both ends
  // also authenticate the encoded header, so a reordering would make existing peers refuse the
  // frames.
  static void EncodeItems(cbor::Encoder& enc, const Header& h) {
    enc.Bytes(h.TailID);
    enc.Uint(h.TailGeneration);
    enc.Uint(h.SourceIdentifier);
    enc.Uint(h.FieldSet);
    enc.Uint(h.MinimumIntervalMS);
    enc.Uint(h.MaximumEvents);
    enc.Uint(h.MaximumSealedBytes);
    enc.Uint(h.SourceGeneration);
    enc.Uint(h.Sequence);
    enc.Uint(h.EventKind);
  }
  // Checks just the id length and that each number fits 32 bits. A value such as sequence 0
  // decodes here and is refused by ValidateItems.
  static Error DecodeItems(cbor::Decoder& dec, Header& h) {
    KESTRY_ASSIGN_OR_RETURN(h.TailID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.TailGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.SourceIdentifier, dec.Uint32(ErrSourceIdentifierInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.FieldSet, dec.Uint32(ErrFieldSetInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.MinimumIntervalMS, dec.Uint32(ErrIntervalInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.MaximumEvents, dec.Uint32(ErrEventLimitInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.MaximumSealedBytes, dec.Uint32(ErrByteLimitInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.SourceGeneration, dec.Uint32(ErrSourceGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.Sequence, dec.Uint32(ErrSequenceInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.EventKind, dec.Uint32(ErrEventKindInvalid));
    return {};
  }
  // A context with a source generation (a caller's, for a stateless open)
  // binds it too.
  static Error BindHeader(const Header& h, const Context& c) {
    KESTRY_RETURN_IF_ERROR(diagnosticstream::BindHeaderTo<Traits>(h, c));
    // Skipped in a receiver, where StartState has set the context's source generation to 0 and
    // CheckOrder judges the header's value against the state.
    if (c.SourceGeneration != 0 && h.SourceGeneration != c.SourceGeneration) {
      return ErrSourceGenerationMismatch;
    }
    return {};
  }
  static Result<Event> UnmarshalPayload(ByteView data) { return UnmarshalEvent(data); }
  static Result<Bytes> MarshalPayload(const Event& e) { return MarshalEvent(e); }
  static Error CheckPayload(const Event& e, const Context& c) { return BindEvent(e, c); }
  // The event repeats the header's resource, generation, sequence and kind.
  static Error BindPayload(const Event& e, const Context&, const Header& h) {
    // CheckOrder judges the header, while Accept stores the event's source generation. This
    // equality makes them the same number; without it, a header claiming generation 4 could move
    // the state to whatever the event inside says.
    if (!base::ConstantTimeEqual(e.TailID, h.TailID) || e.TailGeneration != h.TailGeneration ||
        e.SourceGeneration != h.SourceGeneration || e.Sequence != h.Sequence ||
        e.Kind != h.EventKind) {
      return ErrEventBindingMismatch;
    }
    return {};
  }
  // The tail's settings come from the context, and the generation, sequence and kind come from the
  // event. A header filled this way agrees with its event as BindPayload demands.
  static void FillItems(Header& h, const Context& c, const Event& e) {
    h.TailID = c.TailID;
    h.TailGeneration = c.TailGeneration;
    h.SourceIdentifier = c.SourceIdentifier;
    h.FieldSet = c.FieldSet;
    h.MinimumIntervalMS = c.MinimumIntervalMS;
    h.MaximumEvents = c.MaximumEvents;
    h.MaximumSealedBytes = c.MaximumSealedBytes;
    h.SourceGeneration = e.SourceGeneration;
    h.Sequence = e.Sequence;
    h.EventKind = e.Kind;
  }
  static void WipePayload(Event& e) { WipeEvent(e); }
  static uint64_t ByteBudget(const Context& c) { return logtail::ByteBudget(c); }

  // The sender's next event: a rotation starts the next source generation.
  static Result<Event> Prepare(const UnsequencedEvent& in, const TailState& s, uint32_t sequence) {
    const Context& ctx = s.context.Context;
    // Works on a copy, so the state stays as it was if sealing fails later; Committed stores the
    // new value. With generation 4, a rotation event itself carries 5, and so do the events after
    // it until the next rotation.
    uint32_t source_generation = s.source_generation;
    if (in.Kind == EventRotated) {
      // Raising UINT32_MAX would wrap to 0, which ValidateEvent refuses as a generation, so the
      // tail ends here with a code of its own.
      if (source_generation == UINT32_MAX) return ErrSourceGenerationExhausted;
      ++source_generation;
    }
    Event e;
    e.TailID = ctx.TailID;
    e.TailGeneration = ctx.TailGeneration;
    e.SourceGeneration = source_generation;
    e.Sequence = sequence;
    e.Kind = in.Kind;
    // The fields are copied whatever the kind. Those that the kind does not use are neither
    // checked by ValidateEvent nor written by MarshalEvent, so they do not reach the other end.
    e.Severity = in.Severity;
    e.Component = in.Component;
    e.EventCode = in.EventCode;
    e.DiscardedCount = in.DiscardedCount;
    return e;
  }
  static void Committed(TailState& s, const Event& e) { s.source_generation = e.SourceGeneration; }
  // Source generations only rise, by one, and only by a rotation.
  static Error CheckOrder(const TailState& s, const Header& h) {
    // With current generation 4: a header with 3 is replayed, 5 passes only as a rotation, 6 is a
    // gap whatever its kind, and 4 passes unless it is a rotation, which would have to bring a new
    // generation.
    const uint32_t current = s.source_generation;
    if (h.SourceGeneration < current) return ErrSourceGenerationReplayed;
    if (h.SourceGeneration > current) {
      // The difference is taken only after the header's value is known to be larger, so it cannot
      // go below zero. Comparing with current + 1 instead would wrap at UINT32_MAX.
      if (h.EventKind != EventRotated || h.SourceGeneration - current != 1) {
        return ErrSourceGenerationGap;
      }
      return {};
    }
    if (h.EventKind == EventRotated) return ErrRotationSourceGeneration;
    return {};
  }
  // Moves the state to the generation of the accepted event. It has to run after CheckOrder, which
  // compares against the old value; run earlier, a rotation would look like a repeat of its own
  // generation.
  static void Accept(TailState& s, const Event& e) { s.source_generation = e.SourceGeneration; }
};

// A running stream needs a known starting generation to compare the first event with, so 0, which
// is allowed for a stateless open, is refused here.
Error ValidateStateContext(const ReceiverContext& rc) {
  KESTRY_RETURN_IF_ERROR(diagnosticstream::ValidateReceiverContext<Traits>(rc));
  if (rc.Context.SourceGeneration == 0) return ErrSourceGenerationInvalid;
  return {};
}

// A stream end's state. The current source generation is kept beside the
// binding, whose own is left 0 so that the binding checks skip it.
TailState StartState(const ReceiverContext& rc) {
  TailState s{rc, rc.Context.SourceGeneration};
  // Left in place, the starting value would make the first rotation fail: the event would carry 5
  // while the context still bound 4, giving ErrSourceGenerationMismatch.
  s.context.Context.SourceGeneration = 0;
  return s;
}

// What a sender or receiver keeps; wiped on Close.
void WipeState(TailState& s) {
  diagnosticstream::WipeBinding<Traits>(s.context.Context);
  s.context.ProducerDirection = 0;
  s.source_generation = 0;
}

}  // namespace

// The id bytes are wiped before the assignment, because replacing the vector may free its memory
// with the old bytes still in it. The other fields are plain numbers and are overwritten by the
// empty event.
void WipeEvent(Event& e) {
  base::Wipe(e.TailID);
  e = Event{};
}

// Common fields come first, then the rules of the event's kind. Fields of another kind are
// ignored, so a rotation with a severity set is still valid. MarshalEvent runs this before
// encoding and UnmarshalEvent after decoding, so both directions accept the same events.
Error ValidateEvent(const Event& e) {
  if (e.TailID.size() != IDBytes) return ErrIDInvalid;
  if (e.TailGeneration == 0) return ErrGenerationInvalid;
  if (e.SourceGeneration == 0) return ErrSourceGenerationInvalid;
  if (e.Sequence == 0) return ErrSequenceInvalid;
  switch (e.Kind) {
    case EventStructured:
      if (e.Severity < SeverityInfo || e.Severity > SeverityError) return ErrSeverityInvalid;
      if (e.Component < ComponentSession || e.Component > ComponentService) {
        return ErrComponentInvalid;
      }
      if (e.EventCode < CodeStarted || e.EventCode > CodeUnavailable) return ErrEventCodeInvalid;
      return {};
    case EventRotated:
      return {};
    case EventRedacted:
      if (e.DiscardedCount < 1 || e.DiscardedCount > MaximumDiscardedCount) {
        return ErrDiscardedCountInvalid;
      }
      return {};
    default:
      return ErrEventKindInvalid;
  }
}

// Ten items: kind, version and the eight fields, in the order UnmarshalResourceDescriptor reads
// them. Changing the order or count means changing both functions and the version.
Result<Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d) {
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  cbor::Encoder enc(kRecordFrameLimit, kRecordByteStringLimit);
  enc.Array(10);
  enc.Uint(ResourceDescriptorKind);
  enc.Uint(Version);
  enc.Bytes(d.TailID);
  enc.Uint(d.TailGeneration);
  enc.Uint(d.ProducerDirection);
  enc.Uint(d.SourceIdentifier);
  enc.Uint(d.FieldSet);
  enc.Uint(d.MinimumIntervalMS);
  enc.Uint(d.MaximumEvents);
  enc.Uint(d.MaximumSealedBytes);
  return enc.Output();
}

Result<ResourceDescriptor> UnmarshalResourceDescriptor(ByteView data) {
  if (data.empty() || data.size() > MaxFrameBytes) return ErrDescriptorInvalid;
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoderWithLimits(data, kRecordFrameLimit,
                                                                        kRecordByteStringLimit));
  ResourceDescriptor d;
  // The decoding steps run in a lambda called on the spot, so each early return lands at one place
  // that can wipe the partly filled descriptor.
  Error err = [&]() -> Error {
    KESTRY_RETURN_IF_ERROR(dec.Array(10, ErrDescriptorInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(ResourceDescriptorKind, ErrDescriptorInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(d.TailID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.TailGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.ProducerDirection, dec.Uint32(ErrDirectionInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.SourceIdentifier, dec.Uint32(ErrSourceIdentifierInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.FieldSet, dec.Uint32(ErrFieldSetInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.MinimumIntervalMS, dec.Uint32(ErrIntervalInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.MaximumEvents, dec.Uint32(ErrEventLimitInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.MaximumSealedBytes, dec.Uint32(ErrByteLimitInvalid));
    KESTRY_RETURN_IF_ERROR(dec.Done());
    // Has to come before the re-encoding. MarshalResourceDescriptor applies the same rules, and a
    // bad field would otherwise surface as a non-canonical encoding instead of its own code.
    KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
    // Encodes the decoded value again and compares it with the input. CBOR can write the number 5
    // as 05 or as 18 05; the second form differs from the encoder's output and is refused even if
    // the decoder accepts it.
    Result<Bytes> again = MarshalResourceDescriptor(d);
    if (!diagnosticstream::MatchesEncoding(again, data)) return ErrDescriptorNonCanonical;
    return {};
  }();
  if (err) {
    base::Wipe(d.TailID);
    return err;
  }
  return d;
}

Result<Bytes> MarshalEvent(const Event& e) {
  KESTRY_RETURN_IF_ERROR(ValidateEvent(e));
  cbor::Encoder enc(kRecordFrameLimit, kPlaintextLimit);
  // The count cannot be 0, because ValidateEvent has already refused kinds that EventItems does
  // not know.
  enc.Array(EventItems(e.Kind));
  enc.Uint(EventPayloadKind);
  enc.Uint(Version);
  enc.Bytes(e.TailID);
  enc.Uint(e.TailGeneration);
  enc.Uint(e.SourceGeneration);
  enc.Uint(e.Sequence);
  enc.Uint(e.Kind);
  if (e.Kind == EventStructured) {
    enc.Uint(e.Severity);
    enc.Uint(e.Component);
    enc.Uint(e.EventCode);
  } else if (e.Kind == EventRedacted) {
    enc.Uint(e.DiscardedCount);
  }
  KESTRY_ASSIGN_OR_RETURN(Bytes out, enc.Output());
  // The encoder's own limit is a separate constant, so the finished length is checked against
  // MaxPlaintextBytes as well. The output is wiped before the error is returned, since it holds
  // event content.
  if (out.size() > MaxPlaintextBytes) {
    base::Wipe(out);
    return ErrPlaintextTooLarge;
  }
  return out;
}

Result<Event> UnmarshalEvent(ByteView data) {
  // An empty input shares the code for an oversized one.
  if (data.empty() || data.size() > MaxPlaintextBytes) return ErrPlaintextTooLarge;
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec,
                          cbor::NewDecoderWithLimits(data, kPlaintextLimit, kPlaintextLimit));
  Event e;
  Error err = [&]() -> Error {
    // The right item count depends on the event kind, which is the seventh item. The count is
    // therefore only required to reach 7 here and is compared exactly once the kind is known.
    Result<uint32_t> items = dec.ArrayLength(ErrEventInvalid);
    if (!items.ok() || *items < 7) return ErrEventInvalid;  // a huge head too
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(EventPayloadKind, ErrEventInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(e.TailID, dec.BytesExact(IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(e.TailGeneration, dec.Uint32(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(e.SourceGeneration, dec.Uint32(ErrSourceGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(e.Sequence, dec.Uint32(ErrSequenceInvalid));
    KESTRY_ASSIGN_OR_RETURN(e.Kind, dec.Uint32(ErrEventKindInvalid));
    const uint32_t want = EventItems(e.Kind);
    // The unknown kind is tested before the count, so it gets its own code. A structured event
    // announced with 8 items fails on the next line instead, because 8 is not 10, before its
    // severity is read.
    if (want == 0) return ErrEventKindInvalid;
    if (*items != want) return ErrEventInvalid;
    if (e.Kind == EventStructured) {
      KESTRY_ASSIGN_OR_RETURN(e.Severity, dec.Uint32(ErrSeverityInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.Component, dec.Uint32(ErrComponentInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.EventCode, dec.Uint32(ErrEventCodeInvalid));
    } else if (e.Kind == EventRedacted) {
      KESTRY_ASSIGN_OR_RETURN(e.DiscardedCount, dec.Uint32(ErrDiscardedCountInvalid));
    }
    KESTRY_RETURN_IF_ERROR(dec.Done());
    KESTRY_RETURN_IF_ERROR(ValidateEvent(e));
    Result<Bytes> again = MarshalEvent(e);
    if (!diagnosticstream::MatchesEncoding(again, data)) return ErrEventNonCanonical;
    return {};
  }();
  if (err) {
    // An event that fails part way may already hold the tail id, so it is cleared on the shared
    // error path.
    WipeEvent(e);
    return err;
  }
  return e;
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

// Takes a finished event whose sequence and source generation the caller has chosen. Sender::Seal
// is the counterpart that fills them in from its state.
Result<Bytes> Seal(ByteView root_key, const Context& ctx, const Event& e) {
  return diagnosticstream::SealPayload<Traits>(root_key, ctx, e);
}

// The root key length is checked before the record is looked at, so a wrong key length is reported
// as such whatever the record contains.
Result<Event> OpenRecord(ByteView root_key, const Context& ctx, const EncryptedRecord& rec) {
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  return diagnosticstream::OpenRecord<Traits>(root_key, ctx, rec);
}

// ---- Sender ----------------------------------------------------------------

Result<std::unique_ptr<Sender>> NewSenderWithClockAndSequence(ByteView root_key,
                                                              const ReceiverContext& ctx,
                                                              Clock clock,
                                                              uint32_t first_sequence) {
  // All arguments are checked before the object is created, so a caller gets either a started
  // sender or an error and no sender.
  KESTRY_RETURN_IF_ERROR(ValidateStateContext(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  // Events need a sequence of at least 1. A first value above 1 lets the numbering start part way.
  if (first_sequence == 0) return ErrSequenceInvalid;
  std::unique_ptr<Sender> s(new Sender());
  // StartState copies the context, so the caller's own is left unchanged when the source
  // generation is moved out of it.
  s->end_.Start(root_key, StartState(ctx), std::move(clock), first_sequence);
  return s;
}

Result<std::unique_ptr<Sender>> NewSender(ByteView root_key, const ReceiverContext& ctx) {
  return NewSenderWithClockAndSequence(root_key, ctx, nullptr, 1);
}

// end_ receives WipeState because the shared stream type does not know the fields of TailState and
// needs a function that clears them.
Sender::Sender() : end_(&WipeState) {}
Sender::~Sender() = default;
void Sender::Close() { end_.Close(); }

// The caller supplies the kind and its details; Prepare adds the tail, the source generation and
// the sequence. Callers therefore cannot skip or repeat a number.
Result<Bytes> Sender::Seal(const UnsequencedEvent& in) {
  return diagnosticstream::SealNext<Traits>(end_, in);
}

// ---- Receiver --------------------------------------------------------------

Result<std::unique_ptr<Receiver>> NewReceiverWithClock(ByteView root_key,
                                                       const ReceiverContext& ctx, Clock clock) {
  KESTRY_RETURN_IF_ERROR(ValidateStateContext(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  std::unique_ptr<Receiver> r(new Receiver());
  // No first sequence is passed, unlike for the sender, so the receiver begins at the default of
  // Start.
  r->end_.Start(root_key, StartState(ctx), std::move(clock));
  return r;
}

Receiver::Receiver() : end_(&WipeState) {}
Receiver::~Receiver() = default;
void Receiver::Close() { end_.Close(); }

// Frames must be handed over in the order they were sent: the counter codes tell a repeated
// sequence from a skipped one, and CheckOrder applies the same idea to source generations. Size,
// count, budget and lifetime are tested before decoding and decryption, as listed in
// kReceiveOrder.
Result<Event> Receiver::Receive(ByteView frame) {
  return diagnosticstream::ReceiveNext<Traits>(end_, frame);
}

}  // namespace kestry::protocol::logtail
