// The tunnel's building blocks: line input, option helpers, control frames,
// exact dialing and loopback listening, the grant policy and ledger, the
// stream bridge and the two stream loops. Only this unit and its tests
// include this header.
#ifndef KESTRY_INTERNAL_TUNNEL_INTERNAL_H_
#define KESTRY_INTERNAL_TUNNEL_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/event_loop.h"
#include "internal/base/io_errors.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/base/token_bucket.h"
#include "internal/cli/io/io.h"
#include "internal/cli/io/line_reader.h"
#include "internal/payload/message_channel.h"
#include "internal/protocol/featurecap/capability.h"
#include "internal/protocol/featurecap/featurecap.h"
#include "internal/protocol/peerstream/peerstream.h"
#include "internal/streamcrypto/streamcrypto.h"
#include "internal/tcpsocket/tcpsocket.h"
#include "internal/tunnel/peer_link.h"
#include "internal/tunnel/tunnel.h"

namespace kestry::tunnel {

namespace featurecap = protocol::featurecap;
namespace peerstream = protocol::peerstream;

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// ---- Constants ----

inline constexpr size_t maximumInputLine = 65536;
inline constexpr size_t maximumTokenBytes = 65536;
inline constexpr auto iceDisconnectedTimeout = std::chrono::seconds(5);
inline constexpr auto iceFailedTimeout = std::chrono::seconds(10);
inline constexpr auto iceKeepAliveInterval = std::chrono::seconds(2);
inline constexpr auto DefaultDialTimeout = std::chrono::seconds(10);
inline constexpr auto dialKeepAlivePeriod = std::chrono::seconds(30);
inline constexpr auto DefaultIdleTimeout = std::chrono::seconds(60);
// The idle time-out of a bridge that is never ended for idleness.
inline constexpr std::chrono::nanoseconds noIdleTimeout{0};
inline constexpr auto pendingStreamTimeout = std::chrono::seconds(10);
inline constexpr auto providerTick = std::chrono::milliseconds(500);
inline constexpr auto terminalDeadlineGrace = std::chrono::milliseconds(250);
inline constexpr auto bestEffortTimeout = std::chrono::seconds(1);
inline constexpr auto terminalSendTimeout = std::chrono::seconds(1);
// How long a lane stays open after a clean end, for its last buffered frames
// to leave and for the peer to finish its own end, before it is closed
// anyway.
inline constexpr auto laneDrainTimeout = std::chrono::seconds(5);
inline constexpr uint32_t MaximumStreamIDsPerGrant = 1024;
inline constexpr size_t streamIDBytes = 16;

inline constexpr uint32_t RevokeReasonExpired = 1;
inline constexpr uint32_t RevokeReasonCanceled = 2;
inline constexpr uint32_t RevokeReasonByteBudget = 3;
inline constexpr uint32_t RevokeReasonProtocolError = 4;

inline constexpr uint32_t streamRejectPolicy = 1;
inline constexpr uint32_t streamRejectLimit = 2;
inline constexpr uint32_t streamRejectDial = 3;
inline constexpr uint32_t streamRejectTimeout = 4;

inline constexpr uint8_t streamRecordData = 0x01;
inline constexpr uint8_t streamRecordHalfClose = 0x02;
inline constexpr uint8_t streamRecordReset = 0x03;
inline constexpr uint8_t streamRecordClosed = 0x04;
inline constexpr size_t streamRecordHeaderBytes = 1;
inline constexpr size_t maximumStreamPlaintext = streamcrypto::MaxPlaintextBytes;  // 16354
inline constexpr size_t maximumStreamPayload = maximumStreamPlaintext - 1;         // 16353

inline constexpr uint16_t streamResetIO = 1;
inline constexpr uint16_t streamResetBudget = 2;
inline constexpr uint16_t streamResetIdle = 3;
inline constexpr uint16_t streamResetProtocol = 4;
inline constexpr uint16_t streamResetCanceled = 5;

// ---- Input lines ----

// The command's input lines, read through the shared reader of secret lines
// (cli/io/line_reader.h): on the caller's thread, only when a line is asked
// for, one byte at a time with the caller's context, so a cancelled context
// ends a wait on any waitable reader and nothing outlives the flow. Errors:
// the context's, ErrEndOfInput, ErrInputLineTooLong or the reader's; after
// an input error every call repeats it. Callers wipe the lines they get.
class LineReader : public cli::io::LineReader {
 public:
  explicit LineReader(cli::io::Reader* input)
      : cli::io::LineReader(input, maximumInputLine, ErrInputLineTooLong, ErrEndOfInput) {}
};

// "y", "Y" or "yes" in any letter case; anything else ErrConsentDenied.
base::Error requireConsent(const base::Context& ctx, LineReader& lines);

// White space that never belongs to a token or an option value: blank,
// tab, line feed, carriage return, vertical tab, form feed.
bool isBlank(char c);

// The line pasted at a token prompt: blank lines are skipped, each answered
// with `prompt` written again (when not empty), and the white space around
// the token is dropped (no token holds any). Errors: those of
// LineReader::Next, ErrOutputFailed when the prompt cannot be written. The
// caller wipes the line.
base::Result<std::string> nextTokenLine(const base::Context& ctx, LineReader& lines,
                                        cli::io::Writer* out, std::string_view prompt);

// What a pasted text is, told by its public prefix alone (nothing after the
// prefix is read): a tunnel invitation or answer, a share answer token or a
// share invitation link, or none of them.
enum class PastedKind { kOther, kTunnelInvitation, kTunnelAnswer, kShareAnswer, kShareLink };
PastedKind pastedKind(std::string_view text);
// The words after the code when a token of the wrong kind was pasted at the
// answer prompt or at the invitation prompt; empty when `text` is of none of
// the known kinds (or of the kind the prompt asks for).
std::string answerPromptDetail(std::string_view text);
std::string invitationPromptDetail(std::string_view text);
// The words after "TUNNEL_INVITATION_FEATURE_MISMATCH": which command the
// invitation of `feature` is for.
std::string featureMismatchDetail(uint32_t feature);

// ---- Options and tokens ----

base::Result<featurecap::Profile> requireTunnelProfile(uint32_t feature);
std::string featureName(uint32_t feature);
base::Result<Descriptor> parseExactEndpoint(std::string_view text);
base::Result<uint32_t> parseUint32Argument(const std::vector<std::string>& words, size_t index);
base::Error validateSignalEnvelope(const signaling::Envelope& envelope);
base::Result<base::Bytes> decodeCanonicalBase64(std::string_view text);
// The invitation's target and its descriptor bytes.
struct ValidatedInvitation {
  Descriptor Target;
  base::Bytes Resource;
};
base::Result<ValidatedInvitation> validateInvitation(const Invitation& invitation);
std::string MarshalInvitationJSON(const Invitation& invitation);
// Strict reader: exactly one object, members matched without regard to ASCII
// letter case, unknown or repeated members (also repeated in another case)
// refused, integers in range.
base::Result<Invitation> unmarshalInvitationJSON(std::string_view text);
base::Result<signaling::Envelope> unmarshalEnvelopeJSON(std::string_view text);
// "10m0s", "1m30s": whole minutes and seconds.
std::string formatLifetime(std::chrono::nanoseconds d);

// ---- Control frames ----

using SecureControl = payload::MessageChannel;

base::Error sendRequest(const base::Context& ctx, SecureControl& control,
                        const featurecap::Request& request);
base::Error sendGrant(const base::Context& ctx, SecureControl& control,
                      const featurecap::Grant& grant);
base::Error sendRevoke(const base::Context& ctx, SecureControl& control, uint32_t generation,
                       base::ByteView grant_id, uint32_t reason);
base::Error sendStreamControl(const base::Context& ctx, SecureControl& control,
                              const peerstream::Control& record);
base::Result<base::SecretBytes> receiveControlFrame(const base::Context* ctx,
                                                    SecureControl* control);
base::Result<featurecap::Request> receiveRequest(const base::Context& ctx, SecureControl& control);
base::Result<featurecap::Grant> receiveGrant(const base::Context& ctx, SecureControl& control);

struct PostGrantControl {
  std::optional<peerstream::Control> Stream;
  std::optional<featurecap::Revoke> Revoke;
};
base::Result<PostGrantControl> receivePostGrantControl(const base::Context& ctx,
                                                       SecureControl& control);
base::Error sendRejectedBestEffort(SecureControl& control, uint32_t generation,
                                   base::ByteView stream_id, uint32_t reason);
base::Error sendRevokeBestEffort(SecureControl& control, uint32_t reason,
                                 const featurecap::Grant& grant);

void clearRequest(featurecap::Request& request);
void clearGrant(featurecap::Grant& grant);

// ---- Event loop ----

using base::EventLoop;

// ---- TCP ----

// End of input on a socket read.
inline const base::Error& ErrEOF = base::ErrEOF;
// An operation on a socket that was closed or interrupted.
inline const base::Error& ErrNetClosed = base::ErrNetClosed;
inline const base::Error& ErrIOTimeout = base::ErrIOTimeout;
// TryRead or TryWrite on a socket that is not ready; never an ending error.
inline const base::Error ErrSocketWouldBlock = base::Error::New("resource temporarily unavailable");

struct IOResult {
  int64_t count = 0;
  base::Error err;
};

// The TCP side of a bridge.
class TCPStream {
 public:
  virtual ~TCPStream() = default;
  // Releases the descriptor. Callers call it only once no other thread can
  // be inside Read or Write.
  virtual base::Error Close() = 0;
  // Shuts the write side (the peer reads end of input).
  virtual base::Error CloseWrite() = 0;
  // Bytes read and/or an error (ErrEOF at end of input).
  virtual IOResult Read(base::MutableByteView buffer) = 0;
  virtual base::Error SetWriteDeadline(base::TimePoint deadline) = 0;
  virtual IOResult Write(base::ByteView data) = 0;
  // Wakes a Read or Write blocked on another thread (shutdown of both
  // directions); the descriptor stays valid until Close.
  virtual void Interrupt() = 0;
  // Like Interrupt, for a connection that ends abnormally: no end of input
  // is sent, and Close resets the connection, so the other end reads
  // ECONNRESET instead of what would look like a complete stream.
  virtual void Abort() = 0;
  // For an event loop: the descriptor whose readiness says when TryRead or
  // TryWrite can make progress, and the two calls that never wait
  // (ErrSocketWouldBlock when nothing could move now).
  virtual int PollDescriptor() const = 0;
  virtual IOResult TryRead(base::MutableByteView buffer) = 0;
  virtual IOResult TryWrite(base::ByteView data) = 0;
  // TryWrite of the `count` parts one after the other, as far as they go
  // now; this form writes only the first part.
  virtual IOResult TryWriteV(const base::ByteView* parts, size_t count) {
    return count == 0 ? IOResult{} : TryWrite(parts[0]);
  }
};

// A connected TCP socket. Writes never raise SIGPIPE.
class TCPConn final : public TCPStream {
 public:
  explicit TCPConn(int fd) : conn_(fd) {}
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  base::Error Close() override;
  base::Error CloseWrite() override;
  IOResult Read(base::MutableByteView buffer) override;
  base::Error SetWriteDeadline(base::TimePoint deadline) override;
  IOResult Write(base::ByteView data) override;
  void Interrupt() override;
  void Abort() override;
  int PollDescriptor() const override { return conn_.fd(); }
  IOResult TryRead(base::MutableByteView buffer) override;
  IOResult TryWrite(base::ByteView data) override;
  // One system call for all the parts.
  IOResult TryWriteV(const base::ByteView* parts, size_t count) override;
  std::string LocalAddress() const;
  std::string RemoteAddress() const;
  int fd() const { return conn_.fd(); }

