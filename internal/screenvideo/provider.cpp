#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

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
  base::Mutex receiver_mu;
  ReceiverReport report GUARDED_BY(receiver_mu);
  base::TimePoint updated GUARDED_BY(receiver_mu) = {};
  std::atomic<double> captureScale{1.0};
  std::atomic<bool> gpuEnabled{false};
  base::Mutex effective_mu;
  Options effective GUARDED_BY(effective_mu) = autoQuality::preset(1);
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

namespace {

// One run after the handshake. A viewer only reads; a provider runs the
// acknowledgement reader and the capture thread beside its sending loop and
// ends them in order.
class readyLoop {
 public:
  readyLoop(const base::ContextPtr& parent, Channel& ch, const readyRun& run)
      : parent_(parent), ch_(ch), run_(run) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
  }

  // A provider's source, options and encoder, checked before anything starts.
  static base::Error checkProvider(const readyRun& run);
  void bindKeyframeRequester();
  base::Error view();
  base::Error provide();

 private:
  // The caller's options, or the automatic controller's with the caller's HDR.
  Options options() const;
  base::Error sessionError() const;
  std::pair<ReceiverReport, base::TimePoint> receiverSample() const;

  void readAcks();
  void sampleRTT(uint32_t s);
  void captureFrames();
  std::pair<int64_t, int64_t> captureSize(const desktopcapture::Bounds& bounds,
                                          const Options& o) const;

  base::Error sendFrames();
  base::Error awaitRoom();
  base::Error awaitTurn();
  void pace(const Options& o, base::TimePoint work_start);
  base::Result<std::optional<Frame>> acceleratedFrame(const Options& o, uint32_t seq);
  base::Error sendIdle();
  base::Result<Frame> capturedFrame(const Options& o, uint32_t seq);
  base::Error encodeCaptured(const Options& o, Frame& f, uint64_t epoch, bool keyOwed,
                             uint32_t seq);
  base::Error encodeTerminal(const Options& o, Frame& f);
  base::Result<std::shared_ptr<const Frame>> send(Frame f, const Options& o, uint32_t seq);

  base::Error windowStats(const Frame& sent, const Options& o, double processing_ms);
  Stats frameStats(const Frame& sent, const Options& o, double processing_ms);
  void adaptQuality(const Stats& s);
  void fillCommon(Stats& s, const Options& o);
  base::Error publishStats(const Stats& s);
  void countCost(uint32_t seq, const Frame& sent, const Options& o, base::TimePoint pass_start,
                 base::TimePoint work_start);
  void adaptScale(const Options& o);

  base::Error finish(base::Error result);

  const base::ContextPtr parent_;
  Channel& ch_;
  const readyRun& run_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::function<void()> release_;

  // The provider's threads and sending state.
  std::thread ackReader_, captureThread_;
  std::optional<frameSender> sender_;
  std::unique_ptr<Encoder> encoder_;
  Options encoderOptions_;
  int64_t encoderW_ = 0, encoderH_ = 0;
  uint8_t lastCodec_ = 255;
  Frame lastMetadata_;
  Options lastOptions_;
  std::string lastCompression_;
  Options costProfile_;
  double scale_ = 1.0;
  int64_t costSum_ = 0, costSamples_ = 0;
  base::TimePoint adjust_{}, window_{}, next_{};
  int64_t windowFrames_ = 0, windowBytes_ = 0;
  receiverPacer pacer_;
  autoQuality quality_;
  Duration period_ = 1s / 30;
  Stats lastStats_;
  VideoConfigurationSource* config_ = nullptr;
  HDRReadySource* hdr_ = nullptr;
};

base::Error readyLoop::checkProvider(const readyRun& run) {
  if (!desktopcapture::ValidSource(run.source)) return ErrProtocol;
  Options o = run.options();
  KESTRY_RETURN_IF_ERROR(o.Validate());
  if (o.Compression != "direct" && !IsTerminalCompression(o.Compression) && !run.accelerated) {
    auto exe = Executable();
    if (!exe.ok()) return exe.error();
  }
  return {};
}

