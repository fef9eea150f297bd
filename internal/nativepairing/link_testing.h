// The fixture of the link tests: the fake rendezvous service and issuer,
// a configuration that trusts them, and one secret with its room.
#ifndef KESTRY_INTERNAL_NATIVEPAIRING_LINK_TESTING_H_
#define KESTRY_INTERNAL_NATIVEPAIRING_LINK_TESTING_H_

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/testsupport/fake_services.h"

namespace kestry::nativepairing {

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::FakeServices::Start({});
    ASSERT_TRUE(s.ok()) << s.error().text();
    services_ = std::move(*s);
    config_.Origin = *rendezvous::ParseURL(services_->Origin());
    config_.Issuer = config_.Origin;
    config_.Issuers = {{services_->KeyID(), services_->IssuerPublicKey()}};
    room_ = *signaling::DeriveRoomID(secret_);
  }

  // Both sides at once; the joiner on another thread.
  std::pair<base::Result<LinkPtr>, base::Result<LinkPtr>> Pair(const ConnectFunc& fn,
                                                               const base::ContextPtr& ctx) {
    auto joiner = std::async(std::launch::async, [&] { return fn(ctx, config_, secret_, false); });
    auto creator = fn(ctx, config_, secret_, true);
    return {std::move(creator), joiner.get()};
  }

  std::unique_ptr<testsupport::FakeServices> services_;
  Config config_;
  base::Bytes secret_ = base::Bytes(32, 9);
  std::string room_;
};

}  // namespace kestry::nativepairing

#endif  // KESTRY_INTERNAL_NATIVEPAIRING_LINK_TESTING_H_
