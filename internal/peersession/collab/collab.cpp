// Document, whiteboard, annotation and playback streams.
//
// Document and whiteboard streams have one writer (the side named by the
// descriptor's WriterDirection) and a replica on both ends; the writer
// mirrors every frame it seals into its own replica before sending it, so
// both replicas move in step. Annotation streams carry ink both ways: each
// side mirrors its own events and follows the peer's, and only the peer's ink
// is published. Playback streams are receive-only here: the peer's
// controller drives the state, this side applies and publishes it.
//
// A local edit is tried against the replica before anything is reserved or
// sealed, so an edit the replica would refuse is handed back to the caller
// and neither spends a revision (or sequence) nor ends the session.
#include "internal/peersession/collab/collab.h"

#include <algorithm>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/peersession/session.h"
#include "internal/peersession/session_internal.h"
#include "internal/protocol/featureframe/featureframe.h"

namespace kestry::peersession::collab {

namespace doc = protocol::document;
namespace wb = protocol::whiteboard;
namespace an = protocol::annotation;
namespace pb = protocol::playback;

namespace {

// Per-stream frame rate of every collaboration stream, each way.
constexpr double kCollabFramesPerSecond = 60;
// With 60 tokens refilled at 60 a second, a full bucket lets 60 frames through at once and then
// one about every 17 ms.
constexpr int64_t kCollabFrameBurst = 60;
// Goes into the descriptors this side creates. A built stream follows the interval in its own
// grant's descriptor, so a stream the peer asked for may use another value.
constexpr uint32_t kSnapshotInterval = 32;
// Serves both as the largest size a caller may ask for in RequestAnnotation and as the limit in
// each registered feature rule, so the two have to stay equal.
constexpr uint32_t kCollabMaxBytes = 65536;
// Length of the zero-filled digest in the placeholder headers that measure a frame. It has to
// match a real digest's length, or the measured size would differ from the sealed one and
// sendFrame would end the session.
constexpr size_t kZeroDigestBytes = 32;
// Unread frames a playback stream's channel holds before it closes.
constexpr int64_t kPlaybackQueuedFrames = 8;

// Disposes of an event that will not reach a consumer. The snapshot carries the whole document
// text, so the text is wiped along with the stream id.
void DropDocument(DocumentEvent& e) {
  base::Wipe(e.StreamID);
  base::Wipe(e.State.TextBytes);
}

void DropWhiteboard(WhiteboardEvent& e) {
  base::Wipe(e.StreamID);
  e.State.Strokes.clear();
}

// Ink sits in two lists, strokes still being drawn and finished ones, and both have to be emptied.
void DropAnnotation(AnnotationEvent& e) {
  base::Wipe(e.StreamID);
  e.State.Active.clear();
  e.State.Completed.clear();
}

void DropPlayback(PlaybackEvent& e) { base::Wipe(e.StreamID); }

}  // namespace

// ---- Requests and opening ----

base::Result<base::Bytes> CollabFamily::RequestDocument() {
  // Asks for a document with a fresh random id at generation 1. Naming this side's direction as
  // the writer's makes the requester the writer: when the stream is built, the comparison with
  // `direction_` gives this end a sender and leaves the peer with a receiver alone.
  doc::ResourceDescriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.DocumentID, base::crypto::RandomBytes(doc::IDBytes));
  d.DocumentGeneration = 1;
  d.WriterDirection = s_.direction_;
  d.SnapshotInterval = kSnapshotInterval;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, doc::MarshalResourceDescriptor(d));
  return s_.requestFeature(fc::CollabDocument, descriptor, kCollabMaxBytes);
}

base::Result<base::Bytes> CollabFamily::RequestWhiteboard() {
  wb::ResourceDescriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.BoardID, base::crypto::RandomBytes(wb::IDBytes));
  d.BoardGeneration = 1;
  // As with a document, the side that asks for the board is the side that may draw on it.
  d.WriterDirection = s_.direction_;
  d.SnapshotInterval = kSnapshotInterval;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, wb::MarshalResourceDescriptor(d));
  return s_.requestFeature(fc::CollabWhiteboard, descriptor, kCollabMaxBytes);
}

base::Result<base::Bytes> CollabFamily::RequestAnnotation(base::ByteView surface_id,
                                                          uint32_t surface_generation,
                                                          uint32_t max_bytes) {
  // Zero and anything above 65536 are refused before a descriptor is built; 65536 itself passes.
  if (max_bytes == 0 || max_bytes > kCollabMaxBytes) return ErrState;
  // The surface is the caller's, so its id and generation come in as arguments instead of being
  // made here. The descriptor names no writer because both sides may draw.
  an::SurfaceDescriptor d{Key(surface_id), surface_generation};
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, an::MarshalSurfaceDescriptor(d));
  return s_.requestFeature(fc::CollabAnnotation, descriptor, max_bytes);
}

// ---- Stream set-up ----

