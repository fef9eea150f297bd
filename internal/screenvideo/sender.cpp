/*
 * Cuts an encoded frame into chunk messages and sends them from a separate thread, one frame at a
 * time. start hands a frame over through jobs_, loop sends it, and the outcome returns through
 * result_ to the next start or to wait. pending_ records that an outcome is still owed.
 * withProviderTelemetry stands apart and closes a run's statistics with a terminal record.
 */
#include "internal/screenvideo/session.h"

namespace kestry::screenvideo {

base::Error sendFrame(const base::Context& ctx, Channel& ch, const Frame& f) {
  const size_t n = f.Data.size();
  // The upper limit also keeps the 32-bit casts below exact. A raw 1920x1080 frame of 8294400
  // bytes goes out as 1013 chunks, the last holding 4096 bytes.
  if (n == 0 || n > static_cast<size_t>(MaxBytes)) return ErrProtocol;
  auto header = Binary(f);
  for (size_t off = 0; off < n; off += ChunkBytes) {
    size_t len = std::min(ChunkBytes, n - off);
    base::Bytes m = ChunkMessage(header, static_cast<uint32_t>(n), static_cast<uint32_t>(off),
                                 base::ByteView(f.Data).subspan(off, len));
    KESTRY_RETURN_IF_ERROR(ch.Send(ctx, m));
  }
  return base::Error();
}

frameSender::frameSender(const base::ContextPtr& ctx, Channel& ch, const Timings& t)
    : ctx_(ctx), ch_(ch), t_(t) {
  thread_ = std::thread([this] { loop(); });
}

frameSender::~frameSender() { join(); }

void frameSender::join() {
  jobs_.Close();
  if (thread_.joinable()) thread_.join();
}

void frameSender::loop() {
  for (;;) {
    auto job = jobs_.Pop(*ctx_);
    if (!job.ok()) break;
    std::shared_ptr<const Frame> f = std::move(*job);
    bool motion = f->Codec >= 1 && f->Codec <= 3;
    auto [fctx, cancel] =
        base::WithTimeout(ctx_, t_.Scaled(motion ? t_.frame_send : t_.frame_send_long));
    base::Error err = sendFrame(*fctx, ch_, *f);
    cancel();
    // Counted before the outcome is pushed, so whoever receives the outcome finds the frame
    // already in the totals.
    if (err) {
      failed_.fetch_add(1);
    } else {
      completedPayloadBytes_.fetch_add(f->Data.size());
      completed_.fetch_add(1);
    }
    result_.TryPush(Outcome{err}).IgnoreError();
  }
  done_.Set();
}

// Waits for the previous frame's outcome first; if that frame failed, its error is returned and f
// is not queued.
base::Error frameSender::start(const base::Context& ctx, std::shared_ptr<const Frame> f) {
  if (pending_) {
    pending_ = false;
    auto r = result_.Pop(ctx);
    if (!r.ok()) return r.error();
    if (r->err) return r->err;
  }
  KESTRY_RETURN_IF_ERROR(jobs_.Push(ctx, std::move(f)));
  submitted_.fetch_add(1);
  pending_ = true;
  return base::Error();
}

base::Error frameSender::wait() {
  if (!pending_) return base::Error();
  pending_ = false;
  // The outcome comes even when the session ends: the task bounds each frame.
  for (;;) {
    if (auto r = result_.TryPop()) return r->err;
    // An outcome may arrive just before done_ is set, so result_ must also be empty before giving
    // up; otherwise the next pass takes it.
    if (base::WaitAny({&result_, &done_}) == 1 && result_.Size() == 0) {
      return ctx_->Err() ? ctx_->Err() : ErrProtocol;
    }
  }
}

VideoDeliveryTelemetry frameSender::deliverySnapshot(uint32_t acknowledged) const {
  VideoDeliveryTelemetry d;
  d.FramesSubmitted = submitted_.load();
  d.FramesSendCompleted = completed_.load();
  d.FramesSendFailed = failed_.load();
  d.PayloadBytesSendCompleted = completedPayloadBytes_.load();
  d.PeerAcknowledgedSequence = acknowledged;
  return d;
}

base::Error withProviderTelemetry(
    const std::function<base::Error(const std::function<void(Stats)>&)>& run,
    const std::function<std::shared_ptr<const GPUCaptureTelemetry>()>& observe,
    const std::function<void()>& closeReaders, const StatsFunc& stats) {
  Stats last;
  bool published = false;
  auto publish = [&](Stats s) {
    if (!s.GPU && observe) s.GPU = observe();
    last = s;
    published = true;
    if (!s.Terminal && stats) stats(s);
  };
  base::Error err = run(publish);
  // Readers close before the last observe, so the terminal record shows their state after closing.
  if (closeReaders) closeReaders();
  std::shared_ptr<const GPUCaptureTelemetry> final_gpu = observe ? observe() : nullptr;
  if (!published && !final_gpu) return err;
  // Replaced even by null, so an earlier reading is not passed on as the final one.
  last.GPU = final_gpu;
  last.Terminal = true;
  if (stats) stats(last);
  return err;
}

}  // namespace kestry::screenvideo
