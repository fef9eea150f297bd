#include "internal/peersession/session.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/devicehealth/devicehealth.h"
#include "internal/networkdiagnostics/networkdiagnostics.h"
#include "internal/peersession/session_internal.h"
#include "internal/protocol/annotation/annotation.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/devicehealth/devicehealth.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/document/document.h"
#include "internal/protocol/keycontext/keycontext.h"
#include "internal/protocol/logtail/logtail.h"
#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"
#include "internal/protocol/peerdatagram/peerdatagram.h"
#include "internal/protocol/peerstream/peerstream.h"
#include "internal/protocol/playback/playback.h"
#include "internal/protocol/servicestatus/servicestatus.h"
#include "internal/protocol/sharedcursor/sharedcursor.h"
#include "internal/protocol/whiteboard/whiteboard.h"
#include "internal/servicestatus/servicestatus.h"

namespace kestry::peersession {

namespace fc = protocol::featurecap;
namespace ps = protocol::peerstream;
namespace dh = protocol::devicehealth;
namespace nd = protocol::networkdiagnostics;
namespace ss = protocol::servicestatus;
namespace lt = protocol::logtail;
using std::chrono::milliseconds;

namespace {

// Receive bound of every health, network, service and log stream channel:
// the longest frame of these records, and the frames that may wait unread.
constexpr int64_t kDiagnosticFrameBytes = 1024;
constexpr int64_t kDiagnosticQueuedFrames = 4;
static_assert(kDiagnosticFrameBytes == int64_t(dh::MaxFrameBytes) &&
              kDiagnosticFrameBytes == int64_t(nd::MaxFrameBytes) &&
              kDiagnosticFrameBytes == int64_t(ss::MaxFrameBytes) &&
              kDiagnosticFrameBytes == int64_t(lt::MaxFrameBytes));

// Maximum byte budget per feature; 0 for features never requested.
uint32_t FeatureByteCap(fc::Feature f) {
  switch (f) {
    case fc::Message:
      return 16384;
    case fc::DeviceHealthRead:
      return 65536;
    case fc::NetworkDiagnosticsRead:
      return 524288;
    case fc::LogTail:
      return 65536;
    case fc::ServiceStatusRead:
      return 262144;
    case fc::DiagnosticBundle:
      return 81920;
    case fc::CollabAnnotation:
    case fc::CollabSharedCursor:
    case fc::CollabWhiteboard:
    case fc::CollabDocument:
    case fc::CollabPlayback:
      return 65536;
    default:
      return 0;
  }
}

std::vector<std::string> SortedHex(std::vector<base::Bytes> ids) {
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(base::HexEncode(id));
  return out;
}

}  // namespace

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
  base::Wipe(info);
  if (err) return err;
  return key;
}

std::vector<fc::Feature> AdvertisedFeatures(bool datagram_channels) {
  std::vector<fc::Feature> out = {
      fc::Message,           fc::DeviceHealthRead, fc::NetworkDiagnosticsRead, fc::LogTail,
      fc::ServiceStatusRead, fc::DiagnosticBundle, fc::CollabAnnotation};
  if (datagram_channels) out.push_back(fc::CollabSharedCursor);
  out.insert(out.end(), {fc::CollabWhiteboard, fc::CollabDocument, fc::CollabPlayback});
  return out;
}

bool ValidFeatureRequest(const fc::Request& r) {
  if (r.RequestedDurationMS < 1 || r.RequestedDurationMS > 300000) return false;
  if (r.MaxStreams != 1 || r.MaxBytes < 1) return false;
  const uint32_t cap = FeatureByteCap(r.Feature);
  if (cap == 0 || r.MaxBytes > cap) return false;
  const base::ByteView d = r.ResourceDescriptor;
  switch (r.Feature) {
    case fc::Message:
      return d.empty();
    case fc::DeviceHealthRead:
      return protocol::devicehealth::UnmarshalResourceDescriptor(d).ok();
    case fc::NetworkDiagnosticsRead:
      return protocol::networkdiagnostics::UnmarshalResourceDescriptor(d).ok();
    case fc::LogTail: {
      auto x = protocol::logtail::UnmarshalResourceDescriptor(d);
      return x.ok() && x->MaximumSealedBytes == r.MaxBytes;
    }
    case fc::ServiceStatusRead: {
      auto x = protocol::servicestatus::UnmarshalResourceDescriptor(d);
      return x.ok() && x->MaximumSealedBytes == r.MaxBytes;
    }
    case fc::DiagnosticBundle: {
      auto x = protocol::diagnosticbundle::UnmarshalResourceDescriptor(d);
      bool ok = x.ok() && x->MaximumSealedBytes == r.MaxBytes;
      if (x.ok()) protocol::diagnosticbundle::WipeDescriptor(*x);
      return ok;
    }
    case fc::CollabAnnotation:
      return protocol::annotation::UnmarshalSurfaceDescriptor(d).ok();
    case fc::CollabSharedCursor:
      return protocol::sharedcursor::UnmarshalSurfaceDescriptor(d).ok();
    case fc::CollabWhiteboard:
      return protocol::whiteboard::UnmarshalResourceDescriptor(d).ok();
    case fc::CollabDocument:
      return protocol::document::UnmarshalResourceDescriptor(d).ok();
    case fc::CollabPlayback:
      return protocol::playback::UnmarshalResourceDescriptor(d).ok();
    default:
      return false;
  }
}

Session::Session(Options options)
    : timings_(options.timings),
      log_catalog_(std::move(options.LogCatalog)),
      send_rate_(options.timings.RateBytesPerSecond, options.timings.RateBurstBytes),
      receive_rate_(options.timings.RateBytesPerSecond, options.timings.RateBurstBytes) {}

Session::~Session() { Close().IgnoreError(); }

bool Session::available() const { return life_ && !life_->IsDone() && peer_->Direct(); }

void Session::fail(const base::Error& err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failure_ && !life_->IsDone()) failure_ = err ? err : ErrState;
  }
  cancel_();
}

base::Error Session::Err() {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

base::Error Session::Close() {
  if (!life_) return base::Error();
  cancel_();
  done_.Wait();
  std::call_once(join_once_, [&] {
    if (cleanup_thread_.joinable()) cleanup_thread_.join();
  });
  return Err();
}

base::Error Session::sendControl(base::ByteView plaintext) {
  std::lock_guard<std::mutex> lock(send_mu_);
  // Answers decided before this record's table change go out before it.
  KESTRY_RETURN_IF_ERROR(drainOutboxLocked());
  return sealAndSendLocked(plaintext);
}

void Session::queueControlLocked(base::Bytes plaintext) {
  std::lock_guard<std::mutex> lock(outbox_mu_);
  outbox_.push_back(std::move(plaintext));
}

base::Error Session::flushControl() {
  std::lock_guard<std::mutex> lock(send_mu_);
  return drainOutboxLocked();
}

base::Error Session::drainOutboxLocked() {
  for (;;) {
    base::Bytes next;
    {
      std::lock_guard<std::mutex> lock(outbox_mu_);
      if (outbox_.empty()) return base::Error();
      next = std::move(outbox_.front());
      outbox_.pop_front();
    }
    base::Error err = sealAndSendLocked(next);
    base::Wipe(next);
    if (err) {
      // The session ends with this error; what is still queued never leaves.
      std::lock_guard<std::mutex> lock(outbox_mu_);
      for (auto& b : outbox_) base::Wipe(b);
      outbox_.clear();
      return err;
    }
  }
}

base::Error Session::sealAndSendLocked(base::ByteView plaintext) {
  if (!available()) return ErrState;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes sealed, sender_->Seal(plaintext));
  base::Error err = available() ? control_->SendFrame(*life_, sealed) : ErrState;
  base::Wipe(sealed);
  return err;
}

base::Error Session::closeChannels(CloseList& closes) {
  std::vector<base::Error> errs;
  for (auto& c : closes) {
    base::Error err = c->CloseWithReason(base::Error());
    // Our own close reason is not a failure.
    if (err && err.text() != "STREAM_CHANNEL_CLOSED") errs.push_back(err);
  }
  closes.clear();
  return base::Join(errs);
}

