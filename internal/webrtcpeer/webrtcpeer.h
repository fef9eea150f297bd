// The direct-only WebRTC peer: one peer connection in one role ("initiator"
// or "joiner") that is used only over a validated direct path.
//
// A `Peer` produces offers, answers and ICE candidates and hands each one as
// a signaling `Signal` to the creator's `SendSignal` sink; the creator feeds
// the other side's signals to `HandleSignal`, waits with `WaitDirect`, then
// runs its channels:
//   - the control channel ("kestry-control-v1"), a frame transport of whole
//     binary frames of 1 to 16384 bytes that the payload channel runs over;
//   - stream channels ("kestry-stream-v1/<id>"), reliable per-stream channels
//     with guarded, flow-controlled sends (when `StreamChannels` is given);
//   - datagram lanes ("kestry-datagram-v1/<id>"), unordered and without
//     retransmission, newest frame kept (when `DatagramChannels` is set);
//   - the v2 control channel ("kestry-control-v2") of Peer Session v2.
//
//   auto peer = webrtcpeer::New("initiator", sink, options);
//   (*peer)->Start(ctx);                       // the offer reaches `sink`
//   (*peer)->HandleSignal(ctx, answer);         // every received signal
//   auto [state, err] = (*peer)->WaitDirect(ctx, 0);
//   auto channel = payload::Open(ctx, *peer, secret, "initiator");
//   ...
//   (*peer)->Close();
//
// Threads. The stack calls back on its own threads (the connection's event
// strand and each channel's strand); each directness check runs on a thread
// of its own; trickled candidates reach the sink from one worker of the
// peer, never from the stack's event thread, and offers and answers from the
// thread of the call that made them; `Close` joins them all and must be
// called by the creator (also after a failure) before it lets go of the
// peer, and never from inside a sink or another callback of this peer.
//
// Ownership. The callbacks the peer hands the stack name the peer without
// owning it: they are bound to the connection's strands, and `Close` closes
// the connection, which ends those strands, before the peer can go. Holding
// the peer strongly there instead could make a callback its last owner, and
// a peer's teardown joins the very strands such a callback runs on.
//
// Locks: signalMu before mu, signalMu before outgoingSignalMu; mu is held only
// for short sections and never while the stack negotiates, a sink runs or a
// channel closes; incomingMu is taken alone. A stream's send lock comes before
// whatever a guard takes, and before the stream's state lock and mu.
#ifndef KESTRY_INTERNAL_WEBRTCPEER_WEBRTCPEER_H_
#define KESTRY_INTERNAL_WEBRTCPEER_WEBRTCPEER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/message_pipe.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/payload/frame_transport.h"
#include "internal/rtc/rtc.h"
#include "internal/signaling/signaling.h"
#include "internal/webrtcpeer/stream_pipe.h"

