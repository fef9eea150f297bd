// The payload channel: an end-to-end encrypted, replay-protected message pipe
// (plaintexts of 1 to 12288 bytes) over a `FrameTransport`, opened by both
// ends with the same 32-byte pairing secret and opposite roles.
//
// Opening runs the hello handshake: each side proves knowledge of the secret
// and contributes a fresh nonce, and both nonces feed the session keys. For
// a while after its own handshake a side still answers the peer's late
// hellos. A channel opened with OpenPeerSessionV2 also derives the Peer
// Session v2 keying and hands it over exactly once:
//
//   KESTRY_ASSIGN_OR_RETURN(auto channel,
//       payload::OpenPeerSessionV2(*ctx, transport, secret, "initiator"));
//   KESTRY_ASSIGN_OR_RETURN(auto keying, channel->ClaimPeerSessionV2Keying("initiator"));
//   ...
//   channel->Close();  // also closes the transport
//
// The wire format is in frames.h, the transport interface in
// frame_transport.h.
//
// Threads. The channel has none of its own. A frame is opened where it is
// delivered: by the thread that put it on the transport's queue (the control
// channel's strand of the stack, through that queue's ready hook) or by the
// consumer whose take made room (through the pop hook of `Incoming()`); one
// opener at a time, in frame order, each taking every frame it can. While
// 128 opened plaintexts wait, no frame is taken from the transport, so the
// transport's own bound holds the sender back; the consumer's next take
// resumes the opening. Sends run on the callers' threads, one at a time (the
// gate). An answer to a late hello is sent without waiting by the opener,
// or, while a send holds the gate or the transport has no room, by the next
// sender on its way out.
#ifndef KESTRY_INTERNAL_PAYLOAD_PAYLOAD_H_
#define KESTRY_INTERNAL_PAYLOAD_PAYLOAD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/payload/frame_transport.h"
#include "internal/payload/frames.h"
#include "internal/payload/message_channel.h"
#include "internal/signaling/signaling.h"

namespace kestry::payload {

inline constexpr uint64_t InboundReplayWindow = 256;
inline constexpr auto HandshakeInterval = std::chrono::milliseconds(200);
inline constexpr auto HandshakeTimeout = std::chrono::seconds(30);
inline constexpr auto HandshakeLinger = std::chrono::seconds(15);
inline constexpr size_t MaxPendingReceive = 128;
inline constexpr size_t MaxPendingReceiveByte = 2097152;
// Deadline of one lingering-hello answer.
inline constexpr auto LingerAnswerTimeout = std::chrono::seconds(1);

inline const base::Error ErrTransportInvalid = base::Error::New("PAYLOAD_TRANSPORT_INVALID");
inline const base::Error ErrEntropyFailed = base::Error::New("PAYLOAD_ENTROPY_FAILED");
inline const base::Error ErrHandshakeTimeout =
    base::Error::New("PAYLOAD_SESSION_HANDSHAKE_TIMEOUT");
inline const base::Error ErrHandshakeAborted =
    base::Error::New("PAYLOAD_SESSION_HANDSHAKE_ABORTED");
inline const base::Error ErrTransportClosed = base::Error::New("PAYLOAD_TRANSPORT_CLOSED");
inline const base::Error ErrCounterExhausted = base::Error::New("PAYLOAD_COUNTER_EXHAUSTED");
inline const base::Error ErrChannelClosed = base::Error::New("PAYLOAD_CHANNEL_CLOSED");
inline const base::Error ErrContextInvalid = base::Error::New("PAYLOAD_CONTEXT_INVALID");
inline const base::Error ErrV2SessionClosed = base::Error::New("V2_SESSION_CLOSED");
inline const base::Error ErrV2SessionRoleMismatch = base::Error::New("V2_SESSION_ROLE_MISMATCH");
inline const base::Error ErrV2SessionExportUnavailable =
    base::Error::New("V2_SESSION_EXPORT_UNAVAILABLE");
// A secret that is not 32 bytes: the signaling unit's error value, so that
// callers test one identity whichever layer refused it.
inline const base::Error& ErrInvalidInvitationLength = signaling::ErrInvalidInvitationLength;

// The Peer Session v2 keying a channel hands over once.
struct PeerSessionV2Keying {
  base::SecretBytes RootKey;    // 32 bytes
  base::SecretBytes AttemptID;  // 16 bytes
  uint32_t Generation = 1;

