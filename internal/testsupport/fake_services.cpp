/*
 * Runs an HTTP and WebSocket server on one background thread while test threads steer and observe
 * it. Each accepted socket becomes a coroutine that reads one request, then serves the key
 * document, issues a signed credential, or upgrades into a room that relays frames between its
 * members. Rooms and the socket table belong to the event loop, so calls from test threads reach
 * them by posting; knobs and recorded observations sit behind one mutex, with a condition variable
 * for waiters. An object exists only once startup has succeeded, and its destructor stops the loop
 * and joins the thread.
 */
#include "internal/testsupport/fake_services.h"

// clang-format off
#include <utility>  // asio's awaitable needs std::exchange declared first
// clang-format on

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/nativeadmission/nativeadmission.h"

namespace kestry::testsupport {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace na = protocol::nativeadmission;
using tcp = net::ip::tcp;

constexpr std::string_view kKeysPath = "/.well-known/kestry-native-keys.json";
constexpr std::string_view kAdmissionPath = "/api/native-admission";
constexpr std::string_view kRoomPrefix = "/api/rendezvous/";
constexpr uint32_t kKeyID = 7;

uint32_t NowSec() {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// The current second, read early in it: a credential stamped "31 s ahead"
// must still be 31 s ahead when the client checks it a moment later, not 30
// because a second boundary passed in between.
uint32_t NowSecEarlyInTheSecond() {
  // The variable into is the time past the last whole second. At 12.750 it is 750 ms, so the sleep
  // lasts 250 ms and the stamp is taken just after 13.000; at 12.150 there is no sleep and 850 ms
  // remain. The sleep holds up the whole server thread, for less than 800 ms.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto into = now - std::chrono::duration_cast<std::chrono::seconds>(now);
  if (into > std::chrono::milliseconds(200)) {
    std::this_thread::sleep_for(std::chrono::seconds(1) - into);
  }
  return NowSec();
}

base::Bytes Sha(base::ByteView data) {
  auto d = base::crypto::Sha256(data);
  return base::Bytes(d.begin(), d.end());
}

// One admitted member: its outgoing frames are written in order by one
// writer at a time, all on the server's thread.
struct Member {
  // The flag is true for a text frame and false for a binary one. Both functions refer to objects
  // inside the connection's coroutines, so a Member must leave rooms_ before those coroutines end.
  std::function<void(std::string, bool)> send;
  std::function<void()> kick;
};

}  // namespace

// The port, keys and TLS context are written by Init before the server thread starts and do not
// change afterwards, which is why the public getters read them without a lock.
class FakeServices::Impl {
 public:
  explicit Impl(const Options& options) : options_(options), acceptor_(ioc_) {}

