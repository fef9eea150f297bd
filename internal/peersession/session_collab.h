// The collaboration family of the session (document, whiteboard,
// annotation, playback): what one such stream keeps, and the event queues it
// hands to the caller. Private to the session's source files.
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
// and playback events back out: pushes and removals happen under `mu_`, as
// the table they are checked against.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_COLLAB_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_COLLAB_H_

#include <memory>

#include "internal/base/sync.h"
#include "internal/base/token_bucket.h"
#include "internal/peersession/session.h"
#include "internal/peersession/stream_activity.h"
#include "internal/protocol/annotation/annotation.h"
#include "internal/protocol/document/document.h"
#include "internal/protocol/playback/playback.h"
#include "internal/protocol/whiteboard/whiteboard.h"

namespace kestry::peersession {

struct Session::CollabStream {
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

struct CollabFeeds {
  base::Queue<DocumentEvent> documents{8};
  base::Queue<WhiteboardEvent> whiteboards{8};
  base::Queue<AnnotationEvent> annotations{8};
  // Newest kept: a full queue gives up its oldest event.
  base::Queue<PlaybackEvent> playbacks{8};
  // Drains and closes every queue, wiping what was left.
  void Close();
};

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_SESSION_COLLAB_H_
