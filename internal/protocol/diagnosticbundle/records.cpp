// Records 143 to 146 of the diagnostic bundle: validation, encoding and
// strict decoding.
#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/protocol/devicehealth/devicehealth.h"
#include "internal/protocol/diagnosticbundle/codec.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/diagnosticbundle/internal.h"
#include "internal/protocol/diagnosticstream/diagnosticstream.h"
#include "internal/protocol/logtail/logtail.h"
#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"
#include "internal/protocol/servicestatus/servicestatus.h"

namespace kestry::protocol::diagnosticbundle {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

namespace {

// These two limits also serve chunk frames: MarshalChunkAAD and MarshalEncryptedChunk give both to
// the encoder, while UnmarshalEncryptedChunk bounds the whole frame by MaxFrameBytes and takes
// only the byte limit from here. Changing them for descriptors changes chunks as well.
constexpr size_t kDescriptorFrameLimit = 4608, kDescriptorByteLimit = 4112;
constexpr size_t kDocumentFrameLimit = 65536, kDocumentByteLimit = 65536;
constexpr size_t kLogFrameLimit = 65536, kLogByteLimit = 512;
// Same value as kLogByteLimit, which the codec receives when these events are written and read as
// single byte strings, so the two need to change together.
constexpr size_t kMaxLogEventBytes = 512;

// The lists are in ascending order because DecodeIDs refuses IDs that do not strictly rise and
// ValidateEntry compares whole vectors, where order counts. They name the full set for a section;
// an unavailable snapshot reports only {1, 2}, and a log reports the subset its events use.
const std::vector<uint32_t> kHealthCollected = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint32_t> kNetworkCollected = {1, 2, 3, 4, 5, 6, 7, 8, 9};
const std::vector<uint32_t> kLogCollected = {1, 2, 3, 4, 5, 6, 7};
const std::vector<uint32_t> kServiceCollected = {1, 2, 3, 4, 5, 6};
const std::vector<uint32_t> kCommonExcluded = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Section n is bit n - 1, so mask 5 (binary 101) selects sections 1 and 3. The range test comes
// first because section 0 would otherwise wrap the shift count.
bool Selected(uint32_t mask, uint32_t section) {
  return section >= 1 && section <= 4 && (mask & (1u << (section - 1))) != 0;
}

// The four-iterator form of std::equal compares lengths too, so a prefix never equals a longer
// string.
bool Equal(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The typed check of one snapshot payload: decodes and re-encodes with the
// feature's own codec.
template <typename Snapshot, typename Unmarshal, typename Marshal, typename Wipe>
Result<Snapshot> TypedSnapshot(ByteView payload, Unmarshal unmarshal, Marshal marshal, Wipe wipe,
                               const Error& not_typed, const Error& non_canonical) {
  // On success the caller owns the decoded snapshot and has to wipe it; on a mismatch it is wiped
  // here. A snapshot that decodes but fails to marshal again is also reported as non_canonical,
  // since MatchesEncoding returns false for a failed encoding.
  Result<Snapshot> s = unmarshal(payload);
  if (!s.ok()) return not_typed;
  Result<Bytes> again = marshal(*s);
  const bool same = diagnosticstream::MatchesEncoding(again, payload);
  if (!same) {
    wipe(*s);
    return non_canonical;
  }
  return s;
}

// The typed-payload check; returns the item count.
Result<uint32_t> TypedItemCount(uint32_t section, ByteView payload,
                                std::vector<uint32_t>* out_fields) {
  // A null out_fields asks for the count alone. ValidateEntry reaches this function twice for an
  // included entry, first through CollectedFieldsForPayload for the fields and then directly for
  // the count, so the payload is decoded both times.
  switch (section) {
    case SectionHealth: {
      KESTRY_ASSIGN_OR_RETURN(
          devicehealth::Snapshot s,
          (TypedSnapshot<devicehealth::Snapshot>(
              payload, devicehealth::UnmarshalSnapshot, devicehealth::MarshalSnapshot,
              devicehealth::WipeSnapshot, internal::ErrHealthPayloadNotTyped,
              internal::ErrHealthPayloadNonCanonical)));
      // The field list follows from the decoded status and not from what the entry claims;
      // ValidateEntry then compares the claim with it. The fields have to be read before the wipe
      // below.
      if (out_fields) {
        *out_fields = s.Status == devicehealth::StatusUnavailable ? std::vector<uint32_t>{1, 2}
                                                                  : kHealthCollected;
      }
      devicehealth::WipeSnapshot(s);
      return 1u;
    }
    case SectionNetwork: {
      KESTRY_ASSIGN_OR_RETURN(
          networkdiagnostics::Snapshot s,
          (TypedSnapshot<networkdiagnostics::Snapshot>(
              payload, networkdiagnostics::UnmarshalSnapshot, networkdiagnostics::MarshalSnapshot,
              networkdiagnostics::WipeSnapshot, internal::ErrNetworkPayloadNotTyped,
              internal::ErrNetworkPayloadNonCanonical)));
      if (out_fields) {
        *out_fields = s.Status == networkdiagnostics::StatusUnavailable
                          ? std::vector<uint32_t>{1, 2}
                          : kNetworkCollected;
      }
      networkdiagnostics::WipeSnapshot(s);
      return 1u;
    }
    case SectionService: {
      KESTRY_ASSIGN_OR_RETURN(
          servicestatus::Snapshot s,
          (TypedSnapshot<servicestatus::Snapshot>(
              payload, servicestatus::UnmarshalSnapshot, servicestatus::MarshalSnapshot,
              servicestatus::WipeSnapshot, internal::ErrServicePayloadNotTyped,
              internal::ErrServicePayloadNonCanonical)));
      if (out_fields) {
        *out_fields = s.Status == servicestatus::StatusUnavailable ? std::vector<uint32_t>{1, 2}
                                                                   : kServiceCollected;
      }
      servicestatus::WipeSnapshot(s);
      return 1u;
    }
    case SectionLog: {
      // UnmarshalLogSequence has already checked every event's encoding and the order between
      // events, so the loop below only has to look at the kinds. A sequence with no events is
      // valid and gives a count of 0.
      KESTRY_ASSIGN_OR_RETURN(LogSequence seq, UnmarshalLogSequence(payload));
      const uint32_t count = uint32_t(seq.Events.size());
      if (out_fields) {
        bool structured = false, redacted = false;
        for (const Bytes& raw : seq.Events) {
          Result<logtail::Event> e = logtail::UnmarshalEvent(raw);
          if (!e.ok()) continue;  // cannot happen: the sequence was checked
          structured |= e->Kind == logtail::EventStructured;
          redacted |= e->Kind == logtail::EventRedacted;
          logtail::WipeEvent(*e);
        }
        // Fields are appended in ascending order to match what DecodeIDs accepts. Only redacted
        // events give {1, 2, 3, 7}, one structured plus one redacted event gives 1 to 7, and an
        // empty sequence gives an empty list.
        out_fields->clear();
        if (count > 0) *out_fields = {1, 2, 3};
        if (structured) out_fields->insert(out_fields->end(), {4, 5, 6});
        if (redacted) out_fields->push_back(7);
      }
      WipeLogSequence(seq);
      return count;
    }
    default:
      return internal::ErrSectionIDInvalid;
  }
}

Error ValidateDescriptor(const ResourceDescriptor& d) {
  using namespace internal;
  if (d.BundleID.size() != IDBytes) return ErrIDInvalid;
  if (d.BundleGeneration < 1) return ErrGenerationInvalid;
  if (d.Direction != InitiatorToResponder && d.Direction != ResponderToInitiator) {
    return ErrDirectionInvalid;
  }
  if (d.SectionMask < 1 || d.SectionMask > AllSectionsMask) return ErrSectionMaskInvalid;
  if (d.DocumentDigest.size() != DigestBytes) return ErrDocumentDigestInvalid;
  if (d.DocumentLength < 1 || d.DocumentLength > MaxDocumentBytes) return ErrDocumentLengthInvalid;
  if (d.ChunkBytes < 1 || d.ChunkBytes > MaxChunkBytes) return ErrChunkBytesInvalid;
  // Division rounded up: 10000 bytes in chunks of 4096 give (10000 + 4095) / 4096 = 3. The
  // ChunkBytes check above has to come first, since a zero would divide by zero here. The declared
  // count must equal this result exactly.
  const uint32_t expected = (d.DocumentLength + d.ChunkBytes - 1) / d.ChunkBytes;
  if (expected < 1 || expected > MaxChunks || d.ChunkCount != expected) {
    return ErrChunkCountInvalid;
  }
  // The declared budget must at least hold all chunk frames of this document. MinimumSealedBytes
  // relies on the length, chunk size and count that the checks above have already settled.
  if (d.MaximumSealedBytes < 1 || d.MaximumSealedBytes > MaxFeatureBytes ||
      d.MaximumSealedBytes < MinimumSealedBytes(d.DocumentLength, d.ChunkBytes, d.ChunkCount)) {
    return ErrSealedBytesInvalid;
  }
  return {};
}

Error ValidateLogSequence(const LogSequence& s) {
  using namespace internal;
  if (s.Events.size() > MaxLogItems) return ErrLogEventCountInvalid;
  logtail::Event previous;
  bool have_previous = false;
  // Running size of what MarshalLogSequence would write: one byte for the outer array, two for the
  // kind, one for the version, then the head of the events array. A change to that layout has to
  // be repeated here.
  size_t encoded = 1 + 2 + 1 + codec::HeadSize(s.Events.size());
  // Failures are recorded and leave the loop with break, not return, so that the wipe after the
  // loop still clears the last decoded event.
  Error err;
  for (const Bytes& raw : s.Events) {
    if (raw.empty() || raw.size() > kMaxLogEventBytes) {
      err = ErrLogEventInvalid;
      break;
    }
    Result<logtail::Event> e = logtail::UnmarshalEvent(raw);
    if (!e.ok()) {
      err = ErrLogEventNotTyped;
      break;
    }
    Result<Bytes> again = logtail::MarshalEvent(*e);
    const bool same = diagnosticstream::MatchesEncoding(again, raw);
    if (!same) {
      logtail::WipeEvent(*e);
      err = ErrLogEventNonCanonical;
      break;
    }
    // Neighbouring events must share the tail ID and tail generation, and their source generation
    // may stay or rise but not fall. Sequences 7, 8, 9 pass while 7, 9 fails. The UINT32_MAX test
    // stops 4294967295 followed by 0 from passing through wraparound. The first event has no
    // neighbour to compare with, so no starting value is imposed here.
    if (have_previous) {
      if (!Equal(e->TailID, previous.TailID) || e->TailGeneration != previous.TailGeneration) {
        err = ErrLogSequenceContextInvalid;
      } else if (previous.Sequence == UINT32_MAX || e->Sequence != previous.Sequence + 1) {
        err = ErrLogSequenceNotContiguous;
      } else if (e->SourceGeneration < previous.SourceGeneration) {
        err = ErrLogSequenceGenerationInvalid;
      }
    }
    // The old event is wiped before it is overwritten, and the current one moves into previous
    // even when a check has just failed. That way the single wipe after the loop covers it.
    logtail::WipeEvent(previous);
    previous = std::move(*e);
    have_previous = true;
    if (err) break;
    encoded += codec::HeadSize(raw.size()) + raw.size();
  }
  logtail::WipeEvent(previous);
  if (err) return err;
  if (!s.Events.empty() && encoded > kLogFrameLimit) return ErrLogSequenceTooLarge;
  return {};
}

// Entry validation against the document's mask.
Error ValidateEntry(const Entry& e, uint32_t mask) {
  using namespace internal;
  if (e.SectionID < 1 || e.SectionID > 4) return ErrSectionIDInvalid;
  if (e.ExcludedFieldIDs != kCommonExcluded) return ErrExcludedFieldsInvalid;
  const bool selected = Selected(mask, e.SectionID);
  // An entry without a payload still carries a digest, which must be the SHA-256 of empty input
  // and not an empty byte string. The collected IDs must be empty too, while the excluded IDs were
  // already required in full above.
  auto empty = [&] {
    return e.CollectedFieldIDs.empty() && e.ItemCount == 0 && e.PayloadLength == 0 &&
           e.Payload.empty() && Equal(e.PayloadDigest, EmptyDigest());
  };
  switch (e.Status) {
    case StatusIncluded: {
      if (!selected) return ErrStatusSelectionMismatch;
      if (e.Reason != ReasonNone) return ErrReasonInvalid;
      // Bounded before any typed decoding.
      if (e.PayloadLength > MaxDocumentBytes || e.Payload.size() > MaxDocumentBytes) {
        return ErrPayloadTooLarge;
      }
      // Typed decoding runs before the length and digest checks, so a payload the section's codec
      // refuses returns that codec's error even if its declared length or digest is wrong as well.
      // Reordering these steps changes which error callers see.
      KESTRY_ASSIGN_OR_RETURN(std::vector<uint32_t> fields,
                              CollectedFieldsForPayload(e.SectionID, e.Payload));
      if (e.FieldSet != FieldSetForSection(e.SectionID) || e.CollectedFieldIDs != fields) {
        return ErrCollectedFieldsInvalid;
      }
      // Zero items are allowed only for a log, but the payload itself must not be empty even then:
      // a sequence without events still encodes its kind, version and empty array.
      if ((e.ItemCount == 0 && e.SectionID != SectionLog) || e.PayloadLength == 0 ||
          e.Payload.size() != e.PayloadLength || e.PayloadDigest.size() != DigestBytes) {
        return ErrPayloadInvalid;
      }
      KESTRY_ASSIGN_OR_RETURN(uint32_t count, TypedItemCount(e.SectionID, e.Payload, nullptr));
      if (e.ItemCount != count) return ErrItemCountInvalid;
      // The digest is computed from the payload bytes as held, after the length test above has
      // fixed the digest's size.
      base::crypto::Digest32 digest = base::crypto::Sha256(e.Payload);
      if (!base::ConstantTimeEqual(digest, e.PayloadDigest)) return ErrPayloadDigestMismatch;
      return {};
    }
    // Selection decides which status is legal. With mask 5, section 3 must be included or
    // unavailable, while section 2 must be omitted with ReasonNotSelected. An unavailable entry
    // also has to give one of the three source or consent reasons.
    case StatusUnavailable:
      if (!selected ||
          (e.Reason != ReasonSourceUnavailable && e.Reason != ReasonConsentNotGranted &&
           e.Reason != ReasonSourceFailed) ||
          e.FieldSet != 1 || !empty()) {
        return ErrUnavailableEntryInvalid;
      }
      return {};
    case StatusOmitted:
      if (selected || e.Reason != ReasonNotSelected || !empty()) return ErrOmittedEntryInvalid;
      return {};
    default:
      return ErrStatusInvalid;
  }
}

Error ValidateDocument(const Document& d) {
  using namespace internal;
  if (d.BundleID.size() != IDBytes) return ErrIDInvalid;
  if (d.BundleGeneration < 1) return ErrGenerationInvalid;
  if (d.SectionMask < 1 || d.SectionMask > AllSectionsMask) return ErrSectionMaskInvalid;
  // Unselected sections are not left out: they stay as omitted entries, so the entry count is the
  // same for any mask. Entry i must have ID i + 1, which rules out duplicates and reordering.
  if (d.Entries.size() != MaxSections) return ErrEntryCountInvalid;
  for (uint32_t i = 0; i < MaxSections; ++i) {
    if (d.Entries[i].SectionID != i + 1) return ErrSectionOrderInvalid;
    KESTRY_RETURN_IF_ERROR(ValidateEntry(d.Entries[i], d.SectionMask));
  }
  return {};
}

void EncodeIDs(codec::Encoder& enc, const std::vector<uint32_t>& ids) {
  enc.Array(ids.size());
  for (uint32_t id : ids) enc.Uint(id);
}

// Writes 16 of the 17 items the array head announces. The caller must add the last one: the
// ciphertext length for associated data, or the ciphertext itself for a frame. Sharing this prefix
// keeps the two encodings identical up to that item.
void EncodeHeaderPrefix(codec::Encoder& enc, const Header& h) {
  enc.Array(17);
  enc.Uint(EncryptedChunkKind);
  enc.Uint(Version);
  enc.Uint(h.Generation);
  enc.Bytes(h.GrantID);
  enc.Bytes(h.LaneID);
  enc.Uint(h.Direction);
  enc.Bytes(h.BundleID);
  enc.Uint(h.BundleGeneration);
  enc.Uint(h.SectionMask);
  enc.Bytes(h.DocumentDigest);
  enc.Uint(h.DocumentLength);
  enc.Uint(h.ChunkBytes);
  enc.Uint(h.ChunkCount);
  enc.Uint(h.ChunkIndex);
  enc.Bytes(h.ChunkDigest);
  enc.Uint(h.PlaintextLength);
}

// Accepts an empty list, otherwise IDs must strictly rise: 1, 2, 4 passes, while 1, 3, 3 and 3, 1
// return the given code. The length is read against MaxFieldIDs before memory is reserved.
Result<std::vector<uint32_t>> DecodeIDs(codec::Decoder& dec, const Error& code) {
  KESTRY_ASSIGN_OR_RETURN(uint32_t n, dec.ArrayLength(MaxFieldIDs, code));
  std::vector<uint32_t> ids;
  ids.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    KESTRY_ASSIGN_OR_RETURN(uint32_t v, dec.Uint(code));
    if (!ids.empty() && v <= ids.back()) return code;
    ids.push_back(v);
  }
  return ids;
}

}  // namespace

namespace internal {

// ValidateDescriptor has internal linkage, so this forwarder is how other translation units reach
// the same check.
Error ValidateDescriptorForContext(const ResourceDescriptor& d) { return ValidateDescriptor(d); }

// Each chunk must be full except the last, which holds the rest. For 10000 bytes in chunks of
// 4096, indexes 0 and 1 need 4096 bytes, index 2 starts at 8192 and needs 1808, and index 3 is
// refused. The product is 64-bit so it cannot wrap, and the start test keeps the subtraction below
// from going under zero.
Error PlaintextLengthRule(uint32_t document_length, uint32_t chunk_bytes, uint32_t chunk_count,
                          uint32_t index, uint64_t plaintext_length) {
  const uint64_t start = uint64_t(index) * chunk_bytes;
  if (index >= chunk_count || start >= document_length) return ErrChunkIndexInvalid;
  const uint64_t want = std::min<uint64_t>(document_length - start, chunk_bytes);
  if (plaintext_length != want) return ErrPlaintextLengthInvalid;
  return {};
}

Error ValidateHeader(const Header& h) {
  if (h.Generation < 1) return ErrSessionGenerationInvalid;
  if (h.GrantID.size() != IDBytes) return ErrGrantIDInvalid;
  if (h.LaneID.size() != IDBytes) return ErrLaneIDInvalid;
  // The header repeats all descriptor fields but the sealed budget, so a temporary descriptor
  // reuses those checks, with the largest permitted budget filled in. Initialization is
  // positional: reordering ResourceDescriptor's fields would mix up values here.
  ResourceDescriptor d{h.BundleID,    h.BundleGeneration, h.Direction,
                       h.SectionMask, h.DocumentDigest,   h.DocumentLength,
                       h.ChunkBytes,  h.ChunkCount,       uint32_t(MaxFeatureBytes)};
  Error err = ValidateDescriptor(d);
  // The temporary holds copies of the bundle ID and digest, so it is wiped before the error is
  // looked at.
  WipeDescriptor(d);
  if (err) return err;
  if (h.ChunkIndex >= h.ChunkCount) return ErrChunkIndexInvalid;
  if (h.ChunkDigest.size() != DigestBytes) return ErrChunkDigestInvalid;
  if (h.PlaintextLength < 1 || h.PlaintextLength > MaxPlaintextBytes) {
    return ErrPlaintextLengthInvalid;
  }
  // Both sides are widened to 64 bits so that adding the tag length cannot wrap.
  if (uint64_t(h.CiphertextLength) != uint64_t(h.PlaintextLength) + AEADTagBytes) {
    return ErrCiphertextLengthInvalid;
  }
  return PlaintextLengthRule(h.DocumentLength, h.ChunkBytes, h.ChunkCount, h.ChunkIndex,
                             h.PlaintextLength);
}

}  // namespace internal

// Built on first use and kept for the life of the program, so callers may hold the reference. C++
// makes this initialization run once even when threads race to it.
const Bytes& EmptyDigest() {
  static const Bytes digest = [] {
    base::crypto::Digest32 d = base::crypto::Sha256({});
    return Bytes(d.begin(), d.end());
  }();
  return digest;
}

// Adds up one frame per chunk. For 10000 bytes in three chunks of 4096, the fixed parts and data
// come to 3 * (137 + 16) + 10000 = 10459 bytes, and the size-dependent heads are added to that.
// Zero means impossible input, such as a chunk starting past the end. A count that is too small is
// not detected, so callers must pass the exact one, as ValidateDescriptor does.
uint64_t MinimumSealedBytes(uint32_t document_length, uint32_t chunk_bytes, uint32_t chunk_count) {
  if (chunk_bytes == 0 || chunk_count == 0 || chunk_count > MaxChunks) return 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < chunk_count; ++i) {
    const uint64_t start = uint64_t(i) * chunk_bytes;
    if (start >= document_length) return 0;
    const uint64_t p = std::min<uint64_t>(document_length - start, chunk_bytes);
    total += 137 + codec::HeadSize(document_length) + codec::HeadSize(chunk_bytes) +
             codec::HeadSize(p) + codec::HeadSize(p + 16) + p + 16;
  }
  return total;
}

