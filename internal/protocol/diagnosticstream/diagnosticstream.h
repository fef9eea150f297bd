// The encrypted-stream glue the diagnostics protocols share: the frame
// record around a digest-bound payload (its associated data, strict decode
// and canonical check, key derivation, sealing and opening), the checks and
// bindings of its header, the canonical re-encoding test of their plain
// records, and the locked, self-closing state of one stream end with the
// sender and receiver built on it.
//
// Each protocol supplies one traits struct and states there only what is its
// own; a member is needed only by the functions that use it:
//
//   struct Traits {
//     using Header = ...;   // Generation, GrantID, LaneID, Direction first,
//                           // PayloadSHA256 and CiphertextLength last
//     using Record = ...;   // Header, Ciphertext, AAD
//     using Context = ...;  // Generation, GrantID, LaneID, Direction first
//     using Payload = ...;  // what one frame carries
//     static constexpr uint32_t kRecordKind;      // the frame's first item
//     static constexpr uint32_t kItems;           // items in the frame array
//     static constexpr size_t kMaxFrameBytes;
//     static constexpr size_t kMaxCiphertextBytes;
//     static constexpr size_t kRootKeyBytes;
//     static constexpr std::string_view kSuiteLabel;
//     static constexpr bool kGenerationRequired;  // a header's Generation > 0
//     static const FrameCodes kFrameCodes;
//     static const featureframe::PayloadCodes kPayloadCodes;
//     // The header's own items between Direction and PayloadSHA256: their
//     // checks, and both directions of their encoding.
//     static base::Error ValidateItems(const Header&);
//     static void EncodeItems(cbor::Encoder&, const Header&);
//     static base::Error DecodeItems(cbor::Decoder&, Header&);
//     // The resource's ID in a header or context (wiped with the grant and
//     // lane IDs).
//     template <typename T> static auto& ResourceID(T&);
//
//     // OpenRecord: the header's binding to the context, the payload's
//     // reader, its binding to the context and header, and its wipe.
//     static base::Error BindHeader(const Header&, const Context&);
//     static base::Result<Payload> UnmarshalPayload(base::ByteView);
//     static base::Error BindPayload(const Payload&, const Context&, const Header&);
//     static void WipePayload(Payload&);
//   };
//
// SealPayload, SealNext and ReceiveNext add members, documented with them;
// SnapshotTraits gives the three snapshot protocols what they share. The
// protocols keep their own records, limits, codes and check order; nothing
// here changes a byte of their output.
//
// Pure in-memory code, callable from any thread. A StreamEnd's own mutex
// guards it; the functions below take it, and call no traits member that
// locks.
#ifndef KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICSTREAM_DIAGNOSTICSTREAM_H_
#define KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICSTREAM_DIAGNOSTICSTREAM_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/defer.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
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

// ---- Records ----------------------------------------------------------------

// The same fields of two records: byte strings compared in constant time.
inline bool SameField(const base::Bytes& a, const base::Bytes& b) {
  return base::ConstantTimeEqual(a, b);
}
inline bool SameField(uint32_t a, uint32_t b) { return a == b; }
template <typename... A, typename... B>
bool SameFields(const std::tuple<A...>& a, const std::tuple<B...>& b) {
  static_assert(sizeof...(A) == sizeof...(B));
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (SameField(std::get<I>(a), std::get<I>(b)) && ...);
  }
  (std::index_sequence_for<A...>{});
}

// A field a caller left unset takes the context's value; a set one must
// match it.
inline bool FillOrMatch(base::Bytes& v, const base::Bytes& want) {
  if (v.empty()) {
    v = want;
    return true;
  }
  return base::ConstantTimeEqual(v, want);
}
inline bool FillOrMatch(uint32_t& v, uint32_t want) {
  if (v == 0) {
    v = want;
    return true;
  }
  return v == want;
}
template <typename... A, typename... B>
bool FillOrMatchAll(const std::tuple<A...>& mine, const std::tuple<B...>& want) {
  static_assert(sizeof...(A) == sizeof...(B));
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (FillOrMatch(std::get<I>(mine), std::get<I>(want)) && ...);
  }
  (std::index_sequence_for<A...>{});
}

