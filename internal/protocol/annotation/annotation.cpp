/*
 * Turns drawing events on a shared surface into encrypted, numbered frames and replays them on the
 * far side into a bounded set of strokes. An outgoing event is validated, encoded as CBOR and
 * sealed by the featureframe templates, which FrameTraits adapts to this protocol. An incoming
 * frame goes the other way: header decoding, context binding, decryption, strict event decoding,
 * then a comparison of event and header. The free functions Seal and Open keep no state, while
 * Sender and Receiver hold the root key, the context and the next sequence number under a mutex
 * until closed. Receiver tests an event completely before it changes any stroke.
 */
#include "internal/protocol/annotation/annotation.h"

#include <algorithm>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/featureframe/collab_frame.h"

namespace kestry::protocol::annotation {

namespace {

namespace ff = featureframe;
using base::Bytes;
using base::ByteView;
using base::Error;

// Passed to DeriveFormA with the root key and the AAD, so both ends need exactly the same text.
constexpr std::string_view kSuiteLabel = "KestryFeature/collab.annotation.v1/E2EE-v1";
// Top-level CBOR array length, indexed by event kind. Six items are common to all kinds; a stroke
// ID makes 7, the nested points array of an append makes 8, and X, Y, width and colour bring a
// begin to 11. Slot 0 belongs to no valid kind. Any change to EncodeEvent's layout has to be
// matched here.
constexpr uint32_t kItems[] = {0, 11, 8, 7, 7, 6};

// Positional: the codes follow the order in which CheckBinding takes its values, which is
// generation, grant, lane, direction.
const ff::BindingCodes kBindingCodes{ErrGenerationMismatch, ErrGrantBindingMismatch,
                                     ErrLaneBindingMismatch, ErrDirectionMismatch};

bool ValidDirection(uint32_t d) { return d == InitiatorToResponder || d == ResponderToInitiator; }
bool ValidKind(uint32_t k) { return k >= BeginStroke && k <= ClearSurface; }
// The four-iterator form of std::equal returns false for views of different length instead of
// reading past the shorter one.
bool Equal(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Used on both paths: before encoding, and after decoding to catch values that parsed but are out
// of range. The first broken rule decides the error. RGBA has no check because every 32-bit value
// is accepted.
Error ValidateEvent(const Event& e) {
  if (e.SurfaceID.size() != IDBytes) return ErrSurfaceIDInvalid;
  if (e.SurfaceGeneration == 0) return ErrSurfaceGenerationInvalid;
  if (e.Sequence == 0) return ErrSequenceInvalid;
  if (!ValidKind(e.Kind)) return ErrEventKindInvalid;
  // A clear names no stroke, so a StrokeID left in the event is ignored here and left out by
  // EncodeEvent.
  if (e.Kind == ClearSurface) return {};
  if (e.StrokeID.size() != IDBytes) return ErrStrokeIDInvalid;
  if (e.Kind == BeginStroke) {
    if (e.Point.X > CoordinateMax || e.Point.Y > CoordinateMax) return ErrCoordinateInvalid;
    if (e.Width == 0 || e.Width > CoordinateMax) return ErrWidthInvalid;
  } else if (e.Kind == AppendPoints) {
    // The upper bound also keeps the doubled count in EncodeEvent within what UnmarshalEvent
    // accepts.
    if (e.Points.empty() || e.Points.size() > MaxPointsPerAppend) return ErrPointsInvalid;
    for (const annotation::Point& p : e.Points) {
      if (p.X > CoordinateMax || p.Y > CoordinateMax) return ErrCoordinateInvalid;
    }
  }
  return {};
}

Error ValidateHeader(const Header& h) {
  if (h.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  if (h.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
  if (!ValidDirection(h.Direction)) return ErrDirectionInvalid;
  if (h.SurfaceID.size() != IDBytes) return ErrSurfaceIDInvalid;
  if (h.SurfaceGeneration == 0) return ErrSurfaceGenerationInvalid;
  if (h.Sequence == 0) return ErrSequenceInvalid;
  if (!ValidKind(h.EventKind)) return ErrEventKindInvalid;
  if (h.CiphertextLength < AEADTagBytes || h.CiphertextLength > MaxCiphertextBytes) {
    return ErrCiphertextLengthInvalid;
  }
  return {};
}

// Reuses the header rules by wrapping the context in a made-up header. ClearSurface and a bare tag
// length are filler that meets the kind and length rules, leaving the context fields and the
// sequence to decide the result.
Error ValidateReceiverContext(const ReceiverContext& c, uint32_t sequence) {
  return ValidateHeader(Header{c.Context.Generation, c.Context.GrantID, c.Context.LaneID,
                               c.Context.Direction, c.SurfaceID, c.SurfaceGeneration, sequence,
                               ClearSurface, uint32_t(AEADTagBytes)});
}

// An encoder failure comes back as an empty buffer rather than an error; in
// UnmarshalSurfaceDescriptor that cannot equal non-empty input.
Bytes EncodeDescriptor(const SurfaceDescriptor& d) {
  cbor::Encoder enc;
  enc.Array(4);
  enc.Uint(ResourceDescriptorKind);
  enc.Uint(Version);
  enc.Bytes(d.SurfaceID);
  enc.Uint(d.SurfaceGeneration);
  base::Result<Bytes> out = enc.Output();
  return out.ok() ? std::move(out).value() : Bytes();
}

// The kind must already be valid, since it indexes kItems without a check; MarshalEvent and
// UnmarshalEvent both run ValidateEvent first.
base::Result<Bytes> EncodeEvent(const Event& e) {
  cbor::Encoder enc(MaxFrameBytes, MaxPlaintextBytes);
  enc.Array(kItems[e.Kind]);
  enc.Uint(PayloadKind);
  enc.Uint(Version);
  enc.Bytes(e.SurfaceID);
  enc.Uint(e.SurfaceGeneration);
  enc.Uint(e.Sequence);
  enc.Uint(e.Kind);
  if (e.Kind != ClearSurface) enc.Bytes(e.StrokeID);
  if (e.Kind == BeginStroke) {
    enc.Uint(e.Point.X);
    enc.Uint(e.Point.Y);
    enc.Uint(e.Width);
    enc.Uint(e.RGBA);
  } else if (e.Kind == AppendPoints) {
    // Points are flattened into one array of alternating X and Y, so 3 points give 6 items.
    enc.Array(uint32_t(e.Points.size() * 2));
    for (const annotation::Point& p : e.Points) {
      enc.Uint(p.X);
      enc.Uint(p.Y);
    }
  }
  KESTRY_ASSIGN_OR_RETURN(Bytes out, enc.Output());
  if (out.size() > MaxPlaintextBytes) {
    // The buffer holds the event in the clear, so it is wiped before being dropped.
    base::Wipe(out);
    return ErrPlaintextTooLarge;
  }
  return out;
}

base::Result<KeyMaterial> DeriveFromAAD(ByteView root_key, ByteView aad) {
  // Always 44 bytes; there is no derivation code of its own.
  return ff::DeriveFormA(root_key, kSuiteLabel, aad, ErrRootKeyInvalid, ErrRootKeyInvalid);
}

// Compile-time description of this protocol for the featureframe templates: limits, error codes,
// and hooks for the header items that are specific to it.
struct FrameTraits {
  using Header = annotation::Header;
  static constexpr uint32_t kRecordKind = EncryptedEventKind;
  // Hides the kItems table of the enclosing namespace inside this struct; this one concerns the
  // encrypted frame, not the event payload.
  static constexpr uint32_t kItems = 11;
  static constexpr size_t kMaxFrameBytes = MaxFrameBytes;
  static constexpr size_t kMaxCiphertextBytes = MaxCiphertextBytes;
  static constexpr size_t kRootKeyBytes = RootKeyBytes;
  static inline const ff::CollabFrameCodes kCodes{
      ErrFrameInvalid,  ErrVersionMismatch,  ErrGenerationInvalid,       ErrGrantIDInvalid,
      ErrLaneIDInvalid, ErrDirectionInvalid, ErrCiphertextLengthInvalid, ErrFrameNonCanonical,
      ErrFrameTooLarge, ErrRootKeyInvalid};
  // The namespace qualifier matters: an unqualified call would find this member and recurse
  // forever. DeriveFromAAD below needs it for the same reason.
  static Error ValidateHeader(const Header& h) { return annotation::ValidateHeader(h); }
  // The protocol's own items between Direction and CiphertextLength.
  static void EncodeItems(cbor::Encoder& enc, const Header& h) {
    // DecodeItems reads these four in the same order, so the two must change together.
    enc.Bytes(h.SurfaceID);
    enc.Uint(h.SurfaceGeneration);
    enc.Uint(h.Sequence);
    enc.Uint(h.EventKind);
  }
  // Checks only the ID length and that each number decodes as 32 bits; the zero and kind-range
  // rules are in ValidateHeader.
  static Error DecodeItems(cbor::Decoder& dec, Header& h) {
    KESTRY_ASSIGN_OR_RETURN(h.SurfaceID, dec.BytesExact(IDBytes, ErrSurfaceIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.SurfaceGeneration, dec.Uint32(ErrSurfaceGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.Sequence, dec.Uint32(ErrSequenceInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.EventKind, dec.Uint32(ErrEventKindInvalid));
    return {};
  }
  static base::Result<KeyMaterial> DeriveFromAAD(ByteView root_key, ByteView aad) {
    return annotation::DeriveFromAAD(root_key, aad);
  }
};

using DecodedFrame = ff::DecodedCollabFrame<Header>;

Error DecodeFrame(ByteView frame, DecodedFrame& out) {
  // An empty frame gets the same error as an oversized one.
  if (frame.empty() || frame.size() > MaxFrameBytes) return ErrFrameTooLarge;
  return ff::DecodeCollabFrame<FrameTraits>(frame, out);
}

// Callers compare the header with their expected context first, so a frame for another lane gets
// its own binding error instead of going through decryption.
base::Result<Event> OpenDecoded(ByteView root_key, const DecodedFrame& frame) {
  KESTRY_ASSIGN_OR_RETURN(
      base::SecretBytes plaintext,
      ff::OpenCollabFrame<FrameTraits>(root_key, frame, ErrAuthenticationFailed));
  KESTRY_ASSIGN_OR_RETURN(Event e, UnmarshalEvent(plaintext.view()));
  const Header& h = frame.header;
  // The surface, generation, sequence and kind travel twice, in the header and inside the
  // encrypted event. Callers act on the header before decryption, so the two copies must agree: a
  // header announcing an append around an end event is refused.
  if (!Equal(e.SurfaceID, h.SurfaceID) || e.SurfaceGeneration != h.SurfaceGeneration ||
      e.Sequence != h.Sequence || e.Kind != h.EventKind) {
    return ErrEventBindingMismatch;
  }
  return e;
}

void WipeContext(ReceiverContext& c) {
  base::Wipe(c.Context.GrantID);
  base::Wipe(c.Context.LaneID);
  base::Wipe(c.SurfaceID);
}

void WipeStroke(Stroke& s) {
  base::Wipe(s.StrokeID);
  // Overwrites the coordinates before clear(), which by itself would leave the old values in the
  // vector's storage.
  std::fill(s.Points.begin(), s.Points.end(), annotation::Point{});
  s.Points.clear();
}

}  // namespace

std::string_view SuiteLabel() { return kSuiteLabel; }

base::Result<Bytes> MarshalSurfaceDescriptor(const SurfaceDescriptor& d) {
  if (d.SurfaceID.size() != IDBytes) return ErrSurfaceIDInvalid;
  if (d.SurfaceGeneration == 0) return ErrSurfaceGenerationInvalid;
  return EncodeDescriptor(d);
}

base::Result<SurfaceDescriptor> UnmarshalSurfaceDescriptor(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoder(data));
  SurfaceDescriptor d;
  KESTRY_RETURN_IF_ERROR(dec.Array(4, ErrResourceDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(ResourceDescriptorKind, ErrResourceDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(d.SurfaceID, dec.BytesExact(IDBytes, ErrSurfaceIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.SurfaceGeneration, dec.Uint32(ErrSurfaceGenerationInvalid));
  if (d.SurfaceGeneration == 0) return ErrSurfaceGenerationInvalid;
  KESTRY_RETURN_IF_ERROR(dec.Done());
  // Encoding the parsed values again and comparing bytes leaves exactly one accepted form for each
  // descriptor.
  if (!Equal(EncodeDescriptor(d), data)) return ErrResourceDescriptorNonCanonical;
  return d;
}

base::Result<Bytes> MarshalEvent(const Event& e) {
  KESTRY_RETURN_IF_ERROR(ValidateEvent(e));
  return EncodeEvent(e);
}

base::Result<Event> UnmarshalEvent(ByteView data) {
  // Empty input shares the code for oversized input.
  if (data.empty() || data.size() > MaxPlaintextBytes) return ErrPlaintextTooLarge;
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec,
                          cbor::NewDecoderWithLimits(data, MaxPlaintextBytes, MaxPlaintextBytes));
  Event e;
  KESTRY_ASSIGN_OR_RETURN(uint32_t count, dec.ArrayLength(ErrEventInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(PayloadKind, ErrEventInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(e.SurfaceID, dec.BytesExact(IDBytes, ErrSurfaceIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(e.SurfaceGeneration, dec.Uint32(ErrSurfaceGenerationInvalid));
  KESTRY_ASSIGN_OR_RETURN(e.Sequence, dec.Uint32(ErrSequenceInvalid));
  KESTRY_ASSIGN_OR_RETURN(e.Kind, dec.Uint32(ErrEventKindInvalid));
  // Has to come before the next check, which uses the kind as an index. The item count is read
  // first but can't be judged until the kind is known.
  if (!ValidKind(e.Kind)) return ErrEventKindInvalid;
  if (count != kItems[e.Kind]) return ErrEventInvalid;
  if (e.Kind != ClearSurface) {
    KESTRY_ASSIGN_OR_RETURN(e.StrokeID, dec.BytesExact(IDBytes, ErrStrokeIDInvalid));
  }
  if (e.Kind == BeginStroke) {
    KESTRY_ASSIGN_OR_RETURN(e.Point.X, dec.Uint32(ErrCoordinateInvalid));
    KESTRY_ASSIGN_OR_RETURN(e.Point.Y, dec.Uint32(ErrCoordinateInvalid));
    KESTRY_ASSIGN_OR_RETURN(e.Width, dec.Uint32(ErrWidthInvalid));
    KESTRY_ASSIGN_OR_RETURN(e.RGBA, dec.Uint32(ErrRGBAInvalid));
  } else if (e.Kind == AppendPoints) {
    KESTRY_ASSIGN_OR_RETURN(uint32_t items, dec.ArrayLength(ErrPointsInvalid));
    // Requires at least one whole X, Y pair and caps the count before the resize, so a large
    // declared length can't cause a large allocation. For example, 6 items become 3 points, while
    // 5 are refused.
    if (items < 2 || items % 2 != 0 || items > 2 * MaxPointsPerAppend) return ErrPointsInvalid;
    e.Points.resize(items / 2);
    for (annotation::Point& p : e.Points) {
      KESTRY_ASSIGN_OR_RETURN(p.X, dec.Uint32(ErrCoordinateInvalid));
      KESTRY_ASSIGN_OR_RETURN(p.Y, dec.Uint32(ErrCoordinateInvalid));
    }
  }
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(ValidateEvent(e));
  // Catches input that decodes to valid values but is not the encoding produced here. In CBOR the
  // number 5 can be one byte or padded to two, and only the short form would match. The second
  // copy is plaintext too, so it is wiped before either return.
  KESTRY_ASSIGN_OR_RETURN(Bytes again, EncodeEvent(e));
  const bool canonical = Equal(again, data);
  base::Wipe(again);
  if (!canonical) return ErrEventNonCanonical;
  return e;
}

base::Result<Bytes> MarshalAAD(const Header& h) { return ff::MarshalCollabAAD<FrameTraits>(h); }

base::Result<Bytes> MarshalEncrypted(const EncryptedEvent& e) {
  return ff::MarshalCollabFrame<FrameTraits>(e.Header, e.Ciphertext);
}

// Parses without a key, so nothing in the result has been authenticated yet.
base::Result<EncryptedEvent> UnmarshalEncrypted(ByteView frame) {
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(DecodeFrame(frame, decoded));
  return ff::CollabRecordFrom<EncryptedEvent>(decoded);
}

base::Result<KeyMaterial> Derive(ByteView root_key, const Header& h) {
  return ff::DeriveCollabKey<FrameTraits>(root_key, h);
}

base::Result<Bytes> Seal(ByteView root_key, const Context& context, const Event& e) {
  KESTRY_ASSIGN_OR_RETURN(Bytes encoded, MarshalEvent(e));
  const base::SecretBytes plaintext(std::move(encoded));
  // The final 0 is CiphertextLength, which isn't known until the payload is sealed; ValidateHeader
  // would refuse it as it stands.
  Header h{context.Generation, context.GrantID, context.LaneID,
           context.Direction,  e.SurfaceID,     e.SurfaceGeneration,
           e.Sequence,         e.Kind,          0};
  return ff::SealCollabPayload<FrameTraits>(root_key, std::move(h), plaintext.view());
}

// Checks neither sequence order nor which surface is meant, since it has no state to compare with;
// Receiver::Receive adds both.
base::Result<Event> Open(ByteView root_key, const Context& expected, ByteView frame) {
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(DecodeFrame(frame, decoded));
  const Header& h = decoded.header;
  KESTRY_RETURN_IF_ERROR(
      ff::CheckBinding(h.Generation, h.GrantID, h.LaneID, h.Direction, expected, kBindingCodes));
  return OpenDecoded(root_key, decoded);
}

// ---- Sender ----

base::Result<std::unique_ptr<Sender>> NewSender(ByteView root_key, const ReceiverContext& context,
                                                uint32_t first_sequence) {
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  if (first_sequence == 0) return ErrSequenceInvalid;
  KESTRY_RETURN_IF_ERROR(ValidateReceiverContext(context, first_sequence));
  std::unique_ptr<Sender> s(new Sender());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(s->mu_);
  s->root_ = base::SecretBytes(root_key);
  s->context_ = context;
  s->next_ = first_sequence;
  return s;
}

Sender::~Sender() { Close(); }

base::Result<Bytes> Sender::Seal(const Event& e) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrSenderClosed;
  // NewSender refuses 0 as a start, so 0 here means Advance has run out of numbers. The sender
  // then stays unusable for sealing.
  if (next_ == 0) return ErrSequenceExhausted;
  // Works on a copy whose surface, generation and sequence come from the sender, so whatever the
  // caller put in those fields has no effect.
  Event sealed = e;
  sealed.SurfaceID = context_.SurfaceID;
  sealed.SurfaceGeneration = context_.SurfaceGeneration;
  sealed.Sequence = next_;
  // Moves on before sealing, so a number is used up even when the call fails, for instance on an
  // invalid event, and is not given to a later one.
  next_ = ff::Advance(next_);
  base::Result<Bytes> frame = annotation::Seal(root_.view(), context_.Context, sealed);
  base::Wipe(sealed.StrokeID);
  return frame;
}

void Sender::Close() {
  base::MutexLock lock(mu_);
  // Makes a second call harmless, which the destructor relies on after an explicit Close.
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  WipeContext(context_);
}

// ---- Receiver ----

base::Result<std::unique_ptr<Receiver>> NewReceiver(ByteView root_key,
                                                    const ReceiverContext& context) {
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  // The 1 is just a nonzero sequence to satisfy the header rules; it doesn't set where the
  // receiver starts.
  KESTRY_RETURN_IF_ERROR(ValidateReceiverContext(context, 1));
  std::unique_ptr<Receiver> r(new Receiver());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(r->mu_);
  r->root_ = base::SecretBytes(root_key);
  r->context_ = context;
  return r;
}

Receiver::~Receiver() { Close(); }

// Decides whether Apply may run and changes nothing itself. Apply looks strokes up without
// handling a miss, so each condition it depends on must be tested here.
Error Receiver::CheckApply(const Event& e) const {
  switch (e.Kind) {
    case BeginStroke: {
      const bool finished = std::any_of(completed_.begin(), completed_.end(),
                                        [&](const Stroke& s) { return s.StrokeID == e.StrokeID; });
      // An ID stays taken while its stroke is active or completed. Undo and clear remove the
      // stroke, after which the ID can be used again.
      if (active_.count(e.StrokeID) != 0 || finished) return ErrStrokeIDReused;
      if (active_.size() >= MaxActiveStrokes) return ErrActiveStrokeLimitExceeded;
      if (uint64_t(total_) + 1 > MaxTotalPoints) return ErrPointLimitExceeded;
      return {};
    }
    case AppendPoints:
      if (active_.count(e.StrokeID) == 0) return ErrStrokeNotActive;
      // Adds in 64 bits so that a sum beyond the 32-bit range can't wrap to a small number and
      // slip under the limit.
      if (uint64_t(total_) + e.Points.size() > MaxTotalPoints) return ErrPointLimitExceeded;
      return {};
    case EndStroke:
      if (active_.count(e.StrokeID) == 0) return ErrStrokeNotActive;
      if (completed_.size() >= MaxCompletedStrokes) return ErrCompletedStrokeLimitExceeded;
      return {};
    case UndoStroke: {
      // Any completed stroke can be undone, not just the latest; one still being drawn can't.
      const bool finished = std::any_of(completed_.begin(), completed_.end(),
                                        [&](const Stroke& s) { return s.StrokeID == e.StrokeID; });
      return finished ? Error() : ErrStrokeNotCompleted;
    }
    default:
      return {};
  }
}

void Receiver::ClearStrokes() {
  for (auto& [id, stroke] : active_) WipeStroke(stroke);
  active_.clear();
  for (Stroke& s : completed_) WipeStroke(s);
  completed_.clear();
  total_ = 0;
}

// Requires a successful CheckApply on the same event under the same lock. total_ counts points in
// active and completed strokes together: a begin plus an append of 3 gives 4, ending the stroke
// keeps 4, and undoing it returns to 0.
void Receiver::Apply(const Event& e) {
  switch (e.Kind) {
    case BeginStroke:
      active_.emplace(e.StrokeID, Stroke{e.StrokeID, e.Width, e.RGBA, {e.Point}});
      total_ += 1;
      return;
    case AppendPoints: {
      Stroke& s = active_.at(e.StrokeID);
      s.Points.insert(s.Points.end(), e.Points.begin(), e.Points.end());
      total_ += uint32_t(e.Points.size());
      return;
    }
    case EndStroke: {
      auto it = active_.find(e.StrokeID);
      // Moves the points across instead of copying them; the emptied entry is then erased.
      // completed_ therefore keeps the order in which strokes ended.
      completed_.push_back(std::move(it->second));
      active_.erase(it);
      return;
    }
    case UndoStroke: {
      auto it = std::find_if(completed_.begin(), completed_.end(),
                             [&](const Stroke& s) { return s.StrokeID == e.StrokeID; });
      // Must come before WipeStroke, which empties Points and would make this subtract 0.
      total_ -= uint32_t(it->Points.size());
      WipeStroke(*it);
      completed_.erase(it);
      return;
    }
    default:
      // ClearSurface is the one valid kind left for this branch.
      ClearStrokes();
      return;
  }
}

// State changes only after every check has passed, so a rejected frame leaves strokes and next_ as
// they were, and the same sequence number is still expected. Binding, surface and order are tested
// on the header first, which spares stale or misdirected frames the decryption.
base::Result<Event> Receiver::Receive(ByteView frame) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrReceiverClosed;
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(DecodeFrame(frame, decoded));
  const Header& h = decoded.header;
  KESTRY_RETURN_IF_ERROR(ff::CheckBinding(h.Generation, h.GrantID, h.LaneID, h.Direction,
                                          context_.Context, kBindingCodes));
  if (!Equal(h.SurfaceID, context_.SurfaceID) ||
      h.SurfaceGeneration != context_.SurfaceGeneration) {
    return ErrSurfaceMismatch;
  }
  switch (ff::CheckOrder(h.Sequence, next_)) {
    case ff::Order::kReplayed:
      return ErrSequenceReplayed;
    case ff::Order::kGap:
      return ErrSequenceGap;
    case ff::Order::kExpected:
      break;
  }
  KESTRY_ASSIGN_OR_RETURN(Event e, OpenDecoded(root_.view(), decoded));
  KESTRY_RETURN_IF_ERROR(CheckApply(e));
  Apply(e);
  next_ = ff::Advance(h.Sequence);
  return e;
}

// Dry run of an event as if it arrived next, with the surface and sequence filled in from the
// receiver. The lock is released on return, so the answer holds only until another call changes
// the state.
Error Receiver::Check(const Event& e) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrReceiverClosed;
  if (next_ == 0) return ErrSequenceExhausted;
  Event candidate = e;
  candidate.SurfaceID = context_.SurfaceID;
  candidate.SurfaceGeneration = context_.SurfaceGeneration;
  candidate.Sequence = next_;
  Error err = ValidateEvent(candidate);
  if (!err) err = CheckApply(candidate);
  base::Wipe(candidate.SurfaceID);
  base::Wipe(candidate.StrokeID);
  return err;
}

// Returns copies, which later events don't alter and Close doesn't wipe. Active follows the
// iteration order of active_, not necessarily the order in which strokes began. After Close the
// stroke lists are empty and the total is 0, but NextSequence keeps its last value.
annotation::Snapshot Receiver::Snapshot() {
  base::MutexLock lock(mu_);
  annotation::Snapshot s;
  s.NextSequence = next_;
  for (const auto& [id, stroke] : active_) s.Active.push_back(stroke);
  s.Completed = completed_;
  s.TotalPoints = total_;
  return s;
}

void Receiver::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  WipeContext(context_);
  // The decrypted strokes are wiped along with the key, since they are the content the encryption
  // protects.
  ClearStrokes();
}

}  // namespace kestry::protocol::annotation
