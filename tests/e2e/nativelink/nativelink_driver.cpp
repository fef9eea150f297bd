// Test-only driver for the native link end-to-end suite. Not shipped.
//
//   nativelink_driver serve
//     runs the fake issuer and rendezvous service on 127.0.0.1, prints
//     "origin <url>" and serves until standard input ends.
//   nativelink_driver link --role creator|joiner --secret <64 hex>
//                          [--setup-ms N] [--message TEXT]
//     reads the service origins from the environment, loads the issuer's
//     keys, opens a persistent link, opens a payload channel over its Peer,
//     sends TEXT and prints "direct", then "received <text>" for the other
//     side's message; exits 0, or 1 with "error <text>" on standard error.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/payload/payload.h"
#include "internal/serviceorigins/serviceorigins.h"
#include "internal/testsupport/fake_services.h"

namespace kestry {
namespace {

int Fail(const base::Error& err) {
  std::cerr << "error " << err.text() << std::endl;
  return 1;
}

int Serve() {
  auto services = testsupport::FakeServices::Start({});
  if (!services.ok()) return Fail(services.error());
  std::cout << "origin " << (*services)->Origin() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int RunLink(int argc, char** argv) {
  std::string role, secret_hex, message = "hello";
  long setup_ms = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--role") {
      role = argv[i + 1];
    } else if (flag == "--secret") {
      secret_hex = argv[i + 1];
    } else if (flag == "--setup-ms") {
      setup_ms = std::stol(argv[i + 1]);
    } else if (flag == "--message") {
      message = argv[i + 1];
    } else {
      return Fail(base::Error::New("unknown flag " + std::string(flag)));
    }
  }
  if (role != "creator" && role != "joiner") return Fail(base::Error::New("bad role"));
  auto secret = base::HexDecode(secret_hex);
  if (!secret.ok()) return Fail(secret.error());
  auto origins = serviceorigins::Load();
  if (!origins.ok()) return Fail(origins.error());

  nativepairing::Config config;
  config.Origin = origins->Origin;
  config.Issuer = origins->Issuer;
  config.InvitationOrigin = origins->InvitationOrigin;
  if (setup_ms > 0) config.Timings.PersistentSetup = std::chrono::milliseconds(setup_ms);
  auto ctx = base::Background();
  auto keys = nativepairing::LoadKeys(ctx, &*config.Issuer);
  if (!keys.ok()) return Fail(keys.error());
  config.Issuers = std::move(*keys);

  const bool creator = role == "creator";
  auto link = nativepairing::ConnectPersistent(ctx, config, *secret, creator);
  if (!link.ok()) return Fail(link.error());
  std::cout << "direct" << std::endl;
  auto channel = payload::Open(*ctx, (*link)->Peer(), *secret,
                               creator ? webrtcpeer::RoleInitiator : webrtcpeer::RoleJoiner);
  if (!channel.ok()) return Fail(channel.error());
  if (base::Error err = (*channel)->Send(*ctx, base::AsBytes(message))) return Fail(err);
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
  auto got = (*channel)->Incoming().Pop(*wait_ctx);
  cancel();
  if (!got.ok()) return Fail(got.error());
  std::cout << "received " << std::string(got->view().begin(), got->view().end()) << std::endl;
  (*channel)->Close().IgnoreError();
  (*link)->Close().IgnoreError();
  return 0;
}

}  // namespace
}  // namespace kestry

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "serve") return kestry::Serve();
  if (argc >= 2 && std::string_view(argv[1]) == "link") return kestry::RunLink(argc, argv);
  std::cerr << "usage: nativelink_driver serve | link --role R --secret HEX" << std::endl;
  return 2;
}
