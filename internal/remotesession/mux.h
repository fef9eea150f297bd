// The channel that the remote session hands to its video session.
#ifndef KESTRY_INTERNAL_REMOTESESSION_MUX_H_
#define KESTRY_INTERNAL_REMOTESESSION_MUX_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/remotesession/remotesession.h"

namespace kestry::remotesession::detail {

// The channel the video session sees: input events are taken out of its
// incoming messages, sends and optional capabilities go to the caller's.
class Mux final : public screenvideo::BasicChannel,
                  public screenvideo::KeyframeRequesterBinding,
                  public screenvideo::KeyframeRequesterSetter,
                  public screenvideo::VideoConfigurationSource,
                  public screenvideo::HDRReadySource,
                  public screenvideo::HDRReceiveReadySource {
 public:
  // Keeps a reference only, so the channel must outlive the Mux.
  explicit Mux(Channel& channel) : channel_(channel) {}

  // Tries the binding interface first, as it brings its own unbind function. A channel with only a
  // setter gets one made here, which clears the requester.
  std::function<void()> BindVideoKeyframeRequester(std::function<void()> request) override {
    if (auto* b = dynamic_cast<screenvideo::KeyframeRequesterBinding*>(&channel_)) {
      return b->BindVideoKeyframeRequester(std::move(request));
    }
    if (auto* s = dynamic_cast<screenvideo::KeyframeRequesterSetter*>(&channel_)) {
      s->SetVideoKeyframeRequester(std::move(request));
      // Shared by all copies of the returned function, so a repeated unbind cannot clear a
      // requester that was set in the meantime.
      auto once = std::make_shared<std::once_flag>();
      return [s, once] { std::call_once(*once, [s] { s->SetVideoKeyframeRequester(nullptr); }); };
    }
    // Still callable, so the caller can unbind without asking whether anything was bound.
    return [] {};
  }
  // A channel that lacks the interface counts as not ready.
  bool HDRReady() override {
    auto* h = dynamic_cast<screenvideo::HDRReadySource*>(&channel_);
    return h != nullptr && h->HDRReady();
  }
  bool HDRReceiveReady() override {
    auto* h = dynamic_cast<screenvideo::HDRReceiveReadySource*>(&channel_);
    return h != nullptr && h->HDRReceiveReady();
  }
  // The Mux's own queue, not the caller's: a message reaches the video session only once it has
  // been put in here.
  base::Queue<base::SecretBytes>& Incoming() override { return in_; }
  base::Error Send(const base::Context& ctx, base::ByteView m) override {
    return channel_.Send(ctx, m);
  }
  // Drops the unbind function, so the requester stays set until another call replaces it.
  void SetVideoKeyframeRequester(std::function<void()> request) override {
    BindVideoKeyframeRequester(std::move(request));
  }
  std::optional<screenvideo::Options> VideoConfiguration() override {
    auto* v = dynamic_cast<screenvideo::VideoConfigurationSource*>(&channel_);
    // No value means that the channel has no configuration source at all.
    if (v == nullptr) return std::nullopt;
    return v->VideoConfiguration();
  }

  // The same queue as Incoming(), for the side that fills it.
  base::Queue<base::SecretBytes>& In() { return in_; }

 private:
  Channel& channel_;
  base::Queue<base::SecretBytes> in_{kQueueDepth};
};

}  // namespace kestry::remotesession::detail

#endif  // KESTRY_INTERNAL_REMOTESESSION_MUX_H_
