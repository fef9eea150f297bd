// Shared-cursor lanes: one unordered datagram lane per grant of feature
// 1538, opened with the lane-control records 112 to 115 on the control
// channel and carrying sealed cursor samples both ways. Only the newest
// sample matters: the channel keeps the newest unread frame, the session the
// newest accepted sample, and a sample that meets a full send buffer is
// dropped.
//
// A lane is an entry of the stream table (it counts against its capacity,
// uses the grant's ledger and is closed by closeStreamLocked); its `state`
// holds what is particular to it.
#include "internal/peersession/cursor/cursor.h"

#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/peersession/family.h"
#include "internal/peersession/session.h"
#include "internal/peersession/session_internal.h"
#include "internal/protocol/peerdatagram/peerdatagram.h"
#include "internal/protocol/sharedcursor/sharedcursor.h"

namespace kestry::peersession::cursor {

namespace pd = protocol::peerdatagram;
namespace sc = protocol::sharedcursor;

namespace {

// Samples per second each way, with a burst of as many.
constexpr double kLaneRate = 120;
constexpr int64_t kLaneBurst = 120;
// Most bytes and frames one received frame may account for.
constexpr uint64_t kLaneReceiveBytes = 65536;
constexpr uint64_t kLaneReceiveFrames = 120;

// The stream-channel slot of a lane: closeStreamLocked hands every record's
// channel to the close list, which closes it after `s_.mu_` is released, so the
// lane's datagram channel is closed the same way as a stream's. It carries
// nothing itself.
class LaneCloseHandle final : public StreamLink {
 public:
  explicit LaneCloseHandle(std::shared_ptr<DatagramLink> lane) : lane_(std::move(lane)) {
    nothing_.Close();
  }
  base::Bytes StreamID() const override { return lane_->DatagramID(); }
  base::Queue<base::Bytes>& IncomingFrames() override { return nothing_; }
  base::Error SendFrameGuardedAdmitted(const base::Context&, base::ByteView, const AuthorizeFunc&,
                                       const GuardFunc&, const ChargeFunc&) override {
    return ErrState;
  }
  base::Error CloseWithReason(base::Error) override { return lane_->Close(); }
  bool Closing() const override { return lane_->Closing(); }

 private:
  std::shared_ptr<DatagramLink> lane_;
  base::Queue<base::Bytes> nothing_{1};
};

void WipeCursorEvent(CursorEvent& e) {
  base::Wipe(e.LaneID);
  base::Wipe(e.Sample.SurfaceID);
}

}  // namespace

PacerTime CursorFamily::cursorNow() const {
  return s_.timings_.CursorClock ? s_.timings_.CursorClock() : std::chrono::steady_clock::now();
}

bool CursorFamily::IdleLocked(const Stream& stream) {
  s_.mu_.AssertHeld();
  return Owns(stream) && StateOf(stream).activity.IdleAt(cursorNow(), s_.timings_.LaneIdle);
}

// ---- Requests and opening ----

base::Result<base::Bytes> CursorFamily::RequestCursor(uint32_t max_bytes) {
  if (!s_.peer_->DatagramChannelsEnabled()) return ErrState;
  sc::SurfaceDescriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.SurfaceID, base::crypto::RandomBytes(sc::IDBytes));
  d.SurfaceGeneration = 1;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, sc::MarshalSurfaceDescriptor(d));
  return s_.requestFeature(fc::CollabSharedCursor, descriptor, max_bytes);
}

