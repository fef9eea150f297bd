/*
 * Runs NativeDial once end to end and once with a failing loader. The first test takes two
 * identities through settings, link, channel and TLS against fake services, then sends packets
 * both ways and closes one side. The second swaps in a loader and a connect function of its own to
 * show that the dial stops at the first error.
 */
#include "internal/chat/native_dial.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/chat/secure.h"
#include "internal/chat/test_util.h"
#include "internal/chat/wire.h"
#include "internal/serviceorigins/serviceorigins.h"
#include "internal/testsupport/fake_services.h"

namespace kestry::chat {
namespace {

// The loader as the workspace builds it: the service origins (their two
// variables pointed at the fake services), then the issuer's keys.
SettingsLoader FakeLoader(const std::string& origin, std::atomic<int>* calls) {
  return [origin, calls](const base::ContextPtr& ctx) -> base::Result<nativepairing::Config> {
    // The two dials run on different threads, hence the atomic counter.
    ++*calls;
    KESTRY_ASSIGN_OR_RETURN(
        nativepairing::Config config,
        nativepairing::ConfigFromOrigins([&](std::string_view name) -> std::optional<std::string> {
          if (name == serviceorigins::RendezvousVariable ||
              name == serviceorigins::IssuerVariable) {
            return origin;
          }
          return std::nullopt;
        }));
    // The keys are fetched through the config's own Issuer, so the origins must be resolved first.
    KESTRY_ASSIGN_OR_RETURN(config.Issuers, nativepairing::LoadKeys(ctx, &*config.Issuer));
    return config;
  };
}

TEST(NativeDial, TwoIdentitiesOverARealLink) {
  auto services = testsupport::FakeServices::Start({});
  ASSERT_TRUE(services.ok()) << services.error().text();
  std::atomic<int> calls{0};
  Dial dial = NativeDial(FakeLoader((*services)->Origin(), &calls));
  Identity a = testing::TestIdentity(1), b = testing::TestIdentity(2);
  // X25519 gives both sides the same value, so a's result serves both dials.
  auto secret = peerSecret(a, b.Member());
  ASSERT_TRUE(secret.ok());
  // The side whose id sorts first is the initiator and the TLS server.
  const bool a_first = a.Member().ID < b.Member().ID;
  auto ctx = base::Background();

  // A TLS handshake needs both ends running at once, so b works on its own thread while a uses
  // this one.
  auto b_side = std::async(std::launch::async, [&]() -> base::Result<Secured> {
    KESTRY_ASSIGN_OR_RETURN(ConnPtr c, dial(ctx, secret->view(), !a_first));
    return secure(ctx, c, b, !a_first, a.Member().ID);
  });
  auto a_conn = dial(ctx, secret->view(), a_first);
  ASSERT_TRUE(a_conn.ok()) << a_conn.error().text();
  auto a_tls = secure(ctx, *a_conn, a, a_first, b.Member().ID);
  auto b_tls = b_side.get();
  ASSERT_TRUE(a_tls.ok()) << a_tls.error().text();
  ASSERT_TRUE(b_tls.ok()) << b_tls.error().text();
  EXPECT_EQ(a_tls->peer.ID, b.Member().ID);
  EXPECT_EQ(b_tls->peer.ID, a.Member().ID);
  // The loader runs once per dial and nothing is cached between them: two dials, two calls.
  EXPECT_EQ(calls.load(), 2);

  Wire wa(a_tls->conn), wb(b_tls->conn);
  Packet hello = Typed("hello");
  hello.Member = a.Member();
  ASSERT_FALSE(wa.send(hello));
  auto got = wb.read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, hello);
  Packet big = Typed("ping");
  // The long field goes from b to a, the opposite way to hello, and comparing whole packets shows
  // that no byte was lost or changed.
  big.Conversation = std::string(16000, 'q');
  ASSERT_FALSE(wb.send(big));
  got = wa.read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, big);

  // Closing one connection closes its link: the other side reads the end.
  a_tls->conn->Close();
  auto end = wb.read();
  EXPECT_FALSE(end.ok());
  b_tls->conn->Close();
}

TEST(NativeDial, LoaderFailureOpensNothing) {
  const base::Error refused = base::Error::New("LOADER_FAILED");
  bool connected = false;
  Dial dial = NativeDial(
      [&](const base::ContextPtr&) -> base::Result<nativepairing::Config> { return refused; },
      [&](const base::ContextPtr&, const nativepairing::Config&, base::ByteView,
          bool) -> base::Result<nativepairing::LinkPtr> {
        // Set only if the dial goes on to connect after the loader has failed.
        connected = true;
        return base::Error::New("unexpected");
      });
  auto r = dial(base::Background(), base::Bytes(32, 1), true);
  ASSERT_FALSE(r.ok());
  // The loader's own error must come back, not one made by the dial or by the connect function.
  EXPECT_TRUE(r.error().SameAs(refused));
  EXPECT_FALSE(connected);
}

}  // namespace
}  // namespace kestry::chat
