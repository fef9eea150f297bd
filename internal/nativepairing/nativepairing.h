// Native pairing: two devices that share a 32-byte secret reach each other
// through the rendezvous service and end up with a direct Peer.
//
//   config.Issuers = *nativepairing::LoadKeys(ctx, &config.Issuer);  // once
//   auto link = nativepairing::ConnectPersistent(ctx, config, secret, creator);
//   ... (*link)->Peer() ...
//   (*link)->Close();
#ifndef KESTRY_INTERNAL_NATIVEPAIRING_NATIVEPAIRING_H_
#define KESTRY_INTERNAL_NATIVEPAIRING_NATIVEPAIRING_H_

#include <chrono>
#include <cstddef>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/rendezvous/rendezvous.h"
#include "internal/rendezvous/url.h"

namespace kestry::nativepairing {

using namespace std::chrono_literals;

// ---- Trusted issuer keys ----

inline const base::Error ErrIssuerInvalid = base::Error::New("PAIRING_ISSUER_INVALID");
inline const base::Error ErrIssuerRedirect = base::Error::New("PAIRING_ISSUER_REDIRECT");
inline const base::Error ErrIssuerUnavailable = base::Error::New("PAIRING_ISSUER_UNAVAILABLE");
inline const base::Error ErrIssuerKeysInvalid = base::Error::New("PAIRING_ISSUER_KEYS_INVALID");

inline constexpr std::string_view IssuerKeysPath = "/.well-known/kestry-native-keys.json";
inline constexpr auto IssuerKeysTimeout = 8s;
inline constexpr size_t MaxIssuerKeysBytes = 4096;
inline constexpr size_t MaxIssuerKeys = 8;

// Fetches the issuer's keys document anew (8 s, at most 4096 bytes, no
// redirects, the system certificate store): 1 to 8 keys with unique ids.
// The query and fragment of `issuer` are dropped. Nothing is cached.
base::Result<rendezvous::TrustedKeys> LoadKeys(const base::ContextPtr& ctx,
                                               const rendezvous::URL* issuer);

}  // namespace kestry::nativepairing

#endif  // KESTRY_INTERNAL_NATIVEPAIRING_NATIVEPAIRING_H_
