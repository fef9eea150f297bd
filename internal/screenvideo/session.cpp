#include "internal/screenvideo/session.h"

namespace kestry::screenvideo {

base::Error Run(const base::ContextPtr& ctx, Channel& channel, bool provider,
                std::string_view source, OptionsFunc options, ActiveFunc active, FrameFunc frame,
                StatsFunc stats, bool remote, const Timings& timings) {
  KESTRY_RETURN_IF_ERROR(negotiate(ctx, channel, provider, remote, timings));
  std::string src(source);
  if (!options) options = DefaultOptions;
  if (!provider) {
    auto forward = [&stats](Stats s) {
      if (stats) stats(s);
    };
    return runReadyWithEpoch(ctx, channel, false, src, options, active, frame, forward, remote,
                             nullptr, nullptr, nullptr, timings);
  }
  auto reader = std::make_shared<desktopcapture::Reader>();
  BoundsFunc bounds = [](const std::string& s) { return desktopcapture::ResolveBounds(s); };
  CaptureFunc capture = [reader](const std::string& s, int64_t w, int64_t h) {
    return reader->Read(s, w, h);
  };
  auto run = [&](const std::function<void(Stats)>& publish) {
    return runReadyWithEpoch(ctx, channel, true, src, options, active, frame, publish, remote,
                             bounds, capture, nullptr, timings);
  };
  // No accelerated capture back end here, so no telemetry to observe.
  auto observe = []() -> std::shared_ptr<const GPUCaptureTelemetry> { return nullptr; };
  return withProviderTelemetry(
      run, observe, [reader] { reader->Close(); }, stats);
}

}  // namespace kestry::screenvideo
