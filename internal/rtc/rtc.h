// kestry's WebRTC data-channel stack: the peer connection and data channel
// interfaces the layers above are written against, and the real engine
// (ICE by libnice, DTLS 1.2 by OpenSSL, SCTP by usrsctp, our own SDP and
// data-channel open protocol).
//
// Threads. Every engine peer connection runs one network thread that drives
// ICE, DTLS and SCTP; application calls post work to it. No callback runs
// under a lock of this unit, and none on the network thread but a channel's
// non-blocking message callback (`OnMessageNonBlocking`). Callbacks run on
// strands (serial executors) of one small delivery pool shared by the
// process, so threads do not grow with channels:
//   - connection-level events (states, local candidates, gathering, selected
//     pair, incoming data channels) run in order on the connection's event
//     strand;
//   - buffered-amount-low events of every channel run on the connection's
//     low-water strand; such callbacks must not block;
//   - the open, message, error and close events of each data channel run in
//     order on that channel's own strand, never two at once (the network
//     thread runs that strand itself for the non-blocking message callback
//     while nothing else of the channel is under way); its callbacks
//     are dropped once the channel is closed and its stream is reset in both
//     directions (its id is free again from then on). A callback that waits
//     holds back its own channel only: the pool adds a worker while all of
//     its workers are held.
// Receiving. A message callback that waits holds back its own channel while
// the channel's queue has room (64 messages or 1 MiB). SCTP receives per
// association, not per stream: the first message that arrives for a channel
// whose queue is full stops the engine reading, and from then until that
// callback makes room no channel of the connection receives anything
// (messages, opens and closes alike) and every remote sender is throttled by
// SCTP's receive window. Acknowledgements, timers, the send side and
// buffered-amount-low events keep moving. A protocol that keeps no more than
// the queue in flight per channel is never held this way. A channel closed
// before a message callback was set (refused) drops what it gets and never
// holds reading.
// `Close` joins the connection's network thread and waits until none of its
// callbacks runs any more; it must not be called from one of the
// connection's own callbacks.
#ifndef KESTRY_INTERNAL_RTC_RTC_H_
#define KESTRY_INTERNAL_RTC_RTC_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace kestry::rtc {

// The connection, or the channel, is closed.
inline const base::Error ErrClosed = base::Error::New("RTC_CLOSED");
// The call does not fit the signaling state (an answer without a remote
// offer, a description of the wrong type, ...).
inline const base::Error ErrInvalidState = base::Error::New("RTC_INVALID_STATE");
// A description that cannot be parsed.
inline const base::Error ErrSdpInvalid = base::Error::New("RTC_SDP_INVALID");
// A description without a usable `m=application` data-channel section.
inline const base::Error ErrSdpApplicationMissing = base::Error::New("RTC_SDP_APPLICATION_MISSING");
// A description without a sha-256 DTLS fingerprint.
inline const base::Error ErrSdpFingerprintMissing = base::Error::New("RTC_SDP_FINGERPRINT_MISSING");
// A description without ICE username fragment or password.
inline const base::Error ErrSdpCredentialsMissing =
    base::Error::New("RTC_SDP_ICE_CREDENTIALS_MISSING");
// A remote candidate that cannot be parsed or used.
inline const base::Error ErrCandidateInvalid = base::Error::New("RTC_CANDIDATE_INVALID");
// An ICE server URL that is not a STUN or TURN URL.
inline const base::Error ErrIceServerInvalid = base::Error::New("RTC_ICE_SERVER_INVALID");
// Channel options that contradict each other (both limits, an id > 65534).
inline const base::Error ErrChannelOptionsInvalid = base::Error::New("RTC_CHANNEL_OPTIONS_INVALID");
// No free SCTP stream id, or a negotiated id already in use.
inline const base::Error ErrStreamIdUnavailable = base::Error::New("RTC_STREAM_ID_UNAVAILABLE");
// Send on a channel that is not open.
inline const base::Error ErrChannelNotOpen = base::Error::New("RTC_CHANNEL_NOT_OPEN");
// A message larger than the remote side's max-message-size.
inline const base::Error ErrMessageTooLarge = base::Error::New("RTC_MESSAGE_TOO_LARGE");
// The remote certificate does not match the fingerprint of its description.
inline const base::Error ErrFingerprintMismatch = base::Error::New("RTC_DTLS_FINGERPRINT_MISMATCH");
// The engine could not be set up (libnice, OpenSSL or usrsctp refused).
inline const base::Error ErrEngine = base::Error::New("RTC_ENGINE_FAILED");