base::Result<Family::StreamPtr> CursorFamily::newLaneLocked(base::ByteView id,
                                                            const std::shared_ptr<Granted>& grant,
                                                            bool incoming, Time now) {
  if (!s_.peer_->DatagramChannelsEnabled() || id.size() != kIDBytes ||
      grant->grant.Feature != fc::CollabSharedCursor || s_.streams_.size() >= kTableLimit ||
      !s_.available() || s_.hasSeen(s_.seen_streams_, now, Key(id))) {
    return ErrState;
  }
  // The descriptor is checked before the ledger admits the lane.
  KESTRY_RETURN_IF_ERROR(sc::UnmarshalSurfaceDescriptor(grant->grant.ResourceDescriptor).error());
  KESTRY_RETURN_IF_ERROR(grant->ledger->OpenStream(id, now));
  auto st = std::make_shared<Stream>();
  st->id = Key(id);
  st->grant = grant;
  st->incoming = incoming;
  st->lane = true;
  if (base::Error err = buildLaneLocked(st)) {
    grant->ledger->CloseStream(id);
    return err;
  }
  s_.rememberSeen(s_.seen_streams_, grant->expires, now, st->id);
  s_.streams_[st->id] = st;
  return st;
}

base::Error CursorFamily::buildLaneLocked(const StreamPtr& st) {
  KESTRY_ASSIGN_OR_RETURN(sc::SurfaceDescriptor d,
                          sc::UnmarshalSurfaceDescriptor(st->grant->grant.ResourceDescriptor));
  auto lane = std::make_shared<CursorLane>();
  lane->context.Context.Generation = s_.generation_;
  lane->context.Context.GrantID = st->grant->grant.GrantID;
  lane->context.Context.LaneID = st->id;
  lane->context.Context.Direction = s_.direction_;
  lane->context.SurfaceID = d.SurfaceID;
  lane->context.SurfaceGeneration = d.SurfaceGeneration;
  sc::ReceiverContext peer_context = lane->context;
  peer_context.Context.Direction = 3 - s_.direction_;
  KESTRY_ASSIGN_OR_RETURN(lane->sender, sc::NewSender(s_.root_.view(), lane->context, 1));
  auto receiver = sc::NewReceiver(s_.root_.view(), peer_context);
  if (!receiver.ok()) {
    lane->sender->Close();
    return receiver.error();
  }
  lane->receiver = std::move(*receiver);
  lane->send_rate =
      std::make_unique<base::TokenBucket>(kLaneRate, kLaneBurst, s_.timings_.CursorClock);
  lane->receive_rate =
      std::make_unique<base::TokenBucket>(kLaneRate, kLaneBurst, s_.timings_.CursorClock);
  lane->activity.Touch(cursorNow());
  st->state = std::move(lane);
  return base::Error();
}

base::Result<base::Bytes> CursorFamily::OpenCursorLane(base::ByteView grant_id) {
  if (!s_.operation_.try_lock()) return ErrState;
  base::MutexLock op(s_.operation_, std::adopt_lock);
  if (grant_id.size() != kIDBytes) return ErrState;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes id, base::crypto::RandomBytes(kIDBytes));
  KESTRY_ASSIGN_OR_RETURN(
      std::shared_ptr<Stream> st,
      s_.newOutgoing(grant_id, fc::CollabSharedCursor,
                     [&](const std::shared_ptr<Granted>& grant, Time now) {
                       s_.mu_.AssertHeld();  // newOutgoing calls it under s_.mu_
                       return newLaneLocked(id, grant, false, now);
                     }));
  auto record = pd::Marshal(
      pd::Control{pd::OpenKind, s_.generation_, Key(grant_id), id, fc::CollabSharedCursor, 0});
  base::Error err = record.ok() ? s_.sendControl(*record) : record.error();
  if (err) {
    s_.fail(err);
    return err;
  }
  // One bound for the acceptance and the channel's opening.
  auto [wait_ctx, cancel_wait] = base::WithTimeout(s_.life_, s_.timings_.LaneOpenWait);
  CancelOnExit cancel_on_exit{cancel_wait};
  if (!st->ready.Wait(*wait_ctx)) {
    base::Error werr = wait_ctx->Err();
    s_.fail(werr);
    return werr;
  }
  {
    base::MutexLock lock(s_.mu_);
    auto it = s_.streams_.find(id);
    // A rejection (or any other close) removed the lane.
    if (!st->accepted || !s_.available() || it == s_.streams_.end() || it->second != st) {
      return ErrState;
    }
  }
  auto channel = s_.peer_->OpenDatagramChannel(*wait_ctx, id);
  if (!channel.ok()) {
    s_.fail(channel.error());
    return channel.error();
  }
  {
    base::MutexLock lock(s_.mu_);
    auto it = s_.streams_.find(id);
    if (s_.available() && it != s_.streams_.end() && it->second == st) {
      attachLaneLocked(st, *channel);
      return id;
    }
  }
  return base::Join(ErrState, (*channel)->Close());
}