// The codes of a header's binding to its context.
struct BindCodes {
  const base::Error& GenerationMismatch;
  const base::Error& GrantBindingMismatch;
  const base::Error& LaneBindingMismatch;
  const base::Error& DirectionMismatch;
  const base::Error& ResourceBindingMismatch;
};

// A header bound to a context: the session generation, grant, lane and
// direction, then the resource items Traits::ResourceBinding names.
template <typename Traits, typename Header, typename Context>
base::Error BindHeaderTo(const Header& h, const Context& c) {
  const BindCodes& codes = Traits::kBindCodes;
  if (h.Generation != c.Generation) return codes.GenerationMismatch;
  if (!base::ConstantTimeEqual(h.GrantID, c.GrantID)) return codes.GrantBindingMismatch;
  if (!base::ConstantTimeEqual(h.LaneID, c.LaneID)) return codes.LaneBindingMismatch;
  if (h.Direction != c.Direction) return codes.DirectionMismatch;
  if (!SameFields(Traits::ResourceBinding(h), Traits::ResourceBinding(c))) {
    return codes.ResourceBindingMismatch;
  }
  return {};
}

// The header checks every protocol starts and ends with, around its own
// items: the generation (unless the protocol only compares it), grant,
// lane and direction first, the digest and ciphertext length last.
template <typename Traits>
base::Error ValidateFrameHeader(const typename Traits::Header& h) {
  const FrameCodes& c = Traits::kFrameCodes;
  if (Traits::kGenerationRequired && h.Generation == 0) return c.GenerationInvalid;
  if (h.GrantID.size() != featureframe::IDBytes) return c.GrantIDInvalid;
  if (h.LaneID.size() != featureframe::IDBytes) return c.LaneIDInvalid;
  if (h.Direction != featureframe::InitiatorToResponder &&
      h.Direction != featureframe::ResponderToInitiator) {
    return c.DirectionInvalid;
  }
  KESTRY_RETURN_IF_ERROR(Traits::ValidateItems(h));
  if (h.PayloadSHA256.size() != DigestBytes) return c.DigestInvalid;
  if (h.CiphertextLength < featureframe::AEADTagBytes ||
      h.CiphertextLength > Traits::kMaxCiphertextBytes) {
    return c.CiphertextLengthInvalid;
  }
  return {};
}

// A receiver's context: valid, and its producer direction the context's.
template <typename Traits, typename ReceiverContext>
base::Error ValidateReceiverContext(const ReceiverContext& rc) {
  KESTRY_RETURN_IF_ERROR(Traits::ValidateContext(rc.Context));
  if ((rc.ProducerDirection != featureframe::InitiatorToResponder &&
       rc.ProducerDirection != featureframe::ResponderToInitiator) ||
      rc.ProducerDirection != rc.Context.Direction) {
    return Traits::kProducerDirectionMismatch;
  }
  return {};
}

// Wipes the identifiers of a context or header (and a header's digest),
// then resets it.
template <typename Traits, typename T>
void WipeBinding(T& x) {
  base::Wipe(x.GrantID);
  base::Wipe(x.LaneID);
  base::Wipe(Traits::ResourceID(x));
  if constexpr (requires { x.PayloadSHA256; }) base::Wipe(x.PayloadSHA256);
  x = T{};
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
  WipeBinding<Traits>(r.Header);
  base::Wipe(r.Ciphertext);
  base::Wipe(r.AAD);
}

// The associated data of a header (the frame with CiphertextLength in the
// ciphertext's place), after its validation.
template <typename Traits>
base::Result<base::Bytes> MarshalAAD(const typename Traits::Header& h) {
  KESTRY_RETURN_IF_ERROR(ValidateFrameHeader<Traits>(h));
  cbor::Encoder enc(Traits::kMaxFrameBytes, Traits::kMaxCiphertextBytes);
  EncodeHeaderPrefix<Traits>(enc, h);
  enc.Uint(h.CiphertextLength);
  return enc.Output();
}

