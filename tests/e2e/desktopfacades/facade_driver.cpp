// Test-only driver for the desktop facades' end-to-end suites. Not shipped.
//
//   facade_driver serve [--tls CERT KEY] [--port N]
//     runs the fake issuer and rendezvous service on 127.0.0.1 (over TLS
//     with the given certificate), prints "origin <url>" and serves until
//     standard input ends; a line "connections" answers "connections <n>",
//     the sockets open to it right now.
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
//     "frame" as base64, Frame (id, after) -> the frame decoded and compared
//     with the test picture: "sequence", "codec", "width", "height", "key",
//     "match" (exact for raw and PNG, close for JPEG; absent when the codec
//     is not decoded here) or {"ok": true} with nothing when no frame fits,
//     Stop (id), Close.
//   facade_driver provider [width height [quarters]]
//     provides "screen" or "remote" through its own pairing manager, with a
//     moving test picture (320 x 180 unless given) as the capture source and a recording driver as
//     the remote-input driver ("quarters": four flat quarters, red, green,
//     blue and white, with a 16 x 16 corner that changes every picture, for
//     a viewer that checks the colours it shows): Provide (feature, endpoint), State (id),
//     ConfirmWords (id, code), Approve (id), Stop (id), Calls -> "calls" (the
//     driver's calls so far), Close; and a terminal: ProvideTerminal ->
//     "link", an SSH terminal offered over a link of its own with a test
//     shell on a pseudo-terminal behind it (one at a time), TerminalState ->
//     "ended", "error", "starts".
//   facade_driver both [width height]
//     a provider and a viewer in this one process (the in-process anchor of
//     the bench): each command goes to the viewer when its "side" is
//     "viewer", to the provider otherwise.
#include <png.h>
#include <signal.h>
#include <stdio.h>
// jpeglib.h uses size_t and FILE without including their headers.
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/controllerclient/controllerclient.h"
#include "internal/desktopcapture/desktopcapture.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/networkclient/networkclient.h"
#include "internal/payload/payload.h"
#include "internal/screenvideo/encoder.h"
#include "internal/screenvideo/screenvideo.h"
#include "internal/signaling/signaling.h"
#include "internal/sshterminal/testing.h"
#include "internal/terminalsession/terminalsession.h"
#include "internal/testsupport/fake_services.h"
#include "internal/testsupport/recording_driver.h"
#include "tests/e2e/desktoppairing/serve_options.h"

namespace kestry {
namespace {

namespace json = base::json;

const base::Error ErrCommandInvalid = base::Error::New("DRIVER_COMMAND_INVALID");

int Serve(int argc, char** argv) {
  auto options = e2e::ServeOptions(argc, argv, 2);
  if (!options.ok()) {
    std::cerr << "error " << options.error().text() << std::endl;
    return 2;
  }
  auto services = testsupport::FakeServices::Start(*options);
  if (!services.ok()) {
    std::cerr << "error " << services.error().text() << std::endl;
    return 1;
  }
  std::cout << "origin " << (*services)->Origin() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "connections") {
      std::cout << "connections " << (*services)->OpenConnections() << std::endl;
    }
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

// Picture t of a w x h source; its first pixel carries t so that a viewer
// can rebuild the picture a frame came from.
base::Bytes Picture(int64_t w, int64_t h, uint32_t t) {
  base::Bytes p(static_cast<size_t>(4 * w * h));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* px = &p[static_cast<size_t>(4 * (y * w + x))];
      px[0] = uint8_t((x * 3 + t * 5) & 0xFF);
      px[1] = uint8_t((y * 2 + t) & 0xFF);
      px[2] = uint8_t(((x / 16 + y / 16 + t) % 2) * 180);
      px[3] = 255;
    }
  }
  p[0] = uint8_t(t), p[1] = uint8_t(t >> 8), p[2] = uint8_t(t >> 16);
  return p;
}

class MovingSource : public desktopcapture::CaptureSource {
 public:
  MovingSource(int64_t width, int64_t height) : width_(width), height_(height) {}
  base::Result<desktopcapture::Bounds> ResolveBounds(std::string_view) override {
    return desktopcapture::Bounds{0, 0, width_, height_};
  }
  base::Result<desktopcapture::Frame> Read(std::string_view, int64_t w, int64_t h) override {
    return desktopcapture::Frame{Picture(w, h, tick_++), w, h};
  }

