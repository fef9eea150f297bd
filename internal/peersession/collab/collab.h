// The collaboration family of the session (document, whiteboard,
// annotation, playback): what one such stream keeps, the event queues it
// hands to the caller, and its sends.
//
// Threads: a stream's state is built under the session's `mu_` before the
// record enters the stream table and closed under `mu_`; its pointers do not
// change after that. The caller's thread that holds the operation lock
// seals with the sender and mirrors into this side's replica (document,
// whiteboard, this side's ink); the stream's receiver thread opens the
// peer's frames into the replica it follows. A side that writes accepts no
// frame, so a replica is fed by one of the two threads only. The protocol
// objects and the rate buckets lock themselves; a playback stream's
// activity is behind its own leaf lock.
//
// The queues lock themselves, but whether an event may still be pushed is
// decided with the stream table, and a closing stream takes its annotation
// and playback events back out: pushes and removals happen under the
// session's `mu_`, as the table they are checked against.
#ifndef KESTRY_INTERNAL_PEERSESSION_COLLAB_COLLAB_H_
#define KESTRY_INTERNAL_PEERSESSION_COLLAB_COLLAB_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/token_bucket.h"
#include "internal/peersession/family.h"
#include "internal/peersession/session.h"
#include "internal/peersession/stream_activity.h"
#include "internal/protocol/annotation/annotation.h"
#include "internal/protocol/document/document.h"
#include "internal/protocol/featurecap/capability.h"
#include "internal/protocol/playback/playback.h"
#include "internal/protocol/whiteboard/whiteboard.h"

namespace kestry::peersession::collab {

struct CollabStream : FamilyState {
  // Document: the sender only on the writer side, the replica on both.
  std::unique_ptr<protocol::document::Sender> document_sender;
  std::unique_ptr<protocol::document::Receiver> document_receiver;
  protocol::document::ReceiverContext document_context;

  // Whiteboard, the same shape.
  std::unique_ptr<protocol::whiteboard::Sender> board_sender;
  std::unique_ptr<protocol::whiteboard::Receiver> board_receiver;
  protocol::whiteboard::ReceiverContext board_context;

  // Annotation: this side's sender and its mirror, and the replica of the
  // peer's ink.
  std::unique_ptr<protocol::annotation::Sender> annotation_sender;
  std::unique_ptr<protocol::annotation::Receiver> annotation_local;
  std::unique_ptr<protocol::annotation::Receiver> annotation_receiver;
  protocol::annotation::ReceiverContext annotation_context;

  // Playback: the replica; the sender exists only where this side is the
  // controller and is never used to seal (such a side accepts no frame).
  std::unique_ptr<protocol::playback::Receiver> playback_receiver;
  std::unique_ptr<protocol::playback::Sender> playback_sender;
  protocol::playback::ReceiverContext playback_context;
  // Playback: its creation, then every queued event, on the diagnostics
  // clock.
  StreamActivity activity;

  // Frames this side sends and frames it accepts, per second.
  std::unique_ptr<base::TokenBucket> send_rate;
  std::unique_ptr<base::TokenBucket> receive_rate;
};

class CollabFamily final : public Family {
 public:
  explicit CollabFamily(Session& session) : s_(session) {}

  // The family's features and its maker, for families.cpp.
  static FamilyRegistration Registration();
  // The session's collaboration family.
  static CollabFamily& Of(Session& session);
  // Whether `stream` is a collaboration stream with its state built, and
  // that state.
  static bool Owns(const Stream& stream);
  static CollabStream& StateOf(const Stream& stream);

  base::Error BuildStreamLocked(const StreamPtr& stream) override;
  void StreamClosingLocked(const StreamPtr& stream, CloseList& closes) override;
  // Closes playback streams idle too long.
  void TickLocked(Time now, CloseList& closes) override;
  void Cleanup() override;

  // The operations behind the session's public collaboration calls.
  base::Result<base::Bytes> RequestDocument();
  base::Result<base::Bytes> RequestWhiteboard();
  base::Result<base::Bytes> RequestAnnotation(base::ByteView surface_id,
                                              uint32_t surface_generation, uint32_t max_bytes);
  base::Error SendDocument(base::ByteView stream_id, protocol::document::Operation op);
  base::Error SendWhiteboard(base::ByteView stream_id, protocol::whiteboard::Operation op);
  base::Error SendAnnotation(base::ByteView stream_id, protocol::annotation::Event event);

  base::Queue<DocumentEvent> documents{8};
  base::Queue<WhiteboardEvent> whiteboards{8};
  base::Queue<AnnotationEvent> annotations{8};
  // Newest kept: a full queue gives up its oldest event.
  base::Queue<PlaybackEvent> playbacks{8};

 private:
  // The stream `stream_id` names if this side can send `feature` on it now
  // (the session's sendStream with this side's sender of `feature`);
  // ErrState otherwise.
  base::Result<StreamPtr> sendStream(base::ByteView stream_id,
                                     protocol::featurecap::Feature feature);
  // The send path of one collaboration frame of exactly `amount` bytes:
  // reserve, wait for `rate` and the session limiter, seal, mirror into the
  // local replica, guarded send. Failures before `seal` leave the session
  // running; from `seal` on they fail it.
  base::Error sendFrame(const StreamPtr& stream, int64_t amount, base::TokenBucket& rate,
                        const std::function<base::Result<base::Bytes>()>& seal,
                        const std::function<base::Error(base::ByteView)>& mirror);
  // The public sends' work once the stream is found: the snapshot-first
  // rule, then the caller's operation.
  base::Error sendDocumentEdit(const StreamPtr& stream, protocol::document::Operation op);
  base::Error sendWhiteboardEdit(const StreamPtr& stream, protocol::whiteboard::Operation op);
  base::Error sendDocumentOperation(const StreamPtr& stream, protocol::document::Operation op);
  base::Error sendWhiteboardOperation(const StreamPtr& stream, protocol::whiteboard::Operation op);
  base::Error sendAnnotationEvent(const StreamPtr& stream, protocol::annotation::Event event);
  // Queues a playback event, dropping the oldest waiting one when the
  // queue is full; never waits for the consumer.
  base::Error publishPlayback(const StreamPtr& stream, PlaybackEvent event, bool* quiet);

  Session& s_;
};

}  // namespace kestry::peersession::collab

#endif  // KESTRY_INTERNAL_PEERSESSION_COLLAB_COLLAB_H_