// The frame of a record whose header declares its ciphertext's length.
template <typename Traits>
base::Result<base::Bytes> MarshalEncrypted(const typename Traits::Record& r) {
  KESTRY_RETURN_IF_ERROR(ValidateFrameHeader<Traits>(r.Header));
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
    KESTRY_RETURN_IF_ERROR(ValidateFrameHeader<Traits>(h));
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
        WipeBinding<Traits>(h);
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
    base::MutexLock lock(mu);  // not shared yet; filled under its lock all the same
    root = base::SecretBytes(root_key);
    state = std::move(s);
    stream.Start(std::move(clock), first_counter);
  }

  void Close() {
    base::MutexLock lock(mu);
    CloseLocked();
  }
  void CloseLocked() REQUIRES(mu) {
    if (closed) return;
    closed = true;
    root.Wipe();
    wipe_state(state);
    stream.Reset();
  }
  // Closes and passes `err` on: every closing failure.
  base::Error Fail(const base::Error& err) REQUIRES(mu) {
    CloseLocked();
    return err;
  }

  base::Mutex mu;
  base::SecretBytes root GUARDED_BY(mu);
  State state GUARDED_BY(mu);
  featureframe::StreamState stream GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  void (*const wipe_state)(State&);
};

// Seals one payload bound to `ctx`, with no stream state. Traits add
//   static base::Error ValidateContext(const Context&);
//   static base::Error CheckPayload(const Payload&, const Context&);
//   static base::Result<base::Bytes> MarshalPayload(const Payload&);
//   // The header's items after Direction but its digest and length.
//   static void FillItems(Header&, const Context&, const Payload&);
template <typename Traits>
base::Result<base::Bytes> SealPayload(base::ByteView root_key, const typename Traits::Context& ctx,
                                      const typename Traits::Payload& p) {
  KESTRY_RETURN_IF_ERROR(Traits::ValidateContext(ctx));
  if (root_key.size() != Traits::kRootKeyBytes) return Traits::kFrameCodes.RootKeyInvalid;
  KESTRY_RETURN_IF_ERROR(Traits::CheckPayload(p, ctx));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes plain_bytes, Traits::MarshalPayload(p));
  return SealRecord<Traits>(root_key, std::move(plain_bytes), [&](typename Traits::Header& h) {
    h.Generation = ctx.Generation;
    h.GrantID = ctx.GrantID;
    h.LaneID = ctx.LaneID;
    h.Direction = ctx.Direction;
    Traits::FillItems(h, ctx, p);
  });
}

// Opens one frame bound to `ctx`, with no stream state or order check.
template <typename Traits>
base::Result<typename Traits::Payload> OpenFrame(base::ByteView root_key,
                                                 const typename Traits::Context& ctx,
                                                 base::ByteView frame) {
  KESTRY_RETURN_IF_ERROR(Traits::ValidateContext(ctx));
  if (root_key.size() != Traits::kRootKeyBytes) return Traits::kFrameCodes.RootKeyInvalid;
  KESTRY_ASSIGN_OR_RETURN(typename Traits::Record rec, UnmarshalEncrypted<Traits>(frame));
  base::Result<typename Traits::Payload> p = OpenRecord<Traits>(root_key, ctx, rec);
  WipeRecord<Traits>(rec);
  return p;
}

// ---- Stream rules ----------------------------------------------------------

// The codes of the per-stream limits, the same at both ends.
struct LimitCodes {
  const base::Error& CountLimit;
  const base::Error& IntervalNotElapsed;
  const base::Error& FeatureBytesExceeded;
};

