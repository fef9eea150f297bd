/*
 * Runs one end of a peer session: sealed control records come in, change the tables of requests,
 * grants and streams, and lead to answers that go back sealed. The control loop opens a frame,
 * dispatches it under `mu_`, then releases the lock before it closes channels and sends the queued
 * answers. Callers' operations change the same tables under the same lock and send through the
 * same path, while feature-specific work goes to families found by feature or record kind. Any
 * failure or Close cancels the lifetime context, on which one cleanup thread tears everything down
 * and sets `done_` last.
 */
#include "internal/peersession/session.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/peersession/family.h"
#include "internal/peersession/session_internal.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/keycontext/keycontext.h"
#include "internal/protocol/peerstream/peerstream.h"

namespace kestry::peersession {

namespace ps = protocol::peerstream;
using std::chrono::milliseconds;

namespace {

// Sorting makes the result independent of the order in which the ids were collected.
std::vector<std::string> SortedHex(std::vector<base::Bytes> ids) {
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(base::HexEncode(id));
  return out;
}

// Appends a copy of `record` made by encoding and decoding it, so the
// caller gets exactly what the wire form holds; a record that does not
// survive the round trip is left out.
template <typename Record, typename Marshal, typename Unmarshal>
void CanonicalCopy(const Record& record, Marshal marshal, Unmarshal unmarshal,
                   std::vector<Record>& out) {
  auto encoded = marshal(record);
  if (!encoded.ok()) return;
  auto decoded = unmarshal(*encoded);
  if (decoded.ok()) out.push_back(std::move(*decoded));
}

}  // namespace

// The generation, the feature and the grant id all go into the derivation through the encoded key
// context, so each grant gets a key of its own from the one session root. Both sides must pass
// identical values to reach the same key.
base::Result<base::SecretBytes> DeriveFeatureRootKey(base::ByteView root_key,
                                                     base::ByteView attempt_id, uint32_t generation,
                                                     fc::Feature feature, base::ByteView grant_id) {
  protocol::keycontext::Context kc;
  kc.Scope = protocol::keycontext::ScopeGrant;
  kc.Generation = generation;
  kc.Feature = feature;
  kc.GrantID = Key(grant_id);
  KESTRY_ASSIGN_OR_RETURN(base::Bytes info, protocol::keycontext::Marshal(kc));
  base::SecretBytes key(kFeatureRootKeyBytes);
  base::Error err = base::crypto::HkdfSha512(root_key, attempt_id, info,
                                             base::MutableByteView(key.data(), key.size()));
  // Wiped before the error check, so that the failing path clears it too.
  base::Wipe(info);
  if (err) return err;
  return key;
}

// Applied both to requests this side is about to send and to those it receives, so the two ends
// hold each other to the same limits. An unknown feature has no rule and is refused before the
// rule is read.
bool ValidFeatureRequest(const fc::Request& r) {
  if (r.RequestedDurationMS < 1 || r.RequestedDurationMS > 300000) return false;
  if (r.MaxStreams != 1 || r.MaxBytes < 1) return false;
  const FeatureRule* rule = FindFeatureRule(r.Feature);
  return rule && r.MaxBytes <= rule->max_bytes && rule->valid_descriptor(r);
}

// Builds the families and the lookup maps from the registrations; it starts no thread and sets no
// link or key, which OpenWithOptions does afterwards. Families receive a reference to a session
// that is still being built, so their construction must not count on those parts. The first family
// with a lane rule becomes the lane family.
Session::Session(Options options)
    : timings_(options.timings),
      log_catalog_(std::move(options.LogCatalog)),
      send_lookup_hook_(std::move(options.SendLookupHook)),
      send_rate_(options.timings.RateBytesPerSecond, options.timings.RateBurstBytes),
      receive_rate_(options.timings.RateBytesPerSecond, options.timings.RateBurstBytes) {
  for (const auto& registration : Registrations()) {
    families_.push_back(registration.make(*this));
    Family* family = families_.back().get();
    for (const auto& rule : registration.features) {
      by_feature_[rule.feature] = family;
      if (rule.lanes && !lane_family_) lane_family_ = family;
    }
    for (uint32_t kind : registration.control_kinds) by_kind_[kind] = family;
  }
}

Family* Session::familyFor(fc::Feature feature) const {
  auto it = by_feature_.find(feature);
  return it == by_feature_.end() ? nullptr : it->second;
}

Session::~Session() { Close().IgnoreError(); }

// The order matters: before opening has set `life_`, the answer is false without touching `peer_`.
bool Session::available() const { return life_ && !life_->IsDone() && peer_->Direct(); }

void Session::fail(const base::Error& err) {
  {
    base::MutexLock lock(mu_);
    // The first failure wins. Once the lifetime has ended, later errors are mere effects of the
    // teardown and are not recorded here.
    if (!failure_ && !life_->IsDone()) failure_ = err ? err : ErrState;
  }
  cancel_();
}

base::Error Session::Err() {
  base::MutexLock lock(mu_);
  return failure_;
}

// Ends the session and blocks until cleanup has finished, then returns the final error. It must
// not run on one of the session's workers: cleanup joins them before it sets `done_`, so such a
// call would wait for itself.
base::Error Session::Close() {
  if (!life_) return base::Error();
  cancel_();
  done_.Wait();
  // With several callers closing at once, one joins the thread and the others wait here until it
  // has.
  std::call_once(join_once_, [&] {
    if (cleanup_thread_.joinable()) cleanup_thread_.join();
  });
  return Err();
}

base::Error Session::sendControl(base::ByteView plaintext) {
  // Held from draining to sending, so records leave in the order in which they were sealed. The
  // send may wait for the peer, so callers release `mu_` before they come here.
  base::MutexLock lock(send_mu_);
  // Answers decided before this record's table change go out before it.
  KESTRY_RETURN_IF_ERROR(drainOutboxLocked());
  return sealAndSendLocked(plaintext);
}

// Called with `mu_` held. The outbox has its own lock so that queueing never waits for `send_mu_`,
// which a slow send may be holding.
void Session::queueControlLocked(base::Bytes plaintext) {
  base::MutexLock lock(outbox_mu_);
  outbox_.push_back(std::move(plaintext));
}

base::Error Session::flushControl() {
  base::MutexLock lock(send_mu_);
  return drainOutboxLocked();
}

base::Error Session::drainOutboxLocked() {
  for (;;) {
    base::Bytes next;
    {
      // Held just long enough to take one record, so new answers can be queued while that record
      // is being sent.
      base::MutexLock lock(outbox_mu_);
      if (outbox_.empty()) return base::Error();
      next = std::move(outbox_.front());
      outbox_.pop_front();
    }
    base::Error err = sealAndSendLocked(next);
    base::Wipe(next);
    if (err) {
      // The session ends with this error; what is still queued never leaves.
      base::MutexLock lock(outbox_mu_);
      for (auto& b : outbox_) base::Wipe(b);
      outbox_.clear();
      return err;
    }
  }
}

base::Error Session::sealAndSendLocked(base::ByteView plaintext) {
  if (!available()) return ErrState;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes sealed, sender_->Seal(plaintext));
  // Asked again after sealing: the session may have ended or left the direct path in the meantime.
  base::Error err = available() ? control_->SendFrame(*life_, sealed) : ErrState;
  base::Wipe(sealed);
  return err;
}

