// The diagnostic bundle: capture of sent diagnostics, preparation, request,
// the chunked bundle stream and its delivery.
//
// A bundle only ever carries values this side has itself sent, in this
// session, on approved diagnostics streams it produces on and that are still
// open: every sent frame is re-opened with the stream's own receiver and
// cached, and the prepared bundle (or a bundle stream built from it) is
// dropped as soon as one of its source streams closes.
#include "internal/peersession/bundle/bundle.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/diagnosticbundle/diagnosticbundle.h"
#include "internal/peersession/diagnostics/diagnostics.h"
#include "internal/peersession/family.h"
#include "internal/peersession/session.h"
#include "internal/peersession/session_internal.h"
#include "internal/protocol/devicehealth/devicehealth.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/keycontext/keycontext.h"
#include "internal/protocol/logtail/logtail.h"
#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"
#include "internal/protocol/servicestatus/servicestatus.h"

namespace kestry::peersession::bundle {

namespace db = protocol::diagnosticbundle;

namespace {

constexpr size_t kMaxCachedBytes = 1024;
constexpr size_t kMaxCachedLogEvents = 256;
constexpr uint32_t kBundleMaxBytes = 81920;
constexpr double kBundlePaceBytesPerSecond = 65536;
// Every chunk waits for one largest frame's worth of pacing, whatever its
// real size.
constexpr int64_t kBundlePaceBurst = 4608;
// Receive bound of a bundle stream's channel.
constexpr int64_t kBundleFrameBytes = int64_t(db::MaxFrameBytes);
constexpr int64_t kBundleQueuedFrames = 4;
constexpr size_t kSections = kBundleSections;
constexpr std::array<fc::Feature, kSections> kSectionFeatures = {
    fc::DeviceHealthRead, fc::NetworkDiagnosticsRead, fc::LogTail, fc::ServiceStatusRead};

void WipeAll(std::vector<base::Bytes>& values) {
  for (auto& v : values) base::Wipe(v);
  values.clear();
}

db::Header ChunkHeader(const db::Context& c, uint32_t index, uint32_t plaintext) {
  db::Header h;
  h.Generation = c.Generation;
  h.GrantID = c.GrantID;
  h.LaneID = c.LaneID;
  h.Direction = c.Direction;
  h.BundleID = c.BundleID;
  h.BundleGeneration = c.BundleGeneration;
  h.SectionMask = c.SectionMask;
  h.DocumentDigest = c.DocumentDigest;
  h.DocumentLength = c.DocumentLength;
  h.ChunkBytes = c.ChunkBytes;
  h.ChunkCount = c.ChunkCount;
  h.ChunkIndex = index;
  h.ChunkDigest = base::Bytes(db::DigestBytes, 0);
  h.PlaintextLength = plaintext;
  h.CiphertextLength = plaintext + uint32_t(db::AEADTagBytes);
  return h;
}

// The exact length of chunk `index` once sealed: the same header with a
// zero ciphertext of the sealed size in place of the real one.
base::Result<size_t> ChunkFrameLength(const db::Context& c, uint32_t index) {
  if (index >= c.ChunkCount || c.ChunkBytes == 0) return ErrState;
  const size_t start = size_t(index) * c.ChunkBytes;
  if (start >= c.DocumentLength) return ErrState;
  const uint32_t plaintext = uint32_t(std::min<size_t>(c.ChunkBytes, c.DocumentLength - start));
  db::EncryptedChunk placeholder;
  placeholder.Header = ChunkHeader(c, index, plaintext);
  placeholder.Ciphertext = base::Bytes(plaintext + db::AEADTagBytes, 0);
  base::Result<base::Bytes> encoded = db::MarshalEncryptedChunk(placeholder);
  db::WipeChunk(placeholder);
  if (!encoded.ok()) return encoded.error();
  const size_t length = encoded->size();
  base::Wipe(*encoded);
  return length;
}

// Takes `n` tokens from `bucket`, sleeping until they are there, but only
// if that is before `by`; otherwise gives them back and fails at once.
base::Error WaitBefore(base::TokenBucket& bucket, const base::Context& ctx, int64_t n,
                       std::chrono::steady_clock::time_point by) {
  if (ctx.IsDone()) return ctx.Err();
  KESTRY_ASSIGN_OR_RETURN(std::chrono::nanoseconds delay, bucket.Reserve(n));
  if (delay.count() == 0) return base::Error();
  if (Now() + delay > by) {
    bucket.Return(n);
    return base::ErrDeadlineExceeded;
  }
  if (base::Error err = base::SleepFor(ctx, delay)) {
    bucket.Return(n);
    return err;
  }
  return base::Error();
}

void WipeContext(db::Context& c) {
  base::Wipe(c.GrantID);
  base::Wipe(c.LaneID);
  base::Wipe(c.BundleID);
  base::Wipe(c.DocumentDigest);
  c = db::Context{};
}

}  // namespace

// The values captured from one producing diagnostics stream, oldest first.
struct DiagnosticCache {
  const Family::Stream* owner = nullptr;  // identity only; the entry goes when it closes
  std::vector<base::Bytes> entries;
  Family::Time cached_at{};
  ~DiagnosticCache() { WipeAll(entries); }
};

struct PreparedBundle {
  bool requesting = false;
  base::Bytes request_id;
  diagnosticbundle::Result result;
  // Health, network, logs, service: the stream whose cache supplied the
  // section, or null.
  std::array<std::shared_ptr<Family::Stream>, kSections> sources;
  Family::Time deadline{};
  ~PreparedBundle() {
    base::Wipe(request_id);
    result.Zero();
  }
};

struct AssembledBundle {
  diagnosticbundle::Result result;
  std::array<std::shared_ptr<Family::Stream>, kSections> sources;
};

BundleStream::~BundleStream() { WipeContext(context); }

// ---- Capture ----

base::Error BundleFamily::CaptureLocked(const StreamPtr& st, base::ByteView frame) {
  s_.mu_.AssertHeld();
  using diagnostics::DiagnosticsFamily;
  if (!DiagnosticsFamily::Owns(*st) || !DiagnosticsFamily::StateOf(*st).ends) return ErrState;
  bool newest_only = true;
  base::Result<base::Bytes> encoded =
      DiagnosticsFamily::StateOf(*st).ends->Capture(frame, &newest_only);
  if (!encoded.ok()) return encoded.error();
  if (encoded->size() > kMaxCachedBytes) {
    base::Wipe(*encoded);
    return ErrState;
  }
  auto& cache = caches_[st->id];
  if (!cache || cache->owner != st.get()) {
    cache = std::make_shared<DiagnosticCache>();
    cache->owner = st.get();
  }
  if (newest_only) {
    WipeAll(cache->entries);
    cache->cached_at = Time{};
  }
  if (cache->entries.size() >= kMaxCachedLogEvents) {
    base::Wipe(cache->entries.front());
    cache->entries.erase(cache->entries.begin());
  }
  cache->entries.push_back(std::move(*encoded));
  cache->cached_at = Now();
  return base::Error();
}

// ---- Liveness ----

bool BundleFamily::recordLiveLocked(const Stream* s, Time now) {
  if (s == nullptr) return false;
  auto it = s_.streams_.find(s->id);
  return it != s_.streams_.end() && it->second.get() == s && s->grant->ledger->Active(s->id, now);
}

bool BundleFamily::preparedBundleLiveLocked(Time now) {
  if (!prepared_ || !s_.available() || !(now < prepared_->deadline)) return false;
  for (const auto& src : prepared_->sources) {
    if (src && !recordLiveLocked(src.get(), now)) return false;
  }
  return true;
}

void BundleFamily::clearPreparedBundleLocked() {
  if (!prepared_) return;
  // The destructor wipes the request id and the result; other holders of
  // the pointer only compare identity.
  base::Wipe(prepared_->request_id);
  prepared_->result.Zero();
  for (auto& src : prepared_->sources) src.reset();
  prepared_.reset();
}

bool BundleFamily::bundleSourceLiveLocked(const std::shared_ptr<Stream>& st, Time now) {
  if (!s_.available() || !Owns(*st) || StateOf(*st).closed || !recordLiveLocked(st.get(), now)) {
    return false;
  }
  for (const auto& src : StateOf(*st).sources) {
    if (src && !recordLiveLocked(src.get(), now)) return false;
  }
  return true;
}

void BundleFamily::dropBundleSourceLocked(const std::shared_ptr<Stream>& s, CloseList& closes) {
  auto cache = caches_.find(s->id);
  if (cache != caches_.end() && cache->second->owner == s.get()) {
    caches_.erase(cache);
  }
  if (Owns(*s)) return;  // bundle streams are never sources
  if (prepared_) {
    for (const auto& src : prepared_->sources) {
      if (src == s) {
        clearPreparedBundleLocked();
        break;
      }
    }
  }
  std::vector<std::shared_ptr<Stream>> built;
  for (auto& [id, t] : s_.streams_) {
    if (!Owns(*t) || StateOf(*t).closed) continue;
    for (const auto& src : StateOf(*t).sources) {
      if (src == s) {
        built.push_back(t);
        break;
      }
    }
  }
  for (auto& t : built) s_.closeStreamLocked(t, closes);
}

// ---- Preparation ----

base::Result<AssembledBundle> BundleFamily::assembleBundle(uint32_t mask) {
  if (mask < 1 || mask > db::AllSectionsMask) return ErrState;
  if (!s_.operation_.try_lock()) return ErrState;
  base::MutexLock op(s_.operation_, std::adopt_lock);
  AssembledBundle out;
  std::array<bool, kSections> authorized{};
  std::array<std::vector<base::Bytes>, kSections> copies;
  struct WipeCopies {
    std::array<std::vector<base::Bytes>, kSections>& c;
    ~WipeCopies() {
      for (auto& v : c) WipeAll(v);
    }
  } wipe_copies{copies};
  {
    base::MutexLock lock(s_.mu_);
    if (!s_.available()) return ErrState;
    const Time now = Now();
    for (size_t i = 0; i < kSections; ++i) {
      if ((mask & (1u << i)) == 0) continue;
      std::shared_ptr<DiagnosticCache> chosen;
      for (auto& [id, st] : s_.streams_) {
        if (st->grant->grant.Feature != kSectionFeatures[i] || !st->accepted ||
            !st->grant->ledger->Active(id, now)) {
          continue;
        }
        if (!diagnostics::DiagnosticsFamily::Owns(*st) ||
            !diagnostics::DiagnosticsFamily::StateOf(*st).ends->Producer()) {
          continue;
        }
        authorized[i] = true;
        auto c = caches_.find(id);
        if (c == caches_.end() || c->second->owner != st.get() || c->second->entries.empty()) {
          continue;
        }
        if (!chosen || chosen->cached_at < c->second->cached_at) {
          chosen = c->second;
          out.sources[i] = st;
        }
      }
      if (chosen) copies[i] = chosen->entries;
    }
  }

  diagnosticbundle::Fixtures f;
  KESTRY_ASSIGN_OR_RETURN(f.BundleID, base::crypto::RandomBytes(db::IDBytes));
  struct WipeFixtures {
    diagnosticbundle::Fixtures& f;
    ~WipeFixtures() {
      base::Wipe(f.BundleID);
      if (f.Health) dh::WipeSnapshot(*f.Health);
      if (f.Network) nd::WipeSnapshot(*f.Network);
      if (f.Logs) {
        for (auto& e : *f.Logs) lt::WipeEvent(e);
      }
      if (f.Service) ss::WipeSnapshot(*f.Service);
    }
  } wipe_fixtures{f};
  f.BundleGeneration = 1;
  f.Direction = s_.direction_;
  f.SectionMask = mask;
  f.ChunkBytes = s_.timings_.BundleChunkBytes;
  f.MaximumSealedBytes = kBundleMaxBytes;
  // A selected section without an approved stream this side produces on
  // reports missing consent; one whose stream has sent nothing yet reports
  // an unavailable source.
  auto reason = [&](size_t i) {
    return authorized[i] ? db::ReasonSourceUnavailable : db::ReasonConsentNotGranted;
  };
  f.HealthUnavailableReason = reason(0);
  f.NetworkUnavailableReason = reason(1);
  f.LogUnavailableReason = reason(2);
  f.ServiceUnavailableReason = reason(3);
  if (!copies[0].empty()) {
    KESTRY_ASSIGN_OR_RETURN(f.Health, dh::UnmarshalSnapshot(copies[0].front()));
  }
  if (!copies[1].empty()) {
    KESTRY_ASSIGN_OR_RETURN(f.Network, nd::UnmarshalSnapshot(copies[1].front()));
  }
  if (!copies[2].empty()) {
    f.Logs.emplace();
    for (const auto& entry : copies[2]) {
      KESTRY_ASSIGN_OR_RETURN(lt::Event e, lt::UnmarshalEvent(entry));
      f.Logs->push_back(std::move(e));
    }
  }
  if (!copies[3].empty()) {
    KESTRY_ASSIGN_OR_RETURN(f.Service, ss::UnmarshalSnapshot(copies[3].front()));
  }
  auto [ctx, cancel] =
      base::WithTimeout(s_.life_, std::chrono::milliseconds(db::MaxAssemblyDurationMS));
  auto assembled = diagnosticbundle::AssembleWithContext(ctx.get(), f);
  cancel();
  if (!assembled.ok()) return assembled.error();
  out.result = std::move(*assembled);

  base::MutexLock lock(s_.mu_);
  const Time now = Now();
  bool live = s_.available();
  for (const auto& src : out.sources) {
    if (src && !recordLiveLocked(src.get(), now)) live = false;
  }
  if (!live) {
    out.result.Zero();
    return ErrState;
  }
  return out;
}

base::Result<db::ResourceDescriptor> BundleFamily::PrepareBundle(uint32_t section_mask) {
  {
    base::MutexLock lock(s_.mu_);
    if (prepared_ || !s_.available()) return ErrState;
  }
  KESTRY_ASSIGN_OR_RETURN(AssembledBundle made, assembleBundle(section_mask));
  base::MutexLock lock(s_.mu_);
  if (prepared_ || !s_.available()) {
    made.result.Zero();
    return ErrState;
  }
  auto prepared = std::make_shared<PreparedBundle>();
  prepared->result = std::move(made.result);
  prepared->sources = std::move(made.sources);
  const Time now = Now();
  prepared->deadline = now + s_.timings_.BundleLifetime;
  prepared_ = std::move(prepared);
  if (!preparedBundleLiveLocked(now)) {
    clearPreparedBundleLocked();
    return ErrState;
  }
  return prepared_->result.DescriptorValue();
}

// ---- Request ----

base::Result<base::Bytes> BundleFamily::RequestBundle() {
  std::shared_ptr<PreparedBundle> bundle;
  base::Bytes descriptor;
  {
    base::MutexLock lock(s_.mu_);
    if (!preparedBundleLiveLocked(Now()) || !prepared_->request_id.empty() ||
        prepared_->requesting) {
      return ErrState;
    }
    KESTRY_ASSIGN_OR_RETURN(descriptor,
                            db::MarshalResourceDescriptor(prepared_->result.Descriptor));
    prepared_->requesting = true;
    bundle = prepared_;
  }
  auto id = s_.requestFeature(fc::DiagnosticBundle, descriptor, kBundleMaxBytes);
  base::Wipe(descriptor);
  base::MutexLock lock(s_.mu_);
  if (!id.ok()) {
    if (prepared_ == bundle) bundle->requesting = false;
    return id.error();
  }
  if (prepared_ != bundle || !preparedBundleLiveLocked(Now())) {
    base::Wipe(*id);
    return ErrState;
  }
  bundle->request_id = *id;
  return id;
}

// ---- The bundle stream ----

base::Error BundleFamily::buildBundleStreamLocked(const std::shared_ptr<Stream>& st) {
  const fc::Grant& grant = st->grant->grant;
  KESTRY_ASSIGN_OR_RETURN(db::ResourceDescriptor d,
                          db::UnmarshalResourceDescriptor(grant.ResourceDescriptor));
  struct WipeDescriptor {
    db::ResourceDescriptor& d;
    ~WipeDescriptor() { db::WipeDescriptor(d); }
  } wipe_descriptor{d};
  const Time now = Now();
  const bool producer = d.Direction == s_.direction_;
  auto bs = std::make_shared<BundleStream>();
  base::Bytes document;
  WipeOnExit wipe_document{document};
  if (producer) {
    // Only the bundle this side prepared and requested, announced byte for
    // byte as granted, and only on a stream this side opens.
    if (st->incoming || !preparedBundleLiveLocked(now) ||
        prepared_->request_id != grant.RequestID) {
      return ErrState;
    }
    KESTRY_ASSIGN_OR_RETURN(base::Bytes ours,
                            db::MarshalResourceDescriptor(prepared_->result.Descriptor));
    const bool same = ours == grant.ResourceDescriptor;
    base::Wipe(ours);
    if (!same) return ErrState;
    bs->sources = prepared_->sources;
    document = prepared_->result.Document;
  } else if (!st->incoming || d.Direction != 3 - s_.direction_) {
    return ErrState;
  }

  protocol::keycontext::Context kc;
  kc.Scope = protocol::keycontext::ScopeStreamDirection;
  kc.Generation = s_.generation_;
  kc.Feature = fc::DiagnosticBundle;
  kc.GrantID = grant.GrantID;
  kc.StreamID = st->id;
  kc.Direction = d.Direction;
  kc.KeyEpoch = 0;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes info, protocol::keycontext::Marshal(kc));
  base::SecretBytes key(kFeatureRootKeyBytes);
  base::Error err = base::crypto::HkdfSha512(s_.root_.view(), s_.attempt_.view(), info,
                                             base::MutableByteView(key.data(), key.size()));
  base::Wipe(info);
  if (err) return err;

