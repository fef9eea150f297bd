// The workspace's screen and remote-control sessions reach the viewer facade
// through this factory; like the SSH/TCP one it lives apart from the
// workspace, which links no network stack of its own.
#include <memory>

#include "internal/controllerclient/controllerclient.h"
#include "internal/terminalui/media/mediasession.h"
#include "internal/terminalui/network.h"

namespace kestry::terminalui {

namespace {

class viewerController : public mediaController {
 public:
  viewerController() : viewer_(controllerclient::Controller::NewController()) {}
  base::Error ApproveViewer(std::string_view id) override { return viewer_->ApproveViewer(id); }
  void Close() override { viewer_->Close(); }
  base::Error ConfigureVideo(std::string_view id, const screenvideo::Options& options) override {
    return viewer_->ConfigureVideo(id, options);
  }
  base::Error ConfirmWords(std::string_view id, std::string_view code) override {
    return viewer_->ConfirmWords(id, code);
  }
  base::Result<std::string> Join(std::string_view feature, std::string_view invitation) override {
    return viewer_->Join(feature, invitation);
  }
  base::Error SendRemoteInput(std::string_view id, std::string_view event_json) override {
    return viewer_->SendRemoteInput(id, event_json);
  }
  base::Result<std::string> State(std::string_view id) override { return viewer_->State(id); }
  base::Error Stop(std::string_view id) override { return viewer_->Stop(id); }
  base::Result<base::Bytes> VideoFrame(std::string_view id, int64_t after) override {
    return viewer_->VideoFrame(id, after);
  }

 private:
  std::unique_ptr<controllerclient::Controller> viewer_;
};

}  // namespace

mediaControllerFactory newMediaController() {
  return [] { return std::make_unique<viewerController>(); };
}

}  // namespace kestry::terminalui
