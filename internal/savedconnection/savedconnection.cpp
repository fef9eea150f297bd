/*
 * Runs a signed exchange over a message channel by which two sides end up holding matching grants,
 * or by which one side turns the other down. Enroll checks its arguments and then plays one role:
 * the provider sends an offer, waits for an accept and answers with an ack, while the joiner does
 * the mirror image. DeclineEnrollment replies to an offer with a decline and waits for its
 * acknowledgement. Each message is checked against the ones before it, so the order of sends and
 * receives on the two sides must stay in step.
 */
#include "internal/savedconnection/savedconnection.h"

#include <chrono>
#include <optional>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/time.h"
#include "internal/savedconnection/enrollment.h"

namespace kestry::savedconnection {

namespace {

using base::ByteView;
using base::Error;

int64_t WallSeconds() { return base::UnixSeconds(std::chrono::system_clock::now()); }

// The clocks of one exchange, with the real ones filled in.
struct Clocks {
  // Keeps a reference, so the Options must outlive this object. The temporary Options{} passed by
  // the short overloads lives until the call they forward to returns.
  explicit Clocks(const Options& o) : options(o) {}
  int64_t Now() const { return options.now ? options.now() : WallSeconds(); }
  // Steady time is for measuring waits, while Now() is wall time in seconds, to be compared with
  // createdAt and expiresAt. The two must not be mixed.
  base::TimePoint SteadyNow() const {
    return options.steady_now ? options.steady_now() : base::Clock::now();
  }
  const Options& options;
};

// A child of a borrowed context that also ends at `deadline`. The borrowed
// context's own end is reported as its own error, so a caller's deadline is
// still told apart from a cancellation.
class BoundedContext {
 public:
  BoundedContext(const base::Context& parent, base::TimePoint deadline) : parent_(parent) {
    // The child hangs off Background rather than the parent, so the parent's end reaches it only
    // through the callback registered below.
    auto [child, cancel] = base::WithDeadline(base::Background(), deadline);
    child_ = std::move(child);
    cancel_ = std::move(cancel);
    registration_ = const_cast<base::Context&>(parent_).OnCancel([cancel = cancel_] { cancel(); });
  }
  ~BoundedContext() {
    // Unregistering first keeps callbacks from piling up on a parent that outlives the exchange.
    // The cancel that follows ends the child even when its deadline has not passed.
    const_cast<base::Context&>(parent_).RemoveOnCancel(registration_);
    cancel_();
  }
  BoundedContext(const BoundedContext&) = delete;
  BoundedContext& operator=(const BoundedContext&) = delete;

  const base::Context& ctx() const { return *child_; }
  const base::Context& parent() const { return parent_; }

 private:
  const base::Context& parent_;
  base::ContextPtr child_;
  base::CancelFunc cancel_;
  uint64_t registration_ = 0;
};

// The context a step waits on and the one whose error explains its end: the
// same one, or a decline's bound and the caller's context beneath it.
struct Scope {
  const base::Context& wait;
  const base::Context& caller;