  // Wipes and empties RootKey and AttemptID; Generation stays.
  void Clear() {
    RootKey.Wipe();
    AttemptID.Wipe();
  }
};

// Source of random bytes: fills the whole view or fails.
using Entropy = std::function<base::Error(base::MutableByteView)>;
using NowFunc = std::function<base::TimePoint()>;

// The handshake's timings. Tests scale them down; every other user keeps the
// defaults, which are part of the wire contract.
struct Timings {
  base::Clock::duration handshake_interval = HandshakeInterval;
  base::Clock::duration handshake_timeout = HandshakeTimeout;
  base::Clock::duration handshake_linger = HandshakeLinger;
  // Least gap between two lingering-hello answers.
  base::Clock::duration linger_answer_gap = HandshakeInterval;
  base::Clock::duration linger_answer_timeout = LingerAnswerTimeout;
};

struct OpenOptions {
  // Null: the system's secure random source.
  Entropy entropy;
  // Derive the Peer Session v2 keying.
  bool peer_session_v2 = false;
  Timings timings;
  // Clock of the linger window and its answer gap. Null: the steady clock.
  NowFunc now;
};

class Channel final : public MessageChannel {
 public:
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Closes the channel (and so its transport) if it is still open.
  ~Channel() override;

  // Seals one plaintext of 1..12288 bytes into the next data frame and sends
  // it. Any number of threads may send; they are served one at a time.
  // ErrPlaintextSizeInvalid, ErrChannelClosed, ErrCounterExhausted, the
  // context's error or the transport's error; the channel stays usable.
  base::Error Send(const base::Context& ctx, base::ByteView plaintext) override;
  // Send only if the frame can leave now: base::ErrWouldBlock (and no
  // counter used) while another send holds the gate or the transport has no
  // room; Send's errors otherwise.
  base::Error TrySend(base::ByteView plaintext) override;
  // The transport's writable hook.
  void SetWritableHook(std::function<void()> hook) override;
  // Opened plaintexts (capacity 128); closed when the channel ends.
  base::Queue<base::SecretBytes>& Incoming() override { return incoming_plain_; }
  // Closes once: wipes the v2 material, closes the transport, waits for a
  // send in progress and an opening in progress (unless called from inside
  // it), and wipes salts and nonces. Every call returns the transport's
  // close result.
  base::Error Close() override;
  // Set once the channel has ended (closed, or its transport ended).
  const base::Event& Done() const override { return done_; }

  // Hands the v2 keying to the caller once: ErrV2SessionClosed,
  // ErrV2SessionRoleMismatch, or ErrV2SessionExportUnavailable when the
  // channel was opened without it or it was claimed already.
  base::Result<PeerSessionV2Keying> ClaimPeerSessionV2Keying(std::string_view role);

  const std::string& Role() const { return role_; }

 private:
  friend base::Result<std::unique_ptr<Channel>> OpenWithOptions(
      const base::Context& ctx, std::shared_ptr<FrameTransport> transport, base::ByteView secret,
      std::string_view role, const OpenOptions& options);

  // The send gate: one token in a queue of one, so that waiting for it can
  // honour a context and the channel's end.
  class Gate {
   public:
    Gate();
    void Lock();
    bool TryLock() { return token_.TryPop().has_value(); }
    void Unlock();
    // The token, or the context's error, or ErrGateClosed once `closed` is set.
    base::Error LockContext(const base::Context& ctx, const base::Event& closed);

   private:
    base::Queue<int> token_{1};
  };

  // Who opens frames now, shared with the hooks so that a hook that runs
  // after the channel went finds nothing.
  struct Opener {
    base::Mutex mu;
    std::condition_variable cv;
    Channel* channel GUARDED_BY(mu) = nullptr;  // null once closed
    bool opening GUARDED_BY(mu) = false;
    bool again GUARDED_BY(mu) = false;  // asked again while opening
    std::thread::id thread GUARDED_BY(mu);
    // Opens what can be opened now, or asks the thread opening to look
    // again; never waits.
    static void Kick(const std::shared_ptr<Opener>& opener);
    bool Gone() {
      base::MutexLock lock(mu);
      return channel == nullptr;
    }
  };

