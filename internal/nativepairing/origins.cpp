/*
 * Turns the loaded service origins into a Config; both public overloads share one helper and
 * differ only in where the settings are looked up.
 */
#include "internal/nativepairing/nativepairing.h"

namespace kestry::nativepairing {
namespace {

base::Result<Config> fromOrigins(base::Result<serviceorigins::Origins> origins) {
  // Returned as it came, so callers can still match the loader's error codes.
  if (!origins.ok()) return origins.error();
  Config config;
  config.Origin = std::move(origins->Origin);
  config.InvitationOrigin = std::move(origins->InvitationOrigin);
  config.Issuer = std::move(origins->Issuer);
  return config;
}

}  // namespace

base::Result<Config> ConfigFromOrigins(const serviceorigins::Lookup& lookup) {
  return fromOrigins(serviceorigins::LoadFrom(lookup));
}

base::Result<Config> ConfigFromOrigins() { return fromOrigins(serviceorigins::Load()); }

}  // namespace kestry::nativepairing