 private:
  tcpsocket::Conn conn_;
  base::Mutex mu_;
  std::optional<base::TimePoint> write_deadline_ GUARDED_BY(mu_);
  // Closed, interrupted or shut for writing: a gathered write is refused.
  std::atomic<bool> write_ended_{false};
};

struct TCPAddress {
  base::Bytes IP;  // 4 or 16 bytes
  uint16_t Port = 0;
};

class TCPListener {
 public:
  explicit TCPListener(std::unique_ptr<tcpsocket::Listener> listener)
      : listener_(std::move(listener)) {}
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;
  // Waits for a connection. ErrNetClosed once interrupted or closed.
  base::Result<std::unique_ptr<TCPConn>> Accept();
  // Wakes a blocked Accept for good (no later connection is accepted).
  void Interrupt();
  // Releases the descriptor once no thread is inside Accept.
  base::Error Close();
  // "127.0.0.1:8022", "[::1]:8022".
  std::string Address() const;

 private:
  std::unique_ptr<tcpsocket::Listener> listener_;
};

using DialFunc = std::function<base::Result<std::unique_ptr<TCPStream>>(
    const base::ContextPtr& ctx, const std::string& network, const std::string& address)>;
using ListenFunc = std::function<base::Result<std::unique_ptr<TCPListener>>(
    const std::string& network, const TCPAddress& address)>;

struct NumericEndpoint {
  std::string Address;  // "10.0.0.5:22", "[::1]:22"
  std::string Network;  // "tcp4" or "tcp6"
};
base::Result<NumericEndpoint> numericEndpoint(const Descriptor& d);
base::Result<std::pair<TCPAddress, std::string>> tcpAddress(const Descriptor& d);
// The platform's dial: numeric address text only, no name lookup, 10 s
// limit, 30 s keep-alive.
base::Result<std::unique_ptr<TCPStream>> platformDial(const base::ContextPtr& ctx,
                                                      const std::string& network,
                                                      const std::string& address);
base::Result<std::unique_ptr<TCPListener>> platformListen(const std::string& network,
                                                          const TCPAddress& address);
// platformDial without a waiting thread: the connect is watched by `loop`,
// and `done` runs once on the loop thread with the connection or the error
// platformDial gives for the same address, limit and context. Callable from
// any thread; `done` never runs once the loop has stopped (a connection
// still pending then is closed).
using DialDone = std::function<void(base::Result<std::unique_ptr<TCPStream>>)>;
void platformDialAsync(EventLoop& loop, const base::ContextPtr& ctx, const std::string& network,
                       const std::string& address, DialDone done);
// A dial in platformDialAsync's shape (tests stand in for the platform's).
using AsyncDialFunc =
    std::function<void(EventLoop& loop, const base::ContextPtr& ctx, const std::string& network,
                       const std::string& address, DialDone done)>;
// dialExact on `loop`: the same checks and errors, then `dial`; `done` runs
// once on the loop thread (never once the loop has stopped).
void dialExactAsync(EventLoop& loop, const base::ContextPtr& ctx, uint32_t feature,
                    const Descriptor& target, const AsyncDialFunc& dial, DialDone done);
base::Result<std::unique_ptr<TCPStream>> dialExact(const base::ContextPtr& ctx, uint32_t feature,
                                                   const Descriptor& target, const DialFunc& dial);
base::Result<std::unique_ptr<TCPConn>> DialExact(const base::ContextPtr& ctx, uint32_t feature,
                                                 const Descriptor& target);
base::Result<std::unique_ptr<TCPListener>> listenLoopback(const Descriptor& listener,
                                                          const ListenFunc& listen);
base::Result<std::unique_ptr<TCPListener>> ListenLoopback(const Descriptor& listener);

// ---- Grant policy and ledger ----

using EntropyFunc = std::function<base::Error(base::MutableByteView)>;
EntropyFunc systemEntropy();

struct GrantPolicy {
  uint32_t Feature = 0;
  base::Bytes Resource;
  WallTime ExpiresAt;
  uint32_t MaxStreams = 0;
  uint32_t MaxBytes = 0;
};

GrantPolicy PolicyFromInvitation(const DecodedInvitation& value);
base::Error validatePolicy(const GrantPolicy& policy, WallTime now);
base::Error validateResource(uint32_t feature, base::ByteView resource);
base::Result<featurecap::Request> NewRequest(const DecodedInvitation& value, uint32_t generation);
base::Result<featurecap::Request> newRequest(const DecodedInvitation& value, uint32_t generation,
                                             const EntropyFunc& entropy);
base::Result<featurecap::Grant> AuthorizeRequest(const featurecap::Request& request,
                                                 const GrantPolicy& policy, uint32_t generation,
                                                 WallTime now);
base::Result<featurecap::Grant> authorizeRequest(const featurecap::Request& request,
                                                 const GrantPolicy& policy, uint32_t generation,
                                                 WallTime now, const EntropyFunc& entropy);
base::Error ValidateGrantedPolicy(const featurecap::Request& request,
                                  const featurecap::Grant& grant, const GrantPolicy& expected);

struct LedgerSnapshot {
  uint32_t active = 0;
  uint64_t used = 0;
  bool revoked = false;
  uint32_t reason = 0;
};

// Admits streams, counts and paces their bytes and records the first
// revocation of one grant. Shared by the loop, the workers and the bridges
// of one side; every method is safe from any thread. Times are monotonic.
class GrantLedger {
 public:
  // "TUNNEL_GRANT_INVALID" for a grant that does not encode or a feature
  // without a profile. `now_func` drives the rate limiter's clock in tests
  // (null: the steady clock); a positive `rate_override` replaces the
  // profile's rate (benchmarks of the unthrottled path pass +infinity).
  static base::Result<std::shared_ptr<GrantLedger>> New(const featurecap::Grant& grant,
                                                        base::TimePoint now,
                                                        base::SteadyNowFunc now_func = nullptr,
                                                        double rate_override = 0);
  ~GrantLedger();