// ---- Replay windows ----

bool Session::hasSeen(SeenSet& set, Time now, const base::Bytes& id) {
  auto it = set.find(id);
  if (it == set.end()) return false;
  if (now < it->second.expires) return true;
  set.erase(it);
  return false;
}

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
  const Time keep = now + timings_.RequestWait;
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    if (!(it->second.deadline > now)) {
      rememberSeen(retired_, keep, now, it->first);
      it = outgoing_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(incoming_, [&](const auto& e) { return !(e.second.deadline > now); });
  // Streams of expired grants first, then the grants.
  std::vector<std::shared_ptr<Stream>> expired;
  const PacerTime diagnostic_now = diagnosticNow();
  for (auto& [id, s] : streams_) {
    const bool idle = s->receive_pacer && !(diagnostic_now - s->activity < timings_.DiagnosticIdle);
    if (!(s->grant->expires > now) || idle || (s->lane && laneIdleLocked(*s))) {
      expired.push_back(s);
    }
  }
  for (auto& s : expired) closeStreamLocked(s, closes);
  for (auto* table : {&issued_, &received_}) {
    for (auto it = table->begin(); it != table->end();) {
      if (!(it->second->expires > now)) {
        it->second->ledger->Close();
        rememberSeen(retired_, keep, now, it->first);
        it = table->erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Session::closeStreamLocked(const std::shared_ptr<Stream>& s, CloseList& closes) {
  peer_->ForgetStreamFrameLimit(s->id);
  s->grant->ledger->CloseStream(s->id);
  if (s->sender) s->sender->Close();
  if (s->receiver) s->receiver->Close();
  if (s->producer_pacer) s->producer_pacer->Close();
  if (s->receive_pacer) s->receive_pacer->Close();
  // Events of a closed stream are no longer delivered.
  auto drop_events = [&](auto& queue, auto wipe) {
    std::vector<typename std::remove_reference_t<decltype(*queue.TryPop())>> keep;
    while (auto e = queue.TryPop()) {
      if (e->StreamID != s->id) {
        keep.push_back(std::move(*e));
      } else {
        wipe(*e);
      }
    }
    for (auto& e : keep) queue.TryPush(std::move(e)).IgnoreError();
  };
  if (s->health_sender) s->health_sender->Close();
  if (s->network_sender) s->network_sender->Close();
  if (s->service_sender) s->service_sender->Close();
  if (s->health_receiver) {
    s->health_receiver->Close();
    drop_events(health_, [](HealthEvent&) {});
  }
  if (s->network_receiver) {
    s->network_receiver->Close();
    drop_events(network_, [](NetworkEvent&) {});
  }
  if (s->log_producer) s->log_producer->Close().IgnoreError();
  if (s->log_receiver) {
    s->log_receiver->Close();
    drop_events(logs_, [](LogEvent& e) {
      base::Wipe(e.StreamID);
      base::Wipe(e.Event.TailID);
    });
  }
  if (s->service_receiver) {
    s->service_receiver->Close();
    drop_events(service_, [](ServiceEvent& e) {
      base::Wipe(e.StreamID);
      base::Wipe(e.State.StatusID);
    });
  }
  dropBundleSourceLocked(s, closes);
  if (s->bundle) closeBundleLocked(s);
  if (s->collab) closeCollabLocked(s);
  if (s->lane) closeCursorLocked(s);
  s->ready.Set();
  s->closed.Set();
  if (s->channel) closes.push_back(s->channel);
  auto it = streams_.find(s->id);
  if (it != streams_.end() && it->second == s) streams_.erase(it);
}

void Session::startReceiverLocked(const std::shared_ptr<Stream>& stream) {
  startWorker([this, stream] { receiveStream(stream); });
}

void Session::startWorker(std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(threads_mu_);
  workers_.push_back(Worker{std::thread([body = std::move(body), finished] {
                              body();
                              finished->store(true);
                            }),
                            finished});
}

void Session::joinFinishedWorkers() {
  std::vector<Worker> done;
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished->load()) {
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done) w.thread.join();
}

// ---- Opening and teardown ----

base::Result<std::unique_ptr<Session>> OpenWithOptions(const base::ContextPtr& ctx,
                                                       std::shared_ptr<PeerLink> peer,
                                                       ClaimKeyingFunc claim, std::string_view role,
                                                       Options options) {
  if (!ctx || !peer || !claim) return ErrState;
  KESTRY_ASSIGN_OR_RETURN(payload::PeerSessionV2Keying keying, claim(role));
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

  std::unique_ptr<Session> s(new Session(std::move(options)));
  s->peer_ = std::move(peer);
  s->control_ = std::move(*control);
  s->sender_ = std::move(*sender);
  s->receiver_ = std::move(*receiver);
  s->generation_ = keying.Generation;
  s->direction_ = direction;
  s->root_ = keying.RootKey.Clone();
  s->attempt_ = keying.AttemptID.Clone();
  keying.Clear();
  auto [life, cancel_life] = base::WithTimeout(ctx, s->timings_.Lifetime);
  s->life_ = life;
  s->cancel_ = cancel_life;

  Session* raw = s.get();
  raw->startWorker([raw] { raw->controlLoop(); });
  raw->startWorker([raw] { raw->streamLoop(); });
  raw->cleanup_thread_ = std::thread([raw] { raw->cleanup(); });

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
  if (which == 0 && !raw->done_.IsSet() && !raw->life_->IsDone()) {
    cancel_bounded();
    return s;
  }
  base::Error out;
  if (which == 1) {
    out = bounded->Err();
    raw->fail(out);
    raw->Close().IgnoreError();
  } else {
    raw->Close().IgnoreError();
    out = raw->Err();
    if (!out) out = bounded->Err() ? bounded->Err() : ErrState;
  }
  cancel_bounded();
  return out;
}

void Session::cleanup() {
  life_->Done().Wait();
  std::vector<base::Error> errs;
  errs.push_back(control_->Close());
  CloseList closes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<Stream>> all;
    for (auto& [id, st] : streams_) all.push_back(st);
    for (auto& st : all) closeStreamLocked(st, closes);
    for (auto* table : {&issued_, &received_}) {
      for (auto& [id, g] : *table) g->ledger->Close();
    }
    root_.Wipe();
    attempt_.Wipe();
  }
  errs.push_back(closeChannels(closes));
  // No new worker starts once the lifetime context has ended, so the list
  // is complete here.
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  sender_->Close();
  receiver_->Close();
  {
    std::lock_guard<std::mutex> lock(outbox_mu_);
    for (auto& b : outbox_) base::Wipe(b);
    outbox_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<base::Error> all = {failure_};
    all.insert(all.end(), errs.begin(), errs.end());
    failure_ = base::Join(all);
  }
  while (auto m = messages_.TryPop()) base::Wipe(m->Text);
  messages_.Close();
  while (health_.TryPop()) {
  }
  health_.Close();
  while (network_.TryPop()) {
  }
  network_.Close();
  while (auto e = service_.TryPop()) {
    base::Wipe(e->StreamID);
    base::Wipe(e->State.StatusID);
  }
  service_.Close();
  while (auto e = logs_.TryPop()) {
    base::Wipe(e->StreamID);
    base::Wipe(e->Event.TailID);
  }
  logs_.Close();
  cleanupBundle();
  cleanupCollab();
  cleanupCursor();
  done_.Set();
}

// ---- Control records ----

void Session::controlLoop() {
  base::Error err;
  for (;;) {
    auto frame = control_->IncomingFrames().Pop(*life_);
    if (!frame.ok()) {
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
    if (!available()) {
      err = ErrState;
      break;
    }
    CloseList closes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      err = dispatchLocked(plain->view(), closes);
    }
    // The answers wait for the peer's buffer outside `mu_`: a slow peer
    // holds up only this loop, never the tables.
    base::Error close_err = closeChannels(closes);
    if (!err) err = close_err;
    if (!err) err = flushControl();
    if (err) break;
  }
  if (err && !life_->IsDone()) fail(err);
}

base::Error Session::dispatchLocked(base::ByteView plaintext, CloseList& closes) {
  if (plaintext.empty() || plaintext.size() > 4096) return protocol::cbor::ErrTruncatedOrOversized;
  uint32_t tag = 0;
  {
    KESTRY_ASSIGN_OR_RETURN(auto dec, protocol::cbor::NewDecoder(plaintext));
    KESTRY_ASSIGN_OR_RETURN(uint32_t items, dec.ArrayLength(ErrControlPayloadInvalid));
    if (items == 0) return ErrControlPayloadInvalid;
    KESTRY_ASSIGN_OR_RETURN(tag, dec.Uint32(ErrControlKindInvalid));
  }
  if (!available()) return ErrState;
  const Time now = Now();
  pruneLocked(now, closes);
  switch (tag) {
    case fc::AdvertisementKind: {
      KESTRY_ASSIGN_OR_RETURN(fc::Advertisement a, fc::UnmarshalAdvertisement(plaintext));
      if (negotiated_ || a.Generation != generation_) return ErrState;
      if (std::find(a.Features.begin(), a.Features.end(), fc::Message) == a.Features.end()) {
        return ErrState;
      }
      remote_features_ = a.Features;
      negotiated_ = true;
      ready_.Set();
      return base::Error();
    }
    case fc::RequestKind: {
      KESTRY_ASSIGN_OR_RETURN(fc::Request r, fc::UnmarshalRequest(plaintext));
      if (!negotiated_ || r.Generation != generation_ || !ValidFeatureRequest(r)) return ErrState;
      if (r.Feature == fc::CollabSharedCursor && !peer_->DatagramChannelsEnabled()) {
        return ErrState;
      }
      if (incoming_.size() >= kTableLimit || hasSeen(seen_incoming_, now, r.RequestID)) {
        return ErrState;
      }
      rememberSeen(seen_incoming_, now + timings_.RequestWait, now, r.RequestID);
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
      granted->expires = now + milliseconds(g.ValidForMS);
      granted->ledger = std::move(ledger);
      base::Bytes gid = g.GrantID;
      granted->grant = std::move(g);
      received_[gid] = std::move(granted);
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
      it->second->ledger->Close();
      std::vector<std::shared_ptr<Stream>> under;
      for (auto& [id, st] : streams_) {
        if (st->grant == it->second) under.push_back(st);
      }
      for (auto& st : under) closeStreamLocked(st, closes);
      rememberSeen(retired_, now + timings_.RequestWait, now, it->first);
      received_.erase(it);
      return base::Error();
    }
    case protocol::peerdatagram::OpenKind:
    case protocol::peerdatagram::AcceptedKind:
    case protocol::peerdatagram::RejectedKind:
    case protocol::peerdatagram::ClosedKind:
      return dispatchDatagramLocked(plaintext, closes);
    default:
      return dispatchStreamLocked(plaintext, closes);
  }
}

base::Error Session::dispatchStreamLocked(base::ByteView plaintext, CloseList& closes) {
  auto decoded = ps::Unmarshal(plaintext);
  if (!decoded.ok() || decoded->Generation != generation_ || !negotiated_) return ErrState;
  ps::Control c = std::move(*decoded);
  const Time now = Now();
  auto answer = [&](ps::Control reply) -> base::Error {
    KESTRY_ASSIGN_OR_RETURN(base::Bytes rec, ps::Marshal(reply));
    queueControlLocked(std::move(rec));
    return base::Error();
  };
  switch (c.Kind) {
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
  std::unique_lock<std::mutex> op(operation_, std::try_to_lock);
  if (!op.owns_lock()) return ErrState;
  if (max_bytes == 0 || max_bytes > FeatureByteCap(feature)) return ErrState;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes id, base::crypto::RandomBytes(kIDBytes));
  fc::Request r{generation_, id, feature, Key(descriptor), 60000, 1, max_bytes};
  if (!ValidFeatureRequest(r)) return ErrState;
  if (feature == fc::CollabSharedCursor && !peer_->DatagramChannelsEnabled()) return ErrState;
  if (feature >= fc::NetworkDiagnosticsRead && feature <= fc::DiagnosticBundle) {
    r.RequestedDurationMS = 300000;
  }
  KESTRY_ASSIGN_OR_RETURN(base::Bytes encoded, fc::MarshalRequest(r));
  {
    CloseList closes;
    std::unique_lock<std::mutex> lock(mu_);
    const Time now = Now();
    pruneLocked(now, closes);
    bool ok = available() && negotiated_ &&
              std::find(remote_features_.begin(), remote_features_.end(), feature) !=
                  remote_features_.end() &&
              outgoing_.size() < kTableLimit && !hasSeen(seen_outgoing_, now, id);
    if (ok) {
      rememberSeen(seen_outgoing_, now + timings_.RequestWait, now, id);
      outgoing_[id] = Pending{r, now + timings_.RequestWait};
    }
    lock.unlock();
    if (base::Error err = closeChannels(closes)) {
      fail(err);
      return err;
    }
    if (!ok) return ErrState;
  }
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
  std::unique_lock<std::mutex> op(operation_, std::try_to_lock);
  if (!op.owns_lock()) return ErrState;
  if (request_id.size() != kIDBytes) return ErrState;
  fc::Grant grant;
  {
    CloseList closes;
    std::unique_lock<std::mutex> lock(mu_);
    const Time now = Now();
    pruneLocked(now, closes);
    base::Error refusal;
    auto it = incoming_.find(Key(request_id));
    if (it == incoming_.end() || !available() || !(it->second.deadline > now)) {
      refusal = ErrState;
    } else if (issued_.size() >= kTableLimit) {
      refusal = ErrState;
    } else if (it->second.request.Feature == fc::LogTail) {
      auto d =
          protocol::logtail::UnmarshalResourceDescriptor(it->second.request.ResourceDescriptor);
      if (!d.ok()) {
        refusal = d.error();
      } else if (d->ProducerDirection == direction_ && !log_catalog_) {
        refusal = logtail::ErrSourceUnavailable;
      }
    }
    if (!refusal) {
      auto gid = base::crypto::RandomBytes(kIDBytes);
      if (!gid.ok()) {
        refusal = gid.error();
      } else {
        const fc::Request& r = it->second.request;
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
          issued_[*gid] = std::move(g);
          incoming_.erase(it);
        }
      }
    }
    lock.unlock();
    if (base::Error err = closeChannels(closes)) {
      fail(err);
      return err;
    }
    if (refusal) return refusal;
  }
  auto encoded = fc::MarshalGrant(grant);
  base::Error err = encoded.ok() ? sendControl(*encoded) : encoded.error();
  if (err) {
    fail(err);
    return err;
  }
  return grant.GrantID;
}

base::Error Session::Deny(base::ByteView request_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (request_id.size() != kIDBytes || incoming_.erase(Key(request_id)) == 0) return ErrState;
  return base::Error();
}

base::Error Session::Revoke(base::ByteView grant_id) {
  CloseList closes;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
    rememberSeen(retired_, now + timings_.RequestWait, now, it->first);
    issued_.erase(it);
  }
  // Channels close outside mu_: a guarded send may hold a channel's send
  // lock while it waits for mu_.
  base::Error close_err = closeChannels(closes);
  auto encoded = fc::MarshalRevoke(generation_, grant_id, kRevokeReason);
  base::Error send_err = encoded.ok() ? sendControl(*encoded) : encoded.error();
  base::Error err = base::Join(close_err, send_err);
  if (err) fail(err);
  return err;
}

