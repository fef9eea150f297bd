/*
 * Exercises AcquireAdmission and the default HTTP transport over real sockets. The IssuerTest
 * fixture starts a FakeServices for each test, trusts its issuer key and sends calls through its
 * own Acquire, which also checks the wiped key buffer. Tests bend the fake's replies with
 * IssuerKnobs and compare the resulting error by identity. The cancel test at the end uses a bare
 * listening socket instead, because it needs a peer that accepts connections and never answers.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/protocol/nativeadmission/nativeadmission.h"
#include "internal/rendezvous/rendezvous.h"
#include "internal/signaling/signaling.h"
#include "internal/testsupport/fake_services.h"

namespace kestry::rendezvous {
namespace {

namespace na = protocol::nativeadmission;
using testsupport::FakeServices;
using testsupport::IssuerKnobs;
using A = IssuerKnobs::Admission;

class IssuerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeServices::Start({});
    ASSERT_TRUE(s.ok()) << s.error().text();
    services_ = std::move(*s);
    issuer_ = *ParseURL(services_->Origin());
    // Only the fake's own key is trusted, under the id it reports, so a credential naming a
    // different id has no key to be verified with.
    keys_ = {{services_->KeyID(), services_->IssuerPublicKey()}};
  }

  // Runs AcquireAdmission and checks the key was wiped.
  base::Result<AdmissionHeaders> Acquire(const base::ContextPtr& ctx, const URL* issuer,
                                         uint32_t role = na::RoleJoiner) {
    bool observed = false;
    auto out = AcquireAdmission(ctx, issuer, room_, role, keys_, nullptr, [&](base::ByteView key) {
      observed = true;
      EXPECT_EQ(key.size(), 64u);
      EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; }));
    });
    // These two errors are returned before a key buffer exists, so the observer may stay silent.
    // After other outcomes, success included, it must have run.
    if (!base::Is(out.error(), ErrIssuerConfigurationInvalid) &&
        !base::Is(out.error(), ErrIssuerHTTPSRequired)) {
      EXPECT_TRUE(observed);
    }
    return out;
  }

  std::unique_ptr<FakeServices> services_;
  URL issuer_;
  TrustedKeys keys_;
  // Has to be a canonical room id, or calls would stop at ErrIssuerConfigurationInvalid before
  // reaching the fake.
  std::string room_ = *signaling::DeriveRoomID(base::Bytes(32, 7));
};

TEST_F(IssuerTest, GrantsHeadersTheRoomAdmits) {
  auto h = Acquire(base::Background(), &issuer_, na::RoleCreator);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->Role, "creator");
  auto bodies = services_->AdmissionBodies();
  ASSERT_EQ(bodies.size(), 1u);
  // A find result of 0 means the body starts with this text, which pins member order as well as
  // values. The prefix stops where the public key begins, because key and nonce differ on each
  // call.
  EXPECT_EQ(
      bodies[0].find("{\"roomId\":\"" + room_ + "\",\"role\":\"creator\",\"clientPublicKey\":\""),
      0u);
}

TEST_F(IssuerTest, KnobTable) {
  struct Case {
    std::string name;
    IssuerKnobs knobs;
    base::Error want;
  };
  auto knob = [](A a) {
    IssuerKnobs k;
    k.admission = a;
    return k;
  };
  auto reply = [](int status, std::string body) {
    IssuerKnobs k;
    k.admission_status = status;
    k.admission_body = std::move(body);
    return k;
  };
  // The two 2049-byte rows exceed the 2048-byte limit by one and show that size is judged before
  // status. "AB" is 12 bits, 000000 000001: one byte uses eight, and the remaining 0001 is not
  // zero, so the text is not canonical. "{} {}" yields the issuer's own error because Acquire
  // replaces whatever decodeStrictJSON reports.
  std::vector<Case> cases = {
      {"wrong nonce", knob(A::kWrongNonce), ErrIssuerResponseBindingInvalid},
      {"expiresAtSec off by one", knob(A::kExpiresOffByOne), ErrIssuerResponseBindingInvalid},
      {"extra member", knob(A::kExtraMember), ErrIssuerResponseInvalid},
      {"unknown key id", knob(A::kUnknownKeyID), ErrAdmissionIssuerUnknown},
      {"altered payload", knob(A::kAlteredPayload), na::ErrIssuerSignatureInvalid},
      {"121 s lifetime", knob(A::kLifetime121), na::ErrLifetimeExceeded},
      {"issued now+31", knob(A::kIssuedAtFuture31), na::ErrNotYetValid},
      {"302", knob(A::kRedirect), ErrIssuerRedirectRejected},
      {"2049 bytes with 500", reply(500, std::string(2049, 'x')), ErrIssuerResponseTooLarge},
      {"2049 bytes with 200", reply(200, std::string(2049, ' ')), ErrIssuerResponseTooLarge},
      {"403", reply(403, "{}"), ErrIssuerRequestRejected},
      {"no credential", reply(200, "{\"expiresAtSec\":1}"), na::ErrFrameInvalid},
      {"second value", reply(200, "{} {}"), ErrIssuerResponseInvalid},
      {"not canonical base64", reply(200, "{\"credential\":\"AB\"}"), ErrInvalidBase64URL},
  };
  for (const auto& c : cases) {
    services_->SetIssuerKnobs(c.knobs);
    auto h = Acquire(base::Background(), &issuer_);
    // `Is` rather than equality, since some errors arrive wrapped: the redirect one carries the
    // method and URL from HTTPError.
    EXPECT_TRUE(base::Is(h.error(), c.want)) << c.name << ": " << h.error().text();
  }
}

TEST_F(IssuerTest, StalledReplyEndsWithTheContext) {
  IssuerKnobs k;
  k.admission = A::kStall;
  services_->SetIssuerKnobs(k);
  // The 300 ms deadline is far below the 10 s IssuerRequestTimeout, so it is the caller's context
  // that must end the stalled exchange.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  auto h = Acquire(ctx, &issuer_);
  cancel();
  EXPECT_TRUE(base::Is(h.error(), base::ErrDeadlineExceeded)) << h.error().text();
}

TEST_F(IssuerTest, RefusedAddresses) {
  struct Case {
    std::string url;
    base::Error want;
  };
  const std::string port = std::to_string(services_->Port());
  std::vector<Case> cases = {
      {"http://127.0.0.2:" + port, ErrIssuerHTTPSRequired},
      {"http://[::1]:" + port, ErrIssuerHTTPSRequired},
      {"http://issuer.example.invalid", ErrIssuerHTTPSRequired},
      {"ftp://127.0.0.1:" + port, ErrIssuerHTTPSRequired},
      {"http://127.0.0.1:" + port + "/x?q=1", ErrIssuerConfigurationInvalid},
      {"http://127.0.0.1:" + port + "#f", ErrIssuerConfigurationInvalid},
      {"http://u@127.0.0.1:" + port, ErrIssuerConfigurationInvalid},
  };
  for (const auto& c : cases) {
    URL url = *ParseURL(c.url);
    auto h = Acquire(base::Background(), &url);
    EXPECT_TRUE(base::Is(h.error(), c.want)) << c.url << ": " << h.error().text();
  }
  EXPECT_TRUE(base::Is(Acquire(nullptr, &issuer_).error(), ErrIssuerConfigurationInvalid));
  EXPECT_TRUE(
      base::Is(Acquire(base::Background(), nullptr).error(), ErrIssuerConfigurationInvalid));
  URL localhost = *ParseURL("http://localhost:" + port);
  EXPECT_TRUE(Acquire(base::Background(), &localhost).ok());
  // The one recorded body belongs to the localhost call, so none of the refused addresses led to a
  // request at the fake.
  EXPECT_TRUE(services_->AdmissionBodies().size() == 1u);
}

}  // namespace
}  // namespace kestry::rendezvous
namespace kestry::rendezvous {
TEST_F(IssuerTest, TransportBodyLimit) {
  testsupport::IssuerKnobs k;
  k.keys_body = std::string(2049, 'x');
  services_->SetIssuerKnobs(k);
  HTTPRequest req;
  req.Method = "GET";
  req.Target = issuer_;
  req.Target.Path = "/.well-known/kestry-native-keys.json";
  // The body is one byte over the limit, which the parser still accepts; the size comparison after
  // the read sets the flag. The call succeeds, as an oversized body is not a transport error.
  auto r = DefaultHTTPTransport()->RoundTrip(*base::Background(), req, 2048);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->BodyTooLarge) << r->Body.size() << " " << r->Status;
}
}  // namespace kestry::rendezvous

namespace kestry::rendezvous {
namespace {

// A cancel ends the exchange at once whatever step it lands in: before the
// socket is open as well as while it waits for an answer that never comes.
TEST(HTTPTransportTest, CancelAtAnyStepEndsAtOnce) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections complete in the backlog and are never answered.
  ASSERT_EQ(::listen(fd, 128), 0);
  socklen_t len = sizeof addr;
  // The address was bound with port 0, so the system picked a free port; this reads it back for
  // the URL.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  HTTPRequest req;
  req.Method = "GET";
  req.Target = *ParseURL("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/k");
  // Sweeps 41 delays, 0 to 600 microseconds in steps of 15, so that cancels land in different
  // steps of the exchange. The backlog of 128 has room for one connection per round.
  for (int us = 0; us <= 600; us += 15) {
    SCOPED_TRACE(us);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = DefaultHTTPTransport()->RoundTrip(*ctx, req, 64);
    const auto took = std::chrono::steady_clock::now() - start;
    // Join before the assertions: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the process. The thread also reads `us` by reference.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().text();
    // Two seconds lies well below the context's five, so a cancel that was lost until the deadline
    // would fail here.
    ASSERT_LT(took, std::chrono::seconds(2));
  }
  ::close(fd);
}

}  // namespace
}  // namespace kestry::rendezvous