void readyLoop::bindKeyframeRequester() {
  std::function<void()> requester = [shared = shared_, c = ctx_] {
    if (!c->IsDone()) shared->requestEpochs.request();
  };
  if (auto* b = dynamic_cast<KeyframeRequesterBinding*>(&ch_)) {
    release_ = b->BindVideoKeyframeRequester(requester);
  } else if (auto* s = dynamic_cast<KeyframeRequesterSetter*>(&ch_)) {
    s->SetVideoKeyframeRequester(requester);
    release_ = [s] { s->SetVideoKeyframeRequester(nullptr); };
  }
}

base::Error readyLoop::view() {
  base::Error err = viewWithStats(ctx_, ch_, run_.frame, run_.stats, run_.timings);
  if (release_) release_();
  cancel_();
  return err;
}

base::Error readyLoop::provide() {
  ackReader_ = std::thread([this] { readAcks(); });
  captureThread_ = std::thread([this] { captureFrames(); });
  sender_.emplace(ctx_, ch_, run_.timings);
  lastOptions_ = options();
  lastCompression_ = lastOptions_.Compression;
  costProfile_ = lastOptions_;
  auto now = base::Clock::now();
  adjust_ = window_ = next_ = now;
  lastStats_.Options = lastOptions_;
  lastStats_.Scale = 1;
  config_ = dynamic_cast<VideoConfigurationSource*>(&ch_);
  hdr_ = dynamic_cast<HDRReadySource*>(&ch_);
  shared_->gpuEnabled.store(static_cast<bool>(run_.accelerated));
  return finish(sendFrames());
}

Options readyLoop::options() const {
  Options o = run_.options();
  if (!o.Automatic) return o;
  base::MutexLock lock(shared_->effective_mu);
  Options e = shared_->effective;
  e.HDR = o.HDR;
  return e;
}

base::Error readyLoop::sessionError() const {
  if (auto e = shared_->ackError.TryPop()) {
    shared_->ackError.TryPush(*e).IgnoreError();
    return e->err;
  }
  if (auto e = shared_->captureError.TryPop()) {
    shared_->captureError.TryPush(*e).IgnoreError();
    return e->err;
  }
  return ctx_->Err() ? ctx_->Err() : base::ErrCanceled;
}

std::pair<ReceiverReport, base::TimePoint> readyLoop::receiverSample() const {
  base::MutexLock lock(shared_->receiver_mu);
  return std::make_pair(shared_->report, shared_->updated);
}

// The acknowledgement reader: receiver reports, key-frame requests and the
// acknowledgements of the frames sent, one sequence after another.
void readyLoop::readAcks() {
  uint32_t s = 1;
  for (;;) {
    auto m = recv(*ctx_, ch_);
    base::Error err;
    if (!m.ok()) {
      err = m.error();
    } else if (HasTag(m->view(), TagReceiverReport)) {
      auto r = ParseReceiverReport(m->view());
      if (!r.ok()) {
        err = r.error();
      } else {
        base::MutexLock lock(shared_->receiver_mu);
        shared_->report = *r;
        shared_->updated = base::Clock::now();
        continue;
      }
    } else if (m->size() == 4 && HasTag(m->view(), TagKeyframe)) {
      shared_->requestEpochs.request();
      continue;
    } else if (m->size() != 8 || !HasTag(m->view(), TagAck) || ReadU32(m->view(), 4) != s ||
               shared_->sent.load() < s) {
      err = ErrProtocol;
    }
    if (err) {
      shared_->ackError.TryPush(Outcome{err}).IgnoreError();
      cancel_();
      return;
    }
    sampleRTT(s);
    shared_->acknowledged.store(s);
    shared_->ackWake.TryPush(1).IgnoreError();
    if (s == UINT32_MAX) return;
    ++s;
  }
}

