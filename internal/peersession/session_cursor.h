// The shared-cursor family of the session: the one-sample queue of the
// newest accepted sample, whichever lane it came from. Private to the
// session's source files.
//
// Threads: the lanes' receiver threads replace the sample, the caller's
// threads take it; teardown closes the queue.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_CURSOR_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_CURSOR_H_

#include "internal/base/sync.h"
#include "internal/peersession/session.h"

namespace kestry::peersession {

struct CursorFeed {
  // Written only under the session's `mu_`, so a push after emptying it
  // always finds room.
  base::Queue<CursorEvent> samples{1};
  // Drains and closes the queue, wiping what was left.
  void Close();
};

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_SESSION_CURSOR_H_