std::vector<fc::Request> Session::PendingRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<fc::Request> out;
  const Time now = Now();
  for (auto& [id, p] : incoming_) {
    if (!(p.deadline > now)) continue;
    auto enc = fc::MarshalRequest(p.request);
    if (!enc.ok()) continue;
    auto dec = fc::UnmarshalRequest(*enc);
    if (dec.ok()) out.push_back(std::move(*dec));
  }
  return out;
}

std::vector<fc::Grant> Session::ReceivedGrants() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<fc::Grant> out;
  const Time now = Now();
  for (auto& [id, g] : received_) {
    if (!(g->expires > now)) continue;
    auto enc = fc::MarshalGrant(g->grant);
    if (!enc.ok()) continue;
    auto dec = fc::UnmarshalGrant(*enc);
    if (dec.ok()) out.push_back(std::move(*dec));
  }
  return out;
}

AuthoritySnapshot Session::Authority() {
  std::lock_guard<std::mutex> lock(mu_);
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
    if (s->accepted && s->channel && s->grant->ledger->Active(id, now)) str.push_back(id);
  }
  out.Pending = SortedHex(std::move(pending));
  out.Received = SortedHex(std::move(rec));
  out.Issued = SortedHex(std::move(iss));
  out.Streams = SortedHex(std::move(str));
  return out;
}