// Gives the full set a section can report, or an empty list for an unknown section.
// CollectedFieldsForPayload gives the set one actual payload must declare.
std::vector<uint32_t> CollectedFieldCatalog(uint32_t section) {
  switch (section) {
    case SectionHealth:
      return kHealthCollected;
    case SectionNetwork:
      return kNetworkCollected;
    case SectionLog:
      return kLogCollected;
    case SectionService:
      return kServiceCollected;
    default:
      return {};
  }
}

std::vector<uint32_t> ExcludedFieldCatalog(uint32_t section) {
  if (section < 1 || section > 4) return {};
  return kCommonExcluded;
}

// Zero marks an unknown section. ValidateEntry spells out the value 1 for unavailable entries, so
// a new field set number has to be changed there as well.
uint32_t FieldSetForSection(uint32_t section) { return section >= 1 && section <= 4 ? 1 : 0; }

// Runs the complete typed check, so a malformed or non-canonical payload returns its error here
// and no fields.
Result<std::vector<uint32_t>> CollectedFieldsForPayload(uint32_t section, ByteView payload) {
  std::vector<uint32_t> fields;
  KESTRY_RETURN_IF_ERROR(TypedItemCount(section, payload, &fields).error());
  return fields;
}

// Byte fields are wiped before the reset because assigning a fresh struct would release their
// buffers without clearing them. The other wipe functions here follow the same order, so a new
// byte field needs its own wipe line.
void WipeDescriptor(ResourceDescriptor& d) {
  base::Wipe(d.BundleID);
  base::Wipe(d.DocumentDigest);
  d = ResourceDescriptor{};
}