base::Error CollabFamily::BuildStreamLocked(const StreamPtr& st) {
  // Decodes the grant's descriptor, builds the protocol objects for its feature and installs the
  // receive hook. `st->state` is set only once all of them exist. Until then Owns is false and
  // StreamClosingLocked skips the stream, so each failure path has to close by hand whatever it
  // has already built.
  s_.mu_.AssertHeld();
  const fc::Grant& grant = st->grant->grant;
  auto c = std::make_shared<CollabStream>();
  // Both buckets run on the diagnostics clock, while grants and send deadlines are measured with
  // Now().
  const PacerClock clock = s_.timings_.DiagnosticClock;
  // The two directions have separate budgets and treat an empty bucket differently: sendFrame
  // waits for a token, while the receive hooks refuse the frame at once.
  c->send_rate =
      std::make_unique<base::TokenBucket>(kCollabFramesPerSecond, kCollabFrameBurst, clock);
  c->receive_rate =
      std::make_unique<base::TokenBucket>(kCollabFramesPerSecond, kCollabFrameBurst, clock);

  switch (grant.Feature) {
    case fc::CollabDocument: {
      KESTRY_ASSIGN_OR_RETURN(doc::ResourceDescriptor d,
                              doc::UnmarshalResourceDescriptor(grant.ResourceDescriptor));
      // Filled in place inside the stream's state, because later sends read the document's id,
      // generation and snapshot interval back from this context.
      doc::ReceiverContext& rc = c->document_context;
      // Both sides bind the frames to the writer's direction.
      rc.Context =
          protocol::featureframe::Context{s_.generation_, grant.GrantID, st->id, d.WriterDirection};
      rc.DocumentID = d.DocumentID;
      rc.DocumentGeneration = d.DocumentGeneration;
      rc.WriterDirection = d.WriterDirection;
      rc.SnapshotInterval = d.SnapshotInterval;
      // Built on both ends. On the reader it follows the peer's frames; on the writer it is the
      // mirror that sendDocumentOperation feeds with its own sealed frames.
      KESTRY_ASSIGN_OR_RETURN(c->document_receiver, doc::NewReceiver(s_.root_.view(), rc));
      if (d.WriterDirection == s_.direction_) {
        auto sender = doc::NewSender(s_.root_.view(), rc, 1);
        if (!sender.ok()) {
          c->document_receiver->Close();
          return sender.error();
        }
        c->document_sender = std::move(*sender);
      }
      st->state = c;
      // The hook captures nothing and gets the stream as an argument. Capturing the stream's
      // shared pointer would make the stream own itself and keep it from being freed.
      st->feature_receive = [](Session&, const std::shared_ptr<Stream>& s, base::ByteView frame,
                               PublishStep* out) -> base::Error {
        CollabStream& cs = StateOf(*s);
        // A writer accepts nothing from the peer.
        if (cs.document_sender || !cs.receive_rate->Allow(1)) return ErrState;
        auto op = cs.document_receiver->Receive(frame);
        if (!op.ok()) return op.error();
        // The decoded operation was needed only to move the replica forward. The event carries the
        // full state instead, so this second copy of the text is wiped at once.
        base::Wipe(op->TextBytes);
        // Taken after Receive has applied the frame, so the consumer gets the complete document as
        // of this frame and need not replay operations.
        DocumentEvent event{s->id, cs.document_receiver->Snapshot()};
        *out = [s, event = std::move(event)](Session& self, bool* quiet) mutable {
          // The event is moved out of the closure here, so a publish step can be run only once.
          return self.publish<DocumentEvent>(s, Of(self).documents, std::move(event),
                                             ErrDocumentConsumerTimeout, quiet, &DropDocument);
        };
        return base::Error();
      };
      return base::Error();
    }
    case fc::CollabWhiteboard: {
      KESTRY_ASSIGN_OR_RETURN(wb::ResourceDescriptor d,
                              wb::UnmarshalResourceDescriptor(grant.ResourceDescriptor));
      wb::ReceiverContext& rc = c->board_context;
      rc.Context =
          protocol::featureframe::Context{s_.generation_, grant.GrantID, st->id, d.WriterDirection};
      rc.BoardID = d.BoardID;
      rc.BoardGeneration = d.BoardGeneration;
      rc.WriterDirection = d.WriterDirection;
      rc.SnapshotInterval = d.SnapshotInterval;
      // Plays the same double part as the document receiver: the reader's replica, or the writer's
      // mirror of its own frames.
      KESTRY_ASSIGN_OR_RETURN(c->board_receiver, wb::NewReceiver(s_.root_.view(), rc));
      if (d.WriterDirection == s_.direction_) {
        auto sender = wb::NewSender(s_.root_.view(), rc, 1);
        if (!sender.ok()) {
          c->board_receiver->Close();
          return sender.error();
        }
        c->board_sender = std::move(*sender);
      }
      st->state = c;
      st->feature_receive = [](Session&, const std::shared_ptr<Stream>& s, base::ByteView frame,
                               PublishStep* out) -> base::Error {
        CollabStream& cs = StateOf(*s);
        // The first test turns away frames sent to the board's writer. It comes before the rate
        // check, so such a frame costs no token.
        if (cs.board_sender || !cs.receive_rate->Allow(1)) return ErrState;
        auto op = cs.board_receiver->Receive(frame);
        if (!op.ok()) return op.error();
        WhiteboardEvent event{s->id, cs.board_receiver->Snapshot()};
        *out = [s, event = std::move(event)](Session& self, bool* quiet) mutable {
          return self.publish<WhiteboardEvent>(s, Of(self).whiteboards, std::move(event),
                                               ErrWhiteboardConsumerTimeout, quiet,
                                               &DropWhiteboard);
        };
        return base::Error();
      };
      return base::Error();
    }
    case fc::CollabAnnotation: {
      KESTRY_ASSIGN_OR_RETURN(an::SurfaceDescriptor d,
                              an::UnmarshalSurfaceDescriptor(grant.ResourceDescriptor));
      an::ReceiverContext& rc = c->annotation_context;
      // Unlike a document, a surface has no single writer, so each side binds its own ink to its
      // own direction. The sender and the local mirror share this context, which lets the mirror
      // open what the sender sealed.
      rc.Context =
          protocol::featureframe::Context{s_.generation_, grant.GrantID, st->id, s_.direction_};
      rc.SurfaceID = d.SurfaceID;
      rc.SurfaceGeneration = d.SurfaceGeneration;
      an::ReceiverContext peer_rc = rc;
      // Swaps the two directions: 1 becomes 2 and 2 becomes 1. The remote receiver therefore
      // accepts frames bound to the peer's direction, and the rest of the context stays the same.
      peer_rc.Context.Direction = 3 - s_.direction_;
      KESTRY_ASSIGN_OR_RETURN(c->annotation_sender, an::NewSender(s_.root_.view(), rc, 1));
      auto local = an::NewReceiver(s_.root_.view(), rc);
      if (!local.ok()) {
        // From here on a failure has to undo more with each step: first the sender alone, then the
        // sender and the local mirror.
        c->annotation_sender->Close();
        return local.error();
      }
      c->annotation_local = std::move(*local);
      auto remote = an::NewReceiver(s_.root_.view(), peer_rc);
      if (!remote.ok()) {
        c->annotation_sender->Close();
        c->annotation_local->Close();
        return remote.error();
      }
      c->annotation_receiver = std::move(*remote);
      st->state = c;
      st->feature_receive = [](Session&, const std::shared_ptr<Stream>& s, base::ByteView frame,
                               PublishStep* out) -> base::Error {
        CollabStream& cs = StateOf(*s);
        // There is no writer check here, since ink is expected from the peer on every annotation
        // stream. The size is tested first, so an oversized frame uses up no token.
        if (frame.size() > an::MaxFrameBytes || !cs.receive_rate->Allow(1)) return ErrState;
        auto event = cs.annotation_receiver->Receive(frame);
        if (!event.ok()) return event.error();
        // Taken from the remote replica, which has followed the peer's events alone, so the local
        // ink held in `annotation_local` does not appear in it.
        AnnotationEvent published{s->id, cs.annotation_receiver->Snapshot()};
        *out = [s, published = std::move(published)](Session& self, bool* quiet) mutable {
          return self.publish<AnnotationEvent>(s, Of(self).annotations, std::move(published),
                                               ErrAnnotationConsumerTimeout, quiet,
                                               &DropAnnotation);
        };
        return base::Error();
      };
      return base::Error();
    }
    case fc::CollabPlayback: {
      KESTRY_ASSIGN_OR_RETURN(pb::ResourceDescriptor d,
                              pb::UnmarshalResourceDescriptor(grant.ResourceDescriptor));
      pb::ReceiverContext& rc = c->playback_context;
      // A playback context also ties the frames to the item being played: its id and generation,
      // the media digest and the duration. Both ends take these from the same descriptor, and the
      // direction is the controller's on both.
      rc.Context =
          pb::Context{s_.generation_, grant.GrantID,        st->id,        d.ControllerDirection,
                      d.PlaybackID,   d.PlaybackGeneration, d.MediaSHA256, d.DurationMS};
      rc.ControllerDirection = d.ControllerDirection;
      rc.SnapshotInterval = d.SnapshotInterval;
      // One 64-byte key per grant, shared by its streams; wiped when this
      // scope ends (the protocol objects keep their own copies).
      KESTRY_ASSIGN_OR_RETURN(base::SecretBytes key, s_.featureRootKeyLocked(grant));
      // Keyed from the grant's own key, where the other three features pass the session root.
      KESTRY_ASSIGN_OR_RETURN(c->playback_receiver, pb::NewReceiver(key.view(), rc));
      if (d.ControllerDirection == s_.direction_) {
        auto sender = pb::NewSender(key.view(), rc, 1);
        if (!sender.ok()) {
          c->playback_receiver->Close();
          return sender.error();
        }
        c->playback_sender = std::move(*sender);
      }
      // Before the channel opens: frames of at most 1024 bytes, at most 8
      // waiting unread; the Peer closes the channel on anything beyond.
      if (base::Error err = s_.peer_->LimitStreamReceive(st->id, int64_t(pb::MaxFrameBytes),
                                                         kPlaybackQueuedFrames)) {
        c->playback_receiver->Close();
        if (c->playback_sender) c->playback_sender->Close();
        return err;
      }
      // Counts idle time from the moment the stream is built, so one that never delivers a frame
      // is also closed by TickLocked.
      c->activity.Touch(s_.diagnosticNow());
      st->state = c;
      st->feature_receive = [](Session& self, const std::shared_ptr<Stream>& s,
                               base::ByteView frame, PublishStep* out) -> base::Error {
        CollabStream& cs = StateOf(*s);
        if (frame.size() > pb::MaxFrameBytes) {
          // The channel's receive bound stops such a frame before it gets
          // here; should one pass, the stream ends and the session goes
          // on, as when the channel refuses it.
          CloseList closes;
          {
            // The record may have been closed already, or its id may now belong to another record,
            // so the stream is closed only if the table still holds this very object.
            base::MutexLock lock(self.mu_);
            auto it = self.streams_.find(s->id);
            if (it != self.streams_.end() && it->second == s) self.closeStreamLocked(s, closes);
          }
          // Runs after the block above has released `mu_`; closeStreamLocked only collected what
          // has to be closed. An error while closing the channels fails the whole session.
          if (base::Error err = Session::closeChannels(closes)) self.fail(err);
          return ErrState;
        }
        // A controller accepts nothing from the peer.
        if (cs.playback_sender || !cs.receive_rate->Allow(1)) return ErrState;
        auto op = cs.playback_receiver->Receive(frame);
        if (!op.ok()) return op.error();
        PlaybackEvent event{s->id, cs.playback_receiver->Snapshot()};
        *out = [s, event = std::move(event)](Session& self, bool* quiet) mutable {
          // Uses the family's own publishing step because a full playback queue loses its oldest
          // event, while the other three features go through the session's publish with a consumer
          // timeout.
          return Of(self).publishPlayback(s, std::move(event), quiet);
        };
        return base::Error();
      };
      return base::Error();
    }
    default:
      return ErrState;
  }
}