void readyLoop::sampleRTT(uint32_t s) {
  int64_t sample = shared_->SinceStart() - shared_->sentAt[s % 8].load();
  int64_t previous = shared_->rtt.load();
  if (sample <= 0) return;
  shared_->rtt.store(sample);
  if (previous > 0) {
    int64_t diff = sample > previous ? sample - previous : previous - sample;
    shared_->jitter.store((3 * shared_->jitter.load() + diff) / 4);
  }
}

// The capture thread: while the accelerated back end is off, keeps the
// newest picture of the source in its one-slot queue at the options' rate.
void readyLoop::captureFrames() {
  const base::ContextPtr& c = ctx_;
  for (;;) {
    if (c->IsDone()) break;
    if (shared_->gpuEnabled.load()) {
      if (base::SleepFor(*c, 20ms)) break;
      continue;
    }
    auto started = base::Clock::now();
    auto bounds = run_.boundsOf(run_.source);
    if (!bounds.ok()) {
      shared_->captureError.TryPush(Outcome{bounds.error()}).IgnoreError();
      break;
    }
    auto [w, h] = captureSize(*bounds, options());
    auto pic = run_.capture(run_.source, w, h);
    if (!pic.ok()) {
      shared_->captureError.TryPush(Outcome{pic.error()}).IgnoreError();
      break;
    }
    if (c->IsDone()) {
      Zero(pic->JPEG);
      break;
    }
    if (auto stale = shared_->captured.TryPop()) Zero(stale->JPEG);
    // Only this thread pushes, so the slot just emptied is still free.
    if (shared_->captured.TryPush(std::move(*pic))) break;
    Options again = options();
    if (again.FPS <= 0) {
      shared_->captureError.TryPush(Outcome{ErrProtocol}).IgnoreError();
      break;
    }
    auto left = std::chrono::nanoseconds(1000000000 / again.FPS) - (base::Clock::now() - started);
    if (left > Duration::zero() && base::SleepFor(*c, left)) break;
  }
  shared_->captured.Close();
}

// The source's size scaled by the cost controller, then fitted to the
// options' height, or the terminal picture's equivalent of it.
std::pair<int64_t, int64_t> readyLoop::captureSize(const desktopcapture::Bounds& bounds,
                                                   const Options& o) const {
  auto [w, h] = Fit(bounds.Width, bounds.Height, shared_->captureScale.load());
  if (o.Compression == "terminal-lossless") {
    std::tie(w, h) = FitTerminalEquivalent(bounds.Width, bounds.Height, o.MaxHeight);
  } else if (o.MaxHeight > 0 && o.MaxHeight < h) {
    std::tie(w, h) = Fit(w, h, static_cast<double>(o.MaxHeight) / static_cast<double>(h));
  }
  return {w, h};
}

// The sending loop, one frame a pass; its error ends the run.
base::Error readyLoop::sendFrames() {
  uint32_t seq = 1;
  for (;;) {
    auto pass_start = base::Clock::now();
    KESTRY_RETURN_IF_ERROR(awaitRoom());
    Options o = options();
    KESTRY_RETURN_IF_ERROR(o.Validate());
    KESTRY_RETURN_IF_ERROR(awaitTurn());
    auto work_start = base::Clock::now();
    pace(o, work_start);
    if (o.HDR && !shared_->gpuEnabled.load()) return ErrHDRCaptureUnsupported;
    Frame f;
    if (shared_->gpuEnabled.load()) {
      KESTRY_ASSIGN_OR_RETURN(std::optional<Frame> got, acceleratedFrame(o, seq));
      if (!got) continue;
      f = std::move(*got);
    } else {
      KESTRY_ASSIGN_OR_RETURN(f, capturedFrame(o, seq));
    }
    KESTRY_RETURN_IF_ERROR(encodeTerminal(o, f));
    double processing_ms =
        std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - work_start)
            .count() /
        1000.0;
    KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<const Frame> sent, send(std::move(f), o, seq));
    KESTRY_RETURN_IF_ERROR(windowStats(*sent, o, processing_ms));
    countCost(seq, *sent, o, pass_start, work_start);
    adaptScale(o);
    if (seq == UINT32_MAX) return ErrProtocol;
    ++seq;
  }
}

