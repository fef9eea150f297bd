#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "internal/screenvideo/checks.h"
#include "internal/screenvideo/internal.h"
#include "internal/screenvideo/session.h"
#include "internal/screenvideo/wire.h"

namespace kestry::screenvideo {

namespace {

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Error CheckStats(const Stats& s) {
  if (s.Options.Validate()) return ErrProtocol;
  if (s.RequestedOptions && s.RequestedOptions->Validate()) return ErrProtocol;
  if (!(s.FPS >= 0 && s.FPS <= 1000)) return ErrProtocol;
  if (!(s.Mbps >= 0) || !(s.RTTMS >= 0) || !(s.JitterMS >= 0)) return ErrProtocol;
  if (!(s.Scale > 0 && s.Scale <= 1)) return ErrProtocol;
  return base::Error();
}

}  // namespace

base::Result<Stats> ParseStatsMessage(base::ByteView m) {
  if (m.size() > MaxStatsMessage || !HasTag(m, TagStats)) return ErrProtocol;
  Stats s;
  base::Error err = internal::ReadStatsLenient(base::AsText(m.subspan(4)), &s);
  if (err) return ErrProtocol;
  KESTRY_RETURN_IF_ERROR(CheckStats(s));
  s.GPU.reset();
  s.Delivery.reset();
  s.Terminal = false;
  return s;
}

namespace {

// What the receive task hands the checking side, in the order received: a
// complete frame, a statistics record, or the error that ended receiving.
struct Received {
  std::optional<Frame> frame;
  std::optional<Stats> stats;
  base::Error err;
};

// A provider within its flight limit has at most maxFlight frames
// unacknowledged, so the hand-off holds those and eight statistics records
// besides. A consumer that falls that far behind meets a full hand-off; the
// receiver then waits for room, as the channel's own back-pressure would
// make it.
constexpr size_t handoffCapacity = maxFlight + 8;

// What the receiver may hold in frames at once, from the first chunk of one
// until its acknowledgement goes out: the frame in the consumer's hands and
// the one being assembled, each of the largest size. A frame that does not
// fit waits, unread in the channel, for the consumer to finish one; one
// frame alone always fits.
constexpr size_t handoffBytes = 2 * static_cast<size_t>(MaxBytes);

// The bytes of the frames the receiver holds, and the receiver's wait for
// room for the next. Ready (for WaitAny) when the frame it waits for fits.
class frameBytes final : public base::Waitable {
 public:
  // Waits until `n` more bytes fit, or nothing is held, and holds them.
  base::Error take(const base::Context& ctx, size_t n) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        wanted_ = n;
        if (fits()) {
          held_ += n;
          wanted_ = 0;
          return base::Error();
        }
      }
      if (base::ContextDone(ctx).IsSet()) return base::ContextErr(ctx);
      base::WaitAny({&base::ContextDone(ctx), this});
    }
  }
  void release(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= std::min(held_, n);
    notifiers_.NotifyAll();
  }

  bool Ready() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return fits();
  }
  void AddNotifier(const std::shared_ptr<base::Notifier>& n) const override {
    std::lock_guard<std::mutex> lock(mu_);
    notifiers_.Add(n);
  }
  void RemoveNotifier(const base::Notifier* n) const override {
    std::lock_guard<std::mutex> lock(mu_);
    notifiers_.Remove(n);
  }

 private:
  bool fits() const { return held_ == 0 || held_ + wanted_ <= handoffBytes; }

  mutable std::mutex mu_;
  size_t held_ = 0;    // guarded by mu_
  size_t wanted_ = 0;  // guarded by mu_
  mutable base::NotifierList notifiers_;
};

// The receive side of the viewer: takes every message off the channel as it
// arrives and reassembles frames into buffers reserved once, so that a large
// frame (a 1080p raw picture is about a thousand chunks) never waits in the
// transport's queues, which pause the whole connection once full, while an
// earlier frame is checked or in the consumer's hands.
class frameReceiver {
 public:
  frameReceiver(const base::ContextPtr& ctx, Channel& ch, const Timings& t)
      : ch_(ch), t_(t), handoff_(handoffCapacity) {
    std::tie(ctx_, cancel_) = base::WithCancel(ctx);
    lastAck_ = base::Clock::now();
    thread_ = std::thread([this] {
      base::Error err = loop();
      handoff_.Push(*ctx_, Received{std::nullopt, std::nullopt, err}).IgnoreError();
    });
  }
  ~frameReceiver() {
    cancel_();
    handoff_.Close();
    thread_.join();
  }

  base::Queue<Received>& handoff() { return handoff_; }

  // The consumer is about to acknowledge a frame of `size` bytes: from here
  // the provider may have the next frame in flight, and the frame's bytes
  // are the consumer's own.
  void acknowledging(size_t size) {
    unacknowledged_.fetch_sub(1);
    bytes_.release(size);
  }