 private:
  const int64_t width_, height_;
  std::atomic<uint32_t> tick_{0};
};

// Four flat quarters a viewer can check after any resampling; the top left
// corner changes so that the provider never counts the screen as idle.
class QuartersSource : public desktopcapture::CaptureSource {
 public:
  QuartersSource(int64_t width, int64_t height) : width_(width), height_(height) {}
  base::Result<desktopcapture::Bounds> ResolveBounds(std::string_view) override {
    return desktopcapture::Bounds{0, 0, width_, height_};
  }
  base::Result<desktopcapture::Frame> Read(std::string_view, int64_t w, int64_t h) override {
    static const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    const uint32_t t = tick_++;
    base::Bytes p(static_cast<size_t>(4 * w * h));
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        uint8_t* px = &p[static_cast<size_t>(4 * (y * w + x))];
        const uint8_t* c = colours[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
        const bool corner = x < 16 && y < 16;
        px[0] = corner ? uint8_t(t * 40) : c[0];
        px[1] = corner ? uint8_t(t * 40) : c[1];
        px[2] = corner ? uint8_t(t * 40) : c[2];
        px[3] = 255;
      }
    }
    return desktopcapture::Frame{std::move(p), w, h};
  }

 private:
  const int64_t width_, height_;
  std::atomic<uint32_t> tick_{0};
};

base::Bytes DecodePNG(base::ByteView data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  base::Bytes out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  return out;
}

base::Bytes DecodeJPEG(base::ByteView data) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  // The library's default error exit ends the process; a bad frame then
  // fails the suite through the driver's exit, which is what it should do.
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  base::Bytes out;
  if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    out.resize(static_cast<size_t>(info.output_width) * info.output_height * 4);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = &out[static_cast<size_t>(info.output_scanline) * info.output_width * 4];
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  return out;
}

