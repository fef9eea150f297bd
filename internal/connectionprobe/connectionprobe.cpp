/*
 * Answers connection-quality probes that a remote peer starts over stream channels.
 * ServeWithOptions accepts one stream at a time, ServeStream reads its request and hands it to the
 * latency or throughput exchange, and those move frames through NextFrame and SendFrame, which
 * both consult the stream's AuthorizationGate. Errors travel up as return values, while the remote
 * side learns of some through an error frame sent outside the gate. A request of a known kind
 * starts a cooldown whatever its result, and streams accepted during it get only a notice. The
 * cooldown deadline lives in the serving loop; the gate's stored result lives for one stream.
 */
#include "internal/connectionprobe/connectionprobe.h"

#include <openssl/evp.h>

#include <array>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace kestry::connectionprobe {

namespace {

using Stream = webrtcpeer::StreamChannel;

// An incremental SHA-256 (the base toolkit hashes whole buffers only).
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    // Failure is sticky: ok_ turns false here or in Update and stays so, and Final then reports
    // ErrCrypto, so callers need not check each step.
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(base::ByteView data) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
  }
  base::Result<base::crypto::Digest32> Final() {
    base::crypto::Digest32 out{};
    unsigned int n = 0;
    // The length test keeps a digest of any size other than 32 bytes from being returned as a
    // Digest32.
    if (!ok_ || EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != out.size()) {
      return base::crypto::ErrCrypto;
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

base::TimePoint Now(const NowFunc& now) { return now ? now() : base::Clock::now(); }

// Carries both errors, so base::Is matches ErrUnauthorized as well as the authoriser's own error.
base::Error Unauthorized(const base::Error& cause) {
  return base::WrapText(ErrUnauthorized.text() + ": " + cause.text(), {ErrUnauthorized, cause});
}

// A frame buffer that is wiped whatever way it goes.
struct Wiped {
  base::Bytes b;
  ~Wiped() { base::Wipe(b); }
};

// Goes around the gate on purpose of reach: a peer whose authorisation was just refused can still
// be told so. Callers ignore the result because they are already failing with an error of their
// own.
base::Error SendError(const base::Context& ctx, Stream& stream, const base::Error& err) {
  Wiped f{EncodeErrorFrame(err)};
  return stream.SendFrame(ctx, f.b);
}

base::Error SendFrame(const base::Context& ctx, Stream& stream, base::ByteView frame,
                      AuthorizationGate& gate) {
  if (frame.empty() || frame.size() > FrameBytes) return ErrProtocol;
  // The gate check is handed to the stream as a callback instead of being run here, which ties the
  // decision to the send itself rather than to the moment the frame was queued by the caller.
  return stream.SendFrameAuthorized(ctx, frame, [&gate]() -> base::Error {
    if (base::Error err = gate.Check()) return Unauthorized(err);
    return base::Error();
  });
}

// A frame returned from here has 1 to FrameBytes bytes and is not an error frame, so callers may
// read byte 0 without a size check. A closed queue and an empty frame both become ErrRemoteClosed;
// an oversized frame is wiped before ErrProtocol is returned.
base::Result<base::Bytes> NextFrame(const base::Context& ctx, Stream& stream,
                                    AuthorizationGate& gate) {
  if (base::Error err = gate.Check()) return Unauthorized(err);
  auto frame = stream.IncomingFrames().Pop(ctx);
  if (!frame.ok()) {
    if (base::Is(frame.error(), base::ErrQueueClosed)) return ErrRemoteClosed;
    return frame.error();
  }
  if (frame->empty()) return ErrRemoteClosed;
  if (frame->size() > FrameBytes) {
    base::Wipe(*frame);
    return ErrProtocol;
  }
  // The remote side's error frame becomes this function's error, which ends the exchange in the
  // caller. It is parsed before the wipe because the text is read out of the frame.
  if ((*frame)[0] == FrameError) {
    base::Error err = ParseErrorFrame(*frame);
    base::Wipe(*frame);
    return err;
  }
  return std::move(*frame);
}

// Nine bytes: the type and two big-endian integers. Counts(12, 16, 262064) gives 12, 00 00 00 10,
// 00 03 FF B0.
base::Bytes Counts(uint8_t type, uint32_t frames, uint32_t bytes) {
  base::Bytes b{type};
  base::AppendUint32(b, frames);
  base::AppendUint32(b, bytes);
  return b;
}

base::Bytes CountsWithDigest(uint8_t type, uint32_t frames, uint32_t bytes,
                             const base::crypto::Digest32& digest) {
  base::Bytes b = Counts(type, frames, bytes);
  b.insert(b.end(), digest.begin(), digest.end());
  return b;
}

// Each echo must carry the index of the current round, 0 to 7, so a repeated or skipped one ends
// the probe with an error frame. The reply is the same buffer with only its type byte changed,
// which returns index and payload untouched.
base::Error ServeLatency(const base::Context& ctx, Stream& stream, AuthorizationGate& gate) {
  const uint8_t ready[] = {FrameReady, KindLatency};
  KESTRY_RETURN_IF_ERROR(SendFrame(ctx, stream, ready, gate));
  for (int i = 0; i < LatencySamples; ++i) {
    KESTRY_ASSIGN_OR_RETURN(base::Bytes echo, NextFrame(ctx, stream, gate));
    Wiped f{std::move(echo)};
    if (f.b.size() != 2 + EchoBytes || f.b[0] != FrameLatencyEcho || f.b[1] != uint8_t(i)) {
      SendError(ctx, stream, ErrProtocol).IgnoreError();
      return ErrProtocol;
    }
    f.b[0] = FrameLatencyReply;
    KESTRY_RETURN_IF_ERROR(SendFrame(ctx, stream, f.b, gate));
  }
  return base::Error();
}

// A window acknowledgement must be exactly [12, frames, bytes].
base::Error ExpectWindowAck(const base::Context& ctx, Stream& stream, AuthorizationGate& gate,
                            uint32_t frames, uint32_t bytes) {
  // The counts are running totals since the download began, not those of one window: the second
  // acknowledgement must name 32 frames. Comparing whole buffers also rejects a wrong length or
  // type.
  KESTRY_ASSIGN_OR_RETURN(base::Bytes ack, NextFrame(ctx, stream, gate));
  Wiped f{std::move(ack)};
  if (f.b != Counts(FrameDownloadAck, frames, bytes)) return ErrProtocol;
  return base::Error();
}

base::Error ServeDownload(const base::Context& ctx, Stream& stream, AuthorizationGate& gate) {
  Wiped payload{base::Bytes(ThroughputBytes)};
  KESTRY_RETURN_IF_ERROR(base::crypto::RandomFill(payload.b));
  // Taken over the whole payload up front, since both the end frame and the expected final
  // acknowledgement need it.
  base::crypto::Digest32 digest = base::crypto::Sha256(payload.b);
  uint32_t seq = 0;
  uint32_t sent = 0;
  Wiped frame;
  while (sent < ThroughputBytes) {
    // The payload splits into 128 frames of 16379 bytes (2096512 in all) and a last one of 640, so
    // seq ends at 129.
    const uint32_t n = std::min<uint32_t>(uint32_t(DataPayload), ThroughputBytes - sent);
    frame.b.assign({FrameDownloadData});
    base::AppendUint32(frame.b, seq);
    frame.b.insert(frame.b.end(), payload.b.begin() + sent, payload.b.begin() + sent + n);
    base::Error err = SendFrame(ctx, stream, frame.b, gate);
    base::Wipe(frame.b);
    KESTRY_RETURN_IF_ERROR(err);
    seq++;
    sent += n;
    // At most 16 data frames are outstanding before the prober must answer. The last window closes
    // at frame 128; frame 129 is followed directly by the end frame.
    if (seq % BatchFrames == 0)
      KESTRY_RETURN_IF_ERROR(ExpectWindowAck(ctx, stream, gate, seq, sent));
  }
  Wiped end{CountsWithDigest(FrameDownloadEnd, seq, ThroughputBytes, digest)};
  KESTRY_RETURN_IF_ERROR(SendFrame(ctx, stream, end.b, gate));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes fin, NextFrame(ctx, stream, gate));
  Wiped f{std::move(fin)};
  // The prober must return the end frame's counts and digest under the final acknowledgement's
  // type, so the expected frame is built whole and compared whole.
  Wiped want{CountsWithDigest(FrameDownloadFinalAck, seq, ThroughputBytes, digest)};
  base::Wipe(digest);
  if (!base::ConstantTimeEqual(f.b, want.b)) return ErrProtocol;
  return base::Error();
}

// Runs the upload and then the download on one stream. The hash, seq and bytes build up over the
// loop, and the only way to the download is a request frame that arrives once bytes has reached
// ThroughputBytes. The upload end frame checks the digest but is not needed for that step.
base::Error ServeThroughput(const base::Context& ctx, Stream& stream, AuthorizationGate& gate) {
  const uint8_t ready[] = {FrameReady, KindThroughput};
  KESTRY_RETURN_IF_ERROR(SendFrame(ctx, stream, ready, gate));
  Sha256Stream hash;
  uint32_t seq = 0;
  uint32_t bytes = 0;
  auto refuse = [&] {
    SendError(ctx, stream, ErrProtocol).IgnoreError();
    return ErrProtocol;
  };
  for (;;) {
    KESTRY_ASSIGN_OR_RETURN(base::Bytes next, NextFrame(ctx, stream, gate));
    Wiped f{std::move(next)};
    switch (f.b[0]) {
      case FrameUploadData: {
        // At least one data byte must follow the 5-byte header, which also keeps the sequence read
        // below inside the frame.
        if (f.b.size() <= DataHeader || seq >= MaxDataFrames) return refuse();
        const uint32_t got_seq = base::GetUint32(&f.b[1]);
        const size_t n = f.b.size() - DataHeader;
        // bytes never exceeds ThroughputBytes, so the subtraction cannot wrap. After 128 full
        // frames 640 bytes are left, and a frame with 641 is refused before it is hashed or
        // counted.
        if (got_seq != seq || n > ThroughputBytes - bytes) return refuse();
        hash.Update(base::ByteView(f.b).subspan(DataHeader));
        bytes += uint32_t(n);
        seq++;
        if (seq % BatchFrames == 0) {
          KESTRY_RETURN_IF_ERROR(SendFrame(ctx, stream, Counts(FrameUploadAck, seq, bytes), gate));
        }
        break;
      }
      case FrameUploadEnd: {
        // 41 is 1 type byte, two 4-byte counts and the 32-byte digest. The size test comes first
        // because the reads after it rely on it.
        if (f.b.size() != 41 || base::GetUint32(&f.b[1]) != seq ||
            base::GetUint32(&f.b[5]) != bytes || bytes != ThroughputBytes) {
          return refuse();
        }
        auto digest = hash.Final();
        if (!digest.ok()) return digest.error();
        bool same = base::ConstantTimeEqual(base::ByteView(f.b).subspan(9), *digest);
        if (!same) {
          base::Wipe(*digest);
          return refuse();
        }
        Wiped ack{CountsWithDigest(FrameUploadFinalAck, seq, ThroughputBytes, *digest)};
        base::Wipe(*digest);
        KESTRY_RETURN_IF_ERROR(SendFrame(ctx, stream, ack.b, gate));
        // Leaves the switch, not the loop: the next frame is awaited for the download request.
        break;
      }
      case FrameDownloadRequest:
        if (f.b.size() != 1 || bytes != ThroughputBytes) return refuse();
        return ServeDownload(ctx, stream, gate);
      default:
        return refuse();
    }
  }
}

// valid_kind tells whether a probe was started, not whether it succeeded; the serving loop uses it
// to decide on the cooldown.
struct Outcome {
  base::Error err;
  bool valid_kind = false;
};

Outcome ServeStream(const base::Context& ctx, Stream& stream, const Authorize& authorize,
                    const NowFunc& now) {
  // A fresh gate for each stream, so a result stored for one request is not reused for the next.
  AuthorizationGate gate(authorize, now);
  if (base::Error err = gate.Check()) {
    // The remote side gets only the general sentinel; the authoriser's own text stays in the
    // returned error.
    SendError(ctx, stream, ErrUnauthorized).IgnoreError();
    return {Unauthorized(err), false};
  }
  auto request = NextFrame(ctx, stream, gate);
  if (!request.ok()) return {request.error(), false};
  Wiped f{std::move(*request)};
  if (f.b.size() != 3 || f.b[0] != FrameRequest || f.b[1] != WireVersion) {
    SendError(ctx, stream, ErrProtocol).IgnoreError();
    return {ErrProtocol, false};
  }
  if (f.b[2] == KindLatency) return {ServeLatency(ctx, stream, gate), true};
  if (f.b[2] == KindThroughput) return {ServeThroughput(ctx, stream, gate), true};
  SendError(ctx, stream, ErrKindInvalid).IgnoreError();
  return {ErrKindInvalid, false};
}

base::Error WrapWith(const base::Error& sentinel, const base::Error& cause) {
  return base::WrapText(sentinel.text() + ": " + cause.text(), {sentinel, cause});
}

}  // namespace

