/*
 * Runs one screen video session from handshake to end. The handshake comes first and an error
 * there returns at once; after it both roles fill a readyRun and enter the same loop. A provider
 * is additionally given a capture reader and runs inside withProviderTelemetry, which supplies the
 * loop's statistics callback and closes the reader.
 */
#include "internal/screenvideo/session.h"

#include <utility>

namespace kestry::screenvideo {

base::Error Run(const base::ContextPtr& ctx, Channel& channel, bool provider,
                std::string_view source, OptionsFunc options, ActiveFunc active, FrameFunc frame,
                StatsFunc stats, bool remote, const Timings& timings) {
  KESTRY_RETURN_IF_ERROR(negotiate(ctx, channel, provider, remote, timings));
  if (!options) options = DefaultOptions;
  readyRun run;
  run.provider = provider;
  run.source = std::string(source);
  run.options = std::move(options);
  run.active = std::move(active);
  run.frame = std::move(frame);
  run.timings = timings;
  if (!provider) {
    run.stats = [&stats](Stats s) {
      if (stats) stats(s);
    };
    return runReadyWithEpoch(ctx, channel, run);
  }
  // Shared by the capture callback and the close callback, so closing acts on the very reader that
  // captured.
  auto reader = std::make_shared<desktopcapture::Reader>();
  run.boundsOf = [](const std::string& s) { return desktopcapture::ResolveBounds(s); };
  run.capture = [reader](const std::string& s, int64_t w, int64_t h) {
    return reader->Read(s, w, h);
  };
  // Sets run.stats only when called, because the publish function exists only once
  // withProviderTelemetry passes it in.
  auto ready = [&](const std::function<void(Stats)>& publish) {
    run.stats = publish;
    return runReadyWithEpoch(ctx, channel, run);
  };
  // No accelerated capture back end here, so no telemetry to observe.
  auto observe = []() -> std::shared_ptr<const GPUCaptureTelemetry> { return nullptr; };
  return withProviderTelemetry(
      ready, observe, [reader] { reader->Close(); }, stats);
}

}  // namespace kestry::screenvideo