namespace kestry::webrtcpeer {

using namespace std::chrono_literals;

// ---- Constants ----

inline constexpr std::string_view RoleInitiator = "initiator";
inline constexpr std::string_view RoleJoiner = "joiner";

inline constexpr uint32_t MaxICERestarts = 2;
inline constexpr size_t MaxPendingCandidates = 128;
inline constexpr size_t StateUpdatesCapacity = 32;
inline constexpr auto CandidateSignalTimeout = 5s;
// Local candidates that may wait for the sink; a sink this far behind fails
// the peer with ICE_SIGNAL_SEND_FAILED.
inline constexpr size_t OutgoingCandidatesCapacity = 128;

// Control channel.
inline constexpr std::string_view ControlChannelLabel = "kestry-control-v1";
inline constexpr size_t MaxFrameBytes = 16384;
inline constexpr size_t MaxIncomingFrames = 128;
inline constexpr uint64_t HighWaterBytes = 262144;
inline constexpr uint64_t LowWaterBytes = 65536;
inline constexpr uint64_t ControlMaxBufferedBytesProfile = 524288;

// Directness validation.
inline constexpr int DirectnessAttempts = 20;
inline constexpr auto DirectnessRetry = 250ms;

// Stream channels.
inline constexpr std::string_view StreamChannelLabelPrefix = "kestry-stream-v1/";
inline constexpr size_t StreamChannelIDBytes = 16;
inline constexpr int64_t StreamMaxActiveProfile = 8;
inline constexpr int64_t StreamMaxIncomingFramesProfile = 128;
inline constexpr int64_t StreamMaxFrameBytesProfile = 16384;
inline constexpr uint64_t StreamDefaultHighWaterBytes = 262144;
inline constexpr uint64_t StreamDefaultLowWaterBytes = 65536;
inline constexpr uint64_t StreamMaxBufferedBytesProfile = 524288;
// Per-stream credit, used only when both descriptions carry this media
// attribute: the receiver grants bytes as its consumer takes frames, in text
// messages holding a decimal count, and a sender never sends past them.
// Every frame costs its length plus StreamCreditFrameOverhead, so tiny frames
// cannot pile up; a stream's window is MaxIncomingFrames x (MaxFrameBytes +
// overhead), granted whole at open and given back a quarter at a time.
inline constexpr std::string_view StreamCreditAttribute = "kestry-stream-credit:1";
inline constexpr uint64_t StreamCreditFrameOverhead = 256;

// Datagram lanes.
inline constexpr std::string_view DatagramLabelPrefix = "kestry-datagram-v1/";
inline constexpr size_t DatagramIDBytes = 16;
inline constexpr size_t DatagramMaxFrameBytes = 256;
inline constexpr size_t DatagramMaxActive = 8;
inline constexpr size_t DatagramMaxSeen = 256;
inline constexpr size_t DatagramMaxQueuedFrames = 1;
inline constexpr uint64_t DatagramMaxBufferedBytes = 4096;
inline constexpr size_t DatagramIncomingCapacity = 8;
inline constexpr auto DatagramOpenBound = 2s;

// V2 control channel.
inline constexpr std::string_view V2ControlChannelLabel = "kestry-control-v2";
inline constexpr size_t V2ControlMaxFrame = 4096;
inline constexpr uint64_t V2ControlHighWater = 65536;
inline constexpr size_t V2ControlIncomingCapacity = 16;
inline constexpr auto V2ControlSendBound = 2s;
// A waiting send is woken when the buffered amount falls to this mark, where
// every frame fits under the high mark again.
inline constexpr uint64_t V2ControlLowWater = V2ControlHighWater - V2ControlMaxFrame;

// ---- Error codes ----

// Creation.
inline const base::Error ErrDatagramV2OptInRequired =
    base::Error::New("DATAGRAM_V2_OPT_IN_REQUIRED");
inline const base::Error ErrRoleInvalid = base::Error::New("WEBRTC_ROLE_INVALID");
inline const base::Error ErrSignalSenderInvalid = base::Error::New("WEBRTC_SIGNAL_SENDER_INVALID");
inline const base::Error ErrICETimeoutAPIConflict =
    base::Error::New("WEBRTC_ICE_TIMEOUT_API_CONFLICT");
inline const base::Error ErrICETimeoutInvalid = base::Error::New("WEBRTC_ICE_TIMEOUT_INVALID");
inline const base::Error ErrControlHighWaterInvalid =
    base::Error::New("WEBRTC_CONTROL_HIGH_WATER_INVALID");
inline const base::Error ErrControlLowWaterInvalid =
    base::Error::New("WEBRTC_CONTROL_LOW_WATER_INVALID");
inline const base::Error ErrStreamOptionsActiveLimitInvalid =
    base::Error::New("STREAM_OPTIONS_ACTIVE_LIMIT_INVALID");
inline const base::Error ErrStreamOptionsIncomingQueueInvalid =
    base::Error::New("STREAM_OPTIONS_INCOMING_QUEUE_INVALID");
inline const base::Error ErrStreamOptionsFrameSizeInvalid =
    base::Error::New("STREAM_OPTIONS_FRAME_SIZE_INVALID");
inline const base::Error ErrStreamOptionsHighWaterInvalid =
    base::Error::New("STREAM_OPTIONS_HIGH_WATER_INVALID");
inline const base::Error ErrStreamOptionsLowWaterInvalid =
    base::Error::New("STREAM_OPTIONS_LOW_WATER_INVALID");
inline const base::Error ErrPeerCreateFailed = base::Error::New("WEBRTC_PEER_CREATE_FAILED");
inline const base::Error ErrControlChannelCreateFailed =
    base::Error::New("WEBRTC_CONTROL_CHANNEL_CREATE_FAILED");

// Lifecycle.
inline const base::Error ErrClosed = base::Error::New("WEBRTC_CLOSED");
inline const base::Error ErrNotDirect = base::Error::New("WEBRTC_NOT_DIRECT");

// Reasons of the "failed" state (and of closing channels).
inline const base::Error ErrOfferCreationFailed = base::Error::New("OFFER_CREATION_FAILED");
inline const base::Error ErrLocalOfferFailed = base::Error::New("LOCAL_OFFER_FAILED");
inline const base::Error ErrICEGatheringFailed = base::Error::New("ICE_GATHERING_FAILED");
inline const base::Error ErrLocalOfferMissing = base::Error::New("LOCAL_OFFER_MISSING");
inline const base::Error ErrICESignalSendFailed = base::Error::New("ICE_SIGNAL_SEND_FAILED");
inline const base::Error ErrPeerConnectionFailed = base::Error::New("PEER_CONNECTION_FAILED");
inline const base::Error ErrPeerConnectionClosed = base::Error::New("PEER_CONNECTION_CLOSED");
inline const base::Error ErrICEConnectionFailed = base::Error::New("ICE_CONNECTION_FAILED");
inline const base::Error ErrTURNRelayCandidateRejected =
    base::Error::New("TURN_RELAY_CANDIDATE_REJECTED");
inline const base::Error ErrApplicationFrameInvalid = base::Error::New("APPLICATION_FRAME_INVALID");
inline const base::Error ErrControlChannelError = base::Error::New("CONTROL_CHANNEL_ERROR");
inline const base::Error ErrControlChannelClosed = base::Error::New("CONTROL_CHANNEL_CLOSED");
inline const base::Error ErrPeerICERestart = base::Error::New("PEER_ICE_RESTART");
inline const base::Error ErrICERestarting = base::Error::New("ICE_RESTARTING");
inline const base::Error ErrDirectnessUnverified = base::Error::New("DIRECTNESS_UNVERIFIED");

// Signal exchange.
inline const base::Error ErrOnlyInitiatorCanStartOffer =
    base::Error::New("ONLY_INITIATOR_CAN_START_OFFER");
inline const base::Error ErrOfferAlreadyInFlight = base::Error::New("OFFER_ALREADY_IN_FLIGHT");
inline const base::Error ErrICEGatheringAborted = base::Error::New("ICE_GATHERING_ABORTED");
inline const base::Error ErrLocalAnswerMissing = base::Error::New("LOCAL_ANSWER_MISSING");
inline const base::Error ErrUnexpectedOffer = base::Error::New("UNEXPECTED_OFFER");
inline const base::Error ErrUnexpectedAnswer = base::Error::New("UNEXPECTED_ANSWER");
inline const base::Error ErrUnexpectedRestart = base::Error::New("UNEXPECTED_RESTART");
inline const base::Error ErrStaleOrUnexpectedAnswer =
    base::Error::New("STALE_OR_UNEXPECTED_ANSWER");
inline const base::Error ErrRemoteOfferInvalid = base::Error::New("REMOTE_OFFER_INVALID");
inline const base::Error ErrRemoteAnswerInvalid = base::Error::New("REMOTE_ANSWER_INVALID");
inline const base::Error ErrAnswerCreationFailed = base::Error::New("ANSWER_CREATION_FAILED");
inline const base::Error ErrLocalAnswerFailed = base::Error::New("LOCAL_ANSWER_FAILED");
inline const base::Error ErrICERestartBudgetExhausted =
    base::Error::New("ICE_RESTART_BUDGET_EXHAUSTED");
inline const base::Error ErrICERestartNotReady = base::Error::New("ICE_RESTART_NOT_READY");
inline const base::Error ErrOnlyInitiatorOwnsRestart =
    base::Error::New("ONLY_INITIATOR_OWNS_RESTART");
inline const base::Error ErrICECandidateQueueLimit = base::Error::New("ICE_CANDIDATE_QUEUE_LIMIT");
// The same code and identity as the signaling unit's refused candidate.
inline const base::Error& ErrICECandidateInvalid = signaling::ErrICECandidateInvalid;
inline const base::Error ErrStaleICECandidateRejected =
    base::Error::New("STALE_ICE_CANDIDATE_REJECTED");

// Control channel frames.
inline const base::Error ErrApplicationFrameSizeInvalid =
    base::Error::New("APPLICATION_FRAME_SIZE_INVALID");
inline const base::Error ErrApplicationPathNotReady =
    base::Error::New("APPLICATION_PATH_NOT_READY");

// Directness.
inline const base::Error ErrSelectedCandidatePairUnavailable =
    base::Error::New("SELECTED_CANDIDATE_PAIR_UNAVAILABLE");
inline const base::Error ErrUnsupportedCandidateType =
    base::Error::New("UNSUPPORTED_CANDIDATE_TYPE");

// Stream channels.
inline const base::Error ErrStreamContextInvalid = base::Error::New("STREAM_CONTEXT_INVALID");
inline const base::Error ErrStreamIDInvalid = base::Error::New("STREAM_ID_INVALID");
inline const base::Error ErrStreamChannelsDisabled = base::Error::New("STREAM_CHANNELS_DISABLED");
inline const base::Error ErrStreamPathNotDirect = base::Error::New("STREAM_PATH_NOT_DIRECT");
inline const base::Error ErrStreamDuplicate = base::Error::New("STREAM_DUPLICATE");
inline const base::Error ErrStreamActiveLimit = base::Error::New("STREAM_ACTIVE_LIMIT");
inline const base::Error ErrStreamChannelCreateFailed =
    base::Error::New("STREAM_CHANNEL_CREATE_FAILED");
inline const base::Error ErrStreamAuthorityRequired = base::Error::New("STREAM_AUTHORITY_REQUIRED");
inline const base::Error ErrStreamFrameSizeInvalid = base::Error::New("STREAM_FRAME_SIZE_INVALID");
inline const base::Error ErrStreamChannelNotOpen = base::Error::New("STREAM_CHANNEL_NOT_OPEN");
inline const base::Error ErrStreamChannelError = base::Error::New("STREAM_CHANNEL_ERROR");
inline const base::Error ErrStreamFrameInvalid = base::Error::New("STREAM_FRAME_INVALID");
inline const base::Error ErrStreamReceiveQueueLimit =
    base::Error::New("STREAM_RECEIVE_QUEUE_LIMIT");
inline const base::Error ErrStreamBeforeDirect = base::Error::New("STREAM_BEFORE_DIRECT");
inline const base::Error ErrStreamAcceptQueueLimit = base::Error::New("STREAM_ACCEPT_QUEUE_LIMIT");
inline const base::Error ErrStreamOpenAborted = base::Error::New("STREAM_OPEN_ABORTED");
inline const base::Error ErrStreamFrameBoundInvalid =
    base::Error::New("STREAM_FRAME_BOUND_INVALID");
inline const base::Error ErrStreamFrameBoundTooLate =
    base::Error::New("STREAM_FRAME_BOUND_TOO_LATE");
inline const base::Error ErrStreamFrameBoundDuplicate =
    base::Error::New("STREAM_FRAME_BOUND_DUPLICATE");
inline const base::Error ErrStreamFrameBoundLimit = base::Error::New("STREAM_FRAME_BOUND_LIMIT");

// Datagram lanes.
inline const base::Error ErrDatagramContextRequired = base::Error::New("DATAGRAM_CONTEXT_REQUIRED");
inline const base::Error ErrDatagramIDInvalid = base::Error::New("DATAGRAM_ID_INVALID");
inline const base::Error ErrDatagramOpenRejected = base::Error::New("DATAGRAM_OPEN_REJECTED");
inline const base::Error ErrDatagramPolicyInvalid = base::Error::New("DATAGRAM_POLICY_INVALID");
inline const base::Error ErrDatagramAttachRejected = base::Error::New("DATAGRAM_ATTACH_REJECTED");
inline const base::Error ErrDatagramClosed = base::Error::New("DATAGRAM_CLOSED");
inline const base::Error ErrDatagramIncomingQueueFull =
    base::Error::New("DATAGRAM_INCOMING_QUEUE_FULL");
inline const base::Error ErrDatagramPathUnavailable = base::Error::New("DATAGRAM_PATH_UNAVAILABLE");
inline const base::Error ErrDatagramSendInvalid = base::Error::New("DATAGRAM_SEND_INVALID");
inline const base::Error ErrDatagramSendBusy = base::Error::New("DATAGRAM_SEND_BUSY");
// A frame the lane's buffer could not take at once: a dropped sample, not a
// failure.
inline const base::Error ErrDatagramBackpressure = base::Error::New("DATAGRAM_BACKPRESSURE");

// V2 control channel.
inline const base::Error ErrV2ControlNotAvailable = base::Error::New("V2_CONTROL_NOT_AVAILABLE");
inline const base::Error ErrV2ControlAlreadyOwned = base::Error::New("V2_CONTROL_ALREADY_OWNED");
inline const base::Error ErrV2ControlInitiatorRequired =
    base::Error::New("V2_CONTROL_INITIATOR_REQUIRED");
inline const base::Error ErrV2ControlRejected = base::Error::New("V2_CONTROL_REJECTED");
inline const base::Error ErrV2ControlClosed = base::Error::New("V2_CONTROL_CLOSED");
inline const base::Error ErrV2ControlPathUnavailable =
    base::Error::New("V2_CONTROL_PATH_UNAVAILABLE");
inline const base::Error ErrV2ControlFrameInvalid = base::Error::New("V2_CONTROL_FRAME_INVALID");
inline const base::Error ErrV2ControlSendBusy = base::Error::New("V2_CONTROL_SEND_BUSY");

// ---- State ----

enum class StateKind {
  kNew,
  kNegotiating,
  kICERestarting,
  kChannelOpen,
  kValidating,
  kDirect,
  kDirectnessUnverified,
  kFailed,
  kClosed,
};
// "new", "negotiating", "ice-restarting", "channel-open", "validating",
// "direct", "directness-unverified", "failed", "closed".
std::string_view StateKindName(StateKind kind);

// A copy of the peer's state. The candidate types and the path are set in
// "direct" only.
struct State {
  StateKind Kind = StateKind::kNew;
  uint32_t Generation = 0;
  std::string Reason;
  std::string LocalCandidateType;
  std::string RemoteCandidateType;
  std::string ConnectionPath;

