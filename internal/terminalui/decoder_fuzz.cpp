// Feeds arbitrary terminal input to the workspace's decoder, with the clock
// stepping so the escape, sequence and paste time-outs fire, and draws after
// every few steps: nothing may crash, and every frame has exactly one row a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/terminalui/chat/chat.h"
#include "internal/terminalui/media/mediasession.h"
#include "internal/terminalui/ssh/sshsession.h"
#include "internal/terminalui/workspace.h"

using kestry::terminalui::InputOutcome;
using kestry::terminalui::Workspace;

namespace kestry::terminalui {

namespace {

// What every network operation of the harness answers.
const base::Error ErrNoNetwork = base::Error::New("FUZZ_NO_NETWORK");

// An SSH or TCP start typed by the fuzzer meets a controller that refuses
// everything: the decoder is under test here, not the network.
class refusingController : public sshController {
 public:
  base::Error Approve(std::string_view) override { return refused(); }
  void Close() override {}
  base::Error ConfigurePorts(std::string_view, std::string_view) override { return refused(); }
  base::Error ConfirmWords(std::string_view, std::string_view) override { return refused(); }
  base::Result<desktopconnection::TerminalOutput> ReadTerminal(std::string_view,
                                                               uint64_t) override {
    return refused();
  }
  base::Error ResizeTerminal(std::string_view, int, int) override { return refused(); }
  base::Error SendTerminal(std::string_view, base::ByteView) override { return refused(); }
  base::Error SetContentPreview(std::string_view, std::string_view, bool) override {
    return refused();
  }
  base::Result<pairingSnapshot> StartFeature(std::string_view, std::string_view, std::string_view,
                                             std::string_view) override {
    return refused();
  }
  base::Result<pairingSnapshot> State(std::string_view) override { return refused(); }
  base::Error Stop(std::string_view) override { return refused(); }

 private:
  static base::Error refused() { return ErrNoNetwork; }
};

class refusingViewer : public mediaController {
 public:
  base::Error ApproveViewer(std::string_view) override { return refused(); }
  void Close() override {}
  base::Error ConfigureVideo(std::string_view, const screenvideo::Options&) override {
    return refused();
  }
  base::Error ConfirmWords(std::string_view, std::string_view) override { return refused(); }
  base::Result<std::string> Join(std::string_view, std::string_view) override { return refused(); }
  base::Error SendRemoteInput(std::string_view, std::string_view) override { return refused(); }
  base::Result<std::string> State(std::string_view) override { return refused(); }
  base::Error Stop(std::string_view) override { return refused(); }
  base::Result<base::Bytes> VideoFrame(std::string_view, int64_t) override { return refused(); }

 private:
  static base::Error refused() { return ErrNoNetwork; }
};

}  // namespace

}  // namespace kestry::terminalui

static void draw(Workspace& ws) {
  std::string out;
  ws.draw(out);
  if (ws.ui().previous.size() != static_cast<size_t>(ws.ui().height)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestry::base::TimePoint now{};
  Workspace ws([&] { return now; });
  // Every back end refuses: the decoder is under test here, not the network.
  ws.hooks().newSSHController = [] {
    return std::make_unique<kestry::terminalui::refusingController>();
  };
  ws.hooks().newMediaController = [] {
    return std::make_unique<kestry::terminalui::refusingViewer>();
  };
  ws.hooks().openChat = [](const kestry::base::ContextPtr&)
      -> kestry::base::Result<std::unique_ptr<kestry::terminalui::terminalChatEngine>> {
    return kestry::terminalui::ErrNoNetwork;
  };
  ws.ui().width = 64 + (size > 0 ? data[0] % 160 : 0);
  ws.ui().height = 18 + (size > 1 ? data[1] % 50 : 0);
  for (size_t i = 2; i < size; ++i) {
    // 0xFF steps the clock instead of being decoded: past every time-out.
    if (data[i] == 0xFF) {
      now += std::chrono::milliseconds(1500);
      ws.decoderTimeouts();
      continue;
    }
    if (ws.decodeByte(data[i]) == InputOutcome::kQuit) break;
    now += std::chrono::milliseconds(7);
    ws.decoderTimeouts();
    // Drawing is the slow part; a page every few bytes still sees each state.
    if (i % 16 == 0) draw(ws);
  }
  draw(ws);
  return 0;
}