  // Does everything that can fail before the thread starts: keys, TLS files, then the listening
  // socket. An error therefore leaves no thread to join, and Start can simply drop the object.
  base::Error Init() {
    auto seed = base::crypto::Ed25519GenerateSeed();
    if (!seed.ok()) return seed.error();
    seed_ = std::move(*seed);
    public_key_ = *base::crypto::Ed25519PublicKey(seed_.view());
    if (options_.tls) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      boost::system::error_code ec;
      tls_->use_certificate_chain_file(options_.cert_file, ec);
      if (!ec) tls_->use_private_key_file(options_.key_file, ssl::context::pem, ec);
      if (ec) return base::Error::New("fake services: " + ec.message());
    }
    boost::system::error_code ec;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), options_.port);
    acceptor_.open(ep.protocol(), ec);
    // Each step runs only if the one before it succeeded, so ec still holds the first failure when
    // the message is built.
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(64, ec);
    if (ec) return base::Error::New("fake services: " + ec.message());
    // With port 0 the system chooses the port during bind, so the real number has to be read back.
    port_ = acceptor_.local_endpoint().port();
    // The accept coroutine is queued before run() is called; a loop without work would return at
    // once and end the thread.
    net::co_spawn(ioc_, accept(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
    return base::Error();
  }

  // Closing the acceptor and the sockets has to happen on the server thread, so it is posted
  // rather than done here.
  void Stop() {
    net::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& [id, kick] : sockets_) kick();
      // Keeps a room that unwinds during shutdown from announcing the departure to members whose
      // sockets were just closed.
      stopping_ = true;
    });
    // Stalled handlers hold timers; stopping the loop ends them.
    net::post(ioc_, [this] { ioc_.stop(); });
    // After the join nothing on the loop can still be using this object, so its members may be
    // destroyed.
    if (thread_.joinable()) thread_.join();
  }

  std::string Origin() const {
    return options_.tls ? "https://localhost:" + std::to_string(port_)
                        : "http://127.0.0.1:" + std::to_string(port_);
  }

  const Options options_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::unique_ptr<ssl::context> tls_;
  std::thread thread_;
  uint16_t port_ = 0;
  base::SecretBytes seed_;
  base::Bytes public_key_;
  bool stopping_ = false;  // server thread only

  // Server thread only.
  std::map<std::string, std::map<std::string, Member>> rooms_;
  // One closer per open connection, keyed by an id from next_socket_. A stalled request swaps in a
  // closer that also cancels its timer.
  std::map<uint64_t, std::function<void()>> sockets_;
  uint64_t next_socket_ = 1;

  // The server thread holds this only for short blocks without a co_await, so a test thread
  // reading observations does not wait on network traffic.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  IssuerKnobs issuer_knobs_;               // guarded by mu_
  RoomKnobs room_knobs_;                   // guarded by mu_
  std::vector<SeenUpgrade> upgrades_;      // guarded by mu_
  std::vector<CloseSeen> closes_;          // guarded by mu_
  std::vector<std::string> admissions_;    // guarded by mu_
  std::vector<std::string> targets_;       // guarded by mu_
  // A copy of each room's size, so that WaitMembers can test it under mu_ without touching rooms_.
  // A room that has emptied stays here with the count 0.
  std::map<std::string, size_t> members_;  // guarded by mu_
  size_t open_ = 0;                        // guarded by mu_

  // Applies one change under mu_ and wakes waiters after releasing it, so they can take the lock
  // at once. The function passed in must not lock mu_ or call note again, because the mutex is not
  // recursive.
  void note(const std::function<void()>& fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn();
    }
    cv_.notify_all();
  }

  // Loops until an accept fails, which is what closing the acceptor in Stop causes. Sessions are
  // spawned instead of awaited, so a stalled connection does not hold up the next accept.
  net::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      if (tls_) {
        net::co_spawn(ioc_, session(beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls_)),
                      net::detached);
      } else {
        net::co_spawn(ioc_, session(beast::tcp_stream(std::move(socket))), net::detached);
      }
    }
  }

  // Owns the stream for the whole connection; serve, room and the closer only borrow it. The
  // closer must be erased before this coroutine ends, since it captures the stream by reference.
  // However serve returns, the count and the table are brought back in step here.
  template <class Stream>
  net::awaitable<void> session(Stream stream) {
    note([&] { ++open_; });
    const uint64_t id = next_socket_++;
    sockets_[id] = [&stream] {
      boost::system::error_code ec;
      beast::get_lowest_layer(stream).socket().close(ec);
    };
    co_await serve(stream, id);
    sockets_.erase(id);
    note([&] { --open_; });
  }

  // Handles one request per connection: a handshake if the stream is TLS, the read, then a choice
  // by upgrade, method and path. Network failures arrive in ec instead of being thrown, and end
  // the connection without a response.
  template <class Stream>
  net::awaitable<void> serve(Stream& stream, uint64_t id) {
    boost::system::error_code ec;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      co_await stream.async_handshake(ssl::stream_base::server,
                                      net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::request_parser<http::string_body> parser;
    // A body over 64 KiB makes the read fail, so such a request gets no response and is not
    // recorded.
    parser.body_limit(65536);
    co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    req = parser.release();
    const std::string target(req.target());
    // Recorded before the request is routed, so upgrades, unknown paths and stalled requests all
    // appear in RequestTargets.
    note([&] { targets_.push_back(target); });
    if (websocket::is_upgrade(req)) {
      co_await room(stream, req, id);
      co_return;
    }
    http::response<http::string_body> res;
    bool stall = false;
    if (req.method() == http::verb::get && target == kKeysPath) {
      keys(res);
    } else if (req.method() == http::verb::post && target == kAdmissionPath) {
      stall = admission(req, res);
    } else {
      res.result(http::status::not_found);
    }
    if (stall) {
      net::steady_timer timer(ioc_);
      timer.expires_after(std::chrono::hours(1));
      // The new closer must cancel the timer too: closing the socket alone would leave this
      // coroutine waiting out the hour.
      sockets_[id] = [&stream, &timer] {
        boost::system::error_code e;
        timer.cancel();
        beast::get_lowest_layer(stream).socket().close(e);
      };
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    res.version(11);
    res.set(http::field::connection, "close");
    res.prepare_payload();
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    // Lets the client see the end of the stream after the body; the socket itself closes when
    // session destroys the stream.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Works on a copy of the knobs, so the whole answer reflects one setting. A replacement body
  // goes out as it stands, with the chosen status. Without one the real document is sent, even
  // when the status is an error.
  void keys(http::response<http::string_body>& res) {
    IssuerKnobs knobs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      knobs = issuer_knobs_;
    }
    res.result(http::int_to_status(unsigned(knobs.keys_status)));
    // No route serves /elsewhere, so a client that follows the redirect back to this server gets a
    // 404.
    if (knobs.keys_status == 302) res.set(http::field::location, "/elsewhere");
    if (knobs.keys_body) {
      res.body() = *knobs.keys_body;
      return;
    }
    base::json::Value key = base::json::Value::Object();
    key.Add("keyId", uint64_t{kKeyID}).Add("publicKey", base::Base64UrlEncode(public_key_));
    base::json::Value doc = base::json::Value::Object();
    doc.Add("keys", base::json::Value::Array().Push(std::move(key)));
    res.body() = base::json::Write(doc);
  }

  // Fills the credential answer; true when the request should stall.
  bool admission(const http::request<http::string_body>& req,
                 http::response<http::string_body>& res) {
    // The body is recorded under the same lock that copies the knobs, so it is kept even if the
    // request then stalls or is refused. Stall, redirect and fixed answers are decided before the
    // body is parsed, so they apply to malformed requests as well.
    IssuerKnobs knobs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      knobs = issuer_knobs_;
      admissions_.push_back(req.body());
    }
    using A = IssuerKnobs::Admission;
    if (knobs.admission == A::kStall) return true;
    if (knobs.admission == A::kRedirect) {
      res.result(http::status::found);
      res.set(http::field::location, "/elsewhere");
      return false;
    }
    // Either knob is enough: a body without a status is sent as 200, and a status without a body
    // is sent empty.
    if (knobs.admission_status || knobs.admission_body) {
      res.result(http::int_to_status(unsigned(knobs.admission_status.value_or(200))));
      res.body() = knobs.admission_body.value_or("");
      return false;
    }
    std::string room, role, client_key, nonce;
    auto value = base::json::ReadStrict(req.body());
    bool ok = value.ok();
    if (ok) {
      base::json::ObjectReader r(*value);
      r.String("roomId", &room).String("role", &role).String("clientPublicKey", &client_key);
      r.String("requestNonce", &nonce);
      // The content type is compared as a whole, so a value with a charset parameter is refused.
      ok = !r.Finish() && req[http::field::content_type] == "application/json";
    }
    // A failed parse has already cleared ok, so the request is refused below whatever these three
    // strings decode to.
    auto room_bytes = base::Base64UrlDecode(room);
    auto key_bytes = base::Base64UrlDecode(client_key);
    auto nonce_bytes = base::Base64UrlDecode(nonce);
    if (!ok || !room_bytes.ok() || room_bytes->size() != 32 || !key_bytes.ok() ||
        key_bytes->size() != 32 || !nonce_bytes.ok() || nonce_bytes->size() != 16 ||
        (role != "creator" && role != "joiner")) {
      res.result(http::status::bad_request);
      res.body() = "{\"error\":\"bad request\"}";
      return false;
    }
    na::CredentialPayload p;
    p.RoomID = *room_bytes;
    p.Role = role == "creator" ? na::RoleCreator : na::RoleJoiner;
    // The credential carries a hash of the client's key, not the key. The room later hashes the
    // key found in the proof and passes that to its context checks.
    p.ClientKeyHash = Sha(*key_bytes);
    p.RequestNonce = *nonce_bytes;
    p.IssuedAtSec = NowSec();
    p.ExpiresAtSec = p.IssuedAtSec + 60;
    p.Policy = na::PolicyEphemeral;
    // Changed before signing, so the signature still holds and only the nonce differs from the one
    // requested.
    if (knobs.admission == A::kWrongNonce) p.RequestNonce[0] ^= 1;
    // Expiry moves along with the issue time, so the lifetime stays 60 s and the future stamp is
    // the one thing out of line.
    if (knobs.admission == A::kIssuedAtFuture31) {
      p.IssuedAtSec = NowSecEarlyInTheSecond() + 31;
      p.ExpiresAtSec = p.IssuedAtSec + 60;
    }
    base::Bytes payload;
    if (knobs.admission == A::kLifetime121) {
      // The encoder refuses it, so write it by hand.
      protocol::cbor::Encoder enc;
      // The header announces nine items, so the nine writes that follow must stay in step with it.
      enc.Array(9);
      enc.Uint(113);
      enc.Uint(1);
      enc.Bytes(p.RoomID);
      enc.Uint(p.Role);
      enc.Bytes(p.ClientKeyHash);
      enc.Bytes(p.RequestNonce);
      enc.Uint(p.IssuedAtSec);
      enc.Uint(p.IssuedAtSec + 121);
      enc.Uint(1);
      payload = *enc.Output();
      // The JSON expiry below is taken from p, so it has to match the payload written by hand;
      // otherwise the answer would be wrong in two ways.
      p.ExpiresAtSec = p.IssuedAtSec + 121;
    } else {
      payload = *na::MarshalCredentialPayload(p);
    }
    // The changed id goes into both the signed input and the envelope, so the signature is
    // consistent, but it names key 8 while the built-in keys document lists only 7.
    const uint32_t key_id = knobs.admission == A::kUnknownKeyID ? kKeyID + 1 : kKeyID;
    // The signature covers a record holding the key id and the payload, not the payload alone. The
    // room gets its input from BuildIssuerSignatureInput, and the two must agree byte for byte or
    // no credential is admitted.
    protocol::cbor::Encoder input;
    input.Array(4);
    input.Uint(117);
    input.Uint(1);
    input.Uint(key_id);
    input.Bytes(payload);
    base::Bytes signature = *base::crypto::Ed25519Sign(seed_.view(), *input.Output());
    // In the layout written by hand above, the last item takes one byte and the expiry before it
    // five (a marker and four bytes), so size - 7 is the lowest byte of IssuedAt. Flipping its
    // lowest bit after signing shifts the time by one second and breaks the signature.
    if (knobs.admission == A::kAlteredPayload) payload[payload.size() - 7] ^= 1;  // IssuedAt
    protocol::cbor::Encoder env;
    env.Array(5);
    env.Uint(114);
    env.Uint(1);
    env.Uint(key_id);
    env.Bytes(payload);
    env.Bytes(signature);
    base::json::Value body = base::json::Value::Object();
    body.Add("credential", base::Base64UrlEncode(*env.Output()));
    uint64_t expires = p.ExpiresAtSec;
    // Only the JSON copy is raised; the signed expiry inside the credential stays as it was.
    if (knobs.admission == A::kExpiresOffByOne) ++expires;
    body.Add("expiresAtSec", expires);
    if (knobs.admission == A::kExtraMember) body.Add("note", "extra");
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = base::json::Write(body);
    return false;
  }

  // Why the room refuses these headers, or empty when they admit.
  std::string check(const std::string& room, const std::map<std::string, std::string>& h) {
    // A missing header reads as an empty string, so a request without a role is refused with "role
    // header".
    auto get = [&](const char* k) {
      auto it = h.find(k);
      return it == h.end() ? std::string() : it->second;
    };
    const std::string role = get("Kestry-Native-Role");
    if (role != "creator" && role != "joiner") return "role header";
    auto credential = base::Base64UrlDecode(get("Kestry-Native-Credential"));
    auto proof = base::Base64UrlDecode(get("Kestry-Native-Proof"));
    auto nonce = base::Base64UrlDecode(get("Kestry-Native-Proof-Nonce"));
    auto room_bytes = base::Base64UrlDecode(room);
    if (!credential.ok() || !proof.ok() || !nonce.ok() || !room_bytes.ok()) return "encoding";
    auto envelope = na::UnmarshalCredentialEnvelope(*credential);
    if (!envelope.ok()) return envelope.error().text();
    if (envelope->KeyID != kKeyID) return "issuer key";
    auto input = na::BuildIssuerSignatureInput(envelope->KeyID, envelope->PayloadBytes);
    // Verified over the raw payload bytes, before they are decoded and their fields are used.
    if (!input.ok() || !base::crypto::Ed25519Verify(public_key_, *input, envelope->Signature)) {
      return "issuer signature";
    }
    auto payload = *na::UnmarshalCredentialPayload(envelope->PayloadBytes);
    auto dec = protocol::cbor::NewDecoder(*proof);
    if (!dec.ok()) return "proof frame";
    base::Error bad = base::Error::New("bad");
    base::Bytes preimage_bytes, signature;
    // An error counts as true, so the chain stops at the first item that does not fit. Of the four
    // announced items two are read here; the preimage and the signature follow.
    if (dec->Array(4, bad) || dec->ExactUint(116, bad) || dec->ExactUint(1, bad))
      return "proof head";
    auto pre = dec->BytesBounded(1, 512, bad);
    auto sig = dec->BytesExact(64, bad);
    if (!pre.ok() || !sig.ok() || dec->Done()) return "proof fields";
    auto preimage = na::UnmarshalProofPreimage(*pre);
    if (!preimage.ok()) return preimage.error().text();
    // The key comes from the preimage itself, so this proves only that the sender holds that key.
    // The tie to the credential rests on key_hash, which both context checks below receive.
    if (!base::crypto::Ed25519Verify(preimage->ClientPublicKey, *pre, *sig))
      return "proof signature";
    // The nonce travels in a header of its own and inside the signed preimage, and the two must be
    // equal.
    if (preimage->RequestNonce != *nonce) return "proof nonce";
    const uint32_t want_role = role == "creator" ? na::RoleCreator : na::RoleJoiner;
    const base::Bytes key_hash = Sha(preimage->ClientPublicKey);
    if (auto e =
            na::ValidateCredentialContext(payload, {*room_bytes, want_role, key_hash, NowSec()})) {
      return e.text();
    }
    // The proof is checked against digests of the decoded credential and of the request path, so
    // this string must be exactly the path the client signed for.
    const std::string path = std::string(kRoomPrefix) + room;
    if (auto e = na::ValidateProofContext(
            {payload, *preimage, Sha(*credential), Sha(base::AsBytes(path)), key_hash, NowSec()})) {
      return e.text();
    }
    return "";
  }

  // Sends every member the current head count: one gives "waiting" with peerCount 1, two give
  // "ready" with 2. The lookup creates a missing room, so the caller removes an empty one
  // afterwards.
  void control(const std::string& room) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!room_knobs_.send_control) return;
    }
    auto& members = rooms_[room];
    const size_t n = members.size();
    base::json::Value v = base::json::Value::Object();
    v.Add("kind", "kestry.rendezvous-control")
        .Add("version", 1)
        .Add("state", n == 2 ? "ready" : "waiting")
        .Add("peerCount", uint64_t(n));
    const std::string text = base::json::Write(v);
    for (auto& [r, m] : members) m.send(text, true);
  }

  // Carries one member from the opening request to departure: check, take the role, relay until a
  // read fails, then leave. The write queue's pump is a local variable here, so the coroutine must
  // not finish while a write is pending.
  template <class Stream>
  net::awaitable<void> room(Stream& stream, http::request<http::string_body>& req, uint64_t id) {
    SeenUpgrade seen;
    seen.path = std::string(req.target());
    for (const char* k : {"Kestry-Native-Role", "Kestry-Native-Credential", "Kestry-Native-Proof",
                          "Kestry-Native-Proof-Nonce"}) {
      if (auto it = req.find(k); it != req.end()) seen.headers[k] = std::string(it->value());
    }
    std::string room_id;
    if (seen.path.rfind(kRoomPrefix, 0) == 0) room_id = seen.path.substr(kRoomPrefix.size());
    // A room id is 32 bytes, and unpadded base64url spells 256 bits in 43 characters: 42 of them
    // carry 252 bits and one more the last 4.
    seen.refusal = room_id.size() == 43 ? check(room_id, seen.headers) : "path";
    const std::string role =
        seen.headers.count("Kestry-Native-Role") ? seen.headers.at("Kestry-Native-Role") : "";
    if (seen.refusal.empty() && rooms_[room_id].count(role)) seen.refusal = "role taken";
    seen.admitted = seen.refusal.empty();
    // Recorded before any reply goes out, so a test whose client has its answer will also find the
    // entry.
    note([&] { upgrades_.push_back(seen); });
    boost::system::error_code ec;
    if (!seen.admitted) {
      // The client gets the same 403 whatever the cause; the precise reason is kept only in the
      // recorded upgrade.
      http::response<http::string_body> res{http::status::forbidden, 11};
      res.body() = "{\"error\":\"admission refused\"}";
      res.prepare_payload();
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    // Wraps the stream by reference, so session keeps ownership and the closer in sockets_ still
    // reaches the socket.
    websocket::stream<Stream&> ws(stream);
    // A message over 1 MiB fails the read and so ends the membership.
    ws.read_message_max(1 << 20);
    co_await ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    // A WebSocket stream takes one write at a time, so frames wait here with their text flag while
    // writing marks the one in flight.
    auto outbox = std::make_shared<std::deque<std::pair<std::string, bool>>>();
    auto writing = std::make_shared<bool>(false);
    auto alive = std::make_shared<bool>(true);
    std::function<void()> pump;
    // Starts the front frame unless a write is running. The write uses the string inside the
    // deque, so it is popped only on completion; appending to a deque does not move existing
    // elements. Each successful write starts the next.
    pump = [&ws, outbox, writing, alive, &pump] {
      if (*writing || outbox->empty() || !*alive) return;
      *writing = true;
      ws.text(outbox->front().second);
      ws.async_write(net::buffer(outbox->front().first),
                     [outbox, writing, alive, &pump](boost::system::error_code e, size_t) {
                       *writing = false;
                       // The member is leaving, so no further write is started that the departure
                       // loop would have to wait out.
                       if (!*alive) return;
                       outbox->pop_front();
                       if (!e) pump();
                     });
    };
    Member member;
    member.send = [outbox, &pump](std::string data, bool text) {
      outbox->emplace_back(std::move(data), text);
      pump();
    };
    member.kick = sockets_[id];
    rooms_[room_id][role] = member;
    note([&] { members_[room_id] = rooms_[room_id].size(); });
    // Sent after the member is in rooms_, so the newcomer hears it too: the first to join gets
    // "waiting", and the second arrival brings "ready" to both.
    control(room_id);
    for (;;) {
      beast::flat_buffer in;
      co_await ws.async_read(in, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      std::string data = beast::buffers_to_string(in.data());
      // Goes to the other role with its text or binary kind kept. With nobody else in the room the
      // frame is dropped, not saved for a later joiner.
      for (auto& [r, m] : rooms_[room_id]) {
        if (r != role) m.send(data, ws.got_text());
      }
    }
    // Only a proper close frame is recorded; a lost connection also ends the loop but leaves no
    // entry.
    if (ec == websocket::error::closed) {
      CloseSeen c{int(ws.reason().code),
                  std::string(ws.reason().reason.data(), ws.reason().reason.size())};
      note([&] { closes_.push_back(c); });
    }
    *alive = false;
    // A write still in flight refers to the stream: wait for it.
    while (*writing) {
      // Waiting on a timer gives the thread back to the loop, which has to run the completion
      // handler that clears writing.
      net::steady_timer t(ioc_);
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    // The role is freed before the size is copied, so WaitMembers sees the lower count and the
    // control message reaches only those who remain.
    rooms_[room_id].erase(role);
    note([&] { members_[room_id] = rooms_[room_id].size(); });
    if (!stopping_) control(room_id);
    // Comes last because the lines above look the room up with operator[], which would create it
    // again.
    if (rooms_[room_id].empty()) rooms_.erase(room_id);
  }
};

// The public object is built only after Init succeeds, so its destructor can rely on a running
// loop to carry out Stop.
base::Result<std::unique_ptr<FakeServices>> FakeServices::Start(const Options& options) {
  auto impl = std::make_unique<Impl>(options);
  KESTRY_RETURN_IF_ERROR(impl->Init());
  return std::unique_ptr<FakeServices>(new FakeServices(std::move(impl)));
}

FakeServices::FakeServices(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeServices::~FakeServices() { impl_->Stop(); }

std::string FakeServices::Origin() const { return impl_->Origin(); }
uint16_t FakeServices::Port() const { return impl_->port_; }
uint32_t FakeServices::KeyID() const { return kKeyID; }
base::Bytes FakeServices::IssuerPublicKey() const { return impl_->public_key_; }
base::Bytes FakeServices::SignWithIssuerKey(base::ByteView message) const {
  return *base::crypto::Ed25519Sign(impl_->seed_.view(), message);
}

// Applies to requests handled after this call; an answer already being built keeps its own copy.
void FakeServices::SetIssuerKnobs(const IssuerKnobs& knobs) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->issuer_knobs_ = knobs;
}
void FakeServices::SetRoomKnobs(const RoomKnobs& knobs) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->room_knobs_ = knobs;
}

// The lookup and send are posted because rooms_ belongs to the server thread, and the caller
// blocks on the future. It must not be called on that thread, which would then wait for itself.
// True means the frame was queued, not that it was delivered.
bool FakeServices::Inject(const std::string& room, const std::string& role, const std::string& data,
                          bool text) {
  auto found = std::make_shared<std::promise<bool>>();
  auto result = found->get_future();
  net::post(impl_->ioc_, [this, room, role, data, text, found] {
    auto r = impl_->rooms_.find(room);
    if (r == impl_->rooms_.end() || !r->second.count(role)) {
      found->set_value(false);
      return;
    }
    r->second[role].send(data, text);
    found->set_value(true);
  });
  return result.get();
}

bool FakeServices::WaitMembers(const std::string& room, size_t count,
                               std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  // A count that already matches returns at once. An unknown room counts as 0, so waiting for 0
  // members of a room nobody joined succeeds immediately.
  return impl_->cv_.wait_for(lock, timeout, [&] { return impl_->members_[room] == count; });
}

// The number is a total since the start, not a count of new closes, because closes_ is never
// trimmed.
bool FakeServices::WaitCloses(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] { return impl_->closes_.size() >= n; });
}

// Returns a copy made under the lock, so the caller can examine it while the server goes on
// recording.
std::vector<SeenUpgrade> FakeServices::Upgrades() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->upgrades_;
}
std::vector<CloseSeen> FakeServices::Closes() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->closes_;
}
std::vector<std::string> FakeServices::AdmissionBodies() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->admissions_;
}
std::vector<std::string> FakeServices::RequestTargets() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->targets_;
}
size_t FakeServices::OpenConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->open_;
}

}  // namespace kestry::testsupport