  friend bool operator==(const State&, const State&) = default;
};

// {"kind", "generation", and "reason", "localCandidateType",
// "remoteCandidateType", "connectionPath" when not empty}.
base::json::Value StateToJSON(const State& state);

// ---- Options ----

// The creator's sink: seals the signal and carries it to the other side.
using SendSignal = std::function<base::Error(const base::Context&, const signaling::Signal&)>;

struct ICETimeoutOptions {
  std::chrono::milliseconds Disconnected{0};
  std::chrono::milliseconds Failed{0};
  std::chrono::milliseconds KeepAlive{0};
};

// Water marks of the control channel; 0 takes the default.
struct ControlChannelOptions {
  uint64_t HighWaterBytes = 0;
  uint64_t LowWaterBytes = 0;

  friend bool operator==(const ControlChannelOptions&, const ControlChannelOptions&) = default;
};

// Limits of stream channels; 0 takes the default.
struct StreamChannelOptions {
  int64_t MaxActive = 0;
  int64_t MaxIncomingFrames = 0;
  int64_t MaxFrameBytes = 0;
  uint64_t HighWaterBytes = 0;
  uint64_t LowWaterBytes = 0;

  friend bool operator==(const StreamChannelOptions&, const StreamChannelOptions&) = default;
};

// {8, 128, 16384, 262144, 65536}.
StreamChannelOptions DefaultStreamChannelOptions();

// Absent stays absent (stream channels off). Otherwise zero fields take the
// defaults and the bounds are checked in field order with the
// STREAM_OPTIONS_* codes. Settings whose high mark minus the frame size is
// below the low mark are refused with STREAM_OPTIONS_LOW_WATER_INVALID: with
// them a sender that waits at or below the low mark would never be woken.
base::Result<std::optional<StreamChannelOptions>> ResolveStreamChannelOptions(
    const std::optional<StreamChannelOptions>& options);

// Defaults, then the high mark within 16384..524288 and the low mark at most
// the high mark.
base::Result<ControlChannelOptions> ResolveControlChannelOptions(
    const std::optional<ControlChannelOptions>& options);

// Makes the stack's peer connection. Tests hand in one that returns a fake.
using PeerConnectionFactory =
    std::function<base::Result<std::shared_ptr<rtc::PeerConnection>>(const rtc::Configuration&)>;

// Waits the peer makes; tests scale them down.
struct Timings {
  std::chrono::milliseconds DirectnessRetry = webrtcpeer::DirectnessRetry;
  std::chrono::milliseconds DatagramOpenBound = webrtcpeer::DatagramOpenBound;
  std::chrono::milliseconds V2ControlSendBound = webrtcpeer::V2ControlSendBound;
};

struct Options {
  bool DatagramChannels = false;  // requires PeerSessionV2
  bool PeerSessionV2 = false;
  // Absent: the default list (KESTRY_ICE_SERVERS, else one public STUN
  // server); present and empty: no ICE server.
  std::optional<std::vector<std::string>> ICEServers;
  // A prepared stack instance; excludes ICETimeouts.
  std::shared_ptr<rtc::Api> API;
  bool DisableTrickleICE = false;
  std::optional<ICETimeoutOptions> ICETimeouts;
  std::optional<ControlChannelOptions> ControlChannel;
  // Absent: stream channels disabled.
  std::optional<StreamChannelOptions> StreamChannels;

