// Our DTLS session against a plain OpenSSL DTLS peer over memory BIOs.
#include "internal/rtc/dtls.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/rtc/dtls_testing.h"

namespace kestry::rtc::dtls {
namespace {

// The test peer: a second OpenSSL context with default settings, which
// would renegotiate if asked.
class RawPeer {
 public:
  RawPeer(const Certificate& cert, bool client, const char* ciphers = nullptr) {
    ctx_ = SSL_CTX_new(DTLS_method());
    SSL_CTX_use_certificate(ctx_, cert.x509());
    SSL_CTX_use_PrivateKey(ctx_, cert.key());
    if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx_, ciphers);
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
  explicit Pair(bool ours_is_client, const char* peer_ciphers = nullptr) {
    auto our_cert = Certificate::Generate();
    auto peer_cert = Certificate::Generate();
    EXPECT_TRUE(our_cert.ok() && peer_cert.ok());
    peer = std::make_unique<RawPeer>(**peer_cert, !ours_is_client, peer_ciphers);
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
      std::vector<base::Bytes> datagrams;
      if (split) {
        // Each record of the flight a datagram of its own, an encrypted one
        // ahead of the one before it.
        for (size_t off = 0; off + kRecordHeader <= back.size();) {
          const size_t n = kRecordHeader + ((size_t(back[off + 11]) << 8) | back[off + 12]);
          datagrams.emplace_back(back.begin() + long(off), back.begin() + long(off + n));
          if (back[off + 4] != 0 && datagrams.size() > 1) {
            std::swap(datagrams.back(), datagrams[datagrams.size() - 2]);
          }
          off += n;
        }
      } else {
        datagrams.push_back(back);
      }
      for (const auto& d : before_each) {
        auto r = ours->Receive(d, [this](base::ByteView b) { data.append(base::AsText(b)); });
        if (!r.ok() && !first) first = r.error();
      }
      for (const auto& d : datagrams) {
        auto r = ours->Receive(d, [this](base::ByteView b) { data.append(base::AsText(b)); });
        if (!r.ok() && !first) first = r.error();
      }
    }
    return first;
  }
  // One message each way once the handshake is done: the peer's reaches
  // our session, ours reaches the peer. The first error our session
  // reported, if any.
  base::Error MessagesBothWays(const std::string& tag) {
    data.clear();
    peer->received.clear();
    SSL_write(peer->ssl(), tag.data(), int(tag.size()));
    auto r =
        ours->Receive(peer->Drain(), [this](base::ByteView b) { data.append(base::AsText(b)); });
    if (!r.ok()) return r.error();
    EXPECT_EQ(data, tag) << "the peer's message";
    if (base::Error err = ours->Write(base::AsBytes(tag + " back"))) return err;
    for (auto& d : std::exchange(sent, {})) peer->Feed(d);
    peer->Step();
    EXPECT_EQ(peer->received, tag + " back") << "our message";
    EXPECT_TRUE(peer->alerts_read.empty()) << "the peer was sent an alert";
    return base::Error();
  }

  std::unique_ptr<RawPeer> peer;
  std::unique_ptr<Session> ours;
  std::vector<base::Bytes> sent;
  // Whether the peer's flights come one record per datagram, the encrypted
  // Finished ahead of the ChangeCipherSpec record before it.
  bool split = false;
  // Fed to our session ahead of every datagram from the peer.
  std::vector<base::Bytes> before_each;
  // What our session handed on.
  std::string data;
};

using test_records::Record;

base::Bytes Cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Suite {
  const char* name;
  size_t overhead;  // explicit nonce and tag
};
// Every suite the session offers.
const Suite kSuites[] = {
    {"ECDHE-ECDSA-AES128-GCM-SHA256", 24},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", 24},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", 16},
};

TEST(DtlsRecords, OnlyRecordsThatMayBeGenuineGoOn) {
  const RecordRules after{1, 1, 24};
  const RecordRules during{0, 1, 24};
  const RecordRules no_cipher{0, 1, SIZE_MAX};
  const RecordRules chacha{1, 1, 16};
  struct Case {
    const char* name;
    base::Bytes record;
    RecordRules rules;
    bool pass;
  } cases[] = {
      {"application data", Record(23, 1, 9, 40), after, true},
      {"just the overhead", Record(23, 1, 9, 24), after, true},
      {"one byte short of it", Record(23, 1, 9, 23), after, false},
      {"two bytes", Record(23, 1, 9, 2), after, false},
      {"one byte", Record(23, 1, 9, 1), after, false},
      {"empty", Record(23, 1, 9, 0), after, false},
      {"a short alert", Record(21, 1, 9, 2), after, false},
      {"a short handshake record", Record(22, 1, 9, 15), after, false},
      {"a short change of cipher", Record(20, 1, 9, 1), after, false},
      {"the tag of ChaCha20-Poly1305", Record(23, 1, 9, 16), chacha, true},
      {"short of it", Record(23, 1, 9, 15), chacha, false},
      {"epoch 0 after the handshake", Record(22, 0, 9, 40), after, false},
      {"epoch 2 after the handshake", Record(22, 2, 9, 40), after, false},
      {"epoch 0 during the handshake, short", Record(22, 0, 9, 1), during, true},
      {"epoch 0 during the handshake, empty", Record(20, 0, 9, 0), during, true},
      {"epoch 1 during the handshake", Record(22, 1, 9, 40), during, true},
      {"short at epoch 1 during the handshake", Record(22, 1, 9, 23), during, false},
      {"epoch 2 during the handshake", Record(22, 2, 9, 40), during, false},
      {"epoch 1 before a cipher was chosen", Record(22, 1, 9, 40), no_cipher, false},
      {"epoch 0 before a cipher was chosen", Record(22, 0, 9, 40), no_cipher, true},
      {"content type 24", Record(24, 1, 9, 40), after, false},
      {"content type 19", Record(19, 1, 9, 40), after, false},
      {"the longest body", Record(23, 1, 9, 16384 + 2048), after, true},
      {"one byte longer", Record(23, 1, 9, 16384 + 2049), after, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WholeRecords(c.record)) << c.name;
    EXPECT_EQ(MayBeGenuine(c.record, c.rules), c.pass) << c.name;
  }
}