void CollabFamily::StreamClosingLocked(const StreamPtr& st, CloseList&) {
  s_.mu_.AssertHeld();
  // The hook may be handed a stream of another family or one whose build failed. StateOf is an
  // unchecked cast, so neither may get past this line.
  if (!Owns(*st)) return;
  CollabStream& c = StateOf(*st);
  // Receivers first, then senders; each wipes its keys and state. The
  // pointers stay: the stream's receive loop may still hold the record.
  if (c.document_receiver) c.document_receiver->Close();
  if (c.document_sender) c.document_sender->Close();
  if (c.board_receiver) c.board_receiver->Close();
  if (c.board_sender) c.board_sender->Close();
  if (c.annotation_receiver) {
    // Takes this stream's unread ink out of the queue, so a consumer does not go on to read ink
    // from a stream that has closed.
    RemoveStreamEvents<AnnotationEvent>(annotations, st->id, &DropAnnotation);
    c.annotation_receiver->Close();
  }
  if (c.annotation_local) c.annotation_local->Close();
  if (c.annotation_sender) c.annotation_sender->Close();
  // The receiver stands for the whole playback set: a sender is built only after it, so a stream
  // without a receiver has no sender either.
  if (c.playback_receiver) {
    c.playback_receiver->Close();
    if (c.playback_sender) c.playback_sender->Close();
    RemoveStreamEvents<PlaybackEvent>(playbacks, st->id, &DropPlayback);
  }
  // Document and whiteboard events already queued stay for the consumer.
}