  // Not part of the product's settings: a replacement for the stack's
  // connection factory (tests use the fake engine) and scaled waits.
  PeerConnectionFactory NewPeerConnection;
  webrtcpeer::Timings Timings;
};

// ---- Paths and labels ----

// "loopback", "private", "internet" or "direct" for the two address texts.
std::string ConnectionPath(std::string_view local_address, std::string_view remote_address);
// The label of a stream id; ErrStreamIDInvalid unless 16 bytes.
base::Result<std::string> StreamChannelLabel(base::ByteView stream_id);
// The id of a stream label; absent unless the label is the prefix and the
// canonical 22-character base64url text of 16 bytes.
std::optional<base::Bytes> ParseStreamChannelLabel(std::string_view label);
base::Result<std::string> DatagramLabel(base::ByteView lane_id);
std::optional<base::Bytes> ParseDatagramLabel(std::string_view label);
// The username fragment of an SDP ("a=ice-ufrag:" line), or empty.
std::string ExtractICEUfrag(std::string_view sdp);

class Peer;
class StreamChannel;
class DatagramChannel;
class V2Control;

// The callbacks of a guarded send.
using AuthorizeFunc = std::function<base::Error()>;
using SendOperation = std::function<base::Error()>;
using GuardFunc = std::function<base::Error(const SendOperation& send)>;
using ChargeFunc = std::function<base::Error()>;

// ---- Stream channel ----

// One reliable, ordered data channel carrying the frames of one stream, as
// a pipe of frames (what a stream-crypto channel runs over). Stays usable
// after it left the peer's table and keeps answering with its close reason.
//
// Threads: the channel's strand of the stack fills IncomingFrames() (and so
// runs its ready hook: a layer above opens frames there) and waits there
// while the queue is full without credit; grants, buffered-low events and so
// the writable hook come on that strand too. The strand runs on the
// connection's network thread for the frames and grants that go in at once
// (OnMessageNonBlocking, which never waits), on a delivery worker for the
// rest (OnMessage). Sends run on the caller's thread; one at a time leaves
// (sendMu).
class StreamChannel final : public StreamPipe, public std::enable_shared_from_this<StreamChannel> {
 public:
  ~StreamChannel() override;
  StreamChannel(const StreamChannel&) = delete;
  StreamChannel& operator=(const StreamChannel&) = delete;