// The context a stream end is bound to: its state itself (a snapshot
// sender), or the context its state carries.
template <typename Context, typename State>
const Context& BoundContext(const State& s) {
  if constexpr (std::is_same_v<State, Context>) {
    return s;
  } else {
    return s.context.Context;
  }
}

// Seals the next payload of a stream. The order, the same for every
// protocol: the count, the lifetime, the interval (which leaves the sender
// open), the exhausted counter, the payload's preparation, its sealing, the
// byte budget. Traits add:
//   using Payload = ...;
//   static const base::Error& kSenderClosed;
//   static const LimitCodes kLimitCodes;
//   static const featureframe::CounterCodes kCounterCodes;  // Exhausted
//   static const featureframe::LifetimeRule kLifetime;
//   static constexpr auto kLimit = &Context::Maximum...;   // the count limit
//   // Whether a failed preparation, or a failed seal, closes the sender.
//   static constexpr bool kPrepareFailureCloses, kSealFailureCloses;
//   static uint64_t ByteBudget(const Context&);
//   // The payload to seal under counter value `next`, from the caller's
//   // input; it is sealed with SealPayload.
//   static base::Result<Payload> Prepare(const In&, const State&, uint32_t next);
//   static void WipePayload(Payload&);
//   // Optional: what the state takes from a payload that went out.
//   static void Committed(State&, const Payload&);
template <typename Traits, typename State, typename In>
base::Result<base::Bytes> SealNext(StreamEnd<State>& end, const In& in) {
  const LimitCodes& c = Traits::kLimitCodes;
  base::MutexLock lock(end.mu);
  if (end.closed) return Traits::kSenderClosed;
  const typename Traits::Context& ctx = BoundContext<typename Traits::Context>(end.state);
  featureframe::StreamState& stream = end.stream;
  if (stream.count() >= ctx.*Traits::kLimit) return end.Fail(c.CountLimit);
  const featureframe::StreamState::TimePoint now = stream.Now();
  if (base::Error err = stream.CheckLifetime(now, Traits::kLifetime)) return end.Fail(err);
  if (stream.TooEarly(now, ctx.MinimumIntervalMS)) return c.IntervalNotElapsed;
  if (stream.next() == 0) return end.Fail(Traits::kCounterCodes.Exhausted);
  base::Result<typename Traits::Payload> prepared = Traits::Prepare(in, end.state, stream.next());
  if (!prepared.ok()) {
    return Traits::kPrepareFailureCloses ? end.Fail(prepared.error()) : prepared.error();
  }
  base::Defer wipe_prepared([&] { Traits::WipePayload(*prepared); });
  base::Result<base::Bytes> frame = SealPayload<Traits>(end.root.view(), ctx, *prepared);
  if (!frame.ok()) return Traits::kSealFailureCloses ? end.Fail(frame.error()) : frame.error();
  if (stream.OverBudget(frame->size(), Traits::ByteBudget(ctx))) {
    base::Wipe(*frame);
    return end.Fail(c.FeatureBytesExceeded);
  }
  stream.Commit(now, frame->size());
  if constexpr (requires { Traits::Committed(end.state, *prepared); }) {
    Traits::Committed(end.state, *prepared);
  }
  return frame;
}

// The steps of taking in one frame. Each protocol lists them in the order
// its receiver makes them (kReceiveOrder); Decode comes before Open.
enum class Step {
  Count,      // fewer frames so far than the context's limit
  FrameSize,  // not empty and at most kMaxFrameBytes
  Budget,     // the frame still fits the stream's byte budget
  Lifetime,   // the stream's duration and idle limits
  Interval,   // the context's minimum interval since the last frame
  Decode,     // strict decode, the header's binding, the counter's order
  Open,       // authentication, digest, the payload's decode and binding
};

template <size_t N>
constexpr bool DecodesBeforeOpening(const Step (&order)[N]) {
  size_t decodes = 0, opens = 0;
  for (Step step : order) {
    if (step == Step::Decode) {
      if (opens != 0) return false;
      ++decodes;
    }
    if (step == Step::Open) ++opens;
  }
  return decodes == 1 && opens == 1;
}