// ---- Streams ----

base::Result<std::shared_ptr<Session::Stream>> Session::newStreamLocked(
    base::ByteView id, const std::shared_ptr<Granted>& grant, bool incoming, Time now) {
  if (grant->grant.Feature == fc::CollabSharedCursor || id.size() != kIDBytes ||
      streams_.size() >= kTableLimit || !available() || hasSeen(seen_streams_, now, Key(id))) {
    return ErrState;
  }
  // Features this session does not carry are refused before anything is
  // opened.
  const fc::Feature feature = grant->grant.Feature;
  const bool diagnostic = feature == fc::DeviceHealthRead ||
                          feature == fc::NetworkDiagnosticsRead ||
                          feature == fc::ServiceStatusRead || feature == fc::LogTail;
  const bool collab = feature == fc::CollabDocument || feature == fc::CollabWhiteboard ||
                      feature == fc::CollabAnnotation || feature == fc::CollabPlayback;
  const bool bundle = feature == fc::DiagnosticBundle;
  if (feature != fc::Message && !diagnostic && !collab && !bundle) return ErrState;
  KESTRY_RETURN_IF_ERROR(grant->ledger->OpenStream(id, now));
  auto st = std::make_shared<Stream>();
  st->id = Key(id);
  st->grant = grant;
  st->incoming = incoming;
  if (diagnostic || collab || bundle) {
    base::Error err = bundle                             ? buildBundleStreamLocked(st)
                      : collab                           ? buildCollabStreamLocked(st)
                      : feature == fc::LogTail           ? buildLogStreamLocked(st)
                      : feature == fc::DeviceHealthRead  ? buildHealthStreamLocked(st)
                      : feature == fc::ServiceStatusRead ? buildServiceStreamLocked(st)
                                                         : buildNetworkStreamLocked(st);
    if (err) {
      grant->ledger->CloseStream(id);
      return err;
    }
    rememberSeen(seen_streams_, grant->expires, now, st->id);
    streams_[st->id] = st;
    return st;
  }
  protocol::keycontext::Context kc;
  kc.Scope = protocol::keycontext::ScopeStreamDirection;
  kc.Generation = generation_;
  kc.Feature = fc::Message;
  kc.GrantID = grant->grant.GrantID;
  kc.StreamID = st->id;
  kc.Direction = direction_;
  auto sender = messagerecord::New(root_.view(), attempt_.view(), kc);
  kc.Direction = 3 - direction_;
  auto receiver = messagerecord::New(root_.view(), attempt_.view(), kc);
  if (!sender.ok() || !receiver.ok()) {
    if (sender.ok()) (*sender)->Close();
    if (receiver.ok()) (*receiver)->Close();
    grant->ledger->CloseStream(id);
    return sender.ok() ? receiver.error() : sender.error();
  }
  st->sender = std::move(*sender);
  st->receiver = std::move(*receiver);
  rememberSeen(seen_streams_, grant->expires, now, st->id);
  streams_[st->id] = st;
  return st;
}

base::Result<std::shared_ptr<Session::Stream>> Session::newOutgoing(base::ByteView grant_id,
                                                                    fc::Feature feature,
                                                                    const MakeOutgoing& make) {
  CloseList closes;
  std::unique_lock<std::mutex> lock(mu_);
  const Time now = Now();
  // Expired grants, streams and idle lanes leave the tables before the
  // checks.
  pruneLocked(now, closes);
  base::Result<std::shared_ptr<Stream>> made = ErrState;
  auto g = received_.find(Key(grant_id));
  if (g != received_.end() && g->second->grant.Feature == feature &&
      !(g->second->expires - now < timings_.GrantTail)) {
    made = make(g->second, now);
  }
  lock.unlock();
  if (base::Error err = closeChannels(closes)) {
    fail(err);
    return err;
  }
  return made;
}

base::Result<base::Bytes> Session::openFeatureStream(base::ByteView grant_id, fc::Feature feature) {
  std::unique_lock<std::mutex> op(operation_, std::try_to_lock);
  if (!op.owns_lock()) return ErrState;
  if (grant_id.size() != kIDBytes) return ErrState;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes id, base::crypto::RandomBytes(kIDBytes));
  KESTRY_ASSIGN_OR_RETURN(
      std::shared_ptr<Stream> st,
      newOutgoing(grant_id, feature, [&](const std::shared_ptr<Granted>& grant, Time now) {
        return newStreamLocked(id, grant, false, now);
      }));
  auto record = ps::Marshal(ps::Control{101, generation_, Key(grant_id), id, feature, 0});
  base::Error err = record.ok() ? sendControl(*record) : record.error();
  if (err) {
    fail(err);
    return err;
  }
  auto [wait_ctx, cancel_wait] = base::WithTimeout(life_, timings_.StreamOpenWait);
  if (!st->ready.Wait(*wait_ctx)) {
    base::Error werr = wait_ctx->Err();
    cancel_wait();
    fail(werr);
    return werr;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!st->accepted || !available() || !streams_.contains(id)) {
      cancel_wait();
      return ErrState;
    }
  }
  auto channel = peer_->OpenStreamChannel(*wait_ctx, id);
  cancel_wait();
  if (!channel.ok()) {
    fail(channel.error());
    return channel.error();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(id);
    if (available() && it != streams_.end() && it->second == st) {
      st->channel = *channel;
      startReceiverLocked(st);
      return id;
    }
  }
  (*channel)->CloseWithReason(base::Error()).IgnoreError();
  return ErrState;
}

base::Result<base::Bytes> Session::OpenMessageStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::Message);
}

void Session::streamLoop() {
  Time next = Now() + timings_.Tick;
  for (;;) {
    if (life_->IsDone()) return;
    const int which = base::WaitAny(
        {&life_->Done(), &peer_->IncomingStreamsReady(), &peer_->IncomingLanesReady()}, next);
    if (which == 0) return;
    if (which == 2) {
      auto lane = peer_->TryAcceptLane();
      if (!lane.ok()) {
        fail(ErrState);
        return;
      }
      if (*lane) acceptLane(*lane);
      if (life_->IsDone()) return;
      continue;
    }
    if (which == 1) {
      auto ch = peer_->TryAcceptStream();
      if (!ch.ok()) {
        fail(ErrState);
        return;
      }
      if (*ch) acceptChannel(*ch);
      if (life_->IsDone()) return;
      continue;
    }
    // An early wake-up is not a tick: wait until the clock has passed.
    const Time now = Now();
    if (now < next) continue;
    next = now + timings_.Tick;
    tick(now);
  }
}

void Session::tick(Time now) {
  CloseList closes;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pruneLocked(now, closes);
    tickBundleLocked(now, closes);
    tickCollabLocked(now, closes);
    ok = available();
  }
  if (base::Error err = closeChannels(closes)) {
    fail(err);
    return;
  }
  if (!ok) {
    fail(ErrState);
    return;
  }
  // Receive loops of closed streams end on their own; join them here so a
  // long session does not pile up finished threads until teardown.
  joinFinishedWorkers();
}

