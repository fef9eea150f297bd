// The shared-cursor family of the session: what one lane keeps, and the
// one-sample queue of the newest accepted sample, whichever lane it came
// from. Private to the session's source files.
//
// Threads: a lane's state is built under the session's `mu_` before the
// record enters the stream table (the dispatcher for the peer's open, the
// caller's thread for this side's) and closed under `mu_`. The caller's
// thread that holds the operation lock seals and sends samples; the lane's
// receiver thread, started once its channel is attached, opens the peer's.
// The sender, the receiver and the rate buckets lock themselves; the
// sequence and the activity are behind their own leaf locks; the receive
// counts belong to the receiver thread alone.
//
// What stays under `mu_`: the lane's channel (attached once, in the same
// step that checks the lane is still in the table and has none yet) and the
// samples queue, which is written only under `mu_` so that a push after
// emptying it always finds room and a closing lane takes its sample back
// out in the same step as it leaves the table.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_CURSOR_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_CURSOR_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/token_bucket.h"
#include "internal/peersession/family.h"
#include "internal/peersession/link.h"
#include "internal/peersession/session.h"
#include "internal/peersession/stream_activity.h"
#include "internal/protocol/sharedcursor/sharedcursor.h"

namespace kestry::peersession {

struct Session::CursorLane {
  // Guarded by the session's `mu_`; set once, when the opener has opened
  // it or the acceptor's stream loop has taken the opener's.
  std::shared_ptr<DatagramLink> channel;
  // Set while the lane is built; fixed from then on.
  std::unique_ptr<protocol::sharedcursor::Sender> sender;
  std::unique_ptr<protocol::sharedcursor::Receiver> receiver;
  protocol::sharedcursor::ReceiverContext context;  // this side's direction
  std::unique_ptr<base::TokenBucket> send_rate;
  std::unique_ptr<base::TokenBucket> receive_rate;
  // The last sample sent or accepted, on the cursor clock.
  StreamActivity activity;
  // The channel's running totals as of the last frame this side took; the
  // lane's receiver thread only.
  struct ReceivedCounts {
    uint64_t bytes = 0;
    uint64_t frames = 0;
  } received;

  // The sequence the next sample carries; 0 once they are used up.
  uint32_t NextSequence() const {
    base::MutexLock lock(mu_);
    return next_sequence_;
  }
  // Spends `sequence`, which NextSequence returned: the next sample carries
  // the one after it.
  void SpendSequence(uint32_t sequence) {
    base::MutexLock lock(mu_);
    next_sequence_ = sequence == UINT32_MAX ? 0 : sequence + 1;
  }

 private:
  mutable base::Mutex mu_;  // a leaf
  uint32_t next_sequence_ GUARDED_BY(mu_) = 1;
};

struct CursorFeed {
  // Written only under the session's `mu_`, so a push after emptying it
  // always finds room.
  base::Queue<CursorEvent> samples{1};
  // Drains and closes the queue, wiping what was left.
  void Close();
};

namespace cursor {

// The shared-cursor family's hooks in the session's table.
class CursorFamily final : public Family {
 public:
  explicit CursorFamily(Session& session) : s_(session) {}
  static FamilyRegistration Registration();

  base::Error BuildStreamLocked(const StreamPtr& stream) override;
  void StreamClosingLocked(const StreamPtr& stream, CloseList& closes) override;
  bool IdleLocked(const Stream& stream) override;
  bool SendRetiredLocked(const Stream& stream, Time now) override;
  void Cleanup() override;

 private:
  Session& s_;
};

}  // namespace cursor

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_SESSION_CURSOR_H_
