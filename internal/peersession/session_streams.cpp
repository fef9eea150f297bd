// The stream table and its channels: opening a feature stream under a grant,
// accepting the peer's channels, the housekeeping tick, the guarded send every
// stream feature shares, and the receive loop with its hand-off to the
// feature (or, for message streams, to the message queue).
#include <algorithm>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/peersession/family.h"
#include "internal/peersession/session.h"
#include "internal/peersession/session_internal.h"
#include "internal/protocol/keycontext/keycontext.h"
#include "internal/protocol/peerstream/peerstream.h"

namespace kestry::peersession {

namespace ps = protocol::peerstream;

// ---- Streams ----

base::Result<std::shared_ptr<Session::Stream>> Session::newStreamLocked(
    base::ByteView id, const std::shared_ptr<Granted>& grant, bool incoming, Time now) {
  // Lanes, and features this session does not carry, are refused before
  // anything is opened.
  const fc::Feature feature = grant->grant.Feature;
  const FeatureRule* rule = FindFeatureRule(feature);
  if (!rule || rule->lanes || id.size() != kIDBytes || streams_.size() >= kTableLimit ||
      !available() || hasSeen(seen_streams_, now, Key(id))) {
    return ErrState;
  }
  KESTRY_RETURN_IF_ERROR(grant->ledger->OpenStream(id, now));
  auto st = std::make_shared<Stream>();
  st->id = Key(id);
  st->grant = grant;
  st->incoming = incoming;
  if (Family* family = familyFor(feature)) {
    base::Error err = family->BuildStreamLocked(st);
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
  base::MutexLock lock(mu_);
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
  lock.Unlock();
  if (base::Error err = closeChannels(closes)) {
    fail(err);
    return err;
  }
  return made;
}

base::Result<base::Bytes> Session::openFeatureStream(base::ByteView grant_id, fc::Feature feature) {
  if (!operation_.try_lock()) return ErrState;
  base::MutexLock op(operation_, std::adopt_lock);
  if (grant_id.size() != kIDBytes) return ErrState;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes id, base::crypto::RandomBytes(kIDBytes));
  KESTRY_ASSIGN_OR_RETURN(
      std::shared_ptr<Stream> st,
      newOutgoing(grant_id, feature, [&](const std::shared_ptr<Granted>& grant, Time now) {
        mu_.AssertHeld();  // newOutgoing calls it under mu_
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
    base::MutexLock lock(mu_);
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
    base::MutexLock lock(mu_);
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

namespace {

// Why the session ends when the peer stops handing over channels. A closed
// queue means the peer itself has ended, which closed the control channel
// with it: the session ends as it does when the control loop sees that
// first, whichever of the two loops wins.
base::Error acceptEnded(const base::Error& err) {
  return base::Is(err, base::ErrQueueClosed) ? ErrControlClosed : ErrState;
}

}  // namespace

void Session::streamLoop() {
  Time next = Now() + timings_.Tick;
  for (;;) {
    if (life_->IsDone()) return;
    const int which = base::WaitAny(
        {&life_->Done(), &peer_->IncomingStreamsReady(), &peer_->IncomingDatagramsReady()}, next);
    if (which == 0) return;
    if (which == 2) {
      auto lane = peer_->TryAcceptDatagram();
      if (!lane.ok()) {
        fail(acceptEnded(lane.error()));
        return;
      }
      if (*lane && lane_family_) {
        lane_family_->AcceptDatagram(*lane);
      } else if (*lane) {
        // No family here takes lanes, so the peer cannot have opened one.
        (*lane)->Close().IgnoreError();
        fail(ErrState);
        return;
      }
      if (life_->IsDone()) return;
      continue;
    }
    if (which == 1) {
      auto ch = peer_->TryAcceptStream();
      if (!ch.ok()) {
        fail(acceptEnded(ch.error()));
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
    base::MutexLock lock(mu_);
    pruneLocked(now, closes);
    for (auto& family : families_) family->TickLocked(now, closes);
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
    base::MutexLock lock(mu_);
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

base::Result<std::shared_ptr<Session::Stream>> Session::sendStream(base::ByteView stream_id,
                                                                   const SendFits& fits) {
  if (stream_id.size() != kIDBytes) return ErrState;
  std::shared_ptr<Stream> st;
  {
    base::MutexLock lock(mu_);
    const Time now = Now();
    auto it = streams_.find(Key(stream_id));
    if (!available() || it == streams_.end() || !it->second->accepted || !it->second->channel ||
        !fits(*it->second) || sendRetiredLocked(*it->second, now)) {
      return ErrState;
    }
    st = it->second;
  }
  // The peer's copy of the grant may run out first.
  if (st->grant->expires - Now() < timings_.GrantTail) return ErrState;
  if (send_lookup_hook_) send_lookup_hook_(st->id);
  return st;
}

bool Session::sendRetiredLocked(const Stream& st, Time now) {
  auto it = streams_.find(st.id);
  if (it == streams_.end() || it->second.get() != &st || !st.grant->ledger->Active(st.id, now)) {
    return true;
  }
  Family* family = familyFor(st.grant->grant.Feature);
  return family ? family->SendRetiredLocked(st, now) : st.channel && st.channel->Closing();
}

bool Session::sendRetired(const std::shared_ptr<Stream>& st) {
  base::MutexLock lock(mu_);
  return available() && sendRetiredLocked(*st, Now());
}

base::Error Session::sendFailure(const std::shared_ptr<Stream>& st, base::Error err, bool fatal) {
  if (!err) return err;
  const bool retired = sendRetired(st);
  // A revoke, an expiry or the peer's close that overtook the send: the
  // same refusal, every time, as a stream that is not there, and no fault
  // of the session. The record's ends may have been closed under the send
  // at any step, so whatever failed says nothing more.
  if (retired) return ErrState;
  if (fatal) fail(err);
  return err;
}

// ---- Messages ----

base::Error Session::SendMessage(base::ByteView stream_id, std::string_view text) {
  if (!operation_.try_lock()) return ErrState;
  base::MutexLock op(operation_, std::adopt_lock);
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<Stream> st,
                          sendStream(stream_id, [](const Stream& s) { return bool(s.sender); }));
  const Time start = Now();
  auto length = st->sender->EncodedLength(text);
  if (!length.ok()) return sendFailure(st, length.error(), false);
  const size_t size = *length;
  auto reservation = st->grant->ledger->Reserve(st->id, direction_, int64_t(size), start);
  if (!reservation.ok()) return sendFailure(st, reservation.error(), false);
  ReleaseOnExit release{*reservation};
  const Time deadline = std::min(st->grant->expires, start + timings_.SendDeadline);
  auto [ctx, cancel] = base::WithDeadline(life_, deadline);
  CancelOnExit cancel_on_exit{cancel};
  if (base::Error err = send_rate_.Wait(*ctx, int64_t(size))) return sendFailure(st, err, false);
  if (!available()) return ErrState;
  auto sealed = st->sender->Seal(text);
  if (!sealed.ok()) return sendFailure(st, sealed.error(), true);
  WipeOnExit wipe{*sealed};
  if (sealed->size() != size) return sendFailure(st, ErrState, true);
  return guardedSend(*ctx, st, *sealed, *reservation);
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
    base::MutexLock lock(mu_);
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
  if (err && removed) return ErrState;
  return sendFailure(st, err, true);
}

base::Error Session::publishMessage(const std::shared_ptr<Stream>& stream, Message event,
                                    bool* quiet) {
  return publish<Message>(stream, messages_, std::move(event), ErrMessageConsumerTimeout, quiet,
                          [](Message& m) { base::Wipe(m.Text); });
}

PacerTime Session::diagnosticNow() const {
  return timings_.DiagnosticClock ? timings_.DiagnosticClock() : std::chrono::steady_clock::now();
}

bool Session::streamLive(const std::shared_ptr<Stream>& stream) {
  if (!stream || !stream->grant || !stream->grant->ledger || !peer_) return false;
  base::MutexLock lock(mu_);
  auto it = streams_.find(stream->id);
  return available() && it != streams_.end() && it->second == stream &&
         stream->grant->ledger->Active(stream->id, Now());
}

base::Result<base::SecretBytes> Session::featureRootKeyLocked(const fc::Grant& grant) {
  return DeriveFeatureRootKey(root_.view(), attempt_.view(), generation_, grant.Feature,
                              grant.GrantID);
}

void Session::receiveStream(std::shared_ptr<Stream> st) {
  const uint32_t peer_direction = 3 - direction_;
  // Null for message streams, the session's own.
  Family* const family = familyFor(st->grant->grant.Feature);
  auto close_quietly = [&] {
    CloseList closes;
    {
      base::MutexLock lock(mu_);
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
    if (family && !family->FrameAllowed(*st, f.size())) {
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
        base::MutexLock lock(mu_);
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
      // The family opens the frame, through its pacer where it has one.
      PublishStep publish_step;
      base::Error err = family->ReceiveFrame(
          st, [&]() -> base::Error { return st->feature_receive(*this, st, f, &publish_step); });
      base::Wipe(f);
      if (!err) err = reservation->Commit(Now());
      reservation->Release();
      if (err) {
        // A stream this side closed meanwhile, or one whose receiver ended
        // at its own limit (the sweep would close it a moment later): end
        // the stream, keep the session. Whatever failed on a stream that
        // was revoked, has expired or was closed meanwhile (its receiver
        // closed with it) says nothing about the peer.
        if (!streamLive(st) || family->ReceiveLimit(*st, err)) {
          if (base::Error cerr = close_quietly()) fail(cerr);
          return;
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
        if (base::Error perr = publish_step(*this, &quiet)) {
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
      if (!streamLive(st)) {
        if (base::Error cerr = close_quietly()) fail(cerr);
        return;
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

}  // namespace kestry::peersession
