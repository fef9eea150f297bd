// An in-memory direct connection for Peer Session v2 tests: two PeerLink
// ends sharing a v2 control channel, stream data channels with the transport
// limits, per-stream receive bounds and the guarded-send contract of the
// real peer, datagram lanes that keep the newest unread frame and drop on a
// full send buffer, a settable directness, and fault injection. Plus the
// keying both ends claim and a scripted peer that speaks raw control records.
//
//   auto pair = testsupport::NewPeerPair({});
//   auto keying = testsupport::NewKeyingPair();
//   session::OpenWithOptions(ctx, pair.initiator, keying.initiator, "initiator", {});
#ifndef KESTRY_INTERNAL_TESTSUPPORT_PEER_PAIR_H_
#define KESTRY_INTERNAL_TESTSUPPORT_PEER_PAIR_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/controlcrypto/controlcrypto.h"
#include "internal/peersession/link.h"

namespace kestry::testsupport {

inline const base::Error& ErrMemoryStreamClosed = peersession::ErrStreamClosed;
inline const base::Error ErrMemoryFrameInvalid = base::Error::New("STREAM_FRAME_INVALID");
inline const base::Error ErrMemoryFrameSizeInvalid = base::Error::New("STREAM_FRAME_SIZE_INVALID");
inline const base::Error ErrMemoryReceiveQueueLimit =
    base::Error::New("STREAM_RECEIVE_QUEUE_LIMIT");
inline const base::Error ErrMemoryStreamIDInvalid = base::Error::New("STREAM_ID_INVALID");
inline const base::Error ErrMemoryFrameBoundInvalid =
    base::Error::New("STREAM_FRAME_BOUND_INVALID");
inline const base::Error ErrMemoryFrameBoundTooLate =
    base::Error::New("STREAM_FRAME_BOUND_TOO_LATE");
inline const base::Error ErrMemoryFrameBoundDuplicate =
    base::Error::New("STREAM_FRAME_BOUND_DUPLICATE");
inline const base::Error ErrMemoryFrameBoundLimit = base::Error::New("STREAM_FRAME_BOUND_LIMIT");
inline const base::Error ErrMemoryBackpressure = base::Error::New("STREAM_CHANNEL_BACKPRESSURE");
inline const base::Error ErrMemoryControlClosed = base::Error::New("V2_CONTROL_CLOSED");
inline const base::Error ErrMemoryControlOwned = base::Error::New("V2_CONTROL_ALREADY_OWNED");
inline const base::Error ErrMemoryLaneClosed = base::Error::New("DATAGRAM_CLOSED");
inline const base::Error ErrMemoryLaneBusy = base::Error::New("DATAGRAM_SEND_BUSY");
inline const base::Error ErrMemoryLaneSendInvalid = base::Error::New("DATAGRAM_SEND_INVALID");
inline const base::Error ErrMemoryLanePath = base::Error::New("DATAGRAM_PATH_UNAVAILABLE");
inline const base::Error ErrMemoryLaneOpenRejected = base::Error::New("DATAGRAM_OPEN_REJECTED");
inline const base::Error ErrMemoryLaneIDInvalid = base::Error::New("DATAGRAM_ID_INVALID");

struct PeerPairOptions {
  bool datagram_channels = true;
  // Every stream channel's frame limit and incoming queue, unless a receive
  // bound (LimitStreamReceive, within these) replaces them for one end.
  size_t max_frame_bytes = 16384;
  size_t max_incoming_frames = 128;
  // Receive bounds one end may hold unused, like the real peer's limit of
  // active streams.
  size_t max_frame_bounds = 8;
  size_t control_incoming_frames = 16;
};

class MemoryPeer;

// One end of an in-memory datagram lane.
class MemoryLane final : public peersession::DatagramLink {
 public:
  struct Shared;
  MemoryLane(std::shared_ptr<Shared> shared, int side);
  ~MemoryLane() override;

  base::Bytes DatagramID() const override;
  base::Result<peersession::DatagramFrame> NextFrame(const base::Context& ctx) override;
  base::Error SendGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                  const peersession::GuardFunc& guard,
                                  const peersession::ChargeFunc& admit) override;
  base::Error Close() override;
  bool Closing() const override { return Closed(); }