// Waits while the frames in flight are at the limit: an acknowledgement
// wakes it, the session's end or the stall deadline ends the wait.
base::Error readyLoop::awaitRoom() {
  Options fo = options();
  bool long_wait = fo.Compression == "direct" || IsTerminalCompression(fo.Compression) ||
                   lastCodec_ == 0 || lastCodec_ == 4 || lastCodec_ == 5;
  const Timings& t = run_.timings;
  auto stall_at = base::Clock::now() + t.Scaled(long_wait ? t.flight_wait_long : t.flight_wait);
  for (;;) {
    auto [report, updated] = receiverSample();
    Options lo = options();
    if (lastCodec_ == 0) lo.Compression = "direct";
    int limit = flightLimit(lo, std::chrono::nanoseconds(shared_->rtt.load()), report, updated,
                            base::Clock::now());
    if (shared_->sent.load() - shared_->acknowledged.load() < static_cast<uint32_t>(limit)) break;
    int which = base::WaitAny({&shared_->ackWake, &ctx_->Done()}, stall_at);
    if (which == 0) {
      shared_->ackWake.TryPop();
      continue;
    }
    if (which < 0) return ErrPeerStalled;
    break;
  }
  if (ctx_->IsDone()) return sessionError();
  return {};
}

// Sleeps until the pacer's next frame time.
base::Error readyLoop::awaitTurn() {
  if (next_ > base::Clock::now()) {
    if (base::SleepFor(*ctx_, next_ - base::Clock::now())) return sessionError();
  }
  return {};
}

// Starts the cost measure afresh when the options change, the scale too
// when the compression does, and sets the next frame time.
void readyLoop::pace(const Options& o, base::TimePoint work_start) {
  if (!(o == costProfile_) && o.Compression == costProfile_.Compression) {
    costSum_ = costSamples_ = 0;
    adjust_ = work_start;
  }
  costProfile_ = o;
  if (o.Compression != lastCompression_) {
    scale_ = 1.0;
    shared_->captureScale.store(1.0);
    costSum_ = costSamples_ = 0;
    adjust_ = work_start;
    lastCompression_ = o.Compression;
  }
  {
    auto [report, updated] = receiverSample();
    period_ = pacer_.period(o.FPS, report, updated, base::Clock::now());
  }
  next_ = std::max(next_ + period_, work_start + period_);
}

// A frame from the accelerated back end. None when it had nothing new (the
// idle mark went out instead) or failed in a way the capture thread takes
// over from.
base::Result<std::optional<Frame>> readyLoop::acceleratedFrame(const Options& o, uint32_t seq) {
  auto bounds = run_.boundsOf(run_.source);
  if (!bounds.ok()) return bounds.error();
  auto [w, h] = Fit(bounds->Width, bounds->Height, scale_);
  if (o.MaxHeight > 0 && o.MaxHeight < h) {
    std::tie(w, h) = Fit(w, h, static_cast<double>(o.MaxHeight) / static_cast<double>(h));
  }
  auto [epoch, keyOwed] = shared_->requestEpochs.attempt(o, w, h);
  auto got = run_.accelerated(*ctx_, o, h, keyOwed, epoch);
  if (!got.ok() && Is(got.error(), errNoGPUFrame)) {
    if (keyOwed) shared_->requestEpochs.retain(epoch);
    KESTRY_RETURN_IF_ERROR(sendIdle());
    return std::optional<Frame>();
  }
  if (!got.ok()) {
    if (ctx_->IsDone()) return ctx_->Err();
    if (Is(got.error(), ErrSourceInvalid) || o.HDR) return got.error();
    shared_->gpuEnabled.store(false);
    if (o.Compression != "direct" && !IsTerminalCompression(o.Compression)) {
      if (epoch != 0) {
        shared_->requestEpochs.retain(epoch);
      } else {
        shared_->requestEpochs.ensurePending();
      }
    }
    return std::optional<Frame>();
  }
  Frame f = std::move(*got);
  if (keyOwed && !f.Key) shared_->requestEpochs.retain(epoch);
  if (keyOwed && f.Key) shared_->requestEpochs.complete(epoch);
  f.Sequence = seq;
  if (f.GPU) {
    auto g = std::make_shared<GPUCaptureTelemetry>(*f.GPU);
    g->MediaSequence = seq;
    f.GPU = g;
  }
  return std::optional<Frame>(std::move(f));
}

