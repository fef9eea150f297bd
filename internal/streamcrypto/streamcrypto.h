// Stream encryption: an end-to-end encrypted, replay-protected record
// channel over one reliable stream (a tunnel stream), seen as a frame
// transport. Both ends derive one key per direction from a shared 32-byte
// secret and the stream's key context (generation, feature, grant id, stream
// id, direction), so keys never repeat across streams, grants or directions.
// There is no handshake: both ends may send at once.
//
//   KESTRY_ASSIGN_OR_RETURN(auto channel,
//       streamcrypto::Open(stream, secret, binding, streamcrypto::RoleInitiator));
//   channel->Send(ctx, data);
//   auto plaintext = channel->Incoming().Pop(ctx);
//   channel->Close();  // leaves the stream open: its owner closes it
//
// There is no thread of the channel's own: a frame is opened inline by the
// thread that brought it (the transport's delivery, through the ready hook of
// its queue of frames) or by the consumer that made room for it (through the
// pop hook of `Incoming()`), one opener at a time, in frame order.
//
// A slow consumer slows the channel down instead of ending it: while 128
// opened plaintexts wait, no frame is taken from the transport, so the
// transport's flow control holds the sender back.
#ifndef KESTRY_INTERNAL_STREAMCRYPTO_STREAMCRYPTO_H_
#define KESTRY_INTERNAL_STREAMCRYPTO_STREAMCRYPTO_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/message_pipe.h"
#include "internal/base/sync.h"
#include "internal/protocol/featurecap/featurecap.h"

namespace kestry::streamcrypto {

inline constexpr uint8_t WireVersion = 1;
inline constexpr size_t HeaderBytes = 14;
inline constexpr size_t GCMTagBytes = 16;
inline constexpr size_t MaxFrameBytes = 16384;
inline constexpr size_t MaxPlaintextBytes = MaxFrameBytes - HeaderBytes - GCMTagBytes;  // 16354
inline constexpr uint64_t ReplayWindow = 256;
inline constexpr size_t MaxReceiveQueue = 128;
inline constexpr size_t SecretBytes = 32;
inline constexpr size_t IDBytes = 16;

inline constexpr std::string_view RoleInitiator = "initiator";
inline constexpr std::string_view RoleResponder = "responder";

inline const base::Error ErrTransportInvalid = base::Error::New("STREAMCRYPTO_TRANSPORT_INVALID");
inline const base::Error ErrSecretInvalid = base::Error::New("STREAMCRYPTO_SECRET_INVALID");
inline const base::Error ErrBindingInvalid = base::Error::New("STREAMCRYPTO_BINDING_INVALID");
inline const base::Error ErrRoleInvalid = base::Error::New("STREAMCRYPTO_ROLE_INVALID");
inline const base::Error ErrEntropyFailed = base::Error::New("STREAMCRYPTO_ENTROPY_FAILED");
inline const base::Error ErrClosed = base::Error::New("STREAMCRYPTO_CLOSED");
inline const base::Error ErrPlaintextSize = base::Error::New("STREAMCRYPTO_PLAINTEXT_SIZE_INVALID");
inline const base::Error ErrCounterExhausted = base::Error::New("STREAMCRYPTO_COUNTER_EXHAUSTED");
inline const base::Error ErrReceiveQueueFull = base::Error::New("STREAMCRYPTO_RECEIVE_QUEUE_FULL");
inline const base::Error ErrTransportClosed = base::Error::New("STREAMCRYPTO_TRANSPORT_CLOSED");
inline const base::Error ErrKeyDerivationFailed =
    base::Error::New("STREAMCRYPTO_KEY_DERIVATION_FAILED");
inline const base::Error ErrCipherInitFailed = base::Error::New("STREAMCRYPTO_CIPHER_INIT_FAILED");
// TrySend when the frame could not leave now: nothing was sealed or sent.
inline const base::Error ErrWouldBlock = base::Error::New("STREAMCRYPTO_WOULD_BLOCK");

// What the channel runs over: a pipe of whole frames (a stream channel, or
// the in-memory pair of the tests). The channel never closes its transport.
// Its TrySend tells whether a frame can leave now; the channel asks it only
// with its one send slot held, so the answer holds for that frame.
using FrameTransport = base::MessagePipe<base::Bytes>;

// Names the stream whose keys are derived.
struct Binding {
  uint32_t Generation = 0;
  protocol::featurecap::Feature Feature = 0;
  base::Bytes GrantID;   // 16 bytes
  base::Bytes StreamID;  // 16 bytes
};

struct Options {
  base::ByteView Secret;  // 32 bytes; read during New only, not kept
  streamcrypto::Binding Binding;
  std::string Role;  // "initiator" or "responder"
};

// Source of random bytes: fills the whole view or fails.
using Entropy = std::function<base::Error(base::MutableByteView)>;

// The encoded key context of the stream for one direction (1 or 2): the
// record's own errors for a bad binding.
base::Result<base::Bytes> MarshalStreamContext(const Binding& binding, uint32_t direction);
// HKDF-SHA256 over the secret with the fixed salt and the info label, its
// zero byte and `context`. Exposed for key-schedule checks.
base::Result<base::SecretBytes> DeriveKey(base::ByteView secret, base::ByteView context);

using Salt = std::array<uint8_t, 4>;

// Seals one plaintext of 1..16354 bytes (else ErrPlaintextSize) as a frame.
base::Result<base::Bytes> SealFrame(base::crypto::AesGcm& cipher, uint8_t direction,
                                    const Salt& salt, uint64_t counter, base::ByteView plaintext);

struct OpenedFrame {
  base::SecretBytes plaintext;
  Salt salt{};
  uint64_t counter = 0;
};
// The frame's plaintext, salt and counter, or nothing when its size,
// version, direction, tag or plaintext size is wrong. The first form opens
// in the frame's own buffer (wiped when refused); the second on a copy.
std::optional<OpenedFrame> OpenFrame(base::crypto::AesGcm& cipher, uint8_t expected_direction,
                                     base::Bytes frame);
std::optional<OpenedFrame> OpenFrame(base::crypto::AesGcm& cipher, uint8_t expected_direction,
                                     base::ByteView frame);

class Channel final : public base::MessagePipe<base::SecretBytes> {
 public:
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Ends the channel if it still runs.
  ~Channel() override;

