// The serving side of connection-quality probes on a direct Peer: the remote
// side opens a stream channel and asks for a latency probe (eight 32-byte
// echoes) or a throughput probe (2 MiB up, then 2 MiB down, each checked by
// a SHA-256 digest). Every frame is allowed by an authorisation gate at the
// moment it is read or sent.
//
//   // on a thread of its own, stopped by cancelling ctx:
//   base::Error err = connectionprobe::Serve(ctx, peer, [&] { return ActiveOrError(); });
//
// Frames (one stream-channel frame each, 1 to 16384 bytes, integers 32-bit
// big-endian, "digest" the 32-byte SHA-256):
//   1 request [1, 1, kind]           2 ready [2, kind]
//   3 error [3, n, n bytes of text]  4 echo [4, index, 32 bytes] -> 5 reply
//   6 upload data [6, seq, data]     7 upload end [7, frames, bytes, digest]
//   8 upload ack [8, frames, bytes]  9 download request [9]
//   10 download data [10, seq, data] 11 download end [11, frames, bytes, digest]
//   12 download ack [12, frames, bytes]
//   13 upload final ack, 14 download final ack [type, frames, bytes, digest]
#ifndef KESTRY_INTERNAL_CONNECTIONPROBE_CONNECTIONPROBE_H_
#define KESTRY_INTERNAL_CONNECTIONPROBE_CONNECTIONPROBE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::connectionprobe {

using namespace std::chrono_literals;

inline constexpr auto MaxDuration = 20s;
inline constexpr auto Cooldown = 10s;
inline constexpr auto AuthorizationLease = 50ms;
inline constexpr auto CooldownNoticeTimeout = 1s;
inline constexpr int LatencySamples = 8;
inline constexpr uint32_t ThroughputBytes = 2097152;
inline constexpr size_t FrameBytes = 16384;
inline constexpr size_t DataHeader = 5;
inline constexpr size_t DataPayload = 16379;
inline constexpr uint32_t MaxDataFrames = 129;
inline constexpr uint32_t BatchFrames = 16;
inline constexpr uint8_t WireVersion = 1;
inline constexpr size_t EchoBytes = 32;
inline constexpr uint8_t KindLatency = 1;
inline constexpr uint8_t KindThroughput = 2;

// Frame types.
inline constexpr uint8_t FrameRequest = 1;
inline constexpr uint8_t FrameReady = 2;
inline constexpr uint8_t FrameError = 3;
inline constexpr uint8_t FrameLatencyEcho = 4;
inline constexpr uint8_t FrameLatencyReply = 5;
inline constexpr uint8_t FrameUploadData = 6;
inline constexpr uint8_t FrameUploadEnd = 7;
inline constexpr uint8_t FrameUploadAck = 8;
inline constexpr uint8_t FrameDownloadRequest = 9;
inline constexpr uint8_t FrameDownloadData = 10;
inline constexpr uint8_t FrameDownloadEnd = 11;
inline constexpr uint8_t FrameDownloadAck = 12;
inline constexpr uint8_t FrameUploadFinalAck = 13;
inline constexpr uint8_t FrameDownloadFinalAck = 14;

inline const base::Error ErrUnsupported = base::Error::New("CONNECTION_PROBE_UNSUPPORTED");
inline const base::Error ErrCooldown = base::Error::New("CONNECTION_PROBE_COOLDOWN");
inline const base::Error ErrUnauthorized = base::Error::New("CONNECTION_PROBE_UNAUTHORIZED");
inline const base::Error ErrDirectRequired = base::Error::New("CONNECTION_PROBE_DIRECT_REQUIRED");
inline const base::Error ErrTimeout = base::Error::New("CONNECTION_PROBE_TIMEOUT");
inline const base::Error ErrCanceled = base::Error::New("CONNECTION_PROBE_CANCELED");
inline const base::Error ErrProtocol = base::Error::New("CONNECTION_PROBE_PROTOCOL");
inline const base::Error ErrRejected = base::Error::New("CONNECTION_PROBE_REJECTED");
inline const base::Error ErrContextInvalid = base::Error::New("CONNECTION_PROBE_CONTEXT_INVALID");
inline const base::Error ErrPeerInvalid = base::Error::New("CONNECTION_PROBE_PEER_INVALID");
inline const base::Error ErrAuthorizerRequired =
    base::Error::New("CONNECTION_PROBE_AUTHORIZER_REQUIRED");