void Session::acceptChannel(std::shared_ptr<StreamLink> channel) {
  const base::Bytes id = channel->StreamID();
  bool quiet = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(id);
    if (available() && it != streams_.end() && !it->second->lane && it->second->incoming &&
        it->second->accepted && !it->second->channel) {
      it->second->channel = channel;
      startReceiverLocked(it->second);
      return;
    }
    // A channel for a stream this side already retired.
    quiet = it == streams_.end() && hasSeen(seen_streams_, Now(), id);
  }
  channel->CloseWithReason(base::Error()).IgnoreError();
  if (!quiet) fail(ErrState);
}

// ---- Messages ----

base::Error Session::SendMessage(base::ByteView stream_id, std::string_view text) {
  std::unique_lock<std::mutex> op(operation_, std::try_to_lock);
  if (!op.owns_lock()) return ErrState;
  if (stream_id.size() != kIDBytes) return ErrState;
  std::shared_ptr<Stream> st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(Key(stream_id));
    if (it == streams_.end() || !it->second->sender || !it->second->channel ||
        !it->second->accepted || !available()) {
      return ErrState;
    }
    st = it->second;
  }
  // The stream may close between the lookup and the sealing (a revoke, the
  // peer's close): that is the same refusal as a stream that is not there,
  // not a fault of the session.
  auto gone = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(st->id);
    return it == streams_.end() || it->second != st;
  };
  const Time start = Now();
  if (st->grant->expires - start < timings_.GrantTail) return ErrState;
  auto length = st->sender->EncodedLength(text);
  if (!length.ok()) return gone() ? ErrState : length.error();
  const size_t size = *length;
  KESTRY_ASSIGN_OR_RETURN(featureledger::Reservation reservation,
                          st->grant->ledger->Reserve(st->id, direction_, int64_t(size), start));
  const Time deadline = std::min(st->grant->expires, start + timings_.SendDeadline);
  auto [ctx, cancel] = base::WithDeadline(life_, deadline);
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  if (base::Error err = send_rate_.Wait(*ctx, int64_t(size))) return err;
  if (!available()) return ErrState;
  auto sealed = st->sender->Seal(text);
  if (!sealed.ok()) {
    if (gone()) return ErrState;
    fail(sealed.error());
    return sealed.error();
  }
  struct WipeOnExit {
    base::Bytes& b;
    ~WipeOnExit() { base::Wipe(b); }
  } wipe{*sealed};
  if (sealed->size() != size || !available()) {
    fail(ErrState);
    return ErrState;
  }
  return guardedSend(*ctx, st, *sealed, reservation);
}

base::Error Session::guardedSend(const base::Context& ctx, const std::shared_ptr<Stream>& st,
                                 base::ByteView frame, featureledger::Reservation& reservation,
                                 const std::function<base::Error()>& on_sent_locked,
                                 const SendVia& via) {
  bool removed = false;
  auto authorize = [&]() -> base::Error {
    if (!available() || !st->grant->ledger->Active(st->id, Now())) return ErrState;
    return base::Error();
  };
  auto guard = [&](const SendOperation& send) -> base::Error {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(st->id);
    if (!available() || it == streams_.end() || it->second != st) {
      removed = available();
      return ErrState;
    }
    KESTRY_RETURN_IF_ERROR(send());
    return on_sent_locked ? on_sent_locked() : base::Error();
  };
  auto charge = [&]() -> base::Error { return reservation.Commit(Now()); };
  auto send = [&]() {
    return st->channel->SendFrameGuardedAdmitted(ctx, frame, authorize, guard, charge);
  };
  base::Error err = via ? via(send) : send();
  if (err) {
    // A stream this side closed (revocation, expiry) while the frame was on
    // its way is a refusal, not a broken session.
    bool retired;
    {
      std::lock_guard<std::mutex> lock(mu_);
      retired = available() && streams_.find(st->id) == streams_.end();
    }
    if (removed || retired) return ErrState;
    fail(err);
  }
  return err;
}

base::Error Session::publishMessage(const std::shared_ptr<Stream>& stream, Message event,
                                    bool* quiet) {
  return publish<Message>(stream, messages_, std::move(event), ErrMessageConsumerTimeout, quiet,
                          [](Message& m) { base::Wipe(m.Text); });
}

void Session::receiveStream(std::shared_ptr<Stream> st) {
  const uint32_t peer_direction = 3 - direction_;
  auto close_quietly = [&] {
    CloseList closes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = streams_.find(st->id);
      if (it != streams_.end() && it->second == st) closeStreamLocked(st, closes);
    }
    return closeChannels(closes);
  };
  for (;;) {
    auto frame = st->channel->IncomingFrames().Pop(*life_);
    if (!frame.ok()) {
      if (base::Is(frame.error(), base::ErrQueueClosed)) {
        if (base::Error err = close_quietly()) fail(err);
      }
      return;
    }
    base::Bytes& f = *frame;
    if (!available() || !receive_rate_.Allow(int64_t(f.size()))) {
      base::Wipe(f);
      fail(ErrState);
      return;
    }
    // The producing side never receives on its own diagnostics stream. A
    // longer frame never gets here past the channel's receive bound; the
    // length test is a second guard.
    if (st->receive_pacer && (st->producer_pacer || f.size() > dh::MaxFrameBytes)) {
      base::Wipe(f);
      fail(ErrState);
      return;
    }
    const Time now = Now();
    auto reservation = st->grant->ledger->Reserve(st->id, peer_direction, int64_t(f.size()), now);
    if (!reservation.ok()) {
      base::Wipe(f);
      bool retired;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = streams_.find(st->id);
        retired = it == streams_.end() || it->second != st || !(st->grant->expires > now);
      }
      if (retired && base::Is(reservation.error(), featureledger::ErrAuthority)) {
        // The grant has just expired (or the stream was closed) on this
        // side's clock: close the stream, keep the session.
        if (base::Error err = close_quietly()) fail(err);
        return;
      }
      fail(reservation.error());
      return;
    }
    if (st->feature_receive) {
      // Diagnostics frames pass the pacer first; the other features open
      // the frame directly.
      PublishStep publish_step;
      base::Error err =
          st->receive_pacer
              ? st->receive_pacer->Receive(
                    [this, st](PacerTime) { return streamLive(st); },
                    [&]() -> base::Error { return st->feature_receive(st, f, &publish_step); })
              : st->feature_receive(st, f, &publish_step);
      base::Wipe(f);
      if (!err) err = reservation->Commit(Now());
      reservation->Release();
      if (err) {
        // A stream this side closed meanwhile, or one a diagnostics receiver
        // ended at its own idle or duration limit (the sweep would close it
        // a moment later): end the stream, keep the session.
        const bool limit =
            base::Is(err, dh::ErrIdleTimeout) || base::Is(err, dh::ErrDurationExceeded) ||
            base::Is(err, nd::ErrIdleTimeout) || base::Is(err, nd::ErrDurationExceeded) ||
            base::Is(err, ss::ErrIdleTimeout) || base::Is(err, ss::ErrDurationExceeded);
        if ((base::Is(err, ErrState) && !streamLive(st)) || (st->receive_pacer && limit)) {
          if (base::Error cerr = close_quietly()) fail(cerr);
          return;
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          auto it = streams_.find(st->id);
          if (it == streams_.end() || it->second != st) return;  // closed under us
        }
        fail(err);
        return;
      }
      if (!available()) {
        fail(ErrState);
        return;
      }
      bool quiet = false;
      if (publish_step) {
        if (base::Error perr = publish_step(&quiet)) {
          if (!quiet && !life_->IsDone()) fail(perr);
          return;
        }
      }
      continue;
    }
    auto text = st->receiver->Open(f);
    base::Wipe(f);
    base::Error err;
    if (text.ok()) err = reservation->Commit(Now());
    reservation->Release();
    if (!text.ok() || err) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = streams_.find(st->id);
        if (it == streams_.end() || it->second != st) return;  // closed under us
      }
      fail(text.ok() ? err : text.error());
      return;
    }
    Message m{st->id, std::string(text->view().begin(), text->view().end())};
    if (!available()) {
      base::Wipe(m.Text);
      fail(ErrState);
      return;
    }
    bool quiet = false;
    if (base::Error perr = publishMessage(st, std::move(m), &quiet)) {
      if (!quiet && !life_->IsDone()) fail(perr);
      return;
    }
  }
}

