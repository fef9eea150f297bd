// The encrypted-stream glue the diagnostics protocols share: the frame
// record around a digest-bound payload (its associated data, strict decode
// and canonical check, key derivation, sealing and opening), the canonical
// re-encoding test of their plain records, and the locked, self-closing
// state of one stream end with the snapshot sender and receiver built on it.
//
// Each protocol supplies one traits struct; a member is needed only by the
// functions that use it:
//
//   struct Traits {
//     using Header = ...;   // Generation, GrantID, LaneID, Direction first,
//                           // PayloadSHA256 and CiphertextLength last
//     using Record = ...;   // Header, Ciphertext, AAD
//     static constexpr uint32_t kRecordKind;      // the frame's first item
//     static constexpr uint32_t kItems;           // items in the frame array
//     static constexpr size_t kMaxFrameBytes;
//     static constexpr size_t kMaxCiphertextBytes;
//     static constexpr size_t kRootKeyBytes;
//     static constexpr std::string_view kSuiteLabel;
//     static const FrameCodes kFrameCodes;
//     static const featureframe::PayloadCodes kPayloadCodes;
//     static base::Error ValidateHeader(const Header&);
//     // The protocol's own items between Direction and PayloadSHA256, in
//     // both directions.
//     static void EncodeItems(cbor::Encoder&, const Header&);
//     static base::Error DecodeItems(cbor::Decoder&, Header&);
//     static void WipeHeader(Header&);
//
//     // OpenRecord: the header's binding to the context, the payload's
//     // reader, its binding to the context and header, and its wipe.
//     using Context = ...; using Payload = ...;
//     static base::Error BindHeader(const Header&, const Context&);
//     static base::Result<Payload> UnmarshalPayload(base::ByteView);
//     static base::Error BindPayload(const Payload&, const Context&, const Header&);
//     static void WipePayload(Payload&);
//   };
//
// SealNext and ReceiveNext add the stream rules, documented with them. The
// protocols keep their own records, limits, codes and check order; nothing
// here changes a byte of their output.
//
// Pure in-memory code. A StreamEnd's own mutex guards it; the functions
// below take it.
#ifndef KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICSTREAM_DIAGNOSTICSTREAM_H_
#define KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICSTREAM_DIAGNOSTICSTREAM_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/featureframe/featureframe.h"
#include "internal/protocol/featureframe/stream.h"