  db::Context c;
  struct WipeStreamContext {
    db::Context& c;
    ~WipeStreamContext() { WipeContext(c); }
  } wipe_context{c};
  c.Generation = s_.generation_;
  c.GrantID = grant.GrantID;
  c.LaneID = st->id;
  c.Direction = d.Direction;
  c.BundleID = d.BundleID;
  c.BundleGeneration = d.BundleGeneration;
  c.SectionMask = d.SectionMask;
  c.DocumentDigest = d.DocumentDigest;
  c.DocumentLength = d.DocumentLength;
  c.ChunkBytes = d.ChunkBytes;
  c.ChunkCount = d.ChunkCount;
  c.MaximumSealedBytes = std::min(grant.MaxBytes, d.MaximumSealedBytes);
  if (producer) {
    KESTRY_ASSIGN_OR_RETURN(bs->sender, db::NewSenderWithClock(key.view(), c, document, nullptr));
    bs->pacer = std::make_unique<base::TokenBucket>(kBundlePaceBytesPerSecond, kBundlePaceBurst);
    bs->context = c;
    // The consumer never sends on a bundle stream.
    st->feature_receive = [](Session&, const std::shared_ptr<Stream>&, base::ByteView,
                             PublishStep*) -> base::Error { return ErrState; };
  } else {
    db::ReceiverContext rc;
    rc.Context = c;
    rc.ProducerDirection = d.Direction;
    auto receiver = db::NewReceiverWithClock(key.view(), rc, nullptr);
    WipeContext(rc.Context);
    if (!receiver.ok()) return receiver.error();
    bs->receiver = std::move(*receiver);
    // The receiver is reached through the record the loop hands in, which
    // owns it for as long as the loop runs.
    st->feature_receive = [](Session& self, const std::shared_ptr<Stream>& s, base::ByteView frame,
                             PublishStep* out) -> base::Error {
      auto got = StateOf(*s).receiver->Receive(frame);
      if (!got.ok()) return got.error();
      StateOf(*s).activity.Touch(self.diagnosticNow());
      if (got->empty()) return base::Error();  // not the last chunk yet
      *out = [s, doc = std::move(*got)](Session& self, bool* quiet) mutable {
        return self.publish<BundleEvent>(s, Of(self).documents, BundleEvent{s->id, std::move(doc)},
                                         ErrState, quiet, [](BundleEvent& e) {
                                           base::Wipe(e.StreamID);
                                           base::Wipe(e.Document);
                                         });
      };
      return base::Error();
    };
  }
  // Before the channel opens: frames of at most one chunk record either
  // way, at most 4 waiting unread.
  if (base::Error err =
          s_.peer_->LimitStreamReceive(st->id, kBundleFrameBytes, kBundleQueuedFrames)) {
    if (bs->sender) bs->sender->Close();
    if (bs->receiver) bs->receiver->Close();
    return err;
  }
  auto [ctx, cancel] = base::WithCancel(s_.life_);
  bs->ctx = ctx;
  bs->cancel = cancel;
  bs->activity.Touch(s_.diagnosticNow());
  st->state = std::move(bs);
  // The prepared bundle now lives on in this stream's sender.
  if (producer) clearPreparedBundleLocked();
  return base::Error();
}

