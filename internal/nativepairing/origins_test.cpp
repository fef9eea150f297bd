#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/nativepairing/nativepairing.h"

namespace kestry::nativepairing {
namespace {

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

}  // namespace
}  // namespace kestry::nativepairing