void CursorFamily::attachLaneLocked(const StreamPtr& st, std::shared_ptr<DatagramLink> channel) {
  StateOf(*st).channel = channel;
  st->channel = std::make_shared<LaneCloseHandle>(std::move(channel));
  s_.startWorker([this, st] { receive(st); });
}

// ---- Lane-control records ----

base::Error CursorFamily::rejectOpenLocked(base::ByteView lane_id, uint32_t reason) {
  KESTRY_ASSIGN_OR_RETURN(
      base::Bytes record,
      pd::Marshal(pd::Control{pd::RejectedKind, s_.generation_, {}, Key(lane_id), 0, reason}));
  s_.queueControlLocked(std::move(record));
  return base::Error();
}

base::Error CursorFamily::DispatchLocked(base::ByteView plaintext, CloseList& closes) {
  s_.mu_.AssertHeld();
  auto decoded = pd::Unmarshal(plaintext);
  if (!decoded.ok() || decoded->Generation != s_.generation_ || !s_.negotiated_ ||
      !s_.peer_->DatagramChannelsEnabled()) {
    return ErrState;
  }
  const pd::Control c = std::move(*decoded);
  const Time now = Now();
  // A lane this side has closed: its id stays remembered, and a late record
  // about it is no fault of the peer.
  auto remembered = [&]() REQUIRES(s_.mu_) {
    return s_.hasSeen(s_.seen_streams_, now, c.LaneID) || s_.hasSeen(s_.retired_, now, c.LaneID);
  };
  switch (c.Kind) {
    case pd::OpenKind: {
      auto g = s_.issued_.find(c.GrantID);
      if (g == s_.issued_.end()) {
        // The grant ended here (expiry or revocation) before the open came.
        if (s_.hasSeen(s_.retired_, now, c.GrantID)) return base::Error();
        return ErrState;
      }
      if (c.Feature != fc::CollabSharedCursor ||
          g->second->grant.Feature != fc::CollabSharedCursor) {
        return ErrState;
      }
      if (s_.hasSeen(s_.seen_streams_, now, c.LaneID))
        return rejectOpenLocked(c.LaneID, kRejectSeen);
      if (s_.streams_.size() >= kTableLimit) return rejectOpenLocked(c.LaneID, kRejectTableFull);
      KESTRY_ASSIGN_OR_RETURN(auto st, newLaneLocked(c.LaneID, g->second, true, now));
      st->accepted = true;
      KESTRY_ASSIGN_OR_RETURN(
          base::Bytes record,
          pd::Marshal(pd::Control{pd::AcceptedKind, s_.generation_, c.GrantID, c.LaneID, 0, 0}));
      s_.queueControlLocked(std::move(record));
      return base::Error();
    }
    case pd::AcceptedKind: {
      auto it = s_.streams_.find(c.LaneID);
      if (it == s_.streams_.end()) return remembered() ? base::Error() : ErrState;
      auto& st = it->second;
      if (!Owns(*st) || st->incoming || st->accepted || st->grant->grant.GrantID != c.GrantID) {
        return ErrState;
      }
      st->accepted = true;
      st->ready.Set();
      return base::Error();
    }
    case pd::RejectedKind:
    case pd::ClosedKind: {
      auto it = s_.streams_.find(c.LaneID);
      if (it == s_.streams_.end()) return remembered() ? base::Error() : ErrState;
      if (!Owns(*it->second)) return ErrState;
      s_.closeStreamLocked(it->second, closes);
      return base::Error();
    }
    default:
      return ErrState;
  }
}