void BundleFamily::closeBundleLocked(const std::shared_ptr<Stream>& st) {
  BundleStream& b = StateOf(*st);
  if (b.closed) return;
  b.closed = true;
  if (b.cancel) b.cancel();
  if (b.sender) b.sender->Close();
  if (b.receiver) b.receiver->Close();
  for (auto& src : b.sources) src.reset();
  // An undelivered document of a closed stream is not handed out.
  std::vector<BundleEvent> keep;
  while (auto e = documents.TryPop()) {
    if (e->StreamID != st->id) {
      keep.push_back(std::move(*e));
    } else {
      base::Wipe(e->StreamID);
      base::Wipe(e->Document);
    }
  }
  for (auto& e : keep) documents.TryPush(std::move(e)).IgnoreError();
}

base::Error BundleFamily::closeBundleStream(const std::shared_ptr<Stream>& st) {
  CloseList closes;
  {
    base::MutexLock lock(s_.mu_);
    auto it = s_.streams_.find(st->id);
    if (it != s_.streams_.end() && it->second == st) s_.closeStreamLocked(st, closes);
  }
  return s_.closeChannels(closes);
}

base::Result<bool> BundleFamily::SendBundleChunk(base::ByteView stream_id) {
  if (stream_id.size() != kIDBytes) return ErrState;
  if (!s_.operation_.try_lock()) return ErrState;
  base::MutexLock op(s_.operation_, std::adopt_lock);
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<Stream> st, s_.sendStream(stream_id, [](const Stream& s) {
    return Owns(s) && StateOf(s).sender;
  }));
  // Not sorted here as a whole: a chunk that fails to seal closes its own
  // stream, and that failure is the caller's to know.
  return sendBundleChunkOn(st);
}

