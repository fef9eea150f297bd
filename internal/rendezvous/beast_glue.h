// Private to the unit: the Boost.Beast and Asio pieces its .cpp files share.
// Included only by .cpp files, so Beast stays out of every public header.
#ifndef KESTRY_INTERNAL_RENDEZVOUS_BEAST_GLUE_H_
#define KESTRY_INTERNAL_RENDEZVOUS_BEAST_GLUE_H_

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// clang-format off
#include <utility>  // asio's awaitable needs std::exchange declared first
// clang-format on

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kestry::rendezvous::glue {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

inline base::Error FromCode(const boost::system::error_code& ec) {
  return base::Error::New(ec.message());
}

// The TLS layer refused the peer's name for its certificate check.
inline const base::Error ErrTLSHostSetup = base::Error::New("TLS host setup failed");

// Asks the TLS layer to check the certificate against `host` (a name or an
// IP address) and sends it as SNI when it is a name.
inline bool SetPeerHost(SSL* ssl_handle, const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (SSL_set_tlsext_host_name(ssl_handle, host.c_str()) != 1) return false;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

// A TLS client context that verifies peers against `ca_file` or, when it is
// empty, the system store.
inline base::Result<std::shared_ptr<ssl::context>> ClientTLSContext(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (ca_file.empty()) {
      ctx->set_default_verify_paths(ec);
    } else {
      ctx->load_verify_file(ca_file, ec);
    }
  }
  if (ec) return FromCode(ec);
  return ctx;
}

// Names under the reserved ".invalid" domain never exist; answering so here
// keeps the unconfigured defaults from reaching any resolver.
inline bool IsReservedInvalidName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "invalid" || lower.ends_with(".invalid");
}

// Default ports of the schemes.
inline std::string PortOf(const std::string& scheme, const std::string& port) {
  if (!port.empty()) return port;
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

}  // namespace kestry::rendezvous::glue

#endif  // KESTRY_INTERNAL_RENDEZVOUS_BEAST_GLUE_H_
