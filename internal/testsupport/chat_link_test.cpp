/*
 * Checks the chat link helpers against fake services and in one process. Tests that need two peers
 * run one dial on a second thread and the other on the test's own, then pass a message between the
 * resulting transports. Fetch counts are compared with the requests the fake services recorded,
 * and stub functions show which steps a failed load skips.
 */
#include "internal/testsupport/chat_link.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/testsupport/fake_services.h"

namespace kestry::testsupport {
namespace {

using namespace std::chrono_literals;

// Counts on the service's side, as a check on the loader's own counter.
int KeyFetches(const FakeServices& services) {
  int n = 0;
  for (const std::string& t : services.RequestTargets()) {
    if (t == nativepairing::IssuerKeysPath) ++n;
  }
  return n;
}

TEST(CachingLoader, FetchesKeysUntilOneSucceedsThenKeepsThem) {
  auto services = FakeServices::Start({});
  ASSERT_TRUE(services.ok()) << services.error().text();
  IssuerKnobs down;
  // The 503 makes the first load fail. The second fetches successfully and the third is served
  // from the cache, so three loads give two fetches.
  down.keys_status = 503;
  (*services)->SetIssuerKnobs(down);
  CachingLoader loader((*services)->Origin());
  chat::SettingsLoader load = loader.Func();
  EXPECT_FALSE(load(base::Background()).ok());
  (*services)->SetIssuerKnobs({});
  auto first = load(base::Background());
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = load(base::Background());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->Issuers, second->Issuers);
  EXPECT_EQ(first->Issuers.size(), 1u);
  EXPECT_EQ("http://" + first->Origin->Host, (*services)->Origin());
  EXPECT_EQ(loader.Fetches(), 2);
  EXPECT_EQ(KeyFetches(**services), 2);
}

TEST(TemporaryLinkShortDial, PeersMeetAndCloseTakesTheLinkDown) {
  auto services = FakeServices::Start({});
  ASSERT_TRUE(services.ok()) << services.error().text();
  CachingLoader loader((*services)->Origin());
  chat::ShortDialFunc dial = TemporaryLinkShortDial(loader.Func());
  const base::Bytes secret(32, 5);
  auto ctx = base::Background();
  // The joiner needs its own thread so that both dials can be under way at once.
  auto joiner = std::async(std::launch::async, [&] { return dial(ctx, secret, false); });
  auto creator = dial(ctx, secret, true);
  auto joined = joiner.get();
  ASSERT_TRUE(creator.ok()) << creator.error().text();
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  // Send and Close return an error that is false on success, hence the inverted checks.
  ASSERT_FALSE((*creator)->Send(*ctx, base::Bytes{1, 2, 3}));
  // The temporary pair lives until the end of the full expression, so the context stays valid
  // while Pop waits.
  auto got = (*joined)->Incoming().Pop(*base::WithTimeout(ctx, 10s).first);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (base::Bytes{1, 2, 3}));
  // Both dials went through one loader, so the second used the keys the first had fetched.
  EXPECT_EQ(loader.Fetches(), 1);

  // The transport owns the temporary link (its own tests follow the link
  // down to the room).
  EXPECT_FALSE((*creator)->Close());
  EXPECT_TRUE((*creator)->Done().IsSet());
  EXPECT_FALSE((*joined)->Close());
  // One close is expected from each side's link.
  EXPECT_TRUE((*services)->WaitCloses(2, 10s));
}

// The stub connect records whether it was called; the loader's error must come back unchanged with
// connect never reached.
TEST(TemporaryLinkShortDial, LoaderFailureOpensNothing) {
  const base::Error refused = base::Error::New("LOADER_FAILED");
  bool connected = false;
  chat::ShortDialFunc dial = TemporaryLinkShortDial(
      [&](const base::ContextPtr&) -> base::Result<nativepairing::Config> { return refused; },
      [&](const base::ContextPtr&, const nativepairing::Config&, base::ByteView,
          bool) -> base::Result<nativepairing::LinkPtr> {
        connected = true;
        return base::Error::New("unexpected");
      });
  auto r = dial(base::Background(), base::Bytes(32, 1), true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(refused));
  EXPECT_FALSE(connected);
}

TEST(LoopbackShortDialer, PairsBySecretAndRole) {
  LoopbackShortDialer dialer;
  chat::ShortDialFunc dial = dialer.ShortDial();
  auto ctx = base::Background();
  // Same role or another secret never meet.
  auto [short_ctx, cancel] = base::WithTimeout(ctx, 50ms);
  // The roles fit but the secrets differ, so both dials wait until the shared 50 ms context ends
  // and then fail.
  auto lone =
      std::async(std::launch::async, [&] { return dial(short_ctx, base::Bytes(32, 1), true); });
  EXPECT_FALSE(dial(short_ctx, base::Bytes(32, 2), false).ok());
  EXPECT_FALSE(lone.get().ok());

  auto joiner =
      std::async(std::launch::async, [&] { return dial(ctx, base::Bytes(32, 3), false); });
  auto creator = dial(ctx, base::Bytes(32, 3), true);
  auto joined = joiner.get();
  ASSERT_TRUE(creator.ok() && joined.ok());
  ASSERT_FALSE((*joined)->Send(*ctx, base::Bytes{9}));
  // The message was sent before this call, so waiting without a deadline is acceptable here.
  EXPECT_EQ(*(*creator)->Incoming().Pop(*ctx), base::Bytes{9});
  // Closes the ends the dialer kept, which are the same transports the test holds.
  dialer.CloseAll();
  EXPECT_TRUE((*creator)->Done().IsSet());
  dialer.SetUnreachable(true);
  // This context has no deadline and no joiner is coming, so the dial has to be refused up front
  // rather than wait for a partner.
  EXPECT_FALSE(dial(ctx, base::Bytes(32, 3), true).ok());
}

}  // namespace
}  // namespace kestry::testsupport