// ---------------------------------------------------------------- gate

AuthorizationGate::AuthorizationGate(Authorize authorize, NowFunc now)
    : authorize_(std::move(authorize)), now_(std::move(now)) {}

base::Error AuthorizationGate::Check() {
  if (!authorize_) return ErrAuthorizerRequired;
  const base::TimePoint at = Now(now_);
  {
    base::MutexLock lock(mu_);
    // The second comparison matters when the clock steps back: the difference is then negative and
    // would pass as less than the lease. With a lease of 50 ms, a result 49 ms old is reused and
    // one 50 ms old is not.
    if (checked_at_ && at - *checked_at_ < AuthorizationLease && at >= *checked_at_) return err_;
  }
  // A slow authoriser thus does not hold mu_. Callers that overlap may each run it, and the last
  // to finish sets the stored result.
  base::Error err = authorize_();  // outside the lock
  base::MutexLock lock(mu_);
  // The lease counts from before the authoriser ran, so the time it took is part of the lease.
  checked_at_ = at;
  err_ = err;
  return err;
}

base::Error Check(AuthorizationGate* gate) {
  if (!gate) return ErrAuthorizerRequired;
  return gate->Check();
}

// ---------------------------------------------------------------- frames

base::Bytes EncodeErrorFrame(const base::Error& err) {
  const std::string& text = err ? err.text() : ErrProtocol.text();
  // The length has to fit one byte; a 300-character text gives a frame of 257 bytes.
  const size_t n = std::min<size_t>(text.size(), 255);
  base::Bytes f{FrameError, uint8_t(n)};
  f.insert(f.end(), text.begin(), text.begin() + n);
  return f;
}