// Tells the viewer the source has not changed, once the previous frame is
// out, and ends a statistics window that is due.
base::Error readyLoop::sendIdle() {
  KESTRY_RETURN_IF_ERROR(sender_->wait());
  base::Bytes idle = base::ToBytes(TagIdle);
  KESTRY_RETURN_IF_ERROR(sendControl(ctx_, ch_, idle, run_.timings));
  if (base::Clock::now() - window_ >= 1s) {
    Stats s;
    s.Idle = true;
    s.SourceHDR = lastMetadata_.SourceHDR;
    s.Backend = lastMetadata_.Backend;
    fillCommon(s, lastOptions_);
    KESTRY_RETURN_IF_ERROR(publishStats(s));
  }
  return {};
}

// The capture thread's newest picture, encoded unless the compression sends
// it as it is or as a terminal image.
base::Result<Frame> readyLoop::capturedFrame(const Options& o, uint32_t seq) {
  auto pic = shared_->captured.Pop(*ctx_);
  if (!pic.ok()) {
    if (auto e = shared_->captureError.TryPop()) return e->err;
    return sessionError();
  }
  auto [epoch, keyOwed] = shared_->requestEpochs.attempt(o, pic->Width, pic->Height);
  Frame f;
  f.Data = std::move(pic->JPEG);
  f.Width = pic->Width;
  f.Height = pic->Height;
  f.Key = true;
  f.Codec = CodecRaw;
  f.Sequence = seq;
  if (o.Compression != "direct" && !IsTerminalCompression(o.Compression)) {
    KESTRY_RETURN_IF_ERROR(encodeCaptured(o, f, epoch, keyOwed, seq));
  } else {
    if (encoder_) {
      encoder_->Close();
      encoder_.reset();
    }
    if (keyOwed) shared_->requestEpochs.complete(epoch);
  }
  return f;
}

// Encodes a raw picture, with a fresh encoder when a key frame is owed or
// the size or the options changed. The raw pixels are wiped either way.
base::Error readyLoop::encodeCaptured(const Options& o, Frame& f, uint64_t epoch, bool keyOwed,
                                      uint32_t seq) {
  if (!encoder_ || keyOwed || encoderW_ != f.Width || encoderH_ != f.Height ||
      !(encoderOptions_ == o)) {
    if (encoder_) encoder_->Close();
    encoder_.reset();
    auto e = NewEncoder(ctx_, f.Width, f.Height, o);
    if (!e.ok()) {
      Zero(f.Data);
      return e.error();
    }
    encoder_ = std::move(*e);
    encoderW_ = f.Width;
    encoderH_ = f.Height;
    encoderOptions_ = o;
  }
  auto encode_start = base::Clock::now();
  auto vp8 = encoder_->Encode(f.Data, f.Width, f.Height);
  Zero(f.Data);
  if (!vp8.ok()) return vp8.error();
  vp8->EncodeMS = MillisSince(encode_start);
  if (keyOwed && !vp8->Key) shared_->requestEpochs.retain(epoch);
  if (keyOwed && vp8->Key) shared_->requestEpochs.complete(epoch);
  f = std::move(*vp8);
  f.Sequence = seq;
  return {};
}

