// A test-only peer program: one end of a screen-video session between two
// processes over real WebRTC peers on 127.0.0.1. Sealed signaling envelopes
// go over stdin/stdout as "<length>\n<envelope JSON>" (the test crosses two
// of these with pipes).
//
//   screen_peer provider|viewer <secret as 64 hex digits> <compression> [frames] [remote]
//
// The provider captures a moving test picture (a capture source only test
// programs install) and runs until the viewer stops the session. The viewer
// takes `frames` checked frames, compares raw and PNG frames with the
// picture they came from, then ends the session cleanly as a connection's
// owner does. Exit status 0 means every check passed; the viewer prints
// "frames <n> codec <c>" on stderr.
//
// With "remote" the two run a remote-control session: the viewer sends a few
// input events and ends with a key still down; the provider applies them to
// a recording driver under a custody slot and prints each driver call
// ("input key KeyA down") and the slot's final status ("custody released").
#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/desktopcapture/desktopcapture.h"
#include "internal/payload/payload.h"
#include "internal/remoteinput/remoteinput.h"
#include "internal/remotesession/remotesession.h"
#include "internal/screenvideo/encoder.h"
#include "internal/screenvideo/option_channel.h"
#include "internal/screenvideo/screenvideo.h"
#include "internal/signaling/signaling.h"
#include "internal/testsupport/blob_pipe.h"
#include "internal/testsupport/recording_driver.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace {

using namespace std::chrono_literals;
using namespace kestry;
using testsupport::ReadBlob;
using testsupport::WriteBlob;

int Fail(const std::string& what, const base::Error& err = base::Error()) {
  fprintf(stderr, "screen_peer: %s %s\n", what.c_str(), err.text().c_str());
  return 1;
}

// Picture t of a w x h source; pixel 0 carries t so the viewer can rebuild it.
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
  base::Result<desktopcapture::Bounds> ResolveBounds(std::string_view) override {
    return desktopcapture::Bounds{0, 0, 320, 180};
  }
  base::Result<desktopcapture::Frame> Read(std::string_view, int64_t w, int64_t h) override {
    return desktopcapture::Frame{Picture(w, h, tick_++), w, h};
  }

 private:
  std::atomic<uint32_t> tick_{0};
};

bool SameAsSource(const base::Bytes& rgba, int64_t w, int64_t h) {
  if (rgba.size() < 4) return false;
  uint32_t t = rgba[0] | (uint32_t(rgba[1]) << 8) | (uint32_t(rgba[2]) << 16);
  return rgba == Picture(w, h, t);
}