base::Error ParseErrorFrame(base::ByteView frame) {
  // The size test guards the read of frame[1]. A frame of 3, 3, 'N', 'O' announces three bytes but
  // holds two, so it is ErrProtocol. The type byte is left to the caller.
  if (frame.size() < 2 || frame[1] != frame.size() - 2) return ErrProtocol;
  if (frame.size() == 2) return ErrRejected;
  return base::WithDetail(ErrRejected, base::AsText(frame.subspan(2)));
}

base::Error CooldownError(std::chrono::nanoseconds remaining) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(remaining);
  return base::WithDetail(ErrCooldown, "retry in " + base::FormatDuration(ms));
}

base::Error NormalizeError(const base::Error& err) {
  if (!err) return err;
  if (base::Is(err, base::ErrDeadlineExceeded)) return WrapWith(ErrTimeout, err);
  if (base::Is(err, base::ErrCanceled)) return WrapWith(ErrCanceled, err);
  return err;
}

base::Error NormalizeOpenError(const base::Error& err) {
  if (!err) return err;
  if (base::Is(err, webrtcpeer::ErrStreamChannelsDisabled) ||
      base::Is(err, webrtcpeer::ErrStreamChannelClosed)) {
    return WrapWith(ErrUnsupported, err);
  }
  if (base::Is(err, webrtcpeer::ErrStreamPathNotDirect) ||
      base::Is(err, webrtcpeer::ErrStreamBeforeDirect)) {
    // Returned bare, without the cause, unlike the wrapped errors of the other branches.
    return ErrDirectRequired;
  }
  return NormalizeError(err);
}

