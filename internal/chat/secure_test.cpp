/*
 * Runs the chat TLS handshake end to end, with both sides in one process over a socket pair, and
 * with one side played by the openssl command-line tool. A handshake waits for its peer, so the
 * tests that need two sides put one on a thread or in a child process and look at results only
 * once it is done. The openssl tests are tables: a row adds its arguments to a common command line
 * and names the outcome it must give. The last test makes no connection and parses the certificate
 * itself.
 */
#include "internal/chat/secure.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <thread>

#include "internal/chat/conn.h"
#include "internal/chat/test_util.h"
#include "internal/chat/tls_test_util.h"
#include "internal/chat/wire.h"

namespace kestry::chat {
namespace {

using testing::Child;
using testing::TestIdentity;
using testing::TLSFiles;

// Ten seconds in place of the default thirty, so a handshake that gets no answer ends its test
// sooner.
SecureOptions Quick() {
  SecureOptions o;
  o.handshake_timeout = std::chrono::seconds(10);
  return o;
}

// The server passes an empty expected id and so takes any member, learning b's id from the
// certificate; the client insists on a's id.
TEST(Secure, PairNamesBothMembers) {
  Identity a = TestIdentity(1), b = TestIdentity(2);
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  auto ctx = base::Background();
  // The thread overwrites this placeholder, so it may be read only after the join.
  base::Result<Secured> server = base::Error::New("unset");
  std::thread t([&] { server = secure(ctx, pair->first, a, true, "", Quick()); });
  base::Result<Secured> client = secure(ctx, pair->second, b, false, a.Member().ID, Quick());
  t.join();
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE(server.ok()) << server.error().text();
  EXPECT_EQ(client->peer.ID, a.Member().ID);
  EXPECT_EQ(server->peer.ID, b.Member().ID);
  EXPECT_EQ(server->peer.Public, b.Member().Public);

  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a send means that
  // the send worked.
  Wire ws(server->conn), wc(client->conn);
  ASSERT_FALSE(wc.send(Typed("ping")));
  auto got = ws.read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Type, "ping");
  // Reading and writing at once on both ends.
  std::thread reader([&] {
    // A failed ASSERT returns from this lambda only; the test body goes on to its join.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(wc.read().ok());
  });
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(ws.send(Typed("ready")));
  // Nobody reads these 50 messages until the reader has joined, so the connection has to hold them
  // while the 200 flow the other way.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(wc.send(Typed("ping")));
  reader.join();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ws.read().ok());
  client->conn->Close();
  EXPECT_FALSE(ws.read().ok());
}

// The server presents member 1 while the client expects member 3. Only the client's result is
// judged, so the server's is dropped.
TEST(Secure, WrongExpectedMemberIsDeniedAndConnectionClosed) {
  Identity a = TestIdentity(1), b = TestIdentity(2);
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  auto ctx = base::Background();
  std::thread t([&] { (void)secure(ctx, pair->first, a, true, "", Quick()); });
  auto client = secure(ctx, pair->second, b, false, TestIdentity(3).Member().ID, Quick());
  t.join();
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().SameAs(ErrDenied)) << client.error().text();
  uint8_t byte;
  // The test still holds its own pointer to the stream; the read fails because the refusal closed
  // it.
  EXPECT_FALSE(pair->second->Read(base::MutableByteView(&byte, 1)).ok());
}

TEST(Secure, CanceledContextEndsTheHandshake) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel may land before the handshake starts or in the middle of it, and both must end in
  // ErrCanceled.
  std::thread t([cancel = cancel] { cancel(); });
  auto r = secure(ctx, pair->first, TestIdentity(1), true, "", Quick());  // nobody answers
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().text();
}

TEST(Secure, HandshakeBound) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  SecureOptions o;
  o.handshake_timeout = std::chrono::milliseconds(50);
  // The other end stays silent and the background context does not end, so the 50 ms bound is what
  // stops this handshake.
  auto r = secure(base::Background(), pair->first, TestIdentity(1), false, "", o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(ErrIOTimeout)) << r.error().text();
}

// The certificate and key files are made once for the suite and shared by its tests, which only
// read them. They are removed from disk before the object that knows their paths is deleted.
class OpenSSLPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new TLSFiles(TLSFiles::Make(TestIdentity(7))); }
  static void TearDownTestSuite() {
    files_->Remove();
    delete files_;
  }
  static TLSFiles* files_;
};
TLSFiles* OpenSSLPeer::files_ = nullptr;