base::Result<bool> BundleFamily::sendBundleChunkOn(const std::shared_ptr<Stream>& st) {
  const Time deadline = std::min(st->grant->expires, Now() + s_.timings_.BundleSendDeadline);
  BundleStream& b = StateOf(*st);
  const db::SenderState state = b.sender->State();
  if (state.Closed) return s_.sendFailure(st, db::ErrSenderClosed, false);
  if (state.Complete) return s_.sendFailure(st, db::ErrSenderComplete, false);
  auto [ctx, cancel] = base::WithDeadline(b.ctx, deadline);
  CancelOnExit cancel_on_exit{cancel};

  // Every wait comes before the chunk is sealed: the sender moves on to the
  // next chunk once it has sealed one, so a sealed chunk that could not be
  // sent would leave a gap the receiver refuses. Waits that fail leave the
  // stream as it was. They must end a fifth of the call's time before its
  // deadline, which is kept for sealing and sending.
  const Time waits_by = deadline - s_.timings_.BundleSendDeadline / 5;
  if (base::Error err = WaitBefore(*b.pacer, *ctx, kBundlePaceBurst, waits_by)) {
    return s_.sendFailure(st, err, false);
  }
  KESTRY_ASSIGN_OR_RETURN(size_t length, ChunkFrameLength(b.context, state.NextChunk));
  if (base::Error err = WaitBefore(s_.send_rate_, *ctx, int64_t(length), waits_by)) {
    return s_.sendFailure(st, err, false);
  }
  {
    base::MutexLock lock(s_.mu_);
    if (!bundleSourceLiveLocked(st, Now())) return ErrState;
  }
  auto reservation = st->grant->ledger->Reserve(st->id, s_.direction_, int64_t(length), Now());
  if (!reservation.ok()) return s_.sendFailure(st, reservation.error(), true);
  ReleaseOnExit release{*reservation};

  auto sealed = b.sender->NextWithContext(ctx.get());
  if (!sealed.ok()) {
    // A stream that closed under the send has closed its sender with it.
    base::Error err = s_.sendFailure(st, sealed.error(), false);
    if (base::Is(err, ErrState)) return err;
    // Refusals that leave the sender open (its own rate window) seal the
    // same chunk again later; any other failure has closed the sender and
    // with it the stream's use.
    if (!base::Is(err, db::ErrRateLimited) && !base::Is(err, db::ErrSenderComplete)) {
      if (base::Error cerr = closeBundleStream(st)) {
        s_.fail(cerr);
        return cerr;
      }
    }
    return err;
  }
  WipeOnExit wipe{*sealed};
  if (sealed->size() != length) return s_.sendFailure(st, ErrState, true);
  bool refused = false;
  auto authorize = [&]() -> base::Error {
    if (!s_.available() || !st->grant->ledger->Active(st->id, Now())) {
      refused = s_.available();
      return ErrState;
    }
    return base::Error();
  };
  auto guard = [&](const SendOperation& send) -> base::Error {
    base::MutexLock lock(s_.mu_);
    if (!bundleSourceLiveLocked(st, Now())) {
      refused = s_.available();
      return ErrState;
    }
    KESTRY_RETURN_IF_ERROR(send());
    b.activity.Touch(s_.diagnosticNow());
    return base::Error();
  };
  auto charge = [&]() -> base::Error { return reservation->Commit(Now()); };
  base::Error err = st->channel->SendFrameGuardedAdmitted(*ctx, *sealed, authorize, guard, charge);
  if (err) {
    if (!refused) {
      // Closed by this side meanwhile (a source closed, a cancel, an
      // expiry): its context ended with it. A refusal, not a broken session.
      base::MutexLock lock(s_.mu_);
      auto it = s_.streams_.find(st->id);
      refused = s_.available() && (it == s_.streams_.end() || it->second != st);
    }
    if (refused) {
      // The stream or one of its sources ended while the chunk was on its
      // way: the chunk is gone, so the stream cannot complete any more.
      if (base::Error cerr = closeBundleStream(st)) {
        s_.fail(cerr);
        return cerr;
      }
      return ErrState;
    }
    return s_.sendFailure(st, err, true);
  }
  return b.sender->State().Complete;
}

