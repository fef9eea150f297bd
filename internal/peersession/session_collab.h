// The collaboration family of the session (document, whiteboard,
// annotation, playback): the event queues it hands to the caller. Private to
// the session's source files.
//
// Threads: the streams' receiver threads push, the caller's threads pop;
// teardown closes the queues.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_COLLAB_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_COLLAB_H_

#include "internal/base/sync.h"
#include "internal/peersession/session.h"

namespace kestry::peersession {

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
