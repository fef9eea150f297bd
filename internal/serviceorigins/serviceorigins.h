// Where the rendezvous service, the admission issuer and the service site
// live. Every caller that fills a native pairing configuration reads them
// here, so all devices built alike agree on one site and accept each
// other's links.
//
//   auto origins = serviceorigins::Load();
//   if (!origins.ok()) ...  // "SERVICE_ORIGIN_INVALID: KESTRY_..._ORIGIN"
//   config.Origin = origins->Origin;
//
// The compiled-in defaults sit under the reserved ".invalid" domain: until a
// deployment names its service, every attempt that needs one fails with
// ErrNotConfigured before any network step (Require), so the user learns
// which settings are missing rather than that a name was not found.
#ifndef KESTRY_INTERNAL_SERVICEORIGINS_SERVICEORIGINS_H_
#define KESTRY_INTERNAL_SERVICEORIGINS_SERVICEORIGINS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/rendezvous/url.h"

namespace kestry::serviceorigins {

inline const base::Error ErrInvalid = base::Error::New("SERVICE_ORIGIN_INVALID");
// The rendezvous service or the admission issuer is still the placeholder:
// none of the variables below names one.
inline const base::Error ErrNotConfigured = base::Error::New("SERVICE_ORIGIN_NOT_CONFIGURED");

inline constexpr std::string_view RendezvousVariable = "KESTRY_RENDEZVOUS_ORIGIN";
inline constexpr std::string_view IssuerVariable = "KESTRY_ADMISSION_ORIGIN";
inline constexpr std::string_view InvitationVariable = "KESTRY_INVITATION_ORIGIN";

inline constexpr std::string_view DefaultRendezvous = "https://rendezvous.kestry.invalid";
inline constexpr std::string_view DefaultIssuer = "https://admission.kestry.invalid";
inline constexpr std::string_view DefaultInvitation = "https://kestry.invalid";

struct Origins {
  rendezvous::URL Origin;            // rendezvous service: http, https, ws or wss
  rendezvous::URL Issuer;            // admission issuer: http or https
  rendezvous::URL InvitationOrigin;  // service site: https, no path
};

// Reads a variable; nullopt when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The three origins from the environment; an unset or empty variable gives
// the default. A value that is not an absolute URL with a host, has user
// information, a query or a fragment, uses a scheme the service does not
// speak, or is plain http or ws to a host other than "127.0.0.1" or
// "localhost" fails with ErrInvalid wrapped around the variable's name.
base::Result<Origins> Load();
base::Result<Origins> LoadFrom(const Lookup& lookup);

// True when `origin` names a host in the reserved ".invalid" domain (the
// compiled-in defaults, or a setting that can reach nothing either).
bool Placeholder(const rendezvous::URL& origin);
// ErrNotConfigured for a placeholder origin, else no error. A missing
// origin is the caller's own configuration fault and passes here.
base::Error Require(const rendezvous::URL* origin);

}  // namespace kestry::serviceorigins

#endif  // KESTRY_INTERNAL_SERVICEORIGINS_SERVICEORIGINS_H_
