// The shared-cursor family of the session: what one lane keeps, the
// one-sample queue of the newest accepted sample, whichever lane it came
// from, the lane-control records and the lanes' sends and receives.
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
#ifndef KESTRY_INTERNAL_PEERSESSION_CURSOR_CURSOR_H_
#define KESTRY_INTERNAL_PEERSESSION_CURSOR_CURSOR_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/token_bucket.h"
#include "internal/peersession/family.h"
#include "internal/peersession/link.h"
#include "internal/peersession/pacer.h"
#include "internal/peersession/session.h"
#include "internal/peersession/stream_activity.h"
#include "internal/protocol/sharedcursor/sharedcursor.h"

namespace kestry::peersession::cursor {

struct CursorLane : FamilyState {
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

class CursorFamily final : public Family {
 public:
  explicit CursorFamily(Session& session) : s_(session) {}

  // The family's features, records and maker, for families.cpp.
  static FamilyRegistration Registration();
  // The session's shared-cursor family.
  static CursorFamily& Of(Session& session);
  // Whether `stream` is a lane with its state built, and that state.
  static bool Owns(const Stream& stream);
  static CursorLane& StateOf(const Stream& stream);

  // Never called: lanes are not streams (their rule says so).
  base::Error BuildStreamLocked(const StreamPtr& stream) override;
  void StreamClosingLocked(const StreamPtr& stream, CloseList& closes) override;
  bool IdleLocked(const Stream& stream) override;
  bool SendRetiredLocked(const Stream& stream, Time now) override;
  // Lane-control records 112 to 115 from the peer; an error fails the
  // session.
  base::Error DispatchLocked(base::ByteView plaintext, CloseList& closes) override;
  // A lane channel the peer opened; the stream loop hands it over.
  void AcceptDatagram(std::shared_ptr<DatagramLink> channel) override;
  void Cleanup() override;

  // The operations behind the session's public cursor calls.
  base::Result<base::Bytes> RequestCursor(uint32_t max_bytes);
  base::Result<base::Bytes> OpenCursorLane(base::ByteView grant_id);
  base::Result<bool> SendCursor(base::ByteView lane_id, uint32_t x, uint32_t y,
                                uint32_t visibility);

  // Written only under the session's `mu_`, so a push after emptying it
  // always finds room.
  base::Queue<CursorEvent> samples{1};

 private:
  // Creates and registers a lane (both sides).
  base::Result<StreamPtr> newLaneLocked(base::ByteView id, const std::shared_ptr<Granted>& grant,
                                        bool incoming, Time now) REQUIRES(s_.mu_);
  base::Error buildLaneLocked(const StreamPtr& stream) REQUIRES(s_.mu_);
  base::Error rejectOpenLocked(base::ByteView lane_id, uint32_t reason) REQUIRES(s_.mu_);
  // Attaches `channel` to `stream` and starts its receive task.
  void attachLaneLocked(const StreamPtr& stream, std::shared_ptr<DatagramLink> channel)
      REQUIRES(s_.mu_);
  // The lane's receiver thread.
  void receive(StreamPtr stream);
  // Seals and sends one sample on a lane SendCursor found.
  base::Result<bool> sendSample(const StreamPtr& stream, uint32_t x, uint32_t y,
                                uint32_t visibility);
  // Checks one frame against the lane's receive counts and rates and queues
  // its sample; on the lane's receiver thread, the only one that keeps the
  // counts.
  base::Error applyFrameLocked(const StreamPtr& stream, const DatagramFrame& frame)
      REQUIRES(s_.mu_);
  PacerTime cursorNow() const;

  Session& s_;
};

}  // namespace kestry::peersession::cursor

#endif  // KESTRY_INTERNAL_PEERSESSION_CURSOR_CURSOR_H_