void CollabFamily::TickLocked(Time, CloseList& closes) {
  s_.mu_.AssertHeld();
  // The tick's own time argument is ignored, because activity is stamped on the diagnostics clock
  // and must be compared on the same one.
  const PacerTime now = s_.diagnosticNow();
  std::vector<std::shared_ptr<Stream>> idle;
  for (auto& [id, s] : s_.streams_) {
    // Only playback streams time out here. Their activity is stamped when they are built and again
    // whenever an event is queued, so frames that were refused do not keep a stream open.
    if (Owns(*s) && StateOf(*s).playback_receiver &&
        StateOf(*s).activity.IdleAt(now, s_.timings_.DiagnosticIdle)) {
      idle.push_back(s);
    }
  }
  // Closing waits until the walk is over, since taking a record out of the table inside the loop
  // could invalidate the iterator.
  for (auto& s : idle) s_.closeStreamLocked(s, closes);
}

// Discards the unread events of all four queues and closes them, each with its own drop function
// so that contents are disposed of in the right way.
void CollabFamily::Cleanup() {
  DrainAndClose<DocumentEvent>(documents, &DropDocument);
  DrainAndClose<WhiteboardEvent>(whiteboards, &DropWhiteboard);
  DrainAndClose<AnnotationEvent>(annotations, &DropAnnotation);
  DrainAndClose<PlaybackEvent>(playbacks, &DropPlayback);
}

// ---- Publishing ----

base::Error CollabFamily::publishPlayback(const StreamPtr& st, PlaybackEvent event, bool* quiet) {
  // Takes `mu_` itself, so the caller must not hold it. The lock spans both the liveness check and
  // the push: an event is either queued before the stream closes, and then removed by
  // StreamClosingLocked, or it finds the stream gone. Without that, a closed stream's event could
  // stay in the queue.
  base::MutexLock lock(s_.mu_);
  if (!s_.available()) {
    DropPlayback(event);
    return ErrState;
  }
  auto it = s_.streams_.find(st->id);
  // The stream has left the table, was replaced under the same id, or its grant has run out. Any
  // of these can happen between receiving the frame and publishing it, and `quiet` tells them
  // apart from the session being unavailable.
  if (it == s_.streams_.end() || it->second != st || !st->grant->ledger->Active(st->id, Now())) {
    DropPlayback(event);
    *quiet = true;
    return ErrState;
  }
  // Only the newest states matter to a playback consumer: a full queue
  // gives up its oldest event instead of stalling the stream.
  while (playbacks.Size() >= playbacks.Capacity()) {
    auto oldest = playbacks.TryPop();
    // A consumer pops without `mu_`, so the queue may have emptied since the size was read.
    // Nothing to pop means there is room.
    if (!oldest) break;
    DropPlayback(*oldest);
  }
  // Every push onto this queue happens under s_.mu_, so there is room now. The
  // time is read before the push: once the event is visible, a consumer may
  // act on it at once.
  const PacerTime queued = s_.diagnosticNow();
  if (base::Error err = playbacks.TryPush(std::move(event))) return err;
  StateOf(*st).activity.Touch(queued);
  return base::Error();
}

