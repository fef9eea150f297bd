/*
 * Encodes, seals and opens shared cursor samples as single datagrams. Outbound, Sender::Seal
 * stamps a sample with its fixed surface and next sequence, and the free Seal encodes the payload
 * and repeats surface and sequence in the header. Inbound, Receiver::Receive decodes, checks the
 * header against its context, opens the ciphertext and then compares the sequence with the newest
 * accepted. DatagramTraits gives the shared frame templates this protocol's items, limits and
 * error codes. Sender and Receiver each keep key, context and position under one mutex, and Close
 * wipes the key and IDs.
 */
#include "internal/protocol/sharedcursor/sharedcursor.h"

#include <algorithm>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/featureframe/canonical.h"
#include "internal/protocol/featureframe/collab_frame.h"

namespace kestry::protocol::sharedcursor {

namespace {

namespace ff = featureframe;
using base::Bytes;
using base::ByteView;
using base::Error;

constexpr std::string_view kSuiteLabel = "KestryFeature/collab.shared-cursor.v1/E2EE-v1";

const ff::BindingCodes kBindingCodes{ErrGenerationMismatch, ErrGrantBindingMismatch,
                                     ErrLaneBindingMismatch, ErrDirectionMismatch};

bool ValidDirection(uint32_t d) { return d == InitiatorToResponder || d == ResponderToInitiator; }

// The four-iterator std::equal also compares lengths, so inputs of different size are unequal
// instead of being read past the end.
bool Equal(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Applied before encoding and again after decoding, so both directions accept the same values.
// Sequence 0 is refused because Sender uses it to mean that the sequences have run out.
Error ValidatePayload(const Payload& p) {
  if (p.SurfaceID.size() != IDBytes) return ErrSurfaceIDInvalid;
  if (p.SurfaceGeneration == 0) return ErrSurfaceGenerationInvalid;
  if (p.Sequence == 0) return ErrSequenceInvalid;
  if (p.X > CoordinateMax || p.Y > CoordinateMax) return ErrCoordinateInvalid;
  if (p.Visibility > Visible) return ErrVisibilityInvalid;
  return {};
}

Error ValidateHeader(const Header& h) {
  if (h.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  if (h.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
  if (!ValidDirection(h.Direction)) return ErrDirectionInvalid;
  if (h.SurfaceID.size() != IDBytes) return ErrSurfaceIDInvalid;
  if (h.SurfaceGeneration == 0) return ErrSurfaceGenerationInvalid;
  if (h.Sequence == 0) return ErrSequenceInvalid;
  // The range is 16 to 80: from a bare tag up to 64 plaintext bytes plus the tag.
  if (h.CiphertextLength < AEADTagBytes || h.CiphertextLength > MaxCiphertextBytes) {
    return ErrCiphertextLengthInvalid;
  }
  return {};
}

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

// The items of a validated payload (a 16-byte id and integers: within every
// limit of the encoder).
template <typename Sink>
void WritePayload(Sink& out, const Payload& p) {
  out.Array(8);
  out.Uint(PayloadKind);
  out.Uint(Version);
  out.Bytes(p.SurfaceID);
  out.Uint(p.SurfaceGeneration);
  out.Uint(p.Sequence);
  out.Uint(p.X);
  out.Uint(p.Y);
  out.Uint(p.Visibility);
}

Bytes EncodePayload(const Payload& p) {
  return ff::EncodeItems([&](auto& out) { WritePayload(out, p); });
}

// The encoded header takes part in the derivation, so fields such as Sequence select the key
// material: 44 bytes, for a 32-byte key and a 12-byte nonce.
base::Result<KeyMaterial> DeriveFromAAD(ByteView root_key, ByteView aad) {
  // The expansion is always asked for 44 bytes; there is no derivation code
  // of its own, so an (impossible) short output counts as a key failure.
  return ff::DeriveFormA(root_key, kSuiteLabel, aad, ErrRootKeyInvalid, ErrRootKeyInvalid);
}

struct DatagramTraits {
  using Header = sharedcursor::Header;
  static constexpr uint32_t kRecordKind = DatagramKind;
  static constexpr uint32_t kItems = 10;
  static constexpr size_t kMaxFrameBytes = MaxDatagramBytes;
  static constexpr size_t kMaxCiphertextBytes = MaxCiphertextBytes;
  static constexpr size_t kRootKeyBytes = RootKeyBytes;
  static inline const ff::CollabFrameCodes kCodes{
      ErrDatagramInvalid,  ErrVersionMismatch,  ErrGenerationInvalid,       ErrGrantIDInvalid,
      ErrLaneIDInvalid,    ErrDirectionInvalid, ErrCiphertextLengthInvalid, ErrDatagramNonCanonical,
      ErrDatagramTooLarge, ErrRootKeyInvalid};
  // The qualified name is needed: inside this struct a plain ValidateHeader would find this member
  // and recurse.
  static Error ValidateHeader(const Header& h) { return sharedcursor::ValidateHeader(h); }
  // The protocol's own items between Direction and CiphertextLength.
  template <typename Sink>
  static void EncodeItems(Sink& enc, const Header& h) {
    enc.Bytes(h.SurfaceID);
    enc.Uint(h.SurfaceGeneration);
    enc.Uint(h.Sequence);
  }
  // Must read in the order EncodeItems writes. Each read carries the code of its own item, so the
  // error names the malformed field.
  static Error DecodeItems(cbor::Decoder& dec, Header& h) {
    KESTRY_ASSIGN_OR_RETURN(h.SurfaceID, dec.BytesExact(IDBytes, ErrSurfaceIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.SurfaceGeneration, dec.Uint32(ErrSurfaceGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.Sequence, dec.Uint32(ErrSequenceInvalid));
    return {};
  }
  static base::Result<KeyMaterial> DeriveFromAAD(ByteView root_key, ByteView aad) {
    return sharedcursor::DeriveFromAAD(root_key, aad);
  }
};

using DecodedDatagram = ff::DecodedCollabFrame<Header>;

Error DecodeDatagram(ByteView data, DecodedDatagram& out) {
  if (data.empty() || data.size() > MaxDatagramBytes) return ErrDatagramTooLarge;
  return ff::DecodeCollabFrame<DatagramTraits>(data, out);
}

// Authenticates first, then parses, then checks that the payload repeats the header's surface and
// sequence. Header sequence 7 over payload sequence 6, for example, yields
// ErrPayloadBindingMismatch even though the tag verified.
base::Result<Payload> OpenDecoded(ByteView root_key, const DecodedDatagram& d) {
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes plaintext, ff::OpenCollabFrame<DatagramTraits>(
                                                           root_key, d, ErrAuthenticationFailed));
  KESTRY_ASSIGN_OR_RETURN(Payload p, UnmarshalPayload(plaintext.view()));
  if (!Equal(p.SurfaceID, d.header.SurfaceID) ||
      p.SurfaceGeneration != d.header.SurfaceGeneration || p.Sequence != d.header.Sequence) {
    return ErrPayloadBindingMismatch;
  }
  return p;
}

void WipeContext(ReceiverContext& c) {
  base::Wipe(c.Context.GrantID);
  base::Wipe(c.Context.LaneID);
  base::Wipe(c.SurfaceID);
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
  // Done comes before the comparison, so trailing bytes get the decoder's error. Re-encoding the
  // parsed fields must then reproduce the input exactly, which leaves one accepted encoding per
  // descriptor.
  KESTRY_RETURN_IF_ERROR(dec.Done());
  if (!Equal(EncodeDescriptor(d), data)) return ErrResourceDescriptorNonCanonical;
  return d;
}

base::Result<Bytes> MarshalPayload(const Payload& p) {
  KESTRY_RETURN_IF_ERROR(ValidatePayload(p));
  return EncodePayload(p);
}

base::Result<Payload> UnmarshalPayload(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoder(data));
  Payload p;
  KESTRY_RETURN_IF_ERROR(dec.Array(8, ErrPayloadInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(PayloadKind, ErrPayloadInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(p.SurfaceID, dec.BytesExact(IDBytes, ErrSurfaceIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.SurfaceGeneration, dec.Uint32(ErrSurfaceGenerationInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.Sequence, dec.Uint32(ErrSequenceInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.X, dec.Uint32(ErrCoordinateInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.Y, dec.Uint32(ErrCoordinateInvalid));
  KESTRY_ASSIGN_OR_RETURN(p.Visibility, dec.Uint32(ErrVisibilityInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(ValidatePayload(p));
  if (!ff::ItemsMatch(data, [&](auto& out) { WritePayload(out, p); })) {
    return ErrPayloadNonCanonical;
  }
  return p;
}

base::Result<Bytes> MarshalAAD(const Header& h) { return ff::MarshalCollabAAD<DatagramTraits>(h); }

base::Result<Bytes> MarshalDatagram(const Datagram& d) {
  return ff::MarshalCollabFrame<DatagramTraits>(d.Header, d.Ciphertext);
}

// Takes no key and so checks form alone; the header it returns is unauthenticated until Open or
// Receive accepts the same bytes.
base::Result<Datagram> UnmarshalDatagram(ByteView data) {
  DecodedDatagram decoded;
  KESTRY_RETURN_IF_ERROR(DecodeDatagram(data, decoded));
  return ff::CollabRecordFrom<Datagram>(decoded);
}

base::Result<KeyMaterial> Derive(ByteView root_key, const Header& h) {
  return ff::DeriveCollabKey<DatagramTraits>(root_key, h);
}

// Keeps no state: the caller must not use a sequence twice in one context, since equal headers
// would derive the same key and nonce for different samples. Sender::Seal meets this by counting.
base::Result<Bytes> Seal(ByteView root_key, const Context& context, const Payload& p) {
  KESTRY_ASSIGN_OR_RETURN(Bytes encoded, MarshalPayload(p));
  const base::SecretBytes plaintext(std::move(encoded));
  // A valid payload takes at most 38 bytes: 1 + 2 + 1 for array, kind and version, 17 for the ID,
  // 5 + 5 for generation and sequence, 3 + 3 for the coordinates and 1 for visibility. The check
  // holds the limit should the record grow.
  if (plaintext.size() > MaxPlaintextBytes) return ErrPlaintextTooLarge;
  Header h;
  h.Generation = context.Generation;
  h.GrantID = context.GrantID;
  h.LaneID = context.LaneID;
  h.Direction = context.Direction;
  h.SurfaceID = p.SurfaceID;
  h.SurfaceGeneration = p.SurfaceGeneration;
  h.Sequence = p.Sequence;
  return ff::SealCollabPayload<DatagramTraits>(root_key, std::move(h), plaintext.view());
}

// The binding is checked before the key is derived. Context holds no surface, and no sequence is
// remembered here; those two checks are what Receiver::Receive adds.
base::Result<Payload> Open(ByteView root_key, const Context& expected, ByteView datagram) {
  DecodedDatagram decoded;
  KESTRY_RETURN_IF_ERROR(DecodeDatagram(datagram, decoded));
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
  // Only the surface is checked here; a bad grant, lane or direction shows
  // up at the first seal as the header's code.
  Payload probe;
  probe.SurfaceID = context.SurfaceID;
  probe.SurfaceGeneration = context.SurfaceGeneration;
  probe.Sequence = first_sequence;
  KESTRY_RETURN_IF_ERROR(ValidatePayload(probe));
  // Declared before the lock, so on the way out the mutex is released before the pointer is
  // destroyed. Returning moves the pointer while the Sender itself stays in place.
  std::unique_ptr<Sender> s(new Sender());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(s->mu_);
  s->root_ = base::SecretBytes(root_key);
  s->context_ = context;
  s->next_ = first_sequence;
  return s;
}

Sender::~Sender() { Close(); }

base::Result<Bytes> Sender::Seal(const Sample& sample) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrSenderClosed;
  if (next_ == 0) return ErrSequenceExhausted;
  Payload p;
  p.SurfaceID = context_.SurfaceID;
  p.SurfaceGeneration = context_.SurfaceGeneration;
  p.Sequence = next_;
  p.X = sample.X;
  p.Y = sample.Y;
  p.Visibility = sample.Visibility;
  // Moves on before sealing, so no outcome can lead to reuse. With next_ at 7, a sample with X
  // 65536 fails and the following one goes out as 8; the receiver tolerates the gap.
  next_ = ff::Advance(next_);
  return sharedcursor::Seal(root_.view(), context_.Context, p);
}

// Also run by the destructor, so it must tolerate repeats. The lock makes it wait for a Seal in
// progress, and closed_ stops later calls before they reach the wiped key.
void Sender::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  WipeContext(context_);
}

// ---- Receiver ----

base::Result<std::unique_ptr<Receiver>> NewReceiver(ByteView root_key,
                                                    const ReceiverContext& context) {
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  Header probe;
  probe.Generation = context.Context.Generation;
  probe.GrantID = context.Context.GrantID;
  probe.LaneID = context.Context.LaneID;
  probe.Direction = context.Context.Direction;
  probe.SurfaceID = context.SurfaceID;
  probe.SurfaceGeneration = context.SurfaceGeneration;
  // 1 and 16 are the smallest values ValidateHeader accepts, so a failure can come from the
  // caller's context alone. A bad grant, lane or direction is thus caught here, earlier than in
  // NewSender.
  probe.Sequence = 1;
  probe.CiphertextLength = AEADTagBytes;
  KESTRY_RETURN_IF_ERROR(ValidateHeader(probe));
  std::unique_ptr<Receiver> r(new Receiver());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(r->mu_);
  r->root_ = base::SecretBytes(root_key);
  r->context_ = context;
  return r;
}

Receiver::~Receiver() { Close(); }

base::Result<Received> Receiver::Receive(ByteView datagram) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrReceiverClosed;
  DecodedDatagram decoded;
  KESTRY_RETURN_IF_ERROR(DecodeDatagram(datagram, decoded));
  const Header& h = decoded.header;
  KESTRY_RETURN_IF_ERROR(ff::CheckBinding(h.Generation, h.GrantID, h.LaneID, h.Direction,
                                          context_.Context, kBindingCodes));
  // Another surface is an ordinary outcome, for example when the generation is 2 here and 1 in a
  // late datagram. It returns before the key is used and leaves latest_ untouched.
  if (!Equal(h.SurfaceID, context_.SurfaceID) ||
      h.SurfaceGeneration != context_.SurfaceGeneration) {
    return Received{ResultStaleSurface, {}};
  }
  // Opening comes before the sequence test so that latest_ moves on authenticated sequences alone;
  // a damaged header with a huge sequence cannot make later samples look stale.
  KESTRY_ASSIGN_OR_RETURN(Payload p, OpenDecoded(root_.view(), decoded));
  // After 9 is accepted, 12 is accepted too, and a late 10 is then stale: gaps are fine, going
  // back is not.
  if (!latest_.IsNewer(p.Sequence)) return Received{ResultStaleSequence, {}};
  latest_.Accept(p.Sequence);
  return Received{ResultAccepted, std::move(p)};
}

// Close does not clear latest_, so the value stays readable afterwards.
uint32_t Receiver::Latest() {
  base::MutexLock lock(mu_);
  return latest_.latest();
}

void Receiver::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  WipeContext(context_);
}

}  // namespace kestry::protocol::sharedcursor