base::Error BundleFamily::CancelBundles() {
  CloseList closes;
  {
    base::MutexLock lock(s_.mu_);
    clearPreparedBundleLocked();
    std::vector<std::shared_ptr<Stream>> bundles;
    for (auto& [id, st] : s_.streams_) {
      if (Owns(*st) && (StateOf(*st).sender || StateOf(*st).receiver)) bundles.push_back(st);
    }
    for (auto& st : bundles) s_.closeStreamLocked(st, closes);
  }
  base::Error err = s_.closeChannels(closes);
  if (err) s_.fail(err);
  return err;
}

void BundleFamily::tickBundleLocked(Time now, CloseList& closes) {
  if (prepared_ && !preparedBundleLiveLocked(now)) clearPreparedBundleLocked();
  const PacerTime diagnostic_now = s_.diagnosticNow();
  std::vector<std::shared_ptr<Stream>> ended;
  for (auto& [id, st] : s_.streams_) {
    if (!Owns(*st)) continue;
    const bool idle = StateOf(*st).activity.IdleAt(diagnostic_now, s_.timings_.DiagnosticIdle);
    if (idle || !bundleSourceLiveLocked(st, now)) ended.push_back(st);
  }
  for (auto& st : ended) s_.closeStreamLocked(st, closes);
}