  // Sends one frame once `authorize` allows it, under `guard`, charging it
  // with `charge` immediately before it leaves. All three are required
  // (ErrStreamAuthorityRequired). Waits for buffer room below the high mark.
  base::Error SendFrameGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                       const AuthorizeFunc& authorize, const GuardFunc& guard,
                                       const ChargeFunc& charge);
  // The same send path with `authorize` only (an absent one allows).
  base::Error SendFrameAuthorized(const base::Context& ctx, base::ByteView frame,
                                  const AuthorizeFunc& authorize);
  // The same send path with no callbacks.
  base::Error SendFrame(const base::Context& ctx, base::ByteView frame);
  base::Error Send(const base::Context& ctx, base::ByteView frame) override {
    return SendFrame(ctx, frame);
  }
  // SendFrame only if the frame can leave now: base::ErrWouldBlock while
  // credit or buffer room is short or another send is leaving; SendFrame's
  // errors otherwise.
  base::Error TrySend(base::ByteView frame) override;
  // Whether SendFrame of `frame_bytes` would go (or fail) now without
  // waiting for credit or buffer room. Exact for one sender.
  bool SendReady(size_t frame_bytes);
  // Called, on no lock of this channel, when credit or buffer room came
  // back or the channel closed. Null removes it. Must not block.
  void SetWritableHook(std::function<void()> hook) override;
  // Received frames in arrival order; ends after the stream closes.
  base::Queue<base::Bytes>& IncomingFrames() { return incoming_; }
  base::Queue<base::Bytes>& Incoming() override { return incoming_; }
  base::Bytes StreamID() const override { return stream_id_; }
  const std::string& Label() const { return label_; }
  bool Accepted() const { return accepted_; }
  // Closes with "STREAM_CHANNEL_CLOSED".
  base::Error Close() override;
  // Closes once with `reason` (absent: STREAM_CHANNEL_CLOSED); a later call
  // waits for the first and returns its result.
  base::Error CloseWithReason(base::Error reason) override;
  // The close reason; empty while open.
  base::Error Err() const;
  // Set once when the stream closes.
  const base::Event& Done() const override { return done_; }
  // Whether the stream has closed, or its data channel, once open, is open
  // no more (the remote end has begun to close it before this end saw the
  // close).
  bool Closing();
  // Whether both ends agreed on credit. Without it a full receive queue
  // holds this channel's delivery until the consumer makes room.
  bool Credited() const { return credit_; }

 private:
  friend class Peer;
  friend struct StreamChannelTestAccess;  // tests play a peer that ignores its credit
  struct Limits {
    int64_t max_frame;
    int64_t max_incoming;
    uint64_t high_water;
    uint64_t low_water;
    bool credit = false;
  };
  StreamChannel(std::weak_ptr<Peer> peer, std::shared_ptr<rtc::DataChannel> channel,
                base::Bytes stream_id, std::string label, bool accepted, Limits limits);

  base::Error Send(const base::Context& ctx, base::ByteView frame, const AuthorizeFunc* authorize,
                   const GuardFunc* guard, const ChargeFunc* charge);
  base::Error SendState();
  bool Fits(uint64_t buffered, size_t n) const;
  std::shared_ptr<base::Event> BufferedWait();
  void NotifyBufferedLow();
  void AttachCallbacks();
  void HandleOpen();
  // A frame or grant taken without waiting; false leaves it to OnMessage
  // as it came (no room, or something to refuse).
  bool OnMessageNow(base::ByteView data, bool binary);
  void OnMessage(base::ByteView data, bool binary);
  void OnGrant(base::ByteView text);
  // Applies a valid grant; false (and nothing applied) for an invalid one.
  bool ApplyGrant(base::ByteView text);
  void OnFrameTaken(const base::Bytes& frame);
  void SendGrant(uint64_t bytes);
  // True when `cost` may leave now; else the signal fired by the next grant.
  bool CreditFor(uint64_t cost, std::shared_ptr<base::Event>* more);
  void OnRemoteClose();
  void SignalOpen(const base::Error& outcome);
  bool BeginClose(const base::Error& reason);
  base::Error WaitOpen(const base::Context& ctx);

  const std::weak_ptr<Peer> peer_;
  const std::shared_ptr<rtc::DataChannel> channel_;
  const base::Bytes stream_id_;
  const std::string label_;
  const bool accepted_;
  const int64_t max_frame_;
  const uint64_t high_water_;
  const uint64_t low_water_;
  const bool credit_;
  const uint64_t window_;  // credit mode: what the remote side may have in flight

  base::Mutex send_mu_;
  base::Mutex buffered_mu_;
  std::shared_ptr<base::Event> buffered_sign_ GUARDED_BY(buffered_mu_);
  base::Event done_;
  base::Event open_ready_;
  base::Event close_ready_;
  std::atomic<bool> open_handled_{false};
  std::once_flag open_once_;
  std::once_flag close_once_;
  base::Mutex incoming_mu_;
  base::Queue<base::Bytes> incoming_;
  bool incoming_done_ GUARDED_BY(incoming_mu_) = false;
  mutable base::Mutex state_mu_;
  base::Error open_err_ GUARDED_BY(state_mu_);
  base::Error terminal_err_ GUARDED_BY(state_mu_);
  base::Error close_err_ GUARDED_BY(state_mu_);
  bool closed_ GUARDED_BY(state_mu_) = false;
  bool open_ GUARDED_BY(state_mu_) = false;
  base::Mutex credit_mu_;
  uint64_t send_credit_ GUARDED_BY(credit_mu_) = 0;
  uint64_t peer_window_ GUARDED_BY(credit_mu_) = 0;  // its first grant
  std::shared_ptr<base::Event> credit_sign_ GUARDED_BY(credit_mu_);
  uint64_t receive_allowed_ GUARDED_BY(credit_mu_) = 0;
  uint64_t taken_ungranted_ GUARDED_BY(credit_mu_) = 0;
  base::Mutex writable_mu_;
  std::function<void()> writable_hook_ GUARDED_BY(writable_mu_);
  void NotifyWritable();
};

// ---- Datagram lane ----

// A frame received on a lane, with the lane's counters including it.
struct DatagramFrame {
  base::Bytes Bytes;
  uint64_t ReceivedBytes = 0;
  uint64_t ReceivedFrames = 0;
};