// Our side as server, s_client connecting.
TEST_F(OpenSSLPeer, AsServer) {
  const TLSFiles& f = *files_;
  const std::string peer_id = TestIdentity(7).Member().ID;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool ok;
  };
  // The refused rows break one rule at a time: the protocol name is absent or differs, the key is
  // of another type, a second certificate is sent, or none is. All must give ErrDenied.
  const std::vector<Case> cases = {
      {"good", {"-alpn", "kestry-chat/1", "-cert", f.ed_cert, "-key", f.ed_key}, true},
      {"no alpn", {"-cert", f.ed_cert, "-key", f.ed_key}, false},
      {"other alpn", {"-alpn", "kestry-chat/2", "-cert", f.ed_cert, "-key", f.ed_key}, false},
      {"rsa", {"-alpn", "kestry-chat/1", "-cert", f.rsa_cert, "-key", f.rsa_key}, false},
      {"ecdsa", {"-alpn", "kestry-chat/1", "-cert", f.ec_cert, "-key", f.ec_key}, false},
      {"two certificates",
       {"-alpn", "kestry-chat/1", "-cert", f.ed_cert, "-key", f.ed_key, "-cert_chain", f.ed2_cert},
       false},
      {"no client certificate", {"-alpn", "kestry-chat/1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system pick a free port, which Address() then passes to s_client.
    auto listener = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    // The -msg option prints the protocol messages, which the NewSessionTicket check below
    // searches; -ign_eof keeps s_client running when its input ends.
    std::vector<std::string> args = {"openssl", "s_client", "-connect", (*listener)->Address(),
                                     "-msg",    "-ign_eof"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child client(args);
    ASSERT_TRUE(client.ok());
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn.ok());
    auto s = secure(base::Background(), *conn, TestIdentity(1), true, "", Quick());
    if (!c.ok) {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().SameAs(ErrDenied)) << s.error().text();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->peer.ID, peer_id);
    ASSERT_FALSE(s->conn->Write(base::AsBytes("hello-from-kestry\n")));
    std::string line;
    ASSERT_TRUE(client.WaitFor("hello-from-kestry", &line));
    s->conn->Close();
    std::string out = client.Stop();
    // A TLS 1.3 session resumed from a ticket sends no certificate, and the peer's id is read from
    // the certificate, so the server must issue no tickets.
    EXPECT_EQ(out.find("NewSessionTicket"), std::string::npos) << out;
    EXPECT_NE(out.find("ALPN protocol: kestry-chat/1"), std::string::npos) << out;
  }
}

// Our side as client, s_server accepting.
TEST_F(OpenSSLPeer, AsClient) {
  const TLSFiles& f = *files_;
  const std::string peer_id = TestIdentity(7).Member().ID;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string expected;
    // kDenied is a refusal by the identity rules; kTLSError is a handshake that the TLS layer
    // itself could not complete, and must not match ErrDenied.
    enum { kOk, kDenied, kTLSError } result;
  };
  // The first three rows use the same server arguments and differ only in the expected id: the
  // right one, none, and another member's. The row with two certificates expects the right id and
  // is still denied.
  const std::vector<Case> cases = {
      {"good",
       {"-alpn", "kestry-chat/1", "-cert", f.ed_cert, "-key", f.ed_key},
       peer_id,
       Case::kOk},
      {"any key", {"-alpn", "kestry-chat/1", "-cert", f.ed_cert, "-key", f.ed_key}, "", Case::kOk},
      {"wrong member",
       {"-alpn", "kestry-chat/1", "-cert", f.ed_cert, "-key", f.ed_key},
       TestIdentity(8).Member().ID,
       Case::kDenied},
      {"no alpn", {"-cert", f.ed_cert, "-key", f.ed_key}, "", Case::kDenied},
      {"other alpn", {"-alpn", "other/1", "-cert", f.ed_cert, "-key", f.ed_key}, "", Case::kDenied},
      {"rsa",
       {"-alpn", "kestry-chat/1", "-cert", f.rsa_cert, "-key", f.rsa_key},
       "",
       Case::kDenied},
      {"ecdsa",
       {"-alpn", "kestry-chat/1", "-cert", f.ec_cert, "-key", f.ec_key},
       "",
       Case::kDenied},
      {"two certificates",
       {"-alpn", "kestry-chat/1", "-cert", f.ed_cert, "-key", f.ed_key, "-cert_chain", f.ed2_cert},
       peer_id,
       Case::kDenied},
      {"tls 1.2 only",
       {"-alpn", "kestry-chat/1", "-cert", f.ed_cert, "-key", f.ed_key, "-tls1_2"},
       "",
       Case::kTLSError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With -naccept 1 the server quits after one connection, and -verify makes it ask the client
    // for a certificate.
    std::vector<std::string> args = {"openssl",  "s_server", "-accept", "127.0.0.1:0",
                                     "-naccept", "1",        "-verify", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child server(args);
    ASSERT_TRUE(server.ok());
    std::string line;
    ASSERT_TRUE(server.WaitFor("ACCEPT ", &line));
    auto conn = DialTCP(base::Background(), line.substr(7));
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto s = secure(base::Background(), *conn, TestIdentity(1), false, c.expected, Quick());
    switch (c.result) {
      case Case::kOk:
        ASSERT_TRUE(s.ok()) << s.error().text();
        EXPECT_EQ(s->peer.ID, peer_id);
        s->conn->Close();
        break;
      case Case::kDenied:
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.error().SameAs(ErrDenied)) << s.error().text();
        break;
      case Case::kTLSError:
        ASSERT_FALSE(s.ok());
        EXPECT_FALSE(base::Is(s.error(), ErrDenied));
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(s.error().text().rfind("tls: ", 0), 0u) << s.error().text();
        break;
    }
  }
}

TEST(Secure, CertificateFields) {
  auto der = makeCertificate(TestIdentity(1));
  ASSERT_TRUE(der.ok());
  const unsigned char* p = der->data();
  // d2i_X509 moves p past the bytes it parsed, which is why it gets a copy of the pointer; the
  // certificate it returns is freed at the end.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_LE(BN_num_bits(serial), 120);
  BN_free(serial);
  int day = 0, sec = 0;
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  // ASN1_TIME_diff splits the span into days and seconds: 25 hours come back as 1 day and 3600
  // seconds, and 86400 + 3600 = 90000 = 25 * 3600.
  EXPECT_EQ(day * 86400 + sec, 25 * 3600);
  uint8_t raw[32];
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(X509_get0_pubkey(cert), raw, &n);
  EXPECT_EQ(keyID(base::ByteView(raw, 32)), TestIdentity(1).Member().ID);
  X509_free(cert);
}

}  // namespace
}  // namespace kestry::chat
