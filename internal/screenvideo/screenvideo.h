// Screen video: one session between a provider, which captures, encodes and
// sends a screen, and a viewer, which reassembles, checks and acknowledges
// the frames, over one ordered, reliable message channel.
//
//   auto err = screenvideo::Run(ctx, channel, /*provider=*/false, "", options,
//                               active, on_frame, on_stats, /*remote=*/false);
//   // err is ErrStopped or a context error for a normal end.
//
// Wire messages are built and read in wire.h; the option side channel that
// wraps a channel is in option_channel.h, the VP8 encoder in encoder.h.
#ifndef KESTRY_INTERNAL_SCREENVIDEO_SCREENVIDEO_H_
#define KESTRY_INTERNAL_SCREENVIDEO_SCREENVIDEO_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/message_pipe.h"
#include "internal/base/sync.h"
#include "internal/payload/message_channel.h"

namespace kestry::screenvideo {

inline const base::Error ErrProtocol = base::Error::New("SCREEN_VIDEO_PROTOCOL_INVALID");
inline const base::Error ErrStopped = base::Error::New("SCREEN_SHARING_STOPPED");
inline const base::Error ErrPeerFailed = base::Error::New("SCREEN_PEER_FAILED");
inline const base::Error ErrPeerClosed = base::Error::New("SCREEN_PEER_CLOSED");
inline const base::Error ErrApprovalTimeout = base::Error::New("SCREEN_PEER_APPROVAL_TIMEOUT");
inline const base::Error ErrVersionMismatch =
    base::Error::New("SCREEN_VIDEO_VERSION_MISMATCH: update both clients");
inline const base::Error ErrPeerStalled = base::Error::New("SCREEN_VIDEO_PEER_STALLED");
inline const base::Error ErrHDRCaptureUnsupported = base::Error::New("HDR_CAPTURE_UNSUPPORTED");
inline const base::Error errNoGPUFrame = base::Error::New("SCREEN_GPU_IDLE");
// A screen source that cannot be captured; the session and connection layers
// report the same value.
inline const base::Error ErrSourceInvalid = base::Error::New("SCREEN_SOURCE_INVALID");
inline const base::Error ErrHDRReceiverUnsupported = base::Error::New("HDR_RECEIVER_UNSUPPORTED");
// Options that Validate refuses.
inline const base::Error ErrHDRDirectUnsupported = base::Error::New("HDR_DIRECT_UNSUPPORTED");
inline const base::Error ErrResolutionInvalid = base::Error::New("SCREEN_RESOLUTION_INVALID");
inline const base::Error ErrBitrateInvalid = base::Error::New("SCREEN_BITRATE_INVALID");
inline const base::Error ErrCompressionInvalid = base::Error::New("SCREEN_COMPRESSION_INVALID");
inline const base::Error ErrFPSInvalid = base::Error::New("SCREEN_FPS_INVALID");
inline const base::Error ErrDurationInvalid = base::Error::New("SCREEN_DURATION_INVALID");
// Options asked of a side that cannot change them, or before the session runs.
inline const base::Error ErrOptionsUnsupported = base::Error::New("SCREEN_OPTIONS_UNSUPPORTED");
inline const base::Error ErrOptionsNotActive = base::Error::New("SCREEN_OPTIONS_NOT_ACTIVE");
// HDR is asked of a session that is already running, never at its start.
inline const base::Error ErrHDRRequiresActive = base::Error::New("HDR_REQUIRES_ACTIVE_SESSION");

// Largest frame on the wire: a 3840 x 2160 RGBA picture.
inline constexpr int64_t MaxBytes = 33177600;
inline constexpr int64_t MaxPixels = 8294400;
inline constexpr int64_t MaxSide = 7680;
inline constexpr size_t ChunkBytes = 8192;
inline constexpr size_t ChunkHeaderBytes = 24;

// Codec numbers.
inline constexpr uint8_t CodecRaw = 0, CodecVP8 = 1, CodecH264 = 2, CodecHEVC = 3, CodecJPEG = 4,
                         CodecPNG = 5;

// ---- Options, screen request, sizing -------------------------------------

struct Options {
  bool HDR = false;
  bool Automatic = false;
  std::string Compression;
  int64_t FPS = 0;
  int64_t MaxHeight = 0;
  int64_t BitrateMbps = 0;