  base::Error StartStream(base::ByteView stream_id, base::TimePoint now);
  base::Error Consume(base::ByteView stream_id, int64_t amount, base::TimePoint now);
  // Waits (without a thread of its own) until the shared rate admits
  // `amount` bytes, then charges them with the clock read again.
  base::Error WaitConsume(const base::Context* ctx, base::ByteView stream_id, int64_t amount,
                          base::TimePoint now);
  // WaitConsume for callers that wait on an event loop: reserves `amount`
  // bytes of the shared rate and says how long to wait before Consume
  // charges them; a caller that gives up instead hands them back with
  // ReturnReserved.
  base::Result<std::chrono::nanoseconds> ReserveRate(int64_t amount, base::TimePoint now);
  void ReturnReserved(int64_t amount) { limiter_.Return(amount); }
  // Reservations that found the rate short and had to wait (diagnostics and
  // tests: a caller that waits once per record pays a wake-up for each).
  uint64_t RateWaits() const { return rate_waits_.load(std::memory_order_relaxed); }
  void EndStream(base::ByteView stream_id);
  void Revoke(uint32_t reason);
  LedgerSnapshot Snapshot(base::TimePoint now);
  // Fires at the first revocation.
  const base::Event& Done() const { return done_ctx_->Done(); }
  // A context that ends at the first revocation (for callbacks on it).
  const base::ContextPtr& DoneContext() const { return done_ctx_; }
  const featurecap::Grant& grant() const { return grant_; }
  base::TokenBucket& limiter() { return limiter_; }

