/*
 * Derives the secret a pair shares and turns such a secret into a byte stream. Each call of the
 * function NativeDial returns goes through settings, link, payload channel and frame connection in
 * that order, and the first failing step ends it with that step's error. Link and channel then
 * live in the connection's close callback.
 */
#include "internal/chat/native_dial.h"

#include <memory>

#include "internal/base/crypto.h"
#include "internal/chat/frame_conn.h"
#include "internal/payload/payload.h"

namespace kestry::chat {

base::Result<base::SecretBytes> peerSecret(const Identity& identity, const Member& p) {
  // A member without an exchange key becomes an empty view, which X25519 refuses for its length.
  const base::ByteView theirs = p.Exchange ? base::ByteView(*p.Exchange) : base::ByteView();
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes shared,
                          base::crypto::X25519(identity.Exchange.view(), theirs));
  bool zero = true;
  for (size_t i = 0; i < shared.size(); ++i) zero = zero && shared[i] == 0;
  // A low-order peer key yields zeros whatever self's private key is, so the hash would be
  // predictable.
  if (zero) return base::crypto::ErrCrypto;
  base::SecretBytes input(kPeerSecretLabel.size() + shared.size());
  std::copy(kPeerSecretLabel.begin(), kPeerSecretLabel.end(), input.data());
  std::copy(shared.view().begin(), shared.view().end(), input.data() + kPeerSecretLabel.size());
  shared.Wipe();
  base::crypto::Digest32 digest = base::crypto::Sha256(input.view());
  input.Wipe();
  base::SecretBytes out{base::ByteView(digest)};
  base::Wipe(digest);
  return out;
}

Dial NativeDial(SettingsLoader loader, LinkConnect connect) {
  return [loader = std::move(loader), connect = std::move(connect)](
             const base::ContextPtr& ctx, base::ByteView secret,
             bool initiator) -> base::Result<ConnPtr> {
    KESTRY_ASSIGN_OR_RETURN(nativepairing::Config config, loader(ctx));
    KESTRY_ASSIGN_OR_RETURN(nativepairing::LinkPtr owned, connect(ctx, config, secret, initiator));
    std::shared_ptr<nativepairing::Link> link(std::move(owned));
    base::Result<std::unique_ptr<payload::Channel>> opened =
        payload::Open(*ctx, link->Peer(), secret, initiator ? "initiator" : "joiner");
    if (!opened.ok()) {
      // No connection owns the link yet, so it must be closed here.
      link->Close().IgnoreError();
      return opened.error();
    }
    std::shared_ptr<payload::Channel> channel(std::move(opened).value());
    return ConnPtr(FrameConn::New(ctx, channel, [channel, link] {
      channel->Close().IgnoreError();
      link->Close().IgnoreError();
    }));
  };
}

}  // namespace kestry::chat
