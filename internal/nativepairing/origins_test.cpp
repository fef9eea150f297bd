/*
 * Checks how service settings become a Config and what happens when some are missing. The settings
 * come from a map and not from the process environment, so the tests neither depend on the machine
 * nor disturb each other. The last test passes incomplete configurations on to the connect
 * functions and the key fetch, with a counting transport to show that no credential request went
 * out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "internal/nativepairing/nativepairing.h"
#include "internal/rendezvous/http.h"

namespace kestry::nativepairing {
namespace {

// A name not in the map gives nullopt, like an unset variable. The lookup owns its copy of the
// map, and std::less<> lets find take the string_view without building a string.
serviceorigins::Lookup From(std::map<std::string, std::string, std::less<>> env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ConfigFromOrigins, FillsTheThreeOriginsAndNothingElse) {
  auto config = ConfigFromOrigins(From({
      {std::string(serviceorigins::RendezvousVariable), "ws://127.0.0.1:8080"},
      {std::string(serviceorigins::IssuerVariable), "http://localhost:9090"},
      {std::string(serviceorigins::InvitationVariable), "https://site.example"},
  }));
  ASSERT_TRUE(config.ok()) << config.error().text();
  ASSERT_TRUE(config->Origin && config->Issuer && config->InvitationOrigin);
  EXPECT_EQ(config->Origin->String(), "ws://127.0.0.1:8080");
  EXPECT_EQ(config->Issuer->String(), "http://localhost:9090");
  EXPECT_EQ(config->InvitationOrigin->String(), "https://site.example");
  // Compared with a fresh Config, so changing a default timing does not break this test.
  const Config defaults;
  EXPECT_TRUE(config->Issuers.empty());
  EXPECT_FALSE(config->Diagnostics);
  EXPECT_EQ(config->HTTPTransport, nullptr);
  EXPECT_EQ(config->Timings.PersistentSetup, defaults.Timings.PersistentSetup);
  EXPECT_EQ(config->Timings.SessionSetup, defaults.Timings.SessionSetup);
  EXPECT_EQ(config->Timings.TemporaryLifetime, defaults.Timings.TemporaryLifetime);
}

TEST(ConfigFromOrigins, ABadSettingIsAnsweredUnchanged) {
  auto config =
      ConfigFromOrigins(From({{std::string(serviceorigins::IssuerVariable), "ftp://x.example"}}));
  ASSERT_FALSE(config.ok());
  EXPECT_TRUE(base::Is(config.error(), serviceorigins::ErrInvalid));
  EXPECT_EQ(config.error().text(), "SERVICE_ORIGIN_INVALID: KESTRY_ADMISSION_ORIGIN");
}

// Counts the requests it is asked to make and makes none.
class countingTransport final : public rendezvous::HTTPTransport {
 public:
  base::Result<rendezvous::HTTPResponse> RoundTrip(const base::Context&,
                                                   const rendezvous::HTTPRequest&,
                                                   size_t) override {
    calls++;
    // Failing here keeps the test off the network even if a connect does get this far.
    return base::Error::New("UNEXPECTED_REQUEST");
  }
  std::atomic<int> calls{0};
};

// Without a configured rendezvous service or issuer, every connect and the
// key fetch end with one code of their own before any request is made.
TEST(ConfigFromOrigins, UnsetServiceFailsBeforeAnyNetworkStep) {
  // The three settings are neither service, only the rendezvous service, and only the issuer.
  const std::string R(serviceorigins::RendezvousVariable), I(serviceorigins::IssuerVariable);
  const std::map<std::string, std::string, std::less<>> settings[] = {
      {},
      {{R, "ws://127.0.0.1:9"}},
      {{I, "http://127.0.0.1:9"}},
  };
  const base::Bytes secret(SecretBytes, 7);
  for (const auto& env : settings) {
    auto config = ConfigFromOrigins(From(env));
    ASSERT_TRUE(config.ok()) << config.error().text();
    auto transport = std::make_shared<countingTransport>();
    config->HTTPTransport = transport;
    // A secret of the right length and one 32-byte key are supplied, so that the absent origin is
    // what the calls have to report.
    config->Issuers = {{1, base::Bytes(32, 1)}};
    std::vector<base::Error> errors = {
        Connect(base::Background(), *config, secret, true).error(),
        ConnectPersistent(base::Background(), *config, secret, false).error(),
        ConnectSession(base::Background(), *config, secret, true).error(),
    };
    // Skipped when the issuer is set, since the fetch would then really try to reach it. The
    // settings thus give 4, 4 and 3 errors to check.
    if (!env.contains(I)) errors.push_back(LoadKeys(base::Background(), &*config->Issuer).error());
    for (const base::Error& err : errors) {
      EXPECT_TRUE(base::Is(err, serviceorigins::ErrNotConfigured)) << err.text();
      EXPECT_EQ(err.text(), "SERVICE_ORIGIN_NOT_CONFIGURED");
    }
    // Covers the connect calls only, as LoadKeys is not given this transport.
    EXPECT_EQ(transport->calls, 0);
  }
}

}  // namespace
}  // namespace kestry::nativepairing