// ---- Device health ----

PacerTime Session::diagnosticNow() const {
  return timings_.DiagnosticClock ? timings_.DiagnosticClock() : std::chrono::steady_clock::now();
}

bool Session::streamLive(const std::shared_ptr<Stream>& stream) {
  if (!stream || !stream->grant || !stream->grant->ledger || !peer_) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(stream->id);
  return available() && it != streams_.end() && it->second == stream &&
         stream->grant->ledger->Active(stream->id, Now());
}

base::Result<base::SecretBytes> Session::featureRootKeyLocked(const fc::Grant& grant) {
  return DeriveFeatureRootKey(root_.view(), attempt_.view(), generation_, grant.Feature,
                              grant.GrantID);
}

void Session::buildPacingLocked(const std::shared_ptr<Stream>& st, bool producer,
                                uint32_t interval_ms) {
  const milliseconds interval(interval_ms);
  st->receive_pacer = std::make_unique<ReceivePacer>(life_, timings_.DiagnosticClock, interval);
  if (producer) {
    st->producer_pacer = std::make_unique<ProducerPacer>(life_, timings_.DiagnosticClock, interval);
  }
  // One collect per interval, starting full.
  const double rate = interval.count() > 0 ? 1000.0 / double(interval.count())
                                           : std::numeric_limits<double>::infinity();
  st->diagnostic_rate = std::make_unique<base::TokenBucket>(rate, 1, timings_.DiagnosticClock);
  st->activity = diagnosticNow();
}

template <typename Receiver, typename Sender, typename Event, typename MakeSender,
          typename WipeEvent>
base::Error Session::attachSnapshotStreamLocked(
    const std::shared_ptr<Stream>& st, bool producer, uint32_t interval_ms,
    std::unique_ptr<Receiver> receiver, MakeSender make_sender,
    std::unique_ptr<Receiver>& receiver_slot, std::unique_ptr<Sender>& sender_slot,
    base::Queue<Event>& queue, const base::Error& timeout, WipeEvent wipe) {
  std::unique_ptr<Sender> sender;
  if (producer) {
    auto made = make_sender();
    if (!made.ok()) {
      receiver->Close();
      return made.error();
    }
    sender = std::move(*made);
  }
  // The stream's channel carries frames of at most 1024 bytes either way and
  // holds at most 4 unread: the Peer closes it on anything beyond that.
  if (base::Error err =
          peer_->LimitStreamReceive(st->id, kDiagnosticFrameBytes, kDiagnosticQueuedFrames)) {
    receiver->Close();
    if (sender) sender->Close();
    return err;
  }
  sender_slot = std::move(sender);
  receiver_slot = std::move(receiver);
  Receiver* rx = receiver_slot.get();
  st->feature_receive = [this, rx, &queue, timeout, wipe](const std::shared_ptr<Stream>& s,
                                                          base::ByteView frame,
                                                          PublishStep* out) -> base::Error {
    auto got = rx->Receive(frame);
    if (!got.ok()) return got.error();
    *out = [this, s, &queue, timeout, wipe, snap = std::move(*got)](bool* quiet) mutable {
      touch(s);
      return publish<Event>(s, queue, Event{s->id, std::move(snap)}, timeout, quiet, wipe);
    };
    return base::Error();
  };
  buildPacingLocked(st, producer, interval_ms);
  return base::Error();
}

base::Error Session::buildHealthStreamLocked(const std::shared_ptr<Stream>& st) {
  KESTRY_ASSIGN_OR_RETURN(dh::ResourceDescriptor d,
                          dh::UnmarshalResourceDescriptor(st->grant->grant.ResourceDescriptor));
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes key, featureRootKeyLocked(st->grant->grant));
  dh::Context c;
  c.Generation = generation_;
  c.GrantID = st->grant->grant.GrantID;
  c.LaneID = st->id;
  c.Direction = d.ProducerDirection;
  c.HealthID = d.HealthID;
  c.HealthGeneration = d.HealthGeneration;
  c.FieldSet = d.FieldSet;
  c.MinimumIntervalMS = d.MinimumIntervalMS;
  c.MaximumSnapshots = d.MaximumSnapshots;
  const dh::Clock clock = timings_.DiagnosticClock;
  dh::ReceiverContext rc;
  rc.Context = c;
  rc.ProducerDirection = d.ProducerDirection;
  KESTRY_ASSIGN_OR_RETURN(auto receiver, dh::NewReceiverWithClock(key.view(), rc, clock));
  return attachSnapshotStreamLocked(
      st, d.ProducerDirection == direction_, d.MinimumIntervalMS, std::move(receiver),
      [&] { return dh::NewSenderWithClock(key.view(), c, clock); }, st->health_receiver,
      st->health_sender, health_, ErrHealthConsumerTimeout, [](HealthEvent&) {});
}

base::Error Session::buildNetworkStreamLocked(const std::shared_ptr<Stream>& st) {
  KESTRY_ASSIGN_OR_RETURN(nd::ResourceDescriptor d,
                          nd::UnmarshalResourceDescriptor(st->grant->grant.ResourceDescriptor));
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes key, featureRootKeyLocked(st->grant->grant));
  nd::Context c;
  c.Generation = generation_;
  c.GrantID = st->grant->grant.GrantID;
  c.LaneID = st->id;
  c.Direction = d.ProducerDirection;
  c.DiagnosticsID = d.DiagnosticsID;
  c.DiagnosticsGeneration = d.DiagnosticsGeneration;
  c.OperationSet = d.OperationSet;
  c.MinimumIntervalMS = d.MinimumIntervalMS;
  c.MaximumSnapshots = d.MaximumSnapshots;
  const nd::Clock clock = timings_.DiagnosticClock;
  nd::ReceiverContext rc;
  rc.Context = c;
  rc.ProducerDirection = d.ProducerDirection;
  KESTRY_ASSIGN_OR_RETURN(auto receiver, nd::NewReceiverWithClock(key.view(), rc, clock));
  return attachSnapshotStreamLocked(
      st, d.ProducerDirection == direction_, d.MinimumIntervalMS, std::move(receiver),
      [&] { return nd::NewSenderWithClockAndRevision(key.view(), c, clock, 1); },
      st->network_receiver, st->network_sender, network_, ErrNetworkConsumerTimeout,
      [](NetworkEvent&) {});
}

base::Error Session::buildServiceStreamLocked(const std::shared_ptr<Stream>& st) {
  KESTRY_ASSIGN_OR_RETURN(ss::ResourceDescriptor d,
                          ss::UnmarshalResourceDescriptor(st->grant->grant.ResourceDescriptor));
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes key, featureRootKeyLocked(st->grant->grant));
  ss::Context c;
  c.Generation = generation_;
  c.GrantID = st->grant->grant.GrantID;
  c.LaneID = st->id;
  c.Direction = d.ProducerDirection;
  c.StatusID = d.StatusID;
  c.StatusGeneration = d.StatusGeneration;
  c.ServiceIdentifier = d.ServiceIdentifier;
  c.FieldSet = d.FieldSet;
  c.MinimumIntervalMS = d.MinimumIntervalMS;
  c.MaximumSnapshots = d.MaximumSnapshots;
  c.MaximumSealedBytes = d.MaximumSealedBytes;
  const ss::Clock clock = timings_.DiagnosticClock;
  ss::ReceiverContext rc;
  rc.Context = c;
  rc.ProducerDirection = d.ProducerDirection;
  KESTRY_ASSIGN_OR_RETURN(auto receiver, ss::NewReceiverWithClock(key.view(), rc, clock));
  return attachSnapshotStreamLocked(
      st, d.ProducerDirection == direction_, d.MinimumIntervalMS, std::move(receiver),
      [&] { return ss::NewSenderWithClockAndRevision(key.view(), c, clock, 1); },
      st->service_receiver, st->service_sender, service_, ErrServiceConsumerTimeout,
      [](ServiceEvent& e) {
        base::Wipe(e.StreamID);
        base::Wipe(e.State.StatusID);
      });
}

