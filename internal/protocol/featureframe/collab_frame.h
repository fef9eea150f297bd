// The encrypted-record glue the collaboration protocols share: decoding a
// frame strictly, marshalling a record, deriving a header's key material,
// sealing a plaintext under a header and opening a decoded frame.
//
// Each protocol supplies a traits struct:
//
//   struct Traits {
//     using Header = ...;   // Generation, GrantID, LaneID, Direction first,
//                           // CiphertextLength last
//     static constexpr uint32_t kRecordKind;    // the frame's first item
//     static constexpr uint32_t kItems;         // items in the frame array
//     static constexpr size_t kMaxFrameBytes;
//     static constexpr size_t kMaxCiphertextBytes;
//     static constexpr size_t kRootKeyBytes;
//     static const CollabFrameCodes kCodes;
//     static base::Error ValidateHeader(const Header&);
//     // The protocol's own items between Direction and the ciphertext, in
//     // both directions; EncodeItems may instead be a template over the
//     // sinks of canonical.h (cbor::Encoder among them).
//     static void EncodeItems(cbor::Encoder&, const Header&);
//     static base::Error DecodeItems(cbor::Decoder&, Header&);
//     // DeriveCollabKey, the sealing and OpenCollabFrame use this one.
//     static base::Result<KeyMaterial> DeriveFromAAD(base::ByteView root_key,
//                                                    base::ByteView aad);
//   };
//
// The protocols keep their own records, limits and error codes; nothing here
// changes a byte of their output or the order of their checks.
//
// Pure functions, callable from any thread.
#ifndef KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_COLLAB_FRAME_H_
#define KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_COLLAB_FRAME_H_

#include <cstdint>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/featureframe/canonical.h"
#include "internal/protocol/featureframe/featureframe.h"

