#include <atomic>
#include <cmath>
#include <cstring>

#include "internal/screenvideo/encoder.h"
#include "internal/screenvideo/images.h"
#include "internal/screenvideo/internal.h"
#include "internal/screenvideo/session.h"

namespace kestry::screenvideo {

using namespace std::chrono_literals;

namespace {

double MillisSince(base::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - start).count() /
         1000.0;
}

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool RawInputOK(const Frame& f) {
  return f.Codec == CodecRaw && f.Width > 0 && f.Height > 0 && f.Width <= MaxSide &&
         f.Height <= MaxSide && f.Width * f.Height <= MaxPixels &&
         static_cast<int64_t>(f.Data.size()) == 4 * f.Width * f.Height;
}

// State shared by the loop, the acknowledgement reader and the capture
// thread; every field is atomic or has its own lock.
struct Shared {
  std::atomic<uint32_t> sent{0}, acknowledged{0};
  std::atomic<int64_t> rtt{0}, jitter{0};
  std::array<std::atomic<int64_t>, 8> sentAt{};
  std::mutex receiver_mu;
  ReceiverReport report;      // guarded by receiver_mu
  base::TimePoint updated{};  // guarded by receiver_mu
  std::atomic<double> captureScale{1.0};
  std::atomic<bool> gpuEnabled{false};
  std::mutex effective_mu;
  Options effective;  // guarded by effective_mu
  requestEpochState requestEpochs;
  base::TimePoint start = base::Clock::now();
  base::Queue<int> ackWake{1};
  base::Queue<desktopcapture::Frame> captured{1};
  base::Queue<Outcome> captureError{1};
  base::Queue<Outcome> ackError{1};

  int64_t SinceStart() const {
    return std::chrono::nanoseconds(base::Clock::now() - start).count();
  }
};

void Zero(base::Bytes& b) { base::Wipe(b); }

}  // namespace

base::Result<Frame> encodeTerminalJPEG(const Frame& f) {
  if (!RawInputOK(f)) return ErrProtocol;
  auto start = base::Clock::now();
  auto jpeg = images::EncodeJPEG(f.Data, static_cast<int>(f.Width), static_cast<int>(f.Height), 90);
  if (!jpeg.ok() || static_cast<int64_t>(jpeg->size()) > MaxBytes) return ErrProtocol;
  Frame out = f;
  out.Data = std::move(*jpeg);
  out.Codec = CodecJPEG;
  out.Key = true;
  out.Backend += " / JPEG terminal";
  out.EncodeMS += MillisSince(start);
  return out;
}

base::Result<Frame> encodeTerminalPNG(const Frame& f) {
  if (!RawInputOK(f)) return ErrProtocol;
  auto start = base::Clock::now();
  auto png = images::EncodePNG(f.Data, static_cast<int>(f.Width), static_cast<int>(f.Height));
  if (!png.ok()) return png.error();
  Frame out = f;
  out.Key = true;
  if (png->size() < f.Data.size() && static_cast<int64_t>(png->size()) <= MaxBytes) {
    out.Data = std::move(*png);
    out.Codec = CodecPNG;
    out.Backend += " / PNG terminal lossless";
  } else {
    out.Codec = CodecRaw;
    out.Backend += " / RGBA terminal lossless";
  }
  out.EncodeMS += MillisSince(start);
  return out;
}

