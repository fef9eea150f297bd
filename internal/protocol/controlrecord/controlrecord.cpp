/*
 * Builds and parses the control record and its associated data. Both encodings share one leader
 * and differ in their seventh item, and both are written after the same header checks. Unmarshal
 * reads the fields, checks them as the writers do, then marshals the result again and compares it
 * with the input.
 */
#include "internal/protocol/controlrecord/controlrecord.h"

#include <algorithm>

#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::controlrecord {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

constexpr uint32_t Items = 7;

Error validateHeader(const Header& h) {
  if (h.AttemptID.size() != AttemptIDBytes) return ErrAttemptIDInvalid;
  if (h.Direction != InitiatorToResponder && h.Direction != ResponderToInitiator) {
    return ErrDirectionInvalid;
  }
  if (h.Counter == 0) return ErrCounterInvalid;
  // The smallest ciphertext is a bare 16-byte tag, which means an empty plaintext.
  if (h.CiphertextLength < AEADTagBytes || h.CiphertextLength > MaxCiphertextBytes) {
    return ErrCiphertextLengthInvalid;
  }
  return {};
}

// Items 1 to 6, shared by the associated data and the record.
void writeLeader(cbor::Encoder& enc, const Header& h) {
  // Announces seven items although six follow; the caller must append the last one.
  enc.Array(Items);
  enc.Uint(RecordKind);
  enc.Uint(Version);
  enc.Uint(h.Generation);
  enc.Bytes(h.AttemptID);
  enc.Uint(h.Direction);
  enc.Uint(h.Counter);
}

}  // namespace

Result<Bytes> MarshalAAD(const Header& h) {
  KESTRY_RETURN_IF_ERROR(validateHeader(h));
  cbor::Encoder enc;
  writeLeader(enc, h);
  // The length stands in for the ciphertext, so this data can be built before sealing.
  enc.Uint(h.CiphertextLength);
  return enc.Output();
}

Result<Bytes> Marshal(const Frame& f) {
  KESTRY_RETURN_IF_ERROR(validateHeader(f.Header));
  if (f.Header.CiphertextLength != f.Ciphertext.size()) return ErrCiphertextLengthInvalid;
  cbor::Encoder enc;
  writeLeader(enc, f.Header);
  enc.Bytes(f.Ciphertext);
  return enc.Output();
}

Result<Frame> Unmarshal(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoder(data));
  KESTRY_RETURN_IF_ERROR(dec.Array(Items, ErrRecordInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(RecordKind, ErrRecordInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrRecordVersionMismatch));
  Frame f;
  KESTRY_ASSIGN_OR_RETURN(f.Header.Generation, dec.Uint32(ErrGenerationInvalid));
  KESTRY_ASSIGN_OR_RETURN(f.Header.AttemptID, dec.BytesExact(AttemptIDBytes, ErrAttemptIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(f.Header.Direction, dec.Uint32(ErrDirectionInvalid));
  KESTRY_ASSIGN_OR_RETURN(f.Header.Counter, dec.Uint32(ErrCounterInvalid));
  KESTRY_ASSIGN_OR_RETURN(
      f.Ciphertext, dec.BytesBounded(AEADTagBytes, MaxCiphertextBytes, ErrCiphertextLengthInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  // The record has no separate length field, so it comes from the string read.
  f.Header.CiphertextLength = uint32_t(f.Ciphertext.size());
  // The reads above accept any integer as direction or counter; a counter of 0 is refused here.
  KESTRY_RETURN_IF_ERROR(validateHeader(f.Header));
  KESTRY_ASSIGN_OR_RETURN(f.AAD, MarshalAAD(f.Header));
  KESTRY_ASSIGN_OR_RETURN(Bytes again, Marshal(f));
  if (!std::equal(again.begin(), again.end(), data.begin(), data.end())) {
    return ErrRecordNonCanonical;
  }
  return f;
}

}  // namespace kestry::protocol::controlrecord