base::Bytes DecodePNG(const base::Bytes& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  base::Bytes out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  if (argc < 4) return Fail("usage: provider|viewer <secret hex> <compression> [frames]");
  const bool provider = std::string(argv[1]) == "provider";
  const std::string role = provider ? "initiator" : "joiner";
  const std::string compression = argv[3];
  const int want_frames = argc > 4 ? std::atoi(argv[4]) : 20;
  const bool remote = argc > 5 && std::string(argv[5]) == "remote";
  auto secret = base::HexDecode(argv[2]);
  if (!secret.ok() || secret->size() != 32) return Fail("bad secret");
  auto codec = signaling::NewCodec(*secret, role);
  if (!codec.ok()) return Fail("codec", codec.error());

  webrtcpeer::Options options;
  options.ICEServers = std::vector<std::string>{};
  options.DisableTrickleICE = true;
  auto sink = [&](const base::Context&, const signaling::Signal& s) -> base::Error {
    KESTRY_ASSIGN_OR_RETURN(auto env, (*codec)->Seal(s));
    if (!WriteBlob(signaling::MarshalEnvelope(env))) return base::Error::New("PIPE_WRITE_FAILED");
    return base::Error();
  };
  auto peer = webrtcpeer::New(role, sink, options);
  if (!peer.ok()) return Fail("new", peer.error());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto receive = [&]() -> base::Error {
    std::string text;
    if (!ReadBlob(text)) return base::Error::New("PIPE_READ_FAILED");
    KESTRY_ASSIGN_OR_RETURN(auto env, signaling::UnmarshalEnvelope(text));
    KESTRY_ASSIGN_OR_RETURN(auto sig, (*codec)->Open(env));
    return (*peer)->HandleSignal(*ctx, sig);
  };
  if (provider) {
    if (auto err = (*peer)->Start(*ctx)) return Fail("start", err);
  }
  if (auto err = receive()) return Fail("signal", err);
  auto [state, err] = (*peer)->WaitDirect(*ctx, 0);
  if (err) return Fail("direct", err);
  auto channel = payload::Open(*ctx, *peer, *secret, role);
  if (!channel.ok()) return Fail("payload", channel.error());
  screenvideo::Channel& video = **channel;

  screenvideo::Options want;
  want.Compression = compression;
  want.FPS = 30;
  if (screenvideo::IsTerminalCompression(compression)) want.MaxHeight = 180;
  std::mutex mu;
  screenvideo::Options current = want;
  auto get = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return current;
  };
  int status = 0;
  base::Error result;
  if (provider) {
    // The encoder program's start-up (again after each key-frame request)
    // can take seconds on a loaded machine, longer than the product's
    // watchdog allows one frame; this test is not about that bound.
    screenvideo::SetEncodeWatchdogForTesting(std::chrono::seconds(30));
    desktopcapture::SetCaptureSourceForTesting(std::make_shared<MovingSource>());
    auto options_channel = screenvideo::NewOptionChannel(
        ctx, video,
        [&](const screenvideo::Options& o) {
          std::lock_guard<std::mutex> lock(mu);
          current = o;
          return base::Error();
        },
        get, [] { return true; });
    if (remote) {
      auto custody = remoteinput::NewCustody();
      auto slot = custody->Reserve(ctx);
      if (!slot.ok()) return Fail("reserve", slot.error());
      auto driver = std::make_shared<testsupport::RecordingDriver>();
      result = remotesession::RunVideoWithCustody(ctx, *options_channel, true, "primary", driver,
                                                  nullptr, get, nullptr, nullptr, *slot);
      for (const std::string& call : driver->Calls()) fprintf(stderr, "input %s\n", call.c_str());
      fprintf(stderr, "custody %s\n", (*slot)->Snapshot().status.c_str());
    } else {
      result = screenvideo::Run(ctx, *options_channel, true, "primary", get, nullptr, nullptr,
                                nullptr, false);
    }
    if (!Is(result, screenvideo::ErrStopped)) status = Fail("provider ended", result);
    // The owner's stop message, then a short wait for the peer's.
    options_channel->Send(*ctx, base::AsBytes("OSS1")).IgnoreError();
    options_channel->Close().IgnoreError();
  } else {
    auto [vctx, vcancel] = base::WithCancel(ctx);
    auto options_channel =
        screenvideo::NewOptionChannel(vctx, video, nullptr, get, [] { return true; });
    int frames = 0, bad = 0;
    int last_codec = -1;
    remotesession::SendFunc send;
    int send_failures = 0;
    auto on_frame = [&](const screenvideo::Frame& f) {
      ++frames;
      last_codec = f.Codec;
      if (f.Codec == screenvideo::CodecRaw && !SameAsSource(f.Data, f.Width, f.Height)) ++bad;
      if (f.Codec == screenvideo::CodecPNG && !SameAsSource(DecodePNG(f.Data), f.Width, f.Height)) {
        ++bad;
      }
      if (remote && frames == 3) {
        // Ends with a key down, which the provider must let go of.
        const remotesession::Event events[] = {
            {"move", 100, 200, 0, "", 0, false}, {"key", 0, 0, 0, "KeyA", 0, true},
            {"key", 0, 0, 0, "KeyA", 0, false},  {"button", 7, 8, 0, "", 0, true},
            {"button", 7, 8, 0, "", 0, false},   {"key", 0, 0, 0, "ShiftLeft", 0, true}};
        for (const auto& e : events) {
          if (!send || send(e)) ++send_failures;
        }
      }
      if (frames >= want_frames) vcancel();
    };
    if (remote) {
      result = remotesession::RunVideoWithCustody(
          vctx, *options_channel, false, "", nullptr,
          [&](remotesession::SendFunc s) { send = std::move(s); }, get, on_frame, nullptr, nullptr);
      if (send_failures) status = Fail(std::to_string(send_failures) + " events not sent");
    } else {
      result = screenvideo::Run(vctx, *options_channel, false, "", get, nullptr, on_frame, nullptr,
                                false);
    }
    if (!Is(result, base::ErrCanceled)) status = Fail("viewer ended", result);
    if (bad) status = Fail(std::to_string(bad) + " frames differ from their source");
    fprintf(stderr, "frames %d codec %d\n", frames, last_codec);
    video.Send(*ctx, base::AsBytes("OSS1")).IgnoreError();
    // Up to 750 ms for the provider's own stop message.
    auto [wctx, wcancel] = base::WithTimeout(ctx, 750ms);
    while (true) {
      auto m = (*channel)->Incoming().Pop(*wctx);
      if (!m.ok() || base::AsText(m->view()) == "OSS1") break;
    }
    wcancel();
    options_channel->Close().IgnoreError();
  }
  (*channel)->Close().IgnoreError();
  (*peer)->Close().IgnoreError();
  cancel();
  return status;
}