  // The consumer acknowledged a frame: the provider may send again, so the
  // silence that ends the session is counted from here.
  void acknowledged() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lastAck_ = base::Clock::now();
    }
    undelivered_.fetch_sub(1);
  }

 private:
  // The next message. Its wait runs from the later of the previous message
  // and the last acknowledgement, and not at all while handed-off frames are
  // unacknowledged: a provider at its flight limit waits for those.
  base::Result<base::SecretBytes> next(base::TimePoint since, Duration wait) {
    for (;;) {
      base::TimePoint from = since;
      if (undelivered_.load() > 0) {
        from = base::Clock::now();
      } else {
        std::lock_guard<std::mutex> lock(mu_);
        from = std::max(from, lastAck_);
      }
      base::TimePoint deadline = from + t_.Scaled(wait);
      auto got = recv(*ctx_, ch_, deadline);
      if (got.ok() || !Is(got.error(), base::ErrDeadlineExceeded) || ctx_->IsDone()) return got;
      std::lock_guard<std::mutex> lock(mu_);
      if (undelivered_.load() == 0 && lastAck_ + t_.Scaled(wait) <= base::Clock::now()) {
        return got;
      }
    }
  }

  base::Error loop() {
    uint32_t expected = 1;
    int lastCodec = -1;
    Frame cur;
    uint32_t total = 0;
    bool assembling = false;
    base::TimePoint since = base::Clock::now();
    for (;;) {
      Duration wait = lastCodec < 0                        ? t_.first_frame_wait
                      : (lastCodec >= 1 && lastCodec <= 3) ? t_.motion_wait
                                                           : t_.still_wait;
      auto got = next(since, wait);
      if (!got.ok()) return got.error();
      since = base::Clock::now();
      base::ByteView m = got->view();
      if (m.size() == 4 && HasTag(m, TagIdle)) {
        if (assembling) return ErrProtocol;
        continue;
      }
      if (HasTag(m, TagStats)) {
        if (assembling) return ErrProtocol;
        auto s = ParseStatsMessage(m);
        if (!s.ok()) return s.error();
        s->SampledAt = UnixMillis();
        KESTRY_RETURN_IF_ERROR(handoff_.Push(*ctx_, Received{std::nullopt, std::move(*s), {}}));
        continue;
      }
      if (m.size() < ChunkHeaderBytes + 1 || m.size() > ChunkHeaderBytes + ChunkBytes ||
          !HasTag(m, TagFrame)) {
        return ErrProtocol;
      }
      uint32_t seq = ReadU32(m, 4);
      int64_t w = ReadU16(m, 8), h = ReadU16(m, 10);
      uint8_t codec = m[12], flags = m[13];
      uint32_t chunk_total = ReadU32(m, 16), offset = ReadU32(m, 20);
      int64_t chunk_len = static_cast<int64_t>(m.size() - ChunkHeaderBytes);
      if (seq != expected || codec > 5 || flags > 1 || m[14] != 0 || m[15] != 0) {
        return ErrProtocol;
      }
      if (w == 0 || h == 0 || w > MaxSide || h > MaxSide || w * h > MaxPixels) return ErrProtocol;
      if (chunk_total == 0 || chunk_total > MaxBytes) return ErrProtocol;
      int64_t received = assembling ? static_cast<int64_t>(cur.Data.size()) : 0;
      if (offset != received || int64_t{offset} + chunk_len > int64_t{chunk_total}) {
        return ErrProtocol;
      }
      if (!assembling) {
        // The provider may have only so many frames unacknowledged; one more
        // is a provider that ignores its acknowledgements.
        if (unacknowledged_.load() >= maxFlight) return ErrProtocol;
        KESTRY_RETURN_IF_ERROR(bytes_.take(*ctx_, chunk_total));
        cur = Frame();
        cur.Data.reserve(chunk_total);
        cur.Width = w;
        cur.Height = h;
        cur.Codec = codec;
        cur.Key = flags == 1;
        cur.Sequence = expected;
        total = chunk_total;
        assembling = true;
      } else if (chunk_total != total || w != cur.Width || h != cur.Height || codec != cur.Codec ||
                 (flags == 1) != cur.Key) {
        return ErrProtocol;
      }
      cur.Data.insert(cur.Data.end(), m.begin() + ChunkHeaderBytes, m.end());
      if (cur.Data.size() < total) continue;

      assembling = false;
      lastCodec = cur.Codec;
      undelivered_.fetch_add(1);
      unacknowledged_.fetch_add(1);
      KESTRY_RETURN_IF_ERROR(handoff_.Push(*ctx_, Received{std::move(cur), std::nullopt, {}}));
      cur = Frame();
      // The acknowledgement of this frame is the last one the sequence allows.
      if (expected == UINT32_MAX) return ErrProtocol;
      ++expected;
    }
  }

  Channel& ch_;
  Timings t_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::Queue<Received> handoff_;
  std::atomic<int> undelivered_{0};
  // Frames handed off whose acknowledgement has not begun.
  std::atomic<int> unacknowledged_{0};
  frameBytes bytes_;
  std::mutex mu_;
  base::TimePoint lastAck_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

// Checks, hands over and acknowledges on the caller's thread, in the order
// the frames came, while the receiver keeps the channel drained.
base::Error viewWithStats(const base::ContextPtr& ctx, Channel& ch, const FrameFunc& frame,
                          const StatsFunc& stats, const Timings& t) {
  frameReceiver receiver(ctx, ch, t);
  PreviousFrame prev;
  for (;;) {
    if (ctx->IsDone()) return base::ContextErr(*ctx);
    auto item = receiver.handoff().Pop(*ctx);
    if (!item.ok()) return item.error();
    if (item->stats) {
      if (stats) stats(*item->stats);
      continue;
    }
    if (!item->frame) return item->err;
    Frame& cur = *item->frame;
    KESTRY_RETURN_IF_ERROR(CheckFrame(cur, prev, ch));
    prev.Width = cur.Width;
    prev.Height = cur.Height;
    prev.Codec = cur.Codec;
    const size_t held = cur.Data.size();
    if (frame) frame(cur);
    base::Bytes ack = AckMessage(cur.Sequence);
    receiver.acknowledging(held);
    KESTRY_RETURN_IF_ERROR(sendControl(ctx, ch, ack, t));
    receiver.acknowledged();
  }
}

}  // namespace kestry::screenvideo
