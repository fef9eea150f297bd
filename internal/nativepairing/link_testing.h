// The fixtures of the tests that pair through the fake rendezvous service
// and issuer: the services with a configuration that names them, and the
// link tests' secret with its room. Test-only (kestry_nativepairing_testing);
// the test binary brings GoogleTest.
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

// The fake services on loopback and `config_` with them as rendezvous
// service and issuer. The issuer's key is not trusted until TrustIssuer, so
// that a test can let the code under test fetch it. A fixture deriving from
// this one calls ASSERT_NO_FATAL_FAILURE(ServicesTest::SetUp()) first.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::FakeServices::Start({});
    ASSERT_TRUE(s.ok()) << s.error().text();
    services_ = std::move(*s);
    config_.Origin = *rendezvous::ParseURL(services_->Origin());
    config_.Issuer = config_.Origin;
  }

  // Trusts the issuer's key as LoadKeys would have fetched it.
  void TrustIssuer() { config_.Issuers = {{services_->KeyID(), services_->IssuerPublicKey()}}; }

  std::unique_ptr<testsupport::FakeServices> services_;
  Config config_;
};

// The services with the issuer trusted, and one secret with its room.
class LinkTest : public ServicesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServicesTest::SetUp());
    TrustIssuer();
    room_ = *signaling::DeriveRoomID(secret_);
  }

  // Both sides at once; the joiner on another thread.
  std::pair<base::Result<LinkPtr>, base::Result<LinkPtr>> Pair(const ConnectFunc& fn,
                                                               const base::ContextPtr& ctx) {
    auto joiner = std::async(std::launch::async, [&] { return fn(ctx, config_, secret_, false); });
    auto creator = fn(ctx, config_, secret_, true);
    return {std::move(creator), joiner.get()};
  }

  base::Bytes secret_ = base::Bytes(32, 9);
  std::string room_;
};

}  // namespace kestry::nativepairing

#endif  // KESTRY_INTERNAL_NATIVEPAIRING_LINK_TESTING_H_
