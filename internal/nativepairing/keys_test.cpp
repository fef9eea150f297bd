/*
 * Tests LoadKeys against a fake service on a local port, from the request it sends to the error it
 * returns. The fixture starts a new service for each test, so counts of received requests begin at
 * zero. Load sets the body and status to be served and then calls LoadKeys; the helpers above it
 * build key documents as plain text, so that malformed ones can be written too. The TLS test does
 * without the fixture, because its server needs a certificate made on the spot.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/testsupport/fake_services.h"

namespace kestry::nativepairing {
namespace {

using testsupport::FakeServices;
using testsupport::IssuerKnobs;

// 32 equal bytes encode to 43 characters without padding: 42 characters carry 252 bits and the
// last one the remaining 4.
std::string Key(uint8_t fill) { return base::Base64UrlEncode(base::Bytes(32, fill)); }

std::string Doc(const std::vector<std::string>& entries) {
  std::string out = "{\"keys\":[";
  for (size_t i = 0; i < entries.size(); i++) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// The id is wider than the 32 bits LoadKeys accepts, so that 2^32 can be written as well.
std::string Entry(uint64_t id, const std::string& key) {
  return "{\"keyId\":" + std::to_string(id) + ",\"publicKey\":\"" + key + "\"}";
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeServices::Start({});
    ASSERT_TRUE(s.ok()) << s.error().text();
    services_ = std::move(*s);
    issuer_ = *rendezvous::ParseURL(services_->Origin());
  }
  base::Result<rendezvous::TrustedKeys> Load(std::optional<std::string> body, int status = 200) {
    IssuerKnobs knobs;
    knobs.keys_body = std::move(body);
    knobs.keys_status = status;
    services_->SetIssuerKnobs(knobs);
    return LoadKeys(base::Background(), &issuer_);
  }

  std::unique_ptr<FakeServices> services_;
  rendezvous::URL issuer_;
};

TEST_F(KeysTest, ServedKeysDropTheQuery) {
  // Only scheme, host and port of this address may reach the request; the target recorded below is
  // the bare keys path.
  issuer_ = *rendezvous::ParseURL(services_->Origin() + "/some/path?x=1#frag");
  auto keys = LoadKeys(base::Background(), &issuer_);
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at(services_->KeyID()), services_->IssuerPublicKey());
  ASSERT_EQ(services_->RequestTargets().size(), 1u);
  EXPECT_EQ(services_->RequestTargets()[0], IssuerKeysPath);
}

TEST_F(KeysTest, DocumentTable) {
  std::vector<std::string> eight, nine;
  // Ids 0 to 7 go to eight and id 8 to nine; the insert below then puts the first eight in front,
  // so nine holds ids 0 to 8 in order.
  for (uint64_t i = 0; i < 9; i++) (i < 8 ? eight : nine).push_back(Entry(i, Key(uint8_t(i))));
  nine.insert(nine.begin(), eight.begin(), eight.end());
  std::string exact = Doc({Entry(1, Key(1))});
  // JSON allows blanks after the document, so padding brings a valid body exactly to the size
  // limit. The last case adds one more blank and fails on size alone.
  exact.append(MaxIssuerKeysBytes - exact.size(), ' ');
  struct Case {
    std::string name;
    std::string body;
    size_t keys;  // 0: fails with ErrIssuerKeysInvalid
  };
  // Some encodings need a closer look. Bytes of 0xfb encode to the repeating group "-_v7", which
  // uses both characters special to the URL alphabet. The plus and slash text has the right 43
  // characters, so only its alphabet is wrong. In the non-canonical case the final B sets one of
  // the two spare bits of the last character; a lenient decoder would still read 32 zero bytes.
  std::vector<Case> cases = {
      {"eight keys", Doc(eight), 8},
      {"nine keys", Doc(nine), 0},
      {"no keys", Doc({}), 0},
      {"no keys member", "{}", 0},
      {"extra members",
       "{\"x\":[1],\"keys\":[{\"keyId\":3,\"publicKey\":\"" + Key(3) +
           "\",\"note\":{\"a\":1}}],\"y\":null}",
       1},
      {"same id twice, same key", Doc({Entry(5, Key(5)), Entry(5, Key(5))}), 0},
      {"same id twice", Doc({Entry(5, Key(5)), Entry(5, Key(6))}), 0},
      {"no key id is 0", Doc({"{\"publicKey\":\"" + Key(1) + "\"}", Entry(1, Key(2))}), 2},
      {"key id 2^32-1", Doc({Entry(4294967295u, Key(1))}), 1},
      {"key id 2^32", Doc({Entry(4294967296u, Key(1))}), 0},
      {"negative key id", "{\"keys\":[{\"keyId\":-1,\"publicKey\":\"" + Key(1) + "\"}]}", 0},
      {"fraction key id", "{\"keys\":[{\"keyId\":1.5,\"publicKey\":\"" + Key(1) + "\"}]}", 0},
      {"padded key", Doc({Entry(1, Key(1) + "=")}), 0},
      {"url alphabet - and _", Doc({Entry(1, base::Base64UrlEncode(base::Bytes(32, 0xfb)))}), 1},
      {"plus and slash", Doc({Entry(1, std::string(42, '+') + "/")}), 0},
      {"31 bytes", Doc({Entry(1, base::Base64UrlEncode(base::Bytes(31, 1)))}), 0},
      {"33 bytes", Doc({Entry(1, base::Base64UrlEncode(base::Bytes(33, 1)))}), 0},
      {"non-canonical last char", Doc({Entry(1, Key(0).substr(0, 42) + "B")}), 0},
      {"no public key", "{\"keys\":[{\"keyId\":1}]}", 0},
      {"trailing value", Doc({Entry(1, Key(1))}) + " {}", 0},
      {"trailing blanks", Doc({Entry(1, Key(1))}) + " \n\t", 1},
      {"not json", "keys", 0},
      {"too deep",
       "{\"keys\":[" + Entry(1, Key(1)) + "],\"z\":" + std::string(40, '[') + std::string(40, ']') +
           "}",
       0},
      {"4096 bytes", exact, 1},
      {"4097 bytes", exact + " ", 0},
  };
  for (const Case& c : cases) {
    auto keys = Load(c.body);
    if (c.keys) {
      ASSERT_TRUE(keys.ok()) << c.name << ": " << keys.error().text();
      EXPECT_EQ(keys->size(), c.keys) << c.name;
    } else {
      ASSERT_FALSE(keys.ok()) << c.name;
      // Compares the whole text, so an error that merely wraps the expected one would not pass.
      EXPECT_EQ(keys.error().text(), ErrIssuerKeysInvalid.text()) << c.name;
    }
  }
}

TEST_F(KeysTest, StatusAndRedirect) {
  auto unavailable = Load(std::nullopt, 503);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().text(), ErrIssuerUnavailable.text());
  auto redirect = Load(std::nullopt, 302);
  ASSERT_FALSE(redirect.ok());
  // The redirect error carries the request's context around ErrIssuerRedirect, so it is matched
  // with Is and its text must differ. The plain 503 error above is returned as it stands.
  EXPECT_TRUE(base::Is(redirect.error(), ErrIssuerRedirect)) << redirect.error().text();
  EXPECT_NE(redirect.error().text(), ErrIssuerRedirect.text());  // wrapped by the HTTP layer
  EXPECT_EQ(services_->RequestTargets().size(), 2u);             // never followed
}

TEST_F(KeysTest, RefusedAddresses) {
  const std::string port = std::to_string(services_->Port());
  // Another loopback address, the IPv6 loopback, a foreign host name, a foreign scheme and a user
  // part are each refused before a request goes out. The count at the end proves it: the one
  // request seen is that of the localhost address.
  for (std::string text :
       {"http://127.0.0.2:" + port, "http://[::1]:" + port, "http://issuer.example:" + port,
        "ftp://127.0.0.1:" + port, "http://user@127.0.0.1:" + port}) {
    rendezvous::URL url = *rendezvous::ParseURL(text);
    auto keys = LoadKeys(base::Background(), &url);
    ASSERT_FALSE(keys.ok()) << text;
    EXPECT_EQ(keys.error().text(), ErrIssuerInvalid.text()) << text;
  }
  EXPECT_FALSE(LoadKeys(base::Background(), nullptr).ok());
  rendezvous::URL localhost = *rendezvous::ParseURL("http://localhost:" + port);
  EXPECT_TRUE(LoadKeys(base::Background(), &localhost).ok());
  EXPECT_TRUE(services_->RequestTargets().size() == 1u);
}

TEST_F(KeysTest, CancelledContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the error must be that of the context and not
  // ErrIssuerUnavailable.
  cancel();
  auto keys = LoadKeys(ctx, &issuer_);
  ASSERT_FALSE(keys.ok());
  EXPECT_TRUE(base::Is(keys.error(), base::ErrCanceled)) << keys.error().text();
}

// Over TLS the issuer's certificate must chain to the system store, which a
// test CA joins through SSL_CERT_FILE.
TEST(KeysTLSTest, TrustedOnlyThroughTheStore) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("keys-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  // The commands are joined with &&, so a failure of any step shows in the one exit status checked
  // below. The extension file puts localhost into the server certificate as the name that the
  // client compares with the host.
  const std::string make =
      "cd " + d +
      " && openssl req -x509 -newkey ed25519 -nodes -keyout ca.key -out ca.pem -days 1"
      " -subj /CN=test-ca 2>/dev/null"
      " && openssl req -newkey ed25519 -nodes -keyout server.key -out server.csr"
      " -subj /CN=localhost 2>/dev/null"
      " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 1 -extfile ext.cnf 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto s = FakeServices::Start({true, d + "/server.pem", d + "/server.key"});
  ASSERT_TRUE(s.ok()) << s.error().text();
  rendezvous::URL issuer = *rendezvous::ParseURL((*s)->Origin());
  ASSERT_EQ(issuer.Scheme, "https");

  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  // The same server is asked twice in one process and only the variable changes in between. The
  // second call can succeed only if the store is read anew after the first.
  auto refused = LoadKeys(base::Background(), &issuer);
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  auto trusted = LoadKeys(base::Background(), &issuer);
  if (old) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  // The variable is restored and the directory removed before the checks, since a failing ASSERT
  // leaves the test at once.
  fs::remove_all(dir);
  EXPECT_FALSE(refused.ok());
  ASSERT_TRUE(trusted.ok()) << trusted.error().text();
  EXPECT_EQ(trusted->at((*s)->KeyID()), (*s)->IssuerPublicKey());
}

}  // namespace
}  // namespace kestry::nativepairing