 private:
  GrantLedger(const featurecap::Grant& grant, base::TimePoint expires_at, double rate,
              int64_t burst, base::SteadyNowFunc now_func);
  base::Error availableLocked(base::TimePoint now) REQUIRES(mu_);
  void revokeLocked(uint32_t reason) REQUIRES(mu_);
  // Declared before a method's lock so that it runs after the unlock.
  struct FireGuard {
    GrantLedger* ledger;
    ~FireGuard();
  };

  featurecap::Grant grant_;
  const base::TimePoint expires_at_;
  base::TokenBucket limiter_;
  std::atomic<uint64_t> rate_waits_{0};
  base::SteadyNowFunc now_;
  base::ContextPtr done_ctx_;
  base::CancelFunc fire_done_;

  base::Mutex mu_;
  std::unordered_set<std::string> active_ GUARDED_BY(mu_);
  std::unordered_set<std::string> seen_ GUARDED_BY(mu_);
  uint64_t used_bytes_ GUARDED_BY(mu_) = 0;
  bool revoked_ GUARDED_BY(mu_) = false;
  uint32_t revoke_code_ GUARDED_BY(mu_) = 0;
  bool pending_fire_ GUARDED_BY(mu_) = false;
};

// A child of `parent` that also ends when the ledger is revoked. The cancel
// function detaches it from the ledger and ends it.
std::pair<base::ContextPtr, base::CancelFunc> contextWithGrantCancellation(
    const base::ContextPtr& parent, const std::shared_ptr<GrantLedger>& ledger);
uint32_t grantRevocationReason(GrantLedger& ledger);
uint32_t contextRevocationReason(const base::Error& err);
base::Error grantTerminalError(uint32_t reason, bool peer);
// grantTerminalError with the cause after its code where a person needs it:
// the byte budget (with its number) that ran out, the peer that ended the
// tunnel, the stream ids that ran out, the peer's unknown reason. Expiry
// keeps the bare deadline error here; the loops name it (expiredDetail).
base::Error describeGrantEnd(uint32_t reason, bool peer, const featurecap::Grant& grant);
// What follows the deadline error when the tunnel's lifetime ran out.
inline constexpr std::string_view expiredDetail =
    "the tunnel's time ran out; the provider's --expires sets it (1m to 30m)";
// "TUNNEL_STREAM_LIMIT" naming the grant's stream limit and the option that
// raises it.
base::Error streamLimitError(const featurecap::Grant& grant);
// "TUNNEL_STREAM_REJECTED" with the words for the reject record's reason.
base::Error streamRejectedError(uint32_t reason, const featurecap::Grant& grant);

// ---- Stream bridge ----

// The encrypted side of a bridge: the stream-crypto channel over the
// stream's lane, as a pipe of records. Its TrySend answers
// streamcrypto::ErrWouldBlock while a record cannot leave now.
using EncryptedStream = base::MessagePipe<base::SecretBytes>;

struct StreamRecord {
  uint8_t Kind = 0;
  base::SecretBytes Payload;  // data records
  uint16_t Reason = 0;        // reset records
};
base::Result<StreamRecord> unmarshalStreamRecord(base::ByteView value, size_t maximum_plaintext);

// What a bridge moved in each direction. After an abnormal end the
// difference in each direction is what was read from one side and never
// written to the other: lost with the stream.
struct BridgeCounters {
  uint64_t socket_read = 0;     // bytes read from the local connection
  uint64_t peer_sent = 0;       // of those, sent to the peer
  uint64_t peer_received = 0;   // data bytes received from the peer
  uint64_t socket_written = 0;  // of those, written to the local connection
  uint64_t notDeliveredToPeer() const { return socket_read - peer_sent; }
  uint64_t notDeliveredToSocket() const { return peer_received - socket_written; }
};

// Carries one TCP connection over one encrypted stream (data, half-close,
// reset, close and the idle time-out), charging every byte to the ledger.
// It has no thread of its own: an event loop runs it, reading the socket
// when it is readable and only while the stream can send, and writing the
// peer's bytes when the socket has room (while it has none, the peer's
// records stay queued, which holds the peer back). Every step, the rate's
// wait and the idle time-out run on the loop thread; the encrypted
// stream's hooks, the context and the grant post to it from theirs.
class StreamBridge {
 public:
  using DoneFunc = std::function<void(base::Error)>;
  ~StreamBridge();
  StreamBridge(const StreamBridge&) = delete;
  StreamBridge& operator=(const StreamBridge&) = delete;