  Channel() = default;
  // One hello with this side's role and nonce, under the hello key; the
  // caller holds the gate. Without `ctx` it does not wait.
  base::Error SendHello(const base::Context* ctx, const std::optional<std::string>& acknowledge);
  void Start();
  // The closing itself.
  void CloseOnce();
  // The end of the transport as the opener sees it: the channel is done and
  // its queue closed; the transport is closed by Close.
  void EndReceive();
  // Takes and opens frames while there is room above; false when the
  // channel went meanwhile (from inside a consumer's hook).
  bool Drain(Opener& opener);
  // False when the channel went meanwhile.
  bool HandleFrame(Opener& opener, base::Bytes frame);
  // True when the frame was a hello (and is consumed).
  bool HandleLingeringHello(base::ByteView frame);
  // Sends the owed answer to a late hello if the gate is free (waiting for
  // room only when `may_wait`); a sender that holds the gate answers on its
  // way out.
  void AnswerOwed(bool may_wait);
  void UnlockGate(bool may_wait);
  // Lets go of the gate and wakes a TrySend it refused meanwhile.
  void ReleaseGate();
  base::TimePoint Now() const { return now_ ? now_() : base::Clock::now(); }

  std::shared_ptr<FrameTransport> transport_;
  std::optional<base::crypto::AesGcm> outgoing_;  // under the gate
  std::optional<base::crypto::AesGcm> incoming_;  // the opener only
  uint8_t out_dir_ = 0;
  uint8_t in_dir_ = 0;
  Salt out_salt_{};                                         // under the gate
  std::optional<base::crypto::AesGcm> bootstrap_outgoing_;  // under the gate
  std::optional<base::crypto::AesGcm> bootstrap_incoming_;  // the opener only
  Salt bootstrap_salt_{};                                   // under the gate
  uint64_t bootstrap_counter_ = 0;                          // under the gate
  base::SecretBytes local_nonce_;
  base::SecretBytes remote_nonce_;
  std::string local_nonce_text_;
  std::string remote_nonce_text_;
  // Salt of the peer's hellos: only frames carrying it can be late hellos,
  // so other frames skip the trial opening under the hello key.
  std::optional<Salt> remote_bootstrap_salt_;
  std::string role_;
  std::string expected_role_;
  base::TimePoint linger_until_;
  std::optional<base::TimePoint> last_bootstrap_response_;  // under the gate
  Timings timings_;
  NowFunc now_;

  Gate gate_;
  uint64_t counter_ = 0;  // under the gate
  // A TrySend found the gate taken; its holder fires the hook on release.
  std::atomic<bool> gate_refused_{false};
  base::Mutex writable_mu_;
  std::shared_ptr<std::function<void()>> writable_hook_ GUARDED_BY(writable_mu_);

  base::Mutex receive_mu_;
  InboundWindow inbound_ GUARDED_BY(receive_mu_);

  base::Queue<base::SecretBytes> incoming_plain_{MaxPendingReceive};
  base::Event done_;
  // A late hello waits for its answer.
  std::atomic<bool> answer_owed_{false};

  bool started_ = false;
  std::once_flag close_once_;
  base::Error close_err_;
  std::shared_ptr<Opener> opener_;

  base::Mutex v2_mu_;
  base::SecretBytes v2_material_ GUARDED_BY(v2_mu_);
};

// Runs the handshake with the system's random source and no v2 keying.
// Errors: ErrTransportInvalid, ErrInvalidInvitationLength, ErrRoleInvalid,
// key errors, ErrEntropyFailed, ErrHandshakeTimeout, ErrHandshakeAborted,
// ErrTransportClosed. A failed opening leaves the transport open.
base::Result<std::unique_ptr<Channel>> Open(const base::Context& ctx,
                                            std::shared_ptr<FrameTransport> transport,
                                            base::ByteView secret, std::string_view role);
// The same, and the channel can hand over its v2 keying once.
base::Result<std::unique_ptr<Channel>> OpenPeerSessionV2(const base::Context& ctx,
                                                         std::shared_ptr<FrameTransport> transport,
                                                         base::ByteView secret,
                                                         std::string_view role);
// The body of both, with explicit options.
base::Result<std::unique_ptr<Channel>> OpenWithOptions(const base::Context& ctx,
                                                       std::shared_ptr<FrameTransport> transport,
                                                       base::ByteView secret, std::string_view role,
                                                       const OpenOptions& options);

}  // namespace kestry::payload

#endif  // KESTRY_INTERNAL_PAYLOAD_PAYLOAD_H_