  // The first failing check as a fresh error with the code as its text.
  base::Error Validate() const;
  bool operator==(const Options&) const = default;
};

// {"light", 30}.
Options DefaultOptions();
bool IsTerminalCompression(std::string_view compression);

struct Request {
  int64_t Minutes = 0;
  std::string Source;
  screenvideo::Options Options;
};

// A text without "screen.v2:" is a bare source. The request is filled as far
// as it got also on error; use it only on success.
std::pair<Request, base::Error> ParseRequest(std::string_view text);

// The shared downscaling rule: at most 8,294,400 pixels and 7,680 a side,
// even sides of at least 2; (0, 0) for a side below 2.
std::pair<int64_t, int64_t> Fit(int64_t w, int64_t h, double scale);
// The size of a lossless terminal picture against a 16:9 pixel budget of
// `reference_height`.
std::pair<int64_t, int64_t> FitTerminalEquivalent(int64_t w, int64_t h, int64_t reference_height);

// Whether `source` can be captured in HDR: never on this platform.
base::Error ProbeHDR(const base::Context& ctx, std::string_view source, const Options& o);

// JSON of Options with its keys ("hdr", "automatic", "maxHeight",
// "bitrateMbps" only when set).
std::string MarshalOptions(const Options& o);

// ---- Records ---------------------------------------------------------------

struct GPUStageTelemetry {
  uint32_t Size = 0, Version = 0, Flags = 0, Reserved0 = 0;
  uint64_t FramesRetrieved = 0, DrainFramesDiscarded = 0, FreshEncodeSuccess = 0,
           OwnedRecoveryEncodeSuccess = 0, FailedRequests = 0, IdleRequests = 0, PoolGeneration = 0,
           SourceGeneration = 0, SnapshotCopySubmits = 0;
  double SnapshotCopySubmitMSTotal = 0;
  uint64_t FinalQueryWaits = 0;
  double FinalQueryWaitMSTotal = 0;
  uint64_t StopAttempts = 0, StopErrors = 0;
  int32_t LastStopHRESULT = 0;
  uint32_t Reserved1 = 0;
  uint64_t WorkersActive = 0, QuarantineSlotsUsed = 0, QuarantineSlotsLimit = 0,
           SnapshotQueryWaits = 0;
  double SnapshotQueryWaitMSTotal = 0;
  uint64_t ReadRequests = 0, SampleRequests = 0, EncodeRequests = 0;
};

struct GPURefreshTelemetry {
  uint64_t RequestEpoch = 0, PoolGeneration = 0, RebuildCount = 0, FreshRecoveryCount = 0;
  bool Waiting = false;
  uint64_t FrameSystemTime = 0;
};

// Filled only by an accelerated capture back end (none on this platform).
struct GPUCaptureTelemetry {
  uint64_t HandleEpoch = 0, RequestSequence = 0, RequestEpoch = 0;
  uint32_t MediaSequence = 0;
  int64_t SampledAt = 0, SinceReaderStartMS = 0;
  bool Probe = false, Closed = false, CleanupSampleAvailable = false;
  int64_t CleanupSampledAt = 0, CleanupSinceReaderStartMS = 0;
  int32_t LastRequestStatus = 0;
  std::string Outcome;
  std::optional<GPUStageTelemetry> Native;
  std::optional<GPURefreshTelemetry> Refresh;
};

struct VideoDeliveryTelemetry {
  uint64_t FramesSubmitted = 0, FramesSendCompleted = 0, FramesSendFailed = 0,
           PayloadBytesSendCompleted = 0;
  uint32_t PeerAcknowledgedSequence = 0;
};

std::string MarshalGPUTelemetry(const GPUCaptureTelemetry& t);
std::string MarshalDelivery(const VideoDeliveryTelemetry& d);

// One encoded picture.
struct Frame {
  std::shared_ptr<const GPUCaptureTelemetry> GPU;  // never on the wire
  std::optional<bool> SourceHDR;                   // never on the wire
  bool Warmup = false;
  std::string Backend;
  base::Bytes Data;
  int64_t Width = 0, Height = 0;
  bool Key = false;
  uint8_t Codec = 0;
  uint32_t Sequence = 0;
  double CaptureWaitMS = 0, EncodeMS = 0, SourceIntervalMS = 0, ConvertMS = 0, DriverMS = 0;
};

// The provider's statistics record.
struct Stats {
  std::shared_ptr<const GPUCaptureTelemetry> GPU;
  std::shared_ptr<const VideoDeliveryTelemetry> Delivery;
  bool Terminal = false;
  bool Idle = false;
  bool HDRControl = false, HDRReady = false;
  std::optional<bool> SourceHDR;
  std::optional<screenvideo::Options> RequestedOptions;
  bool ReceiverFeedback = false;
  double PacedFPS = 0;
  uint32_t ReceiverPending = 0, ReceiverDelayMS = 0;
  double ConvertMS = 0, DriverMS = 0, CaptureWaitMS = 0, EncodeMS = 0, SourceIntervalMS = 0;
  double RTTMS = 0, FPS = 0, Mbps = 0, WorkMS = 0, Scale = 0, JitterMS = 0;
  int64_t SampledAt = 0;
  screenvideo::Options Options;
  std::string Backend;
};

// The whole record as JSON in field order (local use: "gpu", "delivery" and
// "terminal" included when set).
std::string MarshalStats(const Stats& s);
// What travels in "OVS2": "gpu", "delivery" and "terminal" never do.
std::string marshalWireStats(const Stats& s);

// ---- Channel -----------------------------------------------------------------

// What the session needs of its transport: whole messages in order, on the
// one message-pipe interface every layer speaks; a payload channel is one as
// it stands. The session itself takes from Incoming (from its ready hook, see
// viewer.cpp) and sends with Send; it never closes the channel, which its
// owner ends.
using Channel = payload::MessageChannel;

// A layer that only takes and sends messages (a test double, the remote
// session's mux, a wrapper that adds a capability) gives those two and
// keeps these answers for the rest.
class BasicChannel : public Channel {
 public:
  // No way to tell whether a send would wait, so nothing is sent and
  // base::ErrWouldBlock says so; the writable hook then fires only at the end.
  base::Error TrySend(base::ByteView) override { return base::ErrWouldBlock; }
  // Keeps the hook and never calls it.
  void SetWritableHook(std::function<void()>) override {}
  // Never set; the end shows as the closing of Incoming.
  const base::Event& Done() const override { return never_; }
  // A borrowed channel that its owner ends; nothing to do here.
  base::Error Close() override { return base::Error(); }

