/*
 * Reads three service addresses through a lookup function, falls back to built-in defaults, and
 * validates each before returning them together. The first bad value ends the load. A placeholder
 * host does not fail loading; Require reports it when a caller needs that origin.
 */
#include "internal/serviceorigins/serviceorigins.h"

#include <cctype>
#include <cstdlib>
#include <initializer_list>

namespace kestry::serviceorigins {
namespace {

base::Result<rendezvous::URL> Parse(const Lookup& lookup, std::string_view variable,
                                    std::string_view fallback,
                                    std::initializer_list<std::string_view> schemes, bool site) {
  std::optional<std::string> value = lookup(variable);
  // A variable set to an empty string counts as unset. The fallback goes through the same checks
  // as a supplied value.
  std::string text = value && !value->empty() ? *value : std::string(fallback);
  // The error carries the variable's name, so the user can tell which setting to correct.
  const base::Error invalid = base::Wrap(ErrInvalid, base::Error::New(std::string(variable)));
  auto url = rendezvous::ParseURL(text);
  if (!url.ok() || url->Hostname.empty() || url->HasUser || url->HasQuery || url->HasFragment) {
    return invalid;
  }
  bool known = false;
  for (std::string_view s : schemes) known = known || url->Scheme == s;
  if (!known) return invalid;
  bool plain = url->Scheme == "http" || url->Scheme == "ws";
  // Unencrypted http and ws pass only for hosts that IsPlainTextHost accepts, even where the
  // scheme list allows them.
  if (plain && !rendezvous::IsPlainTextHost(*url)) return invalid;
  // A site must be a bare origin: no path or a single slash.
  if (site && !url->Path.empty() && url->Path != "/") return invalid;
  return *url;
}

}  // namespace

base::Result<Origins> LoadFrom(const Lookup& lookup) {
  Origins out;
  KESTRY_ASSIGN_OR_RETURN(out.Origin, Parse(lookup, RendezvousVariable, DefaultRendezvous,
                                            {"http", "https", "ws", "wss"}, false));
  KESTRY_ASSIGN_OR_RETURN(out.Issuer,
                          Parse(lookup, IssuerVariable, DefaultIssuer, {"http", "https"}, false));
  KESTRY_ASSIGN_OR_RETURN(out.InvitationOrigin,
                          Parse(lookup, InvitationVariable, DefaultInvitation, {"https"}, true));
  return out;
}

// "Relay.INVALID." matches after its final dot is dropped and its case folded, while "notinvalid"
// does not, as the suffix test includes the dot.
bool Placeholder(const rendezvous::URL& origin) {
  std::string host = origin.Hostname;
  if (!host.empty() && host.back() == '.') host.pop_back();
  // The unsigned char cast matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "invalid" || host.ends_with(".invalid");
}

// A null origin passes as if configured.
base::Error Require(const rendezvous::URL* origin) {
  if (origin && Placeholder(*origin)) return ErrNotConfigured;
  return base::Error();
}

base::Result<Origins> Load() {
  return LoadFrom([](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not end in a null byte, which getenv requires.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace kestry::serviceorigins