void Session::touch(const std::shared_ptr<Stream>& st) {
  std::lock_guard<std::mutex> lock(mu_);
  st->activity = diagnosticNow();
}

base::Result<base::Bytes> Session::RequestHealth() {
  dh::ResourceDescriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.HealthID, base::crypto::RandomBytes(dh::IDBytes));
  d.HealthGeneration = 1;
  d.ProducerDirection = 3 - direction_;
  d.FieldSet = dh::FieldSetV1;
  d.MinimumIntervalMS = 5000;
  d.MaximumSnapshots = 12;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, dh::MarshalResourceDescriptor(d));
  return requestFeature(fc::DeviceHealthRead, descriptor, 65536);
}

base::Result<base::Bytes> Session::RequestNetwork() {
  nd::ResourceDescriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.DiagnosticsID, base::crypto::RandomBytes(kIDBytes));
  d.DiagnosticsGeneration = 1;
  d.ProducerDirection = 3 - direction_;
  d.OperationSet = nd::OperationCurrentSessionPath;
  d.MinimumIntervalMS = 1000;
  d.MaximumSnapshots = 120;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, nd::MarshalResourceDescriptor(d));
  return requestFeature(fc::NetworkDiagnosticsRead, descriptor, 524288);
}

base::Result<base::Bytes> Session::RequestService() {
  ss::ResourceDescriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.StatusID, base::crypto::RandomBytes(kIDBytes));
  d.StatusGeneration = 1;
  d.ProducerDirection = 3 - direction_;
  d.ServiceIdentifier = ss::ServiceKestryRuntime;
  d.FieldSet = ss::FieldSetV1;
  d.MinimumIntervalMS = 1000;
  d.MaximumSnapshots = 300;
  d.MaximumSealedBytes = 262144;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, ss::MarshalResourceDescriptor(d));
  return requestFeature(fc::ServiceStatusRead, descriptor, 262144);
}

base::Result<base::Bytes> Session::OpenHealthStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::DeviceHealthRead);
}

base::Result<base::Bytes> Session::OpenNetworkStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::NetworkDiagnosticsRead);
}

base::Result<base::Bytes> Session::OpenServiceStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::ServiceStatusRead);
}

std::vector<base::Bytes> Session::collectible(fc::Feature feature) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<base::Bytes> out;
  if (!available()) return out;
  const Time now = Now();
  for (auto& [id, st] : streams_) {
    if (st->grant->grant.Feature == feature && st->producer_pacer && st->channel && st->accepted &&
        st->grant->ledger->Active(id, now)) {
      out.push_back(id);
    }
  }
  return out;
}

std::vector<base::Bytes> Session::CollectibleHealthStreams() {
  return collectible(fc::DeviceHealthRead);
}

std::vector<base::Bytes> Session::CollectibleNetworkStreams() {
  return collectible(fc::NetworkDiagnosticsRead);
}

std::vector<base::Bytes> Session::CollectibleServiceStreams() {
  return collectible(fc::ServiceStatusRead);
}

namespace {

// What the network collector reads of this connection: the link tells
// whether it is direct; it exposes no selected pair, which the collector
// reports as an unavailable snapshot.

}  // namespace

base::Error Session::CollectHealth(base::ByteView stream_id) {
  return collectDiagnostic(stream_id, fc::DeviceHealthRead, dh::ErrIntervalNotElapsed,
                           [](const base::Context* ctx, Stream& st) {
                             devicehealth::Adapter adapter = devicehealth::NewAdapter();
                             return adapter.CollectAndSeal(ctx, *st.health_sender);
                           });
}

base::Error Session::CollectNetwork(base::ByteView stream_id) {
  return collectDiagnostic(stream_id, fc::NetworkDiagnosticsRead, nd::ErrIntervalNotElapsed,
                           [this](const base::Context* ctx, Stream& st) {
                             auto source = peer_->NewPathSource();
                             networkdiagnostics::Adapter adapter(source.get());
                             return adapter.CollectAndSeal(ctx, *st.network_sender);
                           });
}

base::Error Session::CollectService(base::ByteView stream_id) {
  return collectDiagnostic(
      stream_id, fc::ServiceStatusRead, ss::ErrIntervalNotElapsed,
      [this](const base::Context* ctx, Stream& st) -> base::Result<base::Bytes> {
        servicestatus::Adapter adapter = servicestatus::NewAdapter();
        auto sealed = adapter.CollectAndSeal(ctx, st.service_sender.get());
        // A source that could not be cleaned up ends the session as well.
        if (!sealed.ok() && base::Is(sealed.error(), servicestatus::ErrCleanupFailed)) {
          fail(sealed.error());
        }
        return sealed;
      });
}

base::Error Session::collectDiagnostic(base::ByteView stream_id, fc::Feature feature,
                                       const base::Error& interval_refusal, const SealFunc& seal) {
  std::unique_lock<std::mutex> op(operation_, std::try_to_lock);
  if (!op.owns_lock()) return ErrState;
  if (stream_id.size() != kIDBytes) return ErrState;
  std::shared_ptr<Stream> st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(Key(stream_id));
    if (it == streams_.end() || it->second->grant->grant.Feature != feature ||
        !it->second->producer_pacer || !it->second->channel || !it->second->accepted ||
        !available() || !it->second->grant->ledger->Active(it->first, Now())) {
      return ErrState;
    }
    st = it->second;
  }
  // Nothing is collected or sealed before the producer pacer would let the
  // frame go out at once: a frame sealed early would wait for the pacer past
  // the send deadline. (The pacer's lock comes before mu_.)
  if (!st->producer_pacer->ReadyNow() || !st->diagnostic_rate->Allow(1)) {
    return interval_refusal;
  }
  const Time start = Now();
  if (st->grant->expires - start < timings_.GrantTail) return ErrState;
  const Time deadline = std::min(st->grant->expires, start + timings_.SendDeadline);
  auto [ctx, cancel] = base::WithDeadline(life_, deadline);
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  // A refused collection or seal leaves the session as it was.
  KESTRY_ASSIGN_OR_RETURN(base::Bytes sealed, seal(ctx.get(), *st));
  struct WipeOnExit {
    base::Bytes& b;
    ~WipeOnExit() { base::Wipe(b); }
  } wipe{sealed};
  auto reservation = st->grant->ledger->Reserve(st->id, direction_, int64_t(sealed.size()), Now());
  if (!reservation.ok()) {
    fail(reservation.error());
    return reservation.error();
  }
  struct ReleaseOnExit {
    featureledger::Reservation& r;
    ~ReleaseOnExit() { r.Release(); }
  } release{*reservation};
  if (base::Error err = send_rate_.Wait(*ctx, int64_t(sealed.size()))) {
    fail(err);
    return err;
  }
  base::Error err = guardedSend(
      *ctx, st, sealed, *reservation,
      [&]() {
        st->activity = diagnosticNow();
        // What went out may go into a bundle later; a capture failure fails
        // the send.
        return captureDiagnosticLocked(st, sealed);
      },
      [&](const std::function<base::Error()>& send) {
        return st->producer_pacer->Send(
            *ctx, [this, st](PacerTime) { return streamLive(st); }, send);
      });
  return err;
}

// ---- Log tail ----