  // Runs the bridge on `loop` and returns at once; `done` runs once on the
  // loop thread with the ending error, or success after a clean close, once
  // the socket is released and nothing of the bridge runs any more.
  // Destroying the bridge before then, on any thread and whether its start
  // still waits on the loop, it runs or the loop has stopped, ends it
  // there with ErrCanceled (the connection is reset); `done` is then told
  // only while the loop still runs.
  base::Error Start(EventLoop& loop, const base::ContextPtr& ctx, DoneFunc done);
  // Start on `loop` (null: a loop of the bridge's own) and waits for the
  // end.
  base::Error Run(const base::ContextPtr& ctx, EventLoop* loop = nullptr);
  // Final once the bridge has ended. Records that arrived from the peer but
  // were still queued at the end count as received.
  BridgeCounters Counters() const;
  // Whether the peer's close or reset record has come (also one still
  // queued at the end). Final once the bridge has ended.
  bool PeerFinished() const { return peer_finished_.load(); }

 private:
  friend base::Result<std::unique_ptr<StreamBridge>> NewStreamBridge(
      std::unique_ptr<TCPStream> socket, std::shared_ptr<EncryptedStream> secure,
      std::shared_ptr<GrantLedger> ledger, base::ByteView stream_id, std::chrono::nanoseconds idle);
  StreamBridge() = default;
  // What hooks on other threads reach: they post through it while the
  // bridge runs, and find nothing once it has ended. It outlives the bridge
  // for work still queued on the loop.
  struct Core {
    base::Mutex mu;
    EventLoop* loop GUARDED_BY(mu) = nullptr;  // null once ended
    bool begun GUARDED_BY(mu) = false;         // the start has run
    bool abandoned GUARDED_BY(mu) = false;     // destroyed before it
    StreamBridge* bridge = nullptr;            // the loop thread's
    // A take of the peer's records is posted and has not begun: the
    // records that come meanwhile need no post of their own.
    std::atomic<bool> peer_posted{false};
    // A record waits for send room (or may: set before each try): only
    // then does the writable hook post.
    std::atomic<bool> want_writable{false};
    // Set once no step of the bridge is left to run on the loop.
    base::Event ended;
  };
  // A record on its way that waits for the rate or for room: to the peer,
  // bytes [begin, end) of the read buffer (its kind byte first); to the
  // socket, the payload bytes [begin, end) of the peer's record as it came.
  struct Outgoing {
    base::SecretBytes owned;  // to the socket only
    size_t begin = 0;
    size_t end = 0;
    int64_t charge = 0;  // bytes still to charge to the ledger first
    uint64_t timer = 0;  // the rate's wait
  };