namespace kestry::protocol::diagnosticstream {

inline constexpr size_t DigestBytes = 32;

// A protocol's codes for the frame steps.
struct FrameCodes {
  const base::Error& FrameTooLarge;  // empty, or over the frame limit
  const base::Error& FrameInvalid;   // wrong array length or record kind
  const base::Error& VersionMismatch;
  const base::Error& GenerationInvalid;  // the binding generation item
  const base::Error& GrantIDInvalid;
  const base::Error& LaneIDInvalid;
  const base::Error& DirectionInvalid;
  const base::Error& DigestInvalid;
  const base::Error& CiphertextLengthInvalid;
  const base::Error& FrameNonCanonical;
  const base::Error& RootKeyInvalid;
};

// True when `again` (a fresh encoding of what was read from `data`) is
// exactly `data`; `again` is wiped either way.
inline bool MatchesEncoding(base::Result<base::Bytes>& again, base::ByteView data) {
  if (!again.ok()) return false;
  const bool same = std::equal(again->begin(), again->end(), data.begin(), data.end());
  base::Wipe(*again);
  return same;
}

// ---- Frame record ----------------------------------------------------------

// Appends the header items up to and including PayloadSHA256.
template <typename Traits>
void EncodeHeaderPrefix(cbor::Encoder& enc, const typename Traits::Header& h) {
  enc.Array(Traits::kItems);
  enc.Uint(Traits::kRecordKind);
  enc.Uint(featureframe::Version);
  enc.Uint(h.Generation);
  enc.Bytes(h.GrantID);
  enc.Bytes(h.LaneID);
  enc.Uint(h.Direction);
  Traits::EncodeItems(enc, h);
  enc.Bytes(h.PayloadSHA256);
}

template <typename Traits>
void WipeRecord(typename Traits::Record& r) {
  Traits::WipeHeader(r.Header);
  base::Wipe(r.Ciphertext);
  base::Wipe(r.AAD);
}

// The associated data of a header (the frame with CiphertextLength in the
// ciphertext's place), after its validation.
template <typename Traits>
base::Result<base::Bytes> MarshalAAD(const typename Traits::Header& h) {
  KESTRY_RETURN_IF_ERROR(Traits::ValidateHeader(h));
  cbor::Encoder enc(Traits::kMaxFrameBytes, Traits::kMaxCiphertextBytes);
  EncodeHeaderPrefix<Traits>(enc, h);
  enc.Uint(h.CiphertextLength);
  return enc.Output();
}

// The frame of a record whose header declares its ciphertext's length.
template <typename Traits>
base::Result<base::Bytes> MarshalEncrypted(const typename Traits::Record& r) {
  KESTRY_RETURN_IF_ERROR(Traits::ValidateHeader(r.Header));
  if (r.Header.CiphertextLength != r.Ciphertext.size()) {
    return Traits::kFrameCodes.CiphertextLengthInvalid;
  }
  cbor::Encoder enc(2 * Traits::kMaxFrameBytes, Traits::kMaxCiphertextBytes);
  EncodeHeaderPrefix<Traits>(enc, r.Header);
  enc.Bytes(r.Ciphertext);
  KESTRY_ASSIGN_OR_RETURN(base::Bytes out, enc.Output());
  if (out.size() > Traits::kMaxFrameBytes) {
    base::Wipe(out);
    return Traits::kFrameCodes.FrameTooLarge;
  }
  return out;
}

// Decodes a frame item by item, validates its header, rebuilds its
// associated data and refuses a frame that is not its canonical encoding.
// A failure wipes whatever was read.
template <typename Traits>
base::Result<typename Traits::Record> UnmarshalEncrypted(base::ByteView data) {
  const FrameCodes& c = Traits::kFrameCodes;
  if (data.empty() || data.size() > Traits::kMaxFrameBytes) return c.FrameTooLarge;
  KESTRY_ASSIGN_OR_RETURN(
      cbor::Decoder dec,
      cbor::NewDecoderWithLimits(data, Traits::kMaxFrameBytes, Traits::kMaxCiphertextBytes));
  typename Traits::Record r;
  typename Traits::Header& h = r.Header;
  base::Error err = [&]() -> base::Error {
    KESTRY_RETURN_IF_ERROR(dec.Array(Traits::kItems, c.FrameInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(Traits::kRecordKind, c.FrameInvalid));
    KESTRY_RETURN_IF_ERROR(dec.ExactUint(featureframe::Version, c.VersionMismatch));
    KESTRY_ASSIGN_OR_RETURN(h.Generation, dec.Uint32(c.GenerationInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.GrantID, dec.BytesExact(featureframe::IDBytes, c.GrantIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.LaneID, dec.BytesExact(featureframe::IDBytes, c.LaneIDInvalid));
    KESTRY_ASSIGN_OR_RETURN(h.Direction, dec.Uint32(c.DirectionInvalid));
    KESTRY_RETURN_IF_ERROR(Traits::DecodeItems(dec, h));
    KESTRY_ASSIGN_OR_RETURN(h.PayloadSHA256, dec.BytesExact(DigestBytes, c.DigestInvalid));
    KESTRY_ASSIGN_OR_RETURN(
        r.Ciphertext, dec.BytesBounded(featureframe::AEADTagBytes, Traits::kMaxCiphertextBytes,
                                       c.CiphertextLengthInvalid));
    KESTRY_RETURN_IF_ERROR(dec.Done());
    h.CiphertextLength = uint32_t(r.Ciphertext.size());
    KESTRY_RETURN_IF_ERROR(Traits::ValidateHeader(h));
    KESTRY_ASSIGN_OR_RETURN(r.AAD, MarshalAAD<Traits>(h));
    if (!featureframe::FrameMatchesAAD(data, r.AAD, r.Ciphertext.size())) {
      return c.FrameNonCanonical;
    }
    return {};
  }();
  if (err) {
    WipeRecord<Traits>(r);
    return err;
  }
  return r;
}

// The per-frame key and nonce of a header under the root key; the
// associated data is wiped before returning.
template <typename Traits>
base::Result<featureframe::KeyMaterial> Derive(base::ByteView root_key,
                                               const typename Traits::Header& h) {
  if (root_key.size() != Traits::kRootKeyBytes) return Traits::kFrameCodes.RootKeyInvalid;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes aad, MarshalAAD<Traits>(h));
  base::Result<featureframe::KeyMaterial> m = featureframe::DeriveFormB(
      root_key, Traits::kSuiteLabel, aad, Traits::kFrameCodes.RootKeyInvalid);
  base::Wipe(aad);
  return m;
}

// Seals a marshalled payload and returns its frame. `fill(Header&)` sets
// every header item but PayloadSHA256 and CiphertextLength; the header,
// payload and key are wiped on every path.
template <typename Traits, typename Fill>
base::Result<base::Bytes> SealRecord(base::ByteView root_key, base::Bytes plain_bytes,
                                     Fill&& fill) {
  const FrameCodes& c = Traits::kFrameCodes;
  base::Result<base::Bytes> frame = featureframe::SealPayload(
      root_key, Traits::kSuiteLabel, c.RootKeyInvalid, std::move(plain_bytes),
      [&](base::ByteView payload_sha256, uint32_t ciphertext_length) -> base::Result<base::Bytes> {
        typename Traits::Header h;
        fill(h);
        h.PayloadSHA256.assign(payload_sha256.begin(), payload_sha256.end());
        h.CiphertextLength = ciphertext_length;
        base::Result<base::Bytes> aad = MarshalAAD<Traits>(h);
        Traits::WipeHeader(h);
        return aad;
      });
  if (frame.ok() && frame->size() > Traits::kMaxFrameBytes) {
    base::Wipe(*frame);
    return c.FrameTooLarge;
  }
  return frame;
}

// Opens a record already decoded (and so already validated) against the
// context: its header's binding, the payload's authentication and digest,
// the payload's decoding and its binding.
template <typename Traits>
base::Result<typename Traits::Payload> OpenRecord(base::ByteView root_key,
                                                  const typename Traits::Context& ctx,
                                                  const typename Traits::Record& rec) {
  KESTRY_RETURN_IF_ERROR(Traits::BindHeader(rec.Header, ctx));
  KESTRY_ASSIGN_OR_RETURN(
      base::SecretBytes plain,
      featureframe::OpenPayload(root_key, Traits::kSuiteLabel, rec.AAD, rec.Ciphertext,
                                rec.Header.PayloadSHA256, Traits::kPayloadCodes));
  KESTRY_ASSIGN_OR_RETURN(typename Traits::Payload p, Traits::UnmarshalPayload(plain.view()));
  if (base::Error err = Traits::BindPayload(p, ctx, rec.Header)) {
    Traits::WipePayload(p);
    return err;
  }
  return p;
}

// ---- Stream ends -----------------------------------------------------------

// The state of one sender or receiver: the root key, what it is bound to
// and the stream's clocks and counters. Closing is once only; it wipes the
// key and, through `wipe`, the protocol state.
template <typename State>
struct StreamEnd {
  explicit StreamEnd(void (*wipe)(State&)) : wipe_state(wipe) {}
  StreamEnd(const StreamEnd&) = delete;
  StreamEnd& operator=(const StreamEnd&) = delete;
  ~StreamEnd() { Close(); }

  // Before the end is shared: takes the key, state and clock.
  void Start(base::ByteView root_key, State s, featureframe::StreamState::Clock clock,
             uint32_t first_counter = 1) {
    root = base::SecretBytes(root_key);
    state = std::move(s);
    stream.Start(std::move(clock), first_counter);
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu);
    CloseLocked();
  }
  void CloseLocked() {
    if (closed) return;
    closed = true;
    root.Wipe();
    wipe_state(state);
    stream.Reset();
  }
  // Closes and passes `err` on: every closing failure.
  base::Error Fail(const base::Error& err) {
    CloseLocked();
    return err;
  }

  std::mutex mu;
  base::SecretBytes root;
  State state;
  featureframe::StreamState stream;
  bool closed = false;
  void (*const wipe_state)(State&);
};

// ---- Snapshot sender -------------------------------------------------------

// The codes of a sender's pacing rules.
struct SenderCodes {
  const base::Error& Closed;
  const base::Error& CountLimit;
  const base::Error& IntervalNotElapsed;
  const base::Error& Exhausted;
  const base::Error& FeatureBytesExceeded;
};

// Seals the next snapshot of a stream whose state is its Context. The order:
// the count, the lifetime, the interval (which leaves the sender open), the
// exhausted counter, the snapshot's own checks and sealing, the byte budget.
// Traits add:
//   using Snapshot = ...;
//   static const SenderCodes kSenderCodes;
//   static const featureframe::LifetimeRule kLifetime;
//   // Whether a snapshot that does not fit, or fails to seal, closes.
//   static constexpr bool kInvalidSnapshotCloses;
//   static uint64_t ByteBudget(const Context&);
//   static base::Result<Snapshot> PrepareSnapshot(const Snapshot&, const Context&,
//                                                 uint32_t revision);
//   static base::Result<base::Bytes> Seal(base::ByteView root, const Context&,
//                                         const Snapshot&);
//   static void WipeSnapshot(Snapshot&);
template <typename Traits>
base::Result<base::Bytes> SealNext(StreamEnd<typename Traits::Context>& end,
                                   const typename Traits::Snapshot& in) {
  const SenderCodes& c = Traits::kSenderCodes;
  std::lock_guard<std::mutex> lock(end.mu);
  if (end.closed) return c.Closed;
  const typename Traits::Context& ctx = end.state;
  featureframe::StreamState& stream = end.stream;
  if (stream.count() >= ctx.MaximumSnapshots) return end.Fail(c.CountLimit);
  const featureframe::StreamState::TimePoint now = stream.Now();
  if (base::Error err = stream.CheckLifetime(now, Traits::kLifetime)) return end.Fail(err);
  if (stream.TooEarly(now, ctx.MinimumIntervalMS)) return c.IntervalNotElapsed;
  if (stream.next() == 0) return end.Fail(c.Exhausted);
  auto refuse = [&](const base::Error& err) -> base::Error {
    return Traits::kInvalidSnapshotCloses ? end.Fail(err) : err;
  };
  base::Result<typename Traits::Snapshot> prepared =
      Traits::PrepareSnapshot(in, ctx, stream.next());
  if (!prepared.ok()) return refuse(prepared.error());
  base::Result<base::Bytes> frame = Traits::Seal(end.root.view(), ctx, *prepared);
  Traits::WipeSnapshot(*prepared);
  if (!frame.ok()) return refuse(frame.error());
  if (stream.OverBudget(frame->size(), Traits::ByteBudget(ctx))) {
    base::Wipe(*frame);
    return end.Fail(c.FeatureBytesExceeded);
  }
  stream.Commit(now, frame->size());
  return frame;
}

// ---- Snapshot receiver -----------------------------------------------------

// A receiver's state: what it is bound to and the newest snapshot.
template <typename ReceiverContext, typename Snapshot>
struct SnapshotState {
  ReceiverContext context;
  Snapshot latest;
  bool has_latest = false;
};

// Wipes a receiver's state; Traits add
//   static void WipeContext(Context&);
template <typename Traits>
void WipeSnapshotState(
    SnapshotState<typename Traits::ReceiverContext, typename Traits::Snapshot>& s) {
  Traits::WipeContext(s.context.Context);
  s.context.ProducerDirection = 0;
  Traits::WipeSnapshot(s.latest);
  s.has_latest = false;
}

// A copy of the newest accepted snapshot, or false before the first one
// and once closed.
template <typename Traits, typename State>
std::pair<typename Traits::Snapshot, bool> Latest(StreamEnd<State>& end) {
  std::lock_guard<std::mutex> lock(end.mu);
  if (end.closed || !end.state.has_latest) return {typename Traits::Snapshot{}, false};
  return {end.state.latest, true};
}

// Checks, opens and keeps the next snapshot frame; every failure closes.
// The frame is decoded, bound to the context and checked against the next
// revision in that order; each protocol places its pacing rules around
// those steps. Traits add:
//   using Snapshot = Payload;
//   static const base::Error& kReceiverClosed;
//   static const featureframe::CounterCodes kCounterCodes;
//   // Before decoding, after the revision check, and after opening.
//   static base::Error BeforeDecode(const featureframe::StreamState&, const Context&,
//                                   base::ByteView frame, TimePoint now);
//   static base::Error AfterOrder(const featureframe::StreamState&, const Context&,
//                                 TimePoint now);
//   static base::Error AfterOpen(const featureframe::StreamState&, const Context&,
//                                base::ByteView frame, TimePoint now);
//   static void WipeSnapshot(Snapshot&);
template <typename Traits, typename State>
base::Result<typename Traits::Snapshot> ReceiveNext(StreamEnd<State>& end, base::ByteView frame) {
  std::lock_guard<std::mutex> lock(end.mu);
  if (end.closed) return Traits::kReceiverClosed;
  const typename Traits::Context& ctx = end.state.context.Context;
  featureframe::StreamState& stream = end.stream;
  const featureframe::StreamState::TimePoint now = stream.Now();
  if (base::Error err = Traits::BeforeDecode(stream, ctx, frame, now)) return end.Fail(err);
  base::Result<typename Traits::Record> rec = UnmarshalEncrypted<Traits>(frame);
  if (!rec.ok()) return end.Fail(rec.error());
  base::Error err = Traits::BindHeader(rec->Header, ctx);
  if (!err) {
    err = featureframe::CheckCounter(rec->Header.Revision, stream.next(), Traits::kCounterCodes);
  }
  if (!err) err = Traits::AfterOrder(stream, ctx, now);
  if (err) {
    WipeRecord<Traits>(*rec);
    return end.Fail(err);
  }
  base::Result<typename Traits::Snapshot> s = OpenRecord<Traits>(end.root.view(), ctx, *rec);
  WipeRecord<Traits>(*rec);
  if (!s.ok()) return end.Fail(s.error());
  if (base::Error after = Traits::AfterOpen(stream, ctx, frame, now)) {
    Traits::WipeSnapshot(*s);
    return end.Fail(after);
  }
  Traits::WipeSnapshot(end.state.latest);
  end.state.latest = *s;
  end.state.has_latest = true;
  stream.Commit(now, frame.size());
  return s;
}

}  // namespace kestry::protocol::diagnosticstream

#endif  // KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICSTREAM_DIAGNOSTICSTREAM_H_