// ---- Sending ----

base::Result<Family::StreamPtr> CollabFamily::sendStream(base::ByteView stream_id,
                                                         fc::Feature feature) {
  // Finds a stream this side may write on. The sender pointer decides: a document whose writer is
  // the peer has none and is refused. The feature and Owns are tested before StateOf, because its
  // cast is valid only for this family's built streams. Playback is refused in every case.
  return s_.sendStream(stream_id, [feature](const Stream& st) {
    if (st.grant->grant.Feature != feature || !Owns(st)) return false;
    const CollabStream& c = StateOf(st);
    return feature == fc::CollabDocument     ? c.document_sender != nullptr
           : feature == fc::CollabWhiteboard ? c.board_sender != nullptr
           : feature == fc::CollabAnnotation ? c.annotation_sender != nullptr
                                             : false;
  });
}

base::Error CollabFamily::sendFrame(const StreamPtr& st, int64_t amount, base::TokenBucket& rate,
                                    const std::function<base::Result<base::Bytes>()>& seal,
                                    const std::function<base::Error(base::ByteView)>& mirror) {
  // Common path of every outgoing frame: reserve `amount` on the grant, wait for both rate limits,
  // check again that the stream is live, then seal, mirror and send. The caller holds the
  // operation lock, so no other send can seal in between.
  const Time start = Now();
  KESTRY_ASSIGN_OR_RETURN(featureledger::Reservation reservation,
                          st->grant->ledger->Reserve(st->id, s_.direction_, amount, start));
  // Each early return below, such as a rate wait that runs out of time, gives the reserved amount
  // back to the grant.
  ReleaseOnExit release{reservation};
  // The earlier of the two ends the send: with a grant expiring in 2 s and a send deadline of 5 s,
  // the send has 2 s. The one context covers both waits and the send itself.
  const Time deadline = std::min(st->grant->expires, start + s_.timings_.SendDeadline);
  auto [ctx, cancel] = base::WithDeadline(s_.life_, deadline);
  CancelOnExit cancel_on_exit{cancel};
  // One token per frame from the stream's own bucket, then `amount` from the bucket that all of
  // the session's sends share. A stream held back by its own frame rate thus takes nothing from
  // the shared one yet.
  KESTRY_RETURN_IF_ERROR(rate.Wait(*ctx, 1));
  KESTRY_RETURN_IF_ERROR(s_.send_rate_.Wait(*ctx, amount));
  // The waits may have lasted long enough for the session to stop or the grant to lapse. This is
  // the last point where giving up costs nothing, since no revision or sequence has been used.
  if (!s_.available() || !st->grant->ledger->Active(st->id, Now())) return ErrState;

  // From sealing on, a failure ends the session: the sender and the mirror
  // have moved on. (Unless the stream has closed under the send, which
  // closes both ends with it.)
  auto sealed = seal();
  if (!sealed.ok()) return s_.sendFailure(st, sealed.error(), true);
  WipeOnExit wipe{*sealed};
  // The ledger and the rate limiter were charged for the measured size, so a frame of any other
  // length would break their accounts.
  if (int64_t(sealed->size()) != amount) return s_.sendFailure(st, ErrState, true);
  // The mirror opens the sealed bytes themselves, not the operation, so a frame it cannot apply is
  // stopped before it reaches the peer.
  if (base::Error err = mirror(*sealed)) return s_.sendFailure(st, err, true);
  return s_.guardedSend(*ctx, st, *sealed, reservation);
}

