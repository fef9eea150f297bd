// Chunk encryption and the bundle's chunk Sender and Receiver.
#include <algorithm>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/diagnosticbundle/internal.h"

namespace kestry::protocol::diagnosticbundle {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;
using TimePoint = std::chrono::steady_clock::time_point;
using namespace internal;

namespace {

// An empty clock means the real steady clock; tests pass their own.
TimePoint Now(const Clock& clock) { return clock ? clock() : std::chrono::steady_clock::now(); }

// Each limit is exclusive: reaching it exactly already counts as expired. A clock that went
// backwards counts as expired too, and is tested before the subtraction so no negative age is
// compared. The total duration is checked before idleness and wins when both have run out.
Error CheckLifetime(TimePoint now, TimePoint started, TimePoint last_activity) {
  if (now < started || now - started >= std::chrono::milliseconds(MaxDurationMS)) {
    return ErrDurationExceeded;
  }
  if (now < last_activity || now - last_activity >= std::chrono::milliseconds(IdleTimeoutMS)) {
    return ErrIdleTimeout;
  }
  return {};
}

// The one-second window of frame bytes shared by sender and receiver rules.
bool TakeRate(TimePoint now, size_t length, TimePoint& window, uint64_t& bytes) {
  // The window is fixed, not sliding: the first frame a second or more after it opened starts a
  // new one with a count of zero. A clock that went backwards also starts a new one.
  if (now < window || now - window >= std::chrono::seconds(1)) {
    window = now;
    bytes = 0;
  }
  // A refused frame is not counted, so the same frame can pass once a new window opens.
  if (bytes + length > MaxRateBytesPerSecond) return false;
  bytes += length;
  return true;
}

// Positional, so the order here must follow the fields of ResourceDescriptor.
ResourceDescriptor DescriptorOf(const Context& c) {
  return {c.BundleID,       c.BundleGeneration, c.Direction,  c.SectionMask,       c.DocumentDigest,
          c.DocumentLength, c.ChunkBytes,       c.ChunkCount, c.MaximumSealedBytes};
}

// Reuses the descriptor's rules for the resource part of the context, so both obey the same
// limits. The temporary copy is wiped whether or not it passes.
Error ValidateContext(const Context& c) {
  ResourceDescriptor d = DescriptorOf(c);
  Error err = ValidateDescriptorForContext(d);
  WipeDescriptor(d);
  return err;
}

// The producer must be one of the two known directions and the same one the context names.
Error ValidateReceiverContext(const ReceiverContext& rc) {
  KESTRY_RETURN_IF_ERROR(ValidateContext(rc.Context));
  if ((rc.ProducerDirection != InitiatorToResponder &&
       rc.ProducerDirection != ResponderToInitiator) ||
      rc.ProducerDirection != rc.Context.Direction) {
    return ErrProducerDirectionMismatch;
  }
  return {};
}

// The sender and the receiver both measure whole frames against this, header and tag included, not
// just document bytes.
uint64_t ByteBudget(const Context& c) {
  return std::min<uint64_t>(c.MaximumSealedBytes, MaxFeatureBytes);
}

// The byte fields are wiped before the reset, because assigning an empty context alone would free
// their memory without clearing it.
void WipeContext(Context& c) {
  base::Wipe(c.GrantID);
  base::Wipe(c.LaneID);
  base::Wipe(c.BundleID);
  base::Wipe(c.DocumentDigest);
  c = Context{};
}

// Compares in constant time, so the duration does not tell how many leading bytes matched.
bool Same(ByteView a, ByteView b) { return base::ConstantTimeEqual(a, b); }

// The order decides which error a frame with several differences gets. Session, grant, lane and
// direction have their own errors; all resource fields share one. The chunk index is not compared
// here, as the context holds no expected value for it.
Error BindHeader(const Header& h, const Context& c) {
  if (h.Generation != c.Generation) return ErrSessionGenerationMismatch;
  if (!Same(h.GrantID, c.GrantID)) return ErrGrantBindingMismatch;
  if (!Same(h.LaneID, c.LaneID)) return ErrLaneBindingMismatch;
  if (h.Direction != c.Direction) return ErrDirectionMismatch;
  if (!Same(h.BundleID, c.BundleID) || h.BundleGeneration != c.BundleGeneration ||
      h.SectionMask != c.SectionMask || !Same(h.DocumentDigest, c.DocumentDigest) ||
      h.DocumentLength != c.DocumentLength || h.ChunkBytes != c.ChunkBytes ||
      h.ChunkCount != c.ChunkCount) {
    return ErrResourceBindingMismatch;
  }
  return {};
}

// Full validation of an encoded document and its binding to the context.
Error CheckDocument(ByteView document, const Context& c) {
  // Cheapest test first, and the parser runs only on bytes whose digest already matches the
  // context.
  if (document.size() != c.DocumentLength) return ErrDocumentLengthMismatch;
  base::crypto::Digest32 digest = base::crypto::Sha256(document);
  const bool digest_ok = Same(digest, c.DocumentDigest);
  if (!digest_ok) return ErrDocumentDigestMismatch;
  KESTRY_ASSIGN_OR_RETURN(Document d, UnmarshalDocument(document));
  // The result is stored so that the decoded document can be wiped before either return.
  const bool bound = Same(d.BundleID, c.BundleID) && d.BundleGeneration == c.BundleGeneration &&
                     d.SectionMask == c.SectionMask;
  WipeDocument(d);
  if (!bound) return ErrDocumentBindingMismatch;
  return {};
}

Result<KeyMaterial> DeriveFromAAD(ByteView root_key, ByteView aad) {
  return featureframe::DeriveFormB(root_key, SuiteLabel, aad, ErrRootKeyInvalid);
}

}  // namespace

Result<KeyMaterial> Derive(ByteView root_key, const Header& h) {
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  KESTRY_ASSIGN_OR_RETURN(Bytes aad, MarshalChunkAAD(h));
  // Kept as a Result instead of returning early, so the AAD is wiped on failure as well.
  Result<KeyMaterial> m = DeriveFromAAD(root_key, aad);
  base::Wipe(aad);
  return m;
}

// Seals one chunk without keeping state. The context and chunk facts form a header, the header is
// encoded as AAD, and key material is derived from that AAD, so the frame is tied to all of them.
// Choosing the right index and slice is up to the caller; Sender does it from its own counter.
Result<Bytes> SealChunk(ByteView root_key, const Context& ctx, uint32_t index, ByteView plaintext) {
  KESTRY_RETURN_IF_ERROR(ValidateContext(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  // Indexes start at zero: with 4 chunks, 0 to 3 are valid.
  if (index >= ctx.ChunkCount) return ErrChunkIndexInvalid;
  KESTRY_RETURN_IF_ERROR(PlaintextLengthRule(ctx.DocumentLength, ctx.ChunkBytes, ctx.ChunkCount,
                                             index, plaintext.size()));
  base::crypto::Digest32 digest = base::crypto::Sha256(plaintext);
  Header h;
  h.Generation = ctx.Generation;
  h.GrantID = ctx.GrantID;
  h.LaneID = ctx.LaneID;
  h.Direction = ctx.Direction;
  h.BundleID = ctx.BundleID;
  h.BundleGeneration = ctx.BundleGeneration;
  h.SectionMask = ctx.SectionMask;
  h.DocumentDigest = ctx.DocumentDigest;
  h.DocumentLength = ctx.DocumentLength;
  h.ChunkBytes = ctx.ChunkBytes;
  h.ChunkCount = ctx.ChunkCount;
  h.ChunkIndex = index;
  h.ChunkDigest.assign(digest.begin(), digest.end());
  h.PlaintextLength = uint32_t(plaintext.size());
  h.CiphertextLength = uint32_t(plaintext.size() + AEADTagBytes);
  base::Wipe(digest);
  // The error is looked at only after the header is wiped, so no path leaves the ids and digests
  // behind.
  Result<Bytes> aad = MarshalChunkAAD(h);
  WipeHeader(h);
  if (!aad.ok()) return aad.error();
  base::SecretBytes aad_bytes(std::move(*aad));
  KESTRY_ASSIGN_OR_RETURN(KeyMaterial material, DeriveFromAAD(root_key, aad_bytes.view()));
  Result<Bytes> frame = featureframe::SealFrame(material, aad_bytes.view(), plaintext);
  material.Zero();
  return frame;
}

// Reverses SealChunk for a frame from the peer. Claims in the header are checked against the
// context first, then the ciphertext is authenticated, and only then are the plaintext's length
// and digest compared with the header. It does not judge order; Receiver does that.
Result<base::SecretBytes> OpenChunk(ByteView root_key, ByteView frame, const Context& ctx) {
  KESTRY_RETURN_IF_ERROR(ValidateContext(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  KESTRY_ASSIGN_OR_RETURN(EncryptedChunk rec, UnmarshalEncryptedChunk(frame));
  // The macros return from this lambda, not from the function, so every outcome still passes
  // through WipeChunk below.
  Result<base::SecretBytes> out = [&]() -> Result<base::SecretBytes> {
    const Header& h = rec.Header;
    KESTRY_RETURN_IF_ERROR(BindHeader(h, ctx));
    KESTRY_RETURN_IF_ERROR(PlaintextLengthRule(ctx.DocumentLength, ctx.ChunkBytes, ctx.ChunkCount,
                                               h.ChunkIndex, h.PlaintextLength));
    // Uses the AAD taken from the received frame, so a changed header leads to other key material
    // and fails authentication.
    KESTRY_ASSIGN_OR_RETURN(KeyMaterial material, DeriveFromAAD(root_key, rec.AAD));
    Result<base::SecretBytes> plain =
        featureframe::OpenSealed(material, rec.AAD, rec.Ciphertext, ErrAuthenticationFailed);
    material.Zero();
    if (!plain.ok()) return plain.error();
    if (plain->size() != h.PlaintextLength) return ErrPlaintextLengthInvalid;
    base::crypto::Digest32 digest = base::crypto::Sha256(plain->view());
    if (!Same(digest, h.ChunkDigest)) return ErrChunkDigestMismatch;
    return plain;
  }();
  WipeChunk(rec);
  return out;
}

// ---- Sender ----------------------------------------------------------------

Result<std::unique_ptr<Sender>> NewSenderWithClock(ByteView root_key, const Context& ctx,
                                                   ByteView document, Clock clock) {
  // Everything is checked before the sender exists, including the whole document against its
  // digest. Sealing then works on a private copy, so the caller may change or free its own
  // afterwards.
  KESTRY_RETURN_IF_ERROR(ValidateContext(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  KESTRY_RETURN_IF_ERROR(CheckDocument(document, ctx));
  std::unique_ptr<Sender> s(new Sender());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(s->mu_);
  s->clock_ = std::move(clock);
  const TimePoint now = Now(s->clock_);
  s->root_ = base::SecretBytes(root_key);
  s->context_ = ctx;
  s->document_ = base::SecretBytes(document);
  // The idle time counts from creation, even if no chunk is ever requested.
  s->started_ = s->last_activity_ = s->rate_window_ = now;
  return s;
}

Result<std::unique_ptr<Sender>> NewSender(ByteView root_key, const Context& ctx,
                                          ByteView document) {
  return NewSenderWithClock(root_key, ctx, document, nullptr);
}

Sender::~Sender() { Close(); }

// Needs mu_ held. Does nothing the second time, so an error followed by Close and the destructor
// is fine. A closed sender cannot be reopened, since its key and document are gone.
void Sender::CloseLocked() {
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  document_.Wipe();
  WipeContext(context_);
  next_ = 0;
  sealed_bytes_ = 0;
  rate_bytes_ = 0;
  complete_ = false;
}

void Sender::Close() {
  base::MutexLock lock(mu_);
  CloseLocked();
}

SenderState Sender::State() {
  base::MutexLock lock(mu_);
  // The context is already wiped here, so its chunk count would no longer mean anything.
  if (closed_) return SenderState{0, 0, 0, false, true};
  return {next_, context_.ChunkCount, sealed_bytes_, complete_, false};
}

Result<Bytes> Sender::NextWithContext(const base::Context* ctx) {
  // Must come before the lock, because Close takes mu_ itself and would deadlock. A null context
  // counts as canceled.
  if (ctx == nullptr || ctx->IsDone()) {
    Close();
    return ErrSendCanceled;
  }
  base::MutexLock lock(mu_);
  if (closed_) return ErrSenderClosed;
  // For errors that end the stream. Completion and rate limiting return without it and leave the
  // sender open.
  auto fail = [this](const Error& err) REQUIRES(mu_) -> Error {
    CloseLocked();
    return err;
  };
  // The context may have been canceled while this call waited for the lock.
  if (ctx->IsDone()) return fail(ErrSendCanceled);
  if (complete_) return ErrSenderComplete;
  const TimePoint now = Now(clock_);
  if (Error err = CheckLifetime(now, started_, last_activity_)) return fail(err);
  // Widened before multiplying so the offset is not computed in 32 bits. With chunks of 1000 bytes
  // and a document of 2500, chunk 2 covers 2000 to 2500: the end is cut to the document's size.
  const size_t start = size_t(next_) * context_.ChunkBytes;
  const size_t end = std::min<size_t>(start + context_.ChunkBytes, document_.size());
  if (start >= end) return fail(ErrChunkIndexInvalid);
  Result<Bytes> frame =
      SealChunk(root_.view(), context_, next_, document_.view().subspan(start, end - start));
  if (!frame.ok()) return fail(frame.error());
  // Tested before the rate, so a frame over the total budget never uses up part of the window.
  if (sealed_bytes_ + frame->size() > ByteBudget(context_)) {
    base::Wipe(*frame);
    return fail(ErrFeatureBytesExceeded);
  }
  // The caller may try again later: the index and the byte total have not moved, so the next call
  // seals the same chunk. The activity time has not moved either, so waiting counts towards the
  // idle limit.
  if (!TakeRate(now, frame->size(), rate_window_, rate_bytes_)) {
    base::Wipe(*frame);
    return ErrRateLimited;
  }
  sealed_bytes_ += frame->size();
  last_activity_ = now;
  ++next_;
  // After the last chunk the key and document are no longer needed and are wiped at once. The
  // sender stays open so that State can still report completion.
  if (next_ >= context_.ChunkCount) {
    complete_ = true;
    root_.Wipe();
    document_.Wipe();
  }
  return frame;
}

// ---- Receiver --------------------------------------------------------------

Result<std::unique_ptr<Receiver>> NewReceiverWithClock(ByteView root_key,
                                                       const ReceiverContext& ctx, Clock clock) {
  KESTRY_RETURN_IF_ERROR(ValidateReceiverContext(ctx));
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  std::unique_ptr<Receiver> r(new Receiver());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(r->mu_);
  r->clock_ = std::move(clock);
  r->root_ = base::SecretBytes(root_key);
  r->context_ = ctx;
  // Reserving the full length lets chunks be appended without reallocation, which would leave
  // unwiped plaintext in freed memory.
  r->buffer_.reserve(ctx.Context.DocumentLength);
  r->started_ = r->last_activity_ = r->rate_window_ = Now(r->clock_);
  return r;
}

Result<std::unique_ptr<Receiver>> NewReceiver(ByteView root_key, const ReceiverContext& ctx) {
  return NewReceiverWithClock(root_key, ctx, nullptr);
}

Receiver::~Receiver() { Close(); }

// Needs mu_ held. Also wipes a finished document, so a caller must keep the copy that Receive
// returned.
void Receiver::CloseLocked() {
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  base::Wipe(buffer_);
  base::Wipe(document_);
  WipeContext(context_.Context);
  context_.ProducerDirection = 0;
  next_ = 0;
  sealed_bytes_ = 0;
  rate_bytes_ = 0;
  complete_ = false;
}

void Receiver::Close() {
  base::MutexLock lock(mu_);
  CloseLocked();
}

// Takes the chunks strictly in order and returns empty bytes until the last one, which returns the
// whole document. Every error closes the receiver and drops what was collected, including a rate
// error, which a sender would survive.
Result<Bytes> Receiver::Receive(ByteView frame) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrReceiverClosed;
  auto fail = [this](const Error& err) REQUIRES(mu_) -> Error {
    CloseLocked();
    return err;
  };
  const Context& ctx = context_.Context;
  if (frame.empty() || frame.size() > MaxFrameBytes) return fail(ErrFrameTooLarge);
  // A frame after completion is an error as well, and it wipes the stored document.
  if (complete_) return fail(ErrReceiverComplete);
  const TimePoint now = Now(clock_);
  if (Error err = CheckLifetime(now, started_, last_activity_)) return fail(err);
  if (sealed_bytes_ + frame.size() > ByteBudget(ctx)) return fail(ErrFeatureBytesExceeded);
  {
    // Parsed once here just for the index, so a repeated or skipped chunk gets its own error
    // before any decryption. The index is not yet authenticated, but OpenChunk works on the same
    // bytes and will refuse them if it was altered.
    Result<EncryptedChunk> rec = UnmarshalEncryptedChunk(frame);
    if (!rec.ok()) return fail(rec.error());
    const uint32_t index = rec->Header.ChunkIndex;
    WipeChunk(*rec);
    if (index < next_) return fail(ErrChunkReplayed);
    if (index > next_) return fail(ErrChunkGap);
  }
  if (!TakeRate(now, frame.size(), rate_window_, rate_bytes_)) return fail(ErrRateLimited);
  Result<base::SecretBytes> plain = OpenChunk(root_.view(), frame, ctx);
  if (!plain.ok()) return fail(plain.error());
  if (buffer_.size() + plain->size() > MaxDocumentBytes) return fail(ErrDocumentTooLarge);
  buffer_.insert(buffer_.end(), plain->view().begin(), plain->view().end());
  plain->Wipe();
  // State advances only after the chunk has opened and been stored.
  ++next_;
  sealed_bytes_ += frame.size();
  last_activity_ = now;
  if (next_ < ctx.ChunkCount) return Bytes{};
  // Each chunk passed on its own; this checks that together they form the document the context
  // promised, by length, digest, format and binding.
  if (Error err = CheckDocument(buffer_, ctx)) return fail(err);
  // Copied, so the assembly buffer can be wiped while the receiver keeps its own document.
  document_ = buffer_;
  base::Wipe(buffer_);
  complete_ = true;
  return document_;
}

}  // namespace kestry::protocol::diagnosticbundle
