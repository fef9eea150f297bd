// The parts of an absolute service address that the rendezvous, issuer and
// service-origin rules look at.
#ifndef KESTRY_INTERNAL_RENDEZVOUS_URL_H_
#define KESTRY_INTERNAL_RENDEZVOUS_URL_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kestry::rendezvous {

// "URL_INVALID": not an absolute "scheme://authority[/path][?query][#fragment]".
inline const base::Error ErrURLInvalid = base::Error::New("URL_INVALID");

struct URL {
  std::string Scheme;    // lower case
  bool HasUser = false;  // an "@" in the authority
  std::string Host;      // as written: name or bracketed address, with ":port"
  std::string Hostname;  // without port and brackets
  std::string Port;      // digits, empty when none
  std::string Path;      // as written (escapes kept), may be empty
  bool HasQuery = false;
  std::string RawQuery;
  bool HasFragment = false;
  std::string Fragment;

  // Written back: scheme, "://", "@"-less authority of Host, path, query and
  // fragment when present. User information is never written.
  std::string String() const;
};

// Refuses control characters, blanks, a port that is not all digits and an
// unbracketed host with a colon in it.
base::Result<URL> ParseURL(std::string_view text);

// The host is exactly "127.0.0.1" or "localhost": the only hosts that plain
// http and ws may reach.
bool IsPlainTextHost(const URL& url);

}  // namespace kestry::rendezvous

#endif  // KESTRY_INTERNAL_RENDEZVOUS_URL_H_