// Sends one operation as it stands; sendDocumentEdit decides whether a snapshot has to go first.
// Fills in the revision and ids, tries the result on the replica, measures the frame, sends it and
// publishes the new state.
base::Error CollabFamily::sendDocumentOperation(const StreamPtr& st, doc::Operation op) {
  CollabStream& c = StateOf(*st);
  WipeOnExit wipe_text{op.TextBytes};
  {
    doc::StateSnapshot replica = c.document_receiver->Snapshot();
    // Only the next revision is wanted from this snapshot, so its copy of the text is wiped
    // straight away.
    base::Wipe(replica.TextBytes);
    op.Revision = replica.NextRevision;
  }
  // The id and generation come from the stream's context, as the revision came from the replica,
  // so whatever the caller put in these three fields is overwritten.
  op.DocumentID = c.document_context.DocumentID;
  op.DocumentGeneration = c.document_context.DocumentGeneration;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes plaintext, doc::MarshalOperation(op));
  WipeOnExit wipe_plain{plaintext};
  // Decoding the marshalled bytes yields the operation as the peer will see it. That decoded form
  // is what gets checked and sealed, not the caller's.
  KESTRY_ASSIGN_OR_RETURN(doc::Operation owned, doc::UnmarshalOperation(plaintext));
  WipeOnExit wipe_owned{owned.TextBytes};
  KESTRY_RETURN_IF_ERROR(c.document_receiver->Check(owned));
  doc::EncryptedRecord placeholder;
  // Encryption adds just the tag to the plaintext, so 100 bytes of plaintext make 100 +
  // AEADTagBytes of ciphertext.
  const uint32_t ciphertext = uint32_t(plaintext.size() + doc::AEADTagBytes);
  // Stands in for the sealed record, with real header values and zeros for the digest and
  // ciphertext. Marshalling it gives the exact frame size before a seal is spent. The local
  // direction is right here because only the writer has a sender.
  placeholder.Header = doc::Header{s_.generation_,
                                   st->grant->grant.GrantID,
                                   st->id,
                                   s_.direction_,
                                   owned.DocumentID,
                                   owned.DocumentGeneration,
                                   owned.Revision,
                                   owned.Kind,
                                   base::Bytes(kZeroDigestBytes, 0),
                                   ciphertext};
  placeholder.Ciphertext = base::Bytes(ciphertext, 0);
  KESTRY_ASSIGN_OR_RETURN(base::Bytes measured, doc::MarshalEncrypted(placeholder));
  const int64_t amount = int64_t(measured.size());
  KESTRY_RETURN_IF_ERROR(sendFrame(
      st, amount, *c.send_rate, [&] { return c.document_sender->Seal(owned); },
      [&](base::ByteView frame) -> base::Error {
        // Moves the writer's replica to the state the peer will reach with this frame, and the
        // next send takes its revision from there.
        auto applied = c.document_receiver->Receive(frame);
        if (!applied.ok()) return applied.error();
        base::Wipe(applied->TextBytes);
        return base::Error();
      }));
  bool quiet = false;
  // The writer's own edits also go to its documents queue, so a local consumer sees the document
  // change no matter which side wrote. By now the frame has been sent, so an error here does not
  // mean that the peer missed the edit.
  return s_.publish<DocumentEvent>(st, documents,
                                   DocumentEvent{st->id, c.document_receiver->Snapshot()},
                                   ErrDocumentConsumerTimeout, &quiet, &DropDocument);
}

// Follows the same steps as sendDocumentOperation, with the board's replica supplying the
// revision.
base::Error CollabFamily::sendWhiteboardOperation(const StreamPtr& st, wb::Operation op) {
  CollabStream& c = StateOf(*st);
  // Read again for each operation, so an edit that follows a snapshot gets the revision the
  // replica expects after it.
  op.Revision = c.board_receiver->Snapshot().NextRevision;
  op.BoardID = c.board_context.BoardID;
  op.BoardGeneration = c.board_context.BoardGeneration;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes plaintext, wb::MarshalOperation(op));
  WipeOnExit wipe_plain{plaintext};
  KESTRY_ASSIGN_OR_RETURN(wb::Operation owned, wb::UnmarshalOperation(plaintext));
  KESTRY_RETURN_IF_ERROR(c.board_receiver->Check(owned));
  wb::EncryptedRecord placeholder;
  const uint32_t ciphertext = uint32_t(plaintext.size() + wb::AEADTagBytes);
  placeholder.Header = wb::Header{s_.generation_,
                                  st->grant->grant.GrantID,
                                  st->id,
                                  s_.direction_,
                                  owned.BoardID,
                                  owned.BoardGeneration,
                                  owned.Revision,
                                  owned.Kind,
                                  base::Bytes(kZeroDigestBytes, 0),
                                  ciphertext};
  placeholder.Ciphertext = base::Bytes(ciphertext, 0);
  KESTRY_ASSIGN_OR_RETURN(base::Bytes measured, wb::MarshalEncrypted(placeholder));
  const int64_t amount = int64_t(measured.size());
  KESTRY_RETURN_IF_ERROR(sendFrame(
      st, amount, *c.send_rate, [&] { return c.board_sender->Seal(owned); },
      [&](base::ByteView frame) -> base::Error {
        auto applied = c.board_receiver->Receive(frame);
        return applied.ok() ? base::Error() : applied.error();
      }));
  bool quiet = false;
  // As with documents, the drawer's own strokes reach its whiteboards queue.
  return s_.publish<WhiteboardEvent>(st, whiteboards,
                                     WhiteboardEvent{st->id, c.board_receiver->Snapshot()},
                                     ErrWhiteboardConsumerTimeout, &quiet, &DropWhiteboard);
}

// Numbers the event, tries it on the local mirror, then measures and sends it. The remote replica
// plays no part, so local drawing and the peer's ink advance independently.
base::Error CollabFamily::sendAnnotationEvent(const StreamPtr& st, an::Event event) {
  CollabStream& c = StateOf(*st);
  // The sender spends one sequence per seal and the mirror takes every
  // sealed event, so the mirror's next sequence is the sender's.
  event.Sequence = c.annotation_local->Snapshot().NextSequence;
  event.SurfaceID = c.annotation_context.SurfaceID;
  event.SurfaceGeneration = c.annotation_context.SurfaceGeneration;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes plaintext, an::MarshalEvent(event));
  WipeOnExit wipe_plain{plaintext};
  KESTRY_ASSIGN_OR_RETURN(an::Event owned, an::UnmarshalEvent(plaintext));
  // Refused before sealing: a seal would use up the sequence for good.
  KESTRY_RETURN_IF_ERROR(c.annotation_local->Check(owned));
  an::EncryptedEvent placeholder;
  const uint32_t ciphertext = uint32_t(plaintext.size() + an::AEADTagBytes);
  placeholder.Header = an::Header{
      s_.generation_,          st->grant->grant.GrantID, st->id,     s_.direction_, owned.SurfaceID,
      owned.SurfaceGeneration, owned.Sequence,           owned.Kind, ciphertext};
  placeholder.Ciphertext = base::Bytes(ciphertext, 0);
  KESTRY_ASSIGN_OR_RETURN(base::Bytes measured, an::MarshalEncrypted(placeholder));
  // This side's own ink is not published.
  return sendFrame(
      st, int64_t(measured.size()), *c.send_rate, [&] { return c.annotation_sender->Seal(owned); },
      [&](base::ByteView frame) -> base::Error {
        auto applied = c.annotation_local->Receive(frame);
        return applied.ok() ? base::Error() : applied.error();
      });
}