// Checks, opens and accepts the next frame; every failure closes. Traits add:
//   static constexpr Step kReceiveOrder[] = {...};
//   static const base::Error& kReceiverClosed;
//   static const LimitCodes kLimitCodes;
//   static const featureframe::CounterCodes kCounterCodes;
//   static const featureframe::LifetimeRule kLifetime;
//   static constexpr auto kLimit = &Context::Maximum...;
//   static constexpr auto kCounter = &Header::...;       // the counter item
//   static uint64_t ByteBudget(const Context&);
//   // What the state keeps of an accepted payload.
//   static void Accept(State&, const Payload&);
//   // Optional: a protocol's own order rule, after the counter's.
//   static base::Error CheckOrder(const State&, const Header&);
template <typename Traits, typename State>
base::Result<typename Traits::Payload> ReceiveNext(StreamEnd<State>& end, base::ByteView frame) {
  static_assert(DecodesBeforeOpening(Traits::kReceiveOrder));
  const LimitCodes& c = Traits::kLimitCodes;
  base::MutexLock lock(end.mu);
  if (end.closed) return Traits::kReceiverClosed;
  const typename Traits::Context& ctx = BoundContext<typename Traits::Context>(end.state);
  featureframe::StreamState& stream = end.stream;
  const featureframe::StreamState::TimePoint now = stream.Now();
  std::optional<typename Traits::Record> rec;
  std::optional<typename Traits::Payload> payload;
  auto check = [&](Step step) REQUIRES(end.mu) -> base::Error {
    switch (step) {
      case Step::Count:
        if (stream.count() >= ctx.*Traits::kLimit) return c.CountLimit;
        return {};
      case Step::FrameSize:
        if (frame.empty() || frame.size() > Traits::kMaxFrameBytes) {
          return Traits::kFrameCodes.FrameTooLarge;
        }
        return {};
      case Step::Budget:
        if (stream.OverBudget(frame.size(), Traits::ByteBudget(ctx))) {
          return c.FeatureBytesExceeded;
        }
        return {};
      case Step::Lifetime:
        return stream.CheckLifetime(now, Traits::kLifetime);
      case Step::Interval:
        if (stream.TooEarly(now, ctx.MinimumIntervalMS)) return c.IntervalNotElapsed;
        return {};
      case Step::Decode: {
        base::Result<typename Traits::Record> r = UnmarshalEncrypted<Traits>(frame);
        if (!r.ok()) return r.error();
        rec.emplace(std::move(*r));
        KESTRY_RETURN_IF_ERROR(Traits::BindHeader(rec->Header, ctx));
        KESTRY_RETURN_IF_ERROR(featureframe::CheckCounter(rec->Header.*Traits::kCounter,
                                                          stream.next(), Traits::kCounterCodes));
        if constexpr (requires { Traits::CheckOrder(end.state, rec->Header); }) {
          return Traits::CheckOrder(end.state, rec->Header);
        }
        return {};
      }
      case Step::Open: {
        base::Result<typename Traits::Payload> p = OpenRecord<Traits>(end.root.view(), ctx, *rec);
        if (!p.ok()) return p.error();
        payload.emplace(std::move(*p));
        return {};
      }
    }
    return {};
  };
  base::Error err;
  for (Step step : Traits::kReceiveOrder) {
    if ((err = check(step))) break;
  }
  if (rec) WipeRecord<Traits>(*rec);
  if (err) {
    if (payload) Traits::WipePayload(*payload);
    return end.Fail(err);
  }
  Traits::Accept(end.state, *payload);
  stream.Commit(now, frame.size());
  return std::move(*payload);
}

// ---- Snapshot streams ------------------------------------------------------

// A snapshot receiver's state: what it is bound to and the newest snapshot.
template <typename ReceiverContext, typename Snapshot>
struct SnapshotState {
  ReceiverContext context;
  Snapshot latest;
  bool has_latest = false;
};