enum class SdpType { kOffer, kAnswer };
// "offer" / "answer".
std::string_view SdpTypeName(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

// A candidate as signalled: `candidate` is the SDP attribute value
// ("candidate:1 1 UDP 2015363327 127.0.0.1 52314 typ host"); an empty text
// marks the end of candidates.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// A candidate as the ICE agent describes it.
struct IceCandidate {
  std::string foundation;
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string protocol;  // "udp" or "tcp"
  std::string type;      // "host", "srflx", "prflx" or "relay"
  uint16_t component = 1;
  std::string related_address;  // empty for host candidates
  uint16_t related_port = 0;
  std::string tcp_type;  // "active", "passive", "so" or empty
};

struct CandidatePair {
  IceCandidate local;
  IceCandidate remote;
};

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class IceConnectionState {
  kNew,
  kChecking,
  kConnected,
  kCompleted,
  kDisconnected,
  kFailed,
  kClosed
};
enum class IceGatheringState { kNew, kGathering, kComplete };
enum class SignalingState { kStable, kHaveLocalOffer, kHaveRemoteOffer, kClosed };
// The names browsers use: "new", "connecting", "connected", ...
std::string_view StateName(PeerConnectionState s);
std::string_view StateName(IceConnectionState s);
std::string_view StateName(IceGatheringState s);
std::string_view StateName(SignalingState s);

// ICE timing: no packet from the remote for `disconnected` makes the ICE
// state "disconnected", for `failed` "failed" (final); `keepalive` is the
// interval of the keep-alive traffic that proves the path is alive.
struct IceTimeouts {
  std::chrono::milliseconds disconnected{5000};
  std::chrono::milliseconds failed{25000};
  std::chrono::milliseconds keepalive{2000};
};

enum class IceTransportPolicy { kAll, kRelay };
enum class BundlePolicy { kBalanced, kMaxCompat, kMaxBundle };

struct IceServer {
  // "stun:host[:port]" (port 3478 when absent); "turn:" and "turns:" URLs are
  // accepted and not used (this stack gathers no relay candidates).
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::kAll;
  BundlePolicy bundle_policy = BundlePolicy::kMaxBundle;
  // Attribute lines (without "a=") added to the application section of every
  // description this connection creates; parsers ignore what they do not
  // know, so they let the layer above announce what it speaks.
  std::vector<std::string> media_attributes;
};

// Settings of a stack instance.
struct ApiSettings {
  IceTimeouts ice_timeouts;
  // Local addresses to gather host candidates on; empty = every up interface.
  std::vector<std::string> ice_addresses;
  // Largest SCTP packet. 1200 keeps every path and browser happy; engine to
  // engine on loopback a larger packet is much faster.
  uint32_t sctp_mtu = 1200;
  // How long a connection's Close waits for what was sent to be acknowledged
  // and for the association to shut down in order before it aborts it. A
  // peer that is gone or does not read costs at most this.
  std::chrono::milliseconds close_linger{2000};
  // How long the DTLS handshake may take once ICE connects; a peer that
  // stops answering it makes the connection "failed" after this.
  std::chrono::milliseconds dtls_handshake_timeout{10000};
  // Fills its argument with random bytes for the ICE credentials and the
  // session id, or fails; a failure ends the set-up step that drew them with
  // ErrEngine. Empty: the system's CSPRNG (base::crypto::RandomFill).
  std::function<base::Error(base::MutableByteView)> random;
};

// What the process environment says at start (read once):
// KESTRY_ICE_SERVERS (comma-separated URLs; unset = `kDefaultIceServer`;
// empty = none) and KESTRY_ICE_ADDRESSES (comma-separated addresses; unset or
// empty = every up interface).
struct EnvironmentSettings {
  std::vector<std::string> ice_servers;
  std::vector<std::string> ice_addresses;
};
inline constexpr std::string_view kDefaultIceServer = "stun:stun.cloudflare.com:3478";
const EnvironmentSettings& Environment();
// The parsing behind `Environment`; nullptr stands for an unset variable.
EnvironmentSettings ParseEnvironment(const char* ice_servers, const char* ice_addresses);

struct DataChannelInit {
  bool ordered = true;
  // At most one of the two partial-reliability limits.
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_lifetime_ms;
  std::string protocol;
  // Pre-negotiated: both sides create the channel with this stream id and no
  // open handshake runs.
  std::optional<uint16_t> negotiated_id;
};

enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };
std::string_view StateName(DataChannelState s);

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<uint16_t> max_retransmits() const = 0;
  virtual std::optional<uint16_t> max_packet_lifetime_ms() const = 0;
  virtual std::string protocol() const = 0;
  virtual bool negotiated() const = 0;
  // The SCTP stream id; absent until the DTLS role is known.
  virtual std::optional<uint16_t> id() const = 0;

  virtual DataChannelState ready_state() const = 0;
  // Bytes accepted by Send and not yet handed to SCTP.
  virtual uint64_t buffered_amount() const = 0;
  virtual uint64_t buffered_amount_low_threshold() const = 0;
  virtual void SetBufferedAmountLowThreshold(uint64_t threshold) = 0;

  // Queues one whole message without waiting. ErrChannelNotOpen unless open,
  // ErrMessageTooLarge above the remote's max-message-size.
  virtual base::Error Send(base::ByteView data, bool binary = true) = 0;
  base::Error SendText(std::string_view text) { return Send(base::AsBytes(text), false); }
  // Starts closing (stream reset); the close event follows once the remote
  // side has reset its stream too. Idempotent.
  virtual void Close() = 0;

  // Callbacks; setting one replaces the previous. `OnOpen` set on a channel
  // that is already open runs once. Messages that arrive before a message
  // callback is set wait (and count against the channel's queue), unless the
  // channel is closed first: then they are dropped. `data` is valid only
  // during the call.
  virtual void OnOpen(std::function<void()> fn) = 0;
  virtual void OnMessage(std::function<void(base::ByteView data, bool binary)> fn) = 0;
  virtual void OnError(std::function<void(base::Error)> fn) = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
  // Runs when the buffered amount falls from above the threshold to it or
  // below. Must not block.
  virtual void OnBufferedAmountLow(std::function<void()> fn) = 0;
  // A second message callback, tried before the one of `OnMessage`, that
  // never blocks and returns quickly (nor calls a PeerConnection method,
  // which would wait for the thread it runs on): it may run on the
  // connection's own thread as messages are read, while no other event of
  // the channel is under way, which saves handing each batch to a delivery
  // thread. False leaves the message to the `OnMessage` callback, which
  // then gets it, and what follows, on a delivery thread as usual (where it
  // may wait). Either way events run one at a time and in order. Null (the
  // default) removes it. Set it before the `OnMessage` one: a message may
  // reach that first.
  virtual void OnMessageNonBlocking(std::function<bool(base::ByteView data, bool binary)> /*fn*/) {}
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual base::Result<SessionDescription> CreateOffer(bool ice_restart = false) = 0;
  virtual base::Result<SessionDescription> CreateAnswer() = 0;
  virtual base::Error SetLocalDescription(const SessionDescription& desc) = 0;
  virtual base::Error SetRemoteDescription(const SessionDescription& desc) = 0;
  // The applied local description with every candidate gathered so far (and
  // end-of-candidates once gathering is complete).
  virtual std::optional<SessionDescription> LocalDescription() const = 0;
  virtual std::optional<SessionDescription> RemoteDescription() const = 0;
  // Adds a remote candidate; an empty candidate text ends the remote
  // candidates. TCP and host-name candidates are ignored.
  virtual base::Error AddRemoteCandidate(const IceCandidateInit& candidate) = 0;
  // Set when the current gathering is complete (already set when it is).
  virtual std::shared_ptr<const base::Event> GatheringComplete() = 0;

  virtual base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelInit& init = {}) = 0;

  virtual std::optional<CandidatePair> SelectedCandidatePair() const = 0;
  virtual PeerConnectionState connection_state() const = 0;
  virtual IceConnectionState ice_connection_state() const = 0;
  virtual IceGatheringState ice_gathering_state() const = 0;
  virtual SignalingState signaling_state() const = 0;

  // Callbacks; set them before negotiating.
  virtual void OnLocalCandidate(std::function<void(const IceCandidateInit&)> fn) = 0;
  virtual void OnGatheringStateChange(std::function<void(IceGatheringState)> fn) = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) = 0;
  virtual void OnIceConnectionStateChange(std::function<void(IceConnectionState)> fn) = 0;
  virtual void OnSelectedCandidatePairChange(std::function<void(const CandidatePair&)> fn) = 0;
  // A channel the remote side opened; it is usually open already.
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;

  // Closes the connection and joins its threads. While the transport works,
  // the reliable messages sent before the call still reach the peer (within
  // the stack's close linger); then the association ends. Idempotent; every
  // call returns the first result.
  virtual base::Error Close() = 0;
};

// A stack instance: its settings apply to every connection it makes.
class Api {
 public:
  explicit Api(ApiSettings settings) : settings_(std::move(settings)) {}
  // ICE addresses from the environment, default timings.
  static std::shared_ptr<Api> Default();
  const ApiSettings& settings() const { return settings_; }

  base::Result<std::unique_ptr<PeerConnection>> NewPeerConnection(const Configuration& config);

 private:
  ApiSettings settings_;
};

// Turns URL texts (as in KESTRY_ICE_SERVERS) into one ICE server entry
// without credentials; an empty list gives no entry.
Configuration ConfigurationFromUrls(const std::vector<std::string>& urls);

}  // namespace kestry::rtc

#endif  // KESTRY_INTERNAL_RTC_RTC_H_