base::Error CollabFamily::SendDocument(base::ByteView stream_id, doc::Operation op) {
  // A second send during a running one fails at once instead of queueing. The lock is kept through
  // the rate waits, so the revision read from the replica is still the next one when the frame is
  // sealed.
  if (!s_.operation_.try_lock()) return ErrState;
  base::MutexLock lock(s_.operation_, std::adopt_lock);
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<Stream> st, sendStream(stream_id, fc::CollabDocument));
  // Every outcome passes through sendFailure, success included. The false flag goes with errors
  // from before sealing; sendFrame has reported later ones itself with true.
  return s_.sendFailure(st, sendDocumentEdit(st, std::move(op)), false);
}

base::Error CollabFamily::sendDocumentEdit(const StreamPtr& st, doc::Operation op) {
  // Sends the caller's edit, preceded by a snapshot once enough mutations have piled up. With an
  // interval of 32, an edit made at a count of 31 goes out alone, and one made at 32 goes out
  // after a snapshot frame.
  CollabStream& c = StateOf(*st);
  doc::StateSnapshot replica = c.document_receiver->Snapshot();
  WipeOnExit wipe_text{replica.TextBytes};
  // A caller's own snapshot is let through directly, since putting another in front of it would
  // send the same kind of frame twice.
  if (op.Kind != doc::Snapshot &&
      replica.MutationsSinceSnapshot >= c.document_context.SnapshotInterval) {
    // The caller's edit is tried first, so that an edit the replica would
    // refuse does not leave a snapshot frame behind. A snapshot leaves the
    // replica as it is, so the answer holds after it.
    {
      // The trial works on a copy because filling in the ids and encoding must leave `op` intact
      // for the real send below.
      doc::Operation probe = op;
      WipeOnExit wipe_probe{probe.TextBytes};
      probe.DocumentID = c.document_context.DocumentID;
      probe.DocumentGeneration = c.document_context.DocumentGeneration;
      probe.Revision = replica.NextRevision;
      KESTRY_ASSIGN_OR_RETURN(base::Bytes plaintext, doc::MarshalOperation(probe));
      WipeOnExit wipe_plain{plaintext};
      KESTRY_ASSIGN_OR_RETURN(doc::Operation decoded, doc::UnmarshalOperation(plaintext));
      WipeOnExit wipe_decoded{decoded.TextBytes};
      KESTRY_RETURN_IF_ERROR(c.document_receiver->Check(decoded));
    }
    doc::Operation snapshot;
    snapshot.Kind = doc::Snapshot;
    // The snapshot repeats the replica's present text and version, so it restates the document
    // without changing it.
    snapshot.TextBytes = replica.TextBytes;
    snapshot.DocumentVersion = replica.DocumentVersion;
    // If the snapshot cannot be sent, the edit is not attempted.
    KESTRY_RETURN_IF_ERROR(sendDocumentOperation(st, std::move(snapshot)));
  }
  return sendDocumentOperation(st, std::move(op));
}

base::Error CollabFamily::SendWhiteboard(base::ByteView stream_id, wb::Operation op) {
  if (!s_.operation_.try_lock()) return ErrState;
  base::MutexLock lock(s_.operation_, std::adopt_lock);
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<Stream> st, sendStream(stream_id, fc::CollabWhiteboard));
  return s_.sendFailure(st, sendWhiteboardEdit(st, std::move(op)), false);
}

// The whiteboard form of sendDocumentEdit: once the interval is reached, the edit is tried first,
// then a snapshot of all strokes goes out, then the edit.
base::Error CollabFamily::sendWhiteboardEdit(const StreamPtr& st, wb::Operation op) {
  CollabStream& c = StateOf(*st);
  wb::StateSnapshot replica = c.board_receiver->Snapshot();
  if (op.Kind != wb::Snapshot &&
      replica.MutationsSinceSnapshot >= c.board_context.SnapshotInterval) {
    {
      wb::Operation probe = op;
      probe.BoardID = c.board_context.BoardID;
      probe.BoardGeneration = c.board_context.BoardGeneration;
      probe.Revision = replica.NextRevision;
      KESTRY_ASSIGN_OR_RETURN(base::Bytes plaintext, wb::MarshalOperation(probe));
      WipeOnExit wipe_plain{plaintext};
      KESTRY_ASSIGN_OR_RETURN(wb::Operation decoded, wb::UnmarshalOperation(plaintext));
      KESTRY_RETURN_IF_ERROR(c.board_receiver->Check(decoded));
    }
    wb::Operation snapshot;
    snapshot.Kind = wb::Snapshot;
    // The replica copy is not used after this point, so its strokes can be moved instead of
    // copied.
    snapshot.Strokes = std::move(replica.Strokes);
    KESTRY_RETURN_IF_ERROR(sendWhiteboardOperation(st, std::move(snapshot)));
  }
  return sendWhiteboardOperation(st, std::move(op));
}