TEST(DtlsRecords, ADatagramIsWholeRecordsOrNothing) {
  const base::Bytes a = Record(23, 1, 1, 40), b = Record(23, 1, 2, 100), e = Record(22, 1, 3, 0);
  struct Case {
    const char* name;
    base::Bytes datagram;
    bool whole;
  } cases[] = {
      {"one record", a, true},
      {"three", Cat({a, b, e}), true},
      {"an empty body last", Cat({a, e}), true},
      {"a length one beyond the datagram", base::Bytes(a.begin(), a.end() - 1), false},
      {"a byte behind the last record", Cat({a, base::Bytes{0}}), false},
      {"a header cut short", Cat({a, base::Bytes(b.begin(), b.begin() + 12)}), false},
      {"a second record cut short", Cat({a, base::Bytes(b.begin(), b.end() - 1)}), false},
      {"a header alone", base::Bytes(a.begin(), a.begin() + 13), false},
      {"nothing", {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(WholeRecords(c.datagram), c.whole) << c.name;
}

// Records no genuine peer sends, at the epoch in use (short bodies of
// every content type, other epochs, datagrams that are not whole records)
// and records that fail authentication inside DTLS: each is dropped, and
// the association goes on both ways, with every suite, in either role.
TEST(Dtls, RecordsThatCannotBeGenuineAreDroppedAndTheSessionGoesOn) {
  for (const Suite& suite : kSuites) {
    for (bool ours_is_client : {false, true}) {
      SCOPED_TRACE(std::string(suite.name) +
                   (ours_is_client ? ", ours is the client" : ", ours is the server"));
      Pair p(ours_is_client, suite.name);
      if (ours_is_client) {
        ASSERT_FALSE(p.ours->Start());
      }
      ASSERT_FALSE(p.Pump());
      ASSERT_TRUE(p.ours->handshake_done());
      ASSERT_EQ(p.ours->Describe(), std::string("DTLSv1.2 ") + suite.name);
      ASSERT_FALSE(p.MessagesBothWays("first"));

      uint64_t seq = 0x7777;
      std::vector<std::pair<std::string, base::Bytes>> forged;
      for (uint8_t type : {20, 21, 22, 23}) {
        for (size_t body : {size_t(1), size_t(2), size_t(15), size_t(23), suite.overhead - 1,
                            suite.overhead, size_t(40), size_t(1200)}) {
          forged.emplace_back("type " + std::to_string(type) + ", body " + std::to_string(body),
                              Record(type, 1, seq++, body));
        }
        forged.emplace_back("type " + std::to_string(type) + " at epoch 0",
                            Record(type, 0, seq++, 40));
        forged.emplace_back("type " + std::to_string(type) + " at epoch 2",
                            Record(type, 2, seq++, 2));
      }
      forged.emplace_back("behind a record that fails authentication",
                          Cat({Record(23, 1, seq++, 40), Record(23, 1, seq++, 2)}));
      const base::Bytes cut = Record(23, 1, seq++, 40);
      forged.emplace_back("a length beyond the datagram", base::Bytes(cut.begin(), cut.end() - 1));
      forged.emplace_back("bytes behind the record", Cat({Record(23, 1, seq++, 2), {0x17}}));
      for (const auto& [name, datagram] : forged) {
        auto r = p.ours->Receive(datagram, [&](base::ByteView) { ADD_FAILURE() << name; });
        ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
        EXPECT_EQ(*r, Session::Status::kPending) << name;
        ASSERT_FALSE(p.MessagesBothWays("after " + name)) << name;
      }
    }
  }
}

// Forged encrypted records reaching our session ahead of every flight of
// the handshake (short ones, an epoch no handshake reaches, one that fails
// authentication once its epoch is read) leave the handshake to finish,
// with the peer's encrypted Finished coming ahead of its ChangeCipherSpec
// record.
TEST(Dtls, RecordsThatCannotBeGenuineDuringTheHandshakeLeaveItToFinish) {
  for (const Suite& suite : kSuites) {
    for (bool ours_is_client : {false, true}) {
      SCOPED_TRACE(std::string(suite.name) +
                   (ours_is_client ? ", ours is the client" : ", ours is the server"));
      Pair p(ours_is_client, suite.name);
      p.split = true;
      uint64_t seq = 0x7777;
      for (uint8_t type : {21, 22}) {
        for (size_t body : {size_t(1), size_t(2), size_t(15), suite.overhead - 1, size_t(40)}) {
          p.before_each.push_back(Record(type, 1, seq++, body));
        }
        p.before_each.push_back(Record(type, 2, seq++, 2));
      }
      if (ours_is_client) {
        ASSERT_FALSE(p.ours->Start());
      }
      ASSERT_FALSE(p.Pump());
      ASSERT_TRUE(p.ours->handshake_done());
      ASSERT_EQ(p.ours->Describe(), std::string("DTLSv1.2 ") + suite.name);
      ASSERT_FALSE(p.MessagesBothWays("first"));
    }
  }
}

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
