// Test-only driver for the desktop facades' end-to-end suites. Not shipped.
//
//   facade_driver serve
//     runs the fake issuer and rendezvous service on 127.0.0.1, prints
//     "origin <url>" and serves until standard input ends.
//   facade_driver network | viewer
//     owns one network-client or viewer facade built from the service
//     origins of the environment, reads one JSON command a line from
//     standard input and answers each with one JSON line: {"ok": true, ...}
//     with the operation's result, or {"error": "<code>"}. A line that is
//     not a command answers {"error": "DRIVER_COMMAND_INVALID"}. The
//     facade is closed when standard input ends.
//
// Commands: {"op": <name>, ...arguments by the parameter's name}:
//   network: StartFeature (feature, action, endpoint, input), State (id),
//     ConfirmWords (id, code), Approve (id), ConfigurePorts (id, ports as
//     JSON text), SetContentPreview (id, target, enabled), ReadTerminal (id,
//     after) -> "output", SendTerminal (id, data as base64), ResizeTerminal
//     (id, columns, rows), Stop (id), Close.
//   viewer: Join (feature, invitation) -> "id", State (id) -> "state",
//     ConfirmWords, ApproveViewer (id), ConfigureVideo (id, options object),
//     SendRemoteInput (id, event as JSON text), VideoFrame (id, after) ->
//     "frame" as base64, Stop (id), Close.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/controllerclient/controllerclient.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/networkclient/networkclient.h"
#include "internal/testsupport/fake_services.h"