void WipeEntry(Entry& e) {
  base::Wipe(e.PayloadDigest);
  base::Wipe(e.Payload);
  e = Entry{};
}

void WipeDocument(Document& d) {
  base::Wipe(d.BundleID);
  for (Entry& e : d.Entries) WipeEntry(e);
  d = Document{};
}

void WipeLogSequence(LogSequence& s) {
  for (Bytes& b : s.Events) base::Wipe(b);
  s = LogSequence{};
}

void WipeHeader(Header& h) {
  base::Wipe(h.GrantID);
  base::Wipe(h.LaneID);
  base::Wipe(h.BundleID);
  base::Wipe(h.DocumentDigest);
  base::Wipe(h.ChunkDigest);
  h = Header{};
}

void WipeChunk(EncryptedChunk& c) {
  WipeHeader(c.Header);
  base::Wipe(c.Ciphertext);
  base::Wipe(c.AAD);
}

// ---- Descriptor 143 ----

Result<Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d) {
  KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
  codec::Encoder enc(kDescriptorFrameLimit, kDescriptorByteLimit);
  // The number must match the items written below, and their order must match
  // UnmarshalResourceDescriptor, which reads by position. Adding a field means changing both
  // functions and both counts.
  enc.Array(11);
  enc.Uint(ResourceDescriptorKind);
  enc.Uint(Version);
  enc.Bytes(d.BundleID);
  enc.Uint(d.BundleGeneration);
  enc.Uint(d.Direction);
  enc.Uint(d.SectionMask);
  enc.Bytes(d.DocumentDigest);
  enc.Uint(d.DocumentLength);
  enc.Uint(d.ChunkBytes);
  enc.Uint(d.ChunkCount);
  enc.Uint(d.MaximumSealedBytes);
  return enc.Finish();
}