// Tries every channel even after one fails, and empties the list so that nothing is closed twice.
// Callers must have released `mu_`, because closing can wait for a send whose guard wants that
// lock.
base::Error Session::closeChannels(CloseList& closes) {
  std::vector<base::Error> errs;
  for (auto& c : closes) {
    base::Error err = c->CloseWithReason(base::Error());
    // Our own close reason is not a failure.
    if (err && !base::Is(err, ErrStreamClosed)) errs.push_back(err);
  }
  closes.clear();
  return base::Join(errs);
}

// ---- Replay windows ----

bool Session::hasSeen(SeenSet& set, Time now, const base::Bytes& id) {
  auto it = set.find(id);
  if (it == set.end()) return false;
  // The expiry itself no longer counts: with `expires` at 5000, an id is seen at 4999 and
  // forgotten at 5000.
  if (now < it->second.expires) return true;
  set.erase(it);
  return false;
}

// Makes room by dropping expired ids first and, if the set is still full, the one inserted
// earliest. An id already present keeps its first times, so a repeat cannot prolong its stay.
void Session::rememberSeen(SeenSet& set, Time expires, Time now, const base::Bytes& id) {
  std::erase_if(set, [&](const auto& e) { return !(e.second.expires > now); });
  if (set.contains(id)) return;
  if (set.size() >= kSeenLimit) {
    auto oldest = set.begin();
    for (auto it = set.begin(); it != set.end(); ++it) {
      if (it->second.inserted < oldest->second.inserted) oldest = it;
    }
    set.erase(oldest);
  }
  set[id] = SeenEntry{now, expires};
}

// ---- Housekeeping ----

