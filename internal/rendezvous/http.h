// A small HTTP(S) client for the admission issuer: one request per
// connection, bounded bodies, deadlines from the caller's context, no
// redirects followed (the caller sees the 3xx status), certificates checked
// against the system store or a given CA file.
#ifndef KESTRY_INTERNAL_RENDEZVOUS_HTTP_H_
#define KESTRY_INTERNAL_RENDEZVOUS_HTTP_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/rendezvous/url.h"

namespace kestry::rendezvous {

struct HTTPRequest {
  std::string Method;  // "GET" or "POST"
  URL Target;          // http or https; path and query are sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

struct HTTPResponse {
  int Status = 0;
  // At most the caller's limit of bytes; `BodyTooLarge` when more came.
  std::string Body;
  bool BodyTooLarge = false;
};

// What carries one request. Implementations end the exchange when `ctx`
// ends; their errors read "<METHOD> \"<url>\": <cause>".
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  virtual base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, const HTTPRequest& request,
                                               size_t max_body_bytes) = 0;
};

struct HTTPTransportOptions {
  // PEM file of trusted CAs; empty: the system store (which honours
  // SSL_CERT_FILE and SSL_CERT_DIR).
  std::string CAFile;
};

// A transport over Boost.Beast. Safe to share between threads.
std::shared_ptr<HTTPTransport> NewHTTPTransport(HTTPTransportOptions options = {});
// One shared instance with the system store.
std::shared_ptr<HTTPTransport> DefaultHTTPTransport();

// "<METHOD> \"<url>\": <cause>", matching `cause`.
base::Error HTTPError(const HTTPRequest& request, const base::Error& cause);

}  // namespace kestry::rendezvous

#endif  // KESTRY_INTERNAL_RENDEZVOUS_HTTP_H_