base::Error CollabFamily::SendAnnotation(base::ByteView stream_id, an::Event event) {
  if (!s_.operation_.try_lock()) return ErrState;
  base::MutexLock lock(s_.operation_, std::adopt_lock);
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<Stream> st, sendStream(stream_id, fc::CollabAnnotation));
  // Annotations have no snapshot interval, so an event goes straight to sending and each call
  // seals one frame at most.
  return s_.sendFailure(st, sendAnnotationEvent(st, std::move(event)), false);
}

// ---- Registration and the session's collaboration calls ----

namespace {

// The four checks decode the descriptor in full and discard the result. They use the same decoders
// as BuildStreamLocked, so a descriptor accepted here also decodes when a stream is built.
bool ValidDocument(const fc::Request& r) {
  return doc::UnmarshalResourceDescriptor(r.ResourceDescriptor).ok();
}
bool ValidWhiteboard(const fc::Request& r) {
  return wb::UnmarshalResourceDescriptor(r.ResourceDescriptor).ok();
}
bool ValidAnnotation(const fc::Request& r) {
  return an::UnmarshalSurfaceDescriptor(r.ResourceDescriptor).ok();
}
bool ValidPlayback(const fc::Request& r) {
  return pb::UnmarshalResourceDescriptor(r.ResourceDescriptor).ok();
}

}  // namespace

FamilyRegistration CollabFamily::Registration() {
  FamilyRegistration r;
  // All four features share one maker and one size limit. Of looks the family up through
  // CollabDocument, so that rule must stay in the list.
  r.features = {
      FeatureRule{fc::CollabAnnotation, kCollabMaxBytes, 60000, false, &ValidAnnotation},
      FeatureRule{fc::CollabWhiteboard, kCollabMaxBytes, 60000, false, &ValidWhiteboard},
      FeatureRule{fc::CollabDocument, kCollabMaxBytes, 60000, false, &ValidDocument},
      FeatureRule{fc::CollabPlayback, kCollabMaxBytes, 60000, false, &ValidPlayback},
  };
  r.make = [](Session& session) -> std::unique_ptr<Family> {
    return std::make_unique<CollabFamily>(session);
  };
  return r;
}

CollabFamily& CollabFamily::Of(Session& session) {
  // The cast is unchecked and relies on CollabDocument being registered to this family, as
  // Registration does.
  return static_cast<CollabFamily&>(*session.familyFor(fc::CollabDocument));
}

// Needs both a collaboration feature and a built state. The feature alone is not enough, because a
// stream whose build failed has no state for StateOf to return.
bool CollabFamily::Owns(const Stream& stream) {
  const fc::Feature f = stream.grant->grant.Feature;
  return stream.state && (f == fc::CollabDocument || f == fc::CollabWhiteboard ||
                          f == fc::CollabAnnotation || f == fc::CollabPlayback);
}

CollabStream& CollabFamily::StateOf(const Stream& stream) {
  // Dereferences and casts without a check, so call it only where Owns holds or from this family's
  // own receive hooks, which are installed after the state is set.
  return static_cast<CollabStream&>(*stream.state);
}

}  // namespace kestry::peersession::collab

namespace kestry::peersession {

using collab::CollabFamily;

base::Result<base::Bytes> Session::RequestDocument() {
  return CollabFamily::Of(*this).RequestDocument();
}
base::Result<base::Bytes> Session::RequestWhiteboard() {
  return CollabFamily::Of(*this).RequestWhiteboard();
}
base::Result<base::Bytes> Session::RequestAnnotation(base::ByteView surface_id,
                                                     uint32_t surface_generation,
                                                     uint32_t max_bytes) {
  return CollabFamily::Of(*this).RequestAnnotation(surface_id, surface_generation, max_bytes);
}
// Opening goes through the session's common path for all features, and the feature passed here is
// the one the grant is opened for. The collaboration state itself comes from BuildStreamLocked.
base::Result<base::Bytes> Session::OpenDocumentStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::CollabDocument);
}

base::Result<base::Bytes> Session::OpenWhiteboardStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::CollabWhiteboard);
}

base::Result<base::Bytes> Session::OpenAnnotationStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::CollabAnnotation);
}

base::Error Session::SendDocument(base::ByteView stream_id, protocol::document::Operation op) {
  return CollabFamily::Of(*this).SendDocument(stream_id, std::move(op));
}
base::Error Session::SendWhiteboard(base::ByteView stream_id, protocol::whiteboard::Operation op) {
  return CollabFamily::Of(*this).SendWhiteboard(stream_id, std::move(op));
}
base::Error Session::SendAnnotation(base::ByteView stream_id, protocol::annotation::Event event) {
  return CollabFamily::Of(*this).SendAnnotation(stream_id, std::move(event));
}

// The queues belong to the family, so these references are valid only as long as the session keeps
// it. Cleanup closes the queues.
base::Queue<DocumentEvent>& Session::Documents() { return CollabFamily::Of(*this).documents; }
base::Queue<WhiteboardEvent>& Session::Whiteboards() { return CollabFamily::Of(*this).whiteboards; }
base::Queue<AnnotationEvent>& Session::Annotations() { return CollabFamily::Of(*this).annotations; }
base::Queue<PlaybackEvent>& Session::Playbacks() { return CollabFamily::Of(*this).playbacks; }

}  // namespace kestry::peersession