base::Error runReadyWithEpoch(const base::ContextPtr& parent, Channel& ch, bool provider,
                              const std::string& source, const OptionsFunc& callerOptions,
                              const ActiveFunc& active, const FrameFunc& frame,
                              const std::function<void(Stats)>& stats, bool remote,
                              const BoundsFunc& boundsOf, const CaptureFunc& capture,
                              const AcceleratedCapture& accelerated, const Timings& t) {
  (void)remote;
  if (provider) {
    if (!desktopcapture::ValidSource(source)) return ErrProtocol;
    Options o = callerOptions();
    KESTRY_RETURN_IF_ERROR(o.Validate());
    if (o.Compression != "direct" && !IsTerminalCompression(o.Compression) && !accelerated) {
      auto exe = Executable();
      if (!exe.ok()) return exe.error();
    }
  }
  auto shared = std::make_shared<Shared>();
  shared->effective = autoQuality::preset(1);
  // Named, not a structured binding: lambdas below capture them.
  auto withCancel = base::WithCancel(parent);
  const base::ContextPtr ctx = withCancel.first;
  const base::CancelFunc cancel = withCancel.second;
  auto options = [&callerOptions, shared]() {
    Options o = callerOptions();
    if (!o.Automatic) return o;
    std::lock_guard<std::mutex> lock(shared->effective_mu);
    Options e = shared->effective;
    e.HDR = o.HDR;
    return e;
  };
  std::function<void()> requester = [shared, c = ctx] {
    if (!c->IsDone()) shared->requestEpochs.request();
  };
  std::function<void()> release;
  if (auto* b = dynamic_cast<KeyframeRequesterBinding*>(&ch)) {
    release = b->BindVideoKeyframeRequester(requester);
  } else if (auto* s = dynamic_cast<KeyframeRequesterSetter*>(&ch)) {
    s->SetVideoKeyframeRequester(requester);
    release = [s] { s->SetVideoKeyframeRequester(nullptr); };
  }
  if (active) active();
  if (!provider) {
    base::Error err = viewWithStats(ctx, ch, frame, stats, t);
    if (release) release();
    cancel();
    return err;
  }

  // Acknowledgement reader.
  std::thread ack_reader([&ch, shared, c = ctx, cancel = cancel] {
    uint32_t s = 1;
    for (;;) {
      auto m = recv(*c, ch);
      base::Error err;
      if (!m.ok()) {
        err = m.error();
      } else if (HasTag(m->view(), TagReceiverReport)) {
        auto r = ParseReceiverReport(m->view());
        if (!r.ok()) {
          err = r.error();
        } else {
          std::lock_guard<std::mutex> lock(shared->receiver_mu);
          shared->report = *r;
          shared->updated = base::Clock::now();
          continue;
        }
      } else if (m->size() == 4 && HasTag(m->view(), TagKeyframe)) {
        shared->requestEpochs.request();
        continue;
      } else if (m->size() != 8 || !HasTag(m->view(), TagAck) || ReadU32(m->view(), 4) != s ||
                 shared->sent.load() < s) {
        err = ErrProtocol;
      }
      if (err) {
        shared->ackError.TryPush(Outcome{err}).IgnoreError();
        cancel();
        return;
      }
      int64_t sample = shared->SinceStart() - shared->sentAt[s % 8].load();
      int64_t previous = shared->rtt.load();
      if (sample > 0) {
        shared->rtt.store(sample);
        if (previous > 0) {
          int64_t diff = sample > previous ? sample - previous : previous - sample;
          shared->jitter.store((3 * shared->jitter.load() + diff) / 4);
        }
      }
      shared->acknowledged.store(s);
      shared->ackWake.TryPush(1).IgnoreError();
      if (s == UINT32_MAX) return;
      ++s;
    }
  });

  // Capture thread.
  std::thread capture_thread([&, shared, c = ctx] {
    for (;;) {
      if (c->IsDone()) break;
      if (shared->gpuEnabled.load()) {
        if (base::SleepFor(*c, 20ms)) break;
        continue;
      }
      auto started = base::Clock::now();
      auto bounds = boundsOf(source);
      if (!bounds.ok()) {
        shared->captureError.TryPush(Outcome{bounds.error()}).IgnoreError();
        break;
      }
      Options o = options();
      auto [w, h] = Fit(bounds->Width, bounds->Height, shared->captureScale.load());
      if (o.Compression == "terminal-lossless") {
        std::tie(w, h) = FitTerminalEquivalent(bounds->Width, bounds->Height, o.MaxHeight);
      } else if (o.MaxHeight > 0 && o.MaxHeight < h) {
        std::tie(w, h) = Fit(w, h, static_cast<double>(o.MaxHeight) / static_cast<double>(h));
      }
      auto pic = capture(source, w, h);
      if (!pic.ok()) {
        shared->captureError.TryPush(Outcome{pic.error()}).IgnoreError();
        break;
      }
      if (c->IsDone()) {
        Zero(pic->JPEG);
        break;
      }
      if (auto stale = shared->captured.TryPop()) Zero(stale->JPEG);
      // Only this thread pushes, so the slot just emptied is still free.
      if (shared->captured.TryPush(std::move(*pic))) break;
      Options again = options();
      if (again.FPS <= 0) {
        shared->captureError.TryPush(Outcome{ErrProtocol}).IgnoreError();
        break;
      }
      auto left = std::chrono::nanoseconds(1000000000 / again.FPS) - (base::Clock::now() - started);
      if (left > Duration::zero() && base::SleepFor(*c, left)) break;
    }
    shared->captured.Close();
  });

  frameSender sender(ctx, ch, t);
  std::unique_ptr<Encoder> encoder;
  Options encoder_options;
  int64_t encoder_w = 0, encoder_h = 0;
  uint8_t lastCodec = 255;
  Frame lastMetadata;
  Options lastOptions = options();
  std::string lastCompression = lastOptions.Compression;
  Options costProfile = lastOptions;
  double scale = 1.0;
  int64_t costSum = 0, costSamples = 0;
  auto now = base::Clock::now();
  base::TimePoint adjust = now, window = now, next = now;
  int64_t windowFrames = 0, windowBytes = 0;
  receiverPacer pacer;
  autoQuality quality;
  Duration period = 1s / 30;
  Stats lastStats;
  lastStats.Options = lastOptions;
  lastStats.Scale = 1;
  auto* config = dynamic_cast<VideoConfigurationSource*>(&ch);
  auto* hdr = dynamic_cast<HDRReadySource*>(&ch);
  shared->gpuEnabled.store(static_cast<bool>(accelerated));

  auto sessionError = [&]() -> base::Error {
    if (auto e = shared->ackError.TryPop()) {
      shared->ackError.TryPush(*e).IgnoreError();
      return e->err;
    }
    if (auto e = shared->captureError.TryPop()) {
      shared->captureError.TryPush(*e).IgnoreError();
      return e->err;
    }
    return ctx->Err() ? ctx->Err() : base::ErrCanceled;
  };
  auto receiverSample = [&]() {
    std::lock_guard<std::mutex> lock(shared->receiver_mu);
    return std::make_pair(shared->report, shared->updated);
  };
  auto fillCommon = [&](Stats& s, const Options& o) {
    double secs = std::chrono::duration<double>(base::Clock::now() - window).count();
    if (secs <= 0) secs = 1e-9;
    s.RTTMS = static_cast<double>(shared->rtt.load()) / 1e6;
    s.FPS = static_cast<double>(windowFrames) / secs;
    s.Mbps = static_cast<double>(windowBytes) * 8 / secs / 1e6;
    s.Scale = scale;
    s.JitterMS = static_cast<double>(shared->jitter.load()) / 1e6;
    s.SampledAt = UnixMillisNow();
    s.Options = o;
    if (config) s.RequestedOptions = config->VideoConfiguration();
    s.Delivery = std::make_shared<VideoDeliveryTelemetry>(
        sender.deliverySnapshot(shared->acknowledged.load()));
    if (hdr) {
      s.HDRControl = true;
      s.HDRReady = hdr->HDRReady();
    }
  };
  auto sendStats = [&](const Stats& s) -> base::Error {
    std::string body = std::string(TagStats) + marshalWireStats(s);
    return sendControl(ctx, ch, base::AsBytes(body), t);
  };
  // Ends a statistics window: the record is kept, shown, sent, and the next
  // window starts.
  auto publishStats = [&](const Stats& s) -> base::Error {
    lastStats = s;
    if (stats) stats(s);
    KESTRY_RETURN_IF_ERROR(sendStats(s));
    window = base::Clock::now();
    windowFrames = windowBytes = 0;
    return base::Error();
  };

  base::Error result;
  uint32_t seq = 1;
  for (;;) {
    auto pass_start = base::Clock::now();
    Options fo = options();
    bool long_wait = fo.Compression == "direct" || IsTerminalCompression(fo.Compression) ||
                     lastCodec == 0 || lastCodec == 4 || lastCodec == 5;
    auto stall_at = base::Clock::now() + t.Scaled(long_wait ? t.flight_wait_long : t.flight_wait);
    bool stalled = false;
    for (;;) {
      auto [report, updated] = receiverSample();
      Options lo = options();
      if (lastCodec == 0) lo.Compression = "direct";
      int limit = flightLimit(lo, std::chrono::nanoseconds(shared->rtt.load()), report, updated,
                              base::Clock::now());
      if (shared->sent.load() - shared->acknowledged.load() < static_cast<uint32_t>(limit)) break;
      int which = base::WaitAny({&shared->ackWake, &ctx->Done()}, stall_at);
      if (which == 0) {
        shared->ackWake.TryPop();
        continue;
      }
      if (which < 0) {
        stalled = true;
      }
      break;
    }
    if (stalled) {
      result = ErrPeerStalled;
      break;
    }
    if (ctx->IsDone()) {
      result = sessionError();
      break;
    }
    Options o = options();
    if (auto err = o.Validate()) {
      result = err;
      break;
    }
    if (next > base::Clock::now()) {
      if (base::SleepFor(*ctx, next - base::Clock::now())) {
        result = sessionError();
        break;
      }
    }
    auto work_start = base::Clock::now();
    if (!(o == costProfile) && o.Compression == costProfile.Compression) {
      costSum = costSamples = 0;
      adjust = work_start;
    }
    costProfile = o;
    if (o.Compression != lastCompression) {
      scale = 1.0;
      shared->captureScale.store(1.0);
      costSum = costSamples = 0;
      adjust = work_start;
      lastCompression = o.Compression;
    }
    {
      auto [report, updated] = receiverSample();
      period = pacer.period(o.FPS, report, updated, base::Clock::now());
    }
    next = std::max(next + period, work_start + period);
    if (o.HDR && !shared->gpuEnabled.load()) {
      result = ErrHDRCaptureUnsupported;
      break;
    }
    Frame f;
    if (shared->gpuEnabled.load()) {
      auto bounds = boundsOf(source);
      if (!bounds.ok()) {
        result = bounds.error();
        break;
      }
      auto [w, h] = Fit(bounds->Width, bounds->Height, scale);
      if (o.MaxHeight > 0 && o.MaxHeight < h) {
        std::tie(w, h) = Fit(w, h, static_cast<double>(o.MaxHeight) / static_cast<double>(h));
      }
      auto [epoch, keyOwed] = shared->requestEpochs.attempt(o, w, h);
      auto got = accelerated(*ctx, o, h, keyOwed, epoch);
      if (!got.ok() && Is(got.error(), errNoGPUFrame)) {
        if (keyOwed) shared->requestEpochs.retain(epoch);
        if (auto err = sender.wait()) {
          result = err;
          break;
        }
        base::Bytes idle = base::ToBytes(TagIdle);
        if (auto err = sendControl(ctx, ch, idle, t)) {
          result = err;
          break;
        }
        if (base::Clock::now() - window >= 1s) {
          Stats s;
          s.Idle = true;
          s.SourceHDR = lastMetadata.SourceHDR;
          s.Backend = lastMetadata.Backend;
          fillCommon(s, lastOptions);
          if (auto err = publishStats(s)) {
            result = err;
            break;
          }
        }
        continue;
      }
      if (!got.ok()) {
        if (ctx->IsDone()) {
          result = ctx->Err();
          break;
        }
        if (Is(got.error(), ErrSourceInvalid) || o.HDR) {
          result = got.error();
          break;
        }
        shared->gpuEnabled.store(false);
        if (o.Compression != "direct" && !IsTerminalCompression(o.Compression)) {
          if (epoch != 0) {
            shared->requestEpochs.retain(epoch);
          } else {
            shared->requestEpochs.ensurePending();
          }
        }
        continue;
      }
      f = std::move(*got);
      if (keyOwed && !f.Key) shared->requestEpochs.retain(epoch);
      if (keyOwed && f.Key) shared->requestEpochs.complete(epoch);
      f.Sequence = seq;
      if (f.GPU) {
        auto g = std::make_shared<GPUCaptureTelemetry>(*f.GPU);
        g->MediaSequence = seq;
        f.GPU = g;
      }
    } else {
      auto pic = shared->captured.Pop(*ctx);
      if (!pic.ok()) {
        if (auto e = shared->captureError.TryPop()) {
          result = e->err;
        } else {
          result = sessionError();
        }
        break;
      }
      auto [epoch, keyOwed] = shared->requestEpochs.attempt(o, pic->Width, pic->Height);
      f.Data = std::move(pic->JPEG);
      f.Width = pic->Width;
      f.Height = pic->Height;
      f.Key = true;
      f.Codec = CodecRaw;
      f.Sequence = seq;
      if (o.Compression != "direct" && !IsTerminalCompression(o.Compression)) {
        if (!encoder || keyOwed || encoder_w != f.Width || encoder_h != f.Height ||
            !(encoder_options == o)) {
          if (encoder) encoder->Close();
          encoder.reset();
          auto e = NewEncoder(ctx, f.Width, f.Height, o);
          if (!e.ok()) {
            Zero(f.Data);
            result = e.error();
            break;
          }
          encoder = std::move(*e);
          encoder_w = f.Width;
          encoder_h = f.Height;
          encoder_options = o;
        }
        auto encode_start = base::Clock::now();
        auto vp8 = encoder->Encode(f.Data, f.Width, f.Height);
        Zero(f.Data);
        if (!vp8.ok()) {
          result = vp8.error();
          break;
        }
        vp8->EncodeMS = MillisSince(encode_start);
        if (keyOwed && !vp8->Key) shared->requestEpochs.retain(epoch);
        if (keyOwed && vp8->Key) shared->requestEpochs.complete(epoch);
        f = std::move(*vp8);
        f.Sequence = seq;
      } else {
        if (encoder) {
          encoder->Close();
          encoder.reset();
        }
        if (keyOwed) shared->requestEpochs.complete(epoch);
      }
    }
    if (o.Compression == "terminal" || o.Compression == "terminal-lossless") {
      auto enc = o.Compression == "terminal" ? encodeTerminalJPEG(f) : encodeTerminalPNG(f);
      if (!enc.ok()) {
        result = enc.error();
        break;
      }
      Zero(f.Data);
      f = std::move(*enc);
    }
    double processing_ms =
        std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - work_start)
            .count() /
        1000.0;
    if (auto err = sender.wait()) {
      result = err;
      break;
    }
    shared->sentAt[seq % 8].store(shared->SinceStart());
    shared->sent.store(seq);
    auto shared_frame = std::make_shared<const Frame>(std::move(f));
    if (auto err = sender.start(*ctx, shared_frame)) {
      result = err;
      break;
    }
    if (frame) frame(*shared_frame);
    lastCodec = shared_frame->Codec;
    lastMetadata = *shared_frame;
    lastMetadata.Data.clear();
    lastOptions = o;
    ++windowFrames;
    windowBytes += static_cast<int64_t>(shared_frame->Data.size());

    if (base::Clock::now() - window >= 1s) {
      if (auto err = sender.wait()) {
        result = err;
        break;
      }
      Stats s;
      s.SourceHDR = shared_frame->SourceHDR;
      s.ConvertMS = shared_frame->ConvertMS;
      s.DriverMS = shared_frame->DriverMS;
      s.CaptureWaitMS = shared_frame->CaptureWaitMS;
      s.EncodeMS = shared_frame->EncodeMS;
      s.SourceIntervalMS = shared_frame->SourceIntervalMS;
      s.WorkMS = processing_ms;
      fillCommon(s, o);
      s.GPU = shared_frame->GPU;
      s.PacedFPS = 1e9 / static_cast<double>(std::chrono::nanoseconds(period).count());
      auto [report, updated] = receiverSample();
      s.ReceiverFeedback = updated != base::TimePoint{} && base::Clock::now() - updated < 3s;
      if (s.ReceiverFeedback) {
        s.ReceiverPending = report.Pending;
        s.ReceiverDelayMS = report.DelayMS;
      }
      s.Backend = !shared_frame->Backend.empty()    ? shared_frame->Backend
                  : shared_frame->Codec == CodecVP8 ? "GDI / VP8 CPU"
                                                    : "GDI / RGBA";
      {
        std::lock_guard<std::mutex> lock(shared->effective_mu);
        if (callerOptions().Automatic) {
          shared->effective = quality.observe(s);
        } else {
          quality.reset();
          shared->effective = quality.options();
        }
      }
      if (auto err = publishStats(s)) {
        result = err;
        break;
      }
    }
    if (seq >= 2 && !shared_frame->Warmup && !IsTerminalCompression(o.Compression)) {
      int64_t cost;
      if (!shared_frame->Backend.empty()) {
        cost = std::max<int64_t>(std::chrono::nanoseconds(base::Clock::now() - work_start).count() -
                                     static_cast<int64_t>(shared_frame->CaptureWaitMS * 1e6),
                                 0);
      } else {
        cost = std::chrono::nanoseconds(base::Clock::now() - pass_start).count();
      }
      costSum += cost;
      ++costSamples;
    }
    if (!IsTerminalCompression(o.Compression) && base::Clock::now() - adjust > 2s &&
        costSamples > 2) {
      adjust = base::Clock::now();
      int64_t cost = costSum / costSamples;
      int64_t budget = 1000000000 / o.FPS;
      costSum = costSamples = 0;
      double before = scale;
      if (cost > 2 * budget && scale > 0.3) {
        scale = std::max(0.8 * scale, 0.3);
      } else if (cost < budget * 5 / 4 && scale < 1) {
        scale = std::min(1.1 * scale, 1.0);
      }
      if (scale != before) {
        shared->captureScale.store(scale);
        adjust = base::Clock::now();
      }
    }
    if (seq == UINT32_MAX) {
      result = ErrProtocol;
      break;
    }
    ++seq;
  }

  // The ordered exit. A failure that the session's own end caused (the
  // encoder killed with it, a send cut short) gives way to the reason the
  // session ended.
  const bool ended_first = ctx->IsDone();
  cancel();
  sender.join();
  lastStats.Delivery = std::make_shared<VideoDeliveryTelemetry>(
      sender.deliverySnapshot(shared->acknowledged.load()));
  lastStats.Terminal = true;
  capture_thread.join();
  while (auto stale = shared->captured.TryPop()) Zero(stale->JPEG);
  if (encoder) encoder->Close();
  ack_reader.join();
  if (auto e = shared->ackError.TryPop()) {
    // The reader failing on its own (a stop message, a closed channel, a bad
    // message) is what ended the session.
    if (base::IsContextError(result) || ended_first || !base::IsContextError(e->err)) {
      result = e->err;
    }
  } else if (ended_first && parent->IsDone()) {
    result = parent->Err();
  }
  if (release) release();
  if (stats) stats(lastStats);
  return result;
}

}  // namespace kestry::screenvideo
