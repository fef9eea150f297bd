// The workspace under a fake viewer facade, for the pty suite: the join
// succeeds at once, the provider approves and negotiates, and one picture of
// four coloured quarters is served as raw RGBA, PNG or JPEG
// (KESTRY_TEST_MEDIA_CODEC "raw", "png" or "jpeg"). Test executable only.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/terminalui/loop.h"
#include "internal/terminalui/media/mediatesting.h"
#include "internal/terminalui/network.h"

namespace kestry::terminalui {
namespace {

// Runs the full-screen workspace with its media controller replaced by a scripted one, so the
// display path can be exercised without a real session. The hook set in main supplies the viewer,
// whose State answers move from approval to active. VideoFrame then serves a packet that
// picturePacket builds from the generated pixels.
constexpr int kWidth = 320;
constexpr int kHeight = 180;

base::Bytes quarters() {
  static const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  base::Bytes px(static_cast<size_t>(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Row half picks 0 or 2 and column half adds 0 or 1: x=200, y=10 gives 1 (green), while
      // x=200, y=100 gives 3 (white).
      const uint8_t* c = colours[(y >= kHeight / 2 ? 2 : 0) + (x >= kWidth / 2 ? 1 : 0)];
      uint8_t* p = &px[(static_cast<size_t>(y) * kWidth + x) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  }
  return px;
}

base::Bytes picturePacket() {
  const char* codec = std::getenv("KESTRY_TEST_MEDIA_CODEC");
  const base::Bytes px = quarters();
  if (codec != nullptr && std::strcmp(codec, "png") == 0) {
    return testing::framePacket(1, 5, kWidth, kHeight, testing::encodePNG(kWidth, kHeight, px));
  }
  if (codec != nullptr && std::strcmp(codec, "jpeg") == 0) {
    return testing::framePacket(1, 4, kWidth, kHeight, testing::encodeJPEG(kWidth, kHeight, px));
  }
  // An unset or unrecognised codec name also ends here, with the pixels unencoded.
  return testing::framePacket(1, 0, kWidth, kHeight, px);
}

class fakeViewer : public mediaController {
 public:
  base::Error ApproveViewer(std::string_view) override { return base::Error(); }
  void Close() override {}
  base::Error ConfigureVideo(std::string_view, const screenvideo::Options&) override {
    return base::Error();
  }
  base::Error ConfirmWords(std::string_view, std::string_view) override { return base::Error(); }
  base::Result<std::string> Join(std::string_view, std::string_view) override {
    return std::string("f00d");
  }
  base::Error SendRemoteInput(std::string_view, std::string_view) override { return base::Error(); }
  base::Result<std::string> State(std::string_view) override {
    // The post-increment makes only the first call on this object report approval; every later one
    // reports the active state, whichever id is passed.
    if (states_++ == 0) return std::string(R"({"phase":"approval"})");
    return testing::activeState();
  }
  base::Error Stop(std::string_view) override { return base::Error(); }
  base::Result<base::Bytes> VideoFrame(std::string_view, int64_t after) override {
    // after=0 gets the picture; after=1 or more gets a successful empty result, not an error.
    if (after >= 1) return base::Bytes();
    return picturePacket();
  }

 private:
  int states_ = 0;
};

}  // namespace
}  // namespace kestry::terminalui

int main() {
  using namespace kestry;
  auto [code, ran] = terminalui::runFullscreenIfTerminal(
      base::Background(), 0, 1, "", nullptr, terminalui::NetworkBackends(),
      [](terminalui::Workspace& ws) {
        // Each controller made here starts with its own zero count, so it goes through approval
        // again.
        ws.hooks().newMediaController = [] { return std::make_unique<terminalui::fakeViewer>(); };
      });
  // Exit status 2 means the interface did not run; otherwise its own code is passed on.
  return ran ? code : 2;
}
