// Test-only driver for the desktop pairing end-to-end suites. Not shipped.
//
//   desktoppairing_driver serve [--tls CERT KEY] [--port N]
//     runs the fake issuer and rendezvous service on 127.0.0.1, prints
//     "origin <url>" and serves until standard input ends.
//   desktoppairing_driver pair
//     one pairing manager over one desktop-connection manager, configured
//     from the service-origin variables (issuer keys loaded once). Reads one
//     JSON command a line and writes one JSON line for each:
//       {"op":"start","mode","action","endpoint","input"}
//       {"op":"state","id"}   {"op":"confirm","id","value"}
//       {"op":"input","id","kind","value"}   {"op":"stop","id"}
//     answering {"error": text, "snapshot": the pairing snapshot or null}.
//     Ends (closing everything) when standard input ends.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/testsupport/fake_services.h"
#include "tests/e2e/desktoppairing/serve_options.h"

namespace kestry {
namespace {

namespace json = base::json;

int Fail(const base::Error& err) {
  std::cerr << "error " << err.text() << std::endl;
  return 1;
}

int Serve(int argc, char** argv) {
  auto options = e2e::ServeOptions(argc, argv, 2);
  if (!options.ok()) return Fail(options.error());
  auto services = testsupport::FakeServices::Start(*options);
  if (!services.ok()) return Fail(services.error());
  std::cout << "origin " << (*services)->Origin() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

std::string Member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->kind() == json::Value::Kind::kString ? m->AsString() : std::string();
}

void Answer(const base::Error& err, const base::Result<desktoppairing::Snapshot>* snap) {
  json::Value out = json::Value::Object();
  out.Add("error", err ? err.text() : std::string());
  out.Add("snapshot", snap && snap->ok() ? desktoppairing::ToJSON(**snap) : json::Value::Null());
  std::cout << json::Write(out) << std::endl;
}

int Pair() {
  auto loaded = nativepairing::ConfigFromOrigins();
  if (!loaded.ok()) return Fail(loaded.error());
  nativepairing::Config config = std::move(*loaded);
  auto keys = nativepairing::LoadKeys(base::Background(), &*config.Issuer);
  if (!keys.ok()) return Fail(keys.error());
  config.Issuers = std::move(*keys);
  auto connections = desktopconnection::Manager::New(nullptr);
  auto pairing = desktoppairing::Manager::New(nullptr, connections.get(), config);
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    auto command = json::ReadStrict(line);
    if (!command.ok() || command->kind() != json::Value::Kind::kObject) {
      Answer(base::Error::New("DRIVER_COMMAND_INVALID"), nullptr);
      continue;
    }
    const std::string op = Member(*command, "op");
    const std::string id = Member(*command, "id");
    if (op == "start") {
      auto s = pairing->Start(Member(*command, "mode"), Member(*command, "action"),
                              Member(*command, "endpoint"), Member(*command, "input"));
      Answer(s.ok() ? base::Error() : s.error(), &s);
    } else if (op == "state") {
      auto s = pairing->State(id);
      Answer(s.ok() ? base::Error() : s.error(), &s);
    } else if (op == "confirm") {
      Answer(pairing->Confirm(id, Member(*command, "value")), nullptr);
    } else if (op == "input") {
      Answer(connections->Input(id, Member(*command, "kind"), Member(*command, "value")), nullptr);
    } else if (op == "stop") {
      Answer(pairing->Stop(id), nullptr);
    } else {
      Answer(base::Error::New("DRIVER_COMMAND_INVALID"), nullptr);
    }
  }
  pairing->Close();
  pairing.reset();
  connections->Close();
  return 0;
}

}  // namespace
}  // namespace kestry

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return kestry::Serve(argc, argv);
  if (mode == "pair") return kestry::Pair();
  std::cerr << "usage: desktoppairing_driver serve [--tls CERT KEY] [--port N] | pair" << std::endl;
  return 2;
}
