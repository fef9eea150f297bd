/*
 * Pins how the three service origins are read, checked and defaulted. A map wrapped as a Lookup
 * stands in for the environment, so LoadFrom runs on chosen values without touching the process;
 * one test sets real variables to cover Load. Further tests feed parsed URLs to Placeholder and
 * Require and check that the two agree, and send a request to a default origin to see it fail.
 */
#include "internal/serviceorigins/serviceorigins.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/base/context.h"
#include "internal/rendezvous/http.h"

namespace kestry::serviceorigins {
namespace {

// Moves the map into the returned function, which therefore does not depend on the argument's
// lifetime. An absent key gives nullopt while a key mapped to an empty string gives that string,
// so the two cases stay distinct.
Lookup From(std::map<std::string, std::string> env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ServiceOrigins, UnsetOrEmptyGivesTheReservedDefaults) {
  // One environment with nothing set and one with three empty strings must give the same origins.
  for (const auto& env :
       {std::map<std::string, std::string>{},
        std::map<std::string, std::string>{{std::string(RendezvousVariable), ""},
                                           {std::string(IssuerVariable), ""},
                                           {std::string(InvitationVariable), ""}}}) {
    auto o = LoadFrom(From(env));
    ASSERT_TRUE(o.ok()) << o.error().text();
    EXPECT_EQ(o->Origin.String(), DefaultRendezvous);
    EXPECT_EQ(o->Issuer.String(), DefaultIssuer);
    EXPECT_EQ(o->InvitationOrigin.String(), DefaultInvitation);
    for (const auto* u : {&o->Origin, &o->Issuer, &o->InvitationOrigin}) {
      EXPECT_TRUE(u->Hostname.ends_with(".invalid")) << u->Hostname;
    }
  }
}

// Each row sets one variable and leaves the other two unset, so a failure must come from the value
// under test.
TEST(ServiceOrigins, Table) {
  struct Case {
    std::string variable;
    std::string value;
    bool ok;
  };
  const std::string R(RendezvousVariable), I(IssuerVariable), S(InvitationVariable);
  std::vector<Case> cases = {
      {R, "https://rv.example.com", true},
      {R, "wss://rv.example.com:8443/base", true},
      {R, "http://127.0.0.1:8080", true},
      {R, "ws://localhost:9", true},
      {R, "http://rv.example.com", false},
      {R, "ws://rv.example.com", false},
      {R, "http://127.0.0.2", false},
      {R, "http://[::1]:80", false},
      {R, "ftp://rv.example.com", false},
      {R, "rv.example.com", false},
      {R, "https://", false},
      {R, "https://user@rv.example.com", false},
      {R, "https://rv.example.com/?q=1", false},
      {R, "https://rv.example.com/#f", false},
      {R, "not a url", false},
      {I, "https://issuer.example.com", true},
      {I, "http://localhost:1234", true},
      {I, "http://issuer.example.com", false},
      {I, "wss://issuer.example.com", false},
      {S, "https://site.example.com", true},
      {S, "https://site.example.com/", true},
      {S, "https://site.example.com/links", false},
      {S, "http://127.0.0.1", false},
      {S, "http://site.example.com", false},
  };
  for (const Case& c : cases) {
    auto o = LoadFrom(From({{c.variable, c.value}}));
    EXPECT_EQ(o.ok(), c.ok) << c.variable << "=" << c.value;
    if (c.ok) {
      const rendezvous::URL& u = c.variable == R   ? o->Origin
                                 : c.variable == I ? o->Issuer
                                                   : o->InvitationOrigin;
      // The text must survive parsing unchanged, down to the trailing slash in one site row.
      EXPECT_EQ(u.String(), c.value);
    } else {
      EXPECT_TRUE(base::Is(o.error(), ErrInvalid));
      // The message carries the variable's name and leaves out the refused value.
      EXPECT_EQ(o.error().text(), "SERVICE_ORIGIN_INVALID: " + c.variable) << c.value;
    }
  }
}

TEST(ServiceOrigins, LoadReadsTheEnvironment) {
  ::setenv("KESTRY_RENDEZVOUS_ORIGIN", "http://127.0.0.1:1", 1);
  ::setenv("KESTRY_ADMISSION_ORIGIN", "http://rv.example.com", 1);
  // The rendezvous value is plain http to loopback and so valid, which means the error must name
  // the issuer variable. Both variables are unset before the first assertion, because a failing
  // ASSERT_FALSE returns at once and would leave them set for later tests.
  auto o = Load();
  ::unsetenv("KESTRY_RENDEZVOUS_ORIGIN");
  ::unsetenv("KESTRY_ADMISSION_ORIGIN");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().text(), "SERVICE_ORIGIN_INVALID: KESTRY_ADMISSION_ORIGIN");
}

// The host's last label decides, ignoring case and a final dot: "INVALID." with a port and path
// counts, while "invalid" as the first label or "notinvalid" as the whole host does not.
TEST(ServiceOrigins, PlaceholdersAreNotConfigured) {
  struct Case {
    std::string url;
    bool placeholder;
  };
  const Case cases[] = {
      {std::string(DefaultRendezvous), true},
      {std::string(DefaultIssuer), true},
      {std::string(DefaultInvitation), true},
      {"https://invalid", true},
      {"wss://Rendezvous.Example.INVALID.:8443/base", true},
      {"https://rv.example.com", false},
      {"https://invalid.example.com", false},
      {"https://notinvalid", false},
      {"http://127.0.0.1:9", false},
  };
  for (const Case& c : cases) {
    auto url = rendezvous::ParseURL(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(Placeholder(*url), c.placeholder) << c.url;
    base::Error err = Require(&*url);
    if (c.placeholder) {
      EXPECT_TRUE(base::Is(err, ErrNotConfigured)) << c.url;
      EXPECT_EQ(err.text(), "SERVICE_ORIGIN_NOT_CONFIGURED");
    } else {
      EXPECT_FALSE(err) << c.url << ": " << err.text();
    }
  }
  EXPECT_FALSE(Require(nullptr));
}

TEST(ServiceOrigins, DefaultsAreNotFoundWithoutALookup) {
  auto o = LoadFrom(From({}));
  ASSERT_TRUE(o.ok());
  rendezvous::HTTPRequest request;
  request.Method = "GET";
  request.Target = o->Issuer;
  // The transport must report a default origin as not found; an answer or another kind of message
  // fails the test.
  auto response = rendezvous::DefaultHTTPTransport()->RoundTrip(*base::Background(), request, 16);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().text().find("not found"), std::string::npos)
      << response.error().text();
}

}  // namespace
}  // namespace kestry::serviceorigins
