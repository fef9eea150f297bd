// TLS 1.3 between two chat identities over any byte stream.
//
// Each handshake makes a fresh self-signed certificate from the identity's
// Ed25519 key; no trust anchors are involved. Instead each side checks that
// the peer sent exactly one certificate with an Ed25519 key (and, when an
// id is expected, the key of that member), so the peer's member id comes
// out of the handshake itself. Every refusal is ErrDenied.
//
//   auto s = chat::secure(ctx, tcp, store.Identity(), /*creator=*/true, "");
//   if (s.ok()) { s->peer.ID ...; chat::Wire wire(s->conn); }
#ifndef KESTRY_INTERNAL_CHAT_SECURE_H_
#define KESTRY_INTERNAL_CHAT_SECURE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/chat/conn.h"
#include "internal/chat/records.h"

namespace kestry::chat {

inline constexpr std::string_view kApplicationProtocol = "kestry-chat/1";
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

struct SecureOptions {
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
};

struct Secured {
  ConnPtr conn;  // the TLS connection; closing it closes the stream below
  Member peer;   // ID and Public from the peer's certificate
};

// Runs the handshake on `c` as TLS server when `creator` is set, else as
// client, within the context and the handshake bound. On failure `c` is
// closed (except when the certificate cannot be made).
base::Result<Secured> secure(const base::ContextPtr& ctx, ConnPtr c, const Identity& identity,
                             bool creator, std::string_view expected,
                             const SecureOptions& options = {});

// The DER certificate a handshake would present for the identity (for tests).
base::Result<base::Bytes> makeCertificate(const Identity& identity);

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_SECURE_H_