  // Runs `step` on the loop thread unless the bridge has ended by then.
  void post(void (StreamBridge::*step)());
  static void postTo(const std::shared_ptr<Core>& core, void (StreamBridge::*step)());
  void begin();
  bool ended() const;
  void updateWatch();
  void onSocketEvents(uint32_t events);
  void readSocket();
  // readSocket for the records still in the read buffer once the one that
  // waited has left (the socket may have nothing more to report).
  void resumeRead();
  void onPeerReady();
  void afterSocketRecord();
  void charge(Outgoing* out, void (StreamBridge::*then)());
  void charged(Outgoing* out, void (StreamBridge::*then)());
  void sendPending();
  // The encrypted stream's TrySend, with the writable hook armed first.
  base::Error trySend(base::ByteView record);
  bool waitingForRoom() const;
  void onWritable();
  void readPeer();
  void handlePeerRecord(base::SecretBytes message);
  void socketRecordCharged();
  void applyPeerClose();
  // EPOLLOUT for the write in progress.
  void writeSocket();
  // Writes the batch; true once all of it is in the socket.
  bool writeBatch();
  void dropSocketBatch();
  void sendLocalHalfClose();
  void trySendHalfClose();
  void finishIfHalfClosed();
  bool claimTerminalSignal();
  void resetAndTerminate(uint16_t reason, const base::Error& err);
  void sendTerminalRecord(uint8_t kind, uint16_t reason, const base::Error& err);
  void trySendTerminal();
  void onCanceled();
  void onRevoked();
  void onDestroyed();
  void armIdle();
  void onIdle();
  void markActivity();
  void dropOutgoing(std::optional<Outgoing>& out, bool on_loop);
  void terminate(const base::Error& err);
  // What ends the bridge off the loop too: hooks, ledger, socket, channel.
  void release(const base::Error& err);
  // Told on the loop thread unless it has stopped.
  void postDone(const base::Error& err);
  void endForDestruction();