  // The caller is asked first because its end also cancels the wait, whose own error would then
  // hide the real reason.
  Error Err() const {
    if (caller.IsDone()) return caller.Err();
    return wait.Err();
  }
};

// What the exchange reports for an ended context: a passed deadline is a
// time-out that still matches the deadline error.
Error EndedError(const Scope& scope) {
  Error err = scope.Err();
  if (base::Is(err, base::ErrDeadlineExceeded)) return base::Join(ErrTimeout, err);
  return err;
}

Error sendJSON(const Scope& scope, payload::MessageChannel* channel, const enrollmentMessage& m) {
  base::SecretBytes encoded = encodeEnrollment(m);
  // The receiving side applies the same limit, so an oversized message is refused here before
  // anything is sent.
  if (encoded.size() > kMaxMessageBytes) return ErrProtocol;
  Error err = channel->Send(scope.wait, encoded.view());
  // Our own bound cancels the wait; the caller's end keeps its own error.
  if (err && base::IsContextError(err) && scope.caller.IsDone()) return scope.caller.Err();
  return err;
}

// One message, checked to be of `expectedType` when one is given.
base::Result<enrollmentMessage> receiveEnrollment(const Scope& scope,
                                                  payload::MessageChannel* channel,
                                                  std::string_view expectedType = {}) {
  base::Result<base::SecretBytes> got = channel->Incoming().Pop(scope.wait);
  if (!got.ok()) {
    if (base::Is(got.error(), base::ErrQueueClosed)) return ErrInvalidChannel;
    return EndedError(scope);
  }
  if (got->empty() || got->size() > kMaxMessageBytes) return ErrProtocol;
  base::Result<enrollmentMessage> m = decodeEnrollment(got->view());
  if (!m.ok()) return ErrProtocol;
  if (!expectedType.empty() && m->type != expectedType) return ErrProtocol;
  return m;
}

Error channelCheck(payload::MessageChannel* channel) {
  return channel == nullptr ? ErrInvalidChannel : Error();
}

// Replaces whatever `out` held with n random bytes. On failure the buffer is wiped, so partly
// filled bytes are never used as a secret or nonce.
Error drawRandom(base::SecretBytes& out, size_t n) {
  out = base::SecretBytes(n);
  Error err = base::crypto::RandomFill(out.mutable_view());
  if (err) {
    out.Wipe();
    return base::Wrap(ErrProtocol, err);
  }
  return Error();
}

// What either side keeps of a completed enrollment: the offer's identity,
// secret and lifetime, its own role and endpoint, and the other side's key.
Grant grantOf(const enrollmentMessage& offer, std::string_view feature, std::string_view action,
              std::string_view endpoint, const base::Bytes& peer_public_key) {
  Grant grant;
  grant.ID = offer.id;
  grant.Feature = feature;
  grant.Action = action;
  grant.Endpoint = endpoint;
  grant.PeerPublicKey = peer_public_key;
  // The grant gets its own copy, leaving the offer's secret in place for its owner.
  grant.Secret = offer.secret.Clone();
  grant.CreatedAt = offer.createdAt;
  grant.ExpiresAt = offer.expiresAt;
  return grant;
}

base::Result<Grant> provide(const Scope& scope, const Clocks& clocks,
                            payload::MessageChannel* channel, ByteView key,
                            std::string_view feature, std::string_view endpoint, int64_t expiresAt,
                            int64_t createdAt) {
  // The public key is the last 32 bytes of the identity key. Enroll has already checked the key's
  // length, which this slice relies on.
  const ByteView ownPublic = key.last(32);
  base::SecretBytes idBytes;
  enrollmentMessage offer;
  KESTRY_RETURN_IF_ERROR(drawRandom(idBytes, kGrantIDBytes));
  KESTRY_RETURN_IF_ERROR(drawRandom(offer.secret, 32));
  KESTRY_RETURN_IF_ERROR(drawRandom(offer.providerNonce, kNonceBytes));
  offer.type = kTypeOffer;
  offer.version = kProtocolVersion;
  // Hex turns each random byte into two characters, so the id is twice kGrantIDBytes long.
  offer.id = base::HexEncode(idBytes.view());
  offer.feature = feature;
  offer.providerAction = kActionProvide;
  offer.providerEndpointDigest = endpointDigest(endpoint);
  offer.createdAt = createdAt;
  offer.expiresAt = expiresAt;
  offer.providerPublicKey.assign(ownPublic.begin(), ownPublic.end());
  // Signing waits until the fields above are filled in, so that it works on the finished offer.
  KESTRY_RETURN_IF_ERROR(signEnrollment(offer, key));
  KESTRY_RETURN_IF_ERROR(sendJSON(scope, channel, offer));

  // No type is demanded here, since either an accept or a decline is a proper answer.
  KESTRY_ASSIGN_OR_RETURN(enrollmentMessage reply, receiveEnrollment(scope, channel));
  if (reply.type == kTypeDecline) {
    KESTRY_RETURN_IF_ERROR(validateDecline(reply, offer));
    // The decline goes back with only its type changed, which lets the decliner check it against
    // the same offer.
    reply.type = kTypeDeclineAck;
    KESTRY_RETURN_IF_ERROR(sendJSON(scope, channel, reply));
    return ErrDeclined;
  }
  KESTRY_RETURN_IF_ERROR(validateAccept(reply, offer, feature, ownPublic));
  // Time may have run out while waiting for the reply. With an offer ending at 1000 and an accept
  // read at 1010, no ack is sent and no grant is made.
  if (enrollmentExpired(offer.expiresAt, clocks.Now())) return ErrExpired;

  // The ack is the accept retyped and signed again with the provider's key, so the joiner can
  // compare it with what it sent. `reply` is moved from and must not be read after this.
  enrollmentMessage ack = std::move(reply);
  ack.type = kTypeAck;
  KESTRY_RETURN_IF_ERROR(signEnrollment(ack, key));
  KESTRY_RETURN_IF_ERROR(sendJSON(scope, channel, ack));
  if (enrollmentExpired(offer.expiresAt, clocks.Now())) return ErrExpired;

  return grantOf(offer, feature, kActionProvide, endpoint, ack.joinerPublicKey);
}

base::Result<Grant> join(const Scope& scope, const Clocks& clocks, payload::MessageChannel* channel,
                         ByteView key, std::string_view feature, std::string_view endpoint) {
  const ByteView ownPublic = key.last(32);
  KESTRY_ASSIGN_OR_RETURN(enrollmentMessage offer, receiveEnrollment(scope, channel, kTypeOffer));
  // The offer is checked before any answer goes out, and its fields are copied into the accept
  // only once it has passed.
  KESTRY_RETURN_IF_ERROR(validateOffer(offer, feature, ownPublic, clocks.Now()));

  enrollmentMessage accept;
  KESTRY_RETURN_IF_ERROR(drawRandom(accept.joinerNonce, kNonceBytes));
  accept.type = kTypeAccept;
  accept.version = kProtocolVersion;
  accept.id = offer.id;
  // The offer's secret, times, key and nonce are repeated beside the joiner's own, so the provider
  // can match the accept to its offer.
  accept.secret = offer.secret.Clone();
  accept.feature = feature;
  accept.providerAction = offer.providerAction;
  accept.joinerAction = kActionJoin;
  accept.providerEndpointDigest = offer.providerEndpointDigest;
  accept.joinerEndpointDigest = endpointDigest(endpoint);
  accept.createdAt = offer.createdAt;
  accept.expiresAt = offer.expiresAt;
  accept.providerPublicKey = offer.providerPublicKey;
  accept.joinerPublicKey.assign(ownPublic.begin(), ownPublic.end());
  accept.providerNonce = offer.providerNonce.Clone();
  KESTRY_RETURN_IF_ERROR(signEnrollment(accept, key));
  KESTRY_RETURN_IF_ERROR(sendJSON(scope, channel, accept));

  KESTRY_ASSIGN_OR_RETURN(enrollmentMessage ack, receiveEnrollment(scope, channel, kTypeAck));
  // The provider's key comes from the offer already validated, not from the ack being checked.
  KESTRY_RETURN_IF_ERROR(validateAck(ack, accept, offer.providerPublicKey));
  if (enrollmentExpired(offer.expiresAt, clocks.Now())) return ErrExpired;

  return grantOf(offer, feature, kActionJoin, endpoint, offer.providerPublicKey);
}

}  // namespace

base::Result<Grant> Enroll(const base::Context& ctx, payload::MessageChannel* channel,
                           base::ByteView identityKey, std::string_view feature,
                           std::string_view action, std::string_view endpoint, int64_t expiresAt) {
  return Enroll(ctx, channel, identityKey, feature, action, endpoint, expiresAt, Options{});
}

base::Result<Grant> Enroll(const base::Context& ctx, payload::MessageChannel* channel,
                           base::ByteView identityKey, std::string_view feature,
                           std::string_view action, std::string_view endpoint, int64_t expiresAt,
                           const Options& options) {
  KESTRY_RETURN_IF_ERROR(channelCheck(channel));
  if (identityKey.size() != kIdentityKeyBytes) return ErrInvalidIdentity;
  KESTRY_RETURN_IF_ERROR(validateFeature(feature));
  if (action != kActionProvide && action != kActionJoin) return ErrInvalidGrant;
  KESTRY_RETURN_IF_ERROR(validateEndpoint(endpoint));
  const Clocks clocks(options);
  // Both contexts are the caller's: Enroll adds no time limit of its own.
  const Scope scope{ctx, ctx};
  if (action == kActionProvide) {
    const int64_t now = clocks.Now();
    // Only the provider's expiresAt counts. A joiner's argument is not used, as its grant takes
    // the lifetime from the offer.
    if (expiresAt < 0 || enrollmentExpired(expiresAt, now)) return ErrExpired;
    return provide(scope, clocks, channel, identityKey, feature, endpoint, expiresAt, now);
  }
  return join(scope, clocks, channel, identityKey, feature, endpoint);
}

base::Error DeclineEnrollment(const base::Context& ctx, payload::MessageChannel* channel,
                              std::string_view feature) {
  return DeclineEnrollment(ctx, channel, feature, Options{});
}

base::Error DeclineEnrollment(const base::Context& ctx, payload::MessageChannel* channel,
                              std::string_view feature, const Options& options) {
  KESTRY_RETURN_IF_ERROR(channelCheck(channel));
  KESTRY_RETURN_IF_ERROR(validateFeature(feature));
  const Clocks clocks(options);
  // One bound covers the whole decline. With a decline_timeout of 5 s and an offer arriving after
  // 3 s, 2 s remain for sending the decline and receiving its ack.
  BoundedContext bounded(ctx, clocks.SteadyNow() + options.decline_timeout);
  // Scope holds references, so `bounded` must be declared before it and live as long.
  const Scope scope{bounded.ctx(), ctx};

  KESTRY_ASSIGN_OR_RETURN(enrollmentMessage offer, receiveEnrollment(scope, channel, kTypeOffer));
  KESTRY_RETURN_IF_ERROR(validateOfferCommon(offer, feature, clocks.Now()));

  // The decline carries no secret, public key or signature; the offer's id and nonce tie it to
  // that offer.
  enrollmentMessage decline;
  decline.type = kTypeDecline;
  decline.version = kProtocolVersion;
  decline.id = offer.id;
  decline.feature = offer.feature;
  decline.providerAction = kActionProvide;
  decline.joinerAction = kActionJoin;
  decline.providerNonce = offer.providerNonce.Clone();
  KESTRY_RETURN_IF_ERROR(sendJSON(scope, channel, decline));

  KESTRY_ASSIGN_OR_RETURN(enrollmentMessage ack,
                          receiveEnrollment(scope, channel, kTypeDeclineAck));
  // The type was already proved to be a decline ack, so it can be set back to let validateDecline,
  // the provider's own check, run on the echo.
  ack.type = kTypeDecline;
  return validateDecline(ack, offer);
}

Store::Store(std::string dir, std::function<int64_t()> now)
    : dir_(std::move(dir)), now_(std::move(now)) {}

base::Result<base::SecretBytes> Store::Identity() const { return ErrUnsupported; }

base::Result<Grant> Store::Get(std::string_view id) const {
  // A malformed id is denied before anything else is considered.
  if (!validGrantID(id)) return ErrDenied;
  return ErrUnsupported;
}

base::Error Store::Put(const Grant&) { return ErrUnsupported; }

// An empty function falls back to the system clock, as in Clocks::Now.
int64_t Store::currentTime() const { return now_ ? now_() : WallSeconds(); }

}  // namespace kestry::savedconnection
