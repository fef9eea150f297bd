/*
 * Seals, opens and orders the edits of one shared text document, each carried as an encrypted CBOR
 * frame. A Sender stamps an operation with its document and next revision, then Seal validates,
 * encodes and encrypts it. A Receiver decodes the frame, checks binding, order and snapshot
 * cadence from the header, and only then decrypts the operation, validates it and applies it to
 * its own copy of the text. Both objects guard their state with a mutex, advance the revision only
 * after success, and wipe key and context on Close.
 */
#include "internal/protocol/document/document.h"

#include <algorithm>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/featureframe/canonical.h"
#include "internal/protocol/featureframe/collab_frame.h"

namespace kestry::protocol::document {

namespace {

namespace ff = featureframe;
using base::Bytes;
using base::ByteView;
using base::Error;

// Enters the key derivation, so changing one character gives different keys, and peers using the
// old label can no longer open the frames.
constexpr std::string_view kSuiteLabel = "KestryFeature/collab.document.v1/E2EE-v1";

// Positional: the errors for generation, grant, lane and direction, handed to CheckBinding by Open
// and Receiver::Receive.
const ff::BindingCodes kBindingCodes{ErrGenerationMismatch, ErrGrantBindingMismatch,
                                     ErrLaneBindingMismatch, ErrDirectionMismatch};

bool ValidDirection(uint32_t d) { return d == InitiatorToResponder || d == ResponderToInitiator; }
bool ValidKind(uint32_t k) { return k == Insert || k == Delete || k == Snapshot; }

// The four-iterator form of std::equal also compares lengths, so a shorter b is a mismatch and not
// an overread.
bool Equal(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Shared by marshal and unmarshal, so both accept the same set of descriptors. The first broken
// rule in this order decides the error.
Error ValidateDescriptor(const ResourceDescriptor& d) {
  if (d.DocumentID.size() != IDBytes) return ErrDocumentIDInvalid;
  if (d.DocumentGeneration == 0) return ErrDocumentGenerationInvalid;
  if (!ValidDirection(d.WriterDirection)) return ErrDirectionInvalid;
  if (d.SnapshotInterval < 1 || d.SnapshotInterval > MaxSnapshotInterval) {
    return ErrSnapshotIntervalInvalid;
  }
  return {};
}

Bytes EncodeDescriptor(const ResourceDescriptor& d) {
  cbor::Encoder enc(MaxFrameBytes, MaxCiphertextBytes);
  // Two fixed items and four fields. Count and order must stay in step with the reads in
  // UnmarshalResourceDescriptor.
  enc.Array(6);
  enc.Uint(ResourceDescriptorKind);
  enc.Uint(Version);
  enc.Bytes(d.DocumentID);
  enc.Uint(d.DocumentGeneration);
  enc.Uint(d.WriterDirection);
  enc.Uint(d.SnapshotInterval);
  base::Result<Bytes> out = enc.Output();
  return out.ok() ? std::move(out).value() : Bytes();
}

Error ValidateVersionTransition(uint32_t base_version, uint32_t next_version) {
  // Versions rise by exactly one: 4 to 5 passes, 4 to 4 and 4 to 6 fail. UINT32_MAX has no
  // successor, since adding one would wrap to 0.
  if (base_version == UINT32_MAX || next_version == 0 || next_version != base_version + 1) {
    return ErrVersionTransitionInvalid;
  }
  return {};
}

// The rules of MarshalOperation, in their order.
Error ValidateOperation(const Operation& op) {
  if (op.DocumentID.size() != IDBytes) return ErrDocumentIDInvalid;
  if (op.DocumentGeneration == 0) return ErrDocumentGenerationInvalid;
  if (op.Revision == 0) return ErrRevisionInvalid;
  if (!ValidKind(op.Kind)) return ErrOperationKindInvalid;
  // Fields that do not belong to the kind are not looked at. WriteOperation leaves the same ones
  // out, so stray values in them do not reach the encoding.
  switch (op.Kind) {
    case Insert:
      KESTRY_RETURN_IF_ERROR(ValidateVersionTransition(op.BaseVersion, op.NextVersion));
      // Only the document limit is known here. Whether the offset lies inside the current text is
      // decided later by CheckApply.
      if (op.OffsetUTF8Bytes > MaxDocumentBytes) return ErrOffsetUTF8BytesInvalid;
      if (!ValidText(op.TextBytes, MaxInsertBytes, false)) return ErrInsertTextInvalid;
      return {};
    case Delete:
      KESTRY_RETURN_IF_ERROR(ValidateVersionTransition(op.BaseVersion, op.NextVersion));
      if (op.OffsetUTF8Bytes > MaxDocumentBytes) return ErrOffsetUTF8BytesInvalid;
      if (op.DeleteByteLength < 1 || op.DeleteByteLength > MaxDocumentBytes) {
        return ErrDeleteByteLengthInvalid;
      }
      // Widened to 64 bits so that the sum cannot wrap. An offset equal to MaxDocumentBytes passes
      // the check above, but any delete starting there ends past the limit and fails here.
      if (uint64_t(op.OffsetUTF8Bytes) + op.DeleteByteLength > MaxDocumentBytes) {
        return ErrDeleteRangeInvalid;
      }
      return {};
    default:
      // An empty document is a valid snapshot, so empty text passes here although an insert must
      // carry at least one byte.
      if (!ValidText(op.TextBytes, MaxDocumentBytes, true)) return ErrSnapshotTextInvalid;
      return {};
  }
}

// The items of a validated operation. Validation bounds the text to 12288
// bytes, so no item can exceed the encoder's limits.
template <typename Sink>
void WriteOperation(Sink& out, const Operation& op) {
  // Six items are common to all kinds. A snapshot adds version and text, which makes 8; an insert
  // or delete adds two versions, an offset and a text or length, which makes 10.
  // UnmarshalOperation checks the same counts.
  out.Array(op.Kind == Snapshot ? 8 : 10);
  out.Uint(OperationPayloadKind);
  out.Uint(Version);
  out.Bytes(op.DocumentID);
  out.Uint(op.DocumentGeneration);
  out.Uint(op.Revision);
  out.Uint(op.Kind);
  if (op.Kind == Snapshot) {
    out.Uint(op.DocumentVersion);
    out.Bytes(op.TextBytes);
  } else {
    out.Uint(op.BaseVersion);
    out.Uint(op.NextVersion);
    out.Uint(op.OffsetUTF8Bytes);
    if (op.Kind == Insert) {
      out.Bytes(op.TextBytes);
    } else {
      out.Uint(op.DeleteByteLength);
    }
  }
}

// Encodes a validated operation straight into a buffer of its exact size.
Bytes EncodeOperation(const Operation& op) {
  return ff::EncodeItems([&](auto& out) { WriteOperation(out, op); });
}

// Generation has no rule here; its error code goes to the shared frame code through
// FrameTraits::kCodes.
Error ValidateHeader(const Header& h) {
  if (h.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  if (h.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
  if (!ValidDirection(h.Direction)) return ErrDirectionInvalid;
  if (h.DocumentID.size() != IDBytes) return ErrDocumentIDInvalid;
  if (h.DocumentGeneration == 0) return ErrDocumentGenerationInvalid;
  if (h.Revision == 0) return ErrRevisionInvalid;
  if (!ValidKind(h.OperationKind)) return ErrOperationKindInvalid;
  if (h.PayloadSHA256.size() != DigestBytes) return ErrPayloadDigestInvalid;
  // The ciphertext includes the AEAD tag, so anything shorter than the tag cannot be a sealed
  // payload.
  if (h.CiphertextLength < AEADTagBytes || h.CiphertextLength > MaxCiphertextBytes) {
    return ErrCiphertextLengthInvalid;
  }
  return {};
}

// The key depends on the root key, the suite label and the associated data built from the header,
// so changing a header field covered by that data changes the key as well.
base::Result<KeyMaterial> DeriveFromAAD(ByteView root_key, ByteView aad) {
  return ff::DeriveFormA(root_key, kSuiteLabel, aad, ErrRootKeyInvalid, ErrKeyDerivationFailed);
}

// Supplies this protocol's limits, error codes and header items to the shared collab frame
// templates. EncodeItems and DecodeItems must handle the same five items in the same order, or
// sealed frames no longer decode.
struct FrameTraits {
  using Header = document::Header;
  static constexpr uint32_t kRecordKind = EncryptedRecordKind;
  static constexpr uint32_t kItems = 12;
  static constexpr size_t kMaxFrameBytes = MaxFrameBytes;
  static constexpr size_t kMaxCiphertextBytes = MaxCiphertextBytes;
  static constexpr size_t kRootKeyBytes = RootKeyBytes;
  static inline const ff::CollabFrameCodes kCodes{
      ErrFrameInvalid,  ErrVersionMismatch,  ErrGenerationInvalid,       ErrGrantIDInvalid,
      ErrLaneIDInvalid, ErrDirectionInvalid, ErrCiphertextLengthInvalid, ErrFrameNonCanonical,
      ErrFrameTooLarge, ErrRootKeyInvalid};
  // The qualified name is needed: the bare one would find this member first and call itself
  // without end.
  static Error ValidateHeader(const Header& h) { return document::ValidateHeader(h); }
  // The protocol's own items between Direction and CiphertextLength.
  template <typename Sink>
  static void EncodeItems(Sink& enc, const Header& h) {
    enc.Bytes(h.DocumentID);
    enc.Uint(h.DocumentGeneration);
    enc.Uint(h.Revision);
    enc.Uint(h.OperationKind);
    enc.Bytes(h.PayloadSHA256);
  }
  static Error DecodeItems(cbor::Decoder& dec, Header& h) {
    KESTRY_ASSIGN_OR_RETURN(h.DocumentID, dec.BytesExact(IDBytes, ErrDocumentIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.DocumentGeneration, dec.Uint32(ErrDocumentGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.Revision, dec.Uint32(ErrRevisionInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.OperationKind, dec.Uint32(ErrOperationKindInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.PayloadSHA256, dec.BytesExact(DigestBytes, ErrPayloadDigestInvalid));
    return {};
  }
  static base::Result<KeyMaterial> DeriveFromAAD(ByteView root_key, ByteView aad) {
    return document::DeriveFromAAD(root_key, aad);
  }
};

using DecodedFrame = ff::DecodedCollabFrame<Header>;

Error DecodeFrame(ByteView frame, DecodedFrame& out) {
  // Size is settled before any parsing. An empty frame gets the same error as an oversized one.
  if (frame.empty() || frame.size() > MaxFrameBytes) return ErrFrameTooLarge;
  return ff::DecodeCollabFrame<FrameTraits>(frame, out);
}

// Open steps after decoding and the binding checks: key, AES-GCM, digest,
// operation, and the operation's binding to the header.
base::Result<Operation> OpenDecoded(ByteView root_key, const DecodedFrame& frame) {
  // Nothing of the plaintext is parsed until decryption has authenticated it. SecretBytes holds it
  // meanwhile, since it contains document text.
  KESTRY_ASSIGN_OR_RETURN(
      base::SecretBytes plaintext,
      ff::OpenCollabFrame<FrameTraits>(root_key, frame, ErrAuthenticationFailed));
  if (!ff::MatchesPayloadDigest(plaintext.view(), frame.header.PayloadSHA256)) {
    return ErrPayloadDigestMismatch;
  }
  KESTRY_ASSIGN_OR_RETURN(Operation op, UnmarshalOperation(plaintext.view()));
  const Header& h = frame.header;
  // Receive has judged order and snapshot cadence by the header alone, so the encrypted operation
  // must repeat the same values. Otherwise a header for revision 5 could carry an operation for
  // revision 6.
  if (!Equal(op.DocumentID, h.DocumentID) || op.DocumentGeneration != h.DocumentGeneration ||
      op.Revision != h.Revision || op.Kind != h.OperationKind) {
    // The decrypted text would be released with op on this path, so it is wiped by hand first.
    base::Wipe(op.TextBytes);
    return ErrOperationBindingMismatch;
  }
  return op;
}

// Reuses the header rules by building a header out of the context. The snapshot kind, zero digest
// and smallest ciphertext length are picked to satisfy ValidateHeader, so a refusal there points
// at the context or at first_revision.
Error ValidateReceiverContext(const ReceiverContext& c, uint32_t first_revision) {
  Header h;
  h.Generation = c.Context.Generation;
  h.GrantID = c.Context.GrantID;
  h.LaneID = c.Context.LaneID;
  h.Direction = c.Context.Direction;
  h.DocumentID = c.DocumentID;
  h.DocumentGeneration = c.DocumentGeneration;
  h.Revision = first_revision;
  h.OperationKind = Snapshot;
  h.PayloadSHA256 = Bytes(DigestBytes, 0);
  h.CiphertextLength = AEADTagBytes;
  KESTRY_RETURN_IF_ERROR(ValidateHeader(h));
  if (c.SnapshotInterval < 1 || c.SnapshotInterval > MaxSnapshotInterval) {
    return ErrSnapshotIntervalInvalid;
  }
  if (!ValidDirection(c.WriterDirection)) return ErrDirectionInvalid;
  return {};
}

// Clears the identifiers only; generations, directions and the interval keep their values.
void WipeContext(ReceiverContext& c) {
  base::Wipe(c.Context.GrantID);
  base::Wipe(c.Context.LaneID);
  base::Wipe(c.DocumentID);
}

// Length of the UTF-8 sequence that starts at text[i] if it is a valid,
// shortest, non-surrogate sequence, else 0.
size_t SequenceLength(ByteView t, size_t i) {
  const uint8_t b = t[i];
  const size_t left = t.size() - i;
  // Tests the k-th byte after the lead byte against a range. It is false past the end of the text,
  // so a sequence cut short yields 0 without an overread.
  auto cont = [&](size_t k, uint8_t lo, uint8_t hi) {
    return k < left && t[i + k] >= lo && t[i + k] <= hi;
  };
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to 0,
  // as do stray continuation bytes.
  if (b >= 0xC2 && b <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // After 0xE0 a second byte under 0xA0 would be an overlong form, and after 0xED one above 0x9F
    // would be a surrogate. So E0 A0 80 gives 3, while E0 80 80 and ED A0 80 give 0.
    const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // After 0xF0 a second byte under 0x90 would be overlong, and after 0xF4 one above 0x8F would
    // pass U+10FFFF, the last code point.
    const uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Must stay a multiple of sizeof(Lanes), which is 16, or the last load in PlainTextBlock would
// read past the block.
constexpr size_t kTextBlock = 64;

// Sixteen bytes compared at once (the compiler's vector extension; plain
// SSE2 on x86-64, emulated elsewhere).
typedef uint8_t Lanes __attribute__((vector_size(16)));

// True when every one of the kTextBlock bytes is a character on its own:
// printable ASCII, tab or line feed.
bool PlainTextBlock(const uint8_t* p) {
  // Collects the bad lanes of all four loads, so that one test at the end replaces a branch per
  // load.
  Lanes bad = {};
  for (size_t k = 0; k < kTextBlock; k += sizeof(Lanes)) {
    Lanes v;
    // memcpy because p may have any alignment.
    std::memcpy(&v, p + k, sizeof v);
    // Each comparison sets a lane to all ones where it holds and to zero elsewhere. The first
    // covers DEL and every non-ASCII byte. A letter 0x41 leaves its lane zero, while a carriage
    // return 0x0D sets it.
    bad |= Lanes((v >= 0x7F) | ((v < 0x20) & (v != 0x09) & (v != 0x0A)));
  }
  uint64_t words[2];
  std::memcpy(words, &bad, sizeof words);
  return (words[0] | words[1]) == 0;
}

}  // namespace

std::string_view SuiteLabel() { return kSuiteLabel; }

// Accepts strict UTF-8 whose only control characters below 0x80 are tab and line feed. The limit
// counts bytes, not characters.
bool ValidText(ByteView text, size_t limit, bool allow_empty) {
  if (text.size() > limit) return false;
  if (text.empty()) return allow_empty;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // A block that fails is not yet an error, as it may hold valid multi-byte characters. The loop
    // then steps over one character and tries a block again from there. A plain block contains
    // only whole characters, so i stays at a character start.
    if (n - i >= kTextBlock && PlainTextBlock(text.data() + i)) {
      i += kTextBlock;
      continue;
    }
    const uint8_t b = text[i];
    if (b < 0x80) {
      // Must match the rule in PlainTextBlock, or the verdict on a byte would depend on how far it
      // is from the end of the text.
      if ((b < 0x20 && b != 0x09 && b != 0x0A) || b == 0x7F) return false;
      ++i;
      continue;
    }
    const size_t len = SequenceLength(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool IsUTF8Boundary(ByteView text, size_t offset) {
  if (offset > text.size()) return false;
  // Both ends count as boundaries, and the end must be handled before the index below, which would
  // read past the text.
  if (offset == 0 || offset == text.size()) return true;
  // In valid UTF-8 a position splits a character only if a continuation byte stands there. For E2
  // 82 AC offsets 0 and 3 pass, while 1 and 2 fail.
  return text[offset] < 0x80 || text[offset] > 0xBF;
}

base::Result<Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d) {
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  return EncodeDescriptor(d);
}

base::Result<ResourceDescriptor> UnmarshalResourceDescriptor(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec,
                          cbor::NewDecoderWithLimits(data, MaxFrameBytes, MaxCiphertextBytes));
  ResourceDescriptor d;
  KESTRY_RETURN_IF_ERROR(dec.Array(6, ErrResourceDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(ResourceDescriptorKind, ErrResourceDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(d.DocumentID, dec.BytesExact(IDBytes, ErrDocumentIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.DocumentGeneration, dec.Uint32(ErrDocumentGenerationInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.WriterDirection, dec.Uint32(ErrDirectionInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.SnapshotInterval, dec.Uint32(ErrSnapshotIntervalInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  // Encoding the result again and comparing it leaves a descriptor just one accepted byte form.
  // Any other spelling of the same values is refused.
  if (!Equal(EncodeDescriptor(d), data)) return ErrResourceDescriptorNonCanonical;
  return d;
}

base::Result<Bytes> MarshalOperation(const Operation& op) {
  KESTRY_RETURN_IF_ERROR(ValidateOperation(op));
  return EncodeOperation(op);
}

base::Result<Operation> UnmarshalOperation(ByteView data) {
  if (data.empty() || data.size() > MaxPlaintextBytes) return ErrPlaintextTooLarge;
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec,
                          cbor::NewDecoderWithLimits(data, MaxPlaintextBytes, MaxDocumentBytes));
  Operation op;
  ff::WipeOnExit guard_text(op.TextBytes);  // still holds the text only on a refusal
  // The item count comes before the kind on the wire, so it can only be judged once the kind has
  // been read.
  KESTRY_ASSIGN_OR_RETURN(uint32_t count, dec.ArrayLength(ErrOperationInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(OperationPayloadKind, ErrOperationInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(op.DocumentID, dec.BytesExact(IDBytes, ErrDocumentIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(op.DocumentGeneration, dec.Uint32(ErrDocumentGenerationInvalid));
  KESTRY_ASSIGN_OR_RETURN(op.Revision, dec.Uint32(ErrRevisionInvalid));
  KESTRY_ASSIGN_OR_RETURN(op.Kind, dec.Uint32(ErrOperationKindInvalid));
  // Must precede the branches below, where any kind other than snapshot or insert would be read as
  // a delete.
  if (!ValidKind(op.Kind)) return ErrOperationKindInvalid;
  if (count != (op.Kind == Snapshot ? 8u : 10u)) return ErrOperationInvalid;
  if (op.Kind == Snapshot) {
    KESTRY_ASSIGN_OR_RETURN(op.DocumentVersion, dec.Uint32(ErrDocumentVersionInvalid));
    KESTRY_ASSIGN_OR_RETURN(op.TextBytes,
                            dec.BytesBounded(0, MaxDocumentBytes, ErrSnapshotTextInvalid));
  } else {
    KESTRY_ASSIGN_OR_RETURN(op.BaseVersion, dec.Uint32(ErrBaseVersionInvalid));
    KESTRY_ASSIGN_OR_RETURN(op.NextVersion, dec.Uint32(ErrNextVersionInvalid));
    KESTRY_ASSIGN_OR_RETURN(op.OffsetUTF8Bytes, dec.Uint32(ErrOffsetUTF8BytesInvalid));
    if (op.Kind == Insert) {
      KESTRY_ASSIGN_OR_RETURN(op.TextBytes,
                              dec.BytesBounded(1, MaxInsertBytes, ErrInsertTextInvalid));
    } else {
      KESTRY_ASSIGN_OR_RETURN(op.DeleteByteLength, dec.Uint32(ErrDeleteByteLengthInvalid));
    }
    // ValidateOperation repeats this check. Doing it here as well lets a bad transition take
    // precedence over errors from Done and from the field rules.
    KESTRY_RETURN_IF_ERROR(ValidateVersionTransition(op.BaseVersion, op.NextVersion));
  }
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(ValidateOperation(op));
  // Compared as it is produced: no second copy of the text to wipe.
  if (!ff::ItemsMatch(data, [&](auto& out) { WriteOperation(out, op); })) {
    return ErrOperationNonCanonical;
  }
  // Moves the text out before guard_text runs, and the clear leaves the guard nothing to wipe.
  // Without this step the guard would wipe the text of a successful result.
  Operation result = std::move(op);
  op.TextBytes.clear();
  return result;
}

base::Result<Bytes> MarshalAAD(const Header& h) { return ff::MarshalCollabAAD<FrameTraits>(h); }

base::Result<Bytes> MarshalEncrypted(const EncryptedRecord& record) {
  return ff::MarshalCollabFrame<FrameTraits>(record.Header, record.Ciphertext);
}

// Takes no key, so nothing in the returned record has been authenticated.
base::Result<EncryptedRecord> UnmarshalEncrypted(ByteView frame) {
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(DecodeFrame(frame, decoded));
  return ff::CollabRecordFrom<EncryptedRecord>(decoded);
}

base::Result<KeyMaterial> Derive(ByteView root_key, const Header& h) {
  return ff::DeriveCollabKey<FrameTraits>(root_key, h);
}

base::Result<Bytes> Seal(ByteView root_key, const Context& context, const Operation& op) {
  KESTRY_ASSIGN_OR_RETURN(Bytes encoded, MarshalOperation(op));
  // The encoding contains the document text in the clear, so it is handed to SecretBytes at once
  // by move and not copied.
  const base::SecretBytes plaintext(std::move(encoded));
  // Digest and ciphertext length stay unset here, because SealCollabPayload gets the plaintext
  // they depend on.
  Header h;
  h.Generation = context.Generation;
  h.GrantID = context.GrantID;
  h.LaneID = context.LaneID;
  h.Direction = context.Direction;
  h.DocumentID = op.DocumentID;
  h.DocumentGeneration = op.DocumentGeneration;
  h.Revision = op.Revision;
  h.OperationKind = op.Kind;
  return ff::SealCollabPayload<FrameTraits>(root_key, std::move(h), plaintext.view());
}

base::Result<Operation> Open(ByteView root_key, const Context& expected, ByteView frame) {
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(DecodeFrame(frame, decoded));
  const Header& h = decoded.header;
  // Compares the clear header with the expected context before any key is derived. Document,
  // revision order and snapshot cadence are not checked on this stateless path; Receiver::Receive
  // adds those.
  KESTRY_RETURN_IF_ERROR(
      ff::CheckBinding(h.Generation, h.GrantID, h.LaneID, h.Direction, expected, kBindingCodes));
  return OpenDecoded(root_key, decoded);
}

// ---- Sender ----

base::Result<std::unique_ptr<Sender>> NewSender(ByteView root_key, const ReceiverContext& context,
                                                uint32_t first_revision) {
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  if (first_revision == 0) return ErrRevisionInvalid;
  KESTRY_RETURN_IF_ERROR(ValidateReceiverContext(context, first_revision));
  // Operations flow in the writer's direction only, so a sender for the other direction is
  // refused. NewReceiver applies the same rule.
  if (context.Context.Direction != context.WriterDirection) return ErrWriterDirectionMismatch;
  std::unique_ptr<Sender> s(new Sender());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(s->mu_);
  s->root_ = base::SecretBytes(root_key);
  s->context_ = context;
  s->next_ = first_revision;
  // Returning moves only the pointer. The mutex stays in the heap object, so the lock still refers
  // to a live mutex when it is released.
  return s;
}

Sender::~Sender() { Close(); }

base::Result<Bytes> Sender::Seal(const Operation& op) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrSenderClosed;
  // Zero is not a valid revision and marks a range that is used up.
  if (next_ == 0) return ErrRevisionExhausted;
  // Works on a copy because document, generation and revision are overwritten: whatever the caller
  // put there is ignored. The guard wipes the copy on each way out.
  Operation sealed = op;
  ff::WipeOnExit guard(sealed.DocumentID, sealed.TextBytes);
  sealed.DocumentID = context_.DocumentID;
  sealed.DocumentGeneration = context_.DocumentGeneration;
  sealed.Revision = next_;
  KESTRY_ASSIGN_OR_RETURN(Bytes frame, document::Seal(root_.view(), context_.Context, sealed));
  // Reached only after a successful seal. If an invalid operation fails at revision 5, the next
  // one still gets 5 and the receiver sees no gap.
  next_ = ff::Advance(next_);
  return frame;
}

void Sender::Close() {
  base::MutexLock lock(mu_);
  // Makes a second call harmless, which matters because the destructor calls Close again.
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  WipeContext(context_);
  next_ = 0;
}

// ---- Receiver ----

base::Result<std::unique_ptr<Receiver>> NewReceiver(ByteView root_key,
                                                    const ReceiverContext& context) {
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  // The 1 merely satisfies the header rule that a revision is not zero; it is not stored.
  KESTRY_RETURN_IF_ERROR(ValidateReceiverContext(context, 1));
  if (context.Context.Direction != context.WriterDirection) return ErrWriterDirectionMismatch;
  std::unique_ptr<Receiver> r(new Receiver());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(r->mu_);
  r->root_ = base::SecretBytes(root_key);
  r->context_ = context;
  return r;
}

Receiver::~Receiver() { Close(); }

// Decides without changing state, so Receive can refuse an operation and stay as it was, and Check
// can reuse the same rules. Expects mu_ to be held and the operation to have passed
// ValidateOperation.
Error Receiver::CheckApply(const Operation& op) const {
  switch (op.Kind) {
    case Insert:
      if (op.BaseVersion != document_version_) return ErrVersionConflict;
      // Also refuses an offset beyond the text, so Apply can use it as an iterator distance.
      if (!IsUTF8Boundary(text_, op.OffsetUTF8Bytes)) return ErrOffsetUTF8BoundaryInvalid;
      if (text_.size() + op.TextBytes.size() > MaxDocumentBytes) return ErrDocumentTooLarge;
      return {};
    case Delete: {
      if (op.BaseVersion != document_version_) return ErrVersionConflict;
      // In a text of 10 bytes, offset 8 with length 3 ends at 11 and is refused. Both ends must
      // lie on character boundaries, or the remaining text would no longer be valid UTF-8.
      const uint64_t end = uint64_t(op.OffsetUTF8Bytes) + op.DeleteByteLength;
      if (end > text_.size() || !IsUTF8Boundary(text_, op.OffsetUTF8Bytes) ||
          !IsUTF8Boundary(text_, size_t(end))) {
        return ErrOffsetUTF8BoundaryInvalid;
      }
      return {};
    }
    default:
      // A snapshot does not replace the text: it must confirm the version and the bytes the
      // receiver already holds.
      if (op.DocumentVersion != document_version_ || !Equal(op.TextBytes, text_)) {
        return ErrSnapshotMismatch;
      }
      return {};
  }
}

// Relies on CheckApply having accepted the same operation under the same lock; the offsets are not
// checked again here.
void Receiver::Apply(const Operation& op) {
  // CheckApply has found the text equal, so only the counter restarts. The name is qualified
  // because the member function Snapshot hides the kind.
  if (op.Kind == document::Snapshot) {
    mutations_since_snapshot_ = 0;
    return;
  }
  // The new text goes into a fresh buffer of its exact length so that the
  // old one can be wiped whole.
  const size_t offset = op.OffsetUTF8Bytes;
  Bytes next;
  if (op.Kind == Insert) {
    // Reserving the final size avoids a reallocation while filling, which would leave a partial
    // copy of the text in freed memory.
    next.reserve(text_.size() + op.TextBytes.size());
    // Inserting "XY" at offset 1 of "abcd" joins "a", "XY" and "bcd".
    next.insert(next.end(), text_.begin(), text_.begin() + offset);
    next.insert(next.end(), op.TextBytes.begin(), op.TextBytes.end());
    next.insert(next.end(), text_.begin() + offset, text_.end());
  } else {
    // Deleting 2 bytes at offset 1 of "abcd" keeps "a" and "d".
    const size_t end = offset + op.DeleteByteLength;
    next.reserve(text_.size() - op.DeleteByteLength);
    next.insert(next.end(), text_.begin(), text_.begin() + offset);
    next.insert(next.end(), text_.begin() + end, text_.end());
  }
  // Must come before the move, which gives up the old buffer and with it the chance to wipe it.
  base::Wipe(text_);
  text_ = std::move(next);
  document_version_ = op.NextVersion;
  ++mutations_since_snapshot_;
}

// Checks the header first, then decrypts, and changes state only at the very end. A refused frame
// therefore leaves text, version and expected revision untouched, and the correct frame can still
// follow.
base::Result<Operation> Receiver::Receive(ByteView frame) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrReceiverClosed;
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(DecodeFrame(frame, decoded));
  const Header& h = decoded.header;
  KESTRY_RETURN_IF_ERROR(ff::CheckBinding(h.Generation, h.GrantID, h.LaneID, h.Direction,
                                          context_.Context, kBindingCodes));
  if (h.Direction != context_.WriterDirection) return ErrWriterDirectionMismatch;
  if (!Equal(h.DocumentID, context_.DocumentID) ||
      h.DocumentGeneration != context_.DocumentGeneration) {
    return ErrDocumentMismatch;
  }
  // Revisions are taken strictly in sequence: while 5 is expected, 4 is a replay and 6 is a gap.
  switch (ff::CheckOrder(h.Revision, next_revision_)) {
    case ff::Order::kReplayed:
      return ErrRevisionReplayed;
    case ff::Order::kGap:
      return ErrRevisionGap;
    case ff::Order::kExpected:
      break;
  }
  // Judged by the kind in the clear header, before decryption. OpenDecoded then makes sure that
  // the operation inside has the same kind.
  if (ff::SnapshotRequired(h.OperationKind, document::Snapshot, mutations_since_snapshot_,
                           context_.SnapshotInterval)) {
    return ErrSnapshotRequired;
  }
  KESTRY_ASSIGN_OR_RETURN(Operation op, OpenDecoded(root_.view(), decoded));
  // UnmarshalOperation has already applied every rule of MarshalOperation.
  if (Error err = CheckApply(op)) {
    base::Wipe(op.TextBytes);
    return err;
  }
  Apply(op);
  next_revision_ = ff::Advance(h.Revision);
  // The caller receives the decrypted text in op and has to wipe it when done; the receiver keeps
  // its own copy in text_.
  return op;
}

// A dry run against the current state, with document, generation and revision filled in from the
// receiver. The answer holds only until the next Receive or Close. The snapshot interval is not
// part of it, so Receive may still answer ErrSnapshotRequired.
Error Receiver::Check(const Operation& op) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrReceiverClosed;
  if (next_revision_ == 0) return ErrRevisionExhausted;
  Operation candidate = op;
  ff::WipeOnExit guard(candidate.DocumentID, candidate.TextBytes);
  candidate.DocumentID = context_.DocumentID;
  candidate.DocumentGeneration = context_.DocumentGeneration;
  candidate.Revision = next_revision_;
  KESTRY_RETURN_IF_ERROR(ValidateOperation(candidate));
  return CheckApply(candidate);
}

// Copies everything under one lock, so the four values belong to the same moment. The text is a
// separate copy that a later Close does not wipe.
StateSnapshot Receiver::Snapshot() {
  base::MutexLock lock(mu_);
  StateSnapshot s;
  s.NextRevision = next_revision_;
  s.MutationsSinceSnapshot = mutations_since_snapshot_;
  s.DocumentVersion = document_version_;
  s.TextBytes = text_;
  return s;
}

// Wipes the document text along with key and identifiers. Receive and Check test closed_ first, so
// they do not work on the cleared state.
void Receiver::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  WipeContext(context_);
  base::Wipe(text_);
  next_revision_ = 0;
  document_version_ = 0;
  mutations_since_snapshot_ = 0;
}

}  // namespace kestry::protocol::document