base::Error Session::buildLogStreamLocked(const std::shared_ptr<Stream>& st) {
  KESTRY_ASSIGN_OR_RETURN(lt::ResourceDescriptor d,
                          lt::UnmarshalResourceDescriptor(st->grant->grant.ResourceDescriptor));
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes key, featureRootKeyLocked(st->grant->grant));
  lt::ReceiverContext rc;
  rc.Context.Generation = generation_;
  rc.Context.GrantID = st->grant->grant.GrantID;
  rc.Context.LaneID = st->id;
  rc.Context.Direction = d.ProducerDirection;
  rc.Context.TailID = d.TailID;
  rc.Context.TailGeneration = d.TailGeneration;
  rc.Context.SourceIdentifier = d.SourceIdentifier;
  rc.Context.FieldSet = d.FieldSet;
  rc.Context.MinimumIntervalMS = d.MinimumIntervalMS;
  rc.Context.MaximumEvents = d.MaximumEvents;
  rc.Context.MaximumSealedBytes = d.MaximumSealedBytes;
  rc.Context.SourceGeneration = 1;
  rc.ProducerDirection = d.ProducerDirection;
  KESTRY_ASSIGN_OR_RETURN(auto receiver,
                          lt::NewReceiverWithClock(key.view(), rc, timings_.DiagnosticClock));
  const bool producer = d.ProducerDirection == direction_;
  if (producer) {
    if (!log_catalog_) {
      receiver->Close();
      return logtail::ErrSourceUnavailable;
    }
    logtail::Options o;
    o.TailID = d.TailID;
    o.TailGeneration = d.TailGeneration;
    o.ProducerDirection = direction_;
    o.MinimumEventInterval = milliseconds(d.MinimumIntervalMS);
    o.MaximumEventCount = d.MaximumEvents;
    o.MaximumTotalSealedBytes = d.MaximumSealedBytes;
    auto source = logtail::NewSourceWithOptions(log_catalog_, 1, o);
    if (!source.ok()) {
      receiver->Close();
      return source.error();
    }
    auto adapter = logtail::NewAdapterWithClock(*source, key.view(), rc, timings_.DiagnosticClock);
    if (!adapter.ok()) {
      receiver->Close();
      base::Error close_err = *source ? (*source)->Close() : base::Error();
      return base::Join(adapter.error(), close_err);
    }
    st->log_producer = std::move(*adapter);
  }
  if (base::Error err =
          peer_->LimitStreamReceive(st->id, kDiagnosticFrameBytes, kDiagnosticQueuedFrames)) {
    receiver->Close();
    if (!st->log_producer) return err;
    base::Error close_err = st->log_producer->Close();
    st->log_producer.reset();
    return base::Join(err, close_err);
  }
  st->log_receiver = std::move(receiver);
  lt::Receiver* rx = st->log_receiver.get();
  st->feature_receive = [this, rx](const std::shared_ptr<Stream>& s, base::ByteView frame,
                                   PublishStep* out) -> base::Error {
    auto got = rx->Receive(frame);
    if (!got.ok()) return got.error();
    *out = [this, s, event = std::move(*got)](bool* quiet) mutable {
      base::Error err = publish<LogEvent>(s, logs_, LogEvent{s->id, std::move(event)},
                                          ErrLogConsumerTimeout, quiet, [](LogEvent& e) {
                                            base::Wipe(e.StreamID);
                                            base::Wipe(e.Event.TailID);
                                          });
      if (!err) touch(s);
      return err;
    };
    return base::Error();
  };
  const milliseconds interval(d.MinimumIntervalMS);
  st->receive_pacer = std::make_unique<ReceivePacer>(life_, timings_.DiagnosticClock, interval);
  if (producer) {
    st->producer_pacer = std::make_unique<ProducerPacer>(life_, timings_.DiagnosticClock, interval);
  }
  st->activity = diagnosticNow();
  return base::Error();
}

base::Result<base::Bytes> Session::RequestLog(uint32_t max_bytes) {
  if (max_bytes == 0 || max_bytes > 65536) return ErrState;
  lt::ResourceDescriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.TailID, base::crypto::RandomBytes(kIDBytes));
  d.TailGeneration = 1;
  d.ProducerDirection = 3 - direction_;
  d.SourceIdentifier = lt::SourceKestryRuntime;
  d.FieldSet = lt::FieldSetStructuredSafe;
  d.MinimumIntervalMS = 50;
  d.MaximumEvents = 256;
  d.MaximumSealedBytes = max_bytes;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, lt::MarshalResourceDescriptor(d));
  return requestFeature(fc::LogTail, descriptor, max_bytes);
}

base::Result<base::Bytes> Session::OpenLogStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::LogTail);
}

std::vector<base::Bytes> Session::CollectibleLogStreams() { return collectible(fc::LogTail); }

base::Result<bool> Session::CollectLog(base::ByteView stream_id) {
  std::unique_lock<std::mutex> op(operation_, std::try_to_lock);
  if (!op.owns_lock()) return ErrState;
  if (stream_id.size() != kIDBytes) return ErrState;
  std::shared_ptr<Stream> st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(Key(stream_id));
    if (it == streams_.end() || !it->second->log_producer || !it->second->channel ||
        !it->second->accepted || !available() ||
        !it->second->grant->ledger->Active(it->first, Now())) {
      return ErrState;
    }
    st = it->second;
    if (st->log_pressure) return logtail::ErrAdapterPressure;
    if (st->log_stopped) return st->log_stopped;
  }
  // The frame must not be sealed before the pacer lets it out at once.
  if (!st->producer_pacer->ReadyNow()) return false;
  const Time start = Now();
  if (st->grant->expires - start < timings_.GrantTail) return ErrState;
  const Time deadline = std::min(st->grant->expires, start + timings_.SendDeadline);
  auto [ctx, cancel] = base::WithDeadline(life_, deadline);
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  // The budget must hold a frame of the largest size before anything is
  // sealed: a sealed event that cannot be sent would be lost. Not fitting is
  // a refusal; the session goes on.
  KESTRY_ASSIGN_OR_RETURN(
      featureledger::Reservation probe,
      st->grant->ledger->Reserve(st->id, direction_, int64_t(lt::MaxFrameBytes), start));
  struct ReleaseProbe {
    featureledger::Reservation& r;
    ~ReleaseProbe() { r.Release(); }
  } release_probe{probe};
  auto collected = st->log_producer->CollectAndSeal(ctx.get());
  if (!collected.ok()) {
    const base::Error err = collected.error();
    // Pressure and every other local source condition (a file gone during
    // rotation, an over-long line, a sender limit) end this stream's
    // production only.
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = streams_.find(st->id);
      if (it != streams_.end() && it->second == st) {
        if (base::Is(err, logtail::ErrAdapterPressure)) {
          st->log_pressure = true;
        } else {
          st->log_stopped = err;
        }
      }
    }
    base::Error close_err = st->log_producer->Close();
    return base::Join(err, close_err);
  }
  if (!collected->second) return false;
  base::Bytes& sealed = collected->first;
  struct WipeOnExit {
    base::Bytes& b;
    ~WipeOnExit() { base::Wipe(b); }
  } wipe{sealed};
  probe.Release();
  auto reservation = st->grant->ledger->Reserve(st->id, direction_, int64_t(sealed.size()), Now());
  if (!reservation.ok()) {
    fail(reservation.error());
    return reservation.error();
  }
  struct ReleaseOnExit {
    featureledger::Reservation& r;
    ~ReleaseOnExit() { r.Release(); }
  } release{*reservation};
  if (base::Error err = send_rate_.Wait(*ctx, int64_t(sealed.size()))) {
    fail(err);
    return err;
  }
  base::Error err = guardedSend(
      *ctx, st, sealed, *reservation,
      [&]() {
        st->activity = diagnosticNow();
        // What went out may go into a bundle later; a capture failure fails
        // the send.
        return captureDiagnosticLocked(st, sealed);
      },
      [&](const std::function<base::Error()>& send) {
        return st->producer_pacer->Send(
            *ctx, [this, st](PacerTime) { return streamLive(st); }, send);
      });
  if (err) return err;
  return true;
}

}  // namespace kestry::peersession