void CursorFamily::AcceptDatagram(std::shared_ptr<DatagramLink> channel) {
  const base::Bytes id = channel->DatagramID();
  bool quiet = false;
  {
    base::MutexLock lock(s_.mu_);
    auto it = s_.streams_.find(id);
    if (s_.available() && it != s_.streams_.end() && Owns(*it->second) && it->second->incoming &&
        it->second->accepted && !StateOf(*it->second).channel) {
      attachLaneLocked(it->second, std::move(channel));
      return;
    }
    // A channel for a lane this side closed a moment ago.
    const Time now = Now();
    quiet = it == s_.streams_.end() &&
            (s_.hasSeen(s_.seen_streams_, now, id) || s_.hasSeen(s_.retired_, now, id));
  }
  base::Error close_err = channel->Close();
  if (!quiet) s_.fail(base::Join(ErrState, close_err));
}

// ---- Sending ----

base::Result<bool> CursorFamily::SendCursor(base::ByteView lane_id, uint32_t x, uint32_t y,
                                            uint32_t visibility) {
  if (!s_.operation_.try_lock()) return ErrState;
  base::MutexLock op(s_.operation_, std::adopt_lock);
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<Stream> st, s_.sendStream(lane_id, [](const Stream& s) {
    return Owns(s) && StateOf(s).channel;
  }));
  auto sent = sendSample(st, x, y, visibility);
  if (!sent.ok()) return s_.sendFailure(st, sent.error(), false);
  return sent;
}

base::Result<bool> CursorFamily::sendSample(const StreamPtr& st, uint32_t x, uint32_t y,
                                            uint32_t visibility) {
  CursorLane& lane = StateOf(*st);
  // Only this thread, holding the operation lock, spends sequences.
  const uint32_t sequence = lane.NextSequence();
  if (sequence == 0) return ErrState;
  // Encoding refuses a bad coordinate or visibility before anything is
  // reserved or spent.
  sc::Payload payload{
      lane.context.SurfaceID, lane.context.SurfaceGeneration, sequence, x, y, visibility};
  auto plain = sc::MarshalPayload(payload);
  base::Wipe(payload.SurfaceID);
  if (!plain.ok()) return plain.error();
  WipeOnExit wipe_plain{*plain};
  sc::Datagram placeholder;
  placeholder.Header = sc::Header{s_.generation_,
                                  lane.context.Context.GrantID,
                                  st->id,
                                  s_.direction_,
                                  lane.context.SurfaceID,
                                  lane.context.SurfaceGeneration,
                                  sequence,
                                  uint32_t(plain->size() + sc::AEADTagBytes)};
  placeholder.Ciphertext = base::Bytes(plain->size() + sc::AEADTagBytes, 0);
  auto measured = sc::MarshalDatagram(placeholder);
  if (!measured.ok()) return measured.error();
  const size_t amount = measured->size();
  base::Wipe(*measured);
  KESTRY_ASSIGN_OR_RETURN(
      featureledger::Reservation reservation,
      st->grant->ledger->Reserve(st->id, s_.direction_, int64_t(amount), Now()));
  ReleaseOnExit release{reservation};
  // Cursor samples never wait: no token, no sample. The session's byte
  // limiters do not apply to them.
  if (!lane.send_rate->Allow(1)) return ErrCursorEventRateExceeded;
  {
    base::MutexLock lock(s_.mu_);
    auto it = s_.streams_.find(st->id);
    if (!s_.available() || it == s_.streams_.end() || it->second != st) return ErrState;
    // The sequence is spent from here on, whatever becomes of the sample.
    lane.SpendSequence(sequence);
  }
  KESTRY_ASSIGN_OR_RETURN(base::Bytes sealed, lane.sender->Seal(sc::Sample{x, y, visibility}));
  WipeOnExit wipe_sealed{sealed};
  if (sealed.size() != amount) return ErrState;
  auto guard = [&](const SendOperation& send) -> base::Error {
    base::MutexLock lock(s_.mu_);
    auto it = s_.streams_.find(st->id);
    if (!s_.available() || it == s_.streams_.end() || it->second != st ||
        !st->grant->ledger->Active(st->id, Now())) {
      return ErrState;
    }
    KESTRY_RETURN_IF_ERROR(send());
    lane.activity.Touch(cursorNow());
    return base::Error();
  };
  auto admit = [&]() -> base::Error { return reservation.Commit(Now()); };
  base::Error err = lane.channel->SendGuardedAdmitted(*s_.life_, sealed, guard, admit);
  // A full send buffer drops the sample; its sequence stays spent and the
  // reservation goes back.
  if (base::Is(err, ErrDatagramBackpressure)) return false;
  if (err) return err;
  return true;
}

