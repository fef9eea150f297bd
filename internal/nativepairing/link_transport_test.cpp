#include "internal/nativepairing/link_transport.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/testsupport/fake_services.h"

namespace kestry::nativepairing {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServices;

class LinkTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeServices::Start({});
    ASSERT_TRUE(s.ok()) << s.error().text();
    services_ = std::move(*s);
    config_.Origin = *rendezvous::ParseURL(services_->Origin());
    config_.Issuer = config_.Origin;
    config_.Issuers = {{services_->KeyID(), services_->IssuerPublicKey()}};
  }

  // Two temporary links for one secret (the joiner on another thread), each
  // wrapped as a transport.
  void Pair() {
    auto ctx = base::Background();
    auto joiner =
        std::async(std::launch::async, [&] { return Connect(ctx, config_, secret_, false); });
    auto creator = Connect(ctx, config_, secret_, true);
    auto joined = joiner.get();
    ASSERT_TRUE(creator.ok()) << creator.error().text();
    ASSERT_TRUE(joined.ok()) << joined.error().text();
    creator_ = std::make_unique<LinkTransport>(std::move(*creator));
    joiner_ = std::make_unique<LinkTransport>(std::move(*joined));
  }

  void ExpectRoomClosed() {
    ASSERT_TRUE(services_->WaitCloses(2, 10s));
    for (const auto& seen : services_->Closes()) {
      EXPECT_EQ(seen.code, 1000);
      EXPECT_EQ(seen.reason, "client closed");
    }
  }

  std::unique_ptr<FakeServices> services_;
  Config config_;
  base::Bytes secret_ = base::Bytes(32, 5);
  std::unique_ptr<LinkTransport> creator_;
  std::unique_ptr<LinkTransport> joiner_;
};

TEST_F(LinkTransportTest, CarriesThePeersFramesAndCloseTakesTheLinkDown) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  auto ctx = base::WithTimeout(base::Background(), 10s).first;
  ASSERT_FALSE(creator_->SendFrame(*ctx, base::Bytes{1, 2, 3}));
  ASSERT_FALSE(joiner_->SendFrame(*ctx, base::Bytes{4}));
  auto got = joiner_->IncomingFrames().Pop(*ctx);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (base::Bytes{1, 2, 3}));
  got = creator_->IncomingFrames().Pop(*ctx);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (base::Bytes{4}));

  // A temporary link stays in its room; closing the transport leaves it.
  EXPECT_TRUE(services_->Closes().empty());
  ASSERT_NE(creator_->Done(), nullptr);
  EXPECT_FALSE(creator_->Done()->IsSet());
  EXPECT_FALSE(creator_->Close());
  EXPECT_FALSE(creator_->Close());
  EXPECT_TRUE(creator_->Done()->IsSet());
  EXPECT_FALSE(creator_->IncomingFrames().Pop(*ctx).ok());
  EXPECT_TRUE(creator_->SendFrame(*ctx, base::Bytes{5}));
  EXPECT_FALSE(joiner_->Close());
  ExpectRoomClosed();
}

TEST_F(LinkTransportTest, DroppingTheTransportClosesTheLink) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  creator_.reset();
  joiner_.reset();
  ExpectRoomClosed();
}

}  // namespace
}  // namespace kestry::nativepairing