  // Seals one plaintext of 1..16354 bytes as the next frame and sends it.
  // One sender at a time; others wait. ErrPlaintextSize, ErrClosed,
  // ErrCounterExhausted, the context's error or the transport's error.
  base::Error Send(const base::Context& ctx, base::ByteView plaintext) override;
  // Send without waiting, for event loops: ErrWouldBlock (and no counter
  // used) while another sender is inside Send or the transport has no room
  // for the frame; otherwise Send's result. The writable hook says when to
  // try again.
  base::Error TrySend(base::ByteView plaintext) override;
  // The transport's writable hook. Removed by Close.
  void SetWritableHook(std::function<void()> hook) override;
  // Opened plaintexts, oldest first; closed when the channel ends.
  // Plaintexts still queued can be taken after the end. Its pop hook is the
  // channel's; a consumer without a thread may set its ready hook.
  base::Queue<base::SecretBytes>& Incoming() override;
  // Ends the channel with ErrClosed (unless it ended already). No frame is
  // opened afterwards. Always succeeds; the transport is left as it is.
  base::Error Close() override;
  // Set when the channel has ended.
  const base::Event& Done() const override;
  // What ended the channel; empty while it runs.
  base::Error Err() const;

 private:
  friend base::Result<std::unique_ptr<Channel>> NewWithEntropy(
      std::shared_ptr<FrameTransport> transport, const Options& options, const Entropy& entropy);
  // What the hooks reach: it outlives the channel while one of them runs.
  struct Core;
  Channel();

  base::Error AcquireSendSlot(const base::Context& ctx);
  void ReleaseSendSlot();
  // Seals the next frame and hands it over (with the transport's TrySend
  // when `ctx` is null, using up the counter only if the frame left); the
  // caller holds the send slot.
  base::Error SealAndSend(const base::Context* ctx, base::ByteView plaintext);

  std::shared_ptr<Core> core_;
  std::optional<base::crypto::AesGcm> outgoing_;  // under the send slot
  uint8_t outgoing_direction_ = 0;
  base::Queue<int> send_slot_{1};
};

// New with these as options.
base::Result<std::unique_ptr<Channel>> Open(std::shared_ptr<FrameTransport> transport,
                                            base::ByteView secret, const Binding& binding,
                                            std::string_view role);
// Checks in order: ErrTransportInvalid, ErrSecretInvalid, ErrEntropyFailed
// (no random source), ErrRoleInvalid, the binding (ErrBindingInvalid, the
// feature table's and the key context's own errors); then derives both keys
// and reads the 4-byte salt (ErrEntropyFailed with the cause's text).
base::Result<std::unique_ptr<Channel>> New(std::shared_ptr<FrameTransport> transport,
                                           const Options& options);
base::Result<std::unique_ptr<Channel>> NewWithEntropy(std::shared_ptr<FrameTransport> transport,
                                                      const Options& options,
                                                      const Entropy& entropy);

}  // namespace kestry::streamcrypto

#endif  // KESTRY_INTERNAL_STREAMCRYPTO_STREAMCRYPTO_H_