// ---- Receiving ----

void CursorFamily::receive(StreamPtr st) {
  std::shared_ptr<DatagramLink> channel = StateOf(*st).channel;
  base::Error err;
  for (;;) {
    auto frame = channel->NextFrame(*s_.life_);
    if (!frame.ok()) break;  // the lane closed or the session is ending
    bool quiet = false;
    {
      base::MutexLock lock(s_.mu_);
      auto it = s_.streams_.find(st->id);
      if (it == s_.streams_.end() || it->second != st) {
        // Closed by this side while the frame was on its way.
        quiet = true;
      } else {
        err = applyFrameLocked(st, *frame);
        // The grant ran out on this side's clock: the lane closes below, the
        // session goes on.
        if (base::Is(err, featureledger::ErrAuthority) && !(st->grant->expires > Now())) {
          err = base::Error();
          quiet = true;
        }
      }
    }
    base::Wipe(frame->Bytes);
    if (err || quiet) break;
  }
  if (err) {
    s_.fail(err);
    return;
  }
  CloseList closes;
  {
    base::MutexLock lock(s_.mu_);
    auto it = s_.streams_.find(st->id);
    if (it != s_.streams_.end() && it->second == st) s_.closeStreamLocked(st, closes);
  }
  if (base::Error cerr = s_.closeChannels(closes)) s_.fail(cerr);
}

base::Error CursorFamily::applyFrameLocked(const StreamPtr& st, const DatagramFrame& frame) {
  auto it = s_.streams_.find(st->id);
  if (!s_.available() || it == s_.streams_.end() || it->second != st) return ErrState;
  CursorLane& lane = StateOf(*st);
  CursorLane::ReceivedCounts& seen = lane.received;
  if (frame.ReceivedBytes <= seen.bytes || frame.ReceivedFrames <= seen.frames) {
    return ErrState;
  }
  // Frames the channel replaced unread count as well.
  const uint64_t delta = frame.ReceivedBytes - seen.bytes;
  const uint64_t events = frame.ReceivedFrames - seen.frames;
  if (delta > kLaneReceiveBytes || events > kLaneReceiveFrames ||
      !lane.receive_rate->Allow(int64_t(events))) {
    return ErrCursorReceiveRateExceeded;
  }
  KESTRY_ASSIGN_OR_RETURN(
      featureledger::Reservation reservation,
      st->grant->ledger->Reserve(st->id, 3 - s_.direction_, int64_t(delta), Now()));
  base::Error committed = reservation.Commit(Now());
  reservation.Release();
  KESTRY_RETURN_IF_ERROR(committed);
  seen.bytes = frame.ReceivedBytes;
  seen.frames = frame.ReceivedFrames;
  KESTRY_ASSIGN_OR_RETURN(sc::Received got, lane.receiver->Receive(frame.Bytes));
  if (got.Result != sc::ResultAccepted) {
    base::Wipe(got.Payload.SurfaceID);
    return base::Error();  // older or foreign: nothing to show, nothing wrong
  }
  lane.activity.Touch(cursorNow());
  // Only the newest sample waits, whichever lane it came from; the queue is
  // written only under s_.mu_, so the push below always finds room.
  while (auto old = samples.TryPop()) WipeCursorEvent(*old);
  samples.TryPush(CursorEvent{st->id, std::move(got.Payload)}).IgnoreError();
  return base::Error();
}