namespace kestry::protocol::featureframe {

// A protocol's codes for the shared steps.
struct CollabFrameCodes {
  const base::Error& FrameInvalid;  // wrong array length or record kind
  const base::Error& VersionMismatch;
  const base::Error& GenerationInvalid;  // the binding generation item
  const base::Error& GrantIDInvalid;
  const base::Error& LaneIDInvalid;
  const base::Error& DirectionInvalid;
  const base::Error& CiphertextLengthInvalid;
  const base::Error& FrameNonCanonical;
  const base::Error& FrameTooLarge;  // a marshalled or sealed frame over the limit
  const base::Error& RootKeyInvalid;
};

// A strictly decoded frame whose ciphertext still lies in the caller's
// buffer; the rebuilt associated data is wiped with it.
template <typename HeaderT>
struct DecodedCollabFrame {
  HeaderT header;
  base::ByteView ciphertext;
  base::Bytes aad;
  ~DecodedCollabFrame() { base::Wipe(aad); }
};

// The associated-data items of a header, through any sink of canonical.h.
template <typename Traits, typename Sink>
void WriteCollabAAD(Sink& out, const typename Traits::Header& h) {
  out.Array(Traits::kItems);
  out.Uint(Traits::kRecordKind);
  out.Uint(Version);
  out.Uint(h.Generation);
  out.Bytes(h.GrantID);
  out.Bytes(h.LaneID);
  out.Uint(h.Direction);
  Traits::EncodeItems(out, h);
  out.Uint(h.CiphertextLength);
}

// The associated data of a validated header: the frame array with
// CiphertextLength in the ciphertext's place. Within a valid header's
// limits the encoder cannot fail; an empty result stands for a failure.
// Protocols whose EncodeItems takes any sink have it written straight into
// a buffer of its size; the others go through cbor::Encoder.
template <typename Traits>
base::Bytes EncodeCollabAAD(const typename Traits::Header& h) {
  if constexpr (requires(ItemCounter & sink) { Traits::EncodeItems(sink, h); }) {
    // A valid header's byte strings are its fixed-size ids and digest.
    base::Bytes out = EncodeItems([&](auto& sink) { WriteCollabAAD<Traits>(sink, h); });
    if (out.size() > Traits::kMaxFrameBytes) return base::Bytes();
    return out;
  } else {
    cbor::Encoder enc(Traits::kMaxFrameBytes, Traits::kMaxCiphertextBytes);
    WriteCollabAAD<Traits>(enc, h);
    base::Result<base::Bytes> out = enc.Output();
    return out.ok() ? std::move(out).value() : base::Bytes();
  }
}

// Decodes `frame` item by item, validates the header, rebuilds its
// associated data and refuses a frame that is not its canonical encoding.
// Any check of the frame's overall size before decoding is the caller's.
template <typename Traits>
base::Error DecodeCollabFrame(base::ByteView frame,
                              DecodedCollabFrame<typename Traits::Header>& out) {
  const CollabFrameCodes& c = Traits::kCodes;
  KESTRY_ASSIGN_OR_RETURN(
      cbor::Decoder dec,
      cbor::NewDecoderWithLimits(frame, Traits::kMaxFrameBytes, Traits::kMaxCiphertextBytes));
  typename Traits::Header& h = out.header;
  KESTRY_RETURN_IF_ERROR(dec.Array(Traits::kItems, c.FrameInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Traits::kRecordKind, c.FrameInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, c.VersionMismatch));
  KESTRY_ASSIGN_OR_RETURN(h.Generation, dec.Uint32(c.GenerationInvalid));
  KESTRY_ASSIGN_OR_RETURN(h.GrantID, dec.BytesExact(IDBytes, c.GrantIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(h.LaneID, dec.BytesExact(IDBytes, c.LaneIDInvalid));
  KESTRY_ASSIGN_OR_RETURN(h.Direction, dec.Uint32(c.DirectionInvalid));
  KESTRY_RETURN_IF_ERROR(Traits::DecodeItems(dec, h));
  KESTRY_ASSIGN_OR_RETURN(
      out.ciphertext,
      dec.BytesBoundedView(AEADTagBytes, Traits::kMaxCiphertextBytes, c.CiphertextLengthInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  h.CiphertextLength = uint32_t(out.ciphertext.size());
  KESTRY_RETURN_IF_ERROR(Traits::ValidateHeader(h));
  out.aad = EncodeCollabAAD<Traits>(h);
  if (!FrameMatchesAAD(frame, out.aad, out.ciphertext.size())) return c.FrameNonCanonical;
  return {};
}

// The header's associated data, after its validation.
template <typename Traits>
base::Result<base::Bytes> MarshalCollabAAD(const typename Traits::Header& h) {
  KESTRY_RETURN_IF_ERROR(Traits::ValidateHeader(h));
  return EncodeCollabAAD<Traits>(h);
}

// The frame of a header and its ciphertext. The header must be valid and
// declare the ciphertext's length.
template <typename Traits>
base::Result<base::Bytes> MarshalCollabFrame(const typename Traits::Header& h,
                                             base::ByteView ciphertext) {
  KESTRY_RETURN_IF_ERROR(Traits::ValidateHeader(h));
  if (h.CiphertextLength != ciphertext.size()) return Traits::kCodes.CiphertextLengthInvalid;
  const base::Bytes aad = EncodeCollabAAD<Traits>(h);
  base::Bytes frame = FrameFromAAD(aad, ciphertext);
  if (frame.size() > Traits::kMaxFrameBytes) return Traits::kCodes.FrameTooLarge;
  return frame;
}

// A decoded frame as the protocol's record (Header, Ciphertext, AAD).
template <typename Record, typename HeaderT>
Record CollabRecordFrom(DecodedCollabFrame<HeaderT>& decoded) {
  Record record;
  record.Header = std::move(decoded.header);
  record.Ciphertext.assign(decoded.ciphertext.begin(), decoded.ciphertext.end());
  record.AAD = decoded.aad;
  return record;
}

// Key material of a header: the root key's size, the header's validity,
// then the derivation. The associated data is wiped before returning.
template <typename Traits>
base::Result<KeyMaterial> DeriveCollabKey(base::ByteView root_key,
                                          const typename Traits::Header& h) {
  if (root_key.size() != Traits::kRootKeyBytes) return Traits::kCodes.RootKeyInvalid;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes aad, MarshalCollabAAD<Traits>(h));
  WipeOnExit guard(aad);
  return Traits::DeriveFromAAD(root_key, aad);
}

// Seals `plaintext` under a header that declares its sealed length and
// returns the frame. The associated data is wiped on every path.
template <typename Traits>
base::Result<base::Bytes> SealCollabFrame(base::ByteView root_key, const typename Traits::Header& h,
                                          base::ByteView plaintext) {
  KESTRY_ASSIGN_OR_RETURN(base::Bytes aad, MarshalCollabAAD<Traits>(h));
  WipeOnExit guard(aad);
  KESTRY_ASSIGN_OR_RETURN(KeyMaterial material, Traits::DeriveFromAAD(root_key, aad));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes frame, SealFrame(material, aad, plaintext));
  if (frame.size() > Traits::kMaxFrameBytes) return Traits::kCodes.FrameTooLarge;
  return frame;
}

// Seals `plaintext` under `h` with its sealed length filled in and, where
// the header carries a payload digest, that digest, wiped again after.
template <typename Traits>
base::Result<base::Bytes> SealCollabPayload(base::ByteView root_key, typename Traits::Header h,
                                            base::ByteView plaintext) {
  h.CiphertextLength = uint32_t(plaintext.size() + AEADTagBytes);
  if constexpr (requires { h.PayloadSHA256; }) {
    base::crypto::Digest32 digest = base::crypto::Sha256(plaintext);
    h.PayloadSHA256.assign(digest.begin(), digest.end());
    base::Wipe(digest);
  }
  base::Result<base::Bytes> frame = SealCollabFrame<Traits>(root_key, h, plaintext);
  if constexpr (requires { h.PayloadSHA256; }) base::Wipe(h.PayloadSHA256);
  return frame;
}

// Opens a decoded frame's ciphertext under the key its associated data
// gives.
template <typename Traits, typename Frame>
base::Result<base::SecretBytes> OpenCollabFrame(base::ByteView root_key, const Frame& frame,
                                                const base::Error& authentication_failed) {
  KESTRY_ASSIGN_OR_RETURN(KeyMaterial material, Traits::DeriveFromAAD(root_key, frame.aad));
  return OpenSealed(material, frame.aad, frame.ciphertext, authentication_failed);
}

// Whether `digest` is the SHA-256 of `plaintext`; the computed one is wiped.
inline bool MatchesPayloadDigest(base::ByteView plaintext, base::ByteView digest) {
  base::crypto::Digest32 computed = base::crypto::Sha256(plaintext);
  const bool same = base::ConstantTimeEqual(computed, digest);
  base::Wipe(computed);
  return same;
}

}  // namespace kestry::protocol::featureframe

#endif  // KESTRY_INTERNAL_PROTOCOL_FEATUREFRAME_COLLAB_FRAME_H_
