/*
 * Splits an absolute address into its parts and writes them back. ParseURL works on a shrinking
 * view: it cuts off the fragment, then the scheme, the query, the path and any user part, and what
 * is left is split into host name and port. Each failed check returns ErrURLInvalid at once, so a
 * caller never gets a half-filled URL.
 */
#include "internal/rendezvous/url.h"

namespace kestry::rendezvous {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string URL::String() const {
  std::string out = Scheme + "://" + Host + Path;
  if (HasQuery) out += "?" + RawQuery;
  if (HasFragment) out += "#" + Fragment;
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up pass; as a signed char they would be negative and count
    // as blanks.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return ErrURLInvalid;
  }
  URL url;
  std::string_view rest = text;
  // The fragment goes first, since it may itself hold ":", "?" or "/", which the later searches
  // must not find.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.HasFragment = true;
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':') {
    const char c = rest[colon];
    if (!(IsAlpha(c) || (colon > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')))) {
      return ErrURLInvalid;
    }
    ++colon;
  }
  if (colon == 0 || colon == rest.size()) return ErrURLInvalid;
  for (char c : rest.substr(0, colon)) {
    url.Scheme.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  rest = rest.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.HasQuery = true;
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") return ErrURLInvalid;
  rest = rest.substr(2);
  // Without a slash this is npos: the authority is all of the rest and Path stays empty.
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) url.Path = std::string(rest.substr(slash));
  // The last "@" ends the user part: "a@b@host" leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.HasUser = true;
    authority = authority.substr(at + 1);
  }
  url.Host = std::string(authority);
  std::string_view name = authority;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return ErrURLInvalid;
    name = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return ErrURLInvalid;
      has_port = true;
      port = after.substr(1);
    }
  } else if (size_t c = authority.find(':'); c != std::string_view::npos) {
    // Cut at the first colon, so "a:b:1" gives the port "b:1", which the digit check below
    // refuses.
    name = authority.substr(0, c);
    has_port = true;
    port = authority.substr(c + 1);
  }
  if (name.find_first_of("[]%") != std::string_view::npos) return ErrURLInvalid;
  if (has_port) {
    // has_port tells "host:" (refused) from "host" (no port).
    if (port.empty() || port.size() > 5) return ErrURLInvalid;
    for (char c : port) {
      if (!IsDigit(c)) return ErrURLInvalid;
    }
  }
  url.Hostname = std::string(name);
  url.Port = std::string(port);
  return url;
}

bool IsPlainTextHost(const URL& url) {
  return url.Hostname == "127.0.0.1" || url.Hostname == "localhost";
}

}  // namespace kestry::rendezvous
