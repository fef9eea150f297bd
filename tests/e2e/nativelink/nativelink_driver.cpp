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
//   nativelink_driver words --role creator|joiner --words "<three words>"
//     three-word pairing over a temporary link: the creator approves a fresh
//     secret and prints "code <digits>" and "secret <hex>"; the joiner
//     prints "verification", reads codes from standard input, one a line,
//     prints "attempts <remaining>" for each refused one and "secret <hex>"
//     once one is right. A side whose attempts run out prints "exhausted"
//     and exits 1; the creator then first waits for its standard input to
//     end, so the joiner hears the last refusal before the link goes.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/payload/payload.h"
#include "internal/shortpairing/session.h"
#include "internal/shortpairing/shortpairing.h"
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

// The configuration every native link of the driver uses.
base::Result<nativepairing::Config> LoadConfig(long setup_ms) {
  KESTRY_ASSIGN_OR_RETURN(nativepairing::Config config, nativepairing::ConfigFromOrigins());
  if (setup_ms > 0) config.Timings.PersistentSetup = std::chrono::milliseconds(setup_ms);
  KESTRY_ASSIGN_OR_RETURN(config.Issuers,
                          nativepairing::LoadKeys(base::Background(), &*config.Issuer));
  return config;
}

// The session is polled, as its callers do; "exhausted" is a phase the
// session stays in, so it ends the wait as well.
bool WaitPhase(shortpairing::Session& session, std::string_view phase) {
  while (!session.Done().IsSet()) {
    const std::string now = session.State().Phase;
    if (now == phase) return true;
    if (now == "exhausted") return false;
    (void)session.Done().WaitFor(std::chrono::milliseconds(20));
  }
  return session.State().Phase == phase;
}

int RunWords(int argc, char** argv) {
  std::string role, words;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--role") {
      role = argv[i + 1];
    } else if (flag == "--words") {
      words = argv[i + 1];
    } else {
      return Fail(base::Error::New("unknown flag " + std::string(flag)));
    }
  }
  const bool creator = role == "creator";
  auto config = LoadConfig(0);
  if (!config.ok()) return Fail(config.error());
  auto locator = shortpairing::LocatorSecret(words);
  if (!locator.ok()) return Fail(locator.error());
  auto ctx = base::Background();
  auto link = nativepairing::Connect(ctx, *config, locator->view(), creator);
  if (!link.ok()) return Fail(link.error());
  auto session = shortpairing::Session::Attach(ctx, creator, words, (*link)->Peer());
  if (!session.ok()) return Fail(session.error());
  shortpairing::Session& s = **session;
  auto ended = [&] {
    base::Error err = s.Err();
    const std::string phase = s.State().Phase;
    if (!err && phase == "exhausted") {
      std::cout << "exhausted" << std::endl;
      if (creator) {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
      }
      s.Close();
      (*link)->Close().IgnoreError();
      return 1;
    }
    s.Close();
    (*link)->Close().IgnoreError();
    return Fail(err ? err : base::Error::New("session ended in " + phase));
  };
  if (creator) {
    if (!WaitPhase(s, "approval")) return ended();
    base::Bytes secret = *base::crypto::RandomBytes(32);
    if (base::Error err = s.Approve(secret, "ssh")) return Fail(err);
    std::cout << "code " << s.State().VerificationCode << std::endl;
    std::cout << "secret " << base::HexEncode(secret) << std::endl;
    if (!WaitPhase(s, "completed")) return ended();
  } else {
    if (!WaitPhase(s, "verification")) return ended();
    std::cout << "verification" << std::endl;
    std::string code;
    bool completed = false;
    bool exhausted = false;
    while (!completed && !exhausted && std::getline(std::cin, code)) {
      const int attempts = s.State().AttemptsRemaining;
      if (base::Error err = s.Confirm(code)) return Fail(err);
      // Until the secret arrives, the session ends, or the code was refused.
      while (!s.Done().IsSet()) {
        shortpairing::Snapshot st = s.State();
        if (st.Phase == "completed") {
          completed = true;
          break;
        }
        if (st.Phase == "exhausted") {
          exhausted = true;
          break;
        }
        if (st.Phase == "verification" && st.AttemptsRemaining < attempts) {
          std::cout << "attempts " << st.AttemptsRemaining << std::endl;
          break;
        }
        (void)s.Done().WaitFor(std::chrono::milliseconds(20));
      }
      if (s.Done().IsSet()) break;
    }
    if (exhausted) return ended();
    auto delivered = s.TakeSecret();
    if (!delivered.ok()) return ended();
    std::cout << "secret " << base::HexEncode(delivered->Secret.view()) << std::endl;
  }
  s.Close();
  (*link)->Close().IgnoreError();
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
  auto config = LoadConfig(setup_ms);
  if (!config.ok()) return Fail(config.error());
  auto ctx = base::Background();

  const bool creator = role == "creator";
  auto link = nativepairing::ConnectPersistent(ctx, *config, *secret, creator);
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
  if (argc >= 2 && std::string_view(argv[1]) == "words") return kestry::RunWords(argc, argv);
  std::cerr << "usage: nativelink_driver serve | link --role R --secret HEX" << std::endl;
  return 2;
}