base::Error readyLoop::encodeTerminal(const Options& o, Frame& f) {
  if (o.Compression != "terminal" && o.Compression != "terminal-lossless") return {};
  auto enc = o.Compression == "terminal" ? encodeTerminalJPEG(f) : encodeTerminalPNG(f);
  if (!enc.ok()) return enc.error();
  Zero(f.Data);
  f = std::move(*enc);
  return {};
}

// Hands the frame to the sender once the previous one is out, shows it, and
// keeps what the next pass and the statistics read of it.
base::Result<std::shared_ptr<const Frame>> readyLoop::send(Frame f, const Options& o,
                                                           uint32_t seq) {
  KESTRY_RETURN_IF_ERROR(sender_->wait());
  shared_->sentAt[seq % 8].store(shared_->SinceStart());
  shared_->sent.store(seq);
  auto shared_frame = std::make_shared<const Frame>(std::move(f));
  KESTRY_RETURN_IF_ERROR(sender_->start(*ctx_, shared_frame));
  if (run_.frame) run_.frame(*shared_frame);
  lastCodec_ = shared_frame->Codec;
  lastMetadata_ = *shared_frame;
  lastMetadata_.Data.clear();
  lastOptions_ = o;
  ++windowFrames_;
  windowBytes_ += static_cast<int64_t>(shared_frame->Data.size());
  return shared_frame;
}

// Ends a statistics window that is due, once the frame just started is out.
base::Error readyLoop::windowStats(const Frame& sent, const Options& o, double processing_ms) {
  if (base::Clock::now() - window_ < 1s) return {};
  KESTRY_RETURN_IF_ERROR(sender_->wait());
  Stats s = frameStats(sent, o, processing_ms);
  adaptQuality(s);
  return publishStats(s);
}

Stats readyLoop::frameStats(const Frame& sent, const Options& o, double processing_ms) {
  Stats s;
  s.SourceHDR = sent.SourceHDR;
  s.ConvertMS = sent.ConvertMS;
  s.DriverMS = sent.DriverMS;
  s.CaptureWaitMS = sent.CaptureWaitMS;
  s.EncodeMS = sent.EncodeMS;
  s.SourceIntervalMS = sent.SourceIntervalMS;
  s.WorkMS = processing_ms;
  fillCommon(s, o);
  s.GPU = sent.GPU;
  s.PacedFPS = 1e9 / static_cast<double>(std::chrono::nanoseconds(period_).count());
  auto [report, updated] = receiverSample();
  s.ReceiverFeedback = updated != base::TimePoint{} && base::Clock::now() - updated < 3s;
  if (s.ReceiverFeedback) {
    s.ReceiverPending = report.Pending;
    s.ReceiverDelayMS = report.DelayMS;
  }
  s.Backend = !sent.Backend.empty()    ? sent.Backend
              : sent.Codec == CodecVP8 ? "GDI / VP8 CPU"
                                       : "GDI / RGBA";
  return s;
}

// The automatic controller sees the window's record; with automatic off it
// starts over.
void readyLoop::adaptQuality(const Stats& s) {
  base::MutexLock lock(shared_->effective_mu);
  if (run_.options().Automatic) {
    shared_->effective = quality_.observe(s);
  } else {
    quality_.reset();
    shared_->effective = quality_.options();
  }
}

void readyLoop::fillCommon(Stats& s, const Options& o) {
  double secs = std::chrono::duration<double>(base::Clock::now() - window_).count();
  if (secs <= 0) secs = 1e-9;
  s.RTTMS = static_cast<double>(shared_->rtt.load()) / 1e6;
  s.FPS = static_cast<double>(windowFrames_) / secs;
  s.Mbps = static_cast<double>(windowBytes_) * 8 / secs / 1e6;
  s.Scale = scale_;
  s.JitterMS = static_cast<double>(shared_->jitter.load()) / 1e6;
  s.SampledAt = UnixMillisNow();
  s.Options = o;
  if (config_) s.RequestedOptions = config_->VideoConfiguration();
  s.Delivery = std::make_shared<VideoDeliveryTelemetry>(
      sender_->deliverySnapshot(shared_->acknowledged.load()));
  if (hdr_) {
    s.HDRControl = true;
    s.HDRReady = hdr_->HDRReady();
  }
}