// One datagram lane as a pipe of frames that never waits: only the newest
// frame matters, so neither a sender nor the stack is held for a reader.
//   - Incoming() holds at most the newest frame. A frame that arrives while
//     one waits unread replaces it (the older one is wiped, its bytes still
//     count); it never holds the stack back. It ends when the lane closes,
//     and what waited then is wiped.
//   - Send never waits, whatever `ctx` allows, and TrySend is the same send:
//     a frame that does not fit below 4096 buffered bytes is dropped with
//     ErrDatagramBackpressure, the lane's would-block code; a second
//     concurrent send fails at once with ErrDatagramSendBusy.
//   - The writable hook runs when the send buffer has drained, and once when
//     the lane closes.
//
// Threads: the channel's strand of the stack fills Incoming() and so runs its
// ready hook, on no lock of the lane's; the writable hook runs there too (or
// on the thread that closes the lane). Sends run on the caller's thread, one
// at a time (send_mu). Close may be called from any thread but not from
// inside one of the lane's hooks.
class DatagramChannel final : public base::MessagePipe<DatagramFrame>,
                              public std::enable_shared_from_this<DatagramChannel> {
 public:
  ~DatagramChannel() override;
  DatagramChannel(const DatagramChannel&) = delete;
  DatagramChannel& operator=(const DatagramChannel&) = delete;

  // Sends one frame of 1 to 256 bytes without waiting for room: `guard`
  // (required) runs the send operation under the lane's send lock; `admit`
  // (optional) runs immediately before the frame leaves. A second concurrent
  // send fails at once with ErrDatagramSendBusy; a frame that does not fit
  // below 4096 buffered bytes is dropped with ErrDatagramBackpressure.
  base::Error SendGuardedAdmitted(const base::Context& ctx, base::ByteView frame,
                                  const GuardFunc& guard, const ChargeFunc& admit);
  // SendGuardedAdmitted with no callbacks.
  base::Error Send(const base::Context& ctx, base::ByteView frame) override;
  // Send, which never waits.
  base::Error TrySend(base::ByteView frame) override;
  // Called, on no lock of this lane, when the send buffer has drained or the
  // lane closed. Null removes it. Must not block.
  void SetWritableHook(std::function<void()> hook) override;
  // Holds at most the newest frame; ends when the lane closes.
  base::Queue<DatagramFrame>& IncomingFrames() { return incoming_; }
  base::Queue<DatagramFrame>& Incoming() override { return incoming_; }
  base::Bytes ID() const { return id_; }
  const base::Event& Done() const override { return done_; }
  // Closes once; every call returns the data channel's close result.
  base::Error Close() override;
  // Whether the lane has closed or its data channel is open no more.
  bool Closing();

 private:
  friend class Peer;
  DatagramChannel(std::weak_ptr<Peer> peer, std::shared_ptr<rtc::DataChannel> channel,
                  base::Bytes id, std::string label);
  void AttachCallbacks();
  void OnMessage(base::ByteView data, bool binary);
  void MarkClosed();
  void NotifyWritable();
  base::Error WaitReady(const base::Context& ctx, std::optional<base::TimePoint> bound);

  const std::weak_ptr<Peer> peer_;
  const std::shared_ptr<rtc::DataChannel> channel_;
  const base::Bytes id_;
  const std::string label_;

  base::Mutex mu_;
  base::Mutex send_mu_;
  base::Event ready_;
  base::Event done_;
  base::Queue<DatagramFrame> incoming_{DatagramMaxQueuedFrames};
  uint64_t received_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t received_frames_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::once_flag close_once_;
  base::Error close_err_;
  base::Mutex writable_mu_;
  std::function<void()> writable_hook_ GUARDED_BY(writable_mu_);
};

// ---- V2 control channel ----

// The v2 control channel as a pipe of frames. Threads: the channel's strand
// fills IncomingFrames() (and runs its ready hook) and closes the channel
// when the queue is full; the writable hook runs on that strand when the
// buffered amount falls to the low mark, and once at the end. Sends run on
// the caller's thread, one at a time.
class V2Control final : public base::MessagePipe<base::Bytes>,
                        public std::enable_shared_from_this<V2Control> {
 public:
  ~V2Control() override;
  V2Control(const V2Control&) = delete;
  V2Control& operator=(const V2Control&) = delete;

  // Received frames in arrival order; ends when the channel closes.
  base::Queue<base::Bytes>& IncomingFrames() { return incoming_; }
  base::Queue<base::Bytes>& Incoming() override { return incoming_; }
  // Sends one frame of 1 to 4096 bytes within 2 s; one sender at a time
  // (ErrV2ControlSendBusy for a second).
  base::Error SendFrame(const base::Context& ctx, base::ByteView frame);
  base::Error Send(const base::Context& ctx, base::ByteView frame) override {
    return SendFrame(ctx, frame);
  }
  // SendFrame without waiting: base::ErrWouldBlock while the frame does not
  // fit below the high mark, ErrV2ControlSendBusy beside another sender.
  base::Error TrySend(base::ByteView frame) override;
  void SetWritableHook(std::function<void()> hook) override;
  // Closes once; every call returns the data channel's close result.
  base::Error Close() override;
  const base::Event& Done() const override { return done_; }

 private:
  friend class Peer;
  V2Control(std::weak_ptr<Peer> peer, std::shared_ptr<rtc::DataChannel> channel,
            std::chrono::milliseconds send_bound);
  void AttachCallbacks();
  void OnMessage(base::ByteView data, bool binary);
  void MarkClosed();
  base::Error WaitReady(const base::Context& ctx, std::optional<base::TimePoint> bound);

  const std::weak_ptr<Peer> peer_;
  const std::shared_ptr<rtc::DataChannel> channel_;
  const std::chrono::milliseconds send_bound_;

  base::Mutex mu_;
  base::Mutex send_mu_;
  base::Queue<base::Bytes> incoming_{V2ControlIncomingCapacity};
  base::Queue<bool> buffered_low_{1};
  base::Event done_;
  base::Event ready_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::once_flag close_once_;
  base::Error close_err_ GUARDED_BY(mu_);
  base::Mutex writable_mu_;
  std::function<void()> writable_hook_ GUARDED_BY(writable_mu_);
  void NotifyWritable();
};

// ---- Peer ----

