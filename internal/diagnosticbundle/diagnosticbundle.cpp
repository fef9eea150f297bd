/*
 * Builds a bundle in one pass. Assemble checks the identifiers, asks BuildEntry for sections 1 to
 * 4 in order, encodes the document, hashes it and describes it. A selected section with a value
 * goes through Typed, or LogPayload for the log, and then Included, which adds the payload's
 * figures to the entry. The deadline is tested once at the start and again before each section.
 * Intermediate encodings and decoded copies hold diagnostics data, so they are wiped as soon as
 * they have served.
 */
#include "internal/diagnosticbundle/diagnosticbundle.h"

#include <algorithm>

#include "internal/base/crypto.h"

namespace kestry::diagnosticbundle {

namespace {

using base::Bytes;
using base::Error;
namespace dh = protocol::devicehealth;
namespace nd = protocol::networkdiagnostics;
namespace ss = protocol::servicestatus;
namespace lt = protocol::logtail;

// Puts the common prefix before the given text, so the table below lists only the part that
// differs.
#define KESTRY_DB_CODE(name, text) const Error name = Error::New("DIAGNOSTIC_BUNDLE_" text)
KESTRY_DB_CODE(ErrIDInvalid, "ID_INVALID");
KESTRY_DB_CODE(ErrGenerationInvalid, "GENERATION_INVALID");
KESTRY_DB_CODE(ErrSectionMaskInvalid, "SECTION_MASK_INVALID");
KESTRY_DB_CODE(ErrHealthFixtureInvalid, "HEALTH_FIXTURE_INVALID");
KESTRY_DB_CODE(ErrHealthFixtureNonCanonical, "HEALTH_FIXTURE_NON_CANONICAL");
KESTRY_DB_CODE(ErrNetworkFixtureInvalid, "NETWORK_FIXTURE_INVALID");
KESTRY_DB_CODE(ErrNetworkFixtureNonCanonical, "NETWORK_FIXTURE_NON_CANONICAL");
KESTRY_DB_CODE(ErrServiceFixtureInvalid, "SERVICE_FIXTURE_INVALID");
KESTRY_DB_CODE(ErrServiceFixtureNonCanonical, "SERVICE_FIXTURE_NON_CANONICAL");
KESTRY_DB_CODE(ErrLogEventCountInvalid, "LOG_EVENT_COUNT_INVALID");
KESTRY_DB_CODE(ErrLogFixtureInvalid, "LOG_FIXTURE_INVALID");
KESTRY_DB_CODE(ErrLogFixtureNonCanonical, "LOG_FIXTURE_NON_CANONICAL");
#undef KESTRY_DB_CODE

using TimePoint = std::chrono::steady_clock::time_point;

// Encode, decode, encode again: the value must be exactly canonical.
template <typename Value, typename Marshal, typename Unmarshal, typename Wipe>
base::Result<Bytes> Typed(const Value& v, Marshal marshal, Unmarshal unmarshal, Wipe wipe,
                          const Error& invalid, const Error& non_canonical) {
  // A value that cannot be encoded, or whose encoding does not decode, is reported as invalid.
  // Non-canonical is kept for values that pass both steps but do not come back as the same bytes.
  base::Result<Bytes> first = marshal(v);
  if (!first.ok()) return invalid;
  auto decoded = unmarshal(*first);
  if (!decoded.ok()) {
    base::Wipe(*first);
    return invalid;
  }
  base::Result<Bytes> second = marshal(*decoded);
  // The decoded copy is wiped before the comparison, so neither of the returns below can leave it
  // behind.
  wipe(*decoded);
  // A second encoding that fails counts as a mismatch, not as an invalid value.
  const bool same = second.ok() && *second == *first;
  if (second.ok()) base::Wipe(*second);
  if (!same) {
    base::Wipe(*first);
    return non_canonical;
  }
  return first;
}

// Starts an entry as if it had no payload. Omitted and unavailable entries keep the empty digest
// and the default length and count, and Included overwrites them.
proto::Entry BaseEntry(uint32_t section) {
  proto::Entry e;
  e.SectionID = section;
  e.FieldSet = proto::FieldSetForSection(section);
  e.ExcludedFieldIDs = proto::ExcludedFieldCatalog(section);
  e.PayloadDigest = proto::EmptyDigest();
  return e;
}

// Passes a payload error through unchanged, so callers can hand over the result of Typed or
// LogPayload directly. On success the payload is moved into the entry.
base::Result<proto::Entry> Included(proto::Entry e, base::Result<Bytes> payload) {
  if (!payload.ok()) return payload.error();
  base::Result<std::vector<uint32_t>> fields =
      proto::CollectedFieldsForPayload(e.SectionID, *payload);
  if (!fields.ok()) {
    base::Wipe(*payload);
    return fields.error();
  }
  uint32_t items = 1;
  // Only the log section holds a list. It is decoded again to count the events, so an empty list
  // gives 0, while the other sections count as one item.
  if (e.SectionID == proto::SectionLog) {
    base::Result<proto::LogSequence> seq = proto::UnmarshalLogSequence(*payload);
    items = seq.ok() ? uint32_t(seq->Events.size()) : 0;
    if (seq.ok()) proto::WipeLogSequence(*seq);
  }
  e.Status = proto::StatusIncluded;
  e.Reason = proto::ReasonNone;
  e.CollectedFieldIDs = std::move(*fields);
  e.ItemCount = items;
  e.PayloadLength = uint32_t(payload->size());
  // The length and the digest have to be taken before the payload is moved into the entry below.
  base::crypto::Digest32 d = base::crypto::Sha256(*payload);
  e.PayloadDigest.assign(d.begin(), d.end());
  e.Payload = std::move(*payload);
  return e;
}

// Encodes each event on its own, then the list. The count is checked first, so an oversized list
// costs no encoding work.
base::Result<Bytes> LogPayload(const std::vector<lt::Event>& events) {
  if (events.size() > proto::MaxLogItems) return ErrLogEventCountInvalid;
  proto::LogSequence seq;
  Error err;
  for (const lt::Event& e : events) {
    base::Result<Bytes> one = Typed(e, lt::MarshalEvent, lt::UnmarshalEvent, lt::WipeEvent,
                                    ErrLogFixtureInvalid, ErrLogFixtureNonCanonical);
    if (!one.ok()) {
      // The loop stops without returning, so that events already encoded are wiped on the common
      // path below.
      err = one.error();
      break;
    }
    seq.Events.push_back(std::move(*one));
  }
  // Encoding the list can refuse events that are each valid, for example sequence 5 followed by 7.
  // Such a refusal is reported as an invalid log fixture, while an error from a single event keeps
  // its own code.
  base::Result<Bytes> out = err ? base::Result<Bytes>(err) : proto::MarshalLogSequence(seq);
  proto::WipeLogSequence(seq);
  if (!out.ok() && !err) return ErrLogFixtureInvalid;
  return out;
}

base::Result<proto::Entry> BuildEntry(uint32_t section, const Fixtures& f) {
  proto::Entry e = BaseEntry(section);
  // Section n is bit n - 1, so section 3 is 1 << 2 = 4. An unselected section is omitted without
  // looking at its fixture or its reason.
  if ((f.SectionMask & (1u << (section - 1))) == 0) {
    e.Status = proto::StatusOmitted;
    e.Reason = proto::ReasonNotSelected;
    return e;
  }
  // The reason is stored as the caller gave it; no range is checked at this point.
  auto unavailable = [&](uint32_t reason) -> base::Result<proto::Entry> {
    e.Status = proto::StatusUnavailable;
    e.Reason = reason;
    return e;
  };
  switch (section) {
    case proto::SectionHealth:
      // A value that is present wins, and a reason set beside it is ignored. With neither, the
      // caller gets an error and not an entry with reason 0.
      if (!f.Health) {
        if (f.HealthUnavailableReason == 0) return ErrUnavailableReasonRequired;
        return unavailable(f.HealthUnavailableReason);
      }
      return Included(e,
                      Typed(*f.Health, dh::MarshalSnapshot, dh::UnmarshalSnapshot, dh::WipeSnapshot,
                            ErrHealthFixtureInvalid, ErrHealthFixtureNonCanonical));
    case proto::SectionNetwork:
      if (!f.Network) {
        if (f.NetworkUnavailableReason == 0) return ErrUnavailableReasonRequired;
        return unavailable(f.NetworkUnavailableReason);
      }
      return Included(
          e, Typed(*f.Network, nd::MarshalSnapshot, nd::UnmarshalSnapshot, nd::WipeSnapshot,
                   ErrNetworkFixtureInvalid, ErrNetworkFixtureNonCanonical));
    case proto::SectionLog:
      // The log differs from the other sections: with no list and reason 0 it is included as an
      // empty list, and only a nonzero reason makes it unavailable.
      if (!f.Logs && f.LogUnavailableReason != 0) return unavailable(f.LogUnavailableReason);
      return Included(e, LogPayload(f.Logs ? *f.Logs : std::vector<lt::Event>{}));
    // Assemble passes only 1 to 4, so this is section 4, the service status.
    default:
      if (!f.Service) {
        if (f.ServiceUnavailableReason == 0) return ErrUnavailableReasonRequired;
        return unavailable(f.ServiceUnavailableReason);
      }
      return Included(
          e, Typed(*f.Service, ss::MarshalSnapshot, ss::UnmarshalSnapshot, ss::WipeSnapshot,
                   ErrServiceFixtureInvalid, ErrServiceFixtureNonCanonical));
  }
}

}  // namespace

// The descriptor holds its own copy of the digest, so wiping Digest alone would leave that copy in
// place.
void Result::Zero() {
  proto::WipeDescriptor(Descriptor);
  base::Wipe(Document);
  base::Wipe(Digest);
}

base::Result<Result> Assemble(const base::Context* ctx, const Fixtures& f, const Clock& clock) {
  if (ctx == nullptr) return ErrAssemblyContextInvalid;
  auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  const TimePoint started = now();
  // Cancellation is tested before time, so it wins when both apply. A clock that reads earlier
  // than the start counts as a timeout, and so does reaching the limit exactly.
  auto deadline_check = [&]() -> Error {
    if (ctx->IsDone()) return ErrAssemblyCanceled;
    const TimePoint t = now();
    if (t < started || t - started >= std::chrono::milliseconds(proto::MaxAssemblyDurationMS)) {
      return ErrAssemblyTimeout;
    }
    return {};
  };
  KESTRY_RETURN_IF_ERROR(deadline_check());
  if (f.BundleID.size() != proto::IDBytes) return ErrIDInvalid;
  if (f.BundleGeneration == 0) return ErrGenerationInvalid;
  if (f.SectionMask < 1 || f.SectionMask > proto::AllSectionsMask) return ErrSectionMaskInvalid;
  // Zero selects the default, which also keeps the divisor of the chunk count below from being
  // zero.
  const uint32_t chunk_bytes = f.ChunkBytes == 0 ? uint32_t(proto::MaxChunkBytes) : f.ChunkBytes;
  const uint32_t sealed =
      f.MaximumSealedBytes == 0 ? uint32_t(proto::MaxFeatureBytes) : f.MaximumSealedBytes;
  proto::Document doc{f.BundleID, f.BundleGeneration, f.SectionMask, {}};
  auto wipe_doc = [&] { proto::WipeDocument(doc); };
  for (uint32_t section = 1; section <= 4; ++section) {
    Error err = deadline_check();
    // A deadline error is folded into the entry result, so both kinds of failure leave through the
    // one branch that wipes the entries built so far.
    base::Result<proto::Entry> e = err ? base::Result<proto::Entry>(err) : BuildEntry(section, f);
    if (!e.ok()) {
      wipe_doc();
      return e.error();
    }
    doc.Entries.push_back(std::move(*e));
  }
  base::Result<Bytes> encoded = proto::MarshalDocument(doc);
  // The entries still hold their payloads after encoding, so the document is wiped before the
  // result is examined, whether or not encoding worked.
  wipe_doc();
  if (!encoded.ok()) return encoded.error();
  Result r;
  r.Document = std::move(*encoded);
  base::crypto::Digest32 digest = base::crypto::Sha256(r.Document);
  r.Digest.assign(digest.begin(), digest.end());
  const uint32_t length = uint32_t(r.Document.size());
  // The chunk count rounds up: 248 bytes in chunks of 100 give (248 + 99) / 100 = 3, and in chunks
  // of 4096 give 1.
  r.Descriptor = {f.BundleID,  f.BundleGeneration,
                  f.Direction, f.SectionMask,
                  r.Digest,    length,
                  chunk_bytes, (length + chunk_bytes - 1) / chunk_bytes,
                  sealed};
  // The encoding is made only for its checks and then wiped. This is where a bad direction is
  // found, since nothing above tests it, and where too many chunks are refused.
  base::Result<Bytes> check = proto::MarshalResourceDescriptor(r.Descriptor);
  if (!check.ok()) {
    r.Zero();
    return check.error();
  }
  base::Wipe(*check);
  return r;
}

base::Result<Result> AssembleWithContext(const base::Context* ctx, const Fixtures& f) {
  return Assemble(ctx, f, nullptr);
}

}  // namespace kestry::diagnosticbundle