inline const base::Error ErrKindInvalid = base::Error::New("CONNECTION_PROBE_KIND_INVALID");
inline const base::Error ErrRemoteClosed = base::Error::New("CONNECTION_PROBE_REMOTE_CLOSED");
inline const base::Error ErrSessionInvalid = base::Error::New("CONNECTION_PROBE_SESSION_INVALID");

// No error permits probe traffic at that moment.
using Authorize = std::function<base::Error()>;
using NowFunc = std::function<base::TimePoint()>;

// One per served request: reuses an authorisation result for 50 ms, so the
// authoriser runs about once per lease and a refusal lasts up to one.
class AuthorizationGate {
 public:
  explicit AuthorizationGate(Authorize authorize, NowFunc now = nullptr);
  // The authoriser's result, or the one stored less than 50 ms ago.
  base::Error Check();

 private:
  friend base::Error Check(AuthorizationGate* gate);
  const Authorize authorize_;
  const NowFunc now_;
  base::Mutex mu_;
  std::optional<base::TimePoint> checked_at_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
};

// ErrAuthorizerRequired for an absent gate or authoriser; else gate->Check().
base::Error Check(AuthorizationGate* gate);

// Waits and clocks of Serve; tests scale them.
struct ServeOptions {
  std::chrono::milliseconds MaxDuration = connectionprobe::MaxDuration;
  std::chrono::milliseconds Cooldown = connectionprobe::Cooldown;
  NowFunc Now;  // null: the steady clock
};

// Serves probe requests on the peer's incoming stream channels, one at a
// time, until the context ends or the peer closes (both answer no error).
// A failed request never ends Serve; it ends that request's stream.
base::Error Serve(const base::ContextPtr& ctx, const std::shared_ptr<webrtcpeer::Peer>& peer,
                  const Authorize& authorize);
base::Error ServeWithOptions(const base::ContextPtr& ctx,
                             const std::shared_ptr<webrtcpeer::Peer>& peer,
                             const Authorize& authorize, const ServeOptions& options);

// The measuring side's state. Nothing in this system measures; only Cancel
// exists.
class Session {
 public:
  void Set(base::CancelFunc cancel, std::shared_ptr<webrtcpeer::StreamChannel> stream);

 private:
  friend base::Error Cancel(Session* session);
  base::Mutex mu_;
  bool busy_ = false;
  base::CancelFunc cancel_ GUARDED_BY(mu_);
  std::shared_ptr<webrtcpeer::StreamChannel> stream_ GUARDED_BY(mu_);
  std::optional<base::TimePoint> cooldown_until_ GUARDED_BY(mu_);
};

// ErrSessionInvalid for an absent session; otherwise cancels a running
// measurement and closes its stream. Returns no error.
base::Error Cancel(Session* session);

// [3, n, text] with the error's text cut to 255 bytes (an absent error
// counts as ErrProtocol).
base::Bytes EncodeErrorFrame(const base::Error& err);
// The error an error frame carries: ErrRejected for an empty text,
// "CONNECTION_PROBE_REJECTED: <text>" otherwise, ErrProtocol for a frame
// whose length byte does not match.
base::Error ParseErrorFrame(base::ByteView frame);
// "%w: retry in %s" of ErrCooldown, the time rounded to the millisecond.
base::Error CooldownError(std::chrono::nanoseconds remaining);
// Accept errors as Serve reports them.
base::Error NormalizeOpenError(const base::Error& err);
base::Error NormalizeError(const base::Error& err);

}  // namespace kestry::connectionprobe

#endif  // KESTRY_INTERNAL_CONNECTIONPROBE_CONNECTIONPROBE_H_