// A copy of the newest accepted snapshot, or false before the first one
// and once closed.
template <typename Traits, typename State>
std::pair<typename Traits::Payload, bool> Latest(StreamEnd<State>& end) {
  base::MutexLock lock(end.mu);
  if (end.closed || !end.state.has_latest) return {typename Traits::Payload{}, false};
  return {end.state.latest, true};
}

// The codes of a snapshot's binding.
struct SnapshotCodes {
  const base::Error& BindingMismatch;
  const base::Error& RevisionInvalid;
};

// What the three snapshot protocols (device health, network diagnostics,
// service status) share beyond the frame: a snapshot names its resource
// (Traits::SnapshotBinding: ID, generation, field or operation set) and its
// Revision, the header's Revision is the counter, the receiver keeps the
// newest snapshot. A protocol's traits derive from SnapshotTraits<Traits>
// and add, besides the frame and stream members above:
//   static constexpr auto kCounter = &Header::Revision;
//   static const SnapshotCodes kSnapshotCodes;
//   static base::Error ValidateSnapshot(const Snapshot&);
//   template <typename T> static auto& ResourceID(T&);
//   template <typename T> static auto ResourceBinding(T&);  // std::tie
//   template <typename T> static auto SnapshotBinding(T&);  // std::tie
// The members below are templates only so that they are read once the
// protocol's traits are complete.
template <typename Traits>
struct SnapshotTraits {
  static constexpr bool kGenerationRequired = true;
  template <typename H, typename C>
  static base::Error BindHeader(const H& h, const C& c) {
    return BindHeaderTo<Traits>(h, c);
  }
  // A snapshot valid and naming the context's resource.
  template <typename S, typename C>
  static base::Error CheckPayload(const S& s, const C& c) {
    KESTRY_RETURN_IF_ERROR(Traits::ValidateSnapshot(s));
    if (!SameFields(Traits::SnapshotBinding(s), Traits::SnapshotBinding(c))) {
      return Traits::kSnapshotCodes.BindingMismatch;
    }
    return {};
  }
  template <typename S, typename C, typename H>
  static base::Error BindPayload(const S& s, const C& c, const H& h) {
    KESTRY_RETURN_IF_ERROR(CheckPayload(s, c));
    if (s.Revision != h.Revision) return Traits::kSnapshotCodes.BindingMismatch;
    return {};
  }
  template <typename H, typename C, typename S>
  static void FillItems(H& h, const C& c, const S& s) {
    Traits::ResourceBinding(h) = Traits::ResourceBinding(c);
    h.Revision = s.Revision;
  }
  // The sender's snapshot: unset resource fields and revision filled in,
  // set ones matched, then validated. Every failure wipes the copy.
  template <typename S, typename C>
  static base::Result<S> Prepare(const S& in, const C& c, uint32_t revision) {
    S s = in;
    base::Error err;
    if (!FillOrMatchAll(Traits::SnapshotBinding(s), Traits::SnapshotBinding(c))) {
      err = Traits::kSnapshotCodes.BindingMismatch;
    } else if (s.Revision != 0 && s.Revision != revision) {
      err = Traits::kSnapshotCodes.RevisionInvalid;
    } else {
      s.Revision = revision;
      err = Traits::ValidateSnapshot(s);
    }
    if (err) {
      Traits::WipePayload(s);
      return err;
    }
    return s;
  }
  template <typename State, typename S>
  static void Accept(State& state, const S& s) {
    Traits::WipePayload(state.latest);
    state.latest = s;
    state.has_latest = true;
  }
  // Wipes a receiver's state.
  template <typename State>
  static void WipeState(State& s) {
    WipeBinding<Traits>(s.context.Context);
    s.context.ProducerDirection = 0;
    Traits::WipePayload(s.latest);
    s.has_latest = false;
  }
};

}  // namespace kestry::protocol::diagnosticstream

#endif  // KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICSTREAM_DIAGNOSTICSTREAM_H_
