/*
 * Carries one HTTP or HTTPS request over its own connection and returns the status with a bounded
 * body. RoundTrip builds an io_context and a plain or TLS stream on its stack, spawns
 * Exchange::Run on them and blocks in `ioc.run()` until the exchange is over. Run resolves,
 * connects, shakes hands if TLS, writes and reads, leaving its outcome in RoundTrip's `out`. A
 * cancel only posts the close to the io_context, so stream and flag are touched on that one
 * thread.
 */
#include "internal/rendezvous/http.h"

#include <atomic>
#include <optional>

#include "internal/rendezvous/beast_glue.h"

namespace kestry::rendezvous {
namespace {

using namespace glue;

// One exchange on its own io_context, run on the caller's thread. The
// context's end closes the socket from whichever thread ends it; an end that
// comes before the socket is open is seen through `cancelled` (set on the
// io_context's thread) before the connect would open it.
template <class Stream>
class Exchange {
 public:
  Exchange(net::io_context& ioc, Stream& stream, const bool& cancelled)
      : ioc_(ioc), stream_(stream), cancelled_(cancelled) {}

  // Each way out writes `*out` first, since the coroutine is spawned detached and nothing receives
  // a return value. This object, `req` and `out` must outlive `ioc.run()`, as the coroutine uses
  // them by reference.
  net::awaitable<void> Run(const HTTPRequest& req, size_t max_body, std::string host,
                           std::string port, std::optional<base::TimePoint> deadline,
                           base::Result<HTTPResponse>* out) {
    boost::system::error_code ec;
    auto& lowest = beast::get_lowest_layer(stream_);
    // An absolute expiry set once, so connect, handshake, write and read share one time budget
    // instead of renewing it.
    if (deadline) lowest.expires_at(*deadline);
    if (IsReservedInvalidName(host)) co_return fail(out, net::error::host_not_found);
    tcp::resolver resolver(ioc_);
    auto results =
        co_await resolver.async_resolve(host, port, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return fail(out, ec);
    if (cancelled_) co_return fail(out, net::error::operation_aborted);
    co_await lowest.async_connect(results, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return fail(out, ec);
    // Compiled in for TLS streams only. The host is set on the handle before the handshake,
    // because that is when a client sends the server name.
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      if (!SetPeerHost(stream_.native_handle(), host)) {
        *out = ErrTLSHostSetup;
        co_return;
      }
      co_await stream_.async_handshake(ssl::stream_base::client,
                                       net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return fail(out, ec);
    }
    http::request<http::string_body> request;
    request.method_string(req.Method);
    std::string target = req.Target.Path.empty() ? "/" : req.Target.Path;
    if (req.Target.HasQuery) target += "?" + req.Target.RawQuery;
    request.target(target);
    request.version(11);
    request.set(http::field::host, req.Target.Host);
    request.set(http::field::connection, "close");
    // `set` replaces, so a caller's header overrides the Host and Connection above, and the last
    // of a repeated name wins.
    for (const auto& [k, v] : req.Headers) request.set(k, v);
    if (req.Method != "GET") {
      request.body() = req.Body;
      request.prepare_payload();
    }
    co_await http::async_write(stream_, request, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return fail(out, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The extra byte tells an oversized body from one that just fits. With max_body 2048, 2048
    // bytes come back whole, 2049 are read and then cut to 2048 below, and 2050 stop the parser
    // with body_limit.
    parser.body_limit(max_body + 1);
    parser.header_limit(16384);
    co_await http::async_read(stream_, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    HTTPResponse response;
    // Too large is a result, not an error: the status is known once the header is done, and the
    // body keeps at most max_body of the bytes parsed so far.
    if (ec == http::error::body_limit && parser.is_header_done()) {
      response.Status = int(parser.get().result_int());
      response.Body = parser.get().body().substr(0, max_body);
      response.BodyTooLarge = true;
      *out = std::move(response);
      co_return;
    }
    if (ec) co_return fail(out, ec);
    response.Status = int(parser.get().result_int());
    response.Body = std::move(parser.get().body());
    if (response.Body.size() > max_body) {
      response.Body.resize(max_body);
      response.BodyTooLarge = true;
    }
    *out = std::move(response);
  }

 private:
  void fail(base::Result<HTTPResponse>* out, const boost::system::error_code& ec) {
    *out = FromCode(ec);
  }
  net::io_context& ioc_;
  Stream& stream_;
  const bool& cancelled_;
};

class BeastTransport final : public HTTPTransport {
 public:
  explicit BeastTransport(HTTPTransportOptions options) : options_(std::move(options)) {}

  base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, const HTTPRequest& req,
                                       size_t max_body) override {
    if (ctx.IsDone()) return HTTPError(req, ctx.Err());
    const URL& url = req.Target;
    if (url.Scheme != "http" && url.Scheme != "https") {
      return HTTPError(req, base::Error::New("unsupported protocol scheme"));
    }
    const std::string port = PortOf(url.Scheme, url.Port);
    // Stands as the result if the coroutine ends without writing `out`.
    base::Result<HTTPResponse> out = base::Error::New("no response");
    net::io_context ioc;
    std::shared_ptr<ssl::context> tls;
    if (url.Scheme == "https") {
      auto made = ClientTLSContext(options_.CAFile);
      if (!made.ok()) return HTTPError(req, made.error());
      tls = *made;
    }
    // Declared after `ioc` and `tls`, so the stream is destroyed before the objects it depends on.
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    if (tls) {
      secure.emplace(ioc, *tls);
    } else {
      plain.emplace(ioc);
    }
    bool cancelled = false;  // only on the io_context's thread
    auto close_socket = [&] {
      net::post(ioc, [&] {
        cancelled = true;
        if (secure) beast::get_lowest_layer(*secure).close();
        if (plain) plain->close();
      });
    };
    const uint64_t cancel_id = const_cast<base::Context&>(ctx).OnCancel(close_socket);
    if (secure) {
      Exchange<beast::ssl_stream<beast::tcp_stream>> ex(ioc, *secure, cancelled);
      net::co_spawn(ioc, ex.Run(req, max_body, url.Hostname, port, ctx.Deadline(), &out),
                    net::detached);
      ioc.run();
    } else {
      Exchange<beast::tcp_stream> ex(ioc, *plain, cancelled);
      net::co_spawn(ioc, ex.Run(req, max_body, url.Hostname, port, ctx.Deadline(), &out),
                    net::detached);
      ioc.run();
    }
    // The callback holds `ioc`, the streams and `cancelled` by reference, so it is unregistered
    // before they leave scope.
    const_cast<base::Context&>(ctx).RemoveOnCancel(cancel_id);
    if (!out.ok()) {
      // A cancel shows up in the exchange as a socket error, so the context's own error is
      // reported instead. A response already complete is still returned.
      if (ctx.IsDone()) return HTTPError(req, ctx.Err());
      // The socket's own timer runs to the context's deadline and may fire a
      // moment before the context marks itself done: the cause is the same.
      if (auto d = ctx.Deadline(); d && base::Clock::now() >= *d) {
        return HTTPError(req, base::ErrDeadlineExceeded);
      }
      return HTTPError(req, out.error());
    }
    return out;
  }

 private:
  const HTTPTransportOptions options_;
};

}  // namespace

base::Error HTTPError(const HTTPRequest& request, const base::Error& cause) {
  return base::WrapText(request.Method + " \"" + request.Target.String() + "\": " + cause.text(),
                        {cause});
}

std::shared_ptr<HTTPTransport> NewHTTPTransport(HTTPTransportOptions options) {
  return std::make_shared<BeastTransport>(std::move(options));
}

// Built on the first call; a local static is initialised once even when threads race.
std::shared_ptr<HTTPTransport> DefaultHTTPTransport() {
  static const std::shared_ptr<HTTPTransport> transport = NewHTTPTransport();
  return transport;
}

}  // namespace kestry::rendezvous
