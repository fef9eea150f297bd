/*
 * Runs the transport over two real links paired through the fake services. One test sends a frame
 * each way and then closes, the other only drops the transports, and both end by checking how the
 * service saw the two clients leave.
 */
#include "internal/nativepairing/link_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/nativepairing/link_testing.h"

namespace kestry::nativepairing {
namespace {

using namespace std::chrono_literals;

class LinkTransportTest : public LinkTest {
 protected:
  // Two temporary links for one secret (the joiner on another thread), each
  // wrapped as a transport.
  void Pair() {
    auto [creator, joiner] = LinkTest::Pair(Connect, base::Background());
    ASSERT_TRUE(creator.ok()) << creator.error().text();
    ASSERT_TRUE(joiner.ok()) << joiner.error().text();
    creator_ = std::make_unique<LinkTransport>(std::move(*creator));
    joiner_ = std::make_unique<LinkTransport>(std::move(*joiner));
  }

  // Each side has its own connection to the service, so both must be closed before this is called;
  // with one still open the wait for two closes runs out.
  void ExpectRoomClosed() {
    ASSERT_TRUE(services_->WaitCloses(2, 10s));
    for (const auto& seen : services_->Closes()) {
      EXPECT_EQ(seen.code, 1000);
      EXPECT_EQ(seen.reason, "client closed");
    }
  }

  // Destroyed before the base fixture's members, so links left open by a failed assertion still
  // close while the services exist.
  std::unique_ptr<LinkTransport> creator_;
  std::unique_ptr<LinkTransport> joiner_;
};

TEST_F(LinkTransportTest, CarriesThePeersFramesAndCloseTakesTheLinkDown) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  auto ctx = base::WithTimeout(base::Background(), 10s).first;
  // An error converts to true, so ASSERT_FALSE here means that the frame was sent.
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
  ASSERT_NE(&creator_->Done(), nullptr);
  EXPECT_FALSE(creator_->Done().IsSet());
  EXPECT_FALSE(creator_->Close());
  // The repeated call skips the link and still reports success.
  EXPECT_FALSE(creator_->Close());
  EXPECT_TRUE(creator_->Done().IsSet());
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