// Ends a statistics window: the record is kept, shown, sent, and the next
// window starts.
base::Error readyLoop::publishStats(const Stats& s) {
  lastStats_ = s;
  if (run_.stats) run_.stats(s);
  std::string body = std::string(TagStats) + marshalWireStats(s);
  KESTRY_RETURN_IF_ERROR(sendControl(ctx_, ch_, base::AsBytes(body), run_.timings));
  window_ = base::Clock::now();
  windowFrames_ = windowBytes_ = 0;
  return base::Error();
}

// Adds the pass's cost: the work less the capture's wait for a back end's
// frame, the whole pass for the capture thread's.
void readyLoop::countCost(uint32_t seq, const Frame& sent, const Options& o,
                          base::TimePoint pass_start, base::TimePoint work_start) {
  if (seq < 2 || sent.Warmup || IsTerminalCompression(o.Compression)) return;
  int64_t cost;
  if (!sent.Backend.empty()) {
    cost = std::max<int64_t>(std::chrono::nanoseconds(base::Clock::now() - work_start).count() -
                                 static_cast<int64_t>(sent.CaptureWaitMS * 1e6),
                             0);
  } else {
    cost = std::chrono::nanoseconds(base::Clock::now() - pass_start).count();
  }
  costSum_ += cost;
  ++costSamples_;
}

// Every two seconds, scales the capture down when a frame costs more than
// twice its time and back up when it fits.
void readyLoop::adaptScale(const Options& o) {
  if (IsTerminalCompression(o.Compression) || base::Clock::now() - adjust_ <= 2s ||
      costSamples_ <= 2) {
    return;
  }
  adjust_ = base::Clock::now();
  int64_t cost = costSum_ / costSamples_;
  int64_t budget = 1000000000 / o.FPS;
  costSum_ = costSamples_ = 0;
  double before = scale_;
  if (cost > 2 * budget && scale_ > 0.3) {
    scale_ = std::max(0.8 * scale_, 0.3);
  } else if (cost < budget * 5 / 4 && scale_ < 1) {
    scale_ = std::min(1.1 * scale_, 1.0);
  }
  if (scale_ != before) {
    shared_->captureScale.store(scale_);
    adjust_ = base::Clock::now();
  }
}

// The ordered exit. A failure that the session's own end caused (the
// encoder killed with it, a send cut short) gives way to the reason the
// session ended.
base::Error readyLoop::finish(base::Error result) {
  const bool ended_first = ctx_->IsDone();
  cancel_();
  sender_->join();
  lastStats_.Delivery = std::make_shared<VideoDeliveryTelemetry>(
      sender_->deliverySnapshot(shared_->acknowledged.load()));
  lastStats_.Terminal = true;
  captureThread_.join();
  while (auto stale = shared_->captured.TryPop()) Zero(stale->JPEG);
  if (encoder_) encoder_->Close();
  ackReader_.join();
  if (auto e = shared_->ackError.TryPop()) {
    // The reader failing on its own (a stop message, a closed channel, a bad
    // message) is what ended the session.
    if (base::IsContextError(result) || ended_first || !base::IsContextError(e->err)) {
      result = e->err;
    }
  } else if (ended_first && parent_->IsDone()) {
    result = parent_->Err();
  }
  if (release_) release_();
  if (run_.stats) run_.stats(lastStats_);
  return result;
}

}  // namespace

base::Error runReadyWithEpoch(const base::ContextPtr& parent, Channel& ch, const readyRun& run) {
  if (run.provider) KESTRY_RETURN_IF_ERROR(readyLoop::checkProvider(run));
  readyLoop loop(parent, ch, run);
  loop.bindKeyframeRequester();
  if (run.active) run.active();
  return run.provider ? loop.provide() : loop.view();
}

}  // namespace kestry::screenvideo