void BundleFamily::cleanupBundle() {
  {
    base::MutexLock lock(s_.mu_);
    clearPreparedBundleLocked();
    caches_.clear();
  }
  while (auto e = documents.TryPop()) {
    base::Wipe(e->StreamID);
    base::Wipe(e->Document);
  }
  documents.Close();
}

// ---- The family's registration and hooks ----

namespace {

bool ValidBundle(const fc::Request& r) {
  auto x = db::UnmarshalResourceDescriptor(r.ResourceDescriptor);
  bool ok = x.ok() && x->MaximumSealedBytes == r.MaxBytes;
  if (x.ok()) db::WipeDescriptor(*x);
  return ok;
}

}  // namespace

base::Error BundleFamily::BuildStreamLocked(const StreamPtr& stream) {
  s_.mu_.AssertHeld();
  return buildBundleStreamLocked(stream);
}

void BundleFamily::StreamClosingLocked(const StreamPtr& stream, CloseList& closes) {
  s_.mu_.AssertHeld();
  // Any closing record may be a bundle's source.
  dropBundleSourceLocked(stream, closes);
  if (Owns(*stream)) closeBundleLocked(stream);
}

bool BundleFamily::SendRetiredLocked(const Stream& stream, Time now) {
  s_.mu_.AssertHeld();
  // A bundle stream is over, too, once it was closed for good or one of its
  // sources has gone.
  if (Owns(stream)) {
    if (StateOf(stream).closed) return true;
    for (const auto& src : StateOf(stream).sources) {
      if (src && !recordLiveLocked(src.get(), now)) return true;
    }
  }
  return Family::SendRetiredLocked(stream, now);
}