  // Inspection and fault injection.
  bool Closed() const;
  // Set once either end closed the lane.
  const base::Event& Done() const;
  // This end's send-buffer limit (kDatagramSendBufferBytes at the start); a
  // frame longer than it is dropped for back-pressure, so 0 drops them all.
  void SetSendBufferLimit(uint64_t bytes);
  // Frames this end handed over, and a copy of the last one (for replays).
  uint64_t SentFrames() const;
  base::Bytes LastSent() const;
  // NextFrame calls this end has started. A reader that started its n-th
  // call has finished with the frame of its (n-1)-th.
  uint64_t Reads() const;
  // Waits until Reads() reaches `n`; false when `limit` passes first.
  bool WaitReads(uint64_t n, std::chrono::milliseconds limit) const;
  // Delivers `bytes` to this end as if the other end had sent them, first
  // counting `unread_frames` frames of `unread_bytes` bytes in total as
  // received and replaced unread.
  void Inject(base::ByteView bytes, uint64_t unread_frames = 0, uint64_t unread_bytes = 0);
  // Called inside the send lock, before `guard`.
  void SetBeforeGuardHook(std::function<void()> hook);

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

// One end of an in-memory stream channel.
//
// An end opened with a receive bound refuses to send a frame above its bound
// ("STREAM_FRAME_SIZE_INVALID") and closes the channel when it receives an
// empty or longer frame ("STREAM_FRAME_INVALID") or a frame while its
// bounded queue is full ("STREAM_RECEIVE_QUEUE_LIMIT"). A send towards a
// bounded end waits (within its context, before the send lock) until that
// end's queue has room, as a transport that never outruns its reader, so only
// Inject plays a peer that overruns the queue. A send towards an unbounded
// end with a full queue fails at once with "STREAM_CHANNEL_BACKPRESSURE".
class MemoryStream final : public peersession::StreamLink {
 public:
  struct Shared;
  MemoryStream(std::shared_ptr<Shared> shared, int side);
  ~MemoryStream() override;

  base::Bytes StreamID() const override;
  base::Queue<base::Bytes>& IncomingFrames() override;
  base::Error SendFrameGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                       const peersession::AuthorizeFunc& authorize,
                                       const peersession::GuardFunc& guard,
                                       const peersession::ChargeFunc& charge) override;
  base::Error CloseWithReason(base::Error reason) override;
  bool Closing() const override { return Closed(); }

  // Frames handed over by this end so far.
  uint64_t SentFrames() const;
  bool Closed() const;
  // Why this end closed: the reason of the first close at this end (empty
  // reasons read "STREAM_CHANNEL_CLOSED"), a receive violation found here,
  // or "STREAM_CHANNEL_CLOSED" when the other end closed first. Empty while
  // open.
  base::Error CloseReason() const;
  // Delivers `frame` to this end as if the other end had sent it, past the
  // sender's own checks, and applies this end's receive rules: an empty
  // frame or one above this end's frame limit, or any frame while its queue
  // is full, closes the channel. Nothing happens once it is closed.
  void Inject(base::ByteView frame);
  // Called inside the send lock, before `guard`; lets a test hold a send in
  // the middle of the guarded path.
  void SetBeforeGuardHook(std::function<void()> hook);

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

// One end of an in-memory direct connection.
class MemoryPeer final : public peersession::PeerLink {
 public:
  struct Shared;
  MemoryPeer(std::shared_ptr<Shared> shared, int side);
  ~MemoryPeer() override;