void Session::pruneLocked(Time now, CloseList& closes) {
  for (SeenSet* set : {&seen_streams_, &seen_incoming_, &seen_outgoing_, &retired_}) {
    std::erase_if(*set, [&](const auto& e) { return !(e.second.expires > now); });
  }
  // Ids dropped here are remembered for one more request wait, so a late record from the peer
  // about them is ignored instead of ending the session.
  const Time keep = now + timings_.RequestWait;
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    if (!(it->second.deadline > now)) {
      rememberSeen(retired_, keep, now, it->first);
      it = outgoing_.erase(it);
    } else {
      ++it;
    }
  }
  // Expired incoming requests simply vanish; ApproveRequest then refuses their ids like unknown
  // ones.
  std::erase_if(incoming_, [&](const auto& e) { return !(e.second.deadline > now); });
  // Streams of expired grants first, then the grants.
  std::vector<std::shared_ptr<Stream>> expired;
  // Collected first and closed afterwards, because closing erases from the table this loop walks.
  for (auto& [id, s] : streams_) {
    Family* family = familyFor(s->grant->grant.Feature);
    if (!(s->grant->expires > now) || (family && family->IdleLocked(*s))) expired.push_back(s);
  }
  for (auto& s : expired) closeStreamLocked(s, closes);
  for (auto* table : {&issued_, &received_}) {
    for (auto it = table->begin(); it != table->end();) {
      if (!(it->second->expires > now)) {
        // A stream holds its grant by shared pointer, so the ledger can outlive the table entry;
        // closing it withdraws the authority for whoever still has it.
        it->second->ledger->Close();
        rememberSeen(retired_, keep, now, it->first);
        it = table->erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Ends a stream within the tables: bound, ledger entry, ciphers and family state go now, but its
// channel is only added to `closes`. The caller must pass that list to closeChannels after
// releasing `mu_`.
void Session::closeStreamLocked(const std::shared_ptr<Stream>& s, CloseList& closes) {
  peer_->ForgetStreamFrameLimit(s->id);
  s->grant->ledger->CloseStream(s->id);
  if (s->sender) s->sender->Close();
  if (s->receiver) s->receiver->Close();
  for (auto& family : families_) family->StreamClosingLocked(s, closes);
  // Both events are set, so a thread waiting for the stream to become ready wakes up as well and
  // does not sit out its time limit.
  s->ready.Set();
  s->closed.Set();
  if (s->channel) closes.push_back(s->channel);
  // The erase comes last because callers may pass a reference to the table's own pointer, which
  // dangles afterwards. The pointer comparison spares another stream stored under the same id.
  auto it = streams_.find(s->id);
  if (it != streams_.end() && it->second == s) streams_.erase(it);
}

void Session::startReceiverLocked(const std::shared_ptr<Stream>& stream) {
  // The captured pointer keeps the stream alive until its receiver returns, even if it leaves the
  // table earlier.
  startWorker([this, stream] { receiveStream(stream); });
}

void Session::startWorker(std::function<void()> body) {
  // Shared between the thread and its Worker entry, so the flag stays valid when the entry is
  // moved to another list. It turns true only after the body has returned, which keeps a later
  // join short.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  base::MutexLock lock(threads_mu_);
  workers_.push_back(Worker{std::thread([body = std::move(body), finished] {
                              body();
                              finished->store(true);
                            }),
                            finished});
}

void Session::joinFinishedWorkers() {
  std::vector<Worker> done;
  {
    base::MutexLock lock(threads_mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished->load()) {
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after the lock is released, so starting new workers is not held up.
  for (auto& w : done) w.thread.join();
}

// ---- Opening and teardown ----

base::Result<std::unique_ptr<Session>> OpenWithOptions(const base::ContextPtr& ctx,
                                                       std::shared_ptr<PeerLink> peer,
                                                       ClaimKeyingFunc claim, std::string_view role,
                                                       Options options) {
  // Checked before `claim` runs, because the keying is handed out only once.
  if (!ctx || !peer || !claim) return ErrState;
  KESTRY_ASSIGN_OR_RETURN(payload::PeerSessionV2Keying keying, claim(role));
  // Each side seals with its own direction and opens with the other: the joiner sends with 2 and
  // receives with 3 - 2 = 1, the initiator the reverse.
  const uint32_t direction = role == "joiner" ? 2 : 1;
  auto sender = controlcrypto::New(keying.RootKey.view(), keying.AttemptID.view(),
                                   keying.Generation, direction);
  if (!sender.ok()) {
    keying.Clear();
    return sender.error();
  }
  auto receiver = controlcrypto::New(keying.RootKey.view(), keying.AttemptID.view(),
                                     keying.Generation, 3 - direction);
  if (!receiver.ok()) {
    (*sender)->Close();
    keying.Clear();
    return receiver.error();
  }
  // One time limit covers both the control channel and the wait for the peer's advertisement
  // further down.
  auto [bounded, cancel_bounded] = base::WithTimeout(ctx, options.timings.OpenTimeout);
  auto control =
      role == "initiator" ? peer->OpenV2Control(*bounded) : peer->WaitV2Control(*bounded);
  if (!control.ok()) {
    cancel_bounded();
    (*sender)->Close();
    (*receiver)->Close();
    keying.Clear();
    return control.error();
  }

  // `options` is moved from here on, so later steps read the session's own `timings_`.
  std::unique_ptr<Session> s(new Session(std::move(options)));
  s->peer_ = std::move(peer);
  s->control_ = std::move(*control);
  s->sender_ = std::move(*sender);
  s->receiver_ = std::move(*receiver);
  s->generation_ = keying.Generation;
  s->direction_ = direction;
  {
    // Nothing else sees the session yet; the lock is for the analysis.
    base::MutexLock lock(s->mu_);
    s->root_ = keying.RootKey.Clone();
    s->attempt_ = keying.AttemptID.Clone();
  }
  keying.Clear();
  // The lifetime starts counting only now, after the control channel has opened, and still ends
  // early with `ctx`.
  auto [life, cancel_life] = base::WithTimeout(ctx, s->timings_.Lifetime);
  s->life_ = life;
  s->cancel_ = cancel_life;

  // The threads hold a plain pointer. That works because the destructor waits for them, and
  // because they start only after the links, ciphers, keys and lifetime are in place.
  Session* raw = s.get();
  raw->startWorker([raw] { raw->controlLoop(); });
  raw->startWorker([raw] { raw->streamLoop(); });
  raw->cleanup_thread_ = std::thread([raw] { raw->cleanup(); });

  // The control reader is already running, so both sides can advertise at once without waiting for
  // each other.
  auto advert = fc::MarshalAdvertisement(raw->generation_,
                                         AdvertisedFeatures(raw->peer_->DatagramChannelsEnabled()));
  base::Error err = advert.ok() ? raw->sendControl(*advert) : advert.error();
  if (err) {
    cancel_bounded();
    raw->fail(err);
    raw->Close().IgnoreError();
    return err;
  }
  const int which = base::WaitAny({&raw->ready_, &bounded->Done(), &raw->done_});
  // The session may become ready and end straight afterwards, so readiness counts only while it is
  // still alive.
  if (which == 0 && !raw->done_.IsSet() && !raw->life_->IsDone()) {
    cancel_bounded();
    return s;
  }
  base::Error out;
  if (which == 1) {
    // Taken from the bounded context itself: if `ctx` ended, the lifetime ended with it and fail
    // would record nothing.
    out = bounded->Err();
    raw->fail(out);
    raw->Close().IgnoreError();
  } else {
    // Close returns only after cleanup has written the final error, so Err is read after it.
    raw->Close().IgnoreError();
    out = raw->Err();
    if (!out) out = bounded->Err() ? bounded->Err() : ErrState;
  }
  cancel_bounded();
  return out;
}

// Tears the session down once, on its own thread, whatever ended it. The order carries the
// meaning: links are closed so that workers stop waiting, workers are joined, and only then are
// the ciphers closed and the families cleaned up.
void Session::cleanup() {
  life_->Done().Wait();
  std::vector<base::Error> errs;
  errs.push_back(control_->Close());
  CloseList closes;
  {
    base::MutexLock lock(mu_);
    // A copy of the list, since closing a stream erases it from the table.
    std::vector<std::shared_ptr<Stream>> all;
    for (auto& [id, st] : streams_) all.push_back(st);
    for (auto& st : all) closeStreamLocked(st, closes);
    for (auto* table : {&issued_, &received_}) {
      for (auto& [id, g] : *table) g->ledger->Close();
    }
    root_.Wipe();
    attempt_.Wipe();
  }
  // Must come before the joins: a receiver waiting for frames returns once its channel has closed.
  errs.push_back(closeChannels(closes));
  // No new worker starts once the lifetime context has ended, so the list
  // is complete here.
  std::vector<Worker> workers;
  {
    base::MutexLock lock(threads_mu_);
    workers.swap(workers_);
  }
  // Joined without `threads_mu_`, so a worker that still needs that lock can finish.
  for (auto& w : workers) w.thread.join();
  sender_->Close();
  receiver_->Close();
  {
    base::MutexLock lock(outbox_mu_);
    for (auto& b : outbox_) base::Wipe(b);
    outbox_.clear();
  }
  {
    base::MutexLock lock(mu_);
    // The recorded failure goes first, followed by any errors from closing the links.
    std::vector<base::Error> all = {failure_};
    all.insert(all.end(), errs.begin(), errs.end());
    failure_ = base::Join(all);
  }
  while (auto m = messages_.TryPop()) base::Wipe(m->Text);
  messages_.Close();
  for (auto& family : families_) family->Cleanup();
  // Last of all, since it releases Close, whose callers may then destroy the session.
  done_.Set();
}

// ---- Control records ----

void Session::controlLoop() {
  base::Error err;
  for (;;) {
    auto frame = control_->IncomingFrames().Pop(*life_);
    if (!frame.ok()) {
      // A queue that closes while the session still lives means the control channel was lost,
      // which is an error. When the lifetime has ended, the loop leaves without one.
      if (base::Is(frame.error(), base::ErrQueueClosed) && !life_->IsDone()) {
        err = ErrControlClosed;
      }
      break;
    }
    auto plain = receiver_->Open(*frame);
    base::Wipe(*frame);
    if (!plain.ok()) {
      err = plain.error();
      break;
    }
    // A record that was opened after the connection left its direct path is not acted on.
    if (!available()) {
      err = ErrState;
      break;
    }
    CloseList closes;
    {
      base::MutexLock lock(mu_);
      err = dispatchLocked(plain->view(), closes);
    }
    // The answers wait for the peer's buffer outside `mu_`: a slow peer
    // holds up only this loop, never the tables.
    base::Error close_err = closeChannels(closes);
    // Channels are closed even when the dispatch failed, but the dispatch error is the one
    // reported.
    if (!err) err = close_err;
    if (!err) err = flushControl();
    if (err) break;
  }
  if (err && !life_->IsDone()) fail(err);
}

// Applies one opened record to the tables. Any error returned from here ends the session through
// controlLoop, so harmless late records must return success. Channels to close are collected in
// `closes` and answers are queued, as `mu_` is held throughout.
base::Error Session::dispatchLocked(base::ByteView plaintext, CloseList& closes) {
  if (plaintext.empty() || plaintext.size() > 4096) return protocol::cbor::ErrTruncatedOrOversized;
  // A first decoder reads only the leading kind; the chosen branch then decodes the whole record
  // again by its own rules.
  uint32_t tag = 0;
  {
    KESTRY_ASSIGN_OR_RETURN(auto dec, protocol::cbor::NewDecoder(plaintext));
    KESTRY_ASSIGN_OR_RETURN(uint32_t items, dec.ArrayLength(ErrControlPayloadInvalid));
    if (items == 0) return ErrControlPayloadInvalid;
    KESTRY_ASSIGN_OR_RETURN(tag, dec.Uint32(ErrControlKindInvalid));
  }
  if (!available()) return ErrState;
  const Time now = Now();
  // Expired entries go before the record is looked at, so the branches below find live entries or
  // the remembered ids of those just retired.
  pruneLocked(now, closes);
  switch (tag) {
    case fc::AdvertisementKind: {
      KESTRY_ASSIGN_OR_RETURN(fc::Advertisement a, fc::UnmarshalAdvertisement(plaintext));
      // Accepted once per session: a second advertisement is an error and cannot change the agreed
      // features.
      if (negotiated_ || a.Generation != generation_) return ErrState;
      if (std::find(a.Features.begin(), a.Features.end(), fc::Message) == a.Features.end()) {
        return ErrState;
      }
      remote_features_ = a.Features;
      negotiated_ = true;
      // Releases OpenWithOptions, which waits for this.
      ready_.Set();
      return base::Error();
    }
    case fc::RequestKind: {
      KESTRY_ASSIGN_OR_RETURN(fc::Request r, fc::UnmarshalRequest(plaintext));
      if (!negotiated_ || r.Generation != generation_ || !ValidFeatureRequest(r)) return ErrState;
      // The rule is known to exist, because ValidFeatureRequest above has already found it.
      if (FindFeatureRule(r.Feature)->needs_datagrams && !peer_->DatagramChannelsEnabled()) {
        return ErrState;
      }
      // A peer that exceeds the table or repeats a recent request id loses the session, not just
      // the request.
      if (incoming_.size() >= kTableLimit || hasSeen(seen_incoming_, now, r.RequestID)) {
        return ErrState;
      }
      rememberSeen(seen_incoming_, now + timings_.RequestWait, now, r.RequestID);
      // Copied before `r` is moved into the entry.
      base::Bytes id = r.RequestID;
      incoming_[id] = Pending{std::move(r), now + timings_.RequestWait};
      return base::Error();
    }
    case fc::GrantKind: {
      KESTRY_ASSIGN_OR_RETURN(fc::Grant g, fc::UnmarshalGrant(plaintext));
      if (!negotiated_) return ErrState;
      auto req = outgoing_.find(g.RequestID);
      if (req == outgoing_.end()) {
        // A grant for a request that ran out here a moment ago.
        if (g.Generation == generation_ && hasSeen(retired_, now, g.RequestID)) {
          return base::Error();
        }
        return ErrState;
      }
      if (!(req->second.deadline > now) || received_.size() >= kTableLimit ||
          received_.contains(g.GrantID)) {
        return ErrState;
      }
      KESTRY_ASSIGN_OR_RETURN(auto ledger, featureledger::Ledger::New(req->second.request, g, now));
      auto granted = std::make_shared<Granted>();
      // Counted from arrival on this side's clock, so the two clocks need not agree: a grant valid
      // for 60000 ms that arrives at 5000 ends at 65000. The issuer started counting earlier, so
      // its copy usually ends first.
      granted->expires = now + milliseconds(g.ValidForMS);
      granted->ledger = std::move(ledger);
      base::Bytes gid = g.GrantID;
      granted->grant = std::move(g);
      received_[gid] = std::move(granted);
      // The request is used up without being remembered in `retired_`, so a second grant for it is
      // an error.
      outgoing_.erase(req);
      return base::Error();
    }
    case fc::RevokeKind: {
      KESTRY_ASSIGN_OR_RETURN(fc::Revoke r, fc::UnmarshalRevoke(plaintext));
      if (r.Generation != generation_) return ErrState;
      auto it = received_.find(r.GrantID);
      if (it == received_.end()) {
        // Already expired on this side's clock.
        if (hasSeen(retired_, now, r.GrantID)) return base::Error();
        return ErrState;
      }
      // Closed before the streams are gathered, so nothing more is authorised under this grant.
      it->second->ledger->Close();
      std::vector<std::shared_ptr<Stream>> under;
      for (auto& [id, st] : streams_) {
        if (st->grant == it->second) under.push_back(st);
      }
      for (auto& st : under) closeStreamLocked(st, closes);
      // Uses the entry's key, so it has to run before the erase.
      rememberSeen(retired_, now + timings_.RequestWait, now, it->first);
      received_.erase(it);
      return base::Error();
    }
    default:
      // A family's own records, or the stream records.
      if (auto it = by_kind_.find(tag); it != by_kind_.end()) {
        return it->second->DispatchLocked(plaintext, closes);
      }
      return dispatchStreamLocked(plaintext, closes);
  }
}

base::Error Session::dispatchStreamLocked(base::ByteView plaintext, CloseList& closes) {
  auto decoded = ps::Unmarshal(plaintext);
  if (!decoded.ok() || decoded->Generation != generation_ || !negotiated_) return ErrState;
  ps::Control c = std::move(*decoded);
  const Time now = Now();
  // Queues the reply instead of sending it, since `mu_` is held; controlLoop flushes the queue
  // after releasing the lock.
  auto answer = [&](ps::Control reply) REQUIRES(mu_) -> base::Error {
    KESTRY_ASSIGN_OR_RETURN(base::Bytes rec, ps::Marshal(reply));
    queueControlLocked(std::move(rec));
    return base::Error();
  };
  switch (c.Kind) {
    // The peer opens a stream under a grant issued here. A repeated id or a full table costs only
    // that stream, answered with 103, while an unknown grant or a different feature ends the
    // session.
    case 101: {
      auto g = issued_.find(c.GrantID);
      if (g == issued_.end()) {
        // The grant ended here (expiry or revocation) before the open came.
        if (hasSeen(retired_, now, c.GrantID)) return base::Error();
        return ErrState;
      }
      if (g->second->grant.Feature != c.Feature) return ErrState;
      if (hasSeen(seen_streams_, now, c.StreamID)) {
        return answer(ps::Control{103, generation_, {}, c.StreamID, 0, kRejectSeen});
      }
      if (streams_.size() >= kTableLimit) {
        return answer(ps::Control{103, generation_, {}, c.StreamID, 0, kRejectTableFull});
      }
      auto made = newStreamLocked(c.StreamID, g->second, true, now);
      if (!made.ok() && !base::Is(made.error(), ErrState) &&
          !base::Is(made.error(), featureledger::ErrAuthority)) {
        // The grant is this side's own, so what its stream set-up refuses is
        // a local condition (a log source that cannot be opened, a receive
        // bound this side's channels cannot take): refuse the stream, keep
        // the session.
        return answer(ps::Control{103, generation_, {}, c.StreamID, 0, kRejectTableFull});
      }
      // Only ErrState and ErrAuthority are left at this point, and they end the session.
      if (!made.ok()) return made.error();
      auto st = *made;
      st->accepted = true;
      return answer(ps::Control{102, generation_, c.GrantID, c.StreamID, 0, 0});
    }
    case 102: {
      auto it = streams_.find(c.StreamID);
      if (it == streams_.end()) {
        // Closed here already (expiry, revocation or a refusal).
        if (hasSeen(seen_streams_, now, c.StreamID)) return base::Error();
        return ErrState;
      }
      auto& st = it->second;
      // An acceptance fits only a stream that this side opened and that is still unanswered, under
      // the same grant. Lanes do not use this record.
      if (st->lane || st->incoming || st->accepted || st->grant->grant.GrantID != c.GrantID) {
        return ErrState;
      }
      st->accepted = true;
      st->ready.Set();
      return base::Error();
    }
    case 103:
    case 104:
    case 105:
    case 106: {
      // All four kinds end the stream in the same way. A stream already gone is fine as long as
      // its id is still remembered, because both sides may close at the same moment.
      auto it = streams_.find(c.StreamID);
      if (it != streams_.end()) {
        if (it->second->lane) return ErrState;  // lanes end only by lane records
        closeStreamLocked(it->second, closes);
        return base::Error();
      }
      if (hasSeen(seen_streams_, now, c.StreamID)) return base::Error();
      return ErrState;
    }
    default:
      return ErrState;
  }
}

// ---- Requests and grants ----

base::Result<base::Bytes> Session::requestFeature(fc::Feature feature, base::ByteView descriptor,
                                                  uint32_t max_bytes) {
  // A second request or approval that runs at the same time is refused at once instead of waiting;
  // the guard below then takes over the lock already held.
  if (!operation_.try_lock()) return ErrState;
  base::MutexLock op(operation_, std::adopt_lock);
  const FeatureRule* rule = FindFeatureRule(feature);
  if (!rule || max_bytes == 0 || max_bytes > rule->max_bytes) return ErrState;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes id, base::crypto::RandomBytes(kIDBytes));
  fc::Request r{generation_, id, feature, Key(descriptor), 60000, 1, max_bytes};
  if (!ValidFeatureRequest(r)) return ErrState;
  if (rule->needs_datagrams && !peer_->DatagramChannelsEnabled()) return ErrState;
  r.RequestedDurationMS = rule->request_ms;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes encoded, fc::MarshalRequest(r));
  {
    CloseList closes;
    base::MutexLock lock(mu_);
    const Time now = Now();
    // Pruning first can free a table slot, but it may also leave channels to close, even if the
    // request itself is then refused.
    pruneLocked(now, closes);
    bool ok = available() && negotiated_ &&
              std::find(remote_features_.begin(), remote_features_.end(), feature) !=
                  remote_features_.end() &&
              outgoing_.size() < kTableLimit && !hasSeen(seen_outgoing_, now, id);
    if (ok) {
      rememberSeen(seen_outgoing_, now + timings_.RequestWait, now, id);
      // Recorded before the record is sent, so that even the fastest grant finds its request.
      outgoing_[id] = Pending{r, now + timings_.RequestWait};
    }
    // Released by hand here, because closing channels under `mu_` could deadlock with a guarded
    // send.
    lock.Unlock();
    if (base::Error err = closeChannels(closes)) {
      fail(err);
      return err;
    }
    if (!ok) return ErrState;
  }
  // The request already stands in the table, so a failed send ends the session rather than leave
  // the two sides with different views.
  if (base::Error err = sendControl(encoded)) {
    fail(err);
    return err;
  }
  return id;
}

base::Result<base::Bytes> Session::RequestMessage(uint32_t max_bytes) {
  return requestFeature(fc::Message, {}, max_bytes);
}

base::Result<base::Bytes> Session::ApproveRequest(base::ByteView request_id) {
  if (!operation_.try_lock()) return ErrState;
  base::MutexLock op(operation_, std::adopt_lock);
  if (request_id.size() != kIDBytes) return ErrState;
  fc::Grant grant;
  {
    CloseList closes;
    base::MutexLock lock(mu_);
    const Time now = Now();
    pruneLocked(now, closes);
    // Collected instead of returned at once, so the channels that pruning gave up are still closed
    // on a refusal. A refused request stays pending and can be approved later or denied.
    base::Error refusal;
    auto it = incoming_.find(Key(request_id));
    if (it == incoming_.end() || !available() || !(it->second.deadline > now)) {
      refusal = ErrState;
    } else if (issued_.size() >= kTableLimit) {
      refusal = ErrState;
    } else if (Family* family = familyFor(it->second.request.Feature)) {
      // The family has the last word on its own feature; a feature without one passes.
      refusal = family->ApproveLocked(it->second.request);
    }
    if (!refusal) {
      auto gid = base::crypto::RandomBytes(kIDBytes);
      if (!gid.ok()) {
        refusal = gid.error();
      } else {
        const fc::Request& r = it->second.request;
        // The grant repeats the request's own terms unchanged; approval cannot narrow or widen
        // them.
        grant = fc::Grant{generation_,          r.RequestID,           *gid,         r.Feature,
                          r.ResourceDescriptor, r.RequestedDurationMS, r.MaxStreams, r.MaxBytes};
        auto ledger = featureledger::Ledger::New(r, grant, now);
        if (!ledger.ok()) {
          refusal = ledger.error();
        } else {
          auto g = std::make_shared<Granted>();
          g->grant = grant;
          g->ledger = std::move(*ledger);
          g->expires = now + milliseconds(grant.ValidForMS);
          // Entered before the grant is sent, so a stream opened in reply to it finds the grant
          // here.
          issued_[*gid] = std::move(g);
          incoming_.erase(it);
        }
      }
    }
    lock.Unlock();
    if (base::Error err = closeChannels(closes)) {
      fail(err);
      return err;
    }
    if (refusal) return refusal;
  }
  auto encoded = fc::MarshalGrant(grant);
  base::Error err = encoded.ok() ? sendControl(*encoded) : encoded.error();
  // As with requests, the table has changed already, so a grant that cannot be delivered ends the
  // session.
  if (err) {
    fail(err);
    return err;
  }
  return grant.GrantID;
}

// Purely local: no record is sent, and the peer's request runs out at its own deadline. Denying
// the same id twice gives ErrState the second time.
base::Error Session::Deny(base::ByteView request_id) {
  base::MutexLock lock(mu_);
  if (request_id.size() != kIDBytes || incoming_.erase(Key(request_id)) == 0) return ErrState;
  return base::Error();
}

// Withdraws a grant issued here: its ledger and streams are closed first and the peer is told
// afterwards, so local authority ends even if the peer never hears of it.
base::Error Session::Revoke(base::ByteView grant_id) {
  CloseList closes;
  {
    base::MutexLock lock(mu_);
    if (grant_id.size() != kIDBytes) return ErrState;
    auto it = issued_.find(Key(grant_id));
    if (it == issued_.end()) return ErrState;
    it->second->ledger->Close();
    std::vector<std::shared_ptr<Stream>> under;
    for (auto& [id, st] : streams_) {
      if (st->grant == it->second) under.push_back(st);
    }
    for (auto& st : under) closeStreamLocked(st, closes);
    const Time now = Now();
    // A stream the peer opens before it learns of the revocation is then ignored instead of ending
    // the session.
    rememberSeen(retired_, now + timings_.RequestWait, now, it->first);
    issued_.erase(it);
  }
  // Channels close outside mu_: a guarded send may hold a channel's send
  // lock while it waits for mu_.
  base::Error close_err = closeChannels(closes);
  auto encoded = fc::MarshalRevoke(generation_, grant_id, kRevokeReason);
  // Sent even when closing a channel failed; both errors are joined and either one ends the
  // session.
  base::Error send_err = encoded.ok() ? sendControl(*encoded) : encoded.error();
  base::Error err = base::Join(close_err, send_err);
  if (err) fail(err);
  return err;
}

std::vector<fc::Request> Session::PendingRequests() {
  base::MutexLock lock(mu_);
  std::vector<fc::Request> out;
  const Time now = Now();
  for (auto& [id, p] : incoming_) {
    // Expired entries are skipped, not removed: removal belongs to pruneLocked, whose callers also
    // close the channels it gives up.
    if (p.deadline > now) CanonicalCopy(p.request, fc::MarshalRequest, fc::UnmarshalRequest, out);
  }
  return out;
}

std::vector<fc::Grant> Session::ReceivedGrants() {
  base::MutexLock lock(mu_);
  std::vector<fc::Grant> out;
  const Time now = Now();
  for (auto& [id, g] : received_) {
    if (g->expires > now) CanonicalCopy(g->grant, fc::MarshalGrant, fc::UnmarshalGrant, out);
  }
  return out;
}

// A view of the live ids, all judged against one clock reading under one lock so that the four
// lists agree. Once the session is unavailable the lists are empty, whatever the tables still
// hold.
AuthoritySnapshot Session::Authority() {
  base::MutexLock lock(mu_);
  AuthoritySnapshot out;
  if (!available()) return out;
  const Time now = Now();
  std::vector<base::Bytes> pending, rec, iss, str;
  for (auto& [id, p] : incoming_) {
    if (p.deadline > now) pending.push_back(id);
  }
  for (auto& [id, g] : received_) {
    if (g->expires > now) rec.push_back(id);
  }
  for (auto& [id, g] : issued_) {
    if (g->expires > now) iss.push_back(id);
  }
  for (auto& [id, s] : streams_) {
    // A stream counts only when it is accepted, has its channel and is still active in its grant's
    // ledger; one that is still opening is left out.
    if (s->accepted && s->channel && s->grant->ledger->Active(id, now)) str.push_back(id);
  }
  out.Pending = SortedHex(std::move(pending));
  out.Received = SortedHex(std::move(rec));
  out.Issued = SortedHex(std::move(iss));
  out.Streams = SortedHex(std::move(str));
  return out;
}

}  // namespace kestry::peersession