class Peer final : public base::MessagePipe<base::Bytes>,
                   public std::enable_shared_from_this<Peer> {
 public:
  ~Peer() override;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Initiator only: makes the offer and hands it to the sink (with trickle
  // ICE off, complete and on this thread, before returning).
  base::Error Start(const base::Context& ctx);
  // Applies one signal of the other side; signals are applied one at a time
  // in the order handed in.
  base::Error HandleSignal(const base::Context& ctx, const signaling::Signal& signal);
  // Waits for "direct" at or above `min_generation`. A failed, closed or
  // unverified peer answers "WEBRTC_NOT_DIRECT: <reason>"; the peer's end
  // ErrClosed; the context its error. The state is returned in every case.
  std::pair<webrtcpeer::State, base::Error> WaitDirect(const base::Context& ctx,
                                                       uint32_t min_generation);
  webrtcpeer::State State() const;
  // Why the peer failed: the first failure (ErrICEConnectionFailed,
  // ErrControlChannelClosed, ...), compared with Is; empty while it has not
  // failed, and after a Close of its own.
  base::Error Failure() const;
  uint32_t RestartAttempts() const;
  const std::string& Role() const { return role_; }
  // The current state with the selected pair's candidate types and path, or
  // an empty state and SELECTED_CANDIDATE_PAIR_UNAVAILABLE,
  // TURN_RELAY_CANDIDATE_REJECTED or UNSUPPORTED_CANDIDATE_TYPE.
  base::Result<webrtcpeer::State> SelectedCandidatePair() const;

  // Tears everything down once; every call returns the same result.
  base::Error Close() override;
  // Set when the peer fails or closes.
  const base::Event& Done() const override { return done_; }

  // The control channel as a pipe of frames of 1 to 16384 bytes, sent only
  // while the state is "direct". The channel's strand fills the queue (and
  // runs its ready hook, where the payload channel opens frames) and waits
  // there while it is full; the queue closes when the peer fails or closes.
  // Sends run on the caller's thread; the writable hook runs on the strand
  // when the buffered amount falls to the low mark, and once at the end.
  base::Queue<base::Bytes>& Incoming() override { return incoming_frames_; }
  base::Queue<base::Bytes>& IncomingFrames() { return incoming_frames_; }
  base::Error Send(const base::Context& ctx, base::ByteView frame) override;
  base::Error SendFrame(const base::Context& ctx, base::Bytes frame) { return Send(ctx, frame); }
  // Send without waiting: base::ErrWouldBlock while the channel buffers
  // more than the high mark.
  base::Error TrySend(base::ByteView frame) override;
  void SetWritableHook(std::function<void()> hook) override;

  // Stream channels.
  base::Result<std::shared_ptr<StreamChannel>> OpenStreamChannel(const base::Context& ctx,
                                                                 base::ByteView stream_id);
  base::Result<std::shared_ptr<StreamChannel>> OpenStream(const base::Context& ctx,
                                                          base::ByteView stream_id) {
    return OpenStreamChannel(ctx, stream_id);
  }
  // nullptr when stream channels are disabled.
  base::Queue<std::shared_ptr<StreamChannel>>* IncomingStreamChannels() const;
  base::Queue<std::shared_ptr<StreamChannel>>* IncomingStreams() const {
    return IncomingStreamChannels();
  }
  // The next remote-opened stream that is not yet closed.
  base::Result<std::shared_ptr<StreamChannel>> AcceptStreamChannel(const base::Context& ctx);
  // Bounds the frames of the stream with this id before it exists.
  base::Error LimitStreamReceive(base::ByteView stream_id, int64_t maximum, int64_t queued_frames);
  void ForgetStreamFrameLimit(base::ByteView stream_id);

  // Datagram lanes.
  bool DatagramChannelsEnabled() const;
  base::Result<std::shared_ptr<DatagramChannel>> OpenDatagramChannel(const base::Context& ctx,
                                                                     base::ByteView lane_id);
  // nullptr when datagram channels are off.
  base::Queue<std::shared_ptr<DatagramChannel>>* IncomingDatagramChannels() const;

  // V2 control channel.
  base::Result<std::shared_ptr<V2Control>> OpenV2Control(const base::Context& ctx);
  base::Result<std::shared_ptr<V2Control>> WaitV2Control(const base::Context& ctx);

 private:
  friend base::Result<std::shared_ptr<Peer>> New(std::string_view role, SendSignal sink,
                                                 Options options);
  friend class StreamChannel;
  friend class DatagramChannel;
  friend class V2Control;
  struct PrivateTag {};

 public:
  Peer(PrivateTag, std::string role, SendSignal sink, const Options& options,
       std::optional<StreamChannelOptions> streams, ControlChannelOptions control);

 private:
  struct FrameLimit {
    int64_t max_frame;
    int64_t max_incoming;
  };
  struct ValidationThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  struct PairInspection {
    std::string key;
    webrtcpeer::State state;
  };

  // Lifecycle (peer.cpp).
  static webrtcpeer::State MakeState(StateKind kind, uint32_t generation,
                                     std::string reason = std::string());
  void RegisterCallbacks();
  void PublishLocked(webrtcpeer::State s) REQUIRES(mu_);
  void SignalDone();
  void Fail(const base::Error& reason);
  void CloseAllStreams(const base::Error& reason);
  base::Error CloseOnce();
  bool FinalLocked() const REQUIRES(mu_);

  // Signal exchange (signals.cpp).
  base::Error CreateOffer(const base::Context& ctx, bool restart) REQUIRES(signal_mu_);
  base::Error HandleOffer(const base::Context& ctx, const std::string& sdp) REQUIRES(signal_mu_);
  base::Error HandleAnswer(const std::string& sdp) REQUIRES(signal_mu_);
  base::Error RestartLocked(const base::Context& ctx) REQUIRES(signal_mu_);
  base::Error HandleCandidate(const signaling::ICECandidateInit& candidate);
  base::Error FlushCandidates();
  base::Error AddRemoteCandidate(const signaling::ICECandidateInit& candidate,
                                 const std::string& ufrag);
  base::Error WaitForGathering(const base::Context& ctx,
                               const std::shared_ptr<const base::Event>& gathered);
  base::Error EmitSignal(const base::Context& ctx, const signaling::Signal& signal);
  void OnICECandidate(const rtc::IceCandidateInit& candidate);
  // The candidate worker: hands the queued candidate signals to the sink in
  // gathering order, each under its own 5 s deadline.
  void EmitCandidates();
  void JoinCandidateWorker();

  // Control channel (control_channel.cpp).
  void AttachChannel(std::shared_ptr<rtc::DataChannel> channel);
  void AttachChannelCallbacks(const std::shared_ptr<rtc::DataChannel>& channel);
  void HandleIncomingControlChannel(std::shared_ptr<rtc::DataChannel> channel);
  void OnControlMessage(base::ByteView data, bool binary);
  // The control channel to send on now, or ErrApplicationPathNotReady.
  base::Result<std::shared_ptr<rtc::DataChannel>> ControlForSend();
  void NotifyControlWritable();
  // Ends the control frames: what is queued can still be taken.
  void CloseIncomingFrames();

  // Directness (directness.cpp).
  void StartValidation();
  void ValidateDirectness(uint64_t serial, uint32_t generation);
  base::Result<PairInspection> SelectedCandidatePairState() const;
  void OnSelectedCandidatePairChange(const rtc::CandidatePair& pair);
  // "direct" through the pair that is selected now.
  bool StillValidated() const;
  void JoinValidations();

  // Stream channels (stream_channel.cpp).
  void HandleIncomingDataChannel(std::shared_ptr<rtc::DataChannel> channel);
  void HandleIncomingStream(std::shared_ptr<rtc::DataChannel> channel, base::Bytes id);
  StreamChannel::Limits StreamOptionsLocked(const std::string& label) REQUIRES(mu_);
  bool StreamIsDirect(const StreamChannel* stream) const;
  bool EnqueueIncomingStream(const std::shared_ptr<StreamChannel>& stream);
  void UnregisterStream(const StreamChannel* stream);

  // Datagram lanes (datagram_channel.cpp).
  base::Result<std::shared_ptr<DatagramChannel>> AttachDatagram(
      std::shared_ptr<rtc::DataChannel> channel, base::ByteView id, bool outbound);
  base::Error CloseAllDatagrams();
  void UnregisterDatagram(const DatagramChannel* lane);

  // V2 control channel (v2_control.cpp).
  base::Result<std::shared_ptr<V2Control>> AttachV2Control(
      std::shared_ptr<rtc::DataChannel> channel);

  bool StateIsDirect() const;

  const std::string role_;
  const SendSignal send_signal_;
  const bool disable_trickle_ice_;
  const bool datagram_enabled_;
  const bool v2_enabled_;
  const webrtcpeer::Timings timings_;
  const uint64_t control_high_water_;
  const uint64_t control_low_water_;
  std::shared_ptr<rtc::PeerConnection> pc_;

  mutable base::Mutex mu_;
  base::Mutex signal_mu_;
  base::Mutex outgoing_signal_mu_;
  base::Mutex stream_create_mu_;
  base::Mutex incoming_mu_;

  std::shared_ptr<rtc::DataChannel> channel_ GUARDED_BY(mu_);
  webrtcpeer::State state_ GUARDED_BY(mu_);
  base::Error failure_ GUARDED_BY(mu_);
  uint32_t generation_ GUARDED_BY(mu_) = 0;
  uint32_t restart_count_ GUARDED_BY(mu_) = 0;
  bool awaiting_answer_ GUARDED_BY(mu_) = false;
  std::vector<signaling::ICECandidateInit> pending_candidates_ GUARDED_BY(mu_);
  std::string remote_ufrag_ GUARDED_BY(mu_);
  uint64_t validation_serial_ GUARDED_BY(mu_) = 0;
  std::string validated_pair_key_ GUARDED_BY(mu_);

  base::Queue<webrtcpeer::State> state_updates_{StateUpdatesCapacity};

  base::Queue<base::Bytes> incoming_frames_{MaxIncomingFrames};
  bool incoming_closed_ GUARDED_BY(incoming_mu_) = false;
  base::Queue<bool> buffered_low_{1};
  base::Mutex control_writable_mu_;
  std::function<void()> control_writable_ GUARDED_BY(control_writable_mu_);

  // Stream tables.
  const std::optional<StreamChannelOptions> stream_config_;
  std::map<std::string, std::shared_ptr<StreamChannel>> streams_ GUARDED_BY(mu_);
  std::set<std::string> pending_streams_ GUARDED_BY(mu_);
  std::map<std::string, FrameLimit> stream_frame_limits_ GUARDED_BY(mu_);
  std::unique_ptr<base::Queue<std::shared_ptr<StreamChannel>>> incoming_streams_;
  bool streams_closed_ GUARDED_BY(mu_) = false;

  // Datagram tables.
  std::map<std::string, std::shared_ptr<DatagramChannel>> datagrams_ GUARDED_BY(mu_);
  std::set<std::string> datagram_seen_ GUARDED_BY(mu_);
  std::set<std::string> pending_datagrams_ GUARDED_BY(mu_);
  std::unique_ptr<base::Queue<std::shared_ptr<DatagramChannel>>> incoming_datagrams_;
  base::Error datagram_cleanup_err_ GUARDED_BY(mu_);

  // V2.
  bool v2_reserved_ GUARDED_BY(mu_) = false;
  std::shared_ptr<V2Control> v2_control_ GUARDED_BY(mu_);
  // Set once v2_control_ is; what WaitV2Control waits for.
  base::Event v2_attached_;

  base::Event done_;
  std::once_flag done_once_;
  std::once_flag close_once_;
  base::Error close_err_;

  base::Mutex threads_mu_;
  std::vector<ValidationThread> validations_ GUARDED_BY(threads_mu_);
  bool threads_closed_ GUARDED_BY(threads_mu_) = false;
  std::thread v2_watcher_ GUARDED_BY(threads_mu_);
  // Candidates gathered with trickle ICE on, waiting for the sink. The stack
  // reports them on the connection's event thread, which must never wait
  // for the creator's sink; one worker, started with the first candidate,
  // carries them.
  base::Queue<signaling::Signal> outgoing_candidates_{OutgoingCandidatesCapacity};
  std::thread candidate_worker_ GUARDED_BY(threads_mu_);
};

// Makes a peer. Checks, in order: DATAGRAM_V2_OPT_IN_REQUIRED,
// WEBRTC_ROLE_INVALID, WEBRTC_SIGNAL_SENDER_INVALID, the stream and control
// option codes, WEBRTC_ICE_TIMEOUT_API_CONFLICT, WEBRTC_ICE_TIMEOUT_INVALID;
// then "WEBRTC_PEER_CREATE_FAILED: <cause>" and, for the initiator,
// "WEBRTC_CONTROL_CHANNEL_CREATE_FAILED: <cause>".
base::Result<std::shared_ptr<Peer>> New(std::string_view role, SendSignal sink,
                                        Options options = {});

}  // namespace kestry::webrtcpeer

#endif  // KESTRY_INTERNAL_WEBRTCPEER_WEBRTCPEER_H_