  std::unique_ptr<TCPStream> socket_;
  std::shared_ptr<EncryptedStream> secure_;
  std::shared_ptr<GrantLedger> ledger_;
  std::chrono::nanoseconds idle_{0};
  base::Bytes stream_id_;

  std::atomic<bool> started_{false};
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  std::unique_ptr<EventLoop> own_loop_;

  // The loop thread's own from Start to the end.
  EventLoop* loop_ = nullptr;
  base::ContextPtr ctx_;
  DoneFunc on_done_;
  uint64_t cancel_id_ = 0;
  uint64_t revoke_id_ = 0;
  uint64_t watch_ = 0;
  uint32_t watched_events_ = 0;
  uint64_t idle_timer_ = 0;
  base::TimePoint last_active_;
  // What one read of the socket brought: a kind byte's room, then up to
  // readRecords records' payloads, cut into records in place (each record's
  // kind byte overwrites the last byte of the one before, which has left).
  base::Bytes read_buffer_;
  size_t read_next_ = 0;     // the next record's payload
  size_t read_end_ = 0;      // the end of what the read brought
  bool read_short_ = false;  // that read emptied the socket
  bool reading_ = false;     // inside readSocket
  // Socket to peer: a record waiting for the rate or for send room, and the
  // read's error that follows it.
  std::optional<Outgoing> to_peer_;
  base::Error read_err_;
  bool read_done_ = false;
  // Peer to socket: a data record waiting for the rate; the charged records
  // that go to the socket in one write (to_socket_done_ bytes of the first
  // one are in), and the record after them that waits until they are.
  std::optional<Outgoing> to_socket_;
  std::deque<base::SecretBytes> socket_batch_;
  size_t to_socket_done_ = 0;
  bool socket_writing_ = false;  // the batch's write waits for room
  bool reading_peer_ = false;    // inside readPeer
  std::optional<base::SecretBytes> held_record_;
  bool close_deferred_ = false;
  bool local_half_ = false;
  bool local_half_sending_ = false;
  bool local_half_sent_ = false;
  bool remote_half_ = false;
  bool remote_half_applied_ = false;
  bool signal_claimed_ = false;
  bool terminal_ = false;
  // The close or reset record on its way, with its 1 s limit.
  base::Bytes terminal_record_;
  bool terminal_is_close_ = false;
  base::Error terminal_err_;
  uint64_t terminal_timer_ = 0;

