// Our DTLS session against a plain OpenSSL DTLS peer over memory BIOs.
#include "internal/rtc/dtls.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>
#include <utility>
#include <vector>

namespace kestry::rtc::dtls {
namespace {

// The test peer: a second OpenSSL context with default settings, which
// would renegotiate if asked.
class RawPeer {
 public:
  RawPeer(const Certificate& cert, bool client) {
    ctx_ = SSL_CTX_new(DTLS_method());
    SSL_CTX_use_certificate(ctx_, cert.x509());
    SSL_CTX_use_PrivateKey(ctx_, cert.key());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_info_callback(ctx_, [](const SSL* ssl, int where, int ret) {
      if ((where & SSL_CB_READ_ALERT) == 0) return;
      static_cast<RawPeer*>(SSL_get_app_data(ssl))->alerts_read.push_back(ret & 0xff);
    });
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl_, 1200);
    if (client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  ~RawPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void Feed(const base::Bytes& datagram) { BIO_write(in_, datagram.data(), int(datagram.size())); }
  // Drives the handshake, or reads what application data arrived.
  void Step() {
    if (SSL_in_init(ssl_)) {
      SSL_do_handshake(ssl_);
      return;
    }
    char buf[2048];
    int n;
    while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) received.append(buf, size_t(n));
  }
  // Everything it wrote since the last call, as one datagram.
  base::Bytes Drain() {
    base::Bytes out(size_t(BIO_ctrl_pending(out_)));
    if (!out.empty()) BIO_read(out_, out.data(), int(out.size()));
    return out;
  }
  SSL* ssl() { return ssl_; }

  std::vector<int> alerts_read;
  std::string received;

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

struct Pair {
  explicit Pair(bool ours_is_client) {
    auto our_cert = Certificate::Generate();
    auto peer_cert = Certificate::Generate();
    EXPECT_TRUE(our_cert.ok() && peer_cert.ok());
    peer = std::make_unique<RawPeer>(**peer_cert, !ours_is_client);
    auto s = Session::New(
        *our_cert, ours_is_client, (*peer_cert)->fingerprint(),
        [this](const uint8_t* data, size_t len) { sent.emplace_back(data, data + len); }, 1200);
    EXPECT_TRUE(s.ok()) << s.error().text();
    ours = std::move(*s);
  }
  // A few round trips of whatever either side has to say; the first error
  // our session reported, if any.
  base::Error Pump() {
    base::Error first;
    for (int i = 0; i < 8; ++i) {
      for (auto& d : std::exchange(sent, {})) peer->Feed(d);
      peer->Step();
      base::Bytes back = peer->Drain();
      if (back.empty()) continue;
      auto r = ours->Receive(back, [](base::ByteView) {});
      if (!r.ok() && !first) first = r.error();
    }
    return first;
  }

  std::unique_ptr<RawPeer> peer;
  std::unique_ptr<Session> ours;
  std::vector<base::Bytes> sent;
};

// The peer certificate is checked once, at the first handshake; a second
// handshake could bring another one. Either side may ask for it: a client
// with a new ClientHello, a server with a HelloRequest.
TEST(Dtls, ARenegotiationFromThePeerIsRefused) {
  for (bool ours_is_client : {false, true}) {
    SCOPED_TRACE(ours_is_client ? "ours is the client" : "ours is the server");
    Pair p(ours_is_client);
    ASSERT_TRUE(p.ours);
    if (ours_is_client) {
      ASSERT_FALSE(p.ours->Start());
    }
    ASSERT_FALSE(p.Pump());
    ASSERT_TRUE(p.ours->handshake_done());
    ASSERT_TRUE(SSL_is_init_finished(p.peer->ssl()));
    EXPECT_EQ(p.ours->Describe().rfind("DTLSv1.2 ", 0), 0u) << p.ours->Describe();

    ASSERT_EQ(SSL_renegotiate(p.peer->ssl()), 1);
    SSL_do_handshake(p.peer->ssl());
    // Refused with a no_renegotiation alert; the test peer then gives up on
    // the association, which is its choice.
    p.Pump().IgnoreError();
    ASSERT_FALSE(p.peer->alerts_read.empty());
    EXPECT_EQ(p.peer->alerts_read[0], SSL_AD_NO_RENEGOTIATION);
    EXPECT_EQ(SSL_renegotiate_pending(p.peer->ssl()), 1) << "the second handshake completed";
  }
}

}  // namespace
}  // namespace kestry::rtc::dtls