// ---- Closing ----

void CursorFamily::StreamClosingLocked(const StreamPtr& st, CloseList&) {
  s_.mu_.AssertHeld();
  if (!Owns(*st)) return;
  std::vector<CursorEvent> keep;
  while (auto e = samples.TryPop()) {
    if (e->LaneID == st->id) {
      WipeCursorEvent(*e);
    } else {
      keep.push_back(std::move(*e));
    }
  }
  for (auto& e : keep) samples.TryPush(std::move(e)).IgnoreError();
  StateOf(*st).sender->Close();
  StateOf(*st).receiver->Close();
  // The datagram channel itself is closed through the record's channel slot
  // once s_.mu_ is released. Late records and channels naming the lane are
  // ignored for as long as a request would wait, even after the grant's
  // replay window has gone.
  const Time now = Now();
  s_.rememberSeen(s_.retired_, now + s_.timings_.RequestWait, now, st->id);
}

void CursorFamily::Cleanup() {
  while (auto e = samples.TryPop()) WipeCursorEvent(*e);
  samples.Close();
}

bool CursorFamily::SendRetiredLocked(const Stream& stream, Time now) {
  s_.mu_.AssertHeld();
  if (Owns(stream)) return StateOf(stream).channel && StateOf(stream).channel->Closing();
  return Family::SendRetiredLocked(stream, now);
}

base::Error CursorFamily::BuildStreamLocked(const StreamPtr&) {
  // Lanes are made by their own records, never as streams.
  return ErrState;
}

// ---- Registration and the session's cursor calls ----

namespace {

bool ValidCursor(const fc::Request& r) {
  return sc::UnmarshalSurfaceDescriptor(r.ResourceDescriptor).ok();
}

}  // namespace

FamilyRegistration CursorFamily::Registration() {
  FamilyRegistration r;
  FeatureRule rule{fc::CollabSharedCursor, 65536, 60000, true, &ValidCursor};
  rule.lanes = true;
  r.features = {rule};
  r.control_kinds = {pd::OpenKind, pd::AcceptedKind, pd::RejectedKind, pd::ClosedKind};
  r.make = [](Session& session) -> std::unique_ptr<Family> {
    return std::make_unique<CursorFamily>(session);
  };
  return r;
}

CursorFamily& CursorFamily::Of(Session& session) {
  return static_cast<CursorFamily&>(*session.familyFor(fc::CollabSharedCursor));
}

bool CursorFamily::Owns(const Stream& stream) {
  return stream.state && stream.grant->grant.Feature == fc::CollabSharedCursor;
}

CursorLane& CursorFamily::StateOf(const Stream& stream) {
  return static_cast<CursorLane&>(*stream.state);
}

}  // namespace kestry::peersession::cursor

namespace kestry::peersession {

using cursor::CursorFamily;

base::Result<base::Bytes> Session::RequestCursor(uint32_t max_bytes) {
  return CursorFamily::Of(*this).RequestCursor(max_bytes);
}
base::Result<base::Bytes> Session::OpenCursorLane(base::ByteView grant_id) {
  return CursorFamily::Of(*this).OpenCursorLane(grant_id);
}
base::Result<bool> Session::SendCursor(base::ByteView lane_id, uint32_t x, uint32_t y,
                                       uint32_t visibility) {
  return CursorFamily::Of(*this).SendCursor(lane_id, x, y, visibility);
}
base::Queue<CursorEvent>& Session::Cursors() { return CursorFamily::Of(*this).samples; }

}  // namespace kestry::peersession