  bool Direct() const override;
  bool DatagramChannelsEnabled() const override;
  base::Result<std::shared_ptr<peersession::ControlLink>> OpenV2Control(
      const base::Context& ctx) override;
  base::Result<std::shared_ptr<peersession::ControlLink>> WaitV2Control(
      const base::Context& ctx) override;
  base::Result<std::shared_ptr<peersession::StreamLink>> OpenStreamChannel(
      const base::Context& ctx, base::ByteView id) override;
  const base::Waitable& IncomingStreamsReady() override;
  base::Result<std::shared_ptr<peersession::StreamLink>> TryAcceptStream() override;
  // Records this end's receive bound for the stream; it is applied to this
  // end when the stream channel opens (from either side) and then dropped.
  // Refused with "STREAM_ID_INVALID", "STREAM_FRAME_BOUND_INVALID" (a bound
  // of 0 or less, or above the pair's max_frame_bytes or
  // max_incoming_frames), "STREAM_FRAME_BOUND_TOO_LATE" (an open channel
  // with this id exists), "STREAM_FRAME_BOUND_DUPLICATE" or
  // "STREAM_FRAME_BOUND_LIMIT" (max_frame_bounds bounds wait unused).
  base::Error LimitStreamReceive(base::ByteView id, int64_t maximum_frame_bytes,
                                 int64_t queued_frames) override;
  void ForgetStreamFrameLimit(base::ByteView id) override;
  base::Result<std::shared_ptr<peersession::DatagramLink>> OpenDatagramChannel(
      const base::Context& ctx, base::ByteView id) override;
  const base::Waitable& IncomingDatagramsReady() override;
  base::Result<std::shared_ptr<peersession::DatagramLink>> TryAcceptDatagram() override;

  // Fault injection and inspection.
  void SetDirect(bool direct);  // both ends see the same state
  void FailNextStreamOpen(base::Error err);
  // Streams this end opened or accepted, newest last.
  std::vector<std::shared_ptr<MemoryStream>> Streams() const;
  // Receive bounds recorded at this end and not used or forgotten yet.
  size_t PendingStreamFrameBounds() const;
  void FailNextLaneOpen(base::Error err);
  // Lanes this end opened or accepted, newest last.
  std::vector<std::shared_ptr<MemoryLane>> Lanes() const;
  // The lane with this id at this end, nullptr when there is none.
  std::shared_ptr<MemoryLane> Lane(base::ByteView id) const;
  // Closes this end's control channel (the other end sees it close).
  void CloseControl();

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

struct PeerPair {
  std::shared_ptr<MemoryPeer> initiator;
  std::shared_ptr<MemoryPeer> joiner;
};
PeerPair NewPeerPair(const PeerPairOptions& options);

// The same random v2 keying for both ends, each claimable once with its own
// role (a second claim gives "V2_SESSION_EXPORT_UNAVAILABLE", a wrong role
// "V2_SESSION_ROLE_MISMATCH").
struct KeyingPair {
  peersession::ClaimKeyingFunc initiator;
  peersession::ClaimKeyingFunc joiner;
  base::Bytes root;  // copies for scripted peers
  base::Bytes attempt;
  uint32_t generation = 1;
};
KeyingPair NewKeyingPair();

// Plays one side of a session with raw control records: seals whatever
// plaintext the test gives it with the right counter, and opens what the
// session sends.
class ScriptedPeer {
 public:
  // `direction` 1 plays the initiator (opens the control channel), 2 the
  // joiner (waits for it).
  static base::Result<std::unique_ptr<ScriptedPeer>> New(const base::Context& ctx,
                                                         std::shared_ptr<MemoryPeer> peer,
                                                         const KeyingPair& keying,
                                                         uint32_t direction);
  ~ScriptedPeer();
  base::Error Send(const base::Context& ctx, base::ByteView plaintext);
  // Sends bytes as they are, unsealed.
  base::Error SendRaw(const base::Context& ctx, base::ByteView frame);
  // The next record the session sent, opened.
  base::Result<base::Bytes> Receive(const base::Context& ctx);
  void Close();
  std::shared_ptr<MemoryPeer> peer() const { return peer_; }

 private:
  ScriptedPeer() = default;
  std::shared_ptr<MemoryPeer> peer_;
  std::shared_ptr<peersession::ControlLink> control_;
  std::unique_ptr<controlcrypto::Owner> sender_;
  std::unique_ptr<controlcrypto::Owner> receiver_;
};

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_PEER_PAIR_H_