// ---------------------------------------------------------------- serve

base::Error Serve(const base::ContextPtr& ctx, const std::shared_ptr<webrtcpeer::Peer>& peer,
                  const Authorize& authorize) {
  return ServeWithOptions(ctx, peer, authorize, ServeOptions{});
}

base::Error ServeWithOptions(const base::ContextPtr& ctx,
                             const std::shared_ptr<webrtcpeer::Peer>& peer,
                             const Authorize& authorize, const ServeOptions& options) {
  if (!ctx) return ErrContextInvalid;
  if (!peer) return ErrPeerInvalid;
  if (!authorize) return ErrAuthorizerRequired;
  if (!peer->IncomingStreamChannels()) return ErrUnsupported;
  std::optional<base::TimePoint> cooldown_until;
  for (;;) {
    auto accepted = peer->AcceptStreamChannel(*ctx);
    if (!accepted.ok()) {
      // Both the caller's cancellation and a closed peer count as a normal end; another accept
      // error ends the loop with a normalised error.
      if (ctx->IsDone() || base::Is(accepted.error(), webrtcpeer::ErrClosed)) return base::Error();
      return NormalizeOpenError(accepted.error());
    }
    std::shared_ptr<Stream> stream = std::move(*accepted);
    const base::TimePoint now = Now(options.Now);
    if (!cooldown_until || now >= *cooldown_until) {
      // Derived from ctx, so the request ends at its own time limit or when the caller cancels,
      // whichever is first.
      auto [request_ctx, cancel] = base::WithTimeout(ctx, options.MaxDuration);
      Outcome outcome = ServeStream(*request_ctx, *stream, authorize, options.Now);
      // Must be read before cancel(), which would itself end request_ctx and make the answer
      // useless.
      const bool request_ended = request_ctx->IsDone();
      cancel();
      stream->Close().IgnoreError();
      // The clock is read again because the request may have run for many seconds; the cooldown
      // starts at its end. Refused requests leave the old deadline alone.
      if (outcome.valid_kind) cooldown_until = Now(options.Now) + options.Cooldown;
      if (request_ended && ctx->IsDone()) return base::Error();
    } else {
      // The request is not read and the deadline is not extended, so early retries do not lengthen
      // the wait.
      auto [notice_ctx, cancel] = base::WithTimeout(ctx, CooldownNoticeTimeout);
      SendError(*notice_ctx, *stream, CooldownError(*cooldown_until - now)).IgnoreError();
      cancel();
      stream->Close().IgnoreError();
    }
  }
}

// ---------------------------------------------------------------- session

void Session::Set(base::CancelFunc cancel, std::shared_ptr<webrtcpeer::StreamChannel> stream) {
  // An empty cancel function marks the session idle.
  base::MutexLock lock(mu_);
  cancel_ = std::move(cancel);
  stream_ = std::move(stream);
  busy_ = cancel_ != nullptr;
}

base::Error Cancel(Session* session) {
  if (!session) return ErrSessionInvalid;
  // Copied under the lock and called after it is released, so a callback that takes the same mutex
  // does not deadlock.
  base::CancelFunc cancel;
  std::shared_ptr<webrtcpeer::StreamChannel> stream;
  {
    base::MutexLock lock(session->mu_);
    cancel = session->cancel_;
    stream = session->stream_;
  }
  if (cancel) {
    cancel();
    if (stream) stream->CloseWithReason(webrtcpeer::ErrStreamChannelClosed).IgnoreError();
  }
  return base::Error();
}

}  // namespace kestry::connectionprobe