uint32_t U32(base::ByteView b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// One frame packet checked against the picture it came from.
json::Value CheckFrame(const base::Bytes& packet) {
  json::Value v = Answer(base::Error());
  if (packet.empty()) return v;
  if (packet.size() < 16 ||
      std::string_view(reinterpret_cast<const char*>(packet.data()), 4) != "OVF2") {
    return Answer(base::Error::New("FRAME_PACKET_INVALID"));
  }
  const base::ByteView b(packet);
  const int64_t w = U32(b, 8) >> 16;
  const int64_t h = U32(b, 8) & 0xFFFF;
  const uint8_t codec = packet[12];
  v.Add("sequence", static_cast<int64_t>(U32(b, 4)));
  v.Add("width", w);
  v.Add("height", h);
  v.Add("codec", static_cast<int64_t>(codec));
  v.Add("key", packet[13] != 0);
  const base::ByteView body = b.subspan(16);
  base::Bytes rgba;
  if (codec == screenvideo::CodecRaw) rgba.assign(body.begin(), body.end());
  if (codec == screenvideo::CodecPNG) rgba = DecodePNG(body);
  if (codec == screenvideo::CodecJPEG) rgba = DecodeJPEG(body);
  if (codec != screenvideo::CodecRaw && codec != screenvideo::CodecPNG &&
      codec != screenvideo::CodecJPEG) {
    return v;
  }
  if (rgba.size() != static_cast<size_t>(4 * w * h) || rgba.size() < 4) {
    v.Add("match", false);
    return v;
  }
  if (codec != screenvideo::CodecJPEG) {
    const uint32_t t = rgba[0] | uint32_t(rgba[1]) << 8 | uint32_t(rgba[2]) << 16;
    v.Add("match", rgba == Picture(w, h, t));
    return v;
  }
  // A lossy frame carries no exact tick; the nearest of the recent pictures
  // by mean difference stands for its source.
  double best = 1e9;
  for (uint32_t t = 0; t < 4096; t += 1) {
    const base::Bytes p = Picture(w, h, t);
    double sum = 0;
    for (size_t i = 16; i < p.size(); i += 4 * 7) {
      sum += std::abs(int(p[i]) - int(rgba[i])) + std::abs(int(p[i + 1]) - int(rgba[i + 1]));
    }
    best = std::min(best, sum / double(p.size() / (4 * 7)));
    if (best < 12) break;
  }
  v.Add("match", best < 12);
  return v;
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
  if (op == "Frame" && a.Int("after", &n)) {
    auto frame = c.VideoFrame(id, n);
    if (!frame.ok()) return Answer(frame.error());
    return CheckFrame(*frame);
  }
  if (op == "Stop") return Answer(c.Stop(id));
  return Answer(ErrCommandInvalid);
}

// The providing end of an SSH terminal as a shell host runs it: a session
// link of its own, the terminal profile, then the terminal session with a
// test shell behind it, approved as soon as asked.
class TerminalProvider {
 public:
  TerminalProvider(const nativepairing::Config& config, sshterminal::Backend* backend)
      : secret_(nativepairing::SecretBytes) {
    base::crypto::RandomFill(secret_.mutable_view()).IgnoreError();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    thread_ = std::thread([this, config, backend] {
      base::Error err = run(config, backend);
      std::lock_guard lock(mu_);
      result_ = err;
      ended_ = true;
    });
  }
  ~TerminalProvider() {
    cancel_();
    thread_.join();
  }

  base::Result<std::string> Link(const nativepairing::Config& config) const {
    KESTRY_ASSIGN_OR_RETURN(std::string text, signaling::EncodeInvitationSecret(secret_.view()));
    std::string origin = config.InvitationOrigin->String();
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin + "/ssh#pair.v1." + text;
  }
  // Whether the session has ended, and how.
  std::pair<bool, base::Error> State() {
    std::lock_guard lock(mu_);
    return {ended_, result_};
  }

 private:
  base::Error run(const nativepairing::Config& config, sshterminal::Backend* backend) {
    KESTRY_ASSIGN_OR_RETURN(auto link,
                            nativepairing::ConnectSession(ctx_, config, secret_.view(), true));
    auto channel = payload::Open(*ctx_, link->Peer(), secret_.view(), "initiator");
    if (!channel.ok()) {
      link->Close().IgnoreError();
      return channel.error();
    }
    base::Error err = (*channel)->Send(*ctx_, base::AsBytes(desktoppairing::ProfileTerminal));
    if (!err) {
      auto ack = (*channel)->Incoming().Pop(*ctx_);
      if (!ack.ok()) {
        err = ack.error();
      } else if (base::AsText(ack->view()) != desktoppairing::ProfileAck) {
        err = base::Error::New("DRIVER_PROFILE_REFUSED");
      }
    }
    if (!err) {
      terminalsession::Config c;
      c.Provider = true;
      c.Backend = backend;
      c.Approve = [](const base::ContextPtr&, const terminalsession::Consent&) {
        return base::Error();
      };
      c.Ready = [] {};
      err = terminalsession::Run(ctx_, channel->get(), c);
    }
    (*channel)->Close().IgnoreError();
    link->Close().IgnoreError();
    return err;
  }

  base::SecretBytes secret_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
  base::Error result_;  // guarded by mu_
  std::thread thread_;
};

// The providing side of a screen or remote connection, as a screen provider
// session of the workspace would run it.
class Provider {
 public:
  Provider() {
    desktopconnection::Hooks hooks;
    hooks.remote_driver =
        [this](std::string_view) -> base::Result<std::shared_ptr<remoteinput::Driver>> {
      return std::static_pointer_cast<remoteinput::Driver>(driver_);
    };
    connections_ = desktopconnection::Manager::New(ctx_, hooks);
  }
  ~Provider() {
    terminal_.reset();
    if (pairing_) pairing_->Close();
    connections_->Close();
    pairing_.reset();
    connections_.reset();
  }

  json::Value Run(const std::string& op, const Args& a) {
    std::string id, text;
    if (op == "Close") return Answer(base::Error());
    if (op == "Calls") {
      json::Value v = Answer(base::Error());
      json::Value calls = json::Value::Array();
      for (const std::string& call : driver_->Calls()) calls.Push(call);
      v.Add("calls", std::move(calls));
      return v;
    }
    if (op == "ProvideTerminal") {
      if (auto err = ensurePairing()) return Answer(err);
      terminal_.reset();
      terminal_ = std::make_unique<TerminalProvider>(config_, &backend_);
      auto link = terminal_->Link(config_);
      if (!link.ok()) return Answer(link.error());
      json::Value v = Answer(base::Error());
      v.Add("link", *link);
      return v;
    }
    if (op == "TerminalState") {
      if (!terminal_) return Answer(ErrCommandInvalid);
      auto [ended, err] = terminal_->State();
      json::Value v = Answer(base::Error());
      v.Add("ended", ended);
      v.Add("error", err.text());
      v.Add("starts", static_cast<int64_t>(backend_.Starts()));
      return v;
    }
    if (op == "Provide") {
      std::string feature, endpoint;
      if (!a.Text("feature", &feature) || !a.Text("endpoint", &endpoint)) {
        return Answer(ErrCommandInvalid);
      }
      if (auto err = ensurePairing()) return Answer(err);
      return Snapshot(pairing_->Start(feature, "provide", endpoint, ""));
    }
    if (!a.Text("id", &id) || !pairing_) return Answer(ErrCommandInvalid);
    if (op == "State") return Snapshot(pairing_->State(id));
    if (op == "ConfirmWords" && a.Text("code", &text)) return Answer(pairing_->Confirm(id, text));
    if (op == "Approve") return Answer(connections_->Input(id, "approve", ""));
    if (op == "Stop") return Answer(pairing_->Stop(id));
    return Answer(ErrCommandInvalid);
  }

 private:
  base::Error ensurePairing() {
    if (pairing_) return base::Error();
    KESTRY_ASSIGN_OR_RETURN(nativepairing::Config config, nativepairing::ConfigFromOrigins());
    KESTRY_ASSIGN_OR_RETURN(config.Issuers, nativepairing::LoadKeys(ctx_, &*config.Issuer));
    config_ = config;
    pairing_ = desktoppairing::Manager::New(ctx_, connections_.get(), config);
    return base::Error();
  }

  nativepairing::Config config_;
  sshterminal::testing::PtyBackend backend_;
  std::unique_ptr<TerminalProvider> terminal_;

  base::ContextPtr ctx_ = base::Background();
  std::shared_ptr<testsupport::RecordingWheelDriver> driver_ =
      std::make_shared<testsupport::RecordingWheelDriver>();
  std::unique_ptr<desktopconnection::Manager> connections_;
  std::unique_ptr<desktoppairing::Manager> pairing_;
};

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
  if (mode == "serve") return Serve(argc, argv);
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
  // The encoder program's start-up can take seconds on a loaded machine,
  // longer than the product's watchdog allows a first frame; a provider run
  // by a test gives it room.
  if (mode == "provider" || mode == "both") {
    screenvideo::SetEncodeWatchdogForTesting(std::chrono::seconds(30));
  }
  if (mode == "provider") {
    const int64_t width = argc > 3 ? std::atoll(argv[2]) : 320;
    const int64_t height = argc > 3 ? std::atoll(argv[3]) : 180;
    if (argc > 4 && std::string_view(argv[4]) == "quarters") {
      desktopcapture::SetCaptureSourceForTesting(std::make_shared<QuartersSource>(width, height));
    } else {
      desktopcapture::SetCaptureSourceForTesting(std::make_shared<MovingSource>(width, height));
    }
    auto provider = std::make_unique<Provider>();
    const int rc = Loop([&](const std::string& op, const Args& a) { return provider->Run(op, a); });
    provider.reset();
    desktopcapture::SetCaptureSourceForTesting(nullptr);
    return rc;
  }
  if (mode == "both") {
    const int64_t width = argc > 3 ? std::atoll(argv[2]) : 320;
    const int64_t height = argc > 3 ? std::atoll(argv[3]) : 180;
    desktopcapture::SetCaptureSourceForTesting(std::make_shared<MovingSource>(width, height));
    auto provider = std::make_unique<Provider>();
    auto viewer = controllerclient::Controller::NewController();
    const int rc = Loop([&](const std::string& op, const Args& a) {
      std::string side;
      a.Text("side", &side);
      return side == "viewer" ? RunViewer(*viewer, op, a) : provider->Run(op, a);
    });
    viewer->Close();
    viewer.reset();
    provider.reset();
    desktopcapture::SetCaptureSourceForTesting(nullptr);
    return rc;
  }
  std::cerr << "usage: facade_driver serve | network | viewer | provider | both" << std::endl;
  return 2;
}