namespace kestry {
namespace {

namespace json = base::json;

const base::Error ErrCommandInvalid = base::Error::New("DRIVER_COMMAND_INVALID");

int Serve() {
  auto services = testsupport::FakeServices::Start({});
  if (!services.ok()) {
    std::cerr << "error " << services.error().text() << std::endl;
    return 1;
  }
  std::cout << "origin " << (*services)->Origin() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// The arguments of one command, read loosely by name.
class Args {
 public:
  explicit Args(const json::Value& v) : v_(v) {}
  bool Text(std::string_view key, std::string* out) const {
    const json::Value* m = v_.Find(key);
    if (!m || m->kind() != json::Value::Kind::kString) return false;
    *out = m->AsString();
    return true;
  }
  bool Int(std::string_view key, int64_t* out) const {
    const json::Value* m = v_.Find(key);
    if (!m || m->kind() != json::Value::Kind::kNumber) return false;
    auto n = m->ToInt64();
    if (!n.ok()) return false;
    *out = *n;
    return true;
  }
  bool Bool(std::string_view key, bool* out) const {
    const json::Value* m = v_.Find(key);
    if (!m || m->kind() != json::Value::Kind::kBool) return false;
    *out = m->AsBool();
    return true;
  }
  const json::Value* Raw(std::string_view key) const { return v_.Find(key); }

 private:
  const json::Value& v_;
};

json::Value Answer(const base::Error& err) {
  json::Value out = json::Value::Object();
  if (err) {
    out.Add("error", err.text());
  } else {
    out.Add("ok", true);
  }
  return out;
}

json::Value Snapshot(const base::Result<desktoppairing::Snapshot>& s) {
  if (!s.ok()) return Answer(s.error());
  json::Value out = Answer(base::Error());
  out.Add("snapshot", desktoppairing::ToJSON(*s));
  return out;
}

json::Value RunNetwork(networkclient::Client& c, const std::string& op, const Args& a) {
  std::string id, text, more;
  int64_t n = 0, m = 0;
  bool flag = false;
  if (op == "Close") {
    c.Close();
    return Answer(base::Error());
  }
  if (op == "StartFeature") {
    std::string feature, action, endpoint, input;
    if (!a.Text("feature", &feature) || !a.Text("action", &action))
      return Answer(ErrCommandInvalid);
    a.Text("endpoint", &endpoint);
    a.Text("input", &input);
    return Snapshot(c.StartFeature(feature, action, endpoint, input));
  }
  if (!a.Text("id", &id)) return Answer(ErrCommandInvalid);
  if (op == "State") return Snapshot(c.State(id));
  if (op == "ConfirmWords" && a.Text("code", &text)) return Answer(c.ConfirmWords(id, text));
  if (op == "Approve") return Answer(c.Approve(id));
  if (op == "ConfigurePorts" && a.Text("ports", &text)) return Answer(c.ConfigurePorts(id, text));
  if (op == "SetContentPreview" && a.Text("target", &text) && a.Bool("enabled", &flag)) {
    return Answer(c.SetContentPreview(id, text, flag));
  }
  if (op == "ReadTerminal" && a.Int("after", &n) && n >= 0) {
    auto out = c.ReadTerminal(id, static_cast<uint64_t>(n));
    if (!out.ok()) return Answer(out.error());
    json::Value v = Answer(base::Error());
    auto parsed = json::ReadStrict(desktopconnection::TerminalOutputJSON(*out));
    if (parsed.ok()) v.Add("output", std::move(*parsed));
    return v;
  }
  if (op == "SendTerminal" && a.Text("data", &text)) {
    auto data = base::Base64StdDecode(text);
    if (!data.ok()) return Answer(ErrCommandInvalid);
    return Answer(c.SendTerminal(id, *data));
  }
  if (op == "ResizeTerminal" && a.Int("columns", &n) && a.Int("rows", &m)) {
    return Answer(c.ResizeTerminal(id, n, m));
  }
  if (op == "Stop") return Answer(c.Stop(id));
  return Answer(ErrCommandInvalid);
}

json::Value RunViewer(controllerclient::Controller& c, const std::string& op, const Args& a) {
  std::string id, text;
  int64_t n = 0;
  if (op == "Close") {
    c.Close();
    return Answer(base::Error());
  }
  if (op == "Join") {
    std::string feature, invitation;
    if (!a.Text("feature", &feature) || !a.Text("invitation", &invitation)) {
      return Answer(ErrCommandInvalid);
    }
    auto joined = c.Join(feature, invitation);
    if (!joined.ok()) return Answer(joined.error());
    json::Value v = Answer(base::Error());
    v.Add("id", *joined);
    return v;
  }
  if (!a.Text("id", &id)) return Answer(ErrCommandInvalid);
  if (op == "State") {
    auto state = c.State(id);
    if (!state.ok()) return Answer(state.error());
    json::Value v = Answer(base::Error());
    auto parsed = json::ReadStrict(*state);
    if (parsed.ok()) v.Add("state", std::move(*parsed));
    return v;
  }
  if (op == "ConfirmWords" && a.Text("code", &text)) return Answer(c.ConfirmWords(id, text));
  if (op == "ApproveViewer") return Answer(c.ApproveViewer(id));
  if (op == "ConfigureVideo") {
    const json::Value* o = a.Raw("options");
    if (!o || o->kind() != json::Value::Kind::kObject) return Answer(ErrCommandInvalid);
    Args opts(*o);
    screenvideo::Options options;
    opts.Bool("hdr", &options.HDR);
    opts.Bool("automatic", &options.Automatic);
    opts.Text("compression", &options.Compression);
    opts.Int("fps", &options.FPS);
    opts.Int("maxHeight", &options.MaxHeight);
    opts.Int("bitrateMbps", &options.BitrateMbps);
    return Answer(c.ConfigureVideo(id, options));
  }
  if (op == "SendRemoteInput" && a.Text("event", &text)) return Answer(c.SendRemoteInput(id, text));
  if (op == "VideoFrame" && a.Int("after", &n)) {
    auto frame = c.VideoFrame(id, n);
    if (!frame.ok()) return Answer(frame.error());
    json::Value v = Answer(base::Error());
    v.Add("frame", base::Base64StdEncode(*frame));
    return v;
  }
  if (op == "Stop") return Answer(c.Stop(id));
  return Answer(ErrCommandInvalid);
}

template <typename Run>
int Loop(Run run) {
  std::string line;
  while (std::getline(std::cin, line)) {
    json::Value out;
    auto command = json::ReadStrict(line);
    std::string op;
    if (!command.ok() || command->kind() != json::Value::Kind::kObject ||
        !Args(*command).Text("op", &op)) {
      out = Answer(ErrCommandInvalid);
    } else {
      out = run(op, Args(*command));
    }
    std::cout << json::Write(out) << std::endl;
  }
  return 0;
}

}  // namespace
}  // namespace kestry

int main(int argc, char** argv) {
  using namespace kestry;
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve();
  if (mode == "network") {
    auto client = networkclient::Client::New();
    const int rc =
        Loop([&](const std::string& op, const Args& a) { return RunNetwork(*client, op, a); });
    client->Close();
    return rc;
  }
  if (mode == "viewer") {
    auto viewer = controllerclient::Controller::NewController();
    const int rc =
        Loop([&](const std::string& op, const Args& a) { return RunViewer(*viewer, op, a); });
    viewer->Close();
    return rc;
  }
  std::cerr << "usage: facade_driver serve | network | viewer" << std::endl;
  return 2;
}
