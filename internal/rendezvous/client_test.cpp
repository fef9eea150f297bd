/*
 * Runs real clients against a fake admission and room service, from the credential request to the
 * close frame. Most tests build clients through the fixture, connect them, and then observe both
 * ends: the client's queues of states, signals and errors, and the service's record of upgrades
 * and closes. The service can also inject raw messages, which is how malformed input reaches a
 * client. Waits on queues and on the service are limited to 5 s, so a missing event fails the test
 * instead of hanging it. The TLS test stands apart and starts its own service with certificates
 * made on the spot.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "internal/base/context.h"
#include "internal/protocol/nativeadmission/nativeadmission.h"
#include "internal/rendezvous/rendezvous.h"
#include "internal/signaling/signaling.h"
#include "internal/testsupport/fake_services.h"

namespace kestry::rendezvous {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServices;

// The number goes into the candidate text, so signals with different numbers compare unequal and a
// mix-up shows in the assertions.
signaling::Signal Candidate(int i) {
  signaling::Signal s;
  s.Type = "candidate";
  s.Candidate = signaling::ICECandidateInit{"candidate:" + std::to_string(i), "0", 0, "u"};
  return s;
}

// Pops the next item or fails the test after 5 s.
template <typename T>
T Next(base::Queue<T>& q) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  auto v = q.Pop(*ctx);
  cancel();
  EXPECT_TRUE(v.ok()) << v.error().text();
  // After a failed pop an empty value is returned, so the test goes on and reports its other
  // checks too.
  return v.ok() ? *v : T{};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeServices::Start({});
    ASSERT_TRUE(s.ok()) << s.error().text();
    services_ = std::move(*s);
    origin_ = *ParseURL(services_->Origin());
    // The service's issuer key is the only one trusted, so the credentials checked in `Make` have
    // to come from this service.
    keys_ = {{services_->KeyID(), services_->IssuerPublicKey()}};
  }

  // Does a full admission and returns a client that is not yet connected. The creator takes slot 1
  // and the "initiator" codec, the other side slot 2 and "joiner"; both derive from the same
  // secret, so each can open what the other seals.
  std::unique_ptr<Client> Make(bool creator,
                               std::shared_ptr<signaling::Codec>* out_codec = nullptr) {
    auto headers =
        AcquireAdmission(base::Background(), &origin_, room_, creator ? 1 : 2, keys_, nullptr);
    EXPECT_TRUE(headers.ok()) << headers.error().text();
    std::shared_ptr<signaling::Codec> codec =
        *signaling::NewCodec(secret_, creator ? "initiator" : "joiner");
    if (out_codec) *out_codec = codec;
    auto c = Client::New(&origin_, room_, codec, *headers);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return std::move(*c);
  }

  std::unique_ptr<FakeServices> services_;
  URL origin_;
  TrustedKeys keys_;
  // Must stay above `room_`, whose initializer reads it.
  base::Bytes secret_ = base::Bytes(32, 9);
  std::string room_ = *signaling::DeriveRoomID(secret_);
};

// Nothing is dialed here; the rules apply when the client is built. Empty admission headers are
// accepted at this point, so the cases need no credential.
TEST_F(ClientTest, EndpointRules) {
  struct Case {
    std::string base;
    std::string want;  // empty: RENDEZVOUS_SCHEME_INVALID
  };
  std::vector<Case> cases = {
      {"https://r.example.invalid/x?q=1#f", "wss://r.example.invalid/api/rendezvous/" + room_},
      {"wss://r.example.invalid:8443", "wss://r.example.invalid:8443/api/rendezvous/" + room_},
      {"http://127.0.0.1:9", "ws://127.0.0.1:9/api/rendezvous/" + room_},
      {"ws://localhost", "ws://localhost/api/rendezvous/" + room_},
      {"http://r.example.invalid", ""},
      {"ws://10.0.0.1", ""},
      {"http://[::1]:9", ""},
      {"ftp://r.example.invalid", ""},
  };
  auto codec = std::shared_ptr<signaling::Codec>(*signaling::NewCodec(secret_, "joiner"));
  for (const auto& c : cases) {
    URL base = *ParseURL(c.base);
    auto client = Client::New(&base, room_, codec, {});
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(client.error(), ErrSchemeInvalid)) << c.base;
    } else {
      ASSERT_TRUE(client.ok()) << c.base;
      EXPECT_EQ((*client)->Endpoint().String(), c.want);
    }
  }
  EXPECT_TRUE(base::Is(Client::New(nullptr, room_, codec, {}).error(), ErrConfigurationInvalid));
  // One character short, so the room id is no longer canonical.
  EXPECT_TRUE(
      base::Is(Client::New(&origin_, room_.substr(1), codec, {}).error(), ErrConfigurationInvalid));
  EXPECT_TRUE(base::Is(Client::New(&origin_, room_, nullptr, {}).error(), ErrConfigurationInvalid));
  // A role without the three other values is refused; the headers come all together or not at all.
  EXPECT_TRUE(base::Is(Client::New(&origin_, room_, codec, {"joiner", "", "", ""}).error(),
                       ErrAdmissionHeadersInvalid));
}

// The order of the connects matters: the creator is alone in the room first and sees "waiting",
// while the joiner completes the pair and goes from "connecting" straight to "ready".
TEST_F(ClientTest, RelaysStatesAndSignalsAndClosesCleanly) {
  auto creator = Make(true);
  auto joiner = Make(false);
  // Refused for lack of a connection before anything is sealed, which the sequence check further
  // down relies on.
  EXPECT_TRUE(base::Is(joiner->SendSignal(*base::Background(), Candidate(0)), ErrNotOpen));
  ASSERT_FALSE(creator->Connect(*base::Background()));
  EXPECT_EQ(Next(creator->States()), "connecting");
  EXPECT_EQ(Next(creator->States()), "waiting");
  ASSERT_FALSE(joiner->Connect(*base::Background()));
  EXPECT_EQ(Next(creator->States()), "ready");
  EXPECT_EQ(Next(joiner->States()), "connecting");
  EXPECT_EQ(Next(joiner->States()), "ready");
  EXPECT_TRUE(base::Is(joiner->Connect(*base::Background()), ErrAlreadyConnected));

  auto upgrades = services_->Upgrades();
  ASSERT_EQ(upgrades.size(), 2u);
  for (const auto& u : upgrades) {
    EXPECT_TRUE(u.admitted) << u.refusal;
    // The four admission headers that the client adds to its upgrade request.
    EXPECT_EQ(u.headers.size(), 4u);
    EXPECT_EQ(u.path, "/api/rendezvous/" + room_);
  }
  // The first signal after a refused send still has sequence 1.
  ASSERT_FALSE(joiner->SendSignal(*base::Background(), Candidate(1)));
  ASSERT_FALSE(creator->SendSignal(*base::Background(), Candidate(2)));
  EXPECT_EQ(Next(creator->Signals()), Candidate(1));
  EXPECT_EQ(Next(joiner->Signals()), Candidate(2));

  // A bad control message is reported and dropped; the repeat of a state
  // queues nothing.
  ASSERT_TRUE(services_->Inject(room_, "creator",
                                "{\"kind\":\"kestry.rendezvous-control\",\"version\":2,"
                                "\"state\":\"ready\",\"peerCount\":2}",
                                true));
  ASSERT_TRUE(services_->Inject(room_, "creator",
                                "{\"kind\":\"kestry.rendezvous-control\",\"version\":1,"
                                "\"state\":\"ready\",\"peerCount\":2}",
                                true));
  // Has no control kind in it, so it is handled as an envelope and fails there.
  ASSERT_TRUE(services_->Inject(room_, "creator", "{\"version\":1}", true));
  EXPECT_TRUE(base::Is(Next(creator->Errors()).Err, ErrControlInvalid));
  EXPECT_TRUE(base::Is(Next(creator->Errors()).Err, ErrInvalidEnvelope));
  // The second error belongs to the last injected message, so by now the repeated "ready" before
  // it has been processed as well and the empty queue proves something.
  EXPECT_EQ(creator->States().Size(), 0u);

  EXPECT_FALSE(joiner->Close());
  // A repeated close returns no error and sends no second close frame.
  EXPECT_FALSE(joiner->Close());
  ASSERT_TRUE(services_->WaitCloses(1, 5s));
  EXPECT_EQ(services_->Closes()[0].code, 1000);
  EXPECT_EQ(services_->Closes()[0].reason, "client closed");
  EXPECT_EQ(joiner->State(), "closed");
  EXPECT_TRUE(base::Is(joiner->Connect(*base::Background()), ErrClosed));
  // The joiner's queues end without a socket error.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  // The closed queue is already empty, so the pop shows that the joiner's own close was not
  // reported as a socket error.
  EXPECT_TRUE(base::Is(joiner->Errors().Pop(*ctx).error(), base::ErrQueueClosed));
  cancel();
  // The joiner has left, so the service tells the creator that it is alone again.
  EXPECT_EQ(Next(creator->States()), "waiting");
}

// The two cases fail in different layers. The binary frame is delivered and refused by the message
// handler; the 65537 bytes exceed the limit set on the stream, so the read itself fails and the
// client reports a socket error.
TEST_F(ClientTest, ReaderEndsOnBadFrames) {
  struct Case {
    std::string name;
    std::string data;
    bool text;
    base::Error want;
  };
  std::vector<Case> cases = {
      {"binary", "{}", false, ErrFrameTooLargeOrNonText},
      {"65537 bytes", std::string(65537, 'x'), true, ErrSocketError},
  };
  for (const auto& c : cases) {
    auto client = Make(false);
    ASSERT_FALSE(client->Connect(*base::Background()));
    // Makes sure the service has registered the client before a message is injected for it.
    ASSERT_TRUE(services_->WaitMembers(room_, 1, 5s));
    ASSERT_TRUE(services_->Inject(room_, "joiner", c.data, c.text));
    EXPECT_TRUE(base::Is(Next(client->Errors()).Err, c.want)) << c.name;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    // Pops until the queue closes. The reader sets the closed state before it closes the queues,
    // so the state check after this loop does not race with it.
    while (client->Signals().Pop(*ctx).ok()) {
    }
    cancel();
    EXPECT_EQ(client->State(), "closed") << c.name;
    EXPECT_FALSE(client->Close());
    // The room has to be empty again, or the next round's wait for one member could be met by this
    // client.
    ASSERT_TRUE(services_->WaitMembers(room_, 0, 5s));
  }
}

// The creator never pops, so its queue fills up: signals 1 to 128 fit, and the push of number 129
// fails and ends its reader.
TEST_F(ClientTest, UnreadSignalsEndTheReaderAtTheLimit) {
  auto creator = Make(true);
  auto joiner = Make(false);
  ASSERT_FALSE(creator->Connect(*base::Background()));
  ASSERT_FALSE(joiner->Connect(*base::Background()));
  for (int i = 1; i <= 129; ++i) {
    // Each send succeeds because it waits only for the joiner's own write, not for the creator to
    // take the signal.
    ASSERT_FALSE(joiner->SendSignal(*base::Background(), Candidate(i))) << i;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  base::Error last;
  // Ends when the reader closes the error queue, so `last` holds the final report.
  for (;;) {
    auto e = creator->Errors().Pop(*ctx);
    if (!e.ok()) break;
    last = e->Err;
  }
  cancel();
  EXPECT_TRUE(base::Is(last, ErrSignalQueueLimit)) << last.text();
  // Closing the queue does not discard what is in it; the 128 signals can still be read.
  EXPECT_EQ(creator->Signals().Size(), 128u);
}

// Without a role the upgrade request carries no admission headers. The service refuses it, and the
// failed handshake comes back from Connect as a wrapped ErrConnectFailed.
TEST_F(ClientTest, RefusedAdmissionFailsTheOpening) {
  auto codec = std::shared_ptr<signaling::Codec>(*signaling::NewCodec(secret_, "joiner"));
  auto client = *Client::New(&origin_, room_, codec, {});
  base::Error err = client->Connect(*base::Background());
  EXPECT_TRUE(base::Is(err, ErrConnectFailed)) << err.text();
  EXPECT_EQ(client->State(), "closed");
  EXPECT_EQ(services_->Upgrades().at(0).headers.size(), 0u);
  // Closing after a failed opening finds no connection and no reader, and is not an error.
  EXPECT_FALSE(client->Close());
}

// Sets SSL_CERT_FILE for one scope and puts the old value back.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& path) {
    const char* old = std::getenv("SSL_CERT_FILE");
    had_ = old != nullptr;
    // Copied, because the pointer from getenv may become invalid once setenv changes the variable.
    if (had_) saved_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~ScopedCertFile() {
    // Tells a variable that was unset from one that was set but empty; the first must be removed
    // again, not set to "".
    if (had_) {
      ::setenv("SSL_CERT_FILE", saved_.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// Over https and wss with a CA of the test's own: the credential request
// trusts it through a transport given the CA file, the room through the
// system store that SSL_CERT_FILE names; without the CA both are refused.
TEST(ClientTLSTest, AdmissionAndRoomTrustOnlyTheGivenCA) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("rendezvous-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  // Makes a CA, then a server key and a certificate for localhost signed by that CA. The steps are
  // chained with &&, so one that fails skips the rest and gives the non-zero status checked below.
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
  auto services = FakeServices::Start({true, d + "/server.pem", d + "/server.key"});
  ASSERT_TRUE(services.ok()) << services.error().text();
  URL origin = *ParseURL((*services)->Origin());
  ASSERT_EQ(origin.Scheme, "https");
  TrustedKeys keys{{(*services)->KeyID(), (*services)->IssuerPublicKey()}};
  base::Bytes secret(32, 4);
  std::string room = *signaling::DeriveRoomID(secret);

  {
    // Points the system store at a file that does not exist, so the test's CA is unknown to
    // whatever relies on that store.
    ScopedCertFile none("/nonexistent");
    auto refused =
        AcquireAdmission(base::Background(), &origin, room, 1, keys, NewHTTPTransport({}));
    EXPECT_FALSE(refused.ok());
    // Succeeds within the same scope because this transport gets the CA file directly and does not
    // need the store.
    auto headers = AcquireAdmission(base::Background(), &origin, room, 1, keys,
                                    NewHTTPTransport({d + "/ca.pem"}));
    ASSERT_TRUE(headers.ok()) << headers.error().text();
    auto codec = std::shared_ptr<signaling::Codec>(*signaling::NewCodec(secret, "initiator"));
    auto client = *Client::New(&origin, room, codec, *headers);
    EXPECT_EQ(client->Endpoint().Scheme, "wss");
    // The admission is valid, but the room connection verifies against the system store and so
    // fails in the TLS handshake.
    EXPECT_TRUE(base::Is(client->Connect(*base::Background()), ErrConnectFailed));
    EXPECT_FALSE(client->Close());
    // Refused in the handshake: no upgrade request reached the room.
    EXPECT_TRUE((*services)->Upgrades().empty());
  }

  // The earlier override has ended with its block, and this one lasts to the end of the test.
  // OpenSSL reads the variable when the client builds its TLS context in Connect, so it must be
  // set before that.
  ScopedCertFile ca(d + "/ca.pem");
  std::unique_ptr<Client> sides[2];
  for (int i = 0; i < 2; ++i) {
    // Slots 1 and 2 for i = 0 and 1, matching the "initiator" and "joiner" codecs below.
    auto headers = AcquireAdmission(base::Background(), &origin, room, i + 1, keys,
                                    NewHTTPTransport({d + "/ca.pem"}));
    ASSERT_TRUE(headers.ok()) << headers.error().text();
    auto codec = std::shared_ptr<signaling::Codec>(
        *signaling::NewCodec(secret, i == 0 ? "initiator" : "joiner"));
    sides[i] = std::move(*Client::New(&origin, room, codec, *headers));
    ASSERT_FALSE(sides[i]->Connect(*base::Background()));
  }
  ASSERT_FALSE(sides[1]->SendSignal(*base::Background(), Candidate(1)));
  EXPECT_EQ(Next(sides[0]->Signals()), Candidate(1));
  // Two in total, so the attempt refused earlier left no upgrade behind.
  EXPECT_EQ((*services)->Upgrades().size(), 2u);
  for (auto& side : sides) EXPECT_FALSE(side->Close());
  // Ends the service before the directory with its certificate and key is deleted.
  services->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestry::rendezvous