void BundleFamily::TickLocked(Time now, CloseList& closes) {
  s_.mu_.AssertHeld();
  tickBundleLocked(now, closes);
}

void BundleFamily::Cleanup() { cleanupBundle(); }

FamilyRegistration BundleFamily::Registration() {
  FamilyRegistration r;
  r.features = {FeatureRule{fc::DiagnosticBundle, kBundleMaxBytes, 300000, false, &ValidBundle}};
  r.make = [](Session& session) -> std::unique_ptr<Family> {
    return std::make_unique<BundleFamily>(session);
  };
  return r;
}

BundleFamily& BundleFamily::Of(Session& session) {
  return static_cast<BundleFamily&>(*session.familyFor(fc::DiagnosticBundle));
}

bool BundleFamily::Owns(const Stream& stream) {
  return stream.state && stream.grant->grant.Feature == fc::DiagnosticBundle;
}

BundleStream& BundleFamily::StateOf(const Stream& stream) {
  return static_cast<BundleStream&>(*stream.state);
}

}  // namespace kestry::peersession::bundle

namespace kestry::peersession {

using bundle::BundleFamily;

base::Result<protocol::diagnosticbundle::ResourceDescriptor> Session::PrepareBundle(
    uint32_t section_mask) {
  return BundleFamily::Of(*this).PrepareBundle(section_mask);
}
base::Result<base::Bytes> Session::RequestBundle() {
  return BundleFamily::Of(*this).RequestBundle();
}
base::Result<base::Bytes> Session::OpenBundleStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::DiagnosticBundle);
}
base::Result<bool> Session::SendBundleChunk(base::ByteView stream_id) {
  return BundleFamily::Of(*this).SendBundleChunk(stream_id);
}
base::Error Session::CancelBundles() { return BundleFamily::Of(*this).CancelBundles(); }
base::Queue<BundleEvent>& Session::Bundles() { return BundleFamily::Of(*this).documents; }

}  // namespace kestry::peersession