 private:
  base::Event never_;
};

// Optional capabilities a channel may also implement; the session looks for
// them at run time.
class KeyframeRequesterBinding {
 public:
  virtual ~KeyframeRequesterBinding() = default;
  // Keeps `requester` until the returned release is called.
  virtual std::function<void()> BindVideoKeyframeRequester(std::function<void()> requester) = 0;
};
class KeyframeRequesterSetter {
 public:
  virtual ~KeyframeRequesterSetter() = default;
  virtual void SetVideoKeyframeRequester(std::function<void()> requester) = 0;
};
class VideoConfigurationSource {
 public:
  virtual ~VideoConfigurationSource() = default;
  virtual std::optional<Options> VideoConfiguration() = 0;
};
class HDRReadySource {
 public:
  virtual ~HDRReadySource() = default;
  virtual bool HDRReady() = 0;
};
class HDRReceiveReadySource {
 public:
  virtual ~HDRReceiveReadySource() = default;
  virtual bool HDRReceiveReady() = 0;
};

// ---- Session -------------------------------------------------------------------

using Duration = std::chrono::steady_clock::duration;

// The session's time limits. Only tests change them.
struct Timings {
  Duration hello_send = std::chrono::seconds(5);
  Duration hello_wait = std::chrono::seconds(300);
  Duration control_send = std::chrono::seconds(3);
  Duration first_frame_wait = std::chrono::seconds(15);
  Duration motion_wait = std::chrono::seconds(4);  // after codecs 1, 2, 3
  Duration still_wait = std::chrono::seconds(10);  // after codecs 0, 4, 5
  Duration flight_wait = std::chrono::seconds(3);
  Duration flight_wait_long = std::chrono::seconds(10);
  Duration frame_send = std::chrono::seconds(3);
  Duration frame_send_long = std::chrono::seconds(10);
  // Multiplies every limit above (tests scale them down).
  double scale = 1.0;
  Duration Scaled(Duration d) const { return std::chrono::duration_cast<Duration>(d * scale); }
};

using OptionsFunc = std::function<Options()>;
using ActiveFunc = std::function<void()>;
using FrameFunc = std::function<void(const Frame&)>;
using StatsFunc = std::function<void(const Stats&)>;

// Runs one session in the given role until it ends; always returns an
// error (ErrStopped or the context's error for a normal end). The callbacks
// run on the caller's thread; `options` also on the provider's capture
// thread.
base::Error Run(const base::ContextPtr& ctx, Channel& channel, bool provider,
                std::string_view source, OptionsFunc options, ActiveFunc active, FrameFunc frame,
                StatsFunc stats, bool remote, const Timings& timings = {});

}  // namespace kestry::screenvideo

#endif  // KESTRY_INTERNAL_SCREENVIDEO_SCREENVIDEO_H_