  std::atomic<uint64_t> socket_read_{0};
  std::atomic<uint64_t> peer_sent_{0};
  std::atomic<uint64_t> peer_received_{0};
  std::atomic<uint64_t> socket_written_{0};
  std::atomic<bool> peer_finished_{false};
};

// `idle` is the time without traffic after which the bridge ends with
// ErrStreamIdleTimeout; noIdleTimeout: never for idleness (the grant, the
// context and either end still end it).
base::Result<std::unique_ptr<StreamBridge>> NewStreamBridge(std::unique_ptr<TCPStream> socket,
                                                            std::shared_ptr<EncryptedStream> secure,
                                                            std::shared_ptr<GrantLedger> ledger,
                                                            base::ByteView stream_id,
                                                            std::chrono::nanoseconds idle);

// ---- Stream loops ----

// The idle time-out of a stream bridge of `feature` on both sides: `idle`
// for the `tunnel` preset; none for the `ssh` preset, whose interactive
// sessions sit idle for minutes with both ends open.
std::chrono::nanoseconds bridgeIdle(uint32_t feature, std::chrono::nanoseconds idle);

// One stream that ended abnormally while its loop ran: why, and what it
// lost on the way (zero when it failed before its bridge ran).
struct StreamFailure {
  base::Error err;
  BridgeCounters counters;
};
// The status line for it: "Stream failed: <why>; not delivered: <n> bytes
// to the peer, <n> bytes to the local connection.\n".
std::string formatStreamFailure(const StreamFailure& failure);

// After a clean end, keeps a stream's lane open until the peer has finished
// as well, at most until `deadline`: its close or reset record has come
// (`peer_finished`, or a frame waiting on the lane), or it closed the lane.
// The peer sends its close record only after it has written every byte of
// this side, and a lane closed before that send makes it fail.
void awaitPeerEnd(StreamLane& lane, bool peer_finished, const base::Context& ctx,
                  base::TimePoint deadline);

// Timings and the dial step of the loops; tests shorten the timings.
struct LoopSettings {
  std::chrono::nanoseconds pending_timeout = pendingStreamTimeout;
  std::chrono::nanoseconds tick = providerTick;
  // The idle time-out of the `tunnel` preset's bridges (see bridgeIdle).
  std::chrono::nanoseconds idle = DefaultIdleTimeout;
  std::chrono::nanoseconds drain = laneDrainTimeout;
  // Null: platformDialAsync.
  AsyncDialFunc dial;
  // Told, on the loop's thread, of every stream that ended abnormally while
  // the loop ran (streams that the loop's own end stops are not, unless
  // their end was seen first).
  std::function<void(const StreamFailure&)> on_failure;
};

bool streamCapacityAvailable(int64_t pending, int64_t active, uint32_t maximum);
bool sameGrantRevoke(const featurecap::Revoke& value, const featurecap::Grant& grant);
base::Error peerTerminalError(PeerLink& peer);
base::Error contextErrorOr(const base::Context& ctx, const base::Error& fallback);

base::Error runProviderStreams(const base::ContextPtr& ctx, PeerLink& peer, SecureControl& control,
                               base::ByteView secret, const featurecap::Grant& grant,
                               const Descriptor& target, const std::shared_ptr<GrantLedger>& ledger,
                               const LoopSettings& settings = {});
base::Error runJoinerStreams(const base::ContextPtr& ctx, TCPListener& listener, PeerLink& peer,
                             SecureControl& control, base::ByteView secret,
                             const featurecap::Grant& grant,
                             const std::shared_ptr<GrantLedger>& ledger,
                             const LoopSettings& settings = {});

// ---- Flows ----

struct FlowEnvironment {
  PeerFactory peers;      // null: WebRTCPeerFactory()
  base::WallNowFunc now;  // null: the system clock
  LoopSettings loops;
};

base::Error runFlow(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                    cli::io::Reader* input, cli::io::Writer* output, uint32_t feature,
                    const Observer& observer, const FlowEnvironment& env);

}  // namespace kestry::tunnel

#endif  // KESTRY_INTERNAL_TUNNEL_INTERNAL_H_