Result<ResourceDescriptor> UnmarshalResourceDescriptor(ByteView data) {
  using namespace internal;
  if (data.empty() || data.size() > kDescriptorFrameLimit) return ErrDescriptorInvalid;
  codec::Decoder dec(data, kDescriptorByteLimit);
  ResourceDescriptor d;
  // The reads run in a lambda so that an early return from any step lands at one place, where the
  // partly filled descriptor is wiped.
  Error err = [&]() -> Error {
    KESTRY_RETURN_IF_ERROR(dec.Array(11, ErrDescriptorInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(ResourceDescriptorKind, ErrDescriptorInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(d.BundleID, dec.Bytes(IDBytes, IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.BundleGeneration, dec.Uint(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.Direction, dec.Uint(ErrDirectionInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.SectionMask, dec.Uint(ErrSectionMaskInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.DocumentDigest,
                            dec.Bytes(DigestBytes, DigestBytes, ErrDocumentDigestInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.DocumentLength, dec.Uint(ErrDocumentLengthInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.ChunkBytes, dec.Uint(ErrChunkBytesInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.ChunkCount, dec.Uint(ErrChunkCountInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.MaximumSealedBytes, dec.Uint(ErrSealedBytesInvalid));
    KESTRY_RETURN_IF_ERROR(dec.Done());
    KESTRY_RETURN_IF_ERROR(ValidateDescriptor(d));
    // Encoding the decoded values again and comparing bytes leaves one accepted form for each
    // descriptor. Another encoding of the same values is refused even though it decodes.
    Result<Bytes> again = MarshalResourceDescriptor(d);
    const bool same = diagnosticstream::MatchesEncoding(again, data);
    if (!same) return ErrDescriptorNonCanonical;
    return {};
  }();
  if (err) {
    WipeDescriptor(d);
    return err;
  }
  return d;
}

// ---- Document 144 ----

Result<Bytes> MarshalDocument(const Document& d) {
  // Validation runs each included payload through its section's codec and hashes it, so an invalid
  // document yields an error before anything is encoded.
  KESTRY_RETURN_IF_ERROR(ValidateDocument(d));
  codec::Encoder enc(kDocumentFrameLimit, kDocumentByteLimit);
  enc.Array(6);
  enc.Uint(DocumentKind);
  enc.Uint(Version);
  enc.Bytes(d.BundleID);
  enc.Uint(d.BundleGeneration);
  enc.Uint(d.SectionMask);
  enc.Array(d.Entries.size());
  for (const Entry& e : d.Entries) {
    enc.Array(10);
    enc.Uint(e.SectionID);
    enc.Uint(e.Status);
    enc.Uint(e.Reason);
    enc.Uint(e.FieldSet);
    EncodeIDs(enc, e.CollectedFieldIDs);
    EncodeIDs(enc, e.ExcludedFieldIDs);
    enc.Uint(e.ItemCount);
    enc.Uint(e.PayloadLength);
    enc.Bytes(e.PayloadDigest);
    enc.Bytes(e.Payload);
  }
  return enc.Finish();
}

Result<Document> UnmarshalDocument(ByteView data) {
  using namespace internal;
  if (data.empty() || data.size() > kDocumentFrameLimit) return ErrDocumentTooLarge;
  codec::Decoder dec(data, kDocumentByteLimit);
  Document d;
  Error err = [&]() -> Error {
    KESTRY_RETURN_IF_ERROR(dec.Array(6, ErrDocumentInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(DocumentKind, ErrDocumentInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(d.BundleID, dec.Bytes(IDBytes, IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.BundleGeneration, dec.Uint(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(d.SectionMask, dec.Uint(ErrSectionMaskInvalid));
    KESTRY_RETURN_IF_ERROR(dec.Array(MaxSections, ErrEntryCountInvalid));
    for (size_t i = 0; i < MaxSections; ++i) {
      // The entry joins the document before it is read, so a failure halfway through still gets it
      // wiped by WipeDocument. The reference is not used after the next emplace_back, which may
      // move the entries.
      Entry& e = d.Entries.emplace_back();
      KESTRY_RETURN_IF_ERROR(dec.Array(10, ErrEntryInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.SectionID, dec.Uint(ErrSectionIDInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.Status, dec.Uint(ErrStatusInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.Reason, dec.Uint(ErrReasonInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.FieldSet, dec.Uint(ErrFieldSetInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.CollectedFieldIDs, DecodeIDs(dec, ErrCollectedFieldsInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.ExcludedFieldIDs, DecodeIDs(dec, ErrExcludedFieldsInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.ItemCount, dec.Uint(ErrItemCountInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.PayloadLength, dec.Uint(ErrPayloadLengthInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.PayloadDigest,
                              dec.Bytes(DigestBytes, DigestBytes, ErrPayloadDigestInvalid));
      KESTRY_ASSIGN_OR_RETURN(e.Payload, dec.Bytes(0, MaxDocumentBytes, ErrPayloadInvalid));
    }
    KESTRY_RETURN_IF_ERROR(dec.Done());
    // MarshalDocument validates once more, and each validation decodes an included payload twice,
    // so a document that passes has had such payloads decoded four times.
    KESTRY_RETURN_IF_ERROR(ValidateDocument(d));
    Result<Bytes> again = MarshalDocument(d);
    const bool same = diagnosticstream::MatchesEncoding(again, data);
    if (!same) return ErrDocumentNonCanonical;
    return {};
  }();
  if (err) {
    WipeDocument(d);
    return err;
  }
  return d;
}

// ---- Log sequence 146 ----

Result<Bytes> MarshalLogSequence(const LogSequence& s) {
  KESTRY_RETURN_IF_ERROR(ValidateLogSequence(s));
  codec::Encoder enc(kLogFrameLimit, kLogByteLimit);
  enc.Array(3);
  enc.Uint(LogSequenceKind);
  enc.Uint(Version);
  enc.Array(s.Events.size());
  for (const Bytes& e : s.Events) enc.Bytes(e);
  return enc.Finish();
}

// Also reached from document validation, where a log section's payload is one of these sequences.
// An empty input returns the same error as an oversized one.
Result<LogSequence> UnmarshalLogSequence(ByteView data) {
  using namespace internal;
  if (data.empty() || data.size() > kLogFrameLimit) return ErrLogSequenceTooLarge;
  codec::Decoder dec(data, kLogByteLimit);
  LogSequence s;
  Error err = [&]() -> Error {
    KESTRY_RETURN_IF_ERROR(dec.Array(3, ErrLogSequenceInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(LogSequenceKind, ErrLogSequenceInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(uint32_t n, dec.ArrayLength(MaxLogItems, ErrLogEventCountInvalid));
    for (uint32_t i = 0; i < n; ++i) {
      // Events are kept as raw bytes of 1 to 512 and not parsed in this loop. ValidateLogSequence
      // decodes them afterwards, and encoding the sequence again copies them unchanged.
      KESTRY_ASSIGN_OR_RETURN(Bytes raw, dec.Bytes(1, kMaxLogEventBytes, ErrLogEventInvalid));
      s.Events.push_back(std::move(raw));
    }
    KESTRY_RETURN_IF_ERROR(dec.Done());
    KESTRY_RETURN_IF_ERROR(ValidateLogSequence(s));
    Result<Bytes> again = MarshalLogSequence(s);
    const bool same = diagnosticstream::MatchesEncoding(again, data);
    if (!same) return ErrLogSequenceNonCanonical;
    return {};
  }();
  if (err) {
    WipeLogSequence(s);
    return err;
  }
  return s;
}

// ---- Chunk 145 ----

Result<Bytes> MarshalChunkAAD(const Header& h) {
  KESTRY_RETURN_IF_ERROR(internal::ValidateHeader(h));
  codec::Encoder enc(kDescriptorFrameLimit, kDescriptorByteLimit);
  EncodeHeaderPrefix(enc, h);
  // The length takes the ciphertext's place, so the associated data covers the header items and
  // the ciphertext's size and can be built before any ciphertext exists.
  enc.Uint(h.CiphertextLength);
  return enc.Finish();
}

Result<Bytes> MarshalEncryptedChunk(const EncryptedChunk& c) {
  KESTRY_RETURN_IF_ERROR(internal::ValidateHeader(c.Header));
  // ValidateHeader only ties the declared length to the plaintext length; this ties it to the
  // bytes actually held.
  if (c.Header.CiphertextLength != c.Ciphertext.size()) return internal::ErrCiphertextLengthInvalid;
  codec::Encoder enc(kDescriptorFrameLimit, kDescriptorByteLimit);
  EncodeHeaderPrefix(enc, c.Header);
  enc.Bytes(c.Ciphertext);
  return enc.Finish();
}

Result<EncryptedChunk> UnmarshalEncryptedChunk(ByteView data) {
  using namespace internal;
  if (data.empty() || data.size() > MaxFrameBytes) return ErrFrameTooLarge;
  codec::Decoder dec(data, kDescriptorByteLimit);
  EncryptedChunk c;
  Header& h = c.Header;
  Error err = [&]() -> Error {
    KESTRY_RETURN_IF_ERROR(dec.Array(17, ErrFrameInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(EncryptedChunkKind, ErrFrameInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(h.Generation, dec.Uint(ErrSessionGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.GrantID, dec.Bytes(IDBytes, IDBytes, ErrGrantIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.LaneID, dec.Bytes(IDBytes, IDBytes, ErrLaneIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.Direction, dec.Uint(ErrDirectionInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.BundleID, dec.Bytes(IDBytes, IDBytes, ErrIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.BundleGeneration, dec.Uint(ErrGenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.SectionMask, dec.Uint(ErrSectionMaskInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.DocumentDigest,
                            dec.Bytes(DigestBytes, DigestBytes, ErrDocumentDigestInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.DocumentLength, dec.Uint(ErrDocumentLengthInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.ChunkBytes, dec.Uint(ErrChunkBytesInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.ChunkCount, dec.Uint(ErrChunkCountInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.ChunkIndex, dec.Uint(ErrChunkIndexInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.ChunkDigest,
                            dec.Bytes(DigestBytes, DigestBytes, ErrChunkDigestInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.PlaintextLength, dec.Uint(ErrPlaintextLengthInvalid));
    KESTRY_ASSIGN_OR_RETURN(
        c.Ciphertext, dec.Bytes(AEADTagBytes, MaxChunkCiphertextBytes, ErrCiphertextLengthInvalid));
    KESTRY_RETURN_IF_ERROR(dec.Done());
    // The frame has no separate length item, so the length is taken from the bytes read. It must
    // be set before ValidateHeader, which requires it to equal the plaintext length plus the tag.
    h.CiphertextLength = uint32_t(c.Ciphertext.size());
    KESTRY_RETURN_IF_ERROR(ValidateHeader(h));
    // The associated data is rebuilt from the decoded header and kept in the chunk. The canonical
    // check then compares the frame with it, without encoding the ciphertext again. Nothing is
    // decrypted here, and ChunkDigest has only had its size checked.
    KESTRY_ASSIGN_OR_RETURN(c.AAD, MarshalChunkAAD(h));
    if (!featureframe::FrameMatchesAAD(data, c.AAD, c.Ciphertext.size())) {
      return ErrFrameNonCanonical;
    }
    return {};
  }();
  if (err) {
    WipeChunk(c);
    return err;
  }
  return c;
}

}  // namespace kestry::protocol::diagnosticbundle
